// The metrics and slicing engine the tests share. The package binds
// nothing; its modules are imported by their full names.
#include "prelude.hpp"

namespace quorvel::testsuite::utils {

QV_PACKAGE("quorvel.testsuite.utils") {}

}  // namespace quorvel::testsuite::utils
