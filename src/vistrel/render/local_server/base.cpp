#include "prelude.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "vistrel/render/local_server/async_handler.hpp"
#include "vistrel/render/local_server/store_lock.hpp"

namespace vistrel::render::local_server::base {

namespace {

using qv::truthy;

using store_lock::Hold;

constexpr const char* kLocalhost = "127.0.0.1";
constexpr long kFirstPort = 5001;
constexpr long kPortLimit = 9500;
constexpr const char* kNoPort = "Not able to run local server this time. Please try again later.";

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

py::list cors_origins() {
    py::list origins;
    for (const char* o : {"*", "http://localhost:4000", "http://localhost:8080", "http://localhost:8888",
                          "https://colab.research.google.com"})
        origins.append(py::str(o));
    return origins;
}

// The web application: the routers of the class, in order, then the
// liveness route.
py::object build_app(py::handle klass) {
    py::list routers;
    {
        Hold hold(klass.attr("_lock"));
        for (py::handle r : klass.attr("router_list")) routers.append(r);
    }
    py::object app = py::module_::import("fastapi").attr("FastAPI")(
        py::arg("debug") = false, py::arg("docs_url") = py::none(), py::arg("redoc_url") = py::none(),
        py::arg("openapi_url") = py::none());
    app.attr("add_middleware")(py::module_::import("fastapi.middleware.cors").attr("CORSMiddleware"),
                               py::arg("allow_origins") = cors_origins(), py::arg("allow_credentials") = false,
                               py::arg("allow_methods") = py::make_tuple("*"),
                               py::arg("allow_headers") = py::make_tuple("*"));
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

}  // namespace

QV_MODULE("vistrel.render.local_server.base") {
    py::object general = qv::import_from("vistrel.render.local_server.local_endpoints", "general");
    py::object js2py = qv::import_from("vistrel.render.local_server.local_endpoints", "js2py");
    m.set("localhost", py::str(kLocalhost));

    m.def(
        "is_port_in_use", "port",
        [](qv::Args& a) { return port_in_use(a["port"].cast<long>()); },
        "True when a TCP connection to 127.0.0.1 at `port` succeeds.");
    m.def(
        "find_available_port", "port",
        [](qv::Args& a) { return available_port(a["port"].cast<long>()); },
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

    auto cls = m.cls("LocalServer", py::tuple(),
                     "The local chart server of this process.\n\n"
                     "Every construction gives the one instance. `run` starts the server on\n"
                     "127.0.0.1 at `port` in a daemon thread; it serves the chart scripts and\n"
                     "the calls that chart pages send back.");
    cls.attr("started", py::bool_(false));
    cls.attr("resources", py::dict());
    cls.attr("router_list", routers);
    cls.attr("port", py::int_(available_port(kFirstPort)));
    // Made when the server first starts; pages send it with every call back.
    cls.attr("server_key", py::none());
    // Image targets registered by exports: the target text as the page
    // sends it, to (folder, file name) where the image is written.
    cls.attr("image_targets", py::dict());
    // Why the image of a registered target could not be written, by target
    // text, until the export waiting for it takes the reason.
    cls.attr("image_failures", py::dict());
    cls.attr("_lock", py::module_::import("threading").attr("RLock")());

    cls.staticmethod(
        "__new__", "cls, *args, **kwargs",
        [](qv::Args& a) -> py::object {
            py::object klass = a["cls"];
            if (!py::hasattr(klass, "instance"))
                klass.attr("instance") = py::module_::import("builtins").attr("object").attr("__new__")(klass);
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
        "get_resource", "self, id",
        [](qv::Args& a) { return a.owner().attr("resources").attr("get")(a["id"]); },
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
        "run", "self",
        [](qv::Args& a) {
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
                    if (port + 1 >= kPortLimit) qv::raise(PyExc_Exception, kNoPort);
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
                klass.attr("server_key") = py::module_::import("secrets").attr("token_urlsafe")(32);
            // The thread runs the serving loop directly: no native frame stays
            // on its stack, so the interpreter can end it at exit.
            py::list sockets;
            sockets.append(sock);
            py::dict kwargs;
            kwargs["sockets"] = sockets;
            py::object thread = py::module_::import("threading").attr("Thread")(
                py::arg("target") = server.attr("run"), py::arg("kwargs") = kwargs,
                py::arg("name") = "vistrel-chart-server", py::arg("daemon") = true);
            try {
                thread.attr("start")();
            } catch (py::error_already_set&) {
                sock.attr("close")();
                throw;
            }
            self.attr("t") = thread;
            klass.attr("started") = py::bool_(true);
        },
        "Start the server thread unless it is running; returns at once.\n\n"
        "The application is built from the routers added so far.");
    cls.method(
        "add_image_target", "self, path",
        [](qv::Args& a) {
            py::handle os = qv::import("os");
            py::handle ospath = qv::import("os.path");
            py::object text = os.attr("fspath")(a["path"]);
            if (!py::isinstance<py::str>(text))
                qv::raise(PyExc_TypeError, "the image target must be a text path, not " +
                                               py::repr(text).cast<std::string>());
            py::object full = ospath.attr("abspath")(text);
            py::tuple parts = ospath.attr("split")(full);
            std::string raw = text.cast<std::string>();
            if (raw.empty() || raw.back() == '/' || parts[1].cast<std::string>().empty() ||
                ospath.attr("isdir")(full).cast<bool>())
                qv::raise(PyExc_ValueError, "the image target must name a file, not a folder: " +
                                                py::repr(text).cast<std::string>());
            py::object folder = ospath.attr("realpath")(parts[0]);
            py::handle klass = a.owner();
            Hold hold(klass.attr("_lock"));
            klass.attr("image_targets")[text] = py::make_tuple(folder, parts[1]);
        },
        "Accept one image for `path` at the image route.\n\n"
        "The route writes the next image that a page posts for exactly this path\n"
        "and then forgets the path; it refuses every other path. A relative path\n"
        "resolves against the working directory at the time of this call.");
    cls.method(
        "__del__", "self",
        [](qv::Args& a) {
            py::dict own = a.self().attr("__dict__");
            if (!own.contains("t")) return;
            py::object thread = own["t"];
            // A serving thread never ends by itself; as a daemon it does not
            // hold up process exit, so it is not waited for.
            if (truthy(thread.attr("is_alive")())) return;
            thread.attr("join")();
        });
    cls.build(m);
}

}  // namespace vistrel::render::local_server::base
