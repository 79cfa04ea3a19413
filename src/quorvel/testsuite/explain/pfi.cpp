// PFIExplainer: permutation feature importance of a model on one split:
// scikit-learn's permutation_importance of the model's own score on a row
// sample, mean drops clipped at 0, and a horizontal bar chart by ascending
// importance.
#include "prelude.hpp"
#include "runtime/keyword_calls.hpp"
#include "quorvel/testsuite/explain/explain_steps.hpp"

namespace quorvel::testsuite::explain::pfi {

namespace {

namespace steps = explain_steps;
namespace keyword_calls = qv::keyword_calls;

using steps::np;

// This text serves twice: as the signature given to `cls.method`, and as the source
// `parameter_names` takes the names from that `run` collects its inputs by. A parameter renamed
// here must also be renamed in the `a["..."]` lookups of `run`.
const char* const kRunParams =
    "self, dataset: str = 'test', sample_size: int = 5000, n_repeats: int = 10, random_state: int = 0";

const char* const kClassDoc =
    "Permutation feature importance of a model on one data set; see `run`.\n\n"
    "Parameters\n----------\n"
    "dataset : DataSet\n    The data set whose split is explained.\n"
    "model : model\n    The fitted model; its own `score` (R2 for a regressor, accuracy for a classifier)\n"
    "    measures the drop.";

const char* const kRunDoc = R"doc(Calculate and visualize the permutation feature importance of the model.

Each active feature's column is shuffled `n_repeats` times on the chosen
rows; its importance is the mean drop of the model's own score (R2 for a
regressor, mean accuracy for a classifier), negative means set to 0.
The score is unweighted: the split's sample weights, which the accuracy
table uses, play no part here, so on a weighted data set the importances
measure the drop over the rows counted alike.

The features are shuffled and scored several at a time on threads: as many as the cores
allow (every core, or the n_jobs of an active joblib.parallel_config)
shared out by the threads the model predicts on by itself (a booster
on every core is called one call at a time); the result is the same
for any count.

Parameters
----------
dataset : str, default "test"
    The split to explain: "main", "train", "test" or an extra split.
sample_size : int or None, default 5000
    The largest number of rows used. A larger split gives
    np.random.RandomState(random_state).choice(n, sample_size,
    replace=False) in draw order (numpy's global generator is left alone);
    None, or a split no larger, uses every row in order.
n_repeats : int, default 10
    The shuffles per feature.
random_state : int, default 0
    The seed of the row sample and of the shuffles.

Returns
-------
ValidationResult
    key "explain_pfi"; `value` {"Name", "Importance"} in the data set's
    feature order; `table` the same as a data frame; `options` a
    horizontal bar chart by ascending importance (the most important
    feature last).

Raises
------
ValueError
    For a split the data set does not have.)doc";

// Does no sorting of its own: `run` hands over both arrays already reordered by one index array,
// so name k and importance k must belong to the same feature.
py::object visualize(qv::Args& a) {
    // The names go in as `x` and the importances as `y` although the bars lie flat; `orient` alone
    // turns the chart.
    py::object figure = steps::builder("barplot")("x"_a = a["feature_names"], "y"_a = a["feature_importance"],
                                                  "orient"_a = "horizontal");
    figure.attr("set_title")("Permutation Feature Importance");
    figure.attr("set_tooltip")("precision"_a = 4);
    return figure.attr("render")();
}

// scikit-learn's permutation_importance of the model's own score. The
// features are shuffled and scored call_workers(model) at a time on joblib's
// threading backend (the model is shared, not copied into processes; one
// worker is the caller's thread whatever joblib context is active); the
// routine draws one seed for every feature's shuffles up front, so the
// drops are the same for any number of workers.
py::object permutation_drops(py::handle model, py::handle X, py::handle y, py::handle n_repeats,
                             py::handle random_state) {
    steps::ask_fitless_model(model, X);
    py::object permutation_importance = qv::import_from("sklearn.inspection", "permutation_importance");
    // Must come before the `parallel_config` below: joblib applies that configuration as soon as
    // it is constructed, which would hide the caller's own `n_jobs` from this count.
    const long workers = steps::call_workers(model);
    py::object threads = qv::import_from("joblib", "parallel_config")("backend"_a = "threading");
    return qv::with_context(threads, [&] {
        // With no `scoring` argument scikit-learn falls back to the estimator's `score`. A
        // baseline score of 0.90 with shuffled scores of 0.80 and 0.84 gives drops of 0.10 and
        // 0.06, so a mean of 0.08.
        return permutation_importance("estimator"_a = model, "X"_a = X, "y"_a = y, "n_repeats"_a = n_repeats,
                                      "random_state"_a = random_state, "n_jobs"_a = workers);
    });
}

py::object run(qv::Args& a, const std::vector<std::string>& names) {
    py::object self = a.self(), ds = self.attr("dataset"), model = self.attr("model");
    py::dict inputs = keyword_calls::keywords(a, names);
    steps::Split split = steps::read_split(ds, a["dataset"]);
    py::object rows = steps::sample_positions(py::len(split.X), a["sample_size"], a["random_state"]);
    // One set of positions picks the rows of both X and y, which keeps each target beside its
    // features; `ravel` turns a target of shape (n, 1) into (n,).
    py::object drops = permutation_drops(model, steps::rows_of(split.X, rows),
                                         np().attr("ravel")(steps::rows_of(split.y, rows)), a["n_repeats"],
                                         a["random_state"]);
    // An array, not a list, because it is indexed by the array `order` below. Importances come
    // back by column position, so the names must follow the column order of `split.X`.
    py::object feature_names = np().attr("array")(ds.attr("feature_names"));
    // Mean drops of [0.08, -0.01, 0.03] become [0.08, 0, 0.03]; the infinite upper bound leaves
    // large drops alone, and a NaN stays NaN.
    py::object importances =
        np().attr("clip")(np().attr("asarray")(drops.attr("importances_mean"), "dtype"_a = "float64"), 0,
                          np().attr("inf"));
    // For [0.08, 0, 0.03] the order is [1, 2, 0]. It is taken after clipping, so features with
    // negative drops tie at 0, and the default sort promises no order among ties.
    py::object order = np().attr("argsort")(importances);
    // Only the chart gets the sorted copies; `value` and the table keep the feature order. The
    // call goes through `self`, so a subclass's `_visualize` is the one used.
    py::object options = self.attr("_visualize")(feature_names[order], importances[order]);
    py::dict value;
    value["Name"] = feature_names;
    value["Importance"] = importances;
    return steps::result(self, inputs, value, steps::pd().attr("DataFrame")(value), options);
}

void build_pfi_explainer(qv::Module& m) {
    auto cls = m.cls("PFIExplainer", py::make_tuple(steps::test_base()), kClassDoc);
    steps::define_constructor(cls, "explain_pfi");
    // The names are worked out once, when the class is built, and the lambda keeps its own copy
    // for every later call.
    cls.method(
        "run", kRunParams, [names = keyword_calls::parameter_names(kRunParams)](qv::Args& a) { return run(a, names); },
        kRunDoc);
    // The names in this parameter text must match the keys `visualize` reads from its arguments.
    cls.staticmethod("_visualize", "feature_names, feature_importance", visualize,
                     "A horizontal bar per feature in the order given, titled \"Permutation Feature Importance\"; "
                     "returns the option document.");
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.testsuite.explain.pfi") { build_pfi_explainer(m); }

}  // namespace quorvel::testsuite::explain::pfi
