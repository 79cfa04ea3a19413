// Text styles of a title's main text and sub text.
#include "prelude.hpp"

#include "vistrel/plot/src/entries.hpp"

namespace vistrel::plot::src::component::style {

namespace e = vistrel::plot::src::entries;

// Registers two flat text styles, one for a title's main text and one for its sub text. They are
// separate classes without a common base, so a change to a shared field must be made in both.
QV_MODULE("vistrel.plot.src.component.style") {
    // Has no align or verticalAlign, which SubTextStyle does accept.
    e::define(m, {.name = "TextStyle",
                  .doc = "Text style of a title's main text.",
                  .params = "color='#333', fontStyle='normal', fontWeight='bolder', fontFamily='sans-serif', "
                            "fontSize=18, lineHeight=None, width=None, height=None, textBorderColor=None, "
                            "textBorderWidth=None, textBorderType='solid', textBorderDashOffset=None, "
                            "textShadowColor='transparent', textShadowBlur=None, textShadowOffsetX=None, "
                            "textShadowOffsetY=None, overflow='none', ellipsis='...'",
                  .form = e::Form::Flat});
    // Because of the two extra alignment fields, the sixth positional argument is align here but
    // lineHeight in TextStyle, so keywords are the clearer way to call either.
    e::define(m, {.name = "SubTextStyle",
                  .doc = "Text style of a title's sub text.",
                  .params = "color='#aaa', fontStyle='normal', fontWeight='normal', fontFamily='sans-serif', "
                            "fontSize=12, align=None, verticalAlign=None, lineHeight=None, width=None, "
                            "height=None, textBorderColor=None, textBorderWidth=None, textBorderType='solid', "
                            "textBorderDashOffset=None, textShadowColor='transparent', textShadowBlur=None, "
                            "textShadowOffsetX=None, textShadowOffsetY=None, overflow='none', ellipsis='...'",
                  .form = e::Form::Flat});
}

}  // namespace vistrel::plot::src::component::style
