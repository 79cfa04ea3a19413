// The ReLU network family's network module pyReLUDNN (a torch module: linear
// layers with ReLU, then one linear output layer kept apart) and its engine
// ReLUDNN: mini-batch Adam with an L1 penalty on the weights, early stopping
// on a held-out split, the raw output, the layers' weights and biases, and
// the hook to the local-linear interpreter. The training loop drives torch
// from here; a fit runs inside the models' generator guard. torch is imported
// when first needed, never at import, so the models package (and quorvel)
// imports without it: pyReLUDNN is made on its first lookup.
#include "prelude.hpp"
#include "quorvel/models/param_rules.hpp"
#include "runtime/imports.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

namespace quorvel::models::reludnn::base {

// Fits a fully connected ReLU network with torch and reads results back from it. A fit runs _init,
// which checks and splits the data and leaves the loaders and a new network on the estimator, then
// _train, which alternates a training pass with a validation pass until the epochs or the patience
// run out. These steps share their state through attributes such as net_, best_loss_ and
// no_improved_count_, and call one another through the instance, so a subclass can replace one.
// The read-outs use net_ and n_features_in_, so they need a fit first.
constexpr qv::ThisModule self_module{"quorvel.models.reludnn.base"};

namespace {

using qv::truthy;

py::object torch() { return qv::import_owned("torch"); }
using qv::np;
py::object models_utils(const char* name) { return qv::import_from("quorvel.models.utils", name); }

// A plain substring test on torch's dotted parameter names, such as net.0.weight, net.2.bias or
// final_layer.weight. A new submodule whose own name holds "weight" or "bias" would be sorted
// wrongly.
bool name_holds(py::handle name, const char* part) { return name.cast<std::string>().find(part) != std::string::npos; }

const char* const kModuleDoc =
    "A fully connected ReLU network: every (inputs, outputs) pair of `hidden_layers` but the\n"
    "last is a Linear layer followed by ReLU (the stack `net`); the last pair is the linear\n"
    "output layer `final_layer`, kept apart so the last hidden layer can be read alone.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "hidden_layers : sequence of (int, int)\n"
    "    The layers' (input width, output width) pairs, first to last; not empty.";

const char* const kEngineDoc =
    "The training engine of the ReLU network estimators.\n"
    "\n"
    "It fits a pyReLUDNN with one output by mini-batch Adam on float32 tensors, adds an\n"
    "L1 penalty on the weight matrices (biases are not penalised), holds out `val_ratio` of\n"
    "the rows and stops once the validation loss has not strictly fallen for more than\n"
    "`n_epoch_no_change` epochs in a row. The network keeps the last epoch's weights.\n"
    "The concrete class supplies `_validate_fit_inputs` and the per-row loss `loss_fn`.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "loss_fn : callable\n"
    "    Per-row loss of (prediction, target), both 1-D float32 tensors.\n"
    "hidden_layer_sizes : sequence of int\n"
    "max_epochs : int, default=1000\n"
    "learning_rate : float, default=0.001\n"
    "batch_size : int, default=500\n"
    "    Training mini-batch rows (capped at the training rows); inference uses ten times it.\n"
    "l1_reg : float, default=1e-05\n"
    "val_ratio : float, default=0.2\n"
    "    The validation share, train_test_split's test_size.\n"
    "n_epoch_no_change : int, default=20\n"
    "device : str, default=None\n"
    "    Stored resolved: None becomes \"mps\", \"cuda\" or \"cpu\", the first available.\n"
    "n_jobs : int, default=10\n"
    "    Stored only; torch's own threading applies.\n"
    "verbose : bool, default=False\n"
    "random_state : int, default=0\n"
    "    Seed of the split, the initial weights and the batch order. A fit seeds inside\n"
    "    PreservedRandomState, so the caller's generators are left as they were.";

// ---- the network module ----

py::object linear(py::handle pair) {
    return torch().attr("nn").attr("Linear")(qv::item(pair, py::int_(0)), qv::item(pair, py::int_(1)));
}

void init_module(qv::Args& a) {
    py::object self = a.self(), pairs = a["hidden_layers"];
    // torch refuses to take submodules before Module's own constructor has run, so this precedes
    // the assignments of net and final_layer.
    a.super().attr("__init__")();
    py::list layers;
    // A plain list is not registered by torch, so the parameters are named under net and not under
    // layers. The loop below fills this same list.
    self.attr("layers") = layers;
    py::object last = qv::item(pairs, py::int_(-1));  // an empty description fails here, with an IndexError
    const auto count = static_cast<long>(py::len(pairs));
    // Stops before the last pair. Pairs (10, 40), (40, 40), (40, 1) give two Linear and ReLU steps
    // here and leave (40, 1) for final_layer; a single pair leaves net empty, and an empty
    // Sequential returns its input.
    for (long i = 0; i + 1 < count; ++i) {
        layers.append(linear(qv::item(pairs, py::int_(i))));
        layers.append(torch().attr("nn").attr("ReLU")());
    }
    // Set explicitly so that the weights match the float32 input tensors even where torch's
    // default dtype has been changed.
    py::object float32 = torch().attr("float32");
    self.attr("net") = torch().attr("nn").attr("Sequential")(*layers).attr("to")(float32);
    self.attr("final_layer") = linear(last).attr("to")(float32);
}

// The (name, parameter) pairs of the live parameters, weights and biases.
void collect_params(py::handle self) {
    // Starts from new lists, so a repeated call does not add duplicates. The order is that of
    // registration: the layers of net first, then final_layer.
    py::list weights, biases;
    for (py::handle entry : self.attr("named_parameters")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(entry);
        if (name_holds(pair[0], "weight"))
            weights.append(pair);
        else if (name_holds(pair[0], "bias"))
            biases.append(pair);
    }
    self.attr("weights") = weights;
    self.attr("biases") = biases;
}

py::object make_module_class() {
    qv::ClassBuilder cls(self_module.name, "pyReLUDNN", py::make_tuple(torch().attr("nn").attr("Module")), kModuleDoc);
    cls.method("__init__", "self, hidden_layers", init_module);
    cls.method(
        "get_params", "self", [](qv::Args& a) { collect_params(a.self()); },
        "Rebuild `weights` and `biases`: the (name, parameter) pairs of every weight and bias, in\n"
        "parameter order; the parameters themselves, not copies.");
    cls.method(
        "forward_last_hidden_layer", "self, inputs", [](qv::Args& a) { return a.self().attr("net")(a["inputs"]); },
        "The activations of the last hidden layer after its ReLU (the inputs themselves without\n"
        "hidden layers).");
    cls.method(
        "forward", "self, inputs",
        [](qv::Args& a) { return a.self().attr("final_layer")(a.self().attr("net")(a["inputs"])); },
        "The raw network output, shape (batch, 1).");
    return cls.build();
}

// The module's __getattr__: pyReLUDNN, made on its first lookup (importing
// torch) and kept in the module's namespace, where later lookups find it.
py::object lookup(qv::Args& a) {
    py::object name = a["name"];
    // Python calls a module's __getattr__ once the normal lookup has failed. Other names must end
    // in AttributeError, which hasattr and from-imports rely on.
    if (!qv::equals(name, "pyReLUDNN"))
        qv::raise(PyExc_AttributeError, "module '" + std::string(self_module.name) + "' has no attribute " +
                                            std::string(py::str(py::repr(name))));
    // Made before the dictionary is touched. If two threads get here, both build a class but both
    // return the stored one, so isinstance checks agree on a single pyReLUDNN.
    py::object made = make_module_class();
    // Another thread may have made it meanwhile: keep the first.
    PyObject* kept = PyDict_SetDefault(self_module().attr("__dict__").ptr(), py::str("pyReLUDNN").ptr(), made.ptr());
    if (!kept) throw py::error_already_set();
    // PyDict_SetDefault returns a borrowed reference, so the result takes a reference of its own.
    return py::reinterpret_borrow<py::object>(kept);
}

// ---- the engine: set-up ----

const char* const kParams[] = {"loss_fn", "hidden_layer_sizes", "max_epochs", "learning_rate",
                               "batch_size", "l1_reg", "val_ratio", "n_epoch_no_change",
                               "device", "n_jobs", "verbose", "random_state"};

void init_engine(qv::Args& a) {
    py::object self = a.self();
    // Values are stored as given and not checked here; the checks wait for _init. The names in
    // kParams must match the constructor's signature, since each is read from the arguments.
    for (const char* name : kParams) py::setattr(self, name, a[name]);
    // Must follow the loop, which has just stored the caller's unresolved device under the same
    // attribute.
    self.attr("device") = models_utils("get_torch_device")(a["device"]);
}

py::object float_tensor(py::handle self, py::handle values) {
    py::object array = np().attr("asarray")(values, "dtype"_a = "float32");
    // torch.tensor copies its data, so later changes to the caller's arrays do not reach the
    // training tensors.
    return torch().attr("tensor")(array, "dtype"_a = torch().attr("float32"), "device"_a = self.attr("device"));
}

// [n_features_in_] + hidden_layer_sizes + [1] as consecutive pairs.
py::list layer_pairs(py::handle self) {
    py::list sizes;
    // n_features_in_ is not set in this engine: _validate_fit_inputs has to leave it on the
    // estimator before the layers are laid out.
    sizes.append(self.attr("n_features_in_"));
    py::object given = self.attr("hidden_layer_sizes");
    const auto refuse = [&] {
        qv::raise(PyExc_ValueError, "hidden_layer_sizes is " + std::string(py::repr(given)) +
                                        "; hidden_layer_sizes takes a sequence of whole numbers from 1 to 1000000 "
                                        "(one width per hidden layer, e.g. (40, 40), or () for none)");
    };
    // A string can be iterated too, so it is turned away by type before the loop would read its
    // characters as widths.
    if (py::isinstance<py::str>(given) || !py::hasattr(given, "__iter__")) refuse();
    for (py::handle width : given) {
        // Python counts bool as an Integral, so True would pass as a width of 1 without the first
        // test. numbers.Integral also admits NumPy integers, which a plain int test would refuse.
        if (py::isinstance<py::bool_>(width) || !truthy(qv::import("builtins").attr("isinstance")(
                                                     width, qv::import("numbers").attr("Integral"))))
            refuse();
        if (qv::less(width, py::int_(1)) || qv::greater(width, py::int_(1000000))) refuse();
        sizes.append(width);
    }
    sizes.append(py::int_(1));
    py::list pairs;
    // With 3 features and (40, 40) the sizes 3, 40, 40, 1 become (3, 40), (40, 40), (40, 1). With
    // () they become (3, 1), a linear model. There are at least two sizes, so the result is not
    // empty.
    for (std::size_t i = 0; i + 1 < py::len(sizes); ++i) pairs.append(py::make_tuple(sizes[i], sizes[i + 1]));
    return pairs;
}

void reset_training_state(py::handle self) {
    // Infinity makes the first finite validation loss count as an improvement.
    self.attr("best_loss_") = py::float_(std::numeric_limits<double>::infinity());
    self.attr("no_improved_count_") = py::int_(0);
    self.attr("train_epoch_loss_") = py::list();
    self.attr("validation_epoch_loss_") = py::list();
}

py::object loader(py::handle self, py::handle x, py::handle y, py::handle w, py::handle batch, bool shuffle) {
    // The order x, y, weights is what batch_loss reads back by position. The full arrays are put
    // on the device here, not batch by batch.
    return models_utils("FastTensorDataLoader")(float_tensor(self, x), float_tensor(self, y), float_tensor(self, w),
                                                "batch_size"_a = batch, "shuffle"_a = shuffle);
}

void init_fit(py::handle self, py::handle X, py::handle y, py::handle sample_weight) {
    param_rules::check_params(self);  // the seed is set from a checked random_state
    reset_training_state(self);
    // Seeding comes before the network is built, since its initial weights are drawn from torch's
    // generator. Moving it below that step would make fits with the same random_state differ.
    models_utils("set_seed")(self.attr("random_state"));
    py::tuple checked = self.attr("_validate_fit_inputs")(X, y, sample_weight);
    // Returns a training and a validation part for each input in turn: X, X, y, y, weights,
    // weights. Hence the even indices feed the training loader and the odd ones the validation
    // loader.
    py::tuple parts = qv::module_attr(self_module, "train_test_split")(checked[0], checked[1], checked[2],
                                                                       "test_size"_a = self.attr("val_ratio"),
                                                                       "random_state"_a = self.attr("random_state"));
    py::object rows = py::int_(py::len(parts[0]));
    py::object cap = self.attr("batch_size");
    // The smaller of the training rows and batch_size: 300 training rows with a batch_size of 500
    // give batches of 300. The validation loader gets the same size.
    py::object batch = qv::less(rows, cap) ? rows : cap;
    self.attr("train_data_loader_") = loader(self, parts[0], parts[2], parts[4], batch, true);
    self.attr("val_data_loader_") = loader(self, parts[1], parts[3], parts[5], batch, false);
    // Looked up on the module, which makes the class if this is its first use. The layer widths
    // are checked here, after the data.
    py::object net = qv::module_attr(self_module, "pyReLUDNN")("hidden_layers"_a = layer_pairs(self));
    self.attr("net_") = net.attr("to")(self.attr("device"));
    // Called after the move to the device, so the stored pairs refer to the parameters that
    // training will update.
    self.attr("net_").attr("get_params")();
}

// ---- the engine: training ----

py::object l1_penalty(py::handle self) {
    // Created on the network's device because the sums added to it live there.
    py::object penalty = torch().attr("tensor")(0.0, "dtype"_a = torch().attr("float32"), "device"_a = self.attr("device"));
    py::object strength = self.attr("l1_reg");
    for (py::handle entry : self.attr("net_").attr("named_parameters")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(entry);
        // With l1_reg 0.1, a matrix holding 1 and -2 adds 0.1 x 3 = 0.3. The product stays in
        // torch's graph, so backward reaches the weights through it.
        if (name_holds(pair[0], "weight")) penalty = penalty + strength * pair[1].attr("abs")().attr("sum")();
    }
    return penalty;
}

// The batch's data loss: the mean over its rows of weight x per-row loss.
py::object batch_loss(py::handle self, py::handle net, py::tuple batch) {
    py::object device = self.attr("device");
    py::object x = batch[0].attr("to")(device);
    py::object y = batch[1].attr("to")(device).attr("flatten")();
    py::object w = batch[2].attr("to")(device).attr("flatten")();
    // The network gives (batch, 1) while the targets are flat. Left as it is, a squared-error loss
    // would broadcast the two into a batch by batch matrix.
    py::object prediction = net(x).attr("flatten")();
    // Divides by the number of rows, not by the sum of the weights: losses 1 and 3 with weights 2
    // and 0 give (2 + 0) / 2 = 1. Doubling all weights therefore doubles the data loss against the
    // L1 penalty.
    return (self.attr("loss_fn")(prediction, y) * w).attr("mean")();
}

// L x rows as the float32 host value it is.
float weighted_sum(py::handle loss, py::tuple batch) {
    // Turns a batch mean back into a sum, so batches of unequal size count by their rows. Means
    // 0.2 over 500 rows and 0.4 over 300 give (100 + 120) / 800 = 0.275, where averaging the means
    // would give 0.3.
    py::object rows = py::tuple(batch[0].attr("shape"))[0];
    return (py::reinterpret_borrow<py::object>(loss) * rows).attr("detach")().attr("cpu")().attr("item")().cast<float>();
}

py::object as_float32(float value) { return np().attr("float32")(value); }

py::object validation_loss(py::handle self) {
    return qv::with_context(torch().attr("no_grad")(), [&] {
        py::object net = self.attr("net_");
        // Leaves the network in evaluation mode; train_epoch switches it back before its next
        // step.
        net.attr("eval")();
        py::object loader = self.attr("val_data_loader_");
        float total = 0.0f;
        for (py::handle batch : loader) {
            py::tuple parts = py::reinterpret_borrow<py::tuple>(batch);
            total += weighted_sum(batch_loss(self, net, parts), parts);
        }
        // dataset_len is the divisor for the summed batch losses, which makes this a mean per row.
        // The result is a NumPy float32, the type kept in the loss history and in best_loss_.
        return as_float32(total / loader.attr("dataset_len").cast<float>());
    });
}

void check_improvement(py::handle self) {
    py::object latest = qv::item(self.attr("validation_epoch_loss_"), py::int_(-1));
    // The comparison is strict, so an equal loss counts as no improvement: a best of 0.5 followed
    // by 0.5 raises the count. A single improvement sets the count back to zero.
    if (qv::greater(self.attr("best_loss_"), latest)) {
        self.attr("best_loss_") = latest;
        self.attr("no_improved_count_") = py::int_(0);
    } else {
        self.attr("no_improved_count_") = py::object(self.attr("no_improved_count_")) + py::int_(1);
    }
}

void say(py::handle self, const std::string& line) {
    if (truthy(self.attr("verbose"))) py::print(line);
}

py::object train_epoch(py::handle self, py::handle optimizer) {
    py::object net = self.attr("net_");
    py::object loader = self.attr("train_data_loader_");
    float total = 0.0f;
    for (py::handle batch : loader) {
        py::tuple parts = py::reinterpret_borrow<py::tuple>(batch);
        net.attr("train")();
        // backward adds to existing gradients, so those of the previous batch must be cleared
        // before the next backward call.
        optimizer.attr("zero_grad")("set_to_none"_a = true);
        py::object loss = batch_loss(self, net, parts);
        // The penalty is added in full for each batch, whatever the batch's size. It is kept apart
        // from loss so that the reported training loss can be compared with the validation loss,
        // which has no penalty.
        py::object objective = loss + self.attr("_calc_l1reg_loss")();
        objective.attr("backward")();
        optimizer.attr("step")();
        // loss was computed before the optimiser's step, so the epoch's figure mixes losses of
        // successive weights, while the validation loss is taken once with the weights at the
        // epoch's end.
        total += weighted_sum(loss, parts);
    }
    return as_float32(total / loader.attr("dataset_len").cast<float>());
}

std::string epoch_line(long epoch, py::handle train, py::handle validation) {
    char text[128];
    // snprintf is given the buffer's size, so very large losses cut the line short instead of
    // writing past the end.
    std::snprintf(text, sizeof text, "Epoch %ld: Train loss %0.4f, Validation loss %0.4f", epoch,
                  train.cast<double>(), validation.cast<double>());
    return text;
}

void train(py::handle self) {
    say(self, "#### QvReLUDNN Training ####");
    // The optimiser holds the parameters of the current net_, so it must be made after _init. A
    // new one per call means that Adam's running averages start afresh.
    py::object optimizer = torch().attr("optim").attr("Adam")(self.attr("net_").attr("parameters")(),
                                                               "lr"_a = self.attr("learning_rate"));
    const long epochs = self.attr("max_epochs").cast<long>();
    const long patience = self.attr("n_epoch_no_change").cast<long>();
    // With max_epochs 0 the body does not run: the network keeps its initial weights and both loss
    // histories stay empty.
    for (long epoch = 0; epoch < epochs; ++epoch) {
        py::object train_loss = train_epoch(self, optimizer);
        py::object val_loss = self.attr("_calc_validation_loss")();
        say(self, epoch_line(epoch, train_loss, val_loss));
        self.attr("train_epoch_loss_").attr("append")(train_loss);
        self.attr("validation_epoch_loss_").attr("append")(val_loss);
        // Must follow the append above, because it reads the last entry of the validation history.
        self.attr("_check_improvement")();
        // Stops when the count exceeds the patience, not when it reaches it. With patience 2 and
        // losses 0.5, 0.6, 0.6, 0.6 the counts are 0, 1, 2, 3, so training ends after the fourth
        // epoch.
        if (self.attr("no_improved_count_").cast<long>() > patience) {
            say(self, "Training is terminated as validation loss stops decreasing.");
            return;
        }
    }
    say(self, "Training is terminated as max_epoch is reached.");
}

py::object fit(qv::Args& a) {
    py::object self = a.self();
    // Both steps belong inside this guard: _init seeds the generators and _train draws the batch
    // order from them.
    qv::with_context(models_utils("PreservedRandomState")(), [&] {
        self.attr("_init")(a["X"], a["y"], a["sample_weight"]);
        // Gradients on whatever the caller's mode: a fit run under no_grad trains too.
        qv::with_context(torch().attr("enable_grad")(), [&] {
            self.attr("_train")();
            return py::none();
        });
        return py::none();
    });
    return self;
}

// ---- the engine: read-outs ----

// One array per parameter whose name holds `part`, in parameter order;
// weights transposed to (inputs, outputs).
py::list parameter_arrays(py::handle self, const char* part, bool transpose) {
    py::list out;
    for (py::handle entry : self.attr("net_").attr("named_parameters")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(entry);
        if (!name_holds(pair[0], part)) continue;
        // torch stores a Linear weight as (outputs, inputs), so a layer from 10 inputs to 40 units
        // is (40, 10) and comes out as (10, 40). Bias vectors have one dimension and are left
        // alone.
        py::object value = transpose ? torch().attr("transpose")(pair[1], 0, 1) : py::object(pair[1]);
        out.append(value.attr("detach")().attr("cpu")().attr("numpy")());
    }
    return out;
}

// X as rows of n_features_in_ values. A two-dimensional X of another width
// is refused: cutting its values into rows of the fitted width would give
// rows that mix samples.
py::object input_rows(py::handle self, py::handle X) {
    py::object array = np().attr("asarray")(X);
    py::object width = self.attr("n_features_in_");
    // A flat X passes this test: 6 values with a fitted width of 3 become two rows. A (2, 6) array
    // would otherwise turn silently into four rows of 3.
    if (array.attr("ndim").cast<long>() == 2 && !qv::equals(py::tuple(array.attr("shape"))[1], width)) {
        std::string got = py::str(py::tuple(array.attr("shape"))[1]), want = py::str(width);
        qv::raise(PyExc_ValueError, "X has " + got + " columns, but the network was fitted on " + want +
                                        " features (n_features_in_ = " + want + "). Pass X with " + want +
                                        " columns, one row per sample.");
    }
    // NumPy raises an error here if the number of values is not a multiple of the width.
    return array.attr("reshape")(-1, width);
}

py::object raw_output(py::handle self, py::handle X, bool last_hidden_layer) {
    return qv::with_context(torch().attr("no_grad")(), [&] {
        py::object net = self.attr("net_");
        net.attr("eval")();
        py::object rows = input_rows(self, X);
        // from_numpy shares memory with its array, but astype copies by default, so the tensor
        // does not alias the caller's X.
        py::object tensor = torch()
                                .attr("from_numpy")(rows.attr("astype")(np().attr("float32")))
                                .attr("to")(self.attr("device"));
        py::object n = py::tuple(rows.attr("shape"))[0];
        py::object ten_batches = py::int_(10) * py::object(self.attr("batch_size"));
        // The smaller of ten batches and the row count: with batch_size 500, 12000 rows are read
        // 5000 at a time and 800 rows in one go.
        py::object batch = py::int_(qv::less(ten_batches, n) ? ten_batches : n);
        py::object batches = models_utils("FastTensorDataLoader")(tensor, "batch_size"_a = batch, "shuffle"_a = false);
        py::list outputs;
        for (py::handle part : batches) {
            // The loader yields a sequence even for a single tensor, so the inputs are its first
            // item.
            py::object x = py::reinterpret_borrow<py::tuple>(part)[0];
            py::object out = last_hidden_layer ? net.attr("forward_last_hidden_layer")(x) : net(x);
            outputs.append(out.attr("detach")());
        }
        // The loader does not shuffle, so stacking the parts keeps the outputs in the order of the
        // rows of X.
        return torch().attr("vstack")(outputs);
    });
}

py::object interpret(qv::Args& a) {
    py::object self = a.self(), dataset = a["dataset"];
    // Imported at the call, so that importing this module does not load the interpreter. It
    // receives this estimator as its model, and the data set must offer train_x.
    py::object interpreter =
        qv::import_from("quorvel.testsuite.interpret.tessaly.base", "InterpretReLUDNN")("dataset"_a = dataset,
                                                                                       "model"_a = self);
    interpreter.attr("fit")(dataset.attr("train_x"));
    return interpreter;
}

void define_training(qv::ClassBuilder& cls) {
    cls.method("__init__",
               "self, loss_fn, hidden_layer_sizes, max_epochs=1000, learning_rate=0.001, batch_size=500, "
               "l1_reg=1e-05, val_ratio=0.2, n_epoch_no_change=20, device=None, n_jobs=10, verbose=False, "
               "random_state=0",
               init_engine);
    cls.method(
        "_init", "self, X, y, sample_weight",
        [](qv::Args& a) { init_fit(a.self(), a["X"], a["y"], a["sample_weight"]); },
        "Reset the training state, seed, check and split the data, build the loaders and a new network.");
    cls.method(
        "_calc_l1reg_loss", "self", [](qv::Args& a) { return l1_penalty(a.self()); },
        "l1_reg times the 1-norm of every weight matrix, a 0-d float32 tensor that carries gradients.");
    cls.method(
        "_calc_validation_loss", "self", [](qv::Args& a) { return validation_loss(a.self()); },
        "The row-weighted validation loss of the current network (no penalty), without gradients.");
    cls.method(
        "_check_improvement", "self", [](qv::Args& a) { check_improvement(a.self()); },
        "Take the last validation loss as the best when strictly below it; count an epoch without\n"
        "improvement otherwise (a NaN loss never improves).");
    cls.method(
        "_train", "self", [](qv::Args& a) { train(a.self()); }, "Run the epochs with a new Adam optimiser.");
}

void define_read_outs(qv::ClassBuilder& cls) {
    cls.method(
        "get_weights", "self", [](qv::Args& a) { return parameter_arrays(a.self(), "weight", true); },
        "One float32 array per layer, output layer last, each (inputs, outputs), so a batch maps as\n"
        "X @ W + b. The arrays may share storage with the live parameters: read them only.");
    cls.method(
        "get_biases", "self", [](qv::Args& a) { return parameter_arrays(a.self(), "bias", false); },
        "One float32 bias vector per layer, output layer last.");
    cls.method("fit", "self, X, y, sample_weight=None", fit,
               "Fit the network on (X, y) with optional per-row weights; returns the estimator.");
    cls.method(
        "get_raw_output", "self, X, last_hidden_layer=False",
        [](qv::Args& a) { return raw_output(a.self(), a["X"], truthy(a["last_hidden_layer"])); },
        "The network output of X (n, 1), or its last hidden layer (n, width), as a detached float32\n"
        "tensor on the device, computed in batches of 10 x batch_size rows. The values of X are cut\n"
        "into rows of n_features_in_; a 2-D X of another width raises ValueError.");
    cls.method(
        "predict_last_hidden_layer", "self, X",
        [](qv::Args& a) {
            // Checked here because raw_output itself tests no more than the width; callers of
            // get_raw_output check X themselves.
            py::object X = qv::module_attr(self_module, "check_array")(a["X"]);
            return raw_output(a.self(), X, true).attr("detach")().attr("cpu")().attr("numpy")();
        },
        "The activations of the last hidden layer for X, a float32 host array.");
    cls.method("interpret", "self, dataset", interpret,
               "The local-linear interpreter of the network, fitted on the data set's training features.");
}

void build_engine(qv::Module& m) {
    // The engine has no bases of its own; the estimators combine it with a scikit-learn mixin and
    // a model base.
    auto cls = m.cls("ReLUDNN", py::tuple(), kEngineDoc);
    define_training(cls);
    define_read_outs(cls);
    cls.build(m);
}

}  // namespace

QV_MODULE(self_module.name) {
    // The helpers bound here are looked up in the module's namespace when a method runs, so their
    // names must match those lookups.
    m.set("np", qv::import_owned("numpy"));
    m.bind_from("sklearn.model_selection", "train_test_split");
    m.bind_from("sklearn.utils", "check_array");
    build_engine(m);
    m.def("__getattr__", "name", lookup);
}

}  // namespace quorvel::models::reludnn::base
