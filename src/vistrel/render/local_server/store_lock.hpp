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
        // A thread that the interpreter ends at exit must not call into it:
        // the lock and its reference are left as they are.
        if (!may_call_interpreter()) {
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
    // True while this thread may call into the interpreter: it is
    // initialized and this thread holds the GIL. Safe without the GIL, on a
    // thread that the interpreter ends at exit: before 3.13 such a thread
    // unwinds its stack from its wait for the GIL, without it, once
    // finalization has begun. Py_IsInitialized is a plain read of a global,
    // and finalization clears it as it begins; PyGILState_Check reads the
    // thread's own state and the state that holds the GIL, and answers 0 in
    // the moment between the two steps where the interpreter is finalizing
    // but still reads as initialized (the finalizing thread holds the GIL).
    // On 3.13 and later Py_IsFinalizing says the same in public.
    static bool may_call_interpreter() {
#if PY_VERSION_HEX >= 0x030D0000
        if (Py_IsFinalizing()) return false;
#endif
        return Py_IsInitialized() && PyGILState_Check();
    }
    py::object lock_;
};

// LocalStorage.lock
inline py::object store_lock() {
    return qv::import_from("vistrel.render.local_server.local_storage", "LocalStorage").attr("lock");
}

}  // namespace vistrel::render::local_server::store_lock
