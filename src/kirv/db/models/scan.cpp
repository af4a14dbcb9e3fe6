// Information and results about a scan.
#include "kirv/db/models/records.hpp"

namespace kirv::db::models::scan {

using namespace kirv::interp;

namespace {

const char* kModule = "kirv.db.models.scan";

// One kind of scan: `member` is the enumeration member's name, from which `spaced` derives its
// value, and `category` is what `SCAN_TYPE_MAP` gives for that value.
struct ScanKind {
    const char* member;
    const char* category;
};

// The kinds of scan, in order, with their categories; each value is the name with blanks.
const std::vector<ScanKind>& scan_kinds() {
    // Built once, on the first call. The order here becomes the order of the `ScanType_` members
    // and of the entries in `SCAN_TYPE_MAP`.
    static const std::vector<ScanKind> kinds = {
        {"ACCURACY_METRICS_RCA", "Accuracy"}, {"ACCURACY_METRICS", "Accuracy"},
        {"BIAS_METRICS_RCA", "Bias"},         {"BIAS_METRICS", "Bias"},
        {"BIAS_SOURCES", "Bias"},             {"CONCEPT_DRIFT_METRICS_RCA", "Drift"},
        {"CONCEPT_DRIFT_METRICS", "Drift"},   {"DATA_ISSUES", "Data"},
        {"DRIFT_METRICS_RCA", "Drift"},       {"DRIFT_METRICS", "Drift"},
        {"LEAKAGE_SOURCES", "Leakage"},
    };
    return kinds;
}

// Works on its own copy of the name: `BIAS_METRICS_RCA` becomes `BIAS METRICS RCA`, and a name
// without underscores comes back unchanged.
std::string spaced(std::string name) {
    for (auto& c : name)
        if (c == '_') c = ' ';
    return name;
}

// These helpers build a new column on each call, because a column object belongs to one table and
// cannot be shared between records.
py::object text_key() { return column(sa("String"), py::arg("primary_key") = true, py::arg("default") = shortuuid_default()); }
// The target is text of the form `table.column`, looked up later, so it may name a table that is
// declared further down or in another module.
py::object text_fk(const char* target) { return column(sa("String"), sa("ForeignKey")(target)); }
py::object text_col() { return column(sa("String")); }
py::object float_col() { return column(sa("Float")); }

}  // namespace

// Seconds from start to end, 0 when either is missing; not clamped.
py::object duration(py::handle scan) {
    // A start of 10:00:00 and an end of 10:01:30.5 give 90.5; an end before the start gives a
    // negative number.
    py::object start = scan.attr("start_time"), end = scan.attr("end_time");
    // A scan without an end time therefore reads 0, the same as one that ended the moment it
    // started.
    if (start.is_none() || end.is_none()) return py::int_(0);
    return end.attr("__sub__")(start).attr("total_seconds")();
}

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

void init(py::module_& m) {
    m.doc() = "Information and results about a scan";
    for (auto* name : {"Column", "DateTime", "Enum", "Float", "ForeignKey", "Integer", "JSON", "String", "TIMESTAMP"})
        m.attr(name) = sa(name);
    m.attr("relationship") = orm("relationship");
    m.attr("Base") = base();

    // The `status` column stores member names, so a row holds `STARTED`, not `started`. Renaming a
    // member makes rows already stored under the old name unreadable.
    py::object ScanStatus = make_enum(
        kModule, "ScanStatus",
        {{"STARTED", py::str("started")}, {"COMPLETED", py::str("completed")}, {"FAILED", py::str("failed")}});
    ScanStatus.attr("__doc__") = "An indicator of scan state";
    m.attr("ScanStatus") = ScanStatus;

    std::vector<std::pair<std::string, py::object>> kinds;
    py::dict type_map;
    // One loop fills both, so the enumeration's values and the map's keys stay the same texts:
    // `CONCEPT_DRIFT_METRICS` gets the value `CONCEPT DRIFT METRICS`, which maps to `Drift`.
    for (auto& k : scan_kinds()) {
        kinds.emplace_back(k.member, py::str(spaced(k.member)));
        type_map[py::str(spaced(k.member))] = k.category;
    }
    // The name without the trailing underscore belongs to the record class set on this module
    // below.
    m.attr("ScanType_") = make_enum(kModule, "ScanType_", kinds);
    m.attr("SCAN_TYPE_MAP") = type_map;

    // Scan types.
    py::dict st;
    st["id"] = column(sa("Integer"), py::arg("primary_key") = true);
    st["name"] = text_col();
    m.attr("ScanType") = make_record(kModule, "ScanType", "scantype", st);

    // Scans.
    py::dict sc;
    sc["id"] = text_key();
    // An integer, unlike the text foreign keys of this module, because it must match the type of
    // `scantype.id`.
    sc["scantype_id"] = column(sa("Integer"), sa("ForeignKey")("scantype.id"));
    sc["name"] = text_col();
    sc["created"] = column(sa("TIMESTAMP"), py::arg("default") = utcnow());
    // Filled only by an update, so it stays null from the insert until the row first changes.
    sc["modified"] = column(sa("TIMESTAMP"), py::arg("onupdate") = utcnow());
    sc["snapshot_id"] = text_fk("snapshot.id");
    sc["start_time"] = column(sa("DateTime"));
    sc["end_time"] = column(sa("DateTime"));
    // Member names as plain text on every engine (no engine-specific enumeration type).
    sc["status"] = column(sa("Enum")(ScanStatus, py::arg("native_enum") = false));
    sc["log"] = text_col();
    sc["meta"] = column(sa("JSON"));
    // The two sides name each other: `scans` on Snapshot must point back to `snapshot`, so rename
    // them together.
    sc["snapshot"] = relationship("Snapshot", py::arg("back_populates") = "scans");
    sc["type"] = relationship("ScanType");
    // The foreign key lies on `scanconfig`, which would make this a list; `uselist` false gives a
    // single record, or None.
    sc["config"] = relationship("ScanConfig", py::arg("uselist") = false);
    // Computed in Python at each read and not stored, so queries cannot filter or sort by it.
    sc["duration"] = property(method(kModule, "Scan", "duration", {p("self")}, [](Args& a) { return duration(a[0]); },
                                     nullptr, builtin_type(&PyFloat_Type)));
    m.attr("Scan") = make_record(kModule, "Scan", "scan", sc);

    // Scan configurations.
    py::dict cf;
    cf["id"] = text_key();
    cf["scan_id"] = text_fk("scan.id");
    cf["config"] = column(sa("JSON"));
    m.attr("ScanConfig") = make_record(kModule, "ScanConfig", "scanconfig", cf);

    // Issues.
    py::dict is;
    is["id"] = text_key();
    is["scan_id"] = text_fk("scan.id");
    is["segment_id"] = text_fk("segment.id");
    for (auto* name : {"issue", "feature", "metric"}) is[name] = text_col();
    is["metric_value"] = float_col();
    is["measure"] = text_col();
    is["measure_value"] = float_col();
    is["lower_threshold"] = float_col();
    is["upper_threshold"] = float_col();
    is["value"] = text_col();
    is["record"] = text_col();
    // The backref puts `issues` on Scan, though nothing in that class's namespace shows it; the
    // aggregates, segments and metrics below add their lists in the same way.
    is["scan"] = relationship("Scan", py::arg("backref") = "issues");
    is["segment"] = relationship("Segment");
    m.attr("Issue") = make_record(kModule, "Issue", "issue", is, "Issues found during a scan");

    // Issue aggregates.
    py::dict ia;
    ia["id"] = text_key();
    ia["scan_id"] = text_fk("scan.id");
    ia["issue_name"] = text_col();
    // These counts are float columns, so a count of 12 reads back as 12.0.
    for (auto* name : {"feature_count", "segment_count", "issues_tested_count", "issues_found_count"})
        ia[name] = float_col();
    ia["metric"] = text_col();
    ia["measure"] = text_col();
    ia["lower_threshold"] = float_col();
    ia["upper_threshold"] = float_col();
    ia["scan"] = relationship("Scan", py::arg("backref") = "issuesaggregate");
    m.attr("IssueAggregate") = make_record(kModule, "IssueAggregate", "issueaggregate", ia,
                                           "Aggregate of same type of issues found during a scan");

    // Segments, a tree per scan.
    py::dict sg;
    // Kept in a variable because `remote_side` below needs this same column object.
    py::object segment_id = text_key();
    sg["id"] = segment_id;
    sg["scan_id"] = text_fk("scan.id");
    sg["name"] = text_col();
    sg["business_rule"] = text_col();
    sg["volume"] = float_col();
    sg["volume_percent_total"] = float_col();
    // Null marks a segment without a parent, the root of a tree.
    sg["parent_id"] = column(sa("String"), sa("ForeignKey")("segment.id"), py::arg("nullable") = true);
    sg["metric_tag"] = text_col();
    sg["scan"] = relationship("Scan", py::arg("backref") = "segments");
    // The table refers to itself, so `remote_side` has to say that the id belongs to the other
    // end. Without it the toolkit would take the relation as one-to-many, and `parent` would hold
    // a list of child segments.
    sg["parent"] = relationship("Segment", py::arg("remote_side") = py::list(py::make_tuple(segment_id)),
                                py::arg("backref") = "children");
    // Id `a1`, scan `s1`, rule `age > 30` and 12.5 percent give `<Segment a1: s1 age > 30 12.5>`;
    // missing values appear as `None`.
    sg["__repr__"] = method(kModule, "Segment", "__repr__", {p("self")}, [](Args& a) {
        py::handle s = a[0];
        return py::object(py::str("<Segment " + fmt(s.attr("id")) + ": " + fmt(s.attr("scan_id")) + " " +
                                   fmt(s.attr("business_rule")) + " " + fmt(s.attr("volume_percent_total")) + ">"));
    });
    m.attr("Segment") = make_record(kModule, "Segment", "segment", sg, "Segments associated with issues");

    // Metrics.
    py::dict mt;
    mt["id"] = text_key();
    mt["scan_id"] = text_fk("scan.id");
    mt["name"] = text_col();
    for (auto* name : {"value", "privileged", "unprivileged"}) mt[name] = float_col();
    mt["scan"] = relationship("Scan", py::arg("backref") = "metrics");
    m.attr("Metric") = make_record(kModule, "Metric", "metric", mt, "Metric Results");
}

KIRV_MODULE("kirv.db.models.scan", init);

}  // namespace kirv::db::models::scan
