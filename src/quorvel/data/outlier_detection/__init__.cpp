// The package quorvel.data.outlier_detection: it only makes its modules
// importable and binds nothing of its own.
#include "prelude.hpp"

namespace quorvel::data::outlier_detection {

QV_PACKAGE("quorvel.data.outlier_detection") {}

}  // namespace quorvel::data::outlier_detection
