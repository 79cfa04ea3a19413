// DataProcessingPanel: prepares one registered data set of a workspace. It
// fills the data processing form (custom_widgets/process) from the data set,
// keeps the feature table (`summary_table`, one row per numerical or
// categorical column with four operation cells), writes the option menus'
// setting texts into that table, and runs the processing: reset to the raw
// data, roles, one queued step per operation cell, subsampling, the split,
// registration under "<register name>_<workspace name>" and the link to the
// workspace.
//
// The run reports its state through the form: "processing", then "success";
// an error in any step sets "fail" with the error's text and closes the
// dialog instead of reaching the widget layer, so no run leaves the form
// spinning. What the run did before the failing step stays done.
#include "prelude.hpp"
#include "quorvel/dashboard/panels/view_ops.hpp"
#include "runtime/imports.hpp"

#include <string>

namespace quorvel::dashboard::panels::data_processing_panel {

// Turns the choices made in a form into one preprocessing run on a data set. Choosing a data set
// loads it and fills the form; selecting rows sets active_features and the menus' lists; the menus
// write setting texts into summary_table; the dialog's split callback then starts the run, which
// reads all of that back. The handlers share their state through the Python panel object: ds, dp
// (the form), summary_table and active_features. Construction creates the form and hooks the
// handlers into it, and a data set has to be selected before settings are written or a run starts.
constexpr qv::ThisModule self_module{"quorvel.dashboard.panels.data_processing_panel"};

namespace {

using qv::contains;
using qv::equals;
using qv::item;
using qv::truthy;

constexpr view_ops::Global global{self_module};
py::object builtin(const char* name) { return qv::import("builtins").attr(name); }
std::string text(py::handle o) { return py::str(o); }
using view_ops::repr_text;

// These names are at once the table's operation columns, the accepted ops_type values and the
// order in which a column's steps are queued. queue_step treats a name it does not test for as
// scaling, so a new operation needs its own branch there.
const char* const kOperations[] = {"imputation", "binning", "encoding", "scaling"};

py::list one(py::handle x) {
    py::list out;
    out.append(x);
    return out;
}

// Each "value" names a column of the records build_table returns, so renaming a column there means
// changing it here too.
py::list table_headers() {
    py::list headers;
    headers.append(py::dict("text"_a = "Feature", "value"_a = "name", "align"_a = "start"));
    headers.append(py::dict("text"_a = "Type", "value"_a = "type"));
    headers.append(py::dict("text"_a = "Unique", "value"_a = "unique"));
    headers.append(py::dict("text"_a = "Missing", "value"_a = "missing"));
    headers.append(py::dict("text"_a = "Imputation", "value"_a = "imputation", "sortable"_a = false));
    headers.append(py::dict("text"_a = "Binning", "value"_a = "binning", "sortable"_a = false));
    headers.append(py::dict("text"_a = "Encoding", "value"_a = "encoding", "sortable"_a = false));
    headers.append(py::dict("text"_a = "Scaling", "value"_a = "scaling", "sortable"_a = false));
    return headers;
}

py::object form(py::handle self) { return self.attr("dp"); }
py::object dialog(py::handle self) { return form(self).attr("other_setting_widget"); }
py::list menus(py::handle self) {
    py::object dp = form(self);
    py::list out;
    for (const char* slot : {"impute_widget", "binning_widget", "encoding_widget", "scaling_widget"})
        out.append(dp.attr(slot));
    return out;
}

// ---- the feature table ----

// One part of the summary as feature-table rows: "missing" and "unique", the
// type, and "-" in every operation cell. Indexed by column name.
py::object table_part(py::handle summary_table, const char* part, const char* type) {
    py::list columns;
    columns.append(py::str("missing"));
    columns.append(py::str("unique"));
    // The copy gives the added type and operation columns a frame of their own, so the summary's
    // table is not written to.
    py::object frame = item(summary_table, part).attr("__getitem__")(columns).attr("copy")();
    frame.attr("__setitem__")("type", type);
    for (const char* op : kOperations) frame.attr("__setitem__")(op, "-");
    return frame;
}

// Numerical rows above categorical ones, indexed by column name ("name").
py::object typed_rows(py::handle ds) {
    // The summary is asked for anew on each call; change_feature_type relies on this to show a
    // column under its new type.
    py::object table = ds.attr("summary")().attr("table");
    py::list parts;
    parts.append(table_part(table, "numerical", "numerical"));
    parts.append(table_part(table, "categorical", "categorical"));
    py::object stacked = qv::pd().attr("concat")(parts);
    // reset_index later turns the index into a column of this name. Without it the column would be
    // called "index", and lookups by "name" would fail.
    stacked.attr("index").attr("name") = "name";
    return stacked;
}

// The listed columns in the data set's column order: those the summary
// reports as numerical or categorical (mixed and date columns are not
// listed), less `excludes`.
py::object build_table(py::handle self, py::handle excludes) {
    py::object ds = self.attr("ds");
    py::object stacked = typed_rows(ds);
    py::object known = stacked.attr("index");
    // loc raises KeyError for a label missing from the index, so unlisted columns are dropped
    // first. With columns a, day, b, y, where day is a date and excludes holds y, names becomes a,
    // b.
    py::list names;
    for (py::handle name : ds.attr("all_feature_names"))
        if (!contains(excludes, name) && truthy(known.attr("__contains__")(name))) names.append(name);
    py::object table = stacked.attr("loc").attr("__getitem__")(names).attr("reset_index")();
    // Replaces the previous table outright: the operation cells are back at "-", and setting texts
    // written earlier no longer reach a run.
    self.attr("summary_table") = table;
    return table.attr("to_dict")("records");
}

// With no sample weight chosen the list holds None, which matches no column name, so nothing is
// excluded.
py::list excluding_sample_weight(py::handle self) { return one(form(self).attr("sample_weight")); }

void refresh_rows(py::handle self) {
    py::object dp = form(self);
    dp.attr("rows") = build_table(self, py::list());
    // This call has to come second. Both calls overwrite summary_table, and the version without
    // the sample weight must remain, because set_preprocess and the run read it. With columns a,
    // w, y and weight w, rows lists all three, while used_rows and summary_table hold a and y.
    dp.attr("used_rows") = build_table(self, excluding_sample_weight(self));
    dp.attr("update_selection_note")();
}

void check_excludes(py::handle excludes) {
    if (!py::isinstance<py::list>(excludes) && !py::isinstance<py::tuple>(excludes))
        qv::raise(PyExc_TypeError, "_generate_summary_table_: excludes takes a list of column names (excludes is " +
                                       repr_text(excludes) + ").");
}

// ---- filling the form from the data set ----

void select_dataset(py::handle self) {
    // Proposes the last column as target and derives the task from its type. With columns age,
    // income and a numerical price, the target is price, the sample weight choices are age and
    // income, and the task is Regression.
    py::object ds = self.attr("ds"), dp = form(self);
    py::list names = builtin("list")(ds.attr("all_feature_names"));
    py::list types = builtin("list")(ds.attr("all_feature_types"));
    dp.attr("target_features") = builtin("list")(names);
    // Everything but the last name; the slice of an empty list is empty too, so a data set without
    // columns gets through.
    dp.attr("sample_weights") = names[py::slice(0, -1, 1)];
    bool has_columns = py::len(names) > 0;
    dp.attr("target_feature") = has_columns ? py::object(names[py::len(names) - 1]) : py::object(py::none());
    bool numerical_last = has_columns && equals(types[py::len(types) - 1], "numerical");
    dp.attr("task_type") = numerical_last ? "Regression" : "Classification";
    // Cleared before refresh_rows, which leaves the current sample weight out of used_rows; a name
    // kept from the previous data set could hide a column here.
    dp.attr("sample_weight") = py::none();
    dp.attr("selected") = py::list();  // a new data set starts with no rows selected, as its menus do
    self.attr("active_features") = py::none();
    refresh_rows(self);
    dp.attr("settings") = py::dict("target_feature"_a = dp.attr("target_feature"), "task_type"_a = dp.attr("task_type"),
                                   "sample_weight"_a = dp.attr("sample_weight"));
    dp.attr("status") = "init";
    for (py::handle menu : menus(self)) menu.attr("features") = py::list();
    dialog(self).attr("disabled") = true;
    py::object chosen = self.attr("get_registered_data_name")(self.attr("dataset_select").attr("v_model"));
    // For a data set named sales the dialog suggests sales_md; register_processed later appends
    // the workspace name.
    dialog(self).attr("register_name") = py::str(text(chosen) + "_md");
}

void connect_data(py::handle self, py::handle data) {
    // Loading comes before the form is filled, since select_dataset reads self.ds. A selection
    // that maps to no registered name loads nothing, and the form is filled from the data set
    // already in place.
    py::object name = self.attr("get_registered_data_name")(data);
    if (!name.is_none()) self.attr("load_experiment_data")("name"_a = name);
    self.attr("initialize_panel")();
    self.attr("_select_dataset_")();
}

void processing_tab(py::handle self) {
    py::object record = item(self.attr("switch_dict"), "processing");
    // Filled only while empty, so opening the tab again keeps the output area it already has.
    if (py::len(item(record, "output_area")) == 0) record["output_area"] = one(form(self));
}

// ---- form handlers ----

py::object row_name(py::handle row, const char* where) {
    // The text in where names the calling handler, so the error tells which event brought the bad
    // row.
    if (!py::isinstance<py::dict>(row) || !contains(row, "name"))
        qv::raise(PyExc_TypeError, std::string(where) + ": feature takes a feature row, a dict with 'name' and "
                                                         "'type' (feature is " +
                                       repr_text(row) + ").");
    return item(row, "name");
}

void change_feature_type(py::handle self, py::handle feature, py::handle type) {
    py::object name = row_name(feature, "_change_feature_type_");
    // Checked before the data set is touched, so a wrong type leaves it as it was.
    if (!equals(type, "numerical") && !equals(type, "categorical"))
        qv::raise(PyExc_ValueError, "_change_feature_type_: type_ takes 'numerical' or 'categorical' (type_ is " +
                                        repr_text(type) + ").");
    self.attr("ds").attr("set_feature_type")(name, type);
    // The rebuild puts the operation cells of all columns back at "-", not just those of the
    // retyped one.
    refresh_rows(self);
}

void select_features(py::handle self, py::handle features) {
    py::list selection = features.is_none() ? py::list() : py::list(builtin("list")(features));
    py::list active, numerical, categorical;
    // Rows are checked and split by type before any panel state changes, so a malformed row raises
    // with the earlier selection intact.
    for (py::handle row : selection) {
        active.append(row_name(row, "_select_features_"));
        if (equals(item(row, "type"), "numerical")) numerical.append(row);
        if (equals(item(row, "type"), "categorical")) categorical.append(row);
    }
    py::object dp = form(self);
    active.append(dp.attr("target_feature"));  // kept as specified: a selected target stands twice
    if (!dp.attr("sample_weight").is_none()) active.append(dp.attr("sample_weight"));
    // Selecting age and city with target price and weight w gives age, city, price, w. An emptied
    // selection still leaves the target here, not None.
    self.attr("active_features") = active;
    dp.attr("status") = "init";
    // Imputation and scaling take every selected row, binning the numerical ones and encoding the
    // categorical ones. list() gives imputation and scaling separate copies.
    dp.attr("impute_widget").attr("features") = builtin("list")(selection);
    dp.attr("binning_widget").attr("features") = numerical;
    dp.attr("encoding_widget").attr("features") = categorical;
    dp.attr("scaling_widget").attr("features") = builtin("list")(selection);
    dialog(self).attr("disabled") = py::bool_(py::len(selection) == 0);
}

// ---- the menus' settings into the table ----

py::object rows_named(py::handle table, py::handle name) {
    // Selects by a boolean mask; a name without a row gives an empty frame, not an error, so
    // callers can test its length.
    return table.attr("__getitem__")(table.attr("__getitem__")("name").attr("__eq__")(name));
}

// A categorical target is never one-hot encoded nor scaled; an entry for a
// target that has no row (it is also the sample weight) is skipped.
bool protected_target(py::handle self, py::handle table, py::handle name, py::handle ops_type, py::handle setting) {
    py::object dp = form(self);
    if (!equals(name, dp.attr("target_feature"))) return false;
    py::object rows = rows_named(table, name);
    // Returns before iloc[0], which would raise on an empty frame. True makes set_preprocess pass
    // over the entry.
    if (py::len(rows) == 0) return true;
    py::object type = rows.attr("__getitem__")("type").attr("iloc").attr("__getitem__")(0);
    return equals(type, "categorical") && (equals(setting, "Onehot") || equals(ops_type, "scaling"));
}

void set_preprocess(py::handle self, py::handle ops_type, py::handle settings) {
    bool known = false;
    // Assigning through loc to a column that does not exist would add it to the table, so an
    // unknown ops_type is refused first.
    for (const char* op : kOperations) known = known || equals(ops_type, op);
    if (!known)
        qv::raise(PyExc_ValueError, "_set_preprocess_: ops_type takes 'imputation', 'binning', 'encoding' or "
                                    "'scaling' (ops_type is " +
                                        repr_text(ops_type) + ").");
    if (!py::isinstance<py::dict>(settings))
        qv::raise(PyExc_TypeError, "_set_preprocess_: settings takes a dict of column name to setting text "
                                   "(settings is " +
                                       qv::type_name(settings) + ").");
    py::object table = self.attr("summary_table");
    for (auto entry : py::reinterpret_borrow<py::dict>(settings)) {
        if (protected_target(self, table, entry.first, ops_type, entry.second)) continue;
        // For a name without a row the mask is all False and nothing is written. The frame is
        // changed in place, so self.summary_table needs no reassignment.
        py::object mask = table.attr("__getitem__")("name").attr("__eq__")(entry.first);
        table.attr("loc").attr("__setitem__")(py::make_tuple(mask, ops_type), entry.second);
    }
    form(self).attr("used_rows") = table.attr("to_dict")("records");
}

// ---- the run ----

// A dialog text read as a number; a text that does not read names its field.
py::object read_number(py::handle value, const char* kind, const std::string& field) {
    try {
        // kind is "int" or "float", called as the Python builtin. int reads "10" but refuses
        // "2.5"; None fails with TypeError, so a missing value gets the same message as an
        // unreadable one.
        return builtin(kind)(value);
    } catch (py::error_already_set& e) {
        // Anything but a failed conversion, an interrupt for instance, goes on unchanged.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        qv::raise_from(e, PyExc_ValueError,
                       field + " must read as " + (std::string(kind) == "int" ? "a whole number" : "a number") +
                           " (" + field + " is " + repr_text(value) + "); correct it in the dialog or the menu.");
    }
}

// The parts of one operation cell. Absent parts stay Python None and are handed on as such;
// has_value tells an empty value after ": " from no value at all.
struct Setting {
    py::object method = py::none();
    py::object value = py::none();
    bool has_value = false;
};

// A setting text: cut once at the first ": " (the value keeps its blanks and
// colons); otherwise the method alone, blanks as underscores ("Most
// frequent" reads "most_frequent").
Setting read_setting(const std::string& cell) {
    Setting s;
    // "Minmax: [0, 1]" is cut at position 6 into "minmax" and "[0, 1]"; "Constant: a: b" keeps "a:
    // b" as its value. Both separator characters were matched, so cut + 2 never lies beyond the
    // end.
    std::size_t cut = cell.find(": ");
    if (cut != std::string::npos) {
        s.method = py::str(cell.substr(0, cut)).attr("strip")().attr("lower")();
        s.value = py::str(cell.substr(cut + 2));
        s.has_value = true;
        return s;
    }
    std::string method = py::str(py::str(cell).attr("lower")());
    for (char& ch : method)
        if (ch == ' ') ch = '_';
    s.method = py::str(method);
    return s;
}

// A constant fill value: a number for a numerical column (int when it reads
// as one), the text for any other.
py::object fill_value(const Setting& s, py::handle row) {
    if (!s.has_value) return py::none();
    if (!equals(item(row, "type"), "numerical")) return s.value;
    std::string field = "the Constant fill value of numerical column " + repr_text(item(row, "name"));
    // int is tried first, then float: "3" gives 3, "3.5" fails int and gives 3.5, and "abc" fails
    // both and raises with the column named. In a categorical column "3" has already been returned
    // as text.
    try {
        return builtin("int")(s.value);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
    return read_number(s.value, "float", field);
}

py::object minmax_range(const Setting& s, py::handle row) {
    if (!s.has_value) return py::none();
    std::string field = "the Minmax bounds of column " + repr_text(item(row, "name"));
    // For "[0, 1]" strip removes the brackets, split gives "0" and " 1", and int ignores the
    // blank, so the result is (0, 1).
    py::list pieces = py::str(s.value).attr("strip")("[]").attr("split")(",");
    // A text such as "[5]" leaves one piece; reading pieces[1] would then fail without naming the
    // column.
    if (py::len(pieces) < 2)
        qv::raise(PyExc_ValueError, field + " must read as two whole numbers '[min, max]' (they are " +
                                        repr_text(s.value) + "); set them again in the Scaling menu.");
    return py::make_tuple(read_number(pieces[0], "int", field), read_number(pieces[1], "int", field));
}

void queue_step(py::handle ds, py::handle row, const char* op) {
    py::object cell = item(row, op);
    // table_part puts "-" into each operation cell, so a cell no menu has written to queues
    // nothing.
    if (equals(cell, "-")) return;
    Setting s = read_setting(text(cell));
    py::list features = one(item(row, "name"));
    std::string op_name = op;
    if (op_name == "imputation") {
        ds.attr("impute_missing")("features"_a = features, "method"_a = s.method, "fill_value"_a = fill_value(s, row));
    } else if (op_name == "binning") {
        // A binning text without ": " leaves the value None, and read_number raises instead of
        // falling back to a default. "Uniform: 10" on age queues method "uniform" with 10 bins.
        py::object bins = read_number(s.value, "int", "the number of bins of column " + repr_text(item(row, "name")));
        ds.attr("bin_numerical")("features"_a = features, "method"_a = s.method, "bins"_a = bins);
    } else if (op_name == "encoding") {
        ds.attr("encode_categorical")("features"_a = features, "method"_a = s.method);
    } else {
        // Reached for scaling, the remaining name in kOperations. The range is None unless the
        // text carries a value.
        ds.attr("scale_numerical")("features"_a = features, "method"_a = s.method,
                                   "minmax_range"_a = minmax_range(s, row));
    }
}

// Roles from the form: the target first, then the form's task type, so the
// task type shown reaches the data set; the sample weight always (None drops
// an earlier run's).
void set_roles(py::handle self, py::handle ds) {
    py::object dp = form(self);
    ds.attr("set_active_features")(self.attr("active_features"));
    ds.attr("set_target")(dp.attr("target_feature"));
    ds.attr("set_task_type")(dp.attr("task_type"));
    ds.attr("set_sample_weight")(dp.attr("sample_weight"));
}

void queue_steps(py::handle self, py::handle ds) {
    // Goes column by column, each with its operations in kOperations order. summary_table has no
    // row for the sample weight, so no step is queued for it.
    for (py::handle row : self.attr("summary_table").attr("to_dict")("records"))
        for (const char* op : kOperations) queue_step(ds, row, op);
}

void complete_settings(py::handle self, py::handle settings) {
    py::object dp = form(self);
    // These entries go into the caller's own dict, which register_processed stores with the data
    // set, so they have to be written before registration.
    settings["target_feature"] = dp.attr("target_feature");
    settings["task_type"] = dp.attr("task_type");
    settings["sample_weight"] = dp.attr("sample_weight");
    settings["active"] = self.attr("active_features");
}

void subsample(py::handle ds, py::handle sample) {
    py::object method = item(sample, "method");
    if (!equals(method, "Random"))
        qv::raise(PyExc_ValueError, "Sampling Method takes 'Random' (it is " + repr_text(method) + ").");
    py::object sampler = qv::import_from("quorvel.data.subsampling.base", "SubSampling")(ds);
    py::object result = sampler.attr("subsample_random")(
        "dataset"_a = "main", "sample_size"_a = read_number(item(sample, "ratio"), "float", "Sample Ratio"),
        "random_state"_a = read_number(item(sample, "random_state"), "int", "the sampling Random State"));
    ds.attr("set_active_samples")("sample_idx"_a = item(result.attr("value"), "sample_idx"));
}

void split(py::handle ds, py::handle settings) {
    // The ratio is read as a float and the state as a whole number, so "0.2" and "0" pass, and an
    // unreadable entry is reported under its field's name.
    ds.attr("set_random_split")(
        "test_ratio"_a = read_number(item(settings, "ratio"), "float", "Test Ratio"),
        "random_state"_a = read_number(item(settings, "random_state"), "int", "the split Random State"));
}

// summary_table, then the sample weight's row from the processed data set.
py::object registration_table(py::handle self, py::handle ds) {
    py::object weight = form(self).attr("sample_weight");
    py::list names;
    for (py::handle name : ds.attr("all_feature_names"))
        if (!weight.is_none() && equals(name, weight)) names.append(name);
    // In a run this follows preprocess(), so the weight's counts describe the processed data,
    // while the rows of summary_table keep the counts taken when that table was built.
    py::object stacked = typed_rows(ds);
    py::object known = stacked.attr("index");
    // A weight column the summary does not list would make loc raise; present then stays empty and
    // only summary_table's rows are registered.
    py::list present;
    for (py::handle name : names)
        if (truthy(known.attr("__contains__")(name))) present.append(name);
    py::list parts = one(self.attr("summary_table"));
    parts.append(stacked.attr("loc").attr("__getitem__")(present).attr("reset_index")());
    // Both parts number their rows from 0; ignore_index renumbers the result so that no label
    // repeats.
    return qv::pd().attr("concat")(parts, "ignore_index"_a = true);
}

void register_processed(py::handle self, py::handle ds, py::handle settings) {
    py::object table = registration_table(self, ds);
    py::dict record("features"_a = table.attr("to_dict")("records"), "global_settings"_a = settings);
    py::dict tags("preprocessing"_a = record);
    // sales_md in a workspace named demo becomes sales_md_demo. A later run with the same register
    // name yields the same result, hence the override and the unlink ahead of the link.
    py::str name(text(item(item(settings, "register"), "name")) + "_" + text(self.attr("experiment").attr("name")));
    ds.attr("register")("name"_a = name, "tags"_a = tags, "override"_a = true);
    self.attr("experiment").attr("unlink_dataset")("name"_a = name, "md"_a = true);
    self.attr("experiment").attr("link_dataset")("name"_a = name, "md"_a = true);
}

void run(py::handle self, py::handle settings) {
    py::object ds = self.attr("ds"), dp = form(self);
    // Without this a second run would add its steps to those of the first.
    ds.attr("reset_preprocess")();
    set_roles(self, ds);
    queue_steps(self, ds);
    ds.attr("preprocess")();
    dialog(self).attr("dialog") = false;
    dp.attr("msg") = py::none();
    dp.attr("status") = "processing";
    complete_settings(self, settings);
    // Each dialog section is optional, and a missing key skips its step. Registration stays last
    // so that sampling and split are set on the data set by then.
    if (contains(settings, "sample")) subsample(ds, item(settings, "sample"));
    if (contains(settings, "split")) split(ds, item(settings, "split"));
    if (contains(settings, "register")) register_processed(self, ds, settings);
    dp.attr("status") = "success";
}

void split_run(py::handle self, py::handle settings) {
    // Checked outside the try, so a wrong argument type raises to the caller instead of showing as
    // a failed run.
    if (!py::isinstance<py::dict>(settings))
        qv::raise(PyExc_TypeError, "_split_: other_settings takes the dialog's settings dict ('split', 'sample', "
                                   "'register'); got " +
                                       qv::type_name(settings) + ".");
    try {
        run(self, settings);
    } catch (py::error_already_set& e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through and
        // still stop the run.
        if (!e.matches(PyExc_Exception)) throw;
        py::object dp = form(self);
        // Set before the status, so a form that reacts to "fail" finds the text already there.
        dp.attr("msg") = py::str(e.value());
        dp.attr("status") = "fail";
        // run closes the dialog only after preprocess() has returned; an error before that point
        // would leave it open.
        dialog(self).attr("dialog") = false;
    }
}

// ---- construction and display ----

py::object make_widget(const char* name, py::dict kw = py::dict()) { return qv::call_kw(global(name), kw); }

void build_widgets(py::handle self) {
    py::list menu_list;
    // This order fixes the indexes used below: 2 is scaling and 3 is encoding, the other way round
    // than in kOperations.
    for (const char* cls : {"ImputationWidget", "BinningWidget", "ScalingWidget", "EncodingWidget"})
        menu_list.append(make_widget(cls, py::dict("features"_a = py::list(), "disabled"_a = false)));
    py::object split_dialog = make_widget("SplitAndSampleWidget");
    py::object dp = make_widget(
        "DataProcessWidget",
        py::dict("headers"_a = table_headers(), "rows"_a = py::list(), "impute_widget"_a = menu_list[0],
                 "binning_widget"_a = menu_list[1], "encoding_widget"_a = menu_list[3],
                 "scaling_widget"_a = menu_list[2], "other_setting_widget"_a = split_dialog,
                 "target_features"_a = py::list()));
    // The callbacks are looked up on the Python object, so a subclass that overrides one of these
    // methods has its version called by the widgets.
    for (py::handle menu : menu_list) menu.attr("parent_set_func") = self.attr("_set_preprocess_");
    split_dialog.attr("parent_process_func") = self.attr("_process_");
    split_dialog.attr("parent_split_func") = self.attr("_split_");
    dp.attr("handle_select_feature_func") = self.attr("_select_features_");
    dp.attr("handle_change_feature_type") = self.attr("_change_feature_type_");
    dp.attr("update_table_func") = self.attr("_update_table_");
    self.attr("dp") = dp;
}

void construct(qv::Args& a) {
    py::object self = a.self();
    // Only real booleans pass; 0 and 1 are refused. The check stands before the base initialiser,
    // so a bad argument leaves nothing half built.
    if (!py::isinstance<py::bool_>(a["data_select_disable"]))
        qv::raise(PyExc_TypeError, "DataProcessingPanel: data_select_disable takes True or False (it is " +
                                       repr_text(a["data_select_disable"]) + ").");
    a.super().attr("__init__")("experiment"_a = a["experiment"], "data_select_disable"_a = a["data_select_disable"],
                               "param_dict"_a = a["param_dict"]);
    self.attr("get_dataset_select")();
    py::object ds = self.attr("ds");
    // Puts a data set that is already loaded back to its raw data before the form describes it.
    if (!ds.attr("data").is_none()) ds.attr("reset_preprocess")();
    self.attr("switch_dict") = py::dict(
        "processing"_a = py::dict("panel_func"_a = self.attr("_processing_panel"), "update_func"_a = py::none(),
                                  "output_area"_a = py::list(), "latest_result"_a = py::none(),
                                  "display_name"_a = "Processing"));
    // Until rows are selected the run keeps every column (None).
    self.attr("active_features") = py::none();
    self.attr("summary_table") = py::none();
    build_widgets(self);
    self.attr("error_list") = self.attr("get_loading_error")();
}

py::object output_container(py::handle self) { return view_ops::main_area(self); }

py::object show_panel(py::handle self) {
    py::object nav = self.attr("navigator")("title"_a = "Data Processing", "tab_area"_a = false,
                                            "custom_widgets"_a = py::list());
    self.attr("panel_template")(nav);
    self.attr("initialize_panel")();
    py::object connect = view_ops::Handler{self_module}("_connect_data", self);
    // Loading errors take the place of the form. Otherwise the handler is called once by hand,
    // with None for widget, event and data, so the form is filled without waiting for a selection.
    if (py::len(self.attr("error_list")) > 0) {
        output_container(self).attr("children") = builtin("list")(self.attr("error_list"));
    } else {
        connect(py::none(), py::none(), py::none());
    }
    self.attr("dataset_select").attr("on_event")("change", connect);
    return self.attr("whole_panel");
}

void define_panel(qv::Module& m) {
    py::tuple bases = py::make_tuple(qv::import_from("quorvel.dashboard.panels.base", "BasePanel"));
    qv::ClassBuilder c = m.cls("DataProcessingPanel", bases, "Panel for data processing");
    c.method("__init__", "self, experiment, data_select_disable: bool = False, param_dict: dict = None", construct);
    c.method("show_panel", "self", [](qv::Args& a) { return show_panel(a.self()); }, "Get whole data process panel");
    c.method("_processing_panel", "self", [](qv::Args& a) { processing_tab(a.self()); },
             "The processing tab: its output area holds the form.");
    c.method("_select_dataset_", "self", [](qv::Args& a) { select_dataset(a.self()); },
             "Fills the form from the current data set: targets, task type, rows, no row selected (active_features "
             "None), menus emptied, dialog disabled.");
    // The default list is created once, when the class is defined; build_table only reads
    // excludes, and has to keep doing so.
    c.method("_generate_summary_table_", "self, excludes=?",
             [](qv::Args& a) {
                 check_excludes(a["excludes"]);
                 return build_table(a.self(), a["excludes"]);
             },
             "Builds summary_table from the data set's summary, without the columns in `excludes`; returns its rows.",
             {py::list()});
    c.method("_update_table_", "self", [](qv::Args& a) { refresh_rows(a.self()); },
             "Rebuilds the form's rows (all listed columns) and used_rows (without the sample weight).");
    c.method("_change_feature_type_", "self, feature, type_",
             [](qv::Args& a) { change_feature_type(a.self(), a["feature"], a["type_"]); },
             "Retypes the row's column in the data set and rebuilds the rows.");
    c.method("_select_features_", "self, features",
             [](qv::Args& a) { select_features(a.self(), a["features"]); },
             "The row selection changed: active_features, the menus' feature lists and the dialog's button.");
    // build_widgets hands this method to the dialog, so it has to exist although it does nothing.
    c.method("_process_", "self", [](qv::Args&) {}, "The dialog opened: nothing to prepare.");
    c.method("_set_preprocess_", "self, ops_type, settings",
             [](qv::Args& a) { set_preprocess(a.self(), a["ops_type"], a["settings"]); },
             "Writes a menu's setting texts into column ops_type of summary_table and republishes used_rows.");
    c.method("_split_", "self, other_settings",
             [](qv::Args& a) { split_run(a.self(), a["other_settings"]); },
             "The processing run: processes, subsamples, splits, registers and links the data set; an error "
             "sets the form's status to 'fail' with its text.");
    c.build(m);
}

}  // namespace

QV_MODULE(self_module.name) {
    m.doc("DataProcessingPanel, the dashboard panel that processes, splits and registers a data set.");
    // make_widget finds these classes by name through global, so each name build_widgets uses has
    // to be bound here.
    for (const char* name : {"ImputationWidget", "BinningWidget", "ScalingWidget", "EncodingWidget",
                             "SplitAndSampleWidget", "DataProcessWidget"})
        m.bind_from("quorvel.dashboard.custom_widgets.process", name);
    // Stands at module level because show_panel's handler refers to it by name; widget and event
    // are accepted but not used.
    m.def(
        "_connect_data", "panel, widget, event, data", [](qv::Args& a) { connect_data(a["panel"], a["data"]); },
        "The data-set selector's change handler: loads the chosen data set and fills the form again.");
    define_panel(m);
}

}  // namespace quorvel::dashboard::panels::data_processing_panel
