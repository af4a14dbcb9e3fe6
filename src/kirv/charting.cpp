// Stored descriptions of a dataset, each made at most once per content checksum: the histogram
// summary (one histogram per column, kept as one JSON value) and the feature profiles.
//
// A data-frame dataset's summary reads each column alone from the dataset's splits and bins it
// natively (a column of objects that are not all texts is converted alone); other datasets are
// asked column by column through their own `histogram`.
#include "kirv/datasets/pandas/dataset_support.hpp"
#include "kirv/db/handlers.hpp"
#include "kirv/db/models/records.hpp"

#include <cmath>

namespace kirv::charting {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

const char* kModule = "kirv.charting";

py::object log() { return get_logger(kModule); }
py::object record(const char* name) { return import_from("kirv.db.models", name); }
void announce(const char* member, py::handle rec) {
    import_from("kirv.db.events", "handle_event")(import_from("kirv.db.events", "Events").attr(member), rec);
}

// Adds `records` (one record, or a list with `add_all`) and commits; the session is rolled back when
// that fails, so it stays usable. Returns the records' identifiers, read before the commit expires
// them: reading one afterwards would load the record again and leave a transaction open.
py::list store(py::handle records, const char* add) {
    py::list ids;
    db::models::writing([&](py::handle session) {
        session.attr(add)(records);
        session.attr("flush")();
        if (py::isinstance<py::list>(records)) {
            for (auto rec : records) ids.append(rec.attr("id"));
        } else {
            ids.append(records.attr("id"));
        }
        session.attr("commit")();
    });
    return ids;
}

// Whether the dataset's histograms are those of the data-frame datasets (not overridden), so the
// frame of all rows can be read once for the whole summary.
bool frame_histograms(py::handle dataset) {
    py::object mixin = import_from("kirv.datasets.pandas.base_pandas_dataset", "BasePandasDatasetMixin");
    if (!py::isinstance(dataset, mixin)) return false;
    return py::type::handle_of(dataset).attr("histogram").is(mixin.attr("histogram"));
}

// The names that get a histogram: every feature, the target, the prediction when present; date and
// id features are left out wherever they stand.
py::list summary_members(py::handle dataset) {
    py::list names;
    for (auto n : dataset.attr("all_feature_names")) names.append(n);
    names.append(dataset.attr("target_name"));
    if (truthy(dataset.attr("has_predictions"))) names.append(dataset.attr("prediction_name"));
    py::object skipped = builtin("set")(dataset.attr("date_feature_names"));
    skipped.attr("update")(dataset.attr("id_feature_names"));
    py::list out;
    for (auto n : names)
        if (!skipped.attr("__contains__")(n).cast<bool>()) out.append(n);
    return out;
}

// The member name of a column: its label as JSON writes an object's keys. A NumPy scalar is read as
// the plain number or flag it is (the label 3 of an int64 index is the member "3"); any other label
// a JSON object cannot have as a key (a date, a tuple, NaN) is named by its text.
py::object member_name(py::handle label) {
    py::object name = py::reinterpret_borrow<py::object>(label);
    if (py::isinstance(name, cached_attr("numpy", "generic"))) name = name.attr("item")();
    PyObject* o = name.ptr();
    if (PyUnicode_Check(o) || PyLong_Check(o) || o == Py_None) return name;
    if (PyFloat_Check(o) && std::isfinite(PyFloat_AS_DOUBLE(o))) return name;
    return py::str(label);
}

// The stored summary of a checksum: the first record when several were stored.
py::object stored_summary(py::handle session, py::handle checksum) {
    py::object ChartSubmission = record("ChartSubmission");
    return session.attr("query")(ChartSubmission)
        .attr("filter")(ChartSubmission.attr("hash").attr("__eq__")(checksum))
        .attr("order_by")(ChartSubmission.attr("id"))
        .attr("first")();
}

// Looks the checksum up, builds the summary with `build` when none is stored, stores it and
// announces the record either way. No transaction is left open while the summary is built.
template <class Build>
py::object summary_once(py::handle checksum, Build&& build) {
    py::object found, known;
    db::models::reading([&](py::handle session) {
        found = stored_summary(session, checksum);
        known = found.is_none() ? py::object(py::none()) : py::object(found.attr("summary"));
        return py::object(py::none());
    });
    if (!found.is_none()) {
        log().attr("info")("Histogram summary already created for this data.");
        announce("SUMMARY_CREATED", found);
        return known;
    }
    py::dict summary = build();
    py::object rec = record("ChartSubmission")(py::arg("hash") = checksum, py::arg("summary") = summary);
    for (auto id : store(rec, "add")) db::handlers::note_created_summary(id);
    log().attr("info")("Created histogram summary of data (" + std::to_string(py::len(summary)) + " fields)");
    announce("SUMMARY_CREATED", rec);
    return std::move(summary);
}

}  // namespace

py::object generate_summary_histograms(py::handle dataset, py::handle bins) {
    py::object checksum = dataset.attr("overall_checksum");
    return summary_once(checksum, [&] {
        py::dict summary;
        py::list names = summary_members(dataset);
        if (frame_histograms(dataset)) {
            // Each column read alone from the splits as held, as its best-fitting type.
            for (auto n : names) summary[member_name(n)] = datasets::pandas_support::dataset_histogram(dataset, n, bins);
        } else {
            for (auto n : names) summary[member_name(n)] = dataset.attr("histogram")(n, bins);
        }
        return summary;
    });
}

// The summary of a bare data frame: every column, keyed by the frame's content hash.
py::object generate_frame_summary(py::handle frame, py::handle bins) {
    py::object checksum = builtin("str")(import_from("kirv.datasets.utils", "hash_pandas_df")(frame));
    return summary_once(checksum, [&] {
        py::dict summary;
        for (auto n : frame.attr("columns"))
            summary[member_name(n)] = datasets::pandas_support::frame_histogram(frame, n, bins);
        return summary;
    });
}

py::list create_data_profile_records(py::handle profile) {
    py::object DataFeatureProfile = record("DataFeatureProfile");
    py::list out;
    for (auto fp : profile.attr("feature_profiles")) {
        out.append(DataFeatureProfile(
            py::arg("hash") = profile.attr("hash"), py::arg("feature") = fp.attr("feature"),
            py::arg("type") = fp.attr("type").attr("value"), py::arg("distinct_values") = fp.attr("distinct_values"),
            py::arg("maximum_value") = fp.attr("maximum"), py::arg("minimum_value") = fp.attr("minimum"),
            py::arg("num_missing_values") = fp.attr("missing_values"),
            py::arg("percentage_missing_values") = fp.attr("missing_values_percentage")));
    }
    return out;
}

void generate_data_profile(py::handle dataset) {
    py::object checksum = dataset.attr("overall_checksum");
    py::object DataFeatureProfile = record("DataFeatureProfile");
    bool known = db::models::reading([&](py::handle session) {
        py::object found = session.attr("query")(DataFeatureProfile)
                               .attr("filter")(DataFeatureProfile.attr("hash").attr("__eq__")(checksum))
                               .attr("first")();
        return py::object(py::bool_(!found.is_none()));
    }).cast<bool>();
    if (known) {
        log().attr("info")("Data Profile already created for dataset");
        return;
    }
    py::object profile = dataset.attr("generate_data_profile")();
    log().attr("info")("Generated data profile for dataset with hash " + py::str(checksum).cast<std::string>());
    py::list records = create_data_profile_records(profile);
    for (auto id : store(records, "add_all")) db::handlers::note_created_profile(id);
    for (auto rec : records) announce("DATA_PROFILE_CREATED", rec);
}

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

void init(py::module_& m) {
    m.attr("__doc__") = py::none();
    m.attr("log") = get_logger(kModule);
    m.attr("pd") = mod("pandas");
    for (auto* name : {"Dict", "List"}) m.attr(name) = typing_attr(name);
    m.attr("get_session") = import_from("kirv.db.models", "get_session");
    m.attr("ChartSubmission") = record("ChartSubmission");
    m.attr("DataFeatureProfile") = record("DataFeatureProfile");
    m.attr("Events") = import_from("kirv.db.events", "Events");
    m.attr("handle_event") = import_from("kirv.db.events", "handle_event");
    py::object abstract_dataset = import_from("kirv.datasets", "AbstractDataset");
    py::object data_profile = import_from("kirv.dataprofile", "DataProfile");
    m.attr("AbstractDataset") = abstract_dataset;
    m.attr("DataProfile") = data_profile;

    py::object dict_t = builtin("dict"), none_t = py::none();
    def(m, "generate_summary_histograms", {p("dataset").ann(abstract_dataset), p("bins", 15)},
        [](Args& a) { return generate_summary_histograms(a.named("dataset"), a.named("bins")); },
        "Generates summary histograms of a dataframe", dict_t);
    def(m, "generate_frame_summary", {p("data").ann(mod("pandas").attr("DataFrame")), p("bins", 15)},
        [](Args& a) { return generate_frame_summary(a.named("data"), a.named("bins")); },
        "Generates summary histograms of every column of a data frame, once per content", dict_t);
    def(m, "generate_data_profile", {p("dataset").ann(abstract_dataset)}, [](Args& a) {
        generate_data_profile(a.named("dataset"));
        return py::object(py::none());
    });
    def(m, "create_data_profile_records", {p("adata_profile").ann(data_profile)},
        [](Args& a) { return py::object(create_data_profile_records(a.named("adata_profile"))); }, nullptr,
        typing_attr("List")[record("DataFeatureProfile")]);
    py::object same_rule = import_from("kirv.datasets.utils", "str_index");
    def(m, "str_index", {p("index"), p("use_int_bins").ann(builtin("bool"))},
        [same_rule](Args& a) { return same_rule(a.named("index"), a.named("use_int_bins")); },
        "Convert index value to a string\n\n    If an index is a Pandas Interval, use the left hand side for the boundary.\n    ",
        builtin("str"));
}

KIRV_MODULE("kirv.charting", init);

}  // namespace kirv::charting
