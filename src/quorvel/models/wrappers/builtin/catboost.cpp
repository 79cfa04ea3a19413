// QvCatBoostRegressor and QvCatBoostClassifier: CatBoost's boosted trees as
// models of the package, interpreted through the functional-ANOVA mixin.
// The tree decomposition recognises them by these exact class names.
// catboost's package loads its notebook widget and with it IPython (about
// half a second), so the module binds CatBoostRegressor and
// CatBoostClassifier on first read: catboost loads when a wrapper is first
// built or one of the names is read.
#include "prelude.hpp"
#include "quorvel/models/wrappers/builtin/library_wrapper.hpp"
#include "runtime/imports.hpp"
#include "runtime/lazy_names.hpp"

namespace quorvel::models::wrappers::builtin::catboost {

namespace {

constexpr qv::ThisModule self_module{"quorvel.models.wrappers.builtin.catboost"};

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
// them through the model, the class the module's global `booster_class`
// names at construction.
void build(qv::Module& m, const char* name, py::handle base, py::handle mixin, const char* booster_class,
           const char* doc) {
    auto cls = m.cls(name, py::make_tuple(base, mixin), doc);
    library_wrapper::define_library_estimator_with(
        cls, [booster_class] { return qv::module_attr(self_module, booster_class); });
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

QV_MODULE(self_module.name) {
    qv::bind_lazy(m, "CatBoostRegressor", "catboost", "CatBoostRegressor");
    qv::bind_lazy(m, "CatBoostClassifier", "catboost", "CatBoostClassifier");
    py::object mixin = m.bind_from("quorvel.models.wrappers.builtin.fanova_base", "FANOVATreeInterpretBase");
    py::object regressor_base = m.bind_from("quorvel.models.wrappers.sklearn", "QvSKLearnRegressor");
    py::object classifier_base = m.bind_from("quorvel.models.wrappers.sklearn", "QvSKLearnClassifier");
    build(m, "QvCatBoostRegressor", regressor_base, mixin, "CatBoostRegressor", kRegressorDoc);
    build(m, "QvCatBoostClassifier", classifier_base, mixin, "CatBoostClassifier", kClassifierDoc);
}

}  // namespace quorvel::models::wrappers::builtin::catboost
