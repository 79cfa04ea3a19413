// DataExplorer: the exploration component of a data set. Each operation
// builds a fresh worker over the data set and returns its run's result.
#include "prelude.hpp"
#include "runtime/keyword_calls.hpp"

namespace quorvel::data::exploration::base {

namespace {

// One operation: its parameters (the caller's values or these defaults
// are passed on by name, so these defaults are the ones in effect) and
// the worker it builds. Workers are looked up by dotted name when called:
// one that is not in the build fails with its module's ModuleNotFoundError.
struct Operation {
    const char* name;
    const char* params;
    const char* module;
    const char* cls;
    const char* doc;
};

const Operation kOperations[] = {
    {"summary", "self, dataset: str = 'main'", "quorvel.data.exploration.summary", "DataSummary",
     "The summary of a split (DataSummary.run)."},
    {"eda_1d",
     "self, feature: str, dataset: str = 'main', plot_type: str = 'density', bins: int = 10, sample_size: int = None, "
     "random_state: int = 0",
     "quorvel.data.exploration.eda1d", "EDA1D", "The distribution of one column (EDA1D.run)."},
    {"eda_2d",
     "self, feature_x: str, feature_y: str, feature_color: str = None, dataset: str = 'main', sample_size: int = None, "
     "smoother_order: int = None, random_state: int = 0",
     "quorvel.data.exploration.eda2d", "EDA2D", "One chart of two columns (EDA2D.run)."},
    {"eda_3d",
     "self, feature_x: str, feature_y: str, feature_z: str, feature_color: str = None, dataset: str = 'main', "
     "sample_size: int = 1000, random_state: int = 0",
     "quorvel.data.exploration.eda3d", "EDA3D", "A 3-D scatter chart of three columns (EDA3D.run)."},
    {"eda_correlation",
     "self, features: Union[Tuple, List] = None, dataset: str = 'main', method: str = 'pearson', "
     "sample_size: int = None, random_state: int = 0",
     "quorvel.data.exploration.eda_correlation", "EDACorrelation",
     "The association matrix of columns (EDACorrelation.run)."},
    {"eda_pca",
     "self, features: Union[Tuple, List] = None, n_components: int = None, dataset: str = 'main', "
     "sample_size: int = None, categorical_encoding: str = 'ordinal', random_state: int = 0",
     "quorvel.data.exploration.eda_pca", "EDAPCA", "The PCA projection of columns (EDAPCA.run)."},
    {"eda_umap",
     "self, features: Union[Tuple, List] = None, n_neighbors: int = 15, n_components: int = 2, "
     "metric: str = 'euclidean', dataset: str = 'main', sample_size: int = None, "
     "categorical_encoding: str = 'ordinal', random_state: int = 0",
     "quorvel.data.exploration.eda_umap", "EDAUMAP", "The UMAP projection of columns (EDAUMAP.run)."},
};

void build_data_explorer(qv::Module& m) {
    auto cls = m.cls("DataExplorer", py::tuple(),
                     "The exploration component of a data set: each operation runs one exploration worker over it.");
    const std::string dataset_attr = cls.priv("__dataset");
    cls.method("__init__", "self, dataset",
               [dataset_attr](qv::Args& a) { a.self().attr(dataset_attr.c_str()) = a["dataset"]; });
    for (const Operation& op : kOperations) {
        cls.method(
            op.name, op.params,
            [dataset_attr, op, names = qv::keyword_calls::parameter_names(op.params)](qv::Args& a) -> py::object {
                py::object worker = qv::import_from(op.module, op.cls)(a.self().attr(dataset_attr.c_str()));
                return qv::call_kw(worker.attr("run"), qv::keyword_calls::keywords(a, names));
            },
            op.doc);
    }
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.data.exploration.base") { build_data_explorer(m); }

}  // namespace quorvel::data::exploration::base
