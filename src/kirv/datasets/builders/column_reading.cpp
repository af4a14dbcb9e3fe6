// How the builders read a frame's columns into a dataset, and the texts of their refusals about
// unknown names. A column keeps what tells its values apart: numbers written as text become numbers
// only when each text is the plain way to write its number (so "01" and "1" never become one value),
// and a column mixing kinds of values (numbers and text, dates and text, ...) becomes a column of
// text, each value written as it reads, since a rule names a value by its text.
#include "core/value_text.hpp"
#include "interp/missing.hpp"
#include "interp/distinct.hpp"
#include "interp/names.hpp"
#include "interp/numpy_util.hpp"
#include "kirv/datasets/builders/builder_common.hpp"

#include <cmath>
#include <string>

namespace kirv::datasets::builders {

using namespace kirv::interp;

namespace {

py::module_ pd() { return mod("pandas"); }

// A column of a type that marks missing values with the frame library's NA (nullable and
// Arrow-backed columns) as the NumPy-typed column of the same values, so that a dataset holds the
// same data whichever of the two ways a frame gives it: dates and durations as NumPy's (NaT where
// missing), anything else as objects with None where a value is missing, which `to_numeric` then
// reads as a plain column of objects (whole numbers and flags without missing values keep their
// type, numbers with missing values become float64 with NaN). Whole numbers with a missing value
// beyond what a float64 holds exactly stay objects (`exact` false). Other columns are returned as
// they are.
py::object plain_column(py::handle column, bool& exact) {
    exact = true;
    py::object dtype = py::getattr(column, "dtype", py::none());
    if (!marks_missing_with_na(dtype)) return py::reinterpret_borrow<py::object>(column);
    const std::string kind = py::str(dtype.attr("kind"));
    py::object values;
    if (kind == "M" || kind == "m") {
        values = numpy_values(column);
    } else {
        values = column.attr("to_numpy")(py::arg("dtype") = "object", py::arg("na_value") = py::none());
        if ((kind == "i" || kind == "u") && truthy(column.attr("isna")().attr("any")())) {
            constexpr double kExact = 9007199254740992.0;  // 2**53
            py::object big = column.attr("abs")().attr("gt")(py::float_(kExact)).attr("any")();
            exact = !truthy(big);
        }
    }
    return pd().attr("Series")(values, py::arg("index") = column.attr("index"), py::arg("name") = column.attr("name"));
}

py::object to_numeric(py::handle column) {
    return convert_or_keep(column, [&] { return pd().attr("to_numeric")(column); });
}

// The values of a column, one object per row, as a contiguous NumPy array of objects.
py::array row_objects(py::handle column) {
    py::object values = column.attr("to_numpy")(py::arg("dtype") = "object");
    return py::reinterpret_borrow<py::array>(cached_attr("numpy", "ascontiguousarray")(values));
}

// A flag of the interpreter or of NumPy.
bool is_flag(PyObject* o) {
    return PyBool_Check(o) || PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(cached_attr("numpy", "bool_").ptr()));
}

// A real number: the interpreter's, NumPy's, or one registered as a number (a decimal); flags count.
bool is_number(PyObject* o) {
    if (PyLong_Check(o) || PyFloat_Check(o) || is_flag(o)) return true;
    if (PyComplex_Check(o)) return false;
    int r = PyObject_IsInstance(o, cached_attr("numbers", "Number").ptr());
    if (r < 0) throw py::error_already_set();
    if (!r) return false;
    r = PyObject_IsInstance(o, cached_attr("numpy", "complexfloating").ptr());
    if (r < 0) throw py::error_already_set();
    return r == 0;
}

// The kinds of values a column holds (missing values aside).
struct Kinds {
    bool text = false, number = false, other = false;
    bool big_int = false;    // a whole number beyond 2**53, which a float would round
    bool beyond_64 = false;  // a whole number that neither 64-bit integer type holds
};

// How far from zero a whole number reaches: within 2**53 (a float holds it exactly), within what one
// of the 64-bit integer types holds, or beyond both.
enum class Reach { exact_float, int64_bits, beyond_64_bits };

Reach reach_of(PyObject* whole) {
    py::object as_int = py::reinterpret_steal<py::object>(PyNumber_Index(whole));
    if (!as_int) throw py::error_already_set();
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow < 0) return Reach::beyond_64_bits;
    if (overflow > 0) {
        PyLong_AsUnsignedLongLong(as_int.ptr());  // up to 2**64 - 1
        if (!PyErr_Occurred()) return Reach::int64_bits;
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        return Reach::beyond_64_bits;
    }
    return v > (1LL << 53) || v < -(1LL << 53) ? Reach::int64_bits : Reach::exact_float;
}

Kinds kinds_of(const py::array& values) {
    Kinds k;
    auto* items = static_cast<PyObject* const*>(values.data());
    for (py::ssize_t i = 0; i < values.size(); ++i) {
        PyObject* o = items[i];
        if (PyUnicode_Check(o)) {
            k.text = true;
        } else if (is_missing_object(o)) {
            continue;  // a missing value is of no kind
        } else if (is_number(o)) {
            k.number = true;
            const bool whole = (PyLong_Check(o) && !PyBool_Check(o)) ||
                               PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(cached_attr("numpy", "integer").ptr()));
            if (whole && !k.beyond_64) {
                const Reach reach = reach_of(o);
                k.big_int = k.big_int || reach != Reach::exact_float;
                k.beyond_64 = reach == Reach::beyond_64_bits;
            }
        } else {
            k.other = true;
        }
    }
    return k;
}

std::string utf8(PyObject* text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (!data) {
        PyErr_Clear();
        return std::string();
    }
    return std::string(data, static_cast<std::size_t>(size));
}

// Whether each text of `values` is the plain way to write the number `to_numeric` made of it
// ("12", "2.5", "-3", "inf"; not "012", "2.50", "1e3", " 7" or "nan"), and no two texts became one
// number: then reading them as numbers loses nothing.
bool reads_back(const py::array& values, py::handle converted) {
    py::array numbers = py::reinterpret_borrow<py::array>(cached_attr("numpy", "ascontiguousarray")(
        converted.attr("to_numpy")()));
    const char kind = numbers.dtype().kind();
    if ((kind != 'i' && kind != 'u' && kind != 'f') || numbers.itemsize() != 8 || numbers.size() != values.size())
        return false;
    auto* items = static_cast<PyObject* const*>(values.data());
    std::string plain, whole;
    for (py::ssize_t i = 0; i < values.size(); ++i) {
        PyObject* o = items[i];
        if (!PyUnicode_Check(o)) continue;  // a missing value stays missing
        plain.clear();
        whole.clear();
        if (kind == 'i') {
            core::append_int(plain, static_cast<const int64_t*>(numbers.data())[i]);
        } else if (kind == 'u') {
            core::append_uint(plain, static_cast<const uint64_t*>(numbers.data())[i]);
        } else {
            const double v = static_cast<const double*>(numbers.data())[i];
            if (std::isnan(v)) return false;  // a text read as a missing value
            core::append_float(plain, v);
            if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9.0e15) core::append_int(whole, static_cast<int64_t>(v));
        }
        const std::string text = utf8(o);
        if (text != plain && (whole.empty() || text != whole)) return false;
    }
    auto distinct = [](py::handle s) { return interp::nunique(s, true); };
    py::object originals = pd().attr("Series")(values);
    return distinct(originals) == distinct(converted);
}

// The text a value is written as in a column of text: texts as they are, flags as True and False,
// whole numbers in decimal (a whole float as the whole number it is, so 2 and 2.0 read alike),
// other numbers as the interpreter writes them, any other value as its `str`.
py::object text_form(PyObject* o) {
    if (PyUnicode_Check(o)) return py::reinterpret_borrow<py::object>(o);
    std::string out;
    if (is_flag(o)) {
        core::append_bool(out, PyObject_IsTrue(o) == 1);
        return py::str(out);
    }
    if (PyLong_Check(o)) return py::str(py::handle(o));
    if (PyFloat_Check(o) || PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(cached_attr("numpy", "floating").ptr()))) {
        const double v = PyFloat_AsDouble(o);
        if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9.0e15)
            core::append_int(out, static_cast<int64_t>(v));
        else
            core::append_float(out, v);
        return py::str(out);
    }
    if (PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(cached_attr("numpy", "integer").ptr())))
        return py::str(py::handle(o).attr("item")());
    return py::str(py::handle(o));
}

// Whether two values of a column are one value (equal as the interpreter compares them).
bool same_value(PyObject* a, PyObject* b) {
    int r = PyObject_RichCompareBool(a, b, Py_EQ);
    if (r < 0) {
        PyErr_Clear();
        return false;
    }
    return r == 1;
}

// The column as text, one text per value (None where a value is missing). Two different values
// written alike (the number 1 and the text "1") would become one: refused, naming them.
py::object as_texts(py::handle column, const py::array& values, py::handle name) {
    const py::ssize_t n = values.size();
    py::array out = py::reinterpret_borrow<py::array>(cached_attr("numpy", "empty")(n, py::arg("dtype") = "object"));
    auto* items = static_cast<PyObject* const*>(values.data());
    auto* written = static_cast<PyObject**>(out.mutable_data());
    py::dict first;  // text -> the first value written so
    for (py::ssize_t i = 0; i < n; ++i) {
        PyObject* o = items[i];
        py::object text = is_missing_object(o) ? py::object(py::none()) : text_form(o);
        if (!text.is_none()) {
            PyObject* seen = PyDict_GetItemWithError(first.ptr(), text.ptr());
            if (!seen && PyErr_Occurred()) throw py::error_already_set();
            if (!seen) {
                first[text] = py::handle(o);
            } else if (seen != o && !same_value(seen, o)) {
                raise_dataset_error(
                    "The column " + py::repr(name).cast<std::string>() + " mixes kinds of values that are written alike: " +
                    py::repr(py::handle(seen)).cast<std::string>() + " and " + py::repr(py::handle(o)).cast<std::string>() +
                    " both read as " + py::repr(text).cast<std::string>() +
                    ", and a rule names a value by its text, so it could not tell them apart. Make them one value, or "
                    "give them different texts, before making the dataset.");
            }
        }
        Py_XDECREF(written[i]);  // the array starts out holding None
        written[i] = text.release().ptr();
    }
    return pd().attr("Series")(out, py::arg("index") = column.attr("index"), py::arg("name") = column.attr("name"),
                               py::arg("dtype") = "object");
}

// The names of the columns of classes being read on this thread (null when none are).
thread_local PyObject* t_classes = nullptr;

bool is_class_column(py::handle name) {
    if (!t_classes) return false;
    const int found = PySequence_Contains(t_classes, name.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

// A column of whole numbers as float64, each as near as a float comes to it (infinite beyond the
// largest float, NaN where a value is missing): the reading of numbers that no 64-bit integer type
// holds together, named continuous.
py::object as_floats(py::handle column, const py::array& values) {
    const py::ssize_t n = values.size();
    py::array_t<double> out(n);
    double* to = out.mutable_data();
    auto* items = static_cast<PyObject* const*>(values.data());
    for (py::ssize_t i = 0; i < n; ++i) {
        if (is_missing_object(items[i])) {
            to[i] = std::nan("");
            continue;
        }
        to[i] = PyFloat_AsDouble(items[i]);  // the nearest float of a whole number of any size
        if (to[i] == -1.0 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
            PyErr_Clear();  // beyond the largest float: infinite, of its sign
            const int negative = PyObject_RichCompareBool(items[i], py::int_(0).ptr(), Py_LT);
            if (negative < 0) throw py::error_already_set();
            to[i] = negative ? -HUGE_VAL : HUGE_VAL;
        }
    }
    return pd().attr("Series")(out, py::arg("index") = column.attr("index"), py::arg("name") = column.attr("name"));
}

// The column as `read_column` reads it.
py::object read_as(py::handle given, py::handle name, Declared declared, ColumnNotes& notes) {
    py::object is_datetime = cached_attr("pandas.api.types", "is_datetime64_any_dtype");
    py::object is_numeric = cached_attr("pandas.api.types", "is_numeric_dtype");
    if (truthy(is_datetime(given))) return py::reinterpret_borrow<py::object>(given);  // dates are not numbers
    const bool na_typed = marks_missing_with_na(py::getattr(given, "dtype", py::none()));
    const bool numeric_type = truthy(is_numeric(given));
    if (numeric_type && !na_typed) return py::reinterpret_borrow<py::object>(given);  // NumPy numbers and flags
    bool exact = true;
    py::object column = plain_column(given, exact);
    if (truthy(is_datetime(column))) return column;
    // Durations named continuous count in seconds where they are measured; kept as durations.
    if (declared == Declared::continuous && truthy(cached_attr("pandas.api.types", "is_timedelta64_dtype")(column)))
        return column;
    if (numeric_type) return exact ? to_numeric(column) : column;  // nullable and Arrow-backed numbers and flags

    // Text, objects, categories and the frame library's other types: read by the values they hold.
    py::array values = row_objects(column);
    const Kinds k = kinds_of(values);
    if (!k.text && !k.number && !k.other) {
        // No value: nothing to read as numbers. Categories without a value are held as such a
        // column of objects, as a text column without a value is: their NumPy values would be of
        // the categories' type (numbers, for categories made of missing numbers), which no other
        // dataset's column of dates, numbers or text need share.
        if (!py::isinstance(column.attr("dtype"), cached_attr("pandas", "CategoricalDtype"))) return column;
        return pd().attr("Series")(values, py::arg("index") = column.attr("index"), py::arg("name") = column.attr("name"),
                                   py::arg("dtype") = "object");
    }
    if (k.number && !k.text && !k.other) {
        py::object converted = to_numeric(column);
        const std::string kind = py::str(converted.attr("dtype").attr("kind")).cast<std::string>();
        if (kind == "i" || kind == "u") return converted;
        // Whole numbers that no 64-bit integer type holds (beyond 2**64, below -2**63, or both signs
        // beyond what int64 holds), which the frame library cannot give a type of numbers: the
        // numbers the caller says they are when named continuous (floats, as far as they hold them),
        // otherwise each as the text it is written as, exactly.
        if (k.beyond_64 || kind == "O") {
            if (declared == Declared::continuous) return kind == "f" ? converted : as_floats(column, values);
            py::object texts = as_texts(column, values, name);
            (is_class_column(name) ? notes.classes_too_large : notes.too_large).append(name);
            return texts;
        }
        // Whole numbers beyond 2**53 read as floats (beside fractions or missing values) would be
        // rounded: they stay exact, as objects.
        if (k.big_int && kind == "f") return column;
        return converted;
    }
    if (k.text && !k.number && !k.other) {
        if (declared == Declared::categorical) return column;  // category labels as given
        py::object converted = to_numeric(column);
        if (converted.is(column)) return column;
        if (declared == Declared::continuous) return converted;  // the numbers the caller says they are
        if (!reads_back(values, converted)) return column;
        notes.to_numbers.append(name);
        return converted;
    }
    // Several kinds of values, or values that a condition cannot write (dates as objects, ...).
    if (declared == Declared::date) return column;
    py::object texts = as_texts(column, values, name);
    notes.to_text.append(name);
    return texts;
}

// The record of the `GivenReadings` living on this thread (null when none does).
thread_local PyObject* t_given = nullptr;

// Records in the living `GivenReadings` the column `name` as given when `read` holds another kind of
// values than `given`, and takes a record of it away otherwise: the last reading of a column is the
// one its dataset holds (a target is read once to learn its kind, then again).
void note_given(py::handle name, py::handle given, py::handle read) {
    if (!t_given) return;
    bool changed = false;
    ValueReading was;
    if (!read.is(given)) {
        was = value_reading(given);
        changed = was.kind != value_reading(read).kind;
    }
    if (changed) {
        if (PyDict_SetItem(t_given, name.ptr(), py::str(describe_reading(was)).ptr()) != 0)
            throw py::error_already_set();
    } else if (PyDict_DelItem(t_given, name.ptr()) != 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
    }
}

const char* kGivenReadings = "_given_readings";

}  // namespace

py::object read_column(py::handle given, py::handle name, Declared declared, ColumnNotes& notes) {
    py::object read = read_as(given, name, declared, notes);
    note_given(name, given, read);
    return read;
}

py::object read_identifiers(py::handle given, py::handle name, ColumnNotes& notes) {
    py::object column = py::reinterpret_borrow<py::object>(given);
    if (py::str(py::getattr(column, "dtype", py::none())).cast<std::string>() != "object") return column;
    py::array values = row_objects(column);
    const Kinds k = kinds_of(values);
    if (!k.beyond_64 || k.text || k.other) return column;
    py::object texts = as_texts(column, values, name);
    notes.too_large.append(name);
    note_given(name, column, texts);
    return texts;
}

ClassColumns::ClassColumns(std::initializer_list<py::handle> names) : outer_(t_classes) {
    if (outer_) names_ = py::reinterpret_steal<py::list>(PySequence_List(outer_));  // a copy: the outer's stay
    if (!names_) throw py::error_already_set();
    for (auto name : names)
        if (name && !name.is_none()) names_.append(name);
    t_classes = names_.ptr();
}

ClassColumns::~ClassColumns() { t_classes = outer_; }

GivenReadings::GivenReadings() : outer_(t_given) {
    if (outer_) record_ = py::reinterpret_borrow<py::dict>(outer_);
    t_given = record_.ptr();
}

GivenReadings::~GivenReadings() { t_given = outer_; }

void GivenReadings::keep(py::handle builder) const { py::setattr(builder, kGivenReadings, record_); }

void GivenReadings::hand_on(py::handle builder, py::handle dataset) {
    py::object record = py::getattr(builder, kGivenReadings, py::none());
    if (!PyDict_Check(record.ptr()) || py::len(record) == 0) return;
    py::setattr(dataset, kGivenReadings, py::dict(record));
}

std::string given_reading(py::handle dataset, py::handle name) {
    py::object record = py::getattr(dataset, kGivenReadings, py::none());
    if (!PyDict_Check(record.ptr())) return std::string();
    PyObject* found = PyDict_GetItemWithError(record.ptr(), name.ptr());
    if (!found) {
        if (PyErr_Occurred()) PyErr_Clear();  // a label that does not hash names no recorded column
        return std::string();
    }
    return py::str(found).cast<std::string>();
}

py::object written_as_text(py::handle value) { return text_form(value.ptr()); }

py::object numbers_as_text(py::handle given, py::handle name, ColumnNotes& notes) {
    py::object dtype = py::getattr(given, "dtype", py::none());
    const std::string kind = dtype.is_none() ? std::string() : py::str(dtype.attr("kind")).cast<std::string>();
    if (kind != "i" && kind != "u" && kind != "f") return py::reinterpret_borrow<py::object>(given);
    bool exact = true;
    py::object column = plain_column(given, exact);
    py::object texts = as_texts(column, row_objects(column), name);
    notes.to_classes.append(name);
    return texts;
}

void warn_column_notes(const ColumnNotes& notes) {
    if (notes.to_numbers.size() > 0) {
        std::string message = "Columns of numbers written as text are read as numbers: " + quoted_names(notes.to_numbers) +
                              ". Name a column among the categorical features (cat_col) to keep its texts as given.";
        if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 2) < 0) throw py::error_already_set();
    }
    if (notes.to_text.size() > 0) {
        std::string message = "Columns holding values of several kinds are read as text, each value as it is written "
                              "(the number 2 as \"2\"): " + quoted_names(notes.to_text) + ".";
        if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 2) < 0) throw py::error_already_set();
    }
    if (notes.too_large.size() > 0) {
        std::string message = "Columns of whole numbers beyond what 64 bits hold are read as text, each number as it "
                              "is written: " + quoted_names(notes.too_large) + ". Name such a column among the "
                              "continuous features (cont_col) to read it as numbers with fractions (float64), as "
                              "precisely as those hold them.";
        if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 2) < 0) throw py::error_already_set();
    }
    if (notes.classes_too_large.size() > 0) {
        std::string message = "Targets, predictions and protected columns of whole numbers beyond what 64 bits hold "
                              "are read as text, each number as it is written: " +
                              quoted_names(notes.classes_too_large) +
                              ". They name their classes and groups by those texts; outcome labels and groups of the "
                              "bias parameters given as the numbers are read the same way.";
        if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 2) < 0) throw py::error_already_set();
    }
    if (notes.to_classes.size() > 0) {
        std::string message = "Predictions given as numbers beside a target of texts are read as text, each number as "
                              "it is written (the number 1 as \"1\"), so that both name the classes alike: " +
                              quoted_names(notes.to_classes) + ".";
        if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 2) < 0) throw py::error_already_set();
    }
}

namespace {

// The one kind of the values of objects (missing values aside) that are dates, durations, periods or
// intervals: dates with a time zone when every date has one; values of several kinds otherwise.
ValueReading::Kind objects_kind(const py::array& values) {
    PyObject* datetime = cached_attr("datetime", "datetime").ptr();
    PyObject* date = cached_attr("datetime", "date").ptr();
    PyObject* timedelta = cached_attr("datetime", "timedelta").ptr();
    PyObject* period = cached_attr("pandas", "Period").ptr();
    PyObject* interval = cached_attr("pandas", "Interval").ptr();
    auto is = [](PyObject* o, PyObject* type) {
        const int r = PyObject_IsInstance(o, type);
        if (r < 0) throw py::error_already_set();
        return r == 1;
    };
    ValueReading::Kind kind = ValueReading::none;
    auto* items = static_cast<PyObject* const*>(values.data());
    for (py::ssize_t i = 0; i < values.size(); ++i) {
        PyObject* o = items[i];
        if (is_missing_object(o)) continue;
        ValueReading::Kind k = ValueReading::other;
        if (is(o, datetime)) {
            k = py::handle(o).attr("tzinfo").is_none() ? ValueReading::date : ValueReading::zoned_date;
        } else if (is(o, date)) {
            k = ValueReading::date;
        } else if (is(o, timedelta)) {
            k = ValueReading::duration;
        } else if (is(o, period)) {
            k = ValueReading::period;
        } else if (is(o, interval)) {
            k = ValueReading::interval;
        }
        if (k == ValueReading::other || (kind != ValueReading::none && k != kind)) return ValueReading::other;
        kind = k;
    }
    return kind == ValueReading::none ? ValueReading::other : kind;
}

}  // namespace

ValueReading value_reading(py::handle column) {
    ValueReading r;
    py::object dtype = column.attr("dtype");
    r.dtype = py::str(dtype).cast<std::string>();
    const std::string kind = py::str(py::getattr(dtype, "kind", py::str("O"))).cast<std::string>();
    if (kind == "b") {
        r.kind = ValueReading::flag;
    } else if (kind == "i" || kind == "u") {
        r.kind = ValueReading::number;
    } else if (kind == "f") {
        r.kind = ValueReading::number;
        py::object np = mod("numpy");
        py::object values = column.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = np.attr("nan"));
        py::object finite = values[np.attr("isfinite")(values)];
        r.whole = truthy(np.attr("equal")(finite, np.attr("floor")(finite)).attr("all")());
    } else if (kind == "M") {
        r.kind = py::getattr(dtype, "tz", py::none()).is_none() ? ValueReading::date : ValueReading::zoned_date;
    } else if (kind == "m") {
        r.kind = ValueReading::duration;
    } else {
        // Objects, categories, texts: by the values they hold.
        py::array values = row_objects(column);
        const Kinds k = kinds_of(values);
        if (k.text && !k.number && !k.other) {
            r.kind = ValueReading::text;
        } else if (k.number && !k.text && !k.other) {
            r.kind = ValueReading::number;
            auto* items = static_cast<PyObject* const*>(values.data());
            for (py::ssize_t i = 0; i < values.size() && r.whole; ++i) {
                PyObject* o = items[i];
                if (is_missing_object(o) || PyLong_Check(o) || is_flag(o)) continue;
                const double v = PyFloat_AsDouble(o);
                if (v == -1.0 && PyErr_Occurred()) {
                    PyErr_Clear();
                    r.whole = false;
                } else if (std::isfinite(v) && v != std::floor(v)) {
                    r.whole = false;
                }
            }
        } else if (!k.text && !k.number && !k.other) {
            r.kind = ValueReading::none;
        } else if (!k.text && !k.number) {
            r.kind = ValueReading::other;
            r.objects = objects_kind(values);
        } else {
            r.kind = ValueReading::other;
        }
    }
    return r;
}

std::string describe_reading(const ValueReading& r) {
    const char* what = "values of several kinds";
    switch (r.kind == ValueReading::other ? r.objects : r.kind) {
        case ValueReading::none: what = "no value"; break;
        case ValueReading::number: what = r.whole ? "whole numbers" : "numbers with fractions"; break;
        case ValueReading::flag: what = "flags"; break;
        case ValueReading::text: what = "text"; break;
        case ValueReading::date: what = "dates"; break;
        case ValueReading::zoned_date: what = "dates with a time zone"; break;
        case ValueReading::duration: what = "durations"; break;
        case ValueReading::period: what = "periods"; break;
        case ValueReading::interval: what = "intervals"; break;
        case ValueReading::other: break;
    }
    return std::string(what) + " (" + r.dtype + ")";
}

bool readings_compare(const ValueReading& a, const ValueReading& b) {
    if (a.kind == ValueReading::none || b.kind == ValueReading::none) return true;  // no value to set apart
    auto numeric = [](const ValueReading& r) { return r.kind == ValueReading::number || r.kind == ValueReading::flag; };
    if (numeric(a) || numeric(b)) return numeric(a) && numeric(b);  // flags count as 1 and 0
    return a.kind == b.kind;
}

py::object read_like(py::handle given, py::handle name, const ValueReading& wanted) {
    const ValueReading held = value_reading(given);
    if (readings_compare(held, wanted)) return py::reinterpret_borrow<py::object>(given);
    ColumnNotes notes;
    py::object read;
    if (wanted.kind == ValueReading::number || wanted.kind == ValueReading::flag) {
        if (held.kind != ValueReading::text) return py::object();
        // Texts of numbers, read as the numbers they write (as a column named continuous is read).
        read = read_column(given, name, Declared::continuous, notes);
    } else if (wanted.kind == ValueReading::text) {
        if (held.kind == ValueReading::date || held.kind == ValueReading::zoned_date) return py::object();
        // Numbers, flags, durations and values of several kinds, each as the text it is written as
        // (as a column holding several kinds of values is read).
        bool exact = true;
        py::object column = plain_column(given, exact);
        try {
            read = as_texts(column, row_objects(column), name);
        } catch (py::error_already_set& e) {
            if (!e.matches(dataset_error_type())) throw;
            return py::object();  // two values written alike: no one reading
        }
    } else {
        return py::object();
    }
    return readings_compare(value_reading(read), wanted) ? read : py::object();
}

void refuse_unnameable_labels(py::handle columns) {
    py::list refused;
    for (auto label : columns)
        if (PyTuple_Check(label.ptr())) refused.append(label);
    if (refused.size() == 0) return;
    std::string kinds;
    for (auto label : refused) {
        const std::string kind = type_name(label, false);
        if (kinds.find("'" + kind + "'") == std::string::npos) kinds += (kinds.empty() ? "'" : ", '") + kind + "'";
    }
    raise_dataset_error("Column labels of a kind that no rule or record can name a column by: " +
                        quoted_names(refused) + " (of the type " + kinds +
                        "), labels of several parts such as the levels of a MultiIndex give. Give every column a "
                        "label of one part first (a text, a number, a date, ...), such as "
                        "frame.columns = [\" \".join(map(str, label)) for label in frame.columns].");
}

bool has_duplicate_columns(py::handle frame) {
    py::object columns = frame.attr("columns");
    return truthy(columns.attr("has_duplicates"));
}

std::string duplicate_detail(py::handle frame) {
    py::object columns = frame.attr("columns");
    py::object repeated = interp::unique(columns[interp::duplicated(columns)]);
    return " Names given to more than one column: " + quoted_names(repeated) + ". Every column needs a name of its own.";
}

std::string not_a_column(py::handle name, py::handle columns, const std::string& advice) {
    return " Not a column: " + unknown_names(list_of(name), columns, py::none()) + ". " + advice;
}

std::string unknown_names(py::handle unknown, py::handle known, py::handle roles) {
    py::list texts;
    py::dict by_text;
    for (auto label : known) {
        py::str text(label);
        if (!by_text.contains(text)) {
            by_text[text] = label;
            texts.append(text);
        }
    }
    std::string out;
    for (auto name : unknown) {
        if (!out.empty()) out += "; ";
        out += py::repr(name).cast<std::string>();
        if (!roles.is_none() && PySequence_Contains(roles.ptr(), name.ptr()) == 1) {
            out += " is " + py::str(roles[name]).cast<std::string>();
            continue;
        }
        if (PyErr_Occurred()) PyErr_Clear();  // an unhashable name is simply not one of the roles
        py::list matches = closest_texts(py::str(name), texts, 3);
        if (matches.size() == 0) {
            out += " (no column of a similar name)";
            continue;
        }
        py::list labels;
        for (auto m : matches) labels.append(by_text[m]);
        out += " (closest: " + quoted_names(labels) + ")";
    }
    return out;
}

}  // namespace kirv::datasets::builders
