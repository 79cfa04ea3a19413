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

// Registers the generator type with pybind11 once per interpreter. The
// runtime's state keeps the type alive; when the interpreter frees it,
// pybind11 forgets the registration, so a later interpreter registers anew.
void register_type() {
    py::dict state = runtime_state();
    if (state.contains("generator_type")) return;
    py::module_ scope = py::reinterpret_steal<py::module_>(PyModule_New("qv_runtime"));
    if (!scope) throw py::error_already_set();
    py::object type = py::class_<NativeGenerator>(scope, "generator", py::module_local())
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
                                  if (!value.is_none())
                                      exc = value;
                                  else if (PyType_Check(type.ptr()))
                                      exc = type();
                                  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
                                  throw py::error_already_set();
                              },
                              py::arg("type"), py::arg("value") = py::none(), py::arg("traceback") = py::none())
                          .def("close", [](NativeGenerator& g) { g.finish(); })
                          .def("__repr__", [](NativeGenerator& g) { return "<generator object " + g.qualname + ">"; });
    state["generator_type"] = type;
}

}  // namespace

py::object make_generator(std::string qualname, GeneratorStep step) {
    register_type();
    return py::cast(NativeGenerator{std::move(qualname), std::move(step)});
}

}  // namespace qv
