"""The tests through a real front end: JupyterLab on 127.0.0.1 (a free
port, a token, a temporary root, the kernel on the staged build and the
test's tracking store), one per test, a notebook driven in headless Chromium.
The data summary panel's tab group draws "Overall" by its own change event;
clicking "Numeric" and a table row reaches the kernel, whose next cell
reports the clicked row, and the chart under the table is a live ECharts
instance. The processing table's header box selects the rows of every page,
which the kernel then holds. A bad setting in the model test panel shows its
error alone in the panel's output area, and the log console stays free of it;
its register dialog closes after a registration. Panels take the screen as it
is when they open, and keep readable charts on a short screen. A saved
notebook reopened calls no chart server."""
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


def click_tab(driver, title):
    """Clicks the panel's tab-list entry of this title."""
    driver.execute_script(
        "[...document.querySelectorAll('.v-list-item__title')].find(e => e.textContent.trim() === arguments[0])"
        ".closest('.v-list-item').click();", title)


def test_the_data_summary_panel_in_jupyterlab(lab, browser, wait_for, ws_name):
    from quorvel.dashboard.experiment import Experiment
    from quorvel.data.local_dataset import LocalDataSet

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
    open_notebook(lab, browser, wait_for, "summary.ipynb", cells)
    run_cell(browser, 0)
    # the tab group selects its first tab itself and reports index 0: "Overall" is drawn
    wait_for(browser, "return [...document.querySelectorAll('td')].some(td => td.textContent.trim() === 'samples');",
             timeout=120)
    click_tab(browser, "Numeric")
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
    selected_idx, feature, width, height = cell_result(browser, wait_for, 1)
    assert (selected_idx, feature) == (1, "b")
    screen = browser.execute_script("return [window.screen.width, window.screen.height];")
    assert [width, height] == screen


def open_notebook(lab, browser, wait_for, name, cells):
    """Writes the notebook `name` of `cells` into the lab's root, opens it and
    waits for its kernel to be idle."""
    root, base, token = lab
    (root / name).write_text(json.dumps(notebook(cells)))
    browser.get(f"{base}/lab/tree/{name}?token={token}")
    wait_for(browser, "const w = window.jupyterapp && window.jupyterapp.shell.currentWidget;"
                      "return w && w.sessionContext && w.sessionContext.session && "
                      "w.sessionContext.session.kernel && w.sessionContext.session.kernel.status === 'idle';",
             timeout=90)


def cell_result(browser, wait_for, index):
    """Runs cell `index`, which prints 'RESULT' and a JSON document, and
    returns the document that cell printed."""
    run_cell(browser, index)
    printed = wait_for(browser, "const cell = window.jupyterapp.shell.currentWidget.content.widgets[%d];"
                                "const out = [...cell.node.querySelectorAll("
                                "'.jp-OutputArea-output[data-mime-type=\"application/vnd.jupyter.stdout\"]')]"
                                ".map(o => o.textContent.trim()).find(t => t.startsWith('RESULT'));"
                                "return out || null;" % index, timeout=120)
    return json.loads(printed[len("RESULT"):].strip())


def panel_cell(class_name, expressions):
    """A cell printing 'RESULT' and the JSON list of `expressions` over the
    notebook's one panel of `class_name`."""
    return ("import gc, json\n"
            f"panel = [o for o in gc.get_objects() if type(o).__name__ == {class_name!r}][0]\n"
            f"print('RESULT' + json.dumps([{', '.join(expressions)}]))")


def test_select_all_in_the_processing_table_keeps_every_feature(lab, browser, wait_for, ws_name):
    from quorvel.dashboard.experiment import Experiment
    from quorvel.data.local_dataset import LocalDataSet

    features = [f"f{i}" for i in range(8)]  # more rows than the table's page of five
    rng = np.random.default_rng(1)
    frame = pd.DataFrame({f: rng.normal(size=200) for f in features})
    frame["y"] = frame.f0 - frame.f7 + rng.normal(size=200) * 0.1
    ds = LocalDataSet(name=ws_name + "-raw")
    ds.load_dataframe(frame)
    Experiment(ws_name).data_load(ds)
    cells = [f"from quorvel.dashboard.experiment import Experiment\nExperiment({ws_name!r}).data_process()",
             panel_cell("DataProcessingPanel", ["[r['name'] for r in panel.dp.selected]", "panel.active_features",
                                                "panel.dp.selection_note"])]
    open_notebook(lab, browser, wait_for, "processing.ipynb", cells)
    run_cell(browser, 0)
    wait_for(browser, "return document.querySelectorAll('.v-data-table tbody tr').length === 5 && "
                      "document.querySelector('.v-data-table thead .v-simple-checkbox');", timeout=120)
    assert "0 of 8 features selected" in browser.execute_script(
        "return document.querySelector('.selection-note').textContent;")
    browser.execute_script("document.querySelector('.v-data-table thead .v-simple-checkbox').click();")
    wait_for(browser, "return document.querySelector('.selection-note').textContent.includes('8 of 8 features "
                      "selected') && document.querySelectorAll('tbody tr.v-data-table__selected').length === 5;",
             timeout=60)
    browser.execute_script("document.querySelector('.v-data-footer__icons-after button').click();")
    # the next page: its rows (f5, f6, f7 and the target y) are selected too
    shown = wait_for(browser, "const rows = [...document.querySelectorAll('tbody tr')];"
                              "return rows.length === 4 && rows[0].textContent.includes('f5') && "
                              "rows.map(r => r.classList.contains('v-data-table__selected'));", timeout=30)
    assert shown == [True] * 4
    selected, active, note = cell_result(browser, wait_for, 1)
    assert selected == features + ["y"] and active == features + ["y", "y"]
    assert note == "8 of 8 features selected"


def text_field(browser, label):
    """The input element of the page's text field labelled `label`."""
    return browser.execute_script(
        "const field = [...document.querySelectorAll('.v-text-field')].find(f => f.querySelector('label') && "
        f"f.querySelector('label').textContent.trim() === {label!r});"
        "return field ? field.querySelector('input') : null;")


def enter(field, value):
    """Types `value` into the field in place of its text and leaves it, which
    sends the field's change."""
    from selenium.webdriver.common.keys import Keys

    field.send_keys(Keys.CONTROL, "a")
    field.send_keys(Keys.DELETE)
    if value:
        field.send_keys(value)
    field.send_keys(Keys.TAB)


ALERT_IN_PANEL = ("const alert = [...document.querySelectorAll('.v-alert')].find(a => a.textContent.includes({!r}));"
                  "return alert ? alert.parentElement.children.length : null;")


def workspace_with_trees(ws_name, seed, depths):
    """A workspace `ws_name` holding a small regression set (a, b, c; y
    from a) and one trained, registered decision tree of each depth, named
    by `depths` (name to depth)."""
    from quorvel.dashboard.experiment import Experiment
    from quorvel.data.local_dataset import LocalDataSet
    from quorvel.models import QvDecisionTreeRegressor
    from quorvel.models.local_model_zoo import LocalModelZoo

    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({f: rng.normal(size=200) for f in "abc"})
    frame["y"] = frame.a * 3 + rng.normal(size=200) * 0.1
    ds = LocalDataSet(name=ws_name + "-raw")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_random_split()
    exp = Experiment(ws_name)
    exp.data_load(ds)
    zoo = LocalModelZoo(dataset=exp.ds, experiment_name=f"{exp.ds.name}:{exp.name}")
    for name, depth in depths.items():
        zoo.add_model(QvDecisionTreeRegressor(max_depth=depth), name=name)
        zoo.train(name)
        exp.register_model(name, modelzoo=zoo)
    return exp


def test_a_bad_setting_in_the_test_panel_shows_its_error_in_the_panel(lab, browser, wait_for, ws_name):
    workspace_with_trees(ws_name, 2, {"tree": 2})
    cells = [f"from quorvel.dashboard.experiment import Experiment\nExperiment({ws_name!r}).model_test()",
             panel_cell("ModelTestPanel", [
                 "[panel.param_dict['robustness'][k]['output'] for k in ('noise_levels', 'random_state')]",
                 "[type(w).__name__ for w in panel.whole_panel.children[1].children[0].children]",
                 "list(panel.switch_dict['robustness']['latest_result'].inputs['noise_levels'])"]),
             panel_cell("ModelTestPanel", [
                 "panel.experiment.list_testsuite().Name.tolist()",
                 "panel.whole_panel.children[0].children[-1].children[0].children[0].v_model"])]
    open_notebook(lab, browser, wait_for, "model_test.ipynb", cells)
    run_cell(browser, 0)
    wait_for(browser, "return [...document.querySelectorAll('td')].some(td => td.textContent.trim() === 'GAP');",
             timeout=180)
    click_tab(browser, "Robustness")
    wait_for(browser, "return [...document.querySelectorAll('.v-text-field label')].some(l => "
                      "l.textContent.trim() === 'Noise Level');", timeout=60)
    enter(text_field(browser, "Noise Level"), "-1")
    # the error stands alone in the panel's output area (the earlier charts
    # are gone) and names the field the value was typed into
    assert wait_for(browser, ALERT_IN_PANEL.format("Noise Level: -1.0 is not taken; enter a number from 0.0 to 10.0"),
                    timeout=60) == 1
    enter(text_field(browser, "Random State"), "")  # a cleared field
    assert wait_for(browser, ALERT_IN_PANEL.format("Random State: '' is not a whole number"), timeout=60) == 1
    settings, shown, levels = cell_result(browser, wait_for, 1)
    assert settings == [-1.0, 0] and shown == ["Alert"] and levels == [0.1, 0.2, 0.3, 0.4]
    browser.execute_script("window.jupyterapp.commands.execute('logconsole:open');")
    log = wait_for(browser, "const panel = document.querySelector('.jp-LogConsolePanel');"
                            "return panel ? panel.textContent + ' ' : null;", timeout=30)
    assert "noise_levels" not in log and "is not a whole number" not in log

    # the register dialog closes once its registration has succeeded
    browser.execute_script("[...document.querySelectorAll('.v-btn')].find(b => "
                           "b.querySelector('.mdi-file-edit-outline')).click();")
    wait_for(browser, "const d = document.querySelector('.v-dialog--active');"
                      "return d && d.textContent.includes('testsuite Registry');", timeout=30)
    browser.execute_script("[...document.querySelector('.v-dialog--active').querySelectorAll('.v-btn')]"
                           ".find(b => b.textContent.trim() === 'Register').click();")
    wait_for(browser, "return [...document.querySelectorAll('.v-snack__content')].some(n => "
                      "n.textContent.includes('TestSuite Registered') && n.offsetParent !== null);", timeout=60)
    wait_for(browser, "return !document.querySelector('.v-dialog--active');", timeout=30)
    registered, dialog_open = cell_result(browser, wait_for, 2)
    assert len(registered) == 4 and dialog_open is False


def emulate_screen(browser, width, height):
    """The browser's screen and window become `width` x `height` pixels."""
    browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
        "width": width, "height": height, "deviceScaleFactor": 1, "mobile": False,
        "screenWidth": width, "screenHeight": height})


def test_panels_take_the_screen_as_it_is_when_they_open(lab, browser, wait_for, ws_name):
    workspace_with_trees(ws_name, 4, {"shallow": 2, "deep": 4})
    launch = f"from quorvel.dashboard.experiment import Experiment\nExperiment({ws_name!r}).{{}}()"
    size = ["panel.screen_width", "panel.screen_height"]
    cells = [launch.format("data_summary"), panel_cell("DataSummaryPanel", size),
             launch.format("eda_2d"), panel_cell("EDA2DPanel", size), launch.format("model_compare"),
             launch.format("test_weakness"), launch.format("test_explainability")]
    try:
        emulate_screen(browser, 1280, 800)
        open_notebook(lab, browser, wait_for, "screens.ipynb", cells)
        run_cell(browser, 0)
        assert cell_result(browser, wait_for, 1) == [1280, 800]
        # the window grows: the next panel takes the new size
        emulate_screen(browser, 1900, 1150)
        run_cell(browser, 2)
        assert cell_result(browser, wait_for, 3) == [1900, 1150]
        # on a short screen the comparison chart keeps a readable height
        emulate_screen(browser, 1000, 600)
        run_cell(browser, 4)
        heights = wait_for(browser, "if (!window.echarts) return null;"
                                    "const charts = [...document.querySelectorAll('div')].map(d => "
                                    "window.echarts.getInstanceByDom(d)).filter(c => c && c.getOption().title && "
                                    "c.getOption().title.some(t => t.text === 'Accuracy Comparison'));"
                                    "return charts.length ? charts.map(c => [c.getHeight(), c.getWidth(),"
                                    " c.getDom().closest('.v-card').clientWidth]) : null;", timeout=180)
        assert min(h for h, _, _ in heights) >= 300
        # and, once laid out, nearly its card's whole width (a side padding of
        # 15 % left it 70 %)
        wait_for(browser, "const charts = [...document.querySelectorAll('div')].map(d => "
                          "window.echarts.getInstanceByDom(d)).filter(c => c && c.getOption().title && "
                          "c.getOption().title.some(t => t.text === 'Accuracy Comparison'));"
                          "return charts.every(c => c.getWidth() >= 0.85 * c.getDom().closest('.v-card').clientWidth);",
                 timeout=30)
        # and its drawer keeps every tab's and selector's label and choice
        # whole (a fifth of the output area alone left "R" of "Reliability");
        # so do the drawers with the longest texts, "Select Comparison
        # Models" and "Inherent Interpretability"
        cut = ("const drawer = [...document.querySelectorAll('.v-navigation-drawer')].pop();"
               "const labels = [...drawer.querySelectorAll('.v-list-item__title, .v-select__selection, .v-label')];"
               "return [labels.map(l => l.textContent.trim()),"
               " labels.filter(l => l.scrollWidth > l.clientWidth + 1).map(l => l.textContent)];")
        labels, clipped = browser.execute_script(cut)
        assert "Reliability" in labels and clipped == []
        for cell, text in ((5, "Select Comparison Models"), (6, "Inherent Interpretability")):
            run_cell(browser, cell)
            labels, clipped = wait_for(browser, f"const found = (function () {{ {cut} }})();"
                                                f"return found[0].includes({text!r}) ? found : null;", timeout=180)
            assert clipped == [], (text, clipped)
    finally:
        browser.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


# Collects, from the first line of every page the browser opens, the page's
# uncaught errors and the chart library's warnings (such as a chart started
# in a box of no size), and the page's calls of a chart server's functions.
PAGE_ERROR_TRAP = """
window.__page_errors = [];
window.__server_calls = [];
window.addEventListener('error', function (e) { window.__page_errors.push(String(e.message)); });
(function () {
  var fetch = window.fetch;
  window.fetch = function (url) {
    if (String(url).indexOf('/function/') >= 0) window.__server_calls.push(String(url));
    return fetch.apply(this, arguments);
  };
})();
(function () {
  var warn = console.warn;
  console.warn = function () {
    var text = Array.prototype.join.call(arguments, ' ');
    if (text.indexOf('ECharts') >= 0) window.__page_errors.push(text);
    return warn.apply(console, arguments);
  };
})();
"""


def charts_drawn(ids):
    """An expression, true once each chart id's box holds a canvas."""
    return ("%s.every(function (id) { var box = document.getElementById(id);"
            " return !!(box && box.querySelector('canvas')); })" % json.dumps(ids))


def test_sixteen_launches_saved_offline_stay_small_and_draw_again(lab, browser, wait_for, ws_name):
    import vistrel
    from quorvel.dashboard.experiment import Experiment
    from quorvel.data.local_dataset import LocalDataSet
    from quorvel.utils.results import ValidationResult

    root, base, token = lab
    rng = np.random.default_rng(3)
    ds = LocalDataSet(name=ws_name + "-raw")
    ds.load_dataframe(pd.DataFrame({"a": rng.normal(size=30), "c": rng.choice(["p", "q"], size=30),
                                    "y": rng.normal(size=30)}))
    exp = Experiment(ws_name)
    exp.data_load(ds)
    # a report of two results: a table with a two-level column index, and
    # charts, one of which was made to draw into a panel's element
    ids = []

    def chart(i, **extra):
        doc = vistrel.barplot(["a", "b", "c"], [i + 1, 2, 3]).render()
        doc["chart_id"] = f"report-chart-{i}"
        doc.update(extra)
        ids.append(doc["chart_id"])
        return doc

    table = pd.DataFrame([["a", 0.5, "c", 0.25]], columns=pd.MultiIndex.from_tuples(
        [("GLM", "Feature"), ("GLM", "Importance"), ("XGB", "Feature"), ("XGB", "Importance")]))
    exp.register_testsuite("importance", ValidationResult(key="importance", data=ds.name, model="GLM", inputs={},
                                                          value={}, table=table,
                                                          options={"one": chart(0), "two": chart(1)}))
    exp.register_testsuite("linked", ValidationResult(key="linked", data=ds.name, model="GLM", inputs={}, value={},
                                                      table=None, options=chart(2, link_id="panel-element")))
    launch = f"from quorvel.dashboard.experiment import Experiment\nExperiment({ws_name!r}).data_summary()"

    def direct(chart_id):
        # a chart shown straight into the cell's output, which the notebook
        # file keeps (a panel's charts live in widgets, which it does not)
        return ("import vistrel\n"
                f"doc = vistrel.barplot(['a', 'b', 'c'], [3, 1, 2]).render()\ndoc['chart_id'] = {chart_id!r}\n"
                "vistrel.vistrel_plot(doc)")

    direct_ids = ["direct-first", "direct-last"]
    cells = [direct(direct_ids[0])] + [launch] * 16 + [f"Experiment({ws_name!r}).report()", direct(direct_ids[1])]
    name = "sixteen.ipynb"
    trap = browser.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": PAGE_ERROR_TRAP})
    try:
        open_notebook(lab, browser, wait_for, name, cells)
        browser.execute_script("window.jupyterapp.commands.execute('notebook:run-all-cells');")
        wait_for(browser, "const w = window.jupyterapp.shell.currentWidget;"
                          "return w.content.widgets.every(c => c.model.executionCount) && "
                          "w.sessionContext.session.kernel.status === 'idle';", timeout=600)
        wait_for(browser, "return " + charts_drawn(ids + direct_ids), timeout=60)
        headers = browser.execute_script(
            "const head = [...document.querySelectorAll('thead')].find(h => h.textContent.includes('GLM'));"
            "return head ? [...head.querySelectorAll('tr')].map(tr => [...tr.children].map(c => "
            "[c.textContent.trim(), c.colSpan])) : null;")
        assert headers == [[["", 1], ["GLM", 2], ["XGB", 2]],
                           [["index", 1], ["Feature", 1], ["Importance", 1], ["Feature", 1], ["Importance", 1]]]
        assert browser.execute_script("return window.__page_errors") == []
        # only the sixteen screen probes reported the screen size
        calls = browser.execute_script("return window.__server_calls")
        assert len(calls) == 16 and all(c.endswith("/function/js_result_save") for c in calls)

        # saved through JupyterLab, the notebook of sixteen launches stays small
        saved = browser.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "window.jupyterapp.commands.execute('docmanager:save').then(() => done(true), e => done(String(e)));")
        assert saved is True
        size = (root / name).stat().st_size
        print(f"sixteen launcher cells and a report, saved offline: {size} bytes ({size / 1e6:.2f} MB)")
        assert size < 10_000_000
        # the first chart of the session carries the libraries, and only it
        saved_notebook = json.loads((root / name).read_text())
        carried = [json.dumps(cell.get("outputs", [])).count("if (typeof window['echarts'] === 'undefined')")
                   for cell in saved_notebook["cells"]]
        assert carried == [1] + [0] * (len(cells) - 1)

        # reopened (the page loaded anew), the saved notebook draws its
        # charts again once the reader scrolls to them
        browser.get(f"{base}/lab/tree/{name}?token={token}")
        wait_for(browser, "const w = window.jupyterapp && window.jupyterapp.shell.currentWidget;"
                          f"return w && w.context && w.context.path === {name!r} && w.sessionContext && "
                          "w.sessionContext.session && w.sessionContext.session.kernel && "
                          "w.sessionContext.session.kernel.status === 'idle';", timeout=90)
        # the saved outputs render in order: the first defines the libraries
        # for the last, which asks no chart server for them
        wait_for(browser, "const nb = window.jupyterapp.shell.currentWidget.content;"
                          "const last = nb.widgets[nb.widgets.length - 1];"
                          "nb.activeCellIndex = nb.widgets.length - 1; last.node.scrollIntoView();"
                          "return " + charts_drawn(direct_ids), timeout=90)
        assert browser.execute_script("return document.querySelectorAll('script[src*=\"/resources/\"]').length") == 0
        assert browser.execute_script("return window.__page_errors") == []
        # no saved output calls the chart server (which a reader's kernel may
        # no longer run): the probes left the notebook, the charts post nothing
        assert browser.execute_script("return window.__server_calls") == []
    finally:
        browser.execute_cdp_cmd("Page.removeScriptToEvaluateOnNewDocument", {"identifier": trap["identifier"]})


def upload_csv(browser, wait_for, path, name):
    """Opens the hub's upload dialog, picks the file at `path`, names the set
    `name` and clicks Register; returns once a notice shows, with its text.
    The name is typed once the kernel has put the file's stem into the field
    (a stem arriving while the name is typed would stand before it)."""
    browser.execute_script("[...document.querySelectorAll('.v-btn')].find(b => "
                           "b.textContent.trim() === 'Upload Data').click();")
    picker = wait_for(browser, "const d = document.querySelector('.v-dialog--active');"
                               "return d && d.querySelector('input[type=file]');", timeout=30)
    picker.send_keys(str(path))
    field = wait_for(browser, "const d = document.querySelector('.v-dialog--active');"
                              "const b = d && [...d.querySelectorAll('.v-btn')].find(b => "
                              "b.textContent.trim() === 'Register');"
                              "return b && !b.disabled && [...d.querySelectorAll('.v-text-field')].find(f => "
                              "f.querySelector('label') && f.querySelector('label').textContent.trim() === "
                              "'Data Name').querySelector('input');", timeout=30)
    deadline = time.monotonic() + 30
    while field.get_property("value") != path.stem and time.monotonic() < deadline:
        time.sleep(0.1)
    enter(field, name)
    time.sleep(0.3)  # the name's change reaches the kernel before the click
    browser.execute_script("[...document.querySelector('.v-dialog--active').querySelectorAll('.v-btn')]"
                           ".find(b => b.textContent.trim() === 'Register').click();")
    return wait_for(browser, "const n = [...document.querySelectorAll('.v-snack__content')].find(n => "
                             "n.offsetParent !== null && n.textContent.trim());"
                             "return n ? n.textContent.trim() : null;", timeout=60)


def close_notice(browser):
    """Clicks the close button of the notice on show."""
    browser.execute_script("[...document.querySelectorAll('.v-snack__content')].find(n => n.offsetParent !== null)"
                           ".querySelector('.v-btn').click();")


def test_uploads_in_the_registry_hub_keep_the_kernel(lab, browser, wait_for, ws_name, tmp_path):
    rng = np.random.default_rng(5)
    frame = pd.DataFrame({"x1": rng.normal(size=300), "x2": rng.uniform(size=300),
                          "cat": rng.choice(["p", "q"], size=300), "y": rng.normal(size=300)})
    paths = []
    for i in range(10):
        paths.append(tmp_path / f"{ws_name}-up{i}.csv")
        frame.to_csv(paths[-1], index=False)
    probe = ("import os, json, asyncio\nfrom quorvel.data.local_dataset import LocalDataSet\n"
             "print('RESULT' + json.dumps([os.getpid(), hasattr(asyncio, '_nest_patched'), "
             f"sorted(n for n in LocalDataSet().list_registered_data().Name if n.startswith({ws_name!r}))]))")
    cells = ["from quorvel.dashboard.api import registry_hub\nregistry_hub()", probe, probe]
    trap = browser.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": PAGE_ERROR_TRAP})
    try:
        open_notebook(lab, browser, wait_for, "hub.ipynb", cells)
        browser.get_log("browser")  # what earlier pages of the session logged
        pid, _, _ = cell_result(browser, wait_for, 1)
        run_cell(browser, 0)
        wait_for(browser, "return [...document.querySelectorAll('.v-btn')].some(b => "
                          "b.textContent.trim() === 'Upload Data');", timeout=120)
        # ten uploads in a row: each registers, and its dialog closes with its notice
        for i, path in enumerate(paths):
            notice = upload_csv(browser, wait_for, path, f"{ws_name}-up{i}")
            assert notice.startswith("Data Registered"), (i, notice)
            close_notice(browser)
            wait_for(browser, "return !document.querySelector('.v-dialog--active');", timeout=30)
        # a taken name with Override unchecked: the dialog says why, and stays open
        notice = upload_csv(browser, wait_for, paths[0], f"{ws_name}-up0")
        assert notice.startswith("Register name is exist"), notice
        time.sleep(0.5)
        assert browser.execute_script("return !!document.querySelector('.v-dialog--active');")
        assert browser.execute_script("return window.__page_errors") == []
        # the front end never lost its kernel (a kernel that ended took the
        # page's widget manager into a runaway recursion as it reconnected)
        logged = [e["message"] for e in browser.get_log("browser")]
        assert not [m for m in logged if "Connection lost" in m or "Maximum call stack" in m], logged
        # the same kernel, and asyncio left as it was
        assert cell_result(browser, wait_for, 2) == [pid, False, sorted(f"{ws_name}-up{i}" for i in range(10))]
    finally:
        browser.execute_cdp_cmd("Page.removeScriptToEvaluateOnNewDocument", {"identifier": trap["identifier"]})
