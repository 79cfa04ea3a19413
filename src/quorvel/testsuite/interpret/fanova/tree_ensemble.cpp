// InterpretEnsembleTree: picks the decomposer of a fitted tree ensemble by
// the exact name of the model's class, checks the trees' depth, and then
// stands in for the decomposer by forwarding every other attribute to it.
#include "prelude.hpp"

#include <string>
#include <vector>

namespace quorvel::testsuite::interpret::fanova::tree_ensemble {

namespace {

// Which keywords a decomposer takes beside model, feature_names,
// feature_types, purification and sample_size.
enum class Keywords { WithTolerance, Plain, Boosted };

struct Decomposer {
    const char* module;  // imported when the row is chosen
    const char* name;
    Keywords keywords;
};

// How a row reads and limits the trees' depth.
struct DepthRule {
    const char* key;           // the parameter read
    const char* fallback;      // read when get_params lacks `key` (nullptr: none)
    long limit;                // the largest depth accepted
    bool refuse_non_positive;  // LightGBM reads 0 and below as unlimited depth
    const char* message;
};

struct Row {
    std::vector<const char*> classes;
    DepthRule depth;
    Decomposer decomposer;
    Decomposer linear{};  // LightGBM with linear_tree(s) set; left empty (module nullptr) elsewhere
};

#define QV_CONSTANT "quorvel.testsuite.interpret.fanova.tree_constant.extractor."
#define QV_LINEAR "quorvel.testsuite.interpret.fanova.tree_linear.extractor."

constexpr const char* kAboveTwo = "Does not support max_depth > 2.";
constexpr const char* kAboveOne = "Does not support max_depth > 1.";
constexpr DepthRule kUpToTwo{"max_depth", nullptr, 2, false, kAboveTwo};
constexpr DepthRule kUpToOne{"max_depth", nullptr, 1, false, kAboveOne};
// CatBoost names its depth "depth"; kept as documented, the message names max_depth.
constexpr DepthRule kCatBoostDepth{"depth", "max_depth", 2, false, kAboveTwo};
constexpr DepthRule kLightGBMDepth{"max_depth", nullptr, 2, true, kAboveTwo};

// Rows in the order they are tried; the first whose class names hold the
// model's class name decides. The decomposers come from the tree-ensemble
// decompositions, built apart: a row's module is imported when it is chosen.
const Row kRows[] = {
    {{"QvCatBoostRegressor", "QvCatBoostClassifier"},
     kCatBoostDepth,
     {QV_CONSTANT "catboost", "InterpretCATBoost", Keywords::WithTolerance}},
    {{"QvXGBRegressor", "QvXGBClassifier"},
     kUpToTwo,
     {QV_CONSTANT "xgboost", "InterpretXGBoot", Keywords::WithTolerance}},
    {{"QvGLMTreeBoostRegressor", "QvGLMTreeBoostClassifier"},
     kUpToOne,
     {QV_LINEAR "glmtreeboost", "InterpretBGLMTree", Keywords::Boosted}},
    {{"QvNeuralTreeRegressor", "QvNeuralTreeClassifier"},
     kUpToOne,
     {QV_LINEAR "neural_tree", "InterpretNeuralTree", Keywords::Plain}},
    {{"QvLGBMRegressor", "QvLGBMClassifier"},
     kLightGBMDepth,
     {QV_CONSTANT "lightgbm", "InterpretLGBM", Keywords::WithTolerance},
     {QV_LINEAR "lightgbm", "InterpretLGBMLinear", Keywords::Plain}},
    {{"QvRandomForestRegressor"},
     kUpToTwo,
     {QV_CONSTANT "randomforest", "InterpretRFRegressor", Keywords::WithTolerance}},
    {{"QvRandomForestClassifier"},
     kUpToTwo,
     {QV_CONSTANT "randomforest", "InterpretRFClassifier", Keywords::WithTolerance}},
    {{"QvGradientBoostingRegressor"},
     kUpToTwo,
     {QV_CONSTANT "gradientboosting", "InterpretGBDTRegressor", Keywords::WithTolerance}},
    {{"QvGradientBoostingClassifier"},
     kUpToTwo,
     {QV_CONSTANT "gradientboosting", "InterpretGBDTClassifier", Keywords::WithTolerance}},
};

#undef QV_CONSTANT
#undef QV_LINEAR

const Row* row_of(const std::string& class_name) {
    for (const Row& row : kRows)
        for (const char* name : row.classes)
            if (class_name == name) return &row;
    return nullptr;
}

// params.get(key): a parameter the dict lacks reads as no value.
py::object parameter(py::handle params, const char* key) { return params.attr("get")(key); }

py::object depth_of(const Row& row, py::handle params) {
    const DepthRule& rule = row.depth;
    if (rule.fallback && !qv::contains(params, rule.key)) return parameter(params, rule.fallback);
    return parameter(params, rule.key);
}

// No depth, a non-positive LightGBM depth (unlimited trees) or one above
// the row's limit is refused; comparing a depth that is no number raises
// the comparison's own TypeError.
void check_depth(const Row& row, py::handle depth) {
    const DepthRule& rule = row.depth;
    if (depth.is_none() || (rule.refuse_non_positive && !qv::greater(depth, py::int_(0))) ||
        qv::greater(depth, py::int_(rule.limit)))
        qv::raise(PyExc_ValueError, rule.message);
}

const Decomposer& decomposer_of(const Row& row, py::handle params) {
    if (row.linear.module &&
        (qv::truthy(parameter(params, "linear_tree")) || qv::truthy(parameter(params, "linear_trees"))))
        return row.linear;
    return row.decomposer;
}

py::object build_decomposer(const Decomposer& chosen, qv::Args& a) {
    py::dict kw;
    for (const char* name : {"model", "feature_names", "feature_types", "purification"}) kw[name] = a[name];
    if (chosen.keywords == Keywords::WithTolerance) kw["tolerance"] = a["tolerance"];
    kw["sample_size"] = a["sample_size"];
    if (chosen.keywords == Keywords::Boosted) kw["is_boost"] = true;
    return qv::call_kw(qv::import_from(chosen.module, chosen.name), kw);
}

void init(qv::Args& a) {
    py::object model = a["model"];
    const Row* row = row_of(qv::type_name(model));
    if (row == nullptr) qv::raise(PyExc_ValueError, "Not supported estimator.");
    py::object params = model.attr("get_params")();
    check_depth(*row, depth_of(*row, params));
    qv::instance_dict(a.self())["__unp__"] = build_decomposer(decomposer_of(*row, params), a);
}

// Runs only for names the object does not hold. The decomposer is read
// from the instance dict alone, so an object made without the constructor
// (copy, pickle and dill make one with object.__new__ and then ask it for
// __setstate__ and the like) answers AttributeError instead of recursing.
py::object forward(qv::Args& a) {
    py::object self = a.self(), name = a["attr"];
    py::dict own = qv::instance_dict(self);
    if (!own.contains("__unp__"))
        qv::raise(PyExc_AttributeError, "'" + qv::type_name(self) + "' object has no attribute " +
                                            py::repr(name).cast<std::string>() +
                                            " (it has no decomposer: build it with InterpretEnsembleTree(model, "
                                            "feature_names, feature_types))");
    return py::getattr(own["__unp__"], name);
}

constexpr const char* kClassDoc = R"(The functional-ANOVA decomposer of a fitted tree ensemble, chosen by model class.

The exact class name of model picks the decomposer (XGBoost, LightGBM,
CatBoost, random-forest and gradient-boosting wrappers, boosted GLM trees and
neural trees); the trees must be shallow enough (max_depth at most 2, at most
1 for GLM trees and neural trees). Every attribute the object does not hold
(fit, effects_, intercept_, _predict_effect, ...) is the decomposer's.

Parameters
----------
model : object
    The fitted model; its get_params gives the depth.
feature_names : list of str
feature_types : list of str
purification : bool, default=True
    Whether higher-order effects are purified into lower-order ones.
tolerance : float, default=0.001
    Stopping threshold of purification (constant-leaf decomposers only).
sample_size : int, default=1000
    Handed to the decomposer.

Raises
------
ValueError
    "Not supported estimator." for another class (subclasses included), or
    "Does not support max_depth > 2." ("> 1.") for an unset, unlimited or too
    large depth.
)";

void build(qv::Module& m) {
    auto cls = m.cls("InterpretEnsembleTree", py::tuple(), kClassDoc);
    cls.method("__init__",
               "self, model, feature_names, feature_types, purification=True, tolerance=0.001, sample_size=1000", init);
    cls.method("__getattr__", "self, attr", forward);
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.testsuite.interpret.fanova.tree_ensemble") { build(m); }

}  // namespace quorvel::testsuite::interpret::fanova::tree_ensemble
