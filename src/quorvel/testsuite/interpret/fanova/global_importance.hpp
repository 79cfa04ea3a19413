// The two global importance mixins, GlobalEffectImportance and
// GlobalFeatureImportance, are twins that differ only in names, keys and
// what their results hold: one row of GlobalImportance each, defined by one
// function that also spells their docstrings.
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
    const char* noun;         // what is ranked, in the docstrings: "effect" or "feature"
    const char* returns_doc;  // what the test's result holds, below "ValidationResult" in its docstring
};

// The docstrings of one mixin, spelled from its row.
struct Docs {
    std::string cls, computation, visualize, test;
};

inline Docs docs_of(const GlobalImportance& row) {
    const std::string noun = row.noun;
    return {
        "Mixin giving an interpreter the global " + noun + " importance test " + row.test + "; the host supplies " +
            row.computation + ".",
        "Return (" + noun + " names, " + noun + " importances) for the feature matrix X; supplied by the host.",
        "Horizontal bars of the " + noun +
            " importances, ascending by absolute value; returns the rendered option document.",
        "Calculate and visualize the global " + noun + " importance." + R"(

Parameters
----------
dataset : str, default="test"
    The split to compute the importances on: "main", "train", "test" or
    the name of an extra data set.

Returns
-------
ValidationResult
)" + row.returns_doc,
    };
}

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

// The docstrings live until the class is built (the builder keeps the
// class docstring's pointer until then).
inline void define(qv::Module& m, const GlobalImportance& row) {
    const Docs docs = docs_of(row);
    auto cls = m.cls(row.cls, py::tuple(), docs.cls.c_str());
    cls.method(
        row.computation, "self, X", [](qv::Args&) {}, docs.computation.c_str());
    cls.staticmethod(
        row.visualize, "feature_names, feature_importance",
        [&row](qv::Args& a) { return visualize(row, a["feature_names"], a["feature_importance"]); },
        docs.visualize.c_str());
    cls.method(
        row.test, "self, dataset: str = 'test'", [&row](qv::Args& a) { return run(row, a); }, docs.test.c_str());
    py::object built = cls.build(m);
    steps::mark_abstract(built, {row.computation});
}

}  // namespace quorvel::testsuite::interpret::fanova::global_importance
