// Interpreter: the interpretation front of the test suite. It asks the model
// for its interpreter once (the model's interpret(dataset)) and forwards each
// of its eighteen query operations, every argument by name, to one operation
// of that interpreter; each answer is memoised per Interpreter object,
// operation and argument set.
#include "prelude.hpp"
#include "runtime/param_list.hpp"

#include <string>
#include <vector>

namespace quorvel::testsuite::interpret::base {

namespace {

constexpr const char* kModule = "quorvel.testsuite.interpret.base";

// One query operation: its parameters after self and the interpreter
// operation it calls.
struct Query {
    const char* name;
    const char* params;
    const char* target;
};

// In definition order.
const Query kQueries[] = {
    {"get_main_effects", "", "get_main_effects"},
    {"get_interactions", "", "get_interactions"},
    {"interpret_effects", "features: Union[str, Tuple] = None, dataset: str = 'test', grid_size: int = 100",
     "run_effects"},
    {"interpret_ei", "dataset: str = 'test'", "run_ei"},
    {"interpret_local_ei", "dataset: str = 'test', sample_index: int = 0", "run_local_ei"},
    {"interpret_fi", "dataset: str = 'test'", "run_fi"},
    {"interpret_local_fi", "dataset: str = 'test', sample_index: int = 0, centered: bool = True", "run_local_fi"},
    {"interpret_local_linear_fi", "dataset: str = 'test', sample_index: int = 0, centered: bool = True",
     "run_local_linear_fi"},
    {"interpret_coef", "features: Union[str, Tuple[str]] = None", "run_coef"},
    {"interpret_global_tree", "", "run_global_tree"},
    {"interpret_local_tree", "dataset: str = 'test', sample_index: int = 0", "run_local_tree"},
    {"interpret_llm_summary", "dataset: str = 'test'", "run_llm_summary"},
    {"interpret_llm_pc", "dataset: str = 'test'", "run_llm_pc"},
    {"interpret_llm_profile", "feature: str = None, dataset: str = 'test'", "run_llm_profile"},
    {"interpret_llm_violin", "dataset: str = 'test'", "run_llm_violin"},
    {"interpret_local_moe_weights", "dataset: str = 'test', sample_index: int = 0", "run_local_moe_weights"},
    {"interpret_effects_moe_average",
     "features: Union[str, Tuple], dataset: str = 'test', grid_size: int = 100, sample_size: int = 5000, "
     "random_state: int = 0",
     "run_effects_moe_average"},
    {"interpret_moe_cluster_analysis", "dataset: str = 'test', metric: str = None", "run_cluster_analysis"},
};

struct Fields {
    std::string dataset, model, interpreted, interpreter;
};

std::vector<std::string> parameter_names(const Query& q) {
    std::vector<std::string> names;
    for (const auto& p : qv::sig::parse(q.params).params) names.push_back(p.name);
    return names;
}

// The model's interpret operation. A model without one fails with the
// lookup's own kind, an AttributeError (as specified: not ModelNotSupported),
// whose message names the model and the way out; the lookup is its cause.
py::object interpret_of(py::handle model) {
    try {
        return model.attr("interpret");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        py::object name = py::getattr(model, "name", py::none());
        const std::string called = name.is_none() ? "" : "'" + py::str(name).cast<std::string>() + "' ";
        qv::raise_from(e, PyExc_AttributeError,
                       "the model " + called + "(" + qv::type_name(model) +
                           ") offers no interpret operation, so it has no interpretation views; the explain_ "
                           "methods work with any model.");
    }
}

// Asks the model for its interpreter unless that was done. A failure (no
// interpret operation, or interpret raising) passes to the caller and
// leaves the object not interpreted, so the next call asks again.
void obtain(py::handle self, const Fields& f) {
    if (qv::truthy(py::getattr(self, f.interpreted.c_str()))) return;
    py::object interpreter = interpret_of(py::getattr(self, f.model.c_str()))(py::getattr(self, f.dataset.c_str()));
    py::setattr(self, f.interpreter.c_str(), interpreter);
    py::setattr(self, f.interpreted.c_str(), py::bool_(true));
}

std::string query_doc(const Query& q) {
    return std::string("Forwards to the interpreter's ") + q.target +
           " with every argument by name (the defaults shown here included) and returns its result unchanged.\n\n"
           "The model's interpreter is obtained on the first call (model.interpret(dataset)) and kept. An "
           "interpreter without " +
           q.target +
           " raises ModelNotSupported. Equal calls made the same way return the same stored result; a call that "
           "fails stores nothing; every argument must be hashable (a tuple, not a list).";
}

// The query operation itself (before memoising): the arguments by name, the
// interpreter, its operation, the call.
py::object query_function(const Query& q, const Fields& f) {
    const std::string params = std::string("self") + (*q.params ? ", " : "") + q.params;
    const std::string doc = query_doc(q);
    py::object function = qv::make_function(
        {q.name, std::string("Interpreter.") + q.name, kModule, params, nullptr, {}},
        [q, f, names = parameter_names(q)](qv::Args& a) -> py::object {
            py::object self = a.self();
            py::dict kw;
            for (const auto& name : names) kw[py::str(name)] = a[name];
            obtain(self, f);
            py::object interpreter = py::getattr(self, f.interpreter.c_str());
            if (!py::hasattr(interpreter, q.target))
                qv::raise(qv::import_from("quorvel.exceptions", "ModelNotSupported"),
                          "Model does not support this function");
            return qv::call_kw(interpreter.attr(q.target), kw);
        });
    function.attr("__doc__") = py::str(doc);
    return function;
}

// qv_lru_cache (unbounded) around the query: the first call on an object
// keeps that object's cache on it under the operation's name, keyed by the
// arguments exactly as passed.
py::object memoised(const Query& q, const Fields& f) {
    py::object lru = qv::import_from("quorvel.utils.helper", "qv_lru_cache");
    return lru("maxsize"_a = py::none())(query_function(q, f));
}

void build_interpreter(qv::Module& m) {
    auto cls = m.cls("Interpreter", py::tuple(),
                     "The interpretation front of one data set and one model: obtains the model's interpreter once "
                     "and forwards each query to it, memoising every answer per argument set.");
    Fields f{cls.priv("__dataset"), cls.priv("__model"), cls.priv("__interpreted"), cls.priv("__interpreter")};
    cls.method("__init__", "self, dataset: LocalDataSet, model: ModelBase", [f](qv::Args& a) {
        py::object self = a.self();
        py::setattr(self, f.dataset.c_str(), a["dataset"]);
        py::setattr(self, f.model.c_str(), a["model"]);
        py::setattr(self, f.interpreted.c_str(), py::bool_(false));
        py::setattr(self, f.interpreter.c_str(), py::none());
    });
    cls.method(
        cls.priv("__interpret").c_str(), "self", [f](qv::Args& a) { obtain(a.self(), f); },
        "Obtain the model's interpreter unless it has been obtained.");
    cls.method(
        "interpret", "self", [f](qv::Args& a) { obtain(a.self(), f); }, "Interpret model manually");
    for (const Query& q : kQueries) cls.attr(q.name, memoised(q, f));
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.testsuite.interpret.base") { build_interpreter(m); }

}  // namespace quorvel::testsuite::interpret::base
