// The leaf-kernel family: core (LeafKernelCore, the engine over a fitted
// XGBoost ensemble) and api (the two public estimators, bound here).
#include "prelude.hpp"

namespace quorvel::models::kernel_xgb {

// Publishes the two estimators at package level, so callers can take them from this package
// without naming the api module. Both names are bound from api, where the classes are built.
QV_PACKAGE("quorvel.models.kernel_xgb") {
    m.doc("Leaf-kernel heads over a fitted gradient-boosted tree ensemble.\n"
          "\n"
          "The ensemble, trained beforehand, is reused as a supervised geometry learner: two rows are close\n"
          "in proportion to the trees in which they share a leaf. On that kernel of leaf co-occurrence the\n"
          "estimators offer an empirical Nadaraya-Watson smoother of the training labels, a teacher-distilled\n"
          "Nadaraya-Watson smoother of the ensemble's own training predictions, kernel ridge regression on the\n"
          "leaf-indicator basis and a residual Nadaraya-Watson correction on top of the base model, plain or\n"
          "cluster-gated; weakness diagnostics (Nystrom spectral clustering, per-cluster weakness scores, a\n"
          "Jensen-Shannon feature-location profile) and an in-context explanation interface.");
    m.bind_from("quorvel.models.kernel_xgb.api", "QvGBDTKernelRegressor");
    m.bind_from("quorvel.models.kernel_xgb.api", "QvGBDTKernelClassifier");
    // This list repeats the names bound just above. An estimator added to the package needs a
    // bind_from line and an entry here, and a renamed one has to change in both places.
    m.set_all({"QvGBDTKernelRegressor", "QvGBDTKernelClassifier"});
}

}  // namespace quorvel::models::kernel_xgb
