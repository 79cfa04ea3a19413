// The interpreter of ReLU networks as local linear models; its one public
// name is InterpretReLUDNN.
#include "prelude.hpp"

namespace quorvel::testsuite::interpret::tessaly {

QV_PACKAGE("quorvel.testsuite.interpret.tessaly") {
    m.bind_from("quorvel.testsuite.interpret.tessaly.base", "InterpretReLUDNN");
    m.set_all({"InterpretReLUDNN"});
}

}  // namespace quorvel::testsuite::interpret::tessaly
