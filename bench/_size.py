"""The benchmarks' sizes. QV_BENCH_SMALLEST=1 in the environment runs every
benchmark at its smallest size: the check (tests/python/test_benches.py)
that each one still runs to its end and prints its figures on the installed
stack, in seconds; its figures measure nothing."""

import os


def smallest():
    """Whether the benchmarks run at their smallest size."""
    return os.environ.get("QV_BENCH_SMALLEST", "") not in ("", "0")


def size(full, small):
    """`small` at the smallest size, else `full`."""
    return small if smallest() else full
