// _SoftTree of quorvel.models.fusekernel._impl.trees: the differentiable
// tree channel. Every split of a parsed forest becomes a sigmoid or
// sparsemax gate on a hyperplane of the standardised inputs; a row's leaf
// code is the product of its gate probabilities along each leaf's path,
// summed as logarithms through two sparse leaf x split masks. The direction
// A, the thresholds c and log_tau train in place when their flags are set.
// Only trees.cpp includes this file.
#pragma once

#include "prelude.hpp"

#include "_skm/torch_steps.hpp"

#include <cmath>

namespace quorvel::models::fusekernel::_impl::trees::soft {

using namespace quorvel::models::fusekernel::skm_steps;

// Floor of every gate probability that enters a logarithm and of every
// direction norm.
constexpr double kEps = 1e-06;

// indices [rows; cols] as a (2, k) int64 tensor, (2, 0) for empty lists.
inline py::object index_pairs(py::handle rows, py::handle cols, py::handle device) {
    py::object pairs = qv::np().attr("asarray")(py::make_tuple(rows, cols), "dtype"_a = qv::np().attr("int64"));
    pairs = pairs.attr("reshape")(2, -1);
    return torch().attr("as_tensor")(pairs, "device"_a = device);
}

// The coalesced sparse (Ltot, S) float32 mask with 1.0 at every (leaf, split)
// pair of one side's path decisions. torch checks its indices once, when it
// is made (asked for explicitly: torch 2.16 warns when the choice is left to
// its default).
inline py::object decision_mask(py::handle rows, py::handle cols, long long leaves, long long splits,
                                py::handle device) {
    py::object index = index_pairs(rows, cols, device);
    py::object values = torch().attr("ones")(qv::item(index.attr("shape"), py::int_(1)), "dtype"_a = torch().attr("float32"),
                                             "device"_a = device);
    return torch()
        .attr("sparse_coo_tensor")(index, values, py::make_tuple(leaves, splits), "device"_a = device,
                                   "check_invariants"_a = true)
        .attr("coalesce")();
}

// The parsed raw thresholds in standardised units, (thr - mean[f]) / scale[f]
// in float64, as the float32 starting thresholds.
inline py::object standard_thresholds(py::handle parsed, py::handle mean, py::handle scale, py::handle feature,
                                      py::handle device) {
    py::object raw = qv::np().attr("asarray")(parsed.attr("split_thr"), "dtype"_a = qv::np().attr("float64"));
    py::object centred = raw - qv::item(mean, feature);
    py::object c_std = centred / qv::item(scale, feature);
    return torch().attr("tensor")(c_std, "dtype"_a = torch().attr("float32"), "device"_a = device);
}

// Axis-aligned starting directions: row s is the unit vector of feature sf[s].
inline py::object axis_directions(long long splits, long long features, py::handle sf, py::handle device) {
    py::object A0 = torch().attr("zeros")(splits, features, "device"_a = device);
    py::object rows = torch().attr("arange")(splits, "device"_a = device);
    A0.attr("__setitem__")(py::make_tuple(rows, sf), 1.0);
    return A0;
}

inline void init(qv::Args& a) {
    py::object self = a.self(), parsed = a["parsed"], xs = a["xs"], device = a["device"];
    self.attr("device") = device;
    self.attr("gate") = a["gate"];
    py::object mean = qv::np().attr("asarray")(xs.attr("mean_"));
    py::object scale = qv::np().attr("asarray")(xs.attr("scale_"));
    py::object feature = qv::np().attr("asarray")(parsed.attr("split_feat"), "dtype"_a = qv::np().attr("int64"));
    const long long splits = static_cast<long long>(py::len(feature));
    const long long leaves = parsed.attr("Ltot").cast<long long>();
    const long long features = static_cast<long long>(py::len(mean));
    py::object sf = torch().attr("as_tensor")(feature, "device"_a = device);
    self.attr("sf") = sf;
    py::object A0 = axis_directions(splits, features, sf, device);
    py::object c0 = standard_thresholds(parsed, mean, scale, feature, device);
    self.attr("Lmask") = decision_mask(parsed.attr("L_rows"), parsed.attr("L_cols"), leaves, splits, device);
    self.attr("Rmask") = decision_mask(parsed.attr("R_rows"), parsed.attr("R_cols"), leaves, splits, device);
    self.attr("T") = py::int_(parsed.attr("T"));
    self.attr("S") = py::int_(splits);
    self.attr("Ltot") = py::int_(leaves);
    self.attr("A0") = A0;
    self.attr("c0") = c0;
    self.attr("A") = A0.attr("clone")().attr("requires_grad_")(qv::truthy(a["train_directions"]));
    self.attr("c") = c0.attr("clone")().attr("requires_grad_")(qv::truthy(a["train_thresholds"]));
    const double log_tau = std::log(qv::as_float(a["tau"]).cast<double>());
    self.attr("log_tau") = torch().attr("tensor")(log_tau, "device"_a = device,
                                                  "requires_grad"_a = qv::truthy(a["train_tau"]));
}

inline py::object tau(qv::Args& a) { return torch().attr("exp")(a.self().attr("log_tau")); }

inline py::list trainable_params(qv::Args& a) {
    py::object self = a.self();
    py::list out;
    for (const char* field : {"A", "c", "log_tau"}) {
        py::object tensor = self.attr(field);
        if (qv::truthy(tensor.attr("requires_grad"))) out.append(tensor);
    }
    return out;
}

// Left-branch probability: the two-class sparsemax clamp(0.5 + 0.5 z, 0, 1)
// for "sparsemax", the sigmoid for any other gate name.
inline py::object gate(qv::Args& a) {
    py::object z = a["z"];
    if (qv::equals(a.self().attr("gate"), "sparsemax"))
        return torch().attr("clamp")(num(0.5) + num(0.5) * z, 0.0, 1.0);
    return torch().attr("sigmoid")(z);
}

// sum over one side's decisions of log(max(p, EPS)): (Ltot, n).
inline py::object path_log_probability(py::handle mask, py::handle p) {
    py::object logs = torch().attr("log")(torch().attr("clamp_min")(p, kEps));
    return torch().attr("sparse").attr("mm")(mask, logs.attr("T"));
}

// exp of the summed path log-probabilities: (n, Ltot), column l the product
// over leaf l's decisions of g (left) or 1 - g (right), each floored at EPS.
inline py::object code(qv::Args& a) {
    py::object self = a.self();
    py::object sharpness = a.is_none("tau") ? self.attr("tau") : a["tau"];
    py::object margin = self.attr("c").attr("unsqueeze")(0) - matmul(a["X_std"], self.attr("A").attr("T"));
    py::object g = self.attr("_gate")(sharpness * margin);
    py::object left = path_log_probability(self.attr("Lmask"), g);
    py::object right = path_log_probability(self.attr("Rmask"), num(1.0) - g);
    return torch().attr("exp")((left + right).attr("T"));
}

inline py::object comemb(qv::Args& a) {
    return matmul(a["Za"], a["Zb"].attr("T")) / py::object(a.self().attr("T"));
}

// A forest without splits has no direction that left its axis: 1.0.
inline double axis_alignment(qv::Args& a) {
    py::object self = a.self();
    if (self.attr("S").cast<long long>() == 0) return 1.0;
    py::object A = self.attr("A");
    py::object norms = torch().attr("clamp_min")(torch().attr("linalg").attr("vector_norm")(A, "dim"_a = 1), kEps);
    py::object rows = torch().attr("arange")(self.attr("S"), "device"_a = A.attr("device"));
    py::object cosines = qv::item(A, py::make_tuple(rows, py::object(self.attr("sf")))) / norms;
    return to_double(cosines.attr("abs")().attr("mean")());
}

inline void define(qv::Module& m) {
    m.set("EPS", py::float_(kEps));
    m.cls("_SoftTree", py::tuple(),
          "Differentiable tree co-membership over a parsed forest: each split a gate of temperature\n"
          "tau on the hyperplane c - A x of standardised rows, each leaf's code the product of its\n"
          "path's gate probabilities, the block Za Zb^T / T (diagonal at most 1, not unit).")
        .method("__init__",
                "self, parsed, xs, device, tau=200.0, gate='sigmoid', train_tau=False, train_thresholds=False, "
                "train_directions=False",
                init)
        .property("tau", tau)
        .method("trainable_params", "self", trainable_params,
                "The tensors among A, c, log_tau (in this order) that require gradient.")
        .method("_gate", "self, z", gate,
                "Left-branch probability from the sharpness-scaled margin z = tau*(c - a^T x).")
        .method("code", "self, X_std, tau=None", code,
                "float32 (n, Ltot) path-conjunction leaf code of standardised rows; `tau` overrides the\n"
                "temperature for this call.")
        .method("comemb", "self, Za, Zb", comemb, "Soft co-membership block (Za Zb^T) / T.")
        .method("axis_alignment", "self", axis_alignment,
                "Mean |cos| between each split direction and its parsed axis (1.0 = axis-aligned).")
        .build(m);
}

}  // namespace quorvel::models::fusekernel::_impl::trees::soft
