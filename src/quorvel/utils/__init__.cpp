// The package of the shared helpers of the validation package; it binds
// nothing itself.
#include "prelude.hpp"

namespace quorvel::utils {

// The package binds nothing; its modules are imported by full name.
QV_PACKAGE("quorvel.utils") {}

}  // namespace quorvel::utils
