// The version number of a database's older numbered schema.
#include "kirv/db/models/records.hpp"

namespace kirv::db::models::schemaversion {

using namespace kirv::interp;

void init(py::module_& m) {
    m.doc() = "Define the database schema version";
    for (auto* name : {"Column", "Integer"}) m.attr(name) = sa(name);
    m.attr("Base") = base();

    py::dict ns;
    // The version number is itself the primary key, so a row is told apart by its version alone
    // and moving to another number changes the key.
    ns["version"] = column(sa("Integer"), py::arg("primary_key") = true);
    // Version 7 is shown as `<KIRV:Schema version 7>`.
    ns["__repr__"] = method(
        "kirv.db.models.schemaversion", "SchemaVersion", "__repr__", {p("self")},
        [](Args& a) { return py::object(py::str("<KIRV:Schema version " + fmt(a[0].attr("version")) + ">")); },
        nullptr, builtin_type(&PyUnicode_Type));
    // The table is `schema_version`, with an underscore, so plain SQL must use that spelling and
    // not the lower-cased class name.
    m.attr("SchemaVersion") = make_record("kirv.db.models.schemaversion", "SchemaVersion", "schema_version", ns);
}

KIRV_MODULE("kirv.db.models.schemaversion", init);

}  // namespace kirv::db::models::schemaversion
