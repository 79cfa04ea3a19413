// quorvel.models.fusekernel._impl.model: FuseKernelModel, the fused
// kernel-ridge estimator on a support set of training rows: its leaf
// representations and kernel blocks, the kernel builder its searches use,
// the out-of-fold residuals, chunked prediction from one cached support
// solve, the Gaussian-process variance, the report and the entry points to
// the analysis modules (imported when called).
#include "prelude.hpp"

#include "_skm/estimator_steps.hpp"
#include "classic_only.hpp"
#include "model_docs.hpp"
#include "runtime/imports.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <vector>

namespace quorvel::models::fusekernel::_impl::model {

namespace {

using namespace quorvel::models::fusekernel::skm_steps;
using quorvel::models::fusekernel::skm_estimator::builtins;
using quorvel::models::fusekernel::skm_estimator::float64_array;
using quorvel::models::fusekernel::skm_estimator::host;
using quorvel::models::fusekernel::skm_estimator::infer_classification;
using quorvel::models::fusekernel::skm_estimator::np;
using quorvel::models::fusekernel::skm_estimator::r2_score;
using quorvel::models::fusekernel::skm_estimator::rows_of;

// Implements the estimator as free functions over a Python self, which the registration at the end
// binds as methods of one class. A fit checks its input, standardises it, draws disjoint query and
// support rows and trains a tree kernel on the support, then either searches the kernel parameters
// here or hands over to the general module. Prediction builds the block K(X, support) and
// multiplies it by a cached support solution; variance, coverage and score build on that. The
// steps share state through instance attributes, so their order matters: old fitted fields go
// first and _fitted is written last.
constexpr const char* kModule = "quorvel.models.fusekernel._impl.model";
constexpr const char* kPackage = "quorvel.models.fusekernel._impl";
constexpr qv::ThisModule self_module{kModule};

// Rows of new data per kernel block in prediction: a block is at most
// kPredictChunk x support_cap float32 entries, whatever the caller passes.
constexpr long long kPredictChunk = 4096;

constexpr const char* kSoftVariance =
    "predictive uncertainty assumes a unit-diagonal kernel; the soft-tree co-membership kernel is not "
    "unit-diagonal. Use tree='hard'.";
constexpr const char* kRegressionOnly = "return_std/predict_dist is for regression; use predict_proba";

// Sibling modules that later work builds: imported on each call, so a model
// loads without them and a missing one fails with its ModuleNotFoundError.
py::object sibling(const char* name) { return qv::import_current((std::string(kPackage) + "." + name).c_str()); }

// Looks the name up on the module at each call, so a binding replaced there takes effect at once.
// The name must be one that the module body at the end registers or binds; otherwise the first use
// raises AttributeError.
py::object own(const char* name) { return self_module().attr(name); }

// An absent attribute reads as false, which lets the road and fitted tests work on a new model and
// on one whose fields a failed refit has removed.
bool flag(py::handle obj, const char* name) { return qv::truthy(py::getattr(obj, name, py::bool_(false))); }
bool on_general_path(py::handle self) { return flag(self, "_general"); }
bool hard(py::handle self) { return qv::equals(self.attr("cfg").attr("tree"), "hard"); }

// The flag is dropped at the start of a refit and set again at its very end, so passing this check
// means that a whole fit went through.
void require_fitted(py::handle self) {
    if (!flag(self, "_fitted")) qv::raise(PyExc_AssertionError, "call fit() first");
}

// A slice end past the last row is clipped, so the chunk loops may pass s + chunk without a test.
// With 5000 rows and chunks of 4096, the second call asks for 4096 to 8192 and gets 904 rows.
py::object rows(py::handle X, long long begin, long long end) { return qv::item(X, py::slice(begin, end, 1)); }

// Applies the scaler learnt in fit, not one fitted on X, so new rows land on the same scale as the
// stored Xs_std they are compared with.
py::object standardised(py::handle self, py::handle X64) {
    return torch().attr("as_tensor")(self.attr("xs").attr("transform")(X64), "dtype"_a = torch().attr("float32"),
                                     "device"_a = self.attr("device"));
}

// ------------------------------------------------------------ construction

void init(qv::Args& a) {
    py::object self = a.self();
    py::object config = a["config"];
    // Keywords are turned into a configuration just when none is passed in.
    if (config.is_none()) config = qv::call_kw(own("FuseConfig"), py::dict(a["kwargs"]));
    // The configuration object itself is kept, not a copy. A later change to it reaches the next
    // fit, and also prediction, which reads residual_nw, nw_rho and nw_topk from it.
    self.attr("cfg") = config;
    const bool cuda = qv::truthy(torch().attr("cuda").attr("is_available")());
    self.attr("device") = torch().attr("device")(cuda ? "cuda" : "cpu");
}

// ------------------------------------------------------------ leaf codes and blocks

py::object codes(qv::Args& a) {
    // The caller passes both forms of the same rows and the tree mode decides which one is read:
    // the raw rows for a hard tree, the standardised ones for any other mode.
    py::object self = a.self(), impl = self.attr("tree").attr("impl");
    if (hard(self)) return impl.attr("transform")(a["X_raw"]);
    return impl.attr("code")(a["X_std"]);
}

// Za and Zb must both come from codes under the same tree mode, because the hard and the soft
// implementation each read their own representation.
py::object comemb(qv::Args& a) {
    py::object self = a.self(), impl = self.attr("tree").attr("impl");
    if (hard(self)) return impl.attr("comemb")(a["Za"], a["Zb"], self.attr("device"));
    return impl.attr("comemb")(a["Za"], a["Zb"]);
}

// The tree blocks support x support and query x support: recomputed from a
// trainable tree's current tensors (so gradients reach them), else the
// cached pair.
std::pair<py::object, py::object> tree_blocks(py::handle self, py::handle Xs_std, py::handle Xq_std) {
    // With a fixed tree the pair must already be stored by cache_tree_blocks, which is why
    // fit_classic calls that before it makes the builder.
    if (!qv::truthy(self.attr("tree_trainable"))) return unpack2(self.attr("_cached_C"));
    py::object impl = self.attr("tree").attr("impl");
    py::object Zs = impl.attr("code")(Xs_std), Zq = impl.attr("code")(Xq_std);
    return {impl.attr("comemb")(Zs, Zs), impl.attr("comemb")(Zq, Zs)};
}

// Both blocks use the same rho and log_beta, so the support kernel a search solves with and the
// query kernel it is scored on belong to the same candidate.
py::object build_K(py::handle self, py::handle Xs_std, py::handle Xq_std, py::handle D_ss, py::handle D_qs,
                   py::handle rho, py::handle log_beta) {
    py::object cfg = self.attr("cfg");
    py::object use_xgb = cfg.attr("use_xgb"), use_rbf = cfg.attr("use_rbf");
    // A channel that is off stays None. With exactly one channel on, mix returns that channel's
    // block and does not touch the None of the other.
    py::object C_ss = py::none(), C_qs = py::none(), R_ss = py::none(), R_qs = py::none();
    if (qv::truthy(use_xgb)) std::tie(C_ss, C_qs) = tree_blocks(self, Xs_std, Xq_std);
    if (qv::truthy(use_rbf)) {
        R_ss = own("rbf")(D_ss, log_beta);
        R_qs = own("rbf")(D_qs, log_beta);
    }
    py::object mix = own("mix");
    return py::make_tuple(mix(C_ss, R_ss, rho, use_xgb, use_rbf), mix(C_qs, R_qs, rho, use_xgb, use_rbf));
}

py::object kernel_builder(qv::Args& a) {
    // The closure holds references to self and to the fold tensors, so they stay alive as long as
    // the returned function does. It reads the tree blocks through self at each call and so
    // follows a trainable tree as it changes.
    py::object self = a.self(), Xs = a["Xs_std"], Xq = a["Xq_std"], D_ss = a["D_ss"], D_qs = a["D_qs"];
    return qv::make_function({"build_K", "FuseKernelModel._kernel_builder.<locals>.build_K", kModule, "rho, log_beta",
                              "(K_ss, K_qs) of the base kernel at (rho, log_beta)."},
                             qv::to_body([self, Xs, Xq, D_ss, D_qs](qv::Args& args) {
                                 return build_K(self, Xs, Xq, D_ss, D_qs, args["rho"], args["log_beta"]);
                             }));
}

py::object block_to(qv::Args& a) {
    py::object self = a.self();
    // On the general road the classic fields rho_, log_beta_ and _Zs_final do not exist after a
    // fit, so the branch must come before any of them is read.
    if (on_general_path(self)) return sibling("general").attr("fused_block")(self, a["X"]);
    py::object cfg = self.attr("cfg");
    py::object X64 = float64_array(a["X"]);
    py::object X_std = standardised(self, X64);
    py::object use_xgb = cfg.attr("use_xgb"), use_rbf = cfg.attr("use_rbf");
    py::object C = py::none(), R = py::none();
    if (qv::truthy(use_xgb)) {
        // The codes of the new rows are compared with _Zs_final, taken after the search, so a tree
        // that the search moved is used in its final state on both sides.
        py::object Z = self.attr("_codes")(X_std, X64);
        C = self.attr("_comemb")(Z, self.attr("_Zs_final"));
    }
    // The distances are taken to the support in standardised units, the units in which the
    // bandwidth was chosen.
    if (qv::truthy(use_rbf)) R = own("rbf")(own("sqd")(X_std, self.attr("Xs_std")), self.attr("log_beta_"));
    return own("mix")(C, R, self.attr("rho_"), use_xgb, use_rbf);
}

// ------------------------------------------------------------ residual stage

py::object oof_residuals(qv::Args& a) {
    // Gives each support row a residual from a ridge that did not see that row. The rows are cut
    // into oof_folds random parts; for each part the ridge is solved on the others and its
    // prediction subtracted from the part's targets. In-sample residuals would be too small to
    // show what the base model misses.
    py::object self = a.self(), K_ss = a["K_ss"], y_s = a["y_s"];
    py::object cfg = self.attr("cfg"), device = self.attr("device");
    const long long n = rows_of(K_ss);
    py::object gen = torch().attr("Generator")("device"_a = device);
    // split seeds its generator with cfg.seed itself; the added 1 gives the folds a random stream
    // of their own.
    gen.attr("manual_seed")(py::object(cfg.attr("seed")) + py::int_(1));
    py::object perm = torch().attr("randperm")(n, "generator"_a = gen, "device"_a = device);
    py::object r = torch().attr("zeros_like")(y_s);
    py::object lam = torch().attr("tensor")(a["lam"], "device"_a = device);
    // Ten rows in three folds give parts of 4, 3 and 3. More folds than rows leave some parts
    // empty, which the next line skips.
    for (py::handle fold : torch().attr("tensor_split")(perm, cfg.attr("oof_folds"))) {
        if (rows_of(fold) == 0) continue;  // an empty fold leaves r as it is
        py::object keep = torch().attr("ones")(n, "dtype"_a = torch().attr("bool"), "device"_a = device);
        keep.attr("__setitem__")(fold, false);
        py::object train = torch().attr("nonzero")(keep).attr("reshape")(-1);
        py::object all = py::slice(py::none(), py::none(), py::none());
        // Both blocks are cut out of the kernel already computed: training by training rows for
        // the solve, held-out by training rows for the prediction. No kernel entry is evaluated
        // again.
        py::object K_tt = qv::item(qv::item(K_ss, train), py::make_tuple(all, train));
        py::object K_vt = qv::item(qv::item(K_ss, fold), py::make_tuple(all, train));
        py::object eye = torch().attr("eye")(rows_of(train), "device"_a = device);
        // This is the ridge plus 1e-6 of the final support solve, so the residuals describe the
        // same model with fewer rows.
        py::object sol = torch().attr("linalg").attr("solve")(K_tt + (lam + num(1e-06)) * eye, qv::item(y_s, train));
        r.attr("__setitem__")(fold, qv::item(y_s, fold) - matmul(K_vt, sol));
    }
    return r;
}

// ------------------------------------------------------------ fit: preparation

// Every field a fit writes, on either road. A refit drops them all at its
// first write, so one that fails midway leaves "call fit() first" instead
// of a mix of two fits, and a classic refit of a model the general road
// fitted predicts through no stale channels.
// clang-format off
constexpr const char* kFittedFields[] = {
    "_fitted", "_general", "_coef_cache",                                                      // state
    "is_clf_", "xs", "ys", "classes_", "_yidx_",                                               // preparation
    "si", "qi", "Xs_std", "Xs_raw", "y_s", "I_ss", "_yq_idx_",                                 // split
    "backend", "tree", "tree_trainable", "log_beta0",                                          // trees
    "_cached_C", "init_", "base_", "rho_", "log_beta_", "lam_", "_Zs_final", "K_ss_",          // classic road
    "gamma_", "r_oof_",                                                                        // residual stage
    "channels_", "gen_w_", "weights_", "sigma2_", "T_cal_"};                                   // general road
// clang-format on

void drop_fitted_state(py::handle self) {
    // Deletes straight from the instance dictionary and skips names that are absent, so a first
    // fit passes through unharmed. cfg and device are not on the list and survive. A new field
    // that a fit writes has to be added to the list, or a refit could leave the old value behind.
    py::dict fields = qv::instance_dict(self);
    for (const char* name : kFittedFields)
        if (fields.contains(name)) PyDict_DelItemString(fields.ptr(), name);
}

std::string shape_text(py::handle array) { return py::str(py::tuple(array.attr("shape"))).cast<std::string>(); }

// operator.index(v): a whole number, a float refused with a TypeError.
long long whole(py::handle v) { return qv::steal_checked(PyNumber_Index(v.ptr())).cast<long long>(); }

// A row count of the configuration, refused by name when it is no whole
// number (a float such as 6000.0 included).
long long row_setting(py::handle cfg, const char* name) {
    py::object value = cfg.attr(name);
    // Only the TypeError of a value that is no integer is reworded, with the setting's name and
    // the offending value, and chained to the cause; other errors pass through unchanged. An
    // integer type with __index__, such as numpy's, is accepted.
    try {
        return whole(value);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        qv::raise_from(e, PyExc_TypeError,
                       std::string(name) + " must be a whole number of rows, got " +
                           py::repr(value).cast<std::string>() + "; pass an int");
    }
}

// The sizes of the two folds.
struct FoldSizes {
    long long n = 0;    // training rows
    long long n_q = 0;  // query rows: round(n * query_frac), ties to even, at least 1
    long long n_s = 0;  // support rows: the next min(n - n_q, support_cap)
};

// y as numpy infers it, a single column flattened.
py::object coerced_target(py::handle y) {
    // A column of shape (n, 1) becomes n values. A shape such as (n, 2) is left as it is, so that
    // checked_sizes can refuse it and quote the shape.
    py::object out = np().attr("asarray")(y);
    const long long ndim = out.attr("ndim").cast<long long>();
    if (ndim > 1 && qv::equals(qv::item(out.attr("shape"), py::int_(1)), py::int_(1))) out = out.attr("reshape")(-1);
    return out;
}

// The refusals a fit makes before it changes anything (model fields and
// generators): targets of several columns or of another length than X, and
// sizes that leave the support empty.
FoldSizes checked_sizes(py::handle cfg, py::handle X, py::handle y) {
    const long long y_dims = y.attr("ndim").cast<long long>();
    if (y_dims > 1)
        qv::raise(PyExc_ValueError, "y must hold one target per row, got shape " + shape_text(y) +
                                        "; pass a 1-D array or a single column");
    FoldSizes sizes;
    if (X.attr("ndim").cast<long long>() < 1) return sizes;  // the standardiser's own error explains a scalar X
    sizes.n = rows_of(X);
    // A scalar y has no first axis to count, so 1 is put in its place; the test below still
    // refuses it by its dimension, even when X has a single row.
    const long long targets = y_dims == 0 ? 1 : rows_of(y);
    if (y_dims == 0 || targets != sizes.n)
        qv::raise(PyExc_ValueError, "X has " + std::to_string(sizes.n) + " rows but y has shape " + shape_text(y) +
                                        "; pass one target per row of X");
    // Python's round sends ties to the even number: 10 rows with query_frac 0.25 give 2.5, hence 2
    // query rows, which leaves 8 for the support before the cap.
    py::object rounded = builtins().attr("round")(py::int_(sizes.n) * cfg.attr("query_frac"));
    // The floor keeps the query fold from being empty: 3 rows with query_frac 0.1 round to 0 and
    // still give 1 query row and 2 support rows.
    sizes.n_q = std::max<long long>(1, py::int_(rounded).cast<long long>());
    const long long cap = row_setting(cfg, "support_cap");
    // Rows beyond both folds go unused: 10000 rows with 2000 for the query and a cap of 6000 leave
    // 2000 that neither fold holds. The result may be zero or negative, with a large query_frac or
    // a cap below 1, and the next test catches both.
    sizes.n_s = std::min(sizes.n - sizes.n_q, cap);
    if (sizes.n_s < 1)
        qv::raise(PyExc_ValueError,
                  "the support would be empty: " + std::to_string(sizes.n) + " rows with query_frac=" +
                      py::repr(cfg.attr("query_frac")).cast<std::string>() + " leave " + std::to_string(sizes.n_q) +
                      " query rows and " + std::to_string(std::max<long long>(0, sizes.n - sizes.n_q)) +
                      " for the support, support_cap=" + std::to_string(cap) +
                      "; pass more rows, a query_frac below 1 or a support_cap of at least 1");
    return sizes;
}

// The working values the first phase hands on.
struct Prepared {
    py::object X;           // float64 n x d, unscaled
    py::object y;           // regression: float64 values; classification: the labels
    py::object X_std;       // float32 n x d on the device
    py::object y_std;       // float32 on the device: n x 1 standardised, or n x C one-hot
    py::object ys_backend;  // targets of the tree back end: raw values, or class indices
};

py::object float32_tensor(py::handle array, py::handle device) {
    return torch().attr("as_tensor")(array, "dtype"_a = torch().attr("float32"), "device"_a = device);
}

// Classes in ascending order, each row's class index and the one-hot rows.
// The back end learns the indices: XGBoost takes no labels but 0 ... C-1,
// and indices in label order give the other libraries the same trees.
void encode_classes(py::handle self, Prepared& p) {
    // Labels b, a, b give classes_ = (a, b), _yidx_ = (1, 0, 1) and the one-hot rows (0, 1), (1,
    // 0), (0, 1). The columns of y_std, and so of the class scores, are in the order of classes_.
    py::tuple unique(np().attr("unique")(p.y, "return_inverse"_a = true));
    py::object yidx = unique[1].attr("reshape")(-1).attr("astype")(np().attr("int64"));
    self.attr("classes_") = unique[0];
    self.attr("_yidx_") = yidx;
    // A classifier has no target scale. The field is still written, as None, so that it exists on
    // both kinds of model.
    self.attr("ys") = py::none();
    const long long classes = static_cast<long long>(py::len(unique[0]));
    py::object one_hot = qv::item(np().attr("eye")(classes, "dtype"_a = np().attr("float32")), yidx);
    p.y_std = float32_tensor(one_hot, self.attr("device"));
    p.ys_backend = yidx;
}

void encode_values(py::handle self, Prepared& p) {
    // np.array copies, so the fit works on its own float64 targets and not on the caller's array.
    p.y = np().attr("array")(p.y, "dtype"_a = np().attr("float64"));
    py::object column = p.y.attr("reshape")(-1, 1);
    py::object ys = own("StandardScaler")().attr("fit")(column);
    // Targets 1 and 3 have mean 2 and scale 1 and become -1 and 1. The fitted scaler is kept
    // because prediction needs it to return to target units and the variance needs its scale.
    self.attr("ys") = ys;
    p.y_std = float32_tensor(ys.attr("transform")(column), self.attr("device"));
    p.ys_backend = p.y;
}

constexpr const char* kSoftClassifier = "classification uses the general path (hard co-membership); set tree='hard'";

// Seeded under the caller's guard: the task, the standardised features and
// the encoded target.
Prepared prepare(py::handle self, py::object X, py::object y) {
    py::object cfg = self.attr("cfg");
    torch().attr("manual_seed")(cfg.attr("seed"));
    np().attr("random").attr("seed")(cfg.attr("seed"));
    const bool classify = infer_classification(cfg.attr("task"), y);
    self.attr("is_clf_") = py::bool_(classify);
    // The refusal comes after the old fields were dropped and before _fitted is set, so the model
    // is left unfitted and a later predict says so.
    if (classify && !hard(self)) qv::raise(PyExc_ValueError, kSoftClassifier);
    Prepared p{std::move(X), std::move(y), {}, {}, {}};
    py::object xs = own("StandardScaler")().attr("fit")(p.X);
    self.attr("xs") = xs;
    p.X_std = float32_tensor(xs.attr("transform")(p.X), self.attr("device"));
    if (classify)
        encode_classes(self, p);
    else
        encode_values(self, p);
    return p;
}

// ------------------------------------------------------------ fit: split, trees, road

// The standardised rows and targets of both folds.
struct Folds {
    py::object Xs_std, Xq_std, y_s, y_q;
    py::object si_host, qi_host;  // the positions as int64 arrays
};

Folds split(py::handle self, const Prepared& p, const FoldSizes& sizes) {
    // With n = 10, n_q = 2 and n_s = 6, entries 0 to 1 of the permutation are the query, 2 to 7
    // the support, and 8 to 9 are left out. Cutting both folds from one permutation keeps them
    // disjoint. The private generator makes the draw depend on the seed and device and not on what
    // used the global generator before.
    py::object cfg = self.attr("cfg"), dev = self.attr("device");
    py::object gen = torch().attr("Generator")("device"_a = dev);
    gen.attr("manual_seed")(cfg.attr("seed"));
    py::object perm = torch().attr("randperm")(sizes.n, "generator"_a = gen, "device"_a = dev);
    py::object qi = qv::item(perm, py::slice(0, sizes.n_q, 1));
    py::object si = qv::item(perm, py::slice(sizes.n_q, sizes.n_q + sizes.n_s, 1));
    self.attr("si") = si;
    self.attr("qi") = qi;
    Folds f;
    f.Xs_std = qv::item(p.X_std, si);
    f.Xq_std = qv::item(p.X_std, qi);
    // The unscaled rows and the class indices are numpy arrays, so they are indexed with host
    // copies of the positions; the tensors use the device ones.
    f.si_host = host(si);
    f.qi_host = host(qi);
    // Xs_raw, Xs_std and y_s are cut with the same positions in the same order. Row i must mean
    // the same sample in each, since the kernel blocks and the solve match them by position alone.
    py::object Xs_raw = qv::item(p.X, f.si_host);
    f.y_s = qv::item(p.y_std, si);
    f.y_q = qv::item(p.y_std, qi);
    self.attr("Xs_std") = f.Xs_std;
    self.attr("Xs_raw") = Xs_raw;
    self.attr("y_s") = f.y_s;
    self.attr("I_ss") = torch().attr("eye")(sizes.n_s, "dtype"_a = torch().attr("float32"), "device"_a = dev);
    if (qv::truthy(self.attr("is_clf_"))) self.attr("_yq_idx_") = qv::item(self.attr("_yidx_"), f.qi_host);
    return f;
}

// The back end's targets at the support rows. A classifier's are the
// support's own classes numbered 0 ... C_s - 1 in label order: a class whose
// rows all fell in the query fold leaves a gap in the indices, which XGBoost
// refuses; the trees (all the kernel reads) are the same as for the labels.
py::object support_targets(py::handle self, const Prepared& p, const Folds& f) {
    py::object targets = qv::item(p.ys_backend, f.si_host);
    if (!qv::truthy(self.attr("is_clf_"))) return targets;
    // If the support holds the class indices 0, 2, 2, because class 1 fell wholly into the query,
    // the back end is given 0, 1, 1.
    py::tuple coded(np().attr("unique")(targets, "return_inverse"_a = true));
    return coded[1].attr("reshape")(-1).attr("astype")(np().attr("int64"));
}

// The boosted trees on the raw support rows and their co-membership kernel.
void train_trees(py::handle self, const Prepared& p, const Folds& f) {
    // Runs before the road is chosen, so a general or classification fit also has self.tree. The
    // trees see the support alone, which keeps the query rows fresh for judging the kernel.
    py::object cfg = self.attr("cfg");
    py::object backend = own("make_backend")(cfg.attr("backend"), cfg.attr("resolved_gbdt_params")(),
                                             "classification"_a = self.attr("is_clf_"));
    backend.attr("fit")(self.attr("Xs_raw"), support_targets(self, p, f));
    self.attr("backend") = backend;
    py::object tree = own("TreeKernel")(
        backend, self.attr("xs"), self.attr("Xs_raw"), "mode"_a = cfg.attr("tree"), "device"_a = self.attr("device"),
        "tau"_a = cfg.attr("tau"), "gate"_a = cfg.attr("gate"), "train_tau"_a = cfg.attr("train_tau"),
        "train_thresholds"_a = cfg.attr("train_thresholds"), "train_directions"_a = cfg.attr("train_directions"));
    self.attr("tree") = tree;
    // The count of trainable parameters, and not the tree mode, decides whether the tree blocks
    // can be cached or have to be rebuilt for each candidate.
    self.attr("tree_trainable") = py::bool_(py::len(tree.attr("trainable_params")()) > 0);
}

// A classifier takes the general road whatever the configuration says; predict_proba relies on
// this when it calls the general module without a test.
bool general_road(py::handle self) {
    return qv::truthy(self.attr("cfg").attr("uses_general_path")()) || qv::truthy(self.attr("is_clf_"));
}

// ------------------------------------------------------------ fit: the classic road

// Everything the classic road's searches read: the rows and targets of
// both folds and the squared distances of their standardised rows.
struct ClassicInputs {
    py::object Xs_std, Xq_std, Xs_raw, Xq_raw, y_s, y_q, D_ss, D_qs;
};

// The tree blocks once, when no search can move them.
void cache_tree_blocks(py::handle self, const ClassicInputs& in) {
    self.attr("_cached_C") = py::none();
    // The None set above stays when the tree channel is off, as build_K then reads no tree block,
    // and when the tree is trainable, as tree_blocks then computes fresh ones.
    if (!qv::truthy(self.attr("cfg").attr("use_xgb")) || qv::truthy(self.attr("tree_trainable"))) return;
    NoGrad no_grad;
    py::object Zs = self.attr("_codes")(in.Xs_std, in.Xs_raw);
    py::object Zq = self.attr("_codes")(in.Xq_std, in.Xq_raw);
    py::object C_ss = self.attr("_comemb")(Zs, Zs);
    py::object C_qs = self.attr("_comemb")(Zq, Zs);
    self.attr("_cached_C") = py::make_tuple(C_ss, C_qs);
}

// The grids a scan of this configuration walks, by name.
std::vector<const char*> walked_grids(py::handle cfg) {
    // Names just the grids the active channels use, so the error shows the settings that could be
    // empty: lam_grid and beta_mult_grid with the RBF channel alone, and lam_grid by itself with
    // the tree channel alone.
    const bool use_xgb = qv::truthy(cfg.attr("use_xgb")), use_rbf = qv::truthy(cfg.attr("use_rbf"));
    std::vector<const char*> names{"lam_grid"};
    if (use_xgb && use_rbf) names.push_back("alpha_grid");
    if (use_rbf) names.push_back("beta_mult_grid");
    return names;
}

[[noreturn]] void raise_empty_grid(py::handle cfg) {
    std::string given;
    for (const char* name : walked_grids(cfg))
        given += std::string(given.empty() ? "" : ", ") + name + "=" + py::repr(cfg.attr(name)).cast<std::string>();
    qv::raise(PyExc_ValueError, "the grid search scored no candidate (" + given +
                                    "): lam_grid, alpha_grid (with both channels on) and beta_mult_grid (with the "
                                    "RBF channel on) each need at least one value");
}

// The grid search, then the ADAM search from its winner for "adam".
py::object search(py::handle self, py::handle build_K, const ClassicInputs& in) {
    py::object cfg = self.attr("cfg"), dev = self.attr("device"), fitmod = own("fitmod");
    py::object use_xgb = cfg.attr("use_xgb"), use_rbf = cfg.attr("use_rbf");
    py::object I_ss = self.attr("I_ss");
    // The grid scores each candidate on the query fold through build_K. A None result means there
    // was no candidate to score, and it has to be caught before the winner's keys are read.
    py::object grid =
        fitmod.attr("grid_fit")(build_K, in.y_s, I_ss, in.y_q, cfg, self.attr("log_beta0"), use_xgb, use_rbf, dev);
    if (grid.is_none()) raise_empty_grid(cfg);
    py::dict init;
    for (const char* key : {"rho", "log_beta", "lam", "alpha"}) init[key] = qv::item(grid, key);
    // init_ keeps the grid's winner for good while base_ holds the final choice, so the report can
    // show the ridge before and after a gradient search. With fit_method "grid" both describe the
    // same candidate.
    self.attr("init_") = init;
    py::object base = qv::equals(cfg.attr("fit_method"), "grid")
                          ? grid
                          : fitmod.attr("adam_fit")(build_K, self.attr("tree"), in.y_s, I_ss, in.y_q, cfg, init,
                                                    use_xgb, use_rbf, dev);
    self.attr("base_") = base;
    return base;
}

// Passing through a Python float cuts the value off from any gradient graph and gives a plain
// float32 constant on the device.
py::object scalar_tensor(py::handle value, py::handle device) {
    return torch().attr("tensor")(qv::as_float(value), "dtype"_a = torch().attr("float32"), "device"_a = device);
}

// The chosen parameters and the final support kernel; returns K_qs.
py::object store_kernel(py::handle self, py::handle build_K, py::handle base, const ClassicInputs& in) {
    // The stored kernel is evaluated without gradients; otherwise K_ss_ would keep the graph of a
    // trainable tree alive inside the fitted model.
    NoGrad no_grad;
    py::object dev = self.attr("device");
    py::object rho = scalar_tensor(qv::item(base, "rho"), dev);
    py::object log_beta = scalar_tensor(qv::item(base, "log_beta"), dev);
    self.attr("rho_") = rho;
    self.attr("log_beta_") = log_beta;
    self.attr("lam_") = qv::as_float(qv::item(base, "lam"));
    const bool use_xgb = qv::truthy(self.attr("cfg").attr("use_xgb"));
    // Taken after the search, since the gradient search may have changed a trainable tree. Codes
    // from before it would not match those _block_to computes for new rows.
    self.attr("_Zs_final") = use_xgb ? self.attr("_codes")(in.Xs_std, in.Xs_raw) : py::object(py::none());
    auto [K_ss, K_qs] = unpack2(build_K(rho, log_beta));
    self.attr("K_ss_") = K_ss;
    // K_qs is handed back and not stored; just the residual stage needs it, and it can be large.
    return K_qs;
}

// gamma_: the least-squares strength, without intercept, of the query
// residuals of the base on the smoothed out-of-fold residuals, clipped into
// [0, gamma_max].
void fit_residual_stage(py::handle self, py::handle K_qs, const ClassicInputs& in) {
    py::object cfg = self.attr("cfg");
    // The defaults are written before the early return, so prediction and the report can read
    // gamma_ even when the correction is off.
    self.attr("gamma_") = py::float_(0.0);
    self.attr("r_oof_") = py::none();
    if (!qv::truthy(cfg.attr("residual_nw"))) return;
    NoGrad no_grad;
    py::object K_ss = self.attr("K_ss_"), lam = self.attr("lam_");
    py::object r_oof = self.attr("_oof_residuals")(K_ss, in.y_s, lam);
    self.attr("r_oof_") = r_oof;
    py::object corr_q = own("nw_smooth")(K_qs, r_oof, "rho"_a = cfg.attr("nw_rho"), "topk"_a = cfg.attr("nw_topk"));
    // The base prediction of the query rows uses the full support solve, the one predict will use,
    // so gamma_ is fitted to the errors the finished model makes on them.
    py::object base_q =
        own("krr_solve")(K_ss, K_qs, in.y_s, scalar_tensor(lam, self.attr("device")), self.attr("I_ss"));
    py::object resid = (in.y_q - base_q).attr("reshape")(-1);
    py::object cq = corr_q.attr("reshape")(-1);
    const double denom = to_double((cq * cq).attr("sum")());
    // Smoothed residuals (1, 2) against query residuals (1, 1) give 3 / 5 = 0.6, which a gamma_max
    // of 0.5 cuts to 0.5. When the smoothed residuals are practically zero there is nothing to
    // scale, and 0 avoids a division by almost nothing.
    const double gamma = denom > 1e-12 ? to_double((cq * resid).attr("sum")()) / denom : 0.0;
    const double gamma_max = to_double(cfg.attr("gamma_max"));
    self.attr("gamma_") = py::float_(gamma < 0.0 ? 0.0 : (gamma > gamma_max ? gamma_max : gamma));
}

py::object fit_classic(py::handle self, const Prepared& p, const Folds& f, py::object D_ss) {
    // The braces fill the struct in field order, so a field moved in ClassicInputs has to be moved
    // here too. D_qs starts empty and is set just below, before anything reads it.
    ClassicInputs in{f.Xs_std, f.Xq_std, self.attr("Xs_raw"), qv::item(p.X, f.qi_host),
                     f.y_s,    f.y_q,    std::move(D_ss),     {}};
    {
        NoGrad no_grad;
        in.D_qs = own("sqd")(in.Xq_std, in.Xs_std);
    }
    cache_tree_blocks(self, in);
    py::object build_K = self.attr("_kernel_builder")(in.Xs_std, in.Xq_std, in.D_ss, in.D_qs);
    py::object base = search(self, build_K, in);
    py::object K_qs = store_kernel(self, build_K, base, in);
    fit_residual_stage(self, K_qs, in);
    // Written after the last stage that can fail, so an exception in the search or the residual
    // fit leaves a model that refuses to predict.
    self.attr("_fitted") = py::bool_(true);
    return py::reinterpret_borrow<py::object>(self);
}

// The support's squared distances; stores their median bandwidth, which
// both roads read.
py::object support_distances(py::handle self, py::handle Xs_std) {
    NoGrad no_grad;
    py::object D_ss = own("sqd")(Xs_std, Xs_std);
    // A median squared distance of 2 gives ln(1 / 2), about -0.69; at that distance the RBF kernel
    // is exp(-0.5 * 2) = 0.37. The zero diagonal is part of the median. Searches start from this
    // value on the classic road.
    self.attr("log_beta0") = py::float_(to_double(own("median_log_beta")(D_ss)));
    return D_ss;
}

py::object fit(qv::Args& a) {
    py::object self = a.self();
    py::object X = float64_array(a["X"]);
    py::object y = coerced_target(a["y"]);
    // The order here is what protects an earlier fit: input and sizes are checked first, and the
    // old fields are dropped just after the checks have passed.
    const FoldSizes sizes = checked_sizes(self.attr("cfg"), X, y);
    drop_fitted_state(self);
    py::object guard = qv::import_from("quorvel.models.utils", "PreservedRandomState")();
    // The stages run inside the guard because prepare seeds the global torch and numpy generators.
    // Each stage reads fields the one before it wrote: split needs is_clf_ and the encoded
    // targets, the trees need Xs_raw, and both roads need log_beta0.
    return qv::with_context(guard, [&]() -> py::object {
        const Prepared p = prepare(self, X, y);
        const Folds f = split(self, p, sizes);
        train_trees(self, p, f);
        py::object D_ss = support_distances(self, f.Xs_std);
        if (!general_road(self)) return fit_classic(self, p, f, std::move(D_ss));
        D_ss = py::none();  // the general road builds its own blocks; nothing there reads distances
        // The general module receives the unscaled rows and the unencoded targets of the whole
        // training set; it finds the folds through si and qi and sets _general and _fitted itself.
        return sibling("general").attr("fit_general")(self, p.X, p.y);
    });
}

// ------------------------------------------------------------ prediction

// (K_ss_ + (lam_ + 1e-6) I)^-1 y_s, solved once per fitted state: the
// cache holds the very K_ss_ and y_s objects it was solved for and lam_, so
// a refit (new objects) or a changed ridge solves again.
py::object support_coef(qv::Args& a) {
    py::object self = a.self();
    py::object K_ss = self.attr("K_ss_"), y_s = self.attr("y_s"), lam_value = self.attr("lam_");
    py::object cache = py::getattr(self, "_coef_cache", py::none());
    if (!cache.is_none()) {
        py::tuple held(cache);
        // Identity is a sound test because the tuple keeps both objects alive, so a new kernel
        // cannot be taken for the old one. It also means that changing K_ss_ or y_s in place goes
        // unnoticed; replace the object instead.
        if (py::object(held[0]).is(K_ss) && py::object(held[1]).is(y_s) && qv::equals(py::object(held[2]), lam_value))
            return held[3];
    }
    NoGrad no_grad;
    py::object lam = torch().attr("tensor")(lam_value, "device"_a = self.attr("device"));
    py::object system = K_ss + (lam + num(1e-06)) * self.attr("I_ss");
    py::object coef = torch().attr("linalg").attr("solve")(system, y_s);
    self.attr("_coef_cache") = py::make_tuple(K_ss, y_s, lam_value, coef);
    return coef;
}

// Standardised prediction of one chunk: the ridge head plus the residual
// correction when it is on and gamma_ is not 0.0.
py::object standardised_chunk(py::handle self, py::handle coef, py::handle X) {
    // One block serves both heads, so the correction adds no kernel evaluation.
    py::object K_xs = self.attr("_block_to")(X);
    py::object pred = matmul(K_xs, coef).attr("reshape")(-1);
    py::object cfg = self.attr("cfg");
    // The correction is skipped before r_oof_ is read, as that field is None when the residual
    // stage did not run.
    if (!qv::truthy(cfg.attr("residual_nw")) || qv::equals(self.attr("gamma_"), py::float_(0.0))) return pred;
    py::object corr =
        own("nw_smooth")(K_xs, self.attr("r_oof_"), "rho"_a = cfg.attr("nw_rho"), "topk"_a = cfg.attr("nw_topk"));
    py::object gamma = self.attr("gamma_");
    return pred + gamma * corr.attr("reshape")(-1);
}

py::object classic_predict(py::handle self, py::handle X) {
    py::object X64 = float64_array(X);
    const long long m = rows_of(X64);
    // Without rows the loop would collect no chunk, and torch.cat refuses an empty list.
    if (m == 0) return np().attr("empty")(0, "dtype"_a = np().attr("float64"));
    NoGrad no_grad;
    // The solve is done once, ahead of the loop. Each chunk then costs a kernel block and a
    // product, and 10000 rows take three passes of 4096, 4096 and 1808.
    py::object coef = self.attr("_support_coef")();
    py::list chunks;
    for (long long s = 0; s < m; s += kPredictChunk)
        chunks.append(standardised_chunk(self, coef, rows(X64, s, s + kPredictChunk)));
    py::object column = host(torch().attr("cat")(chunks)).attr("reshape")(-1, 1);
    // The scaler expects a column, so the values are shaped to one for the way back to target
    // units and flattened again.
    return self.attr("ys").attr("inverse_transform")(column).attr("reshape")(-1);
}

py::object predict(qv::Args& a) {
    py::object self = a.self(), X = a["X"];
    require_fitted(self);
    py::object pred =
        on_general_path(self) ? sibling("general").attr("predict_general")(self, X) : classic_predict(self, X);
    if (!qv::truthy(a["return_std"])) return pred;
    if (qv::truthy(self.attr("is_clf_"))) qv::raise(PyExc_ValueError, kRegressionOnly);
    // Passing the finished mean spares predict_dist a second prediction of the same rows; its
    // variance becomes a standard deviation by the root below.
    py::tuple dist(self.attr("predict_dist")(X, "_mean"_a = pred));
    return py::make_tuple(pred, np().attr("sqrt")(dist[1]));
}

py::object predict_proba(qv::Args& a) {
    py::object self = a.self();
    require_fitted(self);
    if (!qv::truthy(self.attr("is_clf_"))) qv::raise(PyExc_ValueError, "predict_proba is for classification models");
    return sibling("general").attr("predict_proba_general")(self, a["X"], a["calibrated"]);
}

// ------------------------------------------------------------ variance, coverage, score

py::object gp_latent_var(qv::Args& a) {
    // Computes 1 - k^T (K_ss + (lam + 1e-6) I)^-1 k for each row, k being its kernel values
    // against the support. With one support row and lam = 0.25, a row identical to it has about 1
    // - 1 / 1.25 = 0.2, and a row with k = 0 has the full prior variance 1.
    py::object self = a.self();
    // The formula takes 1 as the kernel of a row with itself. A soft tree does not give that, so
    // the classic road refuses it here.
    if (!on_general_path(self) && !hard(self)) qv::raise(PyExc_NotImplementedError, kSoftVariance);
    const long long batch = py::int_(a["batch"]).cast<long long>();
    // A batch of 0 would leave the loop below standing still, and a negative one would walk
    // backwards.
    if (batch < 1)
        qv::raise(PyExc_ValueError,
                  "batch must be a positive number of rows, got " + py::repr(a["batch"]).cast<std::string>());
    NoGrad no_grad;
    py::object K_ss = self.attr("K_ss_"), lam = self.attr("lam_");
    py::object system = K_ss + (lam + num(1e-06)) * self.attr("I_ss");
    // The factor is computed once and reused by each batch, which then needs just triangular
    // solves.
    py::object L = torch().attr("linalg").attr("cholesky")(system);
    py::object X64 = float64_array(a["X"]);
    const long long n = rows_of(X64);
    py::object out = np().attr("empty")(n, "dtype"_a = np().attr("float64"));
    for (long long s = 0; s < n; s += batch) {
        py::object K_xs = self.attr("_block_to")(rows(X64, s, s + batch));
        py::object V = torch().attr("cholesky_solve")(K_xs.attr("T"), L);
        // Multiplying entry by entry and summing along the row gives the diagonal of K_xs V
        // directly, without forming the square matrix over the batch.
        py::object quad = (K_xs * V.attr("T")).attr("sum")(1);
        // Rounding can push the difference slightly below 0 for a row close to the support; the
        // clamp keeps the later square root real.
        out.attr("__setitem__")(py::slice(s, s + batch, 1), host((num(1.0) - quad).attr("clamp_min")(0.0)));
    }
    return out;
}

py::object predict_dist(qv::Args& a) {
    py::object self = a.self(), X = a["X"], mean = a["_mean"];
    // A caller that passes _mean has already been through predict, so the fitted test runs just
    // for a direct call.
    if (mean.is_none()) require_fitted(self);
    if (flag(self, "is_clf_")) qv::raise(PyExc_ValueError, kRegressionOnly);
    if (mean.is_none()) mean = self.attr("predict")(X);
    py::object latent = self.attr("_gp_latent_var")(X, "batch"_a = a["batch"]);
    const double scale = to_double(qv::item(self.attr("ys").attr("scale_"), py::int_(0)));
    // The ridge plays the part of the noise variance in standardised units, and variances scale
    // with the square of the target scale: latent 0.2, lam 0.25 and scale 2 give 0.45 * 4 = 1.8.
    py::object var = (latent + qv::as_float(self.attr("lam_"))) * py::float_(scale * scale);
    return py::make_tuple(mean, var);
}

double coverage(qv::Args& a) {
    py::object self = a.self();
    py::object norm = qv::import("scipy.stats").attr("norm");
    py::tuple dist(self.attr("predict_dist")(a["X"]));
    // Half of the level lies on each side of the mean: 0.95 gives the quantile at 0.975, about
    // 1.96.
    const double z = to_double(norm.attr("ppf")(py::float_(0.5 + to_double(a["level"]) / 2.0)));
    py::object err = np().attr("abs")(float64_array(a["y"]) - dist[0]);
    py::object inside = qv::rich_compare(err, py::float_(z) * np().attr("sqrt")(dist[1]), Py_LE);
    return to_double(np().attr("mean")(inside));
}

py::object score(qv::Args& a) {
    py::object self = a.self();
    py::object y = np().attr("asarray")(a["y"]);
    py::object pred = self.attr("predict")(a["X"]);
    // Predictions are labels here, not class indices, so they compare directly with the y the
    // caller holds.
    if (qv::truthy(self.attr("is_clf_"))) return qv::as_float(np().attr("mean")(qv::rich_compare(pred, y, Py_EQ)));
    return r2_score(y.attr("astype")(np().attr("float64")), pred);
}

// ------------------------------------------------------------ entry points

using classic_only::kExplain;
using classic_only::kMixtureOfExperts;

py::object diagnose(qv::Args& a) {
    return sibling("diagnostics")
        .attr("spectral_diagnose")(a.self(), a["X_train"], a["y_train"], a["X_test"], a["y_test"],
                                   "n_clusters"_a = a["n_clusters"], **py::dict(a["kwargs"]));
}

py::object mixture_of_experts(qv::Args& a) {
    // The test comes before the import, so a general-road model is refused with a clear reason
    // whether or not the module loads.
    if (on_general_path(a.self())) qv::raise(PyExc_NotImplementedError, kMixtureOfExperts);
    py::object moe =
        sibling("moe").attr("SpectralMoE")(a.self(), "n_experts"_a = a["n_experts"], **py::dict(a["kwargs"]));
    return moe.attr("fit")(a["X"], a["y"]);
}

py::object explain(qv::Args& a) {
    py::object self = a.self();
    // Like the experts, the explainer reads the classic road's fields, so a general model is
    // turned away before the explainer module is imported.
    if (on_general_path(self)) qv::raise(PyExc_NotImplementedError, kExplain);
    py::object explainer_class = sibling("explain").attr("FuseExplainer");
    py::object seed = self.attr("cfg").attr("seed");
    py::object explainer = explainer_class(self, "X_background"_a = a["X_background"],
                                           "background_size"_a = a["background_size"], "seed"_a = seed);
    return explainer.attr("explain")(a["X0"], "top_k"_a = a["top_k"], "with_shap"_a = a["with_shap"],
                                     **py::dict(a["kwargs"]));
}

py::object channel_contributions(qv::Args& a) {
    // No road test is made here or in the three methods below; the interpret module refuses a
    // model that is not on the general road.
    return sibling("interpret").attr("channel_contributions")(a.self(), a["X"]);
}

py::object feature_importance(qv::Args& a) {
    return sibling("interpret")
        .attr("feature_importance")(a.self(), "feature_names"_a = a["feature_names"], "normalize"_a = a["normalize"]);
}

py::object fanova(qv::Args& a) {
    return sibling("interpret")
        .attr("fanova")(a.self(), a["X_ref"], "feature_names"_a = a["feature_names"], **py::dict(a["kwargs"]));
}

py::object spectral_interpreter(qv::Args& a) {
    return sibling("interpret").attr("spectral_interpreter")(a.self(), "feature_names"_a = a["feature_names"]);
}

// ------------------------------------------------------------ report

py::dict general_report(py::handle self) {
    py::object cfg = self.attr("cfg");
    py::dict out;
    out["backend"] = cfg.attr("backend");
    out["fit_method"] = cfg.attr("fit_method");
    out["path"] = "general";
    // weights_ goes by channel name, so two tree channels that share a name appear as one summed
    // entry.
    out["weights"] = self.attr("weights_");
    out["lam"] = self.attr("lam_");
    out["gamma"] = self.attr("gamma_");
    out["sigma2"] = py::getattr(self, "sigma2_", py::none());
    out["residual_nw"] = cfg.attr("residual_nw");
    out["use_spectral"] = cfg.attr("use_spectral");
    out["tree_depths"] = cfg.attr("tree_depths");
    return out;
}

py::dict classic_report(py::handle self) {
    py::object cfg = self.attr("cfg");
    py::object exp = qv::import("math").attr("exp");
    py::dict out;
    for (const char* key : {"backend", "tree", "fit_method", "use_xgb", "use_rbf", "residual_nw"})
        out[key] = cfg.attr(key);
    // get is used so that a base result without an alpha entry gives None and not a KeyError.
    out["alpha"] = self.attr("base_").attr("get")("alpha");
    out["lam"] = self.attr("lam_");
    // beta is reported as exp(log_beta_) just when the RBF channel is on, as the stored value has
    // no effect on the kernel otherwise.
    out["beta"] = qv::truthy(cfg.attr("use_rbf"))
                      ? py::object(py::float_(to_double(torch().attr("exp")(self.attr("log_beta_")).attr("cpu")())))
                      : py::object(py::none());
    out["gamma"] = self.attr("gamma_");
    out["T"] = self.attr("tree").attr("T");
    out["lam_init"] = qv::item(self.attr("init_"), "lam");
    // This is the median bandwidth itself, not the grid's winner: lam_init comes from init_, but
    // beta_init comes from log_beta0.
    out["beta_init"] = qv::as_float(exp(self.attr("log_beta0")));
    if (qv::equals(cfg.attr("tree"), "soft") && qv::truthy(self.attr("tree_trainable")))
        out["axis_alignment"] = self.attr("tree").attr("impl").attr("axis_alignment")();
    return out;
}

py::dict report(qv::Args& a) {
    py::object self = a.self();
    require_fitted(self);
    return on_general_path(self) ? general_report(self) : classic_report(self);
}

double r2(qv::Args& a) { return r2_score(a["yt"], float64_array(a["yp"])).cast<double>(); }

// The signature strings define the names under which the functions above read their arguments, as
// in a["X_std"], so a parameter renamed here must be renamed there too.
void define_model(qv::Module& m) {
    auto cls = m.cls("FuseKernelModel", py::tuple(), kModelDoc);
    cls.method("__init__", "self, config=None, **kwargs", init);
    cls.method("fit", "self, X, y", fit, kFitDoc);
    cls.method("_codes", "self, X_std, X_raw", codes,
               "Leaf representation of rows: sparse membership of the raw rows (hard tree) or the soft\n"
               "tree's dense code of the standardised rows.");
    cls.method("_comemb", "self, Za, Zb", comemb, "Tree co-membership block between two leaf representations.");
    cls.method("_kernel_builder", "self, Xs_std, Xq_std, D_ss, D_qs", kernel_builder, kKernelBuilderDoc);
    cls.method("_oof_residuals", "self, K_ss, y_s, lam", oof_residuals, kOofDoc);
    cls.method("_block_to", "self, X", block_to, "Base kernel block K(X, support), float32 (m, n_s) on the device.");
    cls.method("_support_coef", "self", support_coef, kSupportCoefDoc);
    cls.method("predict", "self, X, return_std=False", predict, kPredictDoc);
    cls.method("predict_proba", "self, X, calibrated=True", predict_proba,
               "Class probabilities (m, C), columns in the order of classes_ (the general path's head).");
    cls.method("_gp_latent_var", "self, X, batch=4096", gp_latent_var, kLatentVarDoc);
    cls.method("predict_dist", "self, X, *, batch=4096, _mean=None", predict_dist, kPredictDistDoc);
    cls.method("coverage", "self, X, y, level=0.95", coverage,
               "Share of rows with |y - mean| <= z sqrt(var), z the normal quantile at 0.5 + level / 2.");
    cls.method("score", "self, X, y", score, "Accuracy of a classifier, R^2 of a regressor.");
    cls.method("diagnose", "self, X_train, y_train, X_test=None, y_test=None, *, n_clusters: int = 5, **kwargs",
               diagnose, "spectral_diagnose of the diagnostics module on this model.");
    cls.method("mixture_of_experts", "self, X, y, *, n_experts: int = 5, **kwargs", mixture_of_experts,
               "A SpectralMoE over this model (classic path), fitted on X, y.");
    cls.method("explain",
               "self, X0, *, X_background=None, top_k: int = 10, with_shap: bool = True, background_size: int = 100, "
               "**kwargs",
               explain, "Local explanations of X0 by a FuseExplainer seeded with cfg.seed (classic path).");
    cls.method("channel_contributions", "self, X", channel_contributions,
               "Per-channel additive shares of the base prediction and the intercept (general path).");
    cls.method("feature_importance", "self, feature_names=None, normalize=True", feature_importance,
               "Feature names and spectral ARD importances (general path with a spectral channel).");
    cls.method("fanova", "self, X_ref, *, feature_names=None, **kwargs", fanova,
               "Functional ANOVA of the fused model's predictions on X_ref (general path, spectral channel).");
    cls.method("spectral_interpreter", "self, feature_names=None", spectral_interpreter,
               "A SpectralInterpreter of the spectral channel's fitted machine (general path).");
    cls.method("report", "self -> dict", report, kReportDoc);
    cls.build(m);
}

}  // namespace

QV_MODULE(kModule) {
    m.doc("The fused kernel-ridge estimator FuseKernelModel.");
    // The names set and bound from here on are the ones own() looks up when a method runs.
    // Dropping one would not stop the module from loading; the first method that needs it would
    // fail.
    m.set("np", qv::import_owned("numpy"));
    m.set("torch", qv::import_owned("torch"));
    m.bind_from("sklearn.preprocessing", "StandardScaler");
    m.bind_from("quorvel.models.fusekernel._impl.config", "FuseConfig");
    m.bind_from("quorvel.models.fusekernel._impl.backends", "make_backend");
    m.bind_from("quorvel.models.fusekernel._impl.trees", "TreeKernel");
    for (const char* name : {"sqd", "rbf", "mix", "median_log_beta"})
        m.bind_from("quorvel.models.fusekernel._impl.kernels", name);
    for (const char* name : {"krr_solve", "nw_smooth"}) m.bind_from("quorvel.models.fusekernel._impl.heads", name);
    // The search module is kept whole under this name, and search takes grid_fit and adam_fit from
    // it at call time.
    m.set("fitmod", qv::import_owned("quorvel.models.fusekernel._impl.fit"));
    m.def("_r2", "yt, yp", r2, "1 - sum((yp - yt)^2) / sum((yt - mean(yt))^2); -inf for a constant yt.");
    define_model(m);
}

}  // namespace quorvel::models::fusekernel::_impl::model
