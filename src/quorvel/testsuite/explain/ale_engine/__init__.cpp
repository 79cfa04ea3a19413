// The accumulated local effects engine: its one public name, `ale`.
#include "prelude.hpp"

namespace quorvel::testsuite::explain::ale_engine {

QV_PACKAGE("quorvel.testsuite.explain.ale_engine") {
    m.doc("Accumulated local effects of one or two features for any prediction function.");
    m.set("ale", qv::import_from("quorvel.testsuite.explain.ale_engine._ALE_generic", "ale"));
    py::list names;
    names.append("ale");
    m.set("__all__", names);
}

}  // namespace quorvel::testsuite::explain::ale_engine
