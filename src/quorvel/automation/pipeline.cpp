// Pipeline: user steps recorded as a graph of named nodes, checked for
// missing parents, self-parents and cycles, run parents first, and the data
// sets, models and test results the steps return registered on request.
// Node and Parameter are dataclasses of this module.
#include "prelude.hpp"

namespace quorvel::automation::pipeline {

constexpr qv::ThisModule self_module{"quorvel.automation.pipeline"};

namespace {

using qv::contains;
using qv::truthy;

constexpr const char* kCycleMessage =
    "Found cycle in the piepline. Please make sure your pipeline does not contain cycle.";  // kept as documented

std::string text(py::handle obj) { return py::str(obj).cast<std::string>(); }

py::object builtins() { return py::reinterpret_borrow<py::object>(qv::import("builtins")); }

// ---- records ----

// A dataclass of this module built by `dataclasses.make_dataclass`, so it has
// the generated __init__, __repr__ and field equality, and pickles by name.
// `fields` holds (name, annotation) or (name, annotation, Field) tuples.
py::object make_record(const char* name, py::list fields, const char* doc) {
    py::object dataclasses = py::reinterpret_borrow<py::object>(qv::import("dataclasses"));
    py::dict namespace_;
    namespace_["__doc__"] = doc;
    py::object record = dataclasses.attr("make_dataclass")(name, fields, "namespace"_a = namespace_);
    // Python 3.12 on names the module from the calling Python frame, which a
    // call from here does not have: the class is set to this module's after.
    record.attr("__module__") = py::str(self_module.name);
    return record;
}

py::tuple field(const char* name, const char* annotation) { return py::make_tuple(name, annotation); }

py::tuple field(const char* name, const char* annotation, py::object default_value) {
    py::object dataclasses = py::reinterpret_borrow<py::object>(qv::import("dataclasses"));
    return py::make_tuple(name, annotation, dataclasses.attr("field")("default"_a = default_value));
}

void define_records(qv::Module& m) {
    py::list parameter;
    parameter.append(field("name", "str"));
    parameter.append(field("description", "str"));
    parameter.append(field("value", "Union[list, dict]"));
    m.set("Parameter", make_record("Parameter", parameter, "A named value with its description."));

    py::list node;
    node.append(field("name", "str"));
    node.append(field("func", "Callable"));
    node.append(field("parent", "Optional[Union[str, List[str]]]", py::none()));
    node.append(field("func_inputs", "Optional[Dict[str, Any]]", py::none()));
    node.append(field("func_outputs", "Optional[List[Any]]", py::none()));
    node.append(field("status", "str", py::str("pending")));
    node.append(field("save_data", "bool", py::bool_(false)));
    node.append(field("save_model", "bool", py::bool_(false)));
    node.append(field("save_testsuite", "bool", py::bool_(false)));
    node.append(field("title", "Optional[str]", py::none()));
    m.set("Node", make_record("Node", node,
                              "One pipeline step: its callable, parents, keyword inputs, outputs and save flags."));
}

// ---- parents ----

// The parent names of a step: none for None, "" or []; the one name of a
// text; the elements of a list or a tuple in order. add_step refuses any
// other kind, so every recorded parent is one of these.
std::vector<py::object> parent_names(py::handle parent) {
    std::vector<py::object> names;
    if (parent.is_none()) return names;
    if (py::isinstance<py::str>(parent)) {
        if (py::len(parent) > 0) names.push_back(py::reinterpret_borrow<py::object>(parent));
        return names;
    }
    for (py::handle element : parent) names.push_back(py::reinterpret_borrow<py::object>(element));
    return names;
}

void check_parent_kind(py::handle parent) {
    if (parent.is_none() || py::isinstance<py::str>(parent) || py::isinstance<py::list>(parent) ||
        py::isinstance<py::tuple>(parent))
        return;
    qv::raise(PyExc_TypeError, "add_step: parent must be None, the name of one step or a list of step names; got " +
                                   qv::type_name(parent) + " " + text(py::repr(parent)) +
                                   ". Pass the parent step's name, or a list of names.");
}

void verify_parent_node(py::handle self, py::handle parent) {
    if (contains(self.attr("_adj"), parent)) return;
    qv::raise(PyExc_RuntimeError, "Could not find parent step '" + text(parent) + "'. Please add parent step first.");
}

// ---- construction ----

void init(py::handle self, py::object name, py::object save) {
    self.attr("name") = name;
    self.attr("save") = save;
    self.attr("_params") = py::dict();
    self.attr("_nodes") = py::dict();
    self.attr("_adj") = py::dict();
    self.attr("_stack") = py::list();
}

// Records the step, keeps the child list of a name added before (a child
// linked under it would otherwise run before the re-added parent), and links
// the record under each parent; the first missing parent ends the call with
// the links made before it in place.
void add_step(qv::Args& a) {
    py::object self = a.self(), name = a["name"], parent = a["parent"];
    check_parent_kind(parent);
    py::object node = self_module().attr("Node")(
        "name"_a = name, "func"_a = a["func"], "parent"_a = parent, "func_inputs"_a = a["func_inputs"],
        "save_data"_a = a["save_data"], "save_model"_a = a["save_model"], "save_testsuite"_a = a["save_testsuite"],
        "title"_a = a["title"]);
    self.attr("_nodes")[name] = node;
    py::object adj = self.attr("_adj");
    if (!contains(adj, name)) adj[name] = py::list();
    for (const py::object& p : parent_names(parent)) {
        self.attr("_verify_parent_node")(p);
        adj[p].attr("append")(node);
    }
}

// ---- graph check and order ----

// True when every step is reached from the steps without parents by passes
// over the steps in insertion order, and no step names itself as a parent.
bool verify_dag(py::handle self) {
    py::dict nodes = self.attr("_nodes");
    py::set visited;
    std::optional<py::set> prev_visited;
    while (!prev_visited || !prev_visited->equal(visited)) {
        prev_visited = py::set(builtins().attr("set")(visited));
        for (auto [name, node] : nodes) {
            if (contains(visited, name)) continue;
            std::vector<py::object> parents = parent_names(node.attr("parent"));
            bool all_visited = true;
            for (const py::object& p : parents) {
                if (qv::equals(p, node.attr("name"))) return false;
                if (!contains(visited, p)) all_visited = false;
            }
            if (all_visited) visited.add(name);
        }
    }
    for (auto item : nodes)
        if (!contains(visited, item.first)) return false;
    return true;
}

// The depth-first walk from `v`, children from the last linked to the
// first, each name appended to `_stack` after every name below it. It keeps
// its own stack of frames, so a long chain of steps cannot exhaust the
// native stack; the order is that of the recursive walk.
void topological_sort_util(py::handle self, py::object v, py::set visited) {
    struct Frame {
        py::object name;
        py::list children;
        Py_ssize_t next;  // index of the next child to look at, counting down
    };
    py::dict adj = self.attr("_adj");
    py::list stack = self.attr("_stack");
    auto open = [&](py::object name) {
        visited.add(name);
        py::list children = adj[name];
        return Frame{name, children, static_cast<Py_ssize_t>(py::len(children)) - 1};
    };
    std::vector<Frame> frames;
    frames.push_back(open(std::move(v)));
    while (!frames.empty()) {
        Frame& top = frames.back();
        if (top.next < 0) {
            stack.append(top.name);
            frames.pop_back();
            continue;
        }
        py::object child = top.children[static_cast<std::size_t>(top.next--)].attr("name");
        if (!contains(visited, child)) frames.push_back(open(child));
    }
}

void topological_sort(py::handle self) {
    py::set visited;
    for (auto item : py::dict(self.attr("_adj")))
        if (!contains(visited, item.first))
            self.attr("_topologicalSortUtil")(item.first, visited);
}

// ---- run ----

// The outputs of a step's parents, concatenated in parent order; a parent
// whose outputs are no list fails with the host's TypeError.
py::list gathered_arguments(py::handle self, py::handle node) {
    py::dict nodes = self.attr("_nodes");
    py::object args = py::list();
    for (const py::object& p : parent_names(node.attr("parent"))) {
        py::object outputs = nodes[p].attr("func_outputs");
        args = args + outputs;
    }
    return py::list(args);
}

py::object call_step(py::handle node, const py::list& args) {
    py::object func = node.attr("func"), inputs = node.attr("func_inputs");
    py::dict keywords;
    if (!inputs.is_none()) {
        if (!PyDict_Check(inputs.ptr()) && !py::hasattr(inputs, "keys"))
            qv::raise(PyExc_TypeError, text(py::repr(func)) + " argument after ** must be a mapping, not " +
                                           qv::type_name(inputs));
        if (PyDict_Update(keywords.ptr(), inputs.ptr()) < 0) throw py::error_already_set();
    }
    return qv::steal_checked(PyObject_Call(func.ptr(), py::tuple(args).ptr(), keywords.ptr()));
}

py::list as_outputs(py::object returned) {
    py::list outputs;
    if (py::isinstance<py::tuple>(returned)) {
        for (py::handle element : returned) outputs.append(element);
    } else {
        outputs.append(returned);
    }
    return outputs;
}

std::string joined(py::handle self, const char* suffix) { return text(self.attr("name")) + suffix; }

// The name a test result is registered under: its key while that name is
// free, else the key, "_v" and the first number from 2 upward whose name is
// free (the key itself stands for version 1). Only whole names count, so
// other tests whose names merely begin with the key take no number.
py::str test_register_name(py::handle key, const py::list& names) {
    if (!contains(names, key)) return py::str(key);
    const std::string prefix = text(key) + "_v";
    long version = 2;
    while (contains(names, py::str(prefix + std::to_string(version)))) ++version;
    return py::str(prefix + std::to_string(version));
}

void handle_dataset(py::handle self, py::handle node, py::handle dataset) {
    self.attr("ds") = dataset;
    if (truthy(node.attr("save_data")))
        dataset.attr("register")("name"_a = self.attr("name"), "override"_a = true);
}

void handle_model(py::handle self, py::handle node, py::handle model) {
    py::object zoo = qv::import_from("quorvel.models.local_model_zoo", "LocalModelZoo")(
        "dataset"_a = self.attr("ds"), "experiment_name"_a = joined(self, "-Models"));
    self.attr("model_zoo") = zoo;
    zoo.attr("add_model")(model);
    if (truthy(node.attr("save_model"))) zoo.attr("register")("name"_a = model.attr("name"));
}

void handle_result(py::handle self, py::handle node, py::handle result) {
    py::object suite =
        qv::import_from("quorvel.testsuite.local_testsuite", "LocalTestSuite")("name"_a = joined(self, "-TestSuite"));
    py::list names = suite.attr("list_registered_tests")()[py::str("Name")].attr("tolist")();
    if (!truthy(node.attr("save_testsuite"))) return;
    suite.attr("register")("name"_a = test_register_name(result.attr("key"), names), "test_result"_a = result);
}

void handle_outputs(py::handle self, py::handle node) {
    py::object dataset_type = qv::import_from("quorvel.data.local_dataset", "LocalDataSet");
    py::object model_type = qv::import_from("quorvel.models.base", "ModelBase");
    py::object result_type = qv::import_from("quorvel.utils.results", "ValidationResult");
    for (py::handle output : py::list(node.attr("func_outputs"))) {
        if (py::isinstance(output, dataset_type))
            handle_dataset(self, node, output);
        else if (py::isinstance(output, model_type))
            handle_model(self, node, output);
        else if (py::isinstance(output, result_type))
            handle_result(self, node, output);
    }
}

void execute_step(py::handle self, py::object name) {
    py::object node = py::dict(self.attr("_nodes"))[name];
    py::print(py::str("Executing step: ") + py::str(name), "flush"_a = true);
    py::list args = gathered_arguments(self, node);
    node.attr("func_outputs") = as_outputs(call_step(node, args));
    handle_outputs(self, node);
}

// Runs every step once, parents first. `_stack` is emptied before the
// order is laid down, so the names a failed run left are not run twice.
void run(py::handle self) {
    self.attr("ds") = py::none();
    self.attr("model_zoo") = py::none();
    self.attr("test_result_run_id") = py::none();
    if (!truthy(self.attr("_verify_dag")())) qv::raise(PyExc_RuntimeError, kCycleMessage);
    self.attr("_stack").attr("clear")();
    self.attr("_topologicalSort")();
    while (py::len(self.attr("_stack")) > 0) execute_step(self, self.attr("_stack").attr("pop")());
}

void define_pipeline(qv::Module& m) {
    auto cls = m.cls("Pipeline", py::tuple(),
                     "A graph of user steps, run parents first, registering the data sets, models and test "
                     "results its steps return when they ask for it.");
    cls.method("__init__", "self, name: str = 'quorvel-pipeline', save: bool = False",
               [](qv::Args& a) { init(a.self(), a["name"], a["save"]); });
    cls.method("add_step",
               "self, name: str, func: Callable, func_inputs: Dict[str, Any] = None, parent: Sequence[str] = None, "
               "save_data: bool = False, save_model: bool = False, save_testsuite: bool = False, "
               "title: str = None -> None",
               add_step,
               "Add a step under its parents (None, one step name or a list of names, each added before). "
               "Raises RuntimeError for a parent that has not been added.");
    cls.method("_verify_parent_node", "self, parent",
               [](qv::Args& a) { verify_parent_node(a.self(), a["parent"]); });
    cls.method("_topologicalSortUtil", "self, v, visited",
               [](qv::Args& a) { topological_sort_util(a.self(), a["v"], a["visited"]); });
    cls.method("_topologicalSort", "self", [](qv::Args& a) { topological_sort(a.self()); });
    cls.method("run", "self -> None", [](qv::Args& a) { run(a.self()); },
               "Run every step once, parents first, feeding each the outputs of its parents and its keyword "
               "inputs, and register what the steps ask to save. Raises RuntimeError for a cycle.");
    cls.method("_verify_dag", "self -> bool", [](qv::Args& a) { return verify_dag(a.self()); });
    cls.build(m);
}

}  // namespace

QV_MODULE(self_module.name) {
    define_records(m);
    define_pipeline(m);
}

}  // namespace quorvel::automation::pipeline
