// QvDecisionTreeRegressor and QvDecisionTreeClassifier: scikit-learn's
// decision trees as models of the package, interpreted by drawing the tree.
#include "prelude.hpp"

namespace quorvel::models::wrappers::builtin::decision_tree {

namespace {

const char* const kGetParamsDoc = "Get parameters for this estimator: the tree's own parameters.";

void build(qv::Module& m, const char* name, py::handle base, py::object tree_class, const char* doc) {
    auto cls = m.cls(name, py::make_tuple(base), doc);
    // The first positional argument is the model name; the rest, and every
    // keyword, build the tree.
    cls.method("__init__", "self, name: str = None, *args, **kwargs", [tree_class](qv::Args& a) {
        py::object tree = tree_class(*py::reinterpret_borrow<py::tuple>(a["args"]),
                                     **py::reinterpret_borrow<py::dict>(a["kwargs"]));
        a.super().attr("__init__")("name"_a = a["name"], "estimator"_a = tree);
    });
    cls.method("get_params", "self, deep=True",
               [](qv::Args& a) { return a.self().attr("estimator").attr("get_params")("deep"_a = a["deep"]); },
               kGetParamsDoc);
    cls.method(
        "interpret", "self, dataset",
        [](qv::Args& a) {
            py::object interpreter =
                py::module_::import("quorvel.testsuite.interpret.decision_tree").attr("InterpretDecisionTree");
            return interpreter("dataset"_a = a["dataset"], "model"_a = a.self());
        },
        "A new decision-tree interpreter of this model on the data set.");
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.models.wrappers.builtin.decision_tree") {
    py::object regressor_tree = m.bind_from("sklearn.tree", "DecisionTreeRegressor");
    py::object classifier_tree = m.bind_from("sklearn.tree", "DecisionTreeClassifier");
    py::object regressor_base = m.bind_from("quorvel.models.wrappers.sklearn", "QvSKLearnRegressor");
    py::object classifier_base = m.bind_from("quorvel.models.wrappers.sklearn", "QvSKLearnClassifier");
    build(m, "QvDecisionTreeRegressor", regressor_base, regressor_tree,
          "A decision-tree regressor (scikit-learn's DecisionTreeRegressor) as a model.\n"
          "\n"
          "Parameters\n"
          "----------\n"
          "name : str, default=None\n"
          "    The model name; None uses the class name.\n"
          "*args, **kwargs\n"
          "    The tree's parameters.");
    build(m, "QvDecisionTreeClassifier", classifier_base, classifier_tree,
          "A decision-tree classifier (scikit-learn's DecisionTreeClassifier) as a model.\n"
          "\n"
          "Parameters\n"
          "----------\n"
          "name : str, default=None\n"
          "    The model name; None uses the class name.\n"
          "*args, **kwargs\n"
          "    The tree's parameters.");
}

}  // namespace quorvel::models::wrappers::builtin::decision_tree
