// OutlierDetection: a data set's outlier-detection component; each call
// hands its arguments by name to a new detector built on the data set.
#include "prelude.hpp"
#include "quorvel/data/worker_facade.hpp"

namespace quorvel::data::outlier_detection::base {

namespace {

using worker_facade::Method;

// A constant table drives the whole component: build_facade passes its rows to the shared facade
// builder when the module is initialised. Detector modules and classes are named by strings, so
// their headers are not needed here. The parameter lists repeat those of `run` in the detector
// modules, names and defaults alike, so a change on one side must be made on the other.
const Method kMethods[] = {
    {"detect_outlier_pca",
     "self, dataset: str = 'main', threshold: float = 0.99, cumulative_variance_threshold: float = 0.9, "
     "method: str = 'mahalanobis', sparse_pca: bool = False, alpha: float = 1.0, random_state: int = 0",
     "quorvel.data.outlier_detection.pca", "ODPCA", "Detect outliers with a new ODPCA; see ODPCA.run."},
    {"detect_outlier_isolation_forest", "self, dataset: str = 'main', threshold: float = 0.99, n_estimators: int = 100",
     "quorvel.data.outlier_detection.isolation_forest", "ODIsolationForest",
     "Detect outliers with a new ODIsolationForest; see ODIsolationForest.run."},
    {"detect_outlier_cblof",
     "self, dataset: str = 'main', threshold: float = 0.99, method: str = 'kmeans', n_clusters: int = 10, "
     "cluster_threshold: float = 0.1, use_weights: bool = False, random_state: int = 0",
     "quorvel.data.outlier_detection.cblof", "ODCBLOF", "Detect outliers with a new ODCBLOF; see ODCBLOF.run."},
};

// A further detector is exposed by adding a row to kMethods; this call takes the table as a whole.
void build_facade(qv::Module& m) {
    worker_facade::define(m, "OutlierDetection", "The outlier-detection component of a data set.", kMethods);
}

}  // namespace

QV_MODULE("quorvel.data.outlier_detection.base") { build_facade(m); }

}  // namespace quorvel::data::outlier_detection::base
