// The Python side of the segment kernels (native/slicing.hpp): a column's
// segment numbers from bin edges or from categories, rows per segment, and
// the rows grouped by segment. Below the data set and the test suite: the
// slicing bins (slicing_bins.hpp, for the data set's binning step and the
// test suite's slicing_utils) and the segments of slicing_base read it.
#pragma once

#include "prelude.hpp"

#include "native/slicing.hpp"
#include "runtime/imports.hpp"

#include <cstdint>
#include <limits>
#include <vector>

namespace quorvel::utils::segments {

using I64 = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
using F64 = py::array_t<double, py::array::c_style | py::array::forcecast>;

using qv::np;
using qv::pd;

constexpr std::int64_t kNaT = std::numeric_limits<std::int64_t>::min();

// The feature types the engine slices; any other type text is `other`.
enum class Kind { categorical, numerical, date, other };

inline Kind kind_of(py::handle type) {
    py::object constants = qv::import_owned("quorvel.utils.constants");
    if (qv::equals(type, constants.attr("CATEGORICAL"))) return Kind::categorical;
    if (qv::equals(type, constants.attr("NUMERICAL"))) return Kind::numerical;
    if (qv::equals(type, constants.attr("DATE"))) return Kind::date;
    return Kind::other;
}

// Column j of a two-dimensional table (an array, or anything numpy turns into one).
inline py::object column(py::handle X, std::size_t j) {
    py::object array = np().attr("asarray")(X);
    return array[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(j))];
}

// Values read as 64-bit floats; in an object column None becomes NaN.
inline F64 as_float(py::handle values) {
    py::object array = np().attr("asarray")(values);
    if (py::str(array.attr("dtype").attr("kind")).cast<std::string>() == "O")
        array = pd().attr("Series")(array, "copy"_a = false).attr("astype")("float64").attr("to_numpy")();
    return F64::ensure(np().attr("asarray")(array, "dtype"_a = "float64"));
}

// Values converted to date-times (pandas' to_datetime, whose error reaches
// the caller), without time zone (as UTC) and in nanoseconds.
inline py::object datetimes(py::handle values) {
    py::object index = pd().attr("DatetimeIndex")(pd().attr("to_datetime")(values));
    if (!index.attr("tz").is_none()) index = index.attr("tz_convert")(py::none());
    return index.attr("as_unit")("ns");
}
// The same as signed nanosecond counts since 1970-01-01; a missing date is kNaT.
inline I64 nanoseconds(py::handle values) { return I64::ensure(datetimes(values).attr("asi8")); }

// The segment number of every value against the bin edges e0 .. ek: the
// count of inner edges e1 .. e(k-1) at or below it (NaN above every edge,
// a missing date below every one). Dates compare as nanosecond counts.
inline I64 edge_codes(py::handle values, py::handle edges, bool is_date) {
    I64 codes(static_cast<py::ssize_t>(py::len(values)));
    auto run = [&](const auto& v, const auto& e) {
        const std::size_t n = static_cast<std::size_t>(v.size()), m = static_cast<std::size_t>(e.size());
        const auto* inner = e.data() + (m > 2 ? 1 : 0);
        const std::size_t n_inner = m > 2 ? m - 2 : 0;
        std::int64_t* out = codes.mutable_data();
        py::gil_scoped_release released;
        qv::native::edge_codes(v.data(), n, inner, n_inner, out);
    };
    if (is_date)
        run(nanoseconds(values), nanoseconds(edges));
    else
        run(as_float(values), as_float(edges));
    return codes;
}

// Whether a single category value is missing (None, NaN, NaT).
inline bool is_missing(py::handle value) {
    py::object api = pd().attr("api").attr("types");
    return qv::truthy(api.attr("is_scalar")(value)) && qv::truthy(pd().attr("isna")(value));
}

// The position in `keys` (distinct, non-missing categories) of every value,
// by value equality as a dict matches keys; -1 for a missing value or one
// that is no key.
inline I64 category_codes(py::handle values, const py::list& keys) {
    py::object index = pd().attr("Index")(keys, "dtype"_a = "object");
    return I64::ensure(index.attr("get_indexer")(np().attr("asarray")(values)));
}

// The number of rows in every segment 0 .. n_segments-1.
inline std::vector<std::int64_t> counts(const I64& codes, std::size_t n_segments) {
    std::vector<std::int64_t> out(n_segments);
    const std::int64_t* c = codes.data();
    const std::size_t n = static_cast<std::size_t>(codes.size());
    py::gil_scoped_release released;
    qv::native::count_rows(c, n, n_segments, out.data());
    return out;
}

// Rows grouped by segment: the rows of segment s are
// rows[offsets[s]] .. rows[offsets[s+1] - 1], ascending. `rows` is one array
// for all segments; each segment's rows are handed out as a view of it, so
// gathering them copies nothing.
struct Groups {
    std::vector<std::int64_t> offsets;
    py::array_t<std::int64_t> rows;

    std::size_t size(std::size_t s) const { return static_cast<std::size_t>(offsets[s + 1] - offsets[s]); }
    // The rows of segment s (an int64 view of `rows`).
    py::object rows_of(std::size_t s) const {
        return rows[py::slice(static_cast<py::ssize_t>(offsets[s]), static_cast<py::ssize_t>(offsets[s + 1]), 1)];
    }
};

// The rows of every segment 0 .. n_segments-1; codes outside that range
// belong to none.
inline Groups group(const I64& codes, std::size_t n_segments) {
    const std::size_t n = static_cast<std::size_t>(codes.size());
    Groups g{std::vector<std::int64_t>(n_segments + 1), py::array_t<std::int64_t>(static_cast<py::ssize_t>(n))};
    const std::int64_t* c = codes.data();
    std::int64_t* rows = g.rows.mutable_data();
    py::gil_scoped_release released;
    qv::native::group_rows(c, n, n_segments, g.offsets.data(), rows);
    return g;
}

// The rows of every cell (a, b), 0 <= a < n1, 0 <= b < n2, at index a * n2 + b.
inline Groups group(const I64& codes1, std::size_t n1, const I64& codes2, std::size_t n2) {
    const std::size_t n = static_cast<std::size_t>(codes1.size());
    if (n2 != 0 && n1 > (std::numeric_limits<std::size_t>::max() - 1) / n2)
        qv::raise(PyExc_ValueError, "Too many cells: " + std::to_string(n1) + " x " + std::to_string(n2) +
                                        " segments; slice on fewer bins or categories.");
    Groups g{std::vector<std::int64_t>(n1 * n2 + 1), py::array_t<std::int64_t>(static_cast<py::ssize_t>(n))};
    const std::int64_t *c1 = codes1.data(), *c2 = codes2.data();
    std::int64_t* rows = g.rows.mutable_data();
    py::gil_scoped_release released;
    qv::native::group_rows_2d(c1, c2, n, n1, n2, g.offsets.data(), rows);
    return g;
}

}  // namespace quorvel::utils::segments
