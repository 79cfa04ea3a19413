// The chart steps that the post-processor's and the mixture of experts'
// chart modules share: builders looked up when called, the orders of bars,
// names picked at those orders, the titled local-explanation and importance
// bar charts, and the setters that end every figure in its rendered document.
#pragma once

#include "prelude.hpp"
#include "runtime/imports.hpp"

#include <string>

namespace quorvel::models::directrs::chart_steps {

using qv::np;

// A chart builder of vistrel, looked up at call time (tests replace them).
inline py::object builder(const char* name) { return qv::import_from("vistrel", name); }

// Title and axis names (a null name is left unset), the legend when asked,
// then the tooltip precision and the rendered document.
inline py::object finish(py::object figure, const std::string& title, int precision, const char* x_name = nullptr,
                         const char* y_name = nullptr, bool legend = false) {
    figure.attr("set_title")("text"_a = title);
    if (x_name) figure.attr("set_xaxis")("axis_name"_a = x_name);
    if (y_name) figure.attr("set_yaxis")("axis_name"_a = y_name);
    if (legend) figure.attr("set_legend")("show"_a = true);
    figure.attr("set_tooltip")("precision"_a = precision);
    return figure.attr("render")();
}

// numpy's default argsort; the decreasing order is its reverse, so ties come
// in the reverse of the order the ascending sort leaves them in.
inline py::object ascending(py::handle values) { return np().attr("argsort")(values); }
inline py::object descending(py::handle values) { return np().attr("flip")(np().attr("argsort")(values)); }

// The names picked one by one at the sorted indices, as an array.
inline py::object arranged_names(py::handle names, py::handle order) {
    py::list picked;
    for (py::handle i : order) picked.append(qv::item(names, py::int_(py::reinterpret_borrow<py::object>(i))));
    return np().attr("array")(picked);
}

inline py::object arranged(py::handle values, py::handle order) { return np().attr("asarray")(values)[order]; }

// A number in fixed point with three decimals: 0.5 gives "0.500".
inline std::string three_decimals(py::handle value) {
    return py::str("{:.3f}").attr("format")(value).cast<std::string>();
}

inline std::string text_of(py::handle value) { return py::str(value).cast<std::string>(); }

// Row `sample` of a local explanation's contributions as signed bars, the
// largest absolute effect first; titled prefix + "sample 3, pred=0.500)".
inline py::object local_explanation_chart(py::handle record, py::handle sample, const std::string& prefix) {
    py::object row = qv::item(qv::item(record, "contributions"), sample);
    py::object prediction = qv::item(qv::item(record, "prediction"), sample);
    py::object order = descending(np().attr("abs")(row));
    py::object figure = builder("barstemplot")("x"_a = arranged_names(qv::item(record, "feature_names"), order),
                                               "y"_a = arranged(row, order));
    return finish(figure, prefix + "sample " + text_of(sample) + ", pred=" + three_decimals(prediction) + ")", 4);
}

// An importance record as horizontal bars, the least important first; titled
// prefix + "mode=" + the mode + ")".
inline py::object importance_chart(py::handle record, const std::string& prefix) {
    py::object importance = qv::item(record, "importance");
    py::object order = ascending(importance);
    py::object figure = builder("barplot")("x"_a = arranged_names(qv::item(record, "feature_names"), order),
                                           "y"_a = arranged(importance, order), "orient"_a = "horizontal");
    return finish(figure, prefix + "mode=" + text_of(qv::item(record, "mode")) + ")", 4, "Importance", "Feature");
}

}  // namespace quorvel::models::directrs::chart_steps
