// What the two one-sample importance mixins share: the bar-stem chart of
// one sample's contributions, titled with its prediction and target.
// Included by local_ei.cpp and local_fi.cpp only.
#pragma once

#include "prelude.hpp"
#include "quorvel/testsuite/interpret/fanova/steps.hpp"

namespace quorvel::testsuite::interpret::fanova::local_importance {

inline constexpr const char* kVisualizeParams = "names, values, scores, target, prediction";

// One row per entry, ascending by absolute score so the largest lies
// farthest from the origin; each row keeps its own name and value label.
inline py::object visualize(qv::Args& a) {
    py::object order = steps::ascending_by_size(a["scores"]);
    py::object figure = steps::chart("barstemplot", "barstemplot")("x"_a = steps::reordered(a["names"], order),
                                                                   "y"_a = steps::reordered(a["scores"], order),
                                                                   "value"_a = steps::reordered(a["values"], order));
    figure.attr("set_tooltip")("precision"_a = 4);
    figure.attr("set_title")(steps::prediction_title(a["prediction"], a["target"]));
    return figure.attr("render")();
}

inline py::object chart_of(py::handle host, const char* visualize, py::handle names, py::handle values,
                           py::handle scores, py::handle target, py::handle prediction) {
    return host.attr(visualize)("names"_a = names, "values"_a = values, "scores"_a = scores, "target"_a = target,
                                "prediction"_a = prediction);
}

}  // namespace quorvel::testsuite::interpret::fanova::local_importance
