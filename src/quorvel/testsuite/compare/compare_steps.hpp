// The steps the comparison tests share: the names of the models compared
// (refusing an empty list and repeated names), one diagnose test run for
// every model, the per-model tables joined side by side, the grouped bar
// chart, and the comparison's result. Included by the modules of
// quorvel.testsuite.compare.
#pragma once

#include "prelude.hpp"
#include "quorvel/utils/frames.hpp"

namespace quorvel::testsuite::compare::compare_steps {

// The models' names, in list order. Results are keyed by name, so the list
// must be non-empty and its names distinct; both are refused before any
// model runs, naming the repeated names and the way out.
inline py::list distinct_model_names(py::handle models) {
    py::list names;
    py::list repeated;
    for (py::handle model : models) {
        py::object name = model.attr("name");
        if (names.contains(name) && !repeated.contains(name)) repeated.append(name);
        names.append(name);
    }
    if (names.empty())
        qv::raise(PyExc_ValueError,
                  "There are no models to compare: the model list is empty. Build the test suite with the models, "
                  "e.g. TestSuite(dataset, models=[model1, model2]).");
    if (!repeated.empty()) {
        std::string listed;
        for (py::handle name : repeated) listed += (listed.empty() ? "" : ", ") + py::repr(name).cast<std::string>();
        qv::raise(PyExc_ValueError, "Models to compare need distinct names; repeated: " + listed +
                                        ". Give each model its own name, e.g. QvXGBRegressor(name=\"xgb_2\").");
    }
    return names;
}

// What a comparison keeps of its per-model runs: each run's `value` and
// `table` under the model's name, in model order.
struct PerModel {
    py::dict value;
    py::dict tables;
};

// Runs `test` (a diagnose test class) on the comparison's data set for each
// model of `self`, in list order, with `kwargs` as run's keywords; `names`
// are the models' distinct names. `each(name, single)` reads whatever else
// the comparison draws from one run's result.
template <class Each>
PerModel run_each_model(py::handle self, const py::list& names, py::handle test, const py::dict& kwargs, Each&& each) {
    py::object ds = self.attr("dataset");
    PerModel out;
    size_t i = 0;
    for (py::handle model : self.attr("model")) {
        py::object single = qv::call_kw(test("dataset"_a = ds, "model"_a = model).attr("run"), kwargs);
        py::object name = names[i++];
        out.value[name] = single.attr("value");
        out.tables[name] = single.attr("table");
        each(name, single);
    }
    return out;
}

// The per-model tables side by side, the model names as the outer column
// level, in the dict's order.
inline py::object joined_table(const py::dict& tables) { return quorvel::utils::frames::side_by_side(tables); }

// The comparison's ValidationResult; `func` stays unset.
inline py::object result(py::handle self, const py::list& names, py::handle inputs, py::handle value,
                         py::handle table, py::handle options) {
    py::object make = qv::import_from("quorvel.utils.results", "ValidationResult");
    return make("key"_a = self.attr("key"), "data"_a = self.attr("dataset").attr("name"), "model"_a = names,
                "inputs"_a = inputs, "value"_a = value, "table"_a = table, "options"_a = options);
}

// The bar chart builder, looked up when called.
inline py::object barplot() { return qv::import_from("vistrel.plot.charts", "barplot"); }

// Row after row, one flat array: a list of equally long rows raveled.
inline py::object flat_rows(const py::list& rows) { return qv::import("numpy").attr("array")(rows).attr("ravel")(); }

// Grouped vertical bars over `ticks`: one series per entry of `scores`
// (series name to one value per tick), each bar labelled by that series'
// list in `labels`; the y axis named `metric`. Callers add their title,
// legend and marks.
inline py::object grouped_bars(py::handle ticks, const py::dict& scores, const py::dict& labels, py::handle metric) {
    py::list xs, ys, names;
    for (auto entry : scores) {
        xs.append(ticks);
        ys.append(entry.second);
        names.append(labels[entry.first]);
    }
    py::object figure =
        barplot()("x"_a = flat_rows(xs), "y"_a = flat_rows(ys), "label"_a = flat_rows(names), "orient"_a = "vertical");
    figure.attr("set_yaxis")("axis_name"_a = metric);
    return figure;
}

// The comparison's grouped bar chart (see grouped_bars) with its `title`,
// legend and four-digit tooltip; model names as ticks are turned 45 degrees
// when `rotate_ticks`, and a threshold that is not None is drawn as a
// dashed red line. Returns the option document.
inline py::object comparison_bars(py::handle ticks, const py::dict& scores, const py::dict& labels, py::handle metric,
                                  py::handle title, py::handle threshold, bool rotate_ticks) {
    py::object figure = grouped_bars(ticks, scores, labels, metric);
    if (rotate_ticks) figure.attr("set_xaxis")("axis_label_rotate"_a = 45);
    figure.attr("set_title")(title);
    figure.attr("set_legend")();
    if (!threshold.is_none()) figure.attr("add_hline")(threshold, "line_type"_a = "dashed", "color"_a = "red");
    figure.attr("set_tooltip")("precision"_a = 4);
    return figure.attr("render")();
}

// The constructor every comparison test shares: TestBase's, then the key
// (and a name where the test has one).
inline void define_constructor(qv::ClassBuilder& cls, const char* key, const char* name = nullptr) {
    cls.method("__init__", "self, dataset, model", [key, name](qv::Args& a) {
        a.super().attr("__init__")("dataset"_a = a["dataset"], "model"_a = a["model"]);
        a.self().attr("key") = py::str(key);
        if (name) a.self().attr("name") = py::str(name);
    });
}

}  // namespace quorvel::testsuite::compare::compare_steps
