// The segment tables of the slicing tests: the record columns a table
// keeps, the "Weak" flag of every record and the table itself, the frame
// of the records sorted by their score (quorvel/utils/frames.hpp); and
// whether a test still runs the slicing classes' own native hooks, which
// the engine's own steps stand in for. Included by the slicing engine and
// the slicing tests' run frame.
#pragma once

#include "prelude.hpp"
#include "quorvel/utils/frames.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

namespace quorvel::testsuite::utils::slicing_tables {

// Whether `fn` is the native function `qualname` of `module` itself, not
// one a caller put in its place.
inline bool is_native(py::handle fn, const char* qualname, const char* module) {
    return qv::is_native_function(fn) && qv::equals(fn.attr("__qualname__"), py::str(qualname)) &&
           qv::equals(fn.attr("__module__"), py::str(module));
}

// Whether `test` runs the native method `qualname` (e.g.
// "SlicingTestBase._run") of `module` as `name`: the attribute its own
// lookup hands out is that function, bound to `test` (a static method: the
// function itself), so no instance attribute, subclass, patch of the
// defining class or attribute lookup of the class's own puts another in
// its place. A step that does a hook's work in its place is taken only then.
inline bool keeps_native_method(py::handle test, const char* name, const char* qualname, const char* module) {
    py::object found = py::getattr(test, name, py::none());
    if (PyMethod_Check(found.ptr())) {
        if (PyMethod_GET_SELF(found.ptr()) != test.ptr()) return false;
        found = py::reinterpret_borrow<py::object>(PyMethod_GET_FUNCTION(found.ptr()));
    }
    return is_native(found, qualname, module);
}

// The record columns a segment table leaves out.
inline constexpr const char* kRecordOnly[] = {"Sample_ID", "Sample_Dataset", "Segment_Info"};

// key == column, for a text key without a Python comparison.
inline bool is_column(py::handle key, const char* column) {
    if (PyUnicode_CheckExact(key.ptr())) return PyUnicode_CompareWithASCIIString(key.ptr(), column) == 0;
    return qv::equals(key, column);
}

inline bool record_only(py::handle key) {
    for (const char* column : kRecordOnly)
        if (is_column(key, column)) return true;
    return false;
}

// The keys of records that are all dicts, less the record-only ones and
// `dropped`, in order of first appearance (as the frame of all of them
// orders them); empty when a record is no dict.
inline py::list kept_columns(py::handle records, std::initializer_list<const char*> dropped = {}) {
    auto left_out = [&](py::handle key) {
        if (record_only(key)) return true;
        for (const char* column : dropped)
            if (is_column(key, column)) return true;
        return false;
    };
    py::list kept;
    for (py::handle record : records) {
        if (!PyDict_Check(record.ptr())) return py::list();
        // a key already kept is no left-out one
        for (py::handle key : record)
            if (!qv::contains(kept, key) && !left_out(key)) kept.append(key);
    }
    return kept;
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

// The stable order of `records` by their score under `key` that the
// frame's sort gives (ascending or descending, NaN last, equal scores in
// record order), taken here when every record is a dict whose score is a
// float (numpy's float64 among them), so that their column is float64 and
// sorting it is that order; nullopt otherwise.
inline std::optional<std::vector<py::ssize_t>> float_score_order(py::handle records, py::handle key, bool ascending) {
    if (!PyList_Check(records.ptr())) return std::nullopt;
    const py::ssize_t n = PyList_GET_SIZE(records.ptr());
    std::vector<double> scores(static_cast<std::size_t>(n));
    for (py::ssize_t i = 0; i < n; ++i) {
        PyObject* record = PyList_GET_ITEM(records.ptr(), i);
        if (!PyDict_Check(record)) return std::nullopt;
        PyObject* score = PyDict_GetItemWithError(record, key.ptr());
        if (!score) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return std::nullopt;
        }
        if (!PyFloat_Check(score)) return std::nullopt;
        scores[static_cast<std::size_t>(i)] = PyFloat_AS_DOUBLE(score);
    }
    auto score_of = [&](py::ssize_t i) { return scores[static_cast<std::size_t>(i)]; };
    std::vector<py::ssize_t> order, missing;
    for (py::ssize_t i = 0; i < n; ++i) (std::isnan(score_of(i)) ? missing : order).push_back(i);
    auto before = [&](py::ssize_t a, py::ssize_t b) {
        return ascending ? score_of(a) < score_of(b) : score_of(a) > score_of(b);
    };
    std::stable_sort(order.begin(), order.end(), before);
    order.insert(order.end(), missing.begin(), missing.end());
    return order;
}

// The segment table of `records`: their frame with the columns `columns`,
// its rows sorted by `key` (ascending or descending, missing scores last,
// equal scores in record order), labelled by record position, or 0, 1, ...
// in the sorted order when `renumber`. Float scores are put in order
// before the frame is made of them, each row labelled as the frame's sort
// labels it (its record position, taken from a RangeIndex: an order
// already sorted keeps the RangeIndex itself); other scores are sorted by
// the frame.
inline py::object sorted_table(py::handle records, py::handle columns, py::handle key, bool ascending, bool renumber) {
    namespace frames = quorvel::utils::frames;
    const bool key_kept = !columns.is_none() && qv::contains(columns, key);
    std::optional<std::vector<py::ssize_t>> order =
        key_kept ? float_score_order(records, key, ascending) : std::nullopt;
    if (!order) {
        py::object table = frames::sorted_by(frames::of_records(records, columns), key, ascending);
        return renumber ? frames::renumbered(table) : table;
    }
    const py::ssize_t n = static_cast<py::ssize_t>(order->size());
    bool in_order = true;
    py::list sorted(n);
    for (py::ssize_t k = 0; k < n; ++k) {
        const py::ssize_t i = (*order)[static_cast<std::size_t>(k)];
        in_order = in_order && i == k;
        sorted[k] = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(records.ptr(), i));
    }
    if (renumber || in_order) return frames::of_records(sorted, columns);
    py::array_t<std::int64_t> positions(n);
    for (py::ssize_t k = 0; k < n; ++k) positions.mutable_data()[k] = (*order)[static_cast<std::size_t>(k)];
    py::object labels = qv::pd().attr("RangeIndex")(n).attr("take")(positions);
    return frames::of_records(sorted, columns, labels);
}

}  // namespace quorvel::testsuite::utils::slicing_tables
