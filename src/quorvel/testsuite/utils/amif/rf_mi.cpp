// Out-of-fold random-forest mutual-information scores: per row the gains of
// the splits on its decision paths through forests that never saw it, per
// feature the same gains summed by the feature split on.
#include "prelude.hpp"

#include "native/forest_paths.hpp"
#include "runtime/imports.hpp"

namespace quorvel::testsuite::utils::amif::rf_mi {

namespace {

using F64 = py::array_t<double, py::array::c_style | py::array::forcecast>;
using I64 = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

using qv::np;

// The five node arrays of a fitted tree, held so that TreeNodes may point
// into them while the GIL is released.
struct HeldTree {
    // The converted arrays own the buffers that nodes() points into. An array that already has the
    // wanted type and C layout is shared with the estimator, and any other is a converted copy
    // that lives only as long as this struct.
    F64 weight, impurity;
    I64 left, right, feature;

    explicit HeldTree(py::handle estimator) {
        py::object t = estimator.attr("tree_");
        weight = F64::ensure(t.attr("weighted_n_node_samples"));
        impurity = F64::ensure(t.attr("impurity"));
        left = I64::ensure(t.attr("children_left"));
        right = I64::ensure(t.attr("children_right"));
        feature = I64::ensure(t.attr("feature"));
    }
    // The result borrows raw pointers and holds no reference, so this HeldTree must outlive it.
    // All five arrays are indexed by node id, and their common length is taken from weight.
    qv::native::TreeNodes nodes() const {
        return {weight.data(), impurity.data(), left.data(), right.data(), feature.data(),
                static_cast<std::size_t>(weight.size())};
    }
};

// Runs the native kernel on one tree, without the path sums. By the docstring's formula, a node of
// weight 10 and impurity 1.0 with children of weight 4 at 0.5 and weight 6 at 0 gains 10 - 2 - 0 =
// 8.
py::tuple node_gains(qv::Args& a) {
    py::object estimator = a["tree"];
    HeldTree held(estimator);
    // Allocated while the GIL is still held, because creating a numpy array needs it. The memory
    // starts uninitialised and the kernel writes into it.
    F64 gain(held.weight.size());
    qv::native::TreeNodes nodes = held.nodes();
    {
        py::gil_scoped_release released;
        qv::native::node_gains(nodes, gain.mutable_data());
    }
    return py::make_tuple(gain, estimator.attr("tree_").attr("feature"));
}

py::object accumulate_feature_gains(qv::Args& a) {
    py::object gain = a["gain"], feat = np().attr("asarray")(a["feat"]);
    py::object n_features = a["n_features"];
    // sklearn marks leaves with a negative feature index, so this mask keeps the splitting nodes.
    // bincount rejects negative values, so leaves must be dropped before it runs.
    py::object internal = qv::rich_compare(feat, py::int_(0), Py_GE);
    // A tree that is a single leaf has no split, and every feature then gets 0.
    if (!qv::truthy(np().attr("any")(internal))) return np().attr("zeros")(n_features, "dtype"_a = "float64");
    // With gain [8, 0, 3, 0, 0], feat [2, -2, 0, -2, -2] and three features, the mask leaves gains
    // [8, 3] on features [2, 0], and the sums are [3, 0, 8].
    py::object sums = np().attr("bincount")(feat[internal], "weights"_a = np().attr("asarray")(gain)[internal],
                                            "minlength"_a = n_features);
    // minlength only sets a lower bound. A feature index of n_features or more would lengthen the
    // result, so the slice restores the length and drops those gains.
    return sums[py::slice(py::none(), n_features, py::none())].attr("astype")("float64");
}

// What differs between the two scorers.
struct Flavour {
    const char* forest;     // class of sklearn.ensemble
    const char* criterion;
    const char* splitter;   // class of sklearn.model_selection
    bool stratified;        // split over (X, y) rather than X
};

// Both flavours have static storage, which build_scorer relies on, since its method keeps a
// reference to the one it was given.
constexpr Flavour kClassifier{"RandomForestClassifier", "entropy", "StratifiedKFold", true};
constexpr Flavour kRegressor{"RandomForestRegressor", "squared_error", "KFold", false};

// Per held-out row the sum over the forest's trees of the gains on its
// decision path, and per feature the gains of the splits on it: leaf ids from
// the forest's own apply, then the native kernel with the GIL released.
py::tuple forest_path_sums(py::handle forest, py::handle X_hold, py::ssize_t n_features) {
    // apply gives one row per sample and one column per tree. C order puts the leaf of row i in
    // tree b at i * n_trees + b, the layout behind the flat pointer handed to the kernel.
    I64 leaves = I64::ensure(forest.attr("apply")(X_hold));
    // held keeps the arrays alive for the pointers in trees, so it has to last through the kernel
    // call. Growth of the vector moves the array handles but not their buffers.
    std::vector<HeldTree> held;
    for (py::handle estimator : forest.attr("estimators_")) held.emplace_back(estimator);
    std::vector<qv::native::TreeNodes> trees;
    for (const HeldTree& h : held) trees.push_back(h.nodes());
    const std::size_t n_hold = static_cast<std::size_t>(leaves.shape(0));
    F64 sums(static_cast<py::ssize_t>(n_hold)), features(n_features);
    double* row_sums = sums.mutable_data();
    double* feature_sums = features.mutable_data();
    // New numpy arrays hold arbitrary values, so both outputs are zeroed before the kernel adds to
    // them.
    std::fill_n(row_sums, n_hold, 0.0);
    std::fill_n(feature_sums, n_features, 0.0);
    const std::int64_t* leaf_ids = leaves.data();
    {
        py::gil_scoped_release released;
        qv::native::add_path_gain_sums(trees, leaf_ids, n_hold, row_sums, feature_sums,
                                       static_cast<std::size_t>(n_features));
    }
    return py::make_tuple(sums, features);
}

// One fold: a forest fitted on the other folds, its path sums added to the
// held-out rows and its feature sums to the features.
void add_fold(py::handle self, const Flavour& flavour, py::handle X, py::handle y, py::handle train, py::handle hold,
              py::object& point_scores, py::object& feature_scores) {
    // A new forest is built for each fold, so no tree is carried over from a fold whose training
    // rows included the rows now held out.
    py::object forest = qv::import_from("sklearn.ensemble", flavour.forest)(
        "n_estimators"_a = self.attr("n_estimators"), "max_depth"_a = self.attr("max_depth"),
        "min_samples_leaf"_a = self.attr("min_samples_leaf"), "criterion"_a = flavour.criterion,
        "random_state"_a = self.attr("random_state"), "n_jobs"_a = -1);
    forest.attr("fit")(X[train], y[train]);
    py::tuple sums = forest_path_sums(forest, X[hold], static_cast<py::ssize_t>(py::len(feature_scores)));
    // Indexing with an array of row numbers returns a copy, so the sum has to be assigned back
    // through the same index to reach point_scores.
    py::object held_scores = point_scores[hold], fold_sums = sums[0];
    point_scores[hold] = held_scores + fold_sums;
    // Adds in place, so the array that fit_scores holds is the one updated. Every fold contributes
    // to every feature, unlike the rows, which each fold touches only where held out.
    feature_scores.attr("__iadd__")(sums[1]);
}

// Runs the folds one after another into two shared accumulators, then scales and stores them. The
// attributes are set last, so a fold that throws leaves the results of an earlier call in place.
py::tuple fit_scores(qv::Args& a, const Flavour& flavour) {
    py::object self = a.self();
    py::object frame = qv::import_from("quorvel.testsuite.utils.amif.utils", "ensure_dataframe")(a["X"]);
    py::object X = frame.attr("to_numpy")();
    // Class labels keep their own type, while a numeric target is forced to doubles and raises if
    // it cannot be converted.
    py::object y = flavour.stratified ? np().attr("asarray")(a["y"]) : np().attr("asarray")(a["y"], "dtype"_a = "float64");
    py::object splitter = qv::import_from("sklearn.model_selection", flavour.splitter)(
        self.attr("n_splits"), "shuffle"_a = true, "random_state"_a = self.attr("random_state"));
    // split returns a generator, so each pair of train and held-out row numbers is produced as the
    // loop below reaches it.
    py::object folds = flavour.stratified ? splitter.attr("split")(X, y) : splitter.attr("split")(X);
    py::object points = np().attr("zeros")(py::len(frame), "dtype"_a = "float64");
    py::object features = np().attr("zeros")(py::len(frame.attr("columns")), "dtype"_a = "float64");
    for (py::handle fold : folds) {
        py::tuple pair(py::reinterpret_borrow<py::object>(fold));
        add_fold(self, flavour, X, y, pair[0], pair[1], points, features);
    }
    py::object n_splits = self.attr("n_splits");
    // Each row is held out in exactly one fold, so this is a constant rescaling for rows: with 5
    // splits a path sum of 40 becomes 8. For features it is the mean over the folds.
    points.attr("__itruediv__")(n_splits);
    features.attr("__itruediv__")(n_splits);
    self.attr("point_scores_") = points;
    self.attr("feature_importances_") = features;
    return py::make_tuple(points, features);
}

void build_scorer(qv::Module& m, const char* name, const Flavour& flavour, const char* params, const char* doc) {
    auto cls = m.cls(name, py::tuple(), doc);
    cls.method("__init__", params, [](qv::Args& a) {
        py::object self = a.self();
        // Parameters are stored as given, with no check here. They are read back from self in
        // fit_scores, so a value changed on the object between calls takes effect at the next fit.
        for (const char* field : {"n_estimators", "max_depth", "min_samples_leaf", "n_splits", "random_state"})
            self.attr(field) = a[field];
        self.attr("feature_importances_") = py::none();
        self.attr("point_scores_") = py::none();
    });
    // The lambda captures flavour by reference and is called long after build_scorer returns, so a
    // Flavour passed here must live as long as the module.
    cls.method(
        "fit_scores", "self, X, y", [&flavour](qv::Args& a) { return fit_scores(a, flavour); },
        "Out-of-fold scores (point_scores, feature_scores): per row the sum over the trees of the forest that held "
        "it out of the split gains on its decision path, per feature the gains of the splits on it over every "
        "fold's trees; both divided by n_splits, not normalised. Also stored in point_scores_ and "
        "feature_importances_ (the same arrays).");
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.testsuite.utils.amif.rf_mi") {
    m.doc("Out-of-fold random-forest mutual-information scores of rows and features.");
    m.def("_node_gains", "tree", node_gains,
          "(gain, feature) of a fitted tree: gain[t] = n[t]*imp[t] - n[L]*imp[L] - n[R]*imp[R] at internal nodes, 0 "
          "at leaves; feature is the tree's own array.");
    m.def(
        "_forest_path_sums", "forest, X",
        [](qv::Args& a) {
            // X must be two-dimensional, as its second dimension sets the length of feature_sums.
            // A one-dimensional input fails at shape[1].
            py::object X = np().attr("asarray")(a["X"]);
            return forest_path_sums(a["forest"], X, py::tuple(X.attr("shape"))[1].cast<py::ssize_t>());
        },
        "(row_sums, feature_sums) of a fitted forest: per row of X the sum over the trees of the gains on its "
        "decision path, per feature the gains of the internal nodes that split on it; from leaf ids, summed natively "
        "over the trees' threads.");
    m.def("_accumulate_feature_gains", "gain, feat, n_features", accumulate_feature_gains,
          "Accumulate gains per feature using vectorized bincount.");
    build_scorer(m, "RFMIClassifier", kClassifier,
                 "self, n_estimators=300, max_depth=None, min_samples_leaf=20, n_splits=5, random_state=0",
                 "Mutual-information scorer for a class target: entropy splits, stratified folds.");
    build_scorer(m, "RFMIRegressor", kRegressor,
                 "self, n_estimators=300, max_depth=None, min_samples_leaf=10, n_splits=5, random_state=0",
                 "Mutual-information scorer for a numeric target: squared-error splits, plain folds.");
}

}  // namespace quorvel::testsuite::utils::amif::rf_mi
