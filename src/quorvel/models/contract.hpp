// What every estimator of the package shares of scikit-learn's estimator
// contract: the checks a prediction makes before any work (fitted, the
// fitted width, finite features where a family needs them), the warning of
// a calibration a family's predictions never read, and the clone of an
// estimator that wraps an already fitted model, which keeps that model.
#pragma once

#include "prelude.hpp"

#include <string>

namespace quorvel::models::contract {

// scikit-learn's NotFittedError ("This <Class> instance is not fitted
// yet. ...") unless check_is_fitted accepts `self`: its own
// __sklearn_is_fitted__ where it has one, else a fitted attribute (a name
// ending in "_") in its __dict__. A model without fit (a score column) is
// never trained: there is nothing to check.
inline void require_fitted(py::handle self) {
    if (!py::hasattr(self, "fit")) return;
    qv::import_from("sklearn.utils.validation", "check_is_fitted")(self);
}

// The column count of X when X is two-dimensional, else -1: one-dimensional
// or ragged input is left to the family's own conversion, which words its
// error for that case.
inline long long column_count(py::handle X) {
    py::object shape = py::getattr(X, "shape", py::none());
    if (shape.is_none()) {
        try {
            shape = qv::import("numpy").attr("shape")(X);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
            return -1;
        }
    }
    py::tuple dims(shape);
    if (dims.size() != 2) return -1;
    return dims[1].cast<long long>();
}

// ValueError in scikit-learn's wording when X has another column count than
// the fit saw (n_features_in_); nothing is checked for a model that records
// no width (a wrapper of plain functions, a score column). A family whose
// own refusal text is specified (`_width_refusal` on the class) gets that
// text first, then the widths.
inline void require_width(py::handle self, py::handle X) {
    py::object expected = py::getattr(self, "n_features_in_", py::none());
    // A library may record the width as a numpy integer: any integer counts.
    if (expected.is_none() || !PyIndex_Check(expected.ptr())) return;
    const long long want = qv::steal_checked(PyNumber_Index(expected.ptr())).cast<long long>();
    const long long got = column_count(X);
    if (got < 0 || got == want) return;
    const std::string w = std::to_string(want);
    py::object specified = py::getattr(py::type::handle_of(self), "_width_refusal", py::none());
    const std::string lead = specified.is_none() ? "" : py::str(specified).cast<std::string>() + ": ";
    qv::raise(PyExc_ValueError, lead + "X has " + std::to_string(got) + " features, but " + qv::type_name(self) +
                                    " is expecting " + w + " features as input. Pass rows of the " + w +
                                    " columns the model was fitted on, in the same order.");
}

// The checks every prediction makes first: fitted, then the fitted width.
inline void require_prediction_input(py::handle self, py::handle X) {
    require_fitted(self);
    require_width(self, X);
}

// X as float64 rows, refused with a ValueError when an entry is missing or
// infinite. For families whose fit refuses such values and whose kernels
// would turn one into a NaN prediction without a word; `model` names the
// family in the message ("the fused-kernel model").
inline py::object finite_rows(py::handle X, const std::string& model) {
    py::handle np = qv::import("numpy");
    py::object rows = np.attr("asarray")(X, "dtype"_a = "float64");
    const long long bad = np.attr("count_nonzero")(~np.attr("isfinite")(rows)).cast<long long>();
    if (bad > 0)
        qv::raise(PyExc_ValueError, "X holds " + std::to_string(bad) + " missing or infinite value(s); " + model +
                                        " predicts from finite features only, as it was fitted: impute or drop "
                                        "those entries first.");
    return rows;
}

// A UserWarning for a calibrate_proba whose calibrator the family's
// predictions never apply (they answer without the model base's
// calibration step), so the call does not look as if it took effect.
inline void warn_calibration_unused(py::handle self) {
    qv::import("warnings").attr("warn")(
        py::str("calibrate_proba fitted a calibrator, but the predictions of " + qv::type_name(self) +
                " do not apply it: predict_proba, predict and decision_function return the model's own "
                "probabilities whatever their calibration argument."),
        qv::import("builtins").attr("UserWarning"), "stacklevel"_a = 2);
}

// An object scikit-learn can read estimator tags from: an instance (not a
// class) whose type defines __sklearn_tags__, as BaseEstimator's subclasses
// and the boosting libraries' estimators do. scikit-learn's is_classifier
// and is_regressor read those tags, and from 1.7 on raise on anything else
// (an array of scores, None, a namespace), so they are asked of such
// objects only.
inline bool has_estimator_tags(py::handle obj) {
    return !PyType_Check(obj.ptr()) && py::hasattr(py::type::handle_of(obj), "__sklearn_tags__");
}

// scikit-learn's is_classifier of an object with estimator tags; anything
// else is no classifier.
inline bool is_classifier(py::handle obj) {
    return has_estimator_tags(obj) && qv::truthy(qv::import_from("sklearn.base", "is_classifier")(obj));
}

// scikit-learn's is_regressor of an object with estimator tags; anything
// else is no regressor.
inline bool is_regressor(py::handle obj) {
    return has_estimator_tags(obj) && qv::truthy(qv::import_from("sklearn.base", "is_regressor")(obj));
}

// scikit-learn's clone of `self` (a new, unfitted estimator of the same
// parameters), except that the parameter `kept`, an already fitted model the
// estimator is built on, is passed by reference: a clone of it would be an
// unfitted copy the new estimator could not read.
inline py::object clone_keeping(py::handle self, const char* kept) {
    py::object clone = qv::import_from("sklearn.base", "clone");
    py::dict params;
    for (auto [name, value] : py::dict(self.attr("get_params")("deep"_a = false))) {
        if (qv::equals(name, kept))
            params[name] = value;
        else
            params[name] = clone(value, "safe"_a = false);
    }
    return qv::call_kw(py::type::handle_of(self), params);
}

}  // namespace quorvel::models::contract
