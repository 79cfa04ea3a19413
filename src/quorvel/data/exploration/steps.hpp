// The steps every exploration worker shares: finding a column, reading a
// split, drawing the row sample, dropping rows with missing values, hiding
// an axis line and building the result. Included by the worker modules only.
#pragma once

#include "prelude.hpp"

namespace quorvel::data::exploration::steps {

inline std::string quoted(py::handle v) { return py::repr(v).cast<std::string>(); }

// The position of `name` in the data set's all_feature_names (its first
// occurrence). An unknown name raises a ValueError naming the argument.
inline std::size_t column_of(py::handle ds, py::handle name, const char* argument) {
    py::list names = ds.attr("all_feature_names");
    for (std::size_t i = 0; i < names.size(); ++i)
        if (qv::equals(names[i], name)) return i;
    qv::raise(PyExc_ValueError, std::string(argument) + " " + quoted(name) +
                                    " is not a column of the data set; use one of ds.all_feature_names.");
}

inline py::object type_at(py::handle ds, std::size_t position) {
    py::list types = ds.attr("all_feature_types");
    return types[position];
}

// Every column of a split. "train" and "test" give that split's active
// rows; "main" and extra splits every row of their table. An unknown name
// raises the data set's "<name> not found." ValueError.
inline py::object fetch_split(py::handle ds, py::handle split) {
    const bool part = qv::equals(split, "train") || qv::equals(split, "test");
    return ds.attr("get_data")("dataset"_a = split, "active_sample"_a = part);
}

// The rows a chart draws. With a sample_size below the row count, the rows
// that np.random.RandomState(random_state).choice(n, sample_size,
// replace=False) gives, in draw order, drawn from a private generator so
// numpy's global stream is left alone; otherwise every row in order.
// `sample_method` (None where the worker has none) must then be "random".
inline py::object choose_rows(py::object values, py::handle sample_size, py::handle random_state,
                              py::handle sample_method) {
    const std::size_t n = py::len(values);
    if (sample_size.is_none() || !qv::less(sample_size, py::int_(n))) return values;
    if (!sample_method.is_none() && !qv::equals(sample_method, "random"))
        qv::raise(PyExc_ValueError, "sample_method " + quoted(sample_method) +
                                        " is not a sampling method; use \"random\", or sample_size=None to draw "
                                        "every row.");
    py::object generator = qv::import("numpy").attr("random").attr("RandomState")(random_state);
    py::object rows = generator.attr("choice")(n, sample_size, "replace"_a = false);
    return values[rows];
}

// The rows holding no missing or infinite value in `positions`. A split
// left without rows is refused: no chart or matrix can be drawn from it.
inline py::object clean(py::object values, const py::list& positions) {
    py::object cleaned =
        qv::import_from("quorvel.data.utils.preprocess", "clean_nan_inf")(values, "clean_features"_a = positions);
    if (py::len(cleaned) == 0) {
        qv::raise(PyExc_ValueError,
                  "No row is left to draw once rows with a missing or infinite value in the columns "
                  "at positions " +
                      py::repr(positions).cast<std::string>() +
                      " are dropped; choose other columns or split, or a larger sample_size.");
    }
    return cleaned;
}

inline py::object column(py::handle values, std::size_t position) {
    return values[py::make_tuple(py::slice(0, PY_SSIZE_T_MAX, 1), py::int_(position))];
}

// Hides the line of one axis component in the rendered document.
inline void hide_line(py::handle axis) {
    py::dict line;
    line["show"] = false;
    axis.attr("axisLine") = line;
}

inline py::object result(py::handle self, py::handle ds, py::handle inputs, py::handle options,
                         py::handle table = py::none()) {
    py::object make = qv::import_from("quorvel.utils.results", "ValidationResult");
    if (table.is_none())
        return make("key"_a = self.attr("key"), "data"_a = ds.attr("name"), "inputs"_a = inputs, "options"_a = options);
    return make("key"_a = self.attr("key"), "data"_a = ds.attr("name"), "inputs"_a = inputs, "table"_a = table,
                "options"_a = options);
}

// A chart builder of vistrel.plot.charts, looked up when called.
inline py::object builder(const char* module, const char* name) { return qv::import_from(module, name); }

}  // namespace quorvel::data::exploration::steps
