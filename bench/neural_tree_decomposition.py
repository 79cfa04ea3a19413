"""The neural-tree decomposition: InterpretNeuralTree.fit (flattening,
raw pairs and the native pair kernel: gates once per split feature, sparse
degree-1 bases, the exact leave-one-out ridge, pairs on threads) against
the same purification written with numpy and scikit-learn (the raw terms
evaluated with expit over each group's leaves, the degree-1 basis by linear
interpolation, one RidgeCV a pair), on one network of 30 features and one
sample. Both read the same raw pairs; the coefficients and intercepts are
compared and the ratio of the times is printed.

Usage: OPENBLAS_NUM_THREADS=1 python bench/neural_tree_decomposition.py [features] [members] [sample_size]

On a shared, loaded machine the reference's SVDs slow down many times over
when the BLAS library starts threads of its own (one run here took 651 s
against 8 s with one BLAS thread), so compare with one BLAS thread.
"""
import sys
import time
import types

import numpy as np
import torch
from scipy.special import expit
from sklearn.linear_model import RidgeCV

from quorvel.testsuite.interpret.fanova.tree_linear.extractor.neural_tree import InterpretNeuralTree

from _size import smallest

SPLIT = {1: {"is_leaf": False, "left_child_id": 3, "right_child_id": 2}, 2: {"is_leaf": True}, 3: {"is_leaf": True}}


def network(p, m, seed=0):
    """A fine-tuned neural tree as the reader sees it: m depth-1 members on p features."""
    rng = np.random.RandomState(seed)
    tensor = lambda v: torch.nn.Parameter(torch.tensor(np.asarray(v, np.float32)))
    model = types.SimpleNamespace()
    model.net_ = types.SimpleNamespace(w=tensor(rng.randn(p, 2 * m)), b=tensor(rng.randn(2 * m)),
                                       split_threshold=tensor(rng.uniform(-0.5, 0.5, m)),
                                       output_layer=types.SimpleNamespace(weight=tensor(rng.uniform(0.1, 1, (1, m)))))
    model.split_feature_indice_list_ = list(rng.randint(0, p, m))
    model.estimator_ = types.SimpleNamespace(estimators_=[types.SimpleNamespace(tree_=dict(SPLIT)) for _ in range(m)])
    model.nn_temperature = 0.05
    return model


def reference_term(X, fidx, split_fidx, split_all, coef_all, intercept_all, temperature, denominator_list):
    a, b = fidx
    C = np.zeros((len(X), coef_all.shape[1]))
    B = np.zeros((len(X), 1))
    x = X[:, split_fidx]
    for (lower, upper), coef, intercept in zip(split_all, coef_all, intercept_all):
        gate = 1 - expit((x - upper) / temperature) if np.isneginf(lower) else expit((x - lower) / temperature)
        C += gate[:, None] * coef[None, :]
        B += gate[:, None] * intercept
    d0, d1, d2 = denominator_list
    return C[:, a] / d0 * X[:, a] + C[:, b] / d1 * X[:, b] + B.ravel() / d2


def reference_basis(x, lo, hi):
    points = np.linspace(lo, hi, 22)
    eye = np.eye(22)
    return np.column_stack([np.interp(x, points, eye[j]) for j in range(22)])


def reference(raw):
    rs = np.random.RandomState(0)
    X = np.column_stack([rs.uniform(raw.min_[j], raw.max_[j], raw.sample_size) for j in range(raw.n_features_in_)])
    out = {}
    for name, item in raw.effects_["interaction"].items():
        XX = np.zeros_like(X)
        for f in item["fidx"]:
            XX[:, f] = X[:, f]
        y = sum(reference_term(XX, **term) for term in item["func_kwargs_list"])
        design = np.hstack([reference_basis(X[:, f], raw.min_[f], raw.max_[f]) for f in item["fidx"]])
        ridge = RidgeCV().fit(design, y)
        out[name] = (ridge.coef_, ridge.intercept_)
    return out


def main():
    given = [int(v) for v in sys.argv[1:4]]
    p, m, size = given + ([8, 6, 300] if smallest() else [30, 40, 10000])[len(given):]
    model = network(p, m)
    names, kinds = [f"x{i}" for i in range(p)], ["numerical"] * p
    X = np.random.RandomState(1).uniform(-1, 1, (300 if smallest() else 2000, p))

    start = time.perf_counter()
    ours = InterpretNeuralTree(model, names, kinds, sample_size=size)
    ours.fit(X)
    t_ours = time.perf_counter() - start

    raw = InterpretNeuralTree(model, names, kinds, purification=False, sample_size=size)
    raw.fit(X)
    start = time.perf_counter()
    ref = reference(raw)
    t_ref = time.perf_counter() - start

    pairs = ours.effects_["interaction"]
    coef = max(np.abs(pairs[k]["func_kwargs"]["coef"] - c).max() for k, (c, _) in ref.items())
    intercept = max(abs(pairs[k]["func_kwargs"]["intercept"] - i) for k, (_, i) in ref.items())
    print(f"{p} features, {m} members, {len(pairs)} pairs, sample of {size} rows")
    print(f"InterpretNeuralTree.fit (whole decomposition): {t_ours:.3f} s")
    print(f"numpy + RidgeCV purification alone:            {t_ref:.3f} s  ({t_ref / t_ours:.1f}x)")
    print(f"largest difference: coefficients {coef:.1e}, intercepts {intercept:.1e}")


if __name__ == "__main__":
    main()
