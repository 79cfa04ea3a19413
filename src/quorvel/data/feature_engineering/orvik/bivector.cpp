// Products of pairs of columns: BivectorFeatures (all, seeded random or most
// varied pairs), SymmetricBivector (every pair and the squares),
// SelectiveBivector (the pairs a caller names) and WedgeBivector (pairs
// weighted by the sine of the angle between the two fitted columns).
#include "prelude.hpp"

#include "quorvel/data/feature_engineering/orvik/common.hpp"

#include <cmath>

namespace quorvel::data::feature_engineering::orvik::bivector {

namespace {

using qv::equals;
using qv::truthy;

// The combination order handed to the shared helpers in common.hpp, which also handle longer
// combinations.
constexpr int kPair = 2;

// ---- BivectorFeatures ----

// The kept pairs of a d-column fit, by the first rule that applies.
void choose_pairs(py::handle self, py::handle X, std::size_t d) {
    // The tests that keep everything come first, so selection only has to be a known mode when
    // pairs must be dropped. For d = 4, P is 6: max_features=6 keeps all six pairs, while 5 goes
    // on to the choice below.
    py::object max_features = self.attr("max_features"), selection = self.attr("selection");
    const std::uint64_t P = qv::native::combinations::count(d, kPair);
    if (max_features.is_none() || equals(selection, "all") || !qv::less(max_features, py::int_(P))) {
        self.attr("pair_indices_") = all_combinations(d, kPair);
        return;
    }
    // A negative max_features is below P and so gets this far; requested_size refuses it, along
    // with values that are not whole numbers. A size of 0 is valid and selects no pair.
    const std::uint64_t size = requested_size(max_features, "max_features");
    if (equals(selection, "random")) {
        // a private generator seeded 42: the same pairs at every fit, the global stream untouched
        self.attr("pair_indices_") = combinations_at(random_positions(P, size, py::int_(42)), d, kPair);
    } else if (equals(selection, "variance")) {
        // One variance per candidate pair, kept or not, in the order of all_combinations. For d =
        // 3 that is (0,1), (0,2), (1,2); variances 5, 1, 3 with size 2 keep (1,2) and then (0,1),
        // the smaller of the kept ones first. The ranking uses the doubles, and only the stored
        // copy is rounded to float32.
        std::vector<double> variances = combination_variances(X, kPair);
        py::list stored;
        for (double v : variances) stored.append(np().attr("float32")(v));
        self.attr("pair_variances_") = stored;
        self.attr("pair_indices_") = most_varied(variances, d, kPair, size);
    } else {
        refuse_selection(selection, "max_features");
    }
}

void define_bivector_features(qv::Module& m) {
    auto cls = m.cls("BivectorFeatures", estimator_bases(),
                     "Products of pairs of columns, B_ij = X_i * X_j for i < j: all pairs, a seeded random draw\n"
                     "or the pairs whose products vary most on the fitting rows.");
    // Parameters are stored unchecked and unchanged, as scikit-learn's get_params and clone
    // expect; max_features and selection are examined in fit. The None in pair_indices_ is what
    // require_fitted tests.
    cls.method("__init__", "self, max_features=None, selection='all'", [](qv::Args& a) {
        store(a, {"max_features", "selection"}, {"pair_indices_", "n_features_in_", "pair_variances_"});
    });
    cls.method(
        "fit", "self, X, y=None",
        [](qv::Args& a) {
            // The conversion comes before any attribute is written, so an input that is not
            // two-dimensional is refused with the earlier fitted state intact.
            py::object self = a.self(), X = matrix32(a["X"]);
            const std::size_t d = columns(X);
            self.attr("n_features_in_") = py::int_(d);
            choose_pairs(self, X, d);
            return self;
        },
        "Learn n_features_in_ and the kept pairs (pair_indices_) from X; y is ignored.");
    cls.method(
        "transform", "self, X",
        [](qv::Args& a) {
            require_fitted(a.self(), "pair_indices_");
            // Pair positions are checked against the width of this X, so a matrix too narrow for a
            // kept pair raises IndexError before the native kernel reads it.
            return combination_products(matrix32(a["X"]), a.self().attr("pair_indices_"), kPair);
        },
        "The float32 product of each kept pair, one column per pair in the order of pair_indices_.");
    add_fit_transform(cls);
    cls.method(
        "get_feature_names", "self, input_features=None",
        [](qv::Args& a) {
            py::object self = a.self();
            require_fitted(self, "pair_indices_");
            // Names are looked up by column position: pair (0, 2) becomes 'x0*x2' by default. A
            // given input_features must therefore follow the column order of the fitted matrix.
            return combination_names(self.attr("pair_indices_"), a["input_features"], self.attr("n_features_in_"));
        },
        "One name per kept pair, 'a*b' from input_features (default x0, x1, ...).");
    // This hands out the stored list itself, not a copy, so editing the result also changes what
    // transform computes.
    cls.method(
        "get_pair_indices", "self", [](qv::Args& a) { return a.self().attr("pair_indices_"); },
        "The kept pairs themselves (pair_indices_), None before fit.");
    cls.build(m);
}

// ---- SymmetricBivector ----

py::object symmetric_transform(py::handle self, py::handle X_in) {
    // The column count is all that fit learns; the pairs are rebuilt from it on each call, which
    // keeps the output layout fixed by d and the two switches.
    require_fitted(self, "n_features_in_");
    py::object X = matrix32(X_in);
    const std::size_t d = self.attr("n_features_in_").cast<std::size_t>();
    py::list blocks;
    if (truthy(self.attr("include_linear"))) blocks.append(X);
    py::list pairs = all_combinations(d, kPair);
    // A square is the pair (i, i) run through the same product kernel, appended after the cross
    // pairs. With d = 3 and both switches on, the output has 3 input columns, 3 cross products and
    // 3 squares, in that order.
    if (truthy(self.attr("include_squares")))
        for (std::size_t i = 0; i < d; ++i) pairs.append(py::make_tuple(i, i));
    if (py::len(pairs)) blocks.append(combination_products(X, pairs, kPair));
    // One fitted column gives no cross pair, so with both switches off there is no block, and
    // numpy's hstack does not accept an empty list.
    if (!py::len(blocks))
        qv::raise(PyExc_ValueError,
                  "SymmetricBivector has no column to return: fitted on " + std::to_string(d) +
                      " column(s) with include_squares and include_linear both False. Switch one of them on.");
    return np().attr("hstack")(blocks);
}

void define_symmetric(qv::Module& m) {
    auto cls = m.cls("SymmetricBivector", estimator_bases(),
                     "Every product of two distinct columns, then every square, optionally after the input columns.");
    cls.method("__init__", "self, include_squares=True, include_linear=False", [](qv::Args& a) {
        store(a, {"include_squares", "include_linear"}, {"n_features_in_"});
    });
    cls.method(
        "fit", "self, X, y=None",
        [](qv::Args& a) {
            a.self().attr("n_features_in_") = py::int_(columns(matrix32(a["X"])));
            return a.self();
        },
        "Learn the column count; y is ignored.");
    cls.method(
        "transform", "self, X", [](qv::Args& a) { return symmetric_transform(a.self(), a["X"]); },
        "[X if include_linear] + x_i*x_j (i < j) + [x_i**2 if include_squares], float32.");
    add_fit_transform(cls);
    cls.build(m);
}

// ---- SelectiveBivector ----

// Pairs as named, negative positions counting from the last column.
py::object selective_transform(py::handle self, py::handle X_in) {
    // Only pairs is needed here, not a fitted state: a transformer whose pairs were named can
    // transform without fit.
    py::object pairs = self.attr("pairs");
    if (pairs.is_none()) qv::raise(PyExc_ValueError, "Must set pairs before transform");
    py::object X = matrix32(X_in);
    // The width comes from the matrix at hand, so -1 means the last column of this X.
    const std::int64_t d = std::int64_t(columns(X));
    py::list resolved;
    for (py::handle pair : pairs) {
        py::tuple t = py::tuple(py::reinterpret_borrow<py::object>(pair));
        if (py::len(t) != 2)
            qv::raise(PyExc_ValueError,
                      "each pair must hold two column positions; got " + py::repr(pair).cast<std::string>() + ".");
        std::int64_t i = t[0].cast<std::int64_t>(), j = t[1].cast<std::int64_t>();
        // With d = 5, -1 becomes 4. A position of -6 becomes -1, still negative, and
        // combination_products refuses it with IndexError. Order and repeated pairs are kept as
        // named.
        if (i < 0) i += d;
        if (j < 0) j += d;
        resolved.append(py::make_tuple(i, j));
    }
    return combination_products(X, resolved, kPair);
}

void define_selective(qv::Module& m) {
    auto cls =
        m.cls("SelectiveBivector", estimator_bases(), "Products of the column pairs a caller names, in their order.");
    cls.method("__init__", "self, pairs=None", [](qv::Args& a) { store(a, {"pairs"}, {"n_features_in_"}); });
    cls.method(
        "set_pairs", "self, pairs",
        [](qv::Args& a) {
            // Nothing is checked here; the shape and range of the pairs are tested when transform
            // reads them.
            a.self().attr("pairs") = a["pairs"];
            return a.self();
        },
        "Replace the pairs; returns the transformer.");
    cls.method(
        "fit", "self, X, y=None",
        [](qv::Args& a) {
            py::object self = a.self();
            const std::size_t d = columns(matrix32(a["X"]));
            self.attr("n_features_in_") = py::int_(d);
            // Filling pairs here lets transform work without a caller's list; pairs that were
            // named are left as they are.
            if (self.attr("pairs").is_none()) self.attr("pairs") = all_combinations(d, kPair);
            return self;
        },
        "Learn the column count; without pairs, take every pair (i, j), i < j.");
    cls.method(
        "transform", "self, X", [](qv::Args& a) { return selective_transform(a.self(), a["X"]); },
        "x_i * x_j for each pair (i, j), float32.");
    add_fit_transform(cls);
    cls.build(m);
}

// ---- WedgeBivector ----

py::list wedge_pairs(py::handle self, py::handle X, std::size_t d) {
    // Any one of these three conditions keeps every pair, and then neither the seed nor the size
    // is examined. Past this test size is below P, which a draw without replacement relies on.
    py::object max_features = self.attr("max_features"), selection = self.attr("selection");
    const std::uint64_t P = qv::native::combinations::count(d, kPair);
    if (max_features.is_none() || !qv::less(max_features, py::int_(P)) || equals(selection, "all"))
        return all_combinations(d, kPair);
    const std::uint64_t size = requested_size(max_features, "max_features");
    py::object rng =
        np().attr("random").attr("RandomState")(self.attr("random_state"));  // checks the seed in either mode
    if (equals(selection, "variance")) return most_varied(combination_variances(X, kPair), d, kPair, size);
    // any other selection draws at random
    py::object drawn = rng.attr("choice")(P, size, "replace"_a = false);
    // The drawn numbers are positions in the enumeration of all pairs, and their draw order
    // becomes the order of the output columns. A fresh generator per fit means an integer
    // random_state repeats the same pairs.
    std::vector<std::uint64_t> positions;
    for (py::handle v : drawn) positions.push_back(v.cast<std::uint64_t>());
    return combinations_at(positions, d, kPair);
}

// sin of the angle between the raw fitted columns of each pair, in double.
py::object sine_weights(py::handle X, py::handle pairs) {
    // The c_style array type guarantees row-major storage, so x[r * d + i] below is row r of
    // column i.
    Doubles cols = Doubles::ensure(np().attr("asarray")(X, "dtype"_a = "float64"));
    const std::size_t n = std::size_t(cols.shape(0)), d = std::size_t(cols.shape(1));
    const double* x = cols.data();
    py::list weights;
    for (py::handle pair : pairs) {
        const std::size_t i = pair[py::int_(0)].cast<std::size_t>(), j = pair[py::int_(1)].cast<std::size_t>();
        // a and b gather the squared lengths of the two columns and c their dot product; the
        // columns are not centred first.
        double a = 0, b = 0, c = 0;
        for (std::size_t r = 0; r < n; ++r) {
            const double fi = x[r * d + i], fj = x[r * d + j];
            a += fi * fi;
            b += fj * fj;
            c += fi * fj;
        }
        // The sine is sqrt(a*b - c*c) / sqrt(a*b). Columns (1, 0) and (1, 1) give a = 1, b = 2, c
        // = 1, so g = 1 and the weight is about 0.707. For parallel columns rounding can push g
        // just below zero, and the clamp keeps the root from turning into NaN. The 1e-10 makes an
        // all-zero column weigh 0 instead of dividing 0 by 0.
        const double g = a * b - c * c;
        weights.append(std::sqrt(g < 0.0 ? 0.0 : g) / (std::sqrt(a * b) + 1e-10));
    }
    return np().attr("asarray")(weights, "dtype"_a = "float32");
}

void define_wedge(qv::Module& m) {
    auto cls = m.cls("WedgeBivector", estimator_bases(),
                     "Pairwise products X_i * X_j scaled by sin(angle between columns i and j of the fitting data).");
    cls.method("__init__", "self, max_features=None, selection='variance', random_state=42", [](qv::Args& a) {
        store(a, {"max_features", "selection", "random_state"}, {"pair_indices_", "sin_weights_", "n_features_in_"});
    });
    cls.method(
        "fit", "self, X, y=None",
        [](qv::Args& a) {
            py::object self = a.self(), X = matrix32(a["X"]);
            const std::size_t d = columns(X);
            self.attr("n_features_in_") = py::int_(d);
            // The same list feeds both attributes, so weight p belongs to pair p; transform
            // depends on that alignment, and a change to one must be matched in the other.
            py::list pairs = wedge_pairs(self, X, d);
            self.attr("pair_indices_") = pairs;
            self.attr("sin_weights_") = sine_weights(X, pairs);
            return self;
        },
        "Learn the kept pairs and their sine weights from X; y is ignored.");
    cls.method(
        "transform", "self, X",
        [](qv::Args& a) {
            py::object self = a.self();
            require_fitted(self, "pair_indices_");
            py::object products = combination_products(matrix32(a["X"]), self.attr("pair_indices_"), kPair);
            // Broadcasting applies one weight to each column: a row of products (2, 3) with
            // weights (0.5, 1) becomes (1, 3). The weights stay those of the fitting data,
            // whatever X is passed, and being float32 they keep the result float32.
            return products * self.attr("sin_weights_");
        },
        "(x_i * x_j) * sin_weights_[p] for each kept pair p, float32.");
    add_fit_transform(cls);
    cls.method(
        "get_feature_names", "self, input_features=None",
        [](qv::Args& a) {
            py::object self = a.self();
            require_fitted(self, "pair_indices_");
            py::list names;
            // Names are built from column positions, so pair (0, 2) gives 'wedge_f0^f2', in the
            // same order as the output columns.
            for (py::handle p : self.attr("pair_indices_"))
                names.append(py::str("wedge_f" + py::str(p[py::int_(0)]).cast<std::string>() + "^f" +
                                     py::str(p[py::int_(1)]).cast<std::string>()));
            return names;
        },
        "wedge_f<i>^f<j> for each kept pair.");
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.data.feature_engineering.orvik.bivector") {
    // The package entry binds these four classes by name, and the pipeline steps refer to two of
    // them the same way, so a renamed class must be renamed there too.
    define_bivector_features(m);
    define_symmetric(m);
    define_selective(m);
    define_wedge(m);
}

}  // namespace quorvel::data::feature_engineering::orvik::bivector
