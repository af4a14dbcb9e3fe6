// Distinct values of a column, texts compared whole (see distinct.hpp).
#include "interp/distinct.hpp"

#include <pybind11/numpy.h>

#include <cstring>
#include <utility>
#include <vector>

namespace kirv::interp {

namespace {

using Intp = py::array_t<Py_ssize_t, py::array::c_style>;

// Whether `o` is a text or bytes value whose last character is a NUL.
bool ends_in_nul(PyObject* o) {
    if (PyUnicode_Check(o)) {
        // The length guard comes first, because an empty text has no last character and index n -
        // 1 would be -1.
        const Py_ssize_t n = PyUnicode_GET_LENGTH(o);
        return n > 0 && PyUnicode_ReadChar(o, n - 1) == 0;
    }
    if (PyBytes_Check(o)) {
        const Py_ssize_t n = PyBytes_GET_SIZE(o);
        return n > 0 && PyBytes_AS_STRING(o)[n - 1] == 0;
    }
    return false;
}

bool is_array(py::handle h) { return py::isinstance<py::array>(h); }
bool is_series(py::handle h) { return py::isinstance(h, cached_attr("pandas", "Series")); }
bool is_index(py::handle h) { return py::isinstance(h, cached_attr("pandas", "Index")); }

// Whether a NumPy text array ('U') holds a NUL inside one of its texts: NumPy drops trailing NULs
// of each element, so only a NUL followed by another character within an element survives.
bool unicode_array_holds_inner_nul(const py::array& a) {
    // NumPy stores each character of a 'U' element in four bytes, so an itemsize of 12 means texts
    // of up to 3 characters.
    const auto width = static_cast<std::size_t>(a.itemsize()) / 4;
    const auto n = static_cast<std::size_t>(a.size());
    // An inner NUL needs another character after it, so elements of width 0 or 1 can't hold one.
    if (width < 2) return false;
    // The copy, or the array itself when already contiguous, lets the scan below find character k
    // of element i at plain offset (i * width + k) * 4, whatever the strides of `a`.
    py::array c = py::reinterpret_borrow<py::array>(cached_attr("numpy", "ascontiguousarray")(a));
    const auto* data = static_cast<const char*>(c.data());
    for (std::size_t i = 0; i < n; ++i) {
        bool nul = false;
        for (std::size_t k = 0; k < width; ++k) {
            std::uint32_t unit;
            std::memcpy(&unit, data + (i * width + k) * 4, 4);
            // A zero unit may be mere padding, so it is only remembered until a nonzero unit
            // follows in the same element. The units 97, 0, 98 ("a\0b") return true at 98, while
            // 97, 0, 0 reaches the end as padding.
            if (unit == 0) nul = true;
            else if (nul) return true;
        }
    }
    return false;
}

// `values` as a one-dimensional NumPy array of objects, when it is a column that can hold texts the
// frame library would number through its text table; None otherwise.
py::object object_values(py::handle values) {
    py::object np_asarray = cached_attr("numpy", "asarray");
    if (is_array(values)) {
        py::array a = py::reinterpret_borrow<py::array>(values);
        if (a.ndim() != 1) return py::none();
        const char kind = a.dtype().kind();
        if (kind == 'O') return py::reinterpret_borrow<py::object>(values);
        // The conversion makes an interpreter object of every element, so it is done only when an
        // inner NUL has survived in the array; without one, there is nothing for the callers to
        // treat differently.
        if (kind == 'U' && unicode_array_holds_inner_nul(a)) return a.attr("astype")("O");
        return py::none();
    }
    if (py::isinstance<py::list>(values) || py::isinstance<py::tuple>(values)) {
        py::sequence items = py::reinterpret_borrow<py::sequence>(values);
        const auto n = static_cast<py::ssize_t>(py::len(items));
        // The array is filled slot by slot instead of being built from the sequence, so NumPy
        // never gets to choose a fixed-width text type or to read nested sequences as further
        // dimensions.
        py::array out = cached_attr("numpy", "empty")(n, py::arg("dtype") = "O");
        auto** slots = static_cast<PyObject**>(out.mutable_data());
        for (py::ssize_t i = 0; i < n; ++i) {
            py::object item = items[static_cast<std::size_t>(i)];
            // The array owns a reference in each slot: what `empty` put there is released, and the
            // reference held by `item` is handed over without another increment.
            Py_XDECREF(slots[i]);
            slots[i] = item.release().ptr();
        }
        return std::move(out);
    }
    py::object dtype = py::getattr(values, "dtype", py::none());
    if (dtype.is_none()) return py::none();
    if (py::isinstance(dtype, cached_attr("numpy", "dtype"))) {
        const std::string kind = py::str(dtype.attr("kind")).cast<std::string>();
        if (kind != "O" && kind != "U") return py::none();
        // A series or index over a NumPy dtype becomes a plain array here, so the recursion ends
        // in the array branch above.
        return object_values(np_asarray(values));
    }
    // Texts kept as interpreter objects by the frame library's own text type; its Arrow-backed
    // storage numbers them by their full length already.
    if (py::isinstance(dtype, cached_attr("pandas", "StringDtype")) &&
        py::str(py::getattr(dtype, "storage", py::none())).cast<std::string>() == "python")
        return np_asarray(values, py::arg("dtype") = "O");
    return py::none();
}

// A texts-only array: codes in order of first appearance (or of the sorted texts) by the
// interpreter's equality, and the position of the first row of each code.
std::pair<Intp, std::vector<Py_ssize_t>> number_texts(const py::array& texts, bool sort) {
    // Contiguous storage lets `items[i]` be row i even when `texts` is a strided view. `c` must
    // outlive the loops, since `items` holds borrowed pointers into it.
    py::array c = py::reinterpret_borrow<py::array>(cached_attr("numpy", "ascontiguousarray")(texts));
    const auto n = static_cast<Py_ssize_t>(c.size());
    auto* const* items = static_cast<PyObject* const*>(c.data());
    Intp codes(n);
    Py_ssize_t* out = codes.mutable_data();
    std::vector<Py_ssize_t> first;
    py::dict seen;
    for (Py_ssize_t i = 0; i < n; ++i) {
        // The lookup returns a borrowed reference, and null both for an absent key and for a
        // failure, hence the error check before a new code is given out.
        PyObject* found = PyDict_GetItemWithError(seen.ptr(), items[i]);
        if (found) {
            out[i] = PyLong_AsSsize_t(found);
            continue;
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        // The next code is the number of distinct texts so far, so `first[code]` is always the row
        // where that code appeared first.
        const auto code = static_cast<Py_ssize_t>(first.size());
        py::int_ number(code);
        if (PyDict_SetItem(seen.ptr(), items[i], number.ptr()) != 0) throw py::error_already_set();
        first.push_back(i);
        out[i] = code;
    }
    if (sort && first.size() > 1) {
        py::list distinct;
        for (Py_ssize_t at : first) distinct.append(py::handle(items[at]));
        // This sorts the codes by their texts, so `order[r]` is the old code of the text with rank
        // r. Rows "b", "a\0", "b" have codes 0, 1, 0 and first rows 0, 1; the order is 1, 0, which
        // turns the codes into 1, 0, 1 and the first rows into 1, 0.
        py::list order = builtin("sorted")(builtin("range")(distinct.size()), py::arg("key") = distinct.attr("__getitem__"));
        std::vector<Py_ssize_t> rank(first.size()), sorted_first(first.size());
        for (std::size_t r = 0; r < first.size(); ++r) {
            const auto old = order[r].cast<std::size_t>();
            rank[old] = static_cast<Py_ssize_t>(r);
            sorted_first[r] = first[old];
        }
        // Codes are rewritten only after `rank` is complete, and `first` is reordered along with
        // them so that it still matches code by code.
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = rank[static_cast<std::size_t>(out[i])];
        first = std::move(sorted_first);
    }
    return {std::move(codes), std::move(first)};
}

// The values of `values` at `positions`, of the type the frame library's `unique` gives for it.
py::object taken(py::handle values, const py::object& texts, const std::vector<Py_ssize_t>& positions) {
    Intp at(static_cast<py::ssize_t>(positions.size()));
    std::copy(positions.begin(), positions.end(), at.mutable_data());
    if (is_index(values)) return values.attr("take")(at);
    // For a series with an extension dtype the values are taken from its underlying array, which
    // keeps that type and drops the row labels.
    if (is_series(values) && !py::isinstance(values.attr("dtype"), cached_attr("numpy", "dtype")))
        return values.attr("array").attr("take")(at);
    if (!is_series(values) && !is_array(values) && py::hasattr(values, "take") &&
        py::isinstance(values, cached_attr("pandas.api.extensions", "ExtensionArray")))
        return values.attr("take")(at);
    // Series over NumPy dtypes, arrays, lists and tuples end up here and give an array of objects.
    return texts.attr("take")(at);
}

}  // namespace

py::object texts_with_nul(py::handle values) {
    py::object objects = object_values(values);
    if (objects.is_none()) return objects;
    py::array a = py::reinterpret_borrow<py::array>(objects);
    const auto n = a.size();
    if (n == 0) return py::none();
    // The array may be a view with gaps or a negative step, so the elements are reached through
    // the stride and not by indexing a packed buffer.
    const auto stride = a.strides(0);
    const char* base = static_cast<const char*>(a.data());
    bool nul = false;
    for (py::ssize_t i = 0; i < n; ++i) {
        PyObject* o = *reinterpret_cast<PyObject* const*>(base + i * stride);
        // This test runs for every element, even after a NUL was found: in "a\0" followed by a
        // missing value, the second element must still turn the answer into None.
        if (!PyUnicode_Check(o)) return py::none();
        if (!nul) {
            const Py_ssize_t at = PyUnicode_FindChar(o, 0, 0, PyUnicode_GET_LENGTH(o), 1);
            // The search gives -1 when there is no NUL and -2 when it failed with an error set.
            if (at == -2) throw py::error_already_set();
            nul = at >= 0;
        }
    }
    return nul ? objects : py::none();
}

bool holds_nul_texts(py::handle frame) {
    if (!py::isinstance(frame, cached_attr("pandas", "DataFrame"))) return !texts_with_nul(frame).is_none();
    py::object iloc = frame.attr("iloc");
    const auto width = py::len(frame.attr("columns"));
    py::object all_rows = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
    // Columns are read by position, so frames with repeated labels still yield one column at a
    // time.
    for (std::size_t j = 0; j < width; ++j)
        if (!texts_with_nul(iloc[py::make_tuple(all_rows, py::int_(j))]).is_none()) return true;
    return false;
}

py::tuple factorize(py::handle values, bool sort, bool use_na_sentinel) {
    py::object texts = texts_with_nul(values);
    if (texts.is_none())
        return cached_attr("pandas", "factorize")(values, py::arg("sort") = sort,
                                                   py::arg("use_na_sentinel") = use_na_sentinel);
    // Texts only: no missing value, so the sentinel changes nothing.
    auto [codes, first] = number_texts(texts, sort);
    py::object uniques = taken(values, texts, first);
    // `taken` gives an array for a series, whereas `pandas.factorize` gives an index of distinct
    // values for one.
    if (is_series(values)) uniques = cached_attr("pandas", "Index")(uniques);
    return py::make_tuple(codes, uniques);
}

py::object unique(py::handle values) {
    py::object texts = texts_with_nul(values);
    if (texts.is_none()) return cached_attr("pandas", "unique")(values);
    return taken(values, texts, number_texts(texts, false).second);
}

long long nunique(py::handle values, bool dropna) {
    py::object texts = texts_with_nul(values);
    if (texts.is_none()) {
        py::object series = is_series(values) ? py::reinterpret_borrow<py::object>(values)
                                              : cached_attr("pandas", "Series")(values);
        return series.attr("nunique")(py::arg("dropna") = dropna).cast<long long>();
    }
    // There is one first row per distinct text, so their number is the answer. `dropna` plays no
    // part, as a column with a missing value never gets past `texts_with_nul`.
    return static_cast<long long>(number_texts(texts, false).second.size());
}

py::object duplicated(py::handle values) {
    py::object texts = texts_with_nul(values);
    if (texts.is_none()) {
        // Lists and NumPy arrays have no `duplicated` of their own and are wrapped in a series
        // first.
        py::object column = py::hasattr(values, "duplicated") ? py::reinterpret_borrow<py::object>(values)
                                                               : cached_attr("pandas", "Series")(values);
        return cached_attr("numpy", "asarray")(column.attr("duplicated")(), py::arg("dtype") = "bool");
    }
    auto numbered = number_texts(texts, false);
    const Py_ssize_t* codes = numbered.first.data();
    const auto n = static_cast<py::ssize_t>(numbered.first.size());
    py::array_t<bool> out(n);
    bool* flags = out.mutable_data();
    std::vector<bool> seen(numbered.second.size(), false);
    for (py::ssize_t i = 0; i < n; ++i) {
        const auto code = static_cast<std::size_t>(codes[i]);
        // The flag is read before the code is marked, so a first appearance stays false: codes 0,
        // 1, 0 give false, false, true.
        flags[i] = seen[code];
        seen[code] = true;
    }
    return std::move(out);
}

py::object texts_kept(py::handle values) {
    if (!py::isinstance<py::list>(values) && !py::isinstance<py::tuple>(values))
        return py::reinterpret_borrow<py::object>(values);
    bool any = false;
    for (auto item : values) {
        if (py::isinstance<py::list>(item) || py::isinstance<py::tuple>(item))
            return py::reinterpret_borrow<py::object>(values);  // rows of a table: NumPy's own reading
        // Only the test for a NUL is skipped once one is found; the loop itself goes on, because a
        // nested list or tuple further along still sends the whole value back unchanged.
        any = any || ends_in_nul(item.ptr());
    }
    return any ? object_values(values) : py::reinterpret_borrow<py::object>(values);
}

py::object comparable(py::handle value) {
    if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) return texts_kept(value);
    if (!ends_in_nul(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    // An empty shape makes a 0-d array, which has exactly one slot to fill.
    py::array held = cached_attr("numpy", "empty")(py::tuple(), py::arg("dtype") = "O");
    auto** slot = static_cast<PyObject**>(held.mutable_data());
    // The array's slot needs a reference of its own, since `value` is only borrowed from the
    // caller.
    Py_INCREF(value.ptr());
    Py_XDECREF(*slot);
    *slot = value.ptr();
    return std::move(held);
}

py::object texts_as_codes(py::handle frame) {
    auto codes_of = [](py::handle column) -> py::object {
        py::object texts = texts_with_nul(column);
        // A null object, not None, marks a column that needs no replacement; both uses below test
        // for it.
        if (texts.is_none()) return py::object();
        return number_texts(texts, false).first;
    };
    if (!py::isinstance(frame, cached_attr("pandas", "DataFrame"))) {
        py::object codes = codes_of(frame);
        if (!codes) return py::reinterpret_borrow<py::object>(frame);
        // The codes carry over the index and name of the original, so row labels and alignment
        // stay the same.
        return cached_attr("pandas", "Series")(codes, py::arg("index") = frame.attr("index"),
                                               py::arg("name") = frame.attr("name"));
    }
    py::object iloc = frame.attr("iloc");
    const auto width = py::len(frame.attr("columns"));
    py::object all_rows = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
    py::object out;
    for (std::size_t j = 0; j < width; ++j) {
        py::object codes = codes_of(iloc[py::make_tuple(all_rows, py::int_(j))]);
        if (!codes) continue;
        // The copy is made at the first column to be replaced and is shallow: the other columns
        // share their data with `frame`, and a frame with nothing to replace costs no copy.
        if (!out) out = frame.attr("copy")(py::arg("deep") = false);
        // `isetitem` puts a new column in place by position, so the caller's frame keeps its texts
        // and repeated labels cause no mix-up.
        out.attr("isetitem")(py::int_(j), codes);
    }
    return out ? out : py::reinterpret_borrow<py::object>(frame);
}

}  // namespace kirv::interp
