// PyInit_<name> of one library: multi-phase initialisation with a single
// execution slot. Compiled once per library with QV_ENTRY_NAME set to the
// entry package's name.
#include "runtime/entry.hpp"

#ifndef QV_ENTRY_NAME
#error "QV_ENTRY_NAME must name the entry package"
#endif

#define QV_STR_I(x) #x
#define QV_STR(x) QV_STR_I(x)
#define QV_CAT_I(a, b) a##b
#define QV_CAT(a, b) QV_CAT_I(a, b)

namespace {

int exec_slot(PyObject* module) { return qv::exec_entry(module, QV_STR(QV_ENTRY_NAME)); }

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_slot)},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    QV_STR(QV_ENTRY_NAME),  // m_name
    nullptr,                // m_doc
    0,                      // m_size
    nullptr,                // m_methods
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" PyMODINIT_FUNC QV_CAT(PyInit_, QV_ENTRY_NAME)(void) { return PyModuleDef_Init(&definition); }
