// quorvel.models.gaminet.base: GAMINet, the training engine of the additive
// interaction network. It prepares the data, builds the network of
// quorvel.models.gaminet.layers and trains it in three stages (main effects,
// screened pairwise interactions, joint fine-tuning) with warm starts from
// the estimator's teachers, pruning, the clarity and monotonicity penalties
// and the effect interface of the functional-ANOVA interpreter. Every step
// is C++ glue over torch calls (the cost is torch's batched kernels). torch,
// the layers, the screener and the interpreter are reached when called, so
// importing this module needs none of them.
#include "prelude.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "quorvel/models/gaminet/base_docs.hpp"
#include "runtime/imports.hpp"

namespace quorvel::models::gaminet::base {

// Trains the additive network and answers for its effects. A fit enters through guarded_fit:
// init_fit resets the state, prepares the data and builds net_, then fit_steps runs the warm
// starts, training stages, prunings and pair selection in a fixed order. The steps pass results on
// through attributes of self, such as the two loaders, the effect variances that rank effects, the
// active index lists and interaction_list_. Warm starts and stages end by moving effect means into
// the output bias. The estimator class has to supply _validate_fit_inputs and the two teacher
// hooks.
constexpr qv::ThisModule self_module{"quorvel.models.gaminet.base"};

namespace {

using qv::equals;
using qv::item;
using qv::truthy;

// Starting value for the smallest loss seen, so the first finite loss counts as an improvement. A
// NaN loss compares false against it and never becomes the best.
constexpr double kInf = std::numeric_limits<double>::infinity();
// Ceiling of the running monotonicity strength. Starting from 0.1 and multiplying by 1.2 per
// failed certificate, it is reached after 76 raises.
constexpr double kMonoCap = 100000.0;

py::object torch() { return qv::import_owned("torch"); }
using qv::np;
py::object builtin(const char* name) { return qv::import("builtins").attr(name); }
py::object models_utils(const char* name) { return qv::import_from("quorvel.models.utils", name); }
py::object layers(const char* name) { return qv::import_from("quorvel.models.gaminet.layers", name); }
py::object float32() { return torch().attr("float32"); }

// Goes through Python's int(), so numpy integers and floats are accepted too and a fraction is cut
// toward zero: 2.9 gives 2.
long long as_ll(py::handle v) { return py::int_(py::reinterpret_borrow<py::object>(v)).cast<long long>(); }
double as_double(py::handle v) { return qv::as_float(v).cast<double>(); }
py::slice all_rows() { return py::slice(py::none(), py::none(), py::none()); }

// x[:, j] (a view) of a host array or tensor.
py::object column(py::handle x, py::handle j) { return item(x, py::make_tuple(all_rows(), j)); }
py::object column(py::handle x, long long j) { return column(x, py::int_(j)); }

// A tensor's values on the host, detached from any graph.
py::object host(py::handle tensor) { return tensor.attr("detach")().attr("cpu")().attr("numpy")(); }
// Reads a one-element tensor; torch's item() raises on a tensor with more values.
double scalar(py::handle tensor) { return tensor.attr("detach")().attr("cpu")().attr("item")().cast<double>(); }

// Host values as a float32 tensor on the model's device.
py::object device_tensor(py::handle self, py::handle values) {
    // torch.tensor copies its input, so later changes to the caller's array do not reach the
    // model. Lists, integer arrays and float64 arrays come out as float32, the type build_net
    // gives the network.
    return torch().attr("tensor")(np().attr("asarray")(values, "dtype"_a = "float32"), "dtype"_a = float32(),
                                  "device"_a = self.attr("device"));
}

// A host matrix is converted to float32 on the device; a tensor is used as it is.
py::object as_input_tensor(py::handle self, py::handle x) {
    // A tensor passes through with its own dtype and device, so a caller that hands one over must
    // already have it where net_ lives. The loader tensors meet this because device_tensor made
    // them.
    if (truthy(torch().attr("is_tensor")(x))) return py::reinterpret_borrow<py::object>(x);
    return device_tensor(self, x);
}

py::object loader(py::tuple tensors, py::handle batch_size, bool shuffle) {
    py::dict kw;
    kw["batch_size"] = batch_size;
    kw["shuffle"] = py::bool_(shuffle);
    return models_utils("FastTensorDataLoader")(*tensors, **kw);
}

// Compares as Python objects and returns one of the two arguments unconverted; on a tie the first
// is returned.
py::object min_object(py::handle a, py::handle b) { return qv::less(b, a) ? py::reinterpret_borrow<py::object>(b) : py::reinterpret_borrow<py::object>(a); }

void say(py::handle self, const std::string& line) {
    if (truthy(self.attr("verbose"))) builtin("print")(line);
}
// Uses Python's own % operator, so the format can take numpy scalars and Python objects as they
// are, as with the numpy loss in epoch_line.
std::string percent(const char* format, const py::tuple& values) {
    return py::str(py::str(format).attr("__mod__")(values)).cast<std::string>();
}

py::object now() { return qv::import("time").attr("time")(); }
// Overwrites the entry that init_fit set to 0, in seconds rounded to two decimals. A step that
// returns early never gets here, and its entry stays 0.
void record_time(py::handle self, const char* key, py::handle start) {
    py::object elapsed = now() - py::reinterpret_borrow<py::object>(start);
    self.attr("time_cost_")[py::str(key)] = builtin("round")(elapsed, 2);
}

// Cached accelerator memory goes back to the driver; nothing happens without CUDA.
void release_cache() {
    py::object cuda = torch().attr("cuda");
    if (truthy(cuda.attr("is_available")())) cuda.attr("empty_cache")();
}

// Runs the callable inside torch.no_grad and returns its result. The context manager hands back a
// Python object, which is why callables used for their side effects end in py::none().
template <class Use>
py::object without_grad(Use&& use) {
    return qv::with_context(torch().attr("no_grad")(), std::forward<Use>(use));
}

// n_jobs as a torch thread count: below 1 means every processor this
// process may run on (torch itself refuses counts below 1).
py::object thread_count(py::handle self) {
    py::object jobs = self.attr("n_jobs");
    // A positive n_jobs is returned as given, even when it exceeds the number of processors.
    if (!qv::less(jobs, py::int_(1))) return jobs;
    py::object os = qv::import_owned("os");
    // The affinity set counts the processors this process is allowed to use, which can be fewer
    // than the machine has. Platforms without that call fall back to the machine's count.
    if (py::hasattr(os, "sched_getaffinity")) return py::int_(py::len(os.attr("sched_getaffinity")(0)));
    return os.attr("cpu_count")();
}
// The setting is global to the process, not to this model. The warm starts lower it to 1 for their
// tasks and must raise it again afterwards.
void set_threads(py::handle count) { torch().attr("set_num_threads")(count); }

py::object features_in(py::handle self) { return self.attr("n_features_in_"); }
long long n_features(py::handle self) { return as_ll(features_in(self)); }

// ------------------------------------------------------------------ construction

constexpr const char* kParameters[] = {
    "loss_fn",         "feature_names",      "feature_types",        "interact_num",
    "subnet_size_main_effect", "subnet_size_interaction", "activation_func", "max_epochs",
    "learning_rates",  "early_stop_thres",   "batch_size",           "batch_size_inference",
    "max_iter_per_epoch", "val_ratio",       "warm_start",           "gam_sample_size",
    "mlp_sample_size", "heredity",           "loss_threshold",       "reg_clarity",
    "reg_mono",        "mono_sample_size",   "mono_increasing_list", "mono_decreasing_list",
    "include_interaction_list", "boundary_clip", "normalize",         "verbose",
    "n_jobs",          "device",             "random_state"};

// Defaults for building the engine directly. The estimators in api.cpp pass their settings
// explicitly, so their own defaults win there: loss_threshold is 0.0 here but 0.01 in their
// signature.
constexpr const char* kSignature =
    "self, loss_fn, feature_names=None, feature_types=None, interact_num=10, subnet_size_main_effect=(20,), "
    "subnet_size_interaction=(20, 20), activation_func=\"ReLU\", max_epochs=(1000, 1000, 1000), "
    "learning_rates=(0.001, 0.001, 0.0001), early_stop_thres=(\"auto\", \"auto\", \"auto\"), batch_size=1000, "
    "batch_size_inference=10000, max_iter_per_epoch=100, val_ratio=0.2, warm_start=True, gam_sample_size=5000, "
    "mlp_sample_size=1000, heredity=True, loss_threshold=0.0, reg_clarity=0.1, reg_mono=0.1, "
    "mono_sample_size=1000, mono_increasing_list=(), mono_decreasing_list=(), include_interaction_list=(), "
    "boundary_clip=True, normalize=True, verbose=False, n_jobs=10, device=None, random_state=0";

// One key per training step, set to 0 before a fit so that skipped steps still appear in the
// timing list.
constexpr const char* kTimeKeys[] = {"warm_start_main_effect", "fit_main_effect",  "prune_main_effect",
                                     "get_interaction_list",   "add_interaction",  "warm_start_interaction",
                                     "fit_interaction",        "prune_interaction", "fine_tune_all"};

// Attributes that init_fit replaces by new empty lists. The training stages append to the loss
// lists, so without the reset a refit would continue the curves of the fit before.
constexpr const char* kRecords[] = {
    "err_train_main_effect_training_", "err_val_main_effect_training_", "err_train_interaction_training_",
    "err_val_interaction_training_",   "err_train_tuning_",             "err_val_tuning_",
    "active_main_effect_index_",       "active_interaction_index_",     "main_effect_val_loss_",
    "interaction_val_loss_"};

// What a refit must not carry over: an old effects dictionary would address
// the new network's blocks by the old fit's positions.
constexpr const char* kDroppedAtRefit[] = {"quorvel_effects_", "quorvel_intercept_", "interaction_norm_",
                                           "warm_init_main_effect_data_", "warm_init_interaction_data_"};

// Settings are stored as given, without any checks; wrong values are refused during the fit, where
// the data they refer to is known.
void construct(qv::Args& a) {
    py::object self = a.self();
    for (const char* name : kParameters) py::setattr(self, name, a[name]);
    // Has to come after the loop, which stores the raw argument: the device setting is replaced
    // here by the resolved device, and later code passes self.device straight to torch.
    self.attr("device") = models_utils("get_torch_device")(a["device"]);
}

// ------------------------------------------------------------------ data preparation

py::list default_names(long long p) {
    // For three columns this yields X0, X1, X2, so the number in the name is the zero-based column
    // position.
    py::list names;
    for (long long j = 0; j < p; ++j) names.append(py::str("X" + std::to_string(j)));
    return names;
}

// Used for the feature names and types, so the fitted attributes are objects of their own and
// editing them leaves the constructor settings alone.
py::object deep_copy(py::handle value) { return qv::import("copy").attr("deepcopy")(value); }

// Names and types must cover the columns one to one, and each type must be
// one the network knows; a categorical column holds codes 0, 1, 2, ...
void check_catalogue(py::handle X, py::handle names, py::handle types, long long p) {
    auto check_length = [&](py::handle values, const char* what) {
        if (static_cast<long long>(py::len(values)) != p)
            qv::raise(PyExc_ValueError, std::string(what) + " has " + std::to_string(py::len(values)) + " entries but X has " +
                                            std::to_string(p) + " columns; give one entry per column (or None for the default)");
    };
    // Lengths are checked first because the loop below indexes both lists up to p; a short list
    // would otherwise fail with a bare index error.
    check_length(names, "feature_names");
    check_length(types, "feature_types");
    const std::string numerical = "numerical", categorical = "categorical";
    for (long long j = 0; j < p; ++j) {
        py::object type = item(types, py::int_(j)), name = item(names, py::int_(j));
        if (!equals(type, numerical.c_str()) && !equals(type, categorical.c_str()))
            qv::raise(PyExc_ValueError, "feature_types[" + std::to_string(j) + "] (feature " + std::string(py::repr(name)) +
                                            ") is " + std::string(py::repr(type)) +
                                            "; each type must be 'numerical' or 'categorical'");
        // Numerical columns need no further test; what follows looks at the codes of categorical
        // columns.
        if (!equals(type, categorical.c_str())) continue;
        const double lowest = as_double(np().attr("min")(column(X, j)));
        // Codes are used as positions into the per-class values, where a negative number would
        // count from the end instead of failing.
        if (lowest < 0)
            qv::raise(PyExc_ValueError, "categorical feature " + std::string(py::repr(name)) + " (column " + std::to_string(j) +
                                            ") holds the code " + std::string(py::str(py::float_(lowest))) +
                                            "; categorical codes are 0, 1, 2, ...: recode the column");
    }
}

// The feature catalogue and the per-column centring and scaling values.
void classify_features(py::handle self, py::handle X) {
    // Fills two kinds of lists. The c and n lists are compact, one entry per categorical or
    // numerical feature, and their order gives the feature's position inside its network block. mu
    // and sd have one entry per column of X. With types numerical, categorical, numerical, nindex
    // is [0, 2] and cindex is [1], while mu has three entries.
    py::dict dummy_values;
    py::list cnames, nnames, cindex, nindex, classes, mu, sd;
    const bool normalize = truthy(self.attr("normalize"));
    py::list names = self.attr("feature_names_"), types = self.attr("feature_types_");
    for (std::size_t j = 0; j < py::len(names) && j < py::len(types); ++j) {
        py::object name = names[j], type = types[j], values = column(X, static_cast<long long>(j));
        if (equals(type, "categorical")) {
            cnames.append(name);
            cindex.append(py::int_(j));
            // Levels 0 ... up to the largest code: an absent code below it still counts.
            py::object levels = np().attr("arange")(np().attr("max")(values) + py::int_(1));
            // Codes 0, 1 and 3 give arange(4) and so 4 classes, which makes code 3 a valid
            // position although 2 never occurs.
            classes.append(py::int_(py::len(levels)));
            dummy_values[name] = levels;
            // Centre 0 and scale 1 make standardising a no-op here, so the codes survive wherever
            // a whole row is scaled with these lists.
            mu.append(py::float_(0.0));
            sd.append(py::float_(1.0));
        } else if (equals(type, "numerical")) {
            nnames.append(name);
            nindex.append(py::int_(j));
            // These values also stand when normalize is off, so the scaling can be applied in
            // either case without a separate test.
            double centre = 0.0, spread = 1.0;
            if (normalize) {
                // Taken over all rows passed to the fit, validation rows included, and without the
                // sample weights.
                centre = as_double(np().attr("mean")(values));
                spread = as_double(np().attr("std")(values));  // population form
                if (spread == 0.0) spread = 1.0;                // a constant column is only centred
            }
            // Both branches append once to mu and sd, which keeps position j of these lists equal
            // to column j. check_catalogue has already refused other type names, which would
            // append nothing.
            mu.append(py::float_(centre));
            sd.append(py::float_(spread));
        }
    }
    self.attr("dummy_values_") = dummy_values;
    self.attr("cfeature_num_") = py::int_(py::len(cnames));
    self.attr("nfeature_num_") = py::int_(py::len(nnames));
    self.attr("cfeature_names_") = cnames;
    self.attr("nfeature_names_") = nnames;
    self.attr("cfeature_index_list_") = cindex;
    self.attr("nfeature_index_list_") = nindex;
    self.attr("num_classes_list_") = classes;
    self.attr("mu_list_") = device_tensor(self, mu);
    self.attr("std_list_") = device_tensor(self, sd);
    // The box of observed values on the raw scale. Uniform draws for the monotonicity penalty, its
    // certificate and the warm-start points all come from between these two bounds.
    self.attr("min_value_") = device_tensor(self, np().attr("min")(X, "axis"_a = 0));
    self.attr("max_value_") = device_tensor(self, np().attr("max")(X, "axis"_a = 0));
}

// Turns a user-given feature name into a column position. The setting's name is passed along so
// that the error says which argument held the unknown name.
py::object position_of(py::handle self, const char* setting, py::handle name) {
    py::list names = self.attr("feature_names_");
    if (!qv::contains(names, name))
        qv::raise(PyExc_ValueError, std::string(setting) + " names " + std::string(py::repr(name)) +
                                        ", which is not a feature; the features are " + std::string(py::repr(names)) +
                                        " (pass feature_names or use these names)");
    // Returns the first match, so with duplicate feature names the leftmost column is meant.
    return names.attr("index")(name);
}

// Reads feature_names_ through position_of, so prepare_data must store the names before calling
// this.
py::list monotonic_positions(py::handle self, const char* setting) {
    py::list out;
    for (py::handle name : self.attr(setting)) out.append(position_of(self, setting, name));
    return out;
}

// Forced pairs as (lower, higher) column positions, each pair once, in the
// order first given: (a, b) and (b, a) name one interaction.
py::list forced_pairs(py::handle self) {
    py::list out;
    for (py::handle entry : self.attr("include_interaction_list")) {
        // Entries may be lists or other sequences; a tuple gives them a length and positions.
        py::object names = builtin("tuple")(entry);
        if (py::len(names) != 2)
            qv::raise(PyExc_ValueError, "include_interaction_list holds " + std::string(py::repr(entry)) +
                                            "; each entry must be a pair of two feature names");
        long long i = as_ll(position_of(self, "include_interaction_list", item(names, py::int_(0))));
        long long j = as_ll(position_of(self, "include_interaction_list", item(names, py::int_(1))));
        // Puts the lower column first: names at positions 3 and 1 become (1, 3), the same form the
        // screener's candidates have, so the two lists can be compared when they are merged.
        if (j < i) std::swap(i, j);
        py::tuple pair = py::make_tuple(i, j);
        if (!qv::contains(out, pair)) out.append(pair);
    }
    return out;
}

// Called from init_fit after input validation, because it relies on n_features_in_ being set. It
// leaves behind the feature catalogue, the scaling values, the column positions of constraints and
// forced pairs, and the two loaders.
void prepare_data(qv::Args& a) {
    py::object self = a.self(), X = np().attr("asarray")(a["X"]), y = a["y"], w = a["sample_weight"];
    const long long p = n_features(self);
    const long long n = as_ll(item(X.attr("shape"), py::int_(0)));
    py::object names = self.attr("feature_names").is_none() ? py::object(default_names(p)) : deep_copy(self.attr("feature_names"));
    py::object types;
    if (self.attr("feature_types").is_none()) {
        py::list all;
        for (long long j = 0; j < p; ++j) all.append(py::str("numerical"));
        types = all;
    } else {
        types = deep_copy(self.attr("feature_types"));
    }
    // Checked before the attributes are written, so a bad catalogue raises without replacing
    // feature_names_ or feature_types_.
    check_catalogue(X, names, types, p);
    self.attr("feature_names_") = names;
    self.attr("feature_types_") = types;
    // Runs on the full X before the split. A categorical code that lands only in the validation
    // rows therefore still has its class, and the input box covers both parts.
    classify_features(self, X);

    // A row count, cut down but at least 1: 1003 rows at 0.2 give 200, and 4 rows at 0.2 would
    // give 0 and are raised to 1.
    py::object val_size = builtin("max")(builtin("int")(py::int_(n) * self.attr("val_ratio")), py::int_(1));
    py::dict split_kw;
    split_kw["test_size"] = val_size;
    split_kw["random_state"] = self.attr("random_state");
    if (truthy(a["stratified"])) split_kw["stratify"] = y;
    py::object split = qv::import_from("sklearn.model_selection", "train_test_split");
    // The parts come back as x, x, y, y, w, w with the training part first in each couple.
    py::list parts = split(X, y, w, **split_kw);

    self.attr("mono_increasing_list_index_") = monotonic_positions(self, "mono_increasing_list");
    self.attr("mono_decreasing_list_index_") = monotonic_positions(self, "mono_decreasing_list");
    self.attr("include_interaction_list_index_") = forced_pairs(self);

    // Starting at 0 it collects parts 0, 2 and 4, the training rows; starting at 1 it collects 1,
    // 3 and 5, the validation rows. The resulting order (x, y, weight) is what evaluate,
    // add_interaction and the teachers index by position.
    auto tensors_of = [&](int first) {
        return py::make_tuple(device_tensor(self, parts[first]), device_tensor(self, parts[first + 2]),
                              device_tensor(self, parts[first + 4]));
    };
    py::object train_rows = py::int_(py::len(parts[0]));
    // The batch is capped at the number of training rows, so 80 rows under a batch_size of 1000
    // ask for batches of 80. Training rows are shuffled; validation rows keep their order.
    self.attr("training_generator_") = loader(tensors_of(0), min_object(self.attr("batch_size"), train_rows), true);
    self.attr("validation_generator_") = loader(tensors_of(1), self.attr("batch_size_inference"), false);
}

// The raw, unstandardised training features as one device tensor, used to measure effect variances
// and means.
py::object training_inputs(py::handle self) { return item(self.attr("training_generator_").attr("tensors"), py::int_(0)); }

// ------------------------------------------------------------------ network and inference

void build_net(py::handle self) {
    // The setting is the name of a class in torch.nn, instantiated here. init_fit has checked it
    // against ACTIVATIONS, so an arbitrary attribute name does not get this far.
    py::object activation = torch().attr("nn").attr(py::str(self.attr("activation_func")))();
    py::dict kw;
    kw["nfeature_index_list"] = self.attr("nfeature_index_list_");
    kw["cfeature_index_list"] = self.attr("cfeature_index_list_");
    kw["num_classes_list"] = self.attr("num_classes_list_");
    kw["subnet_size_main_effect"] = builtin("list")(self.attr("subnet_size_main_effect"));
    kw["subnet_size_interaction"] = builtin("list")(self.attr("subnet_size_interaction"));
    kw["activation_func"] = activation;
    kw["heredity"] = self.attr("heredity");
    kw["mono_increasing_list"] = self.attr("mono_increasing_list_index_");
    kw["mono_decreasing_list"] = self.attr("mono_decreasing_list_index_");
    kw["boundary_clip"] = self.attr("boundary_clip");
    kw["min_value"] = self.attr("min_value_");
    kw["max_value"] = self.attr("max_value_");
    kw["mu_list"] = self.attr("mu_list_");
    kw["std_list"] = self.attr("std_list_");
    kw["device"] = self.attr("device");
    py::object net = qv::call_kw(layers("daVIZODod"), kw);
    // Brings the parameters to the dtype of the tensors made by device_tensor; mixed dtypes would
    // fail in the forward pass.
    net.attr("to")(float32());
    self.attr("net_") = net;
    // net_ must be assigned before this call, because the prediction runs through self and reads
    // it from there.
    py::object outputs = self.attr("predict_main_effect")(training_inputs(self));
    // Gives pruning something to rank by even when the main-effect warm start and stage are both
    // skipped, for example with warm_start off and a first max_epochs of 0. Otherwise these
    // variances are replaced later.
    self.attr("main_effect_norm_") = np().attr("var")(outputs, "axis"_a = 0);
    release_cache();
}

// The specified refusal of another width. The model base's prediction
// check words it first (as `_width_refusal`), followed by both widths.
const char* const kWidthRefusal =
    "The number of features in predict is\n                     different from the number of features in fit";

// Needs a two-dimensional shape and compares its second entry with the fitted feature count.
void check_width(py::handle self, py::handle x) {
    py::object width = item(x.attr("shape"), py::int_(1));
    if (!equals(width, features_in(self))) qv::raise(PyExc_ValueError, kWidthRefusal);
}

// A tensor as it is; anything else (lists, frames) as a numpy array.
py::object with_shape(py::handle x) {
    // A tensor is left alone here so that it is not pulled to the host just to read its shape.
    if (truthy(torch().attr("is_tensor")(x))) return py::reinterpret_borrow<py::object>(x);
    return np().attr("asarray")(x);
}

// The rows of x in batches of min(batch_size_inference, rows), in order;
// `each` gets one batch tuple. No rows: the loader's ZeroDivisionError.
template <class Each>
void over_batches(py::handle self, py::tuple tensors, Each&& each) {
    // Capping by the row count means a short input forms one batch. Order is kept because
    // shuffling is off, so stacked outputs line up with the rows passed in.
    py::object rows = item(item(tensors, py::int_(0)).attr("shape"), py::int_(0));
    py::object batches = loader(tensors, min_object(self.attr("batch_size_inference"), rows), false);
    for (py::handle batch : batches) each(py::reinterpret_borrow<py::tuple>(batch));
}

py::object raw_output(py::handle self, py::handle given, py::handle main_effect, py::handle interaction) {
    return without_grad([&] {
        py::object x = with_shape(given);
        // The width test must come before the reshape below. A 2 by 6 matrix given to a model of 4
        // features holds 12 values and would otherwise be regrouped into 3 rows without an error.
        check_width(self, x);
        py::object net = self.attr("net_");
        // Switches the network to evaluation mode and leaves it there; train_epoch turns training
        // mode on again at its start.
        net.attr("eval")();
        py::object rows = as_input_tensor(self, x.attr("reshape")(-1, features_in(self)));
        py::list outputs;
        over_batches(self, py::make_tuple(rows), [&](py::tuple batch) {
            // Both penalties are off because only the output is wanted. main_effect and
            // interaction choose which parts of the network are summed.
            py::object out = net(batch[0], "sample_weight"_a = py::none(), "main_effect"_a = main_effect,
                                 "interaction"_a = interaction, "clarity"_a = false, "monotonicity"_a = false);
            outputs.append(out.attr("detach")());
        });
        // Returns a device tensor with one row per input row. Callers that want a flat host array
        // convert it themselves, as flat_output in api.cpp does.
        return torch().attr("vstack")(outputs);
    });
}

// Computes the weighted validation loss that early stopping and pruning compare. The two flags let
// pruning measure main effects without the interactions.
py::object evaluate(py::handle self, py::handle main_effect, py::handle interaction) {
    py::tuple t = py::tuple(self.attr("validation_generator_").attr("tensors"));
    py::object pred = raw_output(self, t[0], main_effect, interaction);
    // Both sides are flattened so that a column of predictions and a flat target cannot broadcast
    // into a square matrix.
    py::object losses = self.attr("loss_fn")(pred.attr("reshape")(-1), t[1].attr("reshape")(-1));
    // Divides by the number of rows, not by the sum of the weights: losses 1 and 3 with weights 1
    // and 0.5 give (1 + 1.5) / 2 = 1.25. train_epoch uses the same form, so the two curves are
    // comparable.
    py::object mean = torch().attr("mean")(losses * t[2].attr("reshape")(-1));
    return np().attr("float32")(scalar(mean));
}

// One effect block's columns over x, stacked on the host as float32.
py::object effect_outputs(py::handle self, py::handle given, const char* forward) {
    return without_grad([&] {
        py::object x = with_shape(given);
        py::object net = self.attr("net_");
        net.attr("eval")();
        // No width check and no reshape here; predict_main_effect and predict_interaction have
        // checked the width before calling.
        py::object rows = as_input_tensor(self, x);
        py::list outputs;
        over_batches(self, py::make_tuple(rows), [&](py::tuple batch) { outputs.append(net.attr(forward)(batch[0])); });
        return host(torch().attr("vstack")(outputs)).attr("astype")("float32");
    });
}

// Returns one column per feature, indexed by the feature's position in X. center_main_effects and
// predict_effect depend on that indexing.
py::object predict_main_effect(py::handle self, py::handle given) {
    py::object x = with_shape(given);
    check_width(self, x);
    return effect_outputs(self, x, "forward_main_effect");
}

py::object predict_interaction(py::handle self, py::handle given) {
    py::object x = with_shape(given);
    check_width(self, x);
    // Without pairs the result has the right number of rows and zero columns, and the interaction
    // blocks are not touched, which may not have been set up yet.
    if (!qv::greater(self.attr("n_interactions_"), py::int_(0)))
        return np().attr("zeros")(py::make_tuple(item(x.attr("shape"), py::int_(0)), 0), "dtype"_a = "float32");
    return effect_outputs(self, x, "forward_interaction");
}

// A penalty of the network over the rows of x: the row-count-weighted mean
// of the per-batch penalties the forward pass leaves on the network.
double penalty_over_rows(py::handle self, py::handle x, py::handle sample_weight, bool clarity) {
    // The gradient mode is left to the caller: get_clarity_loss runs this under no_grad,
    // get_mono_loss under enable_grad.
    py::object net = self.attr("net_");
    net.attr("eval")();
    py::object rows = device_tensor(self, np().attr("reshape")(np().attr("asarray")(x), py::make_tuple(-1, features_in(self))));
    const bool weighted = !sample_weight.is_none();
    py::tuple tensors = weighted ? py::tuple(py::make_tuple(rows, device_tensor(self, np().attr("ravel")(sample_weight))))
                                 : py::tuple(py::make_tuple(rows));
    double total = 0.0, count = 0.0;
    over_batches(self, tensors, [&](py::tuple batch) {
        py::object w = weighted ? py::object(batch[1].attr("reshape")(-1)) : py::object(py::none());
        // Called for its side effect: the output is dropped and the penalty is read from the
        // network right afterwards, before the next batch replaces it. One penalty is requested
        // per call, chosen by the clarity flag.
        net(batch[0], "sample_weight"_a = w, "main_effect"_a = true, "interaction"_a = true, "clarity"_a = clarity,
            "monotonicity"_a = !clarity);
        const double n = static_cast<double>(as_ll(item(batch[0].attr("shape"), py::int_(0))));
        // Weighting by batch size makes the result independent of a short last batch. Penalties
        // 0.1 on 10000 rows and 0.4 on 2000 rows give (1000 + 800) / 12000 = 0.15, where a plain
        // mean would say 0.25.
        total += n * scalar(net.attr(clarity ? "clarity_loss" : "mono_loss"));
        count += n;
    });
    return total / count;
}

// Tests monotonicity on random points rather than proving it. An integer random_state draws the
// same points on each call, so repeated certificates during a stage differ through the parameters
// alone.
py::object certify_mono(py::handle self, py::handle n_samples) {
    py::object rng = np().attr("random").attr("default_rng")(self.attr("random_state"));
    py::object x = rng.attr("uniform")(host(self.attr("min_value_")), host(self.attr("max_value_")),
                                       "size"_a = py::make_tuple(n_samples, features_in(self)));
    const double loss = as_double(self.attr("get_mono_loss")(x));
    // Passes when the sampled penalty is zero or below; a NaN penalty compares false and fails the
    // certificate.
    return py::bool_(loss <= 0);
}

// ------------------------------------------------------------------ ranking and centring

// Shares of the summed absolute variances (all 0 when the sum is 0 or not a
// number) and the effect indices from the largest share down; equal shares
// put the larger index first (a stable ascending sort, reversed).
py::tuple rank_norms(py::handle norms) {
    py::object values = np().attr("abs")(np().attr("asarray")(norms, "dtype"_a = "float64").attr("reshape")(-1));
    const double total = as_double(values.attr("sum")());
    // A NaN sum also fails the test total > 0, so it ends in zeros instead of spreading NaN
    // through the shares.
    py::object scales = total > 0 ? py::object(values / py::float_(total)) : py::object(np().attr("zeros_like")(values));
    py::object ascending = np().attr("argsort")(scales, "kind"_a = "stable");
    // Variances 1, 3, 0, 0 give shares 0.25, 0.75, 0, 0. The ascending order is 2, 3, 0, 1 and its
    // reverse 1, 0, 3, 2, which shows the tied zeros with the larger index first.
    py::object order = item(ascending, py::slice(py::none(), py::none(), py::int_(-1)));
    return py::make_tuple(order.attr("astype")("int64"), scales);
}

// An empty array in place of missing norms lets the joint ranking concatenate without a special
// case.
py::object interaction_norms(py::handle self) {
    if (!qv::greater(self.attr("n_interactions_"), py::int_(0))) return np().attr("zeros")(0);
    return self.attr("interaction_norm_");
}

float host_float(py::handle value) { return qv::as_float(value).cast<float>(); }

// Effective weights (weight x switcher) as host float32 values.
std::vector<float> effective_weights(py::handle weights, py::handle switcher) {
    // The product is 0 for an effect that pruning switched off, so its mean adds nothing to the
    // output bias when the block is centred.
    py::object product = host(py::reinterpret_borrow<py::object>(weights) * switcher).attr("reshape")(-1);
    return product.cast<std::vector<float>>();
}

// bias[row] -= mean, in float32, in place outside gradient tracking.
void lower_bias(py::handle bias_row, float mean) {
    // Indexing a parameter by an integer gives a view, so fill_ below changes the parameter
    // itself. It has to run under no_grad, since torch refuses in-place writes to a leaf that
    // requires gradients.
    const float value = host_float(bias_row.attr("detach")().attr("reshape")(-1)[py::int_(0)].attr("item")()) - mean;
    bias_row.attr("fill_")(py::float_(value));
}

float output_bias(py::handle net) { return host_float(net.attr("output_bias").attr("detach")().attr("cpu")()[py::int_(0)].attr("item")()); }

void center_main_effects(py::handle self, py::handle means) {
    without_grad([&] {
        // Moves each effect's mean into the output bias while the sum stays the same up to
        // rounding. With mean 2 and effective weight 0.5, the effect's own bias falls by 2, which
        // takes 1 off the output, and b rises by 1.
        py::object net = self.attr("net_");
        float b = output_bias(net);
        std::vector<float> w = effective_weights(net.attr("main_effect_weights"), net.attr("main_effect_switcher"));
        py::object blocks = net.attr("main_effect_blocks");
        // Two indexes are in play: f is the column in X and selects mean and weight, while i is
        // the position inside the numerical block and selects the bias. With numerical columns 0
        // and 2, column 2 has block position 1.
        long long i = 0;
        for (py::handle f : self.attr("nfeature_index_list_")) {
            const float m = host_float(item(means, f));
            lower_bias(item(item(blocks.attr("nsubnets").attr("all_biases"), py::int_(-1)), py::int_(i++)), m);
            b += m * w[static_cast<std::size_t>(as_ll(f))];
        }
        // The categorical block counts its own positions, so the counter starts again from 0.
        i = 0;
        for (py::handle f : self.attr("cfeature_index_list_")) {
            const float m = host_float(item(means, f));
            lower_bias(item(blocks.attr("csubnets").attr("global_bias"), py::int_(i++)), m);
            b += m * w[static_cast<std::size_t>(as_ll(f))];
        }
        // Written once after both loops, so the bias changes by the sum of all shifts and the
        // loops read no half-updated value.
        net.attr("output_bias").attr("fill_")(py::float_(b));
        return py::none();
    });
}

void center_interactions(py::handle self, py::handle means) {
    without_grad([&] {
        py::object net = self.attr("net_");
        float b = output_bias(net);
        const long long count = as_ll(self.attr("n_interactions_"));
        // With no pairs the blocks are left alone and the output bias is written back with the
        // value it had.
        if (count > 0) {
            std::vector<float> w = effective_weights(net.attr("interaction_weights"), net.attr("interaction_switcher"));
            py::object last = item(net.attr("interaction_blocks").attr("subnets").attr("all_biases"), py::int_(-1));
            // One index is enough here: pair k has position k in the means, the weights and the
            // last layer's biases.
            for (long long k = 0; k < count; ++k) {
                const float m = host_float(item(means, py::int_(k)));
                lower_bias(item(last, py::int_(k)), m);
                b += m * w[static_cast<std::size_t>(k)];
            }
        }
        net.attr("output_bias").attr("fill_")(py::float_(b));
        return py::none();
    });
}

// An effect block measured on the training inputs: its variances stored as
// the ranking norms, its means moved into the output bias.
void measure_and_center(py::handle self, bool interactions) {
    // Variance does not change when a constant is subtracted, so norms taken before the centring
    // still describe the centred effects. The order matters for the means alone, which must be
    // measured before they are removed.
    py::object outputs = self.attr(interactions ? "predict_interaction" : "predict_main_effect")(training_inputs(self));
    py::object means = np().attr("mean")(outputs, "axis"_a = 0);
    self.attr(interactions ? "interaction_norm_" : "main_effect_norm_") = np().attr("var")(outputs, "axis"_a = 0);
    self.attr(interactions ? "_center_interactions" : "_center_main_effects")(means);
}

// ------------------------------------------------------------------ initialisation

void init_fit(qv::Args& a) {
    py::object self = a.self();
    // Runs before the settings and data are checked, so a refused refit has already lost the
    // earlier fit's records.
    for (const char* name : kRecords) py::setattr(self, name, py::list());
    py::dict times;
    for (const char* key : kTimeKeys) times[key] = py::int_(0);
    self.attr("time_cost_") = times;
    for (const char* name : kDroppedAtRefit)
        if (py::hasattr(self, name)) py::delattr(self, name);
    // Checked against the class attribute, so a subclass can widen the accepted names. build_net
    // later looks the name up in torch.nn.
    py::object accepted = self.attr("ACTIVATIONS");
    if (!qv::contains(accepted, self.attr("activation_func")))
        qv::raise(PyExc_ValueError, percent("The activation '%s' is not supported. Supported activations are %s.",
                                            py::make_tuple(py::str(self.attr("activation_func")),
                                                           py::repr(builtin("sorted")(accepted)))));
    // This hook comes from the estimator's model base and must have set n_features_in_ by the time
    // it returns, because the lines below and prepare_data read it.
    py::tuple checked = builtin("tuple")(self.attr("_validate_fit_inputs")(a["X"], a["y"], a["sample_weight"]));
    if (py::len(checked) != 3)
        qv::raise(PyExc_ValueError, "_validate_fit_inputs must return (X, y, sample_weight); it returned " +
                                        std::to_string(py::len(checked)) + " values");
    self.attr("clarity_") = py::bool_(qv::greater(self.attr("reg_clarity"), py::int_(0)));
    const bool constrained = py::len(self.attr("mono_increasing_list")) + py::len(self.attr("mono_decreasing_list")) > 0;
    // Needs both a constrained feature and a positive strength. Without either, training skips the
    // penalty and early stopping does not ask for the certificate.
    self.attr("monotonicity_") = py::bool_(constrained && qv::greater(self.attr("reg_mono"), py::int_(0)));
    // The stages raise this running strength; the constructor's reg_mono stays as given.
    self.attr("reg_mono_") = self.attr("reg_mono");
    // Stays false until fit_steps has finished, so a refit that fails halfway reads as unfitted.
    self.attr("is_fitted_") = py::bool_(false);
    // With the count at 0, predict_interaction returns an empty matrix and the rankings skip the
    // pairs until add_interaction has chosen some.
    self.attr("n_interactions_") = py::int_(0);
    self.attr("n_main_effects_") = features_in(self);
    self.attr("interaction_list_") = py::list();
    py::list positions;
    for (long long j = 0; j < n_features(self); ++j) positions.append(py::int_(j));
    self.attr("main_effect_list_") = positions;
    // Seeded before the network is built, so that its initial weights follow random_state.
    models_utils("set_seed")(self.attr("random_state"));
    set_threads(thread_count(self));
    // Preparation must precede the build, which takes the column positions, class counts, scaling
    // values and input box from self.
    self.attr("_prepare_data")(checked[0], checked[1], checked[2], a["stratified"]);
    self.attr("_build_net")();
}

// ------------------------------------------------------------------ the training stages

struct Stage {
    // Also tested directly in the training code: 0 is the main-effect stage, 1 the interaction
    // stage and 2 fine-tuning.
    int index;                 // entry of max_epochs, learning_rates, early_stop_thres
    const char* banner;
    const char* name;          // opens the termination lines
    const char* train_record;
    const char* val_record;
    const char* time_key;
    bool interactions;         // forward and validation with the interactions
};

constexpr Stage kMainStage{0, "#### QvGAMINet Training Stage 1: Main Effect Training ####", "Main effect training",
                           "err_train_main_effect_training_", "err_val_main_effect_training_", "fit_main_effect", false};
constexpr Stage kInteractionStage{1, "#### QvGAMINet Training Stage 2: Interaction Training ####",
                                  "Interaction training", "err_train_interaction_training_",
                                  "err_val_interaction_training_", "fit_interaction", true};
constexpr Stage kTuningStage{2, "#### QvGAMINet Training Stage 3: Fine-tuning ####", "Fine-tuning", "err_train_tuning_",
                             "err_val_tuning_", "fine_tune_all", true};

// The three per-stage settings are sequences of the same layout, so one index selects the entry
// for the running stage.
py::object stage_setting(py::handle self, const char* name, const Stage& stage) {
    return item(self.attr(name), py::int_(stage.index));
}

py::list parameters_of(std::initializer_list<py::object> parts, py::handle module_parameters) {
    py::list out = builtin("list")(module_parameters);
    for (const py::object& part : parts) out.append(part);
    return out;
}

py::object adam(const py::list& parameters, py::handle lr) {
    return torch().attr("optim").attr("Adam")(parameters, "lr"_a = lr);
}

// Includes the output bias. In fine-tuning this is the one optimiser that holds it, so the bias is
// not stepped twice per batch.
py::object main_effect_optimiser(py::handle net, py::handle lr) {
    return adam(parameters_of({net.attr("main_effect_weights"), net.attr("output_bias")},
                              net.attr("main_effect_blocks").attr("parameters")()),
                lr);
}

// The stages' optimisers; in fine-tuning the main-effect one comes first.
std::vector<py::object> stage_optimisers(py::handle self, const Stage& stage) {
    py::object net = self.attr("net_"), lr = stage_setting(self, "learning_rates", stage);
    if (stage.index == 0) return {main_effect_optimiser(net, lr)};
    // The main-effect parameters are in no optimiser here, so the interaction stage leaves them
    // exactly as pruning left them.
    if (stage.index == 1)
        return {adam(parameters_of({net.attr("interaction_weights"), net.attr("output_bias")},
                                   net.attr("interaction_blocks").attr("parameters")()),
                     lr)};
    std::vector<py::object> out{main_effect_optimiser(net, lr)};
    // Without pairs fine-tuning goes on with the main-effect optimiser alone.
    if (qv::greater(self.attr("n_interactions_"), py::int_(0)))
        out.push_back(adam(parameters_of({net.attr("interaction_weights")}, net.attr("interaction_blocks").attr("parameters")()), lr));
    return out;
}

// Batches per epoch: the loader's, at most max_iter_per_epoch.
long long batch_cap(py::handle self) {
    py::object cap = self.attr("max_iter_per_epoch");
    // Zero batches would leave train_epoch dividing 0 by 0 for its mean loss, so the setting is
    // refused up front.
    if (qv::less(cap, py::int_(1)))
        qv::raise(PyExc_ValueError, "max_iter_per_epoch is " + std::string(py::repr(cap)) +
                                        "; every epoch trains on at least one batch, so pass 1 or more");
    // With 8000 training rows and batches of 1000 the loader offers 8 batches, so a cap of 100
    // leaves 8.
    return std::min(as_ll(builtin("len")(self.attr("training_generator_"))), as_ll(cap));
}

// "auto": 5000 x features / (cap x batch_size), truncated, within 5 ... 100.
py::object patience(py::handle self, const Stage& stage, long long cap) {
    py::object setting = stage_setting(self, "early_stop_thres", stage);
    if (!equals(setting, "auto")) return setting;
    // With 8 batches per epoch of 1000 rows, 10 features give 50000 / 8000 = 6.25 and so 6 epochs.
    // One feature gives 0.625, cut to 0 and raised to 5; 200 features give 125, lowered to 100.
    const double quotient = 5000.0 * static_cast<double>(n_features(self)) /
                            (static_cast<double>(cap) * as_double(self.attr("batch_size")));
    const double bounded = std::max(5.0, std::min(100.0, std::trunc(quotient)));
    return py::int_(static_cast<long long>(bounded));
}

bool forward_clarity(py::handle self, const Stage& stage) {
    if (stage.index == 0) return false;
    // In fine-tuning the pair blocks may be missing. The interaction stage needs no such test
    // because stage_runs skips it without them.
    if (stage.index == 2 && !truthy(self.attr("net_").attr("interaction_status"))) return false;
    return truthy(self.attr("clarity_"));
}

// The monotonicity penalty of one batch: the batch's own (left by its
// forward pass) plus that of mono_sample_size uniform points of the input
// box, both times the running strength, back-propagated with the graph
// kept. Each (seed, stage, epoch, batch) draws points of its own.
py::object monotonicity_step(py::handle self, const Stage& stage, long long epoch, long long batch_no) {
    py::object net = self.attr("net_"), strength = self.attr("reg_mono_"), seed = self.attr("random_state");
    // None makes numpy draw its seed from the operating system, so an unseeded model gets
    // different points each time.
    py::object entropy = py::none();
    if (!seed.is_none()) {
        py::list words;
        // Seed 0 in stage index 2, epoch 3, batch 7 gives [0, 2, 3, 7]. The points thus depend on
        // the place in training and not on how many draws came before.
        words.append(seed);
        words.append(py::int_(stage.index));
        words.append(py::int_(epoch));
        words.append(py::int_(batch_no));
        entropy = words;
    }
    py::object rng = np().attr("random").attr("default_rng")(entropy);
    // Must be read before the forward pass below, which replaces mono_loss on the network. The
    // product keeps the batch's graph, so the gradient can still flow back through it.
    py::object penalty = strength * net.attr("mono_loss");
    // Drawn from the observed box on the raw scale, so the constraint also acts in regions where
    // the batch has no rows.
    py::object points = rng.attr("uniform")(host(self.attr("min_value_")), host(self.attr("max_value_")),
                                            "size"_a = py::make_tuple(self.attr("mono_sample_size"),
                                                                      py::len(self.attr("max_value_"))));
    net(device_tensor(self, points), "sample_weight"_a = py::none(), "main_effect"_a = true,
        "interaction"_a = stage.interactions, "clarity"_a = stage.index > 0 && truthy(self.attr("clarity_")),
        "monotonicity"_a = true);
    penalty = penalty + strength * net.attr("mono_loss");
    // The graph is retained because the data loss of the same batch is back-propagated after this,
    // through the same forward pass.
    penalty.attr("backward")("retain_graph"_a = true);
    return penalty;
}

struct EpochResult {
    double train_loss;
    // Belongs to the epoch's last batch and serves the printed line alone; it is 0.0 when the
    // penalty is off.
    py::object mono_penalty;
};

EpochResult train_epoch(py::handle self, const Stage& stage, std::vector<py::object>& optimisers, long long epoch,
                        long long cap) {
    py::object net = self.attr("net_"), device = self.attr("device");
    const bool mono = truthy(self.attr("monotonicity_"));
    const bool clarity = forward_clarity(self, stage);
    net.attr("train")();
    double rows = 0.0, total = 0.0;
    py::object mono_penalty = py::float_(0.0);
    long long batch_no = 0;
    for (py::handle entry : self.attr("training_generator_")) {
        // Tested before the batch is used, so exactly cap batches are trained on and the rest of
        // the loader's pass is dropped.
        if (batch_no >= cap) break;
        py::tuple batch = py::reinterpret_borrow<py::tuple>(entry);
        // Clears the parameters these optimisers hold and no others. In the interaction stage the
        // main effects are in none of them; whatever gradients they gather are never applied, and
        // fine-tuning clears them before its first pass.
        for (py::object& opt : optimisers) opt.attr("zero_grad")("set_to_none"_a = true);
        py::object x = batch[0].attr("to")(device);
        py::object y = batch[1].attr("to")(device).attr("reshape")(-1), w = batch[2].attr("to")(device).attr("reshape")(-1);
        py::object pred = net(x, "sample_weight"_a = w, "main_effect"_a = true, "interaction"_a = stage.interactions,
                              "clarity"_a = clarity, "monotonicity"_a = mono)
                              .attr("reshape")(-1);
        if (stage.index > 0) {
            py::object clarity_term = self.attr("reg_clarity") * net.attr("clarity_loss");
            // Gradients from the up to three backward calls of a batch add up until the optimisers
            // step. The graph is kept because the later calls go through the same forward pass.
            clarity_term.attr("backward")("retain_graph"_a = true);
            // In fine-tuning the clarity term moves the interactions only.
            if (stage.index == 2) optimisers.front().attr("zero_grad")("set_to_none"_a = true);
        }
        // Comes after the clarity term for two reasons: its forward pass replaces the penalties
        // stored on the network, and the clearing above would wipe the main effects' monotonicity
        // gradients.
        if (mono) mono_penalty = monotonicity_step(self, stage, epoch, batch_no);
        py::object loss = torch().attr("mean")(self.attr("loss_fn")(pred, y) * w);
        // The last backward pass over this graph, so it need not be retained. The steps follow
        // once the penalties and the data loss have all contributed.
        loss.attr("backward")();
        for (py::object& opt : optimisers) opt.attr("step")();
        const double count = static_cast<double>(as_ll(item(x.attr("shape"), py::int_(0))));
        rows += count;
        // Only the data loss is summed; the penalties steer the gradients but do not appear in the
        // recorded curve. The row count weights a shorter last batch correctly.
        total += scalar(loss) * count;
        ++batch_no;
    }
    net.attr("eval")();
    return {total / rows, mono_penalty};
}

// The last batch's penalty as a number (a tensor, or 0.0 before any batch).
double scalar_or_number(py::handle value) {
    if (truthy(torch().attr("is_tensor")(value))) return scalar(value);
    return as_double(value);
}

// Returns before formatting when nothing is printed, which also avoids reading the penalty tensor
// back from the device.
void epoch_line(py::handle self, long long epoch, double train, py::handle validation, py::handle penalty) {
    if (!truthy(self.attr("verbose"))) return;
    if (truthy(self.attr("monotonicity_")))
        say(self, percent("Epoch %d: Train loss %0.4f, Validation loss %0.4f, Monotonicity loss %0.4f",
                          py::make_tuple(epoch, train, validation, py::float_(scalar_or_number(penalty)))));
    else
        say(self, percent("Epoch %d: Train loss %0.4f, Validation loss %0.4f", py::make_tuple(epoch, train, validation)));
}

// The early-return tests of each stage, before anything is printed or timed.
bool stage_runs(py::handle self, const Stage& stage) {
    if (stage.index == 1 && !truthy(self.attr("net_").attr("interaction_status"))) return false;
    // A max_epochs entry of 0 skips the stage altogether, including wrap_up, so the norms keep the
    // values measured before it.
    return qv::greater(stage_setting(self, "max_epochs", stage), py::int_(0));
}

void wrap_up(py::handle self, const Stage& stage) {
    // The main-effect stage measures the main effects, the interaction stage the pairs, and
    // fine-tuning both, since it moves both blocks.
    if (stage.index != 1) measure_and_center(self, false);
    if (stage.index != 0 && qv::greater(self.attr("n_interactions_"), py::int_(0))) measure_and_center(self, true);
    release_cache();
}

// The one loop of the three stages: epochs of at most `cap` shuffled
// batches, early stopping once the epochs since the last strict
// improvement of the validation loss exceed the patience, unless the
// monotonicity certificate fails, which raises the running strength by 1.2
// (at most 100000) and trains on. The last epoch's parameters stay.
void run_stage(py::handle self, const Stage& stage) {
    if (!stage_runs(self, stage)) return;
    say(self, stage.banner);
    py::object start = now();
    // New optimisers per stage, so no momentum is carried from one stage to the next.
    std::vector<py::object> optimisers = stage_optimisers(self, stage);
    const long long cap = batch_cap(self);
    py::object wait = patience(self, stage, cap);
    const bool mono = truthy(self.attr("monotonicity_"));
    const long long epochs = as_ll(stage_setting(self, "max_epochs", stage));
    double best = kInf;
    long long last_improvement = 0;
    bool stopped = false;
    for (long long epoch = 0; epoch < epochs; ++epoch) {
        EpochResult result = train_epoch(self, stage, optimisers, epoch, cap);
        // Goes through the attribute, and includes the interactions exactly when the stage trains
        // with them.
        py::object validation = self.attr("_evaluate")(true, stage.interactions);
        self.attr(stage.train_record).attr("append")(py::float_(result.train_loss));
        self.attr(stage.val_record).attr("append")(validation);
        epoch_line(self, epoch, result.train_loss, validation, result.mono_penalty);
        const double val = as_double(validation);
        // An equal loss is no improvement. The patience therefore also runs out on a plateau.
        if (val < best) {
            best = val;
            last_improvement = epoch;
        }
        // With a patience of 5 and the last improvement at epoch 10, epochs 11 to 15 go on and
        // epoch 16, at a distance of 6, reaches the stopping test.
        if (!qv::greater(py::int_(epoch - last_improvement), wait)) continue;
        say(self, std::string(stage.name) + " is terminated as validation loss stops decreasing.");
        // The certificate is costly and is asked only once the patience has run out. Without
        // constraints the stage stops at once.
        if (!mono || truthy(self.attr("certify_mono")())) {
            stopped = true;
            break;
        }
        // last_improvement is not reset, so after a failed certificate each further epoch without
        // improvement tests again and raises the strength again: 0.1, 0.12, 0.144 and so on. The
        // raised value also carries over to the later stages; init_fit is where it returns to
        // reg_mono.
        self.attr("reg_mono_") = builtin("min")(py::object(self.attr("reg_mono_")) * py::float_(1.2), py::float_(kMonoCap));
    }
    if (!stopped) say(self, std::string(stage.name) + " is terminated as max_epoch is reached.");
    wrap_up(self, stage);
    record_time(self, stage.time_key, start);
}

// ------------------------------------------------------------------ pruning

struct Pruning {
    // Names of methods and attributes that prune looks up on self or net_, so one routine serves
    // both effect kinds.
    const char* rank;
    const char* switcher;
    const char* val_record;
    const char* active_record;
    const char* time_key;
    bool interactions;
};

constexpr Pruning kMainPruning{"_get_main_effect_rank", "main_effect_switcher", "main_effect_val_loss_",
                               "active_main_effect_index_", "prune_main_effect", false};
constexpr Pruning kInteractionPruning{"_get_interaction_rank", "interaction_switcher", "interaction_val_loss_",
                                      "active_interaction_index_", "prune_interaction", true};

// Assigning to data swaps the values without autograd seeing it. A mask has one row per effect and
// one column, the shape of the switcher.
void write_switcher(py::handle self, const Pruning& kind, py::handle mask) {
    self.attr("net_").attr(kind.switcher).attr("data") = device_tensor(self, mask);
}

py::object mask_of(long long count, py::handle on) {
    py::object mask = np().attr("zeros")(py::make_tuple(count, 1), "dtype"_a = "float32");
    // For 4 effects and indices 2 and 0 the column becomes 1, 0, 1, 0. An empty index array leaves
    // zeros throughout; rank_norms returns int64, so the empty slice remains a valid index.
    mask[py::make_tuple(on, py::int_(0))] = py::float_(1.0);
    return mask;
}

// Position of the smallest loss (the first on ties; a NaN is never the
// smallest); then, when that loss is positive, the first position within
// the relative tolerance of it.
long long chosen_count(const std::vector<double>& losses, double tolerance) {
    long long best_idx = 0;
    double best = kInf;
    for (std::size_t k = 0; k < losses.size(); ++k)
        if (losses[k] < best) {
            best = losses[k];
            best_idx = static_cast<long long>(k);
        }
    // The relative test divides by the best loss, which means nothing for a zero or negative one,
    // so the minimum itself is kept then.
    if (!(best > 0)) return best_idx;
    // Losses 1.0, 0.5, 0.402 and 0.4 with tolerance 0.01 pick position 2, because 0.402 / 0.4 - 1
    // = 0.005. With tolerance 0 the strict comparison fails even for the minimum, and the fallback
    // below returns it.
    for (std::size_t k = 0; k < losses.size(); ++k)
        if (losses[k] / best - 1.0 < tolerance) return static_cast<long long>(k);
    return best_idx;
}

// Switch the effects on in rank order, measuring the validation loss of
// the top 0, 1, ..., all of them, and keep the count chosen by the loss.
void prune(py::handle self, const Pruning& kind, long long count) {
    py::object start = now();
    py::list losses;
    // The list is stored first and filled through the same reference, so the attribute grows as
    // the losses are measured.
    self.attr(kind.val_record) = losses;
    // Effects from the largest variance share down, as column or pair positions.
    py::object order = item(self.attr(kind.rank)(), py::int_(0));
    std::vector<double> values;
    auto measure = [&] {
        py::object loss = self.attr("_evaluate")(true, kind.interactions);
        losses.append(loss);
        values.push_back(as_double(loss));
    };
    // The first measurement has every effect off, so values[k] is the loss with the k strongest
    // effects on and the chosen position is directly the number to keep. Three effects take four
    // evaluations.
    write_switcher(self, kind, np().attr("zeros")(py::make_tuple(count, 1), "dtype"_a = "float32"));
    measure();
    for (long long idx = 0; idx < count; ++idx) {
        write_switcher(self, kind, mask_of(count, item(order, py::slice(0, idx + 1, 1))));
        measure();
    }
    const long long kept = chosen_count(values, as_double(self.attr("loss_threshold")));
    // May be empty, when no effect improves the loss enough. The screener under heredity then
    // finds no candidate pairs.
    py::object active = item(order, py::slice(0, kept, 1));
    self.attr(kind.active_record) = active;
    // Needed because the loop ended with every effect switched on.
    write_switcher(self, kind, mask_of(count, active));
    // The switcher is a fixed mask from here on and must not collect gradients in the later
    // stages.
    self.attr("net_").attr(kind.switcher).attr("requires_grad") = py::bool_(false);
    record_time(self, kind.time_key, start);
}

// ------------------------------------------------------------------ interaction screening and blocks

py::object host_cat(py::handle first, py::handle second, bool rows) {
    // Feature matrices are stacked by rows, targets and weights flattened and joined. Both forms
    // put the first argument's rows first, so x, y and w stay aligned.
    py::object joined = rows ? torch().attr("vstack")(py::make_tuple(first, second))
                             : torch().attr("cat")(py::make_tuple(first.attr("reshape")(-1), second.attr("reshape")(-1)));
    return host(joined).attr("astype")("float32");
}

// Keeps the first occurrence, so forced pairs placed in front hold their places when the screener
// names them again.
py::list distinct(const py::list& pairs) {
    py::list out;
    for (py::handle pair : pairs)
        if (!qv::contains(out, pair)) out.append(pair);
    return out;
}

py::list first_pairs(py::handle screened, long long from, long long count) {
    py::list out;
    const long long size = static_cast<long long>(py::len(screened));
    // The window is clipped to the list, so asking past the end returns fewer pairs or none.
    for (long long k = std::max(from, 0LL); k < std::min(from + count, size); ++k) out.append(item(screened, py::int_(k)));
    return out;
}

py::list joined(const py::list& a, const py::list& b) {
    py::list out = builtin("list")(a);
    for (py::handle pair : b) out.append(pair);
    return out;
}

void add_interaction(py::handle self) {
    py::object start = now();
    py::tuple train = py::tuple(self.attr("training_generator_").attr("tensors"));
    py::tuple val = py::tuple(self.attr("validation_generator_").attr("tensors"));
    // Screening uses training and validation rows together, unlike the teachers, which see the
    // training rows alone.
    py::object x = host_cat(train[0], val[0], true), y = host_cat(train[1], val[1], false), w = host_cat(train[2], val[2], false);
    // Scores come from the main effects only, so the screener measures what a pair adds on top of
    // them.
    py::object scores = host(self.attr("get_raw_output")(x, true, false)).attr("astype")("float32");
    py::object screened = self.attr("_get_interaction_list")(x, y, w, scores);

    const long long p = n_features(self);
    py::list forced = builtin("list")(self.attr("include_interaction_list_index_"));
    // With 5 features there are 10 possible pairs, so interact_num 10 plus 2 forced pairs is cut
    // from 12 to 10, and take below becomes 10 - 2 = 8.
    const long long cap = std::min(as_ll(self.attr("interact_num")) + static_cast<long long>(py::len(forced)), p * (p - 1) / 2);
    const long long take = std::max(cap - static_cast<long long>(py::len(self.attr("include_interaction_list"))), 0LL);
    py::list pairs = distinct(joined(forced, first_pairs(screened, 0, take)));
    // A forced pair that is also among the first screened ones leaves room. In the example above,
    // one such overlap gives 9 distinct pairs, and one more is taken from position 8 of the
    // screened list.
    const long long deficit = cap - static_cast<long long>(py::len(pairs));
    if (deficit > 0) pairs = distinct(joined(pairs, first_pairs(screened, take, deficit)));

    self.attr("interaction_list_") = pairs;
    // Must be set before predict_interaction is called below, which returns an empty matrix while
    // the count is 0.
    self.attr("n_interactions_") = py::int_(py::len(pairs));
    py::object net = self.attr("net_");
    net.attr("init_interaction_blocks")(pairs);
    if (truthy(net.attr("interaction_status"))) {
        py::object outputs = self.attr("predict_interaction")(train[0]);
        // Starting variances for the ranking, in case both the warm start and the interaction
        // stage are skipped.
        self.attr("interaction_norm_") = np().attr("var")(outputs, "axis"_a = 0);
        release_cache();
    }
    record_time(self, "add_interaction", start);
}

// Candidate pairs (i < j, lexicographic) touching the active set, measured
// by the screener with the main effects' output as starting score, returned
// strongest first (a stable sort: equal strengths keep the screener's order).
py::object interaction_screening(py::handle self, py::handle x, py::handle y, py::handle w, py::handle scores) {
    const long long p = n_features(self);
    // Without heredity all features count as active from the start; with it, just those that
    // main-effect pruning kept.
    std::vector<bool> active(static_cast<std::size_t>(p), !truthy(self.attr("heredity")));
    bool any = !truthy(self.attr("heredity")) && p > 0;
    if (truthy(self.attr("heredity")))
        for (py::handle j : self.attr("active_main_effect_index_")) {
            // The checked access throws on an index outside the features instead of writing past
            // the vector.
            active.at(static_cast<std::size_t>(as_ll(j))) = true;
            any = true;
        }
    // Nothing to measure, so the screener is not imported and the step's time stays 0. Forced
    // pairs are added by the caller and do not depend on this.
    if (!any) return py::list();
    py::object start = now();
    py::list candidates;
    // One active member is enough: with 4 features and feature 1 active, the candidates are (0,
    // 1), (1, 2) and (1, 3).
    for (long long i = 0; i < p; ++i)
        for (long long j = i + 1; j < p; ++j)
            if (active[static_cast<std::size_t>(i)] || active[static_cast<std::size_t>(j)]) candidates.append(py::make_tuple(i, j));
    py::list types;
    for (py::handle type : self.attr("feature_types_")) types.append(py::str(equals(type, "numerical") ? "continuous" : "nominal"));
    // Decides the screener's objective, so the strengths are measured on the loss family of the
    // task.
    const bool classifier = truthy(qv::import_from("sklearn.base", "is_classifier")(self));
    py::object measure = qv::import_from("quorvel.models.gaminet.interaction_screening._measure_interactions",
                                         "measure_interactions");
    py::object items = measure(x, y, "interactions"_a = candidates, "init_score"_a = scores, "sample_weight"_a = w,
                               "feature_names"_a = self.attr("feature_names_"), "feature_types"_a = types,
                               "objective"_a = classifier ? "log_loss" : "rmse");
    py::object ordered = builtin("sorted")(items, "key"_a = qv::import("operator").attr("itemgetter")(1), "reverse"_a = true);
    py::list pairs;
    for (py::handle entry : ordered) {
        py::object pair = item(entry, py::int_(0));
        // Rebuilt as tuples of plain integers so that they compare equal to the forced pairs when
        // duplicates are removed.
        pairs.append(py::make_tuple(as_ll(item(pair, py::int_(0))), as_ll(item(pair, py::int_(1)))));
    }
    record_time(self, "get_interaction_list", start);
    return pairs;
}

// ------------------------------------------------------------------ warm starts

py::object mse_per_row() { return torch().attr("nn").attr("MSELoss")("reduction"_a = "none"); }

// Distil a target into subnetwork idx of `subnet` by Adam (lr 0.01) on
// shuffled batches of min(batch_size, rows // 5) rows, stopping once the
// epochs since the last strict fall of the training loss exceed the
// threshold. The other subnetworks get zero gradients, which a fresh Adam
// leaves exactly unchanged.
void fit_individual_subnet(qv::Args& a) {
    py::object self = a.self(), subnet = a["subnet"], idx = a["idx"], loss_fn = a["loss_fn"], net = self.attr("net_");
    // The optimiser holds the parameters of all subnetworks in the block and has to be new for
    // each call: momentum left from another subnetwork's fit would keep moving that one.
    py::object opt = adam(builtin("list")(subnet.attr("parameters")()), py::float_(0.01));
    py::object x = device_tensor(self, a["x"]), y = device_tensor(self, a["y"]);
    py::object rows = item(x.attr("shape"), py::int_(0));
    // 1000 points give min(200, 200) = 200, while 400 points give 80, so the default batch size
    // still leaves five batches per epoch on small samples.
    py::object batch = min_object(a["batch_size"], qv::floor_divide(rows, py::int_(5)));
    py::object batches = loader(py::make_tuple(x, y), batch, true);
    const long long epochs = as_ll(a["max_epochs"]);
    py::object threshold = a["early_stop_thres"];
    double best = kInf;
    long long last_improvement = 0;
    for (long long epoch = 0; epoch < epochs; ++epoch) {
        net.attr("train")();
        double seen = 0.0, total = 0.0;
        for (py::handle entry : batches) {
            py::tuple part = py::reinterpret_borrow<py::tuple>(entry);
            opt.attr("zero_grad")("set_to_none"_a = true);
            // Only subnetwork idx is evaluated, on inputs already cut to its own columns.
            py::object pred = subnet.attr("individual_forward")(part[0], idx).attr("reshape")(-1);
            py::object loss = torch().attr("mean")(loss_fn(pred, part[1].attr("reshape")(-1)));
            loss.attr("backward")();
            opt.attr("step")();
            const double count = static_cast<double>(as_ll(item(part[0].attr("shape"), py::int_(0))));
            seen += count;
            total += scalar(loss) * count;
        }
        net.attr("eval")();
        const double epoch_loss = total / seen;
        if (epoch_loss < best) {
            best = epoch_loss;
            last_improvement = epoch;
        }
        // Judged on the training loss, as the points are simulated and there is no held-out part.
        // The last parameters stay, not the best ones.
        if (qv::greater(py::int_(epoch - last_improvement), threshold)) break;
    }
}

double bound(py::handle self, const char* which, long long column) {
    return scalar(item(self.attr(which), py::int_(column)));
}

// Column c as the networks see it: (value - mu) / std under normalize.
py::object standardised(py::handle self, py::handle values, long long c) {
    // Without normalize the stored centre is 0 and the scale 1, so returning the values directly
    // gives the same result.
    if (!truthy(self.attr("normalize"))) return py::reinterpret_borrow<py::object>(values);
    return (py::reinterpret_borrow<py::object>(values) - py::float_(bound(self, "mu_list_", c))) /
           py::float_(bound(self, "std_list_", c));
}

void add_to_output_bias(py::handle self, py::handle intercept) {
    without_grad([&] {
        py::object bias = self.attr("net_").attr("output_bias");
        // Adds to the bias already there instead of replacing it. The reshape lets a scalar
        // intercept fit the one-element bias.
        bias.attr("add_")(device_tensor(self, np().attr("asarray")(intercept).attr("reshape")(-1)));
        return py::none();
    });
}

py::tuple teacher(py::handle self, const char* hook) {
    py::tuple answer = builtin("tuple")(self.attr(hook)());
    // A hook that returns something else is named in the error, which is easier to trace than a
    // failed index further on.
    if (py::len(answer) != 2)
        qv::raise(PyExc_ValueError, std::string(hook) + " must return (surrogate_estimator, intercept); it returned " +
                                        std::to_string(py::len(answer)) + " values");
    return answer;
}

// Each task reseeds torch's global generator (the distillation's batch
// order) and starts a numpy generator from random_state, on one thread.
py::object seeded_task_generator(py::handle self) {
    // Reseeding per subnetwork makes its points and batch order independent of how many were
    // fitted before it. The thread count is left at 1 and the warm-start routines set it back.
    set_threads(py::int_(1));
    torch().attr("manual_seed")(self.attr("random_state"));
    return np().attr("random").attr("default_rng")(self.attr("random_state"));
}

py::object subnet_curve(py::handle subnet, py::handle inputs, py::handle idx) {
    return without_grad([&] { return host(subnet.attr("individual_forward")(inputs, idx)).attr("reshape")(-1); });
}

py::dict curve_record(py::handle x, py::handle gam, py::handle gaminet) {
    py::dict record;
    record["x"] = x;
    record["gam"] = gam;
    record["gaminet"] = gaminet;
    return record;
}

py::dict init_main_effect(py::handle self, py::handle surrogate, long long column_index, long long position) {
    py::object rng = seeded_task_generator(self);
    const long long p = n_features(self), n = as_ll(self.attr("mlp_sample_size"));
    const double low = bound(self, "min_value_", column_index), high = bound(self, "max_value_", column_index);
    // The other columns stay 0, as the teacher's function for this column depends on this column
    // alone.
    py::object simu_xx = np().attr("zeros")(py::make_tuple(n, p));
    // Drawn on the raw scale between the observed bounds and standardised when stored, the scale
    // the teacher was fitted on.
    py::object draws = rng.attr("uniform")(low, high, n);
    simu_xx[py::make_tuple(all_rows(), column_index)] = standardised(self, draws, column_index);
    // The teacher's list is indexed by column in X, while the subnetwork below is addressed by its
    // position among the numerical features.
    py::object simu_yy = item(surrogate, py::int_(column_index))(simu_xx);
    py::object subnet = self.attr("net_").attr("main_effect_blocks").attr("nsubnets");
    // A slice instead of a plain index keeps the column two-dimensional, the shape the subnetwork
    // takes.
    self.attr("_fit_individual_subnet")(item(simu_xx, py::make_tuple(all_rows(), py::slice(column_index, column_index + 1, 1))),
                                        simu_yy, subnet, position, mse_per_row());
    // The diagnostic curves on the scale the teacher and the subnetwork were fitted on.
    py::object grid = np().attr("linspace")(low, high, 100);
    py::object scaled = standardised(self, grid, column_index);
    py::object gam_input = np().attr("zeros")(py::make_tuple(100, p));
    gam_input[py::make_tuple(all_rows(), column_index)] = scaled;
    py::object gaminet_input = device_tensor(self, scaled.attr("reshape")(-1, 1));
    // The record shows the raw grid on the x axis although both curves were computed from its
    // standardised values.
    return curve_record(grid, item(surrogate, py::int_(column_index))(gam_input), subnet_curve(subnet, gaminet_input, py::int_(position)));
}

long long position_in(py::handle list, py::handle value) { return as_ll(list.attr("index")(value)); }

void warm_start_main_effect(py::handle self) {
    if (!truthy(self.attr("warm_start"))) return;
    say(self, "###############Run Warm Initialization for Main Effect###############");
    py::object start = now();
    py::dict records;
    // Stored before it is filled, so the attribute and the local name refer to the same
    // dictionary.
    self.attr("warm_init_main_effect_data_") = records;
    py::tuple answer = teacher(self, "_build_teacher_main_effect");
    py::object surrogate = answer[0];
    // The surrogate's effects leave out its constant part, so the intercept goes into the output
    // bias; the centring at the end then adds the effects' means on top.
    add_to_output_bias(self, answer[1]);
    set_threads(thread_count(self));
    std::vector<std::pair<long long, py::dict>> numerical;
    long long position = 0;
    // Walks two numberings together: idx is the column in X and position the place in the
    // numerical block.
    for (py::handle idx : self.attr("nfeature_index_list_")) numerical.emplace_back(as_ll(idx), init_main_effect(self, surrogate, as_ll(idx), position++));
    for (auto& [idx, record] : numerical) records[py::int_(idx)] = record;
    // Categorical features: class c's bias is the teacher's effect at code c.
    const long long p = n_features(self);
    py::list cindex = self.attr("cfeature_index_list_");
    for (std::size_t i = 0; i < py::len(cindex); ++i) {
        const long long idx = as_ll(cindex[i]), K = as_ll(item(self.attr("num_classes_list_"), py::int_(i)));
        py::object codes = np().attr("arange")(K, "dtype"_a = "float64");
        py::object inputs = np().attr("zeros")(py::make_tuple(K, p));
        // Codes go in unscaled, which agrees with the teacher's input because categorical columns
        // have centre 0 and scale 1. Three classes give three rows holding 0, 1 and 2 in this
        // column.
        inputs[py::make_tuple(all_rows(), idx)] = codes;
        py::object simu_yy = item(surrogate, py::int_(idx))(inputs);
        without_grad([&] {
            py::object values = device_tensor(self, np().attr("asarray")(simu_yy).attr("reshape")(K, 1));
            // No distillation is needed: one value per class describes the effect completely, so
            // it is copied. That is also why the record below holds the same curve twice.
            item(self.attr("net_").attr("main_effect_blocks").attr("csubnets").attr("class_bias"), py::int_(i)).attr("copy_")(values);
            return py::none();
        });
        records[py::int_(idx)] = curve_record(codes, simu_yy, simu_yy);
    }
    // The numerical tasks left torch on one thread, and the training stage that follows would
    // inherit that.
    set_threads(thread_count(self));
    measure_and_center(self, false);
    release_cache();
    record_time(self, "warm_start_main_effect", start);
}

struct Member {
    py::object input;   // the subnetwork's columns of this member
    py::object grid;    // raw values of the diagnostic grid
};

// Searches the list of categorical columns, so c is a column in X, not a block position.
bool is_categorical(py::handle self, long long c) { return qv::contains(self.attr("cfeature_index_list_"), py::int_(c)); }

long long class_count(py::handle self, long long c) {
    // Class counts are stored by categorical position, so the column is translated first. A
    // numerical column is not in the list and would raise.
    return as_ll(item(self.attr("num_classes_list_"), py::int_(position_in(self.attr("cfeature_index_list_"), py::int_(c)))));
}

// Picks rows of the identity matrix: codes 2 and 0 with K = 3 give (0, 0, 1) and (1, 0, 0).
py::object one_hot(py::handle codes, long long K) {
    return item(np().attr("eye")(K, "dtype"_a = "float32"), np().attr("asarray")(codes).attr("astype")("int64"));
}

// The member's simulated column (written into simu_xx), its network input
// and its grid: K codes 0 ... K-1 for a categorical member, 20 points of the
// recorded range for a numerical one.
Member simulate_member(py::handle self, py::handle rng, py::handle simu_xx, long long c) {
    const long long n = as_ll(self.attr("mlp_sample_size"));
    const double low = bound(self, "min_value_", c), high = bound(self, "max_value_", c);
    if (is_categorical(self, c)) {
        const long long K = class_count(self, c);
        // The upper end of integers is exclusive, so codes observed from 0 to 3 are drawn with 0
        // and 4.
        py::object codes = rng.attr("integers")(static_cast<long long>(low), static_cast<long long>(high) + 1, n);
        // The teacher receives the code itself, while the subnetwork receives its one-hot form
        // from the return value.
        simu_xx[py::make_tuple(all_rows(), c)] = codes;
        return {one_hot(codes, K), np().attr("arange")(K, "dtype"_a = "float64")};
    }
    py::object values = standardised(self, rng.attr("uniform")(low, high, n), c);
    // For a numerical member, teacher and subnetwork see the same standardised values.
    simu_xx[py::make_tuple(all_rows(), c)] = values;
    return {np().attr("asarray")(values).attr("reshape")(-1, 1), np().attr("linspace")(low, high, 20)};
}

// A member's grid column as the network takes it.
py::object member_input(py::handle self, py::handle values, long long c) {
    if (is_categorical(self, c)) return one_hot(values, class_count(self, c));
    return np().attr("asarray")(standardised(self, values, c)).attr("reshape")(-1, 1);
}

// Fills a pair's columns with zeros up to the block's common input width. A numerical member with
// a three-class one uses 1 + 3 = 4 columns, so a width of 6 adds 2.
py::object padded(const py::list& parts, py::handle rows, long long width) {
    long long used = 0;
    for (py::handle part : parts) used += as_ll(item(part.attr("shape"), py::int_(1)));
    py::list all = builtin("list")(parts);
    if (used < width) all.append(np().attr("zeros")(py::make_tuple(rows, width - used)));
    return np().attr("hstack")(all);
}

py::dict init_interaction(py::handle self, py::handle surrogate, long long i, long long idx1, long long idx2) {
    py::object rng = seeded_task_generator(self);
    const long long p = n_features(self), n = as_ll(self.attr("mlp_sample_size"));
    py::object blocks = self.attr("net_").attr("interaction_blocks");
    const long long width = as_ll(blocks.attr("max_n_inputs"));
    py::object simu_xx = np().attr("zeros")(py::make_tuple(n, p));
    // Both members draw from one generator, so swapping these two calls would change the simulated
    // points.
    Member first = simulate_member(self, rng, simu_xx, idx1);
    Member second = simulate_member(self, rng, simu_xx, idx2);
    py::list inputs;
    inputs.append(first.input);
    inputs.append(second.input);
    py::object xx = padded(inputs, py::int_(n), width);
    // Here i is the pair's position in interaction_list_, which numbers the teacher's functions
    // and the subnetworks alike.
    py::object yy = item(surrogate, py::int_(i))(simu_xx);
    py::object subnet = blocks.attr("subnets");
    self.attr("_fit_individual_subnet")(xx, yy, subnet, i, mse_per_row());

    // Grid rows: the first member's value runs fastest.
    const long long g1 = static_cast<long long>(py::len(first.grid)), g2 = static_cast<long long>(py::len(second.grid));
    // With a grid 1, 2 and b grid 5, 6, 7, a becomes 1, 2, 1, 2, 1, 2 and b becomes 5, 5, 6, 6, 7,
    // 7, so all 6 combinations appear once.
    py::object a = np().attr("tile")(first.grid, g2), b = np().attr("repeat")(second.grid, g1);
    py::object gam_input = np().attr("zeros")(py::make_tuple(g1 * g2, p));
    // Categorical members pass their codes and numerical ones their standardised values, matching
    // what the teacher was fitted on.
    gam_input[py::make_tuple(all_rows(), idx1)] = is_categorical(self, idx1) ? a : standardised(self, a, idx1);
    gam_input[py::make_tuple(all_rows(), idx2)] = is_categorical(self, idx2) ? b : standardised(self, b, idx2);
    py::list grid_inputs;
    grid_inputs.append(member_input(self, a, idx1));
    grid_inputs.append(member_input(self, b, idx2));
    py::object gaminet_input = device_tensor(self, padded(grid_inputs, py::int_(g1 * g2), width));
    return curve_record(np().attr("column_stack")(py::make_tuple(a, b)), item(surrogate, py::int_(i))(gam_input),
                        subnet_curve(subnet, gaminet_input, py::int_(i)));
}

void warm_start_interaction(py::handle self) {
    // Also skipped when no pair was chosen; the teacher is then not asked at all.
    if (!truthy(self.attr("net_").attr("interaction_status")) || !truthy(self.attr("warm_start"))) return;
    say(self, "###############Run Warm Initialization for Interaction###############");
    py::object start = now();
    py::dict records;
    self.attr("warm_init_interaction_data_") = records;
    // The teacher reads the current main-effect output and interaction_list_, so this step must
    // follow add_interaction.
    py::tuple answer = teacher(self, "_build_teacher_interaction");
    py::object surrogate = answer[0];
    add_to_output_bias(self, answer[1]);
    std::vector<py::dict> made;
    long long i = 0;
    for (py::handle pair : self.attr("interaction_list_")) {
        made.push_back(init_interaction(self, surrogate, i, as_ll(item(pair, py::int_(0))), as_ll(item(pair, py::int_(1)))));
        ++i;
    }
    set_threads(thread_count(self));
    for (std::size_t k = 0; k < made.size(); ++k) records[py::int_(k)] = made[k];
    // Centres the pairs only; the main effects were not changed by this step.
    measure_and_center(self, true);
    release_cache();
    record_time(self, "warm_start_interaction", start);
}

// ------------------------------------------------------------------ driver

constexpr const char* kSteps[] = {"_warm_start_main_effect", "_fit_main_effect", "_prune_main_effect",
                                  "_add_interaction",        "_warm_start_interaction", "_fit_interaction",
                                  "_prune_interaction",      "_fine_tune_all"};

py::object fit_steps(py::handle self) {
    // Gradients on whatever the caller's mode: a fit run under no_grad trains too.
    qv::with_context(torch().attr("enable_grad")(), [&] {
        // Steps are called by attribute name, so a subclass can replace one. The order is
        // required: the screener reads the active main effects left by pruning, and the
        // interaction warm start needs the blocks that the add step creates.
        for (const char* step : kSteps) self.attr(step)();
        return py::none();
    });
    py::object pairs = builtin("list")(self.attr("time_cost_").attr("items")());
    // From here time_cost_ is a list of (step, seconds) with the longest first, no longer a
    // dictionary, so record_time cannot be used until init_fit sets it up anew.
    self.attr("time_cost_") =
        builtin("sorted")(pairs, "key"_a = qv::import("operator").attr("itemgetter")(1), "reverse"_a = true);
    // Set last, after every step has returned, since __sklearn_is_fitted__ reads this mark.
    self.attr("is_fitted_") = py::bool_(true);
    return py::reinterpret_borrow<py::object>(self);
}

py::object guarded_fit(qv::Args& a) {
    py::object self = a.self();
    // The context wraps preparation as well as training, because both seed the global generators
    // and set the thread count. It is left on an exception too, as Python context managers are.
    return qv::with_context(models_utils("PreservedRandomState")(), [&] {
        self.attr("_init_fit")(a["X"], a["y"], a["sample_weight"], a["stratified"]);
        return self.attr("_fit")();
    });
}

// ------------------------------------------------------------------ effects

void extract_model_info(py::handle self, py::handle names) {
    // Builds the table that predict_effect searches. init_fit removes it at a refit, so this has
    // to be called again before effects are asked for.
    py::dict main, pairs, effects;
    effects["main_effect"] = main;
    effects["interaction"] = pairs;
    self.attr("quorvel_effects_") = effects;
    self.attr("quorvel_intercept_") = host(self.attr("net_").attr("output_bias")).attr("astype")("float32");
    for (long long j = 0; j < n_features(self); ++j) {
        py::dict entry;
        // A main effect is stored as a one-element tuple so that it compares in the same way as a
        // pair.
        entry["fidx"] = py::make_tuple(j);
        main[item(names, py::int_(j))] = entry;
    }
    long long k = 0;
    for (py::handle pair : self.attr("interaction_list_")) {
        py::object a = item(pair, py::int_(0)), b = item(pair, py::int_(1));
        py::object key = item(names, a) + py::str(" & ") + item(names, b);
        py::dict entry;
        entry["fidx"] = py::make_tuple(a, b);
        // The pair's column in predict_interaction, which follows the order of interaction_list_
        // and not the feature positions.
        entry["interaction_idx"] = py::int_(k++);
        pairs[key] = entry;
    }
}

py::object predict_effect(py::handle self, py::handle given_fidx, py::handle X) {
    // Brings the accepted forms to a tuple: 3 becomes (3,) and [0, 2] becomes (0, 2). The
    // comparison below respects order, so a pair must name its lower column first, as it is
    // stored.
    py::object fidx = py::isinstance<py::tuple>(given_fidx) ? py::reinterpret_borrow<py::object>(given_fidx)
                      : py::isinstance<py::list>(given_fidx) ? py::object(builtin("tuple")(given_fidx))
                                                             : py::object(py::make_tuple(given_fidx));
    py::object rows = with_shape(X);
    // The answer for an effect the model does not hold: zeros, one per row, without an error.
    py::object prediction = np().attr("zeros")(item(rows.attr("shape"), py::int_(0)));
    py::object effects = self.attr("quorvel_effects_");
    for (const char* group : {"main_effect", "interaction"})
        for (py::handle entry : item(effects, group).attr("values")()) {
            py::object stored = item(entry, "fidx");
            if (!equals(stored, fidx)) continue;
            if (py::len(stored) == 1)
                prediction = column(self.attr("predict_main_effect")(rows), item(stored, py::int_(0)));
            else if (py::len(stored) == 2)
                prediction = column(self.attr("predict_interaction")(rows), item(entry, "interaction_idx"));
            // Returns at the first match, so the whole block is predicted once for a single
            // column.
            return np().attr("ravel")(prediction);
        }
    return np().attr("ravel")(prediction);
}

// ------------------------------------------------------------------ the class

void define_setup(qv::ClassBuilder& cls) {
    cls.attr("ACTIVATIONS", py::cast(std::vector<std::string>{"ReLU", "Sigmoid", "Tanh"}));
    cls.attr("_width_refusal", py::str(kWidthRefusal));
    cls.method("__init__", kSignature, construct, docs::kInit);
    cls.method("_evaluate", "self, main_effect=True, interaction=True",
               [](qv::Args& a) { return evaluate(a.self(), a["main_effect"], a["interaction"]); }, docs::kEvaluate);
    cls.method("_get_main_effect_rank", "self", [](qv::Args& a) { return rank_norms(a.self().attr("main_effect_norm_")); },
               docs::kRank);
    cls.method("_get_interaction_rank", "self",
               [](qv::Args& a) -> py::object {
                   // Two empty lists keep the (order, shares) shape of the result when there are
                   // no pairs.
                   if (!qv::greater(a.self().attr("n_interactions_"), py::int_(0))) return py::make_tuple(py::list(), py::list());
                   return rank_norms(a.self().attr("interaction_norm_"));
               },
               docs::kRank);
    cls.method("_get_all_active_rank", "self",
               [](qv::Args& a) {
                   py::object self = a.self();
                   // Ranks both kinds on one scale. Indices below the feature count are main
                   // effects and the rest are pairs: with 5 features, index 6 is pair 1.
                   return rank_norms(np().attr("concatenate")(py::make_tuple(
                       np().attr("asarray")(self.attr("main_effect_norm_"), "dtype"_a = "float64").attr("reshape")(-1),
                       np().attr("asarray")(interaction_norms(self), "dtype"_a = "float64").attr("reshape")(-1))));
               },
               docs::kRank);
    cls.method("_center_main_effects", "self, main_effect_mean",
               [](qv::Args& a) { center_main_effects(a.self(), a["main_effect_mean"]); }, docs::kCenter);
    cls.method("_center_interactions", "self, interaction_mean",
               [](qv::Args& a) { center_interactions(a.self(), a["interaction_mean"]); }, docs::kCenter);
    cls.method("_prepare_data", "self, X, y, sample_weight, stratified=False", prepare_data, docs::kPrepare);
    cls.method("_build_net", "self", [](qv::Args& a) { build_net(a.self()); }, docs::kBuildNet);
    cls.method("_init_fit", "self, X, y, sample_weight=None, stratified=False", init_fit, docs::kInitFit);
    cls.method("_guarded_fit", "self, X, y, sample_weight=None, stratified=False", guarded_fit, docs::kGuardedFit);
    // A fit that failed part-way leaves records behind (is_fitted_ False):
    // check_is_fitted reads the mark, not the presence of fitted names.
    cls.method(
        "__sklearn_is_fitted__", "self",
        [](qv::Args& a) { return qv::truthy(py::getattr(a.self(), "is_fitted_", py::bool_(false))); },
        "Whether a fit finished (scikit-learn's check_is_fitted asks this).");
}

void define_training(qv::ClassBuilder& cls) {
    // Defaults that the warm starts use, since they pass neither max_epochs, batch_size nor
    // early_stop_thres.
    cls.method("_fit_individual_subnet",
               "self, x, y, subnet, idx, loss_fn, max_epochs=1000, batch_size=200, early_stop_thres=10",
               fit_individual_subnet, docs::kDistil);
    cls.method("_warm_start_main_effect", "self", [](qv::Args& a) { warm_start_main_effect(a.self()); },
               docs::kWarmMain);
    cls.method("_warm_start_interaction", "self", [](qv::Args& a) { warm_start_interaction(a.self()); },
               docs::kWarmInteraction);
    cls.method("_interaction_screening", "self, x, y, w, scores",
               [](qv::Args& a) { return interaction_screening(a.self(), a["x"], a["y"], a["w"], a["scores"]); },
               docs::kScreening);
    cls.method("_fit_main_effect", "self", [](qv::Args& a) { run_stage(a.self(), kMainStage); }, docs::kStageMain);
    cls.method("_prune_main_effect", "self",
               [](qv::Args& a) { prune(a.self(), kMainPruning, n_features(a.self())); }, docs::kPruneMain);
    cls.method("_get_interaction_list", "self, x, y, w, scores",
               [](qv::Args& a) {
                   // The targets arrive as float32 from add_interaction and are widened here,
                   // before the screening hook sees them.
                   py::object y = np().attr("asarray")(a["y"], "dtype"_a = "float64");
                   return a.self().attr("_interaction_screening")(a["x"], y, a["w"], a["scores"]);
               },
               "The screened pairs, strongest first, with y as float64.");
    cls.method("_add_interaction", "self", [](qv::Args& a) { add_interaction(a.self()); }, docs::kAddInteraction);
    cls.method("_fit_interaction", "self", [](qv::Args& a) { run_stage(a.self(), kInteractionStage); },
               docs::kStageInteraction);
    cls.method("_prune_interaction", "self",
               [](qv::Args& a) {
                   py::object self = a.self();
                   const long long count = as_ll(self.attr("n_interactions_"));
                   // Without pairs there is no switcher to write, so nothing is recorded and the
                   // step's time stays 0.
                   if (count > 0) prune(self, kInteractionPruning, count);
               },
               docs::kPruneInteraction);
    cls.method("_fine_tune_all", "self", [](qv::Args& a) { run_stage(a.self(), kTuningStage); }, docs::kStageTuning);
    cls.method("_fit", "self", [](qv::Args& a) { return fit_steps(a.self()); }, docs::kFit);
}

void define_outputs(qv::ClassBuilder& cls) {
    cls.method("get_clarity_loss", "self, x, sample_weight=None",
               [](qv::Args& a) {
                   return without_grad([&] { return py::float_(penalty_over_rows(a.self(), a["x"], a["sample_weight"], true)); });
               },
               docs::kClarity);
    cls.method("get_mono_loss", "self, x, sample_weight=None",
               [](qv::Args& a) {
                   // Switched on explicitly, so the penalty can be computed even when the caller
                   // is inside no_grad.
                   return qv::with_context(torch().attr("enable_grad")(), [&] {
                       return py::float_(penalty_over_rows(a.self(), a["x"], a["sample_weight"], false));
                   });
               },
               docs::kMono);
    cls.method("certify_mono", "self, n_samples=10000", [](qv::Args& a) { return certify_mono(a.self(), a["n_samples"]); },
               docs::kCertify);
    cls.method("get_raw_output", "self, x, main_effect=True, interaction=True",
               [](qv::Args& a) { return raw_output(a.self(), a["x"], a["main_effect"], a["interaction"]); }, docs::kRaw);
    cls.method("predict_main_effect", "self, x", [](qv::Args& a) { return predict_main_effect(a.self(), a["x"]); },
               docs::kPredictMain);
    cls.method("predict_interaction", "self, x", [](qv::Args& a) { return predict_interaction(a.self(), a["x"]); },
               docs::kPredictInteraction);
    cls.method("predict_effect", "self, fidx, X", [](qv::Args& a) { return predict_effect(a.self(), a["fidx"], a["X"]); },
               docs::kPredictEffect);
    cls.method("extract_model_info", "self, feature_names",
               [](qv::Args& a) { extract_model_info(a.self(), a["feature_names"]); }, docs::kExtract);
    cls.method("interpret", "self, dataset",
               [](qv::Args& a) {
                   py::object self = a.self(), dataset = a["dataset"];
                   // Refreshes the effects table under the data set's feature names before the
                   // interpreter is built on this model.
                   self.attr("extract_model_info")(dataset.attr("feature_names"));
                   return qv::import_from("quorvel.testsuite.interpret.fanova.base", "InterpretFANOVA")(
                       "model"_a = self, "dataset"_a = dataset);
               },
               docs::kInterpret);
}

}  // namespace

QV_MODULE(self_module.name) {
    m.doc("The training engine of the additive interaction network.");
    // The bound name doubles as the base class, which gives the engine scikit-learn's parameter
    // handling.
    py::object estimator_base = m.bind_from("sklearn.base", "BaseEstimator");
    auto cls = m.cls("GAMINet", py::make_tuple(estimator_base), docs::kClass);
    define_setup(cls);
    define_training(cls);
    define_outputs(cls);
    // Comes last, after the three define functions have registered their methods and attributes on
    // the builder.
    cls.build(m);
}

}  // namespace quorvel::models::gaminet::base
