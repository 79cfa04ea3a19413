"""An exported report read in a headless Chromium that reaches no host:
every record's block and table, every good chart as a live chart, a note
in the box of each chart that cannot be drawn, and the records after it."""
import re
import time

import pandas as pd
import pytest

from quorvel.testsuite.local_testsuite import LocalTestSuite
from quorvel.utils.results import ValidationResult


def chart(chart_id, kind, values):
    return {"chart_id": chart_id, "animation": False, "xAxis": {"type": "category", "data": ["a", "b", "c"]},
            "yAxis": {"type": "value"}, "series": [{"type": kind, "data": values}]}


# An option document the chart library refuses while drawing: the series
# sits on a y axis that does not exist.
BROKEN = {"chart_id": "broken", "xAxis": {"type": "category", "data": ["a"]}, "yAxis": {"type": "value"},
          "series": [{"type": "bar", "data": [1], "yAxisIndex": 5}]}

# registered name, tables, chart options; registered in this order, which
# is the order of the page's records
RESULTS = [
    ("tables only", {"train": pd.DataFrame({"AUC": [0.81, 0.79]}, index=["xgb", "glm"]),
                     "test": pd.DataFrame({"AUC": [0.75], "ACC": [0.7]}, index=["xgb"])}, None),
    ("broken charts", pd.DataFrame({"MSE": [0.5]}, index=["all"]),
     {"good": chart("g", "bar", [1, 2, 3]), "bad": BROKEN, "text": "not a chart"}),
    ("several charts", pd.DataFrame({"x": ["p", "q"], "y": [1.5, 2.5]}, index=["r0", "r1"]),
     {"bars": chart("b", "bar", [3, 1, 2]), "split": {"train": chart("l", "line", [1, 3, 2]),
                                                    "test": chart("s", "scatter", [2, 2, 1])}}),
]
# per record: the tables' rows (label cell first) and, per chart box, whether it draws
EXPECTED = [
    ([[["xgb", "0.81"], ["glm", "0.79"]], [["xgb", "0.75", "0.7"]]], []),
    ([[["all", "0.5"]]], [True, False, False]),
    ([[["r0", "p", "1.5"], ["r1", "q", "2.5"]]], [True, True, True]),
]

BLOCKS = """
return Array.prototype.map.call(document.querySelectorAll('#tests > div'), function (block, i) {
  var tables = Array.prototype.map.call(block.querySelectorAll('#tables-' + i + ' table'), function (t) {
    return Array.prototype.slice.call(t.rows, 1).map(function (r) {
      return Array.prototype.map.call(r.cells, function (c) { return c.textContent; });
    });
  });
  var boxes = Array.prototype.map.call(block.querySelectorAll('#plots-' + i + ' > div'), function (box) {
    var chart = echarts.getInstanceByDom(box);
    var note = box.querySelector('p.note');
    return {id: box.id, live: !!chart && !!box.querySelector('canvas'),
            series: chart ? chart.getOption().series.length : 0, note: note ? note.textContent : null};
  });
  return {name: block.querySelector('h3').textContent, tables: tables, boxes: boxes};
});
"""


@pytest.fixture(scope="module")
def exported(store):
    suite = LocalTestSuite(name="offline-report")
    for name, table, options in RESULTS:
        suite.register(name, ValidationResult(key="diagnose_accuracy_table", data="credit", model="xgb",
                                              inputs={"metric": "AUC"}, value={}, table=table, options=options))
        time.sleep(0.01)  # registrations are ordered by their start time
    path = store / "kept" / "report.html"
    suite.export_report(str(path))
    return path


def test_every_record_table_and_good_chart_shows_without_a_network(exported, offline_browser):
    offline_browser.get(exported.as_uri())
    # the content-delivery copy could not load: the page runs the package's own
    shipped = re.search(r'\.version="([0-9.]+)"', exported.read_text(encoding="utf-8")).group(1)
    assert offline_browser.execute_script("return typeof echarts === 'object' && echarts.version") == shipped
    blocks = offline_browser.execute_script(BLOCKS)
    assert [b["name"] for b in blocks] == [name for name, _, _ in RESULTS]
    for i, (block, (tables, draws)) in enumerate(zip(blocks, EXPECTED)):
        assert block["tables"] == tables
        assert [box["id"] for box in block["boxes"]] == [f"plot-{i}-{j}" for j in range(len(draws))]
        for box, draws_it in zip(block["boxes"], draws):
            if draws_it:
                assert box["live"] and box["series"] == 1 and box["note"] is None
            else:
                assert not box["live"] and box["note"].startswith("This chart could not be drawn: ")
    assert "not an object" in blocks[1]["boxes"][2]["note"]


def test_a_page_whose_chart_library_is_missing_still_shows_every_table(exported, offline_browser, tmp_path):
    # both sources of the library fail: each chart box notes it, the tables stay
    page = exported.read_text(encoding="utf-8")
    page = re.sub(r"if \(typeof echarts === 'undefined'\) \{", "if (false) {", page, count=1)
    path = tmp_path / "no-library.html"
    path.write_text(page, encoding="utf-8")
    offline_browser.get(path.as_uri())
    assert offline_browser.execute_script("return typeof echarts") == "undefined"
    blocks = offline_browser.execute_script(BLOCKS.replace("echarts.getInstanceByDom(box)", "null"))
    assert [b["tables"] for b in blocks] == [tables for tables, _ in EXPECTED]
    notes = [box["note"] for b in blocks for box in b["boxes"]]
    assert len(notes) == 6 and all(n.startswith("This chart could not be drawn: ") for n in notes)
    assert "echarts is not defined" in notes[0]
