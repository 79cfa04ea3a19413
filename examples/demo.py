"""The main road: load a built-in table into a data set, prepare and split
it, train a boosted-tree classifier in a model zoo, diagnose its accuracy
with a test suite, register the result and export it as an HTML report.

    python examples/demo.py [REPORT]

The report is written to REPORT (default: build/demo/report.html in the
source tree) and kept; the last line printed names it. It is one
self-contained page that reads the same without a network. The tracking
store lives under MLFLOW_HOME; when that is unset the demo uses a temporary
folder, so it leaves no store behind."""
import os
import sys
import tempfile
from pathlib import Path

DEFAULT_REPORT = Path(__file__).resolve().parents[1] / "build" / "demo" / "report.html"


def run(report):
    import quorvel
    import vistrel
    from quorvel.models.wrappers.builtin.xgboost import QvXGBClassifier

    print(f"quorvel {quorvel.__version__}, vistrel {vistrel.__version__}")

    ds = quorvel.DataSet("TaiwanCredit")
    ds.load("TaiwanCredit")
    ds.set_target("default payment next month")
    ds.scale_numerical(features=("LIMIT_BAL", "AGE"), method="standardize")
    ds.preprocess()
    ds.set_random_split(test_ratio=0.2, random_state=0)
    print(f"TaiwanCredit: {ds.shape[0]} rows, {ds.n_features} features, task {ds.task_type}, "
          f"{len(ds.train_idx)} train and {len(ds.test_idx)} test rows")

    zoo = quorvel.ModelZoo(ds, experiment_name="demo")
    zoo.add_model(QvXGBClassifier(n_estimators=100, max_depth=2, n_jobs=2, random_state=0), name="xgb")
    zoo.train("xgb")
    model = zoo.get_model("xgb")

    suite = quorvel.TestSuite(ds, model, name="demo")
    result = suite.diagnose_accuracy_table()
    print(result.table)

    suite.register("diagnose_accuracy_table", result)
    suite.export_report(str(report))
    print(f"report: {report}, {report.stat().st_size} bytes")


def main(argv):
    if len(argv) > 1:
        sys.exit(f"usage: python examples/demo.py [REPORT] (at most one argument, the report file; got {argv})")
    report = Path(argv[0]).resolve() if argv else DEFAULT_REPORT
    with tempfile.TemporaryDirectory() as folder:
        if not os.environ.get("MLFLOW_HOME"):
            os.environ["MLFLOW_HOME"] = str(Path(folder) / "mlflow")
        run(report)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
