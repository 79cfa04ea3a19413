"""The one test through a real front end: JupyterLab on 127.0.0.1 (a free
port, a token, a temporary root, the kernel on the staged build and the
test's tracking store), a notebook driven in headless Chromium. The data
summary panel's tab group draws "Overall" by its own change event; clicking
"Numeric" and a table row reaches the kernel, whose next cell reports the
clicked row, and the chart under the table is a live ECharts instance."""
import json
import os
import socket
import subprocess
import sys
import time
import urllib.request
import uuid

import numpy as np
import pandas as pd
import pytest

pytest.importorskip("jupyterlab")
pytest.importorskip("ipykernel")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def notebook(cells):
    return {"cells": [{"cell_type": "code", "execution_count": None, "metadata": {}, "outputs": [], "source": c}
                      for c in cells],
            "metadata": {"kernelspec": {"display_name": "Python 3", "language": "python", "name": "python3"}},
            "nbformat": 4, "nbformat_minor": 5}


@pytest.fixture
def lab(workspace_store, tmp_path):
    """A JupyterLab server for this test; its kernels inherit the import path
    of this session and the test's MLFLOW_HOME and HOME."""
    port, token = free_port(), uuid.uuid4().hex
    root = tmp_path / "lab"
    root.mkdir()
    log = open(tmp_path / "lab.log", "w")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), JUPYTER_PLATFORM_DIRS="1")
    server = subprocess.Popen(
        [sys.executable, "-m", "jupyterlab", "--no-browser", "--ServerApp.ip=127.0.0.1", f"--ServerApp.port={port}",
         f"--IdentityProvider.token={token}", f"--ServerApp.root_dir={root}", "--LabApp.expose_app_in_browser=True",
         "--LabApp.news_url=", "--LabApp.check_for_updates_class=jupyterlab.NeverCheckForUpdate",
         "--ServerApp.disable_check_xsrf=True", "--ServerApp.allow_root=True"],
        env=env, stdout=subprocess.DEVNULL, stderr=log)
    deadline = time.monotonic() + 60
    while True:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/status?token={token}", timeout=2):
                break
        except OSError:
            if server.poll() is not None or time.monotonic() > deadline:
                server.kill()
                log.close()
                raise AssertionError("JupyterLab did not start:\n" + (tmp_path / "lab.log").read_text()[-3000:])
            time.sleep(0.25)
    yield root, f"http://127.0.0.1:{port}", token
    server.terminate()
    try:
        server.wait(timeout=15)
    except subprocess.TimeoutExpired:
        server.kill()
    log.close()


def run_cell(driver, index):
    driver.execute_script(
        "const nb = window.jupyterapp.shell.currentWidget.content;"
        f"nb.activeCellIndex = {index}; window.jupyterapp.commands.execute('notebook:run-cell');")


def test_the_data_summary_panel_in_jupyterlab(lab, browser, wait_for, ws_name):
    from quorvel.dashboard.experiment import Experiment
    from quorvel.data.local_dataset import LocalDataSet

    root, base, token = lab
    rng = np.random.default_rng(0)
    ds = LocalDataSet(name=ws_name + "-raw")
    ds.load_dataframe(pd.DataFrame({"a": rng.normal(size=30), "b": rng.uniform(size=30),
                                    "c": rng.choice(["p", "q"], size=30), "y": rng.normal(size=30)}))
    Experiment(ws_name).data_load(ds)
    cells = [
        f"from quorvel.dashboard.experiment import Experiment\nExperiment({ws_name!r}).data_summary()",
        "import gc, json\n"
        "panel = [o for o in gc.get_objects() if type(o).__name__ == 'DataSummaryPanel'][0]\n"
        "print('RESULT' + json.dumps([panel.numerical_table.selected_idx,\n"
        "    panel.switch_dict['numerical']['latest_result'].inputs['feature'],\n"
        "    panel.screen_width, panel.screen_height]))",
    ]
    (root / "summary.ipynb").write_text(json.dumps(notebook(cells)))
    browser.get(f"{base}/lab/tree/summary.ipynb?token={token}")
    wait_for(browser, "const w = window.jupyterapp && window.jupyterapp.shell.currentWidget;"
                      "return w && w.sessionContext && w.sessionContext.session && "
                      "w.sessionContext.session.kernel && w.sessionContext.session.kernel.status === 'idle';",
             timeout=90)
    run_cell(browser, 0)
    # the tab group selects its first tab itself and reports index 0: "Overall" is drawn
    wait_for(browser, "return [...document.querySelectorAll('td')].some(td => td.textContent.trim() === 'samples');",
             timeout=120)
    browser.execute_script(
        "[...document.querySelectorAll('.v-list-item__title')].find(e => e.textContent.trim() === 'Numeric')"
        ".closest('.v-list-item').click();")
    wait_for(browser, "return document.querySelectorAll('td.simple-row').length >= 16;", timeout=60)
    browser.execute_script("document.querySelectorAll('tr')[[...document.querySelectorAll('tr')]"
                           ".findIndex(tr => tr.textContent.trim().startsWith('b'))].click();")
    wait_for(browser, "return [...document.querySelectorAll('tr.selected')].some(tr => "
                      "tr.textContent.trim().startsWith('b'));", timeout=30)
    chart = wait_for(browser, "if (!window.echarts) return null;"
                              "const live = [...document.querySelectorAll('div')].filter(d => "
                              "window.echarts.getInstanceByDom(d));"
                              "return live.length ? live.map(d => window.echarts.getInstanceByDom(d).getOption()"
                              ".title.map(t => t.text).join('|')) : null;", timeout=60)
    assert any("b" in titles for titles in chart)
    run_cell(browser, 1)
    printed = wait_for(browser, "const out = [...document.querySelectorAll("
                                "'.jp-OutputArea-output[data-mime-type=\"application/vnd.jupyter.stdout\"]')]"
                                ".map(o => o.textContent.trim()).find(t => t.startsWith('RESULT['));"
                                "return out || null;", timeout=60)
    assert printed.startswith("RESULT["), printed
    selected_idx, feature, width, height = json.loads(printed[len("RESULT"):].strip())
    assert (selected_idx, feature) == (1, "b")
    screen = browser.execute_script("return [window.screen.width, window.screen.height];")
    assert [width, height] == screen
