// DirectRSCore: a fitted tree ensemble read once, its global stretch matrix,
// per-tree ridge heads on [1, S'x] fitted by backfitting without forming the
// embedding, prediction, the exact local decomposition and the analyses of
// S', G and the heads.
#include "prelude.hpp"
#include "quorvel/models/directrs/shared.hpp"
#include "native/directrs_heads.hpp"
#include "quorvel/models/directrs/core_docs.hpp"
#include "runtime/imports.hpp"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::models::directrs::core {

// Turns a parsed tree ensemble into per-leaf linear models and explains them. Construction only
// parses; fit builds G and its square root S' from the leaf paths, routes the rows to leaves, and
// backfits one ridge head per used tree on the leaf's block [1, S'x]. Prediction repeats the
// routing and adds the heads to the bias, while explanations first carry the head slopes back to
// the original features and cache them until the next fit. The analyses of S' and G alone build
// the matrices on demand and so work before fit. Native loops run with the GIL released, on
// buffers that the caller keeps alive.
constexpr qv::ThisModule self_module{"quorvel.models.directrs.core"};

namespace {

using qv::item;
using qv::truthy;
namespace heads = qv::native::directrs;

// Raised through require_fit by prediction, the leaf slopes and the local explanation.
constexpr const char* kNotFitted = "DirectRSCore.fit() must be called first.";
// Keeps the logarithm in the log loss finite: a wrong prediction with full confidence costs about
// 16.1 instead of infinity.
constexpr double kProbabilityClip = 1e-07;
// Tree systems kept between backfitting passes up to this size.
constexpr std::size_t kSystemCacheBytes = std::size_t{512} << 20;

using qv::np;
// Gives access to Python's slice, which the analyses below need to index numpy arrays and lists.
py::object builtins() { return qv::import_owned("builtins"); }
// Copies the numbers, so the vector stays valid after the array it came from is released.
std::vector<double> values_of(py::handle values) {
    F64 a = flat_floats(values);
    return {a.data(), a.data() + a.size()};
}
std::string fixed4(double v) { return py::str("{:.4f}").attr("format")(v).cast<std::string>(); }

// ---- fitted state --------------------------------------------------------

bool is_fitted(py::handle self) {
    // Both conditions are needed. An analysis of S' run before fit fills S_prime but leaves
    // tree_ridges empty, so a core with trees still counts as unfitted.
    return !self.attr("S_prime").is_none() && py::len(self.attr("tree_ridges")) == size_attr(self, "n_trees");
}

void require_fit(py::handle self) {
    if (!is_fitted(self)) qv::raise(PyExc_RuntimeError, kNotFitted);
}

// X as a C-ordered float64 matrix of the ensemble's width, checked before
// any routing (XGBoost routes rows of any width silently).
F64 checked_rows(py::handle self, py::handle X, const char* argument) {
    F64 x = floats(X);
    const std::size_t d = size_attr(self, "n_features");
    // The dimension test comes first because a one-dimensional array has no second axis for the
    // width test to read.
    if (x.ndim() != 2)
        qv::raise(PyExc_ValueError, std::string(argument) + " must be two-dimensional (rows x features), got " +
                                        std::to_string(x.ndim()) + " dimension(s); pass a 2-D array");
    if (static_cast<std::size_t>(x.shape(1)) != d)
        qv::raise(PyExc_ValueError, std::string(argument) + " has " + std::to_string(x.shape(1)) +
                                        " columns but the ensemble was fitted on " + std::to_string(d) +
                                        " features; pass the columns the ensemble was fitted on");
    return x;
}

// The rows in the stretched space: X S'^T, row-major (N, d).
RowMat stretched(py::handle self, const F64& x) {
    // Row i of the result is S' times row i of X. With S' = diag(2, 1), the row (3, 4) becomes (6,
    // 4). The map reads x in place and the product owns its memory, so the result does not depend
    // on x afterwards.
    const RowMat s = matrix_of(self.attr("S_prime"));
    return RowMap(x.data(), x.shape(0), x.shape(1)) * s.transpose();
}

// Goes through the Python method, so a replaced `_extract_regions` takes effect here. Later code
// indexes the map as flat memory at row * n_trees + tree, which is why the shape is verified: for
// 5 rows and 3 trees, the last tree of the last row sits at index 14.
I64 regions_of(py::handle self, const F64& x) {
    I64 regions(self.attr("_extract_regions")(x));
    const std::size_t n_trees = size_attr(self, "n_trees");
    if (regions.ndim() != 2 || static_cast<std::size_t>(regions.shape(0)) != static_cast<std::size_t>(x.shape(0)) ||
        static_cast<std::size_t>(regions.shape(1)) != n_trees)
        qv::raise(PyExc_ValueError, "the region map has shape " + text(regions.attr("shape")) + " for " +
                                        std::to_string(x.shape(0)) + " rows and " + std::to_string(n_trees) +
                                        " trees");
    return regions;
}

// Holds one entry per used tree, taken from the front of the parsed list. Callers rely on the
// length of the result as the number of used trees.
std::vector<std::size_t> leaf_counts(py::handle self) {
    std::vector<std::size_t> counts;
    py::object n_leaves = self.attr("_tree_n_leaves");
    for (std::size_t t = 0; t < size_attr(self, "n_trees"); ++t)
        counts.push_back(py::int_(item(n_leaves, py::int_(t))).cast<std::size_t>());
    return counts;
}

// The returned handles keep the arrays alive. Raw pointers taken from them stay good just as long
// as this vector, or a copy of its handles, exists.
std::vector<F64> leaf_value_arrays(py::handle self) {
    std::vector<F64> values;
    py::object all = self.attr("_leaf_values");
    for (std::size_t t = 0; t < size_attr(self, "n_trees"); ++t) values.push_back(flat_floats(item(all, py::int_(t))));
    return values;
}

// ---- construction ----------------------------------------------------------

std::size_t used_trees(py::handle requested, std::size_t total) {
    // None and 0 are both falsy and select all trees. A larger request is capped, so 500 out of
    // 300 gives 300.
    if (!truthy(requested)) return total;
    const long long count = py::int_(py::reinterpret_borrow<py::object>(requested)).cast<long long>();
    // Must come before the cast to an unsigned type, where -1 would become a huge number and the
    // cap would silently turn it into all trees.
    if (count < 0)
        qv::raise(PyExc_ValueError, "n_trees_used must be None or a positive number of leading trees, got " +
                                        std::to_string(count) + "; pass None (or 0) to use every tree");
    return std::min(total, static_cast<std::size_t>(count));
}

// Parses the model once and stores the pieces; no matrix is computed and no row is routed here.
// The ridge penalty, the construction and the number of passes are stored as given and examined
// when fit uses them.
void init_core(qv::Args& a) {
    py::object self = a.self();
    py::object model = a["base_model"];
    self.attr("base_model") = model;
    self.attr("construction") = a["construction"];
    self.attr("ridge_alpha") = a["ridge_alpha"];
    self.attr("n_passes") = a["n_passes"];
    py::object parser = qv::import_from("quorvel.models.directrs.tree_parsers", "_get_parser")(model);
    self.attr("_parser") = parser;
    py::object parsed = parser.attr("parse")(model);
    self.attr("_parsed") = parsed;
    self.attr("bias") = qv::as_float(item(parsed, "bias"));
    self.attr("n_features") = py::int_(item(parsed, "n_features"));
    // All parsed trees are kept, whatever n_trees_used says; the loops stop at n_trees instead.
    self.attr("_trees") = item(parsed, "trees");
    self.attr("_tree_n_leaves") = item(parsed, "tree_n_leaves");
    self.attr("_leaf_values") = item(parsed, "leaf_values");
    self.attr("_leaf_id_maps") = item(parsed, "leaf_id_maps");
    const std::size_t total = py::len(item(parsed, "trees"));
    self.attr("n_trees_total") = py::int_(total);
    self.attr("n_trees") = py::int_(used_trees(a["n_trees_used"], total));
    // None marks a matrix not yet computed. ensure_stretch tests for it to build the matrices on
    // demand, and is_fitted tests S_prime.
    self.attr("S_prime") = py::none();
    self.attr("G") = py::none();
    self.attr("G_eigvals") = py::none();
    self.attr("tree_ridges") = py::list();
    self.attr("_leaf_slopes_cache") = py::none();
}

// ---- the stretch matrix ----------------------------------------------------

enum class Construction { Gain, CoOccurrence, ValueWeighted, Count, Unknown };

// An unrecognised value is not refused here. It becomes Unknown, and compute_stretch raises the
// error when it meets the first leaf.
Construction construction_of(py::handle value) {
    if (qv::equals(value, "A")) return Construction::Gain;
    if (qv::equals(value, "B")) return Construction::CoOccurrence;
    if (qv::equals(value, "C")) return Construction::ValueWeighted;
    if (qv::equals(value, "M")) return Construction::Count;
    return Construction::Unknown;
}

// The index goes straight into Eigen storage, which need not check bounds in a release build. With
// d = 4 the values 0 to 3 pass; a negative one is caught before the cast could wrap it.
std::size_t step_feature(py::handle step, std::size_t d) {
    const long long j = py::int_(item(step, "feature")).cast<long long>();
    if (j < 0 || static_cast<std::size_t>(j) >= d)
        qv::raise(PyExc_IndexError, "a split on feature " + std::to_string(j) + " is outside the " +
                                        std::to_string(d) + " features of the parsed ensemble");
    return static_cast<std::size_t>(j);
}

// The cover-weighted mean leaf value of one tree (0 when no cover is positive).
double mean_leaf_value(py::handle leaves) {
    // Leaves with covers 10 and 30 and values 1 and -1 give (10 - 30) / 40 = -0.5.
    double covers = 0, weighted = 0;
    for (py::handle leaf : leaves.attr("values")()) {
        const double c = qv::as_float(item(leaf, "cover")).cast<double>();
        covers += c;
        weighted += c * qv::as_float(item(leaf, "value")).cast<double>();
    }
    return covers > 0 ? weighted / covers : 0.0;
}

// Adds w * A_leaf to G.
void add_leaf_operator(RowMat& G, Construction kind, py::handle path, double w, double scale) {
    const auto d = static_cast<std::size_t>(G.rows());
    // These two constructions touch just the diagonal and do not use scale. A feature split twice
    // on one path is added twice.
    if (kind == Construction::Gain || kind == Construction::Count) {
        for (py::handle step : path) {
            const std::size_t j = step_feature(step, d);
            const double add = kind == Construction::Gain ? qv::as_float(item(step, "gain")).cast<double>() : 1.0;
            G(j, j) += w * add;
        }
        return;
    }
    // p marks the features on the path with 1, so here a repeated feature counts once. For a path
    // on features 0 and 2 with w = 10 and scale = 0.25, the product adds 2.5 to the entries (0,0),
    // (0,2), (2,0) and (2,2). An empty path adds nothing.
    Eigen::VectorXd p = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(d));
    for (py::handle step : path) p[static_cast<Eigen::Index>(step_feature(step, d))] = 1.0;
    G.noalias() += (w * scale) * (p * p.transpose());
}

// Averages the leaf operators of the used trees, weighted by cover, into G and takes the symmetric
// square root as S'. Sets G, G_eigvals and S_prime together, so the three describe the same
// construction and the same trees.
void compute_stretch(py::handle self, bool verbose) {
    const std::size_t d = size_attr(self, "n_features"), n_trees = size_attr(self, "n_trees");
    py::object construction = self.attr("construction");
    const Construction kind = construction_of(construction);
    py::object trees = self.attr("_trees");
    RowMat G = RowMat::Zero(static_cast<Eigen::Index>(d), static_cast<Eigen::Index>(d));
    double total_weight = 0;
    for (std::size_t t = 0; t < n_trees; ++t) {
        py::object leaves = item(item(trees, py::int_(t)), "leaves");
        const double v_bar = kind == Construction::ValueWeighted ? mean_leaf_value(leaves) : 0.0;
        for (py::handle leaf : leaves.attr("values")()) {
            py::object path = item(leaf, "path");
            const double w = qv::as_float(item(leaf, "cover")).cast<double>();
            const double v = qv::as_float(item(leaf, "value")).cast<double>();
            if (kind == Construction::Unknown)
                qv::raise(PyExc_ValueError, "Unknown construction: " + text(construction));
            // The value-weighted construction favours leaves far from their tree's mean: a value
            // of 1 against a mean of -0.5 gives 2.25, and a leaf exactly at the mean adds nothing.
            const double scale = kind == Construction::ValueWeighted ? (v - v_bar) * (v - v_bar) : 1.0;
            add_leaf_operator(G, kind, path, w, scale);
            // Counts the leaf's cover even when its path is empty and it added nothing to G, so a
            // tree that is one single leaf still dilutes the average.
            total_weight += w;
        }
    }
    // Skipped when the covers sum to nothing, which avoids a division by zero.
    if (total_weight > 0) G /= total_weight;
    py::array_t<double> g = array_of(G);
    self.attr("G") = g;
    py::tuple eig = np().attr("linalg").attr("eigh")(g);
    py::object raw_eigvals = eig[0], vectors = eig[1];
    // Rounding can leave tiny negative eigenvalues, whose square root would be NaN and would
    // spread through S'.
    py::object eigvals = np().attr("maximum")(raw_eigvals, 0.0);
    py::object roots = np().attr("sqrt")(eigvals);
    self.attr("G_eigvals") = eigvals;
    // Multiplying by roots scales column k of the eigenvectors by the k-th root, so this is V
    // diag(sqrt(lambda)) V^T. An eigenvalue of 4 in G becomes 2 in S', and S' times S' gives G
    // back up to the clipping.
    self.attr("S_prime") = np().attr("matmul")(vectors * roots, vectors.attr("T"));
    if (!verbose) return;
    const std::vector<double> sv = values_of(roots);
    std::string joined;
    // eigh returns eigenvalues in ascending order, so reading from the end prints up to five of
    // them, the largest first.
    for (std::size_t k = 0; k < std::min<std::size_t>(5, sv.size()); ++k)
        joined += (k ? ", " : "") + fixed4(sv[sv.size() - 1 - k]);
    py::print(py::str("  S' eigenvalues (" + text(construction) + "): [" + joined + "]"));
}

// ---- embedding, heads and prediction --------------------------------------

py::object build_tree_embedding(qv::Args& a) {
    py::object self = a.self();
    // Asks for S' but not for heads, since the embedding depends on the matrix and the leaf
    // assignments alone.
    if (self.attr("S_prime").is_none())
        qv::raise(PyExc_RuntimeError, "the tree embedding needs S'; call fit() (or an analysis of S') first");
    F64 x = checked_rows(self, a["X"], "X");
    const long long t = py::int_(a["t_idx"]).cast<long long>();
    const std::vector<std::size_t> counts = leaf_counts(self);
    if (t < 0 || static_cast<std::size_t>(t) >= counts.size())
        qv::raise(PyExc_IndexError, "t_idx=" + std::to_string(t) + " is not one of the " +
                                        std::to_string(counts.size()) + " used trees");
    // Flattening accepts a column of shape (N, 1) as well as a plain vector.
    I64 leaves(np().attr("ravel")(np().attr("asarray")(a["assignments"], "dtype"_a = "int64")));
    if (leaves.shape(0) != x.shape(0))
        qv::raise(PyExc_ValueError, "assignments has " + std::to_string(leaves.shape(0)) + " entries for " +
                                        std::to_string(x.shape(0)) + " rows of X");
    const RowMat z = stretched(self, x);
    const std::size_t n_leaves = counts[static_cast<std::size_t>(t)], d = static_cast<std::size_t>(z.cols());
    // Every leaf of the tree has a block of d + 1 columns, a constant followed by the d stretched
    // features. With d = 3, leaf 2 starts at column 8, and a tree of 4 leaves needs 16 columns.
    py::array_t<double> phi({static_cast<py::ssize_t>(z.rows()), static_cast<py::ssize_t>(n_leaves * (d + 1))});
    const heads::TreeRows rows{z.data(), static_cast<std::size_t>(z.rows()), d, leaves.data(), 1, n_leaves};
    {
        // The GIL may be dropped because the filling works on raw buffers, while z, leaves and phi
        // stay alive in this scope.
        py::gil_scoped_release released;
        heads::fill_embedding(rows, phi.mutable_data());
    }
    return phi;
}

// A scikit-learn Ridge holding a head solved natively, as its fit would
// have left it.
py::object ridge_of(py::handle alpha, const heads::TreeHead& head) {
    // The object is never fitted by scikit-learn. The trailing-underscore attributes set below are
    // what marks it as fitted, and the code here later reads coef_ and intercept_ back from it.
    py::object ridge = qv::import_from("sklearn.linear_model", "Ridge")("alpha"_a = alpha, "fit_intercept"_a = true);
    ridge.attr("n_features_in_") = py::int_(head.coef.size());
    ridge.attr("coef_") = vector_of(head.coef.data(), head.coef.size());
    ridge.attr("n_iter_") = py::none();
    ridge.attr("solver_") = py::str("cholesky");
    ridge.attr("intercept_") = np().attr("float64")(head.intercept);
    return ridge;
}

// Each used tree's term of a head sum; `keep` holds the arrays read.
std::vector<heads::TreeTerm> tree_terms(py::handle self, std::vector<F64>& keep) {
    const std::vector<std::size_t> counts = leaf_counts(self);
    const std::size_t blk = size_attr(self, "n_features") + 1;
    std::vector<F64> values = leaf_value_arrays(self);
    py::object ridges = self.attr("tree_ridges");
    std::vector<heads::TreeTerm> terms;
    for (std::size_t t = 0; t < counts.size(); ++t) {
        keep.push_back(values[t]);
        py::object ridge = item(ridges, py::int_(t));
        // A tree without a head contributes its original leaf values instead; the null coefficient
        // pointer marks that case.
        if (ridge.is_none()) {
            terms.push_back({nullptr, 0.0, values[t].data(), counts[t]});
            continue;
        }
        F64 coef = flat_floats(ridge.attr("coef_"));
        // The native sum reads this buffer by leaf and block without knowing its length, so a head
        // of the wrong size is refused first. A tree of 4 leaves with d = 3 must have 16
        // coefficients.
        if (static_cast<std::size_t>(coef.shape(0)) != counts[t] * blk)
            qv::raise(PyExc_ValueError, "tree_ridges[" + std::to_string(t) + "] has " + std::to_string(coef.shape(0)) +
                                            " coefficients; a head of this tree has " +
                                            std::to_string(counts[t] * blk));
        // The term below stores a bare pointer into coef, and this handle keeps that memory alive
        // after the loop step ends. Growing `keep` moves the handles and not the numbers they
        // refer to.
        keep.push_back(coef);
        terms.push_back({coef.data(), qv::as_float(ridge.attr("intercept_")).cast<double>(), values[t].data(),
                         counts[t]});
    }
    return terms;
}

// Returns the bias plus one term per used tree for each row. After a classification fit this is a
// logit; turning it into a probability is left to the caller.
py::array_t<double> predict_rows(py::handle self, py::handle X) {
    require_fit(self);
    F64 x = checked_rows(self, X, "X");
    I64 regions = regions_of(self, x);
    const RowMat z = stretched(self, x);
    // Declared outside the call because `terms` points into these arrays; they must outlive
    // predict_sum.
    std::vector<F64> keep;
    const std::vector<heads::TreeTerm> terms = tree_terms(self, keep);
    const double bias = qv::as_float(self.attr("bias")).cast<double>();
    py::array_t<double> out(static_cast<py::ssize_t>(z.rows()));
    {
        py::gil_scoped_release released;
        heads::predict_sum(z.data(), static_cast<std::size_t>(z.rows()), static_cast<std::size_t>(z.cols()),
                           regions.data(), terms, bias, out.mutable_data(), 0);
    }
    return out;
}

// ---- fit -------------------------------------------------------------------

py::object metrics(const char* name) { return qv::import_from("sklearn.metrics", name); }
py::object expit(py::handle v) { return qv::import_from("scipy.special", "expit")(v); }
// Limits probabilities to the range from 1e-07 to 1 - 1e-07.
py::object clipped(py::handle p) { return np().attr("clip")(p, kProbabilityClip, 1.0 - kProbabilityClip); }

// Takes logits, not probabilities. The AUC uses the unclipped values, since it depends on their
// order and clipping could create ties among extreme rows.
std::string logistic_scores(py::handle y, py::handle logit) {
    py::object p = expit(logit);
    return "LogLoss=" + fixed4(metrics("log_loss")(y, clipped(p)).cast<double>()) +
           ", AUC=" + fixed4(metrics("roc_auc_score")(y, p).cast<double>());
}

std::string r2(py::handle y, py::handle prediction) { return fixed4(metrics("r2_score")(y, prediction).cast<double>()); }

// Filled by position in fit, so the order of the fields matters. A lone X_val or y_val counts as
// no validation data.
struct FitInputs {
    F64 x, y;
    py::object X_val, y_val;
    bool verbose, legacy, classification;
    bool validation() const { return !X_val.is_none() && !y_val.is_none(); }
};

// The negated comparison also catches NaN, which an ordinary test for value <= 0 would let
// through. fit calls this before the costly matrix work, so a bad penalty fails early.
double checked_alpha(py::handle self) {
    py::object alpha = self.attr("ridge_alpha");
    const double value = qv::as_float(alpha).cast<double>();
    if (!(value > 0) || !std::isfinite(value))
        qv::raise(PyExc_ValueError, "ridge_alpha must be a positive finite number, got " + text(py::repr(alpha)) +
                                        "; the per-leaf heads need a penalty (the default is 100.0)");
    return value;
}

// bias plus the used trees' leaf values per row, in tree order (the
// ensemble's own score); the legacy start is the mean of y with no tree.
std::vector<double> starting_total(py::handle self, const FitInputs& in, const I64& regions,
                                   const std::vector<F64>& values) {
    const std::size_t n = static_cast<std::size_t>(in.x.shape(0)), n_trees = values.size();
    // The mean is stored as the core's bias too, so that prediction starts from the same constant
    // the heads were fitted against.
    if (in.legacy) {
        self.attr("bias") = np().attr("mean")(in.y).attr("item")();
        return std::vector<double>(n, qv::as_float(self.attr("bias")).cast<double>());
    }
    // Read again from the parsed model because an earlier legacy fit may have replaced the
    // attribute with a mean of y.
    self.attr("bias") = qv::as_float(item(self.attr("_parsed"), "bias"));
    const double bias = self.attr("bias").cast<double>();
    std::vector<double> total(n, bias);
    const std::vector<std::size_t> counts = leaf_counts(self);
    for (std::size_t t = 0; t < n_trees; ++t)
        for (std::size_t i = 0; i < n; ++i) {
            // The map is row-major with n_trees columns. The leaf number is tested before it
            // indexes the value array, so an id of -1 or one past the last leaf raises an error.
            const std::int64_t leaf = regions.data()[i * n_trees + t];
            if (leaf < 0 || static_cast<std::size_t>(leaf) >= counts[t])
                qv::raise(PyExc_IndexError, "row " + std::to_string(i) + " reaches leaf " + std::to_string(leaf) +
                                                " of tree " + std::to_string(t) + ", which has " +
                                                std::to_string(counts[t]) + " leaves");
            // With a bias of 0.5 and leaf values 0.2 and -0.1, the row starts at 0.6.
            total[i] += values[t].data()[leaf];
        }
    return total;
}

// Shows the score before any head is fitted, as a baseline for the lines printed after each pass.
void print_initial(const FitInputs& in, const std::vector<double>& total) {
    py::array_t<double> score = vector_of(total.data(), total.size());
    if (in.classification)
        py::print(py::str("  [DirectRS] Initial train " + logistic_scores(in.y, score)));
    else
        py::print(py::str("  [DirectRS] Initial train R²: " + r2(in.y, score)));
}

// The training score comes from the running total and needs no prediction. The validation score
// goes through predict and therefore through the installed heads, so this must run after
// install_heads. `pass` counts from 0 and is printed from 1.
void print_pass(py::handle self, const FitInputs& in, const std::vector<double>& total, std::size_t pass,
                std::size_t passes) {
    py::array_t<double> score = vector_of(total.data(), total.size());
    std::string line = "    Pass " + std::to_string(pass + 1) + "/" + std::to_string(passes) + ": train ";
    if (in.classification) {
        line += logistic_scores(in.y, score);
        if (in.validation()) line += ", val " + logistic_scores(in.y_val, self.attr("predict")(in.X_val));
    } else {
        line += "R² = " + r2(in.y, score);
        if (in.validation()) line += ", val R² = " + r2(in.y_val, self.attr("predict")(in.X_val));
    }
    py::print(py::str(line));
}

// Keeps the tree order, with None where the native fit left a tree without a head. The list is
// completed first and assigned once, so tree_ridges never holds a partial set.
void install_heads(py::handle self, const heads::Backfit& backfit) {
    py::list ridges;
    py::object alpha = self.attr("ridge_alpha");
    for (const auto& head : backfit.heads()) ridges.append(head ? ridge_of(alpha, *head) : py::object(py::none()));
    self.attr("tree_ridges") = ridges;
}

void run_passes(py::handle self, const FitInputs& in, const I64& regions, const std::vector<F64>& values,
                std::vector<double> total, double alpha) {
    // The problem below holds pointers into z, regions, values and the targets, so all of them
    // must outlive the backfit object.
    const RowMat z = stretched(self, in.x);
    heads::BackfitProblem problem{z.data(), static_cast<std::size_t>(z.rows()), static_cast<std::size_t>(z.cols()),
                                  regions.data(), values.size(), leaf_counts(self), {}, in.y.data(), alpha,
                                  in.classification};
    // A null entry tells the solver that the tree's leaf values are not part of the starting
    // total, which is the case for the legacy start from the mean.
    for (const F64& v : values) problem.leaf_values.push_back(in.legacy ? nullptr : v.data());
    // With 0 or a negative number the loop does not run and fit's None entries stay in place, so
    // no tree gets a head.
    const long long passes = py::int_(self.attr("n_passes")).cast<long long>();
    // Stored tree systems pay off from the second pass on, so a single pass is given a cache size
    // of 0.
    heads::Backfit backfit(std::move(problem), std::move(total), passes > 1 ? kSystemCacheBytes : 0, 0);
    for (long long pass = 0; pass < passes; ++pass) {
        {
            // The lock is held again at the end of this block, before install_heads creates Python
            // objects.
            py::gil_scoped_release released;
            backfit.pass();
        }
        install_heads(self, backfit);
        if (in.verbose) print_pass(self, in, backfit.total(), static_cast<std::size_t>(pass), static_cast<std::size_t>(passes));
    }
}

// Validates the inputs, rebuilds S', routes the rows, computes the starting total and runs the
// passes, in that order. The total must exist before the first pass, because the backfitting works
// on it.
py::object fit(qv::Args& a) {
    py::object self = a.self();
    const bool classification = truthy(a["classification"]);
    // Skipping the leaf start is honoured for regression alone; a classification fit begins from
    // the ensemble's own score whatever the flag says.
    FitInputs in{checked_rows(self, a["X_train"], "X_train"), flat_floats(a["y_train"]), a["X_val"], a["y_val"],
                 truthy(a["verbose"]), truthy(a["skip_leaf_init"]) && !classification, classification};
    // The targets are later read by pointer for as many rows as X has, so a shorter y would be
    // read past its end.
    if (in.y.shape(0) != in.x.shape(0))
        qv::raise(PyExc_ValueError, "y_train has " + std::to_string(in.y.shape(0)) + " values for " +
                                        std::to_string(in.x.shape(0)) + " rows of X_train; pass one target per row");
    if (in.x.shape(0) == 0) qv::raise(PyExc_ValueError, "X_train has no rows; pass at least one training row");
    const double alpha = checked_alpha(self);
    if (in.verbose) {
        std::string line = "  [DirectRS] construction=" + text(self.attr("construction")) +
                           ", trees=" + text(self.attr("n_trees")) + ", alpha=" + text(self.attr("ridge_alpha"));
        py::print(py::str(line + (classification ? ", logistic=True" : "")));
    }
    // Recomputed on every fit, so a changed construction or n_trees attribute takes effect.
    compute_stretch(self, in.verbose);
    I64 regions = regions_of(self, in.x);
    const std::vector<F64> values = leaf_value_arrays(self);
    std::vector<double> total = starting_total(self, in, regions, values);
    if (in.verbose) print_initial(in, total);
    // Replaces heads of an earlier fit with one None per used tree, so none of them can survive
    // into this one.
    py::list none_heads;
    for (std::size_t t = 0; t < values.size(); ++t) none_heads.append(py::none());
    self.attr("tree_ridges") = none_heads;
    // The cached slopes combine S' with the head coefficients, and this fit changes both.
    self.attr("_leaf_slopes_cache") = py::none();
    run_passes(self, in, regions, values, std::move(total), alpha);
    return self;
}

// ---- leaf slopes and the local decomposition -------------------------------

py::object leaf_slopes(py::handle self) {
    require_fit(self);
    // Later calls return this same list object and not a copy, so callers must treat it as
    // read-only.
    py::object cached = self.attr("_leaf_slopes_cache");
    if (!cached.is_none()) return cached;
    const std::size_t d = size_attr(self, "n_features"), blk = d + 1;
    const RowMat s = matrix_of(self.attr("S_prime"));
    py::list table;
    py::object trees = self.attr("_trees"), ridges = self.attr("tree_ridges");
    for (std::size_t t = 0; t < size_attr(self, "n_trees"); ++t) {
        py::list records;
        py::object ridge = item(ridges, py::int_(t));
        // A tree without a head keeps an empty record list, which decomposition_terms takes as the
        // sign to use leaf values.
        if (!ridge.is_none()) {
            F64 coef = flat_floats(ridge.attr("coef_"));
            const double intercept = qv::as_float(ridge.attr("intercept_")).cast<double>();
            for (const py::object& leaf : leaves_in_order(item(trees, py::int_(t)))) {
                const auto seq = py::int_(item(leaf, "seq_idx")).cast<std::size_t>();
                // Makes sure the leaf's whole block lies inside the coefficients before a pointer
                // into them is formed.
                if ((seq + 1) * blk > static_cast<std::size_t>(coef.shape(0)))
                    qv::raise(PyExc_IndexError, "leaf " + std::to_string(seq) + " of tree " + std::to_string(t) +
                                                    " has no block in its head's coefficients");
                // Skips the block's first entry, which is the leaf's constant. With d = 3, the
                // block of leaf 2 begins at 8 and its slopes are entries 9 to 11.
                const Eigen::Map<const Eigen::VectorXd> beta(coef.data() + seq * blk + 1, static_cast<Eigen::Index>(d));
                // The head computes beta . (S'x), which equals (S' beta) . x because S' is
                // symmetric; w is thus the slope on the original features.
                const Eigen::VectorXd w = s * beta;
                py::dict record;
                record["w"] = vector_of(w.data(), d);
                // The leaf's constant is the head's shared intercept plus the first entry of its
                // block.
                record["intercept"] = intercept + coef.data()[seq * blk];
                record["cover"] = item(leaf, "cover");
                records.append(record);
            }
        }
        table.append(records);
    }
    self.attr("_leaf_slopes_cache") = table;
    return table;
}

// Per tree the slope matrix and intercepts of its records (list order), or
// its leaf values when it has no head.
struct DecompositionTerms {
    // `trees` holds pointers into the other members. Moving the struct keeps them valid because
    // the heap buffers move along, but a copy would still point into the source.
    std::vector<std::vector<double>> slopes, intercepts;
    std::vector<F64> values;
    std::vector<heads::LeafSlopes> trees;
};

DecompositionTerms decomposition_terms(py::handle self, py::handle table, std::size_t d) {
    DecompositionTerms out;
    out.values = leaf_value_arrays(self);
    const std::vector<std::size_t> counts = leaf_counts(self);
    out.slopes.resize(counts.size());
    out.intercepts.resize(counts.size());
    for (std::size_t t = 0; t < counts.size(); ++t) {
        py::object records = item(table, py::int_(t));
        // Without records the tree is described by its constant leaf values, so it adds to the
        // intercept and to no feature.
        if (py::len(records) == 0) {
            out.trees.push_back({nullptr, nullptr, out.values[t].data(), counts[t]});
            continue;
        }
        for (py::handle record : records) {
            F64 w = flat_floats(item(record, "w"));
            if (static_cast<std::size_t>(w.shape(0)) != d)
                qv::raise(PyExc_ValueError, "a leaf slope of tree " + std::to_string(t) + " has " +
                                                std::to_string(w.shape(0)) + " entries for " + std::to_string(d) +
                                                " columns of X");
            out.slopes[t].insert(out.slopes[t].end(), w.data(), w.data() + d);
            out.intercepts[t].push_back(qv::as_float(item(record, "intercept")).cast<double>());
        }
        // The pointers are taken once all records of the tree are appended, since an insert may
        // reallocate the buffers. Records are addressed by their position in the list, so
        // leaf_slopes must deliver them in leaf order.
        out.trees.push_back({out.slopes[t].data(), out.intercepts[t].data(), nullptr, out.intercepts[t].size()});
    }
    return out;
}

// Splits each row's prediction into an intercept and one contribution per original feature, using
// the slopes of the leaf the row reaches in each tree.
py::dict explain_local(py::handle self, py::handle X, py::handle feature_names) {
    require_fit(self);
    F64 x = checked_rows(self, X, "X");
    I64 regions = regions_of(self, x);
    py::object table = leaf_slopes(self);
    const std::size_t n = static_cast<std::size_t>(x.shape(0)), d = static_cast<std::size_t>(x.shape(1));
    DecompositionTerms terms = decomposition_terms(self, table, d);
    const double bias = qv::as_float(self.attr("bias")).cast<double>();
    py::array_t<double> intercept(static_cast<py::ssize_t>(n));
    py::array_t<double> contributions({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(d)});
    py::array_t<double> prediction(static_cast<py::ssize_t>(n));
    {
        py::gil_scoped_release released;
        heads::decompose(x.data(), n, d, regions.data(), terms.trees, bias, intercept.mutable_data(),
                         contributions.mutable_data(), 0);
        // The prediction is summed from the parts just computed and not taken from predict, so the
        // returned pieces add up to it; it may differ from predict by rounding.
        for (std::size_t i = 0; i < n; ++i) {
            double sum = 0;
            for (std::size_t j = 0; j < d; ++j) sum += contributions.data()[i * d + j];
            prediction.mutable_data()[i] = intercept.data()[i] + sum;
        }
    }
    py::dict out;
    out["intercept"] = intercept;
    out["contributions"] = contributions;
    out["feature_names"] = names_of(feature_names, d);
    out["prediction"] = prediction;
    return out;
}

// ---- importances -------------------------------------------------------------

std::vector<double> slope_scores(py::handle self, bool squared) {
    // Sums cover times |w| or w squared over the leaves of the trees that have a head. Covers 10
    // and 20 with slopes 0.5 and -0.25 give 5 + 5 = 10, or 2.5 + 1.25 = 3.75 when squared.
    const std::size_t d = size_attr(self, "n_features");
    std::vector<double> importance(d, 0.0);
    for (py::handle records : leaf_slopes(self))
        for (py::handle record : records) {
            F64 w = flat_floats(item(record, "w"));
            const double cover = qv::as_float(item(record, "cover")).cast<double>();
            for (std::size_t j = 0; j < d; ++j)
                importance[j] += cover * (squared ? w.data()[j] * w.data()[j] : std::abs(w.data()[j]));
        }
    return importance;
}

// Averages over the rows of X: contributions 3 and -4 give 3.5 as mean absolute value and about
// 3.54 as root mean square.
std::vector<double> contribution_scores(py::handle self, py::handle X, py::list names, bool rms) {
    F64 c = floats(item(explain_local(self, X, names), "contributions"));
    const std::size_t n = static_cast<std::size_t>(c.shape(0)), d = static_cast<std::size_t>(c.shape(1));
    std::vector<double> importance(d, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < d; ++j) {
            const double v = c.data()[i * d + j];
            importance[j] += rms ? v * v : std::abs(v);
        }
    for (double& v : importance) v = rms ? std::sqrt(v / static_cast<double>(n)) : v / static_cast<double>(n);
    return importance;
}

py::dict importance_global(qv::Args& a) {
    py::object self = a.self(), mode = a["mode"];
    const std::size_t d = size_attr(self, "n_features");
    py::list names = names_of(a["feature_names"], d);
    std::vector<double> importance;
    // The slope modes use the leaf covers stored with the trees and ignore X, even when it is
    // given.
    if (qv::equals(mode, "slope") || qv::equals(mode, "slope2")) {
        importance = slope_scores(self, qv::equals(mode, "slope2"));
    } else if (qv::equals(mode, "contrib_abs") || qv::equals(mode, "contrib_rms")) {
        if (a.is_none("X")) qv::raise(PyExc_ValueError, "X is required for mode='" + text(mode) + "'");
        importance = contribution_scores(self, a["X"], names, qv::equals(mode, "contrib_rms"));
    } else {
        qv::raise(PyExc_ValueError, "Unknown mode: " + text(py::repr(mode)) +
                                        ". Use 'slope', 'slope2', 'contrib_abs', or 'contrib_rms'.");
    }
    // Copied before the division below, so importance_raw keeps the original scale. Raw scores 3
    // and 1 become shares 0.75 and 0.25; if the scores sum to 0, they stay as they are.
    const std::vector<double> raw = importance;
    double total = 0;
    for (double v : importance) total += v;
    if (total > 0)
        for (double& v : importance) v /= total;
    py::dict out;
    out["importance"] = vector_of(importance.data(), importance.size());
    out["importance_raw"] = vector_of(raw.data(), raw.size());
    out["feature_names"] = names;
    out["mode"] = mode;
    return out;
}

// The feature's quantile edges (distinct, ascending); [min, max] when
// computing them fails.
std::vector<double> bin_edges(py::handle column, const py::object& n_bins) {
    // Equal quantiles collapse, so a column with many ties gets fewer bins than asked. For the
    // values 0, 0, 0, 1 and n_bins = 4 the quantiles are 0, 0, 0, 0.25, 1, which leaves the edges
    // 0, 0.25, 1 and two bins.
    try {
        py::object levels = np().attr("linspace")(0, 1, py::int_(n_bins) + py::int_(1));
        return values_of(np().attr("unique")(np().attr("quantile")(column, levels)));
    } catch (py::error_already_set&) {
        return {np().attr("min")(column).cast<double>(), np().attr("max")(column).cast<double>()};
    }
}

// Main effect of one feature: the mean prediction of each bin minus f_bar.
void main_effect(py::handle column, const py::object& n_bins, const std::vector<double>& f, double f_bar, double* effects,
                 std::size_t stride) {
    const std::vector<double> edges = bin_edges(column, n_bins);
    // A constant column has one distinct edge and no bins. Its effects are left untouched, which
    // is why the caller fills the matrix with zeros first.
    if (edges.size() < 2) return;
    // With just the inner edges, digitize returns 0 to k - 1, and the minimum and maximum fall
    // into the end bins. For the edges 0, 0.25, 1 a value of 0 goes to bin 0 and a value of 1 to
    // bin 1.
    py::object interior = vector_of(edges.data() + 1, edges.size() - 2);
    const std::vector<long long> bins =
        np().attr("digitize")(column, interior).attr("tolist")().cast<std::vector<long long>>();
    const std::size_t k = edges.size() - 1;
    std::vector<double> sums(k, 0.0);
    std::vector<std::size_t> counts(k, 0);
    for (std::size_t i = 0; i < bins.size(); ++i) {
        sums[static_cast<std::size_t>(bins[i])] += f[i];
        ++counts[static_cast<std::size_t>(bins[i])];
    }
    for (std::size_t i = 0; i < bins.size(); ++i) {
        const auto b = static_cast<std::size_t>(bins[i]);
        // The count cannot be zero here, since row i itself was counted in bin b. The stride walks
        // down one column of a row-major matrix whose start the caller has offset by the feature
        // index.
        effects[i * stride] = sums[b] / static_cast<double>(counts[b]) - f_bar;
    }
}

// Gives 0 for an empty vector instead of dividing by zero.
double mean_of(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return v.empty() ? 0.0 : s / static_cast<double>(v.size());
}

// Writes the prediction as f = f_bar + g + r, with g the sum of the binned main effects and r the
// rest. It then measures how much of the variance of f belongs to each part.
py::dict importance_main_interaction(qv::Args& a) {
    py::object self = a.self();
    F64 x = checked_rows(self, a["X"], "X");
    const std::size_t n = static_cast<std::size_t>(x.shape(0)), d = static_cast<std::size_t>(x.shape(1));
    py::list names = names_of(a["feature_names"], d);
    py::dict local = explain_local(self, x, names);
    const std::vector<double> f = values_of(item(local, "prediction"));
    F64 c = floats(item(local, "contributions"));
    const double f_bar = mean_of(f);
    py::array_t<double> effects({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(d)});
    double* e = effects.mutable_data();
    // A new numpy array is not initialised, and main_effect writes nothing for a constant column.
    std::fill(e, e + n * d, 0.0);
    py::object columns = x.attr("T");
    for (std::size_t j = 0; j < d; ++j) main_effect(item(columns, py::int_(j)), a["n_bins"], f, f_bar, e + j, d);

    std::vector<double> g(n, 0.0), r(n), main(d, 0.0), excess(d, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < d; ++j) {
            g[i] += e[i * d + j];
            main[j] += e[i * d + j] * e[i * d + j];
            // Uses the raw contribution, without subtracting its mean, so a constant offset in a
            // contribution also raises the feature's excess.
            excess[j] += c.data()[i * d + j] * c.data()[i * d + j];
        }
        r[i] = f[i] - f_bar - g[i];
    }
    const double nn = static_cast<double>(n);
    for (std::size_t j = 0; j < d; ++j) {
        main[j] /= nn;
        excess[j] = excess[j] / nn - main[j];
    }
    double interaction = 0, var_f = 0, e_g2 = 0, e_gr = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double h = f[i] - f_bar;
        interaction += r[i] * r[i];
        var_f += h * h;
        e_g2 += g[i] * g[i];
        e_gr += g[i] * r[i];
    }
    interaction /= nn, var_f /= nn, e_g2 /= nn, e_gr /= nn;
    // If g or r is zero throughout, e_gr is 0 as well; dividing by 1 then gives 0 where the plain
    // formula would give NaN.
    const double rho = e_gr / (e_g2 > 0 && interaction > 0 ? std::sqrt(e_g2 * interaction) : 1.0);
    // This is the least-squares slope of r on g: the part of the residual that merely rescales the
    // main effects.
    const double alpha = e_g2 > 0 ? e_gr / e_g2 : 0.0;
    double e_gtilde2 = 0, e_rperp2 = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Moves alpha * g from the residual to the main part. The sum stays g + r and the two
        // parts become orthogonal, so their shares add up to 1. With e_g2 = 4, e_gr = 1 and
        // interaction = 1, alpha is 0.25, the parts are 6.25 and 0.75, and var_f is 7.
        const double r_perp = r[i] - alpha * g[i], g_tilde = (1 + alpha) * g[i];
        e_gtilde2 += g_tilde * g_tilde;
        e_rperp2 += r_perp * r_perp;
    }
    e_gtilde2 /= nn, e_rperp2 /= nn;

    py::dict out;
    out["main"] = vector_of(main.data(), d);
    out["interaction"] = interaction;
    out["excess"] = vector_of(excess.data(), d);
    out["main_effects"] = effects;
    out["interaction_residual"] = vector_of(r.data(), n);
    out["f_bar"] = f_bar;
    out["var_f"] = var_f;
    out["E_g2"] = e_g2;
    out["E_gr"] = e_gr;
    out["rho"] = rho;
    out["alpha"] = alpha;
    out["eta2_main"] = var_f > 0 ? e_gtilde2 / var_f : 0.0;
    out["eta2_int"] = var_f > 0 ? e_rperp2 / var_f : 0.0;
    out["feature_names"] = names;
    return out;
}

py::dict feature_importance(qv::Args& a) {
    // The call returns a negative value when warnings are configured as errors; the Python
    // exception is then already set and has to be passed on.
    if (PyErr_WarnEx(PyExc_DeprecationWarning,
                     "get_feature_importance() operates in S'x space and is deprecated. Use "
                     "importance_global(mode='slope') for importance in original x space.",
                     1) < 0)
        throw py::error_already_set();
    py::object self = a.self();
    const std::size_t d = size_attr(self, "n_features"), blk = d + 1;
    std::vector<double> importance(d, 0.0);
    py::object trees = self.attr("_trees"), ridges = self.attr("tree_ridges");
    // There is no check for a fit: before one, tree_ridges is empty, the loop does not run and the
    // scores stay 0.
    for (std::size_t t = 0; t < std::min(size_attr(self, "n_trees"), py::len(ridges)); ++t) {
        py::object ridge = item(ridges, py::int_(t));
        if (ridge.is_none()) continue;
        F64 coef = flat_floats(ridge.attr("coef_"));
        for (const py::object& leaf : leaves_in_order(item(trees, py::int_(t)))) {
            const auto s = py::int_(item(leaf, "seq_idx")).cast<std::size_t>();
            const double cover = qv::as_float(item(leaf, "cover")).cast<double>();
            // Adds the head's own coefficients times the cover, without the step through S' that
            // leaf_slopes takes. The index starts one past the block's constant.
            for (std::size_t j = 0; j < d && s * blk + 1 + j < static_cast<std::size_t>(coef.shape(0)); ++j)
                importance[j] += std::abs(coef.data()[s * blk + 1 + j]) * cover;
        }
    }
    double total = 0;
    for (double v : importance) total += v;
    if (total > 0)
        for (double& v : importance) v /= total;
    py::list names = names_of(a["feature_names"], d);
    py::dict out;
    for (std::size_t j = 0; j < std::min(d, py::len(names)); ++j) {
        py::object name = item(names, py::int_(j));
        // The result is keyed by name, so if two features share a name the later score replaces
        // the earlier one.
        out[name] = importance[j];
    }
    return out;
}

// ---- analyses of S' and G --------------------------------------------------

void ensure_stretch(py::handle self, const char* attribute) {
    // Testing either attribute is enough, because compute_stretch sets G and S_prime together.
    if (self.attr(attribute).is_none()) compute_stretch(self, false);
}

py::dict global_stretch_analysis(qv::Args& a) {
    py::object self = a.self();
    ensure_stretch(self, "S_prime");
    py::object s = self.attr("S_prime");
    py::tuple eig = np().attr("linalg").attr("eigh")(s);
    py::object ascending = eig[0], columns = eig[1];
    // eigh sorts ascending and the slice with step -1 reverses that, so the largest eigenvalue
    // comes first.
    py::object order = item(np().attr("argsort")(ascending), builtins().attr("slice")(py::none(), py::none(), -1));
    py::object mu = item(ascending, order);
    // The columns are reordered with the same index as the eigenvalues, which keeps each vector
    // next to its own value.
    py::object vectors = item(columns, py::make_tuple(builtins().attr("slice")(py::none()), order));
    py::object roots = np().attr("sqrt")(np().attr("maximum")(mu, 0));
    py::dict out;
    out["eigvals"] = mu;
    out["eigvecs"] = vectors;
    // Broadcasting scales column k of the eigenvectors by the k-th eigenvalue.
    out["loadings"] = vectors * mu;
    // numpy's diagonal gives a read-only view into S'; the copy is writable and independent of the
    // core.
    out["diag"] = np().attr("diagonal")(s).attr("copy")();
    // E is a factor of S': its transpose times E gives S' back. The clipping above keeps rounding
    // errors below zero out of the square root.
    out["E"] = np().attr("matmul")(np().attr("diag")(roots), vectors.attr("T"));
    out["feature_names"] = names_of(a["feature_names"], size_attr(self, "n_features"));
    out["G"] = self.attr("G");
    return out;
}

py::list off_diagonal_analysis(qv::Args& a) {
    py::object self = a.self();
    ensure_stretch(self, "G");
    const std::size_t d = size_attr(self, "n_features");
    py::list names = names_of(a["feature_names"], d);
    const RowMat G = matrix_of(self.attr("G"));
    struct Pair {
        std::size_t i, j;
        double value;
    };
    std::vector<Pair> pairs;
    // Walks the upper triangle, so a pair appears once and the diagonal is left out: 4 features
    // give 6 pairs.
    for (std::size_t i = 0; i < d; ++i)
        for (std::size_t j = i + 1; j < d; ++j) pairs.push_back({i, j, G(i, j)});
    // Ranks by size but reports the signed value. The stable sort leaves equal couplings in the
    // order of their feature indices.
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const Pair& l, const Pair& r) { return std::abs(l.value) > std::abs(r.value); });
    py::list ranked;
    for (const Pair& p : pairs)
        ranked.append(py::make_tuple(item(names, py::int_(p.i)), item(names, py::int_(p.j)), p.value));
    // Follows Python slicing: None or a number beyond the list returns all pairs, and a negative
    // number drops that many from the end.
    return py::list(item(ranked, builtins().attr("slice")(py::none(), a["top_k"])));
}

// log of a symmetric positive semi-definite S': V diag(log mu) V^T over the
// eigenvalues above 1e-12 of the largest, 0 on the (numerical) null space.
RowMat psd_log(py::handle s) {
    py::tuple eig = np().attr("linalg").attr("eigh")(s);
    py::object values = eig[0], vectors = eig[1];
    const std::vector<double> mu = values_of(values);
    const RowMat V = matrix_of(vectors);
    const double largest = mu.empty() ? 0.0 : *std::max_element(mu.begin(), mu.end());
    RowMat out = RowMat::Zero(V.rows(), V.cols());
    // A zero matrix, or one without eigenvalues, has no logarithm to build, so the result is all
    // zeros.
    if (!(largest > 0)) return out;
    for (std::size_t k = 0; k < mu.size(); ++k) {
        // The cutoff is relative to the scale of S': with a largest eigenvalue of 2, anything up
        // to 2e-12 counts as zero. Without it, log(0) would bring in minus infinity.
        if (!(mu[k] > 1e-12 * largest)) continue;
        const Eigen::VectorXd v = V.col(static_cast<Eigen::Index>(k));
        out.noalias() += std::log(mu[k]) * (v * v.transpose());
    }
    return out;
}

// Builds a graph from the logarithm of S', with absolute off-diagonal entries as edge weights, and
// follows it over 1 to K hops through powers of its matrix.
py::dict interaction_traces(qv::Args& a) {
    py::object self = a.self();
    ensure_stretch(self, "S_prime");
    const std::size_t d = size_attr(self, "n_features");
    py::list names = names_of(a["feature_names"], d);
    // operator.index accepts integers and refuses a float such as 3.0 with a TypeError. With K at
    // 0 or below, the lists stay empty and the cumulative matrix stays zero.
    const long long K = qv::import("operator").attr("index")(a["K"]).cast<long long>();
    const double gamma = qv::as_float(a["gamma"]).cast<double>();
    const RowMat log_s = psd_log(self.attr("S_prime"));
    RowMat A = log_s.cwiseAbs();
    // With the diagonal cleared there is no step from a feature to itself, so the first trace is
    // always 0.
    A.diagonal().setZero();
    py::list W, T, E;
    RowMat power = A, cumulative = RowMat::Zero(A.rows(), A.cols());
    for (long long k = 1; k <= K; ++k) {
        if (k > 1) power = RowMat(power * A);
        W.append(array_of(power));
        // The trace sums the closed walks of length k. For two features with weight 0.5, the
        // square of A is diag(0.25, 0.25), so T is 0 and then 0.5, and E is 0.5 and then 0.125.
        T.append(power.trace());
        E.append(power.squaredNorm());
        // Later hops are damped: with gamma = 0.5 the first three powers enter with weights 1, 0.5
        // and 0.25.
        cumulative += std::pow(gamma, static_cast<double>(k - 1)) * power;
    }
    py::dict out;
    out["G_log"] = array_of(log_s);
    out["A"] = array_of(A);
    out["W"] = W;
    out["T"] = T;
    out["E"] = E;
    out["W_cumulative"] = array_of(cumulative);
    out["feature_names"] = names;
    return out;
}

// ---- the class ---------------------------------------------------------------

void define_core(qv::Module& m) {
    // The signature strings declare the argument names that the functions above read by key from
    // Args, so a renamed parameter has to change in both places.
    auto cls = m.cls("DirectRSCore", py::tuple(), kCoreDoc);
    cls.method("__init__", "self, base_model, construction='C', ridge_alpha=100.0, n_passes=1, n_trees_used=None",
               init_core);
    cls.method(
        "_compute_operators_and_stretch", "self, verbose=False",
        [](qv::Args& a) { compute_stretch(a.self(), truthy(a["verbose"])); }, kStretchDoc);
    cls.method(
        "_extract_regions", "self, X",
        [](qv::Args& a) {
            // Hands over the original model, since the parser routes with it and not with the
            // parsed trees, and n_trees, so that the map should have one column per used tree;
            // regions_of checks this.
            py::object self = a.self();
            return self.attr("_parser").attr("extract_regions")(self.attr("base_model"), a["X"], self.attr("n_trees"));
        },
        kRegionsDoc);
    cls.method("_build_tree_embedding", "self, X, t_idx, assignments", build_tree_embedding, kEmbeddingDoc);
    cls.method(
        "_compute_leaf_slopes_original_space", "self", [](qv::Args& a) { return leaf_slopes(a.self()); }, kSlopesDoc);
    cls.method("fit",
               "self, X_train, y_train, X_val=None, y_val=None, verbose=False, skip_leaf_init=False, "
               "classification=False",
               fit, kFitDoc);
    cls.method(
        "predict", "self, X", [](qv::Args& a) { return predict_rows(a.self(), a["X"]); }, kPredictDoc);
    cls.method(
        "explain_local", "self, X, feature_names=None",
        [](qv::Args& a) { return explain_local(a.self(), a["X"], a["feature_names"]); }, kExplainDoc);
    cls.method("importance_global", "self, X=None, feature_names=None, mode='slope'", importance_global,
               kImportanceDoc);
    cls.method("importance_main_interaction", "self, X, feature_names=None, n_bins=20", importance_main_interaction,
               kMainInteractionDoc);
    cls.method("geometric_interaction_traces", "self, feature_names=None, K=3, gamma=0.5", interaction_traces,
               kTracesDoc);
    cls.method("get_global_stretch_analysis", "self, feature_names=None", global_stretch_analysis,
               kStretchAnalysisDoc);
    cls.method("get_feature_importance", "self, feature_names=None", feature_importance, kFeatureImportanceDoc);
    cls.method("get_off_diagonal_analysis", "self, feature_names=None, top_k=10", off_diagonal_analysis,
               kOffDiagonalDoc);
    cls.build(m);
}

}  // namespace

QV_MODULE(self_module.name) {
    m.doc(kModuleDoc);
    define_core(m);
}

}  // namespace quorvel::models::directrs::core
