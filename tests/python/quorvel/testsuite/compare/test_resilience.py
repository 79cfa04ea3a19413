"""The resilience comparison: every model ranked and scored the same way,
its values and table those of the single-model test, the tables joined
under the model names and one line per model."""
import pandas as pd
import pytest

from quorvel.testsuite.compare.resilience import CompareResilience
from quorvel.testsuite.diagnose.resilience import ResilienceTest


@pytest.mark.parametrize("kind, metric, inner", [("regression", None, "MSE"), ("classification", "AUC", "AUC")])
def test_models_side_by_side(make_data, fit, kind, metric, inner):
    ds = make_data(kind)
    models = [fit(ds, "A", feature=0), fit(ds, "B")]
    result = CompareResilience(dataset=ds, model=models).run(metric=metric, alphas=(0.5, 0.2))
    assert (result.key, result.data, result.model) == ("compare_resilience", "toy", ["A", "B"])
    assert result.inputs == {"dataset": "test", "metric": metric, "method": "worst-sample", "alphas": (0.5, 0.2),
                             "n_clusters": 10, "random_state": 0}
    assert list(result.table.columns) == [("A", inner), ("B", inner)]
    assert list(result.table.index) == [0.5, 0.2]
    for model in models:
        single = ResilienceTest(dataset=ds, model=model).run(metric=metric, alphas=(0.5, 0.2))
        pd.testing.assert_frame_equal(result.table[model.name], single.table)
    lines = result.options["series"]
    assert [s["name"] for s in lines] == ["A", "B"] and all(len(s["data"]) == 2 for s in lines)
    assert result.options["xAxis"][0]["name"] == "Fractions of Worst Samples"
    assert (result.options["yAxis"][0].get("name") or None) == metric  # no metric, no axis name
    assert result.options["title"]["text"] == "Resilience Performance"


@pytest.mark.parametrize("names, match", [((), "model list is empty"), (("A", "B", "A"), "repeated: 'A'")])
def test_empty_and_repeated_model_lists_are_refused(make_data, fit, names, match):
    ds = make_data("regression")
    with pytest.raises(ValueError, match=match):
        CompareResilience(dataset=ds, model=[fit(ds, n) for n in names]).run()
