// Native generators: objects with the generator protocol (iter, next, send,
// throw, close), so collections.abc.Generator recognises them.
#include "runtime/runtime.hpp"

namespace qv {

namespace {

struct NativeGenerator {
    std::string qualname;
    GeneratorStep step;
    bool done = false;

    py::object advance(py::handle sent) {
        if (!done) {
            std::optional<py::object> next = step(sent);
            if (next) return std::move(*next);
            finish();
        }
        throw py::stop_iteration();
    }
    void finish() {
        done = true;
        step = nullptr;  // drops what the step function holds
    }
};

void register_type() {
    static bool registered = false;
    if (registered) return;
    // The scope lives as long as the process, so the type it holds does too.
    static PyObject* scope_module = PyModule_New("qv_runtime");
    if (!scope_module) throw py::error_already_set();
    py::module_ scope = py::reinterpret_borrow<py::module_>(scope_module);
    py::class_<NativeGenerator>(scope, "generator", py::module_local())
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", [](NativeGenerator& g) { return g.advance(py::none()); })
        .def("send", [](NativeGenerator& g, py::object value) { return g.advance(value); })
        .def(
            "throw",
            [](NativeGenerator& g, py::object type, py::object value, py::object) -> py::object {
                // The native step has no frame to resume with an exception: the
                // generator ends and the exception propagates, as it does from a
                // generator that does not catch it.
                g.finish();
                py::object exc = type;
                if (!value.is_none()) exc = value;
                else if (PyType_Check(type.ptr())) exc = type();
                PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
                throw py::error_already_set();
            },
            py::arg("type"), py::arg("value") = py::none(), py::arg("traceback") = py::none())
        .def("close", [](NativeGenerator& g) { g.finish(); })
        .def("__repr__", [](NativeGenerator& g) { return "<generator object " + g.qualname + ">"; });
    registered = true;
}

}  // namespace

py::object make_generator(std::string qualname, GeneratorStep step) {
    register_type();
    return py::cast(NativeGenerator{std::move(qualname), std::move(step)});
}

}  // namespace qv
