"""The layout helpers of vistrel.plot.utils as the series tests see them:
the real functions, with the calls of auto_round_num recorded."""
import sys
import types

import numpy as np
import pytest


@pytest.fixture
def utils(monkeypatch):
    """The real helpers (auto_lim, auto_round, auto_round_num) and the chart
    defaults; `round_num_calls` records each call that a series makes of
    auto_round_num as (values, keep_original)."""
    import vistrel.plot.config as config
    import vistrel.plot.utils  # noqa: F401

    module = sys.modules["vistrel.plot.utils"]
    real = module.auto_round_num
    calls = []

    def auto_round_num(x, keep_original=False):
        calls.append((np.asarray(x).tolist(), keep_original))
        return real(x, keep_original=keep_original)

    monkeypatch.setattr(module, "auto_round_num", auto_round_num)
    return types.SimpleNamespace(auto_lim=module.auto_lim, auto_round=module.auto_round, auto_round_num=real,
                                 round_num_calls=calls, config=config)
