// Recorded datasets, identified by name and content checksum, and the configuration each was built with.
#include "kirv/db/models/records.hpp"

namespace kirv::db::models::data {

using namespace kirv::interp;

namespace {
const char* kModule = "kirv.db.models.data";
}

// `dataconfig.data_id` is text, as SQLite databases have always had it, although `data.id` is an
// integer. Engines that require a foreign key to have the type of its target get an integer column.
py::object data_id_type() {
    py::object integer = sa("Integer")();
    return sa("String")().attr("with_variant")(integer, "postgresql", "mysql", "mariadb", "mssql", "oracle");
}

void init(py::module_& m) {
    m.attr("__doc__") = py::none();
    m.attr("uuid") = shortuuid_default();
    m.attr("Base") = base();
    for (auto* name : {"Column", "ForeignKey", "Integer", "JSON", "String"}) m.attr(name) = sa(name);
    m.attr("relationship") = orm("relationship");

    py::dict dc;
    dc["id"] = column(sa("String"), py::arg("primary_key") = true, py::arg("default") = shortuuid_default());
    dc["data_id"] = column(data_id_type(), sa("ForeignKey")("data.id"), py::arg("nullable") = true);
    dc["data"] = relationship("Data", py::arg("back_populates") = "config");
    dc["config_details"] = column(sa("JSON"), py::arg("nullable") = true);
    py::object DataConfig = make_record(kModule, "DataConfig", "dataconfig", dc);
    m.attr("DataConfig") = DataConfig;

    py::dict d;
    d["id"] = column(sa("Integer"), py::arg("primary_key") = true, py::arg("autoincrement") = true);
    d["name"] = column(sa("String"), py::arg("nullable") = true);
    // Looked up by the recording handlers and joined by the feature profiles: indexed, not unique.
    d["hash"] = column(sa("String"), py::arg("nullable") = true, py::arg("index") = true);
    d["feature_profiles"] = relationship("DataFeatureProfile", py::arg("backref") = "data");
    d["config"] = relationship("DataConfig", py::arg("uselist") = false, py::arg("back_populates") = "data");
    d["summary"] = py::none();
    py::object Data = make_record(kModule, "Data", "data", d);
    py::dict annotations;
    annotations["config"] = DataConfig;
    Data.attr("__annotations__") = annotations;
    m.attr("Data") = Data;
}

KIRV_MODULE("kirv.db.models.data", init);

}  // namespace kirv::db::models::data
