// Test-only classes that exercise the class builder. Built into the test
// library _qvtest, never into the shipped libraries.
#include "prelude.hpp"

namespace _qvtest {

// Registers two Python classes and three module functions through the builder. Members are
// declared with a Python signature string and a lambda that reads the bound arguments by name, and
// build(m) follows once a class has all its members. Plain's members work on the attributes that
// its __init__ stores.
QV_PACKAGE("_qvtest") {
    auto plain = m.cls("Plain", py::tuple(), "A plain class built natively.\n\nIt keeps what it is given.");
    plain.attr("FIRST", py::int_(1));
    plain.method(
        "__init__", "self, a, b=2, *args, c, d=None, **kwargs",
        [](qv::Args& a) {
            py::object self = a.self();
            self.attr("a") = a["a"];
            self.attr("b") = a["b"];
            self.attr("args") = a["args"];
            self.attr("c") = a["c"];
            self.attr("d") = a["d"];
            self.attr("kwargs") = a["kwargs"];
            // Python mangles __secret inside class Plain to this name. Setting it from C++ gets no
            // mangling, so it is spelled out.
            self.attr("_Plain__secret") = py::str("hidden");
        },
        "Store every argument unchanged.");
    plain.attr("SECOND", py::int_(2));
    plain.method(
        "total", "self, extra: int = 0 -> int",
        [](qv::Args& a) { return py::object(a.self().attr("a")) + py::object(a.self().attr("b")) + a["extra"]; },
        "Return a + b + extra.");
    plain.property(
        "doubled", [](qv::Args& a) { return py::object(a.self().attr("a")) * py::int_(2); }, "Twice a.");
    // The setter stores str(value) in upper case under _label. Nothing sets _label earlier, so
    // reading label before the first assignment raises AttributeError.
    plain.property(
        "label", [](qv::Args& a) { return a.self().attr("_label"); },
        [](qv::Args& a) { a.self().attr("_label") = py::str(a["value"]).attr("upper")(); }, "An upper-cased label.");
    // Here a.self() is the class. The keyword-only c has no default and must be passed, while b
    // falls back to 2.
    plain.classmethod(
        "make", "cls, a", [](qv::Args& a) { return a.self()(a["a"], py::arg("c") = py::none()); },
        "Make an instance from a alone.");
    plain.staticmethod(
        "twice", "x", [](qv::Args& a) { return a["x"] * py::int_(2); }, "Return 2 * x.");
    std::string secret = plain.priv("__secret");
    // The name is captured by value because the lambda outlives this function body.
    plain.method(
        "secret", "self", [secret](qv::Args& a) { return a.self().attr(secret.c_str()); }, "The private attribute.");
    plain.method("defaults", "self, items=?, table={'k': (1, 2.5)}, flag=False",
                 [](qv::Args& a) { return py::make_tuple(a["items"], a["table"], a["flag"]); }, "Return the defaults.",
                 {py::list()});
    plain.generator(
        "count_up", "self, n",
        [](qv::Args& a) {
            long long n = a["n"].cast<long long>();
            long long i = 0;
            // The lambda keeps n and i between resumptions. With n = 5, the first step yields 0
            // and leaves i at 1; sending 2 then moves i to 3, which is yielded, then 4, and
            // nullopt ends it.
            return [n, i](py::handle sent) mutable -> std::optional<py::object> {
                if (!sent.is_none()) i += sent.cast<long long>();
                if (i >= n) return std::nullopt;
                return py::int_(i++);
            };
        },
        "Yield 0, 1, ... n - 1; a sent number skips ahead by that much.");
    plain.build(m);

    auto error = m.cls("ProbeError", py::make_tuple(py::handle(PyExc_Exception)), "An error with a code.");
    error.method("__init__", "self, message, code=0", [](qv::Args& a) {
        // Only the message reaches Exception, so str() of the error leaves out the code.
        a.super().attr("__init__")(a["message"]);
        a.self().attr("code") = a["code"];
    });
    error.build(m);

    m.def("raise_probe", "message", [](qv::Args& a) {
        py::object cls = py::module_::import("_qvtest").attr("ProbeError");
        qv::raise(cls, a["message"].cast<std::string>());
    });
    // The body has no return, so without the explicit type the lambda would return void.
    m.def("cpp_throw", "", [](qv::Args&) -> py::object { throw std::out_of_range("index 7 is out of range"); });
    m.def("import_from", "module, name", [](qv::Args& a) {
        return qv::import_from(a["module"].cast<std::string>().c_str(), a["name"].cast<std::string>().c_str());
    });
}

}  // namespace _qvtest
