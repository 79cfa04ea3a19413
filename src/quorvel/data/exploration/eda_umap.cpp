// EDAUMAP: chosen columns of a data set prepared as for the PCA and
// embedded in a few dimensions by umap-learn's UMAP, with the 3-D
// scatter view of three components.
#include "prelude.hpp"
#include "quorvel/data/exploration/reduction_steps.hpp"
#include "runtime/keyword_calls.hpp"

namespace quorvel::data::exploration::eda_umap {

namespace {

namespace prep = reduction_steps;
namespace keyword_calls = qv::keyword_calls;

const prep::ScatterLabels kScatterLabels{"C", "Component Scatter Plot"};

const char* const kRunParams =
    "self, features: Union[list, tuple] = None, n_neighbors: int = 15, n_components: int = 3, "
    "metric: str = 'euclidean', dataset: str = 'main', sample_size: int = None, "
    "categorical_encoding: str = 'ordinal', random_state: int = 0";

py::object run(qv::Args& a, const std::vector<std::string>& names) {
    py::object self = a.self(), ds = self.attr("dataset");
    py::dict inputs = keyword_calls::keywords(a, names);
    prep::Prepared p = prep::prepare(ds, a["features"], a["dataset"], a["sample_size"], a["random_state"],
                                     a["categorical_encoding"]);
    const std::size_t k = prep::component_count(a["n_components"], p);
    // umap-learn is imported here, so the module loads without it.
    py::object umap = qv::import_from("umap", "UMAP");
    py::dict settings;
    settings["n_components"] = py::int_(k);
    settings["n_neighbors"] = a["n_neighbors"];
    settings["metric"] = a["metric"];
    settings["n_jobs"] = py::int_(1);
    settings["random_state"] = a["random_state"];
    // A umap-learn that offers a second layout pipeline is asked for the
    // layout of its earlier releases (it warns that its default will change).
    py::object parameters = qv::import_from("inspect", "signature")(umap).attr("parameters");
    if (qv::contains(parameters, "compatibility_layout")) settings["compatibility_layout"] = py::bool_(true);
    py::object reducer = umap(**settings);
    py::object embedding = reducer.attr("fit_transform")(p.block);
    self.attr("original_data") = p.sample;
    py::object make = qv::import_from("quorvel.utils.results", "ValidationResult");
    return make("key"_a = self.attr("key"), "data"_a = ds.attr("name"), "inputs"_a = inputs,
                "table"_a = prep::score_table(embedding, "D"));
}

void build(qv::Module& m) {
    auto cls = m.cls("EDAUMAP", py::tuple(), "A UMAP embedding of chosen columns of a data set; see `run`.");
    cls.method("__init__", "self, dataset", [](qv::Args& a) {
        py::object self = a.self();
        self.attr("dataset") = a["dataset"];
        self.attr("key") = py::str("data_eda_umap");
    });
    cls.method(
        "visualize_umap_scatter", prep::kScatterParams,
        [names = keyword_calls::parameter_names(prep::kScatterParams)](qv::Args& a) {
            return prep::scatter_view(a, names, kScatterLabels);
        },
        prep::scatter_doc(kScatterLabels).c_str());
    cls.method(
        "run", kRunParams, [names = keyword_calls::parameter_names(kRunParams)](qv::Args& a) { return run(a, names); },
        "Prepares the columns as EDAPCA.run does and embeds them with UMAP (n_neighbors and metric passed on, "
        "one job, seeded with random_state, which also draws the row sample).\n\n"
        "Returns\n-------\nValidationResult\n    key 'data_eda_umap'; table D1..Dk; no chart. original_data keeps "
        "the analysed rows, every column.");
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.data.exploration.eda_umap") { build(m); }

}  // namespace quorvel::data::exploration::eda_umap
