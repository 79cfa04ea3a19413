"""IndicatorImputer: fill values, indicator columns and output names."""
import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError

from quorvel.data.preprocessing.imputataion import IndicatorImputer

nan = np.nan


@pytest.mark.parametrize("column, settings, fill, indicators, filled, added", [
    # placeholder -1 under "mean": left out of the mean, marked 1/0
    ([1, -1, 3], {"missing_values": -1}, 2.0, ["age_missing_-1"], [1.0, 2.0, 3.0],
     {"age_missing_-1": [0.0, 1.0, 0.0]}),
    # special value 999, left out of the mean
    ([999, 5, 7], {"special_values": [999]}, 6.0, ["age_special_999"], [6.0, 5.0, 7.0],
     {"age_special_999": [1.0, 0.0, 0.0]}),
    # a missing value and two special values, one of which never occurs
    ([999, nan, 7, 999], {"special_values": [999, -5], "strategy": "median"}, 7.0,
     ["age_missing_nan", "age_special_999"], [7.0, 7.0, 7.0, 7.0],
     {"age_missing_nan": [0.0, 1.0, 0.0, 0.0], "age_special_999": [1.0, 0.0, 0.0, 1.0]}),
    # ties of the most frequent value take the smallest
    ([3, 1, 3, 1, nan], {"strategy": "most_frequent"}, 1.0, ["age_missing_nan"], [3.0, 1.0, 3.0, 1.0, 1.0],
     {"age_missing_nan": [0.0, 0.0, 0.0, 0.0, 1.0]}),
    ([1, 2, 4, 10, None], {"strategy": "median"}, 3.0, ["age_missing_nan"], [1.0, 2.0, 4.0, 10.0, 3.0],
     {"age_missing_nan": [0, 0, 0, 0, 1.0]}),
    ([nan, nan], {}, nan, ["age_missing_nan"], [nan, nan], {"age_missing_nan": [1.0, 1.0]}),
    ([nan, 4], {"strategy": "constant", "fill_value": -9}, -9, ["age_missing_nan"], [-9.0, 4.0],
     {"age_missing_nan": [1.0, 0.0]}),
    # nothing to mark: no indicator, values unchanged but for the float conversion
    ([1, 2, 3], {"special_values": [999]}, 2.0, None, [1.0, 2.0, 3.0], {}),
    # a single text counts as a one-element list of special values
    (["1", "NA", "4"], {"special_values": "NA"}, 2.5, ["age_special_NA"], [1.0, 2.5, 4.0],
     {"age_special_NA": [0.0, 1.0, 0.0]}),
])
def test_worked_examples(column, settings, fill, indicators, filled, added):
    X = pd.DataFrame({"age": column})
    imputer = IndicatorImputer(**settings)
    assert imputer.fit(X) is imputer
    assert imputer.imputation_values_["age"] == pytest.approx(fill, nan_ok=True)
    assert imputer.indicator_columns_ == ({"age": indicators} if indicators else {})
    out = imputer.transform(X)
    assert list(out.columns) == ["age"] + list(added) == list(imputer.get_feature_names_out())
    assert (out.dtypes == np.float64).all()
    assert np.allclose(out["age"], filled, equal_nan=True)
    for name, values in added.items():
        assert np.array_equal(out[name], values)
    assert X.equals(pd.DataFrame({"age": column}))  # the input is not changed


def test_mixed_table_keeps_types():
    X = pd.DataFrame({"a": [1.0, None, 3.0], "t": ["x", None, "y"], "u": ["p", "q", "p"]})
    imputer = IndicatorImputer(strategy="most_frequent", special_values=["q"])
    out = imputer.fit_transform(X)
    assert imputer.imputation_values_ == {"a": 1.0, "t": "x", "u": "p"}
    assert list(out.columns) == ["a", "t", "u", "a_missing_nan", "t_missing_nan", "u_special_q"]
    assert out["t"].tolist() == ["x", "x", "y"] and out["u"].tolist() == ["p", "p", "p"]
    assert out["a_missing_nan"].tolist() == [0, 1, 0] and out["a_missing_nan"].dtype.kind == "i"
    assert out["u_special_q"].tolist() == [False, True, False] and out["u_special_q"].dtype == bool
    assert X["t"].isna().sum() == 1  # the input is not changed


def test_indicators_off_and_output_names():
    X = pd.DataFrame({"a": [1.0, 2.0], "b": [nan, 1.0]})
    off = IndicatorImputer(add_indicators=False).fit(X)
    assert off.indicator_columns_ == {"b": ["b_missing_nan"]}
    assert list(off.transform(X).columns) == ["a", "b"] and list(off.get_feature_names_out()) == ["a", "b"]
    on = IndicatorImputer().fit(X)
    assert on.get_feature_names_out().tolist() == ["a", "b", "b_missing_nan"]
    assert on.get_feature_names_out(["b", "z"]).tolist() == ["b", "z", "b_missing_nan"]
    assert on.get_feature_names_out().dtype == object
    assert on.feature_names_ == ["a", "b"]


def test_arrays_are_labelled_by_position():
    X = np.array([[1.0, nan], [3.0, 4.0]])
    imputer = IndicatorImputer().fit(X)
    assert imputer.feature_names_ == [0, 1] and imputer.indicator_columns_ == {1: ["1_missing_nan"]}
    out = imputer.transform(X)
    assert list(out.columns) == [0, 1, "1_missing_nan"] and out[1].tolist() == [4.0, 4.0]
    assert imputer.get_feature_names_out().tolist() == [0, 1, "1_missing_nan"]


@pytest.mark.parametrize("column, settings, error, message", [
    ([1.0, nan], {"strategy": "constant"}, ValueError, "`fill_value` must be specified when `strategy='constant'`."),
    (["a", None], {"strategy": "constant"}, ValueError, "`fill_value` must be specified"),
    (["a", None], {"strategy": "mean"}, TypeError,
     "Imputation strategy 'mean' is not supported for non-numeric data types."),
    (["a", None], {"strategy": "median"}, TypeError, "Imputation strategy 'median'"),
    ([nan, nan], {"strategy": "most_frequent"}, ValueError, "holds no value that is not missing"),
])
def test_fit_refusals_keep_the_previous_fit(column, settings, error, message):
    imputer = IndicatorImputer(**settings)
    good = pd.DataFrame({"z": [1.0, nan]})
    imputer.set_params(strategy="most_frequent").fit(good)
    before = (imputer.imputation_values_, imputer.indicator_columns_, imputer.feature_names_)
    imputer.set_params(**settings)
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        imputer.fit(pd.DataFrame({"ok": [1.0, 2.0], "col": column}))
    assert (imputer.imputation_values_, imputer.indicator_columns_, imputer.feature_names_) == before


def test_transform_errors():
    X = pd.DataFrame({"a": [1.0, nan], "b": [2.0, 3.0]})
    with pytest.raises(NotFittedError):
        IndicatorImputer().transform(X)
    with pytest.raises(NotFittedError):
        IndicatorImputer().get_feature_names_out()
    odd = IndicatorImputer(strategy="mode").fit(X)
    assert odd.imputation_values_ == {}
    with pytest.raises(KeyError, match="a"):
        odd.transform(X)
    fitted = IndicatorImputer().fit(X)
    with pytest.raises(KeyError, match="b"):
        fitted.transform(X[["a"]].assign(c=1.0))


def test_estimator_contract():
    imputer = IndicatorImputer(strategy="median", special_values=[7], missing_values=-1)
    params = imputer.get_params()
    assert params == {"strategy": "median", "fill_value": None, "add_indicators": True, "missing_values": -1,
                      "special_values": [7]}
    assert clone(imputer).get_params() == params
    assert IndicatorImputer().special_values == [] and IndicatorImputer().special_values is not \
        IndicatorImputer().special_values
    assert np.isnan(IndicatorImputer().missing_values)
    X = pd.DataFrame({"a": [1.0, -1.0, 7.0, 3.0]})
    assert imputer.fit_transform(X).equals(IndicatorImputer(**params).fit(X).transform(X))
