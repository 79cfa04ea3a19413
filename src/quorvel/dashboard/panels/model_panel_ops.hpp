// Steps the model test and model compare panels share: the settings
// records, the task's metric list, the exact-decimal conversions of
// a coverage and a noise level, the registered name of a loaded model and
// the refill of the split selector after a data-set change, and a tab's
// switch_dict record. GIL held.
#pragma once

#include "prelude.hpp"
#include "quorvel/dashboard/panels/view_ops.hpp"

#include <string>

namespace quorvel::dashboard::panels::model_panel_ops {

using view_ops::builtin;
using view_ops::one;
using view_ops::texts;

// {"default", "type", "info", "label"}, in that order.
inline py::dict spec(py::object default_, py::object type, py::object info, const char* label) {
    py::dict s;
    s["default"] = default_;
    s["type"] = type;
    s["info"] = info;
    s["label"] = py::str(label);
    return s;
}

inline py::dict bounds(double step, double min, double max) {
    return py::dict("step"_a = step, "min"_a = min, "max"_a = max);
}

// A new list of the task's metrics: the classification ones for
// "Classification", else the regression ones.
inline py::list metric_list(py::handle task_type) {
    const char* name = qv::equals(task_type, "Classification") ? "CLASSIFICATION_METRICS" : "REGRESSION_METRICS";
    return builtin("list")(qv::import_from("quorvel.utils.constants", name));
}

inline py::list prefixed(py::handle first, py::handle rest) {
    py::list out = one(first);
    for (py::handle x : rest) out.append(x);
    return out;
}

inline py::object decimal(py::handle x) { return qv::import_from("decimal", "Decimal")(x); }

// 1 - coverage in exact decimals of the coverage's shortest text: 0.9 gives
// exactly 0.1, 0.7 gives 0.3.
inline py::object miscoverage(py::handle coverage) {
    py::object exact = decimal(py::repr(qv::as_float(coverage)));
    return builtin("float")(decimal(py::int_(1)) - exact);
}

// x, 2x, 3x, 4x in exact decimals of x's shortest text: 0.3 gives 0.3, 0.6,
// 0.9, 1.2.
inline py::list noise_levels(py::handle level) {
    py::object exact = decimal(py::repr(qv::as_float(level)));
    py::list levels;
    for (int k = 1; k <= 4; ++k) levels.append(builtin("float")(exact * decimal(py::int_(k))));
    return levels;
}

// The name a registry gives a loaded model without its last "-" piece (the
// version): "xgb-2" is "xgb", "a-b-c" is "a-b", a name without "-" the
// empty text.
inline py::object registered_name(py::handle name) {
    py::list pieces = py::str(name).attr("split")("-");
    return py::str("-").attr("join")(py::object(pieces)[py::slice(0, -1, 1)]);
}

// The split selector offers the splits of the data set now in the panel's
// `ds`, on "test" when it has one, else on its first split.
inline void refill_splits(py::handle self) {
    py::object fresh = self.attr("get_data_select")("default"_a = "test");
    py::object selector = self.attr("data_select");
    py::list items = fresh.attr("items");
    py::object chosen = qv::contains(items, "test")
                            ? py::object(py::str("test"))
                            : (py::len(items) > 0 ? py::object(items[0]) : py::object(py::none()));
    selector.attr("items") = items;
    selector.attr("v_model") = chosen;
}

// The switch_dict record of tab `tab`, run by the panel's methods
// "_<tab>_panel" and "_update_<tab>".
inline py::dict tab_entry(py::handle self, const char* display, const std::string& tab, const char* icon) {
    return view_ops::tab_entry(self, display, ("_" + tab + "_panel").c_str(), ("_update_" + tab).c_str(), icon);
}

// Writes `info` and then `default` of setting `key` of tab `tab`.
inline void set_choices(py::handle self, const char* tab, const char* key, py::handle info, py::handle default_) {
    py::object setting = qv::item(qv::item(self.attr("param_dict"), tab), key);
    setting["info"] = info;
    setting["default"] = default_;
}

}  // namespace quorvel::dashboard::panels::model_panel_ops
