// quorvel.models.fusekernel._impl._skm.mixture: the starting grids of H
// banks, the starting Gaussian-mixture densities, and SpectralMixture, the
// trainable module that fuses H banks of learned spectral embeddings into
// one exp-distance kernel.
#include "prelude.hpp"

#include "torch_steps.hpp"

namespace quorvel::models::fusekernel::_impl::_skm::mixture {

namespace {

using namespace quorvel::models::fusekernel::skm_steps;

constexpr const char* kModule = "quorvel.models.fusekernel._impl._skm.mixture";
constexpr const char* kMeasure = "quorvel.models.fusekernel._impl._skm.measure";

// ---------------------------------------------------------------- initial grids

// Band edges lo * (hi / lo) ** (i / H), i = 0..H, as a float64 array.
py::object band_edges(py::handle lo, py::handle hi, py::handle H) {
    // Edges are evenly spaced in log, which needs lo > 0. For the range (0.005, 1.0) and H = 2 the
    // ratio is 200, and the edges are 0.005, 0.0707 and 1.0.
    py::object steps = qv::np().attr("arange")(py::reinterpret_borrow<py::object>(H) + integer(1));
    return lo * qv::np().attr("power")(hi / lo, steps / H);
}

// init_banks(d, K, H, omega_range, seed, device, dtype): one bank spans the
// whole range and is init_omega's grid; several banks cover equal log-bands,
// each widened by 1.3 at both ends, drawn from one numpy generator.
py::object init_banks(qv::Args& a) {
    // The single grid is still returned in a list, so a caller can index by bank whatever H is.
    if (qv::equals(a["H"], integer(1))) {
        py::object grid = qv::import("quorvel.models.fusekernel._impl._skm.features")
                              .attr("init_omega")(a["d"], a["K"], a["omega_range"], a["seed"], a["device"], a["dtype"]);
        py::list banks;
        banks.append(grid);
        return banks;
    }
    auto [lo, hi] = unpack2(a["omega_range"]);
    py::object edges = band_edges(lo, hi, a["H"]);
    // One generator serves the banks in order, so the grid of bank h depends on the draws taken by
    // the banks before it.
    py::object rng = qv::np().attr("random").attr("default_rng")(a["seed"]);
    const long long H = a.get<long long>("H");
    py::list banks;
    for (long long h = 0; h < H; ++h) {
        // With edges 0.005, 0.0707 and 1.0 the widened bands are about (0.0038, 0.0919) and
        // (0.0544, 1.3). Neighbours therefore overlap, and the outermost bands reach beyond the
        // requested range.
        const double l = to_double(at(edges, h)) / 1.3;
        const double u = to_double(at(edges, h + 1)) * 1.3;
        py::object U = rng.attr("random")(py::make_tuple(a["d"], a["K"]));
        // U lies in [0, 1), so the values are log-uniform on [l, u). A draw of 0.5 gives the
        // geometric mean of the band, about 0.0188 for the first band above.
        py::object grid = num(l) * qv::np().attr("power")(num(u / l), U);
        banks.append(torch().attr("as_tensor")(grid, "dtype"_a = a["dtype"], "device"_a = a["device"]));
    }
    return banks;
}

// The (lo, hi) bands of init_density: the range itself for one bank, else
// H contiguous log-bands (no widening).
std::vector<std::pair<py::object, py::object>> density_bands(py::handle lo, py::handle hi, py::handle H) {
    if (qv::equals(H, integer(1))) return {{py::reinterpret_borrow<py::object>(lo), py::reinterpret_borrow<py::object>(hi)}};
    py::object edges = band_edges(lo, hi, H);
    const long long count = H.cast<long long>();
    std::vector<std::pair<py::object, py::object>> bands;
    // The upper edge of one band is the lower edge of the next, so the bands meet without gap or
    // overlap.
    for (long long h = 0; h < count; ++h)
        bands.emplace_back(num(to_double(at(edges, h))), num(to_double(at(edges, h + 1))));
    return bands;
}

// init_density(d, H, Q, omega_range, seed) -> (mus, log_gammas)
py::object init_density(qv::Args& a) {
    auto [lo, hi] = unpack2(a["omega_range"]);
    py::object np = qv::np();
    py::object rng = np.attr("random").attr("default_rng")(a["seed"]);
    py::object Q = a["Q"];
    py::list mus, log_gammas;
    for (auto& [l, u] : density_bands(lo, hi, a["H"])) {
        // The exponent (q + 0.5) / Q picks the middle of a sub-band in log scale. On (0.005, 1.0)
        // with Q = 2 the exponents are 0.25 and 0.75, and the centres are about 0.0188 and 0.266.
        py::object cent = l * np.attr("power")(u / l, (np.attr("arange")(Q) + num(0.5)) / Q);
        py::object z = rng.attr("standard_normal")(py::make_tuple(a["d"], Q));
        py::object rows = py::make_tuple(a["d"], integer(1));
        // The centres are repeated for the d coordinates. The jitter multiplies them, so its size
        // follows the centre and the coordinates do not start out identical.
        py::object mu = np.attr("tile")(cent, rows) * (num(1.0) + num(0.05) * z);
        // Continuing with Q = 2 on (0.005, 1.0), half the mean spacing is 0.995 / 4 = 0.249, and
        // the widths come to about 0.253 and 0.315.
        py::object gamma = np.attr("tile")((u - l) / (num(2.0) * Q) + num(0.25) * cent, rows);
        mus.append(np.attr("abs")(mu));
        // log(expm1(g)) undoes the softplus that density_to_atoms applies, so a width of 0.253 is
        // stored as about -1.24. The clip keeps expm1 away from zero, where the logarithm would be
        // minus infinity.
        log_gammas.append(np.attr("log")(np.attr("expm1")(np.attr("clip")(gamma, num(0.001), py::none()))));
    }
    return py::make_tuple(mus, log_gammas);
}

// ---------------------------------------------------------------- SpectralMixture

py::object parameter(py::handle tensor) { return nn().attr("Parameter")(tensor); }
py::object parameter_list(const py::list& tensors) { return nn().attr("ParameterList")(tensors); }
py::object zeros(py::handle shape, py::handle dtype) { return torch().attr("zeros")(shape, "dtype"_a = dtype); }

// A false result can be read as density mode because the constructor rejects other values of
// spectral.
bool is_free(py::handle self) { return qv::equals(self.attr("spectral"), "free"); }
bool is_gauss(py::handle self) { return qv::equals(self.attr("kernel"), "gauss"); }

void build_free_spectrum(py::handle self, qv::Args& a) {
    self.attr("K") = a["K"];
    py::list copies;
    // The clone separates the parameter from the grid passed in, so training leaves the caller's
    // tensor alone. The list should hold H grids, since logas is sized by H and both are indexed
    // by the same h.
    for (py::handle grid : a["omegas"]) copies.append(parameter(grid.attr("clone")()));
    self.attr("omegas") = parameter_list(copies);
    py::list raw;
    const long long H = a.get<long long>("H");
    // A zero entry means a starting amplitude of softplus(0), about 0.693, for every frequency of
    // the bank.
    for (long long h = 0; h < H; ++h) raw.append(parameter(zeros(py::make_tuple(a["d"], a["K"]), a["dtype"])));
    self.attr("logas") = parameter_list(raw);
}

void build_density_spectrum(py::handle self, qv::Args& a) {
    py::object np = qv::np();
    py::object dtype = a["dtype"];
    self.attr("Q") = a["Q"];
    self.attr("n_quad") = a["n_quad"];
    // In this mode K is the number of atoms and the K argument is not read: Q = 2 and n_quad = 6
    // give 12. build_encoder sizes its input from this attribute.
    self.attr("K") = a["Q"] * a["n_quad"];
    py::tuple rule = np.attr("polynomial").attr("hermite").attr("hermgauss")(a["n_quad"]);
    // A buffer follows the module across devices and enters its state dict but is no parameter, so
    // the quadrature rule stays fixed in training.
    self.attr("register_buffer")("gh_nodes", torch().attr("as_tensor")(rule[0], "dtype"_a = dtype));
    // The Hermite weights sum to sqrt(pi). After the division they sum to 1, which makes the
    // squared amplitudes of density_to_atoms sum to 1 as well.
    py::object weights = py::object(rule[1]) / np.attr("sqrt")(np.attr("pi"));
    self.attr("register_buffer")("gh_wts", torch().attr("as_tensor")(weights, "dtype"_a = dtype));
    py::tuple start = qv::import(kModule).attr("init_density")(a["d"], a["H"], a["Q"], a["omega_range"], a["seed"]);
    auto as_parameters = [&](py::handle arrays) {
        py::list out;
        for (py::handle arr : arrays) out.append(parameter(torch().attr("as_tensor")(arr, "dtype"_a = dtype)));
        return parameter_list(out);
    };
    self.attr("mus") = as_parameters(start[0]);
    self.attr("log_gammas") = as_parameters(start[1]);
    py::list logits;
    const long long H = a.get<long long>("H");
    // Zero logits give each of the Q components the same starting weight 1 / Q.
    for (long long h = 0; h < H; ++h) logits.append(parameter(zeros(py::make_tuple(a["d"], a["Q"]), dtype)));
    self.attr("pi_logits") = parameter_list(logits);
}

void build_encoder(py::handle self, qv::Args& a) {
    py::object dtype = a["dtype"];
    py::object d = a["d"];
    // K comes from self and not from the arguments, since density mode has replaced it by Q *
    // n_quad.
    py::object K = self.attr("K");
    if (qv::truthy(a["mix"])) {
        // The input width is that of the flattened (d, 2K) features of one row. The conversion
        // follows because Linear creates its weights in torch's default dtype.
        self.attr("enc") = nn().attr("Linear")(d * integer(2) * K, a["d_phi"]).attr("to")(dtype);
        return;
    }
    py::object d_block = a["d_block"];
    // The floor of 1 keeps a block from vanishing when d exceeds d_phi. With d_phi = 128, d = 10
    // gives blocks of 12 and an embedding 120 wide, while d = 200 gives blocks of 1 and a width of
    // 200.
    if (d_block.is_none()) d_block = qv::import("builtins").attr("max")(integer(1), qv::floor_divide(a["d_phi"], d));
    self.attr("d_block") = d_block;
    // An output sums 2K random terms, so dividing by sqrt(2K) keeps its starting spread from
    // growing with K; K = 16 gives a factor of about 0.177.
    py::object scale = num(1.0) / qv::np().attr("sqrt")(integer(2) * K);
    py::object Wb = torch().attr("randn")(py::make_tuple(d, integer(2) * K, d_block), "dtype"_a = dtype) * scale;
    self.attr("Wb") = parameter(Wb);
    self.attr("bb") = parameter(zeros(py::make_tuple(d, d_block), dtype));
}

void init(qv::Args& a) {
    py::object self = a.self();
    // torch refuses parameters and buffers on a module whose base constructor has not run, so this
    // precedes the other steps.
    nn().attr("Module").attr("__init__")(self);
    py::object spectral = a["spectral"];
    if (!qv::contains(py::make_tuple("free", "density"), spectral))
        qv::raise(PyExc_ValueError, "spectral must be 'free' or 'density', got " + py::repr(spectral).cast<std::string>());
    self.attr("d") = a["d"];
    self.attr("H") = a["H"];
    self.attr("kernel") = a["kernel"];
    self.attr("mix") = a["mix"];
    self.attr("spectral") = spectral;
    // The spectrum has to be built before the encoder, because it is what sets self.K.
    if (qv::equals(spectral, "free"))
        build_free_spectrum(self, a);
    else
        build_density_spectrum(self, a);
    py::object dtype = a["dtype"];
    self.attr("log_s") = parameter(zeros(py::make_tuple(a["d"]), dtype));
    build_encoder(self, a);
    // Zeros are a placeholder for the bandwidths until init_bandwidth is called. For log_w they
    // are a real starting point, giving the H banks equal weight 1 / H.
    self.attr("log_T") = parameter(zeros(py::make_tuple(a["H"]), dtype));
    self.attr("log_w") = parameter(zeros(py::make_tuple(a["H"]), dtype));
    // The starting noise variance is 0.1, plus the small floor that sig2 adds.
    self.attr("log_sig2") = parameter(torch().attr("tensor")(inverse_softplus(0.1), "dtype"_a = dtype));
}

py::object bank_spectrum(qv::Args& a) {
    py::object self = a.self();
    py::object h = a["h"];
    if (is_free(self))
        return py::make_tuple(qv::item(self.attr("omegas"), h), softplus(qv::item(self.attr("logas"), h)));
    py::object atoms = qv::import_from(kMeasure, "density_to_atoms");
    return atoms(qv::item(self.attr("mus"), h), qv::item(self.attr("log_gammas"), h),
                 qv::item(self.attr("pi_logits"), h), self.attr("gh_nodes"), self.attr("gh_wts"));
}

py::list freq_params(qv::Args& a) {
    py::object self = a.self();
    py::list out;
    // The lists hold the parameter objects themselves, so an optimiser built from them updates
    // this module. Free-mode amplitudes are left to decay_params, while the density mode's mixture
    // logits belong here; a parameter listed in both would be rejected by a torch optimiser.
    if (is_free(self)) {
        for (py::handle p : self.attr("omegas")) out.append(p);
        return out;
    }
    for (const char* name : {"mus", "log_gammas", "pi_logits"})
        for (py::handle p : self.attr(name)) out.append(p);
    return out;
}

py::list decay_params(qv::Args& a) {
    py::object self = a.self();
    py::list out;
    if (qv::truthy(self.attr("mix"))) {
        for (py::handle p : self.attr("enc").attr("parameters")()) out.append(p);
    } else {
        out.append(self.attr("Wb"));
        out.append(self.attr("bb"));
    }
    if (is_free(self))
        for (py::handle p : self.attr("logas")) out.append(p);
    return out;
}

// Per-coordinate features (B, d, 2K): the amplitude-weighted cosines, then
// sines, of 2 pi s_i x_i omega_ik.
py::object feats(qv::Args& a) {
    py::object self = a.self();
    py::object s = softplus(self.attr("log_s"));
    py::tuple spectrum = self.attr("_bank_spectrum")(a["h"]);
    // The scaled rows (B, d, 1) meet the frequencies (1, d, K), so coordinate i is multiplied by
    // its own K frequencies and no others.
    py::object arg = (s * a["x"]).attr("unsqueeze")(-1) * num(kTwoPi) * spectrum[0].attr("unsqueeze")(0);
    py::object waves = torch().attr("cat")(py::make_tuple(torch().attr("cos")(arg), torch().attr("sin")(arg)), -1);
    // A cosine and its sine share one amplitude. Their products over two rows then add up to amp
    // squared times the cosine of the phase difference, which depends on x - x' alone.
    py::object amp = torch().attr("cat")(py::make_tuple(spectrum[1], spectrum[1]), -1).attr("unsqueeze")(0);
    return waves * amp;
}

py::object phi_h(qv::Args& a) {
    py::object self = a.self();
    py::object f = self.attr("_feats")(a["x"], a["h"]);
    py::object rows = qv::item(a["x"].attr("shape"), integer(0));
    // Flattening (d, 2K) row by row gives the feature-by-feature layout that SpectralMeasure also
    // uses, so the exported weight can act on it unchanged.
    if (qv::truthy(self.attr("mix"))) return self.attr("enc")(f.attr("reshape")(rows, -1));
    // The index d appears in both factors and in the result, so coordinate d meets just its own
    // block and bias. The embedding is d * d_block wide.
    py::object blocks = torch().attr("einsum")("bdk,dko->bdo", f, self.attr("Wb")) + self.attr("bb");
    return blocks.attr("reshape")(rows, -1);
}

py::list embed(qv::Args& a) {
    py::object self = a.self();
    const long long H = self.attr("H").cast<long long>();
    py::list out;
    for (long long h = 0; h < H; ++h) out.append(self.attr("phi_h")(a["X"], integer(h)));
    return out;
}

// Lower median of all B*B bank-0 (squared) distances, floored at 0.01,
// written into every log_T entry as its inverse softplus.
void init_bandwidth(qv::Args& a) {
    py::object self = a.self();
    NoGrad scope;
    py::object E = self.attr("phi_h")(a["x"], integer(0));
    // The distances include the zero diagonal, which pulls the median down. Two rows give {0, 0,
    // r, r}, whose lower median is 0, so the 0.01 floor applies.
    py::object dd = torch().attr("cdist")(E, E);
    if (is_gauss(self)) dd = dd * dd;
    const double base = to_double(torch().attr("median")(dd));
    // A comparison with NaN is false, so without the inner test a NaN median would silently turn
    // into 0.01; this way it reaches log_T and stays visible.
    const double value = inverse_softplus(base > 0.01 ? base : (std::isnan(base) ? base : 0.01));
    // The fill happens in place on a parameter that requires gradients, which torch permits only
    // while gradient tracking is off.
    self.attr("log_T").attr("fill_")(value);
}

// The constant bounds the bandwidth from below, so the division in kmat stays finite even when
// softplus underflows.
py::object bandwidths(qv::Args& a) { return softplus(a.self().attr("log_T")) + num(0.0001); }
py::object fusion_weights(qv::Args& a) { return torch().attr("softmax")(a.self().attr("log_w"), 0); }
py::object noise(qv::Args& a) { return softplus(a.self().attr("log_sig2")) + num(1e-06); }

// Without gradient tracking (the fused model's kernel blocks, predictions,
// validation) every bank's steps run in place on its distance block: the
// same elementwise operations in the same order, so the same values, without
// five fresh N_A x N_B blocks a bank (for a 6000-row support each is 288 MB
// the system maps and zeroes anew). The first bank's weighted block becomes
// the sum (0 + x is x for the non-negative terms).
py::object kmat_untracked(py::handle A, py::handle B, py::handle T, py::handle w, bool gauss, long long H) {
    py::object out = py::none();
    for (long long h = 0; h < H; ++h) {
        py::object rho = torch().attr("cdist")(at(A, h), at(B, h));
        if (gauss) rho.attr("mul_")(rho);
        // The steps turn the block into w exp(-rho / T). They may overwrite it because cdist has
        // just allocated it, and the embeddings are untouched.
        rho.attr("neg_")().attr("div_")(at(T, h)).attr("exp_")().attr("mul_")(at(w, h));
        if (out.is_none())
            out = rho;
        else
            out.attr("add_")(rho);
    }
    // Without banks the result is the integer 0, as in the tracked branch of kmat.
    return out.is_none() ? py::object(integer(0)) : out;
}

py::object kmat(qv::Args& a) {
    py::object self = a.self();
    py::object T = self.attr("T")();
    py::object w = self.attr("w")();
    const bool gauss = is_gauss(self);
    const long long H = self.attr("H").cast<long long>();
    // The choice follows torch's gradient mode and not an argument. The backward pass needs the
    // intermediate blocks, so the tracked loop below allocates new ones instead of overwriting.
    if (!qv::truthy(torch().attr("is_grad_enabled")()))
        return kmat_untracked(a["A_embeds"], a["B_embeds"], T, w, gauss, H);
    py::object out = integer(0);
    for (long long h = 0; h < H; ++h) {
        py::object rho = torch().attr("cdist")(at(a["A_embeds"], h), at(a["B_embeds"], h));
        if (gauss) rho = rho * rho;
        // T and w stay tensors here, so the loss reaches log_T and log_w as well as the
        // embeddings.
        out = out + at(w, h) * torch().attr("exp")(-rho / at(T, h));
    }
    return out;
}

py::object as_measure(qv::Args& a) { return qv::import_from(kMeasure, "from_mixture")(a.self()); }

// numpy accepts neither a tensor that tracks gradients nor one on another device, hence both
// steps. For a CPU tensor the array shares its memory and does not copy it.
py::object host(py::handle tensor) { return tensor.attr("detach")().attr("cpu")().attr("numpy")(); }

py::object ard(qv::Args& a) { return host(softplus(a.self().attr("log_s"))); }

py::object spectrum(qv::Args& a) {
    py::object self = a.self();
    const long long H = self.attr("H").cast<long long>();
    py::list amps;
    for (long long h = 0; h < H; ++h) {
        py::tuple bank = self.attr("_bank_spectrum")(integer(h));
        amps.append(host(bank[1]));
    }
    return qv::np().attr("stack")(amps);
}

constexpr const char* kClassDoc =
    "H banks of learned spectral embeddings fused into one kernel.\n\n"
    "K(x, x') = sum_h w_h exp(-rho_h / T_h), rho_h the distance (Laplace) or squared\n"
    "distance (kernel \"gauss\") between the bank-h embeddings. Each bank has its own\n"
    "frequencies and amplitudes (free mode) or Gaussian-mixture density (density mode)\n"
    "and its own bandwidth; the banks share the ARD relevance and the encoder (one dense\n"
    "layer when ``mix`` is true, per-coordinate blocks otherwise).\n\n"
    "Parameter groups: ``log_s``, ``freq_params()``, (``log_T``, ``log_w``, ``log_sig2``)\n"
    "and ``decay_params()`` partition the trainable parameters. The encoder draws its\n"
    "initial weights from torch's global generator; seed it before construction.";

}  // namespace

QV_MODULE(kModule) {
    m.doc("Starting frequency grids and densities, and the spectral-mixture kernel module.");
    m.set("np", qv::np());
    m.set("torch", py::reinterpret_borrow<py::object>(torch()));
    m.set("nn", py::reinterpret_borrow<py::object>(nn()));
    m.set("F", py::reinterpret_borrow<py::object>(functional()));
    // init_banks fetches init_omega from the features module, so replacing this exported name does
    // not change the grids it returns.
    m.set("init_omega", qv::import_from("quorvel.models.fusekernel._impl._skm.features", "init_omega"));
    m.def("init_banks", "d, K, H, omega_range, seed, device, dtype", init_banks,
          "Starting frequency grids of H banks, from the lowest band up: a list of H tensors (d, K).\n\n"
          "One bank is ``init_omega``'s grid on [lo, hi). Several banks split [lo, hi) into H equal\n"
          "log-bands, widen each by 1.3 at both ends and draw log-uniform values from one\n"
          "``numpy.random.default_rng(seed)`` (numpy's global generator is untouched).");
    m.def("init_density", "d, H, Q, omega_range, seed", init_density,
          "Starting Gaussian-mixture spectral densities of H banks: (mus, log_gammas), two lists of H\n"
          "float64 arrays (d, Q). Means are the log-midpoints of Q sub-bands with a 5% normal jitter;\n"
          "widths are half the mean spacing plus a quarter of the centre, floored at 0.001 and stored\n"
          "as their inverse softplus.");

    auto cls = m.cls("SpectralMixture", py::make_tuple(nn().attr("Module")), kClassDoc);
    cls.method("__init__",
               "self, d, H, K, d_phi, omegas, dtype, kernel='laplace', mix=True, d_block=None, spectral='free', "
               "Q=2, n_quad=6, omega_range=(0.005, 1.0), seed=0",
               init);
    // feats, spectrum and from_mixture call this method by name, and all three rely on the order
    // frequencies first, amplitudes second.
    cls.method("_bank_spectrum", "self, h", bank_spectrum, "Frequencies and amplitudes (d, K) of bank h.");
    cls.method("freq_params", "self", freq_params, "The spectral parameters (no weight decay, own learning rate).");
    cls.method("decay_params", "self", decay_params, "The encoder parameters (and free-mode amplitudes), weight-decayed.");
    cls.method("_feats", "self, x, h", feats, "Per-coordinate spectral features (B, d, 2K) of bank h.");
    cls.method("phi_h", "self, x, h", phi_h, "Bank-h embedding of the rows x.");
    cls.method("embed", "self, X", embed, "The list of the H bank embeddings of X.");
    cls.method("init_bandwidth", "self, x", init_bandwidth,
               "Set every bandwidth from the lower median of bank 0's pairwise (squared) distances of x,\n"
               "floored at 0.01, without gradient tracking. Memory is O(len(x) ** 2).");
    // T and w are methods here and have to be called, while SpectralMeasure exposes its w as a
    // property.
    cls.method("T", "self", bandwidths, "Bandwidths softplus(log_T) + 0.0001, (H).");
    cls.method("w", "self", fusion_weights, "Fusion weights softmax(log_w), (H).");
    cls.method("sig2", "self", noise, "Noise variance softplus(log_sig2) + 1e-06, 0-d.");
    cls.method("kmat", "self, A_embeds, B_embeds", kmat,
               "Fused kernel (N_A, N_B) between two embedding lists. Holds one (N_A, N_B) distance,\n"
               "exponent and sum per bank: evaluate large sets in row blocks.");
    cls.method("as_measure", "self", as_measure, "This module's kernel as a SpectralMeasure with B = 1.");
    cls.method("ard", "self", ard, "Relevance softplus(log_s) as a host array (d).");
    cls.method("spectrum", "self", spectrum, "Amplitudes of all banks as a host array (H, d, K).");
    cls.build(m);
}

}  // namespace quorvel::models::fusekernel::_impl::_skm::mixture
