import base64
import os
import pathlib
import select
import socket
import stat
import threading
import textwrap
import time
import typing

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

    @pytest.mark.parametrize("error", [KeyError("data"), TypeError("'NoneType' object is not subscriptable"),
                                       ValueError("bad value\nsecond line")])
    def test_a_click_record_the_callback_cannot_use_is_refused_in_one_line(self, client, error):
        def callback(page_input, record):
            raise error

        add_share_data("E5", {"func": callback, "link_id": "x"})
        status, answer = client.post_json("/function/js_call_python_function",
                                          {"event_id": "E5", "js_func_input": {"name": None}})
        assert status == 400
        assert answer["detail"].startswith("the chart event's callback could not use the click record sent for 'E5': "
                                           + type(error).__name__ + ": ")
        assert "\n" not in answer["detail"]

    @pytest.mark.parametrize("error, status", [(ValueError("no bar 'x'"), 400), (ZeroDivisionError("a fault"), 500)])
    def test_a_click_the_callback_does_not_handle_leaves_the_record_as_it_was(self, client, error, status):
        def callback(page_input, record):
            if "new" in page_input:
                raise error
            return "<p>%s %s</p>" % (record["selected"], record["extra"])

        add_share_data("E9", {"extra": 7, "func": callback, "link_id": "L1", "selected": "old"})
        before = dict(get_resource("E9"))
        answer = client.post_json("/function/js_call_python_function",
                                  {"event_id": "E9", "js_func_input": {"link_id": "L2", "extra": 8, "new": 1,
                                                                       "selected": "S"}})
        assert answer[0] == status
        assert get_resource("E9") == before
        answer = client.post_json("/function/js_call_python_function",
                                  {"event_id": "E9", "js_func_input": {"selected": "T"}})
        assert answer == (200, {"link_id": "L1", "html": "<p>T 7</p>"})

    def test_the_callback_runs_off_the_server_thread_holding_the_work_lock(self, client, chart_server):
        seen = []

        def callback(page_input, record):
            # another thread cannot take the lock while the callback holds it
            others = []
            probe = threading.Thread(target=lambda: others.append(LocalServer.work_lock.acquire(blocking=False)))
            probe.start()
            probe.join()
            seen.append((threading.current_thread(), others))
            return ""

        add_share_data("E2", {"func": callback, "link_id": "x"})
        client.post_json("/function/js_call_python_function", {"event_id": "E2", "js_func_input": {}})
        ((thread, others),) = seen
        assert thread is LocalServer.callback_thread and thread is not chart_server.t
        assert thread.name == "vistrel-chart-callback" and thread.daemon
        assert others == [False]

    def test_the_server_answers_while_callbacks_run(self, client):
        """Three posts to a callback that blocks: the other routes still answer
        at once, and the posts answer in turn once the callback may go on."""
        release = threading.Event()
        running = []

        def slow(page_input, record):
            running.append(page_input["n"])
            release.wait(20)
            return "<p>%d</p>" % page_input["n"]

        add_share_data("SLOW", {"func": slow, "link_id": "L"})
        answers = {}

        def post(n):
            answers[n] = client.post_json("/function/js_call_python_function",
                                          {"event_id": "SLOW", "js_func_input": {"n": n}})

        posts = [threading.Thread(target=post, args=(n,)) for n in range(3)]
        try:
            for p in posts:
                p.start()
            deadline = time.monotonic() + 10
            while not running and time.monotonic() < deadline:
                time.sleep(0.01)
            assert len(running) == 1  # one callback at a time
            for path in ("/", "/resources/echarts_js"):
                started = time.monotonic()
                assert client.request("GET", path, key=False)[0] == 200
                assert time.monotonic() - started < 1
            assert client.post_json("/function/js_result_save",
                                    {"event_id": "SLOW-side", "js_func_input": {"a": 1}})[0] == 200
            assert len(running) == 1 and not answers
        finally:
            release.set()
            for p in posts:
                p.join(20)
        assert sorted(running) == [0, 1, 2]
        assert answers == {n: (200, {"link_id": "L", "html": "<p>%d</p>" % n}) for n in range(3)}

    def test_a_kernel_side_holder_of_the_work_lock_holds_callbacks_back(self, client):
        calls = []
        add_share_data("E8", {"func": lambda i, r: calls.append(i["s"]) or "done", "link_id": "L"})
        answer = []
        with LocalServer.work_lock:
            post = threading.Thread(target=lambda: answer.append(client.post_json(
                "/function/js_call_python_function", {"event_id": "E8", "js_func_input": {"s": 1}})))
            post.start()
            time.sleep(0.3)
            assert calls == [] and answer == []
            assert client.request("GET", "/", key=False)[0] == 200
        post.join(10)
        assert calls == [1] and answer == [(200, {"link_id": "L", "html": "done"})]

    def test_input_link_id_decides_the_answer(self, client):
        add_share_data("E3", {"func": lambda i, r: "h", "link_id": "mine"})
        status, answer = client.post_json("/function/js_call_python_function",
                                          {"event_id": "E3", "js_func_input": {"link_id": "other"}})
        assert answer == {"link_id": "other", "html": "h"}

    @pytest.mark.parametrize(
        "record, body, status",
        [
            (None, {"event_id": "never-stored", "js_func_input": {"selected": 1}}, 404),
            ({"height": 1}, {"event_id": "E4", "js_func_input": {"selected": 1}}, 404),
            ({"func": lambda i, r: 1 / 0, "link_id": "x"}, {"event_id": "E4", "js_func_input": {"selected": 1}}, 500),
            ({"func": lambda i, r: "", "link_id": "x"}, {"event_id": "E4", "js_func_input": [1, 2]}, 422),
            ({"func": lambda i, r: "", "link_id": "x"}, {"event_id": "E4"}, 422),
            ({"func": lambda i, r: "", "link_id": "x"}, {"event_id": ["E4"], "js_func_input": {}}, 422),
            ({"func": lambda i, r: "", "link_id": "x"}, ["not", "a", "mapping"], 422),
        ],
        ids=["no-record", "no-func", "callback-raises", "input-not-mapping", "missing-member", "id-not-text",
             "body-not-mapping"],
    )
    def test_failures_answer_without_a_traceback(self, client, record, body, status):
        if record is not None:
            add_share_data("E4", record)
        answer, content = client.post("/function/js_call_python_function", body)
        assert answer == status
        assert b"Traceback" not in content and b"File " not in content

    @pytest.mark.parametrize("record", [{"height": 1}, {"func": "not callable", "link_id": "x"}, None],
                             ids=["no-func", "func-not-callable", "a-page's-own-value"])
    def test_a_record_without_a_callback_answers_as_an_unknown_id_and_merges_nothing(self, client, record):
        if record is None:  # a value the page saved itself
            assert client.post_json("/function/js_result_save",
                                    {"event_id": "E5", "js_func_input": {"a": 1}})[0] == 200
        else:
            add_share_data("E5", dict(record))
        before = dict(get_resource("E5"))
        status, answer = client.post_json("/function/js_call_python_function",
                                          {"event_id": "E5", "js_func_input": {"selected": "b"}})
        assert (status, answer) == (404, {"detail": "no chart event is stored under the event_id 'E5'"})
        assert get_resource("E5") == before

    @pytest.mark.parametrize(
        "route, value, status",
        [
            ("/function/js_call_python_function", {"func": "x", "selected": 1}, 422),
            ("/function/js_result_save", {"func": "x"}, 422),
            ("/function/js_result_save", [1, 2], 409),
            ("/function/js_result_save", "text", 409),
        ],
    )
    def test_page_input_cannot_replace_the_callback(self, client, route, value, status):
        seen = []
        add_share_data("E6", {"func": lambda i, r: seen.append(i["selected"]) or "ok", "link_id": "L"})
        assert client.post(route, {"event_id": "E6", "js_func_input": value})[0] == status
        assert "selected" not in get_resource("E6")  # nothing of the refused input is merged
        answer = client.post_json("/function/js_call_python_function", {"event_id": "E6", "js_func_input": {"selected": 2}})
        assert answer == (200, {"link_id": "L", "html": "ok"})
        assert seen == [2]

    @pytest.mark.parametrize("content_type", ["text/plain", "application/x-www-form-urlencoded", "application/jsonp"])
    @pytest.mark.parametrize("route", ["/function/js_call_python_function", "/function/js_result_save"])
    def test_a_body_that_is_not_json_answers_415(self, client, route, content_type):
        add_share_data("E7", {"func": lambda i, r: "", "link_id": "L"})
        status, _, content = client.request("POST", route, raw=b'{"event_id": "E7", "js_func_input": {}}',
                                            headers={"Content-Type": content_type})
        assert status == 415 and b"application/json" in content
        assert get_resource("E7") == {"func": get_resource("E7")["func"], "link_id": "L"}


def kernel_click_record(event_id):
    """A chart event's record as the kernel stores one: a callback that
    draws from the stored suite, size and link id, what a click names."""
    def draw(page_input, record):
        return "<p>%s %s %s %s</p>" % (page_input["selected"], record["ts"].upper(),
                                       record["figsize"][0] * 2, record["link_id"])

    add_share_data(event_id, {"ts": "suite", "figsize": [3, 4], "link_id": "L", "func": draw})


def click(client, event_id, selected="a"):
    return client.post_json("/function/js_call_python_function",
                            {"event_id": event_id, "js_func_input": {"selected": selected}})


class TestResultSave:
    @pytest.mark.parametrize("value, named", [
        ({"ts": None}, "'ts'"), ({"ts": "x"}, "'ts'"), ({"figsize": "big"}, "'figsize'"),
        ({"link_id": 5}, "'link_id'"), ({"selected": "b", "extra": 1}, "'extra'"),
        ({"selected": None}, "None"), ({"selected": True}, "True"), ({"selected": {"a": 1}}, "{'a': 1}"),
        ({"selected": ["a", None]}, "['a', None]"), ({"selected": 1.5}, "1.5"),
    ])
    def test_a_save_into_a_chart_event_record_takes_only_a_selection(self, client, value, named):
        kernel_click_record("S1")
        before, answer = dict(get_resource("S1")), click(client, "S1")
        status, refusal = client.post_json("/function/js_result_save", {"event_id": "S1", "js_func_input": value})
        assert status == 400 and "\n" not in refusal["detail"]
        assert refusal["detail"].startswith("the value saved under 'S1' was not merged: ") and named in refusal["detail"]
        assert get_resource("S1") == dict(before, selected="a")  # only the good click's own entry
        assert click(client, "S1") == answer == (200, {"link_id": "L", "html": "<p>a SUITE 6 L</p>"})

    @pytest.mark.parametrize("selected", ["b", 3, ["a", 2], []])
    def test_a_selection_saved_into_a_chart_event_record_is_merged(self, client, selected):
        kernel_click_record("S2")
        assert client.post_json("/function/js_result_save",
                                {"event_id": "S2", "js_func_input": {"selected": selected}}) == (200, {"info": "success"})
        assert get_resource("S2")["selected"] == selected and get_resource("S2")["ts"] == "suite"

    @pytest.mark.parametrize("value, named", [
        ({"height": "big"}, "'height'"), ({"width": -1}, "-1"), ({"height": float("nan")}, "nan"),
        ({"height": True}, "True"), ({"depth": 2}, "'depth'"), ([800, 1000], "[800, 1000]"), ("x", "'x'"),
    ])
    def test_the_screen_size_takes_only_a_height_and_a_width_in_pixels(self, client, value, named):
        from vistrel.render.local_server.local_storage import LocalStorage

        kept = LocalStorage.resources.get("screen_size")
        try:
            add_share_data("screen_size", {"height": 800, "width": 1000})
            status, refusal = client.post_json("/function/js_result_save",
                                               {"event_id": "screen_size", "js_func_input": value})
            assert status == 400 and named in refusal["detail"] and "\n" not in refusal["detail"]
            assert get_resource("screen_size") == {"height": 800, "width": 1000}
            assert client.post_json("/function/js_result_save", {"event_id": "screen_size",
                                                                 "js_func_input": {"height": 900, "width": 1400.5}})[0] == 200
            assert get_resource("screen_size") == {"height": 900, "width": 1400.5}
        finally:
            if kept is None:
                LocalStorage.resources.pop("screen_size", None)
            else:
                LocalStorage.resources["screen_size"] = kept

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


def png_url(content=PNG):
    return "data:image/png;base64," + base64.b64encode(content).decode()


class TestImageSave:
    def post_image(self, client, figname, url):
        return client.post_json("/function/js_image_save", {"figname": figname, "base64_str": url})

    def test_writes_a_registered_target_once(self, client, tmp_path):
        target = str(tmp_path / "chart.png")
        LocalServer().add_image_target(target)
        assert self.post_image(client, target, png_url()) == (200, {"info": "success"})
        with open(target, "rb") as f:
            assert f.read() == PNG
        os.remove(target)
        status, _ = self.post_image(client, target, png_url())
        assert status == 403 and not os.path.exists(target)
        assert os.listdir(tmp_path) == []

    @pytest.mark.parametrize("figname", ["unregistered.png", "../escape.png", "/tmp/../tmp/other.png", 5, None])
    def test_refuses_unregistered_targets(self, client, tmp_path, monkeypatch, figname):
        monkeypatch.chdir(tmp_path)
        LocalServer().add_image_target(str(tmp_path / "only.png"))
        status, _ = self.post_image(client, figname, png_url())
        assert status == 403
        assert sorted(os.listdir(tmp_path)) == []
        LocalServer().drop_image_target(str(tmp_path / "only.png"))

    @pytest.mark.parametrize(
        "content, cut",
        [
            (PNG[:15], 0),  # 4n characters: nothing appended
            (PNG + b"\0", 1),  # 4n + 3: one "=" appended
            (PNG, 2),  # 4n + 2: two "=" appended
        ],
    )
    def test_missing_padding_is_appended(self, client, tmp_path, content, cut):
        target = str(tmp_path / "img.png")
        LocalServer().add_image_target(target)
        url = png_url(content)
        assert url.endswith("=" * cut) and not url.endswith("=" * (cut + 1))
        assert self.post_image(client, target, url[:len(url) - cut])[0] == 200
        with open(target, "rb") as f:
            assert f.read() == content

    def test_characters_outside_the_alphabet_are_skipped(self, client, tmp_path):
        target = str(tmp_path / "img.png")
        LocalServer().add_image_target(target)
        text = base64.b64encode(PNG).decode()
        assert self.post_image(client, target, "DATA:image/PNG;base64," + text[:8] + ",\n" + text[8:])[0] == 200
        with open(target, "rb") as f:
            assert f.read() == PNG

    def test_relative_target_resolves_where_it_was_registered(self, client, tmp_path, monkeypatch):
        (tmp_path / "a").mkdir()
        (tmp_path / "b").mkdir()
        monkeypatch.chdir(tmp_path / "a")
        LocalServer().add_image_target("rel.png")
        monkeypatch.chdir(tmp_path / "b")
        assert self.post_image(client, "rel.png", png_url())[0] == 200
        assert os.listdir(tmp_path / "a") == ["rel.png"] and os.listdir(tmp_path / "b") == []

    @pytest.mark.parametrize(
        "path, error",
        [("", ValueError), ("folder/", ValueError), (b"x.png", TypeError), ("nul\0.png", ValueError),
         ("sub\0/x.png", ValueError), ("missing/x.png", FileNotFoundError), ("file.txt/x.png", NotADirectoryError)],
    )
    def test_registration_needs_a_file_path_in_a_folder(self, tmp_path, monkeypatch, path, error):
        monkeypatch.chdir(tmp_path)
        (tmp_path / "file.txt").write_text("")
        with pytest.raises(error):
            LocalServer().add_image_target(path)
        assert not any("x.png" in str(t) for t in LocalServer.image_targets)

    def test_a_dropped_target_is_refused_and_its_failure_forgotten(self, client, tmp_path):
        target = str(tmp_path / "img.png")
        server = LocalServer()
        server.add_image_target(target)
        assert self.post_image(client, target, "data:image/png;base64,")[0] == 422
        assert "decodes to 0 bytes that are no PNG image" in server.image_failures[target]
        server.add_image_target(target)  # a new export of the same path starts afresh
        assert target not in server.image_failures
        server.drop_image_target(target)
        assert self.post_image(client, target, png_url())[0] == 403
        assert os.listdir(tmp_path) == []

    def test_one_image_per_registration_when_posts_race(self, client, tmp_path):
        target = str(tmp_path / "img.png")
        LocalServer().add_image_target(target)
        statuses = []
        posts = [threading.Thread(target=lambda: statuses.append(self.post_image(client, target, png_url())[0]))
                 for _ in range(4)]
        for post in posts:
            post.start()
        for post in posts:
            post.join()
        assert sorted(statuses)[0] == 200 and set(sorted(statuses)[1:]) <= {403, 409}
        assert os.listdir(tmp_path) == ["img.png"]

    def test_targets_leave_no_descriptor_open(self, client, tmp_path):
        # Only the descriptors of the targets' own files count: other
        # threads of a busy test process open and close descriptors of
        # their own meanwhile.
        def open_descriptors():
            held = 0
            for fd in os.listdir("/proc/self/fd"):
                try:
                    held += os.readlink(f"/proc/self/fd/{fd}").startswith(str(tmp_path))
                except OSError:
                    pass  # closed since the listing
            return held

        server = LocalServer()
        server.add_image_target(str(tmp_path / "warm-up.png"))
        server.drop_image_target(str(tmp_path / "warm-up.png"))
        before = open_descriptors()
        assert before == 0
        for i in range(50):
            server.add_image_target(str(tmp_path / "same.png"))  # re-registered: the earlier one goes
            server.add_image_target(str(tmp_path / f"dropped{i}.png"))
            server.drop_image_target(str(tmp_path / f"dropped{i}.png"))
        server.drop_image_target(str(tmp_path / "same.png"))
        for i in range(20):
            target = str(tmp_path / f"sent{i}.png")
            server.add_image_target(target)
            assert self.post_image(client, target, png_url() if i % 2 else "data:,")[0] in (200, 422)
        deadline = time.monotonic() + 2
        while open_descriptors() > before and time.monotonic() < deadline:
            time.sleep(0.02)
        assert open_descriptors() == before


def raw_exchange(port, head, timeout=3):
    """Sends the request head `head` (no body) and returns the answer's
    status and the seconds it took; the body the head announces is never
    sent."""
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as conn:
        conn.sendall(head)
        answer = b""
        while b"\r\n" not in answer:
            chunk = conn.recv(4096)
            if not chunk:
                break
            answer += chunk
    return int(answer.split(b" ")[1]), time.monotonic() - started


def request_head(server, path, key=True, host=None, length=None, chunked=False):
    lines = [f"POST {path} HTTP/1.1", f"Host: {host or f'127.0.0.1:{server.port}'}",
             "Content-Type: application/json"]
    if key:
        lines.append(f"X-Vistrel-Key: {server.server_key}")
    if length is not None:
        lines.append(f"Content-Length: {length}")
    if chunked:
        lines.append("Transfer-Encoding: chunked")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def read_until_closed(conn, timeout):
    """Everything the server sends until it closes the connection; raises
    socket.timeout when it keeps the connection open past `timeout`."""
    conn.settimeout(timeout)
    answer = b""
    while True:
        chunk = conn.recv(4096)
        if not chunk:
            return answer
        answer += chunk


class TestSlowSenders:
    """A request whose body does not arrive within LocalServer.body_timeout
    seconds is answered 408 and its connection closed."""

    LIMIT = 0.6

    @pytest.fixture(autouse=True)
    def short_limit(self, monkeypatch):
        monkeypatch.setattr(LocalServer, "body_timeout", self.LIMIT)

    @pytest.mark.parametrize("drip", [False, True], ids=["stalls", "drips"])
    def test_a_late_body_is_dropped(self, client, drip):
        body = b'{"event_id": "SLOW-BODY", "js_func_input": {"a": 1, "padding": "..................."}}'
        head = request_head(client.server, "/function/js_result_save", length=len(body))
        started = time.monotonic()
        with socket.create_connection(("127.0.0.1", client.server.port), timeout=5) as conn:
            conn.sendall(head + body[:5])
            if drip:
                # A byte every LIMIT / 5 seconds, between the deadline's ticks:
                # each gap is well within the limit, the whole body would take
                # far longer. The drip stops once the server answers.
                time.sleep(self.LIMIT / 10)
                for byte in body[5:]:
                    answered, _, _ = select.select([conn], [], [], self.LIMIT / 5)
                    if answered:
                        break
                    try:
                        conn.sendall(bytes([byte]))
                    except OSError:
                        break
            try:
                answer = read_until_closed(conn, timeout=5)
            except ConnectionResetError:
                # a byte met the closed connection, and the reset took the answer with it
                assert drip
                answer = None
        seconds = time.monotonic() - started
        if answer is not None:
            assert answer.startswith(b"HTTP/1.1 408 "), answer[:80]
            assert b"LocalServer.body_timeout" in answer and b"connection: close" in answer.lower()
        assert self.LIMIT <= seconds < self.LIMIT + 2
        with pytest.raises(AttributeError):
            get_resource("SLOW-BODY")  # nothing of the dropped request was stored
        assert client.request("GET", "/", key=False)[0] == 200

    def test_the_server_answers_while_a_sender_stalls(self, client):
        head = request_head(client.server, "/function/js_result_save", length=100)
        with socket.create_connection(("127.0.0.1", client.server.port), timeout=5) as conn:
            conn.sendall(head)
            started = time.monotonic()
            assert client.request("GET", "/", key=False)[0] == 200
            assert time.monotonic() - started < 0.5
            assert read_until_closed(conn, timeout=5).startswith(b"HTTP/1.1 408 ")

    def test_a_body_in_parts_within_the_limit_is_served(self, client):
        body = b'{"event_id": "PARTS", "js_func_input": {"a": 2}}'
        head = request_head(client.server, "/function/js_result_save", length=len(body))
        with socket.create_connection(("127.0.0.1", client.server.port), timeout=5) as conn:
            conn.sendall(head + body[:10])
            time.sleep(self.LIMIT / 3)
            conn.sendall(body[10:])
            conn.settimeout(5)
            answer = conn.recv(4096)
        assert answer.startswith(b"HTTP/1.1 200 ")
        assert get_resource("PARTS") == {"a": 2}

    def test_no_limit(self, client, monkeypatch):
        monkeypatch.setattr(LocalServer, "body_timeout", None)
        body = b'{"event_id": "NO-LIMIT", "js_func_input": {"a": 3}}'
        head = request_head(client.server, "/function/js_result_save", length=len(body))
        with socket.create_connection(("127.0.0.1", client.server.port), timeout=5) as conn:
            conn.sendall(head + body[:10])
            time.sleep(self.LIMIT * 1.5)
            conn.sendall(body[10:])
            conn.settimeout(5)
            assert conn.recv(4096).startswith(b"HTTP/1.1 200 ")


# --- the hardening cases: each leaves the server answering at once ---

def plant_fifo(scene):
    os.mkfifo(scene.target)


def plant_hard_link(scene):
    os.link(scene.outside, scene.target)


def plant_symlink(scene):
    scene.target.symlink_to(scene.outside)


def plant_folder(scene):
    scene.target.mkdir()


def plant_plain_file(scene):
    scene.target.write_bytes(b"an earlier image")


def swap_folder_for_a_link(scene):
    scene.folder.rename(scene.moved)
    scene.folder.symlink_to(scene.elsewhere, target_is_directory=True)


def remove_folder(scene):
    scene.folder.rmdir()


def post_url(url):
    return lambda scene, client: client.post("/function/js_image_save",
                                             {"figname": str(scene.target), "base64_str": url})[0]


def post_body(body):
    return lambda scene, client: client.post("/function/js_image_save", body)[0]


def post_nul_target(scene, client):
    with pytest.raises(ValueError, match="NUL"):
        LocalServer().add_image_target(str(scene.target) + "\0.png")
    return post_url(png_url())(scene._replace(target=str(scene.target) + "\0.png"), client)


def head_only(**head):
    def send(scene, client):
        head_text = request_head(client.server, "/function/js_image_save", **head)
        status, seconds = raw_exchange(client.server.port, head_text)
        assert seconds < 1  # answered on the head alone
        return status
    return send


def get_with_host(host):
    return lambda scene, client: client.request("GET", "/", key=False, headers={"Host": host})[0]


class Scene(typing.NamedTuple):
    folder: pathlib.Path
    target: pathlib.Path
    outside: pathlib.Path
    elsewhere: pathlib.Path
    moved: pathlib.Path


# What a case leaves of the registration: "written" (the image is in the
# registered folder), "failed: <words of the reason>" (the failure is
# recorded for the export), "kept" (the route never took the target: it
# stays registered).
@pytest.mark.parametrize(
    "plant, send, status, outcome",
    [
        (plant_fifo, post_url(png_url()), 409, "failed: already exists as a FIFO"),
        (plant_hard_link, post_url(png_url()), 409, "failed: as a file with other hard links"),
        (plant_symlink, post_url(png_url()), 409, "failed: as a symbolic link"),
        (plant_folder, post_url(png_url()), 409, "failed: as a folder"),
        (plant_plain_file, post_url(png_url()), 200, "written"),
        (swap_folder_for_a_link, post_url(png_url()), 200, "written"),
        (remove_folder, post_url(png_url()), 500, "failed: No such file or directory"),
        (None, post_nul_target, 403, "kept"),
        (None, post_url("data:image/png;base64,!!!!****"), 422, "failed: is not a base64 PNG data URL"),
        (None, post_url("data:image/png;base64,"), 422, "failed: is not a base64 PNG data URL"),
        (None, post_url("data:image/png;base64,QUJD"), 422, "failed: is not a base64 PNG data URL"),
        (None, post_url("data:image/png;base64,QUJDR"), 422, "failed: is not a base64 PNG data URL"),
        (None, post_url(base64.b64encode(PNG).decode()), 422, "failed: is not a base64 PNG data URL"),
        (None, post_url("data:text/plain;base64," + base64.b64encode(PNG).decode()), 422,
         "failed: is not a base64 PNG data URL"),
        (None, post_url(5), 422, "failed: is not a base64 PNG data URL"),
        (None, post_body(["figname", "base64_str"]), 422, "kept"),
        (None, post_body({"base64_str": png_url()}), 422, "kept"),
        (None, head_only(length=64 * 2**20 + 1), 413, "kept"),
        (None, head_only(chunked=True), 411, "kept"),
        (None, head_only(key=False, length=50_000_000), 403, "kept"),
        (None, head_only(host="chart.example:80", length=10), 403, "kept"),
        (None, get_with_host("chart.example"), 403, "kept"),
        (None, get_with_host("127.0.0.1.chart.example"), 403, "kept"),
        (None, get_with_host("localhost.:5001"), 403, "kept"),
        (None, get_with_host("[::1]x"), 403, "kept"),
        (None, get_with_host("localhost:5001"), 200, "kept"),
        (None, get_with_host("LOCALHOST"), 200, "kept"),
        (None, get_with_host("[::1]:80"), 200, "kept"),
    ],
    ids=["fifo", "hard-link", "symlink", "folder", "plain-file-replaced", "folder-swapped-for-link",
         "folder-removed", "nul-byte", "not-base64", "empty-payload", "not-png", "undecodable", "no-header",
         "not-a-png-url", "payload-not-text", "body-not-mapping", "no-figname", "oversized-body", "chunked-body",
         "key-before-body", "foreign-host-post", "foreign-host", "foreign-host-suffix", "host-trailing-dot",
         "host-bad-port", "localhost", "localhost-upper-case", "ipv6-loopback"],
)
def test_hardening(client, tmp_path, plant, send, status, outcome):
    server = LocalServer()
    scene = Scene(folder=tmp_path / "exports", target=tmp_path / "exports" / "img.png",
                  outside=tmp_path / "outside.bin", elsewhere=tmp_path / "elsewhere", moved=tmp_path / "moved")
    scene.folder.mkdir()
    scene.elsewhere.mkdir()
    scene.outside.write_bytes(b"keep")
    key = str(scene.target)
    server.add_image_target(key)
    try:
        if plant:
            plant(scene)
        assert send(scene, client) == status
        if outcome == "kept":
            assert key in server.image_targets and key not in server.image_failures
        else:
            assert key not in server.image_targets  # the post ended the registration
            if outcome == "written":
                assert key not in server.image_failures
            else:
                assert outcome.split(": ", 1)[1] in server.image_failures[key]
        # nothing reached a file or folder outside the registered one
        assert scene.outside.read_bytes() == b"keep" and os.listdir(scene.elsewhere) == []
        written_folder = scene.moved if plant is swap_folder_for_a_link else scene.folder
        if outcome == "written":
            assert (written_folder / "img.png").read_bytes() == PNG
        if written_folder.is_dir():
            assert not [n for n in os.listdir(written_folder) if n.endswith(".part")]
        if plant is plant_fifo:
            assert stat.S_ISFIFO(os.lstat(scene.target).st_mode)
        started = time.monotonic()
        assert client.request("GET", "/", key=False)[0] == 200
        assert time.monotonic() - started < 1
    finally:
        server.drop_image_target(key)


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
        # another program binds the chosen port after the search, without
        # listening; on a busy machine the first ports may still be held by
        # closed connections (TIME_WAIT), which only a reusing bind takes
        squatter = socket.socket()
        while True:
            try:
                squatter.bind(("127.0.0.1", probe))
                break
            except OSError:
                probe += 1
        LocalServer.port = probe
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


def clicked_server(callback, rest):
    """A script whose chart server, started on a port outside
    its search range (so the connections the process leaves behind hold up
    no later search), holds the chart event "E" calling `callback` (a
    lambda's text, which may set the event `started`), and defines `post()`,
    which clicks that chart; the server answers before `rest` runs."""
    return textwrap.dedent("""
        import json, os, socket, threading, time, urllib.request
        from vistrel.render.local_server.base import LocalServer
        from vistrel.render.local_server.utils import add_share_data
        from vistrel.render.renderer import connect_server
        free = socket.socket(); free.bind(("127.0.0.1", 0)); LocalServer.port = free.getsockname()[1]; free.close()
        server = connect_server()
        started = threading.Event()
        add_share_data("E", {"func": CALLBACK, "link_id": "L"})
        def post():
            request = urllib.request.Request(
                f"http://127.0.0.1:{server.port}/function/js_call_python_function",
                data=json.dumps({"event_id": "E", "js_func_input": {}}).encode(), method="POST",
                headers={"Content-Type": "application/json", "X-Vistrel-Key": server.server_key})
            urllib.request.urlopen(request, timeout=120)
        for _ in range(200):
            try:
                urllib.request.urlopen(f"http://127.0.0.1:{server.port}/", timeout=2)
                break
            except OSError:
                time.sleep(0.05)
    """).replace("CALLBACK", callback) + textwrap.dedent(rest)


def test_exit_does_not_wait_for_a_running_callback(python_process):
    started = time.monotonic()
    proc = python_process(clicked_server("lambda i, r: started.set() or time.sleep(120)", """
        threading.Thread(target=post, daemon=True).start()
        print(started.wait(10))
    """))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["True"]
    assert time.monotonic() - started < 60  # the callback would sleep for 120 s


def test_a_callback_thread_ended_at_exit_leaves_its_locks_alone(python_process):
    """The callback wakes from its sleep while the interpreter tears down
    (a module's object sleeps in its __del__ there) and is ended as it waits
    for the GIL: its stack unwinds through the held work lock without the
    GIL, and the process still exits cleanly."""
    proc = python_process(clicked_server('lambda i, r: started.set() or time.sleep(0.5) or "late"', """
        class SlowTeardown:
            def __del__(self, sleep=time.sleep, write=os.write):
                sleep(1.5)  # the callback's sleep ends meanwhile
                write(1, b"torn down\\n")
        # a module the teardown clears (this script's own globals stay alive
        # with the stored callback)
        json.slow_teardown = SlowTeardown()
        threading.Thread(target=post, daemon=True).start()
        print(started.wait(10), flush=True)
    """))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["True", "torn", "down"]


def test_destroying_a_server_that_never_ran_returns(fresh_python):
    out = fresh_python("""
        from vistrel.render.local_server.base import LocalServer
        s = LocalServer()
        print(s.__del__(), hasattr(s, "t"), LocalServer.started)
    """)
    assert out.split() == ["None", "False", "False"]
