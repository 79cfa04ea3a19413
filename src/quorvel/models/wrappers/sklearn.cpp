// QvSKLearnRegressor and QvSKLearnClassifier: any estimator that follows
// scikit-learn's conventions, made a model of the package. The wrapper hands
// fitting, prediction, parameters and every fitted attribute to the wrapped
// estimator; the model bases add the public predictions and calibrations.
#include "prelude.hpp"
#include "quorvel/models/labels.hpp"
#include "quorvel/models/param_rules.hpp"

namespace quorvel::models::wrappers::sklearn {

constexpr qv::ThisModule self_module{"quorvel.models.wrappers.sklearn"};

namespace {

using qv::contains;

const char* const kRegressorDoc =
    "A template wrapper for scikit-learn regressors.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "estimator : object\n"
    "    An estimator with fit(X, y, sample_weight=...) and predict(X); kept by\n"
    "    reference, fitted or not.\n"
    "name : str, default=None\n"
    "    The model name; None uses the class name.";

const char* const kClassifierDoc =
    "A template wrapper for scikit-learn classifiers.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "estimator : object\n"
    "    An estimator with fit(X, y, sample_weight=...) and predict_proba(X); kept by\n"
    "    reference, fitted or not.\n"
    "name : str, default=None\n"
    "    The model name; None uses the class name.";

const char* const kFitDoc =
    "Fit the wrapped estimator.\n"
    "\n"
    "The estimator's fit is called with X, y and the further keyword arguments, by\n"
    "keyword. How sample_weight reaches it follows the estimator's fit signature:\n"
    "\n"
    "- a fit that names sample_weight gets it, in one call; its errors propagate;\n"
    "- a fit with neither sample_weight nor **kwargs is called once without it, so\n"
    "  given weights are not used;\n"
    "- a fit that takes only **kwargs (a Pipeline) is called with sample_weight and,\n"
    "  when that raises a TypeError or a ValueError, once more without it.\n"
    "\n"
    "Effects attached by an earlier interpretation are dropped first: they describe\n"
    "the previous fit. A classifier refuses a target of more than two labels with a\n"
    "ValueError before the estimator sees it (the classifiers of the package are binary).\n"
    "\n"
    "Returns\n"
    "-------\n"
    "self";

// What an interpretation attaches to the model; a refit drops it.
const char* const kEffectAttributes[] = {"quorvel_effects_", "quorvel_intercept_", "predict_effect"};

bool is_dunder(const std::string& name) {
    return name.size() > 4 && name.compare(0, 2, "__") == 0 && name.compare(name.size() - 2, 2, "__") == 0;
}

[[noreturn]] void no_attribute(py::handle self, const std::string& name) {
    qv::raise(PyExc_AttributeError, "'" + qv::type_name(self) + "' object has no attribute '" + name + "'");
}

// The attribute fall-through. Only the instance's own `estimator` entry is
// consulted, so an instance whose state is not restored yet (during
// unpickling) answers with an attribute error instead of recursing. Names
// of the form __x__ never fall through: copy, pickle and the libraries probe
// them on the instance, and an estimator's own __deepcopy__ or __reduce__
// would copy the estimator in place of the wrapper.
py::object fall_through(py::handle self, py::handle attr) {
    std::string name = py::str(attr).cast<std::string>();
    py::object state = py::getattr(self, "__dict__");  // a data descriptor of the type: no fall-through
    if (is_dunder(name) || !contains(state, "estimator")) no_attribute(self, name);
    return py::getattr(py::object(state["estimator"]), attr);
}

void drop_effects(py::handle self) {
    py::object state = self.attr("__dict__");
    for (const char* name : kEffectAttributes)
        if (contains(state, name)) state.attr("pop")(name);
}

// How an estimator's fit takes sample weights, read from its signature.
// Pass: it names sample_weight. Drop: it takes neither sample_weight nor
// **kwargs, so a call with the keyword could only fail. Retry: it takes
// **kwargs only (a Pipeline, whose steps may or may not take weights), or
// its signature cannot be read; it is tried with the weights and, when it
// refuses with a TypeError or a ValueError, once more without them.
enum class WeightRule { Pass, Drop, Retry };

WeightRule weight_rule(py::handle fit) {
    py::handle inspect = qv::import("inspect");
    py::object signature;
    try {
        signature = inspect.attr("signature")(fit);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        return WeightRule::Retry;
    }
    py::object parameters = signature.attr("parameters");
    if (contains(parameters, "sample_weight")) return WeightRule::Pass;
    py::object var_keyword = inspect.attr("Parameter").attr("VAR_KEYWORD");
    for (py::handle p : parameters.attr("values")())
        if (py::object(p.attr("kind")).equal(var_keyword)) return WeightRule::Retry;
    return WeightRule::Drop;
}

// X, y and the further keywords, with sample_weight unless `weights` is a
// null handle (None is passed on as None).
py::dict fit_keywords(py::handle X, py::handle y, py::handle kwargs, py::handle weights = py::handle()) {
    py::dict kw;
    kw["X"] = X;
    kw["y"] = y;
    if (weights) kw["sample_weight"] = weights;
    if (PyDict_Update(kw.ptr(), kwargs.ptr()) < 0) throw py::error_already_set();
    return kw;
}

void fit_estimator(py::handle estimator, py::handle X, py::handle y, py::handle sample_weight, py::handle kwargs) {
    py::object fit = estimator.attr("fit");
    WeightRule rule = weight_rule(fit);
    if (rule == WeightRule::Drop) {
        qv::call_kw(fit, fit_keywords(X, y, kwargs));
        return;
    }
    try {
        qv::call_kw(fit, fit_keywords(X, y, kwargs, sample_weight));
        return;
    } catch (py::error_already_set& e) {
        if (rule == WeightRule::Pass || (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError))) throw;
    }
    qv::call_kw(fit, fit_keywords(X, y, kwargs));
}

py::object build(qv::Module& m, const char* name, py::tuple bases, const char* doc, bool classifier) {
    auto cls = m.cls(name, std::move(bases), doc);
    cls.method("__init__", "self, estimator, name: str = None", [](qv::Args& a) {
        py::object self = a.self();
        self.attr("name") = a["name"];
        self.attr("estimator") = a["estimator"];
    });
    cls.method("__getattr__", "self, attr", [](qv::Args& a) { return fall_through(a.self(), a["attr"]); });
    cls.method(
        "__sklearn_is_fitted__", "self",
        [](qv::Args& a) {
            try {
                self_module().attr("check_is_fitted")(a.self().attr("estimator"));
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                return false;
            }
            return true;
        },
        "Whether the wrapped estimator is fitted (scikit-learn's check_is_fitted accepts it).");
    cls.method(
        "get_params", "self, deep=True",
        [](qv::Args& a) {
            py::object self = a.self();
            py::dict params;
            params["name"] = self.attr("name");
            params["estimator"] = self.attr("estimator");
            return params;
        },
        "Get parameters for this estimator: the model name and the wrapped estimator.");
    cls.method(
        "set_params", "self, **params",
        [](qv::Args& a) {
            py::object self = a.self();
            py::dict params = a["params"];
            if (contains(params, "name")) self.attr("name") = params.attr("pop")("name");
            if (contains(params, "estimator")) self.attr("estimator") = params.attr("pop")("estimator");
            qv::call_kw(self.attr("estimator").attr("set_params"), params);
            return self;
        },
        "Set the parameters of this estimator: \"name\" renames the model, \"estimator\" replaces the\n"
        "wrapped estimator, and every other key goes to the estimator's set_params.");
    cls.method(
        "fit", "self, X, y, sample_weight=None, **kwargs",
        [classifier](qv::Args& a) {
            py::object self = a.self();
            // The classifiers of the package are binary, the wrapped estimator's too.
            if (classifier) labels::refuse_more_than_two_labels(a["y"]);
            param_rules::check_params(self);
            drop_effects(self);
            fit_estimator(self.attr("estimator"), a["X"], a["y"], a["sample_weight"], a["kwargs"]);
            return self;
        },
        kFitDoc);
    if (classifier) {
        cls.method("__sklearn_tags__", "self", [](qv::Args& a) { return labels::binary_tags(a); },
                   labels::kBinaryTagsDoc);
        cls.method(
            "_predict_proba", "self, X",
            [](qv::Args& a) { return a.self().attr("estimator").attr("predict_proba")(a["X"]); },
            "The estimator's predict_proba(X), unchanged.");
    } else
        cls.method(
            "_predict", "self, X", [](qv::Args& a) { return a.self().attr("estimator").attr("predict")(a["X"]); },
            "The estimator's predict(X), unchanged.");
    return cls.build(m);
}

}  // namespace

QV_MODULE(self_module.name) {
    py::object regressor_mixin = m.bind_from("sklearn.base", "RegressorMixin");
    py::object classifier_mixin = m.bind_from("sklearn.base", "ClassifierMixin");
    m.bind_from("sklearn.base", "check_is_fitted");
    py::object regressor_base = m.bind_from("quorvel.models.base", "ModelBaseRegressor");
    py::object classifier_base = m.bind_from("quorvel.models.base", "ModelBaseClassifier");
    build(m, "QvSKLearnRegressor", py::make_tuple(regressor_mixin, regressor_base), kRegressorDoc, false);
    build(m, "QvSKLearnClassifier", py::make_tuple(classifier_mixin, classifier_base), kClassifierDoc, true);
}

}  // namespace quorvel::models::wrappers::sklearn
