// The density curve: the Gaussian kernel density of a sample as one smooth
// line per label group, with optional mean marks and point strips.
#include "prelude.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "vistrel/plot/charts/builders.hpp"

namespace vistrel::plot::charts::kdeplot {

namespace b = vistrel::plot::charts::builders;
using b::np;
using b::Takes;

namespace {

// Text in x and too few distinct values are refused by the builder's own
// steps; y is accepted and ignored.
const b::ArgumentRules kArguments{"kdeplot",
                                  "point",
                                  {
                                      {.name = "x", .takes = Takes::Points, .finite = true, .empty_ok = true},
                                      {.name = "label", .takes = Takes::Labels},
                                      {.name = "label_order", .takes = Takes::Sequence},
                                      {.name = "scatter_offset", .takes = Takes::Number},
                                  }};

// Whether the array holds text: a text element type, or generic objects
// among which is a text.
bool holds_text(py::handle arr) {
    std::string kind = py::str(arr.attr("dtype").attr("kind"));
    if (kind == "U" || kind == "S") return true;
    if (kind != "O") return false;
    for (py::handle v : arr.attr("ravel")().attr("tolist")())
        if (PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr())) return true;
    return false;
}

py::dict copy_or_none(py::handle style, bool& is_none) {
    is_none = style.is_none();
    if (is_none) return py::dict();
    return b::steal_checked(PyDict_Copy(style.ptr()));
}

py::object kdeplot(qv::Args& a) {
    b::check_arguments(kArguments, a);
    py::object numpy = np();
    b::LabelledInputs in = b::labelled_inputs(a["x"], a["y"], a["label"]);
    py::object x = numpy.attr("asarray")(in.x);
    py::object labels = numpy.attr("asarray")(in.labels);
    const bool without_name = in.without_name;

    if (holds_text(x)) qv::raise(PyExc_ValueError, "Not support string value");
    x = x.attr("astype")("float64");
    const py::ssize_t n = b::length(x);

    // Everything below sees the sample sorted ascending, missing values last.
    py::object order = numpy.attr("argsort")(x);
    x = x[order];
    labels = labels[order];

    py::object finite = x[b::not_nan(x)];
    if (b::length(numpy.attr("unique")(finite)) < 2)
        qv::raise(PyExc_ValueError,
                  "kdeplot needs at least two distinct non-missing values in x to estimate a density; got " +
                      std::to_string(b::length(numpy.attr("unique")(finite))) + ".");

    py::object gaussian_kde = qv::import_from("scipy.stats", "gaussian_kde");
    py::object overall = gaussian_kde(finite);
    const double h = std::sqrt(numpy.attr("squeeze")(overall.attr("covariance")).cast<double>());
    double lowest = numpy.attr("nanmin")(x).cast<double>() - 3.0 * h;
    double uppest = numpy.attr("nanmax")(x).cast<double>() + 3.0 * h;

    py::object unique_label = b::chart_utils("get_unique_label")(labels, a["label_order"]);
    const py::ssize_t groups = b::length(unique_label);
    py::object setter = b::chart_utils("ColorSetter")("color"_a = a["color"], "valid_length"_a = py::int_(groups));
    py::object area = b::chart_utils("StyleSetter")
                          .attr("get_kde_style")("fill_area"_a = a["fill_area"], "unique_label"_a = unique_label);

    py::object line_series = b::series_class("LineSeries");
    py::object density_curve = qv::import_from("vistrel.calculation.utils", "calculate_density_curve");
    const bool common_norm = b::truthy(a["common_norm"]);
    const bool with_mean = b::truthy(a["mean"]);
    const bool with_scatter = b::truthy(a["scatter"]);
    py::list series;
    py::list names = unique_label.attr("tolist")();
    for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(py::len(names)); ++i) {
        py::object L = names[i];
        py::object name = b::series_name(without_name, L);
        py::object group_color = setter.attr("get_color")(py::int_(i));
        py::object values = x[b::label_mask(labels, L)];
        py::object present = values[b::not_nan(values)];
        py::list distinct = numpy.attr("unique")(present).attr("tolist")();

        // A group without any value to place draws nothing.
        if (py::len(distinct) == 0) continue;
        if (py::len(distinct) == 1) {
            py::list data;
            for (int k = 0; k < 2; ++k) {
                py::list point;
                point.append(distinct[0]);
                point.append(py::int_(0));
                data.append(point);
            }
            py::dict kw;
            kw["data"] = data;
            kw["name_"] = name;
            kw["color"] = group_color;
            series.append(b::call_kw(line_series, kw));
            continue;
        }

        const double weight = common_norm ? double(b::length(values)) / double(n) : 1.0;
        py::tuple curve = density_curve(values, "value", "weight"_a = weight);
        py::tuple ends = curve[1];
        lowest = std::min(lowest, ends[0].cast<double>());
        uppest = std::max(uppest, ends[1].cast<double>());

        bool no_area = false;
        py::dict area_copy = copy_or_none(area, no_area);
        py::dict kw;
        kw["data"] = curve[0];
        kw["name_"] = name;
        kw["smooth"] = true;
        kw["symbol"] = "none";
        kw["areaStyle"] = no_area ? py::object(py::none()) : py::object(area_copy);
        kw["xlim"] = py::make_tuple(lowest, uppest);
        kw["emphasis"] = py::dict("focus"_a = "series");
        kw["tooltip_trigger"] = "item";
        kw["color"] = group_color;
        series.append(b::call_kw(line_series, kw));

        if (with_mean) {
            const double m = numpy.attr("mean")(present).cast<double>();
            py::list at;
            at.append(m);
            const double height = py::float_(curve[2](at)[py::int_(0)]).cast<double>() * weight;
            py::list foot, top, data;
            foot.append(m);
            foot.append(0.0);
            top.append(m);
            top.append(height);
            data.append(foot);
            data.append(top);
            py::dict mean_kw;
            mean_kw["data"] = data;
            mean_kw["name_"] = name;
            mean_kw["symbol"] = "none";
            mean_kw["tooltip"] = py::dict("show"_a = false);
            mean_kw["lineStyle"] = py::dict("type"_a = "dashed");
            mean_kw["color"] = group_color;
            series.append(b::call_kw(line_series, mean_kw));
        }

        if (with_scatter) {
            // The strip holds the group's placed values: a missing value has
            // no position on the axis.
            py::list heights;
            for (py::ssize_t k = 0; k < b::length(present); ++k) heights.append(a["scatter_offset"]);
            py::object jitter = qv::import_from("vistrel.calculation.utils", "Jitter")("width"_a = 1.0);
            py::object sampler = qv::import_from("vistrel.calculation.sampler", "Sampler")(0.1, "sample_min"_a = 50,
                                                                                           "sample_max"_a = 50);
            py::object strip = qv::import_from("vistrel.plot.charts.scatterplot", "scatterplot")(
                "x"_a = present, "y"_a = heights, "jitter_y"_a = jitter, "symbol_size"_a = 5, "sampling"_a = sampler,
                "opacity"_a = 1);
            py::object first = strip.attr("series")[py::int_(0)];
            first.attr("name") = name;
            series.append(first);
        }
    }
    return b::figure_class()("series"_a = series);
}

}  // namespace

QV_MODULE("vistrel.plot.charts.kdeplot") {
    m.def("kdeplot",
          "x: Union[list, np.ndarray], y: Union[list, np.ndarray] = None, label: Union[list, np.ndarray, str] = None, "
          "label_order: Union[list, np.ndarray] = None, color: Union[str, list] = None, common_norm: bool = True, "
          "fill_area: bool = True, scatter: bool = False, scatter_offset: float = 0.02, mean: bool = False -> Figure",
          kdeplot,
          R"(Kernel density plot

Parameters
----------
x : Union[list, np.ndarray]
    The sample; numeric.
y : Union[list, np.ndarray]
    Accepted and ignored.
label : Union[list, np.ndarray, str]
    Group of each value of x, or one text naming the whole sample.
label_order : Union[list, np.ndarray]
    Order of the groups; None orders them by their smallest value.
color : Union[str, list]
    One colour for every group, or one colour per group.
common_norm : bool
    Scale each group's curve by its share of the observations.
fill_area : bool
    Fill the area under the curves.
scatter : bool
    Add a strip of each group's points just above the x axis.
scatter_offset : float
    Height of the strip on the y axis.
mean : bool
    Add a dashed vertical mark at each group's mean.

Returns
-------
Figure
)");
}

}  // namespace vistrel::plot::charts::kdeplot
