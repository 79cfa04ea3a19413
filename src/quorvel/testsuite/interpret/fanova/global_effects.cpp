// GlobalEffects: the mixin that gives a functional-ANOVA interpreter its
// global effects test, run_effects: main effects drawn over a grid of one
// feature (a line or bars), pairwise interactions over a mesh (a heat map).
#include "prelude.hpp"
#include "quorvel/testsuite/interpret/fanova/global_effects_docs.hpp"
#include "quorvel/testsuite/interpret/fanova/steps.hpp"

#include <algorithm>
#include <vector>

namespace quorvel::testsuite::interpret::fanova::global_effects {

namespace {

using steps::np;

py::object invalid_argument() { return qv::import_from("quorvel.exceptions", "InvalidArgument"); }

std::string text(py::handle v) { return py::str(v).cast<std::string>(); }

bool numeric(py::handle values) {
    return qv::truthy(np().attr("issubdtype")(values.attr("dtype"), np().attr("number")));
}

// The grid of one feature over the split: grid_size evenly spaced values
// from the column's smallest to its largest value (missing values left
// out) for a numerical feature, its distinct values in ascending order for
// a categorical one.
py::object grid_of(py::handle X, long position, py::handle name, py::handle type, py::handle grid_size) {
    py::object column = X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(position))];
    if (qv::equals(type, "numerical")) {
        py::object numbers = column.attr("astype")("float64");
        return np().attr("linspace")(np().attr("nanmin")(numbers), np().attr("nanmax")(numbers), grid_size);
    }
    if (qv::equals(type, "categorical")) return np().attr("unique")(column);
    qv::raise(invalid_argument(), "Feature '" + text(name) + "' is of type " + text(type) +
                                      ", which has no effect grid; run_effects draws numerical and categorical "
                                      "features only, so leave it out of features.");
}

// The importance of `name` among the effect names calculate_ei returned; a
// name missing there is the list's ValueError.
py::object importance_of(py::handle name, py::handle effect_names, py::handle effect_importance) {
    py::object position = py::list(np().attr("asarray")(effect_names).attr("tolist")()).attr("index")(name);
    return qv::item(effect_importance, position);
}

// A zero matrix of `rows` rows over every active feature; generic objects
// when a grid holds text categories, floats otherwise.
py::object pseudo_input(py::handle host, py::ssize_t rows, bool holds_numbers) {
    py::object n_features = host.attr("dataset").attr("n_features");
    if (holds_numbers) return np().attr("zeros")(py::make_tuple(rows, n_features));
    return np().attr("zeros")(py::make_tuple(rows, n_features), "dtype"_a = "object");
}

void set_column(py::handle matrix, long position, py::handle values) {
    matrix[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(position))] = values;
}

py::tuple main_effect(qv::Args& a, py::handle host, py::handle name, long position) {
    py::object model = host.attr("model");
    py::object type = py::list(host.attr("dataset").attr("feature_types"))[position];
    py::object effects = steps::effects_of(model, 1);
    py::object grid = grid_of(a["X"], position, name, type, a["grid_size"]);
    const py::ssize_t points = py::len(grid);
    py::object importance, outputs;
    if (qv::contains(effects, name)) {
        importance = importance_of(name, a["effect_names"], a["effect_importance"]);
        py::object X = pseudo_input(host, points, numeric(grid));
        set_column(X, position, grid);
        outputs = model.attr("predict_effect")("fidx"_a = py::int_(position), "X"_a = X);
    } else {
        importance = py::float_(0.0);
        outputs = np().attr("zeros")(points);
    }
    py::object options =
        host.attr("_visualize_main_effects")("feature_name"_a = name, "feature_type"_a = type, "inputs"_a = grid,
                                             "outputs"_a = outputs, "importance"_a = importance);
    py::dict value = steps::ordered_dict({{"Value", grid}, {"Effect", outputs}, {"Details", effects}});
    py::object table = steps::frame(steps::ordered_dict({{"Value", grid}, {"Effect", outputs}}));
    return py::make_tuple(value, table, options);
}

// Axis labels of a heat map over a categorical feature: the grid values as
// text, rounded to four places where they are numbers. Evenly spaced labels
// from the extent would misname categories whose codes are not equidistant.
py::list axis_labels(py::handle grid) {
    if (!numeric(grid)) return grid.attr("astype")("str").attr("tolist")();
    return np().attr("asarray")(qv::import_from("vistrel.plot.utils", "auto_round")(grid, 4)).attr("tolist")();
}

// The interaction over the mesh of its two grids: row i at the i-th x
// value, column j at the j-th y value, both ascending; one call of the
// model's predict_effect for the whole mesh.
py::object mesh_outputs(py::handle host, const std::vector<long>& positions, py::handle x_grid, py::handle y_grid) {
    py::tuple mesh = np().attr("meshgrid")(x_grid, y_grid);
    py::object X = pseudo_input(host, py::len(x_grid) * py::len(y_grid), numeric(x_grid) && numeric(y_grid));
    set_column(X, positions[0], mesh[0].attr("ravel")());
    set_column(X, positions[1], mesh[1].attr("ravel")());
    py::list fidx;
    for (long p : positions) fidx.append(py::int_(p));
    py::object outputs = host.attr("model").attr("predict_effect")("fidx"_a = fidx, "X"_a = X);
    return np().attr("reshape")(outputs, mesh[0].attr("shape")).attr("T");
}

// The heat map: a numerical pair labelled from its extent, a pair with a
// categorical feature by its grid values.
py::object interaction_chart(py::handle host, py::handle name, const py::list& pair, bool categorical,
                             py::handle x_grid, py::handle y_grid, py::handle outputs, py::handle importance) {
    py::object visualize = host.attr("_visualize_interactions");
    if (categorical)
        return visualize("name"_a = name, "feature_names"_a = pair, "outputs"_a = outputs, "extent"_a = py::none(),
                         "importance"_a = importance, "row_names"_a = axis_labels(x_grid),
                         "col_names"_a = axis_labels(y_grid));
    py::list extent;
    for (py::handle grid : {x_grid, y_grid}) {
        extent.append(grid.attr("min")());
        extent.append(grid.attr("max")());
    }
    return visualize("name"_a = name, "feature_names"_a = pair, "outputs"_a = outputs, "extent"_a = extent,
                     "importance"_a = importance);
}

py::tuple interaction(qv::Args& a, py::handle host, const py::list& pair, const std::vector<long>& positions) {
    py::list types = host.attr("dataset").attr("feature_types");
    py::object first = pair[0], second = pair[1];
    py::object name = py::str(" & ").attr("join")(pair);
    py::object effects = steps::effects_of(host.attr("model"), 2);
    py::object x_grid = grid_of(a["X"], positions[0], first, types[positions[0]], a["grid_size"]);
    py::object y_grid = grid_of(a["X"], positions[1], second, types[positions[1]], a["grid_size"]);
    py::object importance, outputs;
    if (qv::contains(effects, name)) {
        importance = importance_of(name, a["effect_names"], a["effect_importance"]);
        outputs = mesh_outputs(host, positions, x_grid, y_grid);
    } else {
        importance = py::float_(0.0);
        outputs = np().attr("zeros")(py::make_tuple(py::len(x_grid), py::len(y_grid)));
    }
    const bool categorical =
        qv::equals(types[positions[0]], "categorical") || qv::equals(types[positions[1]], "categorical");
    py::object options = interaction_chart(host, name, pair, categorical, x_grid, y_grid, outputs, importance);
    py::list grids;
    grids.append(x_grid);
    grids.append(y_grid);
    py::dict value = steps::ordered_dict({{"Value", grids}, {"Effect", outputs}, {"Details", effects}});
    py::handle pd = qv::import("pandas");
    py::object table = pd.attr("DataFrame")(outputs, "index"_a = pd.attr("Index")(x_grid, "name"_a = first),
                                            "columns"_a = pd.attr("Index")(y_grid, "name"_a = second));
    return py::make_tuple(value, table, options);
}

// One effect: a main effect for one feature, the interaction for two.
py::object run_one(qv::Args& a) {
    py::object self = a.self();
    py::list names;
    std::vector<long> positions;
    for (auto n : py::iter(a["features"])) names.append(n);
    for (auto p : py::iter(a["features_idx"])) positions.push_back(p.cast<long>());
    if (py::len(names) == 1 && positions.size() == 1) return main_effect(a, self, py::object(names[0]), positions[0]);
    if (py::len(names) == 2 && positions.size() == 2) return interaction(a, self, names, positions);
    qv::raise(invalid_argument(),
              "_run draws one effect: features and features_idx hold one feature (a main "
              "effect) or two (an interaction), got " +
                  text(py::repr(a["features"])) + " and " + text(py::repr(a["features_idx"])) + ".");
}

// features as the test reads it: None for every active feature, a name as
// a one-name tuple, then repeated elements dropped (first occurrence kept).
std::vector<py::object> normalised(py::handle features, const py::list& feature_names) {
    std::vector<py::object> elements;
    if (features.is_none()) {
        for (auto n : feature_names) elements.push_back(py::make_tuple(n));
    } else if (py::isinstance<py::str>(features)) {
        elements.push_back(py::reinterpret_borrow<py::object>(features));
    } else {
        for (auto e : py::iter(features)) elements.push_back(py::reinterpret_borrow<py::object>(e));
    }
    std::vector<py::object> unique;
    for (const auto& e : elements) {
        bool seen = false;
        for (const auto& u : unique) seen = seen || qv::equals(u, e);
        if (!seen) unique.push_back(e);
    }
    return unique;
}

long position_of(const py::list& feature_names, py::handle name) {
    return feature_names.attr("index")(name).cast<long>();
}

// True when every element is a feature name (the single layout), false
// when every element is a one-name tuple (the batch layout). The empty
// tuple and a mix of both pass the argument check but name no effect.
bool single_layout(const std::vector<py::object>& elements, py::handle features) {
    bool all_names = !elements.empty(), all_tuples = !elements.empty();
    for (const auto& e : elements) {
        all_names = all_names && py::isinstance<py::str>(e);
        all_tuples = all_tuples && py::isinstance<py::tuple>(e);
    }
    if (!all_names && !all_tuples)
        qv::raise(invalid_argument(),
                  "features " + text(py::repr(features)) +
                      " names no effect: pass a feature name, a tuple of one or two names, or a tuple of "
                      "one-name tuples (one main effect each), without mixing names and tuples.");
    return all_names;
}

// One `_run` of the host over the split, with the effect importances
// computed once for the whole call.
struct EffectRun {
    py::object host, X, effect_names, effect_importance, grid_size;

    py::tuple operator()(const py::list& names, const py::list& positions) const {
        return host.attr("_run")("X"_a = X, "features"_a = names, "features_idx"_a = positions,
                                 "effect_importance"_a = effect_importance, "effect_names"_a = effect_names,
                                 "grid_size"_a = grid_size);
    }
};

// One effect: the names re-taken in column order, so a pair is ordered by
// position whatever order the caller gave.
py::tuple one_effect(const EffectRun& run, const std::vector<py::object>& elements, const py::list& feature_names) {
    std::vector<long> positions;
    for (const auto& e : elements) positions.push_back(position_of(feature_names, e));
    std::sort(positions.begin(), positions.end());
    py::list names, idx;
    for (long p : positions) {
        names.append(feature_names[p]);
        idx.append(py::int_(p));
    }
    return run(names, idx);
}

// One main effect per element, keyed by its feature name in the given order.
py::tuple batch_of_main_effects(const EffectRun& run, const std::vector<py::object>& elements,
                                const py::list& feature_names) {
    py::dict values, tables, options;
    for (const auto& e : elements) {
        py::object name = qv::item(e, py::int_(0));
        py::list names, idx;
        names.append(name);
        idx.append(py::int_(position_of(feature_names, name)));
        py::tuple one = run(names, idx);
        values[name] = one[0];
        tables[name] = one[1];
        options[name] = one[2];
    }
    return py::make_tuple(values, tables, options);
}

py::object run_effects(qv::Args& a) {
    py::object self = a.self(), features = a["features"];
    py::dict inputs =
        steps::ordered_dict({{"features", features}, {"dataset", a["dataset"]}, {"grid_size", a["grid_size"]}});
    py::list feature_names = self.attr("dataset").attr("feature_names");
    qv::import_from("quorvel.utils.arg_valid", "validate_features")("features"_a = features,
                                                                    "feature_names"_a = feature_names);
    std::vector<py::object> elements = normalised(features, feature_names);
    const bool single = single_layout(elements, features);
    py::object X = steps::split_data(self, a["dataset"])[0];
    py::tuple computed = steps::unpack(self.attr("calculate_ei")(X), 2);
    const EffectRun run{self, X, computed[0], computed[1], a["grid_size"]};
    py::tuple drawn =
        single ? one_effect(run, elements, feature_names) : batch_of_main_effects(run, elements, feature_names);
    return steps::result(self, "interpret_effect", inputs, drawn[0], drawn[1], drawn[2]);
}

py::object visualize_main_effects(qv::Args& a) {
    py::object type = a["feature_type"], figure;
    if (qv::equals(type, "categorical")) {
        figure = steps::chart("barplot", "barplot")("x"_a = np().attr("asarray")(a["inputs"]).attr("astype")("str"),
                                                    "y"_a = a["outputs"]);
    } else if (qv::equals(type, "numerical")) {
        figure = steps::chart("lineplot", "lineplot")("x"_a = a["inputs"], "y"_a = a["outputs"]);
    } else {
        qv::raise(invalid_argument(), "feature_type " + text(py::repr(type)) +
                                          " has no main-effect chart; use \"numerical\" or \"categorical\".");
    }
    figure.attr("set_title")(steps::share_title(a["feature_name"], a["importance"]));
    figure.attr("set_tooltip")("precision"_a = 4);
    return figure.attr("render")();
}

py::object visualize_interactions(qv::Args& a) {
    py::object figure;
    if (a.is_none("row_names") && a.is_none("col_names"))
        figure = steps::chart("heatmapplot", "heatmap")("data"_a = a["outputs"], "extent"_a = a["extent"]);
    else
        figure = steps::chart("heatmapplot", "heatmap")("data"_a = a["outputs"], "row_names"_a = a["row_names"],
                                                        "col_names"_a = a["col_names"]);
    py::list names = a["feature_names"];
    figure.attr("set_title")(steps::share_title(a["name"], a["importance"]));
    figure.attr("set_xaxis")("axis_name"_a = names[0]);
    figure.attr("set_yaxis")("axis_name"_a = names[1]);
    figure.attr("set_tooltip")("precision"_a = 4);
    return figure.attr("render")();
}

void build(qv::Module& m) {
    auto cls = m.cls("GlobalEffects", py::tuple(), docs::kClass);
    cls.staticmethod("_visualize_main_effects", "feature_name, feature_type, inputs, outputs, importance",
                     visualize_main_effects, docs::kVisualizeMain);
    cls.staticmethod("_visualize_interactions",
                     "name, feature_names, outputs, extent, importance, row_names=None, col_names=None",
                     visualize_interactions, docs::kVisualizeInteractions);
    cls.method("_run", "self, X, features, features_idx, effect_importance, effect_names, grid_size", run_one,
               docs::kRunOne);
    cls.method("run_effects", "self, features: Union[str, Tuple] = None, dataset: str = 'test', grid_size: int = 200",
               run_effects, docs::kRunEffects);
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.testsuite.interpret.fanova.global_effects") { build(m); }

}  // namespace quorvel::testsuite::interpret::fanova::global_effects
