// The segment tables of the slicing tests, built column by column from the
// segment records: each kept key read straight from the records into one
// object column and converted as a frame of the records converts it, the
// rows ordered by one stable sort of the score column, as a merge sort of
// the frame orders them; and whether a test still runs the slicing
// classes' own native hooks, which the fast paths stand in for. Included by
// the slicing engine and the slicing tests' run frame.
#pragma once

#include "prelude.hpp"
#include "runtime/imports.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

namespace quorvel::testsuite::utils::slicing_tables {

// Whether `test` runs the native method `qualname` (e.g.
// "SlicingTestBase._run") of `module` as `name`: neither its instance nor
// its class puts another in its place, nor a patch of the class that
// defines it (which the class attribute would show). A fast path that does
// a hook's work in its place is taken only then.
inline bool keeps_native_method(py::handle test, const char* name, const char* qualname, const char* module) {
    py::object own = py::getattr(test, "__dict__", py::none());
    if (own.is_none() || qv::contains(own, py::str(name))) return false;
    py::object method = py::getattr(py::type::of(test), name, py::none());
    return qv::is_native_function(method) && qv::equals(method.attr("__qualname__"), py::str(qualname)) &&
           qv::equals(method.attr("__module__"), py::str(module));
}

// The records as borrowed dicts, or nullopt unless every record is a plain
// dict (a frame of records reads other mappings as dicts first: such
// records take the frame path).
inline std::optional<std::vector<PyObject*>> plain_dicts(py::handle records) {
    std::vector<PyObject*> out;
    for (py::handle record : records) {
        if (!PyDict_CheckExact(record.ptr())) return std::nullopt;
        out.push_back(record.ptr());
    }
    return out;
}

// The record columns a segment table leaves out.
inline constexpr const char* kRecordOnly[] = {"Sample_ID", "Sample_Dataset", "Segment_Info"};

inline bool record_only(py::handle key) {
    for (const char* column : kRecordOnly)
        if (qv::equals(key, column)) return true;
    return false;
}

// The keys of records that are all dicts, less the record-only ones and
// `dropped`, in order of first appearance (as the frame of all of them
// orders them); empty when a record is no dict.
inline py::list kept_columns(py::handle records, std::initializer_list<const char*> dropped = {}) {
    auto left_out = [&](py::handle key) {
        if (record_only(key)) return true;
        for (const char* column : dropped)
            if (qv::equals(key, column)) return true;
        return false;
    };
    py::list kept;
    for (py::handle record : records) {
        if (!PyDict_Check(record.ptr())) return py::list();
        for (py::handle key : record)
            if (!left_out(key) && !qv::contains(kept, key)) kept.append(key);
    }
    return kept;
}

// The values under `key`, NaN where a record lacks it, in the dtype the
// frame of the records gives that column: pandas' object conversion, then
// its date inference for a column it leaves as objects.
inline py::object column_of(const std::vector<PyObject*>& records, py::handle key) {
    py::object column = qv::np().attr("empty")(records.size(), "dtype"_a = "object");
    auto* cells = static_cast<PyObject**>(py::array(column).mutable_data());
    py::object missing = py::float_(NAN);
    for (std::size_t i = 0; i < records.size(); ++i) {
        PyObject* value = PyDict_GetItemWithError(records[i], key.ptr());
        if (!value && PyErr_Occurred()) throw py::error_already_set();
        if (!value) value = missing.ptr();
        Py_INCREF(value);
        Py_XSETREF(cells[i], value);
    }
    column = qv::import_from("pandas._libs.lib", "maybe_convert_objects")(column);
    if (py::str(column.attr("dtype").attr("kind")).cast<std::string>() == "O")
        column = qv::import_from("pandas.core.dtypes.cast", "maybe_infer_to_datetimelike")(column);
    return column;
}

// The "Weak" flag of every record: its score under `key` no better than
// `threshold` (score * sign <= threshold * sign), every record weak when
// there is no threshold. Records none is refused: nothing to flag.
inline void flag_weak(py::handle records, py::handle sign, py::handle threshold, py::handle key) {
    if (py::len(records) == 0)
        qv::raise(PyExc_ValueError, "res_value holds no segment record, so there is nothing to flag or sort.");
    for (py::handle record : records) {
        bool weak = true;
        if (!threshold.is_none()) {
            py::object score = qv::item(record, key) * sign, bound = threshold * sign;
            weak = qv::compare(score, bound, Py_LE);
        }
        record[py::str("Weak")] = py::bool_(weak);
    }
}

// Row positions by `scores`, ascending or descending, equal scores in
// record order and NaN last: what pandas' merge sort of the column gives.
inline std::vector<std::int64_t> stable_order(const double* scores, std::size_t n, bool ascending) {
    std::vector<std::int64_t> order, missing;
    order.reserve(n);
    for (std::size_t i = 0; i < n; ++i) (std::isnan(scores[i]) ? missing : order).push_back(static_cast<std::int64_t>(i));
    if (ascending)
        std::stable_sort(order.begin(), order.end(), [scores](std::int64_t a, std::int64_t b) { return scores[a] < scores[b]; });
    else
        std::stable_sort(order.begin(), order.end(), [scores](std::int64_t a, std::int64_t b) { return scores[a] > scores[b]; });
    order.insert(order.end(), missing.begin(), missing.end());
    return order;
}

// The frame of the dict records `records` with the columns `columns`, its
// rows sorted by the column `key` (ascending or descending, NaN last,
// ties in record order), as DataFrame(records, columns=columns) sorted by
// sort_values(kind="mergesort") gives it: labelled by record position, or
// 0, 1, ... in the sorted order when `renumber` (as reset_index gives).
// nullopt when a record is not a plain dict, `key` is not one of the
// columns or its column is not float64: the caller then takes the frame
// path, which sorts or fails as it does.
inline std::optional<py::object> sorted_frame(py::handle records, const py::list& columns, py::handle key,
                                              bool ascending, bool renumber) {
    std::optional<std::vector<PyObject*>> rows = plain_dicts(records);
    if (!rows || rows->empty() || !qv::contains(columns, key)) return std::nullopt;
    py::list arrays;
    py::object scores;
    for (py::handle column : columns) {
        py::object values = column_of(*rows, column);
        if (qv::equals(column, key)) scores = values;
        arrays.append(values);
    }
    if (!py::isinstance<py::array>(scores) ||
        !py::object(scores.attr("dtype")).equal(py::object(qv::np().attr("dtype")("float64"))))
        return std::nullopt;
    const std::size_t n = rows->size();
    const auto sorted = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(scores);
    const std::vector<std::int64_t> order = stable_order(sorted.data(), n, ascending);
    bool identity = true;
    for (std::size_t i = 0; i < n && identity; ++i) identity = order[i] == static_cast<std::int64_t>(i);

    py::object pd = qv::pd();
    py::object index = pd.attr("RangeIndex")(n);
    if (!identity) {
        py::array_t<std::int64_t> positions(static_cast<py::ssize_t>(n), order.data());
        py::list taken;
        for (py::handle values : arrays) taken.append(values.attr("take")(positions));
        arrays = taken;
        // a frame sorted out of record order keeps the record positions as an integer index
        if (!renumber) index = index.attr("take")(positions);
    }
    return pd.attr("DataFrame").attr("_from_arrays")(arrays, "columns"_a = columns, "index"_a = index);
}

}  // namespace quorvel::testsuite::utils::slicing_tables
