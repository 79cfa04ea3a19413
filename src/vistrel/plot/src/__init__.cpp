// The package of the chart building blocks (components, series, setters).
// It binds nothing; this file also holds the ordered-attribute mechanism
// that the components and the series share (entries.hpp).
#include "prelude.hpp"

#include <memory>
#include <stdexcept>

#include "runtime/param_list.hpp"
#include "vistrel/plot/src/entries.hpp"

namespace vistrel::plot::src::entries {

namespace {

using qv::interned;
using qv::type_name;

std::vector<std::string> split_list(std::string_view text) {
    std::vector<std::string> out;
    std::string cur;
    auto flush = [&] {
        std::size_t b = cur.find_first_not_of(" \n\t");
        std::size_t e = cur.find_last_not_of(" \n\t");
        if (b != std::string::npos) out.push_back(cur.substr(b, e - b + 1));
        cur.clear();
    };
    for (char c : text) {
        if (c == ',')
            flush();
        else
            cur += c;
    }
    flush();
    return out;
}

// What the constructor of one class needs at call time.
struct Plan {
    std::string qualname;
    struct Slot {
        py::str key;
        std::size_t index;  // of the parameter in the bound arguments (0 is self)
        std::string param;
        bool copy_default;  // a list or dict default, copied for each record
    };
    std::vector<Slot> slots;
    std::vector<py::object> defaults;  // by slot, filled once the class exists
    std::optional<std::vector<std::pair<py::str, py::str>>> rename;
    std::function<void(qv::Args&)> after;
    std::function<py::object(const std::string&, py::object)> convert;
    // The base constructor and the parameters handed to it by keyword: their
    // interned names as one keyword tuple, and their positions among the
    // bound arguments.
    py::object base_init;
    py::tuple forward_names;
    std::vector<std::size_t> forward;
};

// Whether `value` is of a built-in type whose instances can carry no
// attribute of their own (no get_params), so the lookup can be left out.
bool plain_value(PyObject* value) {
    return PyUnicode_CheckExact(value) || PyFloat_CheckExact(value) || PyLong_CheckExact(value) ||
           PyBool_Check(value) || PyList_CheckExact(value) || PyDict_CheckExact(value) || PyTuple_CheckExact(value);
}

// value.get_params() when `value` has that attribute (`name` is the text
// "get_params"), else nullopt. One lookup that sets no AttributeError when
// the attribute is missing: emitting walks every entry of every record of
// a document.
std::optional<py::object> expanded(py::handle value, const py::str& name) {
    if (plain_value(value.ptr())) return std::nullopt;
    PyObject* method = PyObject_GetAttr(value.ptr(), name.ptr());
    if (method == nullptr) {
        // any error of the lookup counts as no attribute
        PyErr_Clear();
        return std::nullopt;
    }
    py::object bound = py::reinterpret_steal<py::object>(method);
    return bound();
}

// Whether `v` refers to no other object (a number, a text, True, False or
// None): its deep copy is itself.
bool atomic(PyObject* v) {
    return v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyUnicode_CheckExact(v);
}

// A deep copy of a list or dict default for one record. A flat list, or a
// dict of atomic keys and values, is copied one level: the deep copy of
// its items is the items themselves. Anything else goes through
// copy.deepcopy.
py::object fresh_copy(const py::object& value) {
    PyObject* p = value.ptr();
    if (PyList_CheckExact(p)) {
        bool flat = true;
        for (Py_ssize_t i = 0; flat && i < PyList_GET_SIZE(p); ++i) flat = atomic(PyList_GET_ITEM(p, i));
        if (flat) return qv::steal_checked(PyList_GetSlice(p, 0, PyList_GET_SIZE(p)));
    } else if (PyDict_CheckExact(p)) {
        bool flat = true;
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (flat && PyDict_Next(p, &pos, &k, &v)) flat = atomic(k) && atomic(v);
        if (flat) return qv::steal_checked(PyDict_Copy(p));
    }
    return qv::import("copy").attr("deepcopy")(value);
}

// Stores every slot's value on the new record `self` by setting its
// attributes one by one in slot order, each list or dict default as a
// fresh copy of its own.
void store_slots(Plan& plan, py::handle self, qv::Args& a) {
    for (std::size_t s = 0; s < plan.slots.size(); ++s) {
        const auto& slot = plan.slots[s];
        py::object value = a[slot.index];
        if (slot.copy_default && value.is(plan.defaults[s])) value = fresh_copy(value);
        if (plan.convert) value = plan.convert(slot.param, std::move(value));
        if (PyObject_SetAttr(self.ptr(), slot.key.ptr(), value.ptr()) != 0) throw py::error_already_set();
    }
}

}  // namespace

py::dict emit(py::handle obj, Form form, const std::vector<Named>& named) {
    py::dict out;
    // Interned, as the attribute names of classes are: the lookup of an
    // interned name is served by the type's attribute cache, a text made
    // afresh walks the class hierarchy for every value.
    const py::str get_params = interned("get_params");
    // A snapshot, so a nested record's get_params may touch obj freely.
    py::dict items = qv::dict_copy(qv::instance_dict(obj));
    py::object rename;
    if (form == Form::Renaming && items.contains("changed_name_key")) {
        py::object m = items["changed_name_key"];
        if (PyDict_Check(m.ptr())) rename = m;
    }
    for (auto [k, v] : items) {
        if (v.is_none()) continue;
        py::object key = py::reinterpret_borrow<py::object>(k);
        py::object value = py::reinterpret_borrow<py::object>(v);
        switch (form) {
            case Form::Renaming:
                if (rename && rename.contains(key)) key = rename[key];
                [[fallthrough]];
            case Form::Expanding:
                if (auto params = expanded(value, get_params)) value = std::move(*params);
                break;
            case Form::Flat:
                break;
            case Form::NestedStyle: {
                std::string ks = py::str(key);
                for (const auto& n : named) {
                    if (n.key != ks) continue;
                    if (auto params = expanded(value, get_params)) {
                        value = std::move(*params);
                    } else if (!PyDict_Check(value.ptr())) {
                        qv::raise(PyExc_TypeError, type_name(obj) + "." + ks + " holds a " + type_name(value) +
                                                       "; give it a " + n.expected +
                                                       " component, a plain dict of its options, or None.");
                    }
                    break;
                }
                break;
            }
        }
        out[key] = value;
    }
    return out;
}

void write(py::handle obj, std::string_view key, py::handle value) {
    // Interned for the type's attribute cache (see emit).
    py::str k = interned(std::string(key));
    if (PyObject_SetAttr(obj.ptr(), k.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

py::object define(qv::Module& m, const ClassTable& t) {
    auto plan = std::make_shared<Plan>();
    plan->qualname = t.name;
    if (t.rename) {
        plan->rename.emplace();
        for (const auto& [from, to] : *t.rename) plan->rename->emplace_back(interned(from), interned(to));
    }
    plan->after = t.after;
    plan->convert = t.convert;

    qv::sig::Spec spec = qv::sig::parse(t.params);
    auto index_of = [&](const std::string& param) -> std::size_t {
        for (std::size_t i = 0; i < spec.params.size(); ++i)
            if (spec.params[i].name == param) return i + 1;
        throw std::invalid_argument(std::string(t.name) + ": no parameter '" + param + "'");
    };
    std::vector<std::string> order;
    if (std::string_view(t.order).empty()) {
        for (const auto& p : spec.params) order.push_back(p.name);
    } else {
        order = split_list(t.order);
    }
    for (const auto& [param, key] : t.stored_as) index_of(param);
    auto key_of = [&](const std::string& param) {
        for (const auto& [p, key] : t.stored_as)
            if (p == param) return key;
        return param;
    };
    std::vector<bool> used(spec.params.size() + 1, false);
    auto use = [&](const std::string& param) {
        std::size_t i = index_of(param);
        if (used[i]) throw std::invalid_argument(std::string(t.name) + ": parameter '" + param + "' used twice");
        used[i] = true;
        return i;
    };
    std::vector<std::string> unstored = split_list(t.unstored);
    for (const std::string& param : unstored) use(param);
    std::vector<std::string> forward;
    if (std::string_view(t.forward) == "*") {
        for (const auto& p : spec.params) {
            bool stored = false;
            for (const auto& o : order) stored = stored || o == p.name;
            for (const auto& u : unstored) stored = stored || u == p.name;
            if (!stored) forward.push_back(p.name);
        }
    } else {
        forward = split_list(t.forward);
    }
    if (!forward.empty()) {
        if (py::len(t.bases) == 0)
            throw std::invalid_argument(std::string(t.name) + ": forwards parameters but has no base");
        plan->base_init = t.bases[0].attr("__init__");
        py::object accepted = qv::import("inspect").attr("signature")(plan->base_init).attr("parameters");
        plan->forward_names = py::tuple(forward.size());
        for (std::size_t f = 0; f < forward.size(); ++f) {
            const std::string& param = forward[f];
            if (!accepted.contains(py::str(param)))
                throw std::invalid_argument(std::string(t.name) + ": the base constructor takes no '" + param + "'");
            plan->forward_names[f] = interned(param);
            plan->forward.push_back(use(param));
        }
    }
    for (const std::string& param : order) {
        std::size_t i = use(param);
        const auto& dv = spec.params[i - 1].default_value;
        bool copy = dv && (dv->kind == qv::sig::Literal::Kind::List || dv->kind == qv::sig::Literal::Kind::Dict);
        plan->slots.push_back({interned(key_of(param)), i, param, copy});
    }
    if (!t.after)
        for (std::size_t i = 1; i < used.size(); ++i)
            if (!used[i])
                throw std::invalid_argument(std::string(t.name) + ": parameter '" + spec.params[i - 1].name +
                                            "' is never stored");

    std::string init_params = std::string("self, ") + t.params;
    auto cls = m.cls(t.name, t.bases, t.doc);
    cls.method("__init__", init_params.c_str(), [plan](qv::Args& a) {
        py::handle self = a.self();
        if (plan->base_init) {
            // base_init(self, **{name: value}) as one vector call: the keywords
            // are the interned names the base's parameters are, so each is
            // matched by identity, and no dict is built and unpacked.
            std::vector<py::object> values;
            values.reserve(plan->forward.size());
            std::vector<PyObject*> args;
            args.reserve(plan->forward.size() + 2);
            args.push_back(nullptr);  // the slot PY_VECTORCALL_ARGUMENTS_OFFSET lends to the callee
            args.push_back(self.ptr());
            for (std::size_t index : plan->forward) {
                values.push_back(a[index]);
                args.push_back(values.back().ptr());
            }
            qv::steal_checked(PyObject_Vectorcall(plan->base_init.ptr(), args.data() + 1,
                                                  1 | PY_VECTORCALL_ARGUMENTS_OFFSET, plan->forward_names.ptr()));
        }
        store_slots(*plan, self, a);
        if (plan->after) plan->after(a);
        if (plan->rename) {
            py::dict map;
            for (const auto& [from, to] : *plan->rename) map[from] = to;
            write(self, "changed_name_key", map);
        }
    });
    Form form = t.form;
    std::vector<Named> named = t.named;
    if (t.emits)
        cls.method(
            "get_params", "self", [form, named](qv::Args& a) { return emit(a.self(), form, named); },
            "Return the option block as a new dictionary.");
    if (t.extend) t.extend(cls);
    py::object built = cls.build(m);

    py::object params = built.attr("__init__").attr("__signature__").attr("parameters");
    plan->defaults.reserve(plan->slots.size());
    for (const auto& slot : plan->slots) plan->defaults.push_back(params[py::str(slot.param)].attr("default"));
    return built;
}

void export_classes(qv::Module& m, std::initializer_list<Export> exports) {
    py::list all;
    for (const Export& x : exports) {
        m.bind_from(x.module, x.name);
        all.append(py::str(x.name));
    }
    m.set("__all__", all);
}

void define_sorted_exports(qv::Module& m, const char* function_name, const char* doc) {
    std::string package = m.name();
    m.def(
        function_name, "",
        [package](qv::Args&) {
            py::object all = qv::ThisModule{package.c_str()}().attr("__all__");
            // A copy: sorting must leave the export list in its own order.
            py::list names = qv::steal_checked(PySequence_List(all.ptr()));
            names.attr("sort")();
            return names;
        },
        doc);
}

}  // namespace vistrel::plot::src::entries

namespace vistrel::plot::src {

QV_PACKAGE("vistrel.plot.src") {}

}  // namespace vistrel::plot::src
