// The dashboard's style sheet: one fixed <style> fragment, wrapped in a
// notebook HTML object by load_css and shown in the running cell by
// apply_css. Once shown, its rules apply to the whole notebook page.
#include "prelude.hpp"

namespace quorvel::dashboard::panels::css {

constexpr qv::ThisModule self_module{"quorvel.dashboard.panels.css"};

namespace {

// Fifteen rules, in this order; ".selected" marks the selected row of the
// row-selectable table, ".v-input--radio-group__input" lays radio buttons
// side by side, and the four transitions of ".card" are vendor fallbacks.
const char* const kStyleSheet = R"tpl(<style>
.title {
    height: 10px;
    padding: 0px;
}
.hidden {
    overflow: hidden;
}
.height-space {
    height: 10px;
}
.width-space {
    width: 20px;
}
.v-snack__wrapper {
    min-width: 20% !important;
}
.input-card {
    margin-bottom: 10px;
    overflow: hidden;
}
.textinput {
    width: 180px;
    text-align: center;
}
.btn {
    margin: 10px;
}
.setting-btn {
    width: 50px;
    height: 50px;
    padding: 10px;
}
.select {
    width: 200px;
}
.progress {
    overflow: hidden;
}
.vuetify-styles {
    overflow: hidden !important;
}
.selected {
    background-color: #bbb;
}
.card {
    position: relative;
    margin: 0.5rem 0.1rem 1rem 0.2rem;
    background-color: #fff;
    -webkit-transition: -webkit-box-shadow .25s;
    transition: -webkit-box-shadow .25s;
    transition: box-shadow .25s;
    transition: box-shadow .25s, -webkit-box-shadow .25s;
    border-radius: 2px;
    box-shadow: 0 2px 2px 0 rgb(0 0 0 / 14%), 0 3px 1px -2px rgb(0 0 0 / 12%), 0 1px 5px 0 rgb(0 0 0 / 20%);
    padding: 24px;
    color: white;
    overflow: hidden;
}
.v-input--radio-group__input {
    flex-direction: row !important;
}
</style>)tpl";

}  // namespace

QV_MODULE(self_module.name) {
    m.doc("The dashboard's style sheet and the two operations that show it in a notebook.");
    m.bind_from("IPython.display", "HTML");
    m.bind_from("IPython.display", "display");
    m.def(
        "load_css", "", [](qv::Args&) { return self_module().attr("HTML")(py::str(kStyleSheet)); },
        "A new notebook HTML object holding the dashboard's style sheet; shows nothing.");
    m.def(
        "apply_css", "", [](qv::Args&) { self_module().attr("display")(self_module().attr("load_css")()); },
        "Shows the dashboard's style sheet in the running cell's output.");
}

}  // namespace quorvel::dashboard::panels::css
