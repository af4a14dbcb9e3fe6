// Values compared and listed across kinds: missing markers (None, NaN, NA, NaT) count as one value,
// and lists of values are sorted in one total order, whatever kinds they mix.
#pragma once

#include "interp/interp.hpp"

namespace kirv::datasets::value_order {

namespace py = pybind11;

// Whether `v` marks a missing value: None, the frame library's NA and NaT, or a value unequal to
// itself (a NaN of any kind).
bool is_missing(py::handle v);

// `values` as a new list in the library's total order: real numbers by value, then text by
// character codes, then values of other kinds grouped by type (by value where they compare, by
// their representation where they do not), then missing markers in their given order. A list of
// one kind comes out as `sorted` gives it.
py::list sorted_total(py::handle values);

// The distinct values of `first` that `second` lacks, in the total order. All missing markers count
// as one value: the result holds the first marker of `first` when `second` has none.
py::list difference(py::handle first, py::handle second);

// A collection of values answering membership as a set does; values that cannot be hashed are
// looked for by equality.
class ValueSet {
public:
    ValueSet() = default;
    explicit ValueSet(py::handle values) { add_all(values); }
    void add(py::handle v);
    void add_all(py::handle values);
    bool contains(py::handle v) const;

private:
    py::set hashed_;
    py::list unhashed_;
};

}  // namespace kirv::datasets::value_order
