// The package's reads of a data set's split for readers that only read
// (analyses, argument checks, a scored model's lookup): the data set's kept,
// read-only arrays where it keeps them, else its public get_X_y_data. They
// ask the data set by its method names alone, so any layer may call them.
#pragma once

#include "prelude.hpp"

namespace quorvel::utils::split_reads {

// The (X, y, sample weight) tuple of a split: the data set's `_read_split`
// (its kept arrays, read-only, while nothing they came from changed) where
// it has one, else get_X_y_data(dataset=split).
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

}  // namespace quorvel::utils::split_reads
