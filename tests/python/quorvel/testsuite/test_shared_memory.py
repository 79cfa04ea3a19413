"""A table whose cells are the caller's own numpy memory: a write there
after the load changes no answer, since the data set holds cells of its own;
each analysis equals that of a data set loaded from the original cells."""
import numpy as np
import pandas as pd
import pytest
from sklearn.tree import DecisionTreeClassifier

import quorvel
from quorvel.models import QvSKLearnClassifier

ANALYSES = {
    "accuracy": lambda s: s.diagnose_accuracy_table().table,
    "slicing": lambda s: s.diagnose_slicing_accuracy(features="x0").table,
    "shap": lambda s: s.explain_shap(baseline_sample_size=20).table,
    "fairness": lambda s: s.diagnose_fairness(
        group_config={"G": {"feature": "g", "protected": 1, "reference": 0}}).table,
}


@pytest.mark.parametrize("form", ["frame over an array", "dict of column views"])
def test_analyses_after_a_write_into_the_callers_memory_equal_a_fresh_data_sets(store, form):
    rng = np.random.default_rng(5)
    n = 200
    cells = np.column_stack([rng.normal(size=(n, 3)), rng.integers(0, 2, n).astype(float)])
    names = ["x0", "x1", "x2", "y"]

    def frame(values):
        if form == "frame over an array":
            return pd.DataFrame(values, columns=names, copy=False)
        return pd.DataFrame({name: values[:, j] for j, name in enumerate(names)}, copy=False)

    def prepared(name, values):
        ds = quorvel.DataSet(name)
        ds.load_dataframe(frame(values))
        ds.set_target("y")
        ds.set_random_split(test_ratio=0.3, random_state=0)
        ds.set_protected_data(pd.DataFrame({"g": (np.arange(n) % 2).astype(float)}))
        return ds

    shared, fresh = prepared("shared-cells", cells), prepared("fresh-cells", cells.copy())
    X, y, _ = fresh.get_X_y_data("train")
    model = QvSKLearnClassifier(DecisionTreeClassifier(max_depth=3, random_state=0), name="tree").fit(X, y.ravel())
    suites = quorvel.TestSuite(shared, model), quorvel.TestSuite(fresh, model)
    for analysis in ANALYSES.values():  # every split read, and kept, before the write
        analysis(suites[0])
    cells[:, :3] = -cells[:, :3]
    cells[:, 3] = 1 - cells[:, 3]
    for name, analysis in ANALYSES.items():
        # a fresh suite: the earlier one answers equal calls from its cache
        got, want = analysis(quorvel.TestSuite(shared, model)), analysis(suites[1])
        pd.testing.assert_frame_equal(got, want, obj=name)
