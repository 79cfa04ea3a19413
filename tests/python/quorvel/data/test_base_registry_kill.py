"""Registrations killed (SIGKILL) at random moments: afterwards the store still
lists, and the newest registration that finished loads, for data sets, zoo
models and test results alike (a real SQLite store).

Every registration and every check runs in a child forked from this process.
This process never opens the store itself, so no database connection is
carried across a fork."""
import json
import os
import random
import signal
import time
import traceback

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import Ridge

pytestmark = pytest.mark.skipif(not hasattr(os, "fork"), reason="the kill test forks its registering processes")

KILLS = 3


def rows(n):
    """The table of `n` rows; its row count tells which registration it was."""
    rng = np.random.default_rng(n)
    return pd.DataFrame({"a": rng.normal(size=n), "b": rng.choice(["x", "y"], size=n), "t": rng.normal(size=n)})


def fork(work, out=None):
    """Runs `work` in a child; what it returns is written as JSON to the pipe
    `out`. The child leaves through os._exit, so none of this process's
    clean-up runs in it."""
    pid = os.fork()
    if pid:
        return pid
    code = 0
    try:
        result = {"ok": work()}
    except BaseException as e:  # the child reports every failure to the parent
        result, code = {"error": f"{type(e).__name__}: {e}", "trace": traceback.format_exc()}, 1
    if out is not None:
        os.write(out, json.dumps(result).encode())
    os._exit(code)


def in_child(work):
    """`work()` run in a child to its end; returns its result or fails with its error."""
    read, write = os.pipe()
    pid = fork(work, write)
    os.close(write)
    chunks = []
    while chunk := os.read(read, 65536):
        chunks.append(chunk)
    os.close(read)
    os.waitpid(pid, 0)
    answer = json.loads(b"".join(chunks) or b'{"error": "the child wrote nothing"}')
    assert "error" not in answer, answer.get("trace", answer["error"])
    return answer["ok"]


class Registrar:
    """One data set, one zoo and one suite of the store; `register(n)` registers all three for table n."""

    def __init__(self, cls):
        from quorvel.models.local_model_zoo import LocalModelZoo
        from quorvel.models.wrappers.sklearn import QvSKLearnRegressor
        from quorvel.testsuite.local_testsuite import LocalTestSuite

        self.ds = cls(name="credit")
        self.zoo = LocalModelZoo(self.ds, experiment_name="zoo")
        self.suite = LocalTestSuite(name="suite")
        self.model = lambda n: QvSKLearnRegressor(Ridge(alpha=float(n))).fit(rows(n)[["a"]].values, rows(n)["t"])

    def register(self, n):
        from quorvel.utils.results import ValidationResult

        self.ds.load_dataframe(rows(n))
        self.ds.register(override=True, tags={"n": str(n)})
        self.zoo.add_model(self.model(n), name="ridge", replace=True)
        self.zoo.register("ridge", tags={"n": str(n)})
        self.suite.register("acc", ValidationResult(key="k", data="credit", model="ridge", inputs={}, value={"n": n},
                                                    options=None, table=None))


def check(cls):
    """What a reader of the store finds: the listings, and the latest loadable registration of each kind."""
    reader = Registrar(cls)
    client = reader.ds.mlflow_client
    listed = reader.ds.list_registered_data()
    assert list(listed["Name"]) == ["credit"]
    versions = reader.ds.list_registered_data("credit")

    back = cls(name="reader")
    back.load_registered_data("credit")
    n = len(back.raw_data)
    pd.testing.assert_frame_equal(back.raw_data, rows(n))  # every file of one registration, none cut
    # the newest version whose registration finished, and nothing newer finished
    def finished(version):
        run = client.get_run(client.get_model_version("credit", version).run_id)
        return run.data.tags.get("quorvel.registration") == "complete"

    assert back.version == max(int(v) for v in versions["Version"] if finished(v))
    assert client.get_model_version("credit", back.version).tags["n"] == str(n)

    # the zoo model and the test: the latest of each, each of one registration
    model = reader.zoo.load_registered_model("ridge")
    version = int(model.name.rsplit("-", 1)[1])
    assert client.get_model_version("ridge", version).tags["n"] == str(int(model.estimator.alpha))
    assert version == max(reader.zoo.list_registered_models(name="ridge")["Version"])  # the version comes last
    test = reader.suite.load_registered_test("acc")
    assert test is not None and test["key"] == "k" and test["value"]["n"] >= 5
    assert test["name"].rsplit("-", 1)[1] in list(reader.suite.list_registered_tests("acc")["Id"])

    statuses = [r.info.status for r in client.search_runs([reader.ds.experiment_id])]
    return {"n": n, "version": back.version, "running": statuses.count("RUNNING")}


def test_killed_registrations_leave_a_store_that_lists_and_loads(store):
    cls = store
    assert in_child(lambda: Registrar(cls).register(5) or "registered") == "registered"

    draw = random.Random(57)
    for kill in range(KILLS):
        first = 10 * (kill + 1)
        signal_read, signal_write = os.pipe()
        errors_read, errors_write = os.pipe()

        def register_until_killed():
            registrar = Registrar(cls)
            registrar.register(first)
            os.write(signal_write, b"r")  # one whole registration of this round is in the store
            for n in range(first + 1, first + 1000):
                registrar.register(n)

        pid = fork(register_until_killed, errors_write)
        os.close(signal_write)
        os.close(errors_write)
        started = os.read(signal_read, 1) == b"r"
        if started:
            time.sleep(draw.uniform(0.0, 0.6))  # into one of the next registrations, at a random moment
            os.kill(pid, signal.SIGKILL)
        _, status = os.waitpid(pid, 0)
        report = os.read(errors_read, 65536).decode()
        os.close(signal_read)
        os.close(errors_read)
        assert started and os.WIFSIGNALED(status), f"the registering child ended by itself: {report}"

        found = in_child(lambda: check(cls))
        assert found["n"] >= first  # the newest registration that finished, not an older one
        assert found["running"] <= kill + 1  # only killed registrations leave a run running
