// Display and export of option documents: vistrel_plot shows a chart in the
// notebook and/or returns its page; vistrel_save writes the page to an HTML
// file, or has a headless browser draw it and waits for the PNG image that
// the page sends to the local chart server. A written page that carries the
// server's key is readable by its owner only.
//
// Functions look each other and the settings up through the module object
// at call time, so callers and tests can replace them.
#include "prelude.hpp"

#include <cctype>
#include <sstream>

#include "vistrel/render/local_server/store_lock.hpp"

namespace vistrel::render::utils {

namespace {

using qv::truthy;

using local_server::store_lock::Hold;

constexpr qv::ThisModule self_module{"vistrel.render.utils"};
constexpr const char* kNoBrowser =
    "No supported browser found. Please install at least one of the following: Chrome, Firefox, Edge, Safari.";

// The first line of an exception's text, for a summary of failed attempts.
std::string first_line(py::error_already_set& e) {
    std::string text = py::str(e.value()).cast<std::string>();
    std::size_t nl = text.find('\n');
    if (nl != std::string::npos) text = text.substr(0, nl);
    std::string kind = py::str(py::type::handle_of(e.value()).attr("__name__")).cast<std::string>();
    return text.empty() ? kind : kind + ": " + text;
}

py::object local_server() { return qv::import_from("vistrel.render.local_server.base", "LocalServer"); }

// Browser executables searched on PATH when `browser_paths` names none.
std::vector<const char*> browser_commands(const std::string& key) {
    if (key == "chrome") return {"google-chrome", "google-chrome-stable", "chromium", "chromium-browser"};
    if (key == "firefox") return {"firefox"};
    if (key == "edge") return {"microsoft-edge", "microsoft-edge-stable"};
    return {};
}

py::object browser_binary(const std::string& key) {
    py::module_ mod = self_module();
    py::object paths = mod.attr("browser_paths");
    py::object set = paths.attr("get")(key);
    if (!set.is_none()) return set;
    py::object which = qv::import("shutil").attr("which");
    for (const char* command : browser_commands(key)) {
        py::object found = which(command);
        if (!found.is_none()) return found;
    }
    return py::none();
}

py::object get_available_browser() {
    py::module_ mod = self_module();
    py::handle webdriver = qv::import("selenium.webdriver");
    py::object which = qv::import("shutil").attr("which");
    py::list candidates;
    for (py::handle c : mod.attr("browser_list")) candidates.append(c);
    if (qv::import("platform").attr("system")().equal(py::str("Darwin")))
        candidates.append(py::make_tuple("safari", py::none(), py::none(),
                                         qv::import_from("selenium.webdriver.safari.service", "Service")));
    std::vector<std::string> failures;
    for (py::handle candidate : candidates) {
        std::string key = candidate[py::int_(0)].cast<std::string>();
        py::object manager = candidate[py::int_(1)];
        py::object options_class = candidate[py::int_(2)];
        py::object service_class = candidate[py::int_(3)];
        if (key == "safari") {
            try {
                return webdriver.attr("Safari")(py::arg("service") = service_class());
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                failures.push_back("safari: " + first_line(e));
                continue;
            }
        }
        py::object options = options_class();
        for (const char* argument : {"--headless", "--disable-dev-shm-usage", "--disable-gpu"})
            options.attr("add_argument")(argument);
        // The browser's own sandbox cannot start as root.
        if (qv::import("os").attr("geteuid")().equal(py::int_(0))) options.attr("add_argument")("--no-sandbox");
        py::object binary = browser_binary(key);
        if (!binary.is_none()) options.attr("binary_location") = binary;
        py::object driver_name = mod.attr("driver_names").attr("get")(key, "");
        py::object system_driver = which(driver_name);

        // The driver already installed comes first; a download only when it
        // is missing or does not fit the browser; selenium's own search last.
        std::vector<std::pair<std::string, std::function<py::object()>>> attempts;
        if (!system_driver.is_none())
            attempts.emplace_back("driver " + py::str(system_driver).cast<std::string>(),
                                  [&] { return service_class(py::arg("executable_path") = system_driver); });
        attempts.emplace_back("downloaded driver", [&] { return service_class(manager().attr("install")()); });
        attempts.emplace_back("selenium's driver search", [&] { return service_class(); });
        std::string browser_name = key;
        browser_name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(browser_name[0])));
        for (auto& [what, make_service] : attempts) {
            try {
                py::object browser_class = webdriver.attr(browser_name.c_str());
                py::object service = make_service();
                return browser_class(py::arg("service") = service, py::arg("options") = options);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                failures.push_back(key + " (" + what + "): " + first_line(e));
            }
        }
    }
    py::object error = py::handle(PyExc_RuntimeError)(kNoBrowser);
    std::string notes = "Tried:";
    for (const auto& f : failures) notes += "\n  " + f;
    notes +=
        "\nA browser that is not on PATH can be named in vistrel.render.utils.browser_paths, "
        "for example {\"chrome\": \"/opt/chrome/chrome\"}.";
    error.attr("add_note")(notes);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// Raises FileNotFoundError or PermissionError when no image can be written
// at `path`: the folder must exist and be writable.
void check_image_folder(py::handle path) {
    py::object os = py::reinterpret_borrow<py::object>(qv::import("os"));
    py::handle ospath = qv::import("os.path");
    py::object folder = ospath.attr("dirname")(ospath.attr("abspath")(path));
    std::string shown = py::repr(path).cast<std::string>();
    if (!truthy(ospath.attr("isdir")(folder)))
        qv::raise(PyExc_FileNotFoundError, "cannot write the image " + shown + ": the folder " +
                                               py::repr(folder).cast<std::string>() +
                                               " does not exist; create it first");
    if (!truthy(os.attr("access")(folder, os.attr("W_OK"))))
        qv::raise(PyExc_PermissionError, "cannot write the image " + shown + ": the folder " +
                                             py::repr(folder).cast<std::string>() + " is not writable");
}

// True when `page` carries the key of the running chart server.
bool holds_server_key(py::handle page) {
    py::object key = local_server().attr("server_key");
    return py::isinstance<py::str>(key) && qv::contains(page, key);
}

// The `opener` of open() for a file that only its owner may read and write
// (mode 0600), an existing file included: whoever reads a page that carries
// the server key can post calls back to this process. The mode is set
// before the file is emptied, so a file whose mode cannot be changed is
// refused with its content intact.
py::object owner_only_opener() {
    return qv::make_function(
        {"owner_only_opener", "owner_only_opener", self_module.name, "path, flags", nullptr, {}}, [](qv::Args& a) {
            py::handle os = qv::import("os");
            const long flags = a["flags"].cast<long>();
            const long truncate = os.attr("O_TRUNC").cast<long>();
            py::object fd = os.attr("open")(a["path"], py::int_(flags & ~truncate), 0600);
            try {
                os.attr("fchmod")(fd, 0600);
                if (flags & truncate) os.attr("ftruncate")(fd, 0);
            } catch (py::error_already_set&) {
                os.attr("close")(fd);
                throw;
            }
            return fd;
        });
}

// The keywords of open() for writing the text `page`: UTF-8, and readable
// by its owner only when it carries the server key.
py::dict page_open_keywords(py::handle page) {
    py::dict keywords("encoding"_a = "utf-8");
    if (holds_server_key(page)) keywords["opener"] = owner_only_opener();
    return keywords;
}

// Writes `page` to `path` (open mode "w").
void write_page(py::handle path, py::handle page) {
    qv::with_open(path, "w", page_open_keywords(page), [&](py::handle f) { return f.attr("write")(page); });
}

// Writes `page` to a new file vistrel_html<time>.html in the working
// directory and returns its path.
py::object write_temporary_page(py::handle page) {
    py::handle ospath = qv::import("os.path");
    py::object open = qv::import("builtins").attr("open");
    py::object cwd = qv::import("os").attr("getcwd")();
    py::dict keywords = page_open_keywords(page);
    for (int tries = 0;; ++tries) {
        py::object now = qv::import("time").attr("time")();
        py::object path =
            ospath.attr("join")(cwd, py::str("vistrel_html" + py::repr(now).cast<std::string>() + ".html"));
        py::object f;
        try {
            f = open(path, "x", **keywords);
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_FileExistsError) && tries < 100) continue;
            throw;
        }
        try {
            f.attr("write")(page);
        } catch (py::error_already_set&) {
            f.attr("close")();
            qv::import("os").attr("remove")(path);
            throw;
        }
        f.attr("close")();
        return path;
    }
}

// Waits until the image route has written the image for `save_path`, or
// raises: OSError as soon as the server records why it could not write it
// (a payload that is no PNG, something other than a plain file at the
// path, a refused write), TimeoutError when no image came within `timeout`
// seconds.
void wait_for_image(py::handle save_path, double timeout) {
    py::object server = local_server();
    py::handle time = qv::import("time");
    double deadline = time.attr("monotonic")().cast<double>() + timeout;
    while (true) {
        bool pending;
        py::object failure;
        {
            Hold hold(server.attr("_lock"));
            pending = server.attr("image_targets").contains(save_path);
            failure = server.attr("image_failures").attr("pop")(save_path, py::none());
        }
        if (!failure.is_none())
            qv::raise(PyExc_OSError, "the chart image could not be written to " +
                                         py::repr(save_path).cast<std::string>() + ": " +
                                         py::str(failure).cast<std::string>());
        if (!pending) return;
        if (time.attr("monotonic")().cast<double>() > deadline) {
            // A late image is no longer written.
            server().attr("drop_image_target")(save_path);
            std::ostringstream seconds;
            seconds << timeout;
            qv::raise(PyExc_TimeoutError,
                      "the chart page did not send its image for " + py::repr(save_path).cast<std::string>() +
                          " within " + seconds.str() +
                          " seconds: the chart did not finish drawing (a chart-library error, or chart "
                          "scripts that did not load). vistrel.render.utils.export_timeout sets the wait.");
        }
        time.attr("sleep")(0.05);
    }
}

void fake_browser_save(py::handle options, py::handle save_path) {
    py::module_ mod = self_module();
    check_image_folder(save_path);
    double timeout = py::float_(mod.attr("export_timeout")).cast<double>();
    py::object driver = mod.attr("get_available_browser")();
    py::object temporary = py::none();
    auto clean_up = [&] {
        if (!temporary.is_none()) {
            try {
                py::object os = py::reinterpret_borrow<py::object>(qv::import("os"));
                if (truthy(qv::import("os.path").attr("exists")(temporary))) os.attr("remove")(temporary);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
        }
        try {
            driver.attr("quit")();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    };
    try {
        py::object page = mod.attr("vistrel_plot")(options, py::arg("return_html") = true, py::arg("silent") = true,
                                                   py::arg("save_fig_path") = save_path);
        temporary = write_temporary_page(page);
        try {
            driver.attr("set_page_load_timeout")(timeout);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
        py::object url = qv::import("pathlib").attr("Path")(temporary).attr("as_uri")();
        driver.attr("get")(url);
        wait_for_image(save_path, timeout);
    } catch (...) {
        // Drawing the page registered the target; an export that stops waiting
        // forgets it, so no folder descriptor stays open.
        try {
            local_server()().attr("drop_image_target")(save_path);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
        clean_up();
        throw;
    }
    clean_up();
}

}  // namespace

QV_MODULE(self_module.name) {
    m.set("renderer", qv::import_from("vistrel.render.renderer", "renderer"));
    m.set("webdriver", py::reinterpret_borrow<py::object>(qv::import("selenium.webdriver")));

    py::list browsers;
    browsers.append(py::make_tuple("chrome", qv::import_from("webdriver_manager.chrome", "ChromeDriverManager"),
                                   qv::import_from("selenium.webdriver.chrome.options", "Options"),
                                   qv::import_from("selenium.webdriver.chrome.service", "Service")));
    browsers.append(py::make_tuple("firefox", qv::import_from("webdriver_manager.firefox", "GeckoDriverManager"),
                                   qv::import_from("selenium.webdriver.firefox.options", "Options"),
                                   qv::import_from("selenium.webdriver.firefox.service", "Service")));
    browsers.append(py::make_tuple("edge", qv::import_from("webdriver_manager.microsoft", "EdgeChromiumDriverManager"),
                                   qv::import_from("selenium.webdriver.edge.options", "Options"),
                                   qv::import_from("selenium.webdriver.edge.service", "Service")));
    qv::import("selenium.webdriver.safari.service");
    // The browsers a PNG export tries, in order: (key, driver manager,
    // options class, service class). Safari joins them on macOS.
    m.set("browser_list", browsers);
    py::dict drivers;
    drivers["chrome"] = "chromedriver";
    drivers["firefox"] = "geckodriver";
    drivers["edge"] = "msedgedriver";
    m.set("driver_names", drivers);
    // Settings: a browser executable per key ("chrome", "firefox", "edge")
    // when it is not on PATH; the seconds a PNG export waits for its image.
    m.set("browser_paths", py::dict());
    m.set("export_timeout", py::float_(60.0));

    m.def(
        "_is_colab", "", [](qv::Args&) { return py::dict(qv::import("sys").attr("modules")).contains("google.colab"); },
        "True when the hosted notebook service's module google.colab is loaded.");

    m.def(
        "vistrel_plot", "options: dict, return_html: bool = False, silent: bool = False, save_fig_path: str = None",
        [](qv::Args& a) {
            py::module_ mod = self_module();
            py::str platform(truthy(mod.attr("_is_colab")()) ? "colab" : "jupyter");
            py::dict data;
            data["options"] = a["options"];
            return mod.attr("renderer")(py::arg("data") = data, py::arg("return_html") = a["return_html"],
                                        py::arg("silent") = a["silent"], py::arg("save_fig_path") = a["save_fig_path"],
                                        py::arg("platform") = platform);
        },
        "Show an option document as a chart in the notebook, or return its page.\n\n"
        "Parameters\n----------\n"
        "options : dict\n    The option document (Figure.render()); it is not changed.\n"
        "return_html : bool\n    Whether to return the standalone page as text.\n"
        "silent : bool\n    Whether to show nothing in the notebook output.\n"
        "save_fig_path : str\n"
        "    Where the chart's image is written once a browser has drawn the page, or None.\n\n"
        "Returns\n-------\nstr or None\n    The page text when `return_html` is true.\n");

    m.def(
        "get_available_browser", "", [](qv::Args&) { return get_available_browser(); },
        "Start and return a headless browser for image export: Chrome (or Chromium),\n"
        "Firefox, Edge, then Safari on macOS, whichever starts first.\n\n"
        "Raises RuntimeError when none can be started.");

    m.def(
        "fake_browser_save", "options, save_path", [](qv::Args& a) { fake_browser_save(a["options"], a["save_path"]); },
        "Have a headless browser draw the chart of `options` and wait until its PNG\n"
        "image is written to `save_path`.");

    m.def(
        "vistrel_save", "options: dict, file_name: str = 'vistrel', format: str = 'png'",
        [](qv::Args& a) {
            py::module_ mod = self_module();
            py::object options = a["options"];
            py::object file_name = a["file_name"];
            py::object format = a["format"];
            if (py::isinstance(file_name, qv::import("os").attr("PathLike")))
                file_name = qv::import("os").attr("fspath")(file_name);
            if (!py::isinstance<py::str>(file_name))
                qv::raise(PyExc_TypeError,
                          "file_name must be text: the path of the file without its extension, "
                          "not " +
                              py::repr(file_name).cast<std::string>());
            std::string name = file_name.cast<std::string>();
            std::string folder;
            std::size_t slash = name.rfind('/');
            if (slash != std::string::npos) {
                folder = name.substr(0, slash + 1);
                name = name.substr(slash + 1);
            }
            try {
                qv::import("os").attr("mkdir")(py::str(folder));
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
            py::str save_path(folder + name + "." + py::str(format).cast<std::string>());
            if (format.equal(py::str("png"))) {
                // The export draws the document as it is now.
                py::object copy = qv::import("copy").attr("deepcopy")(options);
                mod.attr("fake_browser_save")(copy, save_path);
            } else if (format.equal(py::str("html"))) {
                py::object page =
                    mod.attr("vistrel_plot")(options, py::arg("return_html") = true, py::arg("silent") = true);
                write_page(save_path, page);
            } else {
                qv::raise(PyExc_ValueError, "format should be \"png\" or \"html\"");
            }
        },
        "Save an option document as a PNG image or an HTML page.\n\n"
        "Parameters\n----------\n"
        "options : dict\n    The option document (Figure.render()); it is not changed.\n"
        "file_name : str\n"
        "    The file to write, without extension: \".\" and `format` are appended. A missing\n"
        "    last folder of the path is created.\n"
        "format : str\n"
        "    \"html\" writes the chart's standalone page; a page that carries the chart server's\n"
        "    key is made readable and writable by its owner only (mode 0600). \"png\"\n"
        "    has a headless browser draw the chart and returns once the image is written; it\n"
        "    raises when no browser can be started, when the chart does not finish drawing in\n"
        "    time, or when the image cannot be written.\n");
}

}  // namespace vistrel::render::utils
