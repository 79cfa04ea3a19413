// Installing a new working frame on a data set, shared by the preparation
// and feature-engineering queues: the frame, and a meta info rebuilt to
// describe it whenever its columns are not the ones described now.
#pragma once

#include "prelude.hpp"
#include "runtime/imports.hpp"

namespace quorvel::data::working_frame {

// A new meta info describing `frame` on the data set `ds`. A column the
// current meta info knows keeps its whole record (type, active flag, roles)
// at its new position; a new column enters active, without role, typed by
// check_type from its own values. Name, description, tags, task type,
// version, the raw split lists and the three inactive lists are carried
// over as stored, so an unsplit data set stays unsplit and deactivated rows
// stay in their split. check_type, Feature, DataMetaInfo and copy are read
// from the calling module `owner` (monkeypatchable there).
inline py::object rebuilt_meta_info(py::handle ds, py::handle frame, const qv::ThisModule& owner) {
    py::object current = ds.attr("meta_info");
    py::dict known = current.attr("features_to_dict")();
    py::dict features;
    py::list names = frame.attr("columns").attr("tolist")();
    for (std::size_t fidx = 0; fidx < names.size(); ++fidx) {
        py::object fn = names[fidx];
        if (qv::contains(known, fn)) {
            py::object record = qv::item(known, fn);
            record[py::str("id")] = py::int_(fidx);
            features[fn] = record;
            continue;
        }
        py::list position;
        position.append(py::int_(fidx));
        py::object one = frame.attr("iloc")[py::make_tuple(py::slice(0, PY_SSIZE_T_MAX, 1), position)];
        py::object type = py::object(qv::module_attr(owner, "check_type")(one)[py::int_(0)])[py::int_(0)];
        features[fn] = qv::module_attr(owner, "Feature")("id"_a = py::int_(fidx), "name"_a = fn, "type"_a = type)
                           .attr("to_dict")();
    }
    py::object copy = qv::module_attr(owner, "copy");
    auto copied = [&](const char* field) { return copy(current.attr(field)); };
    return qv::module_attr(owner, "DataMetaInfo")(
        "name"_a = current.attr("name"), "description"_a = current.attr("description"), "tags"_a = current.attr("tags"),
        "features"_a = features, "task_type"_a = ds.attr("task_type"), "train_idx"_a = copied("raw_train_idx"),
        "test_idx"_a = copied("raw_test_idx"), "inactive_sample_idx"_a = copied("inactive_sample_idx"),
        "inactive_sample_idx_train"_a = copied("inactive_sample_idx_train"),
        "inactive_sample_idx_test"_a = copied("inactive_sample_idx_test"), "version"_a = ds.attr("version"));
}

// Makes `frame` the data set's working frame; when its columns are not
// those the meta info describes, a rebuilt meta info is installed first.
inline void install(py::handle ds, py::handle frame, const qv::ThisModule& owner) {
    py::object names = ds.attr("meta_info").attr("all_feature_names");
    py::object columns = frame.attr("columns").attr("tolist")();
    if (!columns.equal(names)) ds.attr("_set_meta_info")("meta_info"_a = rebuilt_meta_info(ds, frame, owner));
    ds.attr("_set_data")("data"_a = frame);
}

}  // namespace quorvel::data::working_frame
