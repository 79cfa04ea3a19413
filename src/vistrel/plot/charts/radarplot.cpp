// The radar chart: long-form observations (indicator, value, group) drawn
// as one polygon per group over the indicators of the first group.
#include "prelude.hpp"

#include <string>

#include "vistrel/plot/charts/builders.hpp"

namespace vistrel::plot::charts::radarplot {

namespace {

namespace b = vistrel::plot::charts::builders;
using b::np;
using b::Takes;

// Turns long-form observations into one list of values per label, all in the same spoke order.
// After the argument rules pass, radarplot() finds the labels in order of appearance and takes the
// first label's indicators as the spokes. For each label it then masks out that label's names and
// values, looks up where each spoke sits among the names, and reorders the values to match. The
// figure receives the same indicator array, so value k of a polygon belongs to spoke k.
const b::ArgumentRules kArguments{
    "radarplot",
    "observation",
    {
        {.name = "x", .takes = Takes::Points},
        {.name = "y", .takes = Takes::Points, .numbers = true, .finite = true},
        {.name = "label", .takes = Takes::Points},
        {.name = "color", .takes = Takes::Sequence},
    }};

constexpr const char* kDoc = R"(Radar chart from long-form observations.

Parameters
----------
x : list or np.ndarray
    Indicator name of each observation.
y : list or np.ndarray
    Value of each observation.
label : list or np.ndarray
    Group of each observation; one polygon per distinct label, in order of
    first appearance. The indicators are those of the first label, in its
    observation order; every other label's values are put into that order.
color : list, default None
    One line colour per label, in label order; None leaves the colours to
    the palette.

Returns
-------
Figure
)";

// The distinct labels in order of their first occurrence.
py::object labels_in_order(py::handle label) {
    // numpy's unique sorts the labels, so their order is recovered from the first positions: for
    // b, a, b it returns a, b with positions 1, 0; sorted to 0, 1 these pick b, then a.
    py::tuple unique = np().attr("unique")(label, "return_index"_a = true);
    return label[np().attr("sort")(unique[1])];
}

// Positions, among one label's indicator names, of the first match of each
// indicator of the first label. A label lacking an indicator has no value
// for that spoke: an IndexError that names the label and the indicator.
py::list spoke_positions(py::handle names, py::handle indicators, py::handle label, py::handle first_label) {
    py::list positions;
    for (py::handle indicator : indicators) {
        // Positions count within the one label's masked names, not within the whole input, so they
        // may only index values cut with the same mask.
        py::object found = np().attr("flatnonzero")(qv::rich_compare(names, indicator, Py_EQ));
        if (py::len(found) == 0)
            qv::raise(PyExc_IndexError, "radarplot: label " + b::shown(label) + " has no observation of indicator " +
                                            b::shown(indicator) + " of the first label " + b::shown(first_label) +
                                            "; give every label a value for each indicator of the first label.");
        // If a label observes an indicator more than once, its first value is used.
        positions.append(found[py::int_(0)]);
    }
    return positions;
}

py::object radarplot(qv::Args& a) {
    b::check_arguments(kArguments, a);
    py::list inputs;
    for (const char* name : {"x", "y", "label"}) inputs.append(a[name]);
    py::list checked = b::chart_utils("check_input")(inputs);
    py::object x = checked[0], y = checked[1], label = checked[2];
    py::object color = a["color"];

    py::object unique_label = labels_in_order(label);
    py::object first = unique_label[py::int_(0)];
    py::object indicators = x[b::label_mask(label, first)];
    py::list data;
    py::ssize_t i = 0;
    for (py::handle group : unique_label) {
        py::object mask = b::label_mask(label, group);
        py::object names = x[mask], values = y[mask];
        // Indexing with a list of positions reorders and selects: with spokes speed, cost, names
        // cost, speed and values 3, 7 the positions are 1, 0 and the result is 7, 3. Indicators
        // the first label lacks are dropped.
        py::object ordered = values[spoke_positions(names, indicators, group, first)];
        py::dict item;
        item["name"] = b::plain(group);
        item["value"] = ordered.attr("tolist")();
        // Colours go by the label's place in order of appearance, so the list needs an entry for
        // each label.
        item["lineStyle"] = color.is_none() ? py::dict() : py::dict("color"_a = color[py::int_(i)]);
        data.append(item);
        ++i;
    }
    py::list series;
    series.append(qv::import_from("vistrel.plot.src.series.radarseries", "RadarSeries")("data"_a = data));
    py::object fig = b::figure_class()("series"_a = series);
    fig.attr("set_radar")(indicators);
    return fig;
}

}  // namespace

QV_MODULE("vistrel.plot.charts.radarplot") {
    m.def("radarplot",
          "x: Union[list, np.ndarray], y: Union[list, np.ndarray], label: Union[list, np.ndarray], "
          "color: list = None -> Figure",
          radarplot, kDoc);
}

}  // namespace vistrel::plot::charts::radarplot
