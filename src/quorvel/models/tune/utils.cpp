// The named tuning metrics (METRIC_DICT: metric name to a scikit-learn
// scorer carrying its sign) and the parallel-coordinates chart of a
// search's candidates.
#include "prelude.hpp"
#include "quorvel/models/tune/sklearn_private.hpp"
#include "runtime/imports.hpp"

namespace quorvel::models::tune::utils {

constexpr qv::ThisModule self_module{"quorvel.models.tune.utils"};

namespace {

using qv::contains;
using qv::item;
using qv::truthy;

py::object global(const char* name) { return self_module().attr(name); }

std::string text(py::handle obj) { return py::str(obj).cast<std::string>(); }

py::object builtins() { return qv::import_owned("builtins"); }

constexpr const char* kMetricFunctions[] = {"r2_score",         "mean_squared_error", "mean_absolute_error",
                                            "roc_auc_score",    "accuracy_score",     "brier_score_loss",
                                            "log_loss",         "f1_score",           "precision_score",
                                            "recall_score",     "make_scorer"};

struct MetricRow {
    const char* key;
    const char* function;
    bool greater_is_better;
    bool scores_probabilities;
};

constexpr MetricRow kMetrics[] = {
    {"MSE", "mean_squared_error", false, false},  {"MAE", "mean_absolute_error", false, false},
    {"R2", "r2_score", true, false},              {"ACC", "accuracy_score", true, false},
    {"AUC", "roc_auc_score", true, true},         {"F1", "f1_score", true, false},
    {"LogLoss", "log_loss", false, true},         {"Precision", "precision_score", true, false},
    {"Recall", "recall_score", true, false},      {"Brier", "brier_score_loss", false, true},
};

// scikit-learn below 1.6 asks for class probabilities with `needs_proba`;
// 1.6 and later with `response_method` (PEP 440 order, so 1.6.0rc1 is below).
bool before_response_method(qv::Module& m) {
    py::object parse = m.obj().attr("version").attr("parse");
    return qv::less(parse(m.obj().attr("sklearn").attr("__version__")), parse("1.6"));
}

py::dict make_metric_dict(qv::Module& m) {
    const bool needs_proba_form = before_response_method(m);
    py::object make_scorer = m.obj().attr("make_scorer");
    py::dict metrics;
    for (const MetricRow& row : kMetrics) {
        py::dict keywords;
        if (row.scores_probabilities) {
            if (needs_proba_form)
                keywords["needs_proba"] = true;
            else
                keywords["response_method"] = "predict_proba";
        }
        keywords["greater_is_better"] = row.greater_is_better;
        py::tuple args = py::make_tuple(m.obj().attr(row.function));
        metrics[row.key] = qv::steal_checked(PyObject_Call(make_scorer.ptr(), args.ptr(), keywords.ptr()));
    }
    return metrics;
}

// ---- parallel-coordinates chart ----

py::dict axis_record(std::size_t dim, py::handle name) {
    py::dict record;
    record["dim"] = py::int_(dim);
    record["name"] = name;
    return record;
}

// A value that gets no axis: an array of more than one element, or a list or
// tuple (choices such as layer sizes), which no value axis can hold.
bool is_left_out(py::handle value) {
    if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) return true;
    return py::isinstance(value, global("np").attr("ndarray")) && py::int_(value.attr("size")).cast<long>() > 1;
}

// The parameter rows as one array. Rows that mix numbers with texts (a
// categorical parameter) are kept as objects, so numbers stay numbers when
// the metric block is joined and the value axes get their limits.
py::object parameter_array(py::object np, const py::list& rows) {
    py::object array = np.attr("array")(rows);
    std::string kind = py::str(array.attr("dtype").attr("kind"));
    if (kind == "b" || kind == "i" || kind == "u" || kind == "f") return array;
    return np.attr("array")(rows, "dtype"_a = builtins().attr("object"));
}

// One line per candidate, one axis per kept parameter of the first candidate
// (arrays of more than one element, lists and tuples left out) and per metric, optionally
// preceded by the candidate-number axis; scores signed back to their
// natural value; each line named by its settings and scores.
py::object visualize_parallel_plot(qv::Args& a) {
    py::object np = global("np"), metric_dict = global("METRIC_DICT");
    py::object result = a["search_result"], categorical = a["categorical_params_dict"];
    py::list metric_list(a["metric_list"]);
    const bool index = truthy(a["index"]);
    py::list candidates(item(result, "params"));
    const std::size_t n = py::len(candidates);

    py::list rows, labels, metric_columns, axes;
    std::vector<py::object> signed_columns;
    for (std::size_t r = 0; r < n; ++r) {
        py::list row;
        std::string label;
        if (index) {
            if (r == 0) {
                py::dict record = axis_record(py::len(axes), py::str("Index"));
                record["type"] = "category";
                record["data"] = builtins().attr("list")(builtins().attr("range")(n));
                axes.append(record);
            }
            row.append(py::int_(r));
            label += "Index:" + std::to_string(r) + "; ";
        }
        py::object candidate = candidates[r];
        for (auto [name, value] : qv::dict_copy(candidate)) {
            if (is_left_out(value)) continue;
            if (r == 0) {
                py::dict record = axis_record(py::len(axes), name);
                if (contains(categorical, name)) {
                    record["type"] = "category";
                    record["data"] = item(categorical, name);
                }
                axes.append(record);
            }
            row.append(value);
            label += text(name) + ":" + text(value) + "; ";
        }
        for (std::size_t k = 0; k < py::len(metric_list); ++k) {
            py::object metric = metric_list[k];
            if (r == 0) {
                py::object scores = item(result, py::str("mean_test_" + text(metric)));
                py::object sign = quorvel::models::tune::sklearn_private::scorer_sign(item(metric_dict, metric));
                py::object column = np.attr("asarray")(scores).attr("reshape")(-1, 1) * sign;
                axes.append(axis_record(py::len(axes), metric));
                metric_columns.append(column);
                signed_columns.push_back(column);
            }
            py::object score = signed_columns[k][py::make_tuple(py::int_(r), py::int_(0))];
            label += text(metric) + ":" + text(np.attr("round")(score, 4)) + "; ";
        }
        rows.append(row);
        labels.append(py::str(label));
    }
    py::object block = np.attr("hstack")(metric_columns);
    py::object data = np.attr("hstack")(py::make_tuple(parameter_array(np, rows), block));

    py::object figure = global("mc").attr("parallel")("data"_a = data, "axis_list"_a = axes, "labels"_a = labels);
    figure.attr("set_tooltip")("formatter"_a = "{b}");
    figure.attr("set_figsize")(a["figsize"]);
    figure.attr("set_grid")("show"_a = false);
    return figure.attr("render")();
}

}  // namespace

QV_MODULE(self_module.name) {
    m.set("mc", qv::import_owned("vistrel"));
    m.set("np", qv::import_owned("numpy"));
    m.set("sklearn", qv::import_owned("sklearn"));
    m.set("version", qv::import_from("packaging", "version"));
    py::object metrics_module = qv::import_owned("sklearn.metrics");
    for (const char* name : kMetricFunctions) m.set(name, metrics_module.attr(name));

    m.set("METRIC_DICT", make_metric_dict(m));
    m.def("visualize_parallel_plot",
          "search_result: dict, categorical_params_dict: dict, metric_list: list, index: bool = False, "
          "figsize: tuple = (6, 4)",
          visualize_parallel_plot,
          "Draw every candidate of a search as one line of a parallel-coordinates chart.\n\n"
          "search_result holds 'params' (one parameter mapping per candidate) and 'mean_test_<metric>' for each\n"
          "metric of metric_list, as a search's cv_results_ does; categorical_params_dict maps a parameter to its\n"
          "categories (a category axis). With index, the chart begins with an axis of candidate numbers.\n"
          "Returns the chart's option document.");
}

}  // namespace quorvel::models::tune::utils
