// The package of the values charts draw (sampling, densities, histograms);
// it binds nothing itself.
#include "prelude.hpp"

namespace vistrel::calculation {

// The package has no statements of its own; its modules are imported by name.
QV_PACKAGE("vistrel.calculation") {}

}  // namespace vistrel::calculation
