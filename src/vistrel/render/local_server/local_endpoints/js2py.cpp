// The router js2py of the local chart server: the calls that chart pages
// send back (chart events, result records, exported images). Event
// callbacks and image writes run off the server's event loop. Every call
// carries the server's key; the server's request guard checks it before a
// body is read, and the router checks it again for any application that
// mounts the router without that guard.
#include "prelude.hpp"

#include "runtime/arg_words.hpp"
#include "vistrel/render/local_server/async_handler.hpp"
#include "vistrel/render/local_server/image_target.hpp"
#include "vistrel/render/local_server/server_class.hpp"
#include "vistrel/render/local_server/server_key.hpp"
#include "vistrel/render/local_server/store_lock.hpp"

#include <cmath>
#include <optional>
#include <vector>

namespace vistrel::render::local_server::local_endpoints::js2py {

namespace {

namespace ah = async_handler;
namespace it = image_target;
using qv::truthy;
using store_lock::Hold;

constexpr const char* kUtils = "vistrel.render.local_server.utils";
constexpr const char* kPngHeader = "data:image/png;base64";
constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};

// Record entries that only the Python side sets: an event record's
// callback. A page may set any other entry, "link_id" included (it names
// an element of the page itself).
constexpr const char* kOwnedKeys[] = {"func"};

constexpr qv::ThisModule self_module{"vistrel.render.local_server.local_endpoints.js2py"};

// LocalServer, as base recorded it (server_class.hpp).
py::object local_server() { return server_class::of(self_module()); }

std::string shown(py::handle value) { return py::repr(value).cast<std::string>(); }

py::dict success() {
    py::dict answer;
    answer["info"] = py::str("success");
    return answer;
}

// The request body as a mapping; answers 422 for any other JSON value.
py::dict body_of(py::handle data, const char* members) {
    if (!py::isinstance<py::dict>(data))
        ah::raise_http(422, std::string("the request body must be a JSON object with the members ") + members +
                                ", not a " + qv::type_name(data));
    return py::reinterpret_borrow<py::dict>(data);
}

// body[name]; answers 422 when the body lacks it.
py::object member(const py::dict& body, const char* name) {
    if (!body.contains(name)) ah::raise_http(422, std::string("the request body lacks the member '") + name + "'");
    return body[name];
}

// body[name], which must be text; answers 422 otherwise.
py::object text_member(const py::dict& body, const char* name) {
    py::object value = member(body, name);
    if (!py::isinstance<py::str>(value))
        ah::raise_http(422, std::string("the member '") + name + "' must be text, not " + shown(value));
    return value;
}

// Answers 422 when the page's value would set an entry that the Python
// side owns (kOwnedKeys): the stored callback stays the one set_event stored.
void refuse_owned_keys(py::handle value, const char* name) {
    if (!py::isinstance<py::dict>(value)) return;
    for (const char* key : kOwnedKeys)
        if (qv::contains(value, key))
            ah::raise_http(422, std::string("the member '") + name + "' may not set '" + key +
                                    "': that entry of a record is set by the Python side only");
}

// The event id and the page's input of a call back: the body must be an
// object with a text 'event_id' and a 'js_func_input' that sets no entry
// the Python side owns; answers 422 otherwise.
std::pair<py::object, py::object> event_input(py::handle data) {
    py::dict body = body_of(data, "'event_id' and 'js_func_input'");
    py::object id = text_member(body, "event_id");
    py::object input = member(body, "js_func_input");
    refuse_owned_keys(input, "js_func_input");
    return {id, input};
}

// The record stored under `id`, or nullopt. Call with the store lock held.
std::optional<py::object> record_if_stored(py::handle id) {
    try {
        return qv::import_from(kUtils, "get_resource")(id);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        return std::nullopt;
    }
}

// True when `record` is an event record: a mapping holding a callback.
bool holds_callback(const std::optional<py::object>& record) {
    return record && py::isinstance<py::dict>(*record) && qv::contains(*record, "func") &&
           PyCallable_Check(py::object((*record)["func"]).ptr());
}

[[noreturn]] void refuse_unknown_event(py::handle id) {
    ah::raise_http(404, "no chart event is stored under the event_id " + shown(id));
}

// --- what a page may save into a record ---
//
// A save (js_result_save) merges a page's value into the record of its id.
// Two kinds of record hold entries that the kernel reads: a chart event's
// record, whose entries the kernel stored with its callback, and the screen
// size. A save into either takes only the entries a page sends there, each
// of the type the page sends, so a later click or read finds every entry of
// the kernel's as it was stored. Any other record is a page's own value,
// which a save merges (or replaces) whatever it holds.

constexpr const char* kScreenSizeId = "screen_size";

bool is_number(py::handle v) {
    return (py::isinstance<py::int_>(v) || py::isinstance<py::float_>(v)) && !py::isinstance<py::bool_>(v);
}

// The name of a chart item (a text) or its index (a whole number), as a
// click sends it.
bool is_item(py::handle v) {
    return py::isinstance<py::str>(v) || (py::isinstance<py::int_>(v) && !py::isinstance<py::bool_>(v));
}

// A click's item, or the list of items of a brush selection.
bool is_selection(py::handle v) {
    if (is_item(v)) return true;
    if (!py::isinstance<py::list>(v)) return false;
    for (py::handle item : v)
        if (!is_item(item)) return false;
    return true;
}

// A size in pixels, as the page measures it: a finite number, not negative.
bool is_pixels(py::handle v) {
    if (!is_number(v)) return false;
    const double d = py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>();
    return std::isfinite(d) && d >= 0;
}

[[noreturn]] void refuse_saved(py::handle id, const std::string& reason) {
    ah::raise_http(400, "the value saved under " + shown(id) + " was not merged: " + reason);
}

// Into a chart event's record a page saves only "selected".
void check_event_save(py::handle id, const py::dict& value) {
    for (auto entry : value) {
        if (!qv::equals(entry.first, "selected"))
            refuse_saved(id, "a page saves only \"selected\" into a chart event's record, not the entry " +
                                 qv::words::shown(entry.first) + ", which the kernel sets when it draws the chart");
        if (!is_selection(entry.second))
            refuse_saved(id, "its \"selected\" is " + qv::words::shown(entry.second) +
                                 ", not the name or index of a chart item (a text or a whole number) or a list of them");
    }
}

// Into the screen-size record a page saves only "height" and "width".
void check_screen_size_save(py::handle id, py::handle value) {
    if (!py::isinstance<py::dict>(value))
        refuse_saved(id, "the screen size is a mapping {\"height\": <pixels>, \"width\": <pixels>}, not " +
                             qv::words::shown(value));
    for (auto entry : py::reinterpret_borrow<py::dict>(value)) {
        if (!qv::equals(entry.first, "height") && !qv::equals(entry.first, "width"))
            refuse_saved(id, "the screen size holds only \"height\" and \"width\", not the entry " +
                                 qv::words::shown(entry.first));
        if (!is_pixels(entry.second))
            refuse_saved(id, "its " + qv::words::shown(entry.first) + " is " + qv::words::shown(entry.second) +
                                 ", not a number of pixels (a finite number, not negative)");
    }
}

// Answers 400 for a value that the record of `id` (`stored`, none when the
// id holds none yet) may not take from a page, before anything is merged.
// A value that is no mapping, posted for a chart event's record, is left to
// the route (409: it would replace the record).
void check_saved_value(py::handle id, const std::optional<py::object>& stored, py::handle value) {
    if (holds_callback(stored)) {
        if (py::isinstance<py::dict>(value)) check_event_save(id, py::reinterpret_borrow<py::dict>(value));
        return;
    }
    if (qv::equals(id, kScreenSizeId)) check_screen_size_save(id, value);
}

// --- the call-back thread ---
//
// Event callbacks run on one daemon thread, "vistrel-chart-callback", made
// at the first one: one at a time, in the order their posts came, off the
// event loop. A daemon thread, as the server's own: process exit never
// waits for a callback. One thread: queued callbacks wait in its queue, not
// each in a thread of the loop's default executor, which the image route's
// file work needs.

// Settles `future` on its loop: the callback's result, or its error.
py::object settle_function() {
    return qv::make_function(
        {"settle", "settle", "vistrel.render.local_server.local_endpoints.js2py", "future, result, error", nullptr, {}},
        [](qv::Args& a) {
            py::object future = a["future"];
            if (truthy(future.attr("done")())) return py::none();  // the request was given up
            if (!a["error"].is_none())
                future.attr("set_exception")(a["error"]);
            else
                future.attr("set_result")(a["result"]);
            return py::none();
        });
}

// Runs one queued call (work, loop, future) on the call-back thread and
// hands its outcome to the loop. Never raises: the thread must outlive
// every callback.
py::object run_queued_call(py::handle item) {
    py::object work = item[py::int_(0)], loop = item[py::int_(1)], future = item[py::int_(2)];
    py::object result = py::none(), error = py::none();
    try {
        result = work();
    } catch (py::error_already_set& e) {
        error = e.matches(PyExc_Exception)
                    ? py::object(e.value())
                    : py::handle(PyExc_RuntimeError)("the chart event's callback ended with " +
                                                     py::repr(e.value()).cast<std::string>());
    }
    try {
        loop.attr("call_soon_threadsafe")(settle_function(), future, result, error);
    } catch (py::error_already_set& e) {
        // The server's loop is gone: no request waits for the answer.
        e.discard_as_unraisable("answering a chart event call");
    }
    return py::none();
}

// The queue of the call-back thread (LocalServer.callback_queue), starting
// the thread at the first call. Its loop is made of builtins,
// deque(map(run_queued_call, iter(queue.get, None)), maxlen=0): while it
// waits in queue.get no native frame of ours is on its stack, so the
// interpreter can end it at exit, as it ends the server thread.
py::object callback_queue() {
    py::object server = local_server();
    Hold hold(server.attr("_lock"));
    py::object queue = server.attr("callback_queue");
    if (!queue.is_none()) return queue;
    queue = qv::import("queue").attr("SimpleQueue")();
    py::object run = qv::make_function(
        {"run_queued_call", "run_queued_call", "vistrel.render.local_server.local_endpoints.js2py", "item", nullptr, {}},
        [](qv::Args& a) { return run_queued_call(a["item"]); });
    py::handle builtins = qv::import("builtins");
    py::object calls = builtins.attr("map")(run, builtins.attr("iter")(queue.attr("get"), py::none()));
    py::object loop = qv::import("functools").attr("partial")(qv::import("collections").attr("deque"), calls, 0);
    py::object thread = qv::import("threading")
                            .attr("Thread")(py::arg("target") = loop, py::arg("name") = "vistrel-chart-callback",
                                            py::arg("daemon") = true);
    thread.attr("start")();
    server.attr("callback_queue") = queue;
    server.attr("callback_thread") = thread;
    return queue;
}

// A future of the running loop that receives `work()`'s result (or its
// error) from the call-back thread. Call on the loop.
py::object on_callback_thread(py::object work) {
    py::object loop = qv::import("asyncio").attr("get_running_loop")();
    py::object future = loop.attr("create_future")();
    callback_queue().attr("put")(py::make_tuple(work, loop, future));
    return future;
}

// What merging a page's input did to one entry of a record: the key, the
// posted value, and the value it replaced (none when the record lacked it).
struct MergedEntry {
    py::object key, posted;
    std::optional<py::object> replaced;
};

// The entries that merging `input` into `record` sets. Call with the store
// lock held, before the merge.
std::vector<MergedEntry> entries_to_merge(py::handle record, py::handle input) {
    std::vector<MergedEntry> entries;
    for (auto entry : py::reinterpret_borrow<py::dict>(input)) {
        MergedEntry merged{py::reinterpret_borrow<py::object>(entry.first),
                           py::reinterpret_borrow<py::object>(entry.second), std::nullopt};
        if (qv::contains(record, merged.key)) merged.replaced = py::object(record[merged.key]);
        entries.push_back(std::move(merged));
    }
    return entries;
}

// Takes a click's merge back out of `record`: each entry that still holds
// the posted value gets back what it held before, or goes. An entry that a
// later post set meanwhile stays as that post left it.
void undo_merge(py::handle record, const std::vector<MergedEntry>& entries) {
    Hold hold(store_lock::store_lock());
    for (const MergedEntry& merged : entries) {
        if (!qv::contains(record, merged.key) || !py::object(record[merged.key]).is(merged.posted)) continue;
        if (merged.replaced)
            record[merged.key] = *merged.replaced;
        else
            record.attr("pop")(merged.key);
    }
}

// True for the errors by which a callback refuses the click it was sent:
// an entry missing, of the wrong kind or of a value it does not take.
// Any other error is a fault of the callback and answers 500.
bool is_refusal(const py::error_already_set& e) {
    return e.matches(PyExc_LookupError) || e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError);
}

// An event call's work, on the call-back thread: under the work lock, merge
// the page's input into the record of `id` and call the record's callback
// with the input and the merged record. The merge holds the store lock; the
// callback runs without it, since it may use the store itself. A click the
// callback does not handle leaves no trace in the record: its merge is
// taken back before the request fails, so the next click finds the record
// as the kernel stored it. Returns the answer {"link_id", "html"}; 404 when
// the record went away meanwhile or holds no callback; 400 when the
// callback refuses the record the page sent.
py::object run_event_callback(py::handle id, py::handle input) {
    Hold work(local_server().attr("work_lock"));
    py::object record, link_id, func;
    std::vector<MergedEntry> merged;
    {
        Hold hold(store_lock::store_lock());
        std::optional<py::object> stored = record_if_stored(id);
        if (!holds_callback(stored)) refuse_unknown_event(id);
        record = *stored;
        merged = entries_to_merge(record, input);
        qv::import_from(kUtils, "update_resource")(id, input);
        link_id = record["link_id"];
        func = record["func"];
    }
    py::object html;
    try {
        html = func(input, record);
    } catch (py::error_already_set& e) {
        undo_merge(record, merged);
        // A callback that cannot use the click record it was sent (an entry
        // missing, of the wrong kind or of a value it does not take) refuses
        // the request, in one line.
        if (!is_refusal(e)) throw;
        std::string reason = py::str(e.value()).cast<std::string>();
        reason = reason.substr(0, reason.find('\n'));
        ah::raise_http(400, "the chart event's callback could not use the click record sent for " + shown(id) +
                                ": " + qv::type_name(e.value()) + ": " + reason, e);
    }
    py::dict answer;
    answer["link_id"] = link_id;
    answer["html"] = html;
    return answer;
}

// The handler `name` of POST `path`: a module attribute, and a route of `router`.
void post_route(qv::Module& m, py::handle router, const char* path, const char* name, const char* doc, qv::Body body) {
    py::object handler = ah::mark_async(qv::make_function(
        {name, name, m.name(), "data=?", doc, {qv::import("fastapi").attr("Body")()}}, std::move(body)));
    m.set(name, handler);
    py::list post;
    post.append(py::str("POST"));
    router.attr("add_api_route")(path, handler, py::arg("methods") = post);
}

// --- the image route's steps ---

// Marks the target registered for `figname` as being written and returns
// it. Answers 403 when no export waits for an image at `figname`, 409 when
// another post is writing it.
py::object take_target(py::handle server, py::handle figname) {
    Hold hold(server.attr("_lock"));
    py::object targets = server.attr("image_targets");
    if (!py::isinstance<py::str>(figname) || !qv::contains(targets, figname))
        ah::raise_http(403, "no export of this process is waiting for an image at this path");
    py::object target = targets[figname];
    it::ImageTarget& t = it::target_of(target);
    if (t.taken) ah::raise_http(409, "another post is writing the image of this export");
    t.taken = true;
    return target;
}

// Ends the registration of `target` once its post is handled: the target
// is forgotten (its folder descriptor closes with it), and a failure is
// left in image_failures for the waiting export. An export that has
// already given up (it dropped the target) is told nothing.
void finish_target(py::handle server, py::handle figname, py::handle target, const it::Outcome& outcome) {
    Hold hold(server.attr("_lock"));
    py::object targets = server.attr("image_targets");
    if (!targets.attr("get")(figname).is(target)) return;
    targets.attr("pop")(figname);
    if (!outcome.ok()) server.attr("image_failures")[figname] = py::str(outcome.reason);
}

// The PNG file a data URL holds, or the 422 outcome that says why there is
// none. The URL must be text of the form "data:image/png;base64,<Base64>";
// the Base64 text may lack its closing "=" (they are added), characters
// outside the alphabet are skipped, and the decoded bytes must start with
// the PNG signature.
py::object png_of_data_url(py::handle url, it::Outcome& outcome) {
    auto refuse = [&](std::string reason) {
        outcome = {422, "the posted image is not a base64 PNG data URL (data:image/png;base64,...): " + reason};
        return py::none();
    };
    if (!py::isinstance<py::str>(url)) return refuse("base64_str is " + shown(url) + ", not text");
    py::tuple parts = url.attr("partition")(",");
    if (!qv::equals(parts[1], ",") || !qv::equals(parts[0].attr("lower")(), kPngHeader))
        return refuse("the text does not start with '" + std::string(kPngHeader) + ",'");
    py::object payload = parts[2];
    std::size_t length = py::len(payload);
    payload = payload + py::str(std::string((4 - length % 4) % 4, '='));
    py::object png;
    try {
        png = qv::import("binascii").attr("a2b_base64")(payload);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return refuse("its Base64 text does not decode: " + py::str(e.value()).cast<std::string>());
    }
    std::string_view bytes = py::bytes(png).operator std::string_view();
    if (bytes.substr(0, kPngSignature.size()) != kPngSignature)
        return refuse("it decodes to " + std::to_string(bytes.size()) + " bytes that are no PNG image");
    return png;
}

// The image post's work, on a worker thread: decode the payload, place the
// image, end the registration. Every failure is recorded for the export
// before the route answers it.
py::object write_posted_image(py::handle server, py::handle figname, py::handle target, py::handle url) {
    it::Outcome outcome;
    std::optional<py::error_already_set> failure;  // a Python error behind the outcome
    try {
        py::object png = png_of_data_url(url, outcome);
        if (outcome.ok()) {
            std::string_view bytes = py::bytes(png).operator std::string_view();
            const it::ImageTarget& t = it::target_of(target);
            py::gil_scoped_release released;
            outcome = it::place_image(t, bytes);
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        outcome = {500, "the image could not be written: " + py::str(e.value()).cast<std::string>()};
        failure.emplace(e);
    }
    finish_target(server, figname, target, outcome);
    if (failure) ah::raise_http(outcome.status, outcome.reason, *failure);
    if (!outcome.ok()) ah::raise_http(outcome.status, outcome.reason);
    return success();
}

}  // namespace

QV_MODULE(self_module.name) {
    py::handle fastapi = qv::import("fastapi");

    // Every call of this router carries the key of the running server.
    py::object require_key = qv::make_function(
        {"require_server_key",
         "require_server_key",
         m.name(),
         "x_vistrel_key=?",
         "Refuse a call that lacks the key of the running chart server.",
         {fastapi.attr("Header")(py::arg("default") = py::none())}},
        [](qv::Args& a) {
            py::object sent = a["x_vistrel_key"];
            std::optional<py::object> server = server_class::recorded(self_module());
            if (!py::isinstance<py::str>(sent) || !server ||
                !server_key::is_server_key(*server, sent.cast<std::string>()))
                ah::raise_http(403, server_key::kRefusal);
            return py::none();
        });
    m.set("require_server_key", require_key);
    py::list dependencies;
    dependencies.append(fastapi.attr("Depends")(require_key));
    py::object router = fastapi.attr("APIRouter")(py::arg("dependencies") = dependencies);
    m.set("js2py", router);

    post_route(m, router, "/function/js_call_python_function", "js_call_python_function",
               "Merge the page's input into the event record and answer the HTML that the record's callback makes.\n\n"
               "The merge and the callback run on the chart server's call-back thread (one at a time, in the\n"
               "order the posts came) under LocalServer.work_lock, so the server keeps answering other\n"
               "requests while a callback computes. Answers 422 for a body that is no object with a text\n"
               "'event_id' and an object 'js_func_input', or whose input sets an entry the Python side owns\n"
               "('func'); 404 when no chart event's record (one holding a callback) is stored under the id, and\n"
               "nothing is merged then; 400, with the reason in one line, when the\n"
               "callback refuses the input (it raises a LookupError, TypeError or ValueError). When the\n"
               "callback raises, the merge is taken back: the record keeps what it held before the post.",
               [](qv::Args& a) {
                   auto [id, input] = event_input(a["data"]);
                   if (!py::isinstance<py::dict>(input))
                       ah::raise_http(422, "the member 'js_func_input' must be a JSON object, not " + shown(input));
                   {
                       Hold hold(store_lock::store_lock());
                       if (!holds_callback(record_if_stored(id))) refuse_unknown_event(id);
                   }
                   py::object work = qv::make_function({"run_event_callback",
                                                        "js_call_python_function.<locals>.run_event_callback",
                                                        "vistrel.render.local_server.local_endpoints.js2py",
                                                        "",
                                                        nullptr,
                                                        {}},
                                                       [id = id, input = input](qv::Args&) {
                                                           return run_event_callback(id, input);
                                                       });
                   return on_callback_thread(work);
               });

    post_route(m, router, "/function/js_result_save", "js_result_save",
               "Merge the posted value into the record of its id, or store it as that record.\n\n"
               "Answers 422 for a body that is no object with a text 'event_id' and a 'js_func_input', or whose\n"
               "value sets an entry the Python side owns ('func'); 409 when the value would replace an event\n"
               "record (one holding a callback) as a whole. A page saves into an event record only 'selected'\n"
               "(the name or index of a chart item, or a list of them) and into the record 'screen_size' only\n"
               "'height' and 'width' (numbers of pixels, a mapping): any other entry or type answers 400, in\n"
               "one line naming the entry, before anything is merged. Any other record is the page's own\n"
               "value and takes whatever is posted.",
               [](qv::Args& a) {
                   auto [id, value] = event_input(a["data"]);
                   Hold hold(store_lock::store_lock());
                   check_saved_value(id, record_if_stored(id), value);
                   try {
                       qv::import_from(kUtils, "update_resource")(id, value);
                   } catch (py::error_already_set& e) {
                       if (!e.matches(PyExc_Exception)) throw;
                       if (holds_callback(record_if_stored(id)))
                           ah::raise_http(409,
                                          "the record " + shown(id) +
                                              " holds a chart event's callback: a page may merge entries into it, not "
                                              "replace it",
                                          e);
                       qv::import_from(kUtils, "add_share_data")(id, value);
                   }
                   return ah::done(success());
               });

    post_route(m, router, "/function/js_image_save", "js_image_save",
               "Write the posted chart image to the export target that an export of this process registered.\n\n"
               "Answers 403 for a path no export waits for. For a registered one, the image is written on a\n"
               "worker thread and every failure is left in LocalServer.image_failures for the export: 422 for\n"
               "a payload that is no base64 PNG data URL, 409 when something other than a plain file stands at\n"
               "the path, 500 when the file system refuses the write.",
               [](qv::Args& a) {
                   py::dict body = body_of(a["data"], "'figname' and 'base64_str'");
                   py::object figname = member(body, "figname");
                   py::object server = local_server();
                   py::object target = take_target(server, figname);
                   py::object url = body.attr("get")("base64_str");
                   py::object work = qv::make_function({"write_posted_image",
                                                        "js_image_save.<locals>.write_posted_image",
                                                        "vistrel.render.local_server.local_endpoints.js2py",
                                                        "",
                                                        nullptr,
                                                        {}},
                                                       [server, figname, target, url](qv::Args&) {
                                                           return write_posted_image(server, figname, target, url);
                                                       });
                   return ah::off_loop(work);
               });
}

}  // namespace vistrel::render::local_server::local_endpoints::js2py
