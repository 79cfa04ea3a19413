import numpy as np
import pytest


class LeafTree:
    """A fitted-tree double: the leaf of a row is read from one column
    through a mapping (codes to leaf ids), or is the column's value itself."""

    def __init__(self, column, leaves=None):
        self.column, self.leaves = column, leaves

    def apply(self, X):
        values = np.asarray(X, dtype=float)[:, self.column].astype(int)
        if self.leaves is None:
            return values
        return np.array([self.leaves[v] for v in values])


class Forest:
    def __init__(self, *trees):
        self.estimators_ = list(trees)


@pytest.fixture
def leaf_tree():
    return LeafTree


@pytest.fixture
def forest():
    return Forest
