// The tree diagram chart: one tree series per tree dictionary, the trees
// stacked in horizontal bands from top to bottom.
#include "prelude.hpp"

#include <string>

#include "vistrel/plot/charts/builders.hpp"

namespace vistrel::plot::charts::treeplot {

namespace {

namespace b = vistrel::plot::charts::builders;

constexpr const char* kDoc = R"(Tree diagrams stacked in horizontal bands.

Parameters
----------
tree_diagram : dict or list
    One tree in the chart library's tree-data form ("name", "children",
    "id", "lineStyle"), or a list of them, drawn from top to bottom.
orient : str, default "horizontal"
    Layout direction of every tree.
edge_shape : str, default "curve"
    Shape of the edges, "curve" or "polyline".

Returns
-------
Figure
    With a horizontal legend of the series names "tree: 0", "tree: 1", ...
    when there are several trees.
)";

// The bands of n trees, in percent of the chart height: each band `height`
// high, `gap` between neighbours, 15% kept free above and 10% below; the
// levels shown expanded at first.
struct Bands {
    // Whole numbers, since the positions computed from them are written as whole percentages.
    long height, gap, initial_depth;
};

// Needs n of at least 1, as n is a divisor; a single tree has no neighbour, and its gap is set to
// 0 rather than dividing by n - 1. Integer division drops remainders: 2 trees give height 37, gap
// 10 and depth 2; 3 trees give 25, 5 and 1.
Bands bands_of(long n) { return {75 / n, n > 1 ? 10 / (n - 1) : 0, n < 3 ? 2 : (n < 5 ? 1 : 0)}; }

std::string percent(long v) { return std::to_string(v) + "%"; }

// Builds the series for the tree at position idx, counted from 0 at the top.
py::object tree_series(py::handle tree, long idx, const Bands& bands, py::handle orient, py::handle edge_shape) {
    const long top = 15 + bands.height * idx + bands.gap * idx;
    // The distance from the chart's lower edge, so that top, height and bottom add up to 100. For
    // three trees the tops are 15, 45 and 75 percent and the bottoms 60, 30 and 0.
    const long bottom = 85 - (bands.height + bands.height * idx + bands.gap * idx);
    py::list data;
    data.append(tree);
    py::dict kw;
    kw["data"] = data;
    kw["top"] = percent(top);
    kw["left"] = "15%";
    kw["right"] = "15%";
    kw["bottom"] = percent(bottom);
    kw["symbolSize"] = 7;
    kw["name_"] = "tree: " + std::to_string(idx);
    kw["initialTreeDepth"] = bands.initial_depth;
    // Labels stand to the left of their nodes; the leaves entry below overrides this and puts the
    // labels of end nodes on the right.
    kw["label"] = py::dict("position"_a = "left", "verticalAlign"_a = "middle", "align"_a = "right", "fontSize"_a = 9,
                           "color"_a = "black", "backgroundColor"_a = "transparent", "borderWidth"_a = 0.3,
                           "borderColor"_a = "black", "padding"_a = 2);
    kw["edgeShape"] = edge_shape;
    kw["orient"] = orient;
    kw["leaves"] =
        py::dict("label"_a = py::dict("position"_a = "right", "verticalAlign"_a = "middle", "align"_a = "left"));
    kw["emphasis"] = py::dict("focus"_a = "descendant");
    kw["expandAndCollapse"] = true;
    kw["animationDuration"] = 550;
    kw["animationDurationUpdate"] = 750;
    return b::call_kw(b::series_class("TreeSeries"), kw);
}

// Brings the argument to a list of trees, sizes the bands from their number and adds one series
// per tree.
py::object treeplot(qv::Args& a) {
    py::object trees = a["tree_diagram"];
    // A value that is not a list counts as one tree, so the steps below handle a single form.
    if (!PyList_Check(trees.ptr())) {
        py::list one;
        one.append(trees);
        trees = one;
    }
    const long n = static_cast<long>(py::len(trees));
    // Has to come before bands_of, which divides by n.
    if (n == 0)
        qv::raise(PyExc_ValueError,
                  "treeplot: tree_diagram is an empty list, so there is no tree to draw; pass one tree dictionary "
                  "or a list holding at least one.");
    const Bands bands = bands_of(n);
    py::list series;
    long idx = 0;
    // The list order sets both the band, from top to bottom, and the number in the series name.
    for (py::handle tree : trees) series.append(tree_series(tree, idx++, bands, a["orient"], a["edge_shape"]));
    py::object fig = b::figure_class()("series"_a = series);
    if (n > 1) fig.attr("set_legend")("orient"_a = "horizontal");
    return fig;
}

}  // namespace

QV_MODULE("vistrel.plot.charts.treeplot") {
    m.def("treeplot",
          "tree_diagram: Union[dict, list], orient: str = 'horizontal', edge_shape: str = 'curve' -> Figure", treeplot,
          kDoc);
}

}  // namespace vistrel::plot::charts::treeplot
