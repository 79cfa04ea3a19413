// The execution slot shared by the entry packages' module definitions.
#pragma once

#include <Python.h>

namespace qv {

// Installs this library's finder (once per process), gives the entry
// package its __path__ and __file__, and runs its body. Returns 0, or -1
// with the body's exception set.
int exec_entry(PyObject* module, const char* name);

}  // namespace qv
