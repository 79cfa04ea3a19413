"""The GAMI-Net engine's training stages against plain-Python torch loops, in one run.

On 10^5 rows x 20 numerical features (pass a row count to change it), the
engine's three stages run a fixed number of epochs (the patience is set
above the epoch count, so no stage stops early). Each stage is timed against
a plain-Python loop of the same stage over a deep copy of the same
daVIZODod, with the same loader, batches, epochs, optimiser and
per-epoch validation. The two prunings are timed on their own.

Printed: seconds per stage for the engine and for the plain loop, and their
ratio (the goal is at most 1.1); seconds of each pruning pass. The process is
pinned to two processors and torch to one thread."""
import copy
import os
import sys
import time

os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])

import numpy as np
import torch
from sklearn.base import RegressorMixin

from quorvel.models.base import ModelBaseRegressor
from quorvel.models.gaminet.base import GAMINet

from _size import size

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else size(100_000, 2_000)
P, EPOCHS, PAIRS = 20, size(3, 1), [(0, 1), (2, 3), (4, 5), (6, 7), (8, 9)]


class Engine(RegressorMixin, GAMINet, ModelBaseRegressor):
    def __init__(self):
        GAMINet.__init__(self, torch.nn.MSELoss(reduction="none"), max_epochs=(EPOCHS,) * 3,
                         early_stop_thres=(10 * EPOCHS,) * 3, warm_start=False, n_jobs=1, device="cpu",
                         batch_size=1000, max_iter_per_epoch=100)


def plain_stage(model, stage):
    """One stage in Python: Adam over the stage's parameters, shuffled batches, validation per epoch."""
    net, loader = model.net_, model.training_generator_
    main = list(net.main_effect_blocks.parameters()) + [net.main_effect_weights, net.output_bias]
    pairs = list(net.interaction_blocks.parameters()) + [net.interaction_weights] if stage > 0 else []
    groups = {0: [main], 1: [pairs + [net.output_bias]], 2: [main, pairs]}[stage]
    optimisers = [torch.optim.Adam(g, lr=model.learning_rates[stage]) for g in groups]
    interaction = stage > 0
    vx, vy, vw = model.validation_generator_.tensors
    for _ in range(EPOCHS):
        net.train()
        for batch_no, (x, y, w) in enumerate(loader):
            if batch_no >= min(len(loader), model.max_iter_per_epoch):
                break
            for opt in optimisers:
                opt.zero_grad(set_to_none=True)
            pred = net(x, sample_weight=w, main_effect=True, interaction=interaction,
                       clarity=interaction, monotonicity=False).reshape(-1)
            if interaction:
                (model.reg_clarity * net.clarity_loss).backward(retain_graph=True)
                if stage == 2:
                    optimisers[0].zero_grad(set_to_none=True)
            loss = torch.mean(model.loss_fn(pred, y) * w)
            loss.backward()
            for opt in optimisers:
                opt.step()
        net.eval()
        with torch.no_grad():
            out = torch.vstack([net(vx[i:i + model.batch_size_inference], main_effect=True, interaction=interaction)
                                for i in range(0, len(vx), model.batch_size_inference)])
            float(torch.mean(model.loss_fn(out.reshape(-1), vy) * vw))


def timed(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def main():
    torch.set_num_threads(1)
    rng = np.random.RandomState(0)
    X = rng.uniform(-1, 1, size=(ROWS, P))
    y = X[:, 0] + X[:, 1] * X[:, 2] + 0.1 * rng.normal(size=ROWS)
    model = Engine()
    model._init_fit(X, y)
    warm_up = copy.deepcopy(model)  # first calls (imports, allocator) are not part of a stage
    warm_up.max_epochs = (1, 0, 0)
    warm_up._fit_main_effect()
    plain_stage(copy.deepcopy(model), 0)
    stages = [("main effects", "_fit_main_effect", 0), ("interactions", "_fit_interaction", 1),
              ("fine-tuning", "_fine_tune_all", 2)]
    for label, method, stage in stages:
        if stage == 1:
            model.active_main_effect_index_ = np.arange(P)
            model.interaction_list_, model.n_interactions_ = list(PAIRS), len(PAIRS)
            model.net_.init_interaction_blocks(model.interaction_list_)
            model.interaction_norm_ = np.ones(len(PAIRS))
        twin = copy.deepcopy(model)
        engine = timed(getattr(model, method))
        plain = timed(lambda: plain_stage(twin, stage))
        print(f"{label:>13}: engine {engine:7.2f} s, plain loop {plain:7.2f} s, ratio {engine / plain:5.2f}")
        if stage == 0:
            print(f"{'prune main':>13}: {timed(model._prune_main_effect):7.2f} s")
        if stage == 1:
            print(f"{'prune pairs':>13}: {timed(model._prune_interaction):7.2f} s")


if __name__ == "__main__":
    main()
