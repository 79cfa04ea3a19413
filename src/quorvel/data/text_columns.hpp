// Which columns hold text. pandas stores text in several dtypes: object
// (every pandas), its text dtype `str` (the default for text in pandas 3,
// and in pandas 2 under `future.infer_string`), `pd.StringDtype()`
// ("string") and categorical. The type detection, the cell checks of a load
// and every step that reads a column as text ask here, through
// pandas.api.types only, so each of those dtypes is text wherever object
// text is.
#pragma once

#include "prelude.hpp"
#include "runtime/imports.hpp"

namespace quorvel::data::text_columns {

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

}  // namespace quorvel::data::text_columns
