// The migration files applied to this database.
#include "kirv/db/models/records.hpp"

namespace kirv::db::models::migration {

using namespace kirv::interp;

void init(py::module_& m) {
    m.attr("__doc__") = py::none();
    // This attribute is the `datetime` class, not the module of the same name.
    m.attr("datetime") = mod("datetime").attr("datetime");
    for (auto* name : {"TIMESTAMP", "Column", "String"}) m.attr(name) = sa(name);
    m.attr("Base") = base();

    py::dict ns;
    // The name is the primary key, so a migration can be recorded once; a second insert of the
    // same name fails.
    ns["name"] = column(sa("String"), py::arg("primary_key") = true);
    // The function itself is passed, not its result: it is called for each insert that gives no
    // date. Calling it here would stamp all rows with the time the module was loaded.
    ns["date"] = column(sa("TIMESTAMP"), py::arg("default") = utcnow());
    m.attr("Migration") = make_record("kirv.db.models.migration", "Migration", "migration", ns,
                                      "Define which migrations have been applied to this database");
}

KIRV_MODULE("kirv.db.models.migration", init);

}  // namespace kirv::db::models::migration
