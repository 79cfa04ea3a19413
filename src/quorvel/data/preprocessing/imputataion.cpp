// IndicatorImputer: fills missing values column by column (mean, median,
// most frequent value or a constant), treating a placeholder and declared
// special values as missing, and appends indicator columns that show where
// such values stood. DataImputation: the preparation step that fits one
// IndicatorImputer per feature of a data set.
#include "prelude.hpp"
#include "quorvel/data/preprocessing/imputataion_docs.hpp"
#include "quorvel/data/preprocessing/step_inputs.hpp"
#include "quorvel/utils/frames.hpp"
#include "runtime/imports.hpp"

#include <optional>

namespace quorvel::data::preprocessing::imputataion {

constexpr qv::ThisModule self_module{"quorvel.data.preprocessing.imputataion"};

namespace {

using qv::contains;
using qv::equals;
using qv::item;
using qv::truthy;

using qv::pd;

std::string text(py::handle obj) { return py::str(obj).cast<std::string>(); }

// The imputer's parameters, read once per call.
struct Settings {
    py::object strategy, fill_value, missing_values;
    py::list special_values;
    bool add_indicators;
};

// special_values as a list: its items for a list, tuple, set or array; a
// single number or text counts as a one-element list (a text would
// otherwise be taken character by character).
py::list special_list(py::handle special) {
    py::list out;
    if (special.is_none()) return out;
    bool collection = py::isinstance<py::list>(special) || py::isinstance<py::tuple>(special) ||
                      py::isinstance<py::set>(special) || py::isinstance(special, qv::np().attr("ndarray"));
    if (!collection) {
        out.append(special);
        return out;
    }
    for (py::handle v : special) out.append(v);
    return out;
}

Settings settings_of(py::handle self) {
    return {self.attr("strategy"), self.attr("fill_value"), self.attr("missing_values"),
            special_list(self.attr("special_values")), truthy(self.attr("add_indicators"))};
}

py::object as_frame(py::handle X, py::handle columns) {
    if (py::isinstance(X, pd().attr("DataFrame"))) return py::reinterpret_borrow<py::object>(X);
    if (columns.is_none()) return pd().attr("DataFrame")(X);
    return pd().attr("DataFrame")(X, "columns"_a = columns);
}

bool any(py::handle mask) { return truthy(mask.attr("any")()); }

// The column as the steps below read it: a column of pandas' text dtypes
// (`str`, "string") as an object column of its texts with NaN for a
// missing cell, as object text is read (a missing cell of "string" would
// compare as pd.NA, and refuse to become a float); any other column as it is.
py::object as_objects(py::handle column) {
    if (!quorvel::utils::frames::string_dtype(column.attr("dtype")))
        return py::reinterpret_borrow<py::object>(column);
    py::object cells = column.attr("to_numpy")("dtype"_a = "object", "na_value"_a = qv::np().attr("nan"));
    return pd().attr("Series")(cells, "index"_a = column.attr("index"), "name"_a = column.attr("name"),
                               "dtype"_a = "object");
}

// The column with the placeholder and every special value replaced by NaN.
py::object blanked(py::object column, const Settings& s) {
    column = column.attr("mask")(column.attr("eq")(s.missing_values));
    for (py::handle special : s.special_values) column = column.attr("mask")(column.attr("eq")(special));
    return column;
}

std::optional<py::object> as_float(py::handle column) {
    try {
        return column.attr("astype")("float64");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        return std::nullopt;
    }
}

std::string missing_name(py::handle label, const Settings& s) {
    return text(label) + "_missing_" + text(s.missing_values);
}
std::string special_name(py::handle label, py::handle special) { return text(label) + "_special_" + text(special); }

// ---- fit ----

py::object constant_fill(const Settings& s) {
    if (s.fill_value.is_none())
        qv::raise(PyExc_ValueError, "`fill_value` must be specified when `strategy='constant'`.");
    return s.fill_value;
}

py::object most_frequent(py::handle values, py::handle label) {
    py::object modes = values.attr("mode")();  // sorted, missing values left out
    if (py::len(modes) == 0)
        qv::raise(PyExc_ValueError, "Column " + py::repr(label).cast<std::string>() +
                                        " holds no value that is not missing, so 'most_frequent' has nothing to fill "
                                        "with. Use strategy='constant' with a fill_value, or leave the column out.");
    return modes.attr("iloc")[py::int_(0)];
}

// The fill value of one column; nullopt for a numeric column under a
// strategy outside the four names (transform then fails on that column).
std::optional<py::object> fill_value_of(py::handle work, py::handle label, const Settings& s) {
    if (std::optional<py::object> numbers = as_float(work)) {
        if (equals(s.strategy, "mean")) return numbers->attr("mean")();
        if (equals(s.strategy, "median")) return numbers->attr("median")();
        if (equals(s.strategy, "most_frequent")) return most_frequent(*numbers, label);
        if (equals(s.strategy, "constant")) return constant_fill(s);
        return std::nullopt;
    }
    if (equals(s.strategy, "most_frequent")) return most_frequent(work, label);
    if (equals(s.strategy, "constant")) return constant_fill(s);
    qv::raise(PyExc_TypeError,
              "Imputation strategy '" + text(s.strategy) + "' is not supported for non-numeric data types.");
}

// The indicator names of one column, judged on its input values; nullopt
// when it holds neither a missing value nor a special value.
std::optional<py::list> indicators_of(py::handle column, py::handle label, const Settings& s) {
    bool missing = any(column.attr("isna")()) || any(column.attr("eq")(s.missing_values));
    bool special = any(column.attr("isin")(s.special_values));
    if (!missing && !special) return std::nullopt;
    py::list names;
    if (missing) names.append(missing_name(label, s));
    for (py::handle v : s.special_values)
        if (any(column.attr("eq")(v))) names.append(special_name(label, v));
    return names;
}

// The new fit is built aside and installed whole, so a failing fit leaves
// the previous one as it was.
void fit(py::handle self, py::handle X) {
    Settings s = settings_of(self);
    py::object frame = as_frame(X, py::none());
    py::dict values, indicators;
    for (py::handle entry : frame.attr("items")()) {
        py::tuple label_column = py::reinterpret_borrow<py::tuple>(entry);
        py::object label = label_column[0], column = as_objects(label_column[1]);
        if (std::optional<py::object> fill = fill_value_of(blanked(column, s), label, s)) values[label] = *fill;
        if (std::optional<py::list> names = indicators_of(column, label, s)) indicators[label] = *names;
    }
    self.attr("imputation_values_") = values;
    self.attr("indicator_columns_") = indicators;
    self.attr("feature_names_") = frame.attr("columns").attr("tolist")();
}

// ---- transform ----

void check_fitted(py::handle self) { qv::module_attr(self_module, "check_is_fitted")(self, "imputation_values_"); }

py::object indicator(py::handle source, py::handle label, py::handle name, const Settings& s) {
    if (equals(name, missing_name(label, s).c_str()))
        return (source.attr("isna")() | source.attr("eq")(s.missing_values)).attr("astype")("int64");
    for (py::handle v : s.special_values)
        if (equals(name, special_name(label, v).c_str())) return source.attr("eq")(v);
    qv::raise(PyExc_KeyError, "The indicator " + py::repr(name).cast<std::string>() +
                                  " was fitted for a special value that special_values no longer holds; fit again.");
}

// The column with its missing cells set to `fill`. An object column filled
// with one value stays an object column (pandas 2.2's fillna would downcast
// it, and warn that it stops doing so; pandas 3 keeps it), so every pandas
// gives the same column; anything else is pandas' own fillna.
py::object filled_in(py::handle column, py::handle fill) {
    py::object types = py::reinterpret_borrow<py::object>(qv::import("pandas.api.types"));
    if (!truthy(types.attr("is_object_dtype")(column)) || !truthy(types.attr("is_scalar")(fill)))
        return column.attr("fillna")(fill);
    py::list cells = column.attr("tolist")();
    py::list missing = column.attr("isna")().attr("tolist")();
    for (std::size_t i = 0; i < cells.size(); ++i)
        if (truthy(missing[i])) cells[i] = fill;
    return pd().attr("Series")(cells, "index"_a = column.attr("index"), "name"_a = column.attr("name"),
                               "dtype"_a = "object");
}

// out[label] = column, made through DataFrame.isetitem (each column of that
// label, by position) or DataFrame.insert (a new last column): pandas 2.2
// takes an item assignment made from here, where the frame has no Python
// name, for a chained one and warns.
void put_column(py::handle out, py::handle label, py::handle column) {
    py::object columns = out.attr("columns");
    py::list wanted;
    wanted.append(label);
    bool found = false;
    for (py::handle at : columns.attr("get_indexer_for")(wanted).attr("tolist")()) {
        if (at.cast<long long>() < 0) continue;  // -1: no column of that label
        out.attr("isetitem")(at, column);
        found = true;
    }
    if (!found) out.attr("insert")(py::len(columns), label, column);
}

py::object transform(py::handle self, py::handle X) {
    check_fitted(self);
    Settings s = settings_of(self);
    py::object frame = as_frame(X, self.attr("feature_names_"));
    py::object out = frame.attr("copy")();
    if (s.add_indicators) {
        for (auto kv : py::reinterpret_borrow<py::dict>(self.attr("indicator_columns_"))) {
            py::object source = as_objects(qv::item(frame, kv.first));
            for (py::handle name : kv.second) put_column(out, name, indicator(source, kv.first, name, s));
        }
    }
    py::object fills = self.attr("imputation_values_");
    for (py::handle label : self.attr("feature_names_")) {
        py::object given = qv::item(out, label), fill = qv::item(fills, label);
        py::object filled = filled_in(blanked(as_objects(given), s), fill);
        // A column of pandas' text dtypes keeps it when it is filled with
        // text (or not at all); filled with a number it holds both, as an
        // object column does (its numbers then convert below).
        py::object dtype = given.attr("dtype");
        if (quorvel::utils::frames::string_dtype(dtype) &&
            (py::isinstance<py::str>(fill) || truthy(pd().attr("isna")(fill))))
            filled = filled.attr("astype")(dtype);
        put_column(out, label, filled);
    }
    if (std::optional<py::object> numbers = as_float(out)) return *numbers;
    return out;
}

py::object feature_names_out(py::handle self, py::handle input_features) {
    check_fitted(self);
    py::object names = input_features.is_none() ? py::object(self.attr("feature_names_"))
                                                : py::reinterpret_borrow<py::object>(input_features);
    py::list out(qv::steal_checked(PySequence_List(names.ptr())));  // a new list: the fitted names stay as they are
    if (truthy(self.attr("add_indicators"))) {
        py::object indicators = self.attr("indicator_columns_");
        for (py::handle n : names)
            if (contains(indicators, n)) out.attr("extend")(qv::item(indicators, n));
    }
    return qv::np().attr("asarray")(out, "dtype"_a = "object");
}

void build_imputer(qv::Module& m) {
    auto cls = m.cls(
        "IndicatorImputer",
        py::make_tuple(qv::module_attr(self_module, "BaseEstimator"), qv::module_attr(self_module, "TransformerMixin")),
        docs::kIndicatorImputer);
    cls.method("__init__",
               "self, strategy='mean', fill_value=None, add_indicators=True, missing_values=?, special_values=None",
               [](qv::Args& a) {
                   py::object self = a.self();
                   self.attr("strategy") = a["strategy"];
                   self.attr("fill_value") = a["fill_value"];
                   self.attr("add_indicators") = a["add_indicators"];
                   self.attr("missing_values") = a["missing_values"];
                   self.attr("special_values") = a.is_none("special_values") ? py::list() : a["special_values"];
               },
               nullptr, {qv::np().attr("nan")});
    cls.method(
        "fit", "self, X, y=None",
        [](qv::Args& a) {
            fit(a.self(), a["X"]);
            return a.self();
        },
        docs::kFit);
    cls.method(
        "transform", "self, X", [](qv::Args& a) { return transform(a.self(), a["X"]); }, docs::kTransform);
    cls.method(
        "get_feature_names_out", "self, input_features=None",
        [](qv::Args& a) { return feature_names_out(a.self(), a["input_features"]); }, docs::kFeatureNamesOut);
    cls.build(m);
}

// ---- the imputation step ----

// One feature's column of the fetched table, as floats when every value
// converts, else as it is.
py::object feature_column(py::handle values, std::size_t fidx) {
    py::object all = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
    py::list one;
    one.append(py::int_(fidx));
    py::object column = values[py::make_tuple(all, one)];
    if (std::optional<py::object> numbers = as_float(column)) return *numbers;
    return column;
}

// A failing run leaves the previous fit (or the unfitted step).
py::object run_imputation(qv::Args& a) {
    py::object self = a.self(), ds = self.attr("dataset");
    py::dict inputs;
    for (const char* k :
         {"features", "dataset", "method", "fill_value", "missing_values", "special_values", "add_indicators"})
        inputs[k] = a[k];
    py::object chosen = step_inputs::chosen_features(a["features"], step_inputs::role_free_columns(ds));
    py::list names = ds.attr("all_feature_names"), types = ds.attr("all_feature_types");
    py::object values = step_inputs::fitting_data(ds, a["dataset"]);
    py::object method = a["method"];
    const bool mean_or_median = equals(method, "mean") || equals(method, "median");

    return step_inputs::fit_per_feature(
        self, inputs, chosen, names, "imputer", qv::module_attr(self_module, "ValidationResult"),
        [&](std::size_t fidx, py::handle name) {
            py::object strategy = method;
            if (mean_or_median && py::object(types[fidx]).equal(qv::module_attr(self_module, "CATEGORICAL")))
                strategy = py::str("most_frequent");
            py::object imputer = qv::module_attr(self_module, "IndicatorImputer")(
                "strategy"_a = strategy, "fill_value"_a = a["fill_value"], "add_indicators"_a = a["add_indicators"],
                "missing_values"_a = a["missing_values"], "special_values"_a = a["special_values"]);
            py::list label;
            label.append(name);
            imputer.attr("fit")(pd().attr("DataFrame")(feature_column(values, fidx), "columns"_a = label));
            return imputer;
        });
}

void build_step(qv::Module& m) {
    auto cls = m.cls("DataImputation", py::tuple(), docs::kDataImputation);
    cls.method("__init__", "self, dataset",
               [](qv::Args& a) { step_inputs::start_unfitted(a.self(), a["dataset"], "data_preprocess_imputing"); });
    cls.method(
        "transform", "self, data",
        [](qv::Args& a) {
            return step_inputs::transform_per_feature(
                a.self(), a["data"], "imputer", [](py::handle filled, py::handle entry, py::handle) -> py::object {
                    return filled[item(entry, "feature_names_out")];
                });
        },
        "The imputed columns of every configured feature of `data` (a frame or an array with the\n"
        "columns `all_feature_names_in_`; a missing feature counts as all missing): a dict from\n"
        "feature name to a frame of the feature followed by its indicator columns.");
    cls.method(
        "inverse_transform", "self, data", [](qv::Args&) { return py::dict(); },
        "Imputation is not undone: an empty dict, so the filled values stay.");
    cls.method("run",
               "self, features=None, dataset='main', method='mean', fill_value=None, missing_values=?, "
               "special_values=None, add_indicators=True",
               [](qv::Args& a) { return run_imputation(a); }, docs::kRun, {qv::np().attr("nan")});
    cls.build(m);
}

}  // namespace

QV_MODULE(self_module.name) {
    m.set("np", qv::import_owned("numpy"));
    m.set("pd", qv::import_owned("pandas"));
    m.bind_from("sklearn.base", "BaseEstimator");
    m.bind_from("sklearn.base", "TransformerMixin");
    m.bind_from("sklearn.utils.validation", "check_is_fitted");
    m.bind_from("quorvel.utils.constants", "CATEGORICAL");
    m.bind_from("quorvel.utils.results", "ValidationResult");
    build_imputer(m);
    build_step(m);
}

}  // namespace quorvel::data::preprocessing::imputataion
