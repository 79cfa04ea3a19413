// Bar-stem chart: signed horizontal bars, one row per item, with optional
// stems and a second column of row labels on the right.
#include "prelude.hpp"

#include "vistrel/plot/charts/builders.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace vistrel::plot::charts::barstemplot {

namespace {

namespace b = vistrel::plot::charts::builders;
using b::np;
using b::Takes;
using qv::truthy;

// Stems and value labels go by row position, so both hold one entry per row.
const b::ArgumentRules kArguments{"barstemplot",
                                  "row",
                                  {
                                      {.name = "x", .takes = Takes::Points},
                                      {.name = "y", .takes = Takes::Points, .numbers = true, .finite = true},
                                      {.name = "stem_value", .takes = Takes::PerPoint, .numbers = true, .finite = true},
                                      {.name = "value", .takes = Takes::PerPoint},
                                  }};

constexpr const char* kDoc =
    "Draw signed horizontal bars, one row per item, with optional stems.\n\n"
    "Parameters\n----------\n"
    "x : array or list\n    The name of each row.\n"
    "y : array or list\n    The signed length of each row's bar.\n"
    "stem_value : array or list, default None\n    The signed length of each row's stem; None draws no stems.\n"
    "value : array or list, default None\n    A label per row, shown on a right-hand axis.\n"
    "pos_color : str, default '#ff7f0e'\n    The colour of positive bars.\n"
    "neg_color : str, default '#1f77b4'\n    The colour of negative bars.\n"
    "symmetric : bool, default True\n    Make the value range symmetric around 0.\n\n"
    "Returns\n-------\nFigure\n";

constexpr const char* kNonPositiveStem = "#27ae60";
constexpr const char* kPositiveStem = "#e74c3c";

py::object object_type() { return qv::import("builtins").attr("object"); }

// [length, row name] rows: the part of y that `keep` selects, 0 elsewhere.
py::list bar_items(py::handle y, py::handle names, py::object keep) {
    py::object numpy = np();
    py::object parts = numpy.attr("where")(keep, y, 0).attr("reshape")(-1, 1).attr("astype")(object_type());
    py::object rows = numpy.attr("hstack")(py::make_tuple(
        parts, py::reinterpret_borrow<py::object>(names).attr("reshape")(-1, 1).attr("astype")(object_type())));
    return rows.attr("tolist")();
}

py::list stem(long row, py::handle length) {
    py::list start, end, points;
    start.append(py::int_(0));
    start.append(py::int_(row));
    end.append(length);
    end.append(py::int_(row));
    points.append(start);
    points.append(end);
    return points;
}

// Python's round(v, 6) of a float.
double round6(double v) { return qv::import("builtins").attr("round")(v, 6).cast<double>(); }

py::object barstemplot(qv::Args& a) {
    b::check_arguments(kArguments, a);
    py::object numpy = np();
    py::list inputs;
    for (const char* name : {"x", "y", "stem_value", "value"}) inputs.append(a[name]);
    py::list checked = qv::import_from("vistrel.plot.charts.utils", "check_input")(inputs);
    py::object x = checked[0], y = checked[1], stems = checked[2], value = checked[3];

    py::object bar_series = qv::import_from("vistrel.plot.src.series.barseries", "BarSeries");
    py::list names = x.attr("tolist")();
    py::list series;
    series.append(bar_series("data"_a = bar_items(y, x, qv::rich_compare(y, py::int_(0), Py_LT)), "name_"_a = "effect",
                             "stack"_a = "total", "color"_a = a["neg_color"], "x_value"_a = names));
    series.append(bar_series("data"_a = bar_items(y, x, qv::rich_compare(y, py::int_(0), Py_GT)), "name_"_a = "effect",
                             "stack"_a = "total", "color"_a = a["pos_color"], "x_value"_a = names));

    // The smallest and largest of y, NaN left out (NaN when y holds no number).
    py::object y_floats = numpy.attr("asarray")(y, "dtype"_a = "float64");
    const double y_min = numpy.attr("fmin").attr("reduce")(y_floats).cast<double>();
    const double y_max = numpy.attr("fmax").attr("reduce")(y_floats).cast<double>();
    double lo, hi;
    if (!stems.is_none()) {
        py::object line_series = qv::import_from("vistrel.plot.src.series.lineseries", "LineSeries");
        std::vector<double> non_positive, positive;
        long row = 0;
        for (auto s : stems.attr("tolist")()) {
            py::object length = py::reinterpret_borrow<py::object>(s);
            const bool above = length > py::int_(0);
            py::object low_part = above ? py::object(py::int_(0)) : length;
            py::object high_part = above ? length : py::object(py::int_(0));
            non_positive.push_back(low_part.cast<double>());
            positive.push_back(high_part.cast<double>());
            series.append(
                line_series("data"_a = stem(row, low_part), "name_"_a = "weight", "color"_a = kNonPositiveStem));
            series.append(
                line_series("data"_a = stem(row, high_part), "name_"_a = "weight", "color"_a = kPositiveStem));
            ++row;
        }
        auto smallest = [](const std::vector<double>& v) {
            double m = NAN;
            for (double d : v)
                if (!std::isnan(d) && (std::isnan(m) || d < m)) m = d;
            return m;
        };
        auto largest = [](const std::vector<double>& v) {
            double m = NAN;
            for (double d : v)
                if (!std::isnan(d) && (std::isnan(m) || d > m)) m = d;
            return m;
        };
        const double stem_min = smallest(non_positive), stem_max = largest(positive);
        lo = round6((std::isnan(stem_min) ? y_min : std::min(stem_min, y_min)) * 1.1);
        hi = round6((std::isnan(stem_max) ? y_max : std::max(stem_max, y_max)) * 1.1);
    } else {
        py::tuple lim = b::plot_utils("auto_lim")(y);
        // auto_lim gives no limits for a y without any number
        lo = lim[0].is_none() ? NAN : lim[0].cast<double>();
        hi = lim[1].is_none() ? NAN : lim[1].cast<double>();
    }
    if (std::isnan(lo) || std::isnan(hi))
        b::refuse(PyExc_ValueError, "barstemplot",
                  std::string(stems.is_none() ? "y holds" : "y and stem_value hold") +
                      " no number to scale the axis by (every value is NaN); pass at least one bar or stem "
                      "length.");
    if (truthy(a["symmetric"])) {
        const double m = std::max(std::fabs(lo), std::fabs(hi));
        lo = -m;
        hi = m;
    }

    py::object fig = qv::import_from("vistrel.plot.container", "Figure")("series"_a = series);
    fig.attr("set_xaxis")("axis_type"_a = "value", "lim"_a = py::make_tuple(lo, hi));
    fig.attr("set_yaxis")("axis_type"_a = "category", "data"_a = names, "axis_label_overflow"_a = "none",
                          "axis_label_width"_a = 80);
    py::object deepcopy = qv::import_from("copy", "deepcopy");
    if (!value.is_none()) {
        py::object rows_axis = deepcopy(fig.attr("yAxis"));
        py::object labels = value;
        if (truthy(qv::import("pandas.api.types").attr("is_float_dtype")(value.attr("dtype"))))
            labels = b::plot_utils("auto_round")(value, 4);
        fig.attr("set_yaxis")("axis_type"_a = "category", "data"_a = labels.attr("tolist")(), "axis_name"_a = "",
                              "axis_label_width"_a = 120);
        py::object values_axis = deepcopy(fig.attr("yAxis"));
        fig.attr("yAxis") = rows_axis + values_axis;
    }
    return fig;
}

}  // namespace

QV_MODULE("vistrel.plot.charts.barstemplot") {
    m.def("barstemplot",
          "x: Union[np.ndarray, list], y: Union[np.ndarray, list], stem_value: Union[np.ndarray, list] = None, "
          "value: Union[np.ndarray, list] = None, pos_color: str = '#ff7f0e', neg_color: str = '#1f77b4', "
          "symmetric: bool = True -> Figure",
          barstemplot, kDoc);
}

}  // namespace vistrel::plot::charts::barstemplot
