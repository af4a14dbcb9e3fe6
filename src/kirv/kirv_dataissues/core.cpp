// The comparisons that report data issues: two datasets through the dataset interface, or two
// data frames through the elementary checks. Both report the same seven kinds of finding, all on
// the whole-dataset segment "all", in one fixed order: features one side lacks, then per common
// name its missing and unrecognised categories, its range and whether its values are identical.
#include "kirv/kirv_dataissues/core.hpp"

#include "kirv/kirv_dataissues/utils.hpp"
#include "kirv/datasets/value_order.hpp"

namespace kirv::kirv_dataissues::core {

using namespace kirv::interp;
using namespace kirv::datasets::value_order;

namespace {

const char* kModule = "kirv.kirv_dataissues.core";

// These strings become the `name` of each reported issue. Both comparisons in this module draw on
// the same set, so a caller can match on a label without knowing which of the two produced it.
const char* kMissingFeature = "Missing feature";
const char* kUnrecognizedFeature = "Unrecognized feature";
const char* kMissingValue = "Missing Value";
const char* kUnrecognizedValue = "Unrecognized Value";
const char* kBelowMin = "Min value below base";
const char* kAboveMax = "Max value above base";
const char* kIdentical = "Identical values";

py::object none() { return py::none(); }

// Records of one comparison.
class Findings {
public:
    // The record class is fetched once per comparison and then called for each finding.
    Findings() : data_issue_(import_from("kirv.kirv_dataissues.data_issues", "DataIssue")) {}
    void add(const char* label, py::handle feature, py::handle value) {
        issues.append(data_issue_(py::arg("name") = label, py::arg("feature") = feature, py::arg("value") = value,
                                  py::arg("segment") = "all"));
    }
    // Adds one issue per value, in the order `values` yields them; an empty sequence adds nothing.
    void add_each(const char* label, py::handle feature, py::handle values) {
        for (auto v : values) add(label, feature, v);
    }
    py::list issues;

private:
    py::object data_issue_;
};

// A filter lets a name pass when it is None or holds the name.
bool passes(py::handle filter, py::handle name) {
    // None and an empty list are opposites here: None lets every name through, an empty list lets
    // none through.
    if (filter.is_none()) return true;
    int r = PySequence_Contains(filter.ptr(), name.ptr());
    // A negative result means that a Python exception is already set, for instance by a label's
    // own `__eq__`; it has to be rethrown here rather than read as "not contained".
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Python equality with the identity shortcut of PyObject_RichCompareBool: an object equals itself
// even when its `__eq__` would say otherwise, as with NaN.
bool equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// `candidate` lies strictly beyond `reference` (`op`: Py_LT or Py_GT); a missing value on either side
// lies nowhere.
bool strictly(py::handle candidate, py::handle reference, int op) {
    // This test comes before the ordering because Python may refuse to order a missing value:
    // `None < 3` raises TypeError. Equal bounds are not beyond each other, so a minimum of 0
    // against 0 gives false and -1 against 0 with Py_LT gives true.
    if (is_missing(candidate) || is_missing(reference)) return false;
    int r = PyObject_RichCompareBool(candidate.ptr(), reference.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The values that are not missing, in order: a missing value is no category of its own, so it is
// neither a category one dataset lacks nor one it does not know.
py::list categories_present(py::handle values) {
    py::list out;
    for (auto v : values)
        if (!is_missing(v)) out.append(v);
    return out;
}

// What the comparison reads of one dataset, read once.
struct Side {
    explicit Side(py::handle dataset) : dataset(dataset) {
        // `list(...)` makes a new list, so appending the target below does not change the list the
        // dataset holds.
        names = builtin("list")(dataset.attr("all_feature_names"));
        target = dataset.attr("target_name");
        names.append(target);
        // Has to follow the append: the target then counts as a feature name like the others, is
        // looked up among the common names and gets the per-name checks.
        name_set.add_all(names);
        categorical.add_all(dataset.attr("categorical_features"));
        continuous.add_all(dataset.attr("continuous_features"));
        target_categorical = truthy(dataset.attr("target_categorical"));
    }
    bool is_categorical(py::handle name) const {
        // The target can be categorical through its own flag without being listed in
        // `categorical_features`. There is no such second route for continuous names: a target
        // gets a range check only if `continuous_features` holds it.
        return categorical.contains(name) || (target_categorical && equal(name, target));
    }
    // A borrowed reference: the caller must keep the dataset alive for as long as the Side is
    // used.
    py::handle dataset;
    py::list names;
    py::object target;
    ValueSet name_set, categorical, continuous;
    bool target_categorical;
};

}  // namespace

// Reads both sides up front, compares the name lists, then walks the base names once and runs the
// per-name checks. Besides the issues it counts the checks that ran, whether or not they found
// anything, and keeps the base ranges it read.
DatasetComparison compare_datasets(py::handle base_dataset, py::handle comparison_dataset, const Switches& s) {
    Side base(base_dataset), comparison(comparison_dataset);
    DatasetComparison result;
    Findings found;
    if (truthy(s.search_for_missing_features)) {
        // The order of the arguments sets the direction: base names a, b, y against comparison
        // names a, c, y report b here and c in the unrecognised check below.
        found.add_each(kMissingFeature, none(), difference(base.names, comparison.names));
        // Counts the names looked at, target included: three features and a target count as 4,
        // however many are missing.
        result.missing_features_tested = static_cast<long>(py::len(base.names));
    }
    if (truthy(s.search_for_unknown_features)) {
        found.add_each(kUnrecognizedFeature, none(), difference(comparison.names, base.names));
        result.unknown_features_tested = static_cast<long>(py::len(comparison.names));
    }
    // Only base names are walked, so a name found in the comparison dataset alone can appear as an
    // unrecognised feature but never reaches the checks below.
    for (auto name : base.names) {
        bool base_categorical = base.is_categorical(name);
        bool comparison_categorical = comparison.is_categorical(name);
        // The comparison dataset cannot be asked about a name it lacks. The skip holds even when
        // the missing-feature search is switched off, in which case the name is not reported at
        // all.
        if (!comparison.name_set.contains(name)) continue;
        // Both sides must treat the name as categorical; if only one does, neither category check
        // runs or is counted. The data-frame comparison differs: there the kind is settled without
        // looking at the comparison frame.
        bool categorical = base_categorical && comparison_categorical;
        // Both category checks read the same two category lists: they are asked for once.
        py::object base_categories, comparison_categories;
        auto categories = [&]() {
            // A default-constructed py::object holds a null pointer, and that is what this tests.
            // An empty category list is still an object, so it is not fetched again. Both lists
            // are filled together, so testing one is enough.
            if (!base_categories) {
                base_categories = categories_present(base_dataset.attr("get_feature_categories")(name));
                comparison_categories = categories_present(comparison_dataset.attr("get_feature_categories")(name));
            }
        };
        if (passes(s.missing_category_feature_filter, name) && categorical) {
            categories();
            // With base categories a, b, c and comparison categories b, c, d this reports a, and
            // the unrecognised check below reports d.
            found.add_each(kMissingValue, name, difference(base_categories, comparison_categories));
            ++result.missing_categories_tested;
        }
        if (passes(s.unknown_category_feature_filter, name) && categorical) {
            categories();
            found.add_each(kUnrecognizedValue, name, difference(comparison_categories, base_categories));
            ++result.unknown_categories_tested;
        }
        if (passes(s.range_feature_filter, name) && base.continuous.contains(name) && comparison.continuous.contains(name)) {
            py::object min_base = base_dataset.attr("feature_min")(name);
            py::object min_comparison = comparison_dataset.attr("feature_min")(name);
            // The value reported is the comparison's own extreme, not the base bound it passed.
            // For a base range of 0 to 10 and a comparison range of -2 to 10, one issue with -2 is
            // added and the maximum adds none.
            if (strictly(min_comparison, min_base, Py_LT)) found.add(kBelowMin, name, min_comparison);
            py::object max_base = base_dataset.attr("feature_max")(name);
            py::object max_comparison = comparison_dataset.attr("feature_max")(name);
            if (strictly(max_comparison, max_base, Py_GT)) found.add(kAboveMax, name, max_comparison);
            // Stored for each name whose range was checked, also when both bounds held.
            result.base_ranges[name] = py::make_tuple(min_base, max_base);
            ++result.ranges_tested;
        }
        if (passes(s.identical_feature_filter, name)) {
            // Needs no particular kind: a name that is neither categorical nor continuous still
            // gets this check.
            ++result.identical_tested;
            if (truthy(base_dataset.attr("compare_feature")(comparison_dataset, name))) found.add(kIdentical, name, py::str(""));
        }
    }
    // Shares the list object with `found`; no issue is copied.
    result.issues = found.issues;
    return result;
}

namespace {

// The column kinds of a data-frame comparison: the caller's lists, the base frame's other columns
// for a list left out, or both guessed from the base frame.
struct FrameKinds {
    py::object categorical, continuous;  // the caller's lists (or None)
    // Indexed by column position, not by label, so base columns that share a label keep separate
    // guesses. The index is not checked: there must be an entry for every base column.
    std::vector<bool> guessed;           // per base column, when both were left out
    bool guessing = false;
    bool is_categorical(size_t position, py::handle name) const {
        // When guessing, a column is exactly one of the two kinds. With lists, the two answers are
        // independent: a label in both lists gets both sorts of check, and a label in neither gets
        // none.
        return guessing ? guessed[position] : passes_list(categorical, name);
    }
    bool is_continuous(size_t position, py::handle name) const {
        return guessing ? !guessed[position] : passes_list(continuous, name);
    }
    static bool passes_list(py::handle list, py::handle name) {
        // Unlike `passes`, None is not accepted here: Python raises TypeError for a membership
        // test on it. `compare_frames` therefore fills in a list left out before any column is
        // asked about.
        int r = PySequence_Contains(list.ptr(), name.ptr());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }
};

// The frame's labels that `given` does not hold, in column order: columns a, b, c with given b
// yield a, c. Labels in `given` that the frame lacks have no effect.
py::list other_labels(py::handle frame, py::handle given) {
    py::list out;
    for (auto label : frame.attr("columns"))
        if (!FrameKinds::passes_list(given, label)) out.append(label);
    return out;
}

void require_frame(py::handle value, const char* parameter) {
    if (!py::isinstance(value, cached_attr("pandas", "DataFrame")))
        raise(PyExc_TypeError, std::string(parameter) + " must be a pandas DataFrame, not " + Py_TYPE(value.ptr())->tp_name);
}

py::list compare_frames(Args& a) {
    py::object base = a.named("base_dataset"), comparison = a.named("comparison_dataset");
    require_frame(base, "base_dataset");
    require_frame(comparison, "comparison_dataset");
    // The elementary checks are looked up on this module by name at each call, so a function
    // replaced there takes effect here. Only the guessing of column kinds is called directly in
    // C++.
    py::module_ utils = require("kirv.kirv_dataissues.utils");
    FrameKinds kinds;
    kinds.categorical = a.named("categorical_features");
    kinds.continuous = a.named("continuous_features");
    // Three cases: with neither list, kinds are guessed per column; with one, the other becomes
    // its complement over the base columns; with both, they are used as given, even if they
    // overlap or leave columns out.
    if (kinds.categorical.is_none() && kinds.continuous.is_none()) {
        kinds.guessing = true;
        kinds.guessed = utils::categorical_columns(base);
    } else if (kinds.categorical.is_none()) {
        kinds.categorical = other_labels(base, kinds.continuous);
    } else if (kinds.continuous.is_none()) {
        kinds.continuous = other_labels(base, kinds.categorical);
    }
    Findings found;
    if (truthy(a.named("search_for_missing_features")))
        found.add_each(kMissingFeature, none(), utils.attr("missing_features")(base, comparison));
    if (truthy(a.named("search_for_unknown_features")))
        found.add_each(kUnrecognizedFeature, none(), utils.attr("unknown_features")(base, comparison));
    py::object comparison_columns = comparison.attr("columns");
    py::object missing_filter = a.named("missing_category_feature_filter"),
               unknown_filter = a.named("unknown_category_feature_filter"),
               range_filter = a.named("range_feature_filter"), identical_filter = a.named("identical_feature_filter");
    size_t position = 0;
    for (auto afeature : base.attr("columns")) {
        // The position advances before the skip below, which keeps it in step with the guesses. If
        // the comparison lacks b out of a, b, c, column c still reads entry 2.
        size_t at = position++;
        if (!FrameKinds::passes_list(comparison_columns, afeature)) continue;
        auto by_name = [&](const char* check) {
            return utils.attr(check)(py::arg("base_dataset") = base, py::arg("comparison_dataset") = comparison,
                                     py::arg("afeature") = afeature);
        };
        if (passes(missing_filter, afeature) && kinds.is_categorical(at, afeature))
            found.add_each(kMissingValue, afeature, by_name("categorical_feature_missing"));
        if (passes(unknown_filter, afeature) && kinds.is_categorical(at, afeature))
            found.add_each(kUnrecognizedValue, afeature, by_name("categorical_feature_unrecognized"));
        if (passes(range_filter, afeature) && kinds.is_continuous(at, afeature)) {
            py::object below = utils.attr("continuous_feature_below_base_min")(base, comparison, afeature);
            // Tests for None rather than truth, so that a bound of 0 is still reported: 0 is false
            // in Python but is a valid minimum below a base minimum of 5.
            if (!below.is_none()) found.add(kBelowMin, afeature, below);
            py::object above = utils.attr("continuous_feature_above_base_max")(base, comparison, afeature);
            if (!above.is_none()) found.add(kAboveMax, afeature, above);
        }
        // The filter comes first, so the values of a column that was filtered out are never
        // compared.
        if (passes(identical_filter, afeature) && truthy(utils.attr("identical_values")(base, comparison, afeature)))
            found.add(kIdentical, afeature, py::str(""));
    }
    return found.issues;
}

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

void init(py::module_& m) {
    py::object pd = mod("pandas");
    m.attr("pd") = pd;
    m.attr("np") = mod("numpy");
    py::object DataIssue = import_from("kirv.kirv_dataissues.data_issues", "DataIssue");
    m.attr("DataIssue") = DataIssue;
    m.attr("DataIssueBuilder") = import_from("kirv.kirv_dataissues.data_issues", "DataIssueBuilder");
    py::object AbstractDataset = import_from("kirv.datasets", "AbstractDataset");
    m.attr("AbstractDataset") = AbstractDataset;
    py::object utils = require("kirv.kirv_dataissues.utils");
    for (const char* name : {"categorical_feature_missing", "categorical_feature_unrecognized",
                             "continuous_feature_above_base_max", "continuous_feature_below_base_min", "guess_cont_cat_col",
                             "identical_values", "missing_features", "unknown_features"})
        m.attr(name) = utils.attr(name);

    py::object str_t = builtin("str"), bool_t = builtin("bool");
    py::object Optional = typing_attr("Optional"), List = typing_attr("List");
    py::object names_t = Optional[List[str_t]];
    py::object returns = List[DataIssue];
    // Shared by both functions below, each of which appends them after its own parameters, so
    // names, defaults and relative order stay the same in both.
    std::vector<Param> switches = {p("search_for_missing_features", true).ann(bool_t),
                                   p("search_for_unknown_features", true).ann(bool_t),
                                   p("identical_feature_filter").def(none()).ann(names_t),
                                   p("range_feature_filter").def(none()).ann(names_t),
                                   p("missing_category_feature_filter").def(none()).ann(names_t),
                                   p("unknown_category_feature_filter").def(none()).ann(names_t)};

    std::vector<Param> frame_params = {p("base_dataset").ann(pd.attr("DataFrame")), p("comparison_dataset").ann(pd.attr("DataFrame")),
                                       p("categorical_features").def(none()).ann(names_t),
                                       p("continuous_features").def(none()).ann(names_t)};
    frame_params.insert(frame_params.end(), switches.begin(), switches.end());
    def(m, "get_data_issues", frame_params, [](Args& a) { return py::object(compare_frames(a)); },
        "\n    Compare a comparison data frame with a base data frame and report the data issues found.\n\n"
        "    :param base_dataset: the base frame\n"
        "    :param comparison_dataset: the frame compared with it\n"
        "    :param categorical_features: the labels of the categorical columns; the base frame's other\n"
        "        columns when only continuous_features is given; guessed from the base frame when both are left out\n"
        "    :param continuous_features: the labels of the continuous columns, likewise\n"
        "    :param search_for_missing_features: report base columns that the comparison frame lacks\n"
        "    :param search_for_unknown_features: report comparison columns that the base frame lacks\n"
        "    :param identical_feature_filter: the columns checked for identical values (None: every column)\n"
        "    :param range_feature_filter: the continuous columns checked against the base range (None: all)\n"
        "    :param missing_category_feature_filter: the categorical columns checked for missing categories\n"
        "    :param unknown_category_feature_filter: the categorical columns checked for unknown categories\n"
        "    :return: the data issues found\n    ",
        returns);

    std::vector<Param> dataset_params = {p("base_dataset").ann(AbstractDataset), p("comparison_dataset").ann(AbstractDataset)};
    dataset_params.insert(dataset_params.end(), switches.begin(), switches.end());
    def(m, "get_abstractdataset_issues", dataset_params, [](Args& a) {
        // Filled by position, so the order must follow the fields of Switches; two filters swapped
        // here would apply to each other's checks.
        Switches s{a.named("search_for_missing_features"), a.named("search_for_unknown_features"),
                   a.named("identical_feature_filter"),     a.named("range_feature_filter"),
                   a.named("missing_category_feature_filter"), a.named("unknown_category_feature_filter")};
        // Only the issues go back to Python; the counts and base ranges are for C++ callers of
        // `compare_datasets`.
        return py::object(compare_datasets(a.named("base_dataset"), a.named("comparison_dataset"), s).issues);
    }, "\n    Compare a comparison dataset with a base dataset, target included, and report the data issues\n"
       "    found; the switches and filters mean what they mean for get_data_issues.\n    ",
        returns);
}

}  // namespace

// The package's init imports from this exact dotted name, and it passes over modules it does not
// find, so a mismatch would drop the two functions without an error.
KIRV_MODULE("kirv.kirv_dataissues.core", init);

}  // namespace kirv::kirv_dataissues::core
