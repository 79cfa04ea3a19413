// PanelContainerWidget: one card framing a whole panel, a left drawer with
// logo, title, optional data-set selector, menu and settings entry, and a
// scrolling area beside it that hosts one child widget.
#include "prelude.hpp"
#include "quorvel/dashboard/custom_widgets/kit.hpp"

namespace quorvel::dashboard::custom_widgets::container {

// Defines one Vue-templated widget class when the module is loaded. Synced attributes carry the
// panel's state to the browser, where the template draws the drawer and hosts the child widget.
// User actions come back through the two vue_ methods, which pass them to handlers held on the
// widget, so the class itself decides nothing about data sets or tabs. An owner fills in the
// menus, data sets and child widget and sets the handlers before the user can act.
constexpr qv::ThisModule self_module{"quorvel.dashboard.custom_widgets.container"};

namespace {

// The drawer is positioned absolutely and takes no room in the layout, so the 21% left margin of
// the scrolling area must equal the drawer's 21% width, or the two overlap or leave a gap.
// navigator_height sizes both the card and that area; the area's inline style takes it as it
// stands, so the text needs a CSS unit, as in "600px". Each menus record must supply icon and
// text.
const char* const kContainerTemplate = R"tpl(<template>
  <v-card :height="navigator_height" style="margin: 0px 1px 1px 1px;" class="m-1" color="#F4F4F4">
    <v-navigation-drawer absolute permanent left width="21%">
      <template v-slot:prepend>
        <v-list-item>
          <v-list-item-avatar>
            <jupyter-widget :widget="logo_widget"></jupyter-widget>
          </v-list-item-avatar>
          <v-list-item-content>
            <v-list-item-title>{{ title }}</v-list-item-title>
          </v-list-item-content>
        </v-list-item>
      </template>
      <v-divider></v-divider>
      <div v-if="show_dataset_selection">
        <v-container class="pb-0">
          <v-subheader class="pl-0" style="height: 30px;">Dataset</v-subheader>
          <v-select
              :items="datasets"
              v-model="selected_dataset"
              label="Select Dataset"
              :disabled="disable_dataset_selection"
              outlined
              dense
              class="m-0"
              @change="select_dataset(selected_dataset)"
          ></v-select>
        </v-container>
      </div>
      <div v-if="menus.length">
        <v-divider></v-divider>
        <v-list dense>
          <v-list-item-group v-model="active_menu" active-class color="primary">
            <v-list-item v-for="(menu, idx) in menus" :key="idx" link @click="click_menu(idx)">
              <v-list-item-icon>
                <v-icon>{{ menu.icon }}</v-icon>
              </v-list-item-icon>
              <v-list-item-content>
                <v-list-item-title>{{ menu.text }}</v-list-item-title>
              </v-list-item-content>
            </v-list-item>
          </v-list-item-group>
        </v-list>
      </div>
      <div v-if="settings.length">
        <v-divider></v-divider>
        <v-list dense>
          <v-list-item link>
            <v-list-item-icon>
              <v-icon>mdi-check</v-icon>
            </v-list-item-icon>
            <v-list-item-content>
              <v-list-item-title>title</v-list-item-title>
            </v-list-item-content>
          </v-list-item>
        </v-list>
      </div>
    </v-navigation-drawer>
    <div :style="{height: navigator_height, marginLeft: '21%', overflowY: 'scroll', padding: '5px'}">
      <jupyter-widget :widget="right_widget"></jupyter-widget>
    </div>
  </v-card>
</template>)tpl";

void define_panel_container(qv::Module& m) {
    qv::ClassBuilder c = m.cls("PanelContainerWidget", py::make_tuple(kit::vuetify_template()),
                               "A card framing a panel: a drawer with logo, title, data-set selector, menu and "
                               "settings entry, and a scrolling area holding `right_widget`.");
    // The names here are the ones the template reads, so renaming one means changing both places.
    // With the defaults the menu and settings sections stay hidden, since their lists are empty,
    // while the data-set selector shows even before datasets has entries. active_menu is a
    // position counted from 0, so the first entry starts highlighted. Both widget slots accept
    // None, which lets a panel be created before its content exists.
    c.attr("title", kit::text_or_none(py::str("Panel")))
        .attr("menus", kit::list())
        .attr("settings", kit::list())
        .attr("active_menu", kit::integer(0, true))
        .attr("navigator_height", kit::text_or_none(py::str("600px")))
        .attr("open_snackbar", kit::flag(false, true))
        .attr("status", kit::text_or_none(py::str("init")))
        .attr("show_dataset_selection", kit::flag(true, true))
        .attr("datasets", kit::list())
        .attr("selected_dataset", kit::text_or_none(py::none()))
        .attr("disable_dataset_selection", kit::flag(false, true))
        .attr("right_widget", kit::widget_ref(kit::synced("Any", py::make_tuple(py::none()), py::dict("allow_none"_a = true))))
        .attr("logo_widget", kit::widget_ref(kit::synced("Any", py::make_tuple(py::none()), py::dict("allow_none"_a = true))));
    // Plain class attributes rather than synced ones: the callables stay in the kernel. The owner
    // replaces None with its own function on the instance, which is then called without the widget
    // as an extra argument.
    c.attr("handle_select_dataset_func", py::none()).attr("handle_switch_tab", py::none());
    kit::add_forwarder(c, "vue_select_dataset", "dataset", "handle_select_dataset_func");
    // The template calls click_menu, which ipyvue resolves to this method by its vue_ prefix.
    // Clicking the second of three entries sends idx 1, so handle_switch_tab(1) runs; clicking the
    // entry already active reports its position again. The handler must be set before the first
    // click, because calling None raises TypeError.
    c.method(
        "vue_click_menu", "self, menu_idx", [](qv::Args& a) { a.self().attr("handle_switch_tab")(a["menu_idx"]); },
        "Hands the clicked menu entry's position to the owner's handler.");
    kit::add_template(c, self_module, kContainerTemplate);
    c.build(m);
}

}  // namespace

QV_MODULE(self_module.name) {
    // reinterpret_borrow takes a reference of its own, so releasing the temporary object leaves
    // the imported module's count balanced.
    m.set("v", py::reinterpret_borrow<py::object>(qv::import("ipyvuetify")));
    m.set("widgets", py::reinterpret_borrow<py::object>(qv::import("ipywidgets")));
    m.set("traitlets", py::reinterpret_borrow<py::object>(qv::import("traitlets")));
    define_panel_container(m);
}

}  // namespace quorvel::dashboard::custom_widgets::container
