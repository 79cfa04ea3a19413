// quorvel.models.fusekernel._impl._skm.model: MSSKM, the multi-scale
// spectral kernel machine: training of the spectral front end by the
// marginal likelihood (or the leave-one-out smoothing error), its kernel
// ridge and smoothing readouts, validation, temperature calibration and the
// Nystrom feature map.
#include "prelude.hpp"

#include "estimator_steps.hpp"
#include "model_docs.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::models::fusekernel::_impl::_skm::model {

namespace {

using namespace quorvel::models::fusekernel::skm_steps;
using namespace quorvel::models::fusekernel::skm_estimator;

// Gives both the registered module name and the module object through which name() resolves
// collaborators.
constexpr qv::ThisModule self_module{"quorvel.models.fusekernel._impl._skm.model"};

// A name of this module, read at call time so tests can replace it.
py::object name(const char* n) { return self_module().attr(n); }

// ---------------------------------------------------------------- settings

// The constructor's settings in their order, with the attribute each is
// stored under (task is kept as task_arg, device is not stored).
constexpr Setting kSettings[] = {
    {"task", "task_arg"}, {"H", "H"}, {"K", "K"}, {"d_phi", "d_phi"}, {"omega_range", "omega_range"},
    {"kernel", "kernel"}, {"mix", "mix"}, {"decoder", "decoder"}, {"spectral", "spectral"}, {"Q", "Q"},
    {"n_quad", "n_quad"}, {"gram_M", "gram_M"}, {"gram_tail", "gram_tail"}, {"gram_nu", "gram_nu"},
    {"gram_depth", "gram_depth"}, {"gram_hidden", "gram_hidden"}, {"d_block", "d_block"},
    {"learn_freq", "learn_freq"}, {"cg_rank", "cg_rank"}, {"solver", "solver"}, {"block", "block"},
    {"m_decode", "m_decode"}, {"nystrom_rank", "nystrom_rank"}, {"n_dense", "n_dense"}, {"epochs", "epochs"},
    {"patience", "patience"}, {"m_nlml", "m_nlml"}, {"lr", "lr"}, {"ard_lr", "ard_lr"}, {"freq_lr", "freq_lr"},
    {"calibrate", "calibrate"}, {"seed", "seed"}, {"verbose", "verbose"},
};

// Apart from device, each name here has an entry in kSettings, and later methods read the settings
// from self. A new setting therefore needs to be added to both lists.
constexpr const char* kInitParams =
    "self, *, task='auto', H=1, K=16, d_phi=128, omega_range=(0.005, 1.0), kernel='laplace', mix=True, "
    "decoder='krr', spectral='free', Q=2, n_quad=6, gram_M=512, gram_tail='t', gram_nu=1.0, gram_depth=1, "
    "gram_hidden=None, d_block=None, learn_freq=True, cg_rank=150, solver='auto', block=4096, m_decode=None, "
    "nystrom_rank=None, n_dense=20000, epochs=200, patience=20, m_nlml=2048, lr=0.01, ard_lr=0.05, "
    "freq_lr=0.01, calibrate=True, seed=0, device=None, verbose=True";

// Exact (case-sensitive) membership of a setting in its admitted texts.
void check_choice(py::handle value, std::initializer_list<const char*> allowed, const std::string& message) {
    // The type test comes first because comparing an array or tensor with a text may not give a
    // single truth value. Anything but a string is refused.
    for (const char* choice : allowed)
        if (py::isinstance<py::str>(value) && qv::equals(value, choice)) return;
    qv::raise(PyExc_ValueError, message + repr_text(value));
}

void init(qv::Args& a) {
    py::object self = a.self();
    store_settings(self, a, kSettings);
    check_choice(a["decoder"], {"krr", "nw"}, "decoder must be 'krr' or 'nw', got ");
    check_choice(a["solver"], {"auto", "lanczos", "matfree", "nystrom"},
                 "solver must be 'auto', 'lanczos', 'matfree' or 'nystrom', got ");
    check_choice(a["spectral"], {"free", "density"}, "spectral must be 'free' or 'density', got ");
    place(self, a["device"]);
}

// ---------------------------------------------------------------- small shared steps

void log(qv::Args& a) { log_values(a.self(), a["args"]); }

py::object to_tensor(qv::Args& a) {
    py::object self = a.self();
    // A missing dtype falls back to dt. as_tensor does not copy when dtype and device already
    // agree, so the result can share memory with the input array.
    py::object dtype = qv::truthy(a["dtype"]) ? a["dtype"] : self.attr("dt");
    return torch().attr("as_tensor")(a["a"], "dtype"_a = dtype, "device"_a = self.attr("dev"));
}

py::object denorm(qv::Args& a) {
    py::object self = a.self();
    // Undoes the standardisation of the target: with mean 10 and deviation 2 a score of 0.5
    // becomes 11.
    return a["p"] * self.attr("y_std_") + self.attr("y_mean_");
}

// The row ranges [i, min(i + block, n)) of n rows.
template <class F>
void for_slabs(long long n, long long block, F&& body) {
    // Ten rows in blocks of 4 give (0, 4), (4, 4) and (8, 2) as start and length. No rows means no
    // call, and block must be positive for the loop to advance.
    for (long long i = 0; i < n; i += block) body(i, std::min(block, n - i));
}

// The result is a view, so a copy_ into it writes to the parent tensor; dense_gram and
// decode_slabs fill their outputs that way.
py::object narrow(py::handle t, long long start, long long length) { return t.attr("narrow")(0, start, length); }

py::list narrow_banks(py::handle emb, long long start, long long length) {
    py::list out;
    for (py::handle e : emb) out.append(narrow(e, start, length));
    return out;
}

// The front end's embedding of X; more than `block` rows are embedded in
// row blocks and joined per bank, so the per-coordinate features of one
// block at a time exist. Callers hold a no-gradient scope.
py::list embed_rows(py::handle self, py::handle X) {
    py::object smix = self.attr("smix_");
    const long long n = rows_of(X);
    const long long block = as_int(self.attr("block"));
    // The direct path also takes an empty X, so the joining code below has at least two slabs and
    // parts.front() exists.
    if (n <= block) return as_list(smix.attr("embed")(X));
    std::vector<py::list> parts;
    for_slabs(n, block, [&](long long i, long long len) { parts.push_back(as_list(smix.attr("embed")(narrow(X, i, len)))); });
    py::list out;
    const std::size_t banks = parts.front().size();
    // parts is ordered by slab and then by bank. The loops turn this round and join the slabs in
    // row order, so row i of a bank still belongs to row i of X.
    for (std::size_t h = 0; h < banks; ++h) {
        py::list bank;
        for (const py::list& p : parts) bank.append(p[h]);
        out.append(torch().attr("cat")(bank, "dim"_a = 0));
    }
    return out;
}

// Raw feature rows through the training scaler, as a tensor on dev.
py::object scaled_rows(py::handle self, py::handle X) {
    // Queries must pass through the scaler fitted on the training rows; otherwise they would not
    // be comparable with emb_tr_.
    return self.attr("_t")(self.attr("scaler_").attr("transform")(float64_array(X)));
}

// ---------------------------------------------------------------- readouts

py::object chol(qv::Args& a) { return name("robust_cholesky")(a["A"]); }

py::object resolve_solver(qv::Args& a) {
    py::object self = a.self();
    // The Gram kernel overrides the solver setting, because its explicit features allow a ridge
    // solve in feature space.
    if (qv::equals(self.attr("kernel"), "gram")) return py::str("gram_primal");
    py::object solver = self.attr("solver");
    if (!qv::equals(solver, "auto")) return solver;
    // The comparison is strict: with the default n_dense, 20000 rows still use lanczos and 20001
    // use nystrom.
    return py::str(qv::greater(a["n"], self.attr("n_dense")) ? "nystrom" : "lanczos");
}

py::object gram_features(qv::Args& a) {
    py::object self = a.self();
    py::object smix = self.attr("smix_");
    // Scaling a bank by sqrt(w_h) makes the inner product of two stacked rows equal to the sum
    // over h of w_h times the bank's own inner product, which is the fused kernel.
    py::object sw = torch().attr("sqrt")(smix.attr("w")());
    py::object emb = a["emb"];
    const long long H = as_int(smix.attr("H"));
    py::list parts;
    for (long long h = 0; h < H; ++h) parts.append(at(sw, h) * at(emb, h));
    return torch().attr("cat")(parts, "dim"_a = 1);
}

// Primal ridge in the stacked Gram features: (Psi^T Psi + lam I) beta =
// Psi^T Y, the normal matrix accumulated over slabs of `block` rows.
void fit_gram_decoder(qv::Args& a) {
    py::object self = a.self();
    py::object emb = self.attr("emb_tr_");
    py::object Y = a["Y"];
    const long long n = rows_of(at(emb, 0));
    const long long block = as_int(self.attr("block"));
    py::object A = py::none(), b = py::none();
    // The sums over slabs equal the products of the full matrices, but only one slab of features
    // exists at a time and the running result has the feature width, not n.
    for_slabs(n, block, [&](long long i, long long len) {
        py::object psi = self.attr("_gram_features")(narrow_banks(emb, i, len));
        py::object psiT = psi.attr("T");
        py::object AA = matmul(psiT, psi), bb = matmul(psiT, narrow(Y, i, len));
        A = A.is_none() ? AA : A + AA;
        b = b.is_none() ? bb : b + bb;
    });
    py::object r = qv::item(A.attr("shape"), integer(0));
    py::object I = torch().attr("eye")(r, "dtype"_a = self.attr("dt"), "device"_a = self.attr("dev"));
    // Psi^T Psi may be singular, for instance with fewer rows than features. Adding a positive
    // lam_ to the diagonal makes the factorisation possible.
    py::object L = self.attr("_chol")(A + py::object(self.attr("lam_")) * I);
    // The mere presence of this attribute tells krr_scores that the readout is solved.
    self.attr("gram_beta_") = torch().attr("cholesky_solve")(b, L);
}

py::object nystrom_P(qv::Args& a) {
    py::object self = a.self();
    // The projector depends on the support embeddings and the trained kernel, so the cache is
    // valid for one fit; finish resets it to None.
    if (self.attr("_nys_P_cache").is_none()) {
        py::object factor = name("nystrom_factor")(self.attr("emb_Sdec_"), self.attr("smix_").attr("kmat"),
                                                   self.attr("nystrom_rank"));
        self.attr("_nys_P_cache") = qv::item(factor, integer(0));
    }
    return self.attr("_nys_P_cache");
}

void fit_nystrom_beta(py::handle self, py::handle Y) {
    py::object P = self.attr("_nystrom_P")();
    // The weights are expressed in the features that this projector defines. krr_scores has to use
    // the same cached projector, or the product would be meaningless.
    self.attr("nys_beta_") =
        name("nystrom_solve")(self.attr("emb_tr_"), self.attr("emb_Sdec_"), P, self.attr("smix_").attr("kmat"), Y,
                              self.attr("lam_"), self.attr("block"), self.attr("dev"), self.attr("dt"));
}

py::object lanczos_budget(py::handle self, long long n) {
    // A Krylov space cannot have more dimensions than there are rows, so 80 rows lower the default
    // budget of 150 to 80.
    return builtins().attr("min")(self.attr("cg_rank"), integer(n));
}

void fit_matfree_coef(py::handle self, py::handle Y, long long n) {
    // The solver receives the kernel as a function together with a block size, so the n x n matrix
    // need not be held in memory.
    self.attr("coef_") = name("krr_solve_matfree")(self.attr("emb_tr_"), self.attr("smix_").attr("kmat"), Y,
                                                   self.attr("lam_"), lanczos_budget(self, n), self.attr("block"),
                                                   self.attr("dev"), self.attr("dt"));
}

// The dense training Gram, filled slab by slab into one n x n tensor so
// that only one slab's distance temporaries exist at a time.
py::object dense_gram(py::handle self) {
    py::object emb = self.attr("emb_tr_");
    py::object kmat = self.attr("smix_").attr("kmat");
    const long long n = rows_of(at(emb, 0));
    // The memory starts uninitialised, which is fine because the slabs cover rows 0 to n - 1
    // without gaps. At 8 bytes an entry, 20000 rows take 3.2 GB.
    py::object K = torch().attr("empty")(n, n, "dtype"_a = self.attr("dt"), "device"_a = self.attr("dev"));
    for_slabs(n, as_int(self.attr("block")), [&](long long i, long long len) {
        narrow(K, i, len).attr("copy_")(kmat(narrow_banks(emb, i, len), emb));
    });
    return K;
}

void fit_krr_decoder(qv::Args& a) {
    py::object self = a.self();
    py::object Y = a["Y"];
    const long long n = as_int(a["n"]);
    py::object solver = self.attr("solver_");
    // The last branch handles lanczos, which alone among the four builds the dense Gram. Each
    // branch writes the attribute that krr_scores later looks for.
    if (qv::equals(solver, "gram_primal")) {
        self.attr("_fit_gram_decoder")(Y);
    } else if (qv::equals(solver, "nystrom")) {
        fit_nystrom_beta(self, Y);
    } else if (qv::equals(solver, "matfree")) {
        fit_matfree_coef(self, Y, n);
    } else {
        self.attr("coef_") = name("krr_solve")(dense_gram(self), Y, self.attr("lam_"), lanczos_budget(self, n),
                                               self.attr("dev"), self.attr("dt"));
    }
}

// Scores of the query slabs, out[slab] = decode(slab embeddings).
template <class F>
py::object decode_slabs(py::handle self, py::handle emb_q, py::handle width_of, F&& decode) {
    const long long q = rows_of(at(emb_q, 0));
    // The number of score columns is taken from the weights or targets: one per class, or one for
    // a regressor.
    py::object C = qv::item(width_of.attr("shape"), integer(1));
    py::object out = torch().attr("empty")(integer(q), C, "dtype"_a = self.attr("dt"), "device"_a = self.attr("dev"));
    for_slabs(q, as_int(self.attr("block")), [&](long long i, long long len) {
        narrow(out, i, len).attr("copy_")(decode(narrow_banks(emb_q, i, len)));
    });
    return out;
}

py::object krr_scores(qv::Args& a) {
    py::object self = a.self();
    py::object emb_q = a["emb_q"];
    py::object solver = self.attr("solver_");
    if (qv::equals(solver, "gram_primal")) {
        // The readout may be absent because fit leaves it to first use, or because the model was
        // fitted with the "nw" decoder. Y_tr_, lam_ and emb_tr_ are stored by finish in either
        // case.
        if (!py::hasattr(self, "gram_beta_")) self.attr("_fit_gram_decoder")(self.attr("Y_tr_"));
        py::object beta = self.attr("gram_beta_");
        return decode_slabs(self, emb_q, beta, [&](py::handle slab) { return matmul(self.attr("_gram_features")(slab), beta); });
    }
    py::object kmat = self.attr("smix_").attr("kmat");
    if (qv::equals(solver, "nystrom")) {
        if (!py::hasattr(self, "nys_beta_")) fit_nystrom_beta(self, self.attr("Y_tr_"));
        py::object Z = name("nystrom_features")(emb_q, self.attr("emb_Sdec_"), self.attr("_nystrom_P")(), kmat,
                                                self.attr("block"));
        return matmul(Z, self.attr("nys_beta_"));
    }
    py::object emb_tr = self.attr("emb_tr_");
    // This also serves lanczos. If fit ran with the "nw" decoder and kernel-ridge scores are
    // requested later, coef_ is missing and the matrix-free solve provides it.
    if (!py::hasattr(self, "coef_")) fit_matfree_coef(self, self.attr("Y_tr_"), rows_of(at(emb_tr, 0)));
    py::object coef = self.attr("coef_");
    return decode_slabs(self, emb_q, coef, [&](py::handle slab) { return matmul(kmat(slab, emb_tr), coef); });
}

py::object nw_scores(qv::Args& a) {
    py::object self = a.self();
    py::object kmat = self.attr("smix_").attr("kmat");
    py::object emb_tr = self.attr("emb_tr_");
    py::object Y = self.attr("Y_tr_");
    py::object nw = name("nw_predict");
    // No system is solved here: the scores come straight from the kernel rows against the training
    // set and the stored targets, so this readout works right after the embeddings exist.
    return decode_slabs(self, a["emb_q"], Y, [&](py::handle slab) { return nw(kmat(slab, emb_tr), Y); });
}

py::object scores(qv::Args& a) {
    py::object self = a.self();
    py::object decoder = qv::truthy(a["decoder"]) ? a["decoder"] : self.attr("decoder");
    py::object Xt = scaled_rows(self, a["X"]);
    // Opened before the embedding, so no graph is kept and kmat takes its in-place path.
    NoGrad no_grad;
    py::list emb = embed_rows(self, Xt);
    return qv::equals(decoder, "nw") ? self.attr("_nw_scores")(emb) : self.attr("_krr_scores")(emb);
}

// ---------------------------------------------------------------- predictions

py::object predict(qv::Args& a) {
    py::object self = a.self();
    py::object s = host(self.attr("_scores")(a["X"]));
    // The column index of the largest score is a position in classes_, since the one-hot targets
    // were built in that order. A regressor has the single column 0 instead.
    if (qv::truthy(self.attr("is_clf_"))) return qv::item(self.attr("classes_"), s.attr("argmax")(1));
    return self.attr("_denorm")(qv::item(s, py::make_tuple(py::slice(py::none(), py::none(), py::none()), integer(0))));
}

py::object predict_proba(qv::Args& a) {
    py::object self = a.self();
    if (!qv::truthy(self.attr("is_clf_")))
        qv::raise(PyExc_ValueError,
                  "predict_proba is for classification: this model was fitted as a regressor (task_arg=" +
                      repr_text(self.attr("task_arg")) + "); use predict, or fit with task='classification'");
    py::object z = host(self.attr("_scores")(a["X"]));
    // These scores are averages of one-hot rows and already act as class shares, so they are
    // clipped and normalised without a softmax, and calibrated has no effect. The floor of 1e-12
    // turns a row without any mass into zeros instead of NaN.
    if (qv::equals(self.attr("decoder"), "nw")) {
        z = np().attr("clip")(z, 0.0, py::none());
        return z / np().attr("maximum")(z.attr("sum")("axis"_a = 1, "keepdims"_a = true), 1e-12);
    }
    py::object T = qv::truthy(a["calibrated"]) ? self.attr("T_cal_") : num(1.0);
    z = z / T;
    // Subtracting the row maximum leaves the softmax unchanged and keeps exp from overflowing:
    // scores 1000 and 999 become 0 and -1, giving about 0.731 and 0.269.
    z = z - z.attr("max")("axis"_a = 1, "keepdims"_a = true);
    py::object p = np().attr("exp")(z);
    return p / p.attr("sum")("axis"_a = 1, "keepdims"_a = true);
}

// ---------------------------------------------------------------- validation and calibration

py::object nw_loo_mse(qv::Args& a) {
    py::object K = a["K"];
    py::object m = qv::item(K.attr("shape"), integer(-1));
    py::object diag = torch().attr("eye")(m, "dtype"_a = torch().attr("bool"), "device"_a = K.attr("device"));
    // With the diagonal left in, a row would largely predict itself from its own target, and the
    // loss could be driven down by shrinking the bandwidths. masked_fill returns a new tensor, so
    // the caller's K is unchanged.
    py::object Koff = K.attr("masked_fill")(diag, 0.0);
    // A row far from all others would divide by almost zero. The eps floor makes its prediction
    // tend to 0 instead.
    py::object denom = Koff.attr("sum")("dim"_a = -1, "keepdim"_a = true).attr("clamp_min")(a["eps"]);
    py::object err = matmul(Koff / denom, a["Y"]) - a["Y"];
    return (err * err).attr("mean")();
}

py::object metric(qv::Args& a) {
    py::object self = a.self();
    py::object s = host(a["scores"]);
    if (qv::truthy(self.attr("is_clf_"))) {
        // For a classifier the truth is the index array kept by encode_targets; y_raw is read by a
        // regressor alone.
        py::object hits = qv::rich_compare(s.attr("argmax")(1), self.attr("_yva_idx"), Py_EQ);
        return py::float_(1.0 - to_double(np().attr("mean")(hits)));
    }
    // Scores are brought back to target units before the comparison, so the error is on the scale
    // of y_raw. As with the error rate, lower is better.
    py::object p = self.attr("_denorm")(qv::item(s, py::make_tuple(py::slice(py::none(), py::none(), py::none()), integer(0))));
    py::object err = p - float64_array(a["y_raw"]);
    return py::float_(std::sqrt(to_double(np().attr("mean")(err * err))));
}

py::object validate(qv::Args& a) {
    py::object self = a.self();
    py::object smix = self.attr("smix_");
    py::object sv;
    {
        NoGrad no_grad;
        // The support has at most m_nlml rows and is embedded in one go, while the validation rows
        // may be many and go through embed_rows.
        py::object embS = smix.attr("embed")(qv::item(a["Xtr"], a["Sval"]));
        py::list embV = embed_rows(self, a["Xva"]);
        py::object Kvs = smix.attr("kmat")(embV, embS);
        if (qv::equals(self.attr("decoder"), "nw")) {
            sv = name("nw_predict")(Kvs, a["YSval"]);
        } else {
            // Im must have as many rows as Sval, which holds because train builds both with the
            // same m.
            py::object Kss = smix.attr("kmat")(embS, embS) + smix.attr("sig2")() * a["Im"];
            py::object al = torch().attr("cholesky_solve")(a["YSval"], self.attr("_chol")(Kss, a["Im"]));
            sv = matmul(Kvs, al);
        }
    }
    return self.attr("_metric")(sv, a["y_val"]);
}

// Mean negative log-likelihood of the labels under softmax(s / T).
double temperature_nll(const double* s, long long n, long long C, const long long* label, double T) {
    // NaN also steers the search: no later value compares less than it, so without validation rows
    // the first candidate is returned.
    if (n == 0) return std::numeric_limits<double>::quiet_NaN();
    double total = 0.0;
    for (long long i = 0; i < n; ++i) {
        const double* row = s + i * C;
        // The largest scaled score is subtracted in both exponentials, so the biggest term is
        // exp(0) = 1 and the sum can neither overflow nor be zero for finite scores.
        double top = -std::numeric_limits<double>::infinity();
        for (long long c = 0; c < C; ++c) top = std::max(top, row[c] / T);
        double sum = 0.0;
        for (long long c = 0; c < C; ++c) sum += std::exp(row[c] / T - top);
        const double p = std::exp(row[label[i]] / T - top) / sum;
        // The clamp bounds the cost of one row at -log(1e-12), about 27.6, so a single confident
        // mistake cannot make the mean infinite. The label must be an index from 0 to C - 1.
        total -= std::log(std::clamp(p, 1e-12, 1.0));
    }
    return total / static_cast<double>(n);
}

// The candidate of least nll, the earlier one on ties.
double best_temperature(const std::vector<double>& candidates, const double* s, long long n, long long C,
                        const long long* label) {
    double best_T = candidates.front();
    double best = temperature_nll(s, n, C, label, best_T);
    for (std::size_t k = 1; k < candidates.size(); ++k) {
        const double v = temperature_nll(s, n, C, label, candidates[k]);
        if (v < best) best = v, best_T = candidates[k];
    }
    return best_T;
}

std::vector<double> as_doubles(py::handle values) { return py::cast<std::vector<double>>(values); }

py::object fit_temperature(qv::Args& a) {
    py::object self = a.self();
    py::object s_host;
    {
        NoGrad no_grad;
        py::list emb_v = embed_rows(self, a["Xva"]);
        // The temperature is fitted to kernel-ridge scores, the ones predict_proba divides by
        // T_cal_. If the readout has been postponed, this call solves it.
        s_host = host(self.attr("_krr_scores")(emb_v));
    }
    // temperature_nll walks raw memory as row i times C, so the scores have to be contiguous
    // doubles in row-major order; the conversion guarantees that whatever dtype they had.
    auto s = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(s_host);
    auto label = py::array_t<long long, py::array::c_style | py::array::forcecast>::ensure(self.attr("_yva_idx"));
    const long long n = s.shape(0), C = s.ndim() > 1 ? s.shape(1) : 1;
    // The grid runs from about 0.032 to 100, and neighbouring points differ by a factor of about
    // 1.107.
    const double T0 = best_temperature(as_doubles(np().attr("logspace")(-1.5, 2.0, 80)), s.data(), n, C, label.data());
    // The coarse winner heads the fine list, so a finer point replaces it only when strictly
    // better. With T0 = 1.2 the fine points span 0.8 to 1.8.
    std::vector<double> fine{T0};
    for (double v : as_doubles(np().attr("linspace")(T0 / 1.5, T0 * 1.5, 60))) fine.push_back(v);
    return py::float_(best_temperature(fine, s.data(), n, C, label.data()));
}

// ---------------------------------------------------------------- fit: preparation

// The scaled split, the encoded targets Y (one-hot rows of a classifier,
// one standardized column of a regressor) with their width C, and the
// optimiser.
struct Prepared : ScaledInputs {
    explicit Prepared(ScaledInputs s) : ScaledInputs(std::move(s)) {}
    py::object Y;
    long long C = 0;
    py::object opt;
};

void encode_targets(py::handle self, Prepared& p, py::handle y) {
    if (qv::truthy(self.attr("is_clf_"))) {
        py::object classes = fit_classes(self, y, p.y_val);
        // searchsorted requires sorted classes and yields the position of a label, the same index
        // that argmax returns for a score row.
        self.attr("_yva_idx") = np().attr("searchsorted")(classes, p.y_val);
        keep_unit_scale(self);
        py::object eye = np().attr("eye")(py::len(classes));
        // Picking rows of the identity gives the one-hot targets: for classes (2, 5, 9) the label
        // 5 has index 1 and the row (0, 1, 0).
        p.Y = self.attr("_t")(qv::item(eye, np().attr("searchsorted")(classes, y)));
    } else {
        // The reshape to one column lets regression and classification share the same matrix
        // formulas, with C = 1 here.
        p.Y = self.attr("_t")(standardized_target(self, y).attr("reshape")(-1, 1));
    }
    p.C = qv::item(p.Y.attr("shape"), integer(1)).cast<long long>();
}

py::object build_front_end(py::handle self, long long d) {
    py::object omegas = initial_banks(self, name, d);
    py::dict kw;
    // These settings go to both kinds of front end; the branches add the ones that belong to one
    // kernel.
    for (const char* key : {"mix", "d_block", "spectral", "Q", "n_quad", "omega_range", "seed"}) kw[key] = self.attr(key);
    py::object smix;
    if (qv::equals(self.attr("kernel"), "gram")) {
        kw["M"] = self.attr("gram_M");
        kw["tail"] = self.attr("gram_tail");
        kw["nu"] = self.attr("gram_nu");
        kw["depth"] = self.attr("gram_depth");
        kw["hidden"] = self.attr("gram_hidden");
        smix = name("GramMixture")(integer(d), self.attr("H"), self.attr("K"), self.attr("d_phi"), omegas,
                                   self.attr("dt"), **kw);
    } else {
        kw["kernel"] = self.attr("kernel");
        smix = name("SpectralMixture")(integer(d), self.attr("H"), self.attr("K"), self.attr("d_phi"), omegas,
                                       self.attr("dt"), **kw);
    }
    // The front end is moved before the optimiser is made, so the optimiser refers to the
    // parameters on their final device.
    return smix.attr("to")(self.attr("dev"));
}

py::object make_optimiser(py::handle self) {
    py::object smix = self.attr("smix_");
    py::list groups;
    py::list relevance;
    relevance.append(smix.attr("log_s"));
    // The log_ parameters get no weight decay: pulling them towards zero would not switch anything
    // off but push a scale towards softplus(0), about 0.693. The 0.0002 is reserved for
    // decay_params.
    groups.append(param_group(relevance, self.attr("ard_lr"), 0.0));
    groups.append(param_group(as_list(smix.attr("freq_params")()), self.attr("freq_lr"), 0.0));
    py::list rates;
    for (const char* key : {"log_T", "log_w", "log_sig2"}) rates.append(smix.attr(key));
    groups.append(param_group(rates, py::none(), 0.0));
    groups.append(param_group(as_list(smix.attr("decay_params")()), py::none(), 0.0002));
    return torch().attr("optim").attr("AdamW")(groups, "lr"_a = self.attr("lr"));
}

Prepared prepare(py::handle self, py::object X, py::object y, py::object X_val, py::object y_val) {
    Prepared p{split_and_scale(self, name, X, y, X_val, y_val)};
    encode_targets(self, p, p.y);
    self.attr("smix_") = build_front_end(self, p.d);
    // The front end must exist already, and this replaces its placeholder bandwidths. The cap of
    // 2000 rows limits the pairwise distances to four million.
    self.attr("smix_").attr("init_bandwidth")(narrow(p.Xtr, 0, std::min<long long>(2000, p.n)));
    p.opt = make_optimiser(self);
    return p;
}

// ---------------------------------------------------------------- fit: training

py::object draw_rows(py::handle self, long long n, long long m, long long seed) {
    py::object rng = qv::np().attr("random").attr("default_rng")(integer(seed));
    // Rows are drawn without repetition, so m may not exceed n. The fresh generator makes the draw
    // depend on seed, n and m alone, untouched by other random use.
    py::object rows = rng.attr("choice")(integer(n), integer(m), "replace"_a = false);
    return torch().attr("as_tensor")(rows, "dtype"_a = torch().attr("long"), "device"_a = self.attr("dev"));
}

py::object step_loss(py::handle self, const Prepared& p, long long m, py::handle Im) {
    py::object smix = self.attr("smix_");
    // A new permutation gives every step another random subset of m distinct rows, drawn from
    // torch's generator and not the seeded numpy one.
    py::object S = narrow(torch().attr("randperm")(integer(p.n), "device"_a = self.attr("dev")), 0, m);
    py::object emb = smix.attr("embed")(qv::item(p.Xtr, S));
    py::object YS = qv::item(p.Y, S);
    py::object Kr = smix.attr("kmat")(emb, emb);
    // The smoothing loss returns before the noise is added, so with the "nw" decoder log_sig2
    // receives no gradient from it.
    if (qv::equals(self.attr("decoder"), "nw")) return self.attr("_nw_loo_mse")(Kr, YS);
    Kr = Kr + smix.attr("sig2")() * Im;
    py::object L = self.attr("_chol")(Kr, Im);
    py::object al = torch().attr("cholesky_solve")(YS, L);
    py::object logdet = torch().attr("log")(torch().attr("diagonal")(L)).attr("sum")();
    // The log determinant of Kr is twice the sum of log L_ii and counts once per target column,
    // hence 0.5 * C * 2. The constant with log 2 pi is left out because it does not affect the
    // gradient.
    py::object nlml = num(0.5) * (YS * al).attr("sum")() + num(0.5 * static_cast<double>(p.C) * 2.0) * logdet;
    // Dividing by the number of target entries keeps the size of the loss comparable across subset
    // sizes and class counts.
    return nlml / num(static_cast<double>(m * p.C));
}

py::dict snapshot(py::handle smix) {
    py::dict state;
    for (auto item : smix.attr("state_dict")().attr("items")()) {
        py::tuple kv(py::reinterpret_borrow<py::object>(item));
        // The state dict refers to the live parameters, which the optimiser overwrites in place.
        // Without the clone a stored best state would drift along with training.
        state[py::object(kv[0])] = kv[1].attr("detach")().attr("clone")();
    }
    return state;
}

Trained train(py::handle self, Prepared& p) {
    const long long m = std::min(as_int(self.attr("m_nlml")), p.n);
    // An epoch takes about one pass over the rows: 10000 rows with m = 2048 give 4 steps, and the
    // lower bound of 1 covers small data.
    const long long steps = std::max<long long>(1, p.n / m);
    py::object Im = torch().attr("eye")(integer(m), "dtype"_a = self.attr("dt"), "device"_a = self.attr("dev"));
    // The support is drawn once and kept, so validation errors of different epochs differ because
    // of the kernel and not because of the sample.
    py::object Sval = draw_rows(self, p.n, m, as_int(self.attr("seed")));
    py::object YSval = qv::item(p.Y, Sval);
    py::object smix = self.attr("smix_");
    // The callbacks run one epoch of steps, return the validation error, copy the state and
    // restore a copy. They act on self and p by reference, so the model is changed in place.
    return train_front_end(
        self, "MSSKM",
        [&] {
            for (long long s = 0; s < steps; ++s) {
                py::object loss = step_loss(self, p, m, Im);
                // Gradients accumulate in torch, so those of the previous step must be cleared
                // before the backward pass.
                p.opt.attr("zero_grad")();
                loss.attr("backward")();
                p.opt.attr("step")();
            }
        },
        [&] { return to_double(self.attr("_val")(p.Xtr, p.Xva, Sval, YSval, Im, p.y_val)); },
        [&] { return snapshot(smix); }, [&](py::handle best) { smix.attr("load_state_dict")(best); });
}

void log_summary(py::handle self, const Trained& t, long long n) {
    py::object smix = self.attr("smix_");
    py::object wts = np().attr("round")(host(smix.attr("w")()), 3);
    // solver_ is not set until finish runs, so the solver is worked out here from the row count by
    // the same rule.
    py::object dec = qv::equals(self.attr("decoder"), "nw") ? py::object(py::str("nw"))
                                                            : self.attr("_resolve_solver")(integer(n));
    const std::string line = "[ZO-DIZ] task=" + std::string(qv::truthy(self.attr("is_clf_")) ? "clf" : "reg") +
                             " H=" + text(self.attr("H")) + " K=" + text(self.attr("K")) +
                             " d_phi=" + text(self.attr("d_phi")) + " mix=" + text(self.attr("mix")) +
                             " kernel=" + text(self.attr("kernel")) + " decode=" + text(dec) +
                             " val=" + text(builtins().attr("format")(num(t.best), ".4f")) + " (" +
                             std::to_string(t.epochs_run) + " ep) w=" + text(wts);
    self.attr("_log")(line);
}

// An owner that reads only the trained kernel (the fused model's spectral
// channel sets `_readout_on_first_use`) leaves the Nystrom and Gram-primal
// readouts to their first use: `_krr_scores` then solves them from the same
// fitted state, to the same values, and a fit that is never asked for the
// machine's own predictions skips the decode support's eigendecomposition,
// the cubic step of the readout. The other solvers keep their readout in fit
// (the Lanczos one has no lazy twin, and the bank split reads `coef_`).
bool readout_on_first_use(py::handle self) {
    // The flag is optional: a model on which nobody has set it counts as false and keeps its
    // readout in fit.
    if (!qv::truthy(py::getattr(self, "_readout_on_first_use", py::bool_(false)))) return false;
    py::object solver = self.attr("solver_");
    return qv::equals(solver, "nystrom") || qv::equals(solver, "gram_primal");
}

void finish(py::handle self, const Prepared& p) {
    NoGrad no_grad;
    py::object smix = self.attr("smix_");
    // The learned noise variance becomes the ridge strength, frozen as a plain number so the
    // readouts use the value the kernel was trained with.
    self.attr("lam_") = num(to_double(smix.attr("sig2")()));
    py::list emb_tr = embed_rows(self, p.Xtr);
    self.attr("emb_tr_") = emb_tr;
    self.attr("Y_tr_") = p.Y;
    self.attr("solver_") = self.attr("_resolve_solver")(integer(p.n));
    py::object m_decode = self.attr("m_decode");
    // Both None and 0 mean 4096, and the result never exceeds the number of training rows.
    const long long m_dec = std::min(qv::truthy(m_decode) ? as_int(m_decode) : 4096LL, p.n);
    // When the support would cover all rows they are taken in order. Otherwise seed + 1 makes the
    // draw differ from the validation support, which uses seed itself.
    py::object S_dec = m_dec >= p.n ? torch().attr("arange")(integer(p.n), "device"_a = self.attr("dev"))
                                    : draw_rows(self, p.n, m_dec, as_int(self.attr("seed")) + 1);
    py::list emb_S;
    for (py::handle e : emb_tr) emb_S.append(qv::item(e, S_dec));
    self.attr("emb_Sdec_") = emb_S;
    self.attr("_nys_P_cache") = py::none();
    // krr_scores treats an existing attribute as solved. On a second fit, readouts of the previous
    // one would be reused with the new embeddings unless they are removed here.
    for (const char* cache : {"coef_", "nys_beta_", "gram_beta_"})
        if (py::hasattr(self, cache)) py::delattr(self, cache);
    // With the "nw" decoder no system is solved at all. Otherwise this needs solver_, lam_, the
    // embeddings and the cleared cache, so it comes last.
    if (qv::equals(self.attr("decoder"), "krr") && !readout_on_first_use(self))
        self.attr("_fit_krr_decoder")(p.Y, integer(p.n));
}

py::object fit(qv::Args& a) {
    py::object self = a.self();
    require_epochs(self, "MSSKM");
    // The encoder weights drawn in prepare and the subsets drawn in train both come from torch's
    // generators, so the scope is opened ahead of both.
    TorchStreamScope stream(self.attr("dev"));
    Prepared p = prepare(self, a["X"], a["y"], a["X_val"], a["y_val"]);
    Trained t = train(self, p);
    log_summary(self, t, p.n);
    finish(self, p);
    // The neutral temperature is stored first, so predict_proba finds T_cal_ even when calibration
    // is skipped for a regressor, by setting or for the "nw" decoder.
    self.attr("T_cal_") = num(1.0);
    // Calibration scores the validation rows through the readout and therefore has to follow
    // finish.
    if (qv::truthy(self.attr("is_clf_")) && qv::truthy(self.attr("calibrate")) && qv::equals(self.attr("decoder"), "krr"))
        self.attr("T_cal_") = self.attr("_fit_temperature")(p.Xva);
    return self;
}

// ---------------------------------------------------------------- feature map and properties

py::object transform(qv::Args& a) {
    py::object self = a.self();
    py::object Xt = scaled_rows(self, a["X"]);
    py::object Z;
    {
        NoGrad no_grad;
        py::list emb_q = embed_rows(self, Xt);
        py::object kmat = self.attr("smix_").attr("kmat");
        // An explicit rank gets its own projector, which is not cached. Replacing the cached one
        // would break its match with nys_beta_ and spoil later predictions.
        py::object P = a.is_none("rank") ? self.attr("_nystrom_P")()
                                         : qv::item(name("nystrom_factor")(self.attr("emb_Sdec_"), kmat, a["rank"]),
                                                    integer(0));
        Z = name("nystrom_features")(emb_q, self.attr("emb_Sdec_"), P, kmat, self.attr("block"));
    }
    return host(Z).attr("astype")(qv::np().attr("float64"));
}

py::object ard(qv::Args& a) { return a.self().attr("smix_").attr("ard")(); }
py::object spectrum(qv::Args& a) { return a.self().attr("smix_").attr("spectrum")(); }
py::object bank_weights(qv::Args& a) {
    return host(a.self().attr("smix_").attr("w")()).attr("astype")(qv::np().attr("float64"));
}

void define_msskm(qv::Module& m) {
    auto cls = m.cls("MSSKM", py::tuple(), kMsskmDoc);
    cls.method("__init__", kInitParams, init);
    cls.method("_log", "self, *args", log, "Print the values through print() when verbose is true.");
    cls.method("_t", "self, a, dtype=None", to_tensor, "torch.as_tensor(a) in dtype (default dt) on dev.");
    cls.method("_denorm", "self, p", denorm, "Standardised regression scores back in target units.");
    cls.method("_metric", "self, scores, y_raw", metric, "Validation error: error rate or RMSE in target units.");
    cls.method("_chol", "self, A, I=None", chol, "robust_cholesky(A); I is accepted and ignored.");
    // Registered without self, so step_loss passes just the kernel and the targets although it
    // calls it through the instance.
    cls.staticmethod("_nw_loo_mse", "K, Y, eps=1e-08", nw_loo_mse,
                     "Leave-one-out Nadaraya-Watson mean squared error (diagonal of K removed).");
    cls.method("fit", "self, X, y, X_val=None, y_val=None", fit, kFitDoc);
    cls.method("_resolve_solver", "self, n", resolve_solver,
               "'gram_primal' for the Gram kernel, else the solver, 'auto' meaning 'lanczos' up to n_dense rows\n"
               "and 'nystrom' above.");
    cls.method("_nystrom_P", "self", nystrom_P, "The Nystrom projector on the decode support rows (cached per fit).");
    cls.method("_gram_features", "self, emb", gram_features, "Stacked sqrt(w_h) Psi_h, (rows, 2HM).");
    cls.method("_fit_gram_decoder", "self, Y", fit_gram_decoder, "Primal ridge weights gram_beta_ of the Gram kernel.");
    cls.method("_fit_krr_decoder", "self, Y, n", fit_krr_decoder, "The kernel-ridge readout of solver_.");
    cls.method("_val", "self, Xtr, Xva, Sval, YSval, Im, y_val", validate,
               "Validation error of the current kernel against the fixed support subset.");
    cls.method("_scores", "self, X, decoder=None", scores, "Score matrix of raw rows under the readout.");
    cls.method("_nw_scores", "self, emb_q", nw_scores, "Nadaraya-Watson scores of query embeddings, in row blocks.");
    cls.method("_krr_scores", "self, emb_q", krr_scores,
               "Kernel-ridge scores of query embeddings; solves the readout on first use.");
    cls.method("predict", "self, X", predict, "Class labels, or regression values in target units.");
    cls.method("predict_proba", "self, X, calibrated=True", predict_proba, kPredictProbaDoc);
    cls.method("score", "self, X, y", accuracy_or_r2, "Accuracy of a classifier, R^2 of a regressor.");
    cls.method("_fit_temperature", "self, Xva", fit_temperature,
               "Softmax temperature of least validation log-loss: an 80-point log grid, then 60 finer points.");
    cls.method("transform", "self, X, rank=None", transform, kTransformDoc);
    cls.property("ard_", ard);
    cls.property("spectrum_", spectrum);
    cls.property("bank_weights_", bank_weights);
    cls.build(m);
}

}  // namespace

QV_MODULE(self_module.name) {
    m.doc("The multi-scale spectral kernel machine MSSKM.");
    set_split_names(m);
    constexpr const char* mixture = "quorvel.models.fusekernel._impl._skm.mixture";
    constexpr const char* linalg = "quorvel.models.fusekernel._impl._skm.linalg";
    constexpr const char* decoders = "quorvel.models.fusekernel._impl._skm.decoders";
    // name() finds its collaborators as attributes of this module, so a function used through it
    // has to be bound here; a missing one would surface only when the method that needs it is
    // called.
    m.bind_from(mixture, "SpectralMixture");
    m.bind_from(mixture, "init_banks");
    m.bind_from("quorvel.models.fusekernel._impl._skm.gram", "GramMixture");
    for (const char* f : {"krr_solve", "krr_solve_matfree", "nystrom_factor", "nystrom_features", "nystrom_solve"})
        m.bind_from(linalg, f);
    m.bind_from(decoders, "nw_predict");
    m.bind_from(decoders, "robust_cholesky");
    define_msskm(m);
}

}  // namespace quorvel::models::fusekernel::_impl::_skm::model
