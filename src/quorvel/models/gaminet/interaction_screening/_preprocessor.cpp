// quorvel.models.gaminet.interaction_screening._preprocessor: the binning
// preprocessor that learns every feature's cut points or category mapping
// with its bin statistics, the cut construction of one continuous column,
// and the per-feature bins at one or more resolutions.
#include "prelude.hpp"
#include "quorvel/models/gaminet/interaction_screening/refusal.hpp"
#include "runtime/imports.hpp"

namespace quorvel::models::gaminet::interaction_screening::_preprocessor {

namespace {

// Turns the columns of a table into integer bin indexes. fit checks targets and weights, has X
// cleaned and split into typed columns, and learns cut points or a category mapping for each one;
// results gather in a Fitted value and reach the Python object only after the last column.
// transform replays the stored names, types and bins on new data, so it needs a completed fit.
// construct_bins runs one fit per bin count and gathers each feature's definitions across those
// runs. The cleaning steps, native binding and preprocessor class are looked up through the module
// at call time.
constexpr qv::ThisModule self_module{"quorvel.models.gaminet.interaction_screening._preprocessor"};

using qv::np;
py::handle builtins() { return qv::import("builtins"); }
// Module names read at call time, so that tests can replace the binding,
// the cleaning steps or the preprocessor class.
py::object native_binding() { return qv::module_attr(self_module, "Native").attr("get_native_singleton")(); }
std::string text(py::handle v) { return py::str(v).cast<std::string>(); }


// The two forms in which explicit cut points are recognised; a tuple is neither.
bool is_list_or_ndarray(py::handle v) { return PyList_Check(v.ptr()) || py::isinstance(v, np().attr("ndarray")); }
bool is_dict(py::handle v) { return PyDict_Check(v.ptr()) != 0; }
// Gives the native calls one unbroken block of memory. A column sliced out of a row-major matrix
// is strided and gets copied here, while an already contiguous one is passed on without a copy.
py::object contiguous(py::object column) {
    if (qv::truthy(column.attr("flags")["C_CONTIGUOUS"])) return column;
    return np().attr("ascontiguousarray")(column);
}
// With copy=False an array that is already float64 comes back as the same object, so the result
// may share memory with the caller's array.
py::object float64(py::handle v) { return v.attr("astype")(np().attr("float64"), "copy"_a = false); }

// ---- cuts of one continuous column ----------------------------------------------

constexpr const char* kMethods[] = {"quantile", "rounded_quantile", "uniform", "winsorized"};

// The string test comes first because comparing an ndarray with a name would not give a single
// truth value. Ordinary feature types such as "continuous" are not in the table and yield false.
bool is_method_name(py::handle v) {
    if (!PyUnicode_Check(v.ptr())) return false;
    for (const char* name : kMethods)
        if (qv::equals(v, name)) return true;
    return false;
}

// A cut list a caller gives must be what discretisation can place values
// against: numbers without NaN, strictly increasing.
py::object checked_cut_list(py::handle given) {
    // A list becomes a new float64 array, but a float64 array is kept as is and later stored in
    // bins_ without a copy.
    py::object cuts = PyList_Check(given.ptr()) ? np().attr("array")(given, np().attr("float64"))
                                                : float64(given);
    // The dimension test must come first, since a zero-dimensional array cannot be sliced. Each
    // cut is then compared with its predecessor: [1, 2, 2] compares [2, 2] with [1, 2], and the
    // second pair fails. Empty and one-element lists have no pairs and pass, which is why NaN
    // needs its own test.
    const bool ordered = cuts.attr("ndim").cast<int>() == 1 &&
                         !qv::truthy(np().attr("isnan")(cuts).attr("any")()) &&
                         qv::truthy(np().attr("all")(qv::rich_compare(cuts[py::slice(py::int_(1), py::none(), py::none())],
                                                                      cuts[py::slice(py::none(), py::int_(-1), py::none())], Py_GT)));
    if (!ordered)
        refuse_logged(self_module,
                      "illegal binning type " + text(given) +
                          ": a feature's cut points must be a flat list of numbers without NaN, strictly increasing");
    return cuts;
}

// processing is the feature type the caller gave for this column and wins when it is a cut list or
// a method name. With anything else, None included, the preprocessor-wide binning decides.
py::object cut_continuous(py::handle native, py::handle column, py::object processing, py::handle binning,
                          py::handle max_bins, py::handle min_samples_bin) {
    if (!is_list_or_ndarray(processing) && !is_method_name(processing)) {
        // binning applies to all continuous features that lack their own method, so a cut list is
        // accepted only as a feature's own type and refused here.
        if (is_list_or_ndarray(binning)) refuse_logged(self_module, "illegal binning type " + text(binning));
        processing = py::reinterpret_borrow<py::object>(binning);
    }
    // n cuts make n + 1 value bins, and two more bins are reserved for missing and unknown values.
    // With max_bins 256 that leaves 253 cuts, 254 value bins and 256 bins in total; with the
    // minimum of 3 it leaves no cut and a single value bin.
    py::object max_cuts = py::reinterpret_borrow<py::object>(max_bins) - py::int_(3);
    if (PyUnicode_Check(processing.ptr())) {
        // Both quantile methods share one native call and differ only in its third argument, 0
        // here and 1 for the rounded form. They are also the only methods that receive
        // min_samples_bin.
        if (qv::equals(processing, "quantile")) return native.attr("cut_quantile")(column, min_samples_bin, 0, max_cuts);
        if (qv::equals(processing, "rounded_quantile"))
            return native.attr("cut_quantile")(column, min_samples_bin, 1, max_cuts);
        if (qv::equals(processing, "uniform")) return native.attr("cut_uniform")(column, max_cuts);
        if (qv::equals(processing, "winsorized")) return native.attr("cut_winsorized")(column, max_cuts);
    } else if (is_list_or_ndarray(processing)) {
        // max_cuts is not applied to a given list, so 300 cuts yield 303 bins even when max_bins
        // is 256.
        return checked_cut_list(processing);
    }
    // Reached by a binning value that is neither a list nor one of the four names, such as a
    // misspelt string or a number.
    refuse_logged(self_module, "illegal binning type " + text(processing));
}

// ---- the preprocessor ------------------------------------------------------------

// Targets and weights checked as fit and fit_transform share it.
struct Checked {
    py::object y, sample_weight, n_samples;  // n_samples None when neither is given
};

// Cleans whichever of the two is given and settles the sample count they must share. Only shapes
// and lengths are examined; the weight values are left to check_weight_values, which fit calls.
Checked check_targets_and_weights(py::object y, py::object sample_weight) {
    py::object clean_dimensions = qv::module_attr(self_module, "clean_dimensions");
    Checked c{y, sample_weight, py::none()};
    if (!y.is_none()) {
        c.y = clean_dimensions(y, "y");
        if (c.y.attr("ndim").cast<int>() != 1) qv::raise(PyExc_ValueError, "y must be 1 dimensional");
        c.n_samples = py::int_(py::len(c.y));
    }
    if (!sample_weight.is_none()) {
        py::object w = clean_dimensions(sample_weight, "sample_weight");
        if (w.attr("ndim").cast<int>() != 1) qv::raise(PyExc_ValueError, "sample_weight must be 1 dimensional");
        // The lengths can be compared only when y has already set a count. Weights without y set
        // the count themselves just below.
        if (!c.n_samples.is_none() && c.n_samples.cast<py::ssize_t>() != static_cast<py::ssize_t>(py::len(w)))
            refuse_logged(self_module, "y has " + text(c.n_samples) + " samples and sample_weight has " +
                                           std::to_string(py::len(w)) + " samples");
        c.n_samples = py::int_(py::len(w));
        c.sample_weight = float64(w);
    }
    return c;
}

// NaN first, then +infinity, negative and zero weights.
void check_weight_values(py::handle weights) {
    // numpy's min raises on an empty array, so empty weights leave before it.
    if (py::len(weights) == 0) return;
    // min propagates NaN, so this one number reveals a NaN anywhere in the array. The test has to
    // precede the comparisons below, because NaN is neither below nor equal to zero and would slip
    // through them. Negative infinity needs no test of its own, as it is caught as a negative
    // weight.
    const double smallest = weights.attr("min")().cast<double>();
    if (std::isnan(smallest)) refuse_logged(self_module, "illegal NaN sample_weight value");
    if (weights.attr("max")().cast<double>() == std::numeric_limits<double>::infinity())
        refuse_logged(self_module, "illegal +infinity sample_weight value");
    if (smallest < 0) refuse_logged(self_module, "illegal negative sample_weight value");
    if (smallest == 0) refuse_logged(self_module, "illegal sample_weight value of zero");
}

// Weighted sample count per bin index over `length` bins (counts without weights).
py::object bin_weights(py::handle indexes, py::handle weights, py::ssize_t length) {
    // Weights of None make bincount return integer counts, hence the cast to float64. minlength
    // keeps trailing empty bins, such as the one for unknown values, which would otherwise be cut
    // off after the highest index seen.
    py::object counts = np().attr("bincount")(indexes, "weights"_a = weights, "minlength"_a = length);
    return float64(counts);
}

// What fit learns, published together once every feature is done.
struct Fitted {
    // Slot i in each list and row i in each array belong to feature i. The bounds start as NaN and
    // stay so for a column without present values.
    py::list names, types, bins, weights, histograms;
    py::object bounds, missing, distinct;

    Fitted(py::list feature_names, py::ssize_t n)
        : names(std::move(feature_names)),
          types(n),
          bins(n),
          weights(n),
          histograms(n),
          bounds(np().attr("full")(py::make_tuple(n, 2), np().attr("nan"), "dtype"_a = np().attr("float64"))),
          missing(np().attr("zeros")(n, "dtype"_a = np().attr("int64"))),
          distinct(np().attr("zeros")(n, "dtype"_a = np().attr("int64"))) {
        // A list created with a size holds null slots, which Python code must not meet, so each
        // slot gets None before use.
        for (py::ssize_t i = 0; i < n; ++i) {
            types[i] = py::none();
            bins[i] = py::none();
            weights[i] = py::none();
            histograms[i] = py::none();
        }
    }

    // Hands over the lists and arrays themselves, not copies.
    void publish(py::handle self) const {
        self.attr("feature_names_in_") = names;
        self.attr("feature_types_in_") = types;
        self.attr("bins_") = bins;
        self.attr("bin_weights_") = weights;
        self.attr("feature_bounds_") = bounds;
        self.attr("histogram_weights_") = histograms;
        self.attr("missing_val_counts_") = missing;
        self.attr("unique_val_counts_") = distinct;
        self.attr("noise_scale_") = py::none();
        // Set last, as this is the attribute transform checks before it reads the others.
        self.attr("has_fitted_") = true;
    }
};

void fit_continuous(py::handle self, py::handle native, Fitted& out, py::ssize_t i, py::handle column, py::handle given,
                    py::handle sample_weight) {
    // NaN marks a missing value in a continuous column. The full column still goes to the native
    // calls; only the bounds and the missing and distinct counts are taken from the present
    // values.
    py::object present = column[np().attr("logical_not")(np().attr("isnan")(column))];
    py::object cuts = cut_continuous(native, column, py::reinterpret_borrow<py::object>(given), self.attr("binning"),
                                     self.attr("max_bins"), self.attr("min_samples_bin"));
    py::object discretize = native.attr("discretize");
    // Two cuts give five bins: missing, three value ranges and unknown. The + 3 mirrors the - 3 in
    // cut_continuous and must change together with it.
    out.weights[i] = bin_weights(discretize(column, cuts), sample_weight, static_cast<py::ssize_t>(py::len(cuts)) + 3);
    py::object n_hist_cuts = native.attr("get_histogram_cut_count")(column);
    py::object hist_cuts = native.attr("cut_uniform")(column, n_hist_cuts);
    // The histogram has its own evenly spaced cuts, independent of the chosen binning. Its length
    // follows the number of cuts requested, not the number cut_uniform returns.
    out.histograms[i] = bin_weights(discretize(column, hist_cuts), sample_weight, n_hist_cuts.cast<py::ssize_t>() + 3);
    out.missing[py::int_(i)] = py::int_(py::len(column) - py::len(present));
    // Counted without NaN, so a missing value never adds to the distinct values.
    out.distinct[py::int_(i)] = py::int_(py::len(np().attr("unique")(present)));
    out.bins[i] = cuts;
    // Bounds of the present values, so an all-missing column keeps NaN without a warning.
    if (py::len(present) > 0) out.bounds[py::make_tuple(i, py::slice(py::none(), py::none(), py::none()))] =
        py::make_tuple(present.attr("min")(), present.attr("max")());
}

void fit_categorical(Fitted& out, py::ssize_t i, py::handle column, py::handle categories, py::handle sample_weight) {
    // Python's max raises on an empty sequence, so a feature without categories uses 0 and ends up
    // with just the missing and unknown bins.
    const py::ssize_t largest = py::len(categories) == 0 ? 0 : builtins().attr("max")(categories.attr("values")()).cast<py::ssize_t>();
    // Indexes run from 0 for missing to the largest category, followed by one bin for unknown. The
    // mapping {"a": 1, "b": 2} gives a length of 4.
    py::object weights = bin_weights(column, sample_weight, largest + 2);
    out.weights[i] = weights;
    // An in-place change to this feature's bin weights therefore also changes its histogram.
    out.histograms[i] = weights;  // one shared vector
    // The column already holds category indexes, in which 0 stands for a missing value.
    out.missing[py::int_(i)] = np().attr("count_nonzero")(qv::rich_compare(column, py::int_(0), Py_EQ));
    out.distinct[py::int_(i)] = py::int_(py::len(categories));
    out.bins[i] = categories;
}

// Learns everything into a local Fitted and touches self only in the final publish, so an error in
// any column keeps the results of an earlier fit intact.
py::object fit(py::object self, py::object X, py::object y, py::object sample_weight) {
    Checked c = check_targets_and_weights(y, sample_weight);
    if (!c.sample_weight.is_none()) check_weight_values(c.sample_weight);
    py::object feature_names = self.attr("feature_names"), feature_types = self.attr("feature_types");
    // The last argument names the input the sample count was taken from.
    py::tuple pre = qv::module_attr(self_module, "preclean_X")(X, feature_names, feature_types, c.n_samples,
                                                               y.is_none() ? "sample_weight" : "y");
    py::object clean_X = pre[0];
    const py::ssize_t n_samples = pre[1].cast<py::ssize_t>();
    // Nothing can be learned from zero rows, whereas transform accepts them and returns an empty
    // result.
    if (n_samples == 0) refuse_logged(self_module, "X has 0 samples");

    py::list names = qv::module_attr(self_module, "unify_feature_names")(clean_X, feature_names, feature_types);
    const py::ssize_t n_features = static_cast<py::ssize_t>(py::len(names));
    Fitted out(names, n_features);
    py::object native = native_binding();
    py::list requests;
    // None in a request means that no category mapping exists yet; transform passes the learned
    // one in the same place.
    for (py::ssize_t i = 0; i < n_features; ++i) requests.append(py::make_tuple(i, py::none()));
    py::object columns = qv::module_attr(self_module, "unify_columns")(clean_X, requests, names, feature_types,
                                                                       self.attr("min_unique_continuous"), false);

    // Items carry no feature index and are matched by position, so they must arrive in the order
    // of the requests.
    py::ssize_t i = 0;
    for (py::handle item : columns) {
        py::tuple typed = py::reinterpret_borrow<py::tuple>(item);
        py::object type = typed[0], column = typed[1], categories = typed[2], bad = typed[3];
        if (static_cast<py::ssize_t>(py::len(column)) != n_samples)
            refuse_logged(self_module, "The columns of X are mismatched in the number of of samples");
        // Must run before cut_continuous subtracts 3, or the cut limit would turn negative. It
        // applies to categorical columns as well, although they do not use max_bins.
        if (qv::less(self.attr("max_bins"), py::int_(3)))
            qv::raise(PyExc_ValueError, "max_bins was " + text(self.attr("max_bins")) +
                                            ", but must be 3 or higher. One bin for missing, one bin for unknown, and "
                                            "one or more bins for the non-missing values.");
        column = contiguous(column);
        out.types[i] = type;
        // Taken from the caller's feature_types and not from the resolved type, because a cut list
        // or method name for this feature is given there.
        py::object given = feature_types.is_none() ? py::object(py::none()) : py::object(feature_types[py::int_(i)]);
        // A missing mapping marks the column as continuous. bad is None when every value could be
        // read, and otherwise leads to a refusal in either branch.
        if (categories.is_none()) {
            if (!bad.is_none())
                refuse_logged(self_module,
                              "Feature " + text(names[i]) + " is indicated as continuous, but has non-numeric data");
            fit_continuous(self, native, out, i, column, given, c.sample_weight);
        } else {
            if (!bad.is_none())
                refuse_logged(self_module, "Feature " + text(names[i]) + " has unrecognized ordinal values");
            fit_categorical(out, i, column, categories, c.sample_weight);
        }
        ++i;
    }
    out.publish(self);
    return self;
}

// Maps each column with the bins learned by fit: unify_columns applies the category mappings, and
// the native discretize applies the cut points.
py::object transform(py::object self, py::object X) {
    qv::import_from("sklearn.utils.validation", "check_is_fitted")(self, "has_fitted_");
    py::list names = self.attr("feature_names_in_");
    py::object types = self.attr("feature_types_in_");
    py::list bins = self.attr("bins_");
    py::tuple pre = qv::module_attr(self_module, "preclean_X")(X, names, types);
    py::object clean_X = pre[0];
    const py::ssize_t n_samples = pre[1].cast<py::ssize_t>();
    // The memory is uninitialised until the loop writes it one column at a time, which the
    // column-major order keeps contiguous.
    py::object result = np().attr("empty")(py::make_tuple(n_samples, py::len(names)), np().attr("int64"), "order"_a = "F");
    if (n_samples == 0) return result;

    py::object native = native_binding();
    py::list requests;
    // A dictionary in bins_ identifies a categorical feature, and passing it on reuses the indexes
    // from fit. Continuous features have an array there and send None.
    for (std::size_t i = 0; i < py::len(names); ++i)
        requests.append(py::make_tuple(i, is_dict(bins[i]) ? py::object(bins[i]) : py::object(py::none())));
    py::object columns =
        qv::module_attr(self_module, "unify_columns")(clean_X, requests, names, types, py::none(), false);
    py::ssize_t i = 0;
    for (py::handle item : columns) {
        py::object column = py::reinterpret_borrow<py::tuple>(item)[1];
        if (static_cast<py::ssize_t>(py::len(column)) != n_samples)
            refuse_logged(self_module, "The columns of X are mismatched in the number of of samples");
        py::object entry = bins[i];
        // Categorical columns already hold bin indexes at this point; only continuous ones still
        // hold raw values.
        if (!is_dict(entry)) column = native.attr("discretize")(contiguous(column), entry);
        // Index 0 is the missing bin, so a single zero refuses the call. The -1 of an unseen
        // category is nonzero and passes: [1, -1, 2] is accepted and [1, 0, 2] is not.
        if (!qv::truthy(np().attr("all")(column)))
            refuse_logged(self_module, "missing values in X not supported in transform");
        result[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)] = column;
        ++i;
    }
    return result;
}

// Cleans X once and gives the same cleaned object to both steps, so they work on identical data.
py::object fit_transform(py::object self, py::object X, py::object y, py::object sample_weight) {
    Checked c = check_targets_and_weights(y, sample_weight);
    py::tuple pre = qv::module_attr(self_module, "preclean_X")(
        X, self.attr("feature_names"), self.attr("feature_types"), c.n_samples, y.is_none() ? "sample_weight" : "y");
    py::object clean_X = pre[0];
    // Called through the Python object, so a subclass that overrides fit or transform is
    // respected. fit repeats the shape checks and adds the checks of the weight values.
    self.attr("fit")(clean_X, c.y, c.sample_weight);
    return self.attr("transform")(clean_X);
}

constexpr const char* kPreprocessorDoc =
    "Learns how each feature is binned: cut points of continuous features, category mappings\n"
    "(text to index from 1) of nominal and ordinal ones, with per-bin weights, histograms, bounds\n"
    "and missing and distinct counts. Bin 0 holds missing values and the last bin unknown ones.\n"
    "random_state, epsilon, delta, composition and privacy_bounds are kept and not used.";

void define_preprocessor(qv::Module& m) {
    py::handle base = qv::import("sklearn.base");
    auto cls = m.cls("EBMPreprocessor", py::make_tuple(base.attr("BaseEstimator"), base.attr("TransformerMixin")),
                     kPreprocessorDoc);
    cls.method("__init__",
               "self, feature_names=None, feature_types=None, max_bins=256, binning=\"quantile\", min_samples_bin=1, "
               "min_unique_continuous=0, random_state=None, epsilon=None, delta=None, composition=None, "
               "privacy_bounds=None",
               [](qv::Args& a) {
                   // Arguments are stored unchanged under their own names because scikit-learn's
                   // get_params and clone rely on that. Validation therefore waits until fit.
                   for (const char* name : {"feature_names", "feature_types", "max_bins", "binning", "min_samples_bin",
                                            "min_unique_continuous", "random_state", "epsilon", "delta", "composition",
                                            "privacy_bounds"})
                       a.self().attr(name) = a[name];
               });
    cls.method(
        "fit", "self, X, y=None, sample_weight=None",
        [](qv::Args& a) { return fit(a.self(), a["X"], a["y"], a["sample_weight"]); },
        "Learns the bins of every feature of X; y gives only the sample count. Weights must be finite and\n"
        "positive. A failed fit leaves the object as it was. Returns self.");
    cls.method(
        "transform", "self, X", [](qv::Args& a) { return transform(a.self(), a["X"]); },
        "The int64 bin indexes of X, one column per fitted feature (column-major); an unseen category is\n"
        "-1. Raises ValueError for a missing value.");
    cls.method(
        "fit_transform", "self, X, y=None, sample_weight=None",
        [](qv::Args& a) { return fit_transform(a.self(), a["X"], a["y"], a["sample_weight"]); },
        "fit on X, then transform of the same X.");
    cls.build(m);
}

// ---- bins at several resolutions ---------------------------------------------------

py::object construct_bins(qv::Args& a) {
    py::object random_state = a["random_state"];
    py::object increment_seed = qv::module_attr(self_module, "increment_seed");
    py::object preprocessor_class = qv::module_attr(self_module, "EBMPreprocessor");
    // first_fit stays null until a level has been fitted, which both selects the first-level
    // branch and detects an empty max_bins_leveled after the loop.
    py::object first_fit, bins;
    for (py::handle max_bins : a["max_bins_leveled"]) {
        py::object level = preprocessor_class(a["feature_names_given"], a["feature_types_given"], max_bins, a["binning"],
                                              a["min_samples_bin"], a["min_unique_continuous"], random_state,
                                              a["epsilon"], a["delta"], a["composition"], a["privacy_bounds"]);
        // Each level gets its own seed: 42 is followed by 43. None stays None, and the top of the
        // 32-bit range wraps to its bottom.
        random_state = increment_seed(random_state);
        level.attr("fit")(a["X"], a["y"], a["sample_weight"]);
        if (first_fit.ptr() == nullptr) {
            first_fit = level;
            // Wraps each entry in a list, in place, inside the first preprocessor's own bins_.
            // That object can no longer transform afterwards and serves only as the source of the
            // other results.
            bins = level.attr("bins_");
            for (std::size_t i = 0; i < py::len(bins); ++i) {
                py::list one;
                one.append(bins[py::int_(i)]);
                bins[py::int_(i)] = one;
            }
            continue;
        }
        // Levels are joined by position below, so names, types and feature count must agree or the
        // bins of different features would be mixed.
        if (!qv::equals(first_fit.attr("feature_names_in_"), level.attr("feature_names_in_")))
            qv::raise(PyExc_RuntimeError, "Mismatched feature_names");
        if (!qv::equals(first_fit.attr("feature_types_in_"), level.attr("feature_types_in_")))
            qv::raise(PyExc_RuntimeError, "Mismatched feature_types");
        py::object level_bins = level.attr("bins_");
        if (py::len(bins) != py::len(level_bins)) qv::raise(PyExc_RuntimeError, "Mismatched bin lengths");
        // Appends to the inner lists in place. For levels [256, 32] and two features, bins ends as
        // [[a256, a32], [b256, b32]].
        for (py::handle pair : builtins().attr("zip")(bins, level_bins)) pair[py::int_(0)].attr("append")(pair[py::int_(1)]);
    }
    if (first_fit.ptr() == nullptr)
        qv::raise(PyExc_ValueError, "max_bins_leveled is empty: give at least one bin count, for example [32]");
    return py::make_tuple(first_fit.attr("feature_names_in_"), first_fit.attr("feature_types_in_"), bins,
                          first_fit.attr("bin_weights_"), first_fit.attr("feature_bounds_"),
                          first_fit.attr("histogram_weights_"), first_fit.attr("missing_val_counts_"),
                          first_fit.attr("unique_val_counts_"), first_fit.attr("noise_scale_"));
}

}  // namespace

QV_MODULE(self_module.name) {
    m.doc("Binning of the interaction screening: the preprocessor, continuous cuts and leveled bins.");
    m.set("_log", qv::import("logging").attr("getLogger")(m.name()));
    // These names are what the functions above look up when they run, so a missing or renamed one
    // shows up at the first call that needs it, not while this module loads.
    m.bind_from("quorvel.models.gaminet.interaction_screening._native", "Native");
    m.bind_from("quorvel.models.gaminet.interaction_screening._clean_simple", "clean_dimensions");
    m.bind_from("quorvel.models.gaminet.interaction_screening._clean_x", "preclean_X");
    m.bind_from("quorvel.models.gaminet.interaction_screening._clean_x", "unify_feature_names");
    m.bind_from("quorvel.models.gaminet.interaction_screening._clean_x", "unify_columns");
    m.bind_from("quorvel.models.gaminet.interaction_screening._seed", "increment_seed");
    define_preprocessor(m);
    m.def(
        "_cut_continuous", "native, X_col, processing, binning, max_bins, min_samples_bin",
        [](qv::Args& a) {
            return cut_continuous(a["native"], a["X_col"], a["processing"], a["binning"], a["max_bins"],
                                  a["min_samples_bin"]);
        },
        "At most max_bins - 3 cut points of one continuous column, by the feature's own method or cut\n"
        "list (processing) or else by binning: \"quantile\", \"rounded_quantile\", \"uniform\" or\n"
        "\"winsorized\". A given cut list is kept whole; it must be strictly increasing, without NaN.");
    m.def("construct_bins",
          "X, y, sample_weight, feature_names_given, feature_types_given, max_bins_leveled, binning=\"quantile\", "
          "min_samples_bin=1, min_unique_continuous=0, random_state=None, epsilon=None, delta=None, composition=None, "
          "privacy_bounds=None",
          construct_bins,
          "One preprocessor fit per entry of max_bins_leveled (the seed incremented from level to level).\n"
          "Returns (feature_names_in, feature_types_in, bins, bin_weights, feature_bounds,\n"
          "histogram_weights, missing_val_counts, unique_val_counts, noise_scale): bins holds each\n"
          "feature's definitions in level order, the rest come from the first level.");
}

}  // namespace quorvel::models::gaminet::interaction_screening::_preprocessor
