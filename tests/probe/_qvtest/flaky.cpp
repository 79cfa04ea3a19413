// A module whose body fails while sys._qvtest_fail is true; every run of
// the body is counted in sys._qvtest_runs.
#include "prelude.hpp"

namespace _qvtest::flaky {

QV_MODULE("_qvtest.flaky") {
    py::module_ sys = py::module_::import("sys");
    sys.attr("_qvtest_runs") = py::getattr(sys, "_qvtest_runs", py::int_(0)) + py::int_(1);
    m.set("half", py::str("bound before the failure"));
    if (py::getattr(sys, "_qvtest_fail", py::bool_(false)).cast<bool>())
        qv::raise(PyExc_RuntimeError, "flaky body failed");
    m.set("ready", py::bool_(true));
}

}  // namespace _qvtest::flaky
