// The dashboard's helpers package. It binds no name of its own: its modules
// are imported by their full names.
#include "prelude.hpp"

namespace quorvel::dashboard::utils {

QV_PACKAGE("quorvel.dashboard.utils") {}

}  // namespace quorvel::dashboard::utils
