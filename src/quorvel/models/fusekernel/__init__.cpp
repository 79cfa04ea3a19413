// The fused-kernel model package: the two estimators of its api module,
// bound once that module is in the build.
#include "prelude.hpp"

#include "live_rows.hpp"

namespace quorvel::models::fusekernel {

QV_PACKAGE("quorvel.models.fusekernel") {
    m.doc("Fused-kernel estimators of the validation package.");
    static const std::vector<LiveRow>* rows =
        new std::vector<LiveRow>{{"api", "api", {"QvFuseKernelRegressor", "QvFuseKernelClassifier"}}};
    bind_live_rows(m, *rows);
    m.set_all({"QvFuseKernelRegressor", "QvFuseKernelClassifier"});
}

}  // namespace quorvel::models::fusekernel
