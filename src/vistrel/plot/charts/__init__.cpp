#include "prelude.hpp"

namespace vistrel::plot::charts {

// The chart builders' package; it binds nothing of its own yet.
QV_PACKAGE("vistrel.plot.charts") {}

}  // namespace vistrel::plot::charts
