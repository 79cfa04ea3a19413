"""Browser-held files: ClientSideFile over a recording browser and kernel
(chunks arrive only while the read pumps the kernel's queue), the read for
handlers that leaves the dispatch to the kernel, and the file
picker's selection generations, progress statistics and upload routing."""
import asyncio
import io
import sys
import types

import pytest

from quorvel.dashboard.custom_widgets import file_inputs
from quorvel.dashboard.custom_widgets.file_inputs import ClientSideFile, QuorvelFileInput

MIB2 = 2 * 1024 * 1024


class Queue:
    def __init__(self):
        self.items = []

    def empty(self):
        return not self.items


class Kernel:
    """The kernel as the pump sees it: a message queue, an async one-message
    step, and the parent records of the running cell."""

    def __init__(self):
        self.msg_queue = Queue()
        self._parent_ident = {"shell": b"cell", "control": b""}
        self.parents = {"shell": {"msg_id": "cell"}, "control": {}}
        self.iterations = 0
        self.restored = []
        self.fail_next = False

    async def do_one_iteration(self):
        self.iterations += 1
        if self.fail_next:
            self.fail_next = False
            raise RuntimeError("kernel step failed")
        message = self.msg_queue.items.pop(0)
        message()

    def get_parent(self, channel=None):
        return self.parents[channel or "shell"]

    def set_parent(self, ident, header):
        self.restored.append((ident, header))


class Shell:
    def __init__(self, kernel):
        self.kernel = kernel
        self.display_pub = types.SimpleNamespace(parent_header=None)
        self.own_set_parent = self.set_parent

    def set_parent(self, *args):
        raise AssertionError("nested handling must not re-address the cell's output")


class Browser:
    """Answers read requests as the picker's script does: sub-chunks of at
    most 2 MiB, each one queued kernel message calling the upload handler."""

    def __init__(self, widget, kernel, files, answer=True):
        self.widget, self.kernel, self.files, self.answer = widget, kernel, files, answer
        self.requests = []

    def send(self, content):
        self.requests.append(content)
        if content["method"] != "read" or not self.answer:
            return
        request = content["args"][0]
        to_do, offset = request["length"], request["offset"]
        while to_do > 0:
            length = min(to_do, MIB2)
            data = self.files[request["file_index"]][offset:offset + length]
            message = {"id": request["id"], "file_index": request["file_index"], "offset": offset, "length": length}
            self.kernel.msg_queue.items.append(
                lambda m=message, d=data: self.widget.vue_upload(dict(m), [memoryview(d)]))
            to_do -= length
            offset += length


@pytest.fixture
def kernel(monkeypatch):
    k = Kernel()
    shell = Shell(k)
    monkeypatch.setattr(file_inputs, "get_ipython", lambda: shell)
    monkeypatch.setattr(file_inputs, "has_event_loop", lambda: False)
    monkeypatch.setattr(sys, "stdout", types.SimpleNamespace(parent_header=None, write=lambda s: None,
                                                              flush=lambda: None))
    monkeypatch.setattr(sys, "stderr", types.SimpleNamespace(parent_header=None, write=lambda s: None,
                                                              flush=lambda: None))
    k.shell = shell
    return k


def picker(kernel, contents, answer=True):
    """A real file picker whose browser is the recording Browser."""
    w = QuorvelFileInput()
    browser = Browser(w, kernel, contents, answer)
    w.send = browser.send
    w.file_info = [{"name": f"f{i}", "size": len(c), "lastModified": 0, "type": "text/csv"}
                   for i, c in enumerate(contents)]
    return w, browser


def payload(size, seed=7):
    return bytes((i * seed + i // 256) % 251 for i in range(size))


def test_large_read_arrives_in_2mib_chunks(kernel):
    data = payload(5 * 1024 * 1024 + 3)
    w, browser = picker(kernel, [data])
    stream = w.get_files()[0]["file_obj"]
    assert stream.read(5 * 1024 * 1024) == data[:5 * 1024 * 1024]
    assert browser.requests[-1] == {"method": "read", "args": [
        {"file_index": 0, "offset": 0, "length": 5 * 1024 * 1024, "id": stream.id}]}
    assert w.stats == [5 * 1024 * 1024] and w.total_progress == 100
    assert stream.tell() == 5 * 1024 * 1024 and kernel.iterations == 3
    assert stream.read() == data[-3:]
    # the cell's parent records were put back after each pump
    assert kernel.restored[-1] == (b"cell", {"msg_id": "cell"})
    assert sys.stdout.parent_header == {"msg_id": "cell"} and kernel.shell.display_pub.parent_header == {"msg_id": "cell"}
    assert kernel.shell.set_parent == kernel.shell.own_set_parent


def test_the_cell_header_comes_from_the_public_get_parent_of_the_shell_channel(kernel):
    # the kernel's request header is read through get_parent, not through the
    # private (and deprecated) _parent_header
    kernel.parents["shell"] = {"msg_id": "shell cell"}
    w, _ = picker(kernel, [payload(10)])
    assert w.get_files()[0]["file_obj"].read() == payload(10)
    assert kernel.restored[-1] == (b"cell", {"msg_id": "shell cell"})


def test_a_kernel_without_the_request_identity_is_refused_naming_ipykernel(kernel):
    import ipykernel

    del kernel._parent_ident  # as a release that keeps the identity elsewhere
    w, _ = picker(kernel, [payload(10)])
    with pytest.raises(RuntimeError) as e:
        w.get_files()[0]["file_obj"].read()
    message = str(e.value)
    assert "_parent_ident" in message and f"ipykernel {ipykernel.__version__}" in message
    assert "pip install 'ipykernel>=6,<7'" in message and kernel.iterations == 0


def test_end_of_file_asks_for_nothing_and_does_not_pump(kernel):
    w, browser = picker(kernel, [b"abc"])
    stream = w.get_files()[0]["file_obj"]
    stream.seek(0, io.SEEK_END)
    assert stream.tell() == 3
    assert stream.read() == b""
    assert browser.requests[-1]["args"][0]["length"] == 0
    assert kernel.iterations == 0 and kernel.restored == []
    stream.seek(7)
    assert stream.readall() == b""


def test_short_destination_and_seeks(kernel):
    data = payload(100)
    w, _ = picker(kernel, [data])
    stream = w.get_files()[0]["file_obj"]
    buffer = bytearray(30)
    assert stream.readinto(buffer) == 30 and bytes(buffer) == data[:30] and stream.tell() == 30
    assert stream.seek(-10, io.SEEK_END) == 90
    assert stream.read() == data[-10:]
    assert stream.seek(-5, io.SEEK_CUR) == 95
    with pytest.raises(ValueError, match=r"^whence 3 invalid"):
        stream.seek(0, 3)
    with pytest.raises(ValueError, match="negative position -1"):
        stream.seek(-101, io.SEEK_END)
    assert stream.tell() == 95
    assert stream.readable() and stream.seekable() and not stream.writable()


def test_timeout_then_invalid_for_good(kernel):
    w, browser = picker(kernel, [b"abcdef"], answer=False)
    stream = w.get_files(timeout=0.03)[0]["file_obj"]
    with pytest.raises(Exception, match="^Timeout$"):
        stream.read(3)
    assert stream.valid is False and stream.waits == 0 and stream.tell() == 0
    sent = len(browser.requests)
    with pytest.raises(Exception, match="^Invalid file state$"):
        stream.read(3)
    assert len(browser.requests) == sent


def test_a_read_for_handlers_never_pumps_and_returns_the_bytes(kernel):
    data = payload(3 * 1024 * 1024 + 5)
    w, browser = picker(kernel, [data])
    stream = w.get_files()[0]["file_obj"]
    stream.seek(5)

    async def dispatch():
        # the kernel's own dispatch, which runs the queued uploads between the read's polls
        while True:
            while kernel.msg_queue.items:
                kernel.msg_queue.items.pop(0)()
            await asyncio.sleep(0.005)

    async def read_beside_the_dispatch():
        dispatcher = asyncio.ensure_future(dispatch())
        try:
            return await file_inputs.read_rest_later(stream)
        finally:
            dispatcher.cancel()

    assert asyncio.run(read_beside_the_dispatch()) == data[5:]
    assert kernel.iterations == 0 and stream.tell() == len(data)  # the read itself ran no message
    assert browser.requests[-1]["args"][0]["length"] == len(data) - 5
    # a browser that does not answer: the read times out and the stream is invalid for good
    quiet, _ = picker(kernel, [b"abc"], answer=False)
    late = quiet.get_files(timeout=0.03)[0]["file_obj"]
    with pytest.raises(Exception, match="^Timeout$"):
        asyncio.run(file_inputs.read_rest_later(late))
    with pytest.raises(Exception, match="^Invalid file state$"):
        file_inputs.read_rest_later(late)


def test_selection_change_while_waiting_fails_the_read(kernel):
    w, _ = picker(kernel, [b"abcdef"], answer=False)
    stream = w.get_files()[0]["file_obj"]
    kernel.msg_queue.items.append(lambda: setattr(w, "file_info", []))
    with pytest.raises(Exception, match="^File changed$"):
        stream.read(3)
    assert stream.valid is False and w.version == 2


def test_a_failed_reads_chunks_are_not_taken_as_the_next_reads_bytes(kernel, monkeypatch):
    data = payload(64)
    w, _ = picker(kernel, [data])
    stream = w.get_files()[0]["file_obj"]
    # the request is out, then the read fails before it pumps: no nest_asyncio in a running loop
    monkeypatch.setattr(file_inputs, "has_event_loop", lambda: True)
    monkeypatch.setattr(file_inputs, "has_nest_asyncio", False)
    with pytest.raises(RuntimeError, match="^nest_asyncio is required for FileInput"):
        stream.read(8)
    monkeypatch.setattr(file_inputs, "has_event_loop", lambda: False)
    assert stream.valid is True and stream.tell() == 0
    stream.seek(20)
    assert stream.read(8) == data[20:28]  # the leftover chunk of offset 0 came first and was dropped
    # the same after a failing pump: the parent records are restored and the read stops
    kernel.fail_next = True
    with pytest.raises(RuntimeError, match="kernel step failed"):
        stream.read(8)
    assert kernel.restored[-1] == (b"cell", {"msg_id": "cell"})
    assert kernel.shell.set_parent == kernel.shell.own_set_parent
    assert stream.valid is True
    assert stream.read(8) == data[28:36]


def test_a_chunk_of_the_wrong_length_stops_the_read_with_the_record_queued(kernel):
    w = types.SimpleNamespace(version=0, file_info=[{"size": 10}], chunk_listeners={}, sent=[],
                              update_stats=lambda i, n: None)
    w.send = w.sent.append
    stream = ClientSideFile(w, 0)
    assert w.chunk_listeners == {stream.id: stream}
    stream.handle_chunk({"id": stream.id, "file_index": 0, "offset": 0, "length": 4}, b"abc")
    with pytest.raises(ValueError):
        stream.readinto(bytearray(4))
    assert len(stream.chunk_queue) == 1 and stream.tell() == 0


def test_stream_ids_count_up_across_widgets():
    a = types.SimpleNamespace(version=0, file_info=[{"size": 1}], chunk_listeners={})
    b = types.SimpleNamespace(version=3, file_info=[{"size": 2}], chunk_listeners={})
    first, second = ClientSideFile(a, 0), ClientSideFile(b, 0, timeout=5)
    assert second.id == first.id + 1 and file_inputs.chunk_listener_id == second.id + 1
    assert (second.version, second.size, second.timeout, second.offset, second.waits) == (3, 2, 5, 0, 0)


def test_picking_and_progress():
    w = QuorvelFileInput()
    writes, calls = [], []
    w.observe(lambda c: writes.append(c["new"]), "total_progress")
    w.file_info = [{"name": "a", "size": 100, "lastModified": 1, "type": ""}]
    assert w.version == 1  # no handler yet: nothing called
    w.on_event("change", lambda *args: calls.append(args))
    picks = [{"name": n, "size": s, "lastModified": 1, "type": ""} for n, s in [("a", 100), ("b", 300), ("c", 0)]]
    w.file_info = picks
    assert (w.version, w.stats, w.total_size_inner, w.total_progress) == (2, [0, 0, 0], 400, 0)
    assert calls == [(w, "change", picks)]
    w.update_stats(0, 50)
    assert (w.stats, w.total_progress) == ([50, 0, 0], 12)
    w.update_stats(1, 100)
    assert w.total_progress == 38
    w.update_stats(2, 0)
    assert writes == [12, 38]
    w.file_info = [dict(p) for p in picks]  # an equal list: no observer
    assert (w.version, w.stats, len(calls)) == (2, [50, 100, 0], 1)
    with pytest.raises(IndexError, match="file_index 3"):
        w.update_stats(3, 1)
    assert w.stats == [50, 100, 0]


def test_no_bytes_selected_counts_zero_percent():
    w = QuorvelFileInput()
    w.file_info = [{"name": "empty", "size": 0, "lastModified": 1, "type": ""}]
    w.update_stats(0, 10)
    assert w.total_progress == 0


def test_get_files_and_late_uploads():
    w = QuorvelFileInput()
    assert w.get_files() == [] and w.chunk_listeners == {}
    w.file_info = [{"name": n, "size": 4, "lastModified": 1, "type": ""} for n in "ab"]
    files = w.get_files() + w.get_files(timeout=5)
    ids = [f["file_obj"].id for f in files]
    assert len(set(ids)) == 4 and set(w.chunk_listeners) == set(ids)
    assert files[0]["name"] == "a" and "file_obj" not in w.file_info[0]
    assert [f["file_obj"].file_index for f in files] == [0, 1, 0, 1]
    with pytest.raises(KeyError):
        w.vue_upload({"offset": 0}, [b"x"])
    with pytest.raises(IndexError):
        w.vue_upload({"id": ids[0], "offset": 0, "length": 1})
    assert files[0]["file_obj"].chunk_queue == []
    w.vue_upload({"id": ids[0], "offset": 0, "length": 1}, [b"x"])
    assert files[0]["file_obj"].chunk_queue[0]["buffer"] == b"x"
    w.file_info = []
    w.vue_upload({"id": ids[1], "offset": 0, "length": 1}, [b"y"])
    assert ids[1] not in w.chunk_listeners and files[1]["file_obj"].chunk_queue == []
    w.vue_upload({"id": ids[1], "offset": 0, "length": 1}, [b"y"])  # no entry: dropped
    w.vue_upload({"id": 10 ** 9, "offset": 0, "length": 1}, [b"z"])
    with pytest.raises(ValueError, match="timeout must be a positive number"):
        w.get_files(timeout=0)


def test_clear_resets_and_asks_the_browser():
    w = QuorvelFileInput()
    sent = []
    w.send = sent.append
    w.file_info = [{"name": "a", "size": 10, "lastModified": 1, "type": ""}]
    w.update_stats(0, 5)
    w.clear()
    assert sent == [{"method": "clear", "args": []}]
    assert (w.stats, w.total_progress) == ([0], 0)
    w.file_info = []  # the browser's answer
    assert (w.version, w.total_size_inner) == (2, 0)


def test_the_template_answers_reads_and_picks():
    template = QuorvelFileInput().template
    for fragment in ["this.chunk_size = 2 * 1024 * 1024", "jupyter_read(request)", "jupyter_clear()",
                     "this.upload(", "@change=\"setFiles\"", "show_progress && (total_progress > 0 || "
                     "progress_indeterminate)"]:
        assert fragment in template
    assert QuorvelFileInput().data == "{myfiles: undefined}"


def test_a_read_inside_a_running_event_loop(fresh_python):
    """As in a notebook: the read runs inside the kernel's running loop and
    re-enters it through nest_asyncio (in a fresh interpreter, since
    nest_asyncio patches asyncio for the whole process)."""
    out = fresh_python("""
        import asyncio, sys, types
        from quorvel.dashboard.custom_widgets import file_inputs
        from quorvel.dashboard.custom_widgets.file_inputs import QuorvelFileInput

        class Queue(list):
            def empty(self):
                return not self

        kernel = types.SimpleNamespace(msg_queue=Queue(), _parent_ident={"shell": b"cell"},
                                       get_parent=lambda channel=None: {"msg_id": "c"},
                                       set_parent=lambda ident, header: None)

        async def one_iteration():
            await asyncio.sleep(0)
            kernel.msg_queue.pop(0)()

        kernel.do_one_iteration = one_iteration
        shell = types.SimpleNamespace(kernel=kernel, set_parent=None, display_pub=types.SimpleNamespace())
        file_inputs.get_ipython = lambda: shell
        data = bytes(range(200)) * 30000
        w = QuorvelFileInput()

        def send(content):
            r = content["args"][0]
            for offset in range(r["offset"], r["offset"] + r["length"], 2 * 1024 * 1024):
                length = min(2 * 1024 * 1024, r["offset"] + r["length"] - offset)
                message = {"id": r["id"], "file_index": 0, "offset": offset, "length": length}
                kernel.msg_queue.append(lambda m=message: w.vue_upload(m, [data[m["offset"]:m["offset"] + m["length"]]]))

        w.send = send
        w.file_info = [{"name": "f", "size": len(data), "lastModified": 0, "type": ""}]

        async def cell():
            assert file_inputs.has_event_loop()
            return w.get_files()[0]["file_obj"].read()

        print(asyncio.run(cell()) == data, w.total_progress)
    """)
    assert out.split() == ["True", "100"]


def test_picker_change_handler_refuses_other_events():
    w = QuorvelFileInput()
    with pytest.raises(ValueError, match="only the event 'change'"):
        w.on_event("upload", print)
    with pytest.raises(TypeError, match="func must be callable"):
        w.on_event("change", 3)
