// The 3-D surface chart: a matrix of surface points (x, y, z rows) as one
// surface series of a 3-D figure.
#include "prelude.hpp"

#include "vistrel/plot/charts/builders.hpp"

namespace vistrel::plot::charts::surface3Dplot {

namespace {

namespace b = vistrel::plot::charts::builders;

constexpr const char* kDoc = R"(3-D surface from a matrix of surface points.

Parameters
----------
data : np.ndarray or list
    One row per surface point, the columns being x, y and z.
silent : bool, default False
    Whether the surface ignores the mouse; the figure is shown either way.

Returns
-------
Figure3D
)";

py::object surface3Dplot(qv::Args& a) {
    py::list inputs;
    inputs.append(a["data"]);
    py::object data = b::chart_utils("check_input")(inputs);
    py::object surface = b::series_class("Surface3DSeries")("name_"_a = "surface", "data"_a = data.attr("tolist")(),
                                                            "silent"_a = a["silent"]);
    py::list series;
    series.append(surface);
    return b::figure_class("Figure3D")("series"_a = series);
}

}  // namespace

QV_MODULE("vistrel.plot.charts.surface3Dplot") {
    m.def("surface3Dplot", "data: Union[np.ndarray, list], silent: bool = False -> Figure3D", surface3Dplot, kDoc);
}

}  // namespace vistrel::plot::charts::surface3Dplot
