// Cleaning of the feature matrix of the interaction screening: the first
// pass over any accepted matrix form (two dimensions and a sample count),
// the reconciliation of feature names and types with the matrix's columns,
// and the column generator that draws each requested feature as a typed
// column.
#include "columns.hpp"

namespace quorvel::models::gaminet::interaction_screening::_clean_x {

namespace {

// The single-column steps of columns.hpp.
using namespace interaction_screening::columns;

// Iterates the types once, and callers also take their len(), so feature_types has to be a sized
// collection that can be walked repeatedly, not a one-shot iterator.
py::ssize_t count_ignored(py::handle feature_types) {
    py::ssize_t n = 0;
    for (py::handle t : feature_types)
        if (is_ignore(t)) ++n;
    return n;
}

// This overload hides the enclosing namespace's text within this scope; the using-declaration
// below brings that one back, so counts and Python values share one spelling in the error
// messages.
std::string text(py::ssize_t n) { return std::to_string(n); }
// len(v) as a signed count, to compare with shapes.
py::ssize_t length(py::handle v) { return static_cast<py::ssize_t>(py::len(v)); }
using interaction_screening::text;

// ---- preclean_X -------------------------------------------------------------

// The least column count the names and types imply (None when neither is
// given); names may cover every feature or only those not ignored.
py::object determine_min_cols(py::handle feature_names, py::handle feature_types) {
    // Without types nothing can be ignored, so the number of names is itself the minimum.
    if (feature_types.is_none()) return feature_names.is_none() ? py::object(py::none()) : py::int_(py::len(feature_names));
    py::ssize_t n_types = py::len(feature_types);
    // Ignored features may be absent from X, so they do not count towards the minimum: five types
    // of which two are ignored imply at least three columns.
    py::ssize_t n_kept = n_types - count_ignored(feature_types);
    if (feature_names.is_none()) return py::int_(n_kept);
    py::ssize_t n_names = py::len(feature_names);
    // With five types and two ignored, five names (one per feature) and three names (one per kept
    // feature) both give 3, while four names fit neither reading and are refused.
    if (n_names == n_types || n_names == n_kept) return py::int_(n_kept);
    self.refuse(PyExc_ValueError, "feature_names has length " + text(n_names) +
                                      " which does not match the length of feature_types " + text(n_types));
}

// Refuses a sample count that differs from the one the caller expects.
void check_count(py::handle n_samples, py::handle count, py::handle sample_source) {
    // A None expectation accepts any count. The comparison is made on the Python objects, so
    // neither count is narrowed to a C++ integer first.
    if (n_samples.is_none() || !qv::compare(n_samples, count, Py_NE)) return;
    self.refuse(PyExc_ValueError,
                text(sample_source) + " has " + text(n_samples) + " samples, but X has " + text(count));
}

py::object first_extent(py::handle arr) { return py::tuple(arr.attr("shape"))[0]; }

// A value that is one-dimensional in substance (at most one extent above 1)
// as a vector; a zero-dimensional value gives no entries.
py::object reshape_1d_if_possible(py::handle col) {
    int ndim = col.attr("ndim").cast<int>();
    if (ndim == 1) return py::reinterpret_borrow<py::object>(col);
    // A zero-dimensional value has an empty shape and would pass the loop below, after which
    // reshape(-1) would give one entry; returning here is what makes it a vector without entries.
    if (ndim == 0) return empty_1d(col.attr("dtype"));
    py::object shape = col.attr("shape");
    bool is_found = false;
    for (py::handle extent : shape) {
        // Extents of 0 and 1 never block flattening: (1, 5, 1) becomes five entries and (0, 3) an
        // empty vector, whereas (2, 3) has two extents above 1 and is refused, since its order of
        // reading would be ambiguous.
        if (extent.cast<py::ssize_t>() <= 1) continue;
        if (is_found) self.refuse(PyExc_ValueError, "Cannot reshape to 1D. Original shape was " + text(shape));
        is_found = true;
    }
    return col.attr("reshape")(-1);
}

// An array of other than two dimensions as a matrix: a vector becomes one
// sample or one feature by the expected sample count, else by min_cols.
py::object reshape_x(py::handle X, py::handle min_cols, py::handle n_samples, py::handle sample_source) {
    int ndim = X.attr("ndim").cast<int>();
    // The ndim test has to come first, because a zero-dimensional array has an empty shape tuple
    // and no first extent to read. Both cases give a 0 by 0 matrix of the same dtype, so the
    // sample count checked afterwards is 0.
    if (ndim == 0 || first_extent(X).cast<py::ssize_t>() == 0)
        return np().attr("empty")(py::make_tuple(0, 0), X.attr("dtype"));
    if (ndim != 1) self.refuse(PyExc_ValueError, "X must have 2 dimensions, but has " + text(ndim));
    py::object length = first_extent(X);
    auto one_sample = [&] { return X.attr("reshape")(py::make_tuple(1, length)); };
    auto one_feature = [&] { return X.attr("reshape")(py::make_tuple(length, 1)); };
    // An expected sample count outranks min_cols. For a vector of 6, an expected count of 1 gives
    // shape (1, 6) and an expected count of 6 gives (6, 1). The test for 1 comes first, which
    // makes no difference for a vector of length 1, where both shapes are (1, 1).
    if (!n_samples.is_none()) {
        if (qv::equals(n_samples, py::int_(1))) return one_sample();
        if (qv::equals(n_samples, length)) return one_feature();
        // Reached only when the expected count is neither 1 nor the vector's length, so this call
        // raises the mismatch error; min_cols is not consulted to rescue such a vector.
        check_count(n_samples, length, sample_source);
    }
    // Without an expected count, the minimum decides. A vector of 6 becomes six samples when
    // min_cols is None or 1, one sample of six features when min_cols is 4, and is refused when
    // min_cols is 8, as one row could not hold eight features.
    if (min_cols.is_none() || qv::equals(min_cols, py::int_(1))) return one_feature();
    if (!qv::greater(min_cols, length)) return one_sample();
    self.refuse(PyExc_ValueError, "X is 1 dimensional");
}

// Bundles what the caller expects of X, so each container path of preclean_x ends in the same
// count check and the same (X, count) pair. The members are borrowed handles: the objects behind
// them, among them the min_cols local of preclean_x, must outlive this struct.
struct Precleaned {
    py::handle min_cols, n_samples, sample_source;

    // Only arrays of other than two dimensions are reshaped; a matrix keeps its shape even when it
    // has no rows, so an array of shape (0, 5) still reports five columns. The count is read after
    // the reshape, because a vector's length may have become its column count.
    py::tuple finish_array(py::object X) const {
        if (X.attr("ndim").cast<int>() != 2) X = reshape_x(X, min_cols, n_samples, sample_source);
        return counted(X, first_extent(X));
    }
    // The single exit of the first pass. It is also called directly for frames, series, sparse
    // matrices and dicts, which are returned as they came and are only counted.
    py::tuple counted(py::handle X, py::handle count) const {
        check_count(n_samples, count, sample_source);
        return py::make_tuple(X, count);
    }
};

// A data frame or sparse row of a row list: a single row or column
// flattened, an empty one as an empty row, anything else refused.
py::object flatten_table_row(py::handle sample, bool sparse) {
    py::tuple shape = sample.attr("shape");
    py::ssize_t rows = shape[0].cast<py::ssize_t>(), cols = shape[1].cast<py::ssize_t>();
    // Tested before the empty case, so a table of shape (1, 0) takes this path and flattens to no
    // entries, while (0, 3) falls through to the empty row below. Two or more rows together with
    // two or more columns are refused.
    if (cols == 1 || rows == 1) {
        if (sparse) return sample.attr("toarray")().attr("reshape")(-1);
        // The cast to object gives columns of different dtypes one common array in which each
        // entry keeps its own value, instead of one dtype being chosen for the whole row.
        return astype(sample, np_type("object_")).attr("values").attr("reshape")(-1);
    }
    if (cols == 0 || rows == 0) return empty_1d(np_type("object_"));
    self.refuse(PyExc_ValueError, "Cannot reshape to 1D. Original shape was " + text(shape));
}

// The replacement of one row of a row list, or nothing when the row stays
// as it is; `stop` is set where the scan ends (a string, or a value that
// cannot be iterated: the list is one-dimensional).
std::optional<py::object> normalised_row(py::handle sample, bool& stop) {
    // Lists and tuples are left alone because numpy reads them as rows when the final object array
    // is built.
    if (is_list_or_tuple(sample)) return std::nullopt;
    // A masked array is also an ndarray, so this test has to precede the next one or the mask
    // would be ignored. The cast to object comes before the fill because an integer array could
    // not hold NaN; masked entries thus reach the later steps as ordinary missing values.
    if (is_masked_array(sample))
        return reshape_1d_if_possible(astype(sample, np_type("object_")).attr("filled")(np().attr("nan")));
    if (is_ndarray(sample)) {
        if (sample.attr("ndim").cast<int>() == 1) return std::nullopt;
        return reshape_1d_if_possible(sample);
    }
    if (self.is_series(sample)) return astype(sample, np_type("object_")).attr("values");
    if (self.is_dataframe(sample)) return flatten_table_row(sample, false);
    if (self.is_sparse(sample)) return flatten_table_row(sample, true);
    if (has_array_method(sample)) return reshape_1d_if_possible(sample.attr("__array__")());
    // A string is iterable, so without this test the fallback below would split it into characters
    // and take them for the features of one sample.
    if (py::isinstance<py::str>(sample)) {
        stop = true;
        return std::nullopt;
    }
    try {
        // Listing the value uses up a one-shot iterator such as a generator, so the returned list
        // must replace the row; the original could not be read a second time.
        return new_list(sample);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        stop = true;
        return std::nullopt;
    }
}

// A list or tuple of rows as a matrix: each row made a flat sequence, the
// outer sequence copied once, lazily, before its first replaced row (never
// when `is_copied`, the list being this call's own), then one object array.
py::tuple normalise_rows(py::object X, bool is_copied, const Precleaned& p) {
    py::ssize_t n = py::len(X);
    for (py::ssize_t idx = 0; idx < n; ++idx) {
        bool stop = false;
        std::optional<py::object> row = normalised_row(X[py::int_(idx)], stop);
        // One scalar or string marks the whole list as a vector of values, so later entries are
        // not examined. For example, ["a", "b", "c"] stops at the first entry, becomes an object
        // vector of 3, and finish_array decides whether that is one sample or one feature.
        if (stop) break;
        if (!row) continue;
        // A replaced row is stored by index, which a tuple does not allow and which would alter a
        // caller's list. A list that needs no replacement is never copied.
        if (!is_copied) {
            X = new_list(X);
            is_copied = true;
        }
        X[py::int_(idx)] = *row;
    }
    // The object dtype keeps each entry as the Python value it was, so numbers and text mixed in
    // one row are not turned into text. The result may be one-dimensional, hence the pass through
    // finish_array.
    return p.finish_array(np().attr("array")(X, np_type("object_")));
}

py::tuple preclean_x(py::object X, py::handle feature_names, py::handle feature_types, py::handle n_samples,
                     py::handle sample_source) {
    // Worked out before X is looked at, so names and types that contradict each other are reported
    // first, whatever X is. The local also keeps alive the object that the borrowed handle in
    // Precleaned refers to.
    py::object min_cols = determine_min_cols(feature_names, feature_types);
    Precleaned p{min_cols, n_samples, sample_source};
    if (is_ndarray(X)) return p.finish_array(X);
    if (self.is_dataframe(X)) return p.counted(X, first_extent(X));
    if (self.is_series(X)) {
        // A Series is one column, so it is accepted only if the names and types allow a single
        // feature. With three types of which two are ignored the minimum is 1 and the Series
        // passes.
        if (!min_cols.is_none() && !qv::equals(min_cols, py::int_(1)))
            self.refuse(PyExc_ValueError, "X cannot be a pandas.Series unless there is only 1 feature");
        return p.counted(X, first_extent(X));
    }
    if (self.is_sparse(X)) return p.counted(X, first_extent(X));
    if (PyDict_Check(X.ptr())) {
        // Only the first value is measured; later columns are checked by
        // the callers that read them.
        py::object count = py::int_(0);
        for (py::handle first : X.attr("values")()) {
            // An empty dict gives a count of 0, and so does a zero-dimensional array as first
            // value, for which len() would raise. The count then goes through the same comparison
            // with n_samples as other inputs.
            if (!(is_ndarray(first) && first.attr("ndim").cast<int>() == 0)) count = py::int_(py::len(first));
            break;
        }
        return p.counted(X, count);
    }
    if (is_list_or_tuple(X)) return normalise_rows(X, false, p);
    if (has_array_method(X)) return p.finish_array(X.attr("__array__")());
    // None and strings are refused by name before the general fallback: None would otherwise get
    // the less specific message about iterables, and a string would be listed character by
    // character.
    if (X.is_none()) self.refuse(PyExc_TypeError, "X cannot be None");
    if (py::isinstance<py::str>(X)) self.refuse(PyExc_TypeError, "X cannot be a str type");
    py::object rows;
    try {
        rows = new_list(X);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        self.refuse(PyExc_TypeError, "X must be an iterable");
    }
    // The list was made just above, so it is passed as already copied and its rows may be replaced
    // in place.
    return normalise_rows(rows, true, p);
}

// ---- unify_feature_names ----------------------------------------------------

struct MatrixNames {
    std::optional<std::vector<std::string>> own;  // column labels or dict keys as text
    py::ssize_t n_cols = 0;
};

// Gives the column count and, for containers that label their columns, the labels. Arrays and
// sparse matrices are asked for their second extent, so an array must already be two-dimensional,
// which preclean_x sees to.
MatrixNames matrix_names(py::handle X) {
    if (is_ndarray(X)) return {std::nullopt, py::tuple(X.attr("shape"))[1].cast<py::ssize_t>()};
    if (self.is_dataframe(X)) {
        std::vector<std::string> names;
        // Labels are compared as text from here on, so an integer label 0 matches the name "0",
        // and the labels 1 and "1" become duplicates of each other.
        for (py::handle label : X.attr("columns")) names.push_back(text(label));
        return {names, static_cast<py::ssize_t>(names.size())};
    }
    if (self.is_series(X)) return {std::nullopt, 1};
    if (self.is_sparse(X)) return {std::nullopt, py::tuple(X.attr("shape"))[1].cast<py::ssize_t>()};
    if (PyDict_Check(X.ptr())) {
        std::vector<std::string> names;
        for (py::handle key : X) names.push_back(text(key));
        // Sorting makes the feature order independent of the order in which the dict was filled:
        // keys inserted as "b", "a" give the names "a", "b".
        std::sort(names.begin(), names.end());  // UTF-8 bytes sort as code points
        return {names, static_cast<py::ssize_t>(names.size())};
    }
    self.refuse(PyExc_ValueError, "internal error");
}

std::vector<std::string> texts_of(py::handle items) {
    std::vector<std::string> out;
    for (py::handle v : items) out.push_back(text(v));
    return out;
}

// Positional names must cover the columns, or the columns and the ignored
// features that X lacks.
void check_positional(py::ssize_t expected, py::ssize_t n_cols, py::ssize_t n_ignored) {
    // With three columns and two ignored features, three or five expected features fit. Four do
    // not, because the ignored ones must be either all present or all absent.
    if (expected == n_cols || expected == n_cols + n_ignored) return;
    self.refuse(PyExc_ValueError,
                "There are " + text(expected) + " features, but X has " + text(n_cols) + " columns");
}

// Names in use select columns by name when each is the label of exactly
// one column of X.
bool selects_by_name(const std::vector<std::string>& in_use, const std::vector<std::string>& own) {
    // The labels are counted rather than put in a set, since a label carried by two columns cannot
    // identify one. Extra labels and another order are allowed: "a", "b" select from "b", "a",
    // "c", but not from "a", "a", "b". An empty selection passes.
    std::map<std::string, int> occurrences;
    for (const std::string& n : own) ++occurrences[n];
    for (const std::string& n : in_use) {
        auto it = occurrences.find(n);
        if (it == occurrences.end() || it->second != 1) return false;
    }
    return true;
}

std::string generated_name(long counter) {
    char buf[32];
    // The number is padded to at least four digits and not cut: counter 7 gives feature_0007 and
    // 12345 gives feature_12345. The buffer holds the prefix and any 64-bit counter.
    std::snprintf(buf, sizeof buf, "feature_%04ld", counter);
    return buf;
}

[[noreturn]] void refuse_duplicates() { self.refuse(PyExc_ValueError, "cannot have duplicate feature names"); }

// Walks the working types: an ignored position takes the next generated
// name not among the working names, any other the next working name.
std::vector<std::string> fill_generated(const std::vector<std::string>& names, const std::vector<bool>& ignored) {
    // The working names are reserved up front, so a generated name cannot collide with one that
    // appears later. With names "a", "feature_0000" and flags true, false, false, the candidate
    // feature_0000 is skipped and the result is feature_0001, "a", feature_0000.
    std::set<std::string> taken(names.begin(), names.end());
    std::vector<std::string> out;
    long counter = 0;
    std::size_t next = 0;
    for (bool ignore : ignored) {
        if (ignore) {
            std::string name;
            // The counter moves on after every candidate, used or not, so two generated names
            // cannot be equal either.
            do name = generated_name(counter++);
            while (taken.count(name));
            out.push_back(name);
        } else {
            if (next == names.size()) self.refuse(PyExc_ValueError, "internal error");
            out.push_back(names[next++]);
        }
    }
    return out;
}

// Works in three stages: check that the counts of names, types and columns fit, choose the working
// names, then either return them when they cover all features or let fill_generated name the
// ignored positions. The result has one name per feature in feature order, not in the column order
// of X.
py::object unify_feature_names(py::handle X, py::handle names_given, py::handle types_given) {
    MatrixNames matrix = matrix_names(X);
    py::ssize_t n_cols = matrix.n_cols;
    py::ssize_t n_ignored = types_given.is_none() ? 0 : count_ignored(types_given);
    std::vector<std::string> names;
    std::optional<std::vector<bool>> ignored;  // the working types, as "is ignore"
    auto ignored_of = [](py::handle types) {
        std::vector<bool> out;
        for (py::handle t : types) out.push_back(is_ignore(t));
        return out;
    };
    if (!types_given.is_none()) ignored = ignored_of(types_given);
    if (names_given.is_none()) {
        if (!types_given.is_none()) {
            py::ssize_t n_types = py::len(types_given);
            // Types may describe the columns alone or also ignored features that X lacks. Three
            // columns with five types, two of them ignored, fit, and the feature count then
            // becomes 5 so that absent features get names as well.
            if (n_types != n_cols && n_types != n_cols + n_ignored)
                self.refuse(PyExc_ValueError, "There are " + text(n_types) + " feature_types, but X has " +
                                                  text(n_cols) + " columns");
            n_cols = n_types;
        }
        if (matrix.own) {
            names = *matrix.own;
        } else {
            // Nothing supplies a name here, so every position is flagged as if ignored, which
            // makes fill_generated produce all the names. This touches only the working flags; the
            // given types are not changed.
            ignored = std::vector<bool>(static_cast<std::size_t>(n_cols), true);
        }
    } else {
        py::ssize_t expected = py::len(names_given);
        if (!types_given.is_none()) {
            py::ssize_t n_types = py::len(types_given);
            // Names may leave out the ignored features: five types with two ignored go with five
            // names or with three. The expected feature count is then the number of types, since
            // that covers the ignored features too.
            if (n_types != expected && n_types != expected + n_ignored)
                self.refuse(PyExc_ValueError, "There are " + text(n_types) + " feature_types and " + text(expected) +
                                                  " feature_names which is a mismatch");
            expected = n_types;
        }
        names = texts_of(names_given);
        if (!matrix.own) {
            check_positional(expected, n_cols, n_ignored);
        } else {
            std::vector<std::string> in_use;
            // When names and types have the same length, each name belongs to the type at its
            // position and the names of ignored features can be skipped. With a shorter list the
            // names already stand for kept features only, so all of them are in use.
            bool aligned = ignored && ignored->size() == names.size();
            for (std::size_t i = 0; i < names.size(); ++i)
                if (!aligned || !(*ignored)[i]) in_use.push_back(names[i]);
            // Once the names in use pick out their columns by label, the column count no longer
            // matters and X may carry extra columns. Otherwise the names are taken by position and
            // the counts have to fit.
            if (!selects_by_name(in_use, *matrix.own)) check_positional(expected, n_cols, n_ignored);
        }
    }
    if (ignored) {
        // Names and types correspond one to one here, so only names in use must differ; an ignored
        // feature may repeat another name. For "a", "a", "b" with the first ignored, 3 - 1 equals
        // the two distinct names in use. For "a", "b", "b" it does not, and the names are refused.
        if (ignored->size() == names.size()) {
            std::set<std::string> distinct;
            for (std::size_t i = 0; i < names.size(); ++i)
                if (!(*ignored)[i]) distinct.insert(names[i]);
            if (static_cast<py::ssize_t>(names.size()) - n_ignored != static_cast<py::ssize_t>(distinct.size()))
                refuse_duplicates();
            return py::cast(names);
        }
        names = fill_generated(names, *ignored);
    }
    // Reached without types or after generated names were filled in; here every name has to be
    // distinct. This also refuses a frame whose labels repeat as text when no names were given.
    if (std::set<std::string>(names.begin(), names.end()).size() != names.size()) refuse_duplicates();
    return py::cast(names);
}

// ---- column extraction by container kind -----------------------------------

// Rows of an object column that hold a value: pandas' notna, or without
// pandas the items that are not None and equal themselves (NaN does not).
py::object present_objects(py::handle X_col) {
    if (self.pandas_installed()) return self.pd().attr("notna")(X_col);
    return np().attr("logical_and")(qv::rich_compare(X_col, self.global("_none_ndarray"), Py_NE),
                                    qv::rich_compare(X_col, X_col, Py_EQ));
}

// True for an empty mask as well, so a column without entries is never filtered and gets no
// missing-value mask from this test.
bool all_true(py::handle mask) { return qv::truthy(mask.attr("all")()); }

// What one request asks of a column, handed unchanged through the container paths to
// process_ndarray. It borrows its members, so it must not outlive the call that built it;
// ColumnGenerator::serve keeps the feature type alive in a local for this reason.
struct ColumnRequest {
    py::handle categories, feature_type, min_unique_continuous;
};

py::tuple dispatch(py::handle X_col, py::handle nonmissings, const ColumnRequest& r) {
    return process_ndarray(X_col, nonmissings, r.categories, r.feature_type, r.min_unique_continuous);
}

// Reduces the column to its present values and passes a mask over the original rows next to them.
// None as the mask means that no row was dropped here; otherwise the mask has one entry per
// original row and as many true entries as there are values.
py::tuple process_numpy_column(py::object X_col, const ColumnRequest& r) {
    py::object nonmissings = py::none();
    if (is_masked_array(X_col)) {
        py::object mask = X_col.attr("mask");
        if (mask.is(no_mask())) {
            X_col = X_col.attr("data");
        } else {
            // compressed() drops the masked entries. If the length did not change, the mask array
            // held no true entry and no row mask is needed.
            X_col = X_col.attr("compressed")();
            if (py::len(X_col) != py::len(mask)) nonmissings = np().attr("logical_not")(mask);
        }
    }
    // Only object columns are searched for missing entries here; a floating column keeps its NaN
    // among its values and gets no mask for them.
    if (scalar_type(X_col).is(object_type())) {
        py::object present = present_objects(X_col);
        if (!all_true(present)) {
            X_col = X_col[present];
            if (nonmissings.is_none()) {
                nonmissings = present;
            } else {
                // The second mask covers only the entries that survived the first, so it is
                // written into the positions still true. With four rows and the mask false, true,
                // false, false the row mask is T F T T; if the second of the three survivors is
                // None, present is T F T and the row mask ends as T F F T. logical_not made a new
                // array, so the caller's mask is not altered.
                np().attr("place")(nonmissings, nonmissings, present);  // our own mask
            }
        }
    }
    return dispatch(X_col, nonmissings, r);
}

[[noreturn]] void refuse_series_dtype(py::handle dtype) {
    self.refuse(PyExc_TypeError, text(py::type::handle_of(dtype)) + " not supported");
}

// The rows a Series reports as present, the Series without the others.
std::pair<py::object, py::object> drop_missing(py::object X_col) {
    if (!qv::truthy(X_col.attr("hasnans"))) return {X_col, py::none()};
    // The mask is taken from the full Series before dropna shortens it, so it keeps one entry per
    // original row and shows where the remaining values belong.
    py::object nonmissings = X_col.attr("notna")().attr("values");
    return {X_col.attr("dropna")(), nonmissings};
}

py::tuple pandas_categorical(py::handle X_col, const ColumnRequest& r) {
    py::object values = X_col.attr("values");
    bool is_ordered = qv::truthy(values.attr("ordered"));
    py::object pd_categories =
        astype(np().attr("asarray")(values.attr("categories")), np_type("str_"));
    py::object codes = values.attr("codes");
    if (is_ignore(r.feature_type)) {
        // pandas codes a missing entry as -1. With None put in front of the categories and the
        // codes raised by one, missing entries pick up None: for categories "a", "b" the codes 1,
        // -1, 0 become 2, 0, 1 and give "b", None, "a". The labels are cast to object first, as a
        // text array would store None as the word.
        py::object labels = np().attr("insert")(pd_categories.attr("astype")(object_type()), 0, py::none());
        // An ignored column has neither encoded values nor categories; its labels travel in the
        // last slot of the typed column.
        return typed("ignore", py::none(), py::none(), labels[codes + py::int_(1)]);
    }
    // The resulting type comes from the column's own ordered flag. The requested type is passed on
    // only to the initial encoding, where no categories are known yet.
    const char* type = is_ordered ? "ordinal" : "nominal";
    if (r.categories.is_none()) {
        py::tuple encoded = encode_pandas_categorical_initial(codes, pd_categories, is_ordered, r.feature_type);
        return typed(type, encoded[0], encoded[1], py::none());
    }
    // With categories from the request, the column's codes are matched against those and the same
    // categories are handed back, so the column cannot introduce new ones into the result.
    py::tuple encoded = encode_pandas_categorical_existing(codes, pd_categories, r.categories);
    return typed(type, encoded[0], r.categories, encoded[1]);
}

py::tuple process_pandas_column(py::object X_col, const ColumnRequest& r) {
    py::object dtype = X_col.attr("dtype");
    py::object type = dtype.attr("type");
    // Separates Series backed by a plain numpy dtype from pandas' extension types. Both can report
    // a numpy scalar type, but only the first give an ordinary numpy array from values without a
    // conversion.
    if (py::isinstance(dtype, np_type("dtype"))) {
        if (derives_from_np(type, "floating") || derives_from_np(type, "integer") || type.is(np_type("bool_")))
            return dispatch(X_col.attr("values"), py::none(), r);
        if (!type.is(object_type())) refuse_series_dtype(dtype);
        auto [kept, nonmissings] = drop_missing(X_col);
        return dispatch(kept.attr("values"), nonmissings, r);
    }
    if (py::isinstance(dtype, self.pd().attr("CategoricalDtype"))) return pandas_categorical(X_col, r);
    // pandas' text columns (StringDtype: the "string" dtype, and the str
    // dtype pandas 3 infers for text): their present values as the object
    // array an object column gives.
    if (py::isinstance(dtype, self.pd().attr("StringDtype"))) {
        auto [kept, nonmissings] = drop_missing(X_col);
        return dispatch(kept.attr("to_numpy")("dtype"_a = object_type()), nonmissings, r);
    }
    // pandas' nullable integer and boolean columns.
    if (derives_from_np(type, "integer") || type.is(np_type("bool_"))) {
        // Missing rows have to go before the cast, because a plain numpy integer or boolean array
        // has no way to store pandas' NA. A nullable integer column 1, NA, 3 becomes the values 1,
        // 3 with the mask T F T.
        auto [kept, nonmissings] = drop_missing(X_col);
        py::object values = kept.attr("values");
        return dispatch(astype(values, values.attr("dtype").attr("type")), nonmissings, r);
    }
    refuse_series_dtype(dtype);
}

py::tuple process_scipy_column(py::handle X_col, const ColumnRequest& r) {
    // Entries that the sparse matrix does not store come out as zeros, so they count as values and
    // not as missing. Flattening serves a matrix of one row as well as one of one column.
    py::object dense = X_col.attr("toarray")().attr("reshape")(-1);
    py::object nonmissings = py::none();
    if (scalar_type(dense).is(object_type())) {
        py::object present = present_objects(dense);
        if (!all_true(present)) {
            dense = dense[present];
            nonmissings = present;
        }
    }
    return dispatch(dense, nonmissings, r);
}

[[noreturn]] void refuse_two_dimensions(py::handle shape) {
    self.refuse(PyExc_ValueError, "Cannot reshape to 1D. Original shape was " + text(shape));
}

// A dict value of any kind as a typed column: tables of one row or column
// go through their own paths, everything else becomes an object vector.
py::tuple process_dict_column(py::object X_col, const ColumnRequest& r) {
    auto table_extents = [](py::handle table) {
        py::tuple shape = table.attr("shape");
        return std::pair{shape[0].cast<py::ssize_t>(), shape[1].cast<py::ssize_t>()};
    };
    // An array needs no conversion and goes straight to the final step. A masked array takes this
    // way too, so that process_numpy_column can still read its mask.
    if (is_ndarray(X_col)) {
    } else if (self.is_series(X_col)) {
        return process_pandas_column(X_col, r);
    } else if (self.is_dataframe(X_col)) {
        auto [rows, cols] = table_extents(X_col);
        // The single column is tried before the single row, so a 1 by 1 frame keeps the column's
        // pandas dtype, for instance its categories, which the object conversion of the row case
        // would lose.
        if (cols == 1) {
            py::object column = X_col.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)];
            return process_pandas_column(column, r);
        }
        if (rows == 1) {
            X_col = astype(X_col, object_type()).attr("values").attr("reshape")(-1);
        } else if (rows == 0 || cols == 0) {
            X_col = empty_1d(object_type());
        } else {
            refuse_two_dimensions(X_col.attr("shape"));
        }
    } else if (self.is_sparse(X_col)) {
        auto [rows, cols] = table_extents(X_col);
        if (rows == 1 || cols == 1) return process_scipy_column(X_col, r);
        if (rows != 0 && cols != 0) refuse_two_dimensions(X_col.attr("shape"));
        X_col = empty_1d(object_type());
    } else if (is_list_or_tuple(X_col)) {
        X_col = np().attr("array")(X_col, object_type());
    } else if (is_text(X_col)) {
        X_col = one_object(X_col);
    } else {
        py::object value = X_col;
        try {
            value = new_list(X_col);
            X_col = np().attr("array")(value, object_type());
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_TypeError)) throw;
            // A value that cannot be iterated is a column of one entry, so a dict may hold plain
            // scalars: the value 5 becomes an object vector holding 5.
            X_col = one_object(value);
        }
    }
    // Nested values are flattened or refused here: [[1], [2]] gives a (2, 1) array and then two
    // entries, while [[1, 2], [3, 4]] raises. Missing entries are looked for only after that, on a
    // vector.
    return process_numpy_column(reshape_1d_if_possible(X_col), r);
}

// ---- unify_columns ------------------------------------------------------------

[[noreturn]] void refuse_column_count(py::ssize_t n_features, py::ssize_t n_cols) {
    self.refuse(PyExc_ValueError,
                "The model has " + text(n_features) + " features, but X has " + text(n_cols) + " columns");
}

// The typed column of a feature typed "ignore" that X holds no column for.
py::tuple absent_ignored() { return typed("ignore", py::none(), py::none(), py::none()); }

// (feature_idx, categories) of one request, with the errors of unpacking a pair.
std::pair<py::object, py::object> unpack_request(py::handle request) {
    py::object it;
    try {
        it = py::iter(request);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        qv::raise_from(e, PyExc_TypeError, "cannot unpack non-iterable " + qv::type_name(request) + " object");
    }
    std::vector<py::object> items;
    for (py::handle v : it) {
        items.push_back(py::reinterpret_borrow<py::object>(v));
        // Stops at the third item instead of reading on, so an endless iterable as a request
        // raises rather than hangs.
        if (items.size() > 2) qv::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    if (items.size() < 2)
        qv::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + text(py::ssize_t(items.size())) + ")");
    return {items[0], items[1]};
}

// The generator's state: its arguments, and the container kind and column
// map worked out on the first draw.
class ColumnGenerator {
public:
    ColumnGenerator(py::object X, py::object requests, py::object names, py::object types, py::object min_unique)
        : X_(std::move(X)), requests_(std::move(requests)), names_(std::move(names)), types_(std::move(types)),
          min_unique_(std::move(min_unique)) {}

    std::optional<py::object> next() {
        // The checks of X run on the first draw, so an unsupported matrix raises there and not
        // when the generator is made. From then on requests_ holds its own iterator, and each draw
        // takes one request, which lets the requests be produced lazily.
        if (!started_) {
            started_ = true;
            prepare();
            requests_ = py::iter(requests_);
        }
        PyObject* request = PyIter_Next(requests_.ptr());
        if (!request) {
            // PyIter_Next returns null both at the end and on failure; only the pending Python
            // error tells them apart. Without this check an exception raised by the requests would
            // look like a normal end.
            if (PyErr_Occurred()) throw py::error_already_set();
            return std::nullopt;
        }
        // PyIter_Next hands over a new reference, so it is stolen here; borrowing it would leak
        // one reference per request.
        auto [feature_idx, categories] = unpack_request(py::reinterpret_steal<py::object>(request));
        return serve(feature_idx, categories);
    }

private:
    enum class Kind { Array, Frame, Sparse, Dict };

    py::object X_, requests_, names_, types_, min_unique_;
    bool started_ = false;
    Kind kind_ = Kind::Dict;
    py::object col_map_ = py::none();     // array and sparse kinds: None, or the column of each feature (-1: none)
    py::object names_dict_ = py::none();  // frame kind: name to column position

    // Settles the container kind once, so that serve can branch on it for each request. Complex
    // and void arrays are refused as a whole, before the first column is drawn.
    void prepare() {
        if (is_ndarray(X_)) {
            py::object type = scalar_type(X_);
            if (derives_from_np(type, "complexfloating")) self.refuse(PyExc_TypeError, "Complex data not supported");
            if (derives_from_np(type, "void")) self.refuse(PyExc_TypeError, "np.void data not supported");
            kind_ = Kind::Array;
            build_col_map();
        } else if (self.is_dataframe(X_)) {
            kind_ = Kind::Frame;
            build_names_dict();
        } else if (self.is_sparse(X_)) {
            kind_ = Kind::Sparse;
            build_col_map();
        } else if (self.is_series(X_)) {
            self.refuse(PyExc_ValueError, "X as pandas.Series is unsupported");
        } else if (PyDict_Check(X_.ptr())) {
            kind_ = Kind::Dict;
        } else {
            self.refuse(PyExc_ValueError, "internal error");
        }
    }

    // When X lacks the columns of the ignored features, the others take the
    // columns in order; an ignored feature's entry is -1 (it has none).
    void build_col_map() {
        py::ssize_t n_cols = py::tuple(X_.attr("shape"))[1].cast<py::ssize_t>();
        // With one column per feature the map stays None and serve uses the feature index directly
        // as the column index.
        if (n_cols == length(names_)) return;
        py::ssize_t n_features = length(types_);
        py::array_t<bool> keep_cols(n_features);
        py::ssize_t n_kept = 0, i = 0;
        for (py::handle t : types_) {
            bool keep = !is_ignore(t);
            keep_cols.mutable_at(i++) = keep;
            n_kept += keep;
        }
        // The remaining possibility is that X holds exactly the features not ignored; any other
        // count is refused before a map is built.
        if (n_cols != n_kept) refuse_column_count(n_features, n_cols);
        col_map_ = np().attr("full")(n_features, -1, np_type("int64"));
        // np.place writes the leading numbers of the range into the kept positions in order. With
        // the second and fourth of four features kept, the map becomes -1, 0, -1, 1; the unused
        // rest of the range is dropped.
        np().attr("place")(col_map_, keep_cols, np().attr("arange")(n_features));
    }

    void build_names_dict() {
        py::object labels = X_.attr("columns");
        py::ssize_t n_cols = py::len(labels);
        std::map<std::string, int> occurrences;
        py::dict names_dict;
        py::ssize_t position = 0;
        for (py::handle label : labels) {
            py::str name(label);
            ++occurrences[name.cast<std::string>()];
            names_dict[name] = py::int_(position++);
        }
        // Fewer entries than columns means that some labels share a text form. For the labels 1,
        // "1", "a" the dict holds "1" and "a"; "1" is removed, as it could mean either column, and
        // "a" keeps position 2.
        if (length(names_dict) < n_cols) {
            // A text form shared by two labels belongs to no column.
            for (const auto& [name, count] : occurrences)
                if (count > 1) PyDict_DelItemString(names_dict.ptr(), name.c_str());
        }
        // The fallback is all or nothing: if a single needed name is missing, every name is
        // assigned by position, so labels and positions are never mixed within one frame.
        if (!needed_names_present(names_dict)) names_dict = positional_names(n_cols);
        names_dict_ = names_dict;
    }

    bool needed_names_present(const py::dict& names_dict) const {
        if (types_.is_none()) {
            for (py::handle name : names_)
                if (!qv::contains(names_dict, name)) return false;
            return true;
        }
        py::object types = py::iter(types_);
        // Names and types are walked in step, and the walk ends with the shorter of the two. A
        // missing name matters only where its type is not ignored.
        for (py::handle name : names_) {
            PyObject* t = PyIter_Next(types.ptr());
            if (!t) {
                if (PyErr_Occurred()) throw py::error_already_set();
                break;
            }
            py::object type = py::reinterpret_steal<py::object>(t);
            if (!is_ignore(type) && !qv::contains(names_dict, name)) return false;
        }
        return true;
    }

    py::dict positional_names(py::ssize_t n_cols) const {
        py::dict names_dict;
        // With equal counts every feature, ignored or not, takes the column at its own position,
        // whatever that column is called.
        if (n_cols == length(names_)) {
            py::ssize_t i = 0;
            for (py::handle name : names_) names_dict[name] = py::int_(i++);
            return names_dict;
        }
        py::object types = py::iter(types_);
        py::ssize_t i = 0;
        for (py::handle name : names_) {
            PyObject* t = PyIter_Next(types.ptr());
            if (!t) {
                if (PyErr_Occurred()) throw py::error_already_set();
                break;
            }
            // The position advances only for kept features, because the frame lacks the ignored
            // ones. The names "a", "b", "c" with "b" ignored and two columns give "a" at 0 and "c"
            // at 1.
            if (!is_ignore(py::reinterpret_steal<py::object>(t))) names_dict[name] = py::int_(i++);
        }
        if (n_cols != length(names_dict)) refuse_column_count(length(types_), n_cols);
        return names_dict;
    }

    py::object feature_type(py::handle feature_idx) const {
        return types_.is_none() ? py::object(py::none()) : qv::item(types_, feature_idx);
    }

    // Turns one request into a typed column: find the feature's column in X by index, label or
    // key, then hand it to the path for that container. An ignored feature without a column gives
    // an empty typed column, but one that X does hold is still read.
    py::object serve(py::handle feature_idx, py::handle categories) {
        py::object type = feature_type(feature_idx);
        ColumnRequest r{categories, type, min_unique_};
        if (kind_ == Kind::Array || kind_ == Kind::Sparse) {
            py::object col_idx = py::reinterpret_borrow<py::object>(feature_idx);
            if (!col_map_.is_none()) {
                col_idx = qv::item(col_map_, feature_idx);
                // The test must come before the indexing below, since numpy would take -1 for the
                // last column and silently return another feature's data.
                if (col_idx.cast<py::ssize_t>() < 0) return absent_ignored();
            }
            if (kind_ == Kind::Sparse) return process_scipy_column(X_.attr("getcol")(col_idx), r);
            py::object column = X_[py::make_tuple(py::slice(py::none(), py::none(), py::none()), col_idx)];
            return process_numpy_column(column, r);
        }
        py::object name = qv::item(names_, feature_idx);
        if (kind_ == Kind::Frame) {
            if (is_ignore(type) && !qv::contains(names_dict_, name)) return absent_ignored();
            // The dict gives a position, not a label, so iloc returns exactly one column even when
            // other labels in the frame repeat.
            py::object col_idx = qv::item(names_dict_, name);
            py::object column = X_.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), col_idx)];
            return process_pandas_column(column, r);
        }
        if (is_ignore(type) && !qv::contains(X_, name)) return absent_ignored();
        // A dict has no positional fallback: each feature that is not ignored is looked up by its
        // name as key.
        return process_dict_column(qv::item(X_, name), r);
    }
};

py::object unify_columns(qv::Args& a) {
    // The state owns references to the arguments, so it outlives the call that passed them. It is
    // held by shared pointer so that copies of the callback advance one and the same generator.
    auto state = std::make_shared<ColumnGenerator>(a["X"], a["requests"], a["feature_names_in"], a["feature_types"],
                                                   a["min_unique_continuous"]);
    return qv::make_generator("unify_columns", [state](py::handle) { return state->next(); });
}

}  // namespace

// The item types an object column may not hold.
py::object disallowed_types() {
    py::handle builtins = qv::import("builtins");
    py::set types;
    for (const char* name : {"complex", "list", "tuple", "range", "bytes", "bytearray", "memoryview", "set",
                             "frozenset", "dict"})
        types.add(builtins.attr(name));
    // The type of the Ellipsis object is taken from the object itself, as builtins has no name for
    // that type.
    types.add(py::type::handle_of(builtins.attr("Ellipsis")));
    for (const char* name : {"csingle", "complex128", "clongdouble", "void"}) types.add(np_type(name));
    return py::reinterpret_steal<py::object>(PyFrozenSet_New(types.ptr()));
}

// Binds the single-column steps under their own Python names. The generator calls the C++
// functions directly, so replacing one of these module attributes from Python does not change what
// unify_columns yields.
void define_column_steps(qv::Module& m) {
    m.def("_process_continuous", "X_col, nonmissings",
          [](qv::Args& a) { return process_continuous(a["X_col"], a["nonmissings"]); });
    m.def("_densify_object_ndarray", "X_col", [](qv::Args& a) { return densify_object_ndarray(a["X_col"]); });
    m.def("_process_column_initial", "X_col, nonmissings, processing, min_unique_continuous", [](qv::Args& a) {
        return process_column_initial(a["X_col"], a["nonmissings"], a["processing"], a["min_unique_continuous"]);
    });
    m.def("_encode_categorical_existing", "X_col, nonmissings, categories", [](qv::Args& a) {
        return encode_categorical_existing(a["X_col"], a["nonmissings"], a["categories"]);
    });
    m.def("_process_ndarray", "X_col, nonmissings, categories, processing, min_unique_continuous", [](qv::Args& a) {
        return process_ndarray(a["X_col"], a["nonmissings"], a["categories"], a["processing"],
                               a["min_unique_continuous"]);
    });
    m.def("_encode_pandas_categorical_initial", "X_col, pd_categories, is_ordered, processing", [](qv::Args& a) {
        return encode_pandas_categorical_initial(a["X_col"], a["pd_categories"], qv::truthy(a["is_ordered"]),
                                                 a["processing"]);
    });
    // Shared by the four container bindings, which therefore take the same parameters. The request
    // refers to the arguments of the current call and is used up within it.
    auto request = [](qv::Args& a) {
        return ColumnRequest{a["categories"], a["feature_type"], a["min_unique_continuous"]};
    };
    const char* params = "X_col, categories, feature_type, min_unique_continuous";
    m.def("_process_numpy_column", params, [request](qv::Args& a) { return process_numpy_column(a["X_col"], request(a)); });
    m.def("_process_pandas_column", params, [request](qv::Args& a) { return process_pandas_column(a["X_col"], request(a)); });
    m.def("_process_scipy_column", params, [request](qv::Args& a) { return process_scipy_column(a["X_col"], request(a)); });
    m.def("_process_dict_column", params, [request](qv::Args& a) { return process_dict_column(a["X_col"], request(a)); });
    m.def(
        "unify_columns", "X, requests, feature_names_in, feature_types=None, min_unique_continuous=0, go_fast=False",
        [](qv::Args& a) { return unify_columns(a); },
        "Generator of the typed column (feature type, values, categories, bad) of each request\n"
        "(feature_idx, categories), in request order. Nothing is read before the first draw; go_fast\n"
        "has no effect.");
    m.def("_encode_pandas_categorical_existing", "X_col, pd_categories, categories", [](qv::Args& a) {
        return encode_pandas_categorical_existing(a["X_col"], a["pd_categories"], a["categories"]);
    });
}

QV_MODULE("quorvel.models.gaminet.interaction_screening._clean_x") {
    set_cleaning_values(m);
    m.set("_disallowed_types", disallowed_types());
    m.def("_determine_min_cols", "feature_names=None, feature_types=None",
          [](qv::Args& a) { return determine_min_cols(a["feature_names"], a["feature_types"]); });
    m.def("_reshape_X", "X, min_cols, n_samples, sample_source", [](qv::Args& a) {
        return reshape_x(a["X"], a["min_cols"], a["n_samples"], a["sample_source"]);
    });
    m.def("_reshape_1D_if_possible", "col", [](qv::Args& a) { return reshape_1d_if_possible(a["col"]); });
    // The preclean step of _clean_simple imports this name, passes the five arguments by position
    // and unpacks the result by index, so the parameter order and the (X, n_samples) order have to
    // change in both places together.
    m.def(
        "preclean_X", "X, feature_names, feature_types, n_samples=None, sample_source=\"y\"",
        [](qv::Args& a) {
            return preclean_x(a["X"], a["feature_names"], a["feature_types"], a["n_samples"], a["sample_source"]);
        },
        "Return (X, n_samples): arrays, frames, series, sparse matrices and dicts as given (arrays made\n"
        "two-dimensional), rows of lists, tuples or iterables as one object matrix. Raises ValueError when\n"
        "the sample count differs from n_samples, TypeError for None, a str or a non-iterable.");
    m.def(
        "unify_feature_names", "X, feature_names_given=None, feature_types_given=None",
        [](qv::Args& a) { return unify_feature_names(a["X"], a["feature_names_given"], a["feature_types_given"]); },
        "Return one text name per feature: the given names, X's own column labels or dict keys, and\n"
        "generated names (feature_0000, ...) where none is known. Raises ValueError when the counts of\n"
        "names, types and columns do not fit, or a name repeats.");
    define_column_steps(m);
}

}  // namespace quorvel::models::gaminet::interaction_screening::_clean_x
