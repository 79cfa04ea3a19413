// InterpretMoeFANOVA: the interpreter of the mixture-of-experts models. It
// keeps each expert's own functional-ANOVA interpreter and answers the
// importance and effect analyses expert by expert, the effects averaged by
// the gates, the gate weights of one sample and the per-cluster performance.
#include "prelude.hpp"
#include "runtime/imports.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace quorvel::testsuite::interpret::moe {

// Answers interpretation requests about a mixture-of-experts model by asking an interpreter per
// expert and combining the replies. The constructor creates those interpreters and stores them in
// one dictionary on the object, which the importance and effect analyses walk in order. The
// averaged effect also samples rows of the split, asks the gates for their shares at each grid
// point and weighs the experts' effects with them, so the interpreter and gate dictionaries must
// list the experts in the same order. Local weights and cluster analysis go to the model directly.
// All analyses finish in one shared result builder.
constexpr qv::ThisModule self_module{"quorvel.testsuite.interpret.moe"};

namespace {

using qv::np;
using qv::pd;
// The Python index ":" as an object, for selecting a whole axis inside a tuple index.
py::slice all() { return py::slice(py::none(), py::none(), py::none()); }
// The concatenated path is a temporary that lives until the import call returns, so handing out
// its c_str() here is valid.
py::object chart(const char* module, const char* name) {
    return qv::import_from((std::string("vistrel.plot.charts.") + module).c_str(), name);
}

// Largest number of stacked sample rows handed to one gate call.
constexpr long kGateRowsPerCall = 1000000;

// Python's mangled spelling of a private __interpreter attribute of this class. Attribute access
// from C++ does no mangling, so the full name has to be written out.
const char* const kTable = "_InterpretMoeFANOVA__interpreter";

py::dict experts_of(py::handle self) { return self.attr(kTable); }

py::object result(py::handle self, const char* key, py::handle inputs, py::handle value, py::handle table,
                  py::handle options) {
    return qv::module_attr(self_module, "ValidationResult")(
        "key"_a = key, "data"_a = self.attr("dataset").attr("name"), "model"_a = self.attr("model").attr("name"),
        "inputs"_a = inputs, "value"_a = value, "table"_a = table, "options"_a = options);
}

// A Python dictionary keeps insertion order, so the order of the items here becomes the order of
// the keys, and of the columns when a DataFrame is built from the result.
py::dict ordered(std::initializer_list<std::pair<const char*, py::object>> items) {
    py::dict out;
    for (const auto& [key, value] : items) out[py::str(key)] = value;
    return out;
}

// ---- the four importance analyses ----

struct Importance {
    // Serves twice: as the method name registered on this class and as the method called on each
    // expert's interpreter.
    const char* name;
    const char* params;
    const char* key;
    // The argument names to read from the call and forward as keywords; each must also appear in
    // params, or the lookup by name has nothing to find.
    std::vector<const char*> args;
    const char* doc;
};

// One row per analysis drives both registration and execution. The registered lambdas keep
// references to these rows, so the array must outlive the class, which its static storage ensures.
const Importance kImportance[] = {
    {"run_ei", "self, dataset: str = 'test'", "interpret_ei", {"dataset"},
     "Every expert's global effect importance on the split, keyed by expert name."},
    {"run_fi", "self, dataset: str = 'test'", "interpret_fi", {"dataset"},
     "Every expert's global feature importance on the split, keyed by expert name."},
    {"run_local_fi", "self, dataset: str = 'test', sample_index: int = 0, centered: bool = True", "interpret_local_fi",
     {"dataset", "sample_index", "centered"},
     "Every expert's local feature importance of one row of the split, keyed by expert name."},
    {"run_local_ei", "self, dataset: str = 'test', sample_index: int = 0", "interpret_local_ei",
     {"dataset", "sample_index"}, "Every expert's local effect importance of one row of the split, keyed by expert name."},
};

py::object run_importance(const Importance& row, qv::Args& a) {
    py::object self = a.self();
    py::dict inputs;
    // The same dictionary is the keyword set for the experts and the recorded inputs of the
    // result, so the two cannot differ. For run_local_fi it holds dataset, sample_index and
    // centered.
    for (const char* name : row.args) inputs[name] = a[name];
    py::dict values, tables, options;
    for (auto entry : experts_of(self)) {
        py::object expert_result = qv::call_kw(entry.second.attr(row.name), inputs);
        // Each expert's result is split into three dictionaries under the same expert key, so
        // value, table and options can be matched by name afterwards.
        values[entry.first] = expert_result.attr("value");
        tables[entry.first] = expert_result.attr("table");
        options[entry.first] = expert_result.attr("options");
    }
    return result(self, row.key, inputs, values, tables, options);
}

// ---- charts ----

void hide_y_axis_line(py::handle figure) {
    py::dict hidden;
    hidden["show"] = py::bool_(false);
    // The y axes are addressed by index, and the first one gets its whole axisLine setting
    // replaced, not merged with what was there.
    py::object(figure.attr("yAxis"))[py::int_(0)].attr("axisLine") = hidden;
}

// Picks the chart by feature type: vertical bars for categorical, a line for numerical, and
// InvalidArgument for anything else, such as a mixed type.
py::object effect_figure(py::handle type, py::handle x, py::handle y, py::handle labels) {
    py::dict kw;
    kw["x"] = x;
    kw["y"] = y;
    // Without labels the keyword is left out altogether instead of being passed as None, so the
    // plot function falls back to its own default.
    if (!labels.is_none()) kw["label"] = labels;
    if (qv::equals(type, qv::module_attr(self_module, "CATEGORICAL"))) {
        kw["orient"] = "vertical";
        return qv::call_kw(chart("barplot", "barplot"), kw);
    }
    if (qv::equals(type, qv::module_attr(self_module, "NUMERICAL")))
        return qv::call_kw(chart("lineplot", "lineplot"), kw);
    qv::raise(qv::module_attr(self_module, "InvalidArgument"),
              "feature type " + std::string(py::str(type)) +
                  " has no effect chart; only numerical and categorical features "
                  "are drawn.");
}

// Shared last steps of the line and bar charts. Rendering comes last because it returns the
// document built from the settings made before it.
py::object finish_effect_chart(py::handle figure, py::handle feature_name, bool legend) {
    hide_y_axis_line(figure);
    figure.attr("set_tooltip")("precision"_a = 4);
    figure.attr("set_xaxis")("axis_name"_a = feature_name);
    figure.attr("set_title")(feature_name);
    if (legend) figure.attr("set_legend")();
    return figure.attr("render")();
}

py::object visualize_main_effects(qv::Args& a) {
    // Flattening lets scores or ticks arrive with an extra axis, such as one column, and still be
    // drawn as one series.
    py::object figure = effect_figure(a["feature_type"], np().attr("ravel")(a["ticks"]), np().attr("ravel")(a["scores"]),
                                      py::none());
    return finish_effect_chart(figure, a["feature_name"], false);
}

// Builds long-form data: the experts' ticks, scores and labels are joined end to end, and the
// label array tells the series apart. Two experts with three ticks each give three arrays of six
// entries.
py::object visualize_main_effects_multi(qv::Args& a) {
    py::object scores = a["scores"], ticks = a["ticks"], labels = a["labels"];
    py::list xs, ys, names;
    for (py::handle key : scores) {
        py::object score = scores[key];
        // Skipping before the first append keeps the three lists the same length. If all scores
        // are None the lists stay empty and concatenate raises.
        if (score.is_none()) continue;
        xs.append(np().attr("ravel")(ticks[key]));
        ys.append(np().attr("ravel")(score));
        names.append(np().attr("ravel")(labels[key]));
    }
    py::object figure = effect_figure(a["feature_type"], np().attr("concatenate")(xs), np().attr("concatenate")(ys),
                                      np().attr("concatenate")(names));
    return finish_effect_chart(figure, a["feature_name"], true);
}

py::object visualize_interactions(qv::Args& a) {
    py::object figure = chart("heatmapplot", "heatmap")("data"_a = a["outputs"], "extent"_a = a["extent"]);
    // The first feature names the x axis and the second the y axis, so the caller must give extent
    // in the same order: the range of the first feature, then that of the second.
    py::list pair = a["feature_names"];
    figure.attr("set_title")(a["name"]);
    figure.attr("set_xaxis")("axis_name"_a = pair[0]);
    figure.attr("set_yaxis")("axis_name"_a = pair[1]);
    figure.attr("set_tooltip")("precision"_a = 4);
    return figure.attr("render")();
}

// ---- effects ----

// The features as a tuple of names in the data set's column order, and their
// positions; validated first.
std::pair<py::tuple, py::list> ordered_features(py::handle self, py::handle features) {
    py::object names = self.attr("dataset").attr("feature_names");
    qv::module_attr(self_module, "validate_features")("features"_a = features, "feature_names"_a = names);
    // Catches None and the empty tuple after the general validation, because the code below needs
    // at least one name to index.
    if (features.is_none() || (py::isinstance<py::tuple>(features) && py::len(features) == 0))
        qv::raise(qv::module_attr(self_module, "InvalidArgument"),
                  "features names no feature; pass one feature name or a tuple of one or two names.");
    // A single name becomes a tuple of one. The other branch only relabels the object without
    // converting it, so it must already be a tuple at this point.
    py::tuple given = py::isinstance<py::str>(features) ? py::make_tuple(features)
                                                         : py::reinterpret_borrow<py::tuple>(features);
    py::list positions;
    // The list lookup raises ValueError for a name that is not a column of the data set.
    for (py::handle name : given) positions.append(py::list(names).attr("index")(name));
    // Sorting makes the request independent of the order given. With columns a, b, c the request
    // (c, a) gives positions 2, 0, sorted to 0, 2, and so the names (a, c). Names and positions
    // stay aligned, which callers rely on when they use the first position for the first feature.
    positions.attr("sort")();
    py::list rebuilt;
    for (py::handle p : positions) rebuilt.append(py::list(names)[p.cast<std::size_t>()]);
    return {py::tuple(rebuilt), positions};
}

py::object run_effects(qv::Args& a) {
    py::object self = a.self();
    // Inputs record the features as the caller wrote them, while the experts below receive the
    // tuple in column order.
    py::dict inputs = ordered({{"features", a["features"]}, {"dataset", a["dataset"]}, {"grid_size", a["grid_size"]}});
    auto [features, positions] = ordered_features(self, a["features"]);
    const bool single = py::len(features) == 1;
    py::dict values, tables, options, ticks_all, scores_all, labels_all;
    for (auto entry : experts_of(self)) {
        py::object expert_result = entry.second.attr("run_effects")("features"_a = features, "dataset"_a = a["dataset"],
                                                                    "grid_size"_a = a["grid_size"]);
        py::object value = expert_result.attr("value");
        values[entry.first] = value;
        tables[entry.first] = expert_result.attr("table");
        options[entry.first] = expert_result.attr("options");
        // Only a single feature gets the joint chart, so the curves are collected just in that
        // case. Ticks are kept per expert, since each reply carries its own grid.
        if (single) {
            py::object effect = qv::item(value, "Effect");
            ticks_all[entry.first] = qv::item(value, "Value");
            scores_all[entry.first] = effect;
            // One label per score, so the labels line up with the flattened curve. For a None
            // effect NumPy's size is 1, but the chart method drops that expert before reading its
            // label.
            labels_all[entry.first] = np().attr("repeat")(entry.first, np().attr("size")(effect));
        }
    }
    if (single) {
        // Feature types are listed by data set column, so the position found during ordering
        // selects the type.
        py::object type = py::list(self.attr("dataset").attr("feature_types"))[positions[0].cast<std::size_t>()];
        // The joint chart is stored beside the experts' own charts under the key "all" and is
        // drawn through self, so an override of the static method takes effect.
        options["all"] = self.attr("_visualize_main_effects_multi")("scores"_a = scores_all, "ticks"_a = ticks_all,
                                                                    "labels"_a = labels_all,
                                                                    "feature_name"_a = features[0],
                                                                    "feature_type"_a = type);
    }
    return result(self, "interpret_effects", inputs, values, tables, options);
}

// The sample rows of the split: a private RandomState's draw when the split
// has more rows than sample_size, else every row in order.
py::object sample_rows(py::handle X, py::handle sample_size, py::handle random_state) {
    const auto n = static_cast<long>(py::len(X));
    // A sample_size of None switches sampling off, and a split with exactly sample_size rows is
    // used whole: with 5000, a split of 5001 rows is the first to be sampled.
    if (!sample_size.is_none() && n > sample_size.cast<long>()) {
        // A generator of its own leaves NumPy's global random state untouched and makes the same
        // seed pick the same rows. Drawing without replacement means no row counts twice.
        py::object positions = np().attr("random").attr("RandomState")(random_state).attr("choice")(
            n, sample_size, "replace"_a = false);
        return np().attr("array")(X[positions]);
    }
    return np().attr("array")(X);
}

// Expert weights at every grid point: `points` rows of values, one column
// per effect feature. Each point writes its values into a copy of the sample
// rows; the gates score the stacked copies in calls of at most
// kGateRowsPerCall rows (once for all points when no effect feature is a
// gating column); each sample row's gate probabilities are normalised (equal
// weights where they sum to 0) and averaged over the rows. Returns a
// (points, experts) array.
py::object expert_weights(py::handle self, py::handle sample, py::handle point_values, py::handle positions) {
    py::object model = self.attr("model");
    // Column indices of the gates' inputs, in the order the gates expect them; the same list later
    // selects and orders the columns passed to predict_proba.
    py::list gating = model.attr("gating_features_index_");
    // The dictionary's order fixes the experts' columns in the result. The caller multiplies them
    // with effects stacked in interpreter order, so both orders must agree.
    py::dict gates = model.attr("pr_estimators_");
    const long rows = static_cast<long>(py::len(sample)), points = static_cast<long>(py::len(point_values));
    const long experts = static_cast<long>(py::len(gates));
    bool gated = false;
    // If no effect feature feeds the gates, changing its value cannot change their answer, and one
    // pass over the sample serves all grid points.
    for (py::handle p : positions) gated = gated || qv::contains(gating, p);
    py::object weights = np().attr("empty")(py::make_tuple(points, experts), "dtype"_a = "float64");
    // Turns the row limit into grid points per call: 5000 sample rows allow 200 points, so a 100
    // by 100 pair grid takes 50 calls. The inner maximum avoids division by zero for an empty
    // sample; the outer one keeps the step at one point or more when the sample alone exceeds the
    // limit.
    const long per_call = gated ? std::max(1L, kGateRowsPerCall / std::max(1L, rows)) : points;
    for (long start = 0; start < points; start += per_call) {
        const long stop = std::min(points, start + per_call), count = gated ? stop - start : 1;
        // Tiling yields one complete block of sample rows per grid point, in a new array, so the
        // writes below never reach the sample.
        py::object stacked = np().attr("tile")(sample, py::make_tuple(count, 1));
        if (gated)
            for (std::size_t f = 0; f < py::len(positions); ++f) {
                py::object column = qv::item(point_values, py::make_tuple(py::slice(start, stop, 1), py::int_(f)));
                // Repeating each value rows times matches the tiled blocks: values 1 and 2 with
                // three sample rows give 1, 1, 1, 2, 2, 2, so a block holds one grid value
                // throughout. Column f of the grid values belongs to position f.
                stacked[py::make_tuple(all(), qv::item(positions, py::int_(f)))] = np().attr("repeat")(column, rows);
            }
        py::object inputs = stacked[py::make_tuple(all(), gating)];
        py::list columns;
        // Each gate contributes the last column of its predict_proba, the probability of its last
        // class, as its raw claim on a row.
        for (auto entry : gates)
            columns.append(qv::item(entry.second.attr("predict_proba")(inputs), py::make_tuple(all(), py::int_(-1))));
        // The stacked rows run point by point, so this reshape recovers the axes point, sample
        // row, expert without reordering anything.
        py::object matrix = np().attr("column_stack")(columns).attr("reshape")(count, rows, experts);
        // Keeping the summed axis at length one lets the totals divide the matrix by broadcasting.
        py::object totals = matrix.attr("sum")("axis"_a = 2, "keepdims"_a = true);
        py::object unclaimed = qv::rich_compare(totals, py::int_(0), Py_EQ);
        // Claims of 0.6 and 0.2 sum to 0.8 and become shares of 0.75 and 0.25; two claims of 0
        // become 0.5 each. NumPy evaluates both branches, so the divisor is set to 1 where the sum
        // is 0 to avoid dividing by zero.
        py::object shares = np().attr("where")(unclaimed, py::float_(1.0 / static_cast<double>(experts)),
                                               matrix / np().attr("where")(unclaimed, py::int_(1), totals));
        // Averaging over the sample rows leaves one share per point and expert. Shares are
        // normalised per row before this step, so each row counts equally whatever its raw total.
        py::object means = shares.attr("mean")("axis"_a = 1);
        if (gated)
            weights[py::slice(start, stop, 1)] = means;
        else
            weights[all()] = means;
    }
    return weights;
}

// Each expert's effect stacked along a last axis of experts (0 where an
// expert lacks the effect), or None when no expert holds it.
py::tuple collect_effects(py::handle self, py::handle features, py::handle dataset, py::handle grid_size,
                          const std::string& effect_name) {
    py::list effects;
    py::object grid = py::none();
    bool found = false;
    py::str name(effect_name);
    for (auto entry : experts_of(self)) {
        // Main effects and interactions go into one list, so the same membership test serves a
        // single name and a pair name.
        py::list held = entry.second.attr("get_main_effects")();
        for (py::handle pair : entry.second.attr("get_interactions")()) held.append(pair);
        if (!qv::contains(held, name)) {
            // The placeholder keeps the expert's slot: dropping it would shift later experts
            // against the gate weights.
            effects.append(py::none());
            continue;
        }
        py::object value = entry.second.attr("run_effects")("features"_a = features, "dataset"_a = dataset,
                                                             "grid_size"_a = grid_size).attr("value");
        // Each holder overwrites the grid, so the last one's is returned. The effects are combined
        // point by point, which requires all holders to report the same grid.
        grid = qv::item(value, "Value");
        effects.append(np().attr("asarray")(qv::item(value, "Effect"), "dtype"_a = "float64"));
        found = true;
    }
    // With no holder there is no shape to build zeros from, so the call ends here with a
    // ValueError.
    if (!found) qv::raise(PyExc_ValueError, "This effect does not exist.");
    py::object shape;
    for (py::handle e : effects)
        if (!e.is_none()) shape = e.attr("shape");
    py::list filled;
    // An expert without the effect adds 0 but keeps its weight in the average, so it pulls the
    // mixture's effect towards 0.
    for (py::handle e : effects) filled.append(e.is_none() ? np().attr("zeros")(shape) : py::reinterpret_borrow<py::object>(e));
    // The expert axis goes last: a single feature gives (points, experts), a pair (first grid,
    // second grid, experts).
    py::object stacked = np().attr("stack")(filled, "axis"_a = -1);
    return py::make_tuple(grid, stacked);
}

py::object run_effects_moe_average(qv::Args& a) {
    py::object self = a.self(), dataset = a["dataset"];
    py::dict inputs = ordered({{"features", a["features"]},
                               {"dataset", dataset},
                               {"grid_size", a["grid_size"]},
                               {"sample_size", a["sample_size"]},
                               {"random_state", a["random_state"]}});
    auto [features, positions] = ordered_features(self, a["features"]);
    const bool single = py::len(features) == 1;
    std::string effect_name = py::str(features[0]);
    // The pair name follows column order, as ordered_features returns it, and must match the
    // spelling the experts use in get_interactions.
    if (!single) effect_name += " & " + std::string(py::str(features[1]));
    py::tuple collected = collect_effects(self, features, dataset, a["grid_size"], effect_name);
    py::object grid = collected[0], stacked = collected[1];
    py::object X = qv::item(self.attr("dataset").attr("get_X_y_data")("dataset"_a = dataset), py::int_(0));
    py::object sample = sample_rows(X, a["sample_size"], a["random_state"]);
    py::object point_values;
    if (single) {
        // A single feature's grid becomes one column, the same points-by-features layout that the
        // pair branch produces.
        point_values = np().attr("asarray")(grid).attr("reshape")(-1, 1);
    } else {
        py::list pair = grid;
        // With "ij" indexing the first feature varies slowest: grids (1, 2) and (10, 20, 30) give
        // (1, 10), (1, 20), (1, 30), (2, 10) and so on. That is the order in which the stacked
        // pair effect flattens below, so weights and effects meet at the same point.
        py::tuple mesh = np().attr("meshgrid")(pair[0], pair[1], "indexing"_a = "ij");
        point_values = np().attr("column_stack")(py::make_tuple(mesh[0].attr("ravel")(), mesh[1].attr("ravel")()));
    }
    py::object weights = expert_weights(self, sample, point_values, positions);
    py::object experts = py::int_(py::len(experts_of(self)));
    // Merges the grid axes into one, so single and pair effects share the weighting step.
    py::object flat = stacked.attr("reshape")(-1, experts);
    // A weighted mean across experts: effects 2 and 4 with shares 0.75 and 0.25 give 2.5, and if
    // the second expert lacks the effect, 1.5.
    py::object averaged = (flat * weights).attr("sum")("axis"_a = 1) / weights.attr("sum")("axis"_a = 1);
    py::object value, table, options;
    if (single) {
        py::object type = py::list(self.attr("dataset").attr("feature_types"))[positions[0].cast<std::size_t>()];
        options = self.attr("_visualize_main_effects")("scores"_a = averaged, "ticks"_a = grid,
                                                      "feature_name"_a = features[0], "feature_type"_a = type);
        value = ordered({{"Value", grid}, {"Effect", averaged}});
        table = pd().attr("DataFrame")(value);
    } else {
        py::list pair = grid;
        // Undoes the flattening: rows follow the first feature's grid and columns the second's,
        // which the table's index and columns below rely on.
        averaged = averaged.attr("reshape")(py::len(pair[0]), py::len(pair[1]));
        // Collected as minimum and maximum of the first feature, then of the second.
        py::list extent;
        for (py::handle g : pair) {
            extent.append(np().attr("min")(g));
            extent.append(np().attr("max")(g));
        }
        options = self.attr("_visualize_interactions")("name"_a = effect_name, "feature_names"_a = features,
                                                      "outputs"_a = averaged, "extent"_a = extent);
        value = ordered({{"Value", pair}, {"Effect", averaged}});
        table = pd().attr("DataFrame")(averaged, "index"_a = pd().attr("Index")(pair[0], "name"_a = features[0]),
                                       "columns"_a = pd().attr("Index")(pair[1], "name"_a = features[1]));
    }
    return result(self, "interpret_effects_moe_average", inputs, value, table, options);
}

// ---- one sample's weights ----

py::object run_local_moe_weights(qv::Args& a) {
    py::object self = a.self(), dataset = a["dataset"], index = a["sample_index"];
    py::dict inputs = ordered({{"dataset", dataset}, {"sample_index", index}});
    py::tuple split = self.attr("dataset").attr("get_X_y_data")("dataset"_a = dataset);
    py::object X = split[0];
    // The row is taken by position from a plain array and reshaped to a table of one row, the
    // two-dimensional form in which the model gets its input.
    py::object row = np().attr("asarray")(X)[index].attr("reshape")(1, -1);
    // The reply is used as a pair: the weights first, the expert names second.
    py::tuple weighted = self.attr("model").attr("get_pr_weight")("X"_a = row);
    py::dict value = ordered({{"name", weighted[1]},
                              {"weight", np().attr("ravel")(weighted[0])},
                              {"feature_name", self.attr("dataset").attr("feature_names")},
                              {"feature_value", np().attr("ravel")(row)}});
    py::object figure = chart("barplot", "barplot")("x"_a = weighted[1], "y"_a = value["weight"]);
    // Python's own % formatting fills the title, for example "Weights for test Data with Index 0".
    figure.attr("set_title")(qv::remainder(py::str("Weights for %s Data with Index %d"), py::make_tuple(dataset, index)));
    figure.attr("set_xaxis")("axis_name"_a = "Cluster ID");
    figure.attr("set_yaxis")("axis_name"_a = "Weights");
    figure.attr("set_tooltip")("precision"_a = 4);
    return result(self, "interpret_local_moe_weights", inputs, value, py::none(), figure.attr("render")());
}

// ---- cluster analysis ----

py::object metric_of(py::handle self, py::handle metric) {
    // An explicit metric wins. Otherwise the default for the data set's task type is read through
    // self, so a subclass may set its own; any other task type yields None.
    if (!metric.is_none()) return py::reinterpret_borrow<py::object>(metric);
    py::object task = self.attr("dataset").attr("task_type");
    if (qv::equals(task, qv::module_attr(self_module, "REGRESSION"))) return self.attr("REGRESSION_METRIC_DEFAULT");
    if (qv::equals(task, qv::module_attr(self_module, "CLASSIFICATION")))
        return self.attr("CLASSIFICATION_METRIC_DEFAULT");
    return py::none();
}

py::object score_on(py::handle score_func, py::handle y, py::handle prediction, py::handle w, py::handle rows) {
    // Conversion to arrays makes the indexing positional, also for pandas objects, whose labels
    // could differ from row numbers. Missing weights are passed on as None.
    py::object weights = w.is_none() ? py::object(py::none()) : py::object(np().attr("asarray")(w)[rows]);
    return score_func(np().attr("asarray")(y)[rows], np().attr("asarray")(prediction)[rows], "sample_weight"_a = weights);
}

py::object cluster_chart(py::handle ids, py::handle scores, py::handle sizes, py::handle metric, py::handle average) {
    py::object score_chart = chart("barplot", "barplot")("x"_a = ids, "y"_a = scores);
    score_chart.attr("set_tooltip")("precision"_a = 4);
    score_chart.attr("set_xaxis")("show"_a = false);
    score_chart.attr("set_yaxis")("axis_name"_a = metric);
    // The dashed line marks the score over the whole split, against which each cluster's bar can
    // be compared.
    score_chart.attr("add_hline")("y"_a = average, "line_type"_a = "dashed", "color"_a = "red");
    py::object size_chart = chart("barplot", "barplot")("x"_a = ids, "y"_a = sizes);
    size_chart.attr("set_tooltip")("precision"_a = 4);
    size_chart.attr("set_xaxis")("axis_name"_a = "Cluster ID");
    size_chart.attr("set_yaxis")("axis_name"_a = "Size");
    py::list panels;
    panels.append(score_chart);
    panels.append(size_chart);
    py::list positions;
    // The panels share their first range, and their second ranges, 0 to 6.5 and 7 to 10, leave a
    // gap of half a unit on the ten-by-ten grid.
    positions.append(py::make_tuple(py::make_tuple(1, 10), py::make_tuple(0, 6.5)));
    positions.append(py::make_tuple(py::make_tuple(1, 10), py::make_tuple(7, 10)));
    py::list grid;
    grid.append(10);
    grid.append(10);
    py::object combined = qv::import_from("vistrel.plot.container", "SubPlots")(panels, "subplots_grid"_a = grid,
                                                                               "subplots_position"_a = positions);
    combined.attr("set_title")("Cluster Performance");
    return combined.attr("render")();
}

py::object run_cluster_analysis(qv::Args& a) {
    py::object self = a.self(), dataset = a["dataset"], model = self.attr("model");
    // Records the metric as given, possibly None; the resolved one names the table column and the
    // chart axis.
    py::dict inputs = ordered({{"dataset", dataset}, {"metric", a["metric"]}});
    py::object metric = metric_of(self, a["metric"]);
    py::tuple split = self.attr("dataset").attr("get_X_y_data")("dataset"_a = dataset);
    py::object X = split[0], y = split[1], w = split[2];
    py::tuple scorer = qv::module_attr(self_module, "get_scorer_funcs")(model, metric);
    py::object sign = scorer[0], score_func = scorer[1], predict_func = scorer[2];
    // Predictions are made once for the whole split and then indexed per cluster, so the model is
    // not called again inside the loop.
    py::object prediction = predict_func(X);
    py::object average = score_func(y, prediction, "sample_weight"_a = w);
    py::object clustered = np().attr("asarray")(X)[py::make_tuple(all(), model.attr("cluster_features_index_"))];
    // Distances are measured in scaled space, so the rows must pass through the model's scaler
    // before they are compared with the scaled centroids. The result has one row per sample and
    // one column per cluster.
    py::object distances = qv::module_attr(self_module, "pairwise_distances")(
        model.attr("scaler_").attr("transform")(clustered), model.attr("centroids_scaled_"), "metric"_a = "euclidean");
    // Assigns each row to its nearest centroid; on a tie argmin takes the lowest cluster number.
    py::object labels = np().attr("argmin")(distances, "axis"_a = 1);
    const long n_clusters = model.attr("n_clusters").cast<long>();
    py::dict value;
    py::list scores, sizes;
    // Runs over all the model's clusters, not just those that occur in the split, so an empty
    // cluster still gets a record with size 0.
    for (long k = 0; k < n_clusters; ++k) {
        py::object in_cluster = np().attr("flatnonzero")(qv::rich_compare(labels, py::int_(k), Py_EQ));
        py::object out_cluster = np().attr("flatnonzero")(qv::rich_compare(labels, py::int_(k), Py_NE));
        // An empty cluster has no rows to score, so it gets NaN instead of a call to the metric.
        py::object score = py::len(in_cluster) ? score_on(score_func, y, prediction, w, in_cluster)
                                               : py::object(py::float_(std::nan("")));
        // Both sides name the same split; the two index lists divide its rows into the cluster and
        // all the rest.
        py::dict info = ordered({{"dataset1", dataset},
                                 {"dataset2", dataset},
                                 {"sample_idx1", in_cluster.attr("tolist")()},
                                 {"sample_idx2", out_cluster.attr("tolist")()},
                                 {"name1", py::str("Cluster-" + std::to_string(k))},
                                 {"name2", py::str("Remaining")}});
        value[py::int_(k)] = ordered({{"score", score},
                                      {"size", py::int_(py::len(in_cluster))},
                                      {"center", qv::item(model.attr("centroids_"), py::int_(k))},
                                      {"data_info", info}});
        scores.append(py::float_(score));
        sizes.append(py::float_(static_cast<double>(py::len(in_cluster))));
    }
    py::dict columns;
    columns[metric] = scores;
    columns["Size"] = sizes;
    py::object table = pd().attr("DataFrame")(columns, "index"_a = np().attr("arange")(n_clusters), "dtype"_a = "float64");
    // NumPy places NaN last when sorting, so empty clusters end the ascending order and lead once
    // it is reversed.
    py::object order = np().attr("argsort")(table[metric].attr("to_numpy")());
    // A positive sign keeps the scores ascending, any other reverses them. Scores 0.3, 0.1, 0.2
    // give the order 1, 2, 0, or 0, 2, 1 after the reversal.
    if (!(sign.cast<double>() > 0)) order = order[py::slice(py::none(), py::none(), py::int_(-1))];
    py::list ids;
    // Cluster numbers become text, so the charts receive names and not numeric x values.
    for (py::handle k : order) ids.append(py::str(k));
    // Scores, sizes and ids all use this one order, which keeps the two panels aligned bar by bar.
    py::object ordered_scores = table[metric].attr("to_numpy")()[order];
    py::object ordered_sizes = table[py::str("Size")].attr("to_numpy")()[order];
    py::dict options;
    options["cluster_performance"] = cluster_chart(ids, ordered_scores, ordered_sizes, metric, average);
    return result(self, "interpret_cluster_analysis", inputs, value, table, options);
}

// ---- the class ----

void build(qv::Module& m) {
    auto cls = m.cls("InterpretMoeFANOVA", py::make_tuple(qv::module_attr(self_module, "TestBase")),
                     "The interpreter of a fitted mixture of boosted-tree experts: each expert's functional-ANOVA "
                     "interpreter (asked of the expert once, at construction), the gates' weights and the "
                     "model's clusters.");
    cls.method("__init__", "self, dataset, model", [](qv::Args& a) {
        py::object self = a.self();
        // The base constructor has to run first, because the loop below reads dataset and model
        // from the object.
        qv::module_attr(self_module, "TestBase").attr("__init__")(self, a["dataset"], a["model"]);
        py::dict table;
        // The dictionary is attached while still empty and filled afterwards; the object and this
        // function hold the same one, so the entries show up on the object.
        py::setattr(self, kTable, table);
        // Entries are added in the order of the model's estimators_, which fixes the order of the
        // experts in the analyses that walk this dictionary.
        for (auto entry : py::reinterpret_borrow<py::dict>(self.attr("model").attr("estimators_")))
            table[entry.first] = entry.second.attr("interpret")(self.attr("dataset"));
    });
    cls.staticmethod("_visualize_main_effects", "scores, ticks, feature_name, feature_type", visualize_main_effects,
                     "One effect as a line (numerical) or vertical bars (categorical); the rendered document.");
    cls.staticmethod("_visualize_interactions", "name, feature_names, outputs, extent", visualize_interactions,
                     "One interaction as a heat map; the rendered document.");
    cls.staticmethod("_visualize_main_effects_multi", "scores, ticks, labels, feature_name, feature_type",
                     visualize_main_effects_multi,
                     "Every expert's effect of one feature on one chart, a series per expert (a None score "
                     "leaves its expert out); the rendered document.");
    for (const Importance& row : kImportance)
        cls.method(row.name, row.params, [&row](qv::Args& a) { return run_importance(row, a); }, row.doc);
    cls.method("run_effects", "self, features, dataset: str = 'test', grid_size: int = 100", run_effects,
               "Every expert's effect of one feature or pair, keyed by expert name; a single feature adds the "
               "summary chart \"all\".");
    cls.method("run_effects_moe_average",
               "self, features, dataset: str = 'test', grid_size: int = 100, sample_size: int = 5000, "
               "random_state: int = 0",
               run_effects_moe_average,
               "One effect of the whole mixture: at every grid point the experts' effects (0 for an expert "
               "without it) averaged with the gates' mean shares over a sample of the split's rows (drawn "
               "by a private RandomState(random_state) when the split has more than sample_size rows) with "
               "the grid value written in.");
    cls.method("run_local_moe_weights", "self, dataset: str = 'test', sample_index: int = 0", run_local_moe_weights,
               "The gates' normalised weights of one row of the split, with a bar chart.");
    cls.method("run_cluster_analysis", "self, dataset: str = 'test', metric: str = None", run_cluster_analysis,
               "The metric on the split's rows of every cluster (nearest centroid), the sizes, centroids and "
               "sample-split records, and the combined chart \"cluster_performance\".");
    cls.build(m);
}

}  // namespace

QV_MODULE(self_module.name) {
    m.set("np", qv::import_owned("numpy"));
    m.set("pd", qv::import_owned("pandas"));
    // The class definition reads TestBase while it is being built, so this binding must come
    // before build. The other names are looked up in the module when the analyses run.
    m.bind_from("quorvel.testsuite.base", "TestBase");
    m.bind_from("quorvel.utils.results", "ValidationResult");
    m.bind_from("quorvel.utils.arg_valid", "validate_features");
    m.bind_from("quorvel.exceptions", "InvalidArgument");
    m.bind_from("quorvel.utils.constants", "NUMERICAL");
    m.bind_from("quorvel.utils.constants", "CATEGORICAL");
    m.bind_from("quorvel.utils.constants", "REGRESSION");
    m.bind_from("quorvel.utils.constants", "CLASSIFICATION");
    m.bind_from("quorvel.testsuite.utils.metric_utils", "get_scorer_funcs");
    m.bind_from("sklearn.metrics", "pairwise_distances");
    build(m);
}

}  // namespace quorvel::testsuite::interpret::moe
