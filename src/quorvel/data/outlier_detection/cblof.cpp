// ODCBLOF: cluster-based local outlier factor scores of a split: the
// distance to the own centre for a row of a large cluster, to the nearest
// large centre otherwise, optionally weighted by the cluster's size.
#include "prelude.hpp"
#include "quorvel/data/outlier_detection/detector.hpp"

namespace quorvel::data::outlier_detection::cblof {

namespace {

namespace d = detector;
using d::np;

// Clusters a split and turns the clusters into a callable that scores raw rows. The shared
// detector run calls `fit`, which clusters the scaled rows, sorts the occupied clusters into large
// and small, and returns a CBLOFScores instance; the run then calls that instance on the raw
// split, which lands in `scores`. The two halves share only the attributes stored on the instance.
// Centres and sizes are both indexed by cluster label, so neither may be compacted or reordered.
constexpr qv::ThisModule self_module{"quorvel.data.outlier_detection.cblof"};

const char* const kParams =
    "self, dataset: str = 'main', threshold: float = 0.99, method: str = 'kmeans', n_clusters: int = 10, "
    "cluster_threshold: float = 0.1, use_weights: bool = False, random_state: int = 0";
// define_scores stores each of these names as an attribute of the instance, and `scores` reads
// them back by the same names. The order also matters, because `fit` and `_wrapper_func` pass the
// pieces by position.
const char* const kScoreParams =
    "self, transform, model, small_cluster_labels, large_cluster_labels, cluster_centers, cluster_sizes, "
    "use_weights";

const char* const kRunDoc = R"doc(Detect outliers with the cluster-based local outlier factor.

The encoded and standardised split is clustered; a cluster holding more
than `cluster_threshold` of the rows is large. A row of a large cluster
scores its distance to that cluster's centre, any other row its distance
to the nearest large centre (so does a new row whose cluster received no
row of the split), times the cluster's size under `use_weights`. Samples
scoring strictly above the `threshold`-quantile are outliers.

Parameters
----------
dataset : {"main", "train", "test"} or the name of an extra split, default="main"
    The split that is fitted and scored.
threshold : float, default=0.99
    The quantile level of the cut, in [0, 1].
method : {"kmeans", "gmm"}, default="kmeans"
    The clustering: k-means or a Gaussian mixture (most probable component).
n_clusters : int, default=10
    The number of clusters.
cluster_threshold : float, default=0.1
    The share of rows above which a cluster is large.
use_weights : bool, default=False
    Multiply each score by the size of the row's cluster.
random_state : int, default=0
    The seed of the clustering.

Returns
-------
ValidationResult
    - key: "data_outlier_cblof"
    - data: Name of the dataset used
    - inputs: Input parameters
    - table: {"outliers": DataFrame, "non-outliers": DataFrame}, the split's
      rows indexed by their position in the split
    - func: the scoring function of raw rows (decision_function)
    - options: histogram of the scores with the cut
)doc";

// Takes raw rows and applies the stored transform itself, so callers must not scale them first.
// Both branches fill their own part of one zeroed vector, and the two masks are complements, so
// each row is scored exactly once.
py::object scores(py::handle self, py::handle data) {
    py::object numpy = np();
    py::object rows = self.attr("transform")(data);
    py::object labels = self.attr("model").attr("predict")(rows);
    py::object large = self.attr("large_cluster_labels"), centres = self.attr("cluster_centers");
    // Testing against the large labels, not the small ones, also catches a label that is in
    // neither list because its cluster was empty at fit time.
    py::object in_large = numpy.attr("isin")(labels, large);
    py::object elsewhere = numpy.attr("logical_not")(in_large);
    py::object out = numpy.attr("zeros")(py::len(rows), "dtype"_a = "float64");
    if (qv::truthy(elsewhere.attr("any")())) {
        // cdist gives one row per sample and one column per large centre, and the minimum along
        // axis 1 picks the nearest. It needs at least one large centre, which `fit` guarantees by
        // raising otherwise.
        py::object distances = qv::import_from("scipy.spatial.distance", "cdist")(rows[elsewhere], centres[large]);
        out[elsewhere] = distances.attr("min")("axis"_a = 1);
    }
    if (qv::truthy(in_large.attr("any")())) {
        // Indexing the centres by the rows' labels repeats a centre for each of its rows, so the
        // subtraction pairs row with own centre. The norm is Euclidean, as is cdist's default,
        // which keeps both kinds of score on one scale.
        py::object offsets = py::object(rows[in_large]) - py::object(centres[py::object(labels[in_large])]);
        out[in_large] = numpy.attr("linalg").attr("norm")(offsets, "axis"_a = 1);
    }
    if (qv::truthy(self.attr("use_weights"))) {
        // A cluster that received no row of the split weighs 1, as its rows are scored like small-cluster rows.
        py::object sizes = py::object(self.attr("cluster_sizes"))[labels];
        // The weight is the size of the row's own cluster even when the distance was taken to
        // another one: a row 5.0 away from the nearest large centre, in a small cluster of 4 rows,
        // scores 20.
        out = out * numpy.attr("where")(qv::rich_compare(sizes, py::int_(0), Py_GT), sizes, 1);
    }
    return out;
}

// The estimator of `method` and the attribute holding its centres.
std::pair<py::object, const char*> estimator(qv::Args& a) {
    // The centres exist only after fitting, so the attribute's name is returned and `fit` reads it
    // later. Both attributes hold one row per label that `predict` can return.
    py::object method = a["method"];
    if (qv::equals(method, "kmeans"))
        return {qv::import_from("sklearn.cluster", "KMeans")("n_clusters"_a = a["n_clusters"],
                                                             "random_state"_a = a["random_state"]),
                "cluster_centers_"};
    if (qv::equals(method, "gmm"))
        return {qv::import_from("sklearn.mixture", "GaussianMixture")("n_components"_a = a["n_clusters"],
                                                                      "random_state"_a = a["random_state"]),
                "means_"};
    qv::raise(PyExc_ValueError, "method " + py::repr(method).cast<std::string>() +
                                    " is not a clustering method of the CBLOF detector; pass 'kmeans' or 'gmm'.");
}

py::object fit(qv::Args& a, py::handle scaled, py::handle transform) {
    py::object numpy = np();
    auto [model, centres_attr] = estimator(a);
    model.attr("fit")(scaled);
    py::object labels = model.attr("predict")(scaled);
    // minlength keeps a zero entry for trailing labels that received no row, so `sizes` can be
    // indexed by any label the model predicts later.
    py::object sizes = numpy.attr("bincount")(labels, "minlength"_a = a["n_clusters"]);
    // With 100 rows, sizes [88, 4, 0, 8] and cluster_threshold 0.05, the occurring labels are [0,
    // 1, 3] with shares 0.88, 0.04 and 0.08, so large is [0, 3] and small is [1]. Label 2 is in
    // neither list.
    py::object occurring = numpy.attr("flatnonzero")(qv::rich_compare(sizes, py::int_(0), Py_GT));
    py::object share = py::object(sizes[occurring]) / py::int_(py::len(scaled));
    py::object is_large = qv::rich_compare(share, a["cluster_threshold"], Py_GT);
    py::object large = occurring[is_large], small = occurring[numpy.attr("logical_not")(is_large)];
    // The comparison above is strict, so the defaults can end here: 100 rows spread evenly over 10
    // clusters give shares of 0.1, none of which is above 0.1.
    if (py::len(large) == 0)
        qv::raise(PyExc_ValueError, "No cluster holds more than cluster_threshold=" +
                                        py::repr(a["cluster_threshold"]).cast<std::string>() +
                                        " of the rows, so no row has a large cluster to be measured against; lower "
                                        "cluster_threshold or n_clusters.");
    return self_module().attr("CBLOFScores")(transform, model, small, large, model.attr(centres_attr), sizes,
                                             a["use_weights"]);
}

}  // namespace

QV_MODULE(self_module.name) {
    // `fit` looks this class up in the module by name when it runs, so the name given here and the
    // one used there must stay equal.
    d::define_scores(m, "CBLOFScores", kScoreParams,
                     "Outlier scores of raw rows: distances to the fitted clusters' centres.", scores);
    d::define_detector(m, "ODCBLOF", "data_outlier_cblof", kParams,
                       "Outlier detection with the cluster-based local outlier factor; see `run`.", kRunDoc, fit,
                       [](qv::ClassBuilder& cls) {
                           cls.staticmethod("_wrapper_func",
                                            "transform, model, small_cluster_labels, large_cluster_labels, "
                                            "cluster_centers, cluster_sizes, use_weights",
                                            [](qv::Args& a) {
                                                // Builds the same scoring object from pieces fitted
                                                // elsewhere, without clustering or checking that a
                                                // large cluster exists.
                                                return self_module().attr("CBLOFScores")(
                                                    a["transform"], a["model"], a["small_cluster_labels"],
                                                    a["large_cluster_labels"], a["cluster_centers"],
                                                    a["cluster_sizes"], a["use_weights"]);
                                            });
                       });
}

}  // namespace quorvel::data::outlier_detection::cblof
