import numpy as np
import pandas as pd
import pytest

from quorvel.data.utils.checks import check_duplicate, check_inf, check_nan, check_type, is_numeric


D = ["2020-01-01", "2020-02-01", "2020-03-01", "2021-01-01", "2021-05-01"]


@pytest.mark.parametrize(
    "values, dtype, expected, mixed",
    [
        ([1, 2, 3, 4, 5, 1], None, "categorical", {}),       # five distinct values: at most max_categories
        ([1, 2, 3, 4, 5, 6], None, "numerical", {}),
        ([True, False, True, True, False, True], None, "categorical", {}),
        ([7] * 6, None, "categorical", {}),
        ([1.0, np.nan, 1.0, 2.0, 2.0, 1.0], None, "numerical", {}),  # a missing cell: numerical, whatever the count
        (["1", "2", "3", "1", "2", "3"], object, "categorical", {}),
        (["1", "2", "3", "4", "5", "6.5"], object, "numerical", {}),
        (["ab", "cd", "x1", "ab", "cd", "x1"], object, "categorical", {}),
        ([None] * 6, object, "categorical", {}),
        (["1", "2", "x", "y", "x", None], object, "mixed", {"c": ["x", "y"]}),
        ([1, 2, 3, 4, 5, None], object, "numerical", {}),    # numbers and a missing cell hold no text
        (D + ["2022-01-01"], object, "date", {}),
        (D + [None], object, "categorical", {}),
        (D + ["7"], object, "mixed", {"c": D}),
    ],
)
def test_column_types(values, dtype, expected, mixed):
    types, found = check_type(pd.DataFrame({"c": pd.Series(values, dtype=dtype)}))
    assert types == [expected]
    assert found == mixed


def test_check_type_frame_level():
    df = pd.DataFrame({
        "six": [1, 2, 3, 4, 5, 6],
        "when": pd.to_datetime(["2020-01-01", None, "2020-01-03", "2020-01-04", "2020-01-05", "2020-01-06"]),
        "mix": pd.Series(["1", "2", "x", "y", "x", None], dtype=object),
    })
    types, mixed = check_type(df)
    assert types == ["numerical", "date", "mixed"] and list(mixed) == ["mix"]
    assert check_type(df[["six"]], max_categories=10)[0] == ["categorical"]
    assert check_type(pd.DataFrame()) == ([], {})
    with pytest.raises(AttributeError):
        check_type(np.zeros((2, 2)))
    with pytest.raises(TypeError):
        check_type(pd.DataFrame({"m": pd.Series(["x", 1, None, (1,)], dtype=object)}))


def test_is_numeric():
    for v in [3, 2.5, True, " 7 ", "1e5", "nan", "-Infinity", "1_000"]:
        assert is_numeric(v), v
    for v in ["", "abc", "1,5"]:
        assert not is_numeric(v), v
    with pytest.raises(TypeError):
        is_numeric(None)


def test_cell_masks_and_duplicates():
    a = np.array([1.0, np.inf, np.nan, -np.inf])
    assert check_nan(a).shape == (4, 1)
    assert check_nan(a)[:, 0].tolist() == [False, False, True, False]
    assert check_inf(a)[:, 0].tolist() == [False, True, False, True]
    assert check_inf(np.array(["inf", 1.0], dtype=object))[:, 0].tolist() == [False, False]
    dup = check_duplicate(pd.DataFrame({"r": list("ABACB")}))
    assert dup.index.tolist() == [0, 1, 2, 4]
    assert check_duplicate(np.array([[1, np.nan], [1, np.nan], [2, 3]])).shape[0] == 2
    assert check_duplicate(pd.DataFrame({"r": [1, 2]})).empty
