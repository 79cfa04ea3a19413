// The steps the single-model diagnose tests share: reading a split's
// arrays, checking the data set's task type and building the result.
// Included by the test modules of quorvel.testsuite.diagnose only.
#pragma once

#include "prelude.hpp"
#include "quorvel/utils/split_reads.hpp"

namespace quorvel::testsuite::diagnose::run_steps {

inline std::string quoted(py::handle v) { return py::repr(v).cast<std::string>(); }

inline bool is_train_or_test(py::handle split) { return qv::equals(split, "train") || qv::equals(split, "test"); }

// "train" and "test" of a data set that is not split hold no rows: refused
// with DatasetNotSplitted, naming the argument that asked for them.
inline void require_split(py::handle ds, py::handle split, const char* argument) {
    if (!is_train_or_test(split) || qv::truthy(ds.attr("is_splitted")())) return;
    qv::raise(qv::import_from("quorvel.exceptions", "DatasetNotSplitted"),
              std::string(argument) + " " + quoted(split) +
                  " needs a train/test split; split the data set first, e.g. with ds.set_random_split(), or use "
                  "\"main\".");
}

// The arrays of one split: X as the data set gives it, y and the weights
// (None without a weight column) flattened to one value per row.
struct SplitArrays {
    py::object X, y, w;
};

inline py::object flat(py::handle values) {
    if (values.is_none()) return py::none();
    return qv::import("numpy").attr("ravel")(values);
}

// get_X_y_data of `split` (the data set's kept, read-only arrays where it
// keeps them: the tests only read them). A name that is no split raises the data set's
// own "<name> not found." ValueError (its argument checker's).
inline SplitArrays read_split(py::handle ds, py::handle split, const char* argument) {
    require_split(ds, split, argument);
    py::tuple xyw = quorvel::utils::split_reads::shared_triple(ds, split);
    return {xyw[0], flat(xyw[1]), flat(xyw[2])};
}

inline bool is_regression(py::handle ds) {
    return qv::equals(ds.attr("task_type"), qv::import_from("quorvel.utils.constants", "REGRESSION"));
}

inline bool is_classification(py::handle ds) {
    return qv::equals(ds.attr("task_type"), qv::import_from("quorvel.utils.constants", "CLASSIFICATION"));
}

// A task type that is neither: the data set has no target yet, or an
// unknown kind.
[[noreturn]] inline void unsupported_task(py::handle ds, const char* what) {
    qv::raise(PyExc_ValueError, std::string(what) + " needs a \"Regression\" or \"Classification\" data set; its "
                                                    "task type is " +
                                    quoted(ds.attr("task_type")) + ". Set the target with ds.set_target(...).");
}

// The test's ValidationResult; `func` stays unset.
inline py::object result(py::handle self, py::handle inputs, py::handle value, py::handle table,
                         py::handle options) {
    py::object make = qv::import_from("quorvel.utils.results", "ValidationResult");
    return make("key"_a = self.attr("key"), "data"_a = self.attr("dataset").attr("name"),
                "model"_a = self.attr("model").attr("name"), "inputs"_a = inputs, "value"_a = value,
                "table"_a = table, "options"_a = options);
}

// A chart builder of vistrel.plot.charts, looked up when called.
inline py::object builder(const char* module, const char* name) { return qv::import_from(module, name); }

}  // namespace quorvel::testsuite::diagnose::run_steps
