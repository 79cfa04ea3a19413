// DataTesting: a stand-alone holder of a data set that runs the data-drift
// test with a new DataDriftTest per call.
#include "prelude.hpp"
#include "runtime/keyword_calls.hpp"

namespace quorvel::data::data_tests::base {

namespace {

// The same text as the parameters of DataDriftTest.run. The defaults here are filled in and passed
// on by name, so they are the ones in effect, and a parameter added here must exist in run too.
const char* const kParams =
    "self, dataset1: str = 'train', dataset2: str = 'test', sample_idx1: Union[Tuple[int], np.ndarray] = None, "
    "sample_idx2: Union[Tuple[int], np.ndarray] = None, name1: str = None, name2: str = None, "
    "distance_metric: str = 'PSI', psi_method: str = 'uniform', psi_bins: int = 10";

void build_data_testing(qv::Module& m) {
    auto cls = m.cls("DataTesting", py::tuple(), "Runs the data tests on a data set.");
    // The lambdas below copy this name, since they run long after this local string is gone.
    const std::string dataset_f = cls.priv("__dataset");
    cls.method("__init__", "self, dataset",
               [dataset_f](qv::Args& a) { a.self().attr(dataset_f.c_str()) = a["dataset"]; });
    cls.method(
        "data_drift_test", kParams,
        [dataset_f, names = qv::keyword_calls::parameter_names(kParams)](qv::Args& a) {
            // Imported at the call, so loading this module does not need data_drift. The
            // constructor receives the data set by keyword and relies on its parameter being
            // called dataset.
            py::object test = qv::import_from("quorvel.data.data_tests.data_drift",
                                              "DataDriftTest")("dataset"_a = a.self().attr(dataset_f.c_str()));
            return qv::call_kw(test.attr("run"), qv::keyword_calls::keywords(a, names));
        },
        "Run the data-drift test on the held data set with a new DataDriftTest; see DataDriftTest.run.");
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.data.data_tests.base") { build_data_testing(m); }

}  // namespace quorvel::data::data_tests::base
