// CompareReliability: several models side by side on the split conformal
// reliability test, with the same split, calibration and seed for every
// model: the joined one-row tables and the width and coverage bar charts.
#include "prelude.hpp"
#include "runtime/keyword_calls.hpp"
#include "quorvel/testsuite/compare/compare_steps.hpp"

namespace quorvel::testsuite::compare::reliability {

namespace {

namespace steps = compare_steps;
namespace keyword_calls = qv::keyword_calls;

// Serves as the signature of `run` and as the list of keywords passed on to `ReliabilityTest.run`.
// Each model receives the same `test_size` and `random_state`, on which the comparison of like
// with like depends.
const char* const kRunParams =
    "self, train_dataset: str = 'test', test_dataset: str = 'test', test_size: float = 0.5, alpha: float = 0.1, "
    "max_depth: int = 5, random_state: int = 0";

const char* const kClassDoc =
    "The split conformal reliability of several models on one data set; see `run`.\n\n"
    "Parameters\n----------\n"
    "dataset : DataSet\n    The data set whose splits calibrate and evaluate.\n"
    "model : list of models\n    The fitted models to compare, each with its own name.";

const char* const kRunDoc = R"doc(Runs the reliability test for every model with the same arguments
and sets the average interval width (prediction-set size for a
classifier) and coverage side by side.

Parameters
----------
train_dataset : str, default "test"
    The split that fits the quantile model and calibrates.
test_dataset : str, default "test"
    The split on which the intervals or sets are evaluated; equal to
    `train_dataset`, that split is divided by `test_size` and
    `random_state`, the same way for every model.
test_size : float, default 0.5
    The share held out for evaluation when the two splits are equal.
alpha : float, default 0.1
    The target miscoverage rate.
max_depth : int, default 5
    The depth of the quantile model's trees (regression).
random_state : int, default 0
    The seed.

Returns
-------
ValidationResult
    key "compare_reliability"; `value` maps each model name to its
    reliability values; `table` joins the one-row tables ("Avg.Width",
    "Avg.Coverage") with the model names as the outer column level;
    `options` holds the charts "width" and "coverage".

Raises
------
ValueError
    When the model list is empty or two models share a name (results are
    keyed by name), before any model runs.)doc";

const char* const kVisualizeDoc =
    "A grouped bar chart of per-category scores of several models: the first `top_n` of `ticks`, scores and "
    "labels of every model, reversed; returns the option document.";

// Joins the rows first and then reverses the whole, so both the series and the entries within each
// series come out backwards: [[1, 2], [3, 4]] becomes [4, 3, 2, 1]. Ticks, scores and labels must
// all pass through here, or a bar would lose its own tick and label.
py::object reversed_flat(const py::list& rows) {
    py::object backwards = qv::import("builtins").attr("slice")(py::none(), py::none(), -1);
    return steps::flat_rows(rows)[backwards];
}

py::object visualize_1d_categorical_multi(qv::Args& a) {
    py::list xs, ys, labels;
    py::dict scores(a["scores"]), label_lists(a["labels"]);
    // A Python slice keeps the first `top_n` entries and tolerates shorter input: with 10, twelve
    // ticks are cut to ten and four stay four. Nothing is sorted here, so the caller's order
    // decides which entries remain.
    py::object top = qv::import("builtins").attr("slice")(a["top_n"]);
    py::object ticks = py::object(a["ticks"])[top];
    // Each series gets the same cut ticks, and its scores and labels are cut alike. Within each of
    // the three lists the rows must be equally long, because they are turned into one rectangular
    // array before flattening.
    for (auto entry : scores) {
        xs.append(ticks);
        ys.append(py::reinterpret_borrow<py::object>(entry.second)[top]);
        labels.append(py::object(label_lists[entry.first])[top]);
    }
    py::object figure = steps::barplot()("x"_a = reversed_flat(xs), "y"_a = reversed_flat(ys),
                                         "label"_a = reversed_flat(labels), "orient"_a = a["orient"]);
    figure.attr("set_yaxis")("axis_name"_a = a["metric"]);
    // The index is wrapped in `py::int_` because a bare 0 could also be read as a null string
    // pointer when the accessor is chosen.
    py::object(figure.attr("xAxis"))[py::int_(0)].attr("show") = py::bool_(false);
    py::dict hidden;
    hidden["show"] = false;
    // Replaces the whole `axisLine` setting of the first y axis. This hides the line alone; the
    // axis and the name given to it above remain.
    py::object(figure.attr("yAxis"))[py::int_(0)].attr("axisLine") = hidden;
    figure.attr("set_tooltip")("precision"_a = 4);
    figure.attr("set_title")(a["name"]);
    figure.attr("set_legend")();
    return figure.attr("render")();
}

// One bar per model of `scores` (model name to a one-element array); the
// builder takes one number per bar, so the arrays are joined.
py::object bar_chart(const py::dict& scores, const char* axis_name, const char* title) {
    // Names and values are appended in one pass over the dict, so bar k belongs to model k in the
    // order the models ran.
    py::list names, values;
    for (auto entry : scores) {
        names.append(entry.first);
        values.append(entry.second);
    }
    // For {"m1": [0.4], "m2": [0.6]} this gives [0.4, 0.6] against the names m1 and m2. An array
    // of another length would break that pairing. NumPy refuses to concatenate an empty list, a
    // case `run` rules out by rejecting an empty model list first.
    py::object joined = qv::import("numpy").attr("concatenate")(values);
    py::object figure = steps::barplot()("x"_a = names, "y"_a = joined, "orient"_a = "vertical");
    figure.attr("set_yaxis")("axis_name"_a = axis_name);
    py::dict hidden;
    hidden["show"] = false;
    py::object(figure.attr("yAxis"))[py::int_(0)].attr("axisLine") = hidden;
    figure.attr("set_tooltip")("precision"_a = 4);
    figure.attr("set_title")(title);
    figure.attr("set_legend")();
    return figure.attr("render")();
}

// Raveling gives a flat array whether the lookup yields a single column or a frame. A column
// missing from the table raises a KeyError, so these names are tied to those the reliability test
// writes.
py::object column_values(py::handle table, const char* column) {
    return table[py::str(column)].attr("to_numpy")().attr("ravel")();
}

py::object run(qv::Args& a, const std::vector<std::string>& names) {
    py::object self = a.self();
    py::dict inputs = keyword_calls::keywords(a, names);
    // Must come before the runs: widths, coverages, values and tables are all dicts keyed by model
    // name, where a second model of the same name would overwrite the first.
    py::list model_names = steps::distinct_model_names(self.attr("model"));
    py::object reliability_test = qv::import_from("quorvel.testsuite.diagnose.reliability", "ReliabilityTest");
    py::dict widths, coverages;
    // The two columns are picked up while each result is at hand. Since dicts keep insertion
    // order, both charts and the joined table list the models in the order of the model list.
    steps::PerModel runs =
        steps::run_each_model(self, model_names, reliability_test, inputs, [&](py::handle name, py::handle single) {
            py::object table = single.attr("table");
            widths[name] = column_values(table, "Avg.Width");
            coverages[name] = column_values(table, "Avg.Coverage");
        });
    py::dict options;
    options["width"] = bar_chart(widths, "Width", "Empirical Width");
    options["coverage"] = bar_chart(coverages, "Coverage", "Empirical Coverage");
    return steps::result(self, model_names, inputs, runs.value, steps::joined_table(runs.tables), options);
}

void build_compare_reliability(qv::Module& m) {
    py::object test_base = qv::import_from("quorvel.testsuite.base", "TestBase");
    auto cls = m.cls("CompareReliability", py::make_tuple(test_base), kClassDoc);
    // The third argument also sets a `name` on the instance, besides the key that `run` puts into
    // its result.
    steps::define_constructor(cls, "compare_reliability", "Reliability Comparison");
    cls.method(
        "run", kRunParams, [names = keyword_calls::parameter_names(kRunParams)](qv::Args& a) { return run(a, names); },
        kRunDoc);
    cls.staticmethod("_visualize_1D_categorical_multi",
                     "scores, ticks, labels, name, metric, orient: str = 'vertical', top_n: int = 10",
                     visualize_1d_categorical_multi, kVisualizeDoc);
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.testsuite.compare.reliability") { build_compare_reliability(m); }

}  // namespace quorvel::testsuite::compare::reliability
