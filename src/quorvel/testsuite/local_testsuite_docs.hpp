// Documentation of the test suite's own operations (included by
// local_testsuite.cpp only). The forwarding methods carry the documentation
// of the operations that produce their results instead.
#pragma once

namespace quorvel::testsuite::local_testsuite::docs {

// Each constant is one string: the compiler joins the adjacent literals with nothing between them,
// so a line that loses its \n runs into the next, and a bare "\n" makes the blank line between
// sections. Being inline, the constants may be defined in a header, and the text lives as long as
// the program. The name default matters to callers: suites built without a name share the
// experiment "testsuite", while an explicit None gives something like "testsuite-1a2b3c4d".
inline const char* const kTestSuite =
    "A test suite over one data set and one model, or several models to compare.\n"
    "\n"
    "It explains the model (explain_ methods), diagnoses it (diagnose_ methods),\n"
    "compares the models of a list (compare_ methods), interprets models that\n"
    "offer an interpreter (interpret_ methods), and registers and manages test\n"
    "results in the tracking store, in the experiment named after the suite.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "dataset : DataSet, default=None\n"
    "    The data set the tests run on.\n"
    "model : model, default=None\n"
    "    The model of the explain, diagnose and interpret tests.\n"
    "models : list of models, default=None\n"
    "    The models of the compare tests; given here only.\n"
    "name : str, default=\"testsuite\"\n"
    "    The suite's name and its experiment's; None gives an experiment named\n"
    "    \"testsuite-\" and eight hexadecimal digits.\n"
    "\n"
    "Examples\n"
    "--------\n"
    ">>> ts = TestSuite(dataset=ds, model=model)\n"
    ">>> result = ts.diagnose_accuracy_table()\n"
    ">>> ts = TestSuite(dataset=ds, models=[model1, model2])\n"
    ">>> result = ts.compare_accuracy_table()";

// The conditions are independent. A suite with a data set and a model list but no single model
// gets a comparer and no explainer, diagnoser or interpreter; with a data set alone it gets none
// of the four.
inline const char* const kSetup =
    "Build the runners: an explainer, a diagnoser and an interpreter of the data\n"
    "set and the model when both are set, and a comparer of the data set and the\n"
    "model list when both are set. A runner whose condition does not hold stays\n"
    "as it is; a runner whose module is not in this build is not made.";

// The order is part of the contract: with neither bound the caller sees EmptyDataset, and
// EmptyModel appears only once a data set is there.
inline const char* const kValidate =
    "Raise EmptyDataset when no data set is bound, else EmptyModel when no model\n"
    "is bound.";

// A single model does not satisfy this check, since the comparer is built from the model list.
// TestSuite(dataset=ds, model=m) can therefore diagnose but raises here on a compare call.
inline const char* const kCheckCompare =
    "Raise ComparisonNotEnable when the suite has no comparer (it was not given a\n"
    "data set and a model list).";

inline const char* const kGetDataset = "Return the dataset object.";
// Rebuilding is what drops old results: the memo of a runner operation is kept on the runner
// object itself, so a new runner starts with none and its first call runs the test on the new
// data.
inline const char* const kSetDataset =
    "Set dataset for test suite.\n"
    "\n"
    "Stores the data set (any value, None included) and builds the runners\n"
    "again, discarding every result they kept.";
inline const char* const kGetModel = "Return the model object.";
// This replaces the single model only. The list for the compare tests is given at construction, so
// a new list needs a new suite.
inline const char* const kSetModel =
    "Set model for test suite.\n"
    "\n"
    "Stores the model (any value, None included) and builds the runners again,\n"
    "discarding every result they kept.";

// Client and store address come before the experiment because looking it up or creating it needs
// both. Activating an existing experiment is what lets a second suite of the same name add to the
// first one's runs.
inline const char* const kInitMlflow =
    "Bind the suite to its experiment in the tracking store: point MLflow at the\n"
    "store, make the client, and create the experiment experiment_name (tagged\n"
    "as a test suite's) or, when it exists, make it the active one.";

// A list is turned into a mapping, so ["baseline", "v2"] is stored as the tags baseline=baseline
// and v2=v2. The register_test text below documents a dict only.
inline const char* const kRegister =
    "Register a test result in the suite's experiment.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "name : str\n"
    "    The name of the test; the run name when register_name is None.\n"
    "test_result : ValidationResult\n"
    "    The result to store.\n"
    "register_name : str, default=None\n"
    "    The run name and file name in the store.\n"
    "description : str, default=None\n"
    "    Accepted and not stored: the store keeps the same run and file with\n"
    "    or without it.\n"
    "tags : dict or list, default=None\n"
    "    Run tags; a list of labels gives one tag per label, the label as key and\n"
    "    value.\n"
    "run_id : str, default=None\n"
    "    An existing run to add the result to; None creates a run.";

// Names are not unique: registering "acc" twice gives two rows that differ in "Id", which is the
// value to pass as run_id elsewhere. Filtering by "acc" does not return "acc_table".
inline const char* const kListRegistered =
    "List the tests registered in the suite's experiment.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "name : str, default=None\n"
    "    Only the runs of exactly this name.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "pd.DataFrame\n"
    "    The columns \"Id\", \"Name\", \"Start Time\" and \"Tags\", one row per run.";

// Unlike the listing, the default view folds repeated names: runs named A, B and A give two
// entries. To show a particular run of a repeated name, pass a dict with its "run_id".
inline const char* const kDisplayResults =
    "Show the registered tests of a test suite as a report.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "testsuite_name : str\n"
    "    The suite whose tests are shown (its experiment is created when\n"
    "    missing).\n"
    "test_list : list, default=None\n"
    "    Entries to show: a registered name, or a dict with \"name\",\n"
    "    \"display_table\", \"display_plot\" and optionally \"run_id\". None shows each\n"
    "    registered name once, in the order of first registration listed.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "The report panel.";

// With no suite to bind the store, the answer depends on MLflow's process-wide setting at the time
// of the call, so code that points MLflow elsewhere changes which suites are listed.
inline const char* const kList =
    "List the test suites of the tracking store.\n"
    "\n"
    "A class-level operation: it needs no suite. It reads the store MLflow points\n"
    "at, which is the package's store (get_mlflow_config) once a suite or another\n"
    "registering facade was built, or when nothing pointed MLflow elsewhere.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "pd.DataFrame\n"
    "    The columns \"Name\" and \"Creation Time\", one row per test-suite experiment.";

// Encoding before any store call means a failure leaves no empty run behind. The separator is
// shared with loading: the column label ("a", "b") is written as "a_-_-_b" and split back into a
// tuple, so both sides must change together. The doubled escapes in the register_name rule put two
// backslashes in the text, the Python spelling of one.
inline const char* const kRegisterTest =
    "Store a test result as one run of the suite's experiment with one JSON file.\n"
    "\n"
    "The file, named register_name + \".json\", holds the result's key, inputs,\n"
    "model, data, value, options and table (a data frame column by column, a\n"
    "label of several levels joined with \"_-_-_\"; a mapping of data frames\n"
    "name by name). The record is encoded first: a value JSON cannot hold\n"
    "raises its TypeError and the store is left untouched.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "name : str\n"
    "    The name of the test; the run name and file stem when register_name is\n"
    "    None.\n"
    "test_result : ValidationResult\n"
    "    The result to store.\n"
    "register_name : str, default=None\n"
    "    The run name and file stem: a plain name (not empty, no '/', '\\\\' or\n"
    "    '..', not both quote characters).\n"
    "description : str, default=None\n"
    "    Accepted and not stored.\n"
    "tags : dict, default=None\n"
    "    Tags of a new run.\n"
    "experiment_id : str, default=None\n"
    "    Accepted; the run is always made in the suite's own experiment.\n"
    "run_id : str, default=None\n"
    "    An existing run to add the file to; None creates a run.";

// One call removes at most one run. With three runs named "acc", deleting by name leaves the two
// older ones, and a later load by name then finds the newer of those.
inline const char* const kDeleteRegistered =
    "Delete a registered test: its files and its run.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "name : str\n"
    "    The registered name; without run_id the most recent run of that name.\n"
    "run_id : str, default=None\n"
    "    Only the run of this id.\n"
    "\n"
    "Nothing happens when no run matches.";

// The round trip does not keep label types: a column labelled 1 comes back as "1". The returned
// "name" carries the run id, so it differs from the registered name and will not match if passed
// back as name.
inline const char* const kLoadRegistered =
    "Load a registered test.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "name : str\n"
    "    The registered name; without run_id the most recent run of that name.\n"
    "run_id : str, default=None\n"
    "    Only the run of this id.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "dict or None\n"
    "    The stored \"key\", \"inputs\", \"model\", \"data\", \"value\", \"options\" and\n"
    "    \"table\" (data frames again, labels as texts, a joined label as a tuple),\n"
    "    and \"name\": the name, \"-\" and the run id. None when no run matches.";

// Rounding affects the tables shown, not the stored results: 0.12345678 appears as 0.123457. NaN
// and infinity have no JSON number form, so a null in the page can stand for either.
inline const char* const kExportReport =
    "Write the suite's registered tests as one standalone HTML page.\n"
    "\n"
    "Each registered name appears once, with its latest registration, from the\n"
    "name registered longest ago to the last; per test its data set, model,\n"
    "arguments, tables (numbers rounded to 6 places) and charts. Values that are\n"
    "not finite show as null in tables and charts.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "path : str, default=\"report.html\"\n"
    "    The file to write (replaced when it exists); missing folders are made.";

}  // namespace quorvel::testsuite::local_testsuite::docs
