// QvCatBoostRegressor and QvCatBoostClassifier: CatBoost's boosted trees as
// models of the package, interpreted through the functional-ANOVA mixin.
// The tree decomposition recognises them by these exact class names.
#include "prelude.hpp"
#include "quorvel/models/wrappers/builtin/library_wrapper.hpp"

namespace quorvel::models::wrappers::builtin::catboost {

namespace {

// The fitted width: the number of the CatBoost model's feature names.
// CatBoost's own n_features_in_ reads 0 on a copy (copy.deepcopy, pickle,
// dill) of a fitted model, which would refuse every prediction of a saved
// model. An unfitted model has no width (AttributeError, as scikit-learn's
// estimators).
py::object fitted_width(py::handle self) {
    py::object state = py::getattr(self, "__dict__");
    py::object booster = qv::contains(state, "estimator") ? py::object(state["estimator"]) : py::object(py::none());
    if (booster.is_none() || !qv::truthy(booster.attr("is_fitted")()))
        qv::raise(PyExc_AttributeError, "'" + qv::type_name(self) + "' object has no attribute 'n_features_in_' "
                                        "(the CatBoost model is not fitted)");
    return py::int_(py::len(booster.attr("feature_names_")));
}

// The CatBoost model's settings stay its own: the wrapper reports and sets
// them through the model.
void build(qv::Module& m, const char* name, py::handle base, py::handle mixin, py::object booster_class,
           const char* doc) {
    auto cls = m.cls(name, py::make_tuple(base, mixin), doc);
    library_wrapper::define_library_estimator(cls, std::move(booster_class));
    cls.property(
        "n_features_in_", [](qv::Args& a) { return fitted_width(a.self()); },
        "The number of columns the CatBoost model was fitted on (its feature names), kept by copies.");
    cls.build(m);
}

const char* const kRegressorDoc =
    "A CatBoost regressor as a model.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "name : str, default=None\n"
    "    The model name; None uses the class name.\n"
    "*args, **kwargs\n"
    "    The CatBoost model's parameters. Interpretation needs a depth of at most 2.";

const char* const kClassifierDoc =
    "A CatBoost classifier as a model.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "name : str, default=None\n"
    "    The model name; None uses the class name.\n"
    "*args, **kwargs\n"
    "    The CatBoost model's parameters. Interpretation needs a depth of at most 2.";

}  // namespace

QV_MODULE("quorvel.models.wrappers.builtin.catboost") {
    py::object regressor_booster = m.bind_from("catboost", "CatBoostRegressor");
    py::object classifier_booster = m.bind_from("catboost", "CatBoostClassifier");
    py::object mixin = m.bind_from("quorvel.models.wrappers.builtin.fanova_base", "FANOVATreeInterpretBase");
    py::object regressor_base = m.bind_from("quorvel.models.wrappers.sklearn", "QvSKLearnRegressor");
    py::object classifier_base = m.bind_from("quorvel.models.wrappers.sklearn", "QvSKLearnClassifier");
    build(m, "QvCatBoostRegressor", regressor_base, mixin, regressor_booster, kRegressorDoc);
    build(m, "QvCatBoostClassifier", classifier_base, mixin, classifier_booster, kClassifierDoc);
}

}  // namespace quorvel::models::wrappers::builtin::catboost
