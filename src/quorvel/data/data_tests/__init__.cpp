// The package quorvel.data.data_tests: it only makes its modules importable and
// binds nothing of its own.
#include "prelude.hpp"

namespace quorvel::data::data_tests {

QV_PACKAGE("quorvel.data.data_tests") {}

}  // namespace quorvel::data::data_tests
