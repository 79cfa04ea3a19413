// Numeric layout helpers of the charts: value-axis limits, decimal counts
// and rounding, the merge of the axis records of several series, and the
// margins and positions that line components up with the plot grid.
#include "prelude.hpp"
#include "runtime/imports.hpp"
#include "vistrel/plot/numeric_arrays.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace vistrel::plot::utils {

namespace {

using qv::contains;
using qv::equals;
using qv::steal_checked;
using qv::truthy;
using qv::type_name;

using qv::np;

// 10 to the power n as the numeric library builds it for rounding, so
// that rounding here gives the library's results bit for bit.
double power_of_ten(int n) {
    // The index must not be negative. round_to is the only caller, and the decimal counts it is
    // given are held at 0 or more by round_value and round_entry.
    static const double p10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
    if (n < 9) return p10[n];
    // Larger powers grow from 1e9 by repeated multiplication: n = 9 skips the loop, n = 11
    // multiplies twice and gives 1e11. Replacing this with pow could change the last bit of a
    // result.
    double r = 1e9;
    while (n-- > 9) r *= 10.;
    return r;
}

// x rounded to d >= 0 decimals, ties to the even neighbour.
double round_to(double x, long d) {
    double f = power_of_ten(static_cast<int>(d));
    // nearbyint follows the current rounding mode, which by default sends ties to the even side:
    // 2.5 with d = 0 gives 2, and 3.5 gives 4.
    return std::nearbyint(x * f) / f;
}

// The rounding rule for one non-zero finite value: n decimals for a
// magnitude of 1 or more, n significant digits below.
double round_value(double x, long n) {
    // The decimals needed for n significant digits. For x = 0.0123456 and n = 4 the floored
    // logarithm is -2, so sig = 4 - 1 + 2 = 5 and the result is 0.01235. Zero and infinity have no
    // finite logarithm, which is why both callers sort them out first.
    long sig = n - 1 - static_cast<long>(std::floor(std::log10(std::fabs(x))));
    // For magnitudes of 1 or more sig is below n, so n wins: 123.456 with n = 4 has sig = 1 and
    // keeps 4 decimals. The 0 guards against a negative n.
    long d = std::max({n, 0L, sig});
    return round_to(x, d);
}

// The rule for single numbers, also used for the ends of an axis. Zero is returned at once, and
// infinities and NaN pass through unchanged, so round_value meets only values that have a
// logarithm.
double round_scalar(double x, long n) {
    if (x == 0) return 0.0;
    if (!std::isfinite(x)) return x;
    return round_value(x, n);
}

// The rule for entries of lists and arrays. It differs from round_scalar only at zero, which is
// rounded as 1e-10 to n + 1 decimals: with n = 4 that is 1e-5 after scaling, which rounds to 0.
double round_entry(double x, long n) {
    if (x == 0) return round_to(1e-10, std::max(0L, n + 1));
    if (!std::isfinite(x)) return x;
    return round_value(x, n);
}

py::object np_float(double v) { return np().attr("float64")(v); }

// numpy.float64(lo), numpy.float64(hi): the scalar type read once, each
// scalar made by one vector call.
py::tuple np_float_pair(double lo, double hi) {
    py::object type = np().attr("float64");
    py::float_ values[] = {py::float_(lo), py::float_(hi)};
    py::tuple out(2);
    for (int i = 0; i < 2; ++i) {
        PyObject* arg = values[i].ptr();
        // The call returns a new reference, so it is taken over here without counting it again.
        out[i] = qv::steal_checked(PyObject_Vectorcall(type.ptr(), &arg, 1, nullptr));
    }
    return out;
}

// The bound added on each side of the range [min_, max_]. `is_int` tells
// the whole-number case apart, whose bound is an integer.
double bound_of(double max_, double min_, bool& is_int) {
    is_int = false;
    double distance = max_ - min_;
    // The normal case is a tenth of the range: 0 to 10 gives 1. A range of zero width would give
    // no widening, and a NaN range no usable number, so both fall through to rules based on the
    // value itself.
    if (distance != 0 && !std::isnan(distance)) return 0.1 * distance;
    if (std::fabs(min_) >= 1) {
        double t = std::trunc(max_ * 0.1);
        // Truncating an infinite value cannot give a whole number. This is reached when both ends
        // are the same infinity, whose difference is NaN.
        if (!std::isfinite(t)) qv::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
        is_int = true;
        t = std::fabs(t);
        // The floor of 1 keeps small values from getting a zero bound. A constant 5 truncates to 0
        // and gets 1, a constant 50 gets 5, and a constant -30 gets 3 through the absolute value.
        return t > 0 ? t : 1.0;
    }
    // A tenth of zero or NaN would be useless as a margin, hence the fixed 0.1. Other values of
    // magnitude below 1 get a tenth of themselves: a constant 0.5 gives 0.05.
    if (min_ == 0 || std::isnan(min_)) return 0.1;
    return std::fabs(0.1 * max_);
}

// Turns a bound into a number of decimals by its power of ten. Zero is answered before the
// logarithm is taken, and the negated test after it rejects NaN as well as negative bounds, since
// NaN compares false with everything.
long round_num_of(double bound, bool keep_original) {
    if (bound == 0) return 4;
    if (!(bound > 0))
        qv::raise(PyExc_ValueError, "a bound must be 0 or more to give a decimal count; got " +
                                        py::repr(py::float_(bound)).cast<std::string>());
    double l = std::log10(bound);
    if (l > 1) return 0;
    if (l > 0) return 1;
    // Reached for bounds of 1 or less. For 0.05 the logarithm is about -1.3, so k = 1 + 1 = 2; for
    // 0.00003 it is about -4.5, so k = 5, which is cut to 4 unless keep_original is set.
    long k = static_cast<long>(std::trunc(-l)) + 1;
    return keep_original ? k : std::min(4L, k);
}

using FloatArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The values of `x` as 64-bit floats: a list becomes an array first, and
// the value's own float conversion is used. nullopt when that fails.
std::optional<FloatArray> as_floats(py::object x) {
    // A plain float64 array is its own values, read in place; a list of
    // floats (numpy's float64 scalars are floats) holds them as they are.
    // Either way the same values as through the copies below.
    PyObject* p = x.ptr();
    py::object numpy = np();
    // The array returned on this path can share its memory with the caller's, so code that uses
    // the result of as_floats must only read it.
    if (vistrel::plot::numeric_arrays::exact_ndarray(x) &&
        py::reinterpret_borrow<py::array>(x).dtype().is(py::dtype::of<double>()))
        return FloatArray(x);
    if (PyList_CheckExact(p)) {
        const Py_ssize_t n = PyList_GET_SIZE(p);
        py::object scalar = numpy.attr("float64");
        bool floats = true;
        for (Py_ssize_t i = 0; floats && i < n; ++i) {
            PyObject* v = PyList_GET_ITEM(p, i);
            // Only exact floats and numpy float64 scalars qualify; the first entry of another type
            // ends the scan and sends the whole list through numpy. An empty list passes and
            // yields an array of size 0.
            floats = PyFloat_CheckExact(v) || Py_TYPE(v) == reinterpret_cast<PyTypeObject*>(scalar.ptr());
        }
        if (floats) {
            FloatArray out(n);
            double* d = out.mutable_data();
            for (Py_ssize_t i = 0; i < n; ++i) d[i] = PyFloat_AS_DOUBLE(PyList_GET_ITEM(p, i));
            return out;
        }
    }
    // The general route for other arrays, mixed lists and objects with an astype method. A Python
    // error on the way, such as a text that is no number or a tuple without astype, is taken as
    // "not numbers" and does not reach the caller.
    try {
        if (PyList_Check(x.ptr())) x = np().attr("array")(x);
        py::object converted = x.attr("astype")(np().attr("float64"));
        return FloatArray(np().attr("asarray")(converted, "dtype"_a = np().attr("float64")));
    } catch (py::error_already_set&) {
        return std::nullopt;
    }
}

// The largest and the smallest entry, NaN ignored; false when no entry
// is a number.
bool nan_extremes(const FloatArray& values, double& max_, double& min_) {
    // FloatArray guarantees contiguous C-ordered storage, so one flat index covers arrays of
    // several dimensions too.
    const double* p = values.data();
    bool any = false;
    for (py::ssize_t i = 0; i < values.size(); ++i) {
        double v = p[i];
        if (std::isnan(v)) continue;
        // The first number seeds both extremes, so the starting values of max_ and min_ never
        // enter the comparison. If there is no number they stay untouched, which auto_round_num
        // relies on.
        if (!any) {
            max_ = min_ = v;
            any = true;
        } else {
            max_ = std::max(max_, v);
            min_ = std::min(min_, v);
        }
    }
    return any;
}

// Accepts integers and objects with __index__, such as numpy integers. A float is refused even
// when it is whole, so 4.0 raises TypeError instead of being truncated without notice.
long as_count(py::handle n, const char* what) {
    if (!PyLong_Check(n.ptr()) && !PyObject_HasAttrString(n.ptr(), "__index__"))
        qv::raise(PyExc_TypeError,
                  std::string(what) + " must be a whole number of decimals; got a " + type_name(n) + ".");
    return py::int_(py::reinterpret_borrow<py::object>(n)).cast<long>();
}

// Chooses the rounding by the kind of input: single numbers through round_scalar, float arrays and
// object arrays entry by entry through round_entry, everything else unchanged. None and text
// return before n is checked, so an unsuitable n raises only when there is something to round.
py::object auto_round(py::object x, py::handle n_obj) {
    if (x.is_none() || PyUnicode_Check(x.ptr())) return x;
    long n = as_count(n_obj, "n");
    py::handle numpy = qv::import("numpy");
    // Any single number (a float, an integer, a numeric-library scalar).
    bool scalar = PyFloat_Check(x.ptr()) || PyLong_Check(x.ptr()) || py::isinstance(x, numpy.attr("number")) ||
                  py::isinstance(x, numpy.attr("bool_"));
    // Integers and booleans also come back as numpy float64, so 3 becomes 3.0. This differs from
    // integer arrays, which keep their type.
    if (scalar) return np_float(round_scalar(py::float_(x).cast<double>(), n));
    py::object arr = np().attr("array")(x);  // a new array: the input is never changed
    std::string kind = py::str(arr.attr("dtype").attr("kind"));
    if (kind == "f") {
        // The rounding runs in 64-bit floats on a copy, and the result is cast back to the type of
        // the input, so a float32 array stays float32.
        FloatArray values(arr.attr("astype")(np().attr("float64")));
        double* p = values.mutable_data();
        for (py::ssize_t i = 0; i < values.size(); ++i) p[i] = round_entry(p[i], n);
        return values.attr("astype")(arr.attr("dtype"));
    }
    // Lists that mix numbers and None arrive here as object arrays: [1.26, None] with n = 1 gives
    // [1.3, None]. A list that mixes numbers with text usually becomes a text array in numpy and
    // is returned below without rounding.
    if (kind == "O") {
        py::object flat = arr.attr("reshape")(-1);
        for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(py::len(flat)); ++i) {
            py::object v = flat[py::int_(i)];
            if (v.is_none() || PyUnicode_Check(v.ptr())) continue;
            flat[py::int_(i)] = np_float(round_entry(py::float_(v).cast<double>(), n));
        }
        return arr;
    }
    // Integers and booleans keep their values; texts are left as they are.
    return arr;
}

// Works in a fixed order: extremes, optional zero, bound, decimals, widening, rounding. For data
// from 2 to 12 the bound is 1, which calls for one decimal, and the limits are 1.0 and 13.0.
py::object auto_lim(py::object x, py::object round_num, bool from_zero) {
    auto values = as_floats(std::move(x));
    if (!values) return py::make_tuple(py::none(), py::none());
    double max_ = 0, min_ = 0;
    // No number at all (an empty or all-NaN input): no limits, so the
    // chart library scales the axis itself.
    if (!nan_extremes(*values, max_, min_)) return py::make_tuple(py::none(), py::none());
    // Must come before the bound is computed, so that the widening reflects the enlarged range:
    // data from 20 to 50 become 0 to 50, the bound 5, and the limits -5 and 55.
    if (from_zero) min_ = std::min(0.0, min_);
    bool is_int = false;
    double bound = bound_of(max_, min_, is_int);
    long n = round_num.is_none() ? round_num_of(bound, false) : as_count(round_num, "round_num");
    max_ += bound;
    min_ -= bound;
    double lo = round_scalar(min_, n), hi = round_scalar(max_, n);
    // Coarse rounding can make both ends coincide, which would leave an axis of no width. Data
    // from 1.0 to 1.2 with round_num = 0 widen to 0.98 and 1.22, and both round to 1; one more
    // decimal gives 1.0 and 1.2. The test on n ends the search if more decimals do not help.
    while (lo == hi) {
        ++n;
        lo = round_scalar(min_, n);
        hi = round_scalar(max_, n);
        if (n > 10) break;
    }
    if (from_zero) lo = std::min(lo, 0.0);
    return np_float_pair(lo, hi);
}

// The number written before the first "%" of a layout text, as a float.
double percent_float(py::handle value, const char* what) {
    if (!PyUnicode_Check(value.ptr()))
        qv::raise(PyExc_TypeError, std::string(what) + " must be a percentage text such as '10%'; got a " +
                                       type_name(value) + " (" + py::repr(value).cast<std::string>() + ").");
    std::string s = py::str(value);
    // Without a "%" find returns npos and the whole text is kept, so "10" is read like "10%". Text
    // after the first "%" is ignored.
    std::string head = s.substr(0, s.find('%'));
    PyObject* f = PyFloat_FromString(py::str(head).ptr());
    if (!f) {
        std::string message = std::string(what) + " must be a number followed by '%', such as '10%'; got " +
                              py::repr(value).cast<std::string>() + ".";
        // raise_from keeps the conversion error as the cause of the clearer message; the throw
        // then carries the pending Python error out through C++.
        py::raise_from(PyExc_ValueError, message.c_str());
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::float_>(f).cast<double>();
}

// The same, truncated toward zero to an integer.
long percent_int(py::handle value, const char* what) {
    double v = percent_float(value, what);
    // Float parsing accepts "nan" and "inf", which have no integer value, so they must be stopped
    // before the cast. Finite values lose their fraction: "12.9%" gives 12 and "-3.7%" gives -3.
    if (!std::isfinite(v))
        qv::raise(PyExc_ValueError,
                  std::string(what) + " must be a finite percentage; got " + py::repr(value).cast<std::string>() + ".");
    return static_cast<long>(std::trunc(v));
}

py::str percent_text(long v) { return py::str(std::to_string(v) + "%"); }

// The value an object holds among its own stored attributes.
py::object own_attribute(py::handle obj, py::handle name) {
    // Only the instance's own dictionary is searched, so a class attribute or a property of that
    // name counts as absent and raises KeyError.
    py::dict attrs = qv::instance_dict(obj);
    if (!attrs.contains(name)) throw py::key_error(py::str(name).cast<std::string>());
    return attrs[name];
}

// A grid may be a mapping or a settings object. Having a keys attribute marks a mapping, read by
// item; anything else is read from its stored attributes.
py::object edge_of(py::handle grid, py::handle position) {
    if (PyDict_Check(grid.ptr()) || PyObject_HasAttrString(grid.ptr(), "keys"))
        return py::reinterpret_borrow<py::object>(grid)[position];
    return own_attribute(grid, position);
}

// Reads the margin inside a try block, so that a missing grid, an empty list or an unreadable cell
// ends in the configured default. The two handlers are both needed: one takes errors raised in
// Python, the other C++ exceptions such as the empty-list error below and the KeyError from
// own_attribute.
py::object calculate_gridrelated_margin(py::handle ax, py::handle pos, py::handle title) {
    py::object margin;
    try {
        py::object grid = ax.attr("grid");
        if (PyList_Check(grid.ptr())) {
            py::list cells = py::reinterpret_borrow<py::list>(grid);
            if (py::len(cells) == 0) throw py::value_error("no grid cells");
            long smallest = 0;
            bool first = true;
            for (auto cell : cells) {
                long v = percent_int(py::reinterpret_borrow<py::object>(cell)[pos], "a grid margin");
                // The flag first lets the first cell set the minimum, since the initial 0 would
                // otherwise beat every positive margin.
                if (first || v < smallest) smallest = v;
                first = false;
            }
            margin = percent_text(smallest);
        } else {
            margin = own_attribute(grid, pos);
        }
    } catch (py::error_already_set&) {
        margin = qv::import_from("vistrel.plot.config", "DEFAULT_MARGIN_WIDTH");
    } catch (std::exception&) {
        margin = qv::import_from("vistrel.plot.config", "DEFAULT_MARGIN_WIDTH");
    }
    // Adding the point needs a whole number, so a fraction is dropped first: "10%" becomes "11%"
    // and "12.5%" becomes "13%". This stands outside the try block, so a margin that is no
    // percentage raises here; without a title it is returned as it is.
    if (!title.is_none()) margin = percent_text(percent_int(margin, "the grid margin") + 1);
    return margin;
}

py::object get_ax_grid_property(py::handle grid, py::handle position) {
    // A single grid is wrapped in a list so that one loop serves both forms.
    py::list grids;
    if (PyList_Check(grid.ptr()))
        grids = py::reinterpret_borrow<py::list>(grid);
    else
        grids.append(grid);
    long smallest = 0;
    bool any = false;
    for (auto g : grids) {
        py::object v = edge_of(g, position);
        // An "auto" edge leaves its place to the chart library and takes
        // no part in the smallest value.
        if (equals(v, "auto")) continue;
        long n = percent_int(v, "a grid edge");
        if (!any || n < smallest) smallest = n;
        any = true;
    }
    // Also the answer for an empty list, as no edge gave a number. Otherwise fractions are cut
    // before comparing: "10%", "auto" and "8.9%" give "8%".
    if (!any) return py::str("auto");
    return percent_text(smallest);
}

// Maps a position within the plot grid to one within the chart. With left "50%", both grid edges
// "10%" and containlabel set, the left edge counts as 15, the plot width is 100 - 15 - 10 = 75,
// and the result is 75 / 2 + 15, written "52.5%".
py::object get_relative_left(py::handle left, py::handle grid_left, py::handle grid_right, bool containlabel) {
    long gl = equals(grid_left, "auto") ? 0 : percent_int(grid_left, "grid_left");
    // The five extra points are added even when the left edge is "auto" and counts as 0, and they
    // also narrow the plot width used below.
    if (containlabel) gl += 5;
    long gr = equals(grid_right, "auto") ? 0 : percent_int(grid_right, "grid_right");
    long l = equals(left, "auto") ? 50 : percent_int(left, "left");
    double p;
    // Zero needs its own branch because the general formula divides 100 by l.
    if (l == 0) {
        // A component at the chart's left edge stays at the grid's edge.
        p = static_cast<double>(gl);
    } else {
        double q = 100.0 / static_cast<double>(l);
        p = static_cast<double>(100 - gl - gr) / q + static_cast<double>(gl);
    }
    // The text is the full repr of a float, so a whole result reads "15.0%", and reordering the
    // arithmetic above could change its last digits.
    return py::str(py::repr(py::float_(p)).cast<std::string>() + "%");
}

double margin_number(py::handle v, const char* what) {
    if (PyUnicode_Check(v.ptr())) {
        std::string s = py::str(v);
        py::object head = py::str(s.substr(0, s.find('%')));
        // Text is parsed as a whole number, so "10%" gives 10 while "10.5%" raises ValueError. A
        // margin passed as a number takes the float conversion at the end and may have a fraction.
        PyObject* n = PyNumber_Long(head.ptr());
        if (!n) {
            std::string message = std::string(what) +
                                  " must be a whole number or a whole percentage such as '10%'; "
                                  "got " +
                                  py::repr(v).cast<std::string>() + ".";
            py::raise_from(PyExc_ValueError, message.c_str());
            throw py::error_already_set();
        }
        return py::reinterpret_steal<py::int_>(n).cast<double>();
    }
    return py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>();
}

// Merges in two passes over the records that are not ignored: the first collects limits and
// categories, the second overlays the records to fill in the remaining keys. The collected values
// then replace lim and data. The input records are only read; the result is a new dictionary.
py::object combine_axis(py::handle records) {
    py::list new_lim, new_data;
    bool category = false;
    py::list kept;
    for (auto rec : records) {
        if (contains(rec, "ignored") && truthy(py::reinterpret_borrow<py::object>(rec)[py::str("ignored")])) continue;
        kept.append(rec);
    }
    for (auto rec_h : kept) {
        py::object rec = py::reinterpret_borrow<py::object>(rec_h);
        if (contains(rec, "lim")) {
            py::object lim = rec[py::str("lim")];
            py::object lo = lim[py::int_(0)], hi = lim[py::int_(1)];
            py::object trim = py::int_(0);
            // Undoes the widening done by auto_lim. A tenth of the range on each side makes the
            // limits 1.2 times as wide as the data, so a twelfth of them is one side's share:
            // limits -1 and 11 give trim 1 and the data range 0 to 10. Without this, margins would
            // be added twice.
            if (!lo.is_none() && !hi.is_none()) trim = (hi - lo) / py::int_(12);
            // With one end None the width is unknown, trim stays 0 and the known end is used as it
            // is.
            if (!lo.is_none()) new_lim.append(lo + trim);
            if (!hi.is_none()) new_lim.append(hi - trim);
        }
        if (contains(rec, "axis_type") && equals(rec[py::str("axis_type")], "category")) {
            category = true;
            // A record whose data is None names no categories.
            if (contains(rec, "data") && !rec[py::str("data")].is_none())
                for (auto v : rec[py::str("data")]) new_data.append(v);
        }
    }
    // Later records overwrite earlier ones key by key, so for keys not treated below the last kept
    // record that has them decides.
    py::dict merged;
    for (auto rec : kept)
        if (PyDict_Update(merged.ptr(), rec.ptr()) < 0) {
            // A mapping that is no dict: copy its items one by one.
            PyErr_Clear();
            // The error from the failed update must be cleared before this call, since Python code
            // must not run with an exception pending.
            py::object items = py::reinterpret_borrow<py::object>(rec).attr("items")();
            for (auto kv : items)
                merged[py::reinterpret_borrow<py::tuple>(kv)[0]] = py::reinterpret_borrow<py::tuple>(kv)[1];
        }
    if (py::len(new_lim) > 0) {
        // The collected ends act as the data of a new range. Records of -1 to 11 and 4 to 16 trim
        // to 0 to 10 and 5 to 15; together they span 0 to 15, and the bound 1.5 gives -1.5 and
        // 16.5.
        if (!equals(merged[py::str("axis_type")], "category"))
            merged["lim"] = auto_lim(new_lim, py::int_(4), false);
        else
            merged["lim"] = py::none();
    }
    if (category) {
        // One category record is enough to make the merged axis a category axis, whatever type the
        // later records carried.
        merged["axis_type"] = py::str("category");
        // Categories ["a", "b"] and ["b", "c"] merge to ["a", "b", "c"]. Because numpy gives the
        // array one common type, a number beside a text comes out as text.
        if (py::len(new_data) > 0) {
            // Through the numeric library: nested lists flattened, one
            // common element type; repeated values keep their first place.
            py::object flat = np().attr("array")(new_data).attr("ravel")().attr("tolist")();
            py::object unique = qv::import("builtins").attr("dict").attr("fromkeys")(flat);
            merged["data"] = py::list(unique);
        }
    }
    return merged;
}

}  // namespace

// Exposes the helpers above to Python. The lambdas look arguments up by the names in the signature
// text, so a parameter has to be renamed in both places.
QV_MODULE("vistrel.plot.utils") {
    m.doc("Value-axis limits, decimal counts and rounding, axis merging and layout metrics of the charts.");

    m.def(
        "auto_bound", "max_, min_",
        [](qv::Args& a) -> py::object {
            bool is_int = false;
            double b = bound_of(py::float_(a["max_"]).cast<double>(), py::float_(a["min_"]).cast<double>(), is_int);
            // The Python type follows the rule that was used: auto_bound(5, 5) returns the integer
            // 1, auto_bound(10, 0) the float 1.0.
            if (is_int) return py::int_(static_cast<long long>(b));
            return py::float_(b);
        },
        "The amount by which the range [min_, max_] is widened on each side: a tenth of the range, or, for\n"
        "a range of one value, a tenth of that value (at least 1 for values of magnitude 1 or more, 0.1 for\n"
        "zero or NaN).");

    m.def(
        "auto_round_num_by_bound", "bound, keep_original=False",
        [](qv::Args& a) { return round_num_of(py::float_(a["bound"]).cast<double>(), truthy(a["keep_original"])); },
        "The number of decimals that shows a bound: 4 for 0, 0 above 10, 1 above 1, else one more than the\n"
        "leading zeros of the bound (at most 4 unless keep_original).");

    m.def(
        "auto_round", "x, n", [](qv::Args& a) { return auto_round(a["x"], a["n"]); },
        "Round a number, a list or an array for display: magnitudes of 1 or more keep n decimals, smaller\n"
        "values n significant digits. Texts and None come back unchanged, lists and arrays as a new array.");

    m.def(
        "auto_round_num", "x, keep_original=False",
        [](qv::Args& a) -> py::object {
            auto values = as_floats(a["x"]);
            if (!values) return py::none();
            // No number at all (every value NaN) spreads as NaN, whose bound is
            // 0.1; an empty input keeps numpy's error for a reduction of nothing.
            double max_ = std::nan(""), min_ = std::nan("");
            if (values->size() == 0) {
                py::object arr = py::reinterpret_borrow<py::object>(values->ptr());
                max_ = np().attr("nanmax")(arr).cast<double>();
            }
            // The return value can be ignored, because without any number both extremes keep their
            // NaN. The bound is then 0.1, which calls for 2 decimals.
            nan_extremes(*values, max_, min_);
            bool is_int = false;
            return py::int_(round_num_of(bound_of(max_, min_, is_int), truthy(a["keep_original"])));
        },
        "The number of decimals to show for a set of values, from the spread of its NaN-ignoring extremes;\n"
        "None when the values are not numbers.");

    m.def(
        "auto_lim", "x, round_num=None, from_zero=False",
        [](qv::Args& a) { return auto_lim(a["x"], a["round_num"], truthy(a["from_zero"])); },
        "Limits (lower, upper) of a value axis: the NaN-ignoring range widened by its bound on each side\n"
        "and rounded to round_num decimals (chosen from the bound when None), with more decimals while the\n"
        "two ends are equal. from_zero keeps 0 inside. (None, None) when the values are not numbers or\n"
        "there is no number among them.");

    m.def(
        "get_integer_length", "x",
        [](qv::Args& a) {
            std::string s = py::str(a["x"]);
            std::string head = s.substr(0, s.find('.'));
            long n = static_cast<long>(head.size());
            // The sign is part of head and has to be taken off: -12.5 gives "-12", three
            // characters, and the result 2. Text without a point is counted whole.
            if (head.find('-') != std::string::npos) --n;
            return n;
        },
        "The number of characters before the point in the text form of x, a minus sign not counted.");

    m.def(
        "get_decimal_length", "x",
        [](qv::Args& a) {
            std::string s = py::str(a["x"]);
            std::size_t dot = s.rfind('.');
            // An integer such as 3 has no point and gives 0, while the float 3.0 is written "3.0"
            // and gives 1.
            if (dot == std::string::npos) return 0L;
            return static_cast<long>(s.size() - dot - 1);
        },
        "The number of characters after the last point in the text form of x (0 without a point).");

    m.def(
        "combine_axis", "axis_dict_list", [](qv::Args& a) { return combine_axis(a["axis_dict_list"]); },
        "Merge the axis records of several series on one dimension into one mapping: records marked\n"
        "ignored take no part; a category record makes the axis a category axis with the union of the\n"
        "categories; the limits join the data ranges of the records and are widened and rounded once more.");

    m.def(
        "calculate_gridrelated_margin", "ax, pos, title=None",
        [](qv::Args& a) { return calculate_gridrelated_margin(a["ax"], a["pos"], a["title"]); },
        "The margin of the figure's grid on side pos (the smallest over a list of grid cells), one point more\n"
        "with a title; DEFAULT_MARGIN_WIDTH when the grid gives none.");

    m.def(
        "get_ax_grid_property", "grid, position",
        [](qv::Args& a) { return get_ax_grid_property(a["grid"], a["position"]); },
        "The smallest margin at edge position over a grid or a list of grids, as a percentage text; \"auto\"\n"
        "edges take no part (\"auto\" when every edge is).");

    m.def(
        "get_relative_left", "left, grid_left, grid_right, containlabel=True",
        [](qv::Args& a) {
            return get_relative_left(a["left"], a["grid_left"], a["grid_right"], truthy(a["containlabel"]));
        },
        "The left position, as a percentage of the chart, of a component placed at `left` percent of the\n"
        "plot grid's width.");

    m.def(
        "get_itemheight", "height, top=10, bottom=10, with_title=False",
        [](qv::Args& a) {
            double top = margin_number(a["top"], "top"), bottom = margin_number(a["bottom"], "bottom");
            double height = py::float_(a["height"]).cast<double>();
            // With the default margins a height of 400 gives 80 / 100 * 400 = 320, or 300 with a
            // title. The title's share is fixed in pixels and does not scale with the height.
            double h = (100 - (top + bottom)) / 100 * height;
            return truthy(a["with_title"]) ? h - 20 : h;
        },
        "The drawable height in pixels of a chart area of `height` pixels between its top and bottom\n"
        "margins (percent), 20 pixels less with a title.");
}

}  // namespace vistrel::plot::utils
