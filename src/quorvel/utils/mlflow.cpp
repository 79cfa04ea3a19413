// Where the tracking store lives: the home folder, the SQLite database URI
// and the artefact folder, set from MLFLOW_HOME. The configuration makes the
// database whole before any facade connects to it (tracking_store.hpp);
// MLflow's own defaults are left as they are.
#include "prelude.hpp"
#include "quorvel/utils/tracking_store.hpp"
#include "runtime/lazy_names.hpp"

namespace quorvel::utils::mlflow {

namespace {

// Resolves the tracking store's home folder and derives the database URI and artefact folder from
// it. The only state is the MLFLOW_HOME environment variable, which is read again on each request,
// so a change takes effect at the next call. Reading the home also creates the folder, which the
// configuration and clearing functions rely on.
py::object os_attr(const char* name) { return py::reinterpret_borrow<py::object>(qv::import("os")).attr(name); }
py::object path_attr(const char* name) { return py::reinterpret_borrow<py::object>(qv::import("os.path")).attr(name); }

// The "~" is left unexpanded here; the callers expand it, together with any path the user gave.
std::string default_home() { return path_attr("join")("~", "quorvel_mlflow").cast<std::string>(); }

std::string get_home() {
    py::object environ = os_attr("environ");
    py::object raw = environ.attr("get")("MLFLOW_HOME", default_home());
    std::string home = path_attr("expanduser")(raw).cast<std::string>();
    os_attr("makedirs")(home, "exist_ok"_a = true);
    return home;
}

}  // namespace

QV_MODULE("quorvel.utils.mlflow") {
    m.set("shutil", py::reinterpret_borrow<py::object>(qv::import("shutil")));
    m.bind_from("os", "environ");
    m.bind_from("os", "makedirs");
    m.bind_from("os.path", "expanduser");
    m.bind_from("os.path", "join");
    // mlflow loads when the store is first asked for (get_mlflow_config reads its store).
    qv::bind_lazy(m, "mlflow", "mlflow");

    m.def("get_mlflow_config", "", [](qv::Args&) {
        std::string home = get_home();
        py::str folder(home + "/mlruns");
        // The store is made ready before its URI is handed out, so a caller does not connect to an
        // unprepared database.
        quorvel::utils::tracking_store::ensure_store(home, folder);
        return py::make_tuple(home, "sqlite:///" + home + "/quorvel.db", folder);
    });

    m.def(
        "set_mlflow_home", "mlflow_home: str = None",
        [](qv::Args& a) {
            py::object home = a["mlflow_home"];
            if (home.is_none()) home = py::str(default_home());
            // Passing None overwrites an earlier MLFLOW_HOME with the default instead of keeping
            // it. The variable is set before the folder is created, so it keeps the new value even
            // if makedirs fails.
            os_attr("environ")[py::str("MLFLOW_HOME")] = path_attr("expanduser")(home);
            os_attr("makedirs")(os_attr("environ")["MLFLOW_HOME"], "exist_ok"_a = true);
        },
        "Set the environment variable MLFLOW_HOME, which is the path of the mlflow home directory.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "mlflow_home : str, default=None\n"
        "    The path to the mlflow directory. If None, the default path ~/quorvel_mlflow is used.");

    m.def(
        "get_mlflow_home", "", [](qv::Args&) { return get_home(); },
        "Return the path of the mlflow home directory.\n"
        "\n"
        "By default the directory is a folder named 'quorvel_mlflow' in the user's home\n"
        "folder. It can be set instead by the 'MLFLOW_HOME' environment variable or\n"
        "programmatically by giving an explicit folder path. The '~' symbol is expanded\n"
        "to the user's home folder, and a missing folder is created.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "mlflow_home: str\n"
        "    The path to the mlflow directory.");

    m.def(
        "clear_mlflow_home", "",
        [](qv::Args&) {
            // Creates the folder when it is missing, so rmtree has something to remove.
            std::string home = get_home();
            // Removes the home folder itself with everything in it, the database and artefacts
            // included. MLFLOW_HOME keeps its value, and the next request for the home creates an
            // empty folder there.
            qv::import("shutil").attr("rmtree")(home);
        },
        "Delete all the content of the data home cache.");
}

}  // namespace quorvel::utils::mlflow
