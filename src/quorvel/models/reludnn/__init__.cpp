// The ReLU network family: base (the network module and the training
// engine) and api (the public estimators, bound by the models package).
// The package itself binds nothing.
#include "prelude.hpp"

namespace quorvel::models::reludnn {

QV_PACKAGE("quorvel.models.reludnn") {}

}  // namespace quorvel::models::reludnn
