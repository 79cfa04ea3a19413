// Steps the modules that draw with vistrel share: a chart builder of
// vistrel.plot.charts by name, looked up when called, and a label repeated
// once per row of a long-form chart.
#pragma once

#include "prelude.hpp"
#include "runtime/imports.hpp"

namespace quorvel::utils::charts {

// vistrel.plot.charts.<builder> ("barplot", "lineplot", ...); raises
// AttributeError for a name the package does not have.
inline py::object chart(const char* builder) { return qv::import_owned("vistrel.plot.charts").attr(builder); }

// [label] * times: a new list holding `label` `times` times.
inline py::list repeated(py::handle label, py::ssize_t times) {
    py::list out;
    for (py::ssize_t i = 0; i < times; ++i) out.append(label);
    return out;
}

}  // namespace quorvel::utils::charts
