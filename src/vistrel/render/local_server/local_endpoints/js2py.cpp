#include "prelude.hpp"

#include "vistrel/render/local_server/async_handler.hpp"
#include "vistrel/render/local_server/store_lock.hpp"

namespace vistrel::render::local_server::local_endpoints::js2py {

namespace {

namespace ah = async_handler;
using store_lock::Hold;

constexpr const char* kUtils = "vistrel.render.local_server.utils";

py::object local_server() { return qv::import_from("vistrel.render.local_server.base", "LocalServer"); }

bool same_key(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

py::dict success() {
    py::dict answer;
    answer["info"] = py::str("success");
    return answer;
}

py::object post_route(qv::Module& m, const char* name, const char* doc, qv::Body body) {
    py::object handler = ah::mark_async(
        qv::make_function({name, name, m.name(), "data=?", doc, {py::module_::import("fastapi").attr("Body")()}},
                          std::move(body)));
    m.set(name, handler);
    return handler;
}

}  // namespace

QV_MODULE("vistrel.render.local_server.local_endpoints.js2py") {
    py::object fastapi = py::module_::import("fastapi");

    // Every call of this router carries the key of the running server.
    py::object require_key = qv::make_function(
        {"require_server_key", "require_server_key", m.name(), "x_vistrel_key=?",
         "Refuse a call that lacks the key of the running chart server.",
         {fastapi.attr("Header")(py::arg("default") = py::none())}},
        [](qv::Args& a) {
            py::object key = local_server().attr("server_key");
            py::object sent = a["x_vistrel_key"];
            if (key.is_none() || !py::isinstance<py::str>(sent) ||
                !same_key(sent.cast<std::string>(), key.cast<std::string>()))
                ah::raise_http(403, "this call needs the key of the running chart server in the header X-Vistrel-Key");
            return py::none();
        });
    m.set("require_server_key", require_key);
    py::list dependencies;
    dependencies.append(fastapi.attr("Depends")(require_key));
    py::object router = fastapi.attr("APIRouter")(py::arg("dependencies") = dependencies);
    m.set("js2py", router);
    py::list post;
    post.append(py::str("POST"));

    py::object call = post_route(
        m, "js_call_python_function",
        "Merge the page's input into the event record and answer the HTML that the record's callback makes.",
        [](qv::Args& a) {
            py::object data = a["data"];
            py::object input = data["js_func_input"];
            py::object id = data["event_id"];
            py::object record, link_id, func;
            {
                Hold hold(store_lock::store_lock());
                record = qv::import_from(kUtils, "get_resource")(id);
                qv::import_from(kUtils, "update_resource")(id, input);
                link_id = record["link_id"];
                func = record["func"];
            }
            // The callback may use the store itself: it runs without its lock.
            py::object html = func(input, record);
            py::dict answer;
            answer["link_id"] = link_id;
            answer["html"] = html;
            return ah::done(answer);
        });
    router.attr("add_api_route")("/function/js_call_python_function", call, py::arg("methods") = post);

    py::object save = post_route(m, "js_result_save",
                                 "Merge the posted value into the record of its id, or store it as that record.",
                                 [](qv::Args& a) {
                                     py::object data = a["data"];
                                     py::object value = data["js_func_input"];
                                     py::object id = data["event_id"];
                                     Hold hold(store_lock::store_lock());
                                     try {
                                         qv::import_from(kUtils, "update_resource")(id, value);
                                     } catch (py::error_already_set& e) {
                                         if (!e.matches(PyExc_Exception)) throw;
                                         qv::import_from(kUtils, "add_share_data")(id, value);
                                     }
                                     return ah::done(success());
                                 });
    router.attr("add_api_route")("/function/js_result_save", save, py::arg("methods") = post);

    py::object image = post_route(
        m, "js_image_save", "Write the posted chart image to the export target that an export of this process registered.",
        [](qv::Args& a) {
            py::object data = a["data"];
            py::object figname = data["figname"];
            py::object url = data["base64_str"];
            py::object server = local_server();
            py::object target;
            {
                Hold hold(server.attr("_lock"));
                py::object targets = server.attr("image_targets");
                if (!py::isinstance<py::str>(figname) || !targets.contains(figname))
                    ah::raise_http(403, "no export of this process is waiting for an image at this path");
                target = targets[figname];
            }
            // The Base64 text follows the first comma of the data URL.
            if (!py::isinstance<py::str>(url)) qv::raise(PyExc_TypeError, "base64_str must be text");
            std::string text = url.cast<std::string>();
            std::size_t comma = text.find(',');
            std::string payload = comma == std::string::npos ? std::string() : text.substr(comma + 1);
            // Python counts the length in characters; non-ASCII ones are not Base64 and are skipped anyway.
            std::size_t length = py::len(py::str(payload));
            payload.append((4 - length % 4) % 4, '=');
            py::object content = qv::import("base64").attr("b64decode")(py::str(payload));

            py::handle os = qv::import("os");
            py::handle ospath = qv::import("os.path");
            py::object folder = target[py::int_(0)];
            if (!ospath.attr("realpath")(folder).equal(folder))
                ah::raise_http(403, "the folder of the export target changed since the export registered it");
            py::object path = ospath.attr("join")(folder, target[py::int_(1)]);
            int flags = os.attr("O_WRONLY").cast<int>() | os.attr("O_CREAT").cast<int>() |
                        os.attr("O_TRUNC").cast<int>() | os.attr("O_NOFOLLOW").cast<int>() |
                        os.attr("O_CLOEXEC").cast<int>();
            try {
                py::object fd = os.attr("open")(path, flags, 0666);
                py::object file = os.attr("fdopen")(fd, "wb");
                try {
                    file.attr("write")(content);
                } catch (py::error_already_set&) {
                    file.attr("close")();
                    throw;
                }
                file.attr("close")();
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_OSError)) throw;
                // The export waiting for this image learns why it failed.
                std::string reason = py::str(e.value()).cast<std::string>();
                {
                    Hold hold(server.attr("_lock"));
                    server.attr("image_failures")[figname] = py::str(reason);
                    server.attr("image_targets").attr("pop")(figname, py::none());
                }
                ah::raise_http(500, "the image could not be written: " + reason);
            }
            {
                Hold hold(server.attr("_lock"));
                server.attr("image_targets").attr("pop")(figname, py::none());
            }
            return ah::done(success());
        });
    router.attr("add_api_route")("/function/js_image_save", image, py::arg("methods") = post);
}

}  // namespace vistrel::render::local_server::local_endpoints::js2py
