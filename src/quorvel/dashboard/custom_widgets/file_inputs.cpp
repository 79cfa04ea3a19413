// The dashboard's file picker and the kernel-side streams over the files it
// holds in the browser.
//
// A pick sends only one information record per file. Each read of a
// ClientSideFile sends one request to the browser, whose script answers
// with the byte range in chunks of at most 2 MiB (one upload message each);
// the read waits for them polling every 10 ms and, between polls, runs the
// kernel's queued messages inside the reading cell (process_messages), since
// the chunks arrive as widget messages. A chunk is taken only when its
// offset is where the read stands and it fits what is left: a chunk of an
// earlier read that failed (a time-out, a pump error) arrives late and would
// otherwise be copied as the next read's bytes.
//
// read_rest_later is the read for widget handlers: the same waiting loop
// without the pump, run as a task once the handler has returned.
#include "prelude.hpp"
#include "quorvel/dashboard/custom_widgets/kit.hpp"
#include "quorvel/dashboard/custom_widgets/step_coroutine.hpp"
#include "runtime/imports.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

namespace quorvel::dashboard::custom_widgets::file_inputs {

constexpr qv::ThisModule self_module{"quorvel.dashboard.custom_widgets.file_inputs"};

namespace {

namespace sc = step_coroutine;
using qv::truthy;

py::object global(const char* name) { return self_module().attr(name); }
py::handle asyncio() { return qv::import("asyncio"); }

constexpr double kSleepInterval = 0.01;

const char* const kNestAsyncioMissing =
    "nest_asyncio is required for FileInput when an event loop is already running in the current thread, please "
    "run 'pip install nest_asyncio'.";

// ---- the message pump ----

// The parent records of the running cell, put back after nested handling.
struct Parents {
    py::object ident, header, set_parent;
};

// The kernel's identity of the running request on the shell channel, where
// the cell runs. ipykernel has no public call that gives it (get_parent
// gives the request's header only); it is read here only, from the
// _parent_ident that ipykernel 6 keeps, one per channel.
py::object shell_ident(py::handle kernel) {
    py::object ident = py::getattr(kernel, "_parent_ident", py::none());
    if (py::isinstance<py::dict>(ident) && qv::contains(ident, "shell")) return qv::item(ident, "shell");
    py::object version = py::getattr(qv::import("ipykernel"), "__version__", py::str("unknown"));
    qv::raise(PyExc_RuntimeError,
              "FileInput reads the running cell's request identity from the kernel's _parent_ident, which "
              "ipykernel 6 keeps per channel (6.31 is tested); ipykernel " +
                  py::str(version).cast<std::string>() +
                  " has no shell entry there. Run the notebook on ipykernel 6: pip install 'ipykernel>=6,<7'.");
}

void restore_parents(py::handle shell, py::handle kernel, const Parents& saved) {
    kernel.attr("set_parent")(saved.ident, saved.header);
    py::handle sys = qv::import("sys");
    sys.attr("stdout").attr("parent_header") = saved.header;
    sys.attr("stderr").attr("parent_header") = saved.header;
    shell.attr("display_pub").attr("parent_header") = saved.header;
    shell.attr("set_parent") = saved.set_parent;
}

// process_messages(): handles every message waiting in the kernel's queue,
// nested in the running cell, keeping the output addressed to that cell.
py::object process_messages() {
    py::object shell = global("get_ipython")();
    py::object kernel = shell.attr("kernel");
    auto saved = std::make_shared<Parents>(
        Parents{shell_ident(kernel), kernel.attr("get_parent")("shell"), shell.attr("set_parent")});
    auto replaced = std::make_shared<bool>(false);
    sc::Step step = [shell, kernel, saved, replaced](py::object, const py::error_already_set* error) -> sc::Next {
        try {
            if (error) sc::rethrow(*error);
            if (!*replaced) {
                *replaced = true;
                shell.attr("set_parent") = global("set_parent_sink");
            }
            if (!truthy(kernel.attr("msg_queue").attr("empty")()))
                return sc::await_next(kernel.attr("do_one_iteration")());
        } catch (py::error_already_set&) {
            restore_parents(shell, kernel, *saved);
            throw;
        }
        restore_parents(shell, kernel, *saved);
        return sc::finish();
    };
    return sc::make(self_module, "process_messages", std::move(step));
}

// ---- ClientSideFile ----

py::object field(py::handle self, const char* name) { return self.attr(name); }
long long field_ll(py::handle self, const char* name) { return self.attr(name).cast<long long>(); }

void init_stream(qv::Args& a) {
    py::object self = a.self(), widget = a["widget"], module = self_module();
    py::object id = module.attr("chunk_listener_id");
    self.attr("id") = id;
    self.attr("widget") = widget;
    self.attr("version") = widget.attr("version");
    self.attr("file_index") = a["file_index"];
    self.attr("timeout") = a["timeout"];
    self.attr("valid") = true;
    self.attr("offset") = 0;
    self.attr("size") = qv::item(qv::item(widget.attr("file_info"), a["file_index"]), "size");
    self.attr("chunk_queue") = py::list();
    widget.attr("chunk_listeners")[id] = self;
    module.attr("chunk_listener_id") = id + py::int_(1);
    self.attr("waits") = 0;
}

py::object seek(qv::Args& a) {
    py::object self = a.self(), offset = a["offset"], whence = a["whence"];
    py::object position;
    if (qv::equals(whence, py::int_(0))) {
        position = offset;
    } else if (qv::equals(whence, py::int_(1))) {
        position = field(self, "offset") + offset;
    } else if (qv::equals(whence, py::int_(2))) {
        position = field(self, "size") + offset;
    } else {
        qv::raise(PyExc_ValueError, "whence " + std::string(py::str(whence)) +
                                        " invalid; use io.SEEK_SET (0), io.SEEK_CUR (1) or io.SEEK_END (2).");
    }
    if (qv::less(position, py::int_(0)))
        qv::raise(PyExc_ValueError, "seek to a negative position " + std::string(py::str(position)) + " (offset " +
                                        std::string(py::repr(offset)) + ", whence " + std::string(py::str(whence)) +
                                        "); a stream position is 0 or more, so pass an offset that lands there.");
    self.attr("offset") = position;
    return position;
}

// One read in progress: what read_all sees of its readinto call (or of
// read_rest_later, which does not pump: `pump` false).
struct Read {
    py::object stream, mem;
    bool pump = true;
    long long n = 0;
    double max_iterations = 0;
    long long bytes_read = 0;
    long long iterations = 0;
    enum class Waiting { Nothing, Sleep, PumpAfterSleep, PumpAfterChunk } waiting = Waiting::Nothing;
};

// Drops queued chunks that are not the next bytes of this read (leftovers
// of an earlier read); true when the oldest remaining one is.
bool next_chunk_queued(Read& r) {
    py::list queue = r.stream.attr("chunk_queue");
    while (py::len(queue) > 0) {
        py::object chunk = queue[0];
        bool at_position = qv::equals(qv::item(chunk, "offset"), r.stream.attr("offset"));
        bool fits = qv::item(chunk, "length").cast<long long>() <= r.n - r.bytes_read;
        if (at_position && fits) return true;
        queue.attr("pop")(0);
    }
    return false;
}

void consume_chunk(Read& r) {
    py::list queue = r.stream.attr("chunk_queue");
    py::object chunk = queue[0];
    long long chunk_size = qv::item(chunk, "length").cast<long long>();
    r.stream.attr("waits") = py::object(r.stream.attr("waits")) + py::int_(r.iterations);
    // A buffer of another length than "length" fails here, the record still queued.
    r.mem.attr("__setitem__")(py::slice(r.bytes_read, r.bytes_read + chunk_size, 1), qv::item(chunk, "buffer"));
    queue.attr("pop")(0);
    r.bytes_read += chunk_size;
    r.stream.attr("offset") = py::object(r.stream.attr("offset")) + py::int_(chunk_size);
    r.stream.attr("widget").attr("update_stats")(r.stream.attr("file_index"), chunk_size);
}

// One empty waiting pass: the selection and time-out checks, then a sleep.
sc::Next empty_pass(Read& r) {
    r.iterations += 1;
    py::object stream = r.stream;
    if (!qv::equals(stream.attr("version"), stream.attr("widget").attr("version"))) {
        stream.attr("valid") = false;
        qv::raise_exception(qv::import("builtins").attr("Exception")("File changed"));
    }
    if (static_cast<double>(r.iterations) > r.max_iterations) {
        stream.attr("valid") = false;
        qv::raise_exception(qv::import("builtins").attr("Exception")("Timeout"));
    }
    r.waiting = Read::Waiting::Sleep;
    return sc::await_next(asyncio().attr("sleep")(kSleepInterval));
}

// The next step of read_all after what it last awaited finished.
sc::Next read_all_step(Read& r) {
    switch (r.waiting) {
        case Read::Waiting::Sleep:
            if (!r.pump) break;
            r.waiting = Read::Waiting::PumpAfterSleep;
            return sc::await_next(global("process_messages")());
        case Read::Waiting::PumpAfterChunk:
            r.iterations = 0;
            break;
        case Read::Waiting::PumpAfterSleep:
        case Read::Waiting::Nothing:
            break;
    }
    r.waiting = Read::Waiting::Nothing;
    if (r.bytes_read >= r.n) return sc::finish(r.pump ? py::object(py::none()) : py::object(r.mem.attr("tobytes")()));
    if (!next_chunk_queued(r)) return empty_pass(r);
    consume_chunk(r);
    r.waiting = Read::Waiting::PumpAfterChunk;
    // without the pump, the loop runs the kernel's next messages meanwhile
    return sc::await_next(r.pump ? global("process_messages")() : asyncio().attr("sleep")(0));
}

py::object read_all(std::shared_ptr<Read> r) {
    sc::Step step = [r](py::object, const py::error_already_set* error) -> sc::Next {
        if (error) sc::rethrow(*error);
        return read_all_step(*r);
    };
    return sc::make(self_module, "ClientSideFile.read_all", std::move(step));
}

void send_request(py::handle self, long long n) {
    py::dict request("file_index"_a = self.attr("file_index"), "offset"_a = self.attr("offset"), "length"_a = n,
                     "id"_a = self.attr("id"));
    py::list args;
    args.append(request);
    self.attr("widget").attr("send")(py::dict("method"_a = "read", "args"_a = args));
}

// Makes the thread's event loop re-entrant when there is one, as the
// kernel's main thread always has.
void prepare_event_loop() {
    if (!truthy(global("has_event_loop")())) return;
    if (!truthy(global("has_nest_asyncio"))) qv::raise(PyExc_RuntimeError, kNestAsyncioMissing);
    global("nest_asyncio").attr("apply")();
}

py::object readinto(qv::Args& a) {
    py::object self = a.self();
    if (!truthy(self.attr("valid")))
        qv::raise_exception(qv::import("builtins").attr("Exception")("Invalid file state"));
    auto r = std::make_shared<Read>();
    r->stream = self;
    r->mem = qv::import("builtins").attr("memoryview")(a["buffer"]).attr("cast")("B");
    long long remaining = std::max(0LL, field_ll(self, "size") - field_ll(self, "offset"));
    r->n = std::min(static_cast<long long>(py::len(r->mem)), remaining);
    send_request(self, r->n);
    r->max_iterations = self.attr("timeout").cast<double>() / kSleepInterval;
    prepare_event_loop();
    asyncio().attr("run")(read_all(r));
    return py::int_(r->n);
}

// The rest of the stream as bytes, read by a coroutine that never pumps the
// kernel's messages: run as a task on the kernel's loop by a widget handler
// that has returned, its chunks arrive through the kernel's own dispatch of
// the upload messages between its polls. Nothing runs nested inside a
// message handler and asyncio stays unpatched, which a pump inside a
// handler cannot promise: the handler is itself a callback of the loop that
// the nested run drives, and the outer pass of that loop then finds its
// callbacks taken (asyncio's "pop from an empty deque", which ends the
// kernel). The checks and errors are those of readinto.
py::object read_rest_later(py::handle stream) {
    if (!truthy(stream.attr("valid")))
        qv::raise_exception(qv::import("builtins").attr("Exception")("Invalid file state"));
    auto r = std::make_shared<Read>();
    r->stream = py::reinterpret_borrow<py::object>(stream);
    r->pump = false;
    r->n = std::max(0LL, field_ll(stream, "size") - field_ll(stream, "offset"));
    r->mem = qv::import("builtins").attr("memoryview")(qv::import("builtins").attr("bytearray")(r->n)).attr("cast")("B");
    send_request(stream, r->n);
    r->max_iterations = stream.attr("timeout").cast<double>() / kSleepInterval;
    return read_all(r);
}

py::object readall(qv::Args& a) {
    py::object self = a.self();
    long long rest = std::max(0LL, field_ll(self, "size") - field_ll(self, "offset"));
    return self.attr("read")(rest);
}

void define_client_side_file(qv::Module& m) {
    qv::ClassBuilder c =
        m.cls("ClientSideFile", py::make_tuple(qv::import("io").attr("RawIOBase")),
              "A read-only, seekable raw stream over a file held in the browser by a QuorvelFileInput.\n\n"
              "Each read asks the browser for its byte range and waits for the chunks (at most `timeout` seconds\n"
              "for each), running the kernel's queued messages meanwhile. A read fails with Exception('File\n"
              "changed') when the widget's selection changed and Exception('Timeout') when a chunk does not\n"
              "come; the stream is then invalid for good (Exception('Invalid file state')).");
    c.method("__init__", "self, widget, file_index, timeout=30", [](qv::Args& a) { init_stream(a); });
    c.method(
        "handle_chunk", "self, content, buffer",
        [](qv::Args& a) {
            py::object content = a["content"];
            content["buffer"] = a["buffer"];
            a.self().attr("chunk_queue").attr("append")(content);
        },
        "Queues one chunk record, its bytes stored under 'buffer'.");
    c.method("readable", "self", [](qv::Args&) { return true; });
    c.method("seekable", "self", [](qv::Args&) { return true; });
    c.method("seek", "self, offset, whence=0", [](qv::Args& a) { return seek(a); },
             "Moves the position (whence 0: from the start, 1: from here, 2: from the end); a negative position "
             "raises ValueError.");
    c.method("tell", "self", [](qv::Args& a) { return a.self().attr("offset"); });
    c.method("readinto", "self, buffer", [](qv::Args& a) { return readinto(a); },
             "Reads up to len(buffer) bytes from the browser into `buffer`; returns their number.");
    c.method("readall", "self", [](qv::Args& a) { return readall(a); }, "Everything from the position to the end.");
    c.build(m);
}

// ---- QuorvelFileInput ----

const char* const kFileInputTemplate = R"tpl(<template>
  <div>
    <v-file-input
        v-model="myfiles"
        :disabled="disabled"
        :multiple="multiple"
        :counter="multiple"
        :webkitdirectory="directory"
        :directory="directory"
        :accept="accept"
        :class="class_"
        :style="style_"
        :loading="loading"
        :hide-details="hide_details"
        show-size
        :show-size="show_size"
        :placeholder="placeholder"
        show-counter
        outlined
        clearable
        dense
        chips
        @change="setFiles"
    ></v-file-input>
    <v-progress-linear
        v-if="show_progress && (total_progress > 0 || progress_indeterminate)"
        :indeterminate="progress_indeterminate"
        :value="progress_indeterminate ? 0 : total_progress"
    ></v-progress-linear>
  </div>
</template>
<script>
module.exports = {
  created() {
    this.chunk_size = 2 * 1024 * 1024;
  },
  methods: {
    setFiles(e) {
      if (!e) {
        this.native_file_info = [];
        this.file_info = [];
        return;
      }
      this.native_file_info = e instanceof File ? [e] : e;
      this.file_info = this.native_file_info.map((f) => ({
        name: f.name,
        size: f.size,
        lastModified: f.lastModified,
        type: f.type,
      }));
    },
    jupyter_clear() {
      this.myfiles = undefined;
      this.setFiles(false);
    },
    jupyter_read(request) {
      const id = request.id;
      const file_index = request.file_index;
      const send_chunks = async () => {
        let to_do = request.length;
        let sub_offset = request.offset;
        while (to_do > 0) {
          const sub_length = Math.min(to_do, this.chunk_size);
          const file = this.native_file_info[file_index];
          const buffer = await file.slice(sub_offset, sub_offset + sub_length).arrayBuffer();
          this.upload({id, file_index, offset: sub_offset, length: sub_length}, [buffer]);
          to_do -= sub_length;
          sub_offset += sub_length;
        }
      };
      send_chunks();
    },
  },
};
</script>)tpl";

void reset_stats(py::handle self) {
    py::list info = self.attr("file_info");
    py::list zeros;
    long long total = 0;
    for (py::handle record : info) {
        zeros.append(py::int_(0));
        total += qv::item(record, "size").cast<long long>();
    }
    self.attr("stats") = zeros;
    self.attr("total_progress") = 0;
    self.attr("total_progress_inner") = 0;
    self.attr("total_size_inner") = total;
}

void update_stats(qv::Args& a) {
    py::object self = a.self(), index = a["file_index"], bytes = a["bytes_read"];
    py::list stats = self.attr("stats");
    if (!py::isinstance<py::int_>(index) || index.cast<long long>() < 0 ||
        index.cast<long long>() >= static_cast<long long>(py::len(stats)))
        qv::raise(PyExc_IndexError, "update_stats: file_index " + std::string(py::repr(index)) +
                                        " is not the position of a picked file (0 to " +
                                        std::to_string(static_cast<long long>(py::len(stats)) - 1) + ").");
    stats[index] = py::object(stats[index]) + bytes;
    long long total_read = 0;
    for (py::handle s : stats) total_read += s.cast<long long>();
    long long size = self.attr("total_size_inner").cast<long long>();
    // A byte count while the selection holds no bytes counts as 0 %.
    long long percent =
        size == 0 ? 0
                  : static_cast<long long>(std::nearbyint(static_cast<double>(total_read) / static_cast<double>(size) * 100.0));
    if (percent != self.attr("total_progress_inner").cast<long long>()) {
        self.attr("total_progress_inner") = percent;
        self.attr("total_progress") = percent;
    }
}

py::object get_files(qv::Args& a) {
    py::object self = a.self(), timeout = a["timeout"];
    if (!(py::isinstance<py::int_>(timeout) || py::isinstance<py::float_>(timeout)) || py::isinstance<py::bool_>(timeout) ||
        !(timeout.cast<double>() > 0))
        qv::raise(PyExc_ValueError, "get_files: timeout must be a positive number of seconds (timeout is " +
                                        std::string(py::repr(timeout)) + ").");
    py::list files;
    py::object deepcopy = global("deepcopy");
    py::list info = self.attr("file_info");
    for (std::size_t index = 0; index < py::len(info); ++index) {
        py::object file = deepcopy(info[index]);
        file["file_obj"] = global("ClientSideFile")(self, index, timeout);
        files.append(file);
    }
    return files;
}

void upload(qv::Args& a) {
    py::object self = a.self(), content = a["content"];
    py::object id = qv::item(content, "id");
    py::dict listeners = self.attr("chunk_listeners");
    if (!qv::contains(listeners, id)) return;
    py::object listener = listeners[id];
    if (!qv::equals(listener.attr("version"), self.attr("version"))) {
        listeners.attr("pop")(id);
        return;
    }
    listener.attr("handle_chunk")(content, qv::item(a["buffers"], 0));
}

void define_file_input(qv::Module& m) {
    qv::ClassBuilder c = m.cls("QuorvelFileInput", py::make_tuple(kit::vuetify_template()),
                               "The dashboard's file picker: the files stay in the browser until kernel code reads "
                               "the streams that get_files hands out.");
    c.attr("data", kit::text("{myfiles: undefined}"))
        .attr("file_info", kit::list())
        .attr("version", kit::integer(0))
        .attr("multiple", kit::flag(true))
        .attr("disabled", kit::flag(false))
        .attr("directory", kit::flag(false))
        .attr("accept", kit::text(""))
        .attr("total_progress", kit::integer(0))
        .attr("show_progress", kit::flag(false))
        .attr("progress_indeterminate", kit::flag(false))
        .attr("class_", kit::text(""))
        .attr("style_", kit::text(""))
        .attr("loading", kit::flag(false))
        .attr("hide_details", kit::flag(true))
        .attr("show_size", kit::flag(false))
        .attr("placeholder", kit::text(""));
    c.attr("total_progress_inner", py::int_(0)).attr("total_size_inner", py::int_(0));
    c.method("__init__", "self, **kwargs", [](qv::Args& a) {
        py::object self = a.self();
        self.attr("chunk_listeners") = py::dict();
        self.attr("stats") = py::list();
        qv::call_kw_copy(a.super().attr("__init__"), a["kwargs"]);
    });
    c.method(
        "vue_change_func", "self, data", [](qv::Args&) {}, "The change handler before on_event: does nothing.");
    c.method(
        "on_event", "self, event, func",
        [](qv::Args& a) {
            py::object event = a["event"];
            if (!qv::equals(event, "change"))
                qv::raise(PyExc_ValueError, "on_event handles only the event 'change' (on_event: event is " +
                                                std::string(py::repr(event)) + ").");
            kit::require_callable(a["func"], "on_event");
            a.self().attr("vue_change_func") = kit::partial(global("_relay_change"), a["func"], a.self(), event);
        },
        "Registers func(widget, 'change', file_info) for selection changes, replacing the earlier handler.");
    kit::add_template(c, self_module, kFileInputTemplate);
    py::object changed = qv::make_function(
        {"_file_info_changed", "QuorvelFileInput._file_info_changed", self_module.name, "self, change"},
        qv::to_body([](qv::Args& a) {
            py::object self = a.self();
            self.attr("version") = py::object(self.attr("version")) + py::int_(1);
            self.attr("reset_stats")();
            self.attr("vue_change_func")(self.attr("file_info"));
        }));
    c.attr("_file_info_changed", kit::traitlets().attr("observe")("file_info")(changed));
    c.method("update_stats", "self, file_index, bytes_read", [](qv::Args& a) { update_stats(a); },
             "Counts bytes_read more bytes of file `file_index` and updates the whole percentage.");
    c.method("get_files", "self, timeout=30", [](qv::Args& a) { return get_files(a); },
             "One copy of each file record with a new ClientSideFile under 'file_obj'.");
    c.method(
        "clear", "self",
        [](qv::Args& a) {
            a.self().attr("reset_stats")();
            a.self().attr("send")(py::dict("method"_a = "clear", "args"_a = py::list()));
        },
        "Resets the statistics and empties the selection in the browser.");
    c.method("reset_stats", "self", [](qv::Args& a) { reset_stats(a.self()); },
             "Restarts the byte counts for the current selection.");
    c.method("vue_upload", "self, content, buffers=()", [](qv::Args& a) { upload(a); },
             "Hands one uploaded chunk to its stream; a chunk of an earlier selection removes its stream.");
    c.build(m);
}

}  // namespace

QV_MODULE(self_module.name) {
    m.doc("The file picker QuorvelFileInput and ClientSideFile, its streams over browser-held files.");
    m.set("traitlets", qv::import_owned("traitlets"));
    m.set("v", qv::import_owned("ipyvuetify"));
    m.set("asyncio", qv::import_owned("asyncio"));
    m.bind_from("copy", "deepcopy");
    m.bind_from("IPython", "get_ipython");
    m.set("chunk_listener_id", py::int_(0));
    try {
        m.set("nest_asyncio", qv::import_owned("nest_asyncio"));
        m.set("has_nest_asyncio", py::bool_(true));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
        m.set("has_nest_asyncio", py::bool_(false));
    }
    kit::define_relays(m);
    sc::define_step_coroutine(m);
    m.def(
        "has_event_loop", "",
        [](qv::Args&) {
            try {
                asyncio().attr("get_event_loop")();
                return true;
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_RuntimeError)) throw;
                return false;
            }
        },
        "Whether the current thread has an event loop (running or not).");
    m.def(
        "set_parent_sink", "*args, **kwargs", [](qv::Args&) {},
        "Stands in for the shell's set_parent while nested messages run: does nothing.");
    m.def("process_messages", "", [](qv::Args&) { return process_messages(); },
          "A coroutine that handles every message waiting in the kernel's queue, nested in the running cell,\n"
          "with the cell's parent records restored afterwards (also when handling fails).");
    m.def("read_rest_later", "stream", [](qv::Args& a) { return read_rest_later(a["stream"]); },
          "A coroutine that reads the rest of the ClientSideFile `stream` and returns it as bytes, without\n"
          "running the kernel's queued messages itself: for a task on the kernel's running loop, started by a\n"
          "widget handler that then returns, so the kernel's own dispatch delivers the chunks. Fails as a read\n"
          "does (Exception 'Invalid file state', 'File changed', 'Timeout').");
    define_client_side_file(m);
    define_file_input(m);
}

}  // namespace quorvel::dashboard::custom_widgets::file_inputs
