// quorvel.models.fusekernel._impl._skm.gram: GramMixture, the spectral
// mixture whose banks are explicit random-Fourier feature maps of the
// learned embedding, with its frequency draws and per-bank cosine stacks.
#include "prelude.hpp"

#include "torch_steps.hpp"

namespace quorvel::models::fusekernel::_impl::_skm::gram {

namespace {

using namespace quorvel::models::fusekernel::skm_steps;

constexpr const char* kModule = "quorvel.models.fusekernel._impl._skm.gram";

// ---------------------------------------------------------------- frequency draws

// _init_freqs(d_phi, M, H, tail, nu, seed, dtype): per bank (d_phi, M)
// standard normals from one numpy generator; a tail other than "gauss"
// scales column m by sqrt(nu / g_m), g_m chi-square with nu degrees.
py::object init_freqs(qv::Args& a) {
    // One generator runs through the banks in order, so a bank's draws depend on how many numbers
    // the banks before it consumed. Raising H leaves the earlier banks unchanged, while reordering
    // the normal and chi-square draws changes the result for a given seed.
    py::object rng = qv::np().attr("random").attr("default_rng")(a["seed"]);
    const bool gauss = qv::equals(a["tail"], "gauss");
    const long long H = a.get<long long>("H");
    py::list out;
    for (long long h = 0; h < H; ++h) {
        py::object omega = rng.attr("standard_normal")(py::make_tuple(a["d_phi"], a["M"]));
        if (!gauss) {
            // The size (1, M) gives one divisor per column, shared by its d_phi coordinates. That
            // sharing is what makes a column multivariate Student-t instead of a set of
            // independent t values. With nu = 1 and g = 0.25 the whole column is scaled by sqrt(1
            // / 0.25) = 2.
            py::object g = rng.attr("chisquare")(a["nu"], "size"_a = py::make_tuple(integer(1), a["M"]));
            omega = omega * qv::np().attr("sqrt")(a["nu"] / g);
        }
        out.append(torch().attr("as_tensor")(omega, "dtype"_a = a["dtype"]));
    }
    return out;
}

// ---------------------------------------------------------------- _CosMLP

void cos_mlp_init(qv::Args& a) {
    py::object self = a.self();
    // torch's Module constructor creates the registries that hold submodules, so it has to run
    // before lins and lns are assigned.
    nn().attr("Module").attr("__init__")(self);
    self.attr("lins") = nn().attr("ModuleList")();
    self.attr("lns") = nn().attr("ModuleList")();
    py::object din = a["d_in"];
    py::object width = a["width"];
    const long long layers = a.get<long long>("n_layers");
    for (long long l = 0; l < layers; ++l) {
        // The first layer reads d_in and later ones read width. With d_in = 8, width = 512 and two
        // layers, the maps are 8 to 512 and then 512 to 512.
        self.attr("lins").attr("append")(nn().attr("Linear")(din, width).attr("to")(a["dtype"]));
        self.attr("lns").attr("append")(nn().attr("LayerNorm")(width).attr("to")(a["dtype"]));
        din = width;
    }
    // With zero layers this is d_in itself. GramMixture sizes its frequency matrices from this
    // value.
    self.attr("out_dim") = din;
}

py::object cos_mlp_forward(qv::Args& a) {
    py::object self = a.self();
    py::object z = a["z"];
    py::object lns = self.attr("lns");
    long long l = 0;
    // The counter l keeps each normalisation paired with the linear layer of the same index, so
    // the two lists must stay equally long and in the same order.
    for (py::handle lin : self.attr("lins")) z = torch().attr("cos")(at(lns, l++)(lin(z)));
    return z;
}

// ---------------------------------------------------------------- GramMixture

py::object parameter(py::handle tensor) { return nn().attr("Parameter")(tensor); }

// The width the head sees without a stack: the base embedding's own width,
// d_phi in mix mode and d * d_block in block mode.
py::object base_width(py::handle self, py::handle d_phi) {
    // Reads attributes of the base, so it can be called once the base constructor has run.
    if (qv::truthy(self.attr("mix"))) return py::reinterpret_borrow<py::object>(d_phi);
    return self.attr("d") * self.attr("d_block");
}

void gram_init(qv::Args& a) {
    py::object self = a.self();
    py::dict base;
    for (const char* key : {"mix", "d_block", "spectral", "Q", "n_quad", "omega_range", "seed"}) base[key] = a[key];
    // The base gets the Laplace kernel whatever the kernel keyword of this class holds, because
    // the head replaces the base's Gram computation with feature maps.
    base["kernel"] = py::str("laplace");
    // The base is built before anything is assigned on self, and base_width relies on the mix, d
    // and d_block it leaves there.
    a.super().attr("__init__")(a["d"], a["H"], a["K"], a["d_phi"], a["omegas"], a["dtype"], **base);
    self.attr("M") = a["M"];
    self.attr("tail") = a["tail"];
    self.attr("nu") = a["nu"];
    self.attr("depth") = a["depth"];
    self.attr("gram") = py::bool_(true);
    py::object in_dim = base_width(self, a["d_phi"]);
    // _CosMLP and _init_freqs are fetched from the Python module by name at construction time, so
    // the names registered at the bottom must match these lookups.
    py::object module = py::reinterpret_borrow<py::object>(qv::import(kModule));
    const long long H = a.get<long long>("H");
    // depth counts the Fourier head as one level. Depth 1 has no stack, and depth 3 gives each
    // bank a stack of two cosine layers.
    if (qv::greater(a["depth"], integer(1))) {
        py::object hidden = a["hidden"];
        // A hidden of None or 0 falls back to M.
        py::object width = qv::truthy(hidden) ? hidden : a["M"];
        py::list stacks;
        for (long long h = 0; h < H; ++h)
            stacks.append(module.attr("_CosMLP")(in_dim, width, a["depth"] - integer(1), a["dtype"]));
        self.attr("deep") = nn().attr("ModuleList")(stacks);
        // The stacks share one output width, so the first one speaks for the rest; this needs H to
        // be at least 1. From here on in_dim is the row count of the frequency matrices.
        in_dim = at(stacks, 0).attr("out_dim");
    } else {
        // None is the marker that core_phi and decay_params test for.
        self.attr("deep") = py::none();
    }
    py::list freqs;
    // The draw waits until in_dim is final, since a stack changes the width that the frequencies
    // multiply.
    for (py::handle omega : module.attr("_init_freqs")(in_dim, a["M"], a["H"], a["tail"], a["nu"], a["seed"], a["dtype"]))
        freqs.append(parameter(omega));
    self.attr("Omegas") = nn().attr("ParameterList")(freqs);
    py::list logits;
    // Zero logits make the softmax uniform, so with M = 512 each frequency starts with weight
    // 1/512.
    for (long long h = 0; h < H; ++h) logits.append(parameter(torch().attr("zeros")(a["M"], "dtype"_a = a["dtype"])));
    self.attr("log_a") = nn().attr("ParameterList")(logits);
}

py::object core_phi(qv::Args& a) {
    py::object self = a.self();
    // Calls the base's phi_h explicitly. This class overrides phi_h, and that override calls
    // core_phi, so going through self here would recurse without end.
    py::object z = a.super().attr("phi_h")(a["x"], a["h"]);
    py::object deep = self.attr("deep");
    if (deep.is_none()) return z;
    return qv::item(deep, a["h"])(z);
}

py::object gram_phi_h(qv::Args& a) {
    py::object self = a.self();
    py::object h = a["h"];
    py::object z = self.attr("core_phi")(a["x"], h);
    // Shapes are (n, in_dim) times (in_dim, M), giving (n, M). The stored frequencies are unit
    // scale, and dividing the projection by the bank's T sets their effective bandwidth.
    py::object proj = matmul(z, qv::item(self.attr("Omegas"), h)) / qv::item(self.attr("T")(), h);
    // The square root lets a product of two feature maps carry each weight a_m once. As the
    // softmax sums to 1 and cos^2 + sin^2 = 1, each row of the map has squared length 1 up to
    // rounding.
    py::object sa = torch().attr("sqrt")(torch().attr("softmax")(qv::item(self.attr("log_a"), h), 0));
    py::object waves = torch().attr("cat")(py::make_tuple(torch().attr("cos")(proj), torch().attr("sin")(proj)), -1);
    // The amplitudes are repeated so that the cosine and sine of one frequency get the same
    // factor, then given a leading axis to broadcast over the rows.
    return waves * torch().attr("cat")(py::make_tuple(sa, sa), -1).attr("unsqueeze")(0);
}

py::object gram_kmat(qv::Args& a) {
    py::object self = a.self();
    py::object w = self.attr("w")();
    const long long H = self.attr("H").cast<long long>();
    // Starts as a plain zero and takes its shape from the first bank's product. The embeddings are
    // expected to be phi_h outputs, one per bank in bank order.
    py::object out = num(0.0);
    for (long long h = 0; h < H; ++h)
        out = out + at(w, h) * matmul(at(a["A_embeds"], h), at(a["B_embeds"], h).attr("transpose")(-2, -1));
    return out;
}

void gram_init_bandwidth(qv::Args& a) {
    py::object self = a.self();
    NoGrad scope;
    // The matrix holds the zero diagonal and each pair twice, and torch's median takes the lower
    // middle value. Two rows at distance r give 0, 0, r, r, so the median is 0 and the floor below
    // applies.
    py::object dd = torch().attr("cdist")(self.attr("core_phi")(a["x"], integer(0)), self.attr("core_phi")(a["x"], integer(0)));
    const double base = to_double(dd.attr("median")());
    // A NaN fails the first comparison, so the inner test passes it on; without that test bad
    // input would be masked as a bandwidth of 0.01.
    const double value = inverse_softplus(base > 0.01 ? base : (std::isnan(base) ? base : 0.01));
    // Writing through data changes the parameter in place, so an optimizer that already holds it
    // sees the new value.
    self.attr("log_T").attr("data").attr("fill_")(value);
}

py::list gram_freq_params(qv::Args& a) {
    py::object self = a.self();
    py::list out = a.super().attr("freq_params")();
    for (py::handle p : self.attr("Omegas")) out.append(p);
    for (py::handle p : self.attr("log_a")) out.append(p);
    return out;
}

py::list gram_decay_params(qv::Args& a) {
    py::object self = a.self();
    py::list out = a.super().attr("decay_params")();
    py::object deep = self.attr("deep");
    if (deep.is_none()) return out;
    // Takes every parameter of each stack, which includes the biases and the LayerNorm gains as
    // well as the linear weights.
    for (py::handle stack : deep)
        for (py::handle p : stack.attr("parameters")()) out.append(p);
    return out;
}

constexpr const char* kGramDoc =
    "A SpectralMixture whose banks are explicit random-Fourier feature maps.\n\n"
    "Bank h maps a row to Psi_h = [sqrt(a_m) cos(omega_m . z / T_h), sqrt(a_m) sin(omega_m . z / T_h)],\n"
    "z the bank's embedding (through its cosine stack when ``depth`` > 1), omega_m the columns of\n"
    "``Omegas[h]`` and a = softmax(``log_a[h]``); ``kmat`` is sum_h w_h Psi_h(A) Psi_h(B)^T, of rank at most\n"
    "2HM. Over a block-mode base the head reads the base's real width d * d_block. ``as_measure``\n"
    "describes the base's exp-distance kernel, not this head. Frequencies come from a private numpy\n"
    "generator seeded with ``seed``; the stacks' weights from torch's global generator.";

}  // namespace

QV_MODULE(kModule) {
    m.doc("The random-Fourier Gram head of the spectral kernel layer.");
    py::object base = qv::import_from("quorvel.models.fusekernel._impl._skm.mixture", "SpectralMixture");
    m.set("SpectralMixture", base);
    // Registered on the module because the GramMixture constructor looks it up there by this name.
    m.def("_init_freqs", "d_phi, M, H, tail, nu, seed, dtype", init_freqs,
          "Unit-scale frequency matrices (d_phi, M) of H banks: Gaussian for tail \"gauss\", else\n"
          "multivariate Student-t with nu degrees of freedom, from one numpy generator.");

    auto mlp = m.cls("_CosMLP", py::make_tuple(nn().attr("Module")),
                     "One bank's interaction stack: n_layers blocks cos(LayerNorm(Linear(z))).");
    mlp.method("__init__", "self, d_in, width, n_layers, dtype", cos_mlp_init);
    mlp.method("forward", "self, z", cos_mlp_forward);
    mlp.build(m);

    auto cls = m.cls("GramMixture", py::make_tuple(base), kGramDoc);
    cls.method("__init__",
               "self, d, H, K, d_phi, omegas, dtype, *, M=512, tail='t', nu=1.0, depth=1, hidden=None, "
               "kernel='laplace', mix=True, d_block=None, spectral='free', Q=2, n_quad=6, omega_range=(0.005, 1.0), "
               "seed=0",
               gram_init);
    cls.method("core_phi", "self, x, h", core_phi, "The embedding bank h's feature map reads.");
    cls.method("phi_h", "self, x, h", gram_phi_h, "Random-Fourier feature map Psi_h(x), (n, 2M).");
    cls.method("kmat", "self, A_embeds, B_embeds", gram_kmat, "Fused Gram sum_h w_h Psi_h(A) Psi_h(B)^T.");
    cls.method("init_bandwidth", "self, x", gram_init_bandwidth,
               "Set every bandwidth from the lower median of bank 0's core-embedding distances of x,\n"
               "floored at 0.01, without gradient tracking.");
    cls.method("freq_params", "self", gram_freq_params, "The base's spectral parameters, then Omegas and log_a.");
    cls.method("decay_params", "self", gram_decay_params, "The base's decayed parameters, then the stacks'.");
    cls.build(m);
}

}  // namespace quorvel::models::fusekernel::_impl::_skm::gram
