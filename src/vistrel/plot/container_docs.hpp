// The docstrings of vistrel.plot.container: the figure classes, their
// setters and the grid template. Only container.cpp includes this file.
#pragma once

#include <map>
#include <string>

namespace vistrel::plot::container {

namespace {

// Supplies the help texts as plain data: most are string literals fixed at compile time, two are
// std::string objects joined at program start, and two functions assemble a text on each call. The
// literals share one layout, a summary line, then a "Parameters" heading with a dashed rule, then
// "name : type" lines followed by a description indented four spaces. The raw literals keep every
// space and line break of the source, so their bodies stand at column 0, and a closing parenthesis
// directly before a double quote would end one early. Nothing ties the wording to the code it
// describes; both have to be changed together.
const char* const kFigureDoc = R"(Figure object

Parameters
----------
chart_id : str
    chart id
link_id : str
    id to link another chart
title : Title
    title of the chart
grid : Grid
    grid of the chart
legend : Legend
    legend of the chart
yAxis : list
    list of y axes
xAxis : list
    list of x axes
parallelAxis : list
    parallel axes, for a parallel-coordinates chart only
series : list
    list of series
visualmap : Union[PiecewiseVisualMap, ContinuousVisualMap]
    visual map of the chart
toolbox : Toolbox
    toolbox of the chart
tooltip : Tooltip
    tooltip of the chart
brush : Brush
    brush of the chart
dataZoom : list
    list of data-zoom objects
event : Event
    event of the chart
graphic : list
    list of graphic elements
radar : dict
    radar record
animation : Animation
    animation of the chart
figsize : tuple
    figure size: a pair (width, height); numbers in units of 100 pixels,
    so the default chart is 800 pixels wide and 600 high
color : list
    colour palette of the chart
silent : bool
    whether the figure stays quiet when the interpreter prints it
meta_info : dict
    meta information
auto_size : bool
    whether the chart's elements are sized automatically to the container
style : dict
    CSS style of the chart element
)";

// A separate text and not a variation built from kFigureDoc, so a change to a shared parameter has
// to be made in both. It adds zAxis and leaves out parallelAxis and animation.
const char* const kFigure3DDoc = R"(3D Figure object

Parameters
----------
chart_id : str
    chart identifier
link_id : str
    identifier that links the chart to another chart
title : Title
    title of the chart
grid : Grid
    grid of the chart
legend : Legend
    legend
yAxis : list
    y axes
xAxis : list
    x axes
zAxis : list
    z axes
series : list
    series
visualmap : Union[PiecewiseVisualMap, ContinuousVisualMap]
    visual map
toolbox : Toolbox
    toolbox
tooltip : Tooltip
    tooltip
brush : Brush
    brush
dataZoom : list
    data-zoom components
event : Event
    event
graphic : list
    graphic elements
radar : dict
    radar information
figsize : tuple
    size as (width, height) in units of 100 pixels
color : list
    colour palette
silent : bool
    whether the figure stays undisplayed when it is the value of a notebook cell
meta_info : dict
    meta information
auto_size : bool
    whether element sizes adapt to the figure
style : dict
    CSS style of the figure
)";

// The pair is width first and counts hundreds of pixels, not pixels: (12, 4.5) describes a canvas
// 1200 pixels wide and 450 high.
const char* const kSetFigsizeDoc = R"(Set figsize

Parameters
----------
figsize : tuple
    A pair (width, height) in units of 100 pixels.
)";

const char* const kSetAnimationDoc = R"(Set animation

Parameters
----------
allow_animation : bool
    Whether to allow animation.
)";

const char* const kSetTitleDoc = R"(Set title config

Parameters
----------
text : str
    Text of the title.
show : bool
    Whether the title is shown.
left : str
    Distance between the title and the left side of the chart container.
right : str
    Distance to the right side.
top : str
    Distance to the top side.
bottom : str
    Distance to the bottom side.
fontsize : int
    Font size of the title.
color : str
    Font colour of the title.
text_align : str
    Alignment of the title text.
)";

// The loc names are a closed list that users copy literally, so a name added or respelled in the
// setter has to be edited here by hand. Some positions appear under two spellings, such as "center
// left" and "left", and both must stay listed as long as both are accepted.
const char* const kSetLegendDoc = R"(Set legend config

Parameters
----------
show : bool
    Whether the legend is shown.
data : Union[list, np.ndarray]
    Legend entries; None means every series name.
loc : str
    Named legend position: "outer top left", "outer top right",
    "outer bottom left", "outer bottom right", "outer top center",
    "outer bottom center", "outer center left", "outer left",
    "outer center right", "outer right", "top left", "top right",
    "bottom left", "bottom right", "top center", "bottom center",
    "center left", "left", "center right", "right" or "center"; the "outer"
    positions lie outside the plotting grid.
left : str
    Distance from the left side of the container.
right : str
    Distance from the right side.
top : str
    Distance from the top side.
bottom : str
    Distance from the bottom side.
width : str
    Legend frame width.
height : str
    Legend frame height.
orient : str
    Arrangement of the entries.
unselected : list
    Names of the series that start deselected.
legend_type : str
    "plain" or "scroll".
text_width : int
    Width of the entry texts.
tooltip_title : str
    Legend title shown in the tooltip.
title : str
    Legend title shown above the legend.
)";

// The defaults of left and bottom depend on contain_label. When the grid region excludes the
// labels they need room outside it, hence the larger margin: in a container of 800 by 600 pixels,
// "5%" is 40 pixels on the left and 30 at the bottom, "10%" is 80 and 60.
const char* const kSetGridDoc = R"(Set grid config

Parameters
----------
show : bool
    Whether the grid is shown.
left : str
    Left border position; "5%" when unset ("10%" when labels are not contained).
top : str
    Top border position.
right : str
    Right border position.
bottom : str
    Bottom border position; "5%" when unset ("10%" when labels are not contained).
width : str
    Grid width.
height : str
    Grid height.
contain_label : bool
    Whether the grid region includes the axis labels.
background_color : str
    Grid background colour.
)";

// Differs from kSetGridDoc in more than the three view parameters at the end: it has no
// contain_label and promises no default borders, so the two texts can't be swapped or merged as
// they stand.
const char* const kSetGrid3DDoc = R"(Set grid config

Parameters
----------
show : bool
    Whether the grid is shown.
left : str
    Left border position.
top : str
    Top border position.
right : str
    Right border position.
bottom : str
    Bottom border position.
width : str
    Grid width.
height : str
    Grid height.
background_color : str
    Grid background colour.
alpha : float
    First view angle.
beta : float
    Second view angle.
distance : float
    Viewing distance.
)";

// A fragment, not a complete docstring: it is the description placed under the "tool_list : list"
// line of both toolbox texts. It therefore starts with the four-space indent and ends with a line
// break, so that the next parameter name begins at column 0. Dropping either would break the
// layout in both places.
const char* const kToolListDoc =
    R"(    Tools in the toolbox: "saveAsImage" (save as image), "restore" (restore
    the configuration), "dataView" (a view that shows the chart's data and
    redraws the chart after editing), "dataZoom" (area zoom, rectangular
    coordinates only), "magicType" (switch the plot type).
)";

// Joined at run time because kToolListDoc is a pointer variable, and only adjacent literals merge
// at compile time. The first piece is wrapped in std::string since two char pointers can't be
// added. The result reads "tool_list : list", the indented tool description, then "item_size :
// float" on a new line. Being a std::string, it needs c_str() where a char pointer is expected,
// unlike the constants around it.
const std::string kSetToolboxDoc = std::string(R"(Set toolbox config

Parameters
----------
show : bool
    Whether the toolbox is shown.
orient : str
    Layout of the toolbox icons.
left : str
    Distance from the left side of the container.
right : str
    Distance from the right side.
bottom : str
    Distance from the bottom side.
top : str
    Distance from the top side.
tool_list : list
)") + kToolListDoc + R"(item_size : float
    Size of each icon.
item_gap : float
    Gap between two icons.
popup : bool
    Whether the toolbox carries the pop-up function.
)";

// Built like kSetToolboxDoc around the same fragment, but for a shorter parameter list: left,
// bottom, item_size and item_gap are absent, so popup follows the tool description directly.
const std::string kSetToolbox3DDoc = std::string(R"(Set toolbox config

Parameters
----------
show : bool
    Whether the toolbox is shown.
orient : str
    Layout of the toolbox icons.
right : str
    Distance from the right side of the container.
top : str
    Distance from the top side.
tool_list : list
)") + kToolListDoc + R"(popup : bool
    Whether the toolbox carries the pop-up button.
)";

// The braces in {a} to {e} are literal text for the reader. Passing this string through a
// brace-based formatter would treat them as replacement fields. Likewise "mousemove|click" is one
// single value, bar included, not a choice between two spellings.
const char* const kSetTooltipDoc = R"(Set tooltip config

Parameters
----------
show : bool
    Whether the tooltip is shown.
trigger : str
    What triggers the tooltip: "item", "axis" or "none".
trigger_on : str
    When it shows: "mousemove", "click", "mousemove|click" (either) or "none".
type : str
    Indicator: "line", "shadow", "none" or "cross".
formatter : str
    Content template; its variables {a} to {e} stand for series name, data
    name, data value and more.
precision : int
    Number of decimals of the values shown.
custom_tooltip : bool
    Whether the page scripts draw their own tooltip.
extra_css_text : str
    Extra CSS for the floating layer.
)";

// The four switches cross two directions with two ways of zooming, inside the plot or by a slider.
// The description of show speaks of the sliders only, so it makes no promise about zooming inside
// the plot.
const char* const kSetDatazoomDoc = R"(Set datazoom config

Parameters
----------
show : bool
    Whether the sliders are shown.
horizontal_inside : bool
    Zooming inside the plot along x.
vertical_inside : bool
    Zooming inside the plot along y.
horizontal_slider : bool
    A zoom slider along x.
vertical_slider : bool
    A zoom slider along y.
)";

// Describes two cases for each index. If the index names an existing axis, that axis is reused and
// widened: bounds 0 to 10 joined with 5 to 20 become 0 to 20. If it doesn't, as with index 1 on a
// figure that has only axis 0, the added chart's own axis is appended. Sharing instead of copying
// is part of the contract, since a later change to a shared series or axis is visible through both
// figures.
const char* const kAddDoc = R"(Add another figure's series to this figure

The series of `plot` are appended to this figure's series; they draw on
this figure's axes at the given indices, whose bounds widen to cover the
added chart's, or on the added chart's own axes, appended when an index
names no axis yet. Nothing is copied: the series and axes are shared with
`plot`.

Parameters
----------
plot : Figure
    The figure whose series are added.
serie_name : str
    When given, the name of every added series.
xaxis_idx : int
    Index of the x axis the added series use.
yaxis_idx : int
    Index of the y axis the added series use.
)";

// The None defaults are written out in full because the signature alone would show just None. The
// default buttons are four of the six listed; "lineX" and "lineY" have to be asked for. A change
// to either default in the setter must be repeated here.
const char* const kSetBrushDoc = R"(Set brush config

Parameters
----------
toolbox : list
    Brush buttons shown in the toolbox: "rect", "polygon", "lineX", "lineY",
    "keep", "clear"; None means ["rect", "polygon", "keep", "clear"].
brush_type : str
    Default selection shape: "rect" (rectangle), "polygon", "lineX"
    (horizontal band) or "lineY" (vertical band).
brush_mode : str
    "single" or "multiple".
brush_style : dict
    Style of the selection box; None means
    {"borderWidth": 1, "borderColor": "Black"}.
remove_on_click : bool
    Whether a click removes all selections in "single" mode.
in_brush : dict
    Visual effect of the items inside the selection.
out_of_brush : dict
    Visual effect of the items outside the selection.
)";

// Height and width follow the bar, not the screen: height is its length and width its thickness,
// whatever orient says. A "horizontal" bar with height 200 and width 20 thus runs 200 pixels from
// left to right and is 20 pixels thick.
const char* const kSetVisualmapDoc = R"(Set visualmap config

Parameters
----------
type : str
    "continuous" or "piecewise".
color : list
    Colours of the map.
map_min : float
    Lowest mapped value.
map_max : float
    Highest mapped value.
map_range : list
    Initially selected range.
split_number : int
    Number of pieces; piecewise maps only.
calculable : bool
    Whether the range handles can be dragged.
orient : str
    Direction of the map bar: "vertical" or "horizontal".
left : str
    Distance from the left side of the container.
bottom : str
    Distance from the bottom side.
right : str
    Distance from the right side.
top : str
    Distance from the top side.
height : float
    Length of the map bar in pixels.
width : float
    Thickness of the map bar in pixels.
title : str
    Text shown above the map.
dimension : int
    Data dimension of the series that is mapped.
precision : int
    Decimals of the labels.
)";

// States the contract of the callback: func must accept two arguments, in the order given, and
// return HTML text. Here link_id names the page element that is filled with that text, whereas in
// the figure texts the same name links one chart to another. The trailing underscore of type_
// belongs to the parameter name, so it has to be kept for keyword calls.
const char* const kSetEventDoc = R"(Set event config

The chart reports the event to the local chart server, which calls `func`
with two arguments, the page's input and the stored event record, and shows
the HTML text it returns in the element `link_id`.

Parameters
----------
event_id : str
    Identifier under which the event record is stored; None makes one from
    the clock.
link_id : str
    Identifier of the page element that receives the result.
type_ : str
    Chart event that triggers, such as "click" or "brushselected".
task : str
    Task performed, such as "singleselect" or "doubleselect".
plot_type : str
    Chart type whose elements trigger, such as "bar" or "scatter".
func : callable
    Function run when the event fires.
additional_info : dict
    Further information stored with the event.
)";

// Columns come before rows throughout, both in the grid size and in each cell span. Three figures
// with no grid given yield [1, 3], one column of three rows, which agrees with the default
// positions that stack them one per row. Because the figures are not copied, their axes and series
// are shared with the canvas.
const char* const kSubPlotsDoc = R"(Subplots object

Lays several figures out on one canvas: each figure gets a grid of its own
in its cell of a virtual grid, and its axes and series join this figure.
The figures are taken as they are, not copied.

Parameters
----------
plots : list
    The figures to lay out, each a Figure or a list of series.
subplots_grid : list
    [number of columns, number of rows] of the virtual grid; None means
    [1, len(plots)].
subplots_position : list
    For each figure its cell span in grid units:
    [[column start, column end], [row start, row end]]; None stacks the
    figures top to bottom, one row each.
sharex : Union[str, bool]
    True: all figures share one x range; False or None: none do; "row":
    figures in the same row share; "col": figures in the same column share,
    and only the lowest of them shows its x labels.
sharey : Union[str, bool]
    The same for the y axis; with "row" only the leftmost figure of a row
    shows its y labels.
chart_id : str
    Chart id.
link_id : str
    Id to link another chart.
figsize : tuple
    (width, height) of the canvas in units of 100 pixels.
silent : bool
    Whether the figure stays quiet when the interpreter prints it.
auto_size : bool
    Whether the chart's elements are sized automatically to the container.
)";

// Worked example: five figures with cols = 2 fill three rows, the last one half empty. With
// figsize None the canvas is then 12 wide and 3 * 4.5 = 13.5 high, that is 1200 by 1350 pixels.
const char* const kGridTemplateDoc = R"(Template to generate grid subplot

Places the figures in rows of `cols` columns, left to right and top to
bottom, and returns the SubPlots that lays them out.

Parameters
----------
subplots : list
    The figures to place.
cols : int
    Number of columns.
sharex : bool
    Whether the figures share the x axis.
sharey : bool
    Whether the figures share the y axis.
figsize : tuple
    Size of the canvas; None means 12 wide and 4.5 high per row, in units of
    100 pixels.

Returns
-------
SubPlots
)";

const char* const kSetRadarDoc = R"(Set radar infomation

Parameters
----------
names : Union[list, np.ndarray]
    Names of each axis.
)";

// A bare summary with no parameter section and, unlike the longer texts, no line break at the end,
// so anything appended to it would continue the same line.
const char* const kRenderDoc = "Get dictionary of options for this figure";

// Uses ordinary literals with escaped line breaks in place of a raw one, yet yields the same
// layout. The compiler merges the adjacent pieces without adding anything between them.
const char* const kCheckPropertyDoc =
    "Check property of series\n\nParameters\n----------\nproperty : Property\n"
    "    The object contains information of series\n";

// The docstring of add_hline ("horizontal", "y") and add_vline ("vertical", "x").
std::string mark_line_doc(const char* direction, const char* axis) {
    // Starting from a std::string makes each + append text, where adding two char pointers would
    // not compile. The arguments go in unchecked and must not be null. With "horizontal" and "y"
    // the summary reads "Add one horizontal line to plot"; axis is used twice, as the parameter
    // name "y" and in "on the y axis". The result is returned by value, so a pointer from c_str()
    // is valid only while that string lives.
    return std::string("Add one ") + direction + " line to plot\n\nParameters\n----------\n" + axis +
           " : Union[float, int]\n    Position of the line on the " + axis +
           " axis.\nseries_ind : int\n"
           "    Position of the series that carries the line (0 when unset); also the position of the axis\n"
           "    whose limits are widened.\ncolor : str\n    Line colour.\nline_type : str\n"
           "    Line type, such as \"solid\" (the default) or \"dashed\".\nshow_label : bool\n"
           "    Whether the lines of the series show their value label.\nsilent : bool\n"
           "    Whether the chart ignores mouse events on the line.\n";
}

// The text and distance lists pair up by position: the second entry of left_list belongs to the
// second text. Each literal piece must carry its own "\n" and indent, since merging adjacent
// pieces inserts no separator.
const char* const kAddAnnotationDoc =
    "Add annotations on the figure\n\nParameters\n----------\ntext_list : list\n    Texts to show.\n"
    "left_list : list\n    Distance of each text from the left side of the chart container.\n"
    "top_list : list\n    Distance of each text from the top side.\n"
    "right_list : list\n    Distance of each text from the right side.\n"
    "bottom_list : list\n    Distance of each text from the bottom side.\n"
    "silent : bool\n    Whether the chart ignores mouse events on the texts.\n"
    "fontsize : int\n    Font size of the texts, in pixels.\n";

// The parameter descriptions shared by every axis setter.
std::string axis_param_doc(const char* name) {
    // Built once, on the first call, and reused afterwards; the language makes this initialisation
    // thread-safe. Each value repeats its key as the parameter name and ends with a line break, so
    // results can be strung together in signature order: "show" followed by "lim" gives two
    // complete entries. The values carry no "Parameters" heading, which the caller has to supply.
    // If a key is entered twice, one of the two texts is silently dropped.
    static const std::map<std::string, std::string> kDocs = {
        {"show", "show : bool\n    Whether the axis is shown.\n"},
        {"axis_type", "axis_type : str\n    Axis type, such as \"value\" or \"category\".\n"},
        {"axis_name", "axis_name : str\n    Name of the axis.\n"},
        {"data", "data : Union[list, np.ndarray]\n    Data of the axis (the categories of a category axis).\n"},
        {"fontsize", "fontsize : int\n    Font size of the axis name.\n"},
        {"lim", "lim : Union[list, tuple]\n    Range of the axis as (minimum, maximum).\n"},
        {"boundary_gap", "boundary_gap : bool\n    Whether a gap is left at both ends of the axis.\n"},
        {"inverse", "inverse : bool\n    Whether the y axis runs downwards.\n"},
        {"name_location", "name_location : str\n    Where the axis name stands.\n"},
        {"name_gap", "name_gap : Union[str, int]\n    Gap between the axis name and the axis line.\n"},
        {"axis_label_interval", "axis_label_interval : int\n    Interval between shown labels.\n"},
        {"axis_label_width", "axis_label_width : int\n    Width of a label's text block.\n"},
        {"axis_label_overflow", "axis_label_overflow : str\n    How labels wider than that width are treated.\n"},
        {"axis_label_rotate", "axis_label_rotate : int\n    Rotation of the labels in degrees.\n"},
        {"split_number", "split_number : int\n    Number of segments of the axis.\n"},
        {"split_area_show", "split_area_show : bool\n    Whether split areas are shown.\n"},
        {"split_line_show", "split_line_show : bool\n    Whether split lines are shown.\n"},
        {"axis_tick_align", "axis_tick_align : str\n    Alignment of the ticks with the labels.\n"},
        {"axis_list", "axis_list : list\n    Settings of several axes, one element per axis position.\n"},
        {"ignored", "ignored : bool\n    Whether the axis is left out when the axes of several series are combined.\n"},
    };
    // The name is converted to a std::string for the lookup, so it must not be null. An unknown or
    // misspelled name makes at() throw std::out_of_range instead of giving an empty description;
    // operator[] would not even compile on a const map. The caller receives its own copy and can
    // append to it without touching the table.
    return kDocs.at(name);
}

}  // namespace

}  // namespace vistrel::plot::container
