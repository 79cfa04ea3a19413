// CompareResilience: several models side by side on the resilience test,
// each ranked and scored with the same arguments: the joined per-fraction
// tables and one line chart with a line per model.
#include "prelude.hpp"
#include "runtime/keyword_calls.hpp"
#include "quorvel/testsuite/compare/compare_steps.hpp"

namespace quorvel::testsuite::compare::resilience {

namespace {

namespace steps = compare_steps;
namespace keyword_calls = qv::keyword_calls;

// This one string serves as the bound signature of `run` and as the source of the names that `run`
// collects into its keywords. A parameter added here is therefore also handed by name to
// ResilienceTest.run, which has to accept it.
const char* const kRunParams =
    "self, dataset: str = 'test', metric: str = None, method: str = 'worst-sample', alphas: Tuple = None, "
    "n_clusters: int = 10, random_state: int = 0";

const char* const kClassDoc =
    "The resilience of several models on their hardest samples of one data set; see `run`.\n\n"
    "Parameters\n----------\n"
    "dataset : DataSet\n    The data set whose split is scored.\n"
    "model : list of models\n    The fitted models to compare, each with its own name.";

const char* const kRunDoc = R"doc(Runs the resilience test for every model with the same arguments and
sets the scores on the worst samples side by side.

Parameters
----------
dataset : str, default "test"
    The split to score ("main", "train", "test" or an extra split).
metric : str, default None
    The metric; None takes the task's default ("MSE", "AUC").
method : str, default "worst-sample"
    How the hard samples are ranked: "worst-sample", "worst-cluster",
    "outer-sample" or "hard-sample".
alphas : tuple of float, default None
    The fractions of worst samples scored; None stands for 0.1, 0.2,
    ..., 1.0.
n_clusters : int, default 10
    The clusters of "worst-cluster".
random_state : int, default 0
    The seed, the same for every model.

Returns
-------
ValidationResult
    key "compare_resilience"; `value` maps each model name to its
    resilience values; `table` joins the per-fraction tables (columns:
    the model name, then the metric); `options` is one line chart with a
    line per model.

Raises
------
ValueError
    When the model list is empty or two models share a name (results are
    keyed by name), before any model runs.)doc";

// The three lists are parallel, one entry per plotted point, and `labels` splits the points into
// lines. Models A and B scored at 0.1 and 0.2 give xs 0.1, 0.2, 0.1, 0.2 and labels A, A, B, B.
py::object chart(const py::list& xs, const py::list& ys, const py::list& labels, py::handle metric) {
    py::object lineplot = qv::import_from("vistrel.plot.charts", "lineplot");
    py::object figure = lineplot("x"_a = xs, "y"_a = ys, "label"_a = labels);
    figure.attr("set_tooltip")("precision"_a = 4);
    figure.attr("set_legend")();
    figure.attr("set_title")("Resilience Performance");
    figure.attr("set_xaxis")("axis_name"_a = "Fractions of Worst Samples");
    figure.attr("set_yaxis")("axis_name"_a = metric);
    return figure.attr("render")();
}

py::object run(qv::Args& a, const std::vector<std::string>& names) {
    py::object self = a.self(), ds = self.attr("dataset"), models = self.attr("model");
    py::dict inputs = keyword_calls::keywords(a, names);
    // This has to stay ahead of the loop: the dictionaries below are keyed by name, so a repeated
    // name would overwrite an earlier model's entry, and refusing it here costs no model run.
    py::list model_names = steps::distinct_model_names(models);
    py::object resilience_test = qv::import_from("quorvel.testsuite.diagnose.resilience", "ResilienceTest");
    py::dict value, tables;
    py::list xs, ys, labels;
    // Steps through `model_names` in pace with the loop over `models`, so the names must stay in
    // model order.
    size_t i = 0;
    for (py::handle model : models) {
        // Each model gets a test object of its own but the same `inputs`, seed included, so
        // differences between the scores don't come from different arguments.
        py::object single = qv::call_kw(resilience_test("dataset"_a = ds, "model"_a = model).attr("run"), inputs);
        py::object name = model_names[i++];
        // Maps each fraction to a record holding a "score". The points of a line are appended in
        // this dictionary's own order; nothing sorts them here.
        py::dict by_fraction = single.attr("value");
        value[name] = by_fraction;
        tables[name] = single.attr("table");
        for (auto entry : by_fraction) {
            xs.append(entry.first);
            ys.append(entry.second["score"]);
            labels.append(name);
        }
    }
    // Drawn once after the loop, because the chart needs the points of all models together.
    py::object options = chart(xs, ys, labels, a["metric"]);
    return steps::result(self, model_names, inputs, value, steps::joined_table(tables), options);
}

void build_compare_resilience(qv::Module& m) {
    py::object test_base = qv::import_from("quorvel.testsuite.base", "TestBase");
    auto cls = m.cls("CompareResilience", py::make_tuple(test_base), kClassDoc);
    steps::define_constructor(cls, "compare_resilience");
    // The names are parsed once, when the class is built, and kept in the lambda by value, so
    // calls to `run` reuse them.
    cls.method(
        "run", kRunParams, [names = keyword_calls::parameter_names(kRunParams)](qv::Args& a) { return run(a, names); },
        kRunDoc);
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.testsuite.compare.resilience") { build_compare_resilience(m); }

}  // namespace quorvel::testsuite::compare::resilience
