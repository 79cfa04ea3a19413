// The series base: every chart series keeps its options as ordered
// attributes, emits them as its entry of the option document and tells the
// figure which axes and figure settings it needs.
#include "prelude.hpp"

#include <stdexcept>

#include "vistrel/plot/src/entries.hpp"
#include "vistrel/plot/src/series/kinds.hpp"
#include "runtime/imports.hpp"
#include "vistrel/plot/numeric_arrays.hpp"

namespace vistrel::plot::src::series {

namespace e = vistrel::plot::src::entries;
using namespace pybind11::literals;

namespace {

// One constructor parameter as text, ready to be joined into a Python-style signature by
// base_params.
struct Param {
    const char* name;
    // Source text of the default, not its value: a string default carries its own quotes, as in
    // 'line', while None, True and 2 stand bare.
    const char* value;
};

// The base constructor's parameters in signature order, with defaults.
const Param kBase[] = {
    {"type_", "'line'"},
    {"id_", "None"},
    {"name_", "None"},
    {"colorBy", "'series'"},
    {"xAxisIndex", "None"},
    {"yAxisIndex", "None"},
    {"polarIndex", "None"},
    {"legendHoverLink", "True"},
    {"stack", "None"},
    {"stackStrategy", "'samesign'"},
    {"cursor", "'pointer'"},
    {"clip", "True"},
    {"label", "None"},
    {"labelLine", "None"},
    {"labelLayout", "None"},
    {"itemStyle", "None"},
    {"lineStyle", "None"},
    {"areaStyle", "None"},
    {"emphasis", "None"},
    {"blur", "None"},
    {"select", "None"},
    {"selectedMode", "None"},
    {"sampling", "None"},
    {"dimensions", "None"},
    {"encode", "None"},
    {"seriesLayoutBy", "'column'"},
    {"datasetIndex", "None"},
    {"dataGroupId", "None"},
    {"data", "None"},
    {"markPoint", "None"},
    {"markLine", "None"},
    {"markArea", "None"},
    {"zlevel", "None"},
    {"z", "2"},
    {"silent", "None"},
    {"animation", "True"},
    {"animationThreshold", "2000"},
    {"animationDuration", "1000"},
    {"animationEasing", "'linear'"},
    {"animationDelay", "None"},
    {"animationDurationUpdate", "300"},
    {"animationEasingUpdate", "'cubicOut'"},
    {"animationDelayUpdate", "None"},
    {"universalTransition", "None"},
    {"tooltip", "None"},
    {"color", "None"},
};

// The order in which the base stores its attributes.
constexpr const char* kBaseOrder =
    "id_, type_, name_, colorBy, zlevel, z, xAxisIndex, yAxisIndex, polarIndex, legendHoverLink, stack, "
    "stackStrategy, cursor, clip, label, labelLine, labelLayout, itemStyle, lineStyle, areaStyle, emphasis, blur, "
    "select, selectedMode, sampling, dimensions, encode, seriesLayoutBy, datasetIndex, dataGroupId, data, "
    "markPoint, markLine, markArea, silent, animation, animationThreshold, animationDuration, animationEasing, "
    "animationDelay, animationDurationUpdate, animationEasingUpdate, animationDelayUpdate, universalTransition, "
    "tooltip, color";

using qv::np;

// The colon of table[:, k]. PySlice_New returns a new reference, so it is stolen here; borrowing
// it would leak one slice per call.
py::object all_rows() { return py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr)); }

// Keeps every value in row order, duplicates included, since the data of a value axis is the
// column itself. The limits are asked for with round_num 4.
py::dict value_entry(py::handle col) {
    py::dict entry;
    entry["axis_type"] = "value";
    entry["data"] = to_list(col);
    entry["lim"] = auto_lim(col, py::int_(4));
    return entry;
}

// The categories come from distinct, so they are sorted and not in order of first appearance: b,
// a, b gives a, b.
py::dict category_entry(py::handle col) {
    py::dict entry;
    entry["axis_type"] = "category";
    entry["data"] = distinct(col);
    return entry;
}

}  // namespace

// Walks kBase from first to last, both included, and joins name=default pairs. For example, type_
// to name_ with type_ overridden by 'bar' gives "type_='bar', id_=None, name_=None". An override
// for a name that is skipped or outside the range has no effect, and a first or last that kBase
// doesn't hold throws.
std::string base_params(std::string_view first, std::string_view last, const Defaults& defaults,
                        const std::vector<std::string>& skip) {
    std::string out;
    bool inside = false, done = false;
    for (const Param& p : kBase) {
        if (p.name == first) inside = true;
        if (inside && !done) {
            bool skipped = false;
            for (const auto& s : skip) skipped = skipped || s == p.name;
            if (!skipped) {
                std::string value = p.value;
                for (const auto& [name, v] : defaults)
                    if (name == p.name) value = v;
                if (!out.empty()) out += ", ";
                out += std::string(p.name) + "=" + value;
            }
        }
        // Set only after the parameter has been written, so that last itself is still part of the
        // result.
        if (p.name == last) done = true;
    }
    if (!inside || !done)
        throw std::invalid_argument("base_params: no range " + std::string(first) + ".." + std::string(last));
    return out;
}

// Defines a series class on top of SeriesBase, which is imported first because it has to exist as
// the base. The params pointer is borrowed from k.params, whereas the two callbacks are copied so
// that the extend lambda holds no reference to k.
py::object define_kind(qv::Module& m, const Kind& k) {
    py::object base = qv::import_from("vistrel.plot.src.series.base", "SeriesBase");
    auto get_axis = k.get_axis;
    auto get_property = k.get_property;
    return e::define(m, {.name = k.name,
                         .doc = k.doc,
                         .params = k.params.c_str(),
                         .order = k.order,
                         .bases = py::make_tuple(base),
                         .extend =
                             [get_axis, get_property](qv::ClassBuilder& cls) {
                                 // A kind that leaves a callback empty gets no method of its own
                                 // and inherits the one of SeriesBase.
                                 if (get_axis)
                                     cls.method("get_axis", "self", get_axis,
                                                "Return the axes that the series needs, by axis letter.");
                                 if (get_property)
                                     cls.method("get_property", "self", get_property,
                                                "Return the figure settings that the series asks for.");
                             },
                         .forward = "*",
                         .unstored = k.unstored,
                         .emits = false});
}

// With dtype object each cell stays the Python object it was, so a number beside a text in the
// same row isn't turned into text.
py::object object_table(py::handle rows) {
    return np().attr("array")(rows, "dtype"_a = qv::import("builtins").attr("object"));
}

// numpy picks one dtype for the whole table, so rows mixing text and numbers become all text.
py::object inferred_table(py::handle rows) { return np().attr("array")(rows); }

// A negative k counts from the end, so -1 is the last column. The table must be two-dimensional,
// or numpy raises an IndexError.
py::object slice(py::handle table, long k) { return table[py::make_tuple(all_rows(), k)]; }

// The round trip through a list lets numpy infer a dtype for this column alone: an object column
// of 1, 2 becomes integer and one of texts becomes a text array, which text_dtype relies on.
py::object column(py::handle table, long k) { return np().attr("array")(slice(table, k).attr("tolist")()); }

long ndim(py::handle array) { return array.attr("ndim").cast<long>(); }

// Gives -1 for an array that isn't two-dimensional, so a comparison with a real column count
// simply fails.
long ncols(py::handle table) { return ndim(table) == 2 ? table.attr("shape")[py::int_(1)].cast<long>() : -1; }

// Tries the direct array check first and falls back to pandas, which also parses text: a column of
// "1", "2" counts as numeric.
bool numeric(py::handle values) {
    if (numeric_arrays::numeric_ndarray(values)) return true;
    try {
        qv::import("pandas").attr("to_numeric")(values, "errors"_a = "raise");
        return true;
    } catch (py::error_already_set& err) {
        // An ordinary exception means the values aren't numeric. KeyboardInterrupt and SystemExit
        // don't derive from Exception and must travel on.
        if (err.matches(PyExc_Exception)) return false;
        throw;
    }
}

// Compares the scalar type, not the dtype, because text dtypes differ by width while sharing str_.
bool text_dtype(py::handle array) { return array.attr("dtype").attr("type").is(np().attr("str_")); }

py::list distinct(py::handle values) { return np().attr("unique")(values).attr("tolist")(); }

py::list to_list(py::handle array) { return array.attr("tolist")(); }

// Accepts any iterable by listing it first; what names the value in the error message.
py::tuple pair(py::handle value, const std::string& what) {
    py::list items = qv::import("builtins").attr("list")(value);
    if (py::len(items) != 2)
        qv::raise(PyExc_ValueError,
                  what + " holds " + std::to_string(py::len(items)) + " values; give it exactly two, (lower, upper).");
    return py::make_tuple(items[0], items[1]);
}

py::object utils(const char* name) { return qv::import_from("vistrel.plot.utils", name); }

// An option is passed on only when set, which leaves the defaults of the Python function in force
// otherwise.
py::tuple auto_lim(py::handle x, py::object round_num, bool from_zero) {
    py::dict kw;
    if (!round_num.is_none()) kw["round_num"] = round_num;
    if (from_zero) kw["from_zero"] = true;
    return pair(utils("auto_lim")(x, **kw), "the result of auto_lim");
}

// The keys of requests become keyword arguments, so they must be names that Property accepts.
py::object make_property(py::dict requests) {
    return qv::import_from("vistrel.plot.src.series.property", "Property")(**requests);
}

// Reads nothing from its arguments; the parameter gives it the same shape as the get_axis
// callbacks. Each axis gets its own dict, so changing one later leaves the other alone.
py::object hidden_axes(qv::Args&) {
    py::dict info;
    for (const char* axis : {"x", "y"}) {
        py::dict hidden;
        hidden["split_line_show"] = false;
        hidden["show"] = false;
        info[axis] = hidden;
    }
    return info;
}

}  // namespace vistrel::plot::src::series

namespace vistrel::plot::src::series::base {

namespace e = vistrel::plot::src::entries;
namespace s = vistrel::plot::src::series;

// Uses e::define directly, since define_kind imports SeriesBase from this very module. The params
// string is static so that the pointer taken from it stays valid.
QV_MODULE("vistrel.plot.src.series.base") {
    static const std::string params = s::base_params("type_", "color");
    e::define(m, {.name = "SeriesBase",
                  .doc = "One series of a chart: its options kept as attributes named like the chart keys, in "
                         "the order in which they were first set.",
                  .params = params.c_str(),
                  .order = s::kBaseOrder,
                  .stored_as = {{"type_", "type"}, {"id_", "id"}, {"name_", "name"}},
                  .extend = [](qv::ClassBuilder& cls) {
                      cls.method(
                          "get_axis", "self",
                          [](qv::Args& a) {
                              // The object table keeps the cell types apart, so each column is
                              // judged by itself: rows like "a", 1 give a category x axis and a
                              // value y axis.
                              py::object table = s::object_table(a.self().attr("data"));
                              py::dict info;
                              const char* letters[] = {"x", "y"};
                              for (long k = 0; k < 2; ++k) {
                                  py::object col = s::column(table, k);
                                  info[letters[k]] = s::numeric(col) ? s::value_entry(col) : s::category_entry(col);
                              }
                              // Exactly three columns add a z axis; a table of four still yields
                              // only x and y.
                              if (s::ncols(table) == 3) {
                                  py::object col = s::column(table, 2);
                                  // Unlike the first two columns, this one is judged by dtype, so
                                  // texts such as "1" make it a category axis.
                                  info["z"] = s::text_dtype(col) ? s::category_entry(col) : s::value_entry(col);
                              }
                              return info;
                          },
                          "Return the axes that the series needs, by axis letter: a value axis (every value, "
                          "limits) or a category axis (distinct values) for columns 0, 1 and, in a table of "
                          "three columns, 2 of the data.");
                      cls.method(
                          "get_property", "self", [](qv::Args&) { return s::make_property(py::dict()); },
                          "Return the figure settings that the series asks for: none.");
                  }});
}

}  // namespace vistrel::plot::src::series::base
