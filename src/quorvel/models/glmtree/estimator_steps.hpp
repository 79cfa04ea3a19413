// Estimator steps the three GLM-tree model modules (the GLM tree, the
// boosted GLM trees and the neural trees) share: the raw output of a checked
// input.
#pragma once

#include "prelude.hpp"
#include "runtime/imports.hpp"

namespace quorvel::models::glmtree::estimator_steps {

// self.get_raw_output(check_array(X)) once the model is fitted; check_array
// and check_is_fitted are the globals of the model's module `owner`, read at
// the call. Raises NotFittedError before a fit, check_array's error on X.
inline py::object raw_of_checked(const qv::ThisModule& owner, py::handle self, py::handle X) {
    py::object checked = qv::module_attr(owner, "check_array")(X);
    qv::module_attr(owner, "check_is_fitted")(self);
    return self.attr("get_raw_output")(checked);
}

}  // namespace quorvel::models::glmtree::estimator_steps
