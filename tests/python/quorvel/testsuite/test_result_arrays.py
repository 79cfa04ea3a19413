"""A result holds only what it shows: no array of it shares memory with a
split read, neither with the arrays get_X_y_data handed to the test nor with
the arrays the data set keeps for its own readers, so a loop that keeps its
results keeps no split alive."""
import numpy as np
import pandas as pd
import pytest


def arrays_in(obj, path="result", seen=None):
    """(path, array) for every numpy array reachable from a result's value
    and table: dicts, lists, tuples, frames and series."""
    seen = set() if seen is None else seen
    if id(obj) in seen:
        return
    seen.add(id(obj))
    if isinstance(obj, np.ndarray):
        yield path, obj
    elif isinstance(obj, pd.DataFrame):
        for column in obj.columns:
            yield from arrays_in(obj[column].to_numpy(), f"{path}[{column!r}]", seen)
    elif isinstance(obj, pd.Series):
        yield from arrays_in(obj.to_numpy(), path, seen)
    elif isinstance(obj, dict):
        for key, item in obj.items():
            yield from arrays_in(item, f"{path}[{key!r}]", seen)
    elif isinstance(obj, (list, tuple)):
        for i, item in enumerate(obj):
            yield from arrays_in(item, f"{path}[{i}]", seen)


@pytest.fixture(params=["handed out", "kept"])
def suite(request):
    """A suite of a fitted regressor on a data set whose split reads are
    recorded: "handed out" records what get_X_y_data returns (a subclass
    that reads through its own get_X_y_data), "kept" reads the data set's
    kept arrays after the call."""
    from quorvel.data.local_dataset import LocalDataSet
    from quorvel.models.wrappers.builtin.xgboost import QvXGBRegressor
    from quorvel.testsuite.local_testsuite import LocalTestSuite

    read = []

    class Recorded(LocalDataSet):
        def get_X_y_data(self, dataset="main"):
            out = super().get_X_y_data(dataset)
            read.extend(a for a in out if isinstance(a, np.ndarray))
            return out

    rng = np.random.default_rng(0)
    X = rng.normal(size=(300, 4))
    frame = pd.DataFrame(X, columns=list("abcd"))
    frame["y"] = X[:, 0] + X[:, 1] * X[:, 2]
    ds = (Recorded if request.param == "handed out" else LocalDataSet)(name="result-arrays")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_random_split(test_ratio=0.3, random_state=0)
    model = QvXGBRegressor(n_estimators=10, max_depth=3, name="xgb")
    model.fit(X[ds.train_idx], frame["y"].to_numpy()[ds.train_idx])

    def split_arrays():
        if request.param == "handed out":
            return list(read)
        kept = [ds._read_split(split) for split in ("main", "train", "test")]
        return [a for triple in kept for a in triple if isinstance(a, np.ndarray)]

    return LocalTestSuite(ds, model, models=[model]), split_arrays, ds


CALLS = {
    "explain_shap": {"sample_index": 3},
    "explain_lime": {"sample_index": 3},
    "diagnose_residual_cluster": {"n_clusters": 3},
    "compare_residual_cluster": {"n_clusters": 3},
}


@pytest.mark.parametrize("method", list(CALLS))
def test_result_shares_no_memory_with_a_split_read(suite, method):
    suite, split_arrays, _ = suite
    result = getattr(suite, method)(**CALLS[method])
    reads = split_arrays()
    assert reads, "the test read no split"
    found = list(arrays_in({"value": result.value, "table": result.table}))
    assert found
    shared = [path for path, a in found if any(np.shares_memory(a, r) for r in reads)]
    assert shared == []


def test_explained_row_is_its_own_copy(suite):
    suite, _, ds = suite
    result = suite.explain_shap(sample_index=5)
    row = result.value["Value"]
    assert row.base is None and row.flags.writeable
    np.testing.assert_array_equal(row, ds.get_X_y_data("test")[0][5])
