// The size of a chart on the page, in pixels.
#include "prelude.hpp"

#include "vistrel/plot/src/entries.hpp"

namespace vistrel::plot::src::component::figsize {

namespace e = vistrel::plot::src::entries;

// Registers Figsize, whose convert hook turns figure units into pixels as values come in: the
// defaults 8 and 6 become 800 and 600, stored height first.
QV_MODULE("vistrel.plot.src.component.figsize") {
    e::define(m, {.name = "Figsize",
                  .doc = "The size of a chart: figure units of 100 pixels each, or size strings kept as given.",
                  .params = "width=8, height=6",
                  .order = "height, width",
                  .convert = [](const std::string& param, py::object value) -> py::object {
                      // Must come before the product, since Python repeats a text multiplied by a
                      // number: '600px' would become 100 copies of itself.
                      if (PyUnicode_Check(value.ptr())) return value;
                      try {
                          return value * py::int_(100);
                      } catch (py::error_already_set& e) {
                          // Errors other than TypeError pass through unchanged.
                          if (!e.matches(PyExc_TypeError)) throw;
                          std::string message = "Figsize " + param +
                                                " must be a number of figure units (100 pixels each) or a size "
                                                "string such as '100%' or '600px'; got a " +
                                                qv::type_name(value) + ".";
                          // Keeps the first error as the cause; the throw then carries the new one
                          // out.
                          py::raise_from(e, PyExc_TypeError, message.c_str());
                          throw py::error_already_set();
                      }
                  }});
}

}  // namespace vistrel::plot::src::component::figsize
