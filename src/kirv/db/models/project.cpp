// The project record: one row per project known to the local database.
#include "kirv/db/models/records.hpp"

namespace kirv::db::models::project {

using namespace kirv::interp;

namespace {
const char* kModule = "kirv.db.models.project";
}

// A new project record for a user project, owned by the default user (created and committed when
// missing). Neither added to the session nor committed.
py::object to_db(py::handle cls, py::handle session, py::handle project) {
    py::object name = project.attr("name");
    py::object owner = import_from("kirv.db.models.user", "User").attr("get_current_user")(session);
    py::object criteria = project.attr("_selection_criteria");
    return cls(py::arg("name") = name, py::arg("owner") = owner, py::arg("selection_criteria") = criteria);
}

void init(py::module_& m) {
    m.attr("__doc__") = py::none();
    for (auto* name : {"Boolean", "Column", "ForeignKey", "Integer", "String", "TIMESTAMP"}) m.attr(name) = sa(name);
    m.attr("relationship") = orm("relationship");
    m.attr("Base") = base();

    py::dict ns;
    ns["id"] = column(sa("String"), py::arg("primary_key") = true, py::arg("index") = true,
                      py::arg("default") = shortuuid_default());
    ns["name"] = column(sa("String"));
    ns["deleted"] = column(sa("Boolean"), py::arg("default") = false);
    py::object owner_id = column(sa("Integer"), sa("ForeignKey")("users.id"));
    ns["owner_id"] = owner_id;
    ns["created"] = column(sa("TIMESTAMP"), py::arg("default") = utcnow());
    ns["modified"] = column(sa("TIMESTAMP"), py::arg("onupdate") = utcnow());
    ns["selection_criteria"] = column(sa("String"));
    ns["owner"] = relationship("User", py::arg("foreign_keys") = py::list(py::make_tuple(owner_id)),
                               py::arg("backref") = "projects");
    ns["snapshots"] = relationship("Snapshot", py::arg("back_populates") = "project",
                                   py::arg("order_by") = "Snapshot.created");
    ns["to_db"] = classmethod(method(
        kModule, "Project", "to_db", {p("cls"), p("session"), p("project").ann("Project")},
        [](Args& a) { return to_db(a[0], a[1], a[2]); }, "Create a db record from a user project"));
    ns["__json__"] = method(kModule, "Project", "__json__", {p("self")}, [](Args&) {
        return py::object(
            py::make_tuple("id", "name", "owner_id", "created", "modified", "owner", "selection_criteria", "deleted"));
    });
    m.attr("Project") = make_record(kModule, "Project", "project", ns);

    // A project's KPIs as last updated (JSON without NaN), one row per project: what a reopened
    // project starts from. A table of its own, so databases of every earlier release gain it.
    py::dict kp;
    kp["project_id"] = column(sa("String"), sa("ForeignKey")("project.id"), py::arg("primary_key") = true);
    kp["kpis"] = column(sa("JSON"), py::arg("nullable") = true);
    m.attr("ProjectKpis") = make_record(kModule, "ProjectKpis", "projectkpis", kp, "The KPIs of a project");
}

KIRV_MODULE("kirv.db.models.project", init);

}  // namespace kirv::db::models::project
