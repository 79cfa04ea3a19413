// The shape every built-in wrapper of a library estimator shares: a
// constructor that builds a new, unfitted library estimator from all its
// arguments but the model name, and a get_params that reports that
// estimator's parameters (so scikit-learn's clone rebuilds the wrapper with
// the default name). Fitting, prediction, set_params and the attribute
// fall-through come from the scikit-learn wrapper bases.
#pragma once

#include "prelude.hpp"
#include "runtime/imports.hpp"
#include "runtime/lazy_names.hpp"

#include <string>

namespace quorvel::models::wrappers::builtin::library_wrapper {

inline const char* const kGetParamsDoc =
    "Get parameters for this estimator.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "deep : bool, default=True\n"
    "    If True, will return the parameters for this estimator and\n"
    "    contained subobjects that are estimators.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "params : dict\n"
    "    Parameter names mapped to their values.";

// The class description of a wrapper around `qualified` (for example
// "xgboost.XGBRegressor"), whose short name the parameter texts use.
inline std::string lightweight_doc(const std::string& qualified) {
    std::string short_name = qualified.substr(qualified.rfind('.') + 1);
    return "A lightweight wrapper of :class:`" + qualified +
           "`.\n"
           "\n"
           "Parameters\n"
           "----------\n"
           "name : str, default=None\n"
           "    Identifier for the model instance.\n"
           "*args\n"
           "    Variable length argument list passed to the underlying " +
           short_name +
           " model.\n"
           "**kwargs\n"
           "    Arbitrary keyword arguments passed to the underlying " +
           short_name + " model.";
}

// Adds __init__ and get_params to `cls`, whose first base is a scikit-learn
// wrapper. The first positional argument is the model name; the others and
// every keyword build the library class that `library_class()` returns at
// each construction (so a library bound on first read loads only then),
// whose own defaults and checks apply. With `drop_estimator_keyword`, an
// "estimator" keyword is removed before the library class sees it (the
// wrapper's estimator is always the new one).
template <class LibraryClass>
inline void define_library_estimator_with(qv::ClassBuilder& cls, LibraryClass library_class,
                                          bool drop_estimator_keyword = false) {
    cls.method("__init__", "self, name: str = None, *args, **kwargs",
               [library_class, drop_estimator_keyword](qv::Args& a) {
                   py::dict kwargs = py::reinterpret_borrow<py::dict>(a["kwargs"]);
                   if (drop_estimator_keyword && kwargs.contains("estimator")) kwargs.attr("pop")("estimator");
                   py::object estimator = library_class()(*py::reinterpret_borrow<py::tuple>(a["args"]), **kwargs);
                   a.super().attr("__init__")("name"_a = a["name"], "estimator"_a = estimator);
               });
    cls.method(
        "get_params", "self, deep=True",
        [](qv::Args& a) { return a.self().attr("estimator").attr("get_params")("deep"_a = a["deep"]); }, kGetParamsDoc);
}

// define_library_estimator_with around the class object `library_class`.
inline void define_library_estimator(qv::ClassBuilder& cls, py::object library_class,
                                     bool drop_estimator_keyword = false) {
    define_library_estimator_with(
        cls, [library_class = std::move(library_class)] { return library_class; }, drop_estimator_keyword);
}

// Defines and binds in `m` the wrapper class `name` on `bases` around the
// class `library_class` of `library` (bound in `m`, perhaps on first read),
// described by lightweight_doc. The wrapper reads the class from `m` when it
// builds a model.
inline py::object build_library_wrapper(qv::Module& m, const char* name, py::tuple bases, const char* library,
                                        const char* library_class, bool drop_estimator_keyword = false) {
    std::string doc = lightweight_doc(std::string(library) + "." + library_class);
    auto cls = m.cls(name, std::move(bases), doc.c_str());
    define_library_estimator_with(
        cls,
        [module_name = m.name(), library_class] {
            return qv::module_attr(qv::ThisModule{module_name.c_str()}, library_class);
        },
        drop_estimator_keyword);
    return cls.build(m);
}

// A library's tree-ensemble pair: its module, its regressor and classifier
// classes, the names of their wrappers, whether the regressor's wrapper
// drops an "estimator" keyword (see define_library_estimator), and whether
// the library loads only when first used (the classes bound on first read).
struct EnsemblePair {
    const char* library;
    const char* regressor;
    const char* classifier;
    const char* wrapper_regressor;
    const char* wrapper_classifier;
    bool regressor_drops_estimator = false;
    bool load_on_first_use = false;
};

// Binds in `m` the pair's library classes, the functional-ANOVA mixin and the
// scikit-learn wrapper bases, then builds the two wrappers, each on its
// scikit-learn wrapper base and the mixin.
inline void build_ensemble_wrappers(qv::Module& m, const EnsemblePair& pair) {
    if (pair.load_on_first_use) {
        qv::bind_lazy(m, pair.regressor, pair.library, pair.regressor);
        qv::bind_lazy(m, pair.classifier, pair.library, pair.classifier);
    } else {
        m.bind_from(pair.library, pair.regressor);
        m.bind_from(pair.library, pair.classifier);
    }
    py::object mixin = m.bind_from("quorvel.models.wrappers.builtin.fanova_base", "FANOVATreeInterpretBase");
    py::object regressor = m.bind_from("quorvel.models.wrappers.sklearn", "QvSKLearnRegressor");
    py::object classifier = m.bind_from("quorvel.models.wrappers.sklearn", "QvSKLearnClassifier");
    build_library_wrapper(m, pair.wrapper_regressor, py::make_tuple(regressor, mixin), pair.library, pair.regressor,
                          pair.regressor_drops_estimator);
    build_library_wrapper(m, pair.wrapper_classifier, py::make_tuple(classifier, mixin), pair.library, pair.classifier);
}

}  // namespace quorvel::models::wrappers::builtin::library_wrapper
