// What the simple and the bias data-frame datasets share: the bounded memo of their prediction
// caches and segment queries, the content checksums, and the pieces of filtering and prediction
// caching that do not depend on the protected attribute.
#pragma once

#include "interp/interp.hpp"

#include <functional>
#include <string>
#include <vector>

namespace kirv::datasets::pandas_support {

namespace py = pybind11;

// Refuses a series (`what`: "target", "prediction", "protected attribute") whose length differs from
// its split's features: the frame library would pad or drop rows by label. None on either side passes.
void check_split_length(const char* split, py::handle x, py::handle series, const char* what);

// A least-recently-used memo of results, keyed by an owner object (by identity) and hashable
// arguments. It keeps its owners and results alive until their entries are dropped.
class Memo {
public:
    explicit Memo(size_t capacity);
    // The result remembered for (owner, args), marked most recently used; a null handle on a miss.
    py::object get(py::handle owner, py::tuple args);
    // Remembers a result; the least recently used entry goes when the memo is full. Arguments that
    // cannot be hashed are not remembered.
    void put(py::handle owner, py::tuple args, py::object result);
    // Drops every entry of `owner`.
    void forget(py::handle owner);

private:
    py::object key(py::handle owner, py::tuple args);
    size_t capacity_;
    py::object entries_;  // OrderedDict: (id(owner), *args) -> (owner, result)
};

// One stored part of a dataset and the key of its checksum entry.
struct ChecksumPart {
    const char* key;
    py::object data;
    bool is_series;
};

// Records the parts whose content makes the dataset's checksums: its `_checksum`, the lowercase
// hexadecimal content hash of every part, and its `_overall_checksum`, their sum modulo 2**128,
// computed by `ensure_checksums` when first read. When `skip_hashing` is true, no part is hashed:
// the parts whose key is in `zero_keys` get "0" and the others no entry.
void fill_checksums(py::handle dataset, const std::vector<ChecksumPart>& parts, bool skip_hashing,
                    const std::vector<std::string>& zero_keys);
// Computes the recorded checksums (once): `_checksum` filled in place, `_overall_checksum` set
// ("" and an empty `_checksum` when no part was recorded).
void ensure_checksums(py::handle dataset);
// The dataset's `_checksum` dictionary as it stands, filled or not (the object its history holds).
py::object checksum_dict(py::handle dataset);

// Whether a filter of `segment` applies to the split whose member is `split_member`.
bool filters_split(py::handle segment, py::handle split_member);

// The rows of `data` where the boolean series `mask` holds, the mask read by position.
py::object select_rows(py::handle data, py::handle mask);

// `get_cache_query` of a prediction cache, memoised per (cache, condition) in `memo`: the rows of
// its `_cache` under the mask that the dataset's validation condition cache (`_eval_cache`) holds
// for the condition, when that mask covers exactly those rows; otherwise `evaluate(frame)`.
using RowsOf = std::function<py::object(py::handle frame, py::handle condition)>;
py::object cache_query(Memo& memo, py::handle cache, py::handle condition, const RowsOf& evaluate);
// The column named by the cache's `label_field` of its rows for `condition` (all rows for "").
py::object cache_column(Memo& memo, py::handle cache, py::handle condition, const char* label_field,
                        const RowsOf& evaluate);
// Replaces the cached rows (renumbered) and labels; answers of the earlier rows are forgotten.
void store_cache(Memo& memo, py::handle cache, py::handle df, const std::vector<const char*>& label_fields,
                 const std::vector<py::object>& labels);
// Links the dataset's validation condition cache; answers made without it are forgotten.
void link_eval_cache(Memo& memo, py::handle cache, py::handle eval_cache);

// A new list of the names of `names` (None stays None): datasets hold their own kind lists.
py::object own_list(py::handle names);

// `name|condition`, the name of a filtered dataset.
py::object filtered_name(py::handle name, py::handle condition);

// Whether a condition is the empty text, which selects every row.
bool is_empty_condition(py::handle condition);

// True when the two arrays are equal element by element (NaN equals nothing).
bool all_equal(py::handle a, py::handle b);

// The answer of a consistency check (`RowPairs` of the dataset core): an iterator of (row label, row)
// pairs over the offending `rows`, shown as the columns `columns`. The column `record` names each row:
// `naming(rows)` makes it for the rows read only; without `naming`, `rows` holds it already.
using RowNaming = std::function<py::object(py::handle rows)>;
py::object row_pairs(py::handle rows, py::handle columns, const char* record, RowNaming naming);
// The positions of the rows of `frame` that the boolean series `mask` selects, read as `frame[mask]`
// reads it (a missing value selects nothing); None when it selects every row.
py::object selected_positions(py::handle frame, py::handle mask);
// The positions of the rows where the value of the series `lt` is greater than that of `gt` (two
// columns of one frame): a missing value on either side never compares greater, so only the rows
// holding both values are compared (a column without any value is compared on no row).
py::object greater_positions(py::handle lt, py::handle gt);
// The same answer over the rows of `table` at `positions` (row positions in order, or None for every
// row), taken from it only when read; the table is never written. When `numbered`, the column
// `record` is each row's position in `table`.
py::object row_pairs_at(py::handle table, py::handle positions, py::handle columns, const char* record,
                        RowNaming naming, bool numbered = false);

// While one is alive in a thread, the data-frame datasets made there take the frames and series
// they are given as their own, relabelling their rows without copying them: the builders, whose
// frames are made for the dataset alone, hold one while they build. Datasets made without one copy
// what they are given.
class OwnedFrames {
public:
    OwnedFrames() { ++depth(); }
    ~OwnedFrames() { --depth(); }
    OwnedFrames(const OwnedFrames&) = delete;
    OwnedFrames& operator=(const OwnedFrames&) = delete;
    static bool active() { return depth() > 0; }

private:
    static int& depth() {
        thread_local int d = 0;
        return d;
    }
};

// A split's rows numbered 0, 1, ...: a copy, or the object itself relabelled under `OwnedFrames`.
py::object reset_rows(py::handle rows);

// The frame `name` of a data-frame dataset that is made of its splits when first read and kept:
// "_all_features", "_all_target", "_all_prediction" (all rows stacked), "_all_data" (all rows of the
// features, the target and the predictions side by side), "_all_training", "_all_validation",
// "_all_testing" (one split's).
py::object joined_frame(py::handle dataset, const char* name);

// `frame.convert_dtypes()` (of a frame or a series), without the array library's warning of an invalid cast that the frame
// library's whole-number test gives for infinite values (which it then keeps as floats).
py::object converted_frame(py::handle frame);

// A column as `convert_dtypes` would read it, as far as its histogram can tell: a column of
// objects that are not all texts is converted (numbers and truth values become numeric columns);
// every other column is returned as it is (numbers are binned natively, texts counted by value).
py::object histogram_column(py::handle column);

// The feature frame of one split of a dataset ("features_training", "features_validation",
// "features_testing") for reading only: a data-frame dataset whose split holds its features alone,
// in order, gives its own frame without the copy that the attribute makes; any other dataset gives
// the attribute. The caller must not change what it gets.
py::object split_features_read_only(py::handle dataset, const char* attribute);

// The same frame for code of the user's own (a model, a metric, an event handler): a shallow copy of
// the dataset's own frame, so that adding, dropping or replacing a column there leaves the dataset as
// it was, without copying the values.
py::object split_features_lent(py::handle dataset, const char* attribute);

// The values of one column of all the rows of a data-frame dataset (a feature, the target or the
// predictions), made of its splits alone; a null object when no column or more than one holds
// the name.
py::object all_rows_column(py::handle dataset, py::handle name);

// The histogram of a column of a data-frame dataset as its `histogram` gives it, its column read
// alone when it can be (`all_rows_column`).
py::object dataset_histogram(py::handle dataset, py::handle feature_name, py::handle bins);

// The histogram of one column of a data-frame dataset's frame of all rows, as the dataset's
// `histogram` gives it ([labels, counts]); `ValueError` when the frame has no such column or `bins`
// is not a positive count.
py::object frame_histogram(py::handle frame, py::handle feature_name, py::handle bins);

}  // namespace kirv::datasets::pandas_support
