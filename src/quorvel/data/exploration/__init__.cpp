// The package quorvel.data.exploration: it only makes its modules importable
// and binds nothing of its own; importers name the module of the class.
#include "prelude.hpp"

namespace quorvel::data::exploration {

QV_PACKAGE("quorvel.data.exploration") {}

}  // namespace quorvel::data::exploration
