// SubSampling: a data set's subsampling component; each call hands its
// arguments to a new SubsampleRandom.
#include "prelude.hpp"
#include "runtime/keyword_calls.hpp"

namespace quorvel::data::subsampling::base {

namespace {

const char* const kParams =
    "self, dataset: str = 'main', sample_size: [int, float] = 0.2, shuffle: bool = True, stratify: str = None, "
    "random_state: int = 0";

void build_subsampling(qv::Module& m) {
    auto cls = m.cls("SubSampling", py::tuple(), "The subsampling component of a data set.");
    const std::string dataset_f = cls.priv("__dataset");
    cls.method("__init__", "self, dataset",
               [dataset_f](qv::Args& a) { a.self().attr(dataset_f.c_str()) = a["dataset"]; });
    cls.method(
        "subsample_random", kParams,
        [dataset_f, names = qv::keyword_calls::parameter_names(kParams)](qv::Args& a) {
            py::object worker = qv::import_from("quorvel.data.subsampling.random",
                                                "SubsampleRandom")("dataset"_a = a.self().attr(dataset_f.c_str()));
            return qv::call_kw(worker.attr("run"), qv::keyword_calls::keywords(a, names));
        },
        "Draw a random subsample of a split with a new SubsampleRandom; see SubsampleRandom.run.");
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.data.subsampling.base") { build_subsampling(m); }

}  // namespace quorvel::data::subsampling::base
