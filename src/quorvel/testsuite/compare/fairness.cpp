// CompareFairness: several models side by side on the fairness test, with
// the same group configuration, split, metric, favourable label and
// threshold: the joined one-row tables and two grouped bar charts, the
// fairness metric and the KS distance of every group.
#include "prelude.hpp"
#include "runtime/keyword_calls.hpp"
#include "quorvel/testsuite/compare/compare_steps.hpp"
#include "quorvel/testsuite/diagnose/fairness_steps.hpp"
#include "quorvel/utils/charts.hpp"

namespace quorvel::testsuite::compare::fairness {

namespace {

namespace steps = compare_steps;
namespace keyword_calls = qv::keyword_calls;
namespace charts = quorvel::utils::charts;
namespace fsteps = quorvel::testsuite::diagnose::fairness_steps;

// The same string gives `run` its signature and, through `parameter_names`, the names whose values
// are collected into `inputs`. Those go on to `FairnessTest.run` as keywords, so a parameter added
// or renamed here has to exist there under the same name.
const char* const kRunParams =
    "self, group_config, favorable_label: int = 1, dataset: str = 'test', metric: str = None, "
    "threshold: Union[float, int] = None";

const char* const kClassDoc =
    "The fairness of several models on one data set; see `run`.\n\n"
    "Parameters\n----------\n"
    "dataset : DataSet\n    The data set with the protected features.\n"
    "model : list of models\n    The fitted models to compare, each with its own name.";

const char* const kRunDoc = R"doc(Runs the fairness test for every model with the same arguments and
sets the groups' fairness metrics and prediction distances side by
side.

Parameters
----------
group_config : dict
    Group name to the definition of its protected and reference group
    (bounds of a numerical feature, categories of a categorical one, or
    two weight columns, "by_weights").
favorable_label : int, default 1
    The preferred class (classification); for regression 1 prefers larger
    predictions and 0 smaller ones.
dataset : str, default "test"
    The split to evaluate.
metric : str, default None
    "AIR", "PR" or "RR" for classification, "SMD" for regression; None
    takes "AIR" or "SMD" by the task.
threshold : float or int, default None
    An acceptable fairness level, drawn as a dashed red line on the
    "fairness" chart.

Returns
-------
ValidationResult
    key "compare_fairness"; `value` maps each model name to its per-group
    fairness records; `table` joins the one-row tables with the model
    names as the outer column level; `options` holds the charts
    "fairness" and "distance" (KS).

Raises
------
ValueError
    When the model list is empty or two models share a name (results are
    keyed by name), before any model runs.)doc";

const char* const kVisualizeDoc =
    "A grouped bar chart of per-group values of several models: the groups (`ticks`) on the horizontal axis, one "
    "bar series per model of `scores`, an optional dashed red line at `threshold`; returns the option document.";

// Adapts the Python call to the shared bar chart, with the ticks left unturned. `scores` and
// `labels` need the same keys, because the labels of a series are looked up by its score key; a
// missing one raises a KeyError.
py::object visualize_metrics(qv::Args& a) {
    return steps::comparison_bars(a["ticks"], py::dict(a["scores"]), py::dict(a["labels"]), a["metric"], a["title"],
                                  a["threshold"], false);
}

py::object run(qv::Args& a, const std::vector<std::string>& names) {
    py::object self = a.self();
    // One dict serves twice: as the keywords of each model's run and as the `inputs` recorded in
    // the result. A `metric` of None therefore stays None in that record.
    py::dict inputs = keyword_calls::keywords(a, names);
    py::list model_names = steps::distinct_model_names(self.attr("model"));
    py::object fairness_test = qv::import_from("quorvel.testsuite.diagnose.fairness", "FairnessTest");
    py::dict scores, labels, distances;
    py::list undefined;
    py::object ticks;
    // The callback runs inside this call, once after each model's test, so capturing the locals by
    // reference holds. It draws the chart data from each single result, while `runs` keeps the
    // values and tables.
    steps::PerModel runs =
        steps::run_each_model(self, model_names, fairness_test, inputs, [&](py::handle name, py::handle single) {
            py::object table = single.attr("table");
            // Raveling the one-row table gives one score per group in column order: a row of 0.9
            // and 0.8 under groups A and B becomes [0.9, 0.8].
            py::list flat(table.attr("to_numpy")().attr("ravel")());
            scores[name] = flat;
            // Each bar needs its own label, so the model name is repeated to the length of the
            // scores.
            labels[name] = charts::repeated(name, py::len(flat));
            // Overwritten by each run, so the last model's columns name the ticks of all series.
            // This relies on the shared group configuration giving the same groups in the same
            // order for each model.
            ticks = py::list(table.attr("columns"));
            py::list distance;
            // Distances follow the order of the value dict, not of the table's columns. The two
            // orders must agree, or a KS bar would stand over another group's tick.
            for (auto group : py::dict(single.attr("value"))) distance.append(group.second["distance"]);
            distances[name] = distance;
            // Taken from the table's row label rather than from the argument, which may be None.
            py::object metric = py::list(table.attr("index"))[0];
            undefined.attr("extend")(fsteps::undefined_notes(single.attr("value"), metric, name));
        });
    // Looked up on `self`, so a subclass that overrides the static method changes both charts.
    py::object visualize = self.attr("_visualize_metrics");
    py::dict options;
    options["fairness"] = visualize("scores"_a = scores, "ticks"_a = ticks, "labels"_a = labels,
                                    "metric"_a = a["metric"], "title"_a = "Fairness Comparison",
                                    "threshold"_a = a["threshold"]);
    // The notes of all models are gathered first and added once, after the chart has been
    // rendered. The call's return value is not used, so it works on the document already stored in
    // `options`.
    fsteps::note_undefined(options["fairness"], undefined);
    // The labels built for the scores are reused, which needs as many distances as table columns
    // per model. No threshold is passed, so its None default draws no line here: the caller's
    // threshold applies to the fairness metric, not to KS.
    options["distance"] = visualize("scores"_a = distances, "ticks"_a = ticks, "labels"_a = labels,
                                    "metric"_a = "KS", "title"_a = "Distance Comparison");
    return steps::result(self, model_names, inputs, runs.value, steps::joined_table(runs.tables), options);
}

void build_compare_fairness(qv::Module& m) {
    py::object test_base = qv::import_from("quorvel.testsuite.base", "TestBase");
    auto cls = m.cls("CompareFairness", py::make_tuple(test_base), kClassDoc);
    steps::define_constructor(cls, "compare_fairness");
    cls.staticmethod("_visualize_metrics", "scores, ticks, labels, metric, title, threshold=None", visualize_metrics,
                     kVisualizeDoc);
    // The parameter names are parsed once, when the class is built, and kept in the lambda for
    // later calls.
    cls.method(
        "run", kRunParams, [names = keyword_calls::parameter_names(kRunParams)](qv::Args& a) { return run(a, names); },
        kRunDoc);
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.testsuite.compare.fairness") { build_compare_fairness(m); }

}  // namespace quorvel::testsuite::compare::fairness
