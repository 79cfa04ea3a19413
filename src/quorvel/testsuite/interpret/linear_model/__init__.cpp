// The package quorvel.testsuite.interpret.linear_model: it only makes the
// linear-model interpreter's modules importable and binds nothing of its own.
#include "prelude.hpp"

namespace quorvel::testsuite::interpret::linear_model {

QV_PACKAGE("quorvel.testsuite.interpret.linear_model") {}

}  // namespace quorvel::testsuite::interpret::linear_model
