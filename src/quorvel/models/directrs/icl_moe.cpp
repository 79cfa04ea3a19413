// ICLMoECore: neighbour-gated experts in the stretch embedding of a fitted
// DirectRSCore (point expert, local ridge, routed leaf experts and leaf
// experts with a local ridge on their residuals), their additive local
// explanations, the global importance and the neighbour and leaf-gating
// analyses of one row.
#include "prelude.hpp"
#include "quorvel/models/directrs/shared.hpp"
#include "native/icl_moe.hpp"
#include "quorvel/models/directrs/icl_moe_docs.hpp"
#include "runtime/imports.hpp"

#include <Eigen/Core>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::models::directrs::icl_moe {

// Query rows are multiplied by S' into the embedding z, where a nearest-neighbour lookup and a
// softmax over squared distances give each row its own weights. Those weights either average
// stored training targets or drive one small ridge per row, while the leaf experts take alpha and
// gamma from the leaf each tree routes the row to. fit has to run first: it clears the fitted
// attributes on the Python object, computes the new ones and stores them at the end, and later
// calls read them back from that object. Ridge and leaf explanations run through the same gates
// and tables with slopes carried back through S', so intercept plus contributions is their
// prediction.
constexpr qv::ThisModule self_module{"quorvel.models.directrs.icl_moe"};

namespace {

using qv::item;
using qv::truthy;
namespace kernels = qv::native::icl_moe;

constexpr const char* kNotFitted = "ICLMoECore.fit() must be called first.";
// The order must match Variant, because variant_of casts a position in this array straight to the
// enum. Python sees the same order as _VARIANTS.
constexpr std::array<const char*, 4> kVariantNames = {"point_expert", "local_linear", "leaf_expert", "hierarchical"};
// The point expert's floor under a row's summed feature activity.
constexpr double kActivityFloor = 1e-12;

// predict_with and explain_with handle Hierarchical after their switch, so a new enumerator
// without a case of its own there would run as Hierarchical.
enum class Variant { PointExpert, LocalLinear, LeafExpert, Hierarchical };

using qv::np;
std::string shown(py::handle v) { return py::repr(v).cast<std::string>(); }
double number(py::handle v) { return qv::as_float(v).cast<double>(); }

// The memory is not initialised, so a caller must write each element or fill the array before
// anything is added to it.
py::array_t<double> new_vector(std::size_t n) { return py::array_t<double>(static_cast<py::ssize_t>(n)); }
// Row-major like RowMat: element (i, j) sits at i * cols + j, which the loops and kernels here
// rely on. The contents are uninitialised, as in new_vector.
py::array_t<double> new_matrix(std::size_t rows, std::size_t cols) {
    return py::array_t<double>({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
}
// For outputs that are accumulated in place, such as the contributions of leaf_parts and
// explain_local_linear.
py::array_t<double> zeros(std::size_t rows, std::size_t cols) {
    py::array_t<double> out = new_matrix(rows, cols);
    std::fill(out.mutable_data(), out.mutable_data() + rows * cols, 0.0);
    return out;
}

// ---- the variant -------------------------------------------------------------

py::tuple variant_names() {
    py::tuple names(kVariantNames.size());
    for (std::size_t v = 0; v < kVariantNames.size(); ++v) names[v] = py::str(kVariantNames[v]);
    return names;
}

// Compares by Python equality and returns nullopt when nothing matches, which leaves the error to
// the caller: checked_variant lists the names, leaf_gating_analysis has its own message.
std::optional<Variant> variant_of(py::handle value) {
    for (std::size_t v = 0; v < kVariantNames.size(); ++v)
        if (qv::equals(value, kVariantNames[v])) return static_cast<Variant>(v);
    return std::nullopt;
}

// The constructor's refusal; predict and explain_local raise it too for a
// variant reassigned after construction.
Variant checked_variant(py::handle value) {
    if (std::optional<Variant> v = variant_of(value)) return *v;
    qv::raise(PyExc_ValueError, "Unknown variant " + shown(value) + ". Choose from " + shown(variant_names()) + ".");
}

// Decides whether fit builds the leaf table and whether leaf_gating_analysis accepts the core.
bool leaf_based(Variant v) { return v == Variant::LeafExpert || v == Variant::Hierarchical; }

// ---- fitted state --------------------------------------------------------------

void require_fit(py::handle self) {
    // fit sets both attributes to None before it computes and assigns them only at the end, so a
    // core whose fit raised in between is refused here instead of answering with partial state.
    if (self.attr("S_prime").is_none() || self.attr("_kd_tree").is_none())
        qv::raise(PyExc_RuntimeError, kNotFitted);
}

// X as a C-ordered float64 matrix (rows x features); `d` columns when given.
F64 checked_rows(py::handle X, const char* argument, std::optional<std::size_t> d = std::nullopt) {
    F64 x = floats(X);
    if (x.ndim() != 2)
        qv::raise(PyExc_ValueError, std::string(argument) + " must be two-dimensional (rows x features), got " +
                                        std::to_string(x.ndim()) + " dimension(s); pass a 2-D array");
    // Without `d` the width is not compared with anything; callers that pass none follow up with
    // query_rows, which does compare it.
    if (d && static_cast<std::size_t>(x.shape(1)) != *d)
        qv::raise(PyExc_ValueError, std::string(argument) + " has " + std::to_string(x.shape(1)) +
                                        " columns but the stretch matrix is " + std::to_string(*d) + " x " +
                                        std::to_string(*d) + "; pass the columns the model was fitted on");
    return x;
}

// Query rows of a fitted core, of the stretch matrix's width.
F64 query_rows(py::handle self, py::handle X) {
    // This must come before the length is taken: on an unfitted core S_prime is None, and
    // len(None) would raise a TypeError instead of the message about fit().
    require_fit(self);
    return checked_rows(X, "X", py::len(self.attr("S_prime")));
}

// z = X S'^T, row-major (N, d).
RowMat embed(const RowMat& s, const F64& x) { return RowMap(x.data(), x.shape(0), x.shape(1)) * s.transpose(); }
// Reads S_prime from the object on each call. For a single row this is z = S' x written as a row
// vector, which is why a slope gamma on z turns into gamma S' on x.
RowMat embed(py::handle self, const F64& x) { return embed(matrix_of(self.attr("S_prime")), x); }

// A Python row position: negative from the end, IndexError outside.
std::size_t row_position(py::handle sample_index, std::size_t rows) {
    // operator.index accepts Python and NumPy integers and raises a TypeError for a float, so 1.0
    // is not quietly taken as row 1.
    const long long given = qv::import("operator").attr("index")(sample_index).cast<long long>();
    // With 5 rows, -1 becomes 4 and -5 becomes 0, while -6 becomes -1 and is refused below. With 0
    // rows every position is refused.
    const long long n = static_cast<long long>(rows), at = given < 0 ? given + n : given;
    if (at < 0 || at >= n)
        qv::raise(PyExc_IndexError, "sample_index=" + std::to_string(given) + " is outside the " +
                                        std::to_string(rows) + " rows of X; pass a row position from " +
                                        std::to_string(-n) + " to " + std::to_string(n - 1));
    return static_cast<std::size_t>(at);
}

// A slice instead of a plain index keeps the result two-dimensional (1 x d), the shape that embed,
// predict and regions_of work on.
F64 one_row(const F64& x, std::size_t row) {
    return F64(item(x, py::slice(py::int_(row), py::int_(row + 1), py::none())));
}

// ---- neighbour gating ----------------------------------------------------------

double temperature(py::handle self) { return number(self.attr("tau")); }

// softmax(-sq_dists / tau) along each row, shifted by the row's maximum.
py::array_t<double> softmax_weights(double tau, const F64& sq) {
    if (sq.ndim() != 2)
        qv::raise(PyExc_ValueError, "sq_dists must be a matrix (rows x neighbours), got " + std::to_string(sq.ndim()) +
                                        " dimension(s)");
    const std::size_t rows = static_cast<std::size_t>(sq.shape(0)), cols = static_cast<std::size_t>(sq.shape(1));
    py::array_t<double> out = new_matrix(rows, cols);
    const double* in = sq.data();
    double* w = out.mutable_data();
    for (std::size_t i = 0; i < rows; ++i) {
        double top = -INFINITY;
        // The shift puts the largest exponent at 0, so one term is exactly 1 and the sum cannot
        // underflow to 0. With tau = 1 and squared distances 1000 and 1001, both plain
        // exponentials would be 0 and the division 0/0; shifted by top = -1000 they are 1 and
        // 0.368, giving weights 0.731 and 0.269.
        for (std::size_t m = 0; m < cols; ++m) top = std::max(top, -in[i * cols + m] / tau);
        double sum = 0;
        for (std::size_t m = 0; m < cols; ++m) sum += w[i * cols + m] = std::exp(-in[i * cols + m] / tau - top);
        for (std::size_t m = 0; m < cols; ++m) w[i * cols + m] /= sum;
    }
    return out;
}

// Neighbour m of query row i sits at i * k + m in all three arrays, so distances, indices and
// weights must keep one common order.
struct Gate {
    F64 dists;
    I64 indices;
    py::array_t<double> weights;
    std::size_t rows, k;
    // The view only borrows pointers into this Gate, which therefore has to outlive the kernel
    // call that uses it.
    kernels::Gating view() const { return {indices.data(), weights.data(), rows, k}; }
};

// The k nearest training embeddings of each row of z (one batched query)
// and their softmax weights.
Gate gate(py::handle self, const RowMat& z) {
    // The query returns distances first and indices second. An index is a row position in _Z_train
    // and equally in _y_train and _residuals_train, which are stored in the same order. k is read
    // from the object on each call.
    py::tuple found = self.attr("_kd_tree").attr("query")(array_of(z), "k"_a = self.attr("k"));
    F64 dists(found[0]);
    I64 indices(found[1]);
    // KDTree returns plain Euclidean distances by default, while softmax_weights expects squared
    // ones.
    F64 sq(np().attr("square")(dists));
    return {dists, indices, softmax_weights(temperature(self), sq), static_cast<std::size_t>(indices.shape(0)),
            static_cast<std::size_t>(indices.shape(1))};
}

// ---- local ridge ---------------------------------------------------------------

// theta (rows x (d + 1)) of every row's local ridge on the neighbours'
// `targets` (N values beside `_Z_train`).
py::array_t<double> local_thetas(py::handle self, const Gate& g, const F64& targets) {
    // targets[j] must belong to row j of _Z_train. Passing _y_train gives the ridges of
    // local_linear, and passing _residuals_train gives the correction used by hierarchical.
    F64 z_train = floats(self.attr("_Z_train"));
    const std::size_t n = static_cast<std::size_t>(z_train.shape(0)), d = static_cast<std::size_t>(z_train.shape(1));
    // The kernel gets bare pointers and a single n for both arrays, so a targets array of another
    // length has to be stopped here.
    if (static_cast<std::size_t>(targets.size()) != n)
        qv::raise(PyExc_ValueError, "the stored targets hold " + std::to_string(targets.size()) + " values for " +
                                        std::to_string(n) + " training rows; fit the model again");
    const double lambda = number(self.attr("ridge_lambda"));
    py::array_t<double> theta = new_matrix(g.rows, d + 1);
    // One status per query row: the kernel runs without the GIL and cannot raise Python errors, so
    // it reports a failed solve here and the loop below turns it into an exception.
    std::vector<kernels::Solve> status(g.rows);
    {
        // The inner block ends the release before the status loop, because reading attributes and
        // raising Python errors need the GIL again.
        py::gil_scoped_release released;
        kernels::local_ridge({z_train.data(), targets.data(), n, d}, g.view(), lambda, theta.mutable_data(),
                             status.data(), 0);
    }
    // Names the first row marked NotFinite. Any other status is accepted, and the row's theta is
    // used as the kernel left it.
    for (std::size_t i = 0; i < g.rows; ++i)
        if (status[i] == kernels::Solve::NotFinite)
            qv::raise(PyExc_ValueError,
                      "the local ridge of query row " + std::to_string(i) +
                          " holds an infinity or NaN (in its neighbours' embeddings or targets, or ridge_lambda=" +
                          shown(self.attr("ridge_lambda")) + "); fit on finite targets with a finite ridge_lambda");
    return theta;
}

// Row i of theta is evaluated at row i of z, so both must come from the same queries in the same
// order. The row count handed to the kernel is taken from z alone.
py::array_t<double> ridge_values(const py::array_t<double>& theta, const RowMat& z) {
    py::array_t<double> out = new_vector(static_cast<std::size_t>(z.rows()));
    kernels::ridge_values(theta.data(), z.data(), static_cast<std::size_t>(z.rows()), static_cast<std::size_t>(z.cols()),
                          out.mutable_data());
    return out;
}

// ---- leaf coefficient table ----------------------------------------------------


py::list tree_records(py::handle ridge, py::handle tree, std::size_t t, std::size_t d) {
    // A head stores one block of d + 1 numbers per leaf: an offset, then d slopes. With d = 3 a
    // block is 4 long, so leaf 2 starts at 8: coef[8] goes into alpha and coef[9] to coef[11] are
    // gamma.
    const std::size_t blk = d + 1;
    F64 coef = flat_floats(ridge.attr("coef_"));
    const double intercept = number(ridge.attr("intercept_"));
    py::list records;
    // Leaf numbers from the region map are later used as positions in this list, so the records
    // have to follow the sequence order of the leaves.
    for (const py::object& leaf : leaves_in_order(tree)) {
        const auto s = py::int_(item(leaf, "seq_idx")).cast<std::size_t>();
        // The block's last number is at (s + 1) * blk - 1, so this guards all the raw reads below,
        // slopes included.
        if ((s + 1) * blk > static_cast<std::size_t>(coef.shape(0)))
            qv::raise(PyExc_IndexError, "leaf " + std::to_string(s) + " of tree " + std::to_string(t) +
                                            " has no block in its head's " + std::to_string(coef.shape(0)) +
                                            " coefficients");
        py::dict record;
        // The head's intercept is folded into each alpha. A prediction then needs only the bias
        // and one alpha and gamma per tree, with no separate intercept term.
        record["alpha"] = py::float_(intercept + coef.data()[s * blk]);
        record["gamma"] = vector_of(coef.data() + s * blk + 1, d);
        record["cover"] = qv::as_float(item(leaf, "cover"));
        records.append(record);
    }
    return records;
}

// {tree index: [leaf expert record in sequence order]} over the used trees
// that have a ridge head.
py::dict leaf_coefficients(py::handle core) {
    const std::size_t d = size_attr(core, "n_features");
    py::object ridges = core.attr("tree_ridges"), trees = core.attr("_trees");
    py::dict table;
    for (std::size_t t = 0; t < size_attr(core, "n_trees"); ++t) {
        py::object ridge = item(ridges, py::int_(t));
        // A tree without a head gets no key at all. leaf_terms skips such a tree, so it adds
        // nothing to a prediction, and leaf_gating_analysis refuses it.
        if (ridge.is_none()) continue;
        table[py::int_(t)] = tree_records(ridge, item(trees, py::int_(t)), t, d);
    }
    return table;
}

// One call's leaf experts, read from the table (alpha and gamma, or gamma S'
// for the input-space slopes), in ascending tree order.
struct LeafTerms {
    // `trees` points into the inner vectors of `alphas` and `slopes`. Moving a LeafTerms keeps
    // those buffers in place and the pointers valid; a copy would still point into the source, so
    // do not copy one that outlives its original.
    std::vector<std::vector<double>> alphas, slopes;
    std::vector<kernels::LeafExperts> trees;
};

// Distinct from require_fit: a core fitted as 'point_expert' or 'local_linear' counts as fitted
// but has None here, and its variant can be reassigned afterwards.
void require_table(py::handle table) {
    if (table.is_none())
        qv::raise(PyExc_RuntimeError, "this ICLMoECore has no leaf coefficient table: it was fitted with a variant "
                                      "other than 'leaf_expert' or 'hierarchical'; fit it again with its variant");
}

// Flattens the Python table into plain arrays so that the kernels can run without the GIL. With
// input_space false the slopes go with embedded rows z, with it true they go with raw rows x;
// mixing the two gives wrong sums.
LeafTerms leaf_terms(py::handle table, std::size_t n_trees, const RowMat& s, bool input_space) {
    require_table(table);
    const std::size_t d = static_cast<std::size_t>(s.rows());
    LeafTerms out;
    out.alphas.reserve(n_trees);
    out.slopes.reserve(n_trees);
    for (std::size_t t = 0; t < n_trees; ++t) {
        py::int_ key(t);
        if (!qv::contains(table, key)) continue;
        py::object records = item(table, key);
        if (py::len(records) == 0) continue;
        std::vector<double> alpha, slopes;
        for (py::handle record : records) {
            alpha.push_back(number(item(record, "alpha")));
            F64 gamma = flat_floats(item(record, "gamma"));
            if (static_cast<std::size_t>(gamma.size()) != d)
                qv::raise(PyExc_ValueError, "a leaf expert of tree " + std::to_string(t) + " has " +
                                                std::to_string(gamma.size()) + " slopes for " + std::to_string(d) +
                                                " features");
            if (!input_space) {
                slopes.insert(slopes.end(), gamma.data(), gamma.data() + d);
                continue;
            }
            // Since gamma . (S' x) equals (gamma S') . x, multiplying from the left yields slopes
            // on the raw features. With S' = diag(2, 3), gamma (1, 1) becomes (2, 3).
            const Eigen::RowVectorXd w =
                Eigen::Map<const Eigen::RowVectorXd>(gamma.data(), static_cast<Eigen::Index>(d)) * s;
            slopes.insert(slopes.end(), w.data(), w.data() + d);
        }
        out.alphas.push_back(std::move(alpha));
        out.slopes.push_back(std::move(slopes));
        // Each entry carries its own tree number because skipped trees shift positions: with heads
        // on trees 0 and 2 only, out.trees[1] has t = 2. Leaf l has its slopes at l * d.
        out.trees.push_back({t, out.alphas.back().data(), out.slopes.back().data(), out.alphas.back().size()});
    }
    return out;
}

// The core's region map of X, checked to be rows x n_trees.
I64 regions_of(py::handle core, const F64& x) {
    // Entry (i, t) is the number of the leaf that row i reaches in tree t. The shape is checked
    // because callers read the map through a raw pointer, one column per tree.
    I64 regions(core.attr("_extract_regions")(x));
    const std::size_t n_trees = size_attr(core, "n_trees");
    if (regions.ndim() != 2 || regions.shape(0) != x.shape(0) || static_cast<std::size_t>(regions.shape(1)) != n_trees)
        qv::raise(PyExc_ValueError, "the region map has shape " + text(regions.attr("shape")) + " for " +
                                        std::to_string(x.shape(0)) + " rows and " + std::to_string(n_trees) +
                                        " trees");
    return regions;
}

// bias + sum_t alpha + gamma . z of the routed leaves, for a given S' and
// table (fit computes the residuals before installing either).
py::array_t<double> leaf_prediction(py::handle core, py::handle table, const RowMat& s, const F64& x) {
    const RowMat z = embed(s, x);
    I64 regions = regions_of(core, x);
    const LeafTerms terms = leaf_terms(table, size_attr(core, "n_trees"), s, false);
    const std::size_t rows = static_cast<std::size_t>(x.shape(0));
    py::array_t<double> out = new_vector(rows);
    // Starts at the bias because the kernel adds the terms of the routed leaves on top of what is
    // already there.
    std::fill(out.mutable_data(), out.mutable_data() + rows, number(core.attr("bias")));
    {
        py::gil_scoped_release released;
        kernels::leaf_expert_sum({regions.data(), rows, static_cast<std::size_t>(regions.shape(1))}, terms.trees,
                                 z.data(), static_cast<std::size_t>(z.cols()), out.mutable_data(), 0);
    }
    return out;
}

// ---- the four experts ----------------------------------------------------------

py::array_t<double> point_expert(py::handle self, const F64& x) {
    // Returns the weighted mean of the neighbours' targets: weights 0.75 and 0.25 on targets 4 and
    // 8 give 5. As the weights sum to 1, the result stays between the smallest and the largest
    // neighbour target, up to rounding.
    const Gate g = gate(self, embed(self, x));
    F64 y = floats(self.attr("_y_train"));
    const auto n = static_cast<std::int64_t>(y.size());
    py::array_t<double> out = new_vector(g.rows);
    for (std::size_t i = 0; i < g.rows; ++i) {
        double sum = 0;
        for (std::size_t m = 0; m < g.k; ++m) {
            const std::int64_t j = g.indices.data()[i * g.k + m];
            // _kd_tree and _y_train are separate attributes, so an index from one is checked
            // against the size of the other before the raw read.
            if (j < 0 || j >= n)
                qv::raise(PyExc_IndexError, "the neighbour index returned training row " + std::to_string(j) +
                                                " for " + std::to_string(n) + " stored targets; fit the model again");
            sum += g.weights.data()[i * g.k + m] * y.data()[j];
        }
        out.mutable_data()[i] = sum;
    }
    return out;
}

// The same z picks the neighbours and is the point where the ridge is evaluated, so each ridge is
// read at the query it was fitted around.
py::array_t<double> local_linear(py::handle self, const F64& x) {
    const RowMat z = embed(self, x);
    const Gate g = gate(self, z);
    return ridge_values(local_thetas(self, g, floats(self.attr("_y_train"))), z);
}

// S' and the leaf table are the ones fit stored, but the bias and the routing come from the core
// at call time. After refitting the core, call fit here again so that both sides describe the same
// trees.
py::array_t<double> leaf_expert(py::handle self, const F64& x) {
    return leaf_prediction(self.attr("_core"), self.attr("_leaf_coeffs"), matrix_of(self.attr("S_prime")), x);
}

// A core fitted as 'leaf_expert' has a leaf table but None here, so the table check alone does not
// cover a later switch to 'hierarchical'.
F64 stored_residuals(py::handle self) {
    py::object residuals = self.attr("_residuals_train");
    if (residuals.is_none())
        qv::raise(PyExc_RuntimeError, "this ICLMoECore has no training residuals: it was fitted with a variant other "
                                      "than 'hierarchical'; fit it again with its variant");
    return floats(residuals);
}

// The ridge is fitted on what the leaf experts missed at nearby training rows, and its value is
// added as a correction: a leaf prediction of 10 and a correction of -0.5 give 9.5.
py::array_t<double> hierarchical(py::handle self, const F64& x) {
    const RowMat z = embed(self, x);
    py::array_t<double> leaf = leaf_expert(self, x);
    const Gate g = gate(self, z);
    py::array_t<double> correction = ridge_values(local_thetas(self, g, stored_residuals(self)), z);
    py::array_t<double> out = new_vector(g.rows);
    for (std::size_t i = 0; i < g.rows; ++i) out.mutable_data()[i] = leaf.data()[i] + correction.data()[i];
    return out;
}

py::array_t<double> predict_with(py::handle self, Variant variant, const F64& x) {
    switch (variant) {
        case Variant::PointExpert: return point_expert(self, x);
        case Variant::LocalLinear: return local_linear(self, x);
        case Variant::LeafExpert: return leaf_expert(self, x);
        case Variant::Hierarchical: break;
    }
    return hierarchical(self, x);
}

py::array_t<double> predict(py::handle self, py::handle X) {
    // The variant is read at call time, not remembered from fit, and an unknown one is reported
    // before an unfitted core or a badly shaped X.
    const Variant variant = checked_variant(self.attr("variant"));
    return predict_with(self, variant, query_rows(self, X));
}

// ---- construction and fit ------------------------------------------------------

void init_core(qv::Args& a) {
    py::object self = a.self();
    checked_variant(a["variant"]);
    self.attr("_core") = a["directrs_core"];
    // Stored as given: the valid range of k depends on the number of training rows, so fit checks
    // k and tau. Queries read k, tau and ridge_lambda again, so changing one after fit changes
    // predictions without a refit.
    for (const char* name : {"variant", "k", "tau", "ridge_lambda", "top_m"}) self.attr(name) = a[name];
    // These attributes must exist as None from the start, because the fitted checks test for None
    // and not for a missing attribute. fit clears the same six names, so keep both lists equal.
    for (const char* name : {"S_prime", "_Z_train", "_y_train", "_kd_tree", "_leaf_coeffs", "_residuals_train"})
        self.attr(name) = py::none();
}

// k: a whole number from 1 to the training rows.
void check_neighbours(py::handle k, std::size_t rows) {
    long long count = 0;
    try {
        count = qv::import("operator").attr("index")(k).cast<long long>();
    } catch (py::error_already_set& e) {
        // raise_from sets the new ValueError with the original error as its cause but does not
        // throw; the statement after it throws the pending error as a C++ exception.
        py::raise_from(e, PyExc_ValueError,
                       ("k must be a whole number of neighbours, got " + shown(k) + "; pass an int from 1 to " +
                        std::to_string(rows))
                           .c_str());
        throw py::error_already_set();
    }
    // With 0 rows no count can pass, so fit does not go on with an empty training set and later
    // divisions by the row count have at least 1 row.
    if (count < 1 || static_cast<std::size_t>(count) > rows)
        qv::raise(PyExc_ValueError, "k=" + std::to_string(count) + " is outside 1.." + std::to_string(rows) +
                                        ": each query takes k of the " + std::to_string(rows) +
                                        " training rows; pass k from 1 to " + std::to_string(rows));
}

void check_temperature(py::handle tau) {
    double value = 0;
    try {
        value = number(tau);
    } catch (py::error_already_set& e) {
        py::raise_from(e, PyExc_ValueError,
                       ("tau must be a positive finite number, got " + shown(tau) + "; the default is 1.0").c_str());
        throw py::error_already_set();
    }
    // NaN fails value > 0 and is caught by the negated form, which value <= 0 would miss; infinity
    // passes that test and is caught by isfinite.
    if (!(value > 0) || !std::isfinite(value))
        qv::raise(PyExc_ValueError, "tau must be a positive finite number, got " + shown(tau) +
                                        ": 0 gives NaN weights and a negative tau favours the farthest rows; pass "
                                        "tau > 0 (the default is 1.0)");
}

// The DirectRS core's S', float64 (d, d), once the core has S' and a head
// entry for each of its used trees.
F64 core_stretch(py::handle core) {
    py::object s = core.attr("S_prime");
    // A head list whose length differs from n_trees counts as not fitted, since leaf_coefficients
    // looks up one entry for each tree number.
    if (s.is_none() || py::len(core.attr("tree_ridges")) != size_attr(core, "n_trees"))
        qv::raise(PyExc_RuntimeError,
                  "the DirectRSCore this ICLMoECore builds on is not fitted (it has no S' or no tree heads); call "
                  "its fit() first");
    return floats(s);
}

// Collects the results of a fit before any of them is put on the object. The table and residuals
// stay None for variants that do not compute them.
struct Fitted {
    py::object S_prime, Z_train, y_train, kd_tree, leaf_coeffs = py::none(), residuals = py::none();
};

// For classification the targets are the core's own predictions on X_train, not the passed y. Both
// paths force a copy, so later edits to the caller's array do not reach the model.
py::object training_targets(py::handle core, const F64& x, const F64& y, bool classification) {
    if (classification) return np().attr("array")(core.attr("predict")(x), "dtype"_a = "float64", "copy"_a = true);
    return np().attr("array")(y, "dtype"_a = "float64", "copy"_a = true);
}

void print_line(const std::string& line) { py::print(py::str("  [ICL-MoE] " + line)); }

void print_leaf_count(const py::dict& table) {
    std::size_t total = 0;
    for (auto entry : table) total += py::len(entry.second);
    print_line("Leaf experts: " + std::to_string(total) + " across " + std::to_string(py::len(table)) + " trees");
}

// Residuals 3 and 4 give sqrt(25 / 2), printed as 3.535534. The size is at least 1 because
// check_neighbours refuses an empty training set.
void print_rmse(const F64& residuals) {
    double sum = 0;
    for (py::ssize_t i = 0; i < residuals.size(); ++i) sum += residuals.data()[i] * residuals.data()[i];
    const double rmse = std::sqrt(sum / static_cast<double>(residuals.size()));
    print_line("Residual RMSE after leaf experts: " + text(py::str("{:.6f}").format(rmse)));
}

py::object fit(qv::Args& a) {
    py::object self = a.self(), core = self.attr("_core");
    const bool verbose = truthy(a["verbose"]), classification = truthy(a["classification"]);
    const Variant variant = checked_variant(self.attr("variant"));
    F64 x = floats(a["X_train"]), y = flat_floats(a["y_train"]);
    F64 s_core = core_stretch(core);
    const std::size_t d = static_cast<std::size_t>(s_core.shape(0));
    // The width is checked against the core's S', the matrix that embeds these rows below.
    x = checked_rows(x, "X_train", d);
    const std::size_t n = static_cast<std::size_t>(x.shape(0));
    if (static_cast<std::size_t>(y.size()) != n)
        qv::raise(PyExc_ValueError, "y_train has " + std::to_string(y.size()) + " values for " + std::to_string(n) +
                                        " rows of X_train; pass one target per row");
    // The argument checks all come before the attributes are cleared, so a call refused by one of
    // them leaves the previous fit usable.
    check_neighbours(self.attr("k"), n);
    check_temperature(self.attr("tau"));
    // From here until the assignments at the end, an exception leaves the core unfitted, not
    // holding an earlier model beside new settings.
    for (const char* name : {"S_prime", "_Z_train", "_y_train", "_kd_tree", "_leaf_coeffs", "_residuals_train"})
        self.attr(name) = py::none();

    Fitted out;
    // A copy, so that later changes to the core's S' do not move the queries away from the stored
    // training embeddings.
    out.S_prime = np().attr("array")(s_core, "dtype"_a = "float64", "copy"_a = true);
    const RowMat s = matrix_of(out.S_prime);
    out.Z_train = array_of(embed(s, x));
    out.y_train = training_targets(core, x, y, classification);
    // The tree hands back row positions of Z_train, so Z_train, y_train and the residuals must all
    // keep the row order of X_train.
    out.kd_tree = qv::import_from("sklearn.neighbors", "KDTree")(out.Z_train);
    if (verbose)
        print_line("KDTree built: N=" + std::to_string(py::len(out.y_train)) + ", d=" + std::to_string(d) +
                   ", k=" + text(self.attr("k")));
    if (leaf_based(variant)) {
        py::dict table = leaf_coefficients(core);
        out.leaf_coeffs = table;
        if (verbose) print_leaf_count(table);
    }
    if (variant == Variant::Hierarchical) {
        // Uses the local table and S', since the object's own attributes are still None here. A
        // target of 5 with a leaf prediction of 4.6 leaves 0.4 for the ridge to learn; under
        // classification the target is the core's prediction.
        F64 residuals(out.y_train - leaf_prediction(core, out.leaf_coeffs, s, x));
        out.residuals = residuals;
        if (verbose) print_rmse(residuals);
    }
    if (verbose)
        print_line("variant=" + text(self.attr("variant")) + ", tau=" + text(self.attr("tau")) +
                   ", lambda=" + text(self.attr("ridge_lambda")) + ", top_m=" + text(self.attr("top_m")));
    self.attr("S_prime") = out.S_prime;
    self.attr("_Z_train") = out.Z_train;
    self.attr("_y_train") = out.y_train;
    self.attr("_kd_tree") = out.kd_tree;
    self.attr("_leaf_coeffs") = out.leaf_coeffs;
    self.attr("_residuals_train") = out.residuals;
    return self;
}

// ---- local explanations ----------------------------------------------------------

struct Decomposition {
    // One intercept per row and a rows x d matrix of contributions. Copying a Decomposition copies
    // array handles, so the copy shares the same buffers.
    py::array_t<double> intercept, contributions;
};

// {"intercept", "contributions", "feature_names", "prediction"} with the
// prediction as intercept plus the row sums of the contributions.
py::dict record_of(Decomposition parts, py::handle names, std::optional<py::array_t<double>> prediction = {}) {
    const std::size_t rows = static_cast<std::size_t>(parts.contributions.shape(0)),
                      d = static_cast<std::size_t>(parts.contributions.shape(1));
    // Summing here makes the identity hold by construction: intercept 1.5 with contributions 0.5
    // and -1 gives 1. The point expert passes its own prediction, because with floored activity
    // its parts need not add up to it.
    if (!prediction) {
        prediction = new_vector(rows);
        const double* c = parts.contributions.data();
        for (std::size_t i = 0; i < rows; ++i) {
            double sum = 0;
            for (std::size_t j = 0; j < d; ++j) sum += c[i * d + j];
            prediction->mutable_data()[i] = parts.intercept.data()[i] + sum;
        }
    }
    py::dict out;
    out["intercept"] = parts.intercept;
    out["contributions"] = parts.contributions;
    out["feature_names"] = names;
    out["prediction"] = *prediction;
    return out;
}

// The kernel prediction minus the mean target, spread over the features by
// the shares |S'_jj x_j| of each row's summed activity (floored at 1e-12).
py::dict explain_point_expert(py::handle self, const F64& x, py::handle names) {
    py::array_t<double> prediction = point_expert(self, x);
    const RowMat s = matrix_of(self.attr("S_prime"));
    const double mean_target = np().attr("mean")(self.attr("_y_train")).cast<double>();
    const std::size_t rows = static_cast<std::size_t>(x.shape(0)), d = static_cast<std::size_t>(x.shape(1));
    Decomposition parts{new_vector(rows), new_matrix(rows, d)};
    double* c = parts.contributions.mutable_data();
    for (std::size_t i = 0; i < rows; ++i) {
        double total = 0;
        // The first pass keeps the raw activities in the output matrix itself, and the second pass
        // rescales them in place. Only the diagonal of S' enters the shares, although the whole
        // matrix shapes the neighbourhoods.
        for (std::size_t j = 0; j < d; ++j) total += c[i * d + j] = std::abs(s(j, j) * x.data()[i * d + j]);
        // For an all-zero row the floor turns 0/0 into 0 / 1e-12, so its contributions are 0
        // instead of NaN and the intercept alone remains.
        total = std::max(total, kActivityFloor);
        const double excess = prediction.data()[i] - mean_target;
        // Activities 3 and 1 with an excess of 2 give 1.5 and 0.5. The shares are not negative, so
        // all contributions of a row take the sign of its excess.
        for (std::size_t j = 0; j < d; ++j) c[i * d + j] = c[i * d + j] / total * excess;
        parts.intercept.mutable_data()[i] = mean_target;
    }
    return record_of(parts, names, prediction);
}

// Adds each row's local ridge on `targets`, read in input space.
void add_ridge_terms(py::handle self, const F64& x, const F64& targets, Decomposition& parts) {
    // Adds to `parts` in place, so both arrays must hold defined values on entry: zeros for
    // local_linear, the leaf terms for hierarchical.
    const RowMat s = matrix_of(self.attr("S_prime"));
    const Gate g = gate(self, embed(s, x));
    py::array_t<double> theta = local_thetas(self, g, targets);
    // Declared after the arrays, so it is destroyed before them and the GIL is held again when
    // they drop their Python references.
    py::gil_scoped_release released;
    kernels::ridge_terms(theta.data(), s.data(), x.data(), g.rows, static_cast<std::size_t>(s.rows()),
                         parts.intercept.mutable_data(), parts.contributions.mutable_data(), 0);
}

py::dict explain_local_linear(py::handle self, const F64& x, py::handle names) {
    const std::size_t rows = static_cast<std::size_t>(x.shape(0)), d = static_cast<std::size_t>(x.shape(1));
    Decomposition parts{new_vector(rows), zeros(rows, d)};
    // new_vector leaves its memory undefined, and the ridge supplies the whole prediction
    // including its own intercept, so the sum has to start from 0.
    std::fill(parts.intercept.mutable_data(), parts.intercept.mutable_data() + rows, 0.0);
    add_ridge_terms(self, x, floats(self.attr("_y_train")), parts);
    return record_of(parts, names);
}

Decomposition leaf_parts(py::handle self, const F64& x) {
    py::object core = self.attr("_core");
    I64 regions = regions_of(core, x);
    const RowMat s = matrix_of(self.attr("S_prime"));
    // With input-space slopes the kernel can multiply by x directly and credit each raw feature.
    // leaf_prediction reaches the same total, up to rounding, from gamma and z.
    const LeafTerms terms = leaf_terms(self.attr("_leaf_coeffs"), size_attr(core, "n_trees"), s, true);
    const std::size_t rows = static_cast<std::size_t>(x.shape(0)), d = static_cast<std::size_t>(x.shape(1));
    Decomposition parts{new_vector(rows), zeros(rows, d)};
    // The intercept of a row starts at the bias and then collects the alphas of the leaves it
    // reaches.
    std::fill(parts.intercept.mutable_data(), parts.intercept.mutable_data() + rows, number(core.attr("bias")));
    py::gil_scoped_release released;
    kernels::leaf_expert_terms({regions.data(), rows, static_cast<std::size_t>(regions.shape(1))}, terms.trees,
                               x.data(), d, parts.intercept.mutable_data(), parts.contributions.mutable_data(), 0);
    return parts;
}

py::dict explain_leaf_expert(py::handle self, const F64& x, py::handle names) {
    return record_of(leaf_parts(self, x), names);
}

py::dict explain_hierarchical(py::handle self, const F64& x, py::handle names) {
    // The leaf parts have to come first, because they allocate and fill the arrays to which the
    // ridge terms are then added.
    Decomposition parts = leaf_parts(self, x);
    add_ridge_terms(self, x, stored_residuals(self), parts);
    return record_of(parts, names);
}

py::dict explain_with(py::handle self, Variant variant, const F64& x, py::handle names) {
    switch (variant) {
        case Variant::PointExpert: return explain_point_expert(self, x, names);
        case Variant::LocalLinear: return explain_local_linear(self, x, names);
        case Variant::LeafExpert: return explain_leaf_expert(self, x, names);
        case Variant::Hierarchical: break;
    }
    return explain_hierarchical(self, x, names);
}

py::dict explain_local(py::handle self, py::handle X, py::handle feature_names) {
    // No width is passed, since S_prime may still be None at this point; query_rows makes the
    // fitted and width checks below.
    F64 x = checked_rows(X, "X");
    py::list names = names_of(feature_names, static_cast<std::size_t>(x.shape(1)));
    const Variant variant = checked_variant(self.attr("variant"));
    return explain_with(self, variant, query_rows(self, x), names);
}

// ---- global importance -----------------------------------------------------------

py::dict importance_global(qv::Args& a) {
    py::object self = a.self(), mode = a["mode"];
    require_fit(self);
    py::list names = names_of(a["feature_names"], py::len(self.attr("S_prime")));
    // The importances summarise explanations of whichever variant is set now, so switching the
    // variant changes them. This also runs before the mode is checked, so errors about X come
    // first.
    F64 c = floats(item(explain_local(self, a["X"], names), "contributions"));
    const bool abs_mode = qv::equals(mode, "contrib_abs");
    if (!abs_mode && !qv::equals(mode, "contrib_rms"))
        qv::raise(PyExc_ValueError, "Unknown mode: " + shown(mode) + ". Use 'contrib_abs' or 'contrib_rms'.");
    const std::size_t rows = static_cast<std::size_t>(c.shape(0)), d = static_cast<std::size_t>(c.shape(1));
    std::vector<double> importance(d, 0.0);
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < d; ++j) {
            const double v = c.data()[i * d + j];
            importance[j] += abs_mode ? std::abs(v) : v * v;
        }
    // contrib_abs is the mean absolute contribution and contrib_rms the root of the mean square: a
    // column holding 3 and -4 gives 3.5 and about 3.536.
    for (double& v : importance) v = abs_mode ? v / static_cast<double>(rows) : std::sqrt(v / static_cast<double>(rows));
    // Copied before the division below, so importance_raw stays on the scale of the predictions
    // while importance sums to 1.
    const std::vector<double> raw = importance;
    double total = 0;
    for (double v : importance) total += v;
    // If all contributions are 0 the total is 0; skipping the division then leaves zeros instead
    // of NaN.
    if (total > 0)
        for (double& v : importance) v /= total;
    py::dict out;
    out["importance"] = vector_of(importance.data(), d);
    out["importance_raw"] = vector_of(raw.data(), d);
    out["feature_names"] = names;
    out["mode"] = mode;
    return out;
}

// ---- one-row analyses ------------------------------------------------------------

py::dict neighbor_analysis(qv::Args& a) {
    py::object self = a.self();
    F64 x = checked_rows(a["X"], "X");
    py::list names = names_of(a["feature_names"], static_cast<std::size_t>(x.shape(1)));
    x = query_rows(self, x);
    F64 row = one_row(x, row_position(a["sample_index"], static_cast<std::size_t>(x.shape(0))));
    const RowMat z = embed(self, row);
    // The neighbours are looked up whatever the variant, while the prediction follows the current
    // variant. For 'leaf_expert' the listed neighbours therefore had no part in the prediction.
    const Gate g = gate(self, z);
    py::array_t<double> prediction = predict(self, row);
    // Indexing the stored arrays with this index array picks the rows in neighbour order, so
    // neighbor_z, neighbor_y and neighbor_weights line up entry by entry.
    py::object positions = item(g.indices, py::int_(0));
    py::dict out;
    out["query_z"] = item(array_of(z), py::int_(0));
    out["neighbor_z"] = item(self.attr("_Z_train"), positions);
    out["neighbor_y"] = item(self.attr("_y_train"), positions);
    out["neighbor_weights"] = item(g.weights, py::int_(0));
    out["neighbor_indices"] = positions;
    out["prediction"] = py::float_(prediction.data()[0]);
    out["feature_names"] = names;
    return out;
}

// alpha[l], cover[l] and row l of gamma describe the same leaf, in the order of the table's
// records.
struct LeafRecords {
    std::vector<double> alpha, cover;
    RowMat gamma;
};

LeafRecords records_of(py::handle records, std::size_t d) {
    LeafRecords out;
    out.gamma = RowMat::Zero(static_cast<Eigen::Index>(py::len(records)), static_cast<Eigen::Index>(d));
    Eigen::Index l = 0;
    for (py::handle record : records) {
        out.alpha.push_back(number(item(record, "alpha")));
        out.cover.push_back(number(item(record, "cover")));
        F64 gamma = flat_floats(item(record, "gamma"));
        if (static_cast<std::size_t>(gamma.size()) != d)
            qv::raise(PyExc_ValueError, "a leaf expert has " + std::to_string(gamma.size()) + " slopes for " +
                                            std::to_string(d) + " features");
        out.gamma.row(l++) = Eigen::Map<const Eigen::RowVectorXd>(gamma.data(), static_cast<Eigen::Index>(d));
    }
    return out;
}

py::dict leaf_gating_analysis(qv::Args& a) {
    py::object self = a.self(), tree_index = a["tree_index"];
    // variant_of is used instead of checked_variant, so an unknown variant gets the same message
    // as one without leaf experts.
    const std::optional<Variant> variant = variant_of(self.attr("variant"));
    if (!variant || !leaf_based(*variant))
        qv::raise(PyExc_ValueError, "Leaf gating analysis requires variant 'leaf_expert' or 'hierarchical'.");
    F64 x = checked_rows(a["X"], "X");
    py::list names = names_of(a["feature_names"], static_cast<std::size_t>(x.shape(1)));
    x = query_rows(self, x);
    py::object table = self.attr("_leaf_coeffs");
    require_table(table);
    // The keys run from 0 to below n_trees, so this also refuses an index outside the trees.
    // Unlike sample_index, -1 does not count from the end.
    if (!qv::contains(table, tree_index))
        qv::raise(PyExc_ValueError, "Tree " + text(tree_index) + " has no leaf coefficients.");
    const std::size_t d = static_cast<std::size_t>(x.shape(1));
    const LeafRecords leaves = records_of(item(table, tree_index), d);
    const std::size_t n_leaves = leaves.alpha.size();
    F64 row = one_row(x, row_position(a["sample_index"], static_cast<std::size_t>(x.shape(0))));
    const Eigen::VectorXd z = embed(self, row).row(0).transpose();
    I64 regions = regions_of(self.attr("_core"), row);
    const long long column = qv::import("operator").attr("index")(tree_index).cast<long long>();
    // The map has a single row here, so the tree number alone is the offset of the leaf reached.
    const std::int64_t leaf = regions.data()[column];
    if (leaf < 0 || static_cast<std::size_t>(leaf) >= n_leaves)
        qv::raise(PyExc_IndexError, "the row reaches leaf " + std::to_string(leaf) + " of tree " + text(tree_index) +
                                        ", which has " + std::to_string(n_leaves) + " leaf experts");
    // Evaluates all of the tree's leaf experts at z, including those the row does not reach. With
    // alpha 1, gamma (1, 2) and z (3, 0.5) the value is 1 + 3 + 1 = 5.
    const Eigen::VectorXd values =
        leaves.gamma * z + Eigen::Map<const Eigen::VectorXd>(leaves.alpha.data(), static_cast<Eigen::Index>(n_leaves));
    std::vector<double> weights(n_leaves, 0.0);
    // Routing is hard: the reached leaf has weight 1 and the others 0, so the weighted sum of
    // leaf_predictions is the value of that leaf.
    weights[static_cast<std::size_t>(leaf)] = 1.0;
    py::dict out;
    out["leaf_weights"] = vector_of(weights.data(), n_leaves);
    out["leaf_predictions"] = vector_of(values.data(), n_leaves);
    out["leaf_covers"] = vector_of(leaves.cover.data(), n_leaves);
    out["active_leaf"] = py::int_(leaf);
    out["tree_index"] = tree_index;
    // This is the one tree's term only, without the core's bias, the other trees or the residual
    // correction, so it differs in general from what predict returns.
    out["prediction"] = py::float_(values[static_cast<Eigen::Index>(leaf)]);
    out["feature_names"] = names;
    return out;
}

// ---- the class -------------------------------------------------------------------

// A method body on the query rows of a fitted core.
template <class Expert>
auto on_rows(Expert expert) {
    // The fitted and width checks run before the expert, which can then assume an x that matches
    // S'.
    return [expert](qv::Args& a) { return expert(a.self(), query_rows(a.self(), a["X"])); };
}

void define_prediction(qv::ClassBuilder& cls) {
    cls.method("fit", "self, X_train, y_train, verbose=False, classification=False", fit, kFitDoc);
    cls.method(
        "predict", "self, X", [](qv::Args& a) { return predict(a.self(), a["X"]); }, kPredictDoc);
    // These four run the expert they name whatever `variant` is set to. The leaf ones still need
    // the stored table, and the hierarchical one the residuals as well.
    cls.method("_predict_point_expert", "self, X", on_rows(point_expert), kPointDoc);
    cls.method("_predict_local_linear", "self, X", on_rows(local_linear), kLocalLinearDoc);
    cls.method("_predict_leaf_expert", "self, X", on_rows(leaf_expert), kLeafExpertDoc);
    cls.method("_predict_hierarchical", "self, X", on_rows(hierarchical), kHierarchicalDoc);
    // Rebuilds the table from the core's present heads for any variant. S_prime and the stored
    // residuals are left as they were, so residuals from an earlier fit still refer to the earlier
    // table.
    cls.method(
        "_extract_leaf_z_coefficients", "self",
        [](qv::Args& a) { a.self().attr("_leaf_coeffs") = leaf_coefficients(a.self().attr("_core")); },
        kLeafTableDoc);
    // Needs no fit, since it reads only tau from the object.
    cls.method(
        "_softmax_weights", "self, sq_dists",
        [](qv::Args& a) { return softmax_weights(temperature(a.self()), floats(a["sq_dists"])); }, kSoftmaxDoc);
}

// A local explanation method body: (X, names) of a fitted core.
template <class Explainer>
auto on_names(Explainer explain) {
    // `names` goes into the result as passed, without the names_of step that explain_local
    // applies.
    return [explain](qv::Args& a) { return explain(a.self(), query_rows(a.self(), a["X"]), a["names"]); };
}

void define_explanations(qv::ClassBuilder& cls) {
    cls.method(
        "explain_local", "self, X, feature_names=None",
        [](qv::Args& a) { return explain_local(a.self(), a["X"], a["feature_names"]); }, kExplainDoc);
    cls.method("_explain_local_point_expert", "self, X, names", on_names(explain_point_expert));
    cls.method("_explain_local_linear", "self, X, names", on_names(explain_local_linear));
    cls.method("_explain_local_leaf_expert", "self, X, names", on_names(explain_leaf_expert));
    cls.method("_explain_local_hierarchical", "self, X, names", on_names(explain_hierarchical));
    cls.method("importance_global", "self, X, feature_names=None, mode='contrib_abs'", importance_global,
               kImportanceDoc);
    cls.method("get_neighbor_analysis", "self, X, sample_index=0, feature_names=None", neighbor_analysis,
               kNeighborDoc);
    cls.method("get_leaf_gating_analysis", "self, X, sample_index=0, tree_index=0, feature_names=None",
               leaf_gating_analysis, kLeafGatingDoc);
}

void define_core(qv::Module& m) {
    auto cls = m.cls("ICLMoECore", py::tuple(), kCoreDoc);
    // The names in this signature are the keys init_core reads from its arguments, and all but
    // directrs_core also become attribute names, so renaming one means changing both places.
    cls.method("__init__", "self, directrs_core, variant='hierarchical', k=50, tau=1.0, ridge_lambda=1.0, top_m=5",
               init_core);
    define_prediction(cls);
    define_explanations(cls);
    cls.build(m);
}

}  // namespace

QV_MODULE(self_module.name) {
    m.doc(kModuleDoc);
    m.set("_VARIANTS", variant_names());
    define_core(m);
}

}  // namespace quorvel::models::directrs::icl_moe
