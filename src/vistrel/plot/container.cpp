// The figure classes: Figure (one chart of series and option components),
// SubPlots (several figures laid out on one canvas), the grid template that
// builds one, and Figure3D (charts in three-dimensional coordinates).
//
// The option components, their setter functions and the layout helpers
// live in other modules; they are looked up when a method needs them, so
// importing this module loads nothing beyond the chart defaults.
#include "prelude.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace vistrel::plot::container {

namespace {

using qv::call_kw_copy;
using qv::contains;
using qv::equals;
using qv::greater;
using qv::item;
using qv::less;
using qv::steal_checked;
using qv::truthy;

py::object from_func(const char* name) { return qv::import_from("vistrel.plot.src.func", name); }
py::object from_utils(const char* name) { return qv::import_from("vistrel.plot.utils", name); }
py::object from_component(const char* name) { return qv::import_from("vistrel.plot.src.component", name); }

// A shallow copy of a dict the figure may own, so that rendering adjusts
// the document and never the figure.
py::dict own_copy(py::handle d) { return steal_checked(PyDict_Copy(d.ptr())); }

// The integer written before the first "%" of a percentage text ("10%" -> 10).
long percent_int(py::handle text) {
    std::string s = py::str(text);
    std::string head = s.substr(0, s.find('%'));
    return py::int_(steal_checked(PyNumber_Long(py::str(head).ptr()))).cast<long>();
}

py::str percent_text(long v) { return py::str(std::to_string(v) + "%"); }

// The plain form of one attribute value. For a three-dimensional figure
// (`fig3d` set), dict components carrying "config" also get the names of
// the first axes filled into its axis entries.
py::object render_rule(py::handle c, py::handle fig3d);

void fill_axis_names(py::handle c, py::handle fig) {
    if (!contains(c, "config")) return;
    py::object cfg = py::reinterpret_borrow<py::object>(c)[py::str("config")];
    static const char* const kPairs[][2] = {{"xAxis3D", "xAxis"}, {"yAxis3D", "yAxis"}, {"zAxis3D", "zAxis"}};
    for (const auto& pair : kPairs) {
        if (!contains(cfg, pair[0])) continue;
        py::object first = fig.attr(pair[1])[py::int_(0)];
        py::object name = first.attr("name_");
        if (equals(name, py::str(""))) continue;
        py::object entry = cfg[py::str(pair[0])];
        entry[py::str("default")] = name;
    }
}

py::object render_rule(py::handle c, py::handle fig3d) {
    if (c.is_none()) return py::none();
    if (PyUnicode_Check(c.ptr())) return py::reinterpret_borrow<py::object>(c);
    if (PyDict_Check(c.ptr())) {
        if (fig3d) fill_axis_names(c, fig3d);
        return py::reinterpret_borrow<py::object>(c);
    }
    if (PyList_Check(c.ptr())) {
        py::list items = py::reinterpret_borrow<py::list>(c);
        py::list out;
        for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(py::len(items)); ++i)
            out.append(render_rule(items[i], fig3d));
        return out;
    }
    if (py::hasattr(c, "get_params")) return c.attr("get_params")();
    py::print("Wrong Input");
    return py::none();
}

// Applies `adjust` to every title dict of the document ("title" is one
// dict or a list of them), each on a copy that replaces it in the document.
template <class F>
void for_each_title(py::dict& doc, F&& adjust) {
    py::object title = doc["title"];
    if (PyList_Check(title.ptr())) {
        py::list titles = py::reinterpret_borrow<py::list>(title);
        for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(py::len(titles)); ++i) {
            py::object t = titles[i];
            if (PyDict_Check(t.ptr())) t = own_copy(t);
            adjust(t);
            titles[i] = t;
        }
    } else {
        py::object t = PyDict_Check(title.ptr()) ? py::object(own_copy(title)) : title;
        adjust(t);
        doc["title"] = t;
    }
}

// Title placement over the plotting area, shared by both figure kinds:
// the left edge mapped into the grid when the grid's side margins differ,
// an "auto" top put 5 points above the grid. `afresh` looks the margins
// up again for every title.
void place_titles(py::dict& doc, py::handle grid, bool afresh) {
    py::object gap = from_utils("get_ax_grid_property");
    py::object rel = from_utils("get_relative_left");
    py::object gl = gap(grid, "left"), gr = gap(grid, "right");
    if (!equals(gl, gr)) {
        for_each_title(doc, [&](py::object& t) {
            py::object l = afresh ? gap(grid, "left") : gl;
            py::object r = afresh ? gap(grid, "right") : gr;
            t[py::str("left")] = rel("left"_a = t[py::str("left")], "grid_left"_a = l, "grid_right"_a = r);
        });
    }
    py::object top;  // looked up only when a title asks for it
    for_each_title(doc, [&](py::object& t) {
        if (!equals(t[py::str("top")], py::str("auto"))) return;
        if (!top) top = percent_text(std::max(percent_int(gap(grid, "top")) - 5, 0L));
        t[py::str("top")] = top;
    });
}

// The colour list of the document, long enough for every series: the
// figure's own colours repeated (an empty list takes the default palette).
void extend_colours(py::dict& doc) {
    py::ssize_t s = static_cast<py::ssize_t>(py::len(doc["series"]));
    py::object colours = doc["color"];
    py::ssize_t c = static_cast<py::ssize_t>(py::len(colours));
    if (c == 0) {
        colours = qv::import_from("vistrel.plot.config", "DEFAULT_QUALITATIVE_PALETTE");
        c = static_cast<py::ssize_t>(py::len(colours));
    } else if (s < c) {
        return;
    }
    py::list out;
    for (py::ssize_t rep = 0; rep < s / c + 1; ++rep)
        for (auto col : colours) out.append(col);
    doc["color"] = out;
}

py::object get_or_none(py::handle mapping, const char* key) {
    if (!contains(mapping, key)) return py::none();
    return py::reinterpret_borrow<py::object>(mapping)[py::str(key)];
}

// value / 100 * factor, with the interpreter's arithmetic.
py::object scaled(py::handle value, long factor) {
    py::object q = steal_checked(PyNumber_TrueDivide(value.ptr(), py::int_(100).ptr()));
    return steal_checked(PyNumber_Multiply(q.ptr(), py::int_(factor).ptr()));
}

// Label widths of the y axes fitted to the chart width.
void fit_y_axes(py::dict& doc) {
    py::list axes = doc["yAxis"];
    py::object width = py::reinterpret_borrow<py::object>(doc["figsize"])[py::str("width")];
    for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(py::len(axes)); ++i) {
        py::object axis = axes[i];
        py::object label = axis[py::str("axisLabel")];
        if (!get_or_none(label, "width").is_none()) continue;
        py::object w;
        if (!PyUnicode_Check(width.ptr())) {
            w = scaled(width, 5);
        } else {
            py::object grid = doc["grid"];
            if (PyList_Check(grid.ptr())) grid = grid[py::int_(0)];
            bool contain = PyDict_Check(grid.ptr()) && contains(grid, "containLabel") &&
                           truthy(grid[py::str("containLabel")]);
            w = py::int_(contain ? 80 : 60);
        }
        py::dict new_label = own_copy(label);
        new_label["width"] = w;
        py::dict new_axis = own_copy(axis);
        new_axis["axisLabel"] = new_label;
        axes[i] = new_axis;
    }
}

// Label widths of the x axes fitted to rotated labels, and short name
// gaps on low charts.
void fit_x_axes(py::dict& doc) {
    py::list axes = doc["xAxis"];
    py::object height = py::reinterpret_borrow<py::object>(doc["figsize"])[py::str("height")];
    bool low = PyLong_Check(height.ptr()) && less(height, py::int_(400));
    for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(py::len(axes)); ++i) {
        py::object axis = axes[i];
        py::object label = axis[py::str("axisLabel")];
        py::dict new_axis = own_copy(axis);
        if (get_or_none(label, "width").is_none()) {
            py::dict new_label = own_copy(label);
            if (!contains(label, "rotate") || equals(label[py::str("rotate")], py::int_(0)))
                new_label["width"] = py::none();
            else
                new_label["width"] = PyUnicode_Check(height.ptr()) ? py::object(py::int_(80)) : scaled(height, 8);
            new_axis["axisLabel"] = new_label;
        }
        if (low) {
            py::object builtin_min = py::module_::import("builtins").attr("min");
            new_axis["nameGap"] = builtin_min(py::int_(20), new_axis["nameGap"]);
        }
        axes[i] = new_axis;
    }
}

// The keyword settings that an axis setter hands to `axis_`: every
// parameter whose value is not None, under the key of `axis_`.
struct AxisKey {
    const char* param;
    const char* key;
};

void call_axis(qv::Args& a, const char* dim, std::initializer_list<AxisKey> keys, bool three_d) {
    py::dict kw;
    kw["axis_dim"] = py::str(dim);
    for (const auto& k : keys) {
        py::object v = a[k.param];
        if (!v.is_none()) kw[k.key] = v;
    }
    if (three_d) kw["dimension"] = py::str("3d");
    py::tuple args = py::make_tuple(a.self());
    steal_checked(PyObject_Call(from_func("axis_").ptr(), args.ptr(), kw.ptr()));
}

// A reference line on the series at `series_ind`, with the axis of the
// same direction and position widened to show it.
void add_line(qv::Args& a, const char* pos_name, const char* axis_key, const char* axis_attr) {
    py::object self = a.self();
    py::object pos = a[pos_name];
    py::object ind = a.is_none("series_ind") ? py::object(py::int_(0)) : a["series_ind"];
    py::object line_type = a.is_none("line_type") ? py::object(py::str("solid")) : a["line_type"];
    py::object series = self.attr("series")[ind];

    py::dict style;
    style["type"] = line_type;
    style["color"] = a["color"];
    py::object record = series.attr("markLine");
    if (record.is_none()) {
        py::dict item;
        item[axis_key] = pos;
        item["lineStyle"] = style;
        py::dict label;
        label["show"] = a["show_label"];
        py::dict mark;
        mark["symbolSize"] = py::int_(0);
        mark["silent"] = a["silent"];
        mark["label"] = label;
        py::list data;
        data.append(item);
        mark["data"] = data;
        series.attr("markLine") = mark;
    } else {
        py::dict item;
        item["silent"] = a["silent"];
        item[axis_key] = pos;
        item["lineStyle"] = style;
        record[py::str("data")].attr("append")(item);
    }

    // The margin is 1 % of the value's magnitude on each side, so the line
    // lies inside the range whatever its sign.
    py::object axis = self.attr(axis_attr)[ind];
    py::object margin = steal_checked(PyNumber_Multiply(py::float_(0.01).ptr(), pos.ptr()));
    margin = steal_checked(PyNumber_Absolute(margin.ptr()));
    py::object lower = steal_checked(PyNumber_Subtract(pos.ptr(), margin.ptr()));
    py::object upper = steal_checked(PyNumber_Add(pos.ptr(), margin.ptr()));
    if (less(lower, axis.attr("min_"))) axis.attr("min_") = lower;
    if (less(axis.attr("max_"), upper)) axis.attr("max_") = upper;
}

// Keeps one object alive for the process (default values compared by identity).
py::object keep(py::object o) { return py::reinterpret_borrow<py::object>(o.release()); }

// ------------------------------------------------------------ initialisation

// What a figure derives from its series: the axes not given (merged from
// the series' own axis requests; plain-dict series take no part, and
// without any series object the axes stay unset), the first series'
// requests, and the default size, toolbox and grid. A 3-D figure derives
// its z axes too.
void initialize(py::object self, bool three_d) {
    py::object series = self.attr("series");
    if (py::len(series) == 0) return;
    auto derive = [&](const char* attr, const char* key, const char* setter) {
        if (!self.attr(attr).is_none()) return;
        py::list requests;
        for (auto s : series)
            if (!PyDict_Check(s.ptr())) requests.append(s.attr("get_axis")()[py::str(key)]);
        if (py::len(requests) == 0) return;
        call_kw_copy(self.attr(setter), from_utils("combine_axis")(requests));
    };
    derive("xAxis", "x", "set_xaxis");
    derive("yAxis", "y", "set_yaxis");
    if (three_d) derive("zAxis", "z", "set_zaxis");
    py::object first = series[py::int_(0)];
    if (!PyDict_Check(first.ptr())) self.attr("_check_property")("property"_a = first.attr("get_property")());
    if (self.attr("figsize").is_none()) self.attr("figsize") = from_component("Figsize")();
    if (self.attr("toolbox").is_none()) self.attr("set_toolbox")();
    if (self.attr("grid").is_none()) self.attr("set_grid")();
}

// ------------------------------------------------------------------ merging

// Widens the bounds of `target` to cover those of `added`; an unset bound
// of `added` changes nothing.
void widen(py::handle target, py::handle added) {
    py::object lo = added.attr("min_");
    if (!lo.is_none()) {
        py::object mine = target.attr("min_");
        if (mine.is_none() || less(lo, mine)) target.attr("min_") = lo;
    }
    py::object hi = added.attr("max_");
    if (!hi.is_none()) {
        py::object mine = target.attr("max_");
        if (mine.is_none() || greater(hi, mine)) target.attr("max_") = hi;
    }
}

// Binds the added chart's first axis of `attr` to the axis `idx` of `self`:
// the whole list taken over when `self` has none, the bounds widened when
// that axis exists, otherwise the axis appended. Returns the index used.
py::object merge_axis(py::handle self, py::handle plot, const char* attr, py::object idx) {
    py::object mine = self.attr(attr);
    py::object theirs = plot.attr(attr);
    if (mine.is_none()) {
        self.attr(attr) = theirs;
        return idx;
    }
    if (greater(py::int_(py::len(mine)), idx)) {
        widen(item(mine, idx), theirs[py::int_(0)]);
        return idx;
    }
    mine.attr("append")(theirs[py::int_(0)]);
    return py::int_(py::len(mine) - 1);
}

// The axis index of series `k` from `map`. A position without an entry (the
// series of a subplot layout, which numbers them itself) keeps the index
// the series carries, and the map learns it.
py::object bound_index(py::handle map, py::ssize_t k, py::handle series, const char* attr) {
    py::int_ key(k);
    if (contains(map, key)) return item(map, key);
    py::object own = series.attr(attr);
    if (PyObject_SetItem(map.ptr(), key.ptr(), own.ptr()) < 0) throw py::error_already_set();
    return own;
}

void add_figure(qv::Args& a, py::handle figure_cls) {
    py::object self = a.self();
    py::object plot = a["plot"];
    int is_figure = PyObject_IsInstance(plot.ptr(), figure_cls.ptr());
    if (is_figure < 0) throw py::error_already_set();
    if (!is_figure) qv::raise(PyExc_ValueError, "plot need to be Figure object");
    py::object series = plot.attr("series");
    if (py::len(plot.attr("yAxis")) > 1) qv::raise(PyExc_ValueError, "Not support add combine plot for now");
    if (!plot.attr("visualmap").is_none()) self.attr("visualmap") = plot.attr("visualmap");
    py::object yidx = merge_axis(self, plot, "yAxis", a["yaxis_idx"]);
    py::object xidx = merge_axis(self, plot, "xAxis", a["xaxis_idx"]);

    py::object own = self.attr("series");
    py::ssize_t n = static_cast<py::ssize_t>(py::len(own));
    py::object xmap = self.attr("xaxis_ind"), ymap = self.attr("yaxis_ind");
    py::object name = a["serie_name"];
    py::ssize_t i = 0;
    for (auto s : series) {
        py::int_ key(n + i);
        if (PyObject_SetItem(xmap.ptr(), key.ptr(), xidx.ptr()) < 0) throw py::error_already_set();
        if (PyObject_SetItem(ymap.ptr(), key.ptr(), yidx.ptr()) < 0) throw py::error_already_set();
        if (!name.is_none()) py::setattr(s, "name", name);
        ++i;
    }
    own.attr("extend")(series);
    py::ssize_t k = 0;
    for (auto s : own) {
        py::object x = bound_index(xmap, k, s, "xAxisIndex");
        py::object y = bound_index(ymap, k, s, "yAxisIndex");
        py::setattr(s, "xAxisIndex", x);
        py::setattr(s, "yAxisIndex", y);
        ++k;
    }
    self.attr("_initialization")();
}

// ------------------------------------------------------ visual map, brush, event

struct Passed {
    const char* param;
    const char* key;
};

// Calls the setter `name` of the component setters with the figure as `ax`
// and, in the given order, every parameter that is not None under its key.
void pass_set(qv::Args& a, const char* name, std::initializer_list<Passed> keys,
              const std::vector<std::pair<const char*, py::object>>& replaced = {}) {
    py::dict kw;
    kw["ax"] = a.self();
    for (const auto& k : keys) {
        py::object v = a[k.param];
        for (const auto& [param, value] : replaced)
            if (std::string_view(param) == k.param) v = value;
        if (!v.is_none()) kw[k.key] = v;
    }
    steal_checked(PyObject_Call(from_func(name).ptr(), py::tuple().ptr(), kw.ptr()));
}

// The brush tool first among the toolbox's tools (an existing brush entry
// keeps its options).
void brush_first(py::handle toolbox) {
    py::object tools = toolbox.attr("feature");
    if (tools.is_none())
        qv::raise(PyExc_TypeError,
                  "the figure's toolbox holds no tools (its feature is None); give it tools with set_toolbox "
                  "before set_brush");
    py::dict feature;
    feature["brush"] = py::dict();
    if (PyDict_Update(feature.ptr(), tools.ptr()) < 0) throw py::error_already_set();
    toolbox.attr("feature") = feature;
}

// The id of an event set without one: the clock reading in seconds, as
// text. Readings that repeat an earlier id of this process (a coarse clock,
// two charts set up at once, the clock set back) move on to the next
// representable number, so no generated id names an earlier record.
double last_event_clock = -std::numeric_limits<double>::infinity();

py::str clock_event_id() {
    double now = py::float_(qv::import("time").attr("time")()).cast<double>();
    if (!(now > last_event_clock)) now = std::nextafter(last_event_clock, std::numeric_limits<double>::infinity());
    last_event_clock = now;
    return py::str(py::float_(now));
}

void set_event(qv::Args& a) {
    py::object id = a.is_none("event_id") ? py::object(clock_event_id()) : a["event_id"];
    py::object info = a.is_none("additional_info") ? py::object(py::dict()) : a["additional_info"];
    pass_set(a, "event_",
             {{"type_", "type_"}, {"plot_type", "plot_type"}, {"task", "task"}, {"event_id", "event_id"},
              {"link_id", "link_id"}},
             {{"event_id", id}});
    py::dict record;
    if (PyDict_Update(record.ptr(), info.ptr()) < 0) throw py::error_already_set();
    record["func"] = a["func"];
    record["link_id"] = a["link_id"];
    qv::import_from("vistrel.render.local_server.utils", "add_share_data")("id"_a = id, "data"_a = record);
}

// ------------------------------------------------------------ subplot layout

py::object num_op(PyObject* r) { return steal_checked(r); }
py::object py_add(py::handle a, py::handle b) { return num_op(PyNumber_Add(a.ptr(), b.ptr())); }
py::object py_sub(py::handle a, py::handle b) { return num_op(PyNumber_Subtract(a.ptr(), b.ptr())); }
py::object py_mul(py::handle a, py::handle b) { return num_op(PyNumber_Multiply(a.ptr(), b.ptr())); }
py::object py_div(py::handle a, py::handle b) { return num_op(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
py::object py_floordiv(py::handle a, py::handle b) { return num_op(PyNumber_FloorDivide(a.ptr(), b.ptr())); }
py::object py_mod(py::handle a, py::handle b) { return num_op(PyNumber_Remainder(a.ptr(), b.ptr())); }
// A position as a plain float, so that the layout's arithmetic is the
// interpreter's float arithmetic whatever number type the caller gave.
py::object as_float(py::handle v) { return num_op(PyNumber_Float(v.ptr())); }

// "10.0%": the shortest text that reads back as the same float.
py::str percent(py::handle v) { return py::str(py::repr(as_float(v)).cast<std::string>() + "%"); }

std::string span_key(py::handle span) {
    return py::str(span[py::int_(0)]).cast<std::string>() + "-" + py::str(span[py::int_(1)]).cast<std::string>();
}

// One group of the sharing tables: its plots in plot order and the one plot
// that keeps its tick marks and labels (the lowest of a column, the leftmost
// of a row).
struct Group {
    std::vector<py::ssize_t> plots;
    py::ssize_t keeper = 0;
    py::object edge;  // row start of the keeper (columns) or its column start (rows)
};

struct Groups {
    std::vector<std::pair<std::string, Group>> items;  // in the order first met
    Group& at(const std::string& key, bool& fresh) {
        for (auto& [k, g] : items)
            if (k == key) {
                fresh = false;
                return g;
            }
        fresh = true;
        items.emplace_back(key, Group{});
        return items.back().second;
    }
};

bool unset_bound(py::handle v) { return v.is_none() || (PyUnicode_Check(v.ptr()) && equals(v, py::str("null"))); }

// Gives the axes of each group one range: the joint bounds on value axes,
// the categories of the group's first axis on category axes (with one
// group of every axis, the chart's first axis). The axes of a group are
// those of its plots (`plot_axes`: the positions in `axes` of each
// plot's axes). With `hide`, the axes of every plot but the group's keeper
// lose their tick marks and labels.
void share(py::list axes, const std::vector<Group>& groups, const std::vector<std::vector<py::ssize_t>>& plot_axes,
           bool hide) {
    for (const Group& g : groups) {
        std::vector<py::ssize_t> members;
        for (py::ssize_t p : g.plots) members.insert(members.end(), plot_axes[p].begin(), plot_axes[p].end());
        if (members.empty()) continue;
        py::object categories = axes[members.front()].attr("data");
        py::object lo = py::none(), hi = py::none();
        for (py::ssize_t k : members) {
            py::object axis = axes[k];
            py::object v = axis.attr("min_");
            if (!unset_bound(v) && (lo.is_none() || less(v, lo))) lo = v;
            v = axis.attr("max_");
            if (!unset_bound(v) && (hi.is_none() || greater(v, hi))) hi = v;
        }
        for (py::ssize_t p : g.plots) {
            for (py::ssize_t k : plot_axes[p]) {
                py::object axis = axes[k];
                py::object type = axis.attr("type_");
                if (equals(type, py::str("value"))) {
                    axis.attr("min_") = lo;
                    axis.attr("max_") = hi;
                } else if (equals(type, py::str("category"))) {
                    axis.attr("data") = categories;
                }
                if (hide && p != g.keeper) {
                    axis.attr("axisTick").attr("show") = py::bool_(false);
                    axis.attr("axisLabel").attr("show") = py::bool_(false);
                }
            }
        }
    }
}

std::vector<Group> group_list(const Groups& groups) {
    std::vector<Group> out;
    for (const auto& [key, g] : groups.items) out.push_back(g);
    return out;
}

// Sharing of one direction by `mode`: "row" or "col" per group of the
// grid (`hide_in` names the mode whose groups hide all but their keeper's
// labels), any other true value over every axis, a false value not at all.
void share_mode(py::handle mode, py::list axes, const Groups& rows, const Groups& cols,
                const std::vector<std::vector<py::ssize_t>>& plot_axes, const char* hide_in) {
    if (equals(mode, py::str("row")) || equals(mode, py::str("col"))) {
        bool by_row = equals(mode, py::str("row"));
        share(axes, group_list(by_row ? rows : cols), plot_axes, equals(mode, py::str(hide_in)));
    } else if (truthy(mode)) {
        Group all;
        for (py::ssize_t p = 0; p < static_cast<py::ssize_t>(plot_axes.size()); ++p) all.plots.push_back(p);
        share(axes, {all}, plot_axes, false);
    }
}

py::object number_of(py::handle grid, int k, const char* what) {
    py::object v = as_float(grid[py::int_(k)]);
    if (v.cast<double>() == 0.0)
        qv::raise(PyExc_ValueError, std::string("subplots_grid holds [columns, rows]; its number of ") + what +
                                        " is 0: give a positive number, such as [1, len(plots)]");
    return v;
}

void lay_out(qv::Args& a, py::handle figure_cls, py::handle palette) {
    py::object self = a.self();
    py::dict kw;
    for (const char* name : {"chart_id", "link_id", "figsize", "silent", "auto_size"}) kw[name] = a[name];
    kw["color"] = palette;
    for (const char* name : {"title", "grid", "legend", "yAxis", "xAxis", "series", "visualmap", "toolbox",
                             "tooltip", "radar", "brush", "dataZoom", "event"})
        kw[name] = py::none();
    call_kw_copy(a.super().attr("__init__"), kw);

    py::object plots = a["plots"];
    py::ssize_t n = static_cast<py::ssize_t>(py::len(plots));
    py::object grid = a["subplots_grid"];
    if (grid.is_none()) {
        py::list made;
        made.append(1);
        made.append(n);
        grid = made;
    }
    py::object positions = a["subplots_position"];
    if (positions.is_none()) {
        py::list made;
        for (py::ssize_t k = 0; k < n; ++k) {
            py::list col_span, row_span, pos;
            col_span.append(0);
            col_span.append(1);
            row_span.append(k);
            row_span.append(k + 1);
            pos.append(col_span);
            pos.append(row_span);
            made.append(pos);
        }
        positions = made;
    }

    py::list all_series, all_x, all_y, grids, titles;
    std::vector<std::vector<py::ssize_t>> plot_x, plot_y;
    py::ssize_t x_count = -1, y_count = -1;
    if (n > 0) {
        py::object row_height = py_div(py::int_(80), number_of(grid, 1, "rows"));
        py::object col_width = py_div(py::int_(80), number_of(grid, 0, "columns"));
        py::int_ ten(10), hundred(100), two(2), five(5);
        py::object deepcopy = qv::import("copy").attr("deepcopy");
        for (py::ssize_t i = 0; i < n; ++i) {
            py::object plot = plots[py::int_(i)];
            py::object pos = item(positions, py::int_(i));
            py::object cols = pos[py::int_(0)], rows = pos[py::int_(1)];
            py::object top = py_add(py_mul(as_float(rows[py::int_(0)]), row_height), ten);
            py::object bottom = py_sub(py_sub(hundred, py_mul(as_float(rows[py::int_(1)]), row_height)), ten);
            py::object left = py_add(py_mul(as_float(cols[py::int_(0)]), col_width), ten);
            py::object right = py_sub(py_sub(hundred, py_mul(as_float(cols[py::int_(1)]), col_width)), ten);

            py::dict x_change, y_change;
            bool radar = false, tree = false;
            py::object series, xaxes, yaxes;
            int is_figure = PyObject_IsInstance(plot.ptr(), figure_cls.ptr());
            if (is_figure < 0) throw py::error_already_set();
            if (is_figure) {
                series = plot.attr("series");
                py::object type = series[py::int_(0)].attr("type");
                if (equals(type, py::str("radar"))) {
                    self.attr("radar") = plot.attr("radar");
                    radar = true;
                }
                tree = equals(type, py::str("tree"));
                xaxes = plot.attr("xAxis");
                yaxes = plot.attr("yAxis");
                if (!plot.attr("visualmap").is_none()) self.attr("visualmap") = plot.attr("visualmap");
                py::object tooltip = plot.attr("tooltip");
                if (!tooltip.is_none()) {
                    self.attr("tooltip") = py::dict();
                    for (auto s : series) py::setattr(s, "tooltip", tooltip);
                }
                py::object title = plot.attr("title");
                if (!title.is_none()) {
                    title.attr("left") = percent(py_add(py_div(py_sub(hundred, py_add(left, right)), two), left));
                    title.attr("top") = percent(py_sub(top, five));
                    titles.append(title);
                }
            } else {
                series = plot;
                py::object first = series[py::int_(0)];
                call_kw_copy(self.attr("set_xaxis"), first.attr("get_axis")()[py::str("x")]);
                call_kw_copy(self.attr("set_yaxis"), first.attr("get_axis")()[py::str("y")]);
                xaxes = deepcopy(self.attr("xAxis"));
                yaxes = deepcopy(self.attr("yAxis"));
            }

            auto place = [&](py::handle axes, py::ssize_t& count, py::dict& change, py::list& all,
                             std::vector<std::vector<py::ssize_t>>& per_plot) {
                per_plot.emplace_back();
                py::ssize_t p = 0;
                for (auto axis : axes) {
                    ++count;
                    change[py::int_(p)] = py::int_(count);
                    py::setattr(axis, "gridIndex", py::int_(i));
                    all.append(axis);
                    per_plot.back().push_back(count);
                    ++p;
                }
            };
            place(xaxes, x_count, x_change, all_x, plot_x);
            place(yaxes, y_count, y_change, all_y, plot_y);

            py::str ptop = percent(top), pbottom = percent(bottom), pleft = percent(left), pright = percent(right);
            for (auto s : series) {
                py::object xi = s.attr("xAxisIndex");
                py::setattr(s, "xAxisIndex", contains(x_change, xi) ? item(x_change, xi) : py::int_(x_count));
                py::object yi = s.attr("yAxisIndex");
                py::setattr(s, "yAxisIndex", contains(y_change, yi) ? item(y_change, yi) : py::int_(y_count));
                if (tree) {
                    py::setattr(s, "top", ptop);
                    py::setattr(s, "bottom", pbottom);
                    py::setattr(s, "left", pleft);
                    py::setattr(s, "right", pright);
                }
                all_series.append(s);
            }
            if (radar) {
                py::object width = py_sub(py_sub(hundred, right), left);
                py::object height = py_sub(py_sub(hundred, bottom), top);
                py::object record = self.attr("radar");
                record[py::str("radius")] = percent(less(height, width) ? height : width);
                py::list center;
                center.append(percent(py_add(left, py_div(width, two))));
                center.append(percent(py_add(top, py_div(height, two))));
                record[py::str("center")] = center;
            }
            py::dict cell;
            cell["top"] = ptop;
            cell["bottom"] = pbottom;
            cell["left"] = pleft;
            cell["right"] = pright;
            grids.append(cell);
        }
    }

    // Column and row groups of the grid, by the exact text of their spans.
    Groups col_groups, row_groups;
    for (py::ssize_t k = 0; k < n; ++k) {
        py::object pos = item(positions, py::int_(k));
        py::object cols = pos[py::int_(0)], rows = pos[py::int_(1)];
        bool fresh;
        Group& c = col_groups.at(span_key(cols), fresh);
        if (fresh || greater(rows[py::int_(0)], c.edge)) {
            c.keeper = k;
            c.edge = rows[py::int_(0)];
        }
        c.plots.push_back(k);
        Group& r = row_groups.at(span_key(rows), fresh);
        if (fresh || less(cols[py::int_(0)], r.edge)) {
            r.keeper = k;
            r.edge = cols[py::int_(0)];
        }
        r.plots.push_back(k);
    }
    share_mode(a["sharex"], all_x, row_groups, col_groups, plot_x, "col");
    share_mode(a["sharey"], all_y, row_groups, col_groups, plot_y, "row");

    self.attr("xAxis") = all_x;
    self.attr("yAxis") = all_y;
    self.attr("series") = all_series;
    self.attr("grid") = grids;
    if (py::len(titles) == 1) self.attr("title") = titles[0];
    else if (py::len(titles) > 1) self.attr("title") = titles;
    if (self.attr("toolbox").is_none()) self.attr("set_toolbox")();
}

// -------------------------------------------------------------- grid template

py::object template_grid(qv::Args& a, py::handle subplots_cls) {
    py::object subplots = a["subplots"];
    py::object cols = a["cols"];
    if (less(cols, py::int_(1)))
        qv::raise(PyExc_ValueError, "cols is the number of columns of the template and must be at least 1; got " +
                                        py::repr(cols).cast<std::string>());
    py::int_ n(py::len(subplots));
    py::object rows = py_add(py_floordiv(py_sub(n, py::int_(1)), cols), py::int_(1));
    py::object figsize = a["figsize"];
    if (figsize.is_none()) figsize = py::make_tuple(12, py_div(py_mul(rows, py::int_(9)), py::int_(2)));
    py::list grid;
    grid.append(py_mul(cols, py::int_(3)));
    grid.append(py_mul(rows, py::int_(4)));
    py::list positions;
    for (py::ssize_t k = 0; k < static_cast<py::ssize_t>(py::len(subplots)); ++k) {
        py::int_ key(k);
        py::object r = py_floordiv(key, cols), c = py_mod(key, cols);
        py::object c0 = py_mul(c, py::int_(3)), r0 = py_mul(r, py::int_(4));
        py::list col_span, row_span, pos;
        col_span.append(c0);
        col_span.append(py_add(c0, py::int_(2)));
        row_span.append(r0);
        row_span.append(py_add(r0, py::int_(3)));
        pos.append(col_span);
        pos.append(row_span);
        positions.append(pos);
    }
    return py::reinterpret_borrow<py::object>(subplots_cls)(subplots, "subplots_grid"_a = grid,
                                                            "subplots_position"_a = positions,
                                                            "figsize"_a = figsize, "sharex"_a = a["sharex"],
                                                            "sharey"_a = a["sharey"]);
}

// ---------------------------------------------------------------- docstrings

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

const char* const kToolListDoc =
    R"(    Tools in the toolbox: "saveAsImage" (save as image), "restore" (restore
    the configuration), "dataView" (a view that shows the chart's data and
    redraws the chart after editing), "dataZoom" (area zoom, rectangular
    coordinates only), "magicType" (switch the plot type).
)";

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

// The parameter descriptions shared by every axis setter.
std::string axis_param_doc(const char* name) {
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
        {"ignored",
         "ignored : bool\n    Whether the axis is left out when the axes of several series are combined.\n"},
    };
    return kDocs.at(name);
}

std::string axis_doc(const char* first_line, std::initializer_list<AxisKey> keys) {
    std::string doc = std::string(first_line) + "\n\nParameters\n----------\n";
    for (const auto& k : keys) doc += axis_param_doc(k.param);
    return doc;
}

const char* keep_text(std::string s) { return (new std::string(std::move(s)))->c_str(); }

// ----------------------------------------------------------- axis tables

const std::initializer_list<AxisKey> kYAxisKeys = {
    {"show", "show"},
    {"axis_type", "axis_type"},
    {"axis_name", "axis_name"},
    {"data", "data"},
    {"fontsize", "fontsize"},
    {"lim", "lim"},
    {"boundary_gap", "boundaryGap"},
    {"inverse", "inverse"},
    {"name_location", "nameLocation"},
    {"name_gap", "nameGap"},
    {"axis_label_width", "axisLabel_width"},
    {"axis_label_overflow", "axisLabel_overflow"},
    {"axis_label_interval", "axisLabel_interval"},
    {"split_number", "splitNumber"},
    {"split_area_show", "splitArea_show"},
    {"split_line_show", "splitLine_show"},
    {"axis_tick_align", "axisTick_align"},
    {"axis_list", "axis_list"},
    {"ignored", "ignored"},
};

const std::initializer_list<AxisKey> kXAxisKeys = {
    {"show", "show"},
    {"axis_type", "axis_type"},
    {"axis_name", "axis_name"},
    {"data", "data"},
    {"fontsize", "fontsize"},
    {"lim", "lim"},
    {"boundary_gap", "boundaryGap"},
    {"name_gap", "nameGap"},
    {"name_location", "nameLocation"},
    {"axis_label_interval", "axisLabel_interval"},
    {"axis_label_width", "axisLabel_width"},
    {"axis_label_overflow", "axisLabel_overflow"},
    {"axis_label_rotate", "axisLabel_rotate"},
    {"split_number", "splitNumber"},
    {"split_area_show", "splitArea_show"},
    {"split_line_show", "splitLine_show"},
    {"axis_tick_align", "axisTick_align"},
    {"axis_list", "axis_list"},
    {"ignored", "ignored"},
};

const std::initializer_list<AxisKey> kZAxis3DKeys = {
    {"show", "show"},
    {"axis_type", "axis_type"},
    {"axis_name", "axis_name"},
    {"data", "data"},
    {"fontsize", "fontsize"},
    {"lim", "lim"},
    {"boundary_gap", "boundaryGap"},
    {"name_gap", "nameGap"},
    {"axis_label_width", "axisLabel_width"},
    {"axis_label_overflow", "axisLabel_overflow"},
    {"axis_label_rotate", "axisLabel_rotate"},
    {"split_number", "splitNumber"},
    {"split_area_show", "splitArea_show"},
    {"split_line_show", "splitLine_show"},
    {"axis_tick_align", "axisTick_align"},
    {"axis_list", "axis_list"},
    {"ignored", "ignored"},
};

const std::initializer_list<AxisKey> kYAxis3DKeys = {
    {"show", "show"},
    {"axis_type", "axis_type"},
    {"axis_name", "axis_name"},
    {"data", "data"},
    {"fontsize", "fontsize"},
    {"lim", "lim"},
    {"boundary_gap", "boundaryGap"},
    {"inverse", "inverse"},
    {"name_gap", "nameGap"},
    {"axis_label_width", "axisLabel_width"},
    {"axis_label_overflow", "axisLabel_overflow"},
    {"axis_label_interval", "axisLabel_interval"},
    {"split_number", "splitNumber"},
    {"split_area_show", "splitArea_show"},
    {"split_line_show", "splitLine_show"},
    {"axis_tick_align", "axisTick_align"},
    {"axis_list", "axis_list"},
    {"ignored", "ignored"},
};

const std::initializer_list<AxisKey> kXAxis3DKeys = {
    {"show", "show"},
    {"axis_type", "axis_type"},
    {"axis_name", "axis_name"},
    {"data", "data"},
    {"fontsize", "fontsize"},
    {"lim", "lim"},
    {"boundary_gap", "boundaryGap"},
    {"name_gap", "nameGap"},
    {"axis_label_width", "axisLabel_width"},
    {"axis_label_overflow", "axisLabel_overflow"},
    {"axis_label_interval", "axisLabel_interval"},
    {"axis_label_rotate", "axisLabel_rotate"},
    {"split_number", "splitNumber"},
    {"split_area_show", "splitArea_show"},
    {"split_line_show", "splitLine_show"},
    {"axis_tick_align", "axisTick_align"},
    {"axis_list", "axis_list"},
    {"ignored", "ignored"},
};

}  // namespace

// A figure shows itself when it is the value of a notebook cell: __repr__
// displays the chart (unless the figure is silent) and is the empty text.
// show and save hand the rendered document to the display and export
// functions. Figure3D repeats only __repr__ and inherits show and save.
static void define_display(qv::ClassBuilder& cls, bool with_show_and_save) {
    cls.method("__repr__", "self", [](qv::Args& a) {
        py::object self = a.self();
        if (!truthy(self.attr("silent"))) self.attr("show")();
        return py::str("");
    });
    if (!with_show_and_save) return;
    cls.method(
        "show", "self, options: dict = None, return_html: bool = False, silent: bool = False",
        [](qv::Args& a) {
            py::object options = a["options"];
            if (options.is_none()) options = a.self().attr("render")();
            return qv::import_from("vistrel.render.utils", "vistrel_plot")(
                options, "return_html"_a = a["return_html"], "silent"_a = a["silent"]);
        },
        "Show the plot\n\nParameters\n----------\noptions : dict\n"
        "    The option document to show; None renders this figure.\n"
        "return_html : bool\n    Whether to return the HTML text of the chart page.\n"
        "silent : bool\n    Whether to mute the automatic display.\n");
    cls.method(
        "save", "self, options: dict = None, file_name: str = 'vistrel', format: str = 'png'",
        [](qv::Args& a) {
            py::object options = a["options"];
            // save("chart") is a file name given where the document goes.
            if (!options.is_none() && !py::isinstance(options, qv::import_from("collections.abc", "Mapping"))) {
                const bool path = PyUnicode_Check(options.ptr()) ||
                                  py::isinstance(options, qv::import_from("os", "PathLike"));
                std::string way_out = ".";
                if (path) {
                    // the extension goes into format=
                    py::tuple parts = qv::import_from("os.path", "splitext")(qv::import_from("os", "fspath")(options));
                    std::string stem = py::repr(parts[0]), extension = py::str(parts[1]);
                    way_out = "; to name the file, pass file_name=" + stem;
                    if (extension == ".png" || extension == ".html")
                        way_out += ", format='" + extension.substr(1) + "'";
                    way_out += " (the name without its extension; format= is 'png' or 'html').";
                }
                qv::raise(PyExc_TypeError,
                          "Figure.save: options takes the option document (a dict) or None for this figure, not " +
                              std::string(path ? "the path " : "a " + qv::type_name(options) + " ") +
                              py::repr(options).cast<std::string>() + way_out);
            }
            if (options.is_none()) options = a.self().attr("render")();
            qv::import_from("vistrel.render.utils", "vistrel_save")("options"_a = options,
                                                                    "file_name"_a = a["file_name"],
                                                                    "format"_a = a["format"]);
        },
        "Save the plot to png or html\n\nParameters\n----------\noptions : dict\n"
        "    The option document to save; None renders this figure.\n"
        "file_name : str\n    The name of the file to save, without extension (default \"vistrel\").\n"
        "format : str\n    The format to save: \"png\" or \"html\".\n");
}

QV_MODULE("vistrel.plot.container") {
    py::module_ config = py::module_::import("vistrel.plot.config");

    py::object palette = keep(config.attr("DEFAULT_QUALITATIVE_PALETTE"));
    py::object title_size = config.attr("DEFAULT_TITLE_SIZE");
    py::object sequential = keep(config.attr("DEFAULT_SQUENCIAL_PALETTE"));
    // Defaults compared by identity: a figure made without them gets its
    // own new dicts.
    PyObject* meta_default = keep(py::dict()).ptr();
    PyObject* style_default = keep(py::dict("overflow"_a = "auto")).ptr();
    PyObject* meta3d_default = keep(py::dict()).ptr();
    PyObject* style3d_default = keep(py::dict("overflow"_a = "auto")).ptr();
    auto borrowed = [](PyObject* p) { return py::reinterpret_borrow<py::object>(p); };

    // ================================================================ Figure
    auto fig = m.cls("Figure");

    fig.method(
        "__init__",
        "self, chart_id: str = None, link_id: str = None, title: Title = None, grid: Grid = None, "
        "legend: Legend = None, yAxis: list = None, xAxis: list = None, parallelAxis: list = None, "
        "series: list = None, visualmap: Union[PiecewiseVisualMap, ContinuousVisualMap] = None, "
        "toolbox: Toolbox = None, tooltip: Tooltip = None, brush: Brush = None, dataZoom: list = None, "
        "event: Event = None, graphic: list = None, radar: dict = None, animation: Animation = None, "
        "figsize: tuple = (8, 6), color: list = ?, silent: bool = False, meta_info: dict = ?, "
        "auto_size: bool = True, style: dict = ?",
        [meta_default, style_default](qv::Args& a) {
            py::object self = a.self();
            self.attr("chart_id") = a["chart_id"];
            self.attr("link_id") = a["link_id"];
            self.attr("figname") = py::str("");
            for (const char* name : {"title", "grid", "legend", "yAxis", "xAxis", "parallelAxis", "visualmap",
                                     "toolbox", "tooltip", "brush", "dataZoom", "event", "graphic", "radar",
                                     "animation"})
                self.attr(name) = a[name];
            py::object size = a["figsize"];
            py::object width = size[py::int_(0)], height = size[py::int_(1)];
            self.attr("figsize") = from_component("Figsize")(width, height);
            self.attr("color") = a["color"];
            self.attr("silent") = a["silent"];
            self.attr("save_img") = py::bool_(false);
            py::object meta = a["meta_info"];
            self.attr("meta_info") = meta.ptr() == meta_default ? py::dict() : meta;
            py::object style = a["style"];
            self.attr("style") = style.ptr() == style_default ? py::dict("overflow"_a = "auto") : style;
            self.attr("auto_size") = a["auto_size"];
            py::object series = a.is_none("series") ? py::object(py::list()) : a["series"];
            self.attr("series") = series;
            // Every series starts on the first x and y axis.
            py::dict xaxis_ind, yaxis_ind;
            for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(py::len(series)); ++i) {
                xaxis_ind[py::int_(i)] = py::int_(0);
                yaxis_ind[py::int_(i)] = py::int_(0);
            }
            self.attr("xaxis_ind") = xaxis_ind;
            self.attr("yaxis_ind") = yaxis_ind;
            self.attr("_initialization")();
        },
        kFigureDoc, {palette, borrowed(meta_default), borrowed(style_default)});

    define_display(fig, true);

    // The class object is made below; `add` and the subplot layout test
    // their figures against it.
    auto figure_cls = std::make_shared<PyObject*>(nullptr);

    fig.method(
        "add", "self, plot, serie_name: str = None, xaxis_idx: int = 0, yaxis_idx: int = 0",
        [figure_cls](qv::Args& a) { add_figure(a, *figure_cls); }, kAddDoc);

    fig.method(
        "_initialization", "self", [](qv::Args& a) { initialize(a.self(), false); }, "Initialization");

    fig.method(
        "_check_property", "self, property",
        [](qv::Args& a) {
            py::object self = a.self();
            py::object prop = a["property"];
            for (auto [field, setter] : {std::pair{"grid", "set_grid"}, std::pair{"tooltip", "set_tooltip"},
                                         std::pair{"visualmap", "set_visualmap"}}) {
                py::object v = prop.attr(field);
                if (!v.is_none()) call_kw_copy(self.attr(setter), v);
            }
        },
        "Check property of series\n\nParameters\n----------\nproperty : Property\n"
        "    The object contains information of series\n");

    fig.method(
        "render", "self",
        [](qv::Args& a) {
            py::object self = a.self();
            auto rule = [&](const char* attr) { return render_rule(self.attr(attr), py::handle()); };
            py::dict doc;
            doc["chart_id"] = rule("chart_id");
            doc["link_id"] = rule("link_id");
            doc["figname"] = rule("figname");
            doc["title"] = rule("title");
            doc["grid"] = rule("grid");
            doc["legend"] = rule("legend");
            doc["brush"] = rule("brush");
            doc["yAxis"] = rule("yAxis");
            doc["xAxis"] = rule("xAxis");
            doc["parallelAxis"] = rule("parallelAxis");
            doc["series"] = rule("series");
            doc["visualMap"] = rule("visualmap");
            doc["toolbox"] = rule("toolbox");
            doc["tooltip"] = rule("tooltip");
            doc["dataZoom"] = rule("dataZoom");
            doc["event"] = rule("event");
            doc["graphic"] = rule("graphic");
            doc["radar"] = rule("radar");
            doc["figsize"] = rule("figsize");
            doc["color"] = rule("color");
            doc["save_img"] = self.attr("save_img");
            doc["auto_size"] = self.attr("auto_size");
            doc["style"] = rule("style");
            if (!rule("animation").is_none()) {
                py::object entries = rule("animation");
                for (auto item : entries.attr("items")()) {
                    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
                    doc[kv[0]] = kv[1];
                }
            }

            extend_colours(doc);

            py::object grid = doc["grid"];
            if (!doc["title"].is_none() && !grid.is_none()) place_titles(doc, grid, false);
            py::object vmap = doc["visualMap"];
            if (!vmap.is_none() && !grid.is_none() && equals(vmap[py::str("right")], py::str("auto"))) {
                long right = percent_int(from_utils("get_ax_grid_property")(grid, "right"));
                py::dict placed = own_copy(vmap);
                placed["right"] = percent_text(std::max(right - 10, 0L));
                doc["visualMap"] = placed;
            }
            if (!doc["yAxis"].is_none()) fit_y_axes(doc);
            if (!doc["xAxis"].is_none()) fit_x_axes(doc);
            return doc;
        },
        "Get dictionary of options for this figure");

    fig.method(
        "set_figsize", "self, figsize: tuple",
        [](qv::Args& a) {
            py::object size = a["figsize"];
            py::object width = size[py::int_(0)], height = size[py::int_(1)];
            a.self().attr("figsize") = from_component("Figsize")(width, height);
        },
        kSetFigsizeDoc);

    fig.method(
        "set_animation", "self, allow_animation: bool = True",
        [](qv::Args& a) { from_func("animation_")(a.self(), a["allow_animation"]); }, kSetAnimationDoc);

    fig.method(
        "set_title",
        "self, text: str = None, show: bool = True, left: str = '50%', right: str = 'auto', top: str = 'auto', "
        "bottom: str = 'auto', fontsize: int = ?, color: str = None, text_align: str = 'auto'",
        [](qv::Args& a) {
            from_func("title_")("ax"_a = a.self(), "text"_a = a["text"], "show"_a = a["show"], "left"_a = a["left"],
                                "right"_a = a["right"], "top"_a = a["top"], "bottom"_a = a["bottom"],
                                "fontsize"_a = a["fontsize"], "color"_a = a["color"],
                                "textAlign"_a = a["text_align"]);
        },
        kSetTitleDoc, {title_size});

    fig.method(
        "set_brush",
        "self, toolbox: list = None, brush_type: str = None, brush_mode: str = None, brush_style: dict = None, "
        "remove_on_click: bool = None, in_brush: dict = None, out_of_brush: dict = None",
        [](qv::Args& a) {
            py::object toolbox = a["toolbox"];
            if (toolbox.is_none()) {
                py::list buttons;
                for (const char* b : {"rect", "polygon", "keep", "clear"}) buttons.append(b);
                toolbox = buttons;
            }
            py::object style = a["brush_style"];
            if (style.is_none()) style = py::dict("borderWidth"_a = 1, "borderColor"_a = "Black");
            py::object tools = a.self().attr("toolbox");
            if (!tools.is_none()) brush_first(tools);
            pass_set(a, "brush_",
                     {{"toolbox", "toolbox"}, {"brush_type", "brushType"}, {"brush_mode", "brushMode"},
                      {"brush_style", "brushStyle"}, {"remove_on_click", "removeOnClick"}, {"in_brush", "inBrush"},
                      {"out_of_brush", "outOfBrush"}},
                     {{"toolbox", toolbox}, {"brush_style", style}});
        },
        kSetBrushDoc);

    fig.method(
        "set_legend",
        "self, show: bool = True, data: Union[list, np.ndarray] = None, loc: str = 'outer top right', "
        "left: str = None, right: str = None, top: str = None, bottom: str = None, width: str = 'auto', "
        "height: str = 'auto', orient: str = 'vertical', unselected: list = [], legend_type: str = 'plain', "
        "text_width: int = None, tooltip_title: str = None, title: str = None",
        [](qv::Args& a) {
            py::object self = a.self();
            py::object loc = a["loc"];
            if (a.is_none("left") && a.is_none("right") && a.is_none("top") && a.is_none("bottom")) {
                // The legend claims the grid margin on its side.
                py::module_ config = py::module_::import("vistrel.plot.config");
                py::object margin = contains(loc, "outer") ? config.attr("DEFAULT_RIGHT_MARGIN")
                                                           : config.attr("DEFAULT_MARGIN_WIDTH");
                py::object set_grid = self.attr("set_grid");
                if (contains(loc, "left")) {
                    set_grid("left"_a = margin);
                } else if (contains(loc, "right")) {
                    set_grid("right"_a = margin);
                } else {
                    if (contains(loc, "top")) set_grid("top"_a = margin);
                    if (contains(loc, "bottom")) set_grid("bottom"_a = margin);
                }
            }
            from_func("legend_")(self, "show"_a = a["show"], "data"_a = a["data"], "loc"_a = loc,
                                 "width"_a = a["width"], "height"_a = a["height"], "orient"_a = a["orient"],
                                 "top"_a = a["top"], "bottom"_a = a["bottom"], "left"_a = a["left"],
                                 "right"_a = a["right"], "unselected"_a = a["unselected"],
                                 "legend_type"_a = a["legend_type"], "text_width"_a = a["text_width"],
                                 "tooltip_title"_a = a["tooltip_title"], "title"_a = a["title"]);
        },
        kSetLegendDoc);

    fig.method(
        "set_grid",
        "self, show: bool = True, left: str = None, top: str = '10%', right: str = '10%', bottom: str = None, "
        "width: str = 'auto', height: str = 'auto', contain_label: bool = True, background_color: str = None",
        [](qv::Args& a) {
            py::str margin(truthy(a["contain_label"]) ? "5%" : "10%");
            py::object left = a.is_none("left") ? py::object(margin) : a["left"];
            py::object bottom = a.is_none("bottom") ? py::object(margin) : a["bottom"];
            from_func("grid_")("ax"_a = a.self(), "show"_a = a["show"], "top"_a = a["top"], "left"_a = left,
                               "bottom"_a = bottom, "right"_a = a["right"], "containLabel"_a = a["contain_label"],
                               "height"_a = a["height"], "width"_a = a["width"],
                               "backgroundColor"_a = a["background_color"]);
        },
        kSetGridDoc);

    fig.method(
        "set_yaxis",
        "self, show: bool = True, axis_type: str = None, axis_name: str = None, "
        "data: Union[list, np.ndarray] = None, fontsize: int = None, lim: Union[list, tuple] = None, "
        "boundary_gap: bool = None, inverse: bool = None, name_location: str = None, "
        "name_gap: Union[str, int] = None, axis_label_width: int = None, axis_label_overflow='none', "
        "axis_label_interval: int = None, split_number: int = None, split_area_show: bool = False, "
        "split_line_show: bool = True, axis_tick_align: str = 'none', axis_list: list = None, "
        "ignored: bool = False",
        [](qv::Args& a) { call_axis(a, "y", kYAxisKeys, false); },
        keep_text(axis_doc("Set y-axis config", kYAxisKeys)));

    fig.method(
        "set_xaxis",
        "self, show: bool = True, axis_type: str = None, axis_name: str = None, "
        "data: Union[list, np.ndarray] = None, fontsize: int = None, lim: Union[list, tuple] = None, "
        "boundary_gap: bool = None, name_gap: Union[str, int] = None, name_location: str = None, "
        "axis_label_interval: int = None, axis_label_width: int = None, axis_label_overflow: str = 'none', "
        "axis_label_rotate: int = None, split_number: int = None, split_area_show: bool = False, "
        "split_line_show: bool = True, axis_tick_align: str = 'none', axis_list: list = None, "
        "ignored: bool = False",
        [](qv::Args& a) { call_axis(a, "x", kXAxisKeys, false); },
        keep_text(axis_doc("Set x-axis config", kXAxisKeys)));

    fig.method(
        "set_toolbox",
        "self, show: bool = True, orient: str = 'horizontal', left: str = 'auto', right: str = '1%', "
        "bottom: str = 'auto', top: str = 'auto', tool_list: list = ['dataZoom', 'saveAsImage'], "
        "item_size: float = 15, item_gap: float = 8, popup: bool = True",
        [](qv::Args& a) {
            from_func("toolbox_")("ax"_a = a.self(), "show"_a = a["show"], "orient"_a = a["orient"],
                                  "right"_a = a["right"], "top"_a = a["top"], "itemSize"_a = a["item_size"],
                                  "itemGap"_a = a["item_gap"], "left"_a = a["left"], "bottom"_a = a["bottom"],
                                  "tool_list"_a = a["tool_list"], "popup"_a = a["popup"]);
        },
        keep_text(kSetToolboxDoc));

    fig.method(
        "set_tooltip",
        "self, show: bool = True, trigger: str = None, trigger_on: str = None, type: str = None, "
        "formatter: str = None, precision: int = None, custom_tooltip: bool = None, extra_css_text: str = None",
        [](qv::Args& a) {
            from_func("tooltip_")("ax"_a = a.self(), "show"_a = a["show"], "trigger"_a = a["trigger"],
                                  "triggerOn"_a = a["trigger_on"], "type"_a = a["type"],
                                  "formatter"_a = a["formatter"], "precision"_a = a["precision"],
                                  "custom_tooltip"_a = a["custom_tooltip"], "extraCssText"_a = a["extra_css_text"]);
        },
        kSetTooltipDoc);

    fig.method(
        "set_datazoom",
        "self, show: bool = True, horizontal_inside: bool = True, vertical_inside: bool = False, "
        "horizontal_slider: bool = True, vertical_slider: bool = False",
        [](qv::Args& a) {
            from_func("datazoom_")("ax"_a = a.self(), "show"_a = a["show"],
                                   "horizontal_inside"_a = a["horizontal_inside"],
                                   "vertical_inside"_a = a["vertical_inside"],
                                   "horizontal_slider"_a = a["horizontal_slider"],
                                   "vertical_slider"_a = a["vertical_slider"]);
        },
        kSetDatazoomDoc);

    fig.method(
        "set_visualmap",
        "self, type: str = 'continuous', color: list = ?, map_min: float = None, map_max: float = None, "
        "map_range: list = None, split_number: int = 5, calculable: bool = False, orient: str = 'vertical', "
        "left: str = 'auto', bottom: str = 'auto', right: str = 'auto', top: str = 'auto', height: float = 140, "
        "width: float = 20, title: str = None, dimension: int = None, precision: int = None",
        [](qv::Args& a) {
            pass_set(a, "visualmap_",
                     {{"type", "type"}, {"color", "color"}, {"map_min", "min_"}, {"map_range", "range_"},
                      {"title", "title"}, {"map_max", "max_"}, {"calculable", "calculable"}, {"orient", "orient"},
                      {"split_number", "splitNumber"}, {"right", "right"}, {"top", "top"}, {"bottom", "bottom"},
                      {"height", "height"}, {"width", "width"}, {"left", "left"}, {"dimension", "dimension"},
                      {"precision", "precision"}});
        },
        kSetVisualmapDoc, {sequential});

    fig.method(
        "set_event",
        "self, event_id: str = None, link_id: str = None, type_: str = None, task: str = 'singleselect', "
        "plot_type: str = None, func=None, additional_info: dict = None",
        [](qv::Args& a) { set_event(a); }, kSetEventDoc);

    fig.method(
        "set_radar", "self, names: Union[list, np.ndarray]",
        [](qv::Args& a) {
            py::list indicator;
            for (auto name : a["names"]) indicator.append(py::dict("name"_a = name));
            a.self().attr("radar") = py::dict("indicator"_a = indicator);
        },
        kSetRadarDoc);

    fig.method(
        "add_hline",
        "self, y: Union[float, int], series_ind: int = None, color: str = None, line_type: str = None, "
        "show_label: bool = False, silent: bool = True",
        [](qv::Args& a) { add_line(a, "y", "yAxis", "yAxis"); },
        "Add one horizontal line to plot\n\nParameters\n----------\ny : Union[float, int]\n"
        "    Position of the line on the y axis.\nseries_ind : int\n"
        "    Position of the series that carries the line (0 when unset); also the position of the axis\n"
        "    whose limits are widened.\ncolor : str\n    Line colour.\nline_type : str\n"
        "    Line type, such as \"solid\" (the default) or \"dashed\".\nshow_label : bool\n"
        "    Whether the lines of the series show their value label.\nsilent : bool\n"
        "    Whether the chart ignores mouse events on the line.\n");

    fig.method(
        "add_vline",
        "self, x: Union[float, int], series_ind: int = None, color: str = None, line_type: str = None, "
        "show_label: bool = False, silent: bool = True",
        [](qv::Args& a) { add_line(a, "x", "xAxis", "xAxis"); },
        "Add one vertical line to plot\n\nParameters\n----------\nx : Union[float, int]\n"
        "    Position of the line on the x axis.\nseries_ind : int\n"
        "    Position of the series that carries the line (0 when unset); also the position of the axis\n"
        "    whose limits are widened.\ncolor : str\n    Line colour.\nline_type : str\n"
        "    Line type, such as \"solid\" (the default) or \"dashed\".\nshow_label : bool\n"
        "    Whether the lines of the series show their value label.\nsilent : bool\n"
        "    Whether the chart ignores mouse events on the line.\n");

    fig.method(
        "add_annotation",
        "self, text_list: list = [], left_list: list = [], top_list: list = [], right_list: list = [], "
        "bottom_list: list = [], silent: bool = True, fontsize: int = 12",
        [](qv::Args& a) {
            py::object texts = a["text_list"];
            py::ssize_t n = static_cast<py::ssize_t>(py::len(texts));
            std::vector<py::object> sides;
            for (const char* name : {"left_list", "top_list", "right_list", "bottom_list"}) {
                py::object lst = a[name];
                if (static_cast<py::ssize_t>(py::len(lst)) != n) {
                    py::list autos;
                    for (py::ssize_t i = 0; i < n; ++i) autos.append(py::str("auto"));
                    lst = autos;
                }
                sides.push_back(lst);
            }
            py::str font = py::str(a["fontsize"]) + py::str("px Microsoft YaHei");
            py::list groups;
            py::ssize_t i = 0;
            for (auto text : texts) {
                py::dict style;
                style["fill"] = "#333";
                style["width"] = 220;
                style["overflow"] = "break";
                style["text"] = text;
                style["font"] = font;
                py::dict child;
                child["type"] = "text";
                child["z"] = 100;
                child["style"] = style;
                py::dict group;
                group["type"] = "group";
                group["left"] = sides[0][py::int_(i)];
                group["top"] = sides[1][py::int_(i)];
                group["right"] = sides[2][py::int_(i)];
                group["bottom"] = sides[3][py::int_(i)];
                group["silent"] = a["silent"];
                py::list children;
                children.append(child);
                group["children"] = children;
                groups.append(group);
                ++i;
            }
            a.self().attr("graphic") = groups;
        },
        "Add annotations on the figure\n\nParameters\n----------\ntext_list : list\n    Texts to show.\n"
        "left_list : list\n    Distance of each text from the left side of the chart container.\n"
        "top_list : list\n    Distance of each text from the top side.\n"
        "right_list : list\n    Distance of each text from the right side.\n"
        "bottom_list : list\n    Distance of each text from the bottom side.\n"
        "silent : bool\n    Whether the chart ignores mouse events on the texts.\n"
        "fontsize : int\n    Font size of the texts, in pixels.\n");

    py::object figure = fig.build(m);
    *figure_cls = keep(figure).ptr();

    // ============================================================== SubPlots
    auto subplots = m.cls("SubPlots", py::make_tuple(figure));
    subplots.method(
        "__init__",
        "self, plots: list = [], subplots_grid: list = None, subplots_position: list = None, "
        "sharex: Union[str, bool] = None, sharey: Union[str, bool] = None, chart_id: str = None, "
        "link_id: str = None, figsize: tuple = (6, 8), silent: bool = False, auto_size: bool = True",
        [figure_cls, colours = palette.ptr()](qv::Args& a) { lay_out(a, *figure_cls, colours); }, kSubPlotsDoc);
    PyObject* subplots_cls = keep(subplots.build(m)).ptr();

    m.def(
        "grid_template",
        "subplots: list, cols: int = 2, sharex: bool = False, sharey: bool = False, figsize: tuple = None",
        [subplots_cls](qv::Args& a) { return template_grid(a, subplots_cls); }, kGridTemplateDoc);

    // ============================================================== Figure3D
    auto fig3d = m.cls("Figure3D", py::make_tuple(figure));

    fig3d.method(
        "__init__",
        "self, chart_id: str = None, link_id: str = None, title: Title = None, grid: Grid = None, "
        "legend: Legend = None, yAxis: list = None, xAxis: list = None, zAxis: list = None, "
        "series: list = None, visualmap: Union[PiecewiseVisualMap, ContinuousVisualMap] = None, "
        "toolbox: Toolbox = None, tooltip: Tooltip = None, brush: Brush = None, dataZoom: list = None, "
        "event: Event = None, graphic: list = None, radar: dict = None, figsize: tuple = (8, 6), "
        "color: list = ?, silent: bool = False, meta_info: dict = ?, auto_size: bool = True, style: dict = ?",
        [meta3d_default, style3d_default](qv::Args& a) {
            a.self().attr("zAxis") = a["zAxis"];
            py::dict kw;
            for (const char* name : {"chart_id", "link_id", "title", "grid", "legend", "yAxis", "xAxis", "series",
                                     "visualmap", "toolbox", "tooltip", "brush", "dataZoom", "event", "graphic",
                                     "color", "radar", "figsize", "silent", "meta_info", "style", "auto_size"})
                kw[name] = a[name];
            if (kw["meta_info"].ptr() == meta3d_default) kw["meta_info"] = py::dict();
            if (kw["style"].ptr() == style3d_default) kw["style"] = py::dict("overflow"_a = "auto");
            call_kw_copy(a.super().attr("__init__"), kw);
        },
        kFigure3DDoc, {palette, borrowed(meta3d_default), borrowed(style3d_default)});

    fig3d.method(
        "_initialization", "self", [](qv::Args& a) { initialize(a.self(), true); }, "Initialization");

    define_display(fig3d, false);

    fig3d.method(
        "render", "self",
        [](qv::Args& a) {
            py::object self = a.self();
            auto rule = [&](const char* attr) { return render_rule(self.attr(attr), self); };
            py::dict doc;
            doc["chart_id"] = rule("chart_id");
            doc["link_id"] = rule("link_id");
            doc["figname"] = rule("figname");
            doc["title"] = rule("title");
            doc["grid3D"] = rule("grid");
            doc["legend"] = rule("legend");
            doc["xAxis3D"] = rule("xAxis");
            doc["yAxis3D"] = rule("yAxis");
            doc["zAxis3D"] = rule("zAxis");
            doc["brush"] = rule("brush");
            doc["series"] = rule("series");
            doc["visualMap"] = rule("visualmap");
            doc["toolbox"] = rule("toolbox");
            doc["tooltip"] = rule("tooltip");
            doc["dataZoom"] = rule("dataZoom");
            doc["radar"] = rule("radar");
            doc["event"] = rule("event");
            doc["graphic"] = rule("graphic");
            doc["figsize"] = rule("figsize");
            doc["color"] = rule("color");
            doc["save_img"] = self.attr("save_img");
            doc["auto_size"] = self.attr("auto_size");
            doc["style"] = rule("style");

            py::object grid = doc["grid3D"];
            if (!doc["title"].is_none() && !grid.is_none()) place_titles(doc, grid, true);
            py::object vmap = doc["visualMap"];
            if (!vmap.is_none() && !grid.is_none() && equals(vmap[py::str("left")], py::str("auto"))) {
                long right = percent_int(from_utils("get_ax_grid_property")(grid, "right"));
                py::dict placed = own_copy(vmap);
                placed["right"] = percent_text(std::max(right - 10, 0L));
                doc["visualMap"] = placed;
            }
            return doc;
        },
        "Get dictionary of options for this figure");

    fig3d.method(
        "set_zaxis",
        "self, show: bool = True, axis_type: str = None, axis_name: str = None, "
        "data: Union[list, np.ndarray] = None, fontsize: int = 12, lim: Union[list, tuple] = None, "
        "boundary_gap: bool = None, name_gap: Union[str, int] = None, axis_label_width: int = None, "
        "axis_label_overflow='none', axis_label_rotate: int = None, split_number: int = 3, "
        "split_area_show: bool = False, split_line_show: bool = True, axis_tick_align: str = 'none', "
        "axis_list: list = None, ignored: bool = False",
        [](qv::Args& a) { call_axis(a, "z", kZAxis3DKeys, true); },
        keep_text(axis_doc("Set z axis config", kZAxis3DKeys)));

    fig3d.method(
        "set_yaxis",
        "self, show: bool = True, axis_type: str = None, axis_name: str = None, "
        "data: Union[list, np.ndarray] = None, fontsize: int = 12, lim: Union[list, tuple] = None, "
        "boundary_gap: bool = None, inverse: bool = None, name_gap: Union[str, int] = None, "
        "axis_label_width: int = None, axis_label_overflow='none', axis_label_interval: int = None, "
        "split_number: int = 3, split_area_show: bool = False, split_line_show: bool = True, "
        "axis_tick_align: str = 'none', axis_list: list = None, ignored: bool = False",
        [](qv::Args& a) { call_axis(a, "y", kYAxis3DKeys, true); },
        keep_text(axis_doc("Set y-axis config", kYAxis3DKeys)));

    fig3d.method(
        "set_xaxis",
        "self, show: bool = True, axis_type: str = None, axis_name: str = None, "
        "data: Union[list, np.ndarray] = None, fontsize: int = 12, lim: Union[list, tuple] = None, "
        "boundary_gap: bool = None, name_gap: Union[str, int] = None, axis_label_width: int = None, "
        "axis_label_overflow='none', axis_label_interval: int = None, axis_label_rotate: int = None, "
        "split_number: int = 3, split_area_show: bool = False, split_line_show: bool = True, "
        "axis_tick_align: str = 'none', axis_list: list = None, ignored: bool = False",
        [](qv::Args& a) { call_axis(a, "x", kXAxis3DKeys, true); },
        keep_text(axis_doc("Set x-axis config", kXAxis3DKeys)));

    fig3d.method(
        "set_grid",
        "self, show: bool = True, left: str = '5%', top: str = '10%', right: str = '5%', bottom: str = '5%', "
        "width: str = 'auto', height: str = 'auto', background_color: str = None, alpha: float = 45, "
        "beta: float = 45, distance: float = 250",
        [](qv::Args& a) {
            py::dict view;
            view["alpha"] = a["alpha"];
            view["beta"] = a["beta"];
            view["maxAlpha"] = 360;
            view["distance"] = a["distance"];
            from_func("grid_")("ax"_a = a.self(), "show"_a = a["show"], "top"_a = a["top"], "left"_a = a["left"],
                               "bottom"_a = a["bottom"], "right"_a = a["right"], "height"_a = a["height"],
                               "width"_a = a["width"], "backgroundColor"_a = a["background_color"],
                               "viewControl"_a = view);
        },
        kSetGrid3DDoc);

    fig3d.method(
        "set_toolbox",
        "self, show: bool = True, orient: str = 'horizontal', right: str = '1%', top: str = 'auto', "
        "tool_list: list = ['dataView', 'saveAsImage'], popup: bool = True",
        [](qv::Args& a) {
            from_func("toolbox_")("ax"_a = a.self(), "show"_a = a["show"], "orient"_a = a["orient"],
                                  "right"_a = a["right"], "top"_a = a["top"], "tool_list"_a = a["tool_list"],
                                  "popup"_a = a["popup"]);
        },
        keep_text(kSetToolbox3DDoc));

    fig3d.build(m);
}

}  // namespace vistrel::plot::container
