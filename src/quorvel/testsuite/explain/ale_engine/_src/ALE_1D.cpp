// One-dimensional accumulated local effects: a continuous feature over
// quantile intervals, a discrete feature over its own values, and a
// categorical feature over its categories in a similarity order.
#include <cmath>
#include <string>
#include <vector>

#include "native/ale.hpp"
#include "prelude.hpp"
#include "quorvel/testsuite/explain/ale_engine/_src/ale_steps.hpp"

namespace quorvel::testsuite::explain::ale_engine::_src::ALE_1D {

namespace {

namespace steps = ale_steps;
using steps::F64;
using steps::I64;
using steps::np;
using steps::pd;

// Each kind of feature is handled in the same way: rows without a value are dropped, the feature
// column is moved to neighbouring grid values, the model predicts the altered tables, and the
// prediction differences are averaged per step and accumulated. The continuous path moves each row
// to both edges of its interval and needs no prediction of the unaltered rows. The discrete and
// categorical paths reduce the feature to dense codes in a Values record, predict the rows as they
// are, one step up and one step down, and share discrete_effect for the arithmetic. Codes, row
// positions and predictions are matched by position throughout, so row order must not change
// between the steps.
constexpr qv::ThisModule self_module{"quorvel.testsuite.explain.ale_engine._src.ALE_1D"};
constexpr const char* kLib = "quorvel.testsuite.explain.ale_engine._src.lib";

const char* const kCategoricalPredictError =
    "There seems to be a problem when predicting with the model.\n"
    "            Please check the following: \n"
    "                - Your model is fitted.\n"
    "                - The list of predictors contains the names of all the features used for training the model.\n"
    "                - The encoding function takes the raw feature and returns the right columns encoding it, "
    "including the case of a missing category.\n"
    "            ";

double level(py::handle C) { return py::float_(qv::as_float(C)).cast<double>(); }

py::list one_name(py::handle feature) {
    py::list names;
    names.append(feature);
    return names;
}

// Called right after the rows are filtered, because the later steps need at least one row: the
// value shares, for instance, divide by the row count.
void require_values(py::handle rows, py::handle feature) {
    if (py::len(rows) == 0)
        qv::raise(PyExc_ValueError, "The feature " + std::string(py::repr(feature)) +
                                        " has no value in any row of X; pass rows where it is present.");
}

// ======================================================================
// Continuous feature.

py::object continuous(qv::Args& a) {
    py::object feature = a["feature"], predict_func = a["predict_func"];
    // From here on x, the codes and both predictions have one entry per row of this filtered
    // table, not per row of X.
    py::object rows = steps::rows_with_values(a["X"], one_name(feature));
    require_values(rows, feature);
    const F64 x = steps::doubles(rows[feature]);
    const std::vector<double> q = steps::quantile_probabilities(a["grid_size"]);
    const bool band = py::bool_(a["include_CI"]);
    // C is read only when the band is wanted; otherwise the zero is a filler.
    const double C = band ? level(a["C"]) : 0.0;
    // The two calls share one working array in turn, or run at once on two.
    // A row-major float64 frame's tables are copied while the edges are
    // found; any other frame's are copied from float_moved_values afterwards.
    const bool both = steps::prediction_workers() > 1;
    // Shift 0 stands for the lower edge of a row's interval and shift 1 for the upper. With a
    // single worker one table is enough, since it is overwritten with the upper edges after the
    // lower prediction.
    const std::vector<std::int64_t> shifts = both ? std::vector<std::int64_t>{0, 1} : std::vector<std::int64_t>{0};
    py::object early = steps::row_major_values(rows, static_cast<py::ssize_t>(x.size()));
    // No copies are requested when early is None; work.tables is then expected to be empty, and
    // the prediction step below builds its own tables.
    steps::EdgeWork work = steps::edges_codes_and_copies(x, q, early, early.is_none() ? 0 : shifts.size());
    const std::vector<double>& edges = work.edges;
    // The lone grid point gets effect 0, all the rows as its size and a NaN half-width. The model
    // is not called in this case.
    if (edges.size() == 1) {  // one distinct value: no interval, no effect
        std::vector<double> half{NAN};
        return steps::effect_table(steps::to_array(edges), feature, {0.0}, {static_cast<std::int64_t>(x.size())},
                                   band ? &half : nullptr, C);
    }
    const py::array_t<std::int64_t> codes = work.codes;
    const py::ssize_t column = steps::column_position(rows, feature);
    py::array_t<double> edge_values = steps::to_array(edges);
    // The native move needs both the prepared tables and codes that fit the edges; otherwise the
    // column is set through NumPy indexing, which gives the same values.
    const bool native = !work.tables.empty() && steps::codes_within(codes, edges.size());
    // A row with code i lies between edges[i] and edges[i + 1]. With edges 1, 3, 7 and code 1,
    // shift 0 writes 3 and shift 1 writes 7. The other columns keep the row's own values.
    auto move = [&](py::handle table, std::int64_t shift) {
        if (native)
            steps::move_table_column(table, column, edges, codes, shift);
        else
            steps::set_column(table, column, edge_values[codes + py::int_(shift)]);
    };
    auto [y_1, y_2] = steps::guarded(steps::kPredictError, [&] {
        std::vector<py::object> tables = work.tables;
        if (tables.empty()) {
            py::object values = steps::float_moved_values(rows);
            // Each table is a separate copy, because two tables sharing memory would both end up
            // holding the edges written last.
            for (std::size_t k = 0; k < shifts.size(); ++k) tables.push_back(values.attr("copy")());
        }
        for (std::size_t k = 0; k < shifts.size(); ++k) move(tables[k], shifts[k]);
        if (both) {
            std::vector<F64> y = steps::predictions_of(predict_func, tables);
            return std::pair<F64, F64>{y[0], y[1]};
        }
        // The lower predictions must be finished before move overwrites the same table with the
        // upper edges. Nothing needs restoring in between, since the move replaces the whole
        // feature column.
        F64 lower = steps::predictions(predict_func, tables[0]);
        move(tables[0], 1);
        return std::pair<F64, F64>{lower, steps::predictions(predict_func, tables[0])};
    });
    // The lengths are checked before the subtraction, because NumPy would otherwise spread a
    // single returned prediction over all the rows without complaint.
    steps::require_rows(y_1, x.size());
    steps::require_rows(y_2, x.size());
    const F64 delta = steps::doubles(py::object(y_2) - py::object(y_1));
    // There is one interval fewer than there are edges, and the codes used as group keys run from
    // 0 to m - 1.
    const std::size_t m = edges.size() - 1;
    const auto stats = steps::group_stats(I64::ensure(codes), delta, m);
    const std::vector<double> eff = qv::native::ale::continuous_effect(stats.size.data(), stats.mean.data(), m);

    // The first edge opens the table with size 0, as no interval ends there. Each occupied
    // interval then adds its upper edge, and empty ones are left out: edges 0, 1, 5, 9 with 4, 0
    // and 3 rows give points 0, 1, 9 and sizes 0, 4, 3.
    std::vector<double> points{edges[0]};
    std::vector<std::int64_t> size{0};
    qv::native::ale::GroupStats occupied;
    for (std::size_t k = 0; k < m; ++k) {
        if (stats.size[k] == 0) continue;
        points.push_back(edges[k + 1]);
        size.push_back(stats.size[k]);
        // Empty intervals are left out here as well, so the half-widths line up with points. The
        // means are not carried over, because the band is computed from size and sd.
        occupied.size.push_back(stats.size[k]);
        occupied.sd.push_back(stats.sd[k]);
    }
    // The leading NaN belongs to the first edge, which has no interval before it and so no spread
    // to estimate.
    std::vector<double> half{NAN};
    if (band)
        for (double h : steps::half_widths(occupied, C)) half.push_back(h);
    return steps::effect_table(steps::to_array(points), feature, eff, size, band ? &half : nullptr, C);
}

// ======================================================================
// Discrete steps shared with the categorical feature.

// The rows of each value (codes 0..K-1, ascending values), who moves up and
// who moves down.
struct Values {
    // Dense positions among the values that occur, not the values themselves; the array has one
    // entry per row.
    py::array_t<std::int64_t> codes;
    std::size_t k = 0;
    std::vector<std::int64_t> counts;
    py::object up, down;  // row positions: not in the last value, not in the first
};

Values values_of(py::object codes, std::size_t k) {
    Values v;
    v.codes = codes;
    v.k = k;
    v.counts.assign(k, 0);
    const std::int64_t* c = v.codes.data();
    // The codes index counts directly, which relies on them lying in 0 to k - 1. Both callers
    // obtain them by searching the sorted distinct values, so this holds.
    for (py::ssize_t r = 0; r < v.codes.size(); ++r) ++v.counts[c[r]];
    // For codes 0, 1, 1, 2 with k = 3, up holds rows 0, 1, 2 and down holds rows 1, 2, 3. Middle
    // values appear in both, so their rows are measured in two directions.
    v.up = np().attr("flatnonzero")(qv::rich_compare(v.codes, py::int_(k - 1), Py_LT));
    v.down = np().attr("flatnonzero")(qv::rich_compare(v.codes, py::int_(0), Py_GT));
    return v;
}

// Local differences keyed by the larger value of each step, their means
// accumulated and centred with each value's share, the rows per value and
// the band of each step.
py::object discrete_effect(const Values& v, const F64& y_hat, const F64& y_up, const F64& y_down,
                           py::handle grid_points, py::handle feature, bool band, double C) {
    // y_hat covers all the rows, while y_up and y_down cover only the rows listed in v.up and
    // v.down, in that order.
    steps::require_rows(y_hat, v.codes.size());
    steps::require_rows(y_up, py::len(v.up));
    steps::require_rows(y_down, py::len(v.down));
    py::object codes = v.codes, fitted = y_hat;
    // Both halves are written as larger value minus smaller value, so a rise in the prediction has
    // the same sign whichever way the row was moved.
    py::object delta = np().attr("concatenate")(
        py::make_tuple(py::object(y_up) - py::object(fitted[v.up]), py::object(fitted[v.down]) - py::object(y_down)));
    // The keys must be joined in the same order as the differences. A row with code 1 moved up and
    // a row with code 2 moved down both get key 2, as both measure the step from 1 to 2. Key 0
    // therefore receives no rows.
    py::object keys = np().attr("concatenate")(py::make_tuple(py::object(codes[v.up]) + py::int_(1), codes[v.down]));
    const auto stats = steps::group_stats(I64::ensure(keys), steps::doubles(delta), v.k);
    std::vector<double> share(v.k);
    double rows = 0;
    for (std::int64_t c : v.counts) rows += static_cast<double>(c);
    // Each value's share of the rows, so counts 1, 2, 1 give 0.25, 0.5, 0.25. The divisor is above
    // zero because both callers reject an empty table first.
    for (std::size_t i = 0; i < v.k; ++i) share[i] = static_cast<double>(v.counts[i]) / rows;
    const std::vector<double> eff = qv::native::ale::discrete_effect(stats.mean.data(), share.data(), v.k);
    std::vector<double> half;
    if (band) {
        half = steps::half_widths(stats, C);
        // The first value has no step leading to it, so its band is marked as absent whatever was
        // computed for the empty group 0.
        half[0] = NAN;
    }
    return steps::effect_table(grid_points, feature, eff, v.counts, band ? &half : nullptr, C);
}

// ======================================================================
// Discrete feature.

py::object discrete(qv::Args& a) {
    py::object feature = a["feature"], predict_func = a["predict_func"];
    py::object rows = steps::rows_with_values(a["X"], one_name(feature));
    require_values(rows, feature);
    py::object column = rows[feature].attr("to_numpy")();
    py::object groups = np().attr("unique")(column);
    // np.unique sorts, and each value of the column is among the groups, so searchsorted returns
    // its exact position: 5, 2, 9, 5 gives groups 2, 5, 9 and codes 1, 0, 2, 1.
    const Values v = values_of(np().attr("searchsorted")(groups, column).attr("astype")("int64"), py::len(groups));
    const py::ssize_t position = steps::column_position(rows, feature);
    const bool band = py::bool_(a["include_CI"]);
    py::object codes = v.codes;
    auto moved = [&](py::handle base, py::handle chosen, py::object to) {
        // Indexing with an array of row positions makes a copy in NumPy, so writing the new values
        // into part leaves base intact for the next move.
        py::object part = base[py::make_tuple(chosen, py::slice(py::none(), py::none(), py::none()))];
        steps::set_column(part, position, to);
        return part;
    };
    auto [y_hat, y_up, y_down] = steps::guarded(steps::kPredictError, [&] {
        py::object base = rows.attr("to_numpy")();
        F64 fitted = steps::predictions(predict_func, base);
        // The neighbour is the next value that occurs, not the value plus one: with groups 2, 5, 9
        // a row at 5 moves up to 9 and down to 2. Since v.up leaves out the last value and v.down
        // the first, neither index runs off the groups.
        F64 up = steps::predictions(predict_func, moved(base, v.up, groups[py::object(codes[v.up]) + py::int_(1)]));
        F64 down = steps::predictions(predict_func, moved(base, v.down, groups[py::object(codes[v.down]) - py::int_(1)]));
        return std::tuple<F64, F64, F64>{fitted, up, down};
    });
    return discrete_effect(v, y_hat, y_up, y_down, groups, feature, band, band ? level(a["C"]) : 0.0);
}

// ======================================================================
// Categorical feature.

// The feature as an ordered categorical over X's rows: an ordered column
// as it is, any other turned into text and ordered by order_groups. The
// caller's frame is never changed: the conversion works on a copy.
py::object ordered_feature(py::handle X, py::handle feature) {
    py::object column = X[feature];
    // The dtype name is tested first, because pandas raises an error when cat is used on a column
    // that is not categorical.
    const bool ordered = std::string(py::str(column.attr("dtype").attr("name"))) == "category" &&
                         py::bool_(column.attr("cat").attr("ordered"));
    if (ordered) return py::reinterpret_borrow<py::object>(X);
    py::object converted = X.attr("copy")();
    converted.attr("__setitem__")(feature, column.attr("astype")("str"));
    // order_groups receives the converted frame, so the labels in its result are the same text as
    // the column's. The index of that result, in its order, becomes the category order.
    py::object order = self_module().attr("order_groups")(converted, feature);
    converted.attr("__setitem__")(feature, pd().attr("Categorical")(converted[feature],
                                                                    "categories"_a = order.attr("index"),
                                                                    "ordered"_a = true));
    return converted;
}

// Neighbours are steps in the category order, and each altered table is encoded anew before
// prediction, since one category may become several model columns. The numbers then go through
// discrete_effect as for a discrete feature, with the category labels as grid points.
py::object categorical(qv::Args& a) {
    py::object feature = a["feature"], predict_func = a["predict_func"], encode_fun = a["encode_fun"];
    py::object frame = ordered_feature(a["X"], feature);
    // relabelled by position, so the encoded columns join row for row
    py::object rows = steps::rows_with_values(frame, one_name(feature)).attr("reset_index")("drop"_a = true);
    require_values(rows, feature);
    py::object categories = rows[feature].attr("cat").attr("categories");
    // pandas keeps category codes in a small integer type; widening them gives the 64-bit integers
    // that the later index arithmetic and Values expect.
    py::object full_codes = rows[feature].attr("cat").attr("codes").attr("to_numpy")().attr("astype")("int64");
    // The occurring categories in the category order; neighbours are taken among them.
    py::object used = np().attr("unique")(full_codes);
    // With categories a, b, c, d and full codes 0, 3, 3, used is 0, 3 and the groups are a, d. The
    // dense codes become 0, 1, 1, so a steps straight to d and the absent b and c are not
    // predicted.
    py::object groups = categories[used];
    const Values v = values_of(np().attr("searchsorted")(used, full_codes).attr("astype")("int64"), py::len(used));
    py::object codes = v.codes;
    py::list predictors;
    // Copied into a list because pandas takes a list as a choice of columns, whereas a tuple would
    // be read as one key.
    for (py::handle name : a["predictors"]) predictors.append(name);
    const bool band = py::bool_(a["include_CI"]);

    auto moved_frame = [&](py::object to_position) {
        py::object moved = rows.attr("copy")();
        // used turns a dense position back into the full category code. The complete category list
        // is kept, so encode_fun sees the same categories in the altered tables as in the
        // unaltered one.
        moved.attr("__setitem__")(feature, pd().attr("Categorical").attr("from_codes")(
                                               used[to_position], "categories"_a = categories, "ordered"_a = true));
        return moved;
    };
    auto encoded = [&](py::handle table) {
        py::list only;
        only.append(feature);
        py::object others = table.attr("drop")("columns"_a = only);
        // The join matches on the index, so the frame returned by encode_fun must keep the index
        // it was given. Selecting with a list hands it a one-column frame rather than a Series.
        return others.attr("join")(encode_fun(table[only]));
    };
    auto value_array = [&](py::handle coded, py::handle chosen) {
        // Choosing the columns by name restores the model's input order after the join put the
        // encoded ones last. The rows are picked by position afterwards, so the encoding has seen
        // the whole table.
        py::object picked = coded[predictors];
        if (!chosen.is_none()) picked = picked.attr("iloc")[chosen];
        return picked.attr("to_numpy")();
    };
    // Copies are needed because codes shares its memory with v.codes, which discrete_effect still
    // reads. Rows at the end of the order keep their own code in these arrays and are dropped when
    // v.up or v.down picks the rows.
    py::object up_codes = codes.attr("copy")(), down_codes = codes.attr("copy")();
    up_codes.attr("__setitem__")(v.up, py::object(codes[v.up]) + py::int_(1));
    down_codes.attr("__setitem__")(v.down, py::object(codes[v.down]) - py::int_(1));
    auto [y_hat, y_up, y_down] = steps::guarded(kCategoricalPredictError, [&] {
        F64 fitted = steps::predictions(predict_func, value_array(encoded(rows), py::none()));
        F64 up = steps::predictions(predict_func, value_array(encoded(moved_frame(up_codes)), v.up));
        F64 down = steps::predictions(predict_func, value_array(encoded(moved_frame(down_codes)), v.down));
        return std::tuple<F64, F64, F64>{fitted, up, down};
    });
    return discrete_effect(v, y_hat, y_up, y_down, groups, feature, band, band ? level(a["C"]) : 0.0);
}

}  // namespace

QV_MODULE(self_module.name) {
    m.doc("One-dimensional accumulated local effects of continuous, discrete and categorical features.");
    // order_groups has to be set here, since ordered_feature looks it up on this module when it
    // runs.
    for (const char* name : {"quantile_ied", "CI_estimate", "order_groups"}) m.set(name, qv::import_from(kLib, name));
    m.def("aleplot_1D_continuous", "X, predict_func, feature, grid_size=20, include_CI=True, C=0.95", continuous,
          "Accumulated local effect of a continuous feature over the intervals between its quantiles at i / "
          "grid_size: the mean prediction change across each interval, accumulated and centred by the rows' "
          "interval midpoints; with the Student-t band of each interval when include_CI. Rows missing the "
          "feature take no part. predict_func is called twice, on all rows (at once when the explainer calling it grants two calls).");
    m.def("aleplot_1D_discrete", "X, predict_func, feature, include_CI=True, C=0.95", discrete,
          "Accumulated local effect of a feature over its distinct values: each step measured on the rows of "
          "both its values, accumulated and centred by the values' shares. Rows missing the feature take no "
          "part. predict_func is called three times.");
    m.def("aleplot_1D_categorical", "X, predict_func, feature, encode_fun, predictors, include_CI=True, C=0.95",
          categorical,
          "Accumulated local effect of a categorical feature along its category order (an ordered categorical "
          "keeps its own; any other is turned into text on a copy of X and ordered by order_groups). Tables are "
          "encoded by encode_fun and predicted on the columns predictors; X itself is not changed.");
}

}  // namespace quorvel::testsuite::explain::ale_engine::_src::ALE_1D
