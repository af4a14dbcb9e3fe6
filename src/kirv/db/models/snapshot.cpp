// The snapshot record: which datasets and model a snapshot examined, at which stage and status.
#include "kirv/db/models/records.hpp"

namespace kirv::db::models::snapshot {

using namespace kirv::interp;

namespace {
const char* kModule = "kirv.db.models.snapshot";
}

// Fills the module namespace first, then gathers columns, relationships and `__json__` in `ns`,
// from which `make_record` builds the class at the end; an entry has to be in `ns` before that
// call.
void init(py::module_& m) {
    m.attr("__doc__") = py::none();
    for (auto* name : {"Column", "Enum", "ForeignKey", "Integer", "JSON", "String", "TIMESTAMP"})
        m.attr(name) = sa(name);
    m.attr("relationship") = orm("relationship");
    m.attr("Base") = base();
    py::object stage = import_from("kirv.snapshot_stage", "SnapshotStage");
    py::object status = import_from("kirv.snapshot_stage", "SnapshotStatus");
    m.attr("SnapshotStage") = stage;
    m.attr("SnapshotStatus") = status;

    py::dict ns;
    ns["id"] = column(sa("String"), py::arg("primary_key") = true, py::arg("default") = shortuuid_default());
    ns["pipeline_id"] = column(sa("String"));
    ns["run_id"] = column(sa("String"));
    ns["created"] = column(sa("TIMESTAMP"), py::arg("default") = utcnow());
    ns["name"] = column(sa("String"));
    // The foreign key columns are also held in locals, because the relationships below must be
    // given these same column objects.
    py::object project_id = column(sa("String"), sa("ForeignKey")("project.id"));
    py::object model_id = column(sa("String"), sa("ForeignKey")("model.id"));
    py::object data_id = column(sa("Integer"), sa("ForeignKey")("data.id"));
    py::object comparison_data_id = column(sa("Integer"), sa("ForeignKey")("data.id"));
    ns["project_id"] = project_id;
    ns["model_id"] = model_id;
    ns["data_id"] = data_id;
    ns["comparison_data_id"] = comparison_data_id;
    // Member names as plain text on every engine (no engine-specific enumeration type).
    ns["stage"] = column(sa("Enum")(stage, py::arg("native_enum") = false));
    // Rows hold the member's name, as for `stage`, so renaming a member leaves existing rows with
    // a name that no longer loads.
    ns["status"] = column(sa("Enum")(status, py::arg("native_enum") = false));
    ns["significant_features"] = column(sa("String"));
    ns["meta"] = column(sa("JSON"));

    // The one-element tuple makes the result `[col]`; passing the column straight to `py::list`
    // would try to iterate over it.
    auto fk = [](const py::object& col) { return py::list(py::make_tuple(col)); };
    ns["project"] = relationship("Project", py::arg("foreign_keys") = fk(project_id),
                                 py::arg("back_populates") = "snapshots");
    // Class names and the ordering are given as text, which SQLAlchemy resolves when it configures
    // the mappers, so `Scan` need not exist yet. Scans load oldest first.
    ns["scans"] = relationship("Scan", py::arg("back_populates") = "snapshot", py::arg("order_by") = "Scan.created");
    ns["model"] = relationship("Model", py::arg("foreign_keys") = fk(model_id));
    ns["data"] = relationship("Data", py::arg("foreign_keys") = fk(data_id));
    // `data_id` and `comparison_data_id` both point at `data.id`, so without `foreign_keys`
    // SQLAlchemy could not choose a join and would raise an error.
    ns["comparison_data"] = relationship("Data", py::arg("foreign_keys") = fk(comparison_data_id));
    // Gives field names, not values. Relationships are left out, and a new column is not listed
    // until it is added here.
    ns["__json__"] = method(kModule, "Snapshot", "__json__", {p("self")}, [](Args&) {
        return py::object(py::make_tuple("id", "pipeline_id", "run_id", "created", "name", "project_id", "model_id",
                                         "data_id", "comparison_data_id", "stage", "status", "significant_features",
                                         "meta"));
    }, "Fields which are serialised to JSON");
    m.attr("Snapshot") = make_record(kModule, "Snapshot", "snapshot", ns);
}

KIRV_MODULE("kirv.db.models.snapshot", init);

}  // namespace kirv::db::models::snapshot
