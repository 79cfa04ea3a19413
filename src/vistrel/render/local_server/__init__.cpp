#include "prelude.hpp"

namespace vistrel::render::local_server {

// The package only groups the local chart server's modules and binds nothing.
QV_PACKAGE("vistrel.render.local_server") {}

}  // namespace vistrel::render::local_server
