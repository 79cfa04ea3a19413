// The two global importance mixins, GlobalEffectImportance and
// GlobalFeatureImportance, are twins that differ only in names, keys and
// texts: one row of GlobalImportance each, defined by one function.
// Included by global_ei.cpp and global_fi.cpp only.
#pragma once

#include "prelude.hpp"
#include "quorvel/testsuite/interpret/fanova/steps.hpp"

namespace quorvel::testsuite::interpret::fanova::global_importance {

struct GlobalImportance {
    const char* cls;          // the mixin's class name
    const char* computation;  // the host's computation: calculate_ei or calculate_fi
    const char* visualize;    // the static chart builder
    const char* test;         // run_ei or run_fi
    const char* key;          // the result key
    const char* column;       // the second column of the table and value dict
    const char* title;        // the chart title
    const char *class_doc, *computation_doc, *visualize_doc, *test_doc;
};

// A horizontal bar per entry, smallest absolute importance nearest the axis
// origin; the bars keep their signed lengths.
inline py::object visualize(const GlobalImportance& row, py::handle names, py::handle importance) {
    py::object order = steps::ascending_by_size(importance);
    py::object figure = steps::chart("barplot", "barplot")(
        "x"_a = steps::reordered(names, order), "y"_a = steps::reordered(importance, order), "orient"_a = "horizontal");
    figure.attr("set_title")(row.title);
    figure.attr("set_xaxis")("axis_name"_a = "Importance");
    figure.attr("set_tooltip")("precision"_a = 4);
    return figure.attr("render")();
}

inline py::object run(const GlobalImportance& row, qv::Args& a) {
    py::object self = a.self(), split = a["dataset"];
    py::dict inputs = steps::ordered_dict({{"dataset", split}});
    py::object X = steps::split_data(self, split)[0];
    py::tuple computed = steps::unpack(self.attr(row.computation)(X), 2);
    py::object names = computed[0], importance = computed[1];
    py::dict value = steps::ordered_dict({{"Name", names}, {row.column, importance}});
    py::object options = self.attr(row.visualize)("feature_names"_a = names, "feature_importance"_a = importance);
    return steps::result(self, row.key, inputs, value, steps::frame(value), options);
}

inline void define(qv::Module& m, const GlobalImportance& row) {
    auto cls = m.cls(row.cls, py::tuple(), row.class_doc);
    cls.method(
        row.computation, "self, X", [](qv::Args&) {}, row.computation_doc);
    cls.staticmethod(
        row.visualize, "feature_names, feature_importance",
        [&row](qv::Args& a) { return visualize(row, a["feature_names"], a["feature_importance"]); }, row.visualize_doc);
    cls.method(
        row.test, "self, dataset: str = 'test'", [&row](qv::Args& a) { return run(row, a); }, row.test_doc);
    py::object built = cls.build(m);
    steps::mark_abstract(built, {row.computation});
}

}  // namespace quorvel::testsuite::interpret::fanova::global_importance
