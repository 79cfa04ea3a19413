import json

import pytest

from quorvel.data.meta_info import DataMetaInfo, Feature


def make(names=("a", "b", "y"), types=("numerical", "categorical", "numerical"), **kw):
    return DataMetaInfo(feature_names=list(names), feature_types=list(types), **kw)


def test_feature_flags_and_type_check():
    f = Feature(0, "a", "weird")
    assert f.is_active() and f.is_feature() and not f.is_target()
    assert f.to_dict()["type"] == "weird"
    with pytest.raises(ValueError, match="Invalid feature type, must be numerical, categorical, mixed, or date"):
        f.set_type("Numerical")
    assert f.type == "weird"
    f.set_type("date")
    assert not (f.is_numerical() or f.is_categorical() or f.is_mixed())
    f.deactivate()
    f.set_as_target()
    assert f.is_active() and f.is_target() and not f.is_feature()
    f.set_as_prediction()
    assert f.is_target() and f.is_prediction()
    f.deactivate()
    f.remove_all_tags()
    assert not f.is_active() and not f.is_target() and not f.is_prediction()
    rec = f.to_dict(light=False)
    assert list(rec) == ["id", "name", "type", "active", "target", "sample_weight", "prediction", "prediction_proba"]
    assert Feature(**rec).to_dict() == rec
    rec["name"] = "changed"
    assert f.name == "a"


def test_construction_from_names_and_types():
    m = make(task_type="Classification")
    assert m.all_feature_names == ["a", "b", "y"]
    assert [m.get_feature(n).id for n in "aby"] == [0, 1, 2]
    assert m.target_feature_name == "y" and m.task_type == "Regression"
    assert m.feature_names == ["a", "b"] and m.feature_indices == [0, 1]
    assert m.feature_names_numerical == ["a"] and m.feature_names_categorical == ["b"]
    assert make(types=("numerical", "numerical", "mixed")).task_type is None
    with pytest.raises(ValueError, match="Invalid feature name"):
        make(names=("a", "b", "c"), types=("numerical", "numerical"))
    assert make(names=("a", "b"), types=("numerical",) * 3).all_feature_names == ["a", "b"]
    dup = make(names=("a", "b", "a"))
    assert dup.all_feature_names == ["a", "b"] and dup.get_feature("a").id == 2 and dup.target_feature_name == "a"
    ints = make(names=(0, 1, 2))
    assert ints.all_feature_names == [0, 1, 2] and ints.get_feature(0).name == "0"
    with pytest.raises(IndexError):
        DataMetaInfo(feature_names=[], feature_types=[])
    with pytest.raises(TypeError):
        DataMetaInfo()


def test_construction_from_mapping():
    recs = make().features_to_dict()
    recs["a"]["target"] = True
    m = DataMetaInfo(features=recs, feature_names=["zzz"], feature_types=["numerical"], task_type="Classification")
    assert m.target_feature_name == "y"  # the later of the two flagged records
    assert m.get_feature("a").is_target() and m.task_type == "Classification"
    empty = DataMetaInfo(features={})
    assert empty.to_dict()["features"] == {} and not empty.has_features() and empty.sample_weight_index is None
    with pytest.raises(ValueError, match="Invalid feature name"):
        empty.target_feature_index
    assert DataMetaInfo(features=["x"], feature_names=["a"], feature_types=["numerical"]).all_feature_names == ["a"]
    del recs["b"]["prediction"]
    with pytest.raises(KeyError):
        DataMetaInfo(features=recs)


def test_json_round_trip(tmp_path):
    m = make(name="demo", tags={"k": "v"}, train_idx=[0, 2], test_idx=[1], inactive_sample_idx=[2])
    m.set_inactive_features(["b"])
    m.set_task_type("Classification")
    m.set_sample_weight("a")
    path = tmp_path / "meta.json"
    path.write_text(json.dumps(m.to_dict()))
    back = DataMetaInfo.from_json(path)
    assert back.to_dict() == m.to_dict()
    assert back.sample_weight_name == "a" and back.target_feature_name == "y"
    doc = m.to_dict()
    del doc["version"]
    path.write_text(json.dumps(doc))
    assert DataMetaInfo.from_json(str(path)).version == 1
    doc["stats"] = {}
    path.write_text(json.dumps(doc))
    with pytest.raises(TypeError):
        DataMetaInfo.from_json(path)
    path.write_text("[1, 2]")
    with pytest.raises(TypeError):
        DataMetaInfo.from_json(path)
    ints = make(names=(0, 1, 2))
    path.write_text(json.dumps(ints.to_dict()))
    assert DataMetaInfo.from_json(path).all_feature_names == ["0", "1", "2"]


def test_dict_form_is_detached():
    m = make(names=("a", "y"), types=("numerical", "numerical"))
    d = m.to_dict()
    assert d["version"] == 1 and d["name"] is None and d["features"]["y"]["target"] is True
    d["features"]["a"]["active"] = False
    m.features_to_dict()["a"]["active"] = False
    assert m.get_feature("a").is_active()
    m.features["a"].deactivate()
    assert m.feature_names == []


@pytest.mark.parametrize(
    "setter, holder, message",
    [
        ("set_target_feature", "w", "This feature is already assigned to be sample_weight.Please reset sample_weight"
                                    " to be None or another feature before setting it as target feature."),
        ("set_prediction", "y", "This feature is already assigned to be target.Please reset target to be None or "
                                "another feature before setting it as prediction feature."),
        ("set_prediction_proba", "w", "This feature is already assigned to be sample_weight.Please reset "
                                      "prediction_proba to be None or another feature before setting it as "
                                      "prediction_proba feature."),
    ],
)
def test_role_conflicts(setter, holder, message):
    m = make(names=("a", "w", "y"), types=("numerical",) * 3)
    m.set_sample_weight("w")
    before = getattr(m, {"set_target_feature": "target_feature_name", "set_prediction": "prediction_name",
                         "set_prediction_proba": "prediction_proba_name"}[setter])
    with pytest.raises(ValueError) as err:
        getattr(m, setter)(holder)
    assert str(err.value) == message
    if setter == "set_target_feature":
        assert not m.has_target() and m.sample_weight_name == "w" and before == "y"


def test_roles_and_activity():
    m = make(names=("a", "b", "c", "y"), types=("numerical", "categorical", "numerical", "categorical"))
    assert m.task_type == "Classification" and m.target_feature_index == 3
    m.set_feature_type("y", "numerical")
    assert m.task_type == "Classification"
    m.set_target_feature("y")
    assert m.target_feature_name == "y"
    with pytest.raises(ValueError, match="already assigned to be target"):
        m.set_sample_weight("y")
    m.set_prediction("c")
    m.set_prediction_proba("b")
    m.set_prediction_proba(None)
    assert m.prediction_name == "c" and not m.has_prediction_proba()
    with pytest.raises(ValueError, match="Invalid feature name"):
        m.set_prediction("nope")
    assert not m.has_prediction()
    m.set_active_features(["a", "ghost"])
    assert m.feature_names == ["a"] and not m.get_feature("y").is_active() and m.target_feature_name == "y"
    m.set_target_feature("b")
    assert m.get_feature("b").is_active() and not m.get_feature("y").is_active()
    assert "y" not in m.feature_names and m.task_type == "Classification"
    with pytest.raises(RuntimeError, match="Cannot set target feature as inactive features"):
        m.set_inactive_features(["b"])
    m.set_inactive_features([])
    assert m.feature_names == ["a", "c", "y"]
    m.set_prediction("c")
    m.set_inactive_features(("c",))
    assert m.feature_names == ["a", "y"] and m.prediction_name == "c"
    with pytest.raises(ValueError, match="Invalid feature type"):
        m.set_feature_type("a", "text")


def asked_lists(m):
    """The column lists as each record's own methods answer them."""
    records = list(m.features.values())
    features = [f for f in records if f.is_feature()]
    return {
        "all_feature_types": [f.type for f in records],
        "feature_names": [f.name for f in features],
        "feature_types": [f.type for f in features],
        "feature_indices": [f.id for f in features],
        "feature_names_numerical": [f.name for f in features if f.is_numerical()],
    }


def test_column_lists_answer_as_the_records_do(monkeypatch):
    # The lists ask each record, also one whose methods are replaced (in its
    # instance, by a subclass, by its class's own attribute lookup, by a
    # patch of Feature) or whose fields are no bools.
    class Weighted(Feature):
        def is_sample_weight(self):
            return self.name == "c"

    class Hidden(Feature):
        def __getattribute__(self, name):
            return (lambda: False) if name == "is_feature" else super().__getattribute__(name)

    m = make(names=("a", "b", "c", "d", "y"), types=("numerical", "categorical", "numerical", "numerical", "numerical"))
    m.set_target_feature("y")
    m.set_inactive_features(["b"])
    m.features["c"] = Weighted(2, "c", "numerical")
    m.features["d"]._Feature__active = []  # a field that is no bool counts by its truth
    assert m.feature_indices == [0]
    assert {k: getattr(m, k) for k in asked_lists(m)} == asked_lists(m)
    m.features["a"] = Hidden(0, "a", "numerical")
    assert m.feature_indices == [] and "a" not in m.feature_names
    assert {k: getattr(m, k) for k in asked_lists(m)} == asked_lists(m)

    m.features["a"].is_feature = lambda: False
    m.features["y"]._Feature__target = 0
    m.features["d"]._Feature__active = "yes"
    assert m.feature_indices == [3, 4]
    assert {k: getattr(m, k) for k in asked_lists(m)} == asked_lists(m)

    monkeypatch.setattr(Feature, "is_target", lambda self: self.name == "d")
    assert m.feature_indices == [4]
    assert {k: getattr(m, k) for k in asked_lists(m)} == asked_lists(m)
