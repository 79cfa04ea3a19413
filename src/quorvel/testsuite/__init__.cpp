// The test suite package. It binds no name of its own: its modules are
// imported by their full names.
#include "prelude.hpp"

namespace quorvel::testsuite {

QV_PACKAGE("quorvel.testsuite") {}

}  // namespace quorvel::testsuite
