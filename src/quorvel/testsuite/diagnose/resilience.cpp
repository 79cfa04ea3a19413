// ResilienceTest: a model's score on growing fractions of the hardest
// samples of one split, the samples ranked by one of four hardness scores
// (the model's absolute error, its cluster's mean error, the distance from
// the centre in principal-component space, or an auxiliary classifier's
// probability that the sample is hard to learn), with a line chart.
#include "prelude.hpp"
#include "runtime/keyword_calls.hpp"
#include "quorvel/testsuite/diagnose/resilience_docs.hpp"
#include "quorvel/testsuite/diagnose/test_steps.hpp"

namespace quorvel::testsuite::diagnose::resilience {

namespace {

namespace steps = test_steps;
namespace keyword_calls = qv::keyword_calls;

using steps::np;

// Measures how a model's score changes as it is judged on ever larger shares of its hardest rows.
// `run` checks the method, fractions and metric, reads the split and predicts once. `worstness_of`
// then picks one of four ranking functions, which returns one hardness value per row. The rows are
// sorted once, and each fraction scores a prefix of that order using the stored predictions. The
// scores are collected in a dictionary keyed by fraction, from which the table and the line chart
// are built.
const char* const kRunParams =
    "self, dataset: str = 'test', method: str = 'worst-sample', metric: str = None, alphas: Tuple = None, "
    "n_clusters: int = 10, random_state: int = 0";

// `checked_method` accepts exactly these names, and `worstness_of` treats the one it does not test
// for as "worst-cluster". A new name therefore needs its own branch there, or it would silently
// rank by cluster.
const char* const kMethods[] = {"worst-sample", "outer-sample", "hard-sample", "worst-cluster"};

py::object flat(py::handle values) { return np().attr("ravel")(values); }
py::object library(const char* module, const char* name) { return qv::import_from(module, name); }
// Null bounds mean None in Python, so this is the full slice `:`. `PySlice_New` returns a new
// reference, which the steal takes over without a leak.
py::object all_rows() { return py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr)); }

// ---- the four hardness scores ----

py::object eval_worst_samples(qv::Args& a) { return np().attr("abs")(flat(a["y"]) - flat(a["prediction"])); }

// The squared Mahalanobis-like distance in the principal components of X
// (PCA with every component, centred, not scaled, seed 0).
py::object eval_outer_samples(qv::Args& a) {
    py::object pca = library("sklearn.decomposition", "PCA")("random_state"_a = 0);
    pca.attr("fit")(a["X"]);
    py::object z = pca.attr("transform")(a["X"]);
    // Each squared component score is divided by that component's variance, so directions of large
    // spread do not dominate. A row with scores 2 and 1 and variances 4 and 1 gets 4/4 + 1/1 = 2.
    return np().attr("sum")(z * z / pca.attr("explained_variance_"), "axis"_a = 1);
}

// A booster fitted on one half learns the target; the half's other rows
// whose residual is in the larger half are "hard"; a classifier fitted on
// them gives every row its probability of being hard.
py::object eval_hard_samples(qv::Args& a) {
    py::object seed = a["random_state"];
    py::list halves = library("sklearn.model_selection", "train_test_split")(a["X"], a["y"], "test_size"_a = 0.5,
                                                                             "random_state"_a = seed);
    // `train_test_split` returns both parts of X first, then both parts of y, so this order of
    // positions matters.
    py::object train_X = halves[0], test_X = halves[1], train_y = halves[2], test_y = halves[3];
    py::object regressor =
        library("xgboost", "XGBRegressor")("n_estimators"_a = 100, "max_depth"_a = 8, "random_state"_a = seed);
    regressor.attr("fit")(train_X, train_y);
    // The residuals are taken on rows the regressor has not seen; on its own training rows, a deep
    // booster's errors would say little about difficulty.
    py::object residuals = np().attr("abs")(flat(test_y) - flat(regressor.attr("predict")(test_X)));
    const std::size_t hard_count = steps::cut_count(0.5, py::len(residuals));
    py::object hardness_indicator = np().attr("zeros")(py::len(residuals), "dtype"_a = "int64");
    // Residuals 0.1, 0.9, 0.3, 0.7 with a count of 2 mark positions 1 and 3, giving the labels 0,
    // 1, 0, 1.
    hardness_indicator[steps::head(steps::largest_first(residuals), hard_count)] = 1;
    py::object classifier =
        library("xgboost", "XGBClassifier")("n_estimators"_a = 100, "max_depth"_a = 8, "random_state"_a = seed);
    classifier.attr("fit")(test_X, hardness_indicator);
    // Column 1 is the probability of label 1, the hard rows. The whole of X is scored, including
    // both halves used for fitting, so the result has one value per input row in the original
    // order.
    return py::object(classifier.attr("predict_proba")(a["X"]))[py::make_tuple(all_rows(), 1)];
}

// Every row gets the mean absolute error of its k-means cluster (unscaled X).
py::object eval_worst_cluster(qv::Args& a) {
    py::object abs_residual = np().attr("abs")(flat(a["y"]) - flat(a["prediction"]));
    py::object kmeans =
        library("sklearn.cluster", "KMeans")("n_clusters"_a = a["n_clusters"], "random_state"_a = a["random_state"]);
    py::object labels = kmeans.attr("fit")(a["X"]).attr("labels_");
    // The weights turn the count into a sum of errors per cluster. `minlength` gives both arrays
    // one slot per cluster, so they divide element by element.
    py::object sums = np().attr("bincount")(labels, "weights"_a = abs_residual, "minlength"_a = a["n_clusters"]);
    py::object counts = np().attr("bincount")(labels, "minlength"_a = a["n_clusters"]);
    // an empty cluster (sum 0) is divided by 1; no row reads it
    py::object means = sums / np().attr("maximum")(counts, 1);
    // Indexing by label spreads the means back over the rows. Labels 0, 0, 1 with errors 1, 3, 5
    // give sums 4 and 5, counts 2 and 1, means 2 and 5, and so the row values 2, 2, 5.
    return means[labels];
}

// ---- run ----

py::object checked_method(py::handle method) {
    // The type is tested before the comparison, so a value that is not a string goes to the error
    // without being compared.
    for (const char* name : kMethods)
        if (py::isinstance<py::str>(method) && qv::equals(method, name))
            return py::reinterpret_borrow<py::object>(method);
    qv::raise(PyExc_ValueError, "method " + steps::quoted(method) +
                                    " is not a ranking method; use \"worst-sample\", \"worst-cluster\", "
                                    "\"outer-sample\" or \"hard-sample\".");
}

// None: 0.1, 0.2, ..., 1.0 (k x 0.1 rounded to one decimal).
py::list fractions_of(py::handle alphas) {
    py::list fractions;
    py::object round = py::reinterpret_borrow<py::object>(qv::import("builtins")).attr("round");
    if (alphas.is_none()) {
        // The rounding matters because the fractions become dictionary keys and table labels: 3 *
        // 0.1 is 0.30000000000000004 in floating point, and is stored as 0.3.
        for (int k = 1; k <= 10; ++k) fractions.append(round(py::float_(k * 0.1), 1));
        return fractions;
    }
    // A bare number is caught here, ahead of the loop, to give a message that shows the right form
    // instead of Python's error about iteration.
    if (steps::is_real(alphas))
        qv::raise(PyExc_TypeError, "alphas " + steps::quoted(alphas) +
                                       " is one number; pass a sequence of fractions, e.g. [" + steps::quoted(alphas) +
                                       "].");
    // `share_of` is called as a check and its result is dropped. The caller's own object is kept,
    // so the result is keyed by the fraction as it was passed.
    for (py::handle alpha : alphas) {
        steps::share_of(alpha, "alphas entry");
        fractions.append(alpha);
    }
    return fractions;
}

py::object worstness_of(py::handle self, qv::Args& a, const steps::Split& s, py::handle prediction) {
    py::object method = a["method"];
    // The rankings are called through `self`, so a subclass can replace one. "worst-sample" and
    // "worst-cluster" need the model's prediction; the other two rank without it.
    if (qv::equals(method, "worst-sample"))
        return self.attr("_eval_worst_samples")("y"_a = s.y, "prediction"_a = prediction);
    if (qv::equals(method, "outer-sample")) return self.attr("_eval_outer_samples")("X"_a = s.X);
    if (qv::equals(method, "hard-sample"))
        return self.attr("_eval_hard_samples")("X"_a = s.X, "y"_a = s.y, "random_state"_a = a["random_state"]);
    return self.attr("_eval_worst_cluster")(s.X, s.y, "prediction"_a = prediction, "n_clusters"_a = a["n_clusters"],
                                            "random_state"_a = a["random_state"]);
}

py::object score_rows(const steps::Scorer& scorer, const steps::Split& s, py::handle prediction, py::handle rows) {
    // Without weights the keyword is left out altogether. With weights, the same row positions
    // select target, prediction and weight, which keeps the three aligned.
    if (s.w.is_none()) return scorer.score("y"_a = s.y[rows], "prediction"_a = prediction[rows]);
    return scorer.score("y"_a = s.y[rows], "prediction"_a = prediction[rows], "sample_weight"_a = s.w[rows]);
}

// The builder takes one value per point, so the table's one column goes flat.
py::object line_chart(py::handle table, py::handle metric) {
    py::object figure =
        steps::builder("lineplot")("x"_a = table.attr("index").attr("tolist")(), "y"_a = flat(table.attr("values")));
    figure.attr("set_tooltip")("precision"_a = 4);
    figure.attr("set_title")("Resilience Performance");
    figure.attr("set_xaxis")("axis_name"_a = "Fractions of Worst Samples");
    figure.attr("set_yaxis")("axis_name"_a = metric);
    return figure.attr("render")();
}

py::object run(qv::Args& a, const std::vector<std::string>& names) {
    py::object self = a.self(), ds = self.attr("dataset");
    py::dict inputs = keyword_calls::keywords(a, names);
    // Called for its error alone. The method, fractions and metric are settled before the split is
    // read, so a wrong argument fails before any prediction is made.
    checked_method(a["method"]);
    py::list fractions = fractions_of(a["alphas"]);
    py::object metric = steps::chosen_metric(self, ds, a["metric"]);
    steps::Split split = steps::read_split(ds, a["dataset"]);
    steps::Scorer scorer = steps::scorer_of(self.attr("model"), metric);
    // The prediction is made once for the whole split and flattened, so it can be indexed by row
    // position for every fraction.
    py::object prediction = np().attr("ravel")(scorer.predict(split.X));
    py::object worstness = worstness_of(self, a, split, prediction);

    // One ordering serves all fractions, so the rows of a smaller fraction are contained in those
    // of a larger one.
    py::object sorted_idx = steps::largest_first(worstness);
    const std::size_t n = py::len(split.X);
    py::dict value;
    for (py::handle alpha : fractions) {
        const std::size_t k = steps::cut_count(qv::as_float(alpha).cast<double>(), n);
        // The two parts split the ordering at k: with 50 rows and k = 5, `worst` holds the first 5
        // positions and `remaining` the other 45.
        py::object worst = steps::head(sorted_idx, k), remaining = steps::tail(sorted_idx, k);
        py::dict entry;
        entry["score"] = score_rows(scorer, split, prediction, worst);
        entry["data_info"] = steps::data_info(a["dataset"], worst, remaining, "Non-resilient");
        // A fraction given twice overwrites its own entry, so `value` holds it once, at its first
        // place.
        value[alpha] = entry;
    }

    // The rows come from `value` rather than `fractions`, so the table matches it: alphas 0.1,
    // 0.1, 0.2 give two rows, in that order.
    py::list index, scores;
    for (auto kv : value) {
        index.append(kv.first);
        scores.append(qv::item(kv.second, "score"));
    }
    py::dict column;
    column[metric] = scores;
    py::object table = steps::pd().attr("DataFrame")(column, "index"_a = index, "dtype"_a = "float64");
    return steps::result(self, inputs, value, table, line_chart(table, metric));
}

void build_resilience_test(qv::Module& m) {
    py::object test_base = qv::import_from("quorvel.testsuite.base", "TestBase");
    auto cls = m.cls("ResilienceTest", py::make_tuple(test_base), docs::kClass);
    cls.method("__init__", "self, dataset, model", [](qv::Args& a) {
        // The base constructor stores the data set and model that `run` reads back, and the key is
        // set after it.
        a.super().attr("__init__")(a["dataset"], a["model"]);
        a.self().attr("key") = py::str("diagnose_resilience");
    });
    cls.staticmethod("_eval_worst_samples", "y, prediction", eval_worst_samples, docs::kEvalWorstSamples);
    cls.staticmethod("_eval_outer_samples", "X", eval_outer_samples, docs::kEvalOuterSamples);
    cls.staticmethod("_eval_hard_samples", "X, y, random_state=0", eval_hard_samples, docs::kEvalHardSamples);
    cls.staticmethod("_eval_worst_cluster", "X, y, prediction, n_clusters=10, random_state=0", eval_worst_cluster,
                     docs::kEvalWorstCluster);
    // The parameter names are taken from the signature string once, when the class is built, and
    // captured by the lambda. `run` uses them to record its inputs, so signature and record come
    // from one string.
    cls.method(
        "run", kRunParams, [names = keyword_calls::parameter_names(kRunParams)](qv::Args& a) { return run(a, names); },
        docs::kRun);
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.testsuite.diagnose.resilience") { build_resilience_test(m); }

}  // namespace quorvel::testsuite::diagnose::resilience
