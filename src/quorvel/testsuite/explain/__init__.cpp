// The model-agnostic explanations. The package binds nothing; each part is
// imported from its own module.
#include "prelude.hpp"

namespace quorvel::testsuite::explain {

QV_PACKAGE("quorvel.testsuite.explain") {}

}  // namespace quorvel::testsuite::explain
