// The record index: loads every record module (so every table is registered on `Base` before the
// first session creates the missing ones) and offers the records and the session functions.
#include "kirv/db/models/records.hpp"

namespace kirv::db::models::template_module {
// Defined in `__template__.cpp`; the namespace, name and empty parameter list must match that
// definition, or the call in `init` does not link.
void install_finder();
}

namespace kirv::db::models::index {

using namespace kirv::interp;

namespace {

// A submodule, named relative to `kirv.db.models`, and the attributes to copy from it: the "data"
// entry loads `kirv.db.models.data` and offers its `Data` and `DataConfig` here.
struct Import {
    const char* module;
    std::vector<const char*> names;
};

const std::vector<Import>& imports() {
    static const std::vector<Import> list = {
        {"base", {"Base"}},
        {"charting", {"ChartSubmission", "DataFeatureProfile"}},
        {"config", {"Config"}},
        {"contributor", {"Contributor"}},
        {"data", {"Data", "DataConfig"}},
        {"model", {"Model"}},
        {"migration", {"Migration"}},
        {"project", {"Project", "ProjectKpis"}},
        {"scan", {"Scan", "ScanType", "Metric", "ScanStatus", "Issue", "IssueAggregate", "Segment", "ScanConfig"}},
        {"schemaversion", {"SchemaVersion"}},
        {"snapshot", {"Snapshot"}},
        {"user", {"User"}},
        {"session", {"get_session", "get_engine", "get_session_factory"}},
    };
    return list;
}

}  // namespace

void init(py::module_& m) {
    m.doc() =
        "\nDefine database records within the library.\n\n"
        "To distinguish these models from the matching data objects, the table object\n"
        "names have the \"Record\" suffix. But the table name is normal.\n";
    for (auto& imp : imports()) {
        py::module_ sub = require(std::string("kirv.db.models.") + imp.module);
        // A name the submodule lacks raises here and stops the package's initialisation. The
        // migration code reads `Base`, `Config`, `Migration` and `SchemaVersion` from this
        // package, so those must stay in the list.
        for (auto* name : imp.names) m.attr(name) = sub.attr(name);
    }
    // Repeats by hand the names in `imports()`; a record added there must be added here too.
    set_all(m, {"Base", "ChartSubmission", "DataFeatureProfile", "Config", "Contributor", "Data", "DataConfig",
                "Issue", "IssueAggregate", "Metric", "Migration", "Model", "Project", "ProjectKpis", "Scan", "ScanStatus",
                "ScanConfig", "ScanType", "SchemaVersion", "Segment", "Snapshot", "User", "get_engine", "get_session",
                "get_session_factory"});
    // The finder goes last on `sys.meta_path` and answers only for the template's full name, so
    // other imports pass it by.
    template_module::install_finder();
}

KIRV_PACKAGE("kirv.db.models", init);

}  // namespace kirv::db::models::index
