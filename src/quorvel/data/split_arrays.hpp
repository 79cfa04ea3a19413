// The (X, y, sample weight) arrays of a named split, as the feature
// selectors and outlier detectors read them, refused with a clear error
// when the data set cannot supply them; and the shared reads (shared_triple,
// shared_target) that every reader of the package that only reads takes.
#pragma once

#include "prelude.hpp"

namespace quorvel::data::split_arrays {

// The (X, y, sample weight) tuple of a split for a reader of the package
// that only reads it: the data set's `_read_split` (its kept arrays,
// read-only, while nothing they came from changed) where it has one, else
// get_X_y_data(dataset=split).
inline py::tuple shared_triple(py::handle ds, py::handle split) {
    if (py::hasattr(ds, "_read_split")) return py::tuple(ds.attr("_read_split")("dataset"_a = split));
    return py::tuple(ds.attr("get_X_y_data")("dataset"_a = split));
}

// The target of a split alone, as shared_triple(ds, split)[1] gives it: the
// data set's `_read_target` where it has one (no feature cell read), else
// get_X_y_data(dataset=split)[1].
inline py::object shared_target(py::handle ds, py::handle split) {
    if (py::hasattr(ds, "_read_target")) return ds.attr("_read_target")("dataset"_a = split);
    return py::tuple(ds.attr("get_X_y_data")("dataset"_a = split))[1];
}

// get_X_y_data(dataset=split): a name the data set does not know is its
// argument checker's "<name> not found." ValueError; a split without rows
// (an unsplit data set asked for "train" or "test") a ValueError.
inline py::tuple split_arrays(py::handle ds, py::handle split) {
    py::tuple arrays(ds.attr("get_X_y_data")("dataset"_a = split));
    const std::string name = py::repr(split).cast<std::string>();
    if (arrays[0].is_none())
        qv::raise(PyExc_ValueError, "dataset " + name +
                                        " has no rows: the data set has not been split; call "
                                        "ds.set_random_split() first, or pass dataset='main'.");
    return arrays;
}

// The target of the split; a data set without a target is refused.
inline py::object split_target(const py::tuple& arrays, const char* what) {
    if (arrays[1].is_none())
        qv::raise(PyExc_ValueError, std::string(what) +
                                        " needs a target, and the data set has none; set it with "
                                        "ds.set_target(name) first.");
    return arrays[1];
}

}  // namespace quorvel::data::split_arrays
