// quorvel.models.fusekernel._impl._skm.measure: Gauss-Hermite atoms of a
// Gaussian-mixture spectral density, and the spectral measure as a batched
// record with its feature map and fused Gram.
#include "prelude.hpp"

#include "torch_steps.hpp"

#include <cmath>

namespace quorvel::models::fusekernel::_impl::_skm::measure {

namespace {

using namespace quorvel::models::fusekernel::skm_steps;

constexpr const char* kModule = "quorvel.models.fusekernel._impl._skm.measure";

// density_to_atoms(mu, log_gamma, pi_logits, gh_nodes, gh_wts) -> (omega, amp)
py::object density_to_atoms(qv::Args& a) {
    // The width is softplus(log_gamma), not an exponential. The added 0.0001 keeps it positive
    // when softplus underflows to zero for a very negative entry, so the atoms of a component
    // never collapse onto its mean.
    py::object gamma = softplus(a["log_gamma"]) + num(0.0001);
    py::object pi = torch().attr("softmax")(a["pi_logits"], -1);
    py::object none = py::none();
    py::object ellipsis = py::reinterpret_borrow<py::object>(Py_Ellipsis);
    py::tuple expand = py::make_tuple(ellipsis, none);
    // Indexing with (..., None) turns (..., Q) into (..., Q, 1), which broadcasts against the G
    // nodes to (..., Q, G). Folding by abs costs nothing in the spectrum, since a cosine is even
    // and a sine merely changes sign. With mu 0.1, gamma 0.1 and node -1 the atom is 0.1 - 0.1414
    // = -0.0414, kept as 0.0414.
    py::object om = (qv::item(a["mu"], expand) + (num(std::sqrt(2.0)) * qv::item(gamma, expand)) * a["gh_nodes"]).attr("abs")();
    py::object a2 = qv::item(pi, expand) * a["gh_wts"];
    // The root is taken because an amplitude enters a feature product twice, so the product
    // carries pi_q w_g itself. The clamp keeps the argument of the root non-negative.
    py::object amp = torch().attr("sqrt")(a2.attr("clamp_min")(0.0));
    // Joins the last two axes and keeps the leading ones, so (d, 2, 6) becomes (d, 12) and node g
    // of component q lands at 6 q + g. Both results go through it, which keeps each frequency
    // aligned with its amplitude.
    auto merged = [](py::handle t) {
        py::tuple shape(t.attr("shape"));
        py::list lead;
        for (std::size_t i = 0; i + 2 < shape.size(); ++i) lead.append(shape[i]);
        lead.append(-1);
        return t.attr("reshape")(py::tuple(lead));
    };
    return py::make_tuple(merged(om), merged(amp));
}

// ---------------------------------------------------------------- SpectralMeasure

void measure_init(qv::Args& a) {
    py::object self = a.self();
    // The w and shape properties are computed from these attributes on access, so assigning a new
    // wlog, omega or W shows up in them at once.
    for (const char* field : {"omega", "amp", "scale", "band", "wlog", "W", "kernel", "sigma2"})
        self.attr(field) = a[field];
}

// The softmax runs over the bank axis, so the H weights of one data set are positive and sum to 1
// whatever the logits are.
py::object measure_weights(qv::Args& a) { return torch().attr("softmax")(a.self().attr("wlog"), -1); }

py::object measure_shape(qv::Args& a) {
    py::object self = a.self();
    py::tuple axes(self.attr("omega").attr("shape"));
    // The two checks reproduce the errors Python gives when a tuple of the wrong length is
    // unpacked into B, H, d, K.
    if (axes.size() > 4) qv::raise(PyExc_ValueError, "too many values to unpack (expected 4)");
    if (axes.size() < 4)
        qv::raise(PyExc_ValueError, "not enough values to unpack (expected 4, got " + std::to_string(axes.size()) + ")");
    py::dict out;
    out["B"] = axes[0];
    out["H"] = axes[1];
    out["d"] = axes[2];
    out["K"] = axes[3];
    // Counting from the end finds d_phi both in a shared W (d_phi, 2dK) and in a per-data-set W
    // (B, d_phi, 2dK).
    out["d_phi"] = qv::item(self.attr("W").attr("shape"), integer(-2));
    return out;
}

// Builds a subscript key: index({all(), none, all()}) is [:, None, :], which inserts an axis of
// length 1 in the middle.
py::tuple index(std::initializer_list<py::object> parts) {
    py::tuple out(parts.size());
    std::size_t i = 0;
    for (const py::object& p : parts) out[i++] = p;
    return out;
}

py::object all() { return py::slice(py::none(), py::none(), py::none()); }

// psi (B, H, N, 2dK) of the rows X (B, N, d), feature by feature (K cosines,
// then K sines), optionally masked per data set and coordinate.
py::object feature_map(qv::Args& a) {
    py::object measure = a["measure"];
    py::object none = py::none();
    py::object sx = a["X"] * qv::item(measure.attr("scale"), index({all(), none, all()}));
    // The scaled rows become (B, 1, N, d, 1) and omega becomes (B, H, 1, d, K), so the phase has
    // shape (B, H, N, d, K) without a loop over banks.
    py::object arg = (num(kTwoPi) * qv::item(sx, index({all(), none, all(), all(), none}))) *
                     qv::item(measure.attr("omega"), index({all(), all(), none, all(), all()}));
    py::object amp = qv::item(measure.attr("amp"), index({all(), all(), none, all(), all()}));
    py::object cos = amp * torch().attr("cos")(arg);
    py::object sin = amp * torch().attr("sin")(arg);
    if (!a.is_none("feature_mask")) {
        // The mask (B, d) is applied to the waves and not to X: a coordinate set to zero in X
        // would still give cosines equal to their amplitude, while a zero here removes all its 2K
        // features.
        py::object mask = qv::item(a["feature_mask"], index({all(), none, none, all(), none}));
        cos = cos * mask;
        sin = sin * mask;
    }
    py::tuple shape(cos.attr("shape"));
    // The cosines and sines are joined within a coordinate before d is flattened, so coordinate j
    // owns columns 2K j to 2K (j + 1) - 1, the layout the encoder expects. The width is spelled
    // out because torch cannot infer a -1 when there are no rows; d = 3 and K = 16 give 96.
    py::object width = py::object(shape[3]) * integer(2) * py::object(shape[4]);
    return torch().attr("cat")(py::make_tuple(cos, sin), -1).attr("reshape")(shape[0], shape[1], shape[2], width);
}

py::object warp(qv::Args& a) {
    py::object W = a["W"];
    const char* subscripts = qv::equals(W.attr("dim")(), integer(2)) ? "bhnf,pf->bhnp" : "bhnf,bpf->bhnp";
    return torch().attr("einsum")(subscripts, a["psi"], W);
}

py::object gram(qv::Args& a) {
    py::object measure = a["measure"];
    // The helpers are fetched from the Python module at call time, so a replaced feature_map or
    // _warp takes effect here.
    py::object self_module = py::reinterpret_borrow<py::object>(qv::import(kModule));
    py::object psi1 = self_module.attr("feature_map")(measure, a["X1"], a["feature_mask"]);
    py::object psi2 = self_module.attr("feature_map")(measure, a["X2"], a["feature_mask"]);
    py::object W = measure.attr("W");
    py::object phi1 = self_module.attr("_warp")(psi1, W);
    py::object phi2 = self_module.attr("_warp")(psi2, W);
    py::object dist = torch().attr("cdist")(phi1, phi2);
    // A kernel other than "gauss" keeps the plain Euclidean distance, which gives the Laplace
    // form.
    if (qv::equals(measure.attr("kernel"), "gauss")) dist = dist * dist;
    py::object none = py::none();
    // The bandwidths are used as stored, with no softplus. The floor of 1e-6 prevents a division
    // by zero for a record built with a zero band.
    py::object band = qv::item(measure.attr("band"), index({all(), all(), none, none})).attr("clamp_min")(1e-6);
    py::object kh = torch().attr("exp")(-dist / band);
    py::object w = qv::item(measure.attr("w"), index({all(), all(), none, none}));
    // Axis 1 holds the banks. As the weights sum to 1 and a zero distance gives exp(0) = 1,
    // identical rows reach a kernel value of 1 up to rounding.
    return (w * kh).attr("sum")("dim"_a = 1);
}

// The block-diagonal per-coordinate encoder Wb (d, 2K, d_block) as one dense
// (d * d_block, d * 2K) matrix acting on the feature-by-feature layout.
py::object densify_block_encoder(qv::Args& a) {
    py::object Wb = a["Wb"];
    py::tuple axes(Wb.attr("shape"));
    if (axes.size() != 3)
        qv::raise(PyExc_ValueError, axes.size() > 3 ? std::string("too many values to unpack (expected 3)")
                                                    : "not enough values to unpack (expected 3, got " +
                                                          std::to_string(axes.size()) + ")");
    const long long d = axes[0].cast<long long>(), twoK = axes[1].cast<long long>(),
                    d_block = axes[2].cast<long long>();
    py::object W = torch().attr("zeros")(py::make_tuple(d * d_block, d * twoK), "dtype"_a = Wb.attr("dtype"),
                                         "device"_a = Wb.attr("device"));
    for (long long j = 0; j < d; ++j) {
        // With d = 2, 2K = 4 and d_block = 3 the matrix is 6 x 8, and j = 1 fills rows 3 to 5 and
        // columns 4 to 7. Entries outside the blocks stay zero, so no output mixes two
        // coordinates.
        py::tuple block = py::make_tuple(py::slice(j * d_block, (j + 1) * d_block, 1), py::slice(j * twoK, (j + 1) * twoK, 1));
        // A block is stored as (2K, d_block), inputs first, while _warp expects outputs first;
        // hence the transpose.
        W[block] = py::object(at(Wb, j).attr("T"));
    }
    return W;
}

py::object from_mixture(qv::Args& a) {
    py::object smix = a["smix"];
    const long long H = smix.attr("H").cast<long long>();
    py::list omegas, amps;
    for (long long h = 0; h < H; ++h) {
        py::tuple bank = smix.attr("_bank_spectrum")(integer(h));
        omegas.append(bank[0].attr("detach")());
        amps.append(bank[1].attr("detach")());
    }
    auto batched = [](py::handle t) { return t.attr("unsqueeze")(0); };
    py::object W;
    // A Linear weight is already (d_phi, 2dK). Dropping the bias leaves the kernel unchanged
    // because the same shift on both embeddings cancels in their distance. This detached weight,
    // like log_w below, still shares storage with the trainable parameter, so a later in-place
    // optimiser step changes it, whereas the stacked spectra are copies.
    if (qv::truthy(smix.attr("mix")))
        W = smix.attr("enc").attr("weight").attr("detach")();
    else
        W = qv::import(kModule).attr("_densify_block_encoder")(smix.attr("Wb").attr("detach")());
    py::object cls = qv::import(kModule).attr("SpectralMeasure");
    // Stacking gives (H, d, K) and the added leading axis gives B = 1. The scale and band are
    // stored after their softplus, in the form feature_map and gram read them.
    return cls("omega"_a = batched(torch().attr("stack")(omegas)), "amp"_a = batched(torch().attr("stack")(amps)),
               "scale"_a = batched(softplus(smix.attr("log_s")).attr("detach")()),
               "band"_a = batched(smix.attr("T")().attr("detach")()),
               "wlog"_a = batched(smix.attr("log_w").attr("detach")()), "W"_a = W, "kernel"_a = smix.attr("kernel"));
}

constexpr const char* kMeasureDoc =
    "A spectral measure batched over B data sets and H banks: frequencies and amplitudes\n"
    "(B, H, d, K), ARD scale (B, d), bandwidths and fusion logits (B, H), and the encoder W,\n"
    "shared (d_phi, 2dK) or per data set (B, d_phi, 2dK). Nothing is validated; all tensors\n"
    "share one dtype and device.";

}  // namespace

QV_MODULE(kModule) {
    m.doc("Spectral density atoms and the batched spectral measure.");
    m.def("density_to_atoms", "mu, log_gamma, pi_logits, gh_nodes, gh_wts", density_to_atoms,
          "Gauss-Hermite atoms of a per-coordinate Gaussian-mixture density: (omega, amp), each\n"
          "(..., Q * G), component-major. omega = |mu + sqrt(2) gamma x_g|, amp ** 2 = pi_q w_g, so the\n"
          "squared amplitudes sum to 1 over the last axis.");

    auto cls = m.cls("SpectralMeasure", py::tuple(), kMeasureDoc);
    cls.method("__init__", "self, omega, amp, scale, band, wlog, W, kernel='laplace', sigma2=None", measure_init);
    cls.property("w", measure_weights);
    cls.property("shape", measure_shape);
    cls.build(m);

    m.def("feature_map", "measure, X, feature_mask=None", feature_map,
          "Per-bank spectral features psi (B, H, N, 2dK) of X (B, N, d).");
    // gram and from_mixture look up _warp and _densify_block_encoder by these exact strings, so a
    // rename has to be made in both places.
    m.def("_warp", "psi, W", warp, "Encoder product of psi under a shared or per-data-set W, no bias.");
    m.def("gram", "measure, X1, X2, feature_mask=None", gram,
          "Fused kernels (B, N1, N2) of the measure. Materialises the (B, H, N1, N2) distances at once.");
    m.def("_densify_block_encoder", "Wb", densify_block_encoder,
          "The block-diagonal encoder Wb (d, 2K, d_block) as one dense (d * d_block, d * 2K) matrix.");
    m.def("from_mixture", "smix", from_mixture,
          "A SpectralMixture's kernel as a detached SpectralMeasure with B = 1 (encoder bias dropped).");
}

}  // namespace quorvel::models::fusekernel::_impl::_skm::measure
