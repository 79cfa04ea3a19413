// The single-model diagnose tests and their Diagnoser. The package binds
// nothing; each class is imported from its own module.
#include "prelude.hpp"

namespace quorvel::testsuite::diagnose {

QV_PACKAGE("quorvel.testsuite.diagnose") {}

}  // namespace quorvel::testsuite::diagnose
