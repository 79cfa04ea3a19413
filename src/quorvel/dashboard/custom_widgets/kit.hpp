// The template-widget pattern shared by the dashboard's widget modules:
// synced traitlets attributes, the template as the default of the inherited
// `template` trait, the per-instance change and click handler slots, and
// hide/show through the "d-none" class.
//
// A widget class is a class-builder class on ipyvuetify's VuetifyTemplate.
// ipyvue dispatches a template call `name(arg)` to getattr(self, "vue_" +
// name)(arg), so a handler stored on the instance replaces the class one for
// that instance alone. Handlers stored on instances are functools.partial
// objects over module-level native functions: the garbage collector can see
// through a partial, so a panel that holds its widgets and is held by their
// handlers is still collected.
#pragma once

#include "prelude.hpp"

#include <cmath>
#include <string>

namespace quorvel::dashboard::custom_widgets::kit {

inline py::handle traitlets() { return qv::import("traitlets"); }

// traitlets.<kind>(*args, **kw).tag(sync=True)
inline py::object synced(const char* kind, py::tuple args = py::tuple(), py::dict kw = py::dict()) {
    py::object made = traitlets().attr(kind)(*args, **kw);
    return made.attr("tag")("sync"_a = true);
}
inline py::object text(const char* value) { return synced("Unicode", py::make_tuple(value)); }
inline py::object text_or_none(py::object value) {
    return synced("Unicode", py::make_tuple(value), py::dict("allow_none"_a = true));
}
inline py::object flag(bool value, bool allow_none = false) {
    return synced("Bool", py::make_tuple(value), py::dict("allow_none"_a = allow_none));
}
inline py::object integer(long value, bool allow_none = false) {
    return synced("Int", py::make_tuple(value), py::dict("allow_none"_a = allow_none));
}
inline py::object real(double value) { return synced("Float", py::make_tuple(value)); }
// List with a fresh empty list per instance.
inline py::object list() { return synced("List"); }
// List that starts as None and allows it.
inline py::object list_or_none() {
    return synced("List", py::tuple(), py::dict("default_value"_a = py::none(), "allow_none"_a = true));
}
inline py::object any() { return synced("Any", py::make_tuple(py::none())); }
inline py::object dict() { return synced("Dict"); }

// A synced trait whose JSON form is made by the module function `to_json`
// (ipywidgets calls to_json(value, widget)).
inline py::object with_to_json(py::object trait, py::handle to_json) {
    trait.attr("metadata")["to_json"] = to_json;
    return trait;
}
// A synced trait that travels as a widget reference.
inline py::object widget_ref(py::object trait) {
    py::object serialization = qv::import_from("ipywidgets.widgets.widget", "widget_serialization");
    for (auto item : py::dict(serialization)) trait.attr("metadata")[item.first] = item.second;
    return trait;
}

// The JSON form of table contents: the same nesting with every NaN or
// infinite number as None (JSON has no such numbers, and a message holding
// one is refused by the front end) and numpy scalars as plain numbers. The
// kernel-side value is left untouched.
inline py::object json_safe(py::handle value) {
    if (py::isinstance<py::dict>(value)) {
        py::dict out;
        for (auto item : py::reinterpret_borrow<py::dict>(value)) out[item.first] = json_safe(item.second);
        return out;
    }
    if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
        py::list out;
        for (py::handle v : value) out.append(json_safe(v));
        return out;
    }
    py::object v = py::reinterpret_borrow<py::object>(value);
    if (py::isinstance(v, qv::import("numpy").attr("generic"))) v = v.attr("item")();
    if (py::isinstance<py::float_>(v) && !std::isfinite(v.cast<double>())) return py::none();
    return v;
}

// The class attribute `_template`: traitlets' default('template') over a
// method returning the fixed template text.
inline void add_template(qv::ClassBuilder& c, const qv::ThisModule& module, std::string template_text) {
    py::object method = qv::make_function(
        {"_template", c.name() + "._template", module.name, "self", "The fixed template text (the default of `template`)."},
        [template_text = std::move(template_text)](qv::Args&) -> py::object { return py::str(template_text); });
    c.attr("_template", traitlets().attr("default")("template")(method));
}

inline bool hidden_class(const std::string& cls) { return cls.find(" d-none") != std::string::npos; }

// hide: append " d-none" to class_ unless it already holds it anywhere.
// Plain Vuetify widgets start with class_ None, read as the empty text.
inline void hide(py::handle self) {
    py::object current = self.attr("class_");
    std::string cls = current.is_none() ? std::string() : std::string(py::str(current));
    if (!hidden_class(cls)) self.attr("class_") = py::str(cls + " d-none");
}
// show: remove every " d-none" (plain substring replacement).
inline void show(py::handle self) {
    py::object current = self.attr("class_");
    if (!current.is_none()) self.attr("class_") = current.attr("replace")(" d-none", "");
}

// Refuses a handler that cannot be called, naming the operation.
inline void require_callable(py::handle func, const char* where) {
    if (!PyCallable_Check(func.ptr()))
        qv::raise(PyExc_TypeError, std::string(where) + ": func must be callable, taking the handler's arguments; got " +
                                       qv::type_name(func) + " " + std::string(py::repr(func)) + ".");
}

inline py::object partial(py::handle f, py::handle a) { return qv::import("functools").attr("partial")(f, a); }
inline py::object partial(py::handle f, py::handle a, py::handle b, py::handle c) {
    return qv::import("functools").attr("partial")(f, a, b, c);
}

// Module functions of a widget module that relays handler calls, defined in
// its body by `define_relays`; the instance handlers are partials of them.
inline void define_relays(qv::Module& m) {
    m.def(
        "_relay_change", "func, widget, event, data",
        [](qv::Args& a) { a["func"](a["widget"], a["event"], a["data"]); },
        "Calls func(widget, event, data) and drops its result: the handler on_event installs.");
    m.def(
        "_ignore_change", "data=None", [](qv::Args&) {}, "The handler clean_event installs: does nothing.");
    m.def(
        "_relay_click", "func, data", [](qv::Args& a) { a["func"](a["data"]); },
        "Calls func(data) and drops its result: the handler on_click installs.");
}

// vue_change_func, on_event, clean_event, hide and show, in that order (the
// input widgets' pattern). `module` is the widget module's object accessor.
inline void add_change_slot(qv::ClassBuilder& c, const qv::ThisModule& module) {
    c.method("vue_change_func", "self, data", [](qv::Args&) {}, "The class-level change handler: does nothing.");
    c.method(
        "on_event", "self, event, func",
        [&module](qv::Args& a) {
            py::object event = a["event"];
            if (!qv::equals(event, "change"))
                qv::raise(PyExc_ValueError, "on_event handles only the event 'change' (on_event: event is " +
                                                std::string(py::repr(event)) +
                                                "); listen to other events on the widget's own components.");
            require_callable(a["func"], "on_event");
            py::object self = a.self();
            self.attr("vue_change_func") =
                partial(module().attr("_relay_change"), a["func"], self, event);
        },
        "Registers func(widget, event, data) for the event 'change' on this instance, replacing the earlier handler.");
    c.method(
        "clean_event", "self",
        [&module](qv::Args& a) { a.self().attr("vue_change_func") = module().attr("_ignore_change"); },
        "Replaces this instance's change handler by one that does nothing.");
    c.method("hide", "self", [](qv::Args& a) { hide(a.self()); }, "Hides the widget: adds ' d-none' to class_.");
    c.method(
        "show", "self", [](qv::Args& a) { show(a.self()); }, "Shows the widget: removes every ' d-none' from class_.");
}

// on_click(func): stores on the instance, under `slot`, a handler calling func(data).
inline void add_on_click(qv::ClassBuilder& c, const qv::ThisModule& module, const char* slot) {
    c.method(
        "on_click", "self, func",
        [&module, slot](qv::Args& a) {
            require_callable(a["func"], "on_click");
            a.self().attr(slot) = partial(module().attr("_relay_click"), a["func"]);
        },
        "Registers func(data) as this instance's click handler, replacing the earlier one.");
}

// A class-level handler that does nothing (a click slot before on_click).
inline void add_idle_handler(qv::ClassBuilder& c, const char* name) {
    c.method(name, "self, data", [](qv::Args&) {}, "The class-level handler: does nothing.");
}

// A handler that calls the owner's callback attribute `callback` with the
// event's one argument (default None).
inline void add_forwarder(qv::ClassBuilder& c, const char* name, const char* param, const char* callback) {
    std::string params = std::string("self, ") + param + "=None";
    c.method(
        name, params.c_str(), [param, callback](qv::Args& a) { a.self().attr(callback)(a[param]); },
        "Hands the event's argument to the owner's handler attribute.");
}

inline py::object vuetify_template() { return qv::import_from("ipyvuetify", "VuetifyTemplate"); }

}  // namespace quorvel::dashboard::custom_widgets::kit
