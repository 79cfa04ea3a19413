// LLMViolin: the interpreter's "llm_violin" result, the coefficients of
// every local linear model with the split's row counts and the importance.
#include "prelude.hpp"
#include "quorvel/testsuite/interpret/fanova/steps.hpp"

namespace quorvel::testsuite::interpret::tessaly::llm_violin {

namespace steps = fanova::steps;

namespace {

// Collects the coefficients of the local models, the row counts and the feature importance into
// one result, without drawing anything. run resolves the split, queries the interpreter three
// times and copies the selected parts into an ordered mapping. The counts and importance are
// computed from the chosen split, while the coefficient matrix is requested without passing any
// data.
const char* const kRunDoc = R"(Generates the LLM coefficients and statistics. (Violin plot under development)

Parameters
----------
dataset : {"main", "train", "test"}, default="test"
    The split to count rows on (or the name of an extra data set).

Returns
-------
ValidationResult
    key "llm_violin"; `value` holds "feature_names", "all_bias_weight" (one
    row per region: the bias, then the coefficients), "count_llms" (the
    split's rows per region) and "feature_importance". No chart.
)";

py::object run(qv::Args& a) {
    py::object self = a.self(), split = a["dataset"];
    py::dict inputs = steps::ordered_dict({{"dataset", split}});
    py::tuple data = steps::split_data(self, split);
    // The call must yield six parts, though only the fourth, the counts, is used here.
    py::tuple stats = steps::unpack(self.attr("get_llm_statistics")(data[0], data[1]), 6);
    py::tuple importance = steps::unpack(self.attr("calculate_fi")(data[0]), 2);
    py::object matrix = self.attr("get_all_bias_weight")();
    // Names and importance come from the same calculate_fi call, so their entries stay paired. In
    // the matrix, the feature at index j is in column j + 1, after the bias.
    py::dict value = steps::ordered_dict({{"feature_names", importance[0]},
                                          {"all_bias_weight", matrix},
                                          {"count_llms", stats[3]},
                                          {"feature_importance", importance[1]}});
    return steps::result(self, "llm_violin", inputs, value, py::none(), py::none());
}

}  // namespace

QV_MODULE("quorvel.testsuite.interpret.tessaly.llm_violin") {
    auto cls = m.cls("LLMViolin", py::tuple(),
                     "Mixin giving the ReLU-network interpreter its LLM coefficient statistics (run_llm_violin).");
    cls.method("run_llm_violin", "self, dataset: str = 'test'", run, kRunDoc);
    cls.build(m);
}

}  // namespace quorvel::testsuite::interpret::tessaly::llm_violin
