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
#include "runtime/imports.hpp"

#include <initializer_list>
#include <optional>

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

// Whether the table has the column `name`: looked up in the labels
// themselves where the columns are a plain Index of texts (a lookup by
// value, as the Index's own, without the hash table it builds on its first
// lookup), else asked of the columns.
inline bool has_column(py::handle table, const char* name) {
    py::object columns = table.attr("columns");
    if (Py_TYPE(columns.ptr()) == reinterpret_cast<PyTypeObject*>(qv::pd().attr("Index").ptr())) {
        py::object values = columns.attr("_values");
        if (Py_TYPE(values.ptr()) == py::detail::npy_api::get().PyArray_Type_) {
            py::array labels = py::reinterpret_borrow<py::array>(values);
            if (labels.ndim() == 1 && labels.dtype().kind() == 'O' && labels.strides(0) == sizeof(PyObject*)) {
                auto* cells = static_cast<PyObject* const*>(labels.data());
                bool texts = true, found = false;
                for (py::ssize_t i = 0; i < labels.shape(0) && texts; ++i) {
                    texts = cells[i] && PyUnicode_CheckExact(cells[i]);
                    found = found || (texts && PyUnicode_CompareWithASCIIString(cells[i], name) == 0);
                }
                if (texts) return found;
            }
        }
    }
    return qv::contains(columns, name);
}

// A segment table without "Weak" and then without "Threshold", renumbered
// from 0 after each removal.
inline py::object without_weakness(py::object table) {
    for (const char* column : {"Weak", "Threshold"})
        if (has_column(table, column))
            table = table.attr("drop")("columns"_a = column).attr("reset_index")("drop"_a = true);
    return table;
}

// The table of a single slicing's flagged records whose engine built none
// (FlagOnlyTables), as the engine's table sorted by `score_key` under
// `score_sign` gives it through without_weakness: built from the records
// in one pass, or by the engine's own _identify_segment (at the records'
// threshold, which flags them as they are) and without_weakness where the
// records are not plain dicts with a float score.
inline py::object weakness_free_table(py::handle records, py::handle score_key, py::handle score_sign) {
    const bool ascending = qv::greater(score_sign, py::int_(0));
    py::list kept = frame::tables::kept_columns(records, {"Weak", "Threshold"});
    if (py::len(kept) > 0)
        if (std::optional<py::object> table = frame::tables::sorted_frame(records, kept, score_key, ascending, true))
            return *table;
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

// The tables side by side as pd.concat(tables, axis=1, keys=names) gives
// them when every table is a plain frame of numpy blocks with the same
// distinct text columns and the same 0, 1, ... rows, and the names are
// distinct texts: the columns (name, column) of a MultiIndex whose levels
// are the names and the columns, a copy of each table's blocks in table
// order placed after the columns before it, and a copy of the first
// table's rows. nullopt otherwise (or with pandas copying on write, or on
// another manager), for pd.concat itself.
inline std::optional<py::object> side_by_side(const py::dict& tables) {
    namespace tables_ns = frame::tables;
    py::object pd = qv::pd();
    py::object frame_type = pd.attr("DataFrame"), range_type = pd.attr("RangeIndex");
    py::object manager_type = qv::import_from("pandas.core.internals.managers", "BlockManager");
    py::object block_type = qv::import_owned("pandas.core.internals.blocks").attr("NumpyBlock");
    std::vector<py::object> frames;
    py::list names;
    py::object columns, index;
    for (auto entry : tables) {
        py::handle table = entry.second;
        if (!PyUnicode_CheckExact(entry.first.ptr()) || Py_TYPE(table.ptr()) != reinterpret_cast<PyTypeObject*>(frame_type.ptr()))
            return std::nullopt;
        py::object manager = table.attr("_mgr");
        if (Py_TYPE(manager.ptr()) != reinterpret_cast<PyTypeObject*>(manager_type.ptr())) return std::nullopt;
        // concat consolidates the copy it takes of a table; blocks are copied here as they are
        if (!qv::truthy(manager.attr("is_consolidated")())) return std::nullopt;
        py::object own_columns = table.attr("columns"), own_index = table.attr("index");
        if (Py_TYPE(own_index.ptr()) != reinterpret_cast<PyTypeObject*>(range_type.ptr()) ||
            !qv::equals(own_index.attr("start"), py::int_(0)) || !qv::equals(own_index.attr("step"), py::int_(1)) ||
            !own_index.attr("name").is_none() || qv::truthy(table.attr("attrs")) ||
            !qv::truthy(table.attr("flags").attr("allows_duplicate_labels")))
            return std::nullopt;
        if (!columns) {
            columns = own_columns;
            index = own_index;
            if (Py_TYPE(columns.ptr()) != reinterpret_cast<PyTypeObject*>(pd.attr("Index").ptr()) ||
                !columns.attr("name").is_none() || !qv::truthy(columns.attr("is_unique")) ||
                !qv::equals(columns.attr("dtype"), py::str("object")))
                return std::nullopt;
            for (py::handle label : columns)
                if (!PyUnicode_CheckExact(label.ptr())) return std::nullopt;
        } else if (!qv::truthy(columns.attr("equals")(own_columns)) || !qv::truthy(index.attr("equals")(own_index))) {
            return std::nullopt;
        }
        for (py::handle block : manager.attr("blocks"))
            if (Py_TYPE(block.ptr()) != reinterpret_cast<PyTypeObject*>(block_type.ptr())) return std::nullopt;
        names.append(entry.first);
        frames.push_back(py::reinterpret_borrow<py::object>(table));
    }
    if (frames.empty() || py::len(py::set(names)) != py::len(names)) return std::nullopt;
    if (!tables_ns::block_manager_frames() || tables_ns::copies_on_write() || tables_ns::infers_strings())
        return std::nullopt;

    const auto width = static_cast<py::ssize_t>(py::len(columns)), count = static_cast<py::ssize_t>(frames.size());
    py::array_t<py::ssize_t> outer(count * width), inner(count * width);
    for (py::ssize_t t = 0; t < count; ++t)
        for (py::ssize_t c = 0; c < width; ++c) {
            outer.mutable_at(t * width + c) = t;
            inner.mutable_at(t * width + c) = c;
        }
    py::object labels = pd.attr("Index").attr("_simple_new")(np().attr("array")(names, "dtype"_a = "object"));
    py::list levels, codes, level_names;
    levels.append(labels);
    levels.append(columns);
    codes.append(outer);
    codes.append(inner);
    level_names.append(py::none());
    level_names.append(py::none());
    py::object joined = pd.attr("MultiIndex")("levels"_a = levels, "codes"_a = codes, "names"_a = level_names,
                                              "verify_integrity"_a = false);
    py::object placement_type = qv::import_from("pandas._libs.internals", "BlockPlacement");
    py::list blocks;
    for (py::ssize_t t = 0; t < count; ++t)
        for (py::handle block : frames[static_cast<std::size_t>(t)].attr("_mgr").attr("blocks")) {
            py::object at = np().attr("add")(block.attr("mgr_locs").attr("as_array"), py::int_(t * width));
            blocks.append(block_type(block.attr("values").attr("copy")(), "placement"_a = placement_type(at), "ndim"_a = 2));
        }
    py::list axes;
    axes.append(joined);
    axes.append(index.attr("copy")());
    py::object manager = manager_type(py::tuple(blocks), axes);
    return frame_type.attr("_from_mgr")(manager, "axes"_a = manager.attr("axes"));
}

// Steps 15 and 16: the multi-model chart of the collected series, its y
// axis named `metric`, and the comparison's result over the joined tables.
inline py::object charted_result(qv::Args& a, const ComparisonStart& start, const SharedBins& shared,
                                 const Collected& c, py::handle metric) {
    py::object self = start.self;
    py::object options = chart(self, start.ds, shared.position, c.scores, c.labels, c.ticks, c.counts, a["threshold"],
                               a["features"], self.attr("name"), metric);
    std::optional<py::object> joined = side_by_side(c.tables);
    return compare_steps::result(self, start.names, start.inputs, c.values,
                                 joined ? *joined : compare_steps::joined_table(c.tables), options);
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
