"""The suite's test registry and report on a real tracking store: the stored
record and its round trip, selection and deletion of runs, refusals that
leave the store unchanged, and the HTML report of the latest registrations."""
import json
import os
import re
import shutil
import subprocess
import time
import uuid

import numpy as np
import pandas as pd
import pytest

from quorvel.testsuite.local_testsuite import LocalTestSuite
from quorvel.utils.results import ValidationResult


@pytest.fixture(scope="module")
def suite(store):
    return LocalTestSuite(name="registry")


@pytest.fixture
def fresh_suite(store):
    """A suite of its own experiment, for tests that read every registration."""
    return LocalTestSuite(name="report-" + uuid.uuid4().hex[:8])


def result(table=None, **fields):
    record = {"key": "diagnose_accuracy_table", "data": "credit", "model": "xgb", "inputs": {"metric": "MSE"},
              "value": {"MSE": 0.5}, "options": None}
    record.update(fields)
    return ValidationResult(table=table, **record)


def run_ids(suite, name=None):
    return list(suite.list_registered_tests(name).Id)


def scorer():
    pass


# stored table (or other fields), what loading gives back
ROUND_TRIPS = {
    "row labels come back as text": (
        {"table": pd.DataFrame({"MSE": [0.25, 0.5, 1.0]})},
        {"table": pd.DataFrame({"MSE": [0.25, 0.5, 1.0]}, index=["0", "1", "2"])}),
    "two column levels": (
        {"table": pd.DataFrame([[1, 2.5]], columns=pd.MultiIndex.from_tuples([("a", 1), ("a", 2)]), index=["r"])},
        {"table": pd.DataFrame([[1, 2.5]], columns=pd.MultiIndex.from_tuples([("a", "1"), ("a", "2")]),
                               index=["r"])}),
    "a label holding the joiner": (
        {"table": pd.DataFrame({"x_-_-_y": [1], "z": [2]}, index=["r"])},
        {"table": pd.DataFrame([[1, 2]], columns=pd.Index([("x", "y"), "z"], tupleize_cols=False), index=["r"])}),
    "a missing cell": (
        {"table": pd.DataFrame({"score": [np.nan, 2.0]}, index=["a", "b"])},
        {"table": pd.DataFrame({"score": [np.nan, 2.0]}, index=["a", "b"])}),
    "two named tables": (
        {"table": {"train": pd.DataFrame({"MSE": [1.0]}), "test": pd.DataFrame({"MSE": [2.0], "MAE": [3.0]})}},
        {"table": {"train": pd.DataFrame({"MSE": [1.0]}, index=["0"]),
                   "test": pd.DataFrame({"MSE": [2.0], "MAE": [3.0]}, index=["0"])}}),
    "an empty table": ({"table": pd.DataFrame()}, {"table": {}}),
    "no table": ({"table": None}, {"table": None}),
    "figures keyed by (chart kind, split) pairs": (
        {"options": {("roc_auc", "train"): {"chart_id": "a"}, ("roc_auc", "test"): {"chart_id": "b"}}},
        {"options": {("roc_auc", "train"): {"chart_id": "a"}, ("roc_auc", "test"): {"chart_id": "b"}}}),
    "numpy values and a callable": (
        {"inputs": {"metric": scorer, "bins": np.arange(3)}, "value": {"n": np.int64(3), "x": np.float32(0.5)}},
        {"inputs": {"metric": "<function scorer>", "bins": [0, 1, 2]}, "value": {"n": 3, "x": 0.5}}),
}


def assert_same(loaded, expected):
    if isinstance(expected, pd.DataFrame):
        pd.testing.assert_frame_equal(loaded, expected)
    elif isinstance(expected, dict) and expected and isinstance(next(iter(expected.values())), pd.DataFrame):
        assert list(loaded) == list(expected)
        for name in expected:
            pd.testing.assert_frame_equal(loaded[name], expected[name])
    else:
        assert loaded == expected


@pytest.mark.parametrize("stored, expected", ROUND_TRIPS.values(), ids=ROUND_TRIPS.keys())
def test_round_trip(suite, stored, expected):
    name = "trip-" + uuid.uuid4().hex[:6]
    suite.register(name, result(**stored))
    (run_id,) = run_ids(suite, name)
    loaded = suite.load_registered_test(name)
    assert list(loaded) == ["key", "inputs", "model", "data", "value", "options", "table", "name"]
    assert loaded["name"] == f"{name}-{run_id}" and loaded["key"] == "diagnose_accuracy_table"
    for field, value in expected.items():
        assert_same(loaded[field], value)


def test_the_stored_file(suite, run_folder):
    frame = pd.DataFrame([[np.nan, 1]], columns=pd.MultiIndex.from_tuples([("a", 1), ("b", "c")]))
    suite.register("file", result(frame, inputs={"feature": "Größe"}), tags={"owner": "me"})
    (run_id,) = run_ids(suite, "file")
    assert os.listdir(run_folder(suite, run_id)) == ["file.json"]
    with open(os.path.join(run_folder(suite, run_id), "file.json"), encoding="utf-8") as f:
        text = f.read()
    assert text.isascii() and "Gr\\u00f6\\u00dfe" in text
    assert '"table": {"a_-_-_1": {"0": NaN}, "b_-_-_c": {"0": 1}}' in text
    assert suite.list_registered_tests("file").Tags[0] == {"owner": "me"}


def test_one_name_twice_and_selection_by_run_id(suite, run_folder):
    suite.register("twice", result(value=1))
    time.sleep(0.01)  # the store orders runs by their start in milliseconds
    suite.register("twice", result(value=2))
    latest, older = run_ids(suite, "twice")
    assert suite.load_registered_test("twice") == suite.load_registered_test("twice", latest)
    assert suite.load_registered_test("twice")["value"] == 2
    assert suite.load_registered_test("twice", run_id=older)["name"] == "twice-" + older
    assert suite.load_registered_test("twice", run_id=older)["value"] == 1
    assert suite.load_registered_test("other", run_id=older) is None

    assert suite.delete_registed_test("twice") is None  # the most recent one
    assert run_ids(suite, "twice") == [older] and not os.path.exists(os.path.dirname(run_folder(suite, latest)))
    assert suite.load_registered_test("twice")["value"] == 1
    before = run_ids(suite)
    assert suite.load_registered_test("never") is None and suite.delete_registed_test("never") is None
    assert run_ids(suite) == before


def test_a_quote_in_a_name(suite):
    for name in ["it's", 'say "hi"', "both' and \""]:
        suite.register(name, result(value=name))
        assert suite.load_registered_test(name)["value"] == name
        suite.delete_registed_test(name)
        assert suite.load_registered_test(name) is None


def test_adding_a_file_to_an_existing_run(suite, run_folder):
    suite.register("host", result(value="host"))
    (run_id,) = run_ids(suite, "host")
    suite.register("guest", result(value="guest"), run_id=run_id)
    assert run_ids(suite, "host") == [run_id] and run_ids(suite, "guest") == []
    assert sorted(os.listdir(run_folder(suite, run_id))) == ["guest.json", "host.json"]
    assert suite.load_registered_test("guest") is None  # found by the run's name only
    assert suite.load_registered_test("host")["value"] == "host"


@pytest.mark.parametrize("call, error, message", [
    (lambda s: s.register("../x", result()), ValueError, "register name '../x' cannot be used"),
    (lambda s: s.register("acc", result(), register_name="a/b"), ValueError, "register name 'a/b'"),
    (lambda s: s.register("", result()), ValueError, "register name ''"),
    (lambda s: s.register("n" * 231, result()), ValueError, "is 231 bytes long (UTF-8); at most 230 bytes fit"),
    (lambda s: s.register("tags", result(), tags=5), TypeError, "The tags 5 (int) cannot be registered"),
    (lambda s: s.register("tags", result(), tags={"n": 5}), TypeError, "The tag 'n' = 5 (int) cannot be stored"),
    (lambda s: s.register("tags", result(), tags={"a=b": "x"}), ValueError, "The tag key 'a=b' cannot be stored"),
    (lambda s: s.register("tags", result(), tags={"k": "v" * 8001}), ValueError, "keeps at most 8000"),
    (lambda s: s.register("tags", result(), tags=["a", ["b"]]), TypeError,
     "TestSuite.register: tags is a list holding a list (['b']); a list of tags holds texts"),
    (lambda s: s.list_registered_tests("n" * 231), ValueError, "registered test name 'nnn"),
    (lambda s: s.register(7, result()), TypeError, "must be a text"),
    (lambda s: s.register("stamp", result(value=pd.Timestamp("2024-01-01"))), TypeError, "Timestamp"),
    (lambda s: s.register("set", result(inputs={"features": {"a", "b"}})), TypeError, "set"),
    (lambda s: s.register("listed", result(table={"t": [1, 2]})), TypeError, "The table 't' of the result is a list"),
    (lambda s: s.load_registered_test("../x"), ValueError, "registered test name '../x'"),
    (lambda s: s.delete_registed_test("a\\b"), ValueError, "registered test name"),
    (lambda s: s.load_registered_test("x", run_id="a'\""), ValueError, "run id"),
])
def test_refusals_leave_the_store_unchanged(suite, call, error, message):
    before = run_ids(suite)
    with pytest.raises(error, match=re.escape(message)):
        call(suite)
    assert run_ids(suite) == before


def test_runs_end_and_files_are_checked_at_load(suite, tmp_path, monkeypatch, run_folder):
    import tempfile

    scratch = tmp_path / "scratch"
    scratch.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(scratch))
    suite.register("checked", result(value=1))
    time.sleep(0.01)
    suite.register("checked", result(value=2))
    newer, older = run_ids(suite, "checked")
    client = suite.mlflow_client
    assert [client.get_run(r).info.status for r in (newer, older)] == ["FINISHED", "FINISHED"]
    assert list(scratch.iterdir()) == []
    assert suite.list_registered_tests("checked").Tags.tolist() == [{}, {}]  # the file records are not shown

    path = os.path.join(run_folder(suite, newer), "checked.json")
    with open(path, encoding="utf-8") as f:
        text = f.read()
    with open(path, "w", encoding="utf-8") as f:
        f.write(text.replace('"value": 2', '"value": 3'))
    with pytest.raises(ValueError, match=f"The registered test 'checked' of run {newer} cannot be loaded: its file "
                                         ".*checked.json has changed since it was registered: its content differs"):
        suite.load_registered_test("checked")

    # a registration killed before its file was recorded is passed over by name
    key = next(k for k in client.get_run(newer).data.tags if k.startswith("quorvel.file."))
    client.set_tag(newer, key, "pending")
    assert suite.load_registered_test("checked")["value"] == 1
    with pytest.raises(ValueError, match="cannot be loaded: its registration did not finish"):
        suite.load_registered_test("checked", run_id=newer)
    suite.delete_registed_test("checked", run_id=newer)  # a run id selects it for deletion
    assert run_ids(suite, "checked") == [older]


def test_a_failed_upload_removes_the_new_run(suite, monkeypatch):
    before = run_ids(suite)

    def refuse(run_id, local_path, artifact_path=None):
        raise OSError("disk full")

    monkeypatch.setattr(suite.mlflow_client, "log_artifact", refuse)
    with pytest.raises(OSError, match="disk full"):
        suite.register("upload", result())
    assert run_ids(suite) == before


# ---- listing the suites ----

def test_list_reads_the_package_store_and_lists_suites(fresh_python, tmp_path):
    out = fresh_python(f"""
        import json, os
        os.chdir({str(tmp_path)!r})
        os.environ["MLFLOW_HOME"] = {str(tmp_path / "store")!r}
        os.environ.pop("MLFLOW_TRACKING_URI", None)  # mlflow 3 hands the parent's store down to its children
        from quorvel.testsuite.local_testsuite import LocalTestSuite
        empty = LocalTestSuite.list()
        first = [list(empty.columns), len(empty), os.path.exists("mlruns")]
        LocalTestSuite(name="alpha")
        import mlflow
        mlflow.create_experiment("not-a-suite")
        listed = LocalTestSuite.list()
        print(json.dumps([first, list(listed.Name), sorted(os.listdir(os.environ["MLFLOW_HOME"])),
                          list(listed.columns)]))
    """)
    first, names, home, columns = json.loads(out.strip().splitlines()[-1])
    assert first == [["Name", "Creation Time"], 0, False]
    assert names == ["alpha"] and "quorvel.db" in home and columns == ["Name", "Creation Time"]


# ---- the report ----

def report_records(page):
    """The records as the page's script reads them: evaluated by node when it
    is installed, else read back with the interpreter's literal reader."""
    literal = page.split("var results = ", 1)[1].rsplit(";\nfor (var i = 0;", 1)[0]
    node = shutil.which("node")
    if node:
        run = subprocess.run([node, "-e", f"process.stdout.write(JSON.stringify({literal}))"], capture_output=True,
                             text=True, check=True)
        return json.loads(run.stdout)
    import ast

    return ast.literal_eval(literal.replace("<\\/", "</").replace("<\\u0021--", "<!--"))


def exported(suite, tmp_path, name="report.html"):
    path = tmp_path / "out" / "deeper" / name
    assert suite.export_report(str(path)) is None
    page = path.read_text(encoding="utf-8")
    return page, report_records(page)


def test_report_shows_the_latest_registration_of_each_name_in_order(fresh_suite, tmp_path):
    for name, value in [("acc", 1), ("fair", 2), ("acc", 3), ("robust", 4)]:
        fresh_suite.register(name, result(inputs={"run": value}))
        time.sleep(0.01)
    page, records = exported(fresh_suite, tmp_path)
    assert [r["name"] for r in records] == ["fair", "acc", "robust"]
    assert [json.loads(r["inputs"]) for r in records] == [{"run": 2}, {"run": 3}, {"run": 4}]
    assert list(records[0]) == ["name", "data", "model", "inputs", "tables", "plots"]
    assert records[0]["data"] == '"credit"' and records[0]["model"] == '"xgb"'
    assert f"<h2>Report: {fresh_suite.experiment_name}</h2>" in page


def test_report_values(fresh_suite, tmp_path):
    frame = pd.DataFrame({"financial": ["financial", "nan"], "score": [0.1234567, np.nan]}, index=["a", "b"])
    chart = {"chart_id": "c1", "series": [{"data": [1.0, float("nan"), float("inf")], "name": "NaN"}],
             "xAxis": [{"nameGap": "auto", "type": "auto"}]}
    options = {"first": chart, "group": {"x": {"chart_id": "c2"}, "y": {"chart_id": "c3"}}}
    fresh_suite.register("values", result(frame, inputs={"features": "financial", "alpha": float("nan")},
                                           options=options))
    _, (record,) = exported(fresh_suite, tmp_path)
    assert json.loads(record["tables"]) == [{"index": ["a", "b"], "columns": ["financial", "score"],
                                             "data": [["financial", 0.123457], ["nan", None]]}]
    plots = json.loads(record["plots"])  # the browser's JSON reader takes it
    assert [p["chart_id"] for p in plots] == ["c1", "c2", "c3"]
    assert plots[0]["series"][0] == {"data": [1.0, None, None], "name": "NaN"}
    assert plots[0]["xAxis"] == [{"nameGap": 40, "type": "auto"}]
    assert record["inputs"] == '{"features": "financial", "alpha": NaN}'


def test_report_with_named_tables_and_one_chart(fresh_suite, tmp_path):
    tables = {"train": pd.DataFrame({"MSE": [1.0]}), "test": pd.DataFrame({"MSE": [2.0]})}
    fresh_suite.register("named", result(tables, options={"chart_id": "only"}))
    _, (record,) = exported(fresh_suite, tmp_path)
    assert [t["data"] for t in json.loads(record["tables"])] == [[[1.0]], [[2.0]]]
    assert [p["chart_id"] for p in json.loads(record["plots"])] == ["only"]


def test_report_text_cannot_end_the_script(fresh_suite, tmp_path):
    hostile = "</script><script>alert(1)</script><!--"
    fresh_suite.register("hostile", result(pd.DataFrame({hostile: [1]}), inputs={"features": hostile}))
    page, (record,) = exported(fresh_suite, tmp_path)
    script = page.split('<section id="tests">', 1)[1]
    assert script.count("</script") == 1 and script.rstrip().endswith("</script>\n</body>\n</html>")
    assert "<!--" not in script
    assert json.loads(record["inputs"]) == {"features": hostile}
    assert json.loads(record["tables"])[0]["columns"] == [hostile]


def test_report_without_tests_and_the_file(fresh_suite, tmp_path):
    page, records = exported(fresh_suite, tmp_path)
    assert records == [] and "var results = [];" in page
    target = tmp_path / "plain.html"
    target.write_text("old")
    cwd = os.getcwd()
    os.chdir(tmp_path)
    try:
        fresh_suite.export_report("plain.html")
    finally:
        os.chdir(cwd)
    assert target.read_text(encoding="utf-8") == page


def test_a_failed_report_writes_nothing(fresh_suite, tmp_path):
    fresh_suite.register("bad", result(pd.DataFrame({"a": [1]})))
    fresh_suite.load_registered_test = lambda name: {"data": None, "model": None, "inputs": {}, "options": None,
                                                     "table": {"t": "not a frame"}}
    path = tmp_path / "missing" / "report.html"
    with pytest.raises(AttributeError):
        fresh_suite.export_report(str(path))
    assert not path.parent.exists()


def test_report_heading_of_an_unnamed_suite(store, tmp_path):
    unnamed = LocalTestSuite(name=None)
    page, _ = exported(unnamed, tmp_path)
    assert re.search(r"<h2>Report: testsuite-[0-9a-f]{8}</h2>", page)
