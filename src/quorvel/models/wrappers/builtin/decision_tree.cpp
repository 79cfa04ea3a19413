// QvDecisionTreeRegressor and QvDecisionTreeClassifier: scikit-learn's
// decision trees as models of the package, interpreted by drawing the tree.
#include "prelude.hpp"
#include "quorvel/models/wrappers/builtin/library_wrapper.hpp"

namespace quorvel::models::wrappers::builtin::decision_tree {

namespace {

// Both public classes come from this helper, which creates the class on its scikit-learn wrapper
// base, lets define_library_estimator supply the constructor and get_params, and adds interpret
// before building. The module body calls it once for regression and once for classification, so
// the two classes differ only in base, tree class and text.
void build(qv::Module& m, const char* name, py::handle base, py::object tree_class, const char* doc) {
    auto cls = m.cls(name, py::make_tuple(base), doc);
    // The constructor keeps this class object and calls it with everything but the name:
    // QvDecisionTreeRegressor("t", max_depth=3) builds DecisionTreeRegressor(max_depth=3).
    library_wrapper::define_library_estimator(cls, std::move(tree_class));
    cls.method(
        "interpret", "self, dataset",
        [](qv::Args& a) {
            // Looked up inside the call, so defining the model classes does not need the
            // interpretation layer.
            py::object interpreter =
                qv::import_from("quorvel.testsuite.interpret.decision_tree", "InterpretDecisionTree");
            return interpreter("dataset"_a = a["dataset"], "model"_a = a.self());
        },
        "A new decision-tree interpreter of this model on the data set.");
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.models.wrappers.builtin.decision_tree") {
    // bind_from both binds the name in the module and returns the class, which build needs below.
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
