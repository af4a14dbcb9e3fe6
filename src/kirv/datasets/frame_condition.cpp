#include "kirv/datasets/frame_condition.hpp"

#include <cmath>
#include <cstring>

namespace kirv::datasets::frame_condition {

namespace cond = kirv::core::condition;
using namespace kirv::interp;

namespace {

struct Refs {
    py::object np_result_type, pd_series, boolean_array, np_empty, np_bool, pd_na, pd_nat, decimal_type,
        categorical_dtype, np_dtype;
};

const Refs& refs() {
    static const Refs* r = [] {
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
    }();
    return *r;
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
    auto size = info.itemsize;
    switch (kind) {
        case 'b': t = cond::ElementType::Bool; return size == 1;
        case 'i':
            if (size == 1) t = cond::ElementType::I8;
            else if (size == 2) t = cond::ElementType::I16;
            else if (size == 4) t = cond::ElementType::I32;
            else if (size == 8) t = cond::ElementType::I64;
            else return false;
            return true;
        case 'u':
            if (size == 1) t = cond::ElementType::U8;
            else if (size == 2) t = cond::ElementType::U16;
            else if (size == 4) t = cond::ElementType::U32;
            else if (size == 8) t = cond::ElementType::U64;
            else return false;
            return true;
        case 'f':
            if (size == 4) t = cond::ElementType::F32;
            else if (size == 8) t = cond::ElementType::F64;
            else return false;
            return true;
        default: return false;
    }
}

// Whether `o` is one of the missing values the frame library recognises in object columns.
bool is_null_object(PyObject* o) {
    if (o == Py_None || o == refs().pd_na.ptr() || o == refs().pd_nat.ptr()) return true;
    if (PyFloat_Check(o)) return std::isnan(PyFloat_AS_DOUBLE(o));
    return false;
}

// Classifies the items of an object column. False when an item is of a kind the kernels leave to
// the interpreter.
bool object_items(const py::buffer_info& info, std::vector<cond::Item>& items) {
    std::size_t n = static_cast<std::size_t>(info.shape[0]);
    items.resize(n);
    const char* base = static_cast<const char*>(info.ptr);
    for (std::size_t k = 0; k < n; ++k) {
        PyObject* o = *reinterpret_cast<PyObject* const*>(base + static_cast<std::ptrdiff_t>(k) * info.strides[0]);
        cond::Item& it = items[k];
        if (is_null_object(o)) { it.tag = cond::Item::Tag::Null; continue; }
        if (PyUnicode_Check(o)) {
            if (PyUnicode_READY(o) != 0) { PyErr_Clear(); return false; }
            it.tag = cond::Item::Tag::Str;
            it.width = static_cast<std::uint8_t>(PyUnicode_KIND(o));
            it.data = PyUnicode_DATA(o);
            it.len = PyUnicode_GET_LENGTH(o);
            continue;
        }
        if (PyFloat_Check(o)) { it.tag = cond::Item::Tag::Float; it.f = PyFloat_AS_DOUBLE(o); continue; }
        if (PyLong_Check(o)) {
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
            if (overflow || (v == -1 && PyErr_Occurred())) { PyErr_Clear(); return false; }
            it.tag = cond::Item::Tag::Int;
            it.i = v;
            continue;
        }
        return false;
    }
    return true;
}

struct Outcome {
    std::vector<std::uint8_t> truth;
    bool nullable = false;
};

// Reads the mask the frame library gave for one clause.
void read_library_mask(py::handle res, std::size_t n, Outcome& out) {
    out.truth.assign(n, cond::kFalse);
    py::object dtype = res.attr("dtype");
    if (py::str(dtype).cast<std::string>() == "boolean") {
        out.nullable = true;
        py::object arr = res.attr("array");
        py::array values = arr.attr("to_numpy")(py::arg("dtype") = refs().np_bool, py::arg("na_value") = false);
        py::array missing = res.attr("isna")().attr("to_numpy")();
        auto* v = static_cast<const bool*>(values.request().ptr);
        auto* m = static_cast<const bool*>(missing.request().ptr);
        for (std::size_t k = 0; k < n; ++k) out.truth[k] = m[k] ? cond::kMissing : (v[k] ? cond::kTrue : cond::kFalse);
        return;
    }
    py::array values = mod("numpy").attr("asarray")(res, refs().np_bool);
    py::buffer_info info = values.request();
    const char* p = static_cast<const char*>(info.ptr);
    for (std::size_t k = 0; k < n; ++k)
        out.truth[k] = *reinterpret_cast<const bool*>(p + static_cast<std::ptrdiff_t>(k) * info.strides[0]) ? cond::kTrue
                                                                                                           : cond::kFalse;
}

// The clause evaluated by the frame library on the frame (one vectorised evaluation).
void library_clause(py::handle frame, const cond::Clause& c, std::size_t n, Outcome& out) {
    cond::Clause plain = c;
    plain.negated = false;
    std::string text;
    try {
        text = cond::write_clause(plain);
    } catch (const std::invalid_argument& e) {
        raise(PyExc_ValueError, e.what());
    }
    py::object res = frame.attr("eval")(text);
    read_library_mask(res, n, out);
}

// Compares one column natively; false when the column type or the value needs the frame library.
bool native_clause(py::handle column, const cond::Clause& c, std::size_t n, Outcome& out) {
    const Refs& R = refs();
    py::object dtype = column.attr("dtype");
    out.truth.assign(n, cond::kFalse);
    bool text_value = c.value.kind == cond::Value::Kind::Text;
    bool equality = c.op == cond::Op::Eq || c.op == cond::Op::Ne;
    if (py::isinstance(dtype, R.np_dtype)) {
        char kind = dtype.attr("kind").cast<std::string>()[0];
        if (kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f') {
            if (text_value) {
                // Texts never equal numbers; orderings between them are the library's error.
                if (!equality) return false;
                cond::fill(out.truth.data(), n, c.op == cond::Op::Ne ? cond::kTrue : cond::kFalse);
                return true;
            }
            if (c.value.big) return false;
            py::object rt = R.np_result_type(dtype, py_value(c.value));
            char rkind = rt.attr("kind").cast<std::string>()[0];
            int rsize = rt.attr("itemsize").cast<int>();
            cond::NumericMode mode;
            if (rkind == 'f' && rsize == 8) mode = cond::NumericMode::Double;
            else if (rkind == 'f' && rsize == 4) mode = cond::NumericMode::Float;
            else if ((rkind == 'i' || rkind == 'u') && c.value.kind == cond::Value::Kind::Int) mode = cond::NumericMode::Exact;
            else return false;
            py::object arr = column.attr("to_numpy")();
            py::buffer_info info = py::buffer(arr).request();
            cond::ElementType et;
            if (info.ndim != 1 || !element_type(info, kind, et)) return false;
            cond::Number num;
            num.is_int = c.value.kind == cond::Value::Kind::Int;
            num.i = c.value.i;
            num.f = c.value.f;
            cond::compare_numeric(info.ptr, info.strides[0], et, n, c.op, num, mode, out.truth.data());
            return true;
        }
        if (kind == 'O') {
            py::object arr = column.attr("to_numpy")();
            py::buffer_info info = py::buffer(arr).request();
            if (info.ndim != 1) return false;
            std::vector<cond::Item> items;
            if (!object_items(info, items)) return false;
            if (text_value) {
                cond::Text t(c.value.text);
                return cond::compare_items(items.data(), n, c.op, &t, nullptr, out.truth.data());
            }
            if (c.value.big) return false;
            cond::Number num;
            num.is_int = c.value.kind == cond::Value::Kind::Int;
            num.i = c.value.i;
            num.f = c.value.f;
            return cond::compare_items(items.data(), n, c.op, nullptr, &num, out.truth.data());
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
            cond::fill(out.truth.data(), n, c.op == cond::Op::Ne ? cond::kTrue : cond::kFalse);
            return true;
        }
        py::object codes = column.attr("array").attr("codes");
        py::buffer_info info = py::buffer(codes).request();
        if (info.ndim != 1) return false;
        cond::compare_codes(info.ptr, info.strides[0], static_cast<int>(info.itemsize), n, c.op, code, out.truth.data());
        return true;
    }
    return false;
}

// A column of the frame by name: null when the frame has no such column or several of that name.
py::object single_column(py::handle frame, const std::string& name) {
    py::object cols = frame.attr("columns");
    py::str key(name);
    int has = PySequence_Contains(cols.ptr(), key.ptr());
    if (has < 0) { PyErr_Clear(); return py::object(); }
    if (!has) return py::object();
    py::object col = frame[key];
    if (!py::isinstance(col, refs().pd_series)) return py::object();
    return col;
}

struct Combined {
    std::vector<std::uint8_t> truth;
    bool nullable = false;
    bool started = false;
    bool one_column = true;
    std::string column;
};

void add_clause(Combined& acc, const cond::Clause& c, Outcome& o) {
    if (c.negated) cond::negate(o.truth.data(), o.truth.size());
    acc.nullable = acc.nullable || o.nullable;
    if (!acc.started) {
        acc.truth = std::move(o.truth);
        acc.started = true;
        acc.column = c.column;
    } else {
        cond::and_into(acc.truth.data(), o.truth.data(), acc.truth.size());
        if (c.column != acc.column) acc.one_column = false;
    }
}

std::size_t row_count(py::handle frame) { return py::len(frame.attr("index")); }

struct NotNative {};

}  // namespace

py::object eval_mask(py::handle frame, py::handle condition) {
    std::string text;
    std::vector<cond::Clause> clauses;
    bool native = py::isinstance<py::str>(condition);
    if (native) {
        text = condition.cast<std::string>();
        try {
            clauses = cond::parse(text);
        } catch (const cond::ParseError&) {
            native = false;
        }
    }
    if (native) {
        std::size_t n = row_count(frame);
        Combined acc;
        for (auto& c : clauses) {
            py::object col = single_column(frame, c.column);
            if (!col) { native = false; break; }
            Outcome o;
            if (!native_clause(col, c, n, o)) library_clause(frame, c, n, o);
            add_clause(acc, c, o);
        }
        if (native) {
            const Refs& R = refs();
            py::object name = acc.one_column ? py::object(py::str(acc.column)) : py::object(py::none());
            bool* v = nullptr;
            py::object values = new_bool_array(n, &v);
            for (std::size_t k = 0; k < n; ++k) v[k] = acc.truth[k] == cond::kTrue;
            py::object data = values;
            if (acc.nullable) {
                bool* m = nullptr;
                py::object missing = new_bool_array(n, &m);
                for (std::size_t k = 0; k < n; ++k) m[k] = acc.truth[k] == cond::kMissing;
                data = R.boolean_array(values, missing);
            }
            return R.pd_series(data, py::arg("index") = frame.attr("index"), py::arg("name") = name,
                               py::arg("copy") = false);
        }
    }
    return frame.attr("eval")(condition);
}

py::object query_mask(py::handle frame, const std::string& condition) {
    std::size_t n = row_count(frame);
    Combined acc;
    try {
        cond::parse_tolerant(condition, [&](const cond::Clause& c) {
            py::object col = single_column(frame, c.column);
            if (!col) {
                // The frame library's own error for an absent column (KeyError), or its column.
                py::object got = frame[py::str(c.column)];
                (void)got;
            }
            Outcome o;
            if (!col || !native_clause(col, c, n, o)) library_clause(frame, c, n, o);
            add_clause(acc, c, o);
        });
    } catch (const cond::ParseError& e) {
        switch (e.kind) {
            case cond::ParseError::Kind::Missing: raise(PyExc_IndexError, "list index out of range");
            case cond::ParseError::Kind::Operator: raise(PyExc_ValueError, "Unknown operator \"" + e.word + "\"");
            case cond::ParseError::Kind::BadValue:
                if (e.word.find('.') != std::string::npos)
                    raise(PyExc_ValueError, "could not convert string to float: " + py::repr(py::str(e.word)).cast<std::string>());
                raise(PyExc_ValueError, "invalid literal for int() with base 10: " + py::repr(py::str(e.word)).cast<std::string>());
            default: raise(PyExc_ValueError, e.what());
        }
    }
    bool* v = nullptr;
    py::object values = new_bool_array(n, &v);
    for (std::size_t k = 0; k < n; ++k) v[k] = acc.started && acc.truth[k] == cond::kTrue;
    return values;
}

std::string write_clause(const std::string& column, cond::Op op, py::handle value, bool negated) {
    try {
        if (py::isinstance<py::str>(value)) return cond::write_clause(column, op, value.cast<std::string>(), negated);
        if (py::isinstance<py::bool_>(value)) return cond::write_clause(column, op, static_cast<std::int64_t>(value.cast<bool>()), negated);
        if (py::isinstance<py::int_>(value)) {
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
            if (!overflow) return cond::write_clause(column, op, static_cast<std::int64_t>(v), negated);
            cond::Value big;
            big.kind = cond::Value::Kind::Int;
            big.big = true;
            big.literal = py::str(value).cast<std::string>();
            return cond::write_clause(column, op, big, negated);
        }
        return cond::write_clause(column, op, py::reinterpret_borrow<py::object>(value).cast<double>(), negated);
    } catch (const std::invalid_argument& e) {
        raise(PyExc_ValueError, e.what());
    }
}

}  // namespace kirv::datasets::frame_condition
