// The interpretation mixins of the post-processor and of the in-context
// mixture of experts: each analysis is one row of a table (core method,
// arguments, result key, table, chart), run by one step.
#pragma once

#include "prelude.hpp"

#include <string>
#include <vector>

namespace quorvel::models::directrs::mixin_steps {

inline py::object frame(py::dict columns) { return qv::import_from("pandas", "DataFrame")(columns); }

// The fitted core held in `attribute`, or scikit-learn's NotFittedError
// (an AttributeError as well) naming the estimator.
inline py::object fitted_core(py::handle self, const char* attribute) {
    py::object core = py::getattr(self, attribute, py::none());
    if (core.is_none())
        qv::raise(qv::import_from("sklearn.exceptions", "NotFittedError"),
                  "This " + qv::type_name(self) + " is not fitted yet; call fit(X, y) with the training data first.");
    return core;
}

using TableOf = py::object (*)(py::handle result, qv::Args& a);

struct Analysis {
    const char* method;
    const char* params;
    const char* key;
    std::vector<const char*> core_arguments;  // positional, in the core's order
    std::vector<const char*> inputs;          // keys of `inputs`, in order
    const char* chart;                        // function of the charts module
    bool chart_takes_sample_index;
    TableOf table;
    const char* doc;
};

// The row of the one sample the table shows; a negative index counts from
// the end, one outside the rows is numpy's IndexError, before any chart.
inline py::object local_table(py::handle r, qv::Args& a) {
    py::dict c;
    c["Name"] = qv::item(r, "feature_names");
    c["Effect"] = qv::item(qv::item(r, "contributions"), a["sample_index"]);
    return frame(c);
}

inline py::object importance_table(py::handle r, qv::Args&) {
    py::dict c;
    c["Name"] = qv::item(r, "feature_names");
    c["Importance"] = qv::item(r, "importance");
    return frame(c);
}

// The core's record, its table, then its charts (from `charts`, a module);
// nothing is caught.
inline py::object run_analysis(const Analysis& row, qv::Args& a, py::handle core, py::handle charts) {
    py::object self = a.self();
    py::list arguments;
    for (const char* name : row.core_arguments) arguments.append(a[name]);
    py::object result = core.attr(row.method)(*arguments);
    py::object table = row.table(result, a);
    py::object chart = charts.attr(row.chart);
    py::object options = row.chart_takes_sample_index ? chart(result, a["sample_index"]) : chart(result);
    py::dict inputs;
    for (const char* name : row.inputs) inputs[name] = a[name];
    return qv::import_from("quorvel.utils.results", "ValidationResult")(
        "key"_a = row.key, "model"_a = self.attr("name"), "inputs"_a = inputs, "value"_a = result, "table"_a = table,
        "options"_a = options);
}

}  // namespace quorvel::models::directrs::mixin_steps
