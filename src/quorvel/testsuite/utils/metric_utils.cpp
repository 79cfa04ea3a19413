// Metric names to scorers: the ten metrics with their signs, scorers that
// yield NaN instead of failing, and the prediction functions whose output
// they score.
#include "prelude.hpp"
#include "runtime/imports.hpp"

namespace quorvel::testsuite::utils::metric_utils {

namespace {

using qv::equals;

constexpr qv::ThisModule self_module{"quorvel.testsuite.utils.metric_utils"};

const char* const kInvalidMetric = "Invalid metric name encountered.";
const char* const kNoProbability = "Model does not have function predict_proba or decision_function.";

// The probabilities the log-odds are read from are clipped to this range,
// so that they stay finite (about -11.5129 to 11.5129).
constexpr double kClipLow = 1e-05;
constexpr double kClipHigh = 0.99999;

// One row of the metric table. `sign` is +1 when a larger score is better
// and -1 when a smaller one is.
struct Metric {
    const char* name;
    int sign;
    const char* scorer;   // this module's never-failing scorer
    const char* library;  // the scikit-learn metric it calls
    bool probability;     // scores the positive-class probability, not predict
};

// In the order the table is built. "LogLoss" also declares the labels 0 and 1.
constexpr Metric kMetrics[] = {
    {"MSE", -1, "safe_mean_squared_error", "mean_squared_error", false},
    {"MAE", -1, "safe_mean_absolute_error", "mean_absolute_error", false},
    {"R2", 1, "safe_r2_score", "r2_score", false},
    {"ACC", 1, "safe_accuracy_score", "accuracy_score", false},
    {"AUC", 1, "safe_roc_auc_score", "roc_auc_score", true},
    {"F1", 1, "safe_f1_score", "f1_score", false},
    {"LogLoss", -1, "safe_log_loss", "log_loss", true},
    {"Brier", -1, "safe_brier_score_loss", "brier_score_loss", true},
    {"Precision", 1, "safe_precision_score", "precision_score", false},
    {"Recall", 1, "safe_recall_score", "recall_score", false},
};

using qv::np;

py::object as_float(py::handle values) { return np().attr("asarray")(values, "dtype"_a = "float64"); }

// The library call of one metric on targets and predictions converted to
// 64-bit floats; it raises what the conversion or the library raises. The
// two go by position: the library renames the prediction's keyword between
// versions (brier_score_loss: y_prob, then y_proba).
py::object library_score(const Metric& metric, qv::Args& a) {
    py::dict kw;
    // Weights read from a split come as one column; the library takes one
    // weight per sample as a flat array (and refuses the column since 1.7).
    py::object weight = a["sample_weight"];
    if (!weight.is_none()) {
        py::object values = np().attr("asarray")(weight);
        if (py::len(values.attr("shape")) == 2 && py::object(values.attr("shape")[py::int_(1)]).equal(py::int_(1)))
            weight = np().attr("ravel")(values);
    }
    kw["sample_weight"] = weight;
    if (std::string_view(metric.name) == "LogLoss") {
        py::list labels;
        labels.append(0);
        labels.append(1);
        kw["labels"] = labels;
    }
    py::object library = qv::import_owned("sklearn.metrics");
    py::tuple inputs = py::make_tuple(as_float(a["y"]), as_float(a["prediction"]));
    return qv::steal_checked(PyObject_Call(library.attr(metric.library).ptr(), inputs.ptr(), kw.ptr()));
}

// The scorer of one metric: the library call wrapped once in the shared
// safe_execute, so any ordinary error becomes NaN. Interrupts pass.
void define_scorer(qv::Module& m, const Metric& metric) {
    py::object plain = qv::make_function({metric.library,
                                          std::string(metric.scorer) + ".<locals>." + metric.library,
                                          m.name(),
                                          "y, prediction, sample_weight=None",
                                          nullptr,
                                          {}},
                                         [&metric](qv::Args& a) { return library_score(metric, a); });
    py::object nan = np().attr("nan");
    py::object guarded = qv::import_from("quorvel.utils.helper", "safe_execute")(nan)(plain);
    std::string doc = std::string("The ") + metric.name + " score of a prediction (scikit-learn's " + metric.library +
                      "), or NaN when it cannot be computed.\n\n"
                      "Parameters\n----------\ny : array\n    Targets, one per sample.\nprediction : array\n"
                      "    One value per sample: " +
                      (metric.probability ? "the probability of class 1" : "the model's predict output") +
                      ".\nsample_weight : array, default=None\n    One weight per sample; None weighs all alike.\n\n"
                      "Returns\n-------\nfloat\n    The score; NaN when the inputs cannot be converted to numbers "
                      "or the metric fails.\n";
    py::object scorer = qv::make_function(
        {metric.scorer, metric.scorer, m.name(), "y, prediction, sample_weight=None", nullptr, {}},
        [guarded](qv::Args& a) {
            return guarded("y"_a = a["y"], "prediction"_a = a["prediction"], "sample_weight"_a = a["sample_weight"]);
        });
    scorer.attr("__doc__") = py::str(doc);
    m.set(metric.scorer, scorer);
}

// ---- prediction functions ----

// A function of X that holds the model by reference, so it sees the model
// as it is when called.
py::object prediction_function(const char* name, const char* doc, py::object model,
                               py::object (*predict)(py::handle model, py::handle X)) {
    return qv::make_function({name, std::string("get_predict_func.<locals>.") + name, self_module.name, "X", doc, {}},
                             [model, predict](qv::Args& a) { return predict(model, a["X"]); });
}

py::object predict(py::handle model, py::handle X) { return model.attr("predict")(X); }

py::object positive_probability(py::handle model, py::handle X) {
    py::object proba = model.attr("predict_proba")(X);
    return proba[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 1)];
}

py::object log_odds(py::handle model, py::handle X) {
    py::object p = np().attr("clip")(positive_probability(model, X), kClipLow, kClipHigh);
    return np().attr("log")(p / (py::float_(1.0) - p));
}

py::object own_decision_function(py::handle model, py::handle X) { return model.attr("decision_function")(X); }

py::object get_predict(py::object model) {
    return prediction_function("get_predict", "The model's predict(X), unchanged.", std::move(model), predict);
}
py::object get_predict_proba(py::object model) {
    return prediction_function("get_predict_proba",
                               "Column 1 of the model's predict_proba(X): the probability of the positive class.",
                               std::move(model), positive_probability);
}
py::object get_decision_function(py::object model) {
    return prediction_function("get_decision_function",
                               "The log-odds ln(p / (1 - p)) of the positive-class probability p of\n"
                               "predict_proba(X), p clipped to [1e-05, 0.99999] so the result stays finite.",
                               std::move(model), log_odds);
}
py::object get_own_decision_function(py::object model) {
    return prediction_function("get_own_decision_function",
                               "The model's own decision_function(X), for a classifier without predict_proba.",
                               std::move(model), own_decision_function);
}

py::object constant(const char* name) { return qv::import_from("quorvel.utils.constants", name); }

py::object get_predict_func(qv::Args& a) {
    py::object model = a["model"], task_type = a["task_type"], method = a["response_method"];
    if (equals(task_type, constant("REGRESSION"))) return get_predict(model);
    if (!equals(task_type, constant("CLASSIFICATION")))
        qv::raise(PyExc_ValueError, "task_type must be 'Regression' or 'Classification'; got " +
                                        py::repr(task_type).cast<std::string>() +
                                        ". Pass the data set's task type (set it with the data set's set_task_type).");
    if (equals(method, "auto")) {
        if (py::hasattr(model, "predict_proba")) return get_predict_proba(model);
        if (py::hasattr(model, "decision_function")) return get_own_decision_function(model);
        qv::raise(PyExc_ValueError, kNoProbability);
    }
    if (equals(method, "decision_function")) return get_decision_function(model);
    if (equals(method, "predict_proba")) return get_predict_proba(model);
    qv::raise(PyExc_ValueError, kNoProbability);
}

// The (sign, scorer, prediction function) of `metric` for `estimator`.
// `predict` is the estimator's predict as read for this call.
py::tuple metric_entry(const Metric& metric, py::handle estimator, py::handle predict) {
    py::module_ mod = self_module();
    py::object predict_func =
        metric.probability ? mod.attr("get_predict_func")(estimator, constant("CLASSIFICATION"), "predict_proba")
                           : py::reinterpret_borrow<py::object>(predict);
    return py::make_tuple(metric.sign, mod.attr(metric.scorer), predict_func);
}

// The entry of the name looked up in the metric table of `estimator`. The
// table's first row binds the estimator's predict, so an estimator without
// one fails for every name, before the name is read; the other rows bind
// that attribute again or make a probability function that reads nothing
// of the estimator until called, so only the named row is made.
py::object get_scorer_funcs(qv::Args& a) {
    py::object estimator = a["estimator"], name = a["score_name"];
    py::object predict = estimator.attr("predict");
    if (py::isinstance<py::str>(name))
        for (const Metric& metric : kMetrics)
            if (equals(name, metric.name)) return metric_entry(metric, estimator, predict);
    qv::raise(PyExc_ValueError, kInvalidMetric);
}

}  // namespace

QV_MODULE(self_module.name) {
    m.doc("Metric names to scorers, signs and prediction functions.");
    for (const Metric& metric : kMetrics) define_scorer(m, metric);
    m.def("get_predict_func", "model, task_type, response_method='auto'", get_predict_func,
          "A prediction function of X for the model.\n"
          "\n"
          "Parameters\n"
          "----------\n"
          "model : object\n"
          "    A fitted model; the function keeps it by reference.\n"
          "task_type : str\n"
          "    \"Regression\" (the function is predict) or \"Classification\".\n"
          "response_method : str, default=\"auto\"\n"
          "    For classification: \"predict_proba\" (the positive-class probability),\n"
          "    \"decision_function\" (its log-odds, the probability clipped to [1e-05, 0.99999]) or\n"
          "    \"auto\" (the probability when the model has predict_proba, else the model's own\n"
          "    decision_function).\n"
          "\n"
          "Raises\n"
          "------\n"
          "ValueError\n"
          "    For another task type, another response method, or a classifier with neither\n"
          "    predict_proba nor decision_function under \"auto\".\n");
    m.def("get_scorer_funcs", "estimator, score_name", get_scorer_funcs,
          "The sign, the scorer and the prediction function of a metric.\n"
          "\n"
          "Parameters\n"
          "----------\n"
          "estimator : object\n"
          "    A fitted model.\n"
          "score_name : str\n"
          "    \"MSE\", \"MAE\", \"R2\", \"ACC\", \"AUC\", \"F1\", \"LogLoss\", \"Brier\", \"Precision\" or\n"
          "    \"Recall\", matched exactly.\n"
          "\n"
          "Returns\n"
          "-------\n"
          "score_sign : int\n"
          "    1 when a larger score is better, -1 when a smaller one is.\n"
          "scoring_func : callable\n"
          "    scoring_func(y=..., prediction=..., sample_weight=...) -> float or NaN.\n"
          "predict_func : callable\n"
          "    predict_func(X) -> what the scorer takes: the estimator's predict, or the\n"
          "    probability of class 1 for \"AUC\", \"LogLoss\" and \"Brier\".\n"
          "\n"
          "Raises\n"
          "------\n"
          "ValueError\n"
          "    \"Invalid metric name encountered.\" for any other name.\n");
}

}  // namespace quorvel::testsuite::utils::metric_utils
