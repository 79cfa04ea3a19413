import copy
import shutil
import subprocess

import pytest

from vistrel.render.frontend import js_function as jf

SCI = "option = support_scientific_notation(option=option);"
AXIS = "option = custom_axis_label(option=option);"
SIZE = "option = auto_component_size(option=option);"
SCREEN = "getScreenSize(option=option);"
SCATTER = "option = custom_scatter_size(option=option);option = show_scatter_label(option=option);"
MINMAX = "option = hide_min_max_axis_label(option=option);"
T2 = "option = custom_tooltip(option=option, dimension=2);"
T3 = "option = custom_tooltip(option=option, dimension=3);"


def doc(**kw):
    d = {"auto_size": True, "yAxis": [{"nameGap": 30, "nameLocation": "center"}], "event": None,
         "series": [{"type": "bar"}], "save_img": False, "figsize": {"height": 600, "width": 800}, "toolbox": None}
    d.update(kw)
    return {"options": d}


def doc3d(**kw):
    d = doc(**kw)["options"]
    del d["yAxis"]
    d["yAxis3D"] = [{"nameGap": "auto", "nameLocation": "center"}]
    return {"options": d}


@pytest.mark.parametrize(
    "data, expected",
    [
        (doc(), SCI + T2 + AXIS + SIZE + SCREEN),
        (doc(series=[{"type": "scatter"}]), SCI + T2 + SCATTER + AXIS + SIZE + SCREEN),
        (doc3d(series=[{"type": "scatter3D"}]), T3 + SIZE + MINMAX + SCREEN),
        (doc3d(series=[{"type": "surface"}], auto_size=False), T3 + MINMAX + SCREEN),
        (doc3d(series=[{"type": "scatter"}]), T2 + SCATTER + SIZE + MINMAX + SCREEN),
        (doc(series=[], auto_size=False), SCI + AXIS + SCREEN),
        (doc(yAxis=None), T2 + SIZE + SCREEN),
        (doc(event={"type_": "brushselected"}), SCI + "option = support_brush_event(option=option);" + T2 + AXIS
         + SIZE + SCREEN),
        (doc(event={"type_": "click"}), SCI + "option = support_click_event(option=option);" + T2 + AXIS + SIZE
         + SCREEN),
    ],
)
def test_general_calls(data, expected):
    assert jf.get_general_functions(data) == expected
    assert jf.get_inner_js_functions(copy.deepcopy(data), plugin="P;", port=5001) == "P;" + expected
    assert jf.get_js_functions(copy.deepcopy(data), plugin="Q;", inner_html="", port=5001) == "Q;" + expected


@pytest.mark.parametrize(
    "figsize, size",
    [({"height": 600, "width": 800}, ("600px", "800px")), ({"height": "100%", "width": 300}, ("600px", "800px")),
     ({"height": 400, "width": "500px"}, ("400px", "500px"))],
)
def test_popup_call_sizes(figsize, size):
    data = doc(figsize=figsize, toolbox={"popup": True})
    text = jf.get_js_functions(data, plugin="P;", inner_html="<p>x</p>", port=5002)
    assert text.startswith(f'P;option = support_popup(option=option, height="{size[0]}", width="{size[1]}", '
                           'inner_html=`<p>x<\\/p>`);' + SCI)
    assert data["options"]["port"] == "5002" and data["options"]["figsize"] == figsize


@pytest.mark.parametrize("toolbox", [None, {"popup": False}])
def test_no_popup_call(toolbox):
    assert jf.get_js_functions(doc(toolbox=toolbox), "P;", "<p>", 5001) == "P;" + jf.get_general_functions(doc())


def test_port_is_written_as_text():
    data = doc()
    jf.get_js_functions(data, "", "")
    assert data["options"]["port"] == "5001"
    jf.get_inner_js_functions(data, "", port=5002)
    assert data["options"]["port"] == "5002"


@pytest.mark.parametrize(
    "axes, save, expected",
    [
        ([("auto", "center"), (30, "center"), ("auto", "center")], False,
         'auto_axis_namegap(echarts_instance=myChart, auto_axis_list=[0, 2], axis_type="2d");'),
        ([("auto", "end"), (30, "center")], False, ""),
        ([("auto", "end")], True,
         "myChart.on('finished', function() {save_img(echarts_instance=myChart, option=option)});"),
        ([("auto", "center")], True,
         'auto_axis_namegap(echarts_instance=myChart, auto_axis_list=[0], axis_type="2d");'
         "myChart.on('finished', function() {save_img(echarts_instance=myChart, option=option)});"),
    ],
)
def test_end_calls(axes, save, expected):
    data = doc(yAxis=[{"nameGap": g, "nameLocation": loc} for g, loc in axes], save_img=save)
    assert jf.get_end_functions(data) == expected


def test_end_calls_3d():
    assert jf.get_end_functions(doc3d()) == \
        'auto_axis_namegap(echarts_instance=myChart, auto_axis_list=[0], axis_type="3d");'
    data = doc3d()
    data["options"]["yAxis3D"] = None
    assert jf.get_end_functions(data) == ""


@pytest.mark.parametrize(
    "data, error",
    [({"options": None}, TypeError), (doc(series=None), TypeError), ({"options": {"auto_size": True}}, KeyError),
     (doc(event={"task": "x"}), KeyError)],
)
def test_bad_documents(data, error):
    with pytest.raises(error):
        jf.get_js_functions(data, "", "", 5001)


@pytest.mark.skipif(shutil.which("node") is None, reason="needs node")
def test_popup_literal_keeps_the_page_exactly():
    inner = "<script>var s = `a` + '${b}' + \"\\n\\\\\";</script>\n<!-- c --></style>"
    call = jf.popup("600px", "800px", inner)
    assert "</" not in call and "<!--" not in call
    script = ("function support_popup(option, height, width, inner_html) { process.stdout.write(inner_html); }\n"
              "var option;\n" + call)
    out = subprocess.run(["node", "-e", script], capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    assert out.stdout == inner


def test_call_texts():
    assert jf.save_img() == "myChart.on('finished', function() {save_img(echarts_instance=myChart, option=option)});"
    assert jf.get_size() == "getScreenSize(option=option);"
    assert jf.custom_tooltip(3) == T3
    assert jf.auto_axis_namegap([0, 2], "2d") == \
        'auto_axis_namegap(echarts_instance=myChart, auto_axis_list=[0, 2], axis_type="2d");'
