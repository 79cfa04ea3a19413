// The package of every model class: its body sets torch's MPS fallback and
// binds the public model catalogue, one import per row, in row order.
#include "prelude.hpp"
#include "runtime/module_table.hpp"
#include "runtime/imports.hpp"

namespace quorvel::models {

namespace {

// Importing the package runs the body at the end, which writes one environment variable, then
// walks a constant table of submodule paths and binds the names in each row on the package, and
// last sets the list of public names. The table is plain data read by that one loop. A new model
// family therefore needs a row in the table and, if it is to be listed, an entry in the closing
// list, which is written out by hand and not derived from the rows. The environment write has to
// stay ahead of the loop, because binding a name can load torch.
struct CatalogueRow {
    // Bare pointers into string literals, which last as long as the program, so a row owns no text
    // and must not be given a temporary string.
    const char* module;              // relative to the package
    std::vector<const char*> names;  // bound on the package, in this order
};

// The catalogue. Rows whose module is not in this build yet (families that
// later work adds) stay dormant; each goes live, unchanged, once its module
// is compiled in.
const std::vector<CatalogueRow>& catalogue() {
    // Built on the first call and kept for the life of the process: the static is only a pointer,
    // so no destructor runs at exit. C++ initialises a function-local static once, even with
    // concurrent first calls.
    static const std::vector<CatalogueRow>* rows = new std::vector<CatalogueRow>{
        {"wrappers.builtin.linear_model", {"QvElasticNet", "QvLogisticRegression"}},
        {"wrappers.builtin.decision_tree", {"QvDecisionTreeRegressor", "QvDecisionTreeClassifier"}},
        {"wrappers.builtin.gradientboosting", {"QvGradientBoostingRegressor", "QvGradientBoostingClassifier"}},
        {"wrappers.builtin.randomforest", {"QvRandomForestRegressor", "QvRandomForestClassifier"}},
        {"wrappers.builtin.lightgbm", {"QvLGBMClassifier", "QvLGBMRegressor"}},
        {"wrappers.builtin.catboost", {"QvCatBoostRegressor", "QvCatBoostClassifier"}},
        {"wrappers.builtin.xgboost", {"QvXGBRegressor", "QvXGBClassifier"}},
        {"reludnn.api", {"QvReLUDNNRegressor", "QvReLUDNNClassifier"}},
        {"gaminet.api", {"QvGAMINetRegressor", "QvGAMINetClassifier"}},
        {"glmtree.glmtree", {"QvGLMTreeRegressor", "QvGLMTreeClassifier"}},
        {"glmtree.glmtreeboost", {"QvGLMTreeBoostRegressor", "QvGLMTreeBoostClassifier"}},
        {"glmtree.neural_tree", {"QvNeuralTreeRegressor", "QvNeuralTreeClassifier"}},
        {"moe.api", {"QvMoERegressor", "QvMoEClassifier"}},
        {"directrs.api", {"QvDirectRSRegressor", "QvDirectRSClassifier"}},
        {"directrs.icl_moe_api", {"QvDirectRSICLRegressor", "QvDirectRSICLClassifier"}},
        {"kernel_xgb.api", {"QvGBDTKernelRegressor", "QvGBDTKernelClassifier"}},
        {"fusekernel.api", {"QvFuseKernelRegressor", "QvFuseKernelClassifier"}},
        {"wrappers.arbitrary", {"QvRegressor", "QvClassifier"}},
        {"wrappers.sklearn", {"QvSKLearnRegressor", "QvSKLearnClassifier"}},
        {"wrappers.scored", {"QvScoredRegressor", "QvScoredClassifier"}},
        {"wrappers.api",
         {"quorvel_arbitrary_regressor", "quorvel_arbitrary_classifier", "quorvel_sklearn_regressor",
          "quorvel_sklearn_classifier"}},
        {"base", {"ModelBaseRegressor", "ModelBaseClassifier"}},
        {"tune.pso", {"ModelTunePSO"}},
        {"tune.optuna", {"ModelTuneOptuna"}},
        {"tune.gridsearch", {"ModelTuneGridSearch"}},
        {"tune.randomsearch", {"ModelTuneRandomSearch"}},
    };
    return *rows;
}

}  // namespace

QV_PACKAGE("quorvel.models") {
    py::object os = qv::import_owned("os");
    // os becomes an attribute of the package as well as a local handle.
    m.set("os", os);
    // Assigning through os.environ also updates the process environment, so native code sees the
    // value. A value the user had set before the import is replaced.
    os.attr("environ")[py::str("PYTORCH_ENABLE_MPS_FALLBACK")] = py::str("1");

    // The joining dot is added once here, so table paths carry no leading dot: with the package
    // name quorvel.models, the row glmtree.neural_tree becomes quorvel.models.glmtree.neural_tree.
    const std::string package = m.name() + ".";
    for (const CatalogueRow& row : catalogue()) {
        std::string dotted = package + row.module;
        // A row that fails this test is passed over whole and without an error: none of its names
        // is bound, and the walk goes on to the next row.
        if (!qv::in_build(m.obj(), py::str(dotted))) continue;
        // One call for each name, with the same dotted path: the row moe.api leads to two calls,
        // first for QvMoERegressor and then for QvMoEClassifier.
        for (const char* name : row.names) m.bind_from(dotted.c_str(), name);
    }

    // The factory functions of wrappers.api are bound but not listed.
    m.set_all({"ModelBaseRegressor",
               "ModelBaseClassifier",
               "QvElasticNet",
               "QvLogisticRegression",
               "QvDecisionTreeRegressor",
               "QvDecisionTreeClassifier",
               "QvGradientBoostingRegressor",
               "QvGradientBoostingClassifier",
               "QvRandomForestRegressor",
               "QvRandomForestClassifier",
               "QvXGBRegressor",
               "QvXGBClassifier",
               "QvLGBMRegressor",
               "QvLGBMClassifier",
               "QvCatBoostRegressor",
               "QvCatBoostClassifier",
               "QvGAMINetRegressor",
               "QvGAMINetClassifier",
               "QvReLUDNNRegressor",
               "QvReLUDNNClassifier",
               "QvGLMTreeRegressor",
               "QvGLMTreeClassifier",
               "QvGLMTreeBoostRegressor",
               "QvGLMTreeBoostClassifier",
               "QvNeuralTreeRegressor",
               "QvNeuralTreeClassifier",
               "QvMoERegressor",
               "QvMoEClassifier",
               "QvDirectRSRegressor",
               "QvDirectRSClassifier",
               "QvDirectRSICLRegressor",
               "QvDirectRSICLClassifier",
               "QvGBDTKernelRegressor",
               "QvGBDTKernelClassifier",
               "QvFuseKernelRegressor",
               "QvFuseKernelClassifier",
               "QvRegressor",
               "QvClassifier",
               "QvSKLearnRegressor",
               "QvSKLearnClassifier",
               "QvScoredRegressor",
               "QvScoredClassifier",
               "ModelTunePSO",
               "ModelTuneOptuna",
               "ModelTuneGridSearch",
               "ModelTuneRandomSearch"});
}

}  // namespace quorvel::models
