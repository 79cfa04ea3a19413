// The computations of the accumulated local effects engine: one- and
// two-dimensional effects and their support library. Binds nothing.
#include "prelude.hpp"

namespace quorvel::testsuite::explain::ale_engine::_src {

QV_PACKAGE("quorvel.testsuite.explain.ale_engine._src") {}

}  // namespace quorvel::testsuite::explain::ale_engine::_src
