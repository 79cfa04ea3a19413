// The MLflow names a module that reaches the tracking store binds: mlflow,
// MlflowClient and MlflowException, each loaded on first read (mlflow takes
// about a second to import, so no module loads it at start-up).
#pragma once

#include "runtime/lazy_names.hpp"

namespace quorvel::utils::mlflow_names {

inline void bind_mlflow_names(qv::Module& m) {
    qv::bind_lazy(m, "mlflow", "mlflow");
    qv::bind_lazy(m, "MlflowClient", "mlflow", "MlflowClient");
    qv::bind_lazy(m, "MlflowException", "mlflow.exceptions", "MlflowException");
}

}  // namespace quorvel::utils::mlflow_names
