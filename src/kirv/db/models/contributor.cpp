// Which users take part in which project, and whether they may only read it.
#include "kirv/db/models/records.hpp"

namespace kirv::db::models::contributor {

using namespace kirv::interp;

namespace {
const char* kModule = "kirv.db.models.contributor";
}

void init(py::module_& m) {
    m.attr("__doc__") = py::none();
    for (auto* name : {"Column", "Integer", "ForeignKey", "Boolean", "String"}) m.attr(name) = sa(name);
    m.attr("relationship") = orm("relationship");
    m.attr("Base") = base();

    py::dict ns;
    // The key is a number of its own, so the table itself accepts several rows for the same user
    // and project.
    ns["id"] = column(sa("Integer"), py::arg("primary_key") = true, py::arg("index") = true);
    // Both columns are kept in variables because `foreign_keys` below must receive the very column
    // objects that go into the namespace.
    py::object user_id = column(sa("Integer"), sa("ForeignKey")("users.id"));
    py::object project_id = column(sa("String"), sa("ForeignKey")("project.id"));
    ns["user_id"] = user_id;
    ns["project_id"] = project_id;
    // The toolkit fills this default in when it inserts; it is no server default, so a new object
    // reads None until it is flushed, and a row inserted by plain SQL does not get it.
    ns["read_only"] = column(sa("Boolean"), py::arg("default") = false);
    // The target is named by text and resolved when the mappers are configured, so the module
    // defining `User` must be loaded by then. The backref adds `users` to the User record, and
    // what it lists are Contributor records.
    ns["user"] = relationship("User", py::arg("foreign_keys") = py::list(py::make_tuple(user_id)), py::arg("backref") = "users");
    ns["project"] = relationship("Project", py::arg("foreign_keys") = py::list(py::make_tuple(project_id)),
                                 py::arg("backref") = "contributors");
    // This gives attribute names, not values; the relations `user` and `project` are not among
    // them.
    ns["__json__"] = method(kModule, "Contributor", "__json__", {p("self")}, [](Args&) {
        return py::object(py::make_tuple("id", "user_id", "project_id", "read_only"));
    });
    m.attr("Contributor") = make_record(kModule, "Contributor", "contributor", ns);
}

KIRV_MODULE("kirv.db.models.contributor", init);

}  // namespace kirv::db::models::contributor
