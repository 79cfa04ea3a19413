"""Network modules of the additive interaction network."""
import pickle

import dill
import pytest
import torch

from quorvel.models.gaminet.layers import (
    TensorLayer,
    UnivariateOneHotEncodingLayer,
    daVIZODod,
    pyGAMNet,
    pyInteractionNet,
)


def tensor_layer(S, arch, I, seed=0):
    torch.manual_seed(seed)
    return TensorLayer(S, arch, I, torch.nn.Tanh(), "cpu")


# ---- stacked subnetworks ------------------------------------------------------


@pytest.mark.parametrize(
    "S, arch, I, weight_shapes",
    [
        (2, [], 3, [(2, 3, 1)]),
        (3, [20], 1, [(3, 1, 20), (3, 20, 1)]),
        (4, [20, 20], 6, [(4, 6, 20), (4, 20, 20), (4, 20, 1)]),
    ],
)
def test_tensor_layer_shapes_and_initial_values(S, arch, I, weight_shapes):
    given = list(arch)
    layer = tensor_layer(S, arch, I)
    assert arch == given
    assert [tuple(w.shape) for w in layer.all_weights] == weight_shapes
    assert [tuple(b.shape) for b in layer.all_biases] == [(S, shape[2]) for shape in weight_shapes]
    assert layer.n_hidden_layers == len(arch) and not hasattr(layer, "subnet_arch")
    assert len(list(layer.parameters())) == 2 * len(weight_shapes)
    for w, b in zip(layer.all_weights, layer.all_biases):
        assert w.dtype == torch.float32 and w.requires_grad and torch.all(b == 0)
        for s in range(S):
            m = w[s].detach()
            gram = m @ m.T if m.shape[0] <= m.shape[1] else m.T @ m
            torch.testing.assert_close(gram, torch.eye(gram.shape[0]), atol=1e-5, rtol=0)


@pytest.mark.parametrize("S, arch, I, B", [(3, [4, 5], 2, 7), (1, [3], 1, 4), (4, [], 3, 1)])
def test_individual_forward_is_a_column_of_forward(S, arch, I, B):
    layer = tensor_layer(S, arch, I)
    for b in layer.all_biases:
        torch.nn.init.normal_(b.data)
    X = torch.randn(S, B, I)
    out = layer(X)
    assert out.shape == (B, S)
    for s in range(S):
        one = layer.individual_forward(X[s], s)
        assert one.shape == (B, 1)
        torch.testing.assert_close(one, out[:, [s]])


def test_affine_without_hidden_layers_and_activation_only_between_layers():
    layer = TensorLayer(2, [], 2, torch.nn.ReLU(), "cpu")
    X = -torch.ones(2, 3, 2) * 5
    expected = torch.stack([X[s] @ layer.all_weights[0][s] for s in range(2)], 0).squeeze(2).T
    torch.testing.assert_close(layer(X), expected)


def test_single_subnetwork_gradient_stays_in_its_slice():
    layer = tensor_layer(3, [4], 2)
    layer.individual_forward(torch.randn(5, 2), 1).pow(2).sum().backward()
    for p in list(layer.all_weights) + list(layer.all_biases):
        assert torch.all(p.grad[[0, 2]] == 0) and torch.any(p.grad[1] != 0)


def test_seeded_layers_are_identical():
    first, second = tensor_layer(3, [4, 2], 2, seed=11), tensor_layer(3, [4, 2], 2, seed=11)
    for a, b in zip(first.parameters(), second.parameters()):
        assert torch.equal(a, b)


# ---- categorical main effects ---------------------------------------------------


def test_category_values_plus_offset():
    layer = UnivariateOneHotEncodingLayer([2, 3], "cpu")
    assert [tuple(t.shape) for t in layer.class_bias] == [(2, 1), (3, 1)]
    assert [tuple(t.shape) for t in layer.global_bias] == [(1, 1), (1, 1)]
    codes = torch.tensor([[0.0, 0.0], [1.0, 1.0], [1.0, 2.7]])
    assert torch.equal(layer(codes), torch.zeros(3, 2))
    layer.class_bias[1].data = torch.tensor([[1.5], [-2.0], [0.25]])
    layer.global_bias[1].data = torch.tensor([[0.5]])
    torch.testing.assert_close(layer(codes)[:, 1], torch.tensor([2.0, -1.5, 0.75]))


@pytest.mark.parametrize("code", [3.0, -1.0])
def test_codes_outside_the_categories_fail(code):
    with pytest.raises(RuntimeError):
        UnivariateOneHotEncodingLayer([3], "cpu")(torch.tensor([[code]]))


@pytest.mark.parametrize("B, counts", [(1, [2]), (1, [2, 3, 4]), (5, [3])])
def test_categorical_output_keeps_its_axes(B, counts):
    assert UnivariateOneHotEncodingLayer(counts, "cpu")(torch.zeros(B, len(counts))).shape == (B, len(counts))


def test_category_values_are_registered_and_trained():
    layer = UnivariateOneHotEncodingLayer([3], "cpu")
    names = [name for name, _ in layer.named_parameters()]
    assert names == ["class_bias.0", "global_bias.0"] and set(layer.state_dict()) == set(names)
    optimiser = torch.optim.Adam(layer.parameters(), lr=0.1)
    loss = (layer(torch.tensor([[1.0], [1.0]])) - 1).pow(2).mean()
    loss.backward()
    optimiser.step()
    assert layer.class_bias[0][1].item() > 0 and layer.class_bias[0][0].item() == 0
    assert layer.global_bias[0].item() > 0


# ---- main-effect network -------------------------------------------------------


def test_main_effects_land_in_their_own_columns():
    torch.manual_seed(3)
    gam = pyGAMNet(nfeature_index_list=[0, 2], cfeature_index_list=[1], num_classes_list=[3], subnet_arch=[4],
                   activation_func=torch.nn.Tanh(), device="cpu")
    gam.csubnets.class_bias[0].data = torch.tensor([[7.0], [8.0], [9.0]])
    X = torch.tensor([[0.5, 2.0, -1.0, 4.0], [1.5, 0.0, 2.0, 4.0]])
    out = gam(X)
    assert out.shape == (2, 4)
    numeric = gam.nsubnets(X[:, [0, 2]].T.unsqueeze(2))
    torch.testing.assert_close(out[:, [0, 2]], numeric)
    assert out[:, 1].tolist() == [9.0, 7.0] and out[:, 3].tolist() == [0.0, 0.0]


@pytest.mark.parametrize(
    "numerical, categorical, counts", [([0, 1], [], []), ([], [0, 1], [2, 2]), ([], [], [])]
)
def test_main_effect_network_builds_only_the_layers_it_needs(numerical, categorical, counts):
    gam = pyGAMNet(numerical, categorical, counts, [3], torch.nn.ReLU(), "cpu")
    assert hasattr(gam, "nsubnets") == bool(numerical) and hasattr(gam, "csubnets") == bool(categorical)
    out = gam(torch.ones(1, 2))
    assert out.shape == (1, 2)
    if not numerical and not categorical:
        assert torch.equal(out, torch.zeros(1, 2))


def test_categorical_value_overwrites_a_shared_column():
    gam = pyGAMNet([0], [0], [2], [2], torch.nn.ReLU(), "cpu")
    gam.csubnets.class_bias[0].data = torch.tensor([[5.0], [6.0]])
    assert gam(torch.tensor([[1.0]])).item() == 6.0


# ---- interaction network -------------------------------------------------------


def test_pair_blocks_with_mixed_widths():
    net = pyInteractionNet(interaction_list=[(0, 3), (1, 2)], nfeature_index_list=[0, 1, 2], cfeature_index_list=[3],
                           num_classes_list=[5], subnet_arch=[3], activation_func=torch.nn.ReLU(), device="cpu")
    assert net.n_inputs1 == [1, 1] and net.n_inputs2 == [5, 1] and net.max_n_inputs == 6
    X = torch.tensor([[0.5, 1.5, 2.5, 4.0], [-1.0, -2.0, -3.0, 0.0]])
    blocks = net.preprocessing(X)
    assert blocks.shape == (2, 12)
    assert blocks[0].tolist() == [0.5, 0, 0, 0, 0, 1, 1.5, 2.5, 0, 0, 0, 0]
    assert blocks[1].tolist() == [-1.0, 1, 0, 0, 0, 0, -2.0, -3.0, 0, 0, 0, 0]
    out = net(X)
    assert out.shape == (2, 2)
    for k in range(2):
        torch.testing.assert_close(out[:, [k]], net.subnets.individual_forward(blocks[:, 6 * k:6 * k + 6], k))


def test_pair_blocks_of_numerical_and_categorical_pairs():
    numeric = pyInteractionNet([(0, 1), (1, 0)], [0, 1], [], [], [], torch.nn.ReLU(), "cpu")
    X = torch.tensor([[1.0, 2.0]])
    assert numeric.max_n_inputs == 2 and numeric.preprocessing(X).tolist() == [[1.0, 2.0, 2.0, 1.0]]
    assert numeric(X).shape == (1, 2)
    both = pyInteractionNet([(0, 1), (2, 2), (5, 2)], [2], [0, 1], [3, 4], [2], torch.nn.ReLU(), "cpu")
    assert both.max_n_inputs == 7 and both.n_inputs1 == [3, 1, 1] and both.n_inputs2 == [4, 1, 1]
    X = torch.tensor([[2.0, 3.0, 0.5, 0, 0, 7.0]])
    assert both.preprocessing(X).tolist() == [
        [0, 0, 1, 0, 0, 0, 1, 0.5, 0.5, 0, 0, 0, 0, 0, 7.0, 0.5, 0, 0, 0, 0, 0]
    ]


def test_an_empty_pair_list_cannot_be_built():
    with pytest.raises(ValueError):
        pyInteractionNet([], [0], [], [], [2], torch.nn.ReLU(), "cpu")


# ---- combined network ----------------------------------------------------------


def network(boundary_clip=False, mono_increasing=(), mono_decreasing=(), arch=(3,)):
    torch.manual_seed(5)
    return daVIZODod(
        nfeature_index_list=[0, 2], cfeature_index_list=[1], num_classes_list=[3],
        subnet_size_main_effect=list(arch), subnet_size_interaction=list(arch), activation_func=torch.nn.Tanh(),
        heredity=True, mono_increasing_list=list(mono_increasing), mono_decreasing_list=list(mono_decreasing),
        boundary_clip=boundary_clip, min_value=torch.tensor([-1.0, 0.0, -1.0]),
        max_value=torch.tensor([1.0, 2.0, 1.0]), mu_list=torch.tensor([0.5, 0.0, -0.5]),
        std_list=torch.tensor([2.0, 1.0, 4.0]), device="cpu",
    )


X = torch.tensor([[0.3, 2.0, -0.4], [3.0, 0.0, 0.9], [-0.2, 1.0, -5.0]])


def test_fresh_network_output_is_bias_plus_main_effects():
    net = network()
    inputs = X.clone()
    out = net(inputs)
    assert out.shape == (3, 1) and inputs.requires_grad
    torch.testing.assert_close(out, net.forward_main_effect(X).sum(1, keepdim=True))
    assert net.mono_loss.item() == 0 and net.clarity_loss.item() == 0
    assert not net.interaction_status and not hasattr(net, "interaction_blocks")
    net.output_bias.data.fill_(2.5)
    assert net(X.clone(), main_effect=False, interaction=False).flatten().tolist() == [2.5] * 3
    assert net(X[:1].clone()).shape == (1, 1)
    names = {name for name, _ in net.named_parameters()}
    assert {"output_bias", "main_effect_weights", "main_effect_switcher",
            "main_effect_blocks.csubnets.class_bias.0"} <= names


def test_inputs_are_clipped_then_standardised():
    clipped, unclipped = network(boundary_clip=True), network()
    standard = (torch.clamp(X, torch.tensor([-1.0, 0.0, -1.0]), torch.tensor([1.0, 2.0, 1.0]))
                - torch.tensor([0.5, 0.0, -0.5])) / torch.tensor([2.0, 1.0, 4.0])
    torch.testing.assert_close(clipped.forward_main_effect(X), clipped.main_effect_blocks(standard))
    raw = (X - torch.tensor([0.5, 0.0, -0.5])) / torch.tensor([2.0, 1.0, 4.0])
    torch.testing.assert_close(unclipped.forward_main_effect(X), unclipped.main_effect_blocks(raw))


def test_interactions_install_and_switch_off():
    net = network()
    net.init_interaction_blocks([])
    assert not net.interaction_status and not hasattr(net, "n_interactions")
    base = net(X.clone(), interaction=True)
    net.init_interaction_blocks([(0, 1), (0, 2)])
    assert net.interaction_status and net.n_interactions == 2 and net.interaction_blocks.max_n_inputs == 4
    assert torch.equal(net.interaction_weights.data, torch.ones(2, 1))
    pairs = net.forward_interaction(X)
    torch.testing.assert_close(net(X.clone()), base + pairs.sum(1, keepdim=True))
    net.interaction_switcher.data = torch.tensor([[1.0], [0.0]])
    net.main_effect_switcher.data = torch.tensor([[1.0], [0.0], [1.0]])
    assert torch.all(net.forward_interaction(X)[:, 1] == 0) and torch.all(net.forward_main_effect(X)[:, 1] == 0)
    expected = net.forward_main_effect(X).sum(1, keepdim=True) + net.forward_interaction(X)[:, :1]
    torch.testing.assert_close(net(X.clone()), expected)


def test_network_pickles_by_qualified_name():
    net = network()
    net.init_interaction_blocks([(1, 2)])
    for dumps, loads in ((pickle.dumps, pickle.loads), (dill.dumps, dill.loads)):
        copy = loads(dumps(net))
        torch.testing.assert_close(copy(X.clone()), net(X.clone()))


# ---- penalties -----------------------------------------------------------------


def slope_inputs(slopes):
    """Inputs and an output whose slope along column 0 is slopes[b] in row b."""
    x = torch.zeros(len(slopes), 3, requires_grad=True)
    return x, (x[:, :1] * torch.tensor(slopes).reshape(-1, 1))


@pytest.mark.parametrize(
    "increasing, decreasing, weight, expected",
    [
        ([0], [], None, 1.0),
        ([0], [], [0.5, 2.0], 0.5),
        ([0], [], [1.0, 4.0], 1.0),
        ([], [0], None, 0.5),
        ([], [0], [2.0, 4.0], 2.0),
        ([0], [0], None, 1.5),
        ([], [], None, 0.0),
        ([0, 0], [], None, 1.0),
    ],
)
def test_monotonicity_penalty(increasing, decreasing, weight, expected):
    net = network(mono_increasing=increasing, mono_decreasing=decreasing)
    x, out = slope_inputs([-2.0, 1.0])
    w = None if weight is None else torch.tensor(weight)
    penalty = net.get_mono_loss(x, out, True, w)
    assert penalty.dim() == 0 and penalty.item() == pytest.approx(expected)
    assert net.get_mono_loss(x, out, False, w).item() == 0


def test_monotonicity_penalty_trains_through_the_network():
    net = network(mono_increasing=[0], mono_decreasing=[0])
    slopes = torch.autograd.functional.jacobian(lambda x: net(x).sum(), X.clone())[:, 0]
    net(X.clone(), monotonicity=True)
    torch.testing.assert_close(net.mono_loss, (slopes * 2.0).abs().mean())
    net.mono_loss.backward()
    assert net.main_effect_blocks.nsubnets.all_weights[0].grad.abs().sum() > 0


def test_monotonicity_needs_an_output_that_depends_on_the_inputs():
    with pytest.raises(RuntimeError):
        network(mono_increasing=[0])(X.clone(), main_effect=False, interaction=False, monotonicity=True)


@pytest.mark.parametrize(
    "weight, expected", [(None, 0.5), (torch.tensor([1.0, 2.0]), 0.5), (torch.tensor([[2.0], [2.0]]), 1.0)]
)
def test_clarity_penalty(weight, expected):
    net = network()
    net.init_interaction_blocks([(0, 2)])
    main = torch.tensor([[1.0, 9.0, 0.0], [2.0, 9.0, 0.0]])
    pair = torch.tensor([[3.0], [-1.0]])
    assert net.get_clarity_loss(main, pair, weight, True).item() == pytest.approx(expected)
    assert net.get_clarity_loss(main, pair, weight, False).item() == 0
    assert net.get_clarity_loss(None, pair, weight, True).item() == 0
    assert net.get_clarity_loss(main, torch.zeros(2, 1), weight, True).item() == 0


def test_forward_leaves_the_clarity_penalty_of_its_effects():
    net = network()
    net.init_interaction_blocks([(0, 2), (1, 2)])
    net(X.clone(), clarity=True)
    main, pairs = net.forward_main_effect(X), net.forward_interaction(X)
    expected = sum(abs((main[:, k] * pairs[:, i]).mean()) for i, pair in enumerate([(0, 2), (1, 2)]) for k in pair)
    torch.testing.assert_close(net.clarity_loss, expected)
    net(X.clone(), main_effect=False, clarity=True)
    assert net.clarity_loss.item() == 0
