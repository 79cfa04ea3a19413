// Cell checks (missing, infinite, duplicated) and the feature type of each
// column of a raw table.
#include "prelude.hpp"
#include "runtime/imports.hpp"
#include "quorvel/utils/frames.hpp"
#include "quorvel/utils/pandas_calls.hpp"

namespace quorvel::data::utils::checks {

namespace {

using qv::np;
using qv::pd;
py::object ptypes() { return py::reinterpret_borrow<py::object>(qv::import("pandas.api.types")); }

py::object table(py::handle data) { return pd().attr("DataFrame")(data); }

// float(value): true when it converts, false on a value error; a type error
// (None, dates, lists) reaches the caller.
bool numeric(py::handle value) {
    try {
        qv::as_float(value);
        return true;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ValueError)) return false;
        throw;
    }
}

bool date_column(py::handle series) {
    py::object t = ptypes();
    if (t.attr("is_datetime64_any_dtype")(series).cast<bool>()) return true;
    if (t.attr("is_numeric_dtype")(series).cast<bool>()) return false;
    py::object coerced = pd().attr("to_numeric")(series, "errors"_a = "coerce");
    if (coerced.attr("notna")().attr("any")().cast<bool>()) return false;
    py::object dates = quorvel::utils::pandas_calls::to_datetime(series, "coerce");
    return !dates.attr("isna")().attr("any")().cast<bool>();
}

}  // namespace

QV_MODULE("quorvel.data.utils.checks") {
    const char* nan_doc = "Boolean mask of the missing cells of the table built from `data`.";
    m.def(
        "check_nan", "data", [](qv::Args& a) { return table(a["data"]).attr("isna")().attr("to_numpy")(); }, nan_doc);
    m.def(
        "check_inf", "data",
        [](qv::Args& a) {
            py::object inf = np().attr("inf");
            return table(a["data"]).attr("isin")(py::make_tuple(inf, -inf)).attr("to_numpy")();
        },
        "Boolean mask of the cells equal to positive or negative infinity.");
    m.def(
        "check_duplicate", "data",
        [](qv::Args& a) {
            py::object df = table(a["data"]);
            return py::object(df[df.attr("duplicated")("keep"_a = false)]);
        },
        "The rows that have at least one identical other row, every copy included.");
    m.def(
        "is_numeric", "value", [](qv::Args& a) { return numeric(a["value"]); },
        "True when the value converts to a floating-point number.");
    m.def(
        "is_date_column", "series", [](qv::Args& a) { return date_column(a["series"]); },
        "True when the column holds date-times or texts that all parse as dates.");

    py::object numerical = qv::import_from("quorvel.utils.constants", "NUMERICAL");
    py::object categorical = qv::import_from("quorvel.utils.constants", "CATEGORICAL");
    py::object mixed = qv::import_from("quorvel.utils.constants", "MIXED");
    py::object date = qv::import_from("quorvel.utils.constants", "DATE");
    m.def(
        "check_type", "df, max_categories=5",
        [=](qv::Args& a) {
            py::object df = a["df"];
            py::object columns = df.attr("columns");
            py::object max_categories = a["max_categories"];
            const py::ssize_t n_rows = py::len(df);
            const py::ssize_t n_cols = py::len(columns);
            py::object iloc = df.attr("iloc");
            py::dict type_map;
            for (py::ssize_t i = 0; i < n_cols; ++i) {
                py::object label = columns[py::int_(i)];
                py::object col = iloc[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(i))];
                py::object type;
                if (date_column(col)) {
                    type = date;
                } else {
                    py::object coerced = pd().attr("to_numeric")(col, "errors"_a = "coerce");
                    const auto missing = coerced.attr("isna")().attr("sum")().cast<py::ssize_t>();
                    // object, `str`, "string" and categorical columns alike
                    const bool text = quorvel::utils::frames::text_column(col);
                    if (missing == 0) {
                        py::object distinct = col.attr("nunique")();
                        type = distinct.attr("__le__")(max_categories).cast<bool>() ? categorical : numerical;
                    } else if (text && missing < n_rows) {
                        // Numbers with missing cells are a numerical column; only a
                        // value that does not read as a number makes it mixed.
                        const auto absent = col.attr("isna")().attr("sum")().cast<py::ssize_t>();
                        type = missing > absent ? mixed : numerical;
                    } else if (text) {
                        type = categorical;
                    } else {
                        type = numerical;
                    }
                }
                type_map[label] = type;
            }
            py::list ordered;
            for (py::handle label : columns) ordered.append(type_map[label]);

            py::dict mixed_values;
            for (auto kv : type_map) {
                if (!kv.second.equal(mixed)) continue;
                py::object col = df[kv.first];
                py::object notna = col.attr("notna")().attr("to_numpy")();
                py::object values = col.attr("to_numpy")();
                py::list marked;
                const py::ssize_t n = py::len(values);
                py::array_t<bool> present = notna.cast<py::array_t<bool>>();
                auto p = present.unchecked<1>();
                for (py::ssize_t r = 0; r < n; ++r) {
                    if (!p(r)) continue;
                    py::object v = values[py::int_(r)];
                    if (!numeric(v)) marked.append(v);
                }
                if (py::len(marked) > 0) {
                    py::object unique = pd().attr("unique")(np().attr("array")(marked, "dtype"_a = "object"));
                    mixed_values[kv.first] = unique.attr("tolist")();
                }
            }
            return py::make_tuple(ordered, mixed_values);
        },
        "The feature type of every column of `df` in column order, and the non-numeric values of each mixed "
        "column.");
}

}  // namespace quorvel::data::utils::checks
