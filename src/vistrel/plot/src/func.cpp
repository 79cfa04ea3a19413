// The functions behind the figure setters: each turns the plain arguments
// of one setter into option components and places them on the figure
// (`ax`), creating a component on the first call and writing the settings
// that are not None into it on later calls.
//
// Components and layout helpers are looked up when a setter runs, so
// importing this module loads only the chart defaults it binds.
#include "prelude.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/imports.hpp"
#include "vistrel/plot/src/entries.hpp"

namespace vistrel::plot::src::func {

namespace {

using qv::call_kw;
using qv::contains;
using qv::equals;
using qv::truthy;
using qv::type_name;

namespace e = vistrel::plot::src::entries;

// The components and helpers as their modules hold them at the call, read
// from the module sys.modules holds (a module not imported yet, or set to
// None, is imported or fails as the import would).
constexpr qv::ThisModule component_package{"vistrel.plot.src.component"}, utils_module{"vistrel.plot.utils"};
py::object component(const char* name) { return qv::module_attr(component_package, name); }
py::object axis_part(const char* name) { return qv::import_from("vistrel.plot.src.component.axis", name); }
py::object utils(const char* name) { return qv::module_attr(utils_module, name); }

// Ordered settings: (keyword, value) in the order given.
using Settings = std::vector<std::pair<const char*, py::object>>;

// The settings whose value is not None, in order, as a new dict.
py::dict changed_of(const Settings& settings) {
    py::dict out;
    for (const auto& [key, value] : settings)
        if (!value.is_none()) out[key] = value;
    return out;
}

// The component in slot `attr` of the figure, checked to be one that
// takes settings by key.
py::object stored_record(py::handle ax, const char* attr) {
    py::object slot = ax.attr(attr);
    if (!PyObject_HasAttrString(slot.ptr(), "__dict__"))
        qv::raise(PyExc_AttributeError, "the figure's " + std::string(attr) + " holds a " + type_name(slot) +
                                            ", not an option component; set it to None (or give the component "
                                            "itself) before calling its setter.");
    return slot;
}

// Writes every setting into the record by key (an existing entry keeps its
// place, a new one is appended).
void write_all(py::handle record, const py::dict& changed) {
    for (auto [k, v] : changed) e::write(record, py::str(k).cast<std::string>(), v);
}

// The rule every setter follows: the figure's slot `attr` gets the new
// component `make()` while it holds nothing (None, or anything equal to an
// empty dict); otherwise `update(slot)` writes the settings into what it
// holds.
template <class Make, class Update>
void place_or_update(py::handle ax, const char* attr, Make&& make, Update&& update) {
    py::object slot = ax.attr(attr);
    if (slot.is_none() || slot.equal(py::dict())) {
        ax.attr(attr) = make();
        return;
    }
    update(slot);
}

// A key under which a stored component keeps a setting of another name.
struct Stored {
    const char* setting;
    const char* field;
};

// A new component of class `cls` from the settings, or the settings
// written by key into the stored one (under the field names of `stored`).
void place(py::handle ax, const char* attr, const char* cls, const py::dict& changed,
           std::initializer_list<Stored> stored = {}) {
    place_or_update(
        ax, attr, [&] { return call_kw(component(cls), changed); },
        [&](py::handle) {
            py::object record = stored_record(ax, attr);
            for (auto [k, v] : changed) {
                // A text key is the name itself: setting an attribute interns
                // its name, as the write below does.
                if (stored.size() == 0 && PyUnicode_CheckExact(k.ptr())) {
                    if (PyObject_SetAttr(record.ptr(), k.ptr(), v.ptr()) != 0) throw py::error_already_set();
                    continue;
                }
                std::string key = py::str(k);
                for (const Stored& s : stored)
                    if (key == s.setting) key = s.field;
                e::write(record, key, v);
            }
        });
}

// ------------------------------------------------------------------ axes

// The list of `attr` as the figure holds it; a figure without the
// attribute is a key error, as for any missing setting.
py::object axis_list_of(py::handle ax, const py::str& attr) {
    py::dict attrs = qv::instance_dict(ax);
    if (!attrs.contains(attr)) {
        // A class attribute or property serves too.
        if (PyObject_HasAttr(ax.ptr(), attr.ptr())) return ax.attr(attr);
        throw py::key_error(attr.cast<std::string>());
    }
    return attrs[attr];
}

py::object first_axis(const py::object& stored) {
    if (stored.is_none() || py::len(stored) == 0) return py::object();
    return stored[py::int_(0)];
}

constexpr const char* kAxisOptions[] = {
    "show",        "data",        "type_",     "position",    "name_",        "nameLocation",   "nameTextStyle",
    "nameGap",     "nameRotate",  "inverse",   "boundaryGap", "scale",        "splitNumber",    "minInterval",
    "maxInterval", "interval",    "logBase",   "silent",      "triggerEvent", "zlevel",         "z",
    "axisLine",    "axisTick",    "minorTick", "axisLabel",   "splitLine",    "minorSplitLine", "splitArea",
    "textStyle",   "axisPointer", "dimension", "ignored",
};
constexpr std::size_t kAxisOptionCount = std::size(kAxisOptions);

// The position of `name` in kAxisOptions, found when compiling.
consteval std::size_t option(std::string_view name) {
    for (std::size_t i = 0; i < kAxisOptionCount; ++i)
        if (name == kAxisOptions[i]) return i;
    throw "not an axis option";
}

// The value of each option of kAxisOptions (a null or None value: unset).
using AxisValues = std::array<py::object, kAxisOptionCount>;

// The texts the axis steps use as keys and keywords, interned once when the
// module is loaded and kept by the functions that use them: each call then
// stores and passes the very name objects that the records' attributes and
// the constructors' parameters are, with no text made, hashed or compared
// afresh.
struct AxisNames {
    std::array<py::str, kAxisOptionCount> option;
    py::str min_, max_, set_params, axis_label, name_style, split_area, split_line, tick;
    // The keywords of the part records, in the order they are passed.
    py::tuple label_keywords, font_size, show, tick_keywords;
};

py::tuple interned_names(std::initializer_list<const char*> texts) {
    py::tuple out(texts.size());
    std::size_t i = 0;
    for (const char* t : texts) out[i++] = qv::interned(t);
    return out;
}

std::shared_ptr<const AxisNames> make_axis_names() {
    auto names = std::make_shared<AxisNames>();
    for (std::size_t i = 0; i < kAxisOptionCount; ++i) names->option[i] = qv::interned(kAxisOptions[i]);
    names->min_ = qv::interned("min_");
    names->max_ = qv::interned("max_");
    names->set_params = qv::interned("set_params");
    names->axis_label = qv::interned("AxisLabel");
    names->name_style = qv::interned("NameTextStyle");
    names->split_area = qv::interned("SplitArea");
    names->split_line = qv::interned("SplitLine");
    names->tick = qv::interned("AxisTick");
    names->label_keywords =
        interned_names({"show", "overflow", "width", "rotate", "showMaxLabel", "showMinLabel", "interval"});
    names->font_size = interned_names({"fontSize"});
    names->show = interned_names({"show"});
    names->tick_keywords = interned_names({"alignWithLabel", "show"});
    return names;
}

// cls(**dict(zip(keywords, values))), with the keywords as they are.
py::object call_with(py::handle cls, const py::tuple& keywords, std::initializer_list<py::handle> values) {
    std::vector<PyObject*> args;
    args.reserve(values.size() + 1);
    args.push_back(nullptr);  // the slot PY_VECTORCALL_ARGUMENTS_OFFSET lends to the callee
    for (py::handle v : values) args.push_back(v.ptr());
    PyObject* out = PyObject_Vectorcall(cls.ptr(), args.data() + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, keywords.ptr());
    return qv::steal_checked(out);
}

// Builds a new axis, or updates the stored one, at position `idx` of the
// figure's axis list `attr`, from the option values `values` and the
// limits `lim`. `_axis_base` and the axis setter share it; the setter hands
// its settings over directly, not through a keyword call of `_axis_base`.
void place_axis(py::handle ax, const py::str& attr, long idx, py::object lim, AxisValues& values,
                const AxisNames& names) {
    auto given = [](const py::object& v) { return v && !v.is_none(); };
    py::object& data = values[option("data")];
    if (given(data) && !PyList_Check(data.ptr())) data = data.attr("tolist")();
    const py::object& type = values[option("type_")];

    py::object lo = py::none(), hi = py::none();
    if (!equals(type ? type : py::none(), "category")) {
        if (!lim.is_none()) {
            lo = lim[py::int_(0)];
            hi = lim[py::int_(1)];
        } else {
            py::object stored = axis_list_of(ax, attr);
            bool reaches = !stored.is_none() && idx < static_cast<long>(py::len(stored));
            if (reaches) {
                py::object axis = stored[py::int_(idx)];
                lo = py::getattr(axis, "min_", py::none());
                hi = py::getattr(axis, "max_", py::none());
            } else if (given(data)) {
                // A new axis takes its limits from its data.
                py::object pair = utils("auto_lim")(data, "round_num"_a = 4);
                lo = pair[py::int_(0)];
                hi = pair[py::int_(1)];
            }
        }
    }

    // The settings given, then the limits, by keyword: one vector call with
    // the names beside the values, as a call with a dict of them would be
    // unpacked.
    std::vector<PyObject*> changed;
    std::vector<PyObject*> keys;
    for (std::size_t i = 0; i < kAxisOptionCount; ++i) {
        if (!given(values[i])) continue;
        changed.push_back(values[i].ptr());
        keys.push_back(names.option[i].ptr());
    }
    changed.push_back(lo.ptr());
    keys.push_back(names.min_.ptr());
    changed.push_back(hi.ptr());
    keys.push_back(names.max_.ptr());
    py::tuple kwnames(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) kwnames[i] = py::reinterpret_borrow<py::object>(keys[i]);
    auto with_changed = [&](py::handle f) {
        return qv::steal_checked(PyObject_Vectorcall(f.ptr(), changed.data(), 0, kwnames.ptr()));
    };

    if (!py::hasattr(ax, attr)) ax.attr(attr) = py::none();
    py::object stored = ax.attr(attr);
    if (stored.is_none()) {
        py::list axes;
        axes.append(with_changed(component("Axis")));
        ax.attr(attr) = axes;
    } else if (idx < static_cast<long>(py::len(stored))) {
        with_changed(py::object(stored[py::int_(idx)]).attr(names.set_params));
    } else {
        stored.attr("append")(with_changed(component("Axis")));
    }
}

void axis_base(qv::Args& a, const AxisNames& names) {
    long idx = a.is_none("ax_idx") ? 0 : a["ax_idx"].cast<long>();
    AxisValues values;
    for (std::size_t i = 0; i < kAxisOptionCount; ++i) values[i] = a[kAxisOptions[i]];
    place_axis(a["ax"], py::str(a["axis_dim"]), idx, a["lim"], values, names);
}

py::object check_axis_param(py::object axis_dict) {
    const std::pair<const char*, py::object> defaults[] = {
        {"data", py::none()},
        {"axis_name", py::none()},
        {"boundaryGap", py::none()},
        {"fontsize", py::none()},
        {"show", py::bool_(true)},
        {"nameGap", py::none()},
        {"axisLabel_overflow", py::str("none")},
        {"axisLabel_width", py::none()},
        {"splitArea_show", py::bool_(false)},
        {"splitLine_show", py::bool_(true)},
        {"axisTick_align", py::str("none")},
        {"lim", py::none()},
        {"dimension", py::str("2d")},
    };
    for (const auto& [key, value] : defaults)
        if (!contains(axis_dict, key)) axis_dict[py::str(key)] = value;
    return axis_dict;
}

// The label settings an axis call leaves as None keep the stored first
// axis's, in the order overflow, width, rotate, interval.
constexpr const char* kLabelKeys[] = {"overflow", "width", "rotate", "interval"};

void axis_(qv::Args& a, const AxisNames& names) {
    py::object ax = a["ax"], dim = a["axis_dim"];
    bool show = truthy(a["show"]);
    py::object split_line_show = a["splitLine_show"];
    py::dict axis_line, axis_pointer;
    if (!show) {
        split_line_show = py::bool_(false);
        axis_line["lineStyle"] = py::dict("opacity"_a = 0);
    }
    axis_pointer["show"] = false;

    py::object name_gap = a["nameGap"];
    py::object attr = dim;
    if (equals(dim, "x")) {
        attr = py::str("xAxis");
    } else if (equals(dim, "y")) {
        attr = py::str("yAxis");
        // Resolved in the page from the widths of the labels.
        if (name_gap.is_none()) name_gap = py::str("auto");
    } else if (equals(dim, "z")) {
        attr = py::str("zAxis");
    }

    // The part classes as their module holds them now, looked up once per
    // call, not once per name.
    py::object parts = qv::ThisModule{"vistrel.plot.src.component.axis"}();
    py::object name_style = parts.attr(names.name_style), label = parts.attr(names.axis_label),
               split_area = parts.attr(names.split_area), split_line = parts.attr(names.split_line),
               tick = parts.attr(names.tick);

    if (a.is_none("axis_list")) {
        py::object label_param[] = {a["axisLabel_overflow"], a["axisLabel_width"], a["axisLabel_rotate"],
                                    a["axisLabel_interval"]};
        py::object axis_type = a["axis_type"];
        py::object stored = axis_list_of(ax, py::str(attr));
        py::object first = first_axis(stored);
        if (axis_type.is_none() && first && py::hasattr(first, "type_")) axis_type = first.attr("type_");
        bool category = equals(axis_type, "category");
        py::object show_min = py::bool_(category),
                   show_max = category ? py::object(py::none()) : py::object(py::bool_(false));
        for (std::size_t k = 0; k < std::size(kLabelKeys); ++k) {
            if (!label_param[k].is_none() || !first) continue;
            py::object stored_label = py::getattr(first, "axisLabel", py::none());
            if (!stored_label.is_none() && py::hasattr(stored_label, kLabelKeys[k]))
                label_param[k] = stored_label.attr(kLabelKeys[k]);
        }
        py::bool_ shown(show);
        py::object axis_label = call_with(label, names.label_keywords,
                                          {shown, label_param[0], label_param[1], label_param[2], show_max, show_min,
                                           label_param[3]});
        AxisValues values;
        values[option("type_")] = axis_type;
        values[option("name_")] = a["axis_name"];
        values[option("data")] = a["data"];
        values[option("boundaryGap")] = a["boundaryGap"];
        values[option("show")] = a["show"];
        values[option("nameLocation")] = a["nameLocation"];
        values[option("splitNumber")] = a["splitNumber"];
        values[option("nameTextStyle")] = call_with(name_style, names.font_size, {a["fontsize"]});
        values[option("nameGap")] = name_gap;
        values[option("inverse")] = a["inverse"];
        values[option("axisLabel")] = axis_label;
        values[option("splitArea")] = call_with(split_area, names.show, {a["splitArea_show"]});
        values[option("splitLine")] = call_with(split_line, names.show, {split_line_show});
        values[option("axisTick")] = call_with(tick, names.tick_keywords, {a["axisTick_align"], shown});
        values[option("axisPointer")] = axis_pointer;
        values[option("axisLine")] = axis_line;
        values[option("dimension")] = a["dimension"];
        values[option("ignored")] = a["ignored"];
        place_axis(ax, py::str(attr), 0, a["lim"], values, names);
        return;
    }

    long i = 0;
    for (auto entry_h : a["axis_list"]) {
        py::object entry = py::reinterpret_borrow<py::object>(entry_h);
        bool category = equals(entry[py::str("axis_type")], "category");
        py::object show_min = py::bool_(category),
                   show_max = category ? py::object(py::none()) : py::object(py::bool_(false));
        check_axis_param(entry);
        auto at = [&](const char* key) { return entry[py::str(key)]; };
        py::object axis_label = label("overflow"_a = at("axisLabel_overflow"), "width"_a = at("axisLabel_width"),
                                      "showMaxLabel"_a = show_max, "showMinLabel"_a = show_min,
                                      "interval"_a = at("axisLabel_interval"), "rotate"_a = a["axisLabel_rotate"]);
        AxisValues values;
        values[option("type_")] = at("axis_type");
        values[option("name_")] = at("axis_name");
        values[option("data")] = at("data");
        values[option("boundaryGap")] = at("boundaryGap");
        values[option("splitNumber")] = at("splitNumber");
        values[option("show")] = at("show");
        values[option("nameTextStyle")] = name_style("fontSize"_a = at("fontsize"));
        values[option("nameGap")] = at("nameGap");
        values[option("nameLocation")] = at("nameLocation");
        values[option("axisLabel")] = axis_label;
        values[option("splitArea")] = split_area("show"_a = at("splitArea_show"));
        values[option("splitLine")] = split_line("show"_a = at("splitLine_show"));
        values[option("axisTick")] = tick("alignWithLabel"_a = at("axisTick_align"));
        values[option("dimension")] = at("dimension");
        values[option("ignored")] = a["ignored"];
        place_axis(ax, py::str(attr), i, at("lim"), values, names);
        ++i;
    }
}

// ------------------------------------------------------------------ grid

// The number before the first "%" of a cell margin (the whole text when it
// has none).
double cell_margin(py::handle value, const char* side) {
    if (!PyUnicode_Check(value.ptr()))
        qv::raise(PyExc_TypeError, std::string("a subplot cell's ") + side +
                                       " margin must be a percentage text such as '10%'; got a " + type_name(value) +
                                       ".");
    std::string s = py::str(value);
    std::string head = s.substr(0, s.find('%'));
    PyObject* f = PyFloat_FromString(py::str(head).ptr());
    if (!f) {
        std::string message = std::string("a subplot cell's ") + side +
                              " margin must be a number followed by '%', such as '10%'; got " +
                              py::repr(value).cast<std::string>() + ".";
        py::raise_from(PyExc_ValueError, message.c_str());
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::float_>(f).cast<double>();
}

// A new grid from the settings: an empty dict without any, a Grid for a
// Figure (which takes no view control), a Grid3D for any other figure
// class (which takes no label containment).
py::object new_grid(py::handle ax, py::dict changed) {
    if (py::len(changed) == 0) return py::dict();
    if (type_name(ax) == "Figure") {
        if (changed.contains("viewControl")) PyDict_DelItemString(changed.ptr(), "viewControl");
        return call_kw(component("Grid"), changed);
    }
    if (changed.contains("containLabel")) PyDict_DelItemString(changed.ptr(), "containLabel");
    return call_kw(component("Grid3D"), changed);
}

// The settings written into the stored grid; a figure of subplots holds one
// cell dict per plot, and an outer margin reaches only the cells on that
// edge of the layout (those with the smallest margin on that side).
void update_grid(py::handle ax, py::handle grid, const py::dict& changed) {
    if (!PyList_Check(grid.ptr())) {
        write_all(stored_record(ax, "grid"), changed);
        return;
    }
    py::list cells = py::reinterpret_borrow<py::list>(grid);
    static const char* const kSides[] = {"left", "right", "top", "bottom"};
    std::vector<std::vector<double>> margins(4);
    for (auto cell : cells)
        for (int s = 0; s < 4; ++s)
            margins[s].push_back(cell_margin(py::reinterpret_borrow<py::object>(cell)[kSides[s]], kSides[s]));
    for (std::size_t c = 0; c < margins[0].size(); ++c) {
        py::object cell = cells[c];
        for (auto [k, v] : changed) {
            std::string key = py::str(k);
            int side = -1;
            for (int s = 0; s < 4; ++s)
                if (key == kSides[s]) side = s;
            if (side >= 0) {
                const auto& m = margins[side];
                if (m[c] != *std::min_element(m.begin(), m.end())) continue;
            }
            cell[k] = v;
        }
    }
}

void grid_(qv::Args& a) {
    py::object ax = a["ax"];
    Settings settings;
    for (const char* key : {"show", "left", "top", "right", "bottom", "width", "height", "containLabel",
                            "backgroundColor", "viewControl"})
        settings.emplace_back(key, a[key]);
    py::dict changed = changed_of(settings);
    place_or_update(
        ax, "grid", [&] { return new_grid(ax, changed); }, [&](py::handle grid) { update_grid(ax, grid, changed); });
}

// ---------------------------------------------------------------- legend

const char* const kLocMessage =
    "loc should in ['outer top left', 'outer top right', 'outer bottom left',\n"
    "                    'outer bottom right', 'outer top center', 'outer bottom center',\n"
    "                    'outer center left', 'outer left','outer center right', 'outer right',\n"
    "                    'top left', 'top right', 'bottom left', 'bottom right', 'top center',\n"
    "                    'bottom center', 'center left', 'left', 'center right', 'right', 'center']";

// A legend title's position, 3 points beyond the legend's edge, never
// beyond the chart's edge.
py::list title_offset(py::handle edge) {
    py::list out;
    if (equals(edge, "auto")) return out;
    std::string s = py::str(edge);
    py::object head = py::str(s.substr(0, s.find('%')));
    py::int_ n(head);
    long v = std::max(n.cast<long>() - 3, 0L);
    out.append(py::str(std::to_string(v) + "%"));
    return out;
}

void legend_(qv::Args& a) {
    py::object ax = a["ax"], title = a["title"];
    py::object top = a["top"], bottom = a["bottom"], left = a["left"], right = a["right"];
    if (top.is_none() && bottom.is_none() && left.is_none() && right.is_none()) {
        py::object loc = a["loc"];
        py::str autos("auto"), outer("1%");
        top = bottom = left = right = autos;
        py::object margin = utils("calculate_gridrelated_margin");
        auto g_vertical = [&](const char* side) { return margin(ax, side, "title"_a = title); };
        auto g_side = [&](const char* side) { return margin(ax, side); };
        py::str v(title.is_none() ? "1%" : "4%");
        py::str c(title.is_none() ? "center" : "53%");
        auto is = [&](std::initializer_list<const char*> names) {
            for (const char* n : names)
                if (equals(loc, n)) return true;
            return false;
        };
        if (is({"outer top left"})) {
            top = g_vertical("top");
            left = outer;
        } else if (is({"outer top right"})) {
            top = g_vertical("top");
            right = outer;
        } else if (is({"outer bottom left"})) {
            bottom = g_vertical("bottom");
            left = outer;
        } else if (is({"outer bottom right"})) {
            bottom = g_vertical("bottom");
            right = outer;
        } else if (is({"outer top center"})) {
            top = v;
            left = py::str("center");
        } else if (is({"outer bottom center"})) {
            bottom = v;
            left = py::str("center");
        } else if (is({"outer center left", "outer left"})) {
            top = c;
            left = outer;
        } else if (is({"outer center right", "outer right"})) {
            top = c;
            right = outer;
        } else if (is({"top left"})) {
            top = g_vertical("top");
            left = g_side("left");
        } else if (is({"top right"})) {
            top = g_vertical("top");
            right = g_side("right");
        } else if (is({"bottom left"})) {
            bottom = g_vertical("bottom");
            left = g_side("left");
        } else if (is({"bottom right"})) {
            bottom = g_vertical("bottom");
            right = g_side("right");
        } else if (is({"top center"})) {
            top = g_vertical("top");
            left = py::str("center");
        } else if (is({"bottom center"})) {
            bottom = g_vertical("bottom");
            left = py::str("center");
        } else if (is({"center left", "left"})) {
            top = c;
            left = g_side("left");
        } else if (is({"center right", "right"})) {
            top = c;
            right = g_side("right");
        } else if (is({"center"})) {
            top = c;
            left = py::str("center");
        } else {
            qv::raise(PyExc_ValueError, kLocMessage);
        }
    } else {
        py::str autos("auto");
        if (top.is_none()) top = autos;
        if (bottom.is_none()) bottom = autos;
        if (left.is_none()) left = autos;
        if (right.is_none()) right = autos;
    }

    py::dict text_style;
    text_style["overflow"] = "truncate";
    if (!a.is_none("text_width")) text_style["width"] = a["text_width"];
    text_style["fontSize"] = 12;
    text_style["color"] = "#747475";

    py::object tooltip = py::none();
    py::object tooltip_title = a["tooltip_title"];
    if (!tooltip_title.is_none()) {
        if (!PyUnicode_Check(tooltip_title.ptr()))
            qv::raise(PyExc_TypeError,
                      "tooltip_title must be a text, such as 'Groups'; got a " + type_name(tooltip_title) + ".");
        py::dict t;
        t["formatter"] = tooltip_title + py::str(": {a}");
        t["show"] = true;
        tooltip = t;
    }

    if (!title.is_none()) {
        py::list top_list = title_offset(top), bottom_list = title_offset(bottom);
        py::list text_list, left_list, right_list;
        text_list.append(title);
        left_list.append(left);
        right_list.append(right);
        ax.attr("add_annotation")("text_list"_a = text_list, "left_list"_a = left_list, "top_list"_a = top_list,
                                  "bottom_list"_a = bottom_list, "right_list"_a = right_list, "fontsize"_a = 12);
    }

    Settings settings = {{"show", a["show"]},       {"data", a["data"]},     {"width", a["width"]},
                         {"height", a["height"]},   {"orient", a["orient"]}, {"top", top},
                         {"right", right},          {"bottom", bottom},      {"left", left},
                         {"textStyle", text_style}, {"tooltip", tooltip}};
    py::dict changed = changed_of(settings);
    py::dict selected;
    if (!a.is_none("unselected"))
        for (auto name : a["unselected"]) selected[name] = false;
    changed["selected"] = selected;
    changed["type_"] = a["legend_type"];

    // A stored legend keeps its kind under "type": a later kind replaces it.
    place(ax, "legend", "Legend", changed, {{"type_", "type"}});
}

// ----------------------------------------------------------------- title

// Entry i of a per-title setting: a list or tuple gives one value per
// title, any other value serves every title.
py::object per_title(py::handle values, std::size_t i) {
    if (PyList_Check(values.ptr()) || PyTuple_Check(values.ptr()))
        return py::reinterpret_borrow<py::object>(values)[py::int_(i)];
    return py::reinterpret_borrow<py::object>(values);
}

void title_(qv::Args& a) {
    py::object ax = a["ax"], text = a["text"], left = a["left"], align = a["textAlign"];
    if (!equals(left, "center") && equals(align, "auto")) align = py::str("center");
    py::object text_style_cls = component("TextStyle");

    if (PyList_Check(text.ptr())) {
        py::object title_cls = component("Title");
        py::list titles;
        std::size_t n = py::len(text);
        for (std::size_t i = 0; i < n; ++i) {
            py::object style =
                text_style_cls("fontSize"_a = per_title(a["fontsize"], i), "color"_a = per_title(a["color"], i));
            titles.append(title_cls("text"_a = text[py::int_(i)], "left"_a = per_title(left, i),
                                    "top"_a = per_title(a["top"], i), "right"_a = per_title(a["right"], i),
                                    "bottom"_a = per_title(a["bottom"], i), "textStyle"_a = style,
                                    "textAlign"_a = per_title(align, i)));
        }
        ax.attr("title") = titles;
        return;
    }

    Settings settings = {{"show", a["show"]},  {"text", text},        {"left", left},         {"top", a["top"]},
                         {"textAlign", align}, {"right", a["right"]}, {"bottom", a["bottom"]}};
    py::dict changed = changed_of(settings);
    changed["textStyle"] = text_style_cls("fontSize"_a = a["fontsize"], "color"_a = a["color"]);
    place(ax, "title", "Title", changed);
}

// --------------------------------------------------------------- tooltip

// The names tooltip_ keys its settings by, interned once by the function
// that keeps them.
struct TooltipNames {
    std::array<py::str, 7> settings = {qv::interned("show"),      qv::interned("trigger"),
                                       qv::interned("triggerOn"), qv::interned("precision"),
                                       qv::interned("formatter"), qv::interned("custom_tooltip"),
                                       qv::interned("extraCssText")};
    py::str axis_pointer = qv::interned("axisPointer");
    py::tuple pointer_type = py::make_tuple(qv::interned("type_"));
};

void tooltip_(qv::Args& a, const TooltipNames& names) {
    // The settings that are not None, in this order, then the axis pointer.
    py::object values[] = {a["show"],      a["trigger"],        a["triggerOn"],   a["precision"],
                           a["formatter"], a["custom_tooltip"], a["extraCssText"]};
    py::dict changed;
    for (std::size_t i = 0; i < std::size(values); ++i)
        if (!values[i].is_none()) changed[names.settings[i]] = values[i];
    changed[names.axis_pointer] = call_with(axis_part("AxisPointer"), names.pointer_type, {a["type"]});
    place(a["ax"], "tooltip", "Tooltip", changed);
}

// ----------------------------------------------- toolbox, brush, data zoom

void toolbox_(qv::Args& a) {
    Settings settings;
    for (const char* key : {"show", "orient", "right", "left", "top", "bottom", "popup", "itemSize", "itemGap"})
        settings.emplace_back(key, a[key]);
    py::dict changed = changed_of(settings);
    py::dict feature;
    for (auto tool : a["tool_list"]) {
        if (feature.contains(tool)) continue;  // a repeated tool keeps its first place
        py::dict options;
        if (equals(tool, "dataView")) {
            options["readOnly"] = false;  // an editable data view
        } else if (equals(tool, "magicType")) {
            py::list kinds;
            for (const char* k : {"line", "bar", "stack"}) kinds.append(k);
            options["type"] = kinds;
        }
        feature[tool] = options;
    }
    changed["feature"] = feature;
    place(a["ax"], "toolbox", "Toolbox", changed);
}

void brush_(qv::Args& a) {
    Settings settings;
    for (const char* key : {"id_", "toolbox", "brushLink", "seriesIndex", "geoIndex", "xAxisIndex", "yAxisIndex",
                            "brushType", "brushMode", "transformable", "brushStyle", "throttleType", "throttleDelay",
                            "removeOnClick", "inBrush", "outOfBrush", "z"})
        settings.emplace_back(key, a[key]);
    py::dict changed = changed_of(settings);
    // A stored brush keeps its id under "id".
    place(a["ax"], "brush", "Brush", changed, {{"id_", "id"}});
}

void datazoom_(qv::Args& a) {
    py::object inside = component("DatazoomInside"), slider = component("DatazoomSlider");
    py::list zooms;
    zooms.append(inside("disabled"_a = !truthy(a["horizontal_inside"])));
    if (truthy(a["horizontal_slider"])) zooms.append(slider("show"_a = a["show"]));
    zooms.append(inside("disabled"_a = !truthy(a["vertical_inside"]), "orient"_a = "vertical"));
    if (truthy(a["vertical_slider"]))
        zooms.append(slider("show"_a = a["show"], "orient"_a = "vertical", "left"_a = "1%"));
    a["ax"].attr("dataZoom") = zooms;
}

// ------------------------------------------------------------ visual map

// The stored map keeps its kind; each setting goes to its field, under
// the name the map translates it to. A setting of the other kind (a
// piece count for a continuous map, a range or a handle switch for a
// piecewise one) has no field there and is left out.
void update_visual_map(py::handle vmap, const py::dict& changed) {
    py::dict fields = qv::instance_dict(vmap);
    py::object names = py::getattr(vmap, "changed_name_key", py::none());
    bool has_names = !names.is_none() && PyDict_Check(names.ptr());
    for (auto [k, v] : changed) {
        py::str key(k);
        if (fields.contains(key)) {
            e::write(vmap, key.cast<std::string>(), v);
        } else if (has_names && names.contains(key)) {
            e::write(vmap, py::str(names[key]).cast<std::string>(), v);
        }
    }
}

void visualmap_(qv::Args& a) {
    py::object ax = a["ax"], title = a["title"];
    py::object top = a["top"], left = a["left"], right = a["right"];
    if (equals(top, "auto")) top = utils("calculate_gridrelated_margin")(ax, "top", "title"_a = title);
    if (equals(right, "auto") && equals(left, "auto")) right = py::str("1%");
    bool continuous = equals(a["type"], "continuous");
    Settings settings = {{"show", a["show"]}, {"color", a["color"]}, {"min_", a["min_"]}, {"max_", a["max_"]}};
    if (continuous)
        settings.emplace_back("range_", a["range_"]);
    else
        settings.emplace_back("splitNumber", a["splitNumber"]);
    settings.emplace_back("left", left);
    settings.emplace_back("bottom", a["bottom"]);
    settings.emplace_back("right", right);
    settings.emplace_back("top", top);
    settings.emplace_back("type_", a["type"]);
    if (continuous) settings.emplace_back("calculable", a["calculable"]);
    settings.emplace_back("orient", a["orient"]);
    settings.emplace_back("itemHeight", a["height"]);
    settings.emplace_back("itemWidth", a["width"]);
    settings.emplace_back("precision", a["precision"]);
    settings.emplace_back("dimension", a["dimension"]);
    py::dict text_style;
    text_style["fontSize"] = 12;
    text_style["width"] = 35;
    text_style["overflow"] = "none";
    text_style["ellipsis"] = "..";
    settings.emplace_back("textStyle", text_style);
    if (!title.is_none()) {
        py::list text;
        text.append(title);
        settings.emplace_back("text", text);
    }
    py::dict changed = changed_of(settings);

    place_or_update(
        ax, "visualmap",
        [&] { return call_kw(component(continuous ? "ContinuousVisualMap" : "PiecewiseVisualMap"), changed); },
        [&](py::handle) { update_visual_map(stored_record(ax, "visualmap"), changed); });
}

// ----------------------------------------------------- animation, event

void animation_(qv::Args& a) {
    py::object ax = a["ax"], on = a["animation"];
    for (auto s : ax.attr("series")) e::write(s, "animation", on);
    py::dict changed;
    if (!on.is_none()) changed["animation"] = on;
    place(ax, "animation", "Animation", changed);
}

void event_(qv::Args& a) {
    Settings settings;
    for (const char* key : {"type_", "plot_type", "link_id", "event_id", "task"}) settings.emplace_back(key, a[key]);
    place(a["ax"], "event", "Event", changed_of(settings));
}

}  // namespace

QV_MODULE("vistrel.plot.src.func") {
    py::handle config = qv::import("vistrel.plot.config");
    py::object title_size = config.attr("DEFAULT_TITLE_SIZE");
    py::object palette = config.attr("DEFAULT_SQUENCIAL_PALETTE");
    py::list tools;
    for (const char* t : {"dataZoom", "dataView", "saveAsImage"}) tools.append(t);

    m.doc("The functions behind the figure setters: each places one option component on the figure.");
    std::shared_ptr<const AxisNames> axis_names = make_axis_names();

    m.def(
        "_check_axis_param", "axis_dict", [](qv::Args& a) { return check_axis_param(a["axis_dict"]); },
        "Fill the missing default keys of one axis-list entry in place and return it.");

    m.def("_axis_base",
          "ax, axis_dim, ax_idx=None, show=None, data=None, type_=None, position=None, name_=None, "
          "nameLocation=None, nameTextStyle=None, nameGap=None, nameRotate=None, inverse=None, boundaryGap=None, "
          "lim=None, scale=None, splitNumber=None, minInterval=None, maxInterval=None, interval=None, "
          "logBase=None, silent=None, triggerEvent=None, zlevel=None, z=None, axisLine=None, axisTick=None, "
          "minorTick=None, axisLabel=None, splitLine=None, minorSplitLine=None, splitArea=None, textStyle=None, "
          "axisPointer=None, dimension=None, ignored=None",
          [axis_names](qv::Args& a) { axis_base(a, *axis_names); },
          "Build a new axis, or update the stored one, at position ax_idx (0 when None) of the figure's axis\n"
          "list `axis_dim`; non-category axes get their limits from lim, the stored axis or their data.");

    m.def("axis_",
          "ax=None, axis_dim=None, show=True, axis_type=None, axis_name=None, data=None, fontsize=12, lim=None, "
          "boundaryGap=None, splitNumber=None, nameGap=None, axisLabel_overflow='none', axisLabel_width=None, "
          "inverse=None, axisLabel_interval=None, splitArea_show=False, nameLocation=None, axisLabel_rotate=None, "
          "splitLine_show=True, axisTick_align='none', axis_list=None, dimension='2d', ignored=False",
          [axis_names](qv::Args& a) { axis_(a, *axis_names); },
          "Configure the figure's axes of one dimension (\"x\", \"y\" or \"z\"): the first axis from the\n"
          "arguments, or one axis per entry of axis_list. The first call creates the list; later calls update\n"
          "the axes in place, keeping every option given as None.");

    m.def("grid_",
          "ax=None, show=True, left=None, top=None, right=None, bottom=None, containLabel=True, width=None, "
          "height=None, backgroundColor=None, viewControl=None",
          grid_,
          "Give the figure its grid (a 3-D grid for any figure class but Figure) or update it; on a figure of\n"
          "subplots the outer margins reach only the cells on that edge of the layout.");

    m.def("legend_",
          "ax=None, show=True, data=None, loc='outer top left', top=None, bottom=None, left=None, right=None, "
          "width='auto', height='auto', orient='horizontal', unselected=None, legend_type='plain', "
          "text_width=None, tooltip_title=None, title=None",
          legend_,
          "Give the figure its legend or update it: a named location (used when no side is given) becomes the\n"
          "four margins, unselected series are switched off at first, and a title is drawn beside the legend.");

    m.def("title_",
          "ax=None, show=True, text=None, left='50%', right='auto', top='auto', bottom='auto', fontsize=?, "
          "color=None, textAlign='auto'",
          title_,
          "Give the figure its title or update it; a list of texts gives a list of titles, each taking the\n"
          "entries of the same place of the list-valued settings.",
          {title_size});

    m.def("tooltip_",
          "ax=None, show=True, trigger='item', triggerOn='mousemove|click', type='shadow', formatter=None, "
          "precision=None, custom_tooltip=None, extraCssText=None",
          [names = std::make_shared<const TooltipNames>()](qv::Args& a) { tooltip_(a, *names); },
          "Give the figure its tooltip or update it; the axis pointer is made anew on every call.");

    m.def("toolbox_",
          "ax=None, show=True, orient='horizontal', right='1%', left='auto', top='auto', bottom='auto', "
          "itemSize=15, itemGap=8, tool_list=?, popup=True",
          toolbox_, "Give the figure its toolbox or update it; the tools are made anew from tool_list.", {tools});

    m.def("brush_",
          "ax=None, id_=None, toolbox=None, brushLink=None, seriesIndex=None, geoIndex=None, xAxisIndex=None, "
          "yAxisIndex=None, brushType=None, brushMode=None, transformable=None, brushStyle=None, "
          "throttleType=None, throttleDelay=None, removeOnClick=None, inBrush=None, outOfBrush=None, z=None",
          brush_, "Give the figure its brush or write the options given into the one it has.");

    m.def("datazoom_",
          "ax=None, show=True, horizontal_inside=True, vertical_inside=False, horizontal_slider=True, "
          "vertical_slider=False",
          datazoom_,
          "Replace the figure's data zooms: both inside zooms (a switched-off one disabled) and the sliders\n"
          "asked for, in the order horizontal inside, horizontal slider, vertical inside, vertical slider.");

    m.def("visualmap_",
          "ax=None, show=True, type='continuous', color=?, min_=None, max_=None, splitNumber=None, height=None, "
          "width=None, range_=None, title=None, left=None, bottom=None, top=None, right=None, calculable=False, "
          "orient='vertical', dimension=None, precision=None",
          visualmap_,
          "Give the figure a continuous or piecewise visual map, or update the one it has (which keeps its\n"
          "kind); an \"auto\" top lines up with the grid's top.",
          {palette});

    m.def("animation_", "ax=None, animation=True", animation_,
          "Switch animation on or off for the figure and every series it holds now.");

    m.def("event_", "ax=None, link_id=None, type_=None, task=None, plot_type=None, event_id=None", event_,
          "Give the figure its event description or amend the one it has.");
}

}  // namespace vistrel::plot::src::func
