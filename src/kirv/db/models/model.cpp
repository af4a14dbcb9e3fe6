// The record of a user's model: its kind and label.
#include "kirv/db/models/records.hpp"

namespace kirv::db::models::model {

using namespace kirv::interp;

void init(py::module_& m) {
    m.doc() = "Model record representing a users model";
    for (auto* name : {"Column", "String", "TIMESTAMP"}) m.attr(name) = sa(name);
    m.attr("Base") = base();

    py::dict ns;
    // The generator is passed uncalled, so each inserted model without an id gets a fresh one; the
    // id is None on a new object until the flush.
    ns["id"] = column(sa("String"), py::arg("primary_key") = true, py::arg("default") = shortuuid_default());
    ns["architecture"] = column(sa("String"));
    ns["label"] = column(sa("String"));
    // This is set at insert only. There is no `onupdate`, so later changes to the row leave the
    // stamp as it was.
    ns["created"] = column(sa("TIMESTAMP"), py::arg("default") = utcnow());
    m.attr("Model") = make_record("kirv.db.models.model", "Model", "model", ns);
}

KIRV_MODULE("kirv.db.models.model", init);

}  // namespace kirv::db::models::model
