// The run every outlier detector shares (read the split, preprocess, fit,
// score through the scoring function, cut at a quantile, histogram, two
// tables, result) and the scoring-function classes the detectors define.
// Included by the detector modules only.
#pragma once

#include <functional>

#include "prelude.hpp"
#include "runtime/keyword_calls.hpp"
#include "quorvel/data/split_arrays.hpp"
#include "runtime/imports.hpp"

namespace quorvel::data::outlier_detection::detector {

using qv::np;

inline py::object all_rows() { return py::slice(py::none(), py::none(), py::none()); }

// The first `k` columns of a matrix.
inline py::object leading(py::handle matrix, py::handle k) {
    return matrix[py::make_tuple(all_rows(), py::slice(py::none(), k, py::none()))];
}

// Each variance floored at 1e-12 times the largest (at least the smallest
// normal double), so a component without spread gives finite scores
// rather than 0/0; healthy variances are unchanged.
inline py::object floored(py::handle variances) {
    py::object numpy = np();
    py::object floor = numpy.attr("maximum")(py::float_(1e-12) * numpy.attr("max")(variances),
                                             numpy.attr("finfo")(numpy.attr("float64")).attr("tiny"));
    return numpy.attr("maximum")(variances, floor);
}

// The detector's fit: from the run's arguments, the encoded and
// standardised split and its transform to the scoring function.
using Fit = std::function<py::object(qv::Args&, py::handle scaled, py::handle transform)>;

inline py::object histogram(py::handle scores, py::handle cut) {
    py::object figure = qv::import_from("vistrel.plot.charts.histogramplot", "histplot")(scores);
    figure.attr("set_xaxis")("axis_name"_a = "Outlier Scores");
    figure.attr("set_yaxis")("axis_name"_a = "Counts");
    figure.attr("add_vline")(cut, "line_type"_a = "dashed", "color"_a = "red");
    figure.attr("set_title")("Score Distribution");
    figure.attr("set_tooltip")("precision"_a = 4);
    py::dict hidden;
    hidden["show"] = false;
    py::list(figure.attr("yAxis"))[0].attr("axisLine") = hidden;
    return figure.attr("render")();
}

// The common run. Samples whose score is strictly above the
// `threshold`-quantile of the split's scores are outliers; both tables
// hold the split's X values with the samples' positions in the split as
// index.
inline py::object run(qv::Args& a, const std::vector<std::string>& names, const Fit& fit) {
    py::object self = a.self(), ds = self.attr("dataset"), numpy = np();
    py::dict inputs = qv::keyword_calls::keywords(a, names);
    py::object X = split_arrays::split_arrays(ds, a["dataset"])[0];
    py::tuple prepared = qv::import_from("quorvel.data.utils.preprocess", "preprocess_data")(
        X, "feature_types"_a = ds.attr("feature_types"));
    py::object func = fit(a, py::object(prepared[0]), py::object(prepared[1]));
    py::object scores = numpy.attr("asarray")(func(X), "dtype"_a = "float64");
    py::object cut = numpy.attr("quantile")(scores, a["threshold"]);
    py::object is_outlier = qv::rich_compare(scores, cut, Py_GT);
    py::object frame = qv::import_from("pandas", "DataFrame")(X, "columns"_a = ds.attr("feature_names"));
    py::dict tables;
    tables["outliers"] = frame[is_outlier];
    tables["non-outliers"] = frame[numpy.attr("logical_not")(is_outlier)];
    return qv::import_from("quorvel.utils.results", "ValidationResult")(
        "key"_a = self.attr("key"), "data"_a = ds.attr("name"), "inputs"_a = inputs, "table"_a = tables,
        "func"_a = func, "options"_a = histogram(scores, cut));
}

// A scoring-function class: instances keep the fitted pieces named in
// `params` (after self) as attributes, are called with raw rows and answer
// to the name "decision_function"; being plain instances of a module-level
// class, they pickle with their pieces.
using Score = std::function<py::object(py::handle self, py::handle data)>;

inline void define_scores(qv::Module& m, const char* name, const char* params, const char* doc, Score score) {
    auto cls = m.cls(name, py::tuple(), doc);
    cls.attr("__name__", py::str("decision_function"));
    cls.method("__init__", params, [names = qv::keyword_calls::parameter_names(params)](qv::Args& a) {
        py::object self = a.self();
        for (const auto& n : names) self.attr(n.c_str()) = a[n];
    });
    cls.method("__call__", "self, data", [score](qv::Args& a) { return score(a.self(), a["data"]); });
    cls.build(m);
}

// The detector class: constructor, the common run over `fit`, and the
// scoring-function factories added by `factories`.
inline void define_detector(qv::Module& m, const char* name, const char* key, const char* params, const char* doc,
                            const char* run_doc, Fit fit, const std::function<void(qv::ClassBuilder&)>& factories) {
    auto cls = m.cls(name, py::tuple(), doc);
    cls.method("__init__", "self, dataset", [key](qv::Args& a) {
        py::object self = a.self();
        self.attr("dataset") = a["dataset"];
        self.attr("key") = py::str(key);
    });
    cls.method(
        "run", params,
        [names = qv::keyword_calls::parameter_names(params), fit](qv::Args& a) { return run(a, names, fit); }, run_doc);
    factories(cls);
    cls.build(m);
}

}  // namespace quorvel::data::outlier_detection::detector
