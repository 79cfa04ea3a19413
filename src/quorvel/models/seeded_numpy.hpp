// The run of one step with numpy's process-wide generator seeded, for the
// libraries that draw from that generator alone (Kernel SHAP's coalitions,
// arfpy, the GLM tree's growth, the own hyper-parameter searches); the
// numpy-only companion of PreservedRandomState in quorvel.models.utils, which
// keeps every generator of a seeded torch fit and brings torch in with it.
#pragma once

#include "prelude.hpp"

#include <type_traits>
#include <utility>

namespace quorvel::models::seeded_numpy {

// Runs `step` with numpy's global generator seeded by `seed` (None seeds it
// from the system's entropy) and puts the generator's state back on every
// exit, errors of any kind included, before the error goes on: the same seed
// gives the same draws, and the caller's own stream goes on where it was.
// Returns what `step` returns.
template <class Step>
decltype(auto) with_seeded_numpy(py::handle seed, Step&& step) {
    py::object random = qv::import("numpy").attr("random");
    py::object saved = random.attr("get_state")();
    try {
        random.attr("seed")(seed);
        if constexpr (std::is_void_v<std::invoke_result_t<Step&>>) {
            step();
            random.attr("set_state")(saved);
        } else {
            auto out = step();
            random.attr("set_state")(saved);
            return out;
        }
    } catch (...) {
        random.attr("set_state")(saved);
        throw;
    }
}

}  // namespace quorvel::models::seeded_numpy
