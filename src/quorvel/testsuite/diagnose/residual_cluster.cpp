// ResidualClusterTest: the rows of one split grouped by how one model errs
// on them. A per-row response (absolute or squared residual, the same under
// input perturbation, or the width of a conformal interval) is learned from
// the features and the rows are clustered by what the learner makes of
// them: learning trajectories of a boosted model ("ltc") or random-forest
// leaf proximity with k-medoids ("rf", the native kernel of
// native/kmedoids.hpp). Per cluster: the model's score, the size, the mean
// response and a sample-split record for the drift test.
#include <limits>

#include "prelude.hpp"
#include "native/kmedoids.hpp"
#include "native/leaf_distance.hpp"
#include "runtime/arg_words.hpp"
#include "runtime/keyword_calls.hpp"
#include "quorvel/testsuite/cluster_charts.hpp"
#include "quorvel/testsuite/diagnose/run_steps.hpp"
#include "quorvel/testsuite/library_threads.hpp"
#include "runtime/imports.hpp"

namespace quorvel::testsuite::diagnose::residual_cluster {

namespace {

namespace steps = run_steps;
namespace charts = cluster_charts;
namespace keyword_calls = qv::keyword_calls;
namespace threads = quorvel::testsuite::library_threads;

using qv::np;

// The one string serves twice: as the signature `run` is registered with and as the source of the
// parameter names that `run` records as inputs. An argument read as a["..."] on the way has to be
// declared here.
const char* const kRunParams =
    "self, dataset: str = 'test', response_type: str = 'abs_residual', metric: str = None, n_clusters: int = 10, "
    "cluster_method: str = 'ltc', kmedoids_method: str = 'pam', sample_size: int = 2000, n_estimators: int = 100, "
    "max_depth: int = 5, random_state: int = 0, n_repeats: int = 10, perturb_features: Union[str, Tuple] = None, "
    "perturb_method: str = 'normal', noise_level: Union[float, int] = 0.1, alpha: float = 0.1";

const char* const kClassDoc =
    "Groups the rows of one split by how the model errs on them and scores the model per group; see `run`.\n\n"
    "Parameters\n----------\n"
    "dataset : DataSet\n    The data set whose split is clustered.\n"
    "model : model\n    A fitted regressor, or a binary classifier with predict_proba.";

const char* const kRunDoc = R"doc(Clusters the rows of one split by a per-row error response and scores
the model on every cluster.

Parameters
----------
dataset : str, default "test"
    The split whose rows are clustered.
response_type : str, default "abs_residual"
    "abs_residual", "sq_residual" (on the positive-class probability
    for a classifier), "abs_residual_perturb", "sq_residual_perturb" (the
    mean over perturbed copies, seeded 0 to n_repeats - 1) or "pi_width"
    (the width of the split conformal interval or set, calibrated on
    "test"; with dataset "test" only the evaluation half is clustered).
metric : str, default None
    The per-cluster metric; None takes "MSE" or "AUC" by the task.
n_clusters : int, default 10
cluster_method : str, default "ltc"
    "ltc" (learning trajectories of a boosted model fitted to the
    response) or "rf" (random-forest leaf proximity and k-medoids).
kmedoids_method : str, default "pam"
    "pam" or "alternate" ("rf" only).
sample_size : int, default 2000
    The most rows that form the k-medoids sample, drawn with
    np.random.RandomState(random_state); None for all rows ("rf" only).
n_estimators : int, default 100
    Trees of the forest, or boosting stages of the trajectory model.
max_depth : int, default 5
random_state : int, default 0
n_repeats, perturb_features, perturb_method, noise_level
    The perturbation (perturbation responses only).
alpha : float, default 0.1
    The target miscoverage rate ("pi_width" only).

Returns
-------
ValidationResult
    key "diagnose_residual_cluster"; `value` holds "feature_importance",
    the clustered rows ("cluster_X", "cluster_y",
    "cluster_sample_weight"), "cluster_labels", "cluster_pred_func" (labels
    further rows) and "clusters" (id to "score", "size", "residual",
    "data_info"); `table` has the metric, "Size" and the response per
    cluster, sorted by the response, descending; `options` holds
    "cluster_residual", "cluster_performance" and "feature_importance".)doc";

// Two rows that part ways in 25 of 100 trees are 0.25 apart; rows that share every leaf are at
// distance 0 even when their features differ.
const char* const kDistancesDoc =
    "The Hamming distances between the leaf-index vectors (rf_model.apply) of every row of X and those of the "
    "rows `subidx` (None: all rows): the share of trees in which two rows fall into different leaves, an "
    "n x len(subidx) array.";

// The leaf indices of the rows under the forest, as a C-ordered int64
// matrix; the trees are walked on every core.
py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> leaves_of(py::handle forest, py::handle X) {
    py::object leaves = threads::on_every_core([&] { return forest.attr("apply")(X); });
    // The kernel walks raw pointers row by row, so the matrix is brought to contiguous int64 here,
    // whatever integer type or memory order the forest returned.
    return py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(leaves);
}

// Both matrices must come from the same forest, because column t is compared with column t. Leaf
// vectors (3, 7, 2, 5) and (3, 7, 4, 5) differ in one of four trees, which gives 0.25. The tree
// count is read from `rows` alone.
py::object hamming(const py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>& rows,
                   const py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>& refs) {
    const auto n = static_cast<std::size_t>(rows.shape(0)), m = static_cast<std::size_t>(refs.shape(0));
    const auto trees = static_cast<std::size_t>(rows.shape(1));
    py::array_t<double> out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(m)});
    // Without rows or without references the result is an empty array and the kernel has nothing
    // to fill.
    if (n && m && trees) {
        const std::int64_t* a = rows.data();
        const std::int64_t* b = refs.data();
        double* dest = out.mutable_data();
        // The pointers are taken before the lock is dropped, and nothing below it in this block
        // touches a Python object. The end of the block takes the GIL back before `out` is
        // returned.
        py::gil_scoped_release unlocked;
        qv::native::leaf_hamming(a, n, b, m, trees, dest);
    }
    return out;
}

// The forest is walked once for X; the reference rows are picked out of the leaf matrix instead of
// being sent through the trees again. Column j of the result belongs to subidx[j], so the order of
// `subidx` carries meaning for the caller.
py::object get_pairwise_distances(qv::Args& a) {
    auto rows = leaves_of(a["rf_model"], a["X"]);
    if (a["subidx"].is_none()) return hamming(rows, rows);
    // The cast to int64 accepts a plain list, but it also means that a boolean mask would be read
    // as the positions 0 and 1, not as a selection.
    auto refs = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(
        py::object(rows)[np().attr("asarray")(a["subidx"], "dtype"_a = "int64")]);
    return hamming(rows, refs);
}

const char* const kKMedoidsDoc = R"doc(k-medoids clustering of a precomputed m x m distance matrix, as the "rf"
clustering fits it on its sampled rows.

Parameters
----------
distances : array-like of shape (m, m)
    The distances, row i and column j holding the distance from row i to
    row j; read as float64.
n_clusters : int
    The number of medoids, 1 to m.
method : str, default "pam"
    "pam" (the best single swap per iteration) or "alternate" (each
    cluster's cheapest member becomes its medoid).

The first medoids are the n_clusters rows of smallest distance sums (no
random draw); at most 300 iterations, with a ConvergenceWarning when the
last still moves a medoid.

Returns
-------
tuple
    (medoid_indices, labels): the medoid rows, position p holding cluster
    p's; and each column's cluster, the nearest medoid (the first on a
    tie), both int64 arrays.)doc";

namespace native = qv::native;

// The method `kmedoids_method` names; a ValueError naming the argument
// for anything else.
native::KMedoidsMethod kmedoids_method(py::handle method, const char* argument) {
    // Only a str can match, so None or an array goes straight to the ValueError. `argument`
    // differs by caller, "kmedoids_method" from run and "method" from _kmedoids, so that the
    // message names what the user typed.
    auto is = [&](const char* name) { return py::isinstance<py::str>(method) && qv::equals(method, name); };
    if (is("pam")) return native::KMedoidsMethod::Pam;
    if (is("alternate")) return native::KMedoidsMethod::Alternate;
    qv::raise(PyExc_ValueError, std::string(argument) + "=" + steps::quoted(method) +
                                    " is not a k-medoids method; use \"pam\" or \"alternate\".");
}

// n_clusters as a count of medoids for `rows` rows; a ValueError naming the
// argument, with `way_out` added, for anything but an integer from 1 to rows.
std::size_t medoid_count(py::handle n_clusters, std::size_t rows, const std::string& way_out) {
    if (qv::words::whole_number(n_clusters)) {  // True is no count
        // compared as Python ints, so a count past 64 bits is refused as any other
        const py::int_ k(py::reinterpret_borrow<py::object>(n_clusters));
        // Once k is known to lie between 1 and `rows`, the cast to std::size_t cannot overflow.
        // For 200 rows, 200 is accepted while 0 and 201 are refused.
        if (!qv::less(k, py::int_(1)) && !qv::greater(k, py::int_(rows))) return k.cast<std::size_t>();
    }
    qv::raise(PyExc_ValueError, "n_clusters=" + steps::quoted(n_clusters) + " is not a number of k-medoids " +
                                    "clusters for " + std::to_string(rows) + " rows; use an integer from 1 to " +
                                    std::to_string(rows) + way_out + ".");
}

// The medoids (rows of the matrix, position p holding cluster p's) and the
// labels of its m rows.
struct Medoids {
    // Medoids are numbered within the matrix. A caller that clustered a sample has to map them
    // through its own index before it uses them on the full data.
    py::object medoids, labels;
};

// Without a base object the array constructor copies the values, so the result outlives the vector
// it was made from.
py::array_t<std::int64_t> int64_array(const std::vector<std::int64_t>& values) {
    return py::array_t<std::int64_t>(static_cast<py::ssize_t>(values.size()), values.data());
}

// k-medoids of the m x m distances from the default start of the estimator
// the clustering has always matched: the k smallest row sums as numpy's
// argpartition gives them (numpy's own sums and order, so ties fall as
// there; no random draw). The kernel runs with the GIL released.
Medoids fit_kmedoids(py::handle distances, py::handle n_clusters, native::KMedoidsMethod method,
                     const std::string& way_out) {
    // The kernel expects contiguous row-major doubles, so lists and other dtypes are converted
    // first.
    auto matrix = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
        np().attr("ascontiguousarray")(distances, "dtype"_a = "float64"));
    // The kernel is given a single size m for both dimensions; a matrix that is not square would
    // be read with the wrong row length.
    if (matrix.ndim() != 2 || matrix.shape(0) != matrix.shape(1))
        qv::raise(PyExc_ValueError, "The k-medoids distances must be a square m x m matrix, not one of shape " +
                                        steps::quoted(py::object(matrix.attr("shape"))) +
                                        "; pass the distances between the clustered rows.");
    const auto m = static_cast<std::size_t>(matrix.shape(0));
    // The count has to be checked before argpartition: k = 0 would turn into position -1, and k >
    // m would lie outside the sums.
    const std::size_t k = medoid_count(n_clusters, m, way_out);
    py::object sums = np().attr("sum")(matrix, "axis"_a = 1);
    // Partitioning at k - 1 puts the k smallest sums in front without sorting them. For sums (9,
    // 4, 7, 2) and k = 2 the start consists of rows 1 and 3, in whatever order numpy leaves them;
    // that order also decides the initial cluster numbers.
    auto first = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(
        py::object(np().attr("argpartition")(sums, k - 1))[py::slice(0, static_cast<py::ssize_t>(k), 1)]);
    native::KMedoidsFit fit;
    {
        // `matrix` and `first` are held by this function throughout, so their buffers stay valid
        // while other Python threads run.
        py::gil_scoped_release unlocked;
        fit = native::kmedoids(matrix.data(), m, first.data(), k, method);
    }
    // Reaching the iteration limit is no error: the last medoids are still returned. Warning calls
    // into Python and therefore has to wait until the block above has taken the GIL back.
    if (!fit.converged)
        qv::import("warnings").attr("warn")(
            "The k-medoids clustering stopped at its limit of " + std::to_string(fit.iterations) +
                " iterations while its medoids still moved; the clusters are those of the last iteration.",
            qv::import_from("sklearn.exceptions", "ConvergenceWarning"), 2);
    return {int64_array(fit.medoids), int64_array(fit.labels)};
}

py::object kmedoids_function(qv::Args& a) {
    // The hint is left empty because this entry point has no sample_size that the caller could
    // raise.
    Medoids found = fit_kmedoids(a["distances"], a["n_clusters"], kmedoids_method(a["method"], "method"), "");
    return py::make_tuple(found.medoids, found.labels);
}

// The clustered rows and what is known of them.
struct Rows {
    // Apart from `w`, which is None without weights, the fields run parallel, one entry per
    // clustered row, so code that replaces the rows must replace them together. `sample_idx` holds
    // each row's position in the split, and `response` stays None until `respond` fills it.
    py::object X, y, w, sample_idx, prediction, response;
};

// What the model's residual is taken on: the prediction, or the
// positive-class probability of a classifier.
py::object residual_predictor(py::handle ds, py::handle model) {
    // Either branch yields a callable that takes X, which lets `respond` and the perturbation code
    // treat both tasks alike. For a classifier, a label of 1 with probability 0.8 then leaves a
    // residual of 0.2 instead of a mere right or wrong.
    if (steps::is_regression(ds)) return model.attr("predict");
    if (!steps::is_classification(ds)) steps::unsupported_task(ds, "The residual clustering");
    // The bound method is captured by value, which keeps the model alive as long as the returned
    // function.
    py::object proba = model.attr("predict_proba");
    return qv::make_function({"positive_proba", "positive_proba", "quorvel.testsuite.diagnose.residual_cluster", "X",
                              nullptr, {}},
                             [proba](qv::Args& a) -> py::object {
                                 // The index is the Python expression [:, 1]: all rows, second
                                 // column, the probability of class 1.
                                 return proba(a["X"])[py::make_tuple(py::slice(0, PY_SSIZE_T_MAX, 1), 1)];
                             });
}

// An (n, 1) shape broadcasts against one column per perturbed copy; a flat array of n would be
// matched against the copies instead of the rows.
py::object column(py::handle values) { return np().attr("ravel")(values).attr("reshape")(-1, 1); }

// The response of the rows, by response_type; "pi_width" replaces the rows
// with the reliability test's evaluation rows.
void respond(qv::Args& a, py::handle self, py::handle resi, Rows& rows) {
    // Flattening the target matters: an (n, 1) target minus a flat prediction would broadcast to
    // an n x n matrix instead of n residuals.
    py::object type = a["response_type"], y = np().attr("ravel")(rows.y);
    auto is = [&](const char* name) { return py::isinstance<py::str>(type) && qv::equals(type, name); };
    if (is("abs_residual") || is("sq_residual")) {
        // The sign of the difference vanishes in both responses: target 3 and prediction 5 give 2
        // as absolute and 4 as squared residual.
        py::object diff = y - np().attr("ravel")(resi(rows.X));
        rows.response = is("abs_residual") ? np().attr("abs")(diff) : diff * diff;
        return;
    }
    if (is("abs_residual_perturb") || is("sq_residual_perturb")) {
        // The perturbation is borrowed from the robustness test. It receives `resi`, so a
        // classifier is perturbed on its probability scale as well.
        py::object robustness = qv::import_from("quorvel.testsuite.diagnose.robustness", "RobustnessTest")(
            "dataset"_a = self.attr("dataset"), "model"_a = self.attr("model"));
        py::object all = robustness.attr("_repeat_perturb_pred")(
            "X"_a = rows.X, "predict_func"_a = resi, "n_repeats"_a = a["n_repeats"],
            "perturb_features"_a = a["perturb_features"], "perturb_method"_a = a["perturb_method"],
            "noise_level"_a = a["noise_level"]);
        py::object diff = column(y) - all;
        // The error is taken per copy and averaged afterwards. With target 1 and copies predicting
        // 0.5 and 1.5 the absolute response is 0.5; averaging the predictions first would give 0
        // and hide the instability.
        py::object per_copy = is("abs_residual_perturb") ? np().attr("abs")(diff) : diff * diff;
        rows.response = np().attr("mean")(per_copy, "axis"_a = 1);
        return;
    }
    if (is("pi_width")) {
        py::object reliability = qv::import_from("quorvel.testsuite.diagnose.reliability", "ReliabilityTest")(
            "dataset"_a = self.attr("dataset"), "model"_a = self.attr("model"));
        // Only alpha is handed on; the division keeps the defaults of that run. When the dataset
        // is "test" too, 200 rows are split evenly and only the 100 evaluated ones come back,
        // which is why the row fields are overwritten below.
        py::object interval = reliability.attr("run")("train_dataset"_a = "test", "test_dataset"_a = a["dataset"],
                                                      "alpha"_a = a["alpha"])
                                  .attr("value")["interval"];
        auto array = [&](const char* key) { return np().attr("asarray")(interval[key]); };
        rows.X = array("X");
        rows.y = array("y");
        // None has to stay None, since asarray would wrap it in an array and the later is_none
        // checks would take it for weights.
        rows.w = interval["sample_weight"].is_none() ? py::none() : array("sample_weight");
        rows.response = array("Width");
        // These positions replace the 0 .. n - 1 set by `run`; without them the cluster records
        // would point at the wrong rows of the split.
        rows.sample_idx = array("sample_idx");
        rows.prediction = array("Prediction");
        return;
    }
    qv::raise(PyExc_ValueError, "response_type=" + steps::quoted(type) +
                                    " is not a response; use \"abs_residual\", \"sq_residual\", "
                                    "\"abs_residual_perturb\", \"sq_residual_perturb\" or \"pi_width\".");
}

// The clustering: labels of the rows, the learner's importances and the
// function that labels further rows.
struct Clustering {
    // `predict` has to number the clusters as `labels` does, because both are handed out in the
    // same result.
    py::object labels, importance, predict;
};

Clustering cluster_rf(qv::Args& a, py::handle self, const Rows& rows) {
    // The method name is resolved first, so a misspelt one fails before the sample is drawn and
    // the forest is fitted.
    const native::KMedoidsMethod method = kmedoids_method(a["kmedoids_method"], "kmedoids_method");
    const long n = static_cast<long>(py::len(rows.response));
    py::object size = a["sample_size"], subidx;
    std::string way_out;
    // A sample is drawn only if it is smaller than the data. With sample_size 2000, 5000 rows give
    // a 2000 x 2000 matrix, while 1500 rows are used whole.
    if (!size.is_none() && qv::less(size, py::int_(n))) {
        // A private generator: the same rows for a seed, the caller's stream untouched.
        py::object generator = np().attr("random").attr("RandomState")(a["random_state"]);
        subidx = generator.attr("choice")(n, size, "replace"_a = false);
        // The hint is set only on this branch: without sampling, a larger sample_size could not
        // make room for more clusters.
        way_out = " (or a larger sample_size: the sample holds " + std::to_string(py::len(subidx)) + " of the " +
                  std::to_string(n) + " rows)";
    } else {
        // An explicit index of every row lets the steps below work the same with and without a
        // sample.
        subidx = np().attr("arange")(n);
    }
    medoid_count(a["n_clusters"], py::len(subidx), way_out);  // refused before the forest is grown
    // It is a regressor for both tasks, since what it learns is the numeric response and not the
    // target.
    py::object forest = qv::import_from("sklearn.ensemble", "RandomForestRegressor")(
        "n_estimators"_a = a["n_estimators"], "max_depth"_a = a["max_depth"], "random_state"_a = a["random_state"]);
    // The library's n_jobs stays; its trees are grown on every core all the same.
    threads::on_every_core([&] { return forest.attr("fit")(rows.X, rows.response, "sample_weight"_a = rows.w); });
    // k-medoids is fitted on the m x m distances of the sampled rows. A row's
    // label is its nearest medoid, the first one on a tie: only the
    // distances to the k medoids matter, so n x k of them are computed (the
    // same values, in the same column order) and the n x m matrix never is.
    py::object distances = self.attr("get_pairwise_distances");
    // The forest is fitted on all rows, but only the sampled ones enter this matrix. Its medoids
    // are therefore positions in the sample.
    Medoids fitted = fit_kmedoids(distances(forest, py::object(rows.X)[subidx]), a["n_clusters"], method, way_out);
    // Sample positions become row positions here: with subidx (40, 7, 19) and medoids (2, 0), the
    // medoid rows are 19 and 40. Skipping this step would pick unrelated rows.
    py::object medoid_rows = subidx[fitted.medoids];
    // Column p belongs to cluster p, so the argmin is the label itself. Distances (0.4, 0.1, 0.1)
    // give label 1, the first of the tie. For 50000 rows and 10 clusters this takes 500000
    // distances, against 100 million for a sample of 2000.
    py::object labels = np().attr("argmin")(distances(forest, rows.X, medoid_rows), "axis"_a = 1);
    // The medoids' leaves are computed once and captured, so labelling further rows needs the
    // forest and this small matrix but not the clustered data.
    auto medoids = leaves_of(forest, py::object(rows.X)[medoid_rows]);
    py::object predict = qv::make_function(
        {"cluster_pred_func", "cluster_pred_func", "quorvel.testsuite.diagnose.residual_cluster", "X", nullptr, {}},
        [forest, medoids](qv::Args& call) -> py::object {
            // This repeats the argmin above on the same forest and medoid order, so a clustered
            // row passed in again gets its old label. It calls `hamming` directly and not the
            // Python method, so an override of get_pairwise_distances would not reach it.
            return np().attr("argmin")(hamming(leaves_of(forest, call["X"]), medoids), "axis"_a = 1);
        });
    return {labels, forest.attr("feature_importances_"), predict};
}

Clustering cluster_ltc(qv::Args& a, const Rows& rows) {
    // The task is fixed to "Regression" because the response is numeric even when the model is a
    // classifier. sample_size and kmedoids_method play no part here: the trajectories are learned
    // from every row.
    py::object ltc = qv::import_from("quorvel.testsuite.utils.ltc", "LearningTrajectoryCluster")(
        "n_clusters"_a = a["n_clusters"], "n_estimators"_a = a["n_estimators"], "max_depth"_a = a["max_depth"],
        "random_state"_a = a["random_state"], "task"_a = "Regression", "traj_weighting"_a = "linear",
        "learning_rate"_a = 0.05, "traj_pca"_a = py::none());
    ltc.attr("fit")(rows.X, rows.response, "sample_weight"_a = rows.w);
    // The fitted object is shared with the returned function, so refitting it later would change
    // how further rows are labelled.
    py::object predict = qv::make_function(
        {"cluster_pred_func", "cluster_pred_func", "quorvel.testsuite.diagnose.residual_cluster", "X", nullptr, {}},
        [ltc](qv::Args& call) -> py::object { return ltc.attr("predict")(call["X"]); });
    // The labels come from the same predict call that the returned function makes, which keeps the
    // two in agreement on these rows.
    return {ltc.attr("predict")(rows.X), ltc.attr("feature_importances_"), predict};
}

// `self` goes only to the forest branch, which looks up get_pairwise_distances on it.
Clustering cluster(qv::Args& a, py::handle self, const Rows& rows) {
    py::object method = a["cluster_method"];
    if (py::isinstance<py::str>(method) && qv::equals(method, "rf")) return cluster_rf(a, self, rows);
    if (py::isinstance<py::str>(method) && qv::equals(method, "ltc")) return cluster_ltc(a, rows);
    qv::raise(PyExc_ValueError,
              "cluster_method=" + steps::quoted(method) + " is not a clustering; use \"ltc\" or \"rf\".");
}

// NaN marks the score and the mean response of an empty cluster; unlike None it fits into the
// float64 columns of the table.
py::object nan() { return py::float_(std::numeric_limits<double>::quiet_NaN()); }

// The "clusters" record of every id 0 .. n_clusters - 1, empty ones included.
py::dict cluster_records(qv::Args& a, const Rows& rows, py::handle labels, py::handle score) {
    py::dict clusters;
    // The loop runs over the requested number of clusters, not over the labels found, so that an
    // id without rows still gets a record.
    const long k = py::int_(a["n_clusters"]).cast<long>();
    py::object y = np().attr("ravel")(rows.y), prediction = rows.prediction, where = np().attr("flatnonzero");
    for (long c = 0; c < k; ++c) {
        // The comparison is elementwise and yields one boolean per row, from which the cluster and
        // its complement are taken.
        py::object mine = qv::rich_compare(labels, py::int_(c), Py_EQ);
        py::object idx = where(mine), rest = where(np().attr("logical_not")(mine));
        const std::size_t size = py::len(idx);
        py::object cluster_score = nan(), residual = nan();
        // An empty cluster skips both calculations: a metric has nothing to score, and numpy's
        // mean of nothing would warn.
        if (size) {
            py::object w = rows.w.is_none() ? py::none() : py::object(rows.w[idx]);
            cluster_score = score(y[idx], py::object(prediction)[idx], "sample_weight"_a = w);
            // This mean is unweighted, whereas the dashed reference line that `run` computes takes
            // the sample weights into account.
            residual = np().attr("mean")(py::object(rows.response)[idx]);
        }
        py::dict info;
        // Both sides name the same split, as the record sets a cluster against the remaining rows
        // of the same data and not against another data set.
        info["dataset1"] = a["dataset"];
        info["dataset2"] = a["dataset"];
        // Going through `sample_idx` turns positions among the clustered rows into positions in
        // the split: with sample_idx (5, 2, 9) and members 0 and 2, the list is [5, 9].
        info["sample_idx1"] = py::object(rows.sample_idx)[idx].attr("tolist")();
        info["sample_idx2"] = py::object(rows.sample_idx)[rest].attr("tolist")();
        info["name1"] = py::str("Cluster-" + std::to_string(c));
        info["name2"] = py::str("Remaining");
        py::dict record;
        record["score"] = cluster_score;
        record["size"] = py::int_(size);
        record["residual"] = residual;
        record["data_info"] = info;
        clusters[py::int_(c)] = record;
    }
    return clusters;
}

py::object cluster_table(const py::dict& clusters, py::handle metric, py::handle response_type) {
    py::list ids, scores, sizes, residuals;
    for (auto entry : clusters) {
        ids.append(entry.first);
        scores.append(entry.second["score"]);
        sizes.append(entry.second["size"]);
        residuals.append(entry.second["residual"]);
    }
    py::dict columns;
    columns[metric] = np().attr("asarray")(scores, "dtype"_a = "float64");
    columns["Size"] = np().attr("asarray")(sizes, "dtype"_a = "float64");
    columns[response_type] = np().attr("asarray")(residuals, "dtype"_a = "float64");
    // The column order is spelled out so that the table reads metric, size, response.
    py::list order;
    order.append(metric);
    order.append("Size");
    order.append(response_type);
    // The cluster ids form the index, so each row keeps its id when the sort below moves it.
    py::object table = qv::import("pandas").attr("DataFrame")(columns, "index"_a = ids, "columns"_a = order);
    // Mean responses 0.2, 0.9 and NaN for clusters 0, 1 and 2 give the row order 1, 0, 2: an empty
    // cluster goes to the end although the sort is descending.
    return table.attr("sort_values")(response_type, "ascending"_a = false, "na_position"_a = "last");
}

// One value per cluster over the sizes, in `order` (positions of the
// table's rows), with a dashed red line at `level`.
py::object per_cluster_chart(py::handle table, py::handle order, py::handle value_column, py::handle level,
                             const char* title) {
    // `order` counts rows of the sorted table, not cluster ids. With the index (1, 0, 2) and the
    // order (2, 0, 1) the bars read "2", "1", "0". Converting to numpy first makes the lookup
    // positional; pandas would look the numbers up as ids.
    py::object ids = py::object(table.attr("index").attr("to_numpy")())[order].attr("astype")("str");
    py::object values = py::object(table[value_column].attr("to_numpy")())[order];
    py::object upper = charts::barplot()("x"_a = ids, "y"_a = values);
    upper.attr("set_tooltip")("precision"_a = 4);
    // The upper chart can go without its axis because the size chart stacked with it is given the
    // same ids in the same order.
    upper.attr("set_xaxis")("show"_a = false);
    upper.attr("set_yaxis")("axis_name"_a = value_column);
    upper.attr("add_hline")("y"_a = level, "line_type"_a = "dashed", "color"_a = "red");
    // Sizes need the same reordering as the values, or a bar would stand with the size of another
    // cluster.
    py::object sizes = py::object(table["Size"].attr("to_numpy")())[order];
    py::object container = charts::stacked(upper, charts::size_chart(ids, sizes));
    container.attr("set_title")(title);
    return container.attr("render")();
}

py::object reversed(py::handle positions) {
    // The slice is built from None values on purpose: an integer stop of -1 would mean the last
    // position, and the result would be empty.
    return py::reinterpret_borrow<py::object>(positions)[qv::import("builtins").attr("slice")(py::none(), py::none(), -1)];
}

py::object importance_chart(py::handle ds, py::handle importance, py::handle response_type) {
    // Names and values are both reordered by this ascending index, so each bar keeps its feature.
    // That requires feature_names to follow the column order of X the learner was fitted on.
    py::object sort_idx = np().attr("argsort")(importance);
    py::object names = py::object(np().attr("asarray")(ds.attr("feature_names")))[sort_idx];
    py::object values = py::object(np().attr("asarray")(importance))[sort_idx];
    py::object figure = charts::barplot()("x"_a = names, "y"_a = values, "orient"_a = "horizontal");
    figure.attr("set_title")("Feature Importance for RF " + py::str(response_type).cast<std::string>() + " Model");
    figure.attr("set_tooltip")("precision"_a = 4);
    return figure.attr("render")();
}

py::object run(qv::Args& a, const std::vector<std::string>& names) {
    py::object self = a.self(), ds = self.attr("dataset"), model = self.attr("model");
    // The inputs are collected before the default metric is filled in, and the default goes into a
    // local variable, not back into the arguments.
    py::dict inputs = keyword_calls::keywords(a, names);
    py::object metric = a["metric"];
    if (metric.is_none() && steps::is_regression(ds)) metric = self.attr("REGRESSION_METRIC_DEFAULT");
    if (metric.is_none() && steps::is_classification(ds)) metric = self.attr("CLASSIFICATION_METRIC_DEFAULT");
    steps::SplitArrays split = steps::read_split(ds, a["dataset"], "dataset");
    // The helper returns three things used here: a sign that later orders the performance chart,
    // the scoring function, and the function whose output that score expects. The last is kept
    // apart from `resi`, which serves the residual only.
    py::tuple funcs(qv::import_from("quorvel.testsuite.utils.metric_utils", "get_scorer_funcs")(model, metric));
    py::object sign = funcs[0], score = funcs[1];
    py::object resi = residual_predictor(ds, model);
    // The initialiser follows the field order of Rows. The response is only a placeholder until
    // the next line.
    Rows rows{split.X, split.y, split.w, np().attr("arange")(py::len(split.y)), funcs[2](split.X), py::none()};
    // This has to come before the averages and the clustering: "pi_width" swaps the rows, and
    // figures taken earlier would describe rows that are not clustered.
    respond(a, self, resi, rows);
    // With weights of None this is the plain mean. Responses 1 and 3 with weights 3 and 1 average
    // to 1.5.
    py::object average_response = np().attr("average")(rows.response, "weights"_a = rows.w);
    // The score over all clustered rows serves as the reference line of the performance chart.
    py::object average_score = score(np().attr("ravel")(rows.y), rows.prediction, "sample_weight"_a = rows.w);
    Clustering found = cluster(a, self, rows);

    py::dict value;
    value["feature_importance"] = found.importance;
    // The result keeps its own copies, not views into the split read.
    auto own = [](py::handle values) { return values.is_none() ? py::none() : values.attr("copy")(); };
    value["cluster_X"] = own(rows.X);
    value["cluster_y"] = own(rows.y);
    value["cluster_sample_weight"] = own(rows.w);
    value["cluster_labels"] = found.labels;
    value["cluster_pred_func"] = found.predict;
    // The table and the charts are derived from these same records, so their figures agree with
    // the "clusters" entry of the result.
    py::dict clusters = cluster_records(a, rows, found.labels, score);
    value["clusters"] = clusters;

    py::object response_type = a["response_type"];
    py::object table = cluster_table(clusters, metric, response_type);
    py::dict options;
    // NaN sorts last in argsort: reversed, the NaN responses come first.
    options["cluster_residual"] = per_cluster_chart(
        table, reversed(np().attr("argsort")(table[response_type].attr("to_numpy")())), response_type,
        average_response, "Cluster Residual");
    // These are positions in the sorted table, as the chart expects. Scores (0.7, 0.9, 0.6) give
    // (2, 0, 1), bars rising from 0.6 to 0.9; a sign that is not positive reverses this to (1, 0,
    // 2). NaN scores stand last in the first case and first in the second.
    py::object by_score = np().attr("argsort")(table[metric].attr("to_numpy")());
    if (!qv::greater(sign, py::int_(0))) by_score = reversed(by_score);
    options["cluster_performance"] =
        per_cluster_chart(table, by_score, metric, average_score, "Cluster Performance");
    options["feature_importance"] = importance_chart(ds, found.importance, response_type);
    return steps::result(self, inputs, value, table, options);
}

void build_residual_cluster(qv::Module& m) {
    py::object test_base = qv::import_from("quorvel.testsuite.base", "TestBase");
    auto cls = m.cls("ResidualClusterTest", py::make_tuple(test_base), kClassDoc);
    cls.method("__init__", "self, dataset, model", [](qv::Args& a) {
        a.super().attr("__init__")("dataset"_a = a["dataset"], "model"_a = a["model"]);
        // The key is set after the base initialiser has run, so nothing done there can overwrite
        // it.
        a.self().attr("key") = py::str("diagnose_residual_cluster");
    });
    // The parameter names are parsed once, at registration, and captured by the lambda, so calls
    // to `run` do not parse the signature again.
    cls.method(
        "run", kRunParams, [names = keyword_calls::parameter_names(kRunParams)](qv::Args& a) { return run(a, names); },
        kRunDoc);
    // Although static, it is looked up on the instance by the forest clustering, so a subclass can
    // replace the distances used for the fit and the labels.
    cls.staticmethod("get_pairwise_distances", "rf_model, X, subidx=None", get_pairwise_distances, kDistancesDoc);
    cls.build(m);
    m.def("_kmedoids", "distances, n_clusters, method='pam'", kmedoids_function, kKMedoidsDoc);
}

}  // namespace

// The same module name is written out in the make_function calls above; if the module is renamed,
// those strings have to change with it.
QV_MODULE("quorvel.testsuite.diagnose.residual_cluster") { build_residual_cluster(m); }

}  // namespace quorvel::testsuite::diagnose::residual_cluster
