// A torch module whose forward pass is native.
#include "prelude.hpp"

namespace _qvtest::nn {

// Defines a torch Module whose forward sends x through one linear layer with n_in inputs and a
// single output.
QV_MODULE("_qvtest.nn") {
    py::module_ torch = py::module_::import("torch");
    auto net = m.cls("TinyNet", py::make_tuple(torch.attr("nn").attr("Module")), "One linear layer.");
    net.method("__init__", "self, n_in=3", [](qv::Args& a) {
        // Must come first: Module refuses submodules assigned before its own __init__.
        a.super().attr("__init__")();
        py::module_ torch = py::reinterpret_borrow<py::module_>(qv::import("torch"));
        a.self().attr("linear") = torch.attr("nn").attr("Linear")(a["n_in"], 1);
    });
    net.method("forward", "self, x", [](qv::Args& a) { return a.self().attr("linear")(a["x"]); });
    net.build(m);
}

}  // namespace _qvtest::nn
