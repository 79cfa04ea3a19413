// Explainer: the explain front of the test suite. Bound to one data set and
// one model, each of its six methods builds that method's explainer on them
// (by position, data set first), runs it with every parameter by name and
// returns its result unchanged, memoised per Explainer object and method.
//
// The memo is qv_lru_cache (unbounded) over each method, so its key is the
// call as made: positional values, then keywords in the order given, equal
// values (5000, 5000.0) meeting one entry and other forms of the same call
// keeping entries of their own. The explainer classes are names of this
// module resolved when looked up (its __getattr__), so start-up imports
// none of them and a test may replace one here.
#include "prelude.hpp"
#include "runtime/keyword_calls.hpp"

namespace quorvel::testsuite::explain::base {

constexpr qv::ThisModule self_module{"quorvel.testsuite.explain.base"};

namespace {

namespace keyword_calls = qv::keyword_calls;

struct Method {
    const char* name;
    const char* params;  // after self; the very parameters of the explainer's run
    const char* cls;
    const char* module;
    // A list `features` is made hashable (hash_list_dict) before the memo
    // key is formed.
    bool hashable_features = false;
};

#define QV_EXPLAIN "quorvel.testsuite.explain."
// In definition order.
const Method kMethods[] = {
    {"explain_pfi", "dataset: str = 'test', sample_size: int = 5000, n_repeats: int = 10, random_state: int = 0",
     "PFIExplainer", QV_EXPLAIN "pfi"},
    {"explain_hstatistic",
     "features: Union[Tuple, List] = None, dataset: str = 'test', sample_size: int = 5000, "
     "percentiles: Tuple = (0, 1), grid_resolution: int = 10, response_method: str = 'auto', random_state: int = 0",
     "HStatistics", QV_EXPLAIN "hstatistic", true},
    {"explain_pdp",
     "features: Union[str, Tuple[str]] = None, dataset: str = 'test', sample_size: int = 5000, "
     "percentiles: Tuple = (0, 1), grid_resolution: int = 20, response_method: str = 'auto', random_state: int = 0",
     "PDPExplainer", QV_EXPLAIN "pdp"},
    {"explain_ale",
     "features: Union[str, Tuple[str]] = None, dataset: str = 'test', sample_size: int = 5000, "
     "grid_resolution: int = 20, response_method: str = 'auto', random_state: int = 0",
     "ALEExplainer", QV_EXPLAIN "ale"},
    {"explain_lime", "dataset: str = 'test', sample_index: int = 0, centered: bool = True, random_state: int = 0",
     "LIMEExplainer", QV_EXPLAIN "lime"},
    {"explain_shap",
     "dataset: str = 'test', sample_index: int = 0, baseline_dataset: str = 'train', "
     "baseline_sample_index: int = None, baseline_sample_size: int = 500, random_state: int = 0",
     "SHAPExplainer", QV_EXPLAIN "shap"},
};
#undef QV_EXPLAIN

const char* const kClassDoc =
    "The model-agnostic explanations of one model on one data set.\n\n"
    "Each explain_ method builds its explainer on the data set and the model, runs it with every\n"
    "argument by name and returns its ValidationResult. Results are memoised per Explainer and method,\n"
    "keyed by the call as made (positional values, then keywords in the order given): an equal call\n"
    "returns the very result stored, without a prediction; a call that fails stores nothing.\n\n"
    "Parameters\n----------\n"
    "dataset : DataSet\n    The data set whose splits are explained.\n"
    "model : model\n    The fitted model to explain.";

std::string method_doc(const Method& row) {
    std::string doc = std::string("Builds ") + row.cls + " (" + row.module +
                      ") on this Explainer's data set and model, runs it with every argument by name and returns "
                      "its ValidationResult; see its run for the arguments: (" +
                      row.params +
                      ").\n\nEqual calls in the same form return the stored result; every argument must be "
                      "hashable";
    return doc + (row.hashable_features ? " (a list of features is made hashable here)." : " (a tuple, not a list).");
}

// The undecorated method: the explainer built on the stored data set and
// model, run with every parameter by name.
py::object forwarding_method(const Method& row, const std::string& dataset, const std::string& model,
                             const char* name) {
    const std::string params = std::string("self, ") + row.params;
    auto names = keyword_calls::parameter_names(params.c_str());
    return qv::make_function(
        {name, std::string("Explainer.") + name, self_module.name, params, nullptr, {}},
        [row, names, dataset, model](qv::Args& a) -> py::object {
            py::object self = a.self();
            py::object explainer = self_module().attr(row.cls)(py::getattr(self, dataset.c_str()),
                                                                py::getattr(self, model.c_str()));
            return qv::call_kw(explainer.attr("run"), keyword_calls::keywords(a, names));
        });
}

py::object memoised(py::object method) {
    return qv::import_from("quorvel.utils.helper", "qv_lru_cache")("maxsize"_a = py::none())(method);
}

// explain_hstatistic: `features` (first positional value, or the keyword)
// made hashable, then the memoised method under `memo_name`, which keeps
// the memo on the object under that name. The call keeps its form.
py::object hashing_front(const Method& row, const std::string& memo_name) {
    return qv::make_function(
        {row.name, std::string("Explainer.") + row.name, self_module.name, "self, *args, **kwargs", nullptr, {}},
        [memo_name](qv::Args& a) -> py::object {
            py::object hashable = qv::import_from("quorvel.utils.helper", "hash_list_dict");
            py::list args(a["args"]);
            py::dict kwargs = qv::dict_copy(a["kwargs"]);
            if (!args.empty()) args[0] = hashable(args[0]);
            if (kwargs.contains("features")) kwargs["features"] = hashable(kwargs["features"]);
            py::object memo = a.self().attr(memo_name.c_str());
            return qv::steal_checked(PyObject_Call(memo.ptr(), py::tuple(args).ptr(), kwargs.ptr()));
        });
}

void add_method(qv::ClassBuilder& cls, const Method& row, const std::string& dataset, const std::string& model) {
    const std::string doc = method_doc(row);
    if (!row.hashable_features) {
        py::object method = memoised(forwarding_method(row, dataset, model, row.name));
        method.attr("__doc__") = py::str(doc);
        cls.attr(row.name, method);
        return;
    }
    const std::string memo_name = std::string("_memo_") + row.name;
    py::object method = memoised(forwarding_method(row, dataset, model, memo_name.c_str()));
    py::object front = hashing_front(row, memo_name);
    front.attr("__doc__") = py::str(doc);
    cls.attr(row.name, front);
    cls.attr(memo_name.c_str(), method);
}

void build_explainer(qv::Module& m) {
    auto cls = m.cls("Explainer", py::tuple(), kClassDoc);
    const std::string dataset = cls.priv("__dataset"), model = cls.priv("__model");
    // Neither argument is checked: an unsuitable one shows when a method runs.
    cls.method("__init__", "self, dataset: LocalDataSet, model: ModelBase", [dataset, model](qv::Args& a) {
        py::setattr(a.self(), dataset.c_str(), a["dataset"]);
        py::setattr(a.self(), model.c_str(), a["model"]);
    });
    for (const Method& row : kMethods) add_method(cls, row, dataset, model);
    cls.build(m);
}

// The explainer classes, each from its own module, looked up anew on every
// access.
py::object late_name(qv::Args& a) {
    py::object name = a["name"];
    for (const Method& row : kMethods)
        if (qv::equals(name, row.cls)) return qv::import_from(row.module, row.cls);
    qv::raise(PyExc_AttributeError,
              "module '" + std::string(self_module.name) + "' has no attribute " + py::repr(name).cast<std::string>());
}

}  // namespace

QV_MODULE(self_module.name) {
    build_explainer(m);
    m.def("__getattr__", "name", late_name);
}

}  // namespace quorvel::testsuite::explain::base
