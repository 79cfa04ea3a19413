// The heat map: a numeric matrix drawn as coloured cells, optionally
// reordered by hierarchical clustering of its rows.
#include "prelude.hpp"

#include <cmath>
#include <string>

#include "vistrel/plot/charts/builders.hpp"

namespace vistrel::plot::charts::heatmapplot {

namespace b = vistrel::plot::charts::builders;
using b::np;
using b::Takes;

namespace {

// data is not required to be finite: NaN marks a missing cell, and only clustering refuses it.
// extent must hold exactly four finite numbers.
const b::ArgumentRules kArguments{
    "heatmap",
    "cell",
    {
        {.name = "data", .takes = Takes::Matrix, .numbers = true},
        {.name = "map_min", .takes = Takes::Number, .optional = true},
        {.name = "map_max", .takes = Takes::Number, .optional = true},
        {.name = "extent", .takes = Takes::Sequence, .numbers = true, .finite = true, .size = 4},
        {.name = "row_names", .takes = Takes::Sequence},
        {.name = "col_names", .takes = Takes::Sequence},
        {.name = "visualmap_type", .takes = Takes::Choice, .choices = {"continuous", "piecewise"}},
    }};

// Clustering orders the rows by their distances and applies the same order
// to the columns and to both name lists.
void check_clustering(py::handle data, py::handle row_names, py::handle col_names) {
    py::tuple shape = data.attr("shape");
    const py::ssize_t rows = shape[0].cast<py::ssize_t>();
    // A single row has no other row to be measured against.
    if (rows < 2)
        b::refuse(PyExc_ValueError, "heatmap",
                  "clustermap orders the rows by their distances and needs at least 2 rows; data has " +
                      std::to_string(rows) + ". Pass clustermap=False.");
    // The cast comes first because isfinite does not accept an array of generic objects, which
    // data can still be here.
    if (!b::truthy(np().attr("isfinite")(data.attr("astype")("float64")).attr("all")()))
        b::refuse(PyExc_ValueError, "heatmap",
                  "clustermap needs finite values to measure distances between rows, and data holds NaN or infinite "
                  "values; fill them in, or pass clustermap=False.");
    const std::string of = "data has " + std::to_string(rows) + " rows";
    // Both lists are held against the row count, as the order has one index per row and the
    // highest index is rows - 1.
    b::require_at_least("heatmap", "row_names", row_names, rows, of, "row (clustermap reorders them)");
    b::require_at_least("heatmap", "col_names", col_names, rows, of, "row (clustermap reorders them)");
}

// Settles the colour range, optionally reorders the matrix, and then flattens it into cells for a
// single HeatmapSeries.
py::object heatmap(qv::Args& a) {
    b::check_arguments(kArguments, a);
    py::object numpy = np();
    py::list inputs;
    inputs.append(a["data"]);
    py::object data = b::chart_utils("check_input")(inputs);
    // A matrix of generic objects (a list holding None) keeps its numbers as
    // they are, with NaN for each missing one.
    if (std::string(py::str(data.attr("dtype").attr("kind"))) == "O")
        data = numpy.attr("where")(qv::import_from("pandas", "isna")(data), numpy.attr("nan"), data);
    // Compared only when the caller gives both ends; equal ends pass.
    if (!a.is_none("map_min") && !a.is_none("map_max") && a["map_min"] > a["map_max"])
        b::refuse(PyExc_ValueError, "heatmap",
                  "map_min (" + b::shown(a["map_min"]) + ") is greater than map_max (" + b::shown(a["map_max"]) +
                      "); pass the lower end of the colour scale as map_min.");

    // The colour range comes from the matrix as given, the upper end first;
    // a matrix with no number in it (every cell missing) spans NaN to NaN.
    py::object map_max = a["map_max"], map_min = a["map_min"];
    // all() is also true for an array with no elements, so the size test keeps an empty matrix out
    // of the all-missing case.
    const bool no_number = py::int_(data.attr("size")).cast<long long>() > 0 &&
                           b::truthy(qv::import_from("pandas", "isna")(data).attr("all")());
    // nanmax and nanmin skip missing cells: [[1, NaN], [4, 2]] spans 1 to 4. An end given by the
    // caller is kept, and the other is still computed.
    if (map_max.is_none()) map_max = no_number ? py::float_(std::nan("")) : b::plain(numpy.attr("nanmax")(data));
    if (map_min.is_none()) map_min = no_number ? py::float_(std::nan("")) : b::plain(numpy.attr("nanmin")(data));

    py::object sorted_idx = py::none();
    if (b::truthy(a["clustermap"])) {
        // Has to run before the clustering, which needs finite distances between at least two
        // rows.
        check_clustering(data, a["row_names"], a["col_names"]);
        py::object order =
            qv::import_from("vistrel.calculation.utils", "hierarchical_heatmap")(data.attr("astype")("float64"));
        // Plain Python integers go to the series, while the intp array made from them does the
        // indexing.
        sorted_idx = numpy.attr("asarray")(order).attr("astype")("int64").attr("tolist")();
        py::object idx = numpy.attr("asarray")(sorted_idx, "dtype"_a = "intp");
        // Rows first, then columns, with the same indices: for order [2, 0, 1] the first cell
        // shows the old element (2, 2). One step with data[idx, idx] would pair the indices and
        // return just three elements. Indexing with an array copies, so the caller's matrix stays
        // as it was.
        data = data[idx];
        data = data[py::make_tuple(py::slice(py::none(), py::none(), py::none()), idx)];
    }

    // Cells [i, j, value] in row-major order, values as plain numbers.
    py::list rows = data.attr("tolist")();
    const py::ssize_t n_rows = static_cast<py::ssize_t>(py::len(rows));
    // [[5, 6], [7, 8]] becomes [0, 0, 5], [0, 1, 6], [1, 0, 7], [1, 1, 8]. After clustering, i and
    // j count positions in the reordered matrix and not the caller's rows.
    py::list cells;
    for (py::ssize_t i = 0; i < n_rows; ++i) {
        py::list row = rows[i];
        const py::ssize_t n_cols = static_cast<py::ssize_t>(py::len(row));
        for (py::ssize_t j = 0; j < n_cols; ++j) {
            py::list cell;
            cell.append(py::int_(i));
            cell.append(py::int_(j));
            cell.append(row[j]);
            cells.append(cell);
        }
    }

    py::dict label;
    label["show"] = a["show_label"];
    label["fontSize"] = 12;
    py::dict kw;
    kw["name_"] = "heatmap";
    kw["data"] = cells;
    kw["colsize"] = 1;
    kw["label"] = label;
    // The names go over in the caller's order; the reordering travels separately as
    // hierarchical_sorted_idx, which is None without clustering.
    kw["row_names"] = a["row_names"];
    kw["col_names"] = a["col_names"];
    kw["visualmap_type"] = a["visualmap_type"];
    kw["extent"] = a["extent"];
    kw["map_range"] = py::make_tuple(map_min, map_max);
    kw["hierarchical_sorted_idx"] = sorted_idx;
    py::list series;
    series.append(b::call_kw(b::series_class("HeatmapSeries"), kw));
    return b::figure_class()("series"_a = series);
}

}  // namespace

QV_MODULE("vistrel.plot.charts.heatmapplot") {
    // map_min and map_max default to None, which is what makes heatmap take them from the data,
    // each on its own.
    m.def("heatmap",
          "data: Union[list, np.ndarray], map_min: Union[int, float] = None, map_max: Union[int, float] = None, "
          "extent: list = None, show_label: bool = False, clustermap=False, row_names: list = None, "
          "col_names: list = None, visualmap_type='continuous' -> Figure",
          heatmap,
          R"(Heatmap

Parameters
----------
data : Union[list, np.ndarray]
    The matrix: a two-dimensional numpy array or a list of equal-length
    rows. Row i is drawn at x position i, column j at y position j.
map_min : Union[int, float]
    Lower end of the colour scale; None takes the smallest element.
map_max : Union[int, float]
    Upper end of the colour scale; None takes the largest element.
extent : list
    [x_start, x_end, y_start, y_end]: label the axes with evenly spaced
    values instead of names.
show_label : bool
    Write each cell's value on the cell.
clustermap : bool
    Reorder rows and columns by hierarchical clustering of the rows.
row_names : list
    One name per matrix row, shown along the x axis.
col_names : list
    One name per matrix column, shown along the y axis.
visualmap_type : str
    "continuous" or "piecewise".

Returns
-------
Figure
)");
}

}  // namespace vistrel::plot::charts::heatmapplot
