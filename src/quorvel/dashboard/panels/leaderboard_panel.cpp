// ModelLeaderboardPanel: ranks the models registered for the selected
// split data set of the workspace. Each fill lists the registered models of
// the panel zoo's experiment, takes for each the first version registered on this
// data set (one of the workspace's own data sets), loads those versions,
// re-scores them on "train" and "test" and sorts them by test MSE
// (ascending) or test AUC (descending). Every row has a parameter dialog,
// read from the version that is ranked (the latest version for a model
// that is not ranked), and a delete icon that removes the model from the
// store and fills the table again.
#include "prelude.hpp"
#include "quorvel/dashboard/panels/registered_ops.hpp"
#include "quorvel/dashboard/panels/view_ops.hpp"

#include <string>

namespace quorvel::dashboard::panels::leaderboard_panel {

constexpr qv::ThisModule self_module{"quorvel.dashboard.panels.leaderboard_panel"};

namespace {

using qv::contains;
using qv::equals;
using qv::item;
using view_ops::builtin;
using view_ops::one;

constexpr view_ops::Global global{self_module};
constexpr view_ops::Component v{self_module};

constexpr view_ops::Handler handler{self_module};

// ---- construction ----

void construct(qv::Args& a) {
    // The Python attributes set here are what the free functions below work on, since they get the
    // panel as a plain handle and keep no state in C++.
    py::object self = a.self();
    view_ops::open_zoo_panel(a, global);
    py::object feature_names = item(self.attr("experiment").attr("get_dataset_info")(), "feature_names");
    // The key "leaderboard" must match the one leaderboard_panel looks up in switch_dict, and
    // "_leaderboard_panel" must match the method name registered in define_panel.
    view_ops::one_training_tab(self, a["param_dict"], "leaderboard", "_leaderboard_panel");
    view_ops::model_catalogue(global, self, feature_names);
    self.attr("distribution_msg") = py::none();
    // The table widget is made once per panel. Later fills only replace its contents, so the click
    // handler attached below stays in place across refills.
    self.attr("leaderboard_out") = global("QuorvelRegisteredDataTable")("style_"_a = "width: 100%");
    self.attr("leaderboard_out").attr("on_click")(handler("_delete_model", self));
}

// ---- ranking: the steps the model zoo panel shares (registered_ops.hpp) ----

using registered_ops::registered_leaderboard;
using registered_ops::registered_model_params;

// Both getters are called through the Python object, so an override in a subclass takes effect.
// Everything is computed before the widget is touched: if either getter raises, the table keeps
// its previous rows.
void fill_table(py::handle self) {
    py::object frame = self.attr("_get_registered_leaderboard")();
    py::object params = self.attr("_get_registered_model_params")();
    // Rounding comes after the ranking, so 0.12341 and 0.12344 both show as 0.1234 yet keep the
    // order of their full values.
    py::list items = view_ops::records(frame.attr("round")(4));
    py::list headers;
    // Each column name serves as both the caption and the key under which the table finds the cell
    // in a row record. A frame without columns leaves just the two headers appended below.
    for (py::handle c : frame.attr("columns")) headers.append(py::dict("text"_a = c, "value"_a = c));
    headers.append(py::dict("text"_a = "Parameter", "value"_a = "param"));
    headers.append(py::dict("text"_a = "Delete", "value"_a = "delete"));
    py::object table = self.attr("leaderboard_out");
    table.attr("items") = items;
    table.attr("headers") = headers;
    // The dialogs' contents travel apart from the rows, as a dict keyed by registered model name,
    // so both must be replaced in the same fill to stay in step.
    table.attr("item_to_edit") = params;
}

void leaderboard_panel(py::handle self) {
    py::object record = item(self.attr("switch_dict"), "leaderboard");
    // A non-empty output area means the tab is already built, and returning here avoids scoring
    // the models again.
    if (py::len(item(record, "output_area")) > 0) return;
    py::object title = v("Html")("tag"_a = "div", "class_"_a = "text-subtitle1", "style_"_a = "font-size: 20px",
                                 "children"_a = one(py::str("Registered Model Leaderboard")));
    py::list children = one(title);
    // The card holds the same widget object that fill_table updates, so a refill after a deletion
    // shows up without rebuilding the card.
    children.append(v("Row")("align"_a = "center", "children"_a = one(self.attr("leaderboard_out"))));
    py::object card = v("Card")("class_"_a = "px-4 pt-4 my-1", "children"_a = children);
    self.attr("register_card") = card;
    py::list widgets = one(card);
    widgets.append(v("Row")("align"_a = "center"));
    fill_table(self);
    // Stored last on purpose of the guard above: if fill_table raises, the output area stays empty
    // and the next call builds the tab again.
    record["output_area"] = widgets;
}

// ---- showing and the handlers ----

void delete_model(py::handle self, py::handle row) {
    // Checked before the store is touched, so a malformed row deletes nothing and the error shows
    // the row received.
    if (!contains(row, "Model"))
        qv::raise(PyExc_KeyError, "delete_model: the row has no 'Model' entry (row is " + std::string(py::repr(row)) + ").");
    // The deletion is limited to the name of the data set now in ds. The refill follows it because
    // the ranking is read anew; if the deletion raises, the table stays as it was.
    self.attr("experiment").attr("delete_model")("name"_a = item(row, "Model"), "dataset"_a = self.attr("ds").attr("name"));
    fill_table(self);
}

// The order matters: the data set is loaded first, then the zoo is renewed from the panel's state,
// and the tab is rebuilt last from both. When no registered name matches the selection, the loaded
// data stays, but the zoo and tab are still renewed.
void connect_data(py::handle self, py::handle data) {
    py::object name = self.attr("get_registered_data_name")(data);
    if (!name.is_none()) self.attr("load_experiment_data")("name"_a = name);
    self.attr("model_zoo") = view_ops::workspace_zoo(global("ModelZoo"), self);
    self.attr("initialize_panel")();
}

py::object show_panel(py::handle self) {
    py::object drawer =
        self.attr("navigator")("title"_a = "Model Training", "select_list"_a = one(self.attr("dataset_select")));
    self.attr("panel_template")(drawer);
    self.attr("initialize_panel")();
    // Attached after the first initialize_panel, so selector changes made during that first setup
    // do not trigger _connect_data.
    self.attr("dataset_select").attr("on_event")("change", handler("_connect_data", self));
    return self.attr("whole_panel");
}

// The names given here are also looked up as text elsewhere, such as "_get_registered_leaderboard"
// in fill_table, so a rename must change both places.
void define_panel(qv::Module& m) {
    py::object base = qv::import_from("quorvel.dashboard.panels.base", "BasePanel");
    qv::ClassBuilder c = m.cls("ModelLeaderboardPanel", py::make_tuple(base), "Panel for registered models leaderboard");
    c.method("__init__", "self, experiment, data_select_disable=False, param_dict=None",
             [](qv::Args& a) { construct(a); });
    c.method("_leaderboard_panel", "self", [](qv::Args& a) { leaderboard_panel(a.self()); },
             "Builds the tab's card around the table and fills the table, unless the tab is built.");
    c.method("_get_leaderboard", "self, model_list", [](qv::Args& a) { return registered_ops::leaderboard(a.self(), a["model_list"], global("TestSuite")); },
             "The models of model_list re-scored on 'train' and 'test': one row per model name (\"Model\", then "
             "train and test MSE, MAE, AUC, ACC as the task has them), by test MSE ascending or test AUC "
             "descending, unscored rows last.");
    c.method("_get_registered_leaderboard", "self", [](qv::Args& a) { return registered_leaderboard(a.self()); },
             "The leaderboard of the zoo's models registered on the loaded data set (each at its first version "
             "listed on it); an empty frame when there is none.");
    c.method("_get_registered_model_params", "self", [](qv::Args& a) { return registered_model_params(a.self()); },
             "{registered name: {'desserts': [[parameter, value text], ...], 'headers': ['Parameter', 'Value']}} "
             "of every registered model of the zoo, read from its ranked version (else its latest); only the "
             "catalogue's parameters of its class.");
    c.method("show_panel", "self", [](qv::Args& a) { return show_panel(a.self()); }, "Get whole model panel");
    c.build(m);
}

void define_handlers(qv::Module& m) {
    m.def("_delete_model", "panel, data", [](qv::Args& a) { delete_model(a["panel"], a["data"]); },
          "A row's delete icon: removes the row's model of the loaded data set and fills the table again.");
    // The handler call supplies panel, and the widget event supplies the other three arguments;
    // widget and event are accepted to fit that callback form but not used.
    m.def("_connect_data", "panel, widget, event, data", [](qv::Args& a) { connect_data(a["panel"], a["data"]); },
          "The data-set selector's change handler: loads the set, renews the zoo and rebuilds the tab.");
}

}  // namespace

QV_MODULE(self_module.name) {
    m.doc("The model leaderboard panel: the registered models of one data set, re-scored and ranked.");
    m.set("v", py::reinterpret_borrow<py::object>(qv::import("ipyvuetify")));
    m.set("pd", py::reinterpret_borrow<py::object>(qv::import("pandas")));
    m.bind_from("quorvel.dashboard.panels.config", "MODEL_PARAM_DICT");
    m.bind_from("quorvel.dashboard.panels.config", "MODEL_NAME_GENERAL");
    m.bind_from("quorvel.dashboard.custom_widgets", "QuorvelRegisteredDataTable");
    // Bound under the shorter name "ModelZoo", which connect_data looks up through global;
    // TestSuite below is treated the same way for _get_leaderboard.
    m.bind_from("quorvel.models.local_model_zoo", "LocalModelZoo", "ModelZoo");
    m.bind_from("quorvel.testsuite.local_testsuite", "LocalTestSuite", "TestSuite");
    define_handlers(m);
    define_panel(m);
}

}  // namespace quorvel::dashboard::panels::leaderboard_panel
