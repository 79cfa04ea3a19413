// The one shape of every feature-engineering step: a class built with a
// data set that, on `run`, fits one orvik transformer on chosen numerical
// columns and, on `transform`, turns any table with those columns into the
// transformer's new columns. A step module describes each of its steps by
// a `Kind` row and hands it to `define`.
#pragma once

#include <span>

#include "prelude.hpp"
#include "runtime/keyword_calls.hpp"
#include "quorvel/data/preprocessing/step_inputs.hpp"
#include "runtime/imports.hpp"

namespace quorvel::data::feature_engineering::step_adapter {

// What one run fitted, built aside and installed only once it is complete.
struct Fit {
    py::object features;     // the resolved input names (a new list)
    py::dict kind_kwargs;    // the kind parameters, as the transformer gets them
    py::object transformer;  // fitted
};

// A kind of step. `params` is the run's parameter list (self, features,
// dataset, then the kind parameters, which go to the transformer by
// keyword). `prepare` may check or complete the kind parameters before
// the transformer is built, knowing the number of input columns; `names`
// makes the output names of a fitted transformer.
struct Kind {
    const char* cls;
    const char* key;
    const char* transformer_module;  // full dotted name, imported when run starts
    const char* transformer;
    const char* params;
    bool supervised;  // the transformer also fits on the target
    py::list (*names)(const Fit&);
    void (*prepare)(const Kind&, py::dict& kind_kwargs, std::size_t n_columns);
    const char* class_doc;
    const char* run_doc;
};

using qv::np;
using qv::pd;
inline py::list new_list(py::handle items) { return qv::steal_checked(PySequence_List(items.ptr())); }
inline std::string shown(py::handle v) { return py::repr(v).cast<std::string>(); }

// Output names: the transformer's own, asked without arguments.
inline py::list transformer_names(const Fit& fit) { return new_list(fit.transformer.attr("get_feature_names")()); }

// Output names: `prefix` before each of the transformer's names for the
// resolved features.
template <const char* prefix>
py::list prefixed_transformer_names(const Fit& fit) {
    py::list out;
    for (py::handle n : fit.transformer.attr("get_feature_names")("input_features"_a = fit.features))
        out.append(py::str(prefix) + py::str(n));
    return out;
}

// Output names: `prefix` before each resolved feature name.
template <const char* prefix>
py::list prefixed_input_names(const Fit& fit) {
    py::list out;
    for (py::handle n : fit.features) out.append(py::str(prefix) + py::str(n));
    return out;
}

// The positions of `features` among the data set's columns; a name that is
// no column is refused with the way out.
inline py::list positions_of(py::handle features, const py::list& columns, const Kind& kind) {
    py::list positions;
    for (py::handle name : features) {
        py::ssize_t found = -1;
        for (std::size_t i = 0; i < columns.size() && found < 0; ++i)
            if (qv::equals(columns[i], name)) found = static_cast<py::ssize_t>(i);
        if (found < 0)
            qv::raise(PyExc_ValueError, std::string(kind.cls) + ".run: features names " + shown(name) +
                                            ", which is not a column of the data set (its columns: " + shown(columns) +
                                            "); choose features among them or pass None.");
        positions.append(py::int_(found));
    }
    return positions;
}

// The chosen columns of the fitting rows as a float32 matrix; columns that
// are not numbers are refused, naming the features.
inline py::object feature_matrix(py::handle values, const py::list& positions, py::handle features, const Kind& kind) {
    py::object all_rows = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
    py::object chosen = values[py::make_tuple(all_rows, positions)];
    try {
        return chosen.attr("astype")("float32");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        std::string message = std::string(kind.cls) + ".run: the features " + shown(features) +
                              " hold values that are not numbers; choose numerical features (or encode the others "
                              "first).";
        py::raise_from(e, PyExc_ValueError, message.c_str());
        throw py::error_already_set();
    }
}

// The target column of the fitting rows, float64 and flat. A data set
// without target fails in target_feature_index ("Invalid feature name").
inline py::object target_vector(py::handle ds, py::handle values) {
    py::object all_rows = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
    py::object target = ds.attr("target_feature_index");
    py::object column = values[py::make_tuple(all_rows, target)];
    return np().attr("asarray")(column, "dtype"_a = "float64").attr("ravel")();
}

// The run: every fitted attribute is replaced only when the run completes,
// so a failing run leaves the step as it was.
inline py::object run(qv::Args& a, const Kind& kind, const std::vector<std::string>& names, py::handle result_class,
                      py::handle numerical) {
    py::object transformer_class = qv::import_from(kind.transformer_module, kind.transformer);
    py::object self = a.self(), ds = self.attr("dataset");
    py::dict inputs = qv::keyword_calls::keywords(a, names);
    Fit fit;
    for (std::size_t i = 2; i < names.size(); ++i) fit.kind_kwargs[py::str(names[i])] = a[names[i]];
    fit.features = new_list(preprocessing::step_inputs::chosen_features(
        a["features"], preprocessing::step_inputs::role_free_columns(ds, numerical)));
    py::list columns = new_list(ds.attr("all_feature_names"));
    py::list positions = positions_of(fit.features, columns, kind);
    py::object values = preprocessing::step_inputs::fitting_data(ds, a["dataset"]);
    py::object X = feature_matrix(values, positions, fit.features, kind);
    if (kind.prepare) kind.prepare(kind, fit.kind_kwargs, positions.size());
    fit.transformer = qv::call_kw(transformer_class, fit.kind_kwargs);
    if (kind.supervised)
        fit.transformer.attr("fit")(X, target_vector(ds, values));
    else
        fit.transformer.attr("fit")(X);
    py::list names_out = kind.names(fit);

    self.attr("all_feature_names_in_") = columns;
    self.attr("feature_names_in_") = fit.features;
    self.attr("orvik_transformer_") = fit.transformer;
    self.attr("feature_names_out_") = names_out;
    self.attr("fitted_") = py::bool_(true);
    py::dict value;
    value["n_features_out"] = py::int_(names_out.size());
    value["feature_names_out"] = names_out;
    return result_class("key"_a = self.attr("key"), "data"_a = ds.attr("name"), "inputs"_a = inputs, "value"_a = value);
}

// The new columns of `data`: a frame gives its columns `feature_names_in_`
// by name (a missing one is the frame's KeyError), anything else is read
// as a table with the columns `all_feature_names_in_`.
inline py::object transform(py::handle self, py::handle data) {
    py::object frame = py::reinterpret_borrow<py::object>(data);
    if (!py::isinstance(data, pd().attr("DataFrame")))
        frame = pd().attr("DataFrame")(data, "columns"_a = self.attr("all_feature_names_in_"));
    py::object X = np().attr("asarray")(frame[self.attr("feature_names_in_")], "dtype"_a = "float32");
    py::object out = self.attr("orvik_transformer_").attr("transform")(X);
    return pd().attr("DataFrame")(out, "columns"_a = self.attr("feature_names_out_"));
}

// Binds one class per kind into `m`. `m` must bind ValidationResult and
// NUMERICAL (read when a run starts, so both stay monkeypatchable).
inline void define(qv::Module& m, std::span<const Kind> kinds) {
    for (const Kind& kind : kinds) {
        auto cls = m.cls(kind.cls, py::tuple(), kind.class_doc);
        cls.method("__init__", "self, dataset", [&kind](qv::Args& a) {
            py::object self = a.self();
            self.attr("dataset") = a["dataset"];
            self.attr("key") = py::str(kind.key);
            self.attr("fitted_") = py::bool_(false);
        });
        cls.method(
            "transform", "self, data", [](qv::Args& a) { return transform(a.self(), a["data"]); },
            "The step's new columns for `data` (a frame holding feature_names_in_, or a table with the\n"
            "columns all_feature_names_in_ in order): a frame with the columns feature_names_out_, indexed\n"
            "0..n-1.");
        std::string module = m.name();
        cls.method(
            "run", kind.params,
            [&kind, module, names = qv::keyword_calls::parameter_names(kind.params)](qv::Args& a) {
                py::object owner = qv::import_current(module.c_str());
                return run(a, kind, names, owner.attr("ValidationResult"), owner.attr("NUMERICAL"));
            },
            kind.run_doc);
        cls.build(m);
    }
}

}  // namespace quorvel::data::feature_engineering::step_adapter
