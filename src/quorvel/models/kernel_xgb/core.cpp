// quorvel.models.kernel_xgb.core: LeafKernelCore, the engine of the
// leaf-kernel estimators. It reads a fitted XGBoost ensemble's leaves, keeps
// the leaf of every training row in every tree and predicts through five
// heads on the leaf co-occurrence kernel (the exact ensemble, two neighbour
// averages, kernel ridge on the one-hot leaf basis, a gated residual repair
// fitted on validation rows). Neighbour searches run in the native leaf
// kernel without the GIL; no query x training matrix is formed for them.
#include "prelude.hpp"

#include "native/leaf_kernel.hpp"
#include "quorvel/models/kernel_xgb/core_docs.hpp"
#include "runtime/imports.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorvel::models::kernel_xgb::core {

// Turns a fitted tree ensemble into a similarity between rows: the share of trees in which two
// rows reach the same leaf. fit reads the leaf tables, numbers the leaves, measures the base
// score, solves the ridge coefficients and, given validation data, fits gated residual factors.
// The state lives in attributes of the Python object, so fit has to run before the heads, and its
// steps read what earlier steps stored. Predictions route X through leaf_ids, then sum leaf
// scores, multiply the one-hot basis or average over the top-k neighbours. The diagnostics reuse
// these weights and heads.
constexpr qv::ThisModule self_module{"quorvel.models.kernel_xgb.core"};

namespace {

using qv::truthy;

using I64Array = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
using F64Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

const char* const kHeads[] = {"exact_gbdt", "gnw_label", "gnw_leaf", "krr", "residual_gnw"};

const char* const kConstructorParams[] = {"base_model",         "classification", "kernel_topk", "kernel_rho",
                                          "ridge_lambda",       "n_clusters",     "nystrom_landmarks",
                                          "residual_gamma_max", "gate_mode",      "gate_tmin",   "shrink_tau",
                                          "random_state"};
// These pass through Python int(), which truncates: 8.9 clusters become 8. Together with the float
// list below they are subsets of kConstructorParams.
const char* const kIntParams[] = {"kernel_topk", "n_clusters", "nystrom_landmarks", "random_state"};
const char* const kFloatParams[] = {"kernel_rho", "ridge_lambda", "residual_gamma_max", "gate_tmin", "shrink_tau"};

// The fitted state, None from construction on (`_y_val_cache` is made only
// by a validation fit).
const char* const kFittedState[] = {"_xgb",           "_X_train",      "_y_train",        "_fhat_train",
                                    "_n_trees",       "_leaf_scores",  "_leaf_cover",     "_leaf_idx_train",
                                    "_leaf_to_col",   "_total_cols",   "_Z_train",        "_base_score",
                                    "_krr_coefs",     "_residuals_train", "_global_gamma", "_cluster_labels",
                                    "_cluster_gamma", "_X_val"};

// The number of validation rows that vote on a query's cluster in assign_clusters. topk_neighbours
// lowers it when there are fewer validation rows, and it does not follow kernel_topk.
constexpr std::size_t kRoutingNeighbours = 25;

using qv::np;
py::handle sparse() { return qv::import("scipy.sparse"); }
py::slice all() { return py::slice(py::none(), py::none(), py::none()); }

py::object as_f64(py::handle value) { return np().attr("asarray")(value, "dtype"_a = "float64"); }
py::object flat_f64(py::handle value) { return np().attr("ravel")(as_f64(value)); }
py::object expit(py::handle value) { return qv::module_attr(self_module, "_sigmoid")(value); }

std::size_t rows_of(py::handle array) { return py::tuple(array.attr("shape"))[0].cast<std::size_t>(); }
std::size_t cols_of(py::handle array) { return py::tuple(array.attr("shape"))[1].cast<std::size_t>(); }

std::string printed(py::handle value) { return py::str(py::repr(value)); }

// ---- module-level readers and helpers ----

py::object unwrap_xgb(py::handle base_model) {
    // Only AttributeError means that there is no wrapper. An error of another kind, raised by a
    // property called estimator, is passed on, where a plain hasattr test could hide it.
    PyObject* inner = PyObject_GetAttrString(base_model.ptr(), "estimator");
    if (inner) return py::reinterpret_steal<py::object>(inner);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(base_model);
}

// One mapping per tree (tree numbers from 0 to the largest among the leaf
// rows): leaf node id to the float of `column` on that leaf's row.
py::list leaf_tables(py::handle estimator, const char* column) {
    // XGBoost's trees_to_dataframe gives one row per node and marks leaves with "Leaf" in the
    // Feature column. On these rows the Gain column holds the leaf's output value instead of a
    // split gain, which is why the scores are read from a column of that name.
    py::object table = estimator.attr("get_booster")().attr("trees_to_dataframe")();
    py::object leaf_rows = qv::item(table, qv::rich_compare(qv::item(table, "Feature"), py::str("Leaf"), Py_EQ));
    py::object builtins = qv::import_owned("builtins");
    const long trees = builtins.attr("int")(qv::item(leaf_rows, "Tree").attr("max")()).cast<long>() + 1;
    py::list tables;
    for (long t = 0; t < trees; ++t) tables.append(py::dict());
    py::list tree_col = qv::item(leaf_rows, "Tree").attr("tolist")();
    py::list node_col = qv::item(leaf_rows, "Node").attr("tolist")();
    py::list value_col = qv::item(leaf_rows, column).attr("tolist")();
    py::object to_int = builtins.attr("int"), to_float = builtins.attr("float");
    for (std::size_t r = 0; r < py::len(tree_col); ++r) {
        py::object tree = to_int(tree_col[r]);
        py::dict map = tables[tree];
        map[to_int(node_col[r])] = to_float(value_col[r]);
    }
    return tables;
}

// Clipping first keeps the result finite: with eps 1e-6, p = 0 gives about -13.8 and p = 1 about
// 13.8.
py::object logit(py::handle p, py::handle eps) {
    py::object one = py::float_(1.0);
    py::object q = np().attr("clip")(p, eps, one - py::reinterpret_borrow<py::object>(eps));
    return np().attr("log")(q / (one - q));
}

py::tuple topk_per_row(py::handle weights, py::handle k_value) {
    F64Array values = F64Array::ensure(np().attr("atleast_2d")(weights));
    if (!values) throw py::error_already_set();
    const std::size_t rows = static_cast<std::size_t>(values.shape(0)), cols = static_cast<std::size_t>(values.shape(1));
    const long k_signed = py::int_(py::reinterpret_borrow<py::object>(k_value)).cast<long>();
    const std::size_t k = std::min(cols, static_cast<std::size_t>(std::max(0L, k_signed)));
    I64Array idx({rows, k});
    F64Array vals({rows, k});
    {
        const double* in = values.data();
        std::int64_t* out_idx = idx.mutable_data();
        double* out_vals = vals.mutable_data();
        // The GIL is released only inside this block, after the buffer pointers are taken;
        // building the result tuple below touches Python reference counts and needs it back.
        py::gil_scoped_release unlocked;
        qv::native::topk_rows(in, rows, cols, k, out_idx, out_vals, 0);
    }
    return py::make_tuple(idx, vals);
}

// C++ copies of the per-tree mappings (leaf id to value), for loops over rows.
template <typename Value>
std::vector<std::unordered_map<std::int64_t, Value>> tree_maps(py::handle tables) {
    std::vector<std::unordered_map<std::int64_t, Value>> maps;
    for (py::handle table : tables) {
        std::unordered_map<std::int64_t, Value> map;
        for (auto entry : py::reinterpret_borrow<py::dict>(table))
            map.emplace(entry.first.cast<std::int64_t>(), entry.second.cast<Value>());
        maps.push_back(std::move(map));
    }
    return maps;
}

// Builds the one-hot matrix Z as CSR: row i has exactly one 1 per tree, at the global column of
// the leaf it reached. The dot product of two rows is therefore the number of leaves they share,
// which the cohort clustering and the Gram matrices depend on. A 1-D leaf_idx is taken as a single
// tree.
py::object sparse_leaf_indicator(py::handle leaf_idx, py::handle leaf_to_col, py::handle total_cols) {
    I64Array ids = I64Array::ensure(np().attr("asarray")(leaf_idx));
    if (!ids) throw py::error_already_set();
    const std::size_t n = static_cast<std::size_t>(ids.shape(0));
    const std::size_t trees = ids.ndim() > 1 ? static_cast<std::size_t>(ids.shape(1)) : 1;
    const auto maps = tree_maps<std::int64_t>(leaf_to_col);
    if (maps.size() < trees)
        qv::raise(PyExc_ValueError, "leaf_idx has " + std::to_string(trees) + " tree columns but leaf_to_col maps " +
                                        std::to_string(maps.size()) + " trees; pass the column maps of the same ensemble");
    I64Array columns(static_cast<py::ssize_t>(n * trees));
    std::int64_t* col = columns.mutable_data();
    const std::int64_t* id = ids.data();
    for (std::size_t t = 0; t < trees; ++t)
        for (std::size_t i = 0; i < n; ++i) {
            // A leaf id without a column raises KeyError with that id, unlike in sum_leaf_scores,
            // where an unknown leaf adds nothing: skipping an entry here would break the fixed
            // count of one column per tree and row.
            const auto found = maps[t].find(id[i * trees + t]);
            if (found == maps[t].end()) {
                PyErr_SetObject(PyExc_KeyError, py::int_(id[i * trees + t]).ptr());
                throw py::error_already_set();
            }
            col[i * trees + t] = found->second;
        }
    // Row i holds one entry per tree, in tree order: its columns already ascend.
    py::object indptr = np().attr("arange")(0, n * trees + 1, std::max<std::size_t>(trees, 1), "dtype"_a = "int64");
    // With no trees the arange above yields the single value 0, not the n + 1 row pointers that
    // CSR requires. In the usual case, 2 rows and 3 trees give 0, 3, 6.
    if (trees == 0) indptr = np().attr("zeros")(n + 1, "dtype"_a = "int64");
    py::object data = np().attr("ones")(n * trees, "dtype"_a = "float32");
    // The shape is given explicitly, because the highest-numbered leaf may not occur among these
    // rows, and a width inferred from the indices would then not match _krr_coefs.
    return sparse().attr("csr_matrix")(py::make_tuple(data, columns, indptr), "shape"_a = py::make_tuple(n, total_cols));
}

// ---- the fitted ensemble's leaves ----

void require_fitted(py::handle self) {
    if (self.attr("_xgb").is_none()) qv::raise(PyExc_RuntimeError, "LeafKernelCore.fit() must be called first.");
}

// The ensemble's leaf ids of X (n x T, int64). XGBoost's apply takes any
// column count without a word, so the width is checked against the
// ensemble's first: a wrong-width X would route rows by the wrong features.
py::object leaf_ids(py::handle self, py::handle X, const char* argument) {
    py::object xgb = self.attr("_xgb");
    py::object rows = as_f64(X);
    if (py::hasattr(xgb, "n_features_in_") && py::len(py::tuple(rows.attr("shape"))) == 2) {
        py::object expected = xgb.attr("n_features_in_");
        const std::size_t width = cols_of(rows);
        if (!expected.is_none() && py::int_(expected).cast<std::size_t>() != width)
            qv::raise(PyExc_ValueError, std::string(argument) + " has " + std::to_string(width) +
                                            " columns but the tree ensemble was fitted on " +
                                            std::string(py::str(expected)) + " features; pass rows with the " +
                                            std::string(py::str(expected)) + " feature columns of its training data");
    }
    py::object ids = np().attr("asarray")(xgb.attr("apply")(rows), "dtype"_a = "int64");
    return ids.attr("reshape")(rows_of(rows), -1);
}

// Adds up the stored leaf values of a row over the trees, without the base score; fit_base_score
// relies on that to measure the offset. Leaves worth 0.3, -0.1 and 0.2 give 0.4.
py::object sum_leaf_scores(py::handle self, py::handle leaf_idx) {
    I64Array ids = I64Array::ensure(np().attr("asarray")(leaf_idx));
    if (!ids) throw py::error_already_set();
    const std::size_t n = static_cast<std::size_t>(ids.shape(0));
    const std::size_t trees = ids.ndim() > 1 ? static_cast<std::size_t>(ids.shape(1)) : 1;
    const auto maps = tree_maps<double>(self.attr("_leaf_scores"));
    if (maps.size() < trees)
        qv::raise(PyExc_ValueError, "leaf_idx has " + std::to_string(trees) + " tree columns but the core holds " +
                                        std::to_string(maps.size()) + " trees; pass leaf ids of the fitted ensemble");
    F64Array out(static_cast<py::ssize_t>(n));
    double* sum = out.mutable_data();
    std::fill(sum, sum + n, 0.0);
    const std::int64_t* id = ids.data();
    // Tree by tree, as the ensemble adds its leaves.
    for (std::size_t t = 0; t < trees; ++t)
        for (std::size_t i = 0; i < n; ++i) {
            const auto found = maps[t].find(id[i * trees + t]);
            if (found != maps[t].end()) sum[i] += found->second;
        }
    return out;
}

// The result stays on the margin scale, and for a classifier the callers apply the logistic
// function themselves. Neighbours play no part here, so kernel_topk and kernel_rho do not affect
// it.
py::object exact_gbdt(py::handle self, py::handle X) {
    return sum_leaf_scores(self, leaf_ids(self, X, "X")) + self.attr("_base_score");
}

// ---- neighbours ----

// The inverted index of a reference side's leaf ids (read anew at each call:
// the in-context prediction swaps the training memory for one call).
qv::native::LeafIndex reference_index(const I64Array& reference) {
    const std::size_t rows = static_cast<std::size_t>(reference.shape(0));
    const std::size_t trees = static_cast<std::size_t>(reference.shape(1));
    const std::int64_t* ids = reference.data();
    py::gil_scoped_release unlocked;
    return qv::native::build_leaf_index(ids, rows, trees, 0);
}

// Kernel counts compare leaf ids tree by tree, so both sides need the same number of tree columns.
// A 1-D id vector is read as one query row.
I64Array checked_ids(py::handle ids, std::size_t trees, const char* what) {
    I64Array out = I64Array::ensure(np().attr("atleast_2d")(ids));
    if (!out) throw py::error_already_set();
    if (static_cast<std::size_t>(out.shape(1)) != trees)
        qv::raise(PyExc_ValueError, std::string(what) + " has " + std::to_string(out.shape(1)) +
                                        " tree columns but the reference rows have " + std::to_string(trees) +
                                        "; both sides must come from the same ensemble");
    return out;
}

// The k reference rows with the most shared leaves per query (ties to the
// lower row), and count / scale for each: (idx, kvals).
py::tuple topk_neighbours(py::handle query_ids, py::handle reference_ids, long k_requested, double scale) {
    I64Array reference = I64Array::ensure(reference_ids);
    if (!reference) throw py::error_already_set();
    const std::size_t trees = static_cast<std::size_t>(reference.shape(1));
    I64Array query = checked_ids(query_ids, trees, "the query leaf ids");
    if (k_requested < 0)
        qv::raise(PyExc_ValueError, "kernel_topk is " + std::to_string(k_requested) +
                                        "; the neighbour count must be 0 or more (build the core with kernel_topk >= 0)");
    const std::size_t n_query = static_cast<std::size_t>(query.shape(0));
    // k never exceeds the reference rows: kernel_topk 200 over 150 training rows gives 150
    // columns. Rows that share no leaf with the query can then be among the neighbours, with a
    // kernel value of 0.
    const std::size_t k = std::min(static_cast<std::size_t>(k_requested), static_cast<std::size_t>(reference.shape(0)));
    qv::native::LeafIndex index = reference_index(reference);
    I64Array idx({n_query, k});
    F64Array kvals({n_query, k});
    {
        const std::int64_t* q = query.data();
        std::int64_t* out_idx = idx.mutable_data();
        double* out_k = kvals.mutable_data();
        py::gil_scoped_release unlocked;
        // Both callers pass the number of trees as scale, which makes the kernel value the shared
        // fraction: 60 common leaves in 100 trees give 0.6.
        qv::native::leaf_topk(index, q, n_query, k, scale, out_idx, out_k, 0);
    }
    return py::make_tuple(idx, kvals);
}

// The dense counterpart of topk_neighbours: each query against each training row, as raw
// shared-leaf counts that are not divided by the number of trees. Memory is n_query x n_train
// doubles, so 1,000 queries on 100,000 rows take 800 MB. The leaf ids are returned as well and
// save the caller a second routing of X.
py::tuple kernel_counts(py::handle self, py::handle X) {
    require_fitted(self);
    py::object ids = leaf_ids(self, X, "X");
    I64Array reference = I64Array::ensure(self.attr("_leaf_idx_train"));
    if (!reference) throw py::error_already_set();
    I64Array query = checked_ids(ids, static_cast<std::size_t>(reference.shape(1)), "the query leaf ids");
    const std::size_t n_query = static_cast<std::size_t>(query.shape(0)), rows = static_cast<std::size_t>(reference.shape(0));
    qv::native::LeafIndex index = reference_index(reference);
    F64Array counts({n_query, rows});
    {
        const std::int64_t* q = query.data();
        double* out = counts.mutable_data();
        py::gil_scoped_release unlocked;
        qv::native::leaf_counts(index, q, n_query, out, 0);
    }
    return py::make_tuple(counts, ids);
}

// Common source of weights for the neighbour heads, the residual head and the interpretation
// methods. Kernel values are raised to kernel_rho and divided by their row sum: 0.6 and 0.2 become
// 0.75 and 0.25 with rho 1, but 0.9 and 0.1 with rho 2. return_aux adds the kernel values as they
// were before the exponent, which explain_local and neighbor_analysis report.
py::tuple normalized_weights(py::handle self, py::handle X, bool return_aux) {
    require_fitted(self);
    py::object ids = leaf_ids(self, X, "X");
    const double trees = py::float_(self.attr("_n_trees")).cast<double>();
    py::tuple found = topk_neighbours(ids, self.attr("_leaf_idx_train"), py::int_(self.attr("kernel_topk")).cast<long>(),
                                      trees);
    py::object idx = found[0], kvals = found[1];
    py::object sharp = np().attr("power")(np().attr("maximum")(kvals, 0.0), self.attr("kernel_rho"));
    // The small constant keeps a row whose kernel values are all 0 from dividing by zero; with a
    // positive rho its weights are then 0, and so is an average over them. With rho 0 the power
    // turns 0 into 1, and the kept neighbours all weigh the same.
    py::object total = sharp.attr("sum")("axis"_a = 1, "keepdims"_a = true) + py::float_(1e-12);
    py::object w = sharp / total;
    if (return_aux) return py::make_tuple(idx, w, kvals);
    return py::make_tuple(idx, w);
}

// Per query, the w-weighted sum of `values` over its neighbours idx.
py::object weighted_sum(py::handle idx, py::handle w, py::handle values) {
    // Indexing a vector with the (n_query, k) array idx yields values of that shape, so the
    // product with w lines up entry by entry. Weights 0.75 and 0.25 on values 4 and 8 give 5. The
    // weights are not normalised again here.
    py::object gathered = qv::item(as_f64(values), idx);
    return (py::reinterpret_borrow<py::object>(w) * gathered).attr("sum")("axis"_a = 1);
}

py::object predict_gnw(py::handle self, py::handle X, py::handle values) {
    py::tuple found = normalized_weights(self, X, false);
    return weighted_sum(found[0], found[1], values);
}

// ---- kernel ridge on the leaf basis ----

py::object fit_krr_target(py::handle self, py::handle y) {
    // A classifier's ridge is fitted to margins, so that krr returns log-odds like the other
    // margin heads and the logistic function can be applied to it.
    if (truthy(self.attr("classification"))) return as_f64(self.attr("_fhat_train"));
    return as_f64(y);
}

// Solves the symmetric system A x = b by a lower Cholesky factorisation, or
// by a general dense solve when the factorisation finds A not positive
// definite.
py::object dense_solve(py::handle A, py::handle b) {
    py::handle linalg = qv::import("scipy.linalg");
    try {
        py::object factor = linalg.attr("cho_factor")(A, "lower"_a = true);
        return linalg.attr("cho_solve")(factor, b);
    } catch (py::error_already_set& e) {
        // cho_factor works on a copy of A by default, so A is still intact for the general solver
        // below. Only LinAlgError leads there; a ValueError for non-finite input, for example,
        // goes to the caller.
        if (!e.matches(np().attr("linalg").attr("LinAlgError"))) throw;
    }
    return np().attr("linalg").attr("solve")(A, b);
}

// Changes A itself and returns the same object. The callers pass a Gram matrix that was just built
// for this purpose, so nothing else sees the added ridge.
py::object add_to_diagonal(py::handle A, py::handle value) {
    py::object out = py::reinterpret_borrow<py::object>(A);
    const std::size_t n = rows_of(out);
    py::object diagonal = np().attr("arange")(n);
    out[py::make_tuple(diagonal, diagonal)] = qv::item(out, py::make_tuple(diagonal, diagonal)) + py::reinterpret_borrow<py::object>(value);
    return out;
}

// Z^T Z of the one-hot basis whose row i holds the leaf columns cols[i, :]
// (one per tree), as a dense float64 leaves x leaves matrix, counted natively.
py::object leaf_side_gram(const I64Array& cols, std::size_t leaves) {
    // Entry (a, b) counts the rows that reach both leaf a and leaf b, and the diagonal holds each
    // leaf's row count. Two leaves of one tree cannot share a row, so their entry is 0.
    const std::size_t rows = static_cast<std::size_t>(cols.shape(0)), trees = static_cast<std::size_t>(cols.shape(1));
    F64Array gram({leaves, leaves});
    const std::int64_t* in = cols.data();
    double* out = gram.mutable_data();
    py::gil_scoped_release unlocked;
    qv::native::leaf_gram(in, rows, trees, leaves, out, 0);
    return gram;
}

// Z Z^T of the same basis: shared-leaf counts between the rows.
py::object row_side_gram(const I64Array& cols) {
    const std::size_t rows = static_cast<std::size_t>(cols.shape(0));
    qv::native::LeafIndex index = reference_index(cols);
    F64Array gram({rows, rows});
    const std::int64_t* in = cols.data();
    double* out = gram.mutable_data();
    py::gil_scoped_release unlocked;
    qv::native::leaf_counts(index, in, rows, out, 0);
    return gram;
}

// beta = argmin |Z beta - target|^2 + lambda |beta|^2, in float64 (single
// precision loses digits of the factorisation), for the one-hot basis Z whose
// row i holds the leaf columns cols[i, :]. With lambda > 0 it is solved on
// the smaller side: (Z^T Z + lambda I) beta = Z^T target over the leaves, or
// beta = Z^T (Z Z^T + lambda I)^-1 target over the rows (the same beta); when
// both sides exceed the dense limit, by conjugate gradients on the sparse Z
// to a relative residual of 1e-10. With lambda <= 0 the system is the
// leaf-side one, as the two forms then differ. The dense Gram matrices are
// counted natively.
py::object ridge_coefficients(py::handle Z, const I64Array& cols, py::handle target, py::handle lambda_value) {
    const double lambda = py::float_(py::reinterpret_borrow<py::object>(lambda_value)).cast<double>();
    py::object Z64 = Z.attr("astype")("float64");
    py::object Zt = Z64.attr("T").attr("tocsr")();
    const std::size_t n = rows_of(Z64), leaves = cols_of(Z64);
    const std::size_t limit = py::int_(qv::module_attr(self_module, "_DENSE_RIDGE_LIMIT")).cast<std::size_t>();
    // With the limit at 30000, a dense matrix of that side takes 30000 x 30000 x 8 bytes, or 7.2
    // GB. The iterative path needs only products with Z and its transpose. With lambda <= 0 this
    // branch is skipped, whatever the size.
    if (lambda > 0 && std::min(n, leaves) > limit) {
        py::handle linalg = qv::import("scipy.sparse.linalg");
        py::object Zop = linalg.attr("aslinearoperator")(Z64);
        py::object identity = linalg.attr("aslinearoperator")(sparse().attr("identity")(leaves, "format"_a = "csr"));
        py::object system = Zop.attr("T").attr("dot")(Zop) + identity * py::float_(lambda);
        py::tuple solved = linalg.attr("cg")(system, Zt.attr("dot")(target), "rtol"_a = 1e-10, "atol"_a = 0.0,
                                             "maxiter"_a = 10 * leaves);
        if (solved[1].cast<long>() != 0)
            qv::import("warnings").attr("warn")("conjugate gradients stopped before reaching the ridge tolerance (" +
                                                std::string(py::str(solved[1])) + " iterations); the kernel-ridge " +
                                                "coefficients are approximate",
                                                qv::import("builtins").attr("RuntimeWarning"));
        return as_f64(solved[0]);
    }
    // With 2,000 training rows and 6,000 leaves this solves a 2,000 x 2,000 system instead of a
    // 6,000 x 6,000 one; Z^T alpha then maps the solution back to one coefficient per leaf.
    if (lambda > 0 && n < leaves) {
        py::object alpha = dense_solve(add_to_diagonal(row_side_gram(cols), lambda_value), target);
        return np().attr("ravel")(as_f64(Zt.attr("dot")(alpha)));
    }
    py::object rhs = np().attr("ravel")(as_f64(Zt.attr("dot")(target)));
    return np().attr("ravel")(as_f64(dense_solve(add_to_diagonal(leaf_side_gram(cols, leaves), lambda_value), rhs)));
}

// Uses the column numbering made at fit, so a coefficient belongs to the same leaf here as in
// _Z_train. A row adds up one coefficient per tree, much as the ensemble adds leaf values, but
// without a base score.
py::object predict_krr(py::handle self, py::handle X) {
    py::object Z = sparse_leaf_indicator(leaf_ids(self, X, "X"), self.attr("_leaf_to_col"), self.attr("_total_cols"));
    return np().attr("ravel")(as_f64(Z.attr("dot")(self.attr("_krr_coefs"))));
}

// ---- fit ----

void set_leaf_numbering(py::handle self) {
    // Gives each leaf of the ensemble one global column, tree after tree and by ascending node id
    // within a tree. Leaves {2, 3, 4} in tree 0 and {1, 2} in tree 1 get columns 0, 1, 2 and 3, 4,
    // for a total of 5. The offset runs on over the trees, and this is what makes a row's columns
    // ascend in sparse_leaf_indicator.
    py::list maps;
    long offset = 0;
    for (py::handle table : self.attr("_leaf_scores")) {
        py::list ids = qv::import("builtins").attr("sorted")(table);
        py::dict map;
        for (py::handle id : ids) map[id] = py::int_(offset++);
        maps.append(map);
    }
    self.attr("_leaf_to_col") = maps;
    self.attr("_total_cols") = py::int_(offset);
}

// The order is fixed by what the steps read: leaf_ids needs _xgb, the numbering needs
// _leaf_scores, and the indicator matrix needs both the training leaf ids and the numbering.
// Leaves that no training row reaches get a column too, so a query that lands there can still be
// encoded.
void fit_leaf_basis(py::handle self, py::handle X) {
    py::object xgb = unwrap_xgb(self.attr("base_model"));
    self.attr("_xgb") = xgb;
    self.attr("_leaf_scores") = leaf_tables(xgb, "Gain");
    self.attr("_leaf_cover") = leaf_tables(xgb, "Cover");
    self.attr("_n_trees") = py::int_(py::len(self.attr("_leaf_scores")));
    self.attr("_leaf_idx_train") = leaf_ids(self, X, "X");
    set_leaf_numbering(self);
    self.attr("_Z_train") =
        sparse_leaf_indicator(self.attr("_leaf_idx_train"), self.attr("_leaf_to_col"), self.attr("_total_cols"));
}

// The base score is measured, not read from the model: on each training row the ensemble's margin
// minus the leaf sum should be the same constant up to rounding, and the median is not moved by a
// few odd rows. Margins 1.5 and 0.9 with leaf sums 1.0 and 0.4 give 0.5.
void fit_base_score(py::handle self, py::handle X) {
    py::object margin = flat_f64(self.attr("_xgb").attr("predict")(X, "output_margin"_a = true));
    py::object leaf_sum = sum_leaf_scores(self, self.attr("_leaf_idx_train"));
    self.attr("_base_score") = py::float_(np().attr("median")(margin - leaf_sum));
    // This is the rebuilt margin, by the same formula that exact_gbdt applies to new rows, so
    // training and query values are directly comparable.
    self.attr("_fhat_train") = leaf_sum + self.attr("_base_score");
}

// Leaf basis, base score and ridge follow in this order because a classifier's ridge target is
// _fhat_train, which needs the base score, which needs the leaf sums. The correction is fitted
// last, and only when X_val and y_val are both present; one alone is ignored.
py::object fit(qv::Args& a) {
    py::object self = a.self();
    py::object X = as_f64(a["X"]);
    self.attr("_X_train") = X;
    self.attr("_y_train") = flat_f64(a["y"]);
    fit_leaf_basis(self, X);
    fit_base_score(self, X);
    py::object target = self.attr("_fit_krr_target")(self.attr("_y_train"));
    // The basis holds one column per tree in every row, in tree order: its
    // column indices are the leaf columns row by row.
    py::object Z = self.attr("_Z_train");
    // The reshape needs exactly one stored index per row and tree. It holds because
    // sparse_leaf_indicator writes n x T entries in tree order; another layout would mix leaves of
    // different trees. scipy may keep the indices as 32-bit integers, hence the conversion.
    I64Array cols = I64Array::ensure(
        np().attr("asarray")(Z.attr("indices"), "dtype"_a = "int64").attr("reshape")(rows_of(X), self.attr("_n_trees")));
    if (!cols) throw py::error_already_set();
    self.attr("_krr_coefs") = ridge_coefficients(Z, cols, target, self.attr("ridge_lambda"));
    if (!a["X_val"].is_none() && !a["y_val"].is_none())
        self.attr("_fit_residual_correction")(a["X_val"], a["y_val"], "verbose"_a = a["verbose"]);
    if (truthy(a["verbose"]))
        py::print("  [LeafKernel] n_train=" + std::to_string(rows_of(X)) +
                  ", n_trees=" + std::string(py::str(self.attr("_n_trees"))) +
                  ", leaf_cols=" + std::string(py::str(self.attr("_total_cols"))) + ", head_default=exact_gbdt");
    return self;
}

// ---- residual correction ----

struct Vec {
    // Held next to the raw pointer because the pointer is valid only while this reference keeps
    // the buffer alive; a Vec must therefore outlive each use of its data.
    F64Array array;
    const double* data;
    std::size_t size;
};

Vec vec(py::handle value) {
    F64Array array = F64Array::ensure(flat_f64(value));
    if (!array) throw py::error_already_set();
    return {array, array.data(), static_cast<std::size_t>(array.size())};
}

std::vector<long> cluster_labels(py::handle self) {
    std::vector<long> out;
    for (py::handle label : self.attr("_cluster_labels")) out.push_back(py::int_(py::reinterpret_borrow<py::object>(label)).cast<long>());
    return out;
}

// The bounds cap the loss of one row at -ln(1e-6), about 13.8, so that a confident mistake cannot
// make a mean infinite.
double clipped_probability(double p) { return std::min(std::max(p, 1e-06), 0.999999); }
double logit_of(double p) {
    const double q = std::min(std::max(p, 1e-06), 1.0 - 1e-06);
    return std::log(q / (1.0 - q));
}
double sigmoid(double z) { return 1.0 / (1.0 + std::exp(-z)); }
double log_loss(double y, double p) {
    return -(y * std::log(clipped_probability(p)) + (1.0 - y) * std::log(clipped_probability(1.0 - p)));
}

// The grid scores each factor by the correction the residual head applies:
// margin + gamma * q_val, q_val the smoothed training residual of each
// validation row (the same step as the defensive gate's), so the factor kept
// is the one whose head output has the lowest validation log loss.
py::object grid_gamma_logloss(py::handle self, py::handle p_base, py::handle q_val, py::handle y_val, long grid) {
    const Vec base = vec(p_base), q = vec(q_val), y = vec(y_val);
    if (q.size != base.size || y.size != base.size)
        qv::raise(PyExc_ValueError, "p_base, q_val and y_val hold " + std::to_string(base.size) + ", " +
                                        std::to_string(q.size) + " and " + std::to_string(y.size) +
                                        " values; pass one of each per validation row");
    std::vector<double> base_logit(base.size);
    for (std::size_t i = 0; i < base.size; ++i) base_logit[i] = logit_of(base.data[i]);
    // With the default grid of 31 and a maximum of 1.5 the candidates are 0, 0.05, 0.10 and so on
    // up to 1.5. A grid of 0 or less leaves the list empty, and the result is 0, which means no
    // correction.
    py::list candidates = np().attr("linspace")(0.0, self.attr("residual_gamma_max"), std::max(0L, grid)).attr("tolist")();
    double best_gamma = 0.0, best_loss = std::numeric_limits<double>::infinity();
    for (py::handle candidate : candidates) {
        const double gamma = candidate.cast<double>();
        double total = 0.0;
        for (std::size_t i = 0; i < base.size; ++i) {
            const double p = clipped_probability(sigmoid(base_logit[i] + gamma * q.data[i]));
            total += y.data[i] * std::log(p) + (1.0 - y.data[i]) * std::log(1.0 - p);
        }
        const double loss = -total / static_cast<double>(base.size);
        // The comparison is strict and, with a positive maximum, the candidates ascend from 0, so
        // among equal losses the weakest correction wins. A NaN loss compares false and is not
        // chosen.
        if (loss < best_loss) {
            best_loss = loss;
            best_gamma = gamma;
        }
    }
    return py::float_(best_gamma);
}

// Mean and sample standard deviation (divisor count - 1) of values over rows.
std::pair<double, double> mean_and_sd(const std::vector<double>& values) {
    // Needs at least two values, since the divisor is the count minus one; both gate rules skip
    // smaller cohorts before calling. Values 1 and 3 give mean 2 and deviation sqrt(2).
    double mean = 0.0;
    for (double v : values) mean += v;
    mean /= static_cast<double>(values.size());
    double squares = 0.0;
    for (double v : values) squares += (v - mean) * (v - mean);
    return {mean, std::sqrt(squares / static_cast<double>(values.size() - 1))};
}

// Keeps the global factor in a cohort unless the validation rows show that it hurts. delta is the
// drop in loss that the correction brings per row, positive when it helps, and a one-sample t
// statistic of its mean decides. Deltas -1, -1.2, -0.8 and -1 have mean -1 and deviation 0.163, so
// t is about -12.2, below -1.96, and the factor becomes 0.
py::object defensive_gates(py::handle self, py::handle e_val, py::handle q_val, py::handle y_val,
                           py::handle p_val_base) {
    const double gamma = py::float_(self.attr("_global_gamma")).cast<double>();
    const long clusters = py::int_(self.attr("n_clusters")).cast<long>();
    const double tmin = py::float_(self.attr("gate_tmin")).cast<double>();
    const Vec q = vec(q_val);
    std::vector<double> delta(q.size);
    if (truthy(self.attr("classification"))) {
        const Vec y = vec(y_val), p = vec(p_val_base);
        for (std::size_t i = 0; i < q.size; ++i) {
            const double corrected = sigmoid(logit_of(p.data[i]) + gamma * q.data[i]);
            delta[i] = log_loss(y.data[i], p.data[i]) - log_loss(y.data[i], corrected);
        }
    } else {
        const Vec e = vec(e_val);
        for (std::size_t i = 0; i < q.size; ++i) {
            const double after = e.data[i] - gamma * q.data[i];
            delta[i] = e.data[i] * e.data[i] - after * after;
        }
    }
    const std::vector<long> labels = cluster_labels(self);
    F64Array gammas(std::max(0L, clusters));
    double* out = gammas.mutable_data();
    for (long g = 0; g < clusters; ++g) {
        out[g] = gamma;
        std::vector<double> cohort;
        for (std::size_t i = 0; i < labels.size() && i < delta.size(); ++i)
            if (labels[i] == g) cohort.push_back(delta[i]);
        if (cohort.size() < 2) continue;
        const auto [mean, sd] = mean_and_sd(cohort);
        const double t = mean / ((sd + 1e-12) / std::sqrt(static_cast<double>(cohort.size())));
        // Only a clearly negative t closes the gate; an inconclusive one leaves it open, as does a
        // cohort of fewer than two rows. When the deltas are equal and negative, the 1e-12 in the
        // divisor makes t hugely negative and the gate closes.
        if (t < -tmin) out[g] = 0.0;
    }
    return gammas;
}

// Starts each cohort at 0 and opens it only on evidence, without reading _global_gamma: the factor
// is the cohort's own least-squares slope of e on q through the origin. The slope must be positive
// and pass the z test against gate_tmin; it is then capped at 1 and shrunk by cohort size.
py::object adaptive_gates(py::handle self, py::handle e_val, py::handle q_val) {
    const long clusters = py::int_(self.attr("n_clusters")).cast<long>();
    const double tmin = py::float_(self.attr("gate_tmin")).cast<double>();
    const double tau = py::float_(self.attr("shrink_tau")).cast<double>();
    const Vec e = vec(e_val), q = vec(q_val);
    const std::vector<long> labels = cluster_labels(self);
    F64Array gammas(std::max(0L, clusters));
    double* out = gammas.mutable_data();
    for (long g = 0; g < clusters; ++g) {
        out[g] = 0.0;
        std::vector<std::size_t> rows;
        for (std::size_t i = 0; i < labels.size() && i < e.size; ++i)
            if (labels[i] == g) rows.push_back(i);
        if (rows.size() < 2) continue;
        double num = 0.0, den = 1e-12;
        for (std::size_t i : rows) {
            num += e.data[i] * q.data[i];
            den += q.data[i] * q.data[i];
        }
        const double unclipped = num / den;
        if (!(unclipped > 0)) continue;
        std::vector<double> residual;
        for (std::size_t i : rows) residual.push_back(e.data[i] - unclipped * q.data[i]);
        const double sigma = mean_and_sd(residual).second + 1e-12;
        // sigma / sqrt(den) estimates the standard error of a slope through the origin, so this is
        // the slope num / den divided by its standard error.
        const double z = num / (sigma * std::sqrt(den));
        if (std::abs(z) < tmin) continue;
        const double n_g = static_cast<double>(rows.size());
        // With shrink_tau 20, a cohort of 20 rows and slope 0.8 gets 20 / 40 x 0.8 = 0.4, while
        // 180 rows with the same slope would get 0.72.
        out[g] = n_g / (n_g + tau) * std::min(unclipped, 1.0);
    }
    return gammas;
}

// Cohorts of the validation rows: Nystrom features of their leaf kernel on
// seeded landmarks, the leading left singular vectors row-normalised, then
// k-means into the configured number of clusters.
py::object cluster_validation(py::handle self, py::handle X_val) {
    py::object Z_val =
        sparse_leaf_indicator(leaf_ids(self, X_val, "X_val"), self.attr("_leaf_to_col"), self.attr("_total_cols"));
    const std::size_t n_val = rows_of(Z_val);
    const std::size_t m = std::min(n_val, static_cast<std::size_t>(std::max(0L, py::int_(self.attr("nystrom_landmarks")).cast<long>())));
    py::object generator = np().attr("random").attr("RandomState")(self.attr("random_state"));
    py::object landmarks = generator.attr("choice")(n_val, "size"_a = m, "replace"_a = false);
    py::object Z_land = qv::item(Z_val, landmarks);
    py::object trees = self.attr("_n_trees");
    // C is the kernel between the validation rows and the landmarks, W the one among the
    // landmarks; both are shared-leaf counts divided by the number of trees, so a row against
    // itself gives 1.
    py::object C = as_f64(Z_val.attr("dot")(Z_land.attr("T")).attr("toarray")() / trees);
    py::object W = as_f64(Z_land.attr("dot")(Z_land.attr("T")).attr("toarray")() / trees);
    // Landmarks with identical leaves make W singular. The small ridge and the floor on the
    // eigenvalues keep the inverse square root finite.
    py::tuple eig = np().attr("linalg").attr("eigh")(W + np().attr("eye")(m) * py::float_(1e-08));
    py::object values = np().attr("maximum")(eig[0], 1e-08), V = eig[1];
    py::object inv_sqrt = (V * (py::float_(1.0) / np().attr("sqrt")(values))).attr("dot")(V.attr("T"));
    // Phi Phi^T approximates the full n_val x n_val kernel, which is never formed; the left
    // singular vectors of Phi therefore stand in for the kernel's leading eigenvectors.
    py::object Phi = C.attr("dot")(inv_sqrt);
    py::tuple svd = np().attr("linalg").attr("svd")(Phi, "full_matrices"_a = false);
    py::object U = svd[0];
    const long k = std::min(py::int_(self.attr("n_clusters")).cast<long>(), static_cast<long>(cols_of(U)));
    py::object U_k = qv::item(U, py::make_tuple(all(), py::slice(py::none(), py::int_(k), py::none())));
    py::object norms = np().attr("linalg").attr("norm")(U_k, "axis"_a = 1, "keepdims"_a = true) + py::float_(1e-12);
    py::object kmeans = qv::import_from("sklearn.cluster", "KMeans")(
        "n_clusters"_a = self.attr("n_clusters"), "n_init"_a = 10, "random_state"_a = self.attr("random_state"));
    return kmeans.attr("fit_predict")(U_k / norms);
}

// Learns from validation rows how much of the neighbours' training residual to add to the
// ensemble. It smooths the residuals onto X_val, picks one global factor, clusters the rows and
// then sets a factor per cluster. The labels and _global_gamma must be stored before the gate
// call, because the gates take them from the object and not as arguments.
void fit_residual_correction(qv::Args& a) {
    py::object self = a.self();
    py::object X_val = as_f64(a["X_val"]), y_val = flat_f64(a["y_val"]);
    self.attr("_X_val") = X_val;
    self.attr("_y_val_cache") = y_val;
    const bool classifier = truthy(self.attr("classification"));
    py::object fhat = self.attr("_fhat_train");
    // For a classifier the residual is the label minus the probability, so it lies between -1 and
    // 1, although the head adds it to log-odds; gamma carries the change of scale.
    self.attr("_residuals_train") = py::object(self.attr("_y_train")) - (classifier ? expit(fhat) : fhat);
    py::tuple found = normalized_weights(self, X_val, false);
    py::object q_val = weighted_sum(found[0], found[1], self.attr("_residuals_train"));
    py::object base = self.attr("_predict_exact_gbdt")(X_val);
    py::object p_val_base = py::none(), e_val;
    if (classifier) {
        p_val_base = expit(base);
        e_val = y_val - p_val_base;
        self.attr("_global_gamma") = self.attr("_grid_gamma_logloss")(p_val_base, q_val, y_val);
    } else {
        e_val = y_val - base;
        py::object num = (e_val * q_val).attr("sum")();
        py::object den = (q_val * q_val).attr("sum")() + py::float_(1e-12);
        // Least-squares factor for e on q. Errors 1 and 2 with smoothed residuals 1 and 1 give 3 /
        // 2 = 1.5, which is clipped to 1; a negative fit becomes 0, meaning no correction.
        self.attr("_global_gamma") = py::float_(np().attr("clip")(num / den, 0.0, 1.0));
    }
    self.attr("_cluster_labels") = self.attr("_cluster_validation")(X_val, "verbose"_a = a["verbose"]);
    const char* gate = qv::equals(self.attr("gate_mode"), "defensive") ? "_defensive_gates" : "_adaptive_gates";
    self.attr("_cluster_gamma") = self.attr(gate)(e_val, q_val, y_val, p_val_base);
    if (truthy(a["verbose"]))
        py::print(py::str("  [LeafKernel] global gamma* = {:.3f}, n_clusters = {}, gate_mode = {}")
                      .format(self.attr("_global_gamma"), self.attr("n_clusters"), self.attr("gate_mode")));
}

// ---- the residual head ----

py::object assign_clusters(py::handle self, py::handle X) {
    // Routing sends a query to the cluster with the largest total kernel value among its nearest
    // validation rows, so it needs the rows and labels that a validation fit stores. Kernel values
    // 0.5 and 0.4 for cluster 2 against 0.6 for cluster 0 choose cluster 2.
    if (self.attr("_X_val").is_none() || self.attr("_cluster_labels").is_none())
        qv::raise(PyExc_RuntimeError, "Cluster routing requires a validation fit.");
    py::object query = leaf_ids(self, X, "X");
    py::object validation = leaf_ids(self, self.attr("_X_val"), "_X_val");
    const double trees = static_cast<double>(cols_of(query));
    py::tuple found = topk_neighbours(query, validation, static_cast<long>(kRoutingNeighbours), trees);
    I64Array idx = I64Array::ensure(found[0]);
    F64Array vals = F64Array::ensure(found[1]);
    const std::vector<long> labels = cluster_labels(self);
    if (labels.size() != rows_of(validation))
        qv::raise(PyExc_ValueError, "_cluster_labels holds " + std::to_string(labels.size()) + " labels for " +
                                        std::to_string(rows_of(validation)) + " validation rows; refit the core");
    const long clusters = py::int_(self.attr("n_clusters")).cast<long>();
    const std::size_t n_query = static_cast<std::size_t>(idx.shape(0)), k = static_cast<std::size_t>(idx.shape(1));
    I64Array out(static_cast<py::ssize_t>(n_query));
    std::int64_t* cluster = out.mutable_data();
    std::vector<double> votes(static_cast<std::size_t>(std::max(1L, clusters)));
    for (std::size_t i = 0; i < n_query; ++i) {
        std::fill(votes.begin(), votes.end(), 0.0);
        for (std::size_t j = 0; j < k; ++j) {
            const long label = labels[static_cast<std::size_t>(idx.data()[i * k + j])];
            if (label < 0 || label >= clusters)
                qv::raise(PyExc_ValueError, "validation cluster label " + std::to_string(label) +
                                                " lies outside 0.." + std::to_string(clusters - 1) +
                                                "; refit the core so its labels match n_clusters");
            votes[static_cast<std::size_t>(label)] += vals.data()[i * k + j];
        }
        std::size_t best = 0;
        // Ties go to the lower cluster number, and a query that shares no leaf with the validation
        // rows has only zero votes and lands in cluster 0.
        for (std::size_t g = 1; g < votes.size(); ++g)
            if (votes[g] > votes[best]) best = g;
        cluster[i] = static_cast<std::int64_t>(best);
    }
    return out;
}

// Adds a factor times the neighbours' weighted training residual to the exact prediction. The
// factor is the gate of the row's cluster when gates and validation rows are there, and the single
// _global_gamma otherwise. A base of 2.0, a gate of 0.5 and a smoothed residual of 0.4 give 2.2; a
// closed gate of 0 leaves the base unchanged.
py::object predict_residual_gnw(py::handle self, py::handle X) {
    py::object base = self.attr("_predict_exact_gbdt")(X);
    if (self.attr("_global_gamma").is_none()) {
        // Level 1 is the Python code that called into the core.
        if (PyErr_WarnEx(PyExc_UserWarning,
                         "residual_gnw requested but no residual correction was fit; returning base prediction. "
                         "Pass X_val and y_val to fit() to enable the correction.",
                         1) < 0)
            throw py::error_already_set();
        return base;
    }
    py::tuple found = normalized_weights(self, X, false);
    py::object r_hat = weighted_sum(found[0], found[1], self.attr("_residuals_train"));
    py::object factor = self.attr("_global_gamma");
    if (!self.attr("_cluster_gamma").is_none() && !self.attr("_X_val").is_none())
        factor = qv::item(as_f64(self.attr("_cluster_gamma")), self.attr("_assign_clusters")(X));
    return base + factor * r_hat;
}

// ---- prediction and the evidence ledger ----

py::object predict(qv::Args& a) {
    py::object self = a.self(), head = a["head"];
    py::object heads = qv::module_attr(self_module, "_VALID_HEADS");
    if (!qv::contains(heads, head))
        qv::raise(PyExc_ValueError, "Unknown head " + printed(head) + "; choose from " + printed(heads) + ".");
    require_fitted(self);
    py::object X = as_f64(a["X"]);
    if (qv::equals(head, "exact_gbdt")) return self.attr("_predict_exact_gbdt")(X);
    if (qv::equals(head, "gnw_label")) return self.attr("_predict_gnw")(X, self.attr("_y_train"));
    if (qv::equals(head, "gnw_leaf")) return self.attr("_predict_gnw")(X, self.attr("_fhat_train"));
    if (qv::equals(head, "krr")) return self.attr("_predict_krr")(X);
    return self.attr("_predict_residual_gnw")(X);
}

// Collects, per query row, the neighbours behind a prediction and measures of how well they
// support it. delta_y and delta_q are weighted variances of the neighbours' labels and margins
// around their own weighted means, and G_q is the gap between the ensemble's prediction and the
// neighbours' mean margin. The topk entries are n x k; the measures have one value per row.
py::dict explain_local(py::handle self, py::handle X_in, py::handle feature_names) {
    py::object X = as_f64(X_in);
    py::tuple found = normalized_weights(self, X, true);
    py::object idx = found[0], w = found[1], K = found[2];
    py::object topk_y = qv::item(as_f64(self.attr("_y_train")), idx);
    py::object topk_f = qv::item(as_f64(self.attr("_fhat_train")), idx);
    auto row_sum = [](py::handle v) { return v.attr("sum")("axis"_a = 1); };
    auto column = [](py::handle v) { return qv::item(v, py::make_tuple(all(), py::none())); };
    py::object y_bar = row_sum(w * topk_y), q_bar = row_sum(w * topk_f);
    py::object dy = topk_y - column(y_bar), dq = topk_f - column(q_bar);
    py::object predictions = self.attr("_predict_exact_gbdt")(X);
    py::dict ledger;
    ledger["predictions"] = predictions;
    ledger["topk_idx"] = idx;
    ledger["topk_weights"] = w;
    ledger["topk_y"] = topk_y;
    ledger["topk_fhat"] = topk_f;
    ledger["topk_K"] = K;
    // The effective number of neighbours: weights 0.5, 0.25 and 0.25 give 1 / 0.375, or about
    // 2.67, and k equal weights give k. If the weights are all 0, the constant makes it 1e12.
    ledger["neff"] = py::float_(1.0) / (row_sum(w * w) + py::float_(1e-12));
    ledger["delta_y"] = row_sum(w * dy * dy);
    ledger["delta_q"] = row_sum(w * dq * dq);
    ledger["G_q"] = np().attr("abs")(predictions - q_bar);
    // A row's kernel value with itself is 1, so its squared distance to a neighbour in the
    // kernel's feature space is 2 - 2K; this is the weighted mean of that. An average kernel value
    // of 0.7 gives 0.6.
    ledger["delta_K"] = py::float_(2.0) * (py::float_(1.0) - row_sum(w * K));
    ledger["C_cal"] = row_sum(w * (topk_y - topk_f));
    py::list names;
    if (feature_names.is_none()) {
        const std::size_t d = py::len(py::tuple(X.attr("shape"))) > 1 ? cols_of(X) : 0;
        for (std::size_t j = 0; j < d; ++j) names.append(py::str("x" + std::to_string(j)));
    } else {
        for (py::handle name : feature_names) names.append(name);
    }
    ledger["feature_names"] = names;
    ledger["X"] = X;
    return ledger;
}

// ---- kernel importance and the neighbour record ----

// Query rows per block of the importance gather: the (rows, k, d) float64
// block of neighbour features stays under _GATHER_BLOCK_BYTES.
std::size_t gather_block_rows(std::size_t k, std::size_t d) {
    // The budget is divided by the bytes of one query row's neighbour block, 8 x k x d. With 256
    // MiB, k = 200 and d = 50 that is 268435456 / 80000, or 3355 rows. The result is at least 1,
    // so the loop in importance_global advances even when a single row exceeds the budget.
    const double budget = py::float_(qv::module_attr(self_module, "_GATHER_BLOCK_BYTES")).cast<double>();
    const double per_row = 8.0 * static_cast<double>(std::max<std::size_t>(k * d, 1));
    return std::max<std::size_t>(1, static_cast<std::size_t>(budget / per_row));
}

py::list feature_labels(py::handle names, std::size_t d) {
    py::list out;
    if (names.is_none()) {
        for (std::size_t j = 0; j < d; ++j) out.append(py::str("x" + std::to_string(j)));
    } else {
        for (py::handle name : names) out.append(name);
    }
    return out;
}

// importance[j] = 1 - clip(mean_q sum_i w_qi (x_ij - x_qj)^2 / var_j, 0, 1),
// normalised to sum to 1. The dispersion is summed block by block of query
// rows, so the neighbour gather never holds all n x k x d values at once.
py::dict importance_global(py::handle self, py::handle X_in, py::handle feature_names) {
    py::object X = as_f64(X_in);
    py::tuple found = normalized_weights(self, X, false);
    py::object idx = found[0], w = found[1];
    py::object X_train = as_f64(self.attr("_X_train"));
    const std::size_t n = rows_of(X), d = cols_of(X), k = cols_of(idx);
    const std::size_t block = gather_block_rows(k, d);
    py::object dispersion = np().attr("zeros")(d);
    for (std::size_t start = 0; start < n; start += block) {
        py::slice rows(py::int_(start), py::int_(std::min(n, start + block)), py::none());
        // The shapes are (b, k, d) for the neighbours, (b, 1, d) for the queries and (b, k, 1) for
        // the weights, so broadcasting pairs a neighbour with its own query and weights its
        // features alike.
        py::object neighbours = qv::item(X_train, qv::item(idx, rows));
        py::object queries = qv::item(X, py::make_tuple(rows, py::none(), all()));
        py::object diffs = neighbours - queries;
        py::object weights = qv::item(w, py::make_tuple(rows, all(), py::none()));
        dispersion = dispersion + (weights * diffs * diffs).attr("sum")("axis"_a = py::make_tuple(0, 1));
    }
    py::object mean_dispersion = dispersion / py::float_(static_cast<double>(n));
    // A feature counts as important when neighbours stay close to the query relative to its spread
    // over the training rows: a mean squared gap of 0.25 variances scores 0.75 before
    // normalisation, and a gap of one variance or more scores 0.
    py::object global_var = np().attr("var")(X_train, "axis"_a = 0) + py::float_(1e-12);
    py::object concentration = np().attr("clip")(mean_dispersion / global_var, 0.0, 1.0);
    py::object importance = py::float_(1.0) - concentration;
    importance = importance / (importance.attr("sum")() + py::float_(1e-12));
    py::dict out;
    out["feature_names"] = feature_labels(feature_names, d);
    out["importance"] = as_f64(importance);
    return out;
}

py::dict neighbor_analysis(py::handle self, py::handle X_in, py::handle sample_index) {
    py::object X = as_f64(X_in);
    py::tuple found = normalized_weights(self, X, true);
    py::object idx = found[0], w = found[1], K = found[2];
    py::object s = py::int_(py::reinterpret_borrow<py::object>(sample_index));
    py::object row_idx = qv::item(idx, s), row_w = qv::item(w, s);
    // Row s as a one-row matrix (a negative s counts from the end, as for the
    // neighbour rows above).
    py::object query = qv::item(X, py::make_tuple(py::list(py::make_tuple(s)), all()));
    py::dict out;
    out["sample_index"] = s;
    out["neighbor_idx"] = row_idx;
    out["neighbor_weights"] = row_w;
    out["neighbor_y"] = qv::item(as_f64(self.attr("_y_train")), row_idx);
    out["neighbor_fhat"] = qv::item(as_f64(self.attr("_fhat_train")), row_idx);
    out["neighbor_K"] = qv::item(K, s);
    out["prediction"] = qv::item(self.attr("_predict_exact_gbdt")(query), py::int_(0));
    out["neff"] = py::float_(py::float_(1.0) / ((row_w * row_w).attr("sum")() + py::float_(1e-12)));
    return out;
}

// ---- head errors and the leaf geometry ----

// Mean squared error, or for a classifier the mean log loss of the class-1
// probability (a label average for "gnw_label", the logistic of a margin
// otherwise) with p and 1 - p clipped to [1e-6, 1 - 1e-6].
double head_error(py::handle self, const char* head, py::handle pred_in, py::handle y) {
    py::object pred = flat_f64(pred_in), labels = py::reinterpret_borrow<py::object>(y);
    if (!truthy(self.attr("classification"))) {
        py::object diff = labels - pred;
        return py::float_(np().attr("mean")(diff * diff)).cast<double>();
    }
    py::object one = py::float_(1.0);
    // The label head already gives a share of the second class, so it is only clipped; passing it
    // through the logistic function like a margin would turn a share of 1 into 0.73.
    py::object p = std::string(head) == "gnw_label" ? np().attr("clip")(pred, 0.0, 1.0) : expit(pred);
    py::object log_p = np().attr("log")(np().attr("clip")(p, 1e-06, 0.999999));
    py::object log_q = np().attr("log")(np().attr("clip")(one - p, 1e-06, 0.999999));
    return -py::float_(np().attr("mean")(labels * log_p + (one - labels) * log_q)).cast<double>();
}

// Population variances of the training margins (B_R) and residuals (V_R)
// inside each leaf of the first tree holding two rows or more, averaged over
// those leaves in ascending leaf order; 0.0 when there is none.
std::pair<double, double> first_tree_region_statistics(py::handle self) {
    I64Array leaves = I64Array::ensure(self.attr("_leaf_idx_train"));
    if (!leaves) throw py::error_already_set();
    py::object fhat_obj = as_f64(self.attr("_fhat_train"));
    py::object residual_obj = py::object(flat_f64(self.attr("_y_train"))) -
                              (truthy(self.attr("classification")) ? expit(fhat_obj) : fhat_obj);
    F64Array fhat = F64Array::ensure(fhat_obj), residual = F64Array::ensure(residual_obj);
    const std::size_t n = static_cast<std::size_t>(leaves.shape(0));
    const std::size_t trees = leaves.ndim() > 1 ? static_cast<std::size_t>(leaves.shape(1)) : 1;
    if (n == 0 || trees == 0) return {0.0, 0.0};
    std::map<std::int64_t, std::vector<std::size_t>> rows_of_leaf;
    // Index i * trees is the first tree's entry in row i. The ordered map fixes the order in which
    // the leaves are averaged, which an unordered one would leave open.
    for (std::size_t i = 0; i < n; ++i) rows_of_leaf[leaves.data()[i * trees]].push_back(i);
    auto variance = [](const double* v, const std::vector<std::size_t>& rows) {
        double mean = 0.0;
        for (std::size_t i : rows) mean += v[i];
        mean /= static_cast<double>(rows.size());
        double sq = 0.0;
        for (std::size_t i : rows) sq += (v[i] - mean) * (v[i] - mean);
        return sq / static_cast<double>(rows.size());
    };
    double bias = 0.0, var = 0.0;
    std::size_t used = 0;
    for (const auto& [leaf, rows] : rows_of_leaf) {
        // A single row has variance 0 and would only pull the average down, so such leaves count
        // neither in the sums nor in used. Margins 1 and 3 in one leaf give a variance of 1.
        if (rows.size() < 2) continue;
        bias += variance(fhat.data(), rows);
        var += variance(residual.data(), rows);
        ++used;
    }
    if (used == 0) return {0.0, 0.0};
    return {bias / static_cast<double>(used), var / static_cast<double>(used)};
}

// sum_i lambda_i / (lambda_i + ridge) over the eigenvalues; a zero
// eigenvalue adds no degree of freedom (also with ridge 0).
double degrees_of_freedom(py::handle eigenvalues, double ridge) {
    double df = 0.0;
    for (py::handle value : eigenvalues) {
        const double lambda = value.cast<double>();
        // Eigenvalues 3, 1 and 0 with ridge 1 add 0.75, 0.5 and nothing, 1.25 in all. The test
        // also avoids 0 / 0 when the ridge is 0.
        if (lambda > 0.0) df += lambda / (lambda + ridge);
    }
    return df;
}

// tr(G (G + ridge I)^-1) = dim - ridge tr((G + ridge I)^-1) by Rademacher
// probes, each solved by conjugate gradients on the sparse operator; drawn
// from the core's own RandomState.
double stochastic_degrees_of_freedom(py::handle self, py::handle gram_op, std::size_t dim, double ridge) {
    // Without a positive ridge the system to be inverted may be singular, so the estimate is not
    // attempted and NaN marks it as unavailable.
    if (!(ridge > 0.0)) return std::numeric_limits<double>::quiet_NaN();
    constexpr int kProbes = 30;
    py::handle linalg = qv::import("scipy.sparse.linalg");
    py::object identity = linalg.attr("aslinearoperator")(sparse().attr("identity")(dim, "format"_a = "csr"));
    py::object system = gram_op + identity * py::float_(ridge);
    py::object generator = np().attr("random").attr("RandomState")(self.attr("random_state"));
    double inverse_trace = 0.0;
    for (int probe = 0; probe < kProbes; ++probe) {
        // randint gives 0 or 1, which becomes -1 or 1. For such a random vector z the expected
        // value of z^T A z is the trace of A, so each probe gives one estimate of the inverse's
        // trace, and the return line divides their sum by the 30 probes.
        py::object z = py::float_(2.0) * generator.attr("randint")(0, 2, "size"_a = dim).attr("astype")("float64") -
                       py::float_(1.0);
        py::tuple solved = linalg.attr("cg")(system, z, "rtol"_a = 1e-8, "atol"_a = 0.0);
        inverse_trace += py::float_(z.attr("dot")(solved[0])).cast<double>();
    }
    return static_cast<double>(dim) - ridge * inverse_trace / kProbes;
}

// df_lambda and C_m of the leaf Gram Z^T Z, in float64. Its non-zero
// eigenvalues are those of Z Z^T, so the smaller of the two is decomposed;
// their total is the trace, n_train x n_trees. When both sides exceed the
// dense limit, the ten largest come from Lanczos on the sparse operator and
// df_lambda from a stochastic trace: both are then estimates.
std::pair<double, double> gram_spectrum(py::handle self) {
    py::object Z = self.attr("_Z_train").attr("astype")("float64");
    py::object Zt = Z.attr("T").attr("tocsr")();
    const std::size_t n = rows_of(Z), leaves = cols_of(Z);
    const double ridge = py::float_(self.attr("ridge_lambda")).cast<double>();
    // The stored entries are all 1, so the plain sum equals the sum of squares, which is the trace
    // of the Gram matrix: 1,000 rows and 100 trees give 100,000.
    const double total = py::float_(Z.attr("sum")()).cast<double>();
    const std::size_t limit = py::int_(qv::module_attr(self_module, "_DENSE_RIDGE_LIMIT")).cast<std::size_t>();
    double df = 0.0, top = 0.0;
    if (std::min(n, leaves) > limit) {
        py::handle linalg = qv::import("scipy.sparse.linalg");
        py::object Zop = linalg.attr("aslinearoperator")(Z);
        const bool rows_side = n < leaves;
        py::object gram_op = rows_side ? Zop.attr("dot")(Zop.attr("T")) : Zop.attr("T").attr("dot")(Zop);
        py::object largest = linalg.attr("eigsh")(gram_op, "k"_a = 10, "which"_a = "LA", "return_eigenvectors"_a = false);
        for (py::handle value : largest) top += std::max(0.0, value.cast<double>());
        df = stochastic_degrees_of_freedom(self, gram_op, rows_side ? n : leaves, ridge);
    } else {
        py::object gram = n < leaves ? Z.attr("dot")(Zt) : Zt.attr("dot")(Z);
        py::object values = np().attr("linalg").attr("eigvalsh")(as_f64(gram.attr("toarray")()));
        // eigvalsh returns ascending values; the reversal puts the ten largest in front for the
        // slice below, and small negative values from rounding are raised to 0.
        values = np().attr("maximum")(qv::item(values, py::slice(py::none(), py::none(), py::int_(-1))), 0.0);
        df = degrees_of_freedom(values, ridge);
        top = py::float_(qv::item(values, py::slice(py::none(), py::int_(10), py::none())).attr("sum")()).cast<double>();
    }
    return {df, total > 0.0 ? top / total : 0.0};
}

// Scores the heads on the given rows with head_error and picks the smallest error, then adds
// diagnostics of the fitted state that do not depend on those rows. The exact head is evaluated
// outside the try block, so its failure ends the call, while a failing neighbour or ridge head is
// recorded as NaN and cannot win.
py::dict nominate_head(py::handle self, py::handle X_in, py::handle y_in) {
    require_fitted(self);
    py::object X = as_f64(X_in), y = flat_f64(y_in);
    py::dict errors;
    errors["exact_gbdt"] = py::float_(head_error(self, "exact_gbdt", self.attr("_predict_exact_gbdt")(X), y));
    for (const char* head : {"gnw_label", "gnw_leaf", "krr"}) {
        try {
            errors[head] = py::float_(head_error(self, head, self.attr("predict")(X, "head"_a = head), y));
        } catch (py::error_already_set& e) {
            // Only ordinary errors become NaN; KeyboardInterrupt and SystemExit do not derive from
            // Exception and are passed on.
            if (!e.matches(PyExc_Exception)) throw;
            errors[head] = py::float_(std::numeric_limits<double>::quiet_NaN());
        }
    }
    // The residual head competes only after a validation fit, since without one it would just
    // repeat the exact prediction with a warning. If the rows given here are the ones used in that
    // fit, its error is measured on the data that set its factors.
    if (!self.attr("_global_gamma").is_none())
        errors["residual_gnw"] =
            py::float_(head_error(self, "residual_gnw", self.attr("predict")(X, "head"_a = "residual_gnw"), y));
    // A later head wins only by a strictly smaller error: ties keep the
    // earlier head, and a NaN neither wins nor loses its place.
    py::object best = py::str("exact_gbdt");
    double best_error = errors["exact_gbdt"].cast<double>();
    for (auto entry : errors) {
        const double error = entry.second.cast<double>();
        if (error < best_error) {
            best = py::reinterpret_borrow<py::object>(entry.first);
            best_error = error;
        }
    }
    const auto [bias, variance] = first_tree_region_statistics(self);
    const auto [df, concentration] = gram_spectrum(self);
    py::dict out;
    out["head_errors"] = errors;
    out["recommended_head"] = best;
    out["B_R"] = py::float_(bias);
    out["V_R"] = py::float_(variance);
    out["df_lambda"] = py::float_(df);
    out["C_m"] = py::float_(concentration);
    return out;
}

// ---- cluster weakness ----

// Jensen-Shannon divergence (natural log) of the smoothed histograms of
// `inside` and `outside` on the outside sample's quantile edges, the outer
// edges opened to -inf and +inf.
double js_divergence(py::handle inside, py::handle outside, long bins) {
    // Quantile edges put roughly equal shares of the outside sample into the bins. With bins = 2
    // the inner edge is the outside median: an inside sample wholly above it has shares 0 and 1
    // against 0.5 and 0.5, and the divergence is about 0.216. Equal shares give 0, and the upper
    // limit is ln 2.
    py::object levels = np().attr("linspace")(0.0, 1.0, bins + 1);
    py::object edges = np().attr("quantile")(outside, levels);
    // Inside values can lie beyond the outside range; without the open ends the histogram would
    // drop them.
    edges[py::int_(0)] = py::float_(-std::numeric_limits<double>::infinity());
    edges[py::int_(-1)] = py::float_(std::numeric_limits<double>::infinity());
    auto smoothed = [&](py::handle values) {
        py::object counts = as_f64(py::tuple(np().attr("histogram")(values, "bins"_a = edges))[0]);
        // The added 1e-12 keeps the shares above 0, so the logarithms are finite, and adding it
        // once per bin in the divisor keeps the shares summing to 1.
        return (counts + py::float_(1e-12)) / (counts.attr("sum")() + py::float_(1e-12 * static_cast<double>(bins)));
    };
    py::object p_in = smoothed(inside), p_out = smoothed(outside);
    py::object m = py::float_(0.5) * (p_in + p_out);
    py::object kl_in = (p_in * np().attr("log")(p_in / m)).attr("sum")();
    py::object kl_out = (p_out * np().attr("log")(p_out / m)).attr("sum")();
    return 0.5 * (py::float_(kl_in).cast<double>() + py::float_(kl_out).cast<double>());
}

// Puts the largest value first, with NaN last as pandas does by default. The index is renumbered
// from 0, and diagnose_weakness depends on that when it reads entry 0 as the weakest cluster.
py::object sorted_table(py::list records, const char* by) {
    py::object table = qv::import("pandas").attr("DataFrame")(records);
    // A stable sort: ties keep the lower cluster id or feature index first.
    table = table.attr("sort_values")(by, "ascending"_a = false, "kind"_a = "stable");
    return table.attr("reset_index")("drop"_a = true);
}

// Ranks the validation cohorts by weighted error, then compares the feature distributions inside
// the worst cohort with those of the remaining rows. It works on the rows and labels stored by the
// validation fit, which sets _y_val_cache before the labels, so the check on the labels covers the
// cache too.
py::dict diagnose_weakness(py::handle self, py::handle top_features_in, py::handle n_bins_in) {
    if (self.attr("_cluster_labels").is_none() || self.attr("_X_val").is_none())
        qv::raise(PyExc_RuntimeError, "diagnose_weakness requires a validation fit (pass X_val, y_val to fit).");
    const long top_features = py::int_(py::reinterpret_borrow<py::object>(top_features_in)).cast<long>();
    const long bins = py::int_(py::reinterpret_borrow<py::object>(n_bins_in)).cast<long>();
    if (bins < 1)
        qv::raise(PyExc_ValueError, "n_bins is " + std::to_string(bins) + "; each feature needs at least one bin (pass n_bins >= 1)");
    if (top_features < 0)
        qv::raise(PyExc_ValueError, "top_features is " + std::to_string(top_features) +
                                        "; pass the number of profile rows to keep, 0 or more");
    py::object X = self.attr("_X_val"), labels = self.attr("_cluster_labels");
    py::object y = flat_f64(self.attr("_y_val_cache"));
    py::object f = flat_f64(self.attr("_predict_exact_gbdt")(X));
    py::object err, residual;
    if (truthy(self.attr("classification"))) {
        py::object one = py::float_(1.0);
        py::object p = expit(f);
        py::object positive = qv::rich_compare(y, py::float_(0.5), Py_GT);
        err = np().attr("where")(positive, -np().attr("log")(np().attr("clip")(p, 1e-06, 0.999999)),
                                 -np().attr("log")(np().attr("clip")(one - p, 1e-06, 0.999999)));
        residual = y - p;
    } else {
        residual = y - f;
        err = np().attr("abs")(residual);
    }
    const std::size_t n_total = rows_of(X);
    const double overall = py::float_(np().attr("mean")(err)).cast<double>();
    py::list cluster_records;
    const long clusters = py::int_(self.attr("n_clusters")).cast<long>();
    py::object label_array = np().attr("asarray")(labels);
    for (long g = 0; g < clusters; ++g) {
        py::object mask = qv::rich_compare(label_array, py::int_(g), Py_EQ);
        const long n_g = py::int_(mask.attr("sum")()).cast<long>();
        if (n_g == 0) continue;
        const double L_g = py::float_(qv::item(err, mask).attr("mean")()).cast<double>();
        py::dict record;
        record["cluster"] = py::int_(g);
        record["n_g"] = py::int_(n_g);
        record["L_g"] = py::float_(L_g);
        record["bias_g"] = py::float_(qv::item(residual, mask).attr("mean")());
        // Relative loss times the root of the cohort's share, so that a tiny cohort does not rank
        // first on a high loss alone. A loss of 0.6 against 0.3 overall with 25 of 100 rows gives
        // 2 x 0.5 = 1.
        record["W_g"] = py::float_(L_g / std::max(overall, 1e-12) *
                                   std::sqrt(static_cast<double>(n_g) / static_cast<double>(n_total)));
        cluster_records.append(record);
    }
    py::object cluster_table = sorted_table(cluster_records, "W_g");
    const long weakest = py::int_(qv::item(qv::item(cluster_table, "cluster"), py::int_(0))).cast<long>();
    py::object weak_mask = qv::rich_compare(label_array, py::int_(weakest), Py_EQ);
    py::object outside_mask = np().attr("logical_not")(weak_mask);
    const bool outside_empty = !truthy(outside_mask.attr("any")());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    py::list feature_records;
    for (std::size_t j = 0; j < cols_of(X); ++j) {
        py::object col = qv::item(X, py::make_tuple(all(), py::int_(j)));
        py::object inside = qv::item(col, weak_mask), outside = qv::item(col, outside_mask);
        const double mean_in = py::float_(inside.attr("mean")()).cast<double>();
        py::dict record;
        record["feature_index"] = py::int_(j);
        // With every validation row in the weak cluster there is no outside
        // sample to compare with: its statistics are NaN.
        if (outside_empty) {
            record["js"] = py::float_(nan);
            record["mean_in"] = py::float_(mean_in);
            record["mean_out"] = py::float_(nan);
            record["cohen_d"] = py::float_(nan);
        } else {
            const double mean_out = py::float_(outside.attr("mean")()).cast<double>();
            // Root of the mean of the two population variances, not weighted by sample size. Means
            // 3 and 1 with variances 4 and 4 give an effect size of 1; the constant in the cohen_d
            // line avoids dividing by zero for a constant feature.
            const double pooled = std::sqrt((py::float_(inside.attr("var")()).cast<double>() +
                                             py::float_(outside.attr("var")()).cast<double>()) /
                                            2.0);
            record["js"] = py::float_(js_divergence(inside, outside, bins));
            record["mean_in"] = py::float_(mean_in);
            record["mean_out"] = py::float_(mean_out);
            record["cohen_d"] = py::float_((mean_in - mean_out) / (pooled + 1e-12));
        }
        feature_records.append(record);
    }
    py::object js_table = sorted_table(feature_records, "js").attr("head")(top_features).attr("reset_index")("drop"_a = true);
    py::dict out;
    out["cluster_table"] = cluster_table;
    out["weak_cluster"] = py::int_(weakest);
    out["js_table"] = js_table;
    out["cluster_labels"] = labels;
    out["X_val"] = X;
    out["n_total"] = py::int_(n_total);
    return out;
}

// ---- the class ----

void init(qv::Args& a) {
    py::object self = a.self();
    py::object builtins = qv::import_owned("builtins");
    // The raw values are set first and the numeric ones then replaced by their int or float forms,
    // so a value that cannot be converted fails here and not during fit. base_model,
    // classification and gate_mode stay as given.
    for (const char* name : kConstructorParams) py::setattr(self, name, a[name]);
    for (const char* name : kIntParams) py::setattr(self, name, builtins.attr("int")(a[name]));
    for (const char* name : kFloatParams) py::setattr(self, name, builtins.attr("float")(a[name]));
    // Other methods test these attributes with is_none() and do not ask whether they exist, so
    // they have to be present before a fit.
    for (const char* name : kFittedState) py::setattr(self, name, py::none());
}

// Binds the free functions above to the Python class. The signature strings hold the argument
// names and defaults, and the functions read them by name with a[...], so a renamed argument has
// to change in both places. Underscore methods are registered too, because fit, predict and the
// diagnostics call many of them through the Python object, where a subclass can override them.
void define_core(qv::Module& m) {
    auto cls = m.cls("LeafKernelCore", py::tuple(), docs::kCore);
    cls.method("__init__",
               "self, base_model, classification=False, kernel_topk=200, kernel_rho=1.0, ridge_lambda=1.0, "
               "n_clusters=8, nystrom_landmarks=300, residual_gamma_max=1.5, gate_mode='defensive', "
               "gate_tmin=1.96, shrink_tau=20.0, random_state=0",
               init);
    cls.method("fit", "self, X, y, X_val=None, y_val=None, verbose=False", fit, docs::kFit);
    cls.method(
        "predict", "self, X, head='exact_gbdt'", predict, docs::kPredict);
    cls.method(
        "_sum_leaf_scores", "self, leaf_idx", [](qv::Args& a) { return sum_leaf_scores(a.self(), a["leaf_idx"]); },
        "Per row the sum over trees of its leaf's score (0.0 for a leaf id the tables lack), float64.");
    cls.method(
        "_kernel_counts", "self, X", [](qv::Args& a) { return kernel_counts(a.self(), a["X"]); }, docs::kCounts);
    cls.method(
        "_normalized_weights", "self, X, return_aux=False",
        [](qv::Args& a) { return normalized_weights(a.self(), a["X"], truthy(a["return_aux"])); }, docs::kWeights);
    cls.method(
        "_predict_exact_gbdt", "self, X", [](qv::Args& a) { return exact_gbdt(a.self(), a["X"]); },
        "The ensemble's raw output rebuilt from the leaves: summed leaf scores plus _base_score.");
    cls.method(
        "_predict_gnw", "self, X, values", [](qv::Args& a) { return predict_gnw(a.self(), a["X"], a["values"]); },
        "Per query the normalised-weight average of `values` (one per training row) over its neighbours.");
    cls.method(
        "_fit_krr_target", "self, y", [](qv::Args& a) { return fit_krr_target(a.self(), a["y"]); },
        "The kernel-ridge target: the training margin _fhat_train for a classifier, y otherwise.");
    cls.method(
        "_predict_krr", "self, X", [](qv::Args& a) { return predict_krr(a.self(), a["X"]); },
        "The leaf-indicator rows of X times _krr_coefs.");
    cls.method("_fit_residual_correction", "self, X_val, y_val, verbose=False", fit_residual_correction,
               docs::kResidualFit);
    cls.method(
        "_cluster_validation", "self, X_val, verbose=False",
        [](qv::Args& a) { return cluster_validation(a.self(), a["X_val"]); }, docs::kClusters);
    cls.method(
        "_adaptive_gates", "self, e_val, q_val, y_val, p_val_base",
        [](qv::Args& a) { return adaptive_gates(a.self(), a["e_val"], a["q_val"]); }, docs::kAdaptive);
    cls.method(
        "_grid_gamma_logloss", "self, p_base, q_val, y_val, grid=31",
        [](qv::Args& a) {
            return grid_gamma_logloss(a.self(), a["p_base"], a["q_val"], a["y_val"], py::int_(a["grid"]).cast<long>());
        },
        docs::kGrid);
    cls.method(
        "_defensive_gates", "self, e_val, q_val, y_val, p_val_base",
        [](qv::Args& a) { return defensive_gates(a.self(), a["e_val"], a["q_val"], a["y_val"], a["p_val_base"]); },
        docs::kDefensive);
    cls.method(
        "_assign_clusters", "self, X", [](qv::Args& a) { return assign_clusters(a.self(), a["X"]); },
        docs::kAssign);
    cls.method(
        "_predict_residual_gnw", "self, X", [](qv::Args& a) { return predict_residual_gnw(a.self(), a["X"]); },
        docs::kResidualHead);
    cls.method(
        "explain_local", "self, X, feature_names=None",
        [](qv::Args& a) { return explain_local(a.self(), a["X"], a["feature_names"]); }, docs::kLedger);
    cls.method(
        "importance_global", "self, X, feature_names=None",
        [](qv::Args& a) { return importance_global(a.self(), a["X"], a["feature_names"]); }, docs::kImportance);
    cls.method(
        "get_neighbor_analysis", "self, X, sample_index=0",
        [](qv::Args& a) { return neighbor_analysis(a.self(), a["X"], a["sample_index"]); }, docs::kNeighbors);
    cls.method(
        "nominate_head", "self, X_val, y_val",
        [](qv::Args& a) { return nominate_head(a.self(), a["X_val"], a["y_val"]); }, docs::kNominate);
    cls.method(
        "diagnose_weakness", "self, top_features=8, n_bins=10",
        [](qv::Args& a) { return diagnose_weakness(a.self(), a["top_features"], a["n_bins"]); }, docs::kWeakness);
    cls.build(m);
}

}  // namespace

// Sets up the module attributes that the functions look up again at call time: _sigmoid,
// _VALID_HEADS, _DENSE_RIDGE_LIMIT and _GATHER_BLOCK_BYTES. Renaming one here breaks the matching
// qv::module_attr lookup, which finds it by its string name.
QV_MODULE(self_module.name) {
    m.doc(docs::kModuleDoc);
    m.set("np", qv::import_owned("numpy"));
    m.set("sp", qv::import_owned("scipy.sparse"));
    m.bind_from("scipy.special", "expit", "_sigmoid");
    py::list heads;
    for (const char* head : kHeads) heads.append(py::str(head));
    m.set("_VALID_HEADS", py::tuple(heads));
    // Above this many rows and leaves both, the ridge runs by conjugate gradients.
    m.set("_DENSE_RIDGE_LIMIT", py::int_(30000));
    // The importance gathers neighbour features in query blocks of at most this many bytes.
    m.set("_GATHER_BLOCK_BYTES", py::int_(256L * 1024 * 1024));
    m.def("_unwrap_xgb", "base_model", [](qv::Args& a) { return unwrap_xgb(a["base_model"]); },
          "The wrapped estimator (the `estimator` attribute, whatever its value) or base_model itself.");
    m.def("_extract_leaf_scores", "xgb_estimator",
          [](qv::Args& a) { return leaf_tables(a["xgb_estimator"], "Gain"); }, docs::kExtract);
    m.def("_leaf_cover", "xgb_estimator", [](qv::Args& a) { return leaf_tables(a["xgb_estimator"], "Cover"); },
          "Per tree a mapping of leaf node id to the leaf's training cover (float), read as the scores are.");
    m.def("_logit", "p, eps=1e-06", [](qv::Args& a) { return logit(a["p"], a["eps"]); },
          "log(q / (1 - q)) of p clipped to [eps, 1 - eps], elementwise; the shape of p.");
    m.def("_topk_per_row", "weights, k", [](qv::Args& a) { return topk_per_row(a["weights"], a["k"]); },
          docs::kTopk);
    m.def("_build_sparse_leaf_indicator", "leaf_idx, leaf_to_col, total_cols",
          [](qv::Args& a) { return sparse_leaf_indicator(a["leaf_idx"], a["leaf_to_col"], a["total_cols"]); },
          docs::kIndicator);
    define_core(m);
}

}  // namespace quorvel::models::kernel_xgb::core
