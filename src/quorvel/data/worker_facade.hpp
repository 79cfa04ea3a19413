// A data set component whose every method builds a new worker on the data
// set and hands the call's arguments to the worker's run by name (feature
// selection, outlier detection).
#pragma once

#include <span>

#include "prelude.hpp"
#include "runtime/keyword_calls.hpp"

namespace quorvel::data::worker_facade {

// One method: its parameter list (self first) and the worker class it
// builds, looked up by dotted name when called.
struct Method {
    const char* name;
    const char* params;
    const char* module;
    const char* cls;
    const char* doc;
};

// Binds class `cls_name` into `m`: a constructor keeping the data set in a
// private field, and one method per row.
inline void define(qv::Module& m, const char* cls_name, const char* doc, std::span<const Method> methods) {
    auto cls = m.cls(cls_name, py::tuple(), doc);
    const std::string dataset_f = cls.priv("__dataset");
    cls.method("__init__", "self, dataset",
               [dataset_f](qv::Args& a) { a.self().attr(dataset_f.c_str()) = a["dataset"]; });
    for (const Method& row : methods) {
        cls.method(
            row.name, row.params,
            [dataset_f, row, names = qv::keyword_calls::parameter_names(row.params)](qv::Args& a) {
                py::object worker =
                    qv::import_from(row.module, row.cls)("dataset"_a = a.self().attr(dataset_f.c_str()));
                return qv::call_kw(worker.attr("run"), qv::keyword_calls::keywords(a, names));
            },
            row.doc);
    }
    cls.build(m);
}

}  // namespace quorvel::data::worker_facade
