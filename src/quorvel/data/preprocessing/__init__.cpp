// The package quorvel.data.preprocessing: it only makes its modules importable and
// binds nothing of its own.
#include "prelude.hpp"

namespace quorvel::data::preprocessing {

QV_PACKAGE("quorvel.data.preprocessing") {}

}  // namespace quorvel::data::preprocessing
