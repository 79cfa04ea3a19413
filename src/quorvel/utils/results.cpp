// ValidationResult: the record every test and analysis returns.
#include "prelude.hpp"
#include "runtime/lazy_names.hpp"

namespace quorvel::utils::results {

namespace {

using qv::contains;
using qv::item;
using qv::truthy;

// The module's one name, used both to register it at the bottom of the file and, through the call
// operator, to get the live module whose attributes figure_page, plot and wrap_in_iframe look up.
constexpr qv::ThisModule self_module{"quorvel.utils.results"};

// A figure is a dict holding a chart id; a group of figures is any other
// mapping.
bool holds_chart_id(py::handle v) { return contains(v, "chart_id"); }

// The key path of an entry with key `k` inside a group whose path is
// `parent`; nullopt when the parent path is of a kind that cannot be extended.
std::optional<py::object> child_path(py::handle parent, py::handle k) {
    // At the top there is no path yet, so the key itself becomes the path, whatever its type. A
    // path of None therefore means "the root", which is also how a lone figure is reported.
    if (parent.is_none()) return py::reinterpret_borrow<py::object>(k);
    // A scalar path came from one level up and turns into a pair: "a" then "b" gives ("a", "b").
    // bool passes PyLong_Check too, being a subclass of int.
    if (py::isinstance<py::str>(parent) || PyLong_Check(parent.ptr()) || PyFloat_Check(parent.ptr()))
        return py::object(py::make_tuple(parent, k));
    // Tuples are immutable, so a longer copy is built: ("a", "b") and "c" give ("a", "b", "c"). A
    // top-level key that is itself a tuple is extended the same flat way.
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
    // Holding the iterator lets next() stop at a figure and resume at the following item on the
    // next call, without recursion.
    struct Frame {
        py::iterator items;
        py::object path;
    };
    std::vector<Frame> stack;
    py::object start, parent;
    bool started = false;

    // Returns the next (path, document) pair, or nullopt once the stack is empty. For {"a": fig1,
    // "b": {"c": fig2, "d": None}} the calls give ("a", fig1), then (("b", "c"), fig2), then
    // nullopt. Empty groups are pushed and popped without yielding anything.
    std::optional<py::object> next() {
        if (!started) {
            started = true;
            // A None tree still yields one pair, so callers that render must check the document
            // for None. The stack stays empty here and in the lone-figure case below, so the
            // second call ends the walk.
            if (start.is_none()) return py::object(py::make_tuple(py::none(), py::none()));
            if (holds_chart_id(start)) return py::object(py::make_tuple(py::none(), start));
            push(start, parent);
        }
        while (!stack.empty()) {
            // This reference is valid only until push() below, which may reallocate the vector;
            // the iterator is advanced and the child's path computed before that.
            Frame& top = stack.back();
            if (top.items == py::iterator::sentinel()) {
                stack.pop_back();
                continue;
            }
            // The tuple takes its own reference because advancing the iterator drops the one it
            // holds.
            py::tuple kv = py::reinterpret_borrow<py::tuple>(*top.items);
            ++top.items;
            py::object k = kv[0], v = kv[1];
            if (v.is_none()) continue;
            bool figure = holds_chart_id(v);
            std::optional<py::object> path = child_path(top.path, k);
            // Skips the entry with everything under it. This happens only below a key that is
            // neither None, str, number nor tuple; a figure directly under such a key is still
            // yielded, since its path is the key alone.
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

// The (key path, option document) pairs of the figures that `name`
// selects, from a deep copy of the result's options; nullopt without options.
std::optional<py::list> selected_figures(py::handle self, py::handle name) {
    py::object options = self.attr("options");
    if (options.is_none()) return std::nullopt;
    py::object tree = qv::import("copy").attr("deepcopy")(options);
    if (!name.is_none()) {
        // A list is unhashable and cannot be looked up as a key, so it is used only as a sequence
        // of steps.
        bool is_list = PyList_Check(name.ptr());
        // A direct key wins over a path: a tuple that is itself a key of the tree selects that
        // entry, and only otherwise is it followed step by step, so ("b", "c") reaches
        // tree["b"]["c"].
        if (!is_list && contains(tree, name)) {
            tree = item(tree, name);
        } else if (is_list || PyTuple_Check(name.ptr())) {
            for (py::handle step : name) tree = item(tree, step);
        } else {
            qv::raise(PyExc_ValueError, "Invalid name; call result.get_figure_names() to get the feasible names.");
        }
    }
    py::list pairs;
    // Called as a Python attribute, so an override in a subclass takes effect. The list is filled
    // completely before a caller edits any document.
    for (py::handle pair : self.attr("_flatten_options")(tree)) pairs.append(pair);
    return pairs;
}

// {"width": figsize[0] * 100, "height": figsize[1] * 100}
py::dict size_entry(py::handle figsize) {
    // The products are Python arithmetic, so (6, 6) gives 600 by 600 and a float stays a float:
    // 6.5 becomes 650.0.
    py::dict size;
    size["width"] = item(figsize, py::int_(0)) * py::int_(100);
    size["height"] = item(figsize, py::int_(1)) * py::int_(100);
    return size;
}

// The text goes into a double-quoted attribute as it is, so the caller must have escaped it. The
// frame is larger than the chart to leave room around it: 600 by 600 pixels gives a max-width of
// 640px and a height of 660px.
std::string wrap_in_iframe_text(const std::string& srcdoc, py::handle width_px, py::handle height_px) {
    std::string w = py::str(width_px + py::int_(40)).cast<std::string>();
    std::string h = py::str(height_px + py::int_(60)).cast<std::string>();
    return "<iframe srcdoc=\"" + srcdoc + "\" style=\"width:100%;max-width:" + w + "px;height:" + h +
           "px;border:none;overflow:hidden;margin:0.5em 0;\" loading=\"lazy\"></iframe>";
}

// ---- ValidationResult's methods -------------------------------------------

void init(qv::Args& a) {
    py::object self = a.self();
    // Parameter and attribute share each name, so an entry here must also appear in the signature
    // given to "__init__" below.
    for (const char* name : {"key", "data", "model", "inputs", "value", "table", "func", "options"})
        self.attr(name) = a[name];
}

auto flatten_options(qv::Args& a) {
    // The returned callable owns the walk through the shared pointer, so its position survives
    // between calls and each call of the method starts a separate walk. The tree is read lazily,
    // as pairs are asked for.
    auto walk = std::make_shared<Walk>();
    walk->start = a["options"];
    walk->parent = a["parent_key"];
    return [walk](py::handle) { return walk->next(); };
}

py::object get_figure_names(qv::Args& a) {
    py::list names;
    py::object options = a.self().attr("options");
    if (options.is_none()) return names;
    // Reads the stored options without copying, since only paths are taken. A result holding a
    // single figure gives [None].
    for (py::handle pair : a.self().attr("_flatten_options")(options)) names.append(pair[py::int_(0)]);
    return names;
}

// The file name (folder + stem + figure path) a figure at key path `path` is saved under.
py::object figure_file_name(py::handle self, py::handle file_name, py::handle path) {
    py::object folder, stem;
    if (file_name.is_none()) {
        folder = py::str("images/");
        stem = self.attr("key");
    } else {
        // rfind returns -1 when there is no slash, so the cut is 0, the folder is empty and the
        // whole name is the stem. "out/run" cuts at 4 into "out/" and "run"; with the path ("a",
        // "b") the figure is saved as "out/run-a-b".
        py::ssize_t cut = file_name.attr("rfind")("/").cast<py::ssize_t>() + 1;
        folder = file_name[py::slice(py::none(), py::int_(cut), py::none())];
        stem = file_name[py::slice(py::int_(cut), py::none(), py::none())];
    }
    py::object figure_name;
    if (path.is_none())
        figure_name = stem;
    else if (py::isinstance<py::str>(path))
        figure_name = stem + py::str("-") + path;
    else if (PyTuple_Check(path.ptr()))
        figure_name = stem + py::str("-") + py::str("-").attr("join")(path);
    else
        qv::raise(PyExc_ValueError, "Invalid key type");
    return folder + figure_name;
}

void plot_save(qv::Args& a) {
    py::object self = a.self();
    std::optional<py::list> pairs = selected_figures(self, a["name"]);
    if (!pairs) return;
    // Imported only after the check above, so a result without options returns without loading the
    // renderer.
    py::object save = qv::import_from("vistrel.render.utils", "vistrel_save");
    for (py::handle pair : *pairs) {
        py::object doc = pair[py::int_(1)];
        // A None document comes from a selection whose value is None, for which the walk yields
        // (None, None).
        if (doc.is_none()) continue;
        doc["figsize"] = size_entry(a["figsize"]);
        save(doc, "file_name"_a = figure_file_name(self, a["file_name"], pair[py::int_(0)]), "format"_a = a["format"]);
    }
}

// Edits the document in place and returns the same object. Each category y axis keeps the last
// entries of its data: with ten labels and n_bars of 3, data[-3:] remains. Other axes are left
// alone.
py::object bar_plot_setting(qv::Args& a) {
    py::object options = a["options"];
    py::object n_bars = a["n_bars"];
    for (py::handle axis : item(options, "yAxis")) {
        if (!item(axis, "type").equal(py::str("category"))) continue;
        py::object data = item(axis, "data");
        // Capped at the number of labels, so asking for 20 of 10 keeps all 10.
        py::object k = qv::import("builtins").attr("min")(n_bars, py::len(data));
        py::object start = -k;
        axis[py::str("data")] = py::list(data[py::slice(start, py::none(), py::none())]);
    }
    return options;
}

// One figure's page as plot shows it: its bars cut to n_bars when it has a
// bar series, sized, and inside an iframe of its own unless it is linked.
py::object figure_page(qv::Args& a, py::object doc) {
    py::object self = a.self();
    py::object n_bars = a["n_bars"];
    py::object figsize = a["figsize"];
    if (!n_bars.is_none()) {
        for (py::handle series : item(doc, "series")) {
            if (item(series, "type").equal(py::str("bar"))) {
                // One bar series is enough: the call handles every y axis of the document at once,
                // hence the break.
                doc = self.attr("_bar_plot_setting")("options"_a = doc, "n_bars"_a = n_bars);
                break;
            }
        }
    }
    // Size and toolbox must be set before vistrel_plot below, which renders the page from the
    // document.
    doc["figsize"] = size_entry(figsize);
    if (!truthy(a["popup"])) item(doc, "toolbox")["popup"] = py::bool_(false);
    py::object page =
        qv::import_from("vistrel.render.utils", "vistrel_plot")(doc, "return_html"_a = true, "silent"_a = true);
    // get gives None both for a missing link_id and for one set to None. An iframe is a separate
    // document, so a linked page is left directly in the surrounding markup.
    if (doc.attr("get")("link_id").is_none())
        page = self_module().attr("_wrap_in_iframe")(page, item(figsize, py::int_(0)) * py::int_(100),
                                                     item(figsize, py::int_(1)) * py::int_(100));
    return page;
}

// Without options the result is None; with an empty tree it is an HTML object around an empty
// string, as the div is added only when there is some page. The HTML object is returned whether or
// not it is also displayed.
py::object plot(qv::Args& a) {
    std::optional<py::list> pairs = selected_figures(a.self(), a["name"]);
    if (!pairs) return py::none();
    py::module_ mod = self_module();
    py::object out = py::str("");
    for (py::handle pair : *pairs) {
        py::object doc = pair[py::int_(1)];
        if (!doc.is_none()) out = out + figure_page(a, doc);
    }
    // The pages go out as one block: IPython's HTML takes a text that is a
    // lone iframe for a page IFrame should show by its address (and warns),
    // while these iframes carry their page in srcdoc.
    if (truthy(out)) out = py::str("<div>") + out + py::str("</div>");
    // Both names are read from the module at this point, which triggers their lazy binding on
    // first use.
    py::object html = mod.attr("HTML")(out);
    if (truthy(a["display"])) mod.attr("ipy_display")(html);
    return html;
}

// Wrapping twice is harmless, because text that already starts with an iframe comes back
// unchanged.
py::object wrap_in_iframe(qv::Args& a) {
    py::object page = a["htmlstr"];
    if (!py::isinstance<py::str>(page) || !contains(page, "<")) return page;
    // Seven characters is the length of "<iframe"; stripping leading space and lowering the case
    // lets "  <IFRAME ..." match as well.
    py::object head = page.attr("lstrip")()[py::slice(py::none(), py::int_(7), py::none())];
    if (head.attr("lower")().equal(py::str("<iframe"))) return page;
    // Escaping with quotes included keeps a quote inside the page from ending the srcdoc
    // attribute; the browser decodes the entities before it parses the page.
    std::string srcdoc = self_module().attr("escape")(page, "quote"_a = true).cast<std::string>();
    return py::str(wrap_in_iframe_text(srcdoc, a["width_px"], a["height_px"]));
}

// ---- docstrings -------------------------------------------------------------

constexpr const char* kClassDoc =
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
    "    keyed by figure name.";
constexpr const char* kFlattenDoc =
    "Flatten nested options dictionary into a list of (key, options) pairs.\n"
    "\n"
    "Yields (key path, option document) pairs depth first, in the insertion\n"
    "order of each dict; a figure's key path is its key at the top level and\n"
    "the tuple of keys from the top down to it deeper in the tree.";
constexpr const char* kFigureNamesDoc =
    "Show the list of figure names.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "list\n"
    "    The key path of every figure, in the order of the figure tree.";
constexpr const char* kPlotSaveDoc =
    "Generate and save figures based on validation options.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "name : str, int, float or tuple\n"
    "    The figure (or group of figures) to save, as get_figure_names() lists them;\n"
    "    None saves every figure.\n"
    "figsize : tuple\n"
    "    (width, height) of each chart, in units of 100 pixels.\n"
    "file_name : str\n"
    "    Folder and stem of the files. Each figure's key path below the figure or\n"
    "    group that `name` selects is appended to the stem with \"-\" (the elements\n"
    "    of a deeper path joined with \"-\"); a figure that is the selection itself\n"
    "    (a `name` that names one figure, or a result of one figure) is saved under\n"
    "    the stem alone. None saves to images/ with the result's key as the stem.\n"
    "format : str\n"
    "    \"png\" or \"html\".\n";
constexpr const char* kPlotDoc =
    "Show the figure results.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "name : str, int, float or tuple\n"
    "    The figure (or group of figures) to show, as get_figure_names() lists them;\n"
    "    None shows every figure.\n"
    "figsize : tuple\n"
    "    (width, height) of each chart, in units of 100 pixels.\n"
    "display : bool\n"
    "    Whether to display the charts in the notebook output as well.\n"
    "n_bars : int\n"
    "    The number of displayed bars (from top).\n"
    "popup : bool\n"
    "    Whether to support popup for each plot\n"
    "\n"
    "Returns\n"
    "-------\n"
    "IPython.display.HTML\n"
    "    Every selected chart page in one <div>, each unlinked one in its own iframe;\n"
    "    None when the result has no charts.\n";
constexpr const char* kWrapDoc =
    "The page inside an iframe of its own (srcdoc), sized for a chart of\n"
    "width_px by height_px pixels; a text that is no page, or already an iframe, unchanged.";

// ---- the module -------------------------------------------------------------

// IPython takes a good part of a second to load, so its display names are
// bound on first read (plot reads them through the module at the call).
void define_display_names(qv::Module& m) {
    qv::bind_lazy(m, "HTML", "IPython.display", "HTML");
    qv::bind_lazy(m, "ipy_display", "IPython.display", "display");
    // Set at once rather than lazily, and under this name because wrap_in_iframe reads it as a
    // module attribute.
    m.set("escape", qv::import_from("html", "escape"));
}

// The parameter names in these signature strings are the keys the functions read from their Args,
// so renaming one means changing both places.
void define_validation_result(qv::Module& m) {
    auto cls = m.cls("ValidationResult", py::tuple(), kClassDoc);
    cls.method("__init__",
               "self, key: str, data: str = None, model: str = None, inputs: dict = None, value=None, table=None, "
               "func=None, options: dict = None",
               init);
    cls.generator("_flatten_options", "self, options, parent_key=None", flatten_options, kFlattenDoc);
    cls.method("get_figure_names", "self", get_figure_names, kFigureNamesDoc);
    cls.method("plot_save",
               "self, name: Union[str, int, float, Tuple] = None, figsize: Tuple[int] = (6, 6), file_name: str = None, "
               "format: str = 'png'",
               plot_save, kPlotSaveDoc);
    cls.method("_bar_plot_setting", "self, options: dict, n_bars: int", bar_plot_setting);
    cls.method("plot",
               "self, name: Union[str, int, float, Tuple] = None, figsize: Tuple[int] = (6, 6), display: bool = False, "
               "n_bars: int = None, popup: bool = True",
               plot, kPlotDoc);
    cls.build(m);
}

}  // namespace

QV_MODULE(self_module.name) {
    define_display_names(m);
    define_validation_result(m);
    // A module function rather than a method, since figure_page finds it as an attribute of the
    // module.
    m.def("_wrap_in_iframe", "htmlstr: str, width_px: int, height_px: int -> str", wrap_in_iframe, kWrapDoc);
}

}  // namespace quorvel::utils::results
