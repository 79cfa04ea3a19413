"""Start-up cost: wall time of `import quorvel, vistrel` in a fresh interpreter
against the scientific stack the toolkit stands on (`import numpy, pandas,
sklearn`), best of N runs each, and whether a heavy dependency (torch, mlflow,
IPython, catboost, lightgbm) got loaded.

`python bench/import_time.py [runs]` with the built stage on PYTHONPATH."""
import json
import subprocess
import sys
import time

from _size import size

CASES = {
    "quorvel, vistrel": "import quorvel, vistrel",
    "numpy, pandas, sklearn": "import numpy, pandas, sklearn",
}
PROBE = "import json, sys; print(json.dumps([m for m in ('torch', 'mlflow', 'IPython', 'catboost', 'lightgbm') if m in sys.modules]))"


def best_wall(code, runs):
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run([sys.executable, "-c", code], check=True)
        best = min(best, time.perf_counter() - start)
    return best


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else size(5, 1)
    empty = best_wall("pass", runs)
    times = {name: best_wall(code, runs) for name, code in CASES.items()}
    loaded = json.loads(subprocess.run([sys.executable, "-c", CASES["quorvel, vistrel"] + "; " + PROBE],
                                       check=True, capture_output=True, text=True).stdout)
    print(f"empty interpreter: {empty:.2f} s (best of {runs})")
    for name, t in times.items():
        print(f"import {name}: {t:.2f} s")
    ours, peer = times["quorvel, vistrel"], times["numpy, pandas, sklearn"]
    print(f"ratio peer/ours: {peer / ours:.2f}")
    print(f"heavy modules loaded by the import: {loaded or 'none'}")


if __name__ == "__main__":
    main()
