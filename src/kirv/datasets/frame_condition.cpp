#include "kirv/datasets/frame_condition.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <atomic>
#include <limits>
#include <memory>
#include <optional>
#include <thread>

#include "interp/time_values.hpp"

namespace kirv::datasets::frame_condition {

namespace cond = kirv::core::condition;
using namespace kirv::interp;

namespace {

struct Refs {
    py::object np_result_type, pd_series, boolean_array, np_empty, np_bool, pd_na, pd_nat, decimal_type,
        categorical_dtype, np_dtype;
};

const Refs& refs() {
    // Made once with the interpreter's lock handled (an import in it lets other threads run).
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<const Refs*> store;
    return *store.call_once_and_store_result([]() -> const Refs* {
        auto* x = new Refs;
        x->np_result_type = mod("numpy").attr("result_type");
        x->np_empty = mod("numpy").attr("empty");
        x->np_bool = mod("numpy").attr("bool_");
        x->np_dtype = mod("numpy").attr("dtype");
        x->pd_series = mod("pandas").attr("Series");
        x->boolean_array = mod("pandas").attr("arrays").attr("BooleanArray");
        x->pd_na = mod("pandas").attr("NA");
        x->pd_nat = mod("pandas").attr("NaT");
        x->decimal_type = mod("decimal").attr("Decimal");
        x->categorical_dtype = mod("pandas").attr("CategoricalDtype");
        return x;
    }).get_stored();
}

py::object py_value(const cond::Value& v) {
    switch (v.kind) {
        case cond::Value::Kind::Int:
            if (v.big) return py::reinterpret_steal<py::object>(PyLong_FromString(v.literal.c_str(), nullptr, 10));
            return py::int_(v.i);
        case cond::Value::Kind::Float: return py::float_(v.f);
        case cond::Value::Kind::Text: return py::str(v.text);
    }
    return py::none();
}

// A writable NumPy bool array of n entries and its buffer.
py::object new_bool_array(std::size_t n, bool** data) {
    py::object arr = refs().np_empty(n, refs().np_bool);
    py::buffer_info info = py::buffer(arr).request(true);
    *data = static_cast<bool*>(info.ptr);
    return arr;
}

bool element_type(const py::buffer_info& info, char kind, cond::ElementType& t) {
    using E = cond::ElementType;
    static const struct { char kind; py::ssize_t size; E type; } kTypes[] = {
        {'b', 1, E::Bool}, {'i', 1, E::I8},  {'i', 2, E::I16}, {'i', 4, E::I32}, {'i', 8, E::I64}, {'u', 1, E::U8},
        {'u', 2, E::U16},  {'u', 4, E::U32}, {'u', 8, E::U64}, {'f', 4, E::F32}, {'f', 8, E::F64}};
    for (const auto& e : kTypes)
        if (e.kind == kind && e.size == info.itemsize) { t = e.type; return true; }
    return false;
}

// Whether `o` is one of the missing values the frame library recognises in object columns.
bool is_null_object(PyObject* o) {
    if (o == Py_None || o == refs().pd_na.ptr() || o == refs().pd_nat.ptr()) return true;
    if (PyFloat_Check(o)) return std::isnan(PyFloat_AS_DOUBLE(o));
    return false;
}

// Classifies one element of an object column; false for a kind the kernels leave to the interpreter.
bool classify(PyObject* o, cond::Item& it) {
    if (is_null_object(o)) { it.tag = cond::Item::Tag::Null; return true; }
    if (PyUnicode_Check(o)) {
        if (!PyUnicode_IS_READY(o)) return false;
        it.tag = cond::Item::Tag::Str;
        it.width = static_cast<std::uint8_t>(PyUnicode_KIND(o));
        it.data = PyUnicode_DATA(o);
        it.len = PyUnicode_GET_LENGTH(o);
        return true;
    }
    if (PyFloat_Check(o)) { it.tag = cond::Item::Tag::Float; it.f = PyFloat_AS_DOUBLE(o); return true; }
    if (PyLong_Check(o)) {
        int overflow = 0;
        // An int never fails this conversion; out of range is reported through `overflow`.
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow) return false;
        it.tag = cond::Item::Tag::Int;
        it.i = v;
        return true;
    }
    return false;
}

// Compares an object column element by element. Columns repeat the same objects (categories held
// as shared texts), so results are remembered per object in a small table. False when an element
// needs the interpreter's own comparison.
// Reads interpreter objects without calling into the interpreter, so it may run on worker threads
// while the calling thread waits.
bool compare_objects(const char* base, std::ptrdiff_t stride, std::size_t n, cond::Op op, const cond::Text* text,
                     const cond::Number* number, std::uint8_t* out) {
    constexpr std::size_t kSlots = 1024;
    PyObject* seen[kSlots] = {};
    std::uint8_t result[kSlots];
    for (std::size_t k = 0; k < n; ++k) {
        PyObject* o;  // read bytewise: an object array viewed through another array need not be aligned
        std::memcpy(&o, base + static_cast<std::ptrdiff_t>(k) * stride, sizeof o);
        std::size_t slot = (reinterpret_cast<std::uintptr_t>(o) >> 4) & (kSlots - 1);
        if (seen[slot] == o) { out[k] = result[slot]; continue; }
        cond::Item it;
        if (!classify(o, it)) return false;
        std::uint8_t r = cond::compare_item(it, op, text, number);
        if (r == 0xFF) return false;
        seen[slot] = o;
        result[slot] = r;
        out[k] = r;
    }
    return true;
}

// Truth values computed ahead of the row pass (object columns, the frame library's masks).
using Buffer = std::shared_ptr<std::vector<std::uint8_t>>;

cond::ClauseKernel from_buffer(Buffer buf, bool negated, bool may_be_missing) {
    cond::ClauseKernel k;
    k.negated = negated;
    k.may_be_missing = may_be_missing;
    k.fill = [buf](std::size_t begin, std::size_t count, std::uint8_t* out) {
        std::memcpy(out, buf->data() + begin, count);
    };
    return k;
}

cond::ClauseKernel constant(std::uint8_t value, bool negated) {
    cond::ClauseKernel k;
    k.negated = negated;
    k.may_be_missing = false;
    k.fill = [value](std::size_t, std::size_t count, std::uint8_t* out) { cond::fill(out, count, value); };
    return k;
}

// A clause made of several comparisons of one column: a list holds where one of its equalities
// holds (`any`; a missing comparison holds none, as in a membership test), a range where both of its
// bounds hold (three-valued "and").
cond::ClauseKernel combined(std::vector<cond::ClauseKernel> parts, bool any, bool negated) {
    cond::ClauseKernel k;
    k.negated = negated;
    k.may_be_missing = false;
    for (const auto& p : parts) {
        k.parallel = k.parallel && p.parallel;
        k.may_be_missing = k.may_be_missing || (!any && p.may_be_missing);
    }
    auto failed = std::make_shared<std::atomic<bool>>(false);
    k.failed = failed;
    auto shared = std::make_shared<const std::vector<cond::ClauseKernel>>(std::move(parts));
    k.fill = [shared, any, failed](std::size_t begin, std::size_t count, std::uint8_t* out) {
        cond::fill(out, count, any ? cond::kFalse : cond::kTrue);
        // One buffer per thread of the row pass, kept from block to block: the parts are single
        // comparisons, none of which fills through another combined clause.
        thread_local std::vector<std::uint8_t> scratch;
        if (scratch.size() < count) scratch.resize(count);
        for (const auto& p : *shared) {
            p.fill(begin, count, scratch.data());
            if (p.failed && p.failed->load()) failed->store(true);
            if (any) {
                for (std::size_t i = 0; i < count; ++i) out[i] = (out[i] == cond::kTrue || scratch[i] == cond::kTrue);
            } else {
                cond::and_into(out, scratch.data(), count);
            }
        }
    };
    return k;
}

// Reads the mask the frame library gave for one clause; sets `nullable` for a nullable mask.
Buffer read_library_mask(py::handle res, std::size_t n, bool& nullable) {
    auto buf = std::make_shared<std::vector<std::uint8_t>>(n, cond::kFalse);
    py::object dtype = res.attr("dtype");
    // A mask of an extension type (the library's nullable booleans, or those of an arrow-backed
    // column) may hold missing truth values, which the array library cannot turn into booleans.
    if (!py::isinstance(dtype, refs().np_dtype)) {
        nullable = true;
        py::object arr = res.attr("array");
        py::array values = arr.attr("to_numpy")(py::arg("dtype") = refs().np_bool, py::arg("na_value") = false);
        py::array missing = res.attr("isna")().attr("to_numpy")();
        auto* v = static_cast<const bool*>(values.request().ptr);
        auto* m = static_cast<const bool*>(missing.request().ptr);
        for (std::size_t k = 0; k < n; ++k) (*buf)[k] = m[k] ? cond::kMissing : (v[k] ? cond::kTrue : cond::kFalse);
        return buf;
    }
    py::array values = mod("numpy").attr("asarray")(res, refs().np_bool);
    py::buffer_info info = values.request();
    const char* p = static_cast<const char*>(info.ptr);
    for (std::size_t k = 0; k < n; ++k)
        (*buf)[k] = *reinterpret_cast<const bool*>(p + static_cast<std::ptrdiff_t>(k) * info.strides[0]) ? cond::kTrue
                                                                                                          : cond::kFalse;
    return buf;
}

// The clause evaluated by the frame library (one vectorised evaluation). With the column at hand it
// is evaluated on that column alone under a plain name: the library's evaluator reads some quoted
// names as something else (a compatibility-normalised name, the constant inf).
cond::ClauseKernel library_clause(py::handle frame, py::handle column, const cond::Clause& c, std::size_t n,
                                  bool& nullable) {
    cond::Clause plain = c;
    plain.negated = false;
    py::object where = py::reinterpret_borrow<py::object>(frame);
    if (column) {
        plain.column = "value";
        where = column.attr("to_frame")(py::arg("name") = "value");
    }
    std::string text;
    try {
        text = cond::write_clause(plain);
    } catch (const std::invalid_argument& e) {
        raise(PyExc_ValueError, e.what());
    }
    py::object res = where.attr("eval")(text);
    bool this_nullable = false;
    Buffer mask = read_library_mask(res, n, this_nullable);
    nullable = nullable || this_nullable;
    return from_buffer(mask, c.negated, this_nullable);
}

// The missing-value test of one column: the frame library's own `isna`, whatever the column's type
// (NaN, None, NaT, pandas' NA, a category code of -1).
cond::ClauseKernel missing_clause(py::handle column, const cond::Clause& c, std::size_t n, std::vector<py::object>& keep) {
    py::object flags = mod("numpy").attr("ascontiguousarray")(
        column.attr("isna")().attr("to_numpy")(py::arg("dtype") = refs().np_bool));
    py::buffer_info info = py::buffer(flags).request();
    if (info.ndim != 1 || static_cast<std::size_t>(info.shape[0]) != n || info.itemsize != 1)
        raise(PyExc_ValueError, "the missing values of a column do not match its rows");
    keep.push_back(flags);
    const std::uint8_t* ptr = static_cast<const std::uint8_t*>(info.ptr);
    cond::ClauseKernel k;
    k.negated = c.negated;
    k.may_be_missing = false;
    k.fill = [ptr](std::size_t begin, std::size_t count, std::uint8_t* out) { std::memcpy(out, ptr + begin, count); };
    return k;
}

cond::Number number_of(const cond::Value& v) {
    cond::Number num;
    num.is_int = v.kind == cond::Value::Kind::Int;
    num.i = v.i;
    num.f = v.f;
    return num;
}

// ---------------------------------------------------------------------------------------------
// Dates and durations
// ---------------------------------------------------------------------------------------------

// A clause's text as the date (of the frame library) or duration it reads as, in nanoseconds from the
// epoch (universal time for a zoned date); false when it reads as neither, or as a date whose zone
// awareness differs from the column's (the frame library's own comparison then decides).
bool time_value(const std::string& text, bool duration, bool zoned, std::int64_t& ns) {
    try {
        py::object v = cached_attr("pandas", duration ? "Timedelta" : "Timestamp")(py::str(text));
        if (truthy(cached_attr("pandas", "isna")(v))) return false;
        if (!duration && v.attr("tz").is_none() == zoned) return false;
        ns = v.attr("value").cast<std::int64_t>();
        return true;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError) || e.matches(PyExc_OverflowError)) return false;
        throw;
    }
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// A column of dates (with or without a zone) or durations compared with a text that reads as a date
// or duration: each value as the instant or length it is, in the column's own unit; a missing value
// (NaT) equals nothing and orders beside nothing. False for other columns and values.
bool time_clause(py::handle column, py::handle dtype, const cond::Clause& c, std::size_t n, cond::ClauseKernel& kernel,
                 std::vector<py::object>& keep) {
    if (c.value.kind != cond::Value::Kind::Text) return false;
    const TimeDtype type = time_dtype(dtype);
    if (!type.kind) return false;
    std::int64_t per = unit_nanoseconds(type.unit), ns = 0;
    if (per == 0 || !time_value(c.value.text, type.kind == 'm', type.zoned, ns)) return false;
    py::object np = mod("numpy");
    py::object counts = type.zoned ? column.attr("array").attr("asi8")
                                   : np.attr("asarray")(column.attr("to_numpy")()).attr("view")("i8");
    counts = np.attr("ascontiguousarray")(counts, py::arg("dtype") = "int64");
    py::buffer_info info = py::buffer(counts).request();
    if (info.ndim != 1 || static_cast<std::size_t>(info.shape[0]) != n) return false;
    keep.push_back(counts);
    const auto* data = static_cast<const std::int64_t*>(info.ptr);
    const std::int64_t low = floor_div(ns, per);             // the last count at or below the value
    const bool exact = low * per == ns;
    const std::int64_t high = exact ? low : low + 1;          // the first count at or above it
    const cond::Op op = c.op;
    kernel.negated = c.negated;
    kernel.may_be_missing = false;
    kernel.fill = [=](std::size_t begin, std::size_t count, std::uint8_t* out) {
        constexpr std::int64_t kNaT = std::numeric_limits<std::int64_t>::min();
        for (std::size_t i = 0; i < count; ++i) {
            std::int64_t v = data[begin + i];
            bool r;
            if (v == kNaT) {
                r = op == cond::Op::Ne;
            } else {
                switch (op) {
                    case cond::Op::Eq: r = exact && v == low; break;
                    case cond::Op::Ne: r = !exact || v != low; break;
                    case cond::Op::Lt: r = v < high; break;
                    case cond::Op::Le: r = v <= low; break;
                    case cond::Op::Gt: r = v > low; break;
                    case cond::Op::Ge: r = v >= high; break;
                    default: r = false;
                }
            }
            out[i] = r ? cond::kTrue : cond::kFalse;
        }
    };
    return true;
}

// An object column holding dates (of the interpreter or the frame library, each with its own offset
// or none) or durations beside missing values, compared with a text that reads as one: each value
// against that instant or length by the interpreter's own comparison. False when a value is of
// another kind, or the comparison has no answer (a date without a zone ordered beside one with).
bool object_time_clause(py::handle column, const cond::Clause& c, std::size_t n, cond::ClauseKernel& kernel) {
    if (c.value.kind != cond::Value::Kind::Text) return false;
    py::object datetime_t = cached_attr("datetime", "datetime"), timedelta_t = cached_attr("datetime", "timedelta");
    py::array values = cached_attr("numpy", "asarray")(column.attr("to_numpy")(), py::arg("dtype") = "object");
    if (values.ndim() != 1 || static_cast<std::size_t>(values.shape(0)) != n) return false;
    int op = 0;
    switch (c.op) {
        case cond::Op::Eq: op = Py_EQ; break;
        case cond::Op::Ne: op = Py_NE; break;
        case cond::Op::Lt: op = Py_LT; break;
        case cond::Op::Le: op = Py_LE; break;
        case cond::Op::Gt: op = Py_GT; break;
        case cond::Op::Ge: op = Py_GE; break;
        default: return false;
    }
    py::object when, length;  // the text read as a date, and as a duration, once needed
    bool tried_when = false, tried_length = false;
    auto read = [&](const char* type, py::object& out, bool& tried) {
        if (!tried) {
            tried = true;
            try {
                out = cached_attr("pandas", type)(py::str(c.value.text));
                if (truthy(cached_attr("pandas", "isna")(out))) out = py::object();
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_OverflowError)) throw;
            }
        }
        return static_cast<bool>(out);
    };
    auto buf = std::make_shared<std::vector<std::uint8_t>>(n, cond::kFalse);
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) {
        py::object v = values[py::int_(i)];
        if (is_null_object(v.ptr()) || v.ptr() == refs().pd_nat.ptr()) {
            (*buf)[i] = c.op == cond::Op::Ne ? cond::kTrue : cond::kFalse;
            continue;
        }
        py::object* against = nullptr;
        if (py::isinstance(v, datetime_t)) {
            if (!read("Timestamp", when, tried_when)) return false;
            against = &when;
        } else if (py::isinstance(v, timedelta_t)) {
            if (!read("Timedelta", length, tried_length)) return false;
            against = &length;
        } else {
            return false;
        }
        int r = PyObject_RichCompareBool(v.ptr(), against->ptr(), op);
        if (r < 0) {
            PyErr_Clear();
            return false;
        }
        (*buf)[i] = r ? cond::kTrue : cond::kFalse;
        any = true;
    }
    if (!any) return false;
    kernel = from_buffer(buf, c.negated, false);
    return true;
}

// A clause over an object column of dates or durations, ranges and lists included (see above).
bool object_time_kernel(py::handle column, const cond::Clause& c, std::size_t n, cond::ClauseKernel& kernel) {
    if (!column || c.missing_test) return false;
    py::object dtype = column.attr("dtype");
    if (!py::isinstance(dtype, refs().np_dtype) || py::str(dtype.attr("kind")).cast<std::string>() != "O") return false;
    if (!c.range && !c.in_list) return object_time_clause(column, c, n, kernel);
    std::vector<cond::ClauseKernel> parts;
    for (const cond::Clause& one : cond::comparisons(c)) {
        parts.emplace_back();
        if (!object_time_clause(column, one, n, parts.back())) return false;
    }
    kernel = combined(std::move(parts), c.in_list, c.negated);
    return true;
}

// A native kernel for one comparison over `column`; false when the column type or the value needs
// the frame library. Arrays the kernel reads are kept alive in `keep`. `member`: an equality of a
// list, which the frame library tests for membership, without narrowing the number to the
// column's float32.
bool native_clause(py::handle column, const cond::Clause& c, std::size_t n, cond::ClauseKernel& kernel,
                   std::vector<py::object>& keep, bool member = false) {
    const Refs& R = refs();
    py::object dtype = column.attr("dtype");
    bool text_value = c.value.kind == cond::Value::Kind::Text;
    bool equality = c.op == cond::Op::Eq || c.op == cond::Op::Ne;
    std::uint8_t ne_fill = c.op == cond::Op::Ne ? cond::kTrue : cond::kFalse;
    if (time_clause(column, dtype, c, n, kernel, keep)) return true;
    if (py::isinstance(dtype, R.np_dtype)) {
        char kind = dtype.attr("kind").cast<std::string>()[0];
        if (kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f') {
            if (text_value) {
                // Texts never equal numbers; orderings between them are the library's error.
                if (!equality) return false;
                kernel = constant(ne_fill, c.negated);
                return true;
            }
            if (c.value.big) return false;
            py::object rt = R.np_result_type(dtype, py_value(c.value));
            char rkind = rt.attr("kind").cast<std::string>()[0];
            int rsize = rt.attr("itemsize").cast<int>();
            cond::NumericMode mode;
            // The frame library's evaluator narrows a plain number (not one written with a sign, which
            // it reads as an operation) to float32 before comparing it with a float32 column.
            char first = c.value.literal.empty() ? '0' : c.value.literal[0];
            bool narrowed =
                !member && kind == 'f' && dtype.attr("itemsize").cast<int>() == 4 && first != '-' && first != '+';
            if (narrowed) mode = cond::NumericMode::Float;
            else if (member && kind == 'f') mode = cond::NumericMode::Double;  // membership widens both
            else if (rkind == 'f' && rsize == 8) mode = cond::NumericMode::Double;
            else if (rkind == 'f' && rsize == 4) mode = cond::NumericMode::Float;
            else if ((rkind == 'i' || rkind == 'u') && c.value.kind == cond::Value::Kind::Int) mode = cond::NumericMode::Exact;
            else return false;
            py::object arr = column.attr("to_numpy")();
            py::buffer_info info = py::buffer(arr).request();
            cond::ElementType et;
            if (info.ndim != 1 || !element_type(info, kind, et)) return false;
            // The kernel reads any stride, alignment and byte order in place.
            bool swapped = !arr.attr("dtype").attr("isnative").cast<bool>();
            keep.push_back(arr);
            cond::Number num = number_of(c.value);
            const char* ptr = static_cast<const char*>(info.ptr);
            std::ptrdiff_t stride = info.strides[0];
            cond::Op op = c.op;
            kernel.negated = c.negated;
            kernel.may_be_missing = false;
            kernel.fill = [=](std::size_t begin, std::size_t count, std::uint8_t* out) {
                cond::compare_numeric(ptr + static_cast<std::ptrdiff_t>(begin) * stride, stride, et, count, op, num, mode,
                                      out, swapped);
            };
            return true;
        }
        if (kind == 'O') {
            py::object arr = column.attr("to_numpy")();
            py::buffer_info info = py::buffer(arr).request();
            if (info.ndim != 1) return false;
            if (!text_value && c.value.big) return false;
            keep.push_back(arr);
            auto text = text_value ? std::make_shared<cond::Text>(c.value.text) : nullptr;
            cond::Number num = number_of(c.value);
            const char* ptr = static_cast<const char*>(info.ptr);
            std::ptrdiff_t stride = info.strides[0];
            cond::Op op = c.op;
            auto failed = std::make_shared<std::atomic<bool>>(false);
            kernel.negated = c.negated;
            kernel.may_be_missing = false;
            kernel.failed = failed;
            kernel.fill = [=](std::size_t begin, std::size_t count, std::uint8_t* out) {
                if (!compare_objects(ptr + static_cast<std::ptrdiff_t>(begin) * stride, stride, count, op, text.get(),
                                     text ? nullptr : &num, out))
                    failed->store(true);
            };
            return true;
        }
        return false;
    }
    if (py::isinstance(dtype, R.categorical_dtype)) {
        py::object cats = dtype.attr("categories");
        py::object value = py_value(c.value);
        bool ordered = dtype.attr("ordered").cast<bool>();
        if (!equality && !ordered) return false;
        std::int64_t code = -1;
        if (text_value && equality) {
            // The frame library tests a text for (in)equality by membership.
            py::list wanted;
            wanted.append(value);
            code = py::int_(cats.attr("get_indexer")(wanted)[py::int_(0)]).cast<std::int64_t>();
        } else {
            int contains = PySequence_Contains(cats.ptr(), value.ptr());
            if (contains < 0) { PyErr_Clear(); return false; }
            if (contains) {
                py::object loc = cats.attr("get_loc")(value);
                if (!py::isinstance<py::int_>(loc)) return false;
                code = loc.cast<std::int64_t>();
            }
        }
        if (code < 0) {
            if (!equality) return false;  // ordering against a value that is no category: library's error
            kernel = constant(ne_fill, c.negated);
            return true;
        }
        py::object codes = column.attr("array").attr("codes");
        py::buffer_info info = py::buffer(codes).request();
        if (info.ndim != 1) return false;
        keep.push_back(codes);
        const char* ptr = static_cast<const char*>(info.ptr);
        std::ptrdiff_t stride = info.strides[0];
        int itemsize = static_cast<int>(info.itemsize);
        cond::Op op = c.op;
        kernel.negated = c.negated;
        kernel.may_be_missing = false;
        kernel.fill = [=](std::size_t begin, std::size_t count, std::uint8_t* out) {
            cond::compare_codes(ptr + static_cast<std::ptrdiff_t>(begin) * stride, stride, itemsize, count, op, code, out);
        };
        return true;
    }
    return false;
}

// A column of the frame by name: null when the frame has no such column or several of that name.
// A condition names a column by its text: a label that is not a text (the numbers of a frame made
// from an array) is found by its text when no label is that very text and exactly one label reads so.
py::object column_label(py::handle frame, const std::string& name) {
    py::object cols = frame.attr("columns");
    py::str key(name);
    int has = PySequence_Contains(cols.ptr(), key.ptr());
    if (has < 0) { PyErr_Clear(); return py::object(); }
    if (has) return std::move(key);
    py::object found;
    for (auto label : cols) {
        if (PyUnicode_Check(label.ptr()) || py::str(label).cast<std::string>() != name) continue;
        if (found) return py::object();
        found = py::reinterpret_borrow<py::object>(label);
    }
    return found;
}

py::object single_column(py::handle frame, const std::string& name) {
    py::object key = column_label(frame, name);
    if (!key) return py::object();
    py::object col = frame[key];
    if (!py::isinstance(col, refs().pd_series)) return py::object();
    return col;
}

std::size_t row_count(py::handle frame) { return py::len(frame.attr("index")); }

unsigned worker_threads() {
    unsigned hw = std::thread::hardware_concurrency();
    return hw == 0 ? 1 : hw;
}

// The clauses of a condition prepared for the row pass.
struct Plan {
    std::vector<cond::ClauseKernel> kernels;
    std::vector<py::object> keep;
    bool nullable = false;
    bool one_column = true;
    std::string column;

    void add(const cond::Clause& c, cond::ClauseKernel k) {
        if (kernels.empty()) column = c.column;
        else if (c.column != column) one_column = false;
        kernels.push_back(std::move(k));
    }
    std::vector<cond::Clause> clauses;
    std::vector<py::object> columns;
    py::object frame;

    void add_clause(py::handle frame_, py::handle col, const cond::Clause& c, std::size_t n) {
        frame = py::reinterpret_borrow<py::object>(frame_);
        cond::ClauseKernel k;
        if (col && c.missing_test) k = missing_clause(col, c, n, keep);
        else if (!col || !native_kernel(col, c, n, k)) k = library_clause(frame, col, c, n, nullable);
        clauses.push_back(c);
        columns.push_back(py::reinterpret_borrow<py::object>(col));
        add(c, std::move(k));
    }
    // A native kernel for the clause: its one comparison, or those of a range or a list together;
    // false when one of them needs the frame library (which then evaluates the whole clause).
    bool native_kernel(py::handle col, const cond::Clause& c, std::size_t n, cond::ClauseKernel& k) {
        if (!c.range && !c.in_list) return native_clause(col, c, n, k, keep);
        std::vector<cond::ClauseKernel> parts;
        for (const cond::Clause& one : cond::comparisons(c)) {
            parts.emplace_back();
            if (!native_clause(col, one, n, parts.back(), keep, c.in_list)) return false;
        }
        k = combined(std::move(parts), c.in_list, c.negated);
        return true;
    }
    // Runs the row pass into a new NumPy boolean array; `missing` gets one too when nullable.
    py::object run(std::size_t n, py::object* missing) {
        bool* v = nullptr;
        py::object values = new_bool_array(n, &v);
        bool* m = nullptr;
        if (missing && nullable) *missing = new_bool_array(n, &m);
        cond::run_clauses(kernels, n, reinterpret_cast<std::uint8_t*>(v), reinterpret_cast<std::uint8_t*>(m),
                          worker_threads());
        // An object column holding values the kernels cannot compare: that clause goes to the frame
        // library (whose error, if it has one, is raised) and the pass is run again.
        bool again = false;
        for (std::size_t k = 0; k < kernels.size(); ++k) {
            if (kernels[k].failed && kernels[k].failed->load()) {
                if (!object_time_kernel(columns[k], clauses[k], n, kernels[k]))
                    kernels[k] = library_clause(frame, columns[k], clauses[k], n, nullable);
                again = true;
            }
        }
        if (again) return run(n, missing);
        return values;
    }
};

}  // namespace

namespace {

// The condition of every row: the empty text, and "all", which the segment listings write for the
// segment of every row.
bool every_row(std::string_view condition) { return condition.empty() || condition == "all"; }

py::object all_rows(std::size_t n) {
    bool* v = nullptr;
    py::object values = new_bool_array(n, &v);
    std::fill(v, v + n, true);
    return values;
}

// Whether a column holds texts and nothing else beside missing values: its comparison with a number
// would find no value equal and none to order it by.
bool holds_texts(py::handle column) {
    py::object dtype = column.attr("dtype");
    py::object infer = cached_attr("pandas.api.types", "infer_dtype");
    if (py::isinstance(dtype, refs().categorical_dtype))
        return py::str(infer(dtype.attr("categories"), py::arg("skipna") = true)).cast<std::string>() == "string";
    if (py::isinstance(dtype, refs().np_dtype) && dtype.attr("kind").cast<std::string>() != "O") return false;
    return py::str(infer(column, py::arg("skipna") = true)).cast<std::string>() == "string";
}

// The first number a clause compares its column with, if any.
std::optional<cond::Value> number_in(const cond::Clause& c) {
    if (c.missing_test) return std::nullopt;
    for (cond::Clause& one : cond::comparisons(c))
        if (one.value.kind != cond::Value::Kind::Text) return std::move(one.value);
    return std::nullopt;
}

std::string quoted(const std::string& text) { return py::repr(py::str(text)).cast<std::string>(); }

const char* kClauseForm = "a clause compares a back-quoted column with a number or a quoted text, as in `age` >= 30 or "
                          "`city` == \"Oslo\", and clauses are joined by \" and \"";

}  // namespace

bool eval_values(py::handle frame, py::handle condition, py::object& values, py::object& missing, py::object& name) {
    if (!py::isinstance<py::str>(condition)) return false;
    // A text without a UTF-8 form (a lone surrogate) is left to the frame library and its error.
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(condition.ptr(), &size);
    if (!data) {
        PyErr_Clear();
        return false;
    }
    std::vector<cond::Clause> clauses;
    std::string_view text(data, static_cast<std::size_t>(size));
    if (text == "all") {
        values = all_rows(row_count(frame));
        missing = py::object();
        name = py::none();
        return true;
    }
    try {
        clauses = cond::parse(text);
    } catch (const cond::ParseError&) {
        return false;
    }
    // The interpreter reads a bare non-ASCII name in its compatibility-normalised form (and refuses
    // some outright); such conditions are the frame library's to read.
    for (auto& c : clauses)
        if (c.bare && std::any_of(c.column.begin(), c.column.end(), [](char ch) { return (ch & 0x80) != 0; }))
            return false;
    std::size_t n = row_count(frame);
    Plan plan;
    for (auto& c : clauses) {
        py::object col = single_column(frame, c.column);
        if (!col) return false;
        plan.add_clause(frame, col, c, n);
    }
    missing = py::object();
    values = plan.run(n, &missing);
    if (!plan.nullable) missing = py::object();
    name = plan.one_column ? py::object(py::str(plan.column)) : py::object(py::none());
    return true;
}

void require_condition_text(py::handle condition) {
    if (py::isinstance<py::str>(condition)) return;
    raise(PyExc_TypeError, std::string("A condition must be a str, a rule such as \"`age` > 30\" (\"\" selects every "
                                       "row), not ") + Py_TYPE(condition.ptr())->tp_name + ".");
}

py::object eval_mask(py::handle frame, py::handle condition) {
    require_condition_text(condition);
    py::object values, missing, name;
    if (!eval_values(frame, condition, values, missing, name)) return frame.attr("eval")(condition);
    const Refs& R = refs();
    py::object data = missing ? R.boolean_array(values, missing) : values;
    return R.pd_series(data, py::arg("index") = frame.attr("index"), py::arg("name") = name, py::arg("copy") = false);
}

py::object query_mask(py::handle frame, const std::string& condition) {
    std::size_t n = row_count(frame);
    if (every_row(condition)) return all_rows(n);
    Plan plan;
    try {
        cond::parse_tolerant(condition, [&](const cond::Clause& c) {
            py::object col = single_column(frame, c.column);
            // An absent column: the frame library's own error (KeyError); several of that name: ours.
            if (!col) {
                py::object key = column_label(frame, c.column);
                py::object found = frame[key ? key : py::object(py::str(c.column))];
                if (!py::isinstance(found, refs().pd_series))
                    raise(PyExc_ValueError, "Duplicate column names " + quoted(c.column) +
                                                ": the condition cannot tell the columns of that name apart.");
            }
            // A text never equals a number, and has no order beside one: such a comparison answers
            // nothing about the column, whatever its rows hold.
            std::optional<cond::Value> number = number_in(c);
            if (col && number && holds_texts(col))
                raise(PyExc_TypeError,
                      "The column " + quoted(c.column) + " holds texts, and the clause " + quoted(cond::write_clause(c)) +
                          " compares it with the number " + cond::write_value(*number) +
                          ": no text equals a number or orders beside one. Where the column holds numbers written as "
                          "text that a dataset read as numbers, read the frame as the dataset did first "
                          "(kirv.utils.read_as_dataset(frame, dataset)); otherwise compare with the quoted text.");
            plan.add_clause(frame, col, c, n);
        });
    } catch (const cond::ParseError& e) {
        std::string where = e.clause.empty() ? "" : " in the clause " + quoted(e.clause);
        switch (e.kind) {
            case cond::ParseError::Kind::Missing:
                if (e.clause.empty())
                    raise(PyExc_IndexError, "The condition " + quoted(condition) + " has an empty clause: " +
                                                kClauseForm + " (the empty condition selects every row).");
                raise(PyExc_IndexError, "The clause " + quoted(e.clause) + " of the condition " + quoted(condition) +
                                            " is incomplete: " + kClauseForm + ".");
            case cond::ParseError::Kind::Operator:
                raise(PyExc_ValueError, "Unknown operator \"" + e.word + "\"" + where +
                                            ": the operators are ==, !=, <, <=, > and >=.");
            case cond::ParseError::Kind::BadValue: {
                std::string reading = e.word.find('.') != std::string::npos
                                          ? "could not convert string to float: " + quoted(e.word)
                                          : "invalid literal for int() with base 10: " + quoted(e.word);
                raise(PyExc_ValueError, "The value " + e.word + where + " is neither a number nor a quoted text (" +
                                            reading + "): " + kClauseForm + ".");
            }
            default: raise(PyExc_ValueError, "The clause " + quoted(e.clause) + " cannot be read: " + e.what() + ".");
        }
    }
    return plan.run(n, nullptr);
}

std::string utf8_text(py::handle text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) {
        PyErr_Clear();
        raise(PyExc_ValueError, "a text holding a lone surrogate cannot be written in a condition");
    }
    return std::string(data, static_cast<std::size_t>(size));
}

std::string quoted_column(py::handle label) {
    std::string name = utf8_text(py::str(label));
    try {
        return cond::quote_name(name);
    } catch (const std::invalid_argument&) {
        raise(PyExc_ValueError, "The column " + py::repr(label).cast<std::string>() +
                                    " cannot be named in a condition: a condition names a column between back quotes, "
                                    "so its name must be a non-empty text without back quotes or line breaks.");
    }
}

std::string write_clause(const std::string& column, cond::Op op, py::handle value, bool negated) {
    py::object pd = mod("pandas");
    // A missing value matches nothing and has no text of its own ('NaT' would be a text like any
    // other); neither has a collection.
    if (!py::isinstance<py::str>(value)) {
        if (!pd.attr("api").attr("types").attr("is_scalar")(value).cast<bool>())
            raise(PyExc_ValueError, "only a single value can be written in a condition");
        if (pd.attr("isna")(value).cast<bool>()) raise(PyExc_ValueError, "a missing value cannot be written in a condition");
    }
    try {
        if (py::isinstance<py::str>(value)) return cond::write_clause(column, op, utf8_text(value), negated);
        py::object np = mod("numpy");
        if (py::isinstance(value, np.attr("datetime64")))
            return cond::write_clause(column, op, utf8_text(py::str(pd.attr("Timestamp")(value))), negated);
        // Durations (the frame library's are whole numbers too) as the frame library writes them.
        if (py::isinstance(value, np.attr("timedelta64")) || py::isinstance(value, cached_attr("datetime", "timedelta")))
            return cond::write_clause(column, op, utf8_text(py::str(pd.attr("Timedelta")(value))), negated);
        if (py::isinstance<py::bool_>(value) || PyIndex_Check(value.ptr())) {
            // Whole numbers, the array library's integer scalars included.
            py::object whole = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
            if (!whole) throw py::error_already_set();
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
            if (!overflow) return cond::write_clause(column, op, static_cast<std::int64_t>(v), negated);
            cond::Value big;
            big.kind = cond::Value::Kind::Int;
            big.big = true;
            big.literal = py::str(whole).cast<std::string>();
            return cond::write_clause(column, op, big, negated);
        }
        if (py::hasattr(value, "isoformat") && !PyFloat_Check(value.ptr())) {
            // Dates and times: their text, which the frame library reads back for date columns.
            return cond::write_clause(column, op, utf8_text(py::str(value)), negated);
        }
        double number = PyFloat_AsDouble(value.ptr());
        if (number == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            raise(PyExc_ValueError, "a value of type " + py::str(py::type::of(value).attr("__name__")).cast<std::string>() +
                                        " cannot be written in a condition");
        }
        return cond::write_clause(column, op, number, negated);
    } catch (const std::invalid_argument& e) {
        raise(PyExc_ValueError, e.what());
    }
}

}  // namespace kirv::datasets::frame_condition
