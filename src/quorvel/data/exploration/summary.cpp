// DataSummary: the descriptive summary of one split, an overview of the
// whole table and one record per column by the analyser of its feature
// type, gathered into five tables.
#include "prelude.hpp"
#include "quorvel/data/exploration/steps.hpp"
#include "runtime/imports.hpp"

#include <algorithm>
#include <vector>

namespace quorvel::data::exploration::summary {

namespace {

// Looks the value up in the Python constants module on each call, so type comparisons and the keys
// of the result tables use the same values as the Python code.
py::object constant(const char* name) { return qv::import_from("quorvel.utils.constants", name); }
using qv::pd;

py::list names_list(const std::vector<const char*>& names) {
    py::list out;
    for (const char* n : names) out.append(py::str(n));
    return out;
}

// One per-type table: the constant, its analyser, the overview key, the
// record keys the table drops and the columns of its empty form.
struct TypeTable {
    // An attribute name in quorvel.utils.constants, not the type value itself; it has to go
    // through constant() before it is compared or used as a key.
    const char* constant;
    const char* analyser;
    const char* overview_key;
    // Each name here must be a key of the analyser's records, since DataFrame.drop raises on a
    // label it cannot find.
    std::vector<const char*> dropped;
    std::vector<const char*> empty_columns;
};

// In the order the analysers are matched and the tables built.
const std::vector<TypeTable>& type_tables() {
    // Built once, on the first call, and shared by the record and table passes. A new type needs
    // an entry here and a place in the literal list in run, which picks the tables that are
    // returned.
    static const std::vector<TypeTable> tables = {
        {"CATEGORICAL", "analyze_categorical", "categorical", {"type", "categories", "counts", "percentage"},
         {"missing", "unique", "top1", "top1-counts", "top2", "top2-counts", "top3", "top3-counts"}},
        {"NUMERICAL", "analyze_numerical", "numerical", {"type"},
         {"missing", "inf", "unique", "mean", "std", "min", "25%", "median", "75%", "max"}},
        {"MIXED", "analyze_mixed", "mixed", {"type", "counts", "percentage"},
         {"missing", "inf", "unique", "mean", "std", "min", "25%", "median", "75%", "max", "categories"}},
        {"DATE", "analyze_date", "date", {"type"}, {"missing", "unique", "min", "max", "range_days"}},
    };
    return tables;
}

// Pairs names, types and data columns by position: entry i of both lists describes column i of the
// split. Records are keyed by name, so of two columns with the same name the later one's record
// stays.
py::dict feature_records(py::handle ds, py::handle data) {
    py::object statistics = py::reinterpret_borrow<py::object>(qv::import("quorvel.data.utils.statistics"));
    py::list names = ds.attr("all_feature_names"), types = ds.attr("all_feature_types");
    py::dict records;
    // Lists of unequal length are read only up to the end of the shorter one.
    const std::size_t n = std::min(names.size(), types.size());
    for (std::size_t i = 0; i < n; ++i) {
        for (const TypeTable& t : type_tables()) {
            // A column whose type matches no entry gets no record and raises no error.
            if (!qv::equals(types[i], constant(t.constant))) continue;
            records[names[i]] = statistics.attr(t.analyser)("name"_a = names[i], "data"_a = steps::column(data, i));
            break;
        }
    }
    return records;
}

py::object type_table(const TypeTable& t, py::handle overview, py::handle records) {
    // The overview's count, not the records, decides whether the fixed empty form is used.
    if (!qv::greater(qv::item(overview, t.overview_key), py::int_(0))) {
        py::object empty = pd().attr("DataFrame")("columns"_a = names_list(t.empty_columns));
        // Gives the empty frame the same index name that set_index gives a filled one, so callers
        // can treat both alike.
        empty.attr("index").attr("name") = "name";
        return empty;
    }
    py::list rows;
    py::object type = constant(t.constant);
    // Records come in insertion order, so the rows keep the data set's column order.
    for (py::handle record : py::reinterpret_borrow<py::dict>(records).attr("values")())
        if (qv::equals(qv::item(record, "type"), type)) rows.append(record);
    // The type key has served its purpose in the filter above; the other dropped keys remain
    // available in the records themselves.
    py::object frame = pd().attr("DataFrame")(rows).attr("drop")("columns"_a = names_list(t.dropped));
    return frame.attr("set_index")("name");
}

py::object run(qv::Args& a) {
    py::object self = a.self(), ds = self.attr("dataset");
    py::dict inputs;
    inputs["dataset"] = a["dataset"];
    // Read once and handed to both the overview and the analysers, so they describe the same rows.
    py::object data = steps::fetch_split(ds, a["dataset"]);
    py::object overview = qv::import_from("quorvel.data.utils.statistics", "analyze_overview")(
        data, "feature_types"_a = ds.attr("all_feature_types"));
    py::dict features = feature_records(ds, data);
    py::dict value;
    value["features"] = features;
    value["summary"] = overview;

    // pandas refuses to build a frame from a dict of plain scalars without an index; the list [0]
    // makes the overview a single row.
    py::list at_zero;
    at_zero.append(0);
    py::dict by_type;
    for (const TypeTable& t : type_tables()) by_type[constant(t.constant)] = type_table(t, overview, features);
    py::dict table;
    table["summary"] = pd().attr("DataFrame")(overview, "index"_a = at_zero);
    // Inserted in a different order from type_tables(), numerical before categorical, because the
    // dict's order is what a reader of the result sees.
    for (const char* c : {"NUMERICAL", "CATEGORICAL", "MIXED", "DATE"}) table[constant(c)] = py::object(by_type[constant(c)]);

    py::object make = qv::import_from("quorvel.utils.results", "ValidationResult");
    // The value holds the full records, including keys the tables leave out, such as a categorical
    // column's counts.
    return make("key"_a = self.attr("key"), "data"_a = ds.attr("name"), "inputs"_a = inputs, "table"_a = table,
                "value"_a = value);
}

void build(qv::Module& m) {
    auto cls = m.cls("DataSummary", py::tuple(),
                     "The descriptive summary of one split of a data set: an overview and one table per feature "
                     "type; see `run`.");
    cls.method("__init__", "self, dataset", [](qv::Args& a) {
        py::object self = a.self();
        // Only the reference is kept; the split is fetched anew on each run.
        self.attr("dataset") = a["dataset"];
        self.attr("key") = py::str("data_summary");
    });
    cls.method("run", "self, dataset: str = 'main'", run,
               "Summarises a split.\n\n"
               "Parameters\n----------\n"
               "dataset : str, default='main'\n"
               "    'main' or an extra split (every row of its table), 'train' or 'test' (that split's active "
               "rows).\n\n"
               "Returns\n-------\nValidationResult\n"
               "    key 'data_summary'; value {'features': record per column, 'summary': the overview}; table "
               "{'summary', 'numerical', 'categorical', 'mixed', 'date'} frames, the per-type ones indexed by "
               "'name' (empty with fixed columns when the type has no column). A column without valid values "
               "gives NaN statistics.");
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.data.exploration.summary") { build(m); }

}  // namespace quorvel::data::exploration::summary
