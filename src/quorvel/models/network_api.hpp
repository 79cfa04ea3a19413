// What the public estimator modules of the network families (GAMI-Net,
// ReLU-DNN) share: the names their module binds for the classes to build on,
// and the bases of their regressor and classifier.
#pragma once

#include "prelude.hpp"
#include "runtime/imports.hpp"

namespace quorvel::models::network_api {

// Binds numpy as np, scikit-learn's mixins and input checks, the package's
// model bases and the family's engine class `family` of `family_module`.
inline void bind_estimator_names(qv::Module& m, const char* family_module, const char* family) {
    m.set("np", qv::import_owned("numpy"));
    m.bind_from("sklearn.base", "RegressorMixin");
    m.bind_from("sklearn.base", "ClassifierMixin");
    m.bind_from("sklearn.utils", "check_array");
    m.bind_from("sklearn.utils.validation", "check_is_fitted");
    m.bind_from("quorvel.models.base", "ModelBaseRegressor");
    m.bind_from("quorvel.models.base", "ModelBaseClassifier");
    m.bind_from(family_module, family);
}

// (RegressorMixin, family, ModelBaseRegressor), or the classifier's three,
// read from the module `owner` (bound by bind_estimator_names).
inline py::tuple estimator_bases(const qv::ThisModule& owner, const char* family, bool classifier) {
    return py::make_tuple(qv::module_attr(owner, classifier ? "ClassifierMixin" : "RegressorMixin"),
                          qv::module_attr(owner, family),
                          qv::module_attr(owner, classifier ? "ModelBaseClassifier" : "ModelBaseRegressor"));
}

}  // namespace quorvel::models::network_api
