"""The two names the tuners read from scikit-learn's private side (the
search base of the own searches, a scorer's sign): a scikit-learn without
one is refused with the releases that have it and the install line."""
import textwrap

import numpy as np
import pytest

import quorvel.models.tune.pso as pso
from quorvel.models.tune import ModelTunePSO

from tune_doubles import Echo


@pytest.mark.parametrize("module", ["quorvel.models.tune.pso", "quorvel.models.tune.optuna"])
def test_a_scikit_learn_without_the_search_base_is_refused_naming_the_releases(fresh_python, module):
    # a fresh interpreter: the search classes are made when their module loads
    out = fresh_python(textwrap.dedent(f"""
        import sklearn, sklearn.model_selection._search as search
        sklearn.__version__ = "9.0"
        del search.BaseSearchCV
        try:
            import {module}
        except ImportError as e:
            print(type(e).__name__, "|", e)
        else:
            print("imported")
    """))
    kind, message = out.strip().splitlines()[-1].split(" | ")
    assert kind == "ImportError"
    assert "BaseSearchCV" in message and "sklearn.model_selection._search" in message
    assert "scikit-learn 9.0 has none there" in message and "scikit-learn 1.6 to 1.10" in message
    assert "pip install 'scikit-learn>=1.6,<1.11'" in message


def test_a_scorer_without_its_sign_is_refused_naming_the_releases(regression, monkeypatch):
    def neg_mse(estimator, X, y):  # scores as a scorer does, but carries no sign
        return -float(np.mean((estimator.predict(X) - np.ravel(y)) ** 2))

    monkeypatch.setitem(pso.METRIC_DICT, "MSE", neg_mse)
    with pytest.raises(TypeError) as e:
        ModelTunePSO(regression, Echo()).run({"a": [1, 3]}, {"a": "int"}, n_iter=1, n_particles=2, cv=2, metric="MSE")
    message = str(e.value)
    assert "_sign" in message and "make_scorer" in message and "neg_mse" in message
    assert "scikit-learn 1.6 to 1.10" in message and "pip install 'scikit-learn>=1.6,<1.11'" in message
