// OutlierDetection: a data set's outlier-detection component; each call
// hands its arguments by name to a new detector built on the data set.
#include "prelude.hpp"
#include "quorvel/data/keyword_calls.hpp"

namespace quorvel::data::outlier_detection::base {

namespace {

struct Method {
    const char* name;
    const char* params;
    const char* module;
    const char* cls;
    const char* doc;
};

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

void build_facade(qv::Module& m) {
    auto cls = m.cls("OutlierDetection", py::tuple(), "The outlier-detection component of a data set.");
    const std::string dataset_f = cls.priv("__dataset");
    cls.method("__init__", "self, dataset",
               [dataset_f](qv::Args& a) { a.self().attr(dataset_f.c_str()) = a["dataset"]; });
    for (const Method& row : kMethods) {
        cls.method(
            row.name, row.params,
            [dataset_f, row, names = keyword_calls::parameter_names(row.params)](qv::Args& a) {
                py::object detector =
                    qv::import_from(row.module, row.cls)("dataset"_a = a.self().attr(dataset_f.c_str()));
                return qv::call_kw(detector.attr("run"), keyword_calls::keywords(a, names));
            },
            row.doc);
    }
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.data.outlier_detection.base") { build_facade(m); }

}  // namespace quorvel::data::outlier_detection::base
