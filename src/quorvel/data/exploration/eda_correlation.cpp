// EDACorrelation: the association matrix of chosen columns of a data set
// split, as a table and a heat map.
#include "prelude.hpp"
#include "quorvel/data/exploration/eda_correlation_docs.hpp"
#include "quorvel/data/exploration/steps.hpp"
#include "runtime/keyword_calls.hpp"

namespace quorvel::data::exploration::eda_correlation {

namespace {

// Computes how strongly chosen columns are associated and returns the matrix both as a table and
// as a rendered heat map. `run` settles the list of names, resolves them to positions, filters
// them by type, then samples and cleans the rows before handing the work to `calculate_corr`. Two
// lists travel side by side: the requested columns decide which rows survive, while the retained
// ones decide what appears in the matrix. `__init__` must have stored the data set that `run`
// reads.
const char* const kParams =
    "self, features: Union[Tuple, List] = None, dataset: str = 'main', method: str = 'pearson', "
    "sample_size: int = None, random_state: int = 0";

// The requested names: every column for None, else the caller's list.
py::list requested(py::handle ds, py::handle features) {
    if (features.is_none()) return ds.attr("all_feature_names");
    // A text is itself iterable, so without this check "age" would become the three names "a", "g"
    // and "e" and fail later with a misleading message.
    if (py::isinstance<py::str>(features))
        qv::raise(PyExc_ValueError, "features " + steps::quoted(features) +
                                        " is one text; pass a list or tuple of column names, e.g. [" +
                                        steps::quoted(features) + "].");
    // A tuple becomes a new list, but pybind11 passes an existing list through as the same object,
    // so the code that follows must not modify it.
    return py::list(py::reinterpret_borrow<py::object>(features));
}

// The requested names whose columns are numerical or categorical, in
// request order (a name asked twice stays twice).
py::list retained(py::handle ds, const py::list& names, const py::list& positions) {
    py::list kept;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Precondition: `positions[i]` belongs to `names[i]`; `run` builds the two lists in the
        // same order.
        py::object type = steps::type_at(ds, positions[i].cast<std::size_t>());
        if (qv::equals(type, "numerical") || qv::equals(type, "categorical")) kept.append(names[i]);
    }
    if (kept.size() == 0)
        qv::raise(PyExc_ValueError, "features " + py::repr(names).cast<std::string>() +
                                        " hold no numerical or categorical column, so there is no association to "
                                        "show; name such columns (see ds.all_feature_types).");
    return kept;
}

py::object heat_map(py::handle table, const py::list& names) {
    // The matrix has the same columns on both sides, so one list labels rows and columns; it must
    // be the list the table was computed from.
    py::object figure = steps::builder("vistrel.plot.charts.heatmapplot", "heatmap")(
        "data"_a = table.attr("values"), "row_names"_a = names, "col_names"_a = names);
    figure.attr("set_xaxis")("axis_label_rotate"_a = 90);
    figure.attr("set_tooltip")("precision"_a = 4);
    figure.attr("set_title")("Correlation Heatmap");
    return figure.attr("render")();
}

py::object run(qv::Args& a, const std::vector<std::string>& names) {
    py::object self = a.self(), ds = self.attr("dataset");
    py::dict inputs = qv::keyword_calls::keywords(a, names);
    py::list wanted = requested(ds, a["features"]);
    py::list positions;
    for (py::handle name : wanted) positions.append(steps::column_of(ds, name, "features entry"));
    // Filtering needs only the declared types, so a request without a usable column fails before
    // the split is read.
    py::list kept = retained(ds, wanted, positions);
    py::object values = steps::fetch_split(ds, a["dataset"]);
    values = steps::choose_rows(values, a["sample_size"], a["random_state"], py::none());
    // Cleaning uses the requested positions, not the retained ones. With age, city and a date
    // column requested, the matrix is 2 by 2, yet a row lacking just the date is dropped too.
    values = steps::clean(values, positions);
    // The array still holds all columns of the data set, so the full name and type lists go along
    // to locate the retained ones.
    py::object table = qv::import_from("quorvel.data.utils.correlation", "calculate_corr")(
        "data"_a = values, "features"_a = kept, "feature_names"_a = ds.attr("all_feature_names"),
        "feature_types"_a = ds.attr("all_feature_types"), "method"_a = a["method"]);
    return steps::result(self, ds, inputs, heat_map(table, kept), table);
}

void build_eda_correlation(qv::Module& m) {
    auto cls = m.cls("EDACorrelation", py::tuple(), "The association matrix of columns of a data set; see `run`.");
    cls.method("__init__", "self, dataset", [](qv::Args& a) {
        py::object self = a.self();
        self.attr("dataset") = a["dataset"];
        self.attr("key") = py::str("data_eda_correlation");
    });
    cls.method(
        "run", kParams, [names = qv::keyword_calls::parameter_names(kParams)](qv::Args& a) { return run(a, names); },
        kRunDoc);
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.data.exploration.eda_correlation") { build_eda_correlation(m); }

}  // namespace quorvel::data::exploration::eda_correlation
