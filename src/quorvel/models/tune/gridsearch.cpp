// ModelTuneGridSearch: every combination of a grid of hyper-parameter values
// cross-validated by scikit-learn's GridSearchCV on one split of a data set.
#include "prelude.hpp"
#include "quorvel/models/tune/tuning.hpp"

namespace quorvel::models::tune::gridsearch {

// Hands one grid to scikit-learn and turns the cross-validation results into the tuner's ranked
// output. `run` records its inputs, resolves the metrics and their scorers, reads the chosen
// split, and passes the fitted search's results on together with the grid and metrics that explain
// them. The search class is looked up on this module at call time, so the module body has to bind
// it before `run` can work.
constexpr qv::ThisModule self_module{"quorvel.models.tune.gridsearch"};

namespace {

namespace t = quorvel::models::tune::tuning;

const t::TunerKind kGrid{"model_tune_grid_search", "HPO (Grid Search)", "param_grid", false};

py::object run(qv::Args& a) {
    py::object self = a.self(), space = a["param_grid"];
    py::dict inputs = t::captured_inputs(a, {"param_grid", "dataset", "metric", "n_jobs", "cv", "error_score"});
    t::require_mapping(kGrid, space);
    py::list metrics = t::metric_list(self_module, self.attr("dataset"), a["metric"]);
    py::dict scoring = t::scoring_map(self_module, metrics);
    t::SplitArrays data = t::read_split(self.attr("dataset"), a["dataset"]);
    // No refit, because scikit-learn rejects `refit=True` when scoring is a mapping of several
    // metrics, and only the table of scores is used. A grid of 2 values by 3 values with cv=5
    // therefore costs 6 x 5 = 30 fits and no final one.
    py::object search = self_module().attr("GridSearchCV")(
        "estimator"_a = self.attr("model"), "param_grid"_a = space, "scoring"_a = scoring, "cv"_a = a["cv"],
        "refit"_a = false, "n_jobs"_a = a["n_jobs"], "error_score"_a = a["error_score"]);
    py::object cv_results = t::fit_search(search, data);
    return t::tuning_result(self_module, kGrid, self, space, metrics, scoring, cv_results, inputs);
}

}  // namespace

QV_MODULE(self_module.name) {
    t::bind_shared_names(m);
    m.bind_from("sklearn.model_selection", "GridSearchCV");

    auto cls = m.cls("ModelTuneGridSearch", py::tuple(),
                     "A class for performing hyperparameter tuning using grid search.");
    t::define_constructor(cls, kGrid.key);
    // NaN has no literal to write in the signature text, so the object itself is passed to fill
    // the `?` of `error_score`.
    py::object nan = qv::import("numpy").attr("nan");
    cls.method("run",
               "self, param_grid: Dict[str, list], dataset: str = 'train', metric: Union[str, Tuple[str]] = None, "
               "n_jobs: int = None, cv=None, error_score=?",
               run,
               "Cross-validate every combination of param_grid on one split and rank the candidates.\n\n"
               "param_grid maps each constructor parameter of the model to its candidate values. metric is one\n"
               "name or a list of names of METRIC_DICT (default: MSE for regression, AUC for classification);\n"
               "the first ranks the table. n_jobs, cv and error_score reach GridSearchCV. Returns a\n"
               "ValidationResult holding cv_results_, the ranked table, a box plot per parameter and metric, and\n"
               "the parallel-coordinates chart under 'parallel'.",
               {nan});
    cls.build(m);
}

}  // namespace quorvel::models::tune::gridsearch
