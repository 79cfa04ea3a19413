// Two-dimensional accumulated local effect of two continuous features: the
// pure interaction on a grid of quantile edges, first-order effects removed
// and the surface centred.
#include <string>
#include <vector>

#include "native/ale.hpp"
#include "prelude.hpp"
#include "quorvel/testsuite/explain/ale_engine/_src/ale_steps.hpp"

namespace quorvel::testsuite::explain::ale_engine::_src::ALE_2D {

namespace {

namespace steps = ale_steps;
using steps::F64;
using steps::I64;
using steps::np;
using steps::pd;

// Rows holding both features are placed in cells formed by the two features' edges, and the model
// predicts them at the four corners of their cell. The difference of differences between the
// corners cancels whatever each feature adds by itself, and a native routine turns these per-row
// values into the surface. Each feature has an Axis, built once and then only read, while the
// prediction tables are overwritten corner by corner. The rows are filtered for both features
// before either axis is built, so one row position means the same row in both.
constexpr const char* kModule = "quorvel.testsuite.explain.ale_engine._src.ALE_2D";

// One feature's side of the grid: its values, edges and interval codes.
struct Axis {
    // Kept to label the index or the columns of the resulting frame.
    py::object name;
    F64 values;
    std::vector<double> edges;
    // Code i places a row between edges[i] and edges[i + 1], so adding one to the code selects the
    // upper edge.
    py::array_t<std::int64_t> codes;
    // The same numbers as edges in a NumPy array, which can be indexed by a whole array of codes
    // at once.
    py::array_t<double> edge_values;
};

Axis axis_of(py::handle rows, py::handle name, py::handle grid_size) {
    Axis axis;
    axis.name = py::reinterpret_borrow<py::object>(name);
    axis.values = steps::doubles(rows[name]);
    axis.edges = steps::quantile_edges(axis.values, grid_size);
    // A single edge encloses no interval, so there would be no cell to measure.
    if (axis.edges.size() < 2)
        qv::raise(PyExc_Exception, "Feature " + std::string(py::repr(name)) +
                                       " takes a single value; a two-dimensional effect needs at least two distinct "
                                       "values in each feature.");
    axis.codes = steps::interval_codes(axis.values, axis.edges);
    axis.edge_values = steps::to_array(axis.edges);
    return axis;
}

// Predictions with both features moved to one corner of each row's cell
// (written into the working array): `upper0` / `upper1` pick the upper edge
// of the first / second feature.
void corner_table(py::handle working, const Axis& first, py::ssize_t at0, bool upper0, const Axis& second,
                  py::ssize_t at1, bool upper1) {
    // Adding one builds a new array and rebinds the local name, so the codes stored in the Axis
    // stay as they were for the other corners.
    py::object codes0 = first.codes, codes1 = second.codes;
    if (upper0) codes0 = codes0 + py::int_(1);
    if (upper1) codes1 = codes1 + py::int_(1);
    // Both feature columns are rewritten for each corner, so nothing from the previous corner
    // remains and one array can serve all four in turn.
    steps::set_column(working, at0, first.edge_values[codes0]);
    steps::set_column(working, at1, second.edge_values[codes1]);
}

// The corner is written and predicted in one step, so with a shared working array the calls must
// run one after another.
F64 corner(py::handle predict_func, py::handle working, const Axis& first, py::ssize_t at0, bool upper0,
           const Axis& second, py::ssize_t at1, bool upper1) {
    corner_table(working, first, at0, upper0, second, at1, upper1);
    F64 y = steps::predictions(predict_func, working);
    steps::require_rows(y, first.values.size());
    return y;
}

py::object second_order(qv::Args& a) {
    py::list features;
    // Gathered into a list so that another iterable of names, such as a tuple, still selects
    // columns rather than acting as a single pandas key.
    for (py::handle name : a["features"]) features.append(name);
    if (py::len(features) != 2)
        qv::raise(PyExc_ValueError, "features must name two columns; got " + std::string(py::repr(a["features"])) +
                                        ". Pass a list of two column names.");
    py::object rows = steps::rows_with_values(a["X"], features);
    if (py::len(rows) == 0)
        qv::raise(PyExc_ValueError, "No row of X holds both features " + std::string(py::repr(features)) +
                                        "; pass rows where they are present.");
    const Axis first = axis_of(rows, features[0], a["grid_size"]);
    const Axis second = axis_of(rows, features[1], a["grid_size"]);
    const py::ssize_t at0 = steps::column_position(rows, features[0]);
    const py::ssize_t at1 = steps::column_position(rows, features[1]);
    py::object predict_func = a["predict_func"];
    py::object values = steps::float_moved_values(rows);
    // A copy, so that values itself stays unaltered and can supply fresh tables for the other
    // corners.
    py::object working = values.attr("copy")();
    F64 y_11, y_12, y_21, y_22;
    if (steps::prediction_workers() > 1) {  // a table per corner, the corners at once
        std::vector<py::object> tables;
        // c counts through the corners with the first feature as the high digit: 0 is lower-lower,
        // 1 lower-upper, 2 upper-lower and 3 upper-upper. The results are unpacked below in the
        // same order, so the two must change together.
        for (int c = 0; c < 4; ++c) {
            // The first corner takes the working array that already exists, which leaves three
            // more copies to make.
            py::object table = c == 0 ? working : values.attr("copy")();
            corner_table(table, first, at0, c >= 2, second, at1, c % 2 == 1);
            tables.push_back(table);
        }
        std::vector<F64> y = steps::predictions_of(predict_func, tables);
        for (const F64& corner_y : y) steps::require_rows(corner_y, first.values.size());
        y_11 = y[0], y_12 = y[1], y_21 = y[2], y_22 = y[3];
    } else {
        y_11 = corner(predict_func, working, first, at0, false, second, at1, false);
        y_12 = corner(predict_func, working, first, at0, false, second, at1, true);
        y_21 = corner(predict_func, working, first, at0, true, second, at1, false);
        y_22 = corner(predict_func, working, first, at0, true, second, at1, true);
    }
    // Corner predictions 1, 2, 4, 7 for y_11, y_12, y_21, y_22 give (7 - 4) - (2 - 1) = 2. A model
    // that merely adds the two features' contributions gives 0, apart from rounding.
    const F64 delta = steps::doubles((py::object(y_22) - py::object(y_21)) - (py::object(y_12) - py::object(y_11)));

    // The native routine is given cell numbers that start at 1, so code 0 becomes cell 1 and the
    // last interval becomes k0 or k1.
    const I64 cells0 = I64::ensure(py::object(first.codes) + py::int_(1));
    const I64 cells1 = I64::ensure(py::object(second.codes) + py::int_(1));
    const std::size_t k0 = first.edges.size() - 1, k1 = second.edges.size() - 1;
    std::vector<double> grid;
    {
        // The block hands over plain pointers and sizes and creates no Python objects, so other
        // Python threads may run meanwhile. The arrays behind the pointers are held by local
        // variables until after the call.
        py::gil_scoped_release released;
        grid = qv::native::ale::second_order_grid(cells0.data(), cells1.data(), delta.data(),
                                                  static_cast<std::size_t>(delta.size()), first.edges.data(), k0,
                                                  second.edges.data(), k1, 0);
    }
    // The flat grid is read row by row, with the first feature changing slowest. Three edges by
    // four edges give k0 = 2, k1 = 3 and a frame of 3 rows and 4 columns holding 12 values.
    return pd().attr("DataFrame")(steps::to_array(grid).attr("reshape")(k0 + 1, k1 + 1),
                                  "index"_a = pd().attr("Index")(first.edge_values, "name"_a = first.name),
                                  "columns"_a = pd().attr("Index")(second.edge_values, "name"_a = second.name));
}

}  // namespace

QV_MODULE(kModule) {
    m.doc("Two-dimensional accumulated local effect of two continuous features.");
    m.set("quantile_ied", qv::import_from("quorvel.testsuite.explain.ale_engine._src.lib", "quantile_ied"));
    // The default of 40 matters to those who call this function directly; ale passes its own
    // grid_size, which is 20 unless its caller chooses another.
    m.def("aleplot_2D_continuous", "X, predict_func, features, grid_size=40", second_order,
          "Second-order accumulated local effect of two continuous features on the grid of their quantile edges "
          "at i / grid_size: the cells' mean second differences (an empty cell takes the nearest occupied "
          "cell's, by range-scaled midpoints), accumulated, both first-order effects removed and the surface "
          "centred by the cells' rows. Rows missing either feature take no part. Returns a frame indexed by the "
          "first feature's edges with the second's as columns; predict_func is called four times (as many at once "
          "as the explainer calling it grants).");
}

}  // namespace quorvel::testsuite::explain::ale_engine::_src::ALE_2D
