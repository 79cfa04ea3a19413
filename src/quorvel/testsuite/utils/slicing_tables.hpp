// The segment tables of the slicing tests: the record columns a table
// keeps, the "Weak" flag of every record and the table itself, the frame
// of the records sorted by their score (quorvel/utils/frames.hpp); and
// whether a test still runs the slicing classes' own native hooks, which
// the engine's own steps stand in for. Included by the slicing engine and
// the slicing tests' run frame.
#pragma once

#include "prelude.hpp"
#include "quorvel/utils/frames.hpp"

#include <initializer_list>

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

// The segment table of `records`: their frame with the columns `columns`,
// its rows sorted by `key` (ascending or descending, missing scores last,
// equal scores in record order), labelled by record position, or 0, 1, ...
// in the sorted order when `renumber`.
inline py::object sorted_table(py::handle records, py::handle columns, py::handle key, bool ascending, bool renumber) {
    namespace frames = quorvel::utils::frames;
    py::object table = frames::sorted_by(frames::of_records(records, columns), key, ascending);
    return renumber ? frames::renumbered(table) : table;
}

}  // namespace quorvel::testsuite::utils::slicing_tables
