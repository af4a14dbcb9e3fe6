// NumPy arrays seen as strided numeric columns by the kernels, and values keyed for comparison
// with a column exactly as NumPy's element-wise `==` compares them (its type promotion included).
#pragma once

#include <pybind11/numpy.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "core/columns.hpp"
#include "core/outcomes.hpp"
#include "interp/interp.hpp"
#include "interp/numpy_util.hpp"

namespace kirv::numeric {

namespace py = pybind11;
namespace cl = kirv::core::columns;
namespace oc = kirv::core::outcomes;

// The kernels' element type of a NumPy dtype; false for any other dtype (text, objects, dates,
// complex, extended precision).
inline bool column_type(const py::dtype& dt, cl::Type& t) {
    const char k = dt.kind();
    const auto size = dt.itemsize();
    static const struct { char kind; py::ssize_t size; cl::Type type; } kTypes[] = {
        {'b', 1, cl::Type::Bool}, {'i', 1, cl::Type::I8},  {'i', 2, cl::Type::I16}, {'i', 4, cl::Type::I32},
        {'i', 8, cl::Type::I64},  {'u', 1, cl::Type::U8},  {'u', 2, cl::Type::U16}, {'u', 4, cl::Type::U32},
        {'u', 8, cl::Type::U64},  {'f', 2, cl::Type::F16}, {'f', 4, cl::Type::F32}, {'f', 8, cl::Type::F64}};
    for (const auto& e : kTypes)
        if (e.kind == k && e.size == size) {
            t = e.type;
            return true;
        }
    return false;
}

// Whether the array's elements are stored in the machine's byte order.
inline bool native_order(const py::array& a) {
    const char order = a.dtype().byteorder();
    if (order == '=' || order == '|') return true;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return order == '>';
#else
    return order == '<';
#endif
}

// A variable of a measure holds one value per row: an array, series or frame of any other number
// of dimensions (a two-column frame, an (n, k) array) is refused with a ValueError naming it.
inline void require_one_dimensional(const char* name, py::handle values) {
    if (!py::hasattr(values, "ndim")) return;
    if (py::cast<int>(values.attr("ndim")) != 1)
        interp::raise(PyExc_ValueError, std::string(name) + " must be one-dimensional (one value per row), got shape " +
                                            py::str(values.attr("shape")).cast<std::string>());
}

// Whether predictions name classes rather than numbers: texts, or objects other than numbers and
// flags (texts of a frame's text or category column, mixed values).
inline bool names_classes(const py::array& pred) {
    const char k = pred.dtype().kind();
    if (k == 'U' || k == 'S') return true;
    if (k != 'O') return false;
    const std::string inferred =
        py::str(interp::cached_attr("pandas.api.types", "infer_dtype")(pred, py::arg("skipna") = true));
    for (const char* number : {"integer", "floating", "mixed-integer-float", "decimal", "boolean", "empty"})
        if (inferred == number) return false;
    return true;
}

// The number of rows of a per-row argument (`len`), or -1 when it has none (a scalar, a text, a
// 0-d array, None): such a value is left to the code that reads it.
inline long long rows_of(py::handle values) {
    if (!values || values.is_none() || PyUnicode_Check(values.ptr()) || PyBytes_Check(values.ptr())) return -1;
    const Py_ssize_t n = PyObject_Length(values.ptr());
    if (n < 0) {
        PyErr_Clear();
        return -1;
    }
    return static_cast<long long>(n);
}

// Raises `kirv.utils.LengthMismatchError` for two per-row arguments of different lengths: `who`
// names the function, `a` and `b` the arguments, `na` and `nb` their row counts; `more` (when not
// empty) follows the message and tells what made them differ.
[[noreturn]] inline void raise_length_mismatch(const std::string& who, const char* a, long long na, const char* b,
                                               long long nb, const std::string& more = {}) {
    interp::raise(interp::import_from("kirv.utils", "LengthMismatchError"),
                  who + ": " + a + " has " + std::to_string(na) + " entries but " + b + " has " + std::to_string(nb) +
                      "; they must line up one to one" + (more.empty() ? "" : ". " + more));
}

// Refuses per-row arguments of different lengths (`who` names the function, each pair names an
// argument and gives its row count; -1 counts are not compared) with `kirv.utils.LengthMismatchError`.
inline void require_same_rows(const std::string& who, std::initializer_list<std::pair<const char*, long long>> args) {
    const std::pair<const char*, long long>* first = nullptr;
    for (const auto& arg : args) {
        if (arg.second < 0) continue;
        if (!first) {
            first = &arg;
            continue;
        }
        if (arg.second == first->second) continue;
        raise_length_mismatch(who, first->first, first->second, arg.first, arg.second);
    }
}

// `numpy.asarray(values)`, which must be one-dimensional (nested lists, for example, are not); the
// frame library's NA is NaN in it (`interp::numpy_values`).
inline py::array one_dimensional_array(const char* name, py::handle values) {
    require_one_dimensional(name, values);
    py::array a = py::reinterpret_borrow<py::array>(interp::numpy_values(values));
    require_one_dimensional(name, a);
    return a;
}

// A one-dimensional numeric array as a column. The array is kept (converted to the machine's byte
// order first when it is not in it) for as long as the column is used.
struct Column {
    py::array owner;
    cl::View view;
    bool ok = false;
};

inline Column column_of(py::handle x) {
    Column c;
    if (!py::isinstance<py::array>(x)) return c;
    py::array a = py::reinterpret_borrow<py::array>(x);
    if (a.ndim() != 1 || !column_type(a.dtype(), c.view.type)) return c;
    if (!native_order(a)) a = py::reinterpret_borrow<py::array>(a.attr("astype")(a.dtype().attr("newbyteorder")("=")));
    c.owner = a;
    c.view.data = static_cast<const char*>(a.data());
    c.view.stride = a.strides(0);
    c.view.size = static_cast<std::size_t>(a.shape(0));
    c.ok = true;
    return c;
}

// The common floating type NumPy compares `a` and `b` in (`numpy.result_type`, values of scalars
// taken into account as NumPy does); false when it is not a half, single or double float.
inline bool float_result(py::handle a, py::handle b, py::object& dtype) {
    PyObject* r = PyObject_CallFunctionObjArgs(interp::cached_attr("numpy", "result_type").ptr(), a.ptr(), b.ptr(),
                                               nullptr);
    if (!r) {
        PyErr_Clear();  // no common type: left to NumPy's own comparison
        return false;
    }
    dtype = py::reinterpret_steal<py::object>(r);
    py::dtype dt = py::reinterpret_borrow<py::dtype>(dtype);
    return dt.kind() == 'f' && dt.itemsize() <= 8;
}

enum class ValueKind { None, Integer, Real, Other };

inline ValueKind value_kind(py::handle v) {
    if (v.is_none()) return ValueKind::None;
    PyObject* o = v.ptr();
    if (PyBool_Check(o) || PyLong_Check(o)) return ValueKind::Integer;
    if (PyFloat_Check(o)) return ValueKind::Real;
    if (PyObject_IsInstance(o, interp::cached_attr("numpy", "bool_").ptr()) == 1 ||
        PyObject_IsInstance(o, interp::cached_attr("numpy", "integer").ptr()) == 1)
        return ValueKind::Integer;
    if (PyObject_IsInstance(o, interp::cached_attr("numpy", "floating").ptr()) == 1) return ValueKind::Real;
    if (PyErr_Occurred()) throw py::error_already_set();
    return ValueKind::Other;
}

// `value` keyed for comparison with the elements of `array` (whose column type is `t`), as
// `array == value` compares them; false when NumPy's own comparison has to decide.
inline bool key_for(const py::array& array, cl::Type t, py::handle value, oc::Key& key) {
    const ValueKind vk = value_kind(value);
    if (vk == ValueKind::None) {  // equals no number
        key = oc::Key::none();
        return true;
    }
    if (vk == ValueKind::Other) return false;
    if (vk == ValueKind::Integer && cl::is_integer(t)) {
        // Whole numbers are compared exactly, whatever their types.
        py::int_ v(py::reinterpret_borrow<py::object>(value));
        if (t == cl::Type::U64) {
            unsigned long long u = PyLong_AsUnsignedLongLong(v.ptr());
            if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
                PyErr_Clear();
                key = oc::Key::none();
            } else {
                key = oc::Key::unsigned_int(u);
            }
            return true;
        }
        int overflow = 0;
        long long s = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (s == -1 && PyErr_Occurred()) throw py::error_already_set();
        key = overflow ? oc::Key::none() : oc::Key::signed_int(s);
        return true;
    }
    py::object dtype;
    if (!float_result(array, value, dtype)) return false;
    key = oc::Key::real(py::cast<double>(py::float_(dtype.attr("type")(value))));
    return true;
}

// How `a == b` compares two columns element by element; false when NumPy has to decide.
inline bool pair_mode(const Column& a, const Column& b, oc::Mode& mode) {
    const cl::Type x = a.view.type, y = b.view.type;
    if (cl::is_integer(x) && cl::is_integer(y)) {
        if (x != cl::Type::U64 && y != cl::Type::U64) {
            mode = oc::Mode::Signed;
            return true;
        }
        if (cl::is_unsigned(x) && cl::is_unsigned(y)) {
            mode = oc::Mode::Unsigned;
            return true;
        }
        return false;  // 64-bit unsigned against signed
    }
    py::object dtype;
    if (!float_result(a.owner.dtype(), b.owner.dtype(), dtype)) return false;
    mode = oc::Mode::Float;
    return true;
}

}  // namespace kirv::numeric
