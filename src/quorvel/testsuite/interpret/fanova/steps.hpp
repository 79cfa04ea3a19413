// The steps the functional-ANOVA interpreter and its test mixins share:
// reading the effects dictionary, taking a result tuple apart as Python's
// unpacking does, reading a split, ordering chart rows, the one-sample
// title and building the result. Included by the fanova module files only.
#pragma once

#include "prelude.hpp"
#include "runtime/imports.hpp"

#include <initializer_list>
#include <string>

namespace quorvel::testsuite::interpret::fanova::steps {

using qv::np;

// EFFECT_NAME[order]: the kind under which effects of that order are filed.
inline py::object effect_kind(int order) {
    return qv::item(qv::import_from("quorvel.testsuite.interpret.fanova.constants", "EFFECT_NAME"), py::int_(order));
}

// The model's own inner dict of one effect kind (shared, not copied), or a
// new empty dict when the kind is absent. A model without quorvel_effects_
// fails here with its AttributeError.
inline py::object effects_of(py::handle model, int order) {
    py::object effects = model.attr("quorvel_effects_");
    py::object kind = effect_kind(order);
    if (qv::contains(effects, kind)) return qv::item(effects, kind);
    return py::dict();
}

// `a, b, ... = value` for `count` names: the TypeError and ValueErrors of
// Python's unpacking, so a host returning another shape fails as a Python
// caller taking it apart would.
inline py::tuple unpack(py::handle value, std::size_t count) {
    PyObject* iterator = PyObject_GetIter(value.ptr());
    if (iterator == nullptr) {
        PyErr_Clear();
        qv::raise(PyExc_TypeError, "cannot unpack non-iterable " + qv::type_name(value) + " object");
    }
    py::object it = py::reinterpret_steal<py::object>(iterator);
    py::tuple items(count);
    for (std::size_t i = 0; i <= count; ++i) {
        PyObject* next = PyIter_Next(it.ptr());
        if (next == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            if (i == count) return items;
            qv::raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(count) + ", got " +
                                            std::to_string(i) + ")");
        }
        py::object element = py::reinterpret_steal<py::object>(next);
        if (i == count)
            qv::raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(count) + ")");
        items[i] = element;
    }
    return items;
}

// (X, y, sample weight) of one split of the host's data set: the data set's
// own get_X_y_data, so an unknown name fails as the data set decides.
inline py::tuple split_data(py::handle host, py::handle split) {
    return unpack(host.attr("dataset").attr("get_X_y_data")("dataset"_a = split), 3);
}

// A chart builder of vistrel.plot.charts, looked up when called.
inline py::object chart(const char* module, const char* name) {
    return qv::import_from((std::string("vistrel.plot.charts.") + module).c_str(), name);
}

// The positions that list the values by ascending absolute value (numpy's
// default argsort), the order every importance chart draws its rows in.
inline py::object ascending_by_size(py::handle values) {
    return np().attr("argsort")(np().attr("abs")(np().attr("asarray")(values)));
}

inline py::object reordered(py::handle values, py::handle order) { return np().attr("asarray")(values)[order]; }

// "Predicted: %0.4f | Actual: %0.4f" of the two items (an integer class
// label shows as 1.0000).
inline py::object prediction_title(py::handle prediction, py::handle target) {
    return qv::remainder(py::str("Predicted: %0.4f | Actual: %0.4f"),
                         py::make_tuple(prediction.attr("item")(), target.attr("item")()));
}

// "%s (%0.1f %%)" of an effect's name and 100 x its importance.
inline py::object share_title(py::handle name, py::handle importance) {
    return qv::remainder(py::str("%s (%0.1f %%)"), py::make_tuple(name, py::float_(100.0) * importance));
}

// A dict of the names and values given, in that order.
inline py::dict ordered_dict(std::initializer_list<std::pair<const char*, py::object>> items) {
    py::dict out;
    for (const auto& [key, value] : items) out[py::str(key)] = value;
    return out;
}

inline py::object frame(py::handle columns) { return qv::import("pandas").attr("DataFrame")(columns); }

// The test's result: data and model named after the host's data set and model.
inline py::object result(py::handle host, const char* key, py::handle inputs, py::handle value, py::handle table,
                         py::handle options) {
    return qv::import_from("quorvel.utils.results", "ValidationResult")(
        "key"_a = key, "data"_a = host.attr("dataset").attr("name"), "model"_a = host.attr("model").attr("name"),
        "inputs"_a = inputs, "value"_a = value, "table"_a = table, "options"_a = options);
}

// Marks the named operations of a built class abstract, as abc.abstractmethod
// does in a class body. The mixins have no abstract base, so a host lacking
// an operation is still made; calling the empty body returns None.
inline void mark_abstract(py::handle cls, std::initializer_list<const char*> names) {
    py::object abstract = qv::import("abc").attr("abstractmethod");
    py::object members = cls.attr("__dict__");
    for (const char* name : names) abstract(qv::item(members, name));
}

}  // namespace quorvel::testsuite::interpret::fanova::steps
