// What the series modules share: the series base's parameter table, the
// definition of a series kind over the ordered-attribute mechanism
// (entries.hpp), and the steps of the axis rules (numpy and pandas calls,
// the layout helpers of vistrel.plot.utils looked up at call time).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/pyops.hpp"
#include "runtime/runtime.hpp"

namespace vistrel::plot::src::series {

namespace py = pybind11;

using Defaults = std::vector<std::pair<std::string, std::string>>;

// The series base's parameters from `first` to `last` (both included), in
// its signature order, as "name=default" text; `defaults` replaces the
// default of the parameters it names, `skip` leaves parameters out.
std::string base_params(std::string_view first, std::string_view last, const Defaults& defaults = {},
                        const std::vector<std::string>& skip = {});

// A series kind: a class derived from SeriesBase whose constructor hands
// every parameter that it does not store itself (and that is not
// `unstored`) to the base by keyword, then stores `order` in that order.
// It inherits get_params; get_axis and get_property replace the base's
// when given.
struct Kind {
    const char* name;
    const char* doc;
    std::string params;
    const char* order;
    const char* unstored = "";
    std::function<py::object(qv::Args&)> get_axis = nullptr;
    std::function<py::object(qv::Args&)> get_property = nullptr;
};
py::object define_kind(qv::Module& m, const Kind& kind);

// The point-symbol options of both scatter kinds (2-D and 3-D): as
// parameters with their defaults, and in the order the kinds store them.
constexpr const char* kSymbolParams =
    "symbol='circle', symbolSize=10, symbolRotate=None, symbolKeepAspect=None, symbolOffset=[0, 0], large=None, "
    "largeThreshold=2000, progressive=400, progressiveThreshold=3000";
constexpr const char* kSymbolOrder =
    "symbol, symbolSize, symbolRotate, symbolKeepAspect, symbolOffset, large, largeThreshold, progressive, "
    "progressiveThreshold";

// --- steps of the axis rules -------------------------------------------

// numpy.array(rows, dtype=object).
py::object object_table(py::handle rows);
// numpy.array(rows) with numpy's own type inference.
py::object inferred_table(py::handle rows);
// Column k of a table as a fresh array whose element type numpy infers
// from the values; a table that is not two-dimensional fails with numpy's
// indexing error.
py::object column(py::handle table, long k);
// table[:, k] itself (no conversion).
py::object slice(py::handle table, long k);
long ndim(py::handle array);
long ncols(py::handle table);
// Whether pandas' to_numeric(errors="raise") accepts the values. Errors
// outside the Exception family pass through.
bool numeric(py::handle values);
// Whether the array's element type is numpy's text type.
bool text_dtype(py::handle array);
// The distinct values in ascending order, as a list.
py::list distinct(py::handle values);
py::list to_list(py::handle array);
// Two items out of `value`, as a tuple; `what` names the value in the
// message when it does not hold exactly two.
py::tuple pair(py::handle value, const std::string& what);
// vistrel.plot.utils.auto_lim(x[, round_num][, from_zero=True]) as a pair.
py::tuple auto_lim(py::handle x, py::object round_num, bool from_zero = false);
// A helper of vistrel.plot.utils, looked up at call time.
py::object utils(const char* name);
// Whether `value` equals the text (Python equality).
using qv::equals;
// A new Property with the given requests.
py::object make_property(py::dict requests);
// The axis request of a series drawn without axes: {"x": ..., "y": ...},
// each {"split_line_show": False, "show": False}.
py::object hidden_axes(qv::Args&);

}  // namespace vistrel::plot::src::series
