"""Permutation importance: the model's own score drop per feature, clipped
at 0, over a privately drawn row sample; the chart by ascending
importance."""
import numpy as np
import pandas as pd
import pytest
from sklearn.inspection import permutation_importance

from quorvel.models.wrappers.arbitrary import QvRegressor
from quorvel.testsuite.explain.pfi import PFIExplainer


@pytest.fixture(scope="module")
def case(make_data):
    rng = np.random.default_rng(1)
    columns = {name: rng.normal(size=120) for name in ("a", "noise", "b", "d")}
    ds = make_data(columns=columns, target=lambda f: 3 * f.a + f.b - f.d)
    # d enters with the wrong sign, so shuffling it improves the score
    model = QvRegressor(lambda X: 3 * X[:, 0] + X[:, 2] + X[:, 3], name="m")
    return ds, model


def categories(option):
    return option["yAxis"][0]["data"]


def test_importances_in_feature_order_clipped_and_charted_ascending(case, global_stream):
    ds, model = case
    result = PFIExplainer(ds, model).run(n_repeats=5)
    assert (result.key, result.data, result.model) == ("explain_pfi", "toy", "m")
    assert result.inputs == {"dataset": "test", "sample_size": 5000, "n_repeats": 5, "random_state": 0}
    names, importance = result.value["Name"], result.value["Importance"]
    assert list(names) == ["a", "noise", "b", "d"]
    assert importance[1] == 0 and importance[3] == 0  # unused, and one whose shuffle helps
    assert importance[0] > importance[2] > 0
    X, y, _ = ds.get_X_y_data(dataset="test")
    raw = permutation_importance(model, X, np.ravel(y), n_repeats=5, random_state=0).importances_mean
    assert raw[3] < 0
    np.testing.assert_allclose(importance, np.clip(raw, 0, None))
    pd.testing.assert_frame_equal(result.table, pd.DataFrame({"Name": names, "Importance": importance}))
    assert categories(result.options)[-2:] == ["b", "a"]
    assert result.options["title"]["text"] == "Permutation Feature Importance"


def test_a_row_sample_is_the_private_draw_of_its_seed(case, global_stream):
    ds, model = case
    X, y, _ = ds.get_X_y_data(dataset="test")
    rows = np.random.RandomState(3).choice(len(X), 20, replace=False)
    expected = permutation_importance(model, X[rows], np.ravel(y[rows]), n_repeats=3, random_state=3)
    for _ in range(2):
        result = PFIExplainer(ds, model).run(sample_size=20, n_repeats=3, random_state=3)
        np.testing.assert_allclose(result.value["Importance"], np.clip(expected.importances_mean, 0, None))
