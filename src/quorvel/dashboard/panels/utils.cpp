// The screen-size probe: shows an empty chart, whose page posts the
// browser's screen size to the chart server's record store, and waits for
// that page's own answer, falling back to the last size known (1000 x 800
// when none is). The probe's output leaves the notebook once it has
// answered, so a saved notebook holds no page that calls the chart server.
#include "prelude.hpp"
#include "quorvel/dashboard/panels/view_ops.hpp"

namespace quorvel::dashboard::panels::utils {

constexpr qv::ThisModule self_module{"quorvel.dashboard.panels.utils"};

namespace {

constexpr const char* kRecord = "screen_size";
// Seconds between two reads of the record, and how long the probe's answer
// is waited for: longer while no size is known yet (the first chart of a
// process starts the chart server), a short time once one is.
constexpr double kPause = 0.1;
constexpr double kFirstWait = 10.0;
constexpr double kWait = 3.0;

constexpr view_ops::Global global{self_module};

// {"height": 800, "width": 1000}, a new dict at every call.
py::dict fallback_size() { return py::dict("height"_a = 800, "width"_a = 1000); }

// The stored record when it holds a size (both "height" and "width"); none
// while nothing is stored (any ordinary error of the store: a missing record
// raises AttributeError) or while it waits for a probe's answer.
std::optional<py::object> stored_size() {
    py::object record;
    try {
        record = global("get_resource")(kRecord);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
    if (!py::isinstance<py::dict>(record) || !qv::contains(record, "height") || !qv::contains(record, "width"))
        return std::nullopt;
    return record;
}

// Shows the probe (render_init). In an IPython kernel its outputs are shown
// again under display ids, returned so that hide_probe can empty them; else
// the list is empty.
py::list show_probe() {
    py::list handles;
    if (qv::import("IPython").attr("get_ipython")().is_none()) {
        global("render_init")();
        return handles;
    }
    py::object capture = qv::import_from("IPython.utils.capture", "capture_output")(
        "stdout"_a = false, "stderr"_a = false, "display"_a = true);
    // with capture as captured: render_init()
    py::object captured = qv::with_context(capture, [](py::object entered) {
        global("render_init")();
        return entered;
    });
    py::object display = qv::import_from("IPython.display", "display");
    for (py::handle output : captured.attr("outputs"))
        handles.append(display(output.attr("data"), "metadata"_a = output.attr("metadata"), "raw"_a = true,
                               "display_id"_a = true));
    return handles;
}

// Replaces each probe output by an empty one: the notebook keeps no page
// that would post to this process's chart server when it is opened again.
void hide_probe(const py::list& handles) {
    for (py::handle handle : handles) handle.attr("update")(py::dict("text/html"_a = ""), "raw"_a = true);
}

// Reads the record until it holds a size or `wait` seconds have passed.
std::optional<py::object> await_answer(double wait) {
    py::object clock = global("time");
    double start = clock.attr("monotonic")().cast<double>();
    while (true) {
        if (std::optional<py::object> record = stored_size()) return record;
        if (clock.attr("monotonic")().cast<double>() - start >= wait) return std::nullopt;
        clock.attr("sleep")(kPause);
    }
}

py::object get_screen_size() {
    std::optional<py::object> known = stored_size();
    py::object last = known ? py::object(py::dict("height"_a = qv::item(*known, "height"),
                                                  "width"_a = qv::item(*known, "width")))
                            : py::object(py::none());
    // Only a post made after this is an answer: a record left by an earlier
    // probe holds the size the screen had then.
    global("add_share_data")(kRecord, py::dict());
    std::optional<py::object> answer;
    py::list shown;
    try {
        shown = show_probe();
        answer = await_answer(known ? kWait : kFirstWait);
        hide_probe(shown);
    } catch (py::error_already_set&) {
        // An interrupted wait leaves no probe page in the notebook either;
        // the wait's own error is the one that goes on.
        if (py::len(shown)) {
            try {
                hide_probe(shown);
            } catch (py::error_already_set&) {
            }
        }
        if (!last.is_none()) global("add_share_data")(kRecord, last);
        throw;
    }
    if (answer) return *answer;
    if (last.is_none()) return fallback_size();
    global("add_share_data")(kRecord, last);
    return qv::dict_copy(last);
}

}  // namespace

QV_MODULE(self_module.name) {
    m.doc("The browser screen size as the page reports it to the chart server.");
    m.set("time", py::reinterpret_borrow<py::object>(qv::import("time")));
    m.set("vistrel", py::reinterpret_borrow<py::object>(qv::import("vistrel")));
    m.bind_from("vistrel", "render_init");
    m.bind_from("vistrel.render.local_server.utils", "get_resource");
    m.bind_from("vistrel.render.local_server.utils", "add_share_data");
    m.def(
        "get_screen_size", "", [](qv::Args&) { return get_screen_size(); },
        "The browser screen's {'height', 'width'} in pixels, as the screen is now.\n\n"
        "Empties the chart server's record 'screen_size', shows an empty chart (vistrel.render_init), whose\n"
        "page stores its screen size in that record, and reads the record every 0.1 second until it holds\n"
        "the page's answer: up to 3 seconds once a size was known, up to 10 while none is (the first chart\n"
        "starts the chart server). Returns the record read; without an answer, the size known before (stored\n"
        "again), or a new {'height': 800, 'width': 1000} when none was. In a notebook kernel the empty\n"
        "chart's output is emptied once the wait ends, so the saved notebook keeps no page that posts to the\n"
        "chart server. An error of the chart passes through and leaves the record as it was.");
}

}  // namespace quorvel::dashboard::panels::utils
