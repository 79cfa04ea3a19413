// Steps of the panels that rank registered models: which models the panel's
// zoo registered on the loaded data set (each at the first of its own
// versions tagged with it, the data set being one of the workspace's), their
// leaderboard re-scored on "train" and "test", and the parameter tables
// of the catalogue's parameters per registered model. GIL held.
#pragma once

#include "prelude.hpp"
#include "quorvel/dashboard/panels/model_panel_ops.hpp"
#include "quorvel/dashboard/panels/view_ops.hpp"

#include <string>

namespace quorvel::dashboard::panels::registered_ops {

using view_ops::builtin;
using view_ops::one;

inline bool kept_metric(py::handle metric) {
    for (const char* m : {"MSE", "MAE", "AUC", "ACC"})
        if (qv::equals(metric, m)) return true;
    return false;
}

// The models of `model_list` (names "<registered>-<version>") compared on
// the panel's data set: "Model", then train and test of MSE, MAE, AUC and
// ACC as the task has them; by test MSE ascending or test AUC descending.
// `suite_class` is the test-suite class the calling panel's module binds.
inline py::object leaderboard(py::handle self, py::handle model_list, py::handle suite_class) {
    py::object suite = suite_class(self.attr("ds"), "models"_a = model_list);
    py::object value = suite.attr("compare_accuracy_table")("train_dataset"_a = "train", "test_dataset"_a = "test",
                                                             "metric"_a = py::none())
                           .attr("value");
    py::list rows, header;
    for (py::handle model : builtin("list")(value)) {
        header = one(py::str("Model"));
        py::list row = one(model_panel_ops::registered_name(model));
        py::object scores = qv::item(value, model);
        for (py::handle metric : builtin("list")(scores)) {
            if (!kept_metric(metric)) continue;
            py::object pair = qv::item(scores, metric);
            row.append(qv::item(pair, "train"));
            row.append(qv::item(pair, "test"));
            header.append(py::str("train " + std::string(py::str(metric))));
            header.append(py::str("test " + std::string(py::str(metric))));
        }
        rows.append(row);
    }
    py::object frame = qv::import("pandas").attr("DataFrame")(rows, "columns"_a = header);
    py::object columns = frame.attr("columns");
    if (qv::contains(columns, "test MSE"))
        return frame.attr("sort_values")("test MSE", "ascending"_a = true, "na_position"_a = "last", "kind"_a = "stable");
    if (qv::contains(columns, "test AUC"))
        return frame.attr("sort_values")("test AUC", "ascending"_a = false, "na_position"_a = "last", "kind"_a = "stable");
    return frame;
}

// The workspace's data-set names: its raw data set and the processed ones
// of its tags; without a workspace every registered data set.
inline py::list workspace_datasets(py::handle self) {
    py::object experiment = self.attr("experiment");
    if (experiment.is_none()) return builtin("list")(self.attr("ds").attr("list_registered_data")()["Name"]);
    py::object tags = experiment.attr("get_mlflow_experiment")().attr("tags");
    py::list names = one(tags.attr("get")("raw_dataset", ""));
    for (py::handle piece : py::str(tags.attr("get")("md_datasets", "")).attr("split")(",")) names.append(piece);
    return names;
}

// The zoo's own registrations, in listing order: one listing per registered
// name holding a version that the panel's zoo registered, each with those
// versions only. A name may have been registered first by another zoo (the
// store's names are global), whose versions the panel could neither rank for
// its workspace nor delete; the plain listing holds every zoo's models.
inline py::list own_listings(py::handle self) {
    py::list listings;
    for (py::handle versions : self.attr("model_zoo").attr("list_registered_models")("flat"_a = true))
        if (py::len(versions) > 0) listings.append(versions);
    return listings;
}

inline py::object listed_name(py::handle versions) {
    return qv::item(builtin("list")(versions.attr("__getitem__")("Name")), 0);
}

// {registered name: version} of the models ranked on the loaded data set:
// each name's first own version listed on it.
inline py::dict related_models(py::handle self, const py::list& listings) {
    py::dict related;
    py::object dataset = self.attr("ds").attr("name");
    py::list own = workspace_datasets(self);
    for (py::handle versions : listings) {
        py::object tags = builtin("list")(versions.attr("__getitem__")("Tags"));
        py::object numbers = builtin("list")(versions.attr("__getitem__")("Version"));
        for (std::size_t i = 0; i < py::len(tags); ++i) {
            py::object t = qv::item(tags, static_cast<long>(i));
            if (!qv::contains(t, "dataset")) continue;
            py::object on = qv::item(t, "dataset");
            if (!qv::equals(on, dataset) || !qv::contains(own, on)) continue;
            related[listed_name(versions)] = builtin("int")(qv::item(numbers, static_cast<long>(i)));
            break;
        }
    }
    return related;
}

// The leaderboard of the related models; an empty frame when there is none.
inline py::object registered_leaderboard(py::handle self) {
    py::dict related = related_models(self, own_listings(self));
    py::list models;
    for (auto entry : related)
        models.append(
            self.attr("model_zoo").attr("load_registered_model")("name"_a = entry.first, "version"_a = entry.second));
    if (py::len(models) == 0) return qv::import("pandas").attr("DataFrame")(py::list());
    return self.attr("_get_leaderboard")(models);
}

// [[parameter, value text], ...] of the catalogue's parameters of the
// model's class, in the order get_params lists them; none for a class the
// catalogue lacks.
inline py::list parameter_rows(py::handle self, py::handle model) {
    py::list rows;
    py::object catalogue = self.attr("model_param_dict");
    py::object cls = py::type::handle_of(model).attr("__name__");
    if (!qv::contains(catalogue, cls)) return rows;
    py::object listed = qv::item(catalogue, cls);
    py::object params = model.attr("get_params")();
    for (py::handle key : builtin("list")(params)) {
        if (!qv::contains(listed, key)) continue;
        py::list pair = one(key);
        pair.append(py::str(qv::item(params, key)));
        rows.append(pair);
    }
    return rows;
}

inline py::dict parameter_record(py::handle self, py::handle model) {
    py::list headers = one(py::str("Parameter"));
    headers.append(py::str("Value"));
    return py::dict("desserts"_a = parameter_rows(self, model), "headers"_a = headers);
}

// {registered name: parameter record}: a ranked model's from the version
// ranked, any other's from the latest version the zoo registered.
inline py::dict registered_model_params(py::handle self) {
    py::list listings = own_listings(self);
    py::dict related = related_models(self, listings);
    py::dict map;
    py::object zoo = self.attr("model_zoo");
    for (py::handle versions : listings) {
        py::object name = listed_name(versions);
        py::object version = related.attr("get")(name);
        map[name] = parameter_record(self, zoo.attr("load_registered_model")("name"_a = name, "version"_a = version));
    }
    return map;
}

}  // namespace quorvel::dashboard::panels::registered_ops
