// ReliabilityTest: split conformal prediction on one split. Regressors get
// intervals from two gradient-boosted quantile regressors of the residual
// widened by one calibration value; binary classifiers get prediction sets
// from a threshold on one minus the probability of the true class. The run
// reports width and coverage per sample and marks the "Unreliable" ones;
// the model bases call the static calibration operations for their own
// prediction intervals and sets.
#include "prelude.hpp"

#include <cstdint>
#include <cstring>
#include <optional>

#include "native/histgb_predict.hpp"
#include "runtime/keyword_calls.hpp"
#include "quorvel/testsuite/diagnose/reliability_docs.hpp"
#include "quorvel/testsuite/diagnose/test_steps.hpp"
#include "vistrel/plot/charts/point_sampling.hpp"

namespace quorvel::testsuite::diagnose::reliability {

namespace {

namespace steps = test_steps;
namespace keyword_calls = qv::keyword_calls;

using qv::item;
using steps::np;

constexpr qv::ThisModule self_module{"quorvel.testsuite.diagnose.reliability"};

const char* const kRunParams =
    "self, train_dataset: str = 'test', test_dataset: str = 'test', test_size: float = 0.5, alpha: float = 0.1, "
    "max_depth: int = 5, width_threshold: float = 0.1, random_state: int = 0";

// Printed to standard output, the way the package reaches the user with a
// warning: importing quorvel turns every warning filter to "ignore".
const char* const kTrainingRowsWarning =
    "Warning: the reliability test calibrates on the training rows (train_dataset='train'); the model was "
    "fitted on them, so the intervals or sets come out too narrow and coverage on new rows falls below "
    "1 - alpha. Calibrate on rows the model has not seen, such as train_dataset='test'.";

// The statics are reached through the class in the module, so that a
// replaced operation is the one the others call.
py::object test_class() { return self_module().attr("ReliabilityTest"); }

py::object flat(py::handle values) { return np().attr("ravel")(values); }
py::object sklearn(const char* module, const char* name) { return qv::import_from(module, name); }
py::object all_rows() { return py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr)); }
py::object column(py::handle matrix, long j) { return np().attr("asarray")(matrix)[py::make_tuple(all_rows(), j)]; }

using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;

// ======================================================================
// Regression: conformalised quantile regression of the residual.

// The entries of the quantile model map, in the order consumers read them.
struct QuantileEntry {
    const char* key;
    bool upper;
    int sign;
};
constexpr QuantileEntry kQuantileEntries[] = {{"low", false, -1}, {"high", true, 1}};

// The empirical quantile at a level (numpy's linear interpolation).
py::object empirical_quantile(py::handle scores, py::handle level) { return np().attr("quantile")(scores, level); }

// (1 - alpha)(m + 1) / m, clipped to [0, 1]; it reaches 1 (the largest
// score) for m <= (1 - alpha) / alpha calibration rows.
py::object regression_level(py::handle alpha, std::size_t m) {
    py::object size = py::float_(static_cast<double>(m));
    py::object level = (py::float_(1.0) - alpha) * (size + py::float_(1.0)) / size;
    py::object builtins = py::reinterpret_borrow<py::object>(qv::import("builtins"));
    return builtins.attr("max")(0, builtins.attr("min")(1, level));
}

// ----------------------------------------------------------------------
// The quantile regressors' predictions.

// The node layout of a histogram gradient-boosting tree table, read from the
// record's fields; nullopt unless every field the walk reads is there with
// the expected type.
std::optional<qv::native::HistNodeLayout> layout_of(py::handle dtype) {
    py::object fields = dtype.attr("fields");
    if (fields.is_none()) return std::nullopt;
    auto offset = [&](const char* name, const char* type) -> std::optional<std::size_t> {
        if (!qv::contains(fields, name)) return std::nullopt;
        py::tuple f = fields[name];
        if (!qv::equals(f[0].attr("str"), type)) return std::nullopt;
        return f[1].cast<std::size_t>();
    };
    const auto value = offset("value", "<f8"), feature = offset("feature_idx", "<i8"),
               threshold = offset("num_threshold", "<f8"), missing = offset("missing_go_to_left", "|u1"),
               left = offset("left", "<u4"), right = offset("right", "<u4"), leaf = offset("is_leaf", "|u1");
    if (!value || !feature || !threshold || !missing || !left || !right || !leaf) return std::nullopt;
    return qv::native::HistNodeLayout{dtype.attr("itemsize").cast<std::size_t>(), *value, *feature, *threshold,
                                      *missing, *left, *right, *leaf};
}

// Whether a tree table can be walked natively: numerical splits only, and
// every split's feature and children within bounds.
bool walkable(const py::array& nodes, const qv::native::HistNodeLayout& l, std::size_t cols, std::size_t categorical) {
    const auto* bytes = static_cast<const unsigned char*>(nodes.data());
    const std::size_t count = static_cast<std::size_t>(nodes.size());
    if (count == 0) return false;
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char* node = bytes + i * l.size;
        if (node[categorical] != 0) return false;
        if (node[l.leaf] != 0) continue;
        std::int64_t feature;
        std::uint32_t left, right;
        std::memcpy(&feature, node + l.feature, sizeof feature);
        std::memcpy(&left, node + l.left, sizeof left);
        std::memcpy(&right, node + l.right, sizeof right);
        if (feature < 0 || static_cast<std::size_t>(feature) >= cols || left >= count || right >= count) return false;
    }
    return true;
}

// The regression losses whose link is the identity: their predict is the
// raw score the trees add up. The others ("poisson", "gamma") predict the
// exponential of that score, which only the model's predict gives to the bit.
constexpr const char* kIdentityLinkLosses[] = {"squared_error", "absolute_error", "quantile"};

bool identity_link(py::handle model) {
    py::object loss = py::getattr(model, "loss", py::none());
    if (!py::isinstance<py::str>(loss)) return false;
    for (const char* name : kIdentityLinkLosses)
        if (qv::equals(loss, name)) return true;
    return false;
}

// The fitted trees of a histogram gradient-boosting regressor as its
// predict adds them up: the baseline and every tree's node table, each table
// walkable. scikit-learn has no public form of either; they are read here
// only, from the `_baseline_prediction` and the `_predictors` (tree
// predictors whose `nodes` are structured arrays of the fields layout_of
// names) that scikit-learn 1.6 to 1.10 keep. A release without them, or with
// another node layout, gives nothing, and the model's own predict serves:
// the same values, so an upgrade costs speed only.
struct FittedTrees {
    double baseline = 0;
    qv::native::HistNodeLayout layout{};
    std::vector<py::array> tables;  // one per tree, in the order predict adds them
};

std::optional<FittedTrees> fitted_trees(py::handle model, std::size_t cols) {
    py::object baseline_values = py::getattr(model, "_baseline_prediction", py::none());
    py::object iterations = py::getattr(model, "_predictors", py::none());
    if (baseline_values.is_none() || iterations.is_none()) return std::nullopt;
    Doubles baseline = Doubles::ensure(flat(baseline_values));
    if (!baseline || baseline.size() != 1) return std::nullopt;
    std::optional<qv::native::HistNodeLayout> layout;
    std::size_t categorical = 0;
    FittedTrees fitted;
    fitted.baseline = baseline.data()[0];
    for (py::handle iteration : iterations) {
        for (py::handle predictor : iteration) {
            py::object nodes = py::getattr(predictor, "nodes", py::none());
            if (!py::isinstance<py::array>(nodes) || !qv::truthy(nodes.attr("flags").attr("c_contiguous")))
                return std::nullopt;
            if (!layout) {
                layout = layout_of(nodes.attr("dtype"));
                py::object fields = nodes.attr("dtype").attr("fields");
                if (!layout || !qv::contains(fields, "is_categorical")) return std::nullopt;
                categorical = py::tuple(fields["is_categorical"])[1].cast<std::size_t>();
            } else if (!qv::equals(nodes.attr("dtype"), fitted.tables.front().attr("dtype"))) {
                return std::nullopt;
            }
            py::array t = py::reinterpret_borrow<py::array>(nodes);
            if (!walkable(t, *layout, cols, categorical)) return std::nullopt;
            fitted.tables.push_back(t);
        }
    }
    if (!layout) return std::nullopt;
    fitted.layout = *layout;
    return fitted;
}

// A quantile regressor's predictions on X. The histogram gradient-boosting
// regressors the calibration fits are walked natively on a float64 table
// when they were fitted on plain arrays of its width with numerical splits
// only and a loss of identity link: the same doubles as their predict (the
// same leaf values added to the same baseline in tree order), on every
// core. Any other model, loss or input goes through the model's predict.
py::object quantile_predictions(py::handle model, py::handle X) {
    auto by_model = [&] { return model.attr("predict")(X); };
    py::object hgb = sklearn("sklearn.ensemble", "HistGradientBoostingRegressor");
    if (!py::type::of(model).is(hgb) || !identity_link(model) || py::hasattr(model, "feature_names_in_") ||
        !py::isinstance<py::array>(X))
        return by_model();
    py::array table = py::reinterpret_borrow<py::array>(X);
    if (table.ndim() != 2 || !qv::equals(table.attr("dtype").attr("name"), "float64") ||
        !qv::equals(model.attr("n_trees_per_iteration_"), py::int_(1)) ||
        !qv::equals(model.attr("n_features_in_"), py::int_(table.shape(1))))
        return by_model();
    std::optional<FittedTrees> fitted = fitted_trees(model, static_cast<std::size_t>(table.shape(1)));
    if (!fitted) return by_model();
    std::vector<const unsigned char*> trees;
    for (const py::array& t : fitted->tables) trees.push_back(static_cast<const unsigned char*>(t.data()));
    const Doubles x = Doubles::ensure(table);
    const std::size_t rows = static_cast<std::size_t>(x.shape(0)), cols = static_cast<std::size_t>(x.shape(1));
    py::array_t<double> out(static_cast<py::ssize_t>(rows));
    double* into = out.mutable_data();
    {
        py::gil_scoped_release released;
        qv::native::histgb_predict(trees, fitted->layout, fitted->baseline, x.data(), rows, cols, into);
    }
    return out;
}

py::tuple run_regressor(qv::Args& a) {
    py::object alpha = a["alpha"];
    py::object residual = flat(a["y"]) - flat(a["prediction"]);
    py::list parts = sklearn("sklearn.model_selection", "train_test_split")(a["X"], residual, "test_size"_a = 0.5,
                                                                            "random_state"_a = a["random_state"]);
    py::object fit_X = parts[0], val_X = parts[1], fit_r = parts[2], val_r = parts[3];
    const std::size_t val_size = py::len(val_r);

    py::dict model_qr;
    py::list scores;
    py::object two = py::float_(2.0);
    for (const QuantileEntry& e : kQuantileEntries) {
        py::dict entry;
        entry["quantile"] = e.upper ? py::object(py::float_(1.0) - alpha / two) : py::object(alpha / two);
        entry["sign"] = py::int_(e.sign);
        py::object model = sklearn("sklearn.ensemble", "HistGradientBoostingRegressor")(
            "loss"_a = "quantile", "quantile"_a = entry["quantile"], "max_depth"_a = a["max_depth"],
            "random_state"_a = a["random_state"]);
        model.attr("fit")(fit_X, fit_r);
        entry["model"] = model;
        model_qr[e.key] = entry;
        scores.append((val_r - quantile_predictions(model, val_X)) * py::int_(e.sign));
    }
    // max(q_low(x) - r, r - q_high(x)): positive outside the band
    py::object conformity = np().attr("max")(np().attr("vstack")(scores), "axis"_a = 0);
    py::object calibration_qval = empirical_quantile(conformity, regression_level(alpha, val_size));
    return py::make_tuple(model_qr, calibration_qval);
}

py::list predict_interval_regressor(qv::Args& a) {
    py::list bands;
    for (auto kv : py::reinterpret_borrow<py::dict>(a["model_qr"]))
        bands.append(quantile_predictions(item(kv.second, "model"), a["X"]));
    return bands;
}

py::tuple eval_regressor(qv::Args& a) {
    py::list q = test_class().attr("predict_interval_regressor")(a["model_qr"], a["X"]);
    py::object prediction = flat(a["prediction"]), correction = a["calibration_qval"], y = flat(a["y"]);
    py::object lower = prediction + flat(q[0]) - correction;
    py::object upper = prediction + flat(q[1]) + correction;
    // both bounds inclusive
    py::object coverage =
        qv::rich_compare(upper - y, py::int_(0), Py_GE) & qv::rich_compare(lower - y, py::int_(0), Py_LE);
    py::object width = np().attr("abs")(upper - lower);
    return py::make_tuple(lower, upper, coverage, width);
}

// Three lines over the responses in ascending order: the prediction and
// the two bounds, through the positions of that order that the scatter
// charts' default sampler keeps (every one up to 500 samples).
py::object visualize_prediction_interval(qv::Args& a) {
    py::object y = flat(a["y"]);
    py::object order = np().attr("argsort")(y);
    py::object kept = vistrel::plot::charts::point_sampling::kept_rows(py::bool_(true), py::len(order));
    if (!kept.is_none()) order = order[kept];
    py::object x = y[order];
    py::object figure = steps::new_figure();
    const std::pair<const char*, const char*> lines[] = {{"pred", "Pred"}, {"low", "Low"}, {"high", "High"}};
    for (const auto& [argument, label] : lines)
        figure.attr("add")(steps::builder("lineplot")("x"_a = x, "y"_a = flat(a[argument])[order], "label"_a = label));
    figure.attr("set_xaxis")("axis_name"_a = "Actual Response");
    figure.attr("set_yaxis")("axis_name"_a = "Prediction Values");
    figure.attr("set_tooltip")("show"_a = false);
    figure.attr("set_legend")();
    figure.attr("set_title")("Reliability Test");
    return figure.attr("render")();
}

// ======================================================================
// Classification: prediction sets of a binary classifier.

py::object run_classifier(qv::Args& a) {
    py::object scores = np().attr("abs")(flat(a["y"]) - flat(a["prediction"]));
    return empirical_quantile(scores, py::float_(1.0) - a["alpha"]);
}

// The four sets, by code: membership of class 0 plus twice that of class 1
// (0: {}, 1: {0}, 2: {1}, 3: {0, 1}).
py::set set_of_code(long code) {
    py::set s;
    if (code & 1) s.add(py::int_(0));
    if (code & 2) s.add(py::int_(1));
    return s;
}

py::list predict_interval_classifier(qv::Args& a) {
    py::object p = flat(a["prediction"]), quantile = a["quantile"];
    py::object keeps_0 = qv::rich_compare(np().attr("abs")(p), quantile, Py_LE);
    py::object keeps_1 = qv::rich_compare(np().attr("abs")(py::int_(1) - p), quantile, Py_LE);
    py::object codes = keeps_0.attr("astype")("int64") + keeps_1.attr("astype")("int64") * py::int_(2);
    py::list sets;
    for (py::handle code : codes.attr("tolist")()) sets.append(set_of_code(code.cast<long>()));
    return sets;
}

// n x 2 flags: whether class k is in set i.
py::object membership(py::handle sets) {
    py::list rows;
    py::int_ zero(0), one(1);
    for (py::handle s : sets) rows.append(py::make_tuple(qv::contains(s, zero), qv::contains(s, one)));
    return np().attr("array")(rows, "dtype"_a = "bool").attr("reshape")(-1, 2);
}

// Labels 0 and 1 as positions into the membership matrix; any other label
// is refused (a negative one would silently read the other column).
py::object class_positions(py::handle y) {
    py::object labels = flat(np().attr("asarray")(y).attr("astype")("int64"));
    py::object outside = qv::rich_compare(labels, py::int_(0), Py_LT) | qv::rich_compare(labels, py::int_(1), Py_GT);
    if (qv::truthy(outside.attr("any")()))
        qv::raise(PyExc_IndexError, "Class labels must be 0 or 1 for prediction sets of a binary classifier; got " +
                                        steps::quoted(np().attr("unique")(labels[outside])) +
                                        ". Code the target as 0/1.");
    return labels;
}

py::tuple eval_classifier(qv::Args& a) {
    py::object sets = test_class().attr("predict_interval_classifier")(a["quantile"], a["prediction"]);
    py::object member = membership(sets);
    py::object labels = class_positions(a["y"]);
    py::object coverage = member[py::make_tuple(np().attr("arange")(py::len(labels)), labels)];
    py::object width = member.attr("sum")("axis"_a = 1);
    return py::make_tuple(sets, coverage, width);
}

const char* const kSetLabels[] = {"Pred Set: {0}", "Pred Set: {1}", "Pred Set: {0, 1}", "Pred Set: {}"};

// The label of every sample's set; a set other than the four is a
// missing-key error.
py::object set_labels(py::handle prediction_sets) {
    py::dict code_of;
    const long codes_by_membership[] = {3, 0, 1, 2};  // {}, {0}, {1}, {0, 1}
    py::object frozen = py::reinterpret_borrow<py::object>(qv::import("builtins")).attr("frozenset");
    for (long code = 0; code < 4; ++code) code_of[frozen(set_of_code(code))] = py::int_(codes_by_membership[code]);
    py::list codes;
    for (py::handle s : prediction_sets) codes.append(item(code_of, frozen(s)));
    py::list texts;
    for (const char* text : kSetLabels) texts.append(py::str(text));
    return np().attr("asarray")(texts)[np().attr("asarray")(codes, "dtype"_a = "int64")];
}

py::object visualize_prediction_set(qv::Args& a) {
    py::object labels = set_labels(a["prediction_sets"]);
    // the builders take one value per point: a target column goes flat
    py::object y = flat(a["y"]), pred = flat(a["pred"]);
    // ten equal-width bins over [0, 1], named: the library's default binning
    // is due to change
    py::tuple curve =
        sklearn("sklearn.calibration", "calibration_curve")(y, pred, "n_bins"_a = 10, "strategy"_a = "uniform");
    py::object prob_true = curve[0], prob_pred = curve[1];
    py::object order = np().attr("argsort")(prob_pred);
    py::object figure = steps::new_figure();
    figure.attr("add")(
        steps::builder("lineplot")("x"_a = prob_pred[order], "y"_a = prob_true[order], "label"_a = "Calib Curve"));
    figure.attr("add")(steps::builder("scatterplot")("x"_a = pred, "y"_a = y, "label"_a = labels, "sampling"_a = true));
    py::tuple limits = py::make_tuple(-0.05, 1.05);
    figure.attr("set_xaxis")("axis_name"_a = "Predicted Probability", "lim"_a = limits);
    figure.attr("set_yaxis")("axis_name"_a = "Probability of Being Grounded", "lim"_a = limits);
    figure.attr("set_legend")();
    figure.attr("set_tooltip")("precision"_a = 4);
    figure.attr("set_title")("Reliability Test");
    return figure.attr("render")();
}

// ======================================================================
// run

// One part of the data: features, target, weights and predictions.
struct Part {
    py::object X, y, w, prediction;
};

// The prediction the calibration uses: predict for a regressor, the
// probability of class 1 for a classifier.
py::object predicted(py::handle model, py::handle X, bool regression) {
    if (regression) return flat(model.attr("predict")(X));
    return column(model.attr("predict_proba")(X), 1);
}

Part part_of(const steps::Split& s, py::handle model, bool regression) {
    return {s.X, s.y, s.w, predicted(model, s.X, regression)};
}

Part rows_of(const Part& whole, py::handle rows) {
    return {whole.X[rows], whole.y[rows], whole.w.is_none() ? py::none() : py::object(whole.w[rows]),
            whole.prediction[rows]};
}

// The calibration part, the evaluation part and the evaluation positions.
// One split name: its rows, predicted once, divided by train_test_split
// (test_size, random_state); two names: each split whole.
struct Parts {
    Part calibration, evaluation;
    py::object positions;
};

Parts parts_of(qv::Args& a, py::handle ds, py::handle model) {
    py::object train_name = a["train_dataset"], test_name = a["test_dataset"];
    if (qv::equals(train_name, test_name)) {
        steps::Split split = steps::read_split(ds, train_name);
        Part whole = part_of(split, model, steps::is_regression(ds));
        py::list halves = sklearn("sklearn.model_selection", "train_test_split")(
            np().attr("arange")(py::len(whole.prediction)), "test_size"_a = a["test_size"],
            "random_state"_a = a["random_state"]);
        return {rows_of(whole, halves[0]), rows_of(whole, halves[1]), halves[1]};
    }
    steps::Split calibration = steps::read_split(ds, train_name);
    steps::Split evaluation = steps::read_split(ds, test_name);
    const bool regression = steps::is_regression(ds);
    Part evaluated = part_of(evaluation, model, regression);
    return {part_of(calibration, model, regression), evaluated, np().attr("arange")(py::len(evaluated.prediction))};
}

// What one task's branch hands back: per-sample coverage and width, the
// unreliable and remaining samples (indices into the evaluation part) and
// the chart.
struct Evaluated {
    py::object coverage, width, unreliable, remaining, options;
};

Evaluated regression_branch(py::handle self, qv::Args& a, const Parts& p) {
    const double width_threshold = steps::share_of(a["width_threshold"], "width_threshold");
    py::tuple fitted = self.attr("_run_regressor")(
        "X"_a = p.calibration.X, "y"_a = p.calibration.y, "prediction"_a = p.calibration.prediction,
        "alpha"_a = a["alpha"], "max_depth"_a = a["max_depth"], "random_state"_a = a["random_state"]);
    py::tuple bands =
        self.attr("_eval_regressor")("model_qr"_a = fitted[0], "calibration_qval"_a = fitted[1], "X"_a = p.evaluation.X,
                                     "y"_a = p.evaluation.y, "prediction"_a = p.evaluation.prediction);
    py::object width = bands[3];
    const std::size_t k = steps::cut_count(width_threshold, py::len(width));
    py::object widest = steps::largest_first(width);
    py::object options = self.attr("_visualize_prediction_interval")(
        "y"_a = p.evaluation.y, "pred"_a = p.evaluation.prediction, "low"_a = bands[0], "high"_a = bands[1]);
    return {bands[2], width, steps::head(widest, k), steps::tail(widest, k), options};
}

// Sets that are empty or hold both classes are unreliable, in evaluation order.
Evaluated classification_branch(py::handle self, qv::Args& a, const Parts& p) {
    py::object threshold = self.attr("_run_classifier")(
        "y"_a = p.calibration.y, "prediction"_a = p.calibration.prediction, "alpha"_a = a["alpha"]);
    py::tuple sets = self.attr("_eval_classifier")("quantile"_a = threshold, "y"_a = p.evaluation.y,
                                                   "prediction"_a = p.evaluation.prediction);
    py::object width = np().attr("asarray")(sets[2]);
    py::object single = qv::rich_compare(width, py::int_(1), Py_EQ);
    py::object options = self.attr("_visualize_prediction_set")(
        "y"_a = p.evaluation.y, "pred"_a = p.evaluation.prediction, "prediction_sets"_a = sets[0]);
    return {sets[1], width, np().attr("flatnonzero")(~single), np().attr("flatnonzero")(single), options};
}

// An array the record owns: a copy, so that neither the result nor the data
// set sees the other's later changes.
py::object owned(py::handle values) { return np().attr("array")(values); }

py::dict interval_record(const Part& e, py::handle positions, const Evaluated& r) {
    py::dict interval;
    interval["X"] = owned(e.X);
    interval["y"] = owned(e.y);
    interval["sample_weight"] = e.w.is_none() ? py::none() : owned(e.w);
    interval["sample_idx"] = owned(positions);
    interval["Prediction"] = owned(e.prediction);
    interval["Coverage"] = owned(r.coverage);
    interval["Width"] = owned(r.width);
    return interval;
}

py::object summary_table(const Evaluated& r) {
    py::dict columns;
    py::list width, coverage;
    width.append(np().attr("mean")(r.width));
    coverage.append(np().attr("mean")(r.coverage));
    columns["Avg.Width"] = width;
    columns["Avg.Coverage"] = coverage;
    return steps::pd().attr("DataFrame")(columns);
}

py::object run(qv::Args& a, const std::vector<std::string>& names) {
    py::object self = a.self(), ds = self.attr("dataset"), model = self.attr("model");
    py::dict inputs = keyword_calls::keywords(a, names);
    Parts p = parts_of(a, ds, model);
    if (qv::equals(a["train_dataset"], "train")) py::print(kTrainingRowsWarning, "flush"_a = true);
    Evaluated r = steps::is_regression(ds) ? regression_branch(self, a, p) : classification_branch(self, a, p);

    py::object test_name = a["test_dataset"];
    py::dict value;
    value["interval"] = interval_record(p.evaluation, p.positions, r);
    value["data_info"] = steps::data_info(test_name, np().attr("asarray")(p.positions)[r.unreliable],
                                          np().attr("asarray")(p.positions)[r.remaining], "Unreliable");
    return steps::result(self, inputs, value, summary_table(r), r.options);
}

void build_reliability_test(qv::Module& m) {
    py::object test_base = qv::import_from("quorvel.testsuite.base", "TestBase");
    auto cls = m.cls("ReliabilityTest", py::make_tuple(test_base), docs::kClass);
    cls.method("__init__", "self, dataset, model", [](qv::Args& a) {
        a.super().attr("__init__")(a["dataset"], a["model"]);
        a.self().attr("key") = py::str("diagnose_reliability");
    });
    cls.staticmethod("_visualize_prediction_interval", "y, pred, low, high", visualize_prediction_interval,
                     docs::kVisualizePredictionInterval);
    cls.staticmethod("_visualize_prediction_set", "y, pred, prediction_sets", visualize_prediction_set,
                     docs::kVisualizePredictionSet);
    cls.staticmethod("predict_interval_regressor", "model_qr, X", predict_interval_regressor,
                     docs::kPredictIntervalRegressor);
    cls.staticmethod("_eval_regressor", "model_qr, calibration_qval, X, y, prediction", eval_regressor,
                     docs::kEvalRegressor);
    cls.staticmethod("_run_regressor",
                     "X, y, prediction, alpha: float = 0.1, max_depth: int = 5, random_state: int = 0", run_regressor,
                     docs::kRunRegressor);
    cls.staticmethod("predict_interval_classifier", "quantile, prediction", predict_interval_classifier,
                     docs::kPredictIntervalClassifier);
    cls.staticmethod("_eval_classifier", "quantile, y, prediction", eval_classifier, docs::kEvalClassifier);
    cls.staticmethod("_run_classifier", "y, prediction, alpha: float = 0.1", run_classifier, docs::kRunClassifier);
    cls.method(
        "run", kRunParams, [names = keyword_calls::parameter_names(kRunParams)](qv::Args& a) { return run(a, names); },
        docs::kRun);
    cls.build(m);
}

}  // namespace

QV_MODULE(self_module.name) { build_reliability_test(m); }

}  // namespace quorvel::testsuite::diagnose::reliability
