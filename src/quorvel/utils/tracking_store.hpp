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
// Experiments the package creates get their artefact folder from the
// package, `<home>/mlruns/<experiment id>`, through a store whose default
// artefact root is that folder (`create_experiment`): MLflow's own default
// (`./mlruns` of the working folder) is never changed, and a user's earlier
// MLflow call, whatever store it opened, moves none of the package's files.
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
        py::object folder = qv::import_current("importlib.resources").attr("files")("mlflow.store.db_migrations");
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

// The folder's URI of the artefact root `folder` (made absolute).
inline py::object root_uri(py::handle folder) {
    return qv::import_owned("pathlib").attr("Path")(folder).attr("absolute")().attr("as_uri")();
}

inline py::object store_class() {
    return qv::import_from("mlflow.store.tracking.sqlalchemy_store", "SqlAlchemyStore");
}

// The package's own store object of each database URI (its default artefact
// root is the package's folder), made on first use. Kept for the
// interpreter's life, never destroyed after it.
inline py::dict& stores() {
    static auto* held = new py::dict();
    return *held;
}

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

// Builds the schema (and the default experiment, in `root`) in a temporary
// file beside `database`, then moves it into place. Runs under the lock.
inline void build(const std::string& home, const std::string& database, py::handle root) {
    py::object os = qv::import_owned("os");
    // What a builder killed part-way left: only a lock holder builds, so
    // every such file is stale now.
    for (py::handle stale : qv::import_owned("glob").attr("glob")(home + "/.quorvel.db.*.tmp*"))
        os.attr("remove")(stale);
    std::string temporary = home + "/.quorvel.db." + text(os.attr("getpid")()) + ".tmp";
    py::object store = store_class()(py::str("sqlite:///" + temporary), root);
    store.attr("engine").attr("dispose")();
    fsync_path(temporary, O_RDONLY);
    os.attr("replace")(temporary, database);
    fsync_path(home, O_RDONLY | O_DIRECTORY);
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
    Lock lock(database);
    bool rebuilt = false;
    if (detail::file_size(database) > 0) {
        detail::State state = detail::inspect(database);
        if (!state.whole && !state.holds_data) {
            py::object now = qv::import_owned("time").attr("strftime")("%Y%m%d-%H%M%S");
            detail::set_aside(database, ".broken-" + detail::text(now) + "-" +
                                            detail::text(qv::import_owned("os").attr("getpid")()));
            detail::build(home, database, detail::root_uri(folder));
            rebuilt = true;
        }
    } else {
        detail::build(home, database, detail::root_uri(folder));
        rebuilt = true;
    }
    // A process that used the database before it was built again drops its
    // connections (they hold the old file), so its next ones open the new one.
    py::str uri("sqlite:///" + database);
    if (rebuilt && seen && detail::stores().contains(uri))
        detail::stores()[uri].attr("engine").attr("dispose")();
    verified.insert(database);
}

// Creates the experiment `name` with `tags` (a dict of texts) in the store
// of `config` (get_mlflow_config's (home, database URI, artefact folder)),
// its artefacts in `<folder>/<experiment id>`; returns its id. Raises
// MLflow's MlflowException when the name is taken, as MlflowClient does.
inline py::object create_experiment(py::handle config, py::handle name, py::handle tags) {
    py::tuple parts = py::reinterpret_borrow<py::tuple>(config);
    py::object uri = parts[1];
    py::dict& stores = detail::stores();
    if (!stores.contains(uri)) stores[uri] = detail::store_class()(uri, detail::root_uri(parts[2]));
    py::object tag_class = qv::import_from("mlflow.entities", "ExperimentTag");
    py::list listed;
    for (auto item : py::reinterpret_borrow<py::dict>(tags)) listed.append(tag_class(item.first, item.second));
    return stores[uri].attr("create_experiment")(name, "tags"_a = listed);
}

}  // namespace quorvel::utils::tracking_store
