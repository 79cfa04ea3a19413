// The two-dimensional density contour chart: the contour lines of a
// bivariate kernel density per label group, read back from an off-screen
// drawing and turned into line series, optionally over the points.
#include "prelude.hpp"

#include <string>

#include "vistrel/plot/charts/builders.hpp"

namespace vistrel::plot::charts::kde2Dplot {

namespace b = vistrel::plot::charts::builders;
using b::np;
using b::Takes;

namespace {

// Points with a missing or infinite coordinate are left out of the density.
const b::ArgumentRules kArguments{
    "kde2Dplot",
    "point",
    {
        {.name = "x", .takes = Takes::Points, .numbers = true},
        {.name = "y", .takes = Takes::Points, .numbers = true},
        {.name = "label", .takes = Takes::PerPoint},
        {.name = "label_order", .takes = Takes::Sequence},
        {.name = "levels", .takes = Takes::Count, .or_fractions = true, .low = 1, .high = 1000},
        {.name = "threshold", .takes = Takes::Number, .low = 0, .high = 1, .high_open = true},
        {.name = "bandwidth", .takes = Takes::Number, .low = 0, .low_open = true},
        {.name = "line_type", .takes = Takes::Choice, .choices = {"solid", "dashed", "dotted"}},
    }};

// The positions before which one level's vertex sequence is cut: where a
// step along x (or y) is longer than three standard deviations above the
// mean step, one line ends and the next begins.
py::object cut_points(py::handle vertices) {
    // Returns ascending indices in the form numpy's split takes, where each index is the first
    // vertex of a new piece. An empty result leaves the sequence whole.
    py::object numpy = np();
    const py::ssize_t n = b::length(vertices);
    py::list cuts;
    // One vertex has no step, and the mean of no steps would be NaN.
    if (n < 2) return numpy.attr("asarray")(cuts, "dtype"_a = "intp");
    py::list found;
    for (int k = 0; k < 2; ++k) {
        py::object col = vertices[py::make_tuple(py::slice(py::none(), py::none(), py::none()), k)];
        py::object steps = numpy.attr("abs")(numpy.attr("diff")(col));
        // Nineteen steps of 1 and one of 50 have mean 3.45 and deviation about 10.7, so the limit
        // is about 35.5 and the long step is a cut. Equal steps of 1 give a limit of 1, which none
        // exceeds. With ten steps or fewer no step can lie more than three deviations above the
        // mean, so short sequences stay whole.
        py::object threshold = numpy.attr("std")(steps) * py::int_(3) + numpy.attr("mean")(steps);
        // Step i runs from vertex i to vertex i + 1, so the new line starts at i + 1.
        py::object at =
            py::object(numpy.attr("where")(qv::rich_compare(steps, threshold, Py_GT))[py::int_(0)]) + py::int_(1);
        found.append(at);
    }
    // A jump can show in both x and y. unique merges the two finds and sorts them, which split
    // relies on: [7] and [3, 7] become [3, 7].
    return numpy.attr("unique")(numpy.attr("concatenate")(found)).attr("astype")("intp");
}

// Data goes through a drawing and back: the contour plotter computes the density and draws it, and
// the contour sets, group names and vertices are then read from the returned axes.
py::object kde2Dplot(qv::Args& a) {
    b::check_arguments(kArguments, a);
    py::object numpy = np();
    py::list inputs;
    inputs.append(a["x"]);
    inputs.append(a["y"]);
    inputs.append(a["label"]);
    py::list checked = b::chart_utils("check_input")(inputs);
    py::object x = checked[0], y = checked[1], label = checked[2];

    // The drawing happens on an off-screen figure of the contour plotter's
    // own, so whatever figure the caller has open is left alone.
    py::dict kw;
    kw["x"] = x;
    kw["y"] = y;
    kw["levels"] = a["levels"];
    kw["thresh"] = a["threshold"];
    kw["bw_adjust"] = a["bandwidth"];
    // label_order takes effect only together with label.
    if (!label.is_none()) {
        kw["hue"] = label;
        kw["hue_order"] = a["label_order"];
    }
    py::object ax = b::call_kw(qv::import_from("vistrel.calculation.sns_utils", "kdeplot"), kw);

    py::object contour_class = qv::import_from("matplotlib.contour", "QuadContourSet");
    // Groups are told apart by position from here on: set k, legend text k and colour k must mean
    // the same group, so the order of the children has to be kept.
    py::list sets;
    for (py::handle child : ax.attr("get_children")())
        if (py::isinstance(child, contour_class)) sets.append(child);
    // The number of colours is that of the sets actually drawn, so this has to wait until the
    // drawing is done.
    py::object setter =
        b::chart_utils("ColorSetter")("color"_a = a["color"], "valid_length"_a = py::int_(py::len(sets)));
    py::object legend = ax.attr("get_legend")();
    py::list legend_texts;
    if (!legend.is_none())
        for (py::handle t : legend.attr("get_texts")()) legend_texts.append(t.attr("get_text")());

    py::object line_series = b::series_class("LineSeries");
    py::list series;
    for (py::ssize_t k = 0; k < static_cast<py::ssize_t>(py::len(sets)); ++k) {
        py::object name = legend.is_none() ? py::object(py::str("kde2D")) : py::object(legend_texts[k]);
        py::object group_color = setter.attr("get_color")(py::int_(k));
        for (py::handle path : sets[k].attr("get_paths")()) {
            py::object vertices = numpy.attr("asarray")(path.attr("vertices"), "dtype"_a = "float64");
            // A level can come back without a line; there is nothing to split.
            if (b::length(vertices) == 0) continue;
            py::list pieces = numpy.attr("split")(vertices, cut_points(vertices));
            for (py::handle piece : pieces) {
                // Pieces of five vertices or fewer are dropped; six is the shortest kept.
                if (b::length(piece) <= 5) continue;
                py::dict kw_line;
                kw_line["data"] = piece.attr("tolist")();
                kw_line["name_"] = name;
                kw_line["type_"] = "line";
                kw_line["symbol"] = "none";
                kw_line["lineStyle"] = py::dict("type"_a = a["line_type"]);
                kw_line["symbolSize"] = 4;
                // A closed contour turns back on itself and passes the same x more than once, so
                // its vertices have to stay in path order.
                kw_line["sorted_axis"] = false;
                kw_line["step"] = py::none();
                kw_line["color"] = group_color;
                // Each piece is a series of its own, under the name and colour of its group, so
                // one group can have many series.
                series.append(b::call_kw(line_series, kw_line));
            }
        }
    }
    py::object fig = b::figure_class()("series"_a = series);
    if (b::truthy(a["show_scatter"])) {
        // The scatter chart receives all the points, including those with a missing coordinate
        // that the density leaves out.
        py::object scatter = qv::import_from("vistrel.plot.charts.scatterplot", "scatterplot")(
            "x"_a = x, "y"_a = y, "label"_a = label, "sampling"_a = true, "symbol_size"_a = 5, "color"_a = a["color"]);
        fig.attr("add")(scatter);
    }
    fig.attr("set_tooltip")("trigger"_a = "item");
    return fig;
}

}  // namespace

QV_MODULE("vistrel.plot.charts.kde2Dplot") {
    m.def("kde2Dplot",
          "x: Union[list, np.ndarray], y: Union[list, np.ndarray], label: Union[list, np.ndarray] = None, "
          "label_order: Union[list, np.ndarray] = None, color: Union[str, list] = None, levels: int = 6, "
          "threshold: float = 0, bandwidth: float = 1.0, line_type: str = 'solid', show_scatter=False -> Figure",
          kde2Dplot,
          R"(Two-dimensional kernel density contour plot

Parameters
----------
x : Union[list, np.ndarray]
    x of each point.
y : Union[list, np.ndarray]
    y of each point.
label : Union[list, np.ndarray]
    Group of each point; None draws one group named "kde2D".
label_order : Union[list, np.ndarray]
    The groups to draw, in order, as the text form of the labels.
color : Union[str, list]
    One colour for every group, or one colour per drawn group.
levels : int
    Number of contour levels, evenly spaced in iso-proportion from
    threshold to 1; or a list of iso-proportions in [0, 1].
threshold : float
    Lowest iso-proportion level.
bandwidth : float
    Factor on the kernel bandwidth of Scott's rule.
line_type : str
    "solid", "dashed" or "dotted".
show_scatter : bool
    Draw the points under the contours.

Returns
-------
Figure
)");
}

}  // namespace vistrel::plot::charts::kde2Dplot
