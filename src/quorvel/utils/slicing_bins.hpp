// The slicing bins: one feature's bin edges (or categories) and its rows
// per bin, by the methods 'uniform', 'quantile', 'precompute' and
// 'auto-xgb1'. Below the data set and the test suite, so both call it in
// C++: quorvel.testsuite.utils.slicing_utils binds it as get_slicing_bins,
// and the data set's numerical binning step cuts its columns with it.
#pragma once

#include "prelude.hpp"

#include "quorvel/utils/segments.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::utils::slicing_bins {

namespace sg = quorvel::utils::segments;

using qv::contains;
using qv::item;

// The call's arguments as get_slicing_bins takes them (None where not given),
// and whether to count the rows per bin of numerical and date features (a
// caller that reads only the edges leaves their counts None).
struct Inputs {
    py::object X, residuals, sample_weight, feature_names, feature_types, method, bins, n_estimators;
    bool count = true;
};

inline const char* const kMethodError = "'method' should be one of 'uniform', 'quantile', 'auto-xgb1' or 'precompute'.";
inline const char* const kNoMainEffect = "Got a runtime error for 'auto-xgb1', please try other two methods.";

inline std::string repr_text(py::handle v) { return py::repr(v).cast<std::string>(); }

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
    bool count = true;

    std::string method_text() const { return py::isinstance<py::str>(method) ? method.cast<std::string>() : ""; }
};

// X as a table, the default names X0, X1, ... and the default types.
inline Request read_request(const Inputs& in) {
    Request r;
    r.X = in.X;
    r.table = sg::np().attr("asarray")(r.X);
    const int ndim = r.table.attr("ndim").cast<int>();
    if (ndim != 2)
        qv::raise(PyExc_ValueError, "X must be a two-dimensional array (rows x features); got " + std::to_string(ndim) +
                                        " dimension(s). Reshape a single column with "
                                        "reshape(-1, 1).");
    const std::size_t columns = py::object(r.table.attr("shape"))[py::int_(1)].cast<std::size_t>();
    if (in.feature_names.is_none()) {
        for (std::size_t j = 0; j < columns; ++j) r.names.append(py::str("X" + std::to_string(j)));
    } else {
        r.names = py::list(in.feature_names);
    }
    if (py::len(r.names) > columns)
        qv::raise(PyExc_ValueError, "feature_names has " + std::to_string(py::len(r.names)) + " names but X has only " +
                                        std::to_string(columns) + " columns; give one name per column of X.");
    if (in.feature_types.is_none()) {
        py::object numerical = qv::import_from("quorvel.utils.constants", "NUMERICAL");
        for (std::size_t j = 0; j < py::len(r.names); ++j) r.types.append(numerical);
    } else {
        r.types = py::list(in.feature_types);
    }
    if (py::len(r.types) != py::len(r.names))
        qv::raise(PyExc_ValueError, "feature_types has " + std::to_string(py::len(r.types)) + " types for " +
                                        std::to_string(py::len(r.names)) + " feature names; give one type per name.");
    r.method = in.method;
    r.bins = in.bins;
    r.residuals = in.residuals;
    r.sample_weight = in.sample_weight;
    r.n_estimators = in.n_estimators;
    r.count = in.count;
    return r;
}

inline void check_method(const Request& r) {
    const std::string m = r.method_text();
    if (m != "uniform" && m != "quantile" && m != "auto-xgb1" && m != "precompute")
        qv::raise(PyExc_ValueError, kMethodError);
}

// bins as a Python int when it is a whole number of at least 1 (an integer
// of any kind but bool), else nullopt.
inline std::optional<py::int_> whole_bins(py::handle bins) {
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
inline void check_bins(const Request& r) {
    const std::string m = r.method_text();
    if (m == "precompute") {
        py::object mapping = qv::import_from("collections.abc", "Mapping");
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

inline std::size_t bin_count(const Request& r) { return whole_bins(r.bins)->cast<std::size_t>(); }

// ---- counting ----

// Rows per bin: element i is the number of rows in bin i, up to the highest
// bin that holds a row.
inline py::object occupied_counts(const sg::I64& codes, std::size_t n_bins) {
    const std::vector<std::int64_t> counts = sg::counts(codes, n_bins);
    std::size_t top = n_bins;
    while (top > 0 && counts[top - 1] == 0) --top;
    return py::array_t<std::int64_t>(static_cast<py::ssize_t>(top), counts.data());
}

// The edges with the rows of the column counted into their bins (None
// unless `count`).
inline Binned counted(py::handle column, py::object edges, bool is_date, bool count) {
    if (!count) return {edges, py::none()};
    const std::size_t n_edges = py::len(edges);
    const std::size_t n_bins = n_edges > 2 ? n_edges - 1 : 1;
    return {edges, occupied_counts(sg::edge_codes(column, edges, is_date), n_bins)};
}

// Rows per category, aligned with `keys` (distinct, non-missing).
inline std::vector<std::int64_t> category_counts(py::handle column, const py::list& keys) {
    return sg::counts(sg::category_codes(column, keys), py::len(keys));
}

// The column's distinct non-missing values, ascending, with their counts.
inline Binned categories_of(py::handle column) {
    py::object present = py::object(column[~sg::pd().attr("isna")(column)]);
    py::object categories = sg::np().attr("unique")(present);
    py::list keys(categories);
    const std::vector<std::int64_t> counts = category_counts(column, keys);
    return {categories, py::array_t<std::int64_t>(static_cast<py::ssize_t>(counts.size()), counts.data())};
}

// Given categories: the distinct ones in ascending order, and a mapping from
// each given category (in the given order, once) to its number of rows.
inline Binned given_categories(py::handle column, py::handle given) {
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

inline std::string feature_text(py::handle name) { return repr_text(name); }

[[noreturn]] inline void no_values(py::handle name) {
    qv::raise(PyExc_ValueError, "Feature " + feature_text(name) +
                                    " holds no value that is not missing, so it has "
                                    "no bin edges; fill its missing values or leave it out of the features.");
}

// Smallest and largest non-NaN value of a numerical column.
inline std::pair<double, double> number_range(const sg::F64& v, py::handle name) {
    double lo = INFINITY, hi = -INFINITY;
    if (!qv::native::value_range(v.data(), static_cast<std::size_t>(v.size()), lo, hi)) no_values(name);
    return {lo, hi};
}

// The dates of a column that are not missing, ascending, as nanosecond counts.
inline std::vector<std::int64_t> sorted_dates(const sg::I64& ns, py::handle name) {
    std::vector<std::int64_t> dates;
    const std::int64_t* values = ns.data();
    const py::ssize_t n = ns.size();
    for (py::ssize_t i = 0; i < n; ++i)
        if (values[i] != sg::kNaT) dates.push_back(values[i]);
    if (dates.empty()) no_values(name);
    std::sort(dates.begin(), dates.end());
    return dates;
}

inline py::object float_edges(std::vector<double> edges) { return py::array_t<double>(edges.size(), edges.data()); }
inline py::object date_edges(const std::vector<std::int64_t>& ns) {
    return py::array_t<std::int64_t>(ns.size(), ns.data()).attr("view")("datetime64[ns]");
}

// The bins + 1 evenly spaced probabilities from 0 to 1 (numpy's linspace).
inline py::object probabilities(std::size_t bins) { return sg::np().attr("linspace")(0.0, 1.0, bins + 1); }

// Evenly spaced date edges from the earliest to the latest date: the
// offsets from the earliest are spaced in double precision and rounded to
// whole nanoseconds, so the first and last edges are exactly the two dates.
inline py::object uniform_dates(const std::vector<std::int64_t>& dates, std::size_t bins) {
    const std::int64_t lo = dates.front(), hi = dates.back();
    const double span = static_cast<double>(hi - lo);
    std::vector<std::int64_t> edges(bins + 1);
    for (std::size_t i = 0; i <= bins; ++i)
        edges[i] = i == bins ? hi : lo + std::llround(span * static_cast<double>(i) / static_cast<double>(bins));
    return date_edges(edges);
}

// Date quantiles by linear interpolation between neighbouring order
// statistics (numpy's default method), exact on the nanosecond scale.
inline py::object quantile_dates(const std::vector<std::int64_t>& dates, std::size_t bins) {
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

inline py::object distinct_floats(py::handle values) {
    return sg::np().attr("unique")(sg::np().attr("asarray")(values, "dtype"_a = "float64"));
}

// ---- one feature per method ----

struct Feature {
    py::object name, column;
    Kind kind;
};

inline std::optional<Binned> uniform(const Request& r, const Feature& f) {
    const std::size_t bins = bin_count(r);
    switch (f.kind) {
        case Kind::categorical:
            return categories_of(f.column);
        case Kind::numerical: {
            auto [lo, hi] = number_range(sg::as_float(f.column), f.name);
            return counted(f.column, sg::np().attr("linspace")(lo, hi, bins + 1), false, r.count);
        }
        case Kind::date:
            return counted(f.column, uniform_dates(sorted_dates(sg::nanoseconds(f.column), f.name), bins), true, r.count);
        case Kind::other:
            return std::nullopt;
    }
    return std::nullopt;
}

inline std::optional<Binned> quantile(const Request& r, const Feature& f) {
    const std::size_t bins = bin_count(r);
    switch (f.kind) {
        case Kind::categorical:
            return categories_of(f.column);
        case Kind::numerical: {
            const sg::F64 v = sg::as_float(f.column);
            number_range(v, f.name);  // refuses a column without values
            py::object present = py::object(v[~sg::np().attr("isnan")(v)]);
            return counted(f.column, distinct_floats(sg::np().attr("quantile")(present, probabilities(bins))), false, r.count);
        }
        case Kind::date:
            return counted(f.column, quantile_dates(sorted_dates(sg::nanoseconds(f.column), f.name), bins), true, r.count);
        case Kind::other:
            return std::nullopt;
    }
    return std::nullopt;
}

inline std::optional<Binned> precompute(const Request& r, const Feature& f) {
    const bool given = contains(r.bins, f.name);
    switch (f.kind) {
        case Kind::categorical:
            return given ? given_categories(f.column, item(r.bins, f.name)) : categories_of(f.column);
        case Kind::numerical: {
            if (given) return counted(f.column, distinct_floats(item(r.bins, f.name)), false, r.count);
            auto [lo, hi] = number_range(sg::as_float(f.column), f.name);
            return counted(f.column, float_edges({lo, hi}), false, r.count);
        }
        case Kind::date: {
            if (given) return counted(f.column, sg::datetimes(item(r.bins, f.name)).attr("to_numpy")(), true, r.count);
            const std::vector<std::int64_t> dates = sorted_dates(sg::nanoseconds(f.column), f.name);
            return counted(f.column, date_edges({dates.front(), dates.back()}), true, r.count);
        }
        case Kind::other:
            return std::nullopt;
    }
    return std::nullopt;
}

// `main` is the "main_effect" mapping of the fitted boosted model.
inline std::optional<Binned> auto_xgb1(const Request& r, const Feature& f, py::handle main) {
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
            return counted(f.column, distinct_floats(edges), false, r.count);
        }
        case Kind::date:
        case Kind::other:
            return std::nullopt;
    }
    return std::nullopt;
}

// "auto-xgb1": one boosted model of one-split trees for all features,
// trained on the absolute residuals; returns its "main_effect" mapping.
// `fit` fits that model (see get_slicing_bins); it is called only once the
// residuals are there.
inline py::object main_effects(const Request& r, py::handle fit) {
    if (r.residuals.is_none())
        qv::raise(PyExc_ValueError,
                  "method='auto-xgb1' places the bins where the size of the residuals changes; "
                  "pass residuals=..., one per row of X.");
    py::object target = sg::np().attr("ravel")(sg::np().attr("abs")(r.residuals));
    py::dict settings;
    settings["n_estimators"] = r.n_estimators;
    settings["max_bin"] = r.bins;
    settings["tree_method"] = py::str("hist");
    py::object model = fit(r.X, target, r.sample_weight, r.names, r.types, **settings);
    py::object effects = model.attr("quorvel_effects_");
    if (!contains(effects, "main_effect")) qv::raise(PyExc_ValueError, kNoMainEffect);
    return item(effects, "main_effect");
}

// The pair (bins_dict, counts_dict): per feature, its bin edges (or
// categories) and its rows per bin; a feature of another type has no entry.
// `fit` is called as fit(X, target, sample_weight, names, types,
// n_estimators=..., max_bin=..., tree_method="hist") and returns the fitted
// boosted model of "auto-xgb1" (its `quorvel_effects_` read); only that
// method with residuals reaches it, so a caller that passes no residuals
// may pass None. Raises ValueError on a bad X, names, types, method or bins.
inline py::tuple get_slicing_bins(const Inputs& in, py::handle fit) {
    Request r = read_request(in);
    check_method(r);
    check_bins(r);
    const std::string method = r.method_text();
    py::object main = method == "auto-xgb1" ? main_effects(r, fit) : py::none();
    py::dict bins_dict, density_dict;
    for (std::size_t j = 0; j < py::len(r.names); ++j) {
        Feature f{r.names[j], sg::column(r.table, j), kind_of(r.types[j])};
        std::optional<Binned> b = method == "uniform"      ? uniform(r, f)
                                  : method == "quantile"   ? quantile(r, f)
                                  : method == "precompute" ? precompute(r, f)
                                                           : auto_xgb1(r, f, main);
        if (!b) continue;
        bins_dict[f.name] = b->bins;
        density_dict[f.name] = b->counts;
    }
    return py::make_tuple(bins_dict, density_dict);
}

}  // namespace quorvel::utils::slicing_bins
