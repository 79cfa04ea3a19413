// The distances between the distributions of two samples: the empirical
// distribution function, the energy distance (native kernel), the
// population stability index, the Wasserstein and Kolmogorov-Smirnov
// distances behind one dispatcher, and the per-feature ranking with its
// charts. Below the data set and the test suite, so both call it in C++:
// quorvel.testsuite.utils.distance_utils binds it (its dispatcher steps
// read through that module's globals), and the data-drift test runs it
// with the native steps.
#pragma once

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "native/energy.hpp"
#include "native/ks_two_sample.hpp"
#include "native/parallel.hpp"
#include "prelude.hpp"
#include "quorvel/utils/charts.hpp"
#include "runtime/arg_words.hpp"
#include "runtime/imports.hpp"

namespace quorvel::utils::data_distance {

// A bucket share of exactly 0 counts as this in the PSI term.
inline constexpr double kShareFloor = 0.0001;

using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;

using qv::np;
using qv::pd;
inline py::object constant(const char* name) { return qv::import_from("quorvel.utils.constants", name); }
inline py::slice all() { return py::slice(0, PY_SSIZE_T_MAX, 1); }
inline std::string repr_text(py::handle v) { return py::repr(v).cast<std::string>(); }

// ======================================================================
// ecdf and energy_dist.

inline py::object ecdf(py::handle sample) {
    py::tuple unique(np().attr("unique")(sample, "return_counts"_a = true));
    py::object cusum = np().attr("cumsum")(unique[1]);
    return py::make_tuple(unique[0], cusum / cusum[py::int_(-1)]);
}

// A sample as a C-ordered (rows, features) array of doubles; a
// one-dimensional sample is one feature.
inline Doubles points(py::handle sample) {
    py::object values = np().attr("asarray")(sample, "dtype"_a = "float64");
    if (py::int_(values.attr("ndim")).cast<int>() == 1) values = values.attr("reshape")(-1, 1);
    return Doubles::ensure(values);
}

inline double energy_dist(py::handle X, py::handle Y) {
    Doubles x = points(X), y = points(Y);
    if (x.ndim() != 2 || y.ndim() != 2 || x.shape(1) != y.shape(1))
        qv::raise(PyExc_ValueError, "X and Y must be tables of the same number of features; got shapes " +
                                        repr_text(py::array(x).attr("shape")) + " and " +
                                        repr_text(py::array(y).attr("shape")) + ".");
    const double *xd = x.data(), *yd = y.data();
    const std::size_t nx = x.shape(0), ny = y.shape(0), dims = x.shape(1);
    py::gil_scoped_release released;
    return qv::native::energy_distance(xd, nx, yd, ny, dims);
}

// ======================================================================
// PSI.

inline std::vector<double> to_vector(py::handle sample) {
    Doubles v = Doubles::ensure(np().attr("ravel")(np().attr("asarray")(sample, "dtype"_a = "float64")));
    return std::vector<double>(v.data(), v.data() + v.size());
}

// b + 1 percentage points k / b * 100, in that order of operations.
inline std::vector<double> percent_grid(long buckets) {
    std::vector<double> grid(static_cast<std::size_t>(buckets) + 1);
    for (long k = 0; k <= buckets; ++k) grid[k] = static_cast<double>(k) / static_cast<double>(buckets) * 100.0;
    return grid;
}

// Percentile at `percent` by linear interpolation between order statistics.
// Between an infinity and another value the interpolation is that infinity
// (the formula would give NaN from inf - inf or 0 * inf); between -inf and
// +inf, the nearer one.
inline double percentile(const std::vector<double>& sorted, double percent) {
    const double h = static_cast<double>(sorted.size() - 1) * percent / 100.0;
    const std::size_t lo = static_cast<std::size_t>(std::floor(h));
    if (lo + 1 >= sorted.size()) return sorted.back();
    const double below = sorted[lo], above = sorted[lo + 1], t = h - static_cast<double>(lo);
    if (t == 0 || below == above) return below;
    if (std::isinf(below) && std::isinf(above)) return t < 0.5 ? below : above;
    if (std::isinf(below)) return below;
    if (std::isinf(above)) return above;
    return below + t * (above - below);
}

// The bucket edges from the expected sample. "uniform": the grid scaled onto
// [min, max] of its finite values (divided by 100 / (max - min), then
// shifted by min) with the last edge the maximum itself, so the maximum
// always has a bucket; a constant sample gives b + 1 edges equal to it, a
// sample of infinities only b + 1 zeros. An infinity lies beyond every edge
// and counts in an outer bucket. "quantile": percentiles. Any other type:
// the grid itself.
inline std::vector<double> bucket_edges(std::span<const double> expected, long buckets, const std::string& type) {
    std::vector<double> edges = percent_grid(buckets);
    if (expected.empty()) return edges;
    if (type == "uniform") {
        double lo = INFINITY, hi = -INFINITY;
        for (double v : expected)
            if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
        if (lo > hi) lo = hi = 0.0;
        const double step = 100.0 / (hi - lo);
        for (double& e : edges) e = e / step + lo;
        edges.back() = hi;
    } else if (type == "quantile") {
        std::vector<double> sorted(expected.begin(), expected.end());
        std::sort(sorted.begin(), sorted.end());
        for (double& e : edges) e = percentile(sorted, e);
    }
    return edges;
}

// Shares of the sample in the b buckets. The inner buckets are
// [e(i-1), e(i)); the outer ones are open, the first taking every value
// below e(1) and the last every value from e(b-1) up, so a value outside
// the expected range still counts where it lies and a sample that moves
// past the reference range reads as more drift, not less. Inside
// [e(0), e(b)] this is the plain bucketing, the last bucket closed. A
// bucket between two equal edges stays empty; NaN counts in no bucket.
inline std::vector<double> shares(std::span<const double> sample, const std::vector<double>& edges, bool uniform) {
    const std::size_t b = edges.size() - 1;
    std::vector<double> out(b, 0.0);
    const auto inner_begin = edges.begin() + 1, inner_end = edges.end() - 1;
    // Uniform edges put a value within a step of bucket
    // b (v - e(0)) / (e(b) - e(0)): the guess, then moved to where the edges
    // say. Either way the index is the number of inner edges at or below v.
    const double lo = edges.front(), width = edges.back() - lo;
    const bool even = uniform && b >= 2 && width > 0 && std::isfinite(width);
    const std::size_t last = b - 1;
    for (double v : sample) {
        if (std::isnan(v)) continue;
        std::size_t k;
        if (even) {
            const double guess = (v - lo) / width * static_cast<double>(b);
            k = guess <= 0 ? 0 : guess >= static_cast<double>(last) ? last : static_cast<std::size_t>(guess);
            while (k < last && edges[k + 1] <= v) ++k;
            while (k > 0 && edges[k] > v) --k;
        } else {
            k = static_cast<std::size_t>(std::upper_bound(inner_begin, inner_end, v) - inner_begin);
        }
        out[k] += 1.0;
    }
    for (double& s : out) s /= static_cast<double>(sample.size());
    return out;
}

inline double sub_psi(double e, double a) {
    if (a == 0) a = kShareFloor;
    if (e == 0) e = kShareFloor;
    return (e - a) * std::log(e / a);
}

inline double psi(std::span<const double> expected, std::span<const double> actual, long buckets, const std::string& type) {
    const std::vector<double> edges = bucket_edges(expected, buckets, type);
    const bool uniform = type == "uniform";
    const std::vector<double> e = shares(expected, edges, uniform), a = shares(actual, edges, uniform);
    double total = 0;
    for (std::size_t i = 0; i < e.size(); ++i) total += sub_psi(e[i], a[i]);
    return total;
}

inline py::object calculate_psi(py::handle expected_sample, py::handle actual_sample, py::handle buckettype,
                                py::handle bucket_count, py::handle axis_given) {
    const std::string type = py::str(buckettype).cast<std::string>();
    const long buckets = bucket_count.cast<long>();
    if (buckets < 1)
        qv::raise(PyExc_ValueError, "buckets must be a positive number of buckets, got " + std::to_string(buckets) + ".");
    py::object expected = np().attr("asarray")(expected_sample), actual = np().attr("asarray")(actual_sample);
    const int ndim = py::int_(expected.attr("ndim")).cast<int>();
    if (ndim <= 1) return py::float_(psi(to_vector(expected), to_vector(actual), buckets, type));
    const long axis = axis_given.cast<long>();
    if (axis != 0 && axis != 1) qv::raise(PyExc_ValueError, "axis must be 0 (columns) or 1 (rows), got " + std::to_string(axis) + ".");
    const py::ssize_t m = py::tuple(expected.attr("shape"))[axis == 0 ? 1 : 0].cast<py::ssize_t>();
    if (m == 1) return py::float_(psi(to_vector(expected), to_vector(actual), buckets, type));
    py::array_t<double> out(m);
    for (py::ssize_t i = 0; i < m; ++i) {
        py::object index = axis == 0 ? py::object(py::make_tuple(all(), i)) : py::object(py::int_(i));
        out.mutable_data()[i] = psi(to_vector(expected[index]), to_vector(actual[index]), buckets, type);
    }
    return out;
}

// ======================================================================
// The dispatcher.

inline py::object without_missing(py::handle sample) {
    py::object values = np().attr("asarray")(sample);
    return values[pd().attr("isna")(values).attr("__invert__")()];
}

inline py::object as_column(py::handle v) { return v.attr("reshape")(-1, 1); }
inline py::object as_flat(py::handle v) { return np().attr("ravel")(v); }

// The steps the distances dispatch to, passed in by each caller so that a
// binding module can send them through its own globals (where a test may
// replace them) and a C++ caller can run them natively.
//   PsiStep(expected, actual, buckettype, buckets) -> the PSI score;
//   ColumnDistance(X, Y, distance_metric, psi_method, psi_bins) -> the
//   tuple (score, p-value or None) of one column.
using PsiStep = std::function<py::object(py::handle, py::handle, py::handle, py::handle)>;
using ColumnDistance = std::function<py::object(py::handle, py::handle, py::handle, py::handle, py::handle)>;

inline py::object where_finite(py::handle values) { return values[np().attr("isfinite")(values)]; }
inline bool holds_infinity(py::handle values) { return qv::truthy(np().attr("isinf")(values).attr("any")()); }

// The Wasserstein distance between x and y standardized by a scaler fitted
// on `fit_on`.
inline double scaled_wasserstein(py::handle x, py::handle y, py::handle fit_on) {
    py::object scaler = qv::import_from("sklearn.preprocessing", "StandardScaler")();
    scaler.attr("fit")(as_column(fit_on));
    py::object sx = as_flat(scaler.attr("transform")(as_column(x)));
    py::object sy = as_flat(scaler.attr("transform")(as_column(y)));
    return py::float_(qv::import_from("scipy.stats", "wasserstein_distance")(sx, sy)).cast<double>();
}

// "WD1": the Wasserstein distance of the samples standardized over the
// pooled values. An infinity is mass at infinity: where the samples' shares
// of +inf or of -inf differ the distance is infinite; where they agree it is
// the distance of the finite parts (standardized over the pooled finite
// values) times the share of the sample they hold.
inline double standardized_wasserstein(py::handle x, py::handle y, py::handle pool) {
    if (!holds_infinity(pool)) return scaled_wasserstein(x, y, pool);
    const auto count = [](py::handle values, double v) {
        return py::int_(qv::rich_compare(values, py::float_(v), Py_EQ).attr("sum")()).cast<long long>();
    };
    const long long nx = static_cast<long long>(py::len(x)), ny = static_cast<long long>(py::len(y));
    // an empty sample has no distance: scipy's own refusal, as without an infinity
    if (nx == 0 || ny == 0) return scaled_wasserstein(x, y, where_finite(pool));
    long long finite_x = nx;
    for (double v : {INFINITY, -INFINITY}) {
        const long long cx = count(x, v), cy = count(y, v);
        if (cx * ny != cy * nx) return INFINITY;
        finite_x -= cx;
    }
    if (finite_x == 0) return 0.0;
    const double share = static_cast<double>(finite_x) / static_cast<double>(nx);
    return share * scaled_wasserstein(where_finite(x), where_finite(y), where_finite(pool));
}

// "KS": ks_2samp's statistic and p-value. scipy's statistic is NaN for a
// sample holding both infinities; the test depends on the order of the
// values only, so with an infinity present each value is replaced by its
// rank among the pooled distinct values, which keeps every order and tie
// (the statistic is then the native kernel's).
inline py::tuple kolmogorov_smirnov(py::object x, py::object y, py::handle pool) {
    // scipy answers NaN for an empty sample where it used to refuse it: the
    // refusal is kept, whichever scipy runs.
    if (py::len(x) == 0 || py::len(y) == 0)
        qv::raise(PyExc_ValueError, "Data passed to ks_2samp must not be empty (KS: one sample holds no value that is "
                                    "not missing; drop the column or choose rows that hold values).");
    if (holds_infinity(pool)) {
        py::tuple unique(np().attr("unique")(pool, "return_inverse"_a = true));
        py::object ranks = as_flat(unique[1]).attr("astype")("float64");
        const py::ssize_t nx = static_cast<py::ssize_t>(py::len(x));
        x = ranks[py::slice(0, nx, 1)];
        y = ranks[py::slice(nx, PY_SSIZE_T_MAX, 1)];
    }
    py::object test = qv::import_from("scipy.stats", "ks_2samp")(x, y);
    return py::make_tuple(py::float_(test.attr("statistic")), py::float_(test.attr("pvalue")));
}

// One column's distance by metric: "PSI" through psi_step, "WD1" on the
// standardized values, "KS" with its p-value; missing values are dropped
// and text values ordinal-encoded over both samples first.
inline py::object calculate_distance_metric(py::handle X, py::handle Y, py::handle metric, py::handle psi_method,
                                            py::handle psi_bins, const PsiStep& psi_step) {
    py::object x = without_missing(X), y = without_missing(Y);
    // the pooled values' type without pooling them: the pool is needed only
    // to fit an encoder or a scaler
    const py::slice none(0, 0, 1);
    py::object pooled_type = np().attr("concatenate")(py::make_tuple(x[none], y[none])).attr("dtype");
    py::object pool = py::none();
    if (!qv::truthy(np().attr("issubdtype")(pooled_type, np().attr("number")))) {
        pool = np().attr("concatenate")(py::make_tuple(x, y));
        py::object encoder = qv::import_from("sklearn.preprocessing", "OrdinalEncoder")();
        encoder.attr("fit")(as_column(pool));
        x = as_flat(encoder.attr("transform")(as_column(x)));
        y = as_flat(encoder.attr("transform")(as_column(y)));
        pool = np().attr("concatenate")(py::make_tuple(x, y));
    }
    const std::string name = py::isinstance<py::str>(metric) ? metric.cast<std::string>() : std::string();
    if (name == "PSI") return py::make_tuple(psi_step(x, y, psi_method, psi_bins), py::none());
    if (name == "WD1" || name == "KS") {
        if (pool.is_none()) pool = np().attr("concatenate")(py::make_tuple(x, y));
        if (name == "KS") return kolmogorov_smirnov(x, y, pool);
        return py::make_tuple(py::float_(standardized_wasserstein(x, y, pool)), py::none());
    }
    qv::raise(PyExc_ValueError, "distance_metric " + repr_text(metric) + " is not supported; use \"PSI\", \"WD1\" or \"KS\".");
}

// ======================================================================
// get_data_distance.

using quorvel::utils::charts::chart;

inline void hide_first_y_axis_line(py::handle figure) {
    py::dict hidden;
    hidden["show"] = py::bool_(false);
    py::object(figure.attr("yAxis"))[py::int_(0)].attr("axisLine") = hidden;
}

// Column i of a sample; a NUMERICAL column as doubles, so a numerical
// column of a table that also holds text is measured on its values, not
// on ordinal codes of them.
inline py::object column(py::handle table, long i, bool numerical, py::handle name) {
    py::object values = table[py::make_tuple(all(), i)];
    if (!numerical) return values;
    try {
        return values.attr("astype")("float64");
    } catch (py::error_already_set& e) {
        qv::raise_from(e, PyExc_ValueError,
                       "feature " + repr_text(name) +
                           " is typed numerical but holds values that are not numbers; give its type as "
                           "categorical in feature_types, or mend its values.");
    }
}

// ----------------------------------------------------------------------
// Float tables: every column read once, scored and charted natively.

// The first columns of two float tables, each column's present (not NaN)
// values as doubles in row order, and whether a column holds finite values
// only in both tables.
struct FloatColumns {
    std::vector<Doubles> x, y;
    std::vector<char> finite;
};

// Whether a table holds doubles: the dispatcher's steps then see the same
// values in the columns read here (a float32 table would reach the scaler
// of "WD1" as float32).
inline bool float_table(py::handle table) {
    return py::isinstance<py::array>(table) && qv::equals(table.attr("dtype").attr("name"), "float64");
}

using Table = py::array_t<double>;

// Columns 0 .. count - 1 of the table, in one pass over it in the order of
// its memory (row by row for a C-ordered table); finite[c] is cleared for a
// column holding an infinity.
inline std::vector<Doubles> read_columns(py::handle table, py::ssize_t count, std::vector<char>& finite) {
    Table t = Table::ensure(table);
    if (!t) throw py::error_already_set();
    const py::ssize_t rows = t.shape(0);
    std::vector<Doubles> out;
    std::vector<double*> into;
    for (py::ssize_t c = 0; c < count; ++c) {
        out.emplace_back(rows);
        into.push_back(out.back().mutable_data());
    }
    std::vector<py::ssize_t> kept(static_cast<std::size_t>(count), 0);
    auto values = t.unchecked<2>();
    {
        py::gil_scoped_release released;
        auto take = [&](py::ssize_t r, py::ssize_t c) {
            const double v = values(r, c);
            if (std::isnan(v)) return;
            if (!std::isfinite(v)) finite[c] = 0;
            into[c][kept[c]++] = v;
        };
        if (std::abs(t.strides(0)) <= std::abs(t.strides(1))) {
            for (py::ssize_t c = 0; c < count; ++c)
                for (py::ssize_t r = 0; r < rows; ++r) take(r, c);
        } else {
            for (py::ssize_t r = 0; r < rows; ++r)
                for (py::ssize_t c = 0; c < count; ++c) take(r, c);
        }
    }
    for (py::ssize_t c = 0; c < count; ++c)
        if (kept[c] < rows) out[c] = Doubles::ensure(out[c][py::slice(0, kept[c], 1)]);
    return out;
}

// The columns of X and Y when both are float tables with at least `count`
// columns; nullopt sends every column through the dispatcher.
inline std::optional<FloatColumns> float_columns(py::handle X, py::handle Y, py::ssize_t count) {
    for (py::handle table : {X, Y})
        if (!float_table(table) || py::int_(table.attr("ndim")).cast<int>() != 2 ||
            py::tuple(table.attr("shape"))[1].cast<py::ssize_t>() < count)
            return std::nullopt;
    FloatColumns columns;
    columns.finite.assign(static_cast<std::size_t>(count), 1);
    columns.x = read_columns(X, count, columns.finite);
    columns.y = read_columns(Y, count, columns.finite);
    return columns;
}

inline std::span<const double> span_of(const Doubles& v) { return {v.data(), static_cast<std::size_t>(v.size())}; }

// The dispatcher's score of each column, computed here on the columns read
// once, for the metrics and options where that is the same number: "PSI"
// with a text bucket type and a whole number of buckets from 1 (the
// population stability index of the present values), "KS" on columns with
// values in both samples (the statistic ks_2samp reports, exact method's
// rounding included; the p-value is not needed). done[c] tells which columns were scored; the others go
// through the dispatcher. Columns run in parallel, without the GIL.
inline std::vector<char> native_scores(const FloatColumns& columns, py::handle metric, py::handle method,
                                py::handle bins, double* scores) {
    const std::size_t count = columns.x.size();
    std::vector<char> done(count, 0);
    bool is_psi = false;
    long buckets = 0;
    if (qv::equals(metric, "PSI") && py::isinstance<py::str>(method) && PyLong_CheckExact(bins.ptr())) {
        int overflow = 0;
        const long long given = PyLong_AsLongLongAndOverflow(bins.ptr(), &overflow);
        is_psi = overflow == 0 && given >= 1 && given <= (1LL << 30);
        buckets = static_cast<long>(given);
    }
    const bool is_ks = qv::equals(metric, "KS");
    if (!is_psi && !is_ks) return done;
    const std::string type = is_psi ? method.cast<std::string>() : std::string();
    std::vector<std::span<const double>> xs, ys;
    for (std::size_t c = 0; c < count; ++c) {
        xs.push_back(span_of(columns.x[c]));
        ys.push_back(span_of(columns.y[c]));
        done[c] = is_psi || (!xs[c].empty() && !ys[c].empty());
    }
    py::gil_scoped_release released;
    qv::native::parallel_for(count, 0, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t c = begin; c < end; ++c) {
            if (!done[c]) continue;
            scores[c] = is_psi ? psi(xs[c], ys[c], buckets, type)
                               : qv::native::ks_reported_statistic(qv::native::ks_statistic(xs[c], ys[c]),
                                                                   xs[c].size(), ys[c].size());
        }
    });
    return done;
}

// The bar chart of the ranked scores; an infinite score (a "WD1" of samples
// with different shares of an infinity) is drawn as an empty bar.
inline py::object summary_chart(const py::list& names, const py::list& scores, py::handle metric) {
    py::list bars;
    for (py::handle score : scores)
        bars.append(std::isinf(score.cast<double>()) ? py::float_(NAN) : py::reinterpret_borrow<py::float_>(score));
    py::object figure = chart("barplot")("x"_a = names, "y"_a = bars, "orient"_a = "horizontal");
    figure.attr("set_title")(metric);
    hide_first_y_axis_line(figure);
    figure.attr("set_tooltip")("precision"_a = 4);
    return figure.attr("render")();
}

using quorvel::utils::charts::repeated;

// Bars of the category shares of both samples, or None when the pooled
// values hold fewer than two categories. Values are compared as they are
// (missing by pandas' isna); missing rows count in a sample's size only.
inline py::object categorical_density(py::handle xs, py::handle ys, py::handle x_name, py::handle y_name) {
    py::object kept_x = without_missing(xs), kept_y = without_missing(ys);
    py::list categories = qv::import("builtins").attr("sorted")(
        py::set(np().attr("concatenate")(py::make_tuple(kept_x, kept_y)).attr("tolist")()));
    if (py::len(categories) < 2) return py::none();
    py::object counter = qv::import_from("collections", "Counter");
    py::object count_x = counter(kept_x.attr("tolist")()), count_y = counter(kept_y.attr("tolist")());
    const double n_x = static_cast<double>(py::len(xs)), n_y = static_cast<double>(py::len(ys));
    py::list x, y;
    for (py::handle c : categories) {
        x.append(c);
        y.append(py::float_(count_x[c].cast<double>() / n_x));
    }
    for (py::handle c : categories) {
        x.append(c);
        y.append(py::float_(count_y[c].cast<double>() / n_y));
    }
    py::list labels = repeated(x_name, py::len(categories));
    labels.attr("extend")(repeated(y_name, py::len(categories)));
    py::list order;
    order.append(x_name);
    order.append(y_name);
    py::object figure = chart("barplot")("x"_a = x, "y"_a = y, "label"_a = labels, "label_order"_a = order,
                                         "orient"_a = "vertical");
    figure.attr("set_yaxis")("axis_name"_a = "Percentage");
    hide_first_y_axis_line(figure);
    return figure;
}

// The infinite values of each sample that a numerical column's density
// curve leaves out (a curve spans finite values only); the chart's title
// counts them.
struct LeftOut {
    py::ssize_t x = 0, y = 0;
};

// The finite values of a sample of doubles, adding the infinities left out
// to `left_out`.
inline py::object finite_part(py::handle values, py::ssize_t& left_out) {
    py::object kept = where_finite(values);
    left_out += static_cast<py::ssize_t>(py::len(values)) - static_cast<py::ssize_t>(py::len(kept));
    return kept;
}

// The samples a density chart draws, under their names: those left with a
// value to draw (a sample of missing or infinite values only has none).
struct DrawnSamples {
    py::list samples, names;
};

inline DrawnSamples drawn_samples(py::handle kx, py::handle ky, py::handle x_name, py::handle y_name) {
    DrawnSamples drawn;
    for (const auto& [values, name] : {std::pair{kx, x_name}, std::pair{ky, y_name}}) {
        if (py::len(values) == 0) continue;
        drawn.samples.append(values);
        drawn.names.append(name);
    }
    return drawn;
}

// kdeplot's chart of the finite values of both samples; None when neither
// holds one.
inline py::object numerical_density(py::handle xs, py::handle ys, py::handle x_name, py::handle y_name,
                                    LeftOut& left_out) {
    // missing values are dropped unseen; infinities are counted
    auto kept = [](py::handle v, py::ssize_t& infinite) -> py::object {
        py::object d = np().attr("asarray")(v, "dtype"_a = "float64");
        py::object present = d[np().attr("isnan")(d).attr("__invert__")()];
        return finite_part(present, infinite);
    };
    py::object kx = kept(xs, left_out.x), ky = kept(ys, left_out.y);
    const DrawnSamples drawn = drawn_samples(kx, ky, x_name, y_name);
    if (py::len(drawn.names) == 0) return py::none();
    // one label per row, as an array repeated from the names (no list of rows)
    py::list sizes;
    for (py::handle sample : drawn.samples) sizes.append(py::len(sample));
    py::object labels = np().attr("repeat")(np().attr("array")(drawn.names), sizes);
    py::object figure = chart("kdeplot")("x"_a = np().attr("concatenate")(drawn.samples), "label"_a = labels,
                                         "label_order"_a = drawn.names, "common_norm"_a = false,
                                         "fill_area"_a = true);
    hide_first_y_axis_line(figure);
    return figure;
}

// The title of a column's density chart: the metric and score, and on a
// second line how many infinite values of each sample the curve leaves out
// (none: no second line).
inline py::str density_title(py::handle metric, py::handle score, const LeftOut& left_out, py::handle x_name,
                             py::handle y_name) {
    py::str title = py::str("Density Comparison (%s = %0.4f)").attr("__mod__")(py::make_tuple(metric, score));
    if (left_out.x == 0 && left_out.y == 0) return title;
    py::str note = py::str("\ninfinite values left out of the curves: {} of {}, {} of {}")
                       .format(left_out.x, py::str(x_name), left_out.y, py::str(y_name));
    return title + note;
}

inline py::object density_document(py::handle figure, py::handle name, const py::str& title) {
    figure.attr("set_legend")();
    figure.attr("set_tooltip")("precision"_a = 4);
    figure.attr("set_xaxis")("axis_name"_a = name);
    figure.attr("set_title")(title);
    return figure.attr("render")();
}

inline void check_samples(py::handle X, py::handle Y, py::handle metric) {
    const long cx = py::tuple(X.attr("shape"))[1].cast<long>(), cy = py::tuple(Y.attr("shape"))[1].cast<long>();
    if (cx != cy) qv::raise(PyExc_ValueError, "Two samples must have same dimensions.");
    bool known = false;
    for (const char* name : {"PSI", "WD1", "KS"}) known = known || qv::equals(metric, name);
    if (!known)
        qv::raise(PyExc_ValueError, "Distance metric `" + py::str(metric).cast<std::string>() + "` is not supported.");
}

// psi_bins (read by PSI only) and top_n must be whole numbers, psi_bins at
// least 1: said in the caller's words before any column is scored.
inline void check_counts(py::handle metric, py::handle psi_bins, py::handle top_n) {
    if (qv::equals(metric, "PSI")) {
        if (!qv::words::whole_number(psi_bins))
            qv::raise(PyExc_TypeError, "psi_bins must be a whole number of bins, such as 10; got " +
                                           repr_text(psi_bins) + ".");
        if (qv::less(psi_bins, py::int_(1)))
            qv::raise(PyExc_ValueError, "psi_bins must be at least 1; got " + repr_text(psi_bins) + ".");
    }
    if (!qv::words::whole_number(top_n))
        qv::raise(PyExc_TypeError, "top_n must be a whole number of columns to chart, such as 30; got " +
                                       repr_text(top_n) + ".");
}

inline py::list default_names(py::ssize_t columns) {
    py::list names;
    for (py::ssize_t i = 0; i < columns; ++i) names.append(py::str("X" + std::to_string(i)));
    return names;
}

inline py::list default_types(py::handle X) {
    const bool numeric = qv::truthy(np().attr("issubdtype")(X.attr("dtype"), np().attr("number")));
    py::object tag = constant(numeric ? "NUMERICAL" : "CATEGORICAL");
    return repeated(tag, py::tuple(X.attr("shape"))[1].cast<py::ssize_t>());
}

// The chart of a numerical column read natively: kdeplot's figure for the
// two samples' finite values under their names, without a label per value
// (the infinities left out are added to `left_out`); None when neither
// sample holds a finite value, nullopt when the names are not two distinct
// texts, which kdeplot itself handles.
inline std::optional<py::object> native_density(const FloatColumns& columns, std::size_t i, py::handle x_name,
                                                py::handle y_name, LeftOut& left_out) {
    if (!py::isinstance<py::str>(x_name) || !py::isinstance<py::str>(y_name) || qv::equals(x_name, y_name))
        return std::nullopt;
    py::object xs = columns.x[i], ys = columns.y[i];
    if (!columns.finite[i]) {
        xs = finite_part(xs, left_out.x);
        ys = finite_part(ys, left_out.y);
    }
    const DrawnSamples drawn = drawn_samples(xs, ys, x_name, y_name);
    if (py::len(drawn.names) == 0) return py::object(py::none());
    py::object figure =
        qv::import_owned("vistrel.plot.charts.kdeplot")
            .attr("_kdeplot_samples")("samples"_a = py::tuple(drawn.samples), "labels"_a = drawn.names,
                                      "label_order"_a = drawn.names, "common_norm"_a = false, "fill_area"_a = true);
    hide_first_y_axis_line(figure);
    return figure;
}

// The steps run natively, for a C++ caller.
inline PsiStep native_psi() {
    return [](py::handle expected, py::handle actual, py::handle buckettype, py::handle buckets) {
        return calculate_psi(expected, actual, buckettype, buckets, py::int_(0));
    };
}

inline ColumnDistance native_column_distance() {
    return [](py::handle X, py::handle Y, py::handle metric, py::handle psi_method, py::handle psi_bins) {
        return calculate_distance_metric(X, Y, metric, psi_method, psi_bins, native_psi());
    };
}

// The arguments of get_data_distance as the binding takes them (None where
// not given; top_n read once the columns are scored).
struct Request {
    py::object X, Y, x_name, y_name, feature_names, feature_types, distance_metric, psi_method, psi_bins, top_n;
};

// Every column's distance between the samples, ranked, with the summary bar
// chart and each column's density chart: the tuple (scores, options). A
// column of float tables is scored natively where that gives the same
// number; every other column goes to `distance`.
inline py::object get_data_distance(const Request& r, const ColumnDistance& distance) {
    py::object X = np().attr("asarray")(r.X), Y = np().attr("asarray")(r.Y);
    py::object metric = r.distance_metric;
    check_samples(X, Y, metric);
    check_counts(metric, r.psi_bins, r.top_n);
    py::list names = r.feature_names.is_none() ? default_names(py::tuple(X.attr("shape"))[1].cast<py::ssize_t>())
                                               : py::list(r.feature_names);
    py::list types = r.feature_types.is_none() ? default_types(X) : py::list(r.feature_types);
    py::object numerical = constant("NUMERICAL"), categorical = constant("CATEGORICAL");
    const py::ssize_t n = py::len(names);
    py::array_t<double> scores(n);
    const std::optional<FloatColumns> columns = float_columns(X, Y, n);
    const std::vector<char> done =
        columns ? native_scores(*columns, metric, r.psi_method, r.psi_bins, scores.mutable_data())
                : std::vector<char>(static_cast<std::size_t>(n), 0);
    for (py::ssize_t i = 0; i < n; ++i) {
        if (done[i]) continue;
        const bool is_numerical = qv::equals(types[i], numerical);
        // a float column read once is what the dispatcher would make of it
        py::object xs = columns ? py::object(columns->x[i]) : column(X, i, is_numerical, names[i]);
        py::object ys = columns ? py::object(columns->y[i]) : column(Y, i, is_numerical, names[i]);
        py::tuple result(distance(xs, ys, metric, r.psi_method, r.psi_bins));
        scores.mutable_data()[i] = py::float_(result[0]).cast<double>();
    }
    py::object order = np().attr("argsort")(np().attr("negative")(scores), "kind"_a = "stable");
    py::list ranked_names, ranked_scores;
    for (py::handle position : order) {
        ranked_names.append(names[position]);
        ranked_scores.append(py::float_(scores.data()[position.cast<py::ssize_t>()]));
    }
    const long top_n = r.top_n.cast<long>();
    py::list top_names(ranked_names[py::slice(0, std::max(0L, top_n), 1)]);
    py::list top_scores(ranked_scores[py::slice(0, std::max(0L, top_n), 1)]);
    top_names.attr("reverse")();
    top_scores.attr("reverse")();
    py::dict options;
    options["summary"] = summary_chart(top_names, top_scores, metric);
    py::dict metric_scores;
    for (std::size_t k = 0; k < py::len(ranked_names); ++k) metric_scores[ranked_names[k]] = ranked_scores[k];
    py::dict density;
    for (py::ssize_t i = 0; i < n; ++i) {
        const bool is_categorical = qv::equals(types[i], categorical);
        std::optional<py::object> drawn;
        LeftOut left_out;
        if (columns && !is_categorical)
            drawn = native_density(*columns, static_cast<std::size_t>(i), r.x_name, r.y_name, left_out);
        py::object figure;
        if (drawn) {
            figure = *drawn;
        } else {
            py::object xs = column(X, i, false, names[i]), ys = column(Y, i, false, names[i]);
            figure = is_categorical ? categorical_density(xs, ys, r.x_name, r.y_name)
                                    : numerical_density(xs, ys, r.x_name, r.y_name, left_out);
        }
        if (figure.is_none()) continue;
        density[names[i]] = density_document(
            figure, names[i], density_title(metric, metric_scores[names[i]], left_out, r.x_name, r.y_name));
    }
    options["density"] = density;
    return py::make_tuple(metric_scores, options);
}

}  // namespace quorvel::utils::data_distance
