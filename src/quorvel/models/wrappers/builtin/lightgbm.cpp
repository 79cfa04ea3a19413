// QvLGBMRegressor and QvLGBMClassifier: LightGBM's boosted trees as models of
// the package, interpreted through the functional-ANOVA mixin. The tree
// decomposition recognises them by these exact class names and reads their
// depth through get_params, which reports the library estimator's parameters.
// The regressor drops an "estimator" keyword before LightGBM sees it; the
// classifier hands it on like any other keyword (a specified difference).
#include "prelude.hpp"
#include "quorvel/models/wrappers/builtin/library_wrapper.hpp"

namespace quorvel::models::wrappers::builtin::lightgbm {

using library_wrapper::build_library_wrapper;

QV_MODULE("quorvel.models.wrappers.builtin.lightgbm") {
    m.bind_from("lightgbm", "LGBMRegressor");
    m.bind_from("lightgbm", "LGBMClassifier");
    py::object mixin = m.bind_from("quorvel.models.wrappers.builtin.fanova_base", "FANOVATreeInterpretBase");
    py::object regressor = m.bind_from("quorvel.models.wrappers.sklearn", "QvSKLearnRegressor");
    py::object classifier = m.bind_from("quorvel.models.wrappers.sklearn", "QvSKLearnClassifier");
    build_library_wrapper(m, "QvLGBMRegressor", py::make_tuple(regressor, mixin), "lightgbm", "LGBMRegressor", true);
    build_library_wrapper(m, "QvLGBMClassifier", py::make_tuple(classifier, mixin), "lightgbm", "LGBMClassifier");
}

}  // namespace quorvel::models::wrappers::builtin::lightgbm
