// The dashboard's notebook workspace, `Experiment`: one experiment of the
// tracking store whose tags record the workspace's raw data set, processed
// data sets, models and data-set mode (the tag record), with its data set
// `ds`, model zoo `mz` and test suite `fs`, the loading of data, the model
// and test-result records, `clear`, and the thirteen panel launchers.
//
// The instance caches nothing of the store: every step that needs the tags
// reads them afresh, so two instances over one name see each other's writes.
// List tags ("md_datasets", "models") hold entries joined by single commas;
// the whole values "{}" and "" both mean the empty list.
//
// The panel classes are looked up when a launcher is called (the module's
// `__getattr__` resolves each from its own module), so importing this module
// imports no panel.
#include "prelude.hpp"
#include "quorvel/utils/mlflow_names.hpp"
#include "quorvel/utils/tracking_store.hpp"
#include "runtime/lazy_names.hpp"
#include "quorvel/data/names.hpp"

#include "quorvel/dashboard/experiment_docs.hpp"
#include "runtime/imports.hpp"

#include <string>
#include <vector>

namespace quorvel::dashboard::experiment {

constexpr qv::ThisModule self_module{"quorvel.dashboard.experiment"};

namespace {

namespace names = quorvel::data::names;
using qv::contains;
using qv::truthy;

std::string text(py::handle value) { return py::str(value).cast<std::string>(); }
std::string quoted(py::handle value) { return py::repr(value).cast<std::string>(); }

constexpr const char* kRaw = "raw_dataset";
constexpr const char* kProcessed = "md_datasets";
constexpr const char* kModels = "models";
constexpr const char* kSingle = "single_dataset";

// ---- the tag record ----

py::dict tags_of(py::handle self) { return self.attr("get_mlflow_experiment")().attr("tags"); }

// The tag's value, or None when the record lacks the key.
py::object tag(const py::dict& tags, const char* key) { return tags.attr("get")(key); }

// Writes one tag directly (not through the merge).
void write_tag(py::handle self, const char* key, const std::string& value) {
    self.attr("mlflow_client").attr("set_experiment_tag")(self.attr("experiment_id"), key, value);
}

bool holds_empty_list(py::handle value) { return value.is_none() || text(value).empty() || text(value) == "{}"; }

// The entries of a list tag: the pieces between commas, without "" and "{}".
std::vector<std::string> entries_of(py::handle value) {
    std::vector<std::string> entries;
    if (value.is_none()) return entries;
    std::string all = text(value);
    std::size_t start = 0;
    while (start <= all.size()) {
        std::size_t comma = all.find(',', start);
        if (comma == std::string::npos) comma = all.size();
        std::string piece = all.substr(start, comma - start);
        if (!piece.empty() && piece != "{}") entries.push_back(piece);
        start = comma + 1;
    }
    return entries;
}

std::string joined(const std::vector<std::string>& entries) {
    std::string out;
    for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
    return out;
}

// The first piece of a list tag's whole value split at ",": the whole value
// when it holds no comma ("{}" or "" stay as they are).
std::string first_piece(py::handle value) {
    std::string all = value.is_none() ? std::string() : text(value);
    return all.substr(0, all.find(','));
}

// A text argument; one that UTF-8 cannot write (a lone surrogate) is refused
// as the store-name check refuses it, before it reaches the store.
void check_text(py::handle value, const char* argument, const char* call) {
    if (!py::isinstance<py::str>(value))
        qv::raise(PyExc_TypeError, std::string(call) + ": " + argument + " takes a text, not " + qv::type_name(value) +
                                       " (" + quoted(value) + ").");
    names::utf8_of(value, (std::string(call) + " " + argument).c_str());
}

// A flag argument: True or False (a numpy bool too).
bool checked_flag(py::handle value, const char* argument, const char* call) {
    if (py::isinstance<py::bool_>(value) || py::isinstance(value, qv::np().attr("bool_"))) return truthy(value);
    qv::raise(PyExc_TypeError, std::string(call) + ": " + argument + " takes True or False, not " +
                                   qv::type_name(value) + " (" + quoted(value) + ").");
}

// An entry of a list tag may not hold ",", the separator: it would read back
// as two entries.
void check_list_entry(const std::string& entry, const char* key) {
    if (entry.find(',') != std::string::npos)
        qv::raise(PyExc_ValueError, "The name " + quoted(py::str(entry)) + " holds a comma, which separates the entries of the tag " +
                                        quoted(py::str(key)) + "; use a name without \",\".");
}

// Names of the registered data sets, asked of any data set (they share the store).
py::object registered_data_names(py::handle dataset) {
    return dataset.attr("list_registered_data")()[py::str("Name")].attr("tolist")();
}

// Refuses a name that no registered data set can hold (the empty text, a
// path separator, ".."), naming the call, before a tag is written.
void check_registrable_name(py::handle name, const char* call) {
    names::check_store_name(name, (std::string(call) + " name").c_str(), PyExc_ValueError);
}

// ---- construction and the store binding ----

bool is_mlflow_error(py::error_already_set& e) { return e.matches(qv::module_attr(self_module, "MlflowException")); }

// Whose experiment of the store `name` is when the package keeps it for the
// registrations of another store: the data-set registry's (LocalDataSet's
// experiment, also before it exists) or a model zoo's (made for
// registrations, "register_purpose", and no test suite's) or the registry
// hub's own workspace (QUORVEL_DATASET_TAG, which the hub alone opens). The
// empty text when a workspace may hold it: a new name, a workspace's, a test
// suite's, or a user's own experiment (the store's "Default" too).
// Set while the registry hub opens its own workspace (open_hub_workspace):
// the one construction that may take the name QUORVEL_DATASET_TAG.
thread_local bool opening_hub_workspace = false;

std::string kept_for(py::handle client, py::handle name) {
    py::object signature = qv::import("inspect").attr("signature")(
        qv::module_attr(self_module, "LocalDataSet").attr("__init__"));
    py::object registry = signature.attr("parameters")[py::str("experiment_name")].attr("default");
    if (qv::equals(name, registry)) return "the data-set registry, where every LocalDataSet registers";
    if (qv::equals(name, qv::module_attr(self_module, "QUORVEL_DATASET_TAG")))
        return opening_hub_workspace ? "" : "the registry hub's own workspace";
    py::object found = qv::module_attr(self_module, "mlflow").attr("get_experiment_by_name")(name);
    if (found.is_none()) return "";
    py::dict tags = found.attr("tags");
    if (!contains(tags, "register_purpose") ||
        qv::equals(tags.attr("get")("type"), qv::module_attr(self_module, "QUORVEL_TEST_TAG")))
        return "";
    py::object filter = qv::module_attr(self_module, "_filter_model_condition")("experiment_id"_a = found.attr("experiment_id"));
    if (py::len(client.attr("search_registered_models")("filter_string"_a = filter, "max_results"_a = 1)) > 0)
        return "a model zoo's registered models";
    return "the registrations of a data-set registry or a model zoo";
}

py::object open_hub_workspace() {
    struct Opening {
        Opening() { opening_hub_workspace = true; }
        ~Opening() { opening_hub_workspace = false; }
    } opening;
    return qv::module_attr(self_module, "Experiment")("name"_a = qv::module_attr(self_module, "QUORVEL_DATASET_TAG"));
}

void init_mlflow_settings(py::handle self) {
    py::tuple config(qv::module_attr(self_module, "get_mlflow_config")());
    py::object mlflow = qv::module_attr(self_module, "mlflow");
    mlflow.attr("set_tracking_uri")(config[1]);
    self.attr("mlflow_client") = qv::module_attr(self_module, "MlflowClient")();
    py::object name = self.attr("name");
    const std::string owner = kept_for(self.attr("mlflow_client"), name);
    if (!owner.empty())
        qv::raise(PyExc_ValueError, "Experiment: the name " + quoted(name) + " is kept for " + owner +
                                        " in the tracking store, so no workspace may take it; pass another name.");
    try {
        py::dict tags;
        tags[kProcessed] = py::str("{}");
        tags[kRaw] = py::str("");
        tags[kModels] = py::str("{}");
        self.attr("experiment_id") = quorvel::utils::tracking_store::create_experiment(config, name, tags);
        return;
    } catch (py::error_already_set& e) {
        if (!is_mlflow_error(e)) throw;
        py::object found = mlflow.attr("get_experiment_by_name")(name);
        if (found.is_none())
            qv::raise_from(e, PyExc_ValueError,
                           "Experiment: the tracking store refused to create the experiment " + quoted(name) +
                               " and holds none of that name; pass another name.");
        self.attr("experiment_id") = found.attr("experiment_id");
    }
    try {
        self.attr("mlflow_client").attr("restore_experiment")(self.attr("experiment_id"));
        self.attr("clear_tag") = py::bool_(true);
    } catch (py::error_already_set& e) {
        if (!is_mlflow_error(e)) throw;
        mlflow.attr("set_experiment")(name);
    }
}

// Loads the linked raw data set into `ds`. A name that is no longer
// registered leaves `ds` empty and the tag as it is, so the workspace can
// still be opened, cleared or deleted; other load errors pass through.
void reload_raw_dataset(py::handle self, const py::dict& tags) {
    py::object raw = tag(tags, kRaw);
    if (raw.is_none() || text(raw).empty()) return;
    py::object ds = self.attr("ds");
    if (!contains(registered_data_names(ds), raw)) return;
    ds.attr("load_registered_data")(raw);
    self.attr("md_data_name") = py::str(text(ds.attr("name")) + "_md_" + text(self.attr("name")));
}

void construct(qv::Args& a) {
    py::object self = a.self(), name = a["name"];
    check_text(name, "name", "Experiment");
    if (text(name).empty()) qv::raise(PyExc_ValueError, "Experiment: name is empty; pass the workspace's name.");
    self.attr("name") = name;
    self.attr("clear_tag") = py::bool_(false);
    self.attr("_init_mlflow_settings")();
    py::object dataset_cls = qv::module_attr(self_module, "LocalDataSet");
    self.attr("ds") = dataset_cls();
    self.attr("mz") = qv::module_attr(self_module, "LocalModelZoo")("dataset"_a = dataset_cls());
    self.attr("fs") = qv::module_attr(self_module, "LocalTestSuite")("name"_a = name);
    if (truthy(self.attr("clear_tag"))) self.attr("clear")();
    py::dict tags = tags_of(self);
    reload_raw_dataset(self, tags);
    self.attr("register_name") = py::none();
    if (!contains(tags, kSingle)) write_tag(self, kSingle, "True");
    self.attr("_register_bulitin_dataset")();
}

// ---- the record's operations ----

// The merge: "raw_dataset" (and a key the record lacks) takes `name`
// whole; a list key gets `name` added to the set of its entries.
void merge_tag(py::handle self, py::handle resources, py::handle name) {
    check_text(resources, "resources", "_set_experiment_tag_");
    check_text(name, "name", "_set_experiment_tag_");
    std::string key = text(resources), entry = text(name);
    py::dict tags = tags_of(self);
    std::string value = entry;
    if (key != kRaw && contains(tags, resources)) {
        check_list_entry(entry, key.c_str());
        py::set members;
        for (const auto& e : entries_of(tags[resources])) members.add(py::str(e));
        members.add(name);
        std::vector<std::string> listed;
        for (py::handle m : members) listed.push_back(text(m));
        value = joined(listed);
    } else if (key == kProcessed || key == kModels) {
        check_list_entry(entry, key.c_str());
    }
    self.attr("mlflow_client").attr("set_experiment_tag")(self.attr("experiment_id"), resources, value);
}

// With `md` false, unlinking the raw data set clears the workspace. With
// `md` true, the processed entry equal to `name` goes, and with it the
// model entries on that data set; every other link stays.
void unlink_dataset(py::handle self, py::handle name, bool md) {
    check_text(name, "name", "unlink_dataset");
    py::dict tags = tags_of(self);
    std::string target = text(name);
    if (!md) {
        py::object raw = tag(tags, kRaw);
        if (!raw.is_none() && text(raw) == target) self.attr("clear")();
        return;
    }
    std::vector<std::string> processed = entries_of(tag(tags, kProcessed)), kept;
    for (const auto& e : processed)
        if (e != target) kept.push_back(e);
    if (kept.size() == processed.size()) return;
    write_tag(self, kProcessed, joined(kept));
    if (!contains(tags, kModels)) return;
    std::vector<std::string> kept_models;
    const std::string prefix = target + ":";
    for (const auto& e : entries_of(tags[kModels]))
        if (e.rfind(prefix, 0) != 0) kept_models.push_back(e);
    write_tag(self, kModels, joined(kept_models));
}

py::object list_experiments(py::handle self) {
    py::object convert = qv::module_attr(self_module, "convert_timestamp_to_datetime");
    std::string dataset_tag = text(qv::module_attr(self_module, "QUORVEL_DATASET_TAG"));
    py::list rows;
    for (py::handle e : self.attr("mlflow_client").attr("search_experiments")()) {
        py::object created = convert(e.attr("creation_time")), updated = convert(e.attr("last_update_time"));
        py::dict tags = e.attr("tags");
        if (contains(tags, "register_purpose") || text(e.attr("name")) == dataset_tag) continue;
        std::string tag_text = "{";
        for (auto item : tags)
            tag_text += (tag_text.size() > 1 ? ", " : "") + quoted(item.first) + ": " + quoted(item.second);
        py::dict row;
        row["id"] = e.attr("experiment_id");
        row["name"] = e.attr("name");
        row["creation_time"] = created;
        row["last_update_time"] = updated;
        row["tags"] = py::str(tag_text + "}");
        rows.append(row);
    }
    return qv::pd().attr("DataFrame")(rows);
}

// ---- data ----

py::object get_dataset(py::handle self, bool processed) {
    py::object dataset = qv::module_attr(self_module, "LocalDataSet")();
    py::dict tags = tags_of(self);
    std::string name = processed ? first_piece(tag(tags, kProcessed)) : text(tags.attr("get")(kRaw, ""));
    dataset.attr("load_registered_data")(py::str(name));
    return dataset;
}

py::dict dataset_info(py::handle self) {
    py::object ds = self.attr("ds");
    py::dict info;
    if (ds.attr("data").is_none()) {
        py::list blank;
        blank.append(py::str(""));
        blank.append(py::str(""));
        info["all_feature_names"] = blank;
        info["task_type"] = py::str("Classification");
        info["feature_names"] = py::list();
        info["target_name"] = py::str("");
        return info;
    }
    info["all_feature_names"] = ds.attr("all_feature_names");
    info["task_type"] = ds.attr("task_type");
    info["feature_names"] = ds.attr("feature_names");
    info["target_name"] = ds.attr("target_feature_name");
    return info;
}

struct DemoSet {
    const char* registered;
    const char* sample;
};
const DemoSet kDemoSets[] = {
    {"Demo-BikeShare", "BikeSharing"},
    {"Demo-CalHouse", "CaliforniaHousing"},
    {"Demo-SimuCredit", "SimuCredit"},
    {"Demo-TwCredit", "TaiwanCredit"},
};

// A demonstration set that is registered but has no finished version (its
// registration was cut short) is registered again, once the versions cut
// short are removed: they never load, and no listing should show them.
// Under the store's lock:
// of workspaces constructed at once, one registers, the others wait and then
// find the sets registered. A lock of its own ("quorvel.db.demo.lock"), so
// other processes' first use of the store, which takes the store's lock for
// a moment, does not wait for the registration.
void register_builtin_datasets() {
    py::tuple config(qv::module_attr(self_module, "get_mlflow_config")());
    quorvel::utils::tracking_store::Lock lock(text(config[0]) + "/quorvel.db.demo");
    py::object dataset = qv::module_attr(self_module, "LocalDataSet")();
    py::object finished = qv::module_attr(self_module, "_finished_version");
    for (const DemoSet& demo : kDemoSets) {
        bool listed = contains(registered_data_names(dataset), demo.registered);
        if (listed && !finished(dataset.attr("mlflow_client"), demo.registered).is_none()) continue;
        if (listed)
            qv::module_attr(self_module, "_remove_unfinished_versions")(dataset.attr("mlflow_client"),
                                                                        demo.registered);
        dataset.attr("load")(demo.sample);
        dataset.attr("register")("name"_a = demo.registered, "override"_a = py::bool_(listed));
    }
}

// Refuses a second load while a raw data set is linked, unless `override`.
void check_free_for_load(py::handle self, bool override) {
    if (override) return;
    py::dict tags = tags_of(self);
    if (contains(tags, kSingle) && !holds_empty_list(tag(tags, kRaw)))
        qv::raise(PyExc_ValueError, "run exp.clear() or set override to True first (data_load: the workspace " +
                                        quoted(self.attr("name")) + " holds the data set " + quoted(tag(tags, kRaw)) +
                                        ").");
}

// `override`: the reset, keeping several-data-set mode.
void reset_for_load(py::handle self) {
    py::dict tags = tags_of(self);
    py::object single = tag(tags, kSingle);
    bool several = !single.is_none() && text(single) == "False";
    self.attr("clear")();
    if (several) self.attr("support_multiple_datasets")();
}

void link_raw(py::handle self, py::handle registered) {
    self.attr("_set_experiment_tag_")(kRaw, registered);
    self.attr("md_data_name") = py::str(text(registered) + "_md_" + text(self.attr("name")));
}

// The demonstration set registered from the built-in table `name` ("" for
// a name that is no built-in table's).
std::string demo_set_of(const std::string& name) {
    for (const DemoSet& demo : kDemoSets)
        if (name == demo.sample) return demo.registered;
    return "";
}

void load_by_name(py::handle self, py::handle name, bool override) {
    if (!contains(registered_data_names(self.attr("ds")), name)) {
        std::string demo = demo_set_of(text(name));
        if (!demo.empty())
            qv::raise(PyExc_ValueError, "No registered dataset " + text(name) + " (data_load: the built-in table " +
                                            quoted(name) + " is registered as the demonstration set " +
                                            quoted(py::str(demo)) + "; pass " + quoted(py::str(demo)) + ").");
        qv::raise(PyExc_ValueError, "No registered dataset " + text(name) +
                                        " (data_load: dataset names no registered data set; list them with "
                                        "LocalDataSet().list_registered_data()).");
    }
    if (override) reset_for_load(self);
    py::object ds = self.attr("ds");
    ds.attr("load_registered_data")(name);
    link_raw(self, ds.attr("name"));
}

// The object is checked and registered before it becomes `ds`, so a refused
// object leaves the workspace's data set as it was.
void load_object(py::handle self, py::handle dataset, py::handle register_name, bool override) {
    if (!py::isinstance(dataset, qv::module_attr(self_module, "DataSetBase")))
        qv::raise(PyExc_TypeError, "data_load: dataset takes the name of a registered data set or a LocalDataSet, not " +
                                       qv::type_name(dataset) + ".");
    if (!register_name.is_none()) check_text(register_name, "register_name", "data_load");
    py::object name = register_name.is_none() ? py::object(dataset.attr("name")) : py::reinterpret_borrow<py::object>(register_name);
    if (contains(registered_data_names(dataset), name))
        qv::raise(PyExc_ValueError, "Register name is exist, please change another one (data_load: " + quoted(name) +
                                        " is registered; pass another register_name).");
    if (override) reset_for_load(self);
    dataset.attr("register")("name"_a = name);
    self.attr("ds") = dataset;
    self.attr("register_name") = name;
    link_raw(self, name);
}

void data_load(qv::Args& a) {
    py::object self = a.self(), dataset = a["dataset"];
    bool override = checked_flag(a["override"], "override", "data_load");
    if (!a.is_none("register_name")) {
        check_text(a["register_name"], "register_name", "data_load");
        names::check_store_name(a["register_name"], "data_load register_name");
    }
    if (py::isinstance<py::str>(dataset)) check_text(dataset, "dataset", "data_load");
    check_free_for_load(self, override);
    if (py::isinstance<py::str>(dataset))
        load_by_name(self, dataset, override);
    else
        load_object(self, dataset, a["register_name"], override);
}

// ---- models ----

void register_model(qv::Args& a) {
    py::object self = a.self(), name = a["name"];
    check_text(name, "name", "register_model");
    if (text(name).empty())
        qv::raise(PyExc_ValueError, "Model  not found (register_model: name is empty; pass the name of a model the "
                                    "zoo holds).");
    if (!a.is_none("modelzoo") && !py::isinstance(a["modelzoo"], qv::module_attr(self_module, "LocalModelZoo")))
        qv::raise(PyExc_TypeError, "register_model: modelzoo takes a LocalModelZoo, or None for the workspace's own "
                                   "zoo, not " + qv::type_name(a["modelzoo"]) + ".");
    py::object zoo = a.is_none("modelzoo") ? py::object(self.attr("mz")) : a["modelzoo"];
    std::string entry = text(zoo.attr("dataset").attr("name")) + ":" + text(name);
    check_list_entry(entry, kModels);
    zoo.attr("register")(name);
    self.attr("_set_experiment_tag_")(kModels, entry);
}

void delete_model(qv::Args& a) {
    py::object self = a.self(), name = a["name"], dataset = a["dataset"];
    check_text(name, "name", "delete_model");
    check_text(dataset, "dataset", "delete_model");
    py::dict tags = tags_of(self);
    if (contains(tags, kModels)) {
        // All pieces, empty ones included, go through the set: duplicates collapse.
        py::set pieces;
        for (py::handle piece : tags[kModels].attr("split")(",")) pieces.add(piece);
        if (PySet_Discard(pieces.ptr(), py::str(text(dataset) + ":" + text(name)).ptr()) < 0)
            throw py::error_already_set();
        std::vector<std::string> listed;
        for (py::handle p : pieces) listed.push_back(text(p));
        write_tag(self, kModels, joined(listed));
    }
    py::object client = self.attr("mz").attr("mlflow_client");
    py::object zoo_experiment = qv::module_attr(self_module, "mlflow")
                                    .attr("get_experiment_by_name")(text(dataset) + ":" + text(self.attr("name")));
    // Without that zoo's experiment there is nothing of this workspace to delete.
    if (zoo_experiment.is_none()) return;
    qv::module_attr(self_module, "delete_registered_model_")("mlflow_client"_a = client, "name"_a = name,
                                                             "dataset"_a = dataset,
                                                             "experiment_id"_a = zoo_experiment.attr("experiment_id"));
}

// The version of `model` first listed whose "dataset" tag is `dataset`; None when there is none.
py::object version_on(py::handle zoo, py::handle model, const std::string& dataset) {
    py::object versions = zoo.attr("list_registered_models")("name"_a = model);
    for (py::handle row : versions.attr("to_dict")("records")) {
        py::object tags = row[py::str("Tags")];
        if (py::isinstance<py::dict>(tags) && contains(tags, "dataset") && text(tags[py::str("dataset")]) == dataset)
            return row[py::str("Version")];
    }
    return py::none();
}

py::object get_models(py::handle self) {
    std::string processed = first_piece(tag(tags_of(self), kProcessed));
    py::object dataset = qv::module_attr(self_module, "LocalDataSet")();
    dataset.attr("load_registered_data")(py::str(processed));
    py::object zoo = qv::module_attr(self_module, "LocalModelZoo")(
        "dataset"_a = dataset, "experiment_name"_a = text(dataset.attr("name")) + ":" + text(self.attr("name")));
    py::object names = zoo.attr("list_registered_models")()[py::str("Name")].attr("tolist")();
    for (py::handle model : names) {
        py::object version = version_on(zoo, model, processed);
        if (version.is_none()) continue;
        py::object loaded = zoo.attr("load_registered_model")(model, "version"_a = py::int_(version));
        zoo.attr("add_model")(loaded, "name"_a = model);
    }
    return zoo;
}

// ---- test results ----

void register_testsuite(qv::Args& a) {
    py::object self = a.self(), name = a["name"], result = a["test_result"];
    check_text(name, "name", "register_testsuite");
    if (!py::isinstance(result, qv::module_attr(self_module, "ValidationResult")))
        qv::raise(PyExc_TypeError, "register_testsuite: test_result takes a ValidationResult, not " +
                                       qv::type_name(result) + ".");
    py::dict tags;
    tags["dataset"] = py::str(result.attr("data"));
    tags["model"] = py::str(result.attr("model"));
    tags["inputs"] = py::str(result.attr("inputs"));
    self.attr("fs").attr("register")(name, result, "tags"_a = tags);
}

void clear(py::handle self) {
    self.attr("ds") = qv::module_attr(self_module, "LocalDataSet")();
    write_tag(self, kProcessed, "");
    write_tag(self, kRaw, "");
    write_tag(self, kModels, "");
    write_tag(self, kSingle, "True");
    py::object suite = self.attr("fs");
    py::object listed = suite.attr("list_registered_tests")();
    py::object names = listed[py::str("Name")].attr("tolist")(), ids = listed[py::str("Id")].attr("tolist")();
    for (std::size_t i = 0; i < py::len(names); ++i)
        suite.attr("delete_registed_test")(names[py::int_(i)], ids[py::int_(i)]);
}

// ---- launchers ----

struct Launcher {
    const char* method;
    const char* cls;
    const char* module;  // under quorvel.dashboard.panels
    bool from_tag;       // data_select_disable from the single_dataset tag
    const char* doc;
};
const Launcher kLaunchers[] = {
    {"data_summary", "DataSummaryPanel", "data_summary_panel", false, "Open the DataSummaryPanel on this workspace; returns the panel's widget."},
    {"data_process", "DataProcessingPanel", "data_processing_panel", true, "Open the DataProcessingPanel on this workspace; returns the panel's widget."},
    {"eda_2d", "EDA2DPanel", "eda2d_panel", false, "Open the EDA2DPanel on this workspace; returns the panel's widget."},
    {"eda_3d", "Scatter3DPanel", "scatter3d_panel", false, "Open the Scatter3DPanel on this workspace; returns the panel's widget."},
    {"eda_multivariate", "EDAMultivariatePanel", "eda_multivariate_panel", false, "Open the EDAMultivariatePanel on this workspace; returns the panel's widget."},
    {"model_compare", "ModelComparePanel", "compare_panel", true, "Open the ModelComparePanel on this workspace; returns the panel's widget."},
    {"model_train", "ModelZooPanel", "modelzoo_panel", true, "Open the ModelZooPanel on this workspace; returns the panel's widget."},
    {"model_tune", "ModelTunePanel", "model_tune_panel", true, "Open the ModelTunePanel on this workspace; returns the panel's widget."},
    {"model_leaderboard", "ModelLeaderboardPanel", "leaderboard_panel", true, "Open the ModelLeaderboardPanel on this workspace; returns the panel's widget."},
    {"model_test", "ModelTestPanel", "test_panel", true, "Open the ModelTestPanel on this workspace; returns the panel's widget."},
    {"test_explainability", "ExplainabilityPanel", "explainability_panel", true, "Open the ExplainabilityPanel on this workspace; returns the panel's widget."},
    {"test_weakness", "WeaknessSlicingPanel", "weakness_slicing_panel", true, "Open the WeaknessSlicingPanel on this workspace; returns the panel's widget."},
    {"test_fairness", "FairnessPanel", "fairness_panel", true, "Open the FairnessPanel on this workspace; returns the panel's widget."},
};

// The flag is read from the tag record: true exactly when "single_dataset" is "True".
bool single_dataset(py::handle self) {
    if (!contains(tags_of(self), kSingle)) return false;
    py::object value = tag(tags_of(self), kSingle);
    return text(value) == "True";
}

py::object launch(py::handle self, const Launcher& row) {
    bool flag = row.from_tag && single_dataset(self);
    py::object panel =
        qv::module_attr(self_module, row.cls)("experiment"_a = self, "data_select_disable"_a = py::bool_(flag));
    return panel.attr("show_panel")();
}

// The names bound on first read (mlflow), then the panel classes, each from
// its own module, resolved on every lookup.
py::object late_name(qv::Args& a) {
    if (py::object bound = qv::lazy_attr(self_module(), a["name"])) return bound;
    std::string name = text(a["name"]);
    for (const Launcher& row : kLaunchers)
        if (name == row.cls) return qv::import_from((std::string("quorvel.dashboard.panels.") + row.module).c_str(), row.cls);
    qv::raise(PyExc_AttributeError, "module '" + std::string(self_module.name) + "' has no attribute " + quoted(a["name"]));
}

// ---- the class ----

void define_experiment(qv::Module& m) {
    auto cls = m.cls("Experiment", py::tuple(), docs::kExperiment);
    cls.method("__init__", "self, name: str = 'Experiment'", construct);
    cls.method("get_dataset", "self, processed: bool = False",
               [](qv::Args& a) {
                   return get_dataset(a.self(), checked_flag(a["processed"], "processed", "get_dataset"));
               },
               docs::kGetDataset);
    cls.method("get_models", "self", [](qv::Args& a) { return get_models(a.self()); }, docs::kGetModels);
    cls.method("get_dataset_info", "self", [](qv::Args& a) { return dataset_info(a.self()); }, docs::kGetDatasetInfo);
    cls.method("support_multiple_datasets", "self", [](qv::Args& a) { write_tag(a.self(), kSingle, "False"); },
               "Switch the workspace to several data sets: its panels open with the data-set choice enabled.");
    cls.method("_init_mlflow_settings", "self", [](qv::Args& a) { init_mlflow_settings(a.self()); },
               docs::kInitMlflowSettings);
    cls.method("get_mlflow_experiment", "self",
               [](qv::Args& a) {
                   py::object self = a.self();
                   return self.attr("mlflow_client").attr("get_experiment")(self.attr("experiment_id"));
               },
               "The tracking store's record of the workspace's experiment, read afresh; its `tags` are the tag record.");
    cls.method("list_experiments", "self", [](qv::Args& a) { return list_experiments(a.self()); },
               docs::kListExperiments);
    cls.method("_set_experiment_tag_", "self, resources: str, name: str",
               [](qv::Args& a) { merge_tag(a.self(), a["resources"], a["name"]); }, docs::kMerge);
    cls.method("delete_testsuite", "self, name: str, run_id: str",
               [](qv::Args& a) {
                   check_text(a["name"], "name", "delete_testsuite");
                   check_text(a["run_id"], "run_id", "delete_testsuite");
                   if (text(a["run_id"]).empty())
                       qv::raise(PyExc_ValueError, "delete_testsuite: run_id is empty; pass the id of the run that "
                                                   "holds the result (list_testsuite lists them).");
                   a.self().attr("fs").attr("delete_registed_test")(a["name"], a["run_id"]);
               },
               "Delete the registered test result `name` held by the run `run_id`, with its files.");
    cls.method("link_dataset", "self, name: str, md: bool = False",
               [](qv::Args& a) {
                   bool md = checked_flag(a["md"], "md", "link_dataset");
                   check_text(a["name"], "name", "link_dataset");
                   check_registrable_name(a["name"], "link_dataset");
                   a.self().attr("_set_experiment_tag_")(md ? kProcessed : kRaw, a["name"]);
               },
               docs::kLinkDataset);
    cls.method("unlink_dataset", "self, name: str, md: bool = False",
               [](qv::Args& a) {
                   unlink_dataset(a.self(), a["name"], checked_flag(a["md"], "md", "unlink_dataset"));
               },
               docs::kUnlinkDataset);
    cls.method("delete_model", "self, name: str, dataset: str", delete_model, docs::kDeleteModel);
    cls.method("register_model", "self, name: str, modelzoo=None", register_model, docs::kRegisterModel);
    cls.method("register_testsuite", "self, name: str, test_result", register_testsuite, docs::kRegisterTestsuite);
    cls.method("list_testsuite", "self",
               [](qv::Args& a) {
                   py::object table = a.self().attr("fs").attr("list_registered_tests")();
                   return table.attr("drop")("columns"_a = table.attr("columns")[py::int_(0)]);
               },
               "The registered test results: one row per result with \"Name\", \"Start Time\" and \"Tags\".");
    cls.method("export_report", "self, path: str = 'report.html'",
               [](qv::Args& a) {
                   py::object path = a["path"];
                   names::check_output_path(path, "export_report");
                   a.self().attr("fs").attr("export_report")("path"_a = path);
               },
               "Write every registered test result as one HTML page to `path` (UTF-8), creating its folder.");
    cls.method("report", "self, testsuites: list = None",
               [](qv::Args& a) {
                   py::object self = a.self(), listed = a["testsuites"];
                   if (!listed.is_none() && !py::isinstance<py::list>(listed) && !py::isinstance<py::tuple>(listed))
                       qv::raise(PyExc_TypeError, "report: testsuites takes a list of registered result names (or "
                                                  "entry mappings), or None for every one, not " +
                                                      qv::type_name(listed) + " (" + quoted(listed) + ").");
                   return self.attr("fs").attr("display_test_results")("testsuite_name"_a = self.attr("name"),
                                                                       "test_list"_a = listed);
               },
               docs::kReport);
    cls.method("clear", "self", [](qv::Args& a) { clear(a.self()); }, docs::kClear);
    cls.method("_register_bulitin_dataset", "self", [](qv::Args&) { register_builtin_datasets(); },
               "Register each of the four demonstration data sets that the store lacks; registered ones stay as they are.");
    cls.method("data_load", "self, dataset, register_name: str = None, override: bool = False", data_load,
               docs::kDataLoad);
    for (const Launcher& row : kLaunchers)
        cls.method(row.method, "self", [&row](qv::Args& a) { return launch(a.self(), row); },
                   row.doc);
    cls.build(m);
}

}  // namespace

QV_MODULE(self_module.name) {
    // mlflow loads when the tracking store is first used.
    quorvel::utils::mlflow_names::bind_mlflow_names(m);
    m.set("pd", qv::import_owned("pandas"));
    m.bind_from("quorvel.data.base", "DataSetBase");
    m.bind_from("quorvel.data.base", "_finished_version");
    m.bind_from("quorvel.data.base", "_remove_unfinished_versions");
    m.bind_from("quorvel.data.local_dataset", "LocalDataSet");
    m.bind_from("quorvel.models.local_model_zoo", "LocalModelZoo");
    m.bind_from("quorvel.testsuite.local_testsuite", "LocalTestSuite");
    m.bind_from("quorvel.utils.results", "ValidationResult");
    m.bind_from("quorvel.utils.mlflow", "get_mlflow_config");
    m.bind_from("quorvel.utils.helper", "convert_timestamp_to_datetime");
    m.bind_from("quorvel.utils.constants", "QUORVEL_DATASET_TAG");
    m.bind_from("quorvel.utils.constants", "QUORVEL_TEST_TAG");
    m.bind_from("quorvel.utils.registry", "delete_registered_model_");
    m.bind_from("quorvel.utils.registry", "_filter_model_condition");
    m.def("__getattr__", "name", late_name);
    define_experiment(m);
    m.def("_open_hub_workspace", "", [](qv::Args&) { return open_hub_workspace(); },
          "The registry hub's own workspace, Experiment(QUORVEL_DATASET_TAG): a name no other workspace may take.");
}

}  // namespace quorvel::dashboard::experiment
