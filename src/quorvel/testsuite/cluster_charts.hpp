// The per-cluster chart of the residual-cluster tests: a bar chart of one
// value per cluster stacked over the bar chart of the cluster sizes, on a
// grid of 10 columns and 10 rows (upper rows 0 to 6.5, lower rows 7 to 10,
// both over columns 1 to 10).
#pragma once

#include "prelude.hpp"

namespace quorvel::testsuite::cluster_charts {

inline py::object barplot() { return qv::import_from("vistrel.plot.charts", "barplot"); }

// The lower chart: sizes over the cluster ids.
inline py::object size_chart(py::handle ids, py::handle sizes) {
    py::object figure = barplot()("x"_a = ids, "y"_a = sizes);
    figure.attr("set_tooltip")("precision"_a = 4);
    figure.attr("set_xaxis")("axis_name"_a = "Cluster ID");
    figure.attr("set_yaxis")("axis_name"_a = "Size");
    return figure;
}

inline py::list span(py::object a, py::object b) {
    py::list s;
    s.append(a);
    s.append(b);
    return s;
}

// The two charts stacked, not yet titled or rendered.
inline py::object stacked(py::object upper, py::object lower) {
    py::list plots = span(std::move(upper), std::move(lower));
    py::list positions = span(span(span(py::int_(1), py::int_(10)), span(py::int_(0), py::float_(6.5))),
                              span(span(py::int_(1), py::int_(10)), span(py::int_(7), py::int_(10))));
    return qv::import_from("vistrel.plot.container", "SubPlots")(
        plots, "subplots_grid"_a = span(py::int_(10), py::int_(10)), "subplots_position"_a = positions);
}

}  // namespace quorvel::testsuite::cluster_charts
