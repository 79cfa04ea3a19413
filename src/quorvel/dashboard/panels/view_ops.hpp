// Steps the dashboard panels share: a panel file's accessors of its own
// module globals, the widgets and events of a panel's drawer, a tab's
// switch record and reading its settings, the chosen split and the main
// area, lists of texts, running a handler under the work lock, the
// sampling arguments of a scatter, drawing into an output area, table rows
// as plain values, completing the shared model-parameter catalogue, and
// the construction steps of the panels over the workspace's model zoo.
//
// Drawing never relies on the output area's own exit, which swallows an
// error only under IPython: `draw_in` catches the drawing step's ordinary
// error itself, shows its text in the area and reports that nothing was
// drawn, in a kernel and headless alike. Callers then keep their previous
// result.
#pragma once

#include "prelude.hpp"
#include "runtime/imports.hpp"
#include "vistrel/render/local_server/work_lock.hpp"

#include <cmath>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>

namespace quorvel::dashboard::panels::view_ops {

inline py::object builtin(const char* name) { return qv::import("builtins").attr(name); }

inline py::list one(py::handle x) {
    py::list out;
    out.append(x);
    return out;
}

// ---- a panel file's own globals ----
//
// A panel file declares its accessors once, beside its module:
//     constexpr view_ops::Global global{self_module};
//     constexpr view_ops::Component v{self_module};
//     constexpr view_ops::Handler handler{self_module};
// Each reads the module's global at the call, as Python code reads its
// globals, so a global a caller or test replaces is the one used.

// The module global `name`.
struct Global {
    const qv::ThisModule& module;
    py::object operator()(const char* name) const { return qv::module_attr(module, name); }
};

// The ipyvuetify component `component`, through the module's global "v".
struct Component {
    const qv::ThisModule& module;
    py::object operator()(const char* component) const { return qv::module_attr(module, "v").attr(component); }
};

// functools.partial(f, bound...).
template <class... Bound>
py::object partial(py::handle f, const Bound&... bound) {
    return qv::import("functools").attr("partial")(f, bound...);
}

// functools.partial(<module function `name`>, self): the handler a panel
// stores on a widget; its function receives the panel first.
struct Handler {
    const qv::ThisModule& module;
    py::object operator()(const char* name, py::handle self) const {
        return partial(qv::module_attr(module, name), self);
    }
};

// The ipyvuetify component `component`, for a module that binds no "v".
inline py::object vuetify(const char* component) { return qv::import("ipyvuetify").attr(component); }

// repr(o) as a C++ string, for messages.
inline std::string repr_text(py::handle o) { return py::repr(o); }

// vistrel_plot(document), looked up when drawing, so that a replaced
// vistrel_plot is the one used.
inline py::object vistrel_plot(py::handle document) { return qv::import_from("vistrel", "vistrel_plot")(document); }

// ---- a panel's drawer ----

// The panel's widgets `names` (attributes), in order: the drawer's selectors.
inline py::list widgets(py::handle self, std::initializer_list<const char*> names) {
    py::list out;
    for (const char* name : names) out.append(self.attr(name));
    return out;
}

// The drawer's register button: the module's register_btn_popup for the
// panel's workspace, calling `register_func`.
inline py::object register_button(const Global& global, py::handle self, py::handle register_func) {
    return global("register_btn_popup")("experiment"_a = self.attr("experiment").attr("name"),
                                        "register_func"_a = register_func);
}

// The drawer's widget container with the register button alone.
inline py::object register_container(const Global& global, py::handle self, py::handle register_func) {
    return global("custom_widgets_container")(one(register_button(global, self, register_func)));
}

// [register button, variable-type dialog button] of a panel over one data
// set: the button registers through register_test_general, the dialog
// (made first) calls the module's "_change_type" with the panel.
inline py::list register_and_type_buttons(const Global& global, py::handle self) {
    py::object popup = global("type_change_radio")("ds"_a = self.attr("ds"),
                                                   "type_change_func"_a = Handler{global.module}("_change_type", self));
    py::list buttons = one(register_button(global, self, self.attr("register_test_general")));
    buttons.append(popup);
    return buttons;
}

// Connects the "change" event of each panel widget (attribute) to the
// module handler named beside it, in the order given.
inline void on_change(const Handler& handler, py::handle self,
                      std::initializer_list<std::pair<const char*, const char*>> events) {
    for (const auto& [widget, name] : events) self.attr(widget).attr("on_event")("change", handler(name, self));
}

// The split chosen in the panel's data selector.
inline py::object split(py::handle self) { return self.attr("data_select").attr("v_model"); }

// The area below the panel's navigator: the first child of the whole
// panel's second child.
inline py::object main_area(py::handle self) {
    return qv::item(qv::item(self.attr("whole_panel").attr("children"), 1).attr("children"), 0);
}

// Runs `work` under the process's work lock: handlers that load data sets
// and models or run a suite hold it, since the chart server's call-backs of
// other panels may touch the same objects on their own thread. Returns
// what `work` returns (a Python object), or nothing for a `work` that
// returns nothing.
template <class Work>
auto locked(Work&& work) {
    py::object lock = vistrel::render::local_server::work_lock::work_lock();
    if constexpr (std::is_void_v<std::invoke_result_t<Work&>>) {
        qv::with_context(lock, [&]() -> py::object {
            work();
            return py::none();
        });
    } else {
        return qv::with_context(lock, std::forward<Work>(work));
    }
}

// The texts `values` as a list of Python strings, in their order.
inline py::list texts(std::initializer_list<const char*> values) {
    py::list out;
    for (const char* value : values) out.append(py::str(value));
    return out;
}

// The tab record `key` of the panel's switch_dict.
inline py::object tab_record(py::handle self, const char* key) { return qv::item(self.attr("switch_dict"), key); }

// A fresh switch_dict record of a tab: its display name, the panel's methods
// `panel` and `update` (None for a null `update`, a tab that never updates),
// its icon, no output area yet and no latest result.
inline py::dict tab_entry(py::handle self, const char* display, const char* panel, const char* update,
                          const char* icon) {
    py::dict record;
    record["display_name"] = py::str(display);
    record["panel_func"] = self.attr(panel);
    record["update_func"] = update ? py::object(self.attr(update)) : py::object(py::none());
    record["icon"] = py::str(icon);
    record["output_area"] = py::list();
    record["latest_result"] = py::none();
    return record;
}

// The converted value ("output") of setting `key` of tab `tab`; a
// catalogue without it names the tab and the setting.
inline py::object setting(py::handle self, const char* tab, const char* key) {
    py::object catalogue = self.attr("param_dict");
    if (!qv::contains(catalogue, tab) || !qv::contains(qv::item(catalogue, tab), key))
        qv::raise(PyExc_KeyError, "param_dict has no setting " + std::string(py::repr(py::str(key))) + " in tab " +
                                      std::string(py::repr(py::str(tab))) +
                                      "; a catalogue given to the panel must hold every setting the tab reads.");
    py::object spec = qv::item(qv::item(catalogue, tab), key);
    if (!qv::contains(spec, "output"))
        qv::raise(PyExc_KeyError, "param_dict[" + std::string(py::repr(py::str(tab))) + "][" +
                                      std::string(py::repr(py::str(key))) +
                                      "] has no 'output'; run sort_out_param after changing the catalogue.");
    return qv::item(spec, "output");
}

// "TypeName: message", the text an error shows where it happened.
inline std::string error_text(const py::error_already_set& e) {
    py::object value = py::reinterpret_borrow<py::object>(e.value());
    return qv::type_name(value) + ": " + std::string(py::str(value));
}

// The sampling arguments of a scatter: with a method chosen, (its lower
// case, int(rows x proportion)); with none, ("random", None), every row.
// The proportion must be a finite number from 0 to 1.
inline std::pair<py::object, py::object> sample_arguments(py::handle method, py::handle proportion, py::handle rows) {
    if (method.is_none()) return {py::str("random"), py::none()};
    double share = qv::as_float(proportion).cast<double>();
    if (!std::isfinite(share) || share < 0 || share > 1)
        qv::raise(PyExc_ValueError, "Sampling Proportion (sample_size) must be a number from 0 to 1 (it is " +
                                        std::string(py::repr(proportion)) + "); enter a share of the rows.");
    py::object size = builtin("int")(qv::as_float(rows) * py::reinterpret_borrow<py::object>(proportion));
    return {method.attr("lower")(), size};
}

// work() with `out` entered as the current output, and the area left
// without an error whatever work() does: an error of work() reaches the
// caller (and the panel framework) in a kernel and headless alike, and the
// area shows no traceback of its own.
template <class Work>
py::object inside(py::handle out, Work&& work) {
    py::object area = py::reinterpret_borrow<py::object>(out);
    area.attr("__enter__")();
    py::object result;
    try {
        result = work();
    } catch (...) {
        area.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    area.attr("__exit__")(py::none(), py::none(), py::none());
    return result;
}

// Empties `out` at once.
inline void clear(py::handle out) {
    inside(out, [] { return qv::import("IPython.display").attr("clear_output")(); });
}

// Clears `area`, then runs `draw` inside it; `draw` returns the document it
// drew. An ordinary error of `draw` is shown as its text in the area and
// gives None.
template <class Draw>
py::object draw_in(py::handle area, Draw&& draw) {
    return qv::with_context(area, [&]() -> py::object {
        qv::import("IPython.display").attr("clear_output")();
        area.attr("outputs") = py::tuple();
        try {
            return draw();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            area.attr("append_stderr")(py::str(error_text(e) + "\n"));
            return py::none();
        }
    });
}

// A value the table widgets can send: numpy scalars as Python ones.
inline py::object plain(py::handle value) {
    if (py::isinstance(value, qv::import("numpy").attr("generic"))) return value.attr("item")();
    return py::reinterpret_borrow<py::object>(value);
}

// The rows of a data frame as dicts of plain values, in row order.
inline py::list records(py::handle frame) {
    py::list rows;
    for (py::handle record : frame.attr("to_dict")("records")) {
        py::dict row;
        for (auto kv : py::reinterpret_borrow<py::dict>(record)) row[kv.first] = plain(kv.second);
        rows.append(row);
    }
    return rows;
}

// {"width": flex_width(**kw), "height": flex_height(**kw)}.
inline py::dict figsize(py::handle self, const py::dict& kw) {
    py::dict size;
    size["width"] = qv::call_kw(self.attr("flex_width"), kw);
    size["height"] = qv::call_kw(self.attr("flex_height"), kw);
    return size;
}

// ---- the shared model-parameter catalogue ----

// Completes the process-wide catalogue in place: the monotonicity lists
// offer `feature_names`, every spec gets its typed default as "output"
// and, when it has none, its key as "label".
inline void complete_catalogue(py::handle catalogue, py::handle feature_names, py::handle render_param) {
    for (py::handle cls : builtin("list")(catalogue)) {
        py::object entry = qv::item(catalogue, cls);
        for (const char* key : {"mono_increasing_list", "mono_decreasing_list"})
            if (qv::contains(entry, key)) qv::item(entry, key)["info"] = builtin("list")(feature_names);
        for (py::handle key : builtin("list")(entry)) {
            py::object spec = qv::item(entry, key);
            spec["output"] = render_param(qv::item(spec, "default"), qv::item(spec, "type"));
            if (!qv::contains(spec, "label")) spec["label"] = key;
        }
    }
}

// {display name: family key} of the families table.
inline py::dict inverse_names(py::handle names) {
    py::dict inverse;
    for (py::handle entry : names.attr("items")()) inverse[qv::item(entry, 1)] = qv::item(entry, 0);
    return inverse;
}

// The zoo of the data set in this workspace: experiment "<data set>:<workspace>".
inline py::object workspace_zoo(py::handle zoo_class, py::handle self) {
    py::object ds = self.attr("ds");
    std::string name = std::string(py::str(ds.attr("name"))) + ":" + std::string(py::str(self.attr("experiment").attr("name")));
    return zoo_class("dataset"_a = ds, "experiment_name"_a = name);
}

// ---- the panels over the workspace's model zoo ----

// The opening the zoo panels' constructors share: the base panel built from
// the constructor's arguments, the split-data selector, the zoo of the
// data set in this workspace (the module's ModelZoo) and the inverse of
// the module's families table.
inline void open_zoo_panel(qv::Args& a, const Global& global) {
    py::object self = a.self();
    a.super().attr("__init__")("experiment"_a = a["experiment"], "data_select_disable"_a = a["data_select_disable"],
                               "param_dict"_a = a["param_dict"]);
    self.attr("get_dataset_select")("splitted"_a = true);
    self.attr("model_zoo") = workspace_zoo(global("ModelZoo"), self);
    self.attr("inverse_name_dict") = inverse_names(global("MODEL_NAME_GENERAL"));
}

// A zoo panel's one tab `tab`: unless the constructor was given a catalogue
// (`given`), an empty one for the tab; then the switch_dict of the tab,
// "Training", shown by the panel's method `panel`, never updated.
inline void one_training_tab(py::handle self, py::handle given, const char* tab, const char* panel) {
    if (given.is_none()) {
        py::dict catalogue;
        catalogue[tab] = py::dict();
        self.attr("param_dict") = catalogue;
        self.attr("sort_out_param")();
    }
    py::dict tabs;
    tabs[tab] = tab_entry(self, "Training", panel, nullptr, "mdi-application");
    self.attr("switch_dict") = tabs;
}

// The panel's model catalogue: the module's MODEL_PARAM_DICT, completed for
// `feature_names` (complete_catalogue).
inline void model_catalogue(const Global& global, py::handle self, py::handle feature_names) {
    self.attr("model_param_dict") = global("MODEL_PARAM_DICT");
    complete_catalogue(self.attr("model_param_dict"), feature_names, self.attr("render_param"));
}

// The family key of the family shown as `display_name` (the panel's
// inverse_name_dict); a name that is none of them raises ValueError.
inline py::object family_of(py::handle self, py::handle display_name) {
    py::object inverse = self.attr("inverse_name_dict");
    if (!qv::contains(inverse, display_name))
        qv::raise(PyExc_ValueError, "Model Type " + repr_text(display_name) + " is not a model family of this panel (" +
                                        repr_text(builtin("list")(inverse)) + "); choose one of those.");
    return qv::item(inverse, display_name);
}

// The catalogue entry of the panel's model class (model_obj) in its
// model_param_dict; a class without one raises KeyError.
inline py::object catalogue_entry(py::handle self) {
    py::object catalogue = self.attr("model_param_dict");
    py::object cls = self.attr("model_obj");
    if (!qv::contains(catalogue, cls))
        qv::raise(PyExc_KeyError, "The parameter catalogue has no class " + repr_text(cls) +
                                      "; every class of MODEL_NAME_DICT needs an entry in MODEL_PARAM_DICT.");
    return qv::item(catalogue, cls);
}

// The class name of `family` for `task_type` in the table `names`
// (MODEL_NAME_DICT: family -> (regressor, classifier)).
inline py::object family_class(py::handle names, py::handle family, py::handle task_type) {
    return qv::item(qv::item(names, family), qv::equals(task_type, "Regression") ? 0 : 1);
}

}  // namespace quorvel::dashboard::panels::view_ops
