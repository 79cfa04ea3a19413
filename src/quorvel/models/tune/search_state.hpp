// What the two own searches share: the scoring check (the seeded numpy
// generator of a search comes from quorvel/models/seeded_numpy.hpp).
// Only the search module files include this header.
#pragma once

#include "prelude.hpp"

namespace quorvel::models::tune::search_state {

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
