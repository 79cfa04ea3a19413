// Steps the dashboard panels share: a tab's switch record and reading its
// settings, lists of texts, running a handler under the work lock, the
// sampling arguments of a scatter, drawing into an output area, table rows
// as plain values, and completing the shared model-parameter catalogue.
//
// Drawing never relies on the output area's own exit, which swallows an
// error only under IPython: `draw_in` catches the drawing step's ordinary
// error itself, shows its text in the area and reports that nothing was
// drawn, in a kernel and headless alike. Callers then keep their previous
// result.
#pragma once

#include "prelude.hpp"
#include "vistrel/render/local_server/work_lock.hpp"

#include <cmath>
#include <string>

namespace quorvel::dashboard::panels::view_ops {

inline py::object builtin(const char* name) { return qv::import("builtins").attr(name); }

inline py::list one(py::handle x) {
    py::list out;
    out.append(x);
    return out;
}

// Runs `work` under the process's work lock: handlers that load data sets
// and models or run a suite hold it, since the chart server's call-backs of
// other panels may touch the same objects on their own thread.
template <class Work>
void locked(Work&& work) {
    qv::with_context(vistrel::render::local_server::work_lock::work_lock(), [&]() -> py::object {
        work();
        return py::none();
    });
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

}  // namespace quorvel::dashboard::panels::view_ops
