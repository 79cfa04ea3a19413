"""IndicatorImputer (fill values, indicator columns, output names) and the
imputation step built on it."""
import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError

from quorvel.data.preprocessing.imputataion import DataImputation, IndicatorImputer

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


def str_dtype():
    try:
        return pd.StringDtype(na_value=np.nan)  # pandas' `str` dtype
    except TypeError:  # pandas 2.2 names it by its storage
        return pd.StringDtype("pyarrow_numpy")


@pytest.mark.parametrize("text", [str_dtype(), "string"], ids=["str", "string"])
@pytest.mark.parametrize("column, settings", [
    (["1", "NA", "4", None], {"special_values": "NA"}),  # numbers in text: a float column
    (["x", None, "y", "x"], {"strategy": "most_frequent"}),  # filled with text: the text dtype stays
    (["x", None, "y", "x"], {"strategy": "constant", "fill_value": -9}),  # text and a number: objects
    ([None, None, None, None], {}),  # nothing to fill with
])
def test_text_dtypes_fill_as_object_text(text, column, settings):
    def filled(dtype):
        X = pd.DataFrame({"t": pd.Series(column, dtype=dtype), "k": [1, 2, 3, 4]})
        imputer = IndicatorImputer(**settings).fit(X)
        return imputer, imputer.transform(X)

    want_imputer, want = filled(object)
    imputer, out = filled(text)
    assert imputer.imputation_values_ == pytest.approx(want_imputer.imputation_values_, nan_ok=True)
    assert imputer.indicator_columns_ == want_imputer.indicator_columns_
    assert list(out.columns) == list(want.columns)
    assert (out["t"].dtype == text) == isinstance(imputer.imputation_values_["t"], str)
    pd.testing.assert_frame_equal(out.astype({"t": object}), want.astype({"t": object}))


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


# ---- the imputation step ----


@pytest.fixture
def table():
    """x numeric with gaps, c categorical with a gap, k numeric without gaps,
    t the (numeric) target with a gap."""
    return pd.DataFrame({"x": [1.0, nan, 3.0, 4.0, 5.0, nan, 7.0, 8.0],
                         "c": ["a", "b", "b", None, "a", "b", "a", "a"],
                         "k": [1.0, 2.0, 1.0, 2.0, 1.0, 2.0, 1.0, 2.0],
                         "t": [0.5, nan, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5]})


def test_step_defaults_take_the_columns_without_a_role(core, table):
    ds = core(table)
    step = DataImputation(ds)
    assert (step.key, step.fitted_, step.dataset) == ("data_preprocess_imputing", False, ds)
    result = step.run()
    assert step.fitted_ and result.key == "data_preprocess_imputing" and result.data == "core"
    assert result.value is step.config and list(step.config) == ["x", "c", "k"]  # never the target
    assert result.inputs == {"features": None, "dataset": "main", "method": "mean", "fill_value": None,
                             "missing_values": result.inputs["missing_values"], "special_values": None,
                             "add_indicators": True} and np.isnan(result.inputs["missing_values"])
    assert step.all_feature_names_in_ == ["x", "c", "k", "t"] and step.all_feature_names_in_ is not ds.all_feature_names
    assert step.all_feature_names_out_ == ["x", "x_missing_nan", "c", "c_missing_nan", "k", "t"]
    assert {k: v["fidx"] for k, v in step.config.items()} == {"x": 0, "c": 1, "k": 2}
    assert step.config["x"]["feature_names_out"] == ["x", "x_missing_nan"]
    assert step.config["x"]["imputer"].imputation_values_ == {"x": 28 / 6}
    assert step.config["c"]["imputer"].strategy == "most_frequent"  # categorical under "mean"
    out = step.transform(ds.to_df())
    assert list(out) == ["x", "c", "k"]
    assert out["x"]["x"].tolist() == [1.0, 28 / 6, 3.0, 4.0, 5.0, 28 / 6, 7.0, 8.0]
    assert out["c"]["c"].tolist() == ["a", "b", "b", "a", "a", "b", "a", "a"]
    assert list(out["k"].columns) == ["k"]
    assert step.inverse_transform(ds.to_df()) == {} and step.inverse_transform(None) is not step.inverse_transform(None)


@pytest.mark.parametrize("kwargs, config, names_out", [
    ({"features": "x"}, ["x"], ["x", "x_missing_nan", "c", "k", "t"]),
    ({"features": ("k", "x"), "add_indicators": False}, ["x", "k"], ["x", "c", "k", "t"]),
    ({"features": ["t"]}, ["t"], ["x", "c", "k", "t", "t_missing_nan"]),  # named explicitly, the target is imputed
    ({"features": ["nope"]}, [], ["x", "c", "k", "t"]),
])
def test_step_features(core, table, kwargs, config, names_out):
    ds = core(table)
    step = DataImputation(ds)
    result = step.run(**kwargs)
    assert list(step.config) == config and step.all_feature_names_out_ == names_out
    assert result.inputs["features"] is kwargs["features"]
    assert list(step.transform(ds.to_df())) == config


@pytest.mark.parametrize("method, fill, expected", [("median", None, "a"), ("constant", "zz", "zz"),
                                                     ("most_frequent", None, "a")])
def test_categorical_strategies(core, table, method, fill, expected):
    step = DataImputation(core(table))
    step.run(features="c", method=method, fill_value=fill)
    assert step.config["c"]["imputer"].imputation_values_["c"] == expected


def test_step_fits_on_the_training_rows_and_fills_absent_columns(core, table):
    ds = core(table)
    ds.set_train_idx(np.array([0, 1, 2, 3]))
    ds.set_test_idx(np.array([4, 5, 6, 7]))
    step = DataImputation(ds)
    step.run(features="x", dataset="test")
    assert step.config["x"]["imputer"].imputation_values_["x"] == pytest.approx(8 / 3)  # rows 0-3 only
    out = step.transform(ds.to_df()[["k"]])  # x absent: all missing, all filled
    assert out["x"]["x"].tolist() == [8 / 3] * 8 and out["x"]["x_missing_nan"].tolist() == [1.0] * 8


def test_failed_run_keeps_the_previous_fit(core, table):
    step = DataImputation(core(table))
    step.run(features="x")
    before = (step.config, step.all_feature_names_in_, step.all_feature_names_out_)
    with pytest.raises(ValueError, match="`fill_value` must be specified"):
        step.run(method="constant")
    with pytest.raises(ValueError, match="^nope not found."):
        step.run(dataset="nope")
    assert (step.config, step.all_feature_names_in_, step.all_feature_names_out_) == before and step.fitted_
    fresh = DataImputation(core(table))
    with pytest.raises(ValueError, match="`fill_value` must be specified"):
        fresh.run(method="constant")
    assert fresh.fitted_ is False and not hasattr(fresh, "config")


def test_unknown_numeric_strategy_fails_at_transform(core, table):
    ds = core(table)
    step = DataImputation(ds)
    step.run(features="x", method="mode")
    assert step.fitted_ and step.config["x"]["imputer"].imputation_values_ == {}
    with pytest.raises(KeyError, match="x"):
        step.transform(ds.to_df())
