#include "prelude.hpp"

namespace vistrel::render {

// The package only groups the rendering modules and binds nothing.
QV_PACKAGE("vistrel.render") {}

}  // namespace vistrel::render
