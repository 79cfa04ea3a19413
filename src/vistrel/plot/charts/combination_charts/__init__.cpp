// The package of the charts made of several figures; it groups their
// modules and binds nothing.
#include "prelude.hpp"

namespace vistrel::plot::charts::combination_charts {

QV_PACKAGE("vistrel.plot.charts.combination_charts") {}

}  // namespace vistrel::plot::charts::combination_charts
