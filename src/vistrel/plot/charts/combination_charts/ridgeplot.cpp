// The ridge chart: one density panel per label, stacked top to bottom on a
// common x scale, each overlapping the next by half its height.
#include "prelude.hpp"

#include <string>

#include "vistrel/plot/charts/builders.hpp"

namespace vistrel::plot::charts::combination_charts::ridgeplot {

namespace b = vistrel::plot::charts::builders;
using b::np;
using b::Takes;

namespace {

// Only four of the six parameters have rules here; scatter and mean are handed to kdeplot as the
// caller gave them. x has to be numeric and finite, since its values set the common scale of the
// panels.
const b::ArgumentRules kArguments{"ridgeplot",
                                  "point",
                                  {
                                      {.name = "x", .takes = Takes::Points, .numbers = true, .finite = true},
                                      {.name = "label", .takes = Takes::Points},
                                      {.name = "label_order", .takes = Takes::Sequence},
                                      {.name = "scatter_offset", .takes = Takes::Number},
                                  }};

// Calls kdeplot once on the whole sample to get the x limits, then once per entry of the label
// order on that entry's values, and hands the restyled panels to SubPlots with one position each.
py::object ridgeplot(qv::Args& a) {
    b::check_arguments(kArguments, a);
    py::object numpy = np();
    py::list inputs;
    inputs.append(a["x"]);
    inputs.append(a["label"]);
    py::list checked = b::chart_utils("check_input")(inputs);
    py::object x = numpy.attr("asarray")(checked[0]), label = numpy.attr("asarray")(checked[1]);

    py::object kdeplot = qv::import_from("vistrel.plot.charts.kdeplot", "kdeplot");
    // The common x range: that of the first curve of the whole sample.
    py::object lim = kdeplot("x"_a = x, "label"_a = label).attr("series")[py::int_(0)].attr("xlim");

    py::list palette;
    for (py::handle c : qv::import_from("vistrel.plot.config", "DEFAULT_QUALITATIVE_PALETTE")) palette.append(c);

    // unique returns the distinct labels sorted, which gives the default order; n counts the
    // labels in the data, whatever label_order holds.
    py::object distinct = numpy.attr("unique")(label);
    const py::ssize_t n = b::length(distinct);
    py::list order;
    if (a.is_none("label_order")) {
        order = distinct.attr("tolist")();
    } else {
        py::object given = a["label_order"];
        // tolist turns the array's elements into plain Python values, so the panel names and the
        // error text below are not made from numpy scalars.
        if (py::isinstance(given, numpy.attr("ndarray"))) given = given.attr("tolist")();
        for (py::handle L : given) order.append(L);
    }

    py::list panels, positions;
    for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(py::len(order)); ++i) {
        py::object L = order[i];
        py::object mask = b::label_mask(label, L);
        if (!b::truthy(mask.attr("any")()))
            qv::raise(PyExc_ValueError, "ridgeplot: label_order holds " + std::string(py::repr(L)) +
                                            ", which no value of label has; list only labels present in the data.");
        py::object panel = kdeplot("x"_a = x[mask], "scatter"_a = a["scatter"],
                                   "scatter_offset"_a = a["scatter_offset"], "mean"_a = a["mean"]);
        if (i == n - 1) {
            panel.attr("set_xaxis")("split_line_show"_a = false, "lim"_a = lim, "axis_type"_a = "value");
            panel.attr("xAxis")[py::int_(0)].attr("axisLine") = py::dict("onZero"_a = false);
        } else {
            // The axis is hidden but still takes lim; without it each panel would scale to its own
            // values and the curves would not line up.
            panel.attr("set_xaxis")("show"_a = false, "lim"_a = lim, "axis_type"_a = "value");
        }
        // The y axis serves only to carry the group's label as its name, so its split lines, ticks
        // and tick labels are switched off.
        panel.attr("set_yaxis")("axis_name"_a = L, "name_gap"_a = 5, "split_line_show"_a = false,
                                "axis_type"_a = "value");
        py::object y_axis = panel.attr("yAxis")[py::int_(0)];
        y_axis.attr("axisTick") = py::dict("show"_a = false);
        y_axis.attr("axisLabel") = py::dict("show"_a = false);
        y_axis.attr("nameRotate") = 360;

        // Doubles the palette when the index reaches its end, so colours repeat: with 10 colours,
        // panel 10 extends the list to 20 and takes the first colour again. One doubling is enough
        // because i grows by one. The copy is needed, as appending to a list while iterating over
        // it would never end.
        if (static_cast<py::ssize_t>(py::len(palette)) <= i) {
            py::list copy;
            for (py::handle c : palette) copy.append(c);
            for (py::handle c : copy) palette.append(c);
        }
        py::object colour = palette[i];
        for (py::handle s : panel.attr("series")) {
            s.attr("name") = L;
            s.attr("color") = colour;
        }
        panels.append(panel);
        py::list cols, rows, position;
        cols.append(1);
        cols.append(10);
        // Panel i covers rows i to i + 2 and the next starts at i + 1, which makes the half
        // overlap. With 3 labels the panels span 0-2, 1-3 and 2-4, and 4 is the n + 1 of the grid
        // size below.
        rows.append(py::int_(i));
        rows.append(py::int_(i + 2));
        position.append(cols);
        position.append(rows);
        positions.append(position);
    }

    py::list grid_size;
    grid_size.append(10);
    grid_size.append(py::int_(n + 1));
    py::object chart = b::figure_class("SubPlots")("plots"_a = panels, "subplots_grid"_a = grid_size,
                                                   "subplots_position"_a = positions);
    chart.attr("set_legend")();
    chart.attr("set_toolbox")();
    // The grids belong to the combined chart, so they are adjusted after SubPlots is built.
    for (py::handle g : chart.attr("grid")) {
        g[py::str("left")] = "10%";
        g[py::str("show")] = false;
    }
    return chart;
}

}  // namespace

QV_MODULE("vistrel.plot.charts.combination_charts.ridgeplot") {
    m.def("ridgeplot",
          "x: Union[list, np.ndarray], label: Union[list, np.ndarray], label_order: Union[list, np.ndarray] = None, "
          "scatter: bool = False, scatter_offset: float = 0.02, mean: bool = False -> SubPlots",
          ridgeplot,
          R"(Ridge plot

Parameters
----------
x : Union[list, np.ndarray]
    The values whose densities are drawn.
label : Union[list, np.ndarray]
    Group of each value; one panel per group.
label_order : Union[list, np.ndarray]
    The groups to draw, top to bottom; None draws every distinct label in
    ascending order.
scatter : bool
    Also draw each panel's points under its curve.
scatter_offset : float
    Height of those points above zero.
mean : bool
    Also draw each panel's mean as a dashed line.

Returns
-------
SubPlots
)");
}

}  // namespace vistrel::plot::charts::combination_charts::ridgeplot
