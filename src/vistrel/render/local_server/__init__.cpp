// The local chart server's package: it only groups the server's modules and
// binds nothing.
#include "prelude.hpp"

namespace vistrel::render::local_server {

QV_PACKAGE("vistrel.render.local_server") {}

}  // namespace vistrel::render::local_server
