"""Every public method of the data set and the test suite, and every row
handler of the registry hub, refuses a bad argument at the call: for each
parameter, a generated bad value of each kind (wrong type, NaN, infinity,
empty, unknown name, negative, huge) ends within seconds in a ValueError, a
TypeError or the package's own error, whose message names the argument, and
the data set (the hub's pages) is left as it was. The workspace's public
methods are swept the same way and their tally reported. Values that the
methods must still take run beside the sweep."""
import faulthandler
import inspect
import json
import re
import time

import numpy as np
import pandas as pd
import pytest

import quorvel
from quorvel.data.utils import loading
from quorvel.exceptions import QuorvelError
from quorvel.utils.results import ValidationResult

# One generated value of each kind.
BAD = {
    "wrong type": lambda: {"bad": 1},
    "nan": lambda: float("nan"),
    "inf": lambda: float("inf"),
    "empty text": lambda: "",
    "empty list": lambda: [],
    "unknown name": lambda: "no_such_name",
    "negative": lambda: -1,
    "huge": lambda: 10 ** 12,
    "beyond 2**32": lambda: 2 ** 64,
    "empty mapping": lambda: {},
    "lone surrogate": lambda: "a\udc80",
    "past 64 bits": lambda: [2 ** 70],
    "list as a name": lambda: ["x"],
}

# Kinds swept for some parameters or owners only: (owner, parameter) -> swept.
ONLY = {
    "beyond 2**32": lambda owner, param: param == "random_state",
    "empty mapping": lambda owner, param: param == "group_config",
    "past 64 bits": lambda owner, param: param in POSITIONS,
    "list as a name": lambda owner, param: param in NAMES,
}
# The parameters that take row positions, and those that take one name.
POSITIONS = {"sample_idx", "sample_idx1", "sample_idx2", "train_idx", "test_idx"}
NAMES = {"name", "feature", "dataset", "dataset1", "dataset2", "feature_x", "feature_y", "feature_z", "target"}

# Methods outside the sweep: loading and saving tables and files, the
# tracking store, and display (their refusals are tested with the registry
# and the loaders), and what takes a whole table.
OUTSIDE = {
    "DataSet": {"load", "load_csv", "load_spark", "load_dataframe", "load_dataframe_train_test", "register",
                "load_registered_data", "save", "save_meta_info", "save_preprocessing", "load_preprocessing",
                "list_registered_data", "delete_registered_data", "set_raw_extra_data", "set_protected_data",
                "set_protected_extra_data", "delete_extra_data", "transform", "inverse_transform",
                "transform_features", "plot"},
    "TestSuite": {"register", "delete_registed_test", "load_registered_test", "list_registered_tests",
                  "display_test_results", "export_report", "list", "set_dataset", "set_model"},
    "Experiment": set(),
    "RegistryPanel": set(),
}

# The hub's row handlers and crumbs: its methods that take what a table hands them.
HANDLER_PREFIXES = ("_view_", "_delete_", "_go_back", "_get_process_steps")

# Values of a generated kind that a parameter takes by its meaning: any
# finite number for a threshold or a regulariser, any size of noise, a
# position counted from the end, any text for a label, any value for what
# imputation fills or treats as missing, an empty list of names or rows.
# (method or "*", parameter) -> kinds taken.
NUMBER = {"negative", "huge"}
ANYTHING = set(BAD)
TAKES = {
    ("*", "threshold"): NUMBER,
    ("*", "regularization"): {"huge"},
    ("*", "noise_level"): {"huge"},
    ("*", "noise_levels"): {"huge"},
    ("*", "width_threshold"): {"huge"},
    ("fe_density", "bandwidth"): {"huge"},
    ("detect_outlier_pca", "alpha"): {"huge"},
    ("*", "sample_index"): {"negative"},
    ("*", "baseline_sample_index"): {"negative"},
    ("data_drift_test", "name1"): {"empty text", "unknown name"},
    ("data_drift_test", "name2"): {"empty text", "unknown name"},
    ("impute_missing", "fill_value"): ANYTHING,
    ("impute_missing", "missing_values"): ANYTHING,
    ("impute_missing", "special_values"): ANYTHING,
    ("set_active_features", "features"): {"empty list"},
    ("set_inactive_features", "features"): {"empty list"},
    ("set_active_samples", "sample_idx"): {"empty list"},
    ("set_inactive_samples", "sample_idx"): {"empty list"},
    ("interpret_effects", "features"): {"empty list"},  # an empty request, as validate_features takes it
    ("interpret_moe_cluster_analysis", "metric"): {"empty text", "unknown name", "lone surrogate"},  # the
    # interpreter's own metric, any text
    # the workspace: a new name to register under, any file name, an empty report; links and deletions
    # take any text and change nothing for a name that is not linked or registered
    ("data_load", "register_name"): {"unknown name"},
    ("link_dataset", "name"): {"empty text", "unknown name"},
    ("unlink_dataset", "name"): {"empty text", "unknown name"},
    ("delete_model", "name"): {"empty text", "unknown name"},
    ("delete_model", "dataset"): {"empty text", "unknown name"},
    ("delete_testsuite", "name"): {"unknown name"},
    ("delete_testsuite", "run_id"): {"unknown name"},
    ("register_testsuite", "name"): {"unknown name"},
    ("export_report", "path"): {"unknown name", "lone surrogate"},  # a file name of undecodable bytes
    ("set_raw_extra_data", "name"): {"unknown name"},  # a new split's name
    ("report", "testsuites"): {"empty list"},
    # a crumb's text: 'All', a listed name or any other (the data set opened last)
    ("_go_back_", "page"): {"empty text", "unknown name", "lone surrogate"},
    ("_go_back2_", "page"): {"empty text", "unknown name", "lone surrogate"},
}

# Arguments whose right value the sweep gives when another one is swept.
REQUIRED = {"group_config": {"g": {"feature": "gender", "protected": "F", "reference": "M"}}, "features": "x1",
            "feature": "x1", "feature_x": "x1", "feature_y": "x2", "feature_z": "x3", "train_idx": [0, 1, 2],
            "test_idx": [3, 4], "task_type": "Classification", "feature_type": "numerical"}
# ... and for the workspace, whose names are of its records (a registered
# data set, a test result).
WORKSPACE_DATA = "sweep-raw"
REQUIRED_BY = {"Experiment": {"dataset": WORKSPACE_DATA, "name": "t", "run_id": "0",
                              "test_result": ValidationResult(key="k", data=WORKSPACE_DATA, model="m", inputs={},
                                                              value={}, table=None, options=None)}}


def small_table(n=80, seed=0):
    rng = np.random.RandomState(seed)
    frame = pd.DataFrame({"x1": rng.normal(size=n), "x2": rng.normal(size=n), "x3": rng.uniform(size=n)})
    frame["y"] = (frame.x1 + rng.normal(scale=0.5, size=n) > 0).astype(int)
    protected = pd.DataFrame({"gender": rng.choice(["F", "M"], size=n), "age": rng.randint(18, 70, n)})
    return frame, protected


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    """A small split data set with protected columns, two fitted logistic
    models and a suite over them; the tracking store is a temporary one."""
    import mlflow
    from sklearn.linear_model import LogisticRegression

    from quorvel.models.wrappers.sklearn import QvSKLearnClassifier

    root = tmp_path_factory.mktemp("sweep")
    uri = mlflow.get_tracking_uri()
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("HOME", str(root / "user"))
        mp.setenv("MLFLOW_HOME", str(root / "store"))
        mp.chdir(root)
        frame, protected = small_table()
        ds = quorvel.DataSet("sweep")
        ds.load_dataframe(frame)
        ds.set_target("y")
        ds.set_random_split(test_ratio=0.3, random_state=0)
        ds.set_protected_data(protected)
        X, y, _ = ds.get_X_y_data("train")
        models = [QvSKLearnClassifier(LogisticRegression(), name=f"lr{i}").fit(X, np.ravel(y)) for i in range(2)]
        suite = quorvel.TestSuite(ds, models[0], models=models, name="sweep")
        yield ds, suite
    mlflow.set_tracking_uri(uri)


def state(ds):
    """What a refused call must leave as it was."""
    return (json.dumps(ds.meta_info.to_dict(), default=str, sort_keys=True), ds.raw_train_idx, ds.raw_test_idx,
            ds.inactive_sample_idx, len(ds.get_preprocessor().get_status()["pending_steps"]),
            len(ds.get_feature_engineer().get_status()["pending_steps"]))


def swept_methods(owner, cls):
    for name, member in sorted(vars(cls).items()):
        if owner == "RegistryPanel":
            if not name.startswith(HANDLER_PREFIXES):
                continue
        elif name.startswith("_"):
            continue
        if name in OUTSIDE[owner] or not callable(member):
            continue
        if isinstance(member, (classmethod, staticmethod, property)):
            continue
        yield name, member


def owners():
    from quorvel.dashboard.experiment import Experiment
    from quorvel.dashboard.panels.registry_panel import RegistryPanel
    from quorvel.data.base import DataSetBase

    return (("DataSet", (quorvel.DataSet, DataSetBase)), ("TestSuite", (quorvel.TestSuite,)),
            ("Experiment", (Experiment,)), ("RegistryPanel", (RegistryPanel,)))


def sweep_cases():
    cases, seen = [], set()
    for owner, classes in owners():
        for cls in classes:
            for name, member in swept_methods(owner, cls):
                if (owner, name) in seen:
                    continue
                seen.add((owner, name))
                for p in list(inspect.signature(member).parameters.values())[1:]:
                    if p.kind not in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY):
                        continue
                    for kind in BAD:
                        if kind in ONLY and not ONLY[kind](owner, p.name):
                            continue
                        if kind in TAKES.get((name, p.name), set()) | TAKES.get(("*", p.name), set()):
                            continue
                        cases.append((owner, name, p.name, kind))
    return cases


CASES = sweep_cases()


def call(target, owner, method, param, value):
    bound = getattr(target, method)
    required = dict(REQUIRED, **REQUIRED_BY.get(owner, {}))
    kwargs = {p.name: required.get(p.name) for p in inspect.signature(bound).parameters.values()
              if p.default is inspect.Parameter.empty and p.kind is p.POSITIONAL_OR_KEYWORD}
    kwargs[param] = value
    return bound(**kwargs)


def test_the_sweep_covers_every_owner():
    methods = {(owner, method) for owner, method, _, _ in CASES}
    assert len([m for m in methods if m[0] == "DataSet"]) >= 45
    assert len([m for m in methods if m[0] == "TestSuite"]) >= 45
    assert len([m for m in methods if m[0] == "Experiment"]) >= 10
    assert {m for o, m in methods if o == "RegistryPanel"} == {
        "_view_detail_", "_view_processing_", "_view_model_", "_view_testsuite_", "_view_dataset_", "_view_perview_",
        "_view_parameter_", "_delete_experiment_", "_delete_detail_", "_delete_dataset_", "_delete_model_",
        "_delete_testsuite_", "_go_back_", "_go_back2_", "_get_process_steps"}
    assert len(CASES) > 2000


# Words of a message from inside a library or the binding layer, never a
# refusal of the package's own.
INTERNAL = ("Unable to cast", "has no attribute", "unhashable type", "Run with id", "Invalid experiment name",
            "codec can't encode", "embedded null")


def judged(error, param):
    """How a refusal reads: (None, "clear") when it is a ValueError, a
    TypeError or the package's own error that names the argument; otherwise
    the finding and its kind, "internal" (another class of error, or a
    library's own words) or "vague" (the right class, but the argument is
    not named)."""
    text = f"{type(error).__name__}: {str(error)[:200]}"
    if not isinstance(error, (ValueError, TypeError, QuorvelError)) or any(w in str(error) for w in INTERNAL):
        return text, "internal"
    return (None, "clear") if param in str(error) else (text, "vague")


def sweep(owner, target_of, state_of):
    """Runs every case of `owner` on the target `target_of()` gives (one per
    case or a shared one); returns the problems and the tally of outcomes:
    clear (refused at once, naming the argument, nothing changed), internal
    (another class of error or a library's words), vague (any other refusal)
    and accepted."""
    problems, tally = [], {"cases": 0, "clear": 0, "internal": 0, "vague": 0, "accepted": 0}
    for case_owner, method, param, kind in CASES:
        if case_owner != owner:
            continue
        target = target_of()
        value = BAD[kind]()
        before = state_of(target)
        # a case that runs for good ends the session with every thread's stack
        faulthandler.dump_traceback_later(60, exit=True)
        start = time.perf_counter()
        kind_of = "accepted"
        try:
            call(target, owner, method, param, value)
            outcome = "accepted"
        except Exception as e:  # noqa: BLE001 - any other kind is the finding
            outcome, kind_of = judged(e, param)
        finally:
            faulthandler.cancel_dump_traceback_later()
        took = time.perf_counter() - start
        if outcome is None and took > 5:
            outcome, kind_of = f"refused after {took:.1f} s", "vague"
        if outcome is None and state_of(target) != before:
            outcome, kind_of = "refused, but the state changed", "vague"
        tally["cases"] += 1
        tally["clear" if outcome is None else kind_of] += 1
        if outcome:
            problems.append(f"{method}({param}={value!r}) [{kind}]: {outcome}")
    return problems, tally


def report(owner, problems, tally):
    figures = ", ".join(f"{n} {k}" for k, n in tally.items())
    print(f"sweep figures: {owner}: {figures}")  # shown with -rP, whether the sweep passes or not
    return f"{owner}: {figures}; {len(problems)} cases:\n" + "\n".join(problems)


@pytest.mark.parametrize("owner", ["DataSet", "TestSuite"])
def test_every_bad_value_is_refused_at_the_call(world, owner):
    ds, suite = world
    target = ds if owner == "DataSet" else suite
    problems, tally = sweep(owner, lambda: target, lambda _: state(ds))
    text = report(owner, problems, tally)
    assert tally["cases"] > 0 and not problems, text


# ---- the workspace and the registry hub ----

@pytest.fixture(scope="module")
def dashboard_world(world):
    """The workspace's and the hub's side of the sweep's store: small
    stand-ins for the built-in samples (every workspace registers the four
    demonstration sets), a registered data set the workspace's cases name,
    and a hub without a screen, showing that data set's splits."""
    import quorvel.data.base as data_base
    from quorvel.dashboard.panels import base
    from quorvel.dashboard.panels.registry_panel import RegistryPanel

    def small_sample(name):
        frame, _ = small_table(n=24)
        return frame

    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(data_base, "load_builtin_data", small_sample)
        mp.setattr(base, "get_screen_size", lambda: {"height": 800, "width": 1000})
        mp.setattr(base, "apply_css", lambda: None)
        data = quorvel.DataSet(WORKSPACE_DATA)
        data.load_dataframe(small_sample(WORKSPACE_DATA))
        data.register(name=WORKSPACE_DATA)
        hub = RegistryPanel()
        hub._view_dataset_({"Name": WORKSPACE_DATA})
        yield hub


def workspace_state(ws):
    return dict(ws.get_mlflow_experiment().tags), sorted(ws.list_testsuite().get("Name", []))


def hub_state(hub):
    pages = [(t.title, t.headers, t.items, t.breadcrumbs) for t in (hub.exp_registry_widget, hub.ds_registry_widget)]
    return pages, [row["name"] for row in hub.exps]


def test_every_bad_row_is_refused_by_the_hubs_handlers(dashboard_world):
    hub = dashboard_world
    problems, tally = sweep("RegistryPanel", lambda: hub, hub_state)
    text = report("RegistryPanel", problems, tally)
    assert tally["cases"] > 100 and not problems, text


def test_every_bad_value_is_refused_by_the_workspace(dashboard_world):
    from quorvel.dashboard.experiment import Experiment

    counter = iter(range(10 ** 6))
    problems, tally = sweep("Experiment", lambda: Experiment(f"sweep-ws-{next(counter)}"), workspace_state)
    text = report("Experiment", problems, tally)
    assert tally["cases"] > 100 and not problems, text


# ---- what the methods still take ----

@pytest.fixture
def fresh(world):
    """A data set and suite of their own, for calls that change state."""
    from sklearn.linear_model import LogisticRegression

    from quorvel.models.wrappers.sklearn import QvSKLearnClassifier

    frame, protected = small_table(seed=1)
    ds = quorvel.DataSet("taken")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_random_split(test_ratio=0.3, random_state=0)
    ds.set_protected_data(protected)
    X, y, _ = ds.get_X_y_data("train")
    model = QvSKLearnClassifier(LogisticRegression(), name="lr").fit(X, np.ravel(y))
    return ds, quorvel.TestSuite(ds, model, models=[model], name="taken")


GROUPS_BY_RANGE = {"young": {"feature": "age", "protected": {"upper": 30}, "reference": {"lower": 30}}}
GROUPS_BY_CATEGORY = {"g": {"feature": "gender", "protected": "F", "reference": "M"}}

TAKEN = {
    "a list of training rows": lambda ds, ts: ds.set_train_idx([0, 1, 2, 3]),
    "one feature name": lambda ds, ts: ds.set_active_features("x1"),
    "a tuple of names to scale": lambda ds, ts: ds.scale_numerical(features=("x1", "x2"), method="standardize"),
    "a share of rows": lambda ds, ts: ds.subsample_random(sample_size=0.5),
    "a number of rows": lambda ds, ts: ds.subsample_random(sample_size=10, shuffle=False),
    "a numpy integer count": lambda ds, ts: ds.eda_1d("x1", bins=np.int64(5)),
    "a RandomState": lambda ds, ts: ts.explain_pfi(n_repeats=1, random_state=np.random.RandomState(0)),
    "the largest seed": lambda ds, ts: ts.explain_pfi(n_repeats=1, random_state=2 ** 32 - 1),
    "no seed": lambda ds, ts: ts.explain_pfi(n_repeats=1, random_state=None),
    "a row from the end": lambda ds, ts: ts.explain_lime(sample_index=-1),
    "levels of noise as a tuple": lambda ds, ts: ts.diagnose_robustness(noise_levels=(0.1, 0.2), n_repeats=1,
                                                                        perturb_features=["x1"]),
    "a negative threshold": lambda ds, ts: ts.diagnose_slicing_accuracy(features="x1", bins=3, threshold=-1.0),
    "a batch of one-feature requests": lambda ds, ts: ts.diagnose_slicing_accuracy(features=(("x1",), ("x2",)),
                                                                                   bins=3),
    "ranges in group_config": lambda ds, ts: ts.diagnose_fairness(GROUPS_BY_RANGE),
    "label 0 as favourable": lambda ds, ts: ts.diagnose_fairness(GROUPS_BY_CATEGORY, favorable_label=0),
    "a numpy label": lambda ds, ts: ts.diagnose_fairness(GROUPS_BY_CATEGORY, favorable_label=np.int64(1)),
    "a float label": lambda ds, ts: ts.diagnose_fairness(GROUPS_BY_CATEGORY, favorable_label=1.0),
    "metrics as a tuple": lambda ds, ts: ts.diagnose_accuracy_table(metric=("AUC", "ACC")),
    "residuals against the target": lambda ds, ts: ts.diagnose_residual_analysis(features="y"),
    "residuals of every row": lambda ds, ts: ts.diagnose_residual_analysis(features="x1", sample_size=None),
    "XGBoost's own name for the residual model": lambda ds, ts: ts.diagnose_residual_interpret(n_estimators=5,
                                                                                             eta=0.3),
    "slicing along the target": lambda ds, ts: ts.diagnose_slicing_accuracy(features="y", bins=3),
    "comparing slices along the target": lambda ds, ts: ts.compare_slicing_accuracy(features="y", bins=3),
    "binning by the residuals to mitigate": lambda ds, ts: ts.diagnose_mitigate_unfair_binning(
        GROUPS_BY_CATEGORY, binning_method="auto-xgb1", binning_features=("x1",), bins=3),
    "binning on given edges to mitigate": lambda ds, ts: ts.diagnose_mitigate_unfair_binning(
        GROUPS_BY_CATEGORY, binning_method="precompute", binning_features=("x1",), bins={"x1": [-3, 0, 3]}),
    "the XI correlation": lambda ds, ts: ds.eda_correlation(method="xicor"),
}


@pytest.mark.parametrize("call", TAKEN.values(), ids=TAKEN.keys())
def test_values_that_are_still_taken(fresh, call):
    ds, ts = fresh
    call(ds, ts)


@pytest.mark.parametrize("method", ["diagnose_fairness", "diagnose_mitigate_unfair_thresholding",
                                    "compare_fairness"])
def test_an_empty_group_config_is_refused_before_the_run(fresh, method):
    _, ts = fresh
    with pytest.raises(ValueError, match=rf"^TestSuite\.{method}: group_config is empty; group_config takes a "
                                         r"mapping of group names .*; pass at least one group, such as \{'group'"):
        getattr(ts, method)(group_config={})


def test_binning_by_residuals_slices_along_model_inputs_only(fresh):
    from quorvel.exceptions import InvalidArgument

    _, ts = fresh
    for call in (lambda: ts.diagnose_slicing_accuracy(features="y", method="auto-xgb1"),
                 lambda: ts.compare_slicing_accuracy(features="y", method="auto-xgb1")):
        with pytest.raises((InvalidArgument, ValueError), match=r"features .*'y'.*with 'auto-xgb1' binning"):
            call()


def test_an_unused_name_for_the_residual_model_is_warned_of_by_xgboost(fresh):
    # each extra keyword reaches the residual model as its own; XGBoost
    # takes any name and says which it does not use
    _, ts = fresh
    with pytest.warns(UserWarning, match=r'Parameters: \{ "n_estimator" \} are not used'):
        result = ts.diagnose_residual_interpret(n_estimators=5, n_estimator=20)
    assert result.inputs["xgb_kwargs"] == {"n_estimator": 20}


@pytest.mark.parametrize("name", [5, "no_such", "", None, ["oot"], "a\udc80"])
def test_a_name_that_is_no_extra_split_is_refused_naming_it_and_the_splits(fresh, name):
    ds, _ = fresh
    ds.set_raw_extra_data("oot", ds.raw_data.iloc[:3])
    ds.set_protected_extra_data("oot", pd.DataFrame({"g": [1, 2, 3]}))
    with pytest.raises(ValueError) as info:
        ds.set_protected_extra_data(name, pd.DataFrame({"g": [4, 5, 6]}))
    assert str(info.value) == (f"This group of data does not exist. (DataSet.set_protected_extra_data: name is "
                               f"{name!r}; name takes the name of an extra split: ['oot'].)")
    assert list(ds.protected_extra_data) == ["oot"] and ds.get_protected_data("oot")[:, 0].tolist() == [1, 2, 3]


def test_taken_values_do_what_they_say(fresh):
    ds, _ = fresh
    ds.set_train_idx([0, 1, 2, 3])
    assert ds.raw_train_idx == [0, 1, 2, 3]
    ds.set_active_features("x1")  # one name, not its letters
    assert ds.feature_names == ["x1"]
    ds.set_active_features()
    ds.scale_numerical(features=("x1",))
    assert len(ds.get_preprocessor().get_status()["pending_steps"]) == 1


# ---- text never encoded, and a model never fitted ----

def test_text_columns_never_encoded_are_named_with_the_step_that_encodes_them(world):
    frame, _ = small_table()
    frame["job"] = np.where(frame.x2 > 0, "SelfEmployed", "Employed")
    ds = quorvel.DataSet("texts")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_random_split(random_state=0)
    with pytest.raises(ValueError, match=r"^DataSet.feature_select_xgbpfi: the model inputs 'job' of the split "
                                         r"'train' hold text .*ds.encode_categorical\(features=\('job',\)\) and "
                                         r"then ds.preprocess\(\)"):
        ds.feature_select_xgbpfi()
    with pytest.raises(ValueError, match=r"^DataSet.detect_outlier_pca: the model inputs 'job' of the split 'main'"):
        ds.detect_outlier_pca()
    ds.encode_categorical(features="job")
    ds.preprocess()
    ds.detect_outlier_pca()


def test_an_unfitted_model_gets_one_error_naming_it(world):
    from sklearn.exceptions import NotFittedError
    from sklearn.linear_model import LogisticRegression

    from quorvel.models.wrappers.sklearn import QvSKLearnClassifier

    ds, suite = world
    raw = QvSKLearnClassifier(LogisticRegression(), name="never-fitted")
    single = quorvel.TestSuite(ds, raw, models=[suite.get_model(), raw], name="sweep")
    message = r"^TestSuite\.{}: the model 'never-fitted' \(QvSKLearnClassifier\) is not fitted; fit it first"
    for call in [lambda: single.explain_pfi(), lambda: single.diagnose_accuracy_table(),
                 lambda: single.diagnose_robustness(), lambda: single.explain_lime()]:
        with pytest.raises(NotFittedError, match=message.format(call.__code__.co_names[-1])):
            call()
    with pytest.raises(NotFittedError, match=message.format("compare_accuracy_table")):
        single.compare_accuracy_table()


def test_interpreting_a_model_without_interpretation_names_the_model(world):
    _, suite = world
    with pytest.raises(AttributeError, match=r"^the model 'lr0' \(QvSKLearnClassifier\) offers no interpret"):
        suite.interpret_fi()


# ---- the estimators' constructor values ----

def contract_module():
    """The estimator contract's small builders (one unfitted instance per Qv* class)."""
    import importlib.util
    import pathlib

    path = pathlib.Path(__file__).parents[1] / "models" / "test_estimator_contract.py"
    spec = importlib.util.spec_from_file_location("estimator_contract_builders", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# The parameters every family shares the meaning of, and the kinds each one
# takes by that meaning: a rate or a regulariser has no upper bound, and a
# depth of zero or below is no limit to LightGBM.
SWEPT = {"name": set(), "random_state": set(), "n_estimators": set(), "iterations": set(), "max_iter": set(),
         "max_epochs": set(), "nn_max_epochs": set(), "max_depth": set(), "depth": set(), "batch_size": set(),
         "learning_rate": {"huge"}, "nn_lr": {"huge"}, "subsample": set(), "colsample_bytree": set(),
         "val_ratio": set(), "n_clusters": set(), "min_samples_leaf": set(), "hidden_layer_sizes": set(),
         "reg_lambda": {"huge"}, "ridge_lambda": {"huge"}, "ridge_alpha": {"huge"}, "kernel_topk": set(),
         "n_passes": set(), "k": set(), "interpret_n_grid": set()}
TAKEN_BY = {("QvLGBMRegressor", "max_depth"): {"negative"}, ("QvLGBMClassifier", "max_depth"): {"negative"}}
for family in ("QvGLMTreeRegressor", "QvGLMTreeClassifier", "QvGLMTreeBoostRegressor", "QvGLMTreeBoostClassifier"):
    TAKEN_BY[family, "n_estimators"] = {"negative"}  # the boosting family words its own refusal of sizes
ESTIMATOR_BAD = {kind: BAD[kind] for kind in ("wrong type", "nan", "inf", "negative", "huge")}
ESTIMATOR_BAD["unknown choice"] = lambda: "no_such_choice"


def test_bad_constructor_values_end_at_fit_naming_the_parameter():
    from sklearn.base import clone, is_classifier

    contract = contract_module()
    X, y_reg, y_clf = contract.data(n=40)
    problems, swept = [], 0
    for name, build in sorted(contract.BUILDERS.items()):
        model = build()
        y = y_clf if is_classifier(model) else y_reg
        for param in sorted(set(model.get_params(deep=False)) & set(SWEPT)):
            for kind, bad in ESTIMATOR_BAD.items():
                if kind in SWEPT[param] | TAKEN_BY.get((name, param), set()):
                    continue
                if param == "name" and kind != "wrong type":
                    continue  # any text names a model
                if name.startswith("QvMoE") and param not in {"name", "n_clusters"} and kind != "huge":
                    continue  # the expert's parameters, checked by its wrapper after the clustering: one kind
                candidate = clone(model).set_params(**{param: bad()})
                swept += 1
                faulthandler.dump_traceback_later(60, exit=True)
                start = time.perf_counter()
                try:
                    candidate.fit(X, y)
                    outcome = "accepted"
                except (ValueError, TypeError) as e:
                    outcome = None if param in str(e) else f"{type(e).__name__}: {str(e)[:160]}"
                except Exception as e:  # noqa: BLE001 - any other kind is the finding
                    outcome = f"{type(e).__name__}: {str(e)[:160]}"
                finally:
                    faulthandler.cancel_dump_traceback_later()
                # the mixture's expert parameters are checked after its clustering, by design
                after_clustering = name.startswith("QvMoE") and param not in {"name", "n_clusters"}
                if outcome is None and not after_clustering and time.perf_counter() - start > 5:
                    outcome = "refused too late"
                if outcome:
                    problems.append(f"{name}({param}={bad()!r}) [{kind}]: {outcome}")
    assert swept > 400
    assert not problems, f"{len(problems)} cases:\n" + "\n".join(problems)


def test_a_refused_constructor_value_stays_as_given():
    from sklearn.base import clone

    from quorvel.models import QvXGBRegressor

    model = QvXGBRegressor(n_estimators=10 ** 12, max_depth=2)
    with pytest.raises(ValueError, match=r"^QvXGBRegressor: n_estimators is 1000000000000; n_estimators takes a "
                                         r"whole number from 1 to 10000"):
        model.fit(np.zeros((4, 2)), np.arange(4.0))
    assert model.get_params()["n_estimators"] == 10 ** 12 and clone(model).get_params()["n_estimators"] == 10 ** 12
    assert not hasattr(model.estimator, "_Booster")


# ---- the registry, the zoo and the loaders: bad values named at the call ----

@pytest.fixture
def zoo(fresh):
    from sklearn.linear_model import LogisticRegression

    from quorvel.models.local_model_zoo import LocalModelZoo
    from quorvel.models.wrappers.sklearn import QvSKLearnClassifier

    ds, _ = fresh
    made = LocalModelZoo(ds, name="sweep-zoo")
    made.add_model(QvSKLearnClassifier(LogisticRegression(), name="lr"), name="lr")
    return made


SURROGATE = "a\udc80"
# (call on the data set, the suite and the zoo, the error, the start of its message)
NAMED = {
    "a split name with a lone surrogate": (lambda ds, ts, zoo: ds.get_data(SURROGATE), ValueError,
                                           r"DataSet(Base)?\.get_data: dataset holds a lone surrogate \('a\\udc80'\)"),
    "a split of the suite with a lone surrogate": (lambda ds, ts, zoo: ts.diagnose_accuracy_table(
        train_dataset=SURROGATE), ValueError, r".*diagnose_accuracy_table: train_dataset holds a lone surrogate"),
    "a zoo name with a lone surrogate": (lambda ds, ts, zoo: zoo.get_model(SURROGATE), ValueError,
                                         r"LocalModelZoo.get_model: name holds a lone surrogate"),
    "a position past 64 bits": (lambda ds, ts, zoo: ds.set_inactive_samples(sample_idx=[2 ** 70]), ValueError,
                                r"DataSet.set_inactive_samples: sample_idx holds 1180591620717411303424"),
    "a training position past 64 bits": (lambda ds, ts, zoo: ds.set_train_idx([2 ** 70]), ValueError,
                                         r"DataSet.set_train_idx: train_idx holds 1180591620717411303424"),
    "a list as an extra split to delete": (lambda ds, ts, zoo: ds.delete_extra_data(["x"]), ValueError,
                                           r"The extra split name \['x'\] \(list\) cannot be used"),
    "a list as a new extra split": (lambda ds, ts, zoo: ds.set_raw_extra_data(["x"], ds.raw_data), ValueError,
                                    r"The extra split name \['x'\] \(list\) cannot be used"),
    "a list as a zoo name": (lambda ds, ts, zoo: zoo.add_model(zoo.get_model("lr"), name=["x"]), TypeError,
                             r"LocalModelZoo.add_model: name is a list \(\['x'\]\); name takes a model name"),
    "a list as a model to train": (lambda ds, ts, zoo: zoo.train(name=["x"]), TypeError,
                                   r"LocalModelZoo.train: name is a list"),
    "an empty model name": (lambda ds, ts, zoo: zoo.add_model(zoo.get_model("lr"), name=""), ValueError,
                            r"LocalModelZoo.add_model: name is ''; name takes a model name, a text that is not empty"),
    "a number as a model name": (lambda ds, ts, zoo: zoo.add_model(zoo.get_model("lr"), name=5), TypeError,
                                 r"LocalModelZoo.add_model: name is an int \(5\)"),
    "an unknown leaderboard column": (lambda ds, ts, zoo: zoo.leaderboard(order_by="no_such"), KeyError,
                                      r"LocalModelZoo.leaderboard: order_by is a str \('no_such'\), but no model is "
                                      r"trained yet"),
    "a number as a leaderboard column": (lambda ds, ts, zoo: zoo.leaderboard(order_by=5), TypeError,
                                         r"LocalModelZoo.leaderboard: order_by is an int \(5\)"),
    "a result that is none": (lambda ds, ts, zoo: ts.register("t", 5), TypeError,
                              r"TestSuite.register: test_result is an int \(5\); test_result takes a ValidationResult"),
    "a number as a model's run": (lambda ds, ts, zoo: zoo.register("lr", run_id=5), TypeError,
                                  r"LocalModelZoo.register: run_id is an int \(5\)"),
    "an empty run of a result": (lambda ds, ts, zoo: ts.register("t", ts.diagnose_accuracy_table(), run_id=""),
                                 ValueError, r"TestSuite.register: run_id is ''"),
    "a list as the run of a result": (lambda ds, ts, zoo: ts.register("t", ts.diagnose_accuracy_table(),
                                                                      run_id=["x"]),
                                      TypeError, r"TestSuite.register: run_id is a list"),
    "an empty experiment": (lambda ds, ts, zoo: quorvel.DataSet("x", experiment_name=""), ValueError,
                            r"DataSet: experiment_name is a str \(''\); experiment_name takes the name of an "
                            r"experiment"),
    "a number as the experiment": (lambda ds, ts, zoo: quorvel.DataSet("x", experiment_name=5), TypeError,
                                   r"DataSet: experiment_name is an int \(5\)"),
    "a number as the suite to display": (lambda ds, ts, zoo: ts.display_test_results(testsuite_name=5), TypeError,
                                         r"TestSuite.display_test_results: testsuite_name is an int \(5\)"),
    "a number as the report's path": (lambda ds, ts, zoo: ts.export_report(path=5), TypeError,
                                      r"TestSuite.export_report: path takes the file to write \(a text or a path\), "
                                      r"not int"),
    "an empty report path": (lambda ds, ts, zoo: ts.export_report(path=""), ValueError,
                             r"TestSuite.export_report: path is empty"),
    "a report path with NUL": (lambda ds, ts, zoo: ts.export_report(path="a\0.html"), ValueError,
                               r"TestSuite.export_report: path is 'a\\x00.html', which holds a NUL character"),
    "a report path the file system cannot encode": (lambda ds, ts, zoo: ts.export_report(path="\ud800.html"),
                                                    ValueError, r"TestSuite.export_report: path is '\\ud800.html', "
                                                                r"which holds a lone surrogate"),
    "an empty CSV path": (lambda ds, ts, zoo: quorvel.DataSet("c").load_csv(""), ValueError,
                          r"DataSet.load_csv: data_path is empty"),
    "a number as the CSV path": (lambda ds, ts, zoo: quorvel.DataSet("c").load_csv(5), TypeError,
                                 r"DataSet.load_csv: data_path is an int \(5\)"),
    "no run for the status file": (lambda ds, ts, zoo: ds.save_preprocessing("p", None), TypeError,
                                   r"DataSet.save_preprocessing: run_id is None"),
    "an unknown sample table": (lambda ds, ts, zoo: loading.load_builtin_data("no_such"), RuntimeError,
                                r"The specified data does not exist. \(name is 'no_such'; name takes a built-in "
                                r"sample table: 'BikeSharing'.*BUILTIN_DATASETS"),
    "no testing table": (lambda ds, ts, zoo: quorvel.DataSet("c").load_dataframe_train_test(ds.raw_data, None),
                         ValueError, r"Train and Test data should be of the same type \(pd.DataFrame or np.ndarray\)\. "
                                     r"\(DataSet.load_dataframe_train_test: train is a DataFrame, test is a NoneType"),
    "an empty testing table": (lambda ds, ts, zoo: quorvel.DataSet("c").load_dataframe_train_test(
        ds.raw_data, ds.raw_data.iloc[:0]), ValueError, r"DataSet.load_dataframe_train_test: test holds no rows"),
    "a number as the data set": (lambda ds, ts, zoo: ts.set_dataset(5), TypeError,
                                 r"TestSuite only accepts a DataSet object as dataset. Got a int"),
    "a text as the model": (lambda ds, ts, zoo: ts.set_model("x"), TypeError,
                            r"TestSuite.set_model: model is a str \('x'\), which has no predict"),
    "a dict as the model": (lambda ds, ts, zoo: ts.set_model({}), TypeError, r"TestSuite.set_model: model is a dict"),
    "a text as the override flag": (lambda ds, ts, zoo: ds.register(name="flagged", override="no"), TypeError,
                                    r"DataSet.register: override is a str \('no'\); override takes True or False"),
    "NaN as a data set's tag": (lambda ds, ts, zoo: ds.register(name="tagged", tags={"k": float("nan")}),
                                ValueError, r"The tag 'k' = nan \(float\) cannot be registered: NaN and infinities"),
    "a set inside a model's tag": (lambda ds, ts, zoo: zoo.register("lr", tags={"n": {"a": {1}}}), TypeError,
                                   r"The tag 'n' = \{'a': \{1\}\} \(dict\) cannot be registered: tags\['n'\]\['a'\] "
                                   r"is \{1\} \(set\), and a tag takes no set"),
    "a text as the replace flag": (lambda ds, ts, zoo: zoo.add_model(zoo.get_model("lr"), name="lr2",
                                                                     replace="yes"),
                                   TypeError, r"LocalModelZoo.add_model: replace is a str \('yes'\)"),
    "a text as the flat flag": (lambda ds, ts, zoo: zoo.list_registered_models(flat="yes"), TypeError,
                                r"LocalModelZoo.list_registered_models: flat is a str"),
    "a number as the ascending flag": (lambda ds, ts, zoo: zoo.leaderboard(ascending=2), TypeError,
                                       r"LocalModelZoo.leaderboard: ascending is an int \(2\)"),
    "NaN as the silent flag": (lambda ds, ts, zoo: zoo.train_all(silent=float("nan")), TypeError,
                               r"LocalModelZoo.train_all: silent is a float \(nan\)"),
    "an unknown listing format": (lambda ds, ts, zoo: zoo.list_registered_models(format="nope"), ValueError,
                                  r"LocalModelZoo.list_registered_models: format is 'nope'; format takes 'frame' or "
                                  r"'list'"),
    "a data set version that is not whole": (lambda ds, ts, zoo: ds.load_registered_data("taken", version=1.5),
                                             TypeError, r"DataSet.load_registered_data: version is float \(1.5\); "
                                                        r"version takes None .*ds.list_registered_data\(name\)"),
    "a model version that is not whole": (lambda ds, ts, zoo: zoo.load_registered_model("lr", version=1.5), TypeError,
                                          r"LocalModelZoo.load_registered_model: version is float \(1.5\)"),
    "a version below 1": (lambda ds, ts, zoo: zoo.load_registered_model("lr", version=0), ValueError,
                          r"LocalModelZoo.load_registered_model: version is 0"),
}


@pytest.mark.parametrize("case", NAMED.values(), ids=NAMED.keys())
def test_bad_values_of_the_registry_the_zoo_and_the_loaders_are_named(fresh, zoo, case):
    call, error, message = case
    ds, ts = fresh
    models, logs = dict(zoo.models), dict(zoo.run_logs)
    with pytest.raises(error) as info:
        call(ds, ts, zoo)
    # the message itself: a KeyError's text is shown quoted
    assert re.match(message, str(info.value.args[0])), info.value
    assert zoo.models == models and zoo.run_logs == logs and ts.get_dataset() is ds


@pytest.mark.parametrize("make", [
    lambda ds, model: quorvel.DataSet("x", experiment_name=SURROGATE),
    lambda ds, model: quorvel.TestSuite(ds, model, name=SURROGATE),
    lambda ds, model: __import__("quorvel.models.local_model_zoo", fromlist=["LocalModelZoo"]).LocalModelZoo(
        ds, name=SURROGATE),
], ids=["data set", "test suite", "model zoo"])
def test_an_experiment_name_the_store_cannot_hold_is_refused_before_it_is_made(fresh, make):
    import mlflow

    ds, ts = fresh
    before = sorted(e.name for e in mlflow.MlflowClient().search_experiments())
    with pytest.raises(ValueError, match=r"^The experiment name 'a\\udc80' cannot be used: it holds characters "
                                         r"that UTF-8 cannot write \(a lone surrogate\)\. Pass a name"):
        make(ds, ts.get_model())
    assert sorted(e.name for e in mlflow.MlflowClient().search_experiments()) == before


def test_versions_given_as_their_digits_are_still_taken(fresh, zoo):
    ds, _ = fresh
    ds.register(name="digits")
    quorvel.DataSet("back").load_registered_data("digits", version="1")
    zoo.register("lr", register_name="digits-model")
    assert zoo.load_registered_model("digits-model", version=np.int64(1)).name == "digits-model-1"


def test_an_unknown_registered_test_is_said_and_answers_none(fresh):
    _, ts = fresh
    with pytest.warns(UserWarning, match=r"^TestSuite.load_registered_test: no registered test 'no_such' in the "
                                         r"experiment 'taken'; returning None. ts.list_registered_tests\(\) lists"):
        assert ts.load_registered_test("no_such") is None
    with pytest.warns(UserWarning, match=r"^TestSuite.delete_registed_test: no registered test 'no_such' with "
                                         r"run_id 'r'.*nothing is deleted"):
        assert ts.delete_registed_test("no_such", run_id="r") is None


def test_the_hubs_rows_that_name_nothing_are_refused_and_write_nothing(dashboard_world):
    hub = dashboard_world
    row = {"id": "0", "name": "w", "dataset": WORKSPACE_DATA, "disable_processing": True}
    for handler in ("_view_detail_", "_view_model_", "_view_testsuite_", "_view_processing_"):
        for bad, problem in (("x", "not an experiment id"), ("987654", "which names no experiment of the tracking")):
            with pytest.raises(ValueError, match=rf"^RegistryPanel\.{handler}: exp\['id'\] is '{bad}', {problem}"):
                getattr(hub, handler)(dict(row, id=bad))
    with pytest.raises(ValueError, match=r"^RegistryPanel\._delete_dataset_: dataset\['Name'\] is 'no_such_name', "
                                         r"which names no registered data set"):
        hub._delete_dataset_({"Name": "no_such_name"})
    versions = len(quorvel.DataSet().list_registered_data(WORKSPACE_DATA))
    for split in ("no_such_split", "main"):
        with pytest.raises(ValueError, match=rf"^RegistryPanel\._delete_detail_: detail\['Name'\] is '{split}', "
                                             r"which is no extra split of the data set 'sweep-raw'"):
            hub._delete_detail_({"Name": split})
    assert len(quorvel.DataSet().list_registered_data(WORKSPACE_DATA)) == versions


def test_the_workspace_refuses_names_no_data_set_can_hold(dashboard_world):
    from quorvel.dashboard.experiment import Experiment

    ws = Experiment("sweep-ws-links")
    before = dict(ws.get_mlflow_experiment().tags)
    for name in ("", "../x"):
        with pytest.raises(ValueError, match=r"^The link_dataset name '(|\.\./x)' cannot be used"):
            ws.link_dataset(name)
    assert dict(ws.get_mlflow_experiment().tags) == before
    for path, problem in (("\ud800.html", "which holds a lone surrogate"), ("a\0.html", "which holds a NUL")):
        with pytest.raises(ValueError, match=rf"^export_report: path is .*, {problem}"):
            ws.export_report(path=path)
