// Rotations of the column space: RotorWhitening (centre, rotate onto the
// principal axes, scale each to unit variance) and TreeRotor (an orthogonal
// matrix learned from the splits of one boosted oblivious tree).
#include "prelude.hpp"

#include "quorvel/data/feature_engineering/orvik/common.hpp"

namespace quorvel::data::feature_engineering::orvik::rotation {

// Learns linear maps of the column space and applies them by matrix product. The whitening path
// centres X, takes a singular value decomposition and folds rotation and scaling into one matrix
// that transform, distance and inverse_transform share. The rotor path writes the splits of a
// boosted tree as a matrix with one marked column per row, and solves an orthogonal Procrustes
// problem between it and its sign pattern. Fitted state is kept as attributes of the Python
// object, so fit comes before transform. Loading the module records whether torch could be
// imported, which the rotor's constructor reads when no device is given.
constexpr qv::ThisModule self_module{"quorvel.data.feature_engineering.orvik.rotation"};

namespace {

using qv::truthy;

py::object linalg() { return np().attr("linalg"); }

// ---- RotorWhitening ----

void identity_whitening(py::handle self, std::size_t d) {
    // Fallback for a decomposition that does not converge: with identity matrices, whiten just
    // subtracts mean_.
    self.attr("components_") = np().attr("eye")(d);
    self.attr("scale_") = np().attr("ones")(d);
    self.attr("transform_matrix_") = np().attr("eye")(d);
}

// With fewer rows than columns the decomposition keeps its full d x d right
// basis, so the directions the rows do not span get variance 0 (scale
// 1/sqrt(regularization)) and every transform has d columns.
void fit_whitening(py::handle self, py::handle X_in) {
    py::object X = np().attr("asarray")(X_in, "dtype"_a = "float64");
    if (X.attr("ndim").cast<int>() != 2)
        qv::raise(PyExc_ValueError, "X must be a two-dimensional matrix (rows x columns); got shape " + shape_text(X) +
                                        ". Pass a single column as X.reshape(-1, 1).");
    const std::size_t n = rows(X), d = columns(X);
    py::object mean = X.attr("mean")("axis"_a = 0);
    // Stored before the decomposition, so the fallback path also leaves a usable mean_ behind.
    self.attr("mean_") = mean;
    py::object centred = X - mean;
    py::tuple usv;
    try {
        // The reduced form returns min(n, d) right vectors, too few when n < d: 3 rows of 5
        // columns would give 3 directions instead of 5. With n >= d it already gives all d, and
        // skips building an n x n left matrix.
        usv = linalg().attr("svd")(centred, "full_matrices"_a = n < d);
    } catch (py::error_already_set& e) {
        // Only a failed decomposition falls back to the identity; other Python errors go on to the
        // caller.
        if (!e.matches(linalg().attr("LinAlgError"))) throw;
        identity_whitening(self, d);
        return;
    }
    // The third result holds the right vectors as rows; transposed, each column of components is
    // one principal direction.
    py::object S = usv[1], components = usv[2].attr("T");
    py::object variances = np().attr("zeros")(d);
    const std::size_t k = py::len(S);
    // A squared singular value over n - 1 is the variance along that direction: 6 with 10 rows
    // gives 36 / 9 = 4. Taking at least 2 for n keeps the divisor at 1 for a single row. Entries
    // from k on stay 0.
    variances[py::slice(0, k, 1)] = S * S / py::float_(double(std::max<std::size_t>(n, 2) - 1));
    // The regularization is added under the root, so at the default 1e-08 a direction of zero
    // variance gets the finite scale 10000, and one of variance 4 gets about 0.5.
    py::object scale = py::float_(1.0) / np().attr("sqrt")(variances + self.attr("regularization"));
    self.attr("components_") = components;
    self.attr("scale_") = scale;
    // Broadcasting multiplies column j by scale[j], the same as V times a diagonal matrix without
    // building one.
    self.attr("transform_matrix_") = components * scale;
}

py::object whiten(py::handle self, py::handle X) {
    require_fitted(self, "mean_");
    // Shared by transform and distance. Subtracting the float64 mean lifts the float32 input to
    // float64 for the product.
    return (float32(X) - self.attr("mean_")).attr("__matmul__")(self.attr("transform_matrix_"));
}

void define_whitening(qv::Module& m) {
    auto cls =
        m.cls("RotorWhitening", estimator_bases(),
              "Whitening along the principal axes: X' = (X - mean) V diag(1 / sqrt(variance + regularization)).\n"
              "Fits in float64 and returns float64; fewer rows than columns complete the basis with\n"
              "zero-variance directions, so transform always returns one column per input column.");
    cls.method("__init__", "self, regularization=1e-08", [](qv::Args& a) {
        store(a, {"regularization"}, {"mean_", "components_", "scale_", "transform_matrix_"});
    });
    cls.method(
        "fit", "self, X, y=None",
        [](qv::Args& a) {
            fit_whitening(a.self(), a["X"]);
            return a.self();
        },
        "Learn mean_, components_, scale_ and transform_matrix_ from X; y is ignored.");
    cls.method(
        "transform", "self, X", [](qv::Args& a) { return whiten(a.self(), a["X"]); },
        "(float32(X) - mean_) @ transform_matrix_, float64.");
    add_fit_transform(cls);
    cls.method(
        "inverse_transform", "self, X_whitened",
        [](qv::Args& a) {
            py::object self = a.self();
            require_fitted(self, "transform_matrix_");
            // Computed anew at each call from the fitted matrix. The steps of whiten are undone in
            // reverse: first the matrix, then the mean is added back.
            py::object back = linalg().attr("pinv")(self.attr("transform_matrix_"));
            return py::reinterpret_borrow<py::object>(a["X_whitened"]).attr("__matmul__")(back) + self.attr("mean_");
        },
        "X_whitened @ pinv(transform_matrix_) + mean_.");
    cls.method(
        "distance", "self, X",
        [](qv::Args& a) {
            py::object w = whiten(a.self(), a["X"]);
            // Each whitened axis is measured in standard deviations, so a row two deviations out
            // along one axis and at the mean on the others has a distance of about 2.
            return np().attr("sqrt")(np().attr("sum")(w * w, "axis"_a = 1));
        },
        "The Euclidean length of each whitened row: its Mahalanobis distance from the fitted mean.");
    cls.method(
        "get_rotation_matrix", "self", [](qv::Args& a) { return a.self().attr("components_"); },
        "components_ itself (None before fit).");
    cls.build(m);
}

// ---- TreeRotor ----

py::object resolved_device(py::handle device) {
    if (truthy(device)) return py::reinterpret_borrow<py::object>(device);
    py::module_ mod = self_module();
    // The flag is tested first because the torch attribute is set only when the import succeeded.
    if (truthy(mod.attr("_HAS_TORCH")) && truthy(mod.attr("torch").attr("cuda").attr("is_available")()))
        return py::str("cuda");
    return py::str("cpu");
}

// The sign pattern of each row's dominant entry; with fewer rows than
// columns both matrices are completed by unit rows of unused columns.
void extract_rotation(py::handle self, py::handle W_in) {
    py::object W = np().attr("asarray")(W_in, "dtype"_a = "float64");
    const std::size_t d = self.attr("n_features_").cast<std::size_t>();
    const std::size_t s = rows(W);
    py::object target = np().attr("zeros_like")(W);
    py::set used;
    for (std::size_t i = 0; i < s; ++i) {
        py::object row = W[py::int_(i)];
        // argmax takes the first of equal magnitudes, so an all-zero row picks column 0.
        py::object dominant = np().attr("argmax")(np().attr("abs")(row));
        py::object value = row[dominant];
        // Zero counts as positive, so each target row has exactly one entry of 1 or -1: [0.2,
        // -0.9, 0.1] becomes [0, -1, 0].
        double sign = value.cast<double>() > 0 ? 1.0 : (value.cast<double>() < 0 ? -1.0 : 1.0);
        target[py::make_tuple(i, dominant)] = sign;
        // Rows may share a dominant column, so the set can hold fewer than s entries.
        used.add(dominant.attr("__int__")());
    }
    py::object W_ext = W, target_ext = target;
    if (s < d) {
        py::list fill;
        py::object eye = np().attr("eye")(d);
        // At most s columns are used, so at least d - s are free and the reshape below gets its
        // full count. With d=4 and two rows both led by column 1, the unit rows of columns 0 and 2
        // are added and column 3 gets none.
        for (std::size_t c = 0; c < d && py::len(fill) < d - s; ++c)
            if (!used.contains(py::int_(c))) fill.append(eye[py::int_(c)]);
        py::object completion = np().attr("array")(fill).attr("reshape")(d - s, d);
        // The same rows go under both matrices, so the completion asks for those axes to stay
        // where they are.
        W_ext = np().attr("vstack")(py::make_tuple(W, completion));
        target_ext = np().attr("vstack")(py::make_tuple(target, completion));
    } else {
        // With enough rows only the first d count: of 4 rows over 3 columns the fourth is dropped.
        W_ext = W[py::slice(0, d, 1)];
        target_ext = target[py::slice(0, d, 1)];
    }
    py::object R;
    try {
        // Item 0 is the orthogonal R that brings W_ext @ R closest to target_ext in the
        // least-squares sense; the scale in item 1 is not needed.
        R = qv::import_from("scipy.linalg", "orthogonal_procrustes")(W_ext, target_ext)[py::int_(0)];
    } catch (py::error_already_set& e) {
        // Ordinary exceptions, a missing scipy among them, give the identity rotation; a
        // KeyboardInterrupt is not an Exception and passes through.
        if (!e.matches(PyExc_Exception)) throw;
        R = np().attr("eye")(d);
    }
    // Set before the angle is attempted, so a failure there still leaves the rotation in place.
    self.attr("rotation_matrix_") = R;
    try {
        // The logarithm of a rotation is skew-symmetric, with the angles in its entries. Half of L
        // - L.T removes any rounding asymmetry, and the norm of the strict upper triangle gives
        // one unsigned size: a 30 degree turn in the plane has a single entry of size pi/6 there,
        // hence 30.
        py::object L = qv::import_from("scipy.linalg", "logm")(R);
        py::object A = np().attr("real")((L - L.attr("T")) / py::float_(2.0));
        py::object upper = A[np().attr("triu_indices")(d, 1)];
        self.attr("rotation_angle_") =
            py::float_(np().attr("linalg").attr("norm")(upper).cast<double>() * 180.0 / M_PI);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        self.attr("rotation_angle_") = py::float_(0.0);
    }
}

void fit_rotor(py::handle self, py::handle X_in, py::handle y_in) {
    py::object X = matrix32(X_in), y = np().attr("asarray")(y_in);
    const std::size_t d = columns(X);
    // extract_rotation reads n_features_ for d, so it must be set before the call at the end.
    self.attr("n_features_") = py::int_(d);
    py::dict settings("iterations"_a = self.attr("n_trees"), "depth"_a = self.attr("depth"), "learning_rate"_a = 0.1,
                      "verbose"_a = false, "random_seed"_a = 42);
    py::list splits = first_tree_splits(X, y, settings);
    // One row per split with a 1 at the feature it tests: splits on features 2 and 0 of three give
    // [0, 0, 1] and [1, 0, 0].
    py::object W = np().attr("zeros")(py::make_tuple(py::len(splits), d));
    for (std::size_t k = 0; k < py::len(splits); ++k)
        W[py::make_tuple(k, qv::item(splits[k], "float_feature_index"))] = 1.0;
    // Called through the Python object, so an override in a subclass takes effect.
    self.attr("_extract_rotation_from_weights")(W);
}

void define_tree_rotor(qv::Module& m) {
    auto cls = m.cls("TreeRotor", estimator_bases(),
                     "An orthogonal rotation of the columns learned from the splits of one boosted oblivious tree\n"
                     "(CatBoost) by orthogonal Procrustes; transform returns X @ rotation_matrix_ in float64.");
    cls.method("__init__", "self, depth=4, n_trees=1, epochs=200, lr=0.01, device=None", [](qv::Args& a) {
        py::object self = a.self();
        self.attr("depth") = a["depth"];
        self.attr("n_trees") = a["n_trees"];
        self.attr("epochs") = a["epochs"];
        self.attr("lr") = a["lr"];
        // Settled at construction, so the attribute holds a concrete device even when None was
        // passed.
        self.attr("device") = resolved_device(a["device"]);
        for (const char* f : {"model_", "rotation_matrix_", "rotation_angle_", "n_features_"})
            self.attr(f) = py::none();
    });
    cls.method(
        "fit", "self, X, y",
        [](qv::Args& a) {
            fit_rotor(a.self(), a["X"], a["y"]);
            return a.self();
        },
        "Train one CatBoost oblivious tree on (X, y) and learn the rotation from its splits.");
    cls.method(
        "transform", "self, X",
        [](qv::Args& a) {
            require_fitted(a.self(), "rotation_matrix_");
            return matrix32(a["X"]).attr("__matmul__")(a.self().attr("rotation_matrix_"));
        },
        "X @ rotation_matrix_, float64.");
    add_fit_transform(cls, "self, X, y");
    cls.method(
        "get_rotation_matrix", "self", [](qv::Args& a) { return a.self().attr("rotation_matrix_"); },
        "rotation_matrix_ itself (None before fit).");
    cls.method(
        "get_rotation_angle", "self", [](qv::Args& a) { return a.self().attr("rotation_angle_"); },
        "rotation_angle_ in degrees (None before fit).");
    cls.method(
        "_extract_rotation_from_weights", "self, W", [](qv::Args& a) { extract_rotation(a.self(), a["W"]); },
        "Set rotation_matrix_ and rotation_angle_ from a split matrix W of n_features_ columns.");
    cls.build(m);
}

// torch is optional: the rotor only asks it whether CUDA is there.
void import_torch(qv::Module& m) {
    // The flag turns true only after both imports succeed. An ImportError just turns it off, while
    // other errors stop the module from loading.
    try {
        m.set("torch", py::reinterpret_borrow<py::object>(qv::import("torch")));
        m.set("nn", py::reinterpret_borrow<py::object>(qv::import("torch.nn")));
        m.set("_HAS_TORCH", py::bool_(true));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        m.set("_HAS_TORCH", py::bool_(false));
    }
}

}  // namespace

// Registered under the name self_module carries, so resolved_device looks in the module where
// import_torch left its attributes.
QV_MODULE(self_module.name) {
    import_torch(m);
    define_whitening(m);
    define_tree_rotor(m);
}

}  // namespace quorvel::data::feature_engineering::orvik::rotation
