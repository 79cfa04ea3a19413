"""The main-road example runs whole in a fresh interpreter: the accuracy
table of a boosted-tree model on the credit table, registered and exported
as a report that is kept where the caller names it, with nothing left in
the working directory or the user's tracking store."""
import os
import re
import subprocess
import sys
from pathlib import Path

DEMO = Path(__file__).resolve().parents[2] / "examples" / "demo.py"


def test_demo_runs_the_main_road_and_leaves_nothing_behind(tmp_path):
    env = {key: value for key, value in os.environ.items() if key != "MLFLOW_HOME"}
    env["HOME"] = str(tmp_path / "home")
    work = tmp_path / "work"
    work.mkdir()
    kept = tmp_path / "kept" / "report.html"
    proc = subprocess.run([sys.executable, str(DEMO), str(kept)], cwd=work, env=env, capture_output=True,
                          text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.strip().splitlines()
    assert re.fullmatch(r"TaiwanCredit: 30000 rows, 23 features, task Classification, 24000 train and 6000 test rows",
                        lines[1])
    header = lines[2].split()
    assert header == ["AUC", "ACC", "F1", "LogLoss", "Precision", "Recall", "Brier"]
    assert [line.split()[0] for line in lines[3:6]] == ["train", "test", "GAP"]
    test_auc = float(lines[4].split()[1])
    assert 0.7 < test_auc < 0.9
    assert lines[-1] == f"report: {kept.resolve()}, {kept.stat().st_size} bytes"
    assert kept.stat().st_size > 10_000 and kept.read_text(encoding="utf-8").startswith("<!DOCTYPE html>")
    assert list(work.iterdir()) == []
    assert not (tmp_path / "home").exists() or not any((tmp_path / "home").rglob("*.db"))
