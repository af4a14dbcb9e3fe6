// Lists of names in messages: the names as the interpreter writes them, the names a table lacks,
// the known names closest to a misspelt one, and the name of a value's type.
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

}  // namespace kirv::interp
