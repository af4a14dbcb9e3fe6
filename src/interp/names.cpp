// Lists of names in messages (see names.hpp).
#include "interp/names.hpp"

#include <cmath>
#include <vector>

namespace kirv::interp {

std::string quoted_names(py::handle names) {
    py::list out;
    for (auto name : names) out.append(py::repr(name));
    return py::str(", ").attr("join")(out).cast<std::string>();
}

py::list unknown_names(py::handle given, py::handle known) {
    py::list unknown;
    for (auto name : given)
        if (!contains(known, name) && !contains(unknown, name)) unknown.append(name);
    return unknown;
}

py::list closest_texts(py::handle word, py::handle texts, int n) {
    return cached_attr("difflib", "get_close_matches")(word, texts, py::arg("n") = n, py::arg("cutoff") = 0.6);
}

std::string type_name(py::handle value, bool qualified) {
    return py::str(py::type::handle_of(value).attr(qualified ? "__qualname__" : "__name__")).cast<std::string>();
}

void check_storable_text(const std::string& what, py::handle value) {
    if (!PyUnicode_Check(value.ptr())) return;
    Py_ssize_t at = PyUnicode_FindChar(value.ptr(), 0, 0, PyUnicode_GET_LENGTH(value.ptr()), 1);
    if (at == -2) throw py::error_already_set();
    if (at < 0) return;
    raise(PyExc_ValueError, what + " " + py::repr(value).cast<std::string>() + " holds a NUL character ('\\x00') at " +
                                "position " + std::to_string(at) + ", which kirv cannot record (a PostgreSQL "
                                "database refuses it): leave it out of the text");
}

void check_storable_texts(const std::string& what, py::handle values) {
    if (values.is_none() || PyUnicode_Check(values.ptr())) return check_storable_text(what, values);
    for (auto value : values) check_storable_text(what, value);
}

namespace {

// The characters of a text, read in place; a position past the end reads as 1, a character that
// no test below looks for.
struct Chars {
    explicit Chars(py::handle text) {
        if (PyUnicode_READY(text.ptr()) == -1) throw py::error_already_set();
        kind = PyUnicode_KIND(text.ptr());
        data = PyUnicode_DATA(text.ptr());
        n = PyUnicode_GET_LENGTH(text.ptr());
    }
    Py_UCS4 operator[](Py_ssize_t i) const { return i < n ? PyUnicode_READ(kind, data, i) : Py_UCS4(1); }
    int kind;
    const void* data;
    Py_ssize_t n;
};

}  // namespace

py::object exact_text(py::handle value) {
    PyObject* text = PyObject_Str(value.ptr());
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(text);
}

namespace {

bool missing_label(PyObject* o) { return o == Py_None || (PyFloat_Check(o) && std::isnan(PyFloat_AS_DOUBLE(o))); }

// A label as its text; a list of labels (one level: a label inside it is written whole, whatever it
// holds) as the list of their texts.
py::object label_text(py::handle value) {
    PyObject* o = value.ptr();
    if (missing_label(o)) return py::reinterpret_borrow<py::object>(value);
    if (!PyList_Check(o) && !PyTuple_Check(o)) return exact_text(value);
    py::list out;
    for (auto item : value)
        out.append(missing_label(item.ptr()) ? py::reinterpret_borrow<py::object>(item) : exact_text(item));
    return std::move(out);
}

}  // namespace

py::list label_texts(py::handle values) {
    py::list out;
    py::object items = py::hasattr(values, "tolist") ? values.attr("tolist")() : py::reinterpret_borrow<py::object>(values);
    for (auto value : items) out.append(label_text(value));
    return out;
}

py::object plain_label(py::handle label) {
    if (!PyUnicode_Check(label.ptr()) || PyUnicode_CheckExact(label.ptr()))
        return py::reinterpret_borrow<py::object>(label);
    // The text itself, not its `str`: a text enumeration's member writes itself otherwise.
    PyObject* text = PyUnicode_FromObject(label.ptr());
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(text);
}

py::object plain_labels(py::handle names) {
    py::object same = py::reinterpret_borrow<py::object>(names);
    if (!PyList_Check(names.ptr()) && !PyTuple_Check(names.ptr())) return same;
    py::list out;
    bool changed = false;
    for (auto label : names) {
        py::object plain = plain_label(label);
        changed = changed || !plain.is(label);
        out.append(plain);
    }
    return changed ? py::object(out) : same;
}

py::object recorded_text(py::handle value) {
    py::object same = py::reinterpret_borrow<py::object>(value);
    if (!PyUnicode_Check(value.ptr())) return same;
    // Escaped when a reader would not take it as it is: it holds a NUL, or a backslash that reads
    // as the start of one of the two escapes ("\\" or "\x00").
    const Chars at(value);
    bool escaped = false;
    for (Py_ssize_t i = 0; i < at.n && !escaped; ++i)
        escaped = at[i] == 0 ||
                  (at[i] == '\\' && (at[i + 1] == '\\' || (at[i + 1] == 'x' && at[i + 2] == '0' && at[i + 3] == '0')));
    if (!escaped) return same;
    return exact_text(value).attr("replace")("\\", "\\\\").attr("replace")(py::str("\0", 1), "\\x00");
}

py::object recorded_rule(py::handle rule) {
    py::object same = py::reinterpret_borrow<py::object>(rule);
    if (!PyUnicode_Check(rule.ptr())) return same;
    const Chars at(rule);
    Py_ssize_t first = PyUnicode_FindChar(rule.ptr(), 0, 0, at.n, 1);
    if (first == -2) throw py::error_already_set();
    if (first < 0) return same;
    std::vector<Py_UCS4> out;
    out.reserve(static_cast<std::size_t>(at.n) + 8);
    Py_ssize_t run = 0;  // backslashes just before
    for (Py_ssize_t i = 0; i < at.n; ++i) {
        Py_UCS4 c = at[i];
        if (c != 0) {
            out.push_back(c);
            run = c == '\\' ? run + 1 : 0;
            continue;
        }
        // A backslash left alone before the NUL stood for itself: it is doubled, so that the
        // escape that follows is read as one.
        if (run % 2 == 1) out.push_back('\\');
        for (char e : {'\\', 'x', '0', '0'}) out.push_back(static_cast<Py_UCS4>(e));
        run = 0;
    }
    PyObject* text = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size()));
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(text);
}

}  // namespace kirv::interp
