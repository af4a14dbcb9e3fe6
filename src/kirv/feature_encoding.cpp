// Numbers from a table of features (see feature_encoding.hpp).
#include "kirv/feature_encoding.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/feature_matrix.hpp"
#include "core/segment_stats.hpp"
#include "interp/frame_util.hpp"
#include "interp/numpy_util.hpp"
#include "interp/time_values.hpp"

namespace kirv::features {

namespace py = pybind11;
using namespace kirv::interp;
namespace fm = kirv::core::features;

namespace {

// Block kinds, as stored in a fitted encoding.
const char* kNumber = "number";      // numbers (also texts of numbers in object columns)
const char* kTime = "time";          // dates, times and durations, as seconds
const char* kCategory = "category";  // indicator columns

py::object pd() { return mod("pandas"); }
py::object api(const char* name) { return cached_attr("pandas.api.types", name); }
std::string text(py::handle h) { return py::str(h).cast<std::string>(); }

bool is_frame(py::handle x) { return py::isinstance(x, cached_attr("pandas", "DataFrame")); }

// The kind of block a column makes.
const char* kind_of(py::handle column) {
    py::object dtype = column.attr("dtype");
    if (truthy(api("is_bool_dtype")(dtype)) ||
        (truthy(api("is_numeric_dtype")(dtype)) && !truthy(api("is_complex_dtype")(dtype))))
        return kNumber;
    if (holds_times(column)) return kTime;
    if (truthy(api("is_object_dtype")(dtype))) {
        std::string inferred = text(api("infer_dtype")(column, py::arg("skipna") = true));
        if (inferred == "integer" || inferred == "floating" || inferred == "mixed-integer-float" ||
            inferred == "decimal" || inferred == "boolean" || inferred == "empty")
            return kNumber;
    }
    return kCategory;
}

// Whether the column's own dtype is a number the estimators take as it is.
bool plain_number(py::handle column) {
    py::object dtype = column.attr("dtype");
    return !truthy(api("is_object_dtype")(dtype)) && std::string(kind_of(column)) == kNumber;
}

// The column as float64 numbers, NaN where a value is missing (or, for a number block, not a number).
F64 numbers_of(py::handle column, const std::string& kind) {
    py::object np = mod("numpy");
    py::object series = py::reinterpret_borrow<py::object>(column);
    py::object dtype = column.attr("dtype");
    py::object values;
    if (kind == kTime) {
        // Seconds since the epoch (UTC for zoned times) or of the duration.
        values = times_as_seconds(series);
    } else {
        if (!truthy(api("is_numeric_dtype")(dtype)) && !truthy(api("is_bool_dtype")(dtype))) {
            if (py::isinstance(dtype, cached_attr("pandas", "CategoricalDtype"))) series = series.attr("astype")("object");
            series = pd().attr("to_numeric")(series, py::arg("errors") = "coerce");
        }
        values = series.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = np.attr("nan"));
    }
    return as_f64(values);
}

// Mean of the finite values (0 when there is none): what a missing or infinite number becomes.
double fill_of(const F64& values) {
    const double mean = fm::mean_of_finite(values.data(), static_cast<std::size_t>(values.size()));
    return std::isnan(mean) ? 0.0 : mean;
}

bool any_non_finite(const F64& values) {
    return core::segment_stats::any_non_finite(values.data(), static_cast<std::size_t>(values.size()));
}

// Whether a value is missing, infinite or beyond what the encoding writes.
bool beyond_written(const F64& values) {
    return fm::any_beyond(values.data(), static_cast<std::size_t>(values.size()), fm::kLargestWritten);
}

// `values` with each number clipped to what the encoding writes.
py::object clipped(py::handle values) {
    return cached_attr("numpy", "clip")(values, -fm::kLargestWritten, fm::kLargestWritten);
}

// The table as a frame of columns, and its column labels (None for an array).
struct Table {
    py::object frame;
    py::object labels;
};

Table table_of(py::handle x) {
    if (is_frame(x)) return {py::reinterpret_borrow<py::object>(x), py::list(x.attr("columns"))};
    return {pd().attr("DataFrame")(cached_attr("numpy", "asarray")(x)), py::none()};
}

// Whether `x` can take the encoding at all: a frame, or a two-dimensional array.
bool two_dimensional(py::handle x) {
    if (is_frame(x)) return true;
    py::object array = cached_attr("numpy", "asarray")(x);
    return py::cast<int>(array.attr("ndim")) == 2;
}

py::dict encoding_of(bool passthrough, py::object labels, py::list blocks) {
    py::dict e;
    e["passthrough"] = passthrough;
    e["columns"] = labels;
    e["blocks"] = blocks;
    return e;
}

// The columns of `x` in the order of the fitted ones, refused when they are not the same.
py::object columns_as_fitted(py::handle encoding, py::handle x, py::ssize_t fitted_count) {
    py::object labels = encoding["columns"];
    Table t = table_of(x);
    if (labels.is_none() || t.labels.is_none()) {
        const py::ssize_t count = py::len(t.frame.attr("columns"));
        if (count != fitted_count)
            raise(PyExc_ValueError, "X has " + std::to_string(count) + " features, but the encoding was fitted on " +
                                        std::to_string(fitted_count) + " features");
        if (labels.is_none()) return t.frame;
        return t.frame.attr("set_axis")(labels, py::arg("axis") = 1);
    }
    py::list missing, unexpected;
    py::set given(t.labels), fitted(labels);
    for (auto label : labels)
        if (!given.contains(label)) missing.append(label);
    for (auto label : t.labels)
        if (!fitted.contains(label)) unexpected.append(label);
    if (py::len(missing) || py::len(unexpected))
        raise(PyExc_ValueError, "The features must be those the encoding was fitted on " + text(py::repr(labels)) +
                                    ": missing " + text(py::repr(missing)) + ", not fitted on " +
                                    text(py::repr(unexpected)));
    return t.frame[labels];
}

}  // namespace

py::object fit_encoding(py::handle x, const Options& options) {
    if (!two_dimensional(x)) return encoding_of(true, py::none(), py::list());
    Table t = table_of(x);
    py::list blocks;
    bool passthrough = true;
    py::object columns = t.frame.attr("columns");
    const py::ssize_t n = py::len(columns);
    for (py::ssize_t i = 0; i < n; ++i) {
        py::object column = t.frame.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)];
        const std::string kind = kind_of(column);
        if (kind == kCategory) {
            passthrough = false;
            py::object counts = column.attr("value_counts")(py::arg("dropna") = true);
            counts = counts[counts.attr("__gt__")(0)];
            py::list kept(counts.attr("index"));
            const bool other = static_cast<std::size_t>(py::len(kept)) > options.max_categories;
            if (other) kept = py::list(kept[py::slice(0, static_cast<py::ssize_t>(options.max_categories), 1)]);
            blocks.append(py::make_tuple(kCategory, kept, other));
            continue;
        }
        F64 values = numbers_of(column, kind);
        const bool missing = any_non_finite(values);
        const double scale = fm::scale_for(values.data(), static_cast<std::size_t>(values.size()));
        if (missing || scale != 1.0 || !plain_number(column)) passthrough = false;
        blocks.append(py::make_tuple(kind, fill_of(values), missing && options.flag_missing, scale));
    }
    return encoding_of(passthrough, t.labels, blocks);
}

py::object apply_encoding(py::handle encoding, py::handle x) {
    py::list blocks = encoding["blocks"];
    const py::ssize_t fitted_count = py::len(blocks);
    py::object np = mod("numpy");

    if (truthy(encoding["passthrough"])) {
        // Missing and infinite numbers take the fitted fills; all else is left to the estimator.
        if (fitted_count == 0 || !two_dimensional(x)) return py::reinterpret_borrow<py::object>(x);
        if (!is_frame(x)) {
            py::object array = np.attr("asarray")(x);
            if (py::len(array.attr("shape")) != 2 || py::cast<py::ssize_t>(array.attr("shape")[py::int_(1)]) != fitted_count)
                return py::reinterpret_borrow<py::object>(x);
            F64 as_float = as_f64(array);
            if (!beyond_written(as_float)) return py::reinterpret_borrow<py::object>(x);
            py::object gaps = np.attr("logical_not")(np.attr("isfinite")(as_float));
            py::list fills;
            for (auto b : blocks) fills.append(b[py::int_(1)]);
            return clipped(np.attr("where")(gaps, np.attr("asarray")(fills), as_float));
        }
        py::object labels = encoding["columns"];
        py::object out = py::none();
        for (py::ssize_t i = 0; i < fitted_count; ++i) {
            py::object label = labels[py::int_(i)];
            if (!truthy(x.attr("columns").attr("__contains__")(label))) continue;
            py::object column = x[label];
            if (is_frame(column)) continue;
            F64 values = numbers_of(column, kNumber);
            if (beyond_written(values)) {
                if (out.is_none()) out = x.attr("copy")();
                py::object filled = np.attr("where")(np.attr("isfinite")(values), values, blocks[py::int_(i)][py::int_(1)]);
                set_frame_item(out, label, clipped(filled));
            }
        }
        return out.is_none() ? py::reinterpret_borrow<py::object>(x) : out;
    }

    py::object frame = columns_as_fitted(encoding, x, fitted_count);
    const std::size_t rows = static_cast<std::size_t>(py::len(frame));
    std::vector<fm::Block> layout;
    std::vector<F64> numbers;       // kept alive while the matrix is filled
    using Codes = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
    std::vector<Codes> codes;
    numbers.reserve(static_cast<std::size_t>(fitted_count));
    codes.reserve(static_cast<std::size_t>(fitted_count));
    for (py::ssize_t i = 0; i < fitted_count; ++i) {
        py::tuple b = blocks[py::int_(i)];
        const std::string kind = py::str(b[0]);
        py::object column = frame.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)];
        fm::Block block;
        if (kind == kCategory) {
            py::list kept = b[1];
            const bool other = truthy(b[2]);
            py::object coded =
                pd().attr("Categorical")(column, py::arg("categories") = kept).attr("codes").attr("astype")("int64");
            if (other) {
                // A category beyond the kept ones (not a missing value) goes to the shared column.
                py::object unseen = np.attr("logical_and")(coded.attr("__lt__")(0), column.attr("notna")().attr("to_numpy")());
                coded = np.attr("where")(unseen, py::len(kept), coded);
            }
            codes.push_back(Codes::ensure(coded));
            block.codes = codes.back().data();
            block.width = static_cast<std::size_t>(py::len(kept)) + (other ? 1 : 0);
        } else {
            numbers.push_back(numbers_of(column, kind));
            block.numbers = numbers.back().data();
            block.fill = py::cast<double>(b[1]);
            block.flag_missing = truthy(b[2]);
            if (py::len(b) > 3) block.scale = py::cast<double>(b[3]);
        }
        layout.push_back(block);
    }
    const std::size_t width = fm::matrix_width(layout);
    py::array_t<double> out({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(width)});
    double* data = out.mutable_data();
    {
        py::gil_scoped_release unlocked;
        fm::fill_matrix(layout, rows, data);
    }
    return std::move(out);
}

namespace {

// Whether `x` is a frame or two-dimensional array of plain NumPy numbers or flags without a missing
// or infinite value: what the encoding passes unchanged, answered without looking at each column on its own.
bool plain_numbers_without_gaps(py::handle x) {
    auto plain = [](py::handle dtype) {
        if (!py::isinstance(dtype, cached_attr("numpy", "dtype"))) return false;
        const char k = py::reinterpret_borrow<py::dtype>(dtype).kind();
        return k == 'b' || k == 'i' || k == 'u' || k == 'f';
    };
    py::object values;
    if (is_frame(x)) {
        for (auto dtype : x.attr("dtypes")) if (!plain(dtype)) return false;
        values = x.attr("to_numpy")(py::arg("dtype") = "float64");
    } else {
        py::array array = cached_attr("numpy", "asarray")(x);
        if (array.ndim() != 2 || !plain(array.dtype())) return false;
        if (array.dtype().kind() != 'f') return true;
        values = std::move(array);
    }
    F64 numbers = as_f64(values);
    return !fm::any_beyond(numbers.data(), static_cast<std::size_t>(numbers.size()), fm::kLargestPlain);
}

}  // namespace

py::object encode_rows(py::handle x, const Options& options) {
    if (plain_numbers_without_gaps(x)) return py::reinterpret_borrow<py::object>(x);
    py::object encoding = fit_encoding(x, options);
    if (truthy(encoding["passthrough"])) return py::reinterpret_borrow<py::object>(x);
    return apply_encoding(encoding, x);
}

}  // namespace kirv::features
