// Box plot: the five-number summary of the values of each category, one
// box series per label, with that label's outliers as marks.
#include "prelude.hpp"

#include "vistrel/plot/charts/builders.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace vistrel::plot::charts::boxplot {

namespace {

namespace b = vistrel::plot::charts::builders;
using b::np;
using b::Takes;
using qv::truthy;

// orient is "horizontal" or "vertical": a misspelt one is refused rather
// than drawn vertically.
const b::ArgumentRules kArguments{
    "boxplot",
    "point",
    {
        {.name = "x", .takes = Takes::Points},
        {.name = "y", .takes = Takes::Points, .optional = true, .numbers = true, .finite = true},
        {.name = "order", .takes = Takes::Sequence},
        {.name = "label", .takes = Takes::Labels},
        {.name = "label_order", .takes = Takes::Sequence},
        {.name = "orient", .takes = Takes::Choice, .choices = {"horizontal", "vertical"}},
    }};
// Without y, x holds the values themselves.
const b::ArgumentRules kValuesInX{
    "boxplot",
    "point",
    {{.name = "x",
      .takes = Takes::Points,
      .numbers = true,
      .finite = true,
      .what = "numbers when y is None (x then holds the values themselves), NaN for a missing one"}}};

// The sorted distinct categories of x and each point's position among them.
// numpy's unique cannot order text mixed with a missing category (a tuning
// grid such as ["a", None], whose None arrives here as NaN); such categories
// are ordered by their text, the missing one last.
std::pair<py::list, py::object> category_positions(py::handle x) {
    try {
        py::tuple found = np().attr("unique")(x, "return_inverse"_a = true);
        return {found[0].attr("tolist")(), found[1].attr("reshape")(-1)};
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
    }
    auto missing = [](py::handle v) {
        return v.is_none() || (PyFloat_Check(v.ptr()) && std::isnan(PyFloat_AS_DOUBLE(v.ptr())));
    };
    // Every missing value is one category: NaN objects compare unequal.
    auto key = [&](py::handle v) {
        return missing(v) ? py::object(py::none()) : py::reinterpret_borrow<py::object>(v);
    };
    py::list values = np().attr("ravel")(x).attr("tolist")();
    std::vector<py::object> distinct;
    py::dict seen;
    for (auto v : values)
        if (!seen.contains(key(v))) {
            seen[key(v)] = py::none();
            distinct.push_back(py::reinterpret_borrow<py::object>(v));
        }
    std::stable_sort(distinct.begin(), distinct.end(), [&](const py::object& p, const py::object& q) {
        if (missing(p) || missing(q)) return !missing(p) && missing(q);
        return py::str(p).cast<std::string>() < py::str(q).cast<std::string>();
    });
    py::list categories;
    for (std::size_t c = 0; c < distinct.size(); ++c) {
        seen[key(distinct[c])] = py::int_(c);
        categories.append(distinct[c]);
    }
    std::vector<long> position;
    position.reserve(py::len(values));
    for (auto v : values) position.push_back(seen[key(v)].cast<long>());
    return {categories, np().attr("array")(py::cast(position))};
}

constexpr const char* kDoc =
    "Draw a box plot\n\n"
    "Parameters\n----------\n"
    "x : array or list\n    The category of each point; the values themselves when y is None.\n"
    "y : array or list, default None\n    The numeric value of each point.\n"
    "order : sequence, default None\n    The order of the categories; must contain every category.\n"
    "label : array, list or str, default None\n    The class of each point; one box series per class.\n"
    "label_order : sequence, default None\n    The order of the labels; must hold exactly the distinct labels.\n"
    "orient : str, default 'horizontal'\n    'horizontal' puts the value axis horizontally, 'vertical' "
    "vertically.\n"
    "color : str, tuple or list, default None\n    One colour, or one per label.\n"
    "outliers : bool, default True\n    Draw the outliers and include them in the value-axis limits.\n\n"
    "Returns\n-------\nFigure\n";

// [lower whisker end, Q1, median, Q3, upper whisker end], rounded for
// display; the whisker ends are the 1.5 IQR fences clipped to the data.
py::list box_value(py::handle value) {
    py::object numpy = np();
    py::list q = numpy.attr("quantile")(value, py::make_tuple(0.25, 0.5, 0.75)).attr("tolist")();
    const double q1 = q[0].cast<double>(), median = q[1].cast<double>(), q3 = q[2].cast<double>();
    const double iqr = q3 - q1;
    const double largest = numpy.attr("max")(value).cast<double>();
    const double smallest = numpy.attr("min")(value).cast<double>();
    const double upper = std::min(q3 + 1.5 * iqr, largest);
    const double lower = std::max(q1 - 1.5 * iqr, smallest);
    py::list raw;
    for (double v : {lower, q1, median, q3, upper}) raw.append(v);
    py::object rounded = b::plot_utils("auto_round")(numpy.attr("array")(raw), 4);
    py::list out;
    for (auto v : rounded) out.append(py::reinterpret_steal<py::object>(PyFloat_FromDouble(v.cast<double>())));
    return out;
}

py::object boxplot(qv::Args& a) {
    b::check_arguments(kArguments, a);
    if (a.is_none("y")) b::check_arguments(kValuesInX, a);
    py::object numpy = np();

    builders::LabelledInputs in = builders::labelled_inputs(a["x"], a["y"], a["label"]);
    py::object x = in.x, y = in.y, label = in.labels;
    const bool without_name = in.without_name;

    // Numeric categories (numeric text included) are rounded, so that
    // values equal after rounding form one category; others stay as given.
    try {
        x = b::plot_utils("auto_round")(numpy.attr("asarray")(x, "dtype"_a = qv::import("builtins").attr("float")), 4);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        x = numpy.attr("asarray")(x);
    }
    if (y.is_none()) {
        y = x.attr("copy")();
        x = numpy.attr("zeros")(py::len(y));
    }

    py::object unique_label = b::chart_utils("get_unique_label")(label, a["label_order"]);
    const Py_ssize_t n_labels = py::len(unique_label);
    py::object colours = b::chart_utils("ColorSetter")("color"_a = a["color"], "valid_length"_a = n_labels);
    // A colour list gives label i its entry i; surplus entries are unused.
    if (PyList_Check(a["color"].ptr()))
        b::require_at_least("boxplot", "color", a["color"], n_labels,
                            "there are " + std::to_string(n_labels) + " labels", "label");
    py::object scatter_gap = py::str(py::float_(100.0 / static_cast<double>(n_labels))) + py::str("%");

    // Category list and each point's position in it.
    auto [categories, positions] = category_positions(x);
    py::object order = a["order"];
    if (!order.is_none()) {
        py::dict rank;  // a repeated entry: the later index counts
        Py_ssize_t r = 0;
        for (auto v : order) rank[v] = py::int_(r++);
        std::vector<std::pair<long, Py_ssize_t>> ranked;  // (rank, old position)
        for (Py_ssize_t c = 0, n = static_cast<Py_ssize_t>(py::len(categories)); c < n; ++c) {
            py::object key = categories[c];
            if (!rank.contains(key))
                b::refuse(PyExc_ValueError, "boxplot",
                          "order lacks the category " + b::shown(key) + " of x; order takes every category of x (" +
                              b::shown(categories) + "), in the order to draw them.");
            ranked.emplace_back(rank[key].cast<long>(), c);
        }
        std::stable_sort(ranked.begin(), ranked.end(), [](const auto& p, const auto& q) { return p.first < q.first; });
        py::list reordered;
        std::vector<long> new_position(ranked.size());
        for (std::size_t k = 0; k < ranked.size(); ++k) {
            reordered.append(categories[ranked[k].second]);
            new_position[ranked[k].second] = static_cast<long>(k);
        }
        categories = reordered;
        positions = numpy.attr("array")(py::cast(new_position))[positions];
    }
    const Py_ssize_t n_categories = py::len(categories);

    const bool horizontal = a["orient"].equal(py::str("horizontal"));
    const bool with_outliers = truthy(a["outliers"]);
    py::object box_series = qv::import_from("vistrel.plot.src.series.boxseries", "BoxSeries");
    py::object mark_series = qv::import_from("vistrel.plot.src.series.other_series", "PictorialBarSeries");

    py::list series;
    for (Py_ssize_t i = 0; i < n_labels; ++i) {
        py::object current = unique_label[py::int_(i)];
        py::object in_label = b::label_mask(label, current);
        py::list records, points;
        std::vector<double> highs, lows;
        for (Py_ssize_t c = 0; c < n_categories; ++c) {
            py::object group = y[in_label & qv::rich_compare(positions, py::int_(c), Py_EQ)];
            if (py::len(group) == 0) {
                py::list empty;
                for (int k = 0; k < 5; ++k) empty.append(py::int_(0));
                records.append(empty);
                continue;
            }
            py::list record = box_value(group);
            records.append(record);
            if (!with_outliers) continue;
            py::object outside = qv::rich_compare(group, record[0], Py_LT) | qv::rich_compare(group, record[4], Py_GT);
            py::list outs = group[outside].attr("tolist")();
            if (py::len(outs) == 0) continue;
            highs.push_back(numpy.attr("max")(outs).cast<double>());
            lows.push_back(numpy.attr("min")(outs).cast<double>());
            for (auto o : outs) {
                py::list point;
                if (horizontal) {
                    point.append(o);
                    point.append(py::int_(c));
                } else {
                    point.append(py::int_(c));
                    point.append(o);
                }
                points.append(point);
            }
        }
        double upper = records[0].cast<py::list>()[4].cast<double>();
        double lower = records[0].cast<py::list>()[0].cast<double>();
        for (auto r : records) {
            py::list rec = r.cast<py::list>();
            upper = std::max(upper, rec[4].cast<double>());
            lower = std::min(lower, rec[0].cast<double>());
        }
        if (!highs.empty()) {
            upper = std::max(upper, *std::max_element(highs.begin(), highs.end()));
            lower = std::min(lower, *std::min_element(lows.begin(), lows.end()));
        }
        py::list bounds;
        bounds.append(lower);
        bounds.append(upper);
        py::tuple lim = b::plot_utils("auto_lim")(bounds);
        py::tuple pair = colours.attr("get_box_colors")("label_idx"_a = i);
        py::object fill = pair[0], border = pair[1];
        py::object name = b::series_name(without_name, current);
        series.append(box_series(
            "name_"_a = name, "data"_a = records, "itemStyle"_a = py::dict("color"_a = fill, "borderColor"_a = border),
            "x_value"_a = categories, "orient"_a = a["orient"], "y_lim"_a = py::make_tuple(lim[0], lim[1])));
        if (with_outliers && py::len(points) > 0)
            series.append(mark_series("name_"_a = name, "type_"_a = "pictorialBar", "data"_a = points,
                                      "symbolPosition"_a = "end", "symbolSize"_a = 8, "barGap"_a = scatter_gap,
                                      "itemStyle"_a = py::dict("color"_a = border)));
    }
    return qv::import_from("vistrel.plot.container", "Figure")("series"_a = series);
}

}  // namespace

QV_MODULE("vistrel.plot.charts.boxplot") {
    m.def(
        "get_box_value", "value", [](qv::Args& a) -> py::object { return box_value(a["value"]); },
        "The five-number summary [lower whisker end, Q1, median, Q3, upper whisker end] of the values, "
        "rounded for display.");
    m.def("boxplot",
          "x: Union[np.ndarray, list], y: Union[np.ndarray, list] = None, order: list = None, "
          "label: Union[np.ndarray, list, str] = None, label_order: list = None, orient: str = 'horizontal', "
          "color: Union[str, list] = None, outliers: bool = True -> Figure",
          boxplot, kDoc);
}

}  // namespace vistrel::plot::charts::boxplot
