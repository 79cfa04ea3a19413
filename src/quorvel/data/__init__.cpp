#include "prelude.hpp"

namespace quorvel::data {

QV_PACKAGE("quorvel.data") {}

}  // namespace quorvel::data
