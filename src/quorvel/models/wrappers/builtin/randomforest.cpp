// QvRandomForestRegressor and QvRandomForestClassifier: scikit-learn's random
// forests as models of the package, interpreted through the functional-ANOVA
// mixin. The tree decomposition recognises them by these exact class names and
// reads their depth through get_params, which reports the library estimator's
// parameters.
#include "prelude.hpp"
#include "quorvel/models/wrappers/builtin/library_wrapper.hpp"

namespace quorvel::models::wrappers::builtin::randomforest {

using library_wrapper::build_ensemble_wrappers;

QV_MODULE("quorvel.models.wrappers.builtin.randomforest") {
    build_ensemble_wrappers(m, {"sklearn.ensemble", "RandomForestRegressor", "RandomForestClassifier",
                                "QvRandomForestRegressor", "QvRandomForestClassifier"});
}

}  // namespace quorvel::models::wrappers::builtin::randomforest
