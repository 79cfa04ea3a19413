// quorvel.models.fusekernel._impl.heads: the prediction heads applied to a
// kernel block: the kernel-ridge head and the Nadaraya-Watson average. Torch
// calls only, in the inputs' dtype and device, so gradients pass through.
#include "prelude.hpp"

#include "_skm/torch_steps.hpp"

namespace quorvel::models::fusekernel::_impl::heads {

namespace {

using namespace quorvel::models::fusekernel::skm_steps;

constexpr const char* kModule = "quorvel.models.fusekernel._impl.heads";

// K_xs (K_ss + (lam + 1e-6) I)^-1 y_s by a general dense solve.
py::object krr_solve(qv::Args& a) {
    py::object system = a["K_ss"] + (a["lam"] + num(1e-06)) * a["I_ss"];
    py::object coef = torch().attr("linalg").attr("solve")(system, a["y_s"]);
    return matmul(a["K_xs"], coef);
}

// Per row: entries below the k-th largest set to 0 (ties with it survive).
py::object truncate_topk(py::handle W, py::handle k) {
    py::object kth = torch().attr("topk")(W, k, "dim"_a = -1).attr("values");
    kth = qv::item(kth, py::make_tuple(py::reinterpret_borrow<py::object>(Py_Ellipsis), py::slice(-1, PY_SSIZE_T_MAX, 1)));
    return W.attr("masked_fill")(qv::rich_compare(W, kth, Py_LT), 0.0);
}

py::object weights(py::object K_qa, py::handle rho, py::handle topk) {
    py::object W = std::move(K_qa);
    py::object anchors = qv::item(W.attr("shape"), py::int_(-1));
    if (!topk.is_none() && qv::less(topk, anchors)) W = truncate_topk(W, topk);
    if (!qv::equals(rho, py::float_(1.0))) W = W.attr("clamp_min")(0.0).attr("pow")(rho);
    py::object sums = W.attr("sum")(-1, "keepdim"_a = true);
    sums = sums.attr("masked_fill")(qv::rich_compare(sums, py::float_(0.0), Py_LE), 1.0);
    return W / sums;
}

}  // namespace

QV_MODULE(kModule) {
    m.doc("Kernel-ridge and Nadaraya-Watson prediction heads over kernel blocks.");
    m.def("krr_solve", "K_ss, K_xs, y_s, lam, I_ss", krr_solve,
          "Kernel-ridge predictions K_xs (K_ss + (lam + 1e-06) I_ss)^-1 y_s (torch.linalg.solve).");
    m.def("nw_weights", "K_qa, rho=1.0, topk=None",
          [](qv::Args& a) { return weights(a["K_qa"], a["rho"], a["topk"]); },
          "Row-normalised Nadaraya-Watson weights: entries below each row's topk-th largest set to 0\n"
          "(when topk is below the anchor count; ties kept), raised to rho when rho != 1 (after a clamp\n"
          "at 0), and divided by row sums, a non-positive sum replaced by 1 (a zero row stays zero).");
    m.def("nw_smooth", "K_qa, r_a, rho=1.0, topk=None",
          [](qv::Args& a) { return matmul(weights(a["K_qa"], a["rho"], a["topk"]), a["r_a"]); },
          "nw_weights(K_qa, rho=rho, topk=topk) @ r_a.");
}

}  // namespace quorvel::models::fusekernel::_impl::heads
