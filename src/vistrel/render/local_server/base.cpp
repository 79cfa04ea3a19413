// The local chart server: one FastAPI application per process, served by
// uvicorn on 127.0.0.1 in a daemon thread, behind a request guard that
// refuses foreign hosts, unkeyed call backs and oversized bodies before a
// body is read and drops requests whose body comes too late; the registry
// of image targets that PNG exports wait on; and the process's work lock.
#include "prelude.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <functional>
#include <memory>

#include "vistrel/render/local_server/async_handler.hpp"
#include "vistrel/render/local_server/image_target.hpp"
#include "vistrel/render/local_server/server_class.hpp"
#include "vistrel/render/local_server/server_key.hpp"
#include "vistrel/render/local_server/store_lock.hpp"

namespace vistrel::render::local_server::base {

namespace {

using qv::truthy;

using store_lock::Hold;
namespace it = image_target;

constexpr const char* kLocalhost = "127.0.0.1";
constexpr long kFirstPort = 5001;
constexpr long kPortLimit = 9500;
constexpr const char* kNoPort = "Not able to run local server this time. Please try again later.";
// The largest request body the server reads: a chart image as a data URL
// is a few megabytes.
constexpr long kMaxBodyBytes = 64L << 20;
// The seconds a request body may take to arrive. Pages post over the
// loopback interface, where even the largest body takes well under a second.
constexpr double kBodyTimeout = 20.0;

void check_port(long port) {
    if (port < 0 || port > 65535) qv::raise(PyExc_OverflowError, "port must be 0-65535, not " + std::to_string(port));
}

// True when a TCP connection to the loopback address at `port` succeeds.
bool port_in_use(long port) {
    check_port(port);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, kLocalhost, &addr.sin_addr);
    int rc = -1;
    int err = 0;
    {
        py::gil_scoped_release released;
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            err = errno;
        } else {
            rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
            ::close(fd);
        }
    }
    if (err != 0) {
        errno = err;
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    return rc == 0;
}

long available_port(long port) {
    while (port_in_use(port)) {
        ++port;
        if (port >= kPortLimit) qv::raise(PyExc_Exception, kNoPort);
    }
    return port;
}

// A listening socket on the loopback address at `port`; raises OSError
// when the port cannot be bound.
py::object bind_socket(long port) {
    check_port(port);
    py::handle socket = qv::import("socket");
    py::object sock = socket.attr("socket")(socket.attr("AF_INET"), socket.attr("SOCK_STREAM"));
    try {
        sock.attr("setsockopt")(socket.attr("SOL_SOCKET"), socket.attr("SO_REUSEADDR"), 1);
        sock.attr("bind")(py::make_tuple(kLocalhost, port));
        sock.attr("listen")(128);
    } catch (py::error_already_set&) {
        sock.attr("close")();
        throw;
    }
    return sock;
}

// --- the request guard ---

// Every value of the header `name` (lower case) in an ASGI scope.
std::vector<std::string> header_values(py::handle scope, std::string_view name) {
    std::vector<std::string> values;
    for (py::handle pair : qv::item(scope, "headers")) {
        if (qv::item(pair, py::int_(0)).cast<std::string>() == name)
            values.push_back(qv::item(pair, py::int_(1)).cast<std::string>());
    }
    return values;
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// True for a Host header that names the loopback interface: 127.0.0.1,
// localhost or [::1], with or without a port. A page that a foreign name
// resolved to this machine (DNS rebinding) sends that name and is refused.
bool is_loopback_host(const std::string& header) {
    std::string host = lower(header);
    std::size_t end = host.rfind(':');
    if (!host.empty() && host[0] == '[') end = host.find(']') == std::string::npos ? 0 : host.find(']') + 1;
    std::string name = host.substr(0, end);
    std::string port = end < host.size() ? host.substr(end) : "";
    if (!port.empty()) {
        if (port[0] != ':' || port.size() < 2 || port.size() > 6) return false;
        for (std::size_t i = 1; i < port.size(); ++i)
            if (!std::isdigit(static_cast<unsigned char>(port[i]))) return false;
    }
    return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

// True for the content type of a JSON body ("application/json", parameters allowed).
bool is_json(const std::string& content_type) {
    std::string media = lower(content_type.substr(0, content_type.find(';')));
    std::size_t first = media.find_first_not_of(" \t");
    std::size_t last = media.find_last_not_of(" \t");
    return first != std::string::npos && media.substr(first, last - first + 1) == "application/json";
}

struct Refusal {
    int status;
    std::string detail;
};

// Why the guard refuses an HTTP request, judged on its head alone (its body
// is not read yet), or nullopt to let it through. In order: a Host that is
// not the loopback interface (403); a call back (`keyed`, any method but a
// CORS preflight) without the server key (403); a body of unknown length
// (411) or over `max_body` bytes (413); a call back whose body is not JSON
// (415).
std::optional<Refusal> refusal_of(py::handle scope, bool keyed, long max_body) {
    std::vector<std::string> hosts = header_values(scope, "host");
    if (hosts.size() != 1 || !is_loopback_host(hosts[0]))
        return Refusal{403, "the chart server answers only requests addressed to 127.0.0.1, localhost or [::1]"};
    std::string method = qv::item(scope, "method").cast<std::string>();
    if (keyed && method != "OPTIONS") {
        std::vector<std::string> keys = header_values(scope, "x-vistrel-key");
        py::object server = qv::import_from("vistrel.render.local_server.base", "LocalServer");
        if (keys.size() != 1 || !server_key::is_server_key(server, keys[0])) return Refusal{403, server_key::kRefusal};
    }
    std::vector<std::string> lengths = header_values(scope, "content-length");
    if (lengths.empty() && !header_values(scope, "transfer-encoding").empty())
        return Refusal{411, "send the request body with a Content-Length header"};
    for (const std::string& length : lengths) {
        bool digits = !length.empty() && length.size() <= 18 &&
                      std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!digits) return Refusal{400, "the Content-Length header is not a number"};
        if (std::stol(length) > max_body)
            return Refusal{413, "the request body is over the chart server's limit of " + std::to_string(max_body) +
                                    " bytes (LocalServer.max_body_bytes)"};
    }
    if (keyed && method == "POST") {
        std::vector<std::string> types = header_values(scope, "content-type");
        if (types.size() != 1 || !is_json(types[0]))
            return Refusal{415, "send the request body as JSON, with the header Content-Type: application/json"};
    }
    return std::nullopt;
}

// --- the body deadline ---
//
// A request that passed the guard may still hold its connection by sending
// its body slowly or never. The guard hands the application a receive that
// ends every wait for the body at one deadline; at the deadline the guard
// answers 408 with "Connection: close" (the server then closes the
// connection) unless the application has begun its own answer, and the
// application is told the client went away (http.disconnect) and has what
// it sends afterwards dropped. Everything here runs on the event loop.

struct BodyWait {
    bool body_read = false;      // the body's last part arrived: later receives pass straight through
    bool timed_out = false;      // the deadline passed: receives answer http.disconnect
    bool guard_answered = false; // the guard sent the 408: the application's sends are dropped
    bool app_answered = false;   // the application began its answer
};

py::dict disconnect_message() {
    py::dict message;
    message["type"] = py::str("http.disconnect");
    return message;
}

std::string seconds_text(double seconds) { return py::str(py::float_(seconds)).cast<std::string>(); }

// The request's own receive and send, as the server handed them to the guard.
struct Exchange {
    py::object scope, receive, send;
};

// Sets `result` (an asyncio future) unless it is settled already.
void settle(const py::object& result, py::object value) {
    if (!truthy(result.attr("done")())) result.attr("set_result")(value);
}

// Sends the 408 answer through the request's own send; `then` runs once it
// has been sent (or failed: the connection is gone, nothing is left to answer).
void answer_late_body(const Exchange& x, double limit, std::function<void()> then) {
    py::dict content;
    content["detail"] = py::str("the request body did not arrive within " + seconds_text(limit) +
                                " seconds (LocalServer.body_timeout); the request was dropped");
    py::dict headers;
    headers["Connection"] = py::str("close");
    py::object answer = qv::import("fastapi.responses")
                            .attr("JSONResponse")(content, py::arg("status_code") = 408, py::arg("headers") = headers);
    py::object sending = qv::import("asyncio").attr("ensure_future")(answer(x.scope, x.receive, x.send));
    sending.attr("add_done_callback")(qv::make_function(
        {"after_late_body_answer", "RequestGuard.after_late_body_answer", "vistrel.render.local_server.base", "task",
         nullptr, {}},
        [then](qv::Args& a) {
            py::object task = a["task"];
            if (!truthy(task.attr("cancelled")())) task.attr("exception")();
            then();
            return py::none();
        }));
}

// What happens at the deadline of a wait: the guard takes the request over.
// The wait for the message stops; the application learns that the client
// went away, after the guard's 408 unless the application has begun its
// own answer.
py::object deadline_step(std::shared_ptr<BodyWait> wait, Exchange x, py::object message, py::object result,
                         double limit) {
    return qv::make_function(
        {"on_deadline", "RequestGuard.on_deadline", "vistrel.render.local_server.base", "", nullptr, {}},
        [wait, x, message, result, limit](qv::Args&) {
            if (truthy(result.attr("done")())) return py::none();
            wait->timed_out = true;
            message.attr("cancel")();
            if (wait->app_answered) {
                settle(result, disconnect_message());
            } else {
                wait->guard_answered = true;
                answer_late_body(x, limit, [result] { settle(result, disconnect_message()); });
            }
            return py::none();
        });
}

// What happens when the awaited message arrives before the deadline: it is
// handed on, and once the body's last part is in, later receives pass
// straight through.
py::object message_step(std::shared_ptr<BodyWait> wait, py::object result, py::object timer) {
    return qv::make_function(
        {"on_message", "RequestGuard.on_message", "vistrel.render.local_server.base", "task", nullptr, {}},
        [wait, result, timer](qv::Args& a) {
            timer.attr("cancel")();
            py::object task = a["task"];
            if (truthy(task.attr("cancelled")())) {
                if (!wait->timed_out) result.attr("cancel")();
                return py::none();
            }
            py::object error = task.attr("exception")();
            // After the deadline the answer is the guard's.
            if (wait->timed_out || truthy(result.attr("done")())) return py::none();
            if (!error.is_none()) {
                result.attr("set_exception")(error);
                return py::none();
            }
            py::object got = task.attr("result")();
            if (!qv::equals(qv::item(got, "type"), "http.request") || !truthy(got.attr("get")("more_body", false)))
                wait->body_read = true;
            settle(result, got);
            return py::none();
        });
}

// One receive while the body is still to come: a future of the next
// message that the deadline (loop time) cuts short.
py::object receive_before(std::shared_ptr<BodyWait> wait, const Exchange& x, py::handle loop, double deadline,
                          double limit) {
    py::object message = qv::import("asyncio").attr("ensure_future")(x.receive());
    py::object result = loop.attr("create_future")();
    double left = std::max(0.0, deadline - loop.attr("time")().cast<double>());
    py::object timer = loop.attr("call_later")(left, deadline_step(wait, x, message, result, limit));
    message.attr("add_done_callback")(message_step(wait, result, timer));
    return result;
}

// The receive of a guarded request whose whole body must have arrived
// `limit` seconds from now.
py::object timed_receive(std::shared_ptr<BodyWait> wait, Exchange x, double limit) {
    py::object loop = qv::import("asyncio").attr("get_running_loop")();
    const double deadline = loop.attr("time")().cast<double>() + limit;
    return qv::make_function({"receive", "RequestGuard.receive", "vistrel.render.local_server.base", "", nullptr, {}},
                             [wait, x, loop, deadline, limit](qv::Args&) -> py::object {
                                 if (wait->timed_out) return async_handler::done(disconnect_message());
                                 if (wait->body_read) return x.receive();
                                 return receive_before(wait, x, loop, deadline, limit);
                             });
}

// The send of a guarded request: notes that the application answers, and
// drops what it sends once the guard has answered in its place.
py::object guarded_send(std::shared_ptr<BodyWait> wait, py::object send) {
    return qv::make_function(
        {"send", "RequestGuard.send", "vistrel.render.local_server.base", "message", nullptr, {}},
        [wait, send](qv::Args& a) -> py::object {
            py::object message = a["message"];
            if (wait->guard_answered) return async_handler::done(py::none());
            if (qv::equals(qv::item(message, "type"), "http.response.start")) wait->app_answered = true;
            return send(message);
        });
}

// LocalServer.body_timeout as seconds; nullopt for None (no limit).
std::optional<double> body_timeout() {
    py::object limit = qv::import_from("vistrel.render.local_server.base", "LocalServer").attr("body_timeout");
    if (limit.is_none()) return std::nullopt;
    double seconds = py::float_(limit).cast<double>();
    if (!(seconds > 0) || !std::isfinite(seconds))
        qv::raise(PyExc_ValueError, "LocalServer.body_timeout must be a positive number of seconds or None, not " +
                                        py::repr(limit).cast<std::string>());
    return seconds;
}

// The JSON answer {"detail": ...} of a refusal, an ASGI application.
py::object refusal_answer(const Refusal& refusal) {
    py::dict content;
    content["detail"] = py::str(refusal.detail);
    return qv::import("fastapi.responses").attr("JSONResponse")(content, py::arg("status_code") = refusal.status);
}

// The paths of the router js2py: the calls back that need the server key.
py::frozenset keyed_paths() {
    py::set paths;
    for (py::handle route : qv::import_from("vistrel.render.local_server.local_endpoints", "js2py").attr("routes"))
        paths.add(route.attr("path"));
    return py::frozenset(paths);
}

py::list cors_origins() {
    py::list origins;
    for (const char* o : {"*", "http://localhost:4000", "http://localhost:8080", "http://localhost:8888",
                          "https://colab.research.google.com"})
        origins.append(py::str(o));
    return origins;
}

// The web application: the request guard, then CORS, in front of the
// routers of the class, in order, and the liveness route.
py::object build_app(py::handle klass) {
    py::list routers;
    {
        Hold hold(klass.attr("_lock"));
        for (py::handle r : klass.attr("router_list")) routers.append(r);
    }
    py::object app =
        qv::import("fastapi").attr("FastAPI")(py::arg("debug") = false, py::arg("docs_url") = py::none(),
                                              py::arg("redoc_url") = py::none(), py::arg("openapi_url") = py::none());
    app.attr("add_middleware")(qv::import("fastapi.middleware.cors").attr("CORSMiddleware"),
                               py::arg("allow_origins") = cors_origins(), py::arg("allow_credentials") = false,
                               py::arg("allow_methods") = py::make_tuple("*"),
                               py::arg("allow_headers") = py::make_tuple("*"));
    // Added last, so it is the outermost: it sees every request first.
    app.attr("add_middleware")(qv::import_from("vistrel.render.local_server.base", "RequestGuard"),
                               py::arg("keyed_paths") = keyed_paths(),
                               py::arg("max_body_bytes") = klass.attr("max_body_bytes"));
    for (py::handle r : routers) app.attr("include_router")(r);
    py::list get;
    get.append(py::str("GET"));
    app.attr("add_api_route")("/", qv::import_from("vistrel.render.local_server.base", "index"),
                              py::arg("methods") = get);
    return app;
}

// The server that serves `app` on the listening socket `sock`.
py::object make_server(py::handle app, long port) {
    py::handle uvicorn = qv::import("uvicorn");
    py::object config = uvicorn.attr("Config")(app, py::arg("host") = kLocalhost, py::arg("port") = port,
                                               py::arg("log_level") = "error", py::arg("loop") = "asyncio");
    return uvicorn.attr("Server")(config);
}

// RequestGuard, the ASGI middleware that judges each request on its head.
void define_request_guard(qv::Module& m) {
    auto guard = m.cls("RequestGuard", py::tuple(),
                       "ASGI middleware in front of the chart server's application.\n\n"
                       "It judges each HTTP request on its head, before the body is read: a Host\n"
                       "that is not 127.0.0.1, localhost or [::1] (any port) gets 403; a request\n"
                       "to one of `keyed_paths` (other than a CORS preflight) without the server\n"
                       "key gets 403; a body without a Content-Length gets 411, one over\n"
                       "`max_body_bytes` 413; a POST to a keyed path whose body is not JSON 415.\n"
                       "A request it lets through must deliver its whole body within\n"
                       "LocalServer.body_timeout seconds of its head; a late one is answered 408\n"
                       "and its connection closed.");
    guard.method("__init__", "self, app, keyed_paths=(), max_body_bytes=?",
                 [](qv::Args& a) {
                     py::object self = a.self();
                     self.attr("app") = a["app"];
                     self.attr("keyed_paths") = py::frozenset(a["keyed_paths"]);
                     self.attr("max_body_bytes") = py::int_(a["max_body_bytes"]);
                 },
                 nullptr, {py::int_(kMaxBodyBytes)});
    guard.method("__call__", "self, scope, receive, send", [](qv::Args& a) -> py::object {
        py::object self = a.self();
        py::object scope = a["scope"], receive = a["receive"], send = a["send"];
        // The guard returns the awaitable of whoever answers: the refusal or
        // the application. Only HTTP requests are judged.
        if (!qv::equals(qv::item(scope, "type"), "http")) return self.attr("app")(scope, receive, send);
        bool keyed = qv::contains(self.attr("keyed_paths"), qv::item(scope, "path"));
        std::optional<Refusal> refusal = refusal_of(scope, keyed, self.attr("max_body_bytes").cast<long>());
        if (refusal) return refusal_answer(*refusal)(scope, receive, send);
        std::optional<double> limit = body_timeout();
        if (!limit) return self.attr("app")(scope, receive, send);
        auto wait = std::make_shared<BodyWait>();
        return self.attr("app")(scope, timed_receive(wait, {scope, receive, send}, *limit), guarded_send(wait, send));
    });
    guard.build(m);
}

// The class-level state of LocalServer, shared by every construction.
void define_server_state(qv::ClassBuilder& cls, const py::list& routers) {
    cls.attr("started", py::bool_(false));
    cls.attr("resources", py::dict());
    cls.attr("router_list", routers);
    cls.attr("port", py::int_(available_port(kFirstPort)));
    // Made when the server first starts; pages send it with every call back.
    cls.attr("server_key", py::none());
    // The largest request body the server reads, in bytes; read when the
    // application is built.
    cls.attr("max_body_bytes", py::int_(kMaxBodyBytes));
    // Image targets registered by exports: the target text as the page
    // sends it, to the target (a capsule holding the registered folder's
    // descriptor and the file name), until its image is handled or the
    // export drops it.
    cls.attr("image_targets", py::dict());
    // Why the image of a registered target could not be written, by target
    // text, until the export waiting for it takes the reason.
    cls.attr("image_failures", py::dict());
    cls.attr("_lock", qv::import("threading").attr("RLock")());
    // The work lock of the process (work_lock.hpp): event callbacks run
    // holding it, and kernel-side handlers that touch the same data sets,
    // models and test suites take it too.
    cls.attr("work_lock", qv::import("threading").attr("RLock")());
    // The daemon thread that runs event callbacks and its queue, made at
    // the first callback.
    cls.attr("callback_queue", py::none());
    cls.attr("callback_thread", py::none());
    // The seconds a request's body may take to arrive, from the moment its
    // head was read; a request whose body is late is answered 408 and its
    // connection closed. None: no limit. Read at each request.
    cls.attr("body_timeout", py::float_(kBodyTimeout));
}

// LocalServer.run: binds the port (the next free one when it was taken
// since the search), builds the application and serves it in a daemon thread.
void run_server(qv::Args& a) {
    py::handle klass = a.owner();
    py::object self = a.self();
    Hold hold(klass.attr("_lock"));
    py::dict own = self.attr("__dict__");
    if (own.contains("t") && truthy(py::object(own["t"]).attr("is_alive")())) return;
    // Bind here, so the port is ours before the thread starts; a port
    // that another program took since the search is skipped.
    long port = klass.attr("port").cast<long>();
    py::object sock;
    while (true) {
        try {
            sock = bind_socket(port);
            break;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
            if (port + 1 >= kPortLimit) qv::raise_from(e, PyExc_Exception, kNoPort);
            port = available_port(port + 1);
        }
    }
    py::object server;
    try {
        server = make_server(build_app(klass), port);
    } catch (py::error_already_set&) {
        sock.attr("close")();
        throw;
    }
    klass.attr("port") = py::int_(port);
    if (klass.attr("server_key").is_none())
        klass.attr("server_key") = qv::import("secrets").attr("token_urlsafe")(32);
    // The thread runs the serving loop directly: no native frame stays
    // on its stack, so the interpreter can end it at exit.
    py::list sockets;
    sockets.append(sock);
    py::dict kwargs;
    kwargs["sockets"] = sockets;
    py::object thread = qv::import("threading")
                            .attr("Thread")(py::arg("target") = server.attr("run"), py::arg("kwargs") = kwargs,
                                            py::arg("name") = "vistrel-chart-server", py::arg("daemon") = true);
    try {
        thread.attr("start")();
    } catch (py::error_already_set&) {
        sock.attr("close")();
        throw;
    }
    self.attr("t") = thread;
    klass.attr("started") = py::bool_(true);
}

// LocalServer.add_image_target: checks that the path names a file and opens
// its folder now (see the method's docstring).
void add_image_target(qv::Args& a) {
    py::handle os = qv::import("os");
    py::handle ospath = qv::import("os.path");
    py::object text = os.attr("fspath")(a["path"]);
    if (!py::isinstance<py::str>(text))
        qv::raise(PyExc_TypeError,
                  "the image target must be a text path, not " + py::repr(text).cast<std::string>());
    std::string raw = text.cast<std::string>();
    if (raw.find('\0') != std::string::npos)
        qv::raise(PyExc_ValueError, "the image target must be a file path without NUL characters, not " +
                                        py::repr(text).cast<std::string>());
    py::object full = ospath.attr("abspath")(text);
    py::tuple parts = ospath.attr("split")(full);
    if (raw.empty() || raw.back() == '/' || parts[1].cast<std::string>().empty() ||
        ospath.attr("isdir")(full).cast<bool>())
        qv::raise(PyExc_ValueError,
                  "the image target must name a file, not a folder: " + py::repr(text).cast<std::string>());
    py::object folder = ospath.attr("realpath")(parts[0]);
    py::object target = it::open_target(folder.cast<std::string>(), parts[1].cast<std::string>());
    py::handle klass = a.owner();
    Hold hold(klass.attr("_lock"));
    klass.attr("image_targets")[text] = target;
    klass.attr("image_failures").attr("pop")(text, py::none());
}

}  // namespace

QV_MODULE("vistrel.render.local_server.base") {
    py::object general = qv::import_from("vistrel.render.local_server.local_endpoints", "general");
    py::object js2py = qv::import_from("vistrel.render.local_server.local_endpoints", "js2py");
    m.set("localhost", py::str(kLocalhost));

    m.def(
        "is_port_in_use", "port", [](qv::Args& a) { return port_in_use(a["port"].cast<long>()); },
        "True when a TCP connection to 127.0.0.1 at `port` succeeds.");
    m.def(
        "find_available_port", "port", [](qv::Args& a) { return available_port(a["port"].cast<long>()); },
        "The first port from `port` upward that answers no connection on 127.0.0.1.\n\n"
        "Raises Exception when every port below 9500 answers.");

    py::object index = async_handler::mark_async(qv::make_function(
        {"index", "index", m.name(), "", "Liveness answer of the local chart server.", {}}, [](qv::Args&) {
            py::dict answer;
            answer["id"] = py::str("test");
            return async_handler::done(answer);
        }));
    m.set("index", index);

    py::list routers;
    routers.append(general);
    routers.append(js2py);

    define_request_guard(m);

    auto cls = m.cls("LocalServer", py::tuple(),
                     "The local chart server of this process.\n\n"
                     "Every construction gives the one instance. `run` starts the server on\n"
                     "127.0.0.1 at `port` in a daemon thread; it serves the chart scripts and\n"
                     "the calls that chart pages send back.");
    define_server_state(cls, routers);

    cls.staticmethod("__new__", "cls, *args, **kwargs", [](qv::Args& a) -> py::object {
        py::object klass = a["cls"];
        if (!py::hasattr(klass, "instance"))
            klass.attr("instance") = qv::import("builtins").attr("object").attr("__new__")(klass);
        return klass.attr("instance");
    });
    cls.method("__init__", "self", [](qv::Args&) {});
    cls.method(
        "add_resource", "self, resource",
        [](qv::Args& a) {
            py::object resource = a["resource"];
            py::object table = a.owner().attr("resources");
            table[resource.attr("id")] = resource;
        },
        "Keep the container in the server's own registry under its id.");
    cls.method(
        "get_resource", "self, id", [](qv::Args& a) { return a.owner().attr("resources").attr("get")(a["id"]); },
        "The container kept under `id` in the server's own registry, or None.");
    cls.method(
        "start_api_server", "self", [](qv::Args& a) { a.self().attr("serve_api")(a.owner().attr("port")); },
        "Serve at the class-level port in the calling thread; returns when serving ends.");
    cls.method(
        "serve_api", "self, port",
        [](qv::Args& a) {
            py::handle klass = a.owner();
            long port = a["port"].cast<long>();
            py::object sock = bind_socket(port);
            py::object server = make_server(build_app(klass), port);
            klass.attr("started") = py::bool_(true);
            py::list sockets;
            sockets.append(sock);
            server.attr("run")(py::arg("sockets") = sockets);
        },
        "Build the web application and serve it on 127.0.0.1 at `port` in the calling thread;\n"
        "returns when serving ends.");
    cls.method(
        "add_router", "self, router",
        [](qv::Args& a) {
            py::handle klass = a.owner();
            Hold hold(klass.attr("_lock"));
            klass.attr("router_list").attr("append")(a["router"]);
        },
        "Add a router to those the server mounts when it builds its application.");
    cls.method(
        "run", "self", run_server,
        "Start the server thread unless it is running; returns at once.\n\n"
        "The application is built from the routers added so far.");
    cls.method(
        "add_image_target", "self, path", add_image_target,
        "Accept one image for `path` at the image route.\n\n"
        "The route writes the next image that a page posts for exactly this path\n"
        "and then forgets the path; it refuses every other path. A relative path\n"
        "resolves against the working directory at the time of this call. The\n"
        "folder is opened now, and the image is written into that very folder\n"
        "even if its path is later moved or replaced by a link.\n\n"
        "Raises ValueError for a path that names no file, OSError when the folder\n"
        "cannot be opened.");
    cls.method(
        "drop_image_target", "self, path",
        [](qv::Args& a) {
            py::handle klass = a.owner();
            py::object text = qv::import("os").attr("fspath")(a["path"]);
            Hold hold(klass.attr("_lock"));
            klass.attr("image_targets").attr("pop")(text, py::none());
            klass.attr("image_failures").attr("pop")(text, py::none());
        },
        "Forget the target registered for `path` and any failure recorded for it; an\n"
        "image posted for it afterwards is refused. Exports call this when they stop\n"
        "waiting.");
    cls.method("__del__", "self", [](qv::Args& a) {
        py::dict own = a.self().attr("__dict__");
        if (!own.contains("t")) return;
        py::object thread = own["t"];
        // A serving thread never ends by itself; as a daemon it does not
        // hold up process exit, so it is not waited for.
        if (truthy(thread.attr("is_alive")())) return;
        thread.attr("join")();
    });
    py::object server = cls.build(m);
    // js2py reads the class from there, as it does not import this module back.
    server_class::record(qv::import("vistrel.render.local_server.local_endpoints.js2py"), server);
}

}  // namespace vistrel::render::local_server::base
