// quorvel.models.fusekernel._impl.diagnostics: the cluster metrics of the
// fused-kernel diagnostics: the task of a label vector, the metric record of
// each task on any subset of rows and the headline metric that ranks
// clusters. A metric a subset cannot support is +inf, never an error or NaN;
// every other error of numpy or scikit-learn reaches the caller unchanged.
#include "prelude.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

namespace quorvel::models::fusekernel::_impl::diagnostics {

namespace {

constexpr const char* kModule = "quorvel.models.fusekernel._impl.diagnostics";
constexpr double kInf = std::numeric_limits<double>::infinity();

using F64Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

py::handle numpy() { return qv::import("numpy"); }
py::handle sk_metrics() { return qv::import("sklearn.metrics"); }

// The values flattened to one dimension, in their own numeric type.
py::object flat(py::handle v) { return numpy().attr("ravel")(numpy().attr("asarray")(v)); }
// The values flattened to one dimension as 64-bit floats.
F64Array flat_f64(py::handle v) {
    return F64Array::ensure(numpy().attr("ravel")(numpy().attr("asarray")(v, "dtype"_a = "float64")));
}
py::float_ plain(py::handle v) { return py::float_(qv::as_float(v)); }
py::float_ inf() { return py::float_(kInf); }

// ---------------------------------------------------------------- task

bool integral(double u) {
    const double r = std::nearbyint(u);
    return std::fabs(u - r) <= 1e-8 + 1e-5 * std::fabs(r);
}

// Integral labels with at most max(20, 5 % of all labels) distinct finite
// values are classification: binary for two values, multiclass otherwise
// (one value included); anything else is regression.
py::object infer_task(qv::Args& a) {
    py::object task = a["task"];
    if (!qv::equals(task, "auto")) return task;
    F64Array y = flat_f64(a["y"]);
    const std::size_t n = static_cast<std::size_t>(y.size());
    std::vector<double> finite;
    finite.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        if (std::isfinite(y.data()[i])) finite.push_back(y.data()[i]);
    std::sort(finite.begin(), finite.end());
    finite.erase(std::unique(finite.begin(), finite.end()), finite.end());
    const std::size_t distinct = finite.size();
    const bool whole = distinct > 0 && std::all_of(finite.begin(), finite.end(), integral);
    const std::size_t cap = std::max<std::size_t>(20, static_cast<std::size_t>(std::floor(0.05 * static_cast<double>(n))));
    if (!whole || distinct > cap) return py::str("regression");
    return py::str(distinct == 2 ? "binary" : "multiclass");
}

py::object primary(qv::Args& a) {
    if (qv::equals(a["task"], "regression")) return py::make_tuple("r2", true);
    return py::make_tuple("logloss", false);
}

// ---------------------------------------------------------------- records

py::dict regression_metrics(py::handle y_in, py::handle p_in) {
    F64Array y = flat_f64(y_in), p = flat_f64(p_in);
    const py::ssize_t n = y.size();
    py::object r2 = inf();
    if (n >= 2) {
        const auto [lo, hi] = std::minmax_element(y.data(), y.data() + n);
        if (*hi - *lo > 0) r2 = plain(sk_metrics().attr("r2_score")(y, p));
    }
    py::object rmse = inf(), mae = inf();
    if (n > 0) {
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
    F64Array classes = flat_f64(classes_in), scores = flat_f64(score_in);
    const py::ssize_t K = classes.size(), n = scores.size();
    if (K == 0)
        qv::raise(PyExc_ValueError,
                  "classes is empty: pass the sorted distinct label values (at least one) to spread scores over");
    const double* c = classes.data();
    py::array_t<double> P({n, K});
    double* out = P.mutable_data();
    std::fill(out, out + n * K, K == 1 ? 1.0 : 0.0);
    if (K == 1) return P;
    for (py::ssize_t i = 0; i < n; ++i) {
        const double s = std::clamp(scores.data()[i], c[0], c[K - 1]);
        py::ssize_t hi = std::lower_bound(c, c + K, s) - c;
        hi = std::clamp<py::ssize_t>(hi, 1, K - 1);
        const py::ssize_t lo = hi - 1;
        const double span = c[hi] - c[lo];
        const double frac = span > 0 ? (s - c[lo]) / span : 0.0;
        out[i * K + hi] = frac;
        out[i * K + lo] = 1.0 - frac;
    }
    return P;
}

py::dict binary_record(py::handle y, py::handle score, py::handle classes) {
    py::object lo = qv::item(classes, py::int_(0)), hi = qv::item(classes, py::int_(-1));
    py::object midpoint = py::float_(0.5) * (lo + hi);
    py::object pred = numpy().attr("where")(qv::rich_compare(score, midpoint, Py_GE), hi, lo);
    py::object denom = hi - lo;
    if (qv::equals(denom, py::int_(0))) denom = py::float_(1.0);
    py::object prob = numpy().attr("clip")((score - lo) / denom, 0.0, 1.0);
    py::object y_bin = qv::rich_compare(y, hi, Py_EQ).attr("astype")("int64");

    py::object auc = inf();
    if (py::len(numpy().attr("unique")(y)) == 2) auc = plain(sk_metrics().attr("roc_auc_score")(y_bin, score));
    py::dict record;
    record["n"] = py::int_(py::len(y));
    record["accuracy"] = plain(sk_metrics().attr("accuracy_score")(y, pred));
    record["f1"] = plain(sk_metrics().attr("f1_score")(y, pred, "pos_label"_a = hi, "zero_division"_a = 0));
    record["auc"] = auc;
    py::object miss = prob - y_bin;
    record["brier"] = plain(numpy().attr("mean")(miss * miss));
    record["logloss"] = plain(sk_metrics().attr("log_loss")(y_bin, prob, "labels"_a = py::make_tuple(0, 1)));
    return record;
}

py::dict multiclass_record(py::handle y, py::handle score, py::handle classes) {
    py::object values = numpy().attr("asarray")(classes);
    if (py::len(values) == 0)
        qv::raise(PyExc_ValueError,
                  "classes is empty: pass the sorted distinct label values (at least one) to score against");
    // Nearest class value; argmin keeps the first of equals, so a score half
    // way between two classes goes to the smaller one.
    py::object gaps = numpy().attr("abs")(numpy().attr("subtract").attr("outer")(score, values.attr("astype")("float64")));
    py::object pred = qv::item(values, numpy().attr("argmin")(gaps, "axis"_a = 1));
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

py::dict classification_metrics(py::handle y_in, py::handle score_in, py::handle classes, py::handle task) {
    const bool binary = qv::equals(task, "binary");
    py::object y = flat(y_in);
    py::object score = numpy().attr("asarray")(flat_f64(score_in));
    if (py::len(y) == 0) return empty_record(binary);
    return binary ? binary_record(y, score, classes) : multiclass_record(y, score, classes);
}

py::dict metrics(qv::Args& a) {
    if (qv::equals(a["task"], "regression")) return regression_metrics(a["y"], a["p"]);
    return classification_metrics(a["y"], a["p"], a["classes"], a["task"]);
}

}  // namespace

QV_MODULE(kModule) {
    m.doc("Spectral diagnostics of a fitted fused-kernel model: task inference and cluster metrics.");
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
}

}  // namespace quorvel::models::fusekernel::_impl::diagnostics
