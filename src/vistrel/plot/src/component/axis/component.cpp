// The parts of one axis: its line, ticks, split lines and bands (each with
// one nested style), its labels and its pointer.
#include "prelude.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/param_list.hpp"
#include "vistrel/plot/src/entries.hpp"

namespace vistrel::plot::src::component::axis::component {

namespace e = vistrel::plot::src::entries;

namespace {

// Registers the parts that an Axis is built from. Parts that nest a style pair a parameter with
// the name of a style class and use the NestedStyle form. The two label classes instead derive
// from NameTextStyle: their own few options go through the order list, and an after hook passes
// the text fields to the base constructor. AxisLabel passes them by position and AxisPointerLabel
// by keyword, so the field tables here, the parameter texts and the signature of NameTextStyle
// must change together.
const std::vector<e::Named> kLine = {{"lineStyle", "LineStyle"}};

// The text style fields that the label classes hand to NameTextStyle.
const char* const kLabelStyle[] = {
    "color",           "fontStyle",       "fontWeight",        "fontFamily",        "fontsize",
    "align",           "verticalAlign",   "lineHeight",        "backgroundColor",   "borderColor",
    "borderWidth",     "borderType",      "borderDashOffset",  "borderRadius",      "padding",
    "shadowColor",     "shadowBlur",      "shadowOffsetX",     "shadowOffsetY",     "width",
    "height",          "textBorderColor", "textBorderWidth",   "textBorderType",    "textBorderDashOffset",
    "textShadowColor", "textShadowBlur",  "textShadowOffsetX", "textShadowOffsetY", "overflow",
    "ellipsis"};

// Holds 26 fields against the 31 in kLabelStyle: align, verticalAlign, borderType,
// borderDashOffset and borderRadius are not parameters of the pointer label, so NameTextStyle
// fills them with its own defaults. This table is used by keyword, so its order does not have to
// follow the base signature.
const char* const kPointerLabelStyle[] = {
    "color",           "fontStyle",       "fontWeight",        "fontFamily",        "fontsize",
    "lineHeight",      "backgroundColor", "borderColor",       "borderWidth",       "padding",
    "shadowColor",     "shadowBlur",      "shadowOffsetX",     "shadowOffsetY",     "width",
    "height",          "textBorderColor", "textBorderWidth",   "textBorderType",    "textBorderDashOffset",
    "textShadowColor", "textShadowBlur",  "textShadowOffsetX", "textShadowOffsetY", "overflow",
    "ellipsis"};

// Kept as one constant because it is read twice, once by define for the signature and once by
// positions. Both must see the same text, or the computed positions would point at the wrong
// arguments.
constexpr const char* kAxisLabelParams =
    "show=True, interval='auto', inside=None, rotate=None, margin=8, formatter=None, "
    "formatter_func=None, showMinLabel: bool = None, showMaxLabel: bool = None, "
    "hideOverlap: bool = None, color=None, fontStyle: str = 'normal', "
    "fontWeight: str = 'normal', fontFamily='sans-serif', fontsize=12, align=None, "
    "verticalAlign=None, lineHeight=None, backgroundColor='transparent', "
    "borderColor=None, borderWidth=None, borderType='solid', borderDashOffset=None, "
    "borderRadius=None, padding=None, shadowColor='transparent', shadowBlur=None, "
    "shadowOffsetX=None, shadowOffsetY=None, width=None, height=None, "
    "textBorderColor=None, textBorderWidth=None, textBorderType='solid', "
    "textBorderDashOffset=None, textShadowColor='transparent', textShadowBlur=None, "
    "textShadowOffsetX=None, textShadowOffsetY=None, overflow='none', ellipsis='...'";

// The position among a constructor's bound arguments (0 is self) of each
// of `names` in its parameter list `params`: read by position, the style
// fields cost no search of the parameter names per record.
template <std::size_t N>
std::vector<std::size_t> positions(const char* params, const char* const (&names)[N]) {
    std::vector<std::size_t> out;
    const auto spec = qv::sig::parse(params);
    for (const char* name : names) {
        // Zero serves as "not found", which is possible because position 0 is self and a real
        // parameter gets i + 1. In kAxisLabelParams, show is 1 and color, the eleventh parameter,
        // is 11.
        std::size_t found = 0;
        for (std::size_t i = 0; i < spec.params.size(); ++i)
            if (spec.params[i].name == name) found = i + 1;
        // The lookup runs while the module is being set up, so a field name that is missing from
        // the parameter text stops the import there instead of upsetting a later constructor call.
        if (found == 0) throw std::invalid_argument(std::string("no parameter ") + name);
        out.push_back(found);
    }
    return out;
}

}  // namespace

QV_MODULE("vistrel.plot.src.component.axis.component") {
    // Fetched before the label classes are defined, since both need the finished class object in
    // their bases tuple.
    py::object name_text_style = qv::import_from("vistrel.plot.src.component.axis.style", "NameTextStyle");

    // kLine is shared by the five classes that nest just a lineStyle, so a change to it reaches
    // the axis line, both kinds of tick and both kinds of split line.
    e::define(m, {.name = "AxisLine",
                  .doc = "The axis line.",
                  .params = "show=True, onZero=True, onZeroAxisIndex=None, symbol='none', symbolSize=[10, 15], "
                            "symbolOffset=[0, 0], lineStyle=None",
                  .form = e::Form::NestedStyle,
                  .named = kLine});
    e::define(m, {.name = "AxisTick",
                  .doc = "The major ticks of an axis.",
                  .params = "show=True, alignWithLabel=None, interval='auto', inside=None, length=5, lineStyle=None",
                  .form = e::Form::NestedStyle,
                  .named = kLine});
    // Here show defaults to None, not to True as in AxisTick, so minor ticks are not asked for
    // unless the caller does so.
    e::define(m, {.name = "MinorTick",
                  .doc = "The minor ticks between two major ticks.",
                  .params = "show=None, splitNumber=5, length=3, lineStyle=None",
                  .form = e::Form::NestedStyle,
                  .named = kLine});
    e::define(m, {.name = "SplitLine",
                  .doc = "The split lines of an axis across the plot.",
                  .params = "show=True, interval='auto', lineStyle=None",
                  .form = e::Form::NestedStyle,
                  .named = kLine});
    e::define(m, {.name = "MinorSplitLine",
                  .doc = "The minor split lines of an axis.",
                  .params = "show=None, lineStyle=None",
                  .form = e::Form::NestedStyle,
                  .named = kLine});
    // The only part whose nested style is an AreaStyle, so it cannot use kLine.
    e::define(m, {.name = "SplitArea",
                  .doc = "The alternating split bands of an axis.",
                  .params = "show=None, interval='auto', areaStyle=None",
                  .form = e::Form::NestedStyle,
                  .named = {{"areaStyle", "AreaStyle"}}});

    // The 41 parameters split in two: the ten in the order list are stored by this class, and the
    // other 31, from color to ellipsis, go to the base. Every text field is handed over, so the
    // defaults given here win over those of NameTextStyle: color=None is passed as None and the
    // base's '#747475' is not used.
    e::define(m, {.name = "AxisLabel",
                  .doc = "The tick labels of an axis, with their text style held flat.",
                  .params = kAxisLabelParams,
                  .order = "show, interval, inside, rotate, margin, formatter, formatter_func, showMinLabel, "
                           "showMaxLabel, hideOverlap",
                  .form = e::Form::Flat,
                  // The text style goes through the base constructor, by position,
                  // handed over as the bound arguments themselves.
                  .after =
                      [style_at = positions(kAxisLabelParams, kLabelStyle),
                       init = qv::interned("__init__")](qv::Args& a) {
                          // A raw array of borrowed pointers: it takes no references and relies on
                          // the bound arguments staying alive through the call. Its size matches
                          // style_at, because positions returns one entry per name in kLabelStyle
                          // or throws.
                          PyObject* style[std::size(kLabelStyle)];
                          // The slots follow kLabelStyle, whose order must equal the parameter
                          // order of NameTextStyle. That is also how fontsize reaches fontSize
                          // without a rename: both are fifth.
                          for (std::size_t i = 0; i < style_at.size(); ++i) style[i] = a[style_at[i]].ptr();
                          py::object base_init = a.super().attr(init);
                          // Self is not in the array because base_init is already bound to it. The
                          // null last argument means that no keywords are passed. The call returns
                          // a new reference, which has to be released even though __init__ gives
                          // back nothing useful.
                          qv::steal_checked(PyObject_Vectorcall(base_init.ptr(), style, style_at.size(), nullptr));
                      },
                  .bases = py::make_tuple(name_text_style)});

    // Four options are stored through the order list and the remaining 26 parameters reach the
    // base constructor through the hook below.
    e::define(m, {.name = "AxisPointerLabel",
                  .doc = "The label that an axis pointer shows, with its text style held flat.",
                  .params = "show=None, precision='auto', margin=3, formatter=None, color=None, "
                            "fontStyle: str = 'normal', fontWeight: str = 'normal', fontFamily='sans-serif', "
                            "fontsize=12, lineHeight=None, backgroundColor='transparent', borderColor=None, "
                            "borderWidth=None, padding=None, shadowColor='transparent', shadowBlur=None, "
                            "shadowOffsetX=None, shadowOffsetY=None, width=None, height=None, "
                            "textBorderColor=None, textBorderWidth=None, textBorderType='solid', "
                            "textBorderDashOffset=None, textShadowColor='transparent', textShadowBlur=None, "
                            "textShadowOffsetX=None, textShadowOffsetY=None, overflow='none', ellipsis='...'",
                  .order = "show, precision, margin, formatter",
                  .form = e::Form::Flat,
                  // The text style goes through the base constructor, by keyword.
                  .after =
                      [](qv::Args& a) {
                          py::dict style;
                          // The parameter here is spelled fontsize but the base expects fontSize,
                          // and a keyword call matches by exact name, so this one key is changed.
                          // For example, fontsize=14 arrives at the base as fontSize=14.
                          for (const char* p : kPointerLabelStyle)
                              style[std::string_view(p) == "fontsize" ? "fontSize" : p] = a[p];
                          a.super().attr("__init__")(**style);
                      },
                  .bases = py::make_tuple(name_text_style)});

    // Nests three blocks of different classes. AxisPointerLabel comes from this module, while
    // LineStyle and ShadowStyle are defined in the style module. Unlike Axis, which keeps the name
    // type_ until output, this class stores the option as type from the start.
    e::define(m,
              {.name = "AxisPointer",
               .doc = "The line or shadow that follows the cursor along an axis.",
               .params = "show=True, type_='line', snap=None, z=None, label=None, lineStyle=None, "
                         "shadowStyle=None, value=None, status=None",
               .stored_as = {{"type_", "type"}},
               .form = e::Form::NestedStyle,
               .named = {{"label", "AxisPointerLabel"}, {"lineStyle", "LineStyle"}, {"shadowStyle", "ShadowStyle"}}});
}

}  // namespace vistrel::plot::src::component::axis::component
