// The linear-leaf extractors, one module per model family.
#include "prelude.hpp"

namespace quorvel::testsuite::interpret::fanova::tree_linear::extractor {

QV_PACKAGE("quorvel.testsuite.interpret.fanova.tree_linear.extractor") {}

}  // namespace quorvel::testsuite::interpret::fanova::tree_linear::extractor
