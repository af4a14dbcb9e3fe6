// Lists of names in messages: the names as the interpreter writes them, the names a table lacks,
// the known names closest to a misspelt one, and the name of a value's type; and the names that the
// database can store.
#pragma once

#include <string>

#include "interp/interp.hpp"

namespace kirv::interp {

// The names, each as the interpreter writes it, joined by commas: "'a', 'b'".
std::string quoted_names(py::handle names);

// The names of `given` (an iterable, read once) that `known` does not hold (`name in known`; a set
// answers that at once for a large table), each once, in the order given.
py::list unknown_names(py::handle given, py::handle known);

// The texts of `texts` (a list of texts) closest to the text `word`, best first, at most `n`, as
// difflib finds them at its default cutoff.
py::list closest_texts(py::handle word, py::handle texts, int n);

// The name of the type of `value`: its qualified name ("Outer.Inner"), or with `qualified` false
// its plain name ("Inner"). The two differ only for a class defined inside another or inside a
// function.
std::string type_name(py::handle value, bool qualified = true);

// Refuses with a ValueError a text that is to be recorded in the database but holds a NUL character
// ("\x00"), which PostgreSQL cannot store (SQLite would keep a text no other database takes), so
// that it is refused alike on every database before anything is written. `what` names the text in
// the message ("the snapshot name"). A value that is not a text passes: its own checks judge it.
void check_storable_text(const std::string& what, py::handle value);

// `check_storable_text` for each item of `values` (an iterable of names, read once; None passes).
void check_storable_texts(const std::string& what, py::handle values);

// `str(value)`: a text as it is, a subclass of text as a plain text, any other value as its
// text.
py::object exact_text(py::handle value);

// The values of `values` (a series, an array or an iterable; each a column label, a list of
// labels or missing) as the texts that name those columns in rules and records: each label as
// `exact_text` gives it, a list as the list of its labels' texts, None and NaN as they are.
py::list label_texts(py::handle values);

// A column label as the datasets hold it: a text of a subclass of text (NumPy's `str_`, a member of
// a text enumeration) as the plain text it holds, any other label as it is. Estimators that read a
// table's labels as feature names refuse labels of two types of text, and a record names a label by
// its text alike.
py::object plain_label(py::handle label);

// The labels of `names` (a list or a tuple) each as `plain_label` gives it: a new list when any
// changes, otherwise `names` itself (as it also is when it is neither a list nor a tuple).
py::object plain_labels(py::handle names);

// A text written into a record as a database can store it, so that what is read back names the
// value and two values never share a recorded text: a text as it is, unless it holds a NUL or a
// backslash followed by a backslash or by "x00"; such a text with each backslash doubled and each
// NUL written "\x00". Reading "\\" as a backslash, "\x00" as a NUL and any other backslash as
// itself gives the value back. A value that is not a text is returned as it is.
py::object recorded_text(py::handle value);

// A condition written into a record as a database can store it: a NUL (which only a quoted value
// of a rule can hold) written "\x00", the escape the rules read between their quotes, and nothing
// else changed, so that the recorded rule reads as the rule did. A value that is not a text is
// returned as it is.
py::object recorded_rule(py::handle rule);

}  // namespace kirv::interp
