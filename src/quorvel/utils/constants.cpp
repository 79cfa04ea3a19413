// Vocabulary shared by the whole validation package: task types, feature
// types, metric names and the kind tags of tracking-store records.
#include "prelude.hpp"

namespace quorvel::utils::constants {

QV_MODULE("quorvel.utils.constants") {
    m.set("REGRESSION", py::str("Regression"));
    m.set("CLASSIFICATION", py::str("Classification"));
    m.set("NUMERICAL", py::str("numerical"));
    m.set("CATEGORICAL", py::str("categorical"));
    m.set("MIXED", py::str("mixed"));
    m.set("DATE", py::str("date"));
    m.set("REGRESSION_METRICS", py::cast(std::vector<std::string>{"MSE", "MAE", "R2"}));
    m.set("CLASSIFICATION_METRICS",
          py::cast(std::vector<std::string>{"AUC", "ACC", "F1", "LogLoss", "Precision", "Recall", "Brier"}));
    m.set("REGRESSION_METRIC_DEFAULT", py::str("MSE"));
    m.set("CLASSIFICATION_METRIC_DEFAULT", py::str("AUC"));
    m.set("QUORVEL_DATASET_TAG", py::str("quorvel_dataset"));
    m.set("QUORVEL_MODEL_TAG", py::str("quorvel_model"));
    m.set("QUORVEL_TEST_TAG", py::str("quorvel_test"));
    m.set("QUORVEL_PIPELINE_TAG", py::str("quorvel_pipeline"));
}

}  // namespace quorvel::utils::constants
