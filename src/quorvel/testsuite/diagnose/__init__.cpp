// The single-model diagnostic tests. The package binds nothing; each test
// class is imported from its own module.
#include "prelude.hpp"

namespace quorvel::testsuite::diagnose {

QV_PACKAGE("quorvel.testsuite.diagnose") {}

}  // namespace quorvel::testsuite::diagnose
