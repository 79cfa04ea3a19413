// What a preparation step reads before it fits, shared by the step modules:
// the columns `features=None` selects, the rows a fit uses, and the column
// layout a step's transform and inverse_transform give their input.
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

}  // namespace quorvel::data::preprocessing::step_inputs
