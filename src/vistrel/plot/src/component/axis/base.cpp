// One entry of an axis list: an x, y or 3-D axis.
#include "prelude.hpp"

#include "vistrel/plot/src/entries.hpp"

namespace vistrel::plot::src::component::axis::base {

namespace e = vistrel::plot::src::entries;

// Registers the Axis class from a parameter list, a storage order and two hooks. Options stay
// under their parameter names in the object, and the rename pairs turn four of them into chart
// keys on output. The order list leaves out gridIndex and ignored, because the after hook writes
// those two itself. Later changes go through set_params, which works on the same entries.
QV_MODULE("vistrel.plot.src.component.axis.base") {
    // Axis(min_=0) holds an entry min_ that is emitted as min. A later set_params(min_=5) replaces
    // that entry, whereas set_params(min=5) appends a second one named min, so callers should keep
    // to the parameter names.
    e::define(m, {.name = "Axis",
                  .doc = "One axis of a chart. Options are kept under their parameter names and renamed to the chart "
                         "keys on output through changed_name_key.",
                  .params = "show=True, data=None, type_='category', position='bottom', name_='', gridIndex=None, "
                            "nameLocation='center', nameTextStyle=None, nameGap=30, nameRotate=None, inverse=None, "
                            "boundaryGap=None, min_=None, max_=None, scale=None, splitNumber=5, minInterval=None, "
                            "maxInterval=None, interval=None, logBase=10, silent=None, triggerEvent=None, zlevel=None, "
                            "z=None, axisLine=None, axisTick=None, minorTick=None, axisLabel=None, splitLine=None, "
                            "minorSplitLine=None, splitArea=None, textStyle=None, axisPointer=None, dimension='2d', "
                            "ignored=False",
                  .order = "show, data, type_, position, name_, nameLocation, nameTextStyle, nameGap, nameRotate, "
                           "inverse, boundaryGap, min_, max_, scale, splitNumber, minInterval, maxInterval, interval, "
                           "logBase, silent, triggerEvent, zlevel, z, axisLine, axisTick, minorTick, axisLabel, "
                           "splitLine, minorSplitLine, splitArea, textStyle, axisPointer, dimension",
                  .form = e::Form::Renaming,
                  .rename =
                      std::vector<std::pair<std::string, std::string>>{
                          {"min_", "min"}, {"max_", "max"}, {"type_", "type"}, {"name_", "name"}},
                  // The grid index goes under the key of the axis's dimension; an
                  // unknown dimension stores none.
                  .after =
                      [](qv::Args& a) {
                          py::object dimension = a["dimension"];
                          // With dimension='3d' and gridIndex=1 the entry is grid3DIndex with the
                          // value 1. The dimension is itself in the order list, so it remains
                          // readable on the axis.
                          if (dimension.equal(py::str("2d")))
                              e::write(a.self(), "gridIndex", a["gridIndex"]);
                          else if (dimension.equal(py::str("3d")))
                              e::write(a.self(), "grid3DIndex", a["gridIndex"]);
                          // Stands outside the branches, so it is written for an unknown dimension
                          // too.
                          e::write(a.self(), "ignored", a["ignored"]);
                      },
                  .extend =
                      [](qv::ClassBuilder& cls) {
                          cls.method(
                              "set_params", "self, **kwargs",
                              [](qv::Args& a) {
                                  // Each keyword is already a text: it is the attribute's name.
                                  py::handle self = a.self();
                                  // Keywords are applied in call order. If one is refused, the
                                  // loop stops with that Python error and the keywords before it
                                  // stay written.
                                  for (auto [k, v] : py::reinterpret_borrow<py::dict>(a["kwargs"]))
                                      if (PyObject_SetAttr(self.ptr(), k.ptr(), v.ptr()) != 0)
                                          throw py::error_already_set();
                              },
                              "Write each keyword into the axis's entries under its own name: an existing entry "
                              "keeps its place, a new one is appended.");
                      }});
}

}  // namespace vistrel::plot::src::component::axis::base
