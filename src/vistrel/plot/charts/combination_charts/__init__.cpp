#include "prelude.hpp"

namespace vistrel::plot::charts::combination_charts {

// The package groups the charts made of several figures and binds nothing.
QV_PACKAGE("vistrel.plot.charts.combination_charts") {}

}  // namespace vistrel::plot::charts::combination_charts
