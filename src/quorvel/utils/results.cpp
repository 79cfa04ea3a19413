// ValidationResult: the record every test and analysis returns.
#include "prelude.hpp"

namespace quorvel::utils::results {

namespace {

bool holds_chart_id(py::handle v) {
    static py::object key = py::str("chart_id");
    int r = PySequence_Contains(v.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The key path of an entry with key `k` inside a group whose path is
// `parent`; nullopt when the parent path is of a kind that cannot be extended.
std::optional<py::object> child_path(py::handle parent, py::handle k) {
    if (parent.is_none()) return py::reinterpret_borrow<py::object>(k);
    if (py::isinstance<py::str>(parent) || PyLong_Check(parent.ptr()) || PyFloat_Check(parent.ptr()))
        return py::object(py::make_tuple(parent, k));
    if (PyTuple_Check(parent.ptr())) {
        py::tuple p = py::reinterpret_borrow<py::tuple>(parent);
        py::tuple out(p.size() + 1);
        for (std::size_t i = 0; i < p.size(); ++i) out[i] = p[i];
        out[p.size()] = k;
        return py::object(std::move(out));
    }
    return std::nullopt;
}

// Depth-first walk over a figure tree, one pair at a time. Each frame is a
// group being listed: an iterator over its items and the group's path.
struct Walk {
    struct Frame {
        py::iterator items;
        py::object path;
    };
    std::vector<Frame> stack;
    py::object start, parent;
    bool started = false;

    std::optional<py::object> next() {
        if (!started) {
            started = true;
            if (start.is_none()) return py::object(py::make_tuple(py::none(), py::none()));
            if (holds_chart_id(start)) return py::object(py::make_tuple(py::none(), start));
            push(start, parent);
        }
        while (!stack.empty()) {
            Frame& top = stack.back();
            if (top.items == py::iterator::sentinel()) {
                stack.pop_back();
                continue;
            }
            py::tuple kv = py::reinterpret_borrow<py::tuple>(*top.items);
            ++top.items;
            py::object k = kv[0], v = kv[1];
            if (v.is_none()) continue;
            bool figure = holds_chart_id(v);
            std::optional<py::object> path = child_path(top.path, k);
            if (!path) continue;
            if (figure) return py::object(py::make_tuple(*path, v));
            push(v, *path);
        }
        return std::nullopt;
    }

    void push(py::handle group, py::object path) {
        stack.push_back({py::iter(group.attr("items")()), std::move(path)});
    }
};

}  // namespace

QV_MODULE("quorvel.utils.results") {
    auto cls = m.cls("ValidationResult", py::tuple(),
                     "A class to handle validation results and plotting functionality.\n"
                     "\n"
                     "Attributes\n"
                     "----------\n"
                     "key : str\n"
                     "    Name of the analysis that made the result.\n"
                     "data : str\n"
                     "    Name of the data set the analysis ran on.\n"
                     "model : str or list of str\n"
                     "    Name of the model, or the names of the compared models.\n"
                     "inputs : dict\n"
                     "    The arguments the analysis ran with.\n"
                     "value : object\n"
                     "    Detailed result values.\n"
                     "table : pandas.DataFrame or dict of pandas.DataFrame\n"
                     "    Tabular results.\n"
                     "func : object\n"
                     "    A function the analysis produced or used.\n"
                     "options : dict\n"
                     "    The result's charts: one option document, or a (nested) dict of them\n"
                     "    keyed by figure name.");
    cls.method("__init__",
               "self, key: str, data: str = None, model: str = None, inputs: dict = None, value=None, table=None, "
               "func=None, options: dict = None",
               [](qv::Args& a) {
                   py::object self = a.self();
                   for (const char* name : {"key", "data", "model", "inputs", "value", "table", "func", "options"})
                       self.attr(name) = a[name];
               });
    cls.generator(
        "_flatten_options", "self, options, parent_key=None",
        [](qv::Args& a) {
            auto walk = std::make_shared<Walk>();
            walk->start = a["options"];
            walk->parent = a["parent_key"];
            return [walk](py::handle) { return walk->next(); };
        },
        "Flatten nested options dictionary into a list of (key, options) pairs.\n"
        "\n"
        "Yields (key path, option document) pairs depth first, in the insertion\n"
        "order of each dict; a figure's key path is its key at the top level and\n"
        "the tuple of keys from the top down to it deeper in the tree.");
    cls.method(
        "get_figure_names", "self",
        [](qv::Args& a) {
            py::list names;
            py::object options = a.self().attr("options");
            if (options.is_none()) return names;
            for (py::handle pair : a.self().attr("_flatten_options")(options)) names.append(pair[py::int_(0)]);
            return names;
        },
        "Show the list of figure names.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "list\n"
        "    The key path of every figure, in the order of the figure tree.");
    cls.build(m);
}

}  // namespace quorvel::utils::results
