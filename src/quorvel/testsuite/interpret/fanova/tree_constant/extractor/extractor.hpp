// What the constant-leaf extractor modules share: their base class, the
// constructor that hands all six settings on by keyword, and class
// creation with the two boundary flags. Included by the extractor modules.
#pragma once

#include "prelude.hpp"

namespace quorvel::testsuite::interpret::fanova::tree_constant::extractor {

constexpr const char* kConstructorParams =
    "self, model, feature_names, feature_types, purification=True, tolerance=0.001, sample_size=1000";

inline py::object constant_base() {
    return qv::import_from("quorvel.testsuite.interpret.fanova.tree_constant.base", "InterpretConstantTreeBase");
}

// super().__init__ with the six settings by keyword.
inline void pass_settings_on(qv::Args& a) {
    py::dict kw;
    for (const char* name : {"model", "feature_names", "feature_types", "purification", "tolerance", "sample_size"})
        kw[name] = a[name];
    qv::call_kw(a.super().attr("__init__"), kw);
}

// A class on `bases` with the boundary flags and the pass-through constructor.
inline qv::ClassBuilder extractor_class(qv::Module& m, const char* name, py::tuple bases, const char* doc,
                                        bool right_include) {
    auto cls = m.cls(name, std::move(bases), doc);
    cls.attr("RIGHT_INCLUDE", py::bool_(right_include));
    cls.attr("FLOAT32", py::bool_(false));
    cls.method("__init__", kConstructorParams, pass_settings_on);
    return cls;
}

// The inputs as the library's trees see them: rounded to single precision
// (XGBoost and CatBoost compare float32 features with float32 thresholds).
inline py::object single_precision(py::handle X) {
    py::object np = py::reinterpret_borrow<py::object>(qv::import("numpy"));
    return np.attr("asarray")(X, "dtype"_a = "float32").attr("astype")("float64");
}

// Effect evaluation on single-precision inputs, so a value on the float32
// side of a threshold lands where the tree sends it.
inline void evaluate_in_single_precision(qv::ClassBuilder& cls) {
    cls.method("_predict_effect", "self, fidx, X", [](qv::Args& a) {
        return a.super().attr("_predict_effect")(a["fidx"], single_precision(a["X"]));
    }, "The effect of the features fidx at every row of X, read in single precision as the trees do.");
    cls.method("_predict_raw_effects", "self, X", [](qv::Args& a) {
        return a.super().attr("_predict_raw_effects")(single_precision(a["X"]));
    }, "The intercept plus every effect at every row of X, read in single precision as the trees do.");
}

// A column of a frame as a Python list.
inline py::list column_list(py::handle frame, const char* name) { return py::list(frame[py::str(name)].attr("tolist")()); }

}  // namespace quorvel::testsuite::interpret::fanova::tree_constant::extractor
