// Shape transformers: GradeRatioShape (three-way against two-way products
// after whitening), MultiGradeShape (distances to class or quantile
// contexts under second- to fourth-order statistics), ContextShape (their
// softmax memberships) and TripletShape / QuadrupletShape (selected three-
// and four-way column products).
#include "prelude.hpp"

#include "native/combinations.hpp"
#include "quorvel/data/feature_engineering/orvik/common.hpp"

#include <set>

namespace quorvel::data::feature_engineering::orvik::shape {

// Builds derived columns from a feature matrix and registers five estimator classes that share one
// pattern: fit stores its choices as attributes on the Python object and transform reads them
// back, so fit must come first. The ratio transformer whitens X and divides a sum of triple
// products by a closed-form pair sum. The distance transformer groups training rows by target and
// keeps statistics per group. The membership transformer owns one of these and turns its distance
// columns into softmax shares, relying on their order of label first, grade second. The product
// transformers share one code path steered by a small constant table.
constexpr qv::ThisModule self_module{"quorvel.data.feature_engineering.orvik.shape"};

namespace {

using qv::contains;
using qv::item;

// The class is looked up when a fit needs it, not when this module loads.
py::object whitener_class() {
    return qv::import_from("quorvel.data.feature_engineering.orvik.rotation", "RotorWhitening");
}
py::handle stats() { return qv::import("scipy.stats"); }

// ---- GradeRatioShape ----

void fit_grade_ratio(py::handle self, py::handle X_in) {
    py::object X = matrix32(X_in);
    const std::size_t d = columns(X);
    self.attr("n_features_in_") = py::int_(d);
    py::object whitener = whitener_class()("regularization"_a = self.attr("regularization"));
    self.attr("whitener_") = whitener;
    whitener.attr("fit")(X);
    // The number of column triples, d(d-1)(d-2)/6: 120 for d = 10, and 0 for d below 3.
    const std::uint64_t N = qv::native::combinations::count(d, 3);
    // Seeded anew at each fit, so an integer random_state repeats the draw for the same d and
    // max_triplets. The branches that keep all triples never draw.
    py::object rng = np().attr("random").attr("RandomState")(self.attr("random_state"));
    py::object max_triplets = self.attr("max_triplets");
    auto as_matrix = [](py::handle triples) {
        return np().attr("array")(triples, "dtype"_a = "int32").attr("reshape")(-1, 3);
    };
    if (N == 0) {
        // The empty (0, 3) array sends grade_ratio into its zero branch, so with fewer than three
        // columns the output is 0.
        self.attr("triplet_indices_") = np().attr("zeros")(py::make_tuple(0, 3), "dtype"_a = "int32");
        self.attr("scale_") = py::float_(0.0);
    } else if (!qv::greater(py::int_(N), max_triplets)) {
        // With the default of 50, d = 7 gives 35 triples and keeps them all unscaled, while d = 8
        // gives 56 and is sampled.
        self.attr("triplet_indices_") = as_matrix(all_combinations(d, 3));
        self.attr("scale_") = py::float_(1.0);
    } else {
        const std::uint64_t size = requested_size(max_triplets, "max_triplets");
        // Must come before the scale is computed: a double division by zero would store infinity
        // and raise nothing.
        if (size == 0)
            qv::raise(PyExc_ZeroDivisionError,
                      "max_triplets is 0 while X has " + std::to_string(N) +
                          " column triples, so the three-way sum cannot be scaled; use 1 or more.");
        // Drawn without replacement, so no triple counts twice. The numbers are positions in the
        // sequence of all triples, which combinations_at turns into column indices.
        py::object drawn = rng.attr("choice")(N, size, "replace"_a = false);
        std::vector<std::uint64_t> positions;
        for (py::handle v : drawn) positions.push_back(v.cast<std::uint64_t>());
        self.attr("triplet_indices_") = as_matrix(combinations_at(positions, d, 3));
        // Scales the sampled sum up to an estimate of the full one: 50 drawn out of 120 gives 2.4.
        self.attr("scale_") = py::float_(double(N) / double(size));
    }
}

// E3 / (E2 + 1e-8) per row of the whitened X; E2 over every column pair as
// ((sum |w|)^2 - sum w^2) / 2, E3 over the fitted triples.
py::object grade_ratio(py::handle self, py::handle X_in) {
    require_fitted(self, "whitener_");
    py::object Xw = self.attr("whitener_").attr("transform")(matrix32(X_in));
    py::object A = np().attr("abs")(Xw);
    py::object s1 = A.attr("sum")("axis"_a = 1), s2 = (A * A).attr("sum")("axis"_a = 1);
    // For a whitened row (1, -2, 3), s1 = 6 and s2 = 14, so e2 = (36 - 14) / 2 = 11, which equals
    // 2 + 3 + 6 without a loop over pairs. Its one triple gives e3 = 6 and a ratio of about 0.545.
    py::object e2 = (s1 * s1 - s2) / py::float_(2.0);
    py::object triples = self.attr("triplet_indices_");
    py::object e3;
    if (py::len(triples) == 0) {
        e3 = np().attr("zeros")(rows(Xw));
    } else {
        py::object all = py::slice(py::none(), py::none(), py::none());
        // Picks one column per triple, giving a rows x triples matrix, so multiplying the three
        // matrices yields each triple's product.
        auto col = [&](int k) { return A[py::make_tuple(all, triples[py::make_tuple(all, k)])]; };
        e3 = (col(0) * col(1) * col(2)).attr("sum")("axis"_a = 1) * self.attr("scale_");
    }
    // The small term keeps a row of zeros from dividing by zero; e3 is 0 there too, so the ratio
    // is 0.
    py::object ratio = e3 / (e2 + py::float_(1e-08));
    return ratio.attr("reshape")(-1, 1).attr("astype")("float32");
}

void define_grade_ratio(qv::Module& m) {
    auto cls = m.cls("GradeRatioShape", estimator_bases(),
                     "Per-row ratio of summed absolute three-column products to summed absolute two-column products\n"
                     "of the whitened columns; more than max_triplets triples are sampled once at fit and rescaled.");
    cls.method("__init__", "self, max_triplets=50, regularization=1e-08, random_state=42", [](qv::Args& a) {
        store(a, {"max_triplets", "regularization", "random_state"},
              {"whitener_", "triplet_indices_", "scale_", "n_features_in_"});
    });
    cls.method(
        "fit", "self, X, y=None",
        [](qv::Args& a) {
            fit_grade_ratio(a.self(), a["X"]);
            return a.self();
        },
        "Fit the whitener and fix the column triples; y is ignored.");
    cls.method(
        "transform", "self, X", [](qv::Args& a) { return grade_ratio(a.self(), a["X"]); },
        "The (n, 1) float32 ratio column.");
    add_fit_transform(cls);
    // The output has one column whatever X holds, so the name needs no fit and input_features
    // plays no part.
    cls.method(
        "get_feature_names", "self, input_features=None",
        [](qv::Args&) { return py::list(py::make_tuple("grade_ratio")); }, "['grade_ratio'].");
    cls.build(m);
}

// ---- MultiGradeShape ----

const char* grade_name(long grade) { return grade == 2 ? "mahal" : grade == 3 ? "skew" : "kurt"; }

// The grades as listed: each of 2, 3 and 4 at most once.
std::vector<long> checked_grades(py::handle grades) {
    std::vector<long> out;
    std::set<long> seen;
    py::object listed;
    try {
        listed = py::list(py::reinterpret_borrow<py::object>(grades));
    } catch (py::error_already_set& e) {
        // A value that cannot be iterated, such as a bare 2, ends here with the first error
        // chained as the cause.
        py::raise_from(e, PyExc_TypeError,
                       ("grades must be a list drawn from 2, 3 and 4 (for example [2, 3]); got " +
                        py::repr(grades).cast<std::string>() + ".")
                           .c_str());
        throw py::error_already_set();
    }
    for (py::handle g : listed) {
        // Python and NumPy integers pass through. Others, such as 2.0 or '2', become -1 and fail
        // the range check, and True fails it as the integer 1.
        const long v = py::isinstance<py::int_>(g) || qv::truthy(np().attr("issubdtype")(
                                                          np().attr("asarray")(g).attr("dtype"), np().attr("integer")))
                           ? g.cast<long>()
                           : -1;
        if (v < 2 || v > 4 || !seen.insert(v).second)
            qv::raise(PyExc_ValueError,
                      "grades must list each of 2 (Mahalanobis), 3 (skewness) and 4 (kurtosis) at most "
                      "once; got " +
                          py::repr(grades).cast<std::string>() + ".");
        out.push_back(v);
    }
    return out;
}

// Collects the statistics that grade_distance looks up by key. The mean is stored whatever the
// grades, because each distance starts from it. It needs at least two rows, since the covariance
// divides by n - 1; fit_multi_grade skips smaller contexts.
py::dict context_record(py::handle rows_of_context, const std::vector<long>& grades, py::handle regularization) {
    py::dict record;
    record["mean"] = rows_of_context.attr("mean")("axis"_a = 0);
    const std::size_t d = columns(rows_of_context);
    for (long g : grades) {
        if (g == 2) {
            // np.cov returns a zero-dimensional array for a single column, while inv needs a
            // square matrix.
            py::object cov = np().attr("atleast_2d")(np().attr("cov")(rows_of_context, "rowvar"_a = false));
            // The added diagonal helps a singular covariance to be inverted: two identical columns
            // with covariance [[1, 1], [1, 1]] have determinant 0, and adding 0.01 makes it about
            // 0.02.
            record["cov_inv"] = np().attr("linalg").attr("inv")(cov + regularization * np().attr("eye")(d));
        } else if (g == 3) {
            record["skewness"] = stats().attr("skew")(rows_of_context, "axis"_a = 0);
        } else {
            // SciPy's default is excess kurtosis, which is 0 for a normal distribution, so such a
            // column gets no extra weight in weighted_distance.
            record["kurtosis"] = stats().attr("kurtosis")(rows_of_context, "axis"_a = 0);
        }
    }
    return record;
}

void fit_multi_grade(py::handle self, py::handle X_in, py::handle y_in) {
    py::object X = matrix32(X_in), y = np().attr("asarray")(y_in);
    // Checked before an attribute is written, so a bad list leaves the earlier fit in place.
    std::vector<long> grades = checked_grades(self.attr("grades"));
    self.attr("n_features_in_") = py::int_(columns(X));
    // a refit starts clean: no record of an earlier fit survives
    py::dict contexts;
    self.attr("contexts_") = contexts;
    py::object labels, assigned;
    if (is_classification(y)) {
        self.attr("task_") = py::str("classification");
        labels = np().attr("unique")(y);
        assigned = y;
    } else {
        self.attr("task_") = py::str("regression");
        py::object points = np().attr("linspace")(0, 100, py::object(self.attr("n_bins")) + py::int_(1));
        // Tied percentiles collapse into one edge, so there can be fewer bins than n_bins. The
        // target 0, 0, 0, 0, 10 with n_bins 2 has percentiles 0, 0, 10, which leaves edges 0 and
        // 10 and one bin.
        py::object edges = np().attr("unique")(np().attr("percentile")(y, points));
        self.attr("bin_edges_") = edges;
        py::list numbered;
        for (std::size_t c = 0; c + 1 < py::len(edges); ++c) numbered.append(py::int_(c));
        labels = numbered;
        const std::size_t count = py::len(edges);
        // The outer edges are dropped so that the maximum falls in the last bin and not beyond it.
        // Edges 0, 5, 10 leave the inner edge 5, and digitize puts 4 in bin 0 and both 5 and 10 in
        // bin 1, matching the numbered labels.
        py::object inner = count >= 2 ? py::object(edges[py::slice(1, count - 1, 1)]) : np().attr("array")(py::list());
        assigned = np().attr("digitize")(y, inner);
    }
    self.attr("context_labels_") = labels;
    for (py::handle label : labels) {
        py::object mask = qv::rich_compare(assigned, label, Py_EQ);
        // No record is stored for such a context, but its label stays in context_labels_.
        // multi_grade then fills its columns with a constant, which keeps the output width at
        // labels x grades.
        if (np().attr("count_nonzero")(mask).cast<long>() < 2) continue;
        contexts[label] = context_record(X[mask], grades, self.attr("regularization"));
    }
}

// Euclidean length of each row after stretching column j by 1 + |weight j|, so a weight never
// shrinks a column. A diff of (3, 4) without weights gives 5; with weights (1, 0) it becomes (6,
// 4) and gives about 7.21.
py::object weighted_distance(py::handle diff, py::handle weights) {
    py::object scaled = weights.is_none() ? py::reinterpret_borrow<py::object>(diff)
                                          : diff * (py::float_(1.0) + np().attr("abs")(weights));
    return np().attr("sqrt")(np().attr("sum")(scaled * scaled, "axis"_a = 1));
}

// Falls back to the plain Euclidean distance if the record lacks the statistic. That happens when
// grades gains an entry after fit, because multi_grade reads grades anew while the records hold
// what was listed at fit time.
py::object grade_distance(py::handle diff, const py::dict& record, long grade) {
    if (grade == 2) {
        if (!contains(record, "cov_inv")) return weighted_distance(diff, py::none());
        // Multiplying by diff elementwise and summing per row gives the quadratic form of each row
        // without building a rows x rows matrix.
        py::object projected = diff.attr("__matmul__")(item(record, "cov_inv"));
        return np().attr("sqrt")(np().attr("sum")(projected * diff, "axis"_a = 1));
    }
    const char* key = grade == 3 ? "skewness" : "kurtosis";
    return weighted_distance(diff, contains(record, key) ? item(record, key) : py::none());
}

py::object multi_grade(py::handle self, py::handle X_in) {
    require_fitted(self, "context_labels_");
    py::object X = matrix32(X_in);
    std::vector<long> grades = checked_grades(self.attr("grades"));
    py::dict contexts = self.attr("contexts_");
    py::list columns_out;
    // Label outside, grade inside: multi_grade_names spells out this order, and memberships
    // depends on it when it strides over the columns. A change here must be made in both.
    for (py::handle label : self.attr("context_labels_")) {
        if (!contains(contexts, label)) {
            for (std::size_t g = 0; g < grades.size(); ++g) columns_out.append(np().attr("full")(rows(X), 1000000.0));
            continue;
        }
        py::dict record = item(contexts, label);
        py::object diff = X - item(record, "mean");
        for (long g : grades) columns_out.append(grade_distance(diff, record, g));
    }
    if (!py::len(columns_out))
        qv::raise(PyExc_ValueError,
                  "MultiGradeShape has no column to return: the fit found no context (a constant "
                  "target that is not a whole number, or n_bins 0) or grades is empty. Fit on a target "
                  "with spread, with n_bins of 1 or more and at least one grade.");
    return np().attr("column_stack")(columns_out);
}

// The order must match the columns being named. With labels 0 and 1 and grades [2, 3], grade_major
// false gives mahal_ctx0, skew_ctx0, mahal_ctx1, skew_ctx1, as multi_grade stacks them.
py::list multi_grade_names(py::handle self, const char* prefix, bool grade_major) {
    std::vector<long> grades = checked_grades(self.attr("grades"));
    py::object labels = self.attr("context_labels_");
    py::list names;
    auto name = [&](long g, py::handle label) {
        names.append(py::str(std::string(prefix) + grade_name(g) + "_ctx" + py::str(label).cast<std::string>()));
    };
    if (grade_major) {
        for (long g : grades)
            for (py::handle label : labels) name(g, label);
    } else {
        for (py::handle label : labels)
            for (long g : grades) name(g, label);
    }
    return names;
}

void define_multi_grade(qv::Module& m, py::object shared_grades) {
    auto cls = m.cls("MultiGradeShape", estimator_bases(),
                     "Distances of each row to every context of the target (each class, or n_bins quantile bins):\n"
                     "Mahalanobis (grade 2), skewness-weighted (3) and kurtosis-weighted (4) Euclidean. Columns go\n"
                     "context by context, within a context in the order of grades; a context with fewer than two\n"
                     "training rows gives 1000000.0.");
    cls.method("__init__", "self, grades=?, n_bins=5, regularization=1e-08",
               [](qv::Args& a) {
                   store(a, {"grades", "n_bins", "regularization"},
                         {"context_labels_", "bin_edges_", "n_features_in_", "task_"});
                   // Each instance gets its own dict, so the records of two estimators do not mix.
                   a.self().attr("contexts_") = py::dict();
               },
               nullptr, {shared_grades});
    cls.method(
        "fit", "self, X, y",
        [](qv::Args& a) {
            fit_multi_grade(a.self(), a["X"], a["y"]);
            return a.self();
        },
        "Form the contexts from y and their statistics from X.");
    cls.method(
        "transform", "self, X", [](qv::Args& a) { return multi_grade(a.self(), a["X"]); },
        "One distance column per context and grade.");
    add_fit_transform(cls, "self, X, y");
    cls.method(
        "get_feature_names", "self",
        [](qv::Args& a) {
            require_fitted(a.self(), "context_labels_");
            return multi_grade_names(a.self(), "", false);
        },
        "'<grade>_ctx<label>' per output column (mahal, skew, kurt).");
    cls.build(m);
}

// ---- ContextShape ----

py::object memberships(py::handle self, py::handle X) {
    require_fitted(self, "shape_");
    py::object distances = self.attr("shape_").attr("transform")(X);
    // Serves as the stride through the distance columns, so grades must have the same length here
    // as in shape_.
    const std::size_t G = py::len(self.attr("grades"));
    py::list blocks;
    py::object all = py::slice(py::none(), py::none(), py::none());
    for (std::size_t g = 0; g < G; ++g) {
        // Takes columns g, g + G, g + 2G and so on, which is one grade over all contexts. With two
        // grades and three contexts, g = 0 picks columns 0, 2, 4 and g = 1 picks 1, 3, 5.
        py::object D = distances[py::make_tuple(all, py::slice(py::ssize_t(g), std::nullopt, py::ssize_t(G)))];
        py::object A = -D / self.attr("temperature");
        // Shifting by the row maximum leaves the softmax unchanged but makes the largest exponent
        // 0, so the sum below cannot underflow to 0 even if the distances are all 1000000.
        // Distances 1 and 2 at temperature 1 become 0 and -1, with shares of about 0.731 and
        // 0.269.
        A = A - A.attr("max")("axis"_a = 1, "keepdims"_a = true);
        py::object E = np().attr("exp")(A);
        blocks.append(E / E.attr("sum")("axis"_a = 1, "keepdims"_a = true));
    }
    return np().attr("hstack")(blocks);
}

void define_context_shape(qv::Module& m, py::object shared_grades) {
    auto cls = m.cls("ContextShape", estimator_bases(),
                     "Soft context memberships: per grade, the softmax over contexts of -distance / temperature of\n"
                     "the multi-grade distances; blocks in the order of grades, contexts within each block.");
    cls.method("__init__", "self, grades=?, n_bins=5, temperature=1.0",
               [](qv::Args& a) {
                   store(a, {"grades", "n_bins", "temperature"}, {"shape_"});
               },
               nullptr, {shared_grades});
    cls.method(
        "fit", "self, X, y",
        [](qv::Args& a) {
            py::object self = a.self();
            // Regularization is not passed on, so the inner estimator uses its default of 1e-08.
            // The class is fetched at call time and does not depend on the order of registration.
            py::object shape = self_module().attr("MultiGradeShape")("grades"_a = self.attr("grades"),
                                                                     "n_bins"_a = self.attr("n_bins"));
            self.attr("shape_") = shape;
            shape.attr("fit")(a["X"], a["y"]);
            return self;
        },
        "Fit a new MultiGradeShape (shape_) on X and y.");
    cls.method(
        "transform", "self, X", [](qv::Args& a) { return memberships(a.self(), a["X"]); },
        "The memberships, len(grades) x contexts columns.");
    add_fit_transform(cls, "self, X, y");
    cls.method(
        "get_feature_names", "self",
        [](qv::Args& a) {
            py::object self = a.self();
            // Answers before the fitted check, so empty grades give an empty list even on an
            // unfitted estimator.
            if (!py::len(self.attr("grades"))) return py::list();
            require_fitted(self, "shape_");
            py::object shape = self.attr("shape_");
            py::list names;
            std::vector<long> grades = checked_grades(self.attr("grades"));
            // Grade outside, label inside, the reverse of MultiGradeShape, because memberships
            // stacks one block per grade.
            for (long g : grades)
                for (py::handle label : shape.attr("context_labels_"))
                    names.append(
                        py::str(std::string("soft_") + grade_name(g) + "_ctx" + py::str(label).cast<std::string>()));
            return names;
        },
        "'soft_<grade>_ctx<label>' per output column.");
    cls.build(m);
}

// ---- TripletShape and QuadrupletShape ----

struct Order {
    const char* cls;
    const char* size;       // the size parameter
    const char* attribute;  // the fitted selection
    // Columns per product. Fit and transform must use the same value, as it is the width of a
    // stored combination.
    int order;
    long default_size;
    const char* doc;
};

void fit_products(py::handle self, py::handle X_in, const Order& o) {
    py::object X = matrix32(X_in);
    const std::size_t d = columns(X);
    self.attr("n_features_in_") = py::int_(d);
    const std::uint64_t N = qv::native::combinations::count(d, o.order);
    py::object size_param = self.attr(o.size), selection = self.attr("selection");
    // None is tested first because ordering it against a number would raise. A size equal to N
    // also keeps all. For triples, 5 columns give N = 10, below the default 50, so all are kept;
    // 10 columns give 120 and go on to the selection.
    if (size_param.is_none() || qv::equals(selection, "all") || !qv::less(size_param, py::int_(N))) {
        self.attr(o.attribute) = all_combinations(d, o.order);
        return;
    }
    const std::uint64_t size = requested_size(size_param, o.size);
    // The fixed 42 makes this choice depend on d and size but not on the values in X, unlike the
    // variance choice.
    if (qv::equals(selection, "random"))
        self.attr(o.attribute) = combinations_at(random_positions(N, size, py::int_(42)), d, o.order);
    else if (qv::equals(selection, "variance"))
        self.attr(o.attribute) = most_varied(combination_variances(X, o.order), d, o.order, size);
    else
        refuse_selection(selection, o.size);
}

void define_products(qv::Module& m, const Order& o) {
    auto cls = m.cls(o.cls, estimator_bases(), o.doc);
    const std::string init =
        std::string("self, ") + o.size + "=" + std::to_string(o.default_size) + ", selection='variance'";
    // The lambdas outlive this call, so they capture o by value; its pointers refer to string
    // literals and stay valid.
    cls.method("__init__", init.c_str(), [o](qv::Args& a) {
        store(a, {o.size, "selection"}, {o.attribute, "n_features_in_"});
    });
    cls.method(
        "fit", "self, X, y=None",
        [o](qv::Args& a) {
            fit_products(a.self(), a["X"], o);
            return a.self();
        },
        "Choose the column combinations (all, random with seed 42, or largest product variance); y is ignored.");
    cls.method(
        "transform", "self, X",
        [o](qv::Args& a) {
            require_fitted(a.self(), o.attribute);
            return combination_products(matrix32(a["X"]), a.self().attr(o.attribute), o.order);
        },
        "The float32 product of each selected combination, left to right.");
    add_fit_transform(cls);
    cls.method(
        "get_feature_names", "self, input_features=None",
        [o](qv::Args& a) {
            py::object self = a.self();
            require_fitted(self, o.attribute);
            return combination_names(self.attr(o.attribute), a["input_features"], self.attr("n_features_in_"));
        },
        "The input names of each combination joined by '*' (default x0, x1, ...).");
    cls.build(m);
}

constexpr Order kTriplet{"TripletShape",
                         "max_triplets",
                         "triplet_indices_",
                         3,
                         50,
                         "Products X_i * X_j * X_k of selected column triples (i < j < k)."};
constexpr Order kQuadruplet{"QuadrupletShape",
                            "max_quadruplets",
                            "quad_indices_",
                            4,
                            30,
                            "Products X_i * X_j * X_k * X_l of selected column quadruples (i < j < k < l)."};

}  // namespace

QV_MODULE(self_module.name) {
    py::list shared_grades;  // one default list, shared as a def's default would be
    shared_grades.append(py::int_(2));
    define_multi_grade(m, shared_grades);
    // A second list, so an in-place change to the MultiGradeShape default does not reach this one.
    py::list context_grades;
    context_grades.append(py::int_(2));
    define_context_shape(m, context_grades);
    define_products(m, kTriplet);
    define_products(m, kQuadruplet);
    define_grade_ratio(m);
}

}  // namespace quorvel::data::feature_engineering::orvik::shape
