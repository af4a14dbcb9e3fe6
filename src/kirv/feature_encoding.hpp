// Numbers from a table of features for the library's own models and neighbour searches.
//
// Numeric and boolean columns pass as numbers. Text, categorical and other object columns become
// one indicator column per category (the `kMaxCategories` most frequent categories of the rows the
// encoding is fitted on; rarer ones share one further column). A missing or infinite number (the
// estimators refuse infinity) takes the mean of the column's finite values over the fitted rows,
// and a column that had such values there gains an indicator column of them; a missing or unseen
// category sets no indicator. Date and time columns pass as seconds.
//
// The estimators read numbers in single precision: a number column whose values reach beyond 2**100
// over the fitted rows is multiplied by the power of two that brings them within it (exact: order
// and ratios are kept, and standardisation gives the same result), and every number of a later
// table is clipped to +-2**120, beyond every fitted one (feature_matrix.hpp).
//
// A table that is all finite numbers within 2**100 without missing values passes unchanged, so that
// estimators see it (names included) exactly as the caller gave it; the encoding then only fills
// missing values and clips numbers beyond 2**120 of later tables. Any other table becomes a float64
// array.
//
// A fitted encoding is plain interpreter data (a dict of lists, tuples and numbers), so that it
// pickles with the model that holds it.
#pragma once

#include "interp/interp.hpp"

namespace kirv::features {

namespace py = pybind11;

// The most frequent categories of a column that get an indicator column each.
constexpr std::size_t kMaxCategories = 100;

// What the encoding keeps. The models and the neighbour search use the defaults; clustering keeps
// every category and adds no indicator of missing numbers, so that only values place a row.
struct Options {
    bool flag_missing = true;                    // an indicator column of each number column's gaps
    std::size_t max_categories = kMaxCategories;  // categories with a column of their own
};
constexpr Options kClustering{false, static_cast<std::size_t>(-1)};

// The encoding of the table `x` (a data frame or anything `numpy.asarray` makes two-dimensional),
// fitted on its rows.
py::object fit_encoding(py::handle x, const Options& options = {});

// `x` encoded as `encoding` says: the same columns are required (a frame's by name, in any order;
// an array's by count).
py::object apply_encoding(py::handle encoding, py::handle x);

// `x` encoded on its own rows (fit and apply in one).
py::object encode_rows(py::handle x, const Options& options = {});

}  // namespace kirv::features
