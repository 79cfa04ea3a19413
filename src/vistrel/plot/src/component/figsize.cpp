// The size of a chart on the page, in pixels.
#include "prelude.hpp"

#include "vistrel/plot/src/entries.hpp"

namespace vistrel::plot::src::component::figsize {

namespace e = vistrel::plot::entries;

QV_MODULE("vistrel.plot.src.component.figsize") {
    e::define(m, {.name = "Figsize",
                  .doc = "The size of a chart: figure units of 100 pixels each, or size strings kept as given.",
                  .params = "width=8, height=6",
                  .order = "height, width",
                  .convert = [](const std::string& param, py::object value) -> py::object {
                      if (PyUnicode_Check(value.ptr())) return value;
                      PyObject* px = PyNumber_Multiply(value.ptr(), py::int_(100).ptr());
                      if (px) return py::reinterpret_steal<py::object>(px);
                      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
                      PyErr_Clear();
                      qv::raise(PyExc_TypeError,
                                "Figsize " + param + " must be a number of figure units (100 pixels each) or a "
                                "size string such as '100%' or '600px'; got a " +
                                    std::string(py::str(py::type::handle_of(value).attr("__name__"))) + ".");
                  }});
}

}  // namespace vistrel::plot::src::component::figsize
