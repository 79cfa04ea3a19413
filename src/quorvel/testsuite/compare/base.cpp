// Comparer: the multi-model compare front of the test suite. Bound to one
// data set and one list of models, each of its eleven operations builds one
// comparison test on them, runs it with every argument by name and returns
// its result, memoised per Comparer object and operation (runner_ops.hpp,
// shared with the Diagnoser); compare_fairness alone runs afresh each call.
#include "prelude.hpp"
#include "quorvel/testsuite/runner_ops.hpp"

namespace quorvel::testsuite::compare::base {

namespace {

using runner_ops::Operation;

#define QV_COMPARE "quorvel.testsuite.compare."

// In definition order; the parameters are those of the test suite's
// forwarders of the same name.
const Operation kOperations[] = {
    {"compare_accuracy_table",
     "train_dataset: str = 'train', test_dataset: str = 'test', metric: Union[str, Tuple] = None",
     QV_COMPARE "accuracy", "CompareAccuracyTable"},
    {"compare_slicing_accuracy",
     "features: str, dataset: str = 'test', metric: str = None, method: str = 'uniform', bins: Union[int, Dict] = 10, "
     "n_estimators: int = 1000, threshold: Union[float, int] = None",
     QV_COMPARE "slicing_accuracy", "CompareSlicingAccuracy"},
    {"compare_slicing_overfit",
     "features: str, train_dataset: str = 'train', test_dataset: str = 'test', metric: str = None, "
     "method: str = 'uniform', bins: Union[int, Dict] = 10, n_estimators: int = 1000, "
     "threshold: Union[float, int] = None",
     QV_COMPARE "slicing_overfit", "CompareSlicingOverfit"},
    {"compare_slicing_reliability",
     "features: str, train_dataset: str = 'test', test_dataset: str = 'test', test_size: float = 0.5, "
     "method: str = 'uniform', bins: Union[int, Dict] = 10, n_estimators: int = 1000, "
     "threshold: Union[float, int] = None, metric: str = 'width', alpha: float = 0.1, max_depth: int = 5, "
     "random_state: int = 0",
     QV_COMPARE "slicing_reliability", "CompareSlicingReliability"},
    {"compare_slicing_robustness",
     "features: str, dataset: str = 'test', metric: str = None, method: str = 'uniform', bins: Union[int, Dict] = 10, "
     "n_estimators: int = 1000, threshold: Union[float, int] = None, n_repeats: int = 10, "
     "perturb_features: Union[str, Tuple] = None, perturb_method: str = 'normal', "
     "noise_levels: Union[float, int] = 0.1, random_state: int = 0",
     QV_COMPARE "slicing_robustness", "CompareSlicingRobustness"},
    {"compare_robustness",
     "dataset: str = 'test', metric: str = None, n_repeats: int = 10, perturb_features: Union[str, Tuple] = None, "
     "perturb_method: str = 'normal', noise_levels: Union[float, int, Tuple] = 0.1, random_state: int = 0",
     QV_COMPARE "robustness", "CompareRobustness"},
    {"compare_reliability",
     "train_dataset: str = 'test', test_dataset: str = 'test', test_size: float = 0.5, alpha: float = 0.1, "
     "max_depth: int = 5, random_state: int = 0",
     QV_COMPARE "reliability", "CompareReliability"},
    {"compare_resilience",
     "dataset: str = 'test', method: str = 'worst-sample', metric: str = None, alphas: Tuple = None, "
     "n_clusters: int = 10, random_state: int = 0",
     QV_COMPARE "resilience", "CompareResilience"},
    {"compare_residual_cluster",
     "dataset: str = 'test', response_type: str = 'abs_residual', metric: str = None, n_clusters: int = 10, "
     "cluster_method: str = 'ltc', kmedoids_method: str = 'pam', sample_size: int = 2000, n_estimators: int = 100, "
     "max_depth: int = 5, random_state: int = 0, n_repeats: int = 10, perturb_features: Union[str, Tuple] = None, "
     "perturb_method: str = 'normal', noise_level: Union[float, int] = 0.1, alpha: float = 0.1",
     QV_COMPARE "residual_cluster", "CompareResidualCluster"},
    // Not memoised: a plain dict group_config is accepted.
    {"compare_fairness",
     "group_config, favorable_label: int = 1, dataset: str = 'test', metric: str = None, "
     "threshold: Union[float, int] = None",
     QV_COMPARE "fairness", "CompareFairness", false},
    {"compare_slicing_fairness",
     "group_config, features: str, favorable_label: int = 1, dataset: str = 'test', metric: str = None, "
     "method: str = 'uniform', bins: Union[int, Dict] = 10, n_estimators: int = 1000, "
     "threshold: Union[float, int] = None",
     QV_COMPARE "slicing_fairness", "CompareSlicingFairness"},
};

#undef QV_COMPARE

void build_comparer(qv::Module& m) {
    auto cls = m.cls("Comparer", py::tuple(),
                     "The comparisons of several models on one data set: each compare_ operation runs one "
                     "comparison test on them and memoises its result per argument set (compare_fairness runs "
                     "afresh on every call).");
    const runner_ops::Runner runner{"Comparer", "quorvel.testsuite.compare.base", cls.priv("__dataset"),
                                    cls.priv("__model")};
    // Neither argument is checked here: the comparison's run refuses an
    // empty list or repeated model names.
    cls.method("__init__", "self, dataset: LocalDataSet, model: list", [runner](qv::Args& a) {
        py::object self = a.self();
        py::setattr(self, runner.dataset.c_str(), a["dataset"]);
        py::setattr(self, runner.model.c_str(), a["model"]);
    });
    for (const Operation& op : kOperations) runner_ops::define_operation(cls, runner, op, "data set and model list");
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.testsuite.compare.base") { build_comparer(m); }

}  // namespace quorvel::testsuite::compare::base
