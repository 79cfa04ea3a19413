// quorvel.models.kernel_xgb.visualize: the charts of the leaf-kernel
// engine's records (evidence ledger, neighbour record, importance, head
// errors, cluster weakness, head predictions), each function returning its
// rendered option documents by figure name.
#include "prelude.hpp"
#include "runtime/imports.hpp"

#include <limits>
#include <string>

namespace quorvel::models::kernel_xgb::visualize {

// Turns finished records of the leaf-kernel engine into rendered chart documents; beyond ranking,
// slicing and sampling rows it computes nothing new. Each public function picks its fields out of
// a record by key, makes arrays of them, asks a chart builder for a figure and hands that to a
// common last step that titles and renders it. The documents are collected in a dict whose
// insertion order is the figure order. The chart library is reached through a module attribute
// looked up for each figure, so the attribute must be set before the first call and a replacement
// takes effect at the next figure.
constexpr qv::ThisModule self_module{"quorvel.models.kernel_xgb.visualize"};

namespace {

using qv::item;

using qv::np;

// A chart builder of the module's `mc` (vistrel), read at call time so a
// caller may replace it.
py::object builder(const char* name) { return self_module().attr("mc").attr(name); }

// Lets a record hold plain lists as well as arrays, since the index arrays used further on work on
// arrays only. An existing array comes back uncopied, so the result must be treated as read-only
// or the caller's record would change.
py::object as_array(py::handle values) { return np().attr("asarray")(values); }

// Title, axis names, the tooltip's precision when asked, then the document.
py::object finish(py::object figure, const std::string& title, const std::string& x_name, const std::string& y_name,
                  bool tooltip = true) {
    // The setters' return values are dropped, so this relies on the figure being changed in place.
    // Rendering has to come last to include the settings.
    figure.attr("set_title")("text"_a = title);
    figure.attr("set_xaxis")("axis_name"_a = x_name);
    figure.attr("set_yaxis")("axis_name"_a = y_name);
    if (tooltip) figure.attr("set_tooltip")("precision"_a = 4);
    return figure.attr("render")();
}

// A prefix followed by each value truncated to an integer: "n17", "c2", "x4".
py::list prefixed(const char* prefix, py::handle values) {
    py::list out;
    // Python's own int does the truncation, so a cluster stored as 2.0 is labelled "c2" and not
    // "c2.0". A NaN raises ValueError here.
    py::object to_int = qv::import("builtins").attr("int");
    for (py::handle v : as_array(values).attr("tolist")())
        out.append(py::str(prefix + std::string(py::str(to_int(v)))));
    return out;
}

// A slice may run past the end, so asking for 20 of 7 entries returns the 7 without an error.
py::object head_of(py::handle order, std::size_t n) {
    return item(order, py::slice(py::none(), py::int_(n), py::none()));
}

// Symbol size int(200 w + 5) per neighbour weight: 5 for 0, 205 for 1.
py::list point_sizes(py::handle weights) {
    py::list sizes;
    // The cast drops the fraction: a weight of 0.013 gives 7.6 and so size 7. The sizes keep the
    // order of the weights, which must therefore match the order of the plotted points.
    for (py::handle w : as_array(weights).attr("tolist")())
        sizes.append(py::int_(static_cast<long>(200.0 * w.cast<double>() + 5.0)));
    return sizes;
}

// K, values and weights are matched by position, so callers reorder all three with the same
// ranking; otherwise a point would get another neighbour's size.
py::object neighbour_scatter(py::handle K, py::handle values, py::handle weights, const char* title,
                             const char* y_name) {
    py::object figure = builder("scatterplot")("x"_a = K, "y"_a = values, "symbol_size"_a = point_sizes(weights));
    return finish(figure, title, "K(x, x_i)", y_name);
}

// The top-20 weight bar and the ranking (positions by descending weight).
std::pair<py::object, py::object> weight_bar(py::handle idx, py::handle weights, const std::string& title) {
    py::object w = as_array(weights);
    // argsort sorts upwards, so the negated weights put the heaviest first: 0.2, 0.5, 0.3 gives
    // positions 1, 2, 0. The default sort is not stable, so equal weights may come out in either
    // order.
    py::object order = np().attr("argsort")(-w);
    py::object top = head_of(order, 20);
    py::object figure = builder("barplot")("x"_a = prefixed("n", item(as_array(idx), top)), "y"_a = item(w, top));
    // The whole ranking is returned, not just the 20 charted positions, because the scatter plots
    // show every neighbour.
    return {finish(figure, title, "Training index", "w_i(x)"), order};
}

py::dict local_evidence(qv::Args& a) {
    py::object ledger = a["ledger"];
    // One index is shared by all the fields read below, so they describe the same query.
    py::object s = py::int_(a["sample_index"]);
    // Each field holds one row per query and one column per neighbour; this takes the single
    // query's row.
    auto row = [&](const char* key) { return item(as_array(item(ledger, key)), s); };
    py::object w = row("topk_weights"), K = row("topk_K"), y = row("topk_y"), fhat = row("topk_fhat");
    auto [bar, order] = weight_bar(row("topk_idx"), w, "Top-20 neighbor weights w_i(x)");
    // The fields need not arrive sorted by weight. Label, fitted output, kernel value and weight
    // all go through the same order, which keeps each neighbour's values together.
    py::object w_ranked = item(w, order), K_ranked = item(K, order);
    py::dict out;
    out["weight_bar"] = bar;
    out["neighbor_scatter"] = neighbour_scatter(K_ranked, item(y, order), w_ranked,
                                                "Neighbor labels vs. kernel similarity", "y_i (label)");
    out["neighbor_fhat_scatter"] = neighbour_scatter(K_ranked, item(fhat, order), w_ranked,
                                                     "Neighbor f_M(x_i) vs. kernel similarity", "f_M(x_i)");
    return out;
}

// Unlike the ledger, this record already describes a single query, so no row is selected and
// sample_index only feeds the title.
py::dict neighbor_analysis(qv::Args& a) {
    py::object na = a["na"];
    py::object w = as_array(item(na, "neighbor_weights"));
    auto [bar, order] = weight_bar(item(na, "neighbor_idx"), w,
                                   "Top-20 neighbor weights for query #" + std::string(py::str(item(na, "sample_index"))));
    py::dict out;
    out["weight_bar"] = bar;
    out["neighbor_scatter"] =
        neighbour_scatter(item(as_array(item(na, "neighbor_K")), order), item(as_array(item(na, "neighbor_y")), order),
                          item(w, order), "Neighbor labels vs. kernel similarity", "y_i");
    return out;
}

// The first name is both the key read from the ledger and the key of the returned figure; the
// second is the chart's title and axis name. The order here is the order of the figures, and a
// further pair is enough to add a histogram.
const std::pair<const char*, const char*> kDiagnostics[] = {
    {"neff", "N_eff"},
    {"delta_y", "Delta_y (label variance)"},
    {"delta_q", "Delta_q (teacher variance)"},
    {"G_q", "G_q (teacher fidelity gap)"},
    {"delta_K", "Delta_K (kernel radius)"},
    {"C_cal", "C_cal (local calibration)"},
};

py::dict evidence_diagnostics(qv::Args& a) {
    py::object ledger = a["ledger"];
    py::dict out;
    for (const auto& [key, display] : kDiagnostics) {
        // Flattening lets a scalar or a nested array be charted like a plain column of values.
        py::object values = np().attr("ravel")(as_array(item(ledger, key)));
        // An empty diagnostic leaves its key out of the result, so callers must not expect all the
        // names to be present.
        if (py::int_(values.attr("size")).cast<long>() == 0) continue;
        out[key] = finish(builder("histplot")("x"_a = values, "bins"_a = 30), display, display, "Count", false);
    }
    return out;
}

// One unnamed figure: {None: document}.
py::dict single(py::object document) {
    py::dict out;
    out[py::none()] = document;
    return out;
}

// Names and values are reordered by the same positions, so both must be arrays of equal length.
// NaN sorts last, which puts a head whose error is NaN after the finite ones.
py::object ascending_bars(py::handle names, py::handle values, const char* title, const char* x_name,
                          const char* y_name) {
    py::object order = np().attr("argsort")(values);
    py::object figure = builder("barplot")("x"_a = item(names, order), "y"_a = item(values, order),
                                           "orient"_a = "horizontal");
    return finish(figure, title, x_name, y_name);
}

py::dict importance_global(qv::Args& a) {
    py::object imp = a["imp"];
    // A list of names cannot be indexed by an array of positions, so it becomes an array before
    // the sort.
    py::object names = np().attr("array")(item(imp, "feature_names"));
    py::object values = as_array(item(imp, "importance"));
    return single(ascending_bars(names, values, "Kernel-weighted feature importance", "Importance (normalized)",
                                 "Feature"));
}

py::dict head_diagnostics(qv::Args& a) {
    py::object errors = item(a["diag"], "head_errors");
    py::list names, values;
    // Iterating the mapping yields its keys, and the two lists grow in step so that position i in
    // both is the same head.
    for (py::handle name : errors) {
        names.append(name);
        values.append(item(errors, name));
    }
    // The explicit float64 gives the sort a numeric array whatever number types the errors have; a
    // None among them would become NaN.
    return single(ascending_bars(np().attr("array")(names), np().attr("asarray")(values, "dtype"_a = "float64"),
                                 "Validation error per head (lower is better)", "Validation error", "Head"));
}

py::dict weakness(qv::Args& a) {
    py::object diag = a["diag"];
    py::object clusters = item(diag, "cluster_table"), js = item(diag, "js_table");
    py::dict out;
    // The bars are not sorted here: they follow the table's row order.
    py::object bars = builder("barplot")("x"_a = prefixed("c", item(clusters, "cluster")),
                                         "y"_a = as_array(item(clusters, "W_g")));
    out["weakness"] = finish(bars, "Per-cluster weakness score W_g", "Cluster", "W_g");
    py::list labels;
    // The table may name its features or only number them. Names are turned into text one by one,
    // so integer column names work too; numbers become "x4" for 4.
    if (qv::contains(js.attr("columns"), "feature")) {
        for (py::handle v : item(js, "feature").attr("tolist")()) labels.append(py::str(v));
    } else {
        labels = prefixed("x", item(js, "feature_index"));
    }
    py::object profile = builder("barplot")("x"_a = labels, "y"_a = as_array(item(js, "js")), "orient"_a = "horizontal");
    out["js_profile"] = finish(profile,
                               "Jensen-Shannon profile of weak cluster c" + std::string(py::str(item(diag, "weak_cluster"))),
                               "JS divergence", "Feature");
    return out;
}

py::dict head_comparison(qv::Args& a) {
    py::object y_true = as_array(a["y_true"]);
    py::object sample_size = a["sample_size"];
    // The length of y_true alone sets the range of positions, so each head needs a prediction for
    // every one of these rows.
    const std::size_t n = py::len(y_true);
    py::object positions;
    // A sample_size of None or 0 means all rows, and testing that first keeps None out of the
    // comparison. With the default 400, 1,000 rows are cut to 400, while exactly 400 rows are all
    // kept in order.
    if (qv::truthy(sample_size) && qv::greater(py::int_(n), sample_size)) {
        // A fresh generator per call: the same n and sample_size always pick
        // the same rows, for every head.
        py::object generator = np().attr("random").attr("RandomState")(0);
        // Drawing without replacement gives distinct rows, in shuffled order; this needs
        // sample_size to be no larger than n, which the condition above ensures.
        positions = generator.attr("choice")(n, "size"_a = sample_size, "replace"_a = false);
    } else {
        positions = np().attr("arange")(n);
    }
    // The same positions index the true values here and each head's predictions below, so every
    // point pairs values of one row and the charts can be compared between heads.
    py::object yt = item(y_true, positions);
    py::dict out;
    py::object predictions = a["predictions_by_head"];
    for (py::handle head : predictions) {
        py::object p = item(as_array(item(predictions, head)), positions);
        out[head] = finish(builder("scatterplot")("x"_a = p, "y"_a = yt),
                           "True vs. predicted (" + std::string(py::str(head)) + ")", "Predicted", "True");
    }
    return out;
}

}  // namespace

// The parameter names in the signature strings are the keys the functions look up in their
// arguments, so renaming one means changing both places.
QV_MODULE(self_module.name) {
    m.doc("Charts of the leaf-kernel engine's records: each function takes one record and returns its rendered "
          "option documents by figure name ({None: document} for a single figure).");
    m.set("np", py::reinterpret_borrow<py::object>(np()));
    // This is the attribute that builder reads. The import runs while the module is being set up,
    // so a missing vistrel fails there and not at the first chart.
    m.set("mc", qv::import_owned("vistrel"));
    m.def("viz_local_evidence", "ledger, sample_index=0", local_evidence,
          "weight_bar (the query's 20 heaviest neighbours), neighbor_scatter and neighbor_fhat_scatter (every\n"
          "neighbour's label and fitted output against its kernel value, sized by weight) of row sample_index\n"
          "of an evidence ledger; a negative index counts from the end.");
    m.def("viz_evidence_diagnostics", "ledger", evidence_diagnostics,
          "A 30-bin histogram of each non-empty per-query diagnostic of an evidence ledger (neff, delta_y,\n"
          "delta_q, G_q, delta_K, C_cal, in this order).");
    m.def("viz_importance_global", "imp", importance_global,
          "{None: horizontal bars of the kernel importances, ascending}.");
    m.def("viz_neighbor_analysis", "na", neighbor_analysis,
          "weight_bar (the 20 heaviest neighbours) and neighbor_scatter (labels against kernel values, sized\n"
          "by weight) of a neighbour record.");
    m.def("viz_head_diagnostics", "diag", head_diagnostics,
          "{None: horizontal bars of the heads' validation errors, ascending (NaN last)}.");
    m.def("viz_weakness", "diag", weakness,
          "weakness (W_g per cluster, in table order) and js_profile (the weak cluster's Jensen-Shannon\n"
          "profile, labelled by the 'feature' column or x<feature_index>) of a weakness record.");
    m.def("viz_head_comparison_predictions", "y_true, predictions_by_head, sample_size=400", head_comparison,
          "True against predicted values per head; above sample_size rows, the same sample_size rows drawn by\n"
          "RandomState(0) for every head.");
}

}  // namespace quorvel::models::kernel_xgb::visualize
