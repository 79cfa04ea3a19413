// Shears of the column space: PairwiseShear (each column minus its simple
// regressions on every other column), ContextualShear (one pairwise shear
// per class or quantile context of the target) and TreeShear (shears read
// from the splits of one boosted oblivious tree).
#include "prelude.hpp"

#include "quorvel/data/feature_engineering/orvik/common.hpp"

#include <algorithm>
#include <cmath>

namespace quorvel::data::feature_engineering::orvik::shear {

// Changes columns by subtracting multiples of other columns, and registers three estimators for
// it. The pairwise one learns a matrix of regression slopes and applies it in one matrix product.
// The contextual one is built from pairwise ones: a global fit plus one per target group, picked
// at transform by each row's label, with the global one filling the gaps. The tree one turns a
// weight matrix with one row per split into a list of target and source records, then replays that
// list on a copy of X. Fitted state lives as attributes on the Python objects.
constexpr qv::ThisModule self_module{"quorvel.data.feature_engineering.orvik.shear"};

namespace {

using qv::truthy;

py::object pairwise_class() { return self_module().attr("PairwiseShear"); }

// ---- PairwiseShear ----

void fit_pairwise(py::handle self, py::handle X_in) {
    py::object X = matrix32(X_in);
    if (columns(X) < 2)
        qv::raise(
            PyExc_ValueError,
            "PairwiseShear needs at least two columns to shear one on another; got X of shape " + shape_text(X) + ".");
    py::object mean = X.attr("mean")("axis"_a = 0);
    self.attr("mean_") = mean;
    py::object cov = np().attr("cov")(X - mean, "rowvar"_a = false);
    py::object variance = np().attr("diag")(cov).attr("copy")();
    // Indexing with None gives variance the shape (1, d), so column j is divided by var(j) and
    // beta[i, j] is the slope of column i on column j. The result is not symmetric: a covariance
    // of 2 with var(j) = 4 and var(i) = 1 gives 0.5 one way and 2 the other. The small term turns
    // 0 / 0 for a constant column into 0.
    py::object beta = cov / (py::object(variance[py::make_tuple(py::none(), py::ellipsis())]) + py::float_(1e-10));
    // A column's slope on itself is about 1; left in place it would subtract the column from
    // itself.
    np().attr("fill_diagonal")(beta, 0.0);
    py::object threshold = self.attr("threshold");
    // The comparison is strict, so a slope whose size equals the threshold becomes 0. At the
    // default of 0 the step is skipped.
    if (qv::greater(threshold, py::int_(0)))
        beta = np().attr("where")(qv::rich_compare(np().attr("abs")(beta), threshold, Py_GT), beta, 0.0);
    self.attr("beta_") = beta;
}

py::object shear_pairwise(py::handle self, py::handle X_in) {
    require_fitted(self, "beta_");
    py::object X = matrix32(X_in).attr("astype")("float64");
    // Entry i of a row is x_i minus the sum over j of beta[i, j] x_j. The x_j come from the input,
    // so column order has no effect. Row (2, 4) with beta[0, 1] = 0.5 and beta[1, 0] = 1 gives (0,
    // 2). mean_ takes no part, so the output is not centred.
    return X - X.attr("__matmul__")(self.attr("beta_").attr("T"));
}

py::list significant_shears(py::handle self, double threshold) {
    require_fitted(self, "beta_");
    Doubles beta = Doubles::ensure(self.attr("beta_"));
    const std::size_t n = std::size_t(beta.shape(0));
    // Plain C++ values, so the sort touches no Python objects; the dicts are made afterwards.
    struct Record {
        std::size_t target, source;
        double beta;
    };
    std::vector<Record> records;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            if (i != j && std::abs(beta.at(i, j)) > threshold) records.push_back({i, j, beta.at(i, j)});
    // Stable, so slopes of equal size keep the scan order, by target and then by source. Size
    // alone sets the rank and the sign is kept: -0.4 comes before 0.3.
    std::stable_sort(records.begin(), records.end(),
                     [](const Record& a, const Record& b) { return std::abs(a.beta) > std::abs(b.beta); });
    py::list out;
    for (const Record& r : records)
        out.append(py::dict("target"_a = r.target, "source"_a = r.source, "beta"_a = r.beta));
    return out;
}

void define_pairwise(qv::Module& m) {
    auto cls = m.cls("PairwiseShear", estimator_bases(),
                     "Pairwise decorrelation: output column i is X_i - sum_j beta_[i, j] X_j with beta_[i, j] =\n"
                     "cov(i, j) / (var(j) + 1e-10) learned on the training rows (diagonal 0), all at once.");
    cls.method("__init__", "self, threshold=0.0", [](qv::Args& a) { store(a, {"threshold"}, {"beta_", "mean_"}); });
    cls.method(
        "fit", "self, X, y=None",
        [](qv::Args& a) {
            fit_pairwise(a.self(), a["X"]);
            return a.self();
        },
        "Learn mean_ and beta_ from X; y is ignored. Coefficients not above a positive threshold become 0.");
    cls.method(
        "transform", "self, X", [](qv::Args& a) { return shear_pairwise(a.self(), a["X"]); },
        "X - X @ beta_.T, float64.");
    add_fit_transform(cls);
    // Returns the live matrix, so writing to it changes later transforms.
    cls.method(
        "get_beta_matrix", "self", [](qv::Args& a) { return a.self().attr("beta_"); },
        "beta_ itself (None before fit).");
    cls.method(
        "get_significant_shears", "self, threshold=0.1",
        [](qv::Args& a) { return significant_shears(a.self(), a["threshold"].cast<double>()); },
        "Records {'target', 'source', 'beta'} of every off-diagonal |beta| above threshold, largest first.");
    cls.build(m);
}

// ---- ContextualShear ----

// Each row's quantile context: the number of inner edges at or below its target.
py::object quantile_contexts(py::handle y, py::handle edges) {
    const std::size_t count = py::len(edges);
    // Without the outer edges the end bins are open: for edges 0, 5, 10 a target of -3 or 4 gets
    // 0, and 5, 10 or 12 gets 1. With fewer than two edges each row gets 0.
    py::object inner = count >= 2 ? py::object(edges[py::slice(1, count - 1, 1)])
                                  : np().attr("array")(py::list(), "dtype"_a = "float64");
    return np().attr("digitize")(y, inner);
}

void fit_contextual(py::handle self, py::handle X_in, py::handle y_in) {
    py::object X = matrix32(X_in), y = np().attr("asarray")(y_in);
    // Fitted first on all rows, because small contexts below and unseen labels in shear_contextual
    // fall back to it. It is built with the default threshold of 0, so no slope is cut.
    py::object global = pairwise_class()().attr("fit")(X);
    self.attr("global_shear_") = global;
    // a refit starts clean: no shear of an earlier fit answers for a label of this one
    py::dict shears;
    self.attr("context_shears_") = shears;
    py::object labels, contexts;
    py::object k = self.attr("n_contexts");
    if (k.is_none()) {
        labels = np().attr("unique")(y);
        contexts = y;
    } else {
        py::object points = np().attr("linspace")(0, 100, k + py::int_(1));
        // Repeated percentiles merge, so ties can leave fewer contexts than n_contexts. A constant
        // target leaves one edge and no label, and its rows then use the global shear.
        py::object edges = np().attr("unique")(np().attr("percentile")(y, points));
        // Kept because fit_transform has to place the training targets in the same bins again.
        self.attr("bin_edges_") = edges;
        py::list numbered;
        for (std::size_t c = 0; c + 1 < py::len(edges); ++c) numbered.append(py::int_(c));
        labels = numbered;
        contexts = quantile_contexts(y, edges);
    }
    self.attr("context_labels_") = labels;
    py::object min_samples = self.attr("min_samples");
    for (py::handle c : labels) {
        // The comparison returns a new reference, which reinterpret_steal takes over; null means a
        // Python error is pending, and the next line throws it.
        py::object mask = py::reinterpret_steal<py::object>(PyObject_RichCompare(contexts.ptr(), c.ptr(), Py_EQ));
        if (!mask) throw py::error_already_set();
        py::object count = np().attr("count_nonzero")(mask);
        // With min_samples 10, a context of 9 rows stores the global object itself and one of 10
        // rows gets its own fit.
        shears[c] = qv::less(count, min_samples) ? global : pairwise_class()().attr("fit")(X[mask]);
    }
}

py::object shear_contextual(py::handle self, py::handle X_in, py::handle contexts_in) {
    require_fitted(self, "global_shear_");
    py::object X = matrix32(X_in), global = self.attr("global_shear_");
    if (contexts_in.is_none()) return global.attr("transform")(X);
    py::object out = np().attr("zeros")(X.attr("shape"), "dtype"_a = "float32");
    py::object contexts = np().attr("asarray")(contexts_in);
    // Checked up front, because the masks made from contexts need one entry per row to index both
    // X and out.
    if (py::len(contexts) != rows(X))
        qv::raise(PyExc_IndexError, "contexts holds " + std::to_string(py::len(contexts)) + " labels for " +
                                        std::to_string(rows(X)) + " rows of X; give one context per row.");
    py::object shears = self.attr("context_shears_");
    // One pass per distinct label; the masks do not overlap, so no row is written twice.
    for (py::handle c : np().attr("unique")(contexts)) {
        py::object mask = qv::rich_compare(contexts, c, Py_EQ);
        if (!truthy(mask.attr("any")())) continue;
        py::object shear = qv::contains(shears, c) ? qv::item(shears, c) : global;
        out[mask] = shear.attr("transform")(X[mask]).attr("astype")("float32");
    }
    return out;
}

void define_contextual(qv::Module& m) {
    auto cls = m.cls("ContextualShear", estimator_bases(),
                     "One PairwiseShear per context of the target (each class, or n_contexts quantile bins), the\n"
                     "global shear for small contexts and unseen labels; transform takes each row's context.");
    cls.method("__init__", "self, n_contexts=None, min_samples=10", [](qv::Args& a) {
        store(a, {"n_contexts", "min_samples"}, {"global_shear_", "context_labels_", "bin_edges_"});
        a.self().attr("context_shears_") = py::dict();
    });
    cls.method(
        "fit", "self, X, y",
        [](qv::Args& a) {
            fit_contextual(a.self(), a["X"], a["y"]);
            return a.self();
        },
        "Fit the global shear and one per context with at least min_samples rows.");
    cls.method(
        "transform", "self, X, contexts=None",
        [](qv::Args& a) { return shear_contextual(a.self(), a["X"], a["contexts"]); },
        "Shear each row by its context's transformer (float32); without contexts the global shear (float64).");
    // Defined by hand because transform needs the contexts as a second argument; with X alone it
    // would apply the global shear to all rows.
    cls.method(
        "fit_transform", "self, X, y",
        [](qv::Args& a) {
            py::object self = a.self().attr("fit")(a["X"], a["y"]);
            py::object y = np().attr("asarray")(a["y"]);
            // Must follow fit, which sets bin_edges_. The branch mirrors fit_contextual, so
            // training rows get the labels their shears were stored under.
            py::object contexts = self.attr("n_contexts").is_none() ? y : quantile_contexts(y, self.attr("bin_edges_"));
            return self.attr("transform")(a["X"], contexts);
        },
        "Fit, then shear X by the contexts of its own targets.");
    cls.build(m);
}

// ---- TreeShear ----

void extract_shears(py::handle self, py::handle W_in, py::handle thresholds) {
    py::list params;
    // Attached before it is filled: records of an earlier call are dropped, and those appended
    // below show on the estimator.
    self.attr("shear_params_") = params;
    Doubles W = Doubles::ensure(np().attr("asarray")(W_in, "dtype"_a = "float64"));
    const std::size_t levels = std::size_t(W.shape(0));
    const double threshold = self.attr("threshold").cast<double>();
    for (std::size_t level = 0; level < levels; ++level) {
        require_fitted(self, "n_features_");
        const std::size_t d = self.attr("n_features_").cast<std::size_t>();
        const std::size_t width = std::size_t(W.shape(1));
        // The target is the column with the largest absolute weight; the strict comparison lets
        // the lowest index win a tie.
        std::size_t target = 0;
        for (std::size_t j = 1; j < width; ++j)
            if (std::abs(W.at(level, j)) > std::abs(W.at(level, target))) target = j;
        const double tw = width ? W.at(level, target) : 0.0;
        // Weights are taken relative to the size of the target's weight, and a row of zeros
        // divides by 1. Row (0.2, -0.8, 0.4) with threshold 0.05 has target 1 and scale 0.8, so
        // columns 0 and 2 get lambda 0.25 and 0.5, with betas -0.25 and -0.5.
        const double scale = tw != 0.0 ? std::abs(tw) : 1.0;
        py::dict shears;
        for (std::size_t j = 0; j < std::min(d, width); ++j) {
            // Tests the raw weight, before scaling. The negated form also drops NaN, for which the
            // comparison is false.
            if (j == target || !(std::abs(W.at(level, j)) > threshold)) continue;
            const double lam = W.at(level, j) / scale;
            shears[py::int_(j)] = py::dict("lambda"_a = lam, "beta"_a = -lam);
        }
        // The borders are indexed by level, so there must be at least one per row of W.
        params.append(py::dict("level"_a = level, "target"_a = target,
                               "threshold"_a = py::list(py::reinterpret_borrow<py::object>(thresholds))[level],
                               "shears"_a = shears));
    }
}

void fit_tree_shear(py::handle self, py::handle X_in, py::handle y_in) {
    py::object X = matrix32(X_in), y = np().attr("asarray")(y_in);
    const std::size_t d = columns(X);
    self.attr("n_features_") = py::int_(d);
    py::dict settings("iterations"_a = 1, "depth"_a = self.attr("depth"), "learning_rate"_a = 1.0, "verbose"_a = false,
                      "random_seed"_a = 42);
    py::list splits = first_tree_splits(X, y, settings);
    // Sized by the splits returned and not by depth, so the two need not agree.
    py::object W = np().attr("zeros")(py::make_tuple(py::len(splits), d));
    py::list borders;
    for (std::size_t i = 0; i < py::len(splits); ++i) {
        // This is the row's largest weight, so extract_shears takes the split's column as the
        // target of that level.
        W[py::make_tuple(i, qv::item(splits[i], "float_feature_index"))] = 1.0;
        borders.append(qv::item(splits[i], "border"));
    }
    // Called through the Python attribute, so a subclass override takes part in fit.
    self.attr("_extract_shear_from_weights")(W, borders);
}

py::object shear_tree(py::handle self, py::handle X_in) {
    py::object X = matrix32(X_in);
    // Sources are read from X while results go to out, so a column changed by one record does not
    // feed into the next. Records with the same target add up.
    py::object out = X.attr("copy")();
    py::object threshold = self.attr("threshold");
    py::object all = py::slice(py::none(), py::none(), py::none());
    for (py::handle record : self.attr("shear_params_")) {
        py::object t = qv::item(record, "target");
        for (auto entry : py::reinterpret_borrow<py::dict>(qv::item(record, "shears"))) {
            py::object beta = qv::item(entry.second, "beta");
            // Applies the threshold again, now to the scaled value: at 0.05, a weight of 0.1
            // beside a target weight of 4 is recorded, but its beta of -0.025 is skipped here.
            if (!qv::greater(qv::absolute(beta), threshold)) continue;
            py::tuple target_column = py::make_tuple(all, t), source_column = py::make_tuple(all, entry.first);
            // beta holds -lambda, so the subtraction adds lambda times the source: beta -0.5 and
            // source 4 raise the target by 2.
            out[target_column] = py::object(out[target_column]) - beta * py::object(X[source_column]);
        }
    }
    return out;
}

void define_tree_shear(qv::Module& m) {
    auto cls =
        m.cls("TreeShear", estimator_bases(),
              "Shear records read from the splits of one CatBoost oblivious tree fitted to the target; transform\n"
              "subtracts each record's coefficient-weighted source columns from its target column.");
    cls.method("__init__", "self, depth=4, threshold=0.05", [](qv::Args& a) {
        store(a, {"depth", "threshold"}, {"n_features_"});
        // With this empty list, transform before fit finds no records and returns a plain float32
        // copy.
        a.self().attr("shear_params_") = py::list();
    });
    cls.method(
        "fit", "self, X, y",
        [](qv::Args& a) {
            fit_tree_shear(a.self(), a["X"], a["y"]);
            return a.self();
        },
        "Fit one tree on (X, y) and rebuild shear_params_ from its splits.");
    cls.method(
        "_extract_shear_from_weights", "self, W, thresholds",
        [](qv::Args& a) { extract_shears(a.self(), a["W"], a["thresholds"]); },
        "Rebuild shear_params_ from a weight matrix W (one row per level) and the levels' borders.");
    cls.method(
        "transform", "self, X", [](qv::Args& a) { return shear_tree(a.self(), a["X"]); },
        "The sheared float32 copy of X.");
    add_fit_transform(cls, "self, X, y");
    cls.method(
        "get_shear_params", "self", [](qv::Args& a) { return a.self().attr("shear_params_"); },
        "shear_params_ itself.");
    cls.build(m);
}

}  // namespace

// These calls may run in any order, because ContextualShear looks up PairwiseShear when it is
// fitted and not when it is registered.
QV_MODULE(self_module.name) {
    define_pairwise(m);
    define_contextual(m);
    define_tree_shear(m);
}

}  // namespace quorvel::data::feature_engineering::orvik::shear
