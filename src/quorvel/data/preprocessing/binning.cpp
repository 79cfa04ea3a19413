// NumericalBinning: the preparation step that replaces numerical columns by
// the integer codes of their bins and decodes codes to bin midpoints.
#include "prelude.hpp"
#include "quorvel/data/preprocessing/binning_docs.hpp"
#include "quorvel/data/preprocessing/step_inputs.hpp"
#include "quorvel/utils/slicing_bins.hpp"
#include "runtime/imports.hpp"

namespace quorvel::data::preprocessing::binning {

namespace {

using qv::contains;
using qv::item;
using step_inputs::chosen_features;
using step_inputs::fitting_data;
using step_inputs::laid_out;
using step_inputs::role_free_columns;

// Learns bin edges per feature and uses them in both directions. run asks get_slicing_bins for
// edges, checks them through edges_of and hands one config entry per chosen feature to
// install_fit. transform and inverse_transform loop over that config, passing each column to
// codes_of or midpoints_of. run has to come first, since __init__ sets neither config nor the
// column lists the other two read. The round trip loses detail: with edges [0, 1, 2, 4] the value
// 3.5 gets code 2, which decodes to 3.0.
constexpr qv::ThisModule self_module{"quorvel.data.preprocessing.binning"};

// Uses Python's repr, so an error message tells the text '1' from the number 1.
std::string quoted(py::handle v) { return py::repr(v).cast<std::string>(); }

// Goes by numpy's dtype kind: booleans, signed and unsigned integers and floats count as numeric,
// while text, object and date arrays do not. edges_of and codes_of both rely on it before they
// treat edges as float64.
bool numeric_kind(py::handle array) {
    std::string kind = py::str(array.attr("dtype").attr("kind")).cast<std::string>();
    return kind == "b" || kind == "i" || kind == "u" || kind == "f";
}

// The edges get_slicing_bins gave a chosen feature. A feature it gave none
// (a column of a type it does not bin) is a key error naming the feature;
// missing values among numeric edges would make every code meaningless.
py::object edges_of(py::handle edges_by_name, py::handle name, py::handle type) {
    if (!contains(edges_by_name, name))
        qv::raise(PyExc_KeyError, "No bin edges for feature " + quoted(name) + " (type " + quoted(type) +
                                      "): only numerical, categorical and date columns get edges. Leave it out of "
                                      "`features`.");
    py::object edges = item(edges_by_name, name);
    py::object values = qv::np().attr("asarray")(edges);
    // The kind test comes first because the float64 cast would fail on text edges. Infinite edges
    // pass, as isnan is true for NaN alone.
    if (numeric_kind(values) && qv::truthy(qv::np().attr("isnan")(values.attr("astype")("float64")).attr("any")()))
        qv::raise(PyExc_ValueError, "The bin edges of feature " + quoted(name) + " hold missing values (" +
                                        quoted(edges) +
                                        "); edges must come from the non-missing values of the column.");
    return edges;
}

// The codes of one column: the number of inner edges at or below each value
// (bins closed on the left), by one sorted search; a missing value sorts
// above every edge and takes the highest code.
py::object codes_of(py::handle column, py::handle edges) {
    py::object np = qv::np();
    py::object all = np.attr("asarray")(edges);
    // Dropping both outer edges turns [0, 1, 2, 4] into [1, 2]. With one or two edges nothing is
    // left, and every value gets code 0.
    py::object inner = all[py::slice(1, -1, 1)];
    // Against numeric edges, text that does not parse becomes NaN and is then coded like a missing
    // value. Other edges are compared with the column's values as they stand.
    py::object values =
        numeric_kind(all)
            ? qv::pd().attr("to_numeric")(column, "errors"_a = "coerce").attr("to_numpy")("dtype"_a = "float64")
            : column.attr("to_numpy")();
    // With inner edges [1, 2], the value 0.5 gives 0, 1.0 gives 1 because side "right" counts an
    // equal edge, and 9 and NaN give 2. The result lies between 0 and the number of inner edges,
    // so no clipping is needed.
    return np.attr("searchsorted")(inner, values, "side"_a = "right").attr("astype")("int64");
}

// The midpoints of the coded bins of one column; a missing code gives a
// missing value, a code that names no bin an index error.
py::object midpoints_of(py::handle column, py::handle edges, py::handle name) {
    py::object np = qv::np();
    py::object e = np.attr("asarray")(edges, "dtype"_a = "float64");
    const std::size_t n_edges = py::len(e);
    // Each midpoint averages an edge with its successor: [0, 1, 2, 4] gives [0.5, 1.5, 3.0], one
    // entry fewer than there are edges.
    py::object mids =
        n_edges < 2 ? np.attr("empty")(0)
                    : (py::object(e[py::slice(0, -1, 1)]) + py::object(e[py::slice(1, n_edges, 1)])) / py::float_(2.0);
    // Codes are read as floats so that NaN can stand for a missing code; text that is no number
    // becomes missing too.
    py::object codes =
        qv::pd().attr("to_numeric")(column, "errors"_a = "coerce").attr("to_numpy")("dtype"_a = "float64");
    py::object valid = np.attr("isnan")(codes).attr("__invert__")();
    // Fractions are cut toward zero before the range check, so 1.9 decodes as bin 1.
    py::object whole = np.attr("trunc")(py::object(codes[valid]));
    const long n_bins = static_cast<long>(py::len(mids));
    // numpy's min and max raise on an empty array, so a column without rows or with only missing
    // codes skips the check.
    if (py::len(whole) > 0) {
        py::object low = whole.attr("min")(), high = whole.attr("max")();
        // Testing the extremes covers the whole column. Negative codes must be stopped here,
        // because numpy indexing would count -1 from the end and decode it as the last bin.
        if (qv::less(low, py::int_(0)) || !qv::less(high, py::int_(n_bins))) {
            // When codes are out of range at both ends, the negative one is reported.
            py::object bad = qv::less(low, py::int_(0)) ? low : high;
            std::string has = n_bins == 0 ? "has a single edge and so no bin to decode"
                                          : "has bins coded 0 to " + std::to_string(n_bins - 1);
            qv::raise(PyExc_IndexError, "Code " + quoted(py::int_(bad)) + " of feature " + quoted(name) +
                                            " names no bin: the feature " + has + ".");
        }
    }
    // Starting from NaN and writing only the valid positions keeps length and row order: codes [0,
    // NaN, 2] with midpoints [0.5, 1.5, 3.0] give [0.5, NaN, 3.0].
    py::object out = np.attr("full")(py::len(codes), np.attr("nan"));
    // The int64 cast is required, as numpy refuses floats as an index array.
    out.attr("__setitem__")(valid, py::object(mids[whole.attr("astype")("int64")]));
    return out;
}

// The values arrive as a flat numpy array, so the frame gets pandas' default index from 0 and not
// the index of the data passed in. `columns` must be a list of exactly one label.
py::object one_column_frame(py::handle values, py::handle columns) {
    return qv::pd().attr("DataFrame")(values.attr("reshape")(-1, 1), "columns"_a = columns);
}

void build_numerical_binning(qv::Module& m) {
    auto cls = m.cls("NumericalBinning", py::tuple(),
                     "Preparation step that discretises numerical columns into bins; see `run`.");
    cls.method("__init__", "self, dataset", [](qv::Args& a) {
        py::object self = a.self();
        self.attr("dataset") = a["dataset"];
        self.attr("key") = py::str("data_preprocess_binning");
        self.attr("fitted_") = py::bool_(false);
    });

    // The new fit is built aside and installed only at the end, so a failed
    // run leaves the previous fit (or the unfitted step) as it was.
    cls.method(
        "run", "self, features=None, dataset='main', method='uniform', bins=10",
        [](qv::Args& a) {
            py::object self = a.self(), ds = self.attr("dataset");
            py::dict inputs;
            // Keeps the arguments as the caller gave them, so features=None is recorded as None
            // and not as the names it resolves to.
            for (const char* k : {"features", "dataset", "method", "bins"}) inputs[k] = a[k];
            py::object chosen =
                chosen_features(a["features"], role_free_columns(ds, qv::module_attr(self_module, "NUMERICAL")));
            py::list names = ds.attr("all_feature_names"), types = ds.attr("all_feature_types");
            py::object values = fitting_data(ds, a["dataset"]);
            // No residuals: 'auto-xgb1' stops at its residuals check, before any fit.
            namespace sb = quorvel::utils::slicing_bins;
            sb::Inputs bin_inputs{values, py::none(), py::none(), names, types, a["method"], a["bins"], py::int_(1000)};
            // Edges are requested for the full list of columns, not just the chosen ones. edges_of
            // is called for chosen names alone, so a column without edges fails the run only if it
            // was chosen.
            py::object edges_by_name = sb::get_slicing_bins(bin_inputs, py::none())[py::int_(0)];
            py::dict config;
            py::list names_out;
            // Walking the data set's columns instead of the chosen names keeps config in column
            // order and supplies the position for fidx. A requested name that is no column is
            // never met, and so is ignored.
            for (std::size_t i = 0; i < names.size(); ++i) {
                py::object name = names[i];
                // Appended before the skip below, because a code column takes the place and name
                // of its feature: the output names equal the input names.
                names_out.append(name);
                if (!contains(chosen, name)) continue;
                py::dict entry;
                entry["fidx"] = py::int_(i);
                entry["bins"] = edges_of(edges_by_name, name, types[i]);
                py::list out;
                out.append(name);
                entry["feature_names_out"] = out;
                config[name] = entry;
            }
            return step_inputs::install_fit(self, inputs, config, names, names_out,
                                            qv::module_attr(self_module, "ValidationResult"));
        },
        kRunDoc);

    cls.method(
        "transform", "self, data",
        [](qv::Args& a) {
            py::object self = a.self();
            py::object frame = laid_out(a["data"], self.attr("all_feature_names_in_"));
            py::dict out;
            for (auto kv : py::reinterpret_borrow<py::dict>(self.attr("config"))) {
                py::object entry = py::reinterpret_borrow<py::object>(kv.second);
                py::object codes = codes_of(py::object(frame[kv.first]), item(entry, "bins"));
                out[kv.first] = one_column_frame(codes, item(entry, "feature_names_out"));
            }
            return out;
        },
        "The bin codes of every binned feature of `data` (a frame or an array with the columns\n"
        "`all_feature_names_in_`): a dict from feature name to a one-column frame of int64 codes.");

    cls.method(
        "inverse_transform", "self, transformed_data",
        [](qv::Args& a) {
            py::object self = a.self();
            py::object frame = laid_out(a["transformed_data"], self.attr("all_feature_names_out_"));
            py::dict out;
            for (auto kv : py::reinterpret_borrow<py::dict>(self.attr("config"))) {
                py::object entry = py::reinterpret_borrow<py::object>(kv.second);
                // The label comes from the fitted entry, so decoding reads the same column name
                // that transform writes.
                py::object code_column = frame[py::object(item(entry, "feature_names_out"))[py::int_(0)]];
                // A value that was missing before transform does not come back as missing: with
                // edges [0, 1, 2, 4] it was coded 2 and decodes to 3.0. Only a code that is itself
                // missing gives NaN.
                py::object mids = midpoints_of(code_column, item(entry, "bins"), kv.first);
                py::list column;
                column.append(kv.first);
                out[kv.first] = one_column_frame(mids, column);
            }
            return out;
        },
        "The bin midpoints of the codes of every binned feature of `transformed_data` (columns\n"
        "`all_feature_names_out_`): a dict from feature name to a one-column frame of floats.");
    cls.build(m);
}

}  // namespace

// run looks up NUMERICAL and ValidationResult in this module by name, so both must stay bound
// here, and the module name must match the one in self_module.
QV_MODULE("quorvel.data.preprocessing.binning") {
    m.set("np", qv::import_owned("numpy"));
    m.set("pd", qv::import_owned("pandas"));
    m.bind_from("quorvel.utils.constants", "NUMERICAL");
    m.bind_from("quorvel.utils.results", "ValidationResult");
    build_numerical_binning(m);
}

}  // namespace quorvel::data::preprocessing::binning
