// QvLGBMRegressor and QvLGBMClassifier: LightGBM's boosted trees as models of
// the package, interpreted through the functional-ANOVA mixin. The tree
// decomposition recognises them by these exact class names and reads their
// depth through get_params, which reports the library estimator's parameters.
// The regressor drops an "estimator" keyword before LightGBM sees it; the
// classifier hands it on like any other keyword (a specified difference).
// lightgbm (with matplotlib, which it loads) takes a quarter of a second, so
// it loads when a wrapper first builds a model or a class name is read.
#include "prelude.hpp"
#include "quorvel/models/wrappers/builtin/library_wrapper.hpp"

namespace quorvel::models::wrappers::builtin::lightgbm {

using library_wrapper::build_ensemble_wrappers;

QV_MODULE("quorvel.models.wrappers.builtin.lightgbm") {
    build_ensemble_wrappers(
        m, {"lightgbm", "LGBMRegressor", "LGBMClassifier", "QvLGBMRegressor", "QvLGBMClassifier", true, true});
}

}  // namespace quorvel::models::wrappers::builtin::lightgbm
