"""Reconciling feature names and types with the matrix's columns."""
import numpy as np
import pandas as pd
import pytest

from quorvel.models.gaminet.interaction_screening._clean_x import unify_feature_names

C, I = "continuous", "ignore"
ABC = pd.DataFrame([[1, 2, 3]], columns=["a", "b", "c"])


@pytest.mark.parametrize(
    "X, names, types, expected",
    [
        (np.zeros((2, 3)), None, None, ["feature_0000", "feature_0001", "feature_0002"]),
        (np.zeros((2, 3)), None, [C, I, C, C], ["feature_0000", "feature_0001", "feature_0002", "feature_0003"]),
        (ABC, None, [C, I, C, C], ["a", "feature_0000", "b", "c"]),
        (pd.DataFrame([[1, 2]], columns=["feature_0000", "x"]), None, [I, C, C], ["feature_0001", "feature_0000", "x"]),
        (pd.DataFrame([[1, 2]], columns=[1, 2]), None, None, ["1", "2"]),
        ({"b": [1], "a": [2]}, None, None, ["a", "b"]),
        (pd.Series([1, 2]), None, None, ["feature_0000"]),
        (ABC, ["c", "a"], None, ["c", "a"]),
        (np.zeros((2, 3)), ["a", "b", "x", "c"], [C, C, I, C], ["a", "b", "x", "c"]),
        (np.zeros((2, 2)), ["a", "a"], [I, C], ["a", "a"]),
        (np.zeros((2, 0)), None, None, []),
        (np.zeros((2, 2)), ["a", "b"], [C, I, C], ["a", "feature_0000", "b"]),
        (np.zeros((2, 2)), [1, 2], None, ["1", "2"]),
    ],
)
def test_names(X, names, types, expected):
    assert unify_feature_names(X, names, types) == expected


def test_generated_names_widen_past_four_digits():
    names = unify_feature_names(np.zeros((1, 10001)))
    assert names[-2:] == ["feature_9999", "feature_10000"]


@pytest.mark.parametrize(
    "X, names, types, message",
    [
        (ABC, ["x", "y"], None, "There are 2 features, but X has 3 columns"),
        (np.zeros((2, 3)), ["a", "b", "c", "d"], None, "There are 4 features, but X has 3 columns"),
        (np.zeros((2, 3)), ["a", "b"], [C, C, C], "There are 3 feature_types and 2 feature_names which is a mismatch"),
        (np.zeros((2, 3)), None, [C, C], "There are 2 feature_types, but X has 3 columns"),
        (pd.DataFrame([[1, 2]], columns=["a", "a"]), None, None, "cannot have duplicate feature names"),
        (np.zeros((2, 2)), ["a", "a"], None, "cannot have duplicate feature names"),
        (np.zeros((2, 2)), ["a", "a"], [C, C], "cannot have duplicate feature names"),
        ([[1, 2]], None, None, "internal error"),
    ],
)
def test_refusals(refused, X, names, types, message):
    refused(ValueError, message, unify_feature_names, X, names, types)


def test_caller_sequences_are_left_alone():
    names, types = ["a", "b"], [C, I, C]
    unify_feature_names(np.zeros((1, 2)), names, types)
    assert names == ["a", "b"] and types == [C, I, C]
