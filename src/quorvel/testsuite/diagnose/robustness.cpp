// RobustnessTest: a model's score on one split under input noise of one or
// more levels, repeated over seeded perturbed copies, with the samples whose
// predictions move most marked "Non-robust" and a box plot of the scores.
//
// The perturbation rules draw from numpy's default_rng, one new generator
// per rule call seeded with the call's random_state, in a fixed order of
// draws, so a numpy script with the same seed reproduces every number.
#include "prelude.hpp"
#include "runtime/keyword_calls.hpp"
#include "quorvel/testsuite/diagnose/robustness_docs.hpp"
#include "quorvel/testsuite/diagnose/test_steps.hpp"

namespace quorvel::testsuite::diagnose::robustness {

namespace {

namespace steps = test_steps;
namespace keyword_calls = qv::keyword_calls;

using steps::np;
using steps::quoted;

const char* const kRunParams =
    "self, dataset: str = 'test', metric: str = None, n_repeats: int = 10, "
    "perturb_features: Union[str, Tuple] = None, perturb_method: str = 'normal', "
    "noise_levels: Union[float, int, Tuple] = 0.1, threshold: float = 0.1, random_state: int = 0";

py::object all_rows() { return py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr)); }
py::tuple at_column(py::handle rows, py::handle fidx) { return py::make_tuple(rows, fidx); }
py::object rng_of(py::handle random_state) { return np().attr("random").attr("default_rng")(random_state); }
std::size_t rows_of(py::handle X) { return py::len(X); }

// ---- the three rules: each writes column fidx of X in place and returns X ----

// Normal noise: scale noise_level x the column's sample deviation (nanstd,
// ddof 1, on these rows), one draw per row as an n x 1 block.
py::object perturb_normal(qv::Args& a) {
    py::object X = a["X"], fidx = a["fidx"];
    py::object rng = rng_of(a["random_state"]);
    py::tuple at = at_column(all_rows(), fidx);
    py::object column = X[at];
    py::object data_scale = np().attr("nanstd")(column, "axis"_a = 0, "ddof"_a = 1);
    py::object noise = rng.attr("normal")(0, a["noise_level"] * data_scale, py::make_tuple(rows_of(X), 1));
    X[at] = column + np().attr("ravel")(noise);
    return X;
}

// Quantile shift: each row moves to the value whose rank is its own rank
// (ties broken by a shuffle) plus noise_level x U[-0.5, 0.5), clipped to the
// column's ranks, so the column keeps only values it held.
py::object perturb_quantile(qv::Args& a) {
    py::object X = a["X"], fidx = a["fidx"];
    const std::size_t n = rows_of(X);
    py::object rng = rng_of(a["random_state"]);
    py::object sorted_X = np().attr("sort")(X[at_column(all_rows(), fidx)]);
    py::object shuffle_idx = np().attr("arange")(n);
    rng.attr("shuffle")(shuffle_idx);
    py::object sorted_shuffle_idx = np().attr("argsort")(X[at_column(shuffle_idx, fidx)]);
    py::object quantiles = np().attr("zeros")(n);
    quantiles[sorted_shuffle_idx] = np().attr("arange")(n) / py::float_(static_cast<double>(n));
    py::object quantile_noise = quantiles + a["noise_level"] * rng.attr("uniform")(-0.5, 0.5, n);
    quantile_noise = np().attr("clip")(quantile_noise, quantiles.attr("min")(), quantiles.attr("max")());
    py::object sorted_shuffle_noise_idx =
        np().attr("round")(quantile_noise * py::int_(n)).attr("astype")(np().attr("intp"));
    X[at_column(shuffle_idx, fidx)] = sorted_X[sorted_shuffle_noise_idx];
    return X;
}

// Categorical replacement: each row is picked with probability
// min(noise_level, 1) and gets a value drawn from the column's rows.
py::object perturb_categorical(qv::Args& a) {
    py::object X = a["X"], fidx = a["fidx"];
    const std::size_t n = rows_of(X);
    py::object rng = rng_of(a["random_state"]);
    py::object noise_proba =
        py::reinterpret_borrow<py::object>(qv::import("builtins")).attr("min")(a["noise_level"], 1.0);
    py::list p;
    p.append(py::float_(1.0) - noise_proba);
    p.append(noise_proba);
    py::object picked = rng.attr("choice")(2, n, "p"_a = p);
    py::object noise_idx = np().attr("flatnonzero")(qv::rich_compare(picked, py::int_(1), Py_EQ));
    py::object column = X[at_column(all_rows(), fidx)];
    X[at_column(noise_idx, fidx)] = rng.attr("choice")(column, py::len(noise_idx));
    return X;
}

// ---- dispatch and repeated prediction ----

// A copy the rules may write into; integer and boolean columns become
// floats, so that noise is not truncated away.
py::object writable_copy(py::handle X) {
    py::object array = np().attr("asarray")(X);
    const std::string kind = py::str(array.attr("dtype").attr("kind"));
    if (kind == "i" || kind == "u" || kind == "b") return array.attr("astype")("float64");
    return array.attr("copy")();
}

// The position of each name among the data set's active features.
std::vector<py::object> feature_positions(py::handle ds, py::handle names) {
    py::list active = ds.attr("feature_names");
    std::vector<py::object> positions;
    for (py::handle name : names) {
        bool found = false;
        for (std::size_t i = 0; i < active.size() && !found; ++i)
            if (qv::equals(active[i], name)) {
                positions.emplace_back(py::int_(i));
                found = true;
            }
        if (!found)
            qv::raise(PyExc_ValueError, "perturb_features entry " + quoted(name) +
                                            " is not an active feature of the data set; use names of "
                                            "ds.feature_names: " +
                                            quoted(active) + ".");
    }
    return positions;
}

// The rule a feature's type and the method choose, or nullptr: numerical
// features by the method ("normal" or "quantile"), categorical features by
// replacement whatever the method, other types never.
const char* rule_for(py::handle type, py::handle method) {
    if (qv::equals(type, steps::constant("NUMERICAL"))) {
        if (qv::equals(method, "normal")) return "_perturb_normal";
        if (qv::equals(method, "quantile")) return "_perturb_quantile";
        return nullptr;
    }
    if (qv::equals(type, steps::constant("CATEGORICAL"))) return "_perturb_categorical";
    return nullptr;
}

py::object perturb(qv::Args& a) {
    py::object self = a.self(), ds = self.attr("dataset");
    if (a.is_none("perturb_features"))
        qv::raise(PyExc_TypeError,
                  "perturb_features must be a sequence of feature names; pass ds.feature_names for every "
                  "feature (_repeat_perturb_pred resolves None so).");
    py::object X_new = writable_copy(a["X"]);
    py::list names = py::list(a["perturb_features"]);
    std::vector<py::object> positions = feature_positions(ds, names);
    py::list types = ds.attr("feature_types");
    for (const py::object& fidx : positions) {
        const char* rule = rule_for(qv::item(types, fidx), a["perturb_method"]);
        if (!rule) continue;
        X_new = self.attr(rule)("X"_a = X_new, "fidx"_a = fidx, "noise_level"_a = a["noise_level"],
                                "random_state"_a = a["random_state"]);
    }
    return X_new;
}

// None: every active feature; one text: that feature; else the sequence.
py::object resolved_features(py::handle ds, py::handle features) {
    if (features.is_none()) return ds.attr("feature_names");
    if (py::isinstance<py::str>(features)) {
        py::list one;
        one.append(features);
        return one;
    }
    return py::reinterpret_borrow<py::object>(features);
}

// A noise level is an amount of noise: a negative one is refused before any
// column is perturbed (numpy's own refusal would only say "scale < 0").
void check_noise_level(py::handle level, const char* argument) {
    if (steps::is_real(level) && qv::as_float(level).cast<double>() < 0)
        qv::raise(PyExc_ValueError, std::string(argument) + " must be 0 or more; got " + quoted(level) +
                                        "; pass the amount of noise to add, e.g. 0.1.");
}

py::object repeat_perturb_pred(qv::Args& a) {
    py::object self = a.self(), X = a["X"], predict_func = a["predict_func"];
    check_noise_level(a["noise_level"], "noise_level");
    const long n_repeats = steps::whole_number(a["n_repeats"], "n_repeats");
    steps::whole_number(a["random_state"], "random_state");
    py::object features = resolved_features(self.attr("dataset"), a["perturb_features"]);
    py::list prediction_all;
    for (long i = 0; i < n_repeats; ++i) {
        // one perturbed copy at a time, dropped once predicted
        py::object perturb_X = self.attr("_perturb")(
            "X"_a = X, "perturb_features"_a = features, "perturb_method"_a = a["perturb_method"],
            "noise_level"_a = a["noise_level"], "random_state"_a = a["random_state"] + py::int_(i));
        prediction_all.append(predict_func(perturb_X));
    }
    return np().attr("array")(prediction_all).attr("T");
}

// ---- the chart ----

py::object visualize_robustness(qv::Args& a) {
    py::object figure = steps::builder("boxplot")("x"_a = a["noise_levels"], "y"_a = a["scores"],
                                                  "orient"_a = "vertical", "outliers"_a = true);
    figure.attr("set_xaxis")("axis_name"_a = "Level of Perturbation", "axis_type"_a = "category");
    figure.attr("set_yaxis")("axis_name"_a = a["metric"], "axis_type"_a = "value");
    figure.attr("set_title")("Perturbed Model Performance");
    return figure.attr("render")();
}

// ---- run ----

// The run's arguments once normalised and checked.
struct Plan {
    py::object metric;
    py::list features;  // duplicates dropped, first occurrence kept
    py::list levels;
    long n_repeats = 0;
    double threshold = 0;
};

py::list distinct(py::handle names) {
    py::list kept;
    py::dict seen;
    for (py::handle name : names) {
        if (seen.contains(name)) continue;
        seen[name] = py::none();
        kept.append(name);
    }
    return kept;
}

py::list levels_of(py::handle noise_levels) {
    py::list levels;
    if (steps::is_real(noise_levels)) {
        check_noise_level(noise_levels, "noise_levels");
        levels.append(noise_levels);
        return levels;
    }
    for (py::handle level : noise_levels) {
        if (!steps::is_real(level))
            qv::raise(PyExc_TypeError, "noise_levels entry " + quoted(level) +
                                           " is not a number; pass one number or a list of numbers, e.g. "
                                           "(0.1, 0.2).");
        check_noise_level(level, "noise_levels entry");
        levels.append(level);
    }
    return levels;
}

Plan plan_of(py::handle self, qv::Args& a) {
    py::object ds = self.attr("dataset");
    Plan plan;
    plan.n_repeats = steps::whole_number(a["n_repeats"], "n_repeats");
    if (plan.n_repeats < 1)
        qv::raise(PyExc_ValueError, "n_repeats must be at least 1; got " + std::to_string(plan.n_repeats) + ".");
    steps::whole_number(a["random_state"], "random_state");
    plan.threshold = steps::share_of(a["threshold"], "threshold");
    plan.metric = steps::chosen_metric(self, ds, a["metric"]);
    plan.features = distinct(resolved_features(ds, a["perturb_features"]));
    plan.levels = levels_of(a["noise_levels"]);
    feature_positions(ds, plan.features);  // an unknown name fails before anything is predicted
    return plan;
}

py::object repeated(py::handle value, long n) { return np().attr("full")(n, value); }

// The value entry of one level: every repeat's perturbed predictions under
// "Pred %d", and the rows whose predictions moved most (mean absolute
// change) as "Non-robust".
py::dict level_entry(py::handle dataset, py::handle prediction_all, py::handle prediction, double threshold) {
    py::object gaps =
        np().attr("mean")(np().attr("abs")(prediction_all - prediction.attr("reshape")(-1, 1)), "axis"_a = 1);
    py::object sorted_idx = steps::largest_first(gaps);
    const std::size_t k = steps::cut_count(threshold, py::len(prediction));
    py::dict score;
    long i = 0;
    for (py::handle repeat : prediction_all.attr("T").attr("tolist")())
        score[py::str("Pred %d").attr("__mod__")(i++)] = repeat;
    py::dict entry;
    entry["score"] = score;
    entry["data_info"] =
        steps::data_info(dataset, steps::head(sorted_idx, k), steps::tail(sorted_idx, k), "Non-robust");
    return entry;
}

py::object score_table(const py::list& scores_all, const py::list& labels) {
    py::object frame = steps::pd().attr("DataFrame")(np().attr("vstack")(scores_all).attr("T"));
    frame.attr("columns") = steps::pd().attr("Index")(labels, "dtype"_a = "float64", "name"_a = "Noise Level");
    frame.attr("index").attr("name") = "Repeats";
    return frame;
}

py::object run(qv::Args& a, const std::vector<std::string>& names) {
    py::object self = a.self(), ds = self.attr("dataset");
    py::dict inputs = keyword_calls::keywords(a, names);
    Plan plan = plan_of(self, a);
    steps::Scorer scorer = steps::scorer_of(self.attr("model"), plan.metric);
    steps::Split split = steps::read_split(ds, a["dataset"]);

    py::object prediction = np().attr("ravel")(scorer.predict(split.X));
    const std::size_t n = py::len(prediction);
    py::object baseline = scorer.score("y"_a = split.y, "prediction"_a = prediction, "sample_weight"_a = split.w);
    py::list scores_all, levels_all, labels;
    scores_all.append(repeated(baseline, plan.n_repeats));
    levels_all.append(repeated(py::float_(0.0), plan.n_repeats));
    labels.append(py::float_(0.0));

    py::dict value;
    for (py::handle level : plan.levels) {
        py::object prediction_all = self.attr("_repeat_perturb_pred")(
            "X"_a = split.X, "predict_func"_a = scorer.predict, "n_repeats"_a = plan.n_repeats,
            "perturb_features"_a = plan.features, "perturb_method"_a = a["perturb_method"], "noise_level"_a = level,
            "random_state"_a = a["random_state"]);
        prediction_all = prediction_all.attr("reshape")(n, plan.n_repeats);
        py::list scores;
        for (long i = 0; i < plan.n_repeats; ++i)
            scores.append(scorer.score("y"_a = split.y, "prediction"_a = prediction_all[py::make_tuple(all_rows(), i)],
                                       "sample_weight"_a = split.w));
        scores_all.append(np().attr("asarray")(scores, "dtype"_a = "float64"));
        levels_all.append(repeated(level, plan.n_repeats));
        labels.append(qv::as_float(level));
        value[level] = level_entry(a["dataset"], prediction_all, prediction, plan.threshold);
    }

    py::object options = self.attr("_visualize_robustness")("scores"_a = np().attr("concatenate")(scores_all),
                                                            "noise_levels"_a = np().attr("concatenate")(levels_all),
                                                            "metric"_a = plan.metric);
    return steps::result(self, inputs, value, score_table(scores_all, labels), options);
}

void build_robustness_test(qv::Module& m) {
    py::object test_base = qv::import_from("quorvel.testsuite.base", "TestBase");
    auto cls = m.cls("RobustnessTest", py::make_tuple(test_base), docs::kClass);
    cls.method("__init__", "self, dataset, model", [](qv::Args& a) {
        a.super().attr("__init__")(a["dataset"], a["model"]);
        a.self().attr("key") = py::str("diagnose_robustness");
    });
    cls.staticmethod("_perturb_normal", "X, fidx, noise_level, random_state=0", perturb_normal, docs::kPerturbNormal);
    cls.staticmethod("_perturb_quantile", "X, fidx, noise_level, random_state=0", perturb_quantile,
                     docs::kPerturbQuantile);
    cls.staticmethod("_perturb_categorical", "X, fidx, noise_level, random_state=0", perturb_categorical,
                     docs::kPerturbCategorical);
    cls.method("_perturb", "self, X, perturb_features, perturb_method, noise_level, random_state=0", perturb,
               docs::kPerturb);
    cls.method("_repeat_perturb_pred",
               "self, X, predict_func, n_repeats: int = 10, perturb_features: Union[str, Tuple] = None, "
               "perturb_method: str = 'normal', noise_level: Union[float, int] = 0.1, random_state: int = 0",
               repeat_perturb_pred, docs::kRepeatPerturbPred);
    cls.staticmethod("_visualize_robustness", "scores, noise_levels, metric", visualize_robustness,
                     docs::kVisualizeRobustness);
    cls.method(
        "run", kRunParams, [names = keyword_calls::parameter_names(kRunParams)](qv::Args& a) { return run(a, names); },
        docs::kRun);
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.testsuite.diagnose.robustness") { build_robustness_test(m); }

}  // namespace quorvel::testsuite::diagnose::robustness
