// Sampler-based tuning: OptunaSearchCV, a scikit-learn search whose
// candidates an optuna study proposes one trial at a time, and
// ModelTuneOptuna, the tuner built on it. optuna is optional: it is imported
// only when a search or a run starts.
#include "prelude.hpp"
#include "quorvel/models/seeded_numpy.hpp"
#include "quorvel/models/tune/search_state.hpp"
#include "quorvel/models/tune/sklearn_private.hpp"
#include "quorvel/models/tune/tuning.hpp"
#include "runtime/imports.hpp"

namespace quorvel::models::tune::optuna {

// Connects an optuna study to scikit-learn's search machinery and wraps the result as a tuner. The
// tuner's `run` prepares metrics, data and a sampler, then fits the search class, which it finds
// as an attribute of this module. Fitting reaches `_run_search`, where scikit-learn supplies a
// callback that evaluates candidates; each trial sends one candidate through it and returns the
// score, so the sampler can use earlier results for the next proposal. Trials thus run one after
// another, and `n_jobs` spreads only the folds of a single candidate. The sampler's seed and the
// seed of numpy's global generator are separate settings.
constexpr qv::ThisModule self_module{"quorvel.models.tune.optuna"};

namespace {

namespace t = quorvel::models::tune::tuning;
using qv::equals;
using qv::item;

constexpr const char* kMissingOptuna = "This API requires optuna. Please run \"pip install optuna\" in terminal.";
// The quantiles at 0 and 1 can be infinite, which a trial cannot search between. For a standard
// normal distribution this cut gives about -4.26 to 4.26.
constexpr double kTail = 1e-05;  // probability cut off each tail of a distribution

py::object global(const char* name) { return self_module().attr(name); }
std::string text(py::handle obj) { return py::str(obj).cast<std::string>(); }

// optuna, imported afresh on every call (so a removal shows at once), or
// None after printing the install hint when it cannot be imported at all.
py::object import_optuna() {
    try {
        return qv::import_current("optuna");
    } catch (py::error_already_set& e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception and go on to the caller.
        // Any other failure while importing, an error inside an installed optuna included, ends in
        // the install hint.
        if (!e.matches(PyExc_Exception)) throw;
        py::print(kMissingOptuna, "flush"_a = true);
        return py::none();
    }
}

// ---- the search ----

// Whether `entry` is a distribution of scipy's public class `kind`
// ("rv_continuous" or "rv_discrete"), or one frozen from such a
// distribution: a frozen distribution keeps the distribution it was frozen
// from in its public `dist`.
bool is_distribution(py::handle entry, const char* kind) {
    py::object cls = qv::import_from("scipy.stats", kind);
    if (py::isinstance(entry, cls)) return true;
    py::object dist = py::getattr(entry, "dist", py::none());
    // The `ppf` test keeps out objects that merely carry a `dist` attribute, since the bounds are
    // computed by calling `ppf`.
    return !dist.is_none() && py::isinstance(dist, cls) && py::hasattr(entry, "ppf");
}

// One value of one parameter: categorical over a list, a float or an
// integer between the 1e-05 and 0.99999 quantiles of a distribution.
py::object suggest_param(py::handle trial, py::handle name, py::handle entry) {
    // Only a real list counts as choices: a tuple is neither a list nor a distribution and ends in
    // the ValueError below.
    if (PyList_Check(entry.ptr())) return trial.attr("suggest_categorical")(name, entry);
    // The distribution supplies nothing but the range; its shape between the two quantiles is not
    // passed to the trial. A uniform distribution on 0 to 10 becomes 0.0001 to 9.9999. The
    // function is called only after the distribution check, so an unsupported entry gets the clear
    // error instead of a failed `ppf` call.
    auto bounds = [&] { return std::make_pair(entry.attr("ppf")(kTail), entry.attr("ppf")(1.0 - kTail)); };
    if (is_distribution(entry, "rv_continuous")) {
        auto [low, high] = bounds();
        return trial.attr("suggest_float")(name, low, high);
    }
    if (is_distribution(entry, "rv_discrete")) {
        auto [low, high] = bounds();
        // `suggest_int` includes both ends: scipy's `randint(1, 11)` has the quantiles 1 and 10,
        // so every integer from 1 to 10 can be proposed.
        return trial.attr("suggest_int")(name, low, high);
    }
    qv::raise(PyExc_ValueError, "Unsupported parameter type for " + text(name) + ": " +
                                    text(py::type::handle_of(entry)));
}

// The study's objective: one candidate per trial, cross-validated alone;
// its mean test score on the first metric is the trial's value.
py::object make_objective(py::object self, py::object evaluate, std::string column) {
    // The function holds its own references to the search and the callback. It asks for values
    // through the `_suggest_param` attribute, so a subclass that overrides that method changes the
    // proposals.
    return qv::make_function(
        {"objective_func", "OptunaSearchCV._run_search.<locals>.objective_func", self_module.name, "trial"},
        [self, evaluate, column](qv::Args& a) -> py::object {
            py::dict candidate;
            for (auto [name, entry] : py::dict(qv::dict_copy(self.attr("param_distributions"))))
                candidate[name] = self.attr("_suggest_param")(a["trial"], name, entry);
            py::list batch;
            batch.append(candidate);
            py::object results = evaluate(batch);
            // scikit-learn's callback returns the results of all candidates evaluated so far, not
            // just of this batch. After the third trial the column has three entries, and the last
            // one belongs to this trial. A NaN here, as from a failed fit with `error_score` NaN,
            // makes optuna mark the trial as failed and go on.
            return item(results, py::str(column))[py::int_(-1)];
        });
}

void run_search(py::handle self, py::handle evaluate) {
    py::object optuna = import_optuna();
    if (optuna.is_none()) return;
    const std::string column = quorvel::models::tune::search_state::objective_column(self.attr("scoring"));
    // Covers estimators and splitters that draw from numpy's global generator because they have no
    // seed of their own. The sampler was built earlier and is not reseeded here.
    quorvel::models::seeded_numpy::with_seeded_numpy(self.attr("random_state"), [&] {
        py::object objective = make_objective(py::reinterpret_borrow<py::object>(self),
                                              py::reinterpret_borrow<py::object>(evaluate), column);
        // scikit-learn scorers follow the rule that greater is better, hence "maximize" for losses
        // too. The study is new on every fit, so trials of an earlier fit do not count, but the
        // sampler object is the same one each time.
        py::object study =
            optuna.attr("create_study")("direction"_a = "maximize", "sampler"_a = self.attr("sampler"));
        // Stored before the trials start, so the finished trials can still be read from `study`
        // when `optimize` raises.
        self.attr("study") = study;
        study.attr("optimize")(objective, "n_trials"_a = self.attr("n_iter"));
        // Set here because scikit-learn leaves both attributes out when scoring is a mapping and
        // `refit` is false, which is how the tuner calls this class. Both refer to the first
        // metric alone.
        self.attr("best_params_") = study.attr("best_params");
        self.attr("best_score_") = study.attr("best_value");
    });
}

void init_search(qv::Args& a) {
    py::object self = a.self();
    // Constructor arguments are stored unchanged under their own names, since scikit-learn's
    // `get_params` and `clone` read them back by name. A new constructor argument needs a matching
    // attribute.
    self.attr("param_distributions") = a["param_distributions"];
    self.attr("sampler") = a["sampler"];
    self.attr("n_iter") = a["n_iter"];
    self.attr("study") = py::none();
    self.attr("best_params_") = py::none();
    self.attr("best_score_") = py::none();
    self.attr("random_state") = a["random_state"];
    py::object base = quorvel::models::tune::sklearn_private::base_search_cv();
    base.attr("__init__")(self, a["estimator"], "scoring"_a = a["scoring"], "n_jobs"_a = a["n_jobs"],
                          "refit"_a = a["refit"], "cv"_a = a["cv"], "verbose"_a = a["verbose"],
                          "pre_dispatch"_a = a["pre_dispatch"], "error_score"_a = a["error_score"],
                          "return_train_score"_a = a["return_train_score"]);
}

void define_search(qv::Module& m, py::object nan) {
    py::object base = quorvel::models::tune::sklearn_private::base_search_cv();
    auto cls = m.cls("OptunaSearchCV", py::make_tuple(base),
                     "Cross-validated search whose candidates an optuna study proposes, one per trial.\n\n"
                     "param_distributions maps each parameter to a list of choices or to a scipy distribution\n"
                     "(searched between its 1e-05 and 0.99999 quantiles). scoring must be a mapping; its first key\n"
                     "is maximised. random_state seeds numpy's global generator for the search only; the sampler\n"
                     "keeps the seed it was built with.");
    cls.method("__init__",
               "self, estimator, param_distributions, sampler, *, n_iter=10, scoring=None, n_jobs=None, "
               "refit=True, cv=None, verbose=0, pre_dispatch='2*n_jobs', random_state=None, error_score=?, "
               "return_train_score=False",
               init_search, nullptr, {nan});
    cls.method("_suggest_param", "self, trial, param_name, param_distribution",
               [](qv::Args& a) { return suggest_param(a["trial"], a["param_name"], a["param_distribution"]); },
               "Ask the trial for one value of one parameter.");
    cls.method("_run_search", "self, evaluate_candidates",
               [](qv::Args& a) { run_search(a.self(), a["evaluate_candidates"]); });
    cls.build(m);
}

// ---- the tuner ----

const t::TunerKind kOptuna{"model_tune_optuna", "HPO (Optuna Search)", "param_distributions", true};

// One accepted sampler name and the class it stands for in `optuna.samplers`. The class is looked
// up only once its name is chosen, so a class that the installed optuna lacks does not affect the
// other names.
struct SamplerName {
    const char* name;
    const char* cls;
};
constexpr SamplerName kSamplers[] = {{"grid", "GridSampler"}, {"random", "RandomSampler"}, {"tpe", "TPESampler"},
                                     {"cma-es", "CmaEsSampler"}, {"gp", "GPSampler"},     {"qmc", "QMCSampler"}};

// The sampler class of a name, called with sampler_args alone.
py::object make_sampler(py::handle optuna, py::handle sampler, py::object sampler_args) {
    if (sampler_args.is_none()) sampler_args = py::dict();
    if (!py::isinstance(sampler_args, qv::import_from("collections.abc", "Mapping")))
        qv::raise(PyExc_TypeError, "sampler_args must be a mapping of the sampler's keyword arguments, or None; got " +
                                       qv::type_name(sampler_args) + ".");
    for (const SamplerName& s : kSamplers) {
        // The string test comes first, so an object with its own `==`, such as an array, is never
        // compared; a ready-made sampler object ends in the ValueError below.
        if (!py::isinstance<py::str>(sampler) || !equals(sampler, s.name)) continue;
        // No defaults are added, so a sampler with required arguments needs them in
        // `sampler_args`: 'grid' fails without `search_space`.
        return qv::call_kw_copy(optuna.attr("samplers").attr(s.cls), sampler_args);
    }
    qv::raise(PyExc_ValueError, "sampler " + text(py::repr(sampler)) +
                                    " is not a sampler name; use one of 'grid', 'random', 'tpe', 'cma-es', 'gp' or "
                                    "'qmc', with the sampler's own arguments in sampler_args.");
}

py::object run(qv::Args& a) {
    py::object self = a.self(), space = a["param_distributions"];
    py::dict inputs = t::captured_inputs(a, {"param_distributions", "dataset", "n_iter", "sampler", "sampler_args",
                                             "metric", "n_jobs", "cv", "error_score", "random_state"});
    // Checked before the arguments are validated: without optuna the result is None even for an
    // invalid space or metric.
    py::object optuna = import_optuna();
    if (optuna.is_none()) return py::none();
    t::require_mapping(kOptuna, space);
    py::list metrics = t::metric_list(self_module, self.attr("dataset"), a["metric"]);
    py::dict scoring = t::scoring_map(self_module, metrics);
    t::SplitArrays data = t::read_split(self.attr("dataset"), a["dataset"]);
    py::object sampler = make_sampler(optuna, a["sampler"], a["sampler_args"]);
    // `random_state` reaches the search but not the sampler. Repeating the same proposals also
    // needs a seed in `sampler_args`, for example {"seed": 0} for 'tpe'. `refit` is off because
    // scikit-learn accepts `True` only with a single metric, and scoring is a mapping here.
    py::object search = global("OptunaSearchCV")(
        "estimator"_a = self.attr("model"), "param_distributions"_a = space, "n_iter"_a = a["n_iter"],
        "sampler"_a = sampler, "scoring"_a = scoring, "cv"_a = a["cv"], "refit"_a = false, "n_jobs"_a = a["n_jobs"],
        "random_state"_a = a["random_state"], "error_score"_a = a["error_score"]);
    py::object cv_results = t::fit_search(search, data);
    return t::tuning_result(self_module, kOptuna, self, space, metrics, scoring, cv_results, inputs);
}

void define_tuner(qv::Module& m, py::object nan) {
    auto cls = m.cls("ModelTuneOptuna", py::tuple(), "A class for performing hyperparameter tuning using optuna.");
    t::define_constructor(cls, kOptuna.key);
    cls.method("run",
               "self, param_distributions: Dict, dataset: str = 'train', n_iter: int = 10, sampler: str = 'tpe', "
               "sampler_args: Dict = None, metric: Union[str, Tuple[str]] = None, n_jobs: int = None, cv=None, "
               "error_score=?, random_state: int = 0",
               run,
               "Tune the model with an optuna study on one split and rank the candidates.\n\n"
               "sampler names the study's sampler ('grid', 'random', 'tpe', 'cma-es', 'gp', 'qmc'), built with\n"
               "sampler_args alone (a seed for it goes there). Without optuna, prints an install hint and\n"
               "returns None.",
               {nan});
    cls.build(m);
}

}  // namespace

// Nothing here imports optuna, so the module loads and both classes exist without it. The
// scikit-learn base class, in contrast, is needed at once to define the search.
QV_MODULE(self_module.name) {
    t::bind_shared_names(m);
    py::object nan = qv::import("numpy").attr("nan");
    define_search(m, nan);
    define_tuner(m, nan);
}

}  // namespace quorvel::models::tune::optuna
