// ModelTuneRandomSearch: a fixed number of hyper-parameter settings drawn
// from lists or distributions by scikit-learn's RandomizedSearchCV and
// cross-validated on one split of a data set.
#include "prelude.hpp"
#include "quorvel/models/tune/tuning.hpp"

namespace quorvel::models::tune::randomsearch {

// Defines a tuner class whose run method hands the caller's search space to RandomizedSearchCV and
// turns the fitted cv_results_ into a ValidationResult. The constructor stores the data set, model
// and result key that run reads back from self. Library names are looked up through this module at
// call time, so the module body must bind them before run is called.
constexpr qv::ThisModule self_module{"quorvel.models.tune.randomsearch"};

namespace {

namespace t = quorvel::models::tune::tuning;

// The final false gives every key of the search space a table column and box plots, and labels the
// mean fit time "Time".
const t::TunerKind kRandom{"model_tune_random_search", "HPO (Random Search)", "param_distributions", false};

py::object run(qv::Args& a) {
    py::object self = a.self(), space = a["param_distributions"];
    py::dict inputs = t::captured_inputs(
        a, {"param_distributions", "dataset", "n_iter", "metric", "n_jobs", "cv", "error_score", "random_state"});
    t::require_mapping(kRandom, space);
    py::list metrics = t::metric_list(self_module, self.attr("dataset"), a["metric"]);
    // The keys become result columns: metric "MSE" yields mean_test_MSE and rank_test_MSE, which
    // the table shows as MSE and MSE_rank.
    py::dict scoring = t::scoring_map(self_module, metrics);
    t::SplitArrays data = t::read_split(self.attr("dataset"), a["dataset"]);
    // Scoring is a dict even for one metric, and scikit-learn then accepts refit only as False, a
    // scorer name or a callable. Only cv_results_ is used afterwards, so no final model is fitted.
    py::object search = self_module().attr("RandomizedSearchCV")(
        "estimator"_a = self.attr("model"), "n_iter"_a = a["n_iter"], "param_distributions"_a = space,
        "scoring"_a = scoring, "cv"_a = a["cv"], "refit"_a = false, "n_jobs"_a = a["n_jobs"],
        "error_score"_a = a["error_score"], "random_state"_a = a["random_state"]);
    py::object cv_results = t::fit_search(search, data);
    return t::tuning_result(self_module, kRandom, self, space, metrics, scoring, cv_results, inputs);
}

}  // namespace

QV_MODULE(self_module.name) {
    t::bind_shared_names(m);
    m.bind_from("sklearn.model_selection", "RandomizedSearchCV");

    auto cls = m.cls("ModelTuneRandomSearch", py::tuple(),
                     "A class for performing hyperparameter tuning using random search.");
    t::define_constructor(cls, kRandom.key);
    // Fills the "?" default of error_score in the signature below, since nan has no literal there.
    py::object nan = qv::import("numpy").attr("nan");
    cls.method("run",
               "self, param_distributions: Dict[str, Any], dataset: str = 'train', n_iter: int = 10, "
               "metric: Union[str, Tuple[str]] = None, n_jobs: int = None, cv=None, error_score=?, "
               "random_state: int = 0",
               run,
               "Cross-validate n_iter settings drawn from param_distributions on one split and rank them.\n\n"
               "param_distributions maps each constructor parameter of the model to a list of values or to a\n"
               "distribution with rvs. The same random_state draws the same settings. metric, n_jobs, cv and\n"
               "error_score as for the grid search. Returns the ValidationResult of the grid search's form.",
               {nan});
    cls.build(m);
}

}  // namespace quorvel::models::tune::randomsearch
