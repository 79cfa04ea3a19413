// The charts of the in-context mixture of experts: its local explanation,
// global importance, neighbour gating and leaf gating records as rendered
// chart option documents.
#include "prelude.hpp"
#include "quorvel/models/directrs/chart_steps.hpp"
#include "quorvel/models/directrs/icl_moe_visualize_docs.hpp"

#include <algorithm>
#include <string>

namespace quorvel::models::directrs::icl_moe_visualize {

namespace {

using qv::item;
using chart_steps::arranged;
using chart_steps::builder;
using chart_steps::descending;
using chart_steps::finish;
using chart_steps::np;
using chart_steps::three_decimals;

// The weight chart shows at most this many neighbours, the heaviest first.
constexpr std::size_t kMostNeighbourBars = 20;

// prefix + position for each of the first `count` entries of `order`, as an
// array of strings: the labels of bars that name a position in the record.
py::object position_labels(const char* prefix, py::handle order, std::size_t count) {
    py::list labels;
    for (py::handle i : order) {
        if (py::len(labels) == count) break;
        labels.append(py::str(prefix) + py::str(i));
    }
    return np().attr("array")(labels);
}

py::slice up_to(std::size_t count) { return py::slice(py::none(), py::int_(count), py::none()); }
py::slice every() { return py::slice(py::none(), py::none(), py::none()); }

py::object local_explanation(qv::Args& a) {
    return chart_steps::local_explanation_chart(a["local_result"], a["sample_index"], "ICL-MoE Local Explanation (");
}

py::object importance_global(qv::Args& a) {
    return chart_steps::importance_chart(a["imp_result"], "ICL-MoE Feature Importance (");
}

py::object weight_bars(py::handle weights, py::handle prediction) {
    const std::size_t shown = std::min(py::len(weights), kMostNeighbourBars);
    py::object order = descending(weights)[up_to(shown)];
    py::object figure = builder("barplot")("x"_a = position_labels("n", order, shown), "y"_a = arranged(weights, order),
                                           "orient"_a = "horizontal");
    return finish(figure, "Neighbor Weights (pred=" + three_decimals(prediction) + ")", 4, "Weight", "Neighbor");
}

// The neighbours on the first two principal axes of the query and its
// neighbours together (centred on all k + 1 rows); the query itself is not
// drawn. The axes' signs are those the decomposition gives.
py::object principal_scatter(py::handle neighbours, py::handle query, py::handle targets) {
    py::object stacked = np().attr("vstack")(py::make_tuple(query.attr("reshape")(1, -1), neighbours));
    py::object centred = stacked - stacked.attr("mean")("axis"_a = 0);
    py::tuple usv = np().attr("linalg").attr("svd")(centred, "full_matrices"_a = false);
    py::object leading_axes = py::object(usv[2])[up_to(2)];
    py::object projected = np().attr("dot")(centred, leading_axes.attr("T"));
    py::object drawn = projected[py::slice(py::int_(1), py::none(), py::none())];
    py::object figure = builder("scatterplot")("x"_a = drawn[py::make_tuple(every(), 0)],
                                               "y"_a = drawn[py::make_tuple(every(), 1)], "samples_color"_a = targets);
    return finish(figure, "Neighbors in z-space (PCA 2D)", 3, "PC1", "PC2");
}

// One embedding column: the coordinate against the target, coloured by weight.
py::object line_scatter(py::handle neighbours, py::handle targets, py::handle weights) {
    py::object column = neighbours[py::make_tuple(every(), 0)];
    py::object figure = builder("scatterplot")("x"_a = column, "y"_a = targets, "samples_color"_a = weights);
    return finish(figure, "Neighbors in z-space", 3, "z", "y");
}

py::dict neighbor_analysis(qv::Args& a) {
    py::object record = a["neighbor_result"];
    py::object weights = item(record, "neighbor_weights"), targets = item(record, "neighbor_y");
    py::object neighbours = np().attr("asarray")(item(record, "neighbor_z"));
    py::object query = np().attr("asarray")(item(record, "query_z"));
    py::object prediction = item(record, "prediction");
    py::dict out;
    out["weight_bar"] = weight_bars(weights, prediction);
    const long columns = py::int_(item(neighbours.attr("shape"), py::int_(1))).cast<long>();
    out["neighbor_scatter"] = columns >= 2 ? principal_scatter(neighbours, query, targets)
                                           : line_scatter(neighbours, targets, weights);
    return out;
}

py::object leaf_gating(qv::Args& a) {
    py::object record = a["gating_result"];
    py::object weights = item(record, "leaf_weights");
    py::object order = descending(weights);
    py::object figure = builder("barplot")("x"_a = position_labels("leaf_", order, py::len(weights)),
                                           "y"_a = arranged(weights, order), "orient"_a = "horizontal");
    std::string title = "Leaf Gating Weights (tree " + chart_steps::text_of(item(record, "tree_index")) +
                        ", tree_pred=" + three_decimals(item(record, "prediction")) + ")";
    return finish(figure, title, 4, "Gating Weight", "Leaf");
}

}  // namespace

QV_MODULE("quorvel.models.directrs.icl_moe_visualize") {
    m.doc(kModuleDoc);
    m.set("np", py::reinterpret_borrow<py::object>(np()));
    m.def("viz_local_explanation", "local_result, sample_index=0", local_explanation, kLocalDoc);
    m.def("viz_importance_global", "imp_result", importance_global, kImportanceDoc);
    m.def("viz_neighbor_analysis", "neighbor_result", neighbor_analysis, kNeighborDoc);
    m.def("viz_leaf_gating", "gating_result", leaf_gating, kLeafGatingDoc);
}

}  // namespace quorvel::models::directrs::icl_moe_visualize
