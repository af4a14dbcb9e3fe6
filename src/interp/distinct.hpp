// Distinct values of a column, texts compared whole.
//
// The frame library numbers a column made of texts alone (no missing value among them) with a table
// keyed on C strings, which ends each text at its first NUL: "a", "a\0b" and "a\0" become one value
// in its `factorize`, `unique`, `nunique`, categorical types, group-bys and duplicate tests, while
// its `value_counts`, `isin` and comparisons keep them apart. Every numbering of a column's values
// in this library goes through the functions here: they answer as the frame library does and, for
// a column of texts holding a NUL, number the texts by the interpreter's equality instead.
#pragma once

#include "interp/interp.hpp"

namespace kirv::interp {

// The values of `values` (a NumPy array, a series, an index, an extension array, a list) as a
// one-dimensional NumPy array of objects when they are texts only and one of them holds a NUL: the
// case the frame library's text table merges. None otherwise (any missing value or other object
// among them, another dtype, a NumPy array of another kind, an empty column).
py::object texts_with_nul(py::handle values);

// Whether any column of the frame `frame` (or the series) is a column of texts holding a NUL.
bool holds_nul_texts(py::handle frame);

// `pandas.factorize(values, sort=sort, use_na_sentinel=use_na_sentinel)`: the codes (a NumPy
// array of intp) and the distinct values, of the types the frame library gives.
py::tuple factorize(py::handle values, bool sort = false, bool use_na_sentinel = true);

// `pandas.unique(values)` (a series' own `unique()` gives the same): the distinct values in order of
// first appearance, of the type the frame library gives.
py::object unique(py::handle values);

// `Series.nunique(dropna=dropna)` of the values.
long long nunique(py::handle values, bool dropna = true);

// `values.duplicated()` of a one-dimensional column (an index, a series, an array): a NumPy array of
// flags, true for each value seen in an earlier row.
py::object duplicated(py::handle values);

// `values` itself, or, when it is a plain list or tuple of values one of which is a text ending in a NUL,
// a NumPy array of its own objects: NumPy would make fixed-width texts of it, which drop the NULs that
// end a text ("a\0" and "a" become one value there). For functions that take a sample as any sequence.
py::object texts_kept(py::handle values);

// `value` as NumPy should compare it with the values of an array (`==`, `equal`, `isin`): a text or
// bytes value ending in a NUL becomes a 0-d array of objects holding it, which NumPy compares by the
// interpreter's equality (as a plain scalar NumPy makes a fixed-width text of it, which drops the NULs
// that end it: "a\0" would equal "a"); a list or tuple holding one becomes an array of its objects
// (`texts_kept`). Anything else is returned as it is. The frame library's own comparisons need none of this.
py::object comparable(py::handle value);

// `frame` (a data frame or a series) with each column of texts holding a NUL replaced by the codes of
// its texts (`factorize`); `frame` itself when there is none. For the frame library's row tests that
// number the values of several columns at once (`duplicated`, `drop_duplicates`, `groupby` on keys
// whose own values are not read back).
py::object texts_as_codes(py::handle frame);

}  // namespace kirv::interp
