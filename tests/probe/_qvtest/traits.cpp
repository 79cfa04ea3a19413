// A traitlets class with a synchronised trait.
#include "prelude.hpp"

namespace _qvtest::traits {

// Defines a HasTraits class with an integer trait that starts at 0 and is tagged sync. Since bump
// assigns through the attribute, traitlets validates the sum and notifies observers.
QV_MODULE("_qvtest.traits") {
    py::module_ traitlets = py::module_::import("traitlets");
    auto cls = m.cls("Counter", py::make_tuple(traitlets.attr("HasTraits")), "A counter with a synced value.");
    cls.attr("value", traitlets.attr("Int")(0).attr("tag")(py::arg("sync") = true));
    cls.method("bump", "self, by=1",
               [](qv::Args& a) { a.self().attr("value") = py::object(a.self().attr("value")) + a["by"]; });
    cls.build(m);
}

}  // namespace _qvtest::traits
