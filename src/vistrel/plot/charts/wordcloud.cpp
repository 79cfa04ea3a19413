// The word-cloud chart: weighted word items as one word-cloud series.
#include "prelude.hpp"

#include "vistrel/plot/charts/builders.hpp"

namespace vistrel::plot::charts::wordcloud {

namespace {

namespace b = vistrel::plot::charts::builders;

// Builds a word-cloud figure from the caller's own word mappings. The items are prepared first,
// changed in place and gathered in a new list; that list and the layout settings then become the
// keywords of one series, and a figure is made around that single series. Nothing is kept between
// calls, but the caller's mappings stay changed afterwards.
constexpr const char* kDoc = R"(Word cloud of weighted words.

Parameters
----------
data : list
    Word items {"name": word, "value": weight, ...}; each item's "value"
    is replaced by its float value, in the caller's own mapping.
color : list, default None
    One colour per word, by position; each given colour replaces the
    item's "textStyle" by {"color": colour}. None keeps the items' styles.
shape : str, default "circle"
    Outline the words are laid out in.
size_range : list, default [20, 80]
    Smallest and largest font size.
left, top, right, bottom : str, default "5%"
    Distances of the cloud's area from the chart's edges.

Returns
-------
Figure
)";

// The items themselves, not copies: their "value" becomes a float and,
// with colours, their "textStyle" is replaced (a documented effect on the
// caller's mappings).
py::list word_items(py::handle data, py::handle color) {
    py::list items;
    py::ssize_t i = 0;
    for (py::handle item : data) {
        // Colours are matched by position: surplus colours go unused, while a list shorter than
        // the data raises an index error after the earlier items have already been changed.
        if (!color.is_none()) item[py::str("textStyle")] = py::dict("color"_a = color[py::int_(i)]);
        // An item without a "value" key raises here, so every item that reaches the series carries
        // a weight.
        item[py::str("value")] = qv::as_float(item[py::str("value")]);
        items.append(item);
        ++i;
    }
    return items;
}

py::object wordcloud(qv::Args& a) {
    py::dict kw;
    kw["data"] = word_items(a["data"], a["color"]);
    // These four parameters share their names with the series keywords; size_range does not and is
    // renamed below.
    for (const char* side : {"top", "left", "bottom", "right"}) kw[side] = a[side];
    kw["shape"] = a["shape"];
    kw["sizeRange"] = a["size_range"];
    kw["emphasis"] =
        py::dict("focus"_a = "self", "textStyle"_a = py::dict("textShadowBlur"_a = 10, "textShadowColor"_a = "#333"));
    py::list series;
    series.append(b::call_kw(b::series_class("WordcloudSeries"), kw));
    return b::figure_class()("series"_a = series);
}

}  // namespace

QV_MODULE("vistrel.plot.charts.wordcloud") {
    m.def("wordcloud",
          "data: list, color: list = None, shape: str = 'circle', size_range: list = [20, 80], left: str = '5%', "
          "top: str = '5%', right: str = '5%', bottom: str = '5%' -> Figure",
          wordcloud, kDoc);
}

}  // namespace vistrel::plot::charts::wordcloud
