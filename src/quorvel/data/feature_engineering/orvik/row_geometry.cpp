// Row geometry transformers: CoordinationDensity (Gaussian kernel density
// against a seeded reference subsample of the training rows) and
// BladeSpectrum (grade-1 to grade-3 energies of each row's nearest training
// rows in whitened space).
#include "prelude.hpp"

#include "native/combinations.hpp"
#include "native/neighbourhood.hpp"
#include "quorvel/data/feature_engineering/orvik/common.hpp"

#include <algorithm>
#include <cmath>

namespace quorvel::data::feature_engineering::orvik::row_geometry {

namespace {

namespace kernels = qv::native::neighbourhood;

// Describes rows by where they lie among stored training rows. The density path draws a reference
// subsample and a kernel width in fit, then scores each row against that subsample. The blade path
// whitens the training rows and indexes them in fit; its transform looks up each row's neighbours
// and passes them, with one shared sample of neighbour triples, to a native kernel. The kernels
// work on raw pointers with the interpreter lock released, so arrays are converted and allocated
// beforehand. Both keep their fitted state on the Python object and need fit before transform.
py::object whitener_class() {
    return qv::import_from("quorvel.data.feature_engineering.orvik.rotation", "RotorWhitening");
}

// ---- CoordinationDensity ----

double kernel_width(py::handle bandwidth, py::handle ref) {
    // The type is tested first, so a number or an array is never compared with the text.
    if (py::isinstance<py::str>(bandwidth) && qv::equals(bandwidth, "median")) {
        Floats r = Floats::ensure(ref);
        const std::size_t m = std::size_t(r.shape(0)), d = std::size_t(r.shape(1));
        // A median of 2 gives a width of 2 / 1.1774, about 1.70. The 1e-08 floor keeps the width
        // above zero even when the median is 0, as it is for identical reference rows.
        double median;
        {
            // No Python object may be touched until this block ends; r keeps the memory behind the
            // pointer alive meanwhile.
            py::gil_scoped_release unlocked;
            median = kernels::median_distance(r.data(), m, d);
        }
        // at distance `median` a reference row weighs exactly 0.5
        return std::max(median / std::sqrt(2.0 * std::log(2.0)), 1e-08);
    }
    try {
        return qv::as_float(bandwidth).cast<double>();
    } catch (py::error_already_set& e) {
        // Sets the new ValueError with the conversion error as its cause; the throw that follows
        // carries it out through C++.
        py::raise_from(e, PyExc_ValueError,
                       ("bandwidth must be 'median' or a number (or a text spelling one); got " +
                        py::repr(bandwidth).cast<std::string>() + ".")
                           .c_str());
        throw py::error_already_set();
    }
}

void fit_density(py::handle self, py::handle X_in) {
    py::object X = matrix32(X_in);
    const std::size_t n = rows(X);
    // A new generator for each fit, so an integer random_state draws the same rows again from the
    // same number of rows.
    py::object rng = np().attr("random").attr("RandomState")(self.attr("random_state"));
    // Drawing without replacement cannot exceed the row count: n_reference=500 on 120 rows takes
    // all 120, in shuffled order.
    py::object m = np().attr("minimum")(self.attr("n_reference"), n);
    py::object drawn = rng.attr("choice")(n, m, "replace"_a = false);
    // The native kernels receive just a pointer and the two sizes, so the rows must lie one after
    // another in memory.
    py::object ref = np().attr("ascontiguousarray")(X[drawn]);
    self.attr("X_ref_") = ref;
    // With 'median' the width comes from the drawn reference rows, not from the whole of X, so it
    // depends on random_state too.
    self.attr("sigma_") = py::float_(kernel_width(self.attr("bandwidth"), ref));
}

py::object density(py::handle self, py::handle X_in) {
    require_fitted(self, "X_ref_");
    require_fitted(self, "sigma_");
    Floats X = Floats::ensure(matrix32(X_in)), ref = Floats::ensure(self.attr("X_ref_"));
    const std::size_t n = std::size_t(X.shape(0)), d = std::size_t(X.shape(1)), m = std::size_t(ref.shape(0));
    // The kernel takes a single d for both matrices, so a different width would make it step
    // through the reference rows wrongly.
    if (std::size_t(ref.shape(1)) != d)
        qv::raise(PyExc_ValueError, "X has " + std::to_string(d) + " columns but the density was fitted on " +
                                        std::to_string(ref.shape(1)) +
                                        "; pass the columns seen by fit, in that order.");
    const double sigma = self.attr("sigma_").cast<double>();
    const bool log_density = qv::truthy(self.attr("log_density"));
    // Allocated while the lock is still held, since creating an array needs the interpreter.
    Floats out({n, std::size_t{1}});
    float* o = out.mutable_data();
    {
        py::gil_scoped_release unlocked;
        kernels::kernel_density(X.data(), n, d, ref.data(), m, sigma, log_density, o);
    }
    return out;
}

void define_density(qv::Module& m) {
    auto cls = m.cls("CoordinationDensity", estimator_bases(),
                     "Per-row Gaussian kernel density: the mean RBF similarity to a seeded reference subsample of the\n"
                     "training rows (log(density + 1e-10) by default). The width is set from the median reference\n"
                     "distance unless bandwidth gives one.");
    cls.method("__init__", "self, bandwidth='median', n_reference=500, log_density=True, random_state=42",
               [](qv::Args& a) {
                   store(a, {"bandwidth", "n_reference", "log_density", "random_state"}, {"X_ref_", "sigma_"});
               });
    cls.method(
        "fit", "self, X, y=None",
        [](qv::Args& a) {
            fit_density(a.self(), a["X"]);
            return a.self();
        },
        "Draw the reference rows (X_ref_) and set the kernel width (sigma_); y is ignored.");
    cls.method(
        "transform", "self, X", [](qv::Args& a) { return density(a.self(), a["X"]); },
        "The (n, 1) float32 density column.");
    add_fit_transform(cls);
    cls.method(
        "get_feature_names", "self, input_features=None",
        [](qv::Args&) { return py::list(py::make_tuple("coord_density")); }, "['coord_density'].");
    cls.build(m);
}

// ---- BladeSpectrum ----

void fit_blade(py::handle self, py::handle X_in) {
    py::object X = matrix32(X_in);
    const std::size_t n = rows(X);
    py::object whitener = whitener_class()("regularization"_a = self.attr("regularization"));
    self.attr("whitener_") = whitener;
    whitener.attr("fit")(X);
    py::object train = whitener.attr("transform")(X);
    // The index returns row positions only; the kernel needs these coordinates to look the
    // neighbours up, so they must be the same rows, in the same order, as the index was fitted on.
    self.attr("X_train_w_") = train;
    // The extra one leaves room for the row itself, which a training row finds at distance 0. The
    // cap is needed because the index cannot return more rows than it holds: 10 neighbours on 8
    // rows give k=8.
    py::object k = np().attr("minimum")(py::object(self.attr("n_neighbors")) + py::int_(1), n);
    py::object index =
        qv::import_from("sklearn.neighbors", "NearestNeighbors")("n_neighbors"_a = k, "algorithm"_a = "auto");
    self.attr("nn_") = index.attr("fit")(train);
}

// The sampled neighbour triples (positions within a row's neighbour list)
// and the factor that scales their sum to all triples.
std::pair<std::vector<std::int64_t>, double> sampled_triples(py::handle self, py::handle rng, std::size_t k) {
    const std::uint64_t total = qv::native::combinations::count(k, 3);
    // Fewer than three neighbours form no triple. This returns before max_triplets is read, so its
    // value does not matter here.
    if (total == 0) return {{}, 0.0};
    const std::uint64_t wanted = requested_size(self.attr("max_triplets"), "max_triplets");
    const std::uint64_t size = std::min<std::uint64_t>(wanted, total);
    // Stops a division by zero in the scale computed below.
    if (size == 0)
        qv::raise(PyExc_ZeroDivisionError,
                  "max_triplets is 0 while each row has " + std::to_string(total) +
                      " neighbour triples, so the grade-3 energy cannot be scaled; use max_triplets of 1 or more.");
    // Draws ranks among all triples, without replacement so none is counted twice; at_positions
    // then turns the ranks into positions in the neighbour list.
    py::object drawn = rng.attr("choice")(total, size, "replace"_a = false);
    std::vector<std::uint64_t> positions;
    for (py::handle v : drawn) positions.push_back(v.cast<std::uint64_t>());
    // With 11 neighbours there are 165 triples; a sample of 50 gets the factor 165 / 50 = 3.3,
    // which estimates the full sum from the sampled one.
    return {qv::native::combinations::at_positions(k, 3, positions), double(total) / double(size)};
}

py::object blade(py::handle self, py::handle X_in) {
    require_fitted(self, "whitener_");
    py::object X = matrix32(X_in);
    // Built anew at each call, so an integer random_state gives the same triples for the same k.
    py::object rng = np().attr("random").attr("RandomState")(self.attr("random_state"));
    py::object Xw = self.attr("whitener_").attr("transform")(X);
    Doubles train = Doubles::ensure(self.attr("X_train_w_"));
    const std::size_t n_train = std::size_t(train.shape(0)), d = std::size_t(train.shape(1));
    // Worked out again from the current n_neighbors and passed to the query, so a change to that
    // parameter after fit takes effect without refitting.
    py::object k_query = np().attr("minimum")(py::object(self.attr("n_neighbors")) + py::int_(1), n_train);
    // Without distances, kneighbors returns one (n, k) array of training row positions, nearest
    // first.
    Indices neighbours = Indices::ensure(
        self.attr("nn_").attr("kneighbors")(Xw, "n_neighbors"_a = k_query, "return_distance"_a = false));
    const std::size_t n = std::size_t(neighbours.shape(0)), k = std::size_t(neighbours.shape(1));
    // One sample serves all rows, since a triple holds places in the neighbour list and not row
    // numbers: places 0, 2 and 5 mean each row's nearest, third and sixth neighbour.
    auto [triples, scale] = sampled_triples(self, rng, k);
    // The eight columns must match the names in get_feature_names, in number and order.
    Floats out({n, std::size_t{8}});
    float* o = out.mutable_data();
    {
        py::gil_scoped_release unlocked;
        // The triples lie flat, three entries each, so their count is the length over 3; with no
        // triples it is 0 and the scale is 0 too.
        kernels::blade_spectrum(train.data(), n_train, d, neighbours.data(), n, k, triples.data(), triples.size() / 3,
                                scale, o);
    }
    return out;
}

void define_blade(qv::Module& m) {
    auto cls = m.cls("BladeSpectrum", estimator_bases(),
                     "The blade-energy spectrum of each row's nearest training rows in whitened space: summed lengths\n"
                     "(E1), parallelogram areas (E2) and sampled parallelepiped volumes (E3), their shares, the slope\n"
                     "of the log shares over the grade and the dominant grade.");
    cls.method("__init__", "self, n_neighbors=10, max_triplets=50, regularization=1e-08, random_state=42",
               [](qv::Args& a) {
                   store(a, {"n_neighbors", "max_triplets", "regularization", "random_state"},
                         {"whitener_", "nn_", "X_train_w_"});
               });
    cls.method(
        "fit", "self, X, y=None",
        [](qv::Args& a) {
            fit_blade(a.self(), a["X"]);
            return a.self();
        },
        "Fit the whitener and the neighbour index on X; y is ignored.");
    cls.method(
        "transform", "self, X", [](qv::Args& a) { return blade(a.self(), a["X"]); },
        "The (n, 8) float32 spectrum, columns as get_feature_names.");
    add_fit_transform(cls);
    cls.method(
        "get_feature_names", "self, input_features=None",
        [](qv::Args&) {
            py::list names;
            // The order must follow that in which the native kernel fills each output row; nothing
            // here checks it.
            for (const char* s : {"bs_E1", "bs_E2", "bs_E3", "bs_lam1", "bs_lam2", "bs_lam3", "bs_alpha", "bs_kstar"})
                names.append(py::str(s));
            return names;
        },
        "The eight column names.");
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.data.feature_engineering.orvik.row_geometry") {
    define_density(m);
    define_blade(m);
}

}  // namespace quorvel::data::feature_engineering::orvik::row_geometry
