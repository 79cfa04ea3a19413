// QvCatBoostRegressor and QvCatBoostClassifier: CatBoost's boosted trees as
// models of the package, interpreted through the functional-ANOVA mixin.
// The tree decomposition recognises them by these exact class names.
#include "prelude.hpp"

namespace quorvel::models::wrappers::builtin::catboost {

namespace {

void build(qv::Module& m, const char* name, py::handle base, py::handle mixin, py::object booster_class,
           const char* doc) {
    auto cls = m.cls(name, py::make_tuple(base, mixin), doc);
    // The first positional argument is the model name; the rest, and every
    // keyword, build the CatBoost model, whose settings stay its own.
    cls.method("__init__", "self, name: str = None, *args, **kwargs", [booster_class](qv::Args& a) {
        py::object booster = booster_class(*py::reinterpret_borrow<py::tuple>(a["args"]),
                                           **py::reinterpret_borrow<py::dict>(a["kwargs"]));
        a.super().attr("__init__")("name"_a = a["name"], "estimator"_a = booster);
    });
    cls.method("get_params", "self, deep=True",
               [](qv::Args& a) { return a.self().attr("estimator").attr("get_params")("deep"_a = a["deep"]); },
               "Get parameters for this estimator: the CatBoost model's own parameters.");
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
    build(m, "QvCatBoostRegressor", regressor_base, mixin, regressor_booster,
          kRegressorDoc);
    build(m, "QvCatBoostClassifier", classifier_base, mixin, classifier_booster,
          kClassifierDoc);
}

}  // namespace quorvel::models::wrappers::builtin::catboost
