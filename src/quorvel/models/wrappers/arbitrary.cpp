// QvRegressor and QvClassifier: models made of plain functions (a prediction
// or class-probability function and an optional training function) with free
// hyper-parameters handed to them as keyword arguments.
#include "prelude.hpp"
#include "quorvel/models/labels.hpp"
#include "quorvel/models/param_rules.hpp"
#include "runtime/imports.hpp"

namespace quorvel::models::wrappers::arbitrary {

namespace {

// Builds two model classes around user functions from one shared recipe. The module body calls
// build once per class with a Kind, which names the wrapped function and carries the docs, and a
// flag that adds the classifier's label handling. The constructor stores the functions and a dict
// of hyper-parameters; get_params and set_params present both as one flat set of parameters. fit
// checks its input, calls the training function and then marks the model fitted, while the
// _predict and _predict_proba hooks call the wrapped function. That function returns only
// predictions, so whatever training learns must be kept where both functions can reach it.
const char* const kRegressorDoc =
    "A model wrapper for arbitrary regression models with predict and fit functions.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "predict_function : callable\n"
    "    ``predict_function(X, **hyperparameters)`` returns one prediction per row of X.\n"
    "fit_function : callable, default=None\n"
    "    ``fit_function(X, y, sample_weight, **hyperparameters)`` trains whatever the\n"
    "    prediction function uses; None makes a model that is fitted from the start and\n"
    "    cannot be trained.\n"
    "name : str, default=None\n"
    "    The model name; None uses the class name.\n"
    "**kwargs\n"
    "    Hyper-parameters, handed to both functions as keyword arguments.";

const char* const kClassifierDoc =
    "A model wrapper for arbitrary classification models with predict, predict_proba, and fit functions.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "predict_proba_function : callable\n"
    "    ``predict_proba_function(X)`` returns one row per row of X and one column per\n"
    "    class, in the order of ``classes_`` (column 1 the positive class).\n"
    "fit_function : callable, default=None\n"
    "    ``fit_function(X, y, sample_weight, **hyperparameters)`` trains whatever the\n"
    "    probability function uses; None makes a model that is fitted from the start,\n"
    "    with ``classes_`` [0, 1]. y holds at most two labels.\n"
    "name : str, default=None\n"
    "    The model name; None uses the class name.\n"
    "**kwargs\n"
    "    Hyper-parameters, handed to the fit function as keyword arguments.";

const char* const kGetParamsDoc = "Get parameters for this estimator.";
const char* const kSetParamsDoc = "Set the parameters of this estimator.";
const char* const kFitDoc =
    "Fits the model using the provided data.\n"
    "\n"
    "Calls ``fit_function(X, y, sample_weight, **hyperparameters)`` with the inputs as given.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "self";

bool is_callable(py::handle f) { return PyCallable_Check(f.ptr()) != 0; }

// What tells the two wrappers apart besides their hooks.
struct Kind {
    const char* class_name;
    // One string serves as constructor parameter, attribute and get_params key, so the three
    // always agree.
    const char* function_key;  // the attribute of the wrapped function
    const char* doc;
};

// Stores the functions unchecked; one that is not callable is reported only when fit or a
// prediction needs it.
void init(qv::Args& a, const Kind& kind) {
    py::object self = a.self();
    self.attr("name") = a["name"];
    py::setattr(self, kind.function_key, a[kind.function_key]);
    self.attr("fit_function") = a["fit_function"];
    // A new dict for each model, so a later set_params changes neither the caller's mapping nor
    // another model's settings.
    py::dict hyperparameters;
    if (PyDict_Update(hyperparameters.ptr(), a["kwargs"].ptr()) < 0) throw py::error_already_set();
    self.attr("hyperparameters") = hyperparameters;
}

// Returns one flat dict that the constructor accepts back as keywords, which is what
// scikit-learn's clone relies on: a model made with depth=3 reports depth beside name and
// fit_function, and the copy receives it through **kwargs again.
py::dict get_params(py::handle self, const Kind& kind) {
    py::dict params;
    params[kind.function_key] = py::getattr(self, kind.function_key);
    params["fit_function"] = self.attr("fit_function");
    params["name"] = self.attr("name");
    for (auto kv : py::reinterpret_borrow<py::dict>(self.attr("hyperparameters"))) params[kv.first] = kv.second;
    return params;
}

// Constructor parameters go to their attributes (the name through the name
// property); every other key, whatever it names, is a hyper-parameter.
py::object set_params(py::handle self, py::handle params, const Kind& kind) {
    // This is the model's own dict, not a copy, so the writes below take effect without storing it
    // back. For set_params(name="m", depth=3), name goes to the attribute and depth into this
    // dict. An unknown key raises no error here, since any other name counts as a hyper-parameter.
    py::object hyperparameters = self.attr("hyperparameters");
    for (auto kv : py::reinterpret_borrow<py::dict>(params)) {
        py::str key = py::reinterpret_borrow<py::str>(kv.first);
        std::string k = key.cast<std::string>();
        if (k == kind.function_key || k == "name" || k == "fit_function")
            py::setattr(self, key, kv.second);
        else
            hyperparameters[key] = kv.second;
    }
    return py::reinterpret_borrow<py::object>(self);
}

// Trains through the user's function and ignores what it returns. A model built without one holds
// None, so calling fit on it ends in the ValueError.
void call_fit_function(py::handle self, py::handle X, py::handle y, py::handle sample_weight) {
    py::object fit = self.attr("fit_function");
    if (!is_callable(fit)) qv::raise(PyExc_ValueError, "The provided fit function is not callable.");
    fit(X, y, sample_weight, **py::reinterpret_borrow<py::dict>(self.attr("hyperparameters")));
    // Set only after the function has returned: if the first training raises, the model still
    // counts as unfitted.
    self.attr("is_fitted_") = py::bool_(true);
}

// Defines one wrapper class and its methods. The lambdas capture kind by value because they run
// long after this call, when the temporary Kind passed by the module body is gone; the strings it
// points to are constants and remain valid.
py::object build(qv::Module& m, const Kind& kind, py::tuple bases, bool classifier) {
    auto cls = m.cls(kind.class_name, std::move(bases), kind.doc);
    std::string init_params = std::string("self, ") + kind.function_key + ", fit_function=None, name=None, **kwargs";
    // Without a fit function the model is fitted from the start (a
    // classifier with the labels [0, 1], an array as scikit-learn's
    // classes_ always is); with one it is fitted by fit, so a prediction
    // before fit is scikit-learn's NotFittedError.
    cls.method("__init__", init_params.c_str(), [kind, classifier](qv::Args& a) {
        init(a, kind);
        // Tests the argument for None, not for being callable, so a wrong object given as
        // fit_function leaves the model unfitted and fails in fit.
        if (!a.is_none("fit_function")) return;
        py::object self = a.self();
        self.attr("is_fitted_") = py::bool_(true);
        if (classifier) self.attr("classes_") = qv::np().attr("array")(py::make_tuple(0, 1));
    });
    cls.method(
        "get_params", "self, deep=True", [kind](qv::Args& a) { return get_params(a.self(), kind); }, kGetParamsDoc);
    cls.method(
        "set_params", "self, **params", [kind](qv::Args& a) { return set_params(a.self(), a["params"], kind); },
        kSetParamsDoc);
    cls.method(
        "fit", "self, X, y, sample_weight=None",
        [classifier](qv::Args& a) {
            py::object self = a.self();
            // Binary, as every classifier of the package: refused before the fit function runs.
            if (classifier) labels::refuse_more_than_two_labels(a["y"]);
            // Also placed before the training call, so a parameter error is raised before the
            // user's function has changed anything.
            param_rules::check_params(self);
            call_fit_function(self, a["X"], a["y"], a["sample_weight"]);
            // np.unique sorts, and this order defines the probability columns: y of "yes", "no",
            // "yes" gives classes_ "no", "yes", so column 1 of the probability function must
            // belong to "yes".
            if (classifier) self.attr("classes_") = qv::np().attr("unique")(a["y"]);
            return self;
        },
        kFitDoc);
    if (classifier) {
        cls.method("__sklearn_tags__", "self", [](qv::Args& a) { return labels::binary_tags(a); },
                   labels::kBinaryTagsDoc);
        cls.method(
            "_predict_proba", "self, X",
            [](qv::Args& a) {
                py::object f = a.self().attr("predict_proba_function");
                if (!is_callable(f))
                    qv::raise(PyExc_ValueError, "The provided predict proba function is not callable.");
                // Only X is passed here, unlike in _predict: a classifier's hyper-parameters reach
                // its fit function alone, so a probability function that depends on them must get
                // them from what training stored.
                return f(a["X"]);
            },
            "Predicts class probabilities for the input features.");
    } else {
        cls.method(
            "_predict", "self, X",
            [](qv::Args& a) {
                py::object self = a.self();
                py::object f = self.attr("predict_function");
                if (!is_callable(f)) qv::raise(PyExc_ValueError, "The provided predict function is not callable.");
                // The dict is read at each call, so a hyper-parameter changed by set_params
                // affects the next prediction even without a new fit. The function must accept
                // every stored hyper-parameter as a keyword, or Python raises TypeError.
                return f(a["X"], **py::reinterpret_borrow<py::dict>(self.attr("hyperparameters")));
            },
            "Makes predictions using the fitted model.");
    }
    return cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.models.wrappers.arbitrary") {
    m.set("np", qv::import_owned("numpy"));
    py::object regressor_mixin = m.bind_from("sklearn.base", "RegressorMixin");
    py::object classifier_mixin = m.bind_from("sklearn.base", "ClassifierMixin");
    py::object regressor_base = m.bind_from("quorvel.models.base", "ModelBaseRegressor");
    py::object classifier_base = m.bind_from("quorvel.models.base", "ModelBaseClassifier");
    // The scikit-learn mixin stands before the package's base class, so its methods come first in
    // the method resolution order.
    build(m, {"QvRegressor", "predict_function", kRegressorDoc}, py::make_tuple(regressor_mixin, regressor_base),
          false);
    build(m, {"QvClassifier", "predict_proba_function", kClassifierDoc},
          py::make_tuple(classifier_mixin, classifier_base), true);
}

}  // namespace quorvel::models::wrappers::arbitrary
