// quorvel.models.gaminet.layers: the network modules of the additive
// interaction network: stacked subnetworks, categorical main effects, the
// main-effect and pair networks, and the combined network with its
// monotonicity and clarity penalties. Every step is a torch call, so
// autograd, parameter registration, state_dict and .to are torch's own.
#include "prelude.hpp"

namespace quorvel::models::gaminet::layers {

namespace {

// Builds the PyTorch modules of an additive model: a subnetwork for each numerical feature, a
// learned value for each category and a subnetwork for each feature pair, summed with a bias.
// daVIZODod owns a pyGAMNet and, once init_interaction_blocks has been given pairs, a
// pyInteractionNet; both run their subnetworks together through a TensorLayer. Inputs are clipped
// and standardised, passed through these blocks, scaled column by column and summed. forward also
// stores mono_loss and clarity_loss on the module, where the next call replaces them, so a caller
// reads them after forward and before calling it again.
constexpr const char* kModule = "quorvel.models.gaminet.layers";

py::handle torch() { return qv::import("torch"); }
py::handle nn() { return qv::import("torch.nn"); }
py::handle init() { return qv::import("torch.nn.init"); }
py::handle functional() { return qv::import("torch.nn.functional"); }
py::handle builtins() { return qv::import("builtins"); }

py::object matmul(py::handle a, py::handle b) { return torch().attr("matmul")(a, b); }
py::object at(py::handle seq, long long i) { return qv::item(seq, py::int_(i)); }
long long length(py::handle seq) { return static_cast<long long>(py::len(seq)); }

// x[:, column] and x[:, first:first + 1] (the column kept as (B, 1)).
py::object column(py::handle x, py::handle index) {
    // An int index drops the column axis and gives (B,), while a list keeps it as (B, len).
    // Callers depend on this: one_hot needs (B,) codes to return (B, classes).
    return qv::item(x, py::make_tuple(builtins().attr("slice")(py::none()), index));
}
py::object column_2d(py::handle x, py::handle index) {
    py::object stop = py::reinterpret_borrow<py::object>(index) + py::int_(1);
    return column(x, builtins().attr("slice")(index, stop));
}

// A float32 gradient-tracking parameter over an uninitialised tensor.
py::object new_parameter(py::handle shape, py::handle device) {
    // The memory holds arbitrary values, so the caller has to fill the parameter before use, as
    // the callers here do with zeros_, ones_ or orthogonal_.
    return nn().attr("Parameter")(torch().attr("empty")(shape, "dtype"_a = torch().attr("float"),
                                                         "requires_grad"_a = true, "device"_a = device));
}

// Category codes (floats) as int64, truncated toward zero, one-hot encoded
// over exactly `classes` classes and returned as float32 (B, classes).
py::object one_hot(py::handle codes, py::handle classes) {
    // A code of 2.9 counts as 2, and torch rejects codes below 0 or not below `classes`. The
    // integer step also cuts the autograd graph, so no slope with respect to a category column
    // passes through here.
    py::object as_int = py::reinterpret_borrow<py::object>(codes).attr("to")(torch().attr("int64"));
    return functional().attr("one_hot")(as_int, "num_classes"_a = classes).attr("to")(torch().attr("float"));
}

py::object hstack(const py::list& parts) { return torch().attr("hstack")(parts); }

// ---------------------------------------------------------------- TensorLayer

// Weight (S, w(l), w(l+1)) and bias (S, w(l+1)) per layer, widths I,
// subnet_arch..., 1. Biases start at zero; each subnetwork's weight slice
// is initialised orthogonally on its own, layer by layer from the input
// side and in subnetwork order, from torch's global generator.
void tensor_layer_init(qv::Args& a) {
    py::object self = a.self();
    // Has to come before the assignments below: torch's Module refuses parameters until its own
    // __init__ has run. The other constructors here start the same way.
    nn().attr("Module").attr("__init__")(self);
    py::object device = a["device"], S = a["n_subnets"];
    // A copy: the caller's list is shared by its other layers and must not
    // grow by the output width appended below.
    py::list arch = builtins().attr("list")(a["subnet_arch"]);
    self.attr("device") = device;
    self.attr("n_subnets") = S;
    self.attr("n_input_nodes") = a["n_input_nodes"];
    self.attr("activation_func") = a["activation_func"];
    // Counted before the output width is appended, so the number is also the index of the output
    // layer in all_weights.
    self.attr("n_hidden_layers") = py::int_(py::len(arch));
    const long long n_subnets = S.cast<long long>();
    py::list biases, weights;
    py::object previous = a["n_input_nodes"];
    arch.append(py::int_(1));
    // For 3 subnetworks, 2 inputs and subnet_arch [8, 4], the weights are (3, 2, 8), (3, 8, 4),
    // (3, 4, 1) and the biases (3, 8), (3, 4), (3, 1). An empty subnet_arch leaves a single linear
    // layer.
    for (py::handle width : arch) {
        py::object weight = new_parameter(py::make_tuple(S, previous, width), device);
        py::object bias = new_parameter(py::make_tuple(S, width), device);
        init().attr("zeros_")(bias);
        // On a tensor of three axes orthogonal_ would flatten the last two and treat the
        // subnetworks as rows of one matrix, so each slice is passed by itself. The slice is a
        // view, so the parameter is filled in place. Reordering these loops changes which random
        // numbers a subnetwork gets for a given seed.
        for (long long s = 0; s < n_subnets; ++s) init().attr("orthogonal_")(at(weight, s));
        biases.append(bias);
        weights.append(weight);
        previous = py::reinterpret_borrow<py::object>(width);
    }
    // In a plain Python list the tensors would not be registered, and parameters() and state_dict
    // would miss them.
    self.attr("all_biases") = nn().attr("ParameterList")(biases);
    self.attr("all_weights") = nn().attr("ParameterList")(weights);
}

// (S, B, I) -> (B, S): one batched product per layer, the bias broadcast
// through a (S, 1, w) view, the activation after hidden layers only.
py::object tensor_layer_forward(qv::Args& a) {
    py::object self = a.self();
    py::object x = a["inputs"];
    py::object weights = self.attr("all_weights"), biases = self.attr("all_biases");
    py::object activation = self.attr("activation_func");
    py::object S = self.attr("n_subnets");
    const long long hidden = self.attr("n_hidden_layers").cast<long long>();
    // (S, B, w) times (S, w, v) is (S, B, v), so subnetwork s sees only its own slice of the
    // inputs and weights. Without the middle axis of 1 the bias would line up with the batch
    // instead of the subnetworks.
    auto affine = [&](long long l) { return matmul(x, at(weights, l)) + at(biases, l).attr("reshape")(S, 1, -1); };
    for (long long l = 0; l < hidden; ++l) x = activation(affine(l));
    // The last layer gives (S, B, 1). Only axis 2 is squeezed, so a batch of one row or a layer
    // with one subnetwork keeps its axis.
    return affine(hidden).attr("transpose")(0, 1).attr("squeeze")(2);
}

// (B, I) through subnetwork idx alone -> (B, 1).
py::object tensor_layer_individual_forward(qv::Args& a) {
    // Repeats the steps of tensor_layer_forward on one slice of the stacked parameters, so for the
    // same inputs it matches column idx of the joint result. A change to the layer arithmetic or
    // to the place of the activation has to be made in both.
    py::object self = a.self();
    py::object x = a["inputs"], idx = a["idx"];
    py::object weights = self.attr("all_weights"), biases = self.attr("all_biases");
    py::object activation = self.attr("activation_func");
    const long long hidden = self.attr("n_hidden_layers").cast<long long>();
    auto affine = [&](long long l) {
        // With the slice taken, the weight is (w, v) and the bias (v,), which broadcasts over the
        // rows without a reshape.
        return matmul(x, qv::item(at(weights, l), idx)) + qv::item(at(biases, l), idx);
    };
    for (long long l = 0; l < hidden; ++l) x = activation(affine(l));
    return affine(hidden);
}

// ---------------------------------------------------------------- UnivariateOneHotEncodingLayer

// One (K, 1) column of category values and one (1, 1) offset per feature,
// all zero. Both lists are ParameterLists so that optimisers built from the
// network's parameters train them and .to, state_dict and dill carry them.
void onehot_init(qv::Args& a) {
    py::object self = a.self();
    nn().attr("Module").attr("__init__")(self);
    py::object device = a["device"], counts = a["num_classes_list"];
    self.attr("class_bias") = nn().attr("ParameterList")();
    self.attr("global_bias") = nn().attr("ParameterList")();
    self.attr("num_classes_list") = counts;
    // Entry i of num_classes_list, class_bias and global_bias belongs to column i of the inputs
    // this layer is given, not to a feature's index in the full matrix.
    for (py::handle classes : counts) {
        py::object values = new_parameter(py::make_tuple(classes, 1), device);
        py::object offset = new_parameter(py::make_tuple(1, 1), device);
        init().attr("zeros_")(values);
        init().attr("zeros_")(offset);
        self.attr("class_bias").attr("append")(values);
        self.attr("global_bias").attr("append")(offset);
    }
}

// (B, q) codes -> (B, q): one_hot(codes) @ class_bias[i] + global_bias[i].
py::object onehot_forward(qv::Args& a) {
    py::object self = a.self();
    py::object inputs = a["inputs"];
    py::object values = self.attr("class_bias"), offsets = self.attr("global_bias");
    py::list columns;
    long long i = 0;
    for (py::handle classes : self.attr("num_classes_list")) {
        // Multiplying by the one-hot row picks one entry of the (K, 1) values: with values 0.2,
        // 0.5, 0.9 the code 1 gives 0.5, to which the feature's offset is added. Only the picked
        // entry gets a gradient from that row.
        py::object encoded = one_hot(column(inputs, py::int_(i)), classes);
        columns.append(matmul(encoded, at(values, i)) + at(offsets, i));
        ++i;
    }
    py::object rows = at(inputs.attr("shape"), 0);
    // squeeze drops axes of size 1 and the reshape restores them: one row of three features goes
    // from (1, 3) to (3) and back, four rows of one feature from (4, 1) to (4) and back.
    return torch().attr("squeeze")(hstack(columns)).attr("reshape")(rows, -1);
}

// ---------------------------------------------------------------- pyGAMNet

void gam_init(qv::Args& a) {
    py::object self = a.self();
    nn().attr("Module").attr("__init__")(self);
    py::object device = a["device"], numerical = a["nfeature_index_list"], categorical = a["cfeature_index_list"];
    self.attr("device") = device;
    self.attr("nfeature_index_list") = numerical;
    self.attr("cfeature_index_list") = categorical;
    self.attr("num_classes_list") = a["num_classes_list"];
    self.attr("subnet_arch") = a["subnet_arch"];
    self.attr("activation_func") = a["activation_func"];
    // A block is created only for a non-empty list, and gam_forward tests the same lists, so it
    // does not reach for an nsubnets or csubnets that was not set. Each numerical subnetwork has a
    // single input.
    if (length(numerical) > 0)
        self.attr("nsubnets") = qv::import_from(kModule, "TensorLayer")(py::len(numerical), a["subnet_arch"], 1,
                                                                        a["activation_func"], device);
    if (length(categorical) > 0)
        self.attr("csubnets") = qv::import_from(kModule, "UnivariateOneHotEncodingLayer")(a["num_classes_list"], device);
}

// (B, n) -> (B, n): each feature's value written into its own column of a
// zero tensor, numerical columns first, then categorical ones.
py::object gam_forward(qv::Args& a) {
    py::object self = a.self();
    py::object inputs = a["inputs"];
    py::object shape = inputs.attr("shape");
    // A column named in neither list stays 0. The width comes from the inputs, and daVIZODod
    // scales the result with n_features factors, so the two have to agree.
    py::object out = torch().attr("zeros")(py::make_tuple(at(shape, 0), at(shape, 1)),
                                           "dtype"_a = torch().attr("float"), "device"_a = self.attr("device"));
    py::object all = builtins().attr("slice")(py::none());
    py::list numerical(self.attr("nfeature_index_list"));
    if (py::len(numerical) > 0) {
        // (B, p) becomes (p, B, 1), the layout TensorLayer takes: one subnetwork per feature, one
        // input value per row.
        py::object stacked = column(inputs, numerical).attr("transpose")(0, 1).attr("unsqueeze")(2);
        // Result column k is written to column numerical[k]: with numerical [0, 2] the second
        // subnetwork fills column 2. Torch records the indexed write, so gradients still reach the
        // subnetworks.
        out[py::make_tuple(all, numerical)] = self.attr("nsubnets")(stacked);
    }
    py::list categorical(self.attr("cfeature_index_list"));
    // The columns are picked in the order of cfeature_index_list, which therefore has to match the
    // order of num_classes_list.
    if (py::len(categorical) > 0) out[py::make_tuple(all, categorical)] = self.attr("csubnets")(column(inputs, categorical));
    return out;
}

// ---------------------------------------------------------------- pyInteractionNet

// Encoding width of a pair member: its category count when categorical
// (first occurrence in the categorical list), else 1.
py::object member_width(py::handle member, const py::list& categorical, py::handle counts) {
    if (!qv::contains(categorical, member)) return py::int_(1);
    // The categorical list and the counts run in parallel: with categorical [1, 4] and counts [3,
    // 5], member 4 is at position 1 and has width 5.
    return qv::item(counts, categorical.attr("index")(member));
}

void interaction_init(qv::Args& a) {
    py::object self = a.self();
    nn().attr("Module").attr("__init__")(self);
    py::object pairs = a["interaction_list"], counts = a["num_classes_list"], device = a["device"];
    self.attr("interaction_list") = pairs;
    self.attr("n_interactions") = py::int_(py::len(pairs));
    for (const char* key : {"nfeature_index_list", "cfeature_index_list", "num_classes_list", "subnet_arch",
                            "activation_func", "device"})
        self.attr(key) = a[key];
    py::list categorical(a["cfeature_index_list"]);
    py::list first, second, sums;
    // With categorical features 1 and 4 of 3 and 5 categories, the pair (0, 4) needs 1 + 5 = 6
    // columns and the pair (1, 4) needs 3 + 5 = 8, so max_n_inputs becomes 8.
    for (py::handle pair : pairs) {
        py::object w1 = member_width(at(pair, 0), categorical, counts), w2 = member_width(at(pair, 1), categorical, counts);
        first.append(w1);
        second.append(w2);
        sums.append(w1 + w2);
    }
    self.attr("n_inputs1") = first;
    self.attr("n_inputs2") = second;
    // max() of no pairs raises: the owner installs only non-empty lists.
    self.attr("max_n_inputs") = builtins().attr("max")(sums);
    // Stacked weights need one input width for the whole set of pairs, hence the largest one;
    // interaction_preprocessing fills up the narrower pairs.
    self.attr("subnets") = qv::import_from(kModule, "TensorLayer")(self.attr("n_interactions"), a["subnet_arch"],
                                                                   self.attr("max_n_inputs"), a["activation_func"], device);
}

// (B, n) -> (B, n_interactions * max_n_inputs): per pair, member i's
// encoding, member j's, then zero columns up to max_n_inputs.
py::object interaction_preprocessing(qv::Args& a) {
    py::object self = a.self();
    py::object inputs = a["inputs"];
    py::list categorical(self.attr("cfeature_index_list"));
    py::object first = self.attr("n_inputs1"), second = self.attr("n_inputs2");
    const long long width = self.attr("max_n_inputs").cast<long long>();
    py::object rows = at(inputs.attr("shape"), 0);
    auto encode = [&](py::handle member, py::handle classes) {
        // Both branches return two axes. A numerical column of shape (B,) would not do, as hstack
        // joins one-axis tensors end to end rather than side by side.
        return qv::contains(categorical, member) ? one_hot(column(inputs, member), classes) : column_2d(inputs, member);
    };
    py::list blocks;
    long long k = 0;
    for (py::handle pair : self.attr("interaction_list")) {
        py::object w1 = at(first, k), w2 = at(second, k);
        py::list parts;
        parts.append(encode(at(pair, 0), w1));
        parts.append(encode(at(pair, 1), w2));
        const long long used = w1.cast<long long>() + w2.cast<long long>();
        // A pair using 6 of 8 columns gets a (B, 2) block of zeros. Zeros add nothing to the first
        // product, so the weights behind them do not affect the pair's result.
        if (used < width)
            parts.append(torch().attr("zeros")(py::make_tuple(rows, width - used), "dtype"_a = torch().attr("float"),
                                               "device"_a = self.attr("device")));
        blocks.append(hstack(parts));
        ++k;
    }
    return hstack(blocks);
}

py::object interaction_forward(qv::Args& a) {
    py::object self = a.self();
    py::object blocks = self.attr("preprocessing")(a["inputs"]);
    // Splits the side-by-side blocks again: with 3 pairs of width 8, (B, 24) becomes (B, 3, 8)
    // and, transposed, (3, B, 8) for the stacked subnetworks. This works only while the blocks are
    // equally wide and in pair order.
    py::object stacked = blocks.attr("reshape")(-1, self.attr("n_interactions"), self.attr("max_n_inputs"));
    return self.attr("subnets")(stacked.attr("transpose")(0, 1));
}

// ---------------------------------------------------------------- daVIZODod

constexpr const char* kNetworkArgs[] = {
    "nfeature_index_list", "cfeature_index_list", "num_classes_list", "subnet_size_main_effect",
    "subnet_size_interaction", "activation_func", "heredity", "mono_increasing_list", "mono_decreasing_list",
    "boundary_clip", "min_value", "max_value", "mu_list", "std_list", "device"};

void network_init(qv::Args& a) {
    py::object self = a.self();
    nn().attr("Module").attr("__init__")(self);
    // The two index lists together have to cover the input columns 0 to n_features - 1, because
    // weights and switchers are matched to effects by column position.
    self.attr("n_features") = py::int_(py::len(a["nfeature_index_list"]) + py::len(a["cfeature_index_list"]));
    // The arguments are kept under their own names because init_interaction_blocks, transform and
    // the penalties read them back from the module later.
    for (const char* key : kNetworkArgs) self.attr(key) = a[key];
    // Until init_interaction_blocks sets this flag, the interaction attributes do not exist and
    // forward leaves the pair effects out.
    self.attr("interaction_status") = py::bool_(false);
    py::object device = a["device"];
    self.attr("main_effect_blocks") = qv::import_from(kModule, "pyGAMNet")(
        "nfeature_index_list"_a = a["nfeature_index_list"], "cfeature_index_list"_a = a["cfeature_index_list"],
        "num_classes_list"_a = a["num_classes_list"], "subnet_arch"_a = a["subnet_size_main_effect"],
        "activation_func"_a = a["activation_func"], "device"_a = device);
    py::object features = self.attr("n_features");
    // Weight and switcher multiply the same column, so a switcher of 0 removes an effect whatever
    // its weight is. Both are set to 1 below, which lets the raw effects through unchanged at the
    // start.
    self.attr("main_effect_weights") = new_parameter(py::make_tuple(features, 1), device);
    self.attr("main_effect_switcher") = new_parameter(py::make_tuple(features, 1), device);
    self.attr("output_bias") = new_parameter(py::make_tuple(1), device);
    init().attr("zeros_")(self.attr("output_bias"));
    init().attr("ones_")(self.attr("main_effect_switcher"));
    init().attr("ones_")(self.attr("main_effect_weights"));
}

// Installs the pair network with unit weights and switchers; an empty list
// changes nothing, a later non-empty one replaces all of it.
void network_init_interaction_blocks(qv::Args& a) {
    py::object self = a.self();
    py::object pairs = a["interaction_list"];
    if (py::len(pairs) == 0) return;
    self.attr("interaction_status") = py::bool_(true);
    self.attr("n_interactions") = py::int_(py::len(pairs));
    py::object device = self.attr("device");
    self.attr("interaction_blocks") = qv::import_from(kModule, "pyInteractionNet")(
        "interaction_list"_a = pairs, "nfeature_index_list"_a = self.attr("nfeature_index_list"),
        "cfeature_index_list"_a = self.attr("cfeature_index_list"), "num_classes_list"_a = self.attr("num_classes_list"),
        "subnet_arch"_a = self.attr("subnet_size_interaction"), "activation_func"_a = self.attr("activation_func"),
        "device"_a = device);
    py::object shape = py::make_tuple(self.attr("n_interactions"), 1);
    // These are new parameter objects. An optimiser created before this call does not hold them,
    // nor those of the new pair network, and would leave them untrained.
    self.attr("interaction_weights") = new_parameter(shape, device);
    self.attr("interaction_switcher") = new_parameter(shape, device);
    init().attr("ones_")(self.attr("interaction_switcher"));
    init().attr("ones_")(self.attr("interaction_weights"));
}

// Clip to [min_value, max_value] when boundary_clip is on, then
// standardise column-wise with mu_list and std_list.
py::object transform(py::handle self, py::handle inputs) {
    py::object x = py::reinterpret_borrow<py::object>(inputs);
    // The bounds are tensors that broadcast over the columns. With bounds 0 and 1 a value of 1.7
    // becomes 1.0, and mean 0.5 with deviation 0.25 then turns it into 2.0.
    if (qv::truthy(self.attr("boundary_clip")))
        x = torch().attr("maximum")(torch().attr("minimum")(x, self.attr("max_value")), self.attr("min_value"));
    // Categorical columns are standardised as well, so their codes reach one_hot unchanged only if
    // mu_list is 0 and std_list is 1 there. A deviation of 0 would give infinities or NaN.
    return (x - self.attr("mu_list")) / self.attr("std_list");
}

// block(x) with column j scaled by switcher[j] * weights[j].
py::object weighted(py::handle block, py::handle switcher, py::handle weights, py::handle x) {
    // Flattened to (n,) so that the factors line up with the columns of the (B, n) effects; left
    // as (n, 1) they would be matched to the rows.
    py::object effective = (py::reinterpret_borrow<py::object>(switcher) * weights).attr("reshape")(-1);
    return py::reinterpret_borrow<py::object>(block)(x) * effective;
}

py::object weighted_main_effects(py::handle self, py::handle x) {
    return weighted(self.attr("main_effect_blocks"), self.attr("main_effect_switcher"),
                    self.attr("main_effect_weights"), x);
}

py::object weighted_interactions(py::handle self, py::handle x) {
    return weighted(self.attr("interaction_blocks"), self.attr("interaction_switcher"),
                    self.attr("interaction_weights"), x);
}

py::object network_forward_main_effect(qv::Args& a) {
    py::object self = a.self();
    return weighted_main_effects(self, transform(self, a["inputs"]));
}

py::object network_forward_interaction(qv::Args& a) {
    py::object self = a.self();
    // Needs installed pairs: unlike network_forward this does not look at interaction_status, and
    // interaction_blocks is set only by init_interaction_blocks.
    return weighted_interactions(self, transform(self, a["inputs"]));
}

py::object row_sums(py::handle effects) {
    return py::reinterpret_borrow<py::object>(effects).attr("sum")(1).attr("reshape")(-1, 1);
}

// Bias plus the weighted effect sums, (B, 1). Both penalties are computed
// on the transformed inputs and left on the module as mono_loss and
// clarity_loss; the caller's inputs are switched to tracking gradients.
py::object network_forward(qv::Args& a) {
    py::object self = a.self();
    py::object inputs = a["inputs"];
    py::object main_outputs = py::none(), pair_outputs = py::none();
    // Puts the transformed x into the autograd graph, without which get_mono_loss could not
    // differentiate with respect to it. torch refuses the flag on integer tensors, so category
    // codes have to arrive as floats.
    inputs.attr("requires_grad") = py::bool_(true);
    py::object rows = at(inputs.attr("shape"), 0);
    py::object bias = self.attr("output_bias");
    // Giving the bias the shape of the batch keeps the output at (B, 1) even when both kinds of
    // effect are switched off.
    py::object output = bias * torch().attr("ones")(py::make_tuple(rows, 1), "dtype"_a = torch().attr("float"),
                                                    "device"_a = self.attr("device"));
    py::object x = transform(self, inputs);
    // An effect that is skipped leaves its outputs at None, which get_clarity_loss takes as
    // nothing to penalise.
    if (qv::truthy(a["main_effect"])) {
        main_outputs = weighted_main_effects(self, x);
        output = output + row_sums(main_outputs);
    }
    if (qv::truthy(a["interaction"]) && qv::truthy(self.attr("interaction_status"))) {
        pair_outputs = weighted_interactions(self, x);
        output = output + row_sums(pair_outputs);
    }
    // The slopes are taken with respect to x, that is in standardised units, not those of the raw
    // inputs. The two penalty methods take the flag and sample_weight in opposite order, which
    // these positional calls have to respect.
    self.attr("mono_loss") = self.attr("get_mono_loss")(x, output, a["monotonicity"], a["sample_weight"]);
    self.attr("clarity_loss") = self.attr("get_clarity_loss")(main_outputs, pair_outputs, a["sample_weight"], a["clarity"]);
    return output;
}

// A fresh 0-d tensor 0.0 tracking gradients, on the default device.
py::object zero_penalty() { return torch().attr("tensor")(0.0, "requires_grad"_a = true); }

// mean(relu(sign * G[:, columns]) [* w]) over all selected entries.
py::object wrong_sign_mean(py::handle gradient, py::handle columns, bool negate, py::handle weight) {
    // For increasing columns negate is true: the slopes [-2, 1] turn into [2, -1], relu leaves [2,
    // 0] and the mean is 1. With weights the mean still divides by the number of entries, not by
    // the sum of the weights.
    py::object selected = column(gradient, columns);
    if (negate) selected = -selected;
    py::object violation = torch().attr("relu")(selected);
    if (!weight.is_none()) violation = violation * weight;
    return torch().attr("mean")(violation);
}

// Mean wrong-signed derivative of the output along the increasing columns
// (negative slopes) plus along the decreasing ones (positive slopes). The
// gradient keeps its graph, so back-propagating the penalty trains.
py::object network_get_mono_loss(qv::Args& a) {
    py::object self = a.self();
    py::object penalty = zero_penalty();
    if (!qv::truthy(a["monotonicity"])) return penalty;
    // A row's output depends only on that row's inputs, so the gradient of the sum holds the
    // separate derivatives of the rows after one backward pass.
    py::object total = torch().attr("sum")(a["outputs"]);
    // The outputs must have been computed from this very inputs tensor, or torch raises. The
    // gradient has the shape of inputs, one slope per row and column.
    py::object gradient = at(torch().attr("autograd").attr("grad")(total, a["inputs"], "create_graph"_a = true), 0);
    py::object weight = a["sample_weight"];
    // As (B, 1) a row's weight spreads over the columns selected from the gradient.
    if (!weight.is_none()) weight = weight.attr("reshape")(-1, 1);
    py::list increasing(self.attr("mono_increasing_list")), decreasing(self.attr("mono_decreasing_list"));
    // An empty list is skipped because the mean over no entries is NaN and would spoil the whole
    // penalty.
    if (py::len(increasing) > 0) penalty = penalty + wrong_sign_mean(gradient, increasing, true, weight);
    if (py::len(decreasing) > 0) penalty = penalty + wrong_sign_mean(gradient, decreasing, false, weight);
    return penalty;
}

// Sum over installed pairs of |mean(main[:, k] * pair[:, i] [* w])| for
// both members k; pruned effects arrive as zero columns and add nothing.
py::object network_get_clarity_loss(qv::Args& a) {
    py::object self = a.self();
    py::object penalty = zero_penalty();
    py::object main_outputs = a["main_effect_outputs"], pair_outputs = a["interaction_outputs"];
    // The penalty compares main and pair effects, so it stays 0 when forward ran without one of
    // them.
    if (main_outputs.is_none() || pair_outputs.is_none()) return penalty;
    if (!qv::truthy(a["clarity"])) return penalty;
    py::object weight = a["sample_weight"];
    // The products below have the shape (B,); a weight left as (B, 1) would broadcast them to (B,
    // B).
    if (!weight.is_none()) weight = weight.attr("reshape")(-1);
    // The absolute value follows the mean, so products of opposite sign cancel. A main effect [1,
    // -1] with a pair effect [2, 2] has the products [2, -2] and costs 0, while with [2, -2] the
    // products are [2, 2] and cost 2.
    auto term = [&](py::handle member, py::object pair_column) {
        py::object product = column(main_outputs, member) * pair_column;
        if (!weight.is_none()) product = product * weight;
        return torch().attr("abs")(torch().attr("mean")(product));
    };
    long long i = 0;
    // The list is read from the installed block because column i of pair_outputs belongs to its
    // entry i; the members of a pair are column numbers of the main effects.
    for (py::handle pair : self.attr("interaction_blocks").attr("interaction_list")) {
        py::object pair_column = column(pair_outputs, py::int_(i++));
        penalty = penalty + term(at(pair, 0), pair_column);
        penalty = penalty + term(at(pair, 1), pair_column);
    }
    return penalty;
}

}  // namespace

// The class names registered here have to match the strings passed to import_from above, since the
// constructors look up their building blocks by name in this module.
QV_MODULE(kModule) {
    m.doc("Network modules of the additive interaction network.");
    py::object module_base = py::make_tuple(nn().attr("Module"));

    auto tensor = m.cls("TensorLayer", module_base,
                        "n_subnets fully connected subnetworks of one architecture, I inputs to 1 output through\n"
                        "the widths subnet_arch, held as stacked (S, w_in, w_out) weights and (S, w_out) biases\n"
                        "in all_weights and all_biases and evaluated together: (S, B, I) -> (B, S).");
    // The names in a signature string are the keys the bound function reads through a[...], so
    // renaming an argument means changing both.
    tensor.method("__init__", "self, n_subnets, subnet_arch, n_input_nodes, activation_func, device", tensor_layer_init);
    tensor.method("individual_forward", "self, inputs, idx", tensor_layer_individual_forward,
                  "Subnetwork idx alone on (B, I) inputs: (B, 1).");
    tensor.method("forward", "self, inputs", tensor_layer_forward);
    tensor.build(m);

    auto onehot = m.cls("UnivariateOneHotEncodingLayer", module_base,
                        "Main effects of categorical features: for code c of feature i, class_bias[i][c] +\n"
                        "global_bias[i]. Both are ParameterLists of zero-initialised parameters.");
    onehot.method("__init__", "self, num_classes_list, device", onehot_init);
    onehot.method("forward", "self, inputs", onehot_forward);
    onehot.build(m);

    auto gam = m.cls("pyGAMNet", module_base,
                     "Unweighted main effects (B, n): numerical features through the stacked subnetworks\n"
                     "nsubnets, categorical ones through csubnets, each written to its own column.");
    // network_init passes these arguments by keyword, so the names are part of the contract
    // between the two classes.
    gam.method("__init__", "self, nfeature_index_list, cfeature_index_list, num_classes_list, subnet_arch, "
               "activation_func, device", gam_init);
    gam.method("forward", "self, inputs", gam_forward);
    gam.build(m);

    auto pairs = m.cls("pyInteractionNet", module_base,
                       "Unweighted pair effects (B, n_interactions): each pair's block (numerical member as its\n"
                       "column, categorical one one-hot, zeros up to max_n_inputs) through its own subnetwork.");
    pairs.method("__init__", "self, interaction_list, nfeature_index_list, cfeature_index_list, num_classes_list, "
                 "subnet_arch, activation_func, device", interaction_init);
    // Registered as a method of its own because interaction_forward calls it through the instance.
    pairs.method("preprocessing", "self, inputs", interaction_preprocessing,
                 "The pair blocks side by side: (B, n_interactions * max_n_inputs).");
    pairs.method("forward", "self, inputs", interaction_forward);
    pairs.build(m);

    auto net = m.cls("daVIZODod", module_base,
                     "The additive interaction network: output bias plus weighted, masked main effects and\n"
                     "pair effects of the clipped, standardised inputs, with monotonicity and clarity penalties.");
    net.method("__init__", "self, nfeature_index_list, cfeature_index_list, num_classes_list, subnet_size_main_effect, "
               "subnet_size_interaction, activation_func, heredity, mono_increasing_list, mono_decreasing_list, "
               "boundary_clip, min_value, max_value, mu_list, std_list, device", network_init);
    net.method("init_interaction_blocks", "self, interaction_list", network_init_interaction_blocks,
               "Install the pairs (i, j) as interaction columns in the given order; an empty list does nothing.");
    // outputs can be left at None only while monotonicity is false, since the method then returns
    // 0 before reading it.
    net.method("get_mono_loss", "self, inputs, outputs=None, monotonicity=False, sample_weight=None",
               network_get_mono_loss,
               "Mean wrong-signed slope of outputs along mono_increasing_list and mono_decreasing_list.");
    // Leaving out either set of outputs gives 0 even with clarity switched on.
    net.method("get_clarity_loss",
               "self, main_effect_outputs=None, interaction_outputs=None, sample_weight=None, clarity=False",
               network_get_clarity_loss,
               "Sum over pairs of |mean(main effect of each member * pair effect)|.");
    net.method("forward_main_effect", "self, inputs", network_forward_main_effect,
               "Weighted main effects (B, n_features) of raw inputs.");
    net.method("forward_interaction", "self, inputs", network_forward_interaction,
               "Weighted pair effects (B, n_interactions) of raw inputs.");
    // With both penalties off by default, forward still stores them as zero tensors, so a training
    // loop can add them to its loss without testing for them.
    net.method("forward",
               "self, inputs, sample_weight=None, main_effect=True, interaction=True, clarity=False, monotonicity=False",
               network_forward);
    net.build(m);
}

}  // namespace quorvel::models::gaminet::layers
