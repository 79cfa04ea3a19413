// The package of the data helpers (cell checks, correlation, loading,
// preprocessing, statistics); it binds nothing itself.
#include "prelude.hpp"

namespace quorvel::data::utils {

// The package binds nothing; callers import each function from its module.
QV_PACKAGE("quorvel.data.utils") {}

}  // namespace quorvel::data::utils
