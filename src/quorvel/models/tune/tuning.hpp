// The run procedure every tuner shares: inputs captured as given, metric
// names normalised and looked up, the split's arrays read, the search fitted,
// and its cv_results_ turned into the tuning result (ranked table, one box
// plot per parameter and metric, the parallel-coordinates chart).
//
// Each step reads library names (METRIC_DICT, boxplot, ValidationResult, ...)
// through the tuner's own module, so callers and tests see them as that
// module's globals. Only tuner module files include this header.
#pragma once

#include "prelude.hpp"
#include "quorvel/data/split_arrays.hpp"
#include "quorvel/models/tune/sklearn_private.hpp"

namespace quorvel::models::tune::tuning {

inline std::string text(py::handle obj) { return py::str(obj).cast<std::string>(); }

// What sets one tuner apart in the shared steps.
struct TunerKind {
    const char* key;    // the result key, "model_tune_grid_search"
    const char* title;  // the box plots' title, "HPO (Grid Search)"
    const char* space;  // the name of the search-space argument, for messages
    // true: the table keeps the parameters whose result column is one-
    // dimensional and "mean_fit_time" under its own name, and a parameter
    // whose best value is a sequence gets no box plot; false: every key of
    // the search space and "Time".
    bool scalar_columns;
};

// The arguments of `run` except self, in signature order, as the caller
// passed them (defaults filled in).
inline py::dict captured_inputs(qv::Args& a, std::initializer_list<const char*> names) {
    py::dict inputs;
    for (const char* name : names) inputs[name] = a[name];
    return inputs;
}

// A search space is one mapping of parameter names; a list of grids is
// refused here, before any data is read.
inline void require_mapping(const TunerKind& kind, py::handle space) {
    py::object abc_mapping = qv::import_from("collections.abc", "Mapping");
    if (py::isinstance(space, abc_mapping)) return;
    qv::raise(PyExc_TypeError, std::string(kind.space) + " must be one mapping from parameter name to its values; got " +
                                   qv::type_name(space) + ". Tune each grid of a list in a run of its own.");
}

// None: the task's default metric; one name: a list of it; a list or tuple
// as given, in its order.
inline py::list metric_list(const qv::ThisModule& self_module, py::handle dataset, py::handle metric) {
    py::module_ mod = self_module();
    py::list metrics;
    if (metric.is_none()) {
        py::object task = dataset.attr("task_type");
        if (qv::equals(task, mod.attr("REGRESSION")))
            metrics.append(mod.attr("REGRESSION_METRIC_DEFAULT"));
        else if (qv::equals(task, mod.attr("CLASSIFICATION")))
            metrics.append(mod.attr("CLASSIFICATION_METRIC_DEFAULT"));
        else
            qv::raise(PyExc_TypeError, "metric is None and the data set's task type " + text(py::repr(task)) +
                                           " is neither Regression nor Classification; name the metrics to tune by.");
        return metrics;
    }
    if (py::isinstance<py::str>(metric)) {
        metrics.append(metric);
        return metrics;
    }
    for (py::handle name : metric) metrics.append(name);
    return metrics;
}

// Metric name to its scorer, in metric-list order; an unknown name raises
// the mapping's KeyError.
inline py::dict scoring_map(const qv::ThisModule& self_module, const py::list& metrics) {
    py::object metric_dict = self_module().attr("METRIC_DICT");
    py::dict scoring;
    for (py::handle name : metrics) scoring[name] = qv::item(metric_dict, name);
    return scoring;
}

struct SplitArrays {
    py::object X, y, sample_weight;
};

// The split's arrays; an unknown split, an unsplit data set and a data set
// without a target are refused with the shared messages.
inline SplitArrays read_split(py::handle dataset, py::handle split) {
    py::tuple parts = quorvel::data::split_arrays::split_arrays(dataset, split);
    return {parts[0], quorvel::data::split_arrays::split_target(parts, "tuning"), parts[2]};
}

// search.fit(X=X, y=y flattened, sample_weight=weights); returns cv_results_.
inline py::object fit_search(py::handle search, const SplitArrays& data) {
    search.attr("fit")("X"_a = data.X, "y"_a = data.y.attr("ravel")(), "sample_weight"_a = data.sample_weight);
    return search.attr("cv_results_");
}

// The tuned parameters that get a table column: every key of the space, or
// (scalar_columns) those whose "param_" column is one-dimensional, in the
// order of cv_results_.
inline py::list table_parameters(const TunerKind& kind, py::handle space, py::handle cv_results) {
    py::list names;
    if (!kind.scalar_columns) {
        for (py::handle key : space) names.append(key);
        return names;
    }
    py::object np = py::reinterpret_borrow<py::object>(qv::import("numpy"));
    for (auto [column, values] : qv::dict_copy(cv_results)) {
        std::string name = text(column);
        if (name.rfind("param_", 0) != 0) continue;
        py::str parameter(name.substr(6));
        if (!qv::contains(space, parameter)) continue;
        if (qv::equals(np.attr("ndim")(values), py::int_(1))) names.append(parameter);
    }
    return names;
}

// The result table: parameters, signed mean scores, ranks, fitting time;
// rows sorted by the primary metric's rank, each keeping its candidate number.
inline py::object result_table(const TunerKind& kind, py::handle cv_results, const py::list& parameters,
                               const py::list& metrics, const py::dict& scoring) {
    py::dict columns, names;
    auto take = [&](const std::string& source, py::object renamed) {
        columns[py::str(source)] = qv::item(cv_results, py::str(source));
        names[py::str(source)] = renamed;
    };
    for (py::handle p : parameters) take("param_" + text(p), py::reinterpret_borrow<py::object>(p));
    for (py::handle m : metrics) {
        // the mean scores times the scorer's sign: each metric's natural value
        std::string source = "mean_test_" + text(m);
        py::object sign = sklearn_private::scorer_sign(scoring[m]);
        columns[py::str(source)] = qv::item(cv_results, py::str(source)) * sign;
        names[py::str(source)] = m;
    }
    for (py::handle m : metrics) take("rank_test_" + text(m), py::str(text(m) + "_rank"));
    take("mean_fit_time", py::str(kind.scalar_columns ? "mean_fit_time" : "Time"));

    py::object pd = py::reinterpret_borrow<py::object>(qv::import("pandas"));
    py::object table = pd.attr("DataFrame")(columns).attr("rename")("columns"_a = names);
    return table.attr("sort_values")("by"_a = py::str(text(metrics[0]) + "_rank"));
}

inline bool is_sequence_value(py::handle value) {
    py::object ndarray = py::reinterpret_borrow<py::object>(qv::import("numpy")).attr("ndarray");
    return py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value) || py::isinstance(value, ndarray);
}

// One box plot of scores per candidate value, keyed (parameter, metric),
// parameters outer and metrics inner.
inline py::dict box_plots(const qv::ThisModule& self_module, const TunerKind& kind, py::handle table,
                          const py::list& parameters, const py::list& metrics) {
    py::object boxplot = self_module().attr("mc").attr("boxplot");
    py::dict options;
    for (py::handle p : parameters) {
        py::object values = table[p].attr("values");
        if (kind.scalar_columns && py::len(values) > 0 && is_sequence_value(values[py::int_(0)])) continue;
        for (py::handle m : metrics) {
            py::object figure = boxplot("x"_a = values, "y"_a = table[m].attr("values"), "orient"_a = "vertical");
            figure.attr("set_yaxis")("axis_name"_a = m);
            figure.attr("set_xaxis")("axis_name"_a = p);
            figure.attr("set_title")(kind.title);
            figure.attr("set_tooltip")("precision"_a = 4);
            options[py::make_tuple(p, m)] = figure.attr("render")();
        }
    }
    return options;
}

// Parameters whose candidates are a list or tuple holding no integer or
// floating-point number (a truth value counts as an integer): the chart's
// category axes, each with the caller's own list.
inline py::dict categorical_parameters(py::handle space) {
    py::dict categorical;
    for (auto [name, values] : qv::dict_copy(space)) {
        if (!py::isinstance<py::list>(values) && !py::isinstance<py::tuple>(values)) continue;
        bool any_number = false;
        for (py::handle v : values)
            if (py::isinstance<py::int_>(v) || py::isinstance<py::float_>(v)) any_number = true;
        if (!any_number) categorical[name] = values;
    }
    return categorical;
}

// Steps after the fit: table, box plots, the parallel chart, the result.
inline py::object tuning_result(const qv::ThisModule& self_module, const TunerKind& kind, py::handle tuner,
                                py::handle space, const py::list& metrics, const py::dict& scoring,
                                py::object cv_results, py::dict inputs) {
    py::list parameters = table_parameters(kind, space, cv_results);
    py::list metric_names;  // a new list for the chart
    for (py::handle m : metrics) metric_names.append(m);
    py::object table = result_table(kind, cv_results, parameters, metrics, scoring);
    py::dict options = box_plots(self_module, kind, table, parameters, metrics);
    options["parallel"] = self_module().attr("visualize_parallel_plot")(
        "search_result"_a = cv_results, "categorical_params_dict"_a = categorical_parameters(space),
        "metric_list"_a = metric_names, "index"_a = true);
    py::object dataset = tuner.attr("dataset"), model = tuner.attr("model");
    return self_module().attr("ValidationResult")("key"_a = tuner.attr("key"), "data"_a = dataset.attr("name"),
                                                  "model"_a = model.attr("name"), "value"_a = cv_results,
                                                  "table"_a = table, "options"_a = options, "inputs"_a = inputs);
}

// The names a tuner module reads as its globals.
inline void bind_shared_names(qv::Module& m) {
    m.set("np", py::reinterpret_borrow<py::object>(qv::import("numpy")));
    m.set("pd", py::reinterpret_borrow<py::object>(qv::import("pandas")));
    m.set("mc", py::reinterpret_borrow<py::object>(qv::import("vistrel")));
    m.bind_from("quorvel.utils.results", "ValidationResult");
    for (const char* name : {"REGRESSION", "CLASSIFICATION", "REGRESSION_METRIC_DEFAULT",
                             "CLASSIFICATION_METRIC_DEFAULT"})
        m.bind_from("quorvel.utils.constants", name);
    m.bind_from("quorvel.models.tune.utils", "METRIC_DICT");
    m.bind_from("quorvel.models.tune.utils", "visualize_parallel_plot");
}

// The tuner's constructor: the data set, the model and the result key.
inline void define_constructor(qv::ClassBuilder& cls, const char* key) {
    cls.method("__init__", "self, dataset, model", [key](qv::Args& a) {
        py::object self = a.self();
        self.attr("dataset") = a["dataset"];
        self.attr("model") = a["model"];
        self.attr("key") = py::str(key);
    });
}

}  // namespace quorvel::models::tune::tuning
