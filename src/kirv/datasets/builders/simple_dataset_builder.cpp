// The fluent builder of simple datasets: it collects features, targets, predictions, names, feature
// kinds and split proportions, fills itself from one data frame, from split frames or from arrays,
// and builds a `SimplePandasDataset`. `dataset` and `datasets` do all of it in one call, with
// missing arguments taken from the configuration, and announce the new dataset.
#include "interp/frame_util.hpp"
#include "interp/distinct.hpp"
#include "interp/names.hpp"
#include "interp/numpy_util.hpp"
#include "kirv/datasets/builders/builder_common.hpp"
#include "kirv/datasets/date_parsing.hpp"
#include "kirv/datasets/pandas/dataset_support.hpp"
#include "kirv/datasets/value_order.hpp"
#include "kirv/utils.hpp"

#include <cmath>
#include <limits>
#include <optional>

namespace kirv::datasets::builders {

using namespace kirv::interp;

namespace {

// `dataset_error_type` imports the module by this name to get `init` run, so the text must stay
// equal to the name given to `KIRV_MODULE` at the end.
const char* kModule = "kirv.datasets.builders.simple_dataset_builder";
const char* kClass = "SimpleDatasetBuilder";

// Both pointers are null until `init` has run. Each then holds one extra reference that nothing
// here gives back, so the type stays alive for as long as the process uses it, and readers borrow
// from it.
PyObject* g_dataset_error = nullptr;
// `dataset_entry` and `datasets_entry` start from this class and do not read their `cls` argument,
// so a call through a subclass still builds with this class.
PyObject* g_builder_class = nullptr;

// Modules are fetched through `mod` at each use, so no handle to pandas or numpy is kept in a
// global here.
py::module_ pd() { return mod("pandas"); }
py::module_ np() { return mod("numpy"); }

// Stands for a target that has not been given. The dtype is spelled out because pandas would
// otherwise choose a dtype other than int64 for a series without values.
py::object empty_int64_series() { return pd().attr("Series")(py::arg("dtype") = np().attr("int64")); }

py::object field_of(py::handle o, const char* name) { return o.attr(name); }

// Raises Python's own error for an object without a length, None included, which is why callers
// test optional values for None first.
size_t length(py::handle o) { return py::len(o); }

// --- feature kinds ------------------------------------------------------------------------------

// Removes from each of `others` the first occurrence of every name of `own`.
void ensure_exclusive(py::handle own, py::list others) {
    lazy_attr("kirv.utils", "ensure_mutual_exclusion")(own, others);
}

// Every name of `feature_names` that is in none of `excluded`, once each, in feature order.
py::list remaining_features(py::handle feature_names, py::set excluded) {
    // With the features a, b, a, c and c excluded, the result is a, b: `seen` drops the second a,
    // and walking the names rather than a set keeps the column order.
    py::list out;
    py::set seen;
    for (auto name : feature_names) {
        if (excluded.contains(name) || seen.contains(name)) continue;
        seen.add(name);
        out.append(name);
    }
    return out;
}

// One feature-kind setter: check the names, refill the own list in place, take the names out of
// the other kinds and, for the continuous and categorical kinds, rebuild the other of the two.
py::object set_feature_kind(py::handle self, py::handle names, const char* own_field,
                            const std::vector<const char*>& other_fields, const char* complement_field,
                            bool distinct) {
    // Read the names once: a generator or other one-pass iterable gives them only once.
    py::list names_read = list_from(names_arg(names));
    // The set serves the subset test below and, for the continuous kind, becomes the stored list.
    // `names_read` keeps the caller's order and repeats for the other kinds and for the error
    // text.
    py::set given = set_of(names_read);
    py::set features = set_of(field_of(self, "feature_names"));
    // On two sets `Py_LE` is the subset test. An empty list of names passes it, and the call then
    // empties the kind. The test comes before the first change, so a refused call leaves the lists
    // of the builder as they were.
    if (!compare(given, features, Py_LE)) {
        py::object missing = given.attr("difference")(features);
        py::list unknown = interp::unknown_names(names_read, features);
        raise_dataset_error("The features " + py::repr(missing).cast<std::string>() + " are not in the set of feature names: " +
                            unknown_names(unknown, field_of(self, "feature_names"), py::none()) + ".");
    }
    // This is the list object the builder holds, and it is refilled rather than replaced, so
    // whoever else holds the same list sees the new names too.
    py::object own = field_of(self, own_field);
    own.attr("clear")();
    // With `distinct` the names come from the set: repeats are gone, and the order is the set's,
    // not the caller's. Without it the list is stored as given.
    own.attr("extend")(distinct ? py::object(py::list(given)) : py::object(names_read));
    py::list others;
    for (auto* f : other_fields) others.append(field_of(self, f));
    ensure_exclusive(own, others);
    // Continuous and categorical complete each other. With the features a, b, c, d and the id
    // feature d, declaring a categorical makes b and c continuous. The id and date setters pass no
    // complement, so a name they drop on a later call has no kind until one of these two setters
    // runs again.
    if (complement_field) {
        py::set excluded = set_of(own);
        for (auto* f : {"id_features", "date_features"})
            for (auto n : field_of(self, f)) excluded.add(n);
        py::object complement = field_of(self, complement_field);
        // What the complement held before is lost: the later of the two calls decides both lists.
        complement.attr("clear")();
        complement.attr("extend")(remaining_features(field_of(self, "feature_names"), excluded));
    }
    return py::reinterpret_borrow<py::object>(self);
}

// --- split proportions --------------------------------------------------------------------------

// Whether a float sum of `items` shares misses 1.0 by no more than adding them up in binary
// floating point can (0.6 + 0.3 + 0.1 is 0.9999999999999999). Such shares already add up to one:
// dividing by that sum would only move every share by the rounding, and with it a row from one
// split to another, away from what `split_dataset` cuts with the same shares.
bool one_but_rounding(py::handle sum, size_t items) {
    // An integer sum never needs this allowance, as it is either exactly 1 or not a rounding of
    // it. The check accepts subclasses of float, among them numpy's float64.
    if (!PyFloat_Check(sum.ptr())) return false;
    const double s = PyFloat_AS_DOUBLE(sum.ptr());
    // For three shares the allowance is 3 times 2.2e-16, about 6.7e-16. The sum 0.9999999999999999
    // is off by 1.1e-16 and passes, while 0.999 does not and gets scaled.
    return std::fabs(s - 1.0) <= static_cast<double>(items) * std::numeric_limits<double>::epsilon();
}

// Stores the shares so that they add up to one, together with the seed that cuts the rows.
// `splits` is walked more than once, to add up and then to scale or check, so it has to be a
// sequence and not a one-pass iterator. Nothing is cut here: `collect_split_data` does that at
// build time.
py::object add_splits(py::handle self, py::handle splits, py::handle seed) {
    py::object sum = py::int_(0);
    size_t items = 0;
    for (auto item : splits) {
        // Python's own addition is used, starting from the integer 0, so integers, floats and
        // numpy numbers can be mixed. An item that cannot be added raises its own TypeError.
        PyObject* r = PyNumber_Add(sum.ptr(), item.ptr());
        if (!r) throw py::error_already_set();
        sum = py::reinterpret_steal<py::object>(r);
        ++items;
    }
    py::object stored;
    // Shares that already make one are kept as the caller's own object. Others are proportions to
    // be scaled: (60, 20, 20) adds up to 100 and becomes (0.6, 0.2, 0.2).
    if (!sum.not_equal(py::float_(1.0)) || one_but_rounding(sum, items)) {
        stored = py::reinterpret_borrow<py::object>(splits);
    } else {
        py::list quotients;
        for (auto item : splits) {
            // Proportions that add up to a plain zero, such as (0, 0, 0), end here with Python's
            // ZeroDivisionError.
            PyObject* r = PyNumber_TrueDivide(item.ptr(), sum.ptr());
            if (!r) throw py::error_already_set();
            quotients.append(py::reinterpret_steal<py::object>(r));
        }
        // Two proportions such as (80, 20) reach this point with two quotients and are refused,
        // because the stored tuple needs a third.
        if (quotients.size() < 3) raise(PyExc_IndexError, "tuple index out of range");
        stored = py::make_tuple(quotients[0], quotients[1], quotients[2]);
    }
    // A share of rows is a number from 0 to 1: a negative or missing one can only fail later, in
    // the row split, with an error that does not name this argument.
    for (auto item : stored) {
        const double share = PyFloat_AsDouble(item.ptr());
        // `PyFloat_AsDouble` returns -1.0 both for a failed conversion and for the number -1, and
        // the pending error tells them apart. A real -1 goes on to the range check.
        if (share == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        // Written as a negation so that NaN, for which both comparisons are false, is refused too.
        // The sum alone does not protect against bad shares: (2, -1, 0) adds up to one, skips the
        // scaling and is stopped here.
        if (!(share >= 0.0 && share <= 1.0))
            raise(PyExc_ValueError, "train_valid_test_splits must be shares of rows from 0 to 1 (training, validation, "
                                    "testing), got " + py::repr(splits).cast<std::string>());
    }
    // Both fields are set after the last check, so a refused call leaves the earlier shares and
    // seed in place.
    self.attr("splits") = stored;
    self.attr("random_seed") = seed;
    return py::reinterpret_borrow<py::object>(self);
}

// --- type conversion ------------------------------------------------------------------------------

// Each column read as `read_column` reads it (labels of the declared categorical columns kept as
// given, numbers written as text read as numbers when nothing is lost, several kinds of values as
// text), and dates for the date features when asked (a column whose texts do not all read as dates
// stays as it was). Id features keep their values as given: "02134" is an identifier, not the number
// 2134; only whole numbers beyond what 64 bits hold become their texts, which no type of numbers
// holds.
ColumnNotes smart_convert(py::handle df, py::handle date_feature_names, bool convert_dates, const std::string& format,
                          py::handle id_feature_names, py::handle categorical_names, py::handle continuous_names) {
    // Changes `df` itself, one column at a time, and returns notes on what was read differently;
    // the caller decides whether to warn. It needs unique column labels, because `df[label]` gives
    // a frame instead of a single column when a label repeats.
    py::object date_features = names_arg(date_feature_names), id_features = names_arg(id_feature_names);
    py::object categorical = names_arg(categorical_names), continuous = names_arg(continuous_names);
    ColumnNotes notes;
    // The labels are copied into a list first, since the loop assigns to the frame while it walks
    // them.
    py::list columns(df.attr("columns"));
    for (auto acol : columns) {
        py::object column = df[acol];
        if (names_hold(id_features, acol)) {
            py::object read = read_identifiers(column, acol, notes);
            // Getting the same object back means that nothing had to change, and the column is
            // then not assigned again.
            if (!read.is(column)) set_frame_item(df, acol, read);
            // Id features leave the loop here, so a column named both an id and a date feature is
            // treated as an id and is not parsed as dates.
            continue;
        }
        // The date declaration wins over a categorical or continuous one for the same column.
        const Declared declared =
            names_hold(date_features, acol) ? Declared::date : declared_kind(acol, categorical, continuous);
        py::object converted = read_column(column, acol, declared, notes);
        if (!converted.is(column)) {
            column = converted;
            set_frame_item(df, acol, column);
        }
        // Parsing needs both the flag and the declaration. Without the flag a date feature is
        // still read as a declared date column above, but its texts are not turned into dates
        // here.
        if (convert_dates && names_hold(date_features, acol)) {
            column = convert_or_keep(column, [&] { return parse_dates(column, format, false); });
            set_frame_item(df, acol, column);
        }
    }
    return notes;
}

// --- from data frames -----------------------------------------------------------------------------

py::object column_at(py::handle df, py::handle idx) {
    // Goes by position, so labels that are themselves numbers cannot be mistaken for positions. An
    // integer `idx` gives a series; `get_loc` returns one as long as the label occurs once, which
    // the duplicate checks ensure beforehand.
    return df.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), idx)];
}

// The range excludes `stop`, so equal bounds give an empty piece that keeps its columns and types.
// Positions are needed because stacked splits can repeat index labels.
py::object rows_of(py::handle data, long start, long stop) {
    return data.attr("iloc")[py::slice(py::int_(start), py::int_(stop), py::none())];
}

// The target's kind: categorical when the caller lists it among the categorical features (it then
// leaves that working list), continuous when the caller lists it among the continuous ones,
// otherwise guessed from its values.
bool target_is_categorical(py::list cat_work, py::handle target, py::handle cont_features, py::handle target_column) {
    // `cat_work` is the same Python list that the caller holds, so the removal is visible there.
    // That is intended: a target left among the names would be refused later as a column that is
    // no feature. A target listed under both kinds counts as categorical, as this test comes
    // first.
    if (contains(cat_work, target)) {
        cat_work.attr("remove")(target);
        return true;
    }
    if (names_hold(cont_features, target)) return false;
    // The column has to be converted already, since a target of numbers still written as text
    // would be guessed from its texts.
    return guessed_categorical(target_column);
}

// A text column is never continuous. One the caller names continuous is refused; one that only the
// complement of the categorical features would make continuous joins them, with a warning naming
// it. A column of dates that no kind names is categorical too, as the guess of the kinds makes it;
// one of dates or durations named continuous stays so. Id and date features are neither.
py::object with_text_columns(py::object cats, py::handle cont_features, py::handle feature_data,
                             py::handle id_features, py::handle date_features) {
    // Runs last in the choice of categorical names, on the converted columns, so texts that were
    // read as numbers count as numeric here.
    py::object is_numeric = cached_attr("pandas.api.types", "is_numeric_dtype");
    py::object is_datetime = cached_attr("pandas.api.types", "is_datetime64_any_dtype");
    py::object is_timedelta = cached_attr("pandas.api.types", "is_timedelta64_dtype");
    py::set categorical = set_of(cats);
    py::list added;
    py::object dtypes = feature_data.attr("dtypes");
    py::list names = list_from(feature_data.attr("columns"));
    for (std::size_t i = 0; i < names.size(); ++i) {
        py::object name = names[i];
        if (categorical.contains(name) || names_hold(id_features, name) || names_hold(date_features, name)) continue;
        // `dtypes` is a series indexed by the column labels, so the i-th type is taken by
        // position; with columns named by numbers a plain index would look up a label.
        py::object dtype = dtypes.attr("iloc")[py::int_(i)];
        // pandas counts booleans as numeric as well, so such columns pass without being added.
        if (truthy(is_numeric(dtype))) continue;
        if (truthy(is_datetime(dtype)) || truthy(is_timedelta(dtype))) {
            // A date or duration column that is not named continuous falls through to `added`.
            if (names_hold(cont_features, name)) continue;
        } else if (names_hold(cont_features, name)) {
            raise_dataset_error("The column " + py::repr(name).cast<std::string>() + " holds text (" + text_of(dtype) +
                                ") and cannot be a continuous feature: name it among the categorical features.");
        }
        added.append(name);
    }
    // Nothing to add returns the very list that came in, in its order. Otherwise the added names
    // go after it, in column order.
    if (added.empty()) return cats;
    std::string message = "Columns of text or dates not among the categorical features are treated as categorical: " +
                          quoted_names(added);
    // A warnings filter can turn the warning into an exception. The call then returns a negative
    // number with the error set, and that error has to be thrown on.
    if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) < 0) throw py::error_already_set();
    py::list out = list_from(cats);
    for (auto name : added) out.append(name);
    return out;
}

// The categorical names of steps shared by both frame methods: guessed, given, or the features
// not named continuous; then without id and date features.
py::object categorical_names(py::list cat_work, py::handle cat_features, py::handle cont_features,
                             py::handle feature_data, py::handle id_features, py::handle date_features) {
    // When the caller gave categorical names, this working list is the answer, already without the
    // target's name.
    py::object cats = cat_work;
    if (cat_features.is_none()) {
        if (cont_features.is_none()) {
            py::object guess = lazy_attr("kirv.utils", "guess_cont_cat_col");
            // The first item of the pair is used as the categorical names; `guessed_categorical`
            // reads the same item for the target.
            py::object names = guess(feature_data, feature_data.attr("columns"))[py::int_(0)];
            // The guess names the columns by their text: give each back under the frame's own label,
            // so that columns named by numbers are found again.
            py::dict by_text;
            for (auto label : feature_data.attr("columns")) {
                py::str text(label);
                if (!by_text.contains(text)) by_text[text] = label;
            }
            py::list labels;
            for (auto name : names) {
                py::str text(name);
                // A name that matches no label stays as text, so `refuse_unknown_categories` can
                // report it.
                labels.append(by_text.contains(text) ? py::object(by_text[text]) : py::object(text));
            }
            cats = labels;
        } else {
            // With the features a, b, c and a named continuous, b and c become categorical. A
            // continuous name that is no feature, such as the target's, has no effect on the
            // difference.
            py::set all = set_of(feature_data.attr("columns"));
            cats = list_from(all.attr("difference")(set_of(cont_features)));
        }
    }
    // Sorted in the total order of labels, so that labels of several kinds (2 beside "a") sort too.
    auto sorted = [](py::handle names) { return py::object(datasets::value_order::sorted_total(names)); };
    // An id or date feature is taken out even when the caller listed it as categorical. The step
    // also drops repeats and sorts: b, a, k with the id feature k becomes a, b. When neither kind
    // is given, the names keep the order they had.
    if (!id_features.is_none()) cats = sorted(set_of(cats).attr("difference")(set_of(id_features)));
    if (!date_features.is_none()) cats = sorted(set_of(cats).attr("difference")(set_of(date_features)));
    return with_text_columns(cats, cont_features, feature_data, id_features, date_features);
}

// What the frame's columns that are not features are, for refusals that name them.
py::dict non_feature_roles(py::handle target, py::handle prediction) {
    // Keyed by the column labels, so a refused name can be explained as the target or the
    // prediction instead of being reported as unknown.
    py::dict roles;
    roles[target] = py::str("the target column, not a feature");
    if (!prediction.is_none()) roles[prediction] = py::str("the prediction column, not a feature");
    return roles;
}

// Refuses the continuous, id and date names that are no feature column. A continuous name may be
// the target's (that is how a target is said to be continuous) or the prediction's.
void refuse_unknown_kinds(py::handle cont_features, py::handle id_features, py::handle date_features,
                          py::handle feature_columns, py::dict roles) {
    py::set features = set_of(feature_columns);
    if (!cont_features.is_none()) {
        py::list unknown;
        // Names found in `roles` are passed over for the continuous kind alone. The id and date
        // kinds below have no such exception, so a target named as an id feature is refused.
        for (auto name : interp::unknown_names(cont_features, features))
            if (!roles.contains(name)) unknown.append(name);
        if (unknown.size() > 0)
            raise_dataset_error(std::string("Continuous features specified that are not present in dataframe. ") +
                                (unknown.size() == 1 ? "Not a feature column: " : "Not feature columns: ") +
                                unknown_names(unknown, feature_columns, roles) +
                                ". Name feature columns of the frame among the continuous features (cont_col), or "
                                "leave those names out.");
    }
    const std::pair<py::handle, const char*> kinds[] = {{id_features, "id"}, {date_features, "date"}};
    for (auto& [names, kind] : kinds) {
        if (names.is_none()) continue;
        py::list unknown = interp::unknown_names(names, features);
        // An empty list of names gives no unknown ones and passes, just as None does above.
        if (unknown.size() == 0) continue;
        raise_dataset_error("The features " + py::repr(set_of(unknown)).cast<std::string>() +
                            " are not in the set of feature names: " + unknown_names(unknown, feature_columns, roles) +
                            ". Name feature columns of the frame among the " + kind + " features (" + kind + "_col).");
    }
}

// Refuses categorical names that are no feature column.
void refuse_unknown_categories(py::handle cats, py::handle feature_columns, py::dict roles) {
    // The target's name has left the list by now when the caller put it there. The prediction's
    // name has not: listed among the categorical features it is refused here, with its role in the
    // message.
    py::list unknown = interp::unknown_names(cats, set_of(feature_columns));
    if (unknown.size() == 0) return;
    raise_dataset_error(std::string("Categorical features specified that are not present in dataframe. ") +
                        (unknown.size() == 1 ? "Not a feature column: " : "Not feature columns: ") +
                        unknown_names(unknown, feature_columns, roles) +
                        ". Name feature columns of the frame among the categorical features (cat_col), or leave "
                        "those names out.");
}

// The names declared of a kind, with the prediction column when the target is among them: the model's
// predictions are read as its labels are.
py::object declared_with_prediction(py::handle names, py::handle target, py::handle prediction) {
    // None is passed on as None, so that "nothing declared" stays distinct from an empty list.
    if (names.is_none()) return py::none();
    py::list out = list_from(names);
    // With region and label declared, label as the target and score as the prediction, the result
    // is region, label, score. If the target is not among the names, the prediction is not added.
    if (!prediction.is_none() && contains(out, target)) out.append(prediction);
    return out;
}

// How the target and the prediction columns are read, as the names declared categorical and continuous
// that `smart_convert_dataframe` is given. A target named among either kind is read as that kind, its
// predictions with it. Otherwise the target's values are its classes as the frame gives them: the
// outcome labels, a model fitted on the frame and the scans' class arguments name them so. Texts that
// plainly write numbers are then kept as given, unless as numbers they make the target continuous (a
// score written as text), the one case in which they are read as numbers; the predictions follow.
// `classes_as_text` tells that the target keeps such texts: predictions given as numbers are then
// written as text too, so that both name a class alike.
struct LabelReading {
    py::object categorical, continuous;
    bool classes_as_text = false;
};

// Has to see the target before the conversion: afterwards its texts may already be numbers, and
// there would be nothing left to decide. It changes no column and only works out the names to
// declare.
LabelReading label_reading(py::handle target_column, py::handle target, py::handle prediction,
                           py::handle cat_features, py::handle cont_features) {
    LabelReading r{declared_with_prediction(cat_features, target, prediction),
                   declared_with_prediction(cont_features, target, prediction)};
    // A target declared continuous is settled: its name and the prediction's are in the continuous
    // list already, and `classes_as_text` stays false.
    if (names_hold(cont_features, target)) return r;
    ColumnNotes probe;
    // A trial reading without any declaration, to learn whether the texts would turn into numbers
    // and what those numbers look like. The notes in `probe` are dropped, so the trial causes no
    // warning; the real conversion reports what it does.
    py::object numbers = read_column(target_column, target, Declared::none, probe);
    if (probe.to_numbers.size() == 0) return r;  // no texts that would become numbers
    // The guess is made on the numbers, not on the texts. A target of "0" and "1" has two distinct
    // values and keeps its texts. A score written as text, with thousands of distinct values in
    // ten thousand rows, is a quantity and returns here.
    if (!names_hold(cat_features, target) && !guessed_categorical(numbers))
        return r;  // a quantity: read as its numbers, and named in the warning
    r.classes_as_text = true;
    // A target the caller listed as categorical needs no addition, as the list made at the top
    // already holds it and the prediction.
    if (names_hold(cat_features, target)) return r;
    // The extended list steers the conversion alone. The kinds of the features are later chosen
    // from the caller's own `cat_features`, so None there still leads to a guess.
    py::list categorical = cat_features.is_none() ? py::list() : list_from(cat_features);
    categorical.append(target);
    if (!prediction.is_none()) categorical.append(prediction);
    r.categorical = categorical;
    return r;
}

// The prediction column of `df` written as text where the target keeps texts of numbers as its
// classes and the predictions are numbers.
void predictions_as_classes(py::handle df, const LabelReading& reading, py::handle prediction_idx,
                            py::handle prediction) {
    // `prediction_idx` is tested as a pointer: a null handle means that no prediction was named,
    // while position 0 is a real object and counts as true.
    if (!reading.classes_as_text || !prediction_idx) return;
    py::object column = column_at(df, prediction_idx);
    ColumnNotes notes;
    py::object texts = numbers_as_text(column, prediction, notes);
    // The same object back means that the predictions were not numbers, and there is then nothing
    // to store or to warn about.
    if (texts.is(column)) return;
    set_frame_item(df, prediction, texts);
    warn_column_notes(notes);
}

// Position of the prediction column (a null handle when none is named).
py::object prediction_position(py::handle columns, py::handle prediction_feature) {
    // The empty object is a null handle, not Python's None, and callers test it as a condition.
    if (prediction_feature.is_none()) return py::object();
    if (!contains(columns, prediction_feature))
        raise_dataset_error("Prediction feature " + text_of(prediction_feature) + " not present in dataframe." +
                            not_a_column(prediction_feature, columns,
                                         "Name the column of the model's predictions (prediction), or leave it out."));
    return columns.attr("get_loc")(prediction_feature);
}

// The names of the target and the prediction column: the columns that are not features.
py::list non_feature_columns(py::handle columns, py::handle target_idx, py::handle prediction_idx) {
    // The labels are read back from the frame by position, so the later deletion uses the frame's
    // own labels and not the names the caller wrote.
    py::list exclude;
    exclude.append(columns[target_idx]);
    if (prediction_idx) exclude.append(columns[prediction_idx]);
    return exclude;
}

py::object list_or_empty(py::handle l) { return l.is_none() ? py::object(py::list()) : py::reinterpret_borrow<py::object>(l); }

// Reads the columns of `df` in place through the class's `smart_convert_dataframe`, with the names
// the caller declared categorical and continuous.
void convert_frame(py::handle cls, py::handle df, Args& a, py::handle id_features, py::handle date_features,
                   py::handle categorical, py::handle continuous) {
    // Called as an attribute of `cls`, so a subclass that overrides the conversion has its own
    // used. The method changes `df` in place, and its return value is not needed.
    cls.attr("smart_convert_dataframe")(df, py::arg("date_features") = date_features,
                                        py::arg("convert_date_cols") = a.named("convert_date_cols"),
                                        py::arg("datetime_format") = a.named("datetime_format"),
                                        py::arg("id_features") = id_features, py::arg("cat_features") = categorical,
                                        py::arg("cont_features") = continuous);
}

const char* kTargetAdvice = "Name a column of the frame as the target (label).";

// Turns one frame into a filled builder: check the labels, find the target and prediction, convert
// the columns, choose the kinds, then call the public setters in the order they depend on. The
// rows stay unsplit; the shares and the seed are stored for `build`.
py::object from_dataframe(Args& a) {
    // Created before any column is read and attached to the builder by `keep` at the end.
    // `build_simple` hands it on from the builder to the dataset.
    GivenReadings given;
    py::object cls = a.named("cls"), x = a.named("x"), target_feature = a.named("target_feature");
    py::object prediction_feature = a.named("prediction_feature"), cat_features = names_arg(a.named("cat_features"));
    py::object cont_features = names_arg(a.named("cont_features")), id_features = names_arg(a.named("id_features"));
    py::object date_features = names_arg(a.named("date_features"));

    // Comes first because the code below relies on one column per label: `get_loc` gives a single
    // position and `df[label]` a series only then.
    if (has_duplicate_columns(x)) raise_dataset_error("Duplicate columns in dataframe." + duplicate_detail(x));
    refuse_unnameable_labels(x.attr("columns"));
    // Without rows or columns there is nothing to guess kinds from, to split or to build.
    if (length(x) == 0 || length(x.attr("columns")) == 0) raise_dataset_error("No feature data provided.");
    // A shallow copy: converted columns replace its columns, the caller's frame keeps its own.
    py::object df = x.attr("copy")(py::arg("deep") = false);
    // Positions found in these labels stay valid after the conversion, which assigns to labels the
    // frame already has and so keeps their number and order.
    py::object columns = df.attr("columns");
    py::object target_idx;
    if (unnamed(target_feature)) {
        // For the columns a, b, y this gives position 2 and the target y. The frame is known to
        // have a column, so the position cannot be negative.
        target_idx = py::int_(length(columns) - 1);
        target_feature = columns[target_idx];
    } else {
        if (!contains(columns, target_feature))
            raise_dataset_error("Target feature " + text_of(target_feature) + " not present in dataframe." +
                                not_a_column(target_feature, columns, kTargetAdvice));
        target_idx = columns.attr("get_loc")(target_feature);
    }
    py::object prediction_idx = prediction_position(columns, prediction_feature);
    {
        // The block limits the life of `classes` to the reading of the columns.
        ClassColumns classes{columns[target_idx], prediction_feature};
        LabelReading reading =
            label_reading(column_at(df, target_idx), target_feature, prediction_feature, cat_features, cont_features);
        convert_frame(cls, df, a, id_features, date_features, reading.categorical, reading.continuous);
        // Needs the converted frame: whether the predictions are numbers is judged after they have
        // been read.
        predictions_as_classes(df, reading, prediction_idx, prediction_feature);
    }
    // From here on the target and the prediction are handled apart from the features, and the
    // roles explain a name of theirs given as a feature.
    py::list exclude = non_feature_columns(columns, target_idx, prediction_idx);
    py::dict roles = non_feature_roles(columns[target_idx], prediction_feature);

    py::list cat_work = cat_features.is_none() ? py::list() : list_from(cat_features);
    // Uses the converted target, and takes the target's name out of `cat_work` before that list
    // becomes the categorical features.
    bool target_categorical = target_is_categorical(cat_work, target_feature, cont_features, column_at(df, target_idx));
    py::object feature_data = without_columns(df, exclude);
    // Checked before the categorical names are chosen, because that choice uses set differences,
    // in which an unknown name would vanish without an error.
    refuse_unknown_kinds(cont_features, id_features, date_features, feature_data.attr("columns"), roles);
    py::object cats = categorical_names(cat_work, cat_features, cont_features, feature_data, id_features, date_features);
    refuse_unknown_categories(cats, feature_data.attr("columns"), roles);

    py::object b = cls();
    // The names go in first, since each kind setter checks its names against `feature_names`.
    b = b.attr("add_feature_names")(list_from(feature_data.attr("columns")));
    b = b.attr("add_target_name")(columns[target_idx]);
    b = b.attr("add_feature_data")(feature_data);
    b = b.attr("add_target_data")(column_at(df, target_idx));
    b = b.attr("add_train_test_valid_splits")(a.named("train_valid_test_splits"),
                                              py::arg("random_seed") = a.named("random_seed"));
    // Id and date features are set before the categorical ones, so the continuous complement
    // worked out there leaves them out.
    b = b.attr("add_id_features")(list_or_empty(id_features));
    b = b.attr("add_date_features")(list_or_empty(date_features));
    // This also fills the continuous list with the remaining features, so `cont_features` is not
    // passed on. With age, region and the id feature key, declaring region makes age continuous. A
    // numeric feature the caller put under neither kind becomes continuous in the same way when
    // both lists were given.
    b = b.attr("add_categorical_features")(list_from(cats));
    if (!prediction_feature.is_none()) {
        b = b.attr("add_prediction_name")(prediction_feature);
        b = b.attr("add_prediction_data")(column_at(df, prediction_idx));
    }
    // A new builder counts its target as categorical, so the other case alone needs a call.
    if (!target_categorical) b = b.attr("set_continuous_target")();
    if (!a.named("dataset_name").is_none()) b = b.attr("add_name")(a.named("dataset_name"));
    given.keep(b);
    return b;
}

// Index 0 is training, 1 validation and 2 testing in each array of three in this code.
// `join_target` also forms parameter names from these words, such as training_features, so they
// are more than message text.
const char* kSplitNames[3] = {"training", "validation", "testing"};
const char* kSplitTitles[3] = {"Training", "Validation", "Testing"};

// The column checks of the split frames: no repeated names, and every frame with the same column
// names as the training frame (or, without one, as the first frame given), in any order.
void check_split_columns(py::object frames[3]) {
    // Has to pass before the frames are stacked: pandas matches columns by name, and a column
    // absent from one split would be filled with missing values there.
    py::object reference;
    int reference_split = -1;
    for (int i = 0; i < 3; ++i) {
        if (frames[i].is_none()) continue;
        py::object columns = frames[i].attr("columns");
        if (has_duplicate_columns(frames[i]))
            raise_dataset_error(std::string("Duplicate columns in ") + kSplitNames[i] + " dataframe." +
                                duplicate_detail(frames[i]));
        if (reference_split < 0) {
            // A frame without any column cannot be the reference and is passed over. Once a
            // reference exists, such a frame is refused, since its empty set differs.
            if (length(columns) > 0) {
                reference = set_of(columns);
                reference_split = i;
            }
            continue;
        }
        // Comparing sets refuses missing and extra columns alike and ignores the order: a, b, y
        // matches y, b, a.
        if (!set_of(columns).equal(reference))
            raise_dataset_error(std::string(kSplitTitles[i]) + " dataframe contains columns not in " +
                                kSplitNames[reference_split] + " dataframe");
    }
}

}  // namespace

// Puts the splits into one frame, in the order training, validation, testing, and reports in
// `rows` how many each gave. With 60 training rows, no validation frame and 20 testing rows,
// `rows` is 60, 0, 20. The result is None when no frame was given at all.
py::object stacked_splits(py::object frames[3], long rows[3]) {
    py::list parts;
    py::object first;
    for (int i = 0; i < 3; ++i) {
        rows[i] = frames[i].is_none() ? 0 : static_cast<long>(length(frames[i]));
        if (frames[i].is_none()) continue;
        if (!first) first = frames[i];
        // A split without rows adds nothing, and would make the stacked columns objects.
        if (rows[i] > 0) parts.append(frames[i]);
    }
    if (!first) return py::none();
    // pandas refuses to stack an empty list. If no split has rows, the first frame stands in, so
    // the caller gets its columns and zero rows.
    if (parts.size() == 0) parts.append(first);
    // The index labels are kept, so each split gets its own labels back when it is cut out again,
    // and labels may repeat in the stacked frame.
    return pd().attr("concat")(parts);
}

namespace {

// Follows the same path as `from_dataframe`, but on the stacked rows, and then cuts them back into
// the ready-made splits. The kinds are therefore guessed from the rows of all splits together.
py::object from_split_dataframes(Args& a) {
    GivenReadings readings;
    py::object cls = a.named("cls"), target_feature = a.named("target_feature");
    py::object prediction_feature = a.named("prediction_feature"), cat_features = names_arg(a.named("cat_features"));
    py::object cont_features = names_arg(a.named("cont_features")), id_features = names_arg(a.named("id_features"));
    py::object date_features = names_arg(a.named("date_features"));
    py::object given[3] = {a.named("training"), a.named("validation"), a.named("testing")};

    check_split_columns(given);
    for (auto& frame : given)
        if (!frame.is_none()) refuse_unnameable_labels(frame.attr("columns"));
    // The rows of every split in one frame (the caller's frames keep their types), read at once, so
    // that a column is read the same way in every split.
    long n[3];
    py::object df = stacked_splits(given, n);
    if (df.is_none() || length(df) == 0 || length(df.attr("columns")) == 0) raise_dataset_error("No feature data provided.");
    // Where each split begins in the stacked frame. The counts 60, 0, 20 give the offsets 0, 60,
    // 60: validation is the empty range 60 to 60, and testing runs from 60 to 80.
    long offset[3] = {0, n[0], n[0] + n[1]};

    py::object columns = df.attr("columns");
    py::object target_idx, target_name;
    if (target_feature.is_none()) {
        target_idx = py::int_(length(columns) - 1);
        // The name taken from the last column is stored as text, so a label 3 gives "3". The
        // column itself is found by `target_idx`.
        target_name = py::str(list_from(columns)[target_idx]);
    } else {
        if (!contains(columns, target_feature))
            raise_dataset_error("Target feature " + text_of(target_feature) + " not present in dataframes." +
                                not_a_column(target_feature, columns, kTargetAdvice));
        target_idx = columns.attr("get_loc")(target_feature);
        target_name = target_feature;
    }
    py::object prediction_idx = prediction_position(columns, prediction_feature);
    {
        ClassColumns classes{columns[target_idx], prediction_feature};
        LabelReading reading = label_reading(column_at(df, target_idx), columns[target_idx], prediction_feature,
                                             cat_features, cont_features);
        // One call reads the rows of all splits, so a column cannot become numbers in one split
        // and stay text in another.
        convert_frame(cls, df, a, id_features, date_features, reading.categorical, reading.continuous);
        predictions_as_classes(df, reading, prediction_idx, prediction_feature);
    }
    py::list exclude = non_feature_columns(columns, target_idx, prediction_idx);
    py::dict roles = non_feature_roles(columns[target_idx], prediction_feature);
    py::object feature_data = without_columns(df, exclude);

    py::list cat_work = cat_features.is_none() ? py::list() : list_from(cat_features);
    bool target_categorical = target_is_categorical(cat_work, target_name, cont_features, column_at(df, target_idx));
    refuse_unknown_kinds(cont_features, id_features, date_features, feature_data.attr("columns"), roles);
    py::object cats = categorical_names(cat_work, cat_features, cont_features, feature_data, id_features, date_features);
    refuse_unknown_categories(cats, feature_data.attr("columns"), roles);

    // Taken after the conversion, so the pieces cut below hold the values as they were read.
    py::object target = column_at(df, target_idx);
    // No shares are stored on this path. `splits` stays the empty tuple of a new builder, and that
    // sends `collect_split_data` to the ready-made splits.
    py::object b = cls();
    b = b.attr("add_feature_names")(list_from(feature_data.attr("columns")));
    b = b.attr("add_target_name")(target_name);
    const char* feature_setters[3] = {"add_feature_training_data", "add_feature_validation_data", "add_feature_test_data"};
    const char* target_setters[3] = {"add_target_training_data", "add_target_validation_data", "add_target_test_data"};
    // A split that was not given still gets empty pieces with the right columns and types, not
    // None. Features and target are cut with the same bounds, so their rows stay matched.
    for (int i = 0; i < 3; ++i) {
        b = b.attr(feature_setters[i])(rows_of(feature_data, offset[i], offset[i] + n[i]));
        b = b.attr(target_setters[i])(rows_of(target, offset[i], offset[i] + n[i]));
    }
    b = b.attr("add_id_features")(list_or_empty(id_features));
    b = b.attr("add_date_features")(list_or_empty(date_features));
    // An array of objects: the labels keep their kinds (2 stays the number beside "a").
    b = b.attr("add_categorical_features")(np().attr("asarray")(cats, py::arg("dtype") = "object"));
    if (!prediction_feature.is_none()) {
        b = b.attr("add_prediction_name")(prediction_feature);
        py::object prediction = column_at(df, prediction_idx);
        const char* setters[3] = {"add_prediction_training_data", "add_prediction_validation_data",
                                  "add_prediction_test_data"};
        // Uses the same offsets as the features and the target, which keeps each prediction beside
        // its row.
        for (int i = 0; i < 3; ++i) b = b.attr(setters[i])(rows_of(prediction, offset[i], offset[i] + n[i]));
    }
    if (!target_categorical) b = b.attr("set_continuous_target")();
    if (!a.named("dataset_name").is_none()) b = b.attr("add_name")(a.named("dataset_name"));
    readings.keep(b);
    return b;
}

// --- entry points ---------------------------------------------------------------------------------

py::object dataset_entry(Args& a) {
    // The target, when given apart, is joined on as the last column. With no label named,
    // `from_dataframe` takes the last column, so the joined target is found without naming it.
    py::object x = join_target(a.named("features"), a.named("target"), nullptr);
    py::object builder_cls = py::reinterpret_borrow<py::object>(g_builder_class);
    py::object builder = builder_cls.attr("from_dataframe")(
        py::arg("x") = x, py::arg("target_feature") = a.named("label"),
        py::arg("prediction_feature") = a.named("prediction"), py::arg("cat_features") = a.named("cat_col"),
        py::arg("cont_features") = a.named("cont_col"), py::arg("id_features") = a.named("id_col"),
        py::arg("date_features") = a.named("date_col"),
        py::arg("train_valid_test_splits") = a.named("train_valid_test_splits"),
        py::arg("random_seed") = a.named("random_seed"), py::arg("convert_date_cols") = a.named("convert_date_cols"),
        py::arg("datetime_format") = a.named("datetime_format"), py::arg("dataset_name") = a.named("name"));
    py::object adataset = builder.attr("build")();
    // Comes after the build, so a dataset that was refused is not announced.
    if (truthy(a.named("register_creation"))) announce_dataset(adataset);
    return adataset;
}

py::object datasets_entry(Args& a) {
    const char* feature_args[3] = {"training_features", "validation_features", "testing_features"};
    const char* target_args[3] = {"training_target", "validation_target", "testing_target"};
    py::object frames[3];
    // A split whose features and target are both left out stays None and is skipped when the
    // frames are checked and stacked.
    for (int i = 0; i < 3; ++i) frames[i] = join_target(a.named(feature_args[i]), a.named(target_args[i]), kSplitNames[i]);
    py::object builder_cls = py::reinterpret_borrow<py::object>(g_builder_class);
    // No shares or seed are passed, as the rows are already divided.
    py::object builder = builder_cls.attr("from_split_dataframes")(
        py::arg("training") = frames[0], py::arg("validation") = frames[1], py::arg("testing") = frames[2],
        py::arg("target_feature") = a.named("label"), py::arg("prediction_feature") = a.named("prediction"),
        py::arg("cat_features") = a.named("cat_col"), py::arg("cont_features") = a.named("cont_col"),
        py::arg("id_features") = a.named("id_col"), py::arg("date_features") = a.named("date_col"),
        py::arg("convert_date_cols") = a.named("convert_date_cols"),
        py::arg("datetime_format") = a.named("datetime_format"), py::arg("dataset_name") = a.named("name"));
    py::object adataset = builder.attr("build")();
    if (truthy(a.named("register_creation"))) announce_dataset(adataset);
    return adataset;
}

py::object build_simple(py::handle self) {
    // The false says that no protected attribute is collected. All checks on the data run inside
    // this call, before the dataset class is reached.
    SplitData d = collect_split_data(self, false);
    std::optional<pandas_support::OwnedFrames> owned;
    // `owned` exists only for frames that `collect_split_data` has just cut itself, and lives
    // through the constructor call. Ready-made splits are the builder's own fields, which the
    // caller may still hold, so they are not marked.
    if (d.fresh) owned.emplace();
    py::object cls = lazy_attr("kirv.datasets.pandas", "SimplePandasDataset");
    py::object dataset = cls(
        py::arg("x_train") = d.x[0], py::arg("y_train") = d.y[0], py::arg("prediction_train") = d.prediction[0],
        py::arg("x_valid") = d.x[1], py::arg("y_valid") = d.y[1], py::arg("prediction_valid") = d.prediction[1],
        py::arg("x_test") = d.x[2], py::arg("y_test") = d.y[2], py::arg("prediction_test") = d.prediction[2],
        py::arg("feature_names") = field_of(self, "feature_names"),
        py::arg("categorical_features") = field_of(self, "categorical_features"),
        py::arg("continuous_features") = field_of(self, "continuous_features"),
        py::arg("id_features") = field_of(self, "id_features"),
        py::arg("date_features") = field_of(self, "date_features"),
        py::arg("target_name") = field_of(self, "target_name"),
        py::arg("prediction_name") = field_of(self, "prediction_name"), py::arg("name") = field_of(self, "name"),
        py::arg("target_categorical") = field_of(self, "target_categorical"),
        py::arg("prediction_categorical") = field_of(self, "prediction_categorical"));
    GivenReadings::hand_on(self, dataset);
    return dataset;
}

}  // namespace

// Whether the guess makes a target column categorical: the feature rule (a column of a kind other
// than the common numeric ones, or with fewer than one distinct value per thousand rows), and any
// target of at most two distinct values (0/1, booleans, two labels), which is a class label
// whatever the number of rows. A target of many numeric values (a score) is continuous.
bool guessed_categorical(py::handle target_column) {
    // A target without rows is called categorical, the same as the state of a new builder.
    if (length(target_column) == 0) return true;
    // Small frames need this shortcut: 0 and 1 over 100 rows are two distinct values, far more
    // than one per thousand rows, and the feature rule alone would make them continuous.
    if (interp::nunique(target_column, true) <= 2) return true;
    py::object guess = lazy_attr("kirv.utils", "guess_cont_cat_col");
    // The guess works on frames, so the single column is wrapped in one. The list that comes back
    // then says yes by holding a name and no by being empty.
    py::object frame = target_column.attr("to_frame")();
    py::object categorical = guess(frame, frame.attr("columns"))[py::int_(0)];
    return length(categorical) > 0;
}

// ---------------------------------------------------------------------------------------------
// Shared with the bias builder
// ---------------------------------------------------------------------------------------------

py::object dataset_error_type() {
    // Another module may need the error type before this one has been imported. Importing it runs
    // `init`, which sets the pointer.
    if (!g_dataset_error) require(kModule);
    return py::reinterpret_borrow<py::object>(g_dataset_error);
}

[[noreturn]] void raise_dataset_error(const std::string& message) { raise(dataset_error_type(), message); }

std::string text_of(py::handle h) { return py::str(h).cast<std::string>(); }

py::object lazy_attr(const char* module, const char* name) { return import_from(module, name); }

Annotations annotations() {
    py::module_ typing = mod("typing");
    // The built-in types are borrowed pointers. Taking a reference of their own keeps the count
    // right when these objects are destroyed.
    auto builtin_type = [](PyTypeObject* t) { return py::reinterpret_borrow<py::object>((PyObject*)t); };
    Annotations t;
    t.str_t = builtin_type(&PyUnicode_Type);
    t.bool_t = builtin_type(&PyBool_Type);
    t.int_t = builtin_type(&PyLong_Type);
    py::object float_t = builtin_type(&PyFloat_Type);
    t.frame = pd().attr("DataFrame");
    t.series = pd().attr("Series");
    t.ndarray = np().attr("ndarray");
    t.list_str = typing.attr("List")[t.str_t];
    t.opt_str = typing.attr("Optional")[t.str_t];
    t.opt_list = typing.attr("Optional")[t.list_str];
    t.opt_frame = typing.attr("Optional")[t.frame];
    t.splits = typing.attr("Tuple")[py::make_tuple(float_t, float_t, float_t)];
    return t;
}

// Each name is used both to read the argument and as the keyword to pass, so a parameter must be
// called the same in the forwarding method and in the one it calls.
py::dict forwarded(Args& a, std::initializer_list<const char*> names) {
    py::dict kw;
    for (auto* n : names) kw[n] = a.named(n);
    return kw;
}

// `df` keeps its columns; the deletions happen on the copy. Each name in `exclude` has to be a
// column, otherwise pandas raises a KeyError.
py::object without_columns(py::handle df, py::handle exclude) {
    // Taking columns out of a shallow copy splits its blocks without copying their values.
    py::object out = df.attr("copy")(py::arg("deep") = false);
    for (auto name : exclude)
        if (PyObject_DelItem(out.ptr(), name.ptr()) != 0) throw py::error_already_set();
    return out;
}

// Expects an array of two dimensions, since the second entry of the shape is read. `feature_names`
// has to name each column of the array, the target and prediction included, because those are
// later looked up by name in the frame made from it.
void check_array_columns(py::handle array, py::handle feature_names, const std::string& which) {
    py::object ncols = array.attr("shape")[py::int_(1)];
    if (!py::int_(length(feature_names)).equal(ncols))
        raise_dataset_error("The number of feature names does not match the number of columns in the " + which +
                            " array.");
}

py::object array_frame(py::handle array, py::handle feature_names) {
    return pd().attr("DataFrame")(array, py::arg("columns") = feature_names);
}

// Gives one frame with the target as its last column or columns, or the features alone when no
// target is given apart. A null `split` means the single-frame entry point, where the features are
// required: None is refused as a wrong type. With a split named, both may be None, and None is
// returned for a split that is not used.
py::object join_target(py::handle features, py::handle target, const char* split) {
    // The rows come as a data frame; a split's features may be left out where its target is too.
    if (split ? !features.is_none() : true) {
        if (!py::isinstance(features, cached_attr("pandas", "DataFrame"))) {
            std::string param = split ? std::string(split) + "_features" : "features";
            std::string kind = py::str(py::type::handle_of(features).attr("__qualname__")).cast<std::string>();
            std::string hint = py::isinstance(features, cached_attr("pandas", "Series"))
                                   ? " (a one-column frame is series.to_frame())"
                                   : py::isinstance(features, cached_attr("numpy", "ndarray"))
                                         ? " (arrays go to from_nparray or from_split_nparrays with their column names)"
                                         : "";
            raise(PyExc_TypeError, param + " must be a pandas DataFrame, not " + kind + hint);
        }
    }
    if (target.is_none()) return py::reinterpret_borrow<py::object>(features);
    if (features.is_none()) {
        // `split` cannot be null here: without a split, missing features have already been refused
        // by the type check above.
        std::string s(split);
        raise(PyExc_ValueError, "No " + s + " features provided for " + s + " target.");
    }
    size_t nf = length(features), nt = length(target);
    // Matching by position needs equal row counts. Left to pandas, the difference would surface as
    // an error about the axis length that names neither argument.
    if (nf != nt) {
        std::string who = split ? std::string(split) + " " : std::string();
        raise_dataset_error("The " + who + "target has " + std::to_string(nt) + " rows but the " + who + "features have " +
                            std::to_string(nf) + ".");
    }
    // Row i of the target belongs to row i of the features, whatever their index labels.
    py::object aligned = target.attr("set_axis")(features.attr("index"), py::arg("axis") = 0);
    // pandas joins side by side on the index labels. Without the replaced index, features labelled
    // 5, 6, 7 and a target labelled 0, 1, 2 would give six half-empty rows instead of three.
    return pd().attr("concat")(py::make_tuple(features, aligned), py::arg("axis") = 1);
}

// The two decorators are applied differently: the plain one takes the function directly, the other
// is first called with the section name and returns the decorator. `init` wraps the method before
// making it a classmethod, so the plain function is what gets decorated.
py::object with_config(py::object fn, const char* section) {
    if (!section || !*section) return import_from("kirv.config", "use_config_for_missing_args")(fn);
    return import_from("kirv.config", "use_config_section_for_missing_args")(py::arg("section_name") = section)(fn);
}

// The events module is looked up at the time of the call, and the handler is read from it then,
// not from the copy that `init` places on this module.
void announce_dataset(py::handle dataset) {
    py::object events = require("kirv.db.events");
    events.attr("handle_event")(events.attr("Events").attr("DATASET_CREATED"), dataset);
}

namespace {

// A dataset is scanned through its categorical and continuous features: one whose features are all
// date or id features (or that has none) is refused when it is made.
void check_feature_kinds(py::handle b, bool protected_too) {
    // One categorical or continuous feature is enough, and the rest of the function only chooses
    // the words of the refusal.
    if (length(field_of(b, "categorical_features")) > 0 || length(field_of(b, "continuous_features")) > 0) return;
    py::list names = list_from(field_of(b, "feature_names"));
    // The date and id features together: if they cover the names d and k of a builder with just
    // those two features, the last refusal applies and lists both.
    py::set dated_or_id = set_of(field_of(b, "date_features"));
    for (auto n : field_of(b, "id_features")) dated_or_id.add(n);
    for (auto n : names)
        if (!dated_or_id.contains(n)) return;  // a feature of no kind yet: the dataset names it
    if (names.size() == 0)
        raise_dataset_error(std::string("No feature left: the data holds no column besides the target") +
                            (protected_too ? ", the predictions and the protected attribute" : " and the predictions") +
                            ", and a dataset needs at least one categorical or continuous feature.");
    raise_dataset_error("No feature left to scan: every feature is a date or id feature (" + quoted_names(names) +
                        "), and a dataset needs at least one categorical or continuous feature. Give a column that "
                        "is neither a date nor an id feature.");
}

// Every row of a dataset needs its label: models are fitted and scored on them.
void check_labels(py::handle b, const SplitData& d) {
    // Counts over all three splits before raising, so the message gives the full number at once.
    // One missing label in 60 training rows and two in 20 validation rows are reported as 3 of 80.
    long long missing = 0, rows = 0;
    for (int i = 0; i < 3; ++i) {
        if (d.y[i].is_none()) continue;
        rows += static_cast<long long>(length(d.y[i]));
        // pandas' `isna` counts None, NaN and NaT alike, so the check works for labels of text,
        // numbers and dates.
        missing += np().attr("count_nonzero")(pd().attr("isna")(d.y[i])).cast<long long>();
    }
    if (missing == 0) return;
    py::object name = field_of(b, "target_name");
    std::string quoted = py::repr(name).cast<std::string>();
    raise_dataset_error("The target column " + quoted + " has no label in " + std::to_string(missing) + " of " +
                        std::to_string(rows) + " rows, and every row of a dataset needs one (models are fitted and "
                        "scored on the labels). Leave those rows out before making the dataset, e.g. "
                        "frame.dropna(subset=[" + quoted + "]).");
}

// The names the dataset's records keep (its own, its columns') refused before it is built when the
// database cannot store them.
void check_recorded_names(py::handle b, bool protected_too) {
    // Runs as the first step of `collect_split_data`, so an unstorable name is refused before any
    // row is cut.
    check_storable_text("the dataset name", field_of(b, "name"));
    check_storable_texts("the feature name", field_of(b, "feature_names"));
    check_storable_text("the target name", field_of(b, "target_name"));
    check_storable_text("the prediction name", field_of(b, "prediction_name"));
    if (protected_too) check_storable_text("the protected attribute's name", field_of(b, "protected_name"));
}

}  // namespace

// Gathers what a dataset is made of, in one of two ways: cut from the unsplit data with the stored
// shares and seed, or taken from the ready-made split fields. The checks for both ways are made
// here, so each caller gets data with at least one row, a scannable or still undeclared feature,
// and a label in each row. With `protected_too` the protected attribute is collected as well.
SplitData collect_split_data(py::handle b, bool protected_too) {
    check_recorded_names(b, protected_too);
    SplitData d;
    py::object feature_data = field_of(b, "feature_data");
    py::object idx[3];
    bool split_path = false;
    // Both are needed: shares without unsplit rows, or unsplit rows without shares, lead to the
    // ready-made fields. When unsplit rows can be cut, they are used even if split fields are
    // filled too.
    if (length(field_of(b, "splits")) > 0 && length(feature_data) > 0) {
        const long long rows = static_cast<long long>(length(feature_data));
        py::tuple parts;
        try {
            parts = utils::split_positions(rows, field_of(b, "splits"), field_of(b, "random_seed"));
        } catch (py::error_already_set& e) {
            // A split given a share that would get no row (the estimator library's words for it);
            // proportions it refuses otherwise reach the caller as it words them.
            if (!e.matches(PyExc_ValueError) ||
                py::str(e.value()).cast<std::string>().find("resulting train set will be empty") == std::string::npos)
                throw;
            // Replaces the library's message with one that gives the row count and the shares. Any
            // other error from the cut is thrown on unchanged.
            raise_dataset_error("Too few rows to split: " + std::to_string(rows) + (rows == 1 ? " row" : " rows") +
                                " cannot be cut into training, validation and testing rows by train_valid_test_splits " +
                                py::repr(field_of(b, "splits")).cast<std::string>() +
                                ", which leaves a split that has a share without a row. Give more rows, or the "
                                "splits ready-made (from_split_dataframes, datasets).");
        }
        for (int i = 0; i < 3; ++i) {
            // The dtype is explicit because numpy makes a plain empty sequence an array of floats,
            // while row positions are integers. A share of 0.0 can leave such an empty split.
            idx[i] = np().attr("asarray")(parts[i], py::arg("dtype") = np().attr("intp"));
            split_path = split_path || length(idx[i]) > 0;
        }
    }
    // A new builder holds empty frames in these fields, so their length can be taken without a
    // test for None. Testing data alone is enough to pass.
    if (!split_path && length(field_of(b, "training_data")) == 0 && length(field_of(b, "validation_data")) == 0 &&
        length(field_of(b, "test_data")) == 0)
        raise_dataset_error("No training, test or validation data provided.");
    // Placed after the check for rows, so that an empty builder is told that its data is missing
    // and not that its features are.
    check_feature_kinds(b, protected_too);
    if (split_path) {
        for (int i = 0; i < 3; ++i) {
            py::object predictions = field_of(b, "prediction_data");
            // Without predictions each split carries None, which differs from an empty series:
            // None says there are no predictions at all.
            d.prediction[i] = predictions.is_none() ? py::object(py::none()) : predictions.attr("iloc")[idx[i]];
        }
        for (int i = 0; i < 3; ++i) {
            // The same positions pick the features, target, predictions and protected values,
            // which keeps the parts of a row together. This relies on the builder holding one
            // target value per feature row, in the same order.
            d.x[i] = feature_data.attr("iloc")[idx[i]];
            d.y[i] = field_of(b, "target_data").attr("iloc")[idx[i]];
            if (protected_too) d.protected_[i] = field_of(b, "protected_data").attr("iloc")[idx[i]];
        }
        // Selecting by an array of positions makes new objects, so the caller holds none of these
        // frames. `build_simple` acts on this mark.
        d.fresh = true;
        check_labels(b, d);
        return d;
    }
    // The four arrays run in parallel over the splits. Their names do not follow one pattern: the
    // third one is test_data for the features but protected_testing_data for the protected
    // attribute.
    const char* xs[3] = {"training_data", "validation_data", "test_data"};
    const char* ys[3] = {"training_target", "validation_target", "test_target"};
    const char* ps[3] = {"training_prediction", "validation_prediction", "test_prediction"};
    const char* prots[3] = {"protected_training_data", "protected_validation_data", "protected_testing_data"};
    // The fields are handed over as they are, without a copy, so `fresh` is not set on this path.
    for (int i = 0; i < 3; ++i) {
        d.x[i] = field_of(b, xs[i]);
        d.y[i] = field_of(b, ys[i]);
        if (protected_too) d.protected_[i] = field_of(b, prots[i]);
        d.prediction[i] = field_of(b, ps[i]);
    }
    check_labels(b, d);
    return d;
}

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

namespace {

// One row describes one setter that stores its argument in a field without checking it. `init`
// turns each row into a method, so a plain new setter needs just a row here and a starting value
// in `reset_fields`.
struct DataSetter {
    const char* method;
    // This is the Python keyword of the argument, so changing it breaks calls that pass it by
    // name. It can differ from the field: add_prediction_training_data takes training_data and
    // fills training_prediction.
    const char* param;
    const char* annotation;  // "str", "List[str]", "DataFrame", "Series"
    const char* field;
    // Null gives a method without documentation text.
    const char* doc;
    // Concerns the annotation alone: with false the method still returns the builder, and calls
    // can be chained after it.
    bool returns_builder_annotation;
};

const std::vector<DataSetter>& data_setters() {
    // Built once, on the first call, and returned by reference from then on.
    static const std::vector<DataSetter> setters = {
        {"add_name", "dataset_name", "str", "name", "Add a name to the dataset.\n\n        Args:\n            dataset_name (str): the name of the dataset\n        ", true},
        {"add_target_name", "target_name", "str", "target_name", "Add the name of the target column.\n\n        Args:\n            target_name (str): the name of the target column\n        ", true},
        {"add_prediction_name", "prediction_name", "str", "prediction_name", "Add the name of the prediction column.\n\n        Args:\n            prediction_name (str): the name of the prediction column\n        ", true},
        {"add_feature_names", "feature_names", "List[str]", "feature_names", "Add the names of the feature columns.\n\n        Args:\n            feature_names (List[str]): the feature column names, in column order\n        ", true},
        {"add_feature_training_data", "training_data", "DataFrame", "training_data", "Add the training features.\n\n        Args:\n            training_data (pd.DataFrame): the features of the training rows\n        ", true},
        {"add_target_training_data", "target_training_data", "Series", "training_target", "Add the training target.\n\n        Args:\n            target_training_data (pd.Series): the target of the training rows\n        ", true},
        {"add_prediction_training_data", "training_data", "Series", "training_prediction", "Add the training predictions.\n\n        Args:\n            training_data (pd.Series): the predictions of the training rows\n        ", true},
        {"add_feature_validation_data", "validation_data", "DataFrame", "validation_data", "Add the validation features.\n\n        Args:\n            validation_data (pd.DataFrame): the features of the validation rows\n        ", true},
        {"add_target_validation_data", "target_validation_data", "Series", "validation_target", nullptr, true},
        {"add_prediction_validation_data", "validation_data", "Series", "validation_prediction", nullptr, true},
        {"add_feature_test_data", "test_data", "DataFrame", "test_data", "Add the testing features.\n\n        Args:\n            test_data (pd.DataFrame): the features of the testing rows\n        ", false},
        {"add_target_test_data", "target_test_data", "Series", "test_target", nullptr, true},
        {"add_prediction_test_data", "test_data", "Series", "test_prediction", nullptr, true},
        {"add_feature_data", "feature_data", "DataFrame", "feature_data", "Add unsplit features.\n\n        Args:\n            feature_data (pd.DataFrame): the features of all rows, split by `build`\n        ", true},
        {"add_target_data", "target_data", "Series", "target_data", "Add the unsplit target.\n\n        Args:\n            target_data (pd.Series): the target of all rows, one per row of the features\n        ", true},
        {"add_prediction_data", "prediction_data", "Series", "prediction_data", "Add unsplit predictions.\n\n        Args:\n            prediction_data (pd.Series): the predictions of all rows, one per row of the features\n        ", true},
    };
    return setters;
}

// The documentation of the entry point most callers start with.
const char* const kDatasetDoc =
    "Make a dataset of one data frame, its rows split at random into training and validation rows.\n\n"
    "        Arguments left out come from the configuration section \"dataset\" (`kirv.config.load_config`).\n\n"
    "        Args:\n"
    KIRV_DATASET_FRAME_ARGS_DOC
    KIRV_DATASET_RECORD_ARGS_DOC
    "\n        Returns:\n"
    "            SimplePandasDataset: the dataset, to pass to `project.snapshots.create`\n\n"
    "        Example:\n"
    "            dataset = kirv.SimpleDatasetBuilder.dataset(frame, label=\"approved\", cat_col=[\"region\"])\n"
    "        ";

// Sets each field to "nothing given yet". The empty values have to suit their readers:
// `collect_split_data` takes the length of the data frames and of `splits`, so these are empty
// objects and not None.
void reset_fields(py::handle self) {
    py::object DataFrame = pd().attr("DataFrame");
    self.attr("feature_data") = DataFrame();
    self.attr("target_data") = empty_int64_series();
    // None marks missing predictions here and below, in contrast to the targets, which start as
    // empty series.
    self.attr("prediction_data") = py::none();
    self.attr("name") = py::str("");
    self.attr("training_data") = DataFrame();
    self.attr("validation_data") = DataFrame();
    self.attr("test_data") = DataFrame();
    self.attr("training_target") = empty_int64_series();
    self.attr("validation_target") = empty_int64_series();
    self.attr("test_target") = empty_int64_series();
    self.attr("training_prediction") = py::none();
    self.attr("validation_prediction") = py::none();
    self.attr("test_prediction") = py::none();
    // Each field gets a new list. The kind setters edit these lists in place, so sharing one
    // between fields or builders would mix their names.
    for (auto* f : {"feature_names", "categorical_features", "continuous_features", "date_features", "id_features"})
        self.attr(f) = py::list();
    self.attr("target_name") = py::str("");
    self.attr("prediction_name") = py::none();
    self.attr("target_categorical") = py::bool_(true);
    self.attr("prediction_categorical") = py::bool_(true);
    // The empty tuple means that no cut was asked for. `random_seed` gets no starting value: it is
    // read only when `splits` has items, and `add_splits` sets the two together.
    self.attr("splits") = py::tuple();
}

// Runs when the module is imported. It fills in the module's names, makes the error type, collects
// the methods of the builder in a dictionary and makes the class from it at the end, so a method
// has to be in the dictionary before that last step.
void init(py::module_& m) {
    py::module_ typing = mod("typing");
    m.attr("OrderedDict") = mod("collections").attr("OrderedDict");
    for (auto* n : {"List", "Optional", "Tuple"}) m.attr(n) = typing.attr(n);
    m.attr("np") = np();
    m.attr("pd") = pd();
    m.attr("is_datetime") = cached_attr("pandas.api.types", "is_datetime64_any_dtype");
    m.attr("Events") = import_from("kirv.db.events", "Events");
    m.attr("handle_event") = import_from("kirv.db.events", "handle_event");
    for (auto* n : {"use_config_for_missing_args", "use_config_section_for_missing_args"})
        m.attr(n) = import_from("kirv.config", n);
    for (auto* n : {"ensure_mutual_exclusion", "guess_cont_cat_col", "split_dataset"})
        m.attr(n) = import_from("kirv.utils", n);
    // Read from the package while it is still binding its names (it binds SimpleDataset first).
    py::object simple_dataset = import_from("kirv.datasets", "SimpleDataset");
    m.attr("SimpleDataset") = simple_dataset;
    m.attr("SimplePandasDataset") = import_from("kirv.datasets.pandas", "SimplePandasDataset");

    py::dict error_ns;
    error_ns["__doc__"] = "Base class for dataset errors";
    py::object error = make_class(kModule, "DatasetError", py::make_tuple(py::handle(PyExc_Exception)), error_ns);
    m.attr("DatasetError") = error;
    // The added reference keeps the type alive after the local object is gone, for
    // `dataset_error_type` to borrow.
    g_dataset_error = error.inc_ref().ptr();

    Annotations t = annotations();
    py::object str_t = t.str_t, bool_t = t.bool_t, int_t = t.int_t, DataFrame = t.frame, Series = t.series;
    py::object ndarray = t.ndarray, list_str = t.list_str, opt_str = t.opt_str, opt_list = t.opt_list;
    py::object opt_frame = t.opt_frame, splits_t = t.splits;
    // The class does not exist yet while its methods are made, so its name is used as a text
    // annotation.
    py::str self_ann(kClass);
    // One tuple serves as the default of several methods, which works because tuples cannot
    // change. `dataset` has a default of its own.
    py::object default_splits = py::make_tuple(0.6, 0.2, 0.2);

    py::dict ns;
    ns["__doc__"] = "A builder for the SimpleDataset class";
    // Covers the instance methods. Static and class methods are put into `ns` directly, because
    // their functions have to be wrapped first.
    auto add = [&](const char* name, std::vector<Param> params, Impl impl, const char* doc = nullptr,
                   py::object returns = py::object()) {
        py::object fn = method(kModule, kClass, name, std::move(params), std::move(impl), doc, std::move(returns));
        ns[name] = fn;
        return fn;
    };

    add("__init__", {p("self")}, [](Args& a) {
        // Goes through the attribute, so a subclass that overrides `reset` has its version used
        // for new builders too. Calling `reset` later brings a used builder back to the same
        // state.
        a[0].attr("reset")();
        return py::object(py::none());
    });
    add("reset", {p("self")}, [](Args& a) {
        reset_fields(a[0]);
        return a[0];
    }, "Reset the builder.\n\n        Returns:\n            SimpleDatasetBuilder: the builder with its data reset\n        ",
        self_ann);

    for (auto& s : data_setters()) {
        std::string ann = s.annotation;
        py::object annotation = ann == "str" ? str_t : ann == "List[str]" ? list_str : ann == "DataFrame" ? DataFrame : Series;
        // The field name is copied into a string that the lambda owns, since the function outlives
        // the loop.
        std::string field = s.field;
        add(s.method, {p("self"), p(s.param).ann(annotation)}, [field](Args& a) {
            // Stores the caller's object itself, not a copy, and returns the builder so that calls
            // can be chained.
            a[0].attr(field.c_str()) = a[1];
            return a[0];
        }, s.doc, s.returns_builder_annotation ? py::object(self_ann) : py::object());
    }

    // Stores shares and seed through `add_splits`. The row cut waits for `build`, so the call can
    // come before or after the data is added.
    add("add_train_test_valid_splits",
        {p("self"), p("train_valid_test_splits").ann(splits_t).def(default_splits), p("random_seed", 2)},
        [](Args& a) { return add_splits(a[0], a[1], a[2]); },
        "Adds test/validation/test splits to the data\n\n        Args:\n"
        "            train_valid_test_splits (Tuple[float, float, float], optional): proportions of training, "
        "validation and testing rows. Defaults to (0.6,0.2,0.2).\n"
        "            random_seed (int, optional): seed of the split. Defaults to 2.\n\n"
        "        Returns:\n            SimpleDatasetBuilder: the builder\n        ",
        self_ann);

    // Together with the next setter this decides both kinds at once, and the later call wins. For
    // the features a, b, c, declaring a continuous makes b and c categorical; declaring b
    // categorical afterwards makes a and c continuous.
    add("add_continuous_features", {p("self"), p("continuous_features").ann(list_str)}, [](Args& a) {
        return set_feature_kind(a[0], a[1], "continuous_features",
                                {"categorical_features", "id_features", "date_features"}, "categorical_features", true);
    }, nullptr, self_ann);
    add("add_categorical_features", {p("self"), p("categorical_features").ann(list_str)}, [](Args& a) {
        return set_feature_kind(a[0], a[1], "categorical_features",
                                {"continuous_features", "id_features", "date_features"}, "continuous_features", false);
    }, nullptr, self_ann);
    // Takes the names out of the other three kinds and rebuilds none of them. The date setter
    // below works the same way.
    add("add_id_features", {p("self"), p("id_features").ann(list_str)}, [](Args& a) {
        return set_feature_kind(a[0], a[1], "id_features",
                                {"continuous_features", "categorical_features", "date_features"}, nullptr, false);
    }, nullptr, self_ann);
    add("add_date_features", {p("self"), p("date_features").ann(list_str)}, [](Args& a) {
        return set_feature_kind(a[0], a[1], "date_features",
                                {"continuous_features", "categorical_features", "id_features"}, nullptr, false);
    }, nullptr, self_ann);

    // One row per parameterless method that sets one of the two flags to a fixed value.
    struct Flag { const char* method; const char* field; bool value; };
    for (auto f : {Flag{"set_categorical_target", "target_categorical", true},
                   Flag{"set_continuous_target", "target_categorical", false},
                   Flag{"set_categorical_prediction", "prediction_categorical", true},
                   Flag{"set_continuous_prediction", "prediction_categorical", false}}) {
        // Copies for the lambda, as `f` ends with each turn of the loop.
        std::string field = f.field;
        bool value = f.value;
        add(f.method, {p("self")}, [field, value](Args& a) {
            a[0].attr(field.c_str()) = py::bool_(value);
            return a[0];
        }, nullptr, self_ann);
    }

    add("build", {p("self")}, [](Args& a) { return build_simple(a[0]); },
        "Build the dataset from the data the builder holds.\n\n        Raises:\n"
        "            DatasetError: when the builder holds no rows\n\n        Returns:\n"
        "            SimpleDataset: a new dataset\n        ",
        simple_dataset);

    // Changes the frame it is given and returns None. The two frame methods pass it a frame of
    // their own; a direct caller sees the columns replaced in the frame passed in.
    ns["smart_convert_dataframe"] = staticmethod(method(
        kModule, kClass, "smart_convert_dataframe",
        {p("df").ann(DataFrame), p("date_features").ann(opt_list), p("convert_date_cols", false).ann(bool_t),
         p("datetime_format", "").ann(str_t), p_kwonly("id_features").def(py::none()).ann(opt_list),
         p_kwonly("cat_features").def(py::none()).ann(opt_list), p_kwonly("cont_features").def(py::none()).ann(opt_list)},
        [](Args& a) {
            // The warning is given after the last column has been converted. If a filter turns it
            // into an exception, the frame has already been changed.
            warn_column_notes(smart_convert(a.named("df"), a.named("date_features"), truthy(a.named("convert_date_cols")),
                                            text_of(a.named("datetime_format")), a.named("id_features"),
                                            a.named("cat_features"), a.named("cont_features")));
            return py::object(py::none());
        }));

    ns["from_dataframe"] = classmethod(method(
        kModule, kClass, "from_dataframe",
        {p("cls"), p("x").ann(DataFrame), p("train_valid_test_splits").ann(splits_t).def(default_splits),
         p("target_feature").def(py::none()).ann(opt_str), p("prediction_feature").def(py::none()).ann(opt_str),
         p("cat_features").def(py::none()).ann(opt_list), p("cont_features").def(py::none()).ann(opt_list),
         p("id_features").def(py::none()).ann(opt_list), p("date_features").def(py::none()).ann(opt_list),
         p("dataset_name").def(py::none()).ann(opt_str), p("convert_date_cols", false), p("datetime_format", "").ann(str_t),
         p("random_seed", 2).ann(int_t)},
        from_dataframe,
        "Creates a SimpleDatasetBuilder from one data frame of features, target and optional predictions.\n\n"
        "        The column types of a copy of the frame are converted; the frame itself is not changed.\n\n"
        "        Raises:\n            DatasetError: when the frame, the target, prediction or categorical columns "
        "are invalid\n        "));

    ns["from_split_dataframes"] = classmethod(method(
        kModule, kClass, "from_split_dataframes",
        {p("cls"), p("training").def(py::none()).ann(opt_frame), p("validation").def(py::none()).ann(opt_frame),
         p("testing").def(py::none()).ann(opt_frame), p("target_feature").def(py::none()).ann(opt_str),
         p("prediction_feature").def(py::none()).ann(opt_str), p("cat_features").def(py::none()).ann(opt_list),
         p("cont_features").def(py::none()).ann(opt_list), p("id_features").def(py::none()).ann(opt_list),
         p("date_features").def(py::none()).ann(opt_list), p("convert_date_cols", false),
         p("datetime_format", "").ann(str_t), p("dataset_name").def(py::none()).ann(opt_str)},
        from_split_dataframes,
        " Creates a SimpleDatasetBuilder with the specified settings\n\n        Args:\n"
        "            training (pd.DataFrame, optional): training rows. Defaults to None.\n"
        "            validation (pd.DataFrame, optional): validation rows. Defaults to None.\n"
        "            testing (pd.DataFrame, optional): testing rows. Defaults to None.\n"
        "            target_feature (str, optional): target column; the last column when None. Defaults to None.\n"
        "            prediction_feature (str, optional): prediction column. Defaults to None.\n"
        "            cat_features (List[str], optional): categorical features. Defaults to None.\n"
        "            cont_features (List[str], optional): continuous features. Defaults to None.\n"
        "            id_features (List[str], optional): id features. Defaults to None.\n"
        "            date_features (List[str], optional): date features. Defaults to None.\n"
        "            convert_date_cols (bool, optional): convert the date features to dates. Defaults to False.\n"
        "            datetime_format (str, optional): format of the dates. Defaults to ''.\n"
        "            dataset_name (str, optional): name of the dataset. Defaults to None.\n\n"
        "        Raises:\n            DatasetError: when the frames are invalid\n        "));

    // The array has to hold the target, and the prediction if one is named, as columns next to the
    // features. All the work after the frame is made is that of `from_dataframe`.
    ns["from_nparray"] = classmethod(method(
        kModule, kClass, "from_nparray",
        {p("cls"), p("x").ann(ndarray), p("feature_names").ann(list_str), p("target_feature").def(py::none()).ann(opt_str),
         p("prediction_feature").def(py::none()).ann(opt_str), p("cat_features").def(py::none()).ann(opt_list),
         p("cont_features").def(py::none()).ann(opt_list), p("id_features").def(py::none()).ann(opt_list),
         p("date_features").def(py::none()).ann(opt_list), p("convert_date_cols", false).ann(bool_t),
         p("datetime_format", "").ann(str_t), p("dataset_name").def(py::none()).ann(opt_str),
         p("train_valid_test_splits").ann(splits_t).def(default_splits), p("random_seed", 2).ann(int_t)},
        [](Args& a) {
            // Checked before the frame is made, so a wrong count of names is reported as a
            // DatasetError and not in pandas' words.
            check_array_columns(a.named("x"), a.named("feature_names"), "provided");
            py::object frame = array_frame(a.named("x"), a.named("feature_names"));
            py::dict kw = forwarded(a, {"train_valid_test_splits", "target_feature", "prediction_feature",
                                        "cat_features", "cont_features", "id_features", "date_features",
                                        "convert_date_cols", "datetime_format", "dataset_name", "random_seed"});
            kw["x"] = frame;
            // The method is reached through a new instance, which for a classmethod is the same as
            // calling it on the class, so an override in a subclass is respected. That instance is
            // dropped, and the builder returned is the one `from_dataframe` makes.
            return a.named("cls")().attr("from_dataframe")(**kw);
        }));

    ns["from_split_nparrays"] = classmethod(method(
        kModule, kClass, "from_split_nparrays",
        {p("cls"), p("training").ann(ndarray), p("validation").ann(ndarray), p("testing").ann(ndarray),
         p("feature_names").ann(list_str), p("target_feature").def(py::none()).ann(opt_str),
         p("prediction_feature").def(py::none()).ann(opt_str), p("cat_features").def(py::none()).ann(opt_list),
         p("cont_features").def(py::none()).ann(opt_list), p("id_features").def(py::none()).ann(opt_list),
         p("date_features").def(py::none()).ann(opt_list), p("convert_date_cols", false).ann(bool_t),
         p("datetime_format", "").ann(str_t), p("dataset_name").def(py::none()).ann(opt_str)},
        [](Args& a) {
            const char* arrays[3] = {"training", "validation", "testing"};
            // The three arrays have no default, and the shape of each is read. A split that is not
            // wanted can be given as an array of zero rows with the full number of columns, which
            // passes this check and adds nothing when the splits are stacked.
            for (auto* n : arrays) check_array_columns(a.named(n), a.named("feature_names"), n);
            py::dict kw = forwarded(a, {"target_feature", "prediction_feature", "cat_features", "cont_features",
                                        "id_features", "date_features", "convert_date_cols", "datetime_format",
                                        "dataset_name"});
            // The same names go to each array, so the frames agree in their columns as
            // `check_split_columns` demands.
            for (auto* n : arrays) kw[n] = array_frame(a.named(n), a.named("feature_names"));
            return a.named("cls")().attr("from_split_dataframes")(**kw);
        }));

    // The default shares are 0.8, 0.2 and 0.0, unlike the 0.6, 0.2, 0.2 of `from_dataframe`, so by
    // default no testing rows are made. The empty section name chooses the plain decorator in
    // `with_config`.
    ns["dataset"] = classmethod(with_config(
        method(kModule, kClass, "dataset",
               {p("cls"), p("features").ann(DataFrame), p("target").def(py::none()).ann(opt_frame),
                p("label").def(py::none()).ann(opt_str), p("prediction").def(py::none()).ann(opt_str),
                p("cat_col").def(py::none()).ann(opt_list), p("cont_col").def(py::none()).ann(opt_list),
                p("id_col").def(py::none()).ann(opt_list), p("date_col").def(py::none()).ann(opt_list),
                p("train_valid_test_splits").ann(splits_t).def(py::make_tuple(0.8, 0.2, 0.0)),
                p("random_seed", 2).ann(int_t), p("convert_date_cols", false).ann(bool_t),
                p("datetime_format", "").ann(str_t), p("name").def(py::none()).ann(opt_str),
                p("register_creation", true).ann(bool_t)},
               dataset_entry, kDatasetDoc, simple_dataset),
        ""));

    // Takes its missing arguments through the decorator that is given a section name. There are no
    // shares or seed among the parameters, since the caller has divided the rows.
    ns["datasets"] = classmethod(with_config(
        method(kModule, kClass, "datasets",
               {p("cls"), p("training_features").def(py::none()).ann(opt_frame),
                p("training_target").def(py::none()).ann(opt_frame), p("validation_features").def(py::none()).ann(opt_frame),
                p("validation_target").def(py::none()).ann(opt_frame), p("testing_features").def(py::none()).ann(opt_frame),
                p("testing_target").def(py::none()).ann(opt_frame), p("label").def(py::none()).ann(opt_str),
                p("prediction").def(py::none()).ann(opt_str), p("cat_col").def(py::none()).ann(opt_list),
                p("cont_col").def(py::none()).ann(opt_list), p("id_col").def(py::none()).ann(opt_list),
                p("date_col").def(py::none()).ann(opt_list), p("convert_date_cols", false), p("datetime_format", ""),
                p("name").def(py::none()).ann(opt_str), p("register_creation", true).ann(bool_t)},
               datasets_entry, nullptr, simple_dataset),
        "dataset"));

    // Made from the finished dictionary; entries put into `ns` after this line would not reach the
    // class.
    py::object cls = make_class(kModule, kClass, py::tuple(), ns);
    m.attr(kClass) = cls;
    // From here on the entry points can run. The added reference keeps the class alive for the
    // borrowing in `dataset_entry` and `datasets_entry`.
    g_builder_class = cls.inc_ref().ptr();
}

}  // namespace

// Ties `init` to the import name, the same text as `kModule`.
KIRV_MODULE("kirv.datasets.builders.simple_dataset_builder", init);

}  // namespace kirv::datasets::builders
