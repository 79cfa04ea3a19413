// The package quorvel.data.feature_selection: it only makes its modules
// importable and binds nothing of its own.
#include "prelude.hpp"

namespace quorvel::data::feature_selection {

QV_PACKAGE("quorvel.data.feature_selection") {}

}  // namespace quorvel::data::feature_selection
