"""A narrow chart, saved as a standalone page and drawn by headless
Chromium: its plot keeps clear of its legend, visual map and x axis name,
measured with the chart library's public calls and the page's own text
metrics."""
import numpy as np
import pytest

import vistrel
from vistrel.render import utils as u


@pytest.fixture
def offline(monkeypatch, chart_server):
    from vistrel.render.frontend import html_template

    monkeypatch.setattr(html_template, "network_available", False)


def draw(browser, wait_for, tmp_path, figure):
    u.vistrel_save(figure.render(), str(tmp_path / "page"), "html")
    browser.get((tmp_path / "page.html").as_uri())
    wait_for(browser, "return typeof myChart === 'object' && myChart.getOption() && "
                      "myChart.getOption().series.length > 0")
    browser.execute_script("return new Promise(function (done) { setTimeout(done, 300); })")


# The left edge of the chart's right-hand legend or visual map, in pixels
# from the chart's left, from the width of its texts drawn in its own font.
RIGHT_BOX_LEFT = """
const chart = window.myChart, option = chart.getOption();
const texts = arguments[0], kind = arguments[1], box = option[kind][0];
const style = box.textStyle || {};
const span = document.createElement('span');
span.style.font = (style.fontSize || 12) + 'px sans-serif';
span.style.whiteSpace = 'pre';
document.body.appendChild(span);
const widest = Math.max(...texts.map(t => { span.textContent = t; return span.getBoundingClientRect().width; }));
const right = parseFloat(box.right) / 100 * chart.getWidth();
const icon = kind === 'legend' ? (box.itemWidth || 25) + 5 : (box.itemWidth || 20);
return [chart.getWidth() - right - 10 - icon - widest, widest];
"""

INSIDE_PLOT = "return window.myChart.containPixel({gridIndex: 0}, [arguments[0], window.myChart.getHeight() / 2]);"

# The plot's right edge, in pixels from the chart's left, at half its height.
PLOT_RIGHT = """
const chart = window.myChart;
for (let x = chart.getWidth() - 1; x > 0; x--)
    if (chart.containPixel({gridIndex: 0}, [x, chart.getHeight() / 2])) return x;
return 0;
"""

def test_a_narrow_chart_keeps_its_plot_clear_of_its_legend_and_axis_name(browser, wait_for, offline, tmp_path):
    names = ["a rather long series name", "another one"]
    figure = vistrel.barplot(["p", "q", "p", "q"], [1, 2, 3, 4], label=[names[0]] * 2 + [names[1]] * 2)
    figure.set_legend(loc="outer top right")
    figure.set_xaxis(axis_name="Level of Perturbation")
    figure.set_yaxis(axis_name="Prediction Values")
    figure.set_figsize((3, 3))  # hundreds of pixels
    draw(browser, wait_for, tmp_path, figure)
    legend_left, _ = browser.execute_script(RIGHT_BOX_LEFT, names, "legend")
    assert legend_left > 40  # the legend leaves room for a plot
    assert not browser.execute_script(INSIDE_PLOT, legend_left)
    # the x axis's name ends above the chart's bottom edge: the axis line
    # (the value 0 of the y axis) plus the name's gap and its font size
    axis_line, gap, size, height = browser.execute_script(
        "const c = window.myChart, x = c.getOption().xAxis[0];"
        "return [c.convertToPixel({yAxisIndex: 0}, 0), x.nameGap, (x.nameTextStyle || {}).fontSize || 12,"
        " c.getHeight()];")
    assert axis_line + gap + size <= height
    # and the y axis's name, its gap set from its widest label, starts right
    # of the chart's left edge
    plot_left, gap, size = browser.execute_script(
        "const c = window.myChart, y = c.getOption().yAxis[0];"
        "let x = 0; while (x < c.getWidth() && !c.containPixel({gridIndex: 0}, [x, c.getHeight() / 2])) x++;"
        "return [x, y.nameGap, (y.nameTextStyle || {}).fontSize || 12];")
    assert isinstance(gap, (int, float)) and plot_left - gap - size >= 0


def test_a_narrow_heatmap_keeps_its_plot_clear_of_its_visual_map(browser, wait_for, offline, tmp_path):
    figure = vistrel.heatmap(np.array([[1.0, -0.25], [-0.25, 1.0]]), row_names=["a", "b"], col_names=["a", "b"])
    figure.set_figsize((3, 3))  # hundreds of pixels
    draw(browser, wait_for, tmp_path, figure)
    texts = browser.execute_script("const m = window.myChart.getOption().visualMap[0];"
                                   "return [m.min, m.max].map(v => v.toFixed(m.precision));")
    # a calculable map's end labels sit beside its handles, left of its bar
    right, bar, widest = browser.execute_script(
        "const c = window.myChart, m = c.getOption().visualMap[0], span = document.createElement('span');"
        "span.style.font = (m.textStyle.fontSize || 12) + 'px sans-serif'; document.body.appendChild(span);"
        "const widest = Math.max(...arguments[0].map(t => { span.textContent = t;"
        " return span.getBoundingClientRect().width; }));"
        "return [parseFloat(m.right) / 100 * c.getWidth(), m.itemWidth || 20, widest];", texts)
    labels_left = 300 - right - bar - widest - 5
    assert 40 < browser.execute_script(PLOT_RIGHT) <= labels_left


def test_a_drawn_chart_follows_its_box_and_so_does_one_drawn_again_into_it(browser, wait_for, offline, tmp_path):
    figure = vistrel.barplot(["p", "q"], [1, 2])
    figure.set_figsize((3, 3))
    draw(browser, wait_for, tmp_path, figure)
    # the box grows: the chart takes its width, and gets its toolbox's own
    # icon size back past 420 pixels
    browser.execute_script("window.myChart.getDom().style.width = '600px';")
    wait_for(browser, "return window.myChart.getWidth() === 600 && "
                      "window.myChart.getOption().toolbox[0].itemSize === 15;", timeout=10)
    # a chart drawn again into the same element (as a chart event's answer
    # is) is the one that follows the box from then on
    browser.execute_script(
        "const box = window.myChart.getDom(), option = window.myChart.getOption();"
        "box.removeAttribute('_echarts_instance_'); box.innerHTML = '';"
        "const again = echarts.init(box); again.setOption(option); vistrel_fit_chart(again, option);"
        "window.again = again; box.style.width = '350px';")
    wait_for(browser, "return window.again.getWidth() === 350 && "
                      "window.again.getOption().toolbox[0].itemSize === 11;", timeout=10)
