// SubsampleRandom: one seeded, optionally stratified random draw of the
// rows of a split, returned as row positions.
#include "prelude.hpp"
#include "quorvel/data/subsampling/random_docs.hpp"
#include "runtime/imports.hpp"

namespace quorvel::data::subsampling::random {

namespace {

constexpr qv::ThisModule self_module{"quorvel.data.subsampling.random"};

const char* const kParams =
    "self, dataset: str = 'main', sample_size: [int, float] = 0.2, shuffle: bool = True, stratify: str = None, "
    "random_state: int = 0";

// The position of the stratification column; a name that is no column is
// refused rather than silently drawing without stratification.
std::size_t stratify_position(py::handle stratify, const py::list& names) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (qv::equals(names[i], stratify)) return i;
    qv::raise(PyExc_ValueError, "stratify " + py::repr(stratify).cast<std::string>() +
                                    " names no column of the data set; name one of ds.all_feature_names, or pass "
                                    "None to draw without stratification.");
}

void build_subsample_random(qv::Module& m) {
    auto cls = m.cls("SubsampleRandom", py::tuple(), "One random draw of the rows of a split; see `run`.");
    cls.method("__init__", "self, dataset", [](qv::Args& a) {
        py::object self = a.self();
        self.attr("dataset") = a["dataset"];
        self.attr("key") = py::str("subsample_random");
    });
    cls.method(
        "run", kParams,
        [](qv::Args& a) {
            py::object self = a.self(), ds = self.attr("dataset");
            py::dict inputs;
            for (const char* k : {"dataset", "sample_size", "shuffle", "stratify", "random_state"}) inputs[k] = a[k];
            py::object values = ds.attr("get_data")("dataset"_a = a["dataset"]);
            std::size_t n = py::len(values);
            py::dict kw;
            kw["test_size"] = a["sample_size"];
            kw["shuffle"] = a["shuffle"];
            kw["random_state"] = a["random_state"];
            if (!a.is_none("stratify")) {
                std::size_t p = stratify_position(a["stratify"], ds.attr("all_feature_names"));
                kw["stratify"] = values[py::make_tuple(py::slice(0, PY_SSIZE_T_MAX, 1), py::int_(p))];
            }
            py::object positions = qv::np().attr("arange")(n);
            py::object parts = qv::module_attr(self_module, "train_test_split")(positions, **kw);
            py::dict value;
            value["sample_idx"] = parts[py::int_(1)];
            return qv::module_attr(self_module, "ValidationResult")(
                "key"_a = self.attr("key"), "data"_a = ds.attr("name"), "inputs"_a = inputs, "value"_a = value);
        },
        kRunDoc);
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.data.subsampling.random") {
    m.set("np", qv::import_owned("numpy"));
    m.bind_from("sklearn.model_selection", "train_test_split");
    m.bind_from("quorvel.utils.results", "ValidationResult");
    build_subsample_random(m);
}

}  // namespace quorvel::data::subsampling::random
