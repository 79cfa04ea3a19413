// Diagnoser: the single-model diagnose front of the test suite. Bound to one
// data set and one model, each of its sixteen operations builds one test on
// them, runs it with every argument by name and returns its result, which
// is memoised per Diagnoser object and operation.
//
// A test's class is looked up by dotted name when its operation runs (the
// rule for modules built later): an operation whose test is not in the
// build fails with that module's ModuleNotFoundError.
#include "prelude.hpp"
#include "runtime/param_list.hpp"

namespace quorvel::testsuite::diagnose::base {

namespace {

// One operation: its parameters after self (so also its memo key), the
// test it builds and runs.
struct Operation {
    const char* name;
    const char* params;
    const char* module;
    const char* cls;
};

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

// The named parameters of an operation, in order, and the one gathering
// extra keywords (empty when there is none).
struct Plan {
    std::vector<std::string> names;
    std::string extra;
};

Plan plan_of(const Operation& op) {
    Plan plan;
    for (const auto& p : qv::sig::parse(op.params).params) {
        if (p.kind == qv::sig::ParamKind::VarKeyword)
            plan.extra = p.name;
        else
            plan.names.push_back(p.name);
    }
    return plan;
}

// The arguments of one call by name: every declared parameter in order
// (given or default), then each extra keyword in the order given. This is
// also the memo key, so a call by position, by name or with a default
// written out shares its entry with the equivalent call.
py::dict arguments_of(qv::Args& a, const Plan& plan) {
    py::dict kw;
    for (const auto& name : plan.names) kw[py::str(name)] = a[name];
    if (!plan.extra.empty())
        for (auto entry : py::reinterpret_borrow<py::dict>(a[plan.extra])) kw[entry.first] = entry.second;
    return kw;
}

// Every argument keys the memo, so each must hash. A list or a mapping is
// refused with a TypeError naming it, before any test is built.
void require_hashable(const Operation& op, const py::dict& kw) {
    for (auto entry : kw) {
        try {
            py::hash(entry.second);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_TypeError)) throw;
            qv::raise_from(e, PyExc_TypeError,
                           std::string("Diagnoser.") + op.name + ": " + py::str(entry.first).cast<std::string>() +
                               "=" + py::repr(entry.second).cast<std::string>() + " (a " +
                               qv::type_name(entry.second) +
                               ") cannot key the memo of results; pass a tuple for a list, or pass the value through "
                               "hash_list_dict of quorvel.utils.helper (the TestSuite does so itself).");
        }
    }
}

struct Fields {
    std::string dataset, model;
};

// The memoised forwarding of one operation: qv_lru_cache (unbounded) around
// a function that builds the test on the stored data set and model and runs
// it with the arguments by name. Its first call on an object keeps the
// object's memo table on the object under `memo_attr`.
py::object memoised_forward(const Operation& op, const Fields& f, const std::string& memo_attr) {
    py::object forward = qv::make_function(
        {memo_attr, "Diagnoser." + memo_attr, "quorvel.testsuite.diagnose.base", "self, **arguments", nullptr, {}},
        [op, f](qv::Args& a) -> py::object {
            py::object self = a.self();
            py::object test = qv::import_from(op.module, op.cls)("dataset"_a = py::getattr(self, f.dataset.c_str()),
                                                                 "model"_a = py::getattr(self, f.model.c_str()));
            return qv::call_kw(test.attr("run"), py::reinterpret_borrow<py::dict>(a["arguments"]));
        });
    py::object lru = qv::import_from("quorvel.utils.helper", "qv_lru_cache");
    return lru("maxsize"_a = py::none())(forward);
}

std::string operation_doc(const Operation& op) {
    return std::string("Builds ") + op.cls + " (" + op.module +
           ") on this Diagnoser's data set and model, runs it with every argument by name and returns its "
           "ValidationResult.\n\nEqual calls on one Diagnoser return the same stored result without running the "
           "test again; a call that fails stores nothing. Every argument must be hashable (a tuple, not a list).";
}

void define_operation(qv::ClassBuilder& cls, const Operation& op, const Fields& f) {
    const std::string memo_attr = cls.priv(std::string("__memo_") + op.name);
    py::object memoised = memoised_forward(op, f, memo_attr);
    const std::string params = std::string("self") + (*op.params ? ", " : "") + op.params;
    const std::string doc = operation_doc(op);
    cls.method(
        op.name, params.c_str(),
        [op, plan = plan_of(op), memoised, memo_attr](qv::Args& a) -> py::object {
            py::object self = a.self();
            py::dict kw = arguments_of(a, plan);
            require_hashable(op, kw);
            py::dict state = qv::instance_dict(self);
            if (state.contains(memo_attr.c_str())) return qv::call_kw(state[memo_attr.c_str()], kw);
            return qv::steal_checked(PyObject_Call(memoised.ptr(), py::make_tuple(self).ptr(), kw.ptr()));
        },
        doc.c_str());
}

void build_diagnoser(qv::Module& m) {
    auto cls = m.cls("Diagnoser", py::tuple(),
                     "The single-model diagnostics of one data set and one model: each diagnose_ operation runs one "
                     "test on them and memoises its result per argument set.");
    Fields f{cls.priv("__dataset"), cls.priv("__model")};
    cls.method("__init__", "self, dataset: LocalDataSet, model: ModelBase", [f](qv::Args& a) {
        py::object self = a.self();
        py::setattr(self, f.dataset.c_str(), a["dataset"]);
        py::setattr(self, f.model.c_str(), a["model"]);
    });
    for (const Operation& op : kOperations) define_operation(cls, op, f);
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.testsuite.diagnose.base") { build_diagnoser(m); }

}  // namespace quorvel::testsuite::diagnose::base
