// The wrapper factory functions: one call per kind of outside model (a
// scikit-learn estimator, or plain prediction functions) makes it a model.
#include "prelude.hpp"

namespace quorvel::models::wrappers::api {

// Registers plain functions that build wrapper objects, driven by a table instead of one
// hand-written body each. The module body binds the wrapper classes, then walks the rows of
// factories() and defines one function per row. When such a function is called, it collects its
// arguments into a keyword dict and calls the class that the row names, looked up in this module
// at that moment. A further factory therefore needs a table row and, for a new class, a binding.
constexpr qv::ThisModule self_module{"quorvel.models.wrappers.api"};

namespace {

// The fields of a row depend on each other: each entry of keys must be a parameter named in params
// and also a keyword the wrapper's constructor accepts, since the same string reads the argument
// and passes it on.
struct Factory {
    const char* name;
    const char* params;
    std::vector<const char*> keys;  // the parameters, handed on by these keywords
    const char* wrapper;            // class bound in this module
    const char* doc;
};

const std::vector<Factory>& factories() {
    // Allocated once and never freed, so the rows stay at fixed addresses for the life of the
    // process. The registered functions hold references to them.
    static const std::vector<Factory>* all = new std::vector<Factory>{
        {"quorvel_arbitrary_regressor",
         "name, predict_function, fit_function=None",
         {"name", "predict_function", "fit_function"},
         "QvRegressor",
         "Create an arbitrary regressor using QvRegressor.\n"
         "\n"
         "Parameters\n"
         "----------\n"
         "name : str\n"
         "    The model name.\n"
         "predict_function : callable\n"
         "    predict_function(X) returns one prediction per row of X.\n"
         "fit_function : callable, default=None\n"
         "    fit_function(X, y, sample_weight) trains the model; None gives a model that is\n"
         "    fitted from the start.\n"
         "\n"
         "Returns\n"
         "-------\n"
         "QvRegressor"},
        {"quorvel_arbitrary_classifier",
         "name, predict_proba_function, fit_function=None",
         {"name", "predict_proba_function", "fit_function"},
         "QvClassifier",
         "Create an arbitrary classifier using QvClassifier.\n"
         "\n"
         "Parameters\n"
         "----------\n"
         "name : str\n"
         "    The model name.\n"
         "predict_proba_function : callable\n"
         "    predict_proba_function(X) returns the class-probability matrix of X.\n"
         "fit_function : callable, default=None\n"
         "    fit_function(X, y, sample_weight) trains the model.\n"
         "\n"
         "Returns\n"
         "-------\n"
         "QvClassifier"},
        {"quorvel_sklearn_regressor",
         "name, estimator",
         {"name", "estimator"},
         "QvSKLearnRegressor",
         "Create a scikit-learn regressor using QvSKLearnRegressor.\n"
         "\n"
         "Parameters\n"
         "----------\n"
         "name : str\n"
         "    The model name.\n"
         "estimator : object\n"
         "    A scikit-learn style regressor, fitted or not.\n"
         "\n"
         "Returns\n"
         "-------\n"
         "QvSKLearnRegressor"},
        {"quorvel_sklearn_classifier",
         "name, estimator",
         {"name", "estimator"},
         "QvSKLearnClassifier",
         "Create a scikit-learn classifier using QvSKLearnClassifier.\n"
         "\n"
         "Parameters\n"
         "----------\n"
         "name : str\n"
         "    The model name.\n"
         "estimator : object\n"
         "    A scikit-learn style classifier, fitted or not.\n"
         "\n"
         "Returns\n"
         "-------\n"
         "QvSKLearnClassifier"},
    };
    return *all;
}

}  // namespace

QV_MODULE(self_module.name) {
    // The names bound here are the ones the table's wrapper fields refer to; a row naming an
    // unbound class would fail only when its function is called.
    m.bind_from("quorvel.models.wrappers.arbitrary", "QvRegressor");
    m.bind_from("quorvel.models.wrappers.arbitrary", "QvClassifier");
    m.bind_from("quorvel.models.wrappers.sklearn", "QvSKLearnRegressor");
    m.bind_from("quorvel.models.wrappers.sklearn", "QvSKLearnClassifier");
    // Every argument reaches the wrapper's constructor by keyword, unchanged.
    for (const Factory& f : factories()) {
        // Capturing the row by reference is sound because the table is never destroyed or changed.
        m.def(
            f.name, f.params,
            [&f](qv::Args& a) {
                py::dict kw;
                // An omitted fit_function is passed on as an explicit None, which the arbitrary
                // wrappers take as fitted from the start.
                for (const char* key : f.keys) kw[key] = a[key];
                return qv::call_kw(self_module().attr(f.wrapper), kw);
            },
            f.doc);
    }
}

}  // namespace quorvel::models::wrappers::api
