// LocalModelZoo: named models of one data set, trained on its training split,
// scored on both splits, ranked in a leaderboard, and registered in and
// loaded from the tracking store (each zoo is bound to one experiment).
#include "prelude.hpp"
#include "quorvel/utils/mlflow_names.hpp"
#include "runtime/lazy_names.hpp"
#include "quorvel/models/local_model_zoo_docs.hpp"
#include "quorvel/data/names.hpp"
#include "quorvel/utils/dill_files.hpp"
#include "quorvel/utils/artefact_records.hpp"
#include "quorvel/utils/tracking_store.hpp"
#include "quorvel/utils/zoo_versions.hpp"
#include "quorvel/utils/arg_check.hpp"
#include "runtime/imports.hpp"

namespace quorvel::models::local_model_zoo {

// Keeps models by name for one data set, fits and scores them, and stores and reloads them through
// MLflow. Free functions do the work on the Python object; build() wraps them as methods, and
// calls between methods mostly go back through Python attributes. The constructor sets the fields
// and binds the experiment, so the registry methods find a client and an experiment id on the
// object. Training turns a model into a run log in run_logs, from which the leaderboard is built.
// Registering writes file, record and version in that order, and loading follows the version back
// to its run and file.
constexpr qv::ThisModule self_module{"quorvel.models.local_model_zoo"};

namespace {

namespace names = quorvel::data::names;
namespace records = quorvel::utils::artefact_records;
using names::check_store_name;
using qv::contains;
using qv::equals;
using qv::truthy;


// Python's str() and repr() of an object as C++ strings. An exception raised by the object's own
// __str__ or __repr__ passes through as a Python error.
std::string text(py::handle obj) { return py::str(obj).cast<std::string>(); }
std::string quoted(py::handle obj) { return py::repr(obj).cast<std::string>(); }

// The private fields, mangled as a class body would mangle them.
std::string dataset_field() { return qv::mangle("LocalModelZoo", "__dataset"); }
// By Python's mangling rule the attribute is _LocalModelZoo__models, so a subclass that defines
// its own __models does not collide with it.
std::string models_field() { return qv::mangle("LocalModelZoo", "__models"); }

py::object models_of(py::handle self) { return py::getattr(self, models_field().c_str()); }
py::object dataset_of(py::handle self) { return py::getattr(self, dataset_field().c_str()); }

// Other stands for every task type equal to neither constant, for instance that of a data set
// without a usable target. Code that switches on a Task has to decide what Other means:
// validate_model still names wrappers for it, metric_names refuses it.
enum class Task { Regression, Classification, Other };

// Compares with Python's ==, against constants read from the module at each call. The task is not
// cached, so a change of the data set's target takes effect at the next call.
Task task_of(py::handle dataset) {
    py::object task = dataset.attr("task_type");
    if (task.equal(qv::module_attr(self_module, "REGRESSION"))) return Task::Regression;
    if (task.equal(qv::module_attr(self_module, "CLASSIFICATION"))) return Task::Classification;
    return Task::Other;
}

// Looks up MlflowException only once an error has been caught, so a call that succeeds does not
// need the name.
bool is_mlflow_error(py::error_already_set& e) { return e.matches(qv::module_attr(self_module, "MlflowException")); }

// ---- argument checks ----

namespace arg_check = quorvel::utils::arg_check;
using qv::words::kind_and_value;

// A model's name in the zoo: a text (a list or a number cannot key the zoo's
// mapping and is refused with a TypeError naming the method and the argument);
// `new_name` refuses the empty text too, where a name is given to a model.
void check_model_name(py::handle name, const char* method, const char* argument = "name", bool new_name = false) {
    // Start of both messages; for method "train" and the default argument it reads
    // "LocalModelZoo.train: name is ", followed by what was passed.
    const std::string head = std::string("LocalModelZoo.") + method + ": " + argument + " is ";
    if (!PyUnicode_Check(name.ptr()))
        qv::raise(PyExc_TypeError, head + kind_and_value(name) + "; " + argument +
                                       " takes a model name, a text (zoo.list_model_names() lists them).");
    // Runs after the type check, so len() is applied to a text only. Lookups leave new_name false:
    // an empty name then simply fails to be found, with get_model's ValueError.
    if (new_name && py::len(name) == 0)
        qv::raise(PyExc_ValueError, head + "''; " + argument + " takes a model name, a text that is not empty, "
                                    "such as 'xgb' (None: the model's own name).");
}

// The flags, versions and choices of the zoo's methods, by method.
const arg_check::Rules kZooRules[] = {
    {"LocalModelZoo.add_model", {arg_check::flag_rule("replace")}},
    {"LocalModelZoo.train_all", {arg_check::flag_rule("silent")}},
    {"LocalModelZoo.leaderboard", {arg_check::flag_rule("ascending")}},
    {"LocalModelZoo.list_registered_models",
     {arg_check::choice_rule("format", {"frame", "list"}), arg_check::flag_rule("flat")}},
};

// The method name has to have a row in kZooRules. Without one this throws std::logic_error, which
// points to a mistake in this code and not in the caller's arguments, so a new call here needs a
// new row too.
void check_zoo_call(const char* method, const qv::Args& a) {
    const arg_check::Rules* rules = arg_check::rules_of(kZooRules, method);
    if (!rules) throw std::logic_error(std::string("no argument rules for LocalModelZoo.") + method);
    arg_check::check_call_values(*rules, a);
}

// A run id: None (a new run) or the id of a run.
void check_run_id(py::handle run_id) {
    names::check_run_id(run_id, "LocalModelZoo.register",
                        "None (a new run) or the id of an existing run of the tracking store "
                        "(a text, such as mlflow.active_run().info.run_id)");
}

// ---- models ----

void validate_model(py::handle self, py::handle model) {
    // An instance of ModelBase, subclasses included, passes whatever the task. The data set's task
    // is read only on refusal, to choose which wrapper functions the message names.
    if (py::isinstance(model, qv::module_attr(self_module, "ModelBase"))) return;
    // Each of the three cases assigns a text, so the pointer is set when the message is built. A
    // further Task value would need its own case here.
    const char* factories = nullptr;
    switch (task_of(dataset_of(self))) {
        case Task::Regression:
            factories = "quorvel_sklearn_regressor or quorvel_arbitrary_regressor";
            break;
        case Task::Classification:
            factories = "quorvel_sklearn_classifier or quorvel_arbitrary_classifier";
            break;
        case Task::Other:
            factories =
                "quorvel_sklearn_regressor, quorvel_arbitrary_regressor, quorvel_sklearn_classifier or "
                "quorvel_arbitrary_classifier";
            break;
    }
    qv::raise(qv::module_attr(self_module, "ModelNotSupported"),
              std::string("Model not supported. Make sure to wrap your model using quorvel.models.wrappers.api.") +
                  factories);
}

// Settles the name, then refuses a taken name, then checks the model, and stores last, so a call
// that fails at one of these steps leaves the mapping as it was. With a taken name and an
// unsuitable model, the NameError comes first.
void add_model(py::handle self, py::handle model, py::object name, bool replace) {
    if (!name.is_none()) {
        check_model_name(name, "add_model", "name", true);
    } else {
        // A name taken from the model has to meet the same rule as one passed in, since it becomes
        // the same kind of key: '' gives a ValueError, and None or a number a TypeError.
        name = model.attr("name");
        if (!PyUnicode_Check(name.ptr()) || py::len(name) == 0)
            qv::raise(PyUnicode_Check(name.ptr()) ? PyExc_ValueError : PyExc_TypeError,
                      "LocalModelZoo.add_model: name is None and the model's own name is " +
                                            kind_and_value(name) +
                                            "; a model is kept under a text that is not empty. Pass name='xgb', "
                                            "or give the model a name when it is made.");
    }
    // This is the zoo's live mapping, not a copy, so the assignment at the end is what adds the
    // model.
    py::object models = models_of(self);
    if (!replace && contains(models, name))
        qv::raise(PyExc_NameError, "Model name " + text(name) + " exists, please provide a new name.");
    // Reached through the mangled attribute that build() registers with cls.priv; both sides must
    // spell the name alike. It raises on refusal and its return value is ignored.
    self.attr(qv::mangle("LocalModelZoo", "__validate_model").c_str())(model);
    // With replace=True a dict keeps an existing key in place: replacing 'a' in {'a', 'b'} still
    // lists a, b. run_logs is not touched here.
    models[name] = model;
}

// Returns the very object held in the mapping. Fitting or renaming what comes back therefore
// changes the zoo's model as well.
py::object get_model(py::handle self, py::handle name) {
    check_model_name(name, "get_model");
    // The membership test turns a missing name into a ValueError; plain indexing of a dict would
    // raise a KeyError instead.
    py::object models = models_of(self);
    if (!contains(models, name)) qv::raise(PyExc_ValueError, "Model " + text(name) + " not found");
    return models[name];
}

// ---- training ----

py::object metric_names(py::handle dataset) {
    // Other breaks out of the switch to the error below it, so a caller gets either the metrics of
    // a known task or an exception, never an empty list.
    switch (task_of(dataset)) {
        case Task::Regression:
            return qv::module_attr(self_module, "REGRESSION_METRICS");
        case Task::Classification:
            return qv::module_attr(self_module, "CLASSIFICATION_METRICS");
        case Task::Other:
            break;
    }
    qv::raise(PyExc_ValueError,
              "The data set's task type is " + quoted(dataset.attr("task_type")) +
                  "; the zoo trains models for regression and classification only. Set the data set's target "
                  "(set_target) so that its task type becomes 'Regression' or 'Classification'.");
}

// One split's features, target and sample weights, in the order get_X_y_data returns them. X is
// None when the data set has no such split, and y may be None too, which train allows for.
struct Split {
    py::object X, y, w;
};

Split split_of(py::handle dataset, const char* name) {
    // Converting to a tuple accepts a list or another iterable as well, but it has to yield at
    // least three items, since they are read by position.
    py::tuple xyw(dataset.attr("get_X_y_data")("dataset"_a = name));
    return {xyw[0], xyw[1], xyw[2]};
}

std::string local_time(py::handle seconds) {
    py::object time = qv::module_attr(self_module, "time");
    // int() drops the fraction of a second, so the texts are coarser than Duration. A start of
    // 100.9 and an end of 101.1 are shown one second apart, while Duration is about 0.2.
    py::object whole = qv::import_owned("builtins").attr("int")(seconds);
    return text(time.attr("strftime")("%Y-%m-%d %H:%M:%S", time.attr("localtime")(whole)));
}

// The scorer triple of a metric, looked up in the metrics layer when called.
py::tuple scorer_for(py::handle model, py::handle metric) {
    py::object get_scorer_funcs = qv::import_from("quorvel.testsuite.utils.metric_utils", "get_scorer_funcs");
    return py::tuple(get_scorer_funcs(model, metric));
}

// Checks everything cheap before fitting: name, task, model and split. The log is built locally
// and stored only at the end, so a failure in fitting or scoring leaves the model's previous log
// in place, although the model itself may already be refitted.
void train(py::handle self, py::handle name) {
    check_model_name(name, "train");
    py::object dataset = dataset_of(self);
    // Asked for first because it raises for a data set without a regression or classification
    // task, before any model is looked up or fitted.
    py::object metrics = metric_names(dataset);
    py::dict log;
    // Goes through the Python method, so a subclass that overrides get_model decides which object
    // is trained.
    py::object model = self.attr("get_model")("name"_a = name);
    // Both splits are fetched before the test below. Only the training X is examined for None; a
    // data set that is not split shows itself there.
    Split train_split = split_of(dataset, "train"), test_split = split_of(dataset, "test");
    if (train_split.X.is_none())
        qv::raise(qv::module_attr(self_module, "DatasetNotSplitted"),
                  "The data set is not split into train and test rows; split it (set_random_split, or set_train_idx "
                  "and set_test_idx) before training models in the zoo.");

    // The function time.time itself, called once before and once after the fit, so both readings
    // come from the same clock.
    py::object clock = qv::module_attr(self_module, "time").attr("time");
    py::object start = clock();
    // the data set's y is an n x 1 column; a model is fitted on one target,
    // which scikit-learn's estimators take flat (a column makes them warn)
    py::object y = train_split.y.is_none() ? train_split.y : qv::np().attr("ravel")(train_split.y);
    // A model without fit (a score-column model) is complete as made: it
    // is scored as it is, its run taking no time.
    if (py::hasattr(model, "fit")) model.attr("fit")(train_split.X, y, "sample_weight"_a = train_split.w);
    // Read before scoring, so end_time and Duration cover flattening the target and fitting, not
    // the predictions made for the metrics.
    py::object end = clock();
    log["start_time"] = local_time(start);
    log["end_time"] = local_time(end);
    // Kept as the unrounded number of seconds, so the leaderboard can sort by it; the two times
    // beside it are texts.
    log["Duration"] = end - start;

    for (py::handle metric : metrics) {
        py::tuple scorer = scorer_for(model, metric);
        // Item 1 computes the score and item 2 makes the prediction; item 0 of the triple is not
        // needed here.
        py::object score = scorer[1], predict = scorer[2];
        // Each metric gives two columns, the prefix and the metric's name: for MSE, "train MSE"
        // and "test MSE". predict runs anew for each pair, so three metrics mean six predictions.
        // Scores use the split's y as delivered, not the flattened copy made for fitting.
        for (const auto& [prefix, split] : {std::pair{"train ", &train_split}, std::pair{"test ", &test_split}})
            log[py::str(prefix + text(metric))] =
                score("y"_a = split->y, "prediction"_a = predict(split->X), "sample_weight"_a = split->w);
    }
    // Overwrites the earlier log under this name. In a dict the key keeps its position, so
    // retraining does not move the model's row in the leaderboard.
    self.attr("run_logs")[name] = log;
}

void train_all(py::handle self, bool silent) {
    // A live view of the mapping, not a copy. If the mapping is a dict, adding or removing a model
    // while the loop runs makes Python raise a RuntimeError.
    py::object entries = models_of(self).attr("items")();
    // silent only decides whether tqdm wraps the view; the models and their order are the same.
    // tqdm can show a total because a dict's items view has a length.
    py::object walk = silent ? entries : qv::module_attr(self_module, "tqdm")(entries, "leave"_a = true);
    // Takes just the name, and train looks the model up again. An exception ends the loop: logs
    // stored for earlier models stay, and later models are not trained.
    for (py::handle entry : walk) self.attr("train")(py::tuple(py::reinterpret_borrow<py::object>(entry))[0]);
}

py::object leaderboard(py::handle self, py::handle order_by, py::handle ascending) {
    // pandas turns the outer keys of a dict of dicts into columns, so the transpose is needed to
    // make each model a row. For {'a': {'Duration': 2.0}} the result has row a and column
    // Duration.
    py::object table = qv::pd().attr("DataFrame")(self.attr("run_logs")).attr("T");
    // Returned before the checks below, so asking for the plain table of a zoo with no trained
    // model gives an empty frame, not an error.
    if (order_by.is_none()) return table;
    // Ordering by what is no column is a key error, as the table's own
    // lookup gives, here naming the argument and the table's columns; a zoo
    // without trained models has no column at all.
    const bool text = PyUnicode_Check(order_by.ptr());
    // Handled apart from an unknown column, because the general message would end in an empty list
    // of columns. The kind of error follows order_by: KeyError for a text, TypeError for anything
    // else.
    if (py::len(table) == 0)
        qv::raise(text ? PyExc_KeyError : PyExc_TypeError,
                  "LocalModelZoo.leaderboard: order_by is " + kind_and_value(order_by) +
                      ", but no model is trained yet, so the leaderboard has no column to order by; train the "
                      "models first (train or train_all), or pass order_by=None.");
    py::object columns = table.attr("columns");
    // The type test comes first so that an unhashable value, such as a list, is never looked up in
    // the columns, where pandas would raise an error of its own.
    if (!text || !contains(columns, order_by)) {
        std::string listed;
        // The separator is added only once something is listed, giving for example 'start_time',
        // 'end_time', 'Duration' with no leading comma.
        for (py::handle c : columns) listed += (listed.empty() ? "" : ", ") + quoted(c);
        qv::raise(text ? PyExc_KeyError : PyExc_TypeError,
                  "LocalModelZoo.leaderboard: order_by is " + kind_and_value(order_by) +
                      "; order_by takes None or a column of the leaderboard: " + listed + ".");
    }
    // sort_values returns a new frame, so neither the table built above nor run_logs is reordered.
    return table.attr("sort_values")(order_by, "ascending"_a = ascending);
}

// ---- tracking store ----

void init_mlflow(py::handle self) {
    // Checked before the store is configured, so an unsuitable name stops the constructor without
    // any contact with the store.
    names::check_experiment_name(self.attr("experiment_name"));
    py::tuple config(qv::module_attr(self_module, "get_mlflow_config")());
    py::object tracking_uri = config[1];
    py::object mlflow = qv::module_attr(self_module, "mlflow");
    // Has to precede the creation of the client: an MlflowClient made without arguments takes the
    // tracking URI in force at that moment.
    mlflow.attr("set_tracking_uri")(tracking_uri);
    self.attr("mlflow_client") = qv::module_attr(self_module, "MlflowClient")();
    // Kept on the zoo for register_model, which writes it as the artifact_type tag of a new
    // registry entry.
    self.attr("mlflow_tag") = qv::module_attr(self_module, "QUORVEL_MODEL_TAG");
    py::object name = self.attr("experiment_name");
    // Tries to create the experiment and falls back to the existing one, instead of asking first
    // whether it exists. Either way experiment_id is set when this returns.
    try {
        py::dict tags;
        tags["register_purpose"] = py::str("True");
        self.attr("experiment_id") = quorvel::utils::tracking_store::create_experiment(config, name, tags);
    } catch (py::error_already_set& e) {
        // Any MlflowException leads to the lookup by name, not just one for a name already taken.
        // If the cause lies elsewhere, the calls below meet it and raise their own error.
        if (!is_mlflow_error(e)) throw;
        mlflow.attr("set_experiment")(name);
        self.attr("experiment_id") = mlflow.attr("get_experiment_by_name")(name).attr("experiment_id");
    }
}

// The model file in a fresh run (or the one named), written through the
// model's own save in a temporary folder that is removed afterwards, and its
// record (size and SHA-256) kept as a tag of the run.
void upload_model_file(py::handle client, py::handle model, py::handle register_name, py::handle run_id) {
    // The folder exists on disk as soon as the object is made, which is why everything that can
    // fail afterwards sits inside the try block.
    py::object folder = qv::module_attr(self_module, "tempfile").attr("TemporaryDirectory")();
    try {
        // For the register name xgb this is xgb.pkl. load_registered_model rebuilds the same name
        // from the registered name, so the two must change together.
        py::str file_name(text(register_name) + ".pkl");
        py::str path(text(folder.attr("name")) + "/" + text(file_name));
        model.attr("save")(path);
        // log_artifact without a folder argument puts the file at the top of the run's artefacts,
        // under its own file name.
        client.attr("log_artifact")(run_id, path);
        client.attr("set_tag")(run_id, records::tag_key(file_name), records::record_of(path, file_name));
    } catch (...) {
        // C++ has no finally, so the cleanup stands on both paths; the bare throw then passes the
        // first error on unchanged.
        folder.attr("cleanup")();
        throw;
    }
    folder.attr("cleanup")();
}

// Only "already exists" is expected: the name then takes a further version
// and keeps its tags. True when this call created the entry.
bool ensure_registered_model(py::handle client, py::handle register_name, py::dict tags) {
    try {
        client.attr("create_registered_model")(register_name, "tags"_a = tags);
        // The caller stores this in its Registration, so that undoing a failed call removes the
        // entry only when the call made it.
        return true;
    } catch (py::error_already_set& e) {
        if (!is_mlflow_error(e)) throw;
        py::object code = e.value().attr("error_code");
        // Compares the error code, not the message. Another MlflowException, such as one for a
        // refused tag, is passed on and makes register_model undo its steps.
        if (!equals(code, "RESOURCE_ALREADY_EXISTS")) throw;
        return false;
    }
}

void register_model(qv::Args& a) {
    py::object self = a.self(), name = a["name"], model = a["model"], experiment_id = a["experiment_id"];
    // register checks register_name only when one is given, so a zoo name that doubles as the
    // registered name meets the store's rules here first. The zoo accepts a name such as a/b, but
    // it cannot serve as a file name.
    py::object register_name = a.is_none("register_name") ? name : a["register_name"];
    check_store_name(register_name, "register name");
    names::check_store_text(a["description"], "description");
    py::dict tags = names::checked_tags(a["tags"], names::TagValues::Plain, names::kVersionTagChars);
    // Set after the caller's tags are checked, so it overrides a "dataset" tag of theirs. For the
    // same reason its length needs the separate check that follows.
    tags["dataset"] = dataset_of(self).attr("name");
    names::check_tag_length(py::str("dataset"), tags["dataset"], names::kVersionTagChars);
    // The name may be another zoo's: the version says whose it is, so each
    // zoo lists and loads its own versions (quorvel.utils.registry).
    if (!experiment_id.is_none()) tags[quorvel::utils::zoo_versions::kZooExperimentTag] = py::str(experiment_id);

    // The version comes last, once its file and the file's record are in
    // the store. A failure removes what this call created (the version, a
    // new registry entry, the run it made with its files); a kill leaves at
    // most a run (and an entry) without a version, never a version without
    // its file. A run the caller named is the caller's: it stays.
    py::object client = self.attr("mlflow_client");
    // Records what this call has made so far. Each field is filled as soon as its step succeeds,
    // so an undo at any point knows what to remove.
    quorvel::utils::tracking_store::Registration created{client, register_name};
    py::object run_id = a["run_id"];
    try {
        // created.run_id is set only for a run made here; for a run the caller named it stays
        // None, and that is how the later steps tell the two apart.
        if (run_id.is_none()) {
            run_id = quorvel::utils::tracking_store::create_run(qv::module_attr(self_module, "get_mlflow_config")(),
                                                                client, self.attr("experiment_id"));
            created.run_id = run_id;
        }
        upload_model_file(client, model, register_name, run_id);

        py::dict model_tags;
        // These tags belong to the registry entry and are stored only if the entry is new. The
        // tags that describe this version go to create_model_version.
        model_tags["artifact_type"] = self.attr("mlflow_tag");
        model_tags["experiment_id"] = experiment_id;
        created.entry = ensure_registered_model(client, register_name, model_tags);

        // The source names the experiment that holds the run's files: the run
        // may belong to another experiment than the zoo's.
        std::string source;
        // For run ab12 in experiment 3 the source is "3/ab12", or "runs:/ab12" without an
        // experiment id. In both forms the run id is the second part when split at "/", which
        // load_registered_model relies on.
        if (experiment_id.is_none())
            source = "runs:/" + text(run_id);
        else
            source = text(client.attr("get_run")(run_id).attr("info").attr("experiment_id")) + "/" + text(run_id);
        created.version = client
                              .attr("create_model_version")(register_name, source, run_id,
                                                            "description"_a = a["description"],
                                                            "tags"_a = names::tag_texts(tags))
                              .attr("version");
        // Ends only a run made by this call, and only after the version exists; a run named by the
        // caller keeps its status.
        if (!created.run_id.is_none()) client.attr("set_terminated")(run_id, "FINISHED");
    } catch (py::error_already_set&) {
        // Removes the recorded pieces and raises the error again, so a failed registration does
        // not return normally.
        created.undo_and_rethrow();
    }
}

// Reading a dill file can run code stored in it, so load_registered_model compares the file with
// its record before calling this.
py::object read_model_file(py::handle path) {
    return quorvel::utils::dill_files::load(self_module, path);
}

// The newest version of `name` that this zoo registered; None when it
// registered none (the name is another zoo's, or made directly in the store).
py::object newest_own_version(py::handle self, py::handle name) {
    py::object newest = py::none();
    py::list own = qv::module_attr(self_module, "_zoo_versions")(self.attr("mlflow_client"), name,
                                                                 self.attr("experiment_id"));
    for (py::handle v : own) {
        // Made an integer before comparing, since versions compared as texts would put "9" above
        // "10". The result is an integer too, whatever type the store reported.
        py::int_ number(v.attr("version"));
        if (newest.is_none() || newest < number) newest = number;
    }
    return newest;
}

// Finds the entry, settles the version, follows its source to the run, and checks the file before
// reading it. The zoo's mapping is not changed.
py::object load_registered_model(py::handle self, py::handle name, py::object version) {
    check_store_name(name, "registered model name");
    py::object client = self.attr("mlflow_client");
    py::object latest;
    try {
        // The newest version of each stage, as the deprecated get_latest_versions lists them.
        latest = client.attr("get_registered_model")(name).attr("latest_versions");
    } catch (py::error_already_set& e) {
        if (!is_mlflow_error(e)) throw;
        qv::raise_from(e, PyExc_ValueError, "Cannot find registered model " + text(name) + ".");
    }
    py::object uri;
    if (version.is_none()) {
        // Prefers this zoo's versions over newer ones of others: if it registered 2 and 10 and
        // another zoo 11, version 10 is loaded. The first entry of latest_versions is used only
        // when this zoo registered none under the name.
        version = newest_own_version(self, name);
        if (version.is_none()) {
            if (py::len(latest) == 0)
                qv::raise(PyExc_ValueError, "The registered model " + quoted(name) +
                                                " has no version yet; register a model under that name first.");
            version = latest[py::int_(0)].attr("version");
        }
        uri = client.attr("get_model_version_download_uri")(name, version);
    } else {
        // Only a version chosen by the caller gets this friendlier ValueError. For one the store
        // itself has just listed, a failure is passed on as it is.
        try {
            uri = client.attr("get_model_version_download_uri")(name, version);
        } catch (py::error_already_set& e) {
            if (!is_mlflow_error(e)) throw;
            qv::raise_from(e, PyExc_ValueError,
                           "Cannot find version " + text(version) + " of registered model " + text(name) +
                               "; list its versions with list_registered_models(name=...).");
        }
    }
    // The source is "<experiment id>/<run id>" or "runs:/<run id>"; the
    // file lies among the artefacts of that run, where its own artifact URI
    // says.
    py::list parts = uri.attr("split")("/");
    // "3/ab12" splits into 3 and ab12, and "runs:/ab12" into runs: and ab12, so index 1 is the run
    // id in both.
    py::object run_id = parts[1];
    // One fetch serves twice: the run tells where its artefacts lie and carries the tag with the
    // file's record.
    py::object run = client.attr("get_run")(run_id);
    py::str file_name(text(name) + ".pkl");
    py::object path = qv::module_attr(self_module, "os")
                          .attr("path")
                          .attr("join")(quorvel::utils::tracking_store::artifact_folder(run), file_name);
    // A file registered with its record must still be the file written;
    // registrations made before records were kept are read as they are.
    py::object record = records::recorded(run, file_name);
    // A missing file skips the comparison, so the error comes from reading it and is not reported
    // as a mismatch with the record.
    if (!record.is_none() && truthy(qv::module_attr(self_module, "os").attr("path").attr("isfile")(path)))
        records::check_file(path, record, "The registered model " + quoted(name) + " version " + text(version),
                            "its model file",
                            "Restore the file, load another version (list_registered_models(name=...) lists them) "
                            "or register the model again.");
    py::object model = read_model_file(path);
    // Version 3 of xgb is named xgb-3, which is also the key add_model would use when given no
    // name. Only the object in memory is renamed.
    model.attr("name") = py::str(text(name) + "-" + text(version));
    return model;
}

// ---- the class ----

void build(qv::Module& m) {
    // The signature strings below set the argument names and defaults that Python callers see, and
    // the lambdas fetch values by those same names, so an argument must be renamed in both places.
    auto cls = m.cls("LocalModelZoo", py::tuple(), docs::kZoo);
    cls.method("__init__", "self, dataset, models=None, name=None, random_state=0, experiment_name=None",
               [](qv::Args& a) {
                   py::object self = a.self();
                   py::setattr(self, dataset_field().c_str(), a["dataset"]);
                   // A mapping passed in is kept as the same object, even when empty, so add_model
                   // also changes the caller's dict. Only None gives the zoo a dict of its own.
                   py::setattr(self, models_field().c_str(), a.is_none("models") ? py::dict() : a["models"]);
                   self.attr("random_state") = a["random_state"];
                   py::object experiment_name = a["experiment_name"];
                   // name serves only as the fallback for experiment_name and is not stored on the
                   // zoo.
                   if (experiment_name.is_none()) experiment_name = a["name"];
                   // The first eight characters of a uuid4 text lie before its first hyphen, so
                   // they are all hexadecimal digits, as in modelzoo-1a2b3c4d.
                   if (experiment_name.is_none())
                       experiment_name = py::str(
                           "modelzoo-" + text(qv::module_attr(self_module, "uuid").attr("uuid4")()).substr(0, 8));
                   self.attr("experiment_name") = experiment_name;
                   // Reads experiment_name from the object, so it has to follow the assignment
                   // above. An error here leaves the constructor, so no zoo is returned without
                   // its experiment.
                   self.attr("_init_mlflow")();
                   self.attr("run_logs") = py::dict();
               });
    cls.method(
        cls.priv("__validate_model").c_str(), "self, model", [](qv::Args& a) { validate_model(a.self(), a["model"]); },
        "Refuse a model that is no ModelBase, naming the wrapper functions of the data set's task.");
    cls.property(
        "dataset", [](qv::Args& a) { return dataset_of(a.self()); }, "The data set of the zoo.");
    cls.property(
        "models", [](qv::Args& a) { return models_of(a.self()); },
        "The zoo's own mapping from model name to model (not a copy).");
    cls.method(
        "add_model", "self, model, name=None, replace=False",
        [](qv::Args& a) {
            // The flag is checked before it is turned into a bool, since Python counts a text such
            // as 'False' as true.
            check_zoo_call("add_model", a);
            add_model(a.self(), a["model"], a["name"], truthy(a["replace"]));
        },
        docs::kAddModel);
    // Listing a dict yields its keys. The list is new each time, so changing it does not affect
    // the zoo.
    cls.method(
        "list_model_names", "self", [](qv::Args& a) { return py::list(models_of(a.self())); },
        "The model names, in order.");
    cls.method(
        "get_model", "self, name", [](qv::Args& a) { return get_model(a.self(), a["name"]); },
        "The model held under a name.");
    cls.method(
        "train", "self, name", [](qv::Args& a) { train(a.self(), a["name"]); }, docs::kTrain);
    cls.method(
        "train_all", "self, silent=False",
        [](qv::Args& a) {
            check_zoo_call("train_all", a);
            train_all(a.self(), truthy(a["silent"]));
        },
        docs::kTrainAll);
    cls.method(
        "leaderboard", "self, order_by=None, ascending=False",
        [](qv::Args& a) {
            check_zoo_call("leaderboard", a);
            // ascending is handed to pandas as the object received, after the check above.
            return leaderboard(a.self(), a["order_by"], a["ascending"]);
        },
        docs::kLeaderboard);
    cls.method(
        "_init_mlflow", "self", [](qv::Args& a) { init_mlflow(a.self()); },
        "Bind the zoo to its experiment in the tracking store, creating the experiment when missing.");
    // Takes the model itself and not just a name from the zoo, and leaves experiment_id optional;
    // register fills in both from the zoo.
    cls.method(
        "_register_model",
        "self, name, model, register_name=None, description=None, tags=None, experiment_id=None, run_id=None",
        [](qv::Args& a) { register_model(a); },
        "Write the model file into a run and add a version of the registered name.");
    cls.method(
        "register", "self, name, register_name=None, description=None, tags={}, run_id=None",
        [](qv::Args& a) {
            // The default for tags is an empty dict, and a list is turned into a new dict below,
            // so neither the default nor the caller's list is altered here.
            py::object self = a.self(), tags = a["tags"];
            check_model_name(a["name"], "register");
            if (!a.is_none("register_name")) check_store_name(a["register_name"], "register name");
            check_run_id(a["run_id"]);
            // An unknown name raises here, before anything is written to the store.
            py::object model = self.attr("get_model")(a["name"]);
            // ['prod', 'prod', 'new'] becomes {'prod': 'prod', 'new': 'new'}: duplicates fall
            // together, as the text is also the key. An item that is no text refuses the whole
            // list.
            if (py::isinstance<py::list>(tags)) {
                py::dict by_text;
                for (py::handle t : tags) {
                    if (!py::isinstance<py::str>(t))
                        qv::raise(PyExc_TypeError,
                                  "LocalModelZoo.register: tags is a list holding " + kind_and_value(t) +
                                      "; a list of tags holds texts, each stored as a tag whose key and value are "
                                      "that text. Pass texts, or a dict such as {'owner': 'me'}.");
                    by_text[t] = t;
                }
                tags = by_text;
            }
            // Passing the zoo's experiment id makes register_model tag the version with it, and
            // that is what later lets the zoo pick out its own versions.
            self.attr("_register_model")("name"_a = a["name"], "model"_a = model,
                                         "register_name"_a = a["register_name"], "description"_a = a["description"],
                                         "tags"_a = tags, "experiment_id"_a = self.attr("experiment_id"),
                                         "run_id"_a = a["run_id"]);
        },
        docs::kRegister);
    cls.method(
        "load_registered_model", "self, name, version=None",
        [](qv::Args& a) {
            check_store_name(a["name"], "registered model name");
            names::check_version(a["version"], "LocalModelZoo.load_registered_model",
                                 "zoo.list_registered_models(name=...)");
            return load_registered_model(a.self(), a["name"], a["version"]);
        },
        docs::kLoadRegistered);
    cls.method(
        "list_registered_models", "self, name=None, format='frame', flat=False",
        [](qv::Args& a) {
            py::object self = a.self();
            check_zoo_call("list_registered_models", a);
            if (!a.is_none("name")) check_store_name(a["name"], "registered model name");
            // The client and experiment id come from the zoo; name, format and flat are passed on
            // as given.
            return qv::module_attr(self_module, "list_registered_models_")(
                "mlflow_client"_a = self.attr("mlflow_client"), "name"_a = a["name"],
                "experiment_id"_a = self.attr("experiment_id"), "format"_a = a["format"], "flat"_a = a["flat"]);
        },
        docs::kListRegistered);
    cls.method(
        "delete_registered_model", "self, name, dataset",
        [](qv::Args& a) {
            py::object self = a.self();
            check_store_name(a["name"], "registered model name");
            // dataset is the data set's name and not the object. It is a required argument, so the
            // zoo's own data set is never assumed.
            check_store_name(a["dataset"], "data set name");
            qv::module_attr(self_module, "delete_registered_model_")("mlflow_client"_a = self.attr("mlflow_client"),
                                                                     "name"_a = a["name"], "dataset"_a = a["dataset"],
                                                                     "experiment_id"_a = self.attr("experiment_id"));
        },
        docs::kDeleteRegistered);
    cls.build(m);
}

}  // namespace

// Puts into the module the names that the functions above read with module_attr at each call.
// Replacing such a name in the Python module changes what the zoo uses from then on, and a new
// module_attr lookup needs a binding here.
QV_MODULE(self_module.name) {
    m.set("os", qv::import_owned("os"));
    m.set("time", qv::import_owned("time"));
    m.set("uuid", qv::import_owned("uuid"));
    m.set("tempfile", qv::import_owned("tempfile"));
    m.set("dill", qv::import_owned("dill"));
    m.set("pd", qv::import_owned("pandas"));
    // mlflow loads when the registry is first used.
    quorvel::utils::mlflow_names::bind_mlflow_names(m);
    // Binds the progress bar function under the name of its package, so module_attr "tqdm" can be
    // called directly.
    m.bind_from("tqdm", "tqdm");
    m.bind_from("quorvel.exceptions", "ModelNotSupported");
    m.bind_from("quorvel.exceptions", "DatasetNotSplitted");
    m.bind_from("quorvel.utils.constants", "REGRESSION");
    m.bind_from("quorvel.utils.constants", "CLASSIFICATION");
    m.bind_from("quorvel.utils.constants", "REGRESSION_METRICS");
    m.bind_from("quorvel.utils.constants", "CLASSIFICATION_METRICS");
    m.bind_from("quorvel.utils.constants", "QUORVEL_MODEL_TAG");
    m.bind_from("quorvel.utils.mlflow", "get_mlflow_config");
    m.bind_from("quorvel.utils.registry", "list_registered_models_");
    m.bind_from("quorvel.utils.registry", "delete_registered_model_");
    m.bind_from("quorvel.utils.registry", "_zoo_versions");
    m.bind_from("quorvel.models.base", "ModelBase");
    // The methods look up the module's names when they are called, not while the class is being
    // built.
    build(m);
}

}  // namespace quorvel::models::local_model_zoo
