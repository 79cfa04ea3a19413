// NumericalScaling: the preparation step that rescales numerical columns of
// a data set, each by a transformer of its own (standardising, min-max,
// quantile rank, log1p or square), and undoes the scaling.
#include "prelude.hpp"
#include "quorvel/data/preprocessing/scaling_docs.hpp"
#include "quorvel/data/preprocessing/step_inputs.hpp"
#include "runtime/imports.hpp"

namespace quorvel::data::preprocessing::scaling {

constexpr qv::ThisModule self_module{"quorvel.data.preprocessing.scaling"};

namespace {

using qv::contains;
using qv::equals;
using qv::item;

using qv::np;
std::string quoted(py::handle v) { return py::repr(v).cast<std::string>(); }

const char* const kMethods[] = {"standardize", "minmax", "quantile", "log1p", "square"};

// Refused before anything is fitted.
void check_method(py::handle method) {
    if (py::isinstance<py::str>(method))
        for (const char* known : kMethods)
            if (equals(method, known)) return;
    qv::raise(PyExc_ValueError, "method " + quoted(method) +
                                    " is not a scaling method; choose one of 'standardize', 'minmax', 'quantile', "
                                    "'log1p' or 'square'.");
}

// The transformer of one column of `rows` fitting rows. A quantile scaler
// takes at most as many quantiles as there are rows (the count the library
// would fall back to, with a warning, when asked for more). The function
// transforms skip the library's inverse check on a sample of rows: the column
// has passed check_domain, where the pair is exact, and a NaN row would only
// make the check report a mismatch of NaN with itself.
py::object new_transformer(py::handle method, py::handle minmax_range, py::object n_quantiles, py::ssize_t rows) {
    if (equals(method, "standardize")) return qv::module_attr(self_module, "StandardScaler")();
    if (equals(method, "minmax")) return qv::module_attr(self_module, "MinMaxScaler")("feature_range"_a = minmax_range);
    if (equals(method, "quantile")) {
        if (PyLong_CheckExact(n_quantiles.ptr()) && rows > 0 && n_quantiles.cast<long long>() > rows)
            n_quantiles = py::int_(rows);
        return qv::module_attr(self_module, "QuantileTransformer")("n_quantiles"_a = n_quantiles, "random_state"_a = 0);
    }
    py::object names_out = qv::module_attr(self_module, "NumericalScaling").attr("_trans_feature_names_out");
    bool log1p = equals(method, "log1p");
    return qv::module_attr(self_module, "FunctionTransformer")("func"_a = np().attr(log1p ? "log1p" : "square"),
                                                               "inverse_func"_a = np().attr(log1p ? "expm1" : "sqrt"),
                                                               "check_inverse"_a = false,
                                                               "feature_names_out"_a = names_out);
}

// The function transforms lose data outside their domain: log1p turns -1
// into -inf and anything below into NaN, square drops the sign (its inverse
// is the non-negative root). Such a column is refused when fitted.
void check_domain(py::handle column, py::handle name, py::handle method) {
    bool log1p = equals(method, "log1p");
    if (!log1p && !equals(method, "square")) return;
    py::object values = np().attr("ravel")(column);
    py::object present = values[np().attr("isnan")(values).attr("__invert__")()];
    if (py::len(present) == 0) return;
    py::object smallest = present.attr("min")();
    double low = smallest.cast<double>();
    if (log1p && low <= -1.0)
        qv::raise(PyExc_ValueError, "Feature " + quoted(name) + " holds values at or below -1 (the smallest is " +
                                        py::str(smallest).cast<std::string>() +
                                        "), which 'log1p' maps to -inf or NaN. Shift the column above -1 or choose "
                                        "another method (for example 'standardize').");
    if (!log1p && low < 0.0)
        qv::raise(PyExc_ValueError, "Feature " + quoted(name) + " holds negative values (the smallest is " +
                                        py::str(smallest).cast<std::string>() +
                                        "), whose sign 'square' loses (its inverse is the non-negative root). Shift "
                                        "the column to non-negative values or choose another method (for example "
                                        "'standardize').");
}

// A chosen column as floats; a column of text is refused with its name.
py::object numeric_column(py::object column, py::handle name) {
    try {
        return column.attr("astype")("float64");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        std::string message = "Feature " + quoted(name) +
                              " holds values that are not numbers, so it cannot be scaled; leave it out of `features` "
                              "or encode it first.";
        py::raise_from(e, PyExc_ValueError, message.c_str());
        throw py::error_already_set();
    }
}

py::object labelled(py::handle values, py::handle columns, py::handle index) {
    return qv::pd().attr("DataFrame")(np().attr("asarray")(values), "columns"_a = columns, "index"_a = index);
}

// A failing run leaves the previous fit (or the unfitted step).
py::object run_scaling(qv::Args& a) {
    py::object self = a.self(), ds = self.attr("dataset");
    py::dict inputs;
    for (const char* k : {"features", "dataset", "method", "minmax_range", "n_quantiles"}) inputs[k] = a[k];
    py::object method = a["method"];
    check_method(method);
    py::object chosen = step_inputs::chosen_features(
        a["features"], step_inputs::role_free_columns(ds, qv::module_attr(self_module, "NUMERICAL")));
    py::list names = ds.attr("all_feature_names");
    py::object values = step_inputs::fitting_data(ds, a["dataset"]);
    py::object all_rows = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));

    return step_inputs::fit_per_feature(
        self, inputs, chosen, names, "scaler", qv::module_attr(self_module, "ValidationResult"),
        [&](std::size_t fidx, py::handle name) {
            py::list label;
            label.append(name);
            py::list position;
            position.append(py::int_(fidx));
            py::object column = numeric_column(values[py::make_tuple(all_rows, position)], name);
            check_domain(column, name, method);
            py::object transformer = new_transformer(method, a["minmax_range"], a["n_quantiles"],
                                                     static_cast<py::ssize_t>(py::len(column)));
            transformer.attr("fit")(qv::pd().attr("DataFrame")(column, "columns"_a = label));
            return transformer;
        });
}

void build_step(qv::Module& m) {
    auto cls = m.cls("NumericalScaling", py::tuple(), docs::kNumericalScaling);
    cls.method("__init__", "self, dataset",
               [](qv::Args& a) { step_inputs::start_unfitted(a.self(), a["dataset"], "data_preprocess_scaling"); });
    cls.method(
        "transform", "self, data",
        [](qv::Args& a) {
            return step_inputs::transform_per_feature(
                a.self(), a["data"], "scaler", [](py::handle scaled, py::handle entry, py::handle frame) -> py::object {
                    return labelled(scaled, item(entry, "feature_names_out"), frame.attr("index"));
                });
        },
        "The scaled columns of every scaled feature of `data` (a frame or an array with the\n"
        "columns `all_feature_names_in_`): a dict from feature name to a frame of its columns.");
    cls.method(
        "inverse_transform", "self, transformed_data",
        [](qv::Args& a) {
            py::object self = a.self();
            py::object frame = step_inputs::laid_out(a["transformed_data"], self.attr("all_feature_names_out_"));
            py::dict out;
            for (auto kv : py::reinterpret_borrow<py::dict>(self.attr("config"))) {
                py::object scaled = frame[item(kv.second, "feature_names_out")];
                py::object restored = item(kv.second, "scaler").attr("inverse_transform")(scaled);
                py::list label;
                label.append(kv.first);
                out[kv.first] = labelled(restored, label, frame.attr("index"));
            }
            return out;
        },
        "The restored values of every scaled feature of `transformed_data` (columns\n"
        "`all_feature_names_out_`): a dict from feature name to a one-column frame.");
    cls.staticmethod(
        "_trans_feature_names_out", "transformer, input_features",
        [](qv::Args& a) { return py::list(qv::steal_checked(PySequence_List(a["input_features"].ptr()))); },
        "The output names of a function transform: its input names, unchanged.");
    cls.method(
        "run", "self, features=None, dataset='main', method='minmax', minmax_range=(0, 1), n_quantiles=1000",
        [](qv::Args& a) { return run_scaling(a); }, docs::kRun);
    cls.build(m);
}

}  // namespace

QV_MODULE(self_module.name) {
    m.set("np", qv::import_owned("numpy"));
    m.set("pd", qv::import_owned("pandas"));
    m.bind_from("sklearn.preprocessing", "StandardScaler");
    m.bind_from("sklearn.preprocessing", "MinMaxScaler");
    m.bind_from("sklearn.preprocessing", "QuantileTransformer");
    m.bind_from("sklearn.preprocessing", "FunctionTransformer");
    m.bind_from("quorvel.utils.constants", "NUMERICAL");
    m.bind_from("quorvel.utils.results", "ValidationResult");
    build_step(m);
}

}  // namespace quorvel::data::preprocessing::scaling
