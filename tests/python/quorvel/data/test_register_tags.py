"""The tags of a registered version: a data set's and a zoo model's register
take the same values, refuse the same values with the same message, and
store what they take the same way (a real SQLite store)."""
import ast
import math

import numpy as np
import pandas as pd
import pytest
from mlflow import MlflowClient
from sklearn.linear_model import LinearRegression

import quorvel
from quorvel.models.local_model_zoo import LocalModelZoo
from quorvel.models.wrappers.sklearn import QvSKLearnRegressor


@pytest.fixture(scope="module")
def both(module_store):
    """A data set and a zoo with one model, both on the module's store."""
    rng = np.random.default_rng(0)
    ds = quorvel.DataSet("tagged")
    ds.load_dataframe(pd.DataFrame({"a": rng.normal(size=30), "y": rng.normal(size=30)}))
    ds.set_target("y")
    ds.set_random_split(test_ratio=0.3, random_state=0)
    X, y, _ = ds.get_X_y_data("train")
    zoo = LocalModelZoo(ds, name="tagged-zoo")
    zoo.add_model(QvSKLearnRegressor(LinearRegression(), name="lr").fit(X, np.ravel(y)), name="lr")
    return ds, zoo


def store_contents(ds, zoo):
    client = MlflowClient()
    runs = client.search_runs([ds.experiment_id, zoo.experiment_id])
    return sorted(m.name for m in client.search_registered_models()), sorted(r.info.run_id for r in runs)


def self_holding():
    held = []
    held.append(held)
    return held


def nested(levels):
    value = 1
    for _ in range(levels):
        value = [value]
    return value


NAN = float("nan")
RULE = ("a tag value is a text, or a bool, an int, a finite float, None, or a list or a dict with text keys of "
        "these")
# tags, the error, the start of its message (the same from both registers)
REFUSED = {
    "NaN": ({"k": NAN}, ValueError, "The tag 'k' = nan (float) cannot be registered: NaN and infinities"),
    "infinity in a list": ({"k": [1, -math.inf]}, ValueError,
                           "The tag 'k' = [1, -inf] (list) cannot be registered: tags['k'][1] is -inf (float), and NaN"),
    "NaN inside a dict": ({"n": {"a": NAN}}, ValueError,
                          "The tag 'n' = {'a': nan} (dict) cannot be registered: tags['n']['a'] is nan (float), and NaN"),
    "numpy NaN": ({"k": np.float64("nan")}, ValueError, "The tag 'k' = nan (numpy.float64) cannot be registered: NaN"),
    "a set": ({"s": {1}}, TypeError, "The tag 's' = {1} (set) cannot be registered: a tag takes no set; " + RULE),
    "a set inside a dict": ({"n": {"a": [1, {2}]}}, TypeError,
                            "The tag 'n' = {'a': [1, {2}]} (dict) cannot be registered: tags['n']['a'][1] is {2} "
                            "(set), and a tag takes no set"),
    "a tuple": ({"t": (1, 2)}, TypeError, "The tag 't' = (1, 2) (tuple) cannot be registered: a tag takes no tuple"),
    "bytes": ({"b": b"x"}, TypeError, "The tag 'b' = b'x' (bytes) cannot be registered: a tag takes no bytes"),
    "a numpy integer": ({"n": np.int64(3)}, TypeError, "The tag 'n' = 3 (numpy.int64) cannot be registered: a tag "
                                                       "takes no numpy.int64"),
    "a numpy bool": ({"f": np.bool_(True)}, TypeError, "The tag 'f' = True (numpy.bool"),
    "an object": ({"o": object()}, TypeError, "The tag 'o' = <object object at"),
    "a number key inside a dict": ({"n": {1: "x"}}, TypeError,
                                   "The tag 'n' = {1: 'x'} (dict) cannot be registered: tags['n'] has the key 1 (int), "
                                   "and the keys of a dict inside a tag are texts"),
    "a lone surrogate": ({"k": "a\udc80"}, ValueError,
                         "The tag 'k' = 'a\\udc80' (str) cannot be registered: a text with a lone surrogate"),
    "a lone surrogate in a key inside": ({"n": {"\udc80": 1}}, ValueError,
                                         "The tag 'n' = {'\\udc80': 1} (dict) cannot be registered: tags['n'] has the "
                                         "key '\\udc80' (str), and a text with a lone surrogate"),
    "a list that holds itself": ({"l": self_holding()}, ValueError,
                                 "The tag 'l' = [[...]] (list) cannot be registered: its lists and dicts nest more "
                                 "than 100 levels deep (or hold themselves)"),
    "lists 101 deep": ({"l": nested(101)}, ValueError, "The tag 'l' = [[[[[[[[[["),
    "a list whose text is too long": ({"k": list(range(1500))}, ValueError, f"The tag 'k' holds a value of {len(str(list(range(1500))))} characters"),
    "not a mapping": (5, TypeError, "The tags 5 (int) cannot be registered: tags are a dict from text keys to texts, "
                                    "bools, ints, finite floats, None, or lists or dicts of these"),
}


@pytest.mark.parametrize("tags, error, start", REFUSED.values(), ids=REFUSED.keys())
def test_both_registers_refuse_the_same_tags_with_the_same_message(both, tags, error, start):
    ds, zoo = both
    before = store_contents(ds, zoo)
    with pytest.raises(error) as by_data_set:
        ds.register(name="refused", tags=tags)
    with pytest.raises(error) as by_zoo:
        zoo.register("lr", register_name="refused", tags=tags)
    assert str(by_data_set.value).startswith(start), str(by_data_set.value)
    assert str(by_zoo.value) == str(by_data_set.value)
    assert store_contents(ds, zoo) == before


PANEL_RECORD = {"features": [{"name": "a", "missing": 0, "unique": 30, "type": "numerical", "scaling": "-"}],
                "global_settings": {"split": {"ratio": 0.3, "random_state": 0}, "active": ["a"], "target": None}}
# tags, their stored texts
STORED = {
    # a text stays the text it is, also one that reads as another value
    "numbers and flags beside texts": ({"n": 5, "big": 2 ** 70, "f": 0.1, "yes": True, "no": None, "owner": "me",
                                        "n_text": "5", "nan_text": "nan", "list_text": "[1]"},
                                       {"n": "5", "big": "1180591620717411303424", "f": "0.1", "yes": "True",
                                        "no": "None", "owner": "me", "n_text": "5", "nan_text": "nan",
                                        "list_text": "[1]"}),
    "numpy floats as plain floats": ({"f": np.float64(0.25), "l": [np.float64(0.5)]}, {"f": "0.25", "l": "[0.5]"}),
    "lists and dicts": ({"l": [1, "a", None, []], "d": {"a": {"b": [1.5, False]}, "e": {}}},
                        {"l": "[1, 'a', None, []]", "d": "{'a': {'b': [1.5, False]}, 'e': {}}"}),
    "lists 100 deep": ({"l": nested(100)}, {"l": str(nested(100))}),
    "the processing panel's record": ({"preprocessing": PANEL_RECORD}, {"preprocessing": str(PANEL_RECORD)}),
}


@pytest.mark.parametrize("case", STORED, ids=STORED.keys())
def test_both_registers_store_taken_tags_as_the_same_texts(both, case):
    ds, zoo = both
    tags, texts = STORED[case]
    name = "taken-" + case.replace(" ", "-").replace("'", "")
    ds.register(name=name + "-data", tags=tags)
    zoo.register("lr", register_name=name + "-model", tags=tags)
    client = MlflowClient()
    data_version = client.get_model_version(name + "-data", "1").tags
    model_version = client.get_model_version(name + "-model", "1").tags
    assert {k: data_version[k] for k in tags} == {k: model_version[k] for k in tags} == texts
    for key, value in tags.items():
        if not isinstance(value, str):  # the stored text of any other value reads back as the value
            assert ast.literal_eval(texts[key]) == value
    # the meta information keeps the values themselves, through its JSON file too
    back = quorvel.DataSet("back")
    back.load_registered_data(name + "-data")
    assert {k: ds.meta_info.tags[k] for k in tags} == {k: back.meta_info.tags[k] for k in tags} == tags


def test_a_registered_tag_is_a_copy_of_the_callers_value(both):
    ds, _ = both
    settings = {"ratio": 0.3, "steps": ["impute"]}
    ds.register(name="copied", tags={"settings": settings})
    settings["steps"].append("scale")
    assert ds.meta_info.tags["settings"] == {"ratio": 0.3, "steps": ["impute"]}


def test_a_zoo_tag_list_holds_texts(both):
    _, zoo = both
    with pytest.raises(TypeError, match=r"^LocalModelZoo.register: tags is a list holding a list \(\['b'\]\); a list "
                                        r"of tags holds texts"):
        zoo.register("lr", register_name="listed", tags=["a", ["b"]])
    zoo.register("lr", register_name="listed", tags=["a"])
    assert MlflowClient().get_model_version("listed", "1").tags == {"a": "a", "dataset": "tagged",
                                                                    "quorvel.experiment_id": zoo.experiment_id}
