// ResidualInterpret: which features and feature pairs explain the size of a
// model's errors. A shallow boosted-tree model is fitted to the absolute
// residual of one split and read through its functional-ANOVA effects; the
// result also holds that model, a data set whose target is the absolute
// residual and a test suite over both, for further diagnostics.
#include "prelude.hpp"
#include "runtime/keyword_calls.hpp"
#include "quorvel/testsuite/diagnose/run_steps.hpp"
#include "runtime/imports.hpp"

namespace quorvel::testsuite::diagnose::residual_interpret {

namespace {

namespace steps = run_steps;

using qv::np;
// Explains where a model errs by training a second model on the size of its errors. `run` reads
// one split, computes the absolute residual, fits the residual model and passes it to
// `InterpretFANOVA` for two importance rankings. It then calls `_load_data` through `self` to
// build a data set with the residual as target, and `_visualize` to draw both rankings. The tested
// data set and model are read from `self`, so the constructor must have run first. Within `run`,
// the fit has to come before `extract_model_info`, and both before the interpreter.
py::object builtin(const char* name) { return qv::import_owned("builtins").attr(name); }

// The names here must match the `a["..."]` lookups in `run`. Keywords other than the named ones
// are gathered in `xgb_kwargs`.
const char* const kRunParams = "self, dataset: str = 'test', n_estimators: int = 100, max_depth: int = 2, **xgb_kwargs";

const char* const kClassDoc =
    "Explains a model's absolute residuals with a shallow boosted-tree model and its functional-ANOVA effects; "
    "see `run`.\n\n"
    "Parameters\n----------\n"
    "dataset : DataSet\n    The data set under test (split into train and test).\n"
    "model : model\n    A fitted regressor, or a binary classifier with predict_proba.";

const char* const kRunDoc = R"doc(Fits a QvXGBRegressor to the model's absolute residual on one split
and ranks the features and effects (main effects and feature pairs) by
their share of its variance.

Parameters
----------
dataset : str, default "test"
    The split whose residuals are explained.
n_estimators : int, default 100
    Trees of the residual model.
max_depth : int, default 2
    Depth of its trees.
**xgb_kwargs
    Further XGBoost parameters of the residual model, each passed as its
    own keyword (for example learning_rate=0.1, or XGBoost's own eta=0.1).
    The model takes any name, as XGBoost does: a name it does not use is
    fitted without and XGBoost warns of it ("Parameters: { "n_estimator" }
    are not used.").

Returns
-------
ValidationResult
    key "diagnose_residual_interpret"; `value` holds "Model" (the fitted
    residual model), "DataSet" (its train and test splits and the extra
    splits, the target the absolute residual "abs.res"), "TestSuite" (over
    both), "Feature Importance" and "Effect Importance" ({"Name",
    "Importance"}, summing to 1, or all 0 when the residual does not
    vary); `options` holds "feature_importance" and "effect_importance".)doc";

const char* const kVisualizeDoc =
    "A horizontal bar chart of the importances, least important first; returns the option document.";

// The model output the residual is taken on.
py::object model_output(py::handle ds, py::handle model, py::handle X) {
    // Regression uses the plain prediction. The task is tested again before the last line, so
    // `predict_proba` is meant for classification alone.
    if (steps::is_regression(ds)) return model.attr("predict")(X);
    if (!steps::is_classification(ds)) steps::unsupported_task(ds, "The residual interpretation");
    // The index is Python's `[:, 1]`: the huge slice end is clipped to the number of rows, and
    // column 1 is the second class. With labels 0/1, a row labelled 1 with probability 0.8 gets an
    // absolute residual of 0.2.
    return model.attr("predict_proba")(X)[py::make_tuple(py::slice(0, PY_SSIZE_T_MAX, 1), 1)];
}

py::object absolute_residual(py::handle ds, py::handle model, const steps::SplitArrays& split) {
    // Both sides are flattened before the subtraction. A target of shape (n, 1) minus a prediction
    // of shape (n,) would broadcast to an n by n matrix instead of n residuals.
    return np().attr("abs")(np().attr("ravel")(split.y) - np().attr("ravel")(model_output(ds, model, split.X)));
}

// "abs.res", or "abs.res_<n>" with the smallest n >= 1 that is no feature.
py::str residual_name(py::handle feature_names) {
    // Conversion to a list gives a plain membership test on the names, whatever sequence type the
    // data set returns.
    py::list names(py::reinterpret_borrow<py::object>(feature_names));
    std::string name = "abs.res";
    // With features "abs.res" and "abs.res_1" the loop tries both, finds them taken and stops at
    // "abs.res_2". A clash would put two columns of one name in the frame, and the target could no
    // longer be picked by name.
    for (int n = 1; names.contains(py::str(name)); ++n) name = "abs.res_" + std::to_string(n);
    return py::str(name);
}

py::object load_data(qv::Args& a) {
    py::object self = a.self(), ds = self.attr("dataset");
    steps::SplitArrays split = steps::read_split(ds, a["data_name"], "data_name");
    py::object pandas = qv::import_owned("pandas");
    // The names are attached by position, so the columns of `split.X` must be in the order of
    // `feature_names`.
    py::object features = pandas.attr("DataFrame")(split.X, "columns"_a = ds.attr("feature_names"));
    py::list residual_column;
    residual_column.append(a["residual_name"]);
    // `reshape(-1, 1)` turns the flat residual into a single column, matching the one-name column
    // list.
    py::object residual = pandas.attr("DataFrame")(
        absolute_residual(ds, self.attr("model"), split).attr("reshape")(-1, 1), "columns"_a = residual_column);
    py::list frames;
    frames.append(features);
    frames.append(residual);
    // Joining along axis 1 aligns on row labels, not on position. The residual frame is labelled 0
    // to n-1, so the feature frame needs the same labels for each residual to stay beside its row.
    return pandas.attr("concat")(frames, "axis"_a = 1);
}

// The suite makes list and dict arguments hashable; XGBoost gets the plain
// list or dict they equal.
py::dict plain_keywords(py::handle extra) {
    // Just the top level is converted: a list or dict nested inside a value stays as it is. Values
    // of other types are passed on as the same object.
    py::dict out;
    for (auto entry : py::reinterpret_borrow<py::dict>(extra)) {
        py::handle v = entry.second;
        if (py::isinstance<py::list>(v))
            out[entry.first] = builtin("list")(v);
        else if (py::isinstance<py::dict>(v))
            out[entry.first] = builtin("dict")(v);
        else
            out[entry.first] = v;
    }
    return out;
}

// The residual data set: the train rows then the test rows as its splits,
// every extra split of the data set under test, the residual as target.
py::object residual_data_set(py::handle self, py::handle ds, py::handle name) {
    py::object data_set = qv::import_from("quorvel.data.local_dataset", "LocalDataSet")();
    // The lookup goes through `self`, so a subclass that overrides `_load_data` changes the data
    // built here.
    py::object load = self.attr("_load_data");
    // Train and test are both loaded whichever split `run` explains, so the data set under test
    // must be split. The residuals come from the tested model, not from the residual model.
    py::object train = load("data_name"_a = "train", "residual_name"_a = name);
    py::object test = load("data_name"_a = "test", "residual_name"_a = name);
    py::list frames;
    // Train must be appended before test, because the index ranges below rely on that order.
    frames.append(train);
    frames.append(test);
    // Positions and row labels agree: 0 .. n_train + n_test - 1.
    data_set.attr("_set_raw_data")(
        qv::import("pandas").attr("concat")(frames, "axis"_a = 0, "ignore_index"_a = true));
    // With 80 train and 20 test rows, the train index is 0 to 79 and the test index 80 to 99. The
    // ranges are adjacent and together cover the joined frame.
    const auto n_train = static_cast<long>(py::len(train)), n_test = static_cast<long>(py::len(test));
    data_set.attr("set_train_idx")("train_idx"_a = np().attr("arange")(n_train));
    data_set.attr("set_test_idx")("test_idx"_a = np().attr("arange")(n_train, n_train + n_test));
    for (py::handle split : ds.attr("get_data_list")()) {
        // The train and test rows are already in the frame, and "main" is no extra split, so these
        // names are skipped. The remaining splits keep their names.
        if (qv::equals(split, "main") || qv::equals(split, "train") || qv::equals(split, "test")) continue;
        data_set.attr("set_raw_extra_data")("name"_a = split,
                                            "data"_a = load("data_name"_a = split, "residual_name"_a = name));
    }
    // The target is named after the raw data is in place, since it refers to a column of that
    // frame.
    data_set.attr("set_target")(name);
    return data_set;
}

py::object visualize(qv::Args& a) {
    // Arrays are needed because the lines below index by an array of positions, which a Python
    // list does not accept.
    py::object names = np().attr("asarray")(a["feature_names"]), importance = np().attr("asarray")(a["feature_importance"]);
    // The order is ascending by magnitude: importances 0.5, 0.1, 0.4 give positions 1, 2, 0. The
    // absolute value affects the order alone; the bars show the importances as given.
    py::object order = np().attr("argsort")(np().attr("abs")(importance));
    py::object figure = qv::import_from("vistrel.plot.charts", "barplot")("x"_a = names[order], "y"_a = importance[order],
                                                                          "orient"_a = "horizontal");
    figure.attr("set_title")(a["title"]);
    figure.attr("set_xaxis")("axis_name"_a = "Importance");
    figure.attr("set_tooltip")("precision"_a = 4);
    return figure.attr("render")();
}

py::dict named_importance(py::handle pair) {
    // The borrow does no conversion, so the caller must pass a real tuple with the names first and
    // the importances second. `run` ensures this by building `py::tuple` objects.
    py::tuple t = py::reinterpret_borrow<py::tuple>(pair);
    py::dict out;
    out["Name"] = t[0];
    out["Importance"] = t[1];
    return out;
}

py::object run(qv::Args& a) {
    py::object self = a.self(), ds = self.attr("dataset"), model = self.attr("model");
    py::dict extra = py::reinterpret_borrow<py::dict>(a["xgb_kwargs"]);
    py::dict inputs;
    inputs["dataset"] = a["dataset"];
    inputs["n_estimators"] = a["n_estimators"];
    inputs["max_depth"] = a["max_depth"];
    // The record keeps its own copy of the extra keywords, taken before they are converted for
    // XGBoost.
    inputs["xgb_kwargs"] = qv::dict_copy(extra);

    steps::SplitArrays split = steps::read_split(ds, a["dataset"], "dataset");
    py::object residual = absolute_residual(ds, model, split);
    py::dict settings = plain_keywords(extra);
    // These two are written after the extra keywords, so the method's own parameters win over any
    // entry of the same name.
    settings["n_estimators"] = a["n_estimators"];
    settings["max_depth"] = a["max_depth"];
    py::object residual_model = qv::call_kw(qv::import_from("quorvel.models", "QvXGBRegressor"), settings);
    // The residual is the target here, and the weights of the same split go in as the third
    // positional argument, so rows, residuals and weights must share one order.
    residual_model.attr("fit")(split.X, residual, split.w);
    // The model was fitted on bare arrays, so the feature names and types are supplied here,
    // before the interpreter uses the model.
    residual_model.attr("extract_model_info")("X"_a = split.X, "feature_names"_a = ds.attr("feature_names"),
                                              "feature_types"_a = ds.attr("feature_types"));
    // The interpreter gets the residual model but the original data set. Both importances are
    // computed on the rows the residual model was fitted on.
    py::object interpreter = qv::import_from("quorvel.testsuite.interpret.fanova.base", "InterpretFANOVA")(
        "model"_a = residual_model, "dataset"_a = ds);
    py::tuple features(interpreter.attr("calculate_fi")("X"_a = split.X));
    py::tuple effects(interpreter.attr("calculate_ei")("X"_a = split.X));

    // The name is chosen once and handed to every load, so the splits agree on the target column.
    py::str name = residual_name(ds.attr("feature_names"));
    py::object data_set = residual_data_set(self, ds, name);
    // No name: the suite binds the shared "testsuite" experiment.
    py::object suite_class = qv::import_from("quorvel.testsuite.local_testsuite", "LocalTestSuite");
    py::object suite = suite_class("dataset"_a = data_set, "model"_a = residual_model);

    py::dict value;
    value["Model"] = residual_model;
    value["DataSet"] = data_set;
    value["TestSuite"] = suite;
    value["Feature Importance"] = named_importance(features);
    value["Effect Importance"] = named_importance(effects);
    py::dict options;
    // Both charts use the same static helper, so the effect importances also go in under the
    // keyword `feature_importance`.
    options["feature_importance"] = self.attr("_visualize")("feature_names"_a = features[0],
                                                            "feature_importance"_a = features[1],
                                                            "title"_a = "Feature Importance for Residual Model");
    options["effect_importance"] = self.attr("_visualize")("feature_names"_a = effects[0],
                                                           "feature_importance"_a = effects[1],
                                                           "title"_a = "Effect Importance for Residual Model");
    py::object make = qv::import_from("quorvel.utils.results", "ValidationResult");
    // The result carries the names of the tested data set and model; the residual model is found
    // under `value`.
    return make("key"_a = self.attr("key"), "data"_a = ds.attr("name"), "model"_a = model.attr("name"),
                "inputs"_a = inputs, "value"_a = value, "options"_a = options);
}

void build_residual_interpret(qv::Module& m) {
    py::object test_base = qv::import_from("quorvel.testsuite.base", "TestBase");
    auto cls = m.cls("ResidualInterpret", py::make_tuple(test_base), kClassDoc);
    cls.method("__init__", "self, dataset, model", [](qv::Args& a) {
        // The base constructor runs first, so the key and name set afterwards are the ones that
        // remain. `run` reads `key` back for its result.
        a.super().attr("__init__")("dataset"_a = a["dataset"], "model"_a = a["model"]);
        a.self().attr("key") = py::str("diagnose_residual_interpret");
        a.self().attr("name") = py::str("Residual Interpretation");
    });
    cls.method("run", kRunParams, run, kRunDoc);
    cls.method("_load_data", "self, data_name, residual_name", load_data,
               "The features of split `data_name` and the model's absolute residual, in a column `residual_name`.");
    // A static method takes no `self`, yet `run` can still reach it as an attribute of the
    // instance.
    cls.staticmethod("_visualize", "feature_names, feature_importance, title", visualize, kVisualizeDoc);
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.testsuite.diagnose.residual_interpret") { build_residual_interpret(m); }

}  // namespace quorvel::testsuite::diagnose::residual_interpret
