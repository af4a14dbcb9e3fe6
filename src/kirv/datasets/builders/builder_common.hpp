// What the simple and the bias dataset builders share: their error, lazy look-ups of the modules
// they build on, the joining of a separate target to its features, and the choice of each split's
// rows that both `build` methods make, and the text of the arguments both `dataset` methods take.
#pragma once

#include "interp/interp.hpp"

#include <initializer_list>
#include <string>

// The arguments both builders' `dataset` take, as their docstrings describe them (string literals,
// joined to each builder's own text where it is compiled): the frame and its splits, then the draw
// and the record.
#define KIRV_DATASET_FRAME_ARGS_DOC \
    "            features: the data frame: the feature columns, and the target and prediction columns\n" \
    "                unless `target` holds them\n" \
    "            target: a frame of the target (and prediction) columns, joined to `features` row by row\n" \
    "            label: the name of the target column\n" \
    "            prediction: the name of a column of predictions made elsewhere, if the data has one\n" \
    "            cat_col, cont_col: the categorical and the continuous features; with neither, each column's\n" \
    "                kind is guessed from its values; with one, the columns it leaves out are of the other\n" \
    "                kind, except that a text column is always categorical\n" \
    "            id_col, date_col: id and date columns, kept beside the features and never given to a model\n" \
    "            train_valid_test_splits: the shares of training, validation and testing rows, drawn at\n" \
    "                random (default 0.8, 0.2, 0.0); models are fitted on the training rows and the\n" \
    "                metric scans measure the validation rows\n"
#define KIRV_DATASET_RECORD_ARGS_DOC \
    "            random_seed: the seed of that draw (default 2)\n" \
    "            convert_date_cols, datetime_format: read the date columns from text in this format\n" \
    "            name: the name the dataset is recorded under\n" \
    "            register_creation: record the dataset in the local database (default True)\n"

namespace kirv::datasets::builders {

namespace py = pybind11;

// The `DatasetError` class of `kirv.datasets.builders.simple_dataset_builder`.
py::object dataset_error_type();
[[noreturn]] void raise_dataset_error(const std::string& message);

// `set(h)` and `list(h)` of any iterable, and a list of the given items.
inline py::set set_of(py::handle h) {
    PyObject* s = PySet_New(h.ptr());
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::set>(s);
}
inline py::list list_from(py::handle h) {
    PyObject* l = PySequence_List(h.ptr());
    if (!l) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(l);
}
template <class... T>
py::list list_of(T&&... items) {
    py::list l;
    (l.append(std::forward<T>(items)), ...);
    return l;
}

// A list-of-names argument as the builders read it: one name given as a text stands for the list
// of that name, not for its letters; anything else is returned as it is.
inline py::object names_arg(py::handle names) {
    if (PyUnicode_Check(names.ptr())) return list_of(names);
    return py::reinterpret_borrow<py::object>(names);
}

// Whether a target name leaves the target to the default column: None or the empty text. A column
// named 0 is a name like any other.
inline bool unnamed(py::handle h) { return h.is_none() || (PyUnicode_Check(h.ptr()) && PyUnicode_GET_LENGTH(h.ptr()) == 0); }

// `str(h)` as UTF-8 text.
std::string text_of(py::handle h);

// `name` of module `module`, looked up when first needed (the module may be initialised after us).
py::object lazy_attr(const char* module, const char* name);

// The annotations the builders' signatures share.
struct Annotations {
    py::object str_t, bool_t, int_t, frame, series, ndarray, list_str, opt_str, opt_list, opt_frame, splits;
};
Annotations annotations();

// `convert()` of a column, or the column unchanged when pandas refuses the conversion.
template <class F>
py::object convert_or_keep(py::handle column, F convert) {
    try {
        return convert();
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError) || e.matches(PyExc_OverflowError))
            return py::reinterpret_borrow<py::object>(column);
        throw;
    }
}

// The named arguments of a call, to pass on by keyword.
py::dict forwarded(kirv::interp::Args& a, std::initializer_list<const char*> names);

// The columns of `df` whose names are not in `exclude`, in frame order, sharing their values with
// `df`: a new frame whose columns can be replaced without changing `df`.
py::object without_columns(py::handle df, py::handle exclude);

// What the caller said a column is: a categorical feature (its texts are labels, kept as given), a
// continuous one (texts of numbers are its numbers), a date feature (no rule names it: values of
// several kinds stay as given, for the date conversion), or nothing.
enum class Declared { none, categorical, continuous, date };

// Whether a list-of-names argument holds `name` (`name in names`); None holds no name.
inline bool names_hold(py::handle names, py::handle name) {
    return !names.is_none() && kirv::interp::contains(names, name);
}

// What the caller declared the column `name` by the lists of categorical and continuous features it
// gave (either may be None): categorical, continuous, or nothing.
inline Declared declared_kind(py::handle name, py::handle categorical, py::handle continuous) {
    if (names_hold(categorical, name)) return Declared::categorical;
    if (names_hold(continuous, name)) return Declared::continuous;
    return Declared::none;
}

// The names of the columns whose values `read_column` read otherwise than given, for one warning.
struct ColumnNotes {
    py::list to_numbers;  // texts that are plainly written numbers, read as those numbers
    py::list to_text;     // values of several kinds, read as text
    py::list too_large;   // whole numbers beyond what 64 bits hold, read as text
    py::list classes_too_large;  // the same in a target, its predictions or a protected column
    py::list to_classes;  // predictions of numbers beside a target of texts, written as text
};

// A column as a dataset holds it. Dates, and numbers of NumPy types, as they are; nullable and
// Arrow-backed columns as the plain column of the same values (None where their NA is), so they give
// what the same data in NumPy types gives. A column of objects or text: numbers when it holds
// numbers; texts kept as given when declared categorical, read as numbers when declared continuous
// and they all convert, otherwise read as numbers only when each is the plain way to write its
// number and no two become one (noted in `to_numbers`); values of several kinds (or of kinds a
// condition cannot write) become texts (noted in `to_text`), and two different values written alike
// are refused with `DatasetError` naming the column. Whole numbers that no 64-bit integer type
// holds become texts too (noted in `too_large`, or in `classes_too_large` for a column of classes),
// unless declared continuous: then floats.
py::object read_column(py::handle column, py::handle name, Declared declared, ColumnNotes& notes);
// The columns whose values name classes or groups (a target, its predictions, a protected column)
// while one lives on a thread: `read_column` notes those it reads as texts from whole numbers that no
// 64-bit integer type holds in `classes_too_large`, not in `too_large`, whose advice (`cont_col`)
// fits features only. One made while another lives adds its names to the other's.
class ClassColumns {
public:
    explicit ClassColumns(std::initializer_list<py::handle> names);
    ~ClassColumns();
    ClassColumns(const ClassColumns&) = delete;
    ClassColumns& operator=(const ClassColumns&) = delete;

private:
    py::list names_;
    PyObject* outer_;
};
// An id column as given, unless it holds whole numbers that no 64-bit integer type holds (no text
// beside them): then each value as the text it is written as (noted in `too_large`).
py::object read_identifiers(py::handle column, py::handle name, ColumnNotes& notes);
// What a builder read as another kind of values than it was given (durations, periods or values of
// several kinds read as text, texts read as numbers, ...), so that a refusal can describe a column
// as its caller gave it. While a `GivenReadings` lives on a thread, `read_column` records in it each
// column it reads as another kind: the column's label -> the description of the column as given.
// One made while another lives shares the other's record.
class GivenReadings {
public:
    GivenReadings();
    ~GivenReadings();
    GivenReadings(const GivenReadings&) = delete;
    GivenReadings& operator=(const GivenReadings&) = delete;
    // The record, kept by the builder (`keep`) whose dataset then holds it (`hand_on`).
    py::dict record() const { return record_; }
    void keep(py::handle builder) const;
    static void hand_on(py::handle builder, py::handle dataset);

private:
    py::dict record_;
    PyObject* outer_;
};
// The description of the column `name` as given to the builder that made `dataset` ("durations
// (timedelta64[ns])"), or the empty text when the builder read it as the kind it was given.
std::string given_reading(py::handle dataset, py::handle name);

// A prediction column of numbers (NumPy's or a nullable type's) as text, each number as it is written
// (noted in `to_classes`); any other column as it is.
py::object numbers_as_text(py::handle column, py::handle name, ColumnNotes& notes);
// The text a value is written as where a builder reads a column as texts: texts as they are, flags as
// True and False, whole numbers in decimal (a whole float as the whole number it is), other numbers as
// the interpreter writes them, any other value as its `str`.
py::object written_as_text(py::handle value);
// Warns of the columns read otherwise than given (nothing when there are none).
void warn_column_notes(const ColumnNotes& notes);

// What a column holds as the scans compare it with the same column of another dataset: its kind of
// values (numbers, flags, text, dates, dates with a time zone, durations; values of several kinds,
// or objects, described as the dates, durations, periods or intervals they are when all are one;
// none when it holds no value at all, as objects), whether its numbers are all whole, and its type.
struct ValueReading {
    enum Kind { none, number, flag, text, date, zoned_date, duration, period, interval, other } kind = other;
    // Of objects (`kind` other) that are all dates, durations, periods or intervals: that kind, which
    // describes them; they compare as objects.
    Kind objects = other;
    bool whole = true;
    std::string dtype;
};
ValueReading value_reading(py::handle column);
// "whole numbers (int64)", "text (object)", "dates with a time zone (datetime64[ns, UTC])", ...
std::string describe_reading(const ValueReading& reading);
// Whether values of the two readings compare one with another: of one kind, numbers beside flags (a
// flag counts as 1 or 0), or a column without any value beside any other.
bool readings_compare(const ValueReading& a, const ValueReading& b);
// The column read as a builder reads columns so that it compares with values of `wanted`: texts of
// numbers as those numbers, numbers, flags, durations and values of several kinds as the texts they
// are written as. The column itself when it compares already; a null object when no such reading
// holds (texts that are no numbers, dates beside text, two values written alike, ...).
py::object read_like(py::handle column, py::handle name, const ValueReading& wanted);

// Each of `unknown` described for a refusal: "'purpse' (closest: 'purpose')", "'zz' (no column of a
// similar name)", or, for a name in `roles` (a mapping, or None), "'y' is " and its role.
std::string unknown_names(py::handle unknown, py::handle known, py::handle roles);
// Whether a frame has two columns of one name, and what follows a refusal of it: the repeated names.
bool has_duplicate_columns(py::handle frame);
std::string duplicate_detail(py::handle frame);
// What follows the refusal of a name that is no column: " Not a column: 'yy' (closest: 'y'). " + advice.
std::string not_a_column(py::handle name, py::handle columns, const std::string& advice);

// Refuses with `DatasetError` a frame whose column labels are of a kind that rules and records
// cannot name a column by: a tuple (a label of several parts, as the levels of a MultiIndex give),
// which the frame library reads as a key of several levels, not one label. Any label of one part
// (a text, a number, a date, a duration, a period, ...) names its column by its text. The refusal
// names the labels and how to join their parts.
void refuse_unnameable_labels(py::handle columns);

// Whether a column of values (a series) is guessed categorical: of a kind other than the common
// numeric ones, with fewer than one distinct value per thousand rows, or with at most two distinct
// values (0/1, booleans, two labels). An empty column counts as categorical.
bool guessed_categorical(py::handle column);

// Refuses an array whose column count differs from the number of names; `which` names the array
// in the message ("provided", "training", ...).
void check_array_columns(py::handle array, py::handle feature_names, const std::string& which);
// A frame of the array's rows under the given column names.
py::object array_frame(py::handle array, py::handle feature_names);

// The rows of the split frames given (None for a split left out) stacked in one frame, in the order
// training, validation, testing, and the number of rows of each in `rows`; None when none is given.
py::object stacked_splits(py::object frames[3], long rows[3]);

// Features and a separate target (a frame or a series) side by side, rows paired by position.
// Refuses a target whose row count differs from the features'.
py::object join_target(py::handle features, py::handle target, const char* split);

// Wraps `fn` in the configuration decorator of the dataset entry points when the configuration
// module is part of the build: `use_config_for_missing_args(fn)` when `section` is empty, else
// `use_config_section_for_missing_args(section_name=section)(fn)`.
py::object with_config(py::object fn, const char* section);

// Raises `DATASET_CREATED` with `dataset` on the event bus.
void announce_dataset(py::handle dataset);

// The rows of every split that a builder's `build` hands to its dataset: cut by position from the
// unsplit data when the builder has split proportions and unsplit rows, otherwise its ready-made
// splits. `protected_too` adds the protected values of the bias builder.
struct SplitData {
    py::object x[3], y[3], prediction[3], protected_[3];
    bool fresh = false;  // cut from the unsplit rows: new objects that nothing else holds
};
SplitData collect_split_data(py::handle builder, bool protected_too);

}  // namespace kirv::datasets::builders
