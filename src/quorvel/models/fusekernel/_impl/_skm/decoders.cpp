// quorvel.models.fusekernel._impl._skm.decoders: the readouts that turn a
// kernel matrix into predictions (Nadaraya-Watson, dense and in-context
// kernel ridge) and the one jittered Cholesky the spectral layer shares.
#include "prelude.hpp"

#include "torch_steps.hpp"

namespace quorvel::models::fusekernel::_impl::_skm::decoders {

namespace {

using namespace quorvel::models::fusekernel::skm_steps;

// Serves both the registration and the lookups of robust_cholesky below, which go through the
// module's attribute at call time, so a replacement set on the module takes effect in both ridge
// solvers.
constexpr const char* kModule = "quorvel.models.fusekernel._impl._skm.decoders";

// The size is the last dimension, so a batch of matrices gets one identity that broadcasts over
// it. Taking device and dtype from A keeps the later sum on one device and in A's precision.
py::object identity_like(py::handle A) {
    py::object n = qv::item(A.attr("shape"), integer(-1));
    return torch().attr("eye")(n, "device"_a = A.attr("device"), "dtype"_a = A.attr("dtype"));
}

py::object nw_predict(qv::Args& a) {
    py::object K = a["K"];
    // The extra axis turns a mask of shape (batch, context) into (batch, 1, context), so the same
    // context columns are zeroed for every query row.
    if (!a.is_none("ctx_mask")) K = K * a["ctx_mask"].attr("unsqueeze")(-2);
    // The floor keeps a row without any weight from dividing by zero: its prediction is 0 instead
    // of NaN. Otherwise the weights sum to 1: a row [1, 3] with targets 2 and 6 gives (2 + 18) / 4
    // = 5.
    py::object denom = K.attr("sum")("dim"_a = -1, "keepdim"_a = true).attr("clamp_min")(a["eps"]);
    return matmul(K / denom, a["y_ctx"]);
}

// Factor of sym(A) + jit I with jit = base_jitter * 10 ** i at the first
// attempt i that succeeds; `tries` attempts are guarded, the last one
// (base_jitter * 10 ** tries) is not. Only torch's factorisation failure
// (torch.linalg.LinAlgError) is retried: a dtype, device or shape mistake
// fails every attempt alike, so it reaches the caller at once.
py::object robust_cholesky(qv::Args& a) {
    py::object A = a["A"];
    // The average removes small asymmetries from rounding; the factorisation reads only one
    // triangle and would otherwise ignore the other.
    A = num(0.5) * (A + A.attr("transpose")(-1, -2));
    py::object eye = identity_like(A);
    py::object cholesky = torch().attr("linalg").attr("cholesky");
    py::object failure = torch().attr("linalg").attr("LinAlgError");
    double jit = a.get<double>("base_jitter");
    const long long tries = a.get<long long>("tries");
    // With the defaults the guarded attempts use 1e-06 up to 10, and the last one uses 100. With
    // tries = 0 the loop is skipped and the single attempt uses base_jitter.
    for (long long i = 0; i < tries; ++i) {
        try {
            // Each attempt starts again from the symmetrised A, so jitters replace one another and
            // do not add up. In a batch, one failing matrix raises the jitter for all of them.
            return cholesky(A + num(jit) * eye);
        } catch (py::error_already_set& e) {
            if (!e.matches(failure)) throw;
        }
        jit *= 10.0;
    }
    return cholesky(A + num(jit) * eye);
}

py::object krr_incontext(qv::Args& a) {
    py::object K_cc = a["K_cc"];
    py::tuple shape(K_cc.attr("shape"));
    // The batch axis is required, and a wrong rank is refused with the messages of Python's own
    // three-way unpacking.
    if (shape.size() != 3)
        qv::raise(PyExc_ValueError, shape.size() > 3 ? std::string("too many values to unpack (expected 3)")
                                                     : "not enough values to unpack (expected 3, got " +
                                                           std::to_string(shape.size()) + ")");
    py::object eye = torch().attr("eye")(shape[1], "device"_a = K_cc.attr("device"), "dtype"_a = K_cc.attr("dtype"));
    py::object sigma2 = a["sigma2"];
    py::object s2 = sigma2;
    // A tensor with dimensions holds one noise value per batch item and becomes (batch, 1, 1) to
    // broadcast over the matrices. A plain number or a zero-dimensional tensor broadcasts as it
    // is.
    if (qv::truthy(torch().attr("is_tensor")(sigma2)) && !qv::equals(sigma2.attr("ndim"), integer(0)))
        s2 = sigma2.attr("reshape")(-1, 1, 1);
    py::object A = K_cc + s2 * eye;
    py::object y_ctx = a["y_ctx"];
    py::object K_qc = a["K_qc"];
    if (!a.is_none("ctx_mask")) {
        py::object m = a["ctx_mask"];
        py::object none = py::none();
        py::object all = py::slice(py::none(), py::none(), py::none());
        py::object mm = qv::item(m, py::make_tuple(all, all, none)) * qv::item(m, py::make_tuple(all, none, all));
        // The product mm is 1 only where both points are real, so padded rows and columns vanish,
        // noise included, and the added diagonal puts 1 there to keep the matrix invertible. For a
        // mask [1, 1, 0] the third row becomes [0, 0, 1]; with its target zeroed below, its
        // coefficient is 0 and the real points are solved as if it were absent. The mask must be
        // numeric, as torch does not subtract boolean tensors.
        A = A * mm + torch().attr("diag_embed")(num(1.0) - m);
        y_ctx = y_ctx * qv::item(m, py::make_tuple(py::reinterpret_borrow<py::object>(Py_Ellipsis), none));
        K_qc = K_qc * qv::item(m, py::make_tuple(all, none, all));
    }
    py::object L = qv::import(kModule).attr("robust_cholesky")(A);
    // The right-hand side comes first in cholesky_solve, then the lower factor.
    py::object alpha = torch().attr("cholesky_solve")(y_ctx, L);
    // As bmm does not broadcast, K_qc and the coefficients must both be three-dimensional with
    // equal batch sizes.
    return torch().attr("bmm")(K_qc, alpha);
}

py::object krr_solve_chol(qv::Args& a) {
    py::object Ktrain = a["Ktrain"];
    // The jitter comes on top of lam: with lam = 0.001 and a first attempt that succeeds, the
    // diagonal grows by 0.001001.
    py::object L = qv::import(kModule).attr("robust_cholesky")(Ktrain + a["lam"] * identity_like(Ktrain));
    return torch().attr("cholesky_solve")(a["Y"], L);
}

}  // namespace

QV_MODULE(kModule) {
    m.doc("Kernel readouts and the jittered Cholesky factorisation of the spectral kernel layer.");
    m.def("nw_predict", "K, y_ctx, ctx_mask=None, eps=1e-08", nw_predict,
          "Nadaraya-Watson predictions K / rowsum(K) @ y_ctx; row sums are floored at eps and a mask\n"
          "zeroes padded context columns.");
    m.def("robust_cholesky", "A, base_jitter=1e-06, tries=8", robust_cholesky,
          "Lower Cholesky factor of 0.5 (A + A^T) + jit I, jit rising tenfold from base_jitter\n"
          "after each factorisation failure (torch.linalg.LinAlgError); ``tries`` attempts are guarded\n"
          "and one last attempt at base_jitter * 10 ** tries raises its error. Other errors reach\n"
          "the caller at the attempt that raised them. The jitter is absolute and always present.");
    m.def("krr_incontext", "K_cc, K_qc, y_ctx, sigma2, ctx_mask=None", krr_incontext,
          "Batched kernel-ridge predictions K_qc (K_cc + sigma2 I)^-1 y_ctx, padded context points\n"
          "turned into identity rows with zero targets.");
    m.def("krr_solve_chol", "Ktrain, Y, lam", krr_solve_chol,
          "Kernel-ridge coefficients (Ktrain + (lam + jit) I)^-1 Y through robust_cholesky.");
}

}  // namespace quorvel::models::fusekernel::_impl::_skm::decoders
