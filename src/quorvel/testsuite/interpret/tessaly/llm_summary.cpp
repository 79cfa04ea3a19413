// LLMSummary: the interpreter's "llm_summary" result, the summary table of
// the local linear models over one split.
#include "prelude.hpp"
#include "quorvel/testsuite/interpret/fanova/steps.hpp"

namespace quorvel::testsuite::interpret::tessaly::llm_summary {

namespace steps = fanova::steps;

namespace {

// Wraps the interpreter's own summary table as a test result. run resolves the named split, passes
// its three parts to summarize on the interpreter and stores the returned table unchanged. No
// figures are computed here, so a change to the table's columns belongs in summarize.
const char* const kRunDoc = R"(Generates the summary statistics of the local linear models (LLMs).

One row per region that the split's rows reach: the row count, the
response mean and standard deviation, and the fit of the region's LLM on
its own rows ("Local") and on all rows ("Global"): mean squared error for
regression, ROC AUC for classification.

Parameters
----------
dataset : {"main", "train", "test"}, default="test"
    The split to summarise (or the name of an extra data set).

Returns
-------
ValidationResult
    key "llm_summary"; `table` holds the summary frame, indexed by region.
)";

py::object run(qv::Args& a) {
    py::object self = a.self(), split = a["dataset"];
    py::dict inputs = steps::ordered_dict({{"dataset", split}});
    py::tuple data = steps::split_data(self, split);
    py::object table = self.attr("summarize")(data[0], data[1], data[2]);
    // The table goes in the slot after value, and both value and options stay None; the chart
    // results of the sibling tests fill value and options instead and leave the table None.
    return steps::result(self, "llm_summary", inputs, py::none(), table, py::none());
}

}  // namespace

QV_MODULE("quorvel.testsuite.interpret.tessaly.llm_summary") {
    auto cls = m.cls("LLMSummary", py::tuple(),
                     "Mixin giving the ReLU-network interpreter its LLM summary table (run_llm_summary).");
    cls.method("run_llm_summary", "self, dataset: str = 'test'", run, kRunDoc);
    cls.build(m);
}

}  // namespace quorvel::testsuite::interpret::tessaly::llm_summary
