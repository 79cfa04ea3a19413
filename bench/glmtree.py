"""GLM-tree split search: the native node search of QvGLMTreeRegressor
(sort, positions, running sums, side fits and losses over all searched
features, threaded over features) against the same steps written with
numpy, on the root node of 2 x 10^5 rows x 20 features; the rows must agree
to 1e-12. Then the fit of a depth-3 regressor on those rows, a boosted
regressor of 100 rounds on 5 x 10^4 x 20 (when the booster is built), and,
beside them, the classifier's refit search on 2 x 10^4 x 20. One run each."""
import importlib.util
import time

import numpy as np

from quorvel.models.glmtree.glmtree import QvGLMTreeClassifier, QvGLMTreeRegressor

from _size import size

EPSILON = 1e-07


def numpy_positions(sorted_feature, m, grid):
    n = len(sorted_feature)
    if not sorted_feature[-1] - sorted_feature[0] >= EPSILON:
        return []
    diff = np.diff(sorted_feature) <= EPSILON
    out, idx = [], 0
    for i in range(n - 1):
        p = i + 1
        if p < m or n - p < m or diff[i]:
            continue
        level = (idx + 1) / (grid + 1)
        if n > (grid + 1) * m:
            if p / n < level:
                continue
        elif n > 2 * m:
            if (p - m) / (n - 2 * m) < level:
                continue
        elif p != m:
            continue
        idx += 1
        out.append(p)
    return out


def numpy_side(stats, x, y, w):
    n_s, s, sq, ys, sqw, xy = stats
    xo, yo = s / n_s, ys / n_s
    var = (sq / n_s - (s / n_s) ** 2) * (n_s**2 / (n_s**2 - sqw))
    coef = np.divide(xy / n_s - xo * yo, var, out=np.zeros_like(xy), where=var != 0)
    return np.average((y - (x @ coef + yo - np.sum(xo * coef))) ** 2, weights=w)


def numpy_row(x, y, w, feature, m, grid):
    order = np.argsort(x[:, feature], kind="stable")
    sorted_feature = x[order, feature]
    positions = numpy_positions(sorted_feature, m, grid)
    sw, yc = w[:, None], y[:, None]
    sums = lambda r: [sw[r].sum(), (sw[r] * x[r]).sum(0), (sw[r] * x[r] ** 2).sum(0), (sw[r] * yc[r]).sum(),
                      (sw[r] ** 2).sum(), (sw[r] * yc[r] * x[r]).sum(0)]
    total, left, start = sums(slice(None)), None, 0
    best = [np.nan, np.nan, np.inf, np.inf, np.inf, np.nan]
    for end in positions:
        inc = sums(order[start:end])
        left = inc if left is None else [a + b for a, b in zip(left, inc)]
        lr, rr = order[:end], order[end:]
        li = numpy_side(left, x[lr], y[lr], w[lr])
        ri = numpy_side([t - l for t, l in zip(total, left)], x[rr], y[rr], w[rr])
        imp = (w[lr].sum() * li + w[rr].sum() * ri) / w.sum()
        if imp < best[2] - EPSILON:
            best = [end, feature, imp, li, ri, (sorted_feature[end - 1] + sorted_feature[end]) / 2]
        start = end
    return best


def data(n, d, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, d))
    y = x @ rng.normal(size=d) + np.where(x[:, 0] > 0.3, 2 * x[:, 1], -x[:, 2]) + rng.normal(size=n)
    return x, y


def timed(step):
    t0 = time.perf_counter()
    out = step()
    return out, time.perf_counter() - t0


def main():
    x, y = data(size(200_000, 2_000), 20)
    w = np.ones(len(y))
    tree = QvGLMTreeRegressor(max_depth=3, n_feature_search=20)
    tree.x_, tree.y_, tree.sample_weight_ = x, y, w
    tree.important_split_features_ = list(range(20))
    reference, t_numpy = timed(lambda: np.array([numpy_row(x, y, w, f, 50, 20) for f in range(20)]))
    native, t_native = timed(lambda: np.array([tree._evaluate_split(x, y, w, 20, f) for f in range(20)]))
    record, t_node = timed(lambda: tree._node_split(np.arange(len(y))))
    np.testing.assert_allclose(native, reference, rtol=1e-12, atol=0)
    assert record["feature"] == int(reference[np.argmin(reference[:, 2]), 1])
    print(f"root search, 2e5 x 20, 20 features: numpy {t_numpy:.2f} s, native per feature {t_native:.2f} s, "
          f"native node (threaded) {t_node:.2f} s, ratio {t_numpy / t_node:.1f}x")

    _, t_fit = timed(lambda: QvGLMTreeRegressor(max_depth=3).fit(x, y))
    print(f"QvGLMTreeRegressor(max_depth=3).fit on 2e5 x 20: {t_fit:.2f} s")

    if importlib.util.find_spec("quorvel.models.glmtree.glmtreeboost") is not None:
        from quorvel.models.glmtree.glmtreeboost import QvGLMTreeBoostRegressor

        xb, yb = data(size(50_000, 1_000), 20, seed=1)
        booster, t_boost = timed(lambda: QvGLMTreeBoostRegressor(n_estimators=size(100, 5), n_epoch_no_change=100).fit(xb, yb))
        print(f"QvGLMTreeBoostRegressor(100 rounds).fit on 5e4 x 20: {t_boost:.2f} s "
              f"({len(booster.estimators_)} rounds kept)")

    xc, yc = data(size(20_000, 1_000), 20, seed=2)
    _, t_clf = timed(lambda: QvGLMTreeClassifier(max_depth=1).fit(xc, (yc > 0).astype(int)))
    print(f"QvGLMTreeClassifier(max_depth=1).fit (refit search) on 2e4 x 20: {t_clf:.2f} s")


if __name__ == "__main__":
    main()
