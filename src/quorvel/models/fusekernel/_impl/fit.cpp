// quorvel.models.fusekernel._impl.fit: the searches of the classic base
// kernel (tree and RBF channels mixed by sigmoid(rho), RBF precision, ridge)
// on the support-to-query objective: the exhaustive grid, the ADAM search
// (torch autograd and torch.optim.Adam driven from here) and the cheap
// data-driven start, with the scalar maps they share.
#include "prelude.hpp"

#include "_skm/torch_steps.hpp"
#include "query_fit.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

namespace quorvel::models::fusekernel::_impl::fit {

namespace {

using namespace quorvel::models::fusekernel::skm_steps;
using query_fit::query_fit;
using query_fit::QueryFit;

// One name serves both the module definition at the end and self_module, through which krr finds
// krr_solve, so the two cannot drift apart.
constexpr const char* kModule = "quorvel.models.fusekernel._impl.fit";
constexpr qv::ThisModule self_module{kModule};

// Clipped into [1e-6, 0.999999] (lower bound first; NaN stays NaN).
double clipped_logit(double p) {
    // The limits keep the logarithm finite: p = 1 becomes ln(0.999999 / 1e-6), about 13.8, and p =
    // 0 about -13.8. The argument order of max and min is what lets a NaN through, since each
    // returns its first argument when the comparison is false.
    p = std::min(std::max(p, 1e-6), 0.999999);
    return std::log(p / (1.0 - p));
}

// ln(expm1(max(y, 1e-6))); +inf once expm1 overflows.
double inv_softplus(double y) { return inverse_softplus(std::max(y, 1e-6)); }

// Builds a zero-dimensional float32 leaf tensor. With grad set it can be handed to Adam. A double
// read back from it carries float32 rounding, which is why the searches record the ridge from the
// original double.
py::object scalar(double v, py::handle device, bool grad = false) {
    return torch().attr("tensor")(v, "dtype"_a = torch().attr("float32"), "device"_a = device,
                                  "requires_grad"_a = grad);
}

double r2_std(qv::Args& a) { return query_fit(a["pred"], a["y"]).score; }

// A constant query target makes every R^2 -inf or NaN, which would leave
// the first candidate standing as if it had won; candidates are then ranked
// by their query SSE. Otherwise R^2's own order holds. Both are strict, so
// the first of equal candidates wins and NaN never displaces.
class Ranking {
public:
    // The targets are flattened and their squared deviations from the mean summed. For [0, 2] the
    // sum is 2 and R^2 decides; for [1, 1, 1] it is 0 and the squared error decides. A NaN or
    // infinite sum also selects the squared error.
    explicit Ranking(py::handle y_q) {
        py::object t = y_q.attr("reshape")(-1);
        py::object dev = t - t.attr("mean")();
        const double ss_tot = to_double((dev * dev).attr("sum")());
        by_score_ = ss_tot > 0.0 && std::isfinite(ss_tot);
    }
    // A larger score but a smaller error is better. For a fixed positive total sum of squares both
    // orders agree, since R^2 falls as the error grows.
    bool better(const QueryFit& candidate, const QueryFit& incumbent) const {
        return by_score_ ? candidate.score > incumbent.score : candidate.sse < incumbent.sse;
    }

private:
    bool by_score_ = true;
};

// Returns the query predictions of the ridge solve. The ridge travels as a tensor, so in adam_fit
// the gradient can flow back through it to theta.
py::object krr(py::handle K_ss, py::handle K_qs, py::handle y_s, py::handle lam, py::handle I_ss) {
    return self_module().attr("krr_solve")(K_ss, K_qs, y_s, lam, I_ss);
}

// With fewer than two channels there is nothing to mix, so the caller's grid is ignored and a
// single weight stands in: 1.0 when the tree channel is on, 0.0 otherwise.
py::list candidate_alphas(py::handle alpha_grid, bool use_xgb, bool use_rbf) {
    if (use_xgb && use_rbf) return as_list(alpha_grid);
    py::list one;
    one.append(py::float_(use_xgb ? 1.0 : 0.0));
    return one;
}

// -------------------------------------------------------------- grid_fit

struct GridWinner {
    // The fit is kept for comparison with later candidates, the record is what the caller gets;
    // both are replaced together.
    QueryFit fit;
    py::dict record;
};

// The loops are nested so that each kernel pair is built once and reused for every ridge. With 3
// mixture weights, 4 multipliers and 5 ridges, build_K runs 12 times and the solver 60 times.
py::object grid_fit(qv::Args& a) {
    py::object build_K = a["build_K"], y_s = a["y_s"], I_ss = a["I_ss"], y_q = a["y_q"], cfg = a["cfg"];
    py::object device = a["device"];
    const bool use_xgb = qv::truthy(a["use_xgb"]), use_rbf = qv::truthy(a["use_rbf"]);
    const double log_beta0 = to_double(a["log_beta0"]);
    py::list alphas = candidate_alphas(cfg.attr("alpha_grid"), use_xgb, use_rbf);
    py::list mults = use_rbf ? as_list(cfg.attr("beta_mult_grid")) : py::list();
    // Without the RBF channel one neutral multiplier keeps the loop running once: ln 1 = 0 leaves
    // log_beta at log_beta0.
    if (!use_rbf) mults.append(py::float_(1.0));
    py::object log = qv::import("math").attr("log");
    const Ranking ranking(y_q);
    std::optional<GridWinner> best;
    NoGrad no_grad;
    for (py::handle alpha : alphas) {
        py::object rho = scalar(clipped_logit(to_double(alpha)), device);
        for (py::handle mult : mults) {
            // Multipliers act on beta, hence add in the log: a multiplier of 2 raises log_beta by
            // about 0.693. They must be positive, because math.log raises on zero and on negative
            // values.
            py::object log_beta = scalar(log_beta0 + to_double(log(mult)), device);
            auto [K_ss, K_qs] = unpack2(build_K(rho, log_beta));
            for (py::handle lam : cfg.attr("lam_grid")) {
                const double lam_value = to_double(lam);
                const QueryFit fit = query_fit(krr(K_ss, K_qs, y_s, scalar(lam_value, device), I_ss), y_q);
                // The first candidate is taken without a comparison; later ones must be strictly
                // better.
                if (best && !ranking.better(fit, best->fit)) continue;
                py::dict record;
                record["score"] = fit.score;
                record["rho"] = to_double(rho);
                record["log_beta"] = to_double(log_beta);
                record["lam"] = lam_value;
                // The caller's own alpha is recorded unclipped, while rho comes from the clipped
                // value: alpha = 1.0 is stored beside a rho of about 13.8.
                record["alpha"] = alpha;
                best = GridWinner{fit, record};
            }
        }
    }
    // Any empty grid that is scanned leaves no winner. The answer is then None, where coarse_init
    // raises instead.
    if (!best) return py::none();
    return best->record;
}

// -------------------------------------------------------------- adam_fit

struct AdamParameters {
    // The first three are read by query_loss on each step; trained lists the tensors the optimiser
    // may change. A scalar whose channel is off is a constant 0 and stays out of that list.
    py::object theta, rho, log_beta;
    py::list trained;
};

// theta starts where softplus gives the initial ridge: lam = 0.1 gives ln(expm1(0.1)), about
// -2.25. The init record needs 'rho' only with both channels on and 'log_beta' only with RBF on;
// coarse_init's record holds no 'log_beta', so the caller has to add it.
AdamParameters adam_parameters(qv::Args& a, bool both, bool use_rbf) {
    py::object init = a["init"], device = a["device"];
    AdamParameters p;
    p.theta = scalar(inv_softplus(to_double(qv::item(init, "lam"))), device, true);
    p.trained.append(p.theta);
    p.rho = both ? scalar(to_double(qv::item(init, "rho")), device, true) : scalar(0.0, device);
    if (both) p.trained.append(p.rho);
    p.log_beta = use_rbf ? scalar(to_double(qv::item(init, "log_beta")), device, true) : scalar(0.0, device);
    if (use_rbf) p.trained.append(p.log_beta);
    // The tree's own tensors are passed, not copies, so the tree holds the trained values once the
    // search ends.
    for (py::handle t : a["tree"].attr("trainable_params")()) p.trained.append(t);
    return p;
}

// Mean squared query error of the ridge predictor at the current values;
// gradients reach theta, rho, log_beta and any soft-tree tensor build_K reads.
py::object query_loss(qv::Args& a, const AdamParameters& p) {
    // The kernels are rebuilt at each call because backward frees the graph and the parameters
    // have moved since. Softplus keeps the ridge positive for any theta, so the optimiser needs no
    // bound.
    py::object lam = softplus(p.theta);
    auto [K_ss, K_qs] = unpack2(a["build_K"](p.rho, p.log_beta));
    py::object err = krr(K_ss, K_qs, a["y_s"], lam, a["I_ss"]) - a["y_q"];
    return (err * err).attr("mean")();
}

// The returned values are those after the last step; no step is compared with an earlier one. With
// zero steps the initial values come back, rounded to float32.
py::dict adam_fit(qv::Args& a) {
    py::object cfg = a["cfg"];
    const bool use_xgb = qv::truthy(a["use_xgb"]), use_rbf = qv::truthy(a["use_rbf"]);
    const bool both = use_xgb && use_rbf;
    AdamParameters p = adam_parameters(a, both, use_rbf);
    py::object opt = torch().attr("optim").attr("Adam")(p.trained, "lr"_a = cfg.attr("adam_lr"));
    // Gradients on whatever the caller's mode: a fit run under no_grad trains too.
    qv::with_context(torch().attr("enable_grad")(), [&] {
        // Python's range takes whole numbers and raises a TypeError for a float; a negative count
        // simply runs no step.
        for (py::handle step : qv::import("builtins").attr("range")(cfg.attr("adam_steps"))) {
            (void)step;
            // Gradients accumulate in torch, so without this reset each step would also follow the
            // gradients of the steps before it.
            opt.attr("zero_grad")();
            query_loss(a, p).attr("backward")();
            opt.attr("step")();
        }
        return py::none();
    });
    NoGrad no_grad;
    py::dict record;
    record["rho"] = to_double(p.rho);
    record["log_beta"] = to_double(p.log_beta);
    record["lam"] = to_double(softplus(p.theta));
    // With both channels the weight is sigmoid(rho), so rho = 0 means 0.5. With one channel the
    // exact 1.0 or 0.0 is reported, although rho itself then stays at 0.
    record["alpha"] = both ? to_double(torch().attr("sigmoid")(p.rho)) : (use_xgb ? 1.0 : 0.0);
    return record;
}

// -------------------------------------------------------------- coarse_init

double clipped_alpha(double a) { return std::min(std::max(a, 0.001), 0.999); }

// Scans mixture weight and ridge with the bandwidth held at log_beta0, so it needs one kernel pair
// per weight. Its record can seed adam_fit.
py::dict coarse_init(qv::Args& a) {
    py::object build_K = a["build_K"], y_s = a["y_s"], I_ss = a["I_ss"], y_q = a["y_q"], device = a["device"];
    const bool use_xgb = qv::truthy(a["use_xgb"]), use_rbf = qv::truthy(a["use_rbf"]);
    const bool both = use_xgb && use_rbf;
    py::list alphas = candidate_alphas(a["alpha_grid"], use_xgb, use_rbf);
    const double log_beta0 = to_double(a["log_beta0"]);
    const Ranking ranking(y_q);
    struct Winner {
        QueryFit fit;
        double alpha, lam;
    };
    std::optional<Winner> best;
    NoGrad no_grad;
    for (py::handle alpha : alphas) {
        // This range is narrower than clipped_logit's own: a weight of 1.0 becomes 0.999 and rho
        // about 6.9, where the sigmoid's slope is near 0.001 rather than 1e-6, so a gradient
        // search started there can still move it.
        const double clipped = clipped_alpha(to_double(alpha));
        auto [K_ss, K_qs] = unpack2(build_K(scalar(clipped_logit(clipped), device), scalar(log_beta0, device)));
        for (py::handle lam : a["lam_grid"]) {
            const double lam_value = to_double(lam);
            const QueryFit fit = query_fit(krr(K_ss, K_qs, y_s, scalar(lam_value, device), I_ss), y_q);
            if (!best || ranking.better(fit, best->fit)) best = Winner{fit, clipped, lam_value};
        }
    }
    if (!best)
        qv::raise(PyExc_TypeError,
                  "coarse_init scanned no candidate: lam_grid is empty (or alpha_grid, with both channels on); "
                  "pass at least one value in each");
    py::dict record;
    // With one channel the scan says nothing about mixing, so rho comes from alpha_init (0.9 gives
    // ln 9, about 2.2). The 'alpha' entry still reports the scanned weight, 0.999 or 0.001, and is
    // then not sigmoid(rho).
    record["rho"] = both ? clipped_logit(best->alpha) : clipped_logit(clipped_alpha(to_double(a["alpha_init"])));
    record["lam"] = best->lam;
    record["alpha"] = best->alpha;
    return record;
}

}  // namespace

QV_MODULE(kModule) {
    m.doc("Grid and ADAM searches of the classic fused-kernel base kernel on the held-out query.");
    // This binding has to stay: krr looks krr_solve up as an attribute of this module at each
    // call.
    m.bind_from("quorvel.models.fusekernel._impl.heads", "krr_solve");
    m.def(
        "_logit", "p", [](qv::Args& a) { return clipped_logit(to_double(a["p"])); },
        "ln(p / (1 - p)) of float(p) clipped into [1e-6, 0.999999].");
    m.def(
        "inv_softplus", "y", [](qv::Args& a) { return inv_softplus(to_double(a["y"])); },
        "ln(expm1(max(float(y), 1e-6))): the value whose softplus is y (+inf past ~709.78).");
    m.def("r2_std", "pred, y", r2_std,
          "1 - sum((pred - y)^2) / sum((y - mean(y))^2) over the flattened tensors, in their dtype;\n"
          "-inf (or NaN) for a constant y.");
    m.def("coarse_init",
          "build_K, log_beta0, y_s, I_ss, y_q, lam_grid, alpha_grid, use_xgb, use_rbf, device, alpha_init=0.9",
          coarse_init,
          "Scan of mixture weight (clipped into [0.001, 0.999]) and ridge at the median bandwidth.\n"
          "Returns {'rho', 'lam', 'alpha'}; the first best query candidate wins (query R^2, or the\n"
          "query SSE when the query target is constant).");
    m.def("grid_fit", "build_K, y_s, I_ss, y_q, cfg, log_beta0, use_xgb, use_rbf, device", grid_fit,
          "Exhaustive search over (alpha, beta-mult, lambda). Returns learned scalars.\n\n"
          "Alpha outermost, multiplier, ridge innermost; the first best candidate wins by query R^2\n"
          "(by query SSE when the query target is constant, where every R^2 is -inf or NaN). The\n"
          "record is {'score', 'rho', 'log_beta', 'lam', 'alpha'}; None when nothing was scored.");
    m.def("adam_fit", "build_K, tree, y_s, I_ss, y_q, cfg, init, use_xgb, use_rbf, device", adam_fit,
          "cfg.adam_steps Adam steps (lr cfg.adam_lr) on the mean squared query error over\n"
          "theta (lam = softplus(theta)), rho (both channels), log_beta (RBF) and the tree's\n"
          "trainable tensors, trained in place. Returns {'rho', 'log_beta', 'lam', 'alpha'}.");
}

}  // namespace quorvel::models::fusekernel::_impl::fit
