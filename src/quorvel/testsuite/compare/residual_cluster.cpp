// CompareResidualCluster: several models scored on one set of residual
// clusters, those the residual clustering test forms for the first model:
// a block of per-cluster scores and sizes per model, the scores grouped by
// model over the sizes, and the clustering model's importances.
#include "prelude.hpp"
#include "runtime/keyword_calls.hpp"
#include "quorvel/testsuite/cluster_charts.hpp"
#include "quorvel/testsuite/compare/compare_steps.hpp"
#include "runtime/imports.hpp"

#include <limits>

namespace quorvel::testsuite::compare::residual_cluster {

namespace {

namespace steps = compare_steps;
namespace charts = cluster_charts;
namespace keyword_calls = qv::keyword_calls;

using qv::np;

// Gives `run` its signature and the names recorded as `inputs`. Each entry of `kClusterOrder` is
// looked up among these arguments, so a clustering parameter has to be added to both lists.
const char* const kRunParams =
    "self, dataset: str = 'test', response_type: str = 'abs_residual', metric: str = None, n_clusters: int = 10, "
    "cluster_method: str = 'ltc', kmedoids_method: str = 'pam', sample_size: int = 2000, n_estimators: int = 100, "
    "max_depth: int = 5, random_state: int = 0, n_repeats: int = 10, perturb_features: Union[str, Tuple] = None, "
    "perturb_method: str = 'normal', noise_level: Union[float, int] = 0.1, alpha: float = 0.1";

// The clustering test's parameters, in the order it is called with.
const char* const kClusterOrder[] = {"dataset",         "metric",       "response_type", "n_clusters",
                                     "cluster_method",  "kmedoids_method", "sample_size", "n_estimators",
                                     "max_depth",       "random_state", "n_repeats",     "perturb_features",
                                     "perturb_method",  "noise_level",  "alpha"};

const char* const kClassDoc =
    "Several models scored on the residual clusters of the first; see `run`.\n\n"
    "Parameters\n----------\n"
    "dataset : DataSet\n    The data set whose split is clustered.\n"
    "model : list of models\n    The fitted models to compare, each with its own name; the first one's residuals "
    "form the clusters.";

const char* const kRunDoc = R"doc(Clusters the rows of one split by the first model's residual
response (the residual clustering test, with these arguments) and scores
every model on each of those clusters.

Parameters
----------
dataset, response_type, metric, n_clusters, cluster_method,
kmedoids_method, sample_size, n_estimators, max_depth, random_state,
n_repeats, perturb_features, perturb_method, noise_level, alpha
    As for the residual clustering test; `metric` None takes "MSE" or
    "AUC" by the task.

Returns
-------
ValidationResult
    key "compare_residual_cluster"; `table` holds per model the metric and
    "size" of every cluster, in the clustering table's order; `options`
    holds "cluster_performance" and "feature_importance".

Raises
------
ValueError
    When the model list is empty or two models share a name (results are
    keyed by name), before any model runs.)doc";

// Clusters once with the first model, then scores each model on those same rows and labels. The
// clustering is not repeated per model, so row k of each table means the same cluster and the
// scores can be compared directly.
py::object run(qv::Args& a, const std::vector<std::string>& names) {
    py::object self = a.self(), ds = self.attr("dataset"), models = self.attr("model");
    // Collected before the default metric is chosen, so the result records what the caller passed,
    // None included.
    py::dict inputs = keyword_calls::keywords(a, names);
    py::list model_names = steps::distinct_model_names(models);
    py::object metric = a["metric"];
    py::object constants = qv::import_owned("quorvel.utils.constants");
    // The metric is settled here because its name is needed beyond the clustering test: for the
    // scorers, the table column and the chart axis. A task type that matches neither constant
    // leaves it None.
    if (metric.is_none() && qv::equals(ds.attr("task_type"), constants.attr("REGRESSION")))
        metric = self.attr("REGRESSION_METRIC_DEFAULT");
    else if (metric.is_none() && qv::equals(ds.attr("task_type"), constants.attr("CLASSIFICATION")))
        metric = self.attr("CLASSIFICATION_METRIC_DEFAULT");

    py::dict cluster_kw;
    // Passes the arguments through under their own names, except that `metric` takes the settled
    // value. The name is wrapped in a `std::string` because comparing two `const char*` would
    // compare addresses, not text.
    for (const char* name : kClusterOrder) cluster_kw[name] = std::string(name) == "metric" ? metric : a[name];
    // Index 0 exists because an empty list has already been refused by `distinct_model_names`.
    py::object first = py::list(models)[0];
    py::object res = qv::call_kw(qv::import_from("quorvel.testsuite.diagnose.residual_cluster", "ResidualClusterTest")(
                                     "dataset"_a = ds, "model"_a = first)
                                     .attr("run"),
                                 cluster_kw);
    py::object value = res.attr("value");
    // Features, target, weights and labels must be aligned row by row, because positions found in
    // the labels index the others. The target is flattened to one dimension to match such
    // positions; the weights may be None.
    py::object X = value["cluster_X"], y = np().attr("ravel")(value["cluster_y"]), w = value["cluster_sample_weight"];
    py::object labels = value["cluster_labels"];
    // The clustering table's index fixes the cluster order for the tables and charts of all
    // models.
    py::list order(res.attr("table").attr("index"));

    py::object get_scorer_funcs = qv::import_from("quorvel.testsuite.utils.metric_utils", "get_scorer_funcs");
    py::object where = np().attr("flatnonzero");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    py::dict tables;
    py::list ids_all, scores_all, sizes_all, labels_all;
    size_t i = 0;
    for (py::handle model : models) {
        py::object name = model_names[i++];
        // Element 1 of the tuple is used as the scorer and element 2 as the prediction function.
        // Predictions are made once for all clustered rows and then cut per cluster, so a model is
        // not called again for each cluster.
        py::tuple funcs(get_scorer_funcs(model, metric));
        py::object score = funcs[1], prediction = funcs[2](X);
        py::list scores, sizes;
        for (py::handle c : order) {
            // The comparison goes through Python so that it works element by element on the label
            // array. With labels [0, 2, 0, 1] and cluster 0 it yields the positions [0, 2], hence
            // a size of 2.
            py::object idx = where(qv::rich_compare(labels, c, Py_EQ));
            const std::size_t size = py::len(idx);
            py::object cluster_score = py::float_(nan);
            // An empty cluster never reaches the scorer: it keeps its row with a NaN score and
            // size 0, so the models' lists stay equally long. Weights, where present, are cut by
            // the same positions as target and predictions.
            if (size)
                cluster_score = score(y[idx], prediction[idx],
                                      "sample_weight"_a = w.is_none() ? py::object(py::none()) : py::object(w[idx]));
            scores.append(cluster_score);
            sizes.append(py::int_(size));
        }
        // Sizes as floats, as a frame grown cell by cell holds them.
        py::dict columns;
        columns[metric] = np().attr("asarray")(scores, "dtype"_a = "float64");
        columns["size"] = np().attr("asarray")(sizes, "dtype"_a = "float64");
        // The column order is given explicitly, metric first and then size, rather than left to
        // the dict.
        py::list column_order;
        column_order.append(metric);
        column_order.append("size");
        tables[name] = qv::import("pandas").attr("DataFrame")(columns, "index"_a = order, "columns"_a = column_order);
        // The four lists grow by one row per model, each as long as `order`. Once flattened,
        // position k means the same model and cluster in each: two models and three clusters give
        // six entries, the first three being the first model's.
        ids_all.append(order);
        scores_all.append(scores);
        sizes_all.append(sizes);
        py::list repeated;
        for (std::size_t k = 0; k < order.size(); ++k) repeated.append(name);
        labels_all.append(repeated);
    }

    // Cluster ids become text, so the chart receives them as names rather than numbers. An order
    // of [2, 0, 1] with two models gives "2", "0", "1", "2", "0", "1".
    py::object ids = steps::flat_rows(ids_all).attr("astype")("str");
    py::object upper = charts::barplot()("x"_a = ids, "y"_a = steps::flat_rows(scores_all),
                                         "label"_a = steps::flat_rows(labels_all), "orient"_a = "vertical");
    upper.attr("set_xaxis")("show"_a = false);
    upper.attr("set_tooltip")("precision"_a = 4);
    upper.attr("set_yaxis")("axis_name"_a = metric);
    // The sizes depend on the labels alone, so each model adds the same block of sizes. They are
    // still passed once per model to match the length of the repeated ids.
    py::object container = charts::stacked(upper, charts::size_chart(ids, steps::flat_rows(sizes_all)));
    container.attr("set_title")("Cluster Performance");
    container.attr("set_legend")();
    container.attr("set_grid")("contain_label"_a = false, "right"_a = "20%");
    py::dict options;
    options["cluster_performance"] = container.attr("render")();

    py::object importance = np().attr("asarray")(value["feature_importance"]);
    // One ascending index reorders names and importances together: [0.2, 0.5, 0.3] gives the index
    // [0, 2, 1] and the values 0.2, 0.3, 0.5. This needs `feature_names` in the same order and
    // number as the importances, which come from the single clustering run and so hold no
    // per-model figures.
    py::object sort_idx = np().attr("argsort")(importance);
    py::object figure = charts::barplot()("x"_a = py::object(np().attr("asarray")(ds.attr("feature_names")))[sort_idx],
                                          "y"_a = importance[sort_idx], "orient"_a = "horizontal");
    figure.attr("set_title")("Feature Importance for RF Residual Model");
    figure.attr("set_tooltip")("precision"_a = 4);
    options["feature_importance"] = figure.attr("render")();

    // Built directly instead of through `steps::result`, which requires a `value`; this comparison
    // passes none.
    py::object make = qv::import_from("quorvel.utils.results", "ValidationResult");
    return make("key"_a = self.attr("key"), "data"_a = ds.attr("name"), "model"_a = model_names, "inputs"_a = inputs,
                "table"_a = steps::joined_table(tables), "options"_a = options);
}

void build_compare_residual_cluster(qv::Module& m) {
    py::object test_base = qv::import_from("quorvel.testsuite.base", "TestBase");
    auto cls = m.cls("CompareResidualCluster", py::make_tuple(test_base), kClassDoc);
    steps::define_constructor(cls, "compare_residual_cluster");
    cls.method(
        "run", kRunParams, [names = keyword_calls::parameter_names(kRunParams)](qv::Args& a) { return run(a, names); },
        kRunDoc);
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.testsuite.compare.residual_cluster") { build_compare_residual_cluster(m); }

}  // namespace quorvel::testsuite::compare::residual_cluster
