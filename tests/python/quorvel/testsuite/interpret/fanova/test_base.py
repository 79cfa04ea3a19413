"""The functional-ANOVA interpreter: its predictors, the four calculators and the effect lists."""
import numpy as np
import pytest

from quorvel.testsuite.interpret.fanova.base import InterpretFANOVA
from quorvel.testsuite.interpret.fanova.constants import EFFECT_NAME

MAINS = {"a": {"fidx": [0]}, "b": {"fidx": [1]}, "c": {"fidx": [2]}}
AB = {"a & b": {"fidx": [0, 1]}}
THREE_WAY = {"3_way_interaction": {"a & b & c": {"fidx": [0, 1, 2]}}}


def test_effect_kinds_by_order():
    assert EFFECT_NAME == {1: "main_effect", 2: "interaction", 3: "3_way_interaction", 4: "4_way_interaction",
                           5: "5_way_interaction"}


def test_bases_in_order_and_own_operations_win():
    assert [c.__name__ for c in InterpretFANOVA.__mro__[1:]] == [
        "GlobalFeatureImportance", "LocalFeatureImportance", "GlobalEffectImportance", "LocalEffectImportance",
        "GlobalEffects", "object"]
    assert InterpretFANOVA.predict_main_effect is InterpretFANOVA.__dict__["predict_main_effect"]
    assert InterpretFANOVA.get_main_effects.__doc__.startswith("Return the list of main effects.")
    assert InterpretFANOVA.get_interactions.__doc__.startswith("Return the list of pairwise interactions.")
    # the interpretation facade decides support by attribute presence alone
    assert sorted(n for n in dir(InterpretFANOVA) if n.startswith("run_")) == [
        "run_effects", "run_ei", "run_fi", "run_local_ei", "run_local_fi"]


def reference(doubles, X, effects):
    """Main-effect and interaction outputs computed here from the doubles' effect functions."""
    X = np.asarray(X, dtype=float)
    M = np.zeros((len(X), len(doubles.NAMES)))
    for item in effects.get("main_effect", {}).values():
        M[:, item["fidx"][0]] = doubles.EFFECTS[tuple(item["fidx"])](X)
    I = np.column_stack([doubles.EFFECTS[tuple(i["fidx"])](X) for i in effects.get("interaction", {}).values()] or
                        [np.empty((len(X), 0))])
    return M, I


def shares(v):
    return v / v.sum() if v.sum() > 0 else np.zeros_like(v)


def test_predictors_fill_every_feature_column_and_interaction_order(doubles, interpreter, data, model):
    X = data.splits["test"][0]
    model.quorvel_effects_["interaction"] = {"b & c": {"fidx": [1, 2]}, "a & b": {"fidx": [0, 1]}}
    M, I = interpreter.predict_main_effect(X=X), interpreter.predict_interaction(X)
    expected_M, expected_I = reference(doubles, X, model.quorvel_effects_)
    assert M.shape == (len(X), 4) and np.array_equal(M, expected_M) and not M[:, 3].any()
    assert np.array_equal(I, expected_I)
    assert interpreter.get_main_effects() == ["a", "b", "c"] and interpreter.get_interactions() == ["b & c", "a & b"]
    assert [f if isinstance(f, int) else list(f) for f in model.calls] == [[0], [1], [2], [1, 2], [0, 1]]


@pytest.mark.parametrize("effects", [{"main_effect": MAINS}, {"main_effect": MAINS, "interaction": {}}])
def test_no_interactions(doubles, interpreter, data, model, effects):
    model.quorvel_effects_ = effects
    X = data.splits["test"][0]
    M, _ = reference(doubles, X, effects)
    assert interpreter.predict_interaction(X).shape == (len(X), 0) and interpreter.get_interactions() == []
    names, fi = interpreter.calculate_fi(X)
    assert list(names) == doubles.NAMES and np.allclose(fi, shares(M.var(axis=0)))
    names, ei = interpreter.calculate_ei(X)
    assert list(names) == doubles.NAMES and np.allclose(ei, fi)
    names, scores, _ = interpreter.calculate_local_fi(X[0])
    assert np.array_equal(scores, M[0])


def test_an_empty_dictionary_lists_nothing_and_no_dictionary_fails_on_first_use(doubles, data):
    assert InterpretFANOVA(dataset=data, model=doubles.EffectsModel(effects={})).get_main_effects() == []
    bare = InterpretFANOVA(dataset=data, model=object())
    with pytest.raises(AttributeError, match="quorvel_effects_"):
        bare.calculate_ei(data.splits["test"][0])


# effects, X rows -> expected feature and effect importances (None: computed from the reference)
@pytest.mark.parametrize("effects, rows, fi, ei", [
    pytest.param({"interaction": AB}, slice(None), [0.5, 0.5, 0, 0], [0, 0, 0, 0, 1], id="one-interaction-halves"),
    pytest.param({"main_effect": MAINS, "interaction": AB}, slice(0, 1), [0] * 4, [0] * 5, id="one-row"),
    pytest.param({"main_effect": MAINS, "interaction": AB, **THREE_WAY}, slice(None), None, None,
                 id="3-way-ignored"),
    pytest.param({"main_effect": {"d": {"fidx": [3]}}}, slice(None), [0] * 4, [0] * 4, id="constant-d"),
])
def test_global_importances(doubles, interpreter, data, model, effects, rows, fi, ei):
    model.quorvel_effects_ = effects
    X = data.splits["test"][0][rows].copy()
    X[:, 3] = 1.0                                  # d is constant; its main effect is constant too
    names_fi, got_fi = interpreter.calculate_fi(X)
    names_ei, got_ei = interpreter.calculate_ei(X)
    assert list(names_fi) == doubles.NAMES and list(names_ei) == doubles.NAMES + list(effects.get("interaction", {}))
    if fi is None:                                 # main effect plus half of each interaction, summed per row
        M, I = reference(doubles, X, effects)
        scores = M.copy()
        scores[:, 0] += 0.5 * I[:, 0]
        scores[:, 1] += 0.5 * I[:, 0]
        fi, ei = shares(scores.var(axis=0)), shares(np.c_[M, I].var(axis=0))
    assert np.allclose(got_fi, fi) and np.allclose(got_ei, ei)
    assert data.feature_names == doubles.NAMES                 # the data set's own list is left alone


def test_an_output_that_is_not_a_number_zeroes_every_importance(interpreter, data, model):
    X = data.splits["test"][0].copy()
    X[4, 1] = np.nan
    assert not interpreter.calculate_fi(X)[1].any() and not interpreter.calculate_ei(X)[1].any()


def test_local_effects_of_a_regression_sample(doubles, interpreter, data, model):
    X = data.splits["test"][0][[2]]
    X[0, :2] = [1.5, 2]
    X[0, 3] = 0.123456
    names, values, scores, prediction = interpreter.calculate_local_ei(X)
    M, I = reference(doubles, X, model.quorvel_effects_)
    assert list(names) == ["Intercept", *doubles.NAMES, "a & b", "b & c"]
    assert list(values) == ["", "1.5", "2.0", str(X[0, 2]), "0.1235", "1.5 & 2.0", f"2.0 & {X[0, 2]}"]
    assert np.array_equal(scores, np.r_[0.25, M[0], I[0]])
    assert np.allclose(prediction, model.predict(X))


def test_local_effects_of_a_classifier_keep_raw_scores(doubles, data):
    model = doubles.EffectsModel(intercept=np.array([-1.0]))
    ds = doubles.Data(data.splits, task_type="Classification")
    X = data.splits["test"][0][[0]]
    _, _, scores, prediction = InterpretFANOVA(dataset=ds, model=model).calculate_local_ei(X)
    assert scores[0] == -1.0 and np.allclose(prediction, model.predict_proba(X)[:, 1])


def test_local_feature_scores_split_interactions_in_halves(doubles, interpreter, data, model):
    row = data.splits["test"][0][5]
    names, scores, prediction = interpreter.calculate_local_fi(X=row)
    M, I = reference(doubles, row[None], model.quorvel_effects_)
    expected = M[0] + 0.5 * np.array([I[0, 0], I[0, 0] + I[0, 1], I[0, 1], 0.0])
    assert list(names) == doubles.NAMES and np.allclose(scores, expected) and scores[3] == 0.0
    assert np.allclose(prediction, model.predict(row[None]))


def test_text_categories_show_as_text(doubles):
    """A text category (as some wrappers take it) is shown as it is; numbers are rounded."""
    class TextModel:
        name, quorvel_intercept_ = "t", 0.0
        quorvel_effects_ = {"main_effect": {"c": {"fidx": [1]}}, "interaction": {"x & c": {"fidx": [0, 1]}}}

        def predict_effect(self, fidx, X):
            return np.where(np.asarray(X)[:, 1] == "u", 1.0, 0.0)

        def predict(self, X):
            return np.zeros(len(X))

    X = np.array([[0.987654, "u"]], dtype=object)
    ds = doubles.Data({}, names=["x", "c"], types=["numerical", "categorical"])
    _, values, scores, _ = InterpretFANOVA(dataset=ds, model=TextModel()).calculate_local_ei(X)
    assert list(values) == ["", "0.9877", "u", "0.9877 & u"] and list(scores) == [0.0, 0.0, 1.0, 1.0]
