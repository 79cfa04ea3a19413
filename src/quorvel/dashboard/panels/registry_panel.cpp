// The registry hub panel, `RegistryPanel`: browses every workspace, data
// set, model and test result of the tracking store on two registry tables,
// uploads and registers CSV files, and deletes records.
//
// Each page of the hub is drawn by reassigning the headers, rows, title,
// crumbs and handlers of one of the two `RegistryWidget`s: the workspace
// table (list, data details, processing steps, models, a model's
// parameters, test results) and the data set table (list, splits, preview,
// with the upload dialog above it). The widget alone decides which view it
// draws (its `page`); nothing here writes it. Nothing is cached between
// pages: every list is read from the store when it is shown, and only the
// upload's registration catches errors (shown in the dialog's notice).
#include "prelude.hpp"
#include "quorvel/dashboard/panels/view_ops.hpp"
#include "quorvel/data/names.hpp"
#include "runtime/imports.hpp"

#include <string>
#include <vector>

namespace quorvel::dashboard::panels::registry_panel {

constexpr qv::ThisModule self_module{"quorvel.dashboard.panels.registry_panel"};

namespace {

using qv::contains;
using qv::equals;
using qv::item;
using qv::truthy;

constexpr view_ops::Global global{self_module};
constexpr view_ops::Component v{self_module};
std::string text(py::handle value) { return py::str(value).cast<std::string>(); }

py::list list_of(std::initializer_list<py::object> items) {
    py::list out;
    for (const auto& i : items) out.append(i);
    return out;
}

const char* const kDemoSets[] = {"Demo-BikeShare", "Demo-CalHouse", "Demo-SimuCredit", "Demo-TwCredit"};
const char* const kWorkspaceTags[] = {"raw_dataset", "md_datasets", "models"};

// ---- the rows the handlers are given ----

// The rows of one kind of table, as the handlers read them.
struct RowKind {
    const char* what;       // what a row is, for the messages
    const char* name_key;   // the key of the row's name
    const char* name_what;  // what that name names
};
constexpr RowKind kWorkspaceRow{"a workspace row as the workspace list holds it (panel.exps)", "name",
                                "workspace name"};
constexpr RowKind kDataSetRow{"a data set row as the data set list holds it (panel.all_dataset_list)", "Name",
                              "data set name"};
constexpr RowKind kSplitRow{"a split row of the open data set's table (panel._get_data_splits(name))", "Name",
                            "split name"};
constexpr RowKind kModelRow{"a model row of the open workspace's models (panel.models)", "Name", "model name"};
constexpr RowKind kTestRow{"a test row of the open workspace's results (panel.fs_list)", "Name", "test name"};

std::string quoted(py::handle value) { return py::repr(value).cast<std::string>(); }

std::string keys_text(const RowKind& kind, std::initializer_list<const char*> keys) {
    std::string out = "'" + std::string(kind.name_key) + "'";
    for (const char* key : keys) out += ", '" + std::string(key) + "'";
    return out;
}

// A text value of a row: a str that UTF-8 can write, refused otherwise with
// the store-name check's words after the handler's name.
void check_row_text(const std::string& handler, py::handle value, const std::string& what) {
    if (!py::isinstance<py::str>(value))
        qv::raise(PyExc_TypeError, handler + ": the " + what + " is " + quoted(value) + " (" + qv::type_name(value) +
                                       "); a row holds it as a text.");
    try {
        quorvel::data::names::utf8_of(value, what.c_str());
    } catch (py::error_already_set& e) {
        qv::raise_from(e, PyExc_ValueError, handler + ": " + py::str(e.value()).cast<std::string>());
    }
}

// The row a handler is given, checked before anything is read or changed:
// a mapping holding the kind's name, a text, and every other key the handler
// reads (`texts` are texts as well). A refusal names the handler, its
// argument and what a row holds.
void check_row(const char* handler, const char* argument, py::handle row, const RowKind& kind,
               std::initializer_list<const char*> keys = {}, std::initializer_list<const char*> texts = {}) {
    const std::string called = std::string("RegistryPanel.") + handler;
    const std::string holds = std::string(argument) + " takes " + kind.what + ": a mapping holding " +
                              keys_text(kind, keys) + ".";
    if (!py::isinstance(row, qv::import_from("collections.abc", "Mapping")))
        qv::raise(PyExc_TypeError, called + ": " + argument + " is " + quoted(row) + " (" + qv::type_name(row) +
                                       "); " + holds);
    if (!contains(row, kind.name_key))
        qv::raise(PyExc_ValueError, called + ": " + argument + " lacks '" + kind.name_key + "'; " + holds);
    for (const char* key : keys)
        if (!contains(row, key))
            qv::raise(PyExc_ValueError, called + ": " + argument + " lacks '" + key + "'; " + holds);
    check_row_text(called, item(row, kind.name_key), std::string(kind.name_what) + " " + argument + "['" +
                                                          kind.name_key + "']");
    for (const char* key : texts)
        check_row_text(called, item(row, key), std::string(argument) + "['" + key + "']");
}

// The record a handler of an open page works on (the open data set or
// workspace), refused in the handler's words while no page has opened it.
py::object opened(py::handle self, const char* handler, const char* attribute, const char* what, const char* how) {
    py::object record = py::getattr(self, attribute, py::none());
    if (record.is_none())
        qv::raise(PyExc_ValueError, std::string("RegistryPanel.") + handler + ": no " + what + " is open; open one " +
                                        "first with " + how + ".");
    return record;
}

// A crumb's page: None or a text.
void check_page(const char* handler, py::handle page) {
    if (page.is_none() || py::isinstance<py::str>(page)) return;
    qv::raise(PyExc_TypeError, std::string("RegistryPanel.") + handler + ": page is " + quoted(page) + " (" +
                                   qv::type_name(page) + "); page takes a crumb's text ('All' or a shown name).");
}

// ---- table conventions ----

py::dict header(const char* title, const char* value, bool start = false) {
    py::dict h;
    h["text"] = py::str(title);
    if (start) {
        h["align"] = py::str("start");
        h["sortable"] = py::bool_(false);
    }
    h["value"] = py::str(value);
    return h;
}

struct Column {
    const char* title;
    const char* value;
};

// A fresh header list: the first column aligned to the start and not sortable.
py::list headers(std::initializer_list<Column> columns) {
    py::list out;
    bool first = true;
    for (const Column& c : columns) {
        out.append(header(c.title, c.value, first));
        first = false;
    }
    return out;
}

py::dict crumb(py::handle name, bool disabled) {
    py::dict c;
    c["text"] = name;
    c["disabled"] = py::bool_(disabled);
    c["href"] = name;
    return c;
}

py::dict all_crumb() {
    py::dict c;
    c["text"] = py::str("All");
    c["disabled"] = py::bool_(false);
    c["href"] = py::str("all");
    return c;
}

py::object method(py::handle self, const char* name) { return self.attr(name); }
py::object exp_table(py::handle self) { return self.attr("exp_registry_widget"); }
py::object ds_table(py::handle self) { return self.attr("ds_registry_widget"); }

bool holds_empty_list(py::handle value) { return text(value).empty() || text(value) == "{}"; }

// The processed data set's name: raw name, "_md_", workspace name.
std::string processed_name(py::handle row) {
    return text(item(row, "dataset")) + "_md_" + text(item(row, "name"));
}

// A registered data set's latest version tags.
py::object version_tags(py::handle name) {
    py::object versions = global("DataSet")().attr("list_registered_data")(name);
    return versions[py::str("Tags")].attr("iloc")[py::int_(0)];
}

// ---- construction and the frame ----

py::dict tab(const char* display_name, const char* icon, py::object panel_func) {
    py::dict t;
    t["display_name"] = py::str(display_name);
    t["panel_func"] = panel_func;
    t["update_func"] = py::none();
    t["icon"] = py::str(icon);
    t["output_area"] = py::list();
    t["latest_result"] = py::none();
    return t;
}

void construct(qv::Args& a) {
    py::object self = a.self();
    py::object workspace = global("_open_hub_workspace")();
    global("BasePanel").attr("__init__")(self, "experiment"_a = workspace, "panel_height"_a = 300);
    py::tuple config(global("get_mlflow_config")());
    global("mlflow").attr("set_tracking_uri")(config[1]);
    self.attr("mlflow_client") = global("MlflowClient")();
    self.attr("exp") = py::none();
    self.attr("exp_dict") = py::none();
    self.attr("all_dataset_list") = py::list();
    self.attr("fs_list") = py::list();
    self.attr("models") = py::list();
    py::dict params;
    params["datasets"] = py::dict();
    params["experiments"] = py::dict();
    self.attr("param_dict") = params;
    self.attr("sort_out_param")();
    py::dict tabs;
    tabs["datasets"] = tab("DataSet", "mdi-grid", method(self, "_datasets_panel"));
    tabs["experiments"] = tab("Experiment", "mdi-test-tube", method(self, "_experiments_panel"));
    self.attr("switch_dict") = tabs;
    self.attr("exp_registry_widget") = global("RegistryWidget")();
    self.attr("ds_registry_widget") = global("RegistryWidget")();
    self.attr("_index_page_")();
    self.attr("_dataset_page_")();
}

py::object show_panel(py::handle self) {
    py::object navigator =
        self.attr("navigator")("title"_a = "Registry Hub", "tab_area"_a = true, "select_list"_a = py::list());
    self.attr("panel_template")(navigator);
    self.attr("selected_item").attr("on_event")("change", method(self, "switch_btn"));
    return self.attr("whole_panel");
}

void index_page(py::handle self) {
    self.attr("_get_experiments_")();
    py::object table = exp_table(self);
    table.attr("headers") = headers({{"Name", "name"},
                                     {"Last Update Time", "last_update_time"},
                                     {"DataSet", "dataset"},
                                     {"Detail", "view_detail"},
                                     {"Processing", "view_processing"},
                                     {"Model", "view_model"},
                                     {"Testsuite", "view_testsuite"},
                                     {"Delete", "delete"}});
    table.attr("items") = self.attr("exps");
    table.attr("handle_go_back") = method(self, "_go_back_");
    table.attr("handle_view_detail_item") = method(self, "_view_detail_");
    table.attr("handle_view_processing_item") = method(self, "_view_processing_");
    table.attr("handle_view_model_item") = method(self, "_view_model_");
    table.attr("handle_view_testsuite_item") = method(self, "_view_testsuite_");
    table.attr("handle_delete_item") = method(self, "_delete_experiment_");
}

void go_back(py::handle self, py::handle page) {
    check_page("_go_back_", page);
    if (equals(page, "All")) {
        self.attr("_index_page_")();
        return;
    }
    for (py::handle row : self.attr("exps"))
        if (equals(item(row, "name"), page)) {
            self.attr("_view_model_")(row);
            return;
        }
}

void go_back_datasets(py::handle self, py::handle page) {
    check_page("_go_back2_", page);
    if (equals(page, "All"))
        self.attr("_dataset_page_")();
    else
        self.attr("_view_dataset_")(opened(self, "_go_back2_", "dataset_name", "data set", "_view_dataset_(row)"));
}

// ---- the workspace list ----

// The experiment of a workspace row, refused in the handler's words when its
// "id" is no experiment id (a text of digits) or names no experiment of the
// store, before anything is read or shown.
py::object workspace_experiment(py::handle self, const char* handler, py::handle row) {
    py::object id = item(row, "id");
    const std::string head = std::string("RegistryPanel.") + handler + ": exp['id'] is " + quoted(id);
    const std::string way_out = "; pass a row of the workspace list (RegistryPanel().exps holds them).";
    const bool digits = py::isinstance<py::str>(id) && py::len(id) > 0 && truthy(id.attr("isdigit")()) &&
                        truthy(id.attr("isascii")());
    if (!digits) qv::raise(py::isinstance<py::str>(id) ? PyExc_ValueError : PyExc_TypeError,
                           head + ", not an experiment id (a text of digits)" + way_out);
    try {
        return self.attr("mlflow_client").attr("get_experiment")(id);
    } catch (py::error_already_set& e) {
        if (!e.matches(qv::import_from("mlflow.exceptions", "MlflowException"))) throw;
        qv::raise_from(e, PyExc_ValueError, head + ", which names no experiment of the tracking store" + way_out);
    }
}

void experiments_panel(py::handle self) {
    py::object record = item(self.attr("switch_dict"), "experiments");
    if (py::len(item(record, "output_area")) == 0) record["output_area"] = list_of({exp_table(self)});
    self.attr("_index_page_")();
}

// Every experiment of the search, all pages read.
py::list all_experiments(py::handle client) {
    py::list found;
    py::object token = py::none();
    do {
        py::object page = client.attr("search_experiments")("page_token"_a = token);
        for (py::handle e : page) found.append(e);
        token = page.attr("token");
    } while (!token.is_none() && !text(token).empty());
    return found;
}

// A workspace's experiment: not a registration experiment nor the hub's
// own workspace (the data-set registration one, which no other workspace may
// take), and holding a workspace's tags: all of them as a workspace creates
// its experiment, or the "single_dataset" that every workspace writes (an
// experiment a workspace took over, the store's "Default" among them, holds
// the others only once they were set).
bool is_workspace(py::handle experiment, const py::dict& tags) {
    std::string name = text(experiment.attr("name"));
    if (contains(tags, "register_purpose") || name == text(global("QUORVEL_DATASET_TAG"))) return false;
    if (contains(tags, "single_dataset")) return true;
    for (const char* key : kWorkspaceTags)
        if (!contains(tags, key)) return false;
    return true;
}

// A workspace tag, the empty text when the experiment has none yet.
py::object workspace_tag(const py::dict& tags, const char* key) { return tags.attr("get")(key, ""); }

py::dict workspace_row(py::handle experiment, const py::dict& tags) {
    py::dict others = qv::dict_copy(tags);
    for (const char* key : {"md_datasets", "raw_dataset", "models", "single_dataset"})
        if (contains(others, key)) PyDict_DelItemString(others.ptr(), key);
    py::object convert = global("convert_timestamp_to_datetime");
    py::object raw = workspace_tag(tags, "raw_dataset");
    py::dict row;
    row["id"] = experiment.attr("experiment_id");
    row["name"] = experiment.attr("name");
    row["creation_time"] = convert(experiment.attr("creation_time"));
    row["last_update_time"] = convert(experiment.attr("last_update_time"));
    row["dataset"] = raw;
    row["tags"] = py::str(others);
    row["disable_detail"] = py::bool_(text(raw).empty());
    row["disable_processing"] = py::bool_(holds_empty_list(workspace_tag(tags, "md_datasets")));
    row["disable_model"] = py::bool_(holds_empty_list(workspace_tag(tags, "models")));
    py::object results = global("TestSuite")("name"_a = experiment.attr("name")).attr("list_registered_tests")();
    row["disable_testsuite"] = py::bool_(py::len(results) == 0);
    return row;
}

void get_experiments(py::handle self) {
    py::list rows;
    self.attr("exps") = rows;
    for (py::handle experiment : all_experiments(self.attr("mlflow_client"))) {
        py::dict tags = experiment.attr("tags");
        if (is_workspace(experiment, tags)) rows.append(workspace_row(experiment, tags));
    }
}

void view_detail(py::handle self, py::handle row) {
    check_row("_view_detail_", "exp", row, kWorkspaceRow, {"id", "dataset", "disable_processing"}, {"dataset"});
    self.attr("exp") = workspace_experiment(self, "_view_detail_", row);
    py::object table = exp_table(self);
    table.attr("headers") = headers({{"Data", "Name"}, {"Sample Size", "sample_size"}});
    py::object shown = truthy(item(row, "disable_processing")) ? item(row, "dataset") : py::str(processed_name(row));
    table.attr("items") = self.attr("_get_data_splits")("ds_name"_a = shown);
    table.attr("breadcrumbs") = list_of({all_crumb(), crumb(self.attr("exp").attr("name"), true)});
    table.attr("handle_go_back") = method(self, "_go_back_");
    table.attr("title") = py::str("Data Details");
}

// A listed workspace goes with its own test results. Its experiment goes
// too when nothing else is left in it; an experiment that still holds runs
// that are not the workspace's (a user's own), and the store's "Default"
// experiment, which runs started without an experiment go to, stay, as
// empty workspaces. A row that names no listed workspace changes nothing.
void delete_experiment(py::handle self, py::handle row) {
    check_row("_delete_experiment_", "item", row, kWorkspaceRow);
    py::object listed = py::none();
    for (py::handle candidate : self.attr("exps"))
        if (equals(item(candidate, "name"), item(row, "name"))) listed = py::reinterpret_borrow<py::object>(candidate);
    if (!listed.is_none()) {
        global("Experiment")("name"_a = item(listed, "name")).attr("clear")();
        py::object client = self.attr("mlflow_client"), id = item(listed, "id");
        py::list ids;
        ids.append(id);
        bool store_default =
            equals(item(listed, "name"), qv::import_from("mlflow.entities", "Experiment").attr("DEFAULT_EXPERIMENT_NAME"));
        if (!store_default && py::len(client.attr("search_runs")(ids, "max_results"_a = 1)) == 0)
            client.attr("delete_experiment")(id);
    }
    self.attr("_index_page_")();
}

void delete_detail(py::handle self, py::handle split) {
    check_row("_delete_detail_", "detail", split, kSplitRow);
    py::object registered =
        item(opened(self, "_delete_detail_", "dataset_name", "data set", "_view_dataset_(row)"), "Name");
    py::object ds = global("DataSet")();
    ds.attr("load_registered_data")(registered);
    // only an extra split goes; any other name (a split of the main table,
    // or none of the data set) is refused before a new version is written
    py::object extra = ds.attr("get_extra_data_list")();
    if (!contains(extra, item(split, "Name")))
        qv::raise(PyExc_ValueError, "RegistryPanel._delete_detail_: detail['Name'] is " + quoted(item(split, "Name")) +
                                        ", which is no extra split of the data set " + quoted(registered) +
                                        "; only extra splits are deleted, and its extra splits are " +
                                        quoted(extra) + ".");
    ds.attr("delete_extra_data")(item(split, "Name"));
    ds.attr("register")("name"_a = registered, "override"_a = true);
    self.attr("_view_dataset_")(self.attr("dataset_name"));
}

// ---- the data set pages ----

bool is_demo(py::handle name) {
    for (const char* demo : kDemoSets)
        if (equals(name, demo)) return true;
    return false;
}

void get_all_datasets(py::handle self, bool splitted) {
    py::list rows;
    self.attr("all_dataset_list") = rows;
    py::object listing = global("DataSet")().attr("list_registered_data")();
    py::object sorted = listing.attr("sort_values")("Updated Time", "ascending"_a = false);
    for (py::handle row : sorted.attr("to_dict")("records")) {
        py::object tags = version_tags(item(row, "Name"));
        row["disable_detail"] = py::bool_(false);
        if (is_demo(item(row, "Name"))) row["disable_delete"] = py::bool_(true);
        if (!contains(tags, "splitted") || equals(item(tags, "splitted"), splitted ? "True" : "False"))
            rows.append(row);
    }
}

void dataset_page(py::handle self) {
    self.attr("_get_all_datasets")();
    py::object table = ds_table(self);
    table.attr("headers") =
        headers({{"Name", "Name"}, {"Updated Time", "Updated Time"}, {"Detail", "view_detail"}, {"Delete", "delete"}});
    table.attr("items") = self.attr("all_dataset_list");
    table.attr("handle_go_back") = method(self, "_go_back2_");
    table.attr("handle_view_detail_item") = method(self, "_view_dataset_");
    table.attr("handle_delete_item") = method(self, "_delete_dataset_");
}

void view_dataset(py::handle self, py::handle row) {
    check_row("_view_dataset_", "dataset", row, kDataSetRow);
    self.attr("dataset_name") = row;
    py::object table = ds_table(self);
    table.attr("headers") = headers(
        {{"Data", "Name"}, {"Sample Size", "sample_size"}, {"Preview", "view_processing"}, {"Delete", "delete"}});
    table.attr("items") = self.attr("_get_data_splits")("ds_name"_a = item(row, "Name"));
    table.attr("breadcrumbs") = list_of({all_crumb(), crumb(item(row, "Name"), true)});
    table.attr("handle_go_back") = method(self, "_go_back2_");
    table.attr("handle_view_processing_item") = method(self, "_view_perview_");
    table.attr("handle_delete_item") = method(self, "_delete_detail_");
    table.attr("title") = py::str("Data Details");
}

// The splits recorded with the latest version; empty on any failure.
py::list data_splits(py::handle name) {
    py::list rows;
    try {
        py::object splits = global("ast").attr("literal_eval")(item(version_tags(name), "data_splits"));
        if (!py::isinstance<py::dict>(splits)) return py::list();
        for (auto split : py::reinterpret_borrow<py::dict>(splits)) {
            py::dict r;
            r["Name"] = split.first;
            r["sample_size"] = split.second;
            r["disable_delete"] = py::bool_(equals(split.first, "main"));
            rows.append(r);
        }
    } catch (py::error_already_set&) {
        return py::list();
    }
    return rows;
}

void view_preview(py::handle self, py::handle split) {
    check_row("_view_perview_", "dataset", split, kSplitRow);
    py::object open_name =
        item(opened(self, "_view_perview_", "dataset_name", "data set", "_view_dataset_(row)"), "Name");
    py::object ds = global("DataSet")();
    ds.attr("load_registered_data")(open_name);
    py::list columns;
    for (py::handle name : ds.attr("raw_data").attr("columns")) columns.append(header(text(name).c_str(), text(name).c_str()));
    py::object values = ds.attr("get_data")("dataset"_a = item(split, "Name"));
    py::object frame = global("pd").attr("DataFrame")(values, "columns"_a = ds.attr("all_feature_names"));
    py::object table = ds_table(self);
    table.attr("headers") = columns;
    table.attr("items") = frame.attr("head")(10).attr("to_dict")("records");
    table.attr("breadcrumbs") = list_of({all_crumb(), crumb(open_name, false), crumb(item(split, "Name"), true)});
    table.attr("handle_go_back") = method(self, "_go_back2_");
    table.attr("title") = py::str("Preview");
}

// Clears every listed workspace whose raw data set is `name`, one line each.
// Only the workspaces whose fresh row names that data set are opened: each
// opening adds a model zoo's experiment to the store.
void reset_workspaces_on(py::handle self, py::handle name) {
    self.attr("_get_experiments_")();
    py::object print = qv::import("builtins").attr("print");
    for (py::handle row : self.attr("exps")) {
        if (!equals(item(row, "dataset"), name)) continue;
        py::object workspace = global("Experiment")("name"_a = item(row, "name"));
        py::dict tags = workspace.attr("get_mlflow_experiment")().attr("tags");
        if (!contains(tags, "raw_dataset") || !equals(tags["raw_dataset"], name)) continue;
        workspace.attr("clear")();
        print("Experiment " + text(item(row, "name")) + " is reset because it is related to data " + text(name));
    }
}

void delete_dataset(py::handle self, py::handle row) {
    check_row("_delete_dataset_", "dataset", row, kDataSetRow);
    py::object listed = global("DataSet")().attr("list_registered_data")()[py::str("Name")].attr("tolist")();
    if (!contains(listed, item(row, "Name")))
        qv::raise(PyExc_ValueError, "RegistryPanel._delete_dataset_: dataset['Name'] is " + quoted(item(row, "Name")) +
                                        ", which names no registered data set; pass a row of the data-set list "
                                        "(DataSet().list_registered_data() lists them).");
    reset_workspaces_on(self, item(row, "Name"));
    global("DataSet")().attr("delete_registered_data")(item(row, "Name"));
    self.attr("_dataset_page_")();
}

// ---- the upload dialog ----

// The widgets of one build of the DataSet tab, shared by its three handlers.
struct UploadForm {
    py::object file_input, data_type, parent, name, override_box, register_btn, snackbar, error_snackbar, row;
    py::list fixed;
};

py::object select(const char* label, py::object value, py::object items) {
    return v("Select")("class_"_a = "my-2", "required"_a = true, "dense"_a = true, "outlined"_a = true,
                       "hide_details"_a = true, "v_model"_a = value, "label"_a = label, "items"_a = items);
}

py::list dataset_names(py::handle self) {
    py::list names;
    for (py::handle row : self.attr("all_dataset_list")) names.append(item(row, "Name"));
    return names;
}

UploadForm build_form(py::handle self) {
    UploadForm f;
    f.register_btn = v("Btn")("color"_a = "primary", "class_"_a = "mt-3", "style_"_a = "width: 100%",
                              "children"_a = list_of({py::str("Register")}), "disabled"_a = true);
    f.data_type = select("Data Type", py::str("Main"), list_of({py::str("Main"), py::str("Extra")}));
    f.parent = select("Dataset", py::none(), dataset_names(self));
    f.name = v("TextField")("label"_a = "Data Name", "class_"_a = "", "v_model"_a = "Dataset", "required"_a = true,
                            "hide_details"_a = true, "dense"_a = true, "outlined"_a = true);
    f.override_box = v("Checkbox")("label"_a = "Override", "hide_details"_a = true, "dense"_a = true, "v_model"_a = false);
    f.file_input = global("QuorvelFileInput")("label"_a = "CSV File", "style_"_a = "width: 100%", "loading"_a = false,
                                              "hide_details"_a = true, "placeholder"_a = "Select a csv file",
                                              "multiple"_a = false);
    py::object snackbar = global("custom_snackbar");
    f.snackbar = snackbar("Data Registered", "absolute"_a = true, "left"_a = false);
    f.error_snackbar = snackbar("This name is registered before. Please check \"Override\" to register.",
                                "color"_a = "error", "absolute"_a = true, "left"_a = false);
    f.fixed = list_of({f.file_input, f.data_type});
    f.row = v("Col")("style_"_a = "padding: 10px 24px 20px 24px;", "children"_a = f.fixed);
    return f;
}

void observe_upload(const UploadForm& f, py::handle files) {
    if (py::len(files) == 0) {
        f.register_btn.attr("disabled") = py::bool_(true);
        return;
    }
    f.name.attr("v_model") = item(item(files, 0), "name")[py::slice(0, -4, 1)];
    f.register_btn.attr("disabled") = py::bool_(false);
}

void observe_data_load(const UploadForm& f, py::handle kind) {
    py::list children;
    for (py::handle w : f.fixed) children.append(w);
    if (equals(kind, "Main")) {
        f.name.attr("label") = py::str("Data Name");
    } else if (equals(kind, "Extra")) {
        f.name.attr("label") = py::str("Extra Data Name");
        children.append(f.parent);
    } else {
        return;
    }
    for (const py::object& w : {f.name, f.override_box, f.register_btn}) children.append(w);
    f.row.attr("children") = children;
}

// The uploaded bytes as a table: decoded as strict UTF-8 and parsed with
// the CSV reader's defaults.
py::object uploaded_table(py::handle content) {
    py::object text_content = content.attr("decode")("utf-8");
    return global("pd").attr("read_csv")(global("io").attr("StringIO")(text_content));
}

void register_main(py::handle self, const UploadForm& f, py::handle table) {
    py::object ds = global("DataSet")();
    ds.attr("load_dataframe")(table);
    py::object name = f.name.attr("v_model");
    ds.attr("register")("name"_a = name, "override"_a = f.override_box.attr("v_model"));
    reset_workspaces_on(self, name);
}

void register_extra(const UploadForm& f, py::handle table) {
    py::object ds = global("DataSet")();
    py::object parent = f.parent.attr("v_model"), name = f.name.attr("v_model");
    ds.attr("load_registered_data")(parent);
    if (contains(ds.attr("get_data_list")(), name)) {
        if (!truthy(f.override_box.attr("v_model")))
            qv::raise(PyExc_ValueError, "This name is registered before. Please check \"Override\" to register.");
        // a split of the main table is no extra split: it stays, and the name is refused below
        if (contains(ds.attr("get_extra_data_list")(), name)) ds.attr("delete_extra_data")(name);
    }
    ds.attr("set_raw_extra_data")("data"_a = table, "name"_a = name);
    ds.attr("register")("name"_a = parent, "override"_a = true);
}

void show_notice(py::handle shown, py::handle hidden) {
    hidden.attr("v_model") = py::bool_(false);
    shown.attr("v_model") = py::bool_(true);
}

// The error's text alone replaces the notice's content (its close button too).
void show_error(const UploadForm& f, py::str message) {
    f.error_snackbar.attr("children") = list_of({message});
    show_notice(f.error_snackbar, f.snackbar);
}

// Registers the uploaded bytes. Decoding and parsing run inside the guard
// too, so a file that is not UTF-8 or not CSV shows its error in the notice.
void register_content(py::handle self, const UploadForm& f, py::handle content) {
    try {
        py::object table = uploaded_table(content);
        if (equals(f.data_type.attr("v_model"), "Main"))
            register_main(self, f, table);
        else
            register_extra(f, table);
        self.attr("_get_all_datasets")();
        ds_table(self).attr("items") = self.attr("all_dataset_list");
        show_notice(f.snackbar, f.error_snackbar);
        f.parent.attr("items") = dataset_names(self);
    } catch (py::error_already_set& e) {
        show_error(f, py::str(e.value()));
    } catch (const std::exception& e) {
        show_error(f, py::str(e.what()));
    }
}

// Whether the stream is read after the click handler has returned: a file
// held in the browser, while this thread runs an event loop (the kernel's).
// Its chunks come as widget messages, which the kernel dispatches only
// between handlers; a read inside the handler would have to run them
// nested (see read_rest_later). Any other stream is read at once.
bool reads_later(py::handle stream) {
    if (!py::isinstance(stream, global("ClientSideFile"))) return false;
    try {
        qv::import("asyncio").attr("get_running_loop")();
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
        return false;
    }
}

// The end of a read run as a task: the register button back, then the
// registration of what was read, or the read's error in the notice.
void finish_read(py::handle panel, const UploadForm& f, py::handle task) {
    f.register_btn.attr("disabled") = py::bool_(false);
    py::setattr(f.file_input, "_upload_task", py::none());
    py::object self = panel();
    if (self.is_none()) return;  // the hub is gone
    if (truthy(task.attr("cancelled")())) {
        show_error(f, py::str("The upload was cancelled; choose the file again."));
        return;
    }
    py::object error = task.attr("exception")();
    if (!error.is_none()) {
        show_error(f, py::str(error));
        return;
    }
    register_content(self, f, task.attr("result")());
}

// The "Register" click. A browser-held file is read by a task on the
// kernel's loop, and the handler returns at once; the register button stays
// disabled until the task ends (whatever its end), and the task, which
// asyncio holds only weakly, is kept on the file input meanwhile.
void register_data(py::handle panel, const UploadForm& f) {
    py::object stream;
    try {
        stream = item(item(f.file_input.attr("get_files")(), 0), "file_obj");
        if (!reads_later(stream)) {
            py::object content = stream.attr("read")();
            register_content(panel(), f, content);
            return;
        }
    } catch (py::error_already_set& e) {
        show_error(f, py::str(e.value()));
        return;
    }
    py::object read = global("read_rest_later")(stream);
    f.register_btn.attr("disabled") = py::bool_(true);
    py::object task;
    try {
        task = qv::import("asyncio").attr("ensure_future")(read);
    } catch (py::error_already_set&) {
        f.register_btn.attr("disabled") = py::bool_(false);
        read.attr("close")();
        throw;
    }
    py::setattr(f.file_input, "_upload_task", task);
    py::object weak_panel = py::reinterpret_borrow<py::object>(panel);
    task.attr("add_done_callback")(py::cpp_function(
        [weak_panel, f](py::object done) { finish_read(weak_panel, f, done); }, py::name("finish_upload")));
}

// A handler (widget, event, data) of this form, as a function object.
template <class Body>
py::object form_handler(const char* name, Body body) {
    std::string qualname = std::string("RegistryPanel._datasets_panel.<locals>.") + name;
    return qv::make_function({name, qualname, self_module.name, "widget, event, data", nullptr, {}},
                             qv::to_body(std::move(body)));
}

py::object upload_dialog(const UploadForm& f) {
    py::object button = v("Btn")("v_on"_a = "x.on", "color"_a = "info", "class_"_a = "my-1", "dark"_a = true,
                                 "children"_a = list_of({py::str("Upload Data")}));
    py::dict slot;
    slot["name"] = py::str("activator");
    slot["variable"] = py::str("x");
    slot["children"] = button;
    py::object title = v("CardTitle")("class_"_a = "headline gray lighten-2", "primary_title"_a = true,
                                      "children"_a = list_of({py::str("Upload Data")}));
    py::object card = v("Card")("children"_a = list_of({title, f.row}));
    py::object dialog = v("Dialog")("width"_a = "450px", "v_model"_a = false, "v_slots"_a = list_of({slot}),
                                    "children"_a = list_of({card, f.snackbar, f.error_snackbar}));
    // A registration that worked ends the dialog: it closes when the success
    // notice closes (its time-out or its close button), as the test-suite
    // registration dialog does. An error notice leaves it open to mend the form.
    f.snackbar.attr("observe")(global("functools").attr("partial")(global("_close_with_notice"), dialog),
                               "names"_a = "v_model");
    return dialog;
}

void datasets_panel(py::handle self) {
    py::object record = item(self.attr("switch_dict"), "datasets");
    if (py::len(item(record, "output_area")) != 0) return;
    self.attr("_get_all_datasets")();
    UploadForm f = build_form(self);
    // The handler holds the panel weakly: the panel holds the form, so a
    // strong reference would make a cycle the collector cannot see through.
    py::object panel = global("weakref").attr("ref")(self);
    f.register_btn.attr("on_event")("click", form_handler("register_data", [panel, f](qv::Args&) {
                                        register_data(panel, f);
                                    }));
    observe_data_load(f, py::str("Main"));
    f.data_type.attr("on_event")(
        "change", form_handler("observe_data_load", [f](qv::Args& a) { observe_data_load(f, a["data"]); }));
    f.file_input.attr("on_event")(
        "change", form_handler("observe_upload", [f](qv::Args& a) { observe_upload(f, a["data"]); }));
    py::object dialog = upload_dialog(f);
    py::object outer = v("Card")("style_"_a = "padding: 20px", "children"_a = list_of({dialog, ds_table(self)}));
    record["output_area"] = list_of({outer});
}

// ---- models ----

py::object registry_zoo() { return global("LocalModelZoo")(global("DataSet")()); }

void get_models(py::handle self) {
    py::list rows;
    self.attr("models") = rows;
    py::object zoo = registry_zoo();
    std::string processed = text(self.attr("ds_name"));
    py::object names = zoo.attr("list_registered_models")()[py::str("Name")].attr("tolist")();
    for (py::handle name : names) {
        py::object versions = zoo.attr("list_registered_models")("name"_a = name).attr("to_dict")("records");
        for (py::handle version : versions) {
            py::object tags = item(version, "Tags");
            if (py::isinstance<py::dict>(tags) && contains(tags, "dataset") && text(item(tags, "dataset")) == processed) {
                rows.append(version);
                break;
            }
        }
    }
    self.attr("params") = self.attr("_get_registered_model_params")();
}

// The parameters of the listed version that the catalogue names, as text;
// a class without a catalogue entry gives an empty table.
py::dict parameter_table(py::handle zoo, py::handle row) {
    py::object model = zoo.attr("load_registered_model")(item(row, "Name"), "version"_a = py::int_(item(row, "Version")));
    py::object entry = global("MODEL_PARAM_DICT").attr("get")(py::type::handle_of(model).attr("__name__"), py::dict());
    py::list desserts;
    for (auto param : py::dict(model.attr("get_params")())) {
        if (!contains(entry, param.first)) continue;
        py::dict r;
        r["Parameter"] = param.first;
        r["Value"] = py::str(param.second);
        desserts.append(r);
    }
    py::dict table;
    table["desserts"] = desserts;
    table["headers"] = list_of({header("Parameter", "Parameter"), header("Value", "Value")});
    return table;
}

py::dict registered_model_params(py::handle self) {
    py::dict params;
    py::object zoo = registry_zoo();
    for (py::handle row : self.attr("models")) params[item(row, "Name")] = parameter_table(zoo, row);
    return params;
}

void view_model(py::handle self, py::handle row) {
    check_row("_view_model_", "exp", row, kWorkspaceRow, {"id", "dataset"}, {"dataset"});
    self.attr("exp") = workspace_experiment(self, "_view_model_", row);
    self.attr("exp_dict") = row;
    self.attr("ds_name") = py::str(processed_name(row));
    self.attr("_get_models_")();
    py::object table = exp_table(self);
    table.attr("headers") = headers({{"Name", "Name"}, {"Parameters", "view_model"}, {"Delete", "delete"}});
    table.attr("items") = self.attr("models");
    table.attr("breadcrumbs") = list_of({all_crumb(), crumb(self.attr("exp").attr("name"), true)});
    table.attr("handle_go_back") = method(self, "_go_back_");
    table.attr("handle_view_model_item") = method(self, "_view_parameter_");
    table.attr("handle_delete_item") = method(self, "_delete_model_");
    table.attr("title") = py::str("Model");
}

void view_parameter(py::handle self, py::handle model) {
    check_row("_view_parameter_", "model", model, kModelRow);
    py::object params = opened(self, "_view_parameter_", "params", "workspace's model list", "_view_model_(row)");
    if (!contains(params, item(model, "Name")))
        qv::raise(PyExc_ValueError, "RegistryPanel._view_parameter_: model['Name'] is " + quoted(item(model, "Name")) +
                                        ", which names no model of the open workspace: " +
                                        quoted(qv::import("builtins").attr("list")(params)) + ".");
    py::object record = item(params, item(model, "Name"));
    py::object table = exp_table(self);
    table.attr("headers") = item(record, "headers");
    table.attr("items") = item(record, "desserts");
    table.attr("breadcrumbs") = list_of(
        {all_crumb(), crumb(self.attr("exp").attr("name"), false), crumb(item(model, "Name"), true)});
    table.attr("handle_go_back") = method(self, "_go_back_");
    table.attr("title") = py::str("Parameters");
}

void delete_model(py::handle self, py::handle model) {
    check_row("_delete_model_", "model", model, kModelRow);
    py::object exp = opened(self, "_delete_model_", "exp", "workspace", "_view_model_(row)");
    py::object workspace = global("Experiment")("name"_a = exp.attr("name"));
    workspace.attr("delete_model")("name"_a = item(model, "Name"), "dataset"_a = self.attr("ds_name"));
    self.attr("_view_model_")(self.attr("exp_dict"));
}

// ---- test results ----

// The split an "inputs" tag names ("dataset", else "test_dataset"); None
// when it names none or does not read as a literal mapping.
py::object inputs_split(py::handle inputs) {
    py::object parsed;
    try {
        parsed = global("ast").attr("literal_eval")(inputs);
    } catch (py::error_already_set&) {
        return py::none();
    }
    if (!py::isinstance<py::dict>(parsed)) return py::none();
    for (const char* key : {"dataset", "test_dataset"})
        if (contains(parsed, key)) return item(parsed, key);
    return py::none();
}

void get_testsuite(py::handle self) {
    py::object exp_name = self.attr("exp").attr("name");
    py::object listing = global("TestSuite")("name"_a = exp_name).attr("list_registered_tests")();
    py::list rows;
    self.attr("fs_list") = rows;
    std::string processed_suffix = "_md_" + text(exp_name);
    for (py::handle result : listing.attr("to_dict")("records")) {
        py::object tags = item(result, "Tags");
        py::dict r;
        r["ID"] = item(result, "Id");
        r["Name"] = item(result, "Name");
        r["update_time"] = item(result, "Start Time");
        r["dataset"] = py::str(item(tags, "dataset")).attr("replace")(processed_suffix, "_md");
        r["model"] = item(tags, "model");
        py::object split = inputs_split(item(tags, "inputs"));
        if (!split.is_none()) r["data"] = split;
        rows.append(r);
    }
}

void view_testsuite(py::handle self, py::handle row) {
    check_row("_view_testsuite_", "exp", row, kWorkspaceRow, {"id"});
    self.attr("exp") = workspace_experiment(self, "_view_testsuite_", row);
    self.attr("exp_dict") = row;
    self.attr("_get_testsuite_")();
    py::object table = exp_table(self);
    table.attr("headers") = headers({{"Name", "Name"},
                                     {"Update Time", "update_time"},
                                     {"DataSet", "dataset"},
                                     {"Model", "model"},
                                     {"Data", "data"},
                                     {"Delete", "delete"}});
    table.attr("items") = self.attr("fs_list");
    table.attr("breadcrumbs") = list_of({all_crumb(), crumb(self.attr("exp").attr("name"), true)});
    table.attr("handle_go_back") = method(self, "_go_back_");
    table.attr("handle_delete_item") = method(self, "_delete_testsuite_");
    table.attr("title") = py::str("Testsuite");
}

void delete_testsuite(py::handle self, py::handle result) {
    check_row("_delete_testsuite_", "fs", result, kTestRow, {"ID"});
    py::object exp = opened(self, "_delete_testsuite_", "exp", "workspace", "_view_testsuite_(row)");
    py::object workspace = global("Experiment")("name"_a = exp.attr("name"));
    workspace.attr("delete_testsuite")("name"_a = item(result, "Name"), "run_id"_a = item(result, "ID"));
    self.attr("_view_testsuite_")(self.attr("exp_dict"));
}

// ---- processing steps ----

py::list process_steps(py::handle row) {
    py::object ds = global("DataSet")();
    ds.attr("load_registered_data")(py::str(processed_name(row)));
    // A processed set registered outside the processing panel has no
    // record of its steps: it is shown with none.
    py::object status = ds.attr("meta_info").attr("tags").attr("get")("preprocessing");
    if (!py::isinstance<py::dict>(status)) return py::list();
    py::object settings = item(status, "global_settings");
    py::object features = global("copy").attr("deepcopy")(item(status, "features"));
    py::object active = item(settings, "active");
    auto flag = [](bool on) { return py::str(on ? "Yes" : "-"); };
    py::list rows;
    for (py::handle feature : features) {
        for (const char* dropped : {"missing", "unique"}) feature.attr("pop")(dropped);
        py::object name = item(feature, "name");
        feature["active"] = flag(contains(active, name));
        for (const char* role : {"sample_weight", "target_feature"})
            feature[role] = flag(contains(settings, role) && equals(item(settings, role), name));
        rows.append(feature);
    }
    return rows;
}

void view_processing(py::handle self, py::handle row) {
    check_row("_view_processing_", "exp", row, kWorkspaceRow, {"id", "dataset"}, {"dataset"});
    self.attr("exp") = workspace_experiment(self, "_view_processing_", row);
    py::list rows = process_steps(row);
    py::object table = exp_table(self);
    table.attr("headers") = headers({{"Name", "name"},
                                     {"Type", "type"},
                                     {"Active", "active"},
                                     {"Imputation", "imputation"},
                                     {"Binning", "binning"},
                                     {"Encoding", "encoding"},
                                     {"Scaling", "scaling"},
                                     {"Target", "target_feature"},
                                     {"Sample Weight", "sample_weight"}});
    table.attr("items") = rows;
    table.attr("breadcrumbs") = list_of({all_crumb(), crumb(self.attr("exp").attr("name"), true)});
    table.attr("handle_go_back") = method(self, "_go_back_");
    table.attr("title") = py::str("Processing");
}

// ---- the class ----

template <class F>
void row_method(qv::ClassBuilder& c, const char* name, const char* param, F step, const char* doc) {
    std::string params = std::string("self, ") + param;
    c.method(name, params.c_str(), [step, param](qv::Args& a) { step(a.self(), a[param]); }, doc);
}

void define_registry_panel(qv::Module& m) {
    qv::ClassBuilder c = m.cls("RegistryPanel", py::make_tuple(global("BasePanel")),
                               "The registry hub: the tracking store's workspaces, data sets, models and test "
                               "results on two tables, with CSV upload and deletion.");
    c.method("__init__", "self", construct);
    c.method("show_panel", "self", [](qv::Args& a) { return show_panel(a.self()); },
             "Build the hub (a drawer with the tabs DataSet and Experiment) and return its widget.");
    c.method("switch_btn", "self, widget, event, data",
             [](qv::Args& a) { a.self().attr("switch_tab_general")(a["data"]); },
             "The tab selector's change handler: shows the chosen tab.");
    c.method("_index_page_", "self", [](qv::Args& a) { index_page(a.self()); }, "Show the workspace list.");
    c.method("_go_back_", "self, page=None", [](qv::Args& a) { go_back(a.self(), a["page"]); },
             "A crumb of the workspace table: 'All' shows the list, a workspace's name its models.");
    c.method("_go_back2_", "self, page=None", [](qv::Args& a) { go_back_datasets(a.self(), a["page"]); },
             "A crumb of the data set table: 'All' shows the list, any other the splits of the data set opened last.");
    c.method("_experiments_panel", "self", [](qv::Args& a) { experiments_panel(a.self()); },
             "The Experiment tab: the workspace table, with fresh rows.");
    c.method("_get_experiments_", "self", [](qv::Args& a) { get_experiments(a.self()); },
             "Rebuild `exps`: one row per workspace of the store (every page of the search; experiments without "
             "the workspace tags are skipped).");
    row_method(c, "_view_detail_", "exp", view_detail, "Show the splits of a workspace's data set.");
    c.method("_delete_experiment_", "self, item=None",
             [](qv::Args& a) { delete_experiment(a.self(), a["item"]); },
             "Clear a workspace, delete its experiment and show the list again.");
    row_method(c, "_delete_detail_", "detail", delete_detail,
               "Remove an extra data set from the open data set, register it again and show its splits.");
    c.method("_get_all_datasets", "self, splitted=False",
             [](qv::Args& a) { get_all_datasets(a.self(), truthy(a["splitted"])); },
             "Rebuild `all_dataset_list`: the registered data sets, newest first, without split ones.");
    c.method("_dataset_page_", "self", [](qv::Args& a) { dataset_page(a.self()); }, "Show the data set list.");
    row_method(c, "_view_dataset_", "dataset", view_dataset, "Show the splits of a data set.");
    c.method("_get_data_splits", "self, ds_name", [](qv::Args& a) { return data_splits(a["ds_name"]); },
             "The split rows recorded with the latest version of `ds_name`; empty when they cannot be read.");
    row_method(c, "_view_perview_", "dataset", view_preview, "Show the first ten rows of a split.");
    row_method(c, "_delete_dataset_", "dataset", delete_dataset,
               "Clear the workspaces on a data set, delete it and show the list again.");
    c.method("_datasets_panel", "self", [](qv::Args& a) { datasets_panel(a.self()); },
             "The DataSet tab, built once: the upload dialog above the data set table.");
    row_method(c, "_view_model_", "exp", view_model, "Show the models registered on a workspace's processed data set.");
    c.method("_get_models_", "self", [](qv::Args& a) { get_models(a.self()); }, "Rebuild `models` and `params`.");
    c.method("_get_registered_model_params", "self", [](qv::Args& a) { return registered_model_params(a.self()); },
             "Each listed model's parameter table: the catalogue's parameters of that version, as text.");
    row_method(c, "_view_parameter_", "model", view_parameter, "Show a model's parameter table.");
    row_method(c, "_delete_model_", "model", delete_model, "Delete a model from the workspace and show the models.");
    row_method(c, "_view_testsuite_", "exp", view_testsuite, "Show a workspace's registered test results.");
    c.method("_get_testsuite_", "self", [](qv::Args& a) { get_testsuite(a.self()); }, "Rebuild `fs_list`.");
    row_method(c, "_delete_testsuite_", "fs", delete_testsuite, "Delete a test result and show the results again.");
    row_method(c, "_view_processing_", "exp", view_processing, "Show the processing steps of a workspace.");
    c.method("_get_process_steps", "self, exp",
             [](qv::Args& a) {
                 check_row("_get_process_steps", "exp", a["exp"], kWorkspaceRow, {"dataset"}, {"dataset"});
                 return process_steps(a["exp"]);
             },
             "The feature step rows of a workspace's processed data set.");
    c.build(m);
}

}  // namespace

QV_MODULE(self_module.name) {
    for (const char* name : {"ast", "copy", "functools", "io", "weakref"}) m.set(name, qv::import_owned(name));
    m.set("mlflow", qv::import_owned("mlflow"));
    m.bind_from("mlflow", "MlflowClient");
    m.set("pd", qv::import_owned("pandas"));
    m.set("v", qv::import_owned("ipyvuetify"));
    m.bind_from("quorvel.dashboard.experiment", "Experiment");
    m.bind_from("quorvel.dashboard.experiment", "_open_hub_workspace");
    m.bind_from("quorvel.data.local_dataset", "LocalDataSet", "DataSet");
    m.bind_from("quorvel.models.local_model_zoo", "LocalModelZoo");
    m.bind_from("quorvel.testsuite.local_testsuite", "LocalTestSuite", "TestSuite");
    m.bind_from("quorvel.utils.mlflow", "get_mlflow_config");
    m.bind_from("quorvel.utils.helper", "convert_timestamp_to_datetime");
    m.bind_from("quorvel.utils.constants", "QUORVEL_DATASET_TAG");
    m.bind_from("quorvel.dashboard.panels.base", "BasePanel");
    m.bind_from("quorvel.dashboard.panels.component", "custom_snackbar");
    m.bind_from("quorvel.dashboard.panels.component", "_close_with_notice");
    m.bind_from("quorvel.dashboard.panels.config", "MODEL_PARAM_DICT");
    m.bind_from("quorvel.dashboard.custom_widgets.registry", "RegistryWidget");
    m.bind_from("quorvel.dashboard.custom_widgets.file_inputs", "QuorvelFileInput");
    m.bind_from("quorvel.dashboard.custom_widgets.file_inputs", "ClientSideFile");
    m.bind_from("quorvel.dashboard.custom_widgets.file_inputs", "read_rest_later");
    define_registry_panel(m);
}

}  // namespace quorvel::dashboard::panels::registry_panel
