// FairnessTest: one fairness metric per protected/reference group of a
// split, the Kolmogorov-Smirnov distance between the groups' model
// outputs with their cumulative-distribution charts, and a bar chart of
// the metric over the groups.
#include "prelude.hpp"
#include "runtime/keyword_calls.hpp"
#include "quorvel/testsuite/diagnose/fairness_steps.hpp"
#include "quorvel/testsuite/diagnose/run_steps.hpp"
#include "runtime/imports.hpp"

namespace quorvel::testsuite::diagnose::fairness {

namespace {

namespace steps = run_steps;
namespace fsteps = fairness_steps;
namespace keyword_calls = qv::keyword_calls;

// Scores one model on one split for each protected/reference group and returns records, a one-row
// table and charts. The configuration is copied, the split read and predicted once, and
// parse_groups then turns the copy into one record per group. Each record is filled in place with
// its metric, a reason where that metric is NaN, and, for groups not given by weights, the
// distance from add_distance. The outputs behind that distance sit in one Outputs object shared by
// the groups. The bar chart comes last because it needs the scores of all groups.
const char* const kRunParams =
    "self, group_config, favorable_label: int = 1, dataset: str = 'test', metric: str = None, "
    "threshold: Union[float, int] = None";

using qv::np;
py::object distance_utils(const char* name) { return qv::import_from("quorvel.testsuite.utils.distance_utils", name); }

// Ascending positions whose weight equals 1.
py::object members(py::handle weights) {
    // nonzero returns a tuple with one array per dimension, so [0] takes the row positions of a
    // flat weight vector. Weights [1, 0, 1] give [0, 2]; a fractional weight such as 0.5 selects
    // nothing.
    return py::tuple(np().attr("nonzero")(np().attr("asarray")(weights).attr("__eq__")(1.0)))[0];
}

// tolist turns the numpy positions into a list of plain Python integers, which is what data_info
// stores.
py::list plain_positions(py::handle positions) { return positions.attr("tolist")(); }

// The model output compared between the groups: the class-1 probability
// for a classifier (computed on first use, once per run), else the
// prediction.
struct Outputs {
    // proba starts as None and serves as the cache; X is kept because the probabilities may be
    // computed long after the struct is built.
    py::object model, X, prediction, proba;
    bool classification;
    py::object compared() {
        // A regression prediction is returned directly, so predict_proba is not called on a model
        // that may not have it.
        if (!classification) return prediction;
        if (proba.is_none()) proba = fsteps::class_one(model.attr("predict_proba")(X));
        return proba;
    }
};

// Both sides name the same split; only the two index lists tell the groups apart. The protected
// rows are side 1 and the reference rows side 2, the reverse of the argument order used for the
// distance and the charts.
py::dict data_info(py::handle split, py::handle protected_idx, py::handle reference_idx) {
    py::dict info;
    info["dataset1"] = split;
    info["dataset2"] = split;
    info["sample_idx1"] = plain_positions(protected_idx);
    info["sample_idx2"] = plain_positions(reference_idx);
    info["name1"] = "Protected";
    info["name2"] = "Reference";
    return info;
}

// The distance, chart and data_info of a group given by categories or
// ranges. A member that selects no row leaves the group as a weights-form
// one: NaN distance, no chart, no data_info.
void add_distance(py::handle self, py::handle name, py::dict record, Outputs& outputs, py::handle split,
                  py::dict& options) {
    // The weights are turned into positions here because the distance compares two sets of rows,
    // not weighted rows.
    py::object protected_idx = members(record["protected"]), reference_idx = members(record["reference"]);
    // Tested before compared() is called, so a group with an empty member costs no predict_proba
    // call and no empty sample reaches ecdf. The record keeps the NaN that run stored beforehand.
    if (py::len(protected_idx) == 0 || py::len(reference_idx) == 0) return;
    py::object output = outputs.compared();
    py::object reference = output[reference_idx], protected_ = output[protected_idx];
    // Each ecdf result is a pair, the x values and then the cumulative shares; ks below is the
    // distance and then its p-value.
    py::tuple ref(distance_utils("ecdf")(reference)), pro(distance_utils("ecdf")(protected_));
    py::tuple ks(distance_utils("_calculate_distance_metric")(reference, protected_, "distance_metric"_a = "KS"));
    // Called through self, so a subclass that overrides the static method changes the chart here
    // as well.
    options[name] = self.attr("_visualize_ecdf")("refx"_a = ref[0], "refy"_a = ref[1], "prox"_a = pro[0],
                                                 "proy"_a = pro[1], "metric_score"_a = ks[0], "p_value"_a = ks[1],
                                                 "group_name"_a = name);
    record["distance"] = ks[0];
    record["data_info"] = data_info(split, protected_idx, reference_idx);
}

py::object run(qv::Args& a, const std::vector<std::string>& names) {
    py::object self = a.self(), ds = self.attr("dataset"), model = self.attr("model");
    // parse_groups writes filled-in bounds into this copy. The same object is stored in inputs, so
    // the bounds appear there without another assignment.
    py::object config = fsteps::plain_copy(a["group_config"]);
    py::dict inputs = keyword_calls::keywords(a, names);
    inputs["group_config"] = config;
    py::object metric = fsteps::resolved_metric(self, ds, a["metric"]);
    py::object split = a["dataset"], favorable = a["favorable_label"];
    steps::SplitArrays arrays = steps::read_split(ds, split, "dataset");
    // These predictions feed the fairness metric for both task types. For a classifier the
    // distance uses class-1 probabilities instead, so the two figures of a group rest on different
    // model outputs.
    py::object prediction = model.attr("predict")(arrays.X);
    py::dict value = fsteps::parse_groups(ds, split, config);
    // Built once outside the loop and passed by reference, so probabilities computed for one group
    // are reused by the next.
    Outputs outputs{model, arrays.X, prediction, py::none(), steps::is_classification(ds)};
    py::object calculate = fsteps::calculate_metric();
    py::dict scores, options;
    for (auto entry : value) {
        // Borrows the dict held in value rather than copying it, so what is written to record
        // below ends up in the returned value.
        py::dict record = py::reinterpret_borrow<py::dict>(entry.second);
        py::object score = calculate("metric"_a = metric, "y"_a = arrays.y, "prediction"_a = prediction,
                                     "protected"_a = record["protected"], "reference"_a = record["reference"],
                                     "favorable_label"_a = favorable);
        scores[entry.first] = score;
        // Must be stored before undefined_reason is called, since that function reads the score
        // from the record.
        record["fairness_metric"] = score;
        py::object reason = fsteps::undefined_reason(metric, arrays.y, prediction, record, favorable);
        if (!reason.is_none()) record["undefined_reason"] = reason;
        // NaN is the default that stays for a weights-form group or an empty member; add_distance
        // overwrites it only when both members select rows.
        record["distance"] = py::float_(NAN);
        if (qv::truthy(record["by_weights"])) continue;
        add_distance(self, entry.first, record, outputs, split, options);
    }
    // Keys and values are read from the same dict, so bars and group names keep the same order.
    options["fairness"] = self.attr("_visualize_fairness")(
        "ticks"_a = py::list(scores.attr("keys")()), "scores"_a = py::list(scores.attr("values")()),
        "metric"_a = metric, "threshold"_a = a["threshold"]);
    // Runs after the loop because it gathers the undefined_reason entries from the records, and
    // after the chart is rendered because it edits the title of the rendered dict.
    fsteps::note_undefined(options["fairness"], fsteps::undefined_notes(value, metric, py::none()));
    py::list row;
    // pandas refuses a dict of plain scalars without an index, so the metric name is passed as a
    // one-element index. Scores {"Gender": 0.9, "Race": 0.8} under "AIR" become one row "AIR" with
    // two columns.
    row.append(metric);
    py::object table = qv::import("pandas").attr("DataFrame")(scores, "index"_a = row);
    return steps::result(self, inputs, value, table, options);
}

py::object visualize_fairness(qv::Args& a) {
    py::object figure = fsteps::chart("barplot")("x"_a = a["ticks"], "y"_a = a["scores"], "orient"_a = "vertical");
    figure.attr("set_xaxis")("axis_name"_a = "Group Names");
    figure.attr("set_yaxis")("axis_name"_a = a["metric"]);
    figure.attr("set_tooltip")("precision"_a = 4);
    // The threshold only adds a line here; it changes neither the scores nor the records.
    if (!a.is_none("threshold")) figure.attr("add_hline")(a["threshold"], "line_type"_a = "dashed", "color"_a = "red");
    return figure.attr("render")();
}

using quorvel::utils::charts::repeated;

py::object visualize_ecdf(qv::Args& a) {
    // The labels must follow the order of the concatenated points, reference first. With 3
    // reference and 2 protected points the list is three times "Reference", then twice
    // "Protected", one label per point.
    py::list labels = repeated(py::str("Reference"), py::len(a["refx"]));
    labels.attr("extend")(repeated(py::str("Protected"), py::len(a["prox"])));
    py::object figure = fsteps::chart("lineplot")(
        "x"_a = np().attr("concatenate")(py::make_tuple(a["refx"], a["prox"])),
        "y"_a = np().attr("concatenate")(py::make_tuple(a["refy"], a["proy"])), "label"_a = labels, "step"_a = "end");
    figure.attr("set_xaxis")("axis_name"_a = "prediction");
    figure.attr("set_yaxis")("axis_name"_a = "cdf");
    figure.attr("set_tooltip")("precision"_a = 4);
    figure.attr("set_legend")();
    // Python's % operator does the formatting: 0.12345 shows with four decimals, and %s accepts a
    // group name that is not a string.
    figure.attr("set_title")(py::str("KS = %0.4f; p = %0.4f (%s)")
                                 .attr("__mod__")(py::make_tuple(a["metric_score"], a["p_value"], a["group_name"])));
    return figure.attr("render")();
}

const char* const kClassDoc =
    "Fairness of one model on one split: a disparity metric per protected/reference group\n"
    "and the Kolmogorov-Smirnov distance between the groups' model outputs.\n";

const char* const kRunDoc =
    "Run the fairness test.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "group_config : mapping\n"
    "    Group name to its protected and reference members (see\n"
    "    quorvel.testsuite.utils.fairness_utils.parse_group_config). The run works on a\n"
    "    copy: filled-in bounds show in inputs[\"group_config\"], the mapping given is left\n"
    "    as it is.\n"
    "favorable_label : int, default=1\n"
    "    The favourable class (regression: 1 prefers larger predictions, 0 smaller).\n"
    "dataset : str, default=\"test\"\n"
    "metric : {\"AIR\", \"PR\", \"RR\", \"SMD\"}, default=None\n"
    "    None: \"AIR\" for classification, \"SMD\" for regression.\n"
    "threshold : float, default=None\n"
    "    Drawn as a dashed red line in the bar chart only.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "ValidationResult\n"
    "    value: the group records with \"fairness_metric\", \"distance\" (NaN for a\n"
    "    weights-form group or one whose member selects no row) and, for the others,\n"
    "    \"data_info\", and \"undefined_reason\" where the metric has no value (NaN); table:\n"
    "    one row (the metric) of group scores; options: each group's\n"
    "    cumulative-distribution chart, then \"fairness\", whose subtitle says why a\n"
    "    group's bar is missing.\n";

void build_fairness_test(qv::Module& m) {
    py::object test_base = qv::import_from("quorvel.testsuite.base", "TestBase");
    auto cls = m.cls("FairnessTest", py::make_tuple(test_base), kClassDoc);
    // The defaults are class attributes that resolved_metric reads through the instance, so a
    // subclass can replace them without touching run.
    cls.attr("FAIRNESS_METRIC_REGRESSION", py::str("SMD"));
    cls.attr("FAIRNESS_METRIC_CLASSIFICATION", py::str("AIR"));
    cls.method("__init__", "self, dataset, model", [](qv::Args& a) {
        a.super().attr("__init__")("dataset"_a = a["dataset"], "model"_a = a["model"]);
        // Set after the base initialiser has run, so this value stands whatever the base assigned
        // to key.
        a.self().attr("key") = py::str("diagnose_fairness");
    });
    cls.staticmethod("_visualize_fairness", "ticks, scores, metric, threshold=None", visualize_fairness,
                     "A bar chart of the metric over the groups, with a dashed red line at threshold.");
    cls.staticmethod("_visualize_ecdf", "refx, refy, prox, proy, metric_score, p_value, group_name", visualize_ecdf,
                     "The step curves of the reference and protected empirical distributions.");
    // The parameter names are parsed from the same string that declares the signature, so the
    // recorded inputs cannot drift from it. The lambda keeps them, so the parsing happens once, at
    // registration.
    cls.method(
        "run", kRunParams, [names = keyword_calls::parameter_names(kRunParams)](qv::Args& a) { return run(a, names); },
        kRunDoc);
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.testsuite.diagnose.fairness") { build_fairness_test(m); }

}  // namespace quorvel::testsuite::diagnose::fairness
