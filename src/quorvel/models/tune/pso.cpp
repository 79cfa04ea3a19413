// Particle-swarm tuning: PSOSearchCV, a scikit-learn search whose candidates
// are the decoded positions of a star-topology particle swarm, and
// ModelTunePSO, the tuner built on it. Importing the module undoes what
// importing the swarm library does to the process's logging and working
// directory (see the module body).
#include "prelude.hpp"
#include "quorvel/models/seeded_numpy.hpp"
#include "quorvel/models/tune/search_state.hpp"
#include "quorvel/models/tune/sklearn_private.hpp"
#include "quorvel/models/tune/tuning.hpp"
#include "runtime/imports.hpp"

namespace quorvel::models::tune::pso {

constexpr qv::ThisModule self_module{"quorvel.models.tune.pso"};

namespace {

namespace t = quorvel::models::tune::tuning;
using qv::contains;
using qv::equals;
using qv::item;
using qv::truthy;

py::object global(const char* name) { return self_module().attr(name); }
using qv::np;
std::string text(py::handle obj) { return py::str(obj).cast<std::string>(); }
std::string shown(py::handle obj) { return text(py::repr(obj)); }

// The parameter types of the layout: the caller's mapping, or an empty one
// for None (the attribute itself stays as given, so clone rebuilds it).
py::dict layout_types(py::handle self) {
    py::object types = self.attr("param_types");
    if (types.is_none()) return py::dict();
    return qv::dict_copy(types);
}

bool typed(const py::dict& types, py::handle name, const char* type) {
    return contains(types, name) && equals(item(types, name), type);
}

bool holds_sequences(py::handle categories) {
    for (py::handle c : categories)
        if (t::is_sequence_value(c)) return true;
    return false;
}

// ---- search-space layout ----

// One parameter's bounds as flat float vectors; a scalar pair gives one
// dimension, a pair of equally long arrays (or lists) one per element.
std::pair<py::object, py::object> numeric_bounds(py::handle name, py::handle bounds) {
    if (!py::hasattr(bounds, "__len__") || py::len(bounds) < 2)
        qv::raise(PyExc_ValueError, "param_bounds[" + shown(name) + "] must be [lower, upper]; got " + shown(bounds) +
                                        ". Give a categorical parameter's categories and type it \"categorical\".");
    py::object lower = np().attr("asarray")(bounds[py::int_(0)], "dtype"_a = "float").attr("ravel")();
    py::object upper = np().attr("asarray")(bounds[py::int_(1)], "dtype"_a = "float").attr("ravel")();
    if (py::len(lower) != py::len(upper))
        qv::raise(PyExc_ValueError, "param_bounds[" + shown(name) + "]: the lower and upper bounds differ in size (" +
                                        std::to_string(py::len(lower)) + " and " + std::to_string(py::len(upper)) +
                                        "); give arrays of one size.");
    return {lower, upper};
}

std::pair<py::object, py::object> categorical_bounds(py::handle name, py::handle categories) {
    if (!py::hasattr(categories, "__len__") || py::len(categories) == 0)
        qv::raise(PyExc_ValueError, "param_bounds[" + shown(name) + "]: a categorical parameter needs a list of at "
                                                                    "least one category; got " +
                                        shown(categories) + ".");
    if (holds_sequences(categories))
        qv::raise(PyExc_ValueError, "param_bounds[" + shown(name) + "]: categories must be single values, not "
                                                                    "sequences; number the choices and decode them "
                                                                    "in the model.");
    double count = static_cast<double>(py::len(categories));
    return {np().attr("array")(py::make_tuple(-0.5), "dtype"_a = "float"),
            np().attr("array")(py::make_tuple(count - 0.5), "dtype"_a = "float")};
}

// Dimensions, the dimensions of each parameter, the bound vectors and the
// swarm coefficients, from param_bounds and param_types.
void init_pso(py::handle self) {
    py::object bounds = self.attr("param_bounds");
    py::object mapping = qv::import_from("collections.abc", "Mapping");
    if (!py::isinstance(bounds, mapping) || py::len(bounds) == 0)
        qv::raise(PyExc_ValueError, "param_bounds must be a non-empty mapping from parameter name to [lower, upper] "
                                    "or to a list of categories; got " +
                                        shown(bounds) + ".");
    py::dict types = layout_types(self);
    py::list lower, upper, index_list;
    long counter = 0;
    for (auto [name, b] : py::dict(qv::dict_copy(bounds))) {
        auto [lo, hi] = typed(types, name, "categorical") ? categorical_bounds(name, b) : numeric_bounds(name, b);
        long size = static_cast<long>(py::len(lo));
        lower.append(lo);
        upper.append(hi);
        index_list.append(np().attr("arange")(counter, counter + size));
        counter += size;
    }
    self.attr("dimensions") = py::int_(counter);
    self.attr("index_list") = index_list;
    self.attr("bounds") = py::make_tuple(np().attr("concatenate")(lower), np().attr("concatenate")(upper));
    py::dict options;
    options["c1"] = 0.3;
    options["c2"] = 0.5;
    options["w"] = 0.9;
    self.attr("options") = options;
}

// ---- decoding ----

// One element: a plain Python scalar; more: the array itself.
py::object plain_value(py::object value) {
    if (py::int_(value.attr("size")).cast<long>() != 1) return value;
    py::object element = value.attr("reshape")(-1)[py::int_(0)];
    if (py::isinstance(element, np().attr("generic"))) return element.attr("item")();
    return element;
}

// The value of one parameter from its clipped coordinates: "int" rounds
// (ties to even), "categorical" rounds to an index into the categories (an
// index one past the end, reached at the upper bound of an even count,
// selecting the last), anything else keeps the reals.
py::object decode_parameter(py::handle coords, py::handle bounds, py::handle type) {
    py::object rounded = np().attr("round")(coords);
    if (equals(type, "int")) return plain_value(rounded.attr("astype")("int"));
    if (equals(type, "categorical")) {
        py::object categories = np().attr("array")(bounds);
        py::object index = np().attr("minimum")(rounded.attr("astype")("int"), py::len(categories) - 1);
        return plain_value(categories[index]);
    }
    return plain_value(py::reinterpret_borrow<py::object>(coords));
}

py::list get_params(py::handle self, py::handle position) {
    py::dict types = layout_types(self);
    py::tuple bounds(self.attr("bounds"));
    py::list index_list(self.attr("index_list"));
    py::dict space = qv::dict_copy(self.attr("param_bounds"));
    py::list settings;
    for (py::handle row : position) {
        py::object clipped = np().attr("clip")(row, bounds[0], bounds[1]);
        py::dict setting;
        std::size_t i = 0;
        for (auto [name, b] : space) {
            py::object type = contains(types, name) ? item(types, name) : py::none();
            py::object dims = index_list[i++];
            setting[name] = decode_parameter(clipped[dims], b, type);
        }
        settings.append(setting);
    }
    return settings;
}

// ---- candidate loop ----

// The negated objective scores of the last n candidates: the swarm's costs.
// A NaN score (a failed fit) costs +inf, so it never becomes a best and
// never keeps the global best from moving; cv_results_ keeps the NaN.
py::object swarm_costs(py::handle results, const std::string& objective, long n) {
    py::object scores = item(results, py::str(objective));
    py::object slice = qv::import_owned("builtins").attr("slice")(-n, py::none());
    py::object costs = -np().attr("asarray")(scores[slice], "dtype"_a = "float");
    return np().attr("where")(np().attr("isnan")(costs), np().attr("inf"), costs);
}

void update_global_best(py::handle swarm, py::handle topology) {
    py::object pbest_cost = swarm.attr("pbest_cost");
    if (qv::less(np().attr("min")(pbest_cost), swarm.attr("best_cost"))) {
        py::tuple best(topology.attr("compute_gbest")(swarm));
        swarm.attr("best_pos") = best[0];
        swarm.attr("best_cost") = best[1];
    } else if (py::int_(np().attr("size")(swarm.attr("best_pos"))).cast<long>() == 0) {
        // Every cost so far is infinite (all fits failed): the first personal
        // best stands in, so the velocity step has a point to move towards.
        py::object at = np().attr("argmin")(pbest_cost);
        swarm.attr("best_pos") = swarm.attr("pbest_pos")[at];
        swarm.attr("best_cost") = pbest_cost[at];
    }
}

void swarm_iteration(py::handle self, py::handle evaluate, py::handle swarm, py::handle topology,
                     const std::string& objective, long iteration) {
    const long n = py::int_(self.attr("n_particles")).cast<long>();
    if (truthy(self.attr("verbose")))
        py::print(py::str("PSO iteration " + std::to_string(iteration) + "."), "flush"_a = true);
    py::object results = evaluate(get_params(self, swarm.attr("position")));
    swarm.attr("current_cost") = swarm_costs(results, objective, n);
    results = evaluate(get_params(self, swarm.attr("pbest_pos")));
    swarm.attr("pbest_cost") = swarm_costs(results, objective, n);
    py::tuple pbest(global("P").attr("compute_pbest")(swarm));
    swarm.attr("pbest_pos") = pbest[0];
    swarm.attr("pbest_cost") = pbest[1];
    update_global_best(swarm, topology);
    swarm.attr("velocity") = topology.attr("compute_velocity")(swarm);
    swarm.attr("position") = topology.attr("compute_position")(swarm);
}

// ---- the swarm library's logging ----

bool report_log_exists() { return truthy(qv::import("os.path").attr("exists")("report.log")); }

// Deletes "report.log" unless it was there before (a failure is ignored).
void remove_created_report_log(bool existed) {
    if (existed) return;
    try {
        if (report_log_exists()) qv::import("os").attr("remove")("report.log");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
}

// The process's logging as it stood: the root logger's handlers and level,
// every logger's disabled flag, and whether "report.log" existed.
struct LoggingSnapshot {
    py::list root_handlers;
    py::object root_level;
    py::list disabled_flags;  // (logger, disabled) pairs
    bool report_log_existed;
};

LoggingSnapshot take_logging_snapshot() {
    py::object logging = qv::import_owned("logging");
    py::object root = logging.attr("getLogger")();
    LoggingSnapshot snapshot{py::list(), root.attr("level"), py::list(), report_log_exists()};
    for (py::handle h : root.attr("handlers")) snapshot.root_handlers.append(h);
    for (py::handle logger : py::dict(root.attr("manager").attr("loggerDict")).attr("values")())
        if (py::isinstance(logger, logging.attr("Logger")))
            snapshot.disabled_flags.append(py::make_tuple(logger, logger.attr("disabled")));
    return snapshot;
}

// A copy of the root logger's handler list. py::list(...) of a list is the
// same list, and removing a handler from it while iterating would skip the
// next one and drop the last reference of the one removed before its close.
py::list root_handlers_copy(py::handle root) { return root.attr("handlers").attr("copy")(); }

// Puts the snapshot back: handlers added since are removed and closed.
void restore_logging(const LoggingSnapshot& snapshot) {
    py::object root = qv::import("logging").attr("getLogger")();
    for (py::handle h : root_handlers_copy(root)) {
        if (qv::contains(snapshot.root_handlers, h)) continue;
        root.attr("removeHandler")(h);
        h.attr("close")();
    }
    for (py::handle h : snapshot.root_handlers)
        if (!qv::contains(root.attr("handlers"), h)) root.attr("addHandler")(h);
    root.attr("setLevel")(snapshot.root_level);
    for (py::handle pair : snapshot.disabled_flags) pair[py::int_(0)].attr("disabled") = pair[py::int_(1)];
    remove_created_report_log(snapshot.report_log_existed);
}

// The star topology. Its constructor builds a reporter that applies the
// swarm library's logging defaults again (root handlers, a "report.log" in
// the working directory, loggers enabled); the process's logging is put
// back as it was right after.
py::object star_topology() {
    LoggingSnapshot snapshot = take_logging_snapshot();
    py::object topology;
    try {
        topology = global("Star")();
    } catch (...) {
        restore_logging(snapshot);
        throw;
    }
    restore_logging(snapshot);
    return topology;
}

void run_search(py::handle self, py::handle evaluate) {
    const std::string objective = quorvel::models::tune::search_state::objective_column(self.attr("scoring"));
    init_pso(self);  // a set_params since construction takes effect
    quorvel::models::seeded_numpy::with_seeded_numpy(self.attr("random_state"), [&] {
        py::object topology = star_topology();
        py::object swarm = global("P").attr("create_swarm")(
            "n_particles"_a = self.attr("n_particles"), "dimensions"_a = self.attr("dimensions"),
            "options"_a = self.attr("options"), "bounds"_a = self.attr("bounds"));
        const long iterations = py::int_(self.attr("n_iter")).cast<long>();
        for (long i = 0; i < iterations; ++i) swarm_iteration(self, evaluate, swarm, topology, objective, i);
    });
}

void init_search(qv::Args& a) {
    py::object self = a.self();
    for (const char* name : {"param_bounds", "param_types", "n_iter", "n_particles", "random_state"})
        self.attr(name) = a[name];
    init_pso(self);
    py::object base = quorvel::models::tune::sklearn_private::base_search_cv();
    base.attr("__init__")(self, a["estimator"], "scoring"_a = a["scoring"], "n_jobs"_a = a["n_jobs"],
                          "refit"_a = a["refit"], "cv"_a = a["cv"], "verbose"_a = a["verbose"],
                          "pre_dispatch"_a = a["pre_dispatch"], "error_score"_a = a["error_score"],
                          "return_train_score"_a = a["return_train_score"]);
}

void define_search(qv::Module& m, py::object nan) {
    py::object base = quorvel::models::tune::sklearn_private::base_search_cv();
    auto cls = m.cls("PSOSearchCV", py::make_tuple(base),
                     "Cross-validated search whose candidates are proposed by a particle swarm.\n\n"
                     "param_bounds maps each parameter to [lower, upper] (scalars, or two arrays of one size for\n"
                     "an array-valued parameter) or, typed \"categorical\" in param_types, to its categories;\n"
                     "\"int\" parameters are rounded (ties to even), others are real. Every iteration cross-validates\n"
                     "the particles' positions and their personal bests (2 x n_particles candidates); the first key of\n"
                     "scoring steers the swarm. random_state seeds numpy's global generator for the search only.");
    cls.method("__init__",
               "self, estimator, param_bounds, *, n_iter=10, n_particles=10, param_types=None, scoring=None, "
               "n_jobs=None, refit=True, cv=None, verbose=0, pre_dispatch='2*n_jobs', random_state=None, "
               "error_score=?, return_train_score=False",
               init_search, nullptr, {nan});
    cls.method("_init_pso", "self", [](qv::Args& a) { init_pso(a.self()); },
               "Derive dimensions, index_list, bounds and options from param_bounds and param_types.");
    cls.method("_get_params", "self, position", [](qv::Args& a) { return get_params(a.self(), a["position"]); },
               "Decode each row of position (particles by dimensions) into a parameter setting.");
    cls.method("_run_search", "self, evaluate_candidates",
               [](qv::Args& a) { run_search(a.self(), a["evaluate_candidates"]); });
    cls.build(m);
}

// ---- the tuner ----

const t::TunerKind kPSO{"model_tune_pso", "HPO (PSO Search)", "param_bounds", true};

py::object run(qv::Args& a) {
    py::object self = a.self(), space = a["param_bounds"];
    py::dict inputs = t::captured_inputs(a, {"param_bounds", "param_types", "dataset", "n_iter", "n_particles",
                                             "metric", "n_jobs", "cv", "error_score", "random_state"});
    t::require_mapping(kPSO, space);
    py::list metrics = t::metric_list(self_module, self.attr("dataset"), a["metric"]);
    py::dict scoring = t::scoring_map(self_module, metrics);
    t::SplitArrays data = t::read_split(self.attr("dataset"), a["dataset"]);
    py::object search = global("PSOSearchCV")(
        "estimator"_a = self.attr("model"), "param_bounds"_a = space, "param_types"_a = a["param_types"],
        "n_iter"_a = a["n_iter"], "n_particles"_a = a["n_particles"], "scoring"_a = scoring, "cv"_a = a["cv"],
        "refit"_a = false, "n_jobs"_a = a["n_jobs"], "error_score"_a = a["error_score"],
        "random_state"_a = a["random_state"]);
    py::object cv_results = t::fit_search(search, data);
    return t::tuning_result(self_module, kPSO, self, space, metrics, scoring, cv_results, inputs);
}

void define_tuner(qv::Module& m, py::object nan) {
    auto cls = m.cls("ModelTunePSO", py::tuple(), "A class for performing hyperparameter tuning using the PSO algorithm.");
    t::define_constructor(cls, kPSO.key);
    cls.method("run",
               "self, param_bounds: Dict, param_types: Dict = None, dataset: str = 'train', n_iter: int = 10, "
               "n_particles: int = 10, metric: Union[str, Tuple[str]] = None, n_jobs: int = None, cv=None, "
               "error_score=?, random_state: int = 0",
               run,
               "Tune the model by particle-swarm search on one split and rank the candidates.\n\n"
               "param_bounds and param_types as for PSOSearchCV; the first metric steers the swarm. The table keeps\n"
               "the parameters whose results are one value per candidate, the signed scores, their ranks and\n"
               "mean_fit_time; 2 x n_iter x n_particles rows.",
               {nan});
    cls.build(m);
}

// ---- import of the swarm library ----

// Importing the swarm library configures the root logger with a stderr
// handler "default" and a file handler "file_default" writing "report.log"
// in the working directory, and enables every existing logger. Undo only
// that: remove and close the file handler, give the host's loggers their
// disabled flags back, silence the library's own loggers, and delete
// "report.log" only when this import created it.
void import_swarm_library(qv::Module& m) {
    const LoggingSnapshot before = take_logging_snapshot();
    m.set("P", qv::import_owned("pyswarms.backend"));
    m.set("Star", qv::import_from("pyswarms.backend.topology", "Star"));

    py::object logging = qv::import_owned("logging");
    py::object root = logging.attr("getLogger")();
    for (py::handle handler : root_handlers_copy(root)) {
        if (!equals(handler.attr("name"), "file_default")) continue;
        root.attr("removeHandler")(handler);
        handler.attr("close")();
    }
    py::dict config;
    config["version"] = 1;
    config["disable_existing_loggers"] = false;
    config["loggers"] = py::dict("file_default"_a = py::dict("level"_a = "INFO"));
    qv::import("logging.config").attr("dictConfig")(config);
    // Both configurations (the library's and this one) enable every existing
    // logger; the host's loggers get back the flags they had.
    for (py::handle pair : before.disabled_flags) pair[py::int_(0)].attr("disabled") = pair[py::int_(1)];
    for (py::handle name : py::list(root.attr("manager").attr("loggerDict"))) {
        std::string n = text(name);
        if (n == "pyswarms" || n.rfind("pyswarms.", 0) == 0) logging.attr("getLogger")(name).attr("disabled") = true;
    }
    remove_created_report_log(before.report_log_existed);
}

}  // namespace

QV_MODULE(self_module.name) {
    import_swarm_library(m);
    t::bind_shared_names(m);
    py::object nan = qv::import("numpy").attr("nan");
    define_search(m, nan);
    define_tuner(m, nan);
}

}  // namespace quorvel::models::tune::pso
