// The interpretation mixins of the post-processor and of the in-context
// mixture of experts: each analysis is one row of a table (core method,
// arguments, result key, table, chart), run by one step; and the estimator
// classes both define over them, their details as parameters.
#pragma once

#include "prelude.hpp"

#include "quorvel/models/contract.hpp"
#include "quorvel/models/labels.hpp"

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

// The mixin class `name` with one method per row of `rows`, each run by
// `run`; unbuilt, so a caller may add methods of its own. The rows live
// as long as the process (each file's static table).
using RunAnalysis = py::object (*)(const Analysis& row, qv::Args& a);

inline qv::ClassBuilder mixin_class(qv::Module& m, const char* name, const char* doc,
                                    const std::vector<Analysis>& rows, RunAnalysis run) {
    auto cls = m.cls(name, py::tuple(), doc);
    for (const Analysis& row : rows)
        cls.method(row.method, row.params, [&row, run](qv::Args& a) { return run(row, a); }, row.doc);
    return cls;
}

// What sets one estimator class apart from the other: its names, the
// attributes it keeps the wrapped model (`model`, shared on clone) and its
// fitted core (`core`) under, its constructor's settings, its fit and its
// prediction (`_predict_proba` for a classifier, `_predict` otherwise).
struct Estimator {
    const char* name;
    const char* doc;
    const char* default_name;
    const char* model;
    const char* core;
    const char* params;
    std::vector<const char*> settings;
    const char* fit_params;
    const char* fit_doc;
    py::object (*fit)(qv::Args& a, bool classification);
    const char* clone_doc;
    py::object (*predict)(py::handle self, py::handle X);
    const char* predict_doc;
};

// The wrapped model, the name (the default name when none or an empty one
// is given), each setting as passed, and no core until a fit.
inline void init_estimator(qv::Args& a, const Estimator& kind) {
    py::object self = a.self();
    self.attr(kind.model) = a[kind.model];
    self.attr("name") = qv::truthy(a["name"]) ? a["name"] : py::object(py::str(kind.default_name));
    for (const char* name : kind.settings) self.attr(name) = a[name];
    self.attr(kind.core) = py::none();
}

inline constexpr const char* kProbabilitiesDoc =
    "The (n, 2) probabilities (1 - p, p), p the logistic function of the core's logit.";

// The estimator class over `mixin`, scikit-learn's classifier or regressor
// mixin and the model base of the same kind. The methods read a copy of
// `kind` kept for the life of the process.
inline void define_estimator(qv::Module& m, py::object mixin, bool classifier, const Estimator& kind) {
    py::object sk_mixin = qv::import_from("sklearn.base", classifier ? "ClassifierMixin" : "RegressorMixin");
    py::object base = qv::import_from("quorvel.models.base", classifier ? "ModelBaseClassifier" : "ModelBaseRegressor");
    auto cls = m.cls(kind.name, py::make_tuple(mixin, sk_mixin, base), kind.doc);
    const Estimator* k = new Estimator(kind);
    cls.method("__init__", kind.params, [k](qv::Args& a) { init_estimator(a, *k); });
    cls.method(
        "fit", kind.fit_params, [k, classifier](qv::Args& a) { return k->fit(a, classifier); }, kind.fit_doc);
    cls.method(
        classifier ? "_predict_proba" : "_predict", "self, X",
        [k](qv::Args& a) { return k->predict(a.self(), a["X"]); }, kind.predict_doc);
    cls.method(
        "__sklearn_clone__", "self", [k](qv::Args& a) { return contract::clone_keeping(a.self(), k->model); },
        kind.clone_doc);
    if (classifier)
        cls.method("__sklearn_tags__", "self", [](qv::Args& a) { return labels::binary_tags(a); },
                   labels::kBinaryTagsDoc);
    cls.attr("_default_name", py::str(kind.default_name));
    cls.build(m);
}

}  // namespace quorvel::models::directrs::mixin_steps
