// The split, float columns and segment rows of the statistics, leakage and profiler steps (see
// steps_columns.hpp).
#include "kirv/pipelines/steps_columns.hpp"
#include "interp/distinct.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "core/correlation.hpp"
#include "core/parallel.hpp"
#include "core/segment_stats.hpp"
#include "kirv/datasets/pandas/dataset_support.hpp"
#include "kirv/numeric_column.hpp"
#include "interp/frame_util.hpp"
#include "interp/numpy_util.hpp"
#include "interp/time_values.hpp"

namespace kirv::steps {

namespace py = pybind11;
using namespace kirv::interp;
namespace ss = kirv::core::segment_stats;

namespace {

std::string text(py::handle h) { return py::str(h).cast<std::string>(); }

bool is_series(py::handle x) { return py::isinstance(x, cached_attr("pandas", "Series")); }

// The values become a float64 array before they are checked, and ok is set only once they prove
// one-dimensional. Missing values are searched for only after a non-finite value is found, because
// NaN is itself non-finite: missing therefore implies non_finite, and a column of finite numbers
// costs one scan.
void fill(FloatColumn& out, py::handle doubles) {
    F64 d = as_f64(doubles);
    if (d.ndim() != 1) raise(PyExc_ValueError, "A column must have one dimension, got shape " + text(d.attr("shape")));
    out.values = d;
    out.ok = true;
    out.non_finite = ss::any_non_finite(out.data(), out.size());
    out.missing = out.non_finite && ss::any_missing(out.data(), out.size());
}

// The values as doubles through the frame library (nullable types: NaN for a missing value); false
// when they are not numbers.
bool as_numbers(FloatColumn& out, const py::object& series) {
    // A ValueError or TypeError means that the values are not numbers and becomes false, which
    // lets float_column go on to codes. Other Python errors are passed on, so a real failure is
    // not mistaken for a text column.
    try {
        fill(out, series.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = cached_attr("numpy", "nan")));
        return true;
    } catch (py::error_already_set& e) {
        if (!is_error(e, PyExc_ValueError) && !is_error(e, PyExc_TypeError)) throw;
        return false;
    }
}

// The codes of the distinct values in sorted order (in order of appearance when the values cannot
// be sorted together); -1 for a missing value.
std::pair<py::array, std::size_t> sorted_codes(const py::object& series) {
    // For "b", "a", "b" the sorted codes are 1, 0, 1, while codes by appearance are 0, 1, 0. Only
    // the sorted ones are independent of the row order, so the second form is used just when
    // sorting raises a TypeError.
    py::tuple f;
    try {
        f = interp::factorize(series, true);
    } catch (py::error_already_set& e) {
        if (!is_error(e, PyExc_TypeError)) throw;
        f = interp::factorize(series, false);
    }
    return {py::reinterpret_borrow<py::array>(f[0]), py::len(f[1])};
}

}  // namespace

// The readings are tried from the most exact to the loosest: times, number types, conversion to
// float64, and last the codes of distinct values, if the caller allows them. A column that none of
// them can read comes back with ok false rather than as an error, so callers must test ok before
// they use the values.
FloatColumn float_column(py::handle values, Codes codes) {
    FloatColumn out;
    py::object series = is_series(values) ? py::reinterpret_borrow<py::object>(values)
                                          : cached_attr("pandas", "Series")(as_array(values), py::arg("copy") = false);
    // Times are asked about before the kind: a NumPy date or duration has none of the number kinds
    // below and would otherwise go on to the general conversion.
    if (holds_times(series)) {
        // Dates and durations as the seconds they count.
        fill(out, times_as_seconds(series));
        return out;
    }
    const std::string kind = text(series.attr("dtype").attr("kind"));
    const bool numbers = kind == "b" || kind == "i" || kind == "u" || kind == "f";
    // Complex numbers skip the conversion to float64, since NumPy would drop their imaginary part
    // and values that differ could become equal. They can still be coded as distinct values.
    const bool never_numbers = kind == "c";
    if (numbers) {
        // A column of a NumPy type holds no NA: its own buffer, viewed or cast, without the frame
        // library's copy and missing-value pass.
        if (py::isinstance(series.attr("dtype"), cached_attr("numpy", "dtype")))
            fill(out, series.attr("to_numpy")());
        else
            fill(out, series.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = cached_attr("numpy", "nan")));
        return out;
    }
    // What arrives here is mostly of object, text or category type. Texts that spell numbers, such
    // as "12", convert and are used as 12.0, so they do not reach the codes.
    if (!never_numbers && as_numbers(out, series)) return out;
    if (codes == Codes::None) return out;
    auto [code_array, distinct] = sorted_codes(series);
    // With Codes::TwoValued, "no", "yes", "no" becomes 0, 1, 0, but a third distinct value leaves
    // the column unread.
    if (codes == Codes::TwoValued && distinct > 2) return out;
    auto c = code_array.cast<py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>>();
    out.values = py::array_t<double>(c.size());
    double* v = out.values.mutable_data();
    // The code -1 must turn into NaN here; kept as a number it would pass for one more distinct
    // value below the first.
    for (py::ssize_t i = 0; i < c.size(); ++i) v[i] = c.data()[i] < 0 ? kNaN : static_cast<double>(c.data()[i]);
    out.ok = true;
    out.missing = out.non_finite = ss::any_missing(out.data(), out.size());  // codes are finite
    return out;
}

// Reads a target so that the positive outcome is 1 and the negative 0, whatever their sorted
// order. With "approved" as the positive label and "denied" as the negative, sorted codes would
// give approved 0 and denied 1, which would turn the sign of an association around. Numeric
// targets keep their own values, and the labels are not consulted for them.
FloatColumn outcome_column(py::handle values, py::handle positive, py::handle negative, Codes codes) {
    FloatColumn read = float_column(values, Codes::None);
    if (read.ok) return read;  // numbers, as they are
    // Both tests are needed: outcome_labels returns null handles when it has no labels, and a null
    // handle is not None, so is_none alone would let it through to the comparisons below.
    if (!positive || !negative || positive.is_none() || negative.is_none()) return float_column(values, codes);
    py::object series = is_series(values) ? py::reinterpret_borrow<py::object>(values)
                                          : cached_attr("pandas", "Series")(as_array(values), py::arg("copy") = false);
    // The distinct values (a few), each told to be the positive or the negative outcome once.
    py::tuple f = interp::factorize(series, false);
    py::list distinct(f[1]);
    std::vector<double> outcome(distinct.size());
    for (std::size_t k = 0; k < distinct.size(); ++k) {
        py::handle value = distinct[k];
        // The positive label is tried first, so a value equal to both labels counts as positive.
        // Comparing the distinct values instead of the rows keeps the number of Python comparisons
        // small.
        const bool pos = compare(value, positive, Py_EQ);
        const bool neg = !pos && compare(value, negative, Py_EQ);
        // One value that is neither label sends the whole column back to the general reading, so
        // outcomes and codes are never mixed in one column.
        if (!pos && !neg) return float_column(values, codes);  // not a target of the two outcomes
        outcome[k] = pos ? 1.0 : 0.0;
    }
    auto c = py::cast<py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>>(f[0]);
    FloatColumn out;
    out.values = py::array_t<double>(c.size());
    double* v = out.values.mutable_data();
    for (py::ssize_t i = 0; i < c.size(); ++i) {
        const std::int64_t code = c.data()[i];
        // The sign is tested before the cast: -1 as an unsigned index would read far outside the
        // outcome table.
        v[i] = code < 0 ? kNaN : outcome[static_cast<std::size_t>(code)];
    }
    out.ok = true;
    out.missing = out.non_finite = ss::any_missing(out.data(), out.size());
    return out;
}

// Gives both labels or two null objects, never just one, because a single label cannot tell the
// two outcomes apart.
std::pair<py::object, py::object> outcome_labels(py::handle store) {
    py::object params = entry_or_null(store, "bias_params");
    if (!params || params.is_none()) return {};
    py::object positive = py::getattr(params, "positive_outcome_label", py::none());
    py::object negative = py::getattr(params, "negative_outcome_label", py::none());
    if (positive.is_none() || negative.is_none()) return {};
    return {positive, negative};
}

// Works in two passes. The first needs the interpreter: it finds each column's buffer, allocates
// room where a conversion is due, and hands other columns to float_column. The second converts and
// scans the plain NumPy columns in parallel on raw pointers. The codes vector is read at the same
// index as values and must be at least as long.
std::vector<FloatColumn> float_columns(const std::vector<py::object>& values, const std::vector<Codes>& codes) {
    std::vector<FloatColumn> out(values.size());
    // Columns of plain NumPy numbers: read here, converted below without the interpreter.
    struct Pending {
        numeric::Column source;
        const double* given = nullptr;  // the column's own doubles, when it holds them contiguously
        double* converted = nullptr;    // else where its values go
        std::size_t n = 0;
        bool missing = false, non_finite = false;
    };
    std::vector<Pending> pending;
    std::vector<std::size_t> pending_of;
    for (std::size_t k = 0; k < values.size(); ++k) {
        py::object series = is_series(values[k]) ? values[k]
                                                 : cached_attr("pandas", "Series")(as_array(values[k]), py::arg("copy") = false);
        if (py::isinstance(series.attr("dtype"), cached_attr("numpy", "dtype"))) {
            numeric::Column c = numeric::column_of(series.attr("to_numpy")());
            if (c.ok) {
                Pending p;
                p.n = c.view.size;
                // The column's own buffer is lent only if it can be read as a plain double array:
                // float64, eight bytes from one value to the next, and aligned. A column of a
                // five-column float64 array stored row by row has a stride of 40 bytes and is
                // copied instead.
                if (c.view.type == core::columns::Type::F64 && c.view.stride == static_cast<std::ptrdiff_t>(sizeof(double)) &&
                    reinterpret_cast<std::uintptr_t>(c.view.data) % alignof(double) == 0) {
                    out[k].values = py::reinterpret_borrow<py::array_t<double>>(c.owner);
                    p.given = out[k].values.data();
                } else {
                    out[k].values = py::array_t<double>(static_cast<py::ssize_t>(p.n));
                    p.converted = out[k].values.mutable_data();
                }
                // The move comes after the last use of the view and the owner. The pending entry
                // then holds the source while the threads read from it.
                p.source = std::move(c);
                out[k].ok = true;
                pending.push_back(std::move(p));
                pending_of.push_back(k);
                continue;
            }
        }
        out[k] = float_column(values[k], codes[k]);
    }
    {
        // From here to the end of the block no Python object may be created, copied or released.
        // Each thread writes only to its own pending entries and their buffers, so no lock is
        // needed.
        py::gil_scoped_release release;
        core::parallel_ranges(pending.size(), core::thread_count(pending.size(), 1), [&](unsigned, std::size_t begin, std::size_t end) {
            for (std::size_t j = begin; j < end; ++j) {
                Pending& p = pending[j];
                if (p.converted) core::columns::to_f64(p.source.view, 0, p.n, p.converted);
                // Whole numbers are never missing nor infinite.
                const double* values = p.converted ? p.converted : p.given;
                // The type is tested first, so whole-number columns skip both scans.
                p.non_finite = core::columns::is_float(p.source.view.type) && ss::any_non_finite(values, p.n);
                p.missing = p.non_finite && ss::any_missing(values, p.n);
            }
        });
    }
    for (std::size_t j = 0; j < pending.size(); ++j) {
        // The positions in pending are not column positions: if columns 0 and 2 are plain and
        // column 1 is text, pending_of holds 0 and 2, and the second entry's flags belong to
        // out[2].
        out[pending_of[j]].missing = pending[j].missing;
        out[pending_of[j]].non_finite = pending[j].non_finite;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// The split
// ---------------------------------------------------------------------------------------------

Split chosen_split(py::handle dataset) {
    Split s;
    // This one flag picks the features here and the attribute in Split::values, so both come from
    // the same split. Without training samples the validation split is used, even if that is empty
    // too.
    s.training = py_gt(dataset.attr("number_of_training_samples"), py::int_(0));
    // The frame may be the dataset's own, so it must not be written to.
    s.features = datasets::pandas_support::split_features_read_only(dataset, s.training ? "features_training"
                                                                                          : "features_validation");
    s.names = dataset.attr("feature_names");
    s.rows = py::len(s.features);
    s.width = py::len(s.names);
    return s;
}

py::array Split::values(py::handle dataset, const char* training_name, const char* validation_name) const {
    py::object v = dataset.attr(training ? training_name : validation_name);
    // Converting to an array drops the index, so from here on values and features are matched by
    // row position alone.
    py::array a = as_array(py::hasattr(v, "to_numpy") ? v.attr("to_numpy")() : v);
    // Without this check a shorter target would be read past its end, or a longer one silently
    // cut, when rows are gathered by position.
    if (a.ndim() != 1 || static_cast<std::size_t>(a.shape(0)) != rows)
        raise(PyExc_ValueError, std::string("The dataset's ") + (training ? training_name : validation_name) +
                                    " must hold one value per row of its features: " + std::to_string(rows) +
                                    " rows, got shape " + text(a.attr("shape")));
    return a;
}

py::object feature_column(const Split& split, std::size_t i) {
    py::object all_rows = py::slice(py::none(), py::none(), py::none());
    // Columns are taken by position, not by name, so two features with the same name stay apart.
    if (py::hasattr(split.features, "iloc")) return split.features.attr("iloc")[py::make_tuple(all_rows, py::int_(i))];
    return as_array(split.features)[py::make_tuple(all_rows, py::int_(i))];
}

std::vector<SegmentRows> segment_rows(py::handle segment_masks, std::size_t rows) {
    std::vector<SegmentRows> out;
    // The segments keep the iteration order of the masks, and each one keeps its mask beside the
    // row positions derived from it.
    for (auto label : segment_masks) {
        SegmentRows s;
        s.label = py::reinterpret_borrow<py::object>(label);
        s.mask = segment_masks[label];
        s.positions = mask_positions(s.mask, rows);
        out.push_back(std::move(s));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Blocks of segment rows
// ---------------------------------------------------------------------------------------------

namespace {

// Whether the positions are 0, 1, ..., n - 1 and every readable column has n values.
bool every_row(const std::vector<const FloatColumn*>& columns, const std::vector<std::int64_t>& positions) {
    const std::size_t m = positions.size();
    // Unreadable columns are passed over because they are never lent: the block fills them with
    // NaN itself.
    for (const FloatColumn* c : columns)
        if (c->ok && c->size() != m) return false;
    // Positions 0, 1, 3 fail at the third entry. The order counts as well as the set: 1, 0 selects
    // both rows of a two-row column but cannot be served by its buffer as it stands.
    for (std::size_t k = 0; k < m; ++k)
        if (positions[k] != static_cast<std::int64_t>(k)) return false;
    return true;
}

}  // namespace

// Puts the chosen rows of each column side by side, one pointer per column. When the segment is
// the whole split, the pointers lead straight into the given columns, so these must outlive the
// block; otherwise the values are gathered into the block's own array.
Block::Block(const std::vector<const FloatColumn*>& columns, const std::vector<std::int64_t>& positions)
    : data_(columns.size()), m_(positions.size()) {
    borrowed_ = every_row(columns, positions);
    // The block holds what the columns cannot lend: every column, or those that cannot be read.
    std::size_t own = 0;
    // This count must follow the same condition as the loop below, or the write pointer would run
    // past the array. With four columns, one of them unreadable, a borrowing block owns one row
    // and a gathering block owns four.
    for (const FloatColumn* c : columns) own += (!borrowed_ || !c->ok) ? 1 : 0;
    block_ = py::array_t<double>(std::vector<py::ssize_t>{static_cast<py::ssize_t>(own), static_cast<py::ssize_t>(m_)});
    double* out = block_.mutable_data();
    for (std::size_t c = 0; c < columns.size(); ++c) {
        if (borrowed_ && columns[c]->ok) {
            data_[c] = columns[c]->data();
            continue;
        }
        // The NaN fill keeps an unreadable column at its index, so callers can go on using the
        // column numbers they passed in.
        if (columns[c]->ok) ss::gather(columns[c]->data(), positions.data(), m_, out);
        else std::fill(out, out + m_, kNaN);
        data_[c] = out;
        out += m_;
    }
}

py::array Block::column(std::size_t c) const {
    // A borrowing block does not own the columns' memory, so it hands out a copy. Otherwise the
    // result is a view whose base is the block's array, which keeps that memory alive after the
    // block is gone.
    if (borrowed_) return float_array(data(c), m_);
    return py::array(py::dtype::of<double>(), {static_cast<py::ssize_t>(m_)}, {static_cast<py::ssize_t>(sizeof(double))},
                     data(c), block_);
}

py::array_t<double> float_array(const double* data, std::size_t n) {
    py::array_t<double> a(static_cast<py::ssize_t>(n));
    // An empty column may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (n) std::memcpy(a.mutable_data(), data, n * sizeof(double));
    return a;
}

// Keeps the rows where both columns are finite: for 1, NaN, 3 against 4, 5, infinity only the pair
// 1 and 4 remains, and complete is 1. Passing may_miss as false is the caller's promise that both
// columns are finite; the scan is then skipped and any NaN goes through unnoticed.
Pair complete_pair(const Block& block, std::size_t first, std::size_t second, bool may_miss) {
    Pair p;
    const std::size_t m = block.size();
    if (!may_miss || (!ss::any_non_finite(block.data(first), m) && !ss::any_non_finite(block.data(second), m))) {
        p.first = block.column(first);
        p.second = block.column(second);
        p.complete = m;
        return p;
    }
    // The number of complete rows is known only after the pass, so the buffers take the full
    // length and only the filled front is copied out.
    std::vector<double> x(m), y(m);
    p.complete = ss::finite_pairs(block.data(first), block.data(second), m, x.data(), y.data());
    p.first = float_array(x.data(), p.complete);
    p.second = float_array(y.data(), p.complete);
    return p;
}

namespace {

// Chooses rows as complete_pair does, but on raw pointers and without creating Python objects, so
// that it can run while the interpreter lock is released.
double complete_pearson(const Block& block, std::size_t first, std::size_t second, bool may_miss, std::size_t& complete) {
    namespace cc = core::columns;
    const std::size_t m = block.size();
    const double* x = block.data(first);
    const double* y = block.data(second);
    // Declared outside the branch because x and y may point into them until the correlation is
    // computed.
    std::vector<double> xs, ys;
    complete = m;
    if (may_miss && (ss::any_non_finite(x, m) || ss::any_non_finite(y, m))) {
        xs.resize(m);
        ys.resize(m);
        complete = ss::finite_pairs(x, y, m, xs.data(), ys.data());
        x = xs.data();
        y = ys.data();
    }
    // A correlation needs two points. The count is already stored, so the caller can tell too few
    // rows from other causes of NaN.
    if (complete < 2) return kNaN;
    const cc::View vx{reinterpret_cast<const char*>(x), static_cast<std::ptrdiff_t>(sizeof(double)), cc::Type::F64, complete};
    const cc::View vy{reinterpret_cast<const char*>(y), static_cast<std::ptrdiff_t>(sizeof(double)), cc::Type::F64, complete};
    return core::correlation::pearson(vx, vy);
}

}  // namespace

void complete_pearsons(const Block& block, const std::vector<std::size_t>& firsts, std::size_t second, bool may_miss,
                       std::vector<double>& r, std::vector<std::size_t>& complete) {
    py::gil_scoped_release release;
    const std::size_t count = firsts.size();
    core::parallel_ranges(count, core::thread_count(count, 1), [&](unsigned, std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
            const std::size_t c = firsts[k];
            // Results are stored by column number, not by place in firsts: for firsts 2 and 5,
            // r[2] and r[5] are written, so both vectors need at least six entries beforehand. The
            // other entries stay as they were. A column listed twice could be written by two
            // threads at once.
            r[c] = complete_pearson(block, c, second, may_miss, complete[c]);
        }
    });
}

// ---------------------------------------------------------------------------------------------
// Settings, comparisons, warnings
// ---------------------------------------------------------------------------------------------

void record_thresholds(py::handle store, const char* step, py::handle self, std::initializer_list<const char*> names) {
    // The list must exist before it is extended; the rows are added to those that earlier steps
    // have recorded.
    store.attr("set_default")("thresholds", py::list());
    py::list rows;
    for (const char* name : names) rows.append(py::make_tuple(step, name, self.attr(name)));
    store.attr("thresholds").attr("extend")(rows);
}

namespace {

}  // namespace

// A NaN operand makes each of these three comparisons false, so the negation of one is not the
// opposite comparison: a NaN measure is neither above nor below a threshold.
bool py_gt(py::handle a, py::handle b) { return compare(a, b, Py_GT); }
bool py_ge(py::handle a, py::handle b) { return compare(a, b, Py_GE); }
bool py_lt(py::handle a, py::handle b) { return compare(a, b, Py_LT); }

py::list names(std::initializer_list<const char*> items) {
    py::list l;
    for (const char* s : items) l.append(s);
    return l;
}

py::object bias_metrics_table(py::handle metrics) {
    py::object frame = cached_attr("pandas", "DataFrame");
    // With no metrics there would be no column 0 to rename, so the empty table is built by hand
    // with the same two columns and fixed types.
    if (py::len(metrics) == 0) {
        py::dict columns;
        columns["equal_opp_diff"] = cached_attr("pandas", "Series")(py::list(), py::arg("dtype") = "float64");
        columns["segment"] = cached_attr("pandas", "Series")(py::list(), py::arg("dtype") = "object");
        return frame(columns);
    }
    // Each key becomes a row label and its single value lands in a column numbered 0, renamed
    // below. Metrics of 0.1 for "a" and -0.2 for "b" give two rows, with "a" and "b" both as index
    // and as segment column.
    py::object table = frame.attr("from_dict")(metrics, py::arg("orient") = "index");
    set_frame_item(table, py::str("segment"), table.attr("index"));
    py::dict renamed;
    renamed[py::int_(0)] = "equal_opp_diff";
    return table.attr("rename")(py::arg("columns") = renamed);
}

void report_leak(py::handle pipeline, py::handle aggregate, py::handle builder, py::handle issue, py::handle feature,
                 py::handle segment, py::handle threshold, py::handle measure, py::handle value) {
    // The builder is shared between issues, so reset comes first; otherwise parts of the previous
    // issue could carry over into this one.
    py::object found = builder.attr("reset")()
                           .attr("add_issue_name")(issue)
                           .attr("add_feature_name")(feature)
                           .attr("add_segment")(segment)
                           .attr("add_upper_threshold")(threshold)
                           .attr("add_measure")(measure, value)
                           .attr("build")();
    // The same issue object goes to the step's aggregate and to the pipeline, so a later change to
    // it shows in both.
    aggregate.attr("add_issue_found")(found);
    pipeline.attr("add_issue")(found);
}

void warn_unmeasured(py::handle log, const char* step, const char* association, py::handle feature,
                     const char* other, const py::list& segments) {
    // A missing log, or one without a warning method, silences the message and does not stop the
    // step.
    if (segments.empty() || log.is_none() || !py::hasattr(log, "warning")) return;
    // The template and its arguments are passed separately, and the logger fills in the
    // placeholders; their number and order must match the arguments.
    log.attr("warning")("%s: the %s of %r with %s could not be measured in the segments %s (fewer than two rows "
                        "with finite values of both, or a column without spread there); those rows are marked "
                        "\"untested\", neither an issue nor a pass",
                        step, association, feature, other, py::str(segments));
}

void warn_untested(py::handle log, const char* step, py::handle feature) {
    if (log.is_none() || !py::hasattr(log, "warning")) return;
    log.attr("warning")("%s: the column %r cannot be read as numbers and is left untested", step, feature);
}

}  // namespace kirv::steps
