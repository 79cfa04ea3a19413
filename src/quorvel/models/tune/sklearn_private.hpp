// The two scikit-learn names the tuners need that scikit-learn keeps in its
// private modules and exports nowhere public: the search base the own
// searches extend (`BaseSearchCV`, in sklearn.model_selection._search) and
// a scorer's sign (`_sign`, set by make_scorer). Each is read here only; a
// scikit-learn that lacks one is refused with the versions that have it and
// the install line that brings one of them.
// Only tuner module files (and the tuning header) include this header.
#pragma once

#include "prelude.hpp"

#include <string>

namespace quorvel::models::tune::sklearn_private {

// The scikit-learn releases these names are known in.
inline constexpr const char* kKnownReleases = "scikit-learn 1.6 to 1.10";
inline constexpr const char* kInstallLine = "pip install 'scikit-learn>=1.6,<1.11'";

inline std::string installed_release() {
    return py::str(qv::import("sklearn").attr("__version__")).cast<std::string>();
}

// The abstract search base OptunaSearchCV and PSOSearchCV extend: its fit
// cross-validates the candidates their _run_search proposes.
inline py::object base_search_cv() {
    try {
        return qv::import_from("sklearn.model_selection._search", "BaseSearchCV");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
        qv::raise_from(e, PyExc_ImportError,
                       std::string("OptunaSearchCV and PSOSearchCV extend scikit-learn's search base BaseSearchCV, "
                                   "which ") +
                           kKnownReleases + " keep in sklearn.model_selection._search; scikit-learn " +
                           installed_release() + " has none there. Install a release that has it: " + kInstallLine +
                           ".");
    }
}

// A scorer's sign: +1 when a greater score is better, -1 when a smaller one
// is; the tuners multiply the signed mean scores by it to show each metric's
// own value.
inline py::object scorer_sign(py::handle scorer) {
    py::object sign = py::getattr(scorer, "_sign", py::none());
    if (sign.is_none())
        qv::raise(PyExc_TypeError,
                  "the tuners read a scorer's sign from the _sign that sklearn.metrics.make_scorer gives it in " +
                      std::string(kKnownReleases) + "; the scorer " + py::str(py::repr(scorer)).cast<std::string>() +
                      " has none under scikit-learn " + installed_release() +
                      ". Use the scorers of METRIC_DICT with a release that has it: " + kInstallLine + ".");
    return sign;
}

}  // namespace quorvel::models::tune::sklearn_private
