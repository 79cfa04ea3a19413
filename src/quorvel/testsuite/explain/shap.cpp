// SHAPExplainer: the SHAP contributions of one row, exact for the tree
// models tree_shap.hpp reads, else by the shap library's Kernel SHAP,
// against a background drawn from a baseline split (Kernel mode) or against
// one baseline row (baseline SHAP), with a bar chart by ascending magnitude.
//
// shap samples its coalitions from numpy's global generator (its masker
// subsamples with a fixed seed of its own), so the masker and the
// estimation run with that generator seeded by random_state, in both
// modes, and the caller's stream is put back afterwards.
#include "prelude.hpp"

#include "runtime/keyword_calls.hpp"
#include "quorvel/models/seeded_numpy.hpp"
#include "quorvel/testsuite/explain/explain_steps.hpp"
#include "quorvel/testsuite/explain/tree_shap.hpp"

namespace quorvel::testsuite::explain::shap {

namespace {

namespace steps = explain_steps;
namespace keyword_calls = qv::keyword_calls;

using steps::np;

const char* const kRunParams =
    "self, dataset: str = 'test', sample_index: int = 0, baseline_dataset: str = 'train', "
    "baseline_sample_index: int = None, baseline_sample_size: int = 500, random_state: int = 0";

const char* const kClassDoc =
    "The SHAP contributions of one prediction of a model on one data set; see `run`.\n\n"
    "Parameters\n----------\n"
    "dataset : DataSet\n    The data set whose splits hold the row and the background.\n"
    "model : model\n    The fitted model.";

const char* const kRunDoc = R"doc(Explain one prediction with Kernel SHAP or baseline SHAP.

A tree model of XGBoost, LightGBM, CatBoost (oblivious trees) or
scikit-learn (decision trees, random and extra trees, gradient boosting)
is explained exactly: its trees are read and the Shapley values of the
same prediction function against the same background are computed by the
interventional tree walk, with no coalition sampled. Where Kernel SHAP
enumerates every coalition (up to 11 features) both give the same values;
above that these are exact where Kernel SHAP samples. A binary
classifier's probability is explained exactly for models of up to 16
features (every coalition of the features on which the row and a
background row part ways in some tree); a wider one, a multi-class or
otherwise unread model, and trees that do not reproduce the model's own
prediction on the rows used keep Kernel SHAP.

Parameters
----------
dataset : str, default "test"
    The split holding the explained row.
sample_index : int, default 0
    The row's position in that split; a negative one counts from the end.
baseline_dataset : str, default "train"
    The split the background comes from.
baseline_sample_index : int or None, default None
    None: Kernel SHAP against the baseline split's rows, cut by shap's
    independent masker to at most `baseline_sample_size`; a position:
    baseline SHAP against that one row.
baseline_sample_size : int, default 500
    The largest number of background rows.
random_state : int, default 0
    The seed numpy's global generator holds while shap runs (its
    coalition samples); the caller's generator state is restored after.

Returns
-------
ValidationResult
    key "explain_shap"; `value` {"Name", "Value" (the row), "Effect" (the
    contribution to the prediction, for a classifier to the probability
    of class 1)} in the data set's feature order; `table` the same as a
    data frame; `options` a bar chart by ascending absolute contribution,
    the row's values beside the bars.

Raises
------
ValueError
    For a split the data set does not have.
IndexError
    For a row position outside its split.)doc";

// The independent masker's rows of `table`: at most `max_samples` of
// them, which shap samples with a seed of its own, so one table, one size
// and one seed give the same rows, and a loop over rows explained against
// one baseline samples it once. The last sampling is kept in the runtime's
// state (kKeptSampleKey: the table's weak reference, the masker class, the
// size, the seed and the rows) while the masker class, the size, the seed
// and the table are the same, the table the same array, looked up by the
// weak reference: the data set's kept split read, read-only and owning its
// cells, which a change of the data set replaces. The entry goes with the
// table (its reference's call-back drops it). A table that can be written,
// or that is no array of its own, is sampled at every call. The caller gets
// a copy of the kept rows.
constexpr const char* kKeptSampleKey = "quorvel.explain.shap.masker_sample";

// Drops the kept sample once its table is gone.
void drop_dead_sample() {
    py::dict state = qv::runtime_state();
    py::object kept = state.attr("get")(kKeptSampleKey);
    if (py::isinstance<py::tuple>(kept) && !tree_shap::kept::alive(kept[py::int_(0)]))
        state.attr("pop")(kKeptSampleKey, py::none());
}

py::object masker_rows(py::handle table, py::handle max_samples, py::handle seed) {
    py::object masker = qv::import_from("shap.maskers", "Independent");
    auto sampled = [&] { return py::object(masker(table, "max_samples"_a = max_samples).attr("data")); };
    if (!py::isinstance<py::array>(table)) return sampled();
    const auto array = py::reinterpret_borrow<py::array>(table);
    if (array.writeable() || !array.owndata()) return sampled();
    auto same = [](py::handle a, py::handle b) { return py::type::of(a).is(py::type::of(b)) && a.equal(b); };
    py::dict state = qv::runtime_state();
    if (qv::contains(state, kKeptSampleKey)) {
        py::tuple kept = state[kKeptSampleKey];  // (table's weak reference, masker, max_samples, seed, rows)
        if (py::object(kept[0]()).is(table) && py::object(kept[1]).is(masker) && same(kept[2], max_samples) &&
            same(kept[3], seed))
            return kept[4].attr("copy")();
    }
    py::object rows = np().attr("array")(sampled());
    if (std::optional<py::object> ref = tree_shap::kept::weak(table, drop_dead_sample))
        state[kKeptSampleKey] = py::make_tuple(*ref, masker, max_samples, seed, rows);
    return rows.attr("copy")();
}

// The background table: the masker's rows (Kernel mode) or the one
// baseline row, as a two-dimensional table. Runs under the seed.
py::object background_of(py::handle baseline, py::handle index, py::handle max_samples, py::handle seed) {
    py::object table = py::reinterpret_borrow<py::object>(baseline);
    py::object rows = index.is_none() ? masker_rows(table, max_samples, seed) : table[index];
    rows = np().attr("asarray")(rows);
    return rows.attr("reshape")(-1, py::object(rows.attr("shape"))[py::int_(-1)]);
}

// A classifier's contributions to class 1: the second array when shap
// gives one per class, the second column of a features x classes array.
py::object class_one(py::handle values) {
    if (py::isinstance<py::list>(values) || py::isinstance<py::tuple>(values))
        return np().attr("ravel")(np().attr("asarray")(values[py::int_(1)]));
    py::object array = np().attr("asarray")(values);
    py::object all_rows = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
    if (py::len(array.attr("shape")) == 2) return array[py::make_tuple(all_rows, 1)];
    return np().attr("ravel")(array);
}

py::object chart(py::handle names, py::handle effect, py::handle row) {
    py::object order = np().attr("argsort")(np().attr("abs")(effect));
    auto in_order = [&](py::handle values) { return py::reinterpret_borrow<py::object>(values)[order]; };
    py::object figure =
        steps::builder("barstemplot")("x"_a = in_order(names), "y"_a = in_order(effect), "value"_a = in_order(row));
    return steps::finish(figure, nullptr);
}

py::object run(qv::Args& a, const std::vector<std::string>& names) {
    py::object self = a.self(), ds = self.attr("dataset"), model = self.attr("model");
    py::dict inputs = keyword_calls::keywords(a, names);
    // The row is copied out of the split read: the result holds it, and only it.
    py::object row = py::object(steps::read_split(ds, a["dataset"]).X[a["sample_index"]]).attr("copy")();
    py::object baseline = steps::read_split(ds, a["baseline_dataset"]).X;
    py::object feature_names = np().attr("array")(ds.attr("feature_names"));
    const bool regression = steps::is_regression(ds);
    py::object predict = model.attr(regression ? "predict" : "predict_proba");
    py::object effect = quorvel::models::seeded_numpy::with_seeded_numpy(a["random_state"], [&] {
        py::object background =
            background_of(baseline, a["baseline_sample_index"], a["baseline_sample_size"], a["random_state"]);
        if (auto exact = tree_shap::exact_values(model, predict, row, background, regression)) return *exact;
        py::object explainer = qv::import_from("shap", "KernelExplainer")(
            "model"_a = predict, "data"_a = background, "feature_names"_a = feature_names);
        py::object values = explainer.attr("shap_values")(row, "silent"_a = true);
        return regression ? np().attr("ravel")(np().attr("asarray")(values)) : class_one(values);
    });
    py::object options = chart(feature_names, effect, row);
    py::dict value;
    value["Name"] = feature_names;
    value["Value"] = row;
    value["Effect"] = effect;
    return steps::result(self, inputs, value, steps::pd().attr("DataFrame")(value), options);
}

void build_shap_explainer(qv::Module& m) {
    auto cls = m.cls("SHAPExplainer", py::make_tuple(steps::test_base()), kClassDoc);
    steps::define_constructor(cls, "explain_shap");
    cls.method(
        "run", kRunParams, [names = keyword_calls::parameter_names(kRunParams)](qv::Args& a) { return run(a, names); },
        kRunDoc);
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.testsuite.explain.shap") {
    qv::import("logging").attr("getLogger")("shap").attr("setLevel")(qv::import("logging").attr("WARNING"));
    build_shap_explainer(m);
}

}  // namespace quorvel::testsuite::explain::shap
