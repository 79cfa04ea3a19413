// A surface in the 3-D Cartesian box of a 3-D figure, from rows of points
// or from an equation the chart library evaluates.
#include "prelude.hpp"

#include "vistrel/plot/src/series/kinds.hpp"

namespace vistrel::plot::src::series::surface3dseries {

namespace s = vistrel::plot::src::series;

namespace {

// Describes the 3-D surface kind to define_kind and builds its axis records from the rows in data.
// The get_axis hook picks columns out of the table, decides for each whether it is categorical,
// and leaves the building of the record to the helper entry. That decision is made by the caller
// because z is judged by a different test from x and y.
py::dict entry(py::handle col, bool category) {
    py::dict out;
    if (category) {
        out["axis_type"] = "category";
        out["data"] = s::distinct(col);
    } else {
        out["axis_type"] = "value";
        // None leaves the number of decimals open, where the scatter kinds pass a fixed 4.
        out["lim"] = s::auto_lim(col, py::none());
    }
    return out;
}

}  // namespace

QV_MODULE("vistrel.plot.src.series.surface3dseries") {
    s::define_kind(
        m, {.name = "Surface3DSeries",
            .doc = "A surface in 3-D: rows [x, y, z] in data, or an equation or parametric equation.",
            .params = "type_='surface', id_=None, name_=None, coordinateSystem='cartesian3D', grid3DIndex=None, "
                      "parametric=None, wireframe=None, equation=None, parametricEquation=None, itemStyle=None, "
                      "data=None, shading=None, realisticMaterial=None, lambertMaterial=None, "
                      "colorMaterial=None, zlevel=-10, silent=None, animation=True, animationDurationUpdate=500, "
                      "animationEasingUpdate='cubicOut'",
            .order = "grid3DIndex, coordinateSystem, parametric, wireframe, equation, parametricEquation, "
                     "itemStyle, data, shading, realisticMaterial, lambertMaterial, colorMaterial, "
                     "animationDurationUpdate, animationEasingUpdate",
            .get_axis = [](qv::Args& a) -> py::object {
                // The rows themselves form the table; unlike the scatter kinds, there is no
                // "value" entry to unpack.
                py::object table = s::object_table(a.self().attr("data"));
                py::dict info;
                py::object x = s::column(table, 0);
                info["x"] = entry(x, !s::numeric(x));
                py::object y = s::column(table, 1);
                info["y"] = entry(y, !s::numeric(y));
                // Rows of two columns give no z record at all, instead of an empty one.
                if (s::ncols(table) > 2) {
                    py::object z = s::column(table, 2);
                    // x and y become categories whenever they are not numeric, but z only when its
                    // element type is text. Using one test for all three would change how a z
                    // column that is neither numeric nor text is treated.
                    info["z"] = entry(z, s::text_dtype(z));
                }
                return info;
            }});
}

}  // namespace vistrel::plot::src::series::surface3dseries
