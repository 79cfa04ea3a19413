// The constant-leaf extractors, one module per tree library.
#include "prelude.hpp"

namespace quorvel::testsuite::interpret::fanova::tree_constant::extractor {

QV_PACKAGE("quorvel.testsuite.interpret.fanova.tree_constant.extractor") {}

}  // namespace quorvel::testsuite::interpret::fanova::tree_constant::extractor
