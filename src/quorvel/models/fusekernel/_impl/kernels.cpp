// quorvel.models.fusekernel._impl.kernels: the tensor algebra the kernel
// channels share: squared distances, the RBF channel, the median bandwidth
// and the convex mixtures of unit-diagonal kernel blocks. Torch calls only,
// nothing detached, so gradients reach log_beta, rho and the weights.
#include "prelude.hpp"

#include "_skm/torch_steps.hpp"

#include <algorithm>
#include <cmath>

namespace quorvel::models::fusekernel::_impl::kernels {

namespace {

using namespace quorvel::models::fusekernel::skm_steps;

constexpr const char* kModule = "quorvel.models.fusekernel._impl.kernels";

py::object row_sq_norms(py::handle A) { return (A * A).attr("sum")(-1, "keepdim"_a = true); }

// |a - b|^2 = |a|^2 + |b|^2 - 2 a.b with one matrix product; the clamp
// repairs the cancellation of the expansion (the diagonal is not forced to 0).
py::object sqd(qv::Args& a) {
    py::object A = a["A"], B = a["B"];
    py::object bT = B.attr("T");
    py::object D = row_sq_norms(A) + py::object(row_sq_norms(B).attr("T")) - matmul(num(2.0) * A, bT);
    return D.attr("clamp_min")(0.0);
}

// ln(1 / max(lower median of every entry, 1e-6)); a NaN entry gives NaN.
double median_log_beta(qv::Args& a) {
    const double med = to_double(torch().attr("median")(a["D_ss"].attr("reshape")(-1)));
    return std::log(1.0 / std::max(med, 1e-06));
}

py::object rbf(qv::Args& a) {
    py::object beta = torch().attr("exp")(a["log_beta"]);
    return torch().attr("exp")(-(beta * a["D"]));
}

// One flag on gives that block itself; both on (or both off) the convex
// mixture sigmoid(rho) K_xgb + (1 - sigmoid(rho)) K_rbf.
py::object mix(qv::Args& a) {
    const bool use_xgb = qv::truthy(a["use_xgb"]), use_rbf = qv::truthy(a["use_rbf"]);
    if (use_xgb && !use_rbf) return a["K_xgb"];
    if (use_rbf && !use_xgb) return a["K_rbf"];
    py::object alpha = torch().attr("sigmoid")(a["rho"]);
    return alpha * a["K_xgb"] + (num(1.0) - alpha) * a["K_rbf"];
}

// sum_c weights[c] blocks[c], a new tensor per term; weights past the last
// block are not read, a missing one fails with its index error.
py::object mix_n(qv::Args& a) {
    py::object blocks = a["blocks"], weights = a["weights"];
    py::object K = at(weights, 0) * at(blocks, 0);
    const long long n = static_cast<long long>(py::len(blocks));
    for (long long c = 1; c < n; ++c) K = K + at(weights, c) * at(blocks, c);
    return K;
}

}  // namespace

QV_MODULE(kModule) {
    m.doc("Distances, the RBF channel, the median bandwidth and convex mixtures of kernel blocks.");
    m.def("sqd", "A, B", sqd, "(n, m) squared Euclidean distances between the rows of A and B, clamped at 0.");
    m.def("median_log_beta", "D_ss", median_log_beta,
          "ln(1 / median) of all entries of D_ss (the lower median, floored at 1e-06), as a float.");
    m.def("rbf", "D, log_beta", rbf, "exp(-exp(log_beta) * D) entrywise.");
    m.def("mix", "K_xgb, K_rbf, rho, use_xgb=True, use_rbf=True", mix,
          "The tree block alone, the RBF block alone, or sigmoid(rho) K_xgb + (1 - sigmoid(rho)) K_rbf\n"
          "when both channels are on (or both off).");
    m.def("mix_n", "blocks, weights", mix_n,
          "Weighted sum of the blocks with weights[c] for block c; shapes and weights are not checked.");
}

}  // namespace quorvel::models::fusekernel::_impl::kernels
