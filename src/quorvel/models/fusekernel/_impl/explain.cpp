// quorvel.models.fusekernel._impl.explain: local explanations of single
// predictions of a classic-path fused-kernel model: FuseExplainer (the
// snapshot of the support set, task, parsed forest and SHAP background; the
// kernel evidence parts and label influence; the tree-path feature usage
// routed by each back end's own split rule; Kernel SHAP under a seeded and
// restored global generator), the rank agreement of SHAP with the
// neighbourhood scores and its reading, and the record FuseExplanation with
// its text form.
#include "prelude.hpp"

#include "_skm/estimator_steps.hpp"
#include "classic_only.hpp"
#include "explain_docs.hpp"
#include "quorvel/models/seeded_numpy.hpp"
#include "runtime/imports.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::models::fusekernel::_impl::explain {

namespace {

using namespace quorvel::models::fusekernel::skm_steps;
using quorvel::models::fusekernel::skm_estimator::float64_array;
using quorvel::models::fusekernel::skm_estimator::host;
using quorvel::models::fusekernel::skm_estimator::np;
using quorvel::models::fusekernel::skm_estimator::rows_of;

constexpr const char* kModule = "quorvel.models.fusekernel._impl.explain";
constexpr const char* kPackage = "quorvel.models.fusekernel._impl";
constexpr qv::ThisModule self_module{kModule};

// Guards the kernel row's normalisation, the effective size, the entropy's
// logarithm and the channel masses (the diagnosis modules keep 1e-10).
constexpr double kEps = 1e-12;
// Guards a neighbour at distance 0 and a label-homogeneous neighbourhood.
constexpr double kGuard = 1e-9;
// Kernel SHAP's background is cut to this many rows, whatever background_size.
constexpr long long kShapBackgroundCap = 100;

using F64Array = py::array_t<double, py::array::c_style | py::array::forcecast>;
using I64Array = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
using Vector = std::vector<double>;

// Completes a bare module name with the package prefix and imports it when called, so a helper
// module is loaded only once a path that needs it runs; residual_correction, for one, returns
// before it asks for "heads" when its stage is off.
py::handle sibling(const char* name) {
    std::string path = kPackage;
    path.append(".").append(name);
    return qv::import(path.c_str());
}
// Reads the name from the Python module object at each call, so the names registered at the bottom
// and the names asked for here must stay equal.
py::object own(const char* name) { return self_module().attr(name); }

// A missing attribute reads as False: a model without _fitted counts as unfitted, and one without
// _general as classic-path.
bool flag(py::handle obj, const char* name) { return qv::truthy(py::getattr(obj, name, py::bool_(false))); }
std::string repr_text(py::handle v) { return py::repr(v).cast<std::string>(); }

// The values of any array-like, flattened, as doubles.
Vector doubles(py::handle values) {
    // The conversion to float64 happens in asarray, so values that are not numeric raise there;
    // the vector then holds its own copy and does not depend on the lifetime of the numpy array.
    F64Array flat = F64Array::ensure(np().attr("ravel")(np().attr("asarray")(values, "dtype"_a = "float64")));
    return Vector(flat.data(), flat.data() + flat.size());
}

py::array_t<double> to_array(const Vector& v) {
    // Without a base object the constructor copies the data, so the array outlives the vector it
    // was made from.
    return py::array_t<double>(static_cast<py::ssize_t>(v.size()), v.data());
}

// Four decimals are for the tables alone; the scalars in a record keep full precision.
py::object rounded(const Vector& v) { return np().attr("round")(to_array(v), 4); }

// A whole number of at least `least` (None allowed when `optional`), or a
// TypeError / ValueError naming the argument and what it takes.
std::optional<long long> whole_count(py::handle value, const char* name, long long least, bool optional,
                                     const char* what) {
    // The caller may dereference the result without a test when it passes optional = false, since
    // this is the one place that returns an empty value.
    if (optional && value.is_none()) return std::nullopt;
    // bool is a subclass of int in Python, so True would otherwise pass as 1. The index check
    // admits numpy integers: np.int64(5) is accepted while 5.0 is a TypeError.
    const bool integral =
        !py::isinstance<py::bool_>(value) && (py::isinstance<py::int_>(value) || PyIndex_Check(value.ptr()));
    if (!integral)
        qv::raise(PyExc_TypeError, std::string(name) + " must be " + (optional ? "None or " : "") +
                                       "a whole number of " + what + ", got " + repr_text(value));
    const long long count = py::int_(py::reinterpret_borrow<py::object>(value)).cast<long long>();
    // With least = 0, as for top_k, 0 passes and -1 is a ValueError.
    if (count < least)
        qv::raise(PyExc_ValueError, std::string(name) + " must be at least " + std::to_string(least) + " " + what +
                                        ", got " + std::to_string(count));
    return count;
}

// ---------------------------------------------------------------- construction

// Xs_std as float64, the labels flattened (standardised and in target
// units), m, p and the feature names; host copies, so a later change of the
// model's tensors does not reach the snapshot.
void snapshot_support(py::handle self, py::handle model) {
    py::object Xs_std = np().attr("array")(host(model.attr("Xs_std")), "dtype"_a = "float64");
    // The labels keep the shape they have in the model here, because inverse_transform receives
    // them before they are flattened; y_s_std and y_s_orig are reshaped to one dimension only
    // afterwards. No dtype is forced, so infer_task converts to float64 itself.
    py::object y_s = np().attr("array")(host(model.attr("y_s")));
    self.attr("Xs_std") = Xs_std;
    self.attr("y_s_std") = y_s.attr("reshape")(-1);
    self.attr("y_s_orig") = model.attr("ys").attr("inverse_transform")(y_s).attr("reshape")(-1);
    py::tuple shape(Xs_std.attr("shape"));
    self.attr("m") = shape[0];
    self.attr("p") = shape[1];
    py::list names;
    const long long p = py::int_(shape[1]).cast<long long>();
    for (long long j = 0; j < p; ++j) names.append(py::str("x" + std::to_string(j)));
    self.attr("feature_names") = names;
}

void infer_task(py::handle self) {
    // Going back through the scaler leaves small floating-point noise on whole-number labels;
    // rounding to six decimals turns 1.0000001 into 1.0 before the task is inferred from the
    // values.
    py::object labels = np().attr("round")(self.attr("y_s_orig").attr("astype")("float64"), 6);
    py::object task = sibling("diagnostics").attr("_infer_task")(labels);
    self.attr("task") = task;
    // The classes are the distinct labels rounded to whole numbers. class_probabilities rounds the
    // support labels in the same way before comparing, so each label finds its class.
    self.attr("classes") = qv::equals(task, "regression")
                               ? py::object(py::none())
                               : np().attr("unique")(np().attr("round")(self.attr("y_s_orig")));
}

// The caller's rows (or the raw support rows) as a float64 copy, cut to
// background_size distinct rows in the drawn order when it has more.
py::object background(py::handle model, py::handle rows, long long background_size, py::handle seed, long long p) {
    const bool own_rows = rows.is_none();
    // np.array copies, so neither a later change of the caller's matrix nor one of the model's raw
    // rows reaches the stored background.
    py::object X = np().attr("array")(
        own_rows ? py::object(model.attr("Xs_raw")) : py::reinterpret_borrow<py::object>(rows), "dtype"_a = "float64");
    py::tuple shape(X.attr("shape"));
    // The number of dimensions is checked first because the column check below reads shape[1],
    // which a 1-D input does not have.
    if (shape.size() != 2)
        qv::raise(PyExc_ValueError, "X_background must be a matrix of raw rows (2-D, n x " + std::to_string(p) +
                                        "), got shape " + repr_text(shape) + "; pass None to use the support rows");
    if (py::int_(shape[1]).cast<long long>() != p)
        qv::raise(PyExc_ValueError, "X_background has " + py::str(shape[1]).cast<std::string>() +
                                        " columns but the model has " + std::to_string(p) +
                                        " features; pass rows in the model's feature order");
    const long long n = py::int_(shape[0]).cast<long long>();
    // A small enough background is returned whole and in its own order. Past this line n exceeds
    // background_size, which a draw without replacement requires.
    if (n <= background_size) return X;
    py::object rng = np().attr("random").attr("default_rng")(seed);
    py::object drawn = rng.attr("choice")(n, "size"_a = background_size, "replace"_a = false);
    return qv::item(X, drawn);
}

void explainer_init(qv::Args& a) {
    py::object self = a.self(), model = a["model"];
    // Both refusals come before any other attribute of the model is read, so an unfitted or
    // general-path model ends in a clear error and not in a failed lookup further down.
    if (!flag(model, "_fitted")) qv::raise(PyExc_AssertionError, "fit the model first");
    if (flag(model, "_general")) qv::raise(PyExc_NotImplementedError, classic_only::kExplain);
    const long long background_size =
        *whole_count(a["background_size"], "background_size", 1, false, "background rows for SHAP");
    self.attr("model") = model;
    self.attr("dev") = model.attr("device");
    self.attr("cfg") = model.attr("cfg");
    self.attr("seed") = a["seed"];
    // The order of these steps matters: infer_task reads the y_s_orig stored here, and the
    // background check further down needs the stored p.
    snapshot_support(self, model);
    infer_task(self);
    const bool use_xgb = qv::truthy(model.attr("cfg").attr("use_xgb"));
    // The forest is parsed once and reused for each query; None marks a model without a tree
    // channel, for which tree_feature_usage returns zeros.
    self.attr("forest") = use_xgb ? py::object(model.attr("backend").attr("parse_forest")()) : py::object(py::none());
    const long long p = py::int_(self.attr("p")).cast<long long>();
    // background_size limits what is stored, and kernel_shap cuts again. With 2000 rows and
    // background_size 500, 500 rows are kept here and SHAP works with 100 of them.
    self.attr("X_background") = background(model, a["X_background"], background_size, a["seed"], p);
}

// ---------------------------------------------------------------- evidence parts and influence

py::object kernels(const char* name) { return sibling("kernels").attr(name); }

// Narrows to float32 on the explainer's device. The values come from numpy, often as float64, and
// torch's solve needs the matrix and the right-hand side in one dtype on one device.
py::object on_device(py::handle self, py::handle values) {
    return torch().attr("as_tensor")(values, "dtype"_a = torch().attr("float32"), "device"_a = self.attr("dev"));
}

// Evaluates the two kernel channels between the queries and the support rows separately, before
// any mixing, so that later steps can report what each contributes. C and R have one row per query
// and one column per support row; a channel that is off is None, not a zero matrix.
py::object parts(qv::Args& a) {
    py::object self = a.self();
    py::object model = self.attr("model"), cfg = self.attr("cfg");
    const bool use_xgb = qv::truthy(cfg.attr("use_xgb")), use_rbf = qv::truthy(cfg.attr("use_rbf"));
    py::object X0 = float64_array(a["X0_raw"]);
    py::object X0_std = on_device(self, model.attr("xs").attr("transform")(X0));
    py::object C = py::none(), R = py::none();
    {
        NoGrad no_grad;
        if (use_xgb) C = host(model.attr("_comemb")(model.attr("_codes")(X0_std, X0), model.attr("_Zs_final")));
        if (use_rbf) R = host(kernels("rbf")(kernels("sqd")(X0_std, model.attr("Xs_std")), model.attr("log_beta_")));
    }
    // alpha is the weight of the tree channel and 1 - alpha that of the RBF channel. A single
    // channel gets weight 1: trees alone give alpha 1, RBF alone gives alpha 0. With both on it is
    // the sigmoid of the learned rho_, so rho_ = 0 means an even 0.5.
    double alpha = use_xgb ? 1.0 : 0.0;
    if (use_xgb && use_rbf) alpha = to_double(torch().attr("sigmoid")(model.attr("rho_")));
    return py::make_tuple(C, R, alpha);
}

py::object influence(qv::Args& a) {
    py::object self = a.self(), model = self.attr("model");
    // K_xs has a row per query, while the solve needs a column per right-hand side, hence the
    // transpose. The result is m x q, and explain takes columns from it for this reason.
    py::object rhs = on_device(self, np().attr("asarray")(a["K_xs"]).attr("T"));
    NoGrad no_grad;
    // Solves (K_ss + (lam + 1e-06) I) S = K_xs^T. Because the system matrix is symmetric, the dot
    // product of column i of S with the standardised labels is the ridge prediction for query i,
    // which makes each entry the weight of one support label. Dropping the small addition would
    // shift pred_base.
    py::object ridge = py::float_(to_double(model.attr("lam_")) + 1e-06);
    py::object system = py::object(model.attr("K_ss_")) + ridge * model.attr("I_ss");
    return host(torch().attr("linalg").attr("solve")(system, rhs));
}

// ---------------------------------------------------------------- tree-path usage

// How each back end sends a row left at a split (the side its parsed forest
// calls left). A missing value goes right under every rule.
enum class SplitRule { Float32Less, DoubleLessEqual, Float32LessEqual, DoubleLess };

SplitRule split_rule(py::handle backend_name) {
    // The comparison and its precision both matter for a value on or near a threshold, so each
    // known back end has its own rule. A name not listed falls through to the strict comparison in
    // double precision.
    if (qv::equals(backend_name, "xgboost")) return SplitRule::Float32Less;
    if (qv::equals(backend_name, "lightgbm")) return SplitRule::DoubleLessEqual;
    if (qv::equals(backend_name, "catboost")) return SplitRule::Float32LessEqual;
    return SplitRule::DoubleLess;
}

bool goes_left(SplitRule rule, double x, double threshold) {
    // Comparisons with NaN are false in any case; the early return states the rule outright and
    // keeps it independent of the operator used below.
    if (std::isnan(x)) return false;
    // Narrowing can change the side. For x = 0.0999999999 and threshold 0.1 both values round to
    // the same float, so Float32Less sends the row right while DoubleLess sends it left. For x =
    // 0.1000000001, Float32LessEqual goes left and DoubleLessEqual goes right.
    switch (rule) {
        case SplitRule::Float32Less:
            return static_cast<float>(x) < static_cast<float>(threshold);
        case SplitRule::DoubleLessEqual:
            return x <= threshold;
        case SplitRule::Float32LessEqual:
            return static_cast<float>(x) <= static_cast<float>(threshold);
        case SplitRule::DoubleLess:
            break;
    }
    return x < threshold;
}

[[noreturn]] void out_of_range(const char* what, long long index, long long size) {
    qv::raise(PyExc_IndexError,
              std::string(what) + " " + std::to_string(index) + " is out of bounds for size " + std::to_string(size));
}

// Hands the index back so that it can be used inside a subscript. A negative index is refused and
// does not count from the end as in Python; without the check a malformed forest would read or
// write outside a vector.
long long checked(long long index, long long size, const char* what) {
    if (index < 0 || index >= size) out_of_range(what, index, size);
    return index;
}

I64Array indices(py::handle list) { return I64Array::ensure(np().attr("asarray")(list, "dtype"_a = "int64")); }

// Marks every leaf that a decision on its path sends the row away from:
// pair k puts leaf rows[k] on side `left` of split cols[k]. Every pair's
// split and leaf are checked here, so the count below indexes safely.
void mark_violations(const I64Array& rows, const I64Array& cols, bool left, const std::vector<char>& go_left,
                     std::vector<char>& violated) {
    const long long splits = static_cast<long long>(go_left.size()), leaves = static_cast<long long>(violated.size());
    // The loop walks both lists with one counter, so their lengths have to agree before it starts.
    if (cols.size() != rows.size())
        qv::raise(PyExc_IndexError, "a parsed forest's pair lists differ in length: " + std::to_string(rows.size()) +
                                        " leaves against " + std::to_string(cols.size()) + " splits");
    for (py::ssize_t k = 0; k < rows.size(); ++k) {
        const long long split = checked(cols.data()[k], splits, "split index");
        const long long leaf = checked(rows.data()[k], leaves, "leaf index");
        // Suppose leaf 2 lies left of split 0 and right of split 1, and the row goes left at both.
        // The left pair (2, 0) agrees, the right pair (2, 1) does not, so the leaf is marked. One
        // contradiction is enough, and a mark is never taken back.
        if (static_cast<bool>(go_left[split]) != left) violated[leaf] = 1;
    }
}

// Adds one to the feature of every split on a reached leaf's path.
void count_path_splits(const I64Array& rows, const I64Array& cols, const I64Array& feat,
                       const std::vector<char>& violated, Vector& counts) {
    const long long p = static_cast<long long>(counts.size());
    for (py::ssize_t k = 0; k < rows.size(); ++k) {
        // Only pairs of leaves the row really reaches count. A tree that is a single leaf has no
        // pairs and so adds nothing.
        if (violated[rows.data()[k]]) continue;
        // A feature split on twice along one path is counted twice, and the counts of all trees
        // add up. The split index was checked while marking; the feature is checked here against
        // p.
        counts[checked(feat.data()[cols.data()[k]], p, "split feature")] += 1.0;
    }
}

py::object tree_feature_usage(qv::Args& a) {
    py::object self = a.self(), forest = self.attr("forest");
    const long long p = py::int_(self.attr("p")).cast<long long>();
    Vector counts(static_cast<std::size_t>(p), 0.0);
    // Without a forest, or with one that has no leaves, the answer is a zero vector of length p,
    // so the usage column keeps its length.
    if (forest.is_none()) return to_array(counts);
    const long long leaves = py::int_(forest.attr("Ltot")).cast<long long>();
    if (leaves == 0) return to_array(counts);
    I64Array feat = indices(forest.attr("split_feat"));
    F64Array thr = F64Array::ensure(np().attr("asarray")(forest.attr("split_thr"), "dtype"_a = "float64"));
    const Vector x = doubles(a["x0_raw"]);
    const SplitRule rule = split_rule(self.attr("model").attr("backend").attr("name"));
    const long long width = static_cast<long long>(x.size());
    // The side is decided once per split and not once per pair, since many leaves share the splits
    // near a root.
    std::vector<char> go_left(static_cast<std::size_t>(feat.size()));
    for (py::ssize_t s = 0; s < feat.size(); ++s)
        go_left[s] = goes_left(rule, x[checked(feat.data()[s], width, "split feature")], thr.data()[s]);
    I64Array L_rows = indices(forest.attr("L_rows")), L_cols = indices(forest.attr("L_cols"));
    I64Array R_rows = indices(forest.attr("R_rows")), R_cols = indices(forest.attr("R_cols"));
    std::vector<char> violated(static_cast<std::size_t>(leaves), 0);
    // Both lists must be marked before either is counted. A leaf whose left turns all agree may
    // still be ruled out by a right turn, and counting early would credit the splits of a path
    // that was not taken.
    mark_violations(L_rows, L_cols, true, go_left, violated);
    mark_violations(R_rows, R_cols, false, go_left, violated);
    count_path_splits(L_rows, L_cols, feat, violated, counts);
    count_path_splits(R_rows, R_cols, feat, violated, counts);
    const double total = std::accumulate(counts.begin(), counts.end(), 0.0);
    // Turns counts into shares: 3, 1 and 0 become 0.75, 0.25 and 0. When no split was counted the
    // zeros stay, which also avoids dividing by zero.
    if (total > 0)
        for (double& c : counts) c /= total;
    return to_array(counts);
}

// ---------------------------------------------------------------- SHAP

py::object kernel_shap(py::handle self, py::handle Xq, py::handle nsamples) {
    py::object shap = qv::import_current("shap");  // at each call: a missing package is one of the caught errors
    py::object X_background = self.attr("X_background");
    // The sample size is capped by the number of rows as well, so a background of 40 rows asks for
    // 40 and not 100.
    const long long rows = rows_of(X_background);
    py::object bg =
        shap.attr("sample")(X_background, std::min(kShapBackgroundCap, rows), "random_state"_a = self.attr("seed"));
    // The explained function is the model's own predict on raw rows, so SHAP values and base are
    // in the units that predict returns.
    py::object explainer = shap.attr("KernelExplainer")(self.attr("model").attr("predict"), bg, "silent"_a = true);
    py::object values =
        np().attr("asarray")(explainer.attr("shap_values")(Xq, "nsamples"_a = nsamples, "silent"_a = true));
    if (py::int_(values.attr("ndim")).cast<int>() == 3)  // several outputs: the first one
        values = qv::item(values, py::make_tuple(py::ellipsis(), 0));
    // expected_value may be a plain number or an array with one entry per output; flattening it
    // first lets both be read the same way, and entry 0 matches the output chosen above.
    const double base = to_double(qv::item(np().attr("ravel")(explainer.attr("expected_value")), py::int_(0)));
    return py::make_tuple(values.attr("reshape")(rows_of(Xq), self.attr("p")), base);
}

// The generator's state is back before an ordinary error is swallowed.
py::object shap_values(qv::Args& a) {
    py::object self = a.self();
    try {
        // Kernel SHAP draws from numpy's global generator. The whole computation runs inside the
        // callback, so it is repeatable for one seed and leaves the caller's random stream as it
        // was.
        return seeded_numpy::with_seeded_numpy(self.attr("seed"), [&] {
            return kernel_shap(self, np().attr("asarray")(a["Xq"], "dtype"_a = "float64"), a["nsamples"]);
        });
    } catch (py::error_already_set& e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception and are passed on, so a
        // long SHAP run can still be stopped.
        if (!e.matches(PyExc_Exception)) throw;
        // The failure is kept as text on the explainer, and the pair of None lets explain go on:
        // the records then lack the SHAP columns and the correlations but are otherwise complete.
        self.attr("_shap_error") = py::repr(e.value());
        return py::make_tuple(py::none(), py::none());
    }
}

// ---------------------------------------------------------------- rank agreement

// Indices of the `count` largest entries (equal values: the lower index first).
std::vector<std::size_t> top_indices(const Vector& v, std::size_t count) {
    std::vector<std::size_t> order(v.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t i, std::size_t j) { return -v[i] < -v[j]; });
    order.resize(std::min(count, order.size()));
    // The chosen indices are put in ascending order because set_intersection in rank_compare needs
    // sorted input. For {0.2, 0.9, 0.2} and count 2, the order by value is 1, 0, 2; cutting gives
    // 1, 0 and this sort 0, 1.
    std::sort(order.begin(), order.end());
    return order;
}

py::dict rank_compare(qv::Args& a) {
    const long long p = py::int_(a["p"]).cast<long long>();
    const long long m = std::min<long long>(3, p);
    py::object spearmanr = qv::import_from("scipy.stats", "spearmanr");
    // A constant side has no ranking: 0, without asking scipy (whose answer
    // is NaN, with a ConstantInputWarning).
    auto constant = [](const Vector& v) {
        // An empty vector counts as constant, and front() is then never called. A vector starting
        // with NaN does not, since NaN differs from itself.
        return std::all_of(v.begin(), v.end(), [&](double x) { return x == v.front(); });
    };
    auto sp = [&](py::handle u, py::handle v) {
        if (constant(doubles(u)) || constant(doubles(v))) return 0.0;
        const double rho = to_double(spearmanr(u, v).attr("correlation"));
        // A NaN that still comes back, for instance from missing values in the input, is reported
        // as no correlation.
        return std::isnan(rho) ? 0.0 : rho;
    };
    // The share of the top m features that both sides have in common: {0, 1, 4} and {1, 4, 5}
    // share two of three, giving 0.667. With three features or fewer m equals p, so the overlap is
    // 1 whatever the scores are.
    auto overlap = [&](const Vector& s, const Vector& t) {
        const std::vector<std::size_t> top_s = top_indices(s, static_cast<std::size_t>(m));
        const std::vector<std::size_t> top_t = top_indices(t, static_cast<std::size_t>(m));
        std::vector<std::size_t> both;
        std::set_intersection(top_s.begin(), top_s.end(), top_t.begin(), top_t.end(), std::back_inserter(both));
        return static_cast<double>(both.size()) / static_cast<double>(m);
    };
    py::dict out;
    out["m"] = py::int_(m);
    // The absolute SHAP values are the fixed side of the three correlations; only the score they
    // are compared with changes. The overlap is taken against R_j alone.
    out["rho_geom"] = sp(a["abs_phi"], a["R_j"]);
    out["rho_contrast"] = sp(a["abs_phi"], a["abs_A"]);
    out["rho_hetero"] = sp(a["abs_phi"], a["B_j"]);
    out["overlap_geom"] = overlap(doubles(a["abs_phi"]), doubles(a["R_j"]));
    return out;
}

std::string fixed(double v, int decimals, bool sign = false) {
    char buffer[64];
    // With sign set, 0.7312 at two decimals prints as +0.73. Text longer than 63 characters is cut
    // to fit the buffer.
    std::snprintf(buffer, sizeof buffer, sign ? "%+.*f" : "%.*f", decimals, v);
    return buffer;
}

constexpr const char* kWeakAlignment = "SHAP weakly aligned with local mechanisms -> likely background/nonlocal effect";

std::string interpret_text(py::handle comparison) {
    struct Candidate {
        const char* name;
        const char* key;
    };
    static constexpr Candidate kCandidates[] = {{"neighbourhood formation", "rho_geom"},
                                                {"signed outcome contrast", "rho_contrast"},
                                                {"local label heterogeneity", "rho_hetero"}};
    const Candidate* best = nullptr;
    std::optional<double> best_value;
    double best_rank = 0.0;
    for (const Candidate& c : kCandidates) {
        py::object value = comparison.attr("get")(c.key);
        const std::optional<double> v = value.is_none() ? std::nullopt : std::optional<double>(to_double(value));
        // A rank correlation lies between -1 and 1, so -9 can win only when no candidate has a
        // value, and best_value is then empty.
        const double rank = v ? *v : -9.0;  // a missing correlation ranks below any other
        // The strict comparison keeps the earlier candidate on a tie, so the order of kCandidates
        // is the order of preference.
        if (best == nullptr || rank > best_rank) {
            best = &c;
            best_value = v;
            best_rank = rank;
        }
    }
    // The test is on the signed value: 0.3 itself passes, while -0.8 is read as weak alignment.
    // With 0.42, 0.61 and no third value, the text names the signed outcome contrast with
    // rho=+0.61.
    if (!best_value || *best_value < 0.3) return kWeakAlignment;
    return std::string("SHAP mainly tracks ") + best->name + " (rho=" + fixed(*best_value, 2, true) + ")";
}

// ---------------------------------------------------------------- one query

// The support set as the explainer snapshotted it.
struct Support {
    F64Array X_std;  // m x p
    Vector y_std, y_orig;
    long long m = 0, p = 0;
};

Support support_of(py::handle self) {
    Support s;
    // ensure converts to C order where needed, which the row-major index i * p + j in
    // feature_scores relies on.
    s.X_std = F64Array::ensure(self.attr("Xs_std"));
    s.y_std = doubles(self.attr("y_s_std"));
    s.y_orig = doubles(self.attr("y_s_orig"));
    s.m = py::int_(self.attr("m")).cast<long long>();
    s.p = py::int_(self.attr("p")).cast<long long>();
    return s;
}

// One query's kernel evidence over the support rows.
struct QueryRows {
    // k is the fused kernel row of the query and s its column of the influence solve, both indexed
    // by support row. w is derived from k, while the base prediction uses s.
    Vector k, s;
    std::optional<Vector> tree, radial;  // raw co-membership C_i and RBF similarity R_i, when on
    double alpha = 0.0;
};

// The local empirical measure and what it gives in standardised label units.
struct LocalMeasure {
    Vector w, e;         // weights and residuals against the local-measure prediction
    double y_nw = 0.0;   // sum_i w_i y_i^std
    double k_sum = 0.0;  // sum_i k_i
};

// For k = {3, 1} and y_std = {1, -1} the weights are 0.75 and 0.25, y_nw is 0.5 and the residuals
// are 0.5 and -1.5. If the kernel row is all zero, kEps makes the weights 0 and not NaN, y_nw is 0
// and the residuals equal the labels. The loops stay separate because each needs the complete
// result of the one before.
LocalMeasure local_measure(const QueryRows& q, const Support& sup) {
    LocalMeasure lm;
    lm.k_sum = std::accumulate(q.k.begin(), q.k.end(), 0.0);
    lm.w.resize(q.k.size());
    for (std::size_t i = 0; i < q.k.size(); ++i) lm.w[i] = q.k[i] / (lm.k_sum + kEps);
    for (std::size_t i = 0; i < lm.w.size(); ++i) lm.y_nw += lm.w[i] * sup.y_std[i];
    lm.e.resize(lm.w.size());
    for (std::size_t i = 0; i < lm.w.size(); ++i) lm.e[i] = sup.y_std[i] - lm.y_nw;
    return lm;
}

// The length is taken from u, so v must be at least as long.
double dot(const Vector& u, const Vector& v) { return std::inner_product(u.begin(), u.end(), v.begin(), 0.0); }

// gamma_ times the residual head's truncated, sharpened weights of the row
// dotted with the out-of-fold residuals; 0.0 when the stage is off.
double residual_correction(py::handle self, py::handle k_row) {
    py::object model = self.attr("model"), cfg = self.attr("cfg");
    // The early exit also avoids reading r_oof_ and importing the heads module when the correction
    // cannot contribute.
    if (!qv::truthy(cfg.attr("residual_nw")) || qv::equals(model.attr("gamma_"), py::float_(0.0))) return 0.0;
    NoGrad no_grad;
    // nw_weights works on a matrix of rows, so the single row goes in as 1 x m and row 0 of the
    // answer is taken out again.
    py::object row = on_device(self, np().attr("asarray")(k_row).attr("reshape")(1, -1));
    py::object u =
        sibling("heads").attr("nw_weights")(row, "rho"_a = cfg.attr("nw_rho"), "topk"_a = cfg.attr("nw_topk"));
    return to_double(model.attr("gamma_")) *
           dot(doubles(host(qv::item(u, py::int_(0)))), doubles(host(model.attr("r_oof_"))));
}

struct Predictions {
    // The return statement below fills these fields by position, so their order must match it.
    double pred, base, corr, nw;
};

Predictions predictions(py::handle self, const QueryRows& q, const LocalMeasure& lm, const Support& sup,
                        py::handle k_row) {
    py::object ys = self.attr("model").attr("ys");
    const double base_std = dot(q.s, sup.y_std);
    const double corr_std = residual_correction(self, k_row);
    const double sc = to_double(qv::item(ys.attr("scale_"), py::int_(0)));
    const double mu = to_double(qv::item(ys.attr("mean_"), py::int_(0)));
    py::object nw_cell = np().attr("array")(py::make_tuple(py::make_tuple(lm.y_nw)));
    const double nw = to_double(qv::item(ys.attr("inverse_transform")(nw_cell), py::make_tuple(0, 0)));
    // The mean is added to pred and base but not to the correction, so that pred equals base plus
    // corr. With base_std 0.5, corr_std 0.1, scale 2 and mean 10 the values are 11.2, 11.0 and
    // 0.2.
    return {(base_std + corr_std) * sc + mu, base_std * sc + mu, corr_std * sc, nw};
}

// The per-feature neighbourhood scores and the local radius.
struct FeatureScores {
    // R_j is the weighted mean share of feature j in the distance to the support rows. A_j weights
    // these shares by the signed residual, so neighbours above and below the local mean cancel,
    // and B_j by its absolute value, so they do not. A_std is A_j divided by the weighted spread
    // of the labels.
    Vector R, A, B, A_std;
    Vector d2;  // beta * squared standardised distance of each support row (0 without RBF)
    double delta_x = 0.0;
};

FeatureScores feature_scores(py::handle self, py::handle x0, const QueryRows& q, const LocalMeasure& lm,
                             const Support& sup) {
    const auto m = static_cast<std::size_t>(sup.m), p = static_cast<std::size_t>(sup.p);
    // The zeros are also the result for a model without RBF, whose tables still need vectors of
    // the right lengths.
    FeatureScores f{Vector(p, 0.0), Vector(p, 0.0), Vector(p, 0.0), Vector(p, 0.0), Vector(m, 0.0), 0.0};
    py::object cfg = self.attr("cfg");
    if (qv::truthy(cfg.attr("use_rbf"))) {
        py::object model = self.attr("model");
        const double beta = std::exp(to_double(model.attr("log_beta_")));
        py::object row = np().attr("asarray")(x0, "dtype"_a = "float64").attr("reshape")(1, -1);
        // The query goes through the same scaler as the support rows, so the differences below are
        // taken in the space the kernel was fitted in.
        const Vector x_std = doubles(model.attr("xs").attr("transform")(row));
        const double* X = sup.X_std.data();
        Vector c(p);
        for (std::size_t i = 0; i < m; ++i) {
            double total = 0.0;
            for (std::size_t j = 0; j < p; ++j) {
                const double diff = x_std[j] - X[i * p + j];
                c[j] = beta * diff * diff;
                total += c[j];
            }
            f.d2[i] = total;
            f.delta_x += lm.w[i] * total;
            // A second loop is needed because a share depends on the total over all features. For
            // c = {3, 1}, weight 0.5 and residual -2 the shares are 0.75 and 0.25; R grows by
            // 0.375 and 0.125, A falls by 0.75 and 0.25, and B grows by 0.75 and 0.25. A support
            // row equal to the query has total 0, and kGuard makes its shares 0.
            for (std::size_t j = 0; j < p; ++j) {
                const double share = c[j] / (total + kGuard);
                f.R[j] += lm.w[i] * share;
                f.A[j] += lm.w[i] * lm.e[i] * share;
                f.B[j] += lm.w[i] * std::fabs(lm.e[i]) * share;
            }
        }
    } else if (q.tree) {
        // Without RBF, one minus the co-membership serves as the distance. It has no per-feature
        // parts, so R, A and B stay zero.
        for (std::size_t i = 0; i < m; ++i) f.delta_x += lm.w[i] * (1.0 - (*q.tree)[i]);
    }
    double spread = 0.0;
    for (std::size_t i = 0; i < m; ++i) spread += lm.w[i] * lm.e[i] * lm.e[i];
    // When all the labels nearby are equal, both A_j and the spread are 0, and kGuard turns 0 / 0
    // into 0.
    for (std::size_t j = 0; j < p; ++j) f.A_std[j] = f.A[j] / (std::sqrt(spread) + kGuard);
    return f;
}

// The part of the kernel sum that one channel supplies. With alpha 0.6, tree similarities summing
// to 10 and RBF ones to 5, the fused sum is 6 + 2 = 8 and the masses are 0.75 and 0.25. A channel
// that is off has mass 0.
double channel_mass(const std::optional<Vector>& rows, double weight, double total) {
    if (!rows) return 0.0;
    return std::accumulate(rows->begin(), rows->end(), 0.0) * weight / total;
}

py::dict diagnostics(const QueryRows& q, const LocalMeasure& lm, const FeatureScores& f, double sc) {
    double squares = 0.0, entropy = 0.0, spread = 0.0;
    for (std::size_t i = 0; i < lm.w.size(); ++i) {
        // Four equal weights of 0.25 give squares 0.25, so n_eff is 4, and an entropy of ln 4,
        // about 1.386. A single weight of 1 gives n_eff 1 and entropy 0. kEps keeps the logarithm
        // finite where a weight is 0.
        squares += lm.w[i] * lm.w[i];
        entropy -= lm.w[i] * std::log(lm.w[i] + kEps);
        spread += lm.w[i] * lm.e[i] * lm.e[i];
    }
    const double total = lm.k_sum + kEps;
    py::dict d;
    d["n_eff"] = 1.0 / (squares + kEps);
    d["entropy"] = entropy;
    d["w_max"] = lm.w.empty() ? 0.0 : *std::max_element(lm.w.begin(), lm.w.end());
    // The spread is a variance in standardised units, so it takes the squared scale to express it
    // in squared target units.
    d["delta_y"] = spread * sc * sc;
    d["delta_x"] = f.delta_x;
    d["tree_mass"] = channel_mass(q.tree, q.alpha, total);
    d["rbf_mass"] = channel_mass(q.radial, 1.0 - q.alpha, total);
    return d;
}

// Support indices by decreasing |w_i| (equal weights: the lower index first),
// the first top_k of them (all when top_k is None or at least m).
std::vector<std::size_t> neighbour_order(const Vector& w, std::optional<long long> top_k) {
    std::vector<std::size_t> order(w.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t i, std::size_t j) { return std::fabs(w[i]) > std::fabs(w[j]); });
    // top_k = 0 gives an empty table. The cast to an unsigned type relies on whole_count having
    // refused negative values.
    if (top_k && static_cast<std::size_t>(*top_k) < order.size()) order.resize(static_cast<std::size_t>(*top_k));
    return order;
}

Vector picked(const Vector& v, const std::vector<std::size_t>& order, double scale = 1.0) {
    Vector out;
    out.reserve(order.size());
    for (std::size_t i : order) out.push_back(v[i] * scale);
    return out;
}

// The columns are all picked with the same order, which keeps each table row on one support row;
// support_i holds its position in the support set.
py::object neighbours_table(const QueryRows& q, const LocalMeasure& lm, const FeatureScores& f, const Support& sup,
                            const std::vector<std::size_t>& order) {
    const Vector zeros(q.k.size(), 0.0);
    std::vector<std::int64_t> support_i(order.begin(), order.end());
    py::dict columns;
    columns["support_i"] = py::array_t<std::int64_t>(static_cast<py::ssize_t>(support_i.size()), support_i.data());
    columns["y_i"] = rounded(picked(sup.y_orig, order));
    columns["w_i"] = rounded(picked(lm.w, order));
    columns["infl_s_i"] = rounded(picked(q.s, order));
    // The similarities are shown after weighting by alpha and 1 - alpha, so tree_sim and rbf_sim
    // add up, apart from rounding, to the fused kernel value of the row. A channel that is off
    // shows zeros and keeps its column.
    columns["tree_sim"] = rounded(q.tree ? picked(*q.tree, order, q.alpha) : picked(zeros, order));
    columns["rbf_sim"] = rounded(q.radial ? picked(*q.radial, order, 1.0 - q.alpha) : picked(zeros, order));
    columns["d2_rbf"] = rounded(picked(f.d2, order));
    return qv::import("pandas").attr("DataFrame")(columns);
}

Vector magnitudes(const Vector& v) {
    Vector out(v.size());
    std::transform(v.begin(), v.end(), out.begin(), [](double x) { return std::fabs(x); });
    return out;
}

// Rows stay in feature order here; by_formation sorts them only for display. Without SHAP values
// the two SHAP columns are absent, not filled with blanks.
py::object feature_table(py::handle self, const FeatureScores& f, const Vector& usage,
                         const std::optional<Vector>& phi) {
    py::dict columns;
    columns["feature"] = self.attr("feature_names");
    columns["R_j"] = rounded(f.R);
    columns["A_j_std"] = rounded(f.A_std);
    columns["B_j"] = rounded(f.B);
    columns["tree_use_T_j"] = rounded(usage);
    if (phi) {
        columns["shap"] = rounded(*phi);
        columns["abs_shap"] = rounded(magnitudes(*phi));
    }
    return qv::import("pandas").attr("DataFrame")(columns);
}

// m = min(3, p) and no correlations, filled from the rank comparison only
// with SHAP values, an RBF channel and neighbourhood scores that vary.
py::dict comparison(py::handle self, const FeatureScores& f, const std::optional<Vector>& phi, long long p) {
    py::dict c;
    c["m"] = py::int_(std::min<long long>(3, p));
    // The keys exist from the start, so a reader can tell a correlation that was not computed
    // (None) from one that is 0.
    for (const char* key : {"rho_geom", "rho_contrast", "rho_hetero", "overlap_geom"}) c[key] = py::none();
    if (!phi || !qv::truthy(self.attr("cfg").attr("use_rbf"))) return c;
    const auto [lo, hi] = std::minmax_element(f.R.begin(), f.R.end());
    // Written as a negated comparison so that a NaN range also ends here and is not handed on to
    // the ranking.
    if (!(*hi - *lo > 0)) return c;
    // The arguments go in by position: absolute SHAP values, R_j, absolute standardised contrast,
    // B_j. The loop below then overwrites m and the four empty entries with what comes back.
    py::object found = own("_rank_compare")(to_array(magnitudes(*phi)), to_array(f.R), to_array(magnitudes(f.A_std)),
                                            to_array(f.B), py::int_(p));
    for (py::handle entry : found.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(entry);
        c[pair[0]] = pair[1];
    }
    return c;
}

// Each class value (as an integer) with the weight of the support rows whose
// label rounds to it; None for regression.
py::object class_probabilities(py::handle self, const LocalMeasure& lm, const Support& sup) {
    if (qv::equals(self.attr("task"), "regression")) return py::none();
    py::dict proba;
    for (double c : doubles(self.attr("classes"))) {
        double mass = 0.0;
        // nearbyint rounds halves to even in the default mode, as np.round does for the class
        // list, so the equality test on doubles is exact. With weights 0.5, 0.3 and 0.2 on labels
        // 0, 1 and 1, both classes get 0.5.
        for (std::size_t i = 0; i < lm.w.size(); ++i)
            if (std::nearbyint(sup.y_orig[i]) == c) mass += lm.w[i];
        proba[py::int_(static_cast<long long>(c))] = mass;
    }
    return proba;
}

std::optional<Vector> optional_row(py::handle row) {
    if (row.is_none()) return std::nullopt;
    return doubles(row);
}

py::object one(qv::Args& a) {
    py::object self = a.self();
    const Support sup = support_of(self);
    // Filled by position, in the order k, s, tree, radial, alpha; the argument named a is the tree
    // weight.
    QueryRows q{doubles(a["k_row"]), doubles(a["s"]), optional_row(a["c_row"]), optional_row(a["r_row"]),
                to_double(a["a"])};
    const std::optional<long long> top_k = whole_count(a["top_k"], "top_k", 0, true, "neighbours");
    const std::optional<Vector> phi = optional_row(a["phi"]);
    // The record's own copy: a query passed in as float64 is otherwise a view of the caller's array.
    py::object x0 = np().attr("array")(a["x0"], "dtype"_a = "float64");

    // The local measure comes first, since the predictions, the feature scores, the diagnostics
    // and the class weights are all computed from it.
    const LocalMeasure lm = local_measure(q, sup);
    const Predictions pred = predictions(self, q, lm, sup, a["k_row"]);
    const double sc = to_double(qv::item(self.attr("model").attr("ys").attr("scale_"), py::int_(0)));
    const FeatureScores f = feature_scores(self, x0, q, lm, sup);
    // The tree usage gets x0 in raw units, because the split thresholds are compared with raw
    // feature values.
    const Vector usage = qv::truthy(self.attr("cfg").attr("use_xgb")) ? doubles(self.attr("_tree_feature_usage")(x0))
                                                                      : Vector(static_cast<std::size_t>(sup.p), 0.0);
    py::dict record;
    record["x0"] = x0;
    record["pred"] = pred.pred;
    record["pred_base"] = pred.base;
    record["pred_corr"] = pred.corr;
    record["pred_nw"] = pred.nw;
    record["task"] = self.attr("task");
    record["diagnostics"] = diagnostics(q, lm, f, sc);
    record["neighbors"] = neighbours_table(q, lm, f, sup, neighbour_order(lm.w, top_k));
    record["feature_table"] = feature_table(self, f, usage, phi);
    record["comparison"] = comparison(self, f, phi, sup.p);
    record["local_class_proba"] = class_probabilities(self, lm, sup);
    record["shap_base"] = a["shap_base"];
    record["feature_names"] = self.attr("feature_names");
    // The keys of the dict become keyword arguments of the constructor, so they must match the
    // fields listed in define_explanation.
    return qv::call_kw(own("FuseExplanation"), record);
}

// ---------------------------------------------------------------- batch entry

py::object row_or_none(py::handle rows, long long i) {
    if (rows.is_none()) return py::none();
    return qv::item(rows, py::int_(i));
}

py::object fused_rows(py::handle C, py::handle R, double alpha) {
    if (R.is_none()) return py::float_(alpha) * py::reinterpret_borrow<py::object>(C);
    if (C.is_none()) return py::float_(1.0 - alpha) * py::reinterpret_borrow<py::object>(R);
    return py::float_(alpha) * py::reinterpret_borrow<py::object>(C) +
           py::float_(1.0 - alpha) * py::reinterpret_borrow<py::object>(R);
}

py::object explain(qv::Args& a) {
    py::object self = a.self();
    // The result is dropped: the call only makes a bad top_k fail before the kernel, solve and
    // SHAP work. _one checks again, as it can be called by itself.
    whole_count(a["top_k"], "top_k", 0, true, "neighbours");
    py::object Xq = float64_array(a["X0"]);
    const int ndim = py::int_(Xq.attr("ndim")).cast<int>();
    if (ndim != 1 && ndim != 2)
        qv::raise(PyExc_ValueError,
                  "X0 must be one query row (1-D, length p) or a matrix of queries (2-D, q x p), "
                  "got shape " +
                      repr_text(Xq.attr("shape")));
    // Remembers the form of the input for the return value: a 1-D query gives a bare record, a 1 x
    // p matrix a list with one record.
    const bool single = ndim == 1;
    if (single) Xq = Xq.attr("reshape")(1, -1);
    // The kernel parts, the solve and SHAP run once for the whole batch; only the per-query
    // bookkeeping in _one is repeated in the loop.
    py::tuple evidence(self.attr("_parts")(Xq));
    py::object C = evidence[0], R = evidence[1];
    const double alpha = to_double(evidence[2]);
    py::object K = fused_rows(C, R, alpha);
    py::object S = self.attr("_influence")(K);
    py::object values = py::none(), base = py::none();
    if (qv::truthy(a["with_shap"])) {
        py::tuple shap(self.attr("_shap")(Xq, a["shap_nsamples"]));
        values = shap[0];
        base = shap[1];
    }
    py::list records;
    const long long q = rows_of(Xq);
    for (long long i = 0; i < q; ++i) {
        // Takes column i, S[:, i], whereas C, R, K and the SHAP values are indexed by row.
        py::object s_col = qv::item(S, py::make_tuple(py::slice(py::none(), py::none(), py::none()), i));
        records.append(self.attr("_one")(qv::item(Xq, py::int_(i)), row_or_none(C, i), row_or_none(R, i), alpha,
                                         qv::item(K, py::int_(i)), s_col, a["top_k"], row_or_none(values, i), base));
    }
    if (single) return records[0];
    return records;
}

// ---------------------------------------------------------------- summary

std::string block(py::handle table) {
    std::string text = py::str(table.attr("to_string")("index"_a = false)).cast<std::string>();
    std::string out = "    ";
    for (char ch : text) {
        out += ch;
        // The prefix is repeated after each newline, so the whole table is indented and not just
        // its header.
        if (ch == '\n') out += "    ";
    }
    return out;
}

// Rows by decreasing |R_j|, missing values last (equal values keep their order).
py::object by_formation(py::handle table) {
    const Vector R = doubles(qv::item(table, "R_j"));
    std::vector<std::size_t> order(R.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t i, std::size_t j) {
        // Missing values need their own branch: plain comparisons with NaN do not form a valid
        // ordering for the sort. For R = {0.1, NaN, 0.7} the result is 2, 0, 1.
        if (std::isnan(R[i]) || std::isnan(R[j])) return !std::isnan(R[i]) && std::isnan(R[j]);
        return std::fabs(R[i]) > std::fabs(R[j]);
    });
    std::vector<std::int64_t> rows(order.begin(), order.end());
    // iloc selects by position, so the result does not depend on the labels of the table's index.
    return table.attr("iloc").attr("__getitem__")(
        py::array_t<std::int64_t>(static_cast<py::ssize_t>(rows.size()), rows.data()));
}

double diag_value(py::handle d, const char* key) { return to_double(qv::item(d, key)); }

std::string summary_text(py::handle self, long long k) {
    py::object d = self.attr("diagnostics");
    std::vector<std::string> lines;
    lines.push_back("[fuseKernel explanation]  task=" + py::str(self.attr("task")).cast<std::string>());
    lines.push_back("  prediction        = " + fixed(to_double(self.attr("pred")), 4) + "   (base " +
                    fixed(to_double(self.attr("pred_base")), 4) + " + correction " +
                    fixed(to_double(self.attr("pred_corr")), 4) +
                    ");  local-measure y_nw = " + fixed(to_double(self.attr("pred_nw")), 4));
    lines.push_back("  neighbourhood     n_eff=" + fixed(diag_value(d, "n_eff"), 1) +
                    "  w_max=" + fixed(diag_value(d, "w_max"), 3) + "  entropy=" + fixed(diag_value(d, "entropy"), 3));
    lines.push_back("  evidence quality  Delta_y(label spread)=" + fixed(diag_value(d, "delta_y"), 4) +
                    "  Delta_x(radius)=" + fixed(diag_value(d, "delta_x"), 4));
    lines.push_back("  channel mass      tree=" + fixed(diag_value(d, "tree_mass"), 2) +
                    "  rbf=" + fixed(diag_value(d, "rbf_mass"), 2));
    py::object proba = self.attr("local_class_proba");
    if (!proba.is_none()) {
        std::string line = "  local class prob  ";
        bool first = true;
        for (py::handle entry : proba.attr("items")()) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(entry);
            line += (first ? "" : "  ") + std::string("P(") + py::str(pair[0]).cast<std::string>() +
                    ")=" + fixed(to_double(pair[1]), 2);
            first = false;
        }
        lines.push_back(line);
    }
    lines.push_back("  top neighbours (local empirical measure):");
    // The neighbours were stored by decreasing weight, so head takes the strongest ones. It cannot
    // show more than the top_k kept by explain, however large k is.
    lines.push_back(block(self.attr("neighbors").attr("head")(k)));
    lines.push_back("  feature scores (neighbourhood formation R_j, contrast A_j, SHAP):");
    lines.push_back(block(by_formation(self.attr("feature_table")).attr("head")(k)));
    py::object c = self.attr("comparison");
    py::object rho_geom = c.attr("get")("rho_geom");
    // comparison fills the correlations and the overlap together or not at all, so testing
    // rho_geom covers the values printed below as well.
    if (!rho_geom.is_none()) {
        lines.push_back("  SHAP vs mechanism rho_geom=" + fixed(to_double(rho_geom), 2, true) +
                        "  rho_contrast=" + fixed(to_double(c.attr("get")("rho_contrast")), 2, true) +
                        "  rho_hetero=" + fixed(to_double(c.attr("get")("rho_hetero")), 2, true) + "  top" +
                        py::str(c.attr("get")("m")).cast<std::string>() +
                        "_overlap(geom)=" + fixed(to_double(c.attr("get")("overlap_geom")), 2));
        lines.push_back("    -> " + interpret_text(c));
    }
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
    return text;
}

// ---------------------------------------------------------------- classes

void define_explanation(qv::Module& m) {
    // The order of this list becomes the argument order of the generated constructor. The three
    // fields with defaults have to stay last, because a dataclass refuses a field without a
    // default after one that has it.
    const std::pair<const char*, const char*> fields[] = {{"x0", "np.ndarray"},
                                                          {"pred", "float"},
                                                          {"pred_base", "float"},
                                                          {"pred_corr", "float"},
                                                          {"pred_nw", "float"},
                                                          {"task", "str"},
                                                          {"diagnostics", "Dict[str, float]"},
                                                          {"neighbors", "pd.DataFrame"},
                                                          {"feature_table", "pd.DataFrame"},
                                                          {"comparison", "Dict[str, Any]"},
                                                          {"local_class_proba", "Optional[Dict[int, float]]"},
                                                          {"shap_base", "Optional[float]"},
                                                          {"feature_names", "Optional[List[str]]"}};
    py::dict annotations;
    for (const auto& [name, annotation] : fields) annotations[name] = annotation;
    // The class attributes set here supply the defaults. dataclass does not replace a __repr__ the
    // class already defines, so printing a record gives the six-row summary.
    py::object cls =
        m.cls("FuseExplanation", py::tuple(), kExplanationDoc)
            .attr("__annotations__", annotations)
            .attr("local_class_proba", py::none())
            .attr("shap_base", py::none())
            .attr("feature_names", py::none())
            .method(
                "summary", "self, k: int = 6 -> str",
                [](qv::Args& a) { return summary_text(a.self(), *whole_count(a["k"], "k", 0, false, "rows to show")); },
                kSummaryDoc)
            .method("__repr__", "self", [](qv::Args& a) { return summary_text(a.self(), 6); })
            .build();
    // Frames in the fields make field equality ambiguous: records compare by identity.
    m.set("FuseExplanation", qv::import("dataclasses").attr("dataclass")(cls, "eq"_a = false));
}

void define_explainer(qv::Module& m) {
    // The underscore methods are registered because explain and one call them through self, which
    // also lets a subclass replace a single step.
    m.cls("FuseExplainer", py::tuple(), kExplainerDoc)
        .method("__init__", "self, model, X_background=None, *, background_size: int = 100, seed: int = 0",
                explainer_init)
        .method("_parts", "self, X0_raw", parts, kPartsDoc)
        .method("_influence", "self, K_xs", influence, kInfluenceDoc)
        .method("_tree_feature_usage", "self, x0_raw", tree_feature_usage, kTreeUsageDoc)
        .method("_shap", "self, Xq, nsamples", shap_values, kShapDoc)
        .method("explain", "self, X0, *, top_k: int = 10, with_shap: bool = True, shap_nsamples='auto'", explain,
                kExplainDoc)
        .method("_one", "self, x0, c_row, r_row, a, k_row, s, top_k, phi, shap_base", one, kOneDoc)
        .build(m);
}

}  // namespace

QV_MODULE(kModule) {
    m.doc("Evidence-based local explanations of a classic-path fused-kernel model.");
    m.set("EPS", py::float_(kEps));
    define_explanation(m);
    define_explainer(m);
    // comparison looks this function up by its registered name, so renaming it here means changing
    // the lookup too.
    m.def("_rank_compare", "abs_phi, R_j, abs_A, B_j, p: int -> dict", rank_compare, kRankCompareDoc);
    m.def(
        "_interpret", "c: dict -> str", [](qv::Args& a) { return interpret_text(a["c"]); }, kInterpretDoc);
}

}  // namespace quorvel::models::fusekernel::_impl::explain
