"""Segment scoring of the batch slicing robustness test on the TaiwanCredit
test split (23 features, 10 repeats, AUC): the native score function of
SlicingRobustness, one call per segment over all repeats, against the plain
closure that calls scikit-learn's roc_auc_score per segment and repeat. One
run each, reported as a ratio; the scores must agree to rounding."""
import time

import numpy as np
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import roc_auc_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

from quorvel.data.base import DataSetBase
from quorvel.models.wrappers.sklearn import QvSKLearnClassifier
from quorvel.testsuite.diagnose.robustness import RobustnessTest
from quorvel.testsuite.diagnose.slicing_robustness import SlicingRobustness
from quorvel.testsuite.utils.metric_utils import safe_roc_auc_score

from _size import size

N_REPEATS = size(10, 2)


class Data(DataSetBase):
    def _preprocess_data(self):
        pass


def plain_score(sample_idx, y, prediction, sample_weight=None):
    scores = []
    for i in range(prediction.shape[1]):
        try:
            scores.append(roc_auc_score(y[sample_idx], prediction[sample_idx, i]))
        except ValueError:
            scores.append(np.nan)
    return np.mean(scores)


def main():
    ds = Data(name="TaiwanCredit")
    ds.load("TaiwanCredit")
    ds.set_random_split(test_ratio=0.2)
    X, y, _ = ds.get_X_y_data("train")
    model = QvSKLearnClassifier(make_pipeline(StandardScaler(), LogisticRegression(max_iter=500)))
    model.fit(X, np.ravel(y))

    t0 = time.perf_counter()
    res = SlicingRobustness(ds, model).run(n_repeats=N_REPEATS)
    t_run = time.perf_counter() - t0
    segments = [r["Sample_ID"] for r in res.value if r["Size"] > 0]

    Xt, yt, _ = ds.get_X_y_data("test")
    score = RobustnessTest(ds, model).run(n_repeats=N_REPEATS, metric="AUC").value[0.1]["score"]
    prediction = np.column_stack([score["Pred %d" % i] for i in range(N_REPEATS)])
    yt = np.ravel(yt).astype(float)
    native = SlicingRobustness._get_score_func(safe_roc_auc_score)

    t0 = time.perf_counter()
    fast = [native(rows, y=yt, prediction=prediction) for rows in segments]
    t_native = time.perf_counter() - t0
    t0 = time.perf_counter()
    slow = [plain_score(rows, yt, prediction) for rows in segments]
    t_plain = time.perf_counter() - t0
    np.testing.assert_allclose(fast, slow, rtol=1e-10)

    print(f"{len(ds.feature_names)} features, {len(segments)} segments, {len(yt)} test rows, {N_REPEATS} repeats")
    print(f"{'native s':>10} {'plain s':>10} {'plain/native':>13} {'whole run s':>12}")
    print(f"{t_native:>10.4f} {t_plain:>10.4f} {t_plain / t_native:>13.1f} {t_run:>12.2f}")


if __name__ == "__main__":
    main()
