"""The package's tracking store on real temporary stores, from real
processes: kills at moments spread over the first construction of a
workspace, workspaces constructed at once on an empty store, half-made
databases, and a user's own MLflow call before any call of the package.

The constructions run in processes forked from one helper process that has
imported the package (so each costs no import); each is a fresh process for
the store, which it has never opened."""
import importlib
import json
import os
import signal
import sqlite3
import subprocess
import sys
import threading
import time
from urllib.parse import urlparse
from urllib.request import url2pathname

import pytest

DEMO = ["Demo-BikeShare", "Demo-CalHouse", "Demo-SimuCredit", "Demo-TwCredit"]

HELPER = r'''
import json, os, sys, traceback
import numpy as np
import pandas as pd
import mlflow
import mlflow.store.tracking.sqlalchemy_store
from mlflow import MlflowClient
import quorvel
from quorvel.dashboard.experiment import Experiment
from quorvel.data.local_dataset import LocalDataSet
from quorvel.utils.results import ValidationResult

DEMO = %(demo)r
PROTOCOL = os.dup(1)  # the helper's replies, one write each (whole lines in the pipe)
os.dup2(2, 1)  # whatever else prints goes to the error file


def say(*parts):
    os.write(PROTOCOL, (" ".join(str(p) for p in parts) + "\n").encode())


def construct(store):
    say("go", os.getpid())
    Experiment("w")
    return None


def check(store):
    """A construction, then every listing, a registration and every demo load."""
    exp = Experiment("w")
    exp.register_testsuite("probe", ValidationResult(
        key="diagnose_accuracy_table", data="Demo-BikeShare", model="m", inputs={}, value={"MSE": 0.5},
        options=None, table=pd.DataFrame({"MSE": [0.5]})))
    rows = {}
    for name in DEMO:
        ds = LocalDataSet()
        ds.load_registered_data(name)
        rows[name] = len(ds.data)
    client = MlflowClient()
    return {"data": sorted(LocalDataSet().list_registered_data().Name),
            "tests": exp.list_testsuite().Name.tolist(),
            "experiments": sorted(exp.list_experiments().name),
            "models": len(exp.mz.list_registered_models()),
            "rows": rows,
            "versions": {n: len(client.search_model_versions(f"name='{n}'")) for n in DEMO},
            "files": sorted(os.listdir(store))}


def register(store):
    """The store made by a first use, holding one registered data set."""
    rng = np.random.default_rng(0)
    frame = pd.DataFrame({"a": rng.normal(size=30), "b": rng.normal(size=30)})
    frame["y"] = frame.a * 2
    ds = LocalDataSet(name="kept")
    ds.load_dataframe(frame)
    ds.register(name="kept")


def prepare(store):
    from quorvel.utils.mlflow import get_mlflow_config
    get_mlflow_config()


def data(store):
    """What a fresh process finds: the registered data sets, each loaded."""
    names = sorted(LocalDataSet().list_registered_data().Name)
    for name in names:
        LocalDataSet().load_registered_data(name)
    return {"data": names, "files": sorted(os.listdir(store))}


STEPS = {"construct": construct, "check": check, "register": register, "prepare": prepare, "data": data}

for line in sys.stdin:
    verb, store = line.rstrip("\n").split(" ", 1)
    if verb == "wait":
        pid = int(store)
        _, status = os.waitpid(pid, 0)
        say("exit", pid, os.waitstatus_to_exitcode(status))
        continue
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            os.environ["MLFLOW_HOME"] = store
            say("result", os.getpid(), json.dumps(STEPS[verb](store)))
        except BaseException:
            say("error", os.getpid(), json.dumps(traceback.format_exc()[-3000:]))
            code = 1
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(code)
    say("child", pid)
'''


def skip_without_sqlite():
    try:
        importlib.import_module("mlflow.store.tracking.sqlalchemy_store")
    except ImportError as e:
        pytest.skip(f"the SQLite tracking store does not load in this environment: {e}")


class Helper:
    """The helper process: `start(verb, store)` forks a child running that
    step on that store and returns its pid; `wait(pid)` its exit code (-9
    when killed); `outcome(pid)` what it reported."""

    def __init__(self, work, stderr):
        env = dict(os.environ)
        env.pop("MLFLOW_TRACKING_URI", None)  # every child finds its store by MLFLOW_HOME alone
        env["HOME"] = str(work / "user")
        env["PYTHONDONTWRITEBYTECODE"] = "1"
        import quorvel  # the helper runs in another folder: the import path as absolute folders

        paths = [os.path.dirname(os.path.abspath(quorvel.__file__))]
        paths += [os.path.abspath(p) for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
        env["PYTHONPATH"] = os.pathsep.join(paths)
        self.proc = subprocess.Popen([sys.executable, "-c", HELPER % {"demo": DEMO}], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=stderr, text=True, cwd=work, env=env)
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.split(" ", 2))
                self.cond.notify_all()
        with self.cond:  # the helper ended
            self.cond.notify_all()

    def _take(self, kind, pid=None, timeout=240):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for i, line in enumerate(self.lines):
                    if line[0] == kind and (pid is None or int(line[1]) == pid):
                        return self.lines.pop(i)
                left = deadline - time.monotonic()
                assert left > 0 and self.proc.poll() is None, f"no {kind!r} line from the helper: {self.lines}"
                self.cond.wait(min(left, 1.0))

    def _send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def start(self, verb, store, go=False):
        self._send(f"{verb} {store}")
        pid = int(self._take("child")[1])
        if go:
            self._take("go", pid)
        return pid

    def wait(self, pid):
        self._send(f"wait {pid}")
        return int(self._take("exit", pid)[2])

    def outcome(self, pid):
        with self.cond:
            for i, line in enumerate(self.lines):
                if line[0] in ("result", "error") and int(line[1]) == pid:
                    kind, _, value = self.lines.pop(i)
                    return kind, json.loads(value)
        return None, None

    def run(self, verb, store):
        """Runs a step to its end; returns what it reported (fails on an error)."""
        pid = self.start(verb, store)
        code = self.wait(pid)
        kind, value = self.outcome(pid)
        assert code == 0 and kind == "result", value
        return value

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


@pytest.fixture(scope="module")
def helper(tmp_path_factory):
    skip_without_sqlite()
    work = tmp_path_factory.mktemp("tracking-store")
    (work / "user").mkdir()
    with open(work / "helper.err", "w") as stderr:
        h = Helper(work, stderr)
        h.work = work
        yield h
        h.close()


def schema_head():
    import importlib.resources

    from alembic.script import ScriptDirectory

    return ScriptDirectory(str(importlib.resources.files("mlflow.store.db_migrations"))).get_current_head()


def database_state(store):
    """None when the store has no database; else whether it is whole (at the
    schema's head, no migration left part-way)."""
    path = store / "quorvel.db"
    if not path.exists() or path.stat().st_size == 0:
        return None
    with sqlite3.connect(path) as con:
        tables = {r[0] for r in con.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
        version = con.execute("SELECT version_num FROM alembic_version").fetchall() if "alembic_version" in tables else []
    return version == [(schema_head(),)] and not any(t.startswith("_alembic_tmp_") for t in tables)


def assert_usable(found, demo_versions=None):
    assert found["data"] == DEMO and found["tests"] == ["probe"] and found["models"] == 0
    assert "w" in found["experiments"]
    assert all(rows > 0 for rows in found["rows"].values()), found["rows"]
    if demo_versions is not None:
        assert found["versions"] == {n: demo_versions for n in DEMO}
    assert [f for f in found["files"] if f not in ("quorvel.db", "quorvel.db.lock", "quorvel.db.demo.lock", "mlruns")] == [], found["files"]


# Moments of the kills, as fractions of a measured first construction: the
# schema is built in its first part, the demonstration sets in the rest.
KILL_AT = [0.03, 0.12, 0.22, 0.33, 0.45, 0.6]


def test_a_kill_at_any_moment_of_the_first_construction_leaves_no_store_or_a_whole_one(helper):
    lengths = []
    for i in range(2):  # the second, with the files the first read in the page cache, is the length
        start = time.monotonic()
        measured = helper.start("construct", helper.work / f"measured-{i}", go=True)
        assert helper.wait(measured) == 0
        lengths.append(time.monotonic() - start)
    length = lengths[-1]
    killed = []
    for i, fraction in enumerate(KILL_AT):
        store = helper.work / f"killed-{i}"
        pid = helper.start("construct", store, go=True)
        time.sleep(fraction * length)
        os.kill(pid, signal.SIGKILL)
        code = helper.wait(pid)
        helper.outcome(pid)
        killed.append((store, code, database_state(store)))
    # the kills land inside the construction, and leave no database or a whole one
    assert sum(code == -signal.SIGKILL for _, code, _ in killed) >= len(KILL_AT) // 2, killed
    assert all(state in (None, True) for _, _, state in killed), killed
    for store, _, _ in killed:
        assert_usable(helper.run("check", store))
        assert database_state(store) is True
    assert not (helper.work / "mlruns").exists()  # nothing in the working folder


def test_workspaces_constructed_at_once_on_an_empty_store_all_succeed(helper):
    store = helper.work / "raced"
    pids = [helper.start("construct", store) for _ in range(4)]
    codes = [helper.wait(pid) for pid in pids]
    errors = [helper.outcome(pid) for pid in pids]
    assert codes == [0, 0, 0, 0], errors
    assert database_state(store) is True
    assert_usable(helper.run("check", store), demo_versions=1)  # one registered each set


def damage_cut_migration(con):
    con.execute("CREATE TABLE _alembic_tmp_experiments (experiment_id INTEGER)")


def damage_version_behind(con):
    from alembic.script import ScriptDirectory
    import importlib.resources

    scripts = ScriptDirectory(str(importlib.resources.files("mlflow.store.db_migrations")))
    con.execute("UPDATE alembic_version SET version_num = ?", (scripts.get_revision(schema_head()).down_revision,))


def damage_no_version(con):
    con.execute("DROP TABLE alembic_version")


# how the database is left half made, and whether it holds a registered data set
DAMAGES = [
    ("a migration cut short", damage_cut_migration, False),
    ("a schema step behind", damage_version_behind, False),
    ("tables without a version", damage_no_version, False),
    ("not a database", None, False),
    ("a migration cut short, with data", damage_cut_migration, True),
]


@pytest.mark.parametrize("damage, with_data", [row[1:] for row in DAMAGES], ids=[row[0] for row in DAMAGES])
def test_a_half_made_database_without_data_is_set_aside_and_built_again(helper, damage, with_data):
    store = helper.work / ("damaged-" + str(abs(hash((damage, with_data)))))
    helper.run("register" if with_data else "prepare", store)
    path = store / "quorvel.db"
    if damage is None:
        path.write_bytes(b"\x00 not a database " * 64)
    else:
        with sqlite3.connect(path) as con:
            damage(con)
    found = helper.run("data", store)
    aside = [f for f in found["files"] if f.startswith("quorvel.db.broken-")]
    if with_data:
        assert found["data"] == ["kept"] and aside == []  # a store holding data is never set aside
    else:
        assert found["data"] == [] and len(aside) == 1 and database_state(store) is True
        assert (store / aside[0]).stat().st_size > 0


@pytest.mark.parametrize("made_before", [False, True], ids=["empty store", "store made before"])
def test_a_users_own_first_mlflow_call_moves_no_registration(fresh_python, tmp_path, made_before):
    skip_without_sqlite()
    home, work = tmp_path / "store", tmp_path / "work"
    work.mkdir()
    env = {"MLFLOW_HOME": str(home), "HOME": str(tmp_path / "user")}
    if made_before:
        fresh_python("import os; os.environ.pop('MLFLOW_TRACKING_URI', None)\n"
                     "from quorvel.utils.mlflow import get_mlflow_config; get_mlflow_config()", env=env)
    env["MLFLOW_TRACKING_URI"] = f"sqlite:///{home}/quorvel.db"
    out = fresh_python(
        """
        import json, os
        os.chdir(WORK)
        import mlflow
        mlflow.MlflowClient().search_experiments()  # the user's own call, before any of the package
        import numpy as np, pandas as pd
        from quorvel.data.local_dataset import LocalDataSet
        from quorvel.testsuite.local_testsuite import LocalTestSuite
        from quorvel.utils.results import ValidationResult
        frame = pd.DataFrame({"a": np.arange(30.0), "b": np.arange(30.0) % 7})
        frame["y"] = frame.a * 2
        ds = LocalDataSet(name="early")
        ds.load_dataframe(frame)
        ds.register(name="early")
        loaded = LocalDataSet()
        loaded.load_registered_data("early")
        suite = LocalTestSuite(name="early-suite")
        suite.register("acc", ValidationResult(key="k", data="early", model="m", inputs={}, value={"v": 1},
                                               options=None, table=None))
        client = mlflow.MlflowClient()
        print(json.dumps({
            "rows": len(loaded.data), "test": suite.load_registered_test("acc")["value"],
            "ids": [ds.experiment_id, suite.experiment_id],
            "locations": [client.get_experiment(e).artifact_location for e in (ds.experiment_id, suite.experiment_id)],
            "runs": [client.get_run(r).info.artifact_uri
                     for r in (client.get_model_version("early", 1).run_id, suite.list_registered_tests("acc").Id[0])],
            "work": sorted(os.listdir(".")),
            "defaults": mlflow.store.tracking.DEFAULT_LOCAL_FILE_AND_ARTIFACT_PATH}))
        """.replace("WORK", repr(str(work))),
        env=env,
    )
    found = json.loads(out.strip().splitlines()[-1])
    assert found["rows"] == 30 and found["test"] == {"v": 1}
    assert all(loc.startswith(f"file://{home}/mlruns/") for loc in found["locations"]), found["locations"]
    # each experiment's own folder, chosen when it was made (not named after its id), holds its runs' files
    assert len(set(found["locations"])) == 2
    assert all(loc != f"file://{home}/mlruns/{i}" for loc, i in zip(found["locations"], found["ids"])), found
    assert all(run.startswith(loc + "/") for run, loc in zip(found["runs"], found["locations"])), found
    folders = [url2pathname(urlparse(run).path) for run in found["runs"]]
    assert os.path.isfile(os.path.join(folders[0], "early-data.csv"))
    assert os.path.isfile(os.path.join(folders[1], "acc.json"))
    assert found["work"] == []  # nothing written into the working folder
    assert found["defaults"] == "./mlruns"  # MLflow's own default is left alone


def test_a_workspace_on_the_default_experiment_of_a_users_store_keeps_its_files_in_the_store(fresh_python, tmp_path):
    skip_without_sqlite()
    home, work = tmp_path / "store", tmp_path / "work"
    home.mkdir()
    work.mkdir()
    env = {"MLFLOW_HOME": str(home), "HOME": str(tmp_path / "user"),
           "MLFLOW_TRACKING_URI": f"sqlite:///{home}/quorvel.db"}
    out = fresh_python(
        """
        import json, os
        os.chdir(WORK)
        os.environ.pop("MLFLOW_EXPERIMENT_ID", None)
        os.environ.pop("MLFLOW_EXPERIMENT_NAME", None)
        import mlflow
        with open("mine.txt", "w") as f:
            f.write("the user's")
        with mlflow.start_run() as run:  # the user's own MLflow call makes the store, in "Default"
            mlflow.log_artifact("mine.txt")
        os.remove("mine.txt")
        mine = mlflow.MlflowClient().get_run(run.info.run_id).info.artifact_uri
        from quorvel.dashboard.experiment import Experiment
        from quorvel.utils.results import ValidationResult
        ws = Experiment("Default")
        ws.fs.register("acc", ValidationResult(key="k", data="d", model="m", inputs={}, value={"v": 3},
                                               options=None, table=None))
        client = mlflow.MlflowClient()
        with mlflow.start_run(experiment_id="0") as later:  # and a later run of the user's own in "Default"
            pass
        print(json.dumps({
            "id": ws.experiment_id, "test": ws.fs.load_registered_test("acc")["value"],
            "acc": client.get_run(ws.fs.list_registered_tests("acc").Id[0]).info.artifact_uri,
            "mine": [mine, client.get_run(run.info.run_id).info.artifact_uri],
            "later": client.get_run(later.info.run_id).info.artifact_uri,
            "location": client.get_experiment("0").artifact_location,
            "work": sorted(os.path.relpath(os.path.join(r, f)) for r, _, fs in os.walk(".") for f in fs)}))
        """.replace("WORK", repr(str(work))),
        env=env,
    )
    found = json.loads(out.strip().splitlines()[-1])
    assert found["id"] == "0" and found["test"] == {"v": 3}
    # the package's run keeps its files in the store's artefact folder
    assert found["acc"].startswith(f"file://{home}/mlruns/0/") and found["acc"].endswith("/artifacts"), found
    assert os.path.isfile(os.path.join(url2pathname(urlparse(found["acc"]).path), "acc.json"))
    # the user's own runs, earlier and later, stay where MLflow put them: the working folder's ./mlruns
    mine, mine_now = found["mine"]
    assert mine == mine_now and found["location"].removeprefix("file://") == f"{work}/mlruns/0", found
    assert found["later"].removeprefix("file://").startswith(f"{work}/mlruns/0/"), found
    assert [f for f in found["work"] if not f.endswith(".yaml")] == [
        os.path.relpath(os.path.join(url2pathname(urlparse(mine).path), "mine.txt"), work)], found["work"]


# Registrations into experiments whose artefact folder MLflow chose by its own
# default (./mlruns/<experiment id> of the working folder when the store was
# opened): in the store's home, the layout of stores the package made before
# it chose its own folders, or in a user's own working folder.
REGISTER_INTO_MLFLOW_EXPERIMENTS = """
import json, os
import numpy as np, pandas as pd
from sklearn.linear_model import LinearRegression
os.environ.pop("MLFLOW_TRACKING_URI", None)
from quorvel.utils.mlflow import get_mlflow_config
home, uri, _ = get_mlflow_config()
os.chdir(MADE_IN)
import mlflow
from quorvel.utils.constants import QUORVEL_TEST_TAG
client = mlflow.MlflowClient(uri)
ids = {name: client.create_experiment(name, tags=tags) for name, tags in [
    ("old-data", {"register_purpose": "True"}), ("old-zoo", {"register_purpose": "True"}),
    ("old-suite", {"type": QUORVEL_TEST_TAG, "register_purpose": "True"})]}
from quorvel.data.local_dataset import LocalDataSet
from quorvel.models.local_model_zoo import LocalModelZoo
from quorvel.models.wrappers.sklearn import QvSKLearnRegressor
from quorvel.testsuite.local_testsuite import LocalTestSuite
from quorvel.utils.results import ValidationResult
frame = pd.DataFrame({"a": np.arange(30.0), "b": np.arange(30.0) % 7})
frame["y"] = frame.a * 2 + frame.b
ds = LocalDataSet(name="kept", experiment_name="old-data")
ds.load_dataframe(frame)
ds.set_random_split(test_ratio=0.3)
ds.register(name="kept")
zoo = LocalModelZoo(ds, experiment_name="old-zoo")
zoo.add_model(QvSKLearnRegressor(LinearRegression()).fit(frame[["a", "b"]].to_numpy(), frame.y.to_numpy()),
              name="lin")
zoo.register("lin")
suite = LocalTestSuite(name="old-suite")
suite.register("acc", ValidationResult(key="k", data="kept", model="lin", inputs={}, value={"v": 2},
                                       options=None, table=None))
assert [ds.experiment_id, zoo.experiment_id, suite.experiment_id] == list(ids.values())
files = {}
for name, eid in ids.items():
    location = client.get_experiment(eid).artifact_location
    files[location] = [os.path.join(folder, f).replace(run.info.run_id, "<run>") for run in client.search_runs([eid])
                       for folder in [run.info.artifact_uri.removeprefix("file://")] for f in os.listdir(folder)]
print(json.dumps(files))
"""

LOAD_BACK = """
import json, os
import numpy as np
os.environ.pop("MLFLOW_TRACKING_URI", None)
os.chdir(ELSEWHERE)
from quorvel.data.local_dataset import LocalDataSet
from quorvel.models.local_model_zoo import LocalModelZoo
from quorvel.testsuite.local_testsuite import LocalTestSuite
ds = LocalDataSet()
ds.load_registered_data("kept")
model = LocalModelZoo(ds, experiment_name="old-zoo").load_registered_model("lin")
X = ds.data[["a", "b"]].to_numpy()
print(json.dumps({"rows": len(ds.data), "fit": float(np.abs(model.predict(X) - ds.data.y.to_numpy()).max()),
                  "test": LocalTestSuite(name="old-suite").load_registered_test("acc")["value"]}))
"""


@pytest.mark.parametrize("made_in", ["home", "work"], ids=["older layout <home>/mlruns/<id>", "a user's folder"])
def test_registrations_are_read_from_the_folder_their_experiment_names(fresh_python, tmp_path, made_in):
    skip_without_sqlite()
    home, work, elsewhere = tmp_path / "store", tmp_path / "work", tmp_path / "elsewhere"
    work.mkdir()
    elsewhere.mkdir()
    env = {"MLFLOW_HOME": str(home), "HOME": str(tmp_path / "user")}
    folder = {"home": home, "work": work}[made_in]
    out = fresh_python(REGISTER_INTO_MLFLOW_EXPERIMENTS.replace("MADE_IN", repr(str(folder))), env=env)
    files = json.loads(out.strip().splitlines()[-1])
    # the experiments keep MLflow's folders <made in>/mlruns/<experiment id>, plain paths; the package's
    # runs keep their files in the store's artefact folder, beside an older layout's or instead of a user's
    assert sorted(files) == sorted(f"{folder}/mlruns/{i}" for i in ("1", "2", "3")), files
    placed = [f for names in files.values() for f in names]
    assert all(os.path.dirname(f) in [f"{home}/mlruns/{i}/<run>/artifacts" for i in ("1", "2", "3")]
               for f in placed), files
    assert {f"{home}/mlruns/{i}/<run>/artifacts/{f}"
            for i, f in zip(("1", "2", "3"), ("kept-data.csv", "lin.pkl", "acc.json"))} <= set(placed), files
    assert made_in == "home" or not (work / "mlruns").exists()
    found = json.loads(fresh_python(LOAD_BACK.replace("ELSEWHERE", repr(str(elsewhere))), env=env)
                       .strip().splitlines()[-1])
    assert found["rows"] == 30 and found["fit"] < 1e-6 and found["test"] == {"v": 2}
    assert os.listdir(elsewhere) == []
