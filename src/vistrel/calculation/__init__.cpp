#include "prelude.hpp"

namespace vistrel::calculation {

// The package has no statements of its own; its modules are imported by name.
QV_PACKAGE("vistrel.calculation") {}

}  // namespace vistrel::calculation
