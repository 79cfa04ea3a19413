// A polyline in the 3-D Cartesian box of a 3-D figure.
#include "prelude.hpp"

#include "vistrel/plot/src/series/kinds.hpp"

namespace vistrel::plot::src::series::line3dseries {

namespace s = vistrel::plot::src::series;

namespace {

// The "data" key is present but None, so the entry carries the axis type and no labels.
py::dict typed(bool category) {
    py::dict out;
    out["axis_type"] = category ? "category" : "value";
    out["data"] = py::none();
    return out;
}

}  // namespace

// Registers the 3-D line kind, whose axis rule gathers the "value" list of each item into one
// table and derives an axis type from each column. The parameters are written out in full here
// instead of being taken from base_params.
QV_MODULE("vistrel.plot.src.series.line3dseries") {
    s::define_kind(m,
                   {.name = "Line3DSeries",
                    .doc = "A polyline in 3-D: items {'value': [x, y, z]}; it tells the figure the type of each axis "
                           "only.",
                    .params = "type_='line3D', id_=None, name_=None, coordinateSystem='cartesian3D', grid3DIndex=None, "
                              "lineStyle=None, data=None, zlevel=-10, silent=None, animation=True, "
                              "animationDurationUpdate=500, animationEasingUpdate='cubicOut', color=None",
                    .order = "grid3DIndex, coordinateSystem",
                    .get_axis = [](qv::Args& a) -> py::object {
                        py::list points;
                        for (auto item : a.self().attr("data")) points.append(item[py::str("value")]);
                        // An object table keeps each coordinate as its own Python value, so text
                        // in one column does not turn the others into text; column then infers a
                        // type for each one separately.
                        py::object table = s::object_table(points);
                        py::dict info;
                        info["x"] = typed(!s::numeric(s::column(table, 0)));
                        info["y"] = typed(!s::numeric(s::column(table, 1)));
                        // The z axis is judged by element type, not by conversion: the strings "1"
                        // and "2" make a value axis on x or y but a category axis on z. Rows
                        // without exactly three columns give no z entry.
                        if (s::ncols(table) == 3) info["z"] = typed(s::text_dtype(s::column(table, 2)));
                        return info;
                    }});
}

}  // namespace vistrel::plot::src::series::line3dseries
