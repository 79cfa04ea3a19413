// The dashboard's catalogue of trainable models: thirteen families of one
// regressor and one classifier class each, their display names, and per
// class the constructor parameters a user may set from the dashboard, each
// as a parameter record (default, type, label, info).
//
// The tables are built once, at import, and handed out as they are: the
// model panels write feature names into the `info` of the two monotonicity
// lists, so the last panel built sets those choices for every reader.
#include "prelude.hpp"

#include <vector>

namespace quorvel::dashboard::panels::config {

// Static tables, one row per model family and one per parameter, are turned into six Python
// objects when the module is imported. The module body first binds each class named in the family
// table, and define_tables then reads those classes back from the module by name, so the binding
// has to come first. Parameter rows are joined to families by the text of the family key, and two
// separate key lists fix the order of the resulting lists and dicts. Python receives freshly built
// containers, not views of the static rows.
constexpr qv::ThisModule self_module{"quorvel.dashboard.panels.config"};

namespace {

// One model family. The key joins it to its parameter rows and to the two order lists, so renaming
// a key means changing it in all of them. The class names are looked up in quorvel.models at
// import and then serve as keys of MODEL_DICT and MODEL_PARAM_DICT.
struct Family {
    const char* key;
    const char* display_name;
    const char* regressor;
    const char* classifier;
};

// MODEL_NAME_DICT and MODEL_NAME_GENERAL, in this order.
const std::vector<Family>& families() {
    // Built on the first call and never freed, so references into it, such as those family()
    // returns, stay valid until the process ends. Row order matters: it becomes the key order of
    // MODEL_NAME_DICT and MODEL_NAME_GENERAL, with dt before xgb, unlike both order lists below.
    static const std::vector<Family>* table = new std::vector<Family>{
        {"dt", "DecisionTree", "QvDecisionTreeRegressor", "QvDecisionTreeClassifier"},
        {"xgb", "XGBoost", "QvXGBRegressor", "QvXGBClassifier"},
        {"linear", "GLM", "QvElasticNet", "QvLogisticRegression"},
        {"gbdt", "GBDT", "QvGradientBoostingRegressor", "QvGradientBoostingClassifier"},
        {"rf", "RandomForest", "QvRandomForestRegressor", "QvRandomForestClassifier"},
        {"lgbm", "LightGBM", "QvLGBMRegressor", "QvLGBMClassifier"},
        {"catboost", "CatBoost", "QvCatBoostRegressor", "QvCatBoostClassifier"},
        {"gaminet", "GAMINet", "QvGAMINetRegressor", "QvGAMINetClassifier"},
        {"reludnn", "ReluDNN", "QvReLUDNNRegressor", "QvReLUDNNClassifier"},
        {"glmtree", "GLMTree", "QvGLMTreeRegressor", "QvGLMTreeClassifier"},
        {"glmtreeboost", "GLMTreeBoost", "QvGLMTreeBoostRegressor", "QvGLMTreeBoostClassifier"},
        {"neuraltree", "NeuralTree", "QvNeuralTreeRegressor", "QvNeuralTreeClassifier"},
        {"moe", "MOE", "QvMoERegressor", "QvMoEClassifier"},
    };
    return *table;
}

// MODEL_PARAM_DICT lists the families in this order.
const std::vector<const char*> kClassOrder = {"xgb",     "dt",       "linear",  "gbdt",    "rf",
                                              "lgbm",    "catboost", "gaminet", "reludnn", "glmtree",
                                              "glmtreeboost", "neuraltree", "moe"};
// REGRESSOR and CLASSIFIER (and so MODEL_DICT) in this one: the linear
// model before the decision tree.
const std::vector<const char*> kListOrder = {"xgb",     "linear",   "dt",      "gbdt",    "rf",
                                             "lgbm",    "catboost", "gaminet", "reludnn", "glmtree",
                                             "glmtreeboost", "neuraltree", "moe"};

// Decides the Python type a parameter declares and the shape of its info: a step/min/max dict for
// the two number kinds, a list of choices for Text, an empty list for List.
enum class Kind { Integer, Real, Text, List };
// Which class of the family takes a row. A parameter whose default, label or choices differ
// between the two classes is written as two rows under one key, as dt's criterion is:
// squared_error for the regressor, gini for the classifier.
enum class Owner { Both, Regressor, Classifier };

// One parameter as static data, which catalogue_entry turns into a Python record. Which fields
// count depends on kind; the others are filled with 0, "" or {} to keep the positional
// initialisers lined up.
struct Param {
    const char* family;
    const char* key;
    Owner owner;
    // Numbers are written as text too and reach the record as str, exactly as typed here: l1_reg
    // gives "0.00001", where Python would print that float as 1e-05.
    const char* default_text;  // unused for lists (an empty list)
    Kind kind;
    const char* label;
    // A double for both number kinds. info_of cuts it to a whole number for Integer rows, so those
    // need a step of at least 1; 0.5 would become 0.
    double step;  // numbers: step, min and max; text: unused
    // Whole numbers even for Real rows: eta goes out with the ints 0 and 1 beside the float step
    // 0.1. A fractional bound would need another field type.
    int min;
    int max;
    std::vector<const char*> choices;  // text parameters
};

constexpr Owner Both = Owner::Both, Reg = Owner::Regressor, Clf = Owner::Classifier;
constexpr Kind Int = Kind::Integer, Real = Kind::Real, Txt = Kind::Text, Lst = Kind::List;

// Every class's parameters, family by family, in each class's own order.
const std::vector<Param>& params() {
    // class_params keeps this row order in the dict it returns. A key may stand twice in a family
    // only when one row is Reg and the other Clf; two rows reaching the same class would collapse
    // into one entry holding the later row's values.
    static const std::vector<Param>* table = new std::vector<Param>{
        {"xgb", "max_depth", Both, "2", Int, "Max Depth", 1, 1, 10, {}},
        {"xgb", "n_estimators", Both, "100", Int, "n_estimators", 1, 1, 1000, {}},
        {"xgb", "eta", Both, "0.3", Real, "Learning Rate", 0.1, 0, 1, {}},
        {"xgb", "reg_alpha", Both, "0", Real, "L1 Regularization", 0.1, 0, 10, {}},
        {"xgb", "reg_lambda", Both, "1", Real, "L2 Regularization", 0.1, 0, 10, {}},
        {"xgb", "random_state", Both, "0", Int, "Random State", 1, 0, 10000, {}},
        {"xgb", "mono_increasing_list", Both, "", Lst, "Increasing Features", 0, 0, 0, {}},
        {"xgb", "mono_decreasing_list", Both, "", Lst, "Decreasing Features", 0, 0, 0, {}},
        {"dt", "max_depth", Both, "2", Int, "Max Depth", 1, 1, 10, {}},
        {"dt", "criterion", Reg, "squared_error", Txt, "Criterion", 0, 0, 0,
         {"squared_error", "friedman_mse", "absolute_error", "poisson"}},
        {"dt", "criterion", Clf, "gini", Txt, "Criterion", 0, 0, 0, {"gini", "entropy", "log_loss"}},
        {"dt", "random_state", Both, "0", Int, "Random State", 1, 0, 10000, {}},
        {"linear", "alpha", Reg, "0.1", Real, "Alpha", 0.1, 0, 10, {}},
        {"linear", "l1_ratio", Reg, "0.1", Real, "L1 Ratio", 0.1, 0, 1, {}},
        {"linear", "penalty", Clf, "l2", Txt, "Penalty", 0, 0, 0, {"l1", "l2", "elasticnet"}},
        {"linear", "C", Clf, "1.0", Real, "C", 0.1, 0, 10, {}},
        {"linear", "random_state", Both, "0", Int, "Random State", 1, 0, 10000, {}},
        {"gbdt", "max_depth", Both, "2", Int, "Max Depth", 1, 1, 10, {}},
        {"gbdt", "n_estimators", Both, "100", Int, "n_estimators", 1, 1, 1000, {}},
        {"gbdt", "learning_rate", Both, "0.3", Real, "Learning Rate", 0.1, 0, 1, {}},
        {"gbdt", "loss", Reg, "squared_error", Txt, "Penalty", 0, 0, 0,
         {"squared_error", "absolute_error", "huber", "quantile"}},
        {"gbdt", "loss", Clf, "log_loss", Txt, "Penalty", 0, 0, 0, {"log_loss", "exponential"}},
        {"gbdt", "alpha", Reg, "0.9", Real, "Alpha", 0.01, 0, 1, {}},
        {"gbdt", "random_state", Both, "0", Int, "Random State", 1, 0, 10000, {}},
        {"rf", "max_depth", Both, "2", Int, "Max Depth", 1, 1, 10, {}},
        {"rf", "n_estimators", Both, "100", Int, "n_estimators", 1, 1, 1000, {}},
        {"rf", "criterion", Reg, "squared_error", Txt, "Penalty", 0, 0, 0,
         {"squared_error", "absolute_error", "friedman_mse", "poisson"}},
        {"rf", "criterion", Clf, "gini", Txt, "Penalty", 0, 0, 0, {"gini", "entropy", "log_loss"}},
        {"rf", "random_state", Both, "0", Int, "Random State", 1, 0, 10000, {}},
        {"lgbm", "max_depth", Both, "2", Int, "Max Depth", 1, 1, 10, {}},
        {"lgbm", "n_estimators", Both, "100", Int, "n_estimators", 1, 1, 1000, {}},
        {"lgbm", "learning_rate", Both, "0.1", Real, "Learning Rate", 0.1, 0, 1, {}},
        {"lgbm", "boosting_type", Both, "gbdt", Txt, "Penalty", 0, 0, 0, {"gbdt", "dart", "rf"}},
        {"lgbm", "reg_alpha", Both, "0", Real, "L1 Regularization", 0.1, 0, 10, {}},
        {"lgbm", "reg_lambda", Both, "1", Real, "L2 Regularization", 0.1, 0, 10, {}},
        {"lgbm", "random_state", Both, "0", Int, "Random State", 1, 0, 10000, {}},
        {"lgbm", "monotone_penalty", Both, "0", Real, "Monotone Penalty ", 0.1, 0, 10, {}},
        {"lgbm", "mono_increasing_list", Both, "", Lst, "Increasing Features", 0, 0, 0, {}},
        {"lgbm", "mono_decreasing_list", Both, "", Lst, "Decreasing Features", 0, 0, 0, {}},
        {"catboost", "max_depth", Both, "2", Int, "Max Depth", 1, 1, 10, {}},
        {"catboost", "n_estimators", Both, "100", Int, "n_estimators", 1, 1, 1000, {}},
        {"catboost", "learning_rate", Both, "0.1", Real, "Learning Rate", 0.1, 0, 1, {}},
        {"catboost", "random_state", Both, "0", Int, "Random State", 1, 0, 10000, {}},
        {"gaminet", "interact_num", Both, "10", Int, "n_interactions", 1, 1, 100, {}},
        {"gaminet", "batch_size", Reg, "1000", Int, "Batch_size", 1, 1, 10000, {}},
        {"gaminet", "batch_size", Clf, "1000", Int, "Batch Size", 1, 1, 10000, {}},
        {"gaminet", "random_state", Both, "0", Int, "Random State", 1, 0, 10000, {}},
        {"gaminet", "mono_increasing_list", Both, "", Lst, "Increasing Features", 0, 0, 0, {}},
        {"gaminet", "mono_decreasing_list", Both, "", Lst, "Decreasing Features", 0, 0, 0, {}},
        {"reludnn", "max_epochs", Both, "1000", Int, "Max Epochs", 1, 1, 100000, {}},
        {"reludnn", "batch_size", Both, "500", Int, "Batch Size", 1, 1, 10000, {}},
        {"reludnn", "learning_rate", Both, "0.001", Real, "Learning Rate", 0.001, 0, 1, {}},
        {"reludnn", "l1_reg", Both, "0.00001", Real, "L1 Regularization", 1e-05, 0, 1, {}},
        {"reludnn", "random_state", Both, "0", Int, "Random State", 1, 0, 10000, {}},
        {"glmtree", "max_depth", Both, "1", Int, "Max Depth", 1, 1, 10, {}},
        {"glmtree", "reg_lambda", Both, "0.1", Real, "L1 Regularization", 0.1, 0, 10, {}},
        {"glmtree", "random_state", Both, "0", Int, "Random State", 1, 0, 10000, {}},
        {"glmtreeboost", "max_depth", Both, "1", Int, "Max Depth", 1, 1, 10, {}},
        {"glmtreeboost", "n_estimators", Both, "100", Int, "n_estimators", 1, 1, 1000, {}},
        {"glmtreeboost", "learning_rate", Both, "1.0", Real, "Learning Rate", 0.1, 0, 1, {}},
        {"glmtreeboost", "reg_lambda", Both, "0.01", Real, "L1 Regularization", 0.01, 0, 10, {}},
        {"glmtreeboost", "random_state", Both, "0", Int, "Random State", 1, 0, 10000, {}},
        {"neuraltree", "n_estimators", Both, "100", Int, "n_estimators", 1, 1, 1000, {}},
        {"neuraltree", "nn_max_epochs", Both, "1000", Int, "Max Epochs", 1, 1, 100000, {}},
        {"neuraltree", "nn_batch_size", Both, "500", Int, "Batch Size", 1, 1, 10000, {}},
        {"neuraltree", "nn_lr", Both, "0.001", Real, "Learning Rate", 0.001, 0, 1, {}},
        {"neuraltree", "reg_lambda", Both, "0.01", Real, "L1 Regularization", 0.01, 0, 10, {}},
        {"neuraltree", "nn_temperature", Both, "0.0001", Real, "Temperature", 0.0001, 0, 1, {}},
        {"neuraltree", "random_state", Both, "0", Int, "Random State", 1, 0, 10000, {}},
        {"moe", "n_clusters", Both, "10", Int, "n_clusters", 1, 1, 20, {}},
        {"moe", "max_depth", Both, "2", Int, "Max Depth", 1, 1, 10, {}},
        {"moe", "n_estimators", Both, "100", Int, "n_estimators", 1, 1, 1000, {}},
        {"moe", "eta", Both, "0.3", Real, "Learning Rate", 0.1, 0, 1, {}},
        {"moe", "reg_alpha", Both, "0", Real, "L1 Regularization", 0.1, 0, 10, {}},
        {"moe", "reg_lambda", Both, "1", Real, "L2 Regularization", 0.1, 0, 10, {}},
        {"moe", "random_state", Both, "0", Int, "Random State", 1, 0, 10000, {}},
        {"moe", "mono_increasing_list", Both, "", Lst, "Increasing Features", 0, 0, 0, {}},
        {"moe", "mono_decreasing_list", Both, "", Lst, "Decreasing Features", 0, 0, 0, {}},
    };
    return *table;
}

// Searches the table by comparing the text of the keys, not their addresses.
const Family& family(const char* key) {
    for (const Family& f : families())
        if (std::string(f.key) == key) return f;
    // Reached when an order list names a key that families() lacks. define_tables runs during
    // import, so the mismatch stops the import. The reverse raises nothing: a family absent from
    // an order list is merely missing from the tables that list drives.
    throw std::logic_error(std::string("no model family ") + key);
}

// Returns the Python type object itself, not its name, so a reader can call it on the default
// text: int applied to "2" gives 2.
py::object declared_type(Kind kind) {
    py::handle builtins = qv::import("builtins");
    switch (kind) {
        case Kind::Integer: return builtins.attr("int");
        case Kind::Real: return builtins.attr("float");
        case Kind::Text: return builtins.attr("str");
        // Leaves the switch for the return below it, which gives the function a value on every
        // path.
        case Kind::List: break;
    }
    return builtins.attr("list");
}

py::object info_of(const Param& p) {
    // A new list on each call, so the increasing and decreasing parameters, and the two classes of
    // a family, do not share one: names written into one do not turn up in another.
    if (p.kind == Kind::List) return py::list();
    if (p.kind == Kind::Text) {
        py::list choices;
        for (const char* c : p.choices) choices.append(py::str(c));
        return choices;
    }
    // Both arms are wrapped as py::object because the conditional operator needs one common type.
    // A max_depth step of 1 goes out as the int 1, an eta step of 0.1 as a float.
    py::object step = p.kind == Kind::Integer ? py::object(py::int_(static_cast<long>(p.step)))
                                              : py::object(py::float_(p.step));
    return py::dict("step"_a = step, "min"_a = p.min, "max"_a = p.max);
}

py::dict catalogue_entry(const Param& p) {
    py::dict spec;
    // For a list parameter this is a different object from the list in info, so feature names
    // written into info leave the default empty.
    spec["default"] = p.kind == Kind::List ? py::object(py::list()) : py::object(py::str(p.default_text));
    spec["type"] = declared_type(p.kind);
    spec["label"] = py::str(p.label);
    spec["info"] = info_of(p);
    return spec;
}

// Scans the whole table and keeps the family's rows that belong to this side or to both. For
// linear the regressor gets alpha, l1_ratio and random_state, the classifier penalty, C and
// random_state. A key without rows gives an empty dict, not an error.
py::dict class_params(const char* family_key, Owner side) {
    py::dict out;
    for (const Param& p : params())
        if (std::string(p.family) == family_key && (p.owner == Owner::Both || p.owner == side))
            out[p.key] = catalogue_entry(p);
    return out;
}

void define_tables(qv::Module& m) {
    py::list regressors, classifiers;
    for (const char* key : kListOrder) {
        regressors.append(py::str(family(key).regressor));
        classifiers.append(py::str(family(key).classifier));
    }
    m.set("REGRESSOR", regressors);
    m.set("CLASSIFIER", classifiers);
    py::dict model_dict;
    // The lookup goes to the module itself and fails for a class that has not been bound yet.
    // Regressors all go in before the classifiers, so MODEL_DICT does not alternate between the
    // two.
    for (py::handle name : regressors) model_dict[name] = m.obj().attr(name);
    for (py::handle name : classifiers) model_dict[name] = m.obj().attr(name);
    m.set("MODEL_DICT", model_dict);
    py::dict names, general;
    for (const Family& f : families()) {
        // A new list per family; one declared outside the loop would be the same Python object
        // under every key.
        py::list pair;
        pair.append(py::str(f.regressor));
        pair.append(py::str(f.classifier));
        names[f.key] = pair;
        general[f.key] = py::str(f.display_name);
    }
    m.set("MODEL_NAME_DICT", names);
    m.set("MODEL_NAME_GENERAL", general);
    py::dict param_dict;
    for (const char* key : kClassOrder) {
        const Family& f = family(key);
        // The two sides are built by separate calls, so even a row marked Both yields two
        // independent records.
        param_dict[f.regressor] = class_params(key, Owner::Regressor);
        param_dict[f.classifier] = class_params(key, Owner::Classifier);
    }
    m.set("MODEL_PARAM_DICT", param_dict);
}

}  // namespace

QV_MODULE(self_module.name) {
    m.doc(
        "The dashboard's model catalogue: REGRESSOR, CLASSIFIER, MODEL_DICT (class name to class),\n"
        "MODEL_NAME_DICT (family key to [regressor, classifier]), MODEL_NAME_GENERAL (family key to display\n"
        "name) and MODEL_PARAM_DICT (class name to its parameter records).");
    // Walks the family table rather than an order list, so each family's classes are bound here
    // even if an order list omits the family.
    for (const Family& f : families()) {
        m.bind_from("quorvel.models", f.regressor);
        m.bind_from("quorvel.models", f.classifier);
    }
    define_tables(m);
}

}  // namespace quorvel::dashboard::panels::config
