// What the two own searches share: numpy's global generator seeded for the
// length of one search and put back afterwards, and the scoring check.
// Only the search module files include this header.
#pragma once

#include "prelude.hpp"

namespace quorvel::models::tune::search_state {

// Runs `search` with numpy's process-wide generator seeded by `seed` (None
// seeds it from the system's entropy) and restores the generator's state
// afterwards, errors included: the same seed gives the same draws, and the
// caller's own stream goes on where it was.
template <class Search>
void with_seeded_numpy(py::handle seed, Search&& search) {
    py::object random = qv::import("numpy").attr("random");
    py::object saved = random.attr("get_state")();
    random.attr("seed")(seed);
    try {
        search();
    } catch (...) {
        random.attr("set_state")(saved);
        throw;
    }
    random.attr("set_state")(saved);
}

// The first key of `scoring` names the score a search steers by, so scoring
// must be a mapping of metric names to scorers.
inline std::string objective_column(py::handle scoring) {
    py::object mapping = qv::import_from("collections.abc", "Mapping");
    if (!py::isinstance(scoring, mapping) || py::len(scoring) == 0)
        qv::raise(PyExc_TypeError, "scoring must be a mapping from metric name to scorer, the first steering the "
                                   "search (such as {'MSE': METRIC_DICT['MSE']}); got " +
                                       py::str(py::repr(scoring)).cast<std::string>() + ".");
    py::object first = py::iter(scoring).attr("__next__")();
    return "mean_test_" + py::str(first).cast<std::string>();
}

}  // namespace quorvel::models::tune::search_state
