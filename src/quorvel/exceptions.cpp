// The package's named error classes. They add nothing to Exception; they
// let callers tell the kinds of failure apart.
#include "prelude.hpp"

namespace quorvel::exceptions {

QV_MODULE("quorvel.exceptions") {
    py::object root = m.cls("QuorvelError", py::make_tuple(py::handle(PyExc_Exception))).build(m);
    for (const char* name :
         {"InvalidArgument", "FunctionNotSupported", "EmptyRunIDError", "FeatureNotFoundError", "EffectNotFoundError",
          "ModelNotFoundError", "ModelNotSupported", "EmptyResource", "ComparisonNotEnable", "DatasetNotSplitted",
          "DatasetNotExist", "EmptyDataset", "EmptyModel", "EmptyModels", "ResilienceNotInit"}) {
        m.cls(name, py::make_tuple(root)).build(m);
    }
}

}  // namespace quorvel::exceptions
