// The shared check of the `features` argument of the feature-level analyses.
#include "prelude.hpp"

namespace quorvel::utils::arg_valid {

namespace {

[[noreturn]] void invalid(const std::string& message) {
    qv::raise(qv::import_from("quorvel.exceptions", "InvalidArgument"), message);
}

// A name must be one of feature_names, by the container's own membership test.
void check_name(py::handle name, py::handle feature_names) {
    if (!qv::contains(feature_names, name))
        invalid("Feature '" + py::str(name).cast<std::string>() + "' is not in the provided feature_names list.");
}

}  // namespace

QV_MODULE("quorvel.utils.arg_valid") {
    m.def(
        "validate_features", "features: Union[str, tuple], feature_names: list",
        [](qv::Args& a) {
            py::object features = a["features"];
            py::object names = a["feature_names"];
            if (features.is_none()) return;
            if (py::isinstance<py::str>(features)) {
                check_name(features, names);
                return;
            }
            if (!py::isinstance<py::tuple>(features)) invalid("features must be a string, tuple, or None.");
            std::size_t counted = 0;
            for (py::handle elem : features) {
                if (py::isinstance<py::str>(elem)) {
                    check_name(elem, names);
                    ++counted;
                } else if (py::isinstance<py::tuple>(elem)) {
                    py::tuple t = py::reinterpret_borrow<py::tuple>(elem);
                    if (t.size() != 1 || !py::isinstance<py::str>(t[0]))
                        invalid("Invalid element " + py::str(elem).cast<std::string>() +
                                " in features tuple. Elements must be strings or single-element string tuples.");
                    check_name(t[0], names);
                } else {
                    invalid("Invalid type " + py::type::handle_of(elem).attr("__name__").cast<std::string>() +
                            " in features tuple.");
                }
            }
            if (counted > 2) invalid("features tuple must contain 1 or 2 elements.");
        },
        "Validates the 'features' argument to ensure all specified features are present in 'feature_names'.\n"
        "\n"
        "Valid forms are:\n"
        "    None\n"
        "    'feature1'\n"
        "    ('feature1',)\n"
        "    (('feature1',),)\n"
        "    ('feature1', 'feature2')\n"
        "    (('feature1',), ('feature2',))\n"
        "\n"
        "Plain strings in a tuple name a one- or two-feature request (at most two);\n"
        "single-element tuples name a batch of one-feature requests of any length.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "features : str, tuple or None\n"
        "    The features argument to check.\n"
        "feature_names : list\n"
        "    The valid feature names.\n"
        "\n"
        "Raises\n"
        "------\n"
        "InvalidArgument\n"
        "    When the argument is malformed or names a feature not in feature_names.");
}

}  // namespace quorvel::utils::arg_valid
