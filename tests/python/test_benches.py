"""Every benchmark under bench/ runs to its end at its smallest size
(QV_BENCH_SMALLEST=1, see bench/_size.py) on the installed stack, so that a
change of a pinned library that breaks one fails here rather than at the
next measurement. Its figures at that size measure nothing; they are only
checked to be figures: no NaN or infinity and no negative seconds. A
benchmark that needs what the machine lacks says so on stderr and exits
with 77, which skips it with its own words. The benchmarks run two at a
time (CI has two cores), each once, before the first of these tests, and
each with one OpenMP and BLAS thread: two spinning thread pools on two
cores would make the pair take many times as long, and the thread counts
of the libraries have tests of their own."""
import concurrent.futures
import os
import pathlib
import re
import subprocess
import sys

import pytest

BENCH = pathlib.Path(__file__).resolve().parents[2] / "bench"
SCRIPTS = sorted(p for p in BENCH.glob("*.py") if not p.name.startswith("_"))
LACKS = 77  # the exit status of a benchmark that cannot run on this machine
AT_ONCE = 2
NOT_A_FIGURE = re.compile(r"(?<![\w.])(nan|inf)(?!\w)|(?<![\w.])-\d+(\.\d+)?(e-?\d+)? ?s\b", re.IGNORECASE)


def run_smallest(script):
    env = dict(os.environ, QV_BENCH_SMALLEST="1", PYTHONWARNINGS="ignore", OMP_NUM_THREADS="1",
               OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")
    try:
        return subprocess.run([sys.executable, str(script)], cwd=BENCH, capture_output=True, text=True, env=env,
                              timeout=150)
    except subprocess.TimeoutExpired as timeout:
        return timeout


@pytest.fixture(scope="module")
def finished():
    """Each benchmark's completed process (or its timeout), by script."""
    with concurrent.futures.ThreadPoolExecutor(AT_ONCE) as pool:
        return dict(zip(SCRIPTS, pool.map(run_smallest, SCRIPTS)))


@pytest.mark.parametrize("script", SCRIPTS, ids=lambda p: p.stem)
def test_a_benchmark_runs_to_its_end_at_its_smallest_size(finished, script):
    proc = finished[script]
    assert not isinstance(proc, subprocess.TimeoutExpired), f"{script.name} ran past {proc.timeout} s"
    if proc.returncode == LACKS:
        pytest.skip(proc.stderr.strip().splitlines()[-1] if proc.stderr.strip() else f"{script.name} cannot run here")
    assert proc.returncode == 0, f"{script.name} failed:\n{proc.stdout[-2000:]}\n{proc.stderr[-4000:]}"
    assert proc.stdout.strip(), f"{script.name} printed nothing"
    found = NOT_A_FIGURE.search(proc.stdout)
    assert found is None, f"{script.name} printed {found.group(0)!r}:\n{proc.stdout[-2000:]}"
