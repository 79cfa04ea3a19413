// Frames built, joined and read through pandas' public calls only: a frame
// of records, a stable sort of it, tables side by side, the columns' dtypes
// and their kinds, which dtypes hold text, and the values of columns as a
// numpy array. The slicing tables and comparisons, the data set's split
// read, its type detection and dtype checks all go through these, so how a
// frame is made or read is written once and holds whatever pandas lays out
// inside it.
#pragma once

#include "prelude.hpp"
#include "runtime/imports.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::utils::frames {

// pd.DataFrame(records, columns=columns, index=index); `columns` None:
// every key of the records, in order of first appearance; `index` None:
// rows labelled 0, 1, ...
inline py::object of_records(py::handle records, py::handle columns = py::none(), py::handle index = py::none()) {
    return qv::pd().attr("DataFrame")(records, "columns"_a = columns, "index"_a = index);
}

// The rows of `frame` ordered by its column `key`, ascending or descending,
// missing scores last and equal scores in row order (a stable merge sort),
// each row keeping its label.
inline py::object sorted_by(py::handle frame, py::handle key, bool ascending) {
    return frame.attr("sort_values")("by"_a = key, "ascending"_a = ascending, "na_position"_a = "last",
                                     "kind"_a = "mergesort");
}

// `frame` with its rows labelled 0, 1, ... in their order.
inline py::object renumbered(py::handle frame) { return frame.attr("reset_index")("drop"_a = true); }

// The tables of `tables` side by side, in the dict's order, under their
// keys as the outer column level: pd.concat(tables, axis=1, keys=names).
inline py::object side_by_side(const py::dict& tables) {
    py::list names, frames;
    for (auto entry : tables) {
        names.append(entry.first);
        frames.append(entry.second);
    }
    return qv::pd().attr("concat")(frames, "axis"_a = 1, "keys"_a = names);
}

// The dtype of every column of `frame`, in column order (frame.dtypes).
inline py::list dtypes(py::handle frame) { return py::list(frame.attr("dtypes")); }

// Whether the dtype of every column of `frame` is of one of `kinds`, by
// the kind character that numpy's dtypes and pandas' own both give ("f" a
// float, "i" a signed integer, "u" an unsigned one, "b" a flag, ...).
inline bool columns_of_kinds(py::handle frame, std::string_view kinds) {
    for (py::handle dtype : dtypes(frame)) {
        const std::string kind = py::str(dtype.attr("kind"));
        if (kind.size() != 1 || kinds.find(kind.front()) == std::string_view::npos) return false;
    }
    return true;
}

// `dtype` as a numpy dtype, or nullopt for a pandas extension dtype
// (nullable, categorical, dates with a time zone, strings, ...).
inline std::optional<py::dtype> numpy_dtype(py::handle dtype) {
    if (!py::isinstance<py::dtype>(dtype)) return std::nullopt;
    return py::reinterpret_borrow<py::dtype>(dtype);
}

// The column indexer of `frame`: frame.iloc(axis=1), which reads its key
// as positions of columns alone. frame.iloc[:, key] gives the same frame
// or Series, but slices the rows as well (every row, a second new frame),
// about twice the time.
inline py::object column_indexer(py::handle frame) { return frame.attr("iloc")("axis"_a = 1); }

// `frame` with its columns labelled 0, 1, ... by position
// (frame.set_axis(pd.RangeIndex(width), axis=1)). Under copy-on-write it
// shares the frame's blocks, which pandas tracks as views, so columns read
// from it are views as those read from `frame` are; slicing its labels
// costs a range, where slicing an index of texts that has been searched
// rebuilds its lookup table. Without copy-on-write set_axis copies every
// block: read `frame` itself there.
inline py::object relabelled_by_position(py::handle frame, long long width) {
    return frame.attr("set_axis")(qv::pd().attr("RangeIndex")(width), "axis"_a = 1);
}

// The columns of `frame` from position `start` up to `stop`, every row:
// frame.iloc[:, start:stop]. Where they lie in one of pandas' blocks the
// result is a view of it, which pandas tracks (under copy-on-write a later
// write into `frame` copies that block first).
inline py::object columns_between(py::handle frame, long long start, long long stop) {
    return column_indexer(frame)[py::slice(static_cast<py::ssize_t>(start), static_cast<py::ssize_t>(stop), 1)];
}

// The column of `frame` at position `at`, every row: frame.iloc[:, at], a
// Series. A column of a numpy dtype is a view of its block, as for
// columns_between, read in about a third of the time of a one-column
// frame (no index of column labels is sliced).
inline py::object column_at(py::handle frame, long long at) { return column_indexer(frame)[py::int_(at)]; }

// The values of every column of `frame` as one numpy array, rows by columns
// (frame.to_numpy()); of a Series, its values in one dimension.
inline py::object values(py::handle frame) { return frame.attr("to_numpy")(); }

// ---- which columns hold text ----
//
// pandas stores text in several dtypes: object (every pandas), its text
// dtype `str` (the default for text in pandas 3, and in pandas 2 under
// `future.infer_string`), `pd.StringDtype()` ("string") and categorical.
// Every step that reads a column as text asks here, through
// pandas.api.types only, so each of those dtypes is text wherever object
// text is.

// Whether `dtype` is categorical (pd.CategoricalDtype).
inline bool categorical_dtype(py::handle dtype) {
    return py::isinstance(dtype, qv::import_from("pandas", "CategoricalDtype"));
}

// Whether a column of `dtype` may hold text: object, `str` / "string" or
// categorical. Read from the dtype alone (no pass over the values).
inline bool text_dtype(py::handle dtype) {
    if (qv::truthy(qv::import_from("pandas.api.types", "is_object_dtype")(dtype))) return true;
    if (categorical_dtype(dtype)) return true;
    return qv::truthy(qv::import_from("pandas.api.types", "is_string_dtype")(dtype));
}

// Whether `dtype` is one of pandas' own text dtypes (`str`, "string"),
// whose cells are texts or missing only, as opposed to object.
inline bool string_dtype(py::handle dtype) {
    if (qv::truthy(qv::import_from("pandas.api.types", "is_object_dtype")(dtype))) return false;
    if (categorical_dtype(dtype)) return false;
    return qv::truthy(qv::import_from("pandas.api.types", "is_string_dtype")(dtype));
}

// Whether the column (a Series) may hold text; see text_dtype.
inline bool text_column(py::handle column) { return text_dtype(column.attr("dtype")); }

}  // namespace quorvel::utils::frames
