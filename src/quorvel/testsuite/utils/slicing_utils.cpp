// Feature binning for slices (get_slicing_bins, and fit_xgb1, the boosted
// model behind the "auto-xgb1" bins) and the sample-split records that set
// the rows of weak segments against the rest (get_data_info).
#include "prelude.hpp"

#include "quorvel/testsuite/utils/segments.hpp"
#include "quorvel/testsuite/utils/slicing_utils_docs.hpp"

#include <algorithm>
#include <cmath>

namespace quorvel::testsuite::utils::slicing_utils {

namespace {

namespace sg = quorvel::testsuite::utils::segments;

using qv::contains;
using qv::equals;
using qv::item;
using qv::truthy;

constexpr qv::ThisModule self_module{"quorvel.testsuite.utils.slicing_utils"};

// The boosted model of "auto-xgb1" lands with the model wrappers; it is
// looked up when a model is fitted, never at import.
constexpr const char* kXgbModule = "quorvel.models.wrappers.builtin.xgboost";

const char* const kMethodError = "'method' should be one of 'uniform', 'quantile', 'auto-xgb1' or 'precompute'.";
const char* const kNoMainEffect = "Got a runtime error for 'auto-xgb1', please try other two methods.";

std::string repr_text(py::handle v) { return py::repr(v).cast<std::string>(); }

using sg::Kind;
using sg::kind_of;

// One feature's entries: its bin edges or categories, and its rows per bin.
struct Binned {
    py::object bins, counts;
};

// ---- the call's inputs ----

struct Request {
    py::object X;      // as given: the boosted model trains on it
    py::object table;  // numpy's view of X, for the columns
    py::list names, types;
    py::object method, bins, residuals, sample_weight, n_estimators;

    std::string method_text() const { return py::isinstance<py::str>(method) ? method.cast<std::string>() : ""; }
};

// X as a table, the default names X0, X1, ... and the default types.
Request read_request(qv::Args& a) {
    Request r;
    r.X = a["X"];
    r.table = sg::np().attr("asarray")(r.X);
    const int ndim = r.table.attr("ndim").cast<int>();
    if (ndim != 2)
        qv::raise(PyExc_ValueError, "X must be a two-dimensional array (rows x features); got " + std::to_string(ndim) +
                                        " dimension(s). Reshape a single column with "
                                        "reshape(-1, 1).");
    const std::size_t columns = py::object(r.table.attr("shape"))[py::int_(1)].cast<std::size_t>();
    if (a.is_none("feature_names")) {
        for (std::size_t j = 0; j < columns; ++j) r.names.append(py::str("X" + std::to_string(j)));
    } else {
        r.names = py::list(a["feature_names"]);
    }
    if (py::len(r.names) > columns)
        qv::raise(PyExc_ValueError, "feature_names has " + std::to_string(py::len(r.names)) + " names but X has only " +
                                        std::to_string(columns) + " columns; give one name per column of X.");
    if (a.is_none("feature_types")) {
        py::object numerical = qv::import_from("quorvel.utils.constants", "NUMERICAL");
        for (std::size_t j = 0; j < py::len(r.names); ++j) r.types.append(numerical);
    } else {
        r.types = py::list(a["feature_types"]);
    }
    if (py::len(r.types) != py::len(r.names))
        qv::raise(PyExc_ValueError, "feature_types has " + std::to_string(py::len(r.types)) + " types for " +
                                        std::to_string(py::len(r.names)) + " feature names; give one type per name.");
    r.method = a["method"];
    r.bins = a["bins"];
    r.residuals = a["residuals"];
    r.sample_weight = a["sample_weight"];
    r.n_estimators = a["n_estimators"];
    return r;
}

void check_method(const Request& r) {
    const std::string m = r.method_text();
    if (m != "uniform" && m != "quantile" && m != "auto-xgb1" && m != "precompute")
        qv::raise(PyExc_ValueError, kMethodError);
}

// bins as a Python int when it is a whole number of at least 1 (an integer
// of any kind but bool), else nullopt.
std::optional<py::int_> whole_bins(py::handle bins) {
    if (py::isinstance<py::bool_>(bins)) return std::nullopt;
    PyObject* index = PyNumber_Index(bins.ptr());
    if (!index) {
        PyErr_Clear();
        return std::nullopt;
    }
    py::int_ n = py::reinterpret_steal<py::int_>(index);
    if (qv::less(n, py::int_(1))) return std::nullopt;
    return n;
}

// "uniform" and "quantile" count bins, "precompute" reads them from a mapping.
void check_bins(const Request& r) {
    const std::string m = r.method_text();
    if (m == "precompute") {
        py::object mapping = py::module_::import("collections.abc").attr("Mapping");
        if (!py::isinstance(r.bins, mapping))
            qv::raise(PyExc_ValueError,
                      "With method='precompute', bins must be a mapping from feature name to "
                      "bin edges or categories; got " +
                          qv::type_name(r.bins) + ".");
    } else if (m == "uniform" || m == "quantile") {
        if (!whole_bins(r.bins))
            qv::raise(PyExc_ValueError, "With method='" + m +
                                            "', bins must be a whole number of bins, at least 1; "
                                            "got " +
                                            repr_text(r.bins) +
                                            ". Pass e.g. bins=10, or a mapping of edges with "
                                            "method='precompute'.");
    }
}

std::size_t bin_count(const Request& r) { return whole_bins(r.bins)->cast<std::size_t>(); }

// ---- counting ----

// Rows per bin: element i is the number of rows in bin i, up to the highest
// bin that holds a row.
py::object occupied_counts(const sg::I64& codes, std::size_t n_bins) {
    const std::vector<std::int64_t> counts = sg::counts(codes, n_bins);
    std::size_t top = n_bins;
    while (top > 0 && counts[top - 1] == 0) --top;
    return py::array_t<std::int64_t>(static_cast<py::ssize_t>(top), counts.data());
}

// The edges with the rows of the column counted into their bins.
Binned counted(py::handle column, py::object edges, bool is_date) {
    const std::size_t n_edges = py::len(edges);
    const std::size_t n_bins = n_edges > 2 ? n_edges - 1 : 1;
    return {edges, occupied_counts(sg::edge_codes(column, edges, is_date), n_bins)};
}

// Rows per category, aligned with `keys` (distinct, non-missing).
std::vector<std::int64_t> category_counts(py::handle column, const py::list& keys) {
    return sg::counts(sg::category_codes(column, keys), py::len(keys));
}

// The column's distinct non-missing values, ascending, with their counts.
Binned categories_of(py::handle column) {
    py::object present = py::object(column[~sg::pd().attr("isna")(column)]);
    py::object categories = sg::np().attr("unique")(present);
    py::list keys(categories);
    const std::vector<std::int64_t> counts = category_counts(column, keys);
    return {categories, py::array_t<std::int64_t>(static_cast<py::ssize_t>(counts.size()), counts.data())};
}

// Given categories: the distinct ones in ascending order, and a mapping from
// each given category (in the given order, once) to its number of rows.
Binned given_categories(py::handle column, py::handle given) {
    const bool objects =
        py::str(sg::np().attr("asarray")(column).attr("dtype").attr("kind")).cast<std::string>() == "O";
    py::object categories = objects ? sg::np().attr("unique")(sg::np().attr("asarray")(given, "dtype"_a = "object"))
                                    : sg::np().attr("unique")(given);
    py::dict counts;
    py::list keys;
    for (py::handle c : given) {
        if (counts.contains(c)) continue;
        counts[c] = py::int_(0);
        if (!sg::is_missing(c)) keys.append(c);
    }
    std::vector<std::int64_t> found = category_counts(column, keys);
    for (std::size_t k = 0; k < found.size(); ++k) counts[keys[k]] = py::int_(found[k]);
    return {categories, counts};
}

// ---- edges ----

std::string feature_text(py::handle name) { return repr_text(name); }

[[noreturn]] void no_values(py::handle name) {
    qv::raise(PyExc_ValueError, "Feature " + feature_text(name) +
                                    " holds no value that is not missing, so it has "
                                    "no bin edges; fill its missing values or leave it out of the features.");
}

// Smallest and largest non-NaN value of a numerical column.
std::pair<double, double> number_range(const sg::F64& v, py::handle name) {
    double lo = INFINITY, hi = -INFINITY;
    bool any = false;
    for (py::ssize_t i = 0; i < v.size(); ++i) {
        const double x = v.data()[i];
        if (std::isnan(x)) continue;
        any = true;
        lo = std::min(lo, x);
        hi = std::max(hi, x);
    }
    if (!any) no_values(name);
    return {lo, hi};
}

// The dates of a column that are not missing, ascending, as nanosecond counts.
std::vector<std::int64_t> sorted_dates(const sg::I64& ns, py::handle name) {
    std::vector<std::int64_t> dates;
    for (py::ssize_t i = 0; i < ns.size(); ++i)
        if (ns.data()[i] != sg::kNaT) dates.push_back(ns.data()[i]);
    if (dates.empty()) no_values(name);
    std::sort(dates.begin(), dates.end());
    return dates;
}

py::object float_edges(std::vector<double> edges) { return py::array_t<double>(edges.size(), edges.data()); }
py::object date_edges(const std::vector<std::int64_t>& ns) {
    return py::array_t<std::int64_t>(ns.size(), ns.data()).attr("view")("datetime64[ns]");
}

// The bins + 1 evenly spaced probabilities from 0 to 1 (numpy's linspace).
py::object probabilities(std::size_t bins) { return sg::np().attr("linspace")(0.0, 1.0, bins + 1); }

// Evenly spaced date edges from the earliest to the latest date: the
// offsets from the earliest are spaced in double precision and rounded to
// whole nanoseconds, so the first and last edges are exactly the two dates.
py::object uniform_dates(const std::vector<std::int64_t>& dates, std::size_t bins) {
    const std::int64_t lo = dates.front(), hi = dates.back();
    const double span = static_cast<double>(hi - lo);
    std::vector<std::int64_t> edges(bins + 1);
    for (std::size_t i = 0; i <= bins; ++i)
        edges[i] = i == bins ? hi : lo + std::llround(span * static_cast<double>(i) / static_cast<double>(bins));
    return date_edges(edges);
}

// Date quantiles by linear interpolation between neighbouring order
// statistics (numpy's default method), exact on the nanosecond scale.
py::object quantile_dates(const std::vector<std::int64_t>& dates, std::size_t bins) {
    const sg::F64 p = sg::F64::ensure(probabilities(bins));
    const std::size_t n = dates.size();
    std::vector<std::int64_t> edges(p.size());
    for (py::ssize_t i = 0; i < p.size(); ++i) {
        const double h = p.data()[i] * static_cast<double>(n - 1);
        const std::size_t below = std::min(static_cast<std::size_t>(std::floor(h)), n - 1);
        const std::size_t above = std::min(below + 1, n - 1);
        const double frac = h - static_cast<double>(below);
        edges[i] = dates[below] + std::llround(frac * static_cast<double>(dates[above] - dates[below]));
    }
    return date_edges(edges);
}

py::object distinct_floats(py::handle values) {
    return sg::np().attr("unique")(sg::np().attr("asarray")(values, "dtype"_a = "float64"));
}

// ---- one feature per method ----

struct Feature {
    py::object name, column;
    Kind kind;
};

std::optional<Binned> uniform(const Request& r, const Feature& f) {
    const std::size_t bins = bin_count(r);
    switch (f.kind) {
        case Kind::categorical:
            return categories_of(f.column);
        case Kind::numerical: {
            auto [lo, hi] = number_range(sg::as_float(f.column), f.name);
            return counted(f.column, sg::np().attr("linspace")(lo, hi, bins + 1), false);
        }
        case Kind::date:
            return counted(f.column, uniform_dates(sorted_dates(sg::nanoseconds(f.column), f.name), bins), true);
        case Kind::other:
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<Binned> quantile(const Request& r, const Feature& f) {
    const std::size_t bins = bin_count(r);
    switch (f.kind) {
        case Kind::categorical:
            return categories_of(f.column);
        case Kind::numerical: {
            const sg::F64 v = sg::as_float(f.column);
            number_range(v, f.name);  // refuses a column without values
            py::object present = py::object(v[~sg::np().attr("isnan")(v)]);
            return counted(f.column, distinct_floats(sg::np().attr("quantile")(present, probabilities(bins))), false);
        }
        case Kind::date:
            return counted(f.column, quantile_dates(sorted_dates(sg::nanoseconds(f.column), f.name), bins), true);
        case Kind::other:
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<Binned> precompute(const Request& r, const Feature& f) {
    const bool given = contains(r.bins, f.name);
    switch (f.kind) {
        case Kind::categorical:
            return given ? given_categories(f.column, item(r.bins, f.name)) : categories_of(f.column);
        case Kind::numerical: {
            if (given) return counted(f.column, distinct_floats(item(r.bins, f.name)), false);
            auto [lo, hi] = number_range(sg::as_float(f.column), f.name);
            return counted(f.column, float_edges({lo, hi}), false);
        }
        case Kind::date: {
            if (given) return counted(f.column, sg::datetimes(item(r.bins, f.name)).attr("to_numpy")(), true);
            const std::vector<std::int64_t> dates = sorted_dates(sg::nanoseconds(f.column), f.name);
            return counted(f.column, date_edges({dates.front(), dates.back()}), true);
        }
        case Kind::other:
            return std::nullopt;
    }
    return std::nullopt;
}

// `main` is the "main_effect" mapping of the fitted boosted model.
std::optional<Binned> auto_xgb1(const Feature& f, py::handle main) {
    switch (f.kind) {
        case Kind::categorical:
            return categories_of(f.column);
        case Kind::numerical: {
            auto [lo, hi] = number_range(sg::as_float(f.column), f.name);
            py::list edges;
            if (contains(main, f.name)) {
                py::object splits = sg::np().attr("asarray")(item(item(item(main, f.name), "splits"), py::int_(0)));
                for (py::handle t : py::object(splits[py::slice(1, -1, 1)])) edges.append(t);
            }
            edges.append(lo);
            edges.append(hi);
            return counted(f.column, distinct_floats(edges), false);
        }
        case Kind::date:
        case Kind::other:
            return std::nullopt;
    }
    return std::nullopt;
}

// "auto-xgb1": one boosted model of one-split trees for all features,
// trained on the absolute residuals; returns its "main_effect" mapping.
py::object main_effects(const Request& r) {
    if (r.residuals.is_none())
        qv::raise(PyExc_ValueError,
                  "method='auto-xgb1' places the bins where the size of the residuals changes; "
                  "pass residuals=..., one per row of X.");
    py::object target = sg::np().attr("ravel")(sg::np().attr("abs")(r.residuals));
    py::dict settings;
    settings["n_estimators"] = r.n_estimators;
    settings["max_bin"] = r.bins;
    settings["tree_method"] = py::str("hist");
    py::object fit = self_module().attr("fit_xgb1");
    py::object model = fit(r.X, target, r.sample_weight, r.names, r.types, **settings);
    py::object effects = model.attr("quorvel_effects_");
    if (!contains(effects, "main_effect")) qv::raise(PyExc_ValueError, kNoMainEffect);
    return item(effects, "main_effect");
}

py::tuple get_slicing_bins(qv::Args& a) {
    Request r = read_request(a);
    check_method(r);
    check_bins(r);
    const std::string method = r.method_text();
    py::object main = method == "auto-xgb1" ? main_effects(r) : py::none();
    py::dict bins_dict, density_dict;
    for (std::size_t j = 0; j < py::len(r.names); ++j) {
        Feature f{r.names[j], sg::column(r.table, j), kind_of(r.types[j])};
        std::optional<Binned> b = method == "uniform"      ? uniform(r, f)
                                  : method == "quantile"   ? quantile(r, f)
                                  : method == "precompute" ? precompute(r, f)
                                                           : auto_xgb1(f, main);
        if (!b) continue;
        bins_dict[f.name] = b->bins;
        density_dict[f.name] = b->counts;
    }
    return py::make_tuple(bins_dict, density_dict);
}

py::object fit_xgb1(qv::Args& a) {
    py::dict settings = py::reinterpret_borrow<py::dict>(a["kwargs"]);
    if (settings.contains("max_depth"))
        qv::raise(PyExc_TypeError,
                  "fit_xgb1() got multiple values for keyword argument 'max_depth': the trees of "
                  "this model have one split each; leave max_depth out.");
    py::dict kw;
    kw["max_depth"] = py::int_(1);
    if (PyDict_Update(kw.ptr(), settings.ptr()) < 0) throw py::error_already_set();
    py::object model = qv::call_kw(qv::import_from(kXgbModule, "QvXGBRegressor"), kw);
    model.attr("fit")(a["X"], a["y"], a["sample_weight"]);
    model.attr("extract_model_info")(a["X"], "feature_names"_a = a["feature_names"],
                                     "feature_types"_a = a["feature_types"]);
    return model;
}

// ---- rows per segment ----

sg::I64 int_codes(py::handle codes) {
    return sg::I64::ensure(sg::np().attr("ravel")(sg::np().attr("asarray")(codes, "dtype"_a = "int64")));
}

// The rows of every segment (or cell) from segment numbers, as the
// segment evaluation gathers them.
py::list segment_rows(qv::Args& a) {
    sg::I64 first = int_codes(a["codes"]);
    const std::size_t n_first = a["n_segments"].cast<std::size_t>();
    sg::Groups groups;
    std::size_t cells = n_first;
    if (a.is_none("codes2")) {
        groups = sg::group(first, n_first);
    } else {
        sg::I64 second = int_codes(a["codes2"]);
        if (second.size() != first.size())
            qv::raise(PyExc_ValueError, "codes and codes2 must hold one segment number per row each; got " +
                                            std::to_string(first.size()) + " and " + std::to_string(second.size()) +
                                            ".");
        const std::size_t n_second = a["n_segments2"].cast<std::size_t>();
        groups = sg::group(first, n_first, second, n_second);
        cells = n_first * n_second;
    }
    py::list rows;
    for (std::size_t s = 0; s < cells; ++s) rows.append(groups.rows_of(s));
    return rows;
}

// ---- sample-split records ----

// What get_data_info reads of one segment record.
struct SegmentRow {
    py::object feature_key, split, sample_ids;
    bool weak;
};

py::object record_entry(py::handle record, std::size_t position, const char* key) {
    if (!contains(record, key))
        qv::raise(PyExc_KeyError, "segment record " + std::to_string(position) + " has no '" + key +
                                      "'; pass the value of a slicing result (its segment records).");
    return item(record, key);
}

SegmentRow segment_row(py::handle record, std::size_t position) {
    SegmentRow row;
    if (contains(record, "Feature")) {
        row.feature_key = item(record, "Feature");
    } else {
        if (!contains(record, "Feature1"))
            qv::raise(PyExc_KeyError, "segment record " + std::to_string(position) +
                                          " has neither 'Feature' (one feature) nor 'Feature1' and 'Feature2' (two "
                                          "features); pass the value of a slicing result (its segment records).");
        py::object first = record_entry(record, position, "Feature1");
        row.feature_key = py::make_tuple(first, record_entry(record, position, "Feature2"));
    }
    row.sample_ids = record_entry(record, position, "Sample_ID");
    row.split = record_entry(record, position, "Sample_Dataset");
    row.weak = truthy(record_entry(record, position, "Weak"));
    return row;
}

py::list positions(py::handle sample_ids) {
    return sg::np().attr("asarray")(sample_ids, "dtype"_a = "int64").attr("ravel")().attr("tolist")();
}

py::dict get_data_info(qv::Args& a) {
    py::object res_value = a["res_value"];
    std::vector<SegmentRow> rows;
    std::size_t position = 0;
    for (py::handle record : res_value) rows.push_back(segment_row(record, position++));
    if (rows.empty())
        qv::raise(PyExc_ValueError, "res_value holds no segment record; pass the value of a slicing result.");

    py::object builtins = py::reinterpret_borrow<py::object>(qv::import("builtins"));
    py::list splits, keys;
    for (const SegmentRow& row : rows) {
        splits.append(row.split);
        keys.append(row.feature_key);
    }
    py::object split = builtins.attr("min")(splits);
    py::object ordered = builtins.attr("sorted")(builtins.attr("dict").attr("fromkeys")(keys));

    py::dict info;
    for (py::handle key : ordered) {
        py::list weak, remaining;
        for (const SegmentRow& row : rows) {
            if (!equals(row.feature_key, key) || !equals(row.split, split)) continue;
            (row.weak ? weak : remaining).attr("extend")(positions(row.sample_ids));
        }
        py::dict record;
        record["dataset1"] = split;
        record["dataset2"] = split;
        record["sample_idx1"] = weak;
        record["sample_idx2"] = remaining;
        record["name1"] = py::str("Weak Segments");
        record["name2"] = py::str("Remaining");
        info[key] = record;
    }
    return info;
}

}  // namespace

QV_MODULE(self_module.name) {
    m.doc(docs::kModule);
    m.def("get_slicing_bins",
          "X, residuals=None, sample_weight=None, feature_names=None, feature_types=None, method: str = 'uniform', "
          "bins=10, n_estimators: int = 1000",
          get_slicing_bins, docs::kGetSlicingBins);
    m.def("fit_xgb1", "X, y, sample_weight, feature_names, feature_types, **kwargs", fit_xgb1, docs::kFitXgb1);
    m.def("get_data_info", "res_value", get_data_info, docs::kGetDataInfo);
    m.def("_segment_rows", "codes, n_segments, codes2=None, n_segments2=None", segment_rows, docs::kSegmentRows);
}

}  // namespace quorvel::testsuite::utils::slicing_utils
