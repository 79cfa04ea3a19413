// WeaknessRegion: where in the input space one model performs worst. Each
// sample of the main split gets a geometry score (an adversarial-forest
// density) and an out-of-fold mutual-information score; both are cut into
// equal-frequency bins, the model's metric is taken per cell of the grid on
// the train and the test rows, the worst cells are weak, and the features
// are ranked by the Jensen-Shannon distance between the weak test rows and
// the other test rows.
#include "prelude.hpp"
#include "runtime/keyword_calls.hpp"
#include "quorvel/testsuite/diagnose/run_steps.hpp"
#include "runtime/imports.hpp"

#include <cmath>

namespace quorvel::testsuite::diagnose::weakness_region {

namespace {

namespace steps = run_steps;
namespace keyword_calls = qv::keyword_calls;

// This one text serves both as the signature of "run" and, through parameter_names, as the list of
// arguments recorded with the result, so a parameter added here reaches both.
const char* const kRunParams =
    "self, train_dataset='train', test_dataset='test', metric=None, geometry_method='arf', bins=10, "
    "weak_fraction=0.2, top_n_features=10, min_count=20, geometry_n_estimators=120, geometry_max_depth=12, "
    "geometry_min_samples_leaf=20, geometry_num_trees=30, geometry_max_iters=10, mi_n_estimators=200, "
    "mi_max_depth=0, mi_min_samples_leaf=10, mi_n_splits=5, random_state=0";

using qv::np;
using qv::pd;
py::object builtins() { return qv::import_owned("builtins"); }
py::object all_rows() { return py::slice(py::none(), py::none(), py::none()); }

// The rows of the main split that form one side: "train" or "test" the
// main-split rows holding that split's samples (matched by table position,
// so inactive samples shift nothing), "main" every row.
py::object side_mask(py::handle ds, py::handle side, py::ssize_t n_main) {
    // With "main" the mask is true for every row, so the two sides may overlap: choosing "main"
    // twice scores train and test on the same samples.
    if (qv::equals(side, "main")) return np().attr("ones")(n_main, "dtype"_a = "bool");
    const char* idx = qv::equals(side, "train") ? "train_idx" : "test_idx";
    // The mask has one entry per active sample, in the order of active_sample_idx, and is later
    // used to index rows of X. Active positions [0, 2, 5] against a split of [0, 1, 5] give [true,
    // false, true].
    return np().attr("isin")(np().attr("asarray")(ds.attr("active_sample_idx")), np().attr("asarray")(ds.attr(idx)));
}

// Called for both arguments before any data is read. side_mask depends on it: there, any value
// other than "main" or "train" would be taken as "test". The string check comes first so that
// other objects are not compared with text.
void check_side(py::handle side, const char* argument) {
    if (py::isinstance<py::str>(side) &&
        (qv::equals(side, "train") || qv::equals(side, "test") || qv::equals(side, "main")))
        return;
    qv::raise(PyExc_ValueError, std::string(argument) + " must be \"train\", \"test\" or \"main\" (the rows of the "
                                                        "main split that form this side); got " +
                                    steps::quoted(side) + ".");
}

// Text categories as ordinal codes of their sorted text; other columns as
// float64. A numeric table is returned as float64 unchanged.
py::object numeric_matrix(py::handle X) {
    py::object array = np().attr("asarray")(X);
    if (py::str(array.attr("dtype").attr("kind")).cast<std::string>() != "O")
        return np().attr("asarray")(array, "dtype"_a = "float64");
    // The frame is built from a bare array, so its labels are the positions 0, 1, 2 and so on;
    // they are unique, and frame[label] gives a single column even where feature names repeat.
    py::object frame = pd().attr("DataFrame")(array);
    py::list columns;
    for (py::handle label : frame.attr("columns")) {
        py::object column = frame[label];
        // Values that cannot be parsed become NaN here. A column counts as text when a value that
        // was present turned into NaN; missing values alone do not make it text. So ["1", None,
        // "2"] stays numeric, while ["1", "a"] is coded.
        py::object numeric = pd().attr("to_numeric")(column, "errors"_a = "coerce");
        const bool text = qv::truthy((numeric.attr("isna")() & column.attr("notna")()).attr("any")());
        if (text) {
            py::object as_text = column.attr("astype")("str");
            // return_inverse gives each row the index of its text among the sorted distinct texts:
            // ["b", "a", "b"] becomes 1, 0, 1. One unparsable entry switches the whole column to
            // text order, so ["10", "9", "x"] becomes 0, 1, 2.
            py::tuple codes(np().attr("unique")(as_text.attr("to_numpy")(), "return_inverse"_a = true));
            numeric = np().attr("asarray")(codes[1], "dtype"_a = "float64");
        }
        columns.append(np().attr("asarray")(numeric, "dtype"_a = "float64"));
    }
    // column_stack raises on an empty list, so a table without columns is answered with an array
    // that still has the right number of rows.
    if (!py::len(columns)) return np().attr("empty")(py::make_tuple(py::len(frame), 0), "dtype"_a = "float64");
    return np().attr("column_stack")(columns);
}

// The geometry frame: the main split named by its features; from an object
// table the columns the data set types as numerical enter as float64 (as
// object both scorers would take them for categories).
py::object geometry_frame(py::handle ds, py::handle X, py::handle names) {
    py::object frame = pd().attr("DataFrame")(X, "columns"_a = names);
    if (py::str(np().attr("asarray")(X).attr("dtype").attr("kind")).cast<std::string>() != "O") return frame;
    // One astype over a mapping: an item assignment made from C++ looks
    // chained to pandas (it counts references) and warns.
    py::object numerical = ds.attr("feature_names_numerical");
    py::dict types;
    // Names missing from the mapping keep their object type, which is how the remaining columns
    // reach the scorers as categories.
    for (py::handle name : names)
        if (qv::contains(numerical, name)) types[name] = py::str("float64");
    return frame.attr("astype")(types);
}

// Builds the scorer but does not fit it; score_samples needs just fit and score_dataframe from
// either kind. Each method reads its own geometry_ settings and ignores those of the other, and
// both share random_state.
py::object geometry_scorer(qv::Args& a) {
    py::object method = a["geometry_method"];
    if (qv::equals(method, "arf"))
        return qv::import_from("quorvel.testsuite.utils.amif.arf_scorer", "ARFScorer")(
            "num_trees"_a = a["geometry_num_trees"], "max_iters"_a = a["geometry_max_iters"],
            "random_state"_a = a["random_state"]);
    if (qv::equals(method, "carf"))
        return qv::import_from("quorvel.testsuite.utils.amif.carf", "CARF")(
            "n_estimators"_a = a["geometry_n_estimators"], "max_depth"_a = a["geometry_max_depth"],
            "min_samples_leaf"_a = a["geometry_min_samples_leaf"], "random_state"_a = a["random_state"]);
    qv::raise(PyExc_ValueError,
              "geometry_method must be 'arf' or 'carf', got '" + py::str(method).cast<std::string>() + "'");
}

py::object mi_scorer(qv::Args& a, py::handle ds) {
    py::object depth = a["mi_max_depth"];
    // A depth of 0 is translated to None, meaning no limit; other values pass through as given.
    // Python's bool is a kind of int, so without the bool check False would also be read as 0.
    if (py::isinstance<py::int_>(depth) && !py::isinstance<py::bool_>(depth) && depth.cast<long>() == 0)
        depth = py::none();
    const char* name = steps::is_classification(ds) ? "RFMIClassifier" : "RFMIRegressor";
    return qv::import_from("quorvel.testsuite.utils.amif.rf_mi", name)(
        "n_estimators"_a = a["mi_n_estimators"], "max_depth"_a = depth, "min_samples_leaf"_a = a["mi_min_samples_leaf"],
        "n_splits"_a = a["mi_n_splits"], "random_state"_a = a["random_state"]);
}

// Everything the run computes, read by the charts and the table.
struct Run {
    // X, X_numeric, y, both masks and the predictions are aligned row by row with the main split;
    // reordering or filtering one of them alone would break the indexing in the steps below.
    py::object metric, X, X_numeric, y, feature_names, train_mask, test_mask, score_func, predictions;
    // 1 means that a higher metric is better; any other value is handled as lower is better, both
    // in mark_weak and in the order of cell_table.
    long score_sign = 1;
    // The bin arrays hold one integer per sample and are used directly as grid indices, so they
    // have to lie between 0 and bins - 1.
    py::object geom_scores, mi_scores, mi_importances, g_bins, m_bins;
    long bins = 10;
    // The grids are bins by bins and indexed [geometry bin, MI bin]. weak_samples instead has one
    // flag per main-split row, train rows included.
    py::object train_heat, test_heat, count_heat, cutoff, weak_heat, weak_bins, weak_samples;
    // Both counts cover test rows only. mi_fi is the copy of mi_importances that run scales to sum
    // to 1.
    py::object n_weak, n_total, js_ranking, mi_fi;
};

// One cell's metric on the given rows, when they are at least min_count.
double cell_metric(const Run& r, py::handle rows, py::handle min_count) {
    // The limit applies to each side separately. With min_count 20, a cell holding 22 train rows
    // and 8 test rows gets a train metric but NaN for test, and so cannot become weak.
    if (qv::less(py::int_(py::len(rows)), min_count)) return std::nan("");
    // The predictions were made once for the whole split and are subset here, so scoring a cell
    // does not call the model again.
    return qv::as_float(r.score_func("y"_a = r.y[rows], "prediction"_a = r.predictions[rows])).cast<double>();
}

// The grid from one grouping pass over the cell codes g * B + m: the rows of
// every cell (row-major, ascending), their count, then the train and test
// metric of each populated cell.
void fill_grid(Run& r, py::handle min_count) {
    const long B = r.bins;
    // The resulting list is read by cell code, so its order must match the division and remainder
    // below.
    py::list cells = qv::import_from("quorvel.testsuite.utils.slicing_utils", "_segment_rows")(r.g_bins, B, r.m_bins, B);
    r.train_heat = np().attr("full")(py::make_tuple(B, B), std::nan(""));
    r.test_heat = np().attr("full")(py::make_tuple(B, B), std::nan(""));
    r.count_heat = np().attr("zeros")(py::make_tuple(B, B), "dtype"_a = "int64");
    for (long c = 0; c < B * B; ++c) {
        py::object rows = cells[static_cast<std::size_t>(c)];
        // An empty cell keeps the initial NaN metrics and the count 0, which is what makes
        // cell_table leave it out.
        if (!py::len(rows)) continue;
        // Undoes the cell code g * B + m: with B = 10, code 37 is geometry bin 3 and MI bin 7.
        py::tuple at = py::make_tuple(c / B, c % B);
        // Counts all main-split rows of the cell. This can differ from train plus test rows, as a
        // sample may belong to neither side or to both.
        r.count_heat[at] = py::int_(py::len(rows));
        // rows holds positions, so the mask is looked up at those positions and then filters them:
        // rows [2, 5, 9] with mask values true, false, true there leave [2, 9].
        r.train_heat[at] = cell_metric(r, rows[r.train_mask[rows]], min_count);
        r.test_heat[at] = cell_metric(r, rows[r.test_mask[rows]], min_count);
    }
}

// Weak cells: test metric at or beyond the weak_fraction quantile of the
// cells' test metrics, on the worse side of score_sign; none without any.
void mark_weak(Run& r, py::handle weak_fraction) {
    // Cells without a test metric are taken out before the quantile, since a single NaN would make
    // the cutoff NaN.
    py::object valid = np().attr("logical_not")(np().attr("isnan")(r.test_heat));
    py::object valid_test = r.test_heat[valid];
    // When no cell has enough test rows the cutoff is NaN and nothing is weak; the ranking then
    // comes back empty and run still completes.
    if (!py::len(valid_test)) {
        r.cutoff = py::float_(std::nan(""));
        r.weak_heat = np().attr("zeros")(py::make_tuple(r.bins, r.bins), "dtype"_a = "bool");
    } else if (r.score_sign == 1) {
        // Higher is better, so the low tail is weak. For cell metrics 0.5, 0.6, 0.7, 0.8, 0.9 and
        // a fraction of 0.2 the interpolated cutoff is 0.58, which marks only the 0.5 cell. Cells
        // equal to the cutoff count too, so ties can push the weak share above the fraction.
        r.cutoff = np().attr("quantile")(valid_test, weak_fraction);
        r.weak_heat = qv::rich_compare(r.test_heat, r.cutoff, Py_LE) & valid;
    } else {
        // Lower is better, so the quantile is mirrored to the high tail: errors 1, 2, 3, 4, 5 with
        // a fraction of 0.2 use the 0.8 quantile, 4.2, and only the cell with 5 is weak.
        r.cutoff = np().attr("quantile")(valid_test, py::float_(1.0) - qv::as_float(weak_fraction));
        r.weak_heat = qv::rich_compare(r.test_heat, r.cutoff, Py_GE) & valid;
    }
    py::list pairs;
    for (py::handle cell : np().attr("argwhere")(r.weak_heat).attr("tolist")()) {
        py::list gm(py::reinterpret_borrow<py::object>(cell));
        pairs.append(py::make_tuple(gm[0], gm[1]));
    }
    r.weak_bins = pairs;
    // Indexing the grid with both bin arrays at once gives each sample the flag of its own cell.
    // Train samples are flagged as well, so users of this mask combine it with test_mask.
    r.weak_samples = r.weak_heat[py::make_tuple(r.g_bins, r.m_bins)];
    r.n_weak = py::int_(np().attr("count_nonzero")(r.weak_samples & r.test_mask));
    r.n_total = py::int_(np().attr("count_nonzero")(r.test_mask));
}

// ---- Jensen-Shannon ranking ----------------------------------------------------

// The distance of one feature's weak and rest values over shared
// equal-width bins; non-finite values are left out, and a feature without a
// finite value in a group gets NaN.
double js_distance(py::handle weak, py::handle rest) {
    py::object w = weak[np().attr("isfinite")(weak)], r = rest[np().attr("isfinite")(rest)];
    if (!py::len(w) || !py::len(r)) return std::nan("");
    py::object values = np().attr("concatenate")(py::make_tuple(w, r));
    const long n = static_cast<long>(py::len(values));
    // The bin count is the square root of the pooled sample size, held between 10 and 50: 60
    // values give 7, raised to 10; 900 give 30; 10000 give 100, cut to 50.
    const long n_bins = std::min(50L, std::max(10L, static_cast<long>(std::floor(std::sqrt(static_cast<double>(n))))));
    double lo = np().attr("min")(values).cast<double>(), hi = np().attr("max")(values).cast<double>();
    // A feature with one constant value would give edges of zero width. Widening the range by 0.5
    // on each side puts both groups in the same bin, for a distance of 0.
    if (lo == hi) {
        lo -= 0.5;
        hi += 0.5;
    }
    // Both groups must be counted over these same edges, otherwise their bins could not be
    // compared one to one.
    py::object edges = np().attr("linspace")(lo, hi, n_bins + 1);
    auto density = [&](py::handle v) {
        py::object p = py::tuple(np().attr("histogram")(v, "bins"_a = edges, "density"_a = true))[0];
        // The small constant keeps each bin above zero, and the division turns the densities into
        // shares that sum to 1. With equal-width bins these are proportional to the counts, so
        // group size drops out.
        p = p + py::float_(1e-10);
        return p / p.attr("sum")();
    };
    // SciPy returns the distance, the square root of the divergence, with the natural logarithm: 0
    // for identical shares and about 0.83 for groups that share no bin.
    return qv::import_from("scipy.spatial.distance", "jensenshannon")(density(w), density(r)).cast<double>();
}

// Returns (name, distance) pairs. It is exposed as a static method and may be called without run,
// so it converts its array arguments itself.
py::object rank_features_by_js(qv::Args& a) {
    py::object X = np().attr("asarray")(a["X"], "dtype"_a = "float64");
    py::object weak_mask = np().attr("asarray")(a["weak_mask"], "dtype"_a = "bool");
    py::object rest_mask = np().attr("asarray")(a["rest_mask"], "dtype"_a = "bool");
    py::list rankings;
    // With either group empty there is nothing to compare, and the empty list makes draw_charts
    // skip the ranking chart and the feature distributions.
    if (!qv::truthy(np().attr("any")(weak_mask)) || !qv::truthy(np().attr("any")(rest_mask))) return rankings;
    std::vector<std::pair<double, py::object>> scored;
    std::size_t fidx = 0;
    for (py::handle name : a["feature_names"]) {
        // Names and columns are paired by position, so feature_names must follow the column order
        // of X.
        py::object column = X[py::make_tuple(all_rows(), py::int_(fidx++))];
        scored.emplace_back(js_distance(column[weak_mask], column[rest_mask]), py::reinterpret_borrow<py::object>(name));
    }
    // Largest first, NaN last; equal distances keep the feature order.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) {
        // A plain comparison with NaN is false both ways, which would break the consistent
        // ordering std::stable_sort requires. Here a number goes before NaN, and two NaNs count as
        // equal.
        if (std::isnan(x.first) || std::isnan(y.first)) return !std::isnan(x.first) && std::isnan(y.first);
        return x.first > y.first;
    });
    for (auto& [distance, name] : scored) rankings.append(py::make_tuple(name, py::float_(distance)));
    // The bound is passed on as a Python object, so a top_n of None keeps the full ranking and one
    // beyond its length is harmless.
    return rankings[builtins().attr("slice")(py::none(), a["top_n"])];
}

// ---- charts, table and result ----------------------------------------------------

// The setters in their fixed order, then the option document; precision
// below 0 leaves the tooltip alone.
py::object styled(py::object figure, py::handle x_name, py::handle y_name, int precision, py::handle title,
                  bool legend) {
    figure.attr("set_xaxis")("axis_name"_a = x_name);
    figure.attr("set_yaxis")("axis_name"_a = y_name);
    if (precision >= 0) figure.attr("set_tooltip")("precision"_a = precision);
    figure.attr("set_title")(title);
    if (legend) figure.attr("set_legend")();
    return figure.attr("render")();
}

py::object chart(const char* module, const char* name) { return steps::builder(module, name); }

py::list labels_of(const char* label, py::ssize_t n) {
    py::list out;
    for (py::ssize_t i = 0; i < n; ++i) out.append(label);
    return out;
}

// Two groups of one value array as layered density histograms.
py::object group_histogram(py::handle first, const char* first_label, py::handle second, const char* second_label,
                           py::handle x_name, py::handle title) {
    // The plot takes one value array and a parallel label array, so the labels must be appended in
    // the same order and number as the concatenated groups.
    py::object values = np().attr("concatenate")(py::make_tuple(first, second));
    py::list labels = labels_of(first_label, static_cast<py::ssize_t>(py::len(first)));
    for (py::handle l : labels_of(second_label, static_cast<py::ssize_t>(py::len(second)))) labels.append(l);
    py::object figure = chart("vistrel.plot.charts.histogramplot", "histplot")(
        "x"_a = values, "label"_a = np().attr("array")(labels), "bins"_a = 30, "stat"_a = "density",
        "multiple"_a = "layer");
    return styled(figure, x_name, py::str("Density"), -1, title, true);
}

py::object grid_map(py::handle matrix, py::handle bin_labels, int precision, py::handle title) {
    // The grids are stored geometry bin first; transposing puts the MI bin first, to match the x
    // axis named below.
    py::object figure = chart("vistrel.plot.charts.heatmapplot", "heatmap")(
        "data"_a = matrix.attr("T"), "row_names"_a = bin_labels, "col_names"_a = bin_labels);
    return styled(figure, py::str("MI Bin"), py::str("Geometry Bin"), precision, title, false);
}

py::object bars(py::list names, py::list values, const char* x_name, const char* title) {
    // Reverses the caller's own lists in place, because a py::list parameter refers to the same
    // Python list. The callers build fresh lists, largest first, and do not read them afterwards.
    names.attr("reverse")();
    values.attr("reverse")();
    py::object figure = chart("vistrel.plot.charts.barplot", "barplot")("x"_a = names, "y"_a = values,
                                                                         "orient"_a = "horizontal");
    return styled(figure, py::str(x_name), py::str("Feature"), 4, py::str(title), false);
}

// A class label's text: whole numbers as integers (1.0 gives "1"), any
// other label as its own text.
py::str class_name(py::handle label) {
    py::object value = py::reinterpret_borrow<py::object>(label);
    // A NumPy scalar is first turned into its plain Python value; a float32 label, for example,
    // would otherwise fail the float test and keep its decimal form. A label of 1.5 is left as
    // "1.5".
    if (py::isinstance(value, np().attr("generic"))) value = value.attr("item")();
    if (py::isinstance<py::float_>(value) && qv::truthy(value.attr("is_integer")()))
        return py::str(py::int_(value));
    return py::str(value);
}

py::object confusion_map(py::handle y, py::handle predicted, py::handle classes, py::handle names, const char* title) {
    // Passing the full class list fixes the size and order of the matrix even when the chosen rows
    // lack a class, so it fits the names and the two maps can be compared cell by cell.
    py::object cm = qv::import_from("sklearn.metrics", "confusion_matrix")(y, predicted, "labels"_a = classes);
    py::object figure = chart("vistrel.plot.charts.heatmapplot", "heatmap")(
        cm.attr("T"), "show_label"_a = true, "row_names"_a = names, "col_names"_a = names);
    return styled(figure, py::str("Predicted Label"), py::str("True Label"), 0, py::str(title), false);
}

py::str heat_title(py::handle metric, const char* side) {
    return py::str(py::str(metric).cast<std::string>() + " (" + side + ")");
}

// Reads the grids, the ranking and mi_fi, so it has to run after all of them are set. Charts that
// occur once have a plain text key; those made per feature or per group of rows have a tuple key.
py::dict draw_charts(const Run& r, py::handle ds, py::handle model, py::handle top_n) {
    py::dict options;
    py::list bin_labels;
    for (long b = 0; b < r.bins; ++b) bin_labels.append(py::str(std::to_string(b)));
    options["region_performance_train"] = grid_map(r.train_heat, bin_labels, 4, heat_title(r.metric, "Train"));
    options["region_performance_test"] = grid_map(r.test_heat, bin_labels, 4, heat_title(r.metric, "Test"));
    options["region_sample_count"] =
        grid_map(r.count_heat.attr("astype")("float64"), bin_labels, 0, py::str("Sample Count per Region"));
    if (py::len(r.js_ranking)) {
        py::list names, values;
        for (py::handle entry : r.js_ranking) {
            names.append(entry[py::int_(0)]);
            values.append(entry[py::int_(1)]);
        }
        options["js_divergence_ranking"] = bars(names, values, "JS Divergence", "Feature JS Divergence (Weak vs Rest)");
    }
    // argsort orders ascending, and the slice with step -1 turns that into largest first.
    py::object order = np().attr("argsort")(r.mi_fi)[py::slice(py::none(), py::none(), py::int_(-1))];
    py::list mi_names, mi_values;
    // tolist gives plain Python integers, which are needed because feature_names is a Python list.
    for (py::handle i : py::list(order[builtins().attr("slice")(py::none(), top_n)].attr("tolist")())) {
        mi_names.append(r.feature_names[i]);
        mi_values.append(qv::as_float(r.mi_fi[i]));
    }
    options["mi_importance_ranking"] = bars(mi_names, mi_values, "MI Importance", "MI Feature Importance");
    options["geometry_score_distribution"] =
        group_histogram(r.geom_scores[r.train_mask], "Train", r.geom_scores[r.test_mask], "Test",
                        py::str("Geometry Score"), py::str("Geometry Score Distribution"));
    options["mi_score_distribution"] = group_histogram(r.mi_scores[r.train_mask], "Train", r.mi_scores[r.test_mask],
                                                       "Test", py::str("MI Score"), py::str("MI Score Distribution"));
    // The same two groups that run passes to the ranking, so each distribution chart shows the
    // data behind its distance.
    py::object test_weak = r.weak_samples & r.test_mask;
    py::object test_rest = r.test_mask & np().attr("logical_not")(r.weak_samples);
    py::list names(r.feature_names);
    for (py::handle entry : r.js_ranking) {
        py::object name = entry[py::int_(0)];
        // The ranking carries names and not positions, so the column is found again by name, at
        // its first match. It is taken from X_numeric, which means a text feature is drawn by its
        // ordinal codes.
        py::object column = r.X_numeric[py::make_tuple(all_rows(), names.attr("index")(name))];
        py::object weak = column[test_weak], rest = column[test_rest];
        if (!py::len(weak) || !py::len(rest)) continue;
        // Applies the same finite filter as js_distance, so a feature ranked with NaN stays in the
        // ranking but gets no distribution chart.
        weak = weak[np().attr("isfinite")(weak)];
        rest = rest[np().attr("isfinite")(rest)];
        if (!py::len(weak) || !py::len(rest)) continue;
        options[py::make_tuple("feature_distribution", name)] = group_histogram(
            weak, "Weak", rest, "Rest", name, py::str("Distribution of " + py::str(name).cast<std::string>()));
    }
    if (steps::is_classification(ds)) {
        // The classes come from the whole main split rather than the test rows, so a class absent
        // from the test side still has its row and column.
        py::object classes = np().attr("unique")(r.y);
        py::list class_names;
        for (py::handle c : classes) class_names.append(class_name(c));
        // r.predictions holds whatever the metric's own prediction function returned, which need
        // not be class labels, so the labels are requested from the model here.
        py::object predicted = model.attr("predict")(r.X);
        options[py::make_tuple("confusion_matrix", "all_test")] = confusion_map(
            r.y[r.test_mask], predicted[r.test_mask], classes, class_names, "Confusion Matrix (All Test)");
        // Without weak test rows only the matrix for all test rows is drawn.
        if (np().attr("count_nonzero")(test_weak).cast<long>() > 0)
            options[py::make_tuple("confusion_matrix", "weak_test")] = confusion_map(
                r.y[test_weak], predicted[test_weak], classes, class_names, "Confusion Matrix (Weak Test)");
    }
    return options;
}

// One row per populated cell, worst test metric first; cells without a
// test metric last, as in every other table of the test suite.
py::object cell_table(const Run& r) {
    const std::string metric = py::str(r.metric).cast<std::string>();
    const std::string train_col = metric + " (Train)", test_col = metric + " (Test)";
    py::list rows;
    for (long g = 0; g < r.bins; ++g)
        for (long m = 0; m < r.bins; ++m) {
            py::tuple at = py::make_tuple(g, m);
            const long count = py::int_(r.count_heat[at]).cast<long>();
            if (count <= 0) continue;
            py::dict row;
            row["Geometry Bin"] = py::int_(g);
            row["MI Bin"] = py::int_(m);
            row[py::str(train_col)] = qv::as_float(r.train_heat[at]);
            row[py::str(test_col)] = qv::as_float(r.test_heat[at]);
            row["Sample Count"] = py::int_(count);
            row["Is Weak"] = py::bool_(qv::truthy(r.weak_heat[at]));
            rows.append(row);
        }
    py::object table = pd().attr("DataFrame")(rows);
    // A frame built from no rows has no columns, so sorting it by the test metric would raise.
    if (!py::len(rows)) return table;
    // Worst first means ascending for an accuracy (0.5 before 0.9) and descending for an error.
    // The stable sort keeps tied cells in grid order.
    table = table.attr("sort_values")(py::str(test_col), "ascending"_a = r.score_sign == 1, "kind"_a = "stable",
                                      "na_position"_a = "last");
    return table.attr("reset_index")("drop"_a = true);
}

// weak_sample_mask covers all main-split rows, whereas n_weak_samples counts test rows only, so
// summing the mask can give a larger number. The importances stored here are the scaled ones.
py::dict value_record(const Run& r) {
    py::dict v;
    v["geometry_scores"] = r.geom_scores;
    v["mi_scores"] = r.mi_scores;
    v["g_bins"] = r.g_bins;
    v["m_bins"] = r.m_bins;
    v["train_heat"] = r.train_heat;
    v["test_heat"] = r.test_heat;
    v["count_heat"] = r.count_heat;
    v["weak_bins"] = r.weak_bins;
    v["weak_sample_mask"] = r.weak_samples;
    v["js_ranking"] = r.js_ranking;
    v["mi_feature_importances"] = r.mi_fi;
    v["metric"] = r.metric;
    v["score_sign"] = py::int_(r.score_sign);
    v["cutoff"] = r.cutoff;
    v["n_weak_samples"] = r.n_weak;
    v["n_total_samples"] = r.n_total;
    return v;
}

// ---- run ------------------------------------------------------------------------

void read_main_split(Run& r, qv::Args& a, py::handle ds) {
    py::tuple xyw(ds.attr("get_X_y_data")("dataset"_a = "main"));
    r.X = xyw[0];
    // Flattens a one-column target so that row masks and the metric work on a plain vector.
    r.y = np().attr("ravel")(xyw[1]);
    r.feature_names = py::list(ds.attr("feature_names"));
    const py::ssize_t n_main = static_cast<py::ssize_t>(py::len(r.X));
    r.train_mask = side_mask(ds, a["train_dataset"], n_main);
    r.test_mask = side_mask(ds, a["test_dataset"], n_main);
    // The original X is kept beside the numeric copy: the model predicts on X, while the MI scorer
    // and the distance ranking need the codes.
    r.X_numeric = numeric_matrix(r.X);
}

void score_samples(Run& r, qv::Args& a, py::handle ds) {
    py::object frame = geometry_frame(ds, r.X, r.feature_names);
    py::object geometry = geometry_scorer(a);
    // The geometry scorer is fitted and applied on the same main-split rows, without the target;
    // the MI scorer below does receive y.
    geometry.attr("fit")(frame);
    r.geom_scores = geometry.attr("score_dataframe")(frame);
    py::tuple mi(mi_scorer(a, ds).attr("fit_scores")(r.X_numeric, r.y));
    r.mi_scores = mi[0];
    r.mi_importances = mi[1];
    py::object quantile_bins = qv::import_from("quorvel.testsuite.utils.amif.utils", "quantile_bins");
    // Bins are cut over the whole main split, so train and test rows share one grid. With 1000
    // samples and 10 bins each bin holds about 100, but the 100 cells average just 10 rows, so a
    // min_count of 20 can leave many cells without a metric.
    r.g_bins = quantile_bins(r.geom_scores, a["bins"]);
    r.m_bins = quantile_bins(r.mi_scores, a["bins"]);
}

// The order of the steps matters: the masks, predictions and bins feed fill_grid, its test grid
// feeds mark_weak, and the weak mask feeds the ranking and the charts.
py::object run(qv::Args& a, const std::vector<std::string>& names) {
    py::object self = a.self(), ds = self.attr("dataset"), model = self.attr("model");
    py::dict inputs = keyword_calls::keywords(a, names);
    check_side(a["train_dataset"], "train_dataset");
    check_side(a["test_dataset"], "test_dataset");
    Run r;
    // The grid size and the bin arrays both come from the "bins" argument, which keeps the bin
    // numbers within the grid.
    r.bins = a["bins"].cast<long>();
    r.metric = a["metric"];
    if (r.metric.is_none()) r.metric = py::str(steps::is_regression(ds) ? "MSE" : "ACC");
    read_main_split(r, a, ds);
    // The tuple holds the sign, the scoring function and the prediction function, in that order.
    py::tuple funcs(qv::import_from("quorvel.testsuite.utils.metric_utils", "get_scorer_funcs")(model, r.metric));
    r.score_sign = funcs[0].cast<long>();
    r.score_func = funcs[1];
    r.predictions = np().attr("asarray")(funcs[2](r.X));
    score_samples(r, a, ds);
    fill_grid(r, a["min_count"]);
    mark_weak(r, a["weak_fraction"]);
    // Called through the instance, so a subclass that overrides the method changes the ranking
    // used here.
    r.js_ranking = self.attr("_rank_features_by_js")(r.X_numeric, r.feature_names, r.weak_samples & r.test_mask,
                                                     r.test_mask & np().attr("logical_not")(r.weak_samples),
                                                     a["top_n_features"]);
    r.mi_fi = np().attr("array")(r.mi_importances, "dtype"_a = "float64", "copy"_a = true);
    py::object total = r.mi_fi.attr("sum")();
    // Importances are scaled to shares, so [2, 1, 1] becomes [0.5, 0.25, 0.25]. A total of 0 is
    // left undivided, as the division would fill the array with NaN.
    if (total.cast<double>() > 0) r.mi_fi = r.mi_fi / total;
    py::dict options = draw_charts(r, ds, model, a["top_n_features"]);
    return steps::result(self, inputs, value_record(r), cell_table(r), options);
}

void build_weakness_region(qv::Module& m) {
    py::object test_base = qv::import_from("quorvel.testsuite.base", "TestBase");
    auto cls = m.cls("WeaknessRegion", py::make_tuple(test_base),
                     "Weakness region test: the cells of a (geometry score x mutual-information score) grid of "
                     "the main split where the model's test metric is worst, and the features that set the weak "
                     "test rows apart.");
    // The key and name are set after the base constructor has run, so they hold whatever defaults
    // it may assign.
    cls.method("__init__", "self, dataset, model", [](qv::Args& a) {
        a.super().attr("__init__")("dataset"_a = a["dataset"], "model"_a = a["model"]);
        a.self().attr("key") = py::str("diagnose_weakness_region");
        a.self().attr("name") = py::str("Weakness Region");
    });
    // The parameter names are worked out once, when the class is built, and kept in the lambda for
    // each later call.
    cls.method(
        "run", kRunParams, [names = keyword_calls::parameter_names(kRunParams)](qv::Args& a) { return run(a, names); },
        "Score the main split, build the grid, mark the weak cells and rank the features; returns the "
        "ValidationResult \"diagnose_weakness_region\". train_dataset and test_dataset choose the rows of each side "
        "(\"train\", \"test\" or \"main\"); metric None means \"MSE\" for regression, \"ACC\" otherwise; "
        "geometry_method is \"arf\" or \"carf\"; mi_max_depth 0 means no depth limit.");
    cls.staticmethod("_rank_features_by_js", "X, feature_names, weak_mask, rest_mask, top_n", rank_features_by_js,
                     "Rank features by Jensen-Shannon divergence between weak and rest distributions.");
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.testsuite.diagnose.weakness_region") { build_weakness_region(m); }

}  // namespace quorvel::testsuite::diagnose::weakness_region
