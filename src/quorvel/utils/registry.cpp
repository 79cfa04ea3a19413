// Listing and deletion of what the package registered in the tracking
// store: data sets and models (registered models told apart by their
// artifact_type tag), the model versions one zoo registered, and test
// results (runs of a test-suite experiment).
#include "prelude.hpp"
#include "quorvel/utils/zoo_versions.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace quorvel::utils::registry {

namespace {

using qv::contains;
using qv::truthy;

// Calls go through the module's names as Python code would, so callers and
// tests can replace them.
constexpr qv::ThisModule self_module{"quorvel.utils.registry"};
py::object global(const char* name) { return self_module().attr(name); }

// A value as a string literal of the tracking store's filter syntax. The
// syntax has no escapes: a literal is quoted with a quote character it does
// not contain, so a name can never end the literal early and change the query.
std::string literal(py::handle value, const char* what) {
    std::string text = py::str(qv::import("builtins").attr("format")(value, "")).cast<std::string>();
    if (text.find('\'') == std::string::npos) return "'" + text + "'";
    if (text.find('"') == std::string::npos) return "\"" + text + "\"";
    qv::raise(PyExc_ValueError,
              std::string("The ") + what + " " + py::repr(py::str(text)).cast<std::string>() +
                  " holds both a single quote (') and a double quote (\"); a tracking-store search cannot match "
                  "such a text. Use a " +
                  what + " without one of the two quote characters.");
}

// A filter condition that selects the records whose `field` equals `value`.
// A value that one quote kind can hold gives `field = <literal>`; a value
// holding both kinds (which no literal can hold) gives a LIKE pattern with
// each single quote, and each backslash, as the one-character wildcard. That
// pattern also matches a few other values (LIKE's wildcards, case), so
// callers keep only the records whose field equals the value exactly.
std::string condition(const std::string& field, py::handle value, const char* what) {
    std::string text = py::str(qv::import("builtins").attr("format")(value, "")).cast<std::string>();
    if (text.find('\'') == std::string::npos || text.find('"') == std::string::npos)
        return field + " = " + literal(value, what);
    for (char& c : text)
        if (c == '\'' || c == '\\') c = '_';
    return field + " LIKE '" + text + "'";
}

// Every record of a tracking-store search. The client hands out one page at a
// time (100 registered models by default), so the tokens are followed to the end.
py::list every_page(py::handle search, const py::tuple& args, const py::dict& kwargs) {
    py::list records;
    py::object token = py::none();
    do {
        py::dict kw;
        for (auto kv : kwargs) kw[kv.first] = kv.second;
        if (!token.is_none()) kw["page_token"] = token;
        py::object page = search(*args, **kw);
        for (py::handle record : page) records.append(record);
        token = page.attr("token");
    } while (truthy(token));
    return records;
}
py::list every_page(py::handle search, const py::dict& kwargs) { return every_page(search, py::tuple(), kwargs); }

// Every record the client's search `method` finds for `filter` (None: all).
py::list search_all(py::handle client, const char* method, py::handle filter) {
    py::dict kw;
    kw["filter_string"] = filter;
    return every_page(client.attr(method), kw);
}
py::list registered_models(py::handle client, const std::string& filter) {
    return search_all(client, "search_registered_models", py::str(filter));
}
py::list model_versions(py::handle client, py::handle filter) {
    return search_all(client, "search_model_versions", filter);
}

// One model version to delete: {"name": name, "version": version}.
py::dict version_entry(py::handle name, py::handle version) {
    py::dict entry;
    entry["name"] = name;
    entry["version"] = version;
    return entry;
}

std::string model_tag() { return global("QUORVEL_MODEL_TAG").cast<std::string>(); }
std::string dataset_tag() { return global("QUORVEL_DATASET_TAG").cast<std::string>(); }

py::object frame(const py::list& rows, std::initializer_list<const char*> columns) {
    py::list cols;
    for (const char* c : columns) cols.append(c);
    return global("pd").attr("DataFrame")(rows, "columns"_a = cols);
}

// The version of the first of a registered model's latest versions; None
// for a registered model that has no version yet.
py::object latest_version(py::handle registered) {
    py::object versions = registered.attr("latest_versions");
    if (py::len(versions) == 0) return py::none();
    return versions[py::int_(0)].attr("version");
}

py::object to_dict(py::handle entity) { return py::dict(py::reinterpret_borrow<py::object>(entity)); }

std::string version_filter(py::handle name) { return condition("name", name, "name"); }

// The versions of the registry entry `name` (exactly that name), every page.
py::list versions_named(py::handle client, py::handle name) {
    py::list exact;
    py::object wanted = py::reinterpret_borrow<py::object>(name);
    for (py::handle v : model_versions(client, py::str(version_filter(name))))
        if (py::object(v.attr("name")).equal(wanted)) exact.append(v);
    return exact;
}

// ---- the versions one zoo registered ----

// The ids of the runs of one experiment, in every lifecycle stage, read from
// the store when first asked: only versions registered before the zoo tag
// existed are told apart by their run.
class ExperimentRuns {
public:
    ExperimentRuns(py::handle client, py::str experiment_id)
        : client_(py::reinterpret_borrow<py::object>(client)), experiment_id_(std::move(experiment_id)) {}

    bool holds(py::handle run_id) {
        if (ids_.is_none()) {
            py::set ids;
            py::dict kw;
            kw["run_view_type"] = qv::import_from("mlflow.entities", "ViewType").attr("ALL");
            py::list experiments;
            experiments.append(experiment_id_);
            for (py::handle run : every_page(client_.attr("search_runs"), py::make_tuple(experiments), kw))
                ids.add(run.attr("info").attr("run_id"));
            ids_ = ids;
        }
        return contains(ids_, run_id);
    }

private:
    py::object client_;
    py::str experiment_id_;
    py::object ids_ = py::none();
};

// Whether the zoo bound to `experiment_id` registered `version`, a version of
// the registry entry whose "experiment_id" tag is `entry_experiment` (None
// for an entry without one). The version's zoo tag decides. A version
// without it, registered before the tag existed, is the zoo's as it was
// then, when the entry was made by the zoo, and also when its run lies in
// the zoo's experiment (which a zoo's registration makes when given no run),
// so a zoo keeps its versions of a name that another zoo made first.
bool registered_by(py::handle version, py::handle entry_experiment, const py::str& experiment_id,
                   ExperimentRuns& runs) {
    py::object owner = version.attr("tags").attr("get")(quorvel::utils::zoo_versions::kZooExperimentTag);
    if (!owner.is_none()) return owner.equal(experiment_id);
    if (py::reinterpret_borrow<py::object>(entry_experiment).equal(experiment_id)) return true;
    py::object run_id = version.attr("run_id");
    return truthy(run_id) && runs.holds(run_id);
}

py::object entry_experiment_of(py::handle entry) { return entry.attr("tags").attr("get")("experiment_id"); }

// One listed registry entry and the versions of it that a zoo registered.
struct ZooEntry {
    py::object name;
    py::list versions;
};

// The model entries of the store (of every experiment, in the store's order)
// that hold a version the zoo bound to `experiment_id` registered, each with
// those versions in the store's order; an entry the zoo made is listed also
// without one (a registration cut short before its version). One search of
// the entries and one of all versions, whatever the number of names.
std::vector<ZooEntry> zoo_entries(py::handle client, py::handle experiment_id) {
    py::str zoo(experiment_id);
    py::dict versions_by_name;
    for (py::handle v : model_versions(client, py::none())) {
        py::object name = v.attr("name");
        if (!contains(versions_by_name, name)) versions_by_name[name] = py::list();
        py::list(versions_by_name[name]).append(v);
    }
    ExperimentRuns runs(client, zoo);
    std::vector<ZooEntry> listed;
    py::object every_model = global("_filter_model_condition")("experiment_id"_a = py::none());
    for (py::handle entry : registered_models(client, every_model.cast<std::string>())) {
        py::object name = entry.attr("name"), made_by = entry_experiment_of(entry);
        py::list own;
        if (contains(versions_by_name, name))
            for (py::handle v : py::list(versions_by_name[name]))
                if (registered_by(v, made_by, zoo, runs)) own.append(v);
        if (py::len(own) > 0 || made_by.equal(zoo)) listed.push_back({name, own});
    }
    return listed;
}

// The versions of the registry entry `name` (exactly that name) that the zoo
// bound to `experiment_id` registered, in the store's order; none for a name
// the store lacks.
py::list zoo_versions_named(py::handle client, py::handle name, py::handle experiment_id) {
    py::list own;
    py::object wanted = py::reinterpret_borrow<py::object>(name);
    py::object made_by = py::none();
    bool found = false;
    for (py::handle entry : registered_models(client, version_filter(name)))
        if (py::object(entry.attr("name")).equal(wanted)) {
            made_by = entry_experiment_of(entry);
            found = true;
        }
    if (!found) return own;
    py::str zoo(experiment_id);
    ExperimentRuns runs(client, zoo);
    for (py::handle v : versions_named(client, name))
        if (registered_by(v, made_by, zoo, runs)) own.append(v);
    return own;
}

// A listing of model versions: a frame of "Name", "Description", "Tags" and
// "Version", or (`as_list`) the versions' own mappings.
py::object version_listing(const py::list& versions, bool as_list) {
    py::list rows;
    for (py::handle v : versions) {
        if (as_list)
            rows.append(to_dict(v));
        else
            rows.append(py::make_tuple(v.attr("name"), v.attr("description"), v.attr("tags"), v.attr("version")));
    }
    return as_list ? py::object(rows) : frame(rows, {"Name", "Description", "Tags", "Version"});
}

// The runs of an experiment whose run name is `name` (exactly), every page,
// in the store's order (most recent first).
py::list runs_named(py::handle client, py::handle experiment_id, py::handle name) {
    py::dict filter;
    filter["filter_string"] = condition("attributes.run_name", name, "name");
    py::list exact;
    py::object wanted = py::reinterpret_borrow<py::object>(name);
    for (py::handle run : every_page(client.attr("search_runs"), py::make_tuple(experiment_id), filter))
        if (py::object(run.attr("info").attr("run_name")).equal(wanted)) exact.append(run);
    return exact;
}

// A run's tags as the listing shows them: without the run-name system tag
// and without the records the package keeps beside its files ("quorvel.").
py::object listed_tags(py::handle run) {
    py::dict tags = global("clear_mlflow_run_system_tag")(run);
    py::dict shown;
    for (auto kv : tags)
        if (!py::str(kv.first).attr("startswith")("quorvel.").cast<bool>()) shown[kv.first] = kv.second;
    return shown;
}

// The versions of registered model `name` that were registered on `dataset`,
// as {"name", "version"} dicts, and the number of versions listed.
std::pair<py::list, std::size_t> versions_on(py::handle client, py::handle name, py::handle dataset,
                                             py::handle experiment_id) {
    py::object versions = global("list_registered_models_")("mlflow_client"_a = client,
                                                            "experiment_id"_a = experiment_id, "name"_a = name);
    std::size_t rows = versions.attr("shape")[py::int_(0)].cast<std::size_t>();
    py::object tags = versions[py::str("Tags")], numbers = versions[py::str("Version")];
    py::list found;
    for (std::size_t i = 0; i < rows; ++i) {
        py::object row_tags = tags.attr("iloc")[py::int_(i)];
        if (py::object(row_tags[py::str("dataset")]).equal(py::reinterpret_borrow<py::object>(dataset)))
            found.append(version_entry(name, py::int_(numbers.attr("iloc")[py::int_(i)])));
    }
    return {found, rows};
}

// The model versions of the experiment's model entries that were registered
// on `dataset`, as {"name", "version"} dicts (model after model, versions
// ascending), and the entries all of whose versions are among them. Entries
// and versions are matched by their tags and names are compared here: no
// filter is built from another entry's name, so an entry whose name no filter
// can hold (both quote kinds) does not make the search fail. An entry without
// versions, or whose versions carry no dataset tag, is not related.
std::pair<py::list, py::list> related_to(py::handle client, py::handle dataset, py::handle experiment_id) {
    py::list versions, models;
    std::string candidates_filter =
        global("_filter_model_condition")("experiment_id"_a = experiment_id).cast<std::string>();
    py::list candidates;  // in the store's order, which is the order of deletion
    py::set candidate_names;
    for (py::handle entry : registered_models(client, candidates_filter)) {
        candidates.append(entry.attr("name"));
        candidate_names.add(entry.attr("name"));
    }
    if (py::len(candidates) == 0) return {versions, models};

    py::dict on_dataset;  // name -> version numbers registered on the data set
    py::object wanted = py::reinterpret_borrow<py::object>(dataset);
    for (py::handle v : model_versions(client, py::str(condition("tags.dataset", dataset, "data set name")))) {
        py::object name = v.attr("name");
        if (!contains(candidate_names, name) || !py::object(v.attr("tags").attr("get")("dataset")).equal(wanted))
            continue;
        if (!contains(on_dataset, name)) on_dataset[name] = py::list();
        py::list(on_dataset[name]).append(py::int_(v.attr("version")));
    }
    if (py::len(on_dataset) == 0) return {versions, models};

    py::dict total;  // name -> number of versions, for the entries that have related ones
    for (py::handle v : model_versions(client, py::none())) {
        py::object name = v.attr("name");
        if (!contains(on_dataset, name)) continue;
        total[name] = total.attr("get")(name, 0) + py::int_(1);
    }
    for (py::handle name : candidates) {
        if (!contains(on_dataset, name)) continue;
        py::list numbers = on_dataset[name];
        numbers.attr("sort")();
        for (py::handle number : numbers) versions.append(version_entry(name, number));
        if (py::object(total[name]).equal(py::int_(py::len(numbers)))) models.append(name);
    }
    return {versions, models};
}

void delete_all(py::handle client, const py::list& versions, const py::list& models) {
    for (py::handle v : versions) client.attr("delete_model_version")("name"_a = v["name"], "version"_a = v["version"]);
    for (py::handle name : models) client.attr("delete_registered_model")("name"_a = name);
}

// The names the module's functions read through global().
void define_imports(qv::Module& m) {
    m.bind_from("typing", "Optional");
    m.set("pd", py::reinterpret_borrow<py::object>(qv::import("pandas")));
    m.bind_from("quorvel.utils.constants", "QUORVEL_MODEL_TAG");
    m.bind_from("quorvel.utils.constants", "QUORVEL_DATASET_TAG");
    m.bind_from("quorvel.utils.helper", "convert_timestamp_to_datetime");
    m.bind_from("quorvel.utils.helper", "clear_mlflow_run_system_tag");
}

// Deleting one model's versions on a data set, or every model related to a data set.
void define_deletions(qv::Module& m) {
    m.def(
        "delete_registered_model_", "mlflow_client, name: str, dataset: str, experiment_id: Optional[str] = None",
        [](qv::Args& a) {
            py::object client = a["mlflow_client"], name = a["name"];
            py::object listed =
                global("list_registered_models_")("mlflow_client"_a = client, "experiment_id"_a = a["experiment_id"]);
            py::object candidates = listed.attr("Name").attr("tolist")();
            py::list versions, models;
            if (contains(candidates, name)) {
                auto [found, rows] = versions_on(client, name, a["dataset"], a["experiment_id"]);
                for (py::handle v : found) versions.append(v);
                if (py::len(found) == rows) models.append(name);
            }
            delete_all(client, versions, models);
        },
        "Delete registered model\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "    mlflow_client : object\n"
        "        MLFLOW client instance\n"
        "    name : str\n"
        "        The model name to delete\n"
        "    dataset : str\n"
        "        The dataset name to trained model\n"
        "    experiment_id : str, default=None\n"
        "        Experiment ID of MLFLOW\n");

    // Only the models of the data set's own experiment are candidates: a
    // model of another experiment trained on a data set of the same name is
    // not related to this one.
    m.def("delete_related_models_", "mlflow_client, dataset: str, experiment_id: Optional[str] = None",
          [](qv::Args& a) {
              py::object client = a["mlflow_client"];
              auto [versions, models] = related_to(client, a["dataset"], a["experiment_id"]);
              delete_all(client, versions, models);
          });
}

// The public listings of registered models, data sets and tests.
void define_listings(qv::Module& m) {
    m.def(
        "list_registered_models_",
        "mlflow_client, name: Optional[str] = None, experiment_id: Optional[str] = None, format: str = 'frame', "
        "flat: bool = False",
        [](qv::Args& a) {
            py::object client = a["mlflow_client"], name = a["name"], format = a["format"];
            if (!name.is_none())
                return global("_list_models")("mlflow_client"_a = client, "name"_a = name,
                                              "experiment_id"_a = a["experiment_id"], "format"_a = format);
            if (py::bool_(a["flat"]))
                return global("_list_models_all")("mlflow_client"_a = client, "experiment_id"_a = a["experiment_id"],
                                                  "format"_a = format);
            return global("_list_models")("mlflow_client"_a = client, "name"_a = py::none(),
                                          "experiment_id"_a = py::none(), "format"_a = format);
        },
        "Return the list all registered models.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "    mlflow_client : object\n"
        "        MLFLOW client instance\n"
        "    name : str\n"
        "        The name of model used for filtering.\n"
        "    experiment_id : str, default=None\n"
        "        Experiment ID of MLFLOW\n"
        "    format : str, default=\"frame\"\n"
        "        The format of displayed model list.\n"
        "    flat : bool, default=False\n"
        "        Whether to flatting the results: without a name, the versions of each registered model, those\n"
        "        that the zoo of experiment_id registered when it is given.\n");

    m.def(
        "list_registered_data_", "mlflow_client, name: Optional[str] = None",
        [](qv::Args& a) {
            py::object client = a["mlflow_client"], name = a["name"];
            py::object convert = global("convert_timestamp_to_datetime");
            py::list rows;
            if (name.is_none()) {
                py::list found = registered_models(client, "tags.artifact_type = '" + dataset_tag() + "'");
                for (py::handle r : found)
                    rows.append(
                        py::make_tuple(r.attr("name"), latest_version(r), convert(r.attr("last_updated_timestamp"))));
                return frame(rows, {"Name", "Latest Version", "Updated Time"});
            }
            for (py::handle v : versions_named(client, name))
                rows.append(py::make_tuple(v.attr("name"), v.attr("description"), v.attr("tags"), v.attr("version"),
                                           convert(v.attr("last_updated_timestamp"))));
            return frame(rows, {"Name", "Description", "Tags", "Version", "Updated Time"});
        },
        "Return the list of registered dataset in mlflow.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "    mlflow_client : object\n"
        "        MLFLOW client instance\n"
        "    name : str, default=None\n"
        "        Name of data used for filtering. If None, will return all data.\n");

    m.def(
        "list_registered_tests_", "mlflow_client, name: Optional[str] = None, experiment_id: str = None",
        [](qv::Args& a) {
            py::object client = a["mlflow_client"], name = a["name"], experiment_id = a["experiment_id"];
            py::list runs = name.is_none()
                                ? every_page(client.attr("search_runs"), py::make_tuple(experiment_id), py::dict())
                                : runs_named(client, experiment_id, name);
            py::object convert = global("convert_timestamp_to_datetime");
            py::list rows;
            for (py::handle run : runs) {
                py::object info = run.attr("info");
                py::object id = info.attr("run_id"), run_name = info.attr("run_name");
                py::object start = convert(info.attr("start_time"));
                rows.append(py::make_tuple(id, run_name, start, listed_tags(run)));
            }
            return frame(rows, {"Id", "Name", "Start Time", "Tags"});
        },
        "Return the list all registered tests.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "    mlflow_client : object\n"
        "        MLFLOW client instance\n"
        "    name : str\n"
        "        The name of test used for filtering.\n"
        "    experiment_id : str, default=None\n"
        "        Experiment ID of MLFLOW\n");
}

// The model listing steps behind list_registered_models_.
void define_model_listings(qv::Module& m) {
    m.def("_filter_model_condition", "experiment_id: str = None", [](qv::Args& a) {
        std::string base = "tags.artifact_type = '" + model_tag() + "'";
        if (a.is_none("experiment_id")) return base;
        return base + " AND tags.experiment_id = " + literal(a["experiment_id"], "experiment id");
    });

    // With an experiment: the versions the zoo bound to it registered, one
    // listing per registry entry (zoo_entries), whichever zoo made the entry;
    // without one: every version of every model entry.
    m.def("_list_models_all", "mlflow_client, experiment_id: str = None, format: str = 'frame'", [](qv::Args& a) {
        py::object client = a["mlflow_client"], experiment_id = a["experiment_id"], format = a["format"];
        bool as_list = format.equal(py::str("list"));
        py::list out;
        auto add = [&](py::object listed) {
            if (as_list)
                out.attr("extend")(listed);
            else
                out.append(listed);
        };
        if (!experiment_id.is_none()) {
            for (const ZooEntry& entry : zoo_entries(client, experiment_id))
                add(version_listing(entry.versions, as_list));
            return out;
        }
        py::object filter = global("_filter_model_condition")("experiment_id"_a = experiment_id);
        for (py::handle r : registered_models(client, filter.cast<std::string>()))
            add(global("_list_models")("mlflow_client"_a = client, "name"_a = r.attr("name"),
                                       "experiment_id"_a = experiment_id, "format"_a = format));
        return out;
    });

    m.def("_list_models", "mlflow_client, name: Optional[str] = None, experiment_id: str = None, format: str = 'frame'",
          [](qv::Args& a) -> py::object {
              py::object client = a["mlflow_client"], name = a["name"];
              bool as_list = a["format"].equal(py::str("list"));
              py::list rows;
              if (name.is_none()) {
                  py::object filter = global("_filter_model_condition")("experiment_id"_a = a["experiment_id"]);
                  py::list found = registered_models(client, filter.cast<std::string>());
                  for (py::handle r : found) {
                      if (as_list) {
                          py::dict d = to_dict(r);
                          py::list versions;
                          for (py::handle v : r.attr("latest_versions")) versions.append(to_dict(v));
                          d["latest_versions"] = versions;
                          rows.append(py::dict(d));
                      } else {
                          rows.append(py::make_tuple(r.attr("name"), latest_version(r)));
                      }
                  }
                  return as_list ? py::object(rows) : frame(rows, {"Name", "Latest Version"});
              }
              return version_listing(versions_named(client, name), as_list);
          });
}

// Filter quoting and exact-name lookups that other modules share.
void define_lookups(qv::Module& m) {
    // The quoting every filter value of this package goes through; callers
    // outside this module use it to refuse, before they store anything, a
    // name that could never be searched for afterwards.
    m.def(
        "_filter_literal", "value, what: str = 'name'",
        [](qv::Args& a) { return literal(a["value"], a["what"].cast<std::string>().c_str()); },
        "The value as a string literal of the tracking store's filter syntax, quoted with a quote character it\n"
        "does not contain. A value holding both kinds of quote raises a ValueError naming it as `what`.");

    // Name searches of other modules: any name, quotes and all, is found.
    m.def(
        "_filter_condition", "field: str, value, what: str = 'name'",
        [](qv::Args& a) {
            return condition(a["field"].cast<std::string>(), a["value"], a["what"].cast<std::string>().c_str());
        },
        "A filter condition selecting `field` equal to `value`: `field = <literal>`, or, for a value holding both\n"
        "quote kinds, a LIKE pattern that matches it and possibly others. Keep only exact matches of the result.");
    m.def(
        "_model_versions", "mlflow_client, name: str",
        [](qv::Args& a) {
            py::list versions = versions_named(a["mlflow_client"], a["name"]);
            py::list newest_first;
            std::vector<std::pair<long long, py::object>> numbered;
            for (py::handle v : versions) numbered.emplace_back(py::int_(v.attr("version")).cast<long long>(),
                                                                py::reinterpret_borrow<py::object>(v));
            std::sort(numbered.begin(), numbered.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
            for (auto& [number, v] : numbered) newest_first.append(v);
            return newest_first;
        },
        "Every version of the registry entry of exactly that name, newest first.");
    m.def(
        "_zoo_versions", "mlflow_client, name: str, experiment_id: str",
        [](qv::Args& a) { return zoo_versions_named(a["mlflow_client"], a["name"], a["experiment_id"]); },
        "The versions of the registry entry of exactly that name that the zoo bound to the experiment\n"
        "`experiment_id` registered, in the store's order (by their zoo tag; a version registered before that\n"
        "tag by its entry's \"experiment_id\" tag or its run's experiment); an empty list for a name the store lacks.");
    m.def(
        "_runs_named", "mlflow_client, experiment_id: str, name: str",
        [](qv::Args& a) { return runs_named(a["mlflow_client"], a["experiment_id"], a["name"]); },
        "Every run of the experiment whose run name is exactly `name`, most recent first.");
}

}  // namespace

QV_MODULE(self_module.name) {
    define_imports(m);
    define_deletions(m);
    define_listings(m);
    define_model_listings(m);
    define_lookups(m);
}

}  // namespace quorvel::utils::registry
