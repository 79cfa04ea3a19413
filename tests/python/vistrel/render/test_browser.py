"""A chart page made by the templates, in a real headless browser, talking to
the local chart server of this test process."""
import copy
import json
import os
import time

import pytest

PLUGIN_FUNCTIONS = ["support_scientific_notation", "custom_axis_label", "hide_min_max_axis_label", "custom_tooltip",
                    "custom_scatter_size", "show_scatter_label", "auto_component_size", "support_click_event",
                    "support_brush_event", "getScreenSize", "support_popup", "auto_axis_namegap", "save_img"]


def read(*parts):
    import vistrel.render

    with open(os.path.join(os.path.dirname(vistrel.render.__file__), "frontend", "dist", *parts), encoding="utf-8") as f:
        return f.read()


def build_page(port):
    """The standalone page of a bar chart with a click event and a pop-up
    tool, assembled the way the renderer assembles it."""
    from vistrel.render.frontend import html_template, js_function

    doc = {
        # the builder's colour on every bar, the last one highlighted apart
        "series": [{"type": "bar", "name": "counts",
                    "data": [{"value": 10, "itemStyle": {"color": "#1f77b4"}},
                             {"value": 20, "itemStyle": {"color": "#1f77b4"}},
                             {"value": 30, "itemStyle": {"color": "#ff7f0e"}}]}],
        "xAxis": [{"type": "category", "data": ["a", "b", "c"]}],
        "yAxis": [{"type": "value", "nameGap": "auto", "nameLocation": "center", "name": "count"}],
        "tooltip": {"show": True, "custom_tooltip": True},
        "toolbox": {"show": True, "popup": True},
        "event": {"type_": "click", "event_id": "browser-event", "link_id": "linked"},
        "auto_size": True, "save_img": False, "animation": False,
        "figsize": {"height": 400, "width": 600},
        "title": {"text": "</script><b>not markup</b>"},
    }
    data = {"options": copy.deepcopy(doc)}
    plugin = read("js", "utils.js") + read("js", "echarts_general_plugin.js")
    end = js_function.get_end_functions(data=data)
    inner_js = js_function.get_inner_js_functions(data=data, plugin=plugin + read("js", "echarts_inner_plugin.js"),
                                                  port=port)
    inner = html_template.escaped_html_template(new_div_id="popup-chart", option=json.dumps(data["options"]),
                                                js_functions=inner_js, css=read("css", "inner_html.css"), port=port)
    js = js_function.get_js_functions(data=data, plugin=plugin + read("js", "echarts_plugin.js"), inner_html=inner,
                                      port=port)
    page = html_template.html_template(new_div_id="main-chart", html_id=None, height=400, width=600,
                                       overflow="auto", option=json.dumps(data["options"]), js_functions=js,
                                       end_functions=end)
    return page + '<div id="linked"></div>\n'


def build_probe():
    """The screen-size probe's page as the renderer makes it: the empty
    figure of no size that render_init shows, returned as text."""
    from vistrel.plot.container import Figure

    return Figure(figsize=(0, 0)).show(return_html=True, silent=True)


def test_chart_page_in_a_browser(browser, wait_for, chart_server, tmp_path, monkeypatch):
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By

    from vistrel.render.frontend import html_template
    from vistrel.render.local_server.local_storage import LocalStorage
    from vistrel.render.local_server.utils import add_share_data, get_resource

    monkeypatch.setattr(html_template, "network_available", False)
    calls = []

    def on_click(page_input, record):
        calls.append(page_input)
        return ("<p id='answer'>selected: %s</p>"
                "<script>document.getElementById('answer').dataset.ran = 'yes';</script>" % page_input["selected"])

    add_share_data("browser-event", {"func": on_click, "link_id": "linked"})
    LocalStorage.resources.pop("screen_size", None)
    page = tmp_path / "chart.html"
    page.write_text(build_page(chart_server.port), encoding="utf-8")
    browser.get(page.as_uri())

    # the chart library is there and the chart is drawn; the plugin functions
    # ran (the tooltip and axis formatters are set) inside the page's own
    # drawing function, so no chart of a notebook page sees another's
    wait_for(browser, "return typeof echarts === 'object' && typeof myChart === 'object' && "
                      "myChart.getOption() && myChart.getOption().series.length === 1")
    kinds = browser.execute_script("return arguments[0].map(function (n) { return typeof window[n]; })",
                                   PLUGIN_FUNCTIONS)
    assert kinds == ["undefined"] * len(PLUGIN_FUNCTIONS)
    assert browser.execute_script("var o = myChart.getOption(); return [typeof o.tooltip[0].formatter, "
                                  "typeof o.yAxis[0].axisLabel.formatter]") == ["function", "function"]
    assert browser.execute_script("return myChart.getOption().title[0].text") == "</script><b>not markup</b>"
    assert browser.execute_script("return document.querySelectorAll('b').length") == 0

    # a click on the bar "b" reaches the callback, and its HTML comes back
    x, y = browser.execute_script("return myChart.convertToPixel({seriesIndex: 0}, ['b', 5])")
    chart = browser.find_element(By.ID, "main-chart")
    ActionChains(browser).move_to_element_with_offset(
        chart, int(x - chart.size["width"] / 2), int(y - chart.size["height"] / 2)).click().perform()
    wait_for(browser, "var a = document.getElementById('answer'); return a && a.dataset.ran === 'yes'")
    assert browser.find_element(By.ID, "answer").text == "selected: b"
    assert calls == [{"selected": "b"}]
    assert get_resource("browser-event")["selected"] == "b"
    # the highlight moved to the clicked bar, the others keep the plain colour
    assert browser.execute_script("return myChart.getOption().series[0].data.map(d => d.itemStyle.color)") == [
        "#1f77b4", "#ff7f0e", "#1f77b4"]

    # a page with a chart reports no screen size: a chart kept in a saved
    # notebook never calls a server that may be gone
    with pytest.raises(AttributeError):
        get_resource("screen_size")

    # the pop-up tool opens the pop-up page, which loads the chart libraries
    # from the local chart server
    browser.execute_script("myChart.getOption().toolbox[0].feature.myPopup.onclick()")
    frame = browser.find_element(By.CSS_SELECTOR, ".vistrel-popup iframe")
    browser.switch_to.frame(frame)
    try:
        wait_for(browser, "return typeof echarts === 'object' && typeof myChart === 'object' && "
                          "myChart.getOption() && myChart.getOption().series[0].data.length === 3")
        sources = browser.execute_script(
            "return Array.prototype.map.call(document.querySelectorAll('script[src]'), function (s) { return s.src; })")
    finally:
        browser.switch_to.default_content()
    assert sources == [f"http://127.0.0.1:{chart_server.port}{route}" for route in
                       ["/resources/echarts_js", "/resources/echarts_gl_js", "/resources/dat_js",
                        "/resources/echarts_wc_js"]]

    # the probe, a page that draws no chart, reports the screen size
    probe = tmp_path / "probe.html"
    probe.write_text(build_probe(), encoding="utf-8")
    browser.get(probe.as_uri())
    deadline = time.monotonic() + 10
    while True:
        try:
            size = get_resource("screen_size")
            break
        except AttributeError:
            assert time.monotonic() < deadline, "no screen size arrived"
            time.sleep(0.1)
    assert size == {"height": browser.execute_script("return window.screen.height"),
                    "width": browser.execute_script("return window.screen.width")}
    # and carries no chart library, inlined or loaded
    assert browser.execute_script("return document.querySelectorAll('script[src]').length") == 0
    assert browser.execute_script("return typeof echarts") == "undefined"
