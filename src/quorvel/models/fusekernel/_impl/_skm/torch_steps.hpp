// Torch steps the spectral kernel modules share: the library handles, the
// softplus and inverse-softplus scales, a no-gradient scope and small
// conversions between Python numbers and tensors. Every differentiable step
// is a torch call, so autograd sees these modules as it sees Python code.
#pragma once

#include "prelude.hpp"
#include "runtime/imports.hpp"

#include <cmath>
#include <string>

namespace quorvel::models::fusekernel::skm_steps {

namespace py = pybind11;

inline py::handle torch() { return qv::import("torch"); }
inline py::handle nn() { return qv::import("torch.nn"); }
inline py::handle functional() { return qv::import("torch.nn.functional"); }
using qv::np;

inline py::object num(double v) { return py::float_(v); }
inline py::object integer(long long v) { return py::int_(v); }

// 2 pi as the double the angle formulas multiply by.
constexpr double kTwoPi = 2.0 * 3.14159265358979323846;

// softplus(x) at torch's defaults (beta 1, threshold 20).
inline py::object softplus(py::handle x) { return functional().attr("softplus")(x); }

// ln(expm1(v)) in double precision: the raw value whose softplus is v.
inline double inverse_softplus(double v) { return std::log(std::expm1(v)); }

// seq[i] for a Python sequence or tensor.
inline py::object at(py::handle seq, long long i) { return qv::item(seq, py::int_(i)); }

// float(tensor or number); a tensor that tracks gradients is read detached
// (the value is the same; torch warns on reading it attached).
inline double to_double(py::handle v) {
    if (py::hasattr(v, "requires_grad") && qv::truthy(v.attr("requires_grad")))
        return qv::as_float(v.attr("detach")()).cast<double>();
    return qv::as_float(v).cast<double>();
}

// Matrix product a @ b.
inline py::object matmul(py::handle a, py::handle b) { return torch().attr("matmul")(a, b); }

// `a, b = pair` with Python's unpacking errors (a ValueError naming the
// expected and the actual count).
inline std::pair<py::object, py::object> unpack2(py::handle pair) {
    py::tuple items(py::reinterpret_borrow<py::object>(pair));
    if (items.size() > 2) qv::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (items.size() < 2)
        qv::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(items.size()) + ")");
    return {items[0], items[1]};
}

// A Python list of the items of an iterable (list(iterable)).
inline py::list as_list(py::handle iterable) { return py::list(py::reinterpret_borrow<py::object>(iterable)); }

// `with torch.no_grad():` for the lifetime of the object. The scope is
// left on every path; an error while leaving it is dropped only when
// another exception is already unwinding.
class NoGrad {
public:
    NoGrad() : guard_(torch().attr("no_grad")()) { guard_.attr("__enter__")(); }
    ~NoGrad() {
        try {
            guard_.attr("__exit__")(py::none(), py::none(), py::none());
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("leaving torch.no_grad");
        }
    }
    NoGrad(const NoGrad&) = delete;
    NoGrad& operator=(const NoGrad&) = delete;

private:
    py::object guard_;
};

}  // namespace quorvel::models::fusekernel::skm_steps
