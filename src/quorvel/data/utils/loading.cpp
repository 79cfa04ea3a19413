// The built-in sample tables, read by name from the package data folder.
#include "prelude.hpp"

namespace quorvel::data::utils::loading {

namespace {

// Each entry serves both as the accepted name and as the stem of the CSV file that is read, so a
// new entry needs a file of exactly that name in the dataset folder.
const char* const kBuiltIn[] = {"BikeSharing", "TaiwanCredit", "SimuCredit", "CaliforniaHousing"};

// The built-in names as a message lists them: 'A', 'B', 'C' or 'D'.
std::string listed_names() {
    std::string out;
    const std::size_t count = std::size(kBuiltIn);
    // The first-entry test comes before the last-entry test, so a list of one would print without
    // a leading "or".
    for (std::size_t i = 0; i < count; ++i)
        out += std::string(i == 0 ? "" : i + 1 == count ? " or " : ", ") + "'" + kBuiltIn[i] + "'";
    return out;
}

}  // namespace

QV_MODULE("quorvel.data.utils.loading") {
    py::list names;
    for (const char* n : kBuiltIn) names.append(py::str(n));
    m.set("BUILTIN_DATASETS", names);
    py::object file = m.obj().attr("__file__");

    m.def(
        "load_builtin_data", "name: str",
        [file](qv::Args& a) {
            // Two parents up from the module file, then "/dataset/": a module at
            // /p/data/utils/loading.so reads from /p/data/dataset/.
            py::object path = qv::import_from("pathlib", "Path")(file);
            std::string folder =
                py::str(path.attr("parent").attr("parent").attr("absolute")()).cast<std::string>() + "/dataset/";
            // The list is looked up again on every call, so the names accepted are those it holds
            // at that moment. The membership test precedes the read, so an unlisted name raises
            // before pandas is imported.
            py::object builtin = qv::import_from("quorvel.data.utils.loading", "BUILTIN_DATASETS");
            py::object name = a["name"];
            if (!builtin.contains(name))
                qv::raise(PyExc_RuntimeError,
                          "The specified data does not exist. (name is " + py::repr(name).cast<std::string>() +
                              "; name takes a built-in sample table: " + listed_names() +
                              ", listed in quorvel.data.utils.loading.BUILTIN_DATASETS.)");
            py::object pd = py::reinterpret_borrow<py::object>(qv::import("pandas"));
            return pd.attr("read_csv")(folder + name.cast<std::string>() + ".csv");
        },
        "Reads one of the built-in sample tables (see BUILTIN_DATASETS) into a new data frame.");
}

}  // namespace quorvel::data::utils::loading
