// The segment tables of the slicing tests, built column by column from the
// segment records: each kept key read straight from the records into one
// column in the dtype a frame of the records gives it, the rows ordered by
// one stable sort of the score column, as a merge sort of the frame orders
// them, and the frame put together from its blocks as pandas' own
// construction from column arrays lays them out; and whether a test still
// runs the slicing classes' own native hooks, which the fast paths stand
// in for. Included by the slicing engine and the slicing tests' run frame.
#pragma once

#include "prelude.hpp"
#include "runtime/imports.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::testsuite::utils::slicing_tables {

// Whether `fn` is the native function `qualname` of `module` itself, not
// one a caller put in its place.
inline bool is_native(py::handle fn, const char* qualname, const char* module) {
    return qv::is_native_function(fn) && qv::equals(fn.attr("__qualname__"), py::str(qualname)) &&
           qv::equals(fn.attr("__module__"), py::str(module));
}

// Whether `test` runs the native method `qualname` (e.g.
// "SlicingTestBase._run") of `module` as `name`: neither its instance nor
// its class puts another in its place, nor a patch of the class that
// defines it (which the class attribute would show), nor an attribute
// lookup of the class's own. A fast path that does a hook's work in its
// place is taken only then.
inline bool keeps_native_method(py::handle test, const char* name, const char* qualname, const char* module) {
    if (Py_TYPE(test.ptr())->tp_getattro != PyObject_GenericGetAttr) return false;
    py::object own = py::getattr(test, "__dict__", py::none());
    if (own.is_none() || qv::contains(own, py::str(name))) return false;
    return is_native(py::getattr(py::type::of(test), name, py::none()), qualname, module);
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

// The values under `key` of every record as new references, a missing
// key as nullptr.
inline std::vector<py::object> values_under(const std::vector<PyObject*>& records, py::handle key) {
    std::vector<py::object> values(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        PyObject* value = PyDict_GetItemWithError(records[i], key.ptr());
        if (!value && PyErr_Occurred()) throw py::error_already_set();
        if (value) values[i] = py::reinterpret_borrow<py::object>(value);
    }
    return values;
}

// The column of `values` (nullptr: NaN) when all of them are of one plain
// kind, in the dtype pandas' object conversion gives such a column: float64
// for floats (numpy's float64 among them) with the missing ones as NaN,
// int64 for ints within its range, bool for True and False, and the
// objects themselves for texts (kept as objects unless pandas infers a
// string dtype, `texts` false). nullopt for anything else (a mix, ints past
// int64, numpy integers or flags, missing values beside ints, flags or
// texts, no values): the caller then converts as pandas does.
inline std::optional<py::array> plain_values(const std::vector<py::object>& values, bool texts) {
    const std::size_t n = values.size();
    bool floats = n > 0, ints = n > 0, flags = n > 0;
    texts = texts && n > 0;
    for (const py::object& v : values) {
        PyObject* p = v.ptr();
        if (!p) {
            ints = flags = texts = false;
            continue;
        }
        floats = floats && PyFloat_Check(p);
        ints = ints && PyLong_CheckExact(p);
        flags = flags && PyBool_Check(p);
        texts = texts && PyUnicode_Check(p);
    }
    const auto size = static_cast<py::ssize_t>(n);
    if (floats) {
        py::array_t<double> out(size);
        double* cells = out.mutable_data();
        for (std::size_t i = 0; i < n; ++i) cells[i] = values[i] ? PyFloat_AS_DOUBLE(values[i].ptr()) : NAN;
        return out;
    }
    if (ints) {
        py::array_t<std::int64_t> out(size);
        std::int64_t* cells = out.mutable_data();
        for (std::size_t i = 0; i < n; ++i) {
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(values[i].ptr(), &overflow);
            if (overflow != 0) return std::nullopt;
            cells[i] = v;
        }
        return out;
    }
    if (flags) {
        py::array_t<bool> out(size);
        bool* cells = out.mutable_data();
        for (std::size_t i = 0; i < n; ++i) cells[i] = values[i].ptr() == Py_True;
        return out;
    }
    if (texts) {
        py::array out(py::dtype("object"), std::vector<py::ssize_t>{size});
        auto* cells = static_cast<PyObject**>(out.mutable_data());
        for (std::size_t i = 0; i < n; ++i) {
            Py_INCREF(values[i].ptr());
            Py_XSETREF(cells[i], values[i].ptr());
        }
        return out;
    }
    return std::nullopt;
}

// A probe of pandas' private settings, or `otherwise` where this pandas
// lacks what it reads: the answer that sends the caller down pandas' own path.
template <class Probe>
bool probed(Probe probe, bool otherwise) {
    try {
        return probe();
    } catch (const py::error_already_set&) {
        return otherwise;
    }
}

// Whether pandas infers a string dtype for texts (its "future.infer_string"
// option): texts then take pandas' own conversion.
inline bool infers_strings() {
    return probed([] { return qv::truthy(qv::import_from("pandas._config", "using_pyarrow_string_dtype")()); }, true);
}

// Whether pandas runs in copy-on-write mode.
inline bool copies_on_write() {
    return probed([] { return qv::truthy(qv::import_from("pandas._config", "using_copy_on_write")()); }, true);
}

// The values under `key`, NaN where a record lacks it, in the dtype the
// frame of the records gives that column: a column of one plain kind made
// here (plain_values), any other through pandas' object conversion and
// then its date inference for a column it leaves as objects. `texts`: as
// for plain_values (infers_strings() false).
inline py::object column_of(const std::vector<PyObject*>& records, py::handle key, bool texts) {
    std::vector<py::object> values = values_under(records, key);
    if (std::optional<py::array> plain = plain_values(values, texts)) return *plain;
    py::object column = qv::np().attr("empty")(records.size(), "dtype"_a = "object");
    auto* cells = static_cast<PyObject**>(py::array(column).mutable_data());
    py::object missing = py::float_(NAN);
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyObject* value = values[i] ? values[i].ptr() : missing.ptr();
        Py_INCREF(value);
        Py_XSETREF(cells[i], value);
    }
    column = qv::import_from("pandas._libs.lib", "maybe_convert_objects")(column);
    if (py::str(column.attr("dtype").attr("kind")).cast<std::string>() == "O")
        column = qv::import_from("pandas.core.dtypes.cast", "maybe_infer_to_datetimelike")(column);
    return column;
}

inline py::object column_of(const std::vector<PyObject*>& records, py::handle key) {
    return column_of(records, key, !infers_strings());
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

// ---- a frame from its blocks ----

// Whether pandas builds frames on its block manager (its "mode.data_manager"
// option), which frame_of_blocks lays out.
inline bool block_manager_frames() {
    return probed(
        [] {
            py::object options = qv::import_from("pandas._config.config", "_global_config");
            return qv::equals(qv::item(qv::item(options, "mode"), "data_manager"), "block");
        },
        false);
}

// The blocks of a frame of columns, each the positions of its columns in
// the order it holds them, and whether pandas merged blocks to get them.
struct Layout {
    std::vector<std::vector<std::size_t>> blocks;
    bool merged = false;
};

// numpy's name of a dtype of numbers, flags or objects (its `name`, which
// numpy works out in Python): "bool", "object", or the kind's name and its
// size in bits ("int64", "float32", ...), whatever the byte order.
inline std::string dtype_name(const py::dtype& dtype) {
    const std::string bits = std::to_string(8 * dtype.itemsize());
    switch (dtype.kind()) {
        case 'b': return "bool";
        case 'i': return "int" + bits;
        case 'u': return "uint" + bits;
        case 'f': return "float" + bits;
        case 'c': return "complex" + bits;
        default: return "object";
    }
}

// How DataFrame._from_arrays lays out columns of these dtypes: one block
// per run of neighbouring columns of one dtype; where a dtype comes back
// after another, pandas merges all of one dtype into one block and orders
// the blocks by dtype name (each block's columns in column order). nullopt
// where two different dtypes share a name (pandas would stack them into
// one dtype).
inline std::optional<Layout> block_layout(const std::vector<py::array>& columns) {
    std::vector<std::vector<std::size_t>> runs;
    bool repeated = false;
    for (std::size_t c = 0; c < columns.size(); ++c) {
        if (!runs.empty() && columns[c].dtype().equal(columns[runs.back().front()].dtype())) {
            runs.back().push_back(c);
            continue;
        }
        for (const auto& run : runs) repeated = repeated || columns[c].dtype().equal(columns[run.front()].dtype());
        runs.push_back({c});
    }
    if (!repeated) return Layout{std::move(runs), false};
    std::vector<std::pair<std::string, std::vector<std::size_t>>> merged;  // by dtype name
    for (std::size_t c = 0; c < columns.size(); ++c) {
        const std::string name = dtype_name(columns[c].dtype());
        auto same = std::find_if(merged.begin(), merged.end(), [&](const auto& m) { return m.first == name; });
        if (same == merged.end()) {
            merged.push_back({name, {c}});
        } else {
            if (!columns[c].dtype().equal(columns[same->second.front()].dtype())) return std::nullopt;
            same->second.push_back(c);
        }
    }
    std::stable_sort(merged.begin(), merged.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Layout layout{{}, true};
    for (auto& m : merged) layout.blocks.push_back(std::move(m.second));
    return layout;
}

// The frame DataFrame._from_arrays(arrays, columns=labels, index=index)
// gives, each array's rows taken at `order` (all rows in order when
// `order` is empty), put together here from its blocks as block_layout
// gives them, each filled with the rows in order, then the block manager
// (its block of each column worked out as pandas does after merging
// blocks) and the frame from it. nullopt where pandas would convert first
// or lay it out otherwise: a label that is no text, an array that is not a
// plain one-dimensional numpy array of numbers, flags or objects of n
// rows, two dtypes of one name, frames on another manager or texts
// inferred as strings.
inline std::optional<py::object> frame_of_blocks(const std::vector<py::object>& arrays, const py::list& labels,
                                                 const std::vector<std::int64_t>& order, std::size_t n,
                                                 py::handle index) {
    if (arrays.empty() || py::len(labels) != arrays.size()) return std::nullopt;
    for (py::handle label : labels)
        if (!PyUnicode_CheckExact(label.ptr())) return std::nullopt;
    std::vector<py::array> columns;
    for (const py::object& a : arrays) {
        if (Py_TYPE(a.ptr()) != py::detail::npy_api::get().PyArray_Type_) return std::nullopt;
        py::array column = py::reinterpret_borrow<py::array>(a);
        const char kind = column.dtype().kind();
        if (column.ndim() != 1 || static_cast<std::size_t>(column.shape(0)) != n ||
            (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f' && kind != 'c' && kind != 'O'))
            return std::nullopt;
        columns.push_back(column);
    }
    std::optional<Layout> layout = block_layout(columns);
    if (!layout || !block_manager_frames() || infers_strings()) return std::nullopt;

    py::object blocks_module = qv::import_owned("pandas.core.internals.blocks");
    py::object block_type = blocks_module.attr("NumpyBlock");
    py::object placement_type = qv::import_from("pandas._libs.internals", "BlockPlacement");
    py::list blocks;
    for (const std::vector<std::size_t>& held : layout->blocks) {
        const py::dtype dtype = columns[held.front()].dtype();
        const auto width = static_cast<py::ssize_t>(held.size());
        py::array values(dtype, std::vector<py::ssize_t>{width, static_cast<py::ssize_t>(n)});
        const auto item = static_cast<std::size_t>(dtype.itemsize());
        const bool objects = dtype.kind() == 'O';
        char* out = static_cast<char*>(values.mutable_data());
        py::array_t<py::ssize_t> placement(width);
        for (py::ssize_t k = 0; k < width; ++k) {
            const std::size_t c = held[static_cast<std::size_t>(k)];
            placement.mutable_at(k) = static_cast<py::ssize_t>(c);
            const char* in = static_cast<const char*>(columns[c].data());
            const py::ssize_t step = columns[c].strides(0);
            for (std::size_t r = 0; r < n; ++r, out += item) {
                const char* cell = in + (order.empty() ? static_cast<py::ssize_t>(r) : order[r]) * step;
                if (objects) {
                    PyObject* value = *reinterpret_cast<PyObject* const*>(cell);
                    Py_XINCREF(value);
                    Py_XSETREF(*reinterpret_cast<PyObject**>(out), value);
                } else {
                    std::memcpy(out, cell, item);
                }
            }
        }
        blocks.append(block_type(values, "placement"_a = placement_type(placement), "ndim"_a = 2));
    }
    py::array names(py::dtype("object"), std::vector<py::ssize_t>{static_cast<py::ssize_t>(py::len(labels))});
    auto* name_cells = static_cast<PyObject**>(names.mutable_data());
    for (std::size_t k = 0; k < py::len(labels); ++k) {
        PyObject* label = PyList_GET_ITEM(labels.ptr(), static_cast<py::ssize_t>(k));
        Py_INCREF(label);
        Py_XSETREF(name_cells[k], label);
    }
    py::object pd = qv::pd();
    py::list axes;
    axes.append(pd.attr("Index").attr("_simple_new")(names));
    axes.append(index);
    py::object manager = qv::import_from("pandas.core.internals.managers", "BlockManager")(
        blocks, axes, "verify_integrity"_a = false);
    manager.attr("_consolidate_inplace")();
    // blocks merged as pandas merges them: it works out each column's block then
    if (layout->merged) manager.attr("_rebuild_blknos_and_blklocs")();
    return pd.attr("DataFrame").attr("_from_mgr")(manager, "axes"_a = manager.attr("axes"));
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
    const bool texts = !infers_strings();
    std::vector<py::object> arrays;
    py::object scores;
    for (py::handle column : columns) {
        py::object values = column_of(*rows, column, texts);
        if (qv::equals(column, key)) scores = values;
        arrays.push_back(values);
    }
    if (!py::isinstance<py::array>(scores) ||
        !py::object(scores.attr("dtype")).equal(py::object(qv::np().attr("dtype")("float64"))))
        return std::nullopt;
    const std::size_t n = rows->size();
    const auto sorted = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(scores);
    std::vector<std::int64_t> order = stable_order(sorted.data(), n, ascending);
    bool identity = true;
    for (std::size_t i = 0; i < n && identity; ++i) identity = order[i] == static_cast<std::int64_t>(i);
    if (identity) order.clear();

    py::object pd = qv::pd();
    py::object index = pd.attr("RangeIndex")(n);
    py::array_t<std::int64_t> positions(static_cast<py::ssize_t>(order.size()), order.data());
    // a frame sorted out of record order keeps the record positions as an integer index
    if (!identity && !renumber) index = index.attr("take")(positions);
    if (std::optional<py::object> frame = frame_of_blocks(arrays, columns, order, n, index)) return frame;
    py::list taken;
    for (const py::object& values : arrays) taken.append(identity ? values : values.attr("take")(positions));
    return pd.attr("DataFrame").attr("_from_arrays")(taken, "columns"_a = columns, "index"_a = index);
}

}  // namespace quorvel::testsuite::utils::slicing_tables
