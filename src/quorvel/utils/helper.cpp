// Small shared helpers: hashing of list and dict arguments, the per-instance
// method cache, exception-safe calls, docstring forwarding, the JSON encoder
// for numpy values and two tracking-store conveniences.
#include "prelude.hpp"

namespace quorvel::utils::helper {

namespace {

// Turns nested lists and dicts into hashable values, builds decorators around Python callables,
// and converts tracking-store and numpy values for display and JSON. One recursive routine does
// the hashing both for direct callers and for the list and dict subclasses handed out as cache
// keys. The decorators are nested closures: an outer call captures the options, the next receives
// the function, and any innermost closure runs when the decorated function is called. The method
// cache keeps its state on the instance it serves.
const char* const kModule = "quorvel.utils.helper";

// The result's type follows the input: a list or tuple gives a tuple of its elements' results,
// anything else an int. So [1, [2, 3]] gives (1, (2, 3)), the same as for the equivalent tuples. A
// leaf Python cannot hash, such as a set, raises TypeError.
py::object make_hash(py::handle param) {
    if (PyTuple_Check(param.ptr()) || PyList_Check(param.ptr())) {
        py::sequence seq = py::reinterpret_borrow<py::sequence>(param);
        py::tuple out(py::len(seq));
        std::size_t i = 0;
        for (py::handle e : seq) out[i++] = make_hash(e);
        return out;
    }
    if (PyDict_Check(param.ptr())) {
        // The values are overwritten with their hashes below, so the work is done on a deep copy
        // and the caller's dict stays as it was.
        py::object copy = py::reinterpret_borrow<py::object>(qv::import("copy")).attr("deepcopy")(param);
        py::list keys = py::list(copy);
        for (py::handle k : keys) copy[k] = make_hash(copy[k]);
        // Sorting by key makes the result independent of insertion order: {"a": 1, "b": 2} and
        // {"b": 2, "a": 1} feed the frozenset the same sequence. Keys that cannot be ordered
        // against each other, such as 1 and "a", raise TypeError here.
        py::object pairs = qv::import("builtins").attr("sorted")(copy.attr("items")());
        py::tuple frozen = py::tuple(qv::import("builtins").attr("frozenset")(pairs));
        return py::int_(py::hash(frozen));
    }
    return py::int_(py::hash(param));
}

py::object function(const char* name, std::string qualname, const char* params, qv::Body body) {
    return qv::make_function({name, std::move(qualname), kModule, params, nullptr, {}}, std::move(body));
}

// The List and Dict classes that hash_list_dict makes on every call.
std::pair<py::object, py::object> hashable_classes() {
    qv::ClassBuilder list_cls(kModule, "List", py::make_tuple(qv::import("builtins").attr("list")));
    // Python's list is unhashable, so the subclass supplies the hash. make_hash returns a tuple
    // for a list, which needs one more hash to become the int __hash__ must return; the Dict
    // version below already gets an int.
    list_cls.method("__hash__", "self", [](qv::Args& a) { return py::int_(py::hash(make_hash(a.self()))); });
    py::object List = list_cls.build();
    List.attr("__qualname__") = "hash_list_dict.<locals>.List";
    qv::ClassBuilder dict_cls(kModule, "Dict", py::make_tuple(qv::import("builtins").attr("dict")));
    dict_cls.method("__hash__", "self", [](qv::Args& a) { return make_hash(a.self()); });
    py::object Dict = dict_cls.build();
    Dict.attr("__qualname__") = "hash_list_dict.<locals>.Dict";
    return {List, Dict};
}

}  // namespace

QV_MODULE("quorvel.utils.helper") {
    m.set("copy", py::reinterpret_borrow<py::object>(qv::import("copy")));
    m.set("json", py::reinterpret_borrow<py::object>(qv::import("json")));
    py::handle functools = qv::import("functools");
    m.set("lru_cache", functools.attr("lru_cache"));
    m.set("wraps", functools.attr("wraps"));
    m.set("np", py::reinterpret_borrow<py::object>(qv::import("numpy")));

    m.def("make_hash", "param", [](qv::Args& a) { return make_hash(a["param"]); });

    // The result is a new top-level container, while nested values are shared with the argument.
    // Equality is still that of list or dict, so equal arguments from separate calls match as
    // cache keys although their classes differ. Other values come back unchanged.
    m.def("hash_list_dict", "param", [](qv::Args& a) {
        auto [List, Dict] = hashable_classes();
        py::object param = a["param"];
        if (PyList_Check(param.ptr())) param = List(param);
        if (PyDict_Check(param.ptr())) param = Dict(param);
        return param;
    });

    m.def("add_docs", "docs", [](qv::Args& a) {
        py::object docs = a["docs"];
        return function("wrapper", "add_docs.<locals>.wrapper", "func", [docs](qv::Args& w) {
            py::object func = w["func"];
            py::object old = func.attr("__doc__");
            // The new text goes in front of the existing docstring, with no separator added. The
            // function itself is modified and returned, not wrapped.
            func.attr("__doc__") = old.is_none() ? docs : docs + old;
            return func;
        });
    });

    m.def("safe_execute", "value", [](qv::Args& a) {
        py::object value = a["value"];
        return function("decorate", "safe_execute.<locals>.decorate", "func", [value](qv::Args& d) {
            py::object func = d["func"];
            return function("applicator", "safe_execute.<locals>.decorate.<locals>.applicator", "*args, **kwargs",
                            [func, value](qv::Args& c) -> py::object {
                                try {
                                    return func(*c["args"], **c["kwargs"]);
                                } catch (py::error_already_set& e) {
                                    // KeyboardInterrupt and SystemExit do not derive from
                                    // Exception, so they still reach the caller instead of being
                                    // turned into the fallback.
                                    if (!e.matches(PyExc_Exception)) throw;
                                    // Each failure returns the same captured object, so a caller
                                    // that mutates a list or dict fallback changes it for later
                                    // failures too.
                                    return value;
                                }
                            });
        });
    });

    m.def("qv_lru_cache", "*cargs, **ckwargs", [](qv::Args& a) {
        py::object cargs = a["cargs"], ckwargs = a["ckwargs"];
        return function(
            "cache_decorator", "qv_lru_cache.<locals>.cache_decorator", "func", [cargs, ckwargs](qv::Args& d) {
                py::object func = d["func"];
                py::object factory = function(
                    "cache_factory", "qv_lru_cache.<locals>.cache_decorator.<locals>.cache_factory",
                    "self, *args, **kwargs", [cargs, ckwargs, func](qv::Args& c) -> py::object {
                        py::object self = c.self();
                        py::object lru = py::reinterpret_borrow<py::object>(qv::import("functools")).attr("lru_cache");
                        py::object cached = lru(*cargs, **ckwargs)(func);
                        // Binding makes self the first argument of the cached function and so part
                        // of every cache key; the instance must therefore be hashable.
                        py::object bound = cached.attr("__get__")(self, py::type::handle_of(self));
                        // Storing the bound cache under the method's own name makes later lookups
                        // on the instance find it before the class's factory. The instance must
                        // accept new attributes, and the method must be reachable under func's
                        // __name__, or each call would build a new cache.
                        py::setattr(self, func.attr("__name__"), bound);
                        return bound(*c["args"], **c["kwargs"]);
                    });
                // functools.wraps without __annotations__, which a native
                // function computes from its own parameter list.
                py::object functools = py::reinterpret_borrow<py::object>(qv::import("functools"));
                return functools.attr("wraps")(
                    func, "assigned"_a = py::make_tuple("__module__", "__name__", "__qualname__", "__doc__"))(factory);
            });
    });

    m.def("convert_timestamp_to_datetime", "timestamp", [](qv::Args& a) {
        py::object datetime = qv::import_from("datetime", "datetime");
        // The input is in milliseconds: 1500 becomes 1.5 seconds, shown as second 01 because the
        // format drops fractions. fromtimestamp without a zone gives local time.
        py::object seconds = a["timestamp"] / py::float_(1000.0);
        return datetime.attr("fromtimestamp")(seconds).attr("strftime")("%Y-%m-%d %H:%M:%S");
    });

    m.def("clear_mlflow_run_system_tag", "run", [](qv::Args& a) {
        py::object run = a["run"];
        // Changes the tags mapping held by the run object in memory and returns that mapping;
        // nothing is sent to the tracking store.
        run.attr("data").attr("tags").attr("pop")("mlflow.runName");
        return run.attr("data").attr("tags");
    });

    py::object JSONEncoder = qv::import("json").attr("JSONEncoder");
    auto enc = m.cls("NumpyEncoder", py::make_tuple(JSONEncoder), " Special json encoder for numpy types ");
    // json calls this only for objects it cannot encode itself. Arrays become nested lists of
    // Python values, and a callable, classes included, becomes text such as "<function f>".
    enc.method("default", "self, obj", [JSONEncoder](qv::Args& a) -> py::object {
        py::object np = py::reinterpret_borrow<py::object>(qv::import("numpy"));
        py::object obj = a["obj"];
        if (py::isinstance(obj, np.attr("integer"))) return py::int_(obj);
        if (py::isinstance(obj, np.attr("floating"))) return py::float_(obj);
        if (py::isinstance(obj, np.attr("ndarray"))) return obj.attr("tolist")();
        if (PyCallable_Check(obj.ptr()))
            return py::str("<function ") + py::str(qv::import("builtins").attr("format")(obj.attr("__name__"))) +
                   py::str(">");
        // The base method raises TypeError, so unsupported types fail instead of being written
        // wrongly.
        return JSONEncoder.attr("default")(a.self(), obj);
    });
    enc.build(m);
}

}  // namespace quorvel::utils::helper
