// ResidualAnalysis: a model's residuals (target minus prediction) against
// one column of the data set or against the prediction, on a bounded
// sample of one split, as values, a table and one scatter chart.
#include "prelude.hpp"
#include "runtime/keyword_calls.hpp"
#include "quorvel/testsuite/diagnose/residual_docs.hpp"
#include "quorvel/testsuite/diagnose/run_steps.hpp"
#include "runtime/imports.hpp"

#include <optional>

namespace quorvel::testsuite::diagnose::residual {

namespace {

namespace steps = run_steps;
namespace keyword_calls = qv::keyword_calls;

const char* const kRunParams =
    "self, features: str = None, use_prediction: bool = False, dataset: str = 'test', sample_size: int = 2000, "
    "random_state: int = 0";

using qv::np;

// The position of `features` in all_feature_names. Anything else (None, a
// list, a name that is no column) is refused before the split is read.
std::size_t column_of(py::handle ds, py::handle features) {
    py::list names = ds.attr("all_feature_names");
    if (py::isinstance<py::str>(features))
        for (std::size_t i = 0; i < names.size(); ++i)
            if (qv::equals(names[i], features)) return i;
    qv::raise(PyExc_ValueError, "Invalid argument for features: " + steps::quoted(features) +
                                    " is not a column of the data set; name one of ds.all_feature_names, or pass "
                                    "use_prediction=True to plot against the prediction.");
}

// Regression: predict; classification: the positive-class probability.
py::object predictions(py::handle ds, py::handle model, py::handle X) {
    if (steps::is_regression(ds)) return model.attr("predict")(X);
    if (steps::is_classification(ds))
        return model.attr("predict_proba")(X)[py::make_tuple(py::slice(0, PY_SSIZE_T_MAX, 1), 1)];
    steps::unsupported_task(ds, "The residual analysis");
}

// The kept positions: with more than sample_size rows, the draw of a
// private np.random.RandomState(random_state) (the rows the seeded global
// draw would give, numpy's own stream left alone), in draw order; else, and
// for a sample_size of None (no cap, as for the suite's other sample
// sizes), every row (nullopt).
std::optional<py::object> kept_rows(std::size_t n, py::handle sample_size, py::handle random_state) {
    if (sample_size.is_none() || !qv::greater(py::int_(n), sample_size)) return std::nullopt;
    py::object generator = np().attr("random").attr("RandomState")(random_state);
    return generator.attr("choice")(n, sample_size, "replace"_a = false);
}

py::object take(py::object values, const std::optional<py::object>& rows) {
    return rows ? py::object(values[*rows]) : values;
}

py::object scatter_chart(py::handle x, py::handle residuals, py::handle x_name) {
    py::object figure = steps::builder("vistrel.plot.charts.scatterplot", "scatterplot")(
        "x"_a = x, "y"_a = residuals, "sampling"_a = true);
    figure.attr("set_xaxis")("axis_name"_a = x_name);
    figure.attr("set_yaxis")("axis_name"_a = "Residual");
    figure.attr("set_title")("Residual Plot");
    figure.attr("set_tooltip")("precision"_a = 4);
    return figure.attr("render")();
}

py::object run(qv::Args& a, const std::vector<std::string>& names) {
    py::object self = a.self(), ds = self.attr("dataset"), model = self.attr("model");
    py::dict inputs = keyword_calls::keywords(a, names);
    py::object split = a["dataset"];
    const bool use_prediction = qv::truthy(a["use_prediction"]);
    const std::size_t position = use_prediction ? 0 : column_of(ds, a["features"]);

    steps::require_split(ds, split, "dataset");
    py::object full = ds.attr("get_data")("dataset"_a = split, "active_sample"_a = true, "active_feature"_a = false);
    steps::SplitArrays arrays = steps::read_split(ds, split, "dataset");
    py::object prediction = np().attr("ravel")(predictions(ds, model, arrays.X));

    auto rows = kept_rows(py::len(prediction), a["sample_size"], a["random_state"]);
    py::object kept_prediction = take(prediction, rows);
    py::object observed = np().attr("asarray")(take(arrays.y, rows), "dtype"_a = "float64");
    py::object residuals = observed - kept_prediction;
    py::object x_name = use_prediction ? py::str("prediction") : py::str(a["features"]);
    py::object x = use_prediction
                       ? kept_prediction
                       : py::object(take(full, rows)[py::make_tuple(py::slice(0, PY_SSIZE_T_MAX, 1), position)]);

    // A column named "Residual" is replaced by the residuals: one entry.
    py::dict value;
    value[x_name] = x;
    value["Residual"] = residuals;
    py::object table = qv::import("pandas").attr("DataFrame")(value);
    return steps::result(self, inputs, value, table, scatter_chart(x, residuals, x_name));
}

void build_residual_analysis(qv::Module& m) {
    py::object test_base = qv::import_from("quorvel.testsuite.base", "TestBase");
    auto cls = m.cls("ResidualAnalysis", py::make_tuple(test_base), kClassDoc);
    cls.method("__init__", "self, dataset, model", [](qv::Args& a) {
        a.super().attr("__init__")("dataset"_a = a["dataset"], "model"_a = a["model"]);
        a.self().attr("key") = py::str("diagnose_residual");
    });
    cls.method(
        "run", kRunParams, [names = keyword_calls::parameter_names(kRunParams)](qv::Args& a) { return run(a, names); },
        kRunDoc);
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.testsuite.diagnose.residual") { build_residual_analysis(m); }

}  // namespace quorvel::testsuite::diagnose::residual
