// SlicingTestBase, the base of the slicing tests: it cuts one split into
// segments along one feature or a pair of features, scores every segment
// with the calling test's score function, flags the weak segments against a
// threshold, builds the result table and draws the slicing charts.
//
// The class derives from TestBase (quorvel.testsuite.base), which lands with
// the test suite's forwarders. It is made when it is first looked up (the
// module's __getattr__), so importing this module imports nothing that is
// not built yet; before TestBase exists the lookup fails with that module's
// ModuleNotFoundError.
#include "prelude.hpp"

#include "quorvel/testsuite/utils/slicing_base_docs.hpp"
#include "quorvel/testsuite/utils/slicing_tables.hpp"
#include "quorvel/utils/charts.hpp"
#include "quorvel/utils/frames.hpp"
#include "quorvel/utils/segments.hpp"

#include <cmath>
#include <cstdint>
#include <optional>

namespace quorvel::testsuite::utils::slicing_base {

namespace {

namespace sg = quorvel::utils::segments;
namespace tables = quorvel::testsuite::utils::slicing_tables;
namespace frames = quorvel::utils::frames;

using qv::call_kw;
using qv::contains;
using qv::equals;
using qv::item;
using qv::truthy;
using sg::Kind;

constexpr qv::ThisModule self_module{"quorvel.testsuite.utils.slicing_base"};
constexpr const char* kTestBaseModule = "quorvel.testsuite.base";
constexpr const char* kClassName = "SlicingTestBase";

std::string repr_text(py::handle v) { return py::repr(v).cast<std::string>(); }

// ======================================================================
// Charts. Every figure, builder and setter is looked up when called.

using quorvel::utils::charts::chart;
// The figure classes as the loaded module holds them (imported when it is
// not loaded yet), without an import statement per chart.
constexpr qv::ThisModule container_module{"vistrel.plot.container"};
py::object figure_class(const char* name) { return qv::module_attr(container_module, name); }
py::object first_axis(py::handle figure, const char* axes) { return py::object(figure.attr(axes))[py::int_(0)]; }

// A grid coordinate: whole numbers as int, the others as float.
py::object coordinate(double v) {
    if (v == std::floor(v)) return py::int_(static_cast<long>(v));
    return py::float_(v);
}
// The block [[column start, column end], [row start, row end]] of one figure.
py::list block(double c0, double c1, double r0, double r1) {
    py::list columns, rows, b;
    columns.append(coordinate(c0));
    columns.append(coordinate(c1));
    rows.append(coordinate(r0));
    rows.append(coordinate(r1));
    b.append(columns);
    b.append(rows);
    return b;
}
py::list pair(py::object a, py::object b) {
    py::list l;
    l.append(std::move(a));
    l.append(std::move(b));
    return l;
}

// The score axis of a one-feature chart: named after the metric, no
// horizontal axis, no axis line, four decimals, a dashed red threshold line.
void dress_score_axis(py::handle figure, py::handle metric, py::handle threshold) {
    figure.attr("set_yaxis")("axis_name"_a = metric);
    first_axis(figure, "xAxis").attr("show") = py::bool_(false);
    py::dict hidden;
    hidden["show"] = py::bool_(false);
    first_axis(figure, "yAxis").attr("axisLine") = hidden;
    figure.attr("set_tooltip")("precision"_a = 4);
    if (!threshold.is_none()) figure.attr("add_hline")(threshold, "line_type"_a = "dashed", "color"_a = "red");
}

// The segment sizes under a one-feature chart.
py::object size_figure(py::handle ticks, py::handle counts, py::handle feature_name, bool multi) {
    py::object figure = chart("barplot")("x"_a = ticks, "y"_a = counts, "orient"_a = "vertical");
    figure.attr("set_xaxis")("axis_name"_a = feature_name, "axis_label_rotate"_a = 20);
    if (multi)
        figure.attr("set_yaxis")("axis_name"_a = "Counts");
    else
        figure.attr("set_yaxis")("axis_name"_a = "Counts", "split_number"_a = 2);
    figure.attr("set_tooltip")("precision"_a = 0);
    return figure;
}

// Scores above sizes on a 10 x 10 grid, titled, rendered.
py::object combine(py::object score, py::object size, py::handle name, bool multi) {
    py::list positions = pair(block(0, 10, 0, 6), block(0, 10, 6.5, 9));
    py::object container = figure_class("SubPlots")("plots"_a = pair(std::move(score), std::move(size)),
                                                    "subplots_grid"_a = pair(py::int_(10), py::int_(10)),
                                                    "subplots_position"_a = positions);
    container.attr("set_title")(name);
    if (multi) {
        container.attr("set_legend")();
        container.attr("set_grid")("contain_label"_a = false, "right"_a = "20%");
    }
    return container.attr("render")();
}

// A staircase over [0, 1] that gives each of the n scores an equal width:
// grid_size evenly spaced points, point x taking the score of segment
// k = the number of inner edges 1/n .. (n-1)/n at or below x.
struct Steps {
    py::object x, y, segment;
};

// The same staircase computed in place for float64 scores and a positive
// whole grid size: x as numpy's linspace makes it (i times the step
// 1 / (grid_size - 1), the last point exactly 1), the inner edges k times
// 1 / n, each point's segment the count of edges at or below it (digitize
// over ascending edges), y the score of that segment. nullopt for any other
// input, which takes numpy's steps.
std::optional<Steps> float_steps(py::handle values, py::handle grid_size) {
    if (!PyLong_CheckExact(grid_size.ptr())) return std::nullopt;
    const long long g = PyLong_AsLongLong(grid_size.ptr());
    if (g == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    if (g < 1 || !py::isinstance<py::array>(values)) return std::nullopt;
    py::array scores = py::reinterpret_borrow<py::array>(values);
    if (scores.ndim() != 1 || !scores.dtype().is(py::dtype::of<double>())) return std::nullopt;
    const py::ssize_t n = scores.shape(0), stride = scores.strides(0);
    const char* base = static_cast<const char*>(scores.data());

    py::array_t<double> x(g), y(g);
    py::array_t<std::int64_t> segment(g);
    double* px = x.mutable_data();
    double* py_ = y.mutable_data();
    std::int64_t* ps = segment.mutable_data();
    const double step = g > 1 ? 1.0 / static_cast<double>(g - 1) : 0.0;
    for (long long i = 0; i < g; ++i) px[i] = static_cast<double>(i) * step;
    if (g > 1) px[g - 1] = 1.0;
    const double width = 1.0 / static_cast<double>(n);
    py::ssize_t k = 0;  // edges at or below the current point; the points ascend
    for (long long i = 0; i < g; ++i) {
        while (k < n - 1 && static_cast<double>(k + 1) * width <= px[i]) ++k;
        ps[i] = k;
        py_[i] = *reinterpret_cast<const double*>(base + k * stride);
    }
    return Steps{std::move(x), std::move(y), std::move(segment)};
}

Steps step_samples(py::handle scores, py::handle grid_size) {
    py::object np = sg::np();
    const std::size_t n = py::len(scores);
    if (n == 0) throw py::index_error("The score sequence is empty; a step line needs one score per segment.");
    if (auto fast = float_steps(np.attr("asarray")(scores), grid_size)) return std::move(*fast);
    py::object x = np.attr("linspace")(0, 1, grid_size);
    py::object inner = py::object(np.attr("linspace")(0, 1, n + 1))[py::slice(1, -1, 1)];
    py::object segment = np.attr("digitize")(x, inner);
    py::object y = py::object(np.attr("asarray")(scores))[segment];
    return {x, y, segment};
}

py::object visualize_1d_categorical(qv::Args& a) {
    py::object score = chart("barplot")("x"_a = a["ticks"], "y"_a = a["scores"], "orient"_a = "vertical");
    dress_score_axis(score, a["metric"], a["threshold"]);
    return combine(score, size_figure(a["ticks"], a["counts"], a["feature_name"], false), a["name"], false);
}

py::object visualize_1d_numerical(qv::Args& a) {
    Steps line = step_samples(a["scores"], a["grid_size"]);
    py::object score = chart("lineplot")(line.x, line.y);
    score.attr("set_xaxis")("lim"_a = pair(py::int_(0), py::int_(1)));
    dress_score_axis(score, a["metric"], a["threshold"]);
    return combine(score, size_figure(a["ticks"], a["counts"], a["feature_name"], false), a["name"], false);
}

// One entry per model, in the order of `scores`, flattened.
py::object flat(const py::list& parts) { return sg::np().attr("concatenate")(parts); }

py::object visualize_1d_categorical_multi(qv::Args& a) {
    py::list xs, ys, labels;
    py::object label_of = a["labels"];
    for (auto entry : py::reinterpret_borrow<py::dict>(a["scores"])) {
        xs.append(sg::np().attr("asarray")(a["ticks"]));
        ys.append(sg::np().attr("asarray")(entry.second));
        labels.append(sg::np().attr("asarray")(item(label_of, entry.first)));
    }
    py::object score =
        chart("barplot")("x"_a = flat(xs), "y"_a = flat(ys), "label"_a = flat(labels), "orient"_a = "vertical");
    dress_score_axis(score, a["metric"], a["threshold"]);
    return combine(score, size_figure(a["ticks"], a["counts"], a["feature_name"], true), a["name"], true);
}

py::object visualize_1d_numerical_multi(qv::Args& a) {
    py::list xs, ys, labels;
    py::object label_of = a["labels"];
    for (auto entry : py::reinterpret_borrow<py::dict>(a["scores"])) {
        Steps line = step_samples(entry.second, a["grid_size"]);
        xs.append(line.x);
        ys.append(line.y);
        labels.append(py::object(sg::np().attr("asarray")(item(label_of, entry.first)))[line.segment]);
    }
    py::object score = chart("lineplot")(flat(xs), flat(ys), "label"_a = flat(labels));
    score.attr("set_xaxis")("lim"_a = pair(py::int_(0), py::int_(1)));
    dress_score_axis(score, a["metric"], a["threshold"]);
    return combine(score, size_figure(a["ticks"], a["counts"], a["feature_name"], true), a["name"], true);
}

py::object visualize_2d(qv::Args& a) {
    py::object ticks = a["ticks"], counts = a["counts"], names = a["feature_names"];
    py::object main = figure_class("Figure")();
    main.attr("add")(chart("heatmap")("data"_a = a["scores"]));
    first_axis(main, "xAxis").attr("show") = py::bool_(false);
    first_axis(main, "yAxis").attr("show") = py::bool_(false);
    main.attr("set_visualmap")("calculable"_a = true, "map_range"_a = a["map_range"]);
    main.attr("set_tooltip")("precision"_a = 4);

    py::object bottom = chart("barplot")("x"_a = item(ticks, py::int_(0)), "y"_a = item(counts, py::int_(0)),
                                         "orient"_a = "vertical", "bar_width"_a = "100%");
    bottom.attr("set_xaxis")("axis_name"_a = item(names, py::int_(0)), "axis_label_rotate"_a = 20);
    first_axis(bottom, "yAxis").attr("show") = py::bool_(false);
    bottom.attr("set_tooltip")("precision"_a = 0);

    py::object left = chart("barplot")("x"_a = item(ticks, py::int_(1)), "y"_a = item(counts, py::int_(1)),
                                       "orient"_a = "horizontal", "bar_width"_a = "100%");
    left.attr("set_yaxis")("axis_name"_a = item(names, py::int_(1)), "name_location"_a = "start", "name_gap"_a = 5);
    first_axis(left, "xAxis").attr("show") = py::bool_(false);
    left.attr("set_tooltip")("precision"_a = 0);

    py::list plots = pair(main, left);
    plots.append(bottom);
    py::list positions = pair(block(3.5, 10, 0, 6.5), block(1, 3, 0, 6.5));
    positions.append(block(3.5, 10, 7, 9));
    py::object container = figure_class("SubPlots")(
        "plots"_a = plots, "subplots_grid"_a = pair(py::int_(10), py::int_(10)), "subplots_position"_a = positions);
    container.attr("set_title")(
        py::str("%s with Metric %s").attr("__mod__")(py::make_tuple(py::str(a["name"]), py::str(a["metric"]))));
    return container.attr("render")();
}

// ======================================================================
// Segments.

// What the evaluators share: their arguments, the chart's name, the
// further arguments of the score function, and whether the instance scores
// a segment with the base's own _evaluate_segment.
struct Evaluation {
    py::object self, X, dataset, features, features_idx, bins_dict, metric, threshold, score_func, chart_name;
    py::dict score_kwargs;
    py::object clashing;  // the first of score_kwargs named score_func or sample_idx, else None
    bool base_scoring = false;
};

// True when neither the instance nor its class replaces the base's
// _evaluate_segment: the engine then does what that method does (no rows:
// (0, NaN); else (count, score_func(rows, **score_func_kwargs))) without a
// Python call of it per segment.
bool scores_as_base(py::handle self) {
    return tables::keeps_native_method(self, "_evaluate_segment", "SlicingTestBase._evaluate_segment",
                                       self_module.name);
}

Evaluation read_evaluation(qv::Args& a) {
    Evaluation e;
    e.self = a.self();
    e.X = a["X"];
    e.dataset = a["dataset"];
    e.features = a["features"];
    e.features_idx = a["features_idx"];
    e.bins_dict = a["bins_dict"];
    e.metric = a["metric"];
    e.threshold = a["threshold"];
    e.score_func = a["score_func"];
    e.chart_name = a.is_none("name") ? py::object(e.self.attr("name")) : a["name"];
    e.score_kwargs = py::reinterpret_borrow<py::dict>(a["score_func_kwargs"]);
    e.clashing = py::none();
    for (auto kv : e.score_kwargs)
        if (equals(kv.first, "score_func") || equals(kv.first, "sample_idx")) {
            e.clashing = py::reinterpret_borrow<py::object>(kv.first);
            break;
        }
    e.base_scoring = scores_as_base(e.self);
    return e;
}

py::object feature_at(const Evaluation& e, int k) { return item(e.features, py::int_(k)); }
py::object type_at(const Evaluation& e, int k) {
    return item(e.self.attr("dataset").attr("all_feature_types"), item(e.features_idx, py::int_(k)));
}
py::object column_at(const Evaluation& e, int k) {
    return sg::column(e.X, item(e.features_idx, py::int_(k)).cast<std::size_t>());
}

// What the base's _evaluate_segment gives for `rows`: (0, NaN) without
// rows, else (count, score_func(rows, **kwargs)).
std::pair<py::object, py::object> score_rows(py::handle score_func, py::handle rows, py::handle kwargs) {
    const std::size_t count = py::len(rows);
    if (count == 0) return {py::int_(0), sg::np().attr("nan")};
    py::dict kw;
    if (PyDict_Update(kw.ptr(), kwargs.ptr()) < 0) throw py::error_already_set();
    py::object score = qv::steal_checked(PyObject_Call(score_func.ptr(), py::make_tuple(rows).ptr(), kw.ptr()));
    return {py::int_(count), score};
}

// (count, score) of the rows, through the instance's _evaluate_segment
// (done here when it is the base's). The score function's arguments may not
// take the method's own names.
std::pair<py::object, py::object> evaluate(const Evaluation& e, py::object rows) {
    if (!e.clashing.is_none())
        qv::raise(PyExc_TypeError, "_evaluate_segment() got multiple values for argument " + repr_text(e.clashing) +
                                       "; the score function's arguments may not be named score_func or sample_idx.");
    if (e.base_scoring) return score_rows(e.score_func, rows, e.score_kwargs);
    py::dict kw;
    kw["score_func"] = e.score_func;
    kw["sample_idx"] = std::move(rows);
    for (auto kv : e.score_kwargs) kw[kv.first] = kv.second;
    py::tuple result = call_kw(e.self.attr("_evaluate_segment"), kw);
    return {result[0], result[1]};
}

py::array_t<std::int64_t> no_rows() { return py::array_t<std::int64_t>(0); }

[[noreturn]] void unsliceable(py::handle feature, py::handle type) {
    qv::raise(PyExc_ValueError, "Feature " + repr_text(feature) + " has type " + repr_text(type) +
                                    ", which cannot be sliced; slice numerical, categorical or date features.");
}

// ---- numerical and date segments ----

// The segments of a numerical or date feature: the intervals between
// consecutive edges of its bins_dict entry.
struct EdgeAxis {
    py::object edges;  // the entry as stored
    std::size_t length = 0;
    sg::I64 codes;  // segment number of every row
    py::list labels;
};

// Edge i as stored; for a date, as a timestamp.
py::object edge_at(py::handle edges, std::size_t i, Kind kind) {
    py::object edge = item(edges, py::int_(i));
    return kind == Kind::date ? sg::pd().attr("Timestamp")(edge) : edge;
}

// "[lo, hi)", the last segment "[lo, hi]": two decimals, or a date's calendar day.
py::str segment_label(py::handle lo, py::handle hi, Kind kind, bool last) {
    const char* format = kind == Kind::date ? "%0.10s, %0.10s" : "%0.2f, %0.2f";
    py::str inner = py::str(format).attr("__mod__")(py::make_tuple(lo, hi));
    return py::str("[" + inner.cast<std::string>() + (last ? "]" : ")"));
}

EdgeAxis edge_axis(py::handle feature, py::handle column, py::handle edges, Kind kind) {
    const std::size_t n_edges = py::len(edges);
    if (n_edges < 2)
        qv::raise(PyExc_ValueError, "Feature " + repr_text(feature) + " has " + std::to_string(n_edges) +
                                        " bin edge(s) in bins_dict, so it has no segment; give it at least two "
                                        "edges (a constant column binned by 'quantile' has one: bin it with "
                                        "'uniform' or 'precompute').");
    EdgeAxis axis;
    axis.edges = py::reinterpret_borrow<py::object>(edges);
    axis.length = n_edges - 1;
    axis.codes = sg::edge_codes(column, edges, kind == Kind::date);
    for (std::size_t i = 0; i < axis.length; ++i)
        axis.labels.append(
            segment_label(edge_at(edges, i, kind), edge_at(edges, i + 1, kind), kind, i + 1 == axis.length));
    return axis;
}

py::dict edge_description(py::handle type, const EdgeAxis& axis, std::size_t i, Kind kind) {
    py::dict d;
    d["type"] = type;
    d["lower"] = edge_at(axis.edges, i, kind);
    d["upper"] = edge_at(axis.edges, i + 1, kind);
    return d;
}

// ---- categorical segments ----

// The categories of a bins_dict entry: the distinct non-missing ones
// (`keys`, which the rows are matched against by value), each category's
// key (-1 for a missing one, which matches no row), and each key's last
// position in the entry.
struct Categories {
    py::object entry;
    std::size_t length = 0;
    py::list keys;
    std::vector<std::int64_t> key_of, last_position;
};

Categories categories_of(py::handle feature, py::handle entry) {
    Categories c;
    c.entry = py::reinterpret_borrow<py::object>(entry);
    py::dict key_index;
    for (py::handle category : entry) {
        const std::size_t position = c.length++;
        if (sg::is_missing(category)) {
            c.key_of.push_back(-1);
            continue;
        }
        if (!key_index.contains(category)) {
            key_index[category] = py::int_(py::len(c.keys));
            c.keys.append(category);
            c.last_position.push_back(0);
        }
        const std::int64_t key = key_index[category].cast<std::int64_t>();
        c.key_of.push_back(key);
        c.last_position[key] = static_cast<std::int64_t>(position);
    }
    if (c.length == 0)
        qv::raise(PyExc_ValueError, "Feature " + repr_text(feature) +
                                        " has no category in bins_dict, so it has no "
                                        "segment; give it its categories (get_slicing_bins lists them).");
    return c;
}

py::list category_texts(const Categories& c) {
    py::list texts;
    for (py::handle category : c.entry) texts.append(py::str(category));
    return texts;
}

// ---- the three evaluators ----

py::tuple eval_1d_categorical(qv::Args& a) {
    Evaluation e = read_evaluation(a);
    py::object feature = feature_at(e, 0);
    Categories c = categories_of(feature, item(e.bins_dict, feature));
    sg::Groups groups = sg::group(sg::category_codes(column_at(e, 0), c.keys), py::len(c.keys));

    py::list records, scores, counts;
    std::size_t position = 0;
    for (py::handle category : c.entry) {
        const std::int64_t key = c.key_of[position++];
        py::object rows = key < 0 ? py::object(no_rows()) : py::object(groups.rows_of(key));
        auto [count, score] = evaluate(e, rows);
        py::dict info;
        info[feature] = category;
        py::dict record;
        record["Feature"] = feature;
        record["Segment"] = category;
        record["Size"] = count;
        record[e.metric] = score;
        record["Sample_ID"] = rows;
        record["Sample_Dataset"] = e.dataset;
        record["Segment_Info"] = info;
        record["Threshold"] = e.threshold;
        records.append(record);
        scores.append(score);
        counts.append(count);
    }
    py::object options = e.self.attr("_visualize_1D_categorical")(
        "scores"_a = sg::np().attr("asarray")(scores), "ticks"_a = sg::np().attr("asarray")(category_texts(c)),
        "counts"_a = sg::np().attr("asarray")(counts), "threshold"_a = e.threshold, "feature_name"_a = feature,
        "name"_a = e.chart_name, "metric"_a = e.metric);
    return py::make_tuple(records, options);
}

py::tuple eval_1d_numerical(qv::Args& a) {
    Evaluation e = read_evaluation(a);
    py::object feature = feature_at(e, 0), type = type_at(e, 0);
    const Kind kind = sg::kind_of(type);
    EdgeAxis axis = edge_axis(feature, column_at(e, 0), item(e.bins_dict, feature), kind);
    sg::Groups groups = sg::group(axis.codes, axis.length);

    py::list records, scores, counts;
    for (std::size_t i = 0; i < axis.length; ++i) {
        py::object rows = groups.rows_of(i);
        auto [count, score] = evaluate(e, rows);
        py::dict info;
        info[feature] = edge_description(type, axis, i, kind);
        py::dict record;
        record["Feature"] = feature;
        record["Segment"] = axis.labels[i];
        record["Size"] = count;
        record[e.metric] = score;
        record["Sample_ID"] = rows;
        record["Sample_Dataset"] = e.dataset;
        record["Segment_Info"] = info;
        record["Threshold"] = e.threshold;
        records.append(record);
        scores.append(score);
        counts.append(count);
    }
    py::object options = e.self.attr("_visualize_1D_numerical")(
        "scores"_a = sg::np().attr("asarray")(scores), "ticks"_a = sg::np().attr("asarray")(axis.labels),
        "counts"_a = sg::np().attr("asarray")(counts), "threshold"_a = e.threshold, "feature_name"_a = feature,
        "name"_a = e.chart_name, "metric"_a = e.metric);
    return py::make_tuple(records, options);
}

// One axis of the grid: the segment number of every row (-1: none), the
// labels, and a description of each segment for "Segment_Info".
struct GridAxis {
    py::object feature, type;
    Kind kind = Kind::other;
    std::size_t length = 0;
    sg::I64 codes;
    py::list labels;
    std::optional<EdgeAxis> edges;  // numerical and date axes

    py::dict description(std::size_t s) const {
        if (edges) return edge_description(type, *edges, s, kind);
        py::dict d;
        d["type"] = type;
        d["value"] = py::int_(s);
        return d;
    }
};

// Rows of a categorical column go to the last position of their category
// in the entry; a missing value goes nowhere, and a value the categories
// lack is refused.
sg::I64 category_positions(py::handle feature, py::handle column, const Categories& c) {
    sg::I64 keys = sg::category_codes(column, c.keys);
    py::array_t<bool> missing = py::array_t<bool>::ensure(sg::pd().attr("isna")(column));
    sg::I64 positions(keys.size());
    const std::int64_t* key = keys.data();
    std::int64_t* out = positions.mutable_data();
    const bool* absent = missing.data();
    const py::ssize_t n = keys.size();
    for (py::ssize_t r = 0; r < n; ++r) {
        if (key[r] >= 0) {
            out[r] = c.last_position[key[r]];
            continue;
        }
        if (!absent[r]) {
            py::object value = py::object(sg::np().attr("asarray")(column))[py::int_(r)];
            qv::raise(PyExc_KeyError, "Feature " + repr_text(feature) + " holds the value " + repr_text(value) +
                                          ", which is not among its categories in bins_dict; add it to them or bin "
                                          "the feature again with get_slicing_bins.");
        }
        out[r] = -1;
    }
    return positions;
}

GridAxis grid_axis(const Evaluation& e, int k) {
    GridAxis axis;
    axis.feature = feature_at(e, k);
    axis.type = type_at(e, k);
    axis.kind = sg::kind_of(axis.type);
    py::object column = column_at(e, k), entry = item(e.bins_dict, axis.feature);
    switch (axis.kind) {
        case Kind::categorical: {
            Categories c = categories_of(axis.feature, entry);
            axis.length = c.length;
            axis.codes = category_positions(axis.feature, column, c);
            axis.labels = category_texts(c);
            break;
        }
        case Kind::numerical:
        case Kind::date:
            axis.edges = edge_axis(axis.feature, column, entry, axis.kind);
            axis.length = axis.edges->length;
            axis.codes = axis.edges->codes;
            axis.labels = axis.edges->labels;
            break;
        case Kind::other:
            unsliceable(axis.feature, axis.type);
    }
    return axis;
}

py::array_t<double> float_counts(const GridAxis& axis) {
    const std::vector<std::int64_t> counts = sg::counts(axis.codes, axis.length);
    py::array_t<double> out(static_cast<py::ssize_t>(counts.size()));
    for (std::size_t s = 0; s < counts.size(); ++s) out.mutable_at(s) = static_cast<double>(counts[s]);
    return out;
}

// The selected range of the colour scale: from the threshold into the side
// on which segments are weak, 0.1 beyond the most extreme score (NaN when
// no cell has a score).
py::object colour_range(py::handle scores, py::handle threshold, py::handle score_sign) {
    if (threshold.is_none()) return py::none();
    const sg::F64 s = sg::F64::ensure(scores);
    const bool better_up = qv::greater(score_sign, py::int_(0));
    double extreme = NAN;
    for (py::ssize_t i = 0; i < s.size(); ++i) {
        const double v = s.data()[i];
        if (std::isnan(v)) continue;
        if (std::isnan(extreme) || (better_up ? v < extreme : v > extreme)) extreme = v;
    }
    py::object t = py::reinterpret_borrow<py::object>(threshold);
    return better_up ? pair(py::float_(extreme - 0.1), t) : pair(t, py::float_(extreme + 0.1));
}

py::tuple eval_2d(qv::Args& a) {
    Evaluation e = read_evaluation(a);
    const GridAxis rows = grid_axis(e, 0), columns = grid_axis(e, 1);
    sg::Groups cells = sg::group(rows.codes, rows.length, columns.codes, columns.length);
    py::object scores = sg::np().attr("full")(py::make_tuple(rows.length, columns.length), sg::np().attr("nan"));

    py::list records;
    for (std::size_t i = 0; i < rows.length; ++i) {
        for (std::size_t j = 0; j < columns.length; ++j) {
            const std::size_t cell = i * columns.length + j;
            py::object members = cells.rows_of(cell);
            auto [count, score] = evaluate(e, members);
            scores[py::make_tuple(i, j)] = score;
            py::dict info;
            info[rows.feature] = rows.description(i);
            info[columns.feature] = columns.description(j);
            py::dict record;
            record["Feature1"] = rows.feature;
            record["Segment1"] = rows.labels[i];
            record["Feature2"] = columns.feature;
            record["Segment2"] = columns.labels[j];
            record["Size"] = count;
            record[e.metric] = score;
            record["Sample_ID"] = members;
            record["Sample_Dataset"] = e.dataset;
            record["Segment_Info"] = info;
            record["Threshold"] = e.threshold;
            records.append(record);
        }
    }
    py::object options =
        e.self.attr("_visualize_2D")("scores"_a = scores, "ticks"_a = pair(rows.labels, columns.labels),
                                     "counts"_a = pair(float_counts(rows), float_counts(columns)),
                                     "map_range"_a = colour_range(scores, e.threshold, a["score_sign"]),
                                     "feature_names"_a = e.features, "name"_a = e.chart_name, "metric"_a = e.metric);
    return py::make_tuple(records, options);
}

// ======================================================================
// Weak segments, the table, and the run.

using tables::kRecordOnly;
using tables::kept_columns;

// The records as a table without the record-only columns, numbered from 0,
// sorted by `key`. Records that are all dicts are read into the kept
// columns only, so the row arrays and segment descriptions are never
// copied into columns that are dropped.
py::object sorted_record_table(py::handle records, py::handle key, bool ascending) {
    py::list kept = kept_columns(records);
    if (py::len(kept) > 0) return tables::sorted_table(records, kept, key, ascending, false);
    py::object table = frames::of_records(records);
    py::list dropped;
    for (const char* column : kRecordOnly)
        if (contains(table.attr("columns"), column)) dropped.append(py::str(column));
    if (py::len(dropped) > 0) table = frames::renumbered(table.attr("drop")("columns"_a = dropped));
    return frames::sorted_by(table, key, ascending);
}

py::object identify_segment(qv::Args& a) {
    py::object records = a["res_value"], sign = a["score_sign"], threshold = a["threshold"], key = a["score_key"];
    tables::flag_weak(records, sign, threshold, key);
    return sorted_record_table(records, key, qv::greater(sign, py::int_(0)));
}

py::object evaluate_segment(qv::Args& a) {
    auto [count, score] = score_rows(a["score_func"], a["sample_idx"], a["score_func_kwargs"]);
    return py::make_tuple(count, score);
}

// features as a list of distinct names, first occurrence first; a lone
// text is one name and None entries are dropped.
py::list distinct_features(py::handle features) {
    py::list names;
    if (py::isinstance<py::str>(features)) {
        names.append(features);
        return names;
    }
    for (py::handle f : features)
        if (!f.is_none() && !contains(names, f)) names.append(f);
    return names;
}

py::list positions_of(py::handle dataset, const py::list& features) {
    py::list all = py::list(dataset.attr("all_feature_names"));
    py::list positions;
    for (py::handle f : features) {
        if (!contains(all, f))
            qv::raise(PyExc_ValueError, "Feature " + repr_text(f) + " is not a feature of the data set; choose among " +
                                            repr_text(all) + ".");
        positions.append(all.attr("index")(f));
    }
    return positions;
}

py::tuple run(qv::Args& a) {
    py::object self = a.self();
    py::list features = distinct_features(a["features"]);
    py::list positions = positions_of(self.attr("dataset"), features);

    py::dict kw;
    for (const char* name : {"X", "dataset", "bins_dict", "metric", "threshold", "score_func"}) kw[name] = a[name];
    kw["features"] = features;
    kw["features_idx"] = positions;
    py::dict extra = py::reinterpret_borrow<py::dict>(a["score_func_kwargs"]);
    for (auto kv : extra) {
        if (kw.contains(kv.first))
            qv::raise(PyExc_TypeError, "_run() got multiple values for argument " + repr_text(kv.first) + ".");
        kw[kv.first] = kv.second;
    }

    py::object evaluated;
    if (py::len(features) == 1) {
        py::object type = item(self.attr("dataset").attr("all_feature_types"), positions[0]);
        switch (sg::kind_of(type)) {
            case Kind::categorical:
                evaluated = call_kw(self.attr("_eval_1D_categorical"), kw);
                break;
            case Kind::numerical:
            case Kind::date:
                evaluated = call_kw(self.attr("_eval_1D_numerical"), kw);
                break;
            case Kind::other:
                unsliceable(features[0], type);
        }
    } else if (py::len(features) == 2) {
        kw["score_sign"] = a["score_sign"];
        evaluated = call_kw(self.attr("_eval_2D"), kw);
    } else {
        qv::raise(PyExc_ValueError, "features must name one or two features to slice along; got " +
                                        std::to_string(py::len(features)) + " distinct: " + repr_text(features) + ".");
    }
    py::object records = evaluated[py::int_(0)], options = evaluated[py::int_(1)];
    py::object table = self.attr("_identify_segment")("res_value"_a = records, "score_sign"_a = a["score_sign"],
                                                      "threshold"_a = a["threshold"], "score_key"_a = a["metric"]);
    return py::make_tuple(records, table, options);
}

// ======================================================================
// The class.

constexpr const char* kEvalParams =
    "self, X, dataset, features, features_idx, bins_dict, metric: str, threshold: Union[float, int], score_func, "
    "name: str = None, **score_func_kwargs";

py::object make_class() {
    py::object test_base = qv::import_from(kTestBaseModule, "TestBase");
    qv::ClassBuilder cls(self_module.name, kClassName, py::make_tuple(test_base), docs::kClass);
    cls.method("__init__", "self, dataset, model",
               [](qv::Args& a) { a.super().attr("__init__")("dataset"_a = a["dataset"], "model"_a = a["model"]); });
    cls.staticmethod("_visualize_1D_categorical",
                     "scores, ticks, counts, feature_name, name: str, threshold: Union[float, int] = None, "
                     "metric: str = None",
                     visualize_1d_categorical, docs::kVisualize1D);
    cls.staticmethod("_visualize_1D_numerical",
                     "scores, ticks, counts, feature_name, name: str, grid_size: int = 1000, "
                     "threshold: Union[float, int] = None, metric: str = None",
                     visualize_1d_numerical, docs::kVisualize1D);
    cls.staticmethod("_visualize_2D",
                     "scores, ticks, counts, feature_names, name: str, map_range: Union[list, tuple] = None, "
                     "metric: str = None",
                     visualize_2d, docs::kVisualize2D);
    cls.staticmethod("_visualize_1D_categorical_multi",
                     "scores, ticks, counts, labels, feature_name, name: str, threshold: Union[float, int] = None, "
                     "metric: str = None",
                     visualize_1d_categorical_multi, docs::kVisualizeMulti);
    cls.staticmethod("_visualize_1D_numerical_multi",
                     "scores, ticks, counts, labels, feature_name, name: str, grid_size: int = 1000, "
                     "threshold: Union[float, int] = None, metric: str = None",
                     visualize_1d_numerical_multi, docs::kVisualizeMulti);
    cls.staticmethod("_evaluate_segment", "score_func, sample_idx, **score_func_kwargs", evaluate_segment,
                     docs::kEvaluateSegment);
    cls.method("_eval_1D_categorical", kEvalParams, eval_1d_categorical, docs::kEval1D);
    cls.method("_eval_1D_numerical", kEvalParams, eval_1d_numerical, docs::kEval1D);
    cls.method("_eval_2D",
               "self, X, dataset, features, features_idx, bins_dict, metric: str, threshold: Union[float, int], "
               "score_sign, score_func, name: str = None, **score_func_kwargs",
               eval_2d, docs::kEval2D);
    cls.staticmethod("_identify_segment", "res_value, score_sign, threshold, score_key", identify_segment,
                     docs::kIdentifySegment);
    cls.method("_run",
               "self, X, dataset, features, bins_dict, metric: str, threshold: Union[float, int], score_sign, "
               "score_func, **score_func_kwargs",
               run, docs::kRun);
    return cls.build();
}

// The class, made on the first lookup and kept in the module's namespace,
// where later lookups find it without coming here.
py::object lookup(qv::Args& a) {
    py::object name = a["name"];
    py::module_ mod = self_module();
    if (!equals(name, kClassName))
        qv::raise(PyExc_AttributeError,
                  "module '" + std::string(self_module.name) + "' has no attribute " + repr_text(name));
    py::object made = make_class();
    // Another thread may have made it while this one imported: keep the first.
    PyObject* kept = PyDict_SetDefault(mod.attr("__dict__").ptr(), py::str(kClassName).ptr(), made.ptr());
    if (!kept) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(kept);
}

}  // namespace

QV_MODULE(self_module.name) {
    m.doc(docs::kModuleDoc);
    py::list exported;
    exported.append(py::str(kClassName));
    m.set("__all__", exported);
    // Introspection (dir, inspect.getmembers) lists the class only once it is
    // made, so it never trips on a test base that is not built yet.
    m.def("__getattr__", "name", lookup);
}

}  // namespace quorvel::testsuite::utils::slicing_base
