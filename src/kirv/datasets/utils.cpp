// Dataset utilities: a least-recently-used cache, table checksums, frame JSON encoding, histogram
// bin labels and conditional target probabilities between two datasets.
#include <pybind11/numpy.h>
#include "interp/distinct.hpp"

#include <climits>
#include <cmath>
#include <cstring>
#include <deque>

#include "core/conditional.hpp"
#include "core/md5.hpp"
#include "core/table_hash.hpp"
#include "interp/counts.hpp"
#include "interp/interp.hpp"
#include "interp/missing.hpp"
#include "interp/time_values.hpp"

namespace kirv::datasets::utils {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

const char* kModule = "kirv.datasets.utils";

// ---------------------------------------------------------------------------------------------
// Least-recently-used cache
// ---------------------------------------------------------------------------------------------

void cache_set(py::handle self, py::handle key, py::handle value) {
    py::object d = self.attr("d");
    int present = PySequence_Contains(d.ptr(), key.ptr());
    if (present < 0) throw py::error_already_set();
    if (present) {
        d.attr("move_to_end")(key);
    } else {
        py::int_ size(PyObject_Length(d.ptr()));
        py::object maxlen = self.attr("maxlen");
        int full = PyObject_RichCompareBool(size.ptr(), maxlen.ptr(), Py_EQ);
        if (full < 0) throw py::error_already_set();
        if (full) d.attr("popitem")(py::arg("last") = false);
    }
    if (PyObject_SetItem(d.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

py::object make_cache() {
    const char* cls = "Cache";
    py::dict ns;
    ns["__init__"] = method(
        kModule, cls, "__init__", {p("self"), p("maxlen", 32), p("items").def(py::none())},
        [](Args& a) {
            py::object self = a[0];
            self.attr("_maxlen") = a[1];
            self.attr("d") = cached_attr("collections", "OrderedDict")();
            int truthy = PyObject_IsTrue(a[2].ptr());
            if (truthy < 0) throw py::error_already_set();
            if (truthy) {
                for (auto item : a[2]) {
                    auto [key, value] = unpack_pair(item);
                    if (PyObject_SetItem(self.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
                }
            }
            return py::object(py::none());
        });
    ns["maxlen"] = property(method(kModule, cls, "maxlen", {p("self")}, [](Args& a) { return a[0].attr("_maxlen"); }));
    ns["__getitem__"] = method(kModule, cls, "__getitem__", {p("self"), p("key")}, [](Args& a) {
        py::object d = a[0].attr("d");
        d.attr("move_to_end")(a[1]);
        PyObject* value = PyObject_GetItem(d.ptr(), a[1].ptr());
        if (!value) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(value);
    });
    ns["__setitem__"] = method(kModule, cls, "__setitem__", {p("self"), p("key"), p("value")}, [](Args& a) {
        cache_set(a[0], a[1], a[2]);
        return py::object(py::none());
    });
    ns["__delitem__"] = method(kModule, cls, "__delitem__", {p("self"), p("key")}, [](Args& a) {
        if (PyObject_DelItem(a[0].attr("d").ptr(), a[1].ptr()) != 0) throw py::error_already_set();
        return py::object(py::none());
    });
    // Over a snapshot of the keys: the mapping operations built on iteration (items, values,
    // equality, copies) look each key up, and a lookup moves the key to the recent end. Walking
    // the keys in order and using each moves them all, so the recency order ends as it began.
    ns["__iter__"] = method(kModule, cls, "__iter__", {p("self")}, [](Args& a) {
        PyObject* keys = PySequence_List(a[0].attr("d").ptr());
        if (!keys) throw py::error_already_set();
        auto snapshot = py::reinterpret_steal<py::object>(keys);
        PyObject* it = PyObject_GetIter(snapshot.ptr());
        if (!it) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(it);
    });
    ns["__len__"] = method(kModule, cls, "__len__", {p("self")}, [](Args& a) {
        Py_ssize_t n = PyObject_Length(a[0].attr("d").ptr());
        if (n < 0) throw py::error_already_set();
        return py::object(py::int_(n));
    });
    return make_class(kModule, cls, py::make_tuple(cached_attr("collections.abc", "MutableMapping")), ns);
}

// ---------------------------------------------------------------------------------------------
// Table checksums
// ---------------------------------------------------------------------------------------------

using core::HashColumn;
using core::TextCell;
using core::u128;

py::object np_attr(const char* name) { return cached_attr("numpy", name); }
py::object pd_attr(const char* name) { return cached_attr("pandas", name); }

py::object u128_to_int(u128 v) {
    char hex[33];
    static const char* digits = "0123456789abcdef";
    for (int i = 31; i >= 0; --i, v >>= 4) hex[i] = digits[static_cast<unsigned>(v & 15)];
    hex[32] = 0;
    PyObject* r = PyLong_FromString(hex, nullptr, 16);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

std::string_view utf8_of(PyObject* text) {
    Py_ssize_t len = 0;
    const char* s = PyUnicode_AsUTF8AndSize(text, &len);
    if (!s) throw py::error_already_set();
    return {s, static_cast<size_t>(len)};
}

// The text of any value as the interpreter's `str` writes it, in UTF-8.
std::string str_of(PyObject* o) {
    auto text = py::reinterpret_steal<py::object>(PyObject_Str(o));
    if (!text) throw py::error_already_set();
    return std::string(utf8_of(text.ptr()));
}

// Columns of one table, prepared for hashing: keeps the arrays and texts the columns point into.
struct HashPlan {
    std::vector<HashColumn> columns;
    std::vector<py::object> arrays;                    // kept alive while hashing
    std::deque<std::vector<TextCell>> cells;          // per general column
    std::deque<std::string> owned;                    // texts made here
    std::deque<std::vector<std::string>> code_texts;  // per categorical column

    // A NumPy array of exactly `dtype`, contiguous, kept by the plan.
    const void* keep(py::object values, const char* dtype) {
        py::array arr = np_attr("ascontiguousarray")(values, py::arg("dtype") = dtype);
        arrays.push_back(arr);
        return arr.data();
    }

    void add_typed(HashColumn::Type type, py::object values, const char* dtype) {
        HashColumn c;
        c.type = type;
        c.data = keep(values, dtype);
        columns.push_back(c);
    }

    // General values, one interpreter object each: the common kinds are written natively later,
    // anything else is turned into text now by its own `str`.
    void add_objects(py::object values) {
        py::array arr = np_attr("array")(values, py::arg("dtype") = "O", py::arg("copy") = true);
        arrays.push_back(arr);
        auto n = static_cast<size_t>(arr.size());
        auto** items = reinterpret_cast<PyObject**>(arr.mutable_data());
        auto& out = cells.emplace_back(n);
        for (size_t i = 0; i < n; ++i) {
            PyObject* o = items[i];
            TextCell& cell = out[i];
            if (PyUnicode_CheckExact(o)) {
                auto text = utf8_of(o);
                cell.kind = TextCell::Text;
                cell.text = text.data();
                cell.len = static_cast<uint32_t>(text.size());
            } else if (o == Py_True || o == Py_False) {
                cell.kind = TextCell::Bool;
                cell.b = (o == Py_True);
            } else if (PyFloat_CheckExact(o)) {
                cell.kind = TextCell::Float;
                cell.f = PyFloat_AS_DOUBLE(o);
            } else if (PyLong_CheckExact(o)) {
                int overflow = 0;
                long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
                if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
                if (overflow) {
                    set_owned(cell, str_of(o));
                } else {
                    cell.kind = TextCell::Int;
                    cell.i = v;
                }
            } else if (o == Py_None) {
                cell.kind = TextCell::Text;
                cell.text = "None";
                cell.len = 4;
            } else {
                set_owned(cell, str_of(o));
            }
        }
        HashColumn c;
        c.type = HashColumn::Type::Cells;
        c.data = out.data();
        columns.push_back(c);
    }

    void set_owned(TextCell& cell, std::string text) {
        auto& s = owned.emplace_back(std::move(text));
        cell.kind = TextCell::Text;
        cell.text = s.data();
        cell.len = static_cast<uint32_t>(s.size());
    }

    // Naive datetimes; falls back to the values' own text outside the years the native form covers.
    void add_datetimes(py::object series_or_array, py::object dtype) {
        std::string unit = np_attr("datetime_data")(dtype)[py::int_(0)].cast<std::string>();
        core::TimeUnit u;
        if (unit == "s") u = core::TimeUnit::Second;
        else if (unit == "ms") u = core::TimeUnit::Milli;
        else if (unit == "us") u = core::TimeUnit::Micro;
        else if (unit == "ns") u = core::TimeUnit::Nano;
        else return add_objects(pd_attr("Series")(series_or_array).attr("array").attr("to_numpy")(py::arg("dtype") = "O"));
        py::array arr = np_attr("ascontiguousarray")(series_or_array.attr("astype")(dtype)).attr("view")("i8");
        auto* v = static_cast<const int64_t*>(arr.data());
        for (py::ssize_t i = 0; i < arr.size(); ++i)
            if (!core::timestamp_in_range(v[i], u))
                return add_objects(pd_attr("Series")(series_or_array).attr("array").attr("to_numpy")(py::arg("dtype") = "O"));
        arrays.push_back(arr);
        HashColumn c;
        c.type = HashColumn::Type::Timestamp;
        c.data = v;
        c.unit = u;
        columns.push_back(c);
    }

    // Categorical rows: each row's value is its category (the missing text for code -1), written
    // as a one-row categorical of that type writes it.
    // With `as_objects`, the rows are those of a frame of several types, whose row values the
    // categorical gives as objects (its categories, and NaN where the value is missing, even for
    // whole-number categories).
    void add_categorical(py::object column, py::object dtype, bool as_objects = false) {
        py::object categorical = pd_attr("Categorical");
        py::object from_codes = categorical.attr("from_codes");
        auto& texts = code_texts.emplace_back();
        Py_ssize_t k = PyObject_Length(dtype.attr("categories").ptr());
        if (as_objects) {
            py::list codes = builtin("list")(builtin("range")(k));
            codes.append(-1);
            py::object values = from_codes(codes, py::arg("dtype") = dtype).attr("astype")(builtin("object"));
            for (auto v : values) texts.push_back(str_of(v.ptr()));
        } else {
            py::object all = from_codes(builtin("range")(k), py::arg("dtype") = dtype);
            for (auto v : py::list(all)) texts.push_back(str_of(v.ptr()));
            py::list missing_row = py::list(from_codes(py::make_tuple(-1), py::arg("dtype") = dtype));
            texts.push_back(str_of(missing_row[0].ptr()));
        }
        HashColumn c;
        c.type = HashColumn::Type::Coded;
        c.data = keep(column.attr("array").attr("codes"), "int64");
        c.texts = &texts;
        columns.push_back(c);
    }

    // A column whose values reach the rows as general objects: each keeps its own type.
    void add_general(py::object column) {
        py::object dtype = column.attr("dtype");
        if (py::isinstance(dtype, pd_attr("CategoricalDtype"))) return add_categorical(column, dtype, true);
        if (!py::isinstance(dtype, np_attr("dtype")))
            return add_objects(column.attr("array").attr("to_numpy")(py::arg("dtype") = "O"));
        std::string kind = dtype.attr("kind").cast<std::string>();
        py::object values = column.attr("to_numpy")();
        if (kind == "i") return add_typed(HashColumn::Type::Int64, values, "int64");
        if (kind == "u") return add_typed(HashColumn::Type::UInt64, values, "uint64");
        if (kind == "f") return add_typed(HashColumn::Type::Float64, values, "float64");
        if (kind == "b") return add_typed(HashColumn::Type::Bool, values, "uint8");
        if (kind == "M") return add_datetimes(column, dtype);
        if (kind == "O") return add_objects(values);
        add_objects(column.attr("array").attr("to_numpy")(py::arg("dtype") = "O"));
    }

    // A column of a frame whose rows all share the numeric, boolean or datetime type `row_dtype`.
    void add_common(py::object column, py::object row_dtype) {
        std::string kind = row_dtype.attr("kind").cast<std::string>();
        if (kind == "M") return add_datetimes(column, row_dtype);
        py::object raw = column.attr("to_numpy")();
        // Whole numbers of a floating-point frame are read in place and converted row by row.
        if (kind == "f" && row_dtype.attr("itemsize").cast<int>() == 8 &&
            raw.attr("dtype").attr("kind").cast<std::string>() == "i" && raw.attr("dtype").attr("itemsize").cast<int>() == 8)
            return add_typed(HashColumn::Type::Int64AsFloat, raw, "int64");
        py::object values = raw.attr("astype")(row_dtype, py::arg("copy") = false);
        if (kind == "i") return add_typed(HashColumn::Type::Int64, values, "int64");
        if (kind == "u") return add_typed(HashColumn::Type::UInt64, values, "uint64");
        if (kind == "f") return add_typed(HashColumn::Type::Float64, values, "float64");
        if (kind == "b") return add_typed(HashColumn::Type::Bool, values, "uint8");
        add_objects(column.attr("astype")(row_dtype).attr("array").attr("to_numpy")(py::arg("dtype") = "O"));
    }
};

// The row-wise application hands each row over in the common type of all columns: numbers of one
// common numeric type, objects of their own types when there is none, or values of the one
// extension type that every column shares. The columns are prepared to write exactly those values.
u128 hash_frame(py::handle df) {
    Py_ssize_t n_rows = PyObject_Length(df.ptr());
    if (n_rows < 0) throw py::error_already_set();
    if (n_rows == 0) return 0;
    HashPlan plan;
    py::object iloc = df.attr("iloc");
    Py_ssize_t n_cols = PyObject_Length(df.attr("columns").ptr());
    if (n_cols > 0) {
        py::object row_dtype = iloc[py::int_(0)].attr("dtype");
        bool extension = py::isinstance(row_dtype, cached_attr("pandas.api.extensions", "ExtensionDtype"));
        bool categorical = extension && py::isinstance(row_dtype, pd_attr("CategoricalDtype"));
        std::string kind = extension ? "" : row_dtype.attr("kind").cast<std::string>();
        py::object all_rows = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
        for (Py_ssize_t j = 0; j < n_cols; ++j) {
            py::object column = iloc[py::make_tuple(all_rows, py::int_(j))];
            if (categorical) plan.add_categorical(column, row_dtype);
            else if (extension) plan.add_general(column.attr("astype")(row_dtype));
            else if (kind == "O") plan.add_general(column);
            else plan.add_common(column, row_dtype);
        }
    }
    py::gil_scoped_release release;
    return core::hash_table(plan.columns, static_cast<size_t>(n_rows));
}

py::object hash_row(py::handle row) {
    py::list values = row.attr("to_list")();
    std::string text;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) text.push_back('|');
        text += str_of(values[i].ptr());
    }
    return u128_to_int(core::md5_value(text));
}

// ---------------------------------------------------------------------------------------------
// Frame JSON encoding and histogram bin labels
// ---------------------------------------------------------------------------------------------

py::object make_pd_encoder() {
    py::object json_encoder = cached_attr("json", "JSONEncoder");
    py::dict ns;
    ns["default"] = method(kModule, "PdEncoder", "default", {p("self"), p("obj")}, [json_encoder](Args& a) {
        py::object nat_type = py::type::of(pd_attr("NaT"));
        if (py::isinstance(a[1], pd_attr("Timestamp")) || py::isinstance(a[1], nat_type)) return py::object(py::str(a[1]));
        return json_encoder.attr("default")(a[0], a[1]);
    });
    return make_class(kModule, "PdEncoder", py::make_tuple(json_encoder), ns);
}

py::object bin_label(py::handle index, py::handle use_int_bins) {
    if (!py::isinstance(index, pd_attr("Interval"))) return py::str(index);
    py::object round = cached_attr("builtins", "round");
    py::object left = index.attr("left");
    int truthy = PyObject_IsTrue(use_int_bins.ptr());
    if (truthy < 0) throw py::error_already_set();
    if (truthy) {
        py::object right = index.attr("right");
        py::object middle;
        if (py::isinstance<py::float_>(left) && py::isinstance<py::float_>(right) &&
            std::isinf(right.cast<double>() - left.cast<double>()) && std::isfinite(left.cast<double>()) &&
            std::isfinite(right.cast<double>()))
            // Ends whose distance overflows: the midpoint of their halves.
            middle = py::float_(left.cast<double>() * 0.5 + right.cast<double>() * 0.5);
        else
            middle = left + (right - left) / py::int_(2);
        return py::str(round(middle));
    }
    return py::str(round(left, 2));
}

// ---------------------------------------------------------------------------------------------
// Conditional target probabilities
// ---------------------------------------------------------------------------------------------

// One column's values as a one-dimensional NumPy array that keeps them as they are.
py::array column_values(py::handle values) {
    if (py::hasattr(values, "to_numpy")) return np_attr("ravel")(values.attr("to_numpy")());
    if (py::isinstance<py::array>(values)) return np_attr("ravel")(values);
    py::list items = cached_attr("builtins", "list")(values);
    py::array out = np_attr("empty")(items.size(), py::arg("dtype") = "O");
    auto** slots = reinterpret_cast<PyObject**>(out.mutable_data());
    for (size_t i = 0; i < items.size(); ++i) {
        PyObject* item = items[i].ptr();
        Py_INCREF(item);
        Py_XDECREF(slots[i]);
        slots[i] = item;
    }
    return out;
}

std::string dtype_kind(const py::array& a) { return a.attr("dtype").attr("kind").cast<std::string>(); }

const int64_t* as_int64(py::array& a, std::vector<py::object>& keep) {
    py::array c = np_attr("ascontiguousarray")(a, py::arg("dtype") = "int64");
    keep.push_back(c);
    return static_cast<const int64_t*>(c.data());
}

// Classes of arbitrary objects: equal values (by the interpreter's equality) are one class,
// classes ordered by the interpreter's `<` (failing with its type error where values cannot be
// ordered).
core::Classes classes_of_objects(py::array pool) {
    py::tuple factorized = interp::factorize(pool);
    py::array codes = np_attr("ascontiguousarray")(factorized[0], py::arg("dtype") = "int64");
    py::object uniques = factorized[1];
    Py_ssize_t k = PyObject_Length(uniques.ptr());
    py::list order = cached_attr("builtins", "sorted")(py::module_::import("builtins").attr("range")(k),
                                                       py::arg("key") = uniques.attr("__getitem__"));
    std::vector<int32_t> rank(static_cast<size_t>(k));
    for (Py_ssize_t r = 0; r < k; ++r) rank[order[r].cast<size_t>()] = static_cast<int32_t>(r);
    return core::classes_of_codes(static_cast<const int64_t*>(codes.data()), static_cast<size_t>(codes.size()), rank);
}

core::Classes object_classes(const std::vector<py::array>& samples);

core::Classes categorical_classes(py::array pool) {
    std::string kind = dtype_kind(pool);
    size_t n = static_cast<size_t>(pool.size());
    std::vector<py::object> keep;
    if (kind == "b" || kind == "i") return core::classes_of_ints(as_int64(pool, keep), n, nullptr);
    if (kind == "u" || kind == "f") {
        py::array d = np_attr("ascontiguousarray")(pool, py::arg("dtype") = "float64");
        return core::classes_of_doubles(static_cast<const double*>(d.data()), n, nullptr);
    }
    if (kind == "M" || kind == "m") {
        // Native byte order first: the view reads the raw 64-bit counts.
        py::array v = np_attr("ascontiguousarray")(pool, py::arg("dtype") = pool.dtype().attr("newbyteorder")("="))
                          .attr("view")("i8");
        std::vector<uint8_t> missing(n);
        auto* data = static_cast<const int64_t*>(v.data());
        for (size_t i = 0; i < n; ++i) missing[i] = data[i] == core::kNaT;
        return core::classes_of_ints(data, n, missing.data());
    }
    if (kind == "O") return object_classes({pool});
    return classes_of_objects(pool.attr("astype")("O"));
}

// Classes of object columns, the samples taken together. Columns repeat the same objects (shared
// texts of categories), so each distinct object is examined once: whether it is missing, and its
// text; columns holding anything but texts are left to the interpreter's equality and ordering.
core::Classes object_classes(const std::vector<py::array>& samples) {
    std::vector<py::array> parts;
    size_t n = 0;
    for (const auto& sample : samples) {
        parts.push_back(np_attr("ascontiguousarray")(sample));
        n += static_cast<size_t>(parts.back().size());
    }
    std::vector<std::uintptr_t> items;
    items.reserve(n);
    for (auto& part : parts) {
        auto* p = static_cast<const std::uintptr_t*>(part.data());
        items.insert(items.end(), p, p + part.size());
    }
    core::Identities ids = core::distinct_identities(items.data(), n, nullptr);
    std::vector<std::string_view> texts(ids.first_row.size());
    std::vector<uint8_t> missing(texts.size(), 0);
    auto interpreter = [&] { return classes_of_objects(np_attr("concatenate")(py::cast(parts))); };
    for (size_t u = 0; u < texts.size(); ++u) {
        auto* item = reinterpret_cast<PyObject*>(items[ids.first_row[u]]);
        if (is_missing_object(item)) {
            missing[u] = 1;
            continue;
        }
        if (!PyUnicode_CheckExact(item)) return interpreter();
        Py_ssize_t len = 0;
        const char* s = PyUnicode_AsUTF8AndSize(item, &len);
        if (!s) {  // not encodable: leave the ordering to the interpreter
            PyErr_Clear();
            return interpreter();
        }
        texts[u] = std::string_view(s, static_cast<size_t>(len));
    }
    return core::classes_through(ids, core::classes_of_strings(texts, missing.data()));
}

core::Classes binned_classes(py::array pool, int bins) {
    std::string kind = dtype_kind(pool);
    py::array values;
    if (kind == "b" || kind == "i" || kind == "u" || kind == "f") {
        values = np_attr("ascontiguousarray")(pool, py::arg("dtype") = "float64");
    } else if (kind == "O") {
        py::object missing = pd_attr("isna")(pool);
        py::array filled = np_attr("full")(pool.size(), np_attr("nan"));
        py::object present = np_attr("logical_not")(missing);
        filled[present] = pool[present].attr("astype")("float64");
        values = filled;
    } else {
        raise(PyExc_TypeError, "cannot bin values of type " + py::str(pool.attr("dtype")).cast<std::string>() +
                                   ": binned columns hold numbers");
    }
    core::Classes out;
    if (!core::classes_of_bins(static_cast<const double*>(values.data()), static_cast<size_t>(values.size()), nullptr,
                               bins, out))
        raise(PyExc_ValueError, "cannot bin a column without values");
    return out;
}

core::Classes pooled_classes(const py::array& base, const py::array& comparison, bool categorical, int bins) {
    if (categorical && dtype_kind(base) == "O" && dtype_kind(comparison) == "O") return object_classes({base, comparison});
    py::array pool = np_attr("concatenate")(py::make_tuple(base, comparison));
    return categorical ? categorical_classes(pool) : binned_classes(pool, bins);
}

py::array matrix_of(const core::Classes& target, size_t target_offset, const core::Classes& feature,
                    size_t feature_offset, size_t n) {
    if (feature.count > 0 && n == 0) raise(PyExc_ZeroDivisionError, "division by zero");
    std::vector<double> m = core::conditional_matrix(target.codes.data() + target_offset, target.count,
                                                     feature.codes.data() + feature_offset, feature.count, n);
    py::array_t<double> out({static_cast<py::ssize_t>(target.count), static_cast<py::ssize_t>(feature.count)});
    if (!m.empty()) std::memcpy(out.mutable_data(), m.data(), m.size() * sizeof(double));
    return out;
}

// For each feature of the base dataset, the matrices P(target class | feature class) of the base
// and the comparison dataset. Both datasets are classed against their pooled values, so that both
// matrices of a pair have the same rows and columns in the same order. A row missing the target or
// the feature is left out of that feature's matrix, as the drift measures leave missing values out:
// a missing value is no class (a class of a few rows' noise would outweigh the others).
py::dict conditional_probs(py::handle base, py::handle comparison, py::handle number_of_bins) {
    // Fewer than one bin would put every value of a column into one class, whatever its values.
    int bins = static_cast<int>(bin_count_argument(number_of_bins, "number_of_bins"));

    py::dict result;
    py::array base_target = column_values(base.attr("target"));
    py::array comparison_target = column_values(comparison.attr("target"));
    bool base_categorical = truthy(base.attr("is_target_categorical")());
    bool comparison_categorical = truthy(comparison.attr("is_target_categorical")());
    size_t nb = static_cast<size_t>(base_target.size()), nc = static_cast<size_t>(comparison_target.size());
    core::Classes base_classes = core::without_missing(pooled_classes(base_target, comparison_target, base_categorical, bins));
    core::Classes comparison_classes =
        comparison_categorical == base_categorical
            ? base_classes
            : core::without_missing(pooled_classes(base_target, comparison_target, comparison_categorical, bins));

    for (auto name : base.attr("feature_names")) {
        int categorical = PySequence_Contains(base.attr("categorical_features").ptr(), name.ptr());
        if (categorical < 0) throw py::error_already_set();
        // A continuous column of dates or durations is binned as the seconds it counts.
        auto values_of = [&](py::handle dataset) {
            py::object column = dataset.attr("feature")(name);
            return column_values(categorical ? column : times_as_seconds(column));
        };
        py::array base_values = values_of(base);
        py::array comparison_values = values_of(comparison);
        for (auto [values, n, which] : {std::tuple{&base_values, nb, "base"}, {&comparison_values, nc, "comparison"}})
            if (static_cast<size_t>(values->size()) != n)
                raise(PyExc_ValueError, std::string("the ") + which + " dataset has " + std::to_string(n) +
                                            " target values but " + std::to_string(values->size()) +
                                            " values of the feature " + py::repr(name).cast<std::string>());
        core::Classes feature = core::without_missing(pooled_classes(base_values, comparison_values, categorical != 0, bins));
        py::array base_matrix = matrix_of(base_classes, 0, feature, 0, nb);
        py::array comparison_matrix = matrix_of(comparison_classes, nb, feature, nb, nc);
        result[name] = py::make_tuple(base_matrix, comparison_matrix);
    }
    return result;
}

// The matrix of one dataset from its class counts and its target and feature classes per row.
py::array conditionals_from_counter(py::handle target_counter, py::handle feature_counter, py::handle target_values,
                                    py::handle feature_values) {
    py::object sorted = cached_attr("builtins", "sorted");
    py::list target_classes = sorted(target_counter.attr("keys")());
    py::list feature_classes = sorted(feature_counter.attr("keys")());
    size_t T = target_classes.size(), F = feature_classes.size();
    py::dict target_pos, feature_pos;
    for (size_t i = T; i-- > 0;) target_pos[target_classes[i]] = py::int_(i);
    for (size_t i = F; i-- > 0;) feature_pos[feature_classes[i]] = py::int_(i);

    auto fast_target = py::reinterpret_steal<py::object>(PySequence_Fast(target_values.ptr(), "target values"));
    if (!fast_target) throw py::error_already_set();
    auto fast_feature = py::reinterpret_steal<py::object>(PySequence_Fast(feature_values.ptr(), "feature values"));
    if (!fast_feature) throw py::error_already_set();
    Py_ssize_t n_t = PySequence_Fast_GET_SIZE(fast_target.ptr());
    Py_ssize_t n_f = PySequence_Fast_GET_SIZE(fast_feature.ptr());

    std::vector<double> class_prob(F);
    for (size_t c = 0; c < F; ++c) {
        py::object count = feature_counter[feature_classes[c]];
        PyObject* q = PyNumber_TrueDivide(count.ptr(), py::int_(n_f).ptr());
        if (!q) throw py::error_already_set();
        class_prob[c] = py::reinterpret_steal<py::object>(q).cast<double>();
    }

    auto position = [](py::dict& positions, PyObject* value) -> size_t {
        PyObject* pos = PyDict_GetItemWithError(positions.ptr(), value);
        if (!pos) {
            if (PyErr_Occurred()) throw py::error_already_set();
            raise(PyExc_ValueError, py::repr(value).cast<std::string>() + " is not in list");
        }
        return static_cast<size_t>(PyLong_AsSsize_t(pos));
    };
    std::vector<double> m(T * F, 0.0);
    for (Py_ssize_t i = 0; i < n_t; ++i) {
        size_t r = position(target_pos, PySequence_Fast_GET_ITEM(fast_target.ptr(), i));
        if (i >= n_f) raise(PyExc_IndexError, "list index out of range");
        size_t c = position(feature_pos, PySequence_Fast_GET_ITEM(fast_feature.ptr(), i));
        m[r * F + c] += 1;
    }
    for (auto& v : m) v /= static_cast<double>(n_t);
    for (size_t r = 0; r < T; ++r)
        for (size_t c = 0; c < F; ++c) m[r * F + c] = m[r * F + c] / class_prob[c];
    py::array_t<double> out({static_cast<py::ssize_t>(T), static_cast<py::ssize_t>(F)});
    if (!m.empty()) std::memcpy(out.mutable_data(), m.data(), m.size() * sizeof(double));
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

void init(py::module_& m) {
    m.attr("OrderedDict") = cached_attr("collections", "OrderedDict");
    m.attr("MutableMapping") = cached_attr("collections.abc", "MutableMapping");
    m.attr("Cache") = make_cache();

    py::object pandas = mod("pandas");
    py::object int_type = cached_attr("builtins", "int");
    m.attr("pd") = pandas;
    m.attr("np") = mod("numpy");
    m.attr("json") = mod("json");

    def(m, "hash_columns", {p("row").ann(pandas.attr("Series"))},
        [](Args& a) { return hash_row(a[0]); }, nullptr, int_type);
    def(m, "hash_pandas_df", {p("df").ann(pandas.attr("DataFrame"))},
        [](Args& a) { return u128_to_int(hash_frame(a[0])); }, nullptr, int_type);
    m.attr("PdEncoder") = make_pd_encoder();
    def(m, "str_index", {p("index"), p("use_int_bins").ann(cached_attr("builtins", "bool"))},
        [](Args& a) { return bin_label(a[0], a[1]); }, nullptr, cached_attr("builtins", "str"));

    def(m, "calculate_conditional_probs", {p("base_dataset"), p("comparison_dataset"), p("number_of_bins", 10)},
        [](Args& a) { return py::object(conditional_probs(a[0], a[1], a[2])); });
    def(m, "calculate_conditionals_from_counter",
        {p("target_counter"), p("feature_counter"), p("target_values"), p("feature_values")},
        [](Args& a) { return py::object(conditionals_from_counter(a[0], a[1], a[2], a[3])); });
}

KIRV_MODULE("kirv.datasets.utils", init);

}  // namespace kirv::datasets::utils
