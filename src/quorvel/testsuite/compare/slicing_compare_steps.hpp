// The procedure the five slicing comparisons share: the start of a run
// (keywords, model names, first model), the slicing feature's position,
// the split read once and binned once (from the first model's residuals),
// the single-model tests' keywords, one single-model slicing test per model
// on those bins, the
// segment tables without their weakness columns, and the multi-model chart.
// Included by the slicing_* modules of quorvel.testsuite.compare.
#pragma once

#include "prelude.hpp"
#include "runtime/keyword_calls.hpp"
#include "quorvel/testsuite/compare/compare_steps.hpp"
#include "quorvel/testsuite/diagnose/slicing_steps.hpp"
#include "quorvel/utils/frames.hpp"
#include "runtime/imports.hpp"

#include <initializer_list>

namespace quorvel::testsuite::compare::slicing_compare_steps {

namespace frame = quorvel::testsuite::diagnose::slicing_steps;
namespace single_steps = quorvel::testsuite::diagnose::test_steps;

using qv::np;

// The task's default metric when none is given (TestBase's class
// attributes); a given one unchanged.
inline py::object default_metric(py::handle self, py::handle ds, py::handle metric) {
    if (!metric.is_none()) return py::reinterpret_borrow<py::object>(metric);
    py::object constants = qv::import_owned("quorvel.utils.constants");
    if (qv::equals(ds.attr("task_type"), constants.attr("REGRESSION"))) return self.attr("REGRESSION_METRIC_DEFAULT");
    if (qv::equals(ds.attr("task_type"), constants.attr("CLASSIFICATION")))
        return self.attr("CLASSIFICATION_METRIC_DEFAULT");
    return py::none();
}

// Refuses a metric name outside the scorer lists before any work.
inline void require_scorer(py::handle first_model, py::handle metric) {
    qv::import_from("quorvel.testsuite.utils.metric_utils", "get_scorer_funcs")(first_model, metric);
}

// What every slicing comparison starts from: the test, its data set and
// models, the keywords as bound, the models' distinct names (an empty list
// or repeated names refused first) and the first model, whose residuals
// the "auto-xgb1" bins are learned from.
struct ComparisonStart {
    py::object self, ds, models;
    py::dict inputs;
    py::list names;
    py::object first;
};

inline ComparisonStart begin_comparison(qv::Args& a, const std::vector<std::string>& names) {
    py::object self = a.self(), ds = self.attr("dataset"), models = self.attr("model");
    py::dict inputs = qv::keyword_calls::keywords(a, names);
    py::list model_names = compare_steps::distinct_model_names(models);
    py::object first = py::list(models)[0];
    return {self, ds, models, inputs, model_names, first};
}

// Steps 4 to 7: the position among all columns of the call's "features"
// (one feature), and its bins by the call's "method", "bins" and
// "n_estimators" (learned with every active feature for "auto-xgb1", from
// the first model's residuals) from one read of the split the call names
// under `split_key`, shared by every model.
// The split as read and the first model's reference prediction (made for
// "auto-xgb1" only) stay with the bins, for runs that slice that split.
struct SharedBins {
    py::object position, bins;
    frame::SplitData split;
    frame::Reference reference;
};

inline SharedBins shared_bins(qv::Args& a, const ComparisonStart& c, const char* split_key) {
    py::object feature = a["features"], method = a["method"];
    py::object position = py::list(c.ds.attr("all_feature_names")).attr("index")(feature);
    frame::SplitData data = frame::read_split(c.ds, a[split_key], py::make_tuple(feature));
    frame::Reference reference = frame::reference_of(c.ds, c.first, data.arrays, method);
    // the comparisons read the bins' edges alone
    py::tuple pair = frame::slicing_bins(c.ds, data, reference, method, a["bins"], a["n_estimators"], false);
    return {position, pair[0], std::move(data), std::move(reference)};
}

// The keywords of every model's single test: the one feature, the shared
// bins as "precompute" bins, and the call's values of `passed` as given
// (callers add what they resolve themselves, e.g. the metric).
inline py::dict single_test_keywords(qv::Args& a, const SharedBins& shared, std::initializer_list<const char*> passed) {
    py::dict kw;
    kw["features"] = py::make_tuple(a["features"]);
    kw["method"] = "precompute";
    kw["bins"] = shared.bins;
    for (const char* name : passed) kw[name] = a[name];
    return kw;
}

// A segment table without "Weak" and then without "Threshold", renumbered
// from 0 after each removal.
inline py::object without_weakness(py::object table) {
    namespace frames = quorvel::utils::frames;
    for (const char* column : {"Weak", "Threshold"})
        if (qv::contains(table.attr("columns"), column))
            table = frames::renumbered(table.attr("drop")("columns"_a = column));
    return table;
}

// The table of a single slicing's flagged records whose engine built none
// (FlagOnlyTables), as the engine's table sorted by `score_key` under
// `score_sign` gives it through without_weakness: the frame of the dict
// records in their other columns, sorted and renumbered, or the engine's
// own _identify_segment (at the records' threshold, which flags them as
// they are) and without_weakness where a record is no dict.
inline py::object weakness_free_table(py::handle records, py::handle score_key, py::handle score_sign) {
    py::list kept = frame::tables::kept_columns(records, {"Weak", "Threshold"});
    if (py::len(kept) > 0)
        return frame::tables::sorted_table(records, kept, score_key, qv::greater(score_sign, py::int_(0)), true);
    py::object threshold = qv::item(py::list(py::reinterpret_borrow<py::object>(records))[0], "Threshold");
    return without_weakness(frame::slicing_test_base().attr("_identify_segment")(
        "res_value"_a = records, "score_sign"_a = score_sign, "threshold"_a = threshold, "score_key"_a = score_key));
}

// One model's chart series: its scores under `score_key`, the segment
// sizes under `count_key` and labels, read from its records in order.
struct Series {
    py::object scores, counts, ticks, labels;
};

inline Series series_of(py::handle records, py::handle score_key, py::handle count_key, py::handle model_name) {
    py::list scores, counts, ticks, labels;
    for (py::handle record : records) {
        scores.append(record[score_key]);
        counts.append(record[count_key]);
        ticks.append(record["Segment"]);
        labels.append(model_name);
    }
    return {np().attr("array")(scores), np().attr("array")(counts), np().attr("array")(ticks, "dtype"_a = "object"),
            np().attr("array")(labels)};
}

// What the models' runs give the result and the chart.
struct Collected {
    py::dict values, tables, scores, labels;
    py::object ticks, counts;  // of the last model: every model has the same segments
};

// Steps 9 to 14: builds `cls` of `module` for each model and runs it with
// `kw` by name; its records and its table without the weakness columns are
// kept under the model's name.
// `run(model, i)` gives the i-th model's single-test result.
template <class Run>
inline Collected collect_models(const ComparisonStart& start, Run run, py::handle score_key, py::handle count_key) {
    Collected c;
    std::size_t i = 0;
    for (py::handle model : start.models) {
        py::object name = start.names[i];
        py::object res = run(model, i++);
        py::object records = res.attr("value");
        const Series s = series_of(records, score_key, count_key, name);
        c.scores[name] = s.scores;
        c.values[name] = records;
        c.tables[name] = without_weakness(res.attr("table"));
        c.labels[name] = s.labels;
        c.ticks = s.ticks;
        c.counts = s.counts;
    }
    return c;
}

inline Collected run_models(const ComparisonStart& start, const char* module, const char* cls, const py::dict& kw,
                            py::handle score_key, py::handle count_key) {
    py::object single_test = qv::import_from(module, cls);
    return collect_models(
        start,
        [&](py::handle model, std::size_t) {
            return qv::call_kw(single_test("dataset"_a = start.ds, "model"_a = model).attr("run"), kw);
        },
        score_key, count_key);
}

// Step 15: the multi-model chart by the feature's type; categorical ticks
// as text, others as they are.
inline py::object chart(py::handle self, py::handle ds, py::handle position, py::handle scores, py::handle labels,
                        py::handle ticks, py::handle counts, py::handle threshold, py::handle feature, py::handle name,
                        py::handle metric) {
    py::object type = ds.attr("all_feature_types")[position];
    const bool categorical = qv::equals(type, qv::import_from("quorvel.utils.constants", "CATEGORICAL"));
    py::object drawn_ticks = categorical ? ticks.attr("astype")("str") : py::reinterpret_borrow<py::object>(ticks);
    return self.attr(categorical ? "_visualize_1D_categorical_multi" : "_visualize_1D_numerical_multi")(
        "scores"_a = scores, "ticks"_a = drawn_ticks, "counts"_a = counts, "labels"_a = labels,
        "threshold"_a = threshold, "feature_name"_a = feature, "name"_a = name, "metric"_a = metric);
}

// Steps 15 and 16: the multi-model chart of the collected series, its y
// axis named `metric`, and the comparison's result over the joined tables.
inline py::object charted_result(qv::Args& a, const ComparisonStart& start, const SharedBins& shared,
                                 const Collected& c, py::handle metric) {
    py::object self = start.self;
    py::object options = chart(self, start.ds, shared.position, c.scores, c.labels, c.ticks, c.counts, a["threshold"],
                               a["features"], self.attr("name"), metric);
    return compare_steps::result(self, start.names, start.inputs, c.values, compare_steps::joined_table(c.tables),
                                 options);
}

// The constructor: SlicingTestBase's, then key and name.
inline void define_slicing_comparison(qv::Module& m, const char* cls_name, const char* key, const char* name,
                                      const char* class_doc, const char* params, const char* run_doc,
                                      py::object (*run)(qv::Args&, const std::vector<std::string>&)) {
    auto cls = m.cls(cls_name, py::make_tuple(frame::slicing_test_base()), class_doc);
    compare_steps::define_constructor(cls, key, name);
    cls.method(
        "run", params,
        [run, names = qv::keyword_calls::parameter_names(params)](qv::Args& a) { return run(a, names); },
        run_doc);
    cls.build(m);
}

}  // namespace quorvel::testsuite::compare::slicing_compare_steps
