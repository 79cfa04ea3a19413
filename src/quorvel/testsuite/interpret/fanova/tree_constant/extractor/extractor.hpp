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

// A column of a frame as a Python list.
inline py::list column_list(py::handle frame, const char* name) { return py::list(frame[py::str(name)].attr("tolist")()); }

}  // namespace quorvel::testsuite::interpret::fanova::tree_constant::extractor
