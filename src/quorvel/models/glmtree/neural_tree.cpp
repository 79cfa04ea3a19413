// The neural tree: the soft-split network BoostGLMTreeModule (a depth-1
// boosted GLM tree whose hard splits are sigmoid gates), the engine
// NeuralTree (raw output, monotonicity penalty and certification,
// validation loss and early-stopping bookkeeping, sparsity, interpretation)
// and the public QvNeuralTreeRegressor and QvNeuralTreeClassifier (their
// stage-1 booster, parameter routing, predictions). Torch is imported only
// when a network is built or used: the module class is made on its first
// lookup (the module's __getattr__), so importing this module (and the
// model catalogue) does not load torch.
#include "prelude.hpp"
#include "quorvel/models/glmtree/estimator_steps.hpp"
#include "quorvel/models/glmtree/interpretation.hpp"
#include "quorvel/models/labels.hpp"
#include "runtime/imports.hpp"

#include <limits>
#include <string>

namespace quorvel::models::glmtree::neural_tree {

// Turns the depth-1 trees of a boosted model into a network of sigmoid gates and linear leaves,
// then trains thresholds, leaf models and tree weights together with Adam. A call of fit reaches
// fit_body, where init_fit validates the data, settles the booster in estimator_, splits the rows
// and builds net_; an epoch loop then alternates gradient steps with validation bookkeeping. The
// steps communicate through attributes of the Python object: net_.mono_loss carries the penalty
// out of the latest forward pass, while reg_mono_, best_loss_ and no_improved_count_ steer
// stopping. Predictions run from the public classes through network_output to
// get_aggregate_output, so fit has to come first.
constexpr qv::ThisModule self_module{"quorvel.models.glmtree.neural_tree"};

namespace {

using qv::contains;
using qv::equals;
using qv::item;
using qv::truthy;

constexpr const char* kModuleClass = "BoostGLMTreeModule";
constexpr double kInf = std::numeric_limits<double>::infinity();

using qv::np;
py::object torch() { return qv::import_owned("torch"); }
py::object float32() { return torch().attr("float32"); }

// torch.tensor copies its data, so a parameter made from the result shares no memory with the
// booster's arrays, and training cannot alter the stage-1 model through it. Values pass through
// float32 here, even where read_stage_one collected them as float64.
py::object tensor_of(py::handle values, py::handle device) {
    return torch().attr("tensor")(np().attr("asarray")(values, "dtype"_a = "float32"), "dtype"_a = float32(),
                                  "device"_a = device);
}

// ---- BoostGLMTreeModule ----

py::object stacked_columns(py::handle coefs, long long features) {
    // Each entry is a p x 2 matrix with one column per leaf, so E of them side by side give p x
    // 2E, with tree j in columns 2j and 2j + 1. hstack rejects an empty list, hence the p x 0
    // matrix when there are no trees.
    if (py::len(coefs) == 0) return np().attr("zeros")(py::make_tuple(features, 0));
    return np().attr("hstack")(py::list(py::reinterpret_borrow<py::object>(coefs)));
}

py::object stacked_intercepts(py::handle intercepts) {
    // Each entry is a 2 x 1 array; stacked and flattened, tree j's intercepts land at positions 2j
    // and 2j + 1, the same layout as the coefficient columns. The two must stay aligned, because b
    // is added column by column to inputs times w.
    if (py::len(intercepts) == 0) return np().attr("zeros")(0);
    return np().attr("ravel")(np().attr("vstack")(py::list(py::reinterpret_borrow<py::object>(intercepts))));
}

// Builds the network from the flat lists of read_stage_one. What is wrapped as a Parameter or held
// in a submodule (split_threshold, w, b, output_layer) is trained; the plain tensors
// (split_weight, temperature and the clip bounds) are neither seen by the optimizer nor stored in
// the state dict.
void module_init(qv::Args& a) {
    py::object self = a.self(), nn = torch().attr("nn"), device = a["device"];
    // The module base first, so the assignments below register parameters and submodules.
    nn.attr("Module").attr("__init__")(self);
    for (const char* name : {"n_features", "n_estimators", "activation_func", "mono_increasing_list", "mono_decreasing_list"})
        self.attr(name) = a[name];
    const long long p = a["n_features"].cast<long long>(), e = a["n_estimators"].cast<long long>();
    // With infinite bounds the clip in forward changes nothing; it starts to act once
    // update_pred_minmax has replaced them with one finite bound per leaf column.
    self.attr("max_pred") = torch().attr("tensor")(kInf, "dtype"_a = float32(), "device"_a = device);
    self.attr("min_pred") = torch().attr("tensor")(-kInf, "dtype"_a = float32(), "device"_a = device);
    py::object selector = torch().attr("zeros")(p, e, "dtype"_a = float32(), "device"_a = device);
    py::list features = py::list(a["split_feature_indice_list"]);
    // Column j of the p x E selector holds a single 1 in the row of tree j's split feature, so
    // inputs times selector picks that feature for each tree. With a row (3, 5) and split features
    // [1, 0] the product is (5, 3). As it is no Parameter, training moves a tree's threshold but
    // not the feature it splits on.
    for (long long j = 0; j < e; ++j) selector[py::make_tuple(features[static_cast<std::size_t>(j)], j)] = py::float_(1.0);
    self.attr("split_weight") = selector;
    py::object parameter = nn.attr("Parameter");
    self.attr("split_threshold") = parameter(tensor_of(a["split_threshold_list"], device).attr("reshape")(e));
    self.attr("w") = parameter(tensor_of(stacked_columns(a["coefs_list"], p), device).attr("reshape")(p, 2 * e));
    self.attr("b") = parameter(tensor_of(stacked_intercepts(a["intercepts_list"]), device).attr("reshape")(2 * e));
    self.attr("temperature") = torch().attr("tensor")(a["temperature"], "dtype"_a = float32(), "device"_a = device);
    // Linear fills its weights at random, so they are overwritten at once with the boosting
    // learning rates: before training, the layer's output is the learning-rate-weighted sum of the
    // trees. Writing to .data keeps the registered Parameter object and changes only its values.
    py::object layer = nn.attr("Linear")(e, 1, "bias"_a = false, "device"_a = device);
    layer.attr("weight").attr("data") = tensor_of(a["lr_list"], device).attr("reshape")(1, e);
    self.attr("output_layer") = layer;
}

py::object segment_indicator(py::handle self, py::handle inputs) {
    // Signed distance of each row's split feature to each tree's threshold, of shape n x E. The
    // threshold broadcasts over the rows.
    py::object xb = torch().attr("matmul")(inputs, self.attr("split_weight")) - self.attr("split_threshold");
    py::object scaled = xb / self.attr("temperature");
    // Stacking on a new last axis puts the two gates of a tree next to each other, so the reshape
    // gives the order above, below, above, below that w and b use. With the sigmoid, a pair sums
    // to 1: a distance of 0.0002 at temperature 0.0001 gives sigmoid(2) = 0.881 and sigmoid(-2) =
    // 0.119, and a row exactly on the threshold gets 0.5 on both sides.
    py::object gates = self.attr("activation_func")(torch().attr("stack")(py::make_tuple(scaled, -scaled), "dim"_a = 2));
    const auto n = py::len(inputs);
    return gates.attr("reshape")(n, 2 * self.attr("n_estimators").cast<long long>());
}

py::object module_mono_loss(qv::Args& a) {
    py::object self = a.self();
    // The start value requires a gradient, so a caller may run backward on the result even when
    // neither constraint list adds a term to it.
    py::object loss = torch().attr("tensor")(0.0, "requires_grad"_a = true);
    if (!truthy(a["monotonicity"])) return loss;
    // Each output depends on its own row alone, so differentiating the sum of the outputs yields
    // every row's own input derivatives in one n x p matrix. create_graph keeps these derivatives
    // differentiable; without it the penalty could be computed but would give the parameters no
    // gradient.
    py::object grad = py::tuple(torch().attr("autograd").attr("grad")(
        "outputs"_a = torch().attr("sum")(a["outputs"]), "inputs"_a = a["inputs"], "create_graph"_a = true))[0];
    py::object relu = torch().attr("nn").attr("ReLU")();
    // As an n x 1 column the weights broadcast across the picked features of each row.
    py::object weight = a.is_none("sample_weight") ? py::object(py::none())
                                                   : py::object(a["sample_weight"].attr("reshape")(-1, 1));
    // Adds the penalty of one constraint list. An empty list returns early, since the mean of an
    // empty selection is NaN and would spoil the whole loss. The mean runs over rows and listed
    // columns together: for one increasing column with slopes -0.3 and 0.2, the ReLU of the
    // negated slopes is 0.3 and 0, and the term is 0.15.
    auto term = [&](const char* columns, bool increasing) {
        py::list picked = py::list(self.attr(columns));
        if (py::len(picked) == 0) return;
        py::object slopes = grad[py::make_tuple(py::slice(py::none(), py::none(), py::none()), picked)];
        py::object wrong = relu(increasing ? -slopes : slopes);
        if (!weight.is_none()) wrong = wrong * weight;
        loss = loss + torch().attr("mean")(wrong);
    };
    // The two lists give separate means that are added, so a short list is not diluted by a long
    // one.
    term("mono_increasing_list", true);
    term("mono_decreasing_list", false);
    return loss;
}

// Computes the output and, as a side effect, the penalty of the same rows. mono_loss is
// overwritten by each call, so a caller that needs it has to read it before the next forward pass.
py::object module_forward(qv::Args& a) {
    py::object self = a.self(), inputs = a["inputs"];
    // The flag is set in place, on the caller's own tensor, and before any computation:
    // get_mono_loss differentiates with respect to the inputs, which works only if the operations
    // below were recorded with them.
    inputs.attr("requires_grad_")(true);
    py::object gates = segment_indicator(self, inputs);
    py::object linear = torch().attr("clip")(torch().attr("matmul")(inputs, self.attr("w")) + self.attr("b"),
                                              self.attr("min_pred"), self.attr("max_pred"));
    const auto n = py::len(inputs);
    const long long e = self.attr("n_estimators").cast<long long>();
    // Column pairs 2j and 2j + 1 fold back into an n x E x 2 array, and summing the last axis
    // blends the two leaves of each tree. With leaf values 4 and 1 and gates 0.75 and 0.25 the
    // tree gives 3.25.
    py::object trees = (linear * gates).attr("reshape")(n, e, 2).attr("sum")(2);
    py::object outputs = self.attr("output_layer")(trees);
    // With monotonicity off this returns zero before autograd is touched, which is what lets the
    // network run under no_grad for plain prediction.
    self.attr("mono_loss") = self.attr("get_mono_loss")(inputs, outputs, a["monotonicity"], a["sample_weight"]);
    return outputs;
}

// Reduces over the rows, so each bound becomes a vector with one entry per leaf column in place of
// the scalar set at construction. The result is detached, so the bounds are constants for later
// backward passes.
void update_pred_minmax(qv::Args& a) {
    py::object self = a.self(), inputs = a["inputs"];
    py::object gated = (torch().attr("matmul")(inputs, self.attr("w")) + self.attr("b")) * segment_indicator(self, inputs);
    self.attr("max_pred").attr("data") = torch().attr("amax")(gated, 0).attr("detach")();
    self.attr("min_pred").attr("data") = torch().attr("amin")(gated, 0).attr("detach")();
}

constexpr const char* kModuleDoc = R"(A fitted boosted ensemble of depth-1 GLM trees as a differentiable network.

Tree j splits column split_feature_indice_list[j] at split_threshold[j];
its gates are activation_func(+-(x_f - t) / temperature), column 2j for the
side above the threshold, 2j + 1 for the side at or below it. The leaf
models are the columns of w and b, the trees are summed by output_layer
(weights starting at the learning rates, no bias).
)";

// Made at run time because the base class, torch.nn.Module, exists only after torch has been
// imported.
py::object make_module_class() {
    qv::ClassBuilder cls(self_module.name, kModuleClass, py::make_tuple(torch().attr("nn").attr("Module")), kModuleDoc);
    cls.method("__init__",
               "self, n_features, n_estimators, split_feature_indice_list, split_threshold_list, coefs_list, "
               "intercepts_list, lr_list, activation_func, temperature, mono_increasing_list, mono_decreasing_list, "
               "device",
               module_init);
    cls.method(
        "get_segment_indicator", "self, inputs", [](qv::Args& a) { return segment_indicator(a.self(), a["inputs"]); },
        "The n x 2E gate values (tree j: columns 2j above, 2j + 1 at or below the threshold).");
    cls.method("update_pred_minmax", "self, inputs", update_pred_minmax,
               "Sets the clip bounds of every leaf column from the gated outputs on inputs.");
    cls.method("get_mono_loss", "self, inputs, outputs=None, monotonicity=False, sample_weight=None", module_mono_loss,
               "The mean ReLU of wrong-signed input derivatives on the constrained columns (0 without monotonicity).");
    cls.method("forward", "self, inputs, monotonicity=False, sample_weight=None", module_forward,
               "The weighted sum of the soft trees (n, 1); sets mono_loss.");
    return cls.build();
}

// The network class, made on the first lookup and kept in the module's namespace.
py::object lookup(qv::Args& a) {
    // Python calls a module's __getattr__ only for names absent from its namespace, so once the
    // class is stored there, later lookups no longer come through here.
    py::object name = a["name"];
    // An unknown name must end in AttributeError, because hasattr and getattr with a default rely
    // on exactly that exception.
    if (!equals(name, kModuleClass))
        qv::raise(PyExc_AttributeError, "module '" + std::string(self_module.name) + "' has no attribute " +
                                            std::string(py::repr(name)));
    py::object made = make_module_class();
    // setdefault keeps the class that is already there if another lookup stored one while this one
    // was being built, so callers share a single class object and isinstance checks agree. The
    // returned pointer is a borrowed reference, hence reinterpret_borrow below.
    PyObject* kept = PyDict_SetDefault(self_module().attr("__dict__").ptr(), py::str(kModuleClass).ptr(), made.ptr());
    if (!kept) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(kept);
}

// ---- NeuralTree ----

constexpr const char* kEngineParameters[] = {
    "loss_fn",      "estimator",  "feature_names",        "nn_temperature",       "nn_lr",
    "nn_batch_size", "reg_mono",  "mono_sample_size",     "mono_increasing_list", "mono_decreasing_list",
    "nn_max_epochs", "nn_n_epoch_no_change", "val_ratio", "verbose"};

// The super call continues along the method resolution order of the actual class, which in the
// public estimators also holds a model base class. device is stored as resolved by
// get_torch_device, not as it was passed.
void engine_init(qv::Args& a) {
    py::object self = a.self();
    a.super().attr("__init__")();
    for (const char* name : kEngineParameters) self.attr(name) = a[name];
    self.attr("device") = qv::import_from("quorvel.models.utils", "get_torch_device")(a["device"]);
    self.attr("random_state") = a["random_state"];
}

// Rows as a float32 tensor on the model's device (a tensor is used as it is).
py::object as_tensor(py::handle self, py::handle X) {
    if (truthy(torch().attr("is_tensor")(X))) return py::reinterpret_borrow<py::object>(X);
    return tensor_of(X, self.attr("device"));
}

// Runs the network in slices to bound memory and joins the detached pieces in row order. The
// no_grad scope is entered and left by hand, so both the normal path and the catch block have to
// close it; otherwise gradients would stay switched off for the caller.
py::object aggregate_output(qv::Args& a) {
    py::object self = a.self();
    py::object net = self.attr("net_");
    py::object scope = torch().attr("no_grad")();
    scope.attr("__enter__")();
    try {
        net.attr("eval")();
        py::object x = as_tensor(self, a["X"]);
        const long long n = py::len(x);
        // With nn_batch_size 200 a slice has up to 2000 rows, so 4500 rows are run as 0 to 2000,
        // 2000 to 4000 and 4000 to 4500. Zero rows or a non-positive batch size are refused next,
        // as the loop would otherwise produce nothing to join or never advance.
        const long long batch = std::min<long long>(10 * self.attr("nn_batch_size").cast<long long>(), n);
        if (batch <= 0)
            qv::raise(PyExc_ValueError, "get_aggregate_output needs at least one row and a positive nn_batch_size");
        py::list parts;
        for (long long start = 0; start < n; start += batch)
            parts.append(net(item(x, py::slice(start, std::min(start + batch, n), 1))).attr("detach")());
        py::object out = torch().attr("cat")(parts, 0);
        scope.attr("__exit__")(py::none(), py::none(), py::none());
        return out;
    } catch (...) {
        scope.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
}

// Reads the loader's tensors whole, in the order init_fit passed them: inputs, targets, weights.
// The loss function must return one value per row, or the row weights could not be applied. The
// result is a plain Python float, so the history holds no graph.
py::object evaluate(qv::Args& a) {
    py::object self = a.self();
    py::tuple tensors = py::tuple(self.attr("validation_generator_").attr("tensors"));
    py::object pred = self.attr("get_aggregate_output")(tensors[0]);
    py::object loss = self.attr("loss_fn")(pred.attr("reshape")(-1), tensors[1].attr("reshape")(-1));
    py::object mean = torch().attr("mean")(loss * tensors[2].attr("reshape")(-1));
    return py::float_(mean.attr("detach")().attr("cpu")().attr("item")());
}

void check_improvement(qv::Args& a) {
    py::object self = a.self();
    py::object last = item(self.attr("valid_epoch_loss_"), py::int_(-1));
    // The comparison is strict, so an equal loss counts as no improvement, and so does NaN.
    // best_loss_ starts at infinity, which makes a finite loss in the first epoch an improvement.
    if (qv::greater(self.attr("best_loss_"), last)) {
        self.attr("best_loss_") = last;
        self.attr("no_improved_count_") = py::int_(0);
    } else {
        self.attr("no_improved_count_") = py::object(self.attr("no_improved_count_")) + py::int_(1);
    }
}

// Runs the network for its side effect alone: the output is dropped and mono_loss is read after
// each batch. Gradient mode has to be on, since the penalty is itself built from derivatives.
py::object engine_mono_loss(qv::Args& a) {
    py::object self = a.self(), net = self.attr("net_");
    net.attr("eval")();
    // The reshape to n_features_in_ columns also accepts a single row given as a flat array.
    py::object x = tensor_of(np().attr("reshape")(a["x"], py::make_tuple(-1, self.attr("n_features_in_"))),
                             self.attr("device"));
    const long long n = py::len(x);
    const long long batch = std::min<long long>(self.attr("nn_batch_size").cast<long long>(), n);
    py::object loader = qv::import_from("quorvel.models.utils", "FastTensorDataLoader")(x, "batch_size"_a = batch,
                                                                                          "shuffle"_a = false);
    double total = 0;
    for (auto rows : loader) {
        py::object part = py::tuple(py::reinterpret_borrow<py::object>(rows))[0];
        net(part, "sample_weight"_a = a["sample_weight"], "monotonicity"_a = true);
        // mono_loss is a batch mean, so it is multiplied by the batch's row count before the final
        // division. A shorter last batch thus counts by its size: means 0.1 over 200 rows and 0.4
        // over 100 rows give 60 / 300 = 0.2.
        total += static_cast<double>(py::len(part)) *
                 py::float_(net.attr("mono_loss").attr("detach")().attr("cpu")().attr("item")()).cast<double>();
    }
    return py::float_(total / loader.attr("dataset_len").cast<double>());
}

// Samples the box between the training minima and maxima and asks for a penalty of zero. The
// penalty averages ReLU values, which cannot be negative, so a single wrong slope large enough to
// register makes the check fail. With an integer random_state the same points are drawn on each
// call, so repeated checks during a fit are comparable.
py::object certify_mono(qv::Args& a) {
    py::object self = a.self();
    py::object rng = np().attr("random").attr("default_rng")(self.attr("random_state"));
    auto host = [&](const char* name) { return self.attr(name).attr("detach")().attr("cpu")().attr("numpy")(); };
    py::object x = rng.attr("uniform")(host("min_value_"), host("max_value_"),
                                       "size"_a = py::make_tuple(a["n_samples"], self.attr("n_features_in_")));
    const double loss = py::float_(self.attr("get_mono_loss")(x)).cast<double>();
    return py::bool_(loss <= 0);
}

// Measures how close the soft gates are to hard splits. The comparison is exact and relies on
// float32 rounding: the sigmoid becomes exactly 1 once its argument passes roughly 17, while
// exactly 0 is reached only much farther out on the negative side. A lower temperature therefore
// raises the share.
py::object sparsity(qv::Args& a) {
    py::object self = a.self(), net = self.attr("net_");
    net.attr("eval")();
    py::object x = torch().attr("tensor")(a["x"], "dtype"_a = torch().attr("float")).attr("to")(self.attr("device"));
    py::object gates = net.attr("get_segment_indicator")(x).attr("cpu")().attr("detach")().attr("numpy")();
    py::object hard = qv::rich_compare(gates, py::int_(0), Py_EQ) | qv::rich_compare(gates, py::int_(1), Py_EQ);
    return py::float_(np().attr("mean")(hard));
}

constexpr interpretation::Reader kReader{"quorvel.testsuite.interpret.fanova.tree_linear.extractor.neural_tree",
                                        "InterpretNeuralTree"};

// ---- initialisation and training ----

py::object builtin(const char* name) { return qv::import("builtins").attr(name); }
// Prints through Python rather than C++ streams, so the lines follow a redirected sys.stdout.
void say(py::handle self, const std::string& line) {
    if (truthy(self.attr("verbose"))) builtin("print")(line);
}
// numpy() refuses tensors that track gradients or live on another device, hence detach and cpu
// first.
py::object host(py::handle tensor) { return tensor.attr("detach")().attr("cpu")().attr("numpy")(); }

// Positions in feature_names_ of the names a monotonicity list gives.
py::list mono_indices(py::handle self, const char* list_name) {
    // Names are matched against feature_names_, so this runs after init_fit has set it; with no
    // names given, a constraint on the first column has to be written X0. The order of the list is
    // kept, and a name listed twice yields its index twice and weighs double in the penalty's
    // mean.
    py::list names = py::list(self.attr("feature_names_")), out;
    for (py::handle name : self.attr(list_name)) {
        if (!contains(names, name))
            qv::raise(PyExc_ValueError, std::string(list_name) + " names " + std::string(py::repr(name)) +
                                            ", which is not a feature; the features are " +
                                            std::string(py::repr(names)) + " (pass feature_names or use these names)");
        out.append(names.attr("index")(name));
    }
    return out;
}

// Only NotFittedError means unfitted. Any other error, such as the one scikit-learn raises for an
// object that is no estimator, goes on to the caller instead of being read as a reason to train.
bool is_fitted(py::handle estimator) {
    try {
        qv::module_attr(self_module, "check_is_fitted")(estimator);
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(qv::import_from("sklearn.exceptions", "NotFittedError"))) throw;
        return false;
    }
}

// Stage 1: a booster given fitted is used as it is, by reference; an
// unfitted one (the caller's, or the one the constructor built) is cloned
// and the clone fitted on each fit's data, so the constructor parameter
// `estimator` is never fitted in place. The booster used is estimator_.
void fit_stage_one(py::handle self, py::handle X, py::handle y, py::handle w) {
    // estimator_fitted_by_fit_ records which branch ran. In the reuse branch the X, y and w of
    // this fit do not touch the booster; they serve only the fine-tuning.
    py::object estimator = self.attr("estimator");
    if (is_fitted(estimator)) {
        say(self, "#### #### QvNeuralTree Training Stage 1: Use Fitted QvGLMTreeBoost ####");
        self.attr("estimator_") = estimator;
        self.attr("estimator_fitted_by_fit_") = py::bool_(false);
        return;
    }
    say(self, "#### QvNeuralTree Training Stage 1: Train QvGLMTreeBoost ####");
    py::object booster = qv::import_from("sklearn.base", "clone")(estimator);
    booster.attr("fit")(X, y, w);
    self.attr("estimator_") = booster;
    self.attr("estimator_fitted_by_fit_") = py::bool_(true);
}

// The depth-1 trees of the booster in the flat form the network is built from.
void read_stage_one(py::handle self) {
    py::object booster = self.attr("estimator_");
    py::list coefs, intercepts, thresholds, features;
    py::list trees = py::list(booster.attr("estimators_"));
    long long j = 0;
    for (py::handle tree : trees) {
        py::dict nodes = tree.attr("tree_");
        py::list leaves;
        // Entries without a model are skipped and the rest are taken in the dictionary's own
        // order. That order matters: the first leaf goes to column 2j, which is multiplied by the
        // gate above the threshold, and the second to 2j + 1.
        for (auto entry : py::dict(tree.attr("leaf_estimators_")))
            if (!entry.second.is_none()) leaves.append(entry.second);
        // Three nodes mean one split with two leaves, and the split is read from the node with key
        // 1.
        if (py::len(nodes) == 3) {
            py::object root = nodes[py::int_(1)];
            features.append(root["feature"]);
            thresholds.append(root["threshold"]);
        } else if (py::len(nodes) == 1) {
            // A tree that never split has one leaf and no threshold. It gets a dummy split on
            // feature 0 at 0 and its leaf twice: since the two sigmoid gates sum to 1, gates 0.7
            // and 0.3 on the same leaf value 5 give back 5. The copy keeps two columns per tree,
            // which the reshapes in the network require.
            features.append(py::int_(0));
            thresholds.append(py::int_(0));
            leaves.append(leaves[0]);
        } else {
            qv::raise(PyExc_ValueError, "the neural tree reads depth-1 boosted GLM trees, but stage-1 tree " +
                                            std::to_string(j) + " has " + std::to_string(py::len(nodes)) +
                                            " nodes; build the estimator with max_depth=1");
        }
        py::list columns, rows;
        for (py::handle leaf : leaves) {
            // Flattened to length p, so column_stack turns the two leaves into the p x 2 matrix
            // that stacked_columns expects. Each intercept becomes a one-element row in the same
            // way, which makes the 2 x 1 array for stacked_intercepts.
            columns.append(np().attr("asarray")(leaf.attr("coef_"), "dtype"_a = "float64").attr("reshape")(-1));
            rows.append(py::make_tuple(py::float_(np().attr("asarray")(leaf.attr("intercept_")).attr("reshape")(-1)[py::int_(0)])));
        }
        coefs.append(np().attr("column_stack")(columns));
        intercepts.append(np().attr("array")(rows));
        ++j;
    }
    self.attr("coefs_list_") = coefs;
    self.attr("intercepts_list_") = intercepts;
    self.attr("split_threshold_list_") = thresholds;
    self.attr("split_feature_indice_list_") = features;
    self.attr("n_estimators_") = py::int_(py::len(trees));
    // Cut to the number of trees, because the output layer reshapes the list to exactly 1 x E.
    self.attr("lr_list_") = py::list(booster.attr("learning_rates_"))[py::slice(0, static_cast<py::ssize_t>(py::len(trees)), 1)];
}

// Prepares the state the epoch loop works on. The order matters: feature names come before the
// constraint indices, the booster before the lists read from it, and those lists before the
// network.
void init_fit(qv::Args& a) {
    py::object self = a.self(), device = self.attr("device");
    py::tuple checked = self.attr("_validate_fit_inputs")(a["X"], a["y"], a["sample_weight"]);
    py::object X = checked[0], y = checked[1], w = checked[2];
    const long long n = self.attr("n_features_in_").cast<long long>();
    if (self.attr("feature_names").is_none()) {
        py::list names;
        for (long long i = 0; i < n; ++i) names.append(py::str("X" + std::to_string(i)));
        self.attr("feature_names_") = names;
    } else {
        self.attr("feature_names_") = qv::import("copy").attr("deepcopy")(self.attr("feature_names"));
    }
    // Taken over all rows, before the validation split, these bounds span the box from which the
    // penalty and the certification draw their points.
    self.attr("min_value_") = tensor_of(np().attr("min")(X, "axis"_a = 0), device);
    self.attr("max_value_") = tensor_of(np().attr("max")(X, "axis"_a = 0), device);
    // The penalty weight that training raises lives in reg_mono_, so the
    // constructor parameter stays as given.
    self.attr("reg_mono_") = self.attr("reg_mono");
    const bool constrained = py::len(self.attr("mono_increasing_list")) + py::len(self.attr("mono_decreasing_list")) > 0;
    // A reg_mono of zero switches off both the penalty and the certification even when constraints
    // are listed; the listed names are still checked below.
    self.attr("monotonicity_") = py::bool_(constrained && qv::greater(self.attr("reg_mono"), py::int_(0)));
    self.attr("mono_increasing_list_index_") = mono_indices(self, "mono_increasing_list");
    self.attr("mono_decreasing_list_index_") = mono_indices(self, "mono_decreasing_list");
    fit_stage_one(self, X, y, w);
    // train_test_split returns a train and a test part for each input in turn, so the even
    // positions are the training inputs, targets and weights and the odd ones their validation
    // counterparts. Stage 1 was handed the full data before this split.
    py::list parts = qv::import_from("sklearn.model_selection", "train_test_split")(
        X, y, w, "test_size"_a = self.attr("val_ratio"), "random_state"_a = self.attr("random_state"));
    py::object loader = qv::import_from("quorvel.models.utils", "FastTensorDataLoader");
    const long long batch = self.attr("nn_batch_size").cast<long long>();
    const long long n_train = static_cast<long long>(py::len(parts[0]));
    // Both loaders get inputs, targets and weights in this order, and evaluate, initial_loss and
    // train_epoch read them by position. The batch size is capped at the number of training rows,
    // so a small data set forms one batch.
    self.attr("training_generator_") =
        loader(tensor_of(parts[0], device), tensor_of(parts[2], device), tensor_of(parts[4], device),
               "batch_size"_a = std::min(batch, n_train), "shuffle"_a = true);
    self.attr("validation_generator_") =
        loader(tensor_of(parts[1], device), tensor_of(parts[3], device), tensor_of(parts[5], device),
               "batch_size"_a = 10 * batch, "shuffle"_a = false);
    // Seeded after stage 1 rather than before it, so that fine-tuning starts from the same random
    // state whether the booster was trained here or came already fitted.
    qv::import_from("quorvel.models.utils", "set_seed")(self.attr("random_state"));
    read_stage_one(self);
    // Looked up through the module, which creates the network class on first use. The constraint
    // lists are passed as column indices, since the network sees only a matrix without names.
    self.attr("net_") = qv::module_attr(self_module, kModuleClass)(
        self.attr("n_features_in_"), self.attr("n_estimators_"), self.attr("split_feature_indice_list_"),
        self.attr("split_threshold_list_"), self.attr("coefs_list_"), self.attr("intercepts_list_"),
        self.attr("lr_list_"), "activation_func"_a = torch().attr("sigmoid"),
        "temperature"_a = self.attr("nn_temperature"),
        "mono_increasing_list"_a = self.attr("mono_increasing_list_index_"),
        "mono_decreasing_list"_a = self.attr("mono_decreasing_list_index_"), "device"_a = device);
    // Stopping state and loss histories start afresh on each fit, so a refit does not inherit the
    // best loss of an earlier one.
    self.attr("best_loss_") = py::float_(kInf);
    self.attr("no_improved_count_") = py::int_(0);
    self.attr("train_epoch_loss_") = py::list();
    self.attr("valid_epoch_loss_") = py::list();
}

// Mean over rows of loss_fn(output, target) times the row weights.
py::object weighted_loss(py::handle self, py::handle pred, py::handle y, py::handle w) {
    // The weights multiply but do not normalise: the divisor is the number of rows, not the sum of
    // weights, so doubling every weight doubles the loss.
    return torch().attr("mean")(self.attr("loss_fn")(pred, y) * w);
}

// Serves the verbose log only. It evaluates the whole training or validation tensor before any
// gradient step, which shows what the conversion to soft splits gives on its own.
py::object initial_loss(py::handle self, const char* generator) {
    py::tuple t = py::tuple(self.attr(generator).attr("tensors"));
    py::object pred = self.attr("get_aggregate_output")(t[0]).attr("reshape")(-1);
    const double loss = weighted_loss(self, pred, t[1].attr("reshape")(-1), t[2].attr("reshape")(-1))
                            .attr("item")()
                            .cast<double>();
    return builtin("round")(loss, 4);
}

// The penalty at mono_sample_size uniform points of the training range,
// plus the batch's own (already in net_.mono_loss), back-propagated with the
// graph kept for the data loss. The points of each (seed, epoch, batch) are
// their own: a seed of random_state alone would repeat them every epoch.
py::object penalty_step(py::handle self, long long epoch, long long batch_no) {
    py::object net = self.attr("net_"), reg = self.attr("reg_mono_");
    py::object seed = self.attr("random_state");
    py::object rng = np().attr("random").attr("default_rng")(
        seed.is_none() ? py::object(py::none()) : py::object(py::make_tuple(seed, epoch, batch_no)));
    // The batch's penalty has to be taken here, before the network runs on the sampled points,
    // because that second pass overwrites mono_loss.
    py::object penalty = reg * net.attr("mono_loss");
    py::object points = rng.attr("uniform")(host(self.attr("min_value_")), host(self.attr("max_value_")),
                                            "size"_a = py::make_tuple(self.attr("mono_sample_size"), self.attr("n_features_in_")));
    // The sampled points extend the constraint beyond the batch to the region certify_mono will
    // test. They carry no row weights.
    net(tensor_of(points, self.attr("device")), "monotonicity"_a = true);
    penalty = penalty + reg * net.attr("mono_loss");
    // The batch's part of the penalty shares its graph with the predictions used by the data loss.
    // Without retain_graph this call would free that graph and the later backward on the data loss
    // would fail.
    penalty.attr("backward")("retain_graph"_a = true);
    return penalty;
}

// One pass over the training batches; the mean weighted data loss and the
// last batch's penalty.
std::pair<double, py::object> train_epoch(py::handle self, py::handle optimizer, long long epoch) {
    py::object net = self.attr("net_"), device = self.attr("device");
    const bool mono = truthy(self.attr("monotonicity_"));
    net.attr("train")();
    double rows = 0, total = 0;
    py::object penalty = py::float_(0.0);
    long long batch_no = 0;
    for (auto batch : self.attr("training_generator_")) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(batch);
        // Gradients are cleared once per batch, before both backward passes. The penalty and the
        // data loss then accumulate into the same gradients, and a single optimizer step applies
        // their sum.
        optimizer.attr("zero_grad")("set_to_none"_a = true);
        py::object x = t[0].attr("to")(device);
        py::object y = t[1].attr("to")(device).attr("reshape")(-1), w = t[2].attr("to")(device).attr("reshape")(-1);
        // The forward pass also leaves the batch's weighted penalty in mono_loss, which
        // penalty_step picks up first thing.
        py::object pred = net(x, "sample_weight"_a = w, "monotonicity"_a = py::bool_(mono)).attr("reshape")(-1);
        if (mono) penalty = penalty_step(self, epoch, batch_no).attr("detach")();  // read for the log only
        py::object loss = weighted_loss(self, pred, y, w);
        loss.attr("backward")();
        optimizer.attr("step")();
        const double count = static_cast<double>(py::len(x));
        rows += count;
        // Batch means are weighted by their row counts to get the mean over the epoch: 0.3 over
        // 200 rows and 0.6 over 100 rows give 120 / 300 = 0.4. As the weights change between
        // batches, this is a running figure, not the loss of the final network.
        total += loss.attr("detach")().attr("cpu")().attr("item")().cast<double>() * count;
        ++batch_no;
    }
    return {rows > 0 ? total / rows : std::numeric_limits<double>::quiet_NaN(), penalty};
}

py::str percent(const char* format, py::tuple values) { return py::str(py::str(format).attr("__mod__")(values)); }

py::object fit_body(qv::Args& a) {
    py::object self = a.self();
    self.attr("_init_fit")(a["X"], a["y"], a["sample_weight"]);
    // Created after _init_fit because Adam holds references to the parameters of the network built
    // there; an optimizer from an earlier fit would update a network that is no longer in use.
    py::object optimizer = torch().attr("optim").attr("Adam")(self.attr("net_").attr("parameters")(),
                                                             "lr"_a = self.attr("nn_lr"));
    const bool verbose = truthy(self.attr("verbose"));
    if (verbose) {
        py::object train = initial_loss(self, "training_generator_"), valid = initial_loss(self, "validation_generator_");
        say(self, "#### QvNeuralTree Training Stage 2: Fine-tuning via Gradient Descent ####");
        say(self, percent("Initial training and validation loss: %0.4f and %0.4f", py::make_tuple(train, valid)));
    }
    const bool mono = truthy(self.attr("monotonicity_"));
    const long long epochs = self.attr("nn_max_epochs").cast<long long>();
    bool stopped = false;
    for (long long epoch = 0; epoch < epochs && !stopped; ++epoch) {
        auto [train, penalty] = train_epoch(self, optimizer, epoch);
        // Both calls go through the Python object, so a subclass may override them.
        // _check_improvement reads the last entry of valid_epoch_loss_, so the append has to come
        // before it.
        py::object valid = self.attr("_evaluate")();
        self.attr("train_epoch_loss_").attr("append")(train);
        self.attr("valid_epoch_loss_").attr("append")(valid);
        self.attr("_check_improvement")();
        if (mono)
            say(self, percent("Epoch %d: Train loss %0.4f, Validation loss %0.4f, Monotonicity loss %0.4f",
                              py::make_tuple(epoch, train, valid, py::float_(penalty))));
        else
            say(self, percent("Epoch %d: Train loss %0.4f, Validation loss %0.4f", py::make_tuple(epoch, train, valid)));
        // Strictly greater: with a patience of 10, it is the eleventh epoch in a row without
        // improvement that gets past this line.
        if (!qv::greater(self.attr("no_improved_count_"), self.attr("nn_n_epoch_no_change"))) continue;
        say(self, "Training is terminated as validation loss stops decreasing.");
        // Without constraints the loop ends here. With them it ends only if the sampled slopes
        // pass; otherwise the penalty weight grows by a fifth, for example 0.1 to 0.12 to 0.144,
        // up to a ceiling of 100000. The count is not reset, so the next epoch checks again unless
        // its validation loss improves.
        if (!mono || truthy(self.attr("certify_mono")())) {
            stopped = true;
        } else {
            self.attr("reg_mono_") = builtin("min")(py::object(self.attr("reg_mono_")) * py::float_(1.2), py::float_(100000.0));
        }
    }
    // Reached when the epochs run out first. No certification is made at this point, and net_
    // holds the weights of the last epoch.
    if (!stopped) say(self, "Training is terminated as max_epoch is reached.");
    return self;
}

// fit runs under the shared guard: the random, numpy and torch streams (and
// torch's thread count) are as before afterwards, errors included.
py::object fit(qv::Args& a) {
    // The guard is closed on both paths, and the original exception is then rethrown unchanged.
    // Keeping it outside fit_body means that stage 1, the split and the seeding all happen within
    // it.
    py::object guard = qv::import_from("quorvel.models.utils", "PreservedRandomState")();
    guard.attr("__enter__")();
    py::object out;
    try {
        // Gradients on whatever the caller's mode: a fit run under no_grad trains too.
        out = qv::with_context(torch().attr("enable_grad")(), [&] { return fit_body(a); });
    } catch (...) {
        guard.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    guard.attr("__exit__")(py::none(), py::none(), py::none());
    return out;
}

constexpr const char* kEngineDoc = R"(Engine of the neural trees: a depth-1 boosted GLM tree (estimator) turned
into the soft-split network net_ and fine-tuned. Holds the raw output in
batches, the monotonicity penalty and its certification, the validation
loss and early-stopping bookkeeping, the gate sparsity and the
interpretation hooks.
)";

void build_engine(qv::Module& m) {
    auto cls = m.cls("NeuralTree", py::make_tuple(qv::module_attr(self_module, "BaseEstimator")), kEngineDoc);
    cls.method("__init__",
               "self, *, loss_fn, estimator, feature_names, nn_temperature, nn_lr, nn_max_epochs, "
               "nn_n_epoch_no_change, nn_batch_size, reg_mono, mono_sample_size, mono_increasing_list, "
               "mono_decreasing_list, val_ratio, verbose, device, random_state",
               engine_init);
    cls.method("_evaluate", "self", evaluate,
               "Mean over the validation rows of loss_fn times the validation weights.");
    cls.method("_init_fit", "self, X, y, sample_weight=None", init_fit,
               "Validates the data, fits or reuses stage 1, splits off the validation rows and builds net_.");
    cls.method("_check_improvement", "self", check_improvement,
               "Records the last validation loss as the best when strictly lower, else counts one more epoch.");
    cls.method("get_mono_loss", "self, x, sample_weight=None", engine_mono_loss,
               "The network's monotonicity penalty averaged over the rows of x (batches of nn_batch_size).");
    cls.method("certify_mono", "self, n_samples=10000", certify_mono,
               "True when the penalty on n_samples uniform points of the training range is at most 0.");
    cls.method("fit", "self, X, y, sample_weight=None", fit,
               "Fits stage 1 (unless given fitted), builds the soft-split network and fine-tunes it with Adam;\n"
               "with monotonicity constraints the penalty weight reg_mono_ grows until certification passes.");
    cls.method("get_aggregate_output", "self, X", aggregate_output,
               "The network's raw output (n, 1) without gradients, in batches of 10 x nn_batch_size rows.");
    cls.method("get_sparsity", "self, x", sparsity, "The share of gate values that are exactly 0 or 1.");
    interpretation::add_hooks(cls, kReader, {}, "Decomposes the network into functional-ANOVA effects on X.");
    cls.build(m);
}

// ---- public estimators ----

// The sixteen named constructor parameters, in the regressor's order.
constexpr const char* kNamed[] = {"name",          "estimator",      "val_ratio",            "verbose",
                                  "device",        "random_state",   "feature_names",        "nn_temperature",
                                  "nn_lr",         "nn_max_epochs",  "nn_n_epoch_no_change", "nn_batch_size",
                                  "reg_mono",      "mono_sample_size", "mono_increasing_list", "mono_decreasing_list"};

// Tells a parameter of the neural tree from one meant for the booster. A name that both have, such
// as verbose or random_state, counts as the neural tree's.
bool is_named(py::handle key) {
    for (const char* name : kNamed)
        if (equals(key, name)) return true;
    return false;
}

// Shared by both public constructors, which differ in booster class and loss. The extra keywords
// are used only when the booster is built here; they live on inside estimator and are not stored
// on the neural tree itself.
void public_init(qv::Args& a, const char* booster_name, const char* loss_name) {
    py::object self = a.self();
    self.attr("name") = a["name"];
    py::object booster_class = qv::import_from("quorvel.models.glmtree.glmtreeboost", booster_name);
    py::object estimator = a["estimator"];
    if (estimator.is_none()) {
        py::dict kw = qv::dict_copy(a["kwargs"]);
        // max_depth is no named parameter of the neural tree, so a caller's value would arrive
        // among the extra keywords and be silently overwritten below. Raising TypeError matches
        // what Python does for a repeated argument.
        for (const char* repeated : {"max_depth", "val_ratio", "verbose", "random_state"})
            if (kw.contains(repeated))
                qv::raise(PyExc_TypeError, std::string(booster_name) + "() got multiple values for keyword argument '" +
                                               repeated + "'; the neural tree sets it (max_depth is 1)");
        kw["max_depth"] = py::int_(1);
        kw["val_ratio"] = a["val_ratio"];
        kw["verbose"] = a["verbose"];
        kw["random_state"] = a["random_state"];
        estimator = qv::call_kw(booster_class, kw);
    } else if (!py::isinstance(estimator, booster_class)) {
        qv::raise(PyExc_ValueError, "estimator must be an instance of " + std::string(booster_name) + ".");
    }
    // One loss value per row is needed, because the sample weights are multiplied in afterwards;
    // the default reduction would average them away.
    py::object loss = torch().attr("nn").attr(loss_name)("reduction"_a = "none");
    py::dict kw;
    kw["estimator"] = estimator;
    kw["loss_fn"] = loss;
    for (const char* name : {"feature_names", "nn_temperature", "nn_lr", "nn_max_epochs", "nn_n_epoch_no_change",
                             "nn_batch_size", "reg_mono", "mono_sample_size", "mono_increasing_list",
                             "mono_decreasing_list", "val_ratio", "verbose", "device", "random_state"})
        kw[name] = a[name];
    // Called on the class directly, not through super, so the engine's constructor runs with
    // exactly these keywords whatever stands before it among the bases.
    qv::module_attr(self_module, "NeuralTree").attr("__init__")(self, **kw);
}

// The sixteen named parameters with the object's own values; deep adds
// the booster's other parameters under their plain names.
py::object get_params(qv::Args& a) {
    py::object self = a.self();
    py::dict params;
    for (const char* name : kNamed) params[name] = py::getattr(self, name, py::none());
    if (!truthy(a["deep"])) return params;
    py::object estimator = self.attr("estimator");
    if (estimator.is_none()) return params;
    // Names already present are skipped, so for a shared name such as val_ratio the neural tree's
    // own value is reported and the booster's is hidden.
    for (auto entry : py::reinterpret_borrow<py::dict>(estimator.attr("get_params")("deep"_a = false)))
        if (!params.contains(entry.first)) params[entry.first] = entry.second;
    return params;
}

py::object set_params(qv::Args& a) {
    py::object self = a.self();
    // Parameters are applied one by one in keyword order. With estimator=b, n_estimators=50 the
    // count is set on b, whereas in the reverse order it is set on the booster held before.
    // Booster parameters change the held object in place, so anyone else holding it sees the
    // change.
    for (auto entry : py::reinterpret_borrow<py::dict>(a["params"])) {
        if (is_named(entry.first)) {
            py::setattr(self, entry.first, entry.second);
            continue;
        }
        py::dict one;
        one[entry.first] = entry.second;
        qv::call_kw(self.attr("estimator").attr("set_params"), one);
    }
    return self;
}

// Validates the input before testing for a fit, so bad input is reported first even on an unfitted
// model. The n x 1 output is flattened to one value per row.
py::object network_output(py::handle self, py::handle X) {
    py::object checked = qv::module_attr(self_module, "check_array")(X);
    qv::module_attr(self_module, "check_is_fitted")(self);
    py::object out = self.attr("get_aggregate_output")(checked);
    return np().attr("ravel")(out.attr("detach")().attr("cpu")().attr("numpy")());
}


// The end of both signatures, kept in one place so the training defaults cannot drift apart
// between regressor and classifier.
constexpr const char* kTail =
    "nn_temperature=0.0001, nn_lr=0.0001, nn_max_epochs=200, nn_n_epoch_no_change=10, nn_batch_size=200, "
    "reg_mono=0.1, mono_sample_size=1000, mono_increasing_list=(), mono_decreasing_list=(), **kwargs";

// The two signatures differ in where feature_names stands: after random_state here, before
// val_ratio in the classifier. Positional arguments therefore do not carry over from one to the
// other, and moving a name would break existing positional calls.
const std::string kRegressorParams = std::string("self, name: str = None, estimator=None, val_ratio=0.2, verbose=False, "
                                                 "device=None, random_state=0, feature_names=None, ") + kTail;
const std::string kClassifierParams = std::string("self, name: str = None, estimator=None, feature_names=None, "
                                                  "val_ratio=0.2, verbose=False, device=None, random_state=0, ") + kTail;

constexpr const char* kRegressorDoc = R"(Neural tree regressor: a depth-1 boosted GLM tree regressor (estimator,
built with max_depth=1 and the extra keywords when none is given) turned
into a soft-split network and fine-tuned on the squared error.

get_params(deep=False) lists the sixteen named parameters; deep=True adds
the booster's other parameters (n_estimators, ...). set_params takes the
named parameters itself and passes any other to the booster.
)";

constexpr const char* kClassifierDoc = R"(Neural tree classifier (binary): a depth-1 boosted GLM tree classifier
turned into a soft-split network and fine-tuned on the cross-entropy of
the logit.

get_params(deep=False) lists the sixteen named parameters; deep=True adds
the booster's other parameters (n_estimators, ...). set_params takes the
named parameters itself and passes any other to the booster.
)";

void define_common(qv::ClassBuilder& cls) {
    cls.method("set_params", "self, **params", set_params,
               "Sets the named parameters on the neural tree and any other on the booster. Returns self.");
    cls.method("get_params", "self, deep=True", get_params, "The parameters (see the class documentation).");
}

void build_regressor(qv::Module& m) {
    auto cls =
        m.cls("QvNeuralTreeRegressor",
              py::make_tuple(qv::module_attr(self_module, "RegressorMixin"), qv::module_attr(self_module, "NeuralTree"),
                             qv::module_attr(self_module, "ModelBaseRegressor")),
              kRegressorDoc);
    cls.method("__init__", kRegressorParams.c_str(),
               [](qv::Args& a) { public_init(a, "QvGLMTreeBoostRegressor", "MSELoss"); });
    define_common(cls);
    cls.method(
        "_predict", "self, X", [](qv::Args& a) { return network_output(a.self(), a["X"]); }, "The network's output.");
    cls.build(m);
}

void build_classifier(qv::Module& m) {
    auto cls = m.cls(
        "QvNeuralTreeClassifier",
        py::make_tuple(qv::module_attr(self_module, "ClassifierMixin"), qv::module_attr(self_module, "NeuralTree"),
                       qv::module_attr(self_module, "ModelBaseClassifier")),
        kClassifierDoc);
    cls.method("__init__", kClassifierParams.c_str(),
               [](qv::Args& a) { public_init(a, "QvGLMTreeBoostClassifier", "BCEWithLogitsLoss"); });
    cls.method("__sklearn_tags__", "self", [](qv::Args& a) { return labels::binary_tags(a); },
               labels::kBinaryTagsDoc);
    define_common(cls);
    cls.method(
        "_decision_function", "self, X", [](qv::Args& a) { return network_output(a.self(), a["X"]); },
        "The logit of class 1.");
    cls.method(
        "_predict_proba", "self, X",
        [](qv::Args& a) {
            py::object p = a.self().attr("_decision_function")(a["X"]);
            // Halving the pair (-p, p) makes the two-class softmax equal the logistic function of
            // p. For p = 2 the scores are (-1, 1) and the second share is 2.718 / (2.718 + 0.368)
            // = 0.881, which is sigmoid(2). Column 0 is class 0 and column 1 is class 1. The
            // scores are a fresh array, so softmax may overwrite it with copy=False.
            py::object scores = np().attr("transpose")(np().attr("stack")(py::make_tuple(-p, p))) / py::float_(2.0);
            return qv::module_attr(self_module, "softmax")(scores, "copy"_a = false);
        },
        "Class probabilities: the logistic function of the logit and its complement.");
    cls.build(m);
}

}  // namespace

QV_MODULE(self_module.name) {
    // These names become attributes of the Python module, and the code above reads them back
    // through module_attr, so removing one breaks its users only when they run.
    m.bind_from("sklearn.base", "BaseEstimator");
    m.bind_from("sklearn.base", "RegressorMixin");
    m.bind_from("sklearn.base", "ClassifierMixin");
    m.bind_from("sklearn.utils", "check_array");
    m.bind_from("sklearn.utils.validation", "check_is_fitted");
    m.bind_from("sklearn.utils.extmath", "softmax");
    m.bind_from("quorvel.models.base", "ModelBaseRegressor");
    m.bind_from("quorvel.models.base", "ModelBaseClassifier");
    // The engine goes first because both public classes look up NeuralTree in the module as one of
    // their bases.
    build_engine(m);
    build_regressor(m);
    build_classifier(m);
    m.def("__getattr__", "name", lookup);
}

}  // namespace quorvel::models::glmtree::neural_tree
