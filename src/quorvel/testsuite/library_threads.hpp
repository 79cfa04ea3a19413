// Library forests on every core: a step that fits or applies scikit-learn
// forests built with the library's default n_jobs (None: one core) runs
// inside joblib's threading backend with n_jobs -1, so their trees are grown
// and walked on all cores. The forests draw every tree's seed on the calling
// thread before any tree is built and keep the trees in their own order, so
// the results are those of the one-core run, bit for bit. A caller's own
// joblib context (any n_jobs it set) is left to rule instead.
#pragma once

#include "prelude.hpp"

namespace quorvel::testsuite::library_threads {

// Whether a joblib context of the caller sets n_jobs: outside every context
// joblib answers with its own unset marker, not a number.
inline bool caller_sets_jobs() {
    py::object active = qv::import_from("joblib.parallel", "get_active_backend")();
    py::object n_jobs = active[py::int_(1)];
    return PyLong_Check(n_jobs.ptr()) && !PyBool_Check(n_jobs.ptr());
}

// `step()` (which returns a Python object) with the library's unset n_jobs
// meaning every core, as described above.
template <class Step>
py::object on_every_core(Step&& step) {
    if (caller_sets_jobs()) return step();
    py::object context = qv::import_from("joblib", "parallel_config")("backend"_a = "threading", "n_jobs"_a = -1);
    return qv::with_context(context, std::forward<Step>(step));
}

}  // namespace quorvel::testsuite::library_threads
