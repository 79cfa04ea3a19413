// CompareRobustness: several models side by side on the robustness test,
// each perturbed with the same arguments and seed: the joined per-repeat
// tables and one grouped box chart of the scores at each noise level.
#include "prelude.hpp"
#include "runtime/keyword_calls.hpp"
#include "quorvel/testsuite/compare/compare_steps.hpp"
#include "runtime/imports.hpp"

namespace quorvel::testsuite::compare::robustness {

namespace {

namespace steps = compare_steps;
namespace keyword_calls = qv::keyword_calls;

using qv::np;

// Read both as the signature of `run` and for the names gathered into its keywords, which go on to
// RobustnessTest.run. A name changed here must still be one that test accepts.
const char* const kRunParams =
    "self, dataset: str = 'test', metric: str = None, n_repeats: int = 10, perturb_features: Union[str, Tuple] = None, "
    "perturb_method: str = 'normal', noise_levels: Union[float, int, Tuple] = 0.1, random_state: int = 0";

const char* const kClassDoc =
    "The robustness of several models to perturbed inputs on one data set; see `run`.\n\n"
    "Parameters\n----------\n"
    "dataset : DataSet\n    The data set whose split is perturbed.\n"
    "model : list of models\n    The fitted models to compare, each with its own name.";

const char* const kRunDoc = R"doc(Runs the robustness test for every model with the same arguments and
sets the scores side by side.

Parameters
----------
dataset : str, default "test"
    The split to perturb and score ("main", "train", "test" or an extra
    split).
metric : str, default None
    The metric; None takes the task's default ("MSE", "AUC").
n_repeats : int, default 10
    The perturbed copies per noise level.
perturb_features : str or tuple of str, default None
    The features perturbed; None perturbs every feature.
perturb_method : str, default "normal"
    "normal" or "quantile".
noise_levels : float, int or tuple, default 0.1
    The noise level or levels; a single number runs as one level and is
    recorded in `inputs` as given.
random_state : int, default 0
    The seed of the perturbations, the same for every model.

Returns
-------
ValidationResult
    key "compare_robustness"; `value` maps each model name to its
    robustness values; `table` joins the per-repeat tables (columns: the
    model name, then the noise level, 0.0 first); `options` is one box
    chart with one box series per model.

Raises
------
ValueError
    When the model list is empty or two models share a name (results are
    keyed by name), before any model runs.)doc";

const char* const kVisualizeDoc =
    "The grouped box chart: `noise_levels` as the categories, `scores` as the values and `labels` naming "
    "each value's model (three parallel flat arrays); the value axis spans every box and is named by "
    "`metric`. Returns the option document.";

// Renders twice. The first render supplies each box series' own limits, from which one common
// value axis is worked out; the second, made after the axis, legend, title and tooltip are set, is
// the document returned.
py::object visualize_robustness(qv::Args& a) {
    py::object boxplot = qv::import_from("vistrel.plot.charts", "boxplot");
    py::object figure = boxplot("x"_a = a["noise_levels"], "y"_a = a["scores"], "label"_a = a["labels"],
                                "orient"_a = "vertical", "outliers"_a = false);
    figure.attr("set_xaxis")("axis_name"_a = "Level of Perturbation", "axis_type"_a = "category");
    py::list lows, highs;
    // Needed only for its "series" entries: the limits are read from the rendered document, so
    // this must come before the value axis is set.
    py::object rendered = figure.attr("render")();
    py::object all_series = rendered["series"];
    for (py::handle series : all_series) {
        // A low and high pair for one series. Limits of (0.70, 0.90) and (0.65, 0.85) combine to
        // (0.65, 0.90), so no series' range is cut off by another's.
        py::object limits = series["y_lim"];
        lows.append(limits[py::int_(0)]);
        highs.append(limits[py::int_(1)]);
    }
    // Python's own min and max compare the collected limits as Python objects. Both raise
    // ValueError on an empty list, so the chart needs at least one series.
    py::handle builtins = qv::import("builtins");
    py::tuple limits = py::make_tuple(builtins.attr("min")(lows), builtins.attr("max")(highs));
    figure.attr("set_yaxis")("axis_name"_a = a["metric"], "axis_type"_a = "value", "lim"_a = limits);
    figure.attr("set_legend")();
    figure.attr("set_title")("Perturbed Model Performance");
    figure.attr("set_tooltip")("precision"_a = 4);
    return figure.attr("render")();
}

// A single number runs as a one-level list; anything else as given.
py::object levels_of(py::handle noise_levels) {
    // The Real check covers Python ints and floats, so 0.1 becomes [0.1] and 0 becomes [0]. A
    // tuple such as (0.1, 0.2) fails it and is passed on as the same object.
    if (py::isinstance(noise_levels, qv::import("numbers").attr("Real"))) {
        py::list one;
        one.append(noise_levels);
        return one;
    }
    return py::reinterpret_borrow<py::object>(noise_levels);
}

py::object run(qv::Args& a, const std::vector<std::string>& names) {
    py::object self = a.self();
    py::dict inputs = keyword_calls::keywords(a, names);
    py::list model_names = steps::distinct_model_names(self.attr("model"));
    // The copy keeps `inputs` as the caller gave it. Writing the wrapped levels into `inputs`
    // itself would make the result record [0.1] where the call said 0.1.
    py::dict kw = qv::dict_copy(inputs);
    kw["noise_levels"] = levels_of(a["noise_levels"]);
    py::object robustness_test = qv::import_from("quorvel.testsuite.diagnose.robustness", "RobustnessTest");
    // Three parallel lists with one array per model. The callback below captures them by reference
    // and fills them, and they are joined only once the runs are done.
    py::list scores, levels, labels;
    steps::PerModel runs =
        steps::run_each_model(self, model_names, robustness_test, kw, [&](py::handle name, py::handle single) {
            // the table's cells row by row, each with its level and model
            py::object table = single.attr("table");
            // Flattens in row order, NumPy's default. A table of 10 repeats by 2 levels gives 20
            // cells: both levels of the first repeat, then both of the second, and so on.
            py::object cells = table.attr("to_numpy")().attr("ravel")();
            scores.append(cells);
            // Repeats the whole run of column labels once per row, which matches the row order of
            // the cells: columns 0.0 and 0.1 over 10 rows give 0.0, 0.1, 0.0, 0.1 and so on, 20 in
            // all. Repeating each label in place would pair scores with the wrong level.
            levels.append(np().attr("tile")(table.attr("columns").attr("to_numpy")(), py::len(table)));
            // One label per cell, so the three arrays keep equal lengths. The object dtype stores
            // the name itself instead of a fixed-width NumPy string.
            labels.append(np().attr("full")(py::len(cells), name, "dtype"_a = "object"));
        });
    // Looked up on `self`, so a subclass can replace the chart. The keywords must match the
    // parameter names under which the static method is registered. NumPy's concatenate raises on
    // an empty list, so at least one model must have run.
    py::object options = self.attr("_visualize_robustness")(
        "scores"_a = np().attr("concatenate")(scores), "noise_levels"_a = np().attr("concatenate")(levels),
        "labels"_a = np().attr("concatenate")(labels), "metric"_a = a["metric"]);
    // Takes `inputs`, not `kw`, so the recorded arguments are those of the call.
    return steps::result(self, model_names, inputs, runs.value, steps::joined_table(runs.tables), options);
}

void build_compare_robustness(qv::Module& m) {
    py::object test_base = qv::import_from("quorvel.testsuite.base", "TestBase");
    auto cls = m.cls("CompareRobustness", py::make_tuple(test_base), kClassDoc);
    steps::define_constructor(cls, "compare_robustness");
    cls.method(
        "run", kRunParams, [names = keyword_calls::parameter_names(kRunParams)](qv::Args& a) { return run(a, names); },
        kRunDoc);
    // Registered under the exact name that `run` looks up on the instance; renaming one without
    // the other breaks every run at the chart step.
    cls.staticmethod("_visualize_robustness", "scores, noise_levels, labels, metric", visualize_robustness,
                     kVisualizeDoc);
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.testsuite.compare.robustness") { build_compare_robustness(m); }

}  // namespace quorvel::testsuite::compare::robustness
