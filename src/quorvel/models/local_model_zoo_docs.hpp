// Help texts of quorvel.models.local_model_zoo, kept apart from the logic;
// only local_model_zoo.cpp includes this file.
#pragma once

namespace quorvel::models::local_model_zoo::docs {

// Holds the help texts that build() attaches to the LocalModelZoo class and most of its public
// methods; shorter ones stand in build() itself. Each constant is one C string joined from
// adjacent literals, so every line needs its own \n. The texts promise behaviour that the
// functions in local_model_zoo.cpp carry out, so a change to a default, an error or an order of
// steps there has to be made here too.
inline constexpr const char* kZoo =
    "A zoo of named models of one data set: it trains them on the training split,\n"
    "scores them on both splits with the task's metrics, ranks them and keeps them\n"
    "in the tracking store.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "dataset : DataSet\n"
    "    The data set the models train on; it must be split before training.\n"
    "models : dict, default=None\n"
    "    Models by name, held as given (not copied, not checked).\n"
    "name : str, default=None\n"
    "    Default of experiment_name.\n"
    "random_state : int, default=0\n"
    "    Stored; the zoo hands it to no model.\n"
    "experiment_name : str, default=None\n"
    "    The tracking-store experiment of the zoo; None takes name, and without a\n"
    "    name a fresh \"modelzoo-\" name with 8 hexadecimal digits.";

// The remark on the run log holds because add_model never touches run_logs: after a replacement
// the leaderboard still shows the scores of the model that was replaced.
inline constexpr const char* kAddModel =
    "Add a model under a name.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "model : ModelBase\n"
    "    A model of the package; wrap other models with the functions of\n"
    "    quorvel.models.wrappers.api.\n"
    "name : str, default=None\n"
    "    The name in the zoo; None takes the model's name.\n"
    "replace : bool, default=False\n"
    "    Whether a model already held under the name is replaced (it keeps its\n"
    "    place and its run log until trained again).";

// The task is checked before the name is looked up, so when both are wrong the ValueError speaks
// of the task. A name that is no text raises a TypeError earlier still.
inline constexpr const char* kTrain =
    "Fit the named model on the training split and score it on the training and\n"
    "the test split with every metric of the data set's task; the run log (times,\n"
    "duration and the scores) replaces the model's previous one. A model without\n"
    "fit (a score-column model) is scored as it is.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "name : str\n"
    "    A model name of the zoo.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    For a name the zoo does not hold, or a data set without a regression or\n"
    "    classification task.\n"
    "DatasetNotSplitted\n"
    "    When the data set has no train/test split.";

// The order is that of the zoo's mapping. The first model that fails ends the call, and the logs
// of those trained before it are kept.
inline constexpr const char* kTrainAll =
    "Train every model of the zoo, in order.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "silent : bool, default=False\n"
    "    Whether to hide the progress bar.";

// A model that was added but never trained has no row. Missing scores come last in both sort
// directions, which is the default of pandas' sort_values. An unknown column raises a KeyError,
// and an order_by that is no text a TypeError.
inline constexpr const char* kLeaderboard =
    "The run logs of the trained models, one row per model.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "order_by : str, default=None\n"
    "    A column to sort by (for example \"test MSE\"); missing scores sort last.\n"
    "ascending : bool, default=False\n"
    "    Sort order.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "pd.DataFrame";

// The two fixed tags win over the caller's because register_model writes them after checking the
// given ones. The order of file, record and version described at the end is the order of its
// calls, and must stay so for the promise to hold.
inline constexpr const char* kRegister =
    "Register a zoo model in the tracking store as a new version.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "name : str\n"
    "    The zoo name of the model.\n"
    "register_name : str, default=None\n"
    "    The registered name; None takes name. It becomes a file name, so it must\n"
    "    not be empty or hold a path separator or \"..\", and holds at most 230 bytes\n"
    "    (UTF-8).\n"
    "description : str, default=None\n"
    "    Description of the version.\n"
    "tags : dict or list of str, default={}\n"
    "    Version tags (a list gives one tag per text, key and value both the text);\n"
    "    \"dataset\" is always the data set's name, and \"quorvel.experiment_id\" the id\n"
    "    of the zoo's experiment (the name may hold other zoos' versions; the tag\n"
    "    says whose this one is). The mapping given is not changed.\n"
    "    Keys are texts that the tracking store accepts; a value is a text, or a\n"
    "    bool, an int, a finite float, None, or a list or a dict (text keys) of\n"
    "    these, stored as its text (str(value)), as the data set's register does.\n"
    "    NaN, infinities, sets, tuples, bytes, numpy integers and other objects are\n"
    "    refused before anything is stored.\n"
    "run_id : str, default=None\n"
    "    An existing run to hold the model file; None makes a new run, which ends\n"
    "    FINISHED (FAILED when a step fails).\n"
    "\n"
    "The model file is written and its size and SHA-256 recorded in the run before\n"
    "the version is made, so a registration cut short never leaves a version without\n"
    "its file; loading refuses a file that differs from its record.";

// A given version goes to the store without a look at which zoo made it; only None brings in the
// zoo's experiment id. For version 3 of xgb the loaded model is named xgb-3.
inline constexpr const char* kLoadRegistered =
    "Load a registered model; it is named by the registered name, \"-\" and the\n"
    "version, and is not added to the zoo.\n"
    "\n"
    "A model file is read with dill: a store is trusted like code.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "name : str\n"
    "    The registered name.\n"
    "version : int, default=None\n"
    "    The version, of any zoo; None takes the newest version this zoo registered,\n"
    "    or the newest of the name when this zoo registered none.";

// kZooRules limits format to the two values named here, so a third one would have to be added
// there as well.
inline constexpr const char* kListRegistered =
    "List the model registrations of the store, or the versions of a registered name.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "name : str, default=None\n"
    "format : str, default=\"frame\"\n"
    "    \"frame\" for a table, \"list\" for a list of mappings.\n"
    "flat : bool, default=False\n"
    "    Without a name: list the versions this zoo registered, one listing per\n"
    "    registered name, whichever zoo registered the name first.";

// The name meant is the one register_model writes into each version's "dataset" tag, taken from
// the data set's name when the model was registered.
inline constexpr const char* kDeleteRegistered =
    "Delete the versions of a registered name that were registered on a data set,\n"
    "and the registered model itself once no version is left.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "name : str\n"
    "    The registered name.\n"
    "dataset : str\n"
    "    The data set name of the versions to delete.";

}  // namespace quorvel::models::local_model_zoo::docs
