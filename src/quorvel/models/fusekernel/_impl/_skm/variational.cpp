// quorvel.models.fusekernel._impl._skm.variational: VariationalMSSKM, a
// sparse variational Gaussian process on the learned spectral-mixture
// kernel: inducing inputs, a whitened variational posterior, training by
// the evidence lower bound in minibatches, and predictive distributions.
#include "prelude.hpp"

#include "estimator_steps.hpp"
#include "variational_docs.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

namespace quorvel::models::fusekernel::_impl::_skm::variational {

namespace {

using namespace quorvel::models::fusekernel::skm_steps;
using namespace quorvel::models::fusekernel::skm_estimator;

// Turns a handful of torch tensors and a spectral-mixture front end into a Python estimator class.
// fit splits and scales the data, encodes the targets, builds smix_ and the variational tensors,
// then trains them together. Each training step runs _chol_KMM, then _qf, then _expected_ll minus
// _kl, and sends the gradient back through all of them. Prediction scales raw rows, runs the same
// factor and marginal without gradients in _latent, and then converts the result to target units
// or probabilities. The methods reach each other and their shared tensors through attributes of
// the Python object, so fit has to run before the predictors.
constexpr qv::ThisModule self_module{"quorvel.models.fusekernel._impl._skm.variational"};

// Looks the attribute up in the Python module at each call, so the names set in the module body at
// the end must exist before a fit starts.
py::object name(const char* n) { return self_module().attr(n); }

constexpr double kPi = 3.14159265358979323846;
// Rows per call of _qf in latent. It bounds the M by rows matrices that a prediction on many rows
// holds at once.
constexpr long long kLatentBlock = 4096;

// Snapshot keys of the estimator's own tensors, after the front end's keys.
struct OwnTensor {
    const char* key;
    const char* attr;
};
// The leading "__" is a rule, not decoration: load uses it to keep these entries out of the front
// end's state, so a tensor added here needs a key with the same prefix.
constexpr OwnTensor kOwnTensors[] = {{"__Z", "Z_"}, {"__mv", "m_v_"}, {"__LS", "LS_raw_"}, {"__s2", "log_sig2_"}};

// ---------------------------------------------------------------- settings and state

constexpr Setting kSettings[] = {
    {"task", "task_arg"}, {"H", "H"}, {"K", "K"}, {"d_phi", "d_phi"}, {"omega_range", "omega_range"},
    {"kernel", "kernel"}, {"mix", "mix"}, {"d_block", "d_block"}, {"n_inducing", "M"}, {"n_quad", "n_quad"},
    {"epochs", "epochs"}, {"patience", "patience"}, {"batch", "batch"}, {"lr", "lr"}, {"ard_lr", "ard_lr"},
    {"freq_lr", "freq_lr"}, {"jitter", "jitter"}, {"seed", "seed"}, {"verbose", "verbose"},
};

// The bare * makes each setting keyword-only. device is the one parameter missing from kSettings,
// because init hands it to place separately.
constexpr const char* kInitParams =
    "self, *, task='auto', H=4, K=16, d_phi=128, omega_range=(0.005, 1.0), kernel='laplace', mix=True, "
    "d_block=None, n_inducing=256, n_quad=20, epochs=300, patience=30, batch=1024, lr=0.01, ard_lr=0.05, "
    "freq_lr=0.01, jitter=1e-05, seed=0, device=None, verbose=True";

void init(qv::Args& a) {
    py::object self = a.self();
    store_settings(self, a, kSettings);
    place(self, a["device"]);
}

void log(qv::Args& a) { log_values(a.self(), a["a"]); }

// torch.as_tensor copies only when the dtype or device differs, so the result can share memory
// with the array passed in.
py::object to_tensor(qv::Args& a) {
    py::object self = a.self();
    return torch().attr("as_tensor")(a["a"], "dtype"_a = self.attr("dt"), "device"_a = self.attr("dev"));
}

// tril(LS_raw, -1) + diag(softplus(diag(LS_raw)) + 1e-06)
py::object covariance_factor(qv::Args& a) {
    py::object raw = a.self().attr("LS_raw_");
    py::object lower = torch().attr("tril")(raw, "diagonal"_a = -1);
    // Softplus plus the floor keeps the diagonal above zero, which the logarithm in kl needs. A
    // raw value of 0.5413 gives 1.000001. Entries of LS_raw_ above the diagonal are never read and
    // so get no gradient.
    py::object diag = softplus(torch().attr("diagonal")(raw)) + num(1e-06);
    return lower + torch().attr("diag_embed")(diag);
}

// The entries taken from kOwnTensors are the parameters themselves, not copies, so later optimiser
// steps show through the returned dict. lasting_snapshot makes the copies for a state that must
// survive training.
py::object state(qv::Args& a) {
    py::object self = a.self();
    py::dict st;
    for (auto item : self.attr("smix_").attr("state_dict")().attr("items")()) {
        py::tuple kv(py::reinterpret_borrow<py::object>(item));
        st[py::object(kv[0])] = kv[1];
    }
    for (const OwnTensor& t : kOwnTensors) st[t.key] = self.attr(t.attr);
    return st;
}

void load(qv::Args& a) {
    py::object self = a.self();
    py::object st = a["st"];
    {
        NoGrad no_grad;
        for (const OwnTensor& t : kOwnTensors) {
            py::object param = self.attr(t.attr);
            // Replacing .data keeps the same Parameter object, so an optimiser that holds it stays
            // valid. The clone keeps later in-place steps from changing the snapshot.
            param.attr("data") = qv::item(st, t.key).attr("detach")().attr("clone")();
        }
    }
    py::dict front;
    for (py::handle key : st) {
        // The front end gets only its own keys, since torch's load_state_dict is strict by default
        // and raises on unexpected ones.
        if (text(key).rfind("__", 0) == 0) continue;
        front[key] = qv::item(st, key);
    }
    self.attr("smix_").attr("load_state_dict")(front);
}

py::object ard(qv::Args& a) { return a.self().attr("smix_").attr("ard")(); }

// ---------------------------------------------------------------- posterior terms

// Cholesky factor of K_ZZ + jit I, jit = jitter * 10^k for the first k of
// 0..5 that factors; a last attempt at jitter * 10^6 raises its error.
// Only torch's factorisation failure is retried.
py::object chol_kmm(qv::Args& a) {
    py::object self = a.self();
    py::object smix = self.attr("smix_");
    // The embedding of Z_ is returned next to the factor so that _qf can build the cross kernel
    // from it without embedding the inducing inputs again.
    py::object embZ = smix.attr("embed")(self.attr("Z_"));
    py::object KMM = smix.attr("kmat")(embZ, embZ);
    py::object I = torch().attr("eye")(self.attr("M"), "dtype"_a = self.attr("dt"), "device"_a = self.attr("dev"));
    py::object cholesky = torch().attr("linalg").attr("cholesky");
    py::object failure = torch().attr("linalg").attr("LinAlgError");
    // With jitter 1e-05 the loop tries 1e-05, 1e-04 and so on up to 1, and the attempt after the
    // loop uses 10.
    double jit = to_double(self.attr("jitter"));
    for (int attempt = 0; attempt < 6; ++attempt) {
        try {
            return py::make_tuple(cholesky(KMM + num(jit) * I), embZ);
        } catch (py::error_already_set& e) {
            if (!e.matches(failure)) throw;
        }
        jit *= 10.0;
    }
    return py::make_tuple(cholesky(KMM + num(jit) * I), embZ);
}

// Sums over the inducing dimension, leaving one value per data row.
py::object column_sums(py::handle t) { return t.attr("sum")(0); }

// Works in the whitened space: with B = L^-1 K_ZX, the mean is B^T m and the variance is k(x,x) -
// b^T b + b^T S b for each column b of B. Only the diagonal of the predictive covariance is
// formed, so no rows by rows matrix appears.
py::object qf(qv::Args& a) {
    py::object self = a.self();
    py::object smix = self.attr("smix_");
    py::object KMN = smix.attr("kmat")(a["embZ"], smix.attr("embed")(a["Xb"]));
    py::object B = torch().attr("linalg").attr("solve_triangular")(a["L"], KMN, "upper"_a = false);
    py::object mu = matmul(B.attr("T"), self.attr("m_v_"));
    py::object LS = self.attr("_LS")();
    py::object Sv = matmul(LS, LS.attr("T"));
    py::object s2 = num(1.0) - column_sums(B * B) + column_sums(B * matmul(Sv, B));
    // Rounding can push a variance to zero or below. The floor keeps the square roots taken later
    // real and their gradients finite.
    return py::make_tuple(mu, s2.attr("clamp_min")(1e-09));
}

py::object kl(qv::Args& a) {
    py::object self = a.self();
    py::object LS = self.attr("_LS")();
    py::object m = self.attr("m_v_");
    // LS is triangular, so its log determinant is the sum of the logs of its diagonal. S = LS LS^T
    // doubles it, hence the factor 2 below.
    py::object logdet = torch().attr("log")(torch().attr("diagonal")(LS)).attr("sum")();
    return num(0.5) * ((LS * LS).attr("sum")() + (m * m).attr("sum")() - self.attr("M") - num(2.0) * logdet);
}

// The Gauss-Hermite nodes and weights of a classification fit; a regressor
// (whose fit keeps none) gets them for n_quad points on each call, so its
// predict_proba_dist works as documented.
std::pair<py::object, py::object> quadrature_nodes(py::handle self) {
    if (py::hasattr(self, "gh_z_")) return {self.attr("gh_z_"), self.attr("gh_w_")};
    py::tuple nodes(name("hermgauss")(self.attr("n_quad")));
    return {self.attr("_t")(nodes[0]), self.attr("_t")(nodes[1])};
}

// The quadrature abscissae mu_i + sqrt(2) s_i z_q, (rows, n_quad).
py::object quadrature_grid(py::handle mu, py::handle s2, py::handle z) {
    // Gauss-Hermite nodes belong to the weight exp(-z^2), and the substitution f = mu + sqrt(2) s
    // z turns a normal expectation into that form. For mu = 0.5, s2 = 4 and z = 1 the abscissa is
    // 0.5 + 1.4142 * 2 = 3.328. The weights sum to sqrt(pi), which is why the callers divide by
    // it.
    py::object s = torch().attr("sqrt")(s2);
    return mu.attr("unsqueeze")(1) + num(std::sqrt(2.0)) * s.attr("unsqueeze")(1) * z.attr("unsqueeze")(0);
}

// Despite its name, log_sig2_ holds an inverse-softplus value and not a logarithm, so read the
// noise through this function. The result is in standardized target units and stays above zero, as
// expected_ll divides by it.
py::object noise_variance(py::handle self) { return softplus(self.attr("log_sig2_")) + num(1e-06); }

py::object expected_ll(qv::Args& a) {
    py::object self = a.self();
    py::object mu = a["mu"], s2 = a["s2"], yb = a["yb"];
    if (qv::truthy(self.attr("is_clf_"))) {
        auto [z, w] = quadrature_nodes(self);
        py::object f = quadrature_grid(mu, s2, z);
        py::object logsigmoid = functional().attr("logsigmoid");
        py::object y = yb.attr("unsqueeze")(1);
        // Since 1 - sigmoid(f) equals sigmoid(-f), both label terms can use logsigmoid, which
        // stays finite for large |f| where the log of a rounded sigmoid would be minus infinity.
        py::object integrand = y * logsigmoid(f) + (num(1.0) - y) * logsigmoid(-f);
        // w broadcasts along the node axis, and the one sum covers both the nodes and the rows of
        // the batch.
        return (integrand * w).attr("sum")() / num(std::sqrt(kPi));
    }
    py::object sig2 = noise_variance(self);
    py::object resid = yb - mu;
    // The Gaussian case needs no quadrature, because E[(y - f)^2] = (y - mu)^2 + s2. With a
    // residual of 0.3, s2 = 0.01 and sig2 = 0.1 the last term is 0.5 * (0.09 + 0.01) / 0.1 = 0.5.
    py::object terms = num(-0.5 * std::log(2.0 * kPi)) - num(0.5) * torch().attr("log")(sig2) -
                       num(0.5) * (resid * resid + s2) / sig2;
    return terms.attr("sum")();
}

py::object prob_quad(qv::Args& a) {
    py::object self = a.self();
    auto [z, w] = quadrature_nodes(self);
    py::object sig = torch().attr("sigmoid")(quadrature_grid(a["mu"], a["s2"], z));
    const double c = 1.0 / std::sqrt(kPi);
    py::object p = num(c) * (sig * w).attr("sum")(1);
    py::object p2 = num(c) * (sig * sig * w).attr("sum")(1);
    // The spread is the standard deviation of sigmoid(f) under q(f), from E[p^2] - E[p]^2. That
    // difference can round to just below zero for a very narrow q(f), where the square root would
    // give NaN.
    py::object spread = torch().attr("sqrt")((p2 - p * p).attr("clamp_min")(0.0));
    // The clamp keeps p away from 0 and 1, so that log(p) and log(1 - p) in val_metric stay
    // finite.
    return py::make_tuple(p.attr("clamp")(1e-06, 0.999999), spread);
}

// Expects rows the scaler has already transformed, unlike latent. It factors K_ZZ anew on each
// call, so a validation pass sees the parameters as the last step left them.
py::object latent_t(qv::Args& a) {
    py::object self = a.self();
    NoGrad no_grad;
    auto [L, embZ] = unpack2(self.attr("_chol_KMM")());
    return self.attr("_qf")(a["Xt"], L, embZ);
}

py::object latent(qv::Args& a) {
    py::object self = a.self();
    py::object Xt = self.attr("_t")(self.attr("scaler_").attr("transform")(float64_array(a["X"])));
    NoGrad no_grad;
    // One factor serves all the blocks, because the parameters do not change during a prediction.
    auto [L, embZ] = unpack2(self.attr("_chol_KMM")());
    const long long n = rows_of(Xt);
    py::list mus, s2s;
    for (long long i = 0; i < n; i += kLatentBlock) {
        // The last block may be shorter: 10000 rows run as 4096, 4096 and 1808.
        auto [mu, s2] = unpack2(self.attr("_qf")(Xt.attr("narrow")(0, i, std::min(kLatentBlock, n - i)), L, embZ));
        mus.append(mu);
        s2s.append(s2);
    }
    // torch.cat refuses an empty list, so zero rows go through _qf once to give empty tensors of
    // the right dtype and device.
    if (n == 0) return self.attr("_qf")(Xt, L, embZ);
    return py::make_tuple(torch().attr("cat")(mus), torch().attr("cat")(s2s));
}

// ---------------------------------------------------------------- outputs

py::object predict_latent(qv::Args& a) {
    // For a regressor these values stay in standardized target units; only predict_dist converts
    // them.
    auto [mu, s2] = unpack2(a.self().attr("_latent")(a["X"]));
    return py::make_tuple(host(mu), host(torch().attr("sqrt")(s2)));
}

py::object predict_dist(qv::Args& a) {
    py::object self = a.self();
    if (qv::truthy(self.attr("is_clf_")))
        qv::raise(PyExc_ValueError, "predict_dist is for regression; use predict_proba / predict_proba_dist");
    auto [mu, s2] = unpack2(self.attr("_latent")(a["X"]));
    const double sig2 = to_double(noise_variance(self));
    py::object y_std = self.attr("y_std_");
    // The noise is added while both variances are in standardized units, and the sum then scales
    // with the square of y_std_. With s2 = 0.02, noise 0.03 and y_std_ = 10 the variance is 0.05 *
    // 100 = 5.
    py::object var = (host(s2) + num(sig2)) * (y_std * y_std);
    return py::make_tuple(host(mu) * y_std + self.attr("y_mean_"), var);
}

py::object predict_proba(qv::Args& a) {
    py::object self = a.self();
    if (!qv::truthy(self.attr("is_clf_"))) qv::raise(PyExc_ValueError, "predict_proba is for classification");
    auto [mu, s2] = unpack2(self.attr("_latent")(a["X"]));
    py::object p1 = host(qv::item(self.attr("_prob_quad")(mu, s2), integer(0)));
    // Column 0 is the complement of column 1, so each row sums to one and the columns line up with
    // classes_.
    return np().attr("stack")(py::make_tuple(num(1.0) - p1, p1), "axis"_a = 1);
}

py::object predict_proba_dist(qv::Args& a) {
    py::object self = a.self();
    auto [mu, s2] = unpack2(self.attr("_latent")(a["X"]));
    auto [p1, spread] = unpack2(self.attr("_prob_quad")(mu, s2));
    return py::make_tuple(host(p1), host(spread));
}

py::object predict(qv::Args& a) {
    py::object self = a.self();
    if (!qv::truthy(self.attr("is_clf_"))) return qv::item(self.attr("predict_dist")(a["X"]), integer(0));
    py::object proba = self.attr("predict_proba")(a["X"]);
    py::object p1 = qv::item(proba, py::make_tuple(py::slice(py::none(), py::none(), py::none()), integer(1)));
    // The comparison is strict, so a probability of exactly 0.5 gives index 0, the first entry of
    // classes_.
    py::object k = qv::rich_compare(p1, num(0.5), Py_GT).attr("astype")(builtins().attr("int"));
    return qv::item(self.attr("classes_"), k);
}

py::object coverage(qv::Args& a) {
    py::object self = a.self();
    py::object normal = qv::import_from("scipy.stats", "norm");
    auto [mean, var] = unpack2(self.attr("predict_dist")(a["X"]));
    // A central interval leaves half of the remainder in each tail: level 0.95 asks for the 0.975
    // quantile, about 1.96 standard deviations. A classifier does not get this far, as
    // predict_dist raises first.
    py::object z = normal.attr("ppf")(num(0.5) + a["level"] / num(2.0));
    py::object y = np().attr("asarray")(a["y"]);
    py::object inside = qv::rich_compare(np().attr("abs")(y - mean), z * np().attr("sqrt")(var), Py_LE);
    return py::float_(to_double(np().attr("mean")(inside)));
}

py::object val_metric(qv::Args& a) {
    py::object self = a.self();
    auto [mu, s2] = unpack2(self.attr("_latent_t")(a["Xva"]));
    if (qv::truthy(self.attr("is_clf_"))) {
        py::object p = host(qv::item(self.attr("_prob_quad")(mu, s2), integer(0)));
        // A classifier reads the 0/1 labels that encode_targets stored in _yva and ignores the
        // y_val argument.
        py::object yv = self.attr("_yva");
        py::object ll = yv * np().attr("log")(p) + (num(1.0) - yv) * np().attr("log")(num(1.0) - p);
        return py::float_(-to_double(np().attr("mean")(ll)));
    }
    // Undoing the standardization first gives the error in the target's own units.
    py::object p = host(mu) * self.attr("y_std_") + self.attr("y_mean_");
    py::object err = p - float64_array(a["y_val"]);
    return py::float_(std::sqrt(to_double(np().attr("mean")(err * err))));
}

// ---------------------------------------------------------------- fit

// The scaled split, the encoded targets ytr (0/1 labels of a classifier,
// the standardized target of a regressor) and the optimiser.
struct Prepared : ScaledInputs {
    // Takes over the scaled split; ytr and opt stay null until encode_targets and make_optimiser
    // have filled them in prepare.
    explicit Prepared(ScaledInputs s) : ScaledInputs(std::move(s)) {}
    py::object ytr, opt;
};

void encode_targets(py::handle self, Prepared& p, py::handle y) {
    if (qv::truthy(self.attr("is_clf_"))) {
        py::object classes = fit_classes(self, y, p.y_val);
        if (py::len(classes) != 2) qv::raise(PyExc_ValueError, "VariationalMSSKM classification is binary only");
        // searchsorted turns a label into its position in the sorted classes: with classes [3, 7]
        // the labels 7, 3, 7 become 1, 0, 1. They are made floating point because expected_ll
        // multiplies by them.
        p.ytr = self.attr("_t")(np().attr("searchsorted")(classes, y).attr("astype")(np().attr("float64")));
        self.attr("_yva") = np().attr("searchsorted")(classes, p.y_val);
        keep_unit_scale(self);
        py::tuple nodes(name("hermgauss")(self.attr("n_quad")));
        self.attr("gh_z_") = self.attr("_t")(nodes[0]);
        self.attr("gh_w_") = self.attr("_t")(nodes[1]);
    } else {
        p.ytr = self.attr("_t")(standardized_target(self, y));
    }
}

// Every bank's bandwidth from the median of bank 0's pairwise distances
// (squared for the Gauss kernel) of the first 2000 training rows.
void init_bandwidth(py::handle self, const Prepared& p) {
    // Needed for the in-place fill_ below, which torch refuses on a leaf parameter that tracks
    // gradients.
    NoGrad no_grad;
    py::object smix = self.attr("smix_");
    py::object p0 = smix.attr("phi_h")(p.Xtr.attr("narrow")(0, 0, std::min<long long>(2000, p.n)), 0);
    py::object dd = torch().attr("cdist")(p0, p0);
    if (qv::equals(self.attr("kernel"), "gauss")) dd = dd * dd;
    const double base = to_double(dd.attr("median")());
    // The floor of 0.01 covers rows that mostly coincide: a median of 0 would give log(0), minus
    // infinity. A median of 2 stores ln(e^2 - 1) = 1.855, whose softplus is 2 again.
    smix.attr("log_T").attr("fill_")(inverse_softplus(std::max(base, 0.01)));
}

// The estimator is not a torch module, so nothing collects these parameters by itself;
// make_optimiser and kOwnTensors have to name each one.
py::object trainable(py::object tensor) { return nn().attr("Parameter")(std::move(tensor)); }

void init_posterior(py::handle self, const Prepared& p) {
    const long long M = as_int(self.attr("M"));
    py::object rng = np().attr("random").attr("default_rng")(self.attr("seed"));
    // Drawing without replacement needs M to be at most n, which prepare has ensured by lowering
    // M. It also avoids picking one row twice, which would give K_ZZ two equal rows.
    py::object idx = rng.attr("choice")(integer(p.n), integer(M), "replace"_a = false);
    py::object rows = torch().attr("as_tensor")(idx, "dtype"_a = torch().attr("long"), "device"_a = self.attr("dev"));
    py::object dt = self.attr("dt"), dev = self.attr("dev");
    // Z_ gets storage of its own, so moving the inducing inputs does not change the training rows.
    self.attr("Z_") = trainable(qv::item(p.Xtr, rows).attr("clone")());
    self.attr("m_v_") = trainable(torch().attr("zeros")(integer(M), "dtype"_a = dt, "device"_a = dev));
    // With the mean at zero and a diagonal whose softplus is 1, the posterior starts almost at the
    // prior and the KL term close to 0.
    self.attr("LS_raw_") = trainable(torch().attr("eye")(integer(M), "dtype"_a = dt, "device"_a = dev) *
                                     num(inverse_softplus(1.0)));
    // Starts the noise variance near 0.1 in standardized units: the stored raw value is about
    // -2.252.
    self.attr("log_sig2_") = trainable(self.attr("_t")(num(inverse_softplus(0.1))));
}

py::object make_optimiser(py::handle self) {
    py::object smix = self.attr("smix_");
    py::list relevance, rest, variational;
    relevance.append(smix.attr("log_s"));
    for (auto item : smix.attr("named_parameters")()) {
        py::tuple kv(py::reinterpret_borrow<py::object>(item));
        const std::string key = text(kv[0]);
        // log_s and the omegas have groups of their own with separate learning rates. Adam raises
        // an error when a parameter appears in more than one group, so they must be left out here.
        if (key != "log_s" && key.rfind("omegas", 0) != 0) rest.append(kv[1]);
    }
    for (const char* attr : {"Z_", "m_v_", "LS_raw_"}) variational.append(self.attr(attr));
    // The Bernoulli likelihood has no noise term, so a classifier's log_sig2_ would never get a
    // gradient.
    if (!qv::truthy(self.attr("is_clf_"))) variational.append(self.attr("log_sig2_"));
    py::list groups;
    groups.append(param_group(relevance, self.attr("ard_lr"), 0.0));
    groups.append(param_group(as_list(smix.attr("omegas")), self.attr("freq_lr"), 0.0));
    groups.append(param_group(rest, py::none(), 0.0));
    groups.append(param_group(variational, py::none(), 0.0));
    return torch().attr("optim").attr("Adam")(groups, "lr"_a = self.attr("lr"));
}

// The order matters: M is lowered before init_posterior sizes its tensors by it, smix_ must exist
// before its bandwidths are set, and the optimiser comes last because it collects the finished
// parameters.
Prepared prepare(py::handle self, py::object X, py::object y, py::object X_val, py::object y_val) {
    Prepared p{split_and_scale(self, name, X, y, X_val, y_val)};
    encode_targets(self, p, p.y);
    // 256 inducing inputs on 200 rows become 200. The setting itself is overwritten, so a later
    // fit starts from the lowered number.
    self.attr("M") = builtins().attr("min")(self.attr("M"), integer(p.n));
    py::object omegas = initial_banks(self, name, p.d);
    self.attr("smix_") = name("SpectralMixture")(integer(p.d), self.attr("H"), self.attr("K"), self.attr("d_phi"),
                                                 omegas, self.attr("dt"), "kernel"_a = self.attr("kernel"),
                                                 "mix"_a = self.attr("mix"), "d_block"_a = self.attr("d_block"))
                             .attr("to")(self.attr("dev"));
    init_bandwidth(self, p);
    init_posterior(self, p);
    p.opt = make_optimiser(self);
    return p;
}

// One epoch of minibatch steps on the negative ELBO per training row.
void run_epoch(py::handle self, const Prepared& p, long long bs) {
    py::object perm = torch().attr("randperm")(integer(p.n), "device"_a = self.attr("dev"));
    for (py::handle bi : torch().attr("split")(perm, integer(bs))) {
        // Factored again for each batch: the previous step moved Z_ and the kernel, and its
        // backward pass released the graph.
        auto [L, embZ] = unpack2(self.attr("_chol_KMM")());
        auto [mu, s2] = unpack2(self.attr("_qf")(qv::item(p.Xtr, bi), L, embZ));
        // Scales the batch likelihood up to the whole training set, while the KL term counts once
        // in full. With 2500 rows and batches of 1024 the last batch has 452 rows and a scale of
        // 5.53, so it is weighted by its true size.
        const double scale = static_cast<double>(p.n) / static_cast<double>(rows_of(bi));
        py::object elbo = num(scale) * self.attr("_expected_ll")(mu, s2, qv::item(p.ytr, bi)) - self.attr("_kl")();
        // Dividing by n keeps the size of the loss comparable between small and large training
        // sets.
        py::object loss = -elbo / num(static_cast<double>(p.n));
        // Torch adds new gradients to the old ones, so they are cleared before each backward pass.
        p.opt.attr("zero_grad")();
        loss.attr("backward")();
        p.opt.attr("step")();
    }
}

py::dict lasting_snapshot(py::handle self) {
    py::dict copy;
    for (auto item : self.attr("_state")().attr("items")()) {
        py::tuple kv(py::reinterpret_borrow<py::object>(item));
        // Adam updates parameters in place, so without the clone the best epoch's state would
        // drift along with training.
        copy[py::object(kv[0])] = kv[1].attr("detach")().attr("clone")();
    }
    return copy;
}

Trained train(py::handle self, const Prepared& p) {
    const long long bs = std::min(as_int(self.attr("batch")), p.n);
    // Passes the epoch, the validation value, the snapshot and the restore step as callbacks. They
    // capture local variables by reference and are valid only while this call runs.
    return train_front_end(
        self, "VariationalMSSKM", [&] { run_epoch(self, p, bs); },
        [&] { return to_double(self.attr("_val_metric")(p.Xva, p.y_val)); }, [&] { return lasting_snapshot(self); },
        [&](py::handle best) { self.attr("_load")(best); });
}

void log_summary(py::handle self, const Trained& t) {
    const std::string tag = qv::truthy(self.attr("is_clf_")) ? "clf(Bernoulli)" : "reg(Gauss)";
    self.attr("_log")("[Variational ZO-DIZ/SVGP] " + tag + " H=" + text(self.attr("H")) + " K=" +
                      text(self.attr("K")) + " M=" + text(self.attr("M")) +
                      " val=" + text(builtins().attr("format")(num(t.best), ".4f")) + " (" +
                      std::to_string(t.epochs_run) + " ep)");
}

py::object fit(qv::Args& a) {
    py::object self = a.self();
    // Checked before anything else, so a bad epochs setting fails before the data is split or the
    // model replaced.
    require_epochs(self, "VariationalMSSKM");
    // Must stand before prepare and live to the end of the function, so that it spans the set-up
    // as well as the randperm draws of training.
    TorchStreamScope stream(self.attr("dev"));
    Prepared p = prepare(self, a["X"], a["y"], a["X_val"], a["y_val"]);
    Trained t = train(self, p);
    log_summary(self, t);
    return self;
}

void define_variational(qv::Module& m) {
    auto cls = m.cls("VariationalMSSKM", py::tuple(), kVariationalDoc);
    cls.method("__init__", kInitParams, init);
    cls.method("_log", "self, *a", log, "Print the values through print() when verbose is true.");
    cls.method("_t", "self, a", to_tensor, "torch.as_tensor(a) in dt on dev.");
    cls.method("_LS", "self", covariance_factor,
               "Lower-triangular factor of the whitened covariance: the strict lower triangle of LS_raw_\n"
               "plus softplus of its diagonal + 1e-06.");
    cls.method("_chol_KMM", "self", chol_kmm,
               "(L, embZ): Cholesky factor of the inducing Gram with jitter rising tenfold from jitter, and\n"
               "the embedding of Z_.");
    cls.method("_qf", "self, Xb, L, embZ", qf, "Variational marginal q(f) at Xb -> (mu, s2).");
    cls.method("_kl", "self", kl, "KL(q(u) || p(u)) of the whitened posterior.");
    cls.method("_expected_ll", "self, mu, s2, yb", expected_ll, "E_{q(f)}[log p(y|f)] per point, summed over the batch.");
    cls.method("fit", "self, X, y, X_val=None, y_val=None", fit, kVariationalFitDoc);
    cls.method("_latent", "self, X", latent,
               "Latent predictive q(f*) of raw rows, in blocks of 4096 rows -> (mean, variance).");
    cls.method("predict_latent", "self, X", predict_latent, "Latent mean and standard deviation (no noise).");
    cls.method("predict_dist", "self, X", predict_dist,
               "Regression predictive mean and variance (noise included) in target units.");
    cls.method("_prob_quad", "self, mu, s2", prob_quad,
               "E_{q(f)}[sigmoid(f)] and its predictive std, by Gauss-Hermite quadrature.");
    cls.method("predict_proba", "self, X", predict_proba, "Class probabilities (n, 2), columns in classes_ order.");
    cls.method("predict_proba_dist", "self, X", predict_proba_dist, "Class-1 probability and its standard deviation.");
    cls.method("predict", "self, X", predict, "Labels (class-1 probability above 0.5), or the predictive mean.");
    cls.method("_val_metric", "self, Xva, y_val", val_metric,
               "Validation value, lower is better: log loss of a classifier, RMSE of a regressor.");
    cls.method("_latent_t", "self, Xt", latent_t, "Latent (mean, variance) of standardised rows, one block.");
    cls.method("score", "self, X, y", accuracy_or_r2, "Accuracy of a classifier, R^2 of a regressor.");
    cls.method("coverage", "self, X, y, level=0.95", coverage,
               "Fraction of targets inside the central level interval of predict_dist, bounds included.");
    cls.property("ard_", ard);
    cls.method("_state", "self", state, "Snapshot of the live tensors: the front end's state, then __Z, __mv, __LS, __s2.");
    cls.method("_load", "self, st", load, "Restore a snapshot in place (copies; the snapshot stays usable).");
    cls.build(m);
}

}  // namespace

QV_MODULE(self_module.name) {
    m.doc("The sparse variational spectral estimator VariationalMSSKM.");
    set_split_names(m);
    m.set("nn", py::reinterpret_borrow<py::object>(nn()));
    m.set("F", py::reinterpret_borrow<py::object>(functional()));
    // quadrature_nodes and encode_targets fetch hermgauss through name(), and prepare fetches
    // SpectralMixture the same way, so these bindings are needed at run time and not just for
    // importers.
    m.set("hermgauss", qv::import_from("numpy.polynomial.hermite", "hermgauss"));
    m.bind_from("quorvel.models.fusekernel._impl._skm.mixture", "SpectralMixture");
    m.bind_from("quorvel.models.fusekernel._impl._skm.mixture", "init_banks");
    define_variational(m);
}

}  // namespace quorvel::models::fusekernel::_impl::_skm::variational
