// Coroutines written as C++ steps, for asyncio: an object asyncio accepts
// wherever a coroutine goes (asyncio.run, await), driven by a step function
// that is handed the result (or error) of each object it awaited and answers
// the next object to await, or the coroutine's result.
//
// The class `_StepCoroutine` (a collections.abc.Coroutine) lives in the
// namespace of the module that defines it (`define_step_coroutine`); each
// instance holds its own native `_advance` closure over a Driver. Nothing
// refers back to the instance, so no reference cycle is hidden from the
// garbage collector.
#pragma once

#include "prelude.hpp"

#include <functional>
#include <memory>
#include <string>

namespace quorvel::dashboard::custom_widgets::step_coroutine {

// What a step answers: await `value` next, or finish with `value`.
struct Next {
    bool done;
    py::object value;
};
inline Next await_next(py::object awaitable) { return {false, std::move(awaitable)}; }
inline Next finish(py::object result = py::none()) { return {true, std::move(result)}; }

// A step is called first with (None, nullptr), then with the result of what
// it awaited, or with nullptr and the error that object raised (a step that
// does not handle it rethrows it with `rethrow`).
using Step = std::function<Next(py::object result, const py::error_already_set* error)>;

[[noreturn]] inline void rethrow(const py::error_already_set& error) {
    py::error_already_set copy = error;
    copy.restore();
    throw py::error_already_set();
}

class Driver {
public:
    explicit Driver(Step step) : step_(std::move(step)) {}

    // One send (mode "send"), throw ("throw", value the exception) or close.
    // Returns what the coroutine yields; finishing raises StopIteration.
    py::object advance(const std::string& mode, py::object value) {
        if (finished_) {
            if (mode == "close") return py::none();
            if (mode == "throw") qv::raise_exception(value);
            qv::raise(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        }
        if (mode == "close") return close();
        try {
            return run(mode, std::move(value));
        } catch (...) {
            finished_ = true;
            inner_ = py::object();
            throw;
        }
    }

private:
    Step step_;
    py::object inner_;  // the __await__ iterator of the object being awaited
    bool started_ = false;
    bool finished_ = false;

    py::object close() {
        finished_ = true;
        if (inner_ && py::hasattr(inner_, "close")) inner_.attr("close")();
        inner_ = py::object();
        return py::none();
    }

    py::object run(const std::string& mode, py::object value) {
        Next next{false, py::none()};
        if (!started_) {
            started_ = true;
            if (mode == "throw") qv::raise_exception(value);
            next = step_(py::none(), nullptr);
        } else {
            next = resume(mode, std::move(value));
            if (!next.done && !next.value) return yielded_;
        }
        for (;;) {
            if (next.done) {
                finished_ = true;
                qv::raise_exception(qv::import("builtins").attr("StopIteration")(next.value));
            }
            inner_ = next.value.attr("__await__")();
            next = resume("send", py::none());
            if (!next.done && !next.value) return yielded_;
        }
    }

    py::object yielded_;  // what the awaited iterator yielded last, passed on outward

    // Sends into (or throws into) the awaited iterator. A value it yields is
    // kept in yielded_ and an empty Next (no value) says so; its end or its
    // error goes to the step, whose answer is returned.
    Next resume(const std::string& mode, py::object value) {
        try {
            yielded_ = mode == "throw" ? inner_.attr("throw")(value) : inner_.attr("send")(value);
            return Next{false, py::object()};
        } catch (py::error_already_set& e) {
            inner_ = py::object();
            if (e.matches(PyExc_StopIteration)) {
                py::object result = e.value().attr("value");
                return step_(result, nullptr);
            }
            return step_(py::none(), &e);
        }
    }
};

// Defines `_StepCoroutine` in `m`. Its methods reach the instance's driver
// through the instance attribute `_advance`.
inline void define_step_coroutine(qv::Module& m) {
    py::object base = qv::import_from("collections.abc", "Coroutine");
    qv::ClassBuilder c = m.cls("_StepCoroutine", py::make_tuple(base), "A coroutine driven by C++ steps.");
    c.method("send", "self, value", [](qv::Args& a) { return a.self().attr("_advance")("send", a["value"]); });
    c.method(
        "throw", "self, typ, val=None, tb=None",
        [](qv::Args& a) {
            py::object exc = a["val"];
            if (exc.is_none()) exc = PyExceptionInstance_Check(a["typ"].ptr()) ? a["typ"] : a["typ"]();
            return a.self().attr("_advance")("throw", exc);
        });
    c.method("close", "self", [](qv::Args& a) { return a.self().attr("_advance")("close", py::none()); });
    c.method("__await__", "self", [](qv::Args& a) { return a.self(); });
    c.method("__iter__", "self", [](qv::Args& a) { return a.self(); });
    c.method("__next__", "self", [](qv::Args& a) { return a.self().attr("_advance")("send", py::none()); });
    c.build(m);
}

// A new coroutine of `module`'s _StepCoroutine class driven by `step`.
inline py::object make(const qv::ThisModule& module, const std::string& qualname, Step step) {
    py::object coroutine = module().attr("_StepCoroutine")();
    auto driver = std::make_shared<Driver>(std::move(step));
    coroutine.attr("__qualname__") = py::str(qualname);
    coroutine.attr("_advance") = qv::make_function({"_advance", qualname + "._advance", module.name, "mode, value"},
                                                   [driver](qv::Args& a) {
                                                       return driver->advance(a["mode"].cast<std::string>(),
                                                                              a["value"]);
                                                   });
    return coroutine;
}

}  // namespace quorvel::dashboard::custom_widgets::step_coroutine
