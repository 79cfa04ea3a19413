// The package quorvel.data.subsampling: it only makes its modules importable and
// binds nothing of its own.
#include "prelude.hpp"

namespace quorvel::data::subsampling {

QV_PACKAGE("quorvel.data.subsampling") {}

}  // namespace quorvel::data::subsampling
