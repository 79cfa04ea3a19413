// InterpretRFRegressor and InterpretRFClassifier: the constant-leaf
// decomposers of scikit-learn random forests. Every tree is walked with
// leaf weight 1 / number of trees and intercept 0; the classifier
// decomposes the forest's probability of class 1 and settles its
// intercept on that scale.
#include "prelude.hpp"
#include "quorvel/testsuite/interpret/fanova/tree_constant/extractor/extractor.hpp"
#include "quorvel/testsuite/interpret/fanova/tree_constant/walk.hpp"
#include "runtime/imports.hpp"

namespace quorvel::testsuite::interpret::fanova::tree_constant::extractor::randomforest {

namespace {

using qv::np;

// value_of(tree) is the per-node value handed to the walk.
template <class ValueOf>
py::object walk_forest(py::handle model, ValueOf value_of) {
    py::list leaf_nodes;
    py::list trees = py::list(model.attr("estimators_"));
    const double lr = 1.0 / static_cast<double>(py::len(trees));
    for (auto tree : trees) walk::walk_tree(walk::sklearn_tree(tree, value_of(tree)), 0, py::dict(), lr, leaf_nodes);
    return py::make_tuple(leaf_nodes, 0);
}

py::object regressor_flatting(qv::Args& a) {
    return walk_forest(a.self().attr("model"), [](py::handle tree) -> py::object { return tree.attr("tree_").attr("value"); });
}

// The class-1 share of every node's class weights (counts or fractions alike).
py::object class1_fraction(py::handle tree) {
    py::object value = tree.attr("tree_").attr("value");
    py::object weights = value[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)];
    py::object all = py::slice(py::none(), py::none(), py::none());
    return py::object(weights[py::make_tuple(all, 1)]) / weights.attr("sum")("axis"_a = 1);
}

py::object classifier_flatting(qv::Args& a) { return walk_forest(a.self().attr("model"), class1_fraction); }

// The forest's class-1 probability minus the decomposition: the intercept
// is settled on the scale of the effects, so intercept plus effects is that
// probability.
py::object probability_diff(qv::Args& a) {
    py::object self = a.self(), X = a["X"];
    py::object proba = np().attr("asarray")(self.attr("model").attr("predict_proba")(X), "dtype"_a = "float64");
    py::object p = proba[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 1)];
    return p - self.attr("_predict_raw_effects")(X);
}

constexpr const char* kClassifierDoc =
    "The duvirorez for RandomForest Classifier is different from other duvirorezs, as it is on the proba level.\n\n"
    "The effects decompose the forest's probability of class 1, and the intercept is settled on that scale.";

}  // namespace

QV_MODULE("quorvel.testsuite.interpret.fanova.tree_constant.extractor.randomforest") {
    auto common = extractor_class(m, "InterpretRF", py::make_tuple(constant_base()),
                                  "The base of the scikit-learn random-forest decomposers (x <= threshold goes left).",
                                  true);
    py::object rf = common.build(m);
    auto regressor = m.cls("InterpretRFRegressor", py::make_tuple(rf),
                           "The constant-leaf decomposer of a fitted RandomForestRegressor.");
    regressor.method("__init__", kConstructorParams, pass_settings_on);
    regressor.method("_leaf_flatting", "self", regressor_flatting,
                     "The leaf records (leaf mean over the number of trees) and the intercept 0.");
    regressor.build(m);
    auto classifier = m.cls("InterpretRFClassifier", py::make_tuple(rf), kClassifierDoc);
    classifier.method("__init__", kConstructorParams, pass_settings_on);
    classifier.method("_leaf_flatting", "self", classifier_flatting,
                      "The leaf records (class-1 fraction over the number of trees) and the intercept 0.");
    classifier.method("_calculate_prediction_diff", "self, X", probability_diff,
                      "The forest's class-1 probability minus the decomposition's.");
    classifier.build(m);
}

}  // namespace quorvel::testsuite::interpret::fanova::tree_constant::extractor::randomforest
