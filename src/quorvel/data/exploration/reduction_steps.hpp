// The preparation the PCA and UMAP workers share: selecting columns,
// reading and sampling a split, cleaning the analysed columns, encoding
// the categorical ones and standardising the numerical ones into one
// block; and the 3-D scatter view of three component columns. Included by
// eda_pca and eda_umap only.
#pragma once

#include "prelude.hpp"
#include "quorvel/data/exploration/steps.hpp"
#include "runtime/keyword_calls.hpp"
#include "runtime/imports.hpp"

#include <algorithm>
#include <string>

namespace quorvel::data::exploration::reduction_steps {

inline py::object constant(const char* name) { return qv::import_from("quorvel.utils.constants", name); }
using qv::np;
using qv::pd;

// The stacked block, its column names and the cleaned sample (every column).
struct Prepared {
    py::object block;
    py::list names;
    py::object sample;
    std::size_t requested = 0;  // the default component count: analysed names
};

inline py::object frame_of(py::handle sample, const py::list& positions, const py::list& names) {
    py::object values = sample[py::make_tuple(py::slice(py::none(), py::none(), py::none()), positions)];
    return pd().attr("DataFrame")(values, "columns"_a = names);
}

// Selection, types, read, sample, cleaning and the encoded block. Only the
// numerical and categorical columns are analysed: a mixed or date column
// neither counts in the default component count nor drops rows.
inline Prepared prepare(py::handle ds, py::handle features, py::handle split, py::handle sample_size,
                        py::handle random_state, py::handle encoding) {
    py::list selected;  // None: every column; one text: that column
    if (features.is_none())
        selected = py::list(ds.attr("all_feature_names"));
    else if (py::isinstance<py::str>(features))
        selected.append(features);
    else
        selected = py::list(py::reinterpret_borrow<py::object>(features));
    py::list cat_pos, cat_names, num_pos, num_names, analysed;
    for (py::handle name : selected) {
        const std::size_t position = steps::column_of(ds, name, "features");
        py::object type = steps::type_at(ds, position);
        if (qv::equals(type, constant("CATEGORICAL"))) {
            cat_pos.append(position);
            cat_names.append(name);
        } else if (qv::equals(type, constant("NUMERICAL"))) {
            num_pos.append(position);
            num_names.append(name);
        } else {
            continue;
        }
        analysed.append(position);
    }
    if (py::len(analysed) == 0)
        qv::raise(PyExc_ValueError, "features " + steps::quoted(features) +
                                        " selects no numerical or categorical column; choose such columns of "
                                        "ds.all_feature_names.");
    const bool onehot = qv::equals(encoding, "onehot");
    if (py::len(cat_pos) > 0 && !onehot && !qv::equals(encoding, "ordinal"))
        qv::raise(PyExc_ValueError, "categorical_encoding " + steps::quoted(encoding) +
                                        " is not an encoding; use \"ordinal\" or \"onehot\".");

    py::object values = steps::fetch_split(ds, split);
    values = steps::choose_rows(values, sample_size, random_state, py::none());
    Prepared p;
    p.sample = steps::clean(values, analysed);
    p.requested = py::len(analysed);

    py::list blocks;
    py::object preprocessing = py::reinterpret_borrow<py::object>(qv::import("sklearn.preprocessing"));
    if (py::len(cat_pos) > 0) {
        py::object encoder = onehot ? preprocessing.attr("OneHotEncoder")("drop"_a = "first")
                                    : preprocessing.attr("OrdinalEncoder")();
        py::object coded = encoder.attr("fit_transform")(frame_of(p.sample, cat_pos, cat_names));
        if (qv::truthy(qv::import("scipy.sparse").attr("issparse")(coded))) coded = coded.attr("toarray")();
        blocks.append(coded);
        for (py::handle n : encoder.attr("get_feature_names_out")()) p.names.append(n);
    }
    if (py::len(num_pos) > 0) {
        blocks.append(preprocessing.attr("StandardScaler")().attr("fit_transform")(frame_of(p.sample, num_pos,
                                                                                               num_names)));
        for (py::handle n : num_names) p.names.append(n);
    }
    p.block = np().attr("hstack")(blocks);
    return p;
}

// The component count: the one requested (None: the analysed names),
// capped by the block's columns and by its rows.
inline std::size_t component_count(py::handle n_components, const Prepared& p) {
    std::size_t k = p.requested;
    if (!n_components.is_none()) {
        if (py::isinstance<py::bool_>(n_components) || !PyIndex_Check(n_components.ptr()) ||
            !qv::greater(n_components, py::int_(0)))
            qv::raise(PyExc_ValueError, "n_components must be a whole number of at least 1; got " +
                                            steps::quoted(n_components) + ". Pass None for one per analysed column.");
        k = py::int_(py::reinterpret_borrow<py::object>(n_components)).cast<std::size_t>();
    }
    k = std::min(k, static_cast<std::size_t>(py::len(p.names)));
    return std::min(k, static_cast<std::size_t>(py::len(p.block)));
}

// A frame of `scores` with columns prefix1 .. prefixk and index 0 .. n-1.
inline py::object score_table(py::handle scores, const char* prefix) {
    py::list columns;
    const std::size_t k = py::len(scores.attr("T"));
    for (std::size_t i = 1; i <= k; ++i) columns.append(py::str(std::string(prefix) + std::to_string(i)));
    return pd().attr("DataFrame")(scores, "columns"_a = columns);
}

// The scatter view's signature, the same for both workers.
inline constexpr const char* kScatterParams =
    "self, pca_data: np.ndarray, x_component_idx: int = 0, y_component_idx: int = 1, z_component_idx: int = 2, "
    "feature_color: str = None, sample_method: str = 'random', sample_size: int = 1000, random_state: int = 0";

// The labels that differ between the PCA and the UMAP view.
struct ScatterLabels {
    const char* axis_prefix;  // "PC": PC1, PC2, ..
    const char* title;
};

// The scatter figure of the chosen rows, coloured by `feature_color` of the
// worker's original_data at the same rows when given: a numerical colour
// gets a draggable visual map over the plotted values, a categorical one a
// series per category under a titled legend.
inline py::object scatter_figure(py::handle self, py::handle ds, py::handle x, py::handle y, py::handle z,
                                 py::handle rows, py::handle feature_color) {
    py::object scatter3d = qv::import_from("vistrel.plot.charts.scatter3Dplot", "scatter3Dplot");
    if (feature_color.is_none()) return scatter3d("x"_a = x, "y"_a = y, "z"_a = z, "sampling"_a = false);
    const std::size_t position = steps::column_of(ds, feature_color, "feature_color");
    py::object type = steps::type_at(ds, position);
    py::object colors = self.attr("original_data")[py::make_tuple(rows, py::int_(position))];
    if (qv::equals(type, constant("NUMERICAL"))) {
        py::object numbers = colors.attr("astype")("float64");
        py::object figure =
            scatter3d("x"_a = x, "y"_a = y, "z"_a = z, "sampling"_a = false, "samples_color"_a = numbers);
        // The range skips missing values, as auto_round_num does.
        figure.attr("set_visualmap")(
            "map_min"_a = np().attr("nanmin")(numbers), "map_max"_a = np().attr("nanmax")(numbers),
            "calculable"_a = true, "title"_a = feature_color,
            "precision"_a = qv::import_from("vistrel.plot.utils", "auto_round_num")(numbers));
        return figure;
    }
    if (qv::equals(type, constant("CATEGORICAL"))) {
        py::object figure = scatter3d("x"_a = x, "y"_a = y, "z"_a = z, "sampling"_a = false, "label"_a = colors);
        figure.attr("set_legend")("title"_a = feature_color);
        return figure;
    }
    qv::raise(PyExc_ValueError, "feature_color " + steps::quoted(feature_color) + " is a " + steps::quoted(type) +
                                    " column; colour by a numerical or categorical column, or pass None.");
}

// visualize_pca_scatter / visualize_umap_scatter: columns x/y/z_component_idx
// of pca_data at the sampled rows as a 3-D scatter chart. The rows come from
// the private draw of steps::choose_rows over the row positions, so the
// coordinates and the colour values share them.
inline py::object scatter_view(qv::Args& a, const std::vector<std::string>& names, const ScatterLabels& labels) {
    py::object self = a.self(), ds = self.attr("dataset");
    py::dict inputs = qv::keyword_calls::keywords(a, names);
    const char* const axes[] = {"x", "y", "z"};
    for (const char* axis : axes)
        inputs[py::str(std::string(axis) + "_name")] =
            py::str(labels.axis_prefix) + py::str(a[std::string(axis) + "_component_idx"] + py::int_(1));

    py::object scores = np().attr("asarray")(a["pca_data"]);
    py::object rows = steps::choose_rows(np().attr("arange")(py::len(scores)), a["sample_size"], a["random_state"],
                                         a["sample_method"]);
    auto coordinate = [&](const char* axis) {
        return scores[py::make_tuple(rows, a[std::string(axis) + "_component_idx"])];
    };
    py::object figure = scatter_figure(self, ds, coordinate("x"), coordinate("y"), coordinate("z"), rows,
                                       a["feature_color"]);

    figure.attr("set_xaxis")("axis_name"_a = inputs["x_name"], "lim"_a = py::none());
    figure.attr("set_yaxis")("axis_name"_a = inputs["y_name"], "lim"_a = py::none());
    figure.attr("set_zaxis")("axis_name"_a = inputs["z_name"], "lim"_a = py::none());
    py::object grid = figure.attr("grid");
    for (const char* side : {"boxWidth", "boxHeight", "boxDepth"}) grid.attr(side) = 120;
    figure.attr("set_title")(labels.title);
    figure.attr("set_tooltip")("precision"_a = 4);
    return steps::result(self, ds, inputs, figure.attr("render")());
}

// The scatter view's docstring, with the worker's axis names and title.
inline std::string scatter_doc(const ScatterLabels& labels) {
    const std::string p = labels.axis_prefix;
    return "Columns x/y/z_component_idx of pca_data (normally the values of run's table) as a 3-D scatter "
           "chart, axes named " + p + "1.. after the positions.\n\n"
           "With more rows than sample_size, the rows np.random.RandomState(random_state).choice(n, "
           "sample_size, replace=False) gives, in draw order (the global generator is left alone); otherwise, "
           "or with sample_size None, every row. feature_color (any column of the data set) colours the points "
           "by that column of original_data at the same rows, so it needs run on the rows of pca_data: a "
           "numerical column along a draggable visual map over the plotted values, a categorical one as one "
           "series per category.\n\n"
           "Returns\n-------\nValidationResult\n    the worker's key; options the chart titled '" + labels.title +
           "'; inputs the arguments, then x_name, y_name and z_name.";
}

}  // namespace quorvel::data::exploration::reduction_steps
