// quorvel.models.fusekernel._impl.general: the general fusion road of the
// fused-kernel model: the kernel channels and their construction, the
// convex weight candidates, the weight-and-ridge selectors, the softmax
// temperature, the fit driver and the chunked prediction. Torch and numpy
// calls (their LAPACK does the factorisations); the tree blocks come from
// the native co-membership kernel of `trees`.
#include "prelude.hpp"

#include "_skm/torch_steps.hpp"
#include "query_fit.hpp"
#include "general_docs.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::models::fusekernel::_impl::general {

namespace {

using namespace quorvel::models::fusekernel::skm_steps;
using query_fit::query_fit;
using query_fit::QueryFit;

// The selectors, channel classes and build_channels are looked up through this module by name at
// run time, so the names registered at the end must match the strings used in select_weights,
// build_channels and fit_general.
constexpr const char* kModule = "quorvel.models.fusekernel._impl.general";
constexpr qv::ThisModule self_module{kModule};
// Starting score of the scans: plus infinity where the smallest value wins, minus infinity where
// the largest does, so any finite score beats it.
constexpr double kInf = std::numeric_limits<double>::infinity();

py::object kernel_op(const char* name) { return qv::import("quorvel.models.fusekernel._impl.kernels").attr(name); }
py::object head_op(const char* name) { return qv::import("quorvel.models.fusekernel._impl.heads").attr(name); }
py::object float32() { return torch().attr("float32"); }
py::object float64() { return torch().attr("float64"); }

// operator.index(v): whole numbers only, a float is a TypeError.
long long whole(py::handle v) { return qv::steal_checked(PyNumber_Index(v.ptr())).cast<long long>(); }

// ---------------------------------------------------------------- weight candidates

// Compositions of `total` into `parts` parts in ascending lexicographic
// order. The successor of c: the rightmost j < parts - 1 whose tail c[j+1..]
// is not empty takes one more unit, and the rest of that tail moves to the
// last part.
class Compositions {
public:
    // Starts at the lexicographically first composition, the whole total in the last part. At
    // least one part is required, since back() of an empty vector is undefined; compositions_of
    // checks this for callers' input. A total of 2 in 3 parts then runs (0,0,2), (0,1,1), (0,2,0),
    // (1,0,1), (1,1,0), (2,0,0).
    Compositions(long long total, long long parts) : c_(static_cast<std::size_t>(parts), 0) { c_.back() = total; }

    // Hands out a copy and moves on at once, so the state is one composition ahead of the caller.
    // After the last one every further call returns nullopt.
    std::optional<std::vector<long long>> next() {
        if (done_) return std::nullopt;
        std::vector<long long> current = c_;
        advance();
        return current;
    }

private:
    void advance() {
        long long tail = 0;
        // Walks leftwards from the last part but one. For (0,2,0) the tail after index 1 is 0, so
        // that index is skipped; at index 0 the tail is 2 and the result is (1,0,1). With a single
        // part the loop body does not run and the walk ends after one composition.
        for (std::size_t j = c_.size() - 1; j-- > 0;) {
            tail += c_[j + 1];
            if (tail == 0) continue;
            c_[j] += 1;
            // The middle parts are emptied and the last part takes the tail less the unit just
            // moved, so the sum stays at the total and the step is the smallest one upwards.
            for (std::size_t k = j + 1; k + 1 < c_.size(); ++k) c_[k] = 0;
            c_.back() = tail - 1;
            return;
        }
        // No tail held anything, so the whole total sits in the first part: that was the last
        // composition.
        done_ = true;
    }

    std::vector<long long> c_;
    bool done_ = false;
};

// Runs when the generator is requested, not at its first item, so bad arguments raise at the call.
// The walk is shared so that the generator's callable can be copied and still advance one common
// state.
std::shared_ptr<Compositions> compositions_of(long long total, long long parts) {
    if (parts < 1)
        qv::raise(PyExc_ValueError, "parts must be at least 1, got " + std::to_string(parts) +
                                        ": a composition needs one part or more");
    if (total < 0)
        qv::raise(PyExc_ValueError, "total must be at least 0, got " + std::to_string(total) +
                                        ": only non-negative totals have compositions");
    return std::make_shared<Compositions>(total, parts);
}

py::tuple as_tuple(const std::vector<long long>& c) {
    py::tuple out(c.size());
    for (std::size_t i = 0; i < c.size(); ++i) out[i] = py::int_(c[i]);
    return out;
}

// Turns whole units into weights: (1, 0, 3) with res = 4 gives (0.25, 0, 0.75). Since the parts
// sum to res, the weights sum to 1 up to rounding.
py::array_t<double> grid_point(const std::vector<long long>& c, long long res) {
    py::array_t<double> point(static_cast<py::ssize_t>(c.size()));
    double* p = point.mutable_data();
    for (std::size_t i = 0; i < c.size(); ++i) p[i] = static_cast<double>(c[i]) / static_cast<double>(res);
    return point;
}

// Each call starts its own walk, owned by the generator through the captured pointer; nullopt ends
// the Python iteration.
py::object compositions(qv::Args& a) {
    auto walk = compositions_of(whole(a["total"]), whole(a["parts"]));
    return qv::make_generator("_compositions", [walk](py::handle) -> std::optional<py::object> {
        std::optional<std::vector<long long>> c = walk->next();
        if (!c) return std::nullopt;
        return py::object(as_tuple(*c));
    });
}

// Rejects zero before grid_point would divide by it, and negative values, which have no grid.
long long checked_resolution(py::handle res) {
    const long long r = whole(res);
    if (r < 1) qv::raise(PyExc_ValueError, "res must be at least 1, got " + std::to_string(r) + ": the grid steps by 1/res");
    return r;
}

// Points come in the order of the compositions, so the first one puts all the weight on the last
// channel and the final one all on channel 0.
py::object simplex_grid(qv::Args& a) {
    const long long res = checked_resolution(a["res"]);
    auto walk = compositions_of(res, whole(a["C"]));
    return qv::make_generator("_simplex_grid", [walk, res](py::handle) -> std::optional<py::object> {
        std::optional<std::vector<long long>> c = walk->next();
        if (!c) return std::nullopt;
        return py::object(grid_point(*c, res));
    });
}

// Finds the finest grid that fits the cap. A grid of resolution r over C channels has comb(r + C -
// 1, C - 1) points, so the loop tests the count at res + 1 and stops when that would be too many.
// For C = 3 and cap = 60, resolution 9 has 55 points and 10 has 66, so the result is 9.
long long grid_res(long long C, py::handle cap) {
    // With one channel the binomial is 1 at every resolution, so the loop would not end for a cap
    // of 1 or more.
    if (C < 2)
        qv::raise(PyExc_ValueError, "C must be at least 2, got " + std::to_string(C) +
                                        ": one channel has a one-point grid at every resolution");
    // Python's integers are used for the count because a binomial of many channels could overflow
    // a 64-bit integer.
    py::object comb = qv::import("math").attr("comb");
    long long res = 1;
    while (!qv::greater(comb(py::int_(res + C), py::int_(C - 1)), cap)) ++res;
    // At least 2 even when that breaks the cap: for C = 11 and cap = 60 the answer is 2, whose
    // grid has 66 points.
    return std::max(res, 2LL);
}

// The order of this list settles ties, because the selectors keep the earliest of equal scores.
// The cap is read only for three or more channels, and it bounds the grid, not the extra points
// added after it.
py::list weight_candidates(long long C, py::handle fusion_cap) {
    if (C < 1) qv::raise(PyExc_ValueError, "C must be at least 1, got " + std::to_string(C) + ": pass the channel count");
    py::list cands;
    if (C == 1) {
        cands.append(grid_point({1}, 1));
        return cands;
    }
    if (C == 2) {
        // Two channels get a fixed line of 21 points in steps of 0.05, from (1, 0) to (0, 1), so
        // ties here favour channel 0.
        py::array_t<double> ts = qv::np().attr("linspace")(0.0, 1.0, 21);
        for (py::ssize_t i = 0; i < ts.size(); ++i) {
            py::array_t<double> w(2);
            w.mutable_data()[0] = 1.0 - ts.at(i);
            w.mutable_data()[1] = ts.at(i);
            cands.append(w);
        }
        return cands;
    }
    const long long res = grid_res(C, fusion_cap);
    Compositions walk(res, C);
    while (std::optional<std::vector<long long>> c = walk.next()) cands.append(grid_point(*c, res));
    // The single-channel vectors are already corners of the grid; as repeats they tie with the
    // earlier entry and cannot replace it.
    py::object eye = qv::np().attr("eye")(py::int_(C), "dtype"_a = qv::np().attr("float64"));
    for (long long c = 0; c < C; ++c) cands.append(at(eye, c));
    // Equal weights are a new point unless C divides res: for C = 4 at resolution 5 the grid steps
    // by 0.2 and misses 0.25. Three channels at cap 60 give 55 + 3 + 1 = 59 entries.
    cands.append(qv::np().attr("full")(py::int_(C), 1.0 / static_cast<double>(C)));
    return cands;
}

// The float64 unit vector of channel 0: the fall-back weights of every grid selector.
py::object first_channel(long long C) {
    // Selectors start from this vector and return it when no candidate has a score that beats the
    // infinite starting value, for example when every score is NaN.
    return at(qv::np().attr("eye")(py::int_(C), "dtype"_a = qv::np().attr("float64")), 0);
}

// ---------------------------------------------------------------- query-fold selectors

struct FusedPair {
    // Support-to-support and query-to-support kernels mixed with the same weights; the ridge solve
    // needs the two to match.
    py::object K_ss, K_qs;
};

FusedPair fuse(py::handle blocks_ss, py::handle blocks_qs, py::handle w, py::handle device) {
    py::object wt = torch().attr("as_tensor")(w, "dtype"_a = float32(), "device"_a = device);
    return {kernel_op("mix_n")(blocks_ss, wt), kernel_op("mix_n")(blocks_qs, wt)};
}

// The ridge goes to float32 like the fused kernels, so the solve does not mix precisions.
py::object ridge_tensor(py::handle lam, py::handle device) {
    return torch().attr("tensor")(to_double(lam), "dtype"_a = float32(), "device"_a = device);
}

py::object krr(const FusedPair& K, py::handle y_s, py::handle lam, py::handle I_ss, py::handle device) {
    return head_op("krr_solve")(K.K_ss, K.K_qs, y_s, ridge_tensor(lam, device), I_ss);
}

// Compares the extremes exactly rather than summing squared deviations, so rounding in a mean
// plays no part in the answer.
bool has_spread(py::handle y) { return !qv::equals(y.attr("max")(), y.attr("min")()); }

// Scores one given pair of weights and ridge without any search, along the same path of fuse,
// solve and query_fit that select_query uses.
py::object krr_query_r2(qv::Args& a) {
    FusedPair K = fuse(a["blocks_ss"], a["blocks_qs"], a["w"], a["device"]);
    return py::float_(query_fit(krr(K, a["y_s"], a["lam"], a["I_ss"], a["device"]), a["y_q"]).score);
}

// The best (score, weights, ridge) of a scan; replaced only on a strictly
// greater score, so ties keep the earliest pair and NaN never wins.
struct BestPair {
    // Starts at minus infinity together with fall-back weights and ridge, so a result exists even
    // if no offer is accepted.
    double score;
    py::object weights, ridge;

    void offer(double candidate, py::handle w, py::handle lam) {
        // Written as a negated comparison because any comparison with NaN is false: a NaN
        // candidate lands in the return. A candidate of minus infinity is turned away too, as it
        // is not greater than the start.
        if (!(candidate > score)) return;
        score = candidate;
        // Takes its own reference, since the handle belongs to the candidate list that goes away
        // when the scan ends.
        weights = py::reinterpret_borrow<py::object>(w);
        ridge = py::float_(to_double(lam));
    }
    py::tuple result() const { return py::make_tuple(weights, ridge); }
};

// Reads the first ridge before anything is scored, so lam_grid must hold at least one value.
BestPair initial_pair(py::handle blocks_ss, py::handle lam_grid) {
    py::object first_lam = at(lam_grid, 0);
    return {-kInf, first_channel(static_cast<long long>(py::len(blocks_ss))), first_lam};
}

py::list candidates_for(py::handle blocks, py::handle fusion_cap) {
    return weight_candidates(static_cast<long long>(py::len(blocks)), fusion_cap);
}

// Fuses once per weight vector and solves once per ridge: 59 candidates with 10 ridges cost 59
// fusions and 590 solves. Weights are the outer loop, so a tie goes to the earlier weights first
// and then to the earlier ridge.
py::object select_query(qv::Args& a) {
    py::object blocks_ss = a["blocks_ss"], blocks_qs = a["blocks_qs"], y_s = a["y_s"], y_q = a["y_q"];
    py::object I_ss = a["I_ss"], lam_grid = a["lam_grid"], device = a["device"];
    BestPair best = initial_pair(blocks_ss, lam_grid);
    // Constant query targets leave R2 undefined; the query SSE ranks the
    // pairs as R2 does whenever it is defined.
    const bool spread = has_spread(y_q);
    for (py::handle w : candidates_for(blocks_ss, a["fusion_cap"])) {
        FusedPair K = fuse(blocks_ss, blocks_qs, w, device);
        for (py::handle lam : lam_grid) {
            const QueryFit fit = query_fit(krr(K, y_s, lam, I_ss, device), y_q);
            // The error is negated because offer looks for the greatest value: errors of 3 and 5
            // become -3 and -5, and the first wins.
            best.offer(spread ? fit.score : -fit.sse, w, lam);
        }
    }
    return best.result();
}

// The share of rows whose highest score sits at the true class, for instance 0.75 for three hits
// in four. The comparison gives booleans, which have to become floats before a mean can be taken.
double accuracy(py::handle scores, py::handle truth) {
    py::object hits = qv::rich_compare(scores.attr("argmax")("dim"_a = 1), truth, Py_EQ);
    return to_double(hits.attr("to")(float32()).attr("mean")());
}

// Follows select_query but scores by accuracy. Accuracy moves in steps of one over the number of
// rows, so ties are common and the order of the candidates and of lam_grid often decides.
py::object select_query_clf(qv::Args& a) {
    py::object blocks_ss = a["blocks_ss"], blocks_qs = a["blocks_qs"], y_s = a["y_s"], y_q = a["y_q"];
    py::object I_ss = a["I_ss"], lam_grid = a["lam_grid"], device = a["device"];
    // The query targets are one-hot rows, so the column of the maximum is the class index.
    py::object truth = y_q.attr("argmax")("dim"_a = 1);
    BestPair best = initial_pair(blocks_ss, lam_grid);
    for (py::handle w : candidates_for(blocks_ss, a["fusion_cap"])) {
        FusedPair K = fuse(blocks_ss, blocks_qs, w, device);
        for (py::handle lam : lam_grid) best.offer(accuracy(krr(K, y_s, lam, I_ss, device), truth), w, lam);
    }
    return best.result();
}

// Creates the leaf tensor an optimiser updates in place; the selectors read their result from that
// same tensor after the loop.
py::object trainable(py::object value, py::handle dtype, py::handle device) {
    return torch().attr("tensor")(value, "dtype"_a = dtype, "device"_a = device, "requires_grad"_a = true);
}

// Both tensors share one learning rate.
py::object adam_over(py::handle first, py::handle second, py::handle lr) {
    return torch().attr("optim").attr("Adam")(py::make_tuple(first, second), "lr"_a = lr);
}

// `steps` Adam steps on the query MSE of the softmax-weighted kernels and
// the softplus ridge; gradients on whatever the caller's mode.
void refine_by_query(qv::Args& a, py::handle logits, py::handle theta, long long steps) {
    // One optimiser lives through all steps, because Adam carries running moments from step to
    // step.
    py::object opt = adam_over(logits, theta, a["lr"]);
    py::object blocks_ss = a["blocks_ss"], blocks_qs = a["blocks_qs"], y_q = a["y_q"];
    qv::with_context(torch().attr("enable_grad")(), [&] {
        for (long long step = 0; step < steps; ++step) {
            opt.attr("zero_grad")();
            // Softmax keeps the weights positive with sum 1 and softplus keeps the ridge positive,
            // so plain gradient steps on unbounded numbers cannot leave the allowed range.
            py::object w = torch().attr("softmax")(logits, 0);
            py::object lam = softplus(theta);
            py::object K_ss = kernel_op("mix_n")(blocks_ss, w), K_qs = kernel_op("mix_n")(blocks_qs, w);
            py::object residual = head_op("krr_solve")(K_ss, K_qs, a["y_s"], lam, a["I_ss"]) - y_q;
            (residual * residual).attr("mean")().attr("backward")();
            opt.attr("step")();
        }
        return py::none();
    });
}

// Starts from a given pair of weights and ridge, refines it and returns the values after the last
// step, without checking that the loss fell below the starting one.
py::object select_adam(qv::Args& a) {
    py::object device = a["device"];
    // The floor is needed because ln 0 is minus infinity, a logit from which no finite step
    // returns. Softmax undoes the logarithm up to scale: (1, 0) becomes logits (0, -13.8) and
    // weights of about (0.999999, 1e-6), so a channel given zero can still grow.
    py::object floored = qv::np().attr("maximum")(qv::np().attr("asarray")(a["init_w"], "dtype"_a = "float64"), 1e-06);
    py::object logits = trainable(qv::np().attr("log")(floored), float32(), device);
    // Same floor for the ridge: the inverse softplus of 0 would be minus infinity.
    const double lam0 = std::max(to_double(a["init_lam"]), 1e-06);
    py::object theta = trainable(py::float_(inverse_softplus(lam0)), float32(), device);
    refine_by_query(a, logits, theta, whole(a["steps"]));
    NoGrad off;
    py::object w = torch().attr("softmax")(logits, 0).attr("detach")().attr("cpu")().attr("numpy")();
    return py::make_tuple(w, py::float_(to_double(softplus(theta))));
}

// ---------------------------------------------------------------- marginal likelihood

std::string shown(double v) {
    // Short form for the error message: ten-fold steps from 1e-6 do not land exactly on 0.1 in
    // binary, and %g prints the rounded 0.1.
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// Lower Cholesky factor of Kw + jit I for jit = 1e-6, 1e-5, ..., 0.1, the
// first that succeeds. Six failures end the selection with a RuntimeError
// chained to the last one.
py::object jittered_factor(py::handle Kw, py::handle In, long long step, long long steps) {
    // The jitter is added to the matrix that already contains the ridge and starts again at 1e-6
    // on each call. step is zero-based and shown one higher in the message.
    py::object cholesky = torch().attr("linalg").attr("cholesky");
    std::optional<py::error_already_set> failure;
    // tried remembers the jitter that failed last, as jit itself has already grown ten-fold once
    // more when the loop ends.
    double jit = 1e-06, tried = jit;
    for (int attempt = 0; attempt < 6; ++attempt, jit *= 10.0) {
        try {
            return cholesky(Kw + num(jit) * In);
        } catch (py::error_already_set& e) {
            // Only ordinary exceptions count as a failed factorisation; KeyboardInterrupt and
            // SystemExit do not derive from Exception and pass straight up.
            if (!e.matches(PyExc_Exception)) throw;
            failure.emplace(std::move(e));
            tried = jit;
        }
    }
    qv::raise_from(*failure, PyExc_RuntimeError,
                   "_select_nlml step " + std::to_string(step + 1) + " of " + std::to_string(steps) +
                       ": the fused support kernel plus ridge could not be factorised with any jitter from 1e-06 to " +
                       shown(tried) +
                       "; the kernel blocks hold non-finite values or are far from positive semidefinite (check the "
                       "channel blocks, or pick another fit_method)");
}

struct Marginal {
    // The inputs that stay the same over all optimiser steps, converted once: channel blocks,
    // target column and identity, in float64.
    py::list Bd;
    py::object y, In;
    long long n = 0, ncol = 1;
};

Marginal marginal_inputs(py::handle blocks_ss, py::handle y_s, py::handle device) {
    Marginal m;
    for (py::handle b : blocks_ss) m.Bd.append(b.attr("to")(float64()));
    // All target entries become one column, so ncol is 1 and n is their total number, which must
    // equal the size of the blocks.
    m.y = y_s.attr("reshape")(-1, 1).attr("to")("dtype"_a = float64(), "device"_a = device);
    py::tuple shape(m.y.attr("shape"));
    m.n = shape[0].cast<long long>();
    m.ncol = shape[1].cast<long long>();
    m.In = torch().attr("eye")(m.n, "dtype"_a = float64(), "device"_a = device);
    return m;
}

// (0.5 y^T alpha + ncol sum ln L_ii) / (n ncol) for L L^T alpha = y.
py::object nlml_loss(const Marginal& m, py::handle L) {
    // Solves with the factor instead of inverting the matrix; the factor is lower triangular,
    // which is what cholesky_solve expects by default.
    py::object alpha = torch().attr("cholesky_solve")(m.y, L);
    py::object fit = num(0.5) * (m.y * alpha).attr("sum")();
    // ln det of L L^T is twice the sum of ln L_ii, so the 0.5 and the 2 cancel. For a 1 x 1 matrix
    // 4 with y = 2: L = 2, alpha = 0.5, the fit term is 0.5, the log term ln 2 and the loss about
    // 1.19. The constant with 2 pi is left out, as it does not move the minimum.
    py::object logdet = num(0.5 * static_cast<double>(m.ncol) * 2.0) *
                        torch().attr("log")(torch().attr("diagonal")(L)).attr("sum")();
    return (fit + logdet) / num(static_cast<double>(m.n * m.ncol));
}

// Needs support data only: weights and ridge are trained together on the marginal likelihood, with
// no candidate grid. The result is the state after the last step.
py::object select_nlml(qv::Args& a) {
    py::object device = a["device"];
    const Marginal m = marginal_inputs(a["blocks_ss"], a["y_s"], device);
    // Equal logits start every channel at the same weight, 1/3 each for three channels.
    py::object logits = torch().attr("zeros")(py::len(m.Bd), "dtype"_a = float64(), "device"_a = device,
                                               "requires_grad"_a = true);
    py::object rho = trainable(py::float_(inverse_softplus(0.1)), float64(), device);
    py::object opt = adam_over(logits, rho, a["lr"]);
    const long long steps = whole(a["steps"]);
    qv::with_context(torch().attr("enable_grad")(), [&] {
        for (long long step = 0; step < steps; ++step) {
            opt.attr("zero_grad")();
            py::object w = torch().attr("softmax")(logits, 0);
            // The added 1e-6 is a floor under the ridge, as softplus tends to 0 for very negative
            // rho. The return value adds the same amount, so the caller gets the ridge that was
            // trained; the extra jitter of a factorisation is not part of it.
            py::object lam = softplus(rho) + num(1e-06);
            py::object Kw = kernel_op("mix_n")(m.Bd, w) + lam * m.In;
            nlml_loss(m, jittered_factor(Kw, m.In, step, steps)).attr("backward")();
            opt.attr("step")();
        }
        return py::none();
    });
    NoGrad off;
    py::object w = torch().attr("softmax")(logits, 0).attr("detach")().attr("cpu")().attr("numpy")();
    return py::make_tuple(w, py::float_(to_double(softplus(rho)) + 1e-06));
}

// ---------------------------------------------------------------- exact leave-one-out

py::tuple loo_sweep(py::handle theta, py::handle V, py::handle Vty, py::handle y, py::handle lam_grid) {
    // Works on K = V diag(theta) V^T, so a new ridge costs matrix-vector products instead of a
    // factorisation. The squares of V give the diagonal of the hat matrix: leverage_i = sum over k
    // of V_ik^2 g_k.
    py::object V2 = V * V;
    double best = kInf;
    py::object ridge = py::none();
    for (py::handle lam : lam_grid) {
        // The share of each eigen-direction that the ridge fit keeps: theta = 3 with lam = 1 keeps
        // 0.75. Ridges should be positive, since a zero eigenvalue with a zero ridge is 0 / 0.
        py::object g = theta / (theta + lam);
        py::object fitted = matmul(V, g * Vty);
        py::object leverage = matmul(V2, g);
        // Leave-one-out errors without refitting: a target of 3 fitted as 2 with leverage 0.5 was
        // predicted with an error of 1 / 0.5 = 2. The clamp avoids a division by zero for a row
        // that determines its own fit.
        py::object e = (y - fitted) / (num(1.0) - leverage).attr("clamp_min")(1e-06);
        const double mse = to_double((e * e).attr("mean")());
        if (mse < best) {
            best = mse;
            ridge = py::float_(to_double(lam));
        }
    }
    // The ridge stays None when no error was finite; the infinite score then loses in select_oof
    // and its fall-back pair stands.
    return py::make_tuple(py::float_(best), ridge);
}

py::list float64_blocks(py::handle blocks) {
    py::list Bd;
    for (py::handle b : blocks) Bd.append(b.attr("to")(float64()));
    return Bd;
}

// Scores weights on the support alone, without query rows. Each weight vector needs one
// eigendecomposition, by far the dearest step, and loo_sweep then tries every ridge on it.
py::object select_oof(qv::Args& a) {
    py::object device = a["device"], lam_grid = a["lam_grid"];
    py::list Bd = float64_blocks(a["blocks_ss"]);
    py::object y = a["y_s"].attr("reshape")(-1).attr("to")("dtype"_a = float64(), "device"_a = device);
    double best = kInf;
    py::object weights = first_channel(static_cast<long long>(py::len(Bd))), ridge = at(lam_grid, 0);
    for (py::handle w : candidates_for(Bd, a["fusion_cap"])) {
        py::object wt = torch().attr("as_tensor")(w, "dtype"_a = float64(), "device"_a = device);
        py::tuple eig = torch().attr("linalg").attr("eigh")(kernel_op("mix_n")(Bd, wt));
        // A kernel matrix has no negative eigenvalues, but rounding can produce slightly negative
        // ones; without the clamp theta + lam could come near zero for the smallest ridges.
        py::object theta = py::object(eig[0]).attr("clamp_min")(0.0), V = eig[1];
        py::tuple swept = loo_sweep(theta, V, matmul(V.attr("T"), y), y, lam_grid);
        const double mse = swept[0].cast<double>();
        if (mse < best) {
            best = mse;
            // Weights and ridge are replaced together, because the ridge was the best one for
            // exactly these weights.
            weights = py::reinterpret_borrow<py::object>(w);
            ridge = swept[1];
        }
    }
    return py::make_tuple(weights, ridge);
}

// ---------------------------------------------------------------- GCV and SURE

// A float64 host array of a tensor (or anything torch converts).
py::object host_float64(py::handle x) {
    return torch().attr("as_tensor")(x).attr("detach")().attr("to")("device"_a = "cpu", "dtype"_a = float64()).attr(
        "numpy")();
}

struct Sweep {
    // Best ridge of one spectrum with the numbers behind its score. Until found is set, ridge is
    // None and the score is infinite, so an empty result loses any comparison.
    double score = kInf;
    py::object ridge = py::none();
    double rss = 0.0, df = 0.0;
    long long n = 0;
    bool found = false;

    py::object summary() const {
        if (!found) return py::none();
        py::dict s;
        s["rss"] = rss;
        s["df"] = df;
        s["n"] = n;
        return s;
    }
};

// rss = sum (lam / (theta + lam))^2 c2 and df = sum theta / (theta + lam)
// per ridge, on plain doubles; the best strictly smaller score wins.
Sweep lam_sweep(py::handle theta_in, py::handle c2_in, long long n, py::handle lam_grid, bool gcv, double sigma2) {
    using F64 = py::array_t<double, py::array::c_style | py::array::forcecast>;
    F64 theta = F64::ensure(theta_in), c2 = F64::ensure(c2_in);
    if (!theta || !c2) throw py::error_already_set();
    // The loop below reads both arrays through raw pointers up to theta's size, so unequal lengths
    // have to be stopped here.
    if (theta.size() != c2.size())
        qv::raise(PyExc_ValueError, "theta has " + std::to_string(theta.size()) + " values and c2 " +
                                        std::to_string(c2.size()) + ": pass one squared coordinate per eigenvalue");
    const double* th = theta.data();
    const double* cc = c2.data();
    const double rows = static_cast<double>(n);
    Sweep best;
    for (py::handle lam_obj : lam_grid) {
        const double lam = to_double(lam_obj);
        double rss = 0.0, df = 0.0;
        for (py::ssize_t i = 0; i < theta.size(); ++i) {
            // A ridge fit leaves the fraction lam / (theta + lam) of each target coordinate
            // unexplained. For theta = (3, 0), c2 = (16, 4) and lam = 1 the shares are 0.25 and 1,
            // so rss = 1 + 4 = 5 and df = 0.75.
            const double shrink = lam / (th[i] + lam);
            rss += shrink * shrink * cc[i];
            df += th[i] / (th[i] + lam);
        }
        const double one_minus = 1.0 - df / rows;
        // With those numbers and n = 2, GCV gives 2.5 / 0.625^2 = 6.4, and SURE with sigma2 = 1
        // gives 2.5 + 0.75 - 1 = 2.25. The 1e-12 keeps the GCV denominator above zero when df
        // reaches n.
        const double score = gcv ? (rss / rows) / (one_minus * one_minus + 1e-12)
                                 : rss / rows + 2.0 * sigma2 * df / rows - sigma2;
        if (score < best.score) best = {score, py::float_(lam), rss, df, n, true};
    }
    return best;
}

// Turns a missing variance into a clear error before any score is computed from it.
double sure_variance(py::handle sigma2) {
    if (sigma2.is_none())
        qv::raise(PyExc_ValueError, "the SURE score needs a noise variance: pass sigma2 as a number "
                                    "(or use the criterion 'sure', which estimates it)");
    return to_double(sigma2);
}

py::object lam_sweep_gcv_sure(qv::Args& a) {
    // Whatever is not "gcv" is scored as SURE and therefore needs sigma2. For GCV the variance is
    // not read and may be None.
    const bool gcv = qv::equals(a["criterion"], "gcv");
    const Sweep s = lam_sweep(a["theta"], a["c2"], whole(a["n"]), a["lam_grid"], gcv, gcv ? 0.0 : sure_variance(a["sigma2"]));
    return py::make_tuple(py::float_(s.score), s.ridge, s.summary());
}

// Clamped eigenvalues and squared target coordinates of one candidate's
// fused kernel: all either criterion needs, so both passes of a SURE
// selection share one decomposition per candidate.
struct Spectrum {
    py::object theta, c2;
};

// Mixes the host blocks with the candidate's weights and needs at least one block, since the first
// one starts the sum. The eigenvectors are orthonormal, so c2 adds up to the squared length of y
// and no later step needs the matrix again.
Spectrum spectrum_of(py::handle w, const py::list& blocks_np, py::handle y) {
    py::object K = at(w, 0) * py::object(blocks_np[0]);
    for (std::size_t c = 1; c < blocks_np.size(); ++c)
        K = K + at(w, static_cast<long long>(c)) * py::object(blocks_np[c]);
    py::tuple eig = qv::np().attr("linalg").attr("eigh")(K);
    // Clamped for the same reason as in select_oof: rounding can push a zero eigenvalue slightly
    // below zero.
    py::object theta = qv::np().attr("maximum")(eig[0], 0.0);
    py::object coords = qv::np().attr("matmul")(py::object(eig[1]).attr("T"), y);
    return {theta, coords * coords};
}

// Keeps the weights beside their spectrum, so the winner can be returned after several passes. One
// entry holds a few short vectors, not an n x n matrix.
struct Candidate {
    py::object weights;
    Spectrum spectrum;
};

// GCV-best fit's residual variance rss / max(n - df, 1), floored at 1e-8.
double pilot_variance(const std::vector<Candidate>& cands, long long n, py::handle lam_grid) {
    // Looks for the best GCV score over all weights and ridges. An rss of 5 with n = 10 and df = 4
    // gives 5 / 6, about 0.83; the lower limit of 1 on n - df stops a nearly saturated fit from
    // inflating the estimate.
    Sweep gbest;
    for (const Candidate& c : cands) {
        Sweep s = lam_sweep(c.spectrum.theta, c.spectrum.c2, n, lam_grid, true, 0.0);
        if (s.score < gbest.score) gbest = s;
    }
    if (!gbest.found)
        qv::raise(PyExc_ValueError,
                  "criterion 'sure' without sigma2 estimates the noise variance from the GCV-best fit, but no weight "
                  "candidate gave a finite GCV score; pass sigma2 (the noise variance of the standardised target) or "
                  "check the support targets and kernel blocks for non-finite values");
    return std::max(gbest.rss / std::max(static_cast<double>(gbest.n) - gbest.df, 1.0), 1e-08);
}

// Decomposes every candidate first and scores afterwards, since the noise estimate has to be known
// before the first SURE score and itself needs all the spectra.
py::object select_gcv_sure(qv::Args& a) {
    py::object blocks = a["blocks_ss"], lam_grid = a["lam_grid"], criterion = a["criterion"];
    py::object y = host_float64(a["y_s"]).attr("reshape")(-1);
    py::list blocks_np;
    for (py::handle b : blocks) blocks_np.append(host_float64(b));
    const long long n = static_cast<long long>(py::len(y));
    std::vector<Candidate> cands;
    for (py::handle w : candidates_for(blocks, a["fusion_cap"]))
        cands.push_back({py::reinterpret_borrow<py::object>(w), spectrum_of(w, blocks_np, y)});
    py::object sigma2 = a["sigma2"];
    const bool gcv = qv::equals(criterion, "gcv");
    // The estimate is made only for "sure" without a given variance. All candidates are then
    // scored with the same value, which keeps their scores comparable.
    if (qv::equals(criterion, "sure") && sigma2.is_none()) sigma2 = py::float_(pilot_variance(cands, n, lam_grid));
    const double s2 = gcv ? 0.0 : sure_variance(sigma2);
    double best = kInf;
    py::object weights = first_channel(static_cast<long long>(py::len(blocks))), ridge = at(lam_grid, 0);
    for (const Candidate& c : cands) {
        Sweep s = lam_sweep(c.spectrum.theta, c.spectrum.c2, n, lam_grid, gcv, s2);
        if (s.score < best) {
            best = s.score;
            weights = c.weights;
            ridge = s.ridge;
        }
    }
    // The third element is the variance in use, estimated or as passed in; fit_general stores it
    // as sigma2_. Under GCV it is handed back untouched.
    return py::make_tuple(weights, ridge, sigma2);
}

// ---------------------------------------------------------------- temperature

// Mean negative log-likelihood of the true classes under softmax(scores / T).
double softmax_nll(py::handle scores, py::handle rows, py::handle yidx, double T) {
    // In float64, so a tiny temperature cannot overflow the float32 scores.
    py::object z = scores.attr("astype")(qv::np().attr("float64")) / num(T);
    // Subtracting the row maximum does not change the softmax but makes the largest exponent 0, so
    // exp cannot overflow and each row sum is at least 1.
    z = z - z.attr("max")("axis"_a = 1, "keepdims"_a = true);
    py::object p = qv::np().attr("exp")(z);
    p = p / p.attr("sum")("axis"_a = 1, "keepdims"_a = true);
    // Picks each row's probability at its true class. The lower clip limits the loss of one row to
    // about 27.6 and avoids the logarithm of zero.
    py::object truth = qv::np().attr("clip")(qv::item(p, py::make_tuple(rows, yidx)), 1e-12, 1.0);
    return -to_double(qv::np().attr("mean")(qv::np().attr("log")(truth)));
}

// The first temperature of `grid` with the strictly smallest loss.
double best_temperature(py::handle grid, py::handle scores, py::handle rows, py::handle yidx) {
    // The first grid value is taken whatever its loss, so the result is a member of any non-empty
    // grid.
    double best_T = 0.0, best_loss = kInf;
    bool first = true;
    for (py::handle t : grid) {
        const double T = to_double(t), loss = softmax_nll(scores, rows, yidx, T);
        if (first || loss < best_loss) {
            best_T = T;
            best_loss = loss;
            first = false;
        }
    }
    return best_T;
}

// Searches in two stages: 80 log-spaced temperatures from about 0.03 to 100, then 60 evenly spaced
// ones around the winner. Neighbours in the first grid differ by a factor of about 1.11, so the
// window from T0 / 1.5 to 1.5 T0 covers several of them on each side; T0 = 3 is refined between 2
// and 4.5.
double fit_temperature(qv::Args& a) {
    py::object scores = qv::np().attr("asarray")(a["scores"], "dtype"_a = qv::np().attr("float64"));
    py::object yidx = qv::np().attr("asarray")(a["yidx"]);
    py::object rows = qv::np().attr("arange")(py::len(yidx));
    const double T0 = best_temperature(qv::np().attr("logspace")(-1.5, 2.0, 80), scores, rows, yidx);
    py::list refine;
    // The coarse winner goes first, so the refinement cannot return a higher loss than it had, and
    // a tie keeps it.
    refine.append(py::float_(T0));
    for (py::handle t : qv::np().attr("linspace")(T0 / 1.5, 1.5 * T0, 60)) refine.append(t);
    return best_temperature(refine, scores, rows, yidx);
}

// ---------------------------------------------------------------- channels

py::object float64_rows(py::handle X) { return qv::np().attr("asarray")(X, "dtype"_a = qv::np().attr("float64")); }

// Constructor arguments become attributes of the same name, which is how the block functions find
// them.
void store(qv::Args& a, std::initializer_list<const char*> names) {
    py::object self = a.self();
    for (const char* name : names) self.attr(name) = a[name];
}

// Both sets of raw rows go through the tree's transform, and the co-membership block is computed
// from the results. The rows are not standardised here, unlike in the RBF channel.
py::object tree_block(qv::Args& a) {
    py::object self = a.self();
    py::object impl = self.attr("tree").attr("impl");
    py::object Za = impl.attr("transform")(float64_rows(a["A_raw"]));
    py::object Zb = impl.attr("transform")(float64_rows(a["B_raw"]));
    return impl.attr("comemb")(Za, Zb, self.attr("device"));
}

// Standardises in float64 and only then rounds to float32, so large raw values do not lose digits
// before the mean is taken off.
py::object rbf_std(py::handle self, py::handle X_raw) {
    py::object Z = self.attr("xs").attr("transform")(float64_rows(X_raw));
    return torch().attr("as_tensor")(Z, "dtype"_a = float32(), "device"_a = self.attr("device"));
}

// Both sides pass through the same scaler, so the squared distances are in the units log_beta
// refers to.
py::object rbf_block(qv::Args& a) {
    py::object self = a.self();
    py::object D = kernel_op("sqd")(rbf_std(self, a["A_raw"]), rbf_std(self, a["B_raw"]));
    return kernel_op("rbf")(D, self.attr("log_beta"));
}

// The raw rows go to the learned kernel as they came, with no cast or scaling at this point.
py::object spectral_block(qv::Args& a) {
    py::object self = a.self();
    return self.attr("sk").attr("gram")(a["A_raw"], a["B_raw"], "device"_a = self.attr("device"));
}

// The three classes share one contract: a name, and block(A_raw, B_raw) on raw rows. The fit and
// the prediction call nothing else on a channel, so a further kind needs just these two.
void define_channels(qv::Module& m) {
    m.cls("_TreeChannel", py::tuple(), docs::kTreeChannel)
        .method("__init__", "self, name, tree, device", [](qv::Args& a) { store(a, {"name", "tree", "device"}); })
        .method("block", "self, A_raw, B_raw", tree_block,
                "float32 (rows of A_raw, rows of B_raw) co-membership block on the channel's device.")
        .build(m);
    m.cls("_RBFChannel", py::tuple(), docs::kRBFChannel)
        .method("__init__", "self, name, xs, log_beta, device",
                [](qv::Args& a) { store(a, {"name", "xs", "log_beta", "device"}); })
        .method("_std", "self, X_raw", [](qv::Args& a) { return rbf_std(a.self(), a["X_raw"]); },
                "xs.transform of the rows as a float32 tensor on the channel's device.")
        .method("block", "self, A_raw, B_raw", rbf_block,
                "float32 block rbf(sqd(_std(A_raw), _std(B_raw)), log_beta).")
        .build(m);
    m.cls("_SpectralChannel", py::tuple(), docs::kSpectralChannel)
        .method("__init__", "self, name, sk, device", [](qv::Args& a) { store(a, {"name", "sk", "device"}); })
        .method("block", "self, A_raw, B_raw", spectral_block,
                "sk.gram(A_raw, B_raw, device=device): the learned kernel between the raw rows.")
        .build(m);
}

struct SupportRows {
    py::object si, X, y;  // support positions, their rows of X_raw and raw targets, in `si` order
};

// Rows and targets are taken with the same positions, so entry i of both belongs to support row i.
// The targets keep their own type, as class labels need not be numbers.
SupportRows support_rows(py::handle model, py::handle X_raw, py::handle y_raw) {
    py::object si = model.attr("si").attr("cpu")().attr("numpy")();
    return {si, qv::item(float64_rows(X_raw), si), qv::item(qv::np().attr("asarray")(y_raw), si)};
}

// A model without the attribute counts as a regressor.
bool is_classifier(py::handle model) { return qv::truthy(py::getattr(model, "is_clf_", py::bool_(false))); }

// A classifier's depth trees regress on the class indices (labels of any
// kind; labels 0..C-1 give the same trees), a regressor's on the raw target.
py::object depth_targets(py::handle model, const SupportRows& rows) {
    if (!is_classifier(model)) return rows.y;
    return qv::item(qv::np().attr("asarray")(model.attr("_yidx_")), rows.si);
}

// Trains one tree ensemble per requested depth on the raw support rows and wraps each as its own
// channel, so the weight selection can favour a depth.
void add_depth_channels(py::list& channels, py::handle model, const SupportRows& rows) {
    py::object cfg = model.attr("cfg"), dev = model.attr("device");
    py::object base_params = cfg.attr("resolved_gbdt_params")();
    py::object make_backend = qv::import_from("quorvel.models.fusekernel._impl.backends", "make_backend");
    py::object TreeKernel = qv::import_from("quorvel.models.fusekernel._impl.trees", "TreeKernel");
    py::object channel = self_module().attr("_TreeChannel");
    py::object targets = depth_targets(model, rows);
    for (py::handle d : cfg.attr("tree_depths")) {
        // A fresh copy per depth, so setting max_depth changes neither the shared base settings
        // nor the parameters given to another back end.
        py::dict params = qv::dict_copy(base_params);
        params["max_depth"] = py::int_(py::reinterpret_borrow<py::object>(d));
        py::object backend = make_backend(cfg.attr("backend"), params).attr("fit")(rows.X, targets);
        py::object tk = TreeKernel(backend, model.attr("xs"), rows.X, "mode"_a = "hard", "device"_a = dev);
        // The depth is part of the name, as in "tree_d3". A depth listed twice gives two channels
        // with one name, which weights_by_name adds up.
        channels.append(channel(py::str("tree_d") + py::str(d), tk, dev));
    }
}

// The spectral machine's training budget inside the fused model. A training
// step of the machine factors one m x m kernel, m = min(m_nlml, its training
// rows), and an epoch takes about n / m steps, so its own default (m_nlml
// 2048) costs O(n m^2) per epoch: many minutes for a support of 6000 rows on
// two cores. When the caller's spectral settings name no "m_nlml", the
// channel's machine draws its loss subsets of at most kSpectralLossRows rows
// and a regressor's learns the kernel on the first kSpectralFitRows support
// rows (the support is in the fit's seeded random order; a classifier's keeps
// every support row, which the machine's stratified split needs for a rare
// class); the kernel is then evaluated on every support row as before. A
// support of at most 640 rows (512 machine training rows after its 80/20
// split), and any fit whose settings name m_nlml, train exactly as the
// machine's own defaults would.
constexpr long long kSpectralLossRows = 512;
// Applies to regressors; a smaller support is used whole.
constexpr long long kSpectralFitRows = 1024;

struct SpectralBudget {
    py::object params;   // the machine settings the channel is built with
    long long fit_rows;  // support rows the machine learns on
};

// With default settings and 6000 support rows a regressor learns on 1024 rows and a classifier on
// all 6000. An "m_nlml" in the caller's settings returns them as they are with the full support.
// Otherwise a copy is changed, so the configuration keeps its own mapping.
SpectralBudget spectral_budget(py::handle given, long long support, bool classifier) {
    if (!given.is_none() && qv::contains(given, "m_nlml"))
        return {py::reinterpret_borrow<py::object>(given), support};
    py::dict params = given.is_none() ? py::dict() : qv::dict_copy(given);
    params["m_nlml"] = py::int_(kSpectralLossRows);
    return {params, classifier ? support : std::min(support, kSpectralFitRows)};
}

// The machine is trained here, once; the channel then only evaluates the learned kernel.
py::object spectral_channel(py::handle model, const SupportRows& rows) {
    py::object cfg = model.attr("cfg"), dev = model.attr("device");
    py::object SpectralKernel = qv::import_from("quorvel.models.fusekernel._impl.spectral", "SpectralKernel");
    const long long support = static_cast<long long>(py::len(rows.si));
    const SpectralBudget budget = spectral_budget(cfg.attr("spectral_params"), support, is_classifier(model));
    py::object sk = SpectralKernel(budget.params, "task"_a = is_classifier(model) ? "classification" : "regression",
                                   "seed"_a = cfg.attr("seed"), "device"_a = dev);
    // One slice cuts both rows and targets, which keeps them paired.
    py::object first = py::slice(0, budget.fit_rows, 1);
    sk.attr("fit")(qv::item(rows.X, first), qv::item(rows.y, first));
    return self_module().attr("_SpectralChannel")("spectral", sk, dev);
}

// The order of this list gives the weights their meaning: entry c of gen_w_ belongs to channel c,
// and the selectors' fall-back puts everything on the first one. Changing the order or the
// channels between fit and prediction would break that link.
py::list build_channels(qv::Args& a) {
    py::object model = a["model"];
    py::object cfg = model.attr("cfg"), dev = model.attr("device");
    const SupportRows rows = support_rows(model, a["X_raw"], a["y_raw"]);
    py::list channels;
    py::object depths = cfg.attr("tree_depths");
    // A non-empty list of depths takes the place of the single tree channel; use_xgb is looked at
    // only when there are no depths.
    if (!depths.is_none() && qv::truthy(depths))
        add_depth_channels(channels, model, rows);
    else if (qv::truthy(cfg.attr("use_xgb")))
        channels.append(self_module().attr("_TreeChannel")("tree", model.attr("tree"), dev));
    if (qv::truthy(cfg.attr("use_rbf"))) {
        // The bandwidth is fixed at log_beta0 here. The selectors search weights and ridge, not
        // log_beta.
        py::object log_beta = torch().attr("tensor")(model.attr("log_beta0"), "device"_a = dev);
        channels.append(self_module().attr("_RBFChannel")("rbf", model.attr("xs"), log_beta, dev));
    }
    if (qv::truthy(cfg.attr("use_spectral"))) channels.append(spectral_channel(model, rows));
    return channels;
}


// ---------------------------------------------------------------- prediction

// Rows of new data per kernel block: a block is at most kChunk x n_s float32
// entries per channel, whatever the caller passes; the query stages of the
// fit walk the query fold the same way.
constexpr long long kChunk = 4096;

// The end may lie beyond the last row, since Python slices stop at the array's end; over_chunks
// relies on this for its last chunk.
py::object rows_between(py::handle X, long long begin, long long end) {
    return qv::item(X, py::slice(begin, end, 1));
}

long long row_count(py::handle X) { return py::len(X); }

// The fused block of at most kChunk rows: each channel's block against the
// support rows, mixed by gen_w_ in channel order.
py::object chunk_block(py::handle model, py::handle X64, py::handle wt) {
    // The channels must be visited in list order, as the weights are matched by position.
    py::list blocks;
    py::object support = model.attr("Xs_raw");
    for (py::handle channel : model.attr("channels_")) blocks.append(channel.attr("block")(X64, support));
    return kernel_op("mix_n")(blocks, wt);
}

// Reads gen_w_ from the model, so fit_general has to store the chosen weights before it builds
// K_ss_ or scores any query rows.
py::object mixing_weights(py::handle model) {
    return torch().attr("as_tensor")(model.attr("gen_w_"), "dtype"_a = float32(), "device"_a = model.attr("device"));
}

// Returns the whole block, one row per query and one column per support row, so its memory grows
// with the input; only the per-channel blocks are limited to one chunk.
py::object fused_block_of(py::handle model, py::handle X) {
    NoGrad off;
    py::object X64 = float64_rows(X), wt = mixing_weights(model);
    const long long m = row_count(X64), ns = row_count(model.attr("Xs_raw"));
    // An empty input still gives the right number of columns, so a product with the support
    // solution has a valid shape.
    if (m == 0) return torch().attr("zeros")(0, ns, "dtype"_a = float32(), "device"_a = model.attr("device"));
    if (m <= kChunk) return chunk_block(model, X64, wt);
    // The result is allocated once and filled in place: 10000 rows are written as chunks of 4096,
    // 4096 and 1808, and no second full-size copy is needed.
    py::object out = torch().attr("empty")(m, ns, "dtype"_a = float32(), "device"_a = model.attr("device"));
    for (long long s = 0; s < m; s += kChunk)
        out.attr("__setitem__")(py::slice(s, std::min(s + kChunk, m), 1),
                                chunk_block(model, rows_between(X64, s, s + kChunk), wt));
    return out;
}

// One chunk's decoded rows: its fused block and block @ the support solution.
struct ChunkScores {
    // The kernel rows travel with the scores because the residual correction smooths over the same
    // rows.
    py::object K_xs, scores;
};

ChunkScores chunk_scores(py::handle model, py::handle X64, py::handle wt, py::handle coef) {
    py::object K_xs = chunk_block(model, X64, wt);
    return {K_xs, matmul(K_xs, coef)};
}

// Runs `use` on every chunk of X's rows under no_grad with the cached support
// solution; returns the chunk results concatenated along the rows.
template <class Use>
py::object over_chunks(py::handle model, py::handle X64, Use&& use) {
    // X64 needs at least one row, because torch.cat refuses an empty list; class_scores and
    // predict_regression answer empty input themselves for that reason. The weights and the
    // support solution are fetched once and shared by all chunks, and the parts keep the order of
    // the rows.
    NoGrad off;
    py::object wt = mixing_weights(model), coef = model.attr("_support_coef")();
    const long long m = row_count(X64);
    py::list parts;
    for (long long s = 0; s < m; s += kChunk)
        parts.append(use(chunk_scores(model, rows_between(X64, s, s + kChunk), wt, coef)));
    return torch().attr("cat")(parts);
}

py::object host_array(py::handle t) { return t.attr("detach")().attr("cpu")().attr("numpy")(); }

// Keeps the full kernel block for the caller, so unlike over_chunks its memory is not limited by
// the chunk size.
py::object general_scores(qv::Args& a) {
    py::object model = a["model"];
    NoGrad off;
    py::object K_xs = fused_block_of(model, a["X"]);
    return py::make_tuple(matmul(K_xs, model.attr("_support_coef")()), K_xs);
}

// A strength of exactly 0 would add nothing, so the smoothing is skipped altogether.
bool correction_on(py::handle model) {
    return qv::truthy(model.attr("cfg").attr("residual_nw")) && !qv::equals(model.attr("gamma_"), py::float_(0.0));
}

// Used by both the fit and the prediction with the same settings, so gamma_ is applied to the very
// smoother it was fitted for.
py::object smoothed_residuals(py::handle model, py::handle K_xs, py::handle r_oof) {
    py::object cfg = model.attr("cfg");
    return head_op("nw_smooth")(K_xs, r_oof, "rho"_a = cfg.attr("nw_rho"), "topk"_a = cfg.attr("nw_topk"));
}

// Host float32 (n, C) scores of a classifier, chunk by chunk.
py::object class_scores(py::handle model, py::handle X64) {
    // Chunk kernels are dropped as soon as their scores are taken; what stays is one row of C
    // scores per input row.
    const long long C = py::len(model.attr("classes_"));
    if (row_count(X64) == 0) return qv::np().attr("zeros")(py::make_tuple(0, C), "dtype"_a = qv::np().attr("float32"));
    return host_array(over_chunks(model, X64, [](const ChunkScores& c) { return c.scores; }));
}

py::object predict_proba_general(qv::Args& a) {
    py::object model = a["model"];
    py::object scores = class_scores(model, float64_rows(a["X"]));
    py::object T_cal = py::getattr(model, "T_cal_", py::none());
    double T = 1.0;
    // The fitted temperature is used only when asked for and when it exists and is not 0; in every
    // other case T stays 1 and the result is the plain softmax.
    if (qv::truthy(a["calibrated"]) && !T_cal.is_none() && to_double(T_cal) != 0.0) T = to_double(T_cal);
    // In float64, so a tiny temperature cannot overflow the float32 scores.
    py::object z = scores.attr("astype")(qv::np().attr("float64")) / num(T);
    // The same shift as in softmax_nll, so calibrated probabilities are computed as they were when
    // the temperature was fitted.
    z = z - z.attr("max")("axis"_a = 1, "keepdims"_a = true);
    py::object p = qv::np().attr("exp")(z);
    p = p / p.attr("sum")("axis"_a = 1, "keepdims"_a = true);
    return p.attr("astype")(qv::np().attr("float32"), "copy"_a = false);
}

// Adds the smoothed residual correction, if it is on, to the ridge scores and then undoes the
// target scaling.
py::object predict_regression(py::handle model, py::handle X64) {
    if (row_count(X64) == 0) return qv::np().attr("empty")(0, "dtype"_a = qv::np().attr("float64"));
    const bool correct = correction_on(model);
    py::object gamma = model.attr("gamma_");
    py::object r_oof = correct ? py::object(model.attr("r_oof_")) : py::object(py::none());
    py::object pred = over_chunks(model, X64, [&](const ChunkScores& c) {
        py::object flat = c.scores.attr("reshape")(-1);
        if (!correct) return flat;
        // The correction is added in standardised units, where gamma_ was fitted: a base of 0.4
        // with gamma 0.5 and a smoothed residual of 0.2 gives 0.5. Adding it after the inverse
        // transform would use the wrong scale.
        return flat + gamma * smoothed_residuals(model, c.K_xs, r_oof).attr("reshape")(-1);
    });
    // Back to target units in float64, the targets' own precision.
    py::object column = host_array(pred).attr("astype")(qv::np().attr("float64")).attr("reshape")(-1, 1);
    // The scaler works on a column, so the vector is reshaped for it and flattened again.
    return model.attr("ys").attr("inverse_transform")(column).attr("reshape")(-1);
}

// A classifier returns the label at the largest probability. Dividing by a positive temperature
// does not change which class is largest, so calibration affects the probabilities but not the
// labels.
py::object predict_general(qv::Args& a) {
    py::object model = a["model"];
    py::object X64 = float64_rows(a["X"]);
    if (!is_classifier(model)) return predict_regression(model, X64);
    py::object p = self_module().attr("predict_proba_general")(model, X64);
    return qv::item(model.attr("classes_"), p.attr("argmax")("axis"_a = 1));
}

// ---------------------------------------------------------------- fit driver

py::object index_tensor(py::handle idx, py::handle device) {
    // Torch indexes with int64 positions, and they must live on the device of the tensor they
    // index.
    return torch().attr("as_tensor")(idx, "dtype"_a = torch().attr("int64"), "device"_a = device);
}

// A cap of the configuration (the fallback when the record has no such
// field), refused by name when it is no whole number.
long long cap_of(py::handle cfg, const char* name, long long fallback) {
    // Reads the setting through operator.index, so 60 passes and 60.0 is refused with a message
    // that names the field. Errors other than a TypeError go up unchanged.
    py::object value = py::getattr(cfg, name, py::int_(fallback));
    try {
        return whole(value);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        qv::raise_from(e, PyExc_TypeError,
                       std::string(name) + " must be a whole number, got " + py::repr(value).cast<std::string>() +
                           "; pass an int");
    }
}

// Positions within a fold of `size` rows that reach the selectors: all of
// them in order when the fold fits under the cap, else `cap` distinct ones
// drawn by `rng` (uniform, without replacement), ascending.
py::object selection_rows(py::handle rng, long long size, long long cap) {
    // No random number is used when the fold fits, so a small support leaves the generator
    // untouched for the query draw that follows.
    if (size <= cap) return qv::np().attr("arange")(size, "dtype"_a = qv::np().attr("int64"));
    py::object drawn = rng.attr("choice")(size, cap, "replace"_a = false);
    // Sorting restores the fold's own order, since choice returns the drawn positions shuffled.
    return qv::np().attr("sort")(drawn).attr("astype")(qv::np().attr("int64"));
}

struct Folds {
    py::object si, qi;          // host int64 positions of the support and query rows in X_raw
    py::object Xs_raw, Xq_raw;  // their raw rows
    py::object y_q;             // query targets encoded as y_s is
};

// Cuts both folds from one float64 matrix and encodes the query targets like the support targets,
// so that residuals between them have one scale.
Folds read_folds(py::handle model, py::handle X_raw, py::handle y_raw) {
    Folds f;
    py::object X64 = float64_rows(X_raw), dev = model.attr("device");
    f.si = host_array(model.attr("si"));
    f.qi = host_array(model.attr("qi"));
    f.Xs_raw = qv::item(X64, f.si);
    f.Xq_raw = qv::item(X64, f.qi);
    if (is_classifier(model)) {
        py::object C = py::int_(py::len(model.attr("classes_")));
        py::object eye = qv::np().attr("eye")(C, "dtype"_a = qv::np().attr("float32"));
        // Picks rows of the identity as one-hot targets: class 1 of 3 becomes (0, 1, 0). The
        // indices already belong to the query rows alone and are not cut by qi again.
        py::object Yq = qv::item(eye, qv::np().attr("asarray")(model.attr("_yq_idx_")));
        f.y_q = torch().attr("as_tensor")(Yq, "dtype"_a = float32(), "device"_a = dev);
    } else {
        py::object column = qv::item(qv::np().attr("asarray")(y_raw, "dtype"_a = qv::np().attr("float64")), f.qi)
                                .attr("reshape")(-1, 1);
        // Uses the fitted target scaler without refitting it, so the query targets get the same
        // shift and scale as the predictions are mapped back with.
        f.y_q = torch().attr("as_tensor")(model.attr("ys").attr("transform")(column), "dtype"_a = float32(),
                                          "device"_a = dev);
    }
    return f;
}

// What the selectors see: the support blocks and targets at the selection
// rows and, for the query-scored selectors, query blocks built for the
// selected query rows only (never the whole query fold).
struct Selection {
    py::list bss, bqs;
    py::object y_s, y_q, I;
};

// Must agree with the branches of select_weights that pass bqs: a method that scores on the query
// but is not listed here would receive an empty list of query blocks.
bool scores_on_query(py::handle model) {
    if (is_classifier(model)) return true;
    py::object method = model.attr("cfg").attr("fit_method");
    return qv::equals(method, "grid") || qv::equals(method, "adam");
}

// Cuts the problem down to at most scap support and scap query rows. With 5000 support rows and a
// cap of 2000, the selectors work on 2000 x 2000 blocks, while the final kernel still uses all
// 5000.
Selection selection_inputs(py::handle model, const py::list& channels, const py::list& blocks_ss, const Folds& f,
                           long long scap) {
    py::object cfg = model.attr("cfg"), dev = model.attr("device");
    const long long ns = row_count(f.si), nq = row_count(f.qi);
    // Seeded from the configuration, so a repeated fit selects on the same rows.
    py::object rng = qv::np().attr("random").attr("default_rng")(cfg.attr("seed"));
    py::object s_idx = selection_rows(rng, ns, scap);
    py::object q_idx = selection_rows(rng, nq, scap);  // drawn after the support, from the same generator
    py::object sit = index_tensor(s_idx, dev), qit = index_tensor(q_idx, dev);
    // The same test selection_rows makes before it returns every position, so the blocks can be
    // passed on without copying.
    const bool all_support = ns <= scap;
    Selection sel;
    for (py::handle B : blocks_ss) {
        if (all_support) {
            sel.bss.append(B);
            continue;
        }
        py::object rows_sel = qv::item(B, sit);
        // Rows first, then columns. Indexing both axes with the same positions at once would pick
        // single entries along the diagonal instead of a square block.
        sel.bss.append(qv::item(rows_sel, py::make_tuple(py::slice(py::none(), py::none(), py::none()), sit)));
    }
    const py::object model_y_s = model.attr("y_s");
    sel.y_s = all_support ? model_y_s : qv::item(model_y_s, sit);
    sel.y_q = qv::item(f.y_q, qit);
    // The identity has to match the selected support size, not the full one.
    sel.I = torch().attr("eye")(row_count(s_idx), "dtype"_a = float32(), "device"_a = dev);
    if (scores_on_query(model)) {
        py::object Xq_sel = qv::item(f.Xq_raw, q_idx), Xs_sel = qv::item(f.Xs_raw, s_idx);
        NoGrad off;
        // The support rows are taken in the order of s_idx, as in the support blocks, so the
        // columns of both kernels refer to the same rows.
        for (py::handle channel : channels) sel.bqs.append(channel.attr("block")(Xq_sel, Xs_sel));
    }
    return sel;
}

struct Selected {
    // sig2 stays None except on the GCV and SURE path.
    py::object w, lam, sig2 = py::none();
};

// Ridges from 1e-5 to 10 in quarter decades, each about 1.78 times the one before. The selectors
// that score on the support use this grid; the query-scored grid searches read cfg.lam_grid.
py::object support_lam_grid() { return qv::np().attr("logspace")(-5, 1, 25); }

// A classifier goes by query accuracy whatever fit_method says. Selectors are fetched from the
// module by name and return (weights, ridge), plus the variance for GCV and SURE.
Selected select_weights(py::handle model, const Selection& s, long long fcap) {
    py::object cfg = model.attr("cfg"), dev = model.attr("device");
    py::object method = cfg.attr("fit_method");
    py::object fc = py::int_(fcap);
    auto selector = [](const char* name) { return self_module().attr(name); };
    auto pair = [](py::object result) {
        auto [w, lam] = unpack2(result);
        return Selected{w, lam};
    };
    if (is_classifier(model))
        return pair(selector("_select_query_clf")(s.bss, s.bqs, s.y_s, s.y_q, s.I, cfg.attr("lam_grid"), fc, dev));
    if (qv::equals(method, "oof")) return pair(selector("_select_oof")(s.bss, s.y_s, support_lam_grid(), fc, dev));
    if (qv::equals(method, "nlml"))
        return pair(selector("_select_nlml")(s.bss, s.y_s, cfg.attr("adam_steps"), cfg.attr("adam_lr"), dev));
    if (qv::equals(method, "grid") || qv::equals(method, "adam")) {
        // The grid search runs for "adam" as well: its best pair is the starting point of the
        // gradient refinement.
        Selected grid =
            pair(selector("_select_query")(s.bss, s.bqs, s.y_s, s.y_q, s.I, cfg.attr("lam_grid"), fc, dev));
        if (qv::equals(method, "grid")) return grid;
        return pair(selector("_select_adam")(s.bss, s.bqs, s.y_s, s.y_q, s.I, grid.w, grid.lam,
                                             cfg.attr("adam_steps"), cfg.attr("adam_lr"), dev));
    }
    // All remaining methods end here with the method name as the criterion; anything except "gcv"
    // is scored as SURE.
    py::tuple triple(selector("_select_gcv_sure")(s.bss, s.y_s, support_lam_grid(), method, cfg.attr("sigma2"), fc));
    return {triple[0], triple[1], triple[2]};
}

// Channel name -> weight; channels that share a name (depths (3, 3)) add up.
py::dict weights_by_name(const py::list& channels, py::handle w) {
    // Two channels named "tree_d3" with weights 0.2 and 0.3 become one entry of 0.5. The mapping
    // is for reading; mixing uses gen_w_, which keeps every channel apart.
    py::dict out;
    for (std::size_t c = 0; c < channels.size(); ++c) {
        py::object name = channels[c].attr("name");
        const double weight = to_double(at(w, static_cast<long long>(c)));
        out[name] = py::float_(out.contains(name) ? to_double(py::object(out[name])) + weight : weight);
    }
    return out;
}

// Names that are not there are skipped, so the first fit of a model passes as well as a refit.
void drop(py::handle model, std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (py::hasattr(model, name)) py::delattr(model, name);
}

// The query scores against the full support, walked kChunk query rows at a
// time: classification temperature.
void calibrate_temperature(py::handle model, const Folds& f) {
    // Set first, so a regressor also ends up with a neutral temperature and no value from an
    // earlier fit survives.
    model.attr("T_cal_") = py::float_(1.0);
    if (!is_classifier(model)) return;
    // The temperature is fitted on query rows, which the ridge solution does not contain; scores
    // of the support rows would look too confident.
    py::object sc_q = host_array(over_chunks(model, f.Xq_raw, [](const ChunkScores& c) { return c.scores; }));
    model.attr("T_cal_") =
        self_module().attr("_fit_temperature")(sc_q.attr("astype")(qv::np().attr("float32")), model.attr("_yq_idx_"));
}

// gamma_: the least-squares strength of the smoothed out-of-fold support
// residuals against the query residuals of the base ridge, clipped to
// [0, gamma_max]; walked kChunk query rows at a time.
void fit_residual_correction(py::handle model, const Folds& f) {
    // The neutral values come first, so every early return leaves a model whose correction is off
    // and whose predictions do not read r_oof_.
    model.attr("gamma_") = py::float_(0.0);
    model.attr("r_oof_") = py::none();
    py::object cfg = model.attr("cfg");
    if (!qv::truthy(cfg.attr("residual_nw")) || is_classifier(model)) return;
    NoGrad off;
    // Out-of-fold residuals stand for the errors on unseen rows; residuals of the fitted support
    // itself would be too small to learn a correction from.
    py::object r_oof = model.attr("_oof_residuals")(model.attr("K_ss_"), model.attr("y_s"), model.attr("lam_"));
    model.attr("r_oof_") = r_oof;
    py::list smoothed;
    py::object base_q = over_chunks(model, f.Xq_raw, [&](const ChunkScores& c) {
        // The smoothed parts are collected while the base scores are computed, which saves a
        // second pass over the kernel blocks. Both lists follow the chunk order, so their rows
        // match.
        smoothed.append(smoothed_residuals(model, c.K_xs, r_oof));
        return c.scores;
    });
    py::object resid = (f.y_q - base_q).attr("reshape")(-1);
    py::object cq = torch().attr("cat")(smoothed).attr("reshape")(-1);
    const double denom = to_double((cq * cq).attr("sum")());
    // Least squares with one coefficient: smoothed values (1, 2) against residuals (1, 1) give 3 /
    // 5 = 0.6. A sum of squares near zero means there is nothing to scale, so gamma becomes 0
    // instead of a division by almost nothing.
    const double gamma = denom > 1e-12 ? to_double((cq * resid).attr("sum")()) / denom : 0.0;
    // A negative strength is cut to 0, so the correction cannot push against the smoothed
    // residuals.
    model.attr("gamma_") = py::float_(std::min(std::max(gamma, 0.0), to_double(cfg.attr("gamma_max"))));
}

// Runs in a fixed order: folds, channels, full support blocks, selection on capped rows, fused
// kernel, temperature, residual correction. Each stage reads fields the earlier ones stored on the
// model, so the assignments cannot be moved freely.
py::object fit_general(qv::Args& a) {
    py::object model = a["model"], X_raw = a["X_raw"], y_raw = a["y_raw"];
    py::object cfg = model.attr("cfg"), dev = model.attr("device");
    // A failure below leaves "call fit() first", never this fit's fields read
    // beside an earlier fit's; the old support solution goes with them.
    drop(model, {"_fitted", "_general", "_coef_cache"});
    const long long fcap = cap_of(cfg, "fusion_cap", 60), scap = cap_of(cfg, "select_cap", 2000);
    // A cap below 1 would leave the selectors without rows. fusion_cap needs no such check, as
    // grid_res returns at least 2 for any cap.
    if (scap < 1)
        qv::raise(PyExc_ValueError, "select_cap must be at least 1, got " + std::to_string(scap) +
                                        ": it is the number of support and query rows the weight selection sees");
    const Folds f = read_folds(model, X_raw, y_raw);

    py::list channels = self_module().attr("build_channels")(model, X_raw, y_raw);
    model.attr("channels_") = channels;
    // Predictions compare new rows with these, so the support rows have to be stored before
    // anything is scored through chunk_block.
    model.attr("Xs_raw") = f.Xs_raw;
    py::list blocks_ss;
    {
        NoGrad off;
        // Full-size support blocks, one per channel, all alive until the kernel is fused: this is
        // the fit's peak in memory.
        for (py::handle channel : channels) blocks_ss.append(channel.attr("block")(f.Xs_raw, f.Xs_raw));
    }
    const Selected chosen = select_weights(model, selection_inputs(model, channels, blocks_ss, f, scap), fcap);

    // Stored before mixing_weights is called below, which reads it back from the model.
    model.attr("gen_w_") = chosen.w;
    model.attr("weights_") = weights_by_name(channels, chosen.w);
    model.attr("lam_") = qv::as_float(chosen.lam);
    model.attr("sigma2_") = chosen.sig2;
    {
        NoGrad off;
        // The weights may have been chosen on a subset, but the kernel is fused over the entire
        // support, so every support row takes part in the final solution.
        model.attr("K_ss_") = kernel_op("mix_n")(blocks_ss, mixing_weights(model));
    }
    blocks_ss = py::list();  // only K_ss_ is kept: one n_s x n_s block instead of one per channel
    // Scores query rows through the model's channels and weights, hence after they are stored.
    calibrate_temperature(model, f);
    fit_residual_correction(model, f);

    py::dict base;
    base["weights"] = model.attr("weights_");
    base["lam"] = model.attr("lam_");
    base["sigma2"] = chosen.sig2;
    model.attr("base_") = base;
    model.attr("_general") = py::bool_(true);
    // Set last, so an exception in any stage above leaves the model marked as not fitted.
    model.attr("_fitted") = py::bool_(true);
    return model;
}

}  // namespace

QV_MODULE(kModule) {
    m.doc(docs::kModuleDoc);
    // The channel classes must exist as module attributes, because build_channels looks them up
    // here by name when a model is fitted.
    define_channels(m);
    m.def("build_channels", "model, X_raw, y_raw", build_channels, docs::kBuildChannels);
    m.def("_compositions", "total, parts", compositions, docs::kCompositions);
    m.def("_simplex_grid", "C, res", simplex_grid, docs::kSimplexGrid);
    m.def("_grid_res", "C, cap", [](qv::Args& a) { return grid_res(whole(a["C"]), a["cap"]); }, docs::kGridRes);
    m.def("_weight_candidates", "C, fusion_cap",
          [](qv::Args& a) { return weight_candidates(whole(a["C"]), a["fusion_cap"]); }, docs::kWeightCandidates);
    m.def("_krr_query_r2", "blocks_ss, blocks_qs, w, lam, y_s, y_q, I_ss, device", krr_query_r2, docs::kKrrQueryR2);
    m.def("_select_query", "blocks_ss, blocks_qs, y_s, y_q, I_ss, lam_grid, fusion_cap, device", select_query,
          docs::kSelectQuery);
    m.def("_select_query_clf", "blocks_ss, blocks_qs, y_s, y_q, I_ss, lam_grid, fusion_cap, device", select_query_clf,
          docs::kSelectQueryClf);
    m.def("_select_adam", "blocks_ss, blocks_qs, y_s, y_q, I_ss, init_w, init_lam, steps, lr, device", select_adam,
          docs::kSelectAdam);
    m.def("_select_nlml", "blocks_ss, y_s, steps, lr, device", select_nlml, docs::kSelectNlml);
    m.def("_select_oof", "blocks_ss, y_s, lam_grid, fusion_cap, device", select_oof, docs::kSelectOof);
    m.def("_loo_sweep", "theta, V, Vty, y, n, lam_grid",
          [](qv::Args& a) { return loo_sweep(a["theta"], a["V"], a["Vty"], a["y"], a["lam_grid"]); }, docs::kLooSweep);
    m.def("_select_gcv_sure", "blocks_ss, y_s, lam_grid, criterion, sigma2, fusion_cap", select_gcv_sure,
          docs::kSelectGcvSure);
    m.def("_lam_sweep_gcv_sure", "theta, c2, n, lam_grid, criterion, sigma2", lam_sweep_gcv_sure,
          docs::kLamSweepGcvSure);
    m.def("_fit_temperature", "scores, yidx", fit_temperature, docs::kFitTemperature);
    m.def("fit_general", "model, X_raw, y_raw", fit_general, docs::kFitGeneral);
    m.def("fused_block", "model, X", [](qv::Args& a) { return fused_block_of(a["model"], a["X"]); },
          docs::kFusedBlock);
    m.def("general_scores", "model, X", general_scores, docs::kGeneralScores);
    m.def("predict_general", "model, X", predict_general, docs::kPredictGeneral);
    m.def("predict_proba_general", "model, X, calibrated=True", predict_proba_general, docs::kPredictProbaGeneral);
}

}  // namespace quorvel::models::fusekernel::_impl::general
