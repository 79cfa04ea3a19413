// The figure classes: Figure (one chart of series and option components),
// SubPlots (several figures laid out on one canvas), the grid template that
// builds one, and Figure3D (charts in three-dimensional coordinates).
//
// The option components, their setter functions and the layout helpers
// live in other modules; they are looked up when a method needs them, so
// importing this module loads nothing beyond the chart defaults. The
// docstrings are in container_docs.hpp; each class is defined by one
// function (define_figure, define_subplots, define_figure3d) at the end.
#include "prelude.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "runtime/param_list.hpp"
#include "vistrel/plot/container_docs.hpp"

namespace vistrel::plot::container {

namespace {

using qv::absolute;
using qv::as_float;
using qv::call_kw;
using qv::call_kw_copy;
using qv::contains;
using qv::dict_copy;
using qv::equals;
using qv::floor_divide;
using qv::greater;
using qv::item;
using qv::less;
using qv::remainder;
using qv::truthy;

// The setter functions, helpers and components as their modules hold them
// at the call (a test's spy is the one called). Read from the module that
// sys.modules holds: a full import statement per read cost more than the
// smaller setters themselves; a module not imported yet (or set to None)
// is imported, or fails, as the import would.
constexpr qv::ThisModule func_module{"vistrel.plot.src.func"}, utils_module{"vistrel.plot.utils"},
    component_package{"vistrel.plot.src.component"};
py::object from_func(const char* name) { return qv::module_attr(func_module, name); }
py::object from_utils(const char* name) { return qv::module_attr(utils_module, name); }
py::object from_component(const char* name) { return qv::module_attr(component_package, name); }

// The integer written before the first "%" of a percentage text ("10%" -> 10).
long percent_int(py::handle text) {
    std::string s = py::str(text);
    std::string head = s.substr(0, s.find('%'));
    return py::int_(py::str(head)).cast<long>();
}

py::str percent_text(long v) { return py::str(std::to_string(v) + "%"); }

// A call of a setter step with fixed keywords, their names interned once by
// the setter that keeps the call: one vector call with the values beside
// the names, where a call through keyword arguments makes every name and a
// dict of them afresh. The first `positional` values are passed by
// position, the others under the names, in their order.
class KeywordCall {
public:
    KeywordCall(std::initializer_list<const char*> names, std::size_t positional = 0)
        : names_(names.size()), positional_(positional) {
        std::size_t i = 0;
        for (const char* n : names) names_[i++] = qv::interned(n);
    }

    py::object operator()(py::handle f, std::initializer_list<py::handle> values) const {
        if (values.size() != positional_ + py::len(names_))
            throw std::logic_error("a keyword call takes its positional values and one value per name");
        std::vector<PyObject*> args;
        args.reserve(values.size());
        for (py::handle v : values) args.push_back(v.ptr());
        return qv::steal_checked(PyObject_Vectorcall(f.ptr(), args.data(), positional_, names_.ptr()));
    }

private:
    py::tuple names_;
    std::size_t positional_;
};

// The plain form of one attribute value. For a three-dimensional figure
// (`fig3d` set), dict components carrying "config" also get the names of
// the first axes filled into its axis entries. `get_params`: that name,
// interned once by the caller that keeps it.
py::object render_rule(py::handle c, py::handle fig3d, const py::str& get_params);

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

py::object render_rule(py::handle c, py::handle fig3d, const py::str& get_params) {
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
            out.append(render_rule(items[i], fig3d, get_params));
        return out;
    }
    // One lookup by the interned name, which the type's attribute cache
    // serves; any error of the lookup counts as no such method.
    if (PyObject* method = PyObject_GetAttr(c.ptr(), get_params.ptr()))
        return py::reinterpret_steal<py::object>(method)();
    PyErr_Clear();
    // Kept as documented: a value of any other kind prints "Wrong Input" on
    // standard output and renders as None, and rendering goes on.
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
            if (PyDict_Check(t.ptr())) t = dict_copy(t);
            adjust(t);
            titles[i] = t;
        }
    } else {
        py::object t = PyDict_Check(title.ptr()) ? py::object(dict_copy(title)) : title;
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
py::object scaled(py::handle value, long factor) { return value / py::int_(100) * py::int_(factor); }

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
            bool contain =
                PyDict_Check(grid.ptr()) && contains(grid, "containLabel") && truthy(grid[py::str("containLabel")]);
            w = py::int_(contain ? 80 : 60);
        }
        py::dict new_label = dict_copy(label);
        new_label["width"] = w;
        py::dict new_axis = dict_copy(axis);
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
        py::dict new_axis = dict_copy(axis);
        if (get_or_none(label, "width").is_none()) {
            py::dict new_label = dict_copy(label);
            if (!contains(label, "rotate") || equals(label[py::str("rotate")], py::int_(0)))
                new_label["width"] = py::none();
            else
                new_label["width"] = PyUnicode_Check(height.ptr()) ? py::object(py::int_(80)) : scaled(height, 8);
            new_axis["axisLabel"] = new_label;
        }
        if (low) {
            py::object builtin_min = qv::import("builtins").attr("min");
            new_axis["nameGap"] = builtin_min(py::int_(20), new_axis["nameGap"]);
        }
        axes[i] = new_axis;
    }
}

// ------------------------------------------------------------- axis setters

// The keyword under which `axis_` takes each parameter of the axis setters.
struct AxisKey {
    const char* param;
    const char* key;
};

const AxisKey kAxisKeys[] = {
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

// The position of parameter `name` among the bound arguments of the
// parameter list `params` (self first); a name it lacks fails at import.
std::size_t position_of(const qv::sig::Spec& params, std::string_view name) {
    for (std::size_t i = 0; i < params.params.size(); ++i)
        if (params.params[i].name == name) return i;
    throw std::invalid_argument("no parameter " + std::string(name));
}

// The setter parameters of a parameter list (`self` left out), each with
// its keyword for `axis_`; a parameter without one fails at import.
std::vector<AxisKey> setter_keys(const char* params) {
    std::vector<AxisKey> keys;
    for (const auto& p : qv::sig::parse(params).params) {
        if (p.name == "self") continue;
        const AxisKey* found = nullptr;
        for (const AxisKey& k : kAxisKeys)
            if (p.name == k.param) found = &k;
        if (!found) throw std::invalid_argument("no axis keyword for the setter parameter " + p.name);
        keys.push_back(*found);
    }
    return keys;
}

// The keywords one axis setter hands to `axis_`, interned once when the
// setter is made: `axis_` then matches each by identity with its parameter
// names (a text made afresh per call is hashed and compared in full).
struct AxisKeywords {
    std::vector<AxisKey> keys;
    std::vector<py::str> names;     // by key
    std::vector<std::size_t> at;    // by key: the parameter's position among the bound arguments
    py::str axis_dim, dimension, dim, three_d;
};

std::shared_ptr<const AxisKeywords> axis_keywords(const char* params, const char* dim) {
    auto k = std::make_shared<AxisKeywords>();
    k->keys = setter_keys(params);
    const qv::sig::Spec parsed = qv::sig::parse(params);
    for (const AxisKey& key : k->keys) {
        k->names.push_back(qv::interned(key.key));
        k->at.push_back(position_of(parsed, key.param));
    }
    k->axis_dim = qv::interned("axis_dim");
    k->dimension = qv::interned("dimension");
    k->dim = py::str(dim);
    k->three_d = py::str("3d");
    return k;
}

// Hands the axis settings to `axis_`: every parameter whose value is not
// None, under its keyword, in the setter's parameter order. One vector
// call with the keywords' names beside the values, as the call with a dict
// of them would be unpacked.
void call_axis(qv::Args& a, const AxisKeywords& k, bool three_d) {
    std::vector<PyObject*> values{a.self().ptr(), k.dim.ptr()};
    std::vector<PyObject*> names{k.axis_dim.ptr()};
    for (std::size_t i = 0; i < k.keys.size(); ++i) {
        PyObject* v = a[k.at[i]].ptr();  // the bound argument keeps it alive
        if (v == Py_None) continue;
        values.push_back(v);
        names.push_back(k.names[i].ptr());
    }
    if (three_d) {
        values.push_back(k.three_d.ptr());
        names.push_back(k.dimension.ptr());
    }
    py::tuple kwnames(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) kwnames[i] = py::reinterpret_borrow<py::object>(names[i]);
    py::object step = from_func("axis_");
    qv::steal_checked(PyObject_Vectorcall(step.ptr(), values.data(), 1, kwnames.ptr()));
}

// Adds the axis setter `method` for axis `dim` with the parameter list
// `params`; its docstring describes those parameters in that order.
void axis_setter(qv::ClassBuilder& cls, const char* method, const char* dim, bool three_d, const char* summary,
                 const char* params) {
    auto keywords = axis_keywords(params, dim);
    std::string doc = std::string(summary) + "\n\nParameters\n----------\n";
    for (const auto& k : keywords->keys) doc += axis_param_doc(k.param);
    cls.method(
        method, params, [keywords, three_d](qv::Args& a) { call_axis(a, *keywords, three_d); }, doc.c_str());
}

// --------------------------------------------------------------- mark lines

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
    // lies inside the range whatever its sign. A value axis without a bound
    // yet (its series holds missing values only) takes the line's; a
    // category axis has no numeric range to widen.
    py::object axis = self.attr(axis_attr)[ind];
    py::object margin = absolute(py::float_(0.01) * pos);
    py::object lower = pos - margin;
    py::object upper = pos + margin;
    py::object min = axis.attr("min_"), max = axis.attr("max_");
    bool value_axis = py::object(axis.attr("type_")).equal(py::str("value"));
    if ((value_axis && min.is_none()) || less(lower, min)) axis.attr("min_") = lower;
    if ((value_axis && max.is_none()) || less(max, upper)) axis.attr("max_") = upper;
}

// Text annotations: one group of one text element per text, placed by the
// matching entries of the side lists (a list of another length places
// every text "auto" on that side).
void add_annotation(qv::Args& a) {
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
}

// ------------------------------------------------------------ initialisation

constexpr qv::ThisModule self_module{"vistrel.plot.container"};

// The classes of this module as its namespace holds them, so that `add`,
// the subplot layout and the grid template see what Python code reading
// its globals would.
py::object figure_class() { return self_module().attr("Figure"); }
py::object subplots_class() { return self_module().attr("SubPlots"); }

// Figure.__init__'s parameter list.
constexpr const char* kFigureInitParams =
    "self, chart_id: str = None, link_id: str = None, title: Title = None, grid: Grid = None, "
    "legend: Legend = None, yAxis: list = None, xAxis: list = None, parallelAxis: list = None, "
    "series: list = None, visualmap: Union[PiecewiseVisualMap, ContinuousVisualMap] = None, "
    "toolbox: Toolbox = None, tooltip: Tooltip = None, brush: Brush = None, dataZoom: list = None, "
    "event: Event = None, graphic: list = None, radar: dict = None, animation: Animation = None, "
    "figsize: tuple = (8, 6), color: list = ?, silent: bool = False, meta_info: dict = ?, "
    "auto_size: bool = True, style: dict = ?";

// What a new figure's attributes are set from: each argument read by its
// position, each attribute set by its name interned once.
struct FigureInit {
    struct Taken {
        std::size_t at;
        py::str name;
    };
    // The attributes taken as given, in the order they are set: the ids,
    // then the option components.
    std::vector<Taken> ids, components;
    Taken figsize, color, silent, meta_info, style, auto_size, series;
    py::str figname = qv::interned("figname"), save_img = qv::interned("save_img"),
            xaxis_ind = qv::interned("xaxis_ind"), yaxis_ind = qv::interned("yaxis_ind"),
            overflow = qv::interned("overflow"), initialization = qv::interned("_initialization");
    // `meta_default` and `style_default` are the objects of the `?` defaults:
    // a figure given them (no meta_info or style argument) gets dicts of its
    // own.
    py::object meta_default, style_default;

    FigureInit(py::object meta_given, py::object style_given)
        : meta_default(std::move(meta_given)), style_default(std::move(style_given)) {
        const qv::sig::Spec params = qv::sig::parse(kFigureInitParams);
        auto taken = [&](const char* name) { return Taken{position_of(params, name), qv::interned(name)}; };
        for (const char* name : {"chart_id", "link_id"}) ids.push_back(taken(name));
        for (const char* name : {"title", "grid", "legend", "yAxis", "xAxis", "parallelAxis", "visualmap", "toolbox",
                                 "tooltip", "brush", "dataZoom", "event", "graphic", "radar", "animation"})
            components.push_back(taken(name));
        figsize = taken("figsize");
        color = taken("color");
        silent = taken("silent");
        meta_info = taken("meta_info");
        style = taken("style");
        auto_size = taken("auto_size");
        series = taken("series");
    }
};

void set_attr(py::handle obj, const py::str& name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// The attributes of a new figure, then what it derives from its series.
void init_figure(qv::Args& a, const FigureInit& f) {
    py::object self = a.self();
    for (const auto& t : f.ids) set_attr(self, t.name, a[t.at]);
    set_attr(self, f.figname, py::str(""));
    for (const auto& t : f.components) set_attr(self, t.name, a[t.at]);
    py::object size = a[f.figsize.at];
    py::object width = size[py::int_(0)], height = size[py::int_(1)];
    set_attr(self, f.figsize.name, from_component("Figsize")(width, height));
    set_attr(self, f.color.name, a[f.color.at]);
    set_attr(self, f.silent.name, a[f.silent.at]);
    set_attr(self, f.save_img, py::bool_(false));
    py::object meta = a[f.meta_info.at];
    set_attr(self, f.meta_info.name, meta.is(f.meta_default) ? py::dict() : meta);
    py::object style = a[f.style.at];
    if (style.is(f.style_default)) {
        py::dict own;
        own[f.overflow] = "auto";
        style = own;
    }
    set_attr(self, f.style.name, style);
    set_attr(self, f.auto_size.name, a[f.auto_size.at]);
    py::object series = a[f.series.at];
    if (series.is_none()) series = py::list();
    set_attr(self, f.series.name, series);
    // Every series starts on the first x and y axis.
    py::dict xaxis_ind, yaxis_ind;
    for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(py::len(series)); ++i) {
        xaxis_ind[py::int_(i)] = py::int_(0);
        yaxis_ind[py::int_(i)] = py::int_(0);
    }
    set_attr(self, f.xaxis_ind, xaxis_ind);
    set_attr(self, f.yaxis_ind, yaxis_ind);
    qv::call_method(self, f.initialization);
}

// A 3-D figure: its z axes, then everything a figure takes.
void init_figure3d(qv::Args& a, py::handle meta_default, py::handle style_default) {
    a.self().attr("zAxis") = a["zAxis"];
    py::dict kw;
    for (const char* name :
         {"chart_id",  "link_id", "title",   "grid",      "legend",   "yAxis",    "xAxis",   "series",
          "visualmap", "toolbox", "tooltip", "brush",     "dataZoom", "event",    "graphic", "color",
          "radar",     "figsize", "silent",  "meta_info", "style",    "auto_size"})
        kw[name] = a[name];
    if (kw["meta_info"].ptr() == meta_default.ptr()) kw["meta_info"] = py::dict();
    if (kw["style"].ptr() == style_default.ptr()) kw["style"] = py::dict("overflow"_a = "auto");
    call_kw_copy(a.super().attr("__init__"), kw);
}

// What a figure derives from its series: the axes not given (merged from
// the series' own axis requests; plain-dict series take no part, and
// without any series object the axes stay unset), the first series'
// requests, and the default size, and the toolbox and grid its own
// set_toolbox() and set_grid() make. A 3-D figure derives its z axes too.
void initialize(py::object self, bool three_d) {
    py::object series = self.attr("series");
    if (py::len(series) == 0) return;
    // Each series' axis requests are asked for once, on the first axis to
    // derive, and serve every axis after it: a request reads the series'
    // whole data table.
    std::optional<py::list> asked;
    auto derive = [&](const char* attr, const char* key, const char* setter) {
        if (!self.attr(attr).is_none()) return;
        if (!asked) {
            asked.emplace();
            for (auto s : series)
                if (!PyDict_Check(s.ptr())) asked->append(s.attr("get_axis")());
        }
        py::list requests;
        for (auto r : *asked) requests.append(r[py::str(key)]);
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

// The figure settings a series asks for (its Property), each handed to
// the figure's setter.
void check_property(qv::Args& a) {
    py::object self = a.self();
    py::object prop = a["property"];
    for (auto [field, setter] : {std::pair{"grid", "set_grid"}, std::pair{"tooltip", "set_tooltip"},
                                 std::pair{"visualmap", "set_visualmap"}}) {
        py::object v = prop.attr(field);
        if (!v.is_none()) call_kw_copy(self.attr(setter), v);
    }
}

// ---------------------------------------------------------------- rendering

// The entries of a figure's option document, in document order: the key,
// and after "=" the attribute it renders when that has another name.
// `save_img` and `auto_size` are taken as they are.
const char* const kFigureEntries[] = {
    "chart_id", "link_id", "figname",  "title",        "grid",    "legend",
    "brush",    "yAxis",   "xAxis",    "parallelAxis", "series",  "visualMap=visualmap",
    "toolbox",  "tooltip", "dataZoom", "event",        "graphic", "radar",
    "figsize",  "color",   "save_img", "auto_size",    "style"};
const char* const kFigure3DEntries[] = {
    "chart_id",      "link_id",       "figname",       "title",     "grid3D=grid", "legend",
    "xAxis3D=xAxis", "yAxis3D=yAxis", "zAxis3D=zAxis", "brush",     "series",      "visualMap=visualmap",
    "toolbox",       "tooltip",       "dataZoom",      "radar",     "event",       "graphic",
    "figsize",       "color",         "save_img",      "auto_size", "style"};

// The entries of one document form, each key and attribute name interned
// once when the class is made.
struct DocumentEntries {
    struct Entry {
        py::str key, attr;
        bool plain;  // taken as it is (save_img, auto_size)
    };
    std::vector<Entry> entries;
    py::str animation = qv::interned("animation"), get_params = qv::interned("get_params");

    template <std::size_t N>
    explicit DocumentEntries(const char* const (&list)[N]) {
        for (std::string entry : list) {
            std::size_t eq = entry.find('=');
            std::string key = entry.substr(0, eq);
            std::string attr = eq == std::string::npos ? key : entry.substr(eq + 1);
            entries.push_back({qv::interned(key), qv::interned(attr), key == "save_img" || key == "auto_size"});
        }
    }
};

// The option document of a figure, each attribute in its plain form. A
// 3-D figure (`three_d`) also fills its first axes' names into the
// axis entries of its dict components.
py::dict document(py::handle self, const DocumentEntries& form, bool three_d) {
    py::dict doc;
    for (const auto& e : form.entries) {
        py::object value = self.attr(e.attr);
        if (e.plain)
            doc[e.key] = value;
        else
            doc[e.key] = render_rule(value, three_d ? self : py::handle(), form.get_params);
    }
    return doc;
}

// A visual map whose `auto_side` is "auto" stands 10 points inside the
// grid's right margin.
void place_visual_map(py::dict& doc, py::handle grid, const char* auto_side) {
    py::object vmap = doc["visualMap"];
    if (vmap.is_none() || grid.is_none() || !equals(vmap[py::str(auto_side)], py::str("auto"))) return;
    long right = percent_int(from_utils("get_ax_grid_property")(grid, "right"));
    py::dict placed = dict_copy(vmap);
    placed["right"] = percent_text(std::max(right - 10, 0L));
    doc["visualMap"] = placed;
}

// Figure.render: the document, the animation settings merged into its
// top level, colours for every series, titles and visual map placed over
// the grid, axis labels fitted to the chart size.
py::dict render_figure(qv::Args& a, const DocumentEntries& form) {
    py::object self = a.self();
    py::dict doc = document(self, form, false);
    py::object animation = render_rule(self.attr(form.animation), py::handle(), form.get_params);
    if (!animation.is_none()) {
        for (auto item : animation.attr("items")()) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
            doc[kv[0]] = kv[1];
        }
    }
    extend_colours(doc);
    py::object grid = doc["grid"];
    if (!doc["title"].is_none() && !grid.is_none()) place_titles(doc, grid, false);
    place_visual_map(doc, grid, "right");
    if (!doc["yAxis"].is_none()) fit_y_axes(doc);
    if (!doc["xAxis"].is_none()) fit_x_axes(doc);
    return doc;
}

// Figure3D.render: the document with titles and visual map placed over
// the 3-D grid.
py::dict render_figure3d(qv::Args& a, const DocumentEntries& form) {
    py::object self = a.self();
    py::dict doc = document(self, form, true);
    py::object grid = doc["grid3D"];
    if (!doc["title"].is_none() && !grid.is_none()) place_titles(doc, grid, true);
    place_visual_map(doc, grid, "left");
    return doc;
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

void add_figure(qv::Args& a) {
    py::object self = a.self();
    py::object plot = a["plot"];
    if (!py::isinstance(plot, figure_class())) qv::raise(PyExc_ValueError, "plot need to be Figure object");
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

// ------------------------------------------------- component setters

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
    call_kw(from_func(name), kw);
}

// Figure.set_legend: without a side given, the legend first claims the
// grid margin on the side its location names.
void set_legend(qv::Args& a, const KeywordCall& legend) {
    py::object self = a.self();
    py::object loc = a["loc"];
    if (a.is_none("left") && a.is_none("right") && a.is_none("top") && a.is_none("bottom")) {
        py::handle config = qv::import("vistrel.plot.config");
        py::object margin =
            contains(loc, "outer") ? config.attr("DEFAULT_RIGHT_MARGIN") : config.attr("DEFAULT_MARGIN_WIDTH");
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
    legend(from_func("legend_"), {self, a["show"], a["data"], loc, a["width"], a["height"], a["orient"], a["top"],
                                  a["bottom"], a["left"], a["right"], a["unselected"], a["legend_type"],
                                  a["text_width"], a["tooltip_title"], a["title"]});
}

// Figure.set_toolbox and Figure3D.set_toolbox: every setting handed to
// `toolbox_`, None included; the 2-D toolbox also takes its icon size and
// gap and its left and bottom sides (`placed_icons`).
void set_toolbox(qv::Args& a, bool placed_icons) {
    py::dict kw;
    kw["ax"] = a.self();
    for (const char* name : {"show", "orient", "right", "top"}) kw[name] = a[name];
    if (placed_icons) {
        kw["itemSize"] = a["item_size"];
        kw["itemGap"] = a["item_gap"];
        kw["left"] = a["left"];
        kw["bottom"] = a["bottom"];
    }
    kw["tool_list"] = a["tool_list"];
    kw["popup"] = a["popup"];
    call_kw(from_func("toolbox_"), kw);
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

// Figure.set_brush: the brush buttons (rect, polygon, keep, clear unless
// given) and a black frame by default; the toolbox gains the brush tool.
void set_brush(qv::Args& a) {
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
             {{"toolbox", "toolbox"},
              {"brush_type", "brushType"},
              {"brush_mode", "brushMode"},
              {"brush_style", "brushStyle"},
              {"remove_on_click", "removeOnClick"},
              {"in_brush", "inBrush"},
              {"out_of_brush", "outOfBrush"}},
             {{"toolbox", toolbox}, {"brush_style", style}});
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
             {{"type_", "type_"},
              {"plot_type", "plot_type"},
              {"task", "task"},
              {"event_id", "event_id"},
              {"link_id", "link_id"}},
             {{"event_id", id}});
    py::dict record;
    if (PyDict_Update(record.ptr(), info.ptr()) < 0) throw py::error_already_set();
    record["func"] = a["func"];
    record["link_id"] = a["link_id"];
    qv::import_from("vistrel.render.local_server.utils", "add_share_data")("id"_a = id, "data"_a = record);
}

// ------------------------------------------------------------ subplot layout

// Positions are taken as plain floats (as_float), so that the layout's
// arithmetic is the interpreter's float arithmetic whatever number type the
// caller gave.

// "10.0%": the shortest text that reads back as the same float.
py::str percent(py::handle v) { return py::str(py::repr(as_float(v)).cast<std::string>() + "%"); }

// [[col_start, col_end], [row_start, row_end]] for every plot: one column,
// one row per plot.
py::list default_positions(py::ssize_t n) {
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
    return made;
}

py::object number_of(py::handle grid, int k, const char* what) {
    py::object v = as_float(grid[py::int_(k)]);
    if (v.cast<double>() == 0.0)
        qv::raise(PyExc_ValueError, std::string("subplots_grid holds [columns, rows]; its number of ") + what +
                                        " is 0: give a positive number, such as [1, len(plots)]");
    return v;
}

// The box of one plot in percent of the canvas: the grid's cells share
// 80 % of each direction, a 10 % margin stays on every side of a plot.
struct Cell {
    py::object top, bottom, left, right;  // floats

    Cell(py::handle pos, py::handle row_height, py::handle col_width) {
        py::object cols = pos[py::int_(0)], rows = pos[py::int_(1)];
        py::int_ ten(10), hundred(100);
        top = as_float(rows[py::int_(0)]) * row_height + ten;
        bottom = hundred - as_float(rows[py::int_(1)]) * row_height - ten;
        left = as_float(cols[py::int_(0)]) * col_width + ten;
        right = hundred - as_float(cols[py::int_(1)]) * col_width - ten;
    }

    // {"top": "10.0%", "bottom": ..., "left": ..., "right": ...}
    py::dict texts() const {
        py::dict cell;
        cell["top"] = percent(top);
        cell["bottom"] = percent(bottom);
        cell["left"] = percent(left);
        cell["right"] = percent(right);
        return cell;
    }
};

// What the layout gathers from its plots, in plot order.
struct Layout {
    py::list series, x_axes, y_axes, grids, titles;
    // The positions in x_axes / y_axes of each plot's axes.
    std::vector<std::vector<py::ssize_t>> plot_x, plot_y;
};

// The series and axes one entry of `plots` brings.
struct PlotParts {
    py::object series, x_axes, y_axes;
    bool radar = false, tree = false;
};

// A figure in the layout brings its own series and axes; the layout takes
// over its radar, visual map and tooltip (the tooltip moves into every
// series) and its title, placed over the cell.
PlotParts take_figure(py::handle self, py::handle plot, const Cell& cell, Layout& layout) {
    PlotParts parts;
    parts.series = plot.attr("series");
    py::object type = parts.series[py::int_(0)].attr("type");
    if (equals(type, py::str("radar"))) {
        self.attr("radar") = plot.attr("radar");
        parts.radar = true;
    }
    parts.tree = equals(type, py::str("tree"));
    parts.x_axes = plot.attr("xAxis");
    parts.y_axes = plot.attr("yAxis");
    if (!plot.attr("visualmap").is_none()) self.attr("visualmap") = plot.attr("visualmap");
    py::object tooltip = plot.attr("tooltip");
    if (!tooltip.is_none()) {
        self.attr("tooltip") = py::dict();
        for (auto s : parts.series) py::setattr(s, "tooltip", tooltip);
    }
    py::object title = plot.attr("title");
    if (!title.is_none()) {
        py::int_ hundred(100), two(2), five(5);
        title.attr("left") = percent((hundred - (cell.left + cell.right)) / two + cell.left);
        title.attr("top") = percent(cell.top - five);
        layout.titles.append(title);
    }
    return parts;
}

// A list of series in the layout gets axes made from its first series'
// requests (through the layout's own axis setters, copied out).
PlotParts take_series(py::handle self, py::handle plot) {
    PlotParts parts;
    parts.series = py::reinterpret_borrow<py::object>(plot);
    py::object first = parts.series[py::int_(0)];
    call_kw_copy(self.attr("set_xaxis"), first.attr("get_axis")()[py::str("x")]);
    call_kw_copy(self.attr("set_yaxis"), first.attr("get_axis")()[py::str("y")]);
    py::object deepcopy = qv::import("copy").attr("deepcopy");
    parts.x_axes = deepcopy(self.attr("xAxis"));
    parts.y_axes = deepcopy(self.attr("yAxis"));
    return parts;
}

// Appends the axes of plot `grid_index` to `all`, each on that plot's grid
// cell, and records their positions. Returns the map from each axis's
// position in its plot to its position in `all`.
py::dict place_axes(py::handle axes, py::ssize_t grid_index, py::list& all,
                    std::vector<std::vector<py::ssize_t>>& per_plot) {
    py::dict change;
    per_plot.emplace_back();
    py::ssize_t p = 0;
    for (auto axis : axes) {
        py::ssize_t at = static_cast<py::ssize_t>(py::len(all));
        change[py::int_(p)] = py::int_(at);
        py::setattr(axis, "gridIndex", py::int_(grid_index));
        all.append(axis);
        per_plot.back().push_back(at);
        ++p;
    }
    return change;
}

// Points a series at the position in the layout of the axis it used in its
// plot; an index the plot has no axis for takes the last axis placed.
void rebind_axis(py::handle series, const char* attr, const py::dict& change, const py::list& all) {
    py::object own = series.attr(attr);
    py::object bound = contains(change, own) ? item(change, own) : py::int_(static_cast<py::ssize_t>(py::len(all)) - 1);
    py::setattr(series, attr, bound);
}

// A radar fills the largest circle of its cell.
void fit_radar(py::handle self, const Cell& cell) {
    py::int_ hundred(100), two(2);
    py::object width = hundred - cell.right - cell.left;
    py::object height = hundred - cell.bottom - cell.top;
    py::object record = self.attr("radar");
    record[py::str("radius")] = percent(less(height, width) ? height : width);
    py::list center;
    center.append(percent(cell.left + width / two));
    center.append(percent(cell.top + height / two));
    record[py::str("center")] = center;
}

// Plot `i` of the layout at position `pos`: its cell, its axes and series
// renumbered into the layout's lists, tree series boxed into the cell, a
// radar fitted to it.
void place_plot(py::handle self, py::handle plot, py::handle pos, py::ssize_t i, py::handle row_height,
                py::handle col_width, Layout& layout) {
    Cell cell(pos, row_height, col_width);
    PlotParts parts =
        py::isinstance(plot, figure_class()) ? take_figure(self, plot, cell, layout) : take_series(self, plot);
    py::dict x_change = place_axes(parts.x_axes, i, layout.x_axes, layout.plot_x);
    py::dict y_change = place_axes(parts.y_axes, i, layout.y_axes, layout.plot_y);
    py::dict texts = cell.texts();
    for (auto s : parts.series) {
        rebind_axis(s, "xAxisIndex", x_change, layout.x_axes);
        rebind_axis(s, "yAxisIndex", y_change, layout.y_axes);
        if (parts.tree)
            for (const char* side : {"top", "bottom", "left", "right"}) py::setattr(s, side, texts[side]);
        layout.series.append(s);
    }
    if (parts.radar) fit_radar(self, cell);
    layout.grids.append(texts);
}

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

// The column groups and row groups of the grid, by the exact text of their
// spans.
std::pair<Groups, Groups> group_cells(py::handle positions, py::ssize_t n) {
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
    return {std::move(col_groups), std::move(row_groups)};
}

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

// SubPlots.__init__: a blank figure in the default palette, then the plots
// placed in their cells of the grid, their axes shared as asked, and the
// gathered axes, series, cells and titles set on the figure.
void lay_out(qv::Args& a, py::handle palette) {
    py::object self = a.self();
    py::dict kw;
    for (const char* name : {"chart_id", "link_id", "figsize", "silent", "auto_size"}) kw[name] = a[name];
    kw["color"] = palette;
    for (const char* name : {"title", "grid", "legend", "yAxis", "xAxis", "series", "visualmap", "toolbox", "tooltip",
                             "radar", "brush", "dataZoom", "event"})
        kw[name] = py::none();
    call_kw_copy(a.super().attr("__init__"), kw);

    py::object plots = a["plots"];
    py::ssize_t n = static_cast<py::ssize_t>(py::len(plots));
    py::object grid = a.is_none("subplots_grid") ? py::object(py::make_tuple(1, n)) : a["subplots_grid"];
    py::object positions = a.is_none("subplots_position") ? py::object(default_positions(n)) : a["subplots_position"];

    Layout layout;
    if (n > 0) {
        py::object row_height = py::int_(80) / number_of(grid, 1, "rows");
        py::object col_width = py::int_(80) / number_of(grid, 0, "columns");
        for (py::ssize_t i = 0; i < n; ++i) {
            py::object plot = plots[py::int_(i)];
            py::object pos = item(positions, py::int_(i));
            place_plot(self, plot, pos, i, row_height, col_width, layout);
        }
    }

    auto [col_groups, row_groups] = group_cells(positions, n);
    share_mode(a["sharex"], layout.x_axes, row_groups, col_groups, layout.plot_x, "col");
    share_mode(a["sharey"], layout.y_axes, row_groups, col_groups, layout.plot_y, "row");

    self.attr("xAxis") = layout.x_axes;
    self.attr("yAxis") = layout.y_axes;
    self.attr("series") = layout.series;
    self.attr("grid") = layout.grids;
    if (py::len(layout.titles) == 1)
        self.attr("title") = layout.titles[0];
    else if (py::len(layout.titles) > 1)
        self.attr("title") = layout.titles;
    if (self.attr("toolbox").is_none()) self.attr("set_toolbox")();
}

// -------------------------------------------------------------- grid template

py::object template_grid(qv::Args& a) {
    py::object subplots = a["subplots"];
    py::object cols = a["cols"];
    if (less(cols, py::int_(1)))
        qv::raise(PyExc_ValueError, "cols is the number of columns of the template and must be at least 1; got " +
                                        py::repr(cols).cast<std::string>());
    py::int_ n(py::len(subplots));
    py::object rows = floor_divide(n - py::int_(1), cols) + py::int_(1);
    py::object figsize = a["figsize"];
    if (figsize.is_none()) figsize = py::make_tuple(12, rows * py::int_(9) / py::int_(2));
    py::list grid;
    grid.append(cols * py::int_(3));
    grid.append(rows * py::int_(4));
    py::list positions;
    for (py::ssize_t k = 0; k < static_cast<py::ssize_t>(py::len(subplots)); ++k) {
        py::int_ key(k);
        py::object r = floor_divide(key, cols), c = remainder(key, cols);
        py::object c0 = c * py::int_(3), r0 = r * py::int_(4);
        py::list col_span, row_span, pos;
        col_span.append(c0);
        col_span.append(c0 + py::int_(2));
        row_span.append(r0);
        row_span.append(r0 + py::int_(3));
        pos.append(col_span);
        pos.append(row_span);
        positions.append(pos);
    }
    return subplots_class()(subplots, "subplots_grid"_a = grid, "subplots_position"_a = positions,
                            "figsize"_a = figsize, "sharex"_a = a["sharex"], "sharey"_a = a["sharey"]);
}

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
            return qv::import_from("vistrel.render.utils", "vistrel_plot")(options, "return_html"_a = a["return_html"],
                                                                           "silent"_a = a["silent"]);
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
                const bool path =
                    PyUnicode_Check(options.ptr()) || py::isinstance(options, qv::import_from("os", "PathLike"));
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
            qv::import_from("vistrel.render.utils", "vistrel_save")(
                "options"_a = options, "file_name"_a = a["file_name"], "format"_a = a["format"]);
        },
        "Save the plot to png or html\n\nParameters\n----------\noptions : dict\n"
        "    The option document to save; None renders this figure.\n"
        "file_name : str\n    The name of the file to save, without extension (default \"vistrel\").\n"
        "format : str\n    The format to save: \"png\" or \"html\".\n");
}

namespace {

// ---------------------------------------------------------------- Figure

// Figure.__init__; the figure's colours default to the qualitative palette.
void define_figure_init(qv::ClassBuilder& fig, const py::object& palette) {
    // Defaults compared by identity: a figure made without them gets dicts
    // of its own.
    py::dict meta_default, style_default("overflow"_a = "auto");
    auto init = std::make_shared<const FigureInit>(meta_default, style_default);
    fig.method(
        "__init__", kFigureInitParams, [init](qv::Args& a) { init_figure(a, *init); }, kFigureDoc,
        {palette, meta_default, style_default});
}

// add, _initialization, _check_property and render.
void define_figure_model(qv::ClassBuilder& fig) {
    fig.method("add", "self, plot, serie_name: str = None, xaxis_idx: int = 0, yaxis_idx: int = 0", add_figure,
               kAddDoc);
    fig.method(
        "_initialization", "self", [](qv::Args& a) { initialize(a.self(), false); },
        "Initialization");
    fig.method("_check_property", "self, property", check_property, kCheckPropertyDoc);
    auto form = std::make_shared<const DocumentEntries>(kFigureEntries);
    fig.method(
        "render", "self", [form](qv::Args& a) { return render_figure(a, *form); }, kRenderDoc);
}

// The setters of the size, animation, title, brush, legend and grid, each
// handing its settings to the matching function of vistrel.plot.src.func.
void define_frame_setters(qv::ClassBuilder& fig, const py::object& title_size) {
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

    fig.method("set_title",
               "self, text: str = None, show: bool = True, left: str = '50%', right: str = 'auto', top: str = 'auto', "
               "bottom: str = 'auto', fontsize: int = ?, color: str = None, text_align: str = 'auto'",
               [title = std::make_shared<const KeywordCall>(KeywordCall{
                    "ax", "text", "show", "left", "right", "top", "bottom", "fontsize", "color", "textAlign"})](
                   qv::Args& a) {
                   (*title)(from_func("title_"), {a.self(), a["text"], a["show"], a["left"], a["right"], a["top"],
                                                  a["bottom"], a["fontsize"], a["color"], a["text_align"]});
               },
               kSetTitleDoc, {title_size});

    fig.method("set_brush",
               "self, toolbox: list = None, brush_type: str = None, brush_mode: str = None, "
               "brush_style: dict = None, remove_on_click: bool = None, in_brush: dict = None, "
               "out_of_brush: dict = None",
               set_brush, kSetBrushDoc);

    fig.method("set_legend",
               "self, show: bool = True, data: Union[list, np.ndarray] = None, loc: str = 'outer top right', "
               "left: str = None, right: str = None, top: str = None, bottom: str = None, width: str = 'auto', "
               "height: str = 'auto', orient: str = 'vertical', unselected: list = [], legend_type: str = 'plain', "
               "text_width: int = None, tooltip_title: str = None, title: str = None",
               [legend = std::make_shared<const KeywordCall>(
                    KeywordCall{{"show", "data", "loc", "width", "height", "orient", "top", "bottom", "left", "right",
                                 "unselected", "legend_type", "text_width", "tooltip_title", "title"},
                                1})](
                   qv::Args& a) { set_legend(a, *legend); },
               kSetLegendDoc);

    fig.method(
        "set_grid",
        "self, show: bool = True, left: str = None, top: str = '10%', right: str = '10%', bottom: str = None, "
        "width: str = 'auto', height: str = 'auto', contain_label: bool = True, background_color: str = None",
        [grid = std::make_shared<const KeywordCall>(KeywordCall{"ax", "show", "top", "left", "bottom", "right",
                                                                "containLabel", "height", "width",
                                                                "backgroundColor"})](qv::Args& a) {
            py::str margin(truthy(a["contain_label"]) ? "5%" : "10%");
            py::object left = a.is_none("left") ? py::object(margin) : a["left"];
            py::object bottom = a.is_none("bottom") ? py::object(margin) : a["bottom"];
            (*grid)(from_func("grid_"), {a.self(), a["show"], a["top"], left, bottom, a["right"], a["contain_label"],
                                         a["height"], a["width"], a["background_color"]});
        },
        kSetGridDoc);
}

// The setters of the toolbox, tooltip, data zoom, visual map, event and
// radar.
void define_tool_setters(qv::ClassBuilder& fig, const py::object& sequential) {
    fig.method(
        "set_toolbox",
        "self, show: bool = True, orient: str = 'horizontal', left: str = 'auto', right: str = '1%', "
        "bottom: str = 'auto', top: str = 'auto', tool_list: list = ['dataZoom', 'saveAsImage'], "
        "item_size: float = 15, item_gap: float = 8, popup: bool = True",
        [](qv::Args& a) { set_toolbox(a, true); }, kSetToolboxDoc.c_str());

    fig.method(
        "set_tooltip",
        "self, show: bool = True, trigger: str = None, trigger_on: str = None, type: str = None, "
        "formatter: str = None, precision: int = None, custom_tooltip: bool = None, extra_css_text: str = None",
        [tooltip = std::make_shared<const KeywordCall>(KeywordCall{"ax", "show", "trigger", "triggerOn", "type",
                                                                   "formatter", "precision", "custom_tooltip",
                                                                   "extraCssText"})](qv::Args& a) {
            (*tooltip)(from_func("tooltip_"), {a.self(), a["show"], a["trigger"], a["trigger_on"], a["type"],
                                               a["formatter"], a["precision"], a["custom_tooltip"],
                                               a["extra_css_text"]});
        },
        kSetTooltipDoc);

    fig.method(
        "set_datazoom",
        "self, show: bool = True, horizontal_inside: bool = True, vertical_inside: bool = False, "
        "horizontal_slider: bool = True, vertical_slider: bool = False",
        [](qv::Args& a) {
            from_func("datazoom_")(
                "ax"_a = a.self(), "show"_a = a["show"], "horizontal_inside"_a = a["horizontal_inside"],
                "vertical_inside"_a = a["vertical_inside"], "horizontal_slider"_a = a["horizontal_slider"],
                "vertical_slider"_a = a["vertical_slider"]);
        },
        kSetDatazoomDoc);

    fig.method("set_visualmap",
               "self, type: str = 'continuous', color: list = ?, map_min: float = None, map_max: float = None, "
               "map_range: list = None, split_number: int = 5, calculable: bool = False, orient: str = 'vertical', "
               "left: str = 'auto', bottom: str = 'auto', right: str = 'auto', top: str = 'auto', height: float = 140, "
               "width: float = 20, title: str = None, dimension: int = None, precision: int = None",
               [](qv::Args& a) {
                   pass_set(a, "visualmap_",
                            {{"type", "type"},
                             {"color", "color"},
                             {"map_min", "min_"},
                             {"map_range", "range_"},
                             {"title", "title"},
                             {"map_max", "max_"},
                             {"calculable", "calculable"},
                             {"orient", "orient"},
                             {"split_number", "splitNumber"},
                             {"right", "right"},
                             {"top", "top"},
                             {"bottom", "bottom"},
                             {"height", "height"},
                             {"width", "width"},
                             {"left", "left"},
                             {"dimension", "dimension"},
                             {"precision", "precision"}});
               },
               kSetVisualmapDoc, {sequential});

    fig.method("set_event",
               "self, event_id: str = None, link_id: str = None, type_: str = None, task: str = 'singleselect', "
               "plot_type: str = None, func=None, additional_info: dict = None",
               set_event, kSetEventDoc);

    fig.method(
        "set_radar", "self, names: Union[list, np.ndarray]",
        [](qv::Args& a) {
            py::list indicator;
            for (auto name : a["names"]) indicator.append(py::dict("name"_a = name));
            a.self().attr("radar") = py::dict("indicator"_a = indicator);
        },
        kSetRadarDoc);
}

// set_yaxis and set_xaxis.
void define_axis_setters(qv::ClassBuilder& fig) {
    axis_setter(fig, "set_yaxis", "y", false, "Set y-axis config",
                "self, show: bool = True, axis_type: str = None, axis_name: str = None, "
                "data: Union[list, np.ndarray] = None, fontsize: int = None, lim: Union[list, tuple] = None, "
                "boundary_gap: bool = None, inverse: bool = None, name_location: str = None, "
                "name_gap: Union[str, int] = None, axis_label_width: int = None, axis_label_overflow='none', "
                "axis_label_interval: int = None, split_number: int = None, split_area_show: bool = False, "
                "split_line_show: bool = True, axis_tick_align: str = 'none', axis_list: list = None, "
                "ignored: bool = False");
    axis_setter(fig, "set_xaxis", "x", false, "Set x-axis config",
                "self, show: bool = True, axis_type: str = None, axis_name: str = None, "
                "data: Union[list, np.ndarray] = None, fontsize: int = None, lim: Union[list, tuple] = None, "
                "boundary_gap: bool = None, name_gap: Union[str, int] = None, name_location: str = None, "
                "axis_label_interval: int = None, axis_label_width: int = None, axis_label_overflow: str = 'none', "
                "axis_label_rotate: int = None, split_number: int = None, split_area_show: bool = False, "
                "split_line_show: bool = True, axis_tick_align: str = 'none', axis_list: list = None, "
                "ignored: bool = False");
}

// add_hline, add_vline and add_annotation.
void define_marks(qv::ClassBuilder& fig) {
    fig.method(
        "add_hline",
        "self, y: Union[float, int], series_ind: int = None, color: str = None, line_type: str = None, "
        "show_label: bool = False, silent: bool = True",
        [](qv::Args& a) { add_line(a, "y", "yAxis", "yAxis"); }, mark_line_doc("horizontal", "y").c_str());
    fig.method(
        "add_vline",
        "self, x: Union[float, int], series_ind: int = None, color: str = None, line_type: str = None, "
        "show_label: bool = False, silent: bool = True",
        [](qv::Args& a) { add_line(a, "x", "xAxis", "xAxis"); }, mark_line_doc("vertical", "x").c_str());
    fig.method("add_annotation",
               "self, text_list: list = [], left_list: list = [], top_list: list = [], right_list: list = [], "
               "bottom_list: list = [], silent: bool = True, fontsize: int = 12",
               add_annotation, kAddAnnotationDoc);
}

// Figure.
py::object define_figure(qv::Module& m, const py::object& palette, const py::object& title_size,
                         const py::object& sequential) {
    auto fig = m.cls("Figure");
    define_figure_init(fig, palette);
    define_display(fig, true);
    define_figure_model(fig);
    define_frame_setters(fig, title_size);
    define_axis_setters(fig);
    define_tool_setters(fig, sequential);
    define_marks(fig);
    return fig.build(m);
}

// -------------------------------------------------------------- SubPlots

void define_subplots(qv::Module& m, const py::object& figure, const py::object& palette) {
    auto subplots = m.cls("SubPlots", py::make_tuple(figure));
    subplots.method(
        "__init__",
        "self, plots: list = [], subplots_grid: list = None, subplots_position: list = None, "
        "sharex: Union[str, bool] = None, sharey: Union[str, bool] = None, chart_id: str = None, "
        "link_id: str = None, figsize: tuple = (6, 8), silent: bool = False, auto_size: bool = True",
        [palette](qv::Args& a) { lay_out(a, palette); }, kSubPlotsDoc);
    subplots.build(m);
}

// -------------------------------------------------------------- Figure3D

// Figure3D: the 3-D grid, toolbox and axis setters (with a z axis), the
// 3-D document; the other setters are Figure's.
void define_figure3d(qv::Module& m, const py::object& figure, const py::object& palette) {
    auto fig3d = m.cls("Figure3D", py::make_tuple(figure));

    py::dict meta_default, style_default("overflow"_a = "auto");
    fig3d.method("__init__",
                 "self, chart_id: str = None, link_id: str = None, title: Title = None, grid: Grid = None, "
                 "legend: Legend = None, yAxis: list = None, xAxis: list = None, zAxis: list = None, "
                 "series: list = None, visualmap: Union[PiecewiseVisualMap, ContinuousVisualMap] = None, "
                 "toolbox: Toolbox = None, tooltip: Tooltip = None, brush: Brush = None, dataZoom: list = None, "
                 "event: Event = None, graphic: list = None, radar: dict = None, figsize: tuple = (8, 6), "
                 "color: list = ?, silent: bool = False, meta_info: dict = ?, auto_size: bool = True, style: dict = ?",
                 [meta_default, style_default](qv::Args& a) { init_figure3d(a, meta_default, style_default); },
                 kFigure3DDoc, {palette, meta_default, style_default});

    fig3d.method(
        "_initialization", "self", [](qv::Args& a) { initialize(a.self(), true); }, "Initialization");

    define_display(fig3d, false);

    auto form = std::make_shared<const DocumentEntries>(kFigure3DEntries);
    fig3d.method(
        "render", "self", [form](qv::Args& a) { return render_figure3d(a, *form); }, kRenderDoc);

    axis_setter(fig3d, "set_zaxis", "z", true, "Set z axis config",
                "self, show: bool = True, axis_type: str = None, axis_name: str = None, "
                "data: Union[list, np.ndarray] = None, fontsize: int = 12, lim: Union[list, tuple] = None, "
                "boundary_gap: bool = None, name_gap: Union[str, int] = None, axis_label_width: int = None, "
                "axis_label_overflow='none', axis_label_rotate: int = None, split_number: int = 3, "
                "split_area_show: bool = False, split_line_show: bool = True, axis_tick_align: str = 'none', "
                "axis_list: list = None, ignored: bool = False");
    axis_setter(fig3d, "set_yaxis", "y", true, "Set y-axis config",
                "self, show: bool = True, axis_type: str = None, axis_name: str = None, "
                "data: Union[list, np.ndarray] = None, fontsize: int = 12, lim: Union[list, tuple] = None, "
                "boundary_gap: bool = None, inverse: bool = None, name_gap: Union[str, int] = None, "
                "axis_label_width: int = None, axis_label_overflow='none', axis_label_interval: int = None, "
                "split_number: int = 3, split_area_show: bool = False, split_line_show: bool = True, "
                "axis_tick_align: str = 'none', axis_list: list = None, ignored: bool = False");
    axis_setter(fig3d, "set_xaxis", "x", true, "Set x-axis config",
                "self, show: bool = True, axis_type: str = None, axis_name: str = None, "
                "data: Union[list, np.ndarray] = None, fontsize: int = 12, lim: Union[list, tuple] = None, "
                "boundary_gap: bool = None, name_gap: Union[str, int] = None, axis_label_width: int = None, "
                "axis_label_overflow='none', axis_label_interval: int = None, axis_label_rotate: int = None, "
                "split_number: int = 3, split_area_show: bool = False, split_line_show: bool = True, "
                "axis_tick_align: str = 'none', axis_list: list = None, ignored: bool = False");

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
        [](qv::Args& a) { set_toolbox(a, false); }, kSetToolbox3DDoc.c_str());

    fig3d.build(m);
}

// The module: the figure classes over the chart defaults of
// vistrel.plot.config, and the grid template.
}  // namespace

QV_MODULE(self_module.name) {
    py::handle config = qv::import("vistrel.plot.config");
    py::object palette = config.attr("DEFAULT_QUALITATIVE_PALETTE");
    py::object figure =
        define_figure(m, palette, config.attr("DEFAULT_TITLE_SIZE"), config.attr("DEFAULT_SQUENCIAL_PALETTE"));
    define_subplots(m, figure, palette);
    m.def("grid_template",
          "subplots: list, cols: int = 2, sharex: bool = False, sharey: bool = False, figsize: tuple = None",
          template_grid, kGridTemplateDoc);
    define_figure3d(m, figure, palette);
}

}  // namespace vistrel::plot::container
