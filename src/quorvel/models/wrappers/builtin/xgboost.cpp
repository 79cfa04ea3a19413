// QvXGBRegressor and QvXGBClassifier: XGBoost's boosted trees as models of the
// package, interpreted through the functional-ANOVA mixin. The tree
// decomposition recognises them by these exact class names and reads their
// depth through get_params, which reports the library estimator's parameters.
#include "prelude.hpp"
#include "quorvel/models/wrappers/builtin/library_wrapper.hpp"

namespace quorvel::models::wrappers::builtin::xgboost {

using library_wrapper::build_library_wrapper;

QV_MODULE("quorvel.models.wrappers.builtin.xgboost") {
    m.bind_from("xgboost", "XGBRegressor");
    m.bind_from("xgboost", "XGBClassifier");
    py::object mixin = m.bind_from("quorvel.models.wrappers.builtin.fanova_base", "FANOVATreeInterpretBase");
    py::object regressor = m.bind_from("quorvel.models.wrappers.sklearn", "QvSKLearnRegressor");
    py::object classifier = m.bind_from("quorvel.models.wrappers.sklearn", "QvSKLearnClassifier");
    build_library_wrapper(m, "QvXGBRegressor", py::make_tuple(regressor, mixin), "xgboost", "XGBRegressor");
    build_library_wrapper(m, "QvXGBClassifier", py::make_tuple(classifier, mixin), "xgboost", "XGBClassifier");
}

}  // namespace quorvel::models::wrappers::builtin::xgboost
