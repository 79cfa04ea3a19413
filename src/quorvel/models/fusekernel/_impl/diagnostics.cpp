// quorvel.models.fusekernel._impl.diagnostics: the spectral diagnostics of a
// fitted fused-kernel model: the task of a label vector, the metric record of
// each task on any subset of rows and the headline metric that ranks
// clusters; the degree-normalised Nystrom embedding of the fitted kernel
// (SpectralEmbedder); and spectral_diagnose, which clusters that embedding
// and tabulates train and test metrics per cluster (DiagnosticsResult). A
// metric a subset cannot support is +inf, never an error or NaN; every other
// error of numpy, scikit-learn or the model reaches the caller unchanged.
#include "prelude.hpp"

#include "_skm/torch_steps.hpp"
#include "diagnostics_docs.hpp"
#include "runtime/imports.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace quorvel::models::fusekernel::_impl::diagnostics {

namespace {

// Scores a fitted model's predictions cluster by cluster, where the clusters come from the model's
// own kernel. spectral_diagnose settles the task and class values from the labels, has
// SpectralEmbedder turn rows into points, runs k-means on the training points, and tabulates one
// metric record per cluster and side plus an overall row. The embedder must be fitted before it
// transforms, because fit stores the landmarks, degree sums and eigenvectors that the projection
// reads. DiagnosticsResult then ranks the table's rows by the task's headline metric and prints
// them. Helpers that are also module functions are mostly reached by name through the module.
constexpr const char* kModule = "quorvel.models.fusekernel._impl.diagnostics";
constexpr double kInf = std::numeric_limits<double>::infinity();

using F64Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

using qv::np;
// Resolved when a metric is computed, not when this module is loaded.
py::handle sk_metrics() { return qv::import("sklearn.metrics"); }

// The values flattened to one dimension, in their own numeric type.
py::object flat(py::handle v) { return np().attr("ravel")(np().attr("asarray")(v)); }
// The values flattened to one dimension as 64-bit floats.
F64Array flat_f64(py::handle v) {
    // The array type forces contiguous doubles, which the loops over data() rely on.
    return F64Array::ensure(np().attr("ravel")(np().attr("asarray")(v, "dtype"_a = "float64")));
}
py::float_ plain(py::handle v) { return py::float_(qv::as_float(v)); }
py::float_ inf() { return py::float_(kInf); }

// ---------------------------------------------------------------- task

bool integral(double u) {
    // The tolerance grows with the value: 3.00002 is 2e-5 away from 3 and within about 3e-5, so it
    // passes, while 0.001 is compared with 0 and a tolerance of 1e-8, so it fails.
    const double r = std::nearbyint(u);
    return std::fabs(u - r) <= 1e-8 + 1e-5 * std::fabs(r);
}

// Integral labels with at most max(20, 5 % of all labels) distinct finite
// values are classification: binary for two values, multiclass otherwise
// (one value included); anything else is regression.
py::object infer_task(qv::Args& a) {
    py::object task = a["task"];
    // An explicit task is returned as it stands, without looking at the labels.
    if (!qv::equals(task, "auto")) return task;
    F64Array y = flat_f64(a["y"]);
    const std::size_t n = static_cast<std::size_t>(y.size());
    std::vector<double> finite;
    finite.reserve(n);
    // NaN and infinite labels are left out of the distinct values, but n still counts them when
    // the cap is computed.
    for (std::size_t i = 0; i < n; ++i)
        if (std::isfinite(y.data()[i])) finite.push_back(y.data()[i]);
    std::sort(finite.begin(), finite.end());
    finite.erase(std::unique(finite.begin(), finite.end()), finite.end());
    const std::size_t distinct = finite.size();
    // With no finite label at all, distinct is 0 and the answer is regression.
    const bool whole = distinct > 0 && std::all_of(finite.begin(), finite.end(), integral);
    // 100 rows give floor(5) = 5, so the cap stays at 20; 2000 rows allow 100 distinct values.
    const std::size_t cap = std::max<std::size_t>(20, static_cast<std::size_t>(std::floor(0.05 * static_cast<double>(n))));
    if (!whole || distinct > cap) return py::str("regression");
    return py::str(distinct == 2 ? "binary" : "multiclass");
}

// The key must be one that the task's record contains, since worst_clusters and summary_text join
// it to "train_" or "test_" to find a column. Both classification records carry logloss.
py::object primary(qv::Args& a) {
    if (qv::equals(a["task"], "regression")) return py::make_tuple("r2", true);
    return py::make_tuple("logloss", false);
}

// ---------------------------------------------------------------- records

py::dict regression_metrics(py::handle y_in, py::handle p_in) {
    F64Array y = flat_f64(y_in), p = flat_f64(p_in);
    const py::ssize_t n = y.size();
    // Starts at +inf and is replaced only when R2 is defined: it divides by the spread of y, which
    // is zero for constant labels and meaningless for a single row.
    py::object r2 = inf();
    if (n >= 2) {
        const auto [lo, hi] = std::minmax_element(y.data(), y.data() + n);
        if (*hi - *lo > 0) r2 = plain(sk_metrics().attr("r2_score")(y, p));
    }
    py::object rmse = inf(), mae = inf();
    if (n > 0) {
        // Errors of 3 and 4 give a mean square of 12.5, hence an rmse of about 3.5355 and an mae
        // of 3.5.
        rmse = py::float_(std::sqrt(qv::as_float(sk_metrics().attr("mean_squared_error")(y, p)).cast<double>()));
        mae = plain(sk_metrics().attr("mean_absolute_error")(y, p));
    }
    py::dict record;
    record["n"] = py::int_(n);
    record["r2"] = r2;
    record["rmse"] = rmse;
    record["mae"] = mae;
    return record;
}

// Has the same keys in the same order as binary_record or multiclass_record, so a cluster without
// rows on one side still fills the same table columns.
py::dict empty_record(bool binary) {
    py::dict record;
    record["n"] = py::int_(0);
    record["accuracy"] = inf();
    if (binary) {
        record["f1"] = inf();
        record["auc"] = inf();
        record["brier"] = inf();
    } else {
        record["macro_f1"] = inf();
    }
    record["logloss"] = inf();
    return record;
}

// Each score's mass split between the two class values that bracket it, by
// linear interpolation along the class values (scores clipped into their
// range); a score on a class value puts all its mass there.
py::array_t<double> ordinal_proba(py::handle score_in, py::handle classes_in) {
    // The class values must be in ascending order, because the clamp takes the two ends as the
    // range and the search is binary.
    F64Array classes = flat_f64(classes_in), scores = flat_f64(score_in);
    const py::ssize_t K = classes.size(), n = scores.size();
    if (K == 0)
        qv::raise(PyExc_ValueError,
                  "classes is empty: pass the sorted distinct label values (at least one) to spread scores over");
    const double* c = classes.data();
    py::array_t<double> P({n, K});
    double* out = P.mutable_data();
    // The new array is uninitialised, so it is filled first: with ones for a single class, which
    // takes the whole mass, and with zeros otherwise, since the loop writes two cells per row.
    std::fill(out, out + n * K, K == 1 ? 1.0 : 0.0);
    if (K == 1) return P;
    for (py::ssize_t i = 0; i < n; ++i) {
        const double s = std::clamp(scores.data()[i], c[0], c[K - 1]);
        // Finds the first class value not below the score. With classes 1, 2, 4 and a score of 3
        // this is index 2, so lo is 1, span is 2, frac is 0.5 and the row becomes 0, 0.5, 0.5.
        py::ssize_t hi = std::lower_bound(c, c + K, s) - c;
        // A score at or below the smallest class gives index 0, which has no left neighbour;
        // raising it to 1 gives frac 0 and puts the whole mass on class 0.
        hi = std::clamp<py::ssize_t>(hi, 1, K - 1);
        const py::ssize_t lo = hi - 1;
        const double span = c[hi] - c[lo];
        // Repeated class values give a zero span; the mass then goes to the lower index instead of
        // dividing by zero.
        const double frac = span > 0 ? (s - c[lo]) / span : 0.0;
        out[i * K + hi] = frac;
        out[i * K + lo] = 1.0 - frac;
    }
    return P;
}

// Takes the first class as the negative label and the last as the positive one, so classes must be
// sorted. The score is a point prediction on the label scale: with labels -1 and 1 the midpoint is
// 0, and a score of 0 is predicted as 1 with probability 0.5.
py::dict binary_record(py::handle y, py::handle score, py::handle classes) {
    py::object lo = qv::item(classes, py::int_(0)), hi = qv::item(classes, py::int_(-1));
    py::object midpoint = py::float_(0.5) * (lo + hi);
    py::object pred = np().attr("where")(qv::rich_compare(score, midpoint, Py_GE), hi, lo);
    py::object denom = hi - lo;
    // When classes holds one value, lo equals hi; a denominator of 1 avoids a division by zero.
    if (qv::equals(denom, py::int_(0))) denom = py::float_(1.0);
    py::object prob = np().attr("clip")((score - lo) / denom, 0.0, 1.0);
    // Labels other than hi become 0, so a forced binary task with more label values is scored as
    // hi against the rest.
    py::object y_bin = qv::rich_compare(y, hi, Py_EQ).attr("astype")("int64");

    py::object auc = inf();
    // The area under the curve needs both labels present. It gets the raw score, not the clipped
    // probability, because clipping would tie scores outside the label range and lose their order.
    if (py::len(np().attr("unique")(y)) == 2) auc = plain(sk_metrics().attr("roc_auc_score")(y_bin, score));
    py::dict record;
    record["n"] = py::int_(py::len(y));
    record["accuracy"] = plain(sk_metrics().attr("accuracy_score")(y, pred));
    // F1 of the class hi against the rest, on the binarised labels: the same
    // value as f1_score(y, pred, pos_label=hi) on two-valued labels, and
    // defined too when a forced binary task sees more label values (the
    // library refuses a positive label on multiclass targets).
    py::object pred_bin = qv::rich_compare(pred, hi, Py_EQ).attr("astype")("int64");
    record["f1"] = plain(sk_metrics().attr("f1_score")(y_bin, pred_bin, "pos_label"_a = 1, "zero_division"_a = 0));
    record["auc"] = auc;
    py::object miss = prob - y_bin;
    record["brier"] = plain(np().attr("mean")(miss * miss));
    // Naming both labels lets a cluster that holds a single class still be scored; log_loss
    // refuses one-class targets when it has to infer the label set.
    record["logloss"] = plain(sk_metrics().attr("log_loss")(y_bin, prob, "labels"_a = py::make_tuple(0, 1)));
    return record;
}

py::dict multiclass_record(py::handle y, py::handle score, py::handle classes) {
    py::object values = np().attr("asarray")(classes);
    if (py::len(values) == 0)
        qv::raise(PyExc_ValueError,
                  "classes is empty: pass the sorted distinct label values (at least one) to score against");
    // Nearest class value; argmin keeps the first of equals, so a score half
    // way between two classes goes to the smaller one.
    py::object gaps = np().attr("abs")(np().attr("subtract").attr("outer")(score, values.attr("astype")("float64")));
    py::object pred = qv::item(values, np().attr("argmin")(gaps, "axis"_a = 1));
    // A log loss needs two classes in its label set: over fewer it cannot be
    // computed, which this subsystem scores as +inf.
    py::object logloss = inf();
    if (py::len(values) >= 2)
        logloss = plain(sk_metrics().attr("log_loss")(y, ordinal_proba(score, values), "labels"_a = values));
    py::dict record;
    record["n"] = py::int_(py::len(y));
    record["accuracy"] = plain(sk_metrics().attr("accuracy_score")(y, pred));
    record["macro_f1"] = plain(sk_metrics().attr("f1_score")(y, pred, "average"_a = "macro", "zero_division"_a = 0));
    record["logloss"] = logloss;
    return record;
}

// The labels keep their own type while the scores become doubles. An empty subset returns before
// scikit-learn is called, because its metrics raise on empty input.
py::dict classification_metrics(py::handle y_in, py::handle score_in, py::handle classes, py::handle task) {
    const bool binary = qv::equals(task, "binary");
    py::object y = flat(y_in);
    py::object score = np().attr("asarray")(flat_f64(score_in));
    if (py::len(y) == 0) return empty_record(binary);
    return binary ? binary_record(y, score, classes) : multiclass_record(y, score, classes);
}

// The one entry for both families of records. A task word other than "regression" and "binary" is
// scored as multiclass.
py::dict metrics(qv::Args& a) {
    if (qv::equals(a["task"], "regression")) return regression_metrics(a["y"], a["p"]);
    return classification_metrics(a["y"], a["p"], a["classes"], a["task"]);
}


// ---------------------------------------------------------------- embedding

constexpr double kEps = 1e-10;
constexpr qv::ThisModule self_module{kModule};

namespace torch_steps = quorvel::models::fusekernel::skm_steps;

// The lookup happens at each call, so replacing a module function changes what the diagnosis uses;
// the names passed here must match those registered at the end.
py::object own(const char* name) { return self_module().attr(name); }
py::object eps_object() { return py::float_(kEps); }
long long row_count(py::handle X) { return qv::item(X.attr("shape"), py::int_(0)).cast<long long>(); }
// A tensor that carries gradients or lives on another device cannot be turned into a numpy array
// directly, hence detach and cpu first.
py::object host(py::handle t) { return t.attr("detach")().attr("cpu")().attr("numpy")(); }
py::object column(py::handle v) { return v.attr("reshape")(-1, 1); }

// phi divided row by row by its Euclidean norm; a norm below EPS counts as 1.
py::object row_normalise(py::handle phi) {
    // keepdims leaves the norms as a column, so the division broadcasts over rows: (3, 4) becomes
    // (0.6, 0.8), and a zero row stays zero instead of turning into NaN.
    py::object r = np().attr("linalg").attr("norm")(phi, "axis"_a = 1, "keepdims"_a = true);
    r = np().attr("where")(qv::rich_compare(r, eps_object(), Py_LT), 1.0, r);
    return py::reinterpret_borrow<py::object>(phi) / r;
}

// K(X, support)[:, lidx] in runs of `batch` rows, each block cut to the
// landmark columns on the model's device before it is copied to the host,
// so one block against the whole support lives at a time.
py::object cross_to_landmarks(py::handle model, py::handle X_in, py::handle lidx_in, py::handle batch_in) {
    const long long batch = py::int_(py::reinterpret_borrow<py::object>(batch_in)).cast<long long>();
    // A batch below 1 would keep the loop from moving forward.
    if (batch < 1)
        qv::raise(PyExc_ValueError, "batch must be a positive number of rows, got " + std::to_string(batch));
    py::object X = np().attr("asarray")(X_in);
    py::object lidx = np().attr("asarray")(lidx_in, "dtype"_a = "int64");
    const long long p = row_count(X), l = static_cast<long long>(py::len(lidx));
    // Without rows the list of blocks would be empty, which concatenate refuses; the result keeps
    // its l columns so that later products still fit.
    if (p == 0) return np().attr("zeros")(py::make_tuple(0, l));
    py::object index = torch_steps::torch().attr("as_tensor")(lidx);
    // Lives to the end of the function, so no gradient graph is kept for the kernel blocks.
    torch_steps::NoGrad no_grad;
    py::list blocks;
    for (long long s = 0; s < p; s += batch) {
        // The slice may run past the end and is cut there: 10000 rows with a batch of 4096 give
        // blocks of 4096, 4096 and 1808 rows.
        py::object K = model.attr("_block_to")(qv::item(X, py::slice(s, s + batch, 1)));
        // index_select needs the index on the same device as the block. Dropping the unwanted
        // columns before the copy keeps the transfer to batch by l values.
        blocks.append(host(K.attr("index_select")(1, index.attr("to")(K.attr("device")))));
    }
    return np().attr("concatenate")(blocks, "axis"_a = 0);
}

void embedder_init(qv::Args& a) {
    // Stores the settings without checking them; they are read when fit runs, so a change made
    // before fit takes effect.
    py::object self = a.self();
    for (const char* name : {"model", "n_components", "n_landmarks", "drop_first", "seed"}) self.attr(name) = a[name];
}

// Landmark positions among the m support rows: n_landmarks drawn without
// replacement from default_rng(seed) and sorted, or every row when there
// are no more rows than that (or n_landmarks is None).
py::object landmark_positions(py::handle self, long long m) {
    // The same seed and the same m give the same landmarks. With 6000 support rows and 1024
    // wanted, 1024 are drawn; with 800 rows, the positions are 0 to 799.
    py::object wanted = self.attr("n_landmarks");
    if (!wanted.is_none() && wanted.cast<long long>() < m) {
        py::object rng = np().attr("random").attr("default_rng")(self.attr("seed"));
        py::object drawn = rng.attr("choice")(m, "size"_a = wanted, "replace"_a = false);
        return np().attr("sort")(drawn).attr("astype")("int64");
    }
    return np().attr("arange")(m, "dtype"_a = "int64");
}

// The landmark kernel cut out of the stored support kernel, on the host in
// the kernel's own element type, symmetrised.
py::object landmark_kernel(py::handle K_ss, py::handle lidx) {
    py::object index = torch_steps::torch().attr("as_tensor")(lidx, "device"_a = K_ss.attr("device"));
    py::object W = host(K_ss.attr("index_select")(0, index).attr("index_select")(1, index));
    // eigh and the degree formula assume a symmetric matrix, and averaging with the transpose
    // removes rounding differences between the two triangles.
    return (W + W.attr("T")) / py::float_(2.0);
}

// Approximates the full kernel as C W+ C^T, with W the landmark block, W+ its pseudo-inverse and C
// the rows-to-landmarks block. Degrees and eigenvectors are then found from l by l matrices,
// without forming the kernel between the reference rows. Fit stores the fields that _project reads
// and returns the embedding of X_ref from the C it already has, so the kernel is not evaluated
// twice.
py::object embedder_fit(qv::Args& a) {
    py::object self = a.self(), model = self.attr("model");
    py::object K_ss = model.attr("K_ss_");
    py::object lidx = landmark_positions(self, row_count(K_ss));
    self.attr("lidx_") = lidx;
    py::object W = landmark_kernel(K_ss, lidx);
    const long long l = static_cast<long long>(py::len(lidx));
    // There are no more eigenvectors than landmarks, so the number of components is cut to l;
    // _project reads the cut value, not the requested one.
    const long long k = std::min(self.attr("n_components").cast<long long>(), l);
    self.attr("n_components_") = py::int_(k);
    // Singular values under 1e-8 of the largest count as zero, which keeps nearly identical
    // landmarks from blowing up the inverse.
    py::object W_pinv = np().attr("linalg").attr("pinv")(W, "rcond"_a = 1e-8);
    py::object C_ref = own("_cross_to_landmarks")(model, a["X_ref"], lidx);
    // This is W+ C^T 1, the reference rows' kernel mass expressed over the landmarks. Multiplying
    // a row's landmark block by it gives that row's approximate degree, so new rows can be
    // normalised without revisiting X_ref.
    py::object Wpinv_s = np().attr("matmul")(W_pinv, C_ref.attr("sum")("axis"_a = 0));
    self.attr("Wpinv_s_") = Wpinv_s;
    // The pseudo-inverse can leave a degree at or slightly below zero; the floor keeps the inverse
    // square root finite.
    py::object d_L = np().attr("maximum")(np().attr("matmul")(W, Wpinv_s), eps_object());
    py::object dL_isq = py::float_(1.0) / np().attr("sqrt")(d_L);
    self.attr("dL_isq_") = dL_isq;
    // The column form scales the rows and the flat form scales the columns, which gives D^-1/2 W
    // D^-1/2.
    py::object W_hat = column(dL_isq) * W * dL_isq;
    // Rounding in the scaling can break symmetry, and eigh reads just one triangle, so the two are
    // averaged again.
    W_hat = (W_hat + W_hat.attr("T")) / py::float_(2.0);
    py::tuple eig(np().attr("linalg").attr("eigh")(W_hat));
    py::object values = eig[0], vectors = eig[1];
    // eigh returns ascending eigenvalues; sorting the negated values puts the largest first and
    // keeps the k leading ones. The stable sort leaves ties in eigh's order.
    py::object order =
        qv::item(np().attr("argsort")(np().attr("negative")(values), "kind"_a = "stable"), py::slice(0, k, 1));
    py::object all = py::slice(py::none(), py::none(), py::none());
    self.attr("U_") = qv::item(vectors, py::make_tuple(all, order));
    // _project divides by these values, so small or negative ones are raised to EPS. They must
    // stay in the same order as the columns of U_.
    self.attr("sig_") = np().attr("maximum")(qv::item(values, order), eps_object());
    return self.attr("_project")(C_ref);
}

// The Nystrom extension of the landmark eigenvectors to rows given by their
// cross block C = K(rows, landmarks): degree-normalised, divided by the
// eigenvalues, the leading column dropped when asked (and more than one is
// kept), rows normalised.
py::object embedder_project(qv::Args& a) {
    // Serves both fit and transform, so training and new rows pass through the same formula. It
    // needs the fields set by fit, and C must have its columns in the order of lidx_.
    py::object self = a.self();
    py::object C = np().attr("asarray")(a["C"]);
    py::object d = np().attr("maximum")(np().attr("matmul")(C, self.attr("Wpinv_s_")), eps_object());
    // The landmark side reuses the factors from fit, and the row side uses the degrees just
    // computed, matching the scaling under which the eigenvectors were found.
    py::object C_hat = C * column(np().attr("power")(d, -0.5)) * self.attr("dL_isq_");
    py::object phi = np().attr("matmul")(C_hat, self.attr("U_")) / self.attr("sig_");
    const long long k = self.attr("n_components_").cast<long long>();
    // The leading eigenvector of a degree-normalised kernel largely follows the degrees and says
    // little about clusters. With k = 6 five columns remain; with k = 1 the column stays, as the
    // rows would otherwise be empty.
    if (qv::truthy(self.attr("drop_first")) && k > 1)
        phi = qv::item(phi, py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::slice(1, k, 1)));
    return row_normalise(phi);
}

// Fails before fit, since lidx_ does not exist yet. New rows are placed by the stored degree sums
// and eigenvectors, which they do not alter.
py::object embedder_transform(qv::Args& a) {
    py::object self = a.self();
    py::object lidx = self.attr("lidx_");
    return self.attr("_project")(own("_cross_to_landmarks")(self.attr("model"), a["X"], lidx));
}

void define_embedder(qv::Module& m) {
    m.cls("SpectralEmbedder", py::tuple(), kEmbedderDoc)
        .method("__init__", "self, model, n_components, n_landmarks=1024, drop_first=True, seed=0", embedder_init)
        .method("fit", "self, X_ref", embedder_fit, kEmbedderFitDoc)
        .method("_project", "self, C", embedder_project,
                "Embedding of rows given by their cross block C = K(rows, landmarks) (p x l).")
        .method("transform", "self, X", embedder_transform,
                "Embedding of raw rows X: _project(_cross_to_landmarks(model, X, lidx_)).")
        .build(m);
}

// ---------------------------------------------------------------- diagnosis

py::object flat_labels(py::handle y) { return np().attr("asarray")(y).attr("reshape")(-1); }
py::object flat_predictions(py::handle model, py::handle X) {
    return np().attr("asarray")(model.attr("predict")(X)).attr("reshape")(-1);
}

// Every column whose name ends in "_n" as integers.
py::object integer_counts(py::object table) {
    for (py::handle name : table.attr("columns")) {
        const std::string text = py::str(name);
        // Matches train_n and test_n; the length test guards the subtraction for names shorter
        // than two characters.
        if (text.size() >= 2 && text.compare(text.size() - 2, 2, "_n") == 0)
            table.attr("__setitem__")(name, qv::item(table, name).attr("astype")("int64"));
    }
    return table;
}

// One side of a diagnosis: labels, predictions and cluster of each row.
struct Side {
    const char* prefix;
    py::object y, pred, labels;
};

// Adds one side's metrics to the record under prefixed names, such as test_rmse. A mask of None
// means the whole side and is used for the overall row.
void add_metrics(py::dict& record, const Side& side, py::handle mask, py::handle task, py::handle classes) {
    py::object y = side.y, pred = side.pred;
    if (!mask.is_none()) {
        y = qv::item(y, mask);
        pred = qv::item(pred, mask);
    }
    py::dict scored(own("_metrics")(y, pred, task, classes));
    for (auto [key, value] : scored) record[py::str(side.prefix + py::str(key).cast<std::string>())] = value;
}

py::object diagnosis_table(const std::vector<Side>& sides, long long n_clusters, py::handle task, py::handle classes) {
    py::list records;
    // Goes through the cluster numbers and not the labels that occur, so a cluster without test
    // rows still gets a line, with n = 0 and +inf metrics.
    for (long long c = 0; c < n_clusters; ++c) {
        py::dict record;
        record["cluster"] = py::int_(c);
        for (const Side& side : sides)
            add_metrics(record, side, qv::rich_compare(side.labels, py::int_(c), Py_EQ), task, classes);
        records.append(record);
    }
    py::dict overall;
    // The cluster column mixes integers with this one text; worst_clusters and summary_text
    // recognise the overall row by it.
    overall["cluster"] = py::str("ALL");
    for (const Side& side : sides) add_metrics(overall, side, py::none(), task, classes);
    records.append(overall);
    return integer_counts(qv::import("pandas").attr("DataFrame")(records));
}

py::object spectral_diagnose(qv::Args& a) {
    py::object model = a["model"];
    // A model without a _fitted attribute counts as not fitted.
    if (!qv::truthy(py::getattr(model, "_fitted", py::bool_(false))))
        qv::raise(PyExc_AssertionError, "fit the model before diagnosing");
    py::object y_train = flat_labels(a["y_train"]);
    // Test data is used only when both parts are given; with one of them missing, the diagnosis
    // covers the training side alone.
    const bool with_test = !a.is_none("X_test") && !a.is_none("y_test");
    py::object y_test = with_test ? flat_labels(a["y_test"]) : py::object(py::none());
    // Task and classes are taken from both sides together, so a label that occurs only in the test
    // set has its class column and both sides are scored by the same kind of record.
    py::object seen = with_test ? np().attr("concatenate")(py::make_tuple(y_train, y_test)) : y_train;
    py::object task = own("_infer_task")(seen, a["task"]);
    py::object classes = qv::equals(task, "regression") ? py::object(py::none()) : np().attr("unique")(seen);

    const long long n_clusters = a["n_clusters"].cast<long long>();
    py::object n_components = a["n_components"];
    // One extra component makes up for the dropped leading one: 5 clusters ask for 6 components,
    // of which 5 remain. Fewer landmarks than that lower the number.
    if (n_components.is_none()) n_components = py::int_(n_clusters + (qv::truthy(a["drop_first"]) ? 1 : 0));
    py::object embedder = own("SpectralEmbedder")(model, n_components, a["n_landmarks"], a["drop_first"], a["seed"]);
    // Must come before transform, which uses the landmarks and eigenvectors stored here.
    py::object emb_train = embedder.attr("fit")(a["X_train"]);
    py::object emb_test = with_test ? embedder.attr("transform")(a["X_test"]) : py::object(py::none());

    // Runs k-means from ten starts and keeps the one with the lowest inertia; the seed that picks
    // the landmarks also fixes these starts.
    py::object kmeans = qv::import("sklearn.cluster")
                            .attr("KMeans")("n_clusters"_a = n_clusters, "random_state"_a = a["seed"], "n_init"_a = 10);
    kmeans.attr("fit")(emb_train);
    py::object labels_train = kmeans.attr("labels_");
    // Test rows go to the nearest centre found on the training points, so cluster c means the same
    // region on both sides and its two metrics can be compared.
    py::object labels_test = with_test ? kmeans.attr("predict")(emb_test) : py::object(py::none());

    // The training side comes first, which puts its columns ahead of the test columns in the
    // table.
    std::vector<Side> sides{{"train_", y_train, flat_predictions(model, a["X_train"]), labels_train}};
    if (with_test) sides.push_back({"test_", y_test, flat_predictions(model, a["X_test"]), labels_test});
    py::object table = diagnosis_table(sides, n_clusters, task, classes);
    // The arguments are positional and must follow the field order set in define_result.
    return own("DiagnosticsResult")(task, py::int_(n_clusters), table, labels_train, labels_test, emb_train,
                                    emb_test);
}

// ---------------------------------------------------------------- result record

std::string fixed4(double v) {
    // NaN and infinity are spelled out here because their printf text can differ between C
    // libraries.
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char text[64];
    // Negative zero equals 0.0, so it is replaced and prints without a minus sign.
    std::snprintf(text, sizeof text, "%.4f", v == 0.0 ? 0.0 : v);
    return text;
}
// Puts a plus sign on non-negative values: 0.15 becomes +0.1500. A NaN is not below zero and gives
// +nan.
std::string signed4(double v) { return (v < 0 ? "" : "+") + fixed4(v); }
// Pads on the left; text already wider than the column is returned whole, not cut.
std::string right(const std::string& text, std::size_t width) {
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}
// A missing column reads as +inf, the same value that marks a metric which could not be computed.
double value_or_inf(py::handle record, const std::string& key) {
    return qv::as_float(record.attr("get")(py::str(key), inf())).cast<double>();
}

// Ranks by positions in the table without its overall row. With r2 values 0.9, 0.2, 0.5 and k = 2
// the positions are 1 and 2, so the weakest cluster comes first.
py::object worst_clusters(qv::Args& a) {
    py::object self = a.self(), table = self.attr("table");
    py::tuple headline(own("_primary")(self.attr("task")));
    const std::string key = py::str(headline[0]);
    const bool higher_is_better = qv::truthy(headline[1]);
    std::string ranking = py::str(a["split"]).cast<std::string>() + "_" + key;
    // The default split is 'test', so a result without test data falls back to the training
    // metric; a split name that has no such column does the same.
    if (!qv::contains(table.attr("columns"), py::str(ranking))) ranking = "train_" + key;
    // The overall row is not a cluster and must not compete in the ranking.
    py::object clusters = qv::item(table, qv::rich_compare(qv::item(table, "cluster"), py::str("ALL"), Py_NE));
    F64Array values = F64Array::ensure(qv::item(clusters, py::str(ranking)).attr("to_numpy")("dtype"_a = "float64"));
    std::vector<py::ssize_t> order(static_cast<std::size_t>(values.size()));
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<py::ssize_t>(i);
    const double* v = values.data();
    // NaN first, then ascending when higher is better (descending otherwise);
    // the stable sort keeps equal rows in table order.
    std::stable_sort(order.begin(), order.end(), [&](py::ssize_t i, py::ssize_t j) {
        // Testing j before i makes two NaN values compare as equal, which the sort needs for a
        // consistent order.
        if (std::isnan(v[j])) return false;
        if (std::isnan(v[i])) return true;
        // A +inf metric therefore comes early for logloss and late for r2.
        return higher_is_better ? v[i] < v[j] : v[i] > v[j];
    });
    // A negative k counts as 0 and gives an empty table; a k above the number of clusters returns
    // them all.
    const long long k = std::max(0LL, a["k"].cast<long long>());
    if (static_cast<long long>(order.size()) > k) order.resize(static_cast<std::size_t>(k));
    py::list positions;
    for (py::ssize_t i : order) positions.append(py::int_(i));
    // Selects by position with iloc, since the order was computed on positions in the filtered
    // table and not on its index labels.
    return qv::item(clusters.attr("iloc"), positions);
}

std::string cluster_line(py::handle record, const std::string& key, bool higher_is_better) {
    const double train = value_or_inf(record, "train_" + key), test = value_or_inf(record, "test_" + key);
    // The sign is turned so that a positive gap means the test side is worse: r2 of 0.90 against
    // 0.75 and logloss of 0.30 against 0.45 both give +0.1500.
    const double gap = higher_is_better ? train - test : test - train;
    return "    cluster " + right(py::str(qv::item(record, "cluster")), 2) + "  n_tr=" +
           right(py::str(record.attr("get")("train_n")), 5) + " n_te=" +
           right(py::str(record.attr("get")("test_n")), 5) + "  train " + key + "=" + fixed4(train) + "  test " + key +
           "=" + fixed4(test) + "  (gap " + signed4(gap) + ")";
}

std::string summary_text(py::handle self) {
    py::object table = self.attr("table");
    py::tuple headline(own("_primary")(self.attr("task")));
    const std::string key = py::str(headline[0]);
    const bool higher_is_better = qv::truthy(headline[1]);
    // The presence of the column tells whether the diagnosis had test data; without it the report
    // ends after the overall line.
    const bool with_test = qv::contains(table.attr("columns"), py::str("test_" + key));
    std::vector<std::string> lines{"[spectral diagnostics]  task=" + py::str(self.attr("task")).cast<std::string>() +
                                   "  clusters=" + py::str(self.attr("n_clusters")).cast<std::string>()};
    for (py::handle record : table.attr("to_dict")("records")) {
        if (!qv::equals(qv::item(record, "cluster"), "ALL")) continue;
        std::string line = "  overall: train " + key + "=" + fixed4(value_or_inf(record, "train_" + key));
        if (with_test) line += ", test " + key + "=" + fixed4(value_or_inf(record, "test_" + key));
        lines.push_back(line);
        break;
    }
    if (with_test) {
        lines.push_back("  weakest test clusters (by " + key + "):");
        const long long k = std::min(3LL, self.attr("n_clusters").cast<long long>());
        // Relies on the method's default split, 'test', which matches the heading above; the lines
        // follow its order, weakest first.
        py::object worst = self.attr("worst_clusters")("k"_a = k);
        for (py::handle record : worst.attr("to_dict")("records")) lines.push_back(cluster_line(record, key, higher_is_better));
    }
    std::string out;
    // The line break goes before each line except the first, so the text has no trailing newline.
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
}

void define_result(qv::Module& m) {
    qv::ClassBuilder cls = m.cls("DiagnosticsResult", py::tuple(), kResultDoc);
    py::dict annotations;
    // The order of these names is the constructor's argument order, which spectral_diagnose relies
    // on.
    for (const char* name : {"task", "n_clusters", "table", "labels_train", "labels_test", "embedding_train",
                             "embedding_test", "eigen_gap"})
        annotations[name] = py::str("object");
    cls.attr("__annotations__", annotations);
    // Only trailing fields may have defaults, since dataclass refuses a required field after one
    // with a default.
    for (const char* name : {"labels_test", "embedding_train", "embedding_test", "eigen_gap"}) cls.attr(name, py::none());
    cls.method("worst_clusters", "self, k=3, split='test'", worst_clusters, kWorstDoc)
        .method("summary", "self", [](qv::Args& a) { return summary_text(a.self()); }, "The text report.")
        .method("__repr__", "self", [](qv::Args& a) {
            py::object text = a.self().attr("table").attr("to_string")("index"_a = false);
            return summary_text(a.self()) + "\n\n" + text.cast<std::string>();
        });
    // With eq off, results compare by identity and stay hashable; a generated comparison would
    // test arrays and tables for a single truth value, which they refuse.
    m.set("DiagnosticsResult",
          qv::import("dataclasses").attr("dataclass")("repr"_a = false, "eq"_a = false)(cls.build()));
}

}  // namespace

QV_MODULE(kModule) {
    m.doc("Spectral diagnostics of a fitted fused-kernel model: cluster metrics, the spectral embedding of its\n"
          "kernel and the per-cluster diagnosis.");
    // A copy for Python callers: the calculations here read kEps, so reassigning EPS does not
    // change them, and the two literals must be edited together.
    m.set("EPS", py::float_(1e-10));
    m.def("_infer_task", "y, task='auto'", infer_task,
          "The task of labels y: `task` itself unless it is \"auto\"; else \"binary\" / \"multiclass\" for\n"
          "integral labels (numpy allclose tolerances) with at most max(20, floor(0.05 * len(y))) distinct\n"
          "finite values (two values: binary; one counts as multiclass), otherwise \"regression\".");
    m.def("_primary", "task", primary,
          "The headline metric (key, higher_is_better): (\"r2\", True) for regression, (\"logloss\", False)\n"
          "for every other task.");
    m.def("_metrics", "y, p, task, classes", metrics,
          "Metric record of labels y against point predictions p: the regression record for task\n"
          "\"regression\" (classes ignored), else the classification record (\"binary\" or, for any other\n"
          "task, multiclass). A metric the subset cannot support is +inf.");
    m.def("_regression_metrics", "y, p", [](qv::Args& a) { return regression_metrics(a["y"], a["p"]); },
          "{n, r2, rmse, mae}: r2 is +inf for fewer than two rows or constant labels, rmse and mae are\n"
          "+inf on an empty subset.");
    m.def("_classification_metrics", "y, score, classes, task",
          [](qv::Args& a) { return classification_metrics(a["y"], a["score"], a["classes"], a["task"]); },
          "Binary {n, accuracy, f1, auc, brier, logloss}: label hi when score >= (lo + hi) / 2, probability\n"
          "(score - lo) / (hi - lo) clipped to [0, 1], auc +inf unless y holds exactly two values.\n"
          "Multiclass {n, accuracy, macro_f1, logloss}: the nearest class (the smaller on a tie), log loss\n"
          "of the ordinal probabilities over `classes`, +inf when fewer than two classes are given.\n"
          "An empty subset gives a fresh record of +inf with n = 0.");
    m.def("_ordinal_proba", "score, classes",
          [](qv::Args& a) { return ordinal_proba(a["score"], a["classes"]); },
          "(n, K) float64 rows splitting each score (clipped into the class range) between the two\n"
          "bracketing class values by linear interpolation; one class gives a column of ones.");
    m.def("_row_normalise", "phi", [](qv::Args& a) { return row_normalise(a["phi"]); },
          "phi divided row by row by its Euclidean norm; a norm below EPS counts as 1.");
    m.def("_cross_to_landmarks", "model, X, lidx, batch=4096",
          [](qv::Args& a) { return cross_to_landmarks(a["model"], a["X"], a["lidx"], a["batch"]); },
          kCrossDoc);
    define_embedder(m);
    m.def("spectral_diagnose",
          "model, X_train, y_train, X_test=None, y_test=None, *, n_clusters=5, n_components=None, "
          "n_landmarks=1024, drop_first=True, task='auto', seed=0",
          spectral_diagnose, kDiagnoseDoc);
    define_result(m);
}

}  // namespace quorvel::models::fusekernel::_impl::diagnostics
