"""Timing shared by the benchmarks: the best wall time of repeated calls."""

import time


def best_of(fn, repeat):
    """(best seconds over `repeat` calls of fn, the last call's result)."""
    best, out = float("inf"), None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def best_of_pair(fn, other, repeat):
    """best_of for two calls taken in turn, so that a change of the machine's
    state during the run weighs on both alike: (best seconds of fn, its last
    result, best seconds of other, its last result)."""
    best, out, best_other, out_other = float("inf"), None, float("inf"), None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        t1 = time.perf_counter()
        out_other = other()
        best, best_other = min(best, t1 - t0), min(best_other, time.perf_counter() - t1)
    return best, out, best_other, out_other
