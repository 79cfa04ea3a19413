"""Registry listing and deletion against a real tracking store."""
import pandas as pd
import pytest

import quorvel.utils.registry as R


@pytest.fixture(params=["sqlite", "file"])
def client(request, tmp_path, mlflow_defaults):
    from mlflow import MlflowClient

    if request.param == "sqlite":
        request.getfixturevalue("require_sqlite")
        uri = f"sqlite:///{tmp_path}/quorvel.db"
    else:
        uri = f"file://{tmp_path}/mlruns"
    if request.param == "sqlite":
        return MlflowClient(tracking_uri=uri, registry_uri=uri)
    from mlflow.exceptions import MlflowException

    # mlflow 3 refuses the file-system store unless told otherwise; the
    # package itself stores in SQLite only.
    try:
        client = MlflowClient(tracking_uri=uri, registry_uri=uri)
        client.search_experiments(max_results=1)
        client.search_registered_models(max_results=1)
    except MlflowException as refusal:
        pytest.skip(f"this mlflow refuses the file-system store: {str(refusal).split('. ')[0]}")
    return client


def register(client, name, datasets, kind="quorvel_model", experiment_id="1"):
    tags = {"artifact_type": kind}
    if kind == "quorvel_model":
        tags["experiment_id"] = experiment_id
    client.create_registered_model(name, tags=tags)
    for ds in datasets:
        client.create_model_version(name, source="file:///nowhere", tags={"dataset": ds}, description=f"on {ds}")


def remaining(client, name):
    return sorted((str(v.version), v.tags["dataset"]) for v in client.search_model_versions(f"name='{name}'"))


def names(client):
    return sorted(m.name for m in client.search_registered_models())


def test_empty_store_gives_frames_with_the_columns(client):
    assert list(R.list_registered_models_(client).columns) == ["Name", "Latest Version"]
    assert list(R.list_registered_models_(client, name="none").columns) == ["Name", "Description", "Tags", "Version"]
    assert list(R.list_registered_data_(client).columns) == ["Name", "Latest Version", "Updated Time"]
    assert list(R.list_registered_data_(client, "none").columns) == [
        "Name", "Description", "Tags", "Version", "Updated Time"]
    exp = client.create_experiment("tests")
    assert list(R.list_registered_tests_(client, experiment_id=exp).columns) == ["Id", "Name", "Start Time", "Tags"]
    assert R.list_registered_models_(client, format="list") == []
    assert R.list_registered_models_(client, flat=True) == []


def test_listing_models_and_data(client):
    register(client, "m1", ["A", "A"], experiment_id="1")
    register(client, "m2", ["B"], experiment_id="2")
    register(client, "ds", ["x", "y", "z"], kind="quorvel_dataset")

    frame = R.list_registered_models_(client, experiment_id="1")  # not flat: every experiment
    assert isinstance(frame, pd.DataFrame) and list(frame.index) == [0, 1]
    assert sorted(frame["Name"]) == ["m1", "m2"]
    assert {n: str(v) for n, v in zip(frame["Name"], frame["Latest Version"])} == {"m1": "2", "m2": "1"}

    flat = R.list_registered_models_(client, experiment_id="1", flat=True)
    assert isinstance(flat, list) and len(flat) == 1 and list(flat[0]["Name"]) == ["m1", "m1"]
    assert {t["dataset"] for t in flat[0]["Tags"]} == {"A"}
    flat_list = R.list_registered_models_(client, flat=True, format="list")
    assert sorted((d["name"], str(d["version"])) for d in flat_list) == [("m1", "1"), ("m1", "2"), ("m2", "1")]

    listed = R.list_registered_models_(client, format="list")
    assert sorted(d["name"] for d in listed) == ["m1", "m2"]
    assert all(isinstance(v, dict) for d in listed for v in d["latest_versions"])

    # a name lists that registered model's versions whatever its tags, ignoring experiment and flat
    versions = R.list_registered_models_(client, name="ds", experiment_id="9", flat=True)
    assert sorted(map(str, versions["Version"])) == ["1", "2", "3"]
    assert list(versions.columns) == ["Name", "Description", "Tags", "Version"]
    as_list = R.list_registered_models_(client, name="ds", format="list")
    assert sorted(d["tags"]["dataset"] for d in as_list) == ["x", "y", "z"]
    assert isinstance(R.list_registered_models_(client, format="lists"), pd.DataFrame)  # any other form: a frame
    assert R.list_registered_models_(client, name="").empty

    data = R.list_registered_data_(client)
    assert list(data["Name"]) == ["ds"] and list(map(str, data["Latest Version"])) == ["3"]
    assert len(data["Updated Time"][0]) == 19
    by_name = R.list_registered_data_(client, name="ds")
    assert sorted(by_name["Description"]) == ["on x", "on y", "on z"]


def test_a_zoos_listing_holds_the_versions_it_registered(client):
    zoo_a, zoo_b = client.create_experiment("zoo-a"), client.create_experiment("zoo-b")
    run_b = client.create_run(zoo_b).info.run_id
    tag = "quorvel.experiment_id"
    # versions of an entry zoo a made: (version tags, run, the zoos that list the version)
    made_by_a = [
        ({tag: zoo_a}, None, {zoo_a}),
        ({tag: zoo_b}, run_b, {zoo_b}),  # tagged: the tag decides, not the entry's maker
        ({tag: zoo_a}, run_b, {zoo_a}),  # nor the run's experiment
        ({}, None, {zoo_a}),  # registered before the tag: its entry's maker lists it, as then,
        ({}, run_b, {zoo_a, zoo_b}),  # and so does the zoo whose experiment holds its run
    ]
    register(client, "shared", [], experiment_id=zoo_a)
    for tags, run_id, _ in made_by_a:
        client.create_model_version("shared", source="file:///nowhere", run_id=run_id, tags={"dataset": "A", **tags})
    register(client, "bare", [], experiment_id=zoo_b)  # no version yet: its maker lists it, empty
    register(client, "ds", ["A"], kind="quorvel_dataset")
    client.create_model_version("ds", source="file:///nowhere", run_id=run_b, tags={tag: zoo_b})  # no model
    for zoo in [zoo_a, zoo_b, "999"]:
        expected = sorted(i + 1 for i, (_, _, zoos) in enumerate(made_by_a) if zoo in zoos)
        assert sorted(int(v.version) for v in R._zoo_versions(client, "shared", zoo)) == expected
        flat = {frame["Name"].iloc[0] if len(frame) else "bare": sorted(map(int, frame["Version"]))
                for frame in R.list_registered_models_(client, experiment_id=zoo, flat=True)}
        assert flat == ({"shared": expected} if expected else {}) | ({"bare": []} if zoo == zoo_b else {})
        as_list = R.list_registered_models_(client, experiment_id=zoo, flat=True, format="list")
        assert sorted(int(d["version"]) for d in as_list) == expected
    assert R._zoo_versions(client, "nowhere", zoo_a) == []


def test_model_without_versions_is_listed(client):
    register(client, "bare", [])
    frame = R.list_registered_models_(client)
    assert list(frame["Name"]) == ["bare"] and frame["Latest Version"].isna().all()


def test_listing_tests(client):
    exp = client.create_experiment("suite", tags={"type": "quorvel_test"})
    r1 = client.create_run(exp, run_name="acc", tags={"k": "v"})
    client.create_run(exp, run_name="other")
    every = R.list_registered_tests_(client, experiment_id=exp)
    assert sorted(every["Name"]) == ["acc", "other"]
    one = R.list_registered_tests_(client, name="acc", experiment_id=exp)
    assert list(one["Id"]) == [r1.info.run_id]
    assert one["Tags"][0] == {"k": "v"}  # the run-name tag is taken out


@pytest.mark.parametrize("name", ["it's", 'say "hi"', "a' AND name='b", "back\\slash\\"])
def test_names_with_quotes_keep_their_query(client, name):
    register(client, name, ["A"])
    register(client, "b", ["A"])
    frame = R.list_registered_models_(client, name=name)
    assert list(frame["Name"]) == [name]
    exp = client.create_experiment("runs")
    client.create_run(exp, run_name=name)
    client.create_run(exp, run_name="b")
    assert list(R.list_registered_tests_(client, name=name, experiment_id=exp)["Name"]) == [name]


def test_names_with_both_quotes_are_found_exactly(client):
    odd = "it's \"x\" \\"
    near = ["IT_S \"X\" _", "it_s \"x\" z"]  # the search pattern matches these too
    for name in [odd, *near, "other"]:
        register(client, name, ["A"])
    assert R._filter_condition("name", odd) == "name LIKE 'it_s \"x\" _'"
    assert len(client.search_model_versions(R._filter_condition("name", odd))) >= 2  # the pattern alone finds more
    assert R.list_registered_models_(client, name=odd)["Name"].tolist() == [odd]
    assert R.list_registered_models_(client, name=odd, format="list")[0]["name"] == odd
    exp = client.create_experiment("runs")
    for name in [odd, *near]:
        client.create_run(exp, run_name=name)
    assert R.list_registered_tests_(client, name=odd, experiment_id=exp)["Name"].tolist() == [odd]
    assert [r.info.run_name for r in R._runs_named(client, exp, odd)] == [odd]
    assert [v.name for v in R._model_versions(client, odd)] == [odd]
    R.delete_registered_model_(client, odd, "A")
    assert odd not in names(client) and set(near) <= set(names(client))
    with pytest.raises(ValueError, match="experiment id"):  # literals other than names still need one quote kind
        R._filter_model_condition(experiment_id="1' \"")
    with pytest.raises(ValueError, match=r"both a single quote \(\'\) and a double quote"):
        R._filter_literal(odd)


def test_filters():
    assert R._filter_model_condition() == "tags.artifact_type = 'quorvel_model'"
    assert R._filter_model_condition(experiment_id=7) == (
        "tags.artifact_type = 'quorvel_model' AND tags.experiment_id = '7'")
    assert R._filter_model_condition(experiment_id="it's") == (
        "tags.artifact_type = 'quorvel_model' AND tags.experiment_id = \"it's\"")


def test_delete_registered_model(client):
    register(client, "all_a", ["A", "A", "A"])
    register(client, "mixed", ["A", "B", "A"], experiment_id="2")
    register(client, "ds", ["A"], kind="quorvel_dataset")
    assert R.delete_registered_model_(client, "never", "A") is None
    R.delete_registered_model_(client, "ds", "A")  # a data set is no model candidate
    R.delete_registered_model_(client, "all_a", "B")
    R.delete_registered_model_(client, "all_a", "a")  # exact comparison
    assert names(client) == ["all_a", "ds", "mixed"] and len(remaining(client, "all_a")) == 3

    R.delete_registered_model_(client, "all_a", "A", experiment_id="2")  # any experiment
    R.delete_registered_model_(client, "mixed", "A")
    assert names(client) == ["ds", "mixed"]
    assert remaining(client, "mixed") == [("2", "B")]


def test_delete_related_models_stays_in_its_experiment(client):
    register(client, "m1", ["A", "A"], experiment_id="1")
    register(client, "m2", ["A", "B"], experiment_id="1")
    register(client, "m3", ["C"], experiment_id="1")
    register(client, "other", ["A"], experiment_id="2")
    R.delete_related_models_(client, dataset="Z", experiment_id="1")
    assert names(client) == ["m1", "m2", "m3", "other"]
    assert R.delete_related_models_(client, dataset="A", experiment_id="1") is None
    assert names(client) == ["m2", "m3", "other"]
    assert remaining(client, "m2") == [("2", "B")]
    assert remaining(client, "other") == [("1", "A")]  # another experiment's model is not related
    R.delete_related_models_(client, dataset="A")  # no experiment given: every experiment
    assert names(client) == ["m2", "m3"]


def test_missing_dataset_tag_deletes_nothing(client):
    register(client, "m1", ["A"])
    client.create_model_version("m1", source="file:///nowhere")  # no dataset tag
    with pytest.raises(KeyError):
        R.delete_registered_model_(client, "m1", "A")
    assert len(remaining_all(client, "m1")) == 2


def remaining_all(client, name):
    return client.search_model_versions(f"name='{name}'")


def test_related_models_are_found_by_their_tags(client):
    odd = "it's \"odd\""
    register(client, odd, ["A", "A"])
    register(client, odd + "2", ["B"])
    register(client, "half", ["A", "B"])
    register(client, "bare", [])  # no version links it to a data set
    R.delete_related_models_(client, dataset="A", experiment_id="1")
    assert names(client) == ["bare", "half", odd + "2"]
    assert remaining(client, "half") == [("2", "B")]
    client.create_model_version("half", source="file:///nowhere", tags={"dataset": odd})
    client.create_model_version("half", source="file:///nowhere", tags={"dataset": "IT_S \"ODD\""})
    R.delete_related_models_(client, dataset=odd, experiment_id="1")  # a data set name with both quotes
    assert remaining(client, "half") == [("2", "B"), ("4", 'IT_S "ODD"')]


class SmallPages:
    """The client handing out pages of two records, as a store with many entries does past its page size."""

    def __init__(self, client):
        self._client = client

    def __getattr__(self, name):
        return getattr(self._client, name)

    def search_registered_models(self, **kwargs):
        return self._client.search_registered_models(max_results=2, **kwargs)

    def search_model_versions(self, **kwargs):
        return self._client.search_model_versions(max_results=2, **kwargs)

    def search_runs(self, experiment_ids, **kwargs):
        return self._client.search_runs(experiment_ids, max_results=2, **kwargs)


def test_listings_read_every_page(client):
    for i in range(5):
        register(client, f"m{i}", ["A"] * 3)
        register(client, f"d{i}", ["x"], kind="quorvel_dataset")
    exp = client.create_experiment("suite")
    for i in range(5):
        client.create_run(exp, run_name="same")
    small = SmallPages(client)
    assert len(R.list_registered_models_(small)) == 5
    assert len(R.list_registered_models_(small, name="m0")) == 3
    assert len(R.list_registered_models_(small, flat=True, format="list")) == 15
    assert len(R.list_registered_models_(small, experiment_id="1", flat=True, format="list")) == 15
    assert len(R._zoo_versions(small, "m0", "1")) == 3
    assert len(R.list_registered_data_(small)) == 5
    assert len(R.list_registered_tests_(small, name="same", experiment_id=exp)) == 5
    R.delete_related_models_(small, dataset="A", experiment_id="1")
    assert names(client) == [f"d{i}" for i in range(5)]
