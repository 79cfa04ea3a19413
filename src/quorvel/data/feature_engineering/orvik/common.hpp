// What the orvik transformers share: numpy and the estimator bases, the
// conversion of inputs to single-precision matrices, constructor storage,
// fit_transform, the fitted-state check, the choice of column combinations
// ("all", "random", "variance") with its native product kernels, the
// class-label tests and the one-tree CatBoost dump.
#pragma once

#include "prelude.hpp"

#include "native/combinations.hpp"
#include "runtime/imports.hpp"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace quorvel::data::feature_engineering::orvik {

using Floats = py::array_t<float, py::array::c_style | py::array::forcecast>;
using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;
using Indices = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

using qv::np;

// BaseEstimator then TransformerMixin, the bases of every transformer here.
inline py::tuple estimator_bases() {
    return py::make_tuple(qv::import_from("sklearn.base", "BaseEstimator"),
                          qv::import_from("sklearn.base", "TransformerMixin"));
}

inline std::string shape_text(py::handle array) { return py::str(array.attr("shape")).cast<std::string>(); }

// numpy.asarray(X, dtype=float32) (a copy only where a conversion needs one).
inline py::object float32(py::handle X) { return np().attr("asarray")(X, "dtype"_a = "float32"); }

// X as a two-dimensional float32 matrix; anything else is refused with the
// shape it has and the way to a matrix.
inline py::object matrix32(py::handle X, const char* argument = "X") {
    py::object a = float32(X);
    if (a.attr("ndim").cast<int>() != 2)
        qv::raise(PyExc_ValueError,
                  std::string(argument) + " must be a two-dimensional matrix (rows x columns); got shape " +
                      shape_text(a) +
                      ". Pass a single column as X.reshape(-1, 1) and a single row as X.reshape(1, -1).");
    return a;
}

inline std::size_t rows(py::handle matrix) { return py::len(matrix); }
inline std::size_t columns(py::handle matrix) { return matrix.attr("shape")[py::int_(1)].cast<std::size_t>(); }

// Stores every constructor parameter under its own name, unchanged, then
// sets the fitted attributes to None.
inline void store(qv::Args& a, std::initializer_list<const char*> params,
                  std::initializer_list<const char*> fitted = {}) {
    py::object self = a.self();
    for (const char* p : params) self.attr(p) = a[p];
    for (const char* f : fitted) self.attr(f) = py::none();
}

// fit(X, y) followed by transform(X) on the object fit returned.
inline void add_fit_transform(qv::ClassBuilder& cls, const char* params = "self, X, y=None") {
    cls.method(
        "fit_transform", params,
        [](qv::Args& a) { return a.self().attr("fit")(a["X"], a["y"]).attr("transform")(a["X"]); },
        "Fit on X (and y), then transform the same X.");
}

// Refuses a call that needs the fitted attribute `attr` while it is None.
inline void require_fitted(py::handle self, const char* attr) {
    if (!self.attr(attr).is_none()) return;
    std::string cls = py::str(py::type::handle_of(self).attr("__name__")).cast<std::string>();
    qv::raise(qv::import_from("sklearn.exceptions", "NotFittedError"),
              "This " + cls + " instance is not fitted yet (" + attr + " is None); call fit first.");
}

// ---- combinations of columns ----

inline py::list combination_tuples(const std::vector<std::int64_t>& flat, int order) {
    py::list out;
    for (std::size_t i = 0; i < flat.size(); i += std::size_t(order)) {
        py::tuple t(order);
        for (int k = 0; k < order; ++k) t[std::size_t(k)] = py::int_(flat[i + std::size_t(k)]);
        out.append(t);
    }
    return out;
}

// Every combination of `order` columns out of d, in lexicographic order.
inline py::list all_combinations(std::size_t d, int order) {
    std::vector<std::uint64_t> positions(qv::native::combinations::count(d, order));
    for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = i;
    return combination_tuples(qv::native::combinations::at_positions(d, order, positions), order);
}

// The size parameter as a count: an integer of at least 0.
inline std::uint64_t requested_size(py::handle size, const char* name) {
    py::object as_int;
    try {
        as_int = qv::steal_checked(PyNumber_Index(size.ptr()));
    } catch (py::error_already_set& e) {
        py::raise_from(
            e, PyExc_TypeError,
            (std::string(name) + " must be a whole number or None; got " + py::repr(size).cast<std::string>() + ".")
                .c_str());
        throw py::error_already_set();
    }
    if (qv::less(as_int, py::int_(0)))
        qv::raise(PyExc_ValueError, std::string(name) +
                                        " must be 0 or more (0 selects nothing, None keeps every combination); got " +
                                        py::repr(size).cast<std::string>() + ".");
    return as_int.cast<std::uint64_t>();
}

// `size` distinct enumeration positions out of `population`, in draw order,
// from a private RandomState(seed): numpy's own draw, the caller's global
// generator untouched.
inline std::vector<std::uint64_t> random_positions(std::uint64_t population, std::uint64_t size, py::handle seed) {
    py::object rng = np().attr("random").attr("RandomState")(seed);
    py::object drawn = rng.attr("choice")(population, size, "replace"_a = false);
    std::vector<std::uint64_t> out;
    for (py::handle v : drawn) out.push_back(v.cast<std::uint64_t>());
    return out;
}

// The population variances of every combination's product column of the
// float32 matrix X, in enumeration order, computed without the GIL.
inline std::vector<double> combination_variances(py::handle X, int order) {
    Floats a = Floats::ensure(X);
    const std::size_t n = std::size_t(a.shape(0)), d = std::size_t(a.shape(1));
    py::gil_scoped_release unlocked;
    return qv::native::combinations::variances(a.data(), n, d, order);
}

// The `size` combinations of largest product variance, the smallest of
// them first; NaN variances rank lowest.
inline py::list most_varied(const std::vector<double>& variances, std::size_t d, int order, std::uint64_t size) {
    std::vector<std::uint64_t> keep = qv::native::combinations::largest(variances, size);
    return combination_tuples(qv::native::combinations::at_positions(d, order, keep), order);
}

inline py::list combinations_at(const std::vector<std::uint64_t>& positions, std::size_t d, int order) {
    return combination_tuples(qv::native::combinations::at_positions(d, order, positions), order);
}

// The selection modes; an unknown one is refused when a choice is needed.
inline void refuse_selection(py::handle selection, const char* size_name) {
    qv::raise(PyExc_ValueError, "selection must be 'all', 'random' or 'variance'; got " +
                                    py::repr(selection).cast<std::string>() + ". It is needed because " + size_name +
                                    " is below the number of candidate combinations.");
}

// The float32 product columns of the listed combinations of X, one column
// each, left to right; the columns are checked against X.
inline py::object combination_products(py::handle X, py::handle combos, int order) {
    Floats a = Floats::ensure(X);
    const std::size_t n = std::size_t(a.shape(0)), d = std::size_t(a.shape(1));
    const std::size_t m = py::len(combos);
    std::vector<std::int64_t> flat;
    flat.reserve(m * std::size_t(order));
    for (py::handle c : combos) {
        py::tuple t = py::tuple(py::reinterpret_borrow<py::object>(c));
        if (py::len(t) != std::size_t(order))
            qv::raise(PyExc_ValueError, "each combination must hold " + std::to_string(order) +
                                            " column positions; got " + py::repr(c).cast<std::string>() + ".");
        for (py::handle v : t) flat.push_back(v.cast<std::int64_t>());
    }
    for (std::int64_t v : flat)
        if (v < 0 || std::size_t(v) >= d)
            qv::raise(PyExc_IndexError, "column " + std::to_string(v) + " is out of bounds for a matrix of " +
                                            std::to_string(d) + " columns; transform needs the columns seen by fit.");
    Floats out({n, m});
    float* o = out.mutable_data();
    {
        py::gil_scoped_release unlocked;
        if (m) qv::native::combinations::products(a.data(), n, d, flat.data(), m, order, o);
    }
    return out;
}

// Names of combinations: the base names joined by "*".
inline py::list combination_names(py::handle combos, py::handle input_features, py::handle n_features) {
    py::list base;
    if (input_features.is_none()) {
        const std::size_t d = n_features.cast<std::size_t>();
        for (std::size_t i = 0; i < d; ++i) base.append(py::str("x" + std::to_string(i)));
    } else {
        base = py::list(py::reinterpret_borrow<py::object>(input_features));
    }
    py::list out;
    for (py::handle c : combos) {
        std::string name;
        bool first = true;
        for (py::handle i : c) {
            if (!first) name += "*";
            name += py::str(base[i]).cast<std::string>();
            first = false;
        }
        out.append(py::str(name));
    }
    return out;
}

// Whether a target counts as class labels for the boosted trees: at most
// 20 distinct values (kept as documented: no whole-number test here).
inline bool few_distinct(py::handle y) { return py::len(np().attr("unique")(y)) <= 20; }

// The splits of the first tree of a one-off CatBoost oblivious model fitted
// on (X, y) with `settings`: the model goes through a temporary JSON dump
// that is removed whether saving or reading succeeded or not.
inline py::list first_tree_splits(py::handle X, py::handle y, const py::dict& settings) {
    py::handle catboost = qv::import("catboost");
    py::object model =
        qv::call_kw(catboost.attr(few_distinct(y) ? "CatBoostClassifier" : "CatBoostRegressor"), settings);
    model.attr("fit")(X, y);
    py::object tmp = qv::import("tempfile").attr("NamedTemporaryFile")("suffix"_a = ".json", "delete"_a = false);
    py::object path = tmp.attr("name");
    tmp.attr("close")();
    auto remove = [&path] {
        py::handle os = qv::import("os");
        if (qv::truthy(os.attr("path").attr("exists")(path))) os.attr("remove")(path);
    };
    py::object document;
    try {
        model.attr("save_model")(path, "format"_a = "json");
        document = qv::with_open(path, "r", py::dict("encoding"_a = "utf-8"),
                                 [](py::handle f) { return qv::import("json").attr("load")(f); });
    } catch (...) {
        remove();
        throw;
    }
    remove();
    return py::list(qv::item(qv::item(document, "oblivious_trees")[py::int_(0)], "splits"));
}

// Whether a target holds class labels: at most 20 distinct values, each a
// whole number (booleans included). A target that is not numeric is refused.
inline bool is_classification(py::handle y) {
    py::object values = np().attr("unique")(y);
    if (py::len(values) > 20) return false;
    const std::string kind = py::str(values.attr("dtype").attr("kind")).cast<std::string>();
    if (kind == "b" || kind == "i" || kind == "u") return true;
    if (kind != "f")
        qv::raise(PyExc_TypeError,
                  "y must hold numbers (class labels as whole numbers, or a continuous target); got "
                  "values of dtype " +
                      py::str(values.attr("dtype")).cast<std::string>() + ". Encode text labels as integers first.");
    py::object finite = np().attr("isfinite")(values);
    if (!qv::truthy(finite.attr("all")())) return false;
    return qv::truthy(qv::rich_compare(values, np().attr("trunc")(values), Py_EQ).attr("all")());
}

}  // namespace quorvel::data::feature_engineering::orvik
