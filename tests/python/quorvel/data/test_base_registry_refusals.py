"""Refused registrations, split names and loads of registered data sets change
neither the data set nor the tracking store (a real SQLite store)."""
import copy
import json
import pathlib
import shutil
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest


def rows(n, seed=0):
    rng = np.random.default_rng(seed)
    return pd.DataFrame({"a": rng.normal(size=n), "b": rng.choice(["x", "y"], size=n), "t": rng.normal(size=n)})


def fill(ds, n=12):
    """Every kind of table: split, protected data, an extra split with its protected table, a status."""
    ds.load_dataframe(rows(n))
    ds.set_random_split(test_ratio=0.25)
    ds.set_protected_data(pd.DataFrame({"sex": ["f", "m"] * (n // 2)}))
    ds.set_raw_extra_data("oot", rows(3, seed=1))
    ds.set_protected_extra_data("oot", pd.DataFrame({"g": [1, 2, 3]}))
    ds.status = {"raw_meta_info": None, "pending_steps": [], "executed_steps": [{"name": ds.name}]}
    return ds


@pytest.fixture(scope="module")
def world(module_store, run_folder):
    """The module's store, holding the data set "credit" registered with all eight files."""
    cls, home = module_store
    credit = fill(cls(name="credit"))
    credit.register()
    run_id = credit.mlflow_client.get_model_version("credit", 1).run_id
    folder = pathlib.Path(run_folder(credit, run_id))
    assert home / "mlruns" in folder.parents
    backup = home.parent / "backup"
    shutil.copytree(folder, backup)
    return SimpleNamespace(cls=cls, home=home, folder=folder, backup=backup, names=[])


@pytest.fixture
def ds(world, request):
    """A filled data set of the same experiment, named after the test (the store
    is shared); the files of "credit" are put back afterwards."""
    yield fill(world.cls(name=f"ds{len(world.names)}"), n=8)
    world.names.append(request.node.name)
    shutil.rmtree(world.folder)
    shutil.copytree(world.backup, world.folder)


def state_of(ds):
    meta = ds.meta_info
    return {
        "tables": (ds.raw_data, ds.data, ds.protected_data),
        "splits": tuple(dict(d) for d in (ds.raw_extra_data, ds.extra_data, ds.protected_extra_data)),
        "meta": meta,
        "meta_dict": json.dumps(meta.to_dict()),
        "name": ds.name,
        "status": copy.deepcopy(ds.status),
        "built_in": ds.is_built_in(),
    }


def assert_same_state(now, before):
    assert all(x is y for x, y in zip(now["tables"], before["tables"]))
    for d_now, d_before in zip(now["splits"], before["splits"]):
        assert list(d_now) == list(d_before) and all(d_now[k] is d_before[k] for k in d_now)
    assert now["meta"] is before["meta"] and now["meta_dict"] == before["meta_dict"]
    assert (now["name"], now["status"], now["built_in"]) == (before["name"], before["status"], before["built_in"])


def store_of(ds, home):
    c = ds.mlflow_client
    entries = sorted((m.name, sorted(m.tags.items())) for m in c.search_registered_models())
    versions = sorted((v.name, int(v.version), sorted(v.tags.items())) for v in c.search_model_versions())
    runs = sorted(r.info.run_id for r in c.search_runs([ds.experiment_id]))
    files = sorted(str(p.relative_to(home)) for p in home.glob("mlruns/*/*/artifacts/*"))
    return entries, versions, runs, files


def nothing(world, ds):
    pass


def registered_once(world, ds):
    ds.register()


def fails(message, error=OSError):
    def step(*args, **kwargs):
        raise error(message)
    return step


def fail_on(method, message):
    """Makes the data set's own `method` fail (after `save` has uploaded its files)."""
    def arrange(world, ds):
        setattr(ds, method, fails(message))
    return arrange


def credit_file(suffix, content=None):
    """Removes one artefact file of "credit", or replaces its content."""
    def arrange(world, ds):
        path = world.folder / f"credit{suffix}"
        if content is None:
            path.unlink()
        else:
            path.write_bytes(content)
    return arrange


def load_credit(ds):
    ds.load_registered_data("credit")


def add_split(name):
    return lambda ds: ds.set_raw_extra_data(name, ds.raw_data.iloc[:2])


def cut_to_header(suffix):
    def arrange(world, ds):
        path = world.folder / f"credit{suffix}"
        path.write_text(path.read_text().splitlines()[0] + "\n")
    return arrange


def flip_last_byte(suffix):
    def arrange(world, ds):
        path = world.folder / f"credit{suffix}"
        content = path.read_bytes()
        path.write_bytes(content[:-1] + bytes([content[-1] ^ 1]))
    return arrange


MISSING = "these files that its registration wrote are missing"
CHANGED = "has changed since it was registered"
CASES = [
    # registration: every check runs before anything is stored
    ("name too long", nothing, lambda ds: ds.register(name="é" * 116), ValueError,
     r"is 232 bytes long \(UTF-8\); at most 230 bytes fit.*Pass a shorter name", None),
    ("tags not a dict", nothing, lambda ds: ds.register(tags=5), TypeError,
     r"The tags 5 \(int\) cannot be registered: tags are a dict", None),
    ("tag key the store refuses", nothing, lambda ds: ds.register(tags={"a|b": "x"}), ValueError,
     r"The tag key 'a\|b' cannot be stored: tag keys are texts of at most 250 characters", None),
    ("tag key not text", nothing, lambda ds: ds.register(tags={1: "x"}), TypeError, r"The tag key 1 \(int\)", None),
    ("tag value too long", nothing, lambda ds: ds.register(tags={"k": "v" * 5001}), ValueError,
     r"The tag 'k' holds a value of 5001 characters; the tracking store keeps at most 5000", None),
    ("split counts too long for a tag", lambda w, ds: [ds.set_raw_extra_data(f"s{i:03d}" + "x" * 200, ds.raw_data)
                                                       for i in range(30)],
     lambda ds: ds.register(), ValueError, r"The tag 'data_splits' holds a value of \d+ characters", None),
    ("extra split without rows", lambda w, ds: ds.set_raw_extra_data("empty", ds.raw_data.iloc[:0]),
     lambda ds: ds.register(), ValueError,
     r"The extra split 'empty' holds no rows and cannot be registered.*delete_extra_data\('empty'\)", None),
    ("tag numpy number", nothing, lambda ds: ds.register(tags={"n": np.int64(3)}), TypeError,
     r"The tag 'n' = 3 \(numpy.int64\) cannot be registered: a tag takes no numpy.int64.*int\(\), float\(\)", None),
    ("tag set", nothing, lambda ds: ds.register(tags={"s": {1}}), TypeError, r"The tag 's' = \{1\} \(set\) cannot be",
     None),
    ("description bytes", nothing, lambda ds: ds.register(description=b"x"), ValueError,
     "with the description b'x', must be written as a JSON file.*Pass a text as description", TypeError),
    ("description list", nothing, lambda ds: ds.register(description=["x"]), TypeError,
     r"The description \['x'\] \(list\) cannot be used: it must be a text \(str\) or None", None),
    ("description lone surrogate", nothing, lambda ds: ds.register(description="\ud800"), ValueError,
     r"The description '\\ud800' cannot be used: it holds characters that UTF-8 cannot write \(a lone surrogate\)",
     UnicodeEncodeError),
    # registration: a failure after the first store change removes what was created
    ("status file fails", fail_on("save_preprocessing", "disk full"), lambda ds: ds.register(), OSError,
     "disk full", None),
    ("meta file fails", fail_on("save_meta_info", "no space"), lambda ds: ds.register(), OSError, "no space", None),
    ("new version fails", lambda w, ds: (ds.register(), fail_on("save_preprocessing", "late")(w, ds)),
     lambda ds: ds.register(override=True), OSError, "late", None),
    # extra split names are texts that pass the name check
    *[(f"split name {name!r}", nothing, add_split(name), ValueError,
       r"The extra split name .* cannot be used: it must be a text \(str\)", None)
      for name in (None, np.nan, 5, 5.0, True, ("a",), b"oot")],
    ("split name too long", nothing, add_split("s" * 231), ValueError,
     r"The extra split name 's{40}'\.\.\. is 231 bytes long \(UTF-8\); at most 230 bytes fit", None),
    # loading needs every file the registration wrote, readable
    *[(f"missing {suffix}", credit_file(suffix), load_credit, FileNotFoundError,
       f"'credit' version 1 cannot be loaded: {MISSING}.*\n  credit{suffix} \\({what}\\)", None)
      for suffix, what in [
          ("-raw-data.csv", "raw table"), ("-protected-data.csv", "protected table"),
          ("-raw-extra-data.csv", "raw extra splits"),
          ("-protected-extra-data.csv", "protected tables of the extra splits"),
          ("-data.csv", "preprocessed table"), ("-extra-data.csv", "preprocessed extra splits"),
          (".json", "meta information"), (".pkl", "preprocessing status")]],
    # ... and unchanged since registration: size and SHA-256 are recorded with the version
    ("changed json", credit_file(".json", b"{not json"), load_credit, ValueError,
     f"its meta information file .*credit.json {CHANGED}: it holds 9 bytes where \\d+ were written", None),
    ("empty table", credit_file("-data.csv", b""), load_credit, ValueError,
     f"its preprocessed table file .*credit-data.csv {CHANGED}: it holds 0 bytes", None),
    ("table cut to its header", cut_to_header("-raw-data.csv"), load_credit, ValueError,
     f"'credit' version 1 cannot be loaded: its raw table file .*credit-raw-data.csv {CHANGED}", None),
    ("one byte changed", flip_last_byte(".pkl"), load_credit, ValueError,
     f"its preprocessing status file .*credit.pkl {CHANGED}: its content differs from what was written", None),
]


@pytest.mark.parametrize("arrange, act, error, message, cause", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_refused_calls_change_nothing(world, ds, arrange, act, error, message, cause):
    arrange(world, ds)
    before, store_before = state_of(ds), store_of(ds, world.home)
    with pytest.raises(error, match=message) as info:
        act(ds)
    assert_same_state(state_of(ds), before)
    assert store_of(ds, world.home) == store_before
    if cause is not None:
        assert isinstance(info.value.__cause__, cause)


def test_after_a_failed_registration_the_name_registers(world, ds):
    fail_on("save_preprocessing", "disk full")(world, ds)
    with pytest.raises(OSError):
        ds.register(name="retry")
    del ds.save_preprocessing
    ds.register(name="retry")  # not "Register name is exist": the failed attempt left no entry
    assert ds.version == 1
    back = world.cls(name="other")
    back.load_registered_data("retry")
    assert back.status == ds.status and back.get_extra_data_list() == ["oot"]


def test_the_longest_name_that_fits(world, ds, tmp_path):
    # file systems refuse a file name of 256 bytes; the longest artefact suffix has 25
    with pytest.raises(OSError, match="File name too long"):
        (tmp_path / ("n" * 231 + "-protected-extra-data.csv")).write_text("")
    name = "n" * 230
    ds.register(name=name)
    files = sorted(f.path for f in ds.mlflow_client.list_artifacts(ds.mlflow_client.get_model_version(name, 1).run_id))
    assert f"{name}-protected-extra-data.csv" in files and len(files) == 8
    back = world.cls(name="other")
    back.load_registered_data(name)
    assert back.name == name and list(back.protected_extra_data) == ["oot"]


def test_oddly_named_models_do_not_block_registration(world, ds):
    c = ds.mlflow_client
    odd, other_exp = "it's \"odd\" \\", "elsewhere"

    def model(name, datasets, experiment_id=ds.experiment_id):
        c.create_registered_model(name, tags={"artifact_type": "quorvel_model", "experiment_id": experiment_id})
        for d in datasets:
            c.create_model_version(name, "file:///nowhere", tags={} if d is None else {"dataset": d})

    mine = ds.name
    model(odd, ["other data"])  # someone's model, trained elsewhere
    model(odd + "2", [mine, mine])  # trained on an earlier data set of this name: related, whatever its name
    model("mixed", [mine, "other data"])
    model("untagged", [mine, None])  # its version on the data set goes; the untagged one keeps the entry
    model("bare", [])  # no version: not related either
    model("foreign", [mine], experiment_id=other_exp)
    ds.register()
    names = sorted(m.name for m in c.search_registered_models())
    assert odd + "2" not in names and {odd, "mixed", "untagged", "bare", "foreign", mine} <= set(names)
    assert [v.tags["dataset"] for v in c.search_model_versions("name = 'mixed'")] == ["other data"]
    assert [v.tags for v in c.search_model_versions("name = 'untagged'")] == [{}]
    assert ds.version == 1 and c.get_model_version(mine, 1).tags["dataset"] == mine


def test_split_names_come_back_as_the_texts_they_were(world, ds):
    for name in ("5", "5.0", "NA", " x ", "a,b", "None"):
        ds._set_raw_extra_data(name, ds.raw_data.iloc[:1])
    ds.register(name="texts")
    back = world.cls(name="other")
    back.load_registered_data("texts")
    assert back.get_extra_data_list() == ["oot", "5", "5.0", "NA", " x ", "a,b", "None"]


def test_temporary_files_go_and_runs_end_on_every_path(world, ds, tmp_path, monkeypatch):
    import tempfile

    scratch = tmp_path / "scratch"
    scratch.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(scratch))
    ds.register(name="ends")
    fail_on("save_preprocessing", "disk full")(world, ds)
    with pytest.raises(OSError, match="disk full"):
        ds.register(name="ends", override=True)
    assert list(scratch.iterdir()) == []
    c = ds.mlflow_client
    (version,) = c.search_model_versions("name = 'ends'")  # the failed one left nothing
    assert c.get_run(version.run_id).info.status == "FINISHED"


def test_names_with_both_quotes_register_list_load_and_delete(world, ds):
    odd, near = "it's \"q\"", "IT_S \"Q\""  # `near` matches the search pattern, not the name
    for name in (near, odd):
        ds.register(name=name)
    assert list(ds.list_registered_data(odd)["Name"]) == [odd]
    back = world.cls(name="other")
    back.load_registered_data(odd)
    assert back.name == odd and back.version == 1
    ds.delete_registered_data(odd)
    assert odd not in list(ds.list_registered_data()["Name"]) and near in list(ds.list_registered_data()["Name"])


def test_one_name_check_for_listing_loading_and_deleting(world, ds):
    for call in (ds.list_registered_data, ds.load_registered_data, ds.delete_registered_data):
        with pytest.raises(ValueError, match="is 231 bytes long"):
            call("n" * 231)
        with pytest.raises(ValueError, match="must not be empty and must not contain a path separator"):
            call("a/b")
        with pytest.raises(TypeError, match=r"The registered data set name 5 \(int\) cannot be used"):
            call(5)


def cut_short(client, home, name, version, remove):
    """Makes a registered version look as one whose registration was killed before it wrote `remove`."""
    run_id = client.get_model_version(name, version).run_id
    client.set_tag(run_id, "quorvel.registration", "started")
    (next(home.glob(f"mlruns/*/{run_id}/artifacts")) / f"{name}{remove}").unlink()


def test_a_version_cut_short_is_passed_over(world, ds):
    c = ds.mlflow_client
    ds.register(name="cut")
    ds.load_dataframe(rows(9))
    ds.register(name="cut", override=True)
    ds.load_dataframe(rows(10))
    ds.register(name="cut", override=True)
    cut_short(c, world.home, "cut", 3, ".json")
    cut_short(c, world.home, "cut", 2, "-data.csv")
    back = world.cls(name="other")
    back.load_registered_data("cut")  # the newest version that finished
    assert back.version == 1 and back.shape[0] == 8
    with pytest.raises(ValueError, match="'cut' version 3 cannot be loaded: its registration did not finish"):
        back.load_registered_data("cut", version=3)
    assert back.version == 1
    assert sorted(ds.list_registered_data("cut")["Version"]) == [1, 2, 3]  # the listing shows the store as it is
    cut_short(c, world.home, "cut", 1, ".pkl")
    with pytest.raises(ValueError, match=r"'cut' has no version whose registration finished \(versions 3, 2, 1 "):
        back.load_registered_data("cut")
    c.create_registered_model("empty", tags={"artifact_type": "quorvel_dataset"})
    with pytest.raises(ValueError, match="'empty' has no version yet"):
        back.load_registered_data("empty")


def test_an_older_registration_without_records_is_read_as_it_was(world, ds):
    """A version registered before sizes and digests were kept: its file list alone, read as it is."""
    ds.register(name="older")
    c = ds.mlflow_client
    run = c.get_run(c.get_model_version("older", 1).run_id)
    for key in run.data.tags:
        if key.startswith("quorvel."):
            c.delete_tag(run.info.run_id, key)
    c.set_tag(run.info.run_id, "quorvel.dataset_files", json.dumps(["-raw-data.csv", "-data.csv", ".json", ".pkl"]))
    folder = next(world.home.glob(f"mlruns/*/{run.info.run_id}/artifacts"))
    back = world.cls(name="other")
    back.load_registered_data("older")
    assert back.get_extra_data_list() == []  # only the listed files are read
    (folder / "older.json").write_text("{not json")
    with pytest.raises(ValueError, match=r"its meta information file .*older.json cannot be read back \(JSONDecode"):
        back.load_registered_data("older")
