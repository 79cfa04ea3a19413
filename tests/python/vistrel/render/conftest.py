import json
import time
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
