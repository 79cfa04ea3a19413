// DataDriftTest: distances between the distributions of two samples of a
// data set, column by column over its active features and its target (the
// distances of quorvel/utils/data_distance.hpp, run with their native steps).
#include "prelude.hpp"
#include "quorvel/data/data_tests/data_drift_docs.hpp"
#include "quorvel/utils/arg_check.hpp"
#include "quorvel/utils/data_distance.hpp"
#include "runtime/keyword_calls.hpp"
#include "runtime/imports.hpp"

namespace quorvel::data::data_tests::data_drift {

namespace {

constexpr qv::ThisModule self_module{"quorvel.data.data_tests.data_drift"};

namespace dd = quorvel::utils::data_distance;

std::string quoted(py::handle v) { return py::repr(v).cast<std::string>(); }

const char* const kParams =
    "self, dataset1: str = 'train', dataset2: str = 'test', sample_idx1: Union[Tuple[int], np.ndarray] = None, "
    "sample_idx2: Union[Tuple[int], np.ndarray] = None, name1: str = None, name2: str = None, "
    "distance_metric: str = 'PSI', psi_method: str = 'uniform', psi_bins: int = 10";

// The compared columns of one split (active features, then the target) at
// the given positions among its active rows, joined side by side; a split
// that yields no arrays, or a position beyond its rows, is a clear error
// naming the argument (a name that is no split, the data set's own
// "<name> not found.").
py::object sample_of(py::handle ds, py::handle split, py::handle positions, const char* argument,
                     const char* positions_argument) {
    py::object triple = ds.attr("get_X_y_data")("dataset"_a = split);
    py::object x = triple[py::int_(0)], y = triple[py::int_(1)];
    if (x.is_none()) {
        const bool split_part = qv::equals(split, "train") || qv::equals(split, "test");
        if (split_part && !qv::truthy(ds.attr("is_splitted")()))
            qv::raise(qv::module_attr(self_module, "DatasetNotSplitted"),
                      std::string(argument) + " " + quoted(split) +
                          " needs a train/test split; split the data set first, e.g. with "
                          "ds.set_random_split().");
        qv::raise(PyExc_ValueError,
                  "The data set has no active feature to compare; activate features with "
                  "ds.set_active_features().");
    }
    if (!positions.is_none()) {
        py::object rows = quorvel::utils::arg_check::selected_positions(
            "DataSet.data_drift_test", positions_argument, positions, static_cast<py::ssize_t>(py::len(x)), split);
        x = x[rows];
        y = y[rows];
    }
    py::list parts;
    parts.append(x);
    parts.append(y);
    return qv::np().attr("hstack")(parts);
}

void build_data_drift_test(qv::Module& m) {
    auto cls = m.cls("DataDriftTest", py::tuple(),
                     "Distances between two samples of a data set, column by column; see `run`.");
    cls.method("__init__", "self, dataset", [](qv::Args& a) {
        py::object self = a.self();
        self.attr("dataset") = a["dataset"];
        self.attr("key") = py::str("data_drift");
    });
    cls.method(
        "run", kParams,
        [names = qv::keyword_calls::parameter_names(kParams)](qv::Args& a) {
            py::object self = a.self(), ds = self.attr("dataset");
            py::dict inputs = qv::keyword_calls::keywords(a, names);
            py::object name1 = a.is_none("name1") ? a["dataset1"] : a["name1"];
            py::object name2 = a.is_none("name2") ? a["dataset2"] : a["name2"];
            if (qv::equals(name1, name2)) qv::raise(PyExc_ValueError, "name1 and name2 should be different.");
            py::object target = ds.attr("target_feature_name");
            if (target.is_none())
                qv::raise(PyExc_ValueError,
                          "The data-drift test compares the features and the target, and the data "
                          "set has no target; set one with ds.set_target(...).");
            py::object first = sample_of(ds, a["dataset1"], a["sample_idx1"], "dataset1", "sample_idx1");
            py::object second = sample_of(ds, a["dataset2"], a["sample_idx2"], "dataset2", "sample_idx2");
            py::list columns = ds.attr("feature_names"), types = ds.attr("feature_types");
            columns.append(target);
            types.append(ds.attr("target_feature_type"));
            // the summary chart shows the 30 largest distances, get_data_distance's default
            const dd::Request request{first, second, name1, name2, columns, types, a["distance_metric"],
                                      a["psi_method"], a["psi_bins"], py::int_(30)};
            py::object found = dd::get_data_distance(request, dd::native_column_distance());
            py::dict value;
            value["Distance_Scores"] = found[py::int_(0)];
            return qv::module_attr(self_module, "ValidationResult")(
                "key"_a = self.attr("key"), "data"_a = ds.attr("name"), "value"_a = value,
                "table"_a = qv::pd().attr("DataFrame")(value), "options"_a = found[py::int_(1)], "inputs"_a = inputs);
        },
        kRunDoc);
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.data.data_tests.data_drift") {
    m.set("np", qv::import_owned("numpy"));
    m.set("pd", qv::import_owned("pandas"));
    m.bind_from("quorvel.exceptions", "DatasetNotSplitted");
    m.bind_from("quorvel.utils.results", "ValidationResult");
    build_data_drift_test(m);
}

}  // namespace quorvel::data::data_tests::data_drift
