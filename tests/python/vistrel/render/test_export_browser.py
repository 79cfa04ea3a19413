"""Export and display in a real headless Chromium: PNG images of drawn
charts, a saved HTML page that works offline, the iframes of
ValidationResult.plot, and the failures a PNG export reports."""
import copy
import os
import re
import shutil
import stat
import time

import numpy as np
import pytest

from vistrel.render import utils as u

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"

pytestmark = pytest.mark.skipif(
    not (os.path.exists(CHROMIUM) and os.path.exists(CHROMEDRIVER)), reason="needs Debian's chromium and chromedriver"
)


@pytest.fixture
def export(monkeypatch, tmp_path, chart_server):
    """PNG exports with Debian's Chromium and chromedriver, run from an
    empty working directory; nothing may be downloaded."""
    monkeypatch.setitem(u.browser_paths, "chrome", CHROMIUM)
    monkeypatch.setenv("SE_OFFLINE", "true")

    def no_download(*args, **kwargs):
        raise AssertionError("the export tried to download a driver")

    monkeypatch.setattr(u, "browser_list", [(key, no_download, options, service)
                                            for key, _, options, service in u.browser_list])
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    return work


def pixels(path):
    import matplotlib.image

    image = matplotlib.image.imread(str(path))
    assert image.ndim == 3 and image.shape[0] > 100 and image.shape[1] > 100
    return image[..., :3]


def share_near(image, rgb, tolerance=0.08):
    """The share of pixels within `tolerance` of the colour `rgb` (0-255)."""
    target = np.array(rgb) / 255
    return float(np.mean(np.all(np.abs(image - target) < tolerance, axis=-1)))


def test_png_of_a_bar_chart(export, bar_figure):
    doc = bar_figure().render()
    before = copy.deepcopy(doc)
    assert u.vistrel_save(doc, "bars", "png") is None
    image = pixels(export / "bars.png")
    assert share_near(image, (0x3B, 0x6F, 0xD4)) > 0.02  # the bars
    assert share_near(image, (255, 255, 255)) > 0.5  # the background
    assert doc == before
    assert os.listdir(export) == ["bars.png"]  # the temporary page is gone


def test_png_of_a_3d_scatter(export, scatter3d_figure):
    fig = scatter3d_figure()
    fig.save(file_name=str(export / "points"))
    image = pixels(export / "points.png")
    reddish = (image[..., 0] > image[..., 1] + 0.2) & (image[..., 0] > image[..., 2] + 0.2)
    assert float(np.mean(reddish)) > 0.002  # the points
    assert float(np.mean(np.any(image < 0.9, axis=-1))) > 0.01  # axes and grid


def test_the_image_is_of_the_document_at_the_call(export, bar_figure, monkeypatch):
    doc = bar_figure().render()
    # the export copies the document first: a change made while the browser
    # draws cannot reach the image
    original = u.vistrel_plot

    def plot(options, *args, **kwargs):
        doc["series"][0]["itemStyle"] = {"color": "#00ff00"}
        return original(options, *args, **kwargs)

    monkeypatch.setattr(u, "vistrel_plot", plot)
    u.vistrel_save(doc, "copy")
    image = pixels(export / "copy.png")
    assert share_near(image, (0x3B, 0x6F, 0xD4)) > 0.02 and share_near(image, (0, 255, 0)) == 0


def test_saved_html_works_offline(browser, wait_for, chart_server, bar_figure, tmp_path, monkeypatch):
    from vistrel.render.frontend import html_template

    monkeypatch.setattr(html_template, "network_available", False)
    title = 'line\none "quoted" back\\slash </script>'
    doc = bar_figure().render()
    doc["title"] = {"text": title}
    u.vistrel_save(doc, str(tmp_path / "page"), "html")
    page = (tmp_path / "page.html").read_text(encoding="utf-8")
    # the chart libraries are inline
    assert re.search(r'<script[^>]* src=', page.split('\noption = ')[0]) is None
    browser.get((tmp_path / "page.html").as_uri())
    wait_for(browser, "return typeof myChart === 'object' && myChart.getOption() && "
                      "myChart.getOption().series[0].data.length === 4")
    assert browser.execute_script("return myChart.getOption().title[0].text") == title
    assert browser.execute_script("return myChart.getOption().xAxis[0].data") == ["north", "south", "east", "west"]

    # the pop-up page loads the chart libraries from the local chart server
    # and holds the same option text
    browser.execute_script("myChart.getOption().toolbox[0].feature.myPopup.onclick()")
    from selenium.webdriver.common.by import By

    browser.switch_to.frame(browser.find_element(By.CSS_SELECTOR, ".vistrel-popup iframe"))
    try:
        wait_for(browser, "return typeof myChart === 'object' && myChart.getOption() && "
                          "myChart.getOption().series[0].data.length === 4")
        assert browser.execute_script("return myChart.getOption().title[0].text") == title
        sources = browser.execute_script(
            "return Array.prototype.map.call(document.querySelectorAll('script[src]'), function (s) { return s.src; })")
    finally:
        browser.switch_to.default_content()
    assert all(s.startswith(f"http://127.0.0.1:{chart_server.port}/resources/") for s in sources) and len(sources) == 4


def test_result_plot_iframes_hold_working_pages(browser, wait_for, chart_server, bar_figure, tmp_path, monkeypatch):
    from selenium.webdriver.common.by import By

    from quorvel.utils.results import ValidationResult
    from vistrel.render.frontend import html_template

    monkeypatch.setattr(html_template, "network_available", False)
    first = bar_figure().render()
    second = bar_figure(values=(1, 2, 3), names=("x", "y", "z")).render()
    result = ValidationResult("k", options={"first": first, "group": {"second": second}})
    out = result.plot(figsize=(5, 3))
    (tmp_path / "result.html").write_text("<html><body>" + out.data + "</body></html>", encoding="utf-8")
    browser.get((tmp_path / "result.html").as_uri())
    frames = browser.find_elements(By.TAG_NAME, "iframe")
    assert len(frames) == 2
    seen = []
    for frame in frames:
        browser.switch_to.frame(frame)
        try:
            wait_for(browser, "return typeof myChart === 'object' && myChart.getOption() && "
                              "myChart.getOption().series.length === 1")
            seen.append(browser.execute_script("return [myChart.getOption().xAxis[0].data, "
                                               "myChart.getWidth(), myChart.getHeight()]"))
        finally:
            browser.switch_to.default_content()
    assert seen == [[["north", "south", "east", "west"], 500, 300], [["x", "y", "z"], 500, 300]]


class TestFailures:
    def test_no_browser(self, chart_server, monkeypatch, tmp_path):
        tried = []

        class Service:
            def __init__(self, *args, **kwargs):
                tried.append((args, kwargs))
                raise OSError("no such driver")

        class Manager:
            def install(self):
                tried.append("download")
                raise ConnectionError("offline")

        class Options:
            def add_argument(self, argument):
                pass

        monkeypatch.setattr(u, "browser_list", [("chrome", Manager, Options, Service)])
        monkeypatch.chdir(tmp_path)
        with pytest.raises(RuntimeError) as info:
            u.vistrel_save({"chart_id": "c"}, "x")
        assert str(info.value) == ("No supported browser found. Please install at least one of the following: "
                                   "Chrome, Firefox, Edge, Safari.")
        assert any("no such driver" in note for note in info.value.__notes__)
        assert tried[0] == ((), {"executable_path": shutil.which("chromedriver")}) and tried[1] == "download"
        assert list(tmp_path.iterdir()) == []

    def test_a_chart_that_never_finishes(self, export, monkeypatch, chart_server, bar_figure):
        from vistrel.render import renderer

        # page scripts that fail before the chart is drawn
        monkeypatch.setattr(renderer, "load_js", lambda inner_html=False: "throw new Error('broken page');")
        monkeypatch.setattr(u, "export_timeout", 3)
        with pytest.raises(TimeoutError, match="did not send its image"):
            u.vistrel_save(bar_figure().render(), "never")
        assert os.listdir(export) == []
        assert "never.png" not in chart_server.image_targets

    def test_a_missing_folder(self, export):
        with pytest.raises(FileNotFoundError, match="does not exist"):
            u.vistrel_save({"chart_id": "c"}, "a/b/c")
        assert os.listdir(export) == []

    def test_a_refused_write_raises_at_once(self, export, bar_figure, monkeypatch):
        # a FIFO at the target: the server refuses it without opening it, and
        # the export raises as soon as the page has posted its image
        os.mkfifo(export / "planted.png")
        monkeypatch.setattr(u, "export_timeout", 30)
        started = time.monotonic()
        with pytest.raises(OSError, match="could not be written.*already exists as a FIFO"):
            u.vistrel_save(bar_figure().render(), "planted")
        assert time.monotonic() - started < 15
        assert os.listdir(export) == ["planted.png"]
        assert stat.S_ISFIFO(os.lstat(export / "planted.png").st_mode)

    def test_a_second_export_replaces_the_first(self, export, bar_figure):
        u.vistrel_save(bar_figure().render(), "again")
        first = os.stat(export / "again.png").st_ino
        u.vistrel_save(bar_figure(values=(1, 2, 3, 4)).render(), "again")
        assert os.stat(export / "again.png").st_ino != first
        assert share_near(pixels(export / "again.png"), (0x3B, 0x6F, 0xD4)) > 0.01
        assert os.listdir(export) == ["again.png"]


class FakeDriver:
    def __init__(self, service=None, options=None):
        self.service, self.options = service, options


class FakeService:
    def __init__(self, *args, **kwargs):
        self.args, self.kwargs = args, kwargs
        if kwargs.get("executable_path") == "/bad/chromedriver":
            raise OSError("bad driver")


class FakeOptions:
    def __init__(self):
        self.arguments = []
        self.binary_location = None

    def add_argument(self, argument):
        self.arguments.append(argument)


class FakeManager:
    def install(self):
        return "/downloaded/chromedriver"


@pytest.mark.parametrize("uid, driver", [(0, "/usr/bin/chromedriver"), (1000, "/bad/chromedriver"), (1000, None)])
def test_browser_start(monkeypatch, uid, driver):
    import selenium.webdriver

    monkeypatch.setattr(selenium.webdriver, "Chrome", FakeDriver)
    monkeypatch.setattr(os, "geteuid", lambda: uid)
    monkeypatch.setattr(u, "browser_list", [("chrome", FakeManager, FakeOptions, FakeService)])
    monkeypatch.setitem(u.browser_paths, "chrome", "/opt/browser/chrome")
    monkeypatch.setattr(shutil, "which", lambda name: driver if name == "chromedriver" else None)
    started = u.get_available_browser()
    flags = ["--headless", "--disable-dev-shm-usage", "--disable-gpu"]
    assert started.options.arguments == (flags + ["--no-sandbox"] if uid == 0 else flags)
    assert started.options.binary_location == "/opt/browser/chrome"
    if driver == "/usr/bin/chromedriver":
        assert started.service.kwargs == {"executable_path": driver}
    else:
        assert started.service.args == ("/downloaded/chromedriver",)
