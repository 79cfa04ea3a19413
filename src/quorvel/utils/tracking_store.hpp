// The package's tracking store, the SQLite database `quorvel.db` under the
// store's home, and the experiments the package creates in it.
//
// The database is made whole before any facade uses it (`ensure_store`):
// under an inter-process lock (flock on "quorvel.db.lock" beside it, which
// the kernel releases when its holder dies, killed or not) the schema is
// built in a temporary file beside the final one and moved into place only
// when complete, so a kill at any moment leaves either no database or a
// whole one, and processes constructing at once find one creator and wait
// for it. A database found half made (by a writer that did not build it
// this way) that holds no data is set aside as "quorvel.db.broken-<time>"
// and built again; one that holds data is left to MLflow (an older schema
// that it upgrades).
//
// Experiments the package creates get an artefact folder of their own that
// the package chooses, a fresh `<home>/mlruns/<unique name>`, given to
// MLflow's public client as the experiment's artifact location
// (`create_experiment`); the package reads a run's files from the run's own
// artifact URI (`artifact_folder`), so stores of the older layout
// (`<home>/mlruns/<experiment id>`) read as before. MLflow's own default
// (`./mlruns` of the working folder) is never changed, and a user's earlier
// MLflow call, whatever store it opened, moves none of the package's files.
//
// MLflow keeps one engine per database URI for the process's life. A
// connection of it to a database that was since removed or replaced (the
// store wiped by clear_mlflow_home, a half-made one set aside) would read
// the old file: every connection to a package database is checked when the
// pool hands it out, and one whose file is no longer the one at its path is
// dropped and opened anew (`watch`).
#pragma once

#include "prelude.hpp"
#include "runtime/imports.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace quorvel::utils::tracking_store {

// ---- the store lock ----

// Held for its scope: an exclusive flock on "<database>.lock". Re-entrant
// within a thread (an inner lock of the same thread takes nothing more);
// another thread or process waits, with the GIL released.
class Lock {
public:
    explicit Lock(const std::string& database) : key_(database + ".lock", std::this_thread::get_id()) {
        auto& held = holders();
        if (auto it = held.find(key_); it != held.end()) {
            ++it->second.second;
            return;
        }
        const std::string& path = key_.first;
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) fail("open", path);
        int rc = 0;
        for (;;) {
            {
                py::gil_scoped_release released;
                rc = ::flock(fd, LOCK_EX);
            }
            if (rc == 0 || errno != EINTR) break;
            if (PyErr_CheckSignals() != 0) {  // an interrupt (KeyboardInterrupt) ends the wait
                ::close(fd);
                throw py::error_already_set();
            }
        }
        if (rc != 0) {
            int error = errno;
            ::close(fd);
            errno = error;
            fail("lock", path);
        }
        held.emplace(key_, std::make_pair(fd, 1));
    }
    ~Lock() {
        auto& held = holders();
        auto it = held.find(key_);
        if (it == held.end() || --it->second.second > 0) return;
        ::flock(it->second.first, LOCK_UN);
        ::close(it->second.first);
        held.erase(it);
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    using Key = std::pair<std::string, std::thread::id>;
    // (lock file, thread) -> (descriptor, depth)
    static std::map<Key, std::pair<int, int>>& holders() {
        static std::map<Key, std::pair<int, int>> held;
        return held;
    }
    [[noreturn]] static void fail(const char* what, const std::string& path) {
        qv::raise(PyExc_OSError, "The tracking store's lock file " + path + " could not be " +
                                     (std::string(what) == "open" ? "opened" : "locked") + ": " +
                                     std::strerror(errno) + ". Check that the store's folder is writable.");
    }
    Key key_;
};

// ---- the database's state ----

namespace detail {

inline std::string text(py::handle value) { return py::str(value).cast<std::string>(); }

// Bytes of the file at `path`; -1 when there is none.
inline long long file_size(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<long long>(st.st_size);
}

// The newest schema revision of the installed MLflow: the head of its
// migration scripts, read once.
inline std::string schema_head() {
    static std::string head;
    if (head.empty()) {
        // MLflow has no public call for its schema's revision: the head is
        // read from the migration scripts it ships, with alembic's own API,
        // as a folder of the installed package (no MLflow module is imported).
        py::object folder = qv::import_current("importlib.resources")
                                .attr("files")("mlflow")
                                .attr("joinpath")("store")
                                .attr("joinpath")("db_migrations");
        py::object scripts = qv::import_from("alembic.script", "ScriptDirectory")(py::str(folder));
        head = text(scripts.attr("get_current_head")());
    }
    return head;
}

// The tables whose rows are data a user would lose (experiment 0, the
// default experiment every new store holds, is not counted).
constexpr const char* kDataTables[] = {"runs", "registered_models", "model_versions", "experiment_tags",
                                       "logged_models", "trace_info", "datasets"};

struct State {
    bool whole = false;       // at the installed schema's head, no migration left part-way
    bool holds_data = false;  // any run, experiment other than 0, registered model, ...
};

// Reads the database at `path` with SQLite itself (no MLflow engine, so no
// connection of MLflow's is left on a file that may then be set aside). A
// file that is no SQLite database holds nothing readable; a locked one
// raises SQLite's own error.
inline State inspect(const std::string& path) {
    py::object sqlite3 = qv::import_owned("sqlite3");
    State state;
    py::object connection = sqlite3.attr("connect")(path, "timeout"_a = 60);
    auto rows = [&](const std::string& query) {
        return connection.attr("execute")(query).attr("fetchall")().cast<py::list>();
    };
    try {
        std::set<std::string> tables;
        for (py::handle row : rows("SELECT name FROM sqlite_master WHERE type = 'table'"))
            tables.insert(text(row[py::int_(0)]));
        bool migrating = false;
        for (const std::string& t : tables) migrating = migrating || t.rfind("_alembic_tmp_", 0) == 0;
        std::string version;
        if (tables.count("alembic_version")) {
            py::list versions = rows("SELECT version_num FROM alembic_version");
            if (py::len(versions) == 1) version = text(versions[0][py::int_(0)]);
        }
        for (const char* table : kDataTables)
            if (tables.count(table) && py::len(rows(std::string("SELECT 1 FROM ") + table + " LIMIT 1")) > 0)
                state.holds_data = true;
        if (tables.count("experiments") && py::len(rows("SELECT 1 FROM experiments WHERE experiment_id <> 0 LIMIT 1")) > 0)
            state.holds_data = true;
        state.whole = !migrating && !version.empty() && version == schema_head();
    } catch (py::error_already_set& e) {
        connection.attr("close")();
        if (e.matches(sqlite3.attr("OperationalError")) || !e.matches(sqlite3.attr("DatabaseError"))) throw;
        return State{};  // not a database: nothing readable in it
    }
    connection.attr("close")();
    return state;
}

// The folder's URI of the artefact folder `folder` (made absolute).
inline py::object root_uri(py::handle folder) {
    return qv::import_owned("pathlib").attr("Path")(folder).attr("absolute")().attr("as_uri")();
}

inline py::object client(py::handle uri) { return qv::import_from("mlflow", "MlflowClient")("tracking_uri"_a = uri); }

inline std::string unique_name() { return text(qv::import_owned("uuid").attr("uuid4")().attr("hex")); }

// Moves `path` and the SQLite side files beside it aside, under `suffix`.
inline void set_aside(const std::string& path, const std::string& suffix) {
    py::object os = qv::import_owned("os");
    for (const char* side : {"", "-journal", "-wal", "-shm"}) {
        std::string file = path + side;
        if (file_size(file) >= 0) os.attr("replace")(file, path + suffix + side);
    }
}

inline void fsync_path(const std::string& path, int flags) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Runs one parameterised `statement` on the database at `path` with SQLite
// itself, commits it and returns the number of rows it changed; the
// connection is closed whatever happens, and SQLite's errors pass through.
inline long update_rows(const std::string& path, const char* statement, const py::tuple& parameters) {
    py::object connection = qv::import_owned("sqlite3").attr("connect")(path, "timeout"_a = 60);
    long changed = 0;
    try {
        changed = connection.attr("execute")(statement, parameters).attr("rowcount").cast<long>();
        connection.attr("commit")();
    } catch (...) {
        connection.attr("close")();
        throw;
    }
    connection.attr("close")();
    return changed;
}

// Gives the default experiment 0 of the new database at `temporary` its
// folder in the package's artefact folder (`root`, a URI), where MLflow put
// it in its own default (`./mlruns` of the working folder). MLflow has no
// call that moves an experiment's artefact location; the row is set with
// SQLite itself, in the file that no one but its builder sees yet. A schema
// without that table or column keeps MLflow's own location.
inline void place_default_experiment(const std::string& temporary, py::handle root) {
    try {
        update_rows(temporary, "UPDATE experiments SET artifact_location = ? WHERE experiment_id = 0",
                    py::make_tuple(py::str(text(root) + "/0")));
    } catch (py::error_already_set& e) {
        if (!e.matches(qv::import_owned("sqlite3").attr("OperationalError"))) throw;
    }
}

// Builds the schema (and the default experiment, in `root`) in a temporary
// file beside `database`, then moves it into place. Runs under the lock.
//
// MLflow's public client builds the schema on the store's first use. Its
// engine keeps an idle connection to the file for the process's life (one
// engine per URI, so each build names a fresh file); once the call returns
// no transaction is open and SQLite's rollback journal is gone, so the file
// is complete, and the move keeps its inode: that connection goes on naming
// the same, now final, database and needs no closing.
inline void build(const std::string& home, const std::string& database, py::handle root) {
    py::object os = qv::import_owned("os");
    py::object glob = qv::import_owned("glob");
    // What a builder killed part-way left: only a lock holder builds, so
    // every such file is stale now.
    for (py::handle stale : glob.attr("glob")(text(glob.attr("escape")(home + "/")) + ".quorvel.db.*.tmp*"))
        os.attr("remove")(stale);
    std::string temporary = home + "/.quorvel.db." + text(os.attr("getpid")()) + "." + unique_name() + ".tmp";
    client(py::str("sqlite:///" + temporary)).attr("search_experiments")("max_results"_a = 1);
    place_default_experiment(temporary, root);
    for (const char* side : {"-journal", "-wal"})
        if (file_size(temporary + side) >= 0)
            qv::raise(PyExc_OSError, "The tracking store's schema was built in " + temporary +
                                         " but SQLite left its " + (side + 1) +
                                         " file beside it, so the database was not moved into place. Retry; a "
                                         "later construction removes both files and builds the schema again.");
    fsync_path(temporary, O_RDONLY);
    os.attr("replace")(temporary, database);
    fsync_path(home, O_RDONLY | O_DIRECTORY);
}

// ---- connections to a replaced database ----

// The package's databases of this process, by real path (C++ texts).
inline std::set<std::string>& watched() {
    static std::set<std::string> paths;
    return paths;
}

constexpr const char* kConnectionFile = "quorvel.tracking_store.file";

// The file at `path` (device, inode); {0, 0} when there is none.
inline std::pair<unsigned long long, unsigned long long> file_id(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {0, 0};
    return {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
}

// The pool's checkout event (SQLAlchemy's public pool events): a SQLite
// connection records, on its first checkout, the file it opened (real path,
// device, inode); on each later one, a connection to a package database
// whose path now holds another file, or none, is refused with
// DisconnectionError, on which the pool drops it and connects anew.
inline void check_out(py::handle dbapi_connection, py::handle record) {
    py::dict info = record.attr("info");
    py::str key(kConnectionFile);
    if (!info.contains(key)) {
        py::object opened = py::none();
        if (py::isinstance(dbapi_connection, qv::import_owned("sqlite3").attr("Connection"))) {
            for (py::handle row : dbapi_connection.attr("execute")("PRAGMA database_list").attr("fetchall")()) {
                if (text(row[py::int_(1)]) != "main" || text(row[py::int_(2)]).empty()) continue;
                std::string path = text(qv::import("os.path").attr("realpath")(row[py::int_(2)]));
                auto [device, inode] = file_id(path);
                opened = py::make_tuple(path, device, inode);
            }
        }
        info[key] = opened;
        return;
    }
    py::object opened = info[key];
    if (opened.is_none()) return;
    py::tuple file = py::reinterpret_borrow<py::tuple>(opened);
    std::string path = text(file[0]);
    if (!watched().count(path)) return;
    auto [device, inode] = file_id(path);
    if (device == file[1].cast<unsigned long long>() && inode == file[2].cast<unsigned long long>() && inode != 0)
        return;
    info.attr("pop")(key);
    qv::raise(qv::import_from("sqlalchemy.exc", "DisconnectionError"),
              "the tracking store's database " + path + " was replaced since this connection opened it");
}

// Checks every connection to `database` as `check_out` says; the listener
// is registered once per interpreter (its mark in the runtime's state).
inline void watch(const std::string& database) {
    watched().insert(text(qv::import("os.path").attr("realpath")(database)));
    py::dict state = qv::runtime_state();
    py::str mark("quorvel.tracking_store.watching");
    if (state.contains(mark)) return;
    qv::import_from("sqlalchemy", "event")
        .attr("listen")(qv::import_from("sqlalchemy.pool", "Pool"), "checkout",
                        py::cpp_function([](py::handle dbapi_connection, py::handle record, py::handle) {
                            check_out(dbapi_connection, record);
                        }));
    state[mark] = py::bool_(true);
}

}  // namespace detail

// Makes the database of the store at `home` (artefact folder `folder`)
// whole, as the header describes. Once a process found it whole, a later
// call only checks that the file is still there.
inline void ensure_store(const std::string& home, py::handle folder) {
    const std::string database = home + "/quorvel.db";
    static std::set<std::string> verified;
    bool seen = verified.count(database) > 0;
    if (seen && detail::file_size(database) > 0) return;
    detail::watch(database);
    Lock lock(database);
    if (detail::file_size(database) > 0) {
        detail::State state = detail::inspect(database);
        if (!state.whole && !state.holds_data) {
            py::object now = qv::import_owned("time").attr("strftime")("%Y%m%d-%H%M%S");
            detail::set_aside(database, ".broken-" + detail::text(now) + "-" +
                                            detail::text(qv::import_owned("os").attr("getpid")()));
            detail::build(home, database, detail::root_uri(folder));
        }
    } else {
        detail::build(home, database, detail::root_uri(folder));
    }
    verified.insert(database);
}

// Creates the experiment `name` with `tags` (a dict of texts) in the store
// of `config` (get_mlflow_config's (home, database URI, artefact folder))
// through MLflow's public client, its artefacts in a fresh folder
// `<folder>/<unique name>` (the id is known only once it is created);
// returns its id. Raises MLflow's MlflowException when the name is taken.
inline py::object create_experiment(py::handle config, py::handle name, py::handle tags) {
    py::tuple parts = py::reinterpret_borrow<py::tuple>(config);
    py::object location = detail::root_uri(py::str(detail::text(parts[2]) + "/" + detail::unique_name()));
    return detail::client(parts[1]).attr("create_experiment")(name, "artifact_location"_a = location, "tags"_a = tags);
}

// ---- where a run's files lie ----

// The local path of the artefact location `uri`: the path of a "file:" URI
// (percent escapes decoded), a plain path as it is. Any other location
// (a remote store's) is refused: the package reads and writes its files as
// local files.
inline py::object local_path(py::handle uri) {
    py::object parsed = qv::import_from("urllib.parse", "urlparse")(uri);
    std::string scheme = detail::text(parsed.attr("scheme")), host = detail::text(parsed.attr("netloc"));
    if (scheme == "file" && (host.empty() || host == "localhost"))
        return qv::import_from("urllib.request", "url2pathname")(parsed.attr("path"));
    if (scheme.empty()) return py::reinterpret_borrow<py::object>(uri);
    qv::raise(PyExc_ValueError, "The artefacts lie at " + py::repr(uri).cast<std::string>() +
                                    ", which is not a local folder; the package reads a run's files from a folder "
                                    "of this machine. Use an experiment whose artifact location is a local folder "
                                    "(the package's own experiments are).");
}

// Whether the local path `inner` lies in the folder `outer` (both made real).
inline bool lies_in(py::handle inner, py::handle outer) {
    py::object path = qv::import_owned("os.path");
    std::string folder = detail::text(path.attr("realpath")(outer)), inside = detail::text(path.attr("realpath")(inner));
    return inside.size() > folder.size() && inside.compare(0, folder.size(), folder) == 0 && inside[folder.size()] == '/';
}

// Creates a run of the experiment `experiment_id` through MLflow's public
// client (`keywords` its create_run's keywords) in the store of `config`
// (get_mlflow_config's triple) and returns the run's id.
//
// The package's runs keep their files in the package's artefact folder. A
// run of an experiment whose location lies elsewhere (MLflow's own default
// `./mlruns` of the working folder in which a user's own MLflow call first
// made the store, "Default" among them, or a location of the user's) is
// given `<folder>/<experiment id>/<run id>/artifacts` as its artifact URI.
// MLflow has no call that sets a run's artifact URI: the run's row is set
// with SQLite itself, under the store lock, before any file is written. The
// experiment keeps its location, so the user's own runs, earlier or later,
// stay where MLflow puts them. A run that cannot be placed is deleted again.
inline py::object create_run(py::handle config, py::handle client, py::handle experiment_id,
                             const py::dict& keywords = py::dict()) {
    py::tuple parts = py::reinterpret_borrow<py::tuple>(config);
    py::object run = client.attr("create_run")(experiment_id, **keywords);
    py::object run_id = run.attr("info").attr("run_id");
    py::object uri = run.attr("info").attr("artifact_uri");
    py::object parsed = qv::import_from("urllib.parse", "urlparse")(uri);
    std::string scheme = detail::text(parsed.attr("scheme"));
    if ((scheme == "file" || scheme.empty()) && lies_in(local_path(uri), parts[2])) return run_id;
    try {
        std::string database = detail::text(parts[0]) + "/quorvel.db";
        Lock lock(database);
        py::object placed = detail::root_uri(py::str(detail::text(parts[2]) + "/" + detail::text(experiment_id) +
                                                     "/" + detail::text(run_id) + "/artifacts"));
        if (detail::update_rows(database, "UPDATE runs SET artifact_uri = ? WHERE run_uuid = ?",
                                py::make_tuple(placed, run_id)) != 1)
            qv::raise(PyExc_RuntimeError, "The run " + detail::text(run_id) +
                                              " was not found in the tracking store's database " + database +
                                              " to give it a folder in the package's artefact folder.");
    } catch (py::error_already_set&) {
        try {
            client.attr("delete_run")(run_id);
        } catch (py::error_already_set&) {
        }
        throw;
    }
    return run_id;
}

// The folder of the artefacts of `run` (an MLflow Run), from its own
// artifact URI.
inline py::object artifact_folder(py::handle run) { return local_path(run.attr("info").attr("artifact_uri")); }

// Removes the files of `run`: its artefact folder and, when that lies in a
// folder of the run's own (`<location>/<run id>/artifacts`, as MLflow lays
// it out), that folder. A missing folder is no error; other errors are
// ignored when `quiet`.
inline void remove_run_files(py::handle run, bool quiet) {
    py::object path = qv::import_owned("os.path");
    py::object folder = artifact_folder(run);
    py::object parent = path.attr("dirname")(folder);
    if (detail::text(path.attr("basename")(folder)) == "artifacts" &&
        detail::text(path.attr("basename")(parent)) == detail::text(run.attr("info").attr("run_id")))
        folder = parent;
    if (quiet || py::bool_(path.attr("isdir")(folder)))
        qv::import("shutil").attr("rmtree")(folder, "ignore_errors"_a = quiet);
}

// What a registration (of a data set or a model) has created in the store
// so far: the run it made (none when it writes into a run of the caller's),
// the registry entry it made, the version it made.
struct Registration {
    py::object client, name;
    py::object run_id = py::none(), version = py::none();
    bool entry = false;

    // Removes, newest first, what was created, and rethrows the error in
    // flight; what cannot be removed is added to that error as a note.
    [[noreturn]] void undo_and_rethrow() const {
        std::string failed;
        auto attempt = [&](const std::string& what, auto&& step) {
            try {
                step();
            } catch (py::error_already_set& e) {
                failed += "\n  " + what + ": " + py::str(e.value()).cast<std::string>();
            }
        };
        const std::string shown = py::repr(name).cast<std::string>();
        if (!version.is_none())
            attempt("version " + detail::text(version) + " of " + shown,
                    [&] { client.attr("delete_model_version")(name, version); });
        if (entry) attempt("registry entry " + shown, [&] { client.attr("delete_registered_model")(name); });
        if (!run_id.is_none()) {
            // ended first, so that a run that cannot be removed says it failed
            attempt("status of run " + detail::text(run_id), [&] { client.attr("set_terminated")(run_id, "FAILED"); });
            attempt("files of run " + detail::text(run_id),
                    [&] { remove_run_files(client.attr("get_run")(run_id), false); });
            attempt("run " + detail::text(run_id), [&] { client.attr("delete_run")(run_id); });
        }
        if (failed.empty()) throw;
        try {
            throw;
        } catch (py::error_already_set& e) {
            if (py::hasattr(e.value(), "add_note"))
                e.value().attr("add_note")("The failed registration could not remove:" + failed);
            throw;
        }
    }
};

}  // namespace quorvel::utils::tracking_store
