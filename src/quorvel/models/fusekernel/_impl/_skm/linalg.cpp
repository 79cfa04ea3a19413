// quorvel.models.fusekernel._impl._skm.linalg: the kernel-ridge algebra of
// the spectral layer: truncated Lanczos, the Krylov ridge solvers (dense,
// over a sweep of ridges, and matrix-free over row blocks) and Nystrom
// kernel ridge.
#include "prelude.hpp"

#include "native/smix_product.hpp"
#include "torch_steps.hpp"

#include <functional>
#include <tuple>
#include <optional>

namespace quorvel::models::fusekernel::_impl::_skm::linalg {

namespace {

using namespace quorvel::models::fusekernel::skm_steps;

// Names the registered module and is also given as the module of the `mv` closure that
// kernel_matvec returns.
constexpr const char* kModule = "quorvel.models.fusekernel._impl._skm.linalg";
constexpr const char* kMixture = "quorvel.models.fusekernel._impl._skm.mixture";

// Absolute residual norm below which a Krylov space has deflated.
constexpr double kDeflation = 1e-10;
// Lanczos steps of the ridge sweep (or n when smaller).
constexpr long long kSweepRank = 150;

// The full slice `:`, so that column(M, j) reads M[:, j].
py::object all() { return py::slice(py::none(), py::none(), py::none()); }
py::object column(py::handle M, long long j) { return qv::item(M, py::make_tuple(all(), integer(j))); }
// t[0:count]; a count of 0 gives an empty tensor, which LanczosRun::result relies on for beta
// after a single step.
py::object leading(py::handle t, long long count) { return qv::item(t, py::slice(0, count, 1)); }
py::object zeros(py::object shape, py::handle dtype, py::handle device) {
    return torch().attr("zeros")(shape, "dtype"_a = dtype, "device"_a = device);
}
py::object norm(py::handle v) { return torch().attr("linalg").attr("norm")(v); }
// The row count comes from the first entry alone, so the list must not be empty and its entries
// must agree in length. native_kernel checks that agreement; the blocked loops take it as given.
long long rows_of(py::handle embeds) { return qv::item(at(embeds, 0).attr("shape"), integer(0)).cast<long long>(); }

// The rows [begin, end) of every entry of an embedding list.
py::list row_block(py::handle embeds, long long begin, long long end) {
    py::list out;
    py::object sl = py::slice(begin, end, 1);
    for (py::handle e : embeds) out.append(qv::item(e, sl));
    return out;
}

// `block` as a row count: a whole number of at least 1.
long long checked_block(py::handle block) {
    // Python's bool is a subclass of int and would pass the index check, so block=True would
    // otherwise be read as one row.
    if (!PyIndex_Check(block.ptr()) || PyBool_Check(block.ptr()))
        qv::raise(PyExc_TypeError, "block must be a whole number of rows per kernel call, got " +
                                       py::repr(block).cast<std::string>() + "; pass e.g. block=4096");
    const long long rows = qv::steal_checked(PyNumber_Index(block.ptr())).cast<long long>();
    // The row loops advance by `i += block`, so a block of 0 would never reach the end.
    if (rows < 1)
        qv::raise(PyExc_ValueError, "block must be at least 1 row per kernel call, got " + std::to_string(rows) +
                                        "; pass e.g. block=4096");
    return rows;
}

// ---------------------------------------------------------------- Lanczos

// One right-hand side's Lanczos run. Runs of several columns advance in
// lockstep: each step takes one operator product per active column.
struct LanczosRun {
    // Q (n, k) holds the basis vectors as columns, alpha the diagonal of T, beta its off-diagonal,
    // and nb the norm of the starting vector.
    py::object Q, alpha, beta, nb;
    // k is the number of steps allocated, m the number of basis vectors that count. They differ
    // only after a deflation, which lowers m.
    long long k = 0, m = 0;
    bool active = true;

    // Needs k of at least 1 and a b of non-zero norm, since b is divided by that norm. The ridge
    // solvers skip zero columns before they construct a run.
    LanczosRun(py::handle b, long long steps, py::handle device, py::handle dtype) : k(steps), m(steps) {
        const py::object n = qv::item(b.attr("shape"), integer(0));
        Q = zeros(py::make_tuple(n, integer(k)), dtype, device);
        alpha = zeros(py::make_tuple(integer(k)), dtype, device);
        // k steps have k - 1 off-diagonal entries. The minimum length of 1 covers k = 1, where
        // result() takes none of them.
        beta = zeros(py::make_tuple(integer(std::max<long long>(k - 1, 1))), dtype, device);
        nb = norm(b);
        // Starting from b itself makes b equal to nb times the first basis vector, so the
        // right-hand side in the basis is nb e_1. krylov_weights depends on this.
        Q[py::make_tuple(all(), integer(0))] = b / nb;
    }

    py::object current(long long j) const { return column(Q, j); }

    // Step j with w = A q_j: the diagonal entry, then (unless j is the last
    // step) the three-term recurrence, two passes of full reorthogonalisation,
    // the deflation test and the next basis vector.
    void advance(long long j, py::object w) {
        // w must be the operator applied to exactly this column; run_lockstep guarantees the
        // pairing. Steps have to come in order from 0, because step j reads columns 0 to j and
        // beta[j - 1].
        py::object q = column(Q, j);
        py::object a_j = torch().attr("dot")(q, w);
        alpha[integer(j)] = a_j;
        // Q has no column k to fill, so the last step only records its diagonal entry and leaves m
        // at k.
        if (j == k - 1) {
            active = false;
            return;
        }
        w = w - a_j * q;
        if (j > 0) w = w - at(beta, j - 1) * column(Q, j - 1);
        py::object basis = qv::item(Q, py::make_tuple(all(), py::slice(0, j + 1, 1)));
        // In exact arithmetic the recurrence alone would keep w orthogonal to the basis, but
        // rounding erodes that. The second pass removes what the first leaves behind through its
        // own rounding. The inner product is taken first, so no n x n matrix is formed.
        for (int pass = 0; pass < 2; ++pass) w = w - matmul(basis, matmul(basis.attr("T"), w));
        py::object b_j = norm(w);
        // Stored before the deflation test, yet a deflated value is never returned: stopping at j
        // = 2 sets m = 3, and result() takes only beta[0] and beta[1].
        beta[integer(j)] = b_j;
        // A residual this small means the basis already spans a space the operator maps into
        // itself, up to the threshold. Normalising it would blow rounding noise up into a basis
        // vector.
        if (to_double(b_j) < kDeflation) {
            m = j + 1;
            active = false;
            return;
        }
        Q[py::make_tuple(all(), integer(j + 1))] = w / b_j;
    }

    py::tuple result() const {
        // Cuts the allocated arrays to the steps that count: with k = 10 and m = 3 the parts are
        // Q[:, :3], alpha[:3] and beta[:2]. Columns beyond m are still zero and must not reach the
        // eigenproblem.
        return py::make_tuple(qv::item(Q, py::make_tuple(all(), py::slice(0, m, 1))), leading(alpha, m),
                              leading(beta, m - 1), nb);
    }
};

// A block of operator products: the columns of V (n, a) in, A V out.
using BlockProduct = std::function<py::object(py::object)>;

// Runs every column to its end in lockstep: one block product per step
// covers all columns still active.
void run_lockstep(std::vector<LanczosRun*>& runs, const BlockProduct& product) {
    // The step count is taken from the first run, so all runs passed together must have the same
    // k. With no runs the loop does nothing and the operator is never called.
    const long long k = runs.empty() ? 0 : runs.front()->k;
    for (long long j = 0; j < k; ++j) {
        // Rebuilt at every step, so a finished run drops out of the next product. If one of three
        // columns deflates at step 4, the product at step 5 receives two columns.
        std::vector<LanczosRun*> live;
        py::list vectors;
        for (LanczosRun* r : runs)
            if (r->active) {
                live.push_back(r);
                vectors.append(r->current(j));
            }
        if (live.empty()) return;
        py::object W = product(torch().attr("stack")(vectors, 1));
        // `live` and `vectors` were filled in the same order, so column i of W is the product for
        // live[i]. A block product must therefore keep the column order.
        for (std::size_t i = 0; i < live.size(); ++i) live[i]->advance(j, column(W, static_cast<long long>(i)));
    }
}

// The eigendecomposition of a run's tridiagonal T: (theta, U).
std::pair<py::object, py::object> tridiagonal_eigen(const py::tuple& result) {
    py::object al = result[1], be = result[2];
    // After a single step `be` is empty, and both off-diagonal terms are 1 x 1 zero matrices, so
    // Tk is just the one alpha.
    py::object Tk = torch().attr("diag")(al) + torch().attr("diag")(be, 1) + torch().attr("diag")(be, -1);
    py::tuple eig = torch().attr("linalg").attr("eigh")(Tk);
    return {eig[0], eig[1]};
}

// nb U (u0 / (theta + lam)): the coefficients of a column in its basis.
py::object krylov_weights(py::handle nb, py::handle theta, py::handle U, py::handle lam) {
    // The first row of U is U^T e_1, so the result is (T + lam I)^-1 (nb e_1) without a linear
    // solve. With one step, theta = 3, lam = 1 and nb = 2, it is 2 * 1 / 4 = 0.5; the sign of an
    // eigenvector cancels because U enters twice.
    py::object u0 = qv::item(U, py::make_tuple(integer(0), all()));
    return nb * matmul(U, u0 / (theta + lam));
}

// Q (T + lam I)^-1 (nb e_1) of a finished run.
py::object ridge_column(const LanczosRun& run, py::handle lam) {
    py::tuple result = run.result();
    auto [theta, U] = tridiagonal_eigen(result);
    return matmul(result[0], krylov_weights(result[3], theta, U, lam));
}

// The comparison is exact: a tiny but non-zero column still gets its own run.
bool is_zero_column(py::handle b) { return to_double(norm(b)) == 0.0; }

// Ridge solutions of every column of Y through lockstep Lanczos runs. A
// column of norm 0 has the exact solution 0 and starts no run.
py::object lockstep_ridge(py::handle Y, py::handle lam, long long rank, py::handle device, py::handle dtype,
                          const BlockProduct& product) {
    const long long C = qv::item(Y.attr("shape"), integer(1)).cast<long long>();
    // An empty slot marks a zero column. The vector gets its full size here and is not resized
    // later, so the pointers collected in `started` stay valid.
    std::vector<std::optional<LanczosRun>> runs(C);
    std::vector<LanczosRun*> started;
    std::vector<py::object> targets(C);
    for (long long c = 0; c < C; ++c) {
        // A column of a row-major matrix is a strided view; this packs its entries next to each
        // other.
        targets[c] = column(Y, c).attr("contiguous")();
        if (is_zero_column(targets[c])) continue;
        runs[c].emplace(targets[c], rank, device, dtype);
        started.push_back(&*runs[c]);
    }
    run_lockstep(started, product);
    py::list columns;
    // Goes through all C slots rather than `started`, so the output columns keep the order of Y
    // with zero columns in place.
    for (long long c = 0; c < C; ++c)
        columns.append(runs[c] ? ridge_column(*runs[c], lam) : torch().attr("zeros_like")(targets[c]));
    return torch().attr("stack")(columns, 1);
}

py::object lanczos(qv::Args& a) {
    LanczosRun run(a["b"], a.get<long long>("k"), a["device"], a["dtype"]);
    std::vector<LanczosRun*> runs{&run};
    py::object matvec = a["matvec"];
    // `matvec` takes a plain vector, while run_lockstep works with (n, a) blocks. With one run the
    // block has one column, which is unpacked for the call and given its column dimension back
    // afterwards.
    run_lockstep(runs, [&](py::object V) { return matvec(column(V, 0)).attr("unsqueeze")(1); });
    return run.result();
}

py::object krr_solve(qv::Args& a) {
    py::object K = a["K"];
    const long long rank = a.get<long long>("rank");
    py::object Y = a["Y"];
    const long long C = qv::item(Y.attr("shape"), integer(1)).cast<long long>();
    py::list columns;
    // Columns are solved one after another here, each with its own products with K;
    // krr_solve_matfree shares one product among them instead.
    for (long long c = 0; c < C; ++c) {
        py::object b = column(Y, c).attr("contiguous")();
        if (is_zero_column(b)) {
            columns.append(torch().attr("zeros_like")(b));
            continue;
        }
        LanczosRun run(b, rank, a["device"], a["dtype"]);
        std::vector<LanczosRun*> runs{&run};
        run_lockstep(runs, [&](py::object V) { return matmul(K, V); });
        columns.append(ridge_column(run, a["lam"]));
    }
    return torch().attr("stack")(columns, 1);
}

py::object krr_solve_sweep(qv::Args& a) {
    py::object Ktt = a["Ktt"], Kqt = a["Kqt"], Y = a["Y"];
    const long long n = qv::item(Ktt.attr("shape"), integer(0)).cast<long long>();
    // An n-dimensional space holds at most n orthonormal vectors. With n = 40 the sweep takes 40
    // steps, with n = 1000 it takes 150.
    const long long rank = std::min(n, kSweepRank);
    const long long C = qv::item(Y.attr("shape"), integer(1)).cast<long long>();
    const py::object q = qv::item(Kqt.attr("shape"), integer(0));

    // What a column needs for any ridge: its basis, the eigenpairs of T, and the query kernel
    // already multiplied by the basis. None of it depends on lam.
    struct Record {
        py::object Q, theta, U, u0, nb, KqtQ;
        bool zero = false;
        py::object target;
    };
    std::vector<Record> per_col(C);
    for (long long c = 0; c < C; ++c) {
        Record& r = per_col[c];
        r.target = column(Y, c).attr("contiguous")();
        if (is_zero_column(r.target)) {
            r.zero = true;
            continue;
        }
        LanczosRun run(r.target, rank, a["device"], a["dtype"]);
        std::vector<LanczosRun*> runs{&run};
        run_lockstep(runs, [&](py::object V) { return matmul(Ktt, V); });
        py::tuple result = run.result();
        std::tie(r.theta, r.U) = tridiagonal_eigen(result);
        r.Q = result[0];
        r.u0 = qv::item(r.U, py::make_tuple(integer(0), all()));
        r.nb = result[3];
        // Has shape (q, m). Computed once per column, it spares each ridge a product with the full
        // query kernel.
        r.KqtQ = matmul(Kqt, r.Q);
    }
    py::list preds, coefs;
    for (py::handle lam : a["lambdas"]) {
        py::list coef_cols, pred_cols;
        for (const Record& r : per_col) {
            if (r.zero) {
                coef_cols.append(torch().attr("zeros_like")(r.target));
                // A zero prediction has one entry per query row, unlike the zero coefficients
                // above, which have one per training row.
                pred_cols.append(zeros(py::make_tuple(q), r.target.attr("dtype"), r.target.attr("device")));
                continue;
            }
            // The formula of krylov_weights with u0 taken from the record. The same s gives the
            // coefficients as Q s and the predictions as (Kqt Q) s.
            py::object s = r.nb * matmul(r.U, r.u0 / (r.theta + lam));
            coef_cols.append(matmul(r.Q, s));
            pred_cols.append(matmul(r.KqtQ, s));
        }
        coefs.append(torch().attr("stack")(coef_cols, 1));
        preds.append(torch().attr("stack")(pred_cols, 1));
    }
    return py::make_tuple(preds, coefs);
}

// ---------------------------------------------------------------- matrix-free products

// K v for K = kmat(embeds, embeds), one (block, n) kernel slab at a time.
py::object blocked_product(py::handle embeds, py::handle kmat, long long block, long long n, py::handle v) {
    // v may be a vector or a matrix: its trailing dimensions are copied to the output and only the
    // first is set to n.
    py::tuple vshape(v.attr("shape"));
    py::list shape;
    shape.append(integer(n));
    for (std::size_t i = 1; i < vshape.size(); ++i) shape.append(vshape[i]);
    // Left uninitialised because the loop writes each row once: n = 10 with block = 4 fills [0,
    // 4), [4, 8) and [8, 10).
    py::object out = torch().attr("empty")(py::tuple(shape), "dtype"_a = v.attr("dtype"), "device"_a = v.attr("device"));
    for (long long i = 0; i < n; i += block) {
        const long long end = std::min(i + block, n);
        py::object Kb = kmat(row_block(embeds, i, end), embeds);
        out[py::slice(i, end, 1)] = matmul(Kb, v);
    }
    return out;
}

py::object kernel_matvec(qv::Args& a) {
    py::object embeds = a["embeds"], kmat = a["kmat"];
    // The block size and n are settled when the operator is built, so a bad block raises here and
    // not at the first product. The closure holds its own references to embeds and kmat.
    const long long block = checked_block(a["block"]);
    const long long n = rows_of(embeds);
    return qv::make_function({"mv",
                              "kernel_matvec.<locals>.mv",
                              kModule,
                              "v",
                              "K v for the kernel of the embedding list, one row block per kernel call.",
                              {}},
                             qv::to_body([embeds, kmat, block, n](qv::Args& args) {
                                 return blocked_product(embeds, kmat, block, n, args["v"]);
                             }));
}

// The kernel of a plain SpectralMixture's bound kmat, as host arrays the
// native product reads: its bank embeddings (float64, row-major), T, w and
// distance form. Present only on the no-gradient CPU float64 road.
struct NativeKernel {
    // One array per bank, each with n rows. The native product reads their memory directly, so
    // they must stay alive for as long as it runs.
    std::vector<py::array_t<double, py::array::c_style>> rows;
    py::array_t<double, py::array::c_style> T, w;
    bool squared = false;
    long long n = 0;
};

bool is_cpu_float64(py::handle t, py::handle float64) {
    return qv::truthy(torch().attr("is_tensor")(t)) && qv::equals(t.attr("dtype"), float64) &&
           qv::equals(t.attr("device").attr("type"), "cpu");
}

// numpy() refuses a tensor that requires grad, hence the detach, and contiguous() provides the
// row-major layout. The array shares memory with the tensor it was made from.
py::array_t<double, py::array::c_style> host_doubles(py::handle t) {
    return t.attr("detach")().attr("contiguous")().attr("numpy")().cast<py::array_t<double, py::array::c_style>>();
}

// Decides whether the native product may stand in for calling `kmat`. Any unmet condition returns
// an empty optional, and the caller then evaluates the kernel in row blocks; none is reported as
// an error.
std::optional<NativeKernel> native_kernel(py::handle embeds, py::handle kmat, py::handle Y, py::handle device,
                                          py::handle dtype) {
    if (!py::hasattr(kmat, "__func__") || !py::hasattr(kmat, "__self__")) return std::nullopt;
    // Compares function identity against the class's own entry, so a subclass that overrides
    // `kmat` falls back to the blocked product, while one that inherits it still qualifies.
    py::object plain = qv::item(qv::import(kMixture).attr("SpectralMixture").attr("__dict__"), "kmat");
    if (!py::object(kmat.attr("__func__")).is(plain)) return std::nullopt;
    py::object float64 = torch().attr("float64");
    if (!qv::equals(dtype, float64) || !qv::equals(torch().attr("device")(device).attr("type"), "cpu") ||
        !is_cpu_float64(Y, float64))
        return std::nullopt;
    py::object smix = kmat.attr("__self__");
    const long long H = smix.attr("H").cast<long long>();
    // Only the first H entries are used; a longer list is accepted and the rest is ignored.
    if (static_cast<long long>(py::len(embeds)) < H) return std::nullopt;
    py::object T = smix.attr("T")(), w = smix.attr("w")();
    // The native product records no autograd graph, so with gradients enabled a T, w or bank
    // embedding that requires them rules it out. With gradients disabled the flags do not matter.
    const bool tracking = qv::truthy(torch().attr("is_grad_enabled")());
    if (tracking && (qv::truthy(T.attr("requires_grad")) || qv::truthy(w.attr("requires_grad")))) return std::nullopt;
    if (!is_cpu_float64(T, float64) || !is_cpu_float64(w, float64)) return std::nullopt;
    NativeKernel kernel;
    kernel.n = rows_of(embeds);
    for (long long h = 0; h < H; ++h) {
        py::object e = at(embeds, h);
        if (!is_cpu_float64(e, float64) || !qv::equals(e.attr("dim")(), integer(2))) return std::nullopt;
        if (tracking && qv::truthy(e.attr("requires_grad"))) return std::nullopt;
        // The native code receives a single n for all banks, so a shorter entry would be read past
        // its end.
        if (qv::item(e.attr("shape"), integer(0)).cast<long long>() != kernel.n) return std::nullopt;
        kernel.rows.push_back(host_doubles(e));
    }
    kernel.T = host_doubles(T);
    kernel.w = host_doubles(w);
    kernel.squared = qv::equals(smix.attr("kernel"), "gauss");
    return kernel;
}

// K V through the native tiled product, with the GIL released.
py::object native_product(const NativeKernel& kernel, py::handle V) {
    auto v = host_doubles(V);
    const std::size_t n = static_cast<std::size_t>(kernel.n), cols = static_cast<std::size_t>(v.shape(1));
    py::array_t<double, py::array::c_style> out({n, cols});
    // These entries are raw pointers into kernel.rows and own nothing.
    std::vector<qv::native::BankRows> banks;
    for (const auto& r : kernel.rows) banks.push_back({r.data(), static_cast<std::size_t>(r.shape(1))});
    {
        // Only raw buffers are used inside this scope, and the arrays that own them are declared
        // outside it. No Python object may be created or released until the GIL is held again.
        py::gil_scoped_release unlocked;
        qv::native::fused_kernel_product(banks, n, kernel.T.data(), kernel.w.data(), kernel.squared, v.data(), cols,
                                         out.mutable_data());
    }
    // The tensor shares the buffer of `out` and keeps it alive, so the result is not copied.
    return torch().attr("from_numpy")(out);
}

py::object krr_solve_matfree(qv::Args& a) {
    py::object embeds = a["embeds"], kmat = a["kmat"];
    const long long block = checked_block(a["block"]);
    const long long n = rows_of(embeds);
    // Decided once, before the iteration, so every Lanczos step uses the same route and, on the
    // native one, the same T and w.
    std::optional<NativeKernel> kernel = native_kernel(embeds, kmat, a["Y"], a["device"], a["dtype"]);
    BlockProduct product = [&](py::object V) {
        if (kernel) return native_product(*kernel, V);
        return blocked_product(embeds, kmat, block, n, V);
    };
    return lockstep_ridge(a["Y"], a["lam"], a.get<long long>("rank"), a["device"], a["dtype"], product);
}

// ---------------------------------------------------------------- Nystrom

py::object nystrom_factor(qv::Args& a) {
    py::object emb_S = a["emb_S"];
    py::object Kmm = a["kmat"](emb_S, emb_S);
    // eigh reads only one triangle, so rounding differences between the two halves are averaged
    // out first.
    Kmm = num(0.5) * (Kmm + Kmm.attr("transpose")(-1, -2));
    py::tuple eig = torch().attr("linalg").attr("eigh")(Kmm);
    // A Gram matrix has no negative eigenvalues in exact arithmetic; rounding can push small ones
    // just below zero.
    py::object evals = eig[0].attr("clamp_min")(0.0), evecs = eig[1];
    py::object tol = a["tol"];
    // The cut-off is relative to the largest eigenvalue, itself floored at tol: a maximum of 5
    // with tol = 1e-10 keeps values above 5e-10. If all eigenvalues are zero, none passes and P
    // has no columns.
    py::object keep = qv::rich_compare(evals, tol * evals.attr("max")().attr("clamp_min")(tol), Py_GT);
    evals = qv::item(evals, keep);
    evecs = qv::item(evecs, py::make_tuple(all(), keep));
    py::object rank = a["rank"];
    // Truncates only when more values survive than asked for: 7 kept with rank = 5 leaves the 5
    // largest, in descending order. Without truncation the ascending order of eigh remains.
    if (!rank.is_none() && qv::greater(evals.attr("numel")(), rank)) {
        py::object idx = leading(torch().attr("argsort")(evals, "descending"_a = true), rank.cast<long long>());
        evals = qv::item(evals, idx);
        evecs = qv::item(evecs, py::make_tuple(all(), idx));
    }
    // Scales each eigenvector by 1 / sqrt(eigenvalue), so that features K(q, S) P have inner
    // products approximating the kernel. The floor still matters after the cut: with a maximum of
    // 0.01 and tol = 1e-10, values just above 1e-12 pass, and it limits their scale to 1e5. The
    // eigenvalues are returned without this floor.
    py::object P = evecs * evals.attr("clamp_min")(tol).attr("rsqrt")();
    return py::make_tuple(P, evals);
}

py::object nystrom_features(qv::Args& a) {
    py::object emb_q = a["emb_q"], emb_S = a["emb_S"], P = a["P"], kmat = a["kmat"];
    // Without a block the kernel of all query rows is evaluated in one call.
    if (a.is_none("block")) return matmul(kmat(emb_q, emb_S), P);
    const long long block = checked_block(a["block"]);
    const long long q = rows_of(emb_q);
    py::object out = torch().attr("empty")(integer(q), qv::item(P.attr("shape"), integer(1)), "dtype"_a = P.attr("dtype"),
                                           "device"_a = P.attr("device"));
    for (long long i = 0; i < q; i += block) {
        const long long end = std::min(i + block, q);
        // Each slab needs the whole support set but only its own query rows, and P reduces it to r
        // columns before the next one is evaluated.
        out[py::slice(i, end, 1)] = matmul(kmat(row_block(emb_q, i, end), emb_S), P);
    }
    return out;
}

// Accumulates the normal equations Phi^T Phi and Phi^T Y over row blocks, so the full (n, r)
// feature matrix is never held. The coefficients belong to the P given here: predictions need
// nystrom_features with the same P and support set.
py::object nystrom_solve(qv::Args& a) {
    py::object embeds = a["embeds"], emb_S = a["emb_S"], P = a["P"], kmat = a["kmat"], Y = a["Y"];
    const long long block = checked_block(a["block"]);
    const long long n = rows_of(embeds);
    py::object r = qv::item(P.attr("shape"), integer(1));
    py::object C = qv::item(Y.attr("shape"), integer(1));
    py::object G = zeros(py::make_tuple(r, r), a["dtype"], a["device"]);
    py::object rhs = zeros(py::make_tuple(r, C), a["dtype"], a["device"]);
    for (long long i = 0; i < n; i += block) {
        const long long end = std::min(i + block, n);
        py::object Phi = matmul(kmat(row_block(embeds, i, end), emb_S), P);
        py::object PhiT = Phi.attr("transpose")(-1, -2);
        // Torch adds in place and returns the same tensor, so the returned object can be dropped.
        G.attr("__iadd__")(matmul(PhiT, Phi));
        rhs.attr("__iadd__")(matmul(PhiT, qv::item(Y, py::slice(i, end, 1))));
    }
    // G is (r, r) whatever n is. Adding lam to its diagonal is the ridge term and lifts each
    // eigenvalue by lam.
    py::object A = G + a["lam"] * torch().attr("eye")(r, "dtype"_a = a["dtype"], "device"_a = a["device"]);
    // cholesky_solve treats L as a lower-triangular factor by default, so the helper has to return
    // that form.
    py::object L = qv::import("quorvel.models.fusekernel._impl._skm.decoders").attr("robust_cholesky")(A);
    return torch().attr("cholesky_solve")(rhs, L);
}

}  // namespace

QV_MODULE(kModule) {
    m.doc("Kernel-ridge algebra of the spectral kernel layer: Lanczos, Krylov and Nystrom solvers.");
    m.set("torch", py::reinterpret_borrow<py::object>(torch()));
    // Makes the helper available as an attribute of this module. nystrom_solve looks it up in the
    // decoders module on each call, so replacing the attribute here does not change the solver.
    m.set("robust_cholesky", qv::import_from("quorvel.models.fusekernel._impl._skm.decoders", "robust_cholesky"));
    m.def("lanczos", "matvec, b, k, device, dtype", lanczos,
          "Truncated Lanczos tridiagonalisation with full reorthogonalisation: (Q, alpha, beta, nb).\n\n"
          "At most k products with the operator; a residual norm below 1e-10 (absolute) ends the run\n"
          "early and truncates the basis.");
    m.def("krr_solve", "K, Y, lam, rank, device, dtype", krr_solve,
          "Kernel-ridge coefficients (K + lam I)^-1 Y, each column on its own rank-step Lanczos basis.\n"
          "A column of norm 0 gives the zero column.");
    m.def("krr_solve_sweep", "Ktt, Kqt, Y, lambdas, device, dtype", krr_solve_sweep,
          "Coefficients and query predictions for every ridge of ``lambdas`` from one Lanczos basis per\n"
          "column (min(n, 150) steps): (preds, coefs), two lists. A column of norm 0 gives zeros.");
    m.def("kernel_matvec", "embeds, kmat, block", kernel_matvec,
          "The operator v -> K v of K = kmat(embeds, embeds), evaluated ``block`` rows at a time\n"
          "(memory of one (block, n) slab). ``block`` is a whole number of at least 1.");
    m.def("krr_solve_matfree", "embeds, kmat, Y, lam, rank, block, device, dtype", krr_solve_matfree,
          "``krr_solve`` without the Gram matrix. The columns' Lanczos runs advance together, one\n"
          "kernel pass per step for all running columns. For the bound ``kmat`` of a SpectralMixture on\n"
          "CPU float64 without gradient tracking the pass is a native tiled product (threaded, no\n"
          "slab); other kernels are evaluated ``block`` rows per call. A column of norm 0 gives zeros.");
    m.def("nystrom_factor", "emb_S, kmat, rank=None, tol=1e-10", nystrom_factor,
          "Nystrom projector P = V_r Lambda_r^-1/2 of the support Gram and its kept eigenvalues.");
    m.def("nystrom_features", "emb_q, emb_S, P, kmat, block=None", nystrom_features,
          "Nystrom features K(q, S) P of the query rows, ``block`` rows per kernel call when given.");
    m.def("nystrom_solve", "embeds, emb_S, P, kmat, Y, lam, block, device, dtype", nystrom_solve,
          "Primal ridge coefficients (r, C) in the Nystrom feature map, streaming ``block`` rows at a time.");
}

}  // namespace quorvel::models::fusekernel::_impl::_skm::linalg
