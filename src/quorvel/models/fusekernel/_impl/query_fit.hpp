// How well a kernel-ridge prediction fits the query fold: the score both the
// classic searches and the general road's selectors rank candidates by.
#pragma once

#include "prelude.hpp"

#include "_skm/torch_steps.hpp"

namespace quorvel::models::fusekernel::_impl::query_fit {

// The two sums of the query R^2, in the tensors' dtype and device.
struct QueryFit {
    double sse;    // sum (pred - y)^2
    double score;  // 1 - sse / sum (y - mean y)^2: -inf or NaN for a constant y
};

inline QueryFit query_fit(py::handle pred, py::handle y) {
    using skm_steps::num;
    using skm_steps::to_double;
    py::object p = pred.attr("reshape")(-1), t = y.attr("reshape")(-1);
    py::object diff = p - t, dev = t - t.attr("mean")();
    py::object ss_res = (diff * diff).attr("sum")(), ss_tot = (dev * dev).attr("sum")();
    return {to_double(ss_res), to_double(num(1.0) - ss_res / ss_tot)};
}

}  // namespace quorvel::models::fusekernel::_impl::query_fit
