// Drawing styles nested by the axis and its parts: name text, line, area
// and shadow. All four emit their set entries flat.
#include "prelude.hpp"

#include "vistrel/plot/src/entries.hpp"

namespace vistrel::plot::src::component::axis::style {

namespace e = vistrel::plot::src::entries;

// Registers four flat style classes that hold plain drawing options and nest nothing further.
// LineStyle, AreaStyle and ShadowStyle are named as nested styles by the axis parts, while
// NameTextStyle also serves as a base class whose constructor the labels call.
QV_MODULE("vistrel.plot.src.component.axis.style") {
    // The parameter order is a contract: AxisLabel passes all 31 values by position, so inserting
    // or moving one here would shift the values after it into wrong fields unless kLabelStyle
    // changes too. The names matter as well, since AxisPointerLabel passes its fields by keyword.
    e::define(m, {.name = "NameTextStyle",
                  .doc = "Text style of an axis name; also the base of the axis label and pointer label.",
                  .params = "color='#747475', fontStyle='normal', fontWeight='normal', fontFamily='sans-serif', "
                            "fontSize=12, align=None, verticalAlign=None, lineHeight=None, backgroundColor='', "
                            "borderColor=None, borderWidth=None, borderType='solid', borderDashOffset=None, "
                            "borderRadius=None, padding=None, shadowColor='transparent', shadowBlur=None, "
                            "shadowOffsetX=None, shadowOffsetY=None, width=None, height=None, "
                            "textBorderColor=None, textBorderWidth=None, textBorderType='solid', "
                            "textBorderDashOffset=None, textShadowColor='transparent', textShadowBlur=None, "
                            "textShadowOffsetX=None, textShadowOffsetY=None, overflow='none', ellipsis='...'",
                  .form = e::Form::Flat});
    // One set of defaults serves ticks, axis lines, split lines and the pointer, so changing a
    // value here alters all of them.
    e::define(m, {.name = "LineStyle",
                  .doc = "Line style of an axis line, tick, split line or pointer.",
                  .params = "color='#333', width=1, type='solid', dashOffset=None, cap='butt', join='bevel', "
                            "miterLimit=10, shadowBlur=None, shadowColor=None, shadowOffsetX=None, "
                            "shadowOffsetY=None, opacity=None",
                  .form = e::Form::Flat});
    // The default color is a list of two fills, one for each of the alternating bands.
    e::define(m, {.name = "AreaStyle",
                  .doc = "Fill style of the split bands of an axis.",
                  .params = "color=['rgba(250,250,250,0.3)', 'rgba(200,200,200,0.3)'], shadowBlur=None, "
                            "shadowColor=None, shadowOffsetX=None, shadowOffsetY=None, opacity=None",
                  .form = e::Form::Flat});
    // Takes the same fields as AreaStyle, but its default color is a single text because a pointer
    // casts just one shadow.
    e::define(m, {.name = "ShadowStyle",
                  .doc = "Shadow style of an axis pointer.",
                  .params = "color='rgba(150,150,150,0.3)', shadowBlur=None, shadowColor=None, "
                            "shadowOffsetX=None, shadowOffsetY=None, opacity=None",
                  .form = e::Form::Flat});
}

}  // namespace vistrel::plot::src::component::axis::style
