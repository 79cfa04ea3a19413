"""The in-notebook report of registered results, on a real tracking store:
the widget tree, display names, tables (one, a mapping, odd indexes) and
charts (one document, figure names, groups), also through the suite's
display_test_results."""
import sys
import types
import uuid

import pandas as pd
import pytest

import quorvel.dashboard.report_template as report_template
from quorvel.dashboard.report_template import ReportTemplate
from quorvel.testsuite.local_testsuite import LocalTestSuite
from quorvel.utils.results import ValidationResult

VALUE_STYLE = "padding:0px; font-size:13px; font-family: Consolas,monospace;"


def document(chart_id, **extra):
    doc = {"chart_id": chart_id, "series": [], "grid": {"top": "10%"}}
    doc.update(extra)
    return doc


@pytest.fixture
def drawn(monkeypatch):
    """The documents handed to the chart drawing, in order (nothing is rendered)."""
    documents = []
    monkeypatch.setattr(report_template, "vistrel_plot", lambda options: documents.append(options))
    return documents


@pytest.fixture
def suite(workspace_store):
    suite = LocalTestSuite(name="report-" + uuid.uuid4().hex[:8])
    frame = pd.DataFrame({"score": [0.123456789, 2.0], "label": ["a", "b"]}, index=["x", "y"])
    own_index = pd.DataFrame({"index": [7, 8], "v": [1.0, 2.0]})
    two_level = pd.DataFrame({("m", "auc"): [0.5, 0.75], ("m", "n"): [1, 2]})
    results = {
        "diagnose_accuracy_table": dict(table=frame, options=document("c1")),
        "one-dash": dict(table={"first": frame, "second": own_index}, options=None),
        "two-dash-es": dict(table=two_level, options={"f1": document("c2"),
                                                      "group": {"g1": document("c3"), "g2": document("c4")}}),
        "three-dash-ed-name": dict(table=None, options=document(
            "c5", visualMap={"show": True, "itemHeight": 1}, text="title")),
        "hidden-map": dict(table=None, options=document("c6", visualMap={"show": False, "itemHeight": 3})),
    }
    for name, fields in results.items():
        suite.register(name, ValidationResult(key=name, data="credit_md_" + suite.name, model=["m1", "m2"],
                                              inputs={"dataset": "test"}, value={}, **fields))
    return suite


def blocks(panel):
    frame = panel.children[0].children[0].children[0]
    return frame.children[2].children


def per_entry(panel):
    """The blocks split at their closing dividers."""
    entries, current = [], []
    for block in blocks(panel):
        if type(block).__name__ == "Divider":
            entries.append(current)
            current = []
        else:
            current.append(block)
    assert current == []
    return entries


def tables_of(entry):
    return [row.children[0] for row in entry[4:-1]]


def header_rows(table):
    """The header rows of a table of several column levels: (label, span)
    per cell."""
    head, _ = table.children
    assert head.tag == "thead"
    return [[(cell.children[0], int(cell.attributes.get("colspan", 1))) for cell in row.children]
            for row in head.children]


def body_rows(table):
    return [[cell.children[0] for cell in row.children] for row in table.children[1].children]


@pytest.mark.parametrize("columns, expected", [
    # model over feature and importance: each model's label spans its two columns
    ([("GLM", "Feature"), ("GLM", "Importance"), ("XGB", "Feature"), ("XGB", "Importance")],
     [[("", 1), ("GLM", 2), ("XGB", 2)],
      [("index", 1), ("Feature", 1), ("Importance", 1), ("Feature", 1), ("Importance", 1)]]),
    # a label repeated further on is not merged across a different one
    ([("a", "x"), ("b", "x"), ("a", "y")],
     [[("", 1), ("a", 1), ("b", 1), ("a", 1)], [("index", 1), ("x", 1), ("x", 1), ("y", 1)]]),
    # three levels: a lower label spans only inside its upper one
    ([("m", "p", "1"), ("m", "p", "2"), ("m", "q", "1"), ("n", "q", "1")],
     [[("", 1), ("m", 3), ("n", 1)], [("", 1), ("p", 2), ("q", 1), ("q", 1)],
      [("index", 1), ("1", 1), ("2", 1), ("1", 1), ("1", 1)]]),
])
def test_tables_of_several_column_levels_show_one_header_row_per_level(workspace_store, drawn, columns, expected):
    suite = LocalTestSuite(name="levels-" + uuid.uuid4().hex[:8])
    frame = pd.DataFrame([[0.1234567, 2, 3, 4][:len(columns)], [1.5, 1, 2, 3][:len(columns)]],
                         columns=pd.MultiIndex.from_tuples(columns), index=["r0", "r1"])
    suite.register("levels", ValidationResult(key="levels", data="d", model="m", inputs={}, value={}, table=frame,
                                              options=None))
    table = tables_of(per_entry(ReportTemplate(ts=suite).show_panel(["levels"]))[0])[0]
    assert header_rows(table) == expected
    # no header shows a list of labels
    assert not any("[" in label or "(" in label for row in header_rows(table) for label, _ in row)
    body = body_rows(table)
    assert [row[0] for row in body] == ["r0", "r1"] and all(len(row) == len(columns) + 1 for row in body)
    # numbers are rounded to 6 decimals, as in the one-level tables
    assert body[0][1] == "0.123457" and body[1][1] == "1.5"


def test_charts_made_for_a_panel_element_draw_into_their_own_box(workspace_store, drawn):
    # a chart document that a panel made to draw into one of its elements
    # ("link_id"), which the report has not got
    suite = LocalTestSuite(name="linked-" + uuid.uuid4().hex[:8])
    suite.register("linked", ValidationResult(key="linked", data="d", model="m", inputs={}, value={}, table=None,
                                              options={"a": document("c7", link_id="panel-box"),
                                                       "b": document("c8")}))
    ReportTemplate(ts=suite).show_panel(["linked"])
    assert [(d["chart_id"], d.get("link_id", "absent")) for d in drawn] == [("c7", None), ("c8", "absent")]


def test_frame_and_heights(suite, drawn):
    panel = ReportTemplate(ts=suite, panel_height=600).show_panel([])
    assert panel.style_ == "padding: 0px 20px;margin: 2px;max-height:615px"
    scroll = panel.children[0]
    assert (scroll.tag, scroll.class_, scroll.style_) == ("div", "m-0 p-0", "overflow-y: scroll; padding-left:2px")
    assert scroll.children[0].style_ == "padding-top:0px; padding-bottom:0px; max-height:604px"
    frame = scroll.children[0].children[0]
    heading = frame.children[0].children[0]
    assert heading.tag == "h2" and heading.children == ["testsuite-generated Report: " + suite.name]
    assert frame.children[1].children[0].class_ == "my-4"
    assert blocks(panel) == []
    template = ReportTemplate(ts=suite)
    assert template.whole_panel is None and template.flex_width == "99%"
    built = template.show_panel([])
    assert built is template.whole_panel and built.style_.endswith("max-height:815px")


def test_entries_names_tables_and_charts(suite, drawn):
    names = ["diagnose_accuracy_table", "one-dash", "two-dash-es", "three-dash-ed-name"]
    entries = per_entry(ReportTemplate(ts=suite).show_panel(names))
    shown = [entry[0].children[0].children[0] for entry in entries]
    assert shown == ["diagnose_accuracy_table", "one-dash", "two-dash", "three-dash-ed"]
    labels = [[col.children[0] for col in row.children] for row in entries[0][1:4]]
    assert labels == [["Data:", "credit_md"], ["Model:", "['m1', 'm2']"], ["Inputs:", "{'dataset': 'test'}"]]
    assert all(col.style_ == VALUE_STYLE and col.cols in ("1", "11") for row in entries[0][1:4] for col in row.children)

    first = tables_of(entries[0])
    assert len(first) == 1 and first[0].headers == ["index", "score", "label"]
    assert first[0].desserts == [["x", 0.123457, "a"], ["y", 2.0, "b"]] and first[0].dense
    mapping = tables_of(entries[1])
    assert [t.headers for t in mapping] == [["index", "score", "label"], ["index", "v"]]
    assert mapping[1].desserts == [[7, 1.0], [8, 2.0]]
    assert header_rows(tables_of(entries[2])[0]) == [[("", 1), ("m", 2)], [("index", 1), ("auc", 1), ("n", 1)]]
    assert tables_of(entries[3]) == []

    charts = [len(entry[-1].children) for entry in entries]
    assert charts == [1, 0, 3, 1]
    assert [d["chart_id"] for d in drawn] == ["c1", "c2", "c3", "c4", "c5"]
    assert all(d["figsize"] == {"height": 400, "width": "99%"} and d["style"] == {"overflow": "hidden"}
               for d in drawn)
    column = entries[0][-1].children[0]
    assert (column.class_, column.cols, column.sm) == ("d-flex py-0", "12", "6")
    assert type(column.children[0].children[0]).__name__ == "Output"
    # a shown map with a title: (100 - (10 + 20)) / 100 * 400 - 20
    assert drawn[-1]["visualMap"]["itemHeight"] == pytest.approx(260)


def test_mapping_entries_and_flags(suite, drawn):
    run = suite.list_registered_tests()
    run_id = run[run.Name == "hidden-map"].Id.iloc[0]
    entries = per_entry(ReportTemplate(ts=suite).show_panel([
        {"name": "diagnose_accuracy_table", "display_table": False, "display_plot": False},
        {"name": "hidden-map", "display_table": True, "display_plot": True, "run_id": run_id},
    ]))
    assert len(entries[0]) == 5 and entries[0][-1].children == []
    assert drawn[0]["visualMap"]["itemHeight"] == 3


def test_unknown_entries(suite, drawn):
    template = ReportTemplate(ts=suite)
    with pytest.raises(ValueError, match="^No registered testsuite nothing"):
        template.show_panel(["nothing"])
    with pytest.raises(ValueError, match="^No registered testsuite one-dash"):
        template.show_panel([{"name": "one-dash", "display_table": 1, "display_plot": 1, "run_id": "0" * 32}])
    with pytest.raises(KeyError, match="display_plot"):
        template.show_panel([{"name": "one-dash", "display_table": True}])
    with pytest.raises(TypeError, match="component_list takes a list"):
        template.show_panel("one-dash")
    assert template.whole_panel is None


def test_hosted_notebook_width(suite, drawn, monkeypatch):
    shown = []
    monkeypatch.setitem(sys.modules, "google.colab", types.ModuleType("google.colab"))
    monkeypatch.setattr(report_template, "display", shown.append)
    template = ReportTemplate(ts=suite)
    assert template.flex_width == 500
    assert [(w.tag, w.style_) for w in shown] == [("span", "display: none")]
    template.show_panel(["diagnose_accuracy_table"])
    assert drawn[0]["figsize"] == {"height": 400, "width": 500}


def test_display_test_results_shows_each_name_once(suite, drawn):
    suite.register("one-dash", ValidationResult(key="x", data="d", model="m", inputs={}, value={}, table=None,
                                                options=None))
    panel = suite.display_test_results(suite.name)
    shown = [entry[0].children[0].children[0] for entry in per_entry(panel)]
    display = {"diagnose_accuracy_table": "diagnose_accuracy_table", "one-dash": "one-dash",
               "two-dash-es": "two-dash", "three-dash-ed-name": "three-dash-ed", "hidden-map": "hidden-map"}
    assert shown == [display[name] for name in pd.unique(suite.list_registered_tests().Name)]
    assert sorted(shown) == sorted(display.values())
    subset = suite.display_test_results(suite.name, test_list=["one-dash"])
    assert len(per_entry(subset)) == 1
