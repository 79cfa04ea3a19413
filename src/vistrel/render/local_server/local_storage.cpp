// LocalStorage: the process-wide table of shared records (chart events and
// the values pages post back) and its one lock.
#include "prelude.hpp"

#include "vistrel/render/local_server/store_lock.hpp"

namespace vistrel::render::local_server::local_storage {

using store_lock::Hold;

// Builds a Python class whose table and lock sit on the class itself, so a handle made for a
// single call reaches the same records as any other. Both methods take the lock only for the table
// access; a container that was read is used after the lock is released.
QV_MODULE("vistrel.render.local_server.local_storage") {
    auto cls = m.cls("LocalStorage", py::tuple(),
                     "A handle on the process-wide table of shared records.\n\n"
                     "Every handle sees the one class-level table `resources` (record id to\n"
                     "LocalResourceContainer). `lock` is the store's re-entrant lock: the\n"
                     "store's operations take it, and code that reads or changes the entries\n"
                     "of a stored record while another thread may merge into it takes it too.");
    cls.attr("resources", py::dict());
    // Must be re-entrant: update_resource holds this lock while it calls store, which enters
    // add_resource on the same thread, and a plain Lock would block there forever.
    cls.attr("lock", qv::import("threading").attr("RLock")());
    cls.method(
        "add_resource", "self, resource",
        [](qv::Args& a) {
            py::object self = a.self();
            py::object resource = a["resource"];
            Hold hold(self.attr("lock"));
            py::object table = self.attr("resources");
            // The key is read from the container now, so changing its id later does not move the
            // entry.
            table[resource.attr("id")] = resource;
        },
        "Store the container under its id, replacing any container stored under that id.");
    cls.method(
        "get_resource", "self, id",
        [](qv::Args& a) -> py::object {
            py::object self = a.self();
            Hold hold(self.attr("lock"));
            // The lookup finishes before `hold` is destroyed, so it runs under the lock.
            return self.attr("resources").attr("get")(a["id"]);
        },
        "The container stored under `id`, or None.");
    cls.build(m);
}

}  // namespace vistrel::render::local_server::local_storage
