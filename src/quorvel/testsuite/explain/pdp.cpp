// PDPExplainer: partial dependence of a model on one feature (a line, or
// bars for a categorical feature), on a pair of features (a heat map), or
// on several features one by one (a batch), averaged over a row sample of
// one split by scikit-learn's partial_dependence (its grid calls several at
// a time, explain_steps.hpp).
#include "prelude.hpp"
#include "runtime/keyword_calls.hpp"
#include "quorvel/testsuite/explain/explain_steps.hpp"

namespace quorvel::testsuite::explain::pdp {

namespace {

namespace steps = explain_steps;
namespace keyword_calls = qv::keyword_calls;

using steps::np;
using steps::quoted;

// `run` looks its arguments up by these names and records them as the result's inputs, so a change
// here has to be followed in `run` and in the defaults that kRunDoc states.
const char* const kRunParams =
    "self, features: Union[str, Tuple[str]] = None, dataset: str = 'test', sample_size: int = 5000, "
    "percentiles: Tuple = (0, 1), grid_resolution: int = 20, response_method: str = 'decision_function', "
    "random_state: int = 0";

const char* const kClassDoc =
    "Partial dependence of a model on one or two features of one data set; see `run`.\n\n"
    "Parameters\n----------\n"
    "dataset : DataSet\n    The data set whose split is explained.\n"
    "model : model\n    The fitted model.";

const char* const kRunDoc = R"doc(Calculate and visualize Partial Dependence Plot (PDP) for specified model features.

The model's response is averaged over the sampled rows with the feature
(or the pair) set to each value of its grid. A numerical feature's grid
holds `grid_resolution` equally spaced values between its `percentiles`
(its distinct values when it has fewer); a categorical feature's grid
holds its categories.

The effects of a batch are computed several at a time on threads: as many as the cores
allow (every core, or the n_jobs of an active joblib.parallel_config)
shared out by the threads the model predicts on by itself (a booster
on every core is called one call at a time); the result is the same
for any count. One effect (a feature or a pair) predicts its grid
values that many at a time: scikit-learn averages the model's own
predictions of the tables its loop makes, made beforehand on the
threads, to the last bit as its loop alone gives them.

Parameters
----------
features : str, tuple of str or list of entries, default None
    One feature ("A", ("A",) or ["A"]) gives its line, or bars for a
    categorical feature; two features give a heat map, the earlier column
    of the data set on the x axis. A sequence of entries whose first
    element is a feature (e.g. [("A",), ("B",)]) gives a batch of
    one-feature effects of those first elements; None gives the batch of
    every active feature.
dataset : str, default "test"
    The split to explain: "main", "train", "test" or an extra split.
sample_size : int or None, default 5000
    The largest number of rows used. A larger split gives
    np.random.RandomState(random_state).choice(n, sample_size,
    replace=False) in draw order (numpy's global generator is left alone);
    None, or a split no larger, uses every row in order.
percentiles : tuple, default (0, 1)
    The lower and upper percentile bounding a numerical feature's grid.
grid_resolution : int, default 20
    The grid points of a numerical feature.
response_method : str, default "decision_function" for the runner, "auto" through the test suite
    For a classifier, "auto", "predict_proba" or "decision_function"; a
    regressor takes only "auto". PDPExplainer.run defaults to
    "decision_function"; the test suite's and the explainer facade's
    explain_pdp default to "auto" and always pass it on, so "auto" is what
    a call through them without this argument explains.
random_state : int, default 0
    The seed of the row sample.

Returns
-------
ValidationResult
    key "explain_pdp". One effect: `value` {"Value": grid, "Effect":
    averages} (for a pair, "Value" holds both grids and "Effect" the
    matrix, a row per value of the first feature), `table` its data frame
    and `options` one chart. A batch: `value` and `table` are lists in
    entry order and `options` maps each feature name to its chart.

Raises
------
ValueError
    For a selection that fits neither form (a name that is no active
    feature, no name or more than two), or a split the data set does not
    have.)doc";

const char* const kRunEffectDoc =
    "One effect of the features at `features_idx` (one or two, in column order) over the rows X: returns the "
    "value record, the table and the option document.";

// Turns grid values into text so that a bar axis treats them as categories, in grid order: codes
// 0, 1 and 5 become three separate labels instead of points on a numeric scale.
py::object names_as_text(py::handle grid) {
    py::list labels;
    for (py::handle v : grid) labels.append(py::str(v));
    return np().attr("array")(labels);
}

// `position` is the feature's column in the data set, not its place in the selection, since it
// indexes the full type list. The text labels go to the bar chart only; the effect record receives
// the grid with its original values.
py::tuple one_feature(py::handle ds, const steps::Dependence& dep, py::handle name, long position) {
    py::object grid = dep.grids[0], effect = dep.average;
    const bool categorical =
        qv::equals(py::list(ds.attr("feature_types"))[position], steps::constant("CATEGORICAL"));
    // Only a CATEGORICAL feature gets bars; any other type is drawn as a line over its numeric
    // grid.
    py::object figure = categorical ? steps::builder("barplot")("x"_a = names_as_text(grid), "y"_a = effect)
                                    : steps::builder("lineplot")("x"_a = grid, "y"_a = effect);
    return steps::one_feature_effect(figure, name, grid, effect, "Partial Dependence Plot");
}

// A categorical axis is labelled by its grid values: evenly spaced labels
// over the extent would be wrong unless the codes are equidistant.
py::tuple two_features(py::handle ds, const steps::Dependence& dep, py::handle names, py::handle positions) {
    // `effect` has a row per value of `first` and a column per value of `second`, so grids of 3
    // and 20 values give a 3 x 20 matrix. Names, positions and grids must therefore share one
    // order.
    py::object first = dep.grids[0], second = dep.grids[1], effect = dep.average;
    py::list types = ds.attr("feature_types");
    py::object categorical = steps::constant("CATEGORICAL");
    bool any_categorical = false;
    // One categorical feature is enough to label both axes by grid values. For codes 0, 1 and 5,
    // even spacing over the extent would put 2.5 on the middle cell, which belongs to code 1.
    for (py::handle p : positions) any_categorical = any_categorical || qv::equals(types[p], categorical);
    py::dict kw;
    kw["data"] = effect;
    kw["extent"] = steps::extent_of(first, second);
    if (any_categorical) {
        // Row names come from the first grid because it indexes the rows of `effect`; swapping the
        // two would mislabel every cell of a pair with different grids.
        kw["row_names"] = first.attr("tolist")();
        kw["col_names"] = second.attr("tolist")();
    }
    // The arguments are collected in a dict so that the two name lists are passed only when a
    // categorical axis needs them; otherwise the builder gets the data and the extent alone.
    py::object figure = qv::call_kw(steps::builder("heatmap"), kw);
    return steps::pair_effect(figure, names[py::int_(0)], names[py::int_(1)], first, second, effect,
                              "Partial Dependence Plot");
}

// Bound as `_run` and called by `run` once the rows are sampled: it computes the dependence of one
// entry, then lets the number of names choose between a curve and a matrix. `features` and
// `features_idx` are parallel lists, the names serving the labels and the positions the model's
// columns.
py::object run_effect(qv::Args& a) {
    py::object self = a.self(), ds = self.attr("dataset");
    py::list names(a["features"]), positions(a["features_idx"]);
    // Checked before the dependence is computed, so an empty entry or one of three or more names
    // raises ValueError without spending any model calls.
    if (names.empty() || names.size() > 2)
        qv::raise(PyExc_ValueError, "features: a partial dependence is of one feature or a pair; got " +
                                        quoted(names) + ". Pass one name, two names, or a batch of entries.");
    steps::Dependence dep =
        steps::partial_dependence(ds, self.attr("model"), steps::dependence_table(ds, a["X"], positions), positions,
                                  a["percentiles"], a["grid_resolution"], a["response_method"]);
    // With one name the dependence has a single grid and the column position is needed as a number
    // for the type lookup; a pair passes both positions on as a list.
    if (names.size() == 1) return one_feature(ds, dep, names[0], positions[0].cast<long>());
    return two_features(ds, dep, names, positions);
}

py::object run(qv::Args& a, const std::vector<std::string>& names) {
    py::object self = a.self(), ds = self.attr("dataset");
    py::dict inputs = keyword_calls::keywords(a, names);
    // The selection is resolved before the split is sampled, so an entry that fits neither form
    // fails before any rows are drawn.
    py::object selection = steps::selection_of(ds, a["features"]);
    // The rows are drawn once and shared by all effects of the call, so the curves of a batch
    // average over the same sample and can be compared with each other.
    auto [split, X] = steps::sampled_split(ds, a["dataset"], a["sample_size"], a["random_state"]);
    // Done once, ahead of the effects, because those may run several at a time on threads and all
    // use this same model.
    steps::give_classes(ds, self.attr("model"), split.y);
    // The call goes through the Python attribute `_run`, so a subclass that overrides it is
    // honoured. The lambda captures locals of `run` by reference, including the sample and the
    // arguments, and must not outlive this call.
    auto effect = [&](const py::list& chosen, const py::list& positions) -> py::tuple {
        return self.attr("_run")("X"_a = X, "features"_a = chosen, "features_idx"_a = positions,
                                 "percentiles"_a = a["percentiles"], "grid_resolution"_a = a["grid_resolution"],
                                 "response_method"_a = a["response_method"]);
    };
    // `selection` holds the resolved entries, while the raw `features` argument is passed beside
    // it. The last argument is the number of effects to compute at a time.
    return steps::effects_result(self, inputs, selection, a["features"], effect,
                                 steps::call_workers(self.attr("model")));
}

void build_pdp_explainer(qv::Module& m) {
    auto cls = m.cls("PDPExplainer", py::make_tuple(steps::test_base()), kClassDoc);
    steps::define_constructor(cls, "explain_pdp");
    cls.method(
        "run", kRunParams, [names = keyword_calls::parameter_names(kRunParams)](qv::Args& a) { return run(a, names); },
        kRunDoc);
    // No parameter has a default here, so the lambda in `run` must pass all six by exactly these
    // names. The split, sample size and seed are absent because X already holds the sampled rows.
    cls.method("_run", "self, X, features, features_idx, percentiles, grid_resolution, response_method", run_effect,
               kRunEffectDoc);
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.testsuite.explain.pdp") { build_pdp_explainer(m); }

}  // namespace quorvel::testsuite::explain::pdp
