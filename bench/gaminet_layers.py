"""Network modules of the additive interaction network, in one run.

1. Whole network: forward plus backward (loss plus monotonicity penalty) of
   a daVIZODod with 50 numerical features, 20 pairs, 1000 rows, widths
   [20, 20], against the same network written as plain-Python torch modules
   (its parameters copied from the built one, so the outputs must agree).
2. Stacked layer: one TensorLayer of 50 main-effect subnetworks against 50
   nn.Sequential subnetworks holding the same weights, forward plus backward.

Printed: seconds per repetition, the time ratio and the largest output
difference of each pair. The process is pinned to two processors."""
import os
import sys
import time

os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])

import torch
from torch import nn

from quorvel.models.gaminet.layers import TensorLayer, daVIZODod

from _size import size

P, PAIRS, N, ARCH = size(50, 10), size(20, 4), size(1000, 200), [20, 20]
REPEAT = int(sys.argv[1]) if len(sys.argv) > 1 else size(20, 1)


class PlainStack(nn.Module):
    """The stacked layer's function with its weights, in Python."""

    def __init__(self, layer):
        super().__init__()
        self.act = layer.activation_func
        self.w = nn.ParameterList([nn.Parameter(w.detach().clone()) for w in layer.all_weights])
        self.b = nn.ParameterList([nn.Parameter(b.detach().clone()) for b in layer.all_biases])

    def forward(self, x):
        S = self.w[0].shape[0]
        for l in range(len(self.w) - 1):
            x = self.act(torch.matmul(x, self.w[l]) + self.b[l].reshape(S, 1, -1))
        return (torch.matmul(x, self.w[-1]) + self.b[-1].reshape(S, 1, -1)).transpose(0, 1).squeeze(2)


class PlainNetwork(nn.Module):
    """daVIZODod's forward and monotonicity penalty for numerical features, in Python."""

    def __init__(self, net):
        super().__init__()
        self.main = PlainStack(net.main_effect_blocks.nsubnets)
        self.pairs = PlainStack(net.interaction_blocks.subnets)
        self.pair_list = list(net.interaction_blocks.interaction_list)
        for name in ("main_effect_weights", "main_effect_switcher", "interaction_weights", "interaction_switcher",
                     "output_bias"):
            setattr(self, name, nn.Parameter(getattr(net, name).detach().clone()))
        self.mu, self.std, self.increasing = net.mu_list, net.std_list, list(net.mono_increasing_list)

    def forward(self, inputs):
        inputs.requires_grad = True
        x = (inputs - self.mu) / self.std
        main = self.main(x.T.unsqueeze(2)) * (self.main_effect_switcher * self.main_effect_weights).reshape(-1)
        blocks = torch.hstack([torch.hstack([x[:, i:i + 1], x[:, j:j + 1]]) for i, j in self.pair_list])
        blocks = blocks.reshape(-1, len(self.pair_list), 2).transpose(0, 1)
        pairs = self.pairs(blocks) * (self.interaction_switcher * self.interaction_weights).reshape(-1)
        out = self.output_bias + main.sum(1, keepdim=True) + pairs.sum(1, keepdim=True)
        grad = torch.autograd.grad(out.sum(), x, create_graph=True)[0]
        self.mono_loss = torch.relu(-grad[:, self.increasing]).mean()
        return out


def timed(step):
    step()
    t = time.perf_counter()
    for _ in range(REPEAT):
        out = step()
    return (time.perf_counter() - t) / REPEAT, out


def network_step(net, X, y, native):
    def step():
        net.zero_grad()
        inputs = X.clone()
        out = net(inputs, monotonicity=True) if native else net(inputs)
        (((out - y) ** 2).mean() + net.mono_loss).backward()
        return out.detach()

    return step


def stack_step(modules, X, stacked):
    def step():
        for m in modules:
            m.zero_grad()
        out = modules[0](X) if stacked else torch.hstack([m(X[s]) for s, m in enumerate(modules)])
        out.sum().backward()
        return out.detach()

    return step


def main():
    torch.set_num_threads(len(os.sched_getaffinity(0)))
    torch.manual_seed(0)
    X, y = torch.randn(N, P), torch.randn(N, 1)
    net = daVIZODod(
        nfeature_index_list=list(range(P)), cfeature_index_list=[], num_classes_list=[],
        subnet_size_main_effect=ARCH, subnet_size_interaction=ARCH, activation_func=nn.Tanh(), heredity=True,
        mono_increasing_list=list(range(0, P, 5)), mono_decreasing_list=[], boundary_clip=False,
        min_value=X.min(0).values, max_value=X.max(0).values, mu_list=torch.zeros(P), std_list=torch.ones(P),
        device="cpu")
    net.init_interaction_blocks([(i, i + 1) for i in range(PAIRS)])
    plain = PlainNetwork(net)
    t_native, out_native = timed(network_step(net, X, y, True))
    t_plain, out_plain = timed(network_step(plain, X, y, False))
    print(f"network fwd+bwd+mono  built {t_native:.4f}s  plain {t_plain:.4f}s  ratio {t_plain / t_native:.2f}  "
          f"max diff {(out_native - out_plain).abs().max().item():.2e}")

    layer = TensorLayer(P, ARCH, 1, nn.Tanh(), "cpu")
    sequentials = []
    for s in range(P):
        linears = [nn.Linear(w.shape[1], w.shape[2]) for w in layer.all_weights]
        with torch.no_grad():
            for lin, w, b in zip(linears, layer.all_weights, layer.all_biases):
                lin.weight.copy_(w[s].T)
                lin.bias.copy_(b[s])
        parts = [linears[0]]
        for lin in linears[1:]:
            parts += [nn.Tanh(), lin]
        sequentials.append(nn.Sequential(*parts))
    Xs = X.T.unsqueeze(2).contiguous()
    t_stack, out_stack = timed(stack_step([layer], Xs, True))
    t_seq, out_seq = timed(stack_step(sequentials, Xs, False))
    print(f"stacked layer fwd+bwd  built {t_stack:.4f}s  {P} Sequential {t_seq:.4f}s  ratio {t_seq / t_stack:.2f}  "
          f"max diff {(out_stack - out_seq).abs().max().item():.2e}")


if __name__ == "__main__":
    main()
