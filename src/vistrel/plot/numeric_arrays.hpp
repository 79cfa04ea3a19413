// What the chart builders and the series can tell about an array of values
// without asking pandas: whether it is a plain numeric numpy array.
#pragma once

#include <pybind11/numpy.h>

namespace vistrel::plot::numeric_arrays {

namespace py = pybind11;

// Whether `values` is of numpy's own array type, no subclass (one that
// np.asarray hands back as it is). GIL held.
inline bool exact_ndarray(py::handle values) {
    return Py_TYPE(values.ptr()) == py::detail::npy_api::get().PyArray_Type_;
}

// Whether `values` is a one-dimensional array of numpy's own array type (no
// subclass) holding booleans, integers or floats. pandas' is_numeric_dtype
// is true for such an array and pandas.to_numeric returns its values as they
// are, so a caller asking only whether the values are numbers may skip those
// calls (each costs several microseconds). GIL held.
inline bool numeric_ndarray(py::handle values) {
    if (!exact_ndarray(values)) return false;
    auto array = py::reinterpret_borrow<py::array>(values);
    if (array.ndim() != 1) return false;
    const char kind = array.dtype().kind();
    return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f';
}

}  // namespace vistrel::plot::numeric_arrays
