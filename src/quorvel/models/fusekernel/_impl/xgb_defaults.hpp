// The XGBoost defaults of the tree channel, in one place for the
// configuration record (its xgb_params) and the XGBoost back end (its
// DEFAULT). Included by those two modules only.
#pragma once

#include "prelude.hpp"

namespace quorvel::models::fusekernel::_impl {

// A new map on every call, keys in this order.
inline py::dict xgb_defaults() {
    py::dict d;
    d["n_estimators"] = 400;
    d["max_depth"] = 6;
    d["learning_rate"] = 0.05;
    d["subsample"] = 0.8;
    d["colsample_bytree"] = 0.8;
    d["random_state"] = 42;
    return d;
}

}  // namespace quorvel::models::fusekernel::_impl
