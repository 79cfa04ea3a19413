// The record store's functions: store a record, read one, and merge a
// page's values into one in place, each under the store's lock.
#include "prelude.hpp"

#include "vistrel/render/local_server/store_lock.hpp"

namespace vistrel::render::local_server::utils {

using store_lock::Hold;

namespace {

py::object storage_class() { return qv::import_from("vistrel.render.local_server.local_storage", "LocalStorage"); }

// Stores `data` as the record of `id`, in a new container.
void store(py::handle id, py::handle data) {
    py::object cls = qv::import_from("vistrel.render.local_server.local_resource_container", "LocalResourceContainer");
    storage_class()().attr("add_resource")(cls(py::arg("resource") = data, py::arg("id") = id));
}

py::object record_of(py::handle id) {
    py::object storage = storage_class();
    Hold hold(storage.attr("lock"));
    py::object container = storage.attr("resources").attr("get")(id);
    if (container.is_none())
        qv::raise(PyExc_AttributeError, "no record is stored under the id " + py::repr(id).cast<std::string>() +
                                            "; store one with add_share_data first");
    return container.attr("resource");
}

}  // namespace

QV_MODULE("vistrel.render.local_server.utils") {
    m.def(
        "add_share_data", "id, data", [](qv::Args& a) { store(a["id"], a["data"]); },
        "Store `data` as the record of `id` in the shared record store, replacing any earlier record of that id.");
    m.def(
        "get_resource", "id", [](qv::Args& a) { return record_of(a["id"]); },
        "The record stored under `id`: the stored object itself, not a copy.\n\n"
        "Raises AttributeError when nothing is stored under `id`.");
    m.def(
        "update_resource", "id, new_dict",
        [](qv::Args& a) {
            py::object id = a["id"];
            py::object new_dict = a["new_dict"];
            py::object storage = storage_class();
            // The whole merge is one step for every other user of the store.
            Hold hold(storage.attr("lock"));
            py::object record = record_of(id);
            py::object items = new_dict.attr("items")();
            for (py::handle item : items) {
                py::object pair = py::reinterpret_borrow<py::object>(item);
                record[pair[py::int_(0)]] = pair[py::int_(1)];
            }
            store(id, record);
        },
        "Set each item of `new_dict` into the record stored under `id`, in place.\n\n"
        "Raises AttributeError when nothing is stored under `id`.");
}

}  // namespace vistrel::render::local_server::utils
