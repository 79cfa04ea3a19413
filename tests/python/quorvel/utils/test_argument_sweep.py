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
import time

import numpy as np
import pandas as pd
import pytest

import quorvel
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
}

# Kinds swept for some parameters or owners only: (owner, parameter) -> swept.
ONLY = {
    "beyond 2**32": lambda owner, param: param == "random_state",
    "empty mapping": lambda owner, param: param == "group_config",
    "lone surrogate": lambda owner, param: owner in ("Experiment", "RegistryPanel"),
}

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
HANDLER_PREFIXES = ("_view_", "_delete_", "_go_back")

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
    ("interpret_moe_cluster_analysis", "metric"): {"empty text", "unknown name"},  # the interpreter's own metric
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
        "_delete_testsuite_", "_go_back_", "_go_back2_"}
    assert len(CASES) > 2000


def sweep(owner, target_of, state_of):
    """Runs every case of `owner` on the target `target_of()` gives (one per
    case or a shared one); returns the problems and the tally of outcomes:
    clear (refused at once, naming the argument, nothing changed), unclear
    (any other refusal) and accepted."""
    problems, tally = [], {"cases": 0, "clear": 0, "unclear": 0, "accepted": 0}
    for case_owner, method, param, kind in CASES:
        if case_owner != owner:
            continue
        target = target_of()
        value = BAD[kind]()
        before = state_of(target)
        # a case that runs for good ends the session with every thread's stack
        faulthandler.dump_traceback_later(60, exit=True)
        start = time.perf_counter()
        try:
            call(target, owner, method, param, value)
            outcome = "accepted"
        except (ValueError, TypeError, QuorvelError) as e:
            text = str(e)
            outcome = None if param in text else f"{type(e).__name__}: {text[:200]}"
        except Exception as e:  # noqa: BLE001 - any other kind is the finding
            outcome = f"{type(e).__name__}: {str(e)[:200]}"
        finally:
            faulthandler.cancel_dump_traceback_later()
        took = time.perf_counter() - start
        if outcome is None and took > 5:
            outcome = f"refused after {took:.1f} s"
        if outcome is None and state_of(target) != before:
            outcome = "refused, but the state changed"
        tally["cases"] += 1
        tally["clear" if outcome is None else "accepted" if outcome == "accepted" else "unclear"] += 1
        if outcome:
            problems.append(f"{method}({param}={value!r}) [{kind}]: {outcome}")
    return problems, tally


def report(owner, problems, tally):
    figures = ", ".join(f"{n} {k}" for k, n in tally.items())
    return f"{owner}: {figures}; {len(problems)} cases:\n" + "\n".join(problems)


@pytest.mark.parametrize("owner", ["DataSet", "TestSuite"])
def test_every_bad_value_is_refused_at_the_call(world, owner):
    ds, suite = world
    target = ds if owner == "DataSet" else suite
    problems, tally = sweep(owner, lambda: target, lambda _: state(ds))
    assert tally["cases"] > 0 and not problems, report(owner, problems, tally)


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
    assert tally["cases"] > 100 and not problems, report("RegistryPanel", problems, tally)


def test_every_bad_value_is_refused_by_the_workspace(dashboard_world):
    from quorvel.dashboard.experiment import Experiment

    counter = iter(range(10 ** 6))
    problems, tally = sweep("Experiment", lambda: Experiment(f"sweep-ws-{next(counter)}"), workspace_state)
    assert tally["cases"] > 100 and not problems, report("Experiment", problems, tally)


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
