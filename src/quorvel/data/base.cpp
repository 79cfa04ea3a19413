// DataSetBase: the state behind every data set. It holds the raw,
// preprocessed, extra and protected tables and the meta information, loads
// tables, keeps the active samples and the train/test split, hands out X, y
// and sample weights of any split, and writes the data set to the tracking
// store and reads it back.
//
// Column roles, types, split lists and inactive samples live only in the
// meta information; the class forwards to it. Subclasses supply
// _preprocess_data, save_preprocessing and load_preprocessing.
#include "prelude.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "quorvel/utils/mlflow_names.hpp"
#include "runtime/lazy_names.hpp"
#include "quorvel/data/dataset_arguments.hpp"
#include "quorvel/data/names.hpp"
#include "quorvel/utils/artefact_records.hpp"
#include "quorvel/utils/tracking_store.hpp"
#include "quorvel/utils/frames.hpp"
#include "quorvel/utils/pandas_calls.hpp"
#include "native/gather.hpp"

namespace quorvel::data::base {

namespace {

namespace records = quorvel::utils::artefact_records;
using names::check_file_name;
using names::check_store_name;
using qv::contains;
using qv::equals;
using qv::truthy;
using quorvel::utils::tracking_store::Registration;

// Functions look the module's names up at call time, as Python globals, so
// tests and callers can replace them.
constexpr qv::ThisModule self_module{"quorvel.data.base"};
py::object global(const char* name) { return self_module().attr(name); }

// The attribute name of DataSetBase's private field `name` ("__data" is
// stored as "_DataSetBase__data", as Python would mangle it).
std::string private_field(const char* name) { return qv::mangle("DataSetBase", name); }

// The attribute names of the private fields that hold the data set's state.
struct Fields {
    std::string name = private_field("__name"), experiment_name = private_field("__experiment_name"),
                raw_data = private_field("__raw_data"), data = private_field("__data"),
                protected_data = private_field("__protected_data"), raw_extra = private_field("__raw_extra_data"),
                extra = private_field("__extra_data"), protected_extra = private_field("__protected_extra_data"),
                meta = private_field("__meta_info"), random_state = private_field("__random_state"),
                colname = private_field("__extra_data_colname"), split_rows = private_field("__split_rows"),
                split_arrays = private_field("__split_arrays");
};
const Fields kFields;
const char* const kBuiltIn = "_built_in_";

py::object get(py::handle obj, const std::string& field) { return py::getattr(obj, field.c_str()); }
void put(py::handle obj, const std::string& field, py::handle v) { py::setattr(obj, field.c_str(), v); }

bool is_main_train_test(py::handle name) {
    return equals(name, "main") || equals(name, "train") || equals(name, "test");
}
std::string text(py::handle obj) { return py::str(obj).cast<std::string>(); }
std::string quoted(py::handle obj) { return py::repr(obj).cast<std::string>(); }

bool is_frame(py::handle obj) { return py::isinstance(obj, global("pd").attr("DataFrame")); }
bool is_array(py::handle obj) { return py::isinstance(obj, global("np").attr("ndarray")); }

const char* const kNoData =
    "The data set holds no data yet; load a table first with load, load_csv, load_spark, load_dataframe or "
    "load_dataframe_train_test.";
const char* const kBadFormat = "No valid format detected for data (pd.DataFrame or np.ndarray).";
const char* const kNotSplit =
    "The data set is not split; call set_random_split, or set_train_idx and set_test_idx, "
    "before selecting train or test rows.";

py::object meta(py::handle self) {
    if (!py::hasattr(self, kFields.meta.c_str())) qv::raise(PyExc_AttributeError, kNoData);
    return get(self, kFields.meta);
}
py::object table(py::handle self, const std::string& field) {
    py::object t = get(self, field);
    if (t.is_none()) qv::raise(PyExc_AttributeError, kNoData);
    return t;
}
py::object data_of(py::handle self) { return table(self, kFields.data); }
py::object raw_of(py::handle self) { return table(self, kFields.raw_data); }
std::size_t rows_of(py::handle frame_or_array) {
    return py::object(frame_or_array.attr("shape"))[py::int_(0)].cast<std::size_t>();
}

py::object all_rows() { return py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr)); }
// The value array of the columns at `cols` (positions, or a list of them).
py::object columns(py::handle frame, py::handle cols) {
    return py::object(frame.attr("iloc")[py::make_tuple(all_rows(), cols)]).attr("values");
}
py::object arange(std::size_t n) { return global("np").attr("arange")(n); }
py::object empty_positions() { return global("np").attr("array")(py::list(), "dtype"_a = "int64"); }
// Ascending positions of `kept` that are not in `removed` (None removes nothing).
py::object difference(py::handle kept, py::handle removed) {
    py::object np = global("np");
    py::object k = np.attr("asarray")(kept);
    if (py::len(k) == 0) k = empty_positions();
    py::object r = removed.is_none() ? empty_positions() : np.attr("asarray")(removed);
    return np.attr("setdiff1d")(k, r);
}

// The positions of a split are a set difference of stored lists, a sort at
// every read, so each position property keeps its last answer with the
// inputs it came from (`kFields.split_rows`, a dict by property name). An
// input matches its snapshot by content: an int (a row count) by value,
// None as None, a list by the identity of its items (the snapshot holds
// them, and ints do not change). Any other stored value is computed afresh
// at every read. A setter, a load, a replaced meta information or a list
// changed in place therefore gives fresh positions; callers get a copy of
// the kept array, so changing it changes nothing kept.
std::optional<py::object> snapshot_of(py::handle value) {
    if (value.is_none() || PyLong_CheckExact(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    if (!PyList_CheckExact(value.ptr())) return std::nullopt;
    const Py_ssize_t n = PyList_GET_SIZE(value.ptr());
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!PyLong_CheckExact(PyList_GET_ITEM(value.ptr(), i))) return std::nullopt;
    return py::reinterpret_steal<py::object>(PyList_AsTuple(value.ptr()));
}
bool matches(py::handle value, py::handle snapshot) {
    if (snapshot.is_none()) return value.is_none();
    if (PyLong_CheckExact(snapshot.ptr()))
        return PyLong_CheckExact(value.ptr()) && py::reinterpret_borrow<py::object>(value).equal(snapshot);
    if (!PyList_CheckExact(value.ptr())) return false;
    const Py_ssize_t n = PyTuple_GET_SIZE(snapshot.ptr());
    if (PyList_GET_SIZE(value.ptr()) != n) return false;
    // The items' identities: the two arrays of item pointers alike.
    return n == 0 || std::memcmp(PySequence_Fast_ITEMS(value.ptr()), PySequence_Fast_ITEMS(snapshot.ptr()),
                                 static_cast<std::size_t>(n) * sizeof(PyObject*)) == 0;
}
// The positions of a split and whether they are the kept array itself,
// which its reader reads and hands to nobody (a property hands out a copy).
struct SplitPositions {
    py::object rows;
    bool kept;
};
// compute() gives the positions of `key` from `first` and `inactive`.
template <class Compute>
SplitPositions kept_positions(py::handle self, const char* key, py::handle first, py::handle inactive,
                              Compute compute) {
    py::object kept = py::getattr(self, kFields.split_rows.c_str(), py::none());
    if (!kept.is_none() && contains(kept, key)) {
        py::tuple entry = kept[key];
        if (matches(first, entry[0]) && matches(inactive, entry[1])) return {entry[2], true};
    }
    py::object positions = compute();
    auto first_snapshot = snapshot_of(first), inactive_snapshot = snapshot_of(inactive);
    if (!first_snapshot || !inactive_snapshot) return {positions, false};
    if (kept.is_none()) {
        kept = py::dict();
        put(self, kFields.split_rows, kept);
    }
    kept[key] = py::make_tuple(*first_snapshot, *inactive_snapshot, positions);
    return {positions, true};
}

// The ascending positions of the active rows of `key`: "active_sample_idx"
// and "main_idx" (every row of the table less the inactive ones), "train_idx"
// and "test_idx" (the stored list less its inactive positions; none while
// the list is None).
SplitPositions split_positions(py::handle self, const char* name) {
    const std::string_view key(name);
    if (key == "active_sample_idx" || key == "main_idx") {
        const std::size_t n = rows_of(data_of(self));
        py::object inactive = meta(self).attr("inactive_sample_idx");
        return kept_positions(self, name, py::int_(n), inactive, [&] {
            return inactive.is_none() && key == "active_sample_idx" ? arange(n) : difference(arange(n), inactive);
        });
    }
    const bool train = key == "train_idx";
    py::object mi = meta(self);
    py::object stored = mi.attr(train ? "raw_train_idx" : "raw_test_idx");
    if (stored.is_none()) return {empty_positions(), false};
    py::object removed = mi.attr(train ? "inactive_sample_idx_train" : "inactive_sample_idx_test");
    return kept_positions(self, name, stored, removed, [&] { return difference(stored, removed); });
}

// A position property's answer: a copy of the kept array, so changing it changes nothing kept.
py::object handed_out(SplitPositions positions) {
    return positions.kept ? positions.rows.attr("copy")() : positions.rows;
}

// ---- the cells of a split ----
//
// The cells at `rows` of the columns at `cols` (a position: one dimension;
// a list of positions: two), exactly as `frame.iloc[:, cols].values[rows]`
// gives them (a new C-ordered array), at the cost of the split's cells, not
// the table's. Columns of one plain numeric numpy dtype (frame.dtypes; a
// single column's Series' dtype) are gathered by native/gather with the GIL released, from the values of each
// run of adjacent wanted columns, `frame.iloc[:, start:stop].to_numpy()`
// (a lone column's `frame.iloc[:, j].to_numpy()`; under copy-on-write read
// from the frame relabelled by position, the same blocks): a view of the
// frame's own block where the run lies in one (no cell copied before the
// gather).
// Anything else (other or mixed dtypes, no rows or columns, positions out of
// range or not integers, which numpy refuses in its own words) takes that
// pandas form. `rows_of_split()` gives the row
// positions; it is called after the columns are checked, as the pandas form
// reads them.
//
// The gathered cells of the last shared read of each split view are kept
// (`kFields.split_arrays`, a dict by view name) with what they came from:
// the frame (by identity), the wanted columns, the row positions (by
// content) and, for each run, the sub-frame read and the address and steps
// of its values. The sub-frames are views pandas tracks, so under
// copy-on-write a write into the data set's table (through `data`, a
// setter, a step) moves the written block away from them: the next read
// finds other addresses and gathers afresh. A write into numpy memory that
// pandas does not see cannot reach them, since every loader gives the data
// set cells of its own (own_frame). Without copy-on-write (pandas 2
// with the mode off) a write lands in the same block unseen, so nothing is
// kept. A kept array is read-only and is handed as it is to the package's
// own readers (`_read_split`); the public views hand out a copy of it, or
// the fresh cells, which are the caller's own.

// How a view hands out its cells: as the caller's own array (the public
// views and get_X_y_data), or as the kept read-only array (the package's
// analyses, which only read).
enum class Handout { own, shared };

// Whether pandas copies a block that views share before a write into it
// (always from pandas 3; pandas 2 when its copy-on-write mode is on).
bool copy_on_write() {
    static const bool always = [] {
        const std::string version = py::str(global("pd").attr("__version__"));
        return std::atoi(version.c_str()) >= 3;
    }();
    if (always) return true;
    return py::object(global("pd").attr("get_option")("mode.copy_on_write")).is(py::bool_(true));
}

// Whether two int64 position arrays hold the same positions in the same order.
bool same_positions(const py::array& a, const py::array& b) {
    if (a.size() != b.size()) return false;
    const auto n = static_cast<std::size_t>(a.size());
    const char* pa = static_cast<const char*>(a.data());
    const char* pb = static_cast<const char*>(b.data());
    constexpr auto item = static_cast<py::ssize_t>(sizeof(std::int64_t));
    if (n == 0) return true;
    if (a.strides(0) == item && b.strides(0) == item) return std::memcmp(pa, pb, n * sizeof(std::int64_t)) == 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::int64_t x, y;
        std::memcpy(&x, pa + static_cast<std::ptrdiff_t>(i) * a.strides(0), sizeof x);
        std::memcpy(&y, pb + static_cast<std::ptrdiff_t>(i) * b.strides(0), sizeof y);
        if (x != y) return false;
    }
    return true;
}

// The kept arrays of the data set's split views (a dict, created on first use).
py::dict kept_arrays(py::handle self) {
    py::object kept = py::getattr(self, kFields.split_arrays.c_str(), py::none());
    if (kept.is_none()) {
        kept = py::dict();
        put(self, kFields.split_arrays, kept);
    }
    return py::reinterpret_borrow<py::dict>(kept);
}

// Drops every kept split array (a change of the table or of the meta information).
void drop_kept_arrays(py::handle self) {
    if (py::hasattr(self, kFields.split_arrays.c_str())) put(self, kFields.split_arrays, py::none());
}

// The kept arrays of a data set hold at most this many bytes of cells. A
// kept array is the table's cells a second time, so a split too large for
// what is left is read afresh at every read: its gather costs in time what
// keeping it would cost in memory, while the small splits an analysis
// reads in a loop stay kept.
constexpr std::size_t kKeptBytes = std::size_t{64} << 20;

// Bytes of the arrays kept for views other than `view`.
std::size_t kept_bytes_besides(const py::dict& kept, const char* view) {
    std::size_t bytes = 0;
    for (auto kv : kept)
        if (!equals(kv.first, view))
            bytes += py::object(py::reinterpret_borrow<py::tuple>(kv.second)[5].attr("nbytes")).cast<std::size_t>();
    return bytes;
}

// The one numpy dtype of numbers or flags of every wanted column (a single
// column's from its Series `single`, several columns' from frame.dtypes),
// or nullopt.
std::optional<py::dtype> plain_dtype(py::handle frame, const std::vector<long long>& at, py::handle single) {
    namespace frames = quorvel::utils::frames;
    std::optional<py::dtype> dtype;
    if (!single.is_none()) {
        dtype = frames::numpy_dtype(py::object(single.attr("dtype")));
    } else {
        const py::list types = frames::dtypes(frame);
        dtype = frames::numpy_dtype(types[static_cast<std::size_t>(at.front())]);
        for (long long j : at)
            if (dtype && !py::object(types[static_cast<std::size_t>(j)]).equal(*dtype)) return std::nullopt;
    }
    if (!dtype) return std::nullopt;
    const char kind = dtype->kind();
    if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f' && kind != 'c') return std::nullopt;
    return dtype;
}

// What the views of one read of a split share (get_X_y_data's three): the
// split's positions, computed by the first view that reads them, and the
// frame relabelled by position that runs are read from (see split_cells),
// made by the first view that reads a run. Between the views only their
// column lookups run (feature_indices, target_feature_index,
// sample_weight_index), which change neither.
struct SplitRead {
    std::optional<SplitPositions> rows;
    py::object relabelled;
};

template <class Rows>
py::object split_cells(py::handle self, const char* view, Handout handout, py::handle frame, py::handle cols,
                       Rows rows_of_split, py::object& relabelled) {
    namespace frames = quorvel::utils::frames;
    auto general = [&] {
        py::object values = columns(frame, cols);
        return py::object(values[rows_of_split().rows]);
    };
    const bool one_column = PyLong_CheckExact(cols.ptr());
    if (!is_frame(frame) || (!one_column && !PyList_CheckExact(cols.ptr()))) return general();
    py::list wanted = one_column ? py::list(py::make_tuple(cols)) : py::reinterpret_borrow<py::list>(cols);
    const auto width = static_cast<long long>(py::len(frame.attr("columns")));
    std::vector<long long> at;
    for (py::handle c : wanted) {
        if (!PyLong_CheckExact(c.ptr())) return general();
        long long j = c.cast<long long>();
        if (j < -width || j >= width) return general();
        at.push_back(j < 0 ? j + width : j);
    }
    // From here on the pandas form reads the same rows, already read.
    const SplitPositions read = rows_of_split();
    py::object rows = read.rows;
    auto fallback = [&] { return py::object(columns(frame, cols)[rows]); };
    if (!is_array(rows)) return fallback();
    py::array positions = py::reinterpret_borrow<py::array>(rows);
    if (!positions.dtype().equal(py::dtype::of<std::int64_t>()) || positions.ndim() != 1) return fallback();
    const py::ssize_t m = positions.size(), k = static_cast<py::ssize_t>(at.size());
    if (m == 0 || k == 0) return fallback();
    // The package's readers share a kept array; everybody else gets a copy,
    // made as the gather is (threads, no GIL: the kept array never changes).
    auto handed = [&](py::object cells) -> py::object {
        if (handout == Handout::shared) return cells;
        const auto kept_cells = py::reinterpret_borrow<py::array>(cells);
        std::vector<py::ssize_t> shape(kept_cells.shape(), kept_cells.shape() + kept_cells.ndim());
        py::array own(kept_cells.dtype(), shape);
        const char* from = static_cast<const char*>(kept_cells.data());
        char* to = static_cast<char*>(own.mutable_data());
        const auto bytes = static_cast<std::size_t>(own.nbytes());
        {
            py::gil_scoped_release unlocked;
            qv::native::copy_table(from, to, bytes);
        }
        return own;
    };

    // The kept entry of this view, when it came from this frame, these
    // columns and these rows; it is served below if the runs' blocks are
    // the ones it was gathered from. Without one, the dtypes are checked
    // before any run is read (a run of mixed dtypes would be copied).
    py::dict kept = kept_arrays(self);
    py::tuple wanted_key(wanted);
    std::optional<py::tuple> candidate;
    if (contains(kept, view)) {
        py::tuple entry = kept[view];
        // The data set's own kept positions are never handed out, so the
        // same array holds the same positions.
        py::object kept_rows = entry[2];
        if (py::object(entry[0]).is(frame) && py::object(entry[1]).equal(wanted_key) &&
            (kept_rows.is(rows) || same_positions(py::reinterpret_borrow<py::array>(kept_rows), positions)))
            candidate = entry;
        else
            kept.attr("pop")(view);  // stale: never handed out again
    }
    py::object single = k == 1 ? frames::column_at(relabelled ? relabelled : frame, at.front()) : py::none();
    std::optional<py::dtype> dtype;
    if (!candidate) {
        dtype = plain_dtype(frame, at, single);
        if (!dtype) return fallback();
    }

    // The values of each run of adjacent wanted columns, one sub-frame each:
    // the runs as the kept entry read them, else the wanted columns' runs.
    const bool cow = copy_on_write();
    std::vector<std::pair<long long, long long>> layout;
    if (candidate) {
        for (py::handle run : py::reinterpret_borrow<py::tuple>((*candidate)[6]))
            layout.emplace_back(run[py::int_(0)].cast<long long>(), run[py::int_(1)].cast<long long>());
    } else {
        for (std::size_t c = 0; c < at.size();) {
            std::size_t end = c + 1;
            while (end < at.size() && at[end] == at[end - 1] + 1) ++end;
            layout.emplace_back(at[c], at[end - 1] + 1);
            c = end;
        }
    }
    const auto n = static_cast<std::int64_t>(rows_of(frame));
    // Under copy-on-write runs are read from the frame relabelled by
    // position (made once for the views of one read): the same blocks, at
    // a third of the cost of slicing the frame's own labels when they are
    // texts.
    auto source_frame = [&]() -> py::handle {
        if (!cow) return frame;
        if (!relabelled) relabelled = frames::relabelled_by_position(frame, width);
        return relabelled;
    };
    std::vector<qv::native::GatherColumn> sources;
    py::list held, addresses, runs_read;
    bool keepable = cow;
    // Each run of `layout` in turn; a run that spans several blocks is
    // replaced in it by its lone columns.
    for (std::size_t r = 0; r < layout.size();) {
        const auto [start, stop] = layout[r];
        // A lone column is read as its Series, one dimension.
        const bool lone = stop - start == 1;
        py::object part = !lone ? frames::columns_between(source_frame(), start, stop)
                          : !single.is_none() ? single
                                               : frames::column_at(source_frame(), start);
        py::object values = frames::values(part);
        if (!is_array(values)) return fallback();
        const py::array table = py::reinterpret_borrow<py::array>(values);
        if (table.ndim() != (lone ? 1 : 2) || table.shape(0) != n || (!lone && table.shape(1) != stop - start))
            return fallback();
        // Under copy-on-write pandas hands out its own blocks read-only; a
        // writable array is a copy, of a run that spans several blocks:
        // such a run is read column by column (each column lies in one
        // block), so a read costs the split and not the run's every row.
        const bool copied = cow && table.writeable();
        if (copied && !lone) {
            std::vector<std::pair<long long, long long>> columns_of_run;
            for (long long j = start; j < stop; ++j) columns_of_run.emplace_back(j, j + 1);
            layout.erase(layout.begin() + static_cast<std::ptrdiff_t>(r));
            layout.insert(layout.begin() + static_cast<std::ptrdiff_t>(r), columns_of_run.begin(),
                          columns_of_run.end());
            continue;  // the run's first column is read next
        }
        keepable = keepable && !copied;
        const char* first = static_cast<const char*>(table.data());
        const py::ssize_t column_step = lone ? 0 : table.strides(1);
        for (long long j = 0; j < stop - start; ++j) sources.push_back({first + j * column_step, table.strides(0)});
        held.append(py::make_tuple(part, values));
        addresses.append(py::make_tuple(reinterpret_cast<std::uintptr_t>(first), table.strides(0), column_step,
                                        table.dtype()));
        runs_read.append(py::make_tuple(start, stop));
        ++r;
    }
    if (candidate) {
        // The very blocks the kept cells were gathered from (the entry
        // holds them, so no other array can have their addresses).
        if (py::object((*candidate)[3]).equal(addresses)) return handed((*candidate)[5]);
        kept.attr("pop")(view);
        dtype = plain_dtype(frame, at, single);
        if (!dtype) return fallback();
    }
    for (py::handle address : addresses)
        if (!py::reinterpret_borrow<py::tuple>(address)[3].cast<py::dtype>().equal(*dtype)) return fallback();

    const std::vector<py::ssize_t> out_shape = one_column ? std::vector<py::ssize_t>{m} : std::vector<py::ssize_t>{m, k};
    py::array out(*dtype, out_shape);
    // The positions are read (and checked against the rows) by the copy, after
    // every Python call above, any of which could have changed them; one out
    // of range takes the pandas form, which refuses it in numpy's words.
    const qv::native::GatherRows picked{static_cast<const char*>(positions.data()), positions.strides(0),
                                        static_cast<std::size_t>(m)};
    char* cells = static_cast<char*>(out.mutable_data());
    const auto item_size = static_cast<std::size_t>(dtype->itemsize());
    bool inside;
    {
        // `held`, `positions` and `out` hold every array the copy reads or writes.
        py::gil_scoped_release unlocked;
        inside = qv::native::gather_rows(sources.data(), sources.size(), item_size, picked, n, cells);
    }
    if (!inside) return fallback();
    const auto bytes = static_cast<std::size_t>(out.nbytes());
    if (!keepable || bytes + kept_bytes_besides(kept, view) > kKeptBytes) return out;
    out.attr("setflags")("write"_a = false);
    kept[view] = py::make_tuple(py::reinterpret_borrow<py::object>(frame), wanted_key,
                                read.kept ? rows : py::object(positions.attr("copy")()), addresses, held, out,
                                py::tuple(runs_read));
    return handed(out);
}

// A two-dimensional array, or a clear error before anything changes.
void check_two_dimensional(py::handle array, const char* what) {
    const int ndim = array.attr("ndim").cast<int>();
    if (ndim != 2)
        qv::raise(PyExc_ValueError, std::string(what) + " must be a two-dimensional array (rows x columns); got " +
                                        std::to_string(ndim) +
                                        " dimension(s). Reshape it, e.g. with "
                                        "array.reshape(-1, 1) for a single column.");
}

py::object mlflow_client(py::handle self) { return self.attr("mlflow_client"); }

// Rows of a stacked extra file, split by the split-name column in the order
// of first appearance.
std::vector<std::pair<py::object, py::object>> unstack(py::handle frame, py::handle colname) {
    std::vector<std::pair<py::object, py::object>> out;
    py::object col = frame[colname];
    for (py::handle value : col.attr("drop_duplicates")().attr("tolist")()) {
        py::object part = frame[qv::rich_compare(col, value, Py_EQ)];
        out.emplace_back(py::reinterpret_borrow<py::object>(value), part);
    }
    return out;
}

py::object stacked(py::handle tables, py::handle colname) {
    py::list parts;
    for (auto kv : py::reinterpret_borrow<py::dict>(tables)) {
        py::dict extra;
        extra[colname] = kv.first;
        parts.append(kv.second.attr("assign")(**extra));
    }
    return global("pd").attr("concat")(parts, "axis"_a = 0, "sort"_a = false);
}

void write_and_upload(py::handle self, py::handle frame, py::handle path, py::handle run_id) {
    frame.attr("to_csv")(path, "index"_a = false);
    mlflow_client(self).attr("log_artifact")(run_id, path);
}

// ---- tables a load accepts ----

// Column labels must stay apart once they are texts (the meta information
// keys every column by its name).
void check_unique_labels(py::handle labels) {
    py::object repeated = labels.attr("duplicated")("keep"_a = false);
    if (!truthy(repeated.attr("any")())) return;
    py::dict positions;  // name -> its column positions
    py::list names = labels.attr("tolist")();
    py::list flags = repeated.attr("tolist")();
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!truthy(flags[i])) continue;
        if (!contains(positions, names[i])) positions[names[i]] = py::list();
        py::list(positions[names[i]]).append(py::int_(i));
    }
    std::string listed;
    for (auto kv : positions) {
        std::string at;
        for (py::handle p : kv.second) at += (at.empty() ? "" : ", ") + text(p);
        listed += (listed.empty() ? "" : "; ") + quoted(kv.first) + " (columns " + at + ")";
    }
    qv::raise(PyExc_ValueError,
              "The table's column names repeat once turned into texts: " + listed +
                  ". Every column needs a name of its own: rename them (frame.columns = [...]) or drop the "
                  "repeats (frame.loc[:, ~frame.columns.astype(str).duplicated()]).");
}

// The column's cells as objects when they may be of any kind: an object
// column, or a categorical one whose categories are objects; nullopt for
// any other dtype (numbers, date-times, and the text dtypes `str` and
// "string", whose cells are texts or missing).
std::optional<py::object> object_cells(py::handle col) {
    py::object is_object = qv::import_from("pandas.api.types", "is_object_dtype");
    if (truthy(is_object(col))) return py::reinterpret_borrow<py::object>(col);
    py::object dtype = col.attr("dtype");
    if (!quorvel::utils::frames::categorical_dtype(dtype) || !truthy(is_object(dtype.attr("categories"))))
        return std::nullopt;
    return col.attr("astype")("object");
}

// Every cell of an object column (or of a categorical one of object
// categories) must be one value, and a column that holds numbers may hold
// no other kind of value than texts besides (date-times, time spans or
// other objects cannot be told apart from its numbers).
void check_cells(py::handle table) {
    py::object is_list_like = qv::import_from("pandas.api.types", "is_list_like");
    py::object labels = table.attr("columns");
    const std::size_t k = py::len(labels);
    for (std::size_t c = 0; c < k; ++c) {
        std::optional<py::object> cells_of =
            object_cells(table.attr("iloc")[py::make_tuple(all_rows(), py::int_(c))]);
        if (!cells_of) continue;
        py::object col = *cells_of;
        py::object label = labels[py::int_(c)];
        const std::string mend_text = "frame[" + quoted(label) + "].astype(str)";
        py::object lists = col.attr("map")(is_list_like);
        if (truthy(lists.attr("any")())) {
            py::object row = lists.attr("to_numpy")().attr("argmax")();
            py::object cell = col.attr("iloc")[row];
            qv::raise(PyExc_ValueError, "The column " + quoted(label) + " holds a list-like value in row " + text(row) +
                                            " (" + qv::type_name(cell) + " " + quoted(cell) +
                                            "); a cell holds one value: a number, a text, "
                                            "a date-time or a missing value. Turn such cells into text (" +
                                            mend_text + ") or spread their items over columns of their own.");
        }
        py::object numbers = global("pd").attr("to_numeric")(col, "errors"_a = "coerce").attr("notna")();
        if (!truthy(numbers.attr("any")())) continue;
        py::list cells = col.attr("tolist")();
        py::list missing = col.attr("isna")().attr("tolist")();
        for (std::size_t r = 0; r < cells.size(); ++r) {
            // complex numbers pass: the numeric reading above does not refuse them
            if (truthy(missing[r]) || PyComplex_Check(cells[r].ptr())) continue;
            PyObject* as_float = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyFloat_Type), cells[r].ptr());
            if (as_float) {
                Py_DECREF(as_float);
                continue;
            }
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
                PyErr_Clear();  // a text that is no number, or one too large for a float
                continue;
            }
            PyErr_Clear();
            py::object cell = cells[r];
            qv::raise(PyExc_ValueError,
                      "The column " + quoted(label) + " mixes numbers with " + qv::type_name(cell) + " values (row " +
                          std::to_string(r) + ": " + quoted(cell) +
                          "); a column holds one kind of value. Convert it first: pd.to_datetime(frame[" +
                          quoted(label) + "], errors='coerce') keeps the date-times, pd.to_numeric(frame[" +
                          quoted(label) + "], errors='coerce') the numbers, " + mend_text + " every value as text.");
        }
    }
}

// A caller's table as a frame of the data set's own: rows relabelled
// 0..n-1 and, under copy-on-write, its cells copied. There reset_index only
// references the caller's blocks, and a block may be a view of the caller's
// own numpy memory (a frame made with copy=False, a dict of column views):
// a write there reaches the data set's table unseen by pandas, while the
// split reads kept for it (see copy_on_write) would go on serving the cells
// as they were. Without copy-on-write reset_index copies already.
py::object own_frame(py::handle frame) {
    py::object relabelled = frame.attr("reset_index")("drop"_a = true);
    return copy_on_write() ? relabelled.attr("copy")("deep"_a = true) : relabelled;
}

// A frame of the caller's array under `labels`, with cells of its own (a
// frame of a plain array may otherwise wrap the caller's memory).
py::object own_array_frame(py::handle data, py::handle labels) {
    return global("pd").attr("DataFrame")(data, "columns"_a = labels, "copy"_a = true);
}

// The table a load installs: a new frame with text column labels and rows
// 0..n-1 (or a frame of the array, columns X1..Xk), checked so that the
// meta information can describe it. Nothing of the data set changes here.
py::object loadable_table(py::handle data) {
    if (!is_frame(data) && !is_array(data)) qv::raise(PyExc_TypeError, kBadFormat);
    if (is_array(data)) check_two_dimensional(data, "A table given as an array");
    if (py::object(data.attr("shape"))[py::int_(1)].cast<std::size_t>() == 0)
        qv::raise(PyExc_ValueError,
                  "The table has no columns; load a table with at least one column (the last column becomes the "
                  "target).");
    py::object table;
    if (is_frame(data)) {
        py::object labels = data.attr("columns");
        if (py::isinstance(labels, global("pd").attr("MultiIndex")))
            qv::raise(PyExc_ValueError, "The table's columns have " + text(labels.attr("nlevels")) +
                                            " levels (a MultiIndex, e.g. " + quoted(labels[py::int_(0)]) +
                                            "); a data set needs one name per column. Flatten them first, "
                                            "e.g. frame.columns = ['_'.join(map(str, c)) for c in frame.columns].");
        table = own_frame(data);
        // The labels as texts, in the Index pandas makes of texts (its `str`
        // dtype where it infers strings, object otherwise), as read_csv gives them.
        py::list texts;
        for (py::handle label : labels) texts.append(py::str(label));
        table.attr("columns") = global("pd").attr("Index")(texts);
    } else {
        std::size_t k = py::object(data.attr("shape"))[py::int_(1)].cast<std::size_t>();
        py::list labels;
        for (std::size_t i = 1; i <= k; ++i) labels.append(py::str("X" + std::to_string(i)));
        table = own_array_frame(data, labels);
    }
    check_unique_labels(table.attr("columns"));
    check_cells(table);
    return table;
}

// The fields a load replaces, kept to be put back when it fails part-way.
class SavedState {
public:
    explicit SavedState(py::handle self) {
        for (const std::string* field :
             {&kFields.raw_data, &kFields.data, &kFields.protected_data, &kFields.raw_extra, &kFields.extra,
              &kFields.protected_extra, &kFields.random_state, &kFields.meta}) {
            const bool held = py::hasattr(self, field->c_str());
            saved_.push_back({*field, held ? get(self, *field) : py::object(), held});
        }
        const bool held = py::hasattr(self, kBuiltIn);
        saved_.push_back({kBuiltIn, held ? get(self, kBuiltIn) : py::object(), held});
    }
    void restore(py::handle self) const {
        for (const auto& s : saved_) {
            if (s.held)
                put(self, s.field, s.value);
            else if (py::hasattr(self, s.field.c_str()))
                py::delattr(self, s.field.c_str());
        }
    }

private:
    struct Field {
        std::string field;
        py::object value;
        bool held;
    };
    std::vector<Field> saved_;
};

// ---- registration steps ----

// Refuses a name held by a registered data set (unless `override`) or by a
// registry entry of another kind; returns whether a data-set entry of that
// name exists already.
bool check_name_is_free(py::handle self, py::handle name, bool override) {
    if (!override) {
        py::object listed = self.attr("list_registered_data")();
        if (contains(listed[py::str("Name")].attr("tolist")(), name))
            qv::raise(PyExc_ValueError,
                      "Register name is exist, set argument \"override\" to True to replace "
                      "existing registered dataset");
    }
    py::object entry;
    try {
        entry = mlflow_client(self).attr("get_registered_model")(name);
    } catch (py::error_already_set& e) {
        if (!e.matches(global("MlflowException"))) throw;
        return false;
    }
    // A registry entry of another kind (a model) never takes a data set version.
    py::object kind = entry.attr("tags").attr("get")("artifact_type");
    if (!kind.equal(self.attr("mlflow_tag")))
        qv::raise(PyExc_ValueError, "The name " + quoted(name) +
                                        " is held by a registry entry that is not a data set (artifact_type " +
                                        quoted(kind) + "); register the data set under another name.");
    return true;
}

// The version tags: splitted, dataset, the row count of every split, then the
// caller's tags (a caller's key replaces a value in its place).
py::dict version_tags(py::handle self, py::handle name, py::handle extra) {
    py::dict splits;
    for (py::handle split : self.attr("get_data_list")()) {
        py::object s = py::reinterpret_borrow<py::object>(split);
        // train and test count the rows of their split, not of the whole table
        if (equals(s, "train") || equals(s, "test"))
            splits[s] = py::len(self.attr(equals(s, "train") ? "raw_train_idx" : "raw_test_idx"));
        else
            splits[s] = rows_of(self.attr("get_data")(s));
    }
    py::dict tags;
    tags["splitted"] = self.attr("is_splitted")();
    tags["dataset"] = name;
    tags["data_splits"] = splits;
    if (!extra.is_none())
        for (py::handle k : extra) tags[k] = extra[k];
    return tags;
}

// Refuses an extra split without rows: the splits are stored as the rows of
// one file, so a split of none would read back as no split at all.
void check_splits_storable(py::handle self) {
    for (py::handle split : self.attr("get_data_list")()) {
        if (equals(split, "main") || equals(split, "train") || equals(split, "test")) continue;
        if (rows_of(self.attr("get_data")(split)) != 0) continue;
        qv::raise(PyExc_ValueError,
                  "The extra split " + quoted(split) + " holds no rows and cannot be registered: the extra splits are "
                  "stored as rows of one file, so an empty one would not load back. Give it rows or remove it with "
                  "delete_extra_data(" + quoted(split) + ") before registering.");
    }
}

// Refuses a value that json.dumps cannot write: a ValueError whose message
// `refusal` makes from json's own words, chained to json's error.
template <class Refusal>
void require_json(py::handle value, Refusal&& refusal) {
    try {
        global("json").attr("dumps")(value);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        qv::raise_from(e, PyExc_ValueError, refusal(py::str(e.value()).cast<std::string>()));
    }
}

// Refuses a description or meta information that the meta-information JSON
// file cannot hold, before anything is stored (the tags passed the tag rule
// of names.hpp, whose values JSON writes exactly).
void check_storable(py::handle self, py::handle description, const py::dict& tags) {
    const char* const kinds = "texts, numbers, booleans, None, and lists or dicts of these";
    py::dict doc = meta(self).attr("to_dict")();
    doc["description"] = description;
    doc["tags"] = tags;
    doc["version"] = py::int_(0);
    require_json(doc, [&](const std::string& problem) {
        return "The data set cannot be registered: its meta information, with the description " + quoted(description) +
               ", must be written as a JSON file, and " + problem +
               ". Pass a text as description, and keep the meta information to " + kinds + ".";
    });
}

// The run tag of a registration's progress: "started" when its run is made,
// "complete" in the same write as the records of every file it wrote. A
// version whose run still says "started" was cut short (or is being
// written): loading skips it. Runs registered before this tag existed
// carry kFilesTag, the suffixes of the files they hold, or neither.
const char* const kProgressTag = "quorvel.registration";
const char* const kFilesTag = "quorvel.dataset_files";

// Writes the tables, the meta information and the preprocessing status into a
// temporary folder, each uploaded to the run, and returns the record of each
// file (records::record_of) by file name. The folder goes whatever happens.
py::dict write_artefacts(py::handle self, py::handle name, py::handle run_id) {
    py::object folder = global("tempfile").attr("TemporaryDirectory")();
    py::dict written;
    try {
        const std::string dir = text(folder.attr("name")), stem = text(name);
        py::object prefix = py::str(dir + "/" + stem);
        self.attr("save")(prefix, "run_id"_a = run_id);
        self.attr("save_meta_info")(prefix, "run_id"_a = run_id);
        self.attr("save_preprocessing")(prefix, "run_id"_a = run_id);
        for (py::handle file : qv::import("os").attr("listdir")(folder.attr("name"))) {
            const std::string file_name = text(file);
            if (file_name.size() > stem.size() && file_name.compare(0, stem.size(), stem) == 0)
                written[file] = py::str(records::record_of(py::str(dir + "/" + file_name), file));
        }
    } catch (...) {
        folder.attr("cleanup")();
        throw;
    }
    folder.attr("cleanup")();
    return written;
}

// Marks the registration complete in one write: the record of every file
// and the progress tag together, so no reader sees one without the other.
void mark_complete(py::handle client, py::handle run_id, const py::dict& written) {
    py::object run_tag = qv::import_from("mlflow.entities", "RunTag");
    py::list tags;
    for (auto kv : written) tags.append(run_tag(records::tag_key(kv.first), kv.second));
    tags.append(run_tag(kProgressTag, "complete"));
    client.attr("log_batch")(run_id, "tags"_a = tags);
}

// The artefact files of one registered version: which the registration
// wrote, where they lie and how each is read back.
class VersionFiles {
public:
    // Whether the registration of the version held by `run` finished (see
    // kProgressTag); runs registered before the tag existed count as finished.
    static bool finished(py::handle run) {
        return !equals(run.attr("data").attr("tags").attr("get")(kProgressTag, ""), "started");
    }

    // Refuses a version whose registration did not finish (ValueError), one
    // whose run lacks any file that its registration wrote (FileNotFoundError)
    // and one with a file that differs from its record (ValueError), before
    // anything is read. The files are those recorded with the registration;
    // a run registered before records were kept lists them in kFilesTag, and
    // one older still is taken to hold the tables, the meta information and
    // the preprocessing status, and whichever further files are present.
    VersionFiles(py::handle run, py::handle name, py::handle version)
        : label_(quoted(name) + " version " + text(version)) {
        std::string dir = text(quorvel::utils::tracking_store::artifact_folder(run));
        base_ = dir + "/" + text(name);
        if (!finished(run))
            qv::raise(PyExc_ValueError,
                      "The registered data set " + label_ + " cannot be loaded: its registration did not finish " +
                          "(the registering process stopped, or is still writing, before every file was written " +
                          "and recorded). Load another version (list_registered_data(name) lists the versions) or " +
                          "register the data set again.");
        py::object tags = run.attr("data").attr("tags"), listed = tags.attr("get")(kFilesTag);
        if (!tags.attr("get")(kProgressTag).is_none()) {
            for (const Artefact& file : kArtefacts) {
                py::object record = records::recorded(run, py::str(text(name) + file.suffix));
                if (record.is_none()) continue;
                written_.append(py::str(file.suffix));
                records_[py::str(file.suffix)] = record;
            }
        } else if (!listed.is_none()) {
            written_ = global("json").attr("loads")(listed);
        } else {
            for (const Artefact& file : kArtefacts)
                if (file.always || present(file.suffix)) written_.append(py::str(file.suffix));
        }
        std::string missing;
        for (py::handle suffix : written_) {
            std::string s = text(suffix);
            if (!present(s.c_str())) missing += "\n  " + text(name) + s + " (" + describe(s) + ")";
        }
        if (!missing.empty())
            qv::raise(PyExc_FileNotFoundError,
                      "The registered data set " + label_ + " cannot be loaded: these files that its registration " +
                          "wrote are missing from " + dir + ":" + missing +
                          "\nRestore them, load another version (list_registered_data(name) lists the versions) or "
                          "register the data set again.");
        for (auto kv : records_) {
            const std::string suffix = text(kv.first);
            records::check_file(path(suffix.c_str()), kv.second, "The registered data set " + label_,
                                "its " + describe(suffix) + " file",
                                "Restore the file, load another version (list_registered_data(name) lists the "
                                "versions) or register the data set again.");
        }
    }

    py::str path(const char* suffix) const { return py::str(base_ + suffix); }

    // Runs `body` when the registration wrote the file; an error becomes a
    // ValueError naming the file, chained to its cause.
    template <class Body>
    void read(const char* suffix, Body&& body) const {
        if (!contains(written_, suffix)) return;
        try {
            body();
        } catch (py::error_already_set& e) {
            std::string message = "The registered data set " + label_ + " cannot be loaded: its " + describe(suffix) +
                                  " file " + base_ + suffix + " cannot be read back (" + qv::type_name(e.value()) +
                                  ": " + py::str(e.value()).cast<std::string>() +
                                  "). Load another version or register the data set again.";
            qv::raise_from(e, PyExc_ValueError, message);
        }
    }

private:
    struct Artefact {
        const char* suffix;
        const char* what;
        bool always;  // written by every registration of a loaded data set
    };
    static constexpr Artefact kArtefacts[] = {
        {"-raw-data.csv", "raw table", true},
        {"-protected-data.csv", "protected table", false},
        {"-raw-extra-data.csv", "raw extra splits", false},
        {"-protected-extra-data.csv", "protected tables of the extra splits", false},
        {"-data.csv", "preprocessed table", true},
        {"-extra-data.csv", "preprocessed extra splits", false},
        {".json", "meta information", true},
        {".pkl", "preprocessing status", true},
    };
    static std::string describe(const std::string& suffix) {
        for (const Artefact& file : kArtefacts)
            if (suffix == file.suffix) return file.what;
        return "artefact";
    }
    bool present(const char* suffix) const { return truthy(qv::import("os.path").attr("isfile")(path(suffix))); }

    std::string label_, base_;
    py::list written_;  // suffixes of the files the registration wrote
    py::dict records_;  // suffix -> record of the file, when the registration kept them
};

// ---- the class body: one step per group of members ----

// Construction, the names and the stored tables as read-only properties.
void define_state(qv::ClassBuilder& cls) {
    cls.method("__init__", "self, name: str = 'dataset', experiment_name: str = ?",
               [](qv::Args& a) {
                   py::object self = a.self();
                   self.attr("_set_name")("name"_a = a["name"]);
                   self.attr("_set_experiment_name")("experiment_name"_a = a["experiment_name"]);
                   self.attr("_reset_all")();
                   self.attr("_set_built_in")();
               },
               nullptr, {global("QUORVEL_DATASET_TAG")});
    cls.method("_reset_all", "self", [](qv::Args& a) {
        py::object self = a.self();
        for (const std::string* field : {&kFields.raw_data, &kFields.data, &kFields.protected_data})
            put(self, *field, py::none());
        for (const std::string* field : {&kFields.raw_extra, &kFields.extra, &kFields.protected_extra})
            put(self, *field, py::dict());
        put(self, kFields.random_state, py::none());
        put(self, kBuiltIn, py::bool_(false));
        drop_kept_arrays(self);
    });
    // The kept split arrays stay out of pickles and copies (they are read again).
    cls.method("__getstate__", "self", [](qv::Args& a) -> py::object {
        py::dict state(py::object(a.self().attr("__dict__")).attr("copy")());
        state.attr("pop")(kFields.split_arrays, py::none());
        return state;
    });
    cls.method("_set_name", "self, name", [](qv::Args& a) { put(a.self(), kFields.name, a["name"]); });
    cls.method("_set_experiment_name", "self, experiment_name: str",
               [](qv::Args& a) { put(a.self(), kFields.experiment_name, a["experiment_name"]); });
    cls.method("_set_built_in", "self", [](qv::Args& a) { put(a.self(), kBuiltIn, py::bool_(false)); });
    cls.method(
        "is_built_in", "self", [](qv::Args& a) { return get(a.self(), kBuiltIn); },
        "Whether the data came from the built-in sample tables.");

    const std::pair<const char*, const std::string*> stored[] = {
        {"name", &kFields.name},
        {"raw_data", &kFields.raw_data},
        {"data", &kFields.data},
        {"raw_extra_data", &kFields.raw_extra},
        {"extra_data", &kFields.extra},
        {"protected_data", &kFields.protected_data},
        {"protected_extra_data", &kFields.protected_extra},
    };
    for (const auto& [name, field] : stored)
        cls.property(name, [field = field](qv::Args& a) { return get(a.self(), *field); });
    cls.property("meta_info", [](qv::Args& a) { return meta(a.self()); });
    cls.property("version", [](qv::Args& a) { return meta(a.self()).attr("version"); });
    cls.property("shape", [](qv::Args& a) { return data_of(a.self()).attr("shape"); });
    cls.method("_repr_html_", "self", [](qv::Args& a) -> py::object {
        py::object d = get(a.self(), kFields.data);
        if (d.is_none()) return py::none();
        return d.attr("_repr_html_")();
    });
}

// The training and the testing table as one table, training rows first.
py::object train_then_test(py::handle train, py::handle test) {
    py::list parts;
    parts.append(train);
    parts.append(test);
    if (is_frame(train) && is_frame(test)) return global("pd").attr("concat")(parts, "axis"_a = 0);
    if (is_array(train) && is_array(test)) return global("np").attr("vstack")(parts);
    qv::raise(PyExc_ValueError, "Train and Test data should be of the same type (pd.DataFrame or np.ndarray).");
}

// What load_csv reads: a path (a text or an os.PathLike, not empty; a URL
// is a text too) or an open file (anything with read), as pandas.read_csv
// takes them.
void check_csv_source(py::handle source) {
    const char* const takes = "; data_path takes the path of a CSV file (a text or a pathlib.Path), a URL or an "
                              "open file";
    if (py::hasattr(source, "read")) return;
    if (!py::isinstance<py::str>(source) && !py::isinstance(source, qv::import("os").attr("PathLike")))
        qv::raise(PyExc_TypeError, "DataSet.load_csv: data_path is " + qv::words::kind_and_value(source) + takes + ".");
    if (py::len(qv::import("os").attr("fspath")(source)) == 0)
        qv::raise(PyExc_ValueError, std::string("DataSet.load_csv: data_path is empty") + takes + ".");
}

// Both tables of load_dataframe_train_test: of one kind (two frames or two
// arrays) and each with rows, refused before anything is loaded.
void check_train_test(py::handle train, py::handle test) {
    const bool frames = is_frame(train) && is_frame(test), arrays = is_array(train) && is_array(test);
    if (!frames && !arrays)
        qv::raise(PyExc_ValueError,
                  "Train and Test data should be of the same type (pd.DataFrame or np.ndarray). "
                  "(DataSet.load_dataframe_train_test: train is " + qv::words::a_type(train) + ", test is " +
                      qv::words::a_type(test) + "; pass two DataFrames or two 2-D numpy arrays.)");
    for (auto [argument, table] : {std::pair{"train", train}, std::pair{"test", test}})
        if (rows_of(table) == 0)
            qv::raise(PyExc_ValueError, std::string("DataSet.load_dataframe_train_test: ") + argument +
                                            " holds no rows; pass a table with at least one row as " + argument +
                                            ".");
}

// The table loaders; each installs its table through _set_raw_data.
void define_loading(qv::ClassBuilder& cls) {
    cls.method("_set_raw_data", "self, data", [](qv::Args& a) {
        py::object self = a.self();
        // Refused tables leave the data set as it was: the table is
        // normalised and checked before the reset, and a later step that
        // fails puts the earlier state back.
        py::object table = loadable_table(a["data"]);
        const SavedState before(self);
        try {
            self.attr("_reset_all")();
            put(self, kFields.raw_data, table);
            self.attr("_set_data")();
            self.attr("_set_meta_info")();
        } catch (...) {
            before.restore(self);
            throw;
        }
    });
    cls.method("_set_data", "self, data=None", [](qv::Args& a) {
        py::object self = a.self();
        put(self, kFields.data, a.is_none("data") ? get(self, kFields.raw_data) : a["data"]);
        drop_kept_arrays(self);
    });
    cls.method("_set_meta_info", "self, meta_info=None", [](qv::Args& a) {
        py::object self = a.self();
        drop_kept_arrays(self);
        if (!a.is_none("meta_info")) {
            put(self, kFields.meta, a["meta_info"]);
            return;
        }
        py::object d = data_of(self);
        py::object names = d.attr("columns").attr("tolist")();
        py::object types = global("check_type")(d)[py::int_(0)];
        put(self, kFields.meta,
            global("DataMetaInfo")("name"_a = get(self, kFields.name), "feature_names"_a = names,
                                   "feature_types"_a = types));
    });
    cls.method(
        "load", "self, name: str",
        [](qv::Args& a) {
            py::object self = a.self();
            py::object df = global("load_builtin_data")(a["name"]);
            self.attr("_set_raw_data")(df);
            self.attr("_set_name")(a["name"]);
            put(self, kBuiltIn, py::bool_(true));
        },
        "Load a built-in sample table (\"BikeSharing\", \"TaiwanCredit\", \"SimuCredit\" or \"CaliforniaHousing\").\n"
        "The data set takes the table's name.");
    cls.method(
        "load_csv", "self, data_path: str, *args, **kwargs",
        [](qv::Args& a) {
            check_csv_source(a["data_path"]);
            py::object df = global("pd").attr("read_csv")(a["data_path"], *a["args"], **a["kwargs"]);
            a.self().attr("_set_raw_data")(df);
        },
        "Load a CSV file; further arguments are passed to pandas.read_csv.");
    cls.method(
        "load_spark", "self, data_path: str",
        [](qv::Args& a) {
            py::object session_cls;
            try {
                qv::import_from("pyspark.sql", "functions");
                session_cls = qv::import_from("pyspark.sql", "SparkSession");
            } catch (py::error_already_set& e) {
                qv::raise_from(e, PyExc_ValueError, "pyspark not installed.");
            }
            py::object spark = session_cls.attr("builder")
                                   .attr("master")("local")
                                   .attr("appName")("Quorvel Data Loader")
                                   .attr("getOrCreate")();
            py::object frame = spark.attr("read").attr("load")(a["data_path"]).attr("toPandas")();
            a.self().attr("_set_raw_data")(frame);
        },
        "Load a table through the process's local Spark session (its default data-source format).");
    cls.method(
        "load_dataframe", "self, data", [](qv::Args& a) { a.self().attr("_set_raw_data")(a["data"]); },
        "Load a pandas DataFrame or a two-dimensional numpy array.");
    cls.method(
        "load_dataframe_train_test", "self, train, test",
        [](qv::Args& a) {
            py::object self = a.self(), train = a["train"], test = a["test"];
            check_train_test(train, test);
            py::object combined = train_then_test(train, test);
            std::size_t n_train = rows_of(train), n_test = rows_of(test);
            py::object train_idx = global("np").attr("arange")(0, n_train);
            py::object test_idx = global("np").attr("arange")(n_train, n_train + n_test);
            self.attr("_set_raw_data")(combined);
            self.attr("set_train_idx")("train_idx"_a = train_idx);
            self.attr("set_test_idx")("test_idx"_a = test_idx);
        },
        "Load a training and a testing table (training rows first) as the train/test split.");
    cls.method(
        "to_df", "self, raw_data: bool = False",
        [](qv::Args& a) {
            arguments::check("to_df", a);
            return get(a.self(), truthy(a["raw_data"]) ? kFields.raw_data : kFields.data);
        },
        "The stored raw table when raw_data is true, else the stored preprocessed table.");
}

// A single name as a one-name list (the meta information tests membership,
// and a text would match its substrings); lists and tuples as they are.
py::object one_or_more(py::handle features) {
    if (!py::isinstance<py::str>(features)) return py::reinterpret_borrow<py::object>(features);
    py::list one;
    one.append(features);
    return one;
}

// Column roles and types, kept by the meta information; the class forwards.
void define_feature_roles(qv::ClassBuilder& cls) {
    const char* const forwarded[] = {
        "all_feature_names",    "all_feature_types",       "feature_indices",           "feature_names",
        "feature_types",        "feature_names_numerical", "feature_names_categorical", "feature_names_mixed",
        "target_feature_index", "target_feature_name",     "target_feature_type",       "sample_weight_index",
        "sample_weight_name",   "prediction_name",         "prediction_proba_name",     "task_type"};
    for (const char* name : forwarded) cls.property(name, [name](qv::Args& a) { return meta(a.self()).attr(name); });
    cls.property("n_features", [](qv::Args& a) { return py::len(a.self().attr("feature_names")); });

    const std::tuple<const char*, const char*, const char*> role_ops[] = {
        {"set_target", "set_target_feature", "Set the target column (None removes the target role)."},
        {"set_sample_weight", "set_sample_weight", "Set the sample-weight column (None removes the role)."},
        {"set_prediction", "set_prediction", "Set the prediction column (None removes the role)."},
        {"set_prediction_proba", "set_prediction_proba",
         "Set the prediction-probability column (None removes the role)."},
    };
    for (const auto& [name, target, doc] : role_ops)
        cls.method(
            name, "self, feature: str",
            [name = name, target = target](qv::Args& a) {
                arguments::check(name, a);
                meta(a.self()).attr(target)(a["feature"]);
            },
            doc);
    cls.method(
        "set_task_type", "self, task_type: str",
        [](qv::Args& a) {
            arguments::check("set_task_type", a);
            meta(a.self()).attr("set_task_type")(a["task_type"]);
        },
        "Set the task type (\"Regression\" or \"Classification\").");
    cls.method(
        "set_active_features", "self, features=None",
        [](qv::Args& a) {
            arguments::check("set_active_features", a);
            py::object self = a.self();
            py::object features = a.is_none("features") ? self.attr("all_feature_names") : one_or_more(a["features"]);
            meta(self).attr("set_active_features")(features);
        },
        "Make the named columns active and every other column inactive; None makes every column active.");
    cls.method(
        "set_inactive_features", "self, features=None",
        [](qv::Args& a) {
            arguments::check("set_inactive_features", a);
            py::object features = a.is_none("features") ? py::object(py::tuple()) : one_or_more(a["features"]);
            meta(a.self()).attr("set_inactive_features")(features);
        },
        "Make the named columns inactive and every other column active; None makes every column active.");
    cls.method(
        "set_feature_type", "self, feature: str, feature_type: str",
        [](qv::Args& a) {
            arguments::check("set_feature_type", a);
            meta(a.self()).attr("set_feature_type")(a["feature"], a["feature_type"]);
        },
        "Set a column's type: \"numerical\", \"categorical\", \"mixed\" or \"date\".");
    cls.method(
        "get_active_feature_idx", "self",
        [](qv::Args& a) { return global("np").attr("asarray")(a.self().attr("feature_indices"), "dtype"_a = "int64"); },
        "Return the positions of the active features (the X columns) as an integer array.");
}

// The meta-information lists behind the rows of "main", "train" and "test".
struct SplitLists {
    const char* raw;      // the stored rows of the split (nullptr: every row of the table)
    const char* setter;   // the meta-information setter of its inactive rows
    const char* keyword;  // that setter's keyword
};

std::optional<SplitLists> split_lists(py::handle dataset) {
    if (equals(dataset, "main")) return SplitLists{nullptr, "set_inactive_sample_idx", "inactive_sample_idx"};
    if (equals(dataset, "train"))
        return SplitLists{"raw_train_idx", "set_inactive_sample_idx_train", "inactive_sample_idx_train"};
    if (equals(dataset, "test"))
        return SplitLists{"raw_test_idx", "set_inactive_sample_idx_test", "inactive_sample_idx_test"};
    return std::nullopt;
}

// Rows of a split list selected by positions within it (or a mask).
py::object within(py::handle mi, const char* raw, py::handle sample_idx) {
    py::object stored = mi.attr(raw);
    if (stored.is_none()) qv::raise(PyExc_IndexError, kNotSplit);
    return global("np").attr("array")(stored)[sample_idx];
}

// The positions within a split's rows that a set_*_samples call selects
// (flags or positions, a negative one counting from the end): the split's
// rows are the table's for "main" and its stored list for "train" and
// "test", and a position beyond them is refused naming sample_idx.
py::object selected_in_split(py::handle self, const SplitLists& lists, py::handle dataset, py::handle sample_idx,
                             const char* method) {
    std::size_t rows = 0;
    if (lists.raw) {
        py::object stored = meta(self).attr(lists.raw);
        if (stored.is_none()) qv::raise(PyExc_IndexError, kNotSplit);
        rows = py::len(stored);
    } else {
        rows = rows_of(data_of(self));
    }
    const std::string called = std::string("DataSet.") + method;
    return utils::arg_check::selected_positions(called.c_str(), "sample_idx", sample_idx,
                                                static_cast<py::ssize_t>(rows), dataset);
}

// The lists of the split a set_*_samples call names; sample_idx None
// instead makes every row of that split active (and gives nullopt).
std::optional<SplitLists> lists_to_set(py::handle self, py::handle dataset, py::handle sample_idx) {
    auto lists = split_lists(dataset);
    if (!lists) qv::raise(PyExc_ValueError, "Invalid dataset name.");
    if (!sample_idx.is_none()) return lists;
    py::dict kw;
    kw[lists->keyword] = py::none();
    meta(self).attr(lists->setter)(**kw);
    return std::nullopt;
}

// delete_extra_data of a name that is no extra split: a ValueError naming
// the argument and the extra splits there are.
[[noreturn]] void refuse_unknown_extra(py::handle self, py::handle name) {
    const bool table_split = is_main_train_test(name);
    qv::raise(PyExc_ValueError,
              "DataSet.delete_extra_data: name " + quoted(name) +
                  (table_split ? " is a split of the main table, not an extra split"
                               : " names no extra split") +
                  "; name takes the name of an extra split: " + quoted(self.attr("get_extra_data_list")()) + ".");
}

// Refuses a name that is no raw extra split's (set_protected_extra_data): the
// specified message, then the name given and the extra splits there are. A
// name of any other type (a list, None) is no split's either.
[[noreturn]] void refuse_unknown_group(py::handle raw_extra, py::handle name) {
    py::list names = qv::import("builtins").attr("list")(raw_extra);
    const std::string takes = names.empty() ? "; the data set has no extra split: add one first with "
                                              "ds.set_raw_extra_data(name, data)"
                                            : "; name takes the name of an extra split: " + quoted(names);
    qv::raise(PyExc_ValueError, "This group of data does not exist. (DataSet.set_protected_extra_data: name is " +
                                    quoted(name) + takes + ".)");
}

// Active samples and the train/test split: the rows each split holds.
void define_split(qv::ClassBuilder& cls) {
    for (const char* name : {"raw_train_idx", "raw_test_idx", "inactive_sample_idx", "inactive_sample_idx_train",
                             "inactive_sample_idx_test"})
        cls.property(name, [name](qv::Args& a) { return meta(a.self()).attr(name); });
    for (const char* name : {"active_sample_idx", "main_idx", "train_idx", "test_idx"})
        cls.property(name, [name](qv::Args& a) { return handed_out(split_positions(a.self(), name)); });
    // The random state of the split drawn by the last set_random_split (with
    // shuffling); None for a split made any other way or while unsplit.
    cls.property("random_state", [](qv::Args& a) -> py::object {
        py::object self = a.self();
        if (!truthy(self.attr("is_splitted")())) return py::none();
        return get(self, kFields.random_state);
    });
    for (const char* part : {"train", "test"}) {
        const std::string p(part), argument = p + "_idx";
        const std::string signature = "self, " + argument, setter = "set_" + argument;
        const std::string doc =
            "Store the positions of the " + p + " rows (a list, tuple or 1-D numpy array of row positions).";
        cls.method(
            setter.c_str(), signature.c_str(),
            [argument, setter](qv::Args& a) {
                arguments::check(setter.c_str(), a);
                py::object list = global("np").attr("asarray")(a[argument.c_str()]).attr("tolist")();
                meta(a.self()).attr(setter.c_str())(list);
                put(a.self(), kFields.random_state, py::none());
            },
            doc.c_str());
    }
    cls.method(
        "set_active_samples", "self, dataset: str = 'main', sample_idx=None",
        [](qv::Args& a) {
            arguments::check("set_active_samples", a);
            py::object self = a.self(), sample_idx = a["sample_idx"];
            auto lists = lists_to_set(self, a["dataset"], sample_idx);
            if (!lists) return;
            py::object positions = selected_in_split(self, *lists, a["dataset"], sample_idx, "set_active_samples");
            py::object mi = meta(self);
            py::object np = global("np");
            py::object inactive;
            if (!lists->raw) {
                inactive = np.attr("setdiff1d")(arange(rows_of(data_of(self))), positions);
            } else {
                py::object selected = within(mi, lists->raw, positions);
                inactive = difference(mi.attr(lists->raw), selected);
            }
            mi.attr(lists->setter)(inactive.attr("tolist")());
        },
        "Make the given rows of a split active and every other row of it inactive.\n"
        "\n"
        "For \"main\" the values are row positions of the table; for \"train\" and \"test\" they are\n"
        "positions within the split's stored list (or a boolean mask). None makes every row active.");
    cls.method(
        "set_inactive_samples", "self, dataset: str = 'main', sample_idx=None",
        [](qv::Args& a) {
            arguments::check("set_inactive_samples", a);
            py::object self = a.self(), sample_idx = a["sample_idx"];
            auto lists = lists_to_set(self, a["dataset"], sample_idx);
            if (!lists) return;
            py::object positions = selected_in_split(self, *lists, a["dataset"], sample_idx, "set_inactive_samples");
            py::object mi = meta(self);
            py::object stored =
                lists->raw ? within(mi, lists->raw, positions).attr("tolist")() : positions.attr("tolist")();
            mi.attr(lists->setter)(stored);
        },
        "Make the given rows of a split inactive and every other row of it active.\n"
        "\n"
        "For \"main\" the values are row positions of the table (a numpy array); for \"train\" and \"test\"\n"
        "they are positions within the split's stored list. None makes every row active.");
    cls.method(
        "set_random_split", "self, test_ratio: float = 0.2, shuffle: bool = True, random_state: int = 0",
        [](qv::Args& a) {
            arguments::check("set_random_split", a);
            py::object self = a.self();
            py::object rows = self.attr("active_sample_idx");
            py::object parts =
                global("train_test_split")(rows, "test_size"_a = a["test_ratio"], "shuffle"_a = a["shuffle"],
                                           "random_state"_a = a["random_state"]);
            py::object train = parts[py::int_(0)], test = parts[py::int_(1)];
            self.attr("set_train_idx")(train);
            self.attr("set_test_idx")(test);
            put(self, kFields.random_state, truthy(a["shuffle"]) ? a["random_state"] : py::none());
        },
        "Draw a new train/test split from the active rows of \"main\".");
    cls.method(
        "is_splitted", "self",
        [](qv::Args& a) {
            py::object mi = meta(a.self());
            return !mi.attr("raw_train_idx").is_none() && !mi.attr("raw_test_idx").is_none();
        },
        "Whether the data set has a train and a test split.");
    cls.method(
        "get_active_sample_idx", "self, dataset: str = 'main'",
        [](qv::Args& a) -> py::object {
            arguments::check("get_active_sample_idx", a);
            py::object self = a.self(), dataset = a["dataset"];
            if (equals(dataset, "main")) return self.attr("main_idx");
            if (equals(dataset, "train")) return self.attr("train_idx");
            if (equals(dataset, "test")) return self.attr("test_idx");
            py::object extra = get(self, kFields.extra);
            if (contains(extra, dataset)) return arange(rows_of(py::object(extra[dataset])));
            qv::raise(PyExc_ValueError, "dataset " + text(dataset) + " not available.");
        },
        "The ascending positions of the active rows of a split.");
}

// The preprocessed table holding a split (see get_data's docstring).
py::object split_values(qv::Args& a) {
    arguments::check("get_data", a);
    py::object self = a.self(), dataset = a["dataset"];
    py::object source;
    py::object extra = get(self, kFields.extra);
    if (is_main_train_test(dataset))
        source = data_of(self);
    else if (contains(extra, dataset))
        source = extra[dataset];
    else
        qv::raise(PyExc_ValueError, text(dataset) + " not found.");
    py::object pd = global("pd"), np = global("np");
    py::object values = source.attr("to_numpy")("copy"_a = true);
    py::list types = self.attr("all_feature_types");
    py::object date = global("DATE"), numerical = global("NUMERICAL");
    bool any_date = false;
    for (py::handle t : types) any_date = any_date || py::reinterpret_borrow<py::object>(t).equal(date);
    if (any_date && !py::object(values.attr("dtype")).equal(np.attr("dtype")("O")))
        values = values.attr("astype")("object");
    const std::size_t k = std::min<std::size_t>(py::len(types), values.attr("shape")[py::int_(1)].cast<std::size_t>());
    for (std::size_t i = 0; i < k; ++i) {
        py::object t = types[i];
        py::tuple at = py::make_tuple(all_rows(), py::int_(i));
        if (t.equal(date))
            values[at] = quorvel::utils::pandas_calls::to_datetime(py::object(values[at]), "coerce");
        else if (t.equal(numerical))
            values[at] = pd.attr("to_numeric")(py::object(values[at]), "errors"_a = "coerce");
    }
    if (truthy(a["active_sample"])) values = values[self.attr("get_active_sample_idx")("dataset"_a = dataset)];
    if (truthy(a["active_feature"])) {
        // Active columns: every column whose active flag is set, role columns included.
        py::list names = self.attr("all_feature_names");
        py::object features = meta(self).attr("features");
        py::list positions;
        for (std::size_t i = 0; i < names.size(); ++i)
            if (truthy(py::object(features[names[i]]).attr("is_active")())) positions.append(py::int_(i));
        values = values[py::make_tuple(all_rows(), positions)];
    }
    return values;
}

// One array property of the split accessors: the columns at `columns` of
// the rows at `rows`, or None unless the data set is split (`needs_split`)
// and the meta information says it has them (`needs`, a test such as
// "has_target"; nullptr for none).
struct SplitColumns {
    const char* property;
    const char* rows;
    const char* columns;
    bool as_matrix;  // wrap a single column position in a list, for a two-dimensional result
    bool needs_split;
    const char* needs;
};

const SplitColumns kSplitColumns[] = {
    {"x", "active_sample_idx", "feature_indices", false, false, "has_features"},
    {"y", "active_sample_idx", "target_feature_index", true, false, "has_target"},
    {"sample_weight", "active_sample_idx", "sample_weight_index", true, false, "has_sample_weight"},
    {"train_x", "train_idx", "feature_indices", false, true, nullptr},
    {"train_y", "train_idx", "target_feature_index", true, true, nullptr},
    {"train_sample_weight", "train_idx", "sample_weight_index", false, true, "has_sample_weight"},
    {"test_x", "test_idx", "feature_indices", false, true, nullptr},
    {"test_y", "test_idx", "target_feature_index", true, true, nullptr},
    {"test_sample_weight", "test_idx", "sample_weight_index", false, true, "has_sample_weight"},
};

// The row positions a split view reads at: the kept positions themselves
// where the instance reads the position property as DataSetBase defines it
// (neither the class nor its attribute lookup nor a patch of DataSetBase
// replaced it; split_cells only reads them), else the property as it is
// looked up. `kOwnPositions` holds DataSetBase's own position properties,
// as the class was built.
const char* const kOwnPositions = "_own_position_properties";
SplitPositions view_rows(py::handle self, const char* rows) {
    py::object cls = py::type::of(self), base = global("DataSetBase");
    py::object own = py::reinterpret_borrow<py::dict>(global(kOwnPositions))[rows];
    if (!py::object(cls.attr(rows)).is(own) ||
        !py::object(cls.attr("__getattribute__")).is(base.attr("__getattribute__")))
        return {self.attr(rows), false};
    return split_positions(self, rows);
}

// One split view's cells as DataSetBase's view reads them, or None where
// the view has none; `read` is shared with the other views of one read.
py::object view_cells(py::handle self, const SplitColumns& view, Handout handout, SplitRead& read) {
    if (view.needs_split && !truthy(self.attr("is_splitted")())) return py::none();
    if (view.needs && !truthy(meta(self).attr(view.needs)())) return py::none();
    py::object positions = self.attr(view.columns);
    auto rows = [&]() -> SplitPositions {
        if (!read.rows) read.rows = view_rows(self, view.rows);
        return *read.rows;
    };
    return split_cells(self, view.property, handout, data_of(self),
                       view.as_matrix ? py::list(py::make_tuple(positions)) : positions, rows, read.relabelled);
}

// Whether the instance reads its splits as DataSetBase defines it: no
// get_X_y_data or attribute lookup of its own (class or instance), so its
// kept arrays may be shared with the package's readers.
bool reads_as_base(py::handle self) {
    py::object base = global("DataSetBase");
    py::object cls = py::type::of(self);
    py::object own = py::getattr(self, "__dict__", py::none());
    if (!own.is_none() && contains(own, "get_X_y_data")) return false;
    return cls.attr("get_X_y_data").is(base.attr("get_X_y_data")) &&
           cls.attr("__getattribute__").is(base.attr("__getattribute__"));
}

// The split view `property` ("x", "test_y", ...) read through the instance,
// so a subclass's view is the one read; where the instance reads as
// DataSetBase defines it (`as_base`, what reads_as_base answers), a view
// that is DataSetBase's own is read here, with `handout`: the caller's own
// arrays, or the kept read-only ones for the package's readers.
py::object split_view(py::handle self, const std::string& property, Handout handout, bool as_base, SplitRead& read) {
    if (as_base) {
        py::object base = global("DataSetBase");
        for (const SplitColumns& view : kSplitColumns)
            if (property == view.property && py::type::of(self).attr(view.property).is(base.attr(view.property)))
                return view_cells(self, view, handout, read);
    }
    return self.attr(property.c_str());
}
// get_X_y_data of "main", "train" or "test": its views `prefix` + "x", "y"
// and "sample_weight", in that order, sharing one SplitRead.
py::object split_triple(py::handle self, const std::string& prefix, Handout handout, bool as_base) {
    SplitRead read;
    py::object x = split_view(self, prefix + "x", handout, as_base, read);
    py::object y = split_view(self, prefix + "y", handout, as_base, read);
    py::object w = split_view(self, prefix + "sample_weight", handout, as_base, read);
    return py::make_tuple(x, y, w);
}

// The views' prefix of the split `dataset`: "" for "main", "train_", "test_".
std::string view_prefix(py::handle dataset) { return equals(dataset, "main") ? "" : text(dataset) + "_"; }

// Whether the package's reads of `dataset` may share kept arrays: the
// instance reads as DataSetBase defines it, the split is one of the table's
// own and pandas copies on write (else nothing is kept).
bool reads_shared(py::handle self, py::handle dataset) {
    return reads_as_base(self) && is_main_train_test(dataset) && copy_on_write();
}

// The splits' tables, X, y and sample weights.
void define_split_access(qv::ClassBuilder& cls) {
    cls.method(
        "get_extra_data_list", "self",
        [](qv::Args& a) {
            py::list out;
            for (auto kv : py::reinterpret_borrow<py::dict>(get(a.self(), kFields.extra))) out.append(kv.first);
            return out;
        },
        "The names of the extra splits, in the order they were added.");
    cls.method(
        "get_data_list", "self",
        [](qv::Args& a) {
            py::object self = a.self();
            py::list out;
            out.append("main");
            if (truthy(self.attr("is_splitted")())) {
                out.append("train");
                out.append("test");
            }
            for (py::handle n : self.attr("get_extra_data_list")()) out.append(n);
            return out;
        },
        "The names of every split: \"main\", \"train\" and \"test\" once split, then the extra splits.");
    cls.method(
        "get_raw_data", "self, dataset: str = 'main'",
        [](qv::Args& a) -> py::object {
            arguments::check("get_raw_data", a);
            py::object self = a.self(), dataset = a["dataset"];
            if (equals(dataset, "main")) return raw_of(self).attr("values");
            if (equals(dataset, "train") || equals(dataset, "test")) {
                py::object positions = self.attr(equals(dataset, "train") ? "raw_train_idx" : "raw_test_idx");
                if (positions.is_none()) return py::none();
                return raw_of(self).attr("values")[global("np").attr("asarray")(positions, "dtype"_a = "int64")];
            }
            py::object raw_extra = get(self, kFields.raw_extra);
            if (contains(raw_extra, dataset)) return py::object(raw_extra[dataset]).attr("values");
            return py::none();
        },
        "The raw values of a split (every row of \"train\"/\"test\"; None for those before a split). A name that is\n"
        "no split is refused with a ValueError (\"<name> not found.\"), as get_data refuses it.");
    cls.method("get_data", "self, dataset: str = 'main', active_sample: bool = False, active_feature: bool = False",
               split_values,
               "The preprocessed table holding a split, every column, with date and numerical columns coerced.\n"
               "\n"
               "\"main\", \"train\" and \"test\" give the whole main table unless active_sample is true, which keeps\n"
               "the split's active rows; active_feature keeps the active columns.");

    for (const SplitColumns& view : kSplitColumns)
        cls.property(view.property, [view](qv::Args& a) -> py::object {
            py::object self = a.self();
            SplitRead read;
            return view_cells(self, view, Handout::own, read);
        });
    cls.method(
        "_read_split", "self, dataset: str = 'main'",
        [](qv::Args& a) -> py::object {
            py::object self = a.self(), dataset = a["dataset"];
            if (!reads_shared(self, dataset)) return self.attr("get_X_y_data")("dataset"_a = dataset);
            arguments::check("get_X_y_data", a);
            return split_triple(self, view_prefix(dataset), Handout::shared, true);
        },
        "get_X_y_data for the package's own readers, which only read: the arrays of the last such read of the\n"
        "split, kept while the table, the columns and the rows they came from stay as they were, and read-only.");
    cls.method(
        "_read_target", "self, dataset: str = 'main'",
        [](qv::Args& a) -> py::object {
            py::object self = a.self(), dataset = a["dataset"];
            if (!reads_shared(self, dataset)) return py::tuple(self.attr("get_X_y_data")("dataset"_a = dataset))[1];
            arguments::check("get_X_y_data", a);
            SplitRead read;
            return split_view(self, view_prefix(dataset) + "y", Handout::shared, true, read);
        },
        "_read_split(dataset)[1] without reading the features: the split's target, kept and read-only as\n"
        "_read_split gives it.");
    cls.method(
        "get_X_y_data", "self, dataset: str = 'main'",
        [](qv::Args& a) -> py::object {
            arguments::check("get_X_y_data", a);
            py::object self = a.self(), dataset = a["dataset"];
            if (is_main_train_test(dataset))
                return split_triple(self, view_prefix(dataset), Handout::own, reads_as_base(self));
            // the checker refuses any other name of a data set that holds a table
            py::object extra = get(self, kFields.extra);
            if (!contains(extra, dataset)) qv::raise(PyExc_AttributeError, kNoData);
            py::object sw = self.attr("sample_weight_index");
            py::object t = extra[dataset];
            py::object x = columns(t, self.attr("feature_indices"));
            py::object y = columns(t, py::list(py::make_tuple(self.attr("target_feature_index"))));
            py::object w = sw.is_none() ? py::none() : columns(t, sw);
            return py::make_tuple(x, y, w);
        },
        "The triple (X, y, sample weight) of a split as arrays; a name that is no split is refused with a\n"
        "ValueError (\"<name> not found.\").\n"
        "\n"
        "y has one column; the weight is None without a sample-weight column.");
}

// An extra split's raw table: a frame with exactly the raw table's columns,
// or an array of as many columns, which takes their names.
py::object extra_table(py::handle self, py::handle data) {
    if (is_frame(data)) {
        py::object raw = raw_of(self);
        if (!raw.attr("columns").attr("tolist")().equal(data.attr("columns").attr("tolist")()))
            qv::raise(PyExc_ValueError, "This data is inconsistent with the original data.");
        return own_frame(data);
    }
    if (!is_array(data)) qv::raise(PyExc_TypeError, kBadFormat);
    py::object raw = raw_of(self);
    check_two_dimensional(data, "Extra data given as an array");
    if (!py::object(raw.attr("shape"))[py::int_(1)].equal(py::object(data.attr("shape"))[py::int_(1)]))
        qv::raise(PyExc_ValueError, "This data is inconsistent with the original data.");
    return own_array_frame(data, raw.attr("columns"));
}

// Adds an extra split (the body of _set_raw_extra_data).
void add_extra(qv::Args& a) {
    py::object self = a.self(), name = a["name"];
    check_store_name(name, "extra split name", PyExc_ValueError);
    py::object raw_extra = get(self, kFields.raw_extra);
    if (contains(raw_extra, name) || is_main_train_test(name))
        qv::raise(PyExc_ValueError, "This name is already in use.");
    py::object stored = extra_table(self, a["data"]);
    raw_extra[name] = stored;
    // Only the new split gets its preprocessed table (its raw one); the
    // other splits keep theirs, feature-engineered ones included.
    self.attr("_set_extra_data")("name"_a = name, "data"_a = stored);
}

// A protected table with one row per row of `against`: a frame as given,
// or an array, whose columns become Protected-X1, Protected-X2, ...
py::object protected_table(py::handle data, py::handle against) {
    if (!is_frame(data) && !is_array(data)) qv::raise(PyExc_TypeError, kBadFormat);
    if (is_array(data)) check_two_dimensional(data, "Protected data given as an array");
    if (rows_of(data) != rows_of(against))
        qv::raise(PyExc_ValueError, "The number of rows in protected data is inconsistent with raw data.");
    if (is_frame(data)) return own_frame(data);
    std::size_t k = py::object(data.attr("shape"))[py::int_(1)].cast<std::size_t>();
    py::list labels;
    for (std::size_t i = 1; i <= k; ++i) labels.append(py::str("Protected-X" + std::to_string(i)));
    return own_array_frame(data, labels);
}

// The protected table of the main data, or an AttributeError before one is set.
py::object main_protected(py::handle self) {
    py::object prot = get(self, kFields.protected_data);
    if (prot.is_none())
        qv::raise(PyExc_AttributeError, "The data set has no protected data; call set_protected_data first.");
    return prot;
}

// Extra splits and the protected columns of every split.
void define_extra_and_protected(qv::ClassBuilder& cls) {
    cls.method("_set_raw_extra_data", "self, name: str, data", add_extra);
    cls.method(
        "set_raw_extra_data", "self, name: str, data",
        [](qv::Args& a) {
            add_extra(a);
            a.self().attr("_preprocess_data")();
        },
        "Add an extra split: a table with exactly the raw table's columns, under a new name.");
    cls.method("_set_extra_data", "self, name: str = None, data=None", [](qv::Args& a) {
        py::object self = a.self();
        if (a.is_none("name") || a.is_none("data")) {
            py::dict fresh;
            for (auto kv : py::reinterpret_borrow<py::dict>(get(self, kFields.raw_extra))) fresh[kv.first] = kv.second;
            put(self, kFields.extra, fresh);
            return;
        }
        get(self, kFields.extra)[a["name"]] = a["data"];
    });
    cls.method(
        "set_protected_data", "self, data",
        [](qv::Args& a) {
            py::object self = a.self(), data = a["data"];
            if (!is_frame(data) && !is_array(data)) qv::raise(PyExc_TypeError, kBadFormat);
            put(self, kFields.protected_data, protected_table(data, raw_of(self)));
        },
        "Set the protected columns of the main data: one row per raw row.");
    cls.method(
        "set_protected_extra_data", "self, name: str, data",
        [](qv::Args& a) {
            py::object self = a.self(), name = a["name"];
            py::object raw_extra = get(self, kFields.raw_extra);
            if (!py::isinstance<py::str>(name) || !contains(raw_extra, name)) refuse_unknown_group(raw_extra, name);
            get(self, kFields.protected_extra)[name] = protected_table(a["data"], py::object(raw_extra[name]));
        },
        "Set the protected columns of an extra split: one row per row of its raw table.");
    cls.method(
        "delete_extra_data", "self, name: str",
        [](qv::Args& a) {
            py::object self = a.self(), name = a["name"];
            if (!PyUnicode_Check(name.ptr())) check_file_name(name, "extra split name", PyExc_ValueError);
            py::object raw_extra = get(self, kFields.raw_extra), prot = get(self, kFields.protected_extra),
                       extra = get(self, kFields.extra);
            if (!contains(raw_extra, name) && !contains(extra, name)) refuse_unknown_extra(self, name);
            if (contains(raw_extra, name)) {
                raw_extra.attr("pop")(name);
                if (contains(prot, name)) prot.attr("pop")(name);
            }
            if (contains(extra, name)) extra.attr("pop")(name);
        },
        "Remove an extra split with its raw, preprocessed and protected tables.");
    cls.method(
        "get_protected_data", "self, dataset: str = 'main'",
        [](qv::Args& a) {
            arguments::check("get_protected_data", a);
            py::object self = a.self(), dataset = a["dataset"];
            py::object source;
            if (is_main_train_test(dataset)) {
                source = main_protected(self).attr("values");
            } else if (contains(get(self, kFields.raw_extra), dataset)) {
                source = py::object(get(self, kFields.protected_extra)[dataset]).attr("values");
            } else {
                self.attr("get_active_sample_idx")("dataset"_a = dataset);  // raises for a name that is no split
                qv::raise(PyExc_ValueError,
                          "The split " + quoted(dataset) + " has no raw table, so no protected data can belong to it.");
            }
            return py::object(source[self.attr("get_active_sample_idx")("dataset"_a = dataset)]);
        },
        "The protected columns of the active rows of a split.");
    cls.property("protected_feature_names",
                 [](qv::Args& a) { return py::list(main_protected(a.self()).attr("columns").attr("tolist")()); });
    cls.property(kFields.colname.c_str(), [](qv::Args& a) {
        py::object labels = raw_of(a.self()).attr("columns");
        if (!contains(labels, py::str("Data-Name"))) return std::string("Data-Name");
        for (long i = 1;; ++i) {
            std::string candidate = "Data-Name-" + std::to_string(i);
            if (!contains(labels, py::str(candidate))) return candidate;
        }
    });
}

// The tables `save` writes, in order: a table is written when it is set, the
// splits of a dict of splits stacked in one file when there is any.
struct TableFile {
    const std::string* field;
    const char* suffix;
    bool splits;
};
const TableFile kTableFiles[] = {
    {&kFields.raw_data, "-raw-data.csv", false},
    {&kFields.protected_data, "-protected-data.csv", false},
    {&kFields.raw_extra, "-raw-extra-data.csv", true},
    {&kFields.protected_extra, "-protected-extra-data.csv", true},
    {&kFields.data, "-data.csv", false},
    {&kFields.extra, "-extra-data.csv", true},
};

// The artefact files of the tables and the meta information.
void define_artefact_files(qv::ClassBuilder& cls) {
    cls.method(
        "save", "self, path_or_buf, run_id: str",
        [](qv::Args& a) {
            py::object self = a.self(), prefix = a["path_or_buf"], run_id = a["run_id"];
            for (const TableFile& file : kTableFiles) {
                py::object table = get(self, *file.field);
                if (file.splits ? py::len(table) == 0 : table.is_none()) continue;
                if (file.splits) table = stacked(table, get(self, kFields.colname));
                write_and_upload(self, table, prefix + py::str(file.suffix), run_id);
            }
        },
        "Write the tables as CSV files named by the prefix and a suffix, each uploaded to the run.");
    cls.method(
        "save_meta_info", "self, path_or_buf, run_id: str",
        [](qv::Args& a) {
            py::object self = a.self(), prefix = a["path_or_buf"];
            py::object path;
            if (prefix.is_none()) {
                py::object name = get(self, kFields.name);
                check_file_name(py::str(name), "data set name");
                path = py::str("./" + text(name) + ".json");
            } else {
                path = prefix + py::str(".json");
            }
            py::object content = meta(self).attr("to_dict")();
            qv::with_open(path, "w", py::dict(),
                          [&](py::handle fh) { return global("json").attr("dump")(content, fh); });
            mlflow_client(self).attr("log_artifact")(a["run_id"], path);
        },
        "Write the meta information as a JSON file (prefix + \".json\") and upload it to the run.");
}

// Registers the data set as a new version (see register's docstring).
void register_version(qv::Args& a) {
    py::object self = a.self();
    arguments::check_call("register", a);
    py::object name = a.is_none("name") ? get(self, kFields.name) : a["name"];
    check_store_name(name, "register name");
    py::object description = a.is_none("description") ? py::object(py::str("")) : a["description"];
    py::dict caller_tags = names::checked_tags(a["tags"], names::TagValues::Plain, names::kVersionTagChars);
    py::object client = mlflow_client(self);
    const bool entry_exists = check_name_is_free(self, name, truthy(a["override"]));
    py::dict tags = version_tags(self, name, caller_tags);
    check_splits_storable(self);
    check_storable(self, description, tags);
    names::check_store_text(description, "description");  // what JSON holds but the store does not
    for (auto kv : tags) names::check_tag_length(kv.first, kv.second, names::kVersionTagChars);

    // From here on the store changes: a failure removes what this call
    // created and gives the meta information back its earlier values.
    py::object mi = meta(self);
    py::object old_description = mi.attr("description"), old_tags = mi.attr("tags"), old_version = mi.attr("version");
    Registration created{client, name};
    try {
        py::dict progress;
        progress[kProgressTag] = "started";
        created.run_id = quorvel::utils::tracking_store::create_run(global("get_mlflow_config")(), client,
                                                                    self.attr("experiment_id"),
                                                                    py::dict("tags"_a = progress));
        if (!entry_exists) {
            py::dict entry_tags;
            entry_tags["artifact_type"] = self.attr("mlflow_tag");
            client.attr("create_registered_model")(name, "tags"_a = entry_tags);
            created.entry = true;
        }
        py::object uri = py::str("runs:/" + text(created.run_id));
        created.version =
            client
                .attr("create_model_version")(name, uri, created.run_id, "description"_a = description,
                                              "tags"_a = names::tag_texts(tags))
                .attr("version");
        mi.attr("set_description")(description);
        mi.attr("set_tags")(tags);
        mi.attr("set_version")(py::int_(created.version));
        mark_complete(client, created.run_id, write_artefacts(self, name, created.run_id));
        // Models trained on an earlier data set of this name go only once
        // the new version is complete.
        global("delete_related_models_")("mlflow_client"_a = client, "dataset"_a = name,
                                         "experiment_id"_a = self.attr("experiment_id"));
        client.attr("set_terminated")(created.run_id, "FINISHED");
    } catch (...) {
        mi.attr("set_description")(old_description);
        mi.attr("set_tags")(old_tags);
        mi.attr("set_version")(old_version);
        created.undo_and_rethrow();
    }
}

// The newest version of `name` whose registration finished and its run
// (both None when there is none), and the versions passed over on the way:
// cut short, or held by a run the store no longer has.
struct Finished {
    py::object version = py::none(), run = py::none();
    std::string passed;
};
Finished newest_finished(py::handle client, py::handle name) {
    Finished found;
    for (py::handle v : global("_model_versions")(client, name)) {
        py::object run;
        try {
            run = client.attr("get_run")(v.attr("run_id"));
        } catch (py::error_already_set& e) {
            if (!e.matches(global("MlflowException"))) throw;
            found.passed += (found.passed.empty() ? "" : ", ") + text(v.attr("version"));
            continue;
        }
        if (VersionFiles::finished(run)) {
            found.version = py::reinterpret_borrow<py::object>(v);
            found.run = run;
            return found;
        }
        found.passed += (found.passed.empty() ? "" : ", ") + text(v.attr("version"));
    }
    return found;
}

// Removes the versions of `name` that never finished (see
// _remove_unfinished_versions), newest first; returns their numbers.
py::list remove_unfinished_versions(py::handle client, py::handle name) {
    py::list removed;
    for (py::handle v : global("_model_versions")(client, name)) {
        py::object run = py::none();
        try {
            run = client.attr("get_run")(v.attr("run_id"));
        } catch (py::error_already_set& e) {
            if (!e.matches(global("MlflowException"))) throw;
        }
        if (!run.is_none() && VersionFiles::finished(run)) continue;
        client.attr("delete_model_version")(name, v.attr("version"));
        if (!run.is_none()) {
            quorvel::utils::tracking_store::remove_run_files(run, true);
            client.attr("delete_run")(run.attr("info").attr("run_id"));
        }
        removed.append(v.attr("version"));
    }
    return removed;
}

// The newest version of `name` whose registration finished, with its run;
// a ValueError when there is none (no version yet, or every one was cut
// short).
std::pair<py::object, py::object> latest_finished(py::handle client, py::handle name) {
    Finished found = newest_finished(client, name);
    if (!found.version.is_none()) return {found.version, found.run};
    const std::string& passed = found.passed;
    if (passed.empty())
        qv::raise(PyExc_ValueError, "The registered data set " + quoted(name) +
                                        " has no version yet; register a data set under that name first.");
    qv::raise(PyExc_ValueError, "The registered data set " + quoted(name) +
                                    " has no version whose registration finished (versions " + passed +
                                    " were cut short before all their files were written). Register the data set "
                                    "again.");
}

// The registry's record of version `version` of `name` (the newest whose
// registration finished when None) and its run; a ValueError, chained to the
// store's error, when there is none.
std::pair<py::object, py::object> registered_version(py::handle client, py::handle name, py::handle version) {
    py::object not_found = global("MlflowException");
    try {
        client.attr("get_registered_model")("name"_a = name);  // only whether the entry exists
    } catch (py::error_already_set& e) {
        if (!e.matches(not_found)) throw;
        qv::raise_from(e, PyExc_ValueError, "Cannot find registered dataset " + text(name) + ".");
    }
    if (version.is_none()) return latest_finished(client, name);
    py::object entry;
    try {
        entry = client.attr("get_model_version")(name, version);
    } catch (py::error_already_set& e) {
        if (!e.matches(not_found)) throw;
        qv::raise_from(e, PyExc_ValueError, "Cannot find registered dataset version " + text(version) + ".");
    }
    return {entry, client.attr("get_run")(entry.attr("run_id"))};
}

// Reads every file of a registered version into `scratch`, a new data set,
// and the preprocessing status into `self`, last.
void read_version(py::handle self, py::handle scratch, const VersionFiles& files) {
    py::object read_csv = global("pd").attr("read_csv");
    auto csv = [&](const char* suffix) { return read_csv(files.path(suffix)); };
    // Reads a file of stacked splits and hands each split's rows to `add`.
    // Split names are texts: their column is read on its own, as written and
    // without looking for missing values ("2023" stays "2023", "NA" stays
    // "NA", also where pandas reads text columns as its `str` dtype, which
    // would take "NA" for a missing value), and put in place of the column
    // the read of the table gave.
    auto each_split = [&](const char* suffix, auto&& add) {
        files.read(suffix, [&] {
            py::object colname = get(scratch, kFields.colname);
            py::object path = files.path(suffix);
            py::list name_column;
            name_column.append(colname);
            py::object names = py::object(read_csv(path, "usecols"_a = name_column, "dtype"_a = "object",
                                                   "na_filter"_a = false))[colname];
            py::dict converters;
            converters[colname] = qv::import("builtins").attr("str");
            py::dict as_written;
            as_written[colname] = names;
            py::object frame = read_csv(path, "converters"_a = converters).attr("assign")(**as_written);
            for (auto& [value, rows] : unstack(frame, colname)) add(value, rows, colname);
        });
    };

    files.read("-raw-data.csv", [&] { scratch.attr("_set_raw_data")("data"_a = csv("-raw-data.csv")); });
    files.read("-protected-data.csv",
               [&] { scratch.attr("set_protected_data")("data"_a = csv("-protected-data.csv")); });
    each_split("-raw-extra-data.csv", [&](py::handle value, py::handle rows, py::handle) {
        py::object keep = raw_of(scratch).attr("columns");
        scratch.attr("_set_raw_extra_data")("name"_a = value, "data"_a = py::object(rows[keep]));
    });
    each_split("-protected-extra-data.csv", [&](py::handle value, py::handle rows, py::handle colname) {
        scratch.attr("set_protected_extra_data")("name"_a = value, "data"_a = rows.attr("drop")("columns"_a = colname));
    });
    files.read(".json", [&] {
        scratch.attr("_set_meta_info")("meta_info"_a = global("DataMetaInfo").attr("from_json")(files.path(".json")));
    });
    files.read("-data.csv", [&] { scratch.attr("_set_data")("data"_a = csv("-data.csv")); });
    each_split("-extra-data.csv", [&](py::handle value, py::handle rows, py::handle) {
        py::object keep = data_of(scratch).attr("columns");
        scratch.attr("_set_extra_data")("name"_a = value,
                                        "data"_a = py::object(rows[keep]).attr("reset_index")("drop"_a = true));
    });
    if (!py::hasattr(scratch, kFields.meta.c_str())) scratch.attr("_set_meta_info")();
    // The preprocessing status lives on this data set itself: it is
    // restored last, after every table has been read.
    files.read(".pkl", [&] { self.attr("load_preprocessing")(files.path(".pkl")); });
}

// Replaces the data set's content with a registered version (see
// load_registered_data's docstring).
void load_registered(qv::Args& a) {
    py::object self = a.self(), name = a["name"];
    check_store_name(name, "registered data set name");
    names::check_version(a["version"], "DataSet.load_registered_data", "ds.list_registered_data(name)");
    py::object client = mlflow_client(self);
    auto [entry, run] = registered_version(client, name, a["version"]);
    // The files lie in the registered version's own run, where its artifact URI says.
    const VersionFiles files(run, name, entry.attr("version"));
    // The new state is built on a scratch data set and replaces the current
    // one only once everything has been read.
    py::object scratch = a.owner()("name"_a = name, "experiment_name"_a = get(self, kFields.experiment_name));
    read_version(self, scratch, files);
    for (const std::string* field :
         {&kFields.name, &kFields.raw_data, &kFields.data, &kFields.protected_data, &kFields.raw_extra, &kFields.extra,
          &kFields.protected_extra, &kFields.meta, &kFields.random_state})
        put(self, *field, get(scratch, *field));
    put(self, kBuiltIn, py::bool_(false));
}

// Registering, listing, loading and deleting registered versions.
void define_registration(qv::ClassBuilder& cls) {
    cls.method("register", "self, name: str = None, description: str = None, tags: dict = None, override: bool = False",
               register_version,
               "Register the data set in the tracking store as a new version under a name.\n"
               "\n"
               "Parameters\n"
               "----------\n"
               "name : str, default=None\n"
               "    The register name; None uses the data set's name.\n"
               "description : str, default=None\n"
               "    Description of the version.\n"
               "tags : dict, default=None\n"
               "    Further version tags, with keys the tracking store accepts. A value is a\n"
               "    text, or a bool, an int, a finite float, None, or a list or a dict (text\n"
               "    keys) of these; the meta information keeps the value, the version its\n"
               "    text (str(value)). NaN, infinities, sets, tuples, bytes, numpy integers\n"
               "    and other objects are refused before anything is stored.\n"
               "override : bool, default=False\n"
               "    Whether a name that is already registered as a data set may take a new version.\n"
               "\n"
               "Every check (the name, its length, tags that the store and JSON can hold, the meta information)\n"
               "runs before anything is stored. When a later step fails, the new run, version and entry are removed\n"
               "again and the meta information keeps its description, tags and version. The run records the size\n"
               "and SHA-256 of every file it holds and is marked complete in the same write; a version whose\n"
               "registration was cut short (the process killed) stays incomplete and is never loaded as the latest.\n"
               "Models of the experiment trained on an earlier data set of this name are deleted once the new\n"
               "version is complete; that deletion is not undone when it fails part-way. The run then ends\n"
               "(FINISHED).");
    cls.method(
        "list_registered_data", "self, name: str = None",
        [](qv::Args& a) {
            if (!a.is_none("name")) check_store_name(a["name"], "registered data set name");
            return global("list_registered_data_")("mlflow_client"_a = mlflow_client(a.self()), "name"_a = a["name"]);
        },
        "List the registered data sets, or the versions of the one named.");
    cls.method("load_registered_data", "self, name: str, version: int = None", load_registered,
               "Replace the data set's content with a registered version (when version is None, the newest whose\n"
               "registration finished).\n"
               "\n"
               "Every file that the registration wrote must be present, unchanged (its size and SHA-256 as recorded)\n"
               "and readable; otherwise the load raises (FileNotFoundError for missing files, ValueError for a\n"
               "changed file, one that cannot be read back or a version whose registration did not finish), names\n"
               "the file and leaves the data set as it was.");
    cls.method(
        "delete_registered_data", "self, name: str",
        [](qv::Args& a) {
            py::object self = a.self(), name = a["name"];
            check_store_name(name, "registered data set name");
            py::object client = mlflow_client(self);
            py::object kind = client.attr("get_registered_model")(name).attr("tags").attr("get")("artifact_type");
            if (!kind.equal(global("QUORVEL_DATASET_TAG")))
                qv::raise(PyExc_ValueError, "The registry entry " + quoted(name) +
                                                " is not a data set (artifact_type " + quoted(kind) +
                                                "); only registered data sets can be deleted here.");
            client.attr("delete_registered_model")("name"_a = name);
        },
        "Delete a registered data set with all of its versions.");
}

// The connection to the tracking store and the data set's experiment.
void define_tracking_connection(qv::ClassBuilder& cls) {
    cls.method(
        "_init_mlflow_settings", "self",
        [](qv::Args& a) {
            py::object self = a.self();
            names::check_experiment_name(get(self, kFields.experiment_name));
            py::tuple config = py::tuple(global("get_mlflow_config")());
            if (config.size() != 3)
                qv::raise(PyExc_ValueError,
                          "not enough values to unpack (expected 3, got " + std::to_string(config.size()) + ")");
            py::object mlflow = global("mlflow");
            mlflow.attr("set_tracking_uri")(config[1]);
            self.attr("mlflow_client") = global("MlflowClient")();
            self.attr("mlflow_tag") = global("QUORVEL_DATASET_TAG");
            py::object name = get(self, kFields.experiment_name);
            self.attr("experiment_name") = name;
            try {
                py::dict tags;
                tags["register_purpose"] = py::str("True");
                self.attr("experiment_id") = quorvel::utils::tracking_store::create_experiment(config, name, tags);
            } catch (py::error_already_set& e) {
                if (!e.matches(global("MlflowException"))) throw;
                mlflow.attr("set_experiment")(name);
                py::object experiment = mlflow.attr("get_experiment_by_name")(name);
                self.attr("experiment_id") = py::dict(experiment)["experiment_id"];
            }
        },
        "Connect the data set to the tracking store and its experiment.");
    cls.method(
        "_get_mlflow_run_id_", "self",
        [](qv::Args& a) -> py::object {
            py::object self = a.self();
            py::object client = mlflow_client(self);
            py::list ids;
            ids.append(self.attr("experiment_id"));
            py::object runs = client.attr("search_runs")(ids, "max_results"_a = 1);
            if (py::len(runs) > 0) return runs[py::int_(0)].attr("info").attr("run_id");
            return quorvel::utils::tracking_store::create_run(global("get_mlflow_config")(), client,
                                                              self.attr("experiment_id"));
        },
        "A run id of the data set's experiment, creating a run when there is none.");
}

void define_data_set_base(qv::Module& m) {
    auto cls = m.cls("DataSetBase", py::tuple(),
                     "The data set core: raw, preprocessed, extra and protected tables, feature roles, active\n"
                     "samples and the train/test split, split accessors and registration in the tracking store.\n"
                     "\n"
                     "Parameters\n"
                     "----------\n"
                     "name : str, default=\"dataset\"\n"
                     "    Name of the data set.\n"
                     "experiment_name : str, default=\"quorvel_dataset\"\n"
                     "    Name of the tracking-store experiment of the data set.");
    define_state(cls);
    define_loading(cls);
    define_feature_roles(cls);
    define_split(cls);
    define_split_access(cls);
    define_extra_and_protected(cls);
    define_artefact_files(cls);
    define_registration(cls);
    define_tracking_connection(cls);
    cls.build(m);
    py::dict own;
    for (const char* name : {"active_sample_idx", "main_idx", "train_idx", "test_idx"})
        own[name] = global("DataSetBase").attr("__dict__")[name];
    m.set(kOwnPositions, own);
}

}  // namespace

QV_MODULE(self_module.name) {
    m.set("pd", py::reinterpret_borrow<py::object>(qv::import("pandas")));
    m.set("np", py::reinterpret_borrow<py::object>(qv::import("numpy")));
    m.set("json", py::reinterpret_borrow<py::object>(qv::import("json")));
    m.set("tempfile", py::reinterpret_borrow<py::object>(qv::import("tempfile")));
    m.bind_from("pathlib", "Path");
    // mlflow loads when the tracking store is first used.
    quorvel::utils::mlflow_names::bind_mlflow_names(m);
    m.bind_from("sklearn.model_selection", "train_test_split");
    m.bind_from("quorvel.data.meta_info", "DataMetaInfo");
    m.bind_from("quorvel.data.utils.checks", "check_type");
    m.bind_from("quorvel.data.utils.loading", "load_builtin_data");
    m.bind_from("quorvel.utils.constants", "QUORVEL_DATASET_TAG");
    m.bind_from("quorvel.utils.constants", "NUMERICAL");
    m.bind_from("quorvel.utils.constants", "DATE");
    m.bind_from("quorvel.utils.mlflow", "get_mlflow_config");
    m.bind_from("quorvel.utils.registry", "delete_related_models_");
    m.bind_from("quorvel.utils.registry", "list_registered_data_");
    m.bind_from("quorvel.utils.registry", "_model_versions");
    m.def("_remove_unfinished_versions", "mlflow_client, name: str",
          [](qv::Args& a) { return remove_unfinished_versions(a["mlflow_client"], a["name"]); },
          "Remove every version of the registered data set `name` whose registration was cut short (its run\n"
          "still says it started, or the store no longer has the run), with its run and the run's files;\n"
          "returns the numbers of the versions removed. For a repair that registers the set again: such a\n"
          "version never loads, and a listing would show it for good.");
    m.def("_finished_version", "mlflow_client, name: str",
          [](qv::Args& a) -> py::object {
              Finished found = newest_finished(a["mlflow_client"], a["name"]);
              return found.version.is_none() ? py::none() : py::object(found.version.attr("version"));
          },
          "The number of the newest version of the registered data set `name` whose registration finished;\n"
          "None when it has none (no version yet, or every one was cut short).");
    define_data_set_base(m);
}

}  // namespace quorvel::data::base
