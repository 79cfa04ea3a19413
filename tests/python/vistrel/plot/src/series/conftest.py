"""Stand-ins for the layout helpers of vistrel.plot.utils that the series
call (auto_lim following its documented arithmetic, auto_round, and a
recording auto_round_num), and the chart palettes when vistrel.plot.config
is not importable, so the series are tested on their own."""
import math
import sys
import types

import numpy as np
import pytest


def _round_sig(value, digits):
    if value == 0 or not math.isfinite(value):
        return 0.0 if value == 0 else value
    decimals = max(0, digits - 1 - math.floor(math.log10(abs(value))))
    return float(np.round(value, decimals))


def auto_lim(x, round_num=None, from_zero=False):
    try:
        values = np.asarray(x).astype(float)
    except Exception:
        return (None, None)
    high, low = np.nanmax(values), np.nanmin(values)
    if from_zero:
        low = min(0, low)
    span = high - low
    if span == 0 or np.isnan(span):
        if abs(low) >= 1:
            pad = int(abs(0.1 * high)) or 1
        elif low == 0 or np.isnan(low):
            pad = 0.1
        else:
            pad = abs(0.1 * high)
    else:
        pad = 0.1 * span
    if round_num is None:
        if pad == 0:
            round_num = 4
        else:
            lp = math.log10(pad)
            round_num = 0 if lp > 1 else 1 if lp > 0 else min(4, int(-lp) + 1)
    high, low = high + pad, low - pad
    lo, hi = _round_sig(low, round_num), _round_sig(high, round_num)
    while lo == hi and round_num <= 10:
        round_num += 1
        lo, hi = _round_sig(low, round_num), _round_sig(high, round_num)
    if from_zero:
        lo = min(0, lo)
    return (lo, hi)


def auto_round(x, n):
    if x is None or isinstance(x, str):
        return x
    if isinstance(x, float):
        return _round_sig(x, n)
    return np.array([_round_sig(float(v), n) for v in np.asarray(x, dtype=float)])


@pytest.fixture
def utils(monkeypatch):
    """Installs the stand-in vistrel.plot.utils; its `round_num_calls`
    records the calls of auto_round_num, which answers 3."""
    module = types.ModuleType("vistrel.plot.utils")
    module.auto_lim = auto_lim
    module.auto_round = auto_round
    module.round_num_calls = []

    def auto_round_num(x, keep_original=False):
        module.round_num_calls.append((np.asarray(x).tolist(), keep_original))
        return 3

    module.auto_round_num = auto_round_num
    monkeypatch.setitem(sys.modules, "vistrel.plot.utils", module)
    try:
        import vistrel.plot.config as config  # noqa: F401
    except ImportError:
        config = types.ModuleType("vistrel.plot.config")
        config.DEFAULT_SQUENCIAL_PALETTE = ["#440154", "#fde725"]
        monkeypatch.setitem(sys.modules, "vistrel.plot.config", config)
    module.config = sys.modules["vistrel.plot.config"]
    return module
