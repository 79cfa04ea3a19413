// InterpretGBDTRegressor and InterpretGBDTClassifier: the constant-leaf
// decomposers of scikit-learn gradient boosting. Every tree, stage after
// stage, is walked with the learning rate as leaf weight; the initial
// estimator's constant (regressor) or the log-odds of its class-1 prior
// (classifier) is the intercept.
#include "prelude.hpp"
#include "quorvel/testsuite/interpret/fanova/tree_constant/extractor/extractor.hpp"
#include "quorvel/testsuite/interpret/fanova/tree_constant/walk.hpp"

#include <cmath>

namespace quorvel::testsuite::interpret::fanova::tree_constant::extractor::gradientboosting {

namespace {

// Flattening estimators_ row by row keeps the boosting order, stage after stage, and both flatting
// functions below share the result. All trees append to the same list, so records of different
// trees sit side by side and are meant to be summed. With a learning rate of 0.1, a leaf value of
// 5 counts as 0.5.
py::list walk_stages(py::handle model) {
    py::list leaf_nodes;
    const double lr = py::float_(model.attr("learning_rate")).cast<double>();
    // Each walk starts at node 0, the root in scikit-learn's node arrays, with an empty dict
    // because no split has bounded a feature yet.
    for (auto tree : model.attr("estimators_").attr("ravel")())
        walk::walk_tree(walk::sklearn_tree(tree, py::object(tree.attr("tree_").attr("value"))), 0, py::dict(), lr, leaf_nodes);
    return leaf_nodes;
}

py::object regressor_flatting(qv::Args& a) {
    py::object model = a.self().attr("model");
    // The constant is stored as an array, so it is flattened before its first entry is taken; only
    // a single-output model is described by that one number.
    const double intercept = model.attr("init_").attr("constant_").attr("ravel")()[py::int_(0)].cast<double>();
    return py::make_tuple(walk_stages(model), intercept);
}

py::object classifier_flatting(qv::Args& a) {
    py::object model = a.self().attr("model");
    const double p = model.attr("init_").attr("class_prior_")[py::int_(1)].cast<double>();
    // Boosting adds up in log-odds, so the prior is converted before it can join the leaf values:
    // p = 0.8 gives log(0.8 / 0.2) = log 4, about 1.386. The result is finite only for 0 < p < 1.
    return py::make_tuple(walk_stages(model), std::log(p / (1 - p)));
}

}  // namespace

QV_MODULE("quorvel.testsuite.interpret.fanova.tree_constant.extractor.gradientboosting") {
    auto common = extractor_class(m, "InterpretGBDT", py::make_tuple(constant_base()),
                                  "The base of the scikit-learn gradient-boosting decomposers (x <= threshold goes left).",
                                  true);
    // The base has to be built first, since the class object it returns goes into the bases of
    // both classes below, which inherit its boundary flags.
    py::object gbdt = common.build(m);
    auto regressor = m.cls("InterpretGBDTRegressor", py::make_tuple(gbdt),
                           "The constant-leaf decomposer of a fitted GradientBoostingRegressor.");
    regressor.method("__init__", kConstructorParams, pass_settings_on);
    regressor.method("_leaf_flatting", "self", regressor_flatting,
                     "The leaf records (learning rate times leaf value) and the initial constant.");
    regressor.build(m);
    auto classifier = m.cls("InterpretGBDTClassifier", py::make_tuple(gbdt),
                            "The constant-leaf decomposer of a fitted binary GradientBoostingClassifier (log-odds).");
    classifier.method("__init__", kConstructorParams, pass_settings_on);
    classifier.method("_leaf_flatting", "self", classifier_flatting,
                      "The leaf records (learning rate times leaf value) and the log-odds of the class-1 prior.");
    classifier.build(m);
}

}  // namespace quorvel::testsuite::interpret::fanova::tree_constant::extractor::gradientboosting
