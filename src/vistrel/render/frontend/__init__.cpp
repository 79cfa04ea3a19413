// The package of the chart-page builders; it binds nothing itself.
#include "prelude.hpp"

namespace vistrel::render::frontend {

// The package only groups the page builders and binds nothing.
QV_PACKAGE("vistrel.render.frontend") {}

}  // namespace vistrel::render::frontend
