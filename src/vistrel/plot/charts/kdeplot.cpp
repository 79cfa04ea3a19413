// The density curve: the Gaussian kernel density of a sample as one smooth
// line per label group, with optional mean marks and point strips.
#include "prelude.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "native/kde1d.hpp"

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

using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;
using Ints = py::array_t<py::ssize_t, py::array::c_style | py::array::forcecast>;

// The rows of each label group, in the sample's order (`order` gives each
// position's row; nullptr: the rows as they are): group g holds
// rows[start[g] .. start[g + 1]), groups numbered by first appearance in
// that order; first_rows holds each group's first row of the label array,
// to read the group's label from.
struct Groups {
    std::vector<py::ssize_t> rows, start;
    py::array_t<py::ssize_t> first_rows;
};

// One pass over the labels' text (labels are a text array after
// initialize_label) gives every row's group, a row with the text of the row
// before taking its group without a look-up; a counting sort keeps that
// order inside each group.
Groups group_codes(py::handle labels, const py::ssize_t* order, py::ssize_t n) {
    py::object values = np().attr("asarray")(labels);
    const std::string kind = py::str(values.attr("dtype").attr("kind"));
    if (kind != "U" && kind != "S") values = values.attr("astype")(qv::import("builtins").attr("str"));
    py::array text = py::array::ensure(np().attr("ascontiguousarray")(values));
    const std::size_t width = static_cast<std::size_t>(text.itemsize());
    const char* base = static_cast<const char*>(text.data());
    std::unordered_map<std::string_view, py::ssize_t> code;
    std::vector<py::ssize_t> of_row(n), first;
    std::string_view previous;
    py::ssize_t previous_code = -1;
    for (py::ssize_t k = 0; k < n; ++k) {
        const py::ssize_t row = order ? order[k] : k;
        const std::string_view label(base + static_cast<std::size_t>(row) * width, width);
        if (previous_code < 0 || label != previous) {
            const auto [at, added] = code.try_emplace(label, static_cast<py::ssize_t>(first.size()));
            if (added) first.push_back(row);
            previous = label;
            previous_code = at->second;
        }
        of_row[k] = previous_code;
    }
    Groups g;
    g.start.assign(first.size() + 1, 0);
    for (py::ssize_t c : of_row) ++g.start[c + 1];
    for (std::size_t c = 0; c < first.size(); ++c) g.start[c + 1] += g.start[c];
    std::vector<py::ssize_t> next(g.start.begin(), g.start.end() - 1);
    g.rows.resize(n);
    for (py::ssize_t k = 0; k < n; ++k) g.rows[next[of_row[k]]++] = k;
    g.first_rows = py::array_t<py::ssize_t>(static_cast<py::ssize_t>(first.size()), first.data());
    return g;
}

// The group whose label equals L; -1 for none.
py::ssize_t code_of(py::handle distinct_labels, py::handle L) {
    py::list equal = b::label_mask(distinct_labels, L).attr("tolist")();
    for (py::ssize_t c = 0; c < static_cast<py::ssize_t>(py::len(equal)); ++c)
        if (b::truthy(equal[c])) return c;
    return -1;
}

// The group's values in the order of the sample given.
Doubles group_values(const Doubles& sorted, const Groups& g, py::ssize_t code) {
    const py::ssize_t from = g.start[code], to = g.start[code + 1];
    Doubles out(to - from);
    for (py::ssize_t k = from; k < to; ++k) out.mutable_data()[k - from] = sorted.data()[g.rows[k]];
    return out;
}

// A sample's number of present (not missing) values, whether it holds 0, 1
// or at least 2 distinct ones, its ends, and for two or more (when asked)
// the Scott bandwidth of a default gaussian_kde fitted to its present values.
struct Spread {
    py::ssize_t present = 0;
    int distinct = 0;
    double low = 0.0, high = 0.0, h = 0.0;
};

// One pass for the count and the ends (the first smallest and the last
// largest value, as std::minmax_element picks them); the present values are
// copied only for the bandwidth of a sample that misses some.
Spread spread_of(const double* v, py::ssize_t n, bool with_bandwidth) {
    Spread s;
    double lo = 0.0, hi = 0.0;
    for (py::ssize_t k = 0; k < n; ++k) {
        const double x = v[k];
        if (std::isnan(x)) continue;
        if (s.present++ == 0) {
            lo = hi = x;
            continue;
        }
        if (x < lo) lo = x;
        if (!(x < hi)) hi = x;
    }
    if (s.present == 0) return s;
    s.low = lo;
    s.high = hi;
    s.distinct = s.low < s.high ? 2 : 1;
    if (!with_bandwidth || s.distinct < 2) return s;
    if (s.present == n) {
        s.h = qv::native::kde1d_scott_bandwidth(v, static_cast<std::size_t>(n));
        return s;
    }
    std::vector<double> kept;
    kept.reserve(static_cast<std::size_t>(s.present));
    for (py::ssize_t k = 0; k < n; ++k)
        if (!std::isnan(v[k])) kept.push_back(v[k]);
    s.h = qv::native::kde1d_scott_bandwidth(kept.data(), kept.size());
    return s;
}

// The builder's labelled inputs. A one-dimensional text array of labels is
// taken as its texts: the shared conversion would turn every row into a
// generic object only for group_codes to read the texts back, with the
// same groups, names and order.
b::LabelledInputs labelled(py::handle x, py::handle y, py::handle label) {
    if (py::isinstance<py::array>(label)) {
        py::array given = py::reinterpret_borrow<py::array>(label);
        const std::string kind = py::str(given.attr("dtype").attr("kind"));
        if (given.ndim() == 1 && (kind == "U" || kind == "S")) {
            py::list inputs;
            inputs.append(x);
            inputs.append(y);
            py::list checked = b::chart_utils("check_input")(inputs);
            py::object texts = kind == "U" ? py::object(given) : given.attr("astype")(qv::import("builtins").attr("str"));
            return {checked[0], checked[1], texts, false};
        }
    }
    return b::labelled_inputs(x, y, label);
}

py::dict copy_or_none(py::handle style, bool& is_none) {
    is_none = style.is_none();
    if (is_none) return py::dict();
    return b::steal_checked(PyDict_Copy(style.ptr()));
}

// The groups the curves are drawn from: the distinct labels in order of
// first appearance, each one's values (by the same position), the number of
// all values (missing ones included) and the spread of all of them.
struct Sampled {
    py::object distinct_labels;
    std::vector<Doubles> values;
    py::ssize_t n = 0;
    Spread overall;
    bool without_name = false;
};

// The options of the drawing that do not come from the groups.
struct Look {
    py::object label_order, color, fill_area, scatter_offset;
    bool common_norm = true, with_mean = false, with_scatter = false;
};

Look look_of(const qv::Args& a, bool with_scatter) {
    return {a["label_order"], a["color"], a["fill_area"],
            with_scatter ? a["scatter_offset"] : py::object(py::none()), b::truthy(a["common_norm"]),
            b::truthy(a["mean"]), with_scatter};
}

// The figure: one curve per group in the order of unique_label, with its
// mean mark and point strip when asked.
py::object draw(const Sampled& s, const Look& look) {
    if (s.overall.distinct < 2)
        qv::raise(PyExc_ValueError,
                  "kdeplot needs at least two distinct non-missing values in x to estimate a density; got " +
                      std::to_string(s.overall.distinct) + ".");
    py::object numpy = np();
    const double h = s.overall.h;
    double lowest = s.overall.low - 3.0 * h;
    double uppest = s.overall.high + 3.0 * h;

    // The distinct labels in order of first appearance stand for the labels
    // of every row: the group order and its checks are the same on both.
    py::object unique_label = b::chart_utils("get_unique_label")(s.distinct_labels, look.label_order);
    const py::ssize_t groups = b::length(unique_label);
    py::object setter = b::chart_utils("ColorSetter")("color"_a = look.color, "valid_length"_a = py::int_(groups));
    py::object area = b::chart_utils("StyleSetter")
                          .attr("get_kde_style")("fill_area"_a = look.fill_area, "unique_label"_a = unique_label);

    py::object line_series = b::series_class("LineSeries");
    py::object density_curve = qv::import_from("vistrel.calculation.utils", "calculate_density_curve");
    py::list series;
    py::list names = unique_label.attr("tolist")();
    for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(py::len(names)); ++i) {
        py::object L = names[i];
        py::object name = b::series_name(s.without_name, L);
        py::object group_color = setter.attr("get_color")(py::int_(i));
        const py::ssize_t code = code_of(s.distinct_labels, L);
        const Doubles values = code < 0 ? Doubles(0) : s.values[static_cast<std::size_t>(code)];
        const Spread group = spread_of(values.data(), b::length(values), false);

        // A group without any value to place draws nothing.
        if (group.distinct == 0) continue;
        if (group.distinct == 1) {
            py::list data;
            for (int k = 0; k < 2; ++k) {
                py::list point;
                point.append(py::float_(group.low));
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

        const double weight = look.common_norm ? double(b::length(values)) / double(s.n) : 1.0;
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

        if (!look.with_mean && !look.with_scatter) continue;
        py::object present = values[b::not_nan(values)];
        if (look.with_mean) {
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

        if (look.with_scatter) {
            // The strip holds the group's placed values: a missing value has
            // no position on the axis.
            py::list heights;
            for (py::ssize_t k = 0; k < b::length(present); ++k) heights.append(look.scatter_offset);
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

py::object kdeplot(qv::Args& a) {
    b::check_arguments(kArguments, a);
    py::object numpy = np();
    b::LabelledInputs in = labelled(a["x"], a["y"], a["label"]);
    py::object x = numpy.attr("asarray")(in.x);
    py::object labels = numpy.attr("asarray")(in.labels);

    if (holds_text(x)) qv::raise(PyExc_ValueError, "Not support string value");
    x = x.attr("astype")("float64", "copy"_a = false);  // read only below
    const py::ssize_t n = b::length(x);

    // Everything below sees the sample sorted ascending, missing values last:
    // one sort of x, whose order the group codes follow. The order shows only
    // in the group order (when label_order does not give it) and in the point
    // strips, so without either the sample is taken as it comes: the curves
    // do not depend on the order of the values.
    const bool with_scatter = b::truthy(a["scatter"]);
    const bool ordered = with_scatter || a["label_order"].is_none();
    py::object order = ordered ? numpy.attr("argsort")(x) : py::object(py::none());
    Doubles sorted = Doubles::ensure(ordered ? x[order] : x);
    Ints positions = ordered ? Ints::ensure(order) : Ints(0);
    const Groups groups_found = group_codes(labels, ordered ? positions.data() : nullptr, n);

    Sampled s;
    s.distinct_labels = labels[groups_found.first_rows];
    s.n = n;
    s.overall = spread_of(sorted.data(), n, true);
    s.without_name = in.without_name;
    for (py::ssize_t code = 0; code < b::length(groups_found.first_rows); ++code)
        s.values.push_back(group_values(sorted, groups_found, code));
    return draw(s, look_of(a, with_scatter));
}

// The figure kdeplot draws from the values of every sample followed by those
// of the next, each sample under its own label, without the one label per
// value that kdeplot takes (no label array to build, convert and group).
// Takes each sample's values as finite numbers (a one-dimensional array or
// sequence) and one distinct text per sample; an empty sample draws
// nothing, as a label without values does in kdeplot.
py::object kdeplot_samples(qv::Args& a) {
    py::list samples(a["samples"]), labels(a["labels"]);
    if (py::len(samples) != py::len(labels))
        qv::raise(PyExc_ValueError, "samples and labels must be of the same length, one label per sample; got " +
                                        std::to_string(py::len(samples)) + " samples and " +
                                        std::to_string(py::len(labels)) + " labels.");
    std::set<std::string> seen;
    for (py::handle label : labels)
        if (!PyUnicode_Check(label.ptr()) || !seen.insert(label.cast<std::string>()).second)
            qv::raise(PyExc_ValueError, "labels must be distinct texts, one per sample; got " + b::shown(labels) + ".");
    Sampled s;
    std::vector<std::span<const double>> parts;
    py::list present_positions;
    for (py::ssize_t k = 0; k < static_cast<py::ssize_t>(py::len(samples)); ++k) {
        Doubles values = Doubles::ensure(np().attr("ravel")(np().attr("asarray")(samples[k], "dtype"_a = "float64")));
        if (!values) throw py::error_already_set();
        const double* v = values.data();
        for (py::ssize_t j = 0; j < values.size(); ++j)
            if (!std::isfinite(v[j]))
                qv::raise(PyExc_ValueError, "samples must hold finite numbers only; sample " + std::to_string(k) +
                                                " (label " + b::shown(labels[k]) + ") holds " +
                                                b::shown(py::float_(v[j])) + ".");
        s.n += values.size();
        if (values.size() == 0) continue;
        parts.emplace_back(v, static_cast<std::size_t>(values.size()));
        present_positions.append(py::int_(k));
        s.values.push_back(values);
    }
    s.distinct_labels = np().attr("array")(labels)[np().attr("asarray")(present_positions, "dtype"_a = "intp")];
    for (const auto& part : parts) {
        const Spread one = spread_of(part.data(), static_cast<py::ssize_t>(part.size()), false);
        if (s.overall.present == 0) {
            s.overall.low = one.low;
            s.overall.high = one.high;
        } else {
            if (one.low < s.overall.low) s.overall.low = one.low;
            if (!(one.high < s.overall.high)) s.overall.high = one.high;
        }
        s.overall.present += one.present;
    }
    s.overall.distinct = s.overall.present == 0 ? 0 : s.overall.low < s.overall.high ? 2 : 1;
    if (s.overall.distinct == 2) s.overall.h = qv::native::kde1d_scott_bandwidth(parts);
    return draw(s, look_of(a, false));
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
    m.def("_kdeplot_samples",
          "samples: list, labels: list, label_order: Union[list, np.ndarray] = None, color: Union[str, list] = None, "
          "common_norm: bool = True, fill_area: bool = True, mean: bool = False -> Figure",
          kdeplot_samples,
          "The figure of kdeplot(x=the samples one after another, label=each sample's label once per value, ...)\n"
          "without the label array: samples of finite numbers, one distinct text label per sample.");
}

}  // namespace vistrel::plot::charts::kdeplot
