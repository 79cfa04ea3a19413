"""Tree parsers: the parsed structure and routing on small fitted XGBoost,
LightGBM and CatBoost ensembles (constant plus routed leaf values is the
library's raw score), hand-made node tables and documents for the reading
rules, parser selection and the parse cache."""

import json
import types

import numpy as np
import pandas as pd
import pytest

from quorvel.models.directrs import tree_parsers as tp


def check_invariants(parsed, columns_bounded=True):
    assert list(parsed) == ["trees", "bias", "n_features", "leaf_id_maps", "tree_n_leaves", "leaf_values"]
    n = len(parsed["trees"])
    assert len(parsed["leaf_id_maps"]) == len(parsed["tree_n_leaves"]) == len(parsed["leaf_values"]) == n
    assert isinstance(parsed["bias"], float)
    for tree, ids, count, values in zip(parsed["trees"], parsed["leaf_id_maps"], parsed["tree_n_leaves"],
                                        parsed["leaf_values"]):
        leaves = tree["leaves"]
        assert [leaf["seq_idx"] for leaf in leaves.values()] == list(range(count))
        assert {raw: leaf["seq_idx"] for raw, leaf in leaves.items()} == ids
        assert values.dtype == np.float64
        np.testing.assert_array_equal(values, [leaf["value"] for leaf in leaves.values()])
        for leaf in leaves.values():
            assert list(leaf) == ["path", "value", "cover", "seq_idx"]
            for step in leaf["path"]:
                assert list(step) == ["feature", "gain", "cover"]
                assert 0 <= step["feature"] and (step["feature"] < parsed["n_features"] or not columns_bounded)


def routed_score(parsed, regions):
    return parsed["bias"] + sum(parsed["leaf_values"][t][regions[:, t]] for t in range(regions.shape[1]))


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(120, 4))
    y = X[:, 0] + 0.5 * X[:, 1] * X[:, 2] + 0.1 * rng.normal(size=120)
    return X, y, (y > 0.2).astype(int)


def xgb(kind, **kw):
    import xgboost

    cls = xgboost.XGBClassifier if kind == "cls" else xgboost.XGBRegressor
    return cls(n_estimators=6, max_depth=3, n_jobs=1, **kw), lambda m, X: m.predict(X, output_margin=True)


def lgbm(kind):
    import lightgbm

    cls = lightgbm.LGBMClassifier if kind == "cls" else lightgbm.LGBMRegressor
    model = cls(n_estimators=6, num_leaves=6, min_child_samples=5, n_jobs=1, verbose=-1)
    return model, lambda m, X: m.predict(X, raw_score=True)


def catboost(kind):
    import catboost

    cls = catboost.CatBoostClassifier if kind == "cls" else catboost.CatBoostRegressor
    model = cls(iterations=6, depth=3, thread_count=1, verbose=0, allow_writing_files=False, random_seed=0)
    return model, lambda m, X: m.predict(X, prediction_type="RawFormulaVal")


LIBRARY_CASES = {
    "xgb-classifier": (lambda: xgb("cls"), tp.XGBTreeParser, "cls"),
    "xgb-regressor": (lambda: xgb("reg"), tp.XGBTreeParser, "reg"),
    "xgb-single-leaf": (lambda: xgb("reg", min_child_weight=1e9), tp.XGBTreeParser, "reg"),
    "lgbm-classifier": (lambda: lgbm("cls"), tp.LGBMTreeParser, "cls"),
    "lgbm-regressor": (lambda: lgbm("reg"), tp.LGBMTreeParser, "reg"),
    "catboost-classifier": (lambda: catboost("cls"), tp.CatBoostTreeParser, "cls"),
    "catboost-regressor": (lambda: catboost("reg"), tp.CatBoostTreeParser, "reg"),
}


@pytest.mark.parametrize("case", list(LIBRARY_CASES))
def test_library_models_parse_and_route_to_the_raw_score(data, case):
    make, parser_class, kind = LIBRARY_CASES[case]
    X, y, labels = data
    model, raw_score = make()
    model.fit(X, labels if kind == "cls" else y)
    wrapper = types.SimpleNamespace(estimator=model)
    parser = tp._get_parser(wrapper)
    assert type(parser) is parser_class
    parsed = parser.parse(wrapper)
    check_invariants(parsed)
    assert parsed["n_features"] == 4 and len(parsed["trees"]) == 6
    regions = parser.extract_regions(wrapper, X, 6)
    assert regions.dtype == np.int64 and regions.shape == (120, 6)
    np.testing.assert_allclose(routed_score(parsed, regions), raw_score(model, X), rtol=1e-5, atol=1e-5)
    np.testing.assert_array_equal(parser.extract_regions(wrapper, X[:7], 2), regions[:7, :2])
    if case == "xgb-single-leaf":
        assert parsed["tree_n_leaves"] == [1] * 6 and list(parsed["trees"][0]["leaves"]) == [0]
        assert parsed["trees"][0]["leaves"][0]["path"] == []


def test_xgboost_classifier_constant_is_in_margin_space(data):
    X, _, labels = data
    model, _ = xgb("cls")
    model.fit(X, labels)
    configured = float(json.loads(model.get_booster().save_config())["learner"]["learner_model_param"]
                       ["base_score"].strip("[]"))
    parsed = tp.XGBTreeParser().parse(model)
    # the configured score is a probability near the base rate; the constant is its logit
    assert configured == pytest.approx(labels.mean(), abs=1e-2)
    assert parsed["bias"] == pytest.approx(np.log(configured / (1 - configured)), abs=1e-5)


def test_xgboost_on_a_data_frame_maps_names_and_routes_arrays(data):
    X, y, _ = data
    frame = pd.DataFrame(X, columns=["w", "f3", "b", "a"])
    model, raw_score = xgb("reg")
    model.fit(frame, y)
    parser = tp.XGBTreeParser()
    parsed = parser.parse(model)
    check_invariants(parsed)
    for regions in (parser.extract_regions(model, X, 6), parser.extract_regions(model, frame, 6)):
        np.testing.assert_allclose(routed_score(parsed, regions), raw_score(model, frame), rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("width", [3, 5])
def test_xgboost_routing_refuses_another_width(data, width):
    X, y, _ = data
    model, _ = xgb("reg")
    model.fit(X, y)
    with pytest.raises(ValueError, match=f"X has {width} columns but the model was fitted on 4 features"):
        tp.XGBTreeParser().extract_regions(model, np.zeros((2, width)), 1)


# ---- XGBoost node tables -------------------------------------------------


def node_frame():
    """Tree 0: root f12, then f0 and f12 over the leaves 3..6; tree 1: one leaf."""
    rows = [
        (0, 0, "f12", "0-1", "0-2", 9.0, 40.0),
        (0, 1, "f0", "0-3", "0-4", 4.0, 25.0),
        (0, 2, "f12", "0-5", "0-6", 2.0, 15.0),
        (0, 3, "Leaf", None, None, 0.3, 10.0),
        (0, 4, "Leaf", None, None, -0.1, 15.0),
        (0, 5, "Leaf", None, None, 0.25, 5.0),
        (0, 6, "Leaf", None, None, -0.4, 10.0),
        (1, 0, "Leaf", None, None, 0.05, 40.0),
    ]
    frame = pd.DataFrame(rows, columns=["Tree", "Node", "Feature", "Yes", "No", "Gain", "Cover"])
    frame["ID"] = frame["Tree"].astype(str) + "-" + frame["Node"].astype(str)
    return frame


class FakeBooster:
    feature_names = None

    def __init__(self, config, margin_constant, frame=None, probe_leaves=(3, 0)):
        self.config, self.frame = config, node_frame() if frame is None else frame
        self.margin_constant, self.probe_leaves = margin_constant, np.array([probe_leaves])
        self.routed = None

    def save_config(self):
        return json.dumps(self.config)

    def trees_to_dataframe(self):
        return self.frame

    def predict(self, dm, output_margin=False, pred_leaf=False):
        if pred_leaf:
            return self.probe_leaves if self.routed is None else self.routed
        values = {3: 0.3, 4: -0.1, 5: 0.25, 6: -0.4}
        return np.array([self.margin_constant + values[self.probe_leaves[0, 0]] + 0.05], dtype=np.float32)


class FakeXGB:
    n_features_in_ = 13

    def __init__(self, booster):
        self.booster = booster

    def get_booster(self):
        return self.booster


def config(base_score):
    param = {} if base_score is None else {"base_score": base_score}
    return {"learner": {"learner_model_param": param}}


@pytest.mark.parametrize(
    "stored, margin, bias",
    [
        (config("[5E-1]"), 0.5, 0.5),
        (config("5E-1"), 0.5, 0.5),
        (config(None), 0.5, 0.5),
        ({}, 0.5, 0.5),
        (config("[3E-1]"), -0.8472978603872037, -0.8472978603872037),
    ],
)
def test_xgboost_constant(stored, margin, bias):
    parsed = tp.XGBTreeParser().parse(FakeXGB(FakeBooster(stored, margin)))
    assert parsed["bias"] == pytest.approx(bias, abs=1e-6)
    if margin == 0.5:
        assert parsed["bias"] == 0.5


def test_xgboost_node_table_reading():
    parsed = tp.XGBTreeParser().parse(FakeXGB(FakeBooster(config("0.5"), 0.5)))
    check_invariants(parsed)
    assert parsed["n_features"] == 13 and parsed["tree_n_leaves"] == [4, 1]
    leaves = parsed["trees"][0]["leaves"]
    assert list(leaves) == [3, 4, 5, 6] and parsed["leaf_id_maps"][0] == {3: 0, 4: 1, 5: 2, 6: 3}
    np.testing.assert_array_equal(parsed["leaf_values"][0], [0.3, -0.1, 0.25, -0.4])
    assert leaves[3]["path"] == [{"feature": 12, "gain": 9.0, "cover": 40.0}, {"feature": 0, "gain": 4.0, "cover": 25.0}]
    assert [s["feature"] for s in leaves[6]["path"]] == [12, 12]
    assert leaves[5]["cover"] == 5.0
    assert parsed["trees"][1]["leaves"] == {0: {"path": [], "value": 0.05, "cover": 40.0, "seq_idx": 0}}


def test_xgboost_routing_translates_node_numbers_and_refuses_unknown_ids():
    booster = FakeBooster(config("0.5"), 0.5)
    model = FakeXGB(booster)
    parser = tp.XGBTreeParser()
    parser.parse(model)
    X = np.zeros((3, 13))
    booster.routed = np.array([[6, 0], [3, 0], [5, 0]])
    np.testing.assert_array_equal(parser.extract_regions(model, X, 2), [[3, 0], [0, 0], [2, 0]])
    booster.routed = np.array([6, 3, 4])  # one-dimensional: a single column
    np.testing.assert_array_equal(parser.extract_regions(model, X, 1), [[3], [0], [1]])
    booster.routed = np.array([[6, 0], [2, 0], [5, 0]])
    with pytest.raises(ValueError, match=r"tree 0 reported leaf id 2 \(row 1\), which is not a leaf"):
        parser.extract_regions(model, X, 2)
    with pytest.raises(IndexError, match="n_trees=3 asks for more trees than the 2 of the parsed model"):
        parser.extract_regions(model, X, 3)


def test_xgboost_unreadable_feature_caches_nothing():
    frame = node_frame()
    frame.loc[1, "Feature"] = "age"
    parser = tp.XGBTreeParser()
    with pytest.raises(ValueError):
        parser.parse(FakeXGB(FakeBooster(config("0.5"), 0.5, frame=frame)))
    assert parser._cached_parsed is None


# ---- LightGBM dumps ------------------------------------------------------


def lgbm_dump():
    tree0 = {
        "split_feature": 1, "split_gain": 3.5, "internal_count": 30,
        "left_child": {"split_feature": 0, "left_child": {"leaf_index": 2, "leaf_value": 0.4, "leaf_count": 10},
                       "right_child": {"leaf_index": 0, "leaf_value": -0.2}},
        "right_child": {"leaf_index": 1, "leaf_value": 0.1, "leaf_count": 12},
    }
    tree1 = {"leaf_index": 0, "leaf_value": 0.7}
    return {"tree_info": [{"tree_structure": tree0}, {"tree_structure": tree1}]}


class FakeLGBM:
    def __init__(self, dump, routed=None):
        self.booster_ = types.SimpleNamespace(dump_model=lambda: dump)
        self.routed = routed

    def predict(self, X, pred_leaf=False):
        assert pred_leaf
        return self.routed


def test_lightgbm_dump_reading():
    assert tp.LGBMTreeParser().parse(FakeLGBM(lgbm_dump()))["n_features"] == 1
    parsed = tp.LGBMTreeParser().parse(FakeLGBM({**lgbm_dump(), "max_feature_idx": 1}))
    check_invariants(parsed)
    assert parsed["bias"] == 0.0 and parsed["n_features"] == 2 and parsed["tree_n_leaves"] == [3, 1]
    leaves = parsed["trees"][0]["leaves"]
    assert parsed["leaf_id_maps"][0] == {2: 0, 0: 1, 1: 2}
    np.testing.assert_array_equal(parsed["leaf_values"][0], [0.4, -0.2, 0.1])
    assert leaves[2]["path"] == [{"feature": 1, "gain": 3.5, "cover": 30.0}, {"feature": 0, "gain": 0.0, "cover": 1.0}]
    assert leaves[0]["cover"] == 1.0 and leaves[2]["cover"] == 10.0
    # siblings share the step records of their common ancestors, in lists of their own
    assert leaves[2]["path"] is not leaves[0]["path"] and leaves[2]["path"] == leaves[0]["path"]
    assert all(a is b for a, b in zip(leaves[2]["path"], leaves[0]["path"]))
    assert leaves[1]["path"][0] is leaves[2]["path"][0]
    assert parsed["trees"][1]["leaves"] == {0: {"path": [], "value": 0.7, "cover": 1.0, "seq_idx": 0}}


def test_lightgbm_routing():
    model = FakeLGBM({**lgbm_dump(), "max_feature_idx": 1}, routed=np.array([[2, 0], [1, 0], [0, 0]]))
    parser = tp.LGBMTreeParser()
    X = np.zeros((3, 2))
    np.testing.assert_array_equal(parser.extract_regions(model, X, 2), [[0, 0], [2, 0], [1, 0]])
    model.routed = np.array([2, 1, 0])
    np.testing.assert_array_equal(parser.extract_regions(model, X, 1), [[0], [2], [1]])
    model.routed = np.zeros((0, 2), dtype=int)
    assert parser.extract_regions(model, np.zeros((0, 2)), 2).shape == (0, 2)
    model.routed = np.array([[2, 0], [1, 3], [0, 0]])
    with pytest.raises(ValueError, match=r"tree 1 reported leaf id 3 \(row 1\)"):
        parser.extract_regions(model, X, 2)


def test_lightgbm_malformed_dump_caches_nothing():
    parser = tp.LGBMTreeParser()
    with pytest.raises(KeyError):
        parser.parse(FakeLGBM({"tree_info": [{"tree_structure": {"leaf_index": 0}}]}))
    assert parser._cached_parsed is None


# ---- CatBoost documents --------------------------------------------------


class FakeCatBoost:
    def __init__(self, document, fail=None, **attrs):
        self.document, self.fail, self.saved = document, fail, []
        self.__dict__.update(attrs)

    def save_model(self, path, format):
        assert format == "json"
        self.saved.append(path)
        with open(path, "w") as f:
            f.write(self.document if isinstance(self.document, str) else json.dumps(self.document))
        if self.fail:
            raise self.fail

    def calc_leaf_indexes(self, X):
        return self.routed


def document(trees, float_features=None, **extra):
    doc = {"oblivious_trees": trees, **extra}
    if float_features is not None:
        doc["features_info"] = {"float_features": float_features}
    return doc


def catboost_parse(doc, **attrs):
    parsed = tp.CatBoostTreeParser().parse(FakeCatBoost(doc, **attrs))
    check_invariants(parsed, columns_bounded=False)
    return parsed


def split(index=None):
    return {} if index is None else {"float_feature_index": index}


def test_catboost_tree_reading():
    features = [{"flat_feature_index": 0}, {"flat_feature_index": 2}, {"flat_feature_index": 3}]
    trees = [
        {"splits": [split(1), split(), split(2)], "leaf_values": list(range(16)), "leaf_weights": [1, 2, 3]},
        {"splits": [split(0)] * 3, "leaf_values": [1.0, 2.0, 3.0, 4.0, 5.0]},
        {"leaf_values": [0.5, 9.0]},
    ]
    parsed = catboost_parse(document(trees, features))
    assert parsed["n_features"] == 3 and parsed["tree_n_leaves"] == [8, 8, 1]
    np.testing.assert_array_equal(parsed["leaf_values"][0], [0, 2, 4, 6, 8, 10, 12, 14])
    np.testing.assert_array_equal(parsed["leaf_values"][1], [1, 2, 3, 4, 5, 0, 0, 0])
    np.testing.assert_array_equal(parsed["leaf_values"][2], [0.5])
    leaves = parsed["trees"][0]["leaves"]
    assert [s["feature"] for s in leaves[5]["path"]] == [2, 0, 3]
    assert leaves[1]["path"][0] == {"feature": 2, "gain": 0.0, "cover": 2.0} and leaves[1]["cover"] == 2.0
    assert leaves[7]["cover"] == 1.0 and all(s["cover"] == 1.0 for s in leaves[7]["path"])
    assert leaves[1]["path"] is not leaves[2]["path"] and leaves[1]["path"][0] is not leaves[2]["path"][0]
    assert parsed["leaf_id_maps"][1] == {k: k for k in range(8)}
    assert parsed["trees"][2]["leaves"] == {0: {"path": [], "value": 0.5, "cover": 1.0, "seq_idx": 0}}


@pytest.mark.parametrize(
    "extra, bias",
    [({"scale_and_bias": [2.0, [0.5]]}, 0.5), ({"scale_and_bias": [1.0, 0.25]}, 0.25), ({}, 0.0)],
)
def test_catboost_bias_forms(extra, bias):
    assert catboost_parse(document([], [{}], **extra))["bias"] == bias


@pytest.mark.parametrize("attrs, n_features", [({"feature_count_": 7}, 7), ({}, 0)])
def test_catboost_feature_count_without_float_features(attrs, n_features):
    parsed = catboost_parse(document([]), **attrs)
    assert parsed["n_features"] == n_features and parsed["trees"] == [] and parsed["leaf_values"] == []


def test_catboost_categorical_split_is_refused():
    trees = [{"splits": [{"split_type": "OnlineCtr", "ctr_target_border_idx": 0}], "leaf_values": [0, 1]}]
    with pytest.raises(ValueError, match="tree 0 has a split of type OnlineCtr; only float-feature splits"):
        catboost_parse(document(trees, [{}]))


@pytest.fixture
def temp_folder(tmp_path, monkeypatch):
    import tempfile

    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    return tmp_path


@pytest.mark.parametrize(
    "doc, fail, error",
    [
        (document([], [{}]), None, None),
        (document([], [{}]), OSError("disk full"), OSError),
        ("{not json", None, json.JSONDecodeError),
    ],
)
def test_catboost_temporary_file_is_removed_on_every_path(temp_folder, doc, fail, error):
    model = FakeCatBoost(doc, fail=fail)
    parser = tp.CatBoostTreeParser()
    if error is None:
        parser.parse(model)
    else:
        with pytest.raises(error):
            parser.parse(model)
        assert parser._cached_parsed is None
    assert model.saved[0].endswith(".json") and model.saved[0].startswith(str(temp_folder))
    assert list(temp_folder.iterdir()) == []


def test_catboost_routing_copies_leaf_indices():
    model = FakeCatBoost(document([]))
    parser = tp.CatBoostTreeParser()
    model.routed = np.array([[5, 1, 0], [2, 7, 3]])
    np.testing.assert_array_equal(parser.extract_regions(model, np.zeros((2, 4)), 2), [[5, 1], [2, 7]])
    model.routed = np.array([5, 2])
    np.testing.assert_array_equal(parser.extract_regions(model, np.zeros((2, 4)), 1), [[5], [2]])
    with pytest.raises(IndexError):
        parser.extract_regions(model, np.zeros((2, 4)), 2)


# ---- base class, cache and selection ---------------------------------------


def test_base_parser_is_abstract():
    parser = tp.BaseTreeParser()
    assert parser._cached_parsed is None
    for call in (lambda: parser.parse(object()), lambda: parser.extract_regions(object(), None, 1)):
        with pytest.raises(NotImplementedError):
            call()


def test_parse_is_cached_per_instance_not_per_model():
    first, second = FakeLGBM(lgbm_dump()), FakeLGBM({"tree_info": []})
    parser = tp.LGBMTreeParser()
    parsed = parser.parse(first)
    second.booster_ = None  # a second read would fail
    assert parser.parse(second) is parsed and parser.parse(first) is parsed


class Both:
    def get_booster(self):
        raise AssertionError("not called")

    booster_ = None


class Raising:
    @property
    def get_booster(self):
        raise RuntimeError("lookup failed")


@pytest.mark.parametrize(
    "model, parser_class",
    [
        (Both(), tp.XGBTreeParser),
        (types.SimpleNamespace(booster_=None), tp.LGBMTreeParser),
        (types.SimpleNamespace(calc_leaf_indexes=None), tp.CatBoostTreeParser),
        (types.SimpleNamespace(estimator=types.SimpleNamespace(booster_=None), get_booster=None), tp.LGBMTreeParser),
    ],
)
def test_parser_selection(model, parser_class):
    a, b = tp._get_parser(model), tp._get_parser(model)
    assert type(a) is parser_class and a is not b and a._cached_parsed is None


def test_unsupported_model():
    from sklearn.linear_model import LinearRegression

    with pytest.raises(ValueError) as info:
        tp._get_parser(types.SimpleNamespace(estimator=LinearRegression()))
    assert str(info.value) == (
        "Unsupported model type: <class 'sklearn.linear_model._base.LinearRegression'>. "
        "DirectRS supports XGBoost, LightGBM, and CatBoost."
    )
    with pytest.raises(RuntimeError, match="lookup failed"):
        tp._get_parser(Raising())
