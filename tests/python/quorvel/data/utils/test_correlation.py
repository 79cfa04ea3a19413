import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import stats

from quorvel.data.utils.correlation import (
    calculate_corr,
    conditional_entropy,
    convert,
    correlation_ratio,
    num_num_correlation,
    symmetric_theil_u,
    theils_u,
    xicor,
)


def ref_xicor(x, y):
    """xi straight from its definition, with a stable sort of x."""
    x, y = np.asarray(x, float), np.asarray(y, float)
    n = len(x)
    ys = y[np.argsort(x, kind="stable")]
    r = stats.rankdata(ys, method="ordinal")
    s = np.abs(np.diff(r)).sum()
    if len(np.unique(y)) < n:
        l = stats.rankdata(ys, method="max")
        return 1 - n * s / (2.0 * (l * (n - l)).sum())
    return 1 - 3.0 * s / (n * n - 1)


@pytest.fixture(params=["continuous", "ties"])
def pair(request):
    rng = np.random.default_rng(11)
    n = 500
    if request.param == "continuous":
        x = rng.normal(size=n)
        y = np.sin(2 * x) + 0.5 * rng.normal(size=n)
    else:
        x = rng.integers(0, 6, n).astype(float)
        y = rng.integers(0, 4, n) + (x > 2)
    return x, y.astype(float)


def test_numerical_measures_match_scipy(pair):
    x, y = pair
    assert num_num_correlation(x, y, method="pearson") == pytest.approx(stats.pearsonr(x, y)[0], abs=1e-12)
    assert num_num_correlation(x, y, method="spearman") == pytest.approx(stats.spearmanr(x, y)[0], abs=1e-12)
    assert num_num_correlation(x, y, method="kendall") == pytest.approx(stats.kendalltau(x, y)[0], abs=1e-12)
    assert num_num_correlation(x, y, method="xicor") == pytest.approx(ref_xicor(x, y), abs=1e-12)
    assert xicor(x, y) != pytest.approx(xicor(y, x))
    with pytest.raises(ValueError, match="pearson"):
        num_num_correlation(x, y, method="Pearson")


def test_numerical_edge_values():
    for m in ["pearson", "spearman", "kendall"]:
        assert num_num_correlation([1, 2, 3], [2, 4, 6], method=m) == pytest.approx(1.0)
        assert np.isnan(num_num_correlation([1, 2, 3], [5, 5, 5], method=m))
    assert num_num_correlation([1, 2, 3], [2, 4, 6], method="xicor") == 0.25
    assert xicor([1, 2, 3], [3, 2, 1]) == 0.25
    assert xicor([1, 2, 3, 4], [1, 1, 2, 2]) == 0.25
    assert np.isnan(xicor([1], [1])) and xicor([], []) == 1.0
    assert xicor([1, 2, 3], [4, 4, 4]) == -np.inf


def test_categorical_measures():
    x, y = np.array([0, 0, 1, 1.0]), np.array([0, 0, 1, 2.0])
    assert theils_u(x, y) == 1.0
    assert theils_u(y, x) == pytest.approx(2 / 3)
    assert symmetric_theil_u(x, y) == pytest.approx(0.8)
    ind = pd.Series([0, 1, 0, 1])
    assert theils_u(x, ind) == 0.0
    assert conditional_entropy(x, ind, log_base=2) == pytest.approx(1.0)
    assert conditional_entropy(x, x) == 0.0 and conditional_entropy(np.array([]), np.array([])) == 0.0
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert theils_u(np.ones(4), y) == 1.0
        assert symmetric_theil_u(np.ones(4), y) == pytest.approx(0.0)
        assert np.isnan(symmetric_theil_u(np.ones(3), np.zeros(3)))
    # A missing value in the conditioning sequence is a category of its own.
    assert theils_u(x, np.array([0, np.nan, 1, 1])) == 1.0
    assert 0.0 <= symmetric_theil_u(x, np.array([0, np.nan, 1, np.nan])) <= 1.0
    with pytest.raises(AttributeError):
        theils_u([0, 1], [0, 1])


def test_correlation_ratio_uses_measurement_values():
    eta = correlation_ratio(["a", "a", "b", "b"], [1, 1, 2, 100])
    groups = [np.array([1, 1.0]), np.array([2, 100.0])]
    allv = np.concatenate(groups)
    between = sum(len(g) * (g.mean() - allv.mean()) ** 2 for g in groups)
    assert eta == pytest.approx(np.sqrt(between / ((allv - allv.mean()) ** 2).sum()))
    assert correlation_ratio(pd.Series(["a", "a", None, "b"]), np.array([1, 1, 2, 3])) == pytest.approx(np.sqrt(24 / 25))
    assert correlation_ratio(["a", "b", "a"], [3, 3, 3]) == 0.0
    assert correlation_ratio([None, None], [1, 2]) == 0.0
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert correlation_ratio(["a", "b", "c"], [1, 5, 9]) == pytest.approx(1.0)
    with pytest.raises(ValueError):
        correlation_ratio([], [])


def test_convert():
    data = [1, 2]
    assert convert(data, "list", copy=False) is data
    assert convert(data, "list") == data and convert(data, "list") is not data
    assert isinstance(convert(pd.Series(data), "array"), np.ndarray)
    assert convert(np.eye(2), "dataframe").shape == (2, 2)
    with pytest.raises(ValueError, match="Unknown data conversion: Array"):
        convert(data, "Array")
    with pytest.raises(TypeError, match="cannot handle data conversion of type"):
        convert((1, 2), "array")
    with pytest.raises(TypeError):
        convert(pd.DataFrame({"a": [1]}), "list")


@pytest.fixture
def table():
    rng = np.random.default_rng(2)
    n = 400
    a = rng.normal(size=n)
    b = a ** 2 + rng.normal(size=n)
    c = np.where(a > 0, "pos", "neg").astype(object)
    d = rng.choice(["u", "v", "w"], n).astype(object)
    e = rng.integers(0, 3, n)
    data = np.column_stack([a, b, c, d, e, a]).astype(object)
    return data, ["a", "b", "c", "d", "e", "when"], ["numerical", "numerical", "categorical", "categorical",
                                                      "categorical", "date"]


@pytest.mark.parametrize("method", ["pearson", "spearman", "kendall", "xicor"])
def test_association_matrix(table, method):
    data, names, types = table
    out = calculate_corr(data=data, feature_names=names, feature_types=types, features=names, method=method)
    assert list(out.index) == names and list(out.columns) == names
    assert out.values.dtype == np.float64 and np.allclose(np.diag(out.values), 1.0)
    a, b = data[:, 0].astype(float), data[:, 1].astype(float)
    ref = {"pearson": stats.pearsonr(a, b)[0], "spearman": stats.spearmanr(a, b)[0],
           "kendall": stats.kendalltau(a, b)[0], "xicor": ref_xicor(a, b)}[method]
    assert out.loc["a", "b"] == pytest.approx(ref, abs=1e-12)
    if method == "xicor":
        assert out.loc["b", "a"] == out.loc["a", "b"]
    # text categorical against a numerical column: the correlation ratio of a over c.
    assert out.loc["c", "a"] == pytest.approx(correlation_ratio(data[:, 2], a))
    assert out.loc["c", "a"] > 0.7
    # two categorical columns: the symmetric uncertainty, whatever their order.
    rev = calculate_corr(data=data, feature_names=names, feature_types=types, features=["e", "d"], method=method)
    assert rev.loc["e", "d"] == pytest.approx(out.loc["d", "e"])
    assert (out.loc["when"].drop("when") == 1.0).all()


def test_association_matrix_edges(table):
    data, names, types = table
    assert calculate_corr(data=data, feature_names=names, feature_types=types, features=[]).shape == (0, 0)
    one = calculate_corr(data=data, feature_names=names, feature_types=types, features=("d",))
    assert one.values.tolist() == [[1.0]]
    cats = calculate_corr(data=data, feature_names=names, feature_types=types, features=["c", "d"], method="nope")
    assert cats.shape == (2, 2)
    with pytest.raises(ValueError, match="method"):
        calculate_corr(data=data, feature_names=names, feature_types=types, features=["a", "b"], method="nope")
    with pytest.raises(ValueError, match="not in feature_names"):
        calculate_corr(data=data, feature_names=names, feature_types=types, features=["zz"])
    twice = calculate_corr(data=data, feature_names=names + ["a"], feature_types=types + ["categorical"],
                           features=["a", "b"])
    assert twice.loc["a", "b"] == pytest.approx(stats.pearsonr(data[:, 0].astype(float), data[:, 1].astype(float))[0])


def scipy_cell(x, y, method):
    """One cell of the matrix as scipy (or the plain xi) gives it; a column
    holding NaN gives NaN, scipy's default for missing values."""
    if np.isnan(x).any() or np.isnan(y).any():
        return np.nan
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        if method == "pearson":
            return stats.pearsonr(x, y)[0]
        if method == "spearman":
            return stats.spearmanr(x, y)[0]
        if method == "kendall":
            return stats.kendalltau(x, y)[0]
        return ref_xicor(x, y)


@pytest.fixture
def numbers():
    """Clean columns, ties, a missing value, a constant and a large offset."""
    rng = np.random.default_rng(4)
    n = 3000
    a = rng.normal(size=n)
    missing = rng.normal(size=n)
    missing[17] = np.nan
    return {
        "clean": a,
        "ties": np.round(2 * rng.normal(size=n)),
        "missing": missing,
        "constant": np.full(n, 0.1),
        "offset": 1e6 + 0.5 * a + rng.normal(size=n),
        "few": (rng.integers(0, 3, n) + (a > 1)).astype(float),
    }


# The kernel reads a float table in place (side by side, out of order,
# column by column, or rows last to first) and converts any other table once.
LAYOUTS = {
    "float table": lambda cols: (np.column_stack(cols), None),
    "out of order": lambda cols: (np.column_stack(cols), [4, 0, 5, 2, 1, 3]),
    "Fortran order": lambda cols: (np.asfortranarray(np.column_stack(cols)), None),
    "rows reversed": lambda cols: (np.column_stack(cols)[::-1], None),
    "object table": lambda cols: (np.column_stack(cols).astype(object), None),
}


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("method", ["pearson", "spearman", "kendall", "xicor"])
def test_numerical_matrix_matches_scipy(numbers, layout, method):
    names = list(numbers)
    data, order = LAYOUTS[layout](list(numbers.values()))
    features = names if order is None else [names[i] for i in order]
    out = calculate_corr(data=data, feature_names=names, feature_types=["numerical"] * len(names),
                         features=features, method=method)
    assert list(out.index) == features
    for i, a in enumerate(features):
        assert out.loc[a, a] == 1.0
        for b in features[i + 1:]:
            want = scipy_cell(*(data[:, names.index(f)].astype(float) for f in (a, b)), method)
            np.testing.assert_equal(out.loc[b, a], out.loc[a, b])
            if np.isnan(want):
                assert np.isnan(out.loc[a, b]), (a, b)
            else:
                assert out.loc[a, b] == pytest.approx(want, abs=1e-12), (a, b)


def test_numerical_matrix_text_value_fails_the_cast(numbers):
    data = np.column_stack(list(numbers.values())).astype(object)
    data[5, 1] = "n/a"
    names = list(numbers)
    with pytest.raises(ValueError, match="could not convert string to float"):
        calculate_corr(data=data, feature_names=names, feature_types=["numerical"] * len(names), features=names)
