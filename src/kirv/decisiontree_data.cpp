/*
 * Keeps the data behind an issue tree, a frame x and a target y, and derives from it on demand
 * float columns, factor codes, sort orders and group flags that later calls reuse. A column is
 * named by its position in x, or by kY for the target. Numeric columns feed the sorting of node
 * rows, while coded columns feed the group flags and the distinct count of y. A node is a list of
 * row numbers plus a shared pointer to its tree, so nodes built from the same x and y objects
 * share one set of caches. Python sees such a list as a boolean mask over the whole frame.
 */
#include "kirv/decisiontree_data.hpp"
#include "interp/distinct.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <limits>

#include "interp/numpy_util.hpp"
#include "interp/time_values.hpp"

namespace kirv::decisiontree {

using namespace kirv::interp;

namespace {

constexpr double kExactInts = 4503599627370496.0;  // 2^52: integers below it keep exact differences

bool is_ndarray(py::handle o) { return py::isinstance(o, cached_attr("numpy", "ndarray")); }
bool is_series(py::handle o) { return py::isinstance(o, cached_attr("pandas", "Series")); }

// Whether a group value lists several values (as the array library's `isin` reads it).
bool is_collection(py::handle v) {
    // A string is none of these types, so a group given as text is compared as one value, not
    // letter by letter.
    if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()) || PyAnySet_Check(v.ptr())) return true;
    return is_ndarray(v) || is_series(v) || py::isinstance(v, cached_attr("pandas", "Index"));
}

// The numeric kind of a NumPy dtype; false for anything that must be converted.
bool numpy_kind(py::handle dtype, it::NumKind& kind, bool& integer) {
    std::string k = py::str(dtype.attr("kind"));
    auto size = dtype.attr("itemsize").cast<int>();
    integer = false;
    if (k == "f") {
        kind = size == 4 ? it::NumKind::F32 : size == 2 ? it::NumKind::F16 : it::NumKind::F64;
        // A float wider than 8 bytes is refused, which sends the column through the conversion
        // path of numeric().
        return size <= 8;
    }
    // Unsigned 64-bit integers are left out because values from 2^63 up do not fit the int64 copy
    // that numeric() may take.
    if (k == "i" || (k == "u" && size < 8)) {
        kind = it::NumKind::Int;
        integer = true;
        return true;
    }
    // What remains here, uint64 and booleans, is read as plain doubles with no integer copy.
    if (k == "u" || k == "b") {
        kind = it::NumKind::F64;
        return true;
    }
    return false;
}

// The codes of the values' distinct values in sorted order (in order of appearance when they cannot
// be sorted together) as floats, NaN for a missing value.
py::object label_codes(py::handle values) {
    py::tuple f;
    try {
        // Sorting raises TypeError for values without a common order, such as text mixed with
        // numbers; only that error leads to the unsorted second try.
        f = interp::factorize(values, true);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        f = interp::factorize(values, false);
    }
    py::object np = mod("numpy");
    py::object codes = np.attr("asarray")(f[0], py::arg("dtype") = "float64");
    // Missing values carry a negative code, so codes 0, -1, 1 become 0.0, NaN, 1.0. The comparison
    // returns a new reference, which is why it is stolen below.
    PyObject* missing = PyObject_RichCompare(py::object(f[0]).ptr(), py::int_(0).ptr(), Py_LT);
    if (!missing) throw py::error_already_set();
    return np.attr("where")(py::reinterpret_steal<py::object>(missing), np.attr("nan"), codes);
}

}  // namespace

// Identical objects count as equal without calling their own comparison, so one NaN object matches
// itself. A comparison that fails, or whose result has no single truth value, is passed on as the
// Python error.
bool py_eq(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// A single value is tested by equality and a collection by its members, stopping at the first
// match; an empty collection matches nothing.
bool in_group(py::handle value, py::handle group) {
    if (!is_collection(group)) return py_eq(value, group);
    for (auto g : group)
        if (py_eq(value, g)) return true;
    return false;
}

// The result only borrows pointers into this column's vectors, so it must not outlive them or a
// refill of them.
it::Numeric NumericColumn::view() const {
    it::Numeric v;
    v.values = values.data();
    v.ints = ints.empty() ? nullptr : ints.data();
    // An integer column without an integer copy has magnitudes below 2^52, where doubles are
    // exact, so it can be treated as F64.
    v.kind = (kind == it::NumKind::Int && ints.empty()) ? it::NumKind::F64 : kind;
    return v;
}

// Rounds a cut to the precision the column was stored in, so that a value equal to the cut in that
// precision still compares equal after widening. For an F32 column, 0.1 becomes
// 0.10000000149011612, which is what a stored 0.1 reads as; the unrounded cut would lie just below
// it.
double NumericColumn::comparable(double cut) const {
    if (std::isnan(cut)) return cut;
    // 65504 is the largest finite half float. A larger cut skips this step and is rounded to float
    // instead, and one beyond FLT_MAX is returned unchanged.
    if (kind == it::NumKind::F16 && std::fabs(cut) <= 65504.0) return it::round_to_half(cut);
    if ((kind == it::NumKind::F32 || kind == it::NumKind::F16) && std::fabs(cut) <= FLT_MAX)
        return static_cast<double>(static_cast<float>(cut));
    return cut;
}

TreeData::TreeData(py::object x_, py::object y_) : x(std::move(x_)), y(std::move(y_)) {
    if (!py::isinstance(x, cached_attr("pandas", "DataFrame")))
        raise(PyExc_TypeError, "x must be a data frame, not " +
                                   py::str(py::type::handle_of(x).attr("__name__")).cast<std::string>());
    n = py::len(x);
    // Row numbers are stored as Row, so the row count has to fit that type.
    if (n > std::numeric_limits<Row>::max())
        raise(PyExc_ValueError, "an issue tree holds at most 4294967295 rows, x has " + std::to_string(n));
    labels = py::list(x.attr("columns"));
    n_cols = labels.size();
    if (py::len(y) != n)
        raise(PyExc_ValueError, "y must hold one value per row of x: x has " + std::to_string(n) + " rows, y has " +
                                    std::to_string(py::len(y)) + " values");
    // The function form of ndim also accepts a plain list, which has no such attribute. A
    // one-column frame has the right length but two dimensions, and is refused here.
    py::object ndim = cached_attr("numpy", "ndim")(y);
    if (ndim.cast<int>() != 1) raise(PyExc_ValueError, "y must be one-dimensional");
    // Sized once here: numeric() and coded() hand out references into these vectors, and
    // ensure_orders() keeps pointers to their elements, so a later resize would leave them
    // dangling.
    numeric_.resize(n_cols);
    coded_.resize(n_cols);
}

// Selects by position, so repeated column labels cause no ambiguity.
py::object TreeData::column(std::size_t c) const {
    return x.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(c))];
}

py::object TreeData::rows_array(const std::vector<Row>& rows) const {
    py::array_t<std::int64_t> a(static_cast<py::ssize_t>(rows.size()));
    auto* p = a.mutable_data();
    for (std::size_t i = 0; i < rows.size(); ++i) p[i] = rows[i];
    return std::move(a);
}

py::object TreeData::x_rows(const std::vector<Row>& rows, std::ptrdiff_t c) const {
    py::object idx = rows_array(rows);
    if (c != kY) return x.attr("iloc")[py::make_tuple(idx, py::int_(c))];
    // Row numbers are positions. Plain indexing of a Series would look them up as index labels and
    // could pick other rows.
    if (is_series(y)) return y.attr("iloc")[idx];
    if (is_ndarray(y)) return y[idx];
    return cached_attr("numpy", "asarray")(y)[idx];
}

// Fills the column on first use and then returns the cached one. NumPy numbers are taken directly,
// times become counts, nullable columns get NaN for missing entries, and the rest is left to
// as_f64 to convert. ready is set last, so a failed conversion is tried again on the next call.
// The caller must hold the GIL.
NumericColumn& TreeData::numeric(std::ptrdiff_t c) {
    NumericColumn& col = c == kY ? y_numeric_ : numeric_.at(static_cast<std::size_t>(c));
    if (col.ready) return col;
    py::object np = mod("numpy");
    bool integer = false;
    py::object arr;
    F64 d;
    try {
        py::object values = c == kY ? y : column(static_cast<std::size_t>(c));
        if (!is_ndarray(values) && !is_series(values)) values = np.attr("asarray")(texts_kept(values));
        py::object dtype = values.attr("dtype");
        if (py::isinstance(dtype, cached_attr("numpy", "dtype")) && numpy_kind(dtype, col.kind, integer)) {
            arr = np.attr("asarray")(values);
        } else {
            col.kind = it::NumKind::F64;
            bool np_dtype = py::isinstance(dtype, cached_attr("numpy", "dtype"));
            // Dates (zoned ones at their instants) and durations as their counts of the dtype's
            // unit; a missing one (NaT) is missing, not the smallest count.
            py::object counts = time_counts(values);
            // An empty result means the values are not times, and the other conversions are tried.
            if (counts) {
                arr = counts;
                col.times = true;
            } else if (is_series(values) && !np_dtype) {
                // Pandas extension types mark missing entries with their own object, which has to
                // be mapped to NaN explicitly on the way to float64.
                arr = values.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = np.attr("nan"));
            } else {
                arr = values;
            }
        }
        try {
            d = as_f64(arr);
        } catch (py::error_already_set& e) {
            // The values a feature is measured against (a protected attribute or a target given as
            // labels) are read as the codes of their sorted distinct values: with two values, the
            // indicator the point-biserial correlation takes.
            if (c != kY || !(e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError))) throw;
            // The codes come from the original values, not from arr. This applies to the target
            // alone; a column of x that cannot be read as numbers raises.
            d = as_f64(label_codes(values));
        }
    } catch (py::error_already_set&) {
        col.failed = true;
        throw;
    }
    col.values.assign(d.data(), d.data() + d.size());
    if (integer) {
        double top = 0;
        for (double v : col.values) top = std::max(top, std::fabs(v));
        // Large integers can merge as doubles: 9007199254740993 reads as 9007199254740992. Once
        // the largest magnitude reaches the limit, the exact int64 values are kept beside the
        // doubles; a column that peaks at 100 keeps none.
        if (top >= kExactInts) {
            auto ints = np.attr("ascontiguousarray")(arr, py::arg("dtype") = "int64")
                            .cast<py::array_t<std::int64_t, py::array::c_style>>();
            col.ints.assign(ints.data(), ints.data() + ints.size());
        }
    }
    col.ready = true;
    return col;
}

// Numbers the distinct values in order of appearance, so codes[i] indexes uniques and a negative
// code marks a missing value. For b, a, b the codes are 0, 1, 0. Like numeric(), it sets ready
// only at the end and needs the GIL until then.
CodedColumn& TreeData::coded(std::ptrdiff_t c) {
    CodedColumn& col = c == kY ? y_coded_ : coded_.at(static_cast<std::size_t>(c));
    if (col.ready) return col;
    py::object values = c == kY ? y : column(static_cast<std::size_t>(c));
    if (!is_ndarray(values) && !is_series(values)) values = mod("numpy").attr("asarray")(texts_kept(values));
    if (is_series(values)) {
        // Plain NumPy columns give their own scalars as values, as the column's `unique` does.
        py::object dtype = values.attr("dtype");
        if (py::isinstance(dtype, cached_attr("numpy", "dtype")) &&
            std::string("biufc").find(py::str(dtype.attr("kind")).cast<std::string>()) != std::string::npos)
            values = values.attr("to_numpy")();
    }
    py::tuple f = interp::factorize(values, false);
    auto codes = mod("numpy").attr("ascontiguousarray")(f[0], py::arg("dtype") = "int64")
                     .cast<py::array_t<std::int64_t, py::array::c_style>>();
    col.codes.assign(codes.data(), codes.data() + codes.size());
    col.uniques = py::list(f[1]);
    col.count = static_cast<std::int64_t>(col.uniques.size());
    py::dict lookup;
    try {
        for (std::int64_t k = 0; k < col.count; ++k) {
            py::object u = col.uniques[static_cast<std::size_t>(k)];
            // If two distinct values are equal as dictionary keys, the first keeps the entry, so a
            // lookup yields the lower code.
            if (!lookup.contains(u)) lookup[u] = py::int_(k);
        }
        col.lookup = lookup;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        // None tells that some value is unhashable and the column has no lookup; codes and uniques
        // remain usable.
        col.lookup = py::none();
    }
    col.ready = true;
    return col;
}

// Sorts the columns that have no order yet, one parallel task per column. cols must not repeat a
// column, since two tasks would then write the same vectors.
void TreeData::ensure_orders(const std::vector<std::size_t>& cols) {
    std::vector<NumericColumn*> todo;
    for (std::size_t c : cols) {
        // Conversion runs Python code, so it is finished for the whole list before the GIL is
        // released.
        NumericColumn& col = numeric(static_cast<std::ptrdiff_t>(c));
        if (!col.ordered) todo.push_back(&col);
    }
    if (todo.empty()) return;
    {
        // Inside this scope only C++ vectors may be touched, never a Python object.
        py::gil_scoped_release unlocked;
        it::parallel_for(todo.size(), [&](std::size_t i) {
            NumericColumn& col = *todo[i];
            col.order = it::sort_rows(col.values.data(), col.values.size());
            col.ordered_values.resize(col.order.size());
            for (std::size_t k = 0; k < col.order.size(); ++k) col.ordered_values[k] = col.values[col.order[k]];
        });
    }
    // Marked only after the parallel loop has ended, so a sort that throws leaves no column
    // flagged as ordered.
    for (auto* col : todo) col->ordered = true;
}

void TreeData::release_orders() {
    for (auto& col : numeric_) {
        // Swapping with an empty vector gives the memory back, which clear() would not. The values
        // stay, so ensure_orders() can rebuild the order.
        std::vector<Row>().swap(col.order);
        std::vector<double>().swap(col.ordered_values);
        col.ordered = false;
    }
}

// Gives a node's rows in the order of column c. Depending on m and n, it either works from the
// node's rows alone or filters the order of the full column, which is built here if needed. The
// caller must hold the GIL, as both numeric() and ensure_orders() rely on it.
void TreeData::sorted_rows(std::size_t c, const Row* rows, std::size_t m, it::SortedRows& out) {
    NumericColumn& col = numeric(static_cast<std::ptrdiff_t>(c));
    if (!it::filter_order(m, n)) {
        static const std::vector<Row> kNone;
        it::node_sorted_rows(col.values.data(), kNone, nullptr, nullptr, rows, m, out);
        return;
    }
    if (!col.ordered) ensure_orders({c});
    std::vector<std::uint64_t> member = it::membership(rows, m, n);
    it::node_sorted_rows(col.values.data(), col.order, col.ordered_values.data(), member.data(), rows, m, out);
}

// Returns the first column whose label equals the given one, or -1 if there is none; test for that
// before using the result as a position.
std::ptrdiff_t TreeData::position(py::handle label) const {
    for (std::size_t i = 0; i < n_cols; ++i)
        if (py_eq(labels[i], label)) return static_cast<std::ptrdiff_t>(i);
    return -1;
}

// Missing values together count as one more distinct value: codes 0, 1, -1, 0 give 2 + 1 = 3. A
// negative y_distinct_ means not computed yet.
std::int64_t TreeData::y_distinct() {
    if (y_distinct_ >= 0) return y_distinct_;
    CodedColumn& yc = coded(kY);
    bool missing = std::any_of(yc.codes.begin(), yc.codes.end(), [](std::int64_t c) { return c < 0; });
    y_distinct_ = yc.count + (missing ? 1 : 0);
    return y_distinct_;
}

// Gives one byte of group bits per row. The groups are tested once per distinct value and the
// result is spread over the rows by code, so a million rows with two distinct values need two
// tests per group. The returned reference is refilled by a call with other arguments.
const std::vector<std::uint8_t>& TreeData::flags(py::handle protected_label, py::handle privileged,
                                                 py::handle unprivileged, py::handle positive) {
    if (flags_key_) {
        py::tuple key = flags_key_;
        // Arguments are matched by identity, which avoids comparing arrays or lists. A group must
        // therefore not be changed in place between calls. The key tuple keeps the old objects
        // alive, so a new object cannot take over their address and match by accident.
        if (py::object(key[0]).is(protected_label) && py::object(key[1]).is(privileged) &&
            py::object(key[2]).is(unprivileged) && py::object(key[3]).is(positive))
            return flags_;
    }
    std::ptrdiff_t pos = position(protected_label);
    if (pos < 0) {
        PyErr_SetObject(PyExc_KeyError, protected_label.ptr());
        throw py::error_already_set();
    }
    CodedColumn& pc = coded(pos);
    std::vector<std::uint8_t> by_code(static_cast<std::size_t>(pc.count), 0);
    for (std::int64_t k = 0; k < pc.count; ++k) {
        py::object u = pc.uniques[static_cast<std::size_t>(k)];
        // A value listed in both groups gets both bits.
        by_code[k] = static_cast<std::uint8_t>((in_group(u, privileged) ? it::kPrivileged : 0) |
                                               (in_group(u, unprivileged) ? it::kUnprivileged : 0));
    }
    CodedColumn& yc = coded(kY);
    std::vector<std::uint8_t> positive_code(static_cast<std::size_t>(yc.count), 0);
    for (std::int64_t k = 0; k < yc.count; ++k)
        positive_code[k] = in_group(yc.uniques[static_cast<std::size_t>(k)], positive) ? it::kPositive : 0;
    flags_.assign(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t f = 0;
        // A missing value has a negative code, which cannot index the table, so it adds no bit.
        if (pc.codes[i] >= 0) f |= by_code[pc.codes[i]];
        if (yc.codes[i] >= 0) f |= positive_code[yc.codes[i]];
        flags_[i] = f;
    }
    // Stored after the flags are complete; an error in a group test above leaves the earlier key
    // and flags still matching.
    flags_key_ = py::make_tuple(protected_label, privileged, unprivileged, positive);
    return flags_;
}

// Marks which entries of rows also occur in subset, in one pass over both. Both lists must be
// ascending, because j never moves back. Rows 2, 5, 7 with subset 5, 9 give false, true, false.
py::object node_mask(const std::vector<Row>& rows, const std::vector<Row>& subset) {
    py::array_t<bool> m(static_cast<py::ssize_t>(rows.size()));
    bool* p = m.mutable_data();
    std::size_t j = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        while (j < subset.size() && subset[j] < rows[i]) ++j;
        p[i] = j < subset.size() && subset[j] == rows[i];
    }
    return std::move(m);
}

// Builds a property whose getter calls make once per object and keeps the result in the object's
// __dict__ under slot. The getter holds the slot pointer itself, so the text must live as long as
// the property, as a string literal does.
py::object lazy_node_property(const std::string& module, const char* cls, const char* name, const char* slot,
                              std::function<py::object(py::handle)> make, const char* doc) {
    py::object getter = method(module, cls, name, {p("self")}, [slot, make](Args& a) {
        py::dict d = a[0].attr("__dict__");
        py::str key(slot);
        if (d.contains(key)) return py::object(d[key]);
        py::object v = make(a[0]);
        d[key] = v;
        return v;
    }, doc);
    std::string slot_name = slot;
    py::object setter = method(module, cls, name, {p("self"), p("value")}, [slot_name, name = std::string(name)](Args& a) {
        py::dict d = a[0].attr("__dict__");
        if (name == "mask") {
            const NodeRows* old = as_rows(d["_rows"]);
            if (!old) raise(PyExc_TypeError, "the node's rows are not a row set of its tree");
            // The mask is checked before anything is stored, so a bad one leaves the node
            // unchanged. The tree is taken from old here because replacing the _rows entry below
            // may destroy the object old points into.
            NodeRows rows{old->tree, std::make_shared<const std::vector<Row>>(rows_of_mask(a[1], old->tree->n, "mask"))};
            d["_rows"] = wrap_rows(std::move(rows));
            // Copies the mask, so later edits to the caller's array do not reach the node.
            d["_mask"] = cached_attr("numpy", "array")(a[1], py::arg("dtype") = "bool");
            // Values cached under these keys belong to the former rows; a missing key is fine, as
            // pop has a default.
            for (const char* k : {"_x_mask", "_y_mask"}) d.attr("pop")(k, py::none());
            return py::object(py::none());
        }
        d[py::str(slot_name)] = a[1];
        return py::object(py::none());
    });
    return property(getter, setter);
}

// Gives a node its x, y and rows. A row set made for these same x and y objects brings its tree
// along, with the columns already converted and sorted; any other mask starts a new TreeData.
void attach_rows(py::handle self, py::handle x, py::handle y, py::handle mask) {
    self.attr("x") = x;
    self.attr("y") = y;
    NodeRows rows;
    py::object cached_mask;
    if (const NodeRows* given = as_rows(mask); given && given->tree->x.is(x) && given->tree->y.is(y)) {
        rows = *given;
    } else {
        rows.tree = std::make_shared<TreeData>(py::reinterpret_borrow<py::object>(x),
                                               py::reinterpret_borrow<py::object>(y));
        // An empty mask stands for the full frame, not for a node without rows.
        if (py::len(mask) == 0) {
            auto all = std::make_shared<std::vector<Row>>(rows.tree->n);
            for (std::size_t i = 0; i < all->size(); ++i) (*all)[i] = static_cast<Row>(i);
            rows.rows = all;
        } else {
            rows.rows = std::make_shared<std::vector<Row>>(rows_of_mask(mask, rows.tree->n, "mask"));
            // A boolean copy is kept only for a mask given as ordinary values; a row set can
            // produce its mask again from its rows.
            if (!as_rows(mask)) cached_mask = cached_attr("numpy", "array")(mask, py::arg("dtype") = "bool");
        }
    }
    self.attr("_rows") = wrap_rows(rows);
    if (cached_mask) self.attr("_mask") = cached_mask;
}

// Each thread has its own list, so no lock is needed; the list does not own the pointers in it.
std::vector<Driver*>& drivers() {
    thread_local std::vector<Driver*> d;
    return d;
}

py::object NodeRows::mask() const {
    // The new array is not initialised, hence the fill. With n = 5 and rows 1 and 3, the result is
    // false, true, false, true, false.
    py::array_t<bool> m(static_cast<py::ssize_t>(tree->n));
    bool* p = m.mutable_data();
    std::fill(p, p + tree->n, false);
    for (Row r : list()) p[r] = true;
    return std::move(m);
}

namespace {
// Null until register_node_rows() has run; as_rows() then recognises nothing.
PyObject* g_rows_type = nullptr;
}

void register_node_rows(py::module_& m) {
    auto cls = py::class_<NodeRows>(m, "_NodeRows", py::module_local(),
                                    "The rows of one issue tree node, read as a boolean mask over all rows.");
    // The length is that of the mask, the row count of the tree, not the number of rows in the
    // node.
    cls.def("__len__", [](const NodeRows& r) { return r.tree->n; })
        .def(
            "__array__",
            [](const NodeRows& r, py::object dtype, py::object /*copy*/) {
                py::object m = r.mask();
                return dtype.is_none() ? m : m.attr("astype")(dtype);
            },
            py::arg("dtype") = py::none(), py::arg("copy") = py::none())
        // The rows of a node never change: copies share them.
        .def("__copy__", [](py::object self) { return self; })
        .def("__deepcopy__", [](py::object self, py::object) { return self; });
    g_rows_type = cls.ptr();
    // This reference keeps the type alive once its name is removed from the module below.
    Py_INCREF(g_rows_type);
    py::delattr(m, "_NodeRows");
}

// Needs the type registered by register_node_rows(); the cast throws otherwise.
py::object wrap_rows(NodeRows rows) { return py::cast(std::move(rows)); }

// Returns null for any other object. The pointer borrows from obj and is valid only while that
// Python object lives.
const NodeRows* as_rows(py::handle obj) {
    if (!g_rows_type || !PyObject_TypeCheck(obj.ptr(), (PyTypeObject*)g_rows_type)) return nullptr;
    return &obj.cast<const NodeRows&>();
}

// Turns a mask into ascending row numbers, the order node_mask() depends on. A row set is accepted
// from another tree too, provided the row counts agree, and its list is copied.
std::vector<Row> rows_of_mask(py::handle mask, std::size_t n, const char* what) {
    if (const NodeRows* r = as_rows(mask)) {
        if (r->tree->n != n)
            raise(PyExc_ValueError, std::string(what) + " has " + std::to_string(r->tree->n) + " entries, expected " +
                                        std::to_string(n));
        return r->list();
    }
    py::object arr = cached_attr("numpy", "asarray")(mask);
    if (arr.attr("ndim").cast<int>() != 1 || py::len(arr) != n)
        raise(PyExc_ValueError, std::string(what) + " must be a boolean mask of " + std::to_string(n) +
                                    " entries, got shape " + py::str(arr.attr("shape")).cast<std::string>());
    // Guards against row numbers passed as a mask: with n = 3, the list 0, 2, 1 has the right
    // length but holds integers.
    if (py::str(arr.attr("dtype").attr("kind")).cast<std::string>() != "b")
        raise(PyExc_TypeError, std::string(what) + " must hold booleans, not " +
                                   py::str(arr.attr("dtype")).cast<std::string>());
    // A sliced mask may have gaps between its entries; the contiguous form lets the loop read it
    // through a plain pointer.
    auto b = cached_attr("numpy", "ascontiguousarray")(arr).cast<py::array_t<bool, py::array::c_style>>();
    std::vector<Row> rows;
    const bool* p = b.data();
    for (std::size_t i = 0; i < n; ++i)
        if (p[i]) rows.push_back(static_cast<Row>(i));
    return rows;
}

}  // namespace kirv::decisiontree
