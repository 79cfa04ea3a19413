// LocalTestSuite, published as quorvel.TestSuite: one data set bound to one
// model (explain, diagnose and interpret tests) and to a list of models
// (compare tests), the four runners built from them, the 51 methods that
// forward to the runners, and the suite's experiment in the tracking store
// with the registration, loading, deletion and listing of results and the
// HTML report of them.
//
// The class is made from one table of its 68 operations in class order
// (`kOperations`): a row is either one of the suite's own operations (its
// body below) or a forwarder to one runner, with its parameters, the
// parameters made hashable and the operation whose documentation it
// carries.
//
// Runners and documentation sources are rows naming a module and a class.
// A row is live when its module is in the build (the runtime's module table
// says so, asked through `_module_in_build`): `_setup` builds the live
// runners, class creation copies the live documentation, and a forwarder
// reads its runner when called, so a call whose runner's module is absent
// fails with that module's ModuleNotFoundError. Runners that later parts of
// the package bring become live by landing; nothing here changes. The
// dashboard's report template and report page are looked up when called.
#include "prelude.hpp"
#include "quorvel/utils/mlflow_names.hpp"
#include "runtime/lazy_names.hpp"
#include "quorvel/data/names.hpp"
#include "quorvel/utils/artefact_records.hpp"
#include "quorvel/utils/tracking_store.hpp"
#include "quorvel/testsuite/local_testsuite_docs.hpp"
#include "quorvel/testsuite/suite_arguments.hpp"
#include "runtime/module_table.hpp"
#include "runtime/param_list.hpp"
#include "runtime/imports.hpp"

#include <cmath>

namespace quorvel::testsuite::local_testsuite {

constexpr qv::ThisModule self_module{"quorvel.testsuite.local_testsuite"};

namespace {

namespace names = quorvel::data::names;
namespace records = quorvel::utils::artefact_records;
using qv::truthy;

std::string text(py::handle value) { return py::str(value).cast<std::string>(); }

// ---- runners and fields ----

enum Runner { Explainer, Diagnoser, Interpreter, Comparer, kRunnerCount };

struct RunnerRow {
    const char* attr;  // private attribute, before mangling
    const char* module;
    const char* cls;
};
// In construction order.
const RunnerRow kRunners[kRunnerCount] = {
    {"__explainer", "quorvel.testsuite.explain.base", "Explainer"},
    {"__diagnoser", "quorvel.testsuite.diagnose.base", "Diagnoser"},
    {"__interpreter", "quorvel.testsuite.interpret.base", "Interpreter"},
    {"__comparer", "quorvel.testsuite.compare.base", "Comparer"},
};

// The private attributes, mangled once.
struct Fields {
    std::string dataset, model, models;
    std::string runner[kRunnerCount];
};

py::object field(py::handle self, const std::string& attr) { return py::getattr(self, attr.c_str()); }

// The runner in slot `r`, read when a method is called. One that was not
// built because its module is not in the build fails with that module's
// ModuleNotFoundError.
py::object runner_of(py::handle self, const Fields& f, Runner r) {
    const RunnerRow& row = kRunners[r];
    return qv::built_row(self, f.runner[r], row.module, row.cls, "This test suite",
                         "bind its data set or model again (set_dataset, set_model) to build it");
}

// ---- construction, set-up and guards ----

// Builds the live runners whose condition holds: the three single-model
// runners from (data set, model), the comparer from (data set, models).
py::object setup(qv::Args& a, const Fields& f) {
    py::object self = a.self();
    py::object dataset = field(self, f.dataset), model = field(self, f.model), models = field(self, f.models);
    py::object module_in_build = qv::module_attr(self_module, "_module_in_build");
    auto build = [&](Runner r, py::handle second) {
        const RunnerRow& row = kRunners[r];
        if (!truthy(module_in_build(row.module))) return;
        py::setattr(self, f.runner[r].c_str(), qv::import_from(row.module, row.cls)(dataset, second));
    };
    if (!dataset.is_none() && !model.is_none())
        for (Runner r : {Explainer, Diagnoser, Interpreter}) build(r, model);
    if (!dataset.is_none() && !models.is_none()) build(Comparer, models);
    return py::none();
}

py::object validate(qv::Args& a, const Fields& f) {
    py::object self = a.self();
    if (field(self, f.dataset).is_none())
        qv::raise(qv::module_attr(self_module, "EmptyDataset"),
                  "Dataset cannot be empty. Set the dataset using set_dataset or load "
                  "registered dataset using load_dataset.");
    if (field(self, f.model).is_none())
        qv::raise(qv::module_attr(self_module, "EmptyModel"),
                  "Model cannot be empty. Set the model using set_model or load registered "
                  "model using load_model.");
    return py::none();
}

// The comparer exists, or ComparisonNotEnable. When the suite holds a data
// set and a model list, the comparer is missing only because its module is
// not in the build: that module's ModuleNotFoundError says so instead.
py::object check_compare(qv::Args& a, const Fields& f) {
    py::object self = a.self();
    if (py::hasattr(self, f.runner[Comparer].c_str())) return py::none();
    if (!field(self, f.dataset).is_none() && !field(self, f.models).is_none()) runner_of(self, f, Comparer);
    // No function enables comparison later: the model list is given at construction only.
    qv::raise(qv::module_attr(self_module, "ComparisonNotEnable"),
              "Please enable model comparison by building the test suite with a data set and a list of models: "
              "TestSuite(dataset, models=[model1, model2]).");
}

// A data set the suite can bind: a DataSet, or None (no data set).
void check_dataset(py::handle dataset) {
    py::object data_set_class = qv::module_attr(self_module, "local_dataset").attr("LocalDataSet");
    if (!dataset.is_none() && !py::isinstance(dataset, data_set_class))
        qv::raise(PyExc_TypeError, "TestSuite only accepts a DataSet object as dataset. Got a " +
                                       qv::type_name(dataset) + "; load the table into a quorvel.DataSet first.");
}

py::object construct(qv::Args& a, const Fields& f) {
    py::object self = a.self(), dataset = a["dataset"], name = a["name"];
    self.attr("name") = name;
    check_dataset(dataset);
    py::setattr(self, f.dataset.c_str(), dataset);
    py::setattr(self, f.model.c_str(), a["model"]);
    py::setattr(self, f.models.c_str(), a["models"]);
    self.attr("_setup")();
    py::object experiment_name = name;
    if (name.is_none()) {
        std::string uuid = text(qv::module_attr(self_module, "uuid").attr("uuid4")());
        experiment_name = py::str("testsuite-" + uuid.substr(0, 8));
    }
    self.attr("experiment_name") = experiment_name;
    self.attr("_init_mlflow")();
    return py::none();
}

py::object get_dataset(qv::Args& a, const Fields& f) { return field(a.self(), f.dataset); }
py::object get_model(qv::Args& a, const Fields& f) { return field(a.self(), f.model); }

py::object set_dataset(qv::Args& a, const Fields& f) {
    check_dataset(a["dataset"]);
    py::setattr(a.self(), f.dataset.c_str(), a["dataset"]);
    return a.self().attr("_setup")();
}

py::object set_model(qv::Args& a, const Fields& f) {
    // A model predicts: a value without predict (a text, a number, a mapping,
    // a list) would fail only at the next test, inside it.
    py::object model = a["model"];
    if (!model.is_none() && !py::hasattr(model, "predict"))
        qv::raise(PyExc_TypeError, "TestSuite.set_model: model is " + qv::words::kind_and_value(model) +
                                       ", which has no predict; model takes a fitted model (a quorvel model "
                                       "wrapper, such as QvSKLearnClassifier(estimator).fit(X, y)), or None.");
    py::setattr(a.self(), f.model.c_str(), a["model"]);
    return a.self().attr("_setup")();
}

// ---- the tracking store ----

py::tuple store_config() { return py::tuple(qv::module_attr(self_module, "get_mlflow_config")()); }

py::object init_mlflow(qv::Args& a, const Fields&) {
    py::object self = a.self();
    names::check_experiment_name(self.attr("experiment_name"));
    py::tuple config = store_config();
    py::object tracking_uri = config[1];
    py::object mlflow = qv::module_attr(self_module, "mlflow");
    mlflow.attr("set_tracking_uri")(tracking_uri);
    self.attr("mlflow_client") = qv::module_attr(self_module, "MlflowClient")(tracking_uri);
    self.attr("mlflow_tag") = qv::module_attr(self_module, "QUORVEL_TEST_TAG");
    py::object name = self.attr("experiment_name");
    try {
        py::dict tags;
        tags["type"] = qv::module_attr(self_module, "QUORVEL_TEST_TAG");
        tags["register_purpose"] = py::str("True");
        self.attr("experiment_id") = quorvel::utils::tracking_store::create_experiment(config, name, tags);
    } catch (py::error_already_set& e) {
        if (!e.matches(qv::module_attr(self_module, "MlflowException"))) throw;
        mlflow.attr("set_experiment")(name);
        self.attr("experiment_id") = mlflow.attr("get_experiment_by_name")(name).attr("experiment_id");
    }
    return py::none();
}

// Every test-suite experiment of the store MLflow points at. Before any
// facade of this package pointed it anywhere, that is the package's store
// (get_mlflow_config), never MLflow's own default folder ./mlruns, which a
// search would create in the working directory.
py::object list_suites(qv::Args&, const Fields&) {
    py::object mlflow = qv::module_attr(self_module, "mlflow");
    if (!truthy(mlflow.attr("is_tracking_uri_set")())) mlflow.attr("set_tracking_uri")(store_config()[1]);
    std::string filter =
        "tags.type = " +
        text(qv::module_attr(self_module, "_filter_literal")(qv::module_attr(self_module, "QUORVEL_TEST_TAG")));
    py::object convert = qv::module_attr(self_module, "convert_timestamp_to_datetime");
    py::list rows;
    for (py::handle e : mlflow.attr("search_experiments")("filter_string"_a = filter))
        rows.append(py::make_tuple(e.attr("name"), convert(e.attr("creation_time"))));
    py::list columns;
    columns.append("Name");
    columns.append("Creation Time");
    return qv::pd().attr("DataFrame")(rows, "columns"_a = columns);
}

// ---- the registered-test record ----

constexpr const char* kLabelJoiner = "_-_-_";

// A column label as stored: a label of several levels is the text forms of
// its parts joined with "_-_-_"; any other label stays as it is.
py::object stored_label(py::handle label) {
    if (!py::isinstance<py::tuple>(label)) return py::reinterpret_borrow<py::object>(label);
    py::list parts;
    for (py::handle part : label) parts.append(py::str(part));
    return py::str(kLabelJoiner).attr("join")(parts);
}

// A data frame column by column: {column label: {row label: cell}}.
py::dict stored_frame(py::handle frame) {
    py::dict columns;
    py::dict by_column = frame.attr("to_dict")();
    for (auto column : by_column) columns[stored_label(column.first)] = column.second;
    return columns;
}

// One data frame, a mapping of names to data frames (each stored under its
// unchanged name), or anything else as it is.
py::object stored_table(py::handle table) {
    py::object frame_type = qv::pd().attr("DataFrame");
    if (py::isinstance(table, frame_type)) return stored_frame(table);
    if (!py::isinstance(table, qv::import_from("collections.abc", "Mapping")))
        return py::reinterpret_borrow<py::object>(table);
    py::dict named;
    for (py::handle item : table.attr("items")()) {
        py::object name = item[py::int_(0)], frame = item[py::int_(1)];
        if (!py::isinstance(frame, frame_type))
            qv::raise(PyExc_TypeError, "The table " + py::repr(name).cast<std::string>() + " of the result is a " +
                                           qv::type_name(frame) +
                                           ": a mapping of tables holds data frames only. Make each of its values "
                                           "a pandas DataFrame before registering the result.");
        named[name] = stored_frame(frame);
    }
    return named;
}

// A mapping's keys as stored, by the column-label rule: the accuracy
// table's figures are keyed by (chart kind, split name) pairs, which JSON
// cannot hold as keys. Anything but a mapping stays as it is.
py::object stored_keys(py::handle mapping) {
    if (!py::isinstance<py::dict>(mapping)) return py::reinterpret_borrow<py::object>(mapping);
    py::dict stored;
    for (auto item : py::reinterpret_borrow<py::dict>(mapping)) stored[stored_label(item.first)] = item.second;
    return stored;
}

// The record's JSON text, members in their stored order. A value JSON
// cannot hold raises the writer's TypeError here, before the store is touched.
std::string encoded_record(py::handle result) {
    py::dict record;
    for (const char* member : {"key", "inputs", "model", "data", "value"}) record[member] = result.attr(member);
    record["options"] = stored_keys(result.attr("options"));
    record["table"] = stored_table(result.attr("table"));
    return text(qv::module_attr(self_module, "json")
                    .attr("dumps")(record, "cls"_a = qv::module_attr(self_module, "NumpyEncoder")));
}

// The file a registered test is kept in: its name plus ".json".
py::str record_file(py::handle register_name) { return py::str(text(register_name) + ".json"); }

// Writes the record into a temporary folder, logs it at the root of the
// run's artefacts and returns the file's record (size and SHA-256); the
// folder goes whatever happens.
std::string log_record(py::handle client, py::handle run_id, py::handle register_name, const std::string& record) {
    py::object tempfile = qv::module_attr(self_module, "tempfile"), shutil = qv::module_attr(self_module, "shutil");
    py::object folder = tempfile.attr("mkdtemp")();
    std::string written;
    try {
        py::object path =
            qv::module_attr(self_module, "os").attr("path").attr("join")(folder, record_file(register_name));
        qv::with_open(path, "w", py::dict("encoding"_a = "utf-8"),
                      [&](py::handle file) { return file.attr("write")(record); });
        client.attr("log_artifact")(run_id, path);
        written = records::record_of(path, record_file(register_name));
    } catch (...) {
        shutil.attr("rmtree")(folder, "ignore_errors"_a = true);
        throw;
    }
    shutil.attr("rmtree")(folder, "ignore_errors"_a = true);
    return written;
}

// The run that is to hold a registration: None (a new run) or a run id.
void check_run_id(py::handle run_id, const char* call) {
    names::check_run_id(run_id, call,
                        "None (a new run) or the id of an existing run of the tracking store, a text "
                        "(list_registered_tests() lists the suite's runs)");
}

// Removes a run's folder and the run itself; errors while removing the
// folder (it is missing, a file cannot go) are ignored.
void remove_run(py::handle client, py::handle run) {
    quorvel::utils::tracking_store::remove_run_files(run, true);
    client.attr("delete_run")(run.attr("info").attr("run_id"));
}

// Clean-up after a failure: the run is marked FAILED (so that one that
// cannot be removed says so), its folder and the run are removed, each step
// tried whatever the one before met. The failure is the error to report,
// not one met while cleaning up.
void remove_run_quietly(py::handle client, py::handle run_id) {
    try {
        client.attr("set_terminated")(run_id, "FAILED");
    } catch (py::error_already_set&) {
    }
    try {
        quorvel::utils::tracking_store::remove_run_files(client.attr("get_run")(run_id), true);
    } catch (py::error_already_set&) {
    }
    try {
        client.attr("delete_run")(run_id);
    } catch (py::error_already_set&) {
    }
}

// The run tag that marks a run as holding a test this suite registered (its
// value: the registered name). Listing, loading and deleting take only runs
// that carry it (or, registered before the mark, the record of their file).
constexpr const char* kTestMark = "quorvel.test_result";

// The record tag of the file is "pending" from the moment the run exists
// (made in one call with it, with the mark) until the file is in the store; a
// run whose registration was cut short keeps it and is passed over by
// loading. The run this call made ends FINISHED, or goes again when a step
// fails; a given run that this call marked loses the mark again.
py::object register_test(qv::Args& a, const Fields&) {
    py::object self = a.self();
    if (!py::isinstance(a["test_result"], qv::module_attr(self_module, "ValidationResult")))
        qv::raise(PyExc_TypeError, "TestSuite.register: test_result is " +
                                       qv::words::kind_and_value(a["test_result"]) +
                                       "; test_result takes a ValidationResult, what a test of the suite returns "
                                       "(such as ts.diagnose_accuracy_table()).");
    check_run_id(a["run_id"], "TestSuite.register");
    py::object register_name = a.is_none("register_name") ? a["name"] : a["register_name"];
    names::check_store_name(register_name, "register name");
    py::dict tags = names::checked_tags(a["tags"], names::TagValues::Text, names::kRunTagChars);
    std::string record = encoded_record(a["test_result"]);

    py::object client = self.attr("mlflow_client"), experiment_id = self.attr("experiment_id");
    const std::string key = records::tag_key(record_file(register_name));
    py::object run_id = a["run_id"];
    bool created = run_id.is_none(), marked = false;
    if (created) {
        tags[py::str(key)] = records::kPending;  // `tags` is this call's own copy
        tags[py::str(kTestMark)] = register_name;
        run_id = quorvel::utils::tracking_store::create_run(store_config(), client, experiment_id,
                                                            py::dict("run_name"_a = register_name, "tags"_a = tags));
    } else {
        marked = client.attr("get_run")(run_id).attr("data").attr("tags").attr("get")(kTestMark).is_none();
        client.attr("set_tag")(run_id, key, records::kPending);
        if (marked) client.attr("set_tag")(run_id, kTestMark, register_name);
    }
    try {
        client.attr("set_tag")(run_id, key, log_record(client, run_id, register_name, record));
        if (created) client.attr("set_terminated")(run_id, "FINISHED");
    } catch (py::error_already_set&) {
        // A run left without its file would trip every later load of the name.
        if (created) {
            remove_run_quietly(client, run_id);
        } else {
            try {
                client.attr("delete_tag")(run_id, key);
                if (marked) client.attr("delete_tag")(run_id, kTestMark);
            } catch (py::error_already_set&) {
            }
        }
        throw;
    }
    return py::none();
}

// Whether the registration of test `name` into `run` was cut short.
bool cut_short(py::handle run, py::handle name) {
    return records::is_pending(records::recorded(run, record_file(name)));
}

// The place of test `name`'s file among the artefacts of `run`.
py::object stored_file(py::handle run, py::handle name) {
    return qv::module_attr(self_module, "os")
        .attr("path")
        .attr("join")(quorvel::utils::tracking_store::artifact_folder(run), record_file(name));
}

// Whether the run holds a test this suite registered: one that carries the
// mark, or, registered before the mark was written, whose tags hold the
// record of its file (finished or cut short); only this registration writes
// either. Every other run of the experiment (a data set's or a model's
// registration, a user's own run, whatever files it holds) is not the
// suite's and is never listed, loaded or deleted as a test.
bool holds_test(py::handle run) {
    py::object info = run.attr("info"), name = info.attr("run_name");
    if (!py::isinstance<py::str>(name)) return false;
    if (!run.attr("data").attr("tags").attr("get")(kTestMark).is_none()) return true;
    return !records::recorded(run, record_file(name)).is_none();
}

// The run of the suite's experiment named `name` with `run_id`, or, without
// a run id, the first in the store's search order (most recent first) whose
// registration was not cut short; None when there is none.
py::object select_run(py::handle self, py::handle name, py::handle run_id) {
    names::check_store_name(name, "registered test name");
    if (!run_id.is_none()) qv::module_attr(self_module, "_filter_literal")(run_id, "run id");
    py::object runs =
        qv::module_attr(self_module, "_runs_named")(self.attr("mlflow_client"), self.attr("experiment_id"), name);
    for (py::handle run : runs) {
        if (!holds_test(run)) continue;
        if (run_id.is_none() ? !cut_short(run, name) : qv::equals(run.attr("info").attr("run_id"), run_id))
            return py::reinterpret_borrow<py::object>(run);
    }
    return py::none();
}

// Depth of a stored value: 0 for what is not an object, 1 for an empty one,
// else 1 plus the deepest member.
int depth(py::handle value) {
    if (!py::isinstance<py::dict>(value)) return 0;
    int deepest = 0;
    for (auto member : py::reinterpret_borrow<py::dict>(value)) deepest = std::max(deepest, depth(member.second));
    return 1 + deepest;
}

// A stored column label holding "_-_-_" is the tuple of its parts.
py::object restored_label(py::handle label) {
    py::str stored = py::reinterpret_borrow<py::str>(label);
    if (!qv::contains(stored, py::str(kLabelJoiner))) return stored;
    return py::tuple(stored.attr("split")(kLabelJoiner));
}

// A data frame from stored columns; the rows in the order of the first column.
py::object restored_frame(py::handle stored) {
    py::dict columns;
    py::list index;
    for (auto column : py::reinterpret_borrow<py::dict>(stored)) {
        if (py::len(columns) == 0)
            for (py::handle row : column.second) index.append(row);
        columns[restored_label(column.first)] = column.second;
    }
    return qv::pd().attr("DataFrame")(columns, "index"_a = index);
}

// The stored table as a data frame, a mapping of names to data frames (when
// any member is a table of columns; an empty member is then an empty
// frame), or, for what is not an object, unchanged. An empty object stays
// an empty mapping.
py::object restored_table(py::handle stored) {
    if (!py::isinstance<py::dict>(stored)) return py::reinterpret_borrow<py::object>(stored);
    py::dict members = py::reinterpret_borrow<py::dict>(stored);
    if (py::len(members) == 0) return py::dict();
    bool named = false;
    for (auto member : members) named = named || depth(member.second) == 2;
    if (!named) return restored_frame(stored);
    py::dict tables;
    for (auto member : members) {
        if (!py::isinstance<py::dict>(member.second))
            qv::raise(PyExc_ValueError, "The stored table " + py::repr(member.first).cast<std::string>() +
                                            " is neither a table nor a column; the registered file is damaged. "
                                            "Register the result again.");
        tables[member.first] = restored_frame(member.second);
    }
    return tables;
}

// No run holds the test: the call answers None (loading) or does nothing
// (deleting), as documented, and says so in a warning that names the test
// and the listing.
void warn_no_test(py::handle self, py::handle name, py::handle run_id, const char* call, const char* outcome) {
    std::string which = "no registered test " + py::repr(name).cast<std::string>();
    if (!run_id.is_none()) which += " with run_id " + py::repr(run_id).cast<std::string>();
    qv::import("warnings").attr("warn")(
        py::str(std::string(call) + ": " + which + " in the experiment " +
                py::repr(self.attr("experiment_name")).cast<std::string>() + "; " + outcome +
                ". ts.list_registered_tests() lists the registered tests."),
        "stacklevel"_a = 2);
}

py::object load_registered_test(qv::Args& a, const Fields&) {
    py::object self = a.self(), name = a["name"];
    py::object run = select_run(self, name, a["run_id"]);
    if (run.is_none()) {
        warn_no_test(self, name, a["run_id"], "TestSuite.load_registered_test", "returning None");
        return py::none();
    }
    py::object info = run.attr("info");
    py::object path = stored_file(run, name);
    const std::string owner = "The registered test " + py::repr(name).cast<std::string>() + " of run " +
                              text(info.attr("run_id"));
    const std::string remedy = "Load another run of it (list_registered_tests(name) lists them) or register it again.";
    py::object written = records::recorded(run, record_file(name));
    if (records::is_pending(written))
        qv::raise(PyExc_ValueError, owner + " cannot be loaded: its registration did not finish (the registering "
                                            "process stopped, or is still writing, before the file was recorded). " +
                                        remedy);
    if (!written.is_none() && truthy(qv::module_attr(self_module, "os").attr("path").attr("isfile")(path)))
        records::check_file(path, written, owner, "its file", remedy);
    py::object json = qv::module_attr(self_module, "json");
    py::dict record = qv::with_open(path, "r", py::dict("encoding"_a = "utf-8"),
                                    [&](py::handle file) { return json.attr("load")(file); });
    if (!record["table"].is_none()) record["table"] = restored_table(record["table"]);
    if (py::isinstance<py::dict>(record["options"])) {
        py::dict options;
        for (auto item : py::reinterpret_borrow<py::dict>(record["options"]))
            options[restored_label(item.first)] = item.second;
        record["options"] = options;
    }
    record["name"] = py::str(text(name) + "-" + text(info.attr("run_id")));
    return record;
}

py::object delete_registed_test(qv::Args& a, const Fields&) {
    py::object self = a.self();
    py::object run = select_run(self, a["name"], a["run_id"]);
    if (run.is_none()) {
        warn_no_test(self, a["name"], a["run_id"], "TestSuite.delete_registed_test", "nothing is deleted");
        return py::none();
    }
    remove_run(self.attr("mlflow_client"), run);
    return py::none();
}

py::object register_result(qv::Args& a, const Fields&) {
    py::object self = a.self(), tags = a["tags"];
    if (tags.is_none()) {
        tags = py::dict();
    } else if (py::isinstance<py::list>(tags)) {
        py::dict by_label;
        for (py::handle label : tags) {
            if (!py::isinstance<py::str>(label))
                qv::raise(PyExc_TypeError,
                          "TestSuite.register: tags is a list holding " + qv::words::kind_and_value(label) +
                              "; a list of tags holds texts, each stored as a tag whose key and value are that "
                              "text. Pass texts, or a dict such as {'owner': 'me'}.");
            by_label[label] = label;
        }
        tags = by_label;
    }
    self.attr("_register_test")("name"_a = a["name"], "test_result"_a = a["test_result"],
                                "register_name"_a = a["register_name"], "description"_a = a["description"],
                                "tags"_a = tags, "experiment_id"_a = self.attr("experiment_id"),
                                "run_id"_a = a["run_id"]);
    return py::none();
}

// Every run of the experiment (every page of the search), or those named `name`.
py::list runs_of(py::handle client, py::handle experiment_id, py::handle name) {
    if (!name.is_none())
        return qv::module_attr(self_module, "_runs_named")(client, experiment_id, name).cast<py::list>();
    py::list runs, ids;
    ids.append(experiment_id);
    py::object token = py::none();
    do {
        py::object page = token.is_none() ? client.attr("search_runs")(ids)
                                           : client.attr("search_runs")(ids, "page_token"_a = token);
        for (py::handle run : page) runs.append(run);
        token = page.attr("token");
    } while (truthy(token));
    return runs;
}

// The listing keeps the rows of the suite's own tests (holds_test), read
// from one search of the experiment's runs.
py::object list_registered_tests(qv::Args& a, const Fields&) {
    py::object self = a.self(), client = self.attr("mlflow_client"), experiment_id = self.attr("experiment_id");
    if (!a.is_none("name")) names::check_store_name(a["name"], "registered test name");
    py::object listed = qv::module_attr(self_module, "list_registered_tests_")(
        "mlflow_client"_a = client, "name"_a = a["name"], "experiment_id"_a = experiment_id);
    py::set own;
    for (py::handle run : runs_of(client, experiment_id, a["name"]))
        if (holds_test(run)) own.add(run.attr("info").attr("run_id"));
    py::list keep;
    bool every = true;
    for (py::handle id : listed[py::str("Id")].attr("tolist")()) {
        bool mine = own.contains(id);
        keep.append(py::bool_(mine));
        every = every && mine;
    }
    if (every) return listed;
    return listed.attr("loc")[keep].attr("reset_index")("drop"_a = true);
}

// Each registered name once, in the order of first registration listed.
py::object registered_names(py::handle suite) {
    py::object names = suite.attr("list_registered_tests")()[py::str("Name")];
    return qv::pd().attr("unique")(names).attr("tolist")();
}

py::object display_test_results(qv::Args& a, const Fields&) {
    if (!PyUnicode_Check(a["testsuite_name"].ptr()) || py::len(a["testsuite_name"]) == 0)
        qv::raise(PyUnicode_Check(a["testsuite_name"].ptr()) ? PyExc_ValueError : PyExc_TypeError,
                  "TestSuite.display_test_results: testsuite_name is " +
                      qv::words::kind_and_value(a["testsuite_name"]) +
                      "; testsuite_name takes the name of a test suite, a text that is not empty (the name given "
                      "to TestSuite(..., name=...)).");
    py::object suite = qv::module_attr(self_module, "LocalTestSuite")("name"_a = a["testsuite_name"]);
    py::object report = qv::module_attr(self_module, "ReportTemplate")("ts"_a = suite);
    py::object entries = a.is_none("test_list") ? registered_names(suite) : a["test_list"];
    return report.attr("show_panel")("component_list"_a = entries);
}

// ---- the HTML report ----

// `value` with every non-finite float (and numpy floating value) replaced
// by None, arrays as lists: the page reads tables and charts with the
// browser's JSON parser, which knows no NaN or Infinity. Texts stay as they are.
py::object finite_or_null(py::handle value) {
    py::object np = qv::import_owned("numpy");
    if (py::isinstance<py::dict>(value)) {
        py::dict out;
        for (auto item : py::reinterpret_borrow<py::dict>(value)) out[item.first] = finite_or_null(item.second);
        return out;
    }
    if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
        py::list out;
        for (py::handle item : value) out.append(finite_or_null(item));
        return out;
    }
    if (py::isinstance(value, np.attr("ndarray"))) return finite_or_null(value.attr("tolist")());
    if (py::isinstance<py::float_>(value) || py::isinstance(value, np.attr("floating")))
        if (!std::isfinite(py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>())) return py::none();
    return py::reinterpret_borrow<py::object>(value);
}

// One table in split layout after its numeric columns are rounded to 6 places.
py::object split_table(py::handle frame) { return frame.attr("round")(6).attr("to_dict")("orient"_a = "split"); }

py::list report_tables(py::handle table) {
    py::list tables;
    if (table.is_none()) return tables;
    if (py::isinstance(table, qv::import_from("collections.abc", "Mapping"))) {
        for (py::handle frame : table.attr("values")()) tables.append(split_table(frame));
        return tables;
    }
    tables.append(split_table(table));
    return tables;
}

bool is_mapping(py::handle value) { return py::isinstance(value, qv::import_from("collections.abc", "Mapping")); }
bool has_parts(py::handle value) {
    return is_mapping(value) || py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value);
}
bool is_document(py::handle value) { return is_mapping(value) && qv::contains(value, "chart_id"); }

// The values of a mapping or the items of a list.
py::object parts_of(py::handle value) {
    if (is_mapping(value)) return value.attr("values")();
    return py::reinterpret_borrow<py::object>(value);
}

// One option document, or the documents of a mapping of figure names, a
// mapping without "chart_id" giving each of its own values. A figure that
// has no parts (neither a mapping nor a list) goes in as it is: the page
// notes it in its chart box, and the record's tables and other charts stay.
py::list report_charts(py::handle options) {
    py::list charts;
    if (options.is_none() || !truthy(options)) return charts;
    if (is_document(options) || !has_parts(options)) {
        charts.append(options);
        return charts;
    }
    for (py::handle figure : parts_of(options)) {
        if (is_document(figure) || !has_parts(figure))
            charts.append(figure);
        else
            for (py::handle part : parts_of(figure)) charts.append(part);
    }
    return charts;
}

py::dict report_record(py::handle name, py::handle loaded) {
    py::object dumps = qv::module_attr(self_module, "json").attr("dumps");
    py::dict record;
    record["name"] = name;
    for (const char* member : {"data", "model", "inputs"}) record[member] = dumps(loaded[member]);
    record["tables"] = dumps(finite_or_null(report_tables(loaded["table"])));
    record["plots"] = dumps(finite_or_null(report_charts(loaded["options"])))
                          .attr("replace")("\"nameGap\": \"auto\"", "\"nameGap\": 40");
    return record;
}

// The latest registration of every name, from the name whose latest
// registration is the oldest to the one registered last, as one page. The
// page is built before the folder or the file is touched, so a failure
// leaves both as they were.
py::object export_report(qv::Args& a, const Fields&) {
    py::object self = a.self(), path = a["path"];
    names::check_output_path(path, "TestSuite.export_report");
    py::list names = registered_names(self);
    names.attr("reverse")();
    py::list records;
    for (py::handle name : names) {
        py::object loaded = self.attr("load_registered_test")(name);
        if (!loaded.is_none()) records.append(report_record(name, loaded));
    }
    // The heading names the experiment: for a suite made with name=None its
    // name is None, its experiment's "testsuite-" and eight hexadecimal digits.
    py::object page = qv::module_attr(self_module, "create_html_reprt")(self.attr("experiment_name"), records);
    py::object os = qv::module_attr(self_module, "os");
    py::object folder = os.attr("path").attr("dirname")(path);
    if (truthy(folder)) os.attr("makedirs")(folder, "exist_ok"_a = true);
    qv::with_open(path, "w", py::dict("encoding"_a = "utf-8"),
                  [&](py::handle file) { return file.attr("write")(page); });
    return py::none();
}

// ---- the operation table ----

using OwnBody = py::object (*)(qv::Args&, const Fields&);
constexpr int kOwn = kRunnerCount;

// One operation of the class: its name (private names before mangling),
// its parameters after self (or cls), and either its own body and
// documentation or the runner it forwards to, the parameters made hashable
// before forwarding (a parameter gathering extra keywords converts each of
// their values) and the operation whose documentation it carries (doc_op
// nullptr: `run`). A forwarder calls the operation of its own name.
struct Operation {
    const char* name;
    const char* params;
    int runner;
    const char* converted[4] = {};
    const char* doc_module = nullptr;
    const char* doc_cls = nullptr;
    const char* doc_op = nullptr;
    OwnBody body = nullptr;
    const char* doc = nullptr;
    bool class_level = false;
};

Operation own(const char* name, const char* params, OwnBody body, const char* doc = nullptr, bool class_level = false) {
    return {name, params, kOwn, {}, nullptr, nullptr, nullptr, body, doc, class_level};
}

#define QV_RESIDUAL_CLUSTER_PARAMS                                                                                  \
    "dataset: str = 'test', response_type: str = 'abs_residual', metric: str = None, n_clusters: int = 10, "        \
    "cluster_method: str = 'ltc', kmedoids_method: str = 'pam', sample_size: int = 2000, n_estimators: int = 100, " \
    "max_depth: int = 5, random_state: int = 0, n_repeats: int = 10, perturb_features: Union[str, Tuple] = None, "  \
    "perturb_method: str = 'normal', noise_level: Union[float, int] = 0.1, alpha: float = 0.1"
#define QV_FANOVA "quorvel.testsuite.interpret.fanova."
#define QV_RELU "quorvel.testsuite.interpret.tessaly.base", "InterpretReLUDNN"
#define QV_TREE "quorvel.testsuite.interpret.decision_tree", "InterpretDecisionTree"
#define QV_MOE "quorvel.testsuite.interpret.moe", "InterpretMoeFANOVA"

// In class order.
const Operation kOperations[] = {
    own("__init__",
        "dataset: LocalDataSet = None, model: ModelBase = None, models: List[ModelBase] = None, "
        "name: str = 'testsuite'",
        construct),
    own("_setup", "", setup, docs::kSetup),
    own("_validate", "", validate, docs::kValidate),
    own("get_dataset", "", get_dataset, docs::kGetDataset),
    own("set_dataset", "dataset: LocalDataSet", set_dataset, docs::kSetDataset),
    own("get_model", "", get_model, docs::kGetModel),
    own("set_model", "model: ModelBase", set_model, docs::kSetModel),
    {"explain_pfi",
     "dataset: str = 'test', sample_size: int = 5000, n_repeats: int = 10, random_state: int = 0",
     Explainer,
     {},
     "quorvel.testsuite.explain.pfi",
     "PFIExplainer",
     nullptr},
    {"explain_hstatistic",
     "features: Union[Tuple, List] = None, dataset: str = 'test', sample_size: int = 5000, "
     "percentiles: Tuple = (0, 1), grid_resolution: int = 10, response_method: str = 'auto', random_state: int = 0",
     Explainer,
     {"features"},
     "quorvel.testsuite.explain.hstatistic",
     "HStatistics",
     nullptr},
    {"explain_pdp",
     "features: Union[str, Tuple[str]] = None, dataset: str = 'test', sample_size: int = 5000, "
     "percentiles: Tuple = (0, 1), grid_resolution: int = 20, response_method: str = 'auto', random_state: int = 0",
     Explainer,
     {},
     "quorvel.testsuite.explain.pdp",
     "PDPExplainer",
     nullptr},
    {"explain_ale",
     "features: Union[str, Tuple[str]] = None, dataset: str = 'test', sample_size: int = 5000, "
     "grid_resolution: int = 20, response_method: str = 'auto', random_state: int = 0",
     Explainer,
     {},
     "quorvel.testsuite.explain.ale",
     "ALEExplainer",
     nullptr},
    {"explain_lime",
     "dataset: str = 'test', sample_index: int = 0, centered: bool = True, random_state: int = 0",
     Explainer,
     {},
     "quorvel.testsuite.explain.lime",
     "LIMEExplainer",
     nullptr},
    {"explain_shap",
     "dataset: str = 'test', sample_index: int = 0, baseline_dataset: str = 'train', "
     "baseline_sample_index: int = None, baseline_sample_size: int = 500, random_state: int = 0",
     Explainer,
     {},
     "quorvel.testsuite.explain.shap",
     "SHAPExplainer",
     nullptr},
    {"diagnose_accuracy_table",
     "train_dataset: str = 'train', test_dataset: str = 'test', metric: Union[str, Tuple] = None",
     Diagnoser,
     {},
     "quorvel.testsuite.diagnose.accuracy",
     "AccuracyTable",
     nullptr},
    {"diagnose_residual_analysis",
     "features: str = None, use_prediction: bool = False, dataset: str = 'test', sample_size: int = 2000, "
     "random_state: int = 0",
     Diagnoser,
     {},
     "quorvel.testsuite.diagnose.residual",
     "ResidualAnalysis",
     nullptr},
    // Each extra keyword reaches the diagnoser as its own keyword (the
    // residual model's hyper-parameters), its value made hashable.
    {"diagnose_residual_interpret",
     "dataset: str = 'test', n_estimators: int = 100, max_depth: int = 2, **kwargs",
     Diagnoser,
     {"kwargs"},
     "quorvel.testsuite.diagnose.residual_interpret",
     "ResidualInterpret",
     nullptr},
    {"diagnose_residual_cluster",
     QV_RESIDUAL_CLUSTER_PARAMS,
     Diagnoser,
     {"perturb_features"},
     "quorvel.testsuite.diagnose.residual_cluster",
     "ResidualClusterTest",
     nullptr},
    // Declared without types.
    {"diagnose_weakness_region",
     "train_dataset='train', test_dataset='test', metric=None, geometry_method='arf', bins=10, weak_fraction=0.2, "
     "top_n_features=10, min_count=20, geometry_n_estimators=120, geometry_max_depth=12, geometry_min_samples_leaf=20, "
     "geometry_num_trees=30, geometry_max_iters=10, mi_n_estimators=200, mi_max_depth=0, mi_min_samples_leaf=10, "
     "mi_n_splits=5, random_state=0",
     Diagnoser,
     {},
     "quorvel.testsuite.diagnose.weakness_region",
     "WeaknessRegion",
     nullptr},
    {"diagnose_slicing_accuracy",
     "features: Union[str, Tuple] = None, dataset: str = 'test', metric: str = None, method: str = 'uniform', "
     "bins: Union[int, Dict] = 10, n_estimators: int = 1000, threshold: Union[float, int] = None",
     Diagnoser,
     {"features", "bins"},
     "quorvel.testsuite.diagnose.slicing_accuracy",
     "SlicingAccuracy",
     nullptr},
    {"diagnose_slicing_overfit",
     "features: Union[str, Tuple] = None, train_dataset: str = 'train', test_dataset: str = 'test', "
     "metric: str = None, method: str = 'uniform', bins: Union[int, Dict] = 10, n_estimators: int = 1000, "
     "threshold: Union[float, int] = None",
     Diagnoser,
     {"features", "bins"},
     "quorvel.testsuite.diagnose.slicing_overfit",
     "SlicingOverfit",
     nullptr},
    {"diagnose_slicing_reliability",
     "features: Union[str, Tuple] = None, train_dataset: str = 'test', test_dataset: str = 'test', "
     "test_size: float = 0.5, method: str = 'uniform', bins: Union[int, Dict] = 10, n_estimators: int = 1000, "
     "threshold: Union[float, int] = None, metric: str = 'width', alpha: float = 0.1, max_depth: int = 5, "
     "random_state: int = 0",
     Diagnoser,
     {"features", "bins"},
     "quorvel.testsuite.diagnose.slicing_reliability",
     "SlicingReliability",
     nullptr},
    // method and bins come before metric here (not in the comparison twin).
    {"diagnose_slicing_robustness",
     "features: Union[str, Tuple] = None, dataset: str = 'test', method: str = 'uniform', "
     "bins: Union[int, Dict] = 10, metric: str = None, n_estimators: int = 1000, "
     "threshold: Union[float, int] = None, n_repeats: int = 10, perturb_features: Union[str, Tuple] = None, "
     "perturb_method: str = 'normal', noise_levels: Union[float, int] = 0.1, random_state: int = 0",
     Diagnoser,
     {"features", "bins", "perturb_features", "noise_levels"},
     "quorvel.testsuite.diagnose.slicing_robustness",
     "SlicingRobustness",
     nullptr},
    {"diagnose_slicing_fairness",
     "group_config, features: Union[str, Tuple] = None, favorable_label: int = 1, dataset: str = 'test', "
     "metric: str = None, method: str = 'uniform', bins: Union[int, Dict] = 10, n_estimators: int = 1000, "
     "threshold: Union[float, int] = None",
     Diagnoser,
     {"group_config", "features", "bins"},
     "quorvel.testsuite.diagnose.slicing_fairness",
     "SlicingFairness",
     nullptr},
    {"diagnose_robustness",
     "dataset: str = 'test', threshold: float = 0.1, metric: str = None, n_repeats: int = 10, "
     "perturb_features: Union[str, Tuple] = None, perturb_method: str = 'normal', "
     "noise_levels: Union[float, int, Tuple] = 0.1, random_state: int = 0",
     Diagnoser,
     {"perturb_features", "noise_levels"},
     "quorvel.testsuite.diagnose.robustness",
     "RobustnessTest",
     nullptr},
    {"diagnose_reliability",
     "train_dataset: str = 'test', test_dataset: str = 'test', test_size: float = 0.5, alpha: float = 0.1, "
     "max_depth: int = 5, width_threshold: float = 0.1, random_state: int = 0",
     Diagnoser,
     {},
     "quorvel.testsuite.diagnose.reliability",
     "ReliabilityTest",
     nullptr},
    {"diagnose_resilience",
     "dataset: str = 'test', method: str = 'worst-sample', metric: str = None, alphas: Tuple = None, "
     "n_clusters: int = 10, random_state: int = 0",
     Diagnoser,
     {},
     "quorvel.testsuite.diagnose.resilience",
     "ResilienceTest",
     nullptr},
    {"diagnose_fairness",
     "group_config, favorable_label: int = 1, dataset: str = 'test', metric: str = None, "
     "threshold: Union[float, int] = None",
     Diagnoser,
     {"group_config"},
     "quorvel.testsuite.diagnose.fairness",
     "FairnessTest",
     nullptr},
    // proba_cutoff None: the test's own number of cut-offs.
    {"diagnose_mitigate_unfair_thresholding",
     "group_config, favorable_label: int = 1, dataset: str = 'test', metric: str = None, "
     "performance_metric: str = None, proba_cutoff: Union[int, Tuple] = None",
     Diagnoser,
     {"group_config", "proba_cutoff"},
     "quorvel.testsuite.diagnose.mitigate_unfair_thresholding",
     "MitigateUnFairThresholding",
     nullptr},
    {"diagnose_mitigate_unfair_binning",
     "group_config, favorable_label: int = 1, dataset: str = 'test', metric: str = None, "
     "performance_metric: str = None, binning_features: Union[str, Tuple] = None, binning_method: str = 'uniform', "
     "bins: Union[int, Dict] = 10",
     Diagnoser,
     {"group_config", "bins"},
     "quorvel.testsuite.diagnose.mitigate_unfair_binning",
     "MitigateUnFairBinning",
     nullptr},
    own("__check_compare", "", check_compare, docs::kCheckCompare),
    {"compare_accuracy_table",
     "train_dataset: str = 'train', test_dataset: str = 'test', metric: Union[str, Tuple] = None",
     Comparer,
     {"metric"},
     "quorvel.testsuite.compare.accuracy",
     "CompareAccuracyTable",
     nullptr},
    {"compare_slicing_accuracy",
     "features: str, dataset: str = 'test', metric: str = None, method: str = 'uniform', bins: Union[int, Dict] = 10, "
     "n_estimators: int = 1000, threshold: Union[float, int] = None",
     Comparer,
     {"bins"},
     "quorvel.testsuite.compare.slicing_accuracy",
     "CompareSlicingAccuracy",
     nullptr},
    {"compare_slicing_overfit",
     "features: str, train_dataset: str = 'train', test_dataset: str = 'test', metric: str = None, "
     "method: str = 'uniform', bins: Union[int, Dict] = 10, n_estimators: int = 1000, "
     "threshold: Union[float, int] = None",
     Comparer,
     {"bins"},
     "quorvel.testsuite.compare.slicing_overfit",
     "CompareSlicingOverfit",
     nullptr},
    {"compare_slicing_reliability",
     "features: str, train_dataset: str = 'test', test_dataset: str = 'test', test_size: float = 0.5, "
     "method: str = 'uniform', bins: Union[int, Dict] = 10, n_estimators: int = 1000, "
     "threshold: Union[float, int] = None, metric: str = 'width', alpha: float = 0.1, max_depth: int = 5, "
     "random_state: int = 0",
     Comparer,
     {"bins"},
     "quorvel.testsuite.compare.slicing_reliability",
     "CompareSlicingReliability",
     nullptr},
    {"compare_slicing_robustness",
     "features: str, dataset: str = 'test', metric: str = None, method: str = 'uniform', bins: Union[int, Dict] = 10, "
     "n_estimators: int = 1000, threshold: Union[float, int] = None, n_repeats: int = 10, "
     "perturb_features: Union[str, Tuple] = None, perturb_method: str = 'normal', "
     "noise_levels: Union[float, int] = 0.1, random_state: int = 0",
     Comparer,
     {"bins", "perturb_features", "noise_levels"},
     "quorvel.testsuite.compare.slicing_robustness",
     "CompareSlicingRobustness",
     nullptr},
    {"compare_slicing_fairness",
     "group_config, features: str, favorable_label: int = 1, dataset: str = 'test', metric: str = None, "
     "method: str = 'uniform', bins: Union[int, Dict] = 10, n_estimators: int = 1000, "
     "threshold: Union[float, int] = None",
     Comparer,
     {"group_config", "bins"},
     "quorvel.testsuite.compare.slicing_fairness",
     "CompareSlicingFairness",
     nullptr},
    {"compare_robustness",
     "dataset: str = 'test', metric: str = None, n_repeats: int = 10, perturb_features: Union[str, Tuple] = None, "
     "perturb_method: str = 'normal', noise_levels: Union[float, int, Tuple] = 0.1, random_state: int = 0",
     Comparer,
     {"perturb_features", "noise_levels"},
     "quorvel.testsuite.compare.robustness",
     "CompareRobustness",
     nullptr},
    {"compare_reliability",
     "train_dataset: str = 'test', test_dataset: str = 'test', test_size: float = 0.5, alpha: float = 0.1, "
     "max_depth: int = 5, random_state: int = 0",
     Comparer,
     {},
     "quorvel.testsuite.compare.reliability",
     "CompareReliability",
     nullptr},
    {"compare_resilience",
     "dataset: str = 'test', method: str = 'worst-sample', metric: str = None, alphas: Tuple = None, "
     "n_clusters: int = 10, random_state: int = 0",
     Comparer,
     {},
     "quorvel.testsuite.compare.resilience",
     "CompareResilience",
     nullptr},
    {"compare_residual_cluster",
     QV_RESIDUAL_CLUSTER_PARAMS,
     Comparer,
     {"perturb_features"},
     "quorvel.testsuite.compare.residual_cluster",
     "CompareResidualCluster",
     nullptr},
    {"compare_fairness",
     "group_config, favorable_label: int = 1, dataset: str = 'test', metric: str = None, "
     "threshold: Union[float, int] = None",
     Comparer,
     {"group_config"},
     "quorvel.testsuite.compare.fairness",
     "CompareFairness",
     nullptr},
    {"get_main_effects", "", Interpreter, {}, QV_FANOVA "base", "InterpretFANOVA", "get_main_effects"},
    {"get_interactions", "", Interpreter, {}, QV_FANOVA "base", "InterpretFANOVA", "get_interactions"},
    {"interpret_effects",
     "features: Union[str, Tuple] = None, dataset: str = 'test', grid_size: int = 200",
     Interpreter,
     {"features"},
     QV_FANOVA "base",
     "InterpretFANOVA",
     "run_effects"},
    {"interpret_ei", "dataset: str = 'test'", Interpreter, {}, QV_FANOVA "base", "InterpretFANOVA", "run_ei"},
    {"interpret_local_ei",
     "dataset: str = 'test', sample_index: int = 0",
     Interpreter,
     {},
     QV_FANOVA "base",
     "InterpretFANOVA",
     "run_local_ei"},
    {"interpret_coef",
     "features: Union[str, Tuple[str]] = None",
     Interpreter,
     {"features"},
     "quorvel.testsuite.interpret.linear_model.base",
     "InterpretLinearModel",
     "run_coef"},
    {"interpret_fi",
     "dataset: str = 'test'",
     Interpreter,
     {},
     QV_FANOVA "global_fi",
     "GlobalFeatureImportance",
     "run_fi"},
    {"interpret_local_fi",
     "dataset: str = 'test', sample_index: int = 0, centered: bool = True",
     Interpreter,
     {},
     QV_FANOVA "local_fi",
     "LocalFeatureImportance",
     "run_local_fi"},
    {"interpret_local_linear_fi",
     "dataset: str = 'test', sample_index: int = 0, centered: bool = True",
     Interpreter,
     {},
     QV_FANOVA "local_linear_fi",
     "LocalLinearFeatureImportance",
     "run_local_linear_fi"},
    {"interpret_llm_summary", "dataset: str = 'test'", Interpreter, {}, QV_RELU, "run_llm_summary"},
    {"interpret_llm_pc", "dataset: str = 'test'", Interpreter, {}, QV_RELU, "run_llm_pc"},
    {"interpret_llm_profile",
     "feature: str = None, dataset: str = 'test'",
     Interpreter,
     {},
     QV_RELU,
     "run_llm_profile"},
    {"interpret_llm_violin", "dataset: str = 'test'", Interpreter, {}, QV_RELU, "run_llm_violin"},
    {"interpret_global_tree", "", Interpreter, {}, QV_TREE, "run_global_tree"},
    {"interpret_local_tree",
     "dataset: str = 'test', sample_index: int = 0",
     Interpreter,
     {},
     QV_TREE,
     "run_local_tree"},
    {"interpret_local_moe_weights",
     "dataset: str = 'test', sample_index: int = 0",
     Interpreter,
     {},
     QV_MOE,
     "run_local_moe_weights"},
    {"interpret_effects_moe_average",
     "features: Union[str, Tuple], dataset: str = 'test', grid_size: int = 100, sample_size: int = 5000, "
     "random_state: int = 0",
     Interpreter,
     {},
     QV_MOE,
     "run_effects_moe_average"},
    {"interpret_moe_cluster_analysis",
     "dataset: str = 'test', metric: str = None",
     Interpreter,
     {},
     QV_MOE,
     "run_cluster_analysis"},
    own("_init_mlflow", "", init_mlflow, docs::kInitMlflow),
    own("list", "", list_suites, docs::kList, true),
    own("_register_test",
        "name: str, test_result: ValidationResult, register_name: str = None, description: str = None, "
        "tags: Dict[str, Any] = None, experiment_id: str = None, run_id: str = None",
        register_test, docs::kRegisterTest),
    own("register",
        "name: str, test_result: ValidationResult, register_name: str = None, description: str = None, "
        "tags: Dict[str, Any] = None, run_id: str = None",
        register_result, docs::kRegister),
    own("delete_registed_test", "name, run_id: str = None", delete_registed_test, docs::kDeleteRegistered),
    own("load_registered_test", "name: str, run_id: str = None", load_registered_test, docs::kLoadRegistered),
    own("list_registered_tests", "name: str = None", list_registered_tests, docs::kListRegistered),
    own("display_test_results", "testsuite_name, test_list: List = None", display_test_results, docs::kDisplayResults),
    own("export_report", "path: str = 'report.html'", export_report, docs::kExportReport),
};

#undef QV_RESIDUAL_CLUSTER_PARAMS
#undef QV_FANOVA
#undef QV_RELU
#undef QV_TREE
#undef QV_MOE

static_assert(std::size(kOperations) == 68, "the class has 68 operations");

// ---- forwarders ----

// The named parameters of a forwarder, whether each is converted, and the
// parameter gathering extra keywords (empty when there is none).
struct Plan {
    std::vector<std::string> names;
    std::vector<bool> converted;
    std::string extra;
    bool extra_converted = false;
};

bool listed(const Operation& row, const std::string& name) {
    for (const char* c : row.converted)
        if (c && name == c) return true;
    return false;
}

// Throws std::logic_error at import when the row converts a parameter it
// does not have (a programming error).
Plan plan_of(const Operation& row) {
    Plan plan;
    std::size_t converted = 0;
    for (const auto& p : qv::sig::parse(row.params).params) {
        bool c = listed(row, p.name);
        converted += c;
        if (p.kind == qv::sig::ParamKind::VarKeyword) {
            plan.extra = p.name;
            plan.extra_converted = c;
            continue;
        }
        plan.names.push_back(p.name);
        plan.converted.push_back(c);
    }
    std::size_t wanted = 0;
    for (const char* c : row.converted) wanted += c != nullptr;
    if (converted != wanted) throw std::logic_error(std::string(row.name) + " converts a parameter it does not have");
    return plan;
}

// The keyword map a forwarder hands on: every named parameter in order,
// converted ones through hash_list_dict, then each extra keyword.
py::dict keyword_map(qv::Args& a, const Plan& plan) {
    py::object hashable = qv::module_attr(self_module, "hash_list_dict");
    py::dict kw;
    for (std::size_t i = 0; i < plan.names.size(); ++i) {
        py::object value = a[plan.names[i]];
        kw[py::str(plan.names[i])] = plan.converted[i] ? hashable(value) : value;
    }
    if (!plan.extra.empty())
        for (auto entry : py::reinterpret_borrow<py::dict>(a[plan.extra])) {
            py::object value = py::reinterpret_borrow<py::object>(entry.second);
            kw[entry.first] = plan.extra_converted ? hashable(value) : value;
        }
    return kw;
}

std::string with_first(const char* first, const char* params) {
    return std::string(first) + (*params ? ", " : "") + params;
}

// The checks after the guard: the model (each model of the list) is fitted,
// and every argument takes what its rule says, against the suite's data set.
// Suites holding anything but a data set (doubles in tests) skip them.
void check_call(qv::Args& a, const Fields& f, Runner runner, const utils::arg_check::Rules* rules) {
    py::object self = a.self(), dataset = field(self, f.dataset);
    if (!py::isinstance(dataset, qv::module_attr(self_module, "local_dataset").attr("LocalDataSet"))) return;
    if (runner == Comparer) {
        for (py::handle model : field(self, f.models)) utils::arg_check::require_fitted(model, rules->method);
    } else {
        utils::arg_check::require_fitted(field(self, f.model), rules->method);
    }
    utils::arg_check::check_arguments(*rules, a, dataset);
}

// Guard, check, convert, collect, forward: the comparer's methods are
// guarded by __check_compare, every other family by _validate.
void define_forwarder(qv::ClassBuilder& cls, const Fields& f, const Operation& row) {
    Plan plan = plan_of(row);
    Runner runner = static_cast<Runner>(row.runner);
    std::string guard = runner == Comparer ? cls.priv("__check_compare") : "_validate";
    const utils::arg_check::Rules* rules = utils::arg_check::rules_of(arguments::kSuiteRules, row.name);
    if (!rules) throw std::logic_error(std::string("no argument rules for TestSuite.") + row.name);
    cls.method(row.name, with_first("self", row.params).c_str(),
               [f, plan, runner, guard, rules, name = row.name](qv::Args& a) {
                   py::object self = a.self();
                   self.attr(guard.c_str())();
                   check_call(a, f, runner, rules);
                   py::dict kw = keyword_map(a, plan);
                   return qv::call_kw(runner_of(self, f, runner).attr(name), kw);
               });
}

void define_own(qv::ClassBuilder& cls, const Fields& f, const Operation& row) {
    std::string name = cls.priv(row.name);
    auto body = [f, call = row.body](qv::Args& a) { return call(a, f); };
    if (row.class_level)
        cls.classmethod(name.c_str(), with_first("cls", row.params).c_str(), body, row.doc);
    else
        cls.method(name.c_str(), with_first("self", row.params).c_str(), body, row.doc);
}

// The documentation of a forwarder, asked when its __doc__ is first read:
// when its source's module is in the build, that operation's documentation
// through add_docs; else none. Reading it imports the source's module then,
// never at start-up.
py::object forwarder_doc(qv::Args& a) {
    py::object forwarder = a["function"];
    std::string name = text(forwarder.attr("__name__"));
    for (const Operation& row : kOperations) {
        if (row.runner == kOwn || name != row.name) continue;
        if (!truthy(qv::module_attr(self_module, "_module_in_build")(row.doc_module))) return py::none();
        py::object source = qv::import_from(row.doc_module, row.doc_cls).attr(row.doc_op ? row.doc_op : "run");
        return qv::module_attr(self_module, "add_docs")(source.attr("__doc__"))(forwarder).attr("__doc__");
    }
    return py::none();
}

void defer_docs(py::handle cls) {
    py::object members = cls.attr("__dict__"), source = qv::module_attr(self_module, "_forwarder_doc");
    for (const Operation& row : kOperations)
        if (row.runner != kOwn) qv::set_doc_source(members[py::str(row.name)], source);
}

// Names of the runner, test, interpreter and dashboard classes, each from
// the module that defines it (the test packages' entries bind nothing),
// resolved when looked up (the module's __getattr__), so that start-up
// imports none of them; before a module is built its lookup fails with
// that module's ModuleNotFoundError.
struct LateName {
    const char* name;
    const char* module;
};
#define QV_COMPARE "quorvel.testsuite.compare"
#define QV_DIAGNOSE "quorvel.testsuite.diagnose"
#define QV_EXPLAIN "quorvel.testsuite.explain"
#define QV_INTERPRET "quorvel.testsuite.interpret"
const LateName kLateNames[] = {
    {"CompareAccuracyTable", QV_COMPARE ".accuracy"},
    {"Comparer", QV_COMPARE ".base"},
    {"CompareFairness", QV_COMPARE ".fairness"},
    {"CompareReliability", QV_COMPARE ".reliability"},
    {"CompareResidualCluster", QV_COMPARE ".residual_cluster"},
    {"CompareResilience", QV_COMPARE ".resilience"},
    {"CompareRobustness", QV_COMPARE ".robustness"},
    {"CompareSlicingAccuracy", QV_COMPARE ".slicing_accuracy"},
    {"CompareSlicingFairness", QV_COMPARE ".slicing_fairness"},
    {"CompareSlicingOverfit", QV_COMPARE ".slicing_overfit"},
    {"CompareSlicingReliability", QV_COMPARE ".slicing_reliability"},
    {"CompareSlicingRobustness", QV_COMPARE ".slicing_robustness"},
    {"AccuracyTable", QV_DIAGNOSE ".accuracy"},
    {"Diagnoser", QV_DIAGNOSE ".base"},
    {"FairnessTest", QV_DIAGNOSE ".fairness"},
    {"MitigateUnFairBinning", QV_DIAGNOSE ".mitigate_unfair_binning"},
    {"MitigateUnFairThresholding", QV_DIAGNOSE ".mitigate_unfair_thresholding"},
    {"ReliabilityTest", QV_DIAGNOSE ".reliability"},
    {"ResidualAnalysis", QV_DIAGNOSE ".residual"},
    {"ResidualClusterTest", QV_DIAGNOSE ".residual_cluster"},
    {"ResidualInterpret", QV_DIAGNOSE ".residual_interpret"},
    {"WeaknessRegion", QV_DIAGNOSE ".weakness_region"},
    {"ResilienceTest", QV_DIAGNOSE ".resilience"},
    {"RobustnessTest", QV_DIAGNOSE ".robustness"},
    {"SlicingAccuracy", QV_DIAGNOSE ".slicing_accuracy"},
    {"SlicingFairness", QV_DIAGNOSE ".slicing_fairness"},
    {"SlicingOverfit", QV_DIAGNOSE ".slicing_overfit"},
    {"SlicingReliability", QV_DIAGNOSE ".slicing_reliability"},
    {"SlicingRobustness", QV_DIAGNOSE ".slicing_robustness"},
    {"ALEExplainer", QV_EXPLAIN ".ale"},
    {"Explainer", QV_EXPLAIN ".base"},
    {"HStatistics", QV_EXPLAIN ".hstatistic"},
    {"LIMEExplainer", QV_EXPLAIN ".lime"},
    {"PDPExplainer", QV_EXPLAIN ".pdp"},
    {"PFIExplainer", QV_EXPLAIN ".pfi"},
    {"SHAPExplainer", QV_EXPLAIN ".shap"},
    {"InterpretReLUDNN", QV_INTERPRET ".tessaly.base"},
    {"Interpreter", QV_INTERPRET ".base"},
    {"InterpretDecisionTree", QV_INTERPRET ".decision_tree"},
    {"InterpretFANOVA", QV_INTERPRET ".fanova.base"},
    {"GlobalFeatureImportance", QV_INTERPRET ".fanova.global_fi"},
    {"LocalFeatureImportance", QV_INTERPRET ".fanova.local_fi"},
    {"LocalLinearFeatureImportance", QV_INTERPRET ".fanova.local_linear_fi"},
    {"InterpretLinearModel", QV_INTERPRET ".linear_model.base"},
    {"InterpretMoeFANOVA", QV_INTERPRET ".moe"},
    {"ReportTemplate", "quorvel.dashboard.report_template"},
    {"create_html_reprt", "quorvel.dashboard.utils.report"},
};
#undef QV_COMPARE
#undef QV_DIAGNOSE
#undef QV_EXPLAIN
#undef QV_INTERPRET

// Looked up anew on every access (nothing is kept here), so a module that
// lands or is replaced later is what the next access sees.
py::object late_name(qv::Args& a) {
    if (py::object bound = qv::lazy_attr(self_module(), a["name"])) return bound;  // mlflow's names
    std::string name = text(a["name"]);
    for (const LateName& row : kLateNames)
        if (name == row.name) return qv::import_from(row.module, row.name);
    qv::raise(PyExc_AttributeError, "module '" + std::string(self_module.name) + "' has no attribute " +
                                        py::repr(a["name"]).cast<std::string>());
}

void build_local_testsuite(qv::Module& m) {
    auto cls = m.cls("LocalTestSuite", py::tuple(), docs::kTestSuite);
    Fields f{cls.priv("__dataset"), cls.priv("__model"), cls.priv("__models"), {}};
    for (int r = 0; r < kRunnerCount; ++r) f.runner[r] = cls.priv(kRunners[r].attr);
    for (const Operation& row : kOperations) {
        if (row.runner == kOwn)
            define_own(cls, f, row);
        else
            define_forwarder(cls, f, row);
    }
    defer_docs(cls.build(m));
}

}  // namespace

QV_MODULE(self_module.name) {
    m.set("json", qv::import_owned("json"));
    m.set("os", qv::import_owned("os"));
    m.set("shutil", qv::import_owned("shutil"));
    m.set("tempfile", qv::import_owned("tempfile"));
    m.set("uuid", qv::import_owned("uuid"));
    m.set("pd", qv::import_owned("pandas"));
    // mlflow loads when the tracking store is first used.
    quorvel::utils::mlflow_names::bind_mlflow_names(m);
    m.set("local_dataset", qv::import_owned("quorvel.data.local_dataset"));
    m.set("base", qv::import_owned("quorvel.models.base"));
    m.bind_from("quorvel.exceptions", "EmptyDataset");
    m.bind_from("quorvel.exceptions", "EmptyModel");
    m.bind_from("quorvel.exceptions", "ComparisonNotEnable");
    m.bind_from("quorvel.utils.constants", "QUORVEL_TEST_TAG");
    m.bind_from("quorvel.utils.helper", "hash_list_dict");
    m.bind_from("quorvel.utils.helper", "add_docs");
    m.bind_from("quorvel.utils.helper", "convert_timestamp_to_datetime");
    m.bind_from("quorvel.utils.helper", "NumpyEncoder");
    m.bind_from("quorvel.utils.mlflow", "get_mlflow_config");
    m.bind_from("quorvel.utils.registry", "list_registered_tests_");
    m.bind_from("quorvel.utils.registry", "_filter_literal");
    m.bind_from("quorvel.utils.registry", "_runs_named");
    m.bind_from("quorvel.utils.results", "ValidationResult");
    // The runner and documentation rows ask through this function, so tests can stand in runners.
    m.def(
        "_module_in_build", "name", [](qv::Args& a) { return qv::in_build(self_module(), a["name"]); },
        "Whether the module of that full name is compiled into this library.");
    m.def("_forwarder_doc", "function", forwarder_doc,
          "The documentation of a forwarding method, asked when it is first read.");
    m.def("__getattr__", "name", late_name);
    build_local_testsuite(m);
}

}  // namespace quorvel::testsuite::local_testsuite
