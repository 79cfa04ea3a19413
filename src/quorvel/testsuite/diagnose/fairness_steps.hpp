// The steps the fairness tests share: the working copy of a group
// configuration, its parse on a split's protected columns, the default
// fairness metric and the fairness chart builders. Included by the
// fairness test modules of quorvel.testsuite.diagnose only.
#pragma once

#include "prelude.hpp"
#include "quorvel/testsuite/diagnose/run_steps.hpp"
#include "quorvel/utils/charts.hpp"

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

// The class-1 column of a probability table.
inline py::object class_one(py::handle probabilities) {
    return probabilities[py::make_tuple(py::slice(0, PY_SSIZE_T_MAX, 1), 1)];
}

}  // namespace quorvel::testsuite::diagnose::fairness_steps
