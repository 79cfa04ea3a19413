// The registry browser: an index table ("All") or a detail card of crumbs,
// a heading and a second table. Every row action and crumb click goes to a
// handler the owning panel assigns; the widget only switches its view.
#include "prelude.hpp"
#include "quorvel/dashboard/custom_widgets/kit.hpp"

#include <string>

namespace quorvel::dashboard::custom_widgets::registry {

// Builds one ipyvuetify template class at import: synced traits for the rows, headers, crumbs and
// current page, plus a Vue template that picks its view by comparing `page`. A click in the
// template calls a `vue_` method on the Python side, which passes the row or crumb text to a
// `handle_` attribute of the same widget. View and crumb clicks change `page` before that call, so
// the browser switches view through trait sync. The handlers start as None, so the owner must
// assign them before their clicks can arrive.
constexpr qv::ThisModule self_module{"quorvel.dashboard.custom_widgets.registry"};

namespace {

// The five action slots, the same in the index and the detail table.
const char* const kActionSlots = R"tpl(
      <template v-slot:item.view_detail="{ item }">
        <v-icon color="blue" :disabled="item.disable_detail" @click="view_detail(item)">mdi-eye-outline</v-icon>
      </template>
      <template v-slot:item.view_processing="{ item }">
        <v-icon color="blue" :disabled="item.disable_processing" @click="view_processing(item)">mdi-eye-outline</v-icon>
      </template>
      <template v-slot:item.view_model="{ item }">
        <v-icon color="blue" :disabled="item.disable_model" @click="view_model(item)">mdi-eye-outline</v-icon>
      </template>
      <template v-slot:item.view_testsuite="{ item }">
        <v-icon color="blue" :disabled="item.disable_testsuite" @click="view_testsuite(item)">mdi-eye-outline</v-icon>
      </template>
      <template v-slot:item.delete="{ item }">
        <v-icon color="red" :disabled="item.disable_delete" @click="delete_item(item)">mdi-delete</v-icon>
      </template>)tpl";

// Both views bind the same `headers` and `items`, so opening the card shows other rows only once
// those traits are replaced. The test on `page` is strict: None or "all" also selects the card.
std::string registry_template() {
    std::string table_open =
        R"tpl(<v-data-table :headers="headers" :items="items" :items-per-page="5" class="elevation-1">)tpl";
    return "<template>\n  <div>\n    <div v-if=\"page === 'All'\">\n    " + table_open + kActionSlots +
           R"tpl(
    </v-data-table>
    </div>
    <v-card v-else>
      <v-breadcrumbs :items="breadcrumbs" divider="/">
        <template v-slot:item="{ item }">
          <v-breadcrumbs-item href="#" :disabled="item.disabled" @click="go_back(item.text)">{{ item.text }}</v-breadcrumbs-item>
        </template>
      </v-breadcrumbs>
      <div style="padding: 0px 20px 20px 20px;">
        <h3 style="margin-bottom: 10px;">{{ title }}</h3>
        )tpl" + table_open +
           kActionSlots + R"tpl(
        </v-data-table>
      </div>
    </v-card>
  </div>
</template>)tpl";
}

// A view action: `item` becomes the row, `page` becomes "view", then the
// owner's handler runs.
void add_view(qv::ClassBuilder& c, const char* name, const char* callback) {
    // The closure keeps the bare `callback` pointer, so callers must pass text that outlives the
    // class, such as the literals used below.
    c.method(
        name, "self, item=None",
        [callback](qv::Args& a) {
            py::object self = a.self();
            // State is set before the handler runs, so the handler can read `item` and may still
            // overwrite `page`. If it raises, both changes stay.
            self.attr("item") = a["item"];
            self.attr("page") = py::str("view");
            self.attr(callback)(a["item"]);
        },
        "Opens the detail view for the row and hands it to the owner's handler.");
}

void define_registry_widget(qv::Module& m) {
    qv::ClassBuilder c =
        m.cls("RegistryWidget", py::make_tuple(kit::vuetify_template()),
              "A two-view table browser: the index table while `page` is exactly 'All', a detail card otherwise.");
    // `_json_safe` is read from the module here, at definition time, so it must already be
    // defined.
    c.attr("headers", kit::list())
        .attr("items", kit::with_to_json(kit::list_or_none(), self_module().attr("_json_safe")))
        .attr("item", kit::any())
        .attr("title", kit::text("Datasets"))
        .attr("page", kit::text_or_none(py::str("All")))
        .attr("breadcrumbs", kit::synced("List", py::make_tuple(py::list()), py::dict("allow_none"_a = true)));
    // Plain class attributes, not traits, so assigning a handler sends nothing to the front end. A
    // function assigned on an instance is called without the widget.
    for (const char* handler : {"handle_go_back", "handle_link_data_item", "handle_view_detail_item",
                                "handle_view_processing_item", "handle_view_model_item", "handle_view_testsuite_item",
                                "handle_delete_item"})
        c.attr(handler, py::none());
    add_view(c, "vue_link_data", "handle_link_data_item");
    add_view(c, "vue_view_detail", "handle_view_detail_item");
    add_view(c, "vue_view_processing", "handle_view_processing_item");
    add_view(c, "vue_view_model", "handle_view_model_item");
    add_view(c, "vue_view_testsuite", "handle_view_testsuite_item");
    // Deletion stays out of `add_view`, which would turn the page to the detail card.
    kit::add_forwarder(c, "vue_delete_item", "item", "handle_delete_item");
    c.method(
        "vue_go_back", "self, page=None",
        [](qv::Args& a) {
            // The crumb's text itself becomes the page: "All" brings back the index, while a crumb
            // such as "Credit" keeps the card open. `item` keeps the last viewed row.
            a.self().attr("page") = a["page"];
            a.self().attr("handle_go_back")(a["page"]);
        },
        "Shows the page of the clicked crumb and hands its text to the owner's handler.");
    kit::add_template(c, self_module, registry_template());
    c.build(m);
}

}  // namespace

QV_MODULE(self_module.name) {
    m.set("traitlets", py::reinterpret_borrow<py::object>(qv::import("traitlets")));
    m.set("v", py::reinterpret_borrow<py::object>(qv::import("ipyvuetify")));
    // ipywidgets calls a trait's serializer with the value and the widget, hence the second
    // parameter, which goes unused. The definition must precede `define_registry_widget`.
    m.def(
        "_json_safe", "value, widget=None", [](qv::Args& a) { return kit::json_safe(a["value"]); },
        "The JSON form of the rows: NaN and infinite numbers as None.");
    define_registry_widget(m);
}

}  // namespace quorvel::dashboard::custom_widgets::registry
