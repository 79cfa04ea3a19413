// The linear-leaf tree decompositions: the decomposer base, its walks and
// B-spline numerics, and the extractors.
#include "prelude.hpp"

namespace quorvel::testsuite::interpret::fanova::tree_linear {

QV_PACKAGE("quorvel.testsuite.interpret.fanova.tree_linear") {}

}  // namespace quorvel::testsuite::interpret::fanova::tree_linear
