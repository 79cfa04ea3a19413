// Diagnoser: the single-model diagnose front of the test suite. Bound to one
// data set and one model, each of its sixteen operations builds one test on
// them, runs it with every argument by name and returns its result, which
// is memoised per Diagnoser object and operation (runner_ops.hpp, shared
// with the Comparer).
#include "prelude.hpp"
#include "quorvel/testsuite/runner_ops.hpp"

namespace quorvel::testsuite::diagnose::base {

namespace {

using runner_ops::Operation;

// A macro and not a constant, because the table below joins it to each module's name as adjacent
// string literals: QV_DIAGNOSE "accuracy" becomes "quorvel.testsuite.diagnose.accuracy" at compile
// time. It ends in a dot, so the names in the rows start without one, and it is undefined again
// right after the table.
#define QV_DIAGNOSE "quorvel.testsuite.diagnose."

// In definition order.
const Operation kOperations[] = {
    {"diagnose_accuracy_table",
     "train_dataset: str = 'train', test_dataset: str = 'test', metric: Union[str, Tuple] = None",
     QV_DIAGNOSE "accuracy", "AccuracyTable"},
    {"diagnose_residual_analysis",
     "features: str = None, use_prediction: bool = False, dataset: str = 'test', sample_size: int = 2000, "
     "random_state: int = 0",
     QV_DIAGNOSE "residual", "ResidualAnalysis"},
    // Each extra keyword is a hyper-parameter of the residual model, handed
    // to run as a keyword of its own.
    {"diagnose_residual_interpret", "dataset: str = 'test', n_estimators: int = 100, max_depth: int = 2, **xgb_kwargs",
     QV_DIAGNOSE "residual_interpret", "ResidualInterpret"},
    {"diagnose_slicing_accuracy",
     "features: Union[str, Tuple] = None, dataset: str = 'test', metric: str = None, method: str = 'uniform', "
     "bins: Union[int, Dict] = 10, n_estimators: int = 1000, threshold: Union[float, int] = None",
     QV_DIAGNOSE "slicing_accuracy", "SlicingAccuracy"},
    {"diagnose_slicing_overfit",
     "features: Union[str, Tuple] = None, train_dataset: str = 'train', test_dataset: str = 'test', "
     "metric: str = None, method: str = 'uniform', bins: Union[int, Dict] = 10, n_estimators: int = 1000, "
     "threshold: Union[float, int] = None",
     QV_DIAGNOSE "slicing_overfit", "SlicingOverfit"},
    {"diagnose_slicing_reliability",
     "features: Union[str, Tuple] = None, train_dataset: str = 'test', test_dataset: str = 'test', "
     "test_size: float = 0.5, method: str = 'uniform', bins: Union[int, Dict] = 10, n_estimators: int = 1000, "
     "threshold: Union[float, int] = None, metric: str = 'width', alpha: float = 0.1, max_depth: int = 5, "
     "random_state: int = 0",
     QV_DIAGNOSE "slicing_reliability", "SlicingReliability"},
    {"diagnose_slicing_robustness",
     "features: Union[str, Tuple] = None, dataset: str = 'test', metric: str = None, method: str = 'uniform', "
     "bins: Union[int, Dict] = 10, n_estimators: int = 1000, threshold: Union[float, int] = None, "
     "n_repeats: int = 10, perturb_features: Union[str, Tuple] = None, perturb_method: str = 'normal', "
     "noise_levels: Union[float, int] = 0.1, random_state: int = 0",
     QV_DIAGNOSE "slicing_robustness", "SlicingRobustness"},
    {"diagnose_slicing_fairness",
     "group_config, features: Union[str, Tuple] = None, favorable_label: int = 1, dataset: str = 'test', "
     "metric: str = None, method: str = 'uniform', bins: Union[int, Dict] = 10, n_estimators: int = 1000, "
     "threshold: Union[float, int] = None",
     QV_DIAGNOSE "slicing_fairness", "SlicingFairness"},
    {"diagnose_robustness",
     "dataset: str = 'test', threshold: float = 0.1, metric: str = None, n_repeats: int = 10, "
     "perturb_features: Union[str, Tuple] = None, perturb_method: str = 'normal', "
     "noise_levels: Union[float, int, Tuple] = 0.1, random_state: int = 0",
     QV_DIAGNOSE "robustness", "RobustnessTest"},
    {"diagnose_reliability",
     "train_dataset: str = 'test', test_dataset: str = 'test', test_size: float = 0.5, alpha: float = 0.1, "
     "max_depth: int = 5, width_threshold: float = 0.1, random_state: int = 0",
     QV_DIAGNOSE "reliability", "ReliabilityTest"},
    {"diagnose_resilience",
     "dataset: str = 'test', method: str = 'worst-sample', metric: str = None, alphas: Tuple = None, "
     "n_clusters: int = 10, random_state: int = 0",
     QV_DIAGNOSE "resilience", "ResilienceTest"},
    {"diagnose_residual_cluster",
     "dataset: str = 'test', response_type: str = 'abs_residual', metric: str = None, n_clusters: int = 10, "
     "cluster_method: str = 'ltc', kmedoids_method: str = 'pam', sample_size: int = 2000, n_estimators: int = 100, "
     "max_depth: int = 5, random_state: int = 0, n_repeats: int = 10, perturb_features: Union[str, Tuple] = None, "
     "perturb_method: str = 'normal', noise_level: Union[float, int] = 0.1, alpha: float = 0.1",
     QV_DIAGNOSE "residual_cluster", "ResidualClusterTest"},
    {"diagnose_fairness",
     "group_config, favorable_label: int = 1, dataset: str = 'test', metric: str = None, "
     "threshold: Union[float, int] = None",
     QV_DIAGNOSE "fairness", "FairnessTest"},
    // proba_cutoff None: the thresholding test's own 20 cut-offs.
    {"diagnose_mitigate_unfair_thresholding",
     "group_config, favorable_label: int = 1, dataset: str = 'test', metric: str = None, "
     "performance_metric: str = None, proba_cutoff: Union[int, Tuple] = None",
     QV_DIAGNOSE "mitigate_unfair_thresholding", "MitigateUnFairThresholding"},
    {"diagnose_mitigate_unfair_binning",
     "group_config, favorable_label: int = 1, dataset: str = 'test', metric: str = None, "
     "performance_metric: str = None, binning_features: Union[str, Tuple] = None, binning_method: str = 'uniform', "
     "bins: Union[int, Dict] = 10",
     QV_DIAGNOSE "mitigate_unfair_binning", "MitigateUnFairBinning"},
    // Declared without types.
    {"diagnose_weakness_region",
     "train_dataset='train', test_dataset='test', metric=None, geometry_method='arf', bins=10, weak_fraction=0.2, "
     "top_n_features=10, min_count=20, geometry_n_estimators=120, geometry_max_depth=12, geometry_min_samples_leaf=20, "
     "geometry_num_trees=30, geometry_max_iters=10, mi_n_estimators=200, mi_max_depth=0, mi_min_samples_leaf=10, "
     "mi_n_splits=5, random_state=0",
     QV_DIAGNOSE "weakness_region", "WeaknessRegion"},
};

#undef QV_DIAGNOSE

// Builds the Python class from the table: the constructor first, then one method for each row of
// kOperations, then the class itself. A further diagnostic needs a new row there and no change in
// this function, as long as it fits the row's four fields: method name, parameter text, module and
// class name.
void build_diagnoser(qv::Module& m) {
    // The empty tuple means that Diagnoser names no base class of its own, unlike AccuracyTable,
    // which derives from TestBase.
    auto cls = m.cls("Diagnoser", py::tuple(),
                     "The single-model diagnostics of one data set and one model: each diagnose_ operation runs one "
                     "test on them and memoises its result per argument set.");
    // The two attribute names are worked out once and kept in `runner`. The constructor below
    // writes to these names and the operations are handed the same `runner`, so both sides agree
    // on where the data set and the model are stored. Spelling a name out by hand in one place
    // could break that link.
    const runner_ops::Runner runner{"Diagnoser", "quorvel.testsuite.diagnose.base", cls.priv("__dataset"),
                                    cls.priv("__model")};
    // The lambda takes `runner` by value because it is called when a Diagnoser is created, after
    // this function has returned and its local `runner` is gone; a reference would dangle. The
    // constructor just stores the two objects: it runs no test and does not check that the model
    // fits the data set, so a mismatch cannot show up before an operation is called.
    cls.method("__init__", "self, dataset: LocalDataSet, model: ModelBase", [runner](qv::Args& a) {
        py::object self = a.self();
        py::setattr(self, runner.dataset.c_str(), a["dataset"]);
        py::setattr(self, runner.model.c_str(), a["model"]);
    });
    // The rows are bound in table order by reference. kOperations lives at namespace scope, so a
    // row outlives this function even if a bound method keeps pointing to it; a table local to the
    // function would not give that guarantee. The parameter text of each row becomes the method's
    // interface, so its names must match those that the test's own `run` accepts.
    for (const Operation& op : kOperations) runner_ops::define_operation(cls, runner, op, "data set and model");
    // Comes last, once the constructor and the operations have been added to `cls`, and places the
    // finished class in the module.
    cls.build(m);
}

}  // namespace

// The module body does nothing but build the class. The tests are named by strings in the table,
// so their C++ headers are not included here, and a misspelt module or class name there would
// compile without complaint and fail at run time.
QV_MODULE("quorvel.testsuite.diagnose.base") { build_diagnoser(m); }

}  // namespace quorvel::testsuite::diagnose::base
