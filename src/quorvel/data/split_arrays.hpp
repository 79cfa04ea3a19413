// The (X, y, sample weight) arrays of a named split, as the feature
// selectors and outlier detectors read them, refused with a clear error
// when the data set cannot supply them. Included by those modules and the
// tuning searches; readers that only read take quorvel/utils/split_reads.hpp.
#pragma once

#include "prelude.hpp"

namespace quorvel::data::split_arrays {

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
