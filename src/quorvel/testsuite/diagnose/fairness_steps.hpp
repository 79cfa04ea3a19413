// The steps the fairness tests share: the working copy of a group
// configuration, its parse on a split's protected columns, the default
// fairness metric, the fairness chart builders, and the scores and tables
// of the unfairness mitigations (binning, thresholding). Included by the
// fairness test modules of quorvel.testsuite.diagnose only.
#pragma once

#include <cmath>

#include "prelude.hpp"
#include "quorvel/testsuite/diagnose/run_steps.hpp"
#include "quorvel/utils/charts.hpp"
#include "runtime/imports.hpp"

namespace quorvel::testsuite::diagnose::fairness_steps {

// A deep copy of the caller's group configuration in plain dicts (the
// facades hand hashable mapping types). Tests write filled-in bounds and
// thresholds into this copy, never into the caller's mapping, so a later
// run on another split starts from what the caller wrote; the copy is what
// `inputs` records.
inline py::object plain_copy(py::handle value) {
    if (py::isinstance(value, qv::import_from("collections.abc", "Mapping"))) {
        py::dict out;
        for (py::handle entry : value.attr("items")()) {
            py::tuple kv(py::reinterpret_borrow<py::object>(entry));
            out[kv[0]] = plain_copy(kv[1]);
        }
        return out;
    }
    return qv::import("copy").attr("deepcopy")(value);
}

// The group weights of the split: parse_group_config on its protected
// columns, writing into `config`.
inline py::dict parse_groups(py::handle ds, py::handle split, py::handle config) {
    py::object parse = qv::import_from("quorvel.testsuite.utils.fairness_utils", "parse_group_config");
    return parse("data"_a = ds.attr("get_protected_data")("dataset"_a = split),
                 "feature_names"_a = ds.attr("protected_feature_names"), "group_config"_a = config);
}

// An empty configuration leaves nothing to score: refused before the
// model is called.
inline void require_groups(py::handle config) {
    if (py::len(config) == 0)
        qv::raise(PyExc_ValueError,
                  "group_config holds no group; give at least one, e.g. {\"Gender\": {\"feature\": \"SEX\", "
                  "\"protected\": 2, \"reference\": 1}}.");
}

// The metric in force: the caller's, else the instance's default for the
// task type (None for another task type).
inline py::object resolved_metric(py::handle self, py::handle ds, py::handle metric) {
    if (!metric.is_none()) return py::reinterpret_borrow<py::object>(metric);
    if (run_steps::is_regression(ds)) return self.attr("FAIRNESS_METRIC_REGRESSION");
    if (run_steps::is_classification(ds)) return self.attr("FAIRNESS_METRIC_CLASSIFICATION");
    return py::none();
}

inline py::object calculate_metric() {
    return qv::import_from("quorvel.testsuite.utils.fairness_utils", "calculate_metric");
}

using quorvel::utils::charts::chart;

// Why the metric of one group record has no value, or None when it has one
// (a NaN score only: a number needs no reason).
inline py::object undefined_reason(py::handle metric, py::handle y, py::handle prediction, py::handle record,
                                   py::handle favorable) {
    py::object score = record["fairness_metric"];
    if (!py::isinstance<py::float_>(score) || !std::isnan(score.cast<double>())) return py::none();
    return qv::import_from("quorvel.testsuite.utils.fairness_utils", "undefined_reason")(
        "metric"_a = metric, "y"_a = y, "prediction"_a = prediction, "protected"_a = record["protected"],
        "reference"_a = record["reference"], "favorable_label"_a = favorable);
}

// One line per group whose metric has no value, "<metric> of <group> has no
// value: <reason>", led by the model's name when `model` is not None.
inline py::list undefined_notes(py::handle value, py::handle metric, py::handle model) {
    py::list lines;
    for (auto entry : py::reinterpret_borrow<py::dict>(value)) {
        py::dict record = py::reinterpret_borrow<py::dict>(entry.second);
        if (!record.contains("undefined_reason")) continue;
        std::string line = model.is_none() ? "" : py::str(model).cast<std::string>() + ": ";
        line += py::str(metric).cast<std::string>() + " of " + py::str(entry.first).cast<std::string>() +
                " has no value: " + py::str(record["undefined_reason"]).cast<std::string>();
        lines.append(py::str(line));
    }
    return lines;
}

// Puts `lines` under the chart's title, where its bars would be missing
// without a word.
inline void note_undefined(py::handle option, const py::list& lines) {
    if (py::len(lines) == 0) return;
    py::dict doc = py::reinterpret_borrow<py::dict>(option);
    py::dict title;
    if (doc.contains("title") && py::isinstance<py::dict>(doc["title"]))
        title = py::reinterpret_borrow<py::dict>(doc["title"]);
    else
        title["left"] = py::str("center");
    title["show"] = py::bool_(true);
    title["subtext"] = py::str("\n").attr("join")(lines);
    doc["title"] = title;
}

// The class-1 column of a probability table.
inline py::object class_one(py::handle probabilities) {
    return probabilities[py::make_tuple(py::slice(0, PY_SSIZE_T_MAX, 1), 1)];
}

// What an unfairness mitigation scores each variant (a cut-off, a binned
// feature) with: the fairness metric of every group and one performance
// score, on the split's targets and weights.
struct MitigationScoring {
    py::dict groups;
    py::object metric, y, w, favorable, score_func, performance_name;

    // One variant's scores, {"Performance": {name: score}, "Fairness":
    // {group: value}}: the fairness metric on `fairness_prediction`, the
    // performance on `performance_prediction`.
    py::dict row(py::handle fairness_prediction, py::handle performance_prediction) const {
        py::object calculate = calculate_metric();
        py::dict fairness, performance, out;
        for (auto entry : groups)
            fairness[entry.first] = calculate("metric"_a = metric, "y"_a = y, "prediction"_a = fairness_prediction,
                                              "protected"_a = entry.second["protected"],
                                              "reference"_a = entry.second["reference"],
                                              "favorable_label"_a = favorable);
        performance[performance_name] =
            score_func("y"_a = y, "prediction"_a = performance_prediction, "sample_weight"_a = w);
        out["Performance"] = performance;
        out["Fairness"] = fairness;
        return out;
    }
};

// A mitigation's table: "Fairness" (one column per group, from the rows'
// fairness dicts) and "Performance" (the one score column), a row per
// variant indexed by `index` under `index_name`.
inline py::dict mitigation_tables(const MitigationScoring& scoring, const py::list& index, const char* index_name,
                                  const py::list& fairness_rows, const py::list& performance_scores) {
    py::object pd = qv::pd();
    py::object rows = pd.attr("Index")(index, "name"_a = index_name);
    py::dict table, performance_column;
    table["Fairness"] =
        pd.attr("DataFrame")(fairness_rows, "index"_a = rows, "columns"_a = py::list(scoring.groups.attr("keys")()));
    performance_column[scoring.performance_name] = performance_scores;
    table["Performance"] = pd.attr("DataFrame")(performance_column, "index"_a = rows);
    return table;
}

}  // namespace quorvel::testsuite::diagnose::fairness_steps
