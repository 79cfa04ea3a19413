#include "prelude.hpp"

namespace vistrel::plot {

// The package only groups the figure model's modules and binds nothing.
QV_PACKAGE("vistrel.plot") {}

}  // namespace vistrel::plot
