import numpy as np
import pytest
import torch

from quorvel.models.fusekernel._impl.backends import make_backend
from quorvel.models.fusekernel._impl.trees import _HardTree, _LeafVocab

SMALL = {"n_estimators": 8, "max_depth": 3, "learning_rate": 0.3, "random_state": 0, "n_jobs": 1}


def reference(Za, Zb, T):
    return torch.tensor((Za @ Zb.T).toarray() / T, dtype=torch.float32)


class LeafTable:
    """A fitted back end reduced to its leaf ids: apply returns rows of a fixed table."""

    def __init__(self, leaves):
        self.leaves = np.asarray(leaves, dtype=np.int64)
        self.n_trees = self.leaves.shape[1]

    def apply(self, rows):
        return self.leaves[np.asarray(rows, dtype=int)]


def test_vocabulary_blocks():
    leaves = np.array([[5, 7], [5, 3], [9, 3], [5, 11]])
    vocab = _LeafVocab(leaves)
    assert vocab.T == 2 and vocab._maps == [{5: 0, 9: 1}, {3: 0, 7: 1, 11: 2}]
    assert vocab._off.dtype == np.int64 and vocab._off.tolist() == [0, 2, 5] and vocab.d_total == 5
    Z = vocab.transform(leaves)
    assert Z.format == "csr" and Z.dtype == np.float64 and Z.shape == (4, 5)
    assert Z.toarray().tolist() == [[1, 0, 0, 1, 0], [1, 0, 1, 0, 0], [0, 1, 1, 0, 0], [1, 0, 0, 0, 1]]
    # unseen ids get no column
    assert vocab.transform([[6, 3], [4, 8]]).toarray().tolist() == [[0, 0, 1, 0, 0], [0, 0, 0, 0, 0]]
    assert vocab.transform(np.zeros((0, 2), dtype=np.int64)).shape == (0, 5)


@pytest.mark.parametrize("width", [1, 3])
def test_tree_count_mismatch(width):
    vocab = _LeafVocab(np.array([[5, 7], [5, 3]]))
    with pytest.raises(AssertionError, match="^tree-count mismatch$"):
        vocab.transform(np.ones((2, width), dtype=np.int64))


def test_hard_tree_on_a_leaf_table():
    fit = [[1, 4, 8], [1, 5, 8], [2, 5, 9], [2, 4, 9]]
    table = LeafTable(fit + [[1, 6, 8], [3, 6, 7]])  # rows 4, 5: unseen leaves in 1 and 3 trees
    hard = _HardTree(table, [0, 1, 2, 3])
    assert hard.backend is table and hard.T == 3
    Zs = hard.transform([0, 1, 2, 3])
    K = hard.comemb(Zs, Zs, "cpu")
    assert K.dtype == torch.float32 and not K.requires_grad
    assert torch.equal(K, K.T) and (K.diagonal() == 1).all()
    assert torch.equal(K[0], torch.tensor([1, 2 / 3, 0, 1 / 3], dtype=torch.float32))
    Zn = hard.transform([4, 5])
    Kn = hard.comemb(Zn, Zn, "cpu")
    assert Kn.diagonal().tolist() == pytest.approx([2 / 3, 0.0])
    assert hard.comemb(Zn, Zs, "cpu").max() <= 2 / 3 + 1e-7
    empty = hard.comemb(hard.transform([]), Zs, "cpu")
    assert empty.shape == (0, 4)


def test_native_counts_equal_the_sparse_product():
    rng = np.random.RandomState(1)
    leaves = rng.randint(0, 6, size=(300, 40)) * 3 + 7
    table = LeafTable(np.vstack([leaves, rng.randint(0, 30, size=(50, 40))]))
    hard = _HardTree(table, np.arange(300))
    Za, Zb = hard.transform(np.arange(350)), hard.transform(rng.permutation(300)[:120])
    assert torch.equal(hard.comemb(Za, Zb, "cpu"), reference(Za, Zb, 40))


def test_real_forest_co_membership():
    rng = np.random.RandomState(0)
    X = rng.normal(size=(150, 4))
    y = X[:, 0] + np.sin(3 * X[:, 1])
    be = make_backend("xgboost", SMALL).fit(X[:100], y[:100])
    hard = _HardTree(be, X[:100])
    Zs, Zn = hard.transform(X[:100]), hard.transform(X[100:])
    K = hard.comemb(Zn, Zs, "cpu")
    assert torch.equal(K, reference(Zn, Zs, be.n_trees))
    same = (be.apply(X[100:])[:, None, :] == be.apply(X[:100])[None, :, :]).mean(-1)
    assert np.allclose(K.numpy(), same, atol=1e-7)


def test_mismatched_vocabularies():
    hard = _HardTree(LeafTable([[1, 2], [3, 4]]), [0, 1])
    other = _LeafVocab(np.array([[1, 2, 3]])).transform([[1, 2, 3]])
    with pytest.raises(ValueError, match="same vocabulary"):
        hard.comemb(hard.transform([0]), other, "cpu")
