// pandas calls made the way pandas itself would make them, without the
// warnings pandas gives for the implicit form: date parsing whose format
// is guessed, and inf replacement whose object columns are downcast. Only
// pandas' public API is used, and no option that one pandas has and
// another lacks.
#pragma once

#include "prelude.hpp"
#include "runtime/imports.hpp"

namespace quorvel::utils::pandas_calls {

// Texts pandas passes over when it looks for the value to guess a date
// format from: the empty text, the texts it reads as a missing date, and
// the two it reads as the current time.
inline constexpr const char* kSkippedDateTexts[] = {"", "NaT", "nat", "NAT", "nan", "NaN", "NAN", "now", "today"};

inline bool skipped_date_text(py::handle value) {
    if (!PyUnicode_Check(value.ptr())) return false;
    for (const char* skipped : kSkippedDateTexts)
        if (PyUnicode_CompareWithASCIIString(value.ptr(), skipped) == 0) return true;
    return false;
}

// pandas.to_datetime(values, errors=errors) with pandas' own format choice:
// the format guessed from the first value that is neither missing
// (pd.isna) nor a skipped text (pandas.tseries.api.guess_datetime_format),
// or, when that value is text no format can be guessed from, every value
// parsed by itself (format="mixed", the path pandas takes then, named here
// so that pandas does not warn that it fell back to it). Where pd.isna
// passes over a value pandas would look at (a numpy NaT, a decimal NaN),
// that value is no text, so pandas guesses nothing and parses every value
// by itself too: the dates are the same either way.
inline py::object to_datetime(py::handle values, const char* errors) {
    py::object pd = qv::pd();
    py::object objects = qv::np().attr("asarray")(values, "dtype"_a = "object").attr("ravel")();
    const auto missing = py::array_t<bool, py::array::forcecast>::ensure(pd.attr("isna")(objects));
    if (!missing) throw py::error_already_set();
    bool mixed = false;
    const auto n = static_cast<py::ssize_t>(py::len(objects));
    for (py::ssize_t i = 0; i < n; ++i) {
        if (missing.at(i)) continue;
        py::object value = objects[py::int_(i)];
        if (skipped_date_text(value)) continue;
        mixed = Py_IS_TYPE(value.ptr(), &PyUnicode_Type) &&
                qv::import_from("pandas.tseries.api", "guess_datetime_format")(value).is_none();
        break;
    }
    if (mixed) return pd.attr("to_datetime")(values, "errors"_a = errors, "format"_a = "mixed");
    return pd.attr("to_datetime")(values, "errors"_a = errors);
}

// frame.replace(to_replace, value) with the object columns' downcast made
// explicitly (infer_objects): the result pandas 2.2 gives for the implicit
// form, which warns that the downcast will stop, and the result of the
// explicit form in every pandas. The cells equal to one of `to_replace`
// are masked with `value` (frame.isin, frame.mask), a step that downcasts
// no column, so no pandas option has to switch a downcast off.
inline py::object replace_downcast(py::handle frame, py::handle to_replace, py::handle value) {
    py::object hit = frame.attr("isin")(py::list(py::reinterpret_borrow<py::object>(to_replace)));
    return frame.attr("mask")(hit, value).attr("infer_objects")();
}

}  // namespace quorvel::utils::pandas_calls
