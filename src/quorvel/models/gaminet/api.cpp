// QvGAMINetRegressor and QvGAMINetClassifier: the GAMI-Net training engine
// bound to a per-row loss for its task and to the model base, with the
// prediction hooks the model bases call and the warm-start teachers the
// engine calls (linear-leaf boosted surrogates and their effects).
#include "prelude.hpp"
#include "quorvel/models/labels.hpp"
#include "quorvel/models/network_api.hpp"
#include "runtime/imports.hpp"

namespace quorvel::models::gaminet::api {

// Builds the regressor and the classifier on top of the GAMINet engine. Constructors store their
// settings through the engine, and fit hands over to its _guarded_fit. During the warm starts the
// engine calls back into the two teacher hooks, which take rows from training_generator_,
// subsample them, fit a boosted surrogate and return effect functions plus an intercept. The hooks
// therefore depend on state the engine has already set: mu_list_ and std_list_ from data
// preparation and, for pairs, the current main effects and interaction_list_. Predictions run the
// other way, from the model base's hooks through flat_output to get_raw_output.
constexpr qv::ThisModule self_module{"quorvel.models.gaminet.api"};

namespace {

using qv::item;
using qv::truthy;

using qv::np;

// ------------------------------------------------------------------ construction

const char* const kParams =
    "self, name=None, feature_names=None, feature_types=None, interact_num=10, subnet_size_main_effect=(20,), "
    "subnet_size_interaction=(20, 20), activation_func=\"ReLU\", max_epochs=(1000, 1000, 1000), "
    "learning_rates=(0.001, 0.001, 0.0001), early_stop_thres=(\"auto\", \"auto\", \"auto\"), batch_size=1000, "
    "batch_size_inference=10000, max_iter_per_epoch=100, val_ratio=0.2, warm_start=True, gam_sample_size=5000, "
    "mlp_sample_size=1000, heredity=True, reg_clarity=0.1, loss_threshold=0.01, reg_mono=0.1, "
    "mono_increasing_list=(), mono_decreasing_list=(), mono_sample_size=1000, include_interaction_list=(), "
    "boundary_clip=True, normalize=True, verbose=False, n_jobs=10, device=None, random_state=0";

// Everything but name goes to the engine under its own name.
const char* const kEngineParams[] = {
    "feature_names",   "feature_types",        "interact_num",         "subnet_size_main_effect",
    "subnet_size_interaction", "activation_func", "max_epochs",        "learning_rates",
    "early_stop_thres", "batch_size",          "batch_size_inference", "max_iter_per_epoch",
    "val_ratio",       "warm_start",           "gam_sample_size",      "mlp_sample_size",
    "heredity",        "reg_clarity",          "loss_threshold",       "reg_mono",
    "mono_increasing_list", "mono_decreasing_list", "mono_sample_size", "include_interaction_list",
    "boundary_clip",   "normalize",            "verbose",              "n_jobs",
    "device",          "random_state"};

// Joined to a class-specific opening sentence in build_regressor and build_classifier. This text,
// kParams and kEngineParams are separate lists: a parameter added to the signature reaches the
// engine only once kEngineParams names it too.
const char* const kParamsDoc =
    "Parameters\n"
    "----------\n"
    "name : str, default=None\n"
    "    The model name; None reads as the class name.\n"
    "feature_names, feature_types : list, default=None\n"
    "    Names, and \"numerical\" or \"categorical\" per feature; None gives X0, X1, ... all numerical.\n"
    "interact_num : int, default=10\n"
    "    The most pairwise interactions admitted to the second stage.\n"
    "subnet_size_main_effect, subnet_size_interaction : tuple of int, default=(20,), (20, 20)\n"
    "    Hidden-layer widths of each main-effect and each pair subnetwork.\n"
    "activation_func : {\"ReLU\", \"Sigmoid\", \"Tanh\"}, default=\"ReLU\"\n"
    "max_epochs, learning_rates, early_stop_thres : three values each\n"
    "    Per stage (main effects, interactions, fine-tuning); a threshold \"auto\" is derived from the\n"
    "    feature count, max_iter_per_epoch and batch_size, bounded to 5..100.\n"
    "batch_size : int, default=1000; batch_size_inference : int, default=10000\n"
    "max_iter_per_epoch : int, default=100\n"
    "val_ratio : float, default=0.2\n"
    "    Share of rows held out for validation, strictly between 0 and 1.\n"
    "warm_start : bool, default=True\n"
    "    Shape the subnetworks after boosted surrogates before stages 1 and 2.\n"
    "gam_sample_size : int, default=5000\n"
    "    The most training rows a surrogate is fitted on.\n"
    "mlp_sample_size : int, default=1000\n"
    "    Points on which each subnetwork is fitted to its surrogate's effect.\n"
    "heredity : bool, default=True\n"
    "    Screen only pairs touching an active main effect.\n"
    "reg_clarity : float, default=0.1; loss_threshold : float, default=0.01; reg_mono : float, default=0.1\n"
    "mono_increasing_list, mono_decreasing_list : tuple of str, default=()\n"
    "mono_sample_size : int, default=1000\n"
    "include_interaction_list : tuple of (str, str), default=()\n"
    "    Pairs always fitted.\n"
    "boundary_clip : bool, default=True; normalize : bool, default=True; verbose : bool, default=False\n"
    "n_jobs : int, default=10\n"
    "    Threads of the tensor library and of the surrogates; below 1, every available processor.\n"
    "device : str, default=None\n"
    "    None picks \"mps\", \"cuda\" or \"cpu\", the first available.\n"
    "random_state : int, default=0";

// name through the model base's property; the rest, stored as given, to
// the engine with a new per-row loss.
void init_estimator(qv::Args& a, const char* loss) {
    py::object self = a.self();
    self.attr("name") = a["name"];
    py::dict kw;
    // The loss stays one value per row because the engine multiplies it by the sample weights
    // before averaging; a reduced loss would leave nothing to weight.
    kw["loss_fn"] = qv::import("torch").attr("nn").attr(loss)("reduction"_a = "none");
    for (const char* name : kEngineParams) kw[name] = a[name];
    // The engine's constructor is called unbound with self passed explicitly, so it runs whatever
    // the method resolution order of the estimator's bases is.
    qv::module_attr(self_module, "GAMINet").attr("__init__")(self, **kw);
}

// ------------------------------------------------------------------ prediction

// The raw output of checked X, flat, as a float32 host array.
py::object flat_output(py::handle self, py::handle X) {
    // Input is checked before the fitted state, so an X that check_array refuses raises that error
    // even on an unfitted model.
    py::object checked = qv::module_attr(self_module, "check_array")(X);
    qv::module_attr(self_module, "check_is_fitted")(self);
    return self.attr("get_raw_output")(checked).attr("detach")().attr("cpu")().attr("numpy")().attr("ravel")();
}

// ------------------------------------------------------------------ teachers

// The training part of the prepared data (validation rows excluded), on the
// host: unstandardised features, flat targets and flat weights.
struct TrainingRows {
    py::object x, y, sw;
};

// Detached first because torch refuses numpy() on a tensor that requires gradients, and moved to
// the CPU because numpy cannot view accelerator memory.
py::object host(py::handle tensor) { return tensor.attr("detach")().attr("cpu")().attr("numpy")(); }

// The loader's tensors are (features, target, weight), the order in which prepare_data builds
// them. Reading the training loader alone keeps the validation rows out of the teacher, since
// those rows later decide early stopping and pruning.
TrainingRows training_rows(py::handle self) {
    py::object tensors = self.attr("training_generator_").attr("tensors");
    return {host(item(tensors, py::int_(0))), host(item(tensors, py::int_(1))).attr("ravel")(),
            host(item(tensors, py::int_(2))).attr("ravel")()};
}

// All rows in their stored order when gam_sample_size covers them; else the
// held-out part of train_test_split, exactly gam_sample_size rows, seeded by
// random_state and stratified by `stratify` when that is not None.
TrainingRows teacher_rows(py::handle self, const TrainingRows& rows, py::handle stratify) {
    py::object size = self.attr("gam_sample_size");
    // The comparison is strict: 5000 wanted out of 5000 rows returns them untouched, while 5000
    // out of 8000 goes on to the split.
    if (!qv::less(size, py::int_(py::len(rows.x)))) return rows;
    py::dict kw;
    kw["test_size"] = size;
    kw["random_state"] = self.attr("random_state");
    if (!stratify.is_none()) kw["stratify"] = stratify;
    py::object parts = qv::module_attr(self_module, "train_test_split")(rows.x, rows.y, rows.sw, **kw);
    // train_test_split returns a kept and a held-out part per array, in the order x, x, y, y, sw,
    // sw, so positions 1, 3 and 5 are the held-out rows of the three arrays.
    return {item(parts, py::int_(1)), item(parts, py::int_(3)), item(parts, py::int_(5))};
}

// Matches the scaling the engine applies to the columns it simulates for the warm start, so the
// effect functions are later evaluated on the scale they were fitted on. Categorical columns have
// mean 0 and scale 1 and keep their codes; a constant column has scale 1, so nothing is divided by
// zero.
py::object standardised(py::handle self, py::handle xx) {
    return (py::reinterpret_borrow<py::object>(xx) - host(self.attr("mu_list_"))) / host(self.attr("std_list_"));
}

// LightGBM threads: n_jobs, or every processor for n_jobs below 1.
py::object surrogate_threads(py::handle self) {
    py::object jobs = self.attr("n_jobs");
    return qv::less(jobs, py::int_(1)) ? py::object(py::int_(-1)) : jobs;
}

// A linear-leaf boosted regressor of depth max_depth fitted on the
// standardised rows and decomposed into its effects (quorvel_effects_,
// quorvel_intercept_, predict_effect), all on that input scale.
py::object fitted_surrogate(py::handle self, const TrainingRows& rows, py::handle target, int max_depth) {
    py::object z = standardised(self, rows.x);
    py::object regressor = qv::import("quorvel.models.wrappers.builtin.lightgbm").attr("QvLGBMRegressor");
    py::object surrogate =
        regressor("linear_trees"_a = true, "max_depth"_a = max_depth, "verbose"_a = -1, "n_jobs"_a = surrogate_threads(self));
    surrogate.attr("fit")(z, target, "sample_weight"_a = rows.sw);
    surrogate.attr("extract_model_info")("X"_a = z, "feature_names"_a = self.attr("feature_names_"),
                                         "feature_types"_a = self.attr("feature_types_"));
    return surrogate;
}

// One function of `inputs` per effect: the surrogate's effect `fidx` when
// the surrogate holds an effect named `key` of `kind`, zeros otherwise. A
// surrogate that split on nothing (a few dozen rows, a constant target)
// holds no group of that kind at all: every effect is then zeros.
py::object effect_function(py::object surrogate, py::handle kind, py::handle key, py::object fidx) {
    py::object group = surrogate.attr("quorvel_effects_").attr("get")(kind, py::dict());
    const bool present = qv::contains(group, key);
    // The returned Python callable holds its own reference to the surrogate, so the model lives as
    // long as one of its effect functions does. Presence was settled once above and is not looked
    // up again per call.
    return qv::make_function(
        {"marginal_effect", "teacher.<locals>.marginal_effect", self_module.name, "inputs", nullptr, {}},
        [surrogate, fidx, present](qv::Args& a) -> py::object {
            py::object inputs = a["inputs"];
            if (!present) return np().attr("zeros")(item(inputs.attr("shape"), py::int_(0)));
            return surrogate.attr("predict_effect")(fidx, inputs);
        });
}

// The engine picks a function by the feature's column position, so the list has an entry for every
// column, in column order, also for features the surrogate left out. The effect is looked up by
// feature name but evaluated by index.
py::tuple main_effect_teacher(py::object surrogate, py::handle self) {
    py::list functions;
    py::object names = self.attr("feature_names_");
    py::str kind("main_effect");
    const long long p = self.attr("n_features_in_").cast<long long>();
    for (long long i = 0; i < p; ++i)
        functions.append(effect_function(surrogate, kind, item(names, py::int_(i)), py::int_(i)));
    return py::make_tuple(functions, surrogate.attr("quorvel_intercept_"));
}

py::tuple interaction_teacher(py::object surrogate, py::handle self) {
    py::list functions;
    py::object names = self.attr("feature_names_");
    py::str kind("interaction");
    // Position in this list ties a function to its subnetwork: the engine asks for function i when
    // it warms up pair i.
    for (py::handle pair : self.attr("interaction_list_")) {
        // Pairs are stored with the lower column first and the key follows that order: pair (0, 2)
        // under the default names reads "X0 & X2".
        py::object key = item(names, item(pair, py::int_(0))) + py::str(" & ") + item(names, item(pair, py::int_(1)));
        functions.append(effect_function(surrogate, kind, key, py::reinterpret_borrow<py::object>(pair)));
    }
    return py::make_tuple(functions, surrogate.attr("quorvel_intercept_"));
}

// The current network's main-effect output on unstandardised rows, flat.
py::object main_effect_output(py::handle self, py::handle xx) {
    // Interactions are switched off because the pair blocks already exist, not yet trained, when
    // the interaction teacher runs; their output must not leak into the residual.
    return host(self.attr("get_raw_output")(xx, "main_effect"_a = true, "interaction"_a = false)).attr("ravel")();
}

// Depth 1 keeps a tree to one split and so to one feature, which makes the boosted sum additive
// over the features.
py::tuple regressor_main_teacher(py::handle self) {
    TrainingRows rows = teacher_rows(self, training_rows(self), py::none());
    return main_effect_teacher(fitted_surrogate(self, rows, rows.y, 1), self);
}

py::tuple regressor_interaction_teacher(py::handle self) {
    TrainingRows rows = teacher_rows(self, training_rows(self), py::none());
    // Both operands are flat; an (n, 1) output here would broadcast against the (n,) target into
    // an n by n matrix. The main effects have been through training and pruning by now, so the
    // residual is what the kept ones miss. Depth 2 below lets a path use the two features a pair
    // needs.
    py::object residual = rows.y - main_effect_output(self, rows.x);
    return interaction_teacher(fitted_surrogate(self, rows, residual, 2), self);
}

// Labels 0 and 1 read as -2 and +2; the subsample keeps their proportions.
py::tuple classifier_main_teacher(py::handle self) {
    TrainingRows rows = training_rows(self);
    // Computed as 0 * 4 - 2 = -2 and 1 * 4 - 2 = 2. These targets sit on the logit scale of the
    // network's output, where logistic(2) is about 0.88 and logistic(-2) about 0.12. Stratifying
    // on them below groups the rows exactly as the labels would.
    rows.y = rows.y * py::int_(4) - py::int_(2);
    rows = teacher_rows(self, rows, rows.y);
    return main_effect_teacher(fitted_surrogate(self, rows, rows.y, 1), self);
}

// Labels minus the main effects' probabilities of class 1, in [-1, 1].
py::tuple classifier_interaction_teacher(py::handle self) {
    TrainingRows all = training_rows(self);
    TrainingRows rows = teacher_rows(self, all, all.y);
    // The main-effect output is a logit, so it is turned into probabilities and column 1 is taken.
    // A row of class 1 given 0.8 leaves a residual of 0.2; a row of class 0 given 0.8 leaves -0.8.
    py::object probability = item(labels::two_class_probabilities(main_effect_output(self, rows.x)),
                                  py::make_tuple(py::slice(py::none(), py::none(), py::none()), 1));
    return interaction_teacher(fitted_surrogate(self, rows, rows.y - probability, 2), self);
}

// ------------------------------------------------------------------ classes

const char* const kMainTeacherDoc =
    "The main-effect teacher: a depth-1 linear-leaf boosted surrogate on at most gam_sample_size training\n"
    "rows, standardised like the network's inputs. Returns (one effect function per feature, intercept);\n"
    "a feature the surrogate never splits on gets a function of zeros.";
const char* const kPairTeacherDoc =
    "The interaction teacher: a depth-2 linear-leaf boosted surrogate of what the current main effects\n"
    "leave unexplained. Returns (one effect function per pair of interaction_list_, in order, intercept);\n"
    "a pair the surrogate holds no effect for gets a function of zeros.";

// The two teacher hooks registered here are looked up on self by the engine's warm starts, so
// their names and their (functions, intercept) result are a contract with base.cpp.
void build_regressor(qv::Module& m) {
    std::string doc = std::string(
                          "A GAMI-Net regressor: an additive network of per-feature and pairwise subnetworks "
                          "(squared-error loss).\n\n") +
                      kParamsDoc;
    auto cls = m.cls("QvGAMINetRegressor", network_api::estimator_bases(self_module, "GAMINet", false), doc.c_str());
    cls.method("__init__", kParams, [](qv::Args& a) { init_estimator(a, "MSELoss"); });
    cls.method("_build_teacher_main_effect", "self", [](qv::Args& a) { return regressor_main_teacher(a.self()); },
               kMainTeacherDoc);
    cls.method("_build_teacher_interaction", "self",
               [](qv::Args& a) { return regressor_interaction_teacher(a.self()); }, kPairTeacherDoc);
    cls.method(
        "fit", "self, X, y, sample_weight=None",
        [](qv::Args& a) { return a.self().attr("_guarded_fit")(a["X"], a["y"], a["sample_weight"]); },
        "Fit every stage from scratch; the caller's random generators and torch's thread count are\n"
        "restored afterwards. Returns the estimator.");
    cls.method(
        "_predict", "self, X", [](qv::Args& a) { return flat_output(a.self(), a["X"]); },
        "The network output per row, a flat float32 array; refuses an unfitted model.");
    cls.build(m);
}

void build_classifier(qv::Module& m) {
    std::string doc = std::string(
                          "A GAMI-Net classifier of two classes: the network's output is the logit of the second "
                          "class of classes_ (cross-entropy on logits).\n\n") +
                      kParamsDoc;
    auto cls = m.cls("QvGAMINetClassifier", network_api::estimator_bases(self_module, "GAMINet", true), doc.c_str());
    // BCEWithLogitsLoss applies the sigmoid itself, so the network's output stays a raw logit in
    // training and becomes a probability only for prediction and for the teacher's residual.
    cls.method("__init__", kParams, [](qv::Args& a) { init_estimator(a, "BCEWithLogitsLoss"); });
    cls.method("__sklearn_tags__", "self", [](qv::Args& a) { return labels::binary_tags(a); },
               labels::kBinaryTagsDoc);
    cls.method("_build_teacher_main_effect", "self", [](qv::Args& a) { return classifier_main_teacher(a.self()); },
               kMainTeacherDoc);
    cls.method("_build_teacher_interaction", "self",
               [](qv::Args& a) { return classifier_interaction_teacher(a.self()); }, kPairTeacherDoc);
    cls.method(
        "fit", "self, X, y, sample_weight=None",
        [](qv::Args& a) {
            // Runs before _guarded_fit so that a refused target leaves an earlier fit untouched;
            // _init_fit would already have cleared its records.
            labels::refuse_more_than_two_labels(a["y"]);
            return a.self().attr("_guarded_fit")(a["X"], a["y"], a["sample_weight"], "stratified"_a = true);
        },
        "Fit every stage from scratch, the validation split stratified by class; the caller's random\n"
        "generators and torch's thread count are restored afterwards. A target of more than two labels\n"
        "is refused before anything is fitted. Returns the estimator.");
    cls.method(
        "_decision_function", "self, X", [](qv::Args& a) { return flat_output(a.self(), a["X"]); },
        "The logit of the second class per row, a flat float32 array; refuses an unfitted model.");
    // Goes through the _decision_function attribute, so an override of that method also changes
    // the probabilities. A logit of 0 gives (0.5, 0.5).
    cls.method(
        "_predict_proba", "self, X",
        [](qv::Args& a) { return labels::two_class_probabilities(a.self().attr("_decision_function")(a["X"])); },
        "The (n, 2) class probabilities (1 - logistic(z), logistic(z)) of the logits z.");
    cls.build(m);
}

}  // namespace

QV_MODULE(self_module.name) {
    network_api::bind_estimator_names(m, "quorvel.models.gaminet.base", "GAMINet");
    // teacher_rows fetches train_test_split through self_module, so the name has to be bound on
    // this module and not merely be importable.
    m.bind_from("sklearn.model_selection", "train_test_split");
    build_regressor(m);
    build_classifier(m);
}

}  // namespace quorvel::models::gaminet::api
