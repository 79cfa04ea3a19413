import json
import sys
import time
import types
import urllib.error
import urllib.request

import pytest


@pytest.fixture(scope="session")
def chart_server():
    """The local chart server of this test process, started the way a chart
    display starts it; waits until it answers."""
    from vistrel.render.renderer import connect_server

    server = connect_server()
    deadline = time.monotonic() + 10
    while True:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{server.port}/", timeout=2):
                break
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)
    return server


class Client:
    """Sends requests to the chart server on 127.0.0.1 only."""

    def __init__(self, server):
        self.server = server
        self.base = f"http://127.0.0.1:{server.port}"

    def request(self, method, path, body=None, key=True, headers=None, raw=None):
        all_headers = dict(headers or {})
        data = raw
        if body is not None:
            data = json.dumps(body).encode()
            all_headers["Content-Type"] = "application/json"
        if key is True:
            all_headers["X-Vistrel-Key"] = self.server.server_key
        elif key:
            all_headers["X-Vistrel-Key"] = key
        req = urllib.request.Request(self.base + path, data=data, headers=all_headers, method=method)
        try:
            with urllib.request.urlopen(req, timeout=10) as answer:
                return answer.status, answer.headers, answer.read()
        except urllib.error.HTTPError as error:
            return error.code, error.headers, error.read()

    def post(self, path, body, key=True):
        status, _, content = self.request("POST", path, body, key=key)
        return status, content

    def post_json(self, path, body, key=True):
        status, content = self.post(path, body, key=key)
        return status, json.loads(content) if content.startswith((b"{", b"[")) else content


@pytest.fixture(scope="session")
def client(chart_server):
    return Client(chart_server)


# The headless-Chromium `browser` and the `wait_for` poller live in tests/python/conftest.py.


@pytest.fixture
def tooltip_setter(monkeypatch):
    """The figure's tooltip setter function, which a series' property asks
    for: the real one when the setter module exists, else a stand-in that
    keeps the settings in a real Tooltip component."""
    try:
        import vistrel.plot.src.func  # noqa: F401
        return
    except ImportError:
        pass
    from vistrel.plot.src.component import Tooltip

    def tooltip_(ax, type=None, **settings):
        kept = {k: v for k, v in settings.items() if v is not None}
        if type is not None:
            kept["axisPointer"] = {"type": type}
        ax.tooltip = Tooltip(**kept)

    func = types.ModuleType("vistrel.plot.src.func")
    func.tooltip_ = tooltip_
    monkeypatch.setitem(sys.modules, "vistrel.plot.src.func", func)


@pytest.fixture
def bar_figure(tooltip_setter):
    """A Figure made from one bar series: its axes, toolbox, grid and tooltip
    come from the figure's own initialization."""
    from vistrel.plot.container import Figure
    from vistrel.plot.src.series.barseries import BarSeries

    def make(values=(12, 30, 7, 22), names=("north", "south", "east", "west"), **figure):
        rows = [[n, v] for n, v in zip(names, values)]
        series = BarSeries(data=rows, x_value=list(names), name_="sales", color="#3b6fd4", animation=False)
        return Figure(series=[series], **figure)

    return make


@pytest.fixture
def scatter3d_figure(tooltip_setter):
    """A Figure3D of one 3-D scatter series."""
    from vistrel.plot.container import Figure3D
    from vistrel.plot.src.component import Axis, Grid3D, Toolbox
    from vistrel.plot.src.series.scatter3dseries import Scatter3DSeries

    def make():
        points = [{"value": [x, (x * 7) % 10, (x * 3) % 10]} for x in range(10)]
        series = Scatter3DSeries(data=points, name_="points", symbolSize=18, itemStyle={"color": "#d43b3b"},
                                 animation=False)
        axes = {name: [Axis(type_="value", min_=0, max_=10, dimension="3d")] for name in ("xAxis", "yAxis", "zAxis")}
        return Figure3D(series=[series], toolbox=Toolbox(show=True, popup=True), grid=Grid3D(), **axes)

    return make
