"""Models made of plain functions, and the wrapper factory functions."""
import numpy as np
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError

from quorvel.models.wrappers import api
from quorvel.models.wrappers.arbitrary import QvClassifier, QvRegressor
from quorvel.models.wrappers.sklearn import QvSKLearnClassifier, QvSKLearnRegressor


class Recorder:
    """A function that records its calls and answers with `result(X)`."""

    def __init__(self, result=lambda X: None):
        self.calls, self.result = [], result

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result(args[0])


X = np.arange(6.0).reshape(3, 2)


def test_regressor_without_fit_function():
    model = QvRegressor(lambda X: X[:, 0])
    assert (model.is_fitted_, model.fit_function, model.hyperparameters, model.name) == (True, None, {}, "QvRegressor")
    with pytest.raises(ValueError, match="The provided fit function is not callable."):
        model.fit(X, [1, 2, 3])
    assert vars(model).keys() == {"_name", "predict_function", "fit_function", "hyperparameters", "is_fitted_"}
    assert np.array_equal(model.predict(X), [0, 2, 4])


def test_regressor_with_fit_function():
    fit = Recorder()
    model = QvRegressor(Recorder(lambda X: X.sum(axis=1)), fit_function=fit, name="r", depth=3)
    assert not hasattr(model, "is_fitted_")
    assert model.fit(X, [1, 2, 3]) is model and model.is_fitted_ is True
    assert fit.calls == [((X, [1, 2, 3], None), {"depth": 3})]
    assert np.array_equal(model.predict(X), [1, 5, 9])
    assert model.predict_function.calls == [((X,), {"depth": 3})]
    model.fit(X, [1, 2, 3], sample_weight=[1, 1, 2])
    assert fit.calls[1] == ((X, [1, 2, 3], [1, 1, 2]), {"depth": 3})


def test_classifier_labels_and_hyperparameters():
    fit, proba = Recorder(), Recorder(lambda X: np.tile([0.3, 0.7], (len(X), 1)))
    model = QvClassifier(proba, fit_function=fit, depth=2)
    # With a fit function the model is fitted by fit only.
    assert not hasattr(model, "is_fitted_") and not hasattr(model, "classes_")
    with pytest.raises(NotFittedError):
        model.predict_proba(X)
    with pytest.raises(ValueError, match=r"3 distinct labels \[0, 1, 2\]; the classifiers of this package are binary"):
        model.fit(np.zeros((4, 2)), np.array([2, 0, 2, 1]))
    assert fit.calls == []  # refused before the fit function runs
    labels = np.array([2, 0, 2, 2])
    assert model.fit(np.zeros((4, 2)), labels) is model
    (args, kwargs), = fit.calls
    assert args[1] is labels and args[2] is None and kwargs == {"depth": 2}
    assert list(model.classes_) == [0, 2] and model.is_fitted_ is True
    model.predict_proba(X)
    assert proba.calls[-1] == ((X,), {})  # the probability function takes no hyper-parameters
    one_dim = QvClassifier(lambda X: np.array([0.2, 0.9]))
    assert np.array_equal(one_dim._predict_proba(X), [0.2, 0.9])


def test_failing_functions_leave_the_state():
    def broken(X, y, w):
        raise RuntimeError("boom")

    model = QvClassifier(lambda X: X, fit_function=broken)
    with pytest.raises(RuntimeError, match="boom"):
        model.fit(X, [0, 1, 1])
    assert not hasattr(model, "classes_")
    model = QvClassifier(lambda X: X, fit_function=lambda X, y, w: None)
    model.fit(X, [0, 1, 1])
    with pytest.raises(TypeError):
        model.fit(X, np.array([1, "a", 2.5], dtype=object))  # labels that cannot be sorted
    assert model.is_fitted_ is True and list(model.classes_) == [0, 1]


@pytest.mark.parametrize("cls, key, message", [
    (QvRegressor, "predict_function", "The provided predict function is not callable."),
    (QvClassifier, "predict_proba_function", "The provided predict proba function is not callable."),
])
def test_parameters(cls, key, message):
    f, g = (lambda X, **hyperparameters: X), (lambda X, y, w, **hyperparameters: None)
    model = cls(f, g, None, alpha=1, beta=[2])
    params = model.get_params()
    assert list(params) == [key, "fit_function", "name", "alpha", "beta"]
    assert params == {key: f, "fit_function": g, "name": cls.__name__, "alpha": 1, "beta": [2]}
    assert model.get_params(deep=False) == params and params["beta"] is model.hyperparameters["beta"]
    params["alpha"] = 5
    assert model.hyperparameters["alpha"] == 1
    assert cls(**model.get_params(deep=False)).get_params() == model.get_params()
    copy = clone(model)
    assert copy.get_params() == model.get_params() and copy is not model

    assert model.set_params(alpha=2, gamma=3, name="n", hyperparameters=0, a__b=1) is model
    assert model.name == "n" and model.hyperparameters == {"alpha": 2, "beta": [2], "gamma": 3,
                                                            "hyperparameters": 0, "a__b": 1}
    with pytest.raises(NotFittedError):
        model.predict(X)
    model.fit(X, [0, 1, 1])
    model.set_params(**{key: "not callable"})
    with pytest.raises(ValueError, match=message):
        model.predict(X)
    # set_params leaves the fitted mark alone
    assert vars(model).get("is_fitted_") is True


def test_factories_build_wrappers():
    f, g, est = (lambda X: X), (lambda X, y, w: None), object()
    regressor = api.quorvel_arbitrary_regressor("r", f)
    assert isinstance(regressor, QvRegressor) and regressor.name == "r"
    assert (regressor.fit_function, regressor.hyperparameters, regressor.is_fitted_) == (None, {}, True)
    assert (api.quorvel_arbitrary_regressor("r", f, g).get_params()
            == QvRegressor(predict_function=f, fit_function=g, name="r").get_params())
    classifier = api.quorvel_arbitrary_classifier("c", f, fit_function=g)
    assert isinstance(classifier, QvClassifier) and not hasattr(classifier, "is_fitted_")
    fitted = api.quorvel_arbitrary_classifier("c", f)  # no fit function: fitted from the start
    assert isinstance(fitted.classes_, np.ndarray) and list(fitted.classes_) == [0, 1]
    for factory, cls in [(api.quorvel_sklearn_regressor, QvSKLearnRegressor),
                         (api.quorvel_sklearn_classifier, QvSKLearnClassifier)]:
        wrapped = factory("s", est)
        assert type(wrapped) is cls and wrapped.estimator is est and wrapped.name == "s"
    with pytest.raises(TypeError):
        api.quorvel_sklearn_regressor("s", est, extra=1)
    assert api.quorvel_arbitrary_regressor.__doc__.startswith("Create an arbitrary regressor using QvRegressor.")
