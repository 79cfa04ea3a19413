// The scatter chart: one point series per label group, with optional
// sampling, jitter, colour scale, per-point sizes and tooltips, point or
// group-centre labels and a polynomial smoothing line per group.
#include "prelude.hpp"

#include <string>

#include "vistrel/plot/charts/builders.hpp"
#include "vistrel/plot/charts/point_sampling.hpp"

namespace vistrel::plot::charts::scatterplot {

namespace b = vistrel::plot::charts::builders;
using b::np;
using b::Takes;

namespace {

// Coordinates may be texts (category axes) or numbers; only NaN marks a
// missing number, an infinite one has no place on an axis.
const b::ArgumentRules kArguments{
    "scatterplot",
    "point",
    {
        {.name = "x", .takes = Takes::Points, .finite = true, .empty_ok = true},
        {.name = "y", .takes = Takes::Points, .finite = true},
        {.name = "label", .takes = Takes::Labels},
        {.name = "label_order", .takes = Takes::Sequence},
        {.name = "samples_color", .takes = Takes::PerPoint, .numbers = true, .finite = true},
        {.name = "custom_tooltip", .takes = Takes::PerPoint},
        {.name = "opacity", .takes = Takes::Number, .optional = true, .or_per_point = true, .low = 0, .high = 1},
        {.name = "symbol_size", .takes = Takes::Number, .or_per_point = true, .low = 0},
        {.name = "sampling",
         .takes = Takes::Tool,
         .optional = true,
         .flag_ok = true,
         .method = "sample",
         .what = "True (the default sampler), False (every point) or a sampler, an object with a sample method"},
        {.name = "symbol_type",
         .takes = Takes::Choice,
         .choices = {"circle", "emptyCircle", "rect", "roundRect", "triangle", "diamond", "pin", "arrow", "none"}},
        {.name = "show_label",
         .takes = Takes::Choice,
         .optional = true,
         .or_list = true,
         .choices = {"point", "serie"},
         .what = "None, 'point' (each point's label), 'serie' (each group's label at its centre) or a list of the "
                 "groups to label at their centre"},
        {.name = "smoother_order", .takes = Takes::Count, .optional = true, .low = 0, .high = 100},
        {.name = "jitter_x", .takes = Takes::Tool, .optional = true, .method = "jitter"},
        {.name = "jitter_y", .takes = Takes::Tool, .optional = true, .method = "jitter"},
    }};

// Printed from scatterplot when a smoothing line cannot be made; the chart is still returned,
// without that group's line.
const char* const kSmootherWarning =
    "Warning: Smoother order is not valid for the data. Please check the data type and value.";

// One marker size for every point: any real number that is not a sequence.
bool scalar_size(py::handle size) {
    // Python's bool derives from int and so passes for a numbers.Real; this test keeps True from
    // being read as a marker size of 1.
    if (PyBool_Check(size.ptr())) return false;
    // The abstract Real type covers int and float as well as numpy's integer and floating scalars,
    // which a plain int or float test would partly miss.
    return py::isinstance(size, qv::import_from("numbers", "Real"));
}

// Appends to the caller's list in place and returns that same list, so scatterplot can ignore the
// result. The line takes the name and colour of the group's point series, and its zero symbol size
// leaves the curve without markers.
py::object add_smooth_line(py::handle series, py::handle smooth_line, py::handle uni_name, py::handle single_color) {
    py::dict kw;
    kw["data"] = smooth_line;
    kw["name_"] = uni_name;
    kw["type_"] = "line";
    kw["symbolSize"] = 0;
    kw["z"] = 5;
    kw["color"] = single_color;
    series.attr("append")(b::call_kw(b::series_class("LineSeries"), kw));
    return py::reinterpret_borrow<py::object>(series);
}

// Puts a group's name at the mean of its points by adding a one-point scatter series. The
// positions are read back from the finished items, whose "value" starts with x and y, so points
// (1, 2) and (3, 6) put the text at (2, 4). Like add_smooth_line, it extends the caller's list and
// returns it.
py::object add_label(py::handle data, py::handle series, py::handle uni_label, py::handle single_color) {
    py::list xs, ys;
    for (py::handle item : data) {
        py::object value = item[py::str("value")];
        xs.append(value[py::int_(0)]);
        ys.append(value[py::int_(1)]);
    }
    // The mean is taken in float64, so the coordinates must be numbers or texts that parse as
    // numbers; otherwise numpy raises, and this function lets the error through.
    py::object mean_x = np().attr("mean")(np().attr("asarray")(xs, "dtype"_a = "float64"));
    py::object mean_y = np().attr("mean")(np().attr("asarray")(ys, "dtype"_a = "float64"));
    py::dict label;
    label["show"] = true;
    label["color"] = "#ffffff";
    label["formatter"] = uni_label;
    label["fontSize"] = 14;
    label["textBorderColor"] = single_color;
    label["fontWeight"] = "bold";
    label["textBorderWidth"] = 2;
    py::list value;
    value.append(py::float_(mean_x));
    value.append(py::float_(mean_y));
    py::dict item;
    item["value"] = value;
    item["label"] = label;
    py::list items;
    items.append(item);
    py::dict kw;
    kw["name_"] = uni_label;
    kw["type_"] = "scatter";
    // With a zero-size marker and no reaction to the mouse, the text is all that this extra series
    // adds to the chart.
    kw["symbolSize"] = 0;
    kw["silent"] = true;
    kw["is_text"] = true;
    kw["data"] = items;
    series.attr("append")(b::call_kw(b::series_class("ScatterSeries"), kw));
    return py::reinterpret_borrow<py::object>(series);
}

// Works on whole columns first (check, convert, jitter, sample) and only then splits them into
// groups. Per-point columns must stay aligned row by row until the group masks are applied,
// because a mask made from the labels selects from all of them.
py::object scatterplot(qv::Args& a) {
    // The count is the length of x, the first Points rule in the table; the other per-point
    // arguments have been matched against it when this returns. It can be 0, since x allows an
    // empty input.
    const py::ssize_t n = b::check_arguments(kArguments, a);
    py::object numpy = np();
    py::object x = a["x"], y = a["y"], label = a["label"];
    py::object samples_color = a["samples_color"], custom_tooltip = a["custom_tooltip"];
    py::object sampling = a["sampling"], symbol_size = a["symbol_size"], show_label = a["show_label"];
    py::object color = a["color"];

    // The second value is true when the caller gave no label; every point then carries "Serie 0",
    // and series_name is told so below.
    py::tuple named = b::chart_utils("initialize_label")(x, label);
    py::object labels = named[0];
    const bool without_name = b::truthy(named[1]);
    // The signature's 0.8 covers an omitted opacity, opacity_default an explicit None. A single
    // number is spread to one value per point, so the mask below works for both forms.
    py::object opacity = b::chart_utils("initialize_opacity")(x, "opacity"_a = a["opacity"], "opacity_default"_a = 0.8);

    py::list inputs;
    // The results are read back by position, so this order must match the indices below. Optional
    // inputs that are None pass through check_input unchanged, and with more than one input it
    // returns a list rather than a bare value.
    for (py::handle v : {x.ptr(), y.ptr(), labels.ptr(), samples_color.ptr(), custom_tooltip.ptr(), opacity.ptr()})
        inputs.append(v);
    py::list checked = b::chart_utils("check_input")(inputs);
    x = checked[0];
    y = checked[1];
    labels = checked[2];
    samples_color = checked[3];
    custom_tooltip = checked[4];
    opacity = numpy.attr("asarray")(checked[5]);

    const bool per_point_size = !scalar_size(symbol_size);
    py::object sizes = per_point_size ? numpy.attr("asarray")(symbol_size) : py::object(py::none());
    if (!per_point_size) symbol_size = b::plain(symbol_size);

    x = numpy.attr("asarray")(x);
    y = numpy.attr("asarray")(y);
    // Jitter sees all points, before sampling. The smoothing lines and the group centres are later
    // computed from these displaced coordinates, not from the caller's.
    if (!a.is_none("jitter_x")) x = a["jitter_x"].attr("jitter")(x);
    if (!a.is_none("jitter_y")) y = a["jitter_y"].attr("jitter")(y);

    const bool allow_large = b::truthy(a["allow_large"]);
    const int large_threshold = allow_large ? 1000 : 2000;

    // Converted before the groups are looked up, so group names, masks and displayed labels all
    // come from the same texts.
    if (!show_label.is_none()) labels = b::clean_texts(labels);
    if (!custom_tooltip.is_none()) custom_tooltip = b::clean_texts(custom_tooltip);

    // Sampling: the sampler chooses among the row numbers, and every
    // per-point input follows the rows it keeps, in the order it returns them.
    py::object kept = point_sampling::kept_rows(sampling, n);
    // None means that no row selection applies, and the columns stay as they are.
    if (!kept.is_none()) {
        // Optional columns that are None are skipped. With kept rows [0, 3], an x of [5, 6, 7, 8]
        // becomes [5, 8]. A new per-point input has to be added to the calls below, or its length
        // will no longer fit the group masks.
        auto take = [&](py::object& v) {
            if (!v.is_none()) v = numpy.attr("asarray")(v)[kept];
        };
        take(x);
        take(y);
        take(labels);
        take(opacity);
        take(custom_tooltip);
        take(samples_color);
        take(sizes);
    }

    // Groups are found among the kept rows, so a label with no row left gets no series. Without
    // label_order they follow first appearance: labels b, a, b give b, then a.
    py::object unique_label = b::chart_utils("get_unique_label")(labels, a["label_order"]);
    const py::ssize_t groups = b::length(unique_label);
    // A colour list must have exactly valid_length entries; get_color raises a ValueError
    // otherwise.
    py::object setter = b::chart_utils("ColorSetter")("color"_a = color, "valid_length"_a = py::int_(groups));

    const bool point_labels = b::is_text(show_label, "point");
    const bool serie_labels = b::is_text(show_label, "serie");
    // The argument check has already refused texts other than "point" and "serie", so a value that
    // is neither None nor a text is a list of group names.
    const bool listed_labels = !show_label.is_none() && !PyUnicode_Check(show_label.ptr());

    // The column map, shared by every point series: all groups have the
    // same column layout.
    py::dict data_dict;
    // Columns 0 and 1 are x and y; then come tooltip, colour value, size and label, each only if
    // present. With all four, size is column 4 and label column 5; with neither tooltip nor colour
    // value, size is column 2. The push_back calls in the loop must keep this order.
    long next_column = 2 + (custom_tooltip.is_none() ? 0 : 1) + (samples_color.is_none() ? 0 : 1);
    if (per_point_size) data_dict["size"] = next_column++;
    if (point_labels) data_dict["label"] = next_column++;
    // The colour value sits directly after the tooltip column, or directly after y when there is
    // none. The number is used only if samples_color was given.
    const long visualmap_dimension = custom_tooltip.is_none() ? 2 : 3;

    py::object point_series = b::series_class("ScatterSeries");
    py::object smooth_fit = qv::import_from("vistrel.calculation.utils", "smooth_fit");
    // Each group adds its point series, then its smoothing line and its centre label where
    // requested.
    py::list series;
    py::list order = unique_label.attr("tolist")();
    for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(py::len(order)); ++i) {
        py::object L = order[i];
        py::object mask = b::label_mask(labels, L);
        py::object gx = x[mask], gy = y[mask];
        std::vector<py::list> columns{gx.attr("tolist")(), gy.attr("tolist")()};
        if (!custom_tooltip.is_none()) columns.push_back(custom_tooltip[mask].attr("tolist")());
        if (!samples_color.is_none()) columns.push_back(numpy.attr("asarray")(samples_color)[mask].attr("tolist")());
        if (per_point_size) columns.push_back(sizes[mask].attr("tolist")());
        if (point_labels) columns.push_back(labels[mask].attr("tolist")());
        // Opacity is handed over beside the columns and not as one of them, so it takes no number
        // in the column map.
        py::list items = b::data_items(columns, opacity[mask].attr("tolist")());

        py::object name = b::series_name(without_name, L);
        // Without a colour argument the series gets None and the setter's palette is not
        // consulted.
        py::object group_color = color.is_none() ? py::object(py::none()) : setter.attr("get_color")(py::int_(i));

        py::dict kw;
        kw["data"] = items;
        kw["name_"] = name;
        kw["type_"] = "scatter";
        kw["symbol"] = a["symbol_type"];
        // Per-point sizes are announced by a keyword in place of a number; data_dict then holds
        // the column they are in. The label entry below does the same for point labels.
        kw["symbolSize"] = per_point_size ? py::object(py::str("array_size")) : symbol_size;
        kw["label"] = point_labels ? py::object(py::str("show_label")) : show_label;
        kw["data_dict"] = data_dict;
        kw["emphasis"] = py::dict("focus"_a = a["emphasis"]);
        kw["large"] = a["allow_large"];
        kw["largeThreshold"] = large_threshold;
        kw["color"] = group_color;
        series.append(b::call_kw(point_series, kw));

        if (!a.is_none("smoother_order")) {
            // One group's failed fit must not cost the whole chart, so ordinary Python errors
            // become a printed warning and the loop goes on with the next group.
            try {
                py::object line = smooth_fit(gx, gy, a["smoother_order"]);
                add_smooth_line(series, line, name, group_color);
            } catch (py::error_already_set& err) {
                // KeyboardInterrupt and SystemExit do not derive from Exception; they are passed
                // on so that the user can still stop the run.
                if (!err.matches(PyExc_Exception)) throw;
                py::print(kSmootherWarning);
            }
        }
        // A listed name that matches no group is passed over without an error.
        if (serie_labels || (listed_labels && b::contains(show_label, py::str(L))))
            add_label(items, series, py::str(L), group_color);
    }

    py::object fig = b::figure_class()("series"_a = series);
    // The colour range is taken from samples_color after sampling, so it spans the kept points
    // only.
    if (!samples_color.is_none()) {
        py::tuple range = b::colour_range("scatterplot", samples_color);
        fig.attr("set_visualmap")("map_min"_a = range[0], "map_max"_a = range[1], "dimension"_a = visualmap_dimension);
    }
    if (!custom_tooltip.is_none()) fig.attr("set_tooltip")("custom_tooltip"_a = true);
    return fig;
}

}  // namespace

// The signature text names the arguments and their defaults; scatterplot and the rule table look
// values up by these names, so a renamed argument has to change in all three places.
QV_MODULE("vistrel.plot.charts.scatterplot") {
    m.def("scatterplot",
          "x: Union[np.ndarray, list], y: Union[np.ndarray, list], label: Union[np.ndarray, list] = None, "
          "label_order: Union[np.ndarray, list] = None, color: Union[str, list] = None, "
          "samples_color: Union[np.ndarray, list] = None, opacity: Union[float, list, np.ndarray] = 0.8, "
          "sampling: bool = False, symbol_type: str = 'circle', symbol_size: Union[np.ndarray, list, int] = 10, "
          "show_label: Union[str, list] = None, emphasis: str = 'none', allow_large: bool = True, "
          "smoother_order: int = None, custom_tooltip: Union[np.ndarray, list] = None, jitter_x: Jitter = None, "
          "jitter_y: Jitter = None -> Figure",
          scatterplot,
          R"(Scatter plot

Parameters
----------
x : Union[np.ndarray, list]
    x of each point.
y : Union[np.ndarray, list]
    y of each point.
label : Union[np.ndarray, list]
    Group of each point (one text puts every point in one group); one
    series per group.
label_order : Union[np.ndarray, list]
    Order of the groups; it must hold exactly the distinct labels.
color : Union[str, list]
    One colour for every group, or one colour per group.
samples_color : Union[np.ndarray, list]
    Each point's value on a continuous colour scale.
opacity : Union[float, list, np.ndarray]
    Opacity of every point, or one per point.
sampling : bool
    True thins large point sets out with the default sampler; a sampler
    object is used as given.
symbol_type : str
    Marker shape: "circle", "rect", "roundRect", "triangle", "diamond",
    "pin", "arrow" or "none".
symbol_size : Union[np.ndarray, list, int]
    One marker size, or one per point.
show_label : Union[str, list]
    "point": each point shows its label; "serie": each group shows its
    label at its centre; a list of group names: those groups do.
emphasis : str
    Emphasis focus of the series under the mouse.
allow_large : bool
    Let the chart library draw many points in its large-data mode.
smoother_order : int
    Degree of a polynomial smoothing line through each group.
custom_tooltip : Union[np.ndarray, list]
    Tooltip text of each point.
jitter_x : Jitter
    Random displacement of x.
jitter_y : Jitter
    Random displacement of y.

Returns
-------
Figure
)");
    m.def("_add_smooth_line", "series, smooth_line, uni_name, single_color",
          [](qv::Args& a) { return add_smooth_line(a["series"], a["smooth_line"], a["uni_name"], a["single_color"]); });
    // Expects items shaped as scatterplot builds them, each with a "value" that starts with x and
    // y.
    m.def("_add_label", "data, series, uni_label, single_color",
          [](qv::Args& a) { return add_label(a["data"], a["series"], a["uni_label"], a["single_color"]); });
}

}  // namespace vistrel::plot::charts::scatterplot
