"""A first look at the toolkit: load a built-in table into a data set,
split it, draw a few charts and write one as a standalone HTML page.
The example grows with the system."""
import sys
import tempfile
from pathlib import Path

import quorvel
import quorvel.utils
import vistrel
from quorvel.data.base import DataSetBase
from quorvel.data.utils.correlation import calculate_corr


class DemoDataSet(DataSetBase):
    """The data set core with no preprocessing of its own."""

    def _preprocess_data(self):
        pass

    def save_preprocessing(self, path_or_buf, run_id):
        pass

    def load_preprocessing(self, path_or_buf):
        pass


def main():
    print(f"quorvel {quorvel.__version__}, vistrel {vistrel.__version__}")
    print(f"served from {quorvel.utils.__loader__.library}")

    ds = DemoDataSet(name="SimuCredit")
    ds.load("SimuCredit")
    ds.set_target(ds.feature_names[-1])
    ds.set_random_split(test_ratio=0.2, random_state=0)
    X, y, w = ds.get_X_y_data("train")
    print(f"SimuCredit: {ds.get_data().shape[0]} rows, task {ds.task_type}, "
          f"train X {X.shape}, y {y.shape}, test rows {ds.get_X_y_data('test')[0].shape[0]}")

    numeric = [f for f, t in zip(ds.feature_names, ds.feature_types) if t == "numerical"][:4]
    corr = calculate_corr(ds.get_data(), ds.feature_names, ds.feature_types, numeric)
    print("Pearson correlation of the first numerical features:")
    print(corr)

    data = ds.get_data()
    column = {f: data[:, ds.feature_names.index(f)].astype(float) for f in numeric[:2]}
    first, second = column.values()
    charts = {
        "histogram": vistrel.histplot(first, bins=20),
        "density": vistrel.kdeplot(first),
        "scatter": vistrel.scatterplot(first, second, sampling=True),
        "bar": vistrel.barplot(["train", "test"], [len(ds.raw_train_idx), len(ds.raw_test_idx)]),
    }
    for name, fig in charts.items():
        doc = fig.render()
        kinds = sorted({s["type"] for s in doc["series"]})
        points = sum(len(s.get("data", [])) for s in doc["series"])
        print(f"  {name:9s} series {kinds}, {points} data items")

    with tempfile.TemporaryDirectory() as folder:
        target = Path(folder) / "histogram"
        vistrel.vistrel_save(options=charts["histogram"].render(), file_name=str(target), format="html")
        page = target.with_suffix(".html")
        print(f"wrote {page.name}: {page.stat().st_size} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
