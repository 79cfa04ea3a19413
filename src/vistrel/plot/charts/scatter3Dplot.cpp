// The 3-D scatter chart: one point series per label group, with sampling,
// jitter, a colour scale, tooltips and, on request, a floating text label
// per group with a leader line back to the group's centre.
#include "prelude.hpp"

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "vistrel/plot/charts/builders.hpp"
#include "vistrel/plot/charts/point_sampling.hpp"

namespace vistrel::plot::charts::scatter3Dplot {

namespace {

namespace b = vistrel::plot::charts::builders;
using b::np;
using b::Takes;

// Turns per-point inputs into one 3-D point series per group, plus a label anchor and leader line
// per group when labels are shown. The per-point arrays travel together in Points through
// conversion, jitter, text cleaning and sampling, in that order; whatever follows (limits, groups,
// statistics, colour range) describes the points that are left. A shared meta_info dictionary
// carries the axis limits and label statistics: it must be filled before label_position reads it
// in the group loop, and it finally goes to the figure.
const b::ArgumentRules kArguments{
    "scatter3Dplot",
    "point",
    {
        {.name = "x", .takes = Takes::Points, .finite = true, .empty_ok = true},
        {.name = "y", .takes = Takes::Points, .finite = true},
        {.name = "z", .takes = Takes::Points, .finite = true},
        {.name = "label", .takes = Takes::Labels},
        {.name = "label_order", .takes = Takes::Sequence},
        {.name = "samples_color", .takes = Takes::PerPoint, .numbers = true, .finite = true},
        {.name = "custom_tooltip", .takes = Takes::PerPoint},
        {.name = "opacity", .takes = Takes::Number, .optional = true, .or_per_point = true, .low = 0, .high = 1},
        {.name = "symbol_size", .takes = Takes::Number, .low = 0},
        {.name = "sampling",
         .takes = Takes::Tool,
         .optional = true,
         .flag_ok = true,
         .method = "sample",
         .what = "True (the default sampler), False (every point) or a sampler, an object with a sample method"},
        {.name = "label_distance_ratio", .takes = Takes::Number, .optional = true},
        {.name = "jitter_x", .takes = Takes::Tool, .optional = true, .method = "jitter"},
        {.name = "jitter_y", .takes = Takes::Tool, .optional = true, .method = "jitter"},
        {.name = "jitter_z", .takes = Takes::Tool, .optional = true, .method = "jitter"},
    }};

// More points than this make every point series silent (no mouse events).
constexpr long kSilentAbove = 5000;

// Label placement tries the ratios 0, 0.05, ..., 1.95 of mean_dist.
constexpr int kRatioSteps = 40;
constexpr double kRatioStep = 0.05;

using Point = std::array<double, 3>;
// Index k means the same axis here, in Point and in the limits array; the letter also completes
// the "lim_" keys and the error texts.
const char* const kAxes[] = {"x", "y", "z"};

double mean_of(py::handle values) { return py::cast<double>(np().attr("mean")(values)); }

// The "mean_" keys exist only once add_label_statistics has run, so that call has to come before
// any label is placed.
double entry(py::handle meta_info, const std::string& key) { return py::cast<double>(meta_info[py::str(key)]); }

// The axis limits of coordinate k; (None, None) when the coordinate is not
// numeric, where no label can be placed.
std::array<double, 2> limits(py::handle meta_info, int k) {
    py::object lim = meta_info[py::str(std::string("lim_") + kAxes[k])];
    py::object low = lim[py::int_(0)], high = lim[py::int_(1)];
    if (low.is_none() || high.is_none())
        qv::raise(PyExc_TypeError, std::string("scatter3Dplot: the ") + kAxes[k] +
                                       " coordinates have no numeric limits (lim_" + kAxes[k] +
                                       " is (None, None)), so group labels cannot be placed; pass numeric "
                                       "coordinates or show_label=False.");
    return {py::cast<double>(low), py::cast<double>(high)};
}

// The position on the ray from the overall centre o through the group
// centre c, r * mean_dist beyond c.
Point along_ray(const Point& c, const Point& o, double dist_ratio, double r) {
    // Since dist_ratio is the centre's distance divided by mean_dist, (c - o) / dist_ratio is a
    // step of length mean_dist. With o at 0, c at x = 3 and mean_dist 2, dist_ratio is 1.5 and the
    // step is 2, so r = 0.5 gives x = 4. dist_ratio must not be zero; label_position returns
    // before that case.
    Point p;
    for (int k = 0; k < 3; ++k) p[k] = c[k] + ((c[k] - o[k]) / dist_ratio) * r;
    return p;
}

// Counts coordinates beyond their limits, from 0 to 3. A point exactly on a limit is still inside.
int outside_count(const Point& p, const std::array<std::array<double, 2>, 3>& lims) {
    int count = 0;
    for (int k = 0; k < 3; ++k)
        if (lims[k][0] - p[k] > 0 || p[k] - lims[k][1] > 0) ++count;
    return count;
}

py::tuple as_tuple(const Point& p) { return py::make_tuple(p[0], p[1], p[2]); }

// Where a group's label sits. A group whose centre is the overall centre
// (always the case for the only group of a chart) has no direction to move
// along: its label stays at its centre.
py::tuple label_position(py::handle tmp_x, py::handle tmp_y, py::handle tmp_z, py::handle meta_info,
                         py::handle label_distance_ratio) {
    const Point c{mean_of(tmp_x), mean_of(tmp_y), mean_of(tmp_z)};
    const Point o{entry(meta_info, "mean_x"), entry(meta_info, "mean_y"), entry(meta_info, "mean_z")};
    std::array<std::array<double, 2>, 3> lims;
    // Limits are read before either early return, so non-numeric limits raise even when a fixed
    // ratio is given or the label stays at its centre.
    for (int k = 0; k < 3; ++k) lims[k] = limits(meta_info, k);
    const double dist =
        std::sqrt((c[0] - o[0]) * (c[0] - o[0]) + (c[1] - o[1]) * (c[1] - o[1]) + (c[2] - o[2]) * (c[2] - o[2]));
    const double dist_ratio = dist / entry(meta_info, "mean_dist");
    // A lone group at the overall centre gives 0 / 0, which is nan; a central group among others
    // gives 0. Both would break the division in along_ray, so both stop here.
    if (!std::isfinite(dist_ratio) || dist_ratio == 0) return as_tuple(c);

    // A fixed ratio skips the search and ignores the axis box. Zero leaves the label on the
    // group's centre, and a negative ratio moves it towards the overall centre.
    if (!label_distance_ratio.is_none())
        return as_tuple(along_ray(c, o, dist_ratio, py::cast<double>(label_distance_ratio)));
    Point p = c;
    for (int i = 0; i < kRatioSteps; ++i) {
        // The walk starts at the group's centre and stops at the first ratio where exactly one
        // coordinate is past its limits. With o at 0, c at x = 3, mean_dist 2 and an upper x limit
        // of 3.5, ratio 0.25 gives 3.5, still inside, and 0.3 gives 3.6, which ends the search. If
        // no ratio qualifies, p keeps the last try, 1.95 * mean_dist beyond the centre.
        p = along_ray(c, o, dist_ratio, kRatioStep * i);
        if (outside_count(p, lims) == 1) break;  // just left the box on one side
    }
    return as_tuple(p);
}

// The per-point inputs after conversion, jitter, cleaning and sampling.
struct Points {
    // Entry i of each field belongs to the same point, so a step that drops or reorders points
    // must do so in all of them. samples_color and tooltip may be None; opacity is expanded to
    // per-point values before it is stored.
    py::object x, y, z, labels, samples_color, tooltip, opacity;
    bool without_name;
};

// Fills in the label and opacity defaults against the length of x, then has all seven inputs
// checked in one call.
Points converted_points(qv::Args& a) {
    py::tuple named = b::chart_utils("initialize_label")(a["x"], a["label"]);
    py::object opacity =
        b::chart_utils("initialize_opacity")(a["x"], "opacity"_a = a["opacity"], "opacity_default"_a = 1.0);
    py::list inputs;
    // The order of this list fixes what checked[0] to checked[6] mean below; an input added in the
    // middle shifts the rest.
    for (py::handle v :
         {a["x"], a["y"], a["z"], py::object(named[0]), a["samples_color"], a["custom_tooltip"], opacity})
        inputs.append(v);
    py::list checked = b::chart_utils("check_input")(inputs);
    py::object numpy = np();
    // Coordinates and opacity become arrays so that masks can index them. Labels, colour values
    // and tooltips are stored as checked, because asarray would wrap a None in an array and the
    // later is_none tests would no longer see it.
    Points p{numpy.attr("asarray")(checked[0]),
             numpy.attr("asarray")(checked[1]),
             numpy.attr("asarray")(checked[2]),
             checked[3],
             checked[4],
             checked[5],
             numpy.attr("asarray")(checked[6]),
             b::truthy(named[1])};
    return p;
}

// Jitter runs on the full set of points, before sampling and before the limits are taken, so the
// axis limits cover the displaced positions.
void apply_jitter(Points& p, qv::Args& a) {
    if (!a.is_none("jitter_x")) p.x = a["jitter_x"].attr("jitter")(p.x);
    if (!a.is_none("jitter_y")) p.y = a["jitter_y"].attr("jitter")(p.y);
    if (!a.is_none("jitter_z")) p.z = a["jitter_z"].attr("jitter")(p.z);
}

// Quotes that would end the page's script literals become apostrophes;
// clean_texts builds new arrays, so the caller's own stay as they were.
void clean_texts(Points& p, bool show_label) {
    // Labels are cleaned before groups are formed, so the group names and the masks built from
    // them compare against the same cleaned texts.
    if (show_label) p.labels = b::clean_texts(p.labels);
    if (!p.tooltip.is_none()) p.tooltip = b::clean_texts(p.tooltip);
}

// The sampler picks among the row numbers, and every per-point input
// follows the rows it keeps, in the order it returns them. The default
// sampler draws from its own seeded generator: the same points on every
// call, numpy's global stream untouched.
void sample_points(Points& p, py::handle sampling) {
    // kept holds integer row numbers, not a mask, so the sampler's order carries over. "random"
    // replaces the helper's default method and matters only when sampling is True.
    py::object kept = point_sampling::kept_rows(sampling, b::length(p.x), "random");
    if (kept.is_none()) return;
    py::object numpy = np();
    // The loop covers each per-point field of Points; a new one must be added here, or its entries
    // would no longer line up with the kept points. asarray lets inputs still held as lists take
    // an index array.
    for (py::object* v : {&p.x, &p.y, &p.z, &p.labels, &p.opacity, &p.tooltip, &p.samples_color})
        if (!v->is_none()) *v = numpy.attr("asarray")(*v)[kept];
}

// Label placement measures distances, so it needs numbers on all three axes.
void require_numeric_coordinates(const Points& p) {
    const py::object* coordinates[] = {&p.x, &p.y, &p.z};
    for (int k = 0; k < 3; ++k) {
        try {
            // The conversion is only a trial: its result is dropped and the coordinates keep their
            // own type.
            np().attr("asarray")(*coordinates[k], "dtype"_a = "float64");
        } catch (py::error_already_set& e) {
            // Only these two errors mean that the values are not numbers; anything else is passed
            // on unchanged.
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
            qv::raise_from(e, PyExc_TypeError,
                           std::string("scatter3Dplot: show_label places each group's label by its distance from the "
                                       "centre, which needs numbers, but ") +
                               kAxes[k] + " holds values that are not; pass numeric coordinates or show_label=False.");
        }
    }
}

// The overall centre and the mean distance of the group centres from it.
void add_label_statistics(py::dict& meta_info, const Points& p, py::handle groups) {
    // The check comes before the first mean, so text coordinates raise the explained error rather
    // than one from numpy's mean.
    require_numeric_coordinates(p);
    // This centre is the mean over all points, not over group centres, so large groups pull it
    // towards them.
    const Point o{mean_of(p.x), mean_of(p.y), mean_of(p.z)};
    double total = 0;
    py::ssize_t count = 0;
    for (py::handle g : groups) {
        py::object mask = b::label_mask(p.labels, g);
        const Point c{mean_of(p.x[mask]), mean_of(p.y[mask]), mean_of(p.z[mask])};
        // For one point at x = 0 and three at x = 4 the overall centre is x = 3, the two group
        // centres lie 3 and 1 away, and mean_dist becomes 2. Each group counts once here, whatever
        // its size.
        total +=
            std::sqrt((c[0] - o[0]) * (c[0] - o[0]) + (c[1] - o[1]) * (c[1] - o[1]) + (c[2] - o[2]) * (c[2] - o[2]));
        ++count;
    }
    meta_info["mean_x"] = o[0];
    meta_info["mean_y"] = o[1];
    meta_info["mean_z"] = o[2];
    meta_info["mean_dist"] = total / static_cast<double>(count);
}

py::dict no_label_emphasis() { return py::dict("label"_a = py::dict("show"_a = false)); }

// A group's point series: its points ordered by x, each row x, y, z, then
// its tooltip and its colour value when given.
py::object point_series(const Points& p, py::handle mask, qv::Args& a, bool silent, py::handle name, py::handle color) {
    py::object numpy = np();
    // order holds positions within the masked group, so it may only be applied after the mask. The
    // stable sort keeps points with equal x in their incoming order.
    py::object order = numpy.attr("argsort")(p.x[mask], "kind"_a = "stable");
    auto column = [&](py::handle values) -> py::list {
        // Mask first, then order: for x = 5, 1, 3 and a mask keeping the first and last, the
        // masked values are 5, 3, order is 1, 0 and the column is 3, 5. Sending each column
        // through here keeps a point's values together.
        return numpy.attr("asarray")(values)[mask][order].attr("tolist")();
    };
    // The push order sets each value's place in a row: a tooltip takes index 3, and the colour
    // value comes last, at index 4 with a tooltip and at 3 without.
    std::vector<py::list> columns{column(p.x), column(p.y), column(p.z)};
    if (!p.tooltip.is_none()) columns.push_back(column(p.tooltip));
    if (!p.samples_color.is_none()) columns.push_back(column(p.samples_color));
    py::dict kw;
    kw["symbolSize"] = b::plain(a["symbol_size"]);
    kw["symbol"] = a["symbol"];
    // Opacity travels beside the columns rather than as one of them, but passes through the same
    // mask and order, so it stays with its point.
    kw["data"] = b::data_items(columns, column(p.opacity));
    kw["silent"] = silent;
    kw["name_"] = name;
    kw["emphasis"] = no_label_emphasis();
    kw["legendHoverLink"] = false;
    kw["color"] = color;
    return b::call_kw(b::series_class("Scatter3DSeries"), kw);
}

py::dict value_row(double x, double y, double z) {
    py::list value;
    value.append(x);
    value.append(y);
    value.append(z);
    return py::dict("value"_a = value);
}

// The floating label of a group and its leader line back to the centre.
void add_group_label(py::list& series, const Points& p, py::handle mask, py::handle meta_info, qv::Args& a,
                     py::handle name, py::handle color) {
    // These are the group's points after jitter and sampling, so the leader line ends at the
    // centre of the points actually drawn.
    py::object gx = p.x[mask], gy = p.y[mask], gz = p.z[mask];
    py::tuple pos = label_position(gx, gy, gz, meta_info, a["label_distance_ratio"]);
    // The trailing underscore in py_ keeps the variable from hiding the py namespace.
    const double px = py::cast<double>(pos[0]), py_ = py::cast<double>(pos[1]), pz = py::cast<double>(pos[2]);
    py::list anchor;
    anchor.append(value_row(px, py_, pz));
    py::dict kw;
    // The anchor is a one-point series that exists to carry the text, so its symbol is kept tiny.
    // It shares name and colour with the group's points and its leader line.
    kw["symbolSize"] = 1;
    kw["symbol"] = a["symbol"];
    kw["data"] = anchor;
    kw["name_"] = name;
    kw["emphasis"] = no_label_emphasis();
    kw["legendHoverLink"] = false;
    kw["color"] = color;
    // The formatter is the group's name itself; a name wider than 200 is broken onto further lines
    // instead of running on.
    kw["label"] =
        py::dict("show"_a = true, "formatter"_a = name, "fontSize"_a = 12, "width"_a = 200, "overflow"_a = "break");
    series.append(b::call_kw(b::series_class("Scatter3DSeries"), kw));
    py::list line;
    // The line runs from the label to the group's centre. When label_position leaves the label at
    // the centre, both ends coincide and the line has no length.
    line.append(value_row(px, py_, pz));
    line.append(value_row(mean_of(gx), mean_of(gy), mean_of(gz)));
    series.append(b::series_class("Line3DSeries")("data"_a = line, "name_"_a = name, "color"_a = color));
}

py::object scatter3Dplot(qv::Args& a) {
    b::check_arguments(kArguments, a);
    const bool show_label = b::truthy(a["show_label"]);
    py::object color = a["color"];
    Points p = converted_points(a);
    apply_jitter(p, a);
    clean_texts(p, show_label);
    sample_points(p, a["sampling"]);

    // Limits are taken from the jittered and sampled coordinates, so the box that the label search
    // tries to leave is the box of the points shown.
    py::object auto_lim = b::plot_utils("auto_lim");
    py::dict meta_info;
    meta_info["lim_x"] = auto_lim(p.x);
    meta_info["lim_y"] = auto_lim(p.y);
    meta_info["lim_z"] = auto_lim(p.z);
    py::object groups = b::chart_utils("get_unique_label")(p.labels, a["label_order"]);
    // The setter is told how many groups there are and is asked for a colour only when one was
    // passed; otherwise each series gets None.
    py::object setter = b::chart_utils("ColorSetter")("color"_a = color, "valid_length"_a = b::length(groups));
    // This has to precede the loop: placing the first label already needs the mean distance over
    // all groups.
    if (show_label) add_label_statistics(meta_info, p, groups);
    // The count is taken after sampling, so 20000 points thinned to 500 still react to the mouse.
    // Exactly 5000 points do too; 5001 do not.
    const bool silent = b::length(p.x) > kSilentAbove;

    py::list series;
    // idx follows the order of groups, so a list of colours is matched to label_order when one is
    // given.
    py::ssize_t idx = 0;
    for (py::handle g : groups) {
        py::object name = b::series_name(p.without_name, g);
        py::object group_color =
            color.is_none() ? py::object(py::none()) : py::object(setter.attr("get_color")("label_idx"_a = idx));
        py::object mask = b::label_mask(p.labels, g);
        series.append(point_series(p, mask, a, silent, name, group_color));
        if (show_label) add_group_label(series, p, mask, meta_info, a, name, group_color);
        ++idx;
    }

    py::object fig = b::figure_class("Figure3D")("series"_a = series, "meta_info"_a = meta_info);
    if (!p.samples_color.is_none()) {
        // The colour scale spans the values left after sampling, so a dropped extreme does not
        // stretch it.
        py::tuple range = b::colour_range("scatter3Dplot", p.samples_color);
        fig.attr("set_visualmap")("map_min"_a = range[0], "map_max"_a = range[1]);
    }
    if (!p.tooltip.is_none()) fig.attr("set_tooltip")("custom_tooltip"_a = true);
    return fig;
}

constexpr const char* kDoc = R"(3-D scatter chart.

Parameters
----------
x, y, z : np.ndarray or list
    Coordinates of each point.
label : np.ndarray, list or str, default None
    Group of each point (one text puts every point in one group); one
    series per group.
label_order : np.ndarray or list, default None
    Order of the groups; it must hold exactly the distinct labels.
symbol_size : int, default 10
    Symbol size of the points.
symbol : str, default "circle"
    Symbol shape of the points and the label anchors.
color : str or list, default None
    One colour for every group, or one colour per group.
samples_color : np.ndarray or list, default None
    Each point's value on a continuous colour scale.
opacity : float, list or np.ndarray, default 1.0
    Opacity of every point, or one per point.
sampling : bool or sampler, default False
    True keeps max(min(100, n), min(500, 0.1 n)) points, the same ones on
    every call; a sampler object is used as given.
show_label : bool, default False
    Draw each group's name outside its cloud, on the ray from the centre of
    all points through the group's centre, with a leader line back.
label_distance_ratio : float, default None
    Distance of the labels beyond their group's centre, in units of the
    mean distance of the group centres from the overall centre; None
    searches the distance at which a label just leaves the axis box.
custom_tooltip : np.ndarray or list, default None
    Tooltip text of each point.
jitter_x, jitter_y, jitter_z : Jitter, default None
    Random displacement of each coordinate.

Returns
-------
Figure3D
    Its meta_info holds the axis limits "lim_x", "lim_y", "lim_z" and, with
    show_label, "mean_x", "mean_y", "mean_z" and "mean_dist".
)";

}  // namespace

QV_MODULE("vistrel.plot.charts.scatter3Dplot") {
    m.def("scatter3Dplot",
          "x: Union[np.ndarray, list], y: Union[np.ndarray, list], z: Union[np.ndarray, list], "
          "label: Union[np.ndarray, list, str] = None, label_order: Union[np.ndarray, list] = None, "
          "symbol_size: int = 10, symbol: str = 'circle', color: Union[str, list] = None, "
          "samples_color: Union[np.ndarray, list] = None, opacity: Union[float, list, np.ndarray] = 1.0, "
          "sampling: bool = False, show_label: bool = False, label_distance_ratio: float = None, "
          "custom_tooltip: Union[np.ndarray, list] = None, jitter_x: Jitter = None, jitter_y: Jitter = None, "
          "jitter_z: Jitter = None -> Figure3D",
          scatter3Dplot, kDoc);
    // Makes label placement callable on its own from Python. The caller supplies meta_info with
    // the "lim_", "mean_x", "mean_y", "mean_z" and "mean_dist" entries that scatter3Dplot
    // otherwise fills in, and gets back an (x, y, z) tuple.
    m.def("_get_label_pos", "tmp_x, tmp_y, tmp_z, meta_info, label_distance_ratio", [](qv::Args& a) {
        return label_position(a["tmp_x"], a["tmp_y"], a["tmp_z"], a["meta_info"], a["label_distance_ratio"]);
    });
}

}  // namespace vistrel::plot::charts::scatter3Dplot
