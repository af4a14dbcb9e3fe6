// The declarative base from which every record class derives.
#include "kirv/db/models/records.hpp"

namespace kirv::db::models::base_module {

using namespace kirv::interp;

void init(py::module_& m) {
    m.attr("__doc__") = py::none();
    m.attr("declarative_base") = orm("declarative_base");
    m.attr("Base") = m.attr("declarative_base")();
}

KIRV_MODULE("kirv.db.models.base", init);

}  // namespace kirv::db::models::base_module
