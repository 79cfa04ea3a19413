// ALEExplainer: accumulated local effects of a model on one feature (a
// line, or bars for a categorical feature), on a pair of numerical
// features (a heat map), or on several features one by one, computed by the
// ALE engine over a row sample of one split.
#include "prelude.hpp"
#include "runtime/keyword_calls.hpp"
#include "quorvel/testsuite/explain/explain_steps.hpp"

#include <memory>
#include <string>

namespace quorvel::testsuite::explain::ale {

namespace {

namespace steps = explain_steps;
namespace keyword_calls = qv::keyword_calls;

using steps::np;
using steps::quoted;

const char* const kRunParams =
    "self, features: Union[str, Tuple[str]], dataset: str = 'test', sample_size: int = 5000, "
    "grid_resolution: int = 20, response_method: str = 'auto', random_state: int = 0";

const char* const kClassDoc =
    "Accumulated local effects of a model on one or two features of one data set; see `run`.\n\n"
    "Parameters\n----------\n"
    "dataset : DataSet\n    The data set whose split is explained.\n"
    "model : model\n    The fitted model.";

const char* const kRunDoc = R"doc(Calculate Accumulated Local Effects (ALE) plots for one or two features.

The effect accumulates the differences of the model's response across the
intervals of a feature's grid, over the sampled rows that lie in each
interval, so the model is never asked about value combinations the data
do not hold.

One effect per entry: the effects are computed several at a time on threads: as many as the cores
allow (every core, or the n_jobs of an active joblib.parallel_config)
shared out by the threads the model predicts on by itself (a booster
on every core is called one call at a time); the result is the same
for any count. One effect runs its own prediction calls (the lower and
upper interval edges; the four corners of a pair's cells) that many at
a time.

Parameters
----------
features : str, tuple of str or list of entries
    One feature ("A", ("A",) or ["A"]) gives its line, or bars for a
    categorical feature; two numerical features give a heat map, the
    earlier column of the data set on the x axis. A sequence of entries
    whose first element is a feature (e.g. [("A",), ("B",)]) gives one
    effect per entry, of its first element; None gives one per active
    feature.
dataset : str, default "test"
    The split to explain: "main", "train", "test" or an extra split.
sample_size : int or None, default 5000
    The largest number of rows used. A larger split gives
    np.random.RandomState(random_state).choice(n, sample_size,
    replace=False) in draw order (numpy's global generator is left alone);
    None, or a split no larger, uses every row in order.
grid_resolution : int, default 20
    The grid intervals per feature.
response_method : str, default "auto"
    For a classifier, "auto" or "predict_proba" (the positive-class
    probability) or "decision_function" (its log-odds); a regressor's
    predict is explained whatever it says.
random_state : int, default 0
    The seed of the row sample.

Returns
-------
ValidationResult
    key "explain_ale". One effect: `value` {"Value": grid, "Effect":
    effects} (for a pair, "Value" holds both grids and "Effect" the
    matrix, a row per value of the first feature), `table` its data frame
    and `options` one chart. One effect per entry: `value` and `table` are
    lists in entry order and `options` maps each feature name to its
    chart.

Raises
------
ValueError
    For a pair with a categorical feature ("2D ALE does not support
    categorical features."), a selection that fits neither form, or a
    split the data set does not have.)doc";

const char* const kRunEffectDoc =
    "One effect of the features `features` at `features_idx` (one or two, in column order) over the rows X: "
    "returns the value record, the table and the option document.";

py::object response_of(py::handle ds, py::handle model, py::handle response_method) {
    if (steps::is_regression(ds)) return model.attr("predict");
    return qv::import_from("quorvel.testsuite.utils.metric_utils", "get_predict_func")(
        model, steps::constant("CLASSIFICATION"), response_method);
}

// The engine orders a categorical feature by its values as text and hands
// encode_fun that text column; the model is given the feature's own values
// back, each looked up by the text pandas gives it. The look-up table is
// made at the first call (only the categorical path calls it: a numerical
// feature's column is never turned into text).
py::object decoding(py::handle frame, py::handle name) {
    py::object column = frame[name];
    auto by_text = std::make_shared<py::object>();
    py::object feature = py::reinterpret_borrow<py::object>(name);
    return qv::make_function({"decode", "decode", "quorvel.testsuite.explain.ale", "table", nullptr, {}},
                             [column, by_text, feature](qv::Args& a) -> py::object {
                                 if (!*by_text) {
                                     py::handle builtins = qv::import("builtins");
                                     *by_text = builtins.attr("dict")(
                                         builtins.attr("zip")(column.attr("astype")("str"), column));
                                 }
                                 py::object table = a["table"];
                                 py::object values = table[feature];
                                 return values.attr("astype")("str").attr("map")(*by_text).attr("to_frame")();
                             });
}

py::object engine() { return qv::import_from("quorvel.testsuite.explain.ale_engine", "ale"); }

// `predictors` are the data set's feature names, the frame's columns.
py::tuple one_feature(py::handle ds, py::handle frame, py::handle predictors, py::handle response, py::handle name,
                      long position, py::handle grid_resolution) {
    py::object type = py::list(ds.attr("feature_types"))[position];
    py::list feature;
    feature.append(name);
    // the engine reads encode_fun only for a feature it takes as categorical
    const std::string kind = py::str(type);
    py::object encode = kind == "numerical" || kind == "discrete" ? py::none() : decoding(frame, name);
    py::object table = engine()("X"_a = frame, "predict_func"_a = response, "feature"_a = feature,
                                "feature_type"_a = type, "encode_fun"_a = encode,
                                "predictors"_a = predictors, "grid_size"_a = grid_resolution,
                                "include_CI"_a = false, "plot"_a = false);
    py::object grid = np().attr("array")(table.attr("index"));
    py::object effect = np().attr("array")(table["eff"]);
    const bool categorical = qv::equals(type, steps::constant("CATEGORICAL"));
    py::object figure = categorical
                            ? steps::builder("barplot")("x"_a = grid, "y"_a = effect)
                            : steps::builder("lineplot")("x"_a = grid, "y"_a = np().attr("round")(effect, 4));
    return steps::one_feature_effect(figure, name, grid, effect, "Accumulated Local Effects");
}

py::tuple two_features(py::handle ds, py::handle frame, py::handle predictors, py::handle response,
                       const py::list& names, const py::list& positions, py::handle grid_resolution) {
    py::list types = ds.attr("feature_types");
    for (py::handle p : positions)
        if (qv::equals(types[p], steps::constant("CATEGORICAL")))
            qv::raise(PyExc_ValueError, "2D ALE does not support categorical features.");
    py::object table = engine()("X"_a = frame, "predict_func"_a = response, "feature"_a = names,
                                "predictors"_a = predictors, "grid_size"_a = grid_resolution,
                                "include_CI"_a = false, "plot"_a = false);
    py::object first = np().attr("array")(table.attr("index")), second = np().attr("array")(table.attr("columns"));
    py::object effect = np().attr("array")(table.attr("values"));
    py::object figure = steps::builder("heatmap")("data"_a = effect, "extent"_a = steps::extent_of(first, second));
    return steps::pair_effect(figure, names[0], names[1], first, second, effect, "Accumulated Local Effects");
}

// The calls at a time run() found for its model, kept for the effects it
// runs on its own thread (0: none known, as for _run called by itself), so
// that the model's parameters and the cores are read once per run. A
// spread effect takes one core whatever is kept (call_workers gives 1).
long& known_call_workers() {
    thread_local long workers = 0;
    return workers;
}

struct KnownCallWorkers : spread_calls::ScopedCount {
    explicit KnownCallWorkers(long workers) : ScopedCount(known_call_workers(), workers) {}
};

long effect_call_workers(py::handle model) {
    if (known_call_workers() > 0 && steps::spread_depth() == 0) return known_call_workers();
    return steps::call_workers(model);
}

py::object run_effect(qv::Args& a) {
    py::object self = a.self(), ds = self.attr("dataset");
    // the engine hands the response value arrays of the frame's columns
    py::object response = response_of(ds, self.attr("model"), a["response_method"]);
    py::list names(a["features"]), positions(a["features_idx"]);
    if (names.empty() || names.size() > 2)
        qv::raise(PyExc_ValueError, "features: an accumulated local effect is of one feature or a pair; got " +
                                        quoted(names) + ". Pass one name, two names, or a list of entries.");
    py::object predictors = ds.attr("feature_names");
    py::object frame = steps::pd().attr("DataFrame")(a["X"], "columns"_a = predictors);
    // the engine's prediction calls of this effect run as many at a time as the model leaves cores
    steps::WorkersGranted granted(effect_call_workers(self.attr("model")));
    if (names.size() == 1)
        return one_feature(ds, frame, predictors, response, names[0], positions[0].cast<long>(),
                           a["grid_resolution"]);
    return two_features(ds, frame, predictors, response, names, positions, a["grid_resolution"]);
}

// The X of the split `dataset`, as read_split gives it. The effects need
// no y: a data set with a target reads the X of "main", "train" or "test"
// alone (its y is there whenever its X is); any other split, a data set
// without a target or a split without X takes read_split, which raises
// its errors.
py::object split_X(py::handle ds, py::handle dataset) {
    if (py::isinstance<py::str>(dataset) && qv::truthy(ds.attr("meta_info").attr("has_target")())) {
        const char* property = qv::equals(dataset, "main")    ? "x"
                               : qv::equals(dataset, "train") ? "train_x"
                               : qv::equals(dataset, "test")  ? "test_x"
                                                              : nullptr;
        if (property) {
            py::object X = ds.attr(property);
            if (!X.is_none()) return X;
        }
    }
    return steps::read_split(ds, dataset).X;
}

// The rows the effects are averaged over: sample_size of the split's rows
// (as sampled_split draws them), or with no sample_size every row in
// order, the split's own array in place of a copy of it when it is one
// (the engine only reads X: it copies the values before it moves a column).
py::object explained_rows(py::handle ds, qv::Args& a) {
    py::object X = split_X(ds, a["dataset"]);
    if (py::isinstance<py::array>(X) && a["sample_size"].is_none()) return X;
    return steps::rows_of(X, steps::sample_positions(py::len(X), a["sample_size"], a["random_state"]));
}

py::object run(qv::Args& a, const std::vector<std::string>& names) {
    py::object self = a.self(), ds = self.attr("dataset");
    py::dict inputs = keyword_calls::keywords(a, names);
    py::object selection = steps::selection_of(ds, a["features"]);
    py::object X = explained_rows(ds, a);
    auto effect = [&](const py::list& chosen, const py::list& positions) -> py::tuple {
        return self.attr("_run")("X"_a = X, "features"_a = chosen, "features_idx"_a = positions,
                                 "grid_resolution"_a = a["grid_resolution"],
                                 "response_method"_a = a["response_method"]);
    };
    const long workers = steps::call_workers(self.attr("model"));
    KnownCallWorkers known(workers);
    return steps::effects_result(self, inputs, selection, a["features"], effect, workers);
}

void build_ale_explainer(qv::Module& m) {
    auto cls = m.cls("ALEExplainer", py::make_tuple(steps::test_base()), kClassDoc);
    steps::define_constructor(cls, "explain_ale");
    cls.method(
        "run", kRunParams, [names = keyword_calls::parameter_names(kRunParams)](qv::Args& a) { return run(a, names); },
        kRunDoc);
    cls.method("_run", "self, X, features, features_idx, grid_resolution, response_method", run_effect,
               kRunEffectDoc);
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.testsuite.explain.ale") { build_ale_explainer(m); }

}  // namespace quorvel::testsuite::explain::ale
