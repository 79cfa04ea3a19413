import decimal

import numpy as np
import pandas as pd
import pytest

from quorvel.data.utils.statistics import (
    analyze_categorical,
    analyze_date,
    analyze_mixed,
    analyze_numerical,
    analyze_overview,
)


def test_overview():
    data = np.array([[1.0, 2.0], [1.0, 2.0], [np.nan, np.inf]])
    out = analyze_overview(data, ["numerical", "categorical", "other"])
    assert list(out) == ["samples", "features", "numerical", "categorical", "mixed", "date", "duplicated",
                         "missing cells", "missing cells (%)", "infinite cells", "infinite cells (%)"]
    assert (out["samples"], out["features"], out["numerical"], out["categorical"], out["mixed"]) == (3, 2, 1, 1, 0)
    assert out["duplicated"] == 2 and out["missing cells"] == 1 and out["infinite cells"] == 1
    assert out["missing cells (%)"] == pytest.approx(1 / 6)
    empty = analyze_overview(np.zeros((0, 3)), [])
    assert empty["samples"] == 0 and empty["duplicated"] == 0 and np.isnan(empty["missing cells (%)"])
    assert analyze_overview(np.array([[1, 2], [3, 4]]))["categorical"] == 2
    with pytest.raises(ValueError, match="two-dimensional"):
        analyze_overview(np.array([1, 2]), [])


def test_numerical():
    out = analyze_numerical("x", np.array([4.0, np.nan, np.inf, 1.0, 2.0, 3.0, -np.inf]))
    assert list(out) == ["type", "name", "missing", "inf", "unique", "mean", "std", "min", "25%", "median", "75%",
                         "max"]
    assert (out["type"], out["name"], out["missing"], out["inf"], out["unique"]) == ("numerical", "x", 1, 2, 4)
    assert out["mean"] == 2.5 and out["std"] == pytest.approx(np.std([1, 2, 3, 4]))
    assert [out[k] for k in ["min", "25%", "median", "75%", "max"]] == [1.0, 1.75, 2.5, 3.25, 4.0]
    const = analyze_numerical("c", np.array(["5", "5", 5], dtype=object))
    assert const["std"] == 0 and const["unique"] == 1 and const["min"] == const["max"] == 5.0
    none = analyze_numerical("n", np.array([np.nan, np.inf]))
    assert none["unique"] == 0 and np.isnan(none["mean"]) and np.isnan(none["median"])


def test_categorical():
    out = analyze_categorical("c", np.array(["b", "a", "b", "a", "c", None], dtype=object))
    assert out["missing"] == 1 and out["unique"] == 3 and list(out["categories"]) == ["a", "b", "c"]
    assert list(out["counts"]) == [2, 2, 1] and out["percentage"].sum() == pytest.approx(1.0)
    # equal counts: the later category in ascending order ranks first
    assert (out["top1"], out["top2"], out["top3"]) == ("b", "a", "c")
    assert out["top1-counts"] == 2 and len(out) == 13
    one = analyze_categorical("c", np.array([3, 3, 3]))
    assert len(one) == 9 and one["top1"] == 3 and one["top1-counts"] == 3 and list(one["percentage"]) == [1.0]
    assert len(analyze_categorical("c", np.array([1, 2]))) == 11
    empty = analyze_categorical("c", np.array([None, None], dtype=object))
    assert empty["unique"] == 0 and len(empty["categories"]) == 0 and "top1" not in empty


def test_mixed():
    out = analyze_mixed("m", np.array([1, "x", "2", "y", "x", None, np.inf], dtype=object))
    assert out["missing"] == 1 and out["inf"] == 1 and out["unique"] == 2 and out["mean"] == 1.5
    assert list(out["categories"]) == ["x", "y"] and list(out["counts"]) == [2, 1]
    assert list(out["percentage"]) == pytest.approx([2 / 3, 1 / 3])
    assert len(out) == 15
    numbers = analyze_mixed("m", np.array([1, 2, None], dtype=object))
    assert len(numbers["categories"]) == 0 and len(numbers["percentage"]) == 0


def test_date():
    out = analyze_date("d", np.array(["2020-01-01 00:00", "2020-01-02 12:00", "garbage"], dtype=object))
    assert out["missing"] == 1 and out["unique"] == 2 and out["range_days"] == 1
    assert out["min"] == pd.Timestamp("2020-01-01")
    same = analyze_date("d", pd.Series(pd.to_datetime(["2021-03-01", "2021-03-01"])))
    assert same["range_days"] == 0 and same["unique"] == 1
    bad = analyze_date("d", pd.DataFrame({"d": ["x", "y"]}))
    assert bad == {"type": "date", "name": "d", "missing": 2, "unique": 0, "min": None, "max": None,
                   "range_days": None}


@pytest.mark.parametrize(
    "values",
    [
        ["2020-01-02", "03/04/2020", None],        # a format guessed from the first value: the second misses it
        ["x", "2020-01-02", "5 March 2021"],       # no format from the first value: each parsed by itself
        ["", "nan", "2020-01-02", "2020-02-03"],   # values pandas skips before it guesses
        ["NaT", "January 5, 2020", "2020-01-09"],
        ["NaT", "x", "2020-01-02"],                # a skipped text, then no format from the first value
        # values pandas itself looks at before the first text: no format is
        # guessed, every value is parsed by itself
        [np.datetime64("NaT"), "x", "2020-01-02"],
        [decimal.Decimal("NaN"), "2020-01-02", "03/04/2020"],
    ],
)
def test_date_parsing_is_pandas_own_and_silent(values):
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        want = pd.to_datetime(pd.Series(values), errors="coerce")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        out = analyze_date("d", np.array(values, dtype=object))
    assert out["missing"] == int(want.isna().sum()) and out["unique"] == want.nunique()
    assert (out["min"], out["max"]) == (want.min(), want.max()) or want.isna().all()
