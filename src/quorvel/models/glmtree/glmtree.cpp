// The GLM tree: the marginal linear model xLinearRegression, the engine
// GLMTree (growth, split search, prediction, decision paths and rules,
// interpretation) and the public QvGLMTreeRegressor and QvGLMTreeClassifier.
// The simplified split search runs natively (native/glm_split) with the
// GIL released; the estimator-based search and the leaf models are
// scikit-learn's.
#include "prelude.hpp"
#include "quorvel/models/glmtree/estimator_steps.hpp"
#include "quorvel/models/glmtree/interpretation.hpp"
#include "quorvel/models/labels.hpp"
#include "quorvel/models/glmtree/glmtree_docs.hpp"
#include "quorvel/models/seeded_numpy.hpp"

#include "native/glm_split.hpp"
#include "runtime/imports.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace quorvel::models::glmtree::glmtree {

// Grows a binary tree whose leaves carry linear models, and serves it to Python as estimator
// classes. A fit validates the data, picks the features to search, then pops pending nodes from a
// stack: each is either cut in two by the best-scoring feature or closed with a leaf model, and
// its record goes into the tree_ dictionary. Prediction flattens those records into an array for
// the native router. Steps such as the root fit, leaf fit and loss are looked up on self, so the
// regressor and classifier supply their own. Names like check_array are read from the module at
// call time, so the module must bind them before the classes are built.
constexpr qv::ThisModule self_module{"quorvel.models.glmtree.glmtree"};

namespace {

namespace split = qv::native::glm_split;

using qv::contains;
using qv::item;
using qv::truthy;

using F64 = py::array_t<double, py::array::c_style | py::array::forcecast>;
using I64 = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

// Serves three purposes: it keeps probabilities away from 0 and 1 before a logarithm, keeps a
// constant column's deviation from being a zero divisor, and is the least gain a split needs on
// top of min_impurity_decrease.
constexpr double kEpsilon = 1e-07;
// Marks a node without a split, whose gain then becomes minus infinity, and leaves a leaf's
// clipping range open on both sides.
constexpr double kInf = std::numeric_limits<double>::infinity();

using qv::np;
// The F64 type forces a C-ordered buffer, which the row-major indexing further down (row * columns
// + column) relies on. A Fortran-ordered or integer input is converted here.
F64 floats(py::handle values) { return F64(np().attr("asarray")(values, "dtype"_a = "float64")); }
// Turns an n x 1 target into n plain values, so both target shapes pass the one-value-per-row
// checks.
F64 flat_floats(py::handle values) { return F64(np().attr("ravel")(floats(values))); }
I64 integers(py::handle values) { return I64(np().attr("asarray")(values, "dtype"_a = "int64")); }
py::slice all() { return py::slice(py::none(), py::none(), py::none()); }

bool is_regressor(py::handle self) { return truthy(qv::import_from("sklearn.base", "is_regressor")(self)); }
// Both conditions count. A classifier keeps the engine's default simplified=True, yet goes through
// the estimator-based search because it is not a regressor.
bool simplified_path(py::handle self) { return truthy(self.attr("simplified")) && is_regressor(self); }

py::list to_list(const std::vector<std::int64_t>& values) {
    py::list out;
    for (std::int64_t v : values) out.append(py::int_(v));
    return out;
}

py::list to_list(const std::vector<double>& values) {
    py::list out;
    for (double v : values) out.append(py::float_(v));
    return out;
}

// Copies the values into C++ memory, so they can be read while the GIL is released and no longer
// depend on the Python object.
std::vector<std::int64_t> int_vector(py::handle values) {
    I64 a = I64(np().attr("ravel")(integers(values)));
    return std::vector<std::int64_t>(a.data(), a.data() + a.size());
}

// One node's arrays as the kernel reads them; the arrays stay owned here.
struct NodeArrays {
    F64 x, y, w;
    // The result points into x, y and w and owns nothing, so this NodeArrays must outlive every
    // use of the Node made from it.
    split::Node node() const {
        return {x.data(), y.data(), w.data(), static_cast<std::size_t>(x.shape(0)),
                static_cast<std::size_t>(x.ndim() == 2 ? x.shape(1) : 0)};
    }
};

// Converts and checks one node's data before any raw pointer is taken from it. The kernel receives
// a single row count, that of node_x, so a shorter y or weight array would be read past its end.
NodeArrays node_arrays(py::handle node_x, py::handle node_y, py::handle node_sw) {
    NodeArrays out{floats(node_x), flat_floats(node_y), flat_floats(node_sw)};
    if (out.x.ndim() != 2)
        qv::raise(PyExc_ValueError, "node_x must be two-dimensional (rows, features), got " +
                                        std::to_string(out.x.ndim()) + " dimension(s)");
    if (out.y.size() != out.x.shape(0) || out.w.size() != out.x.shape(0))
        qv::raise(PyExc_ValueError, "node_y and node_sw must hold one value per row of node_x (" +
                                        std::to_string(out.x.shape(0)) + "), got " + std::to_string(out.y.size()) +
                                        " and " + std::to_string(out.w.size()));
    return out;
}

// The column order is a contract: screen_features sorts by column 2, and node_split reads
// position, feature, impurity, left, right and threshold from columns 0 to 5. search_rows writes
// the same layout for the native search.
py::object split_row(const split::SplitRow& r) {
    py::array_t<double> out(6);
    double* o = out.mutable_data();
    o[0] = r.position;
    o[1] = r.feature;
    o[2] = r.impurity;
    o[3] = r.left;
    o[4] = r.right;
    o[5] = r.threshold;
    return out;
}

// The custom split points of one feature (the entry of split_custom).
std::vector<double> custom_points_of(py::handle self, py::handle feature) {
    // split_custom is indexed by the feature itself, and the entry is flattened, so a single
    // number counts as a list of one point.
    F64 points = flat_floats(item(self.attr("split_custom"), feature));
    return std::vector<double>(points.data(), points.data() + points.size());
}

// ---- xLinearRegression ----

py::tuple validated_xy(py::handle self, py::handle X, py::handle y) {
    // validate_data also records the number of columns on the estimator, which marginal_predict
    // later checks against. multi_output lets a two-dimensional y through, so the caller has to
    // refuse more than one column itself.
    return qv::import_from("sklearn.utils.validation", "validate_data")(self, X, y, "y_numeric"_a = true,
                                                                         "multi_output"_a = true);
}

// The weights of the rows of X as float64: one finite number per row, or one
// number for every row; anything else is a ValueError saying what to pass.
F64 row_weights(py::handle sample_weight, py::ssize_t rows) {
    py::object given = py::reinterpret_borrow<py::object>(sample_weight);
    // A single number is spread over the rows: 2.0 with three rows becomes [2.0, 2.0, 2.0]. This
    // happens before check_array, so the number gets the same finiteness check as a full array.
    if (np().attr("ndim")(given).cast<int>() == 0) given = np().attr("full")(rows, given, "dtype"_a = "float64");
    py::object w = qv::import_from("sklearn.utils", "check_array")(given, "ensure_2d"_a = false, "dtype"_a = "float64",
                                                                    "input_name"_a = "sample_weight");
    F64 weights(w);
    // An n x 1 array is refused here too, unlike the node weights in node_arrays, which are
    // flattened first.
    if (weights.ndim() != 1 || weights.shape(0) != rows)
        qv::raise(PyExc_ValueError, "sample_weight has shape " + py::repr(w.attr("shape")).cast<std::string>() +
                                        " for " + std::to_string(rows) +
                                        " rows of X; pass one weight per row, or one number for every row.");
    return weights;
}

// Gets the slopes and offsets from the native kernel, then derives the intercept from them. The
// shape of y and the presence of weights decide the shapes of coef_ and intercept_, which
// marginal_predict has to undo.
py::object marginal_fit(qv::Args& a) {
    py::object self = a.self();
    py::tuple xy = validated_xy(self, a["X"], a["y"]);
    F64 X = floats(xy[0]), y = floats(xy[1]);
    const bool two_dimensional = y.ndim() == 2;
    // The kernel reads y as n consecutive values. With one column the buffer has just that layout;
    // with two, the values of both targets would be interleaved.
    if (two_dimensional && y.shape(1) != 1)
        qv::raise(PyExc_ValueError, "y must hold one target, got " + std::to_string(y.shape(1)) +
                                        " columns; fit one xLinearRegression per target");
    const std::size_t n = static_cast<std::size_t>(X.shape(0)), d = static_cast<std::size_t>(X.shape(1));
    F64 weights;
    const bool weighted = !a.is_none("sample_weight");
    if (weighted)
        weights = row_weights(a["sample_weight"], X.shape(0));
    const bool fit_intercept = truthy(self.attr("fit_intercept"));
    py::array_t<double> coef(static_cast<py::ssize_t>(d)), x_offset(static_cast<py::ssize_t>(d));
    double y_offset = 0;
    {
        // Everything the kernel needs is a buffer held by a local array or a plain number, and
        // those locals outlive the block, so other Python threads may run meanwhile. A null weight
        // pointer stands for an unweighted fit.
        py::gil_scoped_release released;
        split::marginal_slopes(X.data(), y.data(), weighted ? weights.data() : nullptr, n, d, fit_intercept,
                               coef.mutable_data(), x_offset.mutable_data(), &y_offset);
    }
    // Kept as documented: an unweighted one-column y gives a 1 x d row of slopes.
    py::object slopes = coef;
    // The shapes that result: a flat y gives slopes (d,) and a float intercept; an n x 1 y without
    // weights gives (1, d) and a one-element intercept; an n x 1 y with weights gives (d,) and a
    // one-element intercept. Only the second case makes predict return a column.
    if (two_dimensional && !weighted) slopes = coef.attr("reshape")(1, static_cast<py::ssize_t>(d));
    self.attr("coef_") = slopes;
    if (!fit_intercept) {
        self.attr("intercept_") = py::float_(0.0);
    } else {
        double dot = 0;
        // The intercept makes the model pass through the offsets. With x offsets (1, 2), slopes
        // (3, 0.5) and y offset 10, the dot product is 4 and the intercept 6.
        for (std::size_t j = 0; j < d; ++j) dot += x_offset.data()[j] * coef.data()[j];
        py::object intercept = py::float_(y_offset - dot);
        if (two_dimensional) intercept = np().attr("array")(py::make_tuple(intercept));
        self.attr("intercept_") = intercept;
    }
    return self;
}

// X @ coef_ + intercept_ over X checked against the fitted width (a row
// of slopes gives one column).
py::object marginal_predict(qv::Args& a) {
    py::object self = a.self();
    qv::module_attr(self_module, "check_is_fitted")(self);
    py::list sparse;
    for (const char* format : {"csr", "csc", "coo"}) sparse.append(format);
    py::object validate = qv::import_from("sklearn.utils.validation", "validate_data");
    // reset=false compares the width of X with the one stored by the fit instead of storing a new
    // one, so a wrong column count fails here and not in the matrix product.
    py::object X = validate(self, a["X"], "accept_sparse"_a = sparse, "reset"_a = false);
    py::object coef = self.attr("coef_");
    // A (1, d) row of slopes becomes (d, 1), so that the product with an n x d input yields n x 1.
    if (py::int_(coef.attr("ndim")).cast<int>() != 1) coef = coef.attr("T");
    return py::object(X.attr("__matmul__")(coef)) + self.attr("intercept_");
}

void build_marginal(qv::Module& m) {
    auto cls = m.cls(
        "xLinearRegression",
        py::make_tuple(qv::module_attr(self_module, "RegressorMixin"), qv::module_attr(self_module, "BaseEstimator")),
        docs::kMarginal);
    cls.method("__init__", "self, *, fit_intercept=True, copy_X=True", [](qv::Args& a) {
        a.self().attr("fit_intercept") = a["fit_intercept"];
        a.self().attr("copy_X") = a["copy_X"];
    });
    cls.method("fit", "self, X, y, sample_weight=None", marginal_fit,
               "Fit the marginal slopes of X on y (weights normalised to sum 1). Returns self.");
    cls.method("predict", "self, X", marginal_predict,
               "X @ coef_ + intercept_ (one column for the row of slopes of a one-column y).");
    cls.build(m);
}

// ---- split positions and scoring ----

py::object get_split_position(qv::Args& a) {
    py::object self = a.self();
    F64 sorted = flat_floats(a["sorted_feature"]);
    const std::size_t n = py::len(a["sorted_indice"]);
    // The kernel reads the first n values of sorted_feature, where n comes from sorted_indice. A
    // longer sorted_feature is accepted, a shorter one would be read past its end.
    if (static_cast<std::size_t>(sorted.size()) < n)
        qv::raise(PyExc_ValueError, "sorted_feature holds " + std::to_string(sorted.size()) +
                                        " values, fewer than the " + std::to_string(n) + " places of sorted_indice");
    // Custom points replace the grid altogether; min_samples_leaf and n_split_grid are not
    // consulted on this branch.
    if (!self.attr("split_custom").is_none()) {
        std::vector<double> points = custom_points_of(self, a["feature_indice"]);
        return to_list(split::custom_positions(sorted.data(), n, points.data(), points.size()));
    }
    return to_list(split::grid_positions(sorted.data(), n, self.attr("min_samples_leaf").cast<std::int64_t>(),
                                         a["n_split_grid"].cast<std::int64_t>()));
}

// Scores all given positions in one native call and returns two lists, left and right, parallel to
// split_position. Places and positions are copied into vectors first, so the kernel works without
// the GIL.
py::object evaluate_splits_simplified(qv::Args& a) {
    NodeArrays arrays = node_arrays(a["node_x"], a["node_y"], a["node_sw"]);
    std::vector<std::int64_t> places = int_vector(a["sorted_indice"]), positions = int_vector(a["split_position"]);
    split::Node node = arrays.node();
    if (places.size() != node.n)
        qv::raise(PyExc_ValueError, "sorted_indice must order all " + std::to_string(node.n) + " rows of node_x, got " +
                                        std::to_string(places.size()));
    // Repeated positions and the two ends pass: for five rows, 0, 2, 2, 5 is accepted, while 3, 2
    // fails at place 1. An empty list passes as well and gives two empty lists. evaluate_split is
    // stricter and refuses the ends.
    for (std::size_t k = 0; k < positions.size(); ++k)
        if (positions[k] < 0 || static_cast<std::size_t>(positions[k]) > node.n ||
            (k > 0 && positions[k] < positions[k - 1]))
            qv::raise(PyExc_ValueError, "split_position must ascend within 0.." + std::to_string(node.n) +
                                            "; position " + std::to_string(positions[k]) + " at place " +
                                            std::to_string(k) + " does not");
    std::vector<double> left(positions.size()), right(positions.size());
    {
        py::gil_scoped_release released;
        split::simplified_impurities(node, places.data(), positions.data(), positions.size(), left.data(),
                                     right.data());
    }
    return py::make_tuple(to_list(left), to_list(right));
}

// A side whose fit failed: a constant model (the logit of the clipped mean
// share for a classifier, the mean for a regressor).
void constant_side(py::handle self, py::handle y_side) {
    // Writes the constant model straight into the shared base_estimator, so that
    // _evaluate_estimator can score it like a fitted one.
    py::object estimator = self.attr("base_estimator");
    const double mean = py::float_(np().attr("mean")(y_side)).cast<double>();
    const auto width = self.attr("n_features_in_").cast<py::ssize_t>();
    if (is_regressor(self)) {
        estimator.attr("coef_") = np().attr("zeros")(width);
        estimator.attr("intercept_") = py::float_(mean);
        return;
    }
    // Without the clip a side of one class would take the logarithm of zero or divide by zero. A
    // mean of 0 becomes 1e-07, which gives an intercept of about -16.1.
    const double p = std::min(std::max(mean, kEpsilon), 1 - kEpsilon);
    // One row of width slopes is the shape scikit-learn's binary logistic model keeps, whereas the
    // regressor's slopes above are flat.
    estimator.attr("coef_") = np().attr("zeros")(py::make_tuple(1, width));
    estimator.attr("intercept_") = py::float_(std::log(p / (1 - p)));
}

// Refits base_estimator in place on one side and returns its loss there. Whatever the last call
// fitted stays in base_estimator, so nothing may count on it still holding the root model after a
// search of this kind.
double side_impurity(py::handle self, py::handle x, py::handle y, py::handle w) {
    py::object estimator = self.attr("base_estimator");
    try {
        estimator.attr("fit")(x, y, w);
    } catch (py::error_already_set& e) {
        // Ordinary errors, such as a side with a single class, fall back to the constant model.
        // KeyboardInterrupt and SystemExit do not derive from Exception and go on to the caller.
        if (!e.matches(PyExc_Exception)) throw;
        constant_side(self, y);
    }
    // Scoring stands outside the try block, so an error raised by the loss is reported and not
    // taken for a failed fit.
    return py::float_(self.attr("_evaluate_estimator")(estimator, x, np().attr("ravel")(y), w)).cast<double>();
}

// Fits the base estimator twice per position, once for each side, which makes this search far more
// costly than the native one; the cost grows with positions times features.
py::object evaluate_splits_estimator(qv::Args& a) {
    py::object self = a.self(), node_x = a["node_x"], node_y = a["node_y"], node_sw = a["node_sw"];
    py::object places = integers(a["sorted_indice"]);
    py::list left, right;
    for (auto position : a["split_position"]) {
        const auto at = py::int_(py::reinterpret_borrow<py::object>(position)).cast<py::ssize_t>();
        // A position counts the rows on the left in feature order. With places [4, 0, 2] and
        // position 1, the left side is row 4 and the right side rows 0 and 2.
        py::object rows_left = item(places, py::slice(py::none(), py::int_(at), py::none()));
        py::object rows_right = item(places, py::slice(py::int_(at), py::none(), py::none()));
        left.append(py::float_(side_impurity(self, item(node_x, rows_left), item(node_y, rows_left),
                                             item(node_sw, rows_left))));
        right.append(py::float_(side_impurity(self, item(node_x, rows_right), item(node_y, rows_right),
                                              item(node_sw, rows_right))));
    }
    return py::make_tuple(left, right);
}

// ---- split selection and screening ----

py::object evaluate_split(qv::Args& a) {
    // Scores one feature in one node: sort the rows by the feature, ask for candidate positions,
    // score both sides of each, and let the kernel pick the best. Positions and scores are
    // obtained through self, so a subclass may override either step, and their results are checked
    // before the kernel sees them.
    py::object self = a.self(), feature = a["feature_indice"];
    NodeArrays arrays = node_arrays(a["node_x"], a["node_y"], a["node_sw"]);
    split::Node node = arrays.node();
    const std::size_t column = py::int_(feature).cast<std::size_t>();
    if (column >= node.d)
        qv::raise(PyExc_IndexError, "feature " + std::to_string(column) + " is out of range for " +
                                        std::to_string(node.d) + " columns");
    std::vector<std::int64_t> places = split::sorted_places(node, column);
    std::vector<double> sorted(node.n);
    // node.x is row-major, so the value of a row in this column lies at row * d + column. The
    // sorted copy is what candidate positions and thresholds are derived from.
    for (std::size_t i = 0; i < node.n; ++i) sorted[i] = node.x[static_cast<std::size_t>(places[i]) * node.d + column];
    py::object sorted_indice = py::array_t<std::int64_t>(static_cast<py::ssize_t>(node.n), places.data());
    py::object sorted_feature = py::array_t<double>(static_cast<py::ssize_t>(node.n), sorted.data());
    py::object positions = self.attr("_get_split_position")(feature, sorted_feature, sorted_indice, a["n_split_grid"]);
    const char* scorer = simplified_path(self) ? "_evaluate_splits_simplified" : "_evaluate_splits_estimator";
    py::tuple lists = self.attr(scorer)(a["node_x"], a["node_y"], a["node_sw"], sorted_indice, positions);
    std::vector<std::int64_t> at = int_vector(positions);
    F64 left = flat_floats(lists[0]), right = flat_floats(lists[1]);
    // An overridden scorer may return lists of another length, and the kernel reads one value per
    // position from each.
    if (static_cast<std::size_t>(left.size()) != at.size() || static_cast<std::size_t>(right.size()) != at.size())
        qv::raise(PyExc_ValueError, std::string(scorer) + " must give one impurity per position");
    // Position 0 or n would leave one child without rows. In a node of 10 rows the valid positions
    // are 1 to 9.
    for (std::int64_t p : at)
        if (p <= 0 || static_cast<std::size_t>(p) >= node.n)
            qv::raise(PyExc_ValueError, "split position " + std::to_string(p) + " leaves a side empty (rows: " +
                                            std::to_string(node.n) + ")");
    return split_row(split::best_of(node, column, places.data(), sorted.data(), at.data(), at.size(), left.data(),
                                    right.data()));
}

// The split statistics rows (features x 6) of the given training rows for
// the given features: natively for a simplified regressor, otherwise
// through _evaluate_split feature by feature.
py::object search_rows(py::handle self, py::handle sample_indice, py::handle features, py::handle grid) {
    // The indices refer to the whole training set, so the node's arrays are cut from x_, y_ and
    // sample_weight_. Rows inside those arrays are then counted from 0.
    py::object rows = integers(sample_indice);
    py::object node_x = item(self.attr("x_"), rows), node_y = item(self.attr("y_"), rows),
               node_sw = item(self.attr("sample_weight_"), rows);
    py::list stats;
    if (!simplified_path(self)) {
        // A Python-level call per feature. The reshape to six columns also gives an empty feature
        // list a proper 0 x 6 result.
        for (auto feature : features) stats.append(self.attr("_evaluate_split")(node_x, node_y, node_sw, grid, feature));
        return np().attr("array")(stats, "dtype"_a = "float64").attr("reshape")(-1, 6);
    }
    NodeArrays arrays = node_arrays(node_x, node_y, node_sw);
    split::Node node = arrays.node();
    std::vector<split::SearchFeature> searched;
    const bool custom = !self.attr("split_custom").is_none();
    for (auto feature : features) {
        // Read as a signed number, so that a negative feature gets this range error and does not
        // turn into a huge unsigned index.
        const long long column = py::int_(py::reinterpret_borrow<py::object>(feature)).cast<long long>();
        if (column < 0 || static_cast<std::size_t>(column) >= node.d)
            qv::raise(PyExc_IndexError, "searched feature " + std::to_string(column) + " is out of range for " +
                                            std::to_string(node.d) + " columns");
        searched.push_back({static_cast<std::size_t>(column), custom,
                            custom ? custom_points_of(self, feature) : std::vector<double>{}});
    }
    // Settings are read from Python before the release, since attributes of self cannot be touched
    // without the GIL.
    const std::int64_t leaf = self.attr("min_samples_leaf").cast<std::int64_t>(), g = grid.cast<std::int64_t>();
    std::vector<split::SplitRow> found;
    {
        py::gil_scoped_release released;
        found = split::search_node(node, searched, leaf, g, 0);
    }
    py::array_t<double> out({static_cast<py::ssize_t>(found.size()), py::ssize_t{6}});
    for (std::size_t f = 0; f < found.size(); ++f) {
        // Row f starts 6 * f doubles into the buffer; the order of the fields must match
        // split_row.
        double* o = out.mutable_data() + 6 * f;
        o[0] = found[f].position;
        o[1] = found[f].feature;
        o[2] = found[f].impurity;
        o[3] = found[f].left;
        o[4] = found[f].right;
        o[5] = found[f].threshold;
    }
    return out;
}

py::object screen_features(qv::Args& a) {
    py::object self = a.self();
    py::object features = self.attr("split_features_");
    // split_features_ exists only when split_custom is None, so this method belongs to that case.
    // Screening uses its own grid size, n_screen_grid, apart from the one used for the real
    // splits.
    py::object stats = search_rows(self, a["sample_indice"], features, self.attr("n_screen_grid"));
    // A stable order: features of equal impurity (those without a cut among them) keep ascending index.
    py::object order = np().attr("argsort")(item(stats, py::make_tuple(all(), 2)), "kind"_a = "stable");
    // With impurities (0.4, 0.2, 0.4) and n_feature_search 2, the order is [1, 0, 2] and features
    // 1 and 0 are kept. A limit beyond the number of features keeps them all, and numpy sorts a
    // NaN impurity last.
    py::object kept = item(order, py::slice(py::none(), self.attr("n_feature_search"), py::none()));
    return item(np().attr("asarray")(features, "dtype"_a = "int64"), kept);
}

// Has the same keys as a real split record, so grow can read it without a special case. The
// infinite impurity makes the gain minus infinity, and the missing sides are tested as well.
py::dict no_split() {
    py::dict record;
    for (const char* key : {"feature", "threshold", "left", "right"}) record[key] = py::none();
    for (const char* key : {"impurity", "left_impurity", "right_impurity"}) record[key] = py::float_(kInf);
    return record;
}

// Finds the best cut of a node and translates it into two sets of training row numbers. The child
// impurities are handed on in the record, so grow need not score the children again.
py::object node_split(qv::Args& a) {
    py::object self = a.self(), sample_indice = integers(a["sample_indice"]);
    py::object features = self.attr("important_split_features_");
    if (py::len(features) == 0)
        qv::raise(PyExc_ValueError, "no feature to search: n_feature_search is 0 or split_custom is empty; give "
                                    "n_feature_search >= 1 or name at least one feature in split_custom");
    F64 stats = floats(search_rows(self, sample_indice, features, self.attr("n_split_grid")));
    // A feature without an admissible cut in this node is skipped; the node
    // is a leaf only when none has one.
    py::ssize_t best = -1;
    for (py::ssize_t f = 0; f < stats.shape(0); ++f) {
        const double* row = stats.data() + 6 * f;
        bool complete = true;
        // One NaN among the six values rules the feature out. Without this a NaN impurity taken as
        // the first best would never be replaced, since comparisons with NaN are false.
        for (int k = 0; k < 6; ++k) complete = complete && !std::isnan(row[k]);
        // The strict comparison lets the earlier feature win a tie, so the order of
        // important_split_features_, best first after screening, decides between equals.
        if (complete && (best < 0 || row[2] < stats.data()[6 * best + 2])) best = f;
    }
    if (best < 0) return no_split();
    const double* row = stats.data() + 6 * best;
    const auto position = static_cast<py::ssize_t>(row[0]);
    const auto feature = static_cast<py::ssize_t>(row[1]);
    // The position refers to rows sorted by the chosen feature, so the node's rows are sorted
    // again before the cut. With rows [7, 2, 9] and values (0.3, 0.1, 0.2) the sorted rows are [2,
    // 9, 7], and position 1 gives left [2] and right [9, 7].
    py::object column = item(item(self.attr("x_"), sample_indice), py::make_tuple(all(), feature));
    py::object order = np().attr("argsort")(column, "kind"_a = "stable");
    py::object ordered = item(sample_indice, order);
    py::dict record;
    record["feature"] = py::int_(feature);
    record["threshold"] = py::float_(row[5]);
    record["left"] = item(ordered, py::slice(py::none(), py::int_(position), py::none()));
    record["right"] = item(ordered, py::slice(py::int_(position), py::none(), py::none()));
    record["impurity"] = py::float_(row[2]);
    record["left_impurity"] = py::float_(row[3]);
    record["right_impurity"] = py::float_(row[4]);
    return record;
}

// ---- growth ----

py::object add_node(qv::Args& a) {
    // Registers a node under the next id, links it into its parent and, at a leaf, fits the leaf
    // model. Ids start at 1 and have no gaps, which flatten relies on when it maps id k + 1 to
    // position k.
    py::object self = a.self(), parent_id = a["parent_id"], rows = integers(a["sample_indice"]);
    const long long id = self.attr("node_count_").cast<long long>() + 1;
    self.attr("node_count_") = py::int_(id);
    py::object tree = self.attr("tree_");
    // The parent's record must already exist. Its child ids stay None until the children are
    // added, and this line fills them in.
    if (!parent_id.is_none())
        item(tree, parent_id)[truthy(a["is_left"]) ? "left_child_id" : "right_child_id"] = py::int_(id);
    const bool leaf = truthy(a["is_leaf"]);
    py::dict record;
    record["node_id"] = py::int_(id);
    record["parent_id"] = parent_id;
    record["depth"] = a["depth"];
    record["feature"] = a["feature"];
    record["impurity"] = a["impurity"];
    record["n_samples"] = py::int_(py::len(rows));
    record["is_left"] = a["is_left"];
    record["is_leaf"] = py::bool_(leaf);
    record["value"] = np().attr("mean")(item(self.attr("y_"), rows));
    if (leaf) {
        // The leaf model brings its own loss, which replaces the impurity passed in from the
        // parent's split.
        py::tuple built = self.attr("_build_leaf")(rows);
        record["predict_func"] = built[0];
        record["estimator"] = built[1];
        record["impurity"] = built[2];
        // A classifier's constant leaf stores None here; its prediction lives entirely in
        // predict_func.
        self.attr("leaf_estimators_")[py::int_(id)] = built[1];
    } else {
        record["left_child_id"] = py::none();
        record["right_child_id"] = py::none();
        record["threshold"] = a["threshold"];
    }
    tree[py::int_(id)] = record;
    return py::int_(id);
}

// A fitted attribute introduced elsewhere in the class has to be listed here too, or its old value
// survives a refit. For instance, split_features_ is not set again when split_custom is given.
const char* const kFittedState[] = {
    "tree_",           "node_count_",          "leaf_estimators_", "x_",      "y_",
    "sample_weight_",  "reg_lambda_",          "split_features_",  "important_split_features_",
    "leaf_idx_list_",  "quorvel_effects_",     "quorvel_intercept_", "predict_effect",
};

void drop_fitted_state(py::handle self) {
    // Works on the instance's own dictionary, so class attributes of the same name are untouched,
    // and names that are not present are skipped.
    py::dict own = qv::instance_dict(self);
    for (const char* name : kFittedState)
        if (own.contains(name)) PyDict_DelItemString(own.ptr(), name);
}

// Sets the features every node will search. Needs x_, y_ and n_features_in_ in place, because
// screening reads the training data.
void choose_features(py::handle self) {
    py::object custom = self.attr("split_custom");
    if (!custom.is_none()) {
        // Iterating a dictionary gives its keys, so the searched features are those named in
        // split_custom, in insertion order and without screening.
        self.attr("important_split_features_") = py::list(custom);
        return;
    }
    const long long width = self.attr("n_features_in_").cast<long long>();
    py::list all_features;
    for (long long j = 0; j < width; ++j) all_features.append(py::int_(j));
    self.attr("split_features_") = all_features;
    // The comparison is strict. With 10 features and n_feature_search 10, screening still runs: it
    // drops nothing but puts the features in order of impurity, which settles ties in node_split.
    // With 11, they stay in index order.
    const bool wide = qv::greater(self.attr("n_feature_search"), py::int_(width));
    const bool deep = !qv::less(self.attr("max_depth"), py::int_(1));
    // Screening scores every feature on all training rows.
    self.attr("important_split_features_") =
        wide && deep ? py::object(all_features)
                     : self.attr("_screen_features")(np().attr("arange")(py::len(self.attr("y_"))));
}

// A node that is decided on but not yet registered. Its rows are numbers into the training arrays,
// its impurity comes from the parent's split record, and parent_id is None at the root.
struct Pending {
    py::object rows, parent_id;
    long long depth;
    py::object impurity;
    bool is_left;
};

// Grows the tree depth first with an explicit stack. The right child is pushed last and so handled
// first: a tree with one split numbers its root 1, its right leaf 2 and its left leaf 3.
void grow(py::handle self) {
    const py::ssize_t n = py::len(self.attr("y_"));
    std::vector<Pending> pending{{np().attr("arange")(n), py::none(), 0, self.attr("_build_root")(), false}};
    const long long max_depth = self.attr("max_depth").cast<long long>();
    const double min_leaf = py::float_(self.attr("min_samples_leaf")).cast<double>();
    const double min_decrease = py::float_(self.attr("min_impurity_decrease")).cast<double>();
    while (!pending.empty()) {
        Pending node = std::move(pending.back());
        pending.pop_back();
        py::object split_record = py::none();
        // Two sides of min_samples_leaf rows need twice that many. At 50, a node of 99 rows
        // becomes a leaf without a search, and one of 100 is searched.
        bool leaf = node.depth >= max_depth || static_cast<double>(py::len(node.rows)) < 2 * min_leaf;
        if (!leaf) {
            split_record = self.attr("_node_split")(node.rows);
            const double gain = py::float_(node.impurity).cast<double>() -
                                py::float_(item(split_record, "impurity")).cast<double>();
            // Written as a negated comparison so that a NaN gain also ends in a leaf. With
            // min_impurity_decrease 0, a split must still gain at least 1e-07, which stops cuts
            // that differ by rounding alone.
            leaf = !(gain >= min_decrease + kEpsilon) || item(split_record, "left").is_none() ||
                   item(split_record, "right").is_none();
        }
        if (leaf) {
            self.attr("_add_node")(node.parent_id, py::bool_(node.is_left), true, node.depth, py::none(), py::none(),
                                   node.impurity, node.rows);
            continue;
        }
        // The node is registered before its children are pushed, since they carry its id as
        // parent_id.
        py::object id = self.attr("_add_node")(node.parent_id, py::bool_(node.is_left), false, node.depth,
                                               item(split_record, "feature"), item(split_record, "threshold"),
                                               node.impurity, node.rows);
        pending.push_back({item(split_record, "left"), id, node.depth + 1, item(split_record, "left_impurity"), true});
        pending.push_back(
            {item(split_record, "right"), id, node.depth + 1, item(split_record, "right_impurity"), false});
    }
}

// Clears the former fit, validates, chooses the features, grows the tree and lists the leaves. The
// order matters: feature choice reads the validated arrays, and adding nodes needs the empty tree_
// and the zero node_count_.
py::object fit(qv::Args& a) {
    py::object self = a.self();
    drop_fitted_state(self);
    self.attr("tree_") = py::dict();
    self.attr("node_count_") = py::int_(0);
    self.attr("leaf_estimators_") = py::dict();
    py::tuple validated = self.attr("_validate_fit_inputs")(a["X"], a["y"], a["sample_weight"]);
    self.attr("x_") = validated[0];
    self.attr("y_") = validated[1];
    self.attr("sample_weight_") = validated[2];
    py::object reg_lambda = self.attr("reg_lambda");
    // A reg_lambda of None becomes [0.0], a one-element list that leaf_model unwraps to 0 and so
    // to the unpenalised model. The parameter itself is left unchanged; the working value goes to
    // reg_lambda_.
    py::list zero;
    zero.append(py::float_(0.0));
    self.attr("reg_lambda_") = reg_lambda.is_none() ? py::object(zero) : reg_lambda;
    choose_features(self);
    // The growth draws from numpy's global generator seeded with
    // random_state; the caller's state comes back whatever happens.
    quorvel::models::seeded_numpy::with_seeded_numpy(self.attr("random_state"), [&] { grow(self); });
    // Dictionaries keep insertion order and nodes are inserted by rising id, so the leaf ids come
    // out ascending.
    py::list leaves;
    for (auto entry : py::reinterpret_borrow<py::dict>(self.attr("tree_")))
        if (truthy(item(entry.second, "is_leaf"))) leaves.append(entry.first);
    self.attr("leaf_idx_list_") = leaves;
    return self;
}

// ---- prediction, paths and rules ----

// The node table flattened for the router; holds the leaf coefficients.
struct FlatTree {
    std::vector<split::TreeNode> nodes;
    // The leaf entries in nodes point into these arrays, so the FlatTree has to stay alive while
    // the router runs.
    std::vector<F64> coefs;
    std::vector<long long> parent;  // position of the parent, -1 at the root
    // The common length of the leaf coefficient vectors, and thereby the number of columns an
    // input must have.
    std::size_t width = 0;
};

// Rebuilds the flat table from the Python records on each call. Ids are shifted down by one:
// children with ids 3 and 2 become positions 2 and 1, and a missing parent stays at -1.
FlatTree flatten(py::handle self) {
    FlatTree flat;
    py::dict tree = self.attr("tree_");
    const std::size_t count = self.attr("node_count_").cast<std::size_t>();
    flat.nodes.resize(count);
    flat.parent.assign(count, -1);
    flat.coefs.reserve(count);
    bool width_known = false;
    for (std::size_t k = 0; k < count; ++k) {
        py::object record = item(tree, py::int_(k + 1));
        split::TreeNode& node = flat.nodes[k];
        py::object parent = item(record, "parent_id");
        if (!parent.is_none()) flat.parent[k] = parent.cast<long long>() - 1;
        if (truthy(item(record, "is_leaf"))) {
            py::object f = item(record, "predict_func");
            flat.coefs.push_back(flat_floats(item(f, "coef")));
            const F64& coef = flat.coefs.back();
            // The router multiplies each row with the coefficients of whichever leaf it reaches,
            // so a shorter vector in one leaf would be read past its end.
            if (width_known && static_cast<std::size_t>(coef.size()) != flat.width)
                qv::raise(PyExc_ValueError, "leaf coefficient vectors differ in length");
            flat.width = static_cast<std::size_t>(coef.size());
            width_known = true;
            // The intercept may be a plain number or a one-element array, depending on the leaf
            // model; flattening covers both, and an empty array counts as 0.
            F64 intercept = flat_floats(item(f, "intercept"));
            node = {-1, 0, -1, -1, coef.data(), intercept.size() ? intercept.data()[0] : 0.0,
                    py::float_(item(f, "min")).cast<double>(), py::float_(item(f, "max")).cast<double>()};
        } else {
            node = {item(record, "feature").cast<std::int64_t>(), py::float_(item(record, "threshold")).cast<double>(),
                    item(record, "left_child_id").cast<std::int64_t>() - 1,
                    item(record, "right_child_id").cast<std::int64_t>() - 1, nullptr, 0, 0, 0};
        }
    }
    return flat;
}

// Leaf position per row and, when asked, the raw output.
std::vector<std::int64_t> route(const FlatTree& flat, const F64& x, double* raw) {
    if (x.ndim() != 2) qv::raise(PyExc_ValueError, "x must be two-dimensional (rows, features)");
    const std::size_t n = static_cast<std::size_t>(x.shape(0)), d = static_cast<std::size_t>(x.shape(1));
    // The kernel walks x with a stride of d and pairs the columns with the leaf coefficients, so
    // both widths must agree. Checks that raise come first, while the GIL is still held.
    if (d != flat.width)
        qv::raise(PyExc_ValueError, "x has " + std::to_string(d) + " columns but the tree was fitted on " +
                                        std::to_string(flat.width) + "; pass the training columns in their order");
    std::vector<std::int64_t> leaf(n);
    // Held until the function returns. The result is a C++ vector, so nothing after this point
    // needs Python.
    py::gil_scoped_release released;
    split::route_rows(flat.nodes.data(), x.data(), n, d, leaf.data(), raw);
    return leaf;
}

py::object get_raw_output(qv::Args& a) {
    FlatTree flat = flatten(a.self());
    F64 x = floats(a["x"]);
    // For an input that is not two-dimensional the length does not matter: route raises before
    // anything is written. Taking 0 avoids asking a zero-dimensional array for its first extent.
    py::array_t<double> out(x.ndim() == 2 ? x.shape(0) : 0);
    route(flat, x, out.mutable_data());
    return out;
}

// Finds each row's leaf, then follows the parent links up to the root and marks every node passed.
// Column j belongs to node id j + 1. With root 1, right leaf 2 and left leaf 3, a row in the left
// leaf gives [1, 0, 1].
py::object decision_path(py::handle self, py::handle x_given) {
    qv::module_attr(self_module, "check_is_fitted")(self);
    FlatTree flat = flatten(self);
    F64 x = floats(x_given);
    std::vector<std::int64_t> leaf = route(flat, x, nullptr);
    const std::size_t count = flat.nodes.size();
    py::array_t<double> paths({static_cast<py::ssize_t>(leaf.size()), static_cast<py::ssize_t>(count)});
    double* p = paths.mutable_data();
    std::fill(p, p + paths.size(), 0.0);
    for (std::size_t r = 0; r < leaf.size(); ++r)
        for (long long at = leaf[r]; at >= 0; at = flat.parent[static_cast<std::size_t>(at)])
            p[r * count + static_cast<std::size_t>(at)] = 1.0;
    return paths;
}

// Rounds to three decimals and prints without padding, so 0.5 stays "0.5". Bounds that differ
// beyond the third decimal look equal in the text.
py::str bound_text(double value) {
    return py::str(qv::import("builtins").attr("round")(py::float_(value), 3));
}

// Climbs from the node to the root and keeps the tightest bounds per feature, so repeated splits
// on a feature merge into one condition. The list starts with the feature split nearest the node,
// and the root gives an empty list.
py::object decision_rule(qv::Args& a) {
    py::object self = a.self();
    py::dict tree = self.attr("tree_");
    struct Bounds {
        std::string key;
        bool has_low = false, has_high = false;
        double low = 0, high = 0;
    };
    std::vector<Bounds> bounds;
    py::object current = item(tree, a["node_id"]);
    while (!item(current, "parent_id").is_none()) {
        py::object parent = item(tree, item(current, "parent_id"));
        const std::string key = py::str(item(parent, "feature"));
        const double t = py::float_(item(parent, "threshold")).cast<double>();
        auto found = std::find_if(bounds.begin(), bounds.end(), [&](const Bounds& b) { return b.key == key; });
        if (found == bounds.end()) {
            bounds.push_back({key});
            found = bounds.end() - 1;
        }
        // A left step means the value is at most the threshold, so the smallest upper bound holds;
        // a right step means it is above, so the largest lower bound holds. Steps f3<=2, f3>0.5
        // and f3<=1.25 leave 0.5<f3<=1.25.
        if (truthy(item(current, "is_left"))) {
            found->high = found->has_high ? std::min(found->high, t) : t;
            found->has_high = true;
        } else {
            found->low = found->has_low ? std::max(found->low, t) : t;
            found->has_low = true;
        }
        current = parent;
    }
    py::list rules;
    for (const Bounds& b : bounds) {
        std::string text;
        if (b.has_low) text += std::string(bound_text(b.low)) + "<";
        text += "f" + b.key;
        if (b.has_high) text += "<=" + std::string(bound_text(b.high));
        rules.append(py::str(text));
    }
    return rules;
}


// The two class probabilities of class-1 scores z: softmax of (-z/2, z/2).
py::object probabilities_of(py::handle z) {
    // Halving the scores makes their difference equal to z, so the second column is 1 / (1 +
    // exp(-z)). A score of 0 gives 0.5 for both classes, and a score of 2 gives about 0.88 for
    // class 1. The stacked array is new, so softmax may overwrite it.
    py::object scores = np().attr("stack")(py::make_tuple(-py::reinterpret_borrow<py::object>(z),
                                                          py::reinterpret_borrow<py::object>(z)),
                                           "axis"_a = 1) /
                        py::float_(2.0);
    return qv::module_attr(self_module, "softmax")(scores, "copy"_a = false);
}

constexpr interpretation::Reader kReader{"quorvel.testsuite.interpret.fanova.tree_linear.extractor.glmtreeboost",
                                        "InterpretBGLMTree"};

py::object abstract_hook(qv::Args& a) {
    // The message names the class of the instance, so a subclass that lacks a hook is reported
    // under its own name.
    qv::raise(PyExc_NotImplementedError,
              qv::type_name(a.self()) + " does not define this hook; use QvGLMTreeRegressor or QvGLMTreeClassifier");
    return py::none();
}

void build_engine(qv::Module& m) {
    auto cls = m.cls("GLMTree", py::make_tuple(qv::module_attr(self_module, "BaseEstimator")), docs::kEngine);
    cls.method("__init__",
               "self, base_estimator, max_depth=3, min_samples_leaf=50, min_impurity_decrease=0, split_custom=None, "
               "n_screen_grid=1, n_feature_search=5, n_split_grid=20, reg_lambda=None, clip_predict=False, "
               "simplified=True, random_state=0",
               [](qv::Args& a) {
                   py::object self = a.self();
                   for (const char* name :
                        {"base_estimator", "max_depth", "min_samples_leaf", "min_impurity_decrease", "split_custom",
                         "n_screen_grid", "n_feature_search", "n_split_grid", "reg_lambda", "clip_predict",
                         "simplified", "random_state"})
                       self.attr(name) = a[name];
               });
    // These hooks are reached by attribute lookup on self during the fit, so a subclass defining
    // them takes over with no change to the growth code.
    cls.method("_build_root", "self", abstract_hook, "Fits the root model on all rows; returns its impurity.");
    cls.method("_build_leaf", "self, sample_indice", abstract_hook,
               "Fits a leaf model; returns (predict_func, estimator, impurity).");
    cls.method("_evaluate_estimator", "self, estimator, x, y, sample_weight=None", abstract_hook,
               "The task loss of a fitted estimator on the given rows.");
    cls.method("_get_split_position", "self, feature_indice, sorted_feature, sorted_indice, n_split_grid",
               get_split_position, "The candidate positions (left-side row counts) of one feature.");
    cls.method("_evaluate_splits_simplified", "self, node_x, node_y, node_sw, sorted_indice, split_position",
               evaluate_splits_simplified, "Side impurities of every position by running marginal regressions.");
    cls.method("_evaluate_splits_estimator", "self, node_x, node_y, node_sw, sorted_indice, split_position",
               evaluate_splits_estimator, "Side impurities of every position by refitting base_estimator.");
    cls.method("_evaluate_split", "self, node_x, node_y, node_sw, n_split_grid, feature_indice", evaluate_split,
               "The split statistics row of one feature in one node.");
    cls.method("_screen_features", "self, sample_indice", screen_features,
               "The n_feature_search features of best screening impurity, best first.");
    cls.method("_node_split", "self, sample_indice", node_split, "The best split record of one node.");
    cls.method("_add_node", "self, parent_id, is_left, is_leaf, depth, feature, threshold, impurity, sample_indice",
               add_node, "Registers one node (building its leaf model at a leaf); returns its id.");
    cls.method("fit", "self, X, y, sample_weight=None", fit, "Grows the tree. Returns self.");
    cls.method("decision_rule", "self, node_id", decision_rule, "The conditions that lead to a node, e.g. '0.5<f3<=1.25'.");
    cls.method(
        "decision_path_indice", "self, x, node_id",
        [](qv::Args& a) {
            py::object paths = decision_path(a.self(), a["x"]);
            // Node ids start at 1 and the columns of the path matrix at 0, hence the shift by one.
            py::object column = item(paths, py::make_tuple(all(), a["node_id"].cast<long long>() - 1));
            return item(np().attr("nonzero")(column), py::int_(0));
        },
        "Row positions whose path passes through the node, ascending.");
    cls.method(
        "decision_path", "self, x", [](qv::Args& a) { return decision_path(a.self(), a["x"]); },
        "Rows x nodes matrix of 0/1: 1 on the nodes of each row's path.");
    cls.method("get_raw_output", "self, x", get_raw_output, "The leaf predictors' raw output (0 for rows reaching no leaf).");
    interpretation::add_hooks(cls, kReader, {{"is_boost", false}}, "Decomposes the tree into functional-ANOVA effects on X.");
    cls.build(m);
}

// ---- leaf models ----

// The leaf model class and keywords selected by reg_lambda_: a number (an
// integer or a one-element list counts as one; 0 the unpenalised model) or
// a list of several values (cross-validated).

// Every penalty of reg_lambda is a finite number from 0 up; a text or a
// flag is left to the leaf model's own refusal below.
void require_penalties(py::handle given, py::handle penalty) {
    // Checks numbers for range and leaves other types alone. A tuple or array is wrapped as one
    // value here, is not a Real, and so reaches the type error in leaf_model instead.
    py::list values;
    if (py::isinstance<py::list>(penalty))
        values = py::reinterpret_borrow<py::list>(penalty);
    else
        values.append(penalty);
    py::object real = qv::import("numbers").attr("Real");
    for (py::handle v : values) {
        // In Python True is an integer and would count as a number, so flags are sorted out
        // explicitly.
        if (py::isinstance<py::bool_>(v) || !truthy(qv::import("builtins").attr("isinstance")(v, real))) continue;
        const double value = py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>();
        if (std::isfinite(value) && value >= 0) continue;
        qv::raise(PyExc_ValueError, "reg_lambda is " + std::string(py::repr(given)) +
                                        "; reg_lambda takes a finite number from 0 up, or a list of such numbers "
                                        "(e.g. reg_lambda=0.1 or reg_lambda=[0.01, 0.1, 1.0])");
    }
}

// The keywords that make LogisticRegressionCV search an L1 penalty: from
// scikit-learn 1.8 on l1_ratios=(1.0,), with the fitted attributes of the
// coming releases (the leaves read coef_ and intercept_ only), as its
// `penalty` is deprecated there; before, penalty="l1".
py::dict l1_search_keywords() {
    py::object parse = qv::import_from("packaging.version", "parse");
    // Compares parsed versions, not text: as strings "1.10" would sort before "1.8". A development
    // build of 1.8 counts as earlier than 1.8 and takes the older keyword.
    const bool ratios = !qv::less(parse(qv::import("sklearn").attr("__version__")), parse("1.8"));
    py::dict kw;
    if (ratios) {
        kw["l1_ratios"] = py::make_tuple(1.0);
        kw["use_legacy_attributes"] = false;
    } else {
        kw["penalty"] = "l1";
    }
    return kw;
}

// Returns an unfitted model for one leaf. A list with several penalties leads to a cross-validated
// search, a single penalty to a fixed model, and 0 to no effective penalty. An empty list matches
// neither list branch and is refused by the number check.
py::object leaf_model(py::handle self, bool classifier) {
    py::object penalty = self.attr("reg_lambda_");
    py::object random_state = self.attr("random_state");
    require_penalties(self.attr("reg_lambda"), penalty);
    if (py::isinstance<py::list>(penalty) && py::len(penalty) == 1) penalty = py::list(penalty)[0];
    if (py::isinstance<py::list>(penalty) && py::len(penalty) > 1) {
        if (!classifier)
            return qv::module_attr(self_module, "LassoCV")("alphas"_a = penalty, "cv"_a = 5, "precompute"_a = false,
                                                           "random_state"_a = random_state);
        py::list cs;
        // scikit-learn's C is the inverse of the penalty strength, so 0.1 becomes 10. The clamp
        // keeps a penalty of 0 from dividing by zero and maps it to C = 10000000.
        for (auto v : penalty)
            cs.append(py::float_(1.0 / std::min(std::max(py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>(),
                                                          1e-07),
                                                 10000000.0)));
        py::dict kw = l1_search_keywords();
        kw["Cs"] = cs;
        // liblinear is among the solvers that can handle an L1 penalty; a change of solver has to
        // keep that ability.
        kw["solver"] = "liblinear";
        kw["scoring"] = "roc_auc";
        kw["cv"] = 5;
        kw["random_state"] = random_state;
        return qv::call_kw(qv::module_attr(self_module, "LogisticRegressionCV"), kw);
    }
    const bool number = !py::isinstance<py::bool_>(penalty) &&
                        truthy(qv::import("builtins").attr("isinstance")(penalty, qv::import("numbers").attr("Real")));
    if (!number)
        qv::raise(PyExc_ValueError, "reg_lambda must be a number or a list of numbers, got " +
                                        std::string(py::repr(self.attr("reg_lambda"))) +
                                        "; pass e.g. reg_lambda=0.1 or reg_lambda=[0.01, 0.1, 1.0]");
    const double value = py::float_(penalty).cast<double>();
    // The regressor switches to ordinary least squares here. The classifier keeps
    // LogisticRegression and makes its penalty negligible through a very large C.
    if (value == 0.0)
        return classifier ? qv::module_attr(self_module, "LogisticRegression")("C"_a = 10000000.0,
                                                                               "random_state"_a = random_state)
                          : qv::module_attr(self_module, "LinearRegression")();
    if (!classifier)
        return qv::module_attr(self_module, "Lasso")("alpha"_a = value, "precompute"_a = false,
                                                     "random_state"_a = random_state);
    // A single penalty keeps LogisticRegression's default L2 form, unlike the list branch, which
    // searches L1. The division relies on 0 having been handled above.
    return qv::module_attr(self_module, "LogisticRegression")("C"_a = 1.0 / value, "random_state"_a = random_state);
}

struct LeafRows {
    py::object x, y, w;
};

LeafRows leaf_rows(py::handle self, py::handle sample_indice) {
    py::object rows = integers(sample_indice);
    return {item(self.attr("x_"), rows), item(self.attr("y_"), rows), item(self.attr("sample_weight_"), rows)};
}

// flatten reads exactly these keys. The limits apply to the linear part without the intercept, as
// regular_leaf computes them.
py::dict predict_func(py::object coef, py::object intercept, double low, double high) {
    py::dict f;
    f["coef"] = coef;
    f["intercept"] = intercept;
    f["min"] = py::float_(low);
    f["max"] = py::float_(high);
    return f;
}

// Standardises the leaf's rows, fits the model and rewrites it into raw units.
py::tuple regular_leaf(py::handle self, const LeafRows& leaf, bool classifier) {
    py::object X = floats(leaf.x);
    py::object mx = np().attr("mean")(X, "axis"_a = 0);
    // A column that is constant within the leaf has deviation 0; the added epsilon turns its
    // standardised values into 0 and not into NaN.
    py::object sx = np().attr("std")(X, "axis"_a = 0) + py::float_(kEpsilon);
    py::object nx = (X - mx) / sx;
    py::object model = leaf_model(self, classifier);
    model.attr("fit")(nx, leaf.y, leaf.w);
    // Slopes go first, because the intercept below uses the rescaled ones. With mean 2, deviation
    // 4, slope 8 and intercept 5, the raw slope is 2 and the raw intercept 5 - 2 * 2 = 1; at x = 6
    // both forms give 13.
    model.attr("coef_") = py::object(model.attr("coef_")) / sx;
    model.attr("intercept_") =
        py::object(model.attr("intercept_")) - np().attr("dot")(mx, np().attr("transpose")(model.attr("coef_")));
    py::object c = classifier ? np().attr("ravel")(model.attr("coef_")) : model.attr("coef_");
    double low = -kInf, high = kInf;
    if (truthy(self.attr("clip_predict"))) {
        // The range of the linear part over the leaf's own training rows. Clipping to it keeps a
        // later input from extrapolating beyond what the leaf has seen.
        py::object linear = np().attr("dot")(X, c);
        low = py::float_(np().attr("min")(linear)).cast<double>();
        high = py::float_(np().attr("max")(linear)).cast<double>();
    }
    // The model now holds raw-unit coefficients, so it must be given X and no longer nx. The loss
    // ignores the clipping limits, which would not change these rows anyway as they define them.
    py::object prediction = classifier ? item(model.attr("predict_proba")(X), py::make_tuple(all(), 1))
                                       : model.attr("predict")(X);
    py::object impurity = self.attr("_get_loss")(leaf.y, prediction, leaf.w);
    return py::make_tuple(predict_func(c, model.attr("intercept_"), low, high), model, impurity);
}

py::object regressor_leaf(qv::Args& a) { return regular_leaf(a.self(), leaf_rows(a.self(), a["sample_indice"]), false); }

// Fits a logistic leaf where both classes are present often enough, and otherwise a constant
// log-odds leaf without an estimator.
py::object classifier_leaf(qv::Args& a) {
    py::object self = a.self();
    LeafRows leaf = leaf_rows(self, a["sample_indice"]);
    const double spread = py::float_(np().attr("std")(leaf.y)).cast<double>();
    const double ones = py::float_(np().attr("sum")(leaf.y)).cast<double>();
    const double zeros = py::float_(np().attr("sum")(py::float_(1.0) - leaf.y)).cast<double>();
    // Labels are 0 and 1, so the two sums count the rows of each class, and five of each are
    // required. A leaf of 60 rows with 4 ones becomes constant: p = 4/60, log-odds about -2.64.
    if (!(spread == 0 || ones < 5 || zeros < 5)) return regular_leaf(self, leaf, true);
    const double mean = py::float_(np().attr("mean")(leaf.y)).cast<double>();
    const double p = std::min(std::max(mean, kEpsilon), 1 - kEpsilon);
    const auto width = self.attr("n_features_in_").cast<py::ssize_t>();
    // The zero slopes have full width because flatten insists on equal lengths across the leaves.
    py::dict f = predict_func(np().attr("zeros")(width), py::float_(std::log(p / (1 - p))), -kInf, kInf);
    // The mean is passed unclipped; classification_loss clips it before taking logarithms.
    py::object constant = np().attr("full")(py::len(leaf.y), py::float_(mean));
    return py::make_tuple(f, py::none(), self.attr("_get_loss")(leaf.y, constant, leaf.w));
}

// ---- public estimators ----

py::object build_root(qv::Args& a) {
    // The loss returned here becomes the root's impurity, against which the gain of the first
    // split is measured. It must come from the same loss as the split scores for that difference
    // to mean anything.
    py::object self = a.self(), estimator = self.attr("base_estimator");
    estimator.attr("fit")(self.attr("x_"), self.attr("y_"), self.attr("sample_weight_"));
    return self.attr("_evaluate_estimator")(estimator, self.attr("x_"), np().attr("ravel")(self.attr("y_")),
                                            self.attr("sample_weight_"));
}

py::object regression_loss(qv::Args& a) {
    // Label and prediction need the same shape: a flat vector against a column would broadcast to
    // a square matrix. With weights of None, numpy takes the plain mean.
    py::object error = py::reinterpret_borrow<py::object>(a["label"]) - a["pred"];
    return np().attr("average")(error * error, "axis"_a = 0, "weights"_a = a["sample_weight"]);
}

py::object classification_loss(qv::Args& a) {
    // seterr changes settings beyond this function and returns the former ones as a dictionary.
    // Both the normal and the failing exit pass that dictionary back as keywords.
    py::object saved = np().attr("seterr")("divide"_a = "ignore", "over"_a = "ignore");
    try {
        py::object label = np().attr("asarray")(a["label"]);
        // Bounds the loss of a confident mistake: a prediction of 1 for label 0 costs about 16.1
        // instead of infinity.
        py::object pred = np().attr("clip")(a["pred"], kEpsilon, 1 - kEpsilon);
        py::object one = py::float_(1.0);
        py::object terms = label * np().attr("log")(pred) + (one - label) * np().attr("log")(one - pred);
        py::object loss = -np().attr("average")(terms, "axis"_a = 0, "weights"_a = a["sample_weight"]);
        qv::call_kw(np().attr("seterr"), saved);
        return loss;
    } catch (...) {
        qv::call_kw(np().attr("seterr"), saved);
        throw;
    }
}

// The parameters both public classes hand to GLMTree unchanged. simplified is absent because the
// classifier has no such parameter; the regressor sets it separately.
constexpr const char* kEngineKeywords[] = {"max_depth",     "min_samples_leaf", "min_impurity_decrease",
                                           "split_custom",  "n_screen_grid",    "n_feature_search",
                                           "n_split_grid",  "reg_lambda",       "clip_predict",
                                           "random_state"};

// The regressor's root model as its `simplified` flag names it: marginal
// regressions (xLinearRegression) when true, a full LinearRegression when
// false; None for a value with no truth value (an array), which the
// constructor stores as given (scikit-learn's estimator contract: no checks
// there) and the fit refuses.
py::object root_model_for(py::handle simplified) {
    const int flag = PyObject_IsTrue(simplified.ptr());
    if (flag < 0) {
        // A failed truth test leaves a Python exception pending, which must be cleared before
        // returning normally.
        PyErr_Clear();
        return py::none();
    }
    return qv::module_attr(self_module, flag ? "xLinearRegression" : "LinearRegression")();
}

// Before a fit: the root model follows `simplified` as it is now (set_params
// may have changed it since the constructor); a model of the right kind is
// kept.
void settle_root_model(py::handle self) {
    py::object simplified = self.attr("simplified");
    py::object wanted = root_model_for(simplified);
    if (wanted.is_none())
        qv::raise(PyExc_ValueError, qv::type_name(self) + " takes simplified=True or simplified=False, got " +
                                        py::repr(simplified).cast<std::string>() + "; pass one of them.");
    py::object current = py::getattr(self, "base_estimator", py::none());
    // The comparison is by exact type, so a model of a derived class is replaced too. A matching
    // model keeps its own parameters and is refitted by build_root.
    if (current.is_none() || !py::type::of(current).is(py::type::of(wanted))) self.attr("base_estimator") = wanted;
}

void build_regressor(qv::Module& m) {
    auto cls =
        m.cls("QvGLMTreeRegressor",
              py::make_tuple(qv::module_attr(self_module, "RegressorMixin"), qv::module_attr(self_module, "GLMTree"),
                             qv::module_attr(self_module, "ModelBaseRegressor")),
              docs::kRegressor);
    cls.method("__init__",
               "self, name=None, max_depth=3, min_samples_leaf=50, min_impurity_decrease=0, split_custom=None, "
               "n_screen_grid=1, n_feature_search=10, n_split_grid=20, clip_predict=False, reg_lambda=0.1, "
               "simplified=True, random_state=0",
               [](qv::Args& a) {
                   py::object self = a.self();
                   self.attr("name") = a["name"];
                   py::dict kw;
                   // A value without a truth value puts None here and raises nothing;
                   // settle_root_model reports it when fit is called.
                   kw["base_estimator"] = root_model_for(a["simplified"]);
                   for (const char* name : kEngineKeywords) kw[name] = a[name];
                   qv::module_attr(self_module, "GLMTree").attr("__init__")(self, **kw);
                   // Must follow the engine's constructor, which is called without simplified and
                   // stores its default of True.
                   self.attr("simplified") = a["simplified"];
               });
    cls.method(
        "fit", "self, X, y, sample_weight=None",
        [](qv::Args& a) {
            // Runs before the growth, since build_root fits whatever base_estimator holds at that
            // moment.
            settle_root_model(a.self());
            return fit(a);
        },
        "Grows the tree over the root model `simplified` names (refused unless it is true or false).\n"
        "Returns self.");
    cls.method("_build_root", "self", build_root, "Fits base_estimator on all rows; returns its loss.");
    cls.method("_build_leaf", "self, sample_indice", regressor_leaf,
               "The leaf's (predict_func, model in raw units, impurity).");
    cls.staticmethod("_get_loss", "label, pred, sample_weight=None", regression_loss, "Weighted mean squared error.");
    cls.method(
        "_evaluate_estimator", "self, estimator, x, y, sample_weight=None",
        [](qv::Args& a) {
            return a.self().attr("_get_loss")(a["y"], a["estimator"].attr("predict")(a["x"]), a["sample_weight"]);
        },
        "Weighted mean squared error of the estimator's prediction.");
    cls.method(
        "_predict", "self, X",
        [](qv::Args& a) { return estimator_steps::raw_of_checked(self_module, a.self(), a["X"]); }, "The raw output.");
    cls.build(m);
}

void build_classifier(qv::Module& m) {
    auto cls =
        m.cls("QvGLMTreeClassifier",
              py::make_tuple(qv::module_attr(self_module, "ClassifierMixin"), qv::module_attr(self_module, "GLMTree"),
                             qv::module_attr(self_module, "ModelBaseClassifier")),
              docs::kClassifier);
    cls.method("__init__",
               "self, name=None, max_depth=3, min_samples_leaf=50, min_impurity_decrease=0, split_custom=None, "
               "n_screen_grid=1, n_feature_search=10, n_split_grid=20, clip_predict=False, reg_lambda=0.1, "
               "random_state=0",
               [](qv::Args& a) {
                   py::object self = a.self();
                   self.attr("name") = a["name"];
                   // C = inf: no penalty, in every scikit-learn from 1.6 (its
                   // penalty=None is deprecated from 1.8 on).
                   py::object base = qv::module_attr(self_module, "LogisticRegression")(
                       "C"_a = std::numeric_limits<double>::infinity(), "random_state"_a = a["random_state"]);
                   py::dict kw;
                   kw["base_estimator"] = base;
                   // simplified is not passed, so the engine's default of True is stored. It has
                   // no effect on the search, which also requires a regressor.
                   for (const char* name : kEngineKeywords) kw[name] = a[name];
                   qv::module_attr(self_module, "GLMTree").attr("__init__")(self, **kw);
               });
    cls.method(
        "__sklearn_tags__", "self", [](qv::Args& a) { return labels::binary_tags(a, /*poor_score=*/true); },
        "scikit-learn's estimator tags: those of the base classes, with classifier_tags.multi_class False\n"
        "(the classifiers of the package are binary) and classifier_tags.poor_score True (the checks\n"
        "hold its scores on their data sets to no threshold).");
    cls.method("_build_root", "self", build_root, "Fits base_estimator on all rows; returns its loss.");
    cls.method("_build_leaf", "self, sample_indice", classifier_leaf,
               "The leaf's (predict_func, model in raw units or None for a constant leaf, impurity).");
    cls.staticmethod("_get_loss", "label, pred, sample_weight=None", classification_loss,
                     "Weighted binary cross-entropy of the clipped class-1 probability.");
    cls.method(
        "_evaluate_estimator", "self, estimator, x, y, sample_weight=None",
        [](qv::Args& a) {
            // Column 1 is the probability of class 1, the form the cross-entropy expects.
            py::object proba = item(a["estimator"].attr("predict_proba")(a["x"]), py::make_tuple(all(), 1));
            return a.self().attr("_get_loss")(a["y"], proba, a["sample_weight"]);
        },
        "Cross-entropy of the estimator's class-1 probability.");
    cls.method(
        "_decision_function", "self, X",
        [](qv::Args& a) { return estimator_steps::raw_of_checked(self_module, a.self(), a["X"]); },
        "The raw class-1 score (logit scale).");
    cls.method(
        "_predict_proba", "self, X",
        [](qv::Args& a) { return probabilities_of(a.self().attr("_decision_function")(a["X"])); },
        "Class probabilities: the logistic function of the raw score and its complement.");
    cls.build(m);
}

}  // namespace

// The bindings come first because the builders read their base classes from this module, and
// GLMTree must exist before the regressor and the classifier, which derive from it. A name used
// through self_module has to be bound or built here.
QV_MODULE(self_module.name) {
    m.bind_from("sklearn.base", "BaseEstimator");
    m.bind_from("sklearn.base", "RegressorMixin");
    m.bind_from("sklearn.base", "ClassifierMixin");
    m.bind_from("sklearn.linear_model", "LinearRegression");
    m.bind_from("sklearn.linear_model", "LogisticRegression");
    m.bind_from("sklearn.linear_model", "LogisticRegressionCV");
    m.bind_from("sklearn.linear_model", "Lasso");
    m.bind_from("sklearn.linear_model", "LassoCV");
    m.bind_from("sklearn.utils", "check_array");
    m.bind_from("sklearn.utils.validation", "check_is_fitted");
    m.bind_from("sklearn.utils.extmath", "softmax");
    m.bind_from("quorvel.models.base", "ModelBaseRegressor");
    m.bind_from("quorvel.models.base", "ModelBaseClassifier");
    // The root, split and leaf solvers stop at their iteration limits by design.
    qv::import("warnings").attr("filterwarnings")("ignore", "category"_a = qv::import_from("sklearn.exceptions", "ConvergenceWarning"));
    build_marginal(m);
    build_engine(m);
    build_regressor(m);
    build_classifier(m);
}

}  // namespace quorvel::models::glmtree::glmtree
