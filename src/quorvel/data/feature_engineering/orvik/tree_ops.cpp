// Random-forest transformers: DirectRSTransformer (a stretch of the columns
// by the forest's leaf centroids), RFProximityTransformer (a Nystrom map of
// the forest proximity kernel on seeded landmark rows) and
// SpectralProximityTransformer (the smoothest eigenvectors of the forest
// proximity graph), with the leaf helpers they share.
#include "prelude.hpp"

#include "native/neighbourhood.hpp"
#include "quorvel/data/feature_engineering/orvik/common.hpp"

#include <algorithm>
#include <cmath>

namespace quorvel::data::feature_engineering::orvik::tree_ops {

// Turns a random forest fitted to (X, y) into new features in three ways, each bound to Python as
// a class. A fit stores the forest in rf_, reads the leaf of each training row in every tree, and
// derives a matrix or an eigenbasis that stays on the object. DirectRSTransformer then needs only
// S_, while the two proximity transformers send new rows through rf_ and compare leaves, so rf_
// and the stored leaves must come from the same fit. A decomposition that raises an ordinary
// Python exception is replaced by a plain fallback, so the fit still completes.
constexpr qv::ThisModule self_module{"quorvel.data.feature_engineering.orvik.tree_ops"};

namespace {

namespace kernels = qv::native::neighbourhood;

py::object linalg() { return np().attr("linalg"); }

// The forest of a fit: a classifier for class labels, else a regressor,
// growing and applying its trees on every processor.
py::object fitted_forest(py::handle self, py::handle X, py::handle y) {
    const char* kind = is_classification(y) ? "RandomForestClassifier" : "RandomForestRegressor";
    // The settings are read from the object when fit runs, so an attribute changed after
    // construction takes effect at the next fit. An integer random_state makes repeated fits on
    // the same data grow the same trees.
    py::object forest = qv::import_from("sklearn.ensemble", kind)(
        "n_estimators"_a = self.attr("n_estimators"), "max_depth"_a = self.attr("max_depth"),
        "random_state"_a = self.attr("random_state"), "n_jobs"_a = -1);
    self.attr("rf_") = forest;
    forest.attr("fit")(X, y);
    return forest;
}

// The result is (rows x trees). scikit-learn numbers the nodes within each tree, so an index has
// meaning only inside its own column and must not be compared across trees or forests.
Indices leaves_of(py::handle forest, py::handle X) { return Indices::ensure(forest.attr("apply")(X)); }

// K[i, j]: the share of trees in which row i of a and row j of b share a leaf.
py::object proximity(py::handle a_in, py::handle b_in) {
    Indices a = Indices::ensure(a_in), b = Indices::ensure(b_in);
    // The kernel below receives bare pointers and a single tree count T for both matrices, so
    // differing widths have to be refused before it runs.
    if (a.ndim() != 2 || b.ndim() != 2 || a.shape(1) != b.shape(1))
        qv::raise(PyExc_ValueError, "leaf matrices must be (rows x trees) of the same forest; got shapes " +
                                        shape_text(a) + " and " + shape_text(b) + ".");
    const std::size_t na = std::size_t(a.shape(0)), nb = std::size_t(b.shape(0)), T = std::size_t(a.shape(1));
    // With T = 4, rows with leaves (3, 5, 2, 7) and (3, 6, 2, 7) agree in three trees and get
    // 0.75; a row compared with itself gets 1.
    Floats K({na, nb});
    float* k = K.mutable_data();
    {
        // The output pointer is taken while the GIL is still held; inside the block only raw
        // buffers are used and no Python object is created or released.
        py::gil_scoped_release unlocked;
        kernels::leaf_proximity(a.data(), na, b.data(), nb, T, k);
    }
    return K;
}

// Numbering starts at 0: a count of 3 with "drs_" gives drs_0, drs_1 and drs_2, and a count of 0
// gives an empty list.
py::list prefixed_names(const char* prefix, std::size_t count) {
    py::list names;
    for (std::size_t i = 0; i < count; ++i) names.append(py::str(prefix + std::to_string(i)));
    return names;
}

// ---- DirectRSTransformer ----

void fit_stretch(py::handle self, py::handle X_in, py::handle y_in) {
    py::object X = matrix32(X_in), y = np().attr("asarray")(y_in);
    const std::size_t n = rows(X), d = columns(X);
    self.attr("n_features_in_") = py::int_(d);
    py::object forest = fitted_forest(self, X, y);
    Indices leaves = leaves_of(forest, X);
    Floats x = Floats::ensure(X);
    Doubles G({d, d});
    double* g = G.mutable_data();
    // A newly allocated array has no defined contents, so G is zeroed before the kernel gets it.
    std::fill(g, g + d * d, 0.0);
    {
        py::gil_scoped_release unlocked;
        kernels::leaf_stretch_gram(x.data(), n, d, leaves.data(), std::size_t(leaves.shape(1)), g);
    }
    // Adding a multiple of the identity raises each eigenvalue by that amount and leaves the
    // eigenvectors alone. A direction that no centroid reaches thus keeps a small stretch, the
    // square root of the setting (1e-4 for the default 1e-08), instead of collapsing to zero.
    py::object regularised = G + py::object(self.attr("regularization")) * np().attr("eye")(d);
    try {
        py::tuple wv = linalg().attr("eigh")(regularised);
        // Rounding can push an eigenvalue slightly below zero, and its square root would be NaN,
        // hence the clamp.
        py::object w = np().attr("maximum")(wv[0], 0.0), V = wv[1];
        // Broadcasting scales column i of V by sqrt(w[i]), so the product is V diag(sqrt(w)) V^T,
        // the symmetric square root of the regularised G. Eigenvalues 4 and 9, for instance,
        // become stretches by 2 and 3 along their eigenvectors.
        self.attr("S_") = (V * np().attr("sqrt")(w)).attr("__matmul__")(V.attr("T")).attr("astype")("float32");
    } catch (py::error_already_set& e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass on to the
        // caller instead of ending in the fallback.
        if (!e.matches(PyExc_Exception)) throw;
        // With the identity as S_, transform returns its input columns unchanged in float32.
        self.attr("S_") = np().attr("eye")(d, "dtype"_a = "float32");
    }
}

void define_stretch(qv::Module& m) {
    auto cls = m.cls("DirectRSTransformer", estimator_bases(),
                     "Stretches the columns by the square root of G = sum over trees and leaves of (m v) c c^T\n"
                     "(leaf size m, spread v, centroid c) of a random forest fitted to (X, y); output X @ S_.T.");
    cls.method(
        "__init__", "self, n_estimators=50, max_depth=4, regularization=1e-08, random_state=42", [](qv::Args& a) {
            store(a, {"n_estimators", "max_depth", "regularization", "random_state"}, {"rf_", "S_", "n_features_in_"});
        });
    cls.method(
        "fit", "self, X, y",
        [](qv::Args& a) {
            fit_stretch(a.self(), a["X"], a["y"]);
            return a.self();
        },
        "Fit the forest and the stretch matrix S_.");
    cls.method(
        "transform", "self, X",
        [](qv::Args& a) {
            require_fitted(a.self(), "S_");
            // X needs as many columns as the fit saw, otherwise the matrix product raises. The
            // output has that same number of columns.
            return matrix32(a["X"]).attr("__matmul__")(a.self().attr("S_").attr("T")).attr("astype")("float32");
        },
        "X @ S_.T, float32.");
    add_fit_transform(cls);
    cls.method(
        "get_feature_names", "self, input_features=None",
        [](qv::Args& a) {
            require_fitted(a.self(), "n_features_in_");
            return prefixed_names("drs_", a.self().attr("n_features_in_").cast<std::size_t>());
        },
        "drs_0, drs_1, ... one per column.");
    cls.build(m);
}

// ---- RFProximityTransformer ----

void fit_landmarks(py::handle self, py::handle X_in, py::handle y_in) {
    py::object X = matrix32(X_in), y = np().attr("asarray")(y_in);
    const std::size_t n = rows(X);
    self.attr("n_features_in_") = py::int_(columns(X));
    py::object forest = fitted_forest(self, X, y);
    py::object leaves = forest.attr("apply")(X);
    py::object rng = np().attr("random").attr("RandomState")(self.attr("random_state"));
    // Drawing without replacement cannot yield more rows than exist, so the count is capped: 50
    // requested landmarks on 30 training rows become 30.
    py::object count = np().attr("minimum")(self.attr("n_landmarks"), n);
    // Only the landmarks' leaf rows are kept, not their feature values, because later comparisons
    // need nothing but leaves.
    py::object landmarks = np().attr("ascontiguousarray")(leaves[rng.attr("choice")(n, count, "replace"_a = false)]);
    self.attr("lm_leaves_") = landmarks;
    py::object K = proximity(landmarks, landmarks);
    const std::size_t n_lm = rows(landmarks);
    try {
        py::tuple wv = linalg().attr("eigh")(K.attr("astype")("float64"));
        // Landmarks that share every leaf have identical rows in K and make it singular, with
        // eigenvalues at or near zero. The floor of 1e-10 keeps the inverse root finite, at most
        // 1e5.
        py::object w = np().attr("maximum")(wv[0], 1e-10);
        self.attr("V_") = wv[1].attr("astype")("float32");
        self.attr("w_inv_sqrt_") = (py::float_(1.0) / np().attr("sqrt")(w)).attr("astype")("float32");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        // The identity and unit scales keep the shapes of the normal path, so transform still
        // works and returns the raw proximities to the landmarks.
        self.attr("V_") = np().attr("eye")(n_lm, "dtype"_a = "float32");
        self.attr("w_inv_sqrt_") = np().attr("ones")(n_lm, "dtype"_a = "float32");
    }
}

py::object landmark_map(py::handle self, py::handle X) {
    require_fitted(self, "lm_leaves_");
    py::object leaves = self.attr("rf_").attr("apply")(matrix32(X));
    py::object K = proximity(leaves, self.attr("lm_leaves_"));
    // Each column of K V is multiplied by its own 1/sqrt(eigenvalue); an eigenvalue of 4 gives a
    // factor of 0.5. Dot products of mapped rows then approximate their forest proximity through
    // the landmarks.
    return (K.attr("__matmul__")(self.attr("V_")) * self.attr("w_inv_sqrt_")).attr("astype")("float32");
}

void define_landmarks(qv::Module& m) {
    auto cls = m.cls("RFProximityTransformer", estimator_bases(),
                     "A Nystrom feature map of the random-forest proximity kernel: each row's proximities to seeded\n"
                     "landmark rows, rotated into the landmark kernel's eigenbasis and scaled by 1/sqrt(eigenvalue).");
    cls.method("__init__", "self, n_estimators=100, max_depth=6, n_landmarks=50, random_state=42", [](qv::Args& a) {
        store(a, {"n_estimators", "max_depth", "n_landmarks", "random_state"},
              {"rf_", "lm_leaves_", "V_", "w_inv_sqrt_", "n_features_in_"});
    });
    cls.method(
        "fit", "self, X, y",
        [](qv::Args& a) {
            fit_landmarks(a.self(), a["X"], a["y"]);
            return a.self();
        },
        "Fit the forest, draw the landmarks and decompose their proximity matrix.");
    cls.method(
        "transform", "self, X", [](qv::Args& a) { return landmark_map(a.self(), a["X"]); },
        "The (rows, landmarks) float32 map.");
    add_fit_transform(cls);
    cls.method(
        "get_feature_names", "self, input_features=None",
        [](qv::Args& a) {
            require_fitted(a.self(), "lm_leaves_");
            return prefixed_names("rfp_", rows(a.self().attr("lm_leaves_")));
        },
        "rfp_0, rfp_1, ... one per landmark.");
    cls.build(m);
}

// ---- SpectralProximityTransformer ----

// Up to this many training rows the Laplacian is decomposed densely (it is
// then at most a few hundred kilobytes); above, only the wanted eigenpairs
// are found by Lanczos iteration on the sparse leaf incidence.
constexpr std::size_t kDenseRows = 256;

// Every row falls in exactly one leaf per tree, so the incidence holds T column numbers for each
// row, which the sparse path below relies on.
kernels::LeafIncidence incidence_of(const Indices& leaves) {
    const std::size_t n = std::size_t(leaves.shape(0)), T = std::size_t(leaves.shape(1));
    py::gil_scoped_release unlocked;
    return kernels::leaf_incidence(leaves.data(), n, T);
}

// The n_comp largest eigenpairs of M = D^-1/2 (Z Z^T / T) D^-1/2, as the
// smallest of L = I - M: eigenvalues of L ascending, vectors as columns.
std::pair<py::object, py::object> smallest_laplacian_pairs(const kernels::LeafIncidence& z, py::handle inv_sqrt_deg,
                                                           const Indices& leaves, std::size_t n_comp) {
    const std::size_t n = z.n;
    // The second bound matters for large requests: n_comp = 11 leaves the limit at 256 rows, while
    // n_comp = 100 raises it to 400. It also guarantees the iterative solver fewer wanted pairs
    // than rows, as eigsh requires.
    if (n <= std::max(kDenseRows, 4 * n_comp)) {
        py::object K = proximity(leaves, leaves);
        // Indexing with these tuples turns the vector into an (n, 1) column and a (1, n) row, so
        // K[i, j] is multiplied by the factors of both row i and row j.
        py::object column = py::make_tuple(py::ellipsis(), py::none()),
                   row = py::make_tuple(py::none(), py::ellipsis());
        py::object L = np().attr("eye")(n, "dtype"_a = "float32") -
                       py::object(inv_sqrt_deg[column]) * K * py::object(inv_sqrt_deg[row]);
        py::tuple wv = linalg().attr("eigh")(L.attr("astype")("float64"));
        // eigh returns eigenvalues in ascending order, so the first n_comp are the smallest.
        py::object take = py::slice(0, n_comp, 1), all = py::slice(py::none(), py::none(), py::none());
        return {wv[0][take], wv[1][py::make_tuple(all, take)]};
    }
    py::handle sparse = qv::import("scipy.sparse"), splinalg = qv::import("scipy.sparse.linalg");
    py::array_t<std::int64_t> columns_of_rows(z.column.size(), z.column.data());
    // Row i owns the entries from i * T up to (i + 1) * T, so the row pointers are evenly spaced:
    // 3 rows and 2 trees give 0, 2, 4, 6.
    py::object indptr = np().attr("arange")(0, n * z.T + 1, z.T);
    py::object Z = sparse.attr("csr_matrix")(py::make_tuple(np().attr("ones")(n * z.T), columns_of_rows, indptr),
                                             "shape"_a = py::make_tuple(n, z.columns));
    // This is A = D^-1/2 Z / sqrt(T), chosen so that A A^T equals M.
    py::object scaled = sparse.attr("diags")(inv_sqrt_deg.attr("astype")("float64")).attr("__matmul__")(Z) *
                        py::float_(1.0 / std::sqrt(double(z.T)));
    // The operator applies A^T and then A to a vector, so the n x n product is never built.
    py::object op =
        splinalg.attr("aslinearoperator")(scaled).attr("dot")(splinalg.attr("aslinearoperator")(scaled.attr("T")));
    // Without a given start vector the solver would draw its own, and repeated fits could differ;
    // the fixed seed here is independent of random_state.
    py::object start = np().attr("random").attr("RandomState")(0).attr("uniform")(0.5, 1.5, n);
    py::tuple wv = splinalg.attr("eigsh")(op, "k"_a = n_comp, "which"_a = "LA", "v0"_a = start);
    // eigsh is not relied on for the order. Sorting M's eigenvalues downwards makes those of L
    // ascend: 1, 0.9, 0.6 become 0, 0.1, 0.4, and the vectors' columns are reordered to match.
    py::object order = np().attr("argsort")(-wv[0]);
    py::object all = py::slice(py::none(), py::none(), py::none());
    return {py::float_(1.0) - wv[0][order], wv[1][py::make_tuple(all, order)]};
}

void fit_spectral(py::handle self, py::handle X_in, py::handle y_in) {
    py::object X = matrix32(X_in), y = np().attr("asarray")(y_in);
    const std::size_t n = rows(X);
    self.attr("n_features_in_") = py::int_(columns(X));
    py::object forest = fitted_forest(self, X, y);
    Indices leaves = leaves_of(forest, X);
    // transform compares new rows with these leaves, so they are kept in full, one row for each
    // training row.
    self.attr("train_leaves_") = leaves;
    kernels::LeafIncidence z = incidence_of(leaves);
    std::vector<double> degrees = kernels::leaf_degrees(z);
    py::array_t<double> deg(degrees.size(), degrees.data());
    py::object inv_sqrt = (py::float_(1.0) / np().attr("sqrt")(deg)).attr("astype")("float32");
    self.attr("D_inv_sqrt_train_") = inv_sqrt;
    const std::size_t requested = self.attr("n_components").cast<std::size_t>();
    try {
        // One pair beyond the request is computed because the first, trivial one is dropped below.
        // A request for 10 on 500 rows computes 11 and keeps 10; on 8 rows it computes 8 and keeps
        // 7.
        const std::size_t n_comp = std::min(requested + 1, n);
        auto [values, vectors] = smallest_laplacian_pairs(z, inv_sqrt, leaves, n_comp);
        py::object kept = py::slice(1, n_comp, 1), all = py::slice(py::none(), py::none(), py::none());
        self.attr("eigvecs_") = vectors[py::make_tuple(all, kept)].attr("astype")("float32");
        // A proximity graph that falls into separate pieces has further eigenvalues of zero
        // besides the trivial one; the floor keeps the stored values strictly positive.
        self.attr("eigvals_") = np().attr("maximum")(values[kept], 1e-10).attr("astype")("float32");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        const std::size_t k = std::min(requested, n);
        // Zero vectors with unit eigenvalues stand in when the decomposition raises, for example
        // when the Lanczos iteration does not converge, so the fitted attributes still exist for
        // transform.
        self.attr("eigvecs_") = np().attr("zeros")(py::make_tuple(n, k), "dtype"_a = "float32");
        self.attr("eigvals_") = np().attr("ones")(k, "dtype"_a = "float32");
    }
}

py::object spectral_embedding(py::handle self, py::handle X) {
    require_fitted(self, "train_leaves_");
    Indices new_leaves = leaves_of(self.attr("rf_"), matrix32(X));
    Indices train = Indices::ensure(self.attr("train_leaves_"));
    Floats vecs = Floats::ensure(self.attr("eigvecs_")), vals = Floats::ensure(self.attr("eigvals_"));
    Floats w = Floats::ensure(self.attr("D_inv_sqrt_train_"));
    const std::size_t m = std::size_t(new_leaves.shape(0)), k = std::size_t(vecs.shape(1));
    // The kernel matches leaves tree by tree, so both matrices need the same number of trees. The
    // check catches only a differing count, not another forest of equal size.
    if (new_leaves.shape(1) != train.shape(1))
        qv::raise(PyExc_ValueError, "the new rows' leaves come from another forest than the training rows'.");
    Floats out({m, k});
    float* o = out.mutable_data();
    {
        py::gil_scoped_release unlocked;
        // The incidence is rebuilt from the training leaves on each call, since only arrays are
        // stored on the object; this costs time in proportion to training rows times trees.
        kernels::LeafIncidence z =
            kernels::leaf_incidence(train.data(), std::size_t(train.shape(0)), std::size_t(train.shape(1)));
        std::vector<double> inv_sqrt(w.data(), w.data() + w.shape(0));
        kernels::leaf_embedding(z, inv_sqrt, vecs.data(), vals.data(), k, new_leaves.data(), m, o);
    }
    return out;
}

void define_spectral(qv::Module& m) {
    auto cls = m.cls("SpectralProximityTransformer", estimator_bases(),
                     "A spectral embedding of the random-forest proximity graph: the eigenvectors of the normalised\n"
                     "Laplacian with the smallest eigenvalues after the trivial one, extended to any row through its\n"
                     "proximities to the training rows. The n x n proximity matrix is never formed beyond a few\n"
                     "hundred rows: the eigenpairs come from Lanczos iteration on the sparse leaf incidence, and\n"
                     "transform works through the leaves (memory linear in rows x trees).");
    cls.method("__init__", "self, n_estimators=100, max_depth=6, n_components=10, random_state=42", [](qv::Args& a) {
        store(a, {"n_estimators", "max_depth", "n_components", "random_state"},
              {"rf_", "train_leaves_", "eigvecs_", "eigvals_", "D_inv_sqrt_train_", "n_features_in_"});
    });
    cls.method(
        "fit", "self, X, y",
        [](qv::Args& a) {
            fit_spectral(a.self(), a["X"], a["y"]);
            return a.self();
        },
        "Fit the forest and the spectral embedding of the training rows.");
    cls.method(
        "transform", "self, X", [](qv::Args& a) { return spectral_embedding(a.self(), a["X"]); },
        "The (rows, k) float32 embedding.");
    add_fit_transform(cls);
    cls.method(
        "get_feature_names", "self, input_features=None",
        [](qv::Args& a) {
            py::object self = a.self();
            // Before a fit the names follow the requested n_components; afterwards they follow the
            // columns really kept, which can be fewer. A request for 10 fitted on 8 rows goes from
            // ten names to seven.
            const std::size_t k = self.attr("eigvecs_").is_none() ? self.attr("n_components").cast<std::size_t>()
                                                                  : columns(self.attr("eigvecs_"));
            return prefixed_names("spe_", k);
        },
        "spe_0, spe_1, ... one per embedding column.");
    cls.build(m);
}

}  // namespace

QV_MODULE(self_module.name) {
    m.def(
        "_is_classification", "y", [](qv::Args& a) { return is_classification(a["y"]); },
        "Whether y holds class labels: at most 20 distinct values, each a whole number.");
    // Gives Python callers the same proximity computation the transformers use, including its
    // ValueError for leaf matrices of unequal tree counts.
    m.def(
        "_build_proximity", "a_leaves, b_leaves, chunk=200",
        [](qv::Args& a) {
            if (a["chunk"].cast<long>() < 1)
                qv::raise(PyExc_ValueError,
                          "chunk must be a positive row count; got " + py::repr(a["chunk"]).cast<std::string>() + ".");
            return proximity(a["a_leaves"], a["b_leaves"]);
        },
        "The forest proximity matrix (float32) of two leaf matrices of the same forest.");
    define_stretch(m);
    define_landmarks(m);
    define_spectral(m);
}

}  // namespace quorvel::data::feature_engineering::orvik::tree_ops
