/*
 * Publishes the version string as the module attribute `__version__`, which the package root binds
 * under the same name.
 */
#include "prelude.hpp"

namespace quorvel::_version {

QV_MODULE("quorvel._version") {
    m.doc(
        "Single source of truth for the Quorvel version.\n"
        "\n"
        "The wheel's metadata takes its version from the line below; change the\n"
        "version here and nowhere else.");
    m.set("__version__", py::str("2.1.0"));
}

}  // namespace quorvel::_version
