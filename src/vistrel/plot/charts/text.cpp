// Text written at x/y positions: one scatter series of invisible markers
// whose labels carry the texts.
#include "prelude.hpp"

#include "vistrel/plot/charts/builders.hpp"

namespace vistrel::plot::charts::text {

namespace {

namespace b = vistrel::plot::charts::builders;
using b::Takes;

// Positions of any shape are taken element by element; texts, colours and
// sizes beyond the last position are unused.
const b::ArgumentRules kArguments{
    "text",
    "position",
    {
        {.name = "x", .takes = Takes::Points, .finite = true, .flattened = true},
        {.name = "y", .takes = Takes::Points, .finite = true, .flattened = true},
        {.name = "text", .takes = Takes::Points, .longer_ok = true},
        {.name = "color", .takes = Takes::Text, .or_per_point = true, .longer_ok = true},
        {.name = "fontsize", .takes = Takes::Count, .or_per_point = true, .longer_ok = true, .low = 1},
    }};

constexpr const char* kDoc =
    "Write a text at each x/y position.\n\n"
    "Parameters\n----------\n"
    "x, y : array or list\n    The positions.\n"
    "text : array or list\n    One text per position.\n"
    "color : str or list, default '#000000'\n    One colour for every label, or one per position.\n"
    "fontsize : int or list, default 14\n    One font size for every label, or one per position.\n\n"
    "Returns\n-------\nFigure\n";

// Turns an array of any shape into a single column, row by row: [[1, 2], [3, 4]] becomes 1, 2, 3,
// 4. The object type keeps each value as it is; otherwise, stacking a numeric column beside a text
// column would turn the numbers into texts.
py::object column_of_objects(py::handle values) {
    return values.attr("reshape")(-1, 1).attr("astype")(qv::import("builtins").attr("object"));
}

// Lays x and y side by side in a table, then turns each row into an item that carries its own
// label text, colour and size.
py::object text(qv::Args& a) {
    // The returned count is not needed, but the check is: it ensures that y has as many elements
    // as x, and that text and per-position colours and sizes have at least as many, so the
    // indexing in the loop stays in range.
    b::check_arguments(kArguments, a);
    py::object check_input = qv::import_from("vistrel.plot.charts.utils", "check_input");
    py::list inputs;
    for (const char* name : {"x", "y", "text"}) inputs.append(a[name]);
    py::list normalised = check_input(inputs);
    py::object x = normalised[0], y = normalised[1], texts = normalised[2];

    py::object numpy = py::reinterpret_borrow<py::object>(qv::import("numpy"));
    // Gives one row per position with x in column 0 and y in column 1, so the table's length is
    // the number of positions even when x and y came as nested rows.
    py::object table = numpy.attr("hstack")(py::make_tuple(column_of_objects(x), column_of_objects(y)));
    const Py_ssize_t n = py::len(table);

    py::list labels = texts.attr("tolist")();
    py::object color = a["color"], fontsize = a["fontsize"];
    // A text is one colour for all labels; any other value is indexed by position.
    const bool one_colour = PyUnicode_Check(color.ptr());
    // One size for every label: an int (a bool counts) or a numpy integer.
    const bool one_size = PyLong_Check(fontsize.ptr()) || py::isinstance(fontsize, numpy.attr("integer"));
    if (one_size) fontsize = b::plain(fontsize);
    py::list items;
    // Runs over positions rather than texts, so with two positions and three texts the third text
    // is not drawn.
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object c = one_colour ? color : py::object(color[py::int_(i)]);
        py::object size = one_size ? fontsize : py::object(fontsize[py::int_(i)]);
        py::dict label;
        label["show"] = true;
        label["formatter"] = labels[i];
        label["color"] = c;
        label["fontSize"] = size;
        py::dict item;
        item["value"] = table[py::int_(i)].attr("tolist")();
        item["label"] = label;
        items.append(item);
    }

    py::object scatter = qv::import_from("vistrel.plot.src.series.scatterseries", "ScatterSeries");
    // The markers have size zero and ignore the mouse, which leaves only the labels visible.
    py::object series =
        scatter("data"_a = items, "type_"_a = "scatter", "silent"_a = true, "symbolSize"_a = 0, "is_text"_a = true);
    py::list all;
    all.append(series);
    return qv::import_from("vistrel.plot.container", "Figure")("series"_a = all);
}

}  // namespace

QV_MODULE("vistrel.plot.charts.text") {
    m.def("text",
          "x: Union[np.ndarray, list], y: Union[np.ndarray, list], text: Union[np.ndarray, list], "
          "color: Union[str, list] = '#000000', fontsize: Union[int, list] = 14 -> Figure",
          text, kDoc);
}

}  // namespace vistrel::plot::charts::text
