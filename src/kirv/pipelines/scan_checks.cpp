// The argument checks the scans and their pipelines share (see scan_checks.hpp).
#include "kirv/pipelines/scan_checks.hpp"

#include <climits>
#include <cmath>
#include <string>

#include "interp/counts.hpp"
#include "interp/names.hpp"

namespace kirv::checks {

using namespace kirv::interp;

namespace {

// The str form is used for plain numbers in messages and for comparing labels; repr_text keeps the
// quotes, so the text '7' and the number 7 look different in an error.
std::string text(py::handle h) { return py::str(h).cast<std::string>(); }
std::string repr_text(py::handle h) { return py::repr(h).cast<std::string>(); }

// The item `i` of a sequence, with the interpreter's errors.
py::object item(py::handle sequence, Py_ssize_t i) {
    // PySequence_GetItem returns a new reference, hence the steal below; borrowing it would leak
    // one reference per item.
    PyObject* r = PySequence_GetItem(sequence.ptr(), i);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Numbers and switches
// ---------------------------------------------------------------------------------------------

bool is_nan(py::handle value) {
    // Covers Python floats and their subclasses, NumPy's float64 among them, without a
    // Python-level comparison. Other types go through the comparison below.
    if (PyFloat_Check(value.ptr())) return std::isnan(PyFloat_AS_DOUBLE(value.ptr()));
    // No identity shortcut: NaN is the one value unequal to itself (NumPy scalars included).
    PyObject* same = PyObject_RichCompare(value.ptr(), value.ptr(), Py_EQ);
    if (!same) throw py::error_already_set();
    // The comparison may return something other than a Python bool, such as a NumPy boolean, so
    // its truth value is taken; an object unequal to itself counts as NaN.
    return !truthy(py::reinterpret_steal<py::object>(same));
}

void check_flag(const char* method, const char* name, py::handle value, bool none_allowed) {
    // Tests the type, not equality with True or False, so the integers 1 and 0 don't pass.
    if (PyBool_Check(value.ptr()) || (none_allowed && value.is_none())) return;
    // NumPy's boolean is not a subclass of Python's bool, so the test above misses it.
    if (py::isinstance(value, cached_attr("numpy", "bool_"))) return;
    raise(PyExc_TypeError, std::string(method) + ": " + name + " must be True or False" +
                               (none_allowed ? " (or None)" : "") + ", not " + repr_text(value) + " (" +
                               type_name(value, false) + "), which would be read by its truth value");
}

void refuse_both_ignored(py::handle ignore_lower, py::handle ignore_upper, const char* message) {
    // None tests false and so counts as not ignored: True with None passes, True with True is
    // refused.
    if (truthy(ignore_lower) && truthy(ignore_upper)) raise(PyExc_ValueError, message);
}

// ---------------------------------------------------------------------------------------------
// Threshold intervals
// ---------------------------------------------------------------------------------------------

py::object checked_interval(py::handle name, py::object interval) {
    // A null handle, not None, stands for the default interval; a name that is None would be
    // quoted as a name.
    std::string whose = name ? "of " + repr_text(name) : std::string("by default");
    // Texts and bytes are sequences too, so without the exclusion a two-letter text such as 'ab'
    // would pass the length test as a pair.
    const bool sequence = PySequence_Check(interval.ptr()) && !PyUnicode_Check(interval.ptr()) &&
                          !PyBytes_Check(interval.ptr()) && !PyDict_Check(interval.ptr());
    // The -1 of a value that is no sequence fails the test for 2 below. PySequence_Size also
    // returns -1 on failure, so the next line uses `sequence` to tell the two apart and passes on
    // the size call's own error.
    const Py_ssize_t n = sequence ? PySequence_Size(interval.ptr()) : -1;
    if (sequence && n < 0) throw py::error_already_set();
    if (n != 2)
        raise(PyExc_ValueError, "The threshold interval " + whose + " must be a pair (lower, upper), got " + repr_text(interval));
    py::object bounds[2];
    for (Py_ssize_t i = 0; i < 2; ++i) {
        bounds[i] = item(interval, i);
        // Real admits integers, floats and NumPy's real scalars, and it comes before the NaN test
        // so that a text bound gets the TypeError. Infinite bounds pass, so (-inf, 0.8) is a valid
        // interval that leaves the lower side open.
        if (!py::isinstance(bounds[i], cached_attr("numbers", "Real")))
            raise(PyExc_TypeError, "The threshold interval " + whose + " must hold two numbers, got " + repr_text(interval));
        // NaN has to be caught here: any order comparison with it is false, so (NaN, 0.8) would
        // slip through the lower-above-upper test after the loop.
        if (!is_nan(bounds[i])) continue;
        raise(PyExc_ValueError, "The threshold interval " + whose + " has a NaN bound: " + text(interval) +
                                    "; give the lower and the upper threshold as numbers");
    }
    // Equal bounds are accepted: (0.8, 0.8) passes, (1.2, 0.8) is refused.
    if (compare(bounds[0], bounds[1], Py_GT))
        raise(PyExc_ValueError, "The lower threshold cannot be greater than the upper threshold: the threshold interval " +
                                    whose + " is " + text(interval));
    // The caller's own object goes back, not a copy or a tuple made from the bounds, so a list
    // stays a list and later changes to it are not checked again.
    return interval;
}

void check_thresholds(py::handle interval, py::handle lookup) {
    // The null handle makes an error say that the interval applies by default. The default is
    // checked before the lookup, so it is reported first when both are wrong.
    checked_interval(py::handle(), py::reinterpret_borrow<py::object>(interval));
    // A null handle and None both mean that there are no intervals by name.
    if (!lookup || lookup.is_none()) return;
    if (!py::isinstance(lookup, cached_attr("collections.abc", "Mapping")))
        raise(PyExc_TypeError, "threshold_lookup must be a dictionary from names to (lower, upper) pairs, not " +
                                   type_name(lookup, false));
    // Each entry is a (name, interval) pair; the first bad interval raises and ends the loop, and
    // its name appears in the message.
    for (auto entry : py::reinterpret_borrow<py::object>(lookup).attr("items")()) checked_interval(item(entry, 0), item(entry, 1));
}

void check_threshold_table(const char* method, const char* kind, py::handle thresholds) {
    // Here None ends the check, as there is no default interval to look at, unlike in
    // check_thresholds.
    if (thresholds.is_none()) return;
    if (!py::isinstance(thresholds, cached_attr("collections.abc", "Mapping")))
        raise(PyExc_TypeError, std::string(method) + ": thresholds must be a dictionary from " + kind +
                                   " names to (lower, upper) pairs, not " + type_name(thresholds, false));
    // Every interval is checked before the scan starts, as its pipeline checks it when it is made.
    for (auto entry : py::reinterpret_borrow<py::object>(thresholds).attr("items")())
        checked_interval(item(entry, 0), item(entry, 1));
}

// ---------------------------------------------------------------------------------------------
// Rows and groups
// ---------------------------------------------------------------------------------------------

py::object checked_segment_size(py::handle size, const char* name, bool whole_rows) {
    if (size.is_none()) return py::none();
    const std::string lead = std::string("`") + name + "` must be " + (whole_rows ? "a whole number of rows" : "a number of rows");
    // Python's bool is an integer and therefore a Real, so True would pass as a size of 1 if flags
    // were not tested first.
    if (is_flag(size) || !py::isinstance(size, cached_attr("numbers", "Real")))
        raise(PyExc_TypeError, lead + ", not " + Py_TYPE(size.ptr())->tp_name);
    // Tested before the whole-number part: the remainder of NaN by 1 is NaN, so it would otherwise
    // be refused there as a TypeError about whole rows.
    if (is_nan(size)) raise(PyExc_ValueError, std::string("`") + name + "` is NaN: it must be a number of rows");
    if (whole_rows) {
        // Integers, and floats of a whole value (10.0, as the derived sizes are held): the
        // remainder of a division by 1 is 0 for those only (NaN for an infinite one).
        PyObject* whole = PyNumber_Index(size.ptr());
        if (whole) {
            // The converted integer merely proves that the size is whole; it is released, and the
            // size is returned in the type it came in.
            Py_DECREF(whole);
        } else {
            // A TypeError means that the value has no integer form, which sends it to the
            // remainder test. Any other error comes from the object itself and is passed on.
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            // The pending error must be cleared before the next Python call, which must not run
            // with an exception set.
            PyErr_Clear();
            PyObject* rest = PyNumber_Remainder(size.ptr(), py::int_(1).ptr());
            if (!rest) throw py::error_already_set();
            // 10.0 leaves 0.0 and passes; 10.5 leaves 0.5 and is refused. Without `whole_rows`
            // this block is skipped and 10.5 is accepted.
            if (!compare(py::reinterpret_steal<py::object>(rest), py::int_(0), Py_EQ))
                raise(PyExc_TypeError, lead + ", not " + repr_text(size) + " (" + type_name(size, false) + ")");
        }
    }
    // Every size at or below 0 sets no minimum: it goes on unchanged.
    return py::reinterpret_borrow<py::object>(size);
}

void refuse_segment_size_above_rows(const char* method, const char* name, py::handle size, py::handle rows,
                                    const char* rows_text) {
    // A size equal to the rows is allowed, since the segment of all rows reaches it: with 100
    // rows, 100 passes and 101 is refused.
    if (size.is_none() || !compare(size, rows, Py_GT)) return;
    raise(PyExc_ValueError, std::string(method) + ": " + name + " is " + repr_text(size) + ", more than the " + text(rows) +
                                " " + rows_text + " the scan divides into segments, so no segment can be found; give " +
                                "a size of at most " + text(rows) + ", or leave " + name +
                                " out (None) for the default, 2% of the rows");
}

void require_bias_params(const char* method, py::handle snapshot, const char* lead) {
    py::object given = snapshot.attr("bias_params");
    // Tests the truth value, so an empty container is refused just like None.
    if (truthy(given)) return;
    // The protected column the dataset names, where it names one, to fill in the example.
    py::object dataset = py::getattr(snapshot, "dataset", py::none());
    // Both lookups fall back to None, so a snapshot without a dataset, or a dataset without the
    // attribute, still gets the message about bias parameters and not an AttributeError.
    py::object column = dataset.is_none() ? py::none() : py::getattr(dataset, "protected_name", py::none());
    // The repr puts the quotes in, so a column named sex appears in the example as protected='sex'
    // and can be copied as code; without a name the example shows an ellipsis.
    const std::string protected_ = column.is_none() ? std::string("...") : repr_text(column);
    // With a lead the message opens with that text and a full stop, then the method; without one
    // it opens with the method.
    std::string what = lead ? std::string(lead) + ". " + method + ": " : std::string(method) + ": ";
    what += "the snapshot has no bias parameters (bias_params is " + repr_text(given) +
            "), so there are no privileged and unprivileged groups to compare nor outcomes to count. Give them when "
            "creating the snapshot: "
            "project.snapshots.create(name=..., dataset=..., model=..., bias_params=kirv.biasparams.BiasParams("
            "protected=" + protected_ + ", privileged=[...], unprivileged=[...], positive_outcome_label=..., "
            "negative_outcome_label=...)), the same ones the dataset was built with "
            "(kirv.BiasDatasetBuilder.dataset(frame, label=..., bias_params=...)): a snapshot does not take them "
            "from its dataset";
    raise(PyExc_ValueError, what);
}

void check_encoders(py::handle encoders) {
    if (encoders.is_none()) return;
    if (!py::isinstance(encoders, cached_attr("collections.abc", "Mapping")))
        raise(PyExc_TypeError, std::string("`encoders` must be a dictionary from feature names to label encoders, not ") +
                                   Py_TYPE(encoders.ptr())->tp_name);
    // Tests that the attribute exists, without calling it, and stops at the first entry that lacks
    // it. The keys are not checked against any feature names.
    for (auto entry : py::reinterpret_borrow<py::object>(encoders.attr("items"))())
        if (!py::hasattr(item(entry, 1), "inverse_transform"))
            raise(PyExc_TypeError, "`encoders` entry " + repr_text(item(entry, 0)) +
                                       " is no label encoder: it has no inverse_transform");
}

void check_group_count(py::handle groups, const char* method) {
    if (groups.is_none()) return;
    const std::string what = std::string(method ? std::string(method) + ": " : "") +
                             "nr_groups must be a number of clusters of at least 1";
    // PyNumber_Index would turn True into 1, so a flag skips the call and lands in the TypeError
    // below. A float has no integer form, so even 3.0 is refused, unlike a segment size of 3.0.
    PyObject* whole = is_flag(groups) ? nullptr : PyNumber_Index(groups.ptr());
    if (!whole) {
        // For a flag no call was made and no error is pending, hence the test with PyErr_Occurred
        // first. Errors other than TypeError, raised by the object's own conversion, are passed
        // on.
        if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        raise(PyExc_TypeError, what + " (a whole number), got " + repr_text(groups) + " (" + type_name(groups, false) + ")");
    }
    // Takes ownership of the new reference, so it is released even when the next line raises.
    py::object held = py::reinterpret_steal<py::object>(whole);
    if (compare(held, py::int_(1), Py_LT)) raise(PyExc_ValueError, what + ", got " + repr_text(groups));
}

void check_leakage_threshold(const char* method, py::handle threshold) {
    const std::string lead = std::string(method) + ": leakage_threshold ";
    // As with segment sizes, flags go first because True is a Real and would otherwise be read as
    // 1.
    if (is_flag(threshold) || !py::isinstance(threshold, cached_attr("numbers", "Real")))
        raise(PyExc_TypeError, lead + "must be a number (the absolute association above which a feature leaks), not " +
                                   type_name(threshold, false));
    // NaN compares false with both limits, so the two range tests below would let it through.
    if (is_nan(threshold))
        raise(PyExc_ValueError, lead + "is NaN; no association could be compared with it: give the absolute association "
                                       "above which a feature leaks, for example 0.9");
    const char* range = "; give the absolute association above which a feature leaks, at least 0 and below 1, "
                        "for example 0.9";
    // The lower limit belongs to the range: 0 passes, -0.1 is refused.
    if (compare(threshold, py::int_(0), Py_LT))
        raise(PyExc_ValueError, lead + "is " + repr_text(threshold) + ", below 0, but a feature leaks by the absolute value of "
                                       "its association, which is never negative" + range);
    // The upper limit does not belong to the range: 0.99 passes, 1 is refused.
    if (compare(threshold, py::int_(1), Py_GE))
        raise(PyExc_ValueError, lead + "is " + repr_text(threshold) + ", but no absolute association exceeds 1, so no feature "
                                       "could ever be reported" + range);
}

// ---------------------------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------------------------

std::string quoted_with_closest(py::handle unknown, py::handle known) {
    // Spelling suggestions are sought among text labels alone. `known` is walked here and again
    // for each unknown name, so it must be a collection that can be iterated repeatedly, not a
    // generator.
    py::list texts;
    for (auto k : known)
        if (PyUnicode_Check(k.ptr())) texts.append(k);
    std::string out;
    for (auto name : unknown) {
        if (!out.empty()) out += ", ";
        out += repr_text(name);
        // A label written in the other type: the text '7' for the column labelled by the number 7.
        bool retyped = false;
        for (auto k : known) {
            // A match needs a different type and the same str form: '7' matches the number 7,
            // whereas '7.0' does not. Such a match is exact, so it takes precedence over a
            // spelling suggestion.
            if (Py_TYPE(k.ptr()) == Py_TYPE(name.ptr()) || text(k) != text(name)) continue;
            out += " (given as " + type_name(name, false) + "; the label is the " + type_name(k, false) + " " + repr_text(k) + ")";
            retyped = true;
            break;
        }
        // A name already explained gets no second hint, and one that is not a text has no spelling
        // to compare.
        if (retyped || !PyUnicode_Check(name.ptr())) continue;
        py::list matches = closest_texts(name, texts, 1);
        // One match at most was asked for; when nothing is close the name stands in the list
        // without a hint.
        if (!matches.empty()) out += " (did you mean " + repr_text(matches[0]) + "?)";
    }
    return out;
}

py::object name_list(const char* method, const char* param, py::handle names, const char* kind, bool text_only) {
    if (names.is_none()) return py::none();
    // Comes before the test for iterables because a text is iterable itself: 'age' would otherwise
    // be read as the names 'a', 'g' and 'e'.
    if (PyUnicode_Check(names.ptr())) {
        py::list one;
        one.append(names);
        return std::move(one);
    }
    const std::string lead = std::string(method) + ": " + param + " must ";
    if (PyBytes_Check(names.ptr()) || !py::isinstance(names, cached_attr("collections.abc", "Iterable")))
        raise(PyExc_TypeError, lead + "be a list of " + kind + " names, not " + type_name(names, false));
    // A list or tuple goes on as given; another iterable is read once, into a list.
    py::object out = PyList_Check(names.ptr()) || PyTuple_Check(names.ptr()) ? py::reinterpret_borrow<py::object>(names)
                                                                               : py::object(builtin("list")(names));
    // Runs on `out`, not on `names`: a generator has been used up by the copy into a list, and a
    // second walk over it would find nothing to check.
    if (text_only)
        for (auto name : out)
            if (!PyUnicode_Check(name.ptr()))
                raise(PyExc_TypeError, lead + "hold " + kind + " names (texts), not " + repr_text(name) + " (" +
                                           type_name(name, false) + ")");
    return out;
}

std::string unknown_features_text(py::handle unknown, py::handle common) {
    // Built first because both messages end with it: the one for an empty list and the one that
    // quotes the unknown names.
    const std::string choose = "the features both datasets hold are " + quoted_names(common) +
                               ". Give features among them, or leave features out (None) to scan every one of them.";
    if (py::len(unknown) == 0) return "features is empty: " + choose;
    return "features names no feature that both datasets hold: " + quoted_with_closest(unknown, common) + "; " + choose;
}

}  // namespace kirv::checks
