// The histogram: one bar series per label group over bin edges common to
// all groups, layered, side by side or stacked.
#include "prelude.hpp"

#include <string>

#include "vistrel/plot/charts/builders.hpp"

namespace vistrel::plot::charts::histogramplot {

namespace b = vistrel::plot::charts::builders;
using b::np;
using b::Takes;

namespace {

// y is not among the rules: it is refused after the label order is settled.
const b::ArgumentRules kArguments{
    "histplot",
    "point",
    {
        {.name = "x", .takes = Takes::Points, .numbers = true, .finite = true},
        {.name = "label", .takes = Takes::Labels},
        {.name = "label_order", .takes = Takes::Sequence},
        {.name = "bins", .takes = Takes::Count, .low = 1, .high = 100000},
        {.name = "stat", .takes = Takes::Choice, .choices = {"count", "percent", "density"}},
        {.name = "multiple", .takes = Takes::Choice, .choices = {"layer", "dodge", "stack"}},
    }};

// Bins the whole sample once to fix the edges, then bins each group with the same range and bin
// count and pairs its heights with the shared centres.
py::object histplot(qv::Args& a) {
    b::check_arguments(kArguments, a);
    py::object numpy = np();
    py::object show_label = a["show_label"];

    b::LabelledInputs in = b::labelled_inputs(a["x"], a["y"], a["label"]);
    py::object x = in.x, y = in.y, labels = in.labels;
    const bool without_name = in.without_name;

    // show_label is the position text itself; when it is None the dict stays empty.
    py::dict bar_label;
    if (!show_label.is_none()) {
        bar_label["show"] = true;
        bar_label["color"] = "black";
        bar_label["position"] = show_label;
    }

    // The order of unique_label decides everything indexed by i below: the group drawn, its colour
    // and its place among the series.
    py::object unique_label = b::chart_utils("get_unique_label")(labels, a["label_order"]);
    const py::ssize_t groups = b::length(unique_label);
    py::object setter = b::chart_utils("ColorSetter")("color"_a = a["color"], "valid_length"_a = py::int_(groups));
    // One call styles the whole chart, so every series gets the same stack, gap, width and item
    // style. The element at index 3 is not used here.
    py::tuple style = b::chart_utils("StyleSetter")
                          .attr("set_bar_style")("x"_a = x, "unique_label"_a = unique_label, "bar_width"_a = py::none(),
                                                 "multiple"_a = a["multiple"]);
    py::object stack = style[0], bar_gap = style[1], bar_width = style[2], item_style = style[4];

    if (!y.is_none()) qv::raise(PyExc_ValueError, "Not support input y with label");

    x = numpy.attr("asarray")(x);
    // The numbers of an array of generic objects (None and NaN missing) as floats.
    if (!b::truthy(numpy.attr("issubdtype")(x.attr("dtype"), numpy.attr("number")))) x = x.attr("astype")("float64");
    // With no number in x the range below would be NaN to NaN. An empty x is refused here too,
    // since any() of nothing is false.
    if (!b::truthy(b::not_nan(x).attr("any")()))
        qv::raise(PyExc_ValueError,
                  "histplot needs at least one non-missing value in x to bin; got only missing values.");

    // Edges common to every group, from the range of the whole sample.
    py::object cal_hist = qv::import_from("vistrel.calculation.utils", "cal_hist");
    // Passed to each call of cal_hist. A group may span only part of the sample, and bins laid
    // over its own range would not match the shared centres.
    py::list range;
    range.append(numpy.attr("nanmin")(x));
    range.append(numpy.attr("nanmax")(x));
    py::object bins = a["bins"], stat = a["stat"];
    // Only the edges of this result are used; the heights come from the groups.
    py::tuple whole = cal_hist(x, "stat"_a = stat, "bins"_a = bins, "range"_a = range);
    py::object edges = numpy.attr("asarray")(whole[1], "dtype"_a = "float64");
    // All edges but the last and all but the first, so the two line up bin by bin. Edges 0, 2, 4,
    // 6 give lower 0, 2, 4 and upper 2, 4, 6, hence centres 1, 3, 5: one fewer than the edges.
    py::object lower = edges[py::slice(py::none(), py::int_(-1), py::none())];
    py::object upper = edges[py::slice(py::int_(1), py::none(), py::none())];
    // Rounding touches the plotted positions only; the counting uses the unrounded range.
    py::object centres_arr = numpy.attr("round")((lower + upper) / py::float_(2.0), 4);
    py::list centres = centres_arr.attr("astype")("float64").attr("tolist")();

    py::object bar_series = b::series_class("BarSeries");
    py::list series;
    py::list order = unique_label.attr("tolist")();
    for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(py::len(order)); ++i) {
        py::object L = order[i];
        py::object name = b::series_name(without_name, L);
        py::object group_color = setter.attr("get_color")(py::int_(i));
        py::object mask = b::label_mask(labels, L);
        // Only the group's values go in, so percent and density are relative to the group and not
        // to the whole sample.
        py::tuple counted = cal_hist(x[mask], "stat"_a = stat, "bins"_a = bins, "range"_a = range);
        py::list heights = numpy.attr("asarray")(counted[0], "dtype"_a = "float64").attr("tolist")();
        // Bins where the group has no values are kept with their height of 0, so every series has
        // the same x positions and heights[k] belongs to centres[k].
        py::list data;
        for (py::ssize_t k = 0; k < static_cast<py::ssize_t>(py::len(centres)); ++k) {
            py::list pair;
            pair.append(centres[k]);
            pair.append(heights[k]);
            data.append(pair);
        }
        py::dict kw;
        kw["name_"] = name;
        kw["data"] = data;
        kw["color"] = group_color;
        kw["barWidth"] = bar_width;
        kw["barMaxWidth"] = "100%";
        kw["label"] = bar_label;
        kw["stack"] = stack;
        kw["barGap"] = bar_gap;
        kw["itemStyle"] = item_style;
        // The same list object is handed to every series.
        kw["x_value"] = centres;
        kw["orient"] = "vertical";
        series.append(b::call_kw(bar_series, kw));
    }
    return b::figure_class()("series"_a = series);
}

}  // namespace

QV_MODULE("vistrel.plot.charts.histogramplot") {
    // y stays in the signature although histplot accepts nothing but None for it; any other value
    // leads to the ValueError above.
    m.def("histplot",
          "x: Union[list, np.ndarray], y: Union[list, np.ndarray] = None, label: Union[list, np.ndarray, str] = None, "
          "label_order: Union[list, np.ndarray] = None, bins: int = 10, color: Union[str, list] = None, "
          "stat: str = 'count', multiple: str = 'layer', show_label: str = None -> Figure",
          histplot,
          R"(Histogram

Parameters
----------
x : Union[list, np.ndarray]
    The sample; numeric.
y : Union[list, np.ndarray]
    Not supported; must be None.
label : Union[list, np.ndarray, str]
    Group of each value of x, or one text naming the whole sample.
label_order : Union[list, np.ndarray]
    Order of the groups; None keeps the order of first appearance.
bins : int
    Number of equal-width bins, common to all groups.
color : Union[str, list]
    One colour for every group, or one colour per group.
stat : str
    "count", "percent" (each group sums to 100) or "density" (each group
    has area 1).
multiple : str
    "layer" (overlaid), "dodge" (side by side) or "stack".
show_label : str
    Position of the value label on each bar, such as "top"; None shows
    no labels.

Returns
-------
Figure
)");
}

}  // namespace vistrel::plot::charts::histogramplot
