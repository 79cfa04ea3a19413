// pandas calls made the way pandas itself would make them, without the
// warnings pandas gives for the implicit form: date parsing whose format
// is guessed, and inf replacement whose object columns are downcast.
#pragma once

#include "prelude.hpp"
#include "runtime/imports.hpp"

namespace quorvel::utils::pandas_calls {

// pandas.to_datetime(values, errors=errors) with pandas' own format choice:
// the format guessed from the first non-missing value (pandas' own
// first_non_null and guess_datetime_format), or, when that value is text no
// format can be guessed from, every value parsed by itself (format="mixed",
// the path pandas takes then, named here so that pandas does not warn that
// it fell back to it).
inline py::object to_datetime(py::handle values, const char* errors) {
    py::object pd = qv::pd();
    py::object objects = qv::np().attr("asarray")(values, "dtype"_a = "object").attr("ravel")();
    const auto first = qv::import_from("pandas._libs.tslib", "first_non_null")(objects).cast<long long>();
    bool mixed = false;
    if (first >= 0) {
        py::object value = objects[py::int_(first)];
        mixed = Py_IS_TYPE(value.ptr(), &PyUnicode_Type) &&
                qv::import_from("pandas.tseries.api", "guess_datetime_format")(value).is_none();
    }
    if (mixed) return pd.attr("to_datetime")(values, "errors"_a = errors, "format"_a = "mixed");
    return pd.attr("to_datetime")(values, "errors"_a = errors);
}

// frame.replace(to_replace, value) with pandas' downcast of the object
// columns made explicitly (infer_objects), the result pandas 2.2 gives for
// the implicit form, which warns that the downcast will stop.
inline py::object replace_downcast(py::handle frame, py::handle to_replace, py::handle value) {
    py::object context = qv::pd().attr("option_context")("future.no_silent_downcasting", true);
    py::object out = qv::with_context(context, [&] { return frame.attr("replace")(to_replace, value); });
    return out.attr("infer_objects")();
}

}  // namespace quorvel::utils::pandas_calls
