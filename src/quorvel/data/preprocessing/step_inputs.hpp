// What a preparation step reads before it fits, shared by the step modules:
// the columns `features=None` selects, the rows a fit uses, and the column
// layout a step's transform and inverse_transform give their input; and the
// steps that fit and apply one transformer per feature.
#pragma once

#include "prelude.hpp"

namespace quorvel::data::preprocessing::step_inputs {

// The columns that carry no role (target, sample weight, prediction,
// prediction probability), active or not, in column order, of type `type`
// (any type for a null handle): what `features=None` selects.
inline py::list role_free_columns(py::handle dataset, py::handle type) {
    py::list roles;
    for (const char* role : {"target_feature_name", "sample_weight_name", "prediction_name", "prediction_proba_name"}) {
        py::object name = dataset.attr(role);
        if (!name.is_none()) roles.append(name);
    }
    py::list names = dataset.attr("all_feature_names"), types = dataset.attr("all_feature_types");
    py::list out;
    for (std::size_t i = 0; i < names.size(); ++i)
        if ((!type || qv::equals(types[i], type)) && !qv::contains(roles, names[i])) out.append(names[i]);
    return out;
}
// Every role-free column, whatever its type.
inline py::list role_free_columns(py::handle dataset) { return role_free_columns(dataset, py::handle()); }

// The features a step works on: `defaults` for None, a one-name list for a
// text, any other value as given (only membership is asked of it).
inline py::object chosen_features(py::handle features, py::handle defaults) {
    if (features.is_none()) return py::reinterpret_borrow<py::object>(defaults);
    if (py::isinstance<py::str>(features)) {
        py::list one;
        one.append(features);
        return one;
    }
    return py::reinterpret_borrow<py::object>(features);
}

// The split `split` as the data set's get_data returns it (every column, in
// all_feature_names order), cut to the rows a step fits on: once the data
// set is split, "main", "train" and "test" fit on the training rows
// (raw_train_idx, inactive ones included), so nothing is learnt from test
// rows; before a split, every row; an extra split, its own rows. An unknown
// name fails in get_data (the name followed by " not found.").
inline py::object fitting_data(py::handle dataset, py::handle split) {
    py::object values = dataset.attr("get_data")("dataset"_a = split);
    const bool main_train_test = qv::equals(split, "main") || qv::equals(split, "train") || qv::equals(split, "test");
    if (!main_train_test || !qv::truthy(dataset.attr("is_splitted")())) return values;
    py::object np = py::reinterpret_borrow<py::object>(qv::import("numpy"));
    py::object rows = np.attr("asarray")(dataset.attr("raw_train_idx"), "dtype"_a = "int64");
    return values[rows];
}

// `data` as a frame with exactly the columns `names`, in that order: a frame
// is reindexed by them (a name it lacks becomes a column of missing values,
// other columns are dropped); anything else (a two-dimensional array) is
// labelled with them, and its width must match.
inline py::object laid_out(py::handle data, py::handle names) {
    py::object pd = py::reinterpret_borrow<py::object>(qv::import("pandas"));
    if (py::isinstance(data, pd.attr("DataFrame"))) return data.attr("reindex")("columns"_a = names);
    return pd.attr("DataFrame")(data, "columns"_a = names);
}

// A step's constructor: the data set, the result key, and unfitted.
inline void start_unfitted(py::handle self, py::handle dataset, const char* key) {
    self.attr("dataset") = dataset;
    self.attr("key") = py::str(key);
    self.attr("fitted_") = py::bool_(false);
}

// Installs a finished fit on the step `self`: `config`, a copy of `names` as
// all_feature_names_in_, `names_out` as all_feature_names_out_, fitted.
// Returns the run's result, made by `result_type` (the caller's
// ValidationResult) with the step's key, its data set's name, the run's
// `inputs` and the config.
inline py::object install_fit(py::handle self, py::handle inputs, const py::dict& config, const py::list& names,
                              const py::list& names_out, py::handle result_type) {
    self.attr("config") = config;
    self.attr("all_feature_names_in_") = py::list(qv::steal_checked(PySequence_List(names.ptr())));
    self.attr("all_feature_names_out_") = names_out;
    self.attr("fitted_") = py::bool_(true);
    return result_type("key"_a = self.attr("key"), "data"_a = py::object(self.attr("dataset")).attr("name"),
                       "inputs"_a = inputs, "value"_a = config);
}

// Fits one transformer per chosen feature, in column order, and installs
// the fit: `config` maps each chosen name to {fidx, <role>: transformer,
// feature_names_out}, `all_feature_names_in_` is a copy of `names` and
// `all_feature_names_out_` lists every column after the step (an unchosen
// one as it is, a chosen one as its transformer's output names).
// `fit_one(fidx, name)` returns the fitted transformer. Everything is built
// aside and installed only once every feature is fitted, so a failing run
// leaves the previous fit (or the unfitted step). Returns the run's result,
// made by `result_type` (the caller's ValidationResult).
template <class FitOne>
py::object fit_per_feature(py::handle self, py::handle inputs, py::handle chosen, const py::list& names,
                           const char* role, py::handle result_type, FitOne&& fit_one) {
    py::dict config;
    py::list names_out;
    for (std::size_t fidx = 0; fidx < names.size(); ++fidx) {
        py::object name = names[fidx];
        if (!qv::contains(chosen, name)) {
            names_out.append(name);
            continue;
        }
        py::object transformer = fit_one(fidx, name);
        py::list out = transformer.attr("get_feature_names_out")().attr("tolist")();
        names_out.attr("extend")(out);
        py::dict entry;
        entry["fidx"] = py::int_(fidx);
        entry[role] = transformer;
        entry["feature_names_out"] = out;
        config[name] = entry;
    }
    return install_fit(self, inputs, config, names, names_out, result_type);
}

// The transform of a step fitted by fit_per_feature: `data` laid out by
// `all_feature_names_in_`, each configured feature's one-column frame passed
// through its transformer, and `shaped(transformed, entry, frame)` making
// the value of that feature in the returned dict.
template <class Shaped>
py::dict transform_per_feature(py::handle self, py::handle data, const char* role, Shaped&& shaped) {
    py::object frame = laid_out(data, self.attr("all_feature_names_in_"));
    py::dict out;
    for (auto kv : py::reinterpret_borrow<py::dict>(self.attr("config"))) {
        py::list label;
        label.append(kv.first);
        py::object transformed = qv::item(kv.second, role).attr("transform")(py::object(frame[label]));
        out[kv.first] = shaped(transformed, kv.second, frame);
    }
    return out;
}

}  // namespace quorvel::data::preprocessing::step_inputs
