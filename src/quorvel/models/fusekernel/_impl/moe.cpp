// quorvel.models.fusekernel._impl.moe: the spectral mixture of experts over
// a fitted fused-kernel model: its soft gate (a Gaussian mixture over the
// spectral embedding whose memberships are tempered by one temperature
// fitted against out-of-fold hard labels, with the row softmax and the
// top-label calibration error it reports), the kernel parts and weighted
// Nystrom experts whose normal equations the native blocked Gram forms, the
// per-expert selection, SpectralMoE's fit and forward pass, its per-cluster
// evaluation and its report.
#include "prelude.hpp"

#include "_skm/torch_steps.hpp"
#include "classic_only.hpp"
#include "moe_docs.hpp"
#include "native/expert_gram.hpp"
#include "runtime/imports.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::models::fusekernel::_impl::moe {

namespace {

constexpr const char* kModule = "quorvel.models.fusekernel._impl.moe";
constexpr const char* kDiagnostics = "quorvel.models.fusekernel._impl.diagnostics";
// Classes and functions of this module are fetched through this handle by name when they are
// needed, so a name replaced on the Python module is the one the code below then uses.
constexpr qv::ThisModule self_module{kModule};
constexpr double kInf = std::numeric_limits<double>::infinity();

using F64Array = py::array_t<double, py::array::c_style | py::array::forcecast>;
using I64Array = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

using qv::np;
// Read from the diagnostics module at each call, so the floors here and the EPS that module holds
// cannot drift apart.
double eps() { return qv::import(kDiagnostics).attr("EPS").cast<double>(); }

// ---------------------------------------------------------------- module functions

// Row-wise softmax after subtracting each row's maximum; the denominator
// carries EPS, so a row sums to slightly less than 1.
py::object softmax(py::handle z_in) {
    py::object z = np().attr("asarray")(z_in);
    // With the row maximum moved to 0 the exponentials lie between 0 and 1, so large logits cannot
    // overflow; the result is unchanged because a constant shift of a row cancels in the ratio.
    py::object shifted = z - z.attr("max")("axis"_a = 1, "keepdims"_a = true);
    py::object e = np().attr("exp")(shifted);
    return e / (e.attr("sum")("axis"_a = 1, "keepdims"_a = true) + py::float_(eps()));
}

// Bins (edges[k], edges[k + 1]] of the top-label confidence, each weighted
// by its share of the rows; empty bins are skipped and a confidence of 0
// falls in none.
double multiclass_ece(py::handle proba_in, py::handle y, long long n_bins) {
    // Worked case with n_bins = 2: confidences 0.6 and 0.8 both fall in (0.5, 1]; if one of the
    // two predictions is right, the mean confidence is 0.7, the accuracy 0.5, and the error 2/2 *
    // |0.7 - 0.5| = 0.2.
    if (n_bins < 1)
        qv::raise(PyExc_ValueError,
                  "n_bins must be at least 1, got " + std::to_string(n_bins) + ": pass the number of confidence bins");
    py::object proba = np().attr("asarray")(proba_in);
    F64Array conf = F64Array::ensure(proba.attr("max")("axis"_a = 1));
    py::object hits = qv::rich_compare(proba.attr("argmax")("axis"_a = 1), np().attr("asarray")(y), Py_EQ);
    F64Array correct = F64Array::ensure(hits.attr("astype")("float64"));
    F64Array edges = F64Array::ensure(np().attr("linspace")(0.0, 1.0, py::int_(n_bins + 1)));
    const py::ssize_t n = conf.size();
    if (correct.size() != n)
        qv::raise(PyExc_ValueError, "proba has " + std::to_string(n) + " rows and y " + std::to_string(correct.size()) +
                                        " labels: pass one label per row");
    double ece = 0.0;
    for (long long k = 0; k < n_bins; ++k) {
        const double lower = edges.data()[k], upper = edges.data()[k + 1];
        double count = 0, conf_sum = 0, correct_sum = 0;
        for (py::ssize_t i = 0; i < n; ++i) {
            const double c = conf.data()[i];
            // Written as a negated test so that a NaN confidence falls in no bin; such a row still
            // counts in n and so lowers the weight of the bins that are filled.
            if (!(c > lower && c <= upper)) continue;
            count += 1;
            conf_sum += c;
            correct_sum += correct.data()[i];
        }
        if (count == 0) continue;
        ece += count / static_cast<double>(n) * std::fabs(conf_sum / count - correct_sum / count);
    }
    return ece;
}

// Mean of -log(max(p[i, y[i]], EPS)) for p = softmax(logits / T), without
// forming p: p[i, y] = exp(z_y - max z) / (sum exp(z - max z) + EPS).
double tempered_log_loss(const double* z, const std::int64_t* y, py::ssize_t n, py::ssize_t k, double T, double floor) {
    // The caller must have checked that n is positive and that the labels lie in 0..k-1: the mean
    // divides by n, and y[i] indexes the row directly.
    double total = 0.0;
    for (py::ssize_t i = 0; i < n; ++i) {
        const double* row = z + i * k;
        double top = -kInf;
        for (py::ssize_t j = 0; j < k; ++j) top = std::max(top, row[j] / T);
        // The sum runs over values shifted by the row's largest tempered logit, so its largest
        // term is 1 and it can neither overflow nor vanish. For the row (log 0.9, log 0.1) at T =
        // 1 the terms are 1 and 0.111, and label 0 gets 1 / 1.111 = 0.9.
        double sum = 0.0;
        for (py::ssize_t j = 0; j < k; ++j) sum += std::exp(row[j] / T - top);
        const double p = std::exp(row[y[i]] / T - top) / (sum + floor);
        total += -std::log(std::max(p, floor));
    }
    return total / static_cast<double>(n);
}

// ---------------------------------------------------------------- CalibratedGMMGate

const char* const kFitted[] = {"gmm_", "T_", "nll_raw_", "nll_cal_", "ece_raw_", "ece_cal_"};

void gate_init(qv::Args& a) {
    py::object self = a.self();
    // The attribute names are the parameter names of the signature in define_gate, so a new
    // setting has to be added in both places. Nothing is validated at construction; the values are
    // first used in fit.
    for (const char* name : {"n_experts", "covariance_type", "reg_covar", "calibrate", "n_calib_folds", "seed"})
        self.attr(name) = a[name];
}

py::object make_gmm(qv::Args& a) {
    py::object self = a.self();
    py::dict kw;
    kw["n_components"] = self.attr("n_experts");
    kw["covariance_type"] = self.attr("covariance_type");
    kw["reg_covar"] = self.attr("reg_covar");
    kw["random_state"] = self.attr("seed");
    kw["max_iter"] = a["max_iter"];
    // The two starting values are left out of the keywords when None, which leaves the starting
    // point to scikit-learn's own initialisation.
    if (!a.is_none("means_init")) kw["means_init"] = a["means_init"];
    if (!a.is_none("weights_init")) kw["weights_init"] = a["weights_init"];
    return qv::call_kw(qv::import("sklearn.mixture").attr("GaussianMixture"), kw);
}

py::object fitted_mixture(py::handle self, const char* caller) {
    if (!py::hasattr(self, "gmm_"))
        qv::raise(PyExc_AttributeError,
                  std::string("CalibratedGMMGate has no gmm_: call fit(emb) before ") + caller);
    return self.attr("gmm_");
}

// log of the mixture's responsibilities, each floored at EPS.
py::object log_memberships(py::handle gmm, py::handle emb) {
    // The floor keeps the logarithm finite: a component whose responsibility underflowed to 0
    // becomes log(EPS) instead of minus infinity, which tempering could otherwise not raise again.
    return np().attr("log")(np().attr("maximum")(gmm.attr("predict_proba")(emb), py::float_(eps())));
}

// The full mixture; a failing first fit is retried once with diagonal
// covariances and reg_covar raised to 0.001, a setting that stays on the
// gate. An error of the retry reaches the caller.
py::object fit_full_mixture(py::handle self, py::handle emb, py::handle means_init) {
    py::object gmm = self.attr("_make_gmm")("means_init"_a = means_init);
    try {
        gmm.attr("fit")(emb);
        return gmm;
    } catch (py::error_already_set& e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they are passed on
        // instead of starting the retry.
        if (!e.matches(PyExc_Exception)) throw;
    }
    self.attr("covariance_type") = py::str("diag");
    // The larger of the two values is kept, so a gate set to 0.01 stays at 0.01 while the default
    // 0.0001 rises to 0.001. The settings have to change before _make_gmm is called again, because
    // it reads them from the gate; the fold fits of the calibration then use them as well.
    self.attr("reg_covar") = qv::import("builtins").attr("max")(self.attr("reg_covar"), 0.001);
    gmm = self.attr("_make_gmm")("means_init"_a = means_init);
    gmm.attr("fit")(emb);
    return gmm;
}

// The same loss as tempered_log_loss, computed with numpy on the full softmax. Indexing with the
// pair (rows, y_oof) picks one probability per row, the one of its label, instead of a block of
// columns.
double tempered_mean_nll(py::handle logits, py::handle y_oof, double T) {
    py::object p = softmax(logits / py::float_(T));
    py::object rows = np().attr("arange")(py::len(y_oof));
    py::object picked = qv::item(p, py::make_tuple(rows, y_oof));
    py::object mean_log = np().attr("mean")(np().attr("log")(np().attr("maximum")(picked, py::float_(eps()))));
    return -qv::as_float(mean_log).cast<double>();
}

py::object gate_fit(qv::Args& a) {
    py::object self = a.self();
    py::object emb = a["emb"];
    // A refit starts from nothing, so a failing one leaves no earlier state.
    for (const char* name : kFitted)
        if (py::hasattr(self, name)) py::delattr(self, name);
    // gmm_ has to be in place before the calibration, since _cross_fit_labels reads it from the
    // gate. T_ = 1 and the None figures come next, so a gate that returns early can still serve
    // predict_proba, and the mixture's report knows to leave the figures out.
    self.attr("gmm_") = fit_full_mixture(self, emb, a["means_init"]);
    self.attr("T_") = py::float_(1.0);
    for (const char* name : {"ece_raw_", "ece_cal_", "nll_raw_", "nll_cal_"}) self.attr(name) = py::none();

    const long long folds = self.attr("n_calib_folds").cast<long long>();
    // Below two rows per fold the gate stays uncalibrated: with 5 folds, 9 rows return here with
    // T_ = 1, while 10 rows go on to the temperature.
    if (!qv::truthy(self.attr("calibrate")) || static_cast<long long>(py::len(emb)) < 2 * folds) return self;

    // The labels come from mixtures that did not see the rows they label, whereas the logits come
    // from the full mixture. The temperature therefore measures how sure the full mixture may be
    // about rows judged independently of it; labels from its own argmax would agree with it by
    // construction and favour ever sharper memberships.
    py::object y_oof = self.attr("_cross_fit_labels")(emb);
    py::object logits = log_memberships(self.attr("gmm_"), emb);
    const double T = self.attr("_fit_temperature")(logits, y_oof).cast<double>();
    self.attr("T_") = py::float_(T);
    self.attr("nll_raw_") = py::float_(tempered_mean_nll(logits, y_oof, 1.0));
    self.attr("nll_cal_") = py::float_(tempered_mean_nll(logits, y_oof, T));
    py::object ece = self_module().attr("_multiclass_ece");
    self.attr("ece_raw_") = ece(softmax(logits), y_oof);
    self.attr("ece_cal_") = ece(softmax(logits / py::float_(T)), y_oof);
    return self;
}

// Each fold's labels come from a mixture warm-started at the full solution
// and fitted without the fold; its components are matched to the full
// mixture's by the least total distance between means, so every label is in
// the full mixture's numbering. A fold whose fit fails takes the full
// mixture's labels.
py::object cross_fit_labels(qv::Args& a) {
    py::object self = a.self();
    py::object gmm = fitted_mixture(self, "_cross_fit_labels");
    py::object emb = np().attr("asarray")(a["emb"]);
    py::object full_means = gmm.attr("means_");
    py::object y_oof = np().attr("zeros")(py::len(emb), "dtype"_a = "int64");
    py::object splitter = qv::import("sklearn.model_selection")
                              .attr("KFold")("n_splits"_a = self.attr("n_calib_folds"), "shuffle"_a = true,
                                             "random_state"_a = self.attr("seed"));
    py::handle assign = qv::import("scipy.optimize").attr("linear_sum_assignment");
    for (py::handle split : splitter.attr("split")(emb)) {
        py::object train = qv::item(split, py::int_(0)), held = qv::item(split, py::int_(1));
        // Starting at the full mixture's means and weights keeps a fold's components close to
        // their counterparts, which makes the matching below clearer. The limit of 100 iterations
        // replaces the default of 300 of _make_gmm.
        py::object fold = self.attr("_make_gmm")("means_init"_a = full_means, "weights_init"_a = gmm.attr("weights_"),
                                                 "max_iter"_a = 100);
        try {
            fold.attr("fit")(qv::item(emb, train));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            // These labels are already in the full mixture's numbering, so they skip the matching.
            y_oof.attr("__setitem__")(held, gmm.attr("predict")(qv::item(emb, held)));
            continue;
        }
        // The inserted axes make the shapes (G, 1, d) and (1, G, d), so the difference broadcasts
        // to (G, G, d) and cost[i, j] is the distance from fold component i to full component j.
        py::object gaps = qv::item(fold.attr("means_"), py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::none())) -
                          qv::item(full_means, py::make_tuple(py::none()));
        py::object cost = np().attr("linalg").attr("norm")(gaps, "axis"_a = 2);
        py::tuple matched = assign(cost);
        py::object remap = np().attr("zeros")(self.attr("n_experts"), "dtype"_a = "int64");
        // matched holds the row indices (fold components) and their assigned columns (full
        // components). If fold components 0, 1, 2 are matched to 2, 0, 1, remap is [2, 0, 1] and a
        // held-out row predicted as 0 is stored as 2.
        remap.attr("__setitem__")(matched[0], matched[1]);
        y_oof.attr("__setitem__")(held, qv::item(remap, fold.attr("predict")(qv::item(emb, held))));
    }
    return y_oof;
}

// The temperature of least mean log-loss over 80 geometric steps from 0.2
// to 40 and then 1.0; only a strictly lower loss wins, so ties keep the
// earlier candidate and a NaN loss never wins.
py::object fit_temperature(qv::Args& a) {
    F64Array logits = F64Array::ensure(np().attr("asarray")(a["logits"], "dtype"_a = "float64"));
    I64Array y = I64Array::ensure(np().attr("ravel")(np().attr("asarray")(a["y"])));
    if (logits.ndim() != 2)
        qv::raise(PyExc_ValueError, "logits must be a matrix (rows x components), got " +
                                        std::to_string(logits.ndim()) + " dimensions");
    const py::ssize_t n = logits.shape(0), k = logits.shape(1);
    if (y.size() != n)
        qv::raise(PyExc_ValueError, "logits has " + std::to_string(n) + " rows and y " + std::to_string(y.size()) +
                                        " labels: pass one label per row");
    // The loss indexes its rows with these labels without a check of its own, so one outside the
    // columns would read beyond the row.
    for (py::ssize_t i = 0; i < n; ++i)
        if (y.data()[i] < 0 || y.data()[i] >= k)
            qv::raise(PyExc_ValueError, "y[" + std::to_string(i) + "] = " + std::to_string(y.data()[i]) +
                                            " is not a component: labels run from 0 to " + std::to_string(k - 1));
    // Neighbouring steps differ by a factor of 200^(1/79), about 1.07. The series passes near 1
    // (step 24 is about 1.0002) but does not hit it, so 1.0 is appended to let the untempered
    // memberships compete exactly.
    F64Array grid = F64Array::ensure(np().attr("append")(np().attr("geomspace")(0.2, 40.0, 80), 1.0));
    const double floor = eps();
    double best_T = 1.0, best_ll = kInf;
    // Without rows the mean loss would be 0/0; the neutral temperature is returned instead. The
    // same 1.0 comes back when no candidate has a finite loss, because best_T starts there.
    if (n == 0) return py::float_(best_T);
    for (py::ssize_t g = 0; g < grid.size(); ++g) {
        const double T = grid.data()[g];
        const double ll = tempered_log_loss(logits.data(), y.data(), n, k, T, floor);
        if (ll < best_ll) {
            best_ll = ll;
            best_T = T;
        }
    }
    return py::float_(best_T);
}

py::object gate_predict_proba(qv::Args& a) {
    py::object self = a.self();
    py::object logits = log_memberships(fitted_mixture(self, "predict_proba"), a["emb"]);
    // Dividing the logs by T_ raises the memberships to the power 1/T_ before they are normalised
    // again. Memberships 0.9 and 0.1 at T_ = 2 become proportional to 0.949 and 0.316, that is
    // 0.75 and 0.25; a T_ below 1 sharpens them instead.
    return softmax(logits / self.attr("T_"));
}

// The signature strings define the argument names that the functions read with a["..."], so
// renaming a parameter means changing both. The steps of fit call each other through the gate's
// attributes, so a subclass that overrides _make_gmm or _fit_temperature takes effect.
void define_gate(qv::Module& m) {
    m.cls("CalibratedGMMGate", py::tuple(),
          "Soft membership gate of the spectral mixture of experts: a Gaussian mixture over the spectral\n"
          "embedding (n_experts components) whose responsibilities, floored at EPS, are tempered by one\n"
          "temperature T_ fitted against out-of-fold hard labels (n_calib_folds shuffled folds, 10 rows\n"
          "or more at the default 5). A failing full fit is retried once with diagonal covariances and\n"
          "reg_covar of at least 0.001, kept on the gate. nll_raw_, nll_cal_, ece_raw_ and ece_cal_ are\n"
          "the log-loss and top-label calibration error before and after, None when not calibrated.")
        .method("__init__",
                "self, n_experts, covariance_type='full', reg_covar=0.0001, calibrate=True, n_calib_folds=5, seed=0",
                gate_init)
        .method("_make_gmm", "self, means_init=None, weights_init=None, max_iter=300", make_gmm,
                "An unfitted GaussianMixture from the gate's settings (random_state = seed); the initial\n"
                "means and weights are passed only when given.")
        .method("fit", "self, emb, means_init=None", gate_fit,
                "Fit the mixture on emb (components starting at means_init when given) and, when calibrate\n"
                "is on and emb has at least 2 * n_calib_folds rows, the temperature. Returns the gate.")
        .method("_cross_fit_labels", "self, emb", cross_fit_labels,
                "int64 out-of-fold hard labels of emb in the numbering of gmm_'s components.")
        .method("_fit_temperature", "self, logits, y", fit_temperature,
                "The temperature among geomspace(0.2, 40, 80) and then 1.0 whose softmax(logits / T) has\n"
                "the least mean log-loss against y (probabilities floored at EPS); ties keep the earlier.")
        .method("predict_proba", "self, emb", gate_predict_proba,
                "(n, n_experts) memberships: softmax(log(max(responsibilities, EPS)) / T_); column g is\n"
                "component g of gmm_.")
        .build(m);
}


// ---------------------------------------------------------------- expert normal equations

namespace torch_steps = quorvel::models::fusekernel::skm_steps;
using qv::native::KernelMix;

py::object host(py::handle t) { return t.attr("detach")().attr("cpu")().attr("numpy")(); }
// The native kernels read plain row-major doubles through raw pointers, hence the contiguous
// float64 form. detach and cpu come first because numpy cannot view a tensor that records
// gradients or lives on a GPU.
py::object host_f64(py::handle t) { return np().attr("ascontiguousarray")(host(t), "dtype"_a = "float64"); }
long long row_count(py::handle X) { return qv::item(X.attr("shape"), py::int_(0)).cast<long long>(); }
py::object everything() { return py::slice(py::none(), py::none(), py::none()); }

KernelMix mix_of(bool tree, bool radial) {
    if (tree && radial) return KernelMix::Both;
    if (tree) return KernelMix::Tree;
    if (radial) return KernelMix::Radial;
    qv::raise(PyExc_ValueError,
              "the base model's tree and RBF channels are both off (use_xgb and use_rbf False), so the experts have "
              "no kernel: build the mixture over a model fitted with use_xgb or use_rbf");
}

// Kernel parts as the native kernels read them: C and D (n x m, float64,
// row-major), the part a mix does not use left out.
struct Parts {
    F64Array C, D;
    KernelMix mix;
    std::size_t n = 0, m = 0;

    qv::native::KernelParts at(double alpha, double log_beta) const {
        qv::native::KernelParts p;
        p.C = mix == KernelMix::Radial ? nullptr : C.data();
        p.D = mix == KernelMix::Tree ? nullptr : D.data();
        p.m = m;
        p.alpha = alpha;
        // Bandwidths travel as logarithms through the whole module and are turned into beta at
        // this one point for the native code; log_beta = 0 means beta = 1.
        p.beta = std::exp(log_beta);
        p.mix = mix;
        return p;
    }
};

F64Array matrix(py::handle v, const char* name) {
    // ensure clears the Python error and returns an empty handle when the conversion fails, so the
    // handle has to be tested before its dimensions are read.
    F64Array a = F64Array::ensure(v);
    if (!a || a.ndim() != 2)
        qv::raise(PyExc_ValueError, std::string(name) + " must be a matrix (rows x support rows) of kernel parts");
    return a;
}

Parts parts_of(py::handle C, py::handle D, KernelMix mix) {
    Parts p;
    p.mix = mix;
    const bool tree = mix != KernelMix::Radial, radial = mix != KernelMix::Tree;
    if (tree && C.is_none()) qv::raise(PyExc_ValueError, "C is None but the tree channel is on: pass the tree part");
    if (radial && D.is_none()) qv::raise(PyExc_ValueError, "D is None but the RBF channel is on: pass the distance part");
    if (tree) p.C = matrix(C, "C");
    if (radial) p.D = matrix(D, "D");
    // The shape comes from whichever part is present. When both are, the check below makes sure
    // that they agree, since the native code is given a single column count for the two.
    const F64Array& shape_of = tree ? p.C : p.D;
    p.n = static_cast<std::size_t>(shape_of.shape(0));
    p.m = static_cast<std::size_t>(shape_of.shape(1));
    if (tree && radial && (p.D.shape(0) != shape_of.shape(0) || p.D.shape(1) != shape_of.shape(1)))
        qv::raise(PyExc_ValueError, "C and D differ in shape: pass the two parts of the same rows");
    return p;
}

// Row positions into the parts (None: every row), checked against their rows.
I64Array row_selection(py::handle rows, std::size_t n) {
    I64Array out = rows.is_none() ? I64Array::ensure(np().attr("arange")(n, "dtype"_a = "int64"))
                                  : I64Array::ensure(np().attr("ravel")(np().attr("asarray")(rows)));
    // Negative positions are refused rather than counted from the end as numpy would, because the
    // native loops use them as plain offsets. Repeated positions are allowed.
    for (py::ssize_t i = 0; i < out.size(); ++i)
        if (out.data()[i] < 0 || static_cast<std::size_t>(out.data()[i]) >= n)
            qv::raise(PyExc_IndexError, "row " + std::to_string(out.data()[i]) + " is outside the parts' " +
                                            std::to_string(n) + " rows");
    return out;
}

F64Array row_values(py::handle v, std::size_t n, const char* name) {
    F64Array out = F64Array::ensure(np().attr("ravel")(np().attr("asarray")(v, "dtype"_a = "float64")));
    if (static_cast<std::size_t>(out.size()) != n)
        qv::raise(PyExc_ValueError, std::string(name) + " has " + std::to_string(out.size()) + " values for " +
                                        std::to_string(n) + " rows: pass one per row of the parts");
    return out;
}

// (K^T diag(w) K, K^T (w * y)) over the selected rows, K the parts
// recombined at (alpha, log_beta): native, blocked, GIL released.
std::pair<py::array_t<double>, py::array_t<double>> weighted_gram(const Parts& p, double alpha, double log_beta,
                                                                  py::handle w_in, py::handle y_in, py::handle rows_in) {
    // w and y hold one value per row of the parts, not per selected row, and are read at the
    // selected row's own position. A fit on a subset therefore passes the full vectors together
    // with the row list.
    F64Array w = row_values(w_in, p.n, "w"), y = row_values(y_in, p.n, "y");
    I64Array rows = row_selection(rows_in, p.n);
    const py::ssize_t m = static_cast<py::ssize_t>(p.m);
    py::array_t<double> gram({m, m}), rhs(m);
    // All array pointers are taken before the GIL is released; nothing inside the unlocked block
    // may touch a Python object. The arrays stay alive because the locals of this function and the
    // caller's Parts hold them.
    const qv::native::KernelParts parts = p.at(alpha, log_beta);
    const std::int64_t* selected = rows.data();
    const std::size_t count = static_cast<std::size_t>(rows.size());
    double *g = gram.mutable_data(), *b = rhs.mutable_data();
    {
        py::gil_scoped_release unlocked;
        qv::native::weighted_gram(parts, selected, count, w.data(), y.data(), g, b);
    }
    return {gram, rhs};
}

// K_rows . coef for a coefficient vector or an m x q matrix.
py::array_t<double> recombined_product(const Parts& p, double alpha, double log_beta, py::handle coef_in,
                                       py::handle rows_in) {
    py::object coef_array = np().attr("asarray")(coef_in, "dtype"_a = "float64");
    // A vector is treated as an m x 1 matrix for the native product and the result flattened again
    // at the end, so the caller gets back the number of dimensions it passed in.
    const bool vector = py::len(coef_array.attr("shape")) == 1;
    F64Array coef = F64Array::ensure(vector ? coef_array.attr("reshape")(-1, 1) : coef_array);
    if (coef.ndim() != 2 || static_cast<std::size_t>(coef.shape(0)) != p.m)
        qv::raise(PyExc_ValueError, "coef must hold one row per support row (" + std::to_string(p.m) + ")");
    I64Array rows = row_selection(rows_in, p.n);
    const py::ssize_t count = rows.size(), q = coef.shape(1);
    // Row i of the output belongs to rows[i], not to row i of the parts; held_out_losses relies on
    // this order.
    py::array_t<double> out({count, q});
    const qv::native::KernelParts parts = p.at(alpha, log_beta);
    const std::int64_t* selected = rows.data();
    const double* c = coef.data();
    double* o = out.mutable_data();
    {
        py::gil_scoped_release unlocked;
        qv::native::recombined_product(parts, selected, static_cast<std::size_t>(count), c,
                                       static_cast<std::size_t>(q), o);
    }
    if (vector) return out.attr("reshape")(-1);
    return out;
}

// Solves (gram + lam K_mm + jitter I) coef = rhs by numpy's LU solve; gram
// itself is left as it was.
py::object ridge_coef(const py::array_t<double>& gram, const py::array_t<double>& rhs, py::handle K_mm_in, double lam,
                      double jitter) {
    const py::ssize_t m = rhs.size();
    F64Array K_mm = F64Array::ensure(K_mm_in);
    if (!K_mm || K_mm.ndim() != 2 || K_mm.shape(0) != m || K_mm.shape(1) != m)
        qv::raise(PyExc_ValueError, "K_mm must be the " + std::to_string(m) + " x " + std::to_string(m) +
                                        " kernel block of the support");
    py::array_t<double> system({m, m});
    const double *g = gram.data(), *k = K_mm.data();
    double* A = system.mutable_data();
    // This is the normal equation of minimising the weighted squared error plus lam * coef^T K_mm
    // coef plus jitter * |coef|^2. With m = 1, a Gram value of 3, a kernel value of 1, lam = 0.1
    // and jitter = 0.0001 the system is 3.1001 * coef = rhs. The sum goes into a new array because
    // ridge_columns reuses gram for the next ridge.
    for (py::ssize_t i = 0; i < m * m; ++i) A[i] = g[i] + lam * k[i];
    // The jitter keeps the system solvable where the other two terms cannot: identical support
    // rows give identical rows in both the Gram matrix and K_mm, which would otherwise make the
    // sum singular.
    for (py::ssize_t i = 0; i < m; ++i) A[i * m + i] += jitter;
    return np().attr("linalg").attr("solve")(system, rhs);
}

// ---------------------------------------------------------------- SpectralMoE

const char* const kSettings[] = {"model", "n_experts", "n_landmarks", "drop_first", "calibrate", "covariance_type",
                                 "reg_covar", "lam", "jitter", "optimize_per_cluster", "val_frac", "alpha_grid",
                                 "beta_mult_grid", "lam_grid", "batch", "task", "seed"};
// These attributes are removed at the start of a fit, and _fitted is set again as its last step. A
// fit that raises midway therefore leaves a mixture that the prediction methods refuse, even if
// some of the other attributes were already set.
const char* const kMixtureFitted[] = {"task_", "classes_", "embedder_", "kmeans_", "gate_", "fit_", "_fitted"};

// A missing attribute reads as false, which is what lets an object that was never fitted be tested
// without an error.
bool flag(py::handle obj, const char* name) { return qv::truthy(py::getattr(obj, name, py::bool_(false))); }
bool tree_on(py::handle self) { return qv::truthy(self.attr("use_xgb")); }
bool radial_on(py::handle self) { return qv::truthy(self.attr("use_rbf")); }
KernelMix mixture_mix(py::handle self) { return mix_of(tree_on(self), radial_on(self)); }
double number(py::handle v) { return qv::as_float(v).cast<double>(); }
double jitter_of(py::handle self) { return number(self.attr("jitter")); }

void require_fitted_mixture(py::handle self) {
    if (!flag(self, "_fitted")) qv::raise(PyExc_AssertionError, "fit the mixture first");
}

void moe_init(qv::Args& a) {
    py::object model = a["model"];
    // The base model must be fitted first because the experts are built on its support rows. The
    // model is kept, not its arrays: prediction reads the support again from it, so the
    // coefficients in fit_ hold for the support the model had during this mixture's fit.
    if (!flag(model, "_fitted")) qv::raise(PyExc_AssertionError, "fit the base model first");
    py::object self = a.self();
    for (const char* name : kSettings) self.attr(name) = a[name];
    py::object cfg = model.attr("cfg");
    // The channel switches are copied here and read from the mixture afterwards, so the training
    // parts, the support parts and the prediction blocks agree on which channels exist.
    self.attr("use_xgb") = cfg.attr("use_xgb");
    self.attr("use_rbf") = cfg.attr("use_rbf");
}

py::object kernels_module() { return qv::import_current("quorvel.models.fusekernel._impl.kernels"); }

// The float32 rows standardised by the base model, as a tensor on its device.
py::object standardised(py::handle model, py::handle X64) {
    return torch_steps::torch().attr("as_tensor")(model.attr("xs").attr("transform")(X64),
                                                  "dtype"_a = torch_steps::torch().attr("float32"),
                                                  "device"_a = model.attr("device"));
}

py::object moe_parts(qv::Args& a) {
    py::object self = a.self(), model = self.attr("model");
    py::object X = np().attr("asarray")(a["X"]);
    const long long n = row_count(X), batch = self.attr("batch").cast<long long>();
    // Without rows the loop below would collect no block, and numpy cannot concatenate an empty
    // list.
    if (n == 0) qv::raise(PyExc_ValueError, "X has no rows: the kernel parts need at least one row");
    if (batch < 1)
        qv::raise(PyExc_ValueError, "batch must be a positive number of rows, got " + std::to_string(batch));
    const bool tree = tree_on(self), radial = radial_on(self);
    py::list C_blocks, D_blocks;
    torch_steps::NoGrad no_grad;
    // Batching bounds the work on the device, not the result: the joined parts stay in host memory
    // as n x m doubles. For 100,000 rows and 5,000 support rows that is 4 GB per channel.
    for (long long s = 0; s < n; s += batch) {
        py::object Xb = np().attr("asarray")(qv::item(X, py::slice(s, s + batch, 1)), "dtype"_a = "float64");
        py::object Xb_std = standardised(model, Xb);
        if (tree) {
            // The codes are computed from the standardised and the raw rows together, so both
            // forms of the block are passed; the distances below use the standardised rows alone.
            py::object Z = model.attr("_codes")(Xb_std, Xb);
            C_blocks.append(host_f64(model.attr("_comemb")(Z, model.attr("_Zs_final"))));
        }
        if (radial) D_blocks.append(host_f64(kernels_module().attr("sqd")(Xb_std, model.attr("Xs_std"))));
    }
    py::object C = tree ? np().attr("concatenate")(C_blocks, "axis"_a = 0) : py::object(py::none());
    py::object D = radial ? np().attr("concatenate")(D_blocks, "axis"_a = 0) : py::object(py::none());
    return py::make_tuple(C, D);
}

// Built by the same calls as the training parts, with the support on both sides. K_mm is then the
// same kernel as K_nm, which the ridge term of the experts depends on.
py::object moe_support_parts(qv::Args& a) {
    py::object self = a.self(), model = self.attr("model");
    torch_steps::NoGrad no_grad;
    py::object C = py::none(), D = py::none();
    if (tree_on(self)) {
        py::object Zs = model.attr("_Zs_final");
        C = host_f64(model.attr("_comemb")(Zs, Zs));
    }
    if (radial_on(self)) {
        py::object Xs = model.attr("Xs_std");
        D = host_f64(kernels_module().attr("sqd")(Xs, Xs));
    }
    return py::make_tuple(C, D);
}

// alpha C + (1 - alpha) exp(-exp(log_beta) D); C itself with the tree
// channel alone, the radial term alone without it.
py::object moe_K(qv::Args& a) {
    py::object self = a.self();
    const KernelMix mix = mixture_mix(self);
    if (mix == KernelMix::Tree) return a["C"];
    py::object D = np().attr("asarray")(a["D"], "dtype"_a = "float64");
    // Worked value with both channels: alpha = 0.25, C = 1, D = 2 and log_beta = 0 give 0.25 * 1 +
    // 0.75 * exp(-2) = 0.3515. This formula builds K_mm while the native code recombines the
    // training rows, so the two must stay the same.
    py::object radial = np().attr("exp")(py::float_(-std::exp(number(a["log_beta"]))) * D);
    if (mix == KernelMix::Radial) return radial;
    py::object alpha = py::float_(number(a["alpha"]));
    return alpha * np().attr("asarray")(a["C"], "dtype"_a = "float64") + (py::float_(1.0) - alpha) * radial;
}

py::object moe_solve(qv::Args& a) {
    py::object self = a.self();
    // The finished kernel block is passed as if it were the tree part of a tree-only mix, so it is
    // taken as it stands and the neutral alpha = 1 and log_beta = 0 do not alter it.
    const Parts p = parts_of(a["K_nm"], py::none(), KernelMix::Tree);
    auto [gram, rhs] = weighted_gram(p, 1.0, 0.0, a["w"], a["y"], py::none());
    return ridge_coef(gram, rhs, a["K_mm"], number(a["lam"]), jitter_of(self));
}

// One expert's coefficients on the whole training set at (alpha, log_beta,
// lam), from the parts: the Gram matrix is formed block by block natively.
py::object expert_coef(py::handle self, const Parts& train, py::handle C_mm, py::handle D_mm, double alpha,
                       double log_beta, double lam, py::handle w, py::handle y) {
    // Rows are not selected: a chosen candidate is solved again on the whole training set, the
    // held-out rows included, weighted by the expert's memberships.
    auto [gram, rhs] = weighted_gram(train, alpha, log_beta, w, y, py::none());
    py::object K_mm = self.attr("_K")(C_mm, D_mm, alpha, log_beta);
    return ridge_coef(gram, rhs, K_mm, lam, jitter_of(self));
}

// The coefficients of every ridge on one Gram matrix, as the columns of an
// m x L matrix.
py::array_t<double> ridge_columns(py::handle self, const py::array_t<double>& gram, const py::array_t<double>& rhs,
                                  py::handle K_mm, const py::list& lams) {
    const py::ssize_t m = rhs.size(), L = static_cast<py::ssize_t>(lams.size());
    py::array_t<double> coefs({m, L});
    for (py::ssize_t l = 0; l < L; ++l) {
        F64Array coef = F64Array::ensure(ridge_coef(gram, rhs, K_mm, number(lams[l]), jitter_of(self)));
        // Ridge l fills column l of a row-major array, hence the stride L. That is the layout
        // recombined_product expects for several coefficient vectors at once.
        for (py::ssize_t j = 0; j < m; ++j) coefs.mutable_data()[j * L + l] = coef.data()[j];
    }
    return coefs;
}

// sum over the held-out rows of w (pred - y)^2 / wv_sum, one per column of
// pred (held-out rows x L).
std::vector<double> held_out_losses(const F64Array& pred, const F64Array& y, const F64Array& w, const I64Array& held,
                                    double wv_sum) {
    const py::ssize_t L = pred.shape(1);
    std::vector<double> losses(static_cast<std::size_t>(L), 0.0);
    for (py::ssize_t i = 0; i < held.size(); ++i) {
        // pred has one line per held-out row in the order of held, while y and w are indexed by
        // the training row, so two indices are needed. Residuals 2 and 1 with weights 0.5 and 1
        // give (0.5 * 4 + 1 * 1) / 1.5 = 2.
        const std::int64_t r = held.data()[i];
        for (py::ssize_t l = 0; l < L; ++l) {
            const double resid = pred.data()[i * L + l] - y.data()[r];
            losses[static_cast<std::size_t>(l)] += w.data()[r] * resid * resid;
        }
    }
    for (double& loss : losses) loss /= wv_sum;
    return losses;
}

// Membership-weighted held-out squared error of every candidate; the Gram
// matrix of the fitting rows is made once per (alpha, log_beta) and shared
// by every ridge, and the held-out predictions of all ridges come from one
// product. The first strictly best candidate in loop order wins.
py::object moe_select(qv::Args& a) {
    py::object self = a.self();
    const Parts train = parts_of(a["C_nm"], a["D_nm"], mixture_mix(self));
    F64Array y = row_values(a["y"], train.n, "y"), w = row_values(a["w"], train.n, "w");
    I64Array held = row_selection(a["val_idx"], train.n);
    py::list alphas(a["alphas"]), lbs(a["lbs"]), lams(a["lams"]);
    // Starting at EPS keeps the division defined for an expert without membership in the held-out
    // rows. Its losses are then all 0, and the first candidate wins.
    double wv_sum = eps();
    for (py::ssize_t i = 0; i < held.size(); ++i) wv_sum += w.data()[held.data()[i]];
    double best = kInf;
    // The three lists must not be empty. Their first entries are the fallback when no candidate
    // reaches a finite loss.
    py::object best_a = alphas[0], best_lb = lbs[0], best_lam = lams[0];
    for (py::handle alpha : alphas) {
        for (py::handle lb : lbs) {
            // The Gram matrix uses the rows of fit_idx alone, so the held-out rows that score a
            // candidate had no part in its coefficients. With 3 alphas, 4 bandwidths and 5 ridges
            // this line runs 12 times for 60 solves.
            auto [gram, rhs] = weighted_gram(train, number(alpha), number(lb), w, y, a["fit_idx"]);
            py::array_t<double> coefs = ridge_columns(self, gram, rhs, self.attr("_K")(a["C_mm"], a["D_mm"], alpha, lb), lams);
            F64Array pred = F64Array::ensure(recombined_product(train, number(alpha), number(lb), coefs, held));
            const std::vector<double> losses = held_out_losses(pred, y, w, held, wv_sum);
            for (std::size_t l = 0; l < losses.size(); ++l) {
                // A NaN loss fails this comparison as well, so a candidate whose solution broke
                // down cannot be chosen.
                if (!(losses[l] < best)) continue;
                best = losses[l];
                best_a = py::reinterpret_borrow<py::object>(alpha);
                best_lb = py::reinterpret_borrow<py::object>(lb);
                best_lam = lams[l];
            }
        }
    }
    return py::make_tuple(best_a, best_lb, best_lam);
}

// ---------------------------------------------------------------- fit

// The grid a mixture setting names, or the base model's when it is None or
// empty.
py::list grid_or_base(py::handle self, const char* setting) {
    py::object own_grid = self.attr(setting);
    if (!own_grid.is_none() && py::len(own_grid) > 0) return py::list(own_grid);
    // The setting's name is looked up on the base model's configuration too, so a grid must be
    // called the same on both.
    return py::list(self.attr("model").attr("cfg").attr(setting));
}

struct Candidates {
    py::list alphas, lbs, lams;
    double a_base, lb_base, lam_base;
    std::size_t size() const { return alphas.size() * lbs.size() * lams.size(); }
};

Candidates candidates(py::handle self) {
    py::object model = self.attr("model");
    const bool tree = tree_on(self), radial = radial_on(self), both = tree && radial;
    Candidates c;
    // With one channel there is nothing to mix, and alpha is fixed at 1 for the tree alone or 0
    // for the radial term alone. With both, rho_ = 0 gives alpha = 0.5.
    c.a_base = both ? number(torch_steps::torch().attr("sigmoid")(model.attr("rho_"))) : (tree ? 1.0 : 0.0);
    c.lb_base = radial ? number(model.attr("log_beta_")) : 0.0;
    c.lam_base = self.attr("lam").is_none() ? number(model.attr("lam_")) : number(self.attr("lam"));
    // Without per-cluster selection there is exactly one candidate, the base model's kernel with
    // the mixture's own lam if one was given. With selection on, the ridges come from lam_grid and
    // the lam setting plays no part.
    if (!qv::truthy(self.attr("optimize_per_cluster"))) {
        c.alphas.append(py::float_(c.a_base));
        c.lbs.append(py::float_(c.lb_base));
        c.lams.append(py::float_(c.lam_base));
        return c;
    }
    if (both) {
        // The clamp keeps both channels present: a grid value of 0 becomes 0.001 and a value of 1
        // becomes 0.999.
        for (py::handle a : grid_or_base(self, "alpha_grid")) c.alphas.append(py::float_(std::clamp(number(a), 0.001, 0.999)));
    } else {
        c.alphas.append(py::float_(c.a_base));
    }
    if (radial) {
        py::object log = qv::import("math").attr("log");
        const double lb0 = number(model.attr("log_beta0"));
        // The grid holds factors on the bandwidth that log_beta0 stands for, added as logarithms:
        // a factor of 2 adds 0.693 and doubles beta, a factor of 1 leaves it. Python's math.log
        // raises an error for a factor of 0 or less, where the C++ function would return an
        // infinity or NaN.
        for (py::handle mult : grid_or_base(self, "beta_mult_grid")) c.lbs.append(py::float_(lb0 + number(log(mult))));
    } else {
        c.lbs.append(py::float_(c.lb_base));
    }
    for (py::handle lam : grid_or_base(self, "lam_grid")) c.lams.append(py::reinterpret_borrow<py::object>(lam));
    return c;
}

// The held-out split of the selection: a permutation from default_rng(seed),
// its first max(1, round(n * val_frac)) entries held out (halves to even).
std::pair<py::object, py::object> held_out_split(py::handle self, long long n) {
    py::object perm = np().attr("random").attr("default_rng")(self.attr("seed")).attr("permutation")(n);
    // Python's round sends halves to the even neighbour: 10 rows at 0.25 give 2.5 and hold out 2,
    // 14 rows give 3.5 and hold out 4. At least one row is held out, and the cap at n keeps both
    // slices within the permutation.
    py::object rounded = qv::import("builtins").attr("round")(py::float_(static_cast<double>(n) * number(self.attr("val_frac"))));
    const long long held = std::max(1LL, rounded.cast<long long>());
    const long long kept = std::min(held, n);
    return {qv::item(perm, py::slice(0, kept, 1)), qv::item(perm, py::slice(kept, n, 1))};
}

void check_fit_settings(py::handle self) {
    py::object model = self.attr("model");
    if (flag(model, "_general")) qv::raise(PyExc_NotImplementedError, classic_only::kMixtureOfExperts);
    // The experts are fitted to the standardised target and their predictions turned back by this
    // same scaler, so neither fit nor predict can do without it.
    if (model.attr("ys").is_none())
        qv::raise(PyExc_ValueError,
                  "the base model has no target scaler (ys is None, as after a classification fit); the experts "
                  "regress the standardised target, so build the mixture over a regression fit of the labels");
    if (qv::truthy(self.attr("optimize_per_cluster"))) {
        const double val_frac = number(self.attr("val_frac"));
        if (!(val_frac > 0.0 && val_frac < 1.0))
            qv::raise(PyExc_ValueError,
                      "val_frac must lie strictly between 0 and 1 when optimize_per_cluster is on, got " +
                          py::repr(self.attr("val_frac")).cast<std::string>() +
                          ": pass the share of training rows held out to choose each expert's kernel (0.25 by default)");
    }
    // Called for its error alone: a mixture with both channels off is refused here, before the
    // embedding and the clustering are computed.
    mixture_mix(self);
}

py::object make_expert_fit(py::handle coef, py::handle mass, py::handle alpha, py::handle log_beta, py::handle lam) {
    return self_module().attr("_ExpertFit")("coef"_a = coef, "weight_mass"_a = mass, "alpha"_a = alpha,
                                            "log_beta"_a = log_beta, "lam"_a = lam);
}

// The gate's memberships of the training rows: the embedding, k-means on it
// and the calibrated mixture started at the k-means centres.
py::object fit_gate(py::handle self, py::handle X) {
    const long long G = self.attr("n_experts").cast<long long>();
    const bool drop_first = qv::truthy(self.attr("drop_first"));
    // The embedder is asked for one component more when drop_first is on: 5 experts request 6
    // components, or 5 without it.
    py::object embedder = self_module().attr("SpectralEmbedder")(self.attr("model"), py::int_(G + (drop_first ? 1 : 0)),
                                                               self.attr("n_landmarks"), self.attr("drop_first"),
                                                               self.attr("seed"));
    self.attr("embedder_") = embedder;
    py::object emb = embedder.attr("fit")(X);
    py::object kmeans = qv::import("sklearn.cluster")
                            .attr("KMeans")("n_clusters"_a = G, "random_state"_a = self.attr("seed"), "n_init"_a = 10);
    kmeans.attr("fit")(emb);
    self.attr("kmeans_") = kmeans;
    // n_calib_folds is not passed on, so the gate uses its default of 5 and calibrates from 10
    // training rows upward.
    py::object gate = self_module().attr("CalibratedGMMGate")(G, self.attr("covariance_type"), self.attr("reg_covar"),
                                                             self.attr("calibrate"), "seed"_a = self.attr("seed"));
    // Starting the components at the k-means centres ties component g to k-means cluster g at the
    // outset. Column g of the memberships, expert g and cluster g of the evaluation share this
    // numbering from here on.
    gate.attr("fit")(emb, "means_init"_a = kmeans.attr("cluster_centers_"));
    self.attr("gate_") = gate;
    return F64Array::ensure(gate.attr("predict_proba")(emb));
}

py::object moe_fit(qv::Args& a) {
    py::object self = a.self(), model = self.attr("model");
    // The old state is dropped before the settings are checked, so even a refit refused by the
    // checks leaves the mixture unfitted.
    for (const char* name : kMixtureFitted)
        if (py::hasattr(self, name)) py::delattr(self, name);
    check_fit_settings(self);
    py::object X = np().attr("asarray")(a["X"]);
    py::object y = np().attr("asarray")(a["y"]).attr("reshape")(-1);
    const long long n = row_count(X);
    py::object task = qv::import(kDiagnostics).attr("_infer_task")(y, self.attr("task"));
    self.attr("task_") = task;
    // np.unique returns the labels sorted, which predict_proba relies on when it takes the first
    // as the lower and the last as the upper class.
    self.attr("classes_") = qv::equals(task, "regression") ? py::object(py::none()) : np().attr("unique")(y);
    // The base model's scaler is applied as it was fitted, not fitted again, so the experts and
    // the base model share one target scale. The two reshapes are there because such scalers work
    // on columns while the solver wants a flat vector.
    py::object y_std = model.attr("ys").attr("transform")(y.attr("reshape")(-1, 1)).attr("reshape")(-1);
    F64Array P = F64Array::ensure(fit_gate(self, X));

    // The parts do not depend on the expert or on the kernel parameters, so they are computed once
    // and recombined for each expert and candidate.
    py::tuple train_parts(self.attr("_parts")(X)), support_parts(self.attr("_support_parts")());
    const Parts train = parts_of(train_parts[0], train_parts[1], mixture_mix(self));
    const Candidates c = candidates(self);
    // One split serves all the experts; what differs between them is the weight that the
    // memberships give to the rows.
    auto [val_idx, fit_idx] = held_out_split(self, n);

    const long long G = self.attr("n_experts").cast<long long>();
    const py::ssize_t m = row_count(self.attr("model").attr("K_ss_"));
    py::array_t<double> coef({static_cast<py::ssize_t>(G), m}), mass(G), alpha(G), log_beta(G), lam(G);
    for (long long g = 0; g < G; ++g) {
        // A column of a row-major matrix is not contiguous in memory, so it is copied into a
        // vector of its own before use as weights.
        py::object w = np().attr("ascontiguousarray")(qv::item(P, py::make_tuple(everything(), py::int_(g))));
        mass.mutable_data()[g] = number(w.attr("sum")());
        // A single candidate needs no scoring, so the selection with its Gram matrices is skipped.
        py::object chosen = c.size() == 1
                                ? py::object(py::make_tuple(c.alphas[0], c.lbs[0], c.lams[0]))
                                : self.attr("_select")(train_parts[0], train_parts[1], support_parts[0], support_parts[1],
                                                       y_std, w, fit_idx, val_idx, c.alphas, c.lbs, c.lams);
        py::tuple triple(chosen);
        alpha.mutable_data()[g] = number(triple[0]);
        log_beta.mutable_data()[g] = number(triple[1]);
        lam.mutable_data()[g] = number(triple[2]);
        F64Array expert = F64Array::ensure(expert_coef(self, train, support_parts[0], support_parts[1], alpha.data()[g],
                                                       log_beta.data()[g], lam.data()[g], w, y_std));
        std::copy(expert.data(), expert.data() + m, coef.mutable_data() + g * m);
    }
    self.attr("fit_") = make_expert_fit(coef, mass, alpha, log_beta, lam);
    // Set last, once fit_ is complete, because the prediction methods take this flag as proof that
    // the other attributes exist.
    self.attr("_fitted") = py::bool_(true);
    return self;
}

// ---------------------------------------------------------------- prediction

// The forward pass's outputs over all rows: the mixture prediction, the
// memberships and the expert predictions (rows x experts), and the experts.
struct Forward {
    py::array_t<double> pred, P, F;
    F64Array coef, alpha, log_beta;
    py::ssize_t experts;
};

// Rows first .. first + rows of the outputs from one block of rows: the
// block's parts built once and recombined per expert, its memberships from
// the gate, the mixture as the membership-weighted sum.
void forward_block(py::handle self, py::handle Xb, py::ssize_t first, Forward& out) {
    // The parts are made from the block's rows by the same method as in the fit, so the columns
    // refer to the support rows in the same order as the coefficients.
    py::tuple block_parts(self.attr("_parts")(Xb));
    const Parts parts = parts_of(block_parts[0], block_parts[1], mixture_mix(self));
    F64Array Pb = F64Array::ensure(self.attr("gate_").attr("predict_proba")(self.attr("embedder_").attr("transform")(Xb)));
    const py::ssize_t rows = static_cast<py::ssize_t>(parts.n), G = out.experts, m = out.coef.shape(1);
    // Blocks write straight into the full row-major outputs: with 5 experts, the block that starts
    // at row 8192 begins at element 40,960.
    double *P = out.P.mutable_data() + first * G, *F = out.F.mutable_data() + first * G;
    for (py::ssize_t g = 0; g < G; ++g) {
        // Constructed without an owner, the array copies row g of the coefficients instead of
        // pointing into them.
        py::array_t<double> coef_g(m, out.coef.data() + g * m);
        F64Array Fg = F64Array::ensure(
            recombined_product(parts, out.alpha.data()[g], out.log_beta.data()[g], coef_g, py::none()));
        for (py::ssize_t i = 0; i < rows; ++i) F[i * G + g] = Fg.data()[i];
    }
    for (py::ssize_t i = 0; i < rows; ++i) {
        double sum = 0.0;
        for (py::ssize_t g = 0; g < G; ++g) {
            P[i * G + g] = Pb.data()[i * G + g];
            // F holds what the experts predict and P how far each one counts. Memberships 0.75 and
            // 0.25 with predictions 1 and 3 mix to 0.75 + 0.75 = 1.5, still on the standardised
            // scale.
            sum += P[i * G + g] * F[i * G + g];
        }
        out.pred.mutable_data()[first + i] = sum;
    }
}

py::object moe_predict_std(qv::Args& a) {
    py::object self = a.self();
    require_fitted_mixture(self);
    py::object X = np().attr("asarray")(a["X"]);
    const py::ssize_t n = static_cast<py::ssize_t>(row_count(X));
    const long long batch = self.attr("batch").cast<long long>();
    if (batch < 1)
        qv::raise(PyExc_ValueError, "batch must be a positive number of rows, got " + std::to_string(batch));
    py::object experts = self.attr("fit_");
    // The number of experts sets the row stride of P and F and the number of coefficient rows
    // read, so n_experts must keep the value it had during the fit.
    const py::ssize_t G = self.attr("n_experts").cast<py::ssize_t>();
    // The initialisers follow the order of the fields of Forward: three output arrays, three
    // arrays of the fitted experts, then the count.
    Forward out{py::array_t<double>(n), py::array_t<double>({n, G}), py::array_t<double>({n, G}),
                F64Array::ensure(experts.attr("coef")), F64Array::ensure(experts.attr("alpha")),
                F64Array::ensure(experts.attr("log_beta")), G};
    std::fill(out.pred.mutable_data(), out.pred.mutable_data() + n, 0.0);
    // The slice is cut at the last row, so the final block may be shorter: 20,000 rows with a
    // batch of 8192 give blocks of 8192, 8192 and 3616.
    for (py::ssize_t s = 0; s < n; s += batch) forward_block(self, qv::item(X, py::slice(s, s + batch, 1)), s, out);
    return py::make_tuple(out.pred, out.P, out.F);
}

py::object moe_predict(qv::Args& a) {
    py::object self = a.self();
    py::tuple forward(self.attr("_predict_std")(a["X"]));
    py::object column = forward[0].attr("reshape")(-1, 1);
    // The scaler turns the standardised mixture back into the units of y. Mixing first and
    // inverting once is enough, since the weights were already applied on the standardised scale.
    return self.attr("model").attr("ys").attr("inverse_transform")(column).attr("reshape")(-1);
}

py::object moe_predict_proba(qv::Args& a) {
    py::object self = a.self();
    require_fitted_mixture(self);
    if (!qv::equals(self.attr("task_"), "binary"))
        qv::raise(PyExc_ValueError, "predict_proba is only defined for binary tasks");
    py::object raw = self.attr("predict")(a["X"]);
    py::object classes = self.attr("classes_");
    // The score is placed linearly between the two class values: for classes 1 and 3, a raw
    // prediction of 2.5 gives (2.5 - 1) / 2 = 0.75. A regression can overshoot the classes, so the
    // result is clipped; with a single class the divisor is 1 instead of 0.
    const double lo = number(qv::item(classes, py::int_(0))), hi = number(qv::item(classes, py::int_(-1)));
    const double d = hi != lo ? hi - lo : 1.0;
    return np().attr("clip")((raw - py::float_(lo)) / py::float_(d), 0.0, 1.0);
}

py::object moe_gate_proba(qv::Args& a) {
    py::object self = a.self();
    require_fitted_mixture(self);
    py::object emb = self.attr("embedder_").attr("transform")(np().attr("asarray")(a["X"]));
    return self.attr("gate_").attr("predict_proba")(emb);
}

// ---------------------------------------------------------------- evaluation and report

py::list rounded(py::handle values, int digits) {
    py::object round = qv::import("builtins").attr("round");
    py::list out;
    // Python's round is used on a plain float, so the report holds ordinary Python numbers instead
    // of numpy scalars.
    for (py::handle v : values) out.append(round(py::float_(number(v)), digits));
    return out;
}

py::dict moe_report(qv::Args& a) {
    py::object self = a.self();
    require_fitted_mixture(self);
    py::object experts = self.attr("fit_"), gate = self.attr("gate_");
    py::object round = qv::import("builtins").attr("round");
    py::dict out;
    out["task"] = self.attr("task_");
    out["n_experts"] = self.attr("n_experts");
    out["optimize_per_cluster"] = self.attr("optimize_per_cluster");
    out["weight_mass"] = rounded(experts.attr("weight_mass"), 1);
    out["temperature"] = round(py::float_(number(gate.attr("T_"))), 4);
    // The kernel parameters are listed when they were chosen per expert, and then just those of
    // channels that are on: no alpha without both channels, no beta without the radial one. The
    // beta shown is exp(log_beta).
    if (qv::truthy(self.attr("optimize_per_cluster"))) {
        if (tree_on(self) && radial_on(self)) out["alpha_per_expert"] = rounded(experts.attr("alpha"), 3);
        if (radial_on(self)) out["beta_per_expert"] = rounded(np().attr("exp")(experts.attr("log_beta")), 4);
        out["lambda_per_expert"] = rounded(experts.attr("lam"), 4);
    }
    // The gate leaves these four figures None when it did not calibrate, so testing one of them
    // covers the group.
    if (!gate.attr("nll_raw_").is_none()) {
        const std::pair<const char*, const char*> figures[] = {{"membership_nll_raw", "nll_raw_"},
                                                               {"membership_nll_calibrated", "nll_cal_"},
                                                               {"ece_raw", "ece_raw_"},
                                                               {"ece_calibrated", "ece_cal_"}};
        for (auto [key, field] : figures) out[key] = round(py::float_(number(gate.attr(field))), 4);
    }
    return out;
}

void add_scores(py::dict& record, const char* prefix, py::handle y, py::handle pred, py::handle task,
                py::handle classes) {
    py::dict scored(qv::import(kDiagnostics).attr("_metrics")(y, pred, task, classes));
    // The prefix keeps the base model's and the mixture's scores apart in one record, so a metric
    // called x appears as base_x and moe_x.
    for (auto [key, value] : scored) record[py::str(std::string(prefix) + py::str(key).cast<std::string>())] = value;
}

py::dict evaluation_row(py::object tag, py::handle mask, py::handle y, py::handle base, py::handle moe, py::handle task,
                        py::handle classes) {
    py::dict record;
    record["cluster"] = tag;
    // One boolean mask cuts the labels and both sets of predictions, so the two models are scored
    // on exactly the same rows.
    add_scores(record, "base_", qv::item(y, mask), qv::item(base, mask), task, classes);
    add_scores(record, "moe_", qv::item(y, mask), qv::item(moe, mask), task, classes);
    return record;
}

py::object moe_evaluate(qv::Args& a) {
    py::object self = a.self();
    require_fitted_mixture(self);
    py::object X = np().attr("asarray")(a["X"]);
    py::object y = np().attr("asarray")(a["y"]).attr("reshape")(-1);
    // A row belongs to the expert with the largest membership, and argmax gives a tie to the lower
    // index. This split serves the scoring alone: the predictions themselves still mix all the
    // experts.
    py::object region = self.attr("gate_proba")(X).attr("argmax")("axis"_a = 1);
    py::object base = np().attr("asarray")(self.attr("model").attr("predict")(X)).attr("reshape")(-1);
    py::object moe = self.attr("predict")(X);
    py::object task = self.attr("task_"), classes = self.attr("classes_");
    py::list records;
    const long long G = self.attr("n_experts").cast<long long>();
    for (long long c = 0; c < G; ++c)
        records.append(evaluation_row(py::int_(c), qv::rich_compare(region, py::int_(c), Py_EQ), y, base, moe, task, classes));
    py::object all = np().attr("ones")(py::len(y), "dtype"_a = "bool");
    records.append(evaluation_row(py::str("ALL"), all, y, base, moe, task, classes));
    py::object table = qv::import("pandas").attr("DataFrame")(records);
    for (py::handle name : table.attr("columns")) {
        const std::string text = py::str(name);
        // Columns are found by their ending because the metric names depend on the task; this one
        // covers names such as base_n and moe_n, the form a metric called n takes.
        if (text.size() >= 2 && text.compare(text.size() - 2, 2, "_n") == 0)
            table.attr("__setitem__")(name, qv::item(table, name).attr("astype")("int64"));
    }
    return table;
}

void define_expert_fit(qv::Module& m) {
    qv::ClassBuilder cls = m.cls("_ExpertFit", py::tuple(),
                                 "The fitted experts of one mixture, float64 arrays over the G experts: coef (G x m\n"
                                 "support coefficients), weight_mass, alpha, log_beta and lam.");
    py::dict annotations;
    // The dataclass decorator takes its fields from these annotations, in this order, so the names
    // must match the keywords that make_expert_fit passes.
    for (const char* name : {"coef", "weight_mass", "alpha", "log_beta", "lam"}) annotations[name] = py::str("object");
    cls.attr("__annotations__", annotations);
    // With eq off, two fits compare by identity. A generated comparison would compare the arrays
    // elementwise and then fail on the truth value of the result.
    m.set("_ExpertFit", qv::import("dataclasses").attr("dataclass")("eq"_a = false)(cls.build()));
}

void define_mixture(qv::Module& m) {
    m.cls("SpectralMoE", py::tuple(), kMixtureDoc)
        .method("__init__",
                "self, model, n_experts=5, n_landmarks=1024, drop_first=True, calibrate=True, covariance_type='full', "
                "reg_covar=0.0001, lam=None, jitter=0.0001, optimize_per_cluster=False, val_frac=0.25, "
                "alpha_grid=None, beta_mult_grid=None, lam_grid=None, batch=8192, task='auto', seed=0",
                moe_init)
        .method("fit", "self, X, y", moe_fit, kMixtureFitDoc)
        .method("_parts", "self, X", moe_parts, kPartsDoc)
        .method("_support_parts", "self", moe_support_parts,
                "(C_mm, D_mm): the parts of the support against itself, float64 (either None when its\n"
                "channel is off).")
        .method("_K", "self, C, D, alpha, log_beta", moe_K,
                "Kernel block of the parts at (alpha, log_beta): alpha C + (1 - alpha) exp(-exp(log_beta) D);\n"
                "C itself with the tree channel alone, the radial term without it.")
        .method("_solve", "self, K_nm, w, y, K_mm, lam", moe_solve, kSolveDoc)
        .method("_select", "self, C_nm, D_nm, C_mm, D_mm, y, w, fit_idx, val_idx, alphas, lbs, lams", moe_select,
                kSelectDoc)
        .method("_predict_std", "self, X", moe_predict_std,
                "Return (mixture pred std, memberships, per-expert preds std).")
        .method("predict", "self, X", moe_predict,
                "Mixture predictions of X in the target's own units (the base model's ys inverted).")
        .method("predict_proba", "self, X", moe_predict_proba,
                "Positive-class probability for binary tasks (score rescaled to [0,1]).")
        .method("gate_proba", "self, X", moe_gate_proba, "Calibrated soft memberships beta_g(x), shape (n, n_experts).")
        .method("report", "self", moe_report, kReportDoc)
        .method("evaluate", "self, X, y", moe_evaluate,
                "Per-cluster base-vs-MoE breakdown (clusters = the gate's hard argmax regions). Shows where the\n"
                "MoE repairs the base model. Metrics auto-match the task.")
        .build(m);
}

// Module-level forms of the native steps, for tests and benchmarks.
py::object gram_function(qv::Args& a) {
    // Passing None for a part switches its channel off, which sets the mix without a model; with
    // both None, mix_of raises.
    const Parts p = parts_of(a["C"], a["D"], mix_of(!a.is_none("C"), !a.is_none("D")));
    auto [gram, rhs] = weighted_gram(p, number(a["alpha"]), number(a["log_beta"]), a["w"], a["y"], a["rows"]);
    return py::make_tuple(gram, rhs);
}

py::object product_function(qv::Args& a) {
    const Parts p = parts_of(a["C"], a["D"], mix_of(!a.is_none("C"), !a.is_none("D")));
    return recombined_product(p, number(a["alpha"]), number(a["log_beta"]), a["coef"], a["rows"]);
}

}  // namespace

QV_MODULE(kModule) {
    m.doc("The spectral mixture of experts over a fitted fused-kernel model: its calibrated gate, kernel\n"
          "experts and SpectralMoE.");
    m.bind_from(kDiagnostics, "EPS");
    m.def("_softmax", "z", [](qv::Args& a) { return softmax(a["z"]); },
          "Row-wise softmax: exp(z - row max) / (row sum + EPS).");
    m.def("_multiclass_ece", "proba, y, n_bins=15",
          [](qv::Args& a) { return multiclass_ece(a["proba"], a["y"], a["n_bins"].cast<long long>()); },
          "Top-label expected calibration error: |confidence - accuracy| over conf bins.");
    define_gate(m);
    // fit_gate looks SpectralEmbedder up on this module rather than on diagnostics, so the name
    // has to be bound here. The same lookup finds CalibratedGMMGate, _ExpertFit and
    // _multiclass_ece, which makes these names part of what the fits need.
    m.bind_from(kDiagnostics, "SpectralEmbedder");
    m.def("_weighted_gram", "C, D, alpha, log_beta, w, y, rows=None", gram_function, kGramDoc);
    m.def("_recombined_product", "C, D, alpha, log_beta, coef, rows=None", product_function,
          "K[rows] @ coef for the parts recombined at (alpha, log_beta) (either part None for one channel),\n"
          "by blocks of rows natively; coef a vector or an (m, q) matrix.");
    define_expert_fit(m);
    define_mixture(m);
}

}  // namespace quorvel::models::fusekernel::_impl::moe
