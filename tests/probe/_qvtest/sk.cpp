// A scikit-learn estimator built natively.
#include "prelude.hpp"

namespace _qvtest::sk {

// Defines a classifier that compares the first column of X with a fixed threshold. Since predict
// reads only the threshold, fit merely records the labels and does not affect the predictions.
QV_MODULE("_qvtest.sk") {
    py::object base = qv::import_from("sklearn.base", "BaseEstimator");
    py::object mixin = qv::import_from("sklearn.base", "ClassifierMixin");
    auto est = m.cls("ThresholdClassifier", py::make_tuple(mixin, base),
                     "Predicts 1 where the first column exceeds a threshold.");
    est.method("__init__", "self, threshold=0.0, weights=None, name='probe'", [](qv::Args& a) {
        // Parameters are stored unchanged under their own names, where BaseEstimator's get_params
        // looks them up.
        a.self().attr("threshold") = a["threshold"];
        a.self().attr("weights") = a["weights"];
        a.self().attr("name") = a["name"];
    });
    est.method(
        "fit", "self, X, y",
        [](qv::Args& a) {
            py::module_ np = py::reinterpret_borrow<py::module_>(qv::import("numpy"));
            a.self().attr("classes_") = np.attr("unique")(a["y"]);
            return py::reinterpret_borrow<py::object>(a.self());
        },
        "Fit: remember the classes.");
    est.method(
        "predict", "self, X",
        [](qv::Args& a) {
            py::module_ np = py::reinterpret_borrow<py::module_>(qv::import("numpy"));
            py::object X = np.attr("asarray")(a["X"]);
            py::object col = X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)];
            // The comparison is strict: with threshold 0, a column of -1, 0, 2 gives 0, 0, 1.
            return (col.attr("__gt__")(a.self().attr("threshold"))).attr("astype")("int64");
        },
        "1 where X[:, 0] > threshold, else 0.");
    est.build(m);
}

}  // namespace _qvtest::sk
