// The one lock of the shared record store, held by the store's operations
// and by anyone who reads or changes a stored record's entries.
#pragma once

#include "prelude.hpp"

namespace vistrel::render::local_server::store_lock {

// Holds a Python lock (threading.RLock) for its lifetime. The lock's
// acquire lets other threads run while it waits.
class Hold {
public:
    explicit Hold(py::handle lock) : lock_(py::reinterpret_borrow<py::object>(lock)) { lock_.attr("acquire")(); }
    ~Hold() {
        // A thread that the interpreter ends at exit must not call into it.
        if (finalizing()) {
            lock_.release();
            return;
        }
        try {
            lock_.attr("release")();
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("releasing the record store lock");
        }
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    static bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
        return Py_IsFinalizing();
#else
        return _Py_IsFinalizing();
#endif
    }
    py::object lock_;
};

// LocalStorage.lock
inline py::object store_lock() {
    return qv::import_from("vistrel.render.local_server.local_storage", "LocalStorage").attr("lock");
}

}  // namespace vistrel::render::local_server::store_lock
