// The screen-size probe: shows an empty chart, whose page posts the
// browser's screen size to the chart server's record store, then polls the
// store for that record, falling back to 1000 x 800.
#include "prelude.hpp"
#include "quorvel/dashboard/panels/view_ops.hpp"

namespace quorvel::dashboard::panels::utils {

constexpr qv::ThisModule self_module{"quorvel.dashboard.panels.utils"};

namespace {

constexpr int kTries = 10;

constexpr view_ops::Global global{self_module};

// {"height": 800, "width": 1000}, a new dict at every call.
py::dict fallback_size() { return py::dict("height"_a = 800, "width"_a = 1000); }

// One read of the record; nullopt while the page has not stored it (any
// ordinary error of the store: a missing record raises AttributeError).
std::optional<py::object> read_record() {
    try {
        return global("get_resource")("screen_size");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
}

py::object get_screen_size() {
    global("render_init")();
    for (int tries = 0; tries < kTries; ++tries) {
        if (std::optional<py::object> record = read_record()) return *record;
        global("time").attr("sleep")(1);
    }
    return fallback_size();
}

}  // namespace

QV_MODULE(self_module.name) {
    m.doc("The browser screen size as the page reports it to the chart server.");
    m.set("time", py::reinterpret_borrow<py::object>(qv::import("time")));
    m.set("vistrel", py::reinterpret_borrow<py::object>(qv::import("vistrel")));
    m.bind_from("vistrel", "render_init");
    m.bind_from("vistrel.render.local_server.utils", "get_resource");
    m.def(
        "get_screen_size", "", [](qv::Args&) { return get_screen_size(); },
        "The browser screen's {'height', 'width'} in pixels.\n\n"
        "Shows an empty chart (vistrel.render_init), whose page stores its screen size as the chart server's\n"
        "record 'screen_size', then makes up to ten reads of that record, pausing one second after each\n"
        "failed read. Returns the first record read, or a new {'height': 800, 'width': 1000} when all ten\n"
        "failed. Each call shows one more empty chart and may wait about ten seconds.");
}

}  // namespace quorvel::dashboard::panels::utils
