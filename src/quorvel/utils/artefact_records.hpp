// The record of each file a registration writes (its size and SHA-256,
// kept as a run tag beside the file) and the check of a file against its
// record before it is read back, so that a changed or cut artefact is
// refused by name instead of loading silently. Used by the data set core,
// the model zoo and the test suite.
#pragma once

#include "prelude.hpp"

namespace quorvel::utils::artefact_records {

// The value of a file's record while its registration is still writing it;
// a record that stays so marks a registration that stopped part-way.
constexpr const char* kPending = "pending";

// The run tag that holds the record of `file_name`. Store keys take only a
// few characters, so the key is fixed by a digest of the name; the record
// itself carries the name.
inline std::string tag_key(py::handle file_name) {
    py::object digest = qv::import("hashlib").attr("sha256")(py::str(file_name).attr("encode")("utf-8"));
    return "quorvel.file." + digest.attr("hexdigest")().cast<std::string>();
}

// The JSON text of the record of the file at `path`, stored as `file_name`:
// {"file": name, "size": bytes, "sha256": hex digest}.
inline std::string record_of(py::handle path, py::handle file_name) {
    py::object digest = qv::with_open(path, "rb", py::dict(), [](py::handle fh) {
        return qv::import("hashlib").attr("file_digest")(fh, "sha256").attr("hexdigest")();
    });
    py::dict record;
    record["file"] = file_name;
    record["size"] = qv::import("os.path").attr("getsize")(path);
    record["sha256"] = digest;
    return qv::import("json").attr("dumps")(record).cast<std::string>();
}

// The record of `file_name` among the tags of `run`: None when the run has
// none (a registration made before records were kept), kPending when its
// registration stopped before the file was written and recorded.
inline py::object recorded(py::handle run, py::handle file_name) {
    return run.attr("data").attr("tags").attr("get")(tag_key(file_name));
}
inline bool is_pending(py::handle record) { return !record.is_none() && qv::equals(record, kPending); }

// Refuses, before anything is read, a file at `path` that is not the one its
// record describes: a ValueError "<owner> cannot be loaded: <what> <path> has
// changed since it was registered (...). <remedy>".
inline void check_file(py::handle path, py::handle record, const std::string& owner, const std::string& what,
                       const std::string& remedy) {
    py::dict expected = qv::import("json").attr("loads")(record);
    py::dict now = qv::import("json").attr("loads")(record_of(path, expected["file"]));
    std::string problem;
    if (!now["size"].equal(expected["size"]))
        problem = "it holds " + py::str(now["size"]).cast<std::string>() + " bytes where " +
                  py::str(expected["size"]).cast<std::string>() + " were written";
    else if (!now["sha256"].equal(expected["sha256"]))
        problem = "its content differs from what was written (SHA-256 " +
                  py::str(now["sha256"]).cast<std::string>().substr(0, 12) + "..., registered " +
                  py::str(expected["sha256"]).cast<std::string>().substr(0, 12) + "...)";
    if (problem.empty()) return;
    qv::raise(PyExc_ValueError, owner + " cannot be loaded: " + what + " " + py::str(path).cast<std::string>() +
                                    " has changed since it was registered: " + problem + ". " + remedy);
}

}  // namespace quorvel::utils::artefact_records
