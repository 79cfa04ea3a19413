// The comparison tests of several models and their Comparer. The package
// binds nothing; each class is imported from its own module.
#include "prelude.hpp"

namespace quorvel::testsuite::compare {

QV_PACKAGE("quorvel.testsuite.compare") {}

}  // namespace quorvel::testsuite::compare
