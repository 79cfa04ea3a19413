// Bar chart: one bar per data point, one bar series per label.
#include "prelude.hpp"

#include "vistrel/plot/charts/builders.hpp"
#include "vistrel/plot/numeric_arrays.hpp"

#include <set>
#include <utility>

namespace vistrel::plot::charts::barplot {

namespace {

namespace b = vistrel::plot::charts::builders;
using b::np;
using b::Takes;
using qv::truthy;

// The rules that barplot hands to check_arguments before it reads any argument. The names must
// match the parameters in the signature bound at the end of the file. The parameters color,
// support_visualmap and show_label have no row in this table.
const b::ArgumentRules kArguments{
    "barplot",
    "bar",
    {
        {.name = "x", .takes = Takes::Points},
        {.name = "y", .takes = Takes::Points, .numbers = true, .finite = true},
        {.name = "label", .takes = Takes::Labels},
        {.name = "label_order", .takes = Takes::Sequence},
        {.name = "orient",
         .takes = Takes::Choice,
         .choices = {"vertical", "horizontal"},
         .established = "Orient should be either vertical or horizontal"},
        {.name = "multiple", .takes = Takes::Choice, .choices = {"dodge", "stack", "layer"}},
        {.name = "bar_color", .takes = Takes::Sequence},
        {.name = "bar_name", .takes = Takes::Sequence},
        {.name = "bar_width", .takes = Takes::Width, .optional = true},
    }};

constexpr const char* kDoc =
    "Draw a bar chart: one bar per data point, one bar series per label.\n\n"
    "Parameters\n----------\n"
    "x : array or list\n    The position or category of each bar.\n"
    "y : array or list\n    The height of each bar.\n"
    "label : array, list or str, default None\n    The series of each bar; one text names a single series.\n"
    "label_order : array or list, default None\n    The order of the series; must hold exactly the distinct labels.\n"
    "orient : str, default 'vertical'\n    'vertical' or 'horizontal' (categories on the y axis).\n"
    "multiple : str, default 'dodge'\n    'dodge' (side by side), 'stack' or 'layer' (overlapping).\n"
    "color : str or list, default None\n    One colour, or one per series; used when bar_color is not given.\n"
    "bar_color : list, default None\n    One colour per bar, by the bar's position within its series.\n"
    "bar_name : list, default []\n    One name per bar, by the bar's position within its series.\n"
    "bar_width : str or number, default None\n    The bar width: a percentage of the category band such as '50%', or "
    "pixels; ignored with 'dodge'.\n"
    "support_visualmap : bool, default False\n    Whether a visual map may colour the bars.\n"
    "show_label : str, default None\n    The position of the value label on each bar; None shows none.\n\n"
    "Returns\n-------\nFigure\n";

// Python's str() of any value, used to build comparison keys. The number 1 and the text '1' give
// the same key, while 1 and 1.0 give different ones.
std::string text_of(py::handle v) { return py::str(v).cast<std::string>(); }

// Whether every item of `items` is a plain str.
bool all_texts(const py::list& items) {
    // The exact check turns away subclasses of str as well, since those may define their own
    // comparison. An empty list passes.
    for (py::handle v : items)
        if (!PyUnicode_CheckExact(v.ptr())) return false;
    return true;
}

// Whether every x value already has a bar of every label, known without
// the distinct values: one label (every label the same text) over x values
// that are numbers of a numeric array or texts. Such x values and labels
// sort without error, so the full check would find nothing to fill either.
bool one_label_over_plain_x(py::handle x, const py::list& xs, const py::list& ls) {
    // The order of these tests matters: the loop below reads ls[0], so an empty list has to leave
    // first, and PyUnicode_Compare needs both operands to be str, which all_texts establishes.
    if (py::len(ls) == 0 || !all_texts(ls)) return false;
    for (py::handle l : ls)
        if (PyUnicode_Compare(l.ptr(), ls[0].ptr()) != 0) return false;
    return vistrel::plot::numeric_arrays::numeric_ndarray(x) || all_texts(xs);
}

// Builds the figure in stages: check the arguments, add zero-height bars for absent combinations,
// settle label order, colours and style, then make one series per label. The filling has to come
// before the later stages, because they work from the extended x and label.
py::object barplot(qv::Args& a) {
    b::check_arguments(kArguments, a);
    py::object numpy = np(), str_type = qv::import("builtins").attr("str");

    py::tuple labelled = b::chart_utils("initialize_label")(a["x"], a["label"]);
    const bool without_name = truthy(labelled[1]);
    py::list inputs;
    // The order of these four inputs is the order in which the checked results are unpacked two
    // lines below. The label passed on is the one from initialize_label, not the raw argument.
    for (py::object v : {a["x"], a["y"], py::object(labelled[0]), a["label_order"]}) inputs.append(v);
    py::list checked = b::chart_utils("check_input")(inputs);
    py::object x = checked[0], y = checked[1], label = checked[2], label_order = checked[3];

    // Every label gets a bar at every x value: absent combinations get a bar
    // of height 0. On a numeric x the filler keeps its number, so the axis
    // stays numeric; otherwise it holds the x value's text. A single label
    // over plain x values has them all.
    {
        py::list xs = x.attr("tolist")(), ls = label.attr("tolist")();
        if (!one_label_over_plain_x(x, xs, ls)) {
            // The (x, label) pairs that already have a bar, keyed by text. With x = ['a', 'b'] and
            // label = ['u', 'v'] the set holds (a, u) and (b, v), so the loops below add (a, v)
            // and (b, u), each with height 0.
            std::set<std::pair<std::string, std::string>> present;
            for (Py_ssize_t i = 0, n_xs = static_cast<Py_ssize_t>(py::len(xs)); i < n_xs; ++i)
                present.emplace(text_of(xs[i]), text_of(ls[i]));
            const bool numeric_x = vistrel::plot::numeric_arrays::numeric_ndarray(x) ||
                                   truthy(qv::import_from("pandas.api.types", "is_numeric_dtype")(x));
            py::list fill_x, fill_label;
            py::list ux = numpy.attr("unique")(x).attr("tolist")();
            py::list ul = numpy.attr("unique")(label).attr("tolist")();
            for (auto vx : ux)
                for (auto vl : ul)
                    if (!present.count({text_of(vx), text_of(vl)})) {
                        fill_x.append(numeric_x ? py::reinterpret_borrow<py::object>(vx) : py::object(py::str(vx)));
                        fill_label.append(py::str(vl));
                    }
            // With nothing to fill, x, y and label stay the objects that check_input returned.
            // Otherwise all three grow by the same number of items, which the masks below rely on.
            // The fillers go at the end, so the given bars keep their positions within their
            // series, and with them their colours and names.
            if (py::len(fill_x) > 0) {
                py::list zeros;
                // Integer zeros do not turn an int64 y into floats, and a float y stays float.
                for (std::size_t i = 0; i < py::len(fill_x); ++i) zeros.append(py::int_(0));
                x = numpy.attr("append")(x, fill_x);
                y = numpy.attr("append")(y, zeros);
                label = numpy.attr("append")(label, fill_label);
            }
        }
    }

    py::object unique_label = b::chart_utils("get_unique_label")(label, label_order);
    const Py_ssize_t n_labels = py::len(unique_label);
    py::object colours = b::chart_utils("ColorSetter")("color"_a = a["color"], "valid_length"_a = n_labels,
                                                       "single_color"_a = a["bar_color"]);

    py::object orient = a["orient"];
    const bool horizontal = orient.equal(py::str("horizontal"));
    const bool vertical = orient.equal(py::str("vertical"));
    // This runs before the integer test, so that test no longer sees a number type for a
    // horizontal chart: x = [1, 2] becomes '1', '2' when horizontal and 1.0, 2.0 when vertical.
    // Both conversions precede the style and series code, which take x in its final form.
    if (horizontal) x = x.attr("astype")(str_type);
    // The dtype asked through pandas, which also reads its own (text) dtypes.
    if (truthy(qv::import("pandas.api.types").attr("is_integer_dtype")(x.attr("dtype"))))
        x = x.attr("astype")(qv::import("builtins").attr("float"));

    py::tuple style = b::chart_utils("StyleSetter")
                          .attr("set_bar_style")("x"_a = x, "unique_label"_a = unique_label,
                                                 "bar_width"_a = a["bar_width"], "multiple"_a = a["multiple"]);

    py::object show_label = a["show_label"];
    py::dict label_settings;
    // The length is asked only of a str, which PyUnicode_GetLength requires. None, any other type
    // and an empty text all give show = False.
    label_settings["show"] = py::bool_(PyUnicode_Check(show_label.ptr()) && PyUnicode_GetLength(show_label.ptr()) > 0);
    label_settings["color"] = "black";
    label_settings["position"] = show_label;
    label_settings["fontSize"] = 12;

    // The x values of the first label, given to each series alike. After the filling above, the
    // first label has a bar at every distinct x value, so its list covers the others.
    py::list x_value = x[b::label_mask(label, unique_label[py::int_(0)])].attr("tolist")();

    py::object bar_name = a["bar_name"];
    const bool named = truthy(bar_name);
    const bool no_visualmap = !truthy(a["support_visualmap"]);
    py::object bar_series = qv::import_from("vistrel.plot.src.series.barseries", "BarSeries");
    // The colour of each bar, asked of the colour setter by keyword; the
    // keys of each bar's entry. Their names are made once per chart.
    py::object get_color = colours.attr("get_color");
    // The order of these names must match the order of colour_args in the loop: label index first,
    // then bar index.
    py::tuple colour_keywords = py::make_tuple(qv::interned("label_idx"), qv::interned("single_idx"));
    const py::str value_key = qv::interned("value"), name_key = qv::interned("name"),
                  style_key = qv::interned("itemStyle"), colour_key = qv::interned("color"),
                  visual_map_key = qv::interned("visualMap");
    py::list series;
    for (Py_ssize_t i = 0; i < n_labels; ++i) {
        py::object current = unique_label[py::int_(i)];
        // One mask selects from both x and y, so bx[k] and by[k] belong to the same bar.
        py::object mask = b::label_mask(label, current);
        py::list bx = x[mask].attr("tolist")(), by = y[mask].attr("tolist")();
        // Per-bar colours and names go by the bar's position within its label.
        const std::string bars =
            "label " + b::shown(py::str(current)) + " has " + std::to_string(py::len(bx)) + " bars";
        // The count includes the zero-height fillers. In the example of 'a', 'b' with 'u', 'v',
        // each label has two bars after filling, so each is checked against two, although only one
        // was given.
        b::require_at_least("barplot", "bar_color", a["bar_color"], py::len(bx), bars, "bar of a label");
        b::require_at_least("barplot", "bar_name", a["bar_name"], py::len(bx), bars, "bar of a label");
        py::list items, pairs;
        // Declared outside the bar loop because the series takes the colour of its last bar as its
        // own; it stays None for a label without bars.
        py::object last_colour = py::none();
        for (Py_ssize_t k = 0, n_bx = static_cast<Py_ssize_t>(py::len(bx)); k < n_bx; ++k) {
            py::list value;
            if (vertical) {
                value.append(bx[k]);
                value.append(by[k]);
            } else {
                // The value comes first in a horizontal chart: a bar of height 3 at 'a' is [3,
                // 'a'] here and ['a', 3] when vertical. The pairs list below keeps x first in both
                // cases.
                value.append(by[k]);
                value.append(bx[k]);
            }
            // Named variables keep both integers alive during the call, since colour_args holds
            // only borrowed pointers. The count of 0 passed to the call means no positional
            // arguments: both values go by keyword.
            py::int_ label_at(i), bar_at(k);
            PyObject* colour_args[] = {label_at.ptr(), bar_at.ptr()};
            last_colour = qv::steal_checked(PyObject_Vectorcall(get_color.ptr(), colour_args, 0, colour_keywords.ptr()));
            py::dict item, bar_style;
            item[value_key] = value;
            if (named) item[name_key] = bar_name[py::int_(k)];
            bar_style[colour_key] = last_colour;
            item[style_key] = bar_style;
            if (no_visualmap) item[visual_map_key] = py::bool_(false);
            items.append(item);
            py::list pair;
            pair.append(bx[k]);
            pair.append(by[k]);
            pairs.append(pair);
        }
        py::object name = b::series_name(without_name, current);
        // The style tuple is read by position: 0 stack, 1 bar gap, 2 bar width, 3 background
        // switch, 4 item style. A change to what set_bar_style returns has to be matched here.
        series.append(bar_series("data"_a = items, "data_value"_a = pairs, "name_"_a = name, "stack"_a = style[0],
                                 "barGap"_a = style[1], "type_"_a = "bar", "showBackground"_a = style[3],
                                 "backgroundStyle"_a = py::dict("color"_a = "rgba(180, 180, 180, 0.2)"),
                                 "barWidth"_a = style[2], "color"_a = last_colour, "itemStyle"_a = style[4],
                                 "orient"_a = orient, "x_value"_a = x_value, "label"_a = label_settings));
    }
    return b::figure_class()("series"_a = series);
}

}  // namespace

QV_MODULE("vistrel.plot.charts.barplot") {
    // The body reads its arguments by these names. The empty default of bar_name counts as false
    // there, so bars get no name entry unless names are given.
    m.def("barplot",
          "x: Union[np.ndarray, list], y: Union[np.ndarray, list], label: Union[np.ndarray, list, str] = None, "
          "label_order: Union[np.ndarray, list] = None, orient: str = 'vertical', multiple: str = 'dodge', "
          "color: Union[str, list] = None, bar_color: list = None, bar_name: list = [], bar_width: str = None, "
          "support_visualmap: bool = False, show_label: str = None -> Figure",
          barplot, kDoc);
}

}  // namespace vistrel::plot::charts::barplot
