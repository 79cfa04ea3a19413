// ODIsolationForest: outlier scores of a split from an isolation forest
// (the forest's anomaly score minus 0.5), cut at a quantile.
#include "prelude.hpp"
#include "quorvel/data/outlier_detection/detector.hpp"

namespace quorvel::data::outlier_detection::isolation_forest {

namespace {

namespace d = detector;

// Fits a forest on the scaled split and wraps it, with the split's transform, in a callable that
// scores raw rows. The shared detector run calls `fit`, then calls the returned
// IsolationForestScores instance on the raw split and cuts the scores at the quantile. The
// instance holds all that later scoring needs, so it can be used on new rows without refitting.
constexpr qv::ThisModule self_module{"quorvel.data.outlier_detection.isolation_forest"};

const char* const kParams = "self, dataset: str = 'main', threshold: float = 0.99, n_estimators: int = 100";

const char* const kRunDoc = R"doc(Detect outliers with an isolation forest.

The forest (scikit-learn's, unseeded, so two runs may differ) is fitted on
the encoded and standardised split; a sample's score is the forest's
anomaly score minus 0.5, between -0.5 and 0.5, larger meaning more
isolated. Samples scoring strictly above the `threshold`-quantile of the
split's scores are outliers.

Parameters
----------
dataset : {"main", "train", "test"} or the name of an extra split, default="main"
    The split that is fitted and scored.
threshold : float, default=0.99
    The quantile level of the cut, in [0, 1].
n_estimators : int, default=100
    The number of trees.

Returns
-------
ValidationResult
    - key: "data_outlier_isolationforest"
    - data: Name of the dataset used
    - inputs: Input parameters
    - table: {"outliers": DataFrame, "non-outliers": DataFrame}, the split's
      rows indexed by their position in the split
    - func: the scoring function of raw rows (decision_function)
    - options: histogram of the scores with the cut
)doc";

py::object fit(qv::Args& a, py::handle scaled, py::handle transform) {
    // Only the number of trees is passed on. Contamination stays at scikit-learn's default, which
    // fixes the forest's offset at -0.5, and the score range given in the `run` documentation
    // depends on that.
    py::object forest = qv::import_from("sklearn.ensemble", "IsolationForest")("n_estimators"_a = a["n_estimators"]);
    forest.attr("fit")(scaled);
    return self_module().attr("IsolationForestScores")(transform, forest);
}

}  // namespace

QV_MODULE(self_module.name) {
    // The parameter names become the attributes that the lambda below reads, and their order is
    // the one `fit` uses when it builds the instance.
    d::define_scores(m, "IsolationForestScores", "self, transform, model",
                     "Outlier scores of raw rows: the negated decision function of the fitted forest.",
                     [](py::handle self, py::handle data) {
                         py::object rows = self.attr("transform")(data);
                         // scikit-learn's decision function is lower for more isolated rows, while
                         // the shared run takes the highest scores as outliers, hence the minus
                         // sign. An anomaly score of 0.7 gives a decision value of -0.2 and so a
                         // score of 0.2.
                         return -self.attr("model").attr("decision_function")(rows);
                     });
    d::define_detector(m, "ODIsolationForest", "data_outlier_isolationforest", kParams,
                       "Outlier detection with an isolation forest; see `run`.", kRunDoc, fit,
                       [](qv::ClassBuilder& cls) {
                           cls.staticmethod("_wrapper_func", "transform, model", [](qv::Args& a) {
                               return self_module().attr("IsolationForestScores")(a["transform"], a["model"]);
                           });
                       });
}

}  // namespace quorvel::data::outlier_detection::isolation_forest
