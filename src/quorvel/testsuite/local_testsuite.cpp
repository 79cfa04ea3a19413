// LocalTestSuite, published as quorvel.TestSuite: one data set bound to one
// model (explain, diagnose and interpret tests) and to a list of models
// (compare tests), the four runners built from them, the 51 methods that
// forward to the runners, and the suite's experiment in the tracking store
// with the registration, listing and display of results.
//
// Runners and documentation sources are rows naming a module and a class.
// A row is live when its module is in the build (the runtime's module table
// says so, asked through `_module_in_build`): `_setup` builds the live
// runners, class creation copies the live documentation, and a forwarder
// reads its runner when called, so a call whose runner's module is absent
// fails with that module's ModuleNotFoundError. Runners that later parts of
// the package bring become live by landing; nothing here changes.
#include "prelude.hpp"
#include "quorvel/testsuite/local_testsuite_docs.hpp"
#include "runtime/module_table.hpp"
#include "runtime/param_list.hpp"

namespace quorvel::testsuite::local_testsuite {

constexpr qv::ThisModule self_module{"quorvel.testsuite.local_testsuite"};

namespace {

using qv::truthy;

py::object module_attr(const char* name) { return self_module().attr(name); }

// ---- tables ----

enum Runner { Explainer, Diagnoser, Interpreter, Comparer, kRunnerCount };

struct RunnerRow {
    const char* attr;  // private attribute, before mangling
    const char* module;
    const char* cls;
};
// In construction order.
const RunnerRow kRunners[kRunnerCount] = {
    {"__explainer", "quorvel.testsuite.explain.base", "Explainer"},
    {"__diagnoser", "quorvel.testsuite.diagnose.base", "Diagnoser"},
    {"__interpreter", "quorvel.testsuite.interpret.base", "Interpreter"},
    {"__comparer", "quorvel.testsuite.compare.base", "Comparer"},
};

// One forwarding method: its parameters (after self), those that pass
// through hash_list_dict before forwarding (a parameter gathering extra
// keywords converts each of their values), and the operation whose
// documentation it carries (doc_op nullptr: `run`). It calls the operation
// of its own name on its table's runner.
struct Forwarder {
    const char* name;
    const char* params;
    const char* converted[4];
    const char* doc_module;
    const char* doc_cls;
    const char* doc_op;
};

const Forwarder kExplain[] = {
    {"explain_pfi",
     "dataset: str = 'test', sample_size: int = 5000, n_repeats: int = 10, random_state: int = 0",
     {},
     "quorvel.testsuite.explain.pfi",
     "PFIExplainer",
     nullptr},
    {"explain_hstatistic",
     "features: Union[Tuple, List] = None, dataset: str = 'test', sample_size: int = 5000, "
     "percentiles: Tuple = (0, 1), grid_resolution: int = 10, response_method: str = 'auto', random_state: int = 0",
     {"features"},
     "quorvel.testsuite.explain.hstatistic",
     "HStatistics",
     nullptr},
    {"explain_pdp",
     "features: Union[str, Tuple[str]] = None, dataset: str = 'test', sample_size: int = 5000, "
     "percentiles: Tuple = (0, 1), grid_resolution: int = 20, response_method: str = 'auto', random_state: int = 0",
     {},
     "quorvel.testsuite.explain.pdp",
     "PDPExplainer",
     nullptr},
    {"explain_ale",
     "features: Union[str, Tuple[str]] = None, dataset: str = 'test', sample_size: int = 5000, "
     "grid_resolution: int = 20, response_method: str = 'auto', random_state: int = 0",
     {},
     "quorvel.testsuite.explain.ale",
     "ALEExplainer",
     nullptr},
    {"explain_lime",
     "dataset: str = 'test', sample_index: int = 0, centered: bool = True, random_state: int = 0",
     {},
     "quorvel.testsuite.explain.lime",
     "LIMEExplainer",
     nullptr},
    {"explain_shap",
     "dataset: str = 'test', sample_index: int = 0, baseline_dataset: str = 'train', "
     "baseline_sample_index: int = None, baseline_sample_size: int = 500, random_state: int = 0",
     {},
     "quorvel.testsuite.explain.shap",
     "SHAPExplainer",
     nullptr},
};

#define QV_RESIDUAL_CLUSTER_PARAMS                                                                                  \
    "dataset: str = 'test', response_type: str = 'abs_residual', metric: str = None, n_clusters: int = 10, "        \
    "cluster_method: str = 'ltc', kmedoids_method: str = 'pam', sample_size: int = 2000, n_estimators: int = 100, " \
    "max_depth: int = 5, random_state: int = 0, n_repeats: int = 10, perturb_features: Union[str, Tuple] = None, "  \
    "perturb_method: str = 'normal', noise_level: Union[float, int] = 0.1, alpha: float = 0.1"

const Forwarder kDiagnose[] = {
    {"diagnose_accuracy_table",
     "train_dataset: str = 'train', test_dataset: str = 'test', metric: Union[str, Tuple] = None",
     {},
     "quorvel.testsuite.diagnose.accuracy",
     "AccuracyTable",
     nullptr},
    {"diagnose_residual_analysis",
     "features: str = None, use_prediction: bool = False, dataset: str = 'test', sample_size: int = 2000, "
     "random_state: int = 0",
     {},
     "quorvel.testsuite.diagnose.residual",
     "ResidualAnalysis",
     nullptr},
    // Each extra keyword reaches the diagnoser as its own keyword (the
    // residual model's hyper-parameters), its value made hashable.
    {"diagnose_residual_interpret",
     "dataset: str = 'test', n_estimators: int = 100, max_depth: int = 2, **kwargs",
     {"kwargs"},
     "quorvel.testsuite.diagnose.residual_interpret",
     "ResidualInterpret",
     nullptr},
    {"diagnose_residual_cluster",
     QV_RESIDUAL_CLUSTER_PARAMS,
     {"perturb_features"},
     "quorvel.testsuite.diagnose.residual_cluster",
     "ResidualClusterTest",
     nullptr},
    // Declared without types.
    {"diagnose_weakness_region",
     "train_dataset='train', test_dataset='test', metric=None, geometry_method='arf', bins=10, weak_fraction=0.2, "
     "top_n_features=10, min_count=20, geometry_n_estimators=120, geometry_max_depth=12, geometry_min_samples_leaf=20, "
     "geometry_num_trees=30, geometry_max_iters=10, mi_n_estimators=200, mi_max_depth=0, mi_min_samples_leaf=10, "
     "mi_n_splits=5, random_state=0",
     {},
     "quorvel.testsuite.diagnose.weakness_region",
     "WeaknessRegion",
     nullptr},
    {"diagnose_slicing_accuracy",
     "features: Union[str, Tuple] = None, dataset: str = 'test', metric: str = None, method: str = 'uniform', "
     "bins: Union[int, Dict] = 10, n_estimators: int = 1000, threshold: Union[float, int] = None",
     {"features", "bins"},
     "quorvel.testsuite.diagnose.slicing_accuracy",
     "SlicingAccuracy",
     nullptr},
    {"diagnose_slicing_overfit",
     "features: Union[str, Tuple] = None, train_dataset: str = 'train', test_dataset: str = 'test', "
     "metric: str = None, method: str = 'uniform', bins: Union[int, Dict] = 10, n_estimators: int = 1000, "
     "threshold: Union[float, int] = None",
     {"features", "bins"},
     "quorvel.testsuite.diagnose.slicing_overfit",
     "SlicingOverfit",
     nullptr},
    {"diagnose_slicing_reliability",
     "features: Union[str, Tuple] = None, train_dataset: str = 'test', test_dataset: str = 'test', "
     "test_size: float = 0.5, method: str = 'uniform', bins: Union[int, Dict] = 10, n_estimators: int = 1000, "
     "threshold: Union[float, int] = None, metric: str = 'width', alpha: float = 0.1, max_depth: int = 5, "
     "random_state: int = 0",
     {"features", "bins"},
     "quorvel.testsuite.diagnose.slicing_reliability",
     "SlicingReliability",
     nullptr},
    // method and bins come before metric here (not in the comparison twin).
    {"diagnose_slicing_robustness",
     "features: Union[str, Tuple] = None, dataset: str = 'test', method: str = 'uniform', "
     "bins: Union[int, Dict] = 10, metric: str = None, n_estimators: int = 1000, "
     "threshold: Union[float, int] = None, n_repeats: int = 10, perturb_features: Union[str, Tuple] = None, "
     "perturb_method: str = 'normal', noise_levels: Union[float, int] = 0.1, random_state: int = 0",
     {"features", "bins", "perturb_features", "noise_levels"},
     "quorvel.testsuite.diagnose.slicing_robustness",
     "SlicingRobustness",
     nullptr},
    {"diagnose_slicing_fairness",
     "group_config, features: Union[str, Tuple] = None, favorable_label: int = 1, dataset: str = 'test', "
     "metric: str = None, method: str = 'uniform', bins: Union[int, Dict] = 10, n_estimators: int = 1000, "
     "threshold: Union[float, int] = None",
     {"group_config", "features", "bins"},
     "quorvel.testsuite.diagnose.slicing_fairness",
     "SlicingFairness",
     nullptr},
    {"diagnose_robustness",
     "dataset: str = 'test', threshold: float = 0.1, metric: str = None, n_repeats: int = 10, "
     "perturb_features: Union[str, Tuple] = None, perturb_method: str = 'normal', "
     "noise_levels: Union[float, int, Tuple] = 0.1, random_state: int = 0",
     {"perturb_features", "noise_levels"},
     "quorvel.testsuite.diagnose.robustness",
     "RobustnessTest",
     nullptr},
    {"diagnose_reliability",
     "train_dataset: str = 'test', test_dataset: str = 'test', test_size: float = 0.5, alpha: float = 0.1, "
     "max_depth: int = 5, width_threshold: float = 0.1, random_state: int = 0",
     {},
     "quorvel.testsuite.diagnose.reliability",
     "ReliabilityTest",
     nullptr},
    {"diagnose_resilience",
     "dataset: str = 'test', method: str = 'worst-sample', metric: str = None, alphas: Tuple = None, "
     "n_clusters: int = 10, random_state: int = 0",
     {},
     "quorvel.testsuite.diagnose.resilience",
     "ResilienceTest",
     nullptr},
    {"diagnose_fairness",
     "group_config, favorable_label: int = 1, dataset: str = 'test', metric: str = None, "
     "threshold: Union[float, int] = None",
     {"group_config"},
     "quorvel.testsuite.diagnose.fairness",
     "FairnessTest",
     nullptr},
    // proba_cutoff None: the test's own number of cut-offs.
    {"diagnose_mitigate_unfair_thresholding",
     "group_config, favorable_label: int = 1, dataset: str = 'test', metric: str = None, "
     "performance_metric: str = None, proba_cutoff: Union[int, Tuple] = None",
     {"group_config", "proba_cutoff"},
     "quorvel.testsuite.diagnose.mitigate_unfair_thresholding",
     "MitigateUnFairThresholding",
     nullptr},
    {"diagnose_mitigate_unfair_binning",
     "group_config, favorable_label: int = 1, dataset: str = 'test', metric: str = None, "
     "performance_metric: str = None, binning_features: Union[str, Tuple] = None, binning_method: str = 'uniform', "
     "bins: Union[int, Dict] = 10",
     {"group_config", "bins"},
     "quorvel.testsuite.diagnose.mitigate_unfair_binning",
     "MitigateUnFairBinning",
     nullptr},
};

const Forwarder kCompare[] = {
    {"compare_accuracy_table",
     "train_dataset: str = 'train', test_dataset: str = 'test', metric: Union[str, Tuple] = None",
     {"metric"},
     "quorvel.testsuite.compare.accuracy",
     "CompareAccuracyTable",
     nullptr},
    {"compare_slicing_accuracy",
     "features: str, dataset: str = 'test', metric: str = None, method: str = 'uniform', bins: Union[int, Dict] = 10, "
     "n_estimators: int = 1000, threshold: Union[float, int] = None",
     {"bins"},
     "quorvel.testsuite.compare.slicing_accuracy",
     "CompareSlicingAccuracy",
     nullptr},
    {"compare_slicing_overfit",
     "features: str, train_dataset: str = 'train', test_dataset: str = 'test', metric: str = None, "
     "method: str = 'uniform', bins: Union[int, Dict] = 10, n_estimators: int = 1000, "
     "threshold: Union[float, int] = None",
     {"bins"},
     "quorvel.testsuite.compare.slicing_overfit",
     "CompareSlicingOverfit",
     nullptr},
    {"compare_slicing_reliability",
     "features: str, train_dataset: str = 'test', test_dataset: str = 'test', test_size: float = 0.5, "
     "method: str = 'uniform', bins: Union[int, Dict] = 10, n_estimators: int = 1000, "
     "threshold: Union[float, int] = None, metric: str = 'width', alpha: float = 0.1, max_depth: int = 5, "
     "random_state: int = 0",
     {"bins"},
     "quorvel.testsuite.compare.slicing_reliability",
     "CompareSlicingReliability",
     nullptr},
    {"compare_slicing_robustness",
     "features: str, dataset: str = 'test', metric: str = None, method: str = 'uniform', bins: Union[int, Dict] = 10, "
     "n_estimators: int = 1000, threshold: Union[float, int] = None, n_repeats: int = 10, "
     "perturb_features: Union[str, Tuple] = None, perturb_method: str = 'normal', "
     "noise_levels: Union[float, int] = 0.1, random_state: int = 0",
     {"bins", "perturb_features", "noise_levels"},
     "quorvel.testsuite.compare.slicing_robustness",
     "CompareSlicingRobustness",
     nullptr},
    {"compare_slicing_fairness",
     "group_config, features: str, favorable_label: int = 1, dataset: str = 'test', metric: str = None, "
     "method: str = 'uniform', bins: Union[int, Dict] = 10, n_estimators: int = 1000, "
     "threshold: Union[float, int] = None",
     {"group_config", "bins"},
     "quorvel.testsuite.compare.slicing_fairness",
     "CompareSlicingFairness",
     nullptr},
    {"compare_robustness",
     "dataset: str = 'test', metric: str = None, n_repeats: int = 10, perturb_features: Union[str, Tuple] = None, "
     "perturb_method: str = 'normal', noise_levels: Union[float, int, Tuple] = 0.1, random_state: int = 0",
     {"perturb_features", "noise_levels"},
     "quorvel.testsuite.compare.robustness",
     "CompareRobustness",
     nullptr},
    {"compare_reliability",
     "train_dataset: str = 'test', test_dataset: str = 'test', test_size: float = 0.5, alpha: float = 0.1, "
     "max_depth: int = 5, random_state: int = 0",
     {},
     "quorvel.testsuite.compare.reliability",
     "CompareReliability",
     nullptr},
    {"compare_resilience",
     "dataset: str = 'test', method: str = 'worst-sample', metric: str = None, alphas: Tuple = None, "
     "n_clusters: int = 10, random_state: int = 0",
     {},
     "quorvel.testsuite.compare.resilience",
     "CompareResilience",
     nullptr},
    {"compare_residual_cluster",
     QV_RESIDUAL_CLUSTER_PARAMS,
     {"perturb_features"},
     "quorvel.testsuite.compare.residual_cluster",
     "CompareResidualCluster",
     nullptr},
    {"compare_fairness",
     "group_config, favorable_label: int = 1, dataset: str = 'test', metric: str = None, "
     "threshold: Union[float, int] = None",
     {"group_config"},
     "quorvel.testsuite.compare.fairness",
     "CompareFairness",
     nullptr},
};

#undef QV_RESIDUAL_CLUSTER_PARAMS

#define QV_FANOVA "quorvel.testsuite.interpret.fanova."
#define QV_RELU "quorvel.testsuite.interpret.tessaly.base", "InterpretReLUDNN"
#define QV_TREE "quorvel.testsuite.interpret.decision_tree", "InterpretDecisionTree"
#define QV_MOE "quorvel.testsuite.interpret.moe", "InterpretMoeFANOVA"

const Forwarder kInterpret[] = {
    {"get_main_effects", "", {}, QV_FANOVA "base", "InterpretFANOVA", "get_main_effects"},
    {"get_interactions", "", {}, QV_FANOVA "base", "InterpretFANOVA", "get_interactions"},
    {"interpret_effects",
     "features: Union[str, Tuple] = None, dataset: str = 'test', grid_size: int = 200",
     {"features"},
     QV_FANOVA "base",
     "InterpretFANOVA",
     "run_effects"},
    {"interpret_ei", "dataset: str = 'test'", {}, QV_FANOVA "base", "InterpretFANOVA", "run_ei"},
    {"interpret_local_ei",
     "dataset: str = 'test', sample_index: int = 0",
     {},
     QV_FANOVA "base",
     "InterpretFANOVA",
     "run_local_ei"},
    {"interpret_coef",
     "features: Union[str, Tuple[str]] = None",
     {"features"},
     "quorvel.testsuite.interpret.linear_model.base",
     "InterpretLinearModel",
     "run_coef"},
    {"interpret_fi", "dataset: str = 'test'", {}, QV_FANOVA "global_fi", "GlobalFeatureImportance", "run_fi"},
    {"interpret_local_fi",
     "dataset: str = 'test', sample_index: int = 0, centered: bool = True",
     {},
     QV_FANOVA "local_fi",
     "LocalFeatureImportance",
     "run_local_fi"},
    {"interpret_local_linear_fi",
     "dataset: str = 'test', sample_index: int = 0, centered: bool = True",
     {},
     QV_FANOVA "local_linear_fi",
     "LocalLinearFeatureImportance",
     "run_local_linear_fi"},
    {"interpret_llm_summary", "dataset: str = 'test'", {}, QV_RELU, "run_llm_summary"},
    {"interpret_llm_pc", "dataset: str = 'test'", {}, QV_RELU, "run_llm_pc"},
    {"interpret_llm_profile", "feature: str = None, dataset: str = 'test'", {}, QV_RELU, "run_llm_profile"},
    {"interpret_llm_violin", "dataset: str = 'test'", {}, QV_RELU, "run_llm_violin"},
    {"interpret_global_tree", "", {}, QV_TREE, "run_global_tree"},
    {"interpret_local_tree", "dataset: str = 'test', sample_index: int = 0", {}, QV_TREE, "run_local_tree"},
    {"interpret_local_moe_weights",
     "dataset: str = 'test', sample_index: int = 0",
     {},
     QV_MOE,
     "run_local_moe_weights"},
    {"interpret_effects_moe_average",
     "features: Union[str, Tuple], dataset: str = 'test', grid_size: int = 100, sample_size: int = 5000, "
     "random_state: int = 0",
     {},
     QV_MOE,
     "run_effects_moe_average"},
    {"interpret_moe_cluster_analysis", "dataset: str = 'test', metric: str = None", {}, QV_MOE, "run_cluster_analysis"},
};

#undef QV_FANOVA
#undef QV_RELU
#undef QV_TREE
#undef QV_MOE

// The private attributes, mangled once.
struct Fields {
    std::string dataset, model, models;
    std::string runner[kRunnerCount];
};

py::object field(py::handle self, const std::string& attr) { return py::getattr(self, attr.c_str()); }

// The runner in slot `r`, read when a method is called. One that was not
// built because its module is not in the build fails with that module's
// ModuleNotFoundError.
py::object runner_of(py::handle self, const Fields& f, Runner r) {
    const RunnerRow& row = kRunners[r];
    return qv::built_row(self, f.runner[r], row.module, row.cls, "This test suite",
                         "bind its data set or model again (set_dataset, set_model) to build it");
}

// ---- construction, set-up and guards ----

// Builds the live runners whose condition holds: the three single-model
// runners from (data set, model), the comparer from (data set, models).
void setup(py::handle self, const Fields& f) {
    py::object dataset = field(self, f.dataset), model = field(self, f.model), models = field(self, f.models);
    py::object module_in_build = module_attr("_module_in_build");
    auto build = [&](Runner r, py::handle second) {
        const RunnerRow& row = kRunners[r];
        if (!truthy(module_in_build(row.module))) return;
        py::setattr(self, f.runner[r].c_str(), qv::import_from(row.module, row.cls)(dataset, second));
    };
    if (!dataset.is_none() && !model.is_none())
        for (Runner r : {Explainer, Diagnoser, Interpreter}) build(r, model);
    if (!dataset.is_none() && !models.is_none()) build(Comparer, models);
}

void validate(py::handle self, const Fields& f) {
    if (field(self, f.dataset).is_none())
        qv::raise(module_attr("EmptyDataset"),
                  "Dataset cannot be empty. Set the dataset using set_dataset or load "
                  "registered dataset using load_dataset.");
    if (field(self, f.model).is_none())
        qv::raise(module_attr("EmptyModel"),
                  "Model cannot be empty. Set the model using set_model or load registered "
                  "model using load_model.");
}

// The comparer exists, or ComparisonNotEnable. When the suite holds a data
// set and a model list, the comparer is missing only because its module is
// not in the build: that module's ModuleNotFoundError says so instead.
void check_compare(py::handle self, const Fields& f) {
    if (py::hasattr(self, f.runner[Comparer].c_str())) return;
    if (!field(self, f.dataset).is_none() && !field(self, f.models).is_none()) runner_of(self, f, Comparer);
    // The text names the way the product enables comparison (a specified message).
    qv::raise(module_attr("ComparisonNotEnable"),
              "Please enable model comparison by running the compare_models function.");
}

void construct(qv::Args& a, const Fields& f) {
    py::object self = a.self(), dataset = a["dataset"], name = a["name"];
    self.attr("name") = name;
    py::object data_set_class = module_attr("local_dataset").attr("LocalDataSet");
    if (!dataset.is_none() && !py::isinstance(dataset, data_set_class))
        qv::raise(PyExc_TypeError, "TestSuite only accepts a DataSet object as dataset. Got a " +
                                       qv::type_name(dataset) + "; load the table into a quorvel.DataSet first.");
    py::setattr(self, f.dataset.c_str(), dataset);
    py::setattr(self, f.model.c_str(), a["model"]);
    py::setattr(self, f.models.c_str(), a["models"]);
    self.attr("_setup")();
    py::object experiment_name = name;
    if (name.is_none()) {
        std::string uuid = py::str(module_attr("uuid").attr("uuid4")());
        experiment_name = py::str("testsuite-" + uuid.substr(0, 8));
    }
    self.attr("experiment_name") = experiment_name;
    self.attr("_init_mlflow")();
}

void init_mlflow(py::handle self) {
    py::tuple config(module_attr("get_mlflow_config")());
    py::object tracking_uri = config[1];
    py::object mlflow = module_attr("mlflow");
    mlflow.attr("set_tracking_uri")(tracking_uri);
    self.attr("mlflow_client") = module_attr("MlflowClient")(tracking_uri);
    self.attr("mlflow_tag") = module_attr("QUORVEL_TEST_TAG");
    py::object name = self.attr("experiment_name");
    try {
        py::dict tags;
        tags["type"] = module_attr("QUORVEL_TEST_TAG");
        tags["register_purpose"] = py::bool_(true);
        self.attr("experiment_id") = mlflow.attr("create_experiment")(name, "tags"_a = tags);
    } catch (py::error_already_set& e) {
        if (!e.matches(module_attr("MlflowException"))) throw;
        mlflow.attr("set_experiment")(name);
        self.attr("experiment_id") = mlflow.attr("get_experiment_by_name")(name).attr("experiment_id");
    }
}

void define_construction(qv::ClassBuilder& cls, const Fields& f) {
    cls.method("__init__",
               "self, dataset: LocalDataSet = None, model: ModelBase = None, models: List[ModelBase] = None, "
               "name: str = 'testsuite'",
               [f](qv::Args& a) { construct(a, f); });
    cls.method(
        "_setup", "self", [f](qv::Args& a) { setup(a.self(), f); }, docs::kSetup);
    cls.method(
        "_validate", "self", [f](qv::Args& a) { validate(a.self(), f); }, docs::kValidate);
}

void define_bindings(qv::ClassBuilder& cls, const Fields& f) {
    cls.method(
        "get_dataset", "self", [f](qv::Args& a) { return field(a.self(), f.dataset); }, docs::kGetDataset);
    cls.method(
        "set_dataset", "self, dataset: LocalDataSet",
        [f](qv::Args& a) {
            py::setattr(a.self(), f.dataset.c_str(), a["dataset"]);
            a.self().attr("_setup")();
        },
        docs::kSetDataset);
    cls.method(
        "get_model", "self", [f](qv::Args& a) { return field(a.self(), f.model); }, docs::kGetModel);
    cls.method(
        "set_model", "self, model: ModelBase",
        [f](qv::Args& a) {
            py::setattr(a.self(), f.model.c_str(), a["model"]);
            a.self().attr("_setup")();
        },
        docs::kSetModel);
}

// ---- forwarders ----

// The named parameters of a forwarder, whether each is converted, and the
// parameter gathering extra keywords (empty when there is none).
struct Plan {
    std::vector<std::string> names;
    std::vector<bool> converted;
    std::string extra;
    bool extra_converted = false;
};

bool listed(const Forwarder& row, const std::string& name) {
    for (const char* c : row.converted)
        if (c && name == c) return true;
    return false;
}

// Throws std::logic_error at import when the row converts a parameter it
// does not have (a programming error).
Plan plan_of(const Forwarder& row) {
    Plan plan;
    std::size_t converted = 0;
    for (const auto& p : qv::sig::parse(row.params).params) {
        bool c = listed(row, p.name);
        converted += c;
        if (p.kind == qv::sig::ParamKind::VarKeyword) {
            plan.extra = p.name;
            plan.extra_converted = c;
            continue;
        }
        plan.names.push_back(p.name);
        plan.converted.push_back(c);
    }
    std::size_t wanted = 0;
    for (const char* c : row.converted) wanted += c != nullptr;
    if (converted != wanted) throw std::logic_error(std::string(row.name) + " converts a parameter it does not have");
    return plan;
}

// The keyword map a forwarder hands on: every named parameter in order,
// converted ones through hash_list_dict, then each extra keyword.
py::dict keyword_map(qv::Args& a, const Plan& plan) {
    py::object hashable = module_attr("hash_list_dict");
    py::dict kw;
    for (std::size_t i = 0; i < plan.names.size(); ++i) {
        py::object value = a[plan.names[i]];
        kw[py::str(plan.names[i])] = plan.converted[i] ? hashable(value) : value;
    }
    if (!plan.extra.empty())
        for (auto entry : py::reinterpret_borrow<py::dict>(a[plan.extra])) {
            py::object value = py::reinterpret_borrow<py::object>(entry.second);
            kw[entry.first] = plan.extra_converted ? hashable(value) : value;
        }
    return kw;
}

// Guard, convert, collect, forward: the comparer's methods are guarded by
// __check_compare, every other family by _validate.
template <std::size_t N>
void define_forwarders(qv::ClassBuilder& cls, const Fields& f, const Forwarder (&rows)[N], Runner runner) {
    std::string check_compare_name = cls.priv("__check_compare");
    for (const Forwarder& row : rows) {
        Plan plan = plan_of(row);
        std::string params = std::string("self") + (*row.params ? ", " : "") + row.params;
        cls.method(row.name, params.c_str(), [f, plan, runner, check_compare_name, name = row.name](qv::Args& a) {
            py::object self = a.self();
            self.attr(runner == Comparer ? check_compare_name.c_str() : "_validate")();
            py::dict kw = keyword_map(a, plan);
            return qv::call_kw(runner_of(self, f, runner).attr(name), kw);
        });
    }
}

// Each forwarder whose documentation source is in the build takes that
// operation's documentation, through add_docs, as the class is created.
template <std::size_t N>
void copy_live_docs(py::handle cls, const Forwarder (&rows)[N]) {
    py::object add_docs = module_attr("add_docs"), module_in_build = module_attr("_module_in_build");
    py::object members = cls.attr("__dict__");
    for (const Forwarder& row : rows) {
        if (!truthy(module_in_build(row.doc_module))) continue;
        py::object source = qv::import_from(row.doc_module, row.doc_cls).attr(row.doc_op ? row.doc_op : "run");
        add_docs(source.attr("__doc__"))(py::object(members[py::str(row.name)]));
    }
}

// ---- the tracking store ----

void define_registry(qv::ClassBuilder& cls) {
    cls.method(
        "_init_mlflow", "self", [](qv::Args& a) { init_mlflow(a.self()); }, docs::kInitMlflow);
    cls.method(
        "register",
        "self, name: str, test_result: ValidationResult, register_name: str = None, description: str = None, "
        "tags: Dict[str, Any] = None, run_id: str = None",
        [](qv::Args& a) {
            py::object self = a.self(), tags = a["tags"];
            if (tags.is_none()) {
                tags = py::dict();
            } else if (py::isinstance<py::list>(tags)) {
                py::dict by_label;
                for (py::handle label : tags) by_label[label] = label;
                tags = by_label;
            }
            self.attr("_register_test")("name"_a = a["name"], "test_result"_a = a["test_result"],
                                        "register_name"_a = a["register_name"], "description"_a = a["description"],
                                        "tags"_a = tags, "experiment_id"_a = self.attr("experiment_id"),
                                        "run_id"_a = a["run_id"]);
        },
        docs::kRegister);
    cls.method(
        "list_registered_tests", "self, name: str = None",
        [](qv::Args& a) {
            py::object self = a.self();
            return module_attr("list_registered_tests_")("mlflow_client"_a = self.attr("mlflow_client"),
                                                         "name"_a = a["name"],
                                                         "experiment_id"_a = self.attr("experiment_id"));
        },
        docs::kListRegistered);
    cls.method(
        "display_test_results", "self, testsuite_name, test_list: List = None",
        [](qv::Args& a) {
            py::object suite = module_attr("LocalTestSuite")("name"_a = a["testsuite_name"]);
            // The report template belongs to the dashboard, looked up when called.
            py::object report = qv::import_from("quorvel.dashboard.report_template", "ReportTemplate")("ts"_a = suite);
            py::object entries = a["test_list"];
            if (entries.is_none()) {
                py::object names = suite.attr("list_registered_tests")()[py::str("Name")];
                entries = module_attr("pd").attr("unique")(names).attr("tolist")();
            }
            return report.attr("show_panel")("component_list"_a = entries);
        },
        docs::kDisplayResults);
}

void build_local_testsuite(qv::Module& m) {
    auto cls = m.cls("LocalTestSuite", py::tuple(), docs::kTestSuite);
    Fields f{cls.priv("__dataset"), cls.priv("__model"), cls.priv("__models"), {}};
    for (int r = 0; r < kRunnerCount; ++r) f.runner[r] = cls.priv(kRunners[r].attr);
    define_construction(cls, f);
    define_bindings(cls, f);
    define_forwarders(cls, f, kExplain, Explainer);
    define_forwarders(cls, f, kDiagnose, Diagnoser);
    cls.method(
        cls.priv("__check_compare").c_str(), "self", [f](qv::Args& a) { check_compare(a.self(), f); },
        docs::kCheckCompare);
    define_forwarders(cls, f, kCompare, Comparer);
    define_forwarders(cls, f, kInterpret, Interpreter);
    define_registry(cls);
    py::object built = cls.build(m);
    copy_live_docs(built, kExplain);
    copy_live_docs(built, kDiagnose);
    copy_live_docs(built, kCompare);
    copy_live_docs(built, kInterpret);
}

}  // namespace

QV_MODULE(self_module.name) {
    m.set("uuid", py::module_::import("uuid"));
    m.set("pd", py::module_::import("pandas"));
    m.set("mlflow", py::module_::import("mlflow"));
    m.bind_from("mlflow", "MlflowClient");
    m.bind_from("mlflow.exceptions", "MlflowException");
    m.set("local_dataset", py::module_::import("quorvel.data.local_dataset"));
    m.set("base", py::module_::import("quorvel.models.base"));
    m.bind_from("quorvel.exceptions", "EmptyDataset");
    m.bind_from("quorvel.exceptions", "EmptyModel");
    m.bind_from("quorvel.exceptions", "ComparisonNotEnable");
    m.bind_from("quorvel.utils.constants", "QUORVEL_TEST_TAG");
    m.bind_from("quorvel.utils.helper", "hash_list_dict");
    m.bind_from("quorvel.utils.helper", "add_docs");
    m.bind_from("quorvel.utils.mlflow", "get_mlflow_config");
    m.bind_from("quorvel.utils.registry", "list_registered_tests_");
    m.bind_from("quorvel.utils.results", "ValidationResult");
    // The runner and documentation rows ask through this function, so tests can stand in runners.
    m.def(
        "_module_in_build", "name", [](qv::Args& a) { return qv::in_build(self_module(), a["name"]); },
        "Whether the module of that full name is compiled into this library.");
    build_local_testsuite(m);
}

}  // namespace quorvel::testsuite::local_testsuite
