// The single-column steps of the feature-matrix cleaning: continuous
// conversion, category discovery and encoding, the densification of object
// columns, pandas categorical codes and the type dispatch that returns a
// typed column (feature type, values, categories, bad). Included by
// _clean_x.cpp only; `self` is that module.
#pragma once

#include "cleaning_module.hpp"

#include <cmath>
#include <functional>

namespace quorvel::models::gaminet::interaction_screening::columns {

namespace {

// Turns one raw column of a feature matrix into numbers: either float64 values, or integer codes
// from 1 with a dictionary from label to code, 0 being kept for missing rows. process_ndarray
// picks the route from the requested feature type; the pandas functions take columns that already
// carry codes. On the array route a column holds only its present rows, and nonmissings, when not
// None, is the full-length mask saying where they belong, so results are spread over it near the
// end. Entries that cannot be used come back in a separate object array that is None elsewhere.
constexpr CleaningModule self{{"quorvel.models.gaminet.interaction_screening._clean_x"}};

bool is_ignore(py::handle feature_type) { return qv::equals(feature_type, "ignore"); }
bool is_text(py::handle v) { return py::isinstance<py::str>(v); }
bool equals_any(py::handle v, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (qv::equals(v, n)) return true;
    return false;
}

py::object float64_type() { return np_type("float64"); }
py::object object_type() { return np_type("object_"); }

// ---- spreading over the caller's rows --------------------------------------

// A new array of len(nonmissings) filled with `fill`, the values written, in
// order, where nonmissings is true.
py::object spread(py::handle values, py::handle nonmissings, py::handle fill, py::handle dtype) {
    // The number of true flags has to equal len(values), because np.place repeats a shorter source
    // and ignores the tail of a longer one without an error. Values [7, 9] with flags [true,
    // false, true] and fill 0 give [7, 0, 9].
    py::object out = np().attr("full")(py::len(nonmissings), fill, dtype);
    np().attr("place")(out, nonmissings, values);
    return out;
}
py::object spread_floats(py::handle values, py::handle nonmissings) {
    return spread(values, nonmissings, np().attr("nan"), float64_type());
}
// Zero can stand for a missing row because discovered codes and listed ordinal positions both
// start at 1.
py::object spread_codes(py::handle values, py::handle nonmissings) {
    return spread(values, nonmissings, py::int_(0), np_type("int64"));
}
py::object spread_objects(py::handle values, py::handle nonmissings) {
    return spread(values, nonmissings, py::none(), object_type());
}

// Two removals over one column as one mask: the rows `first` kept take, in
// order, the flags of `second` (a new array; neither argument is written).
py::object merge_masks(py::handle first, py::handle second) {
    // `second` has one flag for each row that `first` keeps. With first [T, F, T, T] and second
    // [T, F, T] the result is [T, F, F, T]: a row already dropped stays dropped, since only the
    // true places are rewritten.
    py::object merged = first.attr("copy")();
    np().attr("place")(merged, merged, second);
    return merged;
}

// ---- continuous conversion --------------------------------------------------

// Entry by entry: an entry that numpy cannot read as a number (directly, or
// through its text when the direct conversion is a TypeError) stays 0.0 and
// is recorded in `bad`.
std::pair<py::object, py::object> convert_items(py::handle X_col) {
    // The slow path of process_continuous, taken once the conversion of the whole column has
    // failed, to find out which entries are to blame. Both results have the length of X_col, not
    // of the caller's rows.
    py::ssize_t n = py::len(X_col);
    py::object bad = np().attr("full")(n, py::none(), object_type());
    py::object floats = np().attr("zeros")(n, float64_type());
    bool any_bad = false;
    for (py::ssize_t idx = 0; idx < n; ++idx) {
        // A slice of length one is still an array, so astype applies numpy's own conversion to it;
        // plain indexing would hand back the bare item.
        py::object one = X_col[py::slice(idx, idx + 1, 1)];
        py::int_ at(idx);
        try {
            floats[at] = one.attr("astype")(float64_type())[py::int_(0)];
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_TypeError)) {
                // An item refused because of its type may still print as a number, so its text
                // gets one try. If that fails too, the text is recorded rather than the item.
                py::object as_text = one.attr("astype")(np_type("str_"));
                try {
                    floats[at] = as_text.attr("astype")(float64_type())[py::int_(0)];
                } catch (py::error_already_set& e2) {
                    // Only text that is no number marks the entry as bad; another kind of error
                    // ends the conversion.
                    if (!e2.matches(PyExc_ValueError)) throw;
                    bad[at] = as_text[py::int_(0)];
                    any_bad = true;
                }
            } else if (e.matches(PyExc_ValueError)) {
                // The item itself is recorded here, since its type could be converted and only its
                // value could not, as with "abc".
                bad[at] = one[py::int_(0)];
                any_bad = true;
            } else {
                throw;
            }
        }
    }
    // None in place of an array full of None tells the caller that nothing was bad, so it need not
    // scan the array.
    return {floats, any_bad ? bad : py::object(py::none())};
}

// Takes the present rows and returns (floats, bad) over the caller's rows. For the values ["1.5",
// "abc"] and the mask [T, F, T] the floats are [1.5, NaN, 0.0] and bad is [None, None, "abc"]. The
// 0.0 of a bad entry can be told from a real zero only by looking at bad.
py::tuple process_continuous(py::handle X_col, py::handle nonmissings) {
    py::object type = scalar_type(X_col);
    if (derives_from_np(type, "floating")) {
        // A masked floating column comes with its mask: its values are
        // spread back over the caller's rows like any other column's.
        py::object floats = astype(X_col, float64_type());
        if (!nonmissings.is_none()) floats = spread_floats(floats, nonmissings);
        return py::make_tuple(floats, py::none());
    }
    if (derives_from_np(type, "integer") || type.is(np_type("bool_"))) {
        py::object floats = X_col.attr("astype")(float64_type());
        if (!nonmissings.is_none()) floats = spread_floats(floats, nonmissings);
        return py::make_tuple(floats, py::none());
    }
    py::object floats, bad = py::none();
    // The whole column is tried in one numpy call, and the loop over single entries runs only when
    // that fails.
    try {
        floats = X_col.attr("astype")(float64_type());
    } catch (py::error_already_set& e) {
        // These two errors point to an entry that is not a number. Others, such as the
        // OverflowError of a Python int too large for a float, are passed on.
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        std::tie(floats, bad) = convert_items(X_col);
    }
    if (!nonmissings.is_none()) {
        floats = spread_floats(floats, nonmissings);
        // Missing rows get None, so they are not reported as bad.
        if (!bad.is_none()) bad = spread_objects(bad, nonmissings);
    }
    return py::make_tuple(floats, bad);
}

// ---- object column densification --------------------------------------------

py::object builtin(const char* name) { return qv::import("builtins").attr(name); }

// The exact item types of an object vector, in first-seen order, read from
// the array's item pointers in one pass.
std::vector<py::object> item_types(py::handle X_col) {
    // X_col has to be a one-dimensional array of dtype object: the cast does not check it, and the
    // loop reads each slot as a PyObject pointer. The stride is in bytes, which keeps the walk
    // right for views that skip or reverse elements.
    py::array arr = py::reinterpret_borrow<py::array>(X_col);
    const char* base = static_cast<const char*>(arr.data());
    py::ssize_t n = arr.shape(0), stride = arr.strides(0);
    std::vector<PyTypeObject*> seen;
    for (py::ssize_t i = 0; i < n; ++i) {
        PyObject* item = *reinterpret_cast<PyObject* const*>(base + i * stride);
        // A null slot counts as None, which is also how numpy reads one back.
        PyTypeObject* t = item ? Py_TYPE(item) : Py_TYPE(Py_None);
        // Types are compared by identity, so bool is not taken for int, nor a subclass for its
        // base.
        if (std::find(seen.begin(), seen.end(), t) == seen.end()) seen.push_back(t);
    }
    std::vector<py::object> out;
    // The raw pointers collected above become owning references here, so the types stay alive
    // independently of the column's items.
    for (PyTypeObject* t : seen) out.push_back(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(t)));
    return out;
}

// The working set of item types: all-of tests over what is left, and the
// removal of the narrower types each later target can hold.
struct TypeSet {
    // integer_target and float_target remove entries as they go, so the list no longer describes
    // the column once either has run.
    std::vector<py::object> types;

    // True for an empty set. An object column without items therefore passes the integer test and
    // the first unsigned one, and ends up as uint8.
    template <class Test>
    bool all(Test&& test) const {
        for (const py::object& t : types)
            if (!test(t)) return false;
        return true;
    }
    bool all_np(std::initializer_list<const char*> names) const {
        return all([&](const py::object& t) {
            for (const char* n : names)
                if (t.is(np_type(n))) return true;
            return false;
        });
    }
    // Used after a narrower target has failed, so that the next test concerns only types which
    // that earlier target did not cover.
    void remove_np(std::initializer_list<const char*> names) {
        for (const char* n : names) {
            py::object target = np_type(n);
            types.erase(std::remove_if(types.begin(), types.end(), [&](const py::object& t) { return t.is(target); }),
                        types.end());
        }
    }
};

// Walks from narrow to wide and returns the first dtype that holds the types present. For int8
// with uint8 the int8 test fails, int8 is removed, and the remaining uint8 passes at int16.
// Testing a wider target before removing the narrower types would reject such mixes.
const char* integer_target(TypeSet& set) {
    if (set.all([](const py::object& t) { return derives_from_np(t, "unsignedinteger"); })) {
        if (set.all_np({"uint8"})) return "uint8";
        set.remove_np({"uint8"});
        if (set.all_np({"uint16"})) return "uint16";
        set.remove_np({"uint16"});
        if (set.all_np({"uint32"})) return "uint32";
        return "uint64";
    }
    if (set.all_np({"int8"})) return "int8";
    set.remove_np({"int8"});
    if (set.all_np({"uint8", "int16"})) return "int16";
    set.remove_np({"uint8", "int16"});
    if (set.all_np({"uint16", "int32"})) return "int32";
    // Reached by the built-in int, and by uint32 or uint64 mixed with signed types. Values may not
    // fit, which densify_object_ndarray deals with.
    return "int64";
}

// float16 with float32 gives float32. A built-in float matches neither name, so its presence leads
// to float64, as does a numpy float wider than that.
const char* float_target(TypeSet& set) {
    if (set.all_np({"float16"})) return "float16";
    set.remove_np({"float16"});
    if (set.all_np({"float32"})) return "float32";
    return "float64";
}

bool is_float_item_type(py::handle t) { return t.is(builtin("float")) || derives_from_np(t, "floating"); }

// The screening of one item type of a mixed column; refuses a type that
// cannot become text and returns whether its items are widened to float64
// before the text conversion.
bool screen_type(const py::object& t) {
    // These types are accepted by identity before the tests below, which they would fail: str is
    // iterable, and int and bool inherit the __str__ of object.
    if (t.is(builtin("int")) || t.is(builtin("str")) || t.is(builtin("bool"))) return false;
    if (t.is(builtin("float"))) return true;
    py::object disallowed = self.global("_disallowed_types");
    bool numpy_scalar = derives_from_np(t, "generic");
    // numpy's complex and void scalars are refused like the built-in complex
    // rather than becoming text.
    if (numpy_scalar && qv::contains(disallowed, t))
        self.refuse(PyExc_TypeError, "X contains the disallowed type " + text(t));
    // numpy scalars leave before the iterable tests, because numpy's string scalar is iterable and
    // yet has a usable text. float64 asks for no widening, as it already prints at that precision.
    if (numpy_scalar) return !t.is(np_type("float64")) && derives_from_np(t, "floating");
    if (qv::contains(disallowed, t)) self.refuse(PyExc_TypeError, "X contains the disallowed type " + text(t));
    // Only str itself was let through above, so a subclass of str that is not a numpy scalar is
    // refused here as iterable.
    if (py::hasattr(t, "__iter__") || py::hasattr(t, "__getitem__"))
        self.refuse(PyExc_TypeError, "X contains the disallowed iterable type " + text(t));
    if (py::hasattr(t, "__contains__")) self.refuse(PyExc_TypeError, "X contains the disallowed set type " + text(t));
    // A type that inherits __str__ hands out the very object that belongs to the base class, so an
    // identity test is enough. A type that defines only __repr__ is refused as well.
    py::object own_str = t.attr("__str__"), object_str = builtin("object").attr("__str__");
    if (own_str.is(object_str))
        self.refuse(PyExc_TypeError, "X contains the type " + text(t) + " which does not define a __str__ function");
    return false;
}

// A copy of the column whose floating items are float64 values, so that
// each prints with the digits of its float64 value.
py::object widen_floats(py::handle X_col) {
    // np.place writes into its target, so the caller's column has to be copied first. A float32 of
    // 0.1 prints as 0.1 by itself but as 0.10000000149011612 once widened, which is also the label
    // that labels_of gives it in a plain float32 column.
    py::object copy = X_col.attr("copy")();
    py::array arr = py::reinterpret_borrow<py::array>(copy);
    py::ssize_t n = arr.shape(0), stride = arr.strides(0);
    const char* base = static_cast<const char*>(arr.data());
    // The array starts uninitialised; the loop below has to set a flag for each row.
    py::array_t<bool> places(n);
    auto flags = places.mutable_unchecked<1>();
    py::object float_type = builtin("float"), floating = np_type("floating");
    for (py::ssize_t i = 0; i < n; ++i) {
        PyObject* item = *reinterpret_cast<PyObject* const*>(base + i * stride);
        PyObject* t = reinterpret_cast<PyObject*>(Py_TYPE(item));
        flags(i) = t == float_type.ptr() || derives_from(t, floating);
    }
    // The selected items come out in row order, the same order in which np.place puts them back.
    py::object selected = copy[places].attr("astype")(float64_type());
    np().attr("place")(copy, places, selected);
    return copy;
}

// Chooses one plain dtype from the exact item types: a column of one text or boolean type first,
// then integers, then floats, and text for the rest. True with 1 is such a rest, since bool is not
// int by identity, and becomes "True" and "1".
py::object densify_object_ndarray(py::handle X_col) {
    TypeSet set{item_types(X_col)};
    if (set.types.size() == 1) {
        if (set.types[0].is(builtin("str"))) return X_col.attr("astype")(np_type("str_"));
        if (set.types[0].is(builtin("bool"))) return X_col.attr("astype")(np_type("bool_"));
    }
    if (set.all([](const py::object& t) { return t.is(builtin("int")) || derives_from_np(t, "integer"); })) {
        const char* target = integer_target(set);
        // These targets were picked to hold the types found, so only int64 needs the overflow
        // handling below.
        if (std::string_view(target) != "int64") return X_col.attr("astype")(np_type(target));
        try {
            return X_col.attr("astype")(np_type("int64"));
        } catch (py::error_already_set& e) {
            // A Python int such as 2**63 does not fit in int64. The whole column then becomes
            // text, which keeps its digits.
            if (!e.matches(PyExc_OverflowError)) throw;
            return X_col.attr("astype")(np_type("str_"));
        }
    }
    if (set.all([](const py::object& t) { return is_float_item_type(t); }))
        return X_col.attr("astype")(np_type(float_target(set)));
    bool is_float_conversion = false;
    // There is no early exit, because screen_type also refuses types: stopping at the first float
    // would let a disallowed type later in the list through.
    for (const py::object& t : set.types)
        if (screen_type(t)) is_float_conversion = true;
    if (is_float_conversion) return widen_floats(X_col).attr("astype")(np_type("str_"));
    return X_col.attr("astype")(np_type("str_"));
}

// ---- category discovery and encoding -----------------------------------------

// NaN entries of a floating column become missing rows (merged with the
// caller's mask); an object column is densified to one plain dtype.
std::pair<py::object, py::object> drop_nans_or_densify(py::object X_col, py::object nonmissings) {
    // When nonmissings is not None it must have as many true flags as X_col has rows. The returned
    // pair keeps that rule, as rows removed here are cleared in the mask too.
    py::object type = scalar_type(X_col);
    if (derives_from_np(type, "floating")) {
        py::object missings = np().attr("isnan")(X_col);
        // Without a NaN both arguments stay as they came, so a mask of None remains None and no
        // spreading follows.
        if (qv::truthy(missings.attr("any")())) {
            py::object present = np().attr("logical_not")(missings);
            X_col = X_col[present];
            // For the values [1.0, NaN, 3.0] under the mask [T, F, T, T], present is [T, F, T] and
            // the new mask is [T, F, F, T].
            nonmissings = nonmissings.is_none() ? present : merge_masks(nonmissings, present);
        }
    } else if (type.is(object_type())) {
        X_col = densify_object_ndarray(X_col);
    }
    return {X_col, nonmissings};
}

// Labels of distinct values: a floating value as the text of its float64
// value, any other as numpy's text of it.
py::object labels_of(py::handle uniques) {
    // The text must equal what process_column_initial uses for its dictionary keys. If the two
    // drift apart, known values look unknown in encode_categorical_existing.
    if (derives_from_np(scalar_type(uniques), "floating"))
        return astype(uniques, float64_type()).attr("astype")(np_type("str_"));
    return astype(uniques, np_type("str_"));
}

std::vector<std::string> texts(py::handle labels) {
    std::vector<std::string> out;
    for (py::handle v : labels.attr("tolist")()) out.push_back(v.cast<std::string>());
    return out;
}

// Numbers compared with NaN (a label "nan" reads as one) last, so that the
// ordering stays a strict weak order.
bool number_less(double a, double b) {
    // With plain < a NaN would tie with 1 and with 2 although 1 < 2, and std::sort has undefined
    // behaviour on such an order. Here (3, NaN) is true, while (NaN, 3) and (NaN, NaN) are false.
    if (std::isnan(a) || std::isnan(b)) return !std::isnan(a) && std::isnan(b);
    return a < b;
}

// Category order of the distinct labels by the first rule that applies.
std::vector<std::size_t> category_order(const std::vector<std::string>& labels, const std::vector<std::int64_t>& counts,
                                        const std::optional<std::vector<double>>& numbers, py::handle processing) {
    // The result holds positions in labels, first category first; labels, counts and numbers run
    // in parallel.
    std::vector<std::size_t> order(labels.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Prevalence puts the higher count first and settles ties by number, or by text when there are
    // no numbers. Alphabetical looks at the text alone. Otherwise numbers decide if present: "9"
    // then comes before "10", while by text it would come after.
    bool prevalence = qv::equals(processing, "nominal_prevalence");
    bool alphabetical = qv::equals(processing, "nominal_alphabetical");
    auto by_number = [&](std::size_t a, std::size_t b) {
        double x = (*numbers)[a], y = (*numbers)[b];
        if (number_less(x, y)) return true;
        if (number_less(y, x)) return false;
        // Different texts can be the same number: "1" and "1.0" tie at 1.0, and the text puts "1"
        // first.
        return labels[a] < labels[b];
    };
    std::function<bool(std::size_t, std::size_t)> less;
    if (prevalence) {
        less = [&](std::size_t a, std::size_t b) {
            if (counts[a] != counts[b]) return counts[a] > counts[b];
            return numbers ? by_number(a, b) : labels[a] < labels[b];
        };
    } else if (!alphabetical && numbers) {
        less = by_number;
    } else {
        less = [&](std::size_t a, std::size_t b) { return labels[a] < labels[b]; };
    }
    std::sort(order.begin(), order.end(), less);
    return order;
}

py::object int64_array(const std::vector<std::int64_t>& values) {
    py::array_t<std::int64_t> out(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

std::vector<std::int64_t> int64_values(py::handle arr) {
    // Converts to contiguous int64 whatever integer type numpy counted in, so that the pointer
    // range below covers exactly the elements.
    py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> a =
        py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(arr);
    return std::vector<std::int64_t>(a.data(), a.data() + a.size());
}

// Works out what a column holds without a given dictionary. It returns (floats, None) for a
// continuous column and (codes, categories) otherwise, and callers tell the two apart by that
// None.
py::tuple process_column_initial(py::object X_col, py::object nonmissings, py::handle processing,
                                 py::handle min_unique_continuous) {
    std::tie(X_col, nonmissings) = drop_nans_or_densify(X_col, nonmissings);
    // indexes gives for each row the position of its value in uniques, so labels, floats and codes
    // are worked out on distinct values and carried back to the rows by one indexing.
    py::tuple found = np().attr("unique")(X_col, "return_inverse"_a = true, "return_counts"_a = true);
    py::object uniques = found[0], indexes = found[1], counts = found[2];
    py::object floats = py::none();
    if (derives_from_np(scalar_type(uniques), "floating")) {
        floats = astype(uniques, float64_type());
        uniques = floats.attr("astype")(np_type("str_"));
    } else {
        uniques = astype(uniques, np_type("str_"));
        try {
            // One label that does not parse leaves floats at None for the whole column, which
            // rules out both the continuous result and the ordering by number.
            floats = uniques.attr("astype")(float64_type());
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
        }
    }
    // Distinct values are counted on the floats, since several texts can be one number: "1", "1.0"
    // and "2" are three labels but two values, so a threshold of 3 is not reached and the column
    // becomes categories. A count equal to the threshold is enough for continuous, and a threshold
    // of None rules it out.
    if (!min_unique_continuous.is_none() && !floats.is_none() &&
        !qv::greater(min_unique_continuous, py::int_(py::len(np().attr("unique")(floats))))) {
        py::object values = floats[indexes];
        if (!nonmissings.is_none()) values = spread_floats(values, nonmissings);
        return py::make_tuple(values, py::none());
    }
    std::vector<std::string> labels = texts(uniques);
    std::optional<std::vector<double>> numbers;
    if (!floats.is_none()) numbers = floats.attr("tolist")().cast<std::vector<double>>();
    std::vector<std::size_t> order = category_order(labels, int64_values(counts), numbers, processing);
    py::dict categories;
    std::vector<std::int64_t> mapping(labels.size());
    // mapping is the reverse of order, from position in uniques to code. For the labels ["10",
    // "9"] by number, order is [1, 0], categories is {"9": 1, "10": 2} and mapping is [2, 1]. The
    // rows "9", "10" have indexes [1, 0] and so get the codes [1, 2].
    for (std::size_t code = 0; code < order.size(); ++code) {
        categories[py::str(labels[order[code]])] = py::int_(code + 1);
        mapping[order[code]] = static_cast<std::int64_t>(code + 1);
    }
    py::object encoded = int64_array(mapping)[indexes];
    if (!nonmissings.is_none()) encoded = spread_codes(encoded, nonmissings);
    return py::make_tuple(encoded, categories);
}

// Encodes with a given dictionary and returns (codes, bad). With {"a": 1, "b": 2}, the values
// ["b", "z"] and the mask [T, F, T], the codes are [2, 0, -1] and bad is [None, None, "z"]: 0
// means missing, -1 unknown.
py::tuple encode_categorical_existing(py::object X_col, py::object nonmissings, py::handle categories) {
    std::tie(X_col, nonmissings) = drop_nans_or_densify(X_col, nonmissings);
    py::tuple found = np().attr("unique")(X_col, "return_inverse"_a = true);
    py::object uniques = labels_of(found[0]), indexes = found[1];
    py::object get = categories.attr("get");
    std::vector<std::int64_t> codes;
    bool unknown = false;
    for (py::handle label : uniques.attr("tolist")()) {
        // The dictionary is asked per distinct label, not per row. As -1 marks an unknown label,
        // the dictionary's own codes must not be negative.
        codes.push_back(get(label, -1).cast<std::int64_t>());
        unknown = unknown || codes.back() < 0;
    }
    py::object encoded = int64_array(codes)[indexes];
    if (!unknown) {
        if (!nonmissings.is_none()) encoded = spread_codes(encoded, nonmissings);
        return py::make_tuple(encoded, py::none());
    }
    py::object negative = qv::rich_compare(encoded, py::int_(0), Py_LT);
    // Has to be taken before the spreading, while indexes and negative still have the length of
    // the present rows. It yields one label per unknown row, in row order.
    py::object unknown_labels = uniques[py::object(indexes[negative])];
    py::object bad;
    if (!nonmissings.is_none()) {
        encoded = spread_codes(encoded, nonmissings);
        bad = np().attr("full")(py::len(nonmissings), py::none(), object_type());
        // Missing rows hold 0 after the spreading, so the test for negative codes finds the same
        // unknown rows in the same order and the labels line up.
        np().attr("place")(bad, qv::rich_compare(encoded, py::int_(0), Py_LT), unknown_labels);
    } else {
        bad = np().attr("full")(py::len(encoded), py::none(), object_type());
        np().attr("place")(bad, negative, unknown_labels);
    }
    return py::make_tuple(encoded, bad);
}

// ---- column type dispatch ------------------------------------------------------

[[noreturn]] void refuse_type(PyObject* kind, py::handle processing, const char* suffix) {
    self.refuse(kind, text(processing) + suffix);
}

// An item that is neither text nor a number adds to n_items alone, so a list containing one
// matches neither of the other counts.
struct ItemCensus {
    py::ssize_t n_items = 0, n_ordinals = 0, n_continuous = 0;
};

// Counts the items of a feature type given as a list; nothing when it
// cannot be iterated (TypeError).
std::optional<ItemCensus> census_of(py::handle processing) {
    ItemCensus c;
    try {
        for (py::handle item : py::iter(processing)) {
            ++c.n_items;
            if (is_text(item)) {
                ++c.n_ordinals;
            } else if (PyFloat_Check(item.ptr()) || PyLong_Check(item.ptr()) ||
                       py::isinstance(item, np_type("floating")) || py::isinstance(item, np_type("integer"))) {
                // A Python bool is counted here as well, being a subclass of int.
                ++c.n_continuous;
            }
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        return std::nullopt;
    }
    return c;
}

py::tuple typed(const char* type, py::handle values, py::handle categories, py::handle bad) {
    return py::make_tuple(py::str(type), values, categories, bad);
}

py::tuple continuous(py::handle X_col, py::handle nonmissings) {
    py::tuple converted = process_continuous(X_col, nonmissings);
    return typed("continuous", converted[0], py::none(), converted[1]);
}

py::tuple categorical(const char* type, py::handle X_col, py::handle nonmissings, py::handle categories) {
    auto borrowed = [](py::handle h) { return py::reinterpret_borrow<py::object>(h); };
    // Without a dictionary the categories are discovered. Passing None as the threshold keeps a
    // numeric column from coming back as continuous, so found[1] is a dictionary.
    if (categories.is_none()) {
        py::tuple found = process_column_initial(borrowed(X_col), borrowed(nonmissings), py::none(), py::none());
        return typed(type, found[0], found[1], py::none());
    }
    py::tuple encoded = encode_categorical_existing(borrowed(X_col), borrowed(nonmissings), categories);
    return typed(type, encoded[0], categories, encoded[1]);
}

py::tuple chosen_from_data(py::handle X_col, py::handle nonmissings, py::handle processing, py::handle threshold) {
    py::tuple found = process_column_initial(py::reinterpret_borrow<py::object>(X_col),
                                             py::reinterpret_borrow<py::object>(nonmissings), processing, threshold);
    // The missing dictionary is what marks a continuous result. With a threshold of None, as for
    // the two named nominal orders, the answer is nominal.
    return typed(found[1].is_none() ? "continuous" : "nominal", found[0], found[1], py::none());
}

// An ignored column: the name of every row's category (None where missing),
// looked up through one array indexed by the codes.
py::tuple ignored(py::handle X_col, py::handle nonmissings) {
    py::tuple found = process_column_initial(py::reinterpret_borrow<py::object>(X_col),
                                             py::reinterpret_borrow<py::object>(nonmissings), py::none(), py::none());
    py::dict categories = found[1];
    // One slot per code, plus slot 0 for missing rows. The rows "b", missing, "a" have the codes
    // [2, 0, 1] and mapping is [None, "a", "b"], so the names come out as ["b", None, "a"]. They
    // travel in the place of bad, as an ignored column has no values.
    py::object mapping = np().attr("empty")(py::len(categories) + 1, object_type());
    mapping[py::int_(0)] = py::none();
    for (auto [category, code] : categories) mapping[code] = category;
    return typed("ignore", py::none(), py::none(), mapping[py::object(found[0])]);
}

// Names are tested before the int and the list, an order that matters because text can be iterated
// too. The categories argument is used only for "nominal" and "ordinal".
py::tuple process_ndarray(py::handle X_col, py::handle nonmissings, py::handle categories, py::handle processing,
                          py::handle min_unique_continuous) {
    if (qv::equals(processing, "continuous")) return continuous(X_col, nonmissings);
    if (qv::equals(processing, "nominal")) return categorical("nominal", X_col, nonmissings, categories);
    if (qv::equals(processing, "ordinal")) return categorical("ordinal", X_col, nonmissings, categories);
    if (processing.is_none() || qv::equals(processing, "auto"))
        return chosen_from_data(X_col, nonmissings, py::none(), min_unique_continuous);
    if (equals_any(processing, {"nominal_prevalence", "nominal_alphabetical"}))
        return chosen_from_data(X_col, nonmissings, processing, py::none());
    if (equals_any(processing, {"quantile", "rounded_quantile", "uniform", "winsorized"}))
        return continuous(X_col, nonmissings);
    // An int as the feature type is itself the number of distinct values from which the column is
    // continuous, and replaces min_unique_continuous.
    if (PyLong_Check(processing.ptr())) return chosen_from_data(X_col, nonmissings, py::none(), processing);
    if (is_ignore(processing)) return ignored(X_col, nonmissings);
    // An unknown name has to stop here; iterated below, it would pass for a list of one-letter
    // category names.
    if (is_text(processing)) refuse_type(PyExc_ValueError, processing, " type invalid");
    std::optional<ItemCensus> census = census_of(processing);
    if (!census) refuse_type(PyExc_TypeError, processing, " type invalid");
    // An empty list meets this test with 0 == 0 and is treated as continuous.
    if (census->n_continuous == census->n_items) return continuous(X_col, nonmissings);
    if (census->n_ordinals != census->n_items) refuse_type(PyExc_TypeError, processing, " type invalid");
    // Names by position from 1; a name listed twice keeps its last position.
    py::dict positions;
    long position = 0;
    // ["low", "mid", "high"] gives the codes 1, 2, 3. In ["a", "b", "a"] the later "a" overwrites
    // the earlier one, so "a" is 3, "b" is 2 and no row gets 1.
    for (py::handle name : processing) positions[name] = py::int_(++position);
    py::tuple encoded = encode_categorical_existing(py::reinterpret_borrow<py::object>(X_col),
                                                    py::reinterpret_borrow<py::object>(nonmissings), positions);
    return typed("ordinal", encoded[0], positions, encoded[1]);
}

// ---- pandas categorical columns -------------------------------------------------

[[noreturn]] void refuse_for_categorical(py::handle processing) {
    refuse_type(PyExc_ValueError, processing, " type invalid for pandas.CategoricalDtype");
}

// Refuses a requested type that does not suit a categorical dtype: only
// "nominal" (unordered), "ordinal" (ordered), None and "auto" pass.
void check_categorical_request(bool is_ordered, py::handle processing) {
    if (qv::equals(processing, "nominal")) {
        if (is_ordered) self.refuse(PyExc_ValueError, "nominal type invalid for ordered pandas.CategoricalDtype");
        return;
    }
    if (qv::equals(processing, "ordinal")) {
        if (!is_ordered) self.refuse(PyExc_ValueError, "ordinal type invalid for unordered pandas.CategoricalDtype");
        return;
    }
    if (processing.is_none() || qv::equals(processing, "auto")) return;
    // Text is refused before the counting, which would read its letters as ordinal names.
    if (is_text(processing)) refuse_for_categorical(processing);
    std::optional<ItemCensus> census = census_of(processing);
    if (!census) refuse_for_categorical(processing);
    // An empty list is refused here as well, with the message for continuous, since 0 equals 0.
    if (census->n_continuous == census->n_items)
        self.refuse(PyExc_ValueError, "continuous type invalid for pandas.CategoricalDtype");
    // A list of names is refused for ordered and unordered dtypes alike; only the message differs.
    if (census->n_ordinals == census->n_items) {
        if (!is_ordered) self.refuse(PyExc_ValueError, "ordinal type invalid for unordered pandas.CategoricalDtype");
        self.refuse(PyExc_ValueError,
                    "cannot specify ordinal categories for a pandas.CategoricalDtype which already has categories");
    }
    refuse_for_categorical(processing);
}

// pandas counts codes from 0 and marks missing rows with -1, so adding 1 gives 0 for missing and 1
// for the first category. Widening comes before the addition, which could otherwise wrap in a
// narrow integer type.
py::object codes_plus_one(py::handle X_col) { return X_col.attr("astype")(np_type("int64")) + py::int_(1); }

py::tuple encode_pandas_categorical_initial(py::handle X_col, py::handle pd_categories, bool is_ordered,
                                            py::handle processing) {
    check_categorical_request(is_ordered, processing);
    // The numbering follows the order of the pandas categories because codes_plus_one does;
    // sorting the labels here would detach the dictionary from the codes.
    py::dict categories;
    long code = 0;
    for (py::handle label : pd_categories.attr("tolist")()) categories[label] = py::int_(++code);
    return py::make_tuple(codes_plus_one(X_col), categories);
}

// `bad` of the rows marked unknown: the label of their pandas category.
py::object unknown_labels(py::handle X_col, py::handle pd_categories, py::handle unknowns) {
    // X_col still holds the raw codes, which index pd_categories directly. The unknowns must leave
    // out missing rows, whose code of -1 would pick the last category.
    py::object bad = np().attr("full")(py::len(X_col), py::none(), object_type());
    np().attr("place")(bad, unknowns, pd_categories[py::object(X_col[unknowns])]);
    return bad;
}

// Translates the codes of a pandas column into those of a given dictionary. mapping holds the
// dictionary code of each pandas category, or -1; when it starts 1, 2, 3 and so on, the raw codes
// can be reused, otherwise they go through a lookup.
py::tuple encode_pandas_categorical_existing(py::handle X_col, py::handle pd_categories, py::handle categories) {
    py::ssize_t k = py::len(pd_categories), n = py::len(categories);
    py::object get = categories.attr("get");
    std::vector<std::int64_t> codes;
    for (py::handle label : pd_categories.attr("tolist")()) codes.push_back(get(label, -1).cast<std::int64_t>());
    py::object mapping = int64_array(codes);
    auto prefix_matches = [&](py::ssize_t length) {
        // Tests whether the first `length` entries of mapping are 1 to `length`; a length of 0
        // counts as a match.
        py::object head = mapping[py::slice(0, length, 1)];
        return qv::truthy(np().attr("array_equal")(head, np().attr("arange")(1, length + 1, "dtype"_a = "int64")));
    };
    // The column's categories are the dictionary's first k in code order.
    if (k <= n && prefix_matches(k)) return py::make_tuple(codes_plus_one(X_col), py::none());
    // The dictionary's categories lead the column's; the rest are unknown.
    if (k > n && prefix_matches(n)) {
        // Categories [a, b, z] with {a: 1, b: 2} give the mapping [1, 2, -1], so codes from 2 up
        // are unknown. Missing rows, at -1, are not among them and become 0.
        py::object unknowns = qv::rich_compare(X_col, py::int_(n), Py_GE);
        py::object encoded = codes_plus_one(X_col);
        encoded[unknowns] = py::int_(-1);
        return py::make_tuple(encoded, unknown_labels(X_col, pd_categories, unknowns));
    }
    // The leading 0 lets code plus one serve as the index and gives missing rows 0. Categories [b,
    // a] with {a: 1, b: 2} give the mapping [2, 1] and the lookup [0, 2, 1], so the codes [0, -1,
    // 1] become [2, 0, 1].
    py::object lookup = np().attr("insert")(mapping, 0, 0);
    py::object encoded = lookup[codes_plus_one(X_col)];
    py::object unknowns = qv::rich_compare(encoded, py::int_(0), Py_LT);
    if (!qv::truthy(unknowns.attr("any")())) return py::make_tuple(encoded, py::none());
    return py::make_tuple(encoded, unknown_labels(X_col, pd_categories, unknowns));
}

}  // namespace

}  // namespace quorvel::models::gaminet::interaction_screening::columns
