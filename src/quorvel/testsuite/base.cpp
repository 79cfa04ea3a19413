// TestBase: the common base of the model tests. A test is built from its
// data set and its model (for comparisons, the list of models), which it
// exposes read-only, and carries its result key, an optional title and the
// metric vocabulary the tests fall back on.
#include "prelude.hpp"

namespace quorvel::testsuite::base {

namespace {

const char* const kTestBaseDoc =
    "The base of the model tests.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "dataset : DataSet\n"
    "    The data set the test runs on; readable as `dataset`.\n"
    "model : model or list of models\n"
    "    The model the test examines (the list of models for a comparison);\n"
    "    readable as `model`.\n"
    "\n"
    "Attributes\n"
    "----------\n"
    "key : str or None\n"
    "    The key of the test's results, set by each test.\n"
    "name : str or None\n"
    "    An optional title, set by some tests.";

// The metric vocabulary, the shared constants themselves.
const char* const kMetricConstants[] = {"REGRESSION_METRIC_DEFAULT", "CLASSIFICATION_METRIC_DEFAULT",
                                        "REGRESSION_METRICS", "CLASSIFICATION_METRICS"};

}  // namespace

QV_MODULE("quorvel.testsuite.base") {
    auto cls = m.cls("TestBase", py::tuple(), kTestBaseDoc);
    for (const char* name : kMetricConstants) cls.attr(name, qv::import_from("quorvel.utils.constants", name));
    const std::string dataset = cls.priv("__dataset"), model = cls.priv("__model");
    cls.method("__init__", "self, dataset, model", [dataset, model](qv::Args& a) {
        py::object self = a.self();
        py::setattr(self, dataset.c_str(), a["dataset"]);
        py::setattr(self, model.c_str(), a["model"]);
        self.attr("key") = py::none();
        self.attr("name") = py::none();
    });
    cls.property(
        "model", [model](qv::Args& a) { return py::getattr(a.self(), model.c_str()); },
        "The model given at construction (for a comparison, the very list given).");
    cls.property(
        "dataset", [dataset](qv::Args& a) { return py::getattr(a.self(), dataset.c_str()); },
        "The data set given at construction.");
    cls.build(m);
}

}  // namespace quorvel::testsuite::base
