"""A 100,000-point scatter chart built and rendered into its option document
with sampling off and on: the time of each step, the document's size, and
the ratios between the two runs."""
import json

import numpy as np

from vistrel.plot.charts import scatterplot
from _timing import best_of
from _size import size


def measure(x, y, label, sampling, repeat):
    t_build, fig = best_of(lambda: scatterplot(x, y, label=label, sampling=sampling), repeat)
    t_render, doc = best_of(fig.render, repeat)
    t_json, text = best_of(lambda: json.dumps(doc), repeat)
    points = sum(len(s["data"]) for s in doc["series"])
    return t_build, t_render, t_json, points, len(text)


def main():
    n = size(100_000, 2_000)
    rng = np.random.default_rng(0)
    x = rng.normal(size=n)
    y = 0.5 * x + rng.normal(scale=0.8, size=n)
    label = np.where(rng.random(n) < 0.5, "a", "b")
    print(f"{n} points, two label groups")
    print(f"{'sampling':>9} {'points':>8} {'build s':>9} {'render s':>9} {'json s':>8} {'total s':>8} {'doc MB':>8}")
    rows = {}
    for name, sampling, repeat in (("off", False, 3), ("on", True, 5)):
        t_build, t_render, t_json, points, doc_bytes = measure(x, y, label, sampling, repeat)
        rows[name] = (t_build, t_render, t_json, t_build + t_render + t_json, doc_bytes)
        print(f"{name:>9} {points:>8} {t_build:>9.3f} {t_render:>9.3f} {t_json:>8.3f} "
              f"{t_build + t_render + t_json:>8.3f} {doc_bytes / 1e6:>8.2f}")
    off, on = rows["off"], rows["on"]
    print(f"off/on ratios: build {off[0] / on[0]:.1f}, render {off[1] / on[1]:.1f}, json {off[2] / on[2]:.1f}, "
          f"total {off[3] / on[3]:.1f}, document size {off[4] / on[4]:.1f}")


if __name__ == "__main__":
    main()
