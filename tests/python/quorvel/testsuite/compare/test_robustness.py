"""The robustness comparison: every model perturbed the same way, its
values and table those of the single-model test, the tables joined under
the model names and one box chart with a series per model."""
import numpy as np
import pandas as pd
import pytest

from quorvel.testsuite.compare.robustness import CompareRobustness
from quorvel.testsuite.diagnose.robustness import RobustnessTest


@pytest.mark.parametrize("levels, recorded, columns", [
    (0.2, 0.2, [0.0, 0.2]),
    (1, 1, [0.0, 1.0]),
    ((0.1, 0.3), (0.1, 0.3), [0.0, 0.1, 0.3]),
])
def test_models_side_by_side(make_data, fit, levels, recorded, columns):
    ds = make_data("regression")
    models = (fit(ds, "A", feature=0), fit(ds, "B"))  # a tuple serves as well as a list
    result = CompareRobustness(dataset=ds, model=models).run(n_repeats=3, noise_levels=levels)
    assert (result.key, result.data, result.model) == ("compare_robustness", "toy", ["A", "B"])
    assert result.inputs == {"dataset": "test", "metric": None, "n_repeats": 3, "perturb_features": None,
                             "perturb_method": "normal", "noise_levels": recorded, "random_state": 0}
    assert list(result.table.columns) == [(m, c) for m in "AB" for c in columns]
    assert result.table.columns.names == [None, "Noise Level"] and result.table.index.name == "Repeats"
    for model in models:
        single = RobustnessTest(dataset=ds, model=model).run(n_repeats=3, noise_levels=levels)
        pd.testing.assert_frame_equal(result.table[model.name], single.table)
        assert list(result.value[model.name]) == list(single.value)
    option = result.options
    assert [s["name"] for s in option["series"]] == ["A", "B"]
    assert all(len(s["data"]) == len(columns) for s in option["series"])
    low, high = option["yAxis"][0]["min"], option["yAxis"][0]["max"]
    assert low <= result.table.to_numpy().min() and high >= result.table.to_numpy().max()
    assert option["xAxis"][0]["name"] == "Level of Perturbation"
    assert option["title"]["text"] == "Perturbed Model Performance"


@pytest.mark.parametrize("names, match", [((), "model list is empty"), (("A", "A"), "repeated: 'A'")])
def test_empty_and_repeated_model_lists_are_refused(make_data, fit, names, match):
    ds = make_data("regression")
    with pytest.raises(ValueError, match=match):
        CompareRobustness(dataset=ds, model=[fit(ds, n) for n in names]).run()
