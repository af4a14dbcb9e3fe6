// Chart summaries and feature profiles of datasets, kept once per dataset checksum.
#include "kirv/db/models/records.hpp"

namespace kirv::db::models::charting {

using namespace kirv::interp;

namespace {
const char* kModule = "kirv.db.models.charting";
}

void init(py::module_& m) {
    m.attr("__doc__") = py::none();
    py::object datetime = mod("datetime");
    m.attr("datetime") = datetime;
    for (auto* name : {"Column", "String", "JSON", "TIMESTAMP", "Integer", "ForeignKey", "Float"})
        m.attr(name) = sa(name);
    m.attr("Base") = base();
    py::object now = datetime.attr("datetime").attr("now");

    py::dict cs;
    cs["id"] = column(sa("Integer"), py::arg("primary_key") = true);
    cs["hash"] = column(sa("String"));
    cs["created"] = column(sa("TIMESTAMP"), py::arg("default") = now);
    cs["summary"] = column(sa("JSON"));
    m.attr("ChartSubmission") = make_record(kModule, "ChartSubmission", "chartsubmission", cs,
                                            "Record whether chart summary data has been submitted for a given dataset");

    py::dict fp;
    fp["id"] = column(sa("Integer"), py::arg("primary_key") = true);
    fp["hash"] = column(sa("String"), sa("ForeignKey")("data.hash"));
    fp["created"] = column(sa("TIMESTAMP"), py::arg("default") = now);
    fp["feature"] = column(sa("String"));
    fp["type"] = column(sa("Integer"));
    fp["distinct_values"] = column(sa("Integer"));
    fp["maximum_value"] = column(sa("Float"));
    fp["minimum_value"] = column(sa("Float"));
    fp["num_missing_values"] = column(sa("Integer"), py::arg("default") = 0);
    fp["percentage_missing_values"] = column(sa("Float"), py::arg("default") = 0.0);
    py::object profile = make_record(kModule, "DataFeatureProfile", "datafeatureprofile", fp,
                                     "Record data profile for a feature in a dataset");
    // `data.hash` is not unique, so only SQLite accepts a foreign key onto it; elsewhere the
    // constraint stays in the metadata (the relation to the dataset record joins through it) but
    // is not created in the database.
    for (auto fk : profile.attr("__table__").attr("foreign_key_constraints"))
        fk.attr("ddl_if")(py::arg("dialect") = "sqlite");
    m.attr("DataFeatureProfile") = profile;
}

KIRV_MODULE("kirv.db.models.charting", init);

}  // namespace kirv::db::models::charting
