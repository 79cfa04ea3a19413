// What the preparation and feature-engineering queues of a data set share:
// their private fields, the constructor, the queue methods that record a
// step, `reset`, and the status that `save`, `load` and `get_status` move
// (written and read with dill).
#pragma once

#include "prelude.hpp"
#include "runtime/keyword_calls.hpp"
#include "runtime/imports.hpp"
#include "quorvel/utils/dill_files.hpp"

namespace quorvel::data::step_queue {

// The private attribute names of one queue class.
struct Fields {
    std::string dataset, raw_meta_info, pending, executed;
};

inline Fields fields_of(const qv::ClassBuilder& cls) {
    return {cls.priv("__dataset"), cls.priv("__raw_meta_info"), cls.priv("__pending_steps"),
            cls.priv("__executed_steps")};
}

// A queue over `dataset`, with no step and no recorded meta info.
inline void define_init(qv::ClassBuilder& cls, const Fields& f) {
    cls.method("__init__", "self, dataset", [f](qv::Args& a) {
        py::object self = a.self();
        self.attr(f.dataset.c_str()) = a["dataset"];
        self.attr(f.raw_meta_info.c_str()) = py::none();
        self.attr(f.pending.c_str()) = py::list();
        self.attr(f.executed.c_str()) = py::list();
    });
}

// One queue method: `method(params)` appends to the pending list the record
// {"name": step_name, "test_obj": a new `step_cls`(dataset=...) of `module`,
// resolved by dotted name at the call, "kwargs": every parameter after self
// by name}. The texts must outlive the class (string literals); `params` is
// read here only.
inline void define_queue_method(qv::ClassBuilder& cls, const Fields& f, const char* method, const char* params,
                                const char* step_name, const char* module, const char* step_cls, const char* doc,
                                std::vector<py::object> supplied = {}) {
    cls.method(
        method, params,
        [f, step_name, module, step_cls, names = qv::keyword_calls::parameter_names(params)](qv::Args& a) {
            py::object self = a.self();
            py::dict kwargs = qv::keyword_calls::keywords(a, names);
            py::object step = qv::import_from(module, step_cls)("dataset"_a = self.attr(f.dataset.c_str()));
            py::dict record;
            record["name"] = py::str(step_name);
            record["test_obj"] = step;
            record["kwargs"] = kwargs;
            py::object(self.attr(f.pending.c_str())).attr("append")(record);
        },
        doc, std::move(supplied));
}

// `reset`: both step lists become new empty lists, and the meta info
// recorded before a run (if any) goes back to the data set.
inline void define_reset(qv::ClassBuilder& cls, const Fields& f, const char* doc) {
    cls.method(
        "reset", "self",
        [f](qv::Args& a) {
            py::object self = a.self();
            self.attr(f.pending.c_str()) = py::list();
            self.attr(f.executed.c_str()) = py::list();
            py::object raw = self.attr(f.raw_meta_info.c_str());
            if (!raw.is_none()) py::object(self.attr(f.dataset.c_str())).attr("_set_meta_info")("meta_info"_a = raw);
        },
        doc);
}

// Binds in the queue module `m` the names its status and working-frame steps
// read there at call time: pandas as pd, dill, copy's deepcopy and copy,
// DataMetaInfo, Feature and check_type.
inline void bind_queue_names(qv::Module& m) {
    m.set("pd", qv::import_owned("pandas"));
    m.set("dill", qv::import_owned("dill"));
    m.bind_from("copy", "deepcopy");
    m.bind_from("copy", "copy");
    m.bind_from("quorvel.data.meta_info", "DataMetaInfo");
    m.bind_from("quorvel.data.meta_info", "Feature");
    m.bind_from("quorvel.data.utils.checks", "check_type");
}

struct StatusDocs {
    const char *save, *load, *get_status;
};

// `save`, `load` and `get_status`. dill is read from the calling module
// `owner` (monkeypatchable there).
inline void define_status(qv::ClassBuilder& cls, const Fields& f, const qv::ThisModule& owner, const StatusDocs& docs) {
    cls.method(
        "save", "self, path_or_buf",
        [owner](qv::Args& a) {
            py::object status = a.self().attr("get_status")();
            quorvel::utils::dill_files::dump(owner, status, a["path_or_buf"]);
        },
        docs.save);
    // All or nothing: the status is read whole, and the queue is replaced
    // only once all three entries are there.
    cls.method(
        "load", "self, path_or_buf",
        [f, owner](qv::Args& a) {
            py::object self = a.self();
            py::object status = quorvel::utils::dill_files::load(owner, a["path_or_buf"]);
            py::object raw = qv::item(status, "raw_meta_info");
            py::object pending = qv::item(status, "pending_steps");
            py::object executed = qv::item(status, "executed_steps");
            self.attr(f.raw_meta_info.c_str()) = raw;
            self.attr(f.pending.c_str()) = pending;
            self.attr(f.executed.c_str()) = executed;
        },
        docs.load);
    cls.method(
        "get_status", "self",
        [f](qv::Args& a) {
            py::object self = a.self();
            py::dict status;
            status["raw_meta_info"] = self.attr(f.raw_meta_info.c_str());
            status["pending_steps"] = self.attr(f.pending.c_str());
            status["executed_steps"] = self.attr(f.executed.c_str());
            return status;
        },
        docs.get_status);
}

}  // namespace quorvel::data::step_queue
