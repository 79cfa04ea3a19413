// The constant-leaf tree-ensemble decompositions: the decomposer base, its
// utilities and one extractor per tree library.
#include "prelude.hpp"

namespace quorvel::testsuite::interpret::fanova::tree_constant {

QV_PACKAGE("quorvel.testsuite.interpret.fanova.tree_constant") {}

}  // namespace quorvel::testsuite::interpret::fanova::tree_constant
