// The scatter charts' point sampling, one rule for every chart that thins
// out its points: which of n rows a sampler keeps.
#pragma once

#include "prelude.hpp"

namespace vistrel::plot::charts::point_sampling {

// The row numbers 0 .. n-1 that `sampling` keeps, as an intp array in the
// order the sampler returns them; None when `sampling` is None or False
// (every row stays). True takes the scatter charts' default sampler: 10 % of
// the rows, at least 100 and at most 500, drawn by `method` ("rosenblatt":
// evenly spaced ranks in 50 bins of the rows; "random": a draw from its own
// generator) with seed 0, so the same rows on every call and numpy's global
// stream untouched. Any other value is a sampler: an object whose sample
// method takes the (n, 1) column of row numbers.
inline py::object kept_rows(py::handle sampling, py::ssize_t n, const char* method = "rosenblatt") {
    if (sampling.is_none() || (PyBool_Check(sampling.ptr()) && sampling.ptr() == Py_False)) return py::none();
    py::object numpy = py::reinterpret_borrow<py::object>(qv::import("numpy"));
    py::object sampler = py::reinterpret_borrow<py::object>(sampling);
    if (PyBool_Check(sampling.ptr()))
        sampler = qv::import_from("vistrel.calculation.sampler", "Sampler")(
            "sample_ratio"_a = 0.1, "sample_max"_a = 500, "sample_min"_a = 100, "bins"_a = 50, "random_state"_a = 0,
            "sample_method"_a = method);
    py::object rows = numpy.attr("arange")(n).attr("reshape")(n, 1);
    return numpy.attr("asarray")(sampler.attr("sample")(rows)).attr("ravel")().attr("astype")("intp");
}

}  // namespace vistrel::plot::charts::point_sampling
