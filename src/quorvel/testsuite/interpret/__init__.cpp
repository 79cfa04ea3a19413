// The package quorvel.testsuite.interpret: it only makes its modules
// importable and binds nothing of its own; importers name the module.
#include "prelude.hpp"

namespace quorvel::testsuite::interpret {

QV_PACKAGE("quorvel.testsuite.interpret") {}

}  // namespace quorvel::testsuite::interpret
