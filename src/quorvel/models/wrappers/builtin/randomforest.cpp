// QvRandomForestRegressor and QvRandomForestClassifier: scikit-learn's random
// forests as models of the package, interpreted through the functional-ANOVA
// mixin. The tree decomposition recognises them by these exact class names and
// reads their depth through get_params, which reports the library estimator's
// parameters.
#include "prelude.hpp"
#include "quorvel/models/wrappers/builtin/library_wrapper.hpp"

namespace quorvel::models::wrappers::builtin::randomforest {

using library_wrapper::build_library_wrapper;

QV_MODULE("quorvel.models.wrappers.builtin.randomforest") {
    m.bind_from("sklearn.ensemble", "RandomForestRegressor");
    m.bind_from("sklearn.ensemble", "RandomForestClassifier");
    py::object mixin = m.bind_from("quorvel.models.wrappers.builtin.fanova_base", "FANOVATreeInterpretBase");
    py::object regressor = m.bind_from("quorvel.models.wrappers.sklearn", "QvSKLearnRegressor");
    py::object classifier = m.bind_from("quorvel.models.wrappers.sklearn", "QvSKLearnClassifier");
    build_library_wrapper(m, "QvRandomForestRegressor", py::make_tuple(regressor, mixin), "sklearn.ensemble",
                          "RandomForestRegressor");
    build_library_wrapper(m, "QvRandomForestClassifier", py::make_tuple(classifier, mixin), "sklearn.ensemble",
                          "RandomForestClassifier");
}

}  // namespace quorvel::models::wrappers::builtin::randomforest
