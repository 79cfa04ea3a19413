"""The neural tree: the soft-split network built from a depth-1 boosted GLM
tree, the engine's batched output, monotonicity penalty and certification,
validation bookkeeping and sparsity, and the public estimators' booster,
parameter routing, cloning and predictions. Torch runs on the CPU."""
import dill
import numpy as np
import pytest
import torch
from sklearn.base import clone
from sklearn.utils import get_tags

import quorvel.models.glmtree.neural_tree as neural_tree
from quorvel.models.glmtree.glmtreeboost import QvGLMTreeBoostClassifier, QvGLMTreeBoostRegressor
from quorvel.models.glmtree.neural_tree import NeuralTree, QvNeuralTreeClassifier, QvNeuralTreeRegressor
from quorvel.models.utils import FastTensorDataLoader

NAMED = ["name", "estimator", "val_ratio", "verbose", "device", "random_state", "feature_names", "nn_temperature",
         "nn_lr", "nn_max_epochs", "nn_n_epoch_no_change", "nn_batch_size", "reg_mono", "mono_sample_size",
         "mono_increasing_list", "mono_decreasing_list"]


def data(n=300, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-1, 1, size=(n, 3))
    y = np.where(X[:, 0] > 0, 2 * X[:, 1], -X[:, 1]) + X[:, 2] + 0.05 * rng.normal(size=n)
    return X, y


def network_parts(booster):
    """The per-tree split, leaf models and rates of a fitted depth-1 booster, as the network takes them."""
    features, thresholds, coefs, intercepts = [], [], [], []
    for tree in booster.estimators_:
        leaves = list(tree.leaf_estimators_.values())
        if len(tree.tree_) == 3:
            features.append(tree.tree_[1]["feature"])
            thresholds.append(tree.tree_[1]["threshold"])
        else:
            features.append(0)
            thresholds.append(0.0)
            leaves = leaves * 2
        coefs.append(np.column_stack([np.ravel(m.coef_) for m in leaves]))
        intercepts.append(np.array([[float(np.ravel(m.intercept_)[0])] for m in leaves]))
    rates = booster.learning_rates_[:len(booster.estimators_)]
    return features, thresholds, coefs, intercepts, rates


def network(booster, temperature=1e-4, increasing=(), decreasing=()):
    parts = network_parts(booster)
    return neural_tree.BoostGLMTreeModule(3, len(booster.estimators_), *parts, activation_func=torch.sigmoid,
                                          temperature=temperature, mono_increasing_list=list(increasing),
                                          mono_decreasing_list=list(decreasing), device="cpu")


@pytest.fixture(scope="module")
def booster():
    X, y = data()
    return QvGLMTreeBoostRegressor(n_estimators=4, learning_rate=0.5, n_epoch_no_change=10, min_samples_leaf=30,
                                   clip_predict=False).fit(X, y)


@pytest.fixture
def fitted(booster):
    """A regressor holding the network of the booster and the state its fit keeps."""
    X, y = data()
    model = QvNeuralTreeRegressor(estimator=booster, nn_batch_size=50, device="cpu")
    model.net_ = network(booster)
    model.n_features_in_ = 3
    model.min_value_ = torch.tensor(X.min(0), dtype=torch.float32)
    model.max_value_ = torch.tensor(X.max(0), dtype=torch.float32)
    t = lambda a: torch.tensor(a, dtype=torch.float32)
    model.validation_generator_ = FastTensorDataLoader(t(X[:40]), t(y[:40]), t(np.linspace(0.5, 1.5, 40)),
                                                       batch_size=40)
    return model, X, y


def test_network_equals_the_booster_away_from_thresholds(booster):
    X, _ = data()
    net = network(booster)
    assert [name for name, _ in net.named_parameters()] == ["split_threshold", "w", "b", "output_layer.weight"]
    assert "split_weight" not in dict(net.named_buffers()) and float(net.max_pred) == np.inf
    thresholds = net.split_threshold.detach().numpy()
    features = [int(i) for i in torch.argmax(net.split_weight, 0)]
    far = np.all([np.abs(X[:, f] - t) > 1e-2 for f, t in zip(features, thresholds)], axis=0)
    out = net(torch.tensor(X[far], dtype=torch.float32)).detach().numpy().ravel()
    np.testing.assert_allclose(out, booster.predict(X[far]), rtol=1e-4, atol=1e-4)
    assert net(torch.zeros(1, 3)).shape == (1, 1)


def test_gates_at_the_threshold_and_split_less_trees():
    coefs = [np.array([[1.0, 3.0], [2.0, 4.0]]), np.array([[0.5, 0.5], [0.0, 0.0]])]
    intercepts = [np.array([[1.0], [-1.0]]), np.array([[2.0], [2.0]])]
    net = neural_tree.BoostGLMTreeModule(2, 2, [1, 0], [0.5, 0.0], coefs, intercepts, [1.0, 1.0], torch.sigmoid,
                                         1e-4, [], [], "cpu")
    x = torch.tensor([[2.0, 0.5], [-3.0, 0.5]])
    gates = net.get_segment_indicator(x)
    np.testing.assert_allclose(gates[:, :2].detach().numpy(), 0.5)
    # Tree 0 at its threshold: half of each leaf; tree 1 (one model in both columns) its model whatever the gates.
    expected = [0.5 * (1 * x0 + 2 * 0.5 + 1) + 0.5 * (3 * x0 + 4 * 0.5 - 1) + 0.5 * x0 + 2 for x0 in (2.0, -3.0)]
    np.testing.assert_allclose(net(x).detach().numpy().ravel(), expected, rtol=1e-6)
    assert net.mono_loss.requires_grad and float(net.mono_loss.detach()) == 0.0
    net(x, monotonicity=True)
    assert float(net.mono_loss.detach()) == 0.0
    net.update_pred_minmax(x)
    assert net.max_pred.shape == (4,)


@pytest.mark.parametrize("increasing, decreasing, penalised", [([0], [], False), ([], [0], True), ([0, 0], [], False)])
def test_module_penalty_signs(increasing, decreasing, penalised):
    coefs, intercepts = [np.array([[1.0, 1.0], [0.0, 0.0]])], [np.zeros((2, 1))]
    net = neural_tree.BoostGLMTreeModule(2, 1, [1], [0.0], coefs, intercepts, [1.0], torch.sigmoid, 1.0, increasing,
                                         decreasing, "cpu")
    x = torch.randn(8, 2)
    net(x, monotonicity=True, sample_weight=torch.full((8,), 2.0))
    # The output grows with x0 at slope 1: only a decreasing constraint is broken, by 1 x weight 2.
    assert float(net.mono_loss.detach()) == pytest.approx(2.0 if penalised else 0.0, rel=1e-5)


def test_aggregate_output_batches(fitted, monkeypatch):
    model, X, _ = fitted
    seen = []
    forward = type(model.net_).forward
    monkeypatch.setattr(type(model.net_), "forward", lambda net, inputs, **kw: seen.append(len(inputs)) or
                        forward(net, inputs, **kw))
    model.nn_batch_size = 2
    out = model.get_aggregate_output(X[:21])
    assert seen == [20, 1] and out.shape == (21, 1) and not out.requires_grad and not model.net_.training
    np.testing.assert_array_equal(model.get_aggregate_output(X[:21].astype(np.float32)), out)
    given = torch.tensor(X[:3], dtype=torch.float64)
    with pytest.raises(RuntimeError):
        model.get_aggregate_output(given)  # a tensor is used as it is: float64 meets the float32 network


def test_penalty_certification_and_bookkeeping(fitted):
    model, X, y = fitted
    assert model.get_mono_loss(X[:250]) == 0.0 and model.certify_mono(200)
    model.net_.mono_increasing_list = [1]
    model.nn_batch_size = 200
    split = model.get_mono_loss(X[:250])
    model.nn_batch_size = 250
    assert split > 0 and model.get_mono_loss(X[:250]) == pytest.approx(split, rel=1e-5)
    assert not model.certify_mono(200)
    pred = model.get_aggregate_output(X[:40]).numpy().ravel()
    assert model._evaluate() == pytest.approx(np.mean((pred - y[:40]) ** 2 * np.linspace(0.5, 1.5, 40)), rel=1e-5)
    model.best_loss_, model.no_improved_count_ = np.inf, 0
    for loss, best, count in [(2.0, 2.0, 0), (2.0, 2.0, 1), (np.nan, 2.0, 2), (1.0, 1.0, 0)]:
        model.valid_epoch_loss_ = [loss]
        model._check_improvement()
        assert (model.best_loss_, model.no_improved_count_) == (best, count)


def test_sparsity(fitted):
    model, X, _ = fitted
    assert model.get_sparsity([[5.0, 5.0, 5.0]]) == 1.0
    thresholds = model.net_.split_threshold.detach().numpy()
    row = np.full((1, 3), 5.0)
    row[0, int(torch.argmax(model.net_.split_weight[:, 0]))] = thresholds[0]
    assert model.get_sparsity(row) < 1.0 and (model.get_sparsity(row) * 2 * 4) % 1 == 0
    assert not model.net_.training


def test_constructors_and_booster():
    reg, clf = QvNeuralTreeRegressor("n", None, 0.3), QvNeuralTreeClassifier("n", None, ["a", "b"])
    assert reg.val_ratio == 0.3 and clf.feature_names == ["a", "b"] and clf.val_ratio == 0.2
    assert type(reg.estimator) is QvGLMTreeBoostRegressor and reg.estimator.max_depth == 1
    assert (reg.device, reg.nn_lr, reg.nn_temperature, reg.name) == ("cpu", 0.0001, 0.0001, "n")
    assert reg.loss_fn.reduction == "none" and isinstance(clf.loss_fn, torch.nn.BCEWithLogitsLoss)
    assert QvNeuralTreeRegressor(n_estimators=7, random_state=3).estimator.get_params()["n_estimators"] == 7
    deep = QvGLMTreeBoostRegressor(max_depth=3)
    assert QvNeuralTreeRegressor(estimator=deep, n_estimators=7).estimator is deep and deep.n_estimators == 100
    with pytest.raises(ValueError, match=r"^estimator must be an instance of QvGLMTreeBoostRegressor\.$"):
        QvNeuralTreeRegressor(estimator=QvGLMTreeBoostClassifier())
    with pytest.raises(ValueError, match=r"^estimator must be an instance of QvGLMTreeBoostClassifier\.$"):
        QvNeuralTreeClassifier(estimator=QvGLMTreeBoostRegressor())
    with pytest.raises(TypeError):
        QvNeuralTreeRegressor(max_depth=2)
    with pytest.raises(TypeError):
        QvNeuralTreeRegressor(colour=2)
    with pytest.raises(TypeError):
        NeuralTree(None)


def test_parameters_clone_and_dill():
    model = QvNeuralTreeClassifier(name="nt", feature_names=["a", "b", "c"], mono_increasing_list=("a",),
                                   reg_mono=0.5, n_estimators=7, reg_lambda=[0.1, 1.0], device="cpu")
    shallow = model.get_params(deep=False)
    assert list(shallow) == NAMED and shallow["name"] == "nt" and shallow["mono_increasing_list"] == ("a",)
    deep = model.get_params()
    assert deep["n_estimators"] == 7 and deep["name"] == "nt" and set(NAMED) < set(deep)
    copy = clone(model)
    assert copy.get_params(deep=False).keys() == shallow.keys() and copy.estimator is not model.estimator
    assert (copy.name, copy.reg_mono, copy.feature_names, copy.estimator.reg_lambda) == ("nt", 0.5, ["a", "b", "c"],
                                                                                         [0.1, 1.0])
    restored = dill.loads(dill.dumps(model))
    assert restored.get_params(deep=False).keys() == shallow.keys() and restored.estimator.n_estimators == 7


def test_set_params_routing():
    model = QvNeuralTreeRegressor(name="a")
    old = model.estimator
    assert model.set_params() is model
    model.set_params(name="b", device="mps", reg_mono=2.0, n_estimators=9)
    assert (model.name, model.device, model.reg_mono, old.n_estimators) == ("b", "mps", 2.0, 9)
    new = QvGLMTreeBoostRegressor()
    model.set_params(estimator=new, learning_rate=0.3)
    assert new.learning_rate == 0.3 and old.learning_rate == 1.0
    for bad in ({"loss_fn": None}, {"estimator__n_estimators": 3}, {"colour": 1}):
        with pytest.raises(ValueError):
            model.set_params(**bad)


def test_predictions(fitted):
    model, X, _ = fitted
    # The fitted check asks for a fit method, which the neural tree's training layer supplies.
    model.fit = lambda *args: model
    np.testing.assert_allclose(model.predict(X[:5]), model.get_aggregate_output(X[:5]).numpy().ravel())
    clf = QvNeuralTreeClassifier()
    clf.net_, clf.classes_, clf.fit = model.net_, np.array([0, 1]), lambda *args: clf
    clf.get_aggregate_output = lambda x: torch.tensor([[0.0], [3.0], [-3.0]])
    proba = clf.predict_proba(np.zeros((3, 3)))
    np.testing.assert_allclose(proba[0], [0.5, 0.5])
    np.testing.assert_allclose(proba[1], proba[2][::-1])
    from sklearn.exceptions import NotFittedError

    unfitted = QvNeuralTreeRegressor()
    unfitted.fit = lambda *args: unfitted
    with pytest.raises(NotFittedError):
        unfitted.predict(X)
    assert get_tags(QvNeuralTreeClassifier()).classifier_tags.multi_class is False
