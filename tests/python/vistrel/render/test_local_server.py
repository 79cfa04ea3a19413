import base64
import os
import socket
import threading

import pytest

from vistrel.render.local_server.base import LocalServer
from vistrel.render.local_server.utils import add_share_data, get_resource

import vistrel.render

JS_DIR = os.path.join(os.path.dirname(vistrel.render.__file__), "frontend", "dist", "js")
NO_PORT = "Not able to run local server this time. Please try again later."


def test_connect_gives_one_running_server(chart_server):
    from vistrel.render import renderer

    again = renderer.connect_server()
    assert again is chart_server is LocalServer()
    assert again.port == chart_server.port == renderer.port
    assert again.t is chart_server.t and chart_server.t.daemon
    assert sum(t.name == "vistrel-chart-server" for t in threading.enumerate()) == 1
    assert chart_server.started is True


def test_listens_on_loopback_only(chart_server):
    port_hex = f"{chart_server.port:04X}"
    listening = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                local, state = line.split()[1], line.split()[3]
                if state == "0A" and local.endswith(":" + port_hex):
                    listening.append(local)
    assert listening == ["0100007F:" + port_hex]


def test_liveness(client):
    status, headers, content = client.request("GET", "/", key=False)
    assert (status, content) == (200, b'{"id":"test"}')


@pytest.mark.parametrize(
    "route, name",
    [
        ("/resources/echarts_js", "echarts.min.js"),
        ("/resources/echarts_gl_js", "echarts-gl.min.js"),
        ("/resources/dat_js", "dat.gui.min.js"),
        ("/resources/echarts_wc_js", "echarts-wordcloud.min.js"),
    ],
)
def test_script_routes_answer_the_files_unchanged(client, route, name):
    status, headers, content = client.request("GET", route, key=False)
    with open(os.path.join(JS_DIR, name), "rb") as f:
        expected = f.read()
    assert status == 200
    assert content == expected
    assert headers["content-type"].startswith("text/javascript")


@pytest.mark.parametrize("body", [{}, [1, 2], "text"])
def test_test_route(client, body):
    assert client.post_json("/function/test", body, key=False) == (200, {"test": "success"})


def test_test_route_requires_a_body(client):
    status, _, _ = client.request("POST", "/function/test", key=False)
    assert status == 422


@pytest.mark.parametrize(
    "route",
    ["/function/js_call_python_function", "/function/js_result_save", "/function/js_image_save"],
)
@pytest.mark.parametrize("key", [False, "wrong", ""])
def test_calls_back_need_the_server_key(client, route, key, tmp_path):
    target = str(tmp_path / "refused.png")
    LocalServer().add_image_target(target)
    calls = []
    add_share_data("keyed", {"func": lambda i, r: calls.append(i) or "x", "link_id": "L"})
    body = {"event_id": "keyed", "js_func_input": {"selected": 1}, "figname": target,
            "base64_str": "data:image/png;base64,AAAA"}
    status, content = client.post(route, body, key=key)
    assert status == 403
    assert calls == [] and not os.path.exists(target)
    assert get_resource("keyed") == {"func": get_resource("keyed")["func"], "link_id": "L"}


def test_a_request_from_any_origin_is_accepted_without_credentials(client):
    status, headers, _ = client.request("GET", "/", key=False, headers={"Origin": "http://pages.example"})
    assert status == 200
    assert headers["access-control-allow-origin"] == "*"
    assert "access-control-allow-credentials" not in headers
    status, headers, _ = client.request(
        "OPTIONS", "/function/js_result_save", key=False,
        headers={"Origin": "null", "Access-Control-Request-Method": "POST",
                 "Access-Control-Request-Headers": "content-type, x-vistrel-key"})
    assert status == 200
    assert "x-vistrel-key" in headers["access-control-allow-headers"].lower()


class TestEventCall:
    def test_runs_the_callback_with_the_merged_record(self, client):
        seen = []

        def callback(page_input, record):
            seen.append((dict(page_input), dict(record)))
            return "<p>%s</p>" % page_input["selected"]

        add_share_data("E1", {"extra": 7, "func": callback, "link_id": "L1"})
        status, answer = client.post_json("/function/js_call_python_function",
                                          {"event_id": "E1", "js_func_input": {"selected": "S"}})
        assert (status, answer) == (200, {"link_id": "L1", "html": "<p>S</p>"})
        assert seen == [({"selected": "S"}, {"extra": 7, "func": callback, "link_id": "L1", "selected": "S"})]
        client.post_json("/function/js_call_python_function", {"event_id": "E1", "js_func_input": {"selected": "T"}})
        assert get_resource("E1")["selected"] == "T"

    def test_the_callback_runs_on_the_server_thread(self, client, chart_server):
        threads = []
        add_share_data("E2", {"func": lambda i, r: threads.append(threading.current_thread()) or "", "link_id": "x"})
        client.post_json("/function/js_call_python_function", {"event_id": "E2", "js_func_input": {}})
        assert threads == [chart_server.t]

    def test_input_link_id_decides_the_answer(self, client):
        add_share_data("E3", {"func": lambda i, r: "h", "link_id": "mine"})
        status, answer = client.post_json("/function/js_call_python_function",
                                          {"event_id": "E3", "js_func_input": {"link_id": "other"}})
        assert answer == {"link_id": "other", "html": "h"}

    @pytest.mark.parametrize(
        "record, body",
        [
            (None, {"event_id": "never-stored", "js_func_input": {"selected": 1}}),
            ({"height": 1}, {"event_id": "E4", "js_func_input": {"selected": 1}}),
            ({"func": lambda i, r: 1 / 0, "link_id": "x"}, {"event_id": "E4", "js_func_input": {"selected": 1}}),
            ({"func": lambda i, r: "", "link_id": "x"}, {"event_id": "E4", "js_func_input": [1, 2]}),
            ({"func": lambda i, r: "", "link_id": "x"}, {"event_id": "E4"}),
            ({"func": lambda i, r: "", "link_id": "x"}, ["not", "a", "mapping"]),
        ],
        ids=["no-record", "no-func", "callback-raises", "input-not-mapping", "missing-member", "body-not-mapping"],
    )
    def test_failures_answer_500_without_a_traceback(self, client, record, body):
        if record is not None:
            add_share_data("E4", record)
        status, content = client.post("/function/js_call_python_function", body)
        assert status == 500
        assert b"Traceback" not in content and b"File " not in content

    def test_merge_stays_when_the_record_has_no_callback(self, client):
        add_share_data("E5", {"height": 1})
        status, _ = client.post("/function/js_call_python_function", {"event_id": "E5", "js_func_input": {"s": 2}})
        assert status == 500
        assert get_resource("E5") == {"height": 1, "s": 2}


class TestResultSave:
    def test_new_record_then_merge(self, client):
        assert client.post_json("/function/js_result_save",
                                {"event_id": "R1", "js_func_input": {"height": 3, "width": 4}}) == \
            (200, {"info": "success"})
        client.post_json("/function/js_result_save", {"event_id": "R1", "js_func_input": {"width": 5}})
        assert get_resource("R1") == {"height": 3, "width": 5}

    def test_a_list_replaces_a_mapping_and_back(self, client):
        client.post_json("/function/js_result_save", {"event_id": "R2", "js_func_input": {"a": 1}})
        client.post_json("/function/js_result_save", {"event_id": "R2", "js_func_input": [1, 2]})
        assert get_resource("R2") == [1, 2]
        client.post_json("/function/js_result_save", {"event_id": "R2", "js_func_input": {"b": 2}})
        assert get_resource("R2") == {"b": 2}


PNG = bytes.fromhex("89504e470d0a1a0a0000000d49484452")


class TestImageSave:
    def post_image(self, client, figname, url):
        return client.post_json("/function/js_image_save", {"figname": figname, "base64_str": url})

    def test_writes_a_registered_target_once(self, client, tmp_path):
        target = str(tmp_path / "chart.png")
        LocalServer().add_image_target(target)
        url = "data:image/png;base64," + base64.b64encode(PNG).decode()
        assert self.post_image(client, target, url) == (200, {"info": "success"})
        with open(target, "rb") as f:
            assert f.read() == PNG
        os.remove(target)
        status, _ = self.post_image(client, target, url)
        assert status == 403 and not os.path.exists(target)

    @pytest.mark.parametrize("figname", ["unregistered.png", "../escape.png", "/tmp/../tmp/other.png", 5, None])
    def test_refuses_unregistered_targets(self, client, tmp_path, monkeypatch, figname):
        monkeypatch.chdir(tmp_path)
        LocalServer().add_image_target(str(tmp_path / "only.png"))
        status, _ = self.post_image(client, figname, "data:image/png;base64,AAAA")
        assert status == 403
        assert sorted(os.listdir(tmp_path)) == []

    @pytest.mark.parametrize(
        "payload, content",
        [
            ("QUJD", b"ABC"),                      # 4n: nothing appended
            ("QUI", b"AB"),                        # 4n + 3: one "="
            ("QQ", b"A"),                          # 4n + 2: two "="
            ("QUJD,REVG", b"ABCDEF"),              # the second comma is skipped
            (None, b""),                           # no comma: empty payload
        ],
    )
    def test_payload_decoding(self, client, tmp_path, payload, content):
        target = str(tmp_path / "img.png")
        LocalServer().add_image_target(target)
        url = "no-comma-at-all" if payload is None else "data:image/png;base64," + payload
        assert self.post_image(client, target, url)[0] == 200
        with open(target, "rb") as f:
            assert f.read() == content

    def test_undecodable_payload_writes_nothing_and_keeps_the_registration(self, client, tmp_path):
        target = str(tmp_path / "img.png")
        LocalServer().add_image_target(target)
        status, _ = self.post_image(client, target, "data:image/png;base64,QUJDR")
        assert status == 500 and not os.path.exists(target)
        assert self.post_image(client, target, "data:,QUJD")[0] == 200

    def test_relative_target_resolves_where_it_was_registered(self, client, tmp_path, monkeypatch):
        (tmp_path / "a").mkdir()
        (tmp_path / "b").mkdir()
        monkeypatch.chdir(tmp_path / "a")
        LocalServer().add_image_target("rel.png")
        monkeypatch.chdir(tmp_path / "b")
        assert self.post_image(client, "rel.png", "data:,QUJD")[0] == 200
        assert os.listdir(tmp_path / "a") == ["rel.png"] and os.listdir(tmp_path / "b") == []

    def test_does_not_follow_a_link_out_of_the_folder(self, client, tmp_path):
        outside = tmp_path / "outside.txt"
        outside.write_bytes(b"keep")
        (tmp_path / "exports").mkdir()
        target = tmp_path / "exports" / "img.png"
        LocalServer().add_image_target(str(target))
        target.symlink_to(outside)
        status, _ = self.post_image(client, str(target), "data:,QUJD")
        assert status == 500
        assert outside.read_bytes() == b"keep"

    @pytest.mark.parametrize("path, error", [("", ValueError), ("folder/", ValueError), (b"x.png", TypeError)])
    def test_registration_needs_a_file_path(self, path, error):
        with pytest.raises(error):
            LocalServer().add_image_target(path)


def test_port_search(python_process):
    code = """
        import socket
        from vistrel.render.local_server.base import find_available_port, is_port_in_use
        def listener(port):
            s = socket.socket(); s.bind(("127.0.0.1", port)); s.listen(); return s
        # a run of two taken ports in the search range, then a free one
        for start in range(7301, 9400, 7):
            try:
                held = [listener(start), listener(start + 1)]
            except OSError:
                continue
            if not is_port_in_use(start + 2):
                break
        print(is_port_in_use(start), find_available_port(start) == start + 2)
        # every port up to 9499 taken
        held += [listener(p) for p in range(9490, 9500)]
        try:
            find_available_port(9490)
        except Exception as e:
            print(type(e).__name__, e)
        # from 9500 on, only the start port is probed
        free = socket.socket(); free.bind(("127.0.0.1", 0)); high = free.getsockname()[1]; free.close()
        print(find_available_port(high) == high)
        taken = listener(0)
        try:
            find_available_port(taken.getsockname()[1])
        except Exception as e:
            print(type(e).__name__, e)
    """
    proc = python_process(code)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["True True", "Exception " + NO_PORT, "True", "Exception " + NO_PORT]


def test_server_process_life(fresh_python):
    out = fresh_python("""
        import json, socket, sys, threading, time, urllib.request
        before = threading.active_count()
        import vistrel
        print("imported", "vistrel.render.local_server.base" in sys.modules, threading.active_count() == before)
        from vistrel.render.local_server.base import LocalServer
        from fastapi import APIRouter
        probe = LocalServer.port
        # another program binds the chosen port after the search, without listening
        squatter = socket.socket(); squatter.bind(("127.0.0.1", probe))
        early = APIRouter(); early.add_api_route("/early", lambda: {"r": "early"}, methods=["GET"])
        late = APIRouter(); late.add_api_route("/late", lambda: {"r": "late"}, methods=["GET"])
        a = LocalServer(); a.add_router(early)
        server = vistrel.connect_server()
        print("same", server is a is LocalServer(), early in server.router_list)
        server.add_router(late)
        server.run()
        def get(path):
            for _ in range(200):
                try:
                    with urllib.request.urlopen(f"http://127.0.0.1:{server.port}{path}", timeout=2) as r:
                        return r.status
                except urllib.error.HTTPError as e:
                    return e.code
                except OSError:
                    time.sleep(0.02)
        print("moved", server.port != probe, server.started)
        print("routes", get("/"), get("/early"), get("/late"))
        print("threads", sum(t.name == "vistrel-chart-server" for t in threading.enumerate()))
    """)
    assert out.splitlines() == [
        "imported False True",
        "same True True",
        "moved True True",
        "routes 200 200 404",
        "threads 1",
    ]


def test_destroying_a_server_that_never_ran_returns(fresh_python):
    out = fresh_python("""
        from vistrel.render.local_server.base import LocalServer
        s = LocalServer()
        print(s.__del__(), hasattr(s, "t"), LocalServer.started)
    """)
    assert out.split() == ["None", "False", "False"]
