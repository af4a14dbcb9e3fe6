// The data-issue scans: the comparison of a dataset with a base dataset (features and categories one
// side lacks, values beyond the base range, identical features), and the checks of one dataset on
// its own (declared column orderings, missing ids, duplicated rows). Each step adds its issue
// aggregate before it tests anything and reports on the whole-dataset segment "all".
#include <limits>
#include <tuple>

#include "interp/names.hpp"
#include "kirv/kirv_dataissues/core.hpp"
#include "kirv/datasets/value_order.hpp"
#include "kirv/pipeline.hpp"
#include "kirv/pipelines/data_steps.hpp"

namespace kirv::pipelines::data_steps {

using namespace kirv::interp;

namespace {

py::object none() { return py::none(); }
py::object output(const char* name) { return import_from("kirv.pipeline_output", name); }

// Runs the issue class's full constructor. The segment is fixed to "all" and the threshold to the
// NaN pair of no_range, so between two issues of one shape only the value and the record can
// differ. IssueMaker relies on this when it reuses the fields of its first issue.
py::object issue(const RowIssues& shape, py::handle value, py::handle record) {
    return output("Issue")(py::arg("name") = shape.name, py::arg("feature") = shape.feature, py::arg("segment") = "all",
                           py::arg("value") = value, py::arg("threshold") = no_range(), py::arg("record") = record);
}

// Makes the issues of one kind, which differ in their value and record alone (and in holding a
// threshold pair of their own, as every issue made by the class does). The first is made by the
// class, which checks its name and threshold; each later one is a new instance holding the first
// one's fields with its own value, record and threshold: the issue the class would make, without
// running the class's field-by-field constructor again. An issue class whose instances hold no
// field dictionary has each issue made by the class.
class IssueMaker {
public:
    explicit IssueMaker(const RowIssues& shape) : shape_(shape) {}

    // The returned object is a separate instance each time, so the caller may append it to a list
    // without copying it. Errors set by the C API calls below are turned into C++ exceptions, and
    // no half-filled issue is returned.
    py::object make(py::handle value, py::handle record) {
        if (!first_) {
            first_ = issue(shape_, value, record);
            PyObject* fields = PyObject_GenericGetDict(first_.ptr(), nullptr);
            if (!fields) PyErr_Clear();
            else if (PyDict_CheckExact(fields)) fields_ = py::reinterpret_steal<py::dict>(fields);
            else Py_DECREF(fields);
            return first_;
        }
        if (!fields_) return issue(shape_, value, record);
        PyTypeObject* type = Py_TYPE(first_.ptr());
        // Calling tp_new directly with an empty argument tuple allocates the instance and leaves
        // __init__ out, so at this point the object has none of its fields; they arrive with the
        // dictionary set below.
        py::object made = py::reinterpret_steal<py::object>(type->tp_new(type, py::tuple().ptr(), nullptr));
        if (!made) throw py::error_already_set();
        // Each issue needs a dictionary of its own: if it shared the first one's, writing a value
        // or record here would change every issue made so far. The copy is shallow, so name,
        // feature and segment stay the same objects, while the three fields set next are replaced
        // in the copy alone.
        py::object own = py::reinterpret_steal<py::object>(PyDict_Copy(fields_.ptr()));
        // The steps are joined by || so that the first one to fail stops the rest and leaves its
        // Python error set, which error_already_set then picks up. The dictionary is attached
        // last, after its three own fields are in place.
        if (!own || PyDict_SetItemString(own.ptr(), "threshold", no_range().ptr()) != 0 ||
            PyDict_SetItemString(own.ptr(), "value", value.ptr()) != 0 ||
            PyDict_SetItemString(own.ptr(), "record", record.ptr()) != 0 ||
            PyObject_GenericSetDict(made.ptr(), own.ptr(), nullptr) != 0)
            throw py::error_already_set();
        return made;
    }

private:
    // Held by reference, so the shape must outlive the maker. Both report functions build their
    // maker inside the call that receives the shape, which keeps even a RowIssues written in
    // braces at the call alive long enough.
    const RowIssues& shape_;
    py::object first_;
    py::dict fields_;
};

// The aggregate's account of `found` issues of the kind `shape` describes, as `add_issue_found` keeps
// it issue by issue: each counted as tested and found, with its feature and segment, metric and
// measure none.
void count_found(py::handle aggregate, const RowIssues& shape, Py_ssize_t found) {
    // With nothing found the aggregate is left entirely as it was, including its metric, measure,
    // features and segments.
    if (found <= 0) return;
    aggregate.attr("metric") = none();
    aggregate.attr("measure") = none();
    // Both counters grow by the same amount, since only the rows found are known here. The steps
    // assign total_issues_tested again after reporting, while issues_found stays the sum over the
    // calls: two id features with 3 and 5 missing rows give 8.
    for (const char* field : {"total_issues_tested", "issues_found"})
        py::setattr(aggregate, field, py::object(aggregate.attr(field)) + py::int_(found));
    // A kind that belongs to no single column, such as duplicated rows, has None as its feature
    // and adds nothing to the aggregate's features.
    if (!shape.feature.is_none()) aggregate.attr("features").attr("add")(shape.feature);
    aggregate.attr("segments").attr("add")("all");
}

// Hands the issues built to the pipeline: appended at once when it keeps issues the base way (they
// all fit: only as many were built as it has room for), one `add_issue` each otherwise.
void keep_issues(py::handle pipeline, const py::list& issues, Py_ssize_t room) {
    // A negative room means the pipeline does not keep issues the base way, so its own add_issue
    // has to see each one. Zero is a valid room: the list is then empty and extending by it
    // changes nothing.
    if (room >= 0) {
        pipeline.attr("issues").attr("extend")(issues);
        return;
    }
    py::object add_issue = pipeline.attr("add_issue");
    for (auto i : issues) add_issue(i);
}

// An answer that counts its rows and gives the first ones as a frame: the rows are counted at
// once, and only those the pipeline keeps are read, column by column.
void report_counted(py::handle pipeline, py::handle aggregate, py::handle answer, const RowIssues& shape) {
    Py_ssize_t rows = answer.attr("size").cast<Py_ssize_t>();
    if (rows == 0) return;
    Py_ssize_t room = pipeline::issue_room(pipeline);
    // With 10 rows and room for 4, four issues are built, the aggregate still counts 10, and 6 are
    // noted as dropped. A negative room sets no limit here, so all 10 rows are built and handed
    // over one by one.
    Py_ssize_t kept = room < 0 ? rows : std::min(rows, room);
    py::list issues;
    if (kept > 0) {
        // Only the first rows are fetched as a frame. When the pipeline is already full this whole
        // block is skipped, and the rows are still counted and noted as dropped below.
        py::object head = answer.attr("head")(kept);
        // Reads a column as a Python list in one go, which gives plain Python values in place of
        // NumPy scalars and avoids a pandas lookup for each cell.
        auto column = [&](py::handle label) { return py::list(head[label].attr("tolist")()); };
        py::list records = column(py::str(shape.record_column));
        std::vector<py::list> values;
        for (auto& label : shape.value_columns) values.push_back(column(label));
        IssueMaker maker(shape);
        for (Py_ssize_t i = 0; i < kept; ++i) {
            py::object value = none();
            // A shape with value_tuple set reports the values of all its columns, in the order of
            // value_columns, even when there is just one. Otherwise the first column's value is
            // used, or None when the shape names no column, as for missing ids.
            if (shape.value_tuple) {
                py::tuple t(values.size());
                for (size_t j = 0; j < values.size(); ++j) t[j] = values[j][i];
                value = t;
            } else if (!values.empty()) {
                value = values[0][i];
            }
            issues.append(maker.make(value, records[i]));
        }
    }
    keep_issues(pipeline, issues, room);
    // Counts all rows rather than only the kept ones, so the aggregate's totals do not depend on
    // how many issues the pipeline has room for.
    count_found(aggregate, shape, rows);
    if (room >= 0) pipeline::note_dropped_issues(pipeline, rows - kept);
}

}  // namespace

// Stands for "no threshold". NaN is unequal to itself, so code that wants to recognise the pair
// has to test its members for NaN instead of comparing them with ==. Every call builds a new
// tuple.
py::tuple no_range() {
    double nan = std::numeric_limits<double>::quiet_NaN();
    return py::make_tuple(nan, nan);
}

void add_whole_dataset_segment(py::handle pipeline, py::handle dataset) {
    py::object builder = output("SegmentBuilder")();
    py::object store = pipeline.attr("store");
    // Only segment_masks is tested, so the two dictionaries have to be created together: a store
    // holding the first without the second would fail on the business rule lookup below.
    if (!py::hasattr(store, "segment_masks")) {
        store.attr("segment_masks") = py::dict();
        store.attr("segment_business_rules") = py::dict();
    }
    py::object masks = store.attr("segment_masks");
    // Several steps can share one store, so an existing "all" entry is kept and reused. Mask and
    // business rule are written as a pair because the builder reads both afterwards. The mask
    // entered here is an empty array; the segment's size comes from the dataset's
    // number_of_samples.
    if (!contains(masks, py::str("all"))) {
        masks["all"] = cached_attr("numpy", "array")(py::list());
        store.attr("segment_business_rules")["all"] = "all";
    }
    builder.attr("reset")();
    builder.attr("add_name")("all");
    builder.attr("add_business_rule")(store.attr("segment_business_rules")["all"]);
    builder.attr("add_global_tag")(true);
    builder.attr("add_mask")(masks["all"]);
    builder.attr("add_number_of_samples")(dataset.attr("number_of_samples"));
    pipeline.attr("add_segment")(builder.attr("build")());
}

// Chooses between two ways to the same outcome. A RowPairs answer knows its size, so rows beyond
// the room are never read; any other answer has to be iterated to its end just to learn how many
// rows it holds.
void report_rows(py::handle pipeline, py::handle aggregate, py::handle answer, const RowIssues& shape) {
    py::object row_pairs = import_from("kirv.datasets.pandas.base_pandas_dataset", "RowPairs");
    if (py::isinstance(answer, row_pairs)) return report_counted(pipeline, aggregate, answer, shape);
    // Any other iterator of pairs: each item is unpacked, and rows past the pipeline's room only counted.
    Py_ssize_t room = pipeline::issue_room(pipeline);
    // Counts every row, kept or not. It serves both as the test against the room and as the total
    // for the aggregate.
    Py_ssize_t seen = 0;
    py::list issues;
    IssueMaker maker(shape);
    for (auto item : answer) {
        // The first entry of the pair is dropped. The row itself supplies the record through the
        // shape's record column, and the value through its value columns.
        py::object row = unpack_pair(item).second;
        if (room < 0 || seen < room) {
            py::object value = none();
            if (shape.value_tuple) {
                py::tuple t(shape.value_columns.size());
                for (size_t j = 0; j < shape.value_columns.size(); ++j) t[j] = row[shape.value_columns[j]];
                value = t;
            } else if (!shape.value_columns.empty()) {
                value = row[shape.value_columns[0]];
            }
            issues.append(maker.make(value, row[py::str(shape.record_column)]));
        }
        ++seen;
    }
    keep_issues(pipeline, issues, room);
    count_found(aggregate, shape, seen);
    // With 7 rows seen and room for 5 this notes 2 dropped; with 3 seen it notes 0.
    if (room >= 0) pipeline::note_dropped_issues(pipeline, seen - std::min(seen, room));
}

}  // namespace kirv::pipelines::data_steps

namespace kirv::pipelines::data_issues_pipeline {

namespace py = pybind11;
using namespace kirv::interp;
using namespace kirv::pipelines::data_steps;
namespace value_order = kirv::datasets::value_order;

namespace {

const char* kModule = "kirv.pipelines.data_issues_pipeline";

py::object none() { return py::none(); }
py::object aggregate(const char* name) {
    return import_from("kirv.pipeline_output", "IssueAggregate")(py::arg("name") = name, py::arg("threshold") = no_range());
}
py::object new_store() { return import_from("kirv.store", "Store")(); }

// ---------------------------------------------------------------------------------------------
// Dataset comparison
// ---------------------------------------------------------------------------------------------

// Kinds of data issue: label, aggregate and issue name, whether it carries the base range.
struct Kind {
    const char* label;
    const char* name;
    bool ranged;
};
// The order is part of the contract: execute_comparison pairs these entries by position with its
// list of tested counts, and refers to the two category kinds as positions 3 and 4. A new or moved
// entry needs both places changed with it. The labels must equal the names the dataset comparison
// gives its issues.
const Kind kKinds[] = {
    {"Identical values", "identical_feature_values", false},
    {"Missing feature", "missing_feature", false},
    {"Unrecognized feature", "unrecognized_feature", false},
    {"Missing Value", "missing_category", false},
    {"Unrecognized Value", "unrecognized_category", false},
    {"Min value below base", "feature_value_below_minimum", true},
    {"Max value above base", "feature_value_above_maximum", true},
};

// The fields are filled by position, and the range filter comes fourth, ahead of the two category
// filters, unlike in the constructors' parameter lists. get_dataset_issues fills the same struct
// in the same order.
kirv_dataissues::core::Switches switches_of(py::handle owner) {
    return {owner.attr("search_for_missing_features"), owner.attr("search_for_unknown_features"),
            owner.attr("identical_feature_filter"),    owner.attr("range_feature_filter"),
            owner.attr("missing_category_feature_filter"), owner.attr("unknown_category_feature_filter")};
}

// The comparison runs before the pipeline is touched, so if it throws, no segment, issue or
// aggregate of this step has been added. Issues are then translated one at a time, and the
// aggregates follow last, when their counts are final.
void execute_comparison(py::handle self, py::handle pipeline) {
    py::object exemplar = self.attr("exemplar_dataset"), comparison = self.attr("comparison_dataset");
    auto found = kirv_dataissues::core::compare_datasets(exemplar, comparison, switches_of(self));
    // The whole-dataset segment takes its number of samples from the exemplar, not from the
    // comparison dataset.
    add_whole_dataset_segment(pipeline, exemplar);

    py::dict by_label;
    std::vector<py::object> aggregates;
    for (auto& k : kKinds) {
        aggregates.push_back(aggregate(k.name));
        // Each label leads to its aggregate, its ranged flag and its issue name, read below as
        // kind[0], kind[1] and kind[2]. The dictionary and the vector refer to the same aggregate
        // objects, so issues added through one show in the other.
        by_label[k.label] = py::make_tuple(aggregates.back(), py::bool_(k.ranged), k.name);
    }
    py::object Issue = import_from("kirv.pipeline_output", "Issue");
    for (auto data_issue : found.issues) {
        // A data issue whose name is none of the labels in kKinds raises KeyError here and ends
        // the step.
        py::tuple kind = by_label[data_issue.attr("name")];
        py::object feature = data_issue.attr("feature");
        // Only the two range kinds look up the base range of their feature; the lookup stays
        // inside the condition because other kinds may concern features for which no range was
        // recorded.
        py::object threshold = truthy(kind[1]) ? py::object(found.base_ranges[feature]) : py::object(no_range());
        py::object issue = Issue(py::arg("name") = kind[2], py::arg("feature") = feature,
                                 py::arg("segment") = data_issue.attr("segment"), py::arg("value") = data_issue.attr("value"),
                                 py::arg("threshold") = threshold);
        kind[0].attr("add_issue_found")(issue);
        pipeline.attr("add_issue")(issue);
        pipeline.attr("add_dataissue")(data_issue);
    }
    // Each aggregate counts the names its check examined: a check switched or filtered off tested none.
    const long tested[] = {found.identical_tested,         found.missing_features_tested, found.unknown_features_tested,
                           found.missing_categories_tested, found.unknown_categories_tested, found.ranges_tested,
                           found.ranges_tested};
    // Replaces whatever add_issue_found counted as tested, so this has to come after the loop over
    // the issues. Both range kinds take the same number, as one check of a feature's range serves
    // minimum and maximum.
    for (size_t i = 0; i < aggregates.size(); ++i) aggregates[i].attr("total_issues_tested") = py::int_(tested[i]);
    // Positions 3 and 4 are the missing and unrecognized categories. Each category found is an
    // issue of its own, but the aggregate counts features: a feature lacking both "red" and "blue"
    // yields two issues and an issues_found of 1, which keeps it in the same unit as the tested
    // count.
    for (size_t i : {3u, 4u}) aggregates[i].attr("issues_found") = py::int_(py::len(aggregates[i].attr("features")));
    for (auto& a : aggregates) pipeline.attr("add_aggregate_issue")(a);
}

// ---------------------------------------------------------------------------------------------
// Single-dataset checks
// ---------------------------------------------------------------------------------------------

std::string text(py::handle value) { return py::str(value).cast<std::string>(); }

// A list of names as the checks of one dataset take it: None, or an iterable of names that is not
// itself a name.
void check_name_list(const char* param, py::handle names) {
    if (names.is_none()) return;
    // A string is itself iterable, so without this test "age" would be taken as the three names
    // "a", "g" and "e". Bytes would likewise fall apart into integers.
    if (PyUnicode_Check(names.ptr()) || PyBytes_Check(names.ptr()) || !py::isinstance(names, cached_attr("collections.abc", "Iterable")))
        raise(PyExc_TypeError, std::string(param) + " must be a list of feature names, not " + type_name(names));
}

// Refuses `names` of `param` that are not among `known` (a list), naming both.
void check_known(const char* param, py::handle names, const py::list& known, const char* what,
                 const char* all_of_them) {
    py::list unknown = unknown_names(names, known);
    if (unknown.empty()) return;
    raise(PyExc_ValueError, std::string(param) + " names no " + what + " " + quoted_names(unknown) + "; the " +
                                all_of_them + " are " + quoted_names(known));
}

// What kind of values a column holds, as far as comparing two columns goes: numbers, dates (dates
// of a time zone compare only with dates of one), text, or "" where that cannot be told from its
// type (texts or objects without any value, which the check compares on no row).
std::string column_kind(py::handle column) {
    py::object types = cached_attr("pandas", "api").attr("types");
    py::object dtype = column.attr("dtype");
    if (truthy(types.attr("is_datetime64_any_dtype")(dtype)))
        return py::getattr(dtype, "tz", py::none()).is_none() ? "dates" : "dates of a time zone";
    if (truthy(types.attr("is_numeric_dtype")(dtype))) return "numbers";
    if (truthy(types.attr("is_string_dtype")(dtype))) {
        py::object present = column.attr("dropna")();
        // An object column also passes the string test above, so its dtype alone does not prove
        // text. The first value present decides: a column starting None, "x" is text, while one
        // whose first value is some other object has no known kind.
        if (py::len(present) == 0 || !PyUnicode_Check(py::object(present.attr("iloc")[py::int_(0)]).ptr())) return "";
        return "text";
    }
    return "";
}

// pandas compares the values of a Categorical column only when its categories are ordered, and then
// only with a Categorical of the same categories in the same order: an ordering of any other pair
// holding one is refused (TypeError) naming the columns, as the check itself would fail on them.
void refuse_unordered_categories(py::handle first, py::handle a, py::handle second, py::handle b) {
    // Three refusals follow in an order that matters: an unordered Categorical on either side
    // first, then a Categorical paired with a plain column, then two whose categories differ. Each
    // later message may therefore assume what the earlier tests have established.
    py::object categorical = cached_attr("pandas", "CategoricalDtype");
    auto is_categorical = [&](py::handle column) { return py::isinstance(column.attr("dtype"), categorical); };
    const bool ca = is_categorical(a), cb = is_categorical(b);
    if (!ca && !cb) return;
    const std::string lead = "orderings compare the values of " + text(py::repr(first)) + " and " + text(py::repr(second)) + ", but ";
    for (auto [name, column, is] : {std::make_tuple(first, a, ca), std::make_tuple(second, b, cb)})
        if (is && !truthy(column.attr("dtype").attr("ordered")))
            raise(PyExc_TypeError, lead + text(py::repr(name)) + " is an unordered pandas Categorical, whose categories have " +
                                       "no order to compare by; make its categories ordered (for example " +
                                       "series.cat.as_ordered(), or pandas.Categorical(values, categories=[...], ordered=True)) " +
                                       "or leave the pair out");
    // Exactly one of the two is a Categorical at this point, and it is ordered, since the loop
    // above has refused an unordered one. The choice on ca puts the Categorical first in the
    // message and the plain column second.
    if (!ca || !cb)
        raise(PyExc_TypeError, lead + text(py::repr(ca ? first : second)) + " is a pandas Categorical of ordered categories, " +
                                   "which compares only with a Categorical of the same categories, and " +
                                   text(py::repr(ca ? second : first)) + " is not one");
    // Index.equals takes order into account, so categories low, high and high, low count as
    // different even though they hold the same names.
    if (!truthy(a.attr("dtype").attr("categories").attr("equals")(b.attr("dtype").attr("categories"))))
        raise(PyExc_TypeError, lead + "their ordered categories differ (" + text(py::repr(builtin("list")(a.attr("dtype").attr("categories")))) +
                                   " and " + text(py::repr(builtin("list")(b.attr("dtype").attr("categories")))) +
                                   "): pandas compares Categoricals only of the same categories in the same order");
}

// The column of `name` among the dataset's features, target and protected attribute, or None.
py::object column_of(py::handle dataset, py::handle name) {
    // The target is looked at first, then the features, then the protected attribute, so a name
    // found in more than one place resolves to the earliest. The protected name is read with a
    // default of None because a dataset need not have that attribute.
    if (name.equal(dataset.attr("target_name"))) return dataset.attr("target");
    py::object features = dataset.attr("all_features");
    if (features.attr("columns").attr("__contains__")(name).cast<bool>()) return features[name];
    py::object protected_name = py::getattr(dataset, "_protected_name", py::none());
    if (!protected_name.is_none() && name.equal(protected_name)) return dataset.attr("protected");
    return py::none();
}

// What the checks of one dataset are given, checked before anything runs: lists of names that are
// lists, orderings that are (first, second) pairs of columns the dataset has and that hold values
// of one kind, a duplicate subset of features and target it has.
void check_solo_arguments(py::handle dataset, py::handle filter_ids, py::handle orderings, py::handle subset) {
    check_name_list("filter_ids", filter_ids);
    check_name_list("duplicate_features_subset", subset);
    // A new list, so appending the target, and later the protected attribute, leaves the dataset's
    // own feature names unchanged.
    py::list known = builtin("list")(dataset.attr("all_feature_names"));
    known.append(dataset.attr("target_name"));
    if (!subset.is_none())
        check_known("duplicate_features_subset", subset, known, "feature or target", "features and target");
    if (orderings.is_none()) return;
    if (PyUnicode_Check(orderings.ptr()) || !py::isinstance(orderings, cached_attr("collections.abc", "Iterable")))
        raise(PyExc_TypeError, "orderings must be a list of (first, second) pairs of feature names, not " + type_name(orderings));
    std::vector<std::pair<py::object, py::object>> pairs;
    std::vector<py::object> names;
    for (auto pair : orderings) {
        // The first two entries are the pair; more are passed over.
        bool is_pair = !PyUnicode_Check(pair.ptr()) && py::isinstance<py::sequence>(pair) && py::len(pair) >= 2;
        if (!is_pair)
            raise(PyExc_TypeError, "each of orderings must be a (first, second) pair of feature names, not " +
                                       text(py::repr(pair)));
        pairs.emplace_back(pair[py::int_(0)], pair[py::int_(1)]);
        names.push_back(pairs.back().first);
        names.push_back(pairs.back().second);
    }
    py::object protected_name = py::getattr(dataset, "_protected_name", py::none());
    // Added only now, after the duplicate subset was checked: an ordering may name the protected
    // attribute, whereas a duplicate subset may not. The contains test keeps it from being listed
    // twice when it is a feature as well.
    if (!protected_name.is_none() && !known.contains(protected_name)) known.append(protected_name);
    // Every name of every pair is checked before any two columns are compared, so an unknown name
    // is reported ahead of a mismatch of kinds in an earlier pair.
    for (auto& n : names) {
        if (!contains(known, n))
            raise(PyExc_ValueError, "Feature or target " + text(n) + " does not exist. The columns an ordering can "
                                    "compare are " + quoted_names(known));
    }
    for (auto& [first, second] : pairs) {
        py::object a = column_of(dataset, first), b = column_of(dataset, second);
        if (a.is_none() || b.is_none()) continue;
        // Comes before the comparison of kinds because column_kind has no name for Categorical
        // columns; this check is the one that judges them.
        refuse_unordered_categories(first, a, second, b);
        std::string ka = column_kind(a), kb = column_kind(b);
        // Refuses only when both kinds are known and differ, for example numbers against text, or
        // dates without a time zone against dates with one. A column without any value has no
        // known kind and passes.
        if (!ka.empty() && !kb.empty() && ka != kb)
            raise(PyExc_TypeError, "orderings compare columns of one kind: " + text(py::repr(first)) + " holds " + ka +
                                       " and " + text(py::repr(second)) + " holds " + kb);
    }
}

void execute_missing_ids(py::handle self, py::handle pipeline) {
    py::object agg = aggregate("missing_id");
    // Added ahead of the early return, so the pipeline's results list this check with zero counts
    // even when there is no id feature to examine.
    pipeline.attr("add_aggregate_issue")(agg);
    py::object filter_ids = self.attr("filter_ids");
    if (!truthy(filter_ids)) return;
    py::object dataset = self.attr("adataset");
    add_whole_dataset_segment(pipeline, dataset);
    py::object primary = self.attr("primary_ids");
    size_t examined = 0;
    for (auto id_feature : filter_ids) {
        py::object rows =
            dataset.attr("check_missing_ids")(py::arg("id_feature") = id_feature, py::arg("primary_ids") = primary);
        // No value columns are given, so each issue has the value None and says where the id is
        // missing through its feature and record.
        report_rows(pipeline, agg, rows, {"missing_id", py::reinterpret_borrow<py::object>(id_feature), "missing_record_id", {}});
        ++examined;
    }
    // Each id feature is tested on every row, so 2 id features on 1000 rows make 2000 tests. It is
    // assigned after the loop because report_rows adds the rows it found to the same counter.
    agg.attr("total_issues_tested") = py::int_(examined) * dataset.attr("number_of_samples");
}

void execute_duplicates(py::handle self, py::handle pipeline) {
    py::object agg = aggregate("duplicate_record");
    pipeline.attr("add_aggregate_issue")(agg);
    py::object subset = self.attr("duplicate_features_subset");
    if (!truthy(subset)) return;
    py::object dataset = self.attr("dataset");
    add_whole_dataset_segment(pipeline, dataset);
    // The set's names in one order, the same in every process.
    py::list names = value_order::sorted_total(subset);
    py::object rows = dataset.attr("check_duplicate_row_violations")(py::arg("duplicate_features_subset") = names,
                                                                      py::arg("ids") = self.attr("id_features"));
    RowIssues shape{"duplicate_record", none(), "duplicate_record_id", {}, true};
    for (auto n : names) shape.value_columns.push_back(py::reinterpret_borrow<py::object>(n));
    report_rows(pipeline, agg, rows, shape);
    // A row is compared once on the whole set of names, so the number of tests is the number of
    // rows, however many names the set has.
    agg.attr("total_issues_tested") = dataset.attr("number_of_samples");
}

void execute_orderings(py::handle self, py::handle pipeline) {
    py::object agg = aggregate("order_violation");
    pipeline.attr("add_aggregate_issue")(agg);
    py::object orderings = self.attr("orderings");
    if (!truthy(orderings)) return;
    py::object dataset = self.attr("adataset");
    add_whole_dataset_segment(pipeline, dataset);
    // Every pair is checked by the dataset, which refuses a column it does not have.
    for (auto pair : value_order::sorted_total(orderings)) {
        auto [lt, gt] = unpack_pair(pair);
        py::object rows =
            dataset.attr("check_column_ordering_violations")(py::arg("lt_feature") = lt, py::arg("gt_feature") = gt);
        // Feature and value are both those of the first column. The second column's name does not
        // appear in the issue, so violations of (start, end) and (start, close) are both reported
        // under start.
        report_rows(pipeline, agg, rows, {"order_violation", lt, "order_violation_id", {lt}});
        agg.attr("total_issues_tested") = dataset.attr("number_of_samples");
    }
}

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

// The base constructor of a data-issue pipeline: no steps yet (they are built before the first run),
// the given store or a new one, the parent pipeline and the further keyword arguments.
void init_base(py::handle self, Args& a) {
    py::object store = a.named("store");
    kirv::pipeline::PipelineInit base;
    base.steps = py::list();
    base.store = truthy(store) ? store : new_store();
    base.parent_pipeline = a.named("pipeline");
    kirv::pipeline::init_pipeline(self, base, a.named("kwargs"));
}

// The Python types used as annotations in the signatures below, looked up once in init and shared
// by the steps and the pipelines.
struct Types {
    py::object dataset, store, pipeline, str_t, bool_t, names, opt_names, orderings;
};

void define_steps(py::module_& m, const Types& t) {
    using kirv::pipeline::StepClass;

    StepClass missing;
    missing.name = "TestMissingIDIssues";
    missing.doc = "Report the rows in which an id feature has no value, naming each row by its primary ids";
    missing.init_params = {p("self"), p("adataset").ann(t.dataset), p("filter_ids").def(none()).ann(t.names),
                           p("primary_ids").def(none()).ann(t.opt_names), p_kwargs()};
    missing.init = [](Args& a) {
        py::object self = a[0], dataset = a.named("adataset"), filter_ids = a.named("filter_ids"),
                   primary = a.named("primary_ids");
        self.attr("adataset") = dataset;
        self.attr("primary_ids") = primary;
        py::list ids;
        if (filter_ids.is_none()) {
            ids = builtin("list")(dataset.attr("id_feature_names"));
        } else {
            // The result follows the order of the dataset's id features, not that of the filter,
            // and names that are no id feature drop out without an error. With id features a, b,
            // c, a filter of c, a, x and the primary id a, only c is left.
            value_order::ValueSet wanted(filter_ids), excluded;
            if (!primary.is_none()) excluded.add_all(primary);
            for (auto n : dataset.attr("id_feature_names"))
                if (wanted.contains(n) && !excluded.contains(n)) ids.append(n);
        }
        self.attr("filter_ids") = ids;
        return none();
    };
    missing.execute = [](py::handle self, py::handle, py::handle pipeline) { execute_missing_ids(self, pipeline); };
    kirv::pipeline::def_step(m, missing);

    StepClass ordering;
    ordering.name = "TestDataOrderingIssues";
    ordering.doc = "Report the rows that break a declared column ordering: a pair (lt_feature, gt_feature) states\n"
                   "    that on every row the first column's value is not greater than the second's";
    ordering.init_params = {p("self"), p("adataset").ann(t.dataset), p("orderings").ann(t.orderings), p_kwargs()};
    ordering.init = [](Args& a) {
        py::object self = a[0], given = a.named("orderings");
        self.attr("adataset") = a.named("adataset");
        // A set of plain tuples removes repeated pairs, so a pair given twice is reported once.
        // Only the first two entries of each element are taken, and None gives an empty set, on
        // which the step adds its aggregate and stops.
        py::set pairs;
        if (!given.is_none())
            for (auto element : given) pairs.add(py::make_tuple(element[py::int_(0)], element[py::int_(1)]));
        self.attr("orderings") = pairs;
        return none();
    };
    ordering.execute = [](py::handle self, py::handle, py::handle pipeline) { execute_orderings(self, pipeline); };
    kirv::pipeline::def_step(m, ordering);

    StepClass duplicates;
    duplicates.name = "TestDataDuplicationIssues";
    duplicates.doc = "Report every row that repeats another row on a set of features, the first copy included";
    duplicates.init_params = {p("self"), p("dataset").ann(t.dataset), p("duplicate_features_subset").def(none()).ann(t.names),
                              p("id_features").def(none()).ann(t.names), p_kwargs()};
    duplicates.init = [](Args& a) {
        py::object self = a[0], dataset = a.named("dataset"), subset = a.named("duplicate_features_subset"),
                   ids = a.named("id_features");
        self.attr("dataset") = dataset;
        py::list id_features = builtin("list")(ids.is_none() ? py::object(dataset.attr("id_feature_names")) : ids);
        self.attr("id_features") = id_features;
        py::set compared;
        // Without a subset all features but the ids are compared, because an id that is unique to
        // each row would keep any two rows from matching. A subset given by the caller is taken as
        // it stands, ids included, and an empty one turns the check off.
        if (subset.is_none()) {
            compared = builtin("set")(dataset.attr("all_feature_names"));
            for (auto id : id_features) compared.attr("discard")(id);
        } else {
            compared = builtin("set")(subset);
        }
        self.attr("duplicate_features_subset") = compared;
        return none();
    };
    duplicates.execute = [](py::handle self, py::handle, py::handle pipeline) { execute_duplicates(self, pipeline); };
    kirv::pipeline::def_step(m, duplicates);

    StepClass compare;
    compare.name = "TestDataIssuesStep";
    compare.doc = "Compare a comparison dataset with an exemplar dataset and report each data issue found";
    std::vector<Param> switches = {p("search_for_missing_features", true).ann(t.bool_t),
                                   p("search_for_unknown_features", true).ann(t.bool_t),
                                   p("identical_feature_filter").def(none()).ann(t.names),
                                   p("missing_category_feature_filter").def(none()).ann(t.names),
                                   p("unknown_category_feature_filter").def(none()).ann(t.names),
                                   p("range_feature_filter").def(none()).ann(t.names)};
    compare.init_params = {p("self"), p("exemplar_dataset").def(none()).ann(t.dataset),
                           p("comparison_dataset").def(none()).ann(t.dataset)};
    // The switches are kept in a list of their own because get_dataset_issues takes the same ones.
    // The keyword catch-all must stay the last parameter, so it is appended after them.
    compare.init_params.insert(compare.init_params.end(), switches.begin(), switches.end());
    compare.init_params.push_back(p_kwargs());
    compare.init = [](Args& a) {
        for (const char* field : {"exemplar_dataset", "comparison_dataset", "search_for_missing_features",
                                  "search_for_unknown_features", "identical_feature_filter",
                                  "missing_category_feature_filter", "unknown_category_feature_filter", "range_feature_filter"})
            a[0].attr(field) = a.named(field);
        return none();
    };
    compare.execute = [](py::handle self, py::handle, py::handle pipeline) { execute_comparison(self, pipeline); };
    std::vector<Param> static_params = {p("base_dataset").ann(t.dataset), p("comparison_dataset").ann(t.dataset)};
    static_params.insert(static_params.end(), switches.begin(), switches.end());
    // The comparison by itself, without a pipeline or store: it returns the data issues as found
    // and leaves out the base ranges and tested counts, which only execute_comparison uses.
    compare.extra["get_dataset_issues"] = staticmethod(method(
        kModule, "TestDataIssuesStep", "get_dataset_issues", static_params,
        [](Args& a) {
            kirv_dataissues::core::Switches s{a.named("search_for_missing_features"), a.named("search_for_unknown_features"),
                                              a.named("identical_feature_filter"),    a.named("range_feature_filter"),
                                              a.named("missing_category_feature_filter"),
                                              a.named("unknown_category_feature_filter")};
            return py::object(kirv_dataissues::core::compare_datasets(a.named("base_dataset"), a.named("comparison_dataset"), s).issues);
        },
        "The data issues between the two datasets (the dataset comparison)",
        typing_attr("List")[import_from("kirv.kirv_dataissues", "DataIssue")]));
    py::dict aggregate_map;
    for (auto& k : kKinds) aggregate_map[k.label] = k.name;
    compare.extra["aggregate_map"] = aggregate_map;
    // These labels must match the two entries of kKinds that are marked as ranged, the kinds whose
    // issues have a real threshold in place of the NaN pair.
    py::list thresholdable;
    thresholdable.append("Max value above base");
    thresholdable.append("Min value below base");
    compare.extra["thresholdable_aggregates"] = thresholdable;
    kirv::pipeline::def_step(m, compare);
}

void define_pipelines(py::module_& m, const Types& t) {
    using kirv::pipeline::PipelineClass;

    PipelineClass compare;
    compare.name = "IdentifyDataIssuesPipeline";
    compare.doc = "The data-issue scan of two datasets: compares a comparison dataset with an exemplar dataset";
    compare.type = "data";
    compare.init_params = {p("self"),
                           p("pipeline").def(none()).ann(t.pipeline),
                           p("datasets").def(none()).ann(typing_attr("Tuple")[py::make_tuple(t.dataset, t.dataset)]),
                           p("store").def(none()).ann(t.store),
                           p("filter_ids").def(none()).ann(t.names),
                           p("search_for_missing_features", true).ann(t.bool_t),
                           p("search_for_unknown_features", true).ann(t.bool_t),
                           p("identical_feature_filter").def(none()).ann(t.names),
                           p("missing_category_feature_filter").def(none()).ann(t.names),
                           p("unknown_category_feature_filter").def(none()).ann(t.names),
                           p("range_feature_filter").def(none()).ann(t.names),
                           p_kwargs()};
    compare.init = [](Args& a) {
        py::object self = a[0], datasets = a.named("datasets");
        // The parameter has a default of None, yet a pair is required, so leaving it out is
        // refused here with a clear message before the pair is unpacked.
        if (!truthy(datasets))
            raise(PyExc_ValueError,
                  "An IdentifyDataIssuesPipeline object needs a pair of Dataset objects from which to read data.");
        auto [exemplar, comparison] = unpack_pair(datasets);
        self.attr("exemplar_dataset") = exemplar;
        self.attr("comparison_dataset") = comparison;
        for (const char* field : {"filter_ids", "search_for_missing_features", "search_for_unknown_features",
                                  "identical_feature_filter", "missing_category_feature_filter",
                                  "unknown_category_feature_filter", "range_feature_filter"})
            self.attr(field) = a.named(field);
        init_base(self, a);
        return none();
    };
    compare.init_steps = [](Args& a) {
        py::object self = a[0];
        // Steps that are already there are kept, so a pipeline with its own steps, or one whose
        // defaults have been built, does not get them replaced or doubled.
        if (truthy(self.attr("steps"))) return none();
        py::object Step = require(kModule).attr("TestDataIssuesStep");
        py::dict kwargs;
        // These names serve both as attributes of the pipeline and as keyword arguments of the
        // step, so they must match the constructor's fields as well as the step's parameters.
        for (const char* field : {"exemplar_dataset", "comparison_dataset", "search_for_missing_features",
                                  "search_for_unknown_features", "identical_feature_filter",
                                  "missing_category_feature_filter", "unknown_category_feature_filter", "range_feature_filter"})
            kwargs[field] = self.attr(field);
        py::list steps;
        steps.append(Step(**kwargs));
        self.attr("steps") = steps;
        return none();
    };
    kirv::pipeline::def_pipeline(m, compare);

    PipelineClass solo;
    solo.name = "IdentifySoloDatasetIssuesPipeline";
    solo.doc = "The data-issue scan of one dataset: column orderings, missing ids and duplicated rows, in this order";
    solo.type = "data";
    solo.init_params = {p("self"),
                        p("adataset").ann(t.dataset),
                        p("pipeline").def(none()).ann(t.pipeline),
                        p("store").def(none()).ann(t.store),
                        p("filter_ids").def(none()).ann(t.opt_names),
                        p("orderings").def(none()).ann(typing_attr("Optional")[t.orderings]),
                        p("duplicate_features_subset").def(none()).ann(t.opt_names),
                        p("primary_ids").def(none()).ann(t.opt_names),
                        p_kwargs()};
    solo.init = [](Args& a) {
        py::object self = a[0];
        self.attr("dataset") = a.named("adataset");
        // Runs before init_base and before any step is built, so a misspelt name or an impossible
        // ordering fails when the pipeline is created and not in the middle of a scan.
        check_solo_arguments(a.named("adataset"), a.named("filter_ids"), a.named("orderings"),
                             a.named("duplicate_features_subset"));
        for (const char* field : {"filter_ids", "orderings", "duplicate_features_subset", "primary_ids"})
            self.attr(field) = a.named(field);
        init_base(self, a);
        return none();
    };
    solo.init_steps = [](Args& a) {
        py::object self = a[0];
        // As in the comparison pipeline, existing steps win. The defaults are taken from the
        // Python module when they are built, not when this function is defined.
        if (truthy(self.attr("steps"))) return none();
        py::module_ here = require(kModule);
        py::object dataset = self.attr("dataset");
        py::list steps;
        steps.append(here.attr("TestDataOrderingIssues")(py::arg("adataset") = dataset,
                                                         py::arg("orderings") = self.attr("orderings")));
        steps.append(here.attr("TestMissingIDIssues")(py::arg("adataset") = dataset, py::arg("filter_ids") = self.attr("filter_ids"),
                                                      py::arg("primary_ids") = self.attr("primary_ids")));
        // No id_features are passed, so the step falls back on the dataset's own id features,
        // which it leaves out of the comparison when no subset is given.
        steps.append(here.attr("TestDataDuplicationIssues")(
            py::arg("dataset") = dataset, py::arg("duplicate_features_subset") = self.attr("duplicate_features_subset")));
        self.attr("steps") = steps;
        return none();
    };
    kirv::pipeline::def_pipeline(m, solo);
}

void init(py::module_& m) {
    m.attr("np") = mod("numpy");
    for (const char* name : {"List", "Optional", "Tuple"}) m.attr(name) = typing_attr(name);
    m.attr("Pipeline") = kirv::pipeline::pipeline_class();
    m.attr("Step") = kirv::pipeline::step_class();
    for (const char* name : {"Issue", "IssueAggregate", "SegmentBuilder"})
        m.attr(name) = import_from("kirv.pipeline_output", name);
    m.attr("Store") = import_from("kirv.store", "Store");
    m.attr("AbstractDataset") = import_from("kirv.datasets", "AbstractDataset");
    m.attr("get_abstractdataset_issues") = import_from("kirv.kirv_dataissues", "get_abstractdataset_issues");

    // Filled from the module's attributes, so the assignments above have to come first. The steps
    // and pipelines defined below take their annotations from it.
    Types t;
    t.dataset = m.attr("AbstractDataset");
    t.store = m.attr("Store");
    t.pipeline = m.attr("Pipeline");
    t.str_t = builtin("str");
    t.bool_t = builtin("bool");
    t.names = typing_attr("List")[t.str_t];
    t.opt_names = typing_attr("Optional")[t.names];
    t.orderings = typing_attr("List")[typing_attr("Tuple")[py::make_tuple(t.str_t, t.str_t)]];
    define_steps(m, t);
    define_pipelines(m, t);
}

}  // namespace

KIRV_MODULE("kirv.pipelines.data_issues_pipeline", init);

}  // namespace kirv::pipelines::data_issues_pipeline
