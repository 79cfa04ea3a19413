// The steps the robustness, reliability and resilience tests share: reading
// a split, checking the task type, choosing the default metric, looking up
// the scorer, checking whole numbers and shares, ranking largest first,
// cutting a share of the rows, the sample-split record and the result.
// Included by those test modules only.
#pragma once

#include "prelude.hpp"
#include "quorvel/utils/split_reads.hpp"
#include "runtime/imports.hpp"

#include <cmath>

namespace quorvel::testsuite::diagnose::test_steps {

using qv::np;
using qv::pd;
inline py::object constant(const char* name) { return qv::import_from("quorvel.utils.constants", name); }
inline std::string quoted(py::handle v) { return py::repr(v).cast<std::string>(); }

// The arrays of one split as get_X_y_data gives them; `w` is None when the
// data set has no sample-weight column.
struct Split {
    py::object X, y, w;
};

// get_X_y_data(dataset=name) (the data set's kept, read-only arrays where it
// keeps them: the tests only read them). A name that is no split raises the data set's
// own "<name> not found." ValueError (its argument checker's); "train" or
// "test" of an unsplit data set raises DatasetNotSplitted; a split without
// features or target says how to set them.
inline Split read_split(py::handle ds, py::handle name) {
    py::tuple triple = quorvel::utils::split_reads::shared_triple(ds, name);
    Split s{triple[py::int_(0)], triple[py::int_(1)], triple[py::int_(2)]};
    const bool part = qv::equals(name, "train") || qv::equals(name, "test");
    if (s.X.is_none() && part && !qv::truthy(ds.attr("is_splitted")()))
        qv::raise(qv::import_from("quorvel.exceptions", "DatasetNotSplitted"),
                  "The split " + quoted(name) +
                      " needs a train/test split of the data set; split it first (ds.set_random_split()) or "
                      "test \"main\".");
    if (s.X.is_none())
        qv::raise(PyExc_ValueError, "The split " + quoted(name) +
                                        " has no active feature to test; activate features with "
                                        "ds.set_active_features().");
    if (s.y.is_none())
        qv::raise(PyExc_ValueError, "The data set has no target column, so split " + quoted(name) +
                                        " cannot be scored; set one with ds.set_target(...).");
    return s;
}

// Whether the data set is a regression (true) or a classification (false)
// data set; any other task type is refused with a ValueError naming it.
inline bool is_regression(py::handle ds) {
    py::object task = ds.attr("task_type");
    if (qv::equals(task, constant("REGRESSION"))) return true;
    if (qv::equals(task, constant("CLASSIFICATION"))) return false;
    qv::raise(PyExc_ValueError, "The data set's task_type " + quoted(task) +
                                    " is neither \"Regression\" nor \"Classification\"; set it with "
                                    "ds.set_task_type(...) or set the target again.");
}

// The metric a test runs: the one given, else the test's default for the
// data set's task type (REGRESSION_METRIC_DEFAULT or
// CLASSIFICATION_METRIC_DEFAULT, read through the test).
inline py::object chosen_metric(py::handle test, py::handle ds, py::handle metric) {
    if (!metric.is_none()) return py::reinterpret_borrow<py::object>(metric);
    return test.attr(is_regression(ds) ? "REGRESSION_METRIC_DEFAULT" : "CLASSIFICATION_METRIC_DEFAULT");
}

// The score function and the prediction function of a metric for a model
// (get_scorer_funcs; its sign is not applied by these tests).
struct Scorer {
    py::object score, predict;
};
inline Scorer scorer_of(py::handle model, py::handle metric) {
    py::tuple funcs = qv::import_from("quorvel.testsuite.utils.metric_utils", "get_scorer_funcs")(model, metric);
    return {funcs[1], funcs[2]};
}

inline bool is_real(py::handle v) { return py::isinstance(v, qv::import("numbers").attr("Real")); }

// A whole number (int, numpy integer), else a TypeError naming the argument.
inline long whole_number(py::handle v, const char* argument) {
    if (py::isinstance<py::bool_>(v) || !PyIndex_Check(v.ptr()))
        qv::raise(PyExc_TypeError, std::string(argument) + " must be an integer; got " + quoted(v) + ".");
    return py::int_(py::reinterpret_borrow<py::object>(v)).cast<long>();
}

// A share of the rows: a number at or above 0 (a share above 1 takes every
// row). Anything else is refused, naming the argument.
inline double share_of(py::handle v, const char* argument) {
    if (!is_real(v) || py::isinstance<py::bool_>(v))
        qv::raise(PyExc_TypeError, std::string(argument) + " must be a number between 0 and 1; got " + quoted(v) + ".");
    const double share = qv::as_float(v).cast<double>();
    if (!(share >= 0))
        qv::raise(PyExc_ValueError, std::string(argument) + " must be a share between 0 and 1; got " + quoted(v) +
                                        ". Pass 0 to mark no row.");
    return share;
}

// The rows a share cuts off the top of a ranking: the integer part of
// share x count, the product in double precision (0.29 x 100 gives 28),
// at most every row.
inline std::size_t cut_count(double share, std::size_t count) {
    const double product = share * static_cast<double>(count);
    if (product >= static_cast<double>(count)) return count;
    return static_cast<std::size_t>(std::trunc(product));
}

// Row positions by descending value: numpy's ascending argsort, reversed
// (NaN, which sorts last, comes first; ties in no fixed order).
inline py::object largest_first(py::handle values) {
    py::object order = np().attr("argsort")(values);
    return order[py::slice(py::none(), py::none(), py::int_(-1))];
}

// array[:k] and array[k:]
inline py::object head(py::handle array, std::size_t k) { return array[py::slice(0, static_cast<py::ssize_t>(k), 1)]; }
inline py::object tail(py::handle array, std::size_t k) {
    return array[py::slice(py::int_(k), py::none(), py::none())];
}

// The sample-split record the data set's drift test takes: both samples
// from the split `name`, the rows of the first group and of the second, as
// plain lists.
inline py::dict data_info(py::handle name, py::handle group1, py::handle group2, const char* name1) {
    py::dict info;
    info["dataset1"] = name;
    info["dataset2"] = name;
    info["sample_idx1"] = group1.attr("tolist")();
    info["sample_idx2"] = group2.attr("tolist")();
    info["name1"] = py::str(name1);
    info["name2"] = py::str("Remaining");
    return info;
}

inline py::object result(py::handle test, py::handle inputs, py::handle value, py::handle table, py::handle options) {
    py::object make = qv::import_from("quorvel.utils.results", "ValidationResult");
    py::object ds = test.attr("dataset"), model = test.attr("model");
    return make("key"_a = test.attr("key"), "data"_a = ds.attr("name"), "model"_a = model.attr("name"),
                "inputs"_a = inputs, "value"_a = value, "table"_a = table, "options"_a = options);
}

// A chart builder of vistrel.plot.charts, or the figure class, looked up
// when called.
inline py::object builder(const char* name) { return qv::import_from("vistrel.plot.charts", name); }
inline py::object new_figure() { return qv::import_from("vistrel.plot.container", "Figure")(); }

}  // namespace quorvel::testsuite::diagnose::test_steps
