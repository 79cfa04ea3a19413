// The charts of the geometric post-processor's six analyses: each function
// turns one analysis record into rendered chart option documents.
#include "prelude.hpp"
#include "quorvel/models/directrs/chart_steps.hpp"
#include "quorvel/models/directrs/visualize_docs.hpp"

#include <algorithm>
#include <string>

namespace quorvel::models::directrs::visualize {

namespace {

using qv::item;
using chart_steps::arranged;
using chart_steps::arranged_names;
using chart_steps::builder;
using chart_steps::descending;
using chart_steps::finish;
using chart_steps::np;

// PC1 .. PCn
py::list component_labels(std::size_t n) {
    // Counting starts at 1, so n = 3 gives PC1, PC2, PC3, and n = 0 gives an empty list.
    py::list labels;
    for (std::size_t k = 1; k <= n; ++k) labels.append(py::str("PC" + std::to_string(k)));
    return labels;
}

// The same names label both axes, so the matrix must be square and in the order of the names.
py::object feature_heatmap(py::handle matrix, py::handle names) {
    return builder("heatmap")("data"_a = matrix, "row_names"_a = names, "col_names"_a = names, "show_label"_a = false);
}

// Builds the four charts independently from one record and collects them by figure name. Only the
// activity chart reorders the features; the loadings and G keep the record's order, so their rows
// line up with "feature_names" as stored.
py::dict stretch_analysis(qv::Args& a) {
    py::object analysis = a["analysis"];
    py::object eigvals = item(analysis, "eigvals"), names = item(analysis, "feature_names");
    py::dict out;
    // Nothing is sorted here: PC1 is simply the first eigenvalue of the record, so the record must
    // already hold them in the wanted order.
    out["eigenvalue_spectrum"] = finish(builder("barplot")("x"_a = component_labels(py::len(eigvals)), "y"_a = eigvals),
                                        "S' Eigenvalue Spectrum", 4, "Component", "Eigenvalue");

    py::object diag = item(analysis, "diag");
    // One order is applied to both the names and the values, which keeps each bar beside its own
    // feature.
    py::object order = descending(diag);
    out["feature_activity"] =
        finish(builder("barplot")("x"_a = arranged_names(names, order), "y"_a = arranged(diag, order),
                                  "orient"_a = "horizontal"),
               "Per-Feature Stretch S'_jj", 4, "S'_jj (feature geometric activity)", "Feature");

    py::object loadings = item(analysis, "loadings");
    // The column count is read from the second dimension, so the loadings must be two-dimensional.
    // With 6 components min(10, 6) keeps 6, with 25 it keeps 10; the same n sizes the slice and
    // the labels, so the two cannot drift apart.
    const std::size_t columns = py::int_(item(loadings.attr("shape"), py::int_(1))).cast<std::size_t>();
    const std::size_t n = std::min<std::size_t>(10, columns);
    py::object builtins = py::reinterpret_borrow<py::object>(qv::import("builtins"));
    // This is the Python index loadings[:, :n]: every feature row, the first n components.
    py::object leading = loadings[py::make_tuple(builtins.attr("slice")(py::none()), builtins.attr("slice")(n))];
    out["feature_loadings"] =
        finish(builder("heatmap")("data"_a = leading, "row_names"_a = names, "col_names"_a = component_labels(n),
                                  "show_label"_a = false),
               "Feature Loadings (Eigenvectors × Eigenvalues)", 6);

    out["g_matrix"] = finish(feature_heatmap(item(analysis, "G"), names), "G Matrix (Feature Coupling)", 6);
    return out;
}

// Both arguments pass through unchecked; the row defaults to 0 through the signature given at
// registration.
py::object local_explanation(qv::Args& a) {
    return chart_steps::local_explanation_chart(a["local_result"], a["sample_index"], "Local Explanation (");
}

py::object importance_global(qv::Args& a) {
    return chart_steps::importance_chart(a["imp_result"], "Feature Importance (");
}

// "Main vs Excess Importance (η²_main=85.3%, η²_int=10.0%, ρ=0.25)" when the
// record has the shares; a missing or None "eta2_int" or "rho" beside a
// present "eta2_main" raises the formatting TypeError.
std::string main_interaction_title(py::handle record) {
    // The lookup through get makes an absent share and a None share look the same, and both lead
    // to the plain title.
    py::object main_share = record.attr("get")("eta2_main");
    if (main_share.is_none()) return "Main vs Excess Importance";
    return py::str("Main vs Excess Importance (η²_main={:.1%}, η²_int={:.1%}, ρ={:.2f})")
        .attr("format")(main_share, record.attr("get")("eta2_int"), record.attr("get")("rho"))
        .cast<std::string>();
}

// Draws two series in long form: names, values and labels are three parallel sequences of length
// 2d, main effects in the first half and excess in the second. With names a, b, main [0.1, 0.4]
// and excess [0.05, -0.02], the descending order is b, a, so x is [b, a, b, a] and y is [0.4, 0.1,
// 0.0, 0.05].
py::object main_interaction(qv::Args& a) {
    py::object record = a["mi_result"];
    py::object main = item(record, "main"), excess = item(record, "excess"), names = item(record, "feature_names");
    std::string title = main_interaction_title(record);
    // The order comes from the main effects alone and is reused for the excess, so position k
    // means the same feature in both halves.
    py::object order = descending(main);
    const std::size_t d = py::len(names);
    // The conversion to a Python list is needed for the next step, where + must join two lists; on
    // arrays it would work element by element.
    py::list sorted_names = arranged_names(names, order).attr("tolist")();
    py::object x = sorted_names + sorted_names;
    // Only the lower bound is set, so an excess of -0.02 becomes 0.0 while large values stay as
    // they are.
    py::object clipped = np().attr("clip")(np().attr("asarray")(excess, "dtype"_a = "float64"), 0.0, py::none());
    py::object y = np().attr("concatenate")(py::make_tuple(arranged(main, order), arranged(clipped, order)));
    py::list labels;
    // The labels must follow the order in which the values were concatenated, d main entries and
    // then d excess entries; swapping the loops would mislabel the bars.
    for (std::size_t k = 0; k < d; ++k) labels.append("Main effect");
    for (std::size_t k = 0; k < d; ++k) labels.append("Excess (routing)");
    py::object figure = builder("barplot")("x"_a = np().attr("array")(x), "y"_a = y, "label"_a = np().attr("array")(labels),
                                           "multiple"_a = "dodge", "orient"_a = "horizontal");
    return finish(figure, title, 4, "Importance ((1/n)Σ f²)", "Feature", true);
}

// The spectrum puts two series in one long-form line chart, while the two heatmaps take their
// matrices from the record unchanged.
py::dict geometric_traces(qv::Args& a) {
    py::object record = a["trace_result"];
    py::object traces = np().attr("asarray")(item(record, "T")), energies = np().attr("asarray")(item(record, "E"));
    py::object names = item(record, "feature_names");
    // K is taken from the traces alone and also sizes the orders and the labels, so the energies
    // must have the same length.
    const std::size_t K = py::len(traces);
    // The upper end of arange is exclusive, hence K + 1: K = 3 gives 1.0, 2.0, 3.0.
    py::object orders = np().attr("arange")(1, K + 1, "dtype"_a = "float64");
    py::list labels;
    for (std::size_t k = 0; k < K; ++k) labels.append("T_k (trace)");
    for (std::size_t k = 0; k < K; ++k) labels.append("E_k (Frobenius)");
    py::dict out;
    out["spectrum"] = finish(builder("lineplot")("x"_a = np().attr("concatenate")(py::make_tuple(orders, orders)),
                                                 "y"_a = np().attr("concatenate")(py::make_tuple(traces, energies)),
                                                 "label"_a = np().attr("array")(labels), "symbol"_a = "circle"),
                             "Geometric Interaction Spectrum", 6, "Coupling Order k", "Energy", true);
    out["adjacency"] =
        finish(feature_heatmap(item(record, "A"), names), "Interaction Adjacency A = |log(S')| - diag", 6);
    out["cumulative_coupling"] =
        finish(feature_heatmap(item(record, "W_cumulative"), names), "Cumulative Coupling Map W^(≤K)", 6);
    return out;
}

// Each entry is read by position as first feature, second feature, value. An entry ("a", "b",
// -0.4) becomes the bar "a × b" at -0.4, and the bars keep the order of the list.
py::object off_diagonal(qv::Args& a) {
    py::object interactions = a["interactions"];
    // The None test must come first, since taking the length of None raises.
    if (interactions.is_none() || py::len(interactions) == 0) return py::none();
    py::list pairs, values;
    for (py::handle entry : interactions) {
        pairs.append(py::str(item(entry, py::int_(0))) + py::str(" × ") + py::str(item(entry, py::int_(1))));
        values.append(item(entry, py::int_(2)));
    }
    py::object figure = builder("barplot")("x"_a = pairs, "y"_a = values, "orient"_a = "horizontal");
    return finish(figure, "Top Feature Interactions (G Off-Diagonal)", 6, "Coupling Strength |G_ij|", "Feature Pair");
}

}  // namespace

QV_MODULE("quorvel.models.directrs.visualize") {
    m.doc(kModuleDoc);
    m.set("np", py::reinterpret_borrow<py::object>(np()));
    // The argument names in each signature string are the keys the function reads from its Args,
    // so both must be renamed together.
    m.def("viz_stretch_analysis", "analysis", stretch_analysis, kStretchDoc);
    m.def("viz_local_explanation", "local_result, sample_index=0", local_explanation, kLocalDoc);
    m.def("viz_importance_global", "imp_result", importance_global, kImportanceDoc);
    m.def("viz_main_interaction", "mi_result", main_interaction, kMainInteractionDoc);
    m.def("viz_geometric_traces", "trace_result", geometric_traces, kTracesDoc);
    m.def("viz_off_diagonal", "interactions", off_diagonal, kOffDiagonalDoc);
}

}  // namespace quorvel::models::directrs::visualize
