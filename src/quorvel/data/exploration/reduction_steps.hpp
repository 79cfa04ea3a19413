// The preparation the PCA and UMAP workers share: selecting columns,
// reading and sampling a split, cleaning the analysed columns, encoding
// the categorical ones and standardising the numerical ones into one
// block. Included by eda_pca and eda_umap only.
#pragma once

#include "prelude.hpp"
#include "quorvel/data/exploration/steps.hpp"

#include <algorithm>
#include <string>

namespace quorvel::data::exploration::reduction_steps {

inline py::object constant(const char* name) { return qv::import_from("quorvel.utils.constants", name); }
inline py::object pd() { return py::reinterpret_borrow<py::object>(qv::import("pandas")); }
inline py::object np() { return py::reinterpret_borrow<py::object>(qv::import("numpy")); }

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

}  // namespace quorvel::data::exploration::reduction_steps
