// Estimator steps the three GLM-tree model modules (the GLM tree, the
// boosted GLM trees and the neural trees) share: the estimator-check tags
// they mark as expected failures, and the raw output of a checked input.
#pragma once

#include "prelude.hpp"
#include "runtime/imports.hpp"

namespace quorvel::models::glmtree::estimator_steps {

// The tags of `_more_tags`: sample-weight invariance is an expected failure
// (a zero weight does not remove a sample from the trees' split search).
// A new dict per call, so a caller may change it.
inline py::dict xfail_tags() {
    py::dict checks;
    checks["check_sample_weights_invariance"] = "zero sample_weight is not equivalent to removing samples";
    py::dict tags;
    tags["_xfail_checks"] = checks;
    return tags;
}

// The classifiers' `_more_tags`: two classes only, and the expected failures
// of xfail_tags. A new dict per call.
inline py::dict classifier_tags() {
    py::dict tags;
    tags["binary_only"] = true;
    tags["_xfail_checks"] = qv::item(xfail_tags(), "_xfail_checks");
    return tags;
}

// self.get_raw_output(check_array(X)) once the model is fitted; check_array
// and check_is_fitted are the globals of the model's module `owner`, read at
// the call. Raises NotFittedError before a fit, check_array's error on X.
inline py::object raw_of_checked(const qv::ThisModule& owner, py::handle self, py::handle X) {
    py::object checked = qv::module_attr(owner, "check_array")(X);
    qv::module_attr(owner, "check_is_fitted")(self);
    return self.attr("get_raw_output")(checked);
}

}  // namespace quorvel::models::glmtree::estimator_steps
