// The operations of the test suite's runners (the Diagnoser, the Comparer):
// each builds one test on the runner's data set and model (or model list),
// runs it with every argument by name and returns its result, memoised per
// runner object and operation unless the operation says otherwise.
//
// A test's class is looked up by dotted name when its operation runs (the
// rule for modules built later): an operation whose test is not in the
// build fails with that module's ModuleNotFoundError.
#pragma once

#include "prelude.hpp"
#include "runtime/param_list.hpp"

namespace quorvel::testsuite::runner_ops {

// One operation: its parameters after self (so also its memo key), the
// test it builds and runs, and whether its results are memoised.
struct Operation {
    const char* name;
    const char* params;
    const char* module;
    const char* cls;
    bool memoised = true;
};

// The runner class: its name (for messages and qualified names), its
// module, and its two private fields, mangled.
struct Runner {
    std::string cls, module;
    std::string dataset, model;
};

// The named parameters of an operation, in order, and the one gathering
// extra keywords (empty when there is none).
struct Plan {
    std::vector<std::string> names;
    std::string extra;
};

inline Plan plan_of(const Operation& op) {
    Plan plan;
    for (const auto& p : qv::sig::parse(op.params).params) {
        if (p.kind == qv::sig::ParamKind::VarKeyword)
            plan.extra = p.name;
        else
            plan.names.push_back(p.name);
    }
    return plan;
}

// The arguments of one call by name: every declared parameter in order
// (given or default), then each extra keyword in the order given. This is
// also the memo key, so a call by position, by name or with a default
// written out shares its entry with the equivalent call.
inline py::dict arguments_of(qv::Args& a, const Plan& plan) {
    py::dict kw;
    for (const auto& name : plan.names) kw[py::str(name)] = a[name];
    if (!plan.extra.empty())
        for (auto entry : py::reinterpret_borrow<py::dict>(a[plan.extra])) kw[entry.first] = entry.second;
    return kw;
}

// Every argument keys the memo, so each must hash. A list or a mapping is
// refused with a TypeError naming it, before any test is built.
inline void require_hashable(const Runner& r, const Operation& op, const py::dict& kw) {
    for (auto entry : kw) {
        try {
            py::hash(entry.second);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_TypeError)) throw;
            qv::raise_from(e, PyExc_TypeError,
                           r.cls + "." + op.name + ": " + py::str(entry.first).cast<std::string>() + "=" +
                               py::repr(entry.second).cast<std::string>() + " (a " + qv::type_name(entry.second) +
                               ") cannot key the memo of results; pass a tuple for a list, or pass the value through "
                               "hash_list_dict of quorvel.utils.helper (the TestSuite does so itself).");
        }
    }
}

// Builds the operation's test on the runner's data set and model and runs
// it with `kw` by name.
inline py::object build_and_run(const Runner& r, const Operation& op, py::handle self, const py::dict& kw) {
    py::object test = qv::import_from(op.module, op.cls)("dataset"_a = py::getattr(self, r.dataset.c_str()),
                                                         "model"_a = py::getattr(self, r.model.c_str()));
    return qv::call_kw(test.attr("run"), kw);
}

// The memoised forwarding of one operation: qv_lru_cache (unbounded) around
// build_and_run. Its first call on an object keeps the object's memo table
// on the object under `memo_attr`.
inline py::object memoised_forward(const Runner& r, const Operation& op, const std::string& memo_attr) {
    py::object forward = qv::make_function(
        {memo_attr, r.cls + "." + memo_attr, r.module, "self, **arguments", nullptr, {}},
        [r, op](qv::Args& a) -> py::object {
            return build_and_run(r, op, a.self(), py::reinterpret_borrow<py::dict>(a["arguments"]));
        });
    py::object lru = qv::import_from("quorvel.utils.helper", "qv_lru_cache");
    return lru("maxsize"_a = py::none())(forward);
}

inline std::string operation_doc(const Runner& r, const Operation& op, const char* holds) {
    std::string doc = std::string("Builds ") + op.cls + " (" + op.module + ") on this " + r.cls + "'s " + holds +
                      ", runs it with every argument by name and returns its ValidationResult.";
    if (!op.memoised) return doc + "\n\nEvery call runs the test afresh; nothing is stored.";
    return doc + "\n\nEqual calls on one " + r.cls +
           " return the same stored result without running the test again; a call that fails stores nothing. "
           "Every argument must be hashable (a tuple, not a list).";
}

// Adds the operation to the class. `holds` says what the test is built on
// ("data set and model"), for the documentation.
inline void define_operation(qv::ClassBuilder& cls, const Runner& r, const Operation& op, const char* holds) {
    const std::string params = std::string("self") + (*op.params ? ", " : "") + op.params;
    const std::string doc = operation_doc(r, op, holds);
    if (!op.memoised) {
        cls.method(
            op.name, params.c_str(),
            [r, op, plan = plan_of(op)](qv::Args& a) { return build_and_run(r, op, a.self(), arguments_of(a, plan)); },
            doc.c_str());
        return;
    }
    const std::string memo_attr = cls.priv(std::string("__memo_") + op.name);
    py::object memoised = memoised_forward(r, op, memo_attr);
    cls.method(
        op.name, params.c_str(),
        [r, op, plan = plan_of(op), memoised, memo_attr](qv::Args& a) -> py::object {
            py::object self = a.self();
            py::dict kw = arguments_of(a, plan);
            require_hashable(r, op, kw);
            py::dict state = qv::instance_dict(self);
            if (state.contains(memo_attr.c_str())) return qv::call_kw(state[memo_attr.c_str()], kw);
            return qv::steal_checked(PyObject_Call(memoised.ptr(), py::make_tuple(self).ptr(), kw.ptr()));
        },
        doc.c_str());
}

}  // namespace quorvel::testsuite::runner_ops
