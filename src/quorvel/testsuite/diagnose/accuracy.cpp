// AccuracyTable: one model scored on two splits with a list of metrics and
// the gap between them, plus a ROC curve, a precision-recall curve and a
// confusion matrix per split for a classifier.
#include "prelude.hpp"
#include "runtime/imports.hpp"
#include "runtime/keyword_calls.hpp"
#include "quorvel/testsuite/diagnose/accuracy_docs.hpp"
#include "quorvel/testsuite/diagnose/run_steps.hpp"

namespace quorvel::testsuite::diagnose::accuracy {

namespace {

namespace steps = run_steps;
namespace keyword_calls = qv::keyword_calls;
using qv::np;

const char* const kRunParams =
    "self, train_dataset: str = 'train', test_dataset: str = 'test', metric: Union[str, Tuple] = None";

py::object sklearn_metrics() { return py::reinterpret_borrow<py::object>(qv::import("sklearn.metrics")); }

// The metrics in the order they run: the task's default list, the one name
// given, or the caller's sequence walked as it is.
py::list metric_names(py::handle self, py::handle ds, py::handle metric) {
    if (metric.is_none()) {
        if (steps::is_regression(ds)) return py::list(self.attr("REGRESSION_METRICS"));
        if (steps::is_classification(ds)) return py::list(self.attr("CLASSIFICATION_METRICS"));
        steps::unsupported_task(ds, "The accuracy table without a metric");
    }
    if (py::isinstance<py::str>(metric)) {
        py::list one;
        one.append(metric);
        return one;
    }
    return py::list(py::reinterpret_borrow<py::object>(metric));
}

// {train split: score, test split: score, "GAP": test minus train}. The
// sign of the metric is not applied. Predictions are made for each metric.
py::dict score_entry(py::handle model, py::handle name, py::handle train_name, const steps::SplitArrays& train,
                     py::handle test_name, const steps::SplitArrays& test) {
    py::object get_scorer_funcs = qv::import_from("quorvel.testsuite.utils.metric_utils", "get_scorer_funcs");
    py::tuple funcs(get_scorer_funcs(model, name));
    py::object score = funcs[1], predict = funcs[2];
    py::object train_score = score("y"_a = train.y, "prediction"_a = predict(train.X), "sample_weight"_a = train.w);
    py::object test_score = score("y"_a = test.y, "prediction"_a = predict(test.X), "sample_weight"_a = test.w);
    py::dict entry;
    entry[train_name] = train_score;
    entry[test_name] = test_score;
    entry["GAP"] = test_score - train_score;
    return entry;
}

// The three charts of one split, added under (kind, split name). The
// confusion matrix spans `classes` (the labels of both splits) and the
// predicted labels, so a split that holds one class still shows every class.
void add_split_charts(py::handle self, py::handle model, py::dict& options, py::handle name,
                      const steps::SplitArrays& split, py::handle classes) {
    py::object probabilities = model.attr("predict_proba")(split.X)[py::make_tuple(py::slice(0, PY_SSIZE_T_MAX, 1), 1)];
    py::object labels = model.attr("predict")(split.X);
    const std::string suffix = " (" + py::str(name).cast<std::string>() + ")";
    options[py::make_tuple("roc_auc", name)] =
        self.attr("plot_roc_curve")("y_true"_a = split.y, "y_scores"_a = probabilities, "sample_weight"_a = split.w,
                                    "title"_a = "ROC Curve" + suffix);
    options[py::make_tuple("precision_recall", name)] = self.attr("plot_precision_recall_curve")(
        "y_true"_a = split.y, "y_scores"_a = probabilities, "sample_weight"_a = split.w,
        "title"_a = "PR Curve" + suffix);
    options[py::make_tuple("confusion_matrix", name)] =
        self.attr("plot_confusion_matrix")("y_true"_a = split.y, "y_pred"_a = labels, "sample_weight"_a = split.w,
                                           "title"_a = "Confusion Matrix" + suffix,
                                           "labels"_a = np().attr("union1d")(classes, labels));
}

py::object run(qv::Args& a, const std::vector<std::string>& names) {
    py::object self = a.self(), ds = self.attr("dataset"), model = self.attr("model");
    py::dict inputs = keyword_calls::keywords(a, names);
    py::object train_name = a["train_dataset"], test_name = a["test_dataset"];
    py::list metrics = metric_names(self, ds, a["metric"]);
    steps::SplitArrays train = steps::read_split(ds, train_name, "train_dataset");
    steps::SplitArrays test = steps::read_split(ds, test_name, "test_dataset");
    py::dict value;
    for (py::handle name : metrics) value[name] = score_entry(model, name, train_name, train, test_name, test);
    py::dict options;
    if (steps::is_classification(ds)) {
        py::object classes = np().attr("union1d")(train.y, test.y);
        add_split_charts(self, model, options, train_name, train, classes);
        add_split_charts(self, model, options, test_name, test, classes);
    }
    py::object table = qv::import("pandas").attr("DataFrame")(value);
    return steps::result(self, inputs, value, table, options);
}

std::string with_area(py::handle title, const char* label, py::handle area) {
    py::object text = qv::import("builtins").attr("format")(area, ".4f");
    return py::str(title).cast<std::string>() + label + text.cast<std::string>();
}

// A curve of (x, y) in blue on the unit square, titled, as a document.
py::object curve_chart(py::handle x, py::handle y, const char* x_name, const char* y_name, const std::string& title) {
    py::object figure = steps::builder("vistrel.plot.charts.lineplot", "lineplot")("x"_a = x, "y"_a = y,
                                                                                   "color"_a = "blue");
    py::list unit;
    unit.append(0);
    unit.append(1);
    figure.attr("set_xaxis")("axis_name"_a = x_name, "lim"_a = unit);
    figure.attr("set_yaxis")("axis_name"_a = y_name, "lim"_a = py::list(unit));
    figure.attr("set_title")(title);
    figure.attr("set_tooltip")("precision"_a = 4);
    return figure.attr("render")();
}

py::object plot_roc_curve(qv::Args& a) {
    py::tuple curve(sklearn_metrics().attr("roc_curve")(a["y_true"], a["y_scores"], "sample_weight"_a = a["sample_weight"]));
    py::object area = sklearn_metrics().attr("auc")(curve[0], curve[1]);
    return curve_chart(curve[0], curve[1], "False Positive Rate", "True Positive Rate",
                       with_area(a["title"], " AUC = ", area));
}

// The area is the trapezoidal one under precision over recall, not the
// average precision.
py::object plot_precision_recall_curve(qv::Args& a) {
    py::tuple curve(sklearn_metrics().attr("precision_recall_curve")(a["y_true"], a["y_scores"],
                                                                     "sample_weight"_a = a["sample_weight"]));
    py::object precision = curve[0], recall = curve[1];
    py::object area = sklearn_metrics().attr("auc")(recall, precision);
    return curve_chart(recall, precision, "Recall", "Precision", with_area(a["title"], " PR AUC = ", area));
}

// The builder puts a matrix's first index on x, so the transposed matrix
// has the predicted label on x and the true label on y.
py::object plot_confusion_matrix(qv::Args& a) {
    py::object matrix = sklearn_metrics().attr("confusion_matrix")(
        a["y_true"], a["y_pred"], "sample_weight"_a = a["sample_weight"], "labels"_a = a["labels"]);
    py::object figure =
        steps::builder("vistrel.plot.charts.heatmapplot", "heatmap")("data"_a = matrix.attr("T"), "show_label"_a = true);
    figure.attr("set_xaxis")("axis_name"_a = "Predicted Label");
    figure.attr("set_yaxis")("axis_name"_a = "True Label");
    figure.attr("set_tooltip")("precision"_a = 2);
    figure.attr("set_title")(a["title"]);
    return figure.attr("render")();
}

void build_accuracy_table(qv::Module& m) {
    py::object test_base = qv::import_from("quorvel.testsuite.base", "TestBase");
    auto cls = m.cls("AccuracyTable", py::make_tuple(test_base), kClassDoc);
    cls.method("__init__", "self, dataset, model", [](qv::Args& a) {
        a.super().attr("__init__")("dataset"_a = a["dataset"], "model"_a = a["model"]);
        a.self().attr("key") = py::str("diagnose_accuracy_table");
    });
    cls.method(
        "run", kRunParams, [names = keyword_calls::parameter_names(kRunParams)](qv::Args& a) { return run(a, names); },
        kRunDoc);
    cls.staticmethod("plot_roc_curve", "y_true, y_scores, sample_weight, title='ROC Curve'", plot_roc_curve, kRocDoc);
    cls.staticmethod("plot_precision_recall_curve", "y_true, y_scores, sample_weight, title='PR Curve'",
                     plot_precision_recall_curve, kPrecisionRecallDoc);
    cls.staticmethod("plot_confusion_matrix", "y_true, y_pred, sample_weight, title='Confusion Matrix', labels=None",
                     plot_confusion_matrix, kConfusionDoc);
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.testsuite.diagnose.accuracy") { build_accuracy_table(m); }

}  // namespace quorvel::testsuite::diagnose::accuracy
