// quorvel.models.fusekernel._impl.moe: the soft gate of the spectral mixture
// of experts: a Gaussian mixture over the spectral embedding whose
// memberships are tempered by one temperature fitted against out-of-fold
// hard labels, with the row softmax and the top-label calibration error it
// reports.
#include "prelude.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace quorvel::models::fusekernel::_impl::moe {

namespace {

constexpr const char* kModule = "quorvel.models.fusekernel._impl.moe";
constexpr const char* kDiagnostics = "quorvel.models.fusekernel._impl.diagnostics";
constexpr qv::ThisModule self_module{kModule};
constexpr double kInf = std::numeric_limits<double>::infinity();

using F64Array = py::array_t<double, py::array::c_style | py::array::forcecast>;
using I64Array = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

py::handle numpy() { return qv::import("numpy"); }
double eps() { return qv::import(kDiagnostics).attr("EPS").cast<double>(); }

// ---------------------------------------------------------------- module functions

// Row-wise softmax after subtracting each row's maximum; the denominator
// carries EPS, so a row sums to slightly less than 1.
py::object softmax(py::handle z_in) {
    py::object z = numpy().attr("asarray")(z_in);
    py::object shifted = z - z.attr("max")("axis"_a = 1, "keepdims"_a = true);
    py::object e = numpy().attr("exp")(shifted);
    return e / (e.attr("sum")("axis"_a = 1, "keepdims"_a = true) + py::float_(eps()));
}

// Bins (edges[k], edges[k + 1]] of the top-label confidence, each weighted
// by its share of the rows; empty bins are skipped and a confidence of 0
// falls in none.
double multiclass_ece(py::handle proba_in, py::handle y, long long n_bins) {
    if (n_bins < 1)
        qv::raise(PyExc_ValueError,
                  "n_bins must be at least 1, got " + std::to_string(n_bins) + ": pass the number of confidence bins");
    py::object proba = numpy().attr("asarray")(proba_in);
    F64Array conf = F64Array::ensure(proba.attr("max")("axis"_a = 1));
    py::object hits = qv::rich_compare(proba.attr("argmax")("axis"_a = 1), numpy().attr("asarray")(y), Py_EQ);
    F64Array correct = F64Array::ensure(hits.attr("astype")("float64"));
    F64Array edges = F64Array::ensure(numpy().attr("linspace")(0.0, 1.0, py::int_(n_bins + 1)));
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
    double total = 0.0;
    for (py::ssize_t i = 0; i < n; ++i) {
        const double* row = z + i * k;
        double top = -kInf;
        for (py::ssize_t j = 0; j < k; ++j) top = std::max(top, row[j] / T);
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
    return numpy().attr("log")(numpy().attr("maximum")(gmm.attr("predict_proba")(emb), py::float_(eps())));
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
        if (!e.matches(PyExc_Exception)) throw;
    }
    self.attr("covariance_type") = py::str("diag");
    self.attr("reg_covar") = qv::import("builtins").attr("max")(self.attr("reg_covar"), 0.001);
    gmm = self.attr("_make_gmm")("means_init"_a = means_init);
    gmm.attr("fit")(emb);
    return gmm;
}

double tempered_mean_nll(py::handle logits, py::handle y_oof, double T) {
    py::object p = softmax(logits / py::float_(T));
    py::object rows = numpy().attr("arange")(py::len(y_oof));
    py::object picked = qv::item(p, py::make_tuple(rows, y_oof));
    py::object mean_log = numpy().attr("mean")(numpy().attr("log")(numpy().attr("maximum")(picked, py::float_(eps()))));
    return -qv::as_float(mean_log).cast<double>();
}

py::object gate_fit(qv::Args& a) {
    py::object self = a.self();
    py::object emb = a["emb"];
    // A refit starts from nothing, so a failing one leaves no earlier state.
    for (const char* name : kFitted)
        if (py::hasattr(self, name)) py::delattr(self, name);
    self.attr("gmm_") = fit_full_mixture(self, emb, a["means_init"]);
    self.attr("T_") = py::float_(1.0);
    for (const char* name : {"ece_raw_", "ece_cal_", "nll_raw_", "nll_cal_"}) self.attr(name) = py::none();

    const long long folds = self.attr("n_calib_folds").cast<long long>();
    if (!qv::truthy(self.attr("calibrate")) || static_cast<long long>(py::len(emb)) < 2 * folds) return self;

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
    py::object emb = numpy().attr("asarray")(a["emb"]);
    py::object full_means = gmm.attr("means_");
    py::object y_oof = numpy().attr("zeros")(py::len(emb), "dtype"_a = "int64");
    py::object splitter = qv::import("sklearn.model_selection")
                              .attr("KFold")("n_splits"_a = self.attr("n_calib_folds"), "shuffle"_a = true,
                                             "random_state"_a = self.attr("seed"));
    py::handle assign = qv::import("scipy.optimize").attr("linear_sum_assignment");
    for (py::handle split : splitter.attr("split")(emb)) {
        py::object train = qv::item(split, py::int_(0)), held = qv::item(split, py::int_(1));
        py::object fold = self.attr("_make_gmm")("means_init"_a = full_means, "weights_init"_a = gmm.attr("weights_"),
                                                 "max_iter"_a = 100);
        try {
            fold.attr("fit")(qv::item(emb, train));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            y_oof.attr("__setitem__")(held, gmm.attr("predict")(qv::item(emb, held)));
            continue;
        }
        py::object gaps = qv::item(fold.attr("means_"), py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::none())) -
                          qv::item(full_means, py::make_tuple(py::none()));
        py::object cost = numpy().attr("linalg").attr("norm")(gaps, "axis"_a = 2);
        py::tuple matched = assign(cost);
        py::object remap = numpy().attr("zeros")(self.attr("n_experts"), "dtype"_a = "int64");
        remap.attr("__setitem__")(matched[0], matched[1]);
        y_oof.attr("__setitem__")(held, qv::item(remap, fold.attr("predict")(qv::item(emb, held))));
    }
    return y_oof;
}

// The temperature of least mean log-loss over 80 geometric steps from 0.2
// to 40 and then 1.0; only a strictly lower loss wins, so ties keep the
// earlier candidate and a NaN loss never wins.
py::object fit_temperature(qv::Args& a) {
    F64Array logits = F64Array::ensure(numpy().attr("asarray")(a["logits"], "dtype"_a = "float64"));
    I64Array y = I64Array::ensure(numpy().attr("ravel")(numpy().attr("asarray")(a["y"])));
    if (logits.ndim() != 2)
        qv::raise(PyExc_ValueError, "logits must be a matrix (rows x components), got " +
                                        std::to_string(logits.ndim()) + " dimensions");
    const py::ssize_t n = logits.shape(0), k = logits.shape(1);
    if (y.size() != n)
        qv::raise(PyExc_ValueError, "logits has " + std::to_string(n) + " rows and y " + std::to_string(y.size()) +
                                        " labels: pass one label per row");
    for (py::ssize_t i = 0; i < n; ++i)
        if (y.data()[i] < 0 || y.data()[i] >= k)
            qv::raise(PyExc_ValueError, "y[" + std::to_string(i) + "] = " + std::to_string(y.data()[i]) +
                                            " is not a component: labels run from 0 to " + std::to_string(k - 1));
    F64Array grid = F64Array::ensure(numpy().attr("append")(numpy().attr("geomspace")(0.2, 40.0, 80), 1.0));
    const double floor = eps();
    double best_T = 1.0, best_ll = kInf;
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
    return softmax(logits / self.attr("T_"));
}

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

}  // namespace

QV_MODULE(kModule) {
    m.doc("The spectral mixture of experts over a fitted fused-kernel model: its calibrated gate.");
    m.bind_from(kDiagnostics, "EPS");
    m.def("_softmax", "z", [](qv::Args& a) { return softmax(a["z"]); },
          "Row-wise softmax: exp(z - row max) / (row sum + EPS).");
    m.def("_multiclass_ece", "proba, y, n_bins=15",
          [](qv::Args& a) { return multiclass_ece(a["proba"], a["y"], a["n_bins"].cast<long long>()); },
          "Top-label expected calibration error: |confidence - accuracy| over conf bins.");
    define_gate(m);
}

}  // namespace quorvel::models::fusekernel::_impl::moe
