// Docstrings of quorvel.dashboard.experiment, kept beside the logic; only
// experiment.cpp includes this header.
#pragma once

namespace quorvel::dashboard::experiment::docs {

// Adjacent literals join into one string, so each line break a reader sees comes from an explicit
// \n; dropping one runs two lines of help text together. The literals have static storage, so the
// pointer stays valid for the whole program. The tag format set out here is what the later texts
// rely on: "iris:tree,wine:svm" in "models" is two entries, split at the comma, each with the data
// set before the colon.
inline constexpr const char* kExperiment =
    "The dashboard's workspace: one experiment of the tracking store with its data set, model zoo and test suite.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "name : str, default 'Experiment'\n"
    "    The workspace's name, also the name of its experiment. A new name creates the experiment; the name\n"
    "    of an active one reopens it (its tags and registered results kept, its raw data set reloaded); the\n"
    "    name of a deleted one restores it and clears it.\n"
    "\n"
    "The experiment's tags record the workspace: \"raw_dataset\" (the raw data set's registered name),\n"
    "\"md_datasets\" (comma-joined processed data set names), \"models\" (comma-joined entries, each a data\n"
    "set name, \":\" and a model name) and \"single_dataset\" (\"True\" or \"False\"). \"{}\" and \"\" both mean\n"
    "the empty list. Nothing is cached: every operation reads the tags afresh.\n"
    "\n"
    "A linked raw data set that is no longer registered leaves `ds` empty and the tag as it is, so the\n"
    "workspace can still be opened and cleared. Construction registers the four demonstration data sets\n"
    "the store lacks.";

// Unlike opening a workspace, which tolerates a raw link that is no longer registered, this call
// raises. With "md_datasets" at "a,b" and processed=True, the name looked up is "a".
inline constexpr const char* kGetDataset =
    "A new data set loaded from the registry: the workspace's raw data set, or with processed=True the first\n"
    "entry of \"md_datasets\". The workspace's own `ds` is not touched.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    \"Cannot find registered dataset <name>.\" when that name is not registered (an empty tag included).";

// For processed data set "iris_md" in workspace "Demo" the zoo's experiment is "iris_md:Demo".
// kDeleteModel describes the same naming pattern, so the two texts have to change together.
inline constexpr const char* kGetModels =
    "A new model zoo over the workspace's processed data set (the first entry of \"md_datasets\"), holding\n"
    "each registered model's first listed version trained on that data set, keyed by the registered name.\n"
    "The zoo registers into the experiment named <processed name>:<workspace name>.";

// The fallback for "all_feature_names" is a list of two empty strings, while "feature_names" falls
// back to an empty list, so a length test tells only the latter apart as having no data.
inline constexpr const char* kGetDatasetInfo =
    "A summary of `ds`: \"all_feature_names\", \"task_type\", \"feature_names\" and \"target_name\". Without data:\n"
    "['', ''], \"Classification\", [] and \"\".";

// `clear_tag` marks the restored case because old tags come back with a deleted experiment;
// kExperiment promises that such a workspace ends up cleared, whereas an active one keeps its
// links.
inline constexpr const char* kInitMlflowSettings =
    "Bind the tracking store and the workspace's experiment: create it with empty tags, or, when the name is\n"
    "taken, restore a deleted one (then `clear_tag` is True) or make an active one the process's experiment.";

// With no rows even "id" is absent, so a caller has to test for emptiness before selecting a
// column.
inline constexpr const char* kListExperiments =
    "The experiments of the tracking store other than registration experiments (tag \"register_purpose\") and\n"
    "the data-set registration experiment: columns \"id\", \"name\", \"creation_time\", \"last_update_time\" and\n"
    "\"tags\" (the tag mapping as text). No row gives an empty frame without columns.";

// Merging "b" into "a,b" still leaves two entries, since they form a set. Because order is not
// kept, a merge can change which entry comes first, the one kGetDataset and kGetModels use.
inline constexpr const char* kMerge =
    "Merge `name` into the tag `resources`: \"raw_dataset\" and a key the record lacks take `name` whole; a list\n"
    "key gets `name` added to the set of its entries (order not kept).\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    A name merged into \"md_datasets\" or \"models\" holding \",\", which separates the entries.";

// An unregistered name is accepted here and surfaces only when the data set is loaded, as the
// ValueError in kGetDataset.
inline constexpr const char* kLinkDataset =
    "Link a registered data set: with md=False it becomes the raw data set (replacing the link), with md=True\n"
    "it joins the processed data sets. Registration is not checked.";

// Model entries follow their data set: with "iris:tree,wine:tree" in "models", unlinking processed
// "iris" leaves "wine:tree".
inline constexpr const char* kUnlinkDataset =
    "Unlink a data set. With md=False and `name` the linked raw data set, the workspace is cleared. With\n"
    "md=True the processed entry equal to `name` goes, with the model entries on that data set; every other\n"
    "link stays. A name that is not linked changes nothing.";

inline constexpr const char* kDeleteModel =
    "Remove the entry <dataset>:<name> from \"models\" and delete the model's registered versions on `dataset`\n"
    "made through the zoo of the experiment <dataset>:<workspace name> (nothing when that experiment does\n"
    "not exist). The tag is rewritten even when it lacked the entry.";

// Checking for the comma first means a refused name leaves no registered model without a link.
inline constexpr const char* kRegisterModel =
    "Register the model `name` of `modelzoo` (the workspace's own zoo when None) and link it as the entry\n"
    "<zoo data set name>:<name>.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    \"Model <name> not found\" from the zoo, or an entry holding \",\" (checked before registering).";

inline constexpr const char* kRegisterTestsuite =
    "Register a ValidationResult under `name` as a run of the workspace's experiment, tagged with its\n"
    "\"dataset\", \"model\" and \"inputs\" as text.";

inline constexpr const char* kReport =
    "The in-notebook report of the workspace's registered results: every registered name once when\n"
    "`testsuites` is None, otherwise the listed names or entry mappings (\"name\", \"display_table\",\n"
    "\"display_plot\", optional \"run_id\").";

// Returning "single_dataset" to "True" is what sets a direct clear apart from the one in
// kDataLoad, which keeps the several-data-set mode.
inline constexpr const char* kClear =
    "Reset the workspace: a new empty `ds`, the tags \"md_datasets\", \"raw_dataset\" and \"models\" emptied,\n"
    "\"single_dataset\" \"True\", and every registered test result deleted. Registered data sets and models\n"
    "stay.";

// The order matters: with override=True and an unknown name, the error comes before the clear, so
// the linked data set and its results survive.
inline constexpr const char* kDataLoad =
    "Load the workspace's raw data set.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "dataset : str or LocalDataSet\n"
    "    A registered data set's name (loaded into `ds`), or a data set object, registered under\n"
    "    `register_name` (its own name when None) and then kept as `ds`.\n"
    "register_name : str, optional\n"
    "    The registration name of a data set object.\n"
    "override : bool, default False\n"
    "    Allow replacing a linked data set: the workspace is cleared first (several-data-set mode kept).\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    \"run exp.clear() or set override to True first\" while a raw data set is linked;\n"
    "    \"No registered dataset <name>\" for an unknown name; \"Register name is exist, please change another\n"
    "    one\" for a taken registration name. Names are checked before anything is cleared, so a refused\n"
    "    call changes nothing.\n"
    "TypeError\n"
    "    A dataset that is neither a text nor a data set.";

}  // namespace quorvel::dashboard::experiment::docs
