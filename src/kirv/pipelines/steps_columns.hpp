// What the protected-group statistics, leakage and profiler steps share: the split they read, its
// columns read one by one as floats (numbers as they are, other values by code where that is
// sound), the rows of each segment, and the rows of their settings in the store's `thresholds`.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "interp/numpy_util.hpp"
#include "kirv/pipelines/steps_common.hpp"

namespace kirv::steps {

namespace py = pybind11;

// The missing value of the float columns and of undefined measures.
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// How a column whose values are not numbers may still be read as numbers.
enum class Codes {
    None,       // it may not: the column is left untested
    TwoValued,  // at most two distinct values, read as 0 and 1 in sorted order (an indicator)
    Any,        // any number of distinct values, read as 0, 1, 2, ... in sorted order (categories)
};

// One column as doubles, NaN for a missing value. Numbers, flags and nullable numbers are read as
// they are, dates and durations as the seconds they count (interp::times_as_seconds); complex
// numbers are not numbers here. `ok` is false when the column cannot be read under the rule given.
struct FloatColumn {
    py::array_t<double> values;  // one-dimensional and contiguous when `ok`
    bool ok = false;
    bool missing = false;     // some value is NaN
    bool non_finite = false;  // some value is NaN or infinite
    const double* data() const { return values.data(); }
    std::size_t size() const { return ok ? static_cast<std::size_t>(values.size()) : 0; }
};
FloatColumn float_column(py::handle values, Codes codes);
// The outcomes of a target of two classes for the measures: a target of values that are not
// numbers whose every value is the positive or the negative outcome label (`positive`, `negative`)
// reads 1 for the positive outcome and 0 for the negative one (a missing value NaN), as the same
// target coded 0/1 reads; any other target is read as `float_column(values, codes)` reads it.
FloatColumn outcome_column(py::handle values, py::handle positive, py::handle negative, Codes codes);
// The outcome labels of the bias parameters in a store chain (`positive_outcome_label`,
// `negative_outcome_label`), or two null handles when the chain holds none.
std::pair<py::object, py::object> outcome_labels(py::handle store);
// Several columns, column k read as `float_column(values[k], codes[k])` reads it; the columns of
// plain NumPy numbers are converted (and searched for missing values) natively, side by side.
std::vector<FloatColumn> float_columns(const std::vector<py::object>& values, const std::vector<Codes>& codes);

// The rows a step reads: the training split when the dataset has training rows, otherwise the
// validation split. `features` is the split's feature frame, whose column i is the i-th name of
// `names` (the dataset's `feature_names`).
struct Split {
    bool training = true;
    py::object features;
    py::object names;
    std::size_t rows = 0;
    std::size_t width = 0;
    // The column `training_name` (training split) or `validation_name` of the dataset, as an array
    // (`to_numpy()`), which must hold one value per row of the split.
    py::array values(py::handle dataset, const char* training_name, const char* validation_name) const;
};
Split chosen_split(py::handle dataset);

// Column i of the split's features (a series of the frame, or a column of a two-dimensional array).
py::object feature_column(const Split& split, std::size_t i);

// A segment of `segment_masks`: its label, its mask as stored and the positions of its rows.
struct SegmentRows {
    py::object label;
    py::object mask;
    std::vector<std::int64_t> positions;
};
// Every segment of the mapping, in its order; each mask must be a boolean mask over `rows` rows.
std::vector<SegmentRows> segment_rows(py::handle segment_masks, std::size_t rows);

// The rows of float columns a segment selects, copied once into one block: column c of the block
// is contiguous. `column(c)` is an array of it for a measure, which may change it at no cost to the
// columns. A segment of every row, in order, reads the columns themselves instead of a copy.
class Block {
public:
    Block(const std::vector<const FloatColumn*>& columns, const std::vector<std::int64_t>& positions);
    std::size_t size() const { return m_; }
    const double* data(std::size_t c) const { return data_[c]; }
    py::array column(std::size_t c) const;

private:
    py::array_t<double> block_;
    std::vector<const double*> data_;
    bool borrowed_ = false;  // data_ points into the columns: `column` hands out copies
    std::size_t m_ = 0;
};

// A pair of columns of a block as two arrays of the rows where both values are finite: a missing
// or infinite value takes its row out of the association measured on the pair (views of the block
// when every value there is finite). `complete` is the number of rows kept. `may_miss` is false
// when no column of the block holds a value that is not finite (FloatColumn::non_finite).
struct Pair {
    py::array first, second;
    std::size_t complete = 0;
};
Pair complete_pair(const Block& block, std::size_t first, std::size_t second, bool may_miss);

// `numpy.corrcoef(x, y)[0][1]` of block column `firsts[k]` with block column `second` over the
// rows where both are finite, computed natively as `corrcoef` computes it (NaN for a column
// without spread), into `r[firsts[k]]`, and the number of rows kept into `complete[firsts[k]]`
// (`r` and `complete` have room for every block column). Fewer than two rows have no association:
// the caller checks `complete`. The columns are measured side by side, without the interpreter.
void complete_pearsons(const Block& block, const std::vector<std::size_t>& firsts, std::size_t second, bool may_miss,
                       std::vector<double>& r, std::vector<std::size_t>& complete);

// Logs once, at WARNING, that the association of `feature` with `other` ("the target", ...) could
// not be measured in the segments `segments` (too few rows with finite values of both, or a column
// without spread there): their rows of the step's table are marked "untested", and nothing was
// decided for them.
void warn_unmeasured(py::handle log, const char* step, const char* association, py::handle feature,
                     const char* other, const py::list& segments);

// A NumPy array holding a copy of `n` doubles.
py::array_t<double> float_array(const double* data, std::size_t n);

// Appends the step's settings to the store's `thresholds` list (made empty first when no store
// of the chain holds one), one row (step name, parameter name, value) each, in order.
void record_thresholds(py::handle store, const char* step, py::handle self, std::initializer_list<const char*> names);

// `a > b`, `a >= b`, `a < b` as the interpreter compares (errors propagate).
bool py_gt(py::handle a, py::handle b);
bool py_ge(py::handle a, py::handle b);
bool py_lt(py::handle a, py::handle b);

// NumPy's divide and invalid-value warnings off around a computation: an undefined association is NaN.
using interp::quietly;

// A list of texts (column names).
py::list names(std::initializer_list<const char*> items);

// The bias table of the store's `segment_bias_metrics` (segment label -> bias-metric difference):
// one row per segment, labelled by it, in the mapping's order, with the columns "equal_opp_diff"
// and "segment". No segments give the same two columns without rows.
py::object bias_metrics_table(py::handle metrics);

// A leak found by a leakage step, built with `builder` (an IssueBuilder): the issue `issue` of
// `feature` in `segment`, threshold (0.0, `threshold`) and the measure with its value; the issue is
// counted on `aggregate` and added to the pipeline.
void report_leak(py::handle pipeline, py::handle aggregate, py::handle builder, py::handle issue, py::handle feature,
                 py::handle segment, py::handle threshold, py::handle measure, py::handle value);

// Logs once, at WARNING, that a column cannot be read as numbers and is left untested.
void warn_untested(py::handle log, const char* step, py::handle feature);

}  // namespace kirv::steps
