// quorvel.models.fusekernel._impl._skm.features: the log-uniform starting
// frequency grid of one bank, drawn from a private seeded torch generator.
#include "prelude.hpp"

#include "torch_steps.hpp"

namespace quorvel::models::fusekernel::_impl::_skm::features {

namespace {

using namespace quorvel::models::fusekernel::skm_steps;

constexpr const char* kInitOmegaDoc =
    "Log-uniform starting frequencies of one bank, shape (d, K).\n\n"
    "Entry (j, k) is lo * (hi / lo) ** u with u uniform on [0, 1), drawn by a new CPU\n"
    "``torch.Generator`` seeded with ``seed`` (torch's global generator is neither read\n"
    "nor advanced). The uniforms are torch's default floating type, so the values carry\n"
    "that precision even when ``dtype`` is wider; the result is converted to ``dtype``\n"
    "on ``device``.";

// init_omega(d, K, omega_range, seed, device, dtype)
py::object init_omega(qv::Args& a) {
    auto [lo, hi] = unpack2(a["omega_range"]);
    // Drawing on the CPU whatever the requested device keeps the sequence for one seed the same
    // when the module later lives elsewhere.
    py::object gen = torch().attr("Generator")("device"_a = "cpu");
    gen.attr("manual_seed")(a["seed"]);
    py::object u = torch().attr("rand")(py::make_tuple(a["d"], a["K"]), "generator"_a = gen).attr("numpy")();
    // The ratio form needs a positive lo and hi. With omega_range (0.005, 1.0), u = 0 gives 0.005
    // and u = 0.5 gives 0.005 * 200 ** 0.5, about 0.0707, the geometric middle of the range.
    py::object omega = lo * qv::np().attr("power")(hi / lo, u);
    // Conversion comes last, so neither dtype nor device has an influence on which uniforms are
    // drawn.
    return torch().attr("as_tensor")(omega, "dtype"_a = a["dtype"], "device"_a = a["device"]);
}

}  // namespace

QV_MODULE("quorvel.models.fusekernel._impl._skm.features") {
    m.doc("Starting frequency grid of one spectral bank.");
    m.def("init_omega", "d, K, omega_range, seed, device, dtype", init_omega, kInitOmegaDoc);
}

}  // namespace quorvel::models::fusekernel::_impl::_skm::features
