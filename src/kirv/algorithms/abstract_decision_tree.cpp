// Segment trees over data frames: the node type, the abstract tree over two frames and the
// configured threshold tree, with split search, growth, segment listing, rule simplification and
// DOT output.
//
// The frames' columns are held natively (see frame_tree.hpp); a node holds its row positions, a
// child is made from its parent's rows only, and the right child of a split is every row of the
// parent that is not on the left (missing values included), so the grown split is the scored one.
#include "interp/counts.hpp"
#include "interp/distinct.hpp"
#include "interp/numpy_util.hpp"
#include "interp/time_values.hpp"
#include "kirv/algorithms/frame_tree.hpp"

#include "kirv/algorithms/tree_common.hpp"
#include "kirv/datasets/frame_condition.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <list>
#include <thread>

namespace kirv::algorithms::frame_tree {

using namespace kirv::interp;
namespace common = kirv::algorithms::common;
namespace sweep = kirv::core::split_sweep;
using common::text;

namespace {

const char* kModule = "kirv.algorithms.abstract_decision_tree";
constexpr std::size_t kLookupCacheSize = 32;

struct Lookup {
    py::object node, feature, result;
};

struct Registration {
    py::object cls;
    std::vector<std::string> hooks;
    SweepFactory factory;
};

struct State {
    py::object tree_node;   // TreeNode
    py::object base_tree;   // BaseDecisionTree
    py::object split_functions[8];
    std::vector<Registration> sweeps;
};

State& st() {
    static State* s = new State;
    return *s;
}

py::object none() { return py::none(); }

// The instance's own attribute `name`, or a null handle (no lookup through the class).
py::object own(py::handle obj, const char* name) {
    PyObject* dict = PyObject_GenericGetDict(obj.ptr(), nullptr);
    if (!dict) throw py::error_already_set();
    auto d = py::reinterpret_steal<py::object>(dict);
    PyObject* v = PyDict_GetItemString(d.ptr(), name);
    return v ? py::reinterpret_borrow<py::object>(v) : py::object();
}

void set_own(py::handle obj, const char* name, py::handle value) {
    PyObject* dict = PyObject_GenericGetDict(obj.ptr(), nullptr);
    if (!dict) throw py::error_already_set();
    auto d = py::reinterpret_steal<py::object>(dict);
    if (PyDict_SetItemString(d.ptr(), name, value.ptr()) != 0) throw py::error_already_set();
}

template <class T>
py::capsule capsule_of(std::shared_ptr<T> p) {
    return py::capsule(new std::shared_ptr<T>(std::move(p)),
                       [](void* v) { delete static_cast<std::shared_ptr<T>*>(v); });
}

template <class T>
std::shared_ptr<T> from_capsule(py::handle c) {
    return *static_cast<std::shared_ptr<T>*>(py::reinterpret_borrow<py::capsule>(c).get_pointer());
}

unsigned worker_threads() {
    unsigned hw = std::thread::hardware_concurrency();
    return std::max(1u, std::min(hw, 8u));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Engine: the frames' columns
// ---------------------------------------------------------------------------------------------

// What the trees over one pair of frames can share: the columns' native forms and the sorted rows of
// their roots, by column position in `x`.
struct SharedFrames::Store {
    std::map<std::size_t, Column> x_cols, y_cols;
    std::map<std::size_t, std::vector<Row>> x_sorted, y_sorted;
    py::object rule_state;  // (key, category sets, incomplete sets) of the last tree made
};

namespace {
thread_local SharedFrames* t_shared = nullptr;
}  // namespace

SharedFrames::SharedFrames() : previous_(t_shared) { t_shared = this; }

SharedFrames::~SharedFrames() { t_shared = previous_; }

std::shared_ptr<SharedFrames::Store> SharedFrames::of(py::handle x, py::handle y) {
    if (!t_shared) return nullptr;
    for (auto& [pair, store] : t_shared->stores_) {
        py::tuple frames(pair);
        if (frames[0].ptr() == x.ptr() && frames[1].ptr() == y.ptr()) return store;
    }
    auto store = std::make_shared<Store>();
    t_shared->stores_.emplace_back(py::make_tuple(x, y), store);
    return store;
}

struct Engine {
    py::object x_frame, y_frame;
    py::object x_dtype, y_dtype;
    std::size_t nx = 0, ny = 0;
    std::shared_ptr<SharedFrames::Store> cols;  // the tree's own, or shared within a scope
    unsigned build = 0;
    std::map<std::string, std::shared_ptr<void>> memos;
    std::list<Lookup> caches[4];
};

Engine& engine(py::handle tree) {
    py::object c = own(tree, "_engine");
    if (!c) raise(PyExc_AttributeError, "the tree's frames are not set: BaseDecisionTree.__init__ was not called");
    return *from_capsule<Engine>(c);
}

std::size_t rows_of(Engine& e, Side side) { return side == Side::X ? e.nx : e.ny; }

py::object held_frame(py::handle tree, Side side) {
    Engine& e = engine(tree);
    return side == Side::X ? e.x_frame : e.y_frame;
}

namespace {

py::object frame_of(Engine& e, Side side) { return side == Side::X ? e.x_frame : e.y_frame; }
std::map<std::size_t, Column>& columns_of(Engine& e, Side side) { return side == Side::X ? e.cols->x_cols : e.cols->y_cols; }

// The common type of a frame's columns, as `frame.to_numpy()` makes it.
py::object frame_dtype(py::handle frame) {
    return frame.attr("iloc")[py::slice(0, 0, 1)].attr("to_numpy")().attr("dtype");
}

py::object series_at(py::handle frame, std::size_t pos) {
    return frame.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(pos))];
}

std::vector<double> float_values(py::handle series, py::handle name) {
    py::object np = mod("numpy");
    py::object values;
    if (py::object counts = time_counts(series)) {
        // Dates and durations as the counts of their unit, a missing one (NaT) missing.
        auto arr = counts.cast<py::array_t<double, py::array::c_style>>();
        return std::vector<double>(arr.data(), arr.data() + arr.size());
    }
    try {
        values = series.attr("to_numpy")(py::arg("dtype") = np.attr("float64"), py::arg("na_value") = np.attr("nan"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        try {
            values = mod("pandas").attr("to_numeric")(series).attr("to_numpy")(py::arg("dtype") = np.attr("float64"),
                                                                              py::arg("na_value") = np.attr("nan"));
        } catch (py::error_already_set& e2) {
            if (!e2.matches(PyExc_TypeError) && !e2.matches(PyExc_ValueError)) throw;
            raise(PyExc_TypeError, "column " + text(name) + " cannot be cut at points: its values are not numbers");
        }
    }
    auto arr = np.attr("ascontiguousarray")(values).cast<py::array_t<double, py::array::c_style>>();
    return std::vector<double>(arr.data(), arr.data() + arr.size());
}

// The bytes of the float type narrower than a double that a column holds its numbers in (2 for
// float16, 4 for float32, of NumPy or of the frame library's nullable and Arrow-backed types); 0 for
// any other column.
int narrow_float_bytes(py::handle series) {
    py::object dtype = py::getattr(series, "dtype", py::none());
    py::object np_dtype = cached_attr("numpy", "dtype");
    if (!py::isinstance(dtype, np_dtype)) dtype = py::getattr(dtype, "numpy_dtype", py::none());
    if (!py::isinstance(dtype, np_dtype)) return 0;
    py::dtype dt = py::reinterpret_borrow<py::dtype>(dtype);
    return dt.kind() == 'f' && (dt.itemsize() == 2 || dt.itemsize() == 4) ? static_cast<int>(dt.itemsize()) : 0;
}

// The largest float16 number at or below `c` (finite, within the type's range): the grid's spacing
// is 2**-10 of the binade, 2**-24 below the normal numbers.
double half_floor(double c) {
    if (!std::isfinite(c) || std::fabs(c) > 65504.0) return c;
    int binade = 0;
    std::frexp(std::fabs(c), &binade);  // |c| = m * 2**binade, m in [0.5, 1)
    const double spacing = std::ldexp(1.0, std::max(binade - 1, -14) - 10);
    return std::floor(c / spacing) * spacing;
}

// Cut points of a column held in a float type narrower than a double (`bytes`, see
// `narrow_float_bytes`), each moved down to the largest number of that type at or below it, without
// repeats. The datasets and the frame library read a rule's number in the column's precision: a cut
// between two numbers of that type would read as one of them, and its rule would select other rows
// than the split. Every value of the column lies on the type's grid, so each moved cut divides the
// values as the cut did. Runs without the interpreter.
void onto_float_grid(std::vector<double>& cuts, int bytes) {
    if (bytes == 0 || cuts.empty()) return;
    for (double& c : cuts) {
        if (bytes == 2) {
            c = half_floor(c);
            continue;
        }
        float f = static_cast<float>(c);
        if (static_cast<double>(f) > c) f = std::nextafter(f, -std::numeric_limits<float>::infinity());
        c = static_cast<double>(f);
    }
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
}

// Codes over the levels in ascending order (a missing value: -1), from the library's factorization.
void factorize(py::handle values, std::vector<std::int32_t>& codes, py::list& levels, py::dict& level_code) {
    py::tuple f = interp::factorize(values, true);
    auto c = mod("numpy").attr("ascontiguousarray")(f[0], py::arg("dtype") = "int64").cast<py::array_t<std::int64_t>>();
    py::object uniques = f[1];
    std::size_t k = py::len(uniques);
    if (k > static_cast<std::size_t>(INT32_MAX)) raise(PyExc_OverflowError, "too many categories in one column");
    codes.resize(static_cast<std::size_t>(c.size()));
    for (py::ssize_t i = 0; i < c.size(); ++i) codes[i] = static_cast<std::int32_t>(c.data()[i]);
    levels = py::list();
    level_code = py::dict();
    std::int32_t code = 0;
    for (auto v : uniques) {
        levels.append(v);
        level_code[v] = code++;
    }
}

}  // namespace

Column& column(Engine& e, Side side, std::size_t pos) {
    auto& cols = columns_of(e, side);
    auto it = cols.find(pos);
    if (it != cols.end()) return it->second;
    return cols.try_emplace(pos).first->second;
}

// A column's forms are made once and never changed after: trees growing on other threads over the
// same frames may read them without the interpreter. Making one calls into the interpreter, which
// may let another thread make the same meanwhile: the first made is kept.
py::object array(Engine& e, Side side, std::size_t pos) {
    Column& c = column(e, side, pos);
    if (!c.array) {
        py::object made = numpy_values(series_at(frame_of(e, side), pos), side == Side::X ? e.x_dtype : e.y_dtype);
        if (!c.array) c.array = made;
    }
    return c.array;
}

const std::vector<double>& values(Engine& e, Side side, std::size_t pos) {
    Column& c = column(e, side, pos);
    if (!c.has_values) {
        py::object frame = frame_of(e, side);
        py::object series = series_at(frame, pos);
        std::vector<double> made = float_values(series, frame.attr("columns")[py::int_(pos)]);
        if (!c.has_values) {
            c.values = std::move(made);
            c.float_bytes = narrow_float_bytes(series);
            c.times = time_dtype(series.attr("dtype")).kind != 0;
            c.has_values = true;
        }
    }
    return c.values;
}

py::object time_seconds(Engine& e, Side side, std::size_t pos) {
    Column& c = column(e, side, pos);
    if (!c.has_seconds) {
        py::object series = series_at(frame_of(e, side), pos);
        py::object counted = times_as_seconds(series);
        py::object made;
        if (!counted.is(series))
            made = mod("numpy").attr("ascontiguousarray")(counted, py::arg("dtype") = mod("numpy").attr("float64"));
        if (!c.has_seconds) {
            c.seconds = made;
            c.has_seconds = true;
        }
    }
    return c.seconds;
}

std::size_t position(py::handle tree, Side side, py::handle name) {
    py::object names = tree.attr(side == Side::X ? "x_columns" : "y_columns");
    return names.attr("index")(name).cast<std::size_t>();
}

Column& codes(Engine& e, Side side, std::size_t pos, bool joint) {
    Column& c = column(e, side, pos);
    if (c.has_codes && (c.joint || !joint)) return c;
    if (!joint) {
        std::vector<std::int32_t> made;
        py::list levels;
        py::dict level_code;
        factorize(array(e, side, pos), made, levels, level_code);
        if (c.has_codes) return c;  // made meanwhile (see `array`)
        c.codes = std::move(made);
        c.levels = levels;
        c.level_code = level_code;
        c.n_codes = static_cast<std::int32_t>(py::len(c.levels));
        c.has_codes = true;
        return c;
    }
    // The split column of a tree comparing two frames: both coded over the levels of both.
    py::object name = frame_of(e, side).attr("columns")[py::int_(pos)];
    Side other_side = side == Side::X ? Side::Y : Side::X;
    std::size_t other_pos = py::list(frame_of(e, other_side).attr("columns")).attr("index")(name).cast<std::size_t>();
    Column& o = column(e, other_side, other_pos);
    Column& xc = side == Side::X ? c : o;
    Column& yc = side == Side::X ? o : c;
    std::vector<std::int32_t> all;
    py::list levels;
    py::dict level_code;
    py::object both = side == Side::X ? py::make_tuple(array(e, side, pos), array(e, other_side, other_pos))
                                      : py::make_tuple(array(e, other_side, other_pos), array(e, side, pos));
    factorize(mod("numpy").attr("concatenate")(both), all, levels, level_code);
    if (c.has_codes && c.joint) return c;  // made meanwhile (see `array`)
    xc.codes.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(e.nx));
    yc.codes.assign(all.begin() + static_cast<std::ptrdiff_t>(e.nx), all.end());
    for (Column* t : {&xc, &yc}) {
        t->levels = levels;
        t->level_code = level_code;
        t->n_codes = static_cast<std::int32_t>(py::len(levels));
        t->has_codes = true;
        t->joint = true;
    }
    return c;
}


// ---------------------------------------------------------------------------------------------
// Nodes
// ---------------------------------------------------------------------------------------------

namespace {

struct RowsHolder {
    std::shared_ptr<NodeRows> rows;
    std::size_t nx = 0, ny = 0;
};

// Positions whose item is true by the ordinary truth test.
py::object true_positions(py::handle mask) {
    py::object np = mod("numpy");
    if (py::isinstance(mask, np.attr("ndarray")) && text(mask.attr("dtype").attr("kind")) == "b")
        return np.attr("flatnonzero")(mask);
    py::list out;
    Py_ssize_t i = 0;
    for (auto item : mask) {
        if (truthy(item)) out.append(i);
        ++i;
    }
    return np.attr("asarray")(out, py::arg("dtype") = np.attr("intp"));
}

std::vector<Row> rows_from_positions(py::handle positions, std::size_t limit) {
    auto arr = mod("numpy").attr("ascontiguousarray")(positions, py::arg("dtype") = "int64").cast<py::array_t<std::int64_t>>();
    std::vector<Row> out(static_cast<std::size_t>(arr.size()));
    for (py::ssize_t i = 0; i < arr.size(); ++i) {
        std::int64_t r = arr.data()[i];
        if (r < 0 || static_cast<std::size_t>(r) >= limit)
            raise(PyExc_IndexError, "index " + std::to_string(r) + " is out of bounds for axis 0 with size " +
                                        std::to_string(limit));
        out[i] = static_cast<Row>(r);
    }
    return out;
}

py::object positions_array(const std::vector<Row>& rows) {
    py::array_t<std::intptr_t> out(static_cast<py::ssize_t>(rows.size()));
    auto* p = out.mutable_data();
    for (std::size_t i = 0; i < rows.size(); ++i) p[i] = static_cast<std::intptr_t>(rows[i]);
    return out;
}

py::object mask_array(const std::vector<Row>& rows, std::size_t n) {
    py::array_t<bool> out(static_cast<py::ssize_t>(n));
    bool* p = out.mutable_data();
    std::fill(p, p + n, false);
    for (Row r : rows) p[r] = true;
    return out;
}

RowsHolder holder_of(py::handle node) {
    py::object c = own(node, "_rows");
    if (!c) return RowsHolder{};
    return *from_capsule<RowsHolder>(c);
}

// A node the native code made: its masks and position lists are read from its rows when asked for.
py::object make_node(const std::shared_ptr<NodeRows>& rows, std::size_t nx, std::size_t ny, py::object depth,
                     py::object segment_name) {
    py::object cls = st().tree_node;
    py::object node = cls.attr("__new__")(cls);
    set_own(node, "_rows", capsule_of(std::make_shared<RowsHolder>(RowsHolder{rows, nx, ny})));
    set_own(node, "child_indices", py::list());
    set_own(node, "parent_index", py::int_(-1));
    set_own(node, "score", none());
    set_own(node, "segment_name", segment_name);
    set_own(node, "number_of_samples", py::int_(rows->x.size()));
    set_own(node, "depth", depth);
    return node;
}

}  // namespace

std::shared_ptr<NodeRows> node_rows(py::handle tree, py::handle node) {
    RowsHolder h = holder_of(node);
    if (h.rows) return h.rows;
    Engine& e = engine(tree);
    auto rows = std::make_shared<NodeRows>();
    rows->x = rows_from_positions(node.attr("x_int_mask"), e.nx);
    py::object xm = node.attr("x_mask"), ym = node.attr("y_mask");
    rows->has_y = !xm.is(ym);
    if (rows->has_y) rows->y = rows_from_positions(node.attr("y_int_mask"), e.ny);
    set_own(node, "_rows", capsule_of(std::make_shared<RowsHolder>(RowsHolder{rows, e.nx, e.ny})));
    return rows;
}

namespace {

py::object node_init(Args& a) {
    py::object self = a[0], x_mask = a.named("x_mask"), y_mask = a.named("y_mask");
    if (x_mask.is_none()) x_mask = py::list();
    if (y_mask.is_none()) y_mask = x_mask;
    set_own(self, "_x_mask", x_mask);
    set_own(self, "_y_mask", y_mask);
    py::object xi = true_positions(x_mask);
    set_own(self, "_x_int_mask", xi);
    set_own(self, "_y_int_mask", y_mask.is(x_mask) ? xi : true_positions(y_mask));
    set_own(self, "child_indices", py::list());
    set_own(self, "parent_index", py::int_(-1));
    set_own(self, "score", none());
    set_own(self, "segment_name", a.named("segment_name"));
    set_own(self, "number_of_samples", py::int_(py::len(xi)));
    set_own(self, "depth", a.named("depth"));
    return none();
}

// The four mask properties: stored by the constructor, or made once from the node's rows.
py::object node_mask(py::handle self, bool y_side, bool positions) {
    const char* key = y_side ? (positions ? "_y_int_mask" : "_y_mask") : (positions ? "_x_int_mask" : "_x_mask");
    if (py::object v = own(self, key)) return v;
    RowsHolder h = holder_of(self);
    if (!h.rows) raise(PyExc_AttributeError, std::string(key + 1));
    py::object v;
    if (y_side && !h.rows->has_y) v = self.attr(positions ? "x_int_mask" : "x_mask");
    else if (positions) v = positions_array(y_side ? h.rows->y : h.rows->x);
    else v = mask_array(y_side ? h.rows->y : h.rows->x, y_side ? h.ny : h.nx);
    set_own(self, key, v);
    return v;
}

// ---------------------------------------------------------------------------------------------
// Split functions
// ---------------------------------------------------------------------------------------------

// Element-wise comparison of values with one value: "==", "!=", "<=", ">" or "not <=". Missing values
// compare false, except for "!=" and "not <=", the complements of "==" and "<=": they hold every row
// the other side leaves out, as the conditions `x` != v and not `x` <= v do.
py::object split_values(py::object values, py::object value, int kind) {
    py::object np = mod("numpy");
    if (kind == kMissing || kind == kPresent) {
        py::object missing = np.attr("asarray")(mod("pandas").attr("isna")(values), py::arg("dtype") = "bool");
        return kind == kMissing ? missing : np.attr("logical_not")(missing);
    }
    values = np.attr("asarray")(values);
    bool complement = kind == kNotEqual || kind == kNotAtMost;
    const char* ufunc = kind == kEqual || kind == kNotEqual              ? "equal"
                        : kind == kAtMost || kind == kNotAtMost ? "less_equal"
                                                                : "greater";
    if (text(values.attr("dtype").attr("kind")) != "O") {
        py::object r = np.attr(ufunc)(values, value);
        return complement ? np.attr("logical_not")(r) : r;
    }
    py::ssize_t n = py::len(values);
    py::array_t<bool> out(n);
    bool* p = out.mutable_data();
    int op = kind == kEqual || kind == kNotEqual ? Py_EQ : kind == kAbove ? Py_GT : Py_LE;
    for (py::ssize_t i = 0; i < n; ++i) {
        py::object v = values[py::int_(i)];
        bool hit = !common::is_missing(v) && common::compare(v, value, op);
        p[i] = complement ? !hit : hit;
    }
    return out;
}

}  // namespace

py::object split_function(int kind) { return st().split_functions[kind]; }

int split_kind(py::handle function) {
    for (int k = kEqual; k <= kPresent; ++k)
        if (function.is(st().split_functions[k])) return k;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Lookups
// ---------------------------------------------------------------------------------------------

namespace {

// A per-tree least-recently-used memo of 32 results per lookup, keyed by node and column.
py::object remembered(py::handle tree, int which, py::handle node, py::handle feature,
                      const std::function<py::object()>& compute) {
    auto& cache = engine(tree).caches[which];
    for (auto it = cache.begin(); it != cache.end(); ++it) {
        if (it->node.is(node) && (it->feature.is(feature) || common::compare(it->feature, feature, Py_EQ))) {
            cache.splice(cache.begin(), cache, it);
            return cache.front().result;
        }
    }
    py::object result = compute();
    cache.push_front(Lookup{py::reinterpret_borrow<py::object>(node), py::reinterpret_borrow<py::object>(feature), result});
    if (cache.size() > kLookupCacheSize) cache.pop_back();
    return result;
}

py::object frame_array(py::handle tree, Side side) {
    const char* key = side == Side::X ? "_x_array" : "_y_array";
    if (py::object v = own(tree, key)) return v;
    Engine& e = engine(tree);
    py::object v = frame_of(e, side).attr("to_numpy")();
    set_own(tree, key, v);
    return v;
}

}  // namespace

py::object masked_feature(py::handle tree, Side side, py::handle node, py::handle name) {
    return remembered(tree, side == Side::X ? 0 : 2, node, name, [&]() -> py::object {
        std::size_t pos = name.is_none() ? 0 : position(tree, side, name);
        Engine& e = engine(tree);
        if (name.is_none() && py::len(frame_of(e, side).attr("columns")) == 0)
            raise(PyExc_IndexError, "index 0 is out of bounds for axis 1 with size 0");
        py::object positions = node.attr(side == Side::X ? "x_int_mask" : "y_int_mask");
        return mod("numpy").attr("take")(array(e, side, pos), positions);
    });
}

namespace {

// The counts of a column of dates or durations at the node's rows, in the order of the tree's
// lookups (the node's positions), as the search compares them (NaN: missing); null for any other column.
py::object time_counts_at(py::handle tree, Side side, py::handle node, py::handle feature) {
    Engine& e = engine(tree);
    const std::size_t pos = position(tree, side, feature);
    if (!time_dtype(series_at(frame_of(e, side), pos).attr("dtype")).kind) return py::object();
    const std::vector<double>& counts = values(e, side, pos);
    using Positions = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
    auto at = py::cast<Positions>(node.attr(side == Side::X ? "x_int_mask" : "y_int_mask"));
    py::array_t<double> selected(at.size());
    double* out = selected.mutable_data();
    for (py::ssize_t i = 0; i < at.size(); ++i) out[i] = counts[static_cast<std::size_t>(at.data()[i])];
    return std::move(selected);
}

}  // namespace

py::object split_rows(py::handle tree, Side side, py::handle node, py::handle feature, py::handle split_function,
                      py::handle value) {
    const int kind = split_kind(split_function);
    py::object function = py::reinterpret_borrow<py::object>(split_function);
    if ((kind == kAtMost || kind == kAbove || kind == kNotAtMost) && !is_time_value(value) &&
        PyNumber_Check(value.ptr()))
        if (py::object counts = time_counts_at(tree, side, node, feature)) return function(counts, value);
    return function(tree.attr(side == Side::X ? "get_x_masked_feature" : "get_y_masked_feature")(node, feature), value);
}

namespace {

py::object masked_rows(py::handle tree, Side side, py::handle node) {
    return remembered(tree, side == Side::X ? 1 : 3, node, py::none(), [&]() -> py::object {
        py::object positions = node.attr(side == Side::X ? "x_int_mask" : "y_int_mask");
        return mod("numpy").attr("take")(frame_array(tree, side), positions, py::arg("axis") = 0);
    });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Sweep registration
// ---------------------------------------------------------------------------------------------

void register_sweep(py::handle cls, std::vector<std::string> hooks, SweepFactory factory) {
    st().sweeps.push_back(Registration{py::reinterpret_borrow<py::object>(cls), std::move(hooks), std::move(factory)});
}

bool inherited(py::handle tree, py::handle registered, const char* name) {
    if (own(tree, name)) return false;
    py::object cls = py::type::of(tree);
    return py::getattr(cls, name).is(py::getattr(registered, name));
}

namespace {

// The hooks of the base trees that every sweep stands for.
const char* const kSweptHooks[] = {"score_split", "score_split_categorical", "score_split_continuous",
                                   "better_split_score", "get_x_masked_feature", "get_y_masked_feature"};

const Registration* registration_of(py::handle tree) {
    py::object mro = py::type::of(tree).attr("__mro__");
    for (auto cls : mro)
        for (auto& r : st().sweeps)
            if (r.cls.is(cls)) return &r;
    return nullptr;
}

}  // namespace

std::optional<SweepPlan> native_plan(py::handle tree, const std::vector<std::string>& hooks) {
    const Registration* r = registration_of(tree);
    if (!r) return std::nullopt;
    for (auto& h : hooks)
        if (!inherited(tree, r->cls, h.c_str())) return std::nullopt;
    return r->factory(tree);
}

std::optional<SweepPlan> sweep_plan(py::handle tree) {
    const Registration* r = registration_of(tree);
    if (!r) return std::nullopt;
    for (const char* h : kSweptHooks)
        if (!inherited(tree, r->cls, h)) return std::nullopt;
    return native_plan(tree, r->hooks);
}

std::optional<SweepPlan> plan_per_build(py::handle tree, const std::string& key,
                                        const std::function<std::optional<SweepPlan>()>& make) {
    Engine& e = engine(tree);
    struct Kept {
        unsigned build;
        std::optional<SweepPlan> plan;
    };
    auto& slot = e.memos[key];
    auto kept = std::static_pointer_cast<Kept>(slot);
    if (!kept || kept->build != e.build || e.build == 0) {
        kept = std::make_shared<Kept>(Kept{e.build, make()});
        slot = kept;
    }
    return kept->plan;
}

py::object score_value(sweep::Score s) { return s.none ? none() : py::object(py::float_(s.value)); }

py::object node_score(const SweepPlan& plan, const NodeRows& rows) {
    const std::vector<Row>& y = rows.has_y ? rows.y : rows.x;
    return score_value(sweep::score_of(*plan.scorer, {rows.x.data(), rows.x.size()}, {y.data(), y.size()}));
}

py::object masked_score(const SweepPlan& plan, const NodeRows& rows, py::handle x_mask, py::handle y_mask) {
    auto pick = [](const std::vector<Row>& all, py::handle mask) {
        auto m = mod("numpy").attr("asarray")(mask, py::arg("dtype") = "bool").cast<py::array_t<bool>>();
        if (static_cast<std::size_t>(m.size()) != all.size())
            raise(PyExc_IndexError, "boolean index did not match indexed array along dimension 0; dimension is " +
                                        std::to_string(all.size()) + " but corresponding boolean dimension is " +
                                        std::to_string(m.size()));
        std::vector<Row> out;
        for (std::size_t i = 0; i < all.size(); ++i)
            if (m.data()[i]) out.push_back(all[i]);
        return out;
    };
    std::vector<Row> x = pick(rows.x, x_mask);
    std::vector<Row> y = pick(rows.has_y ? rows.y : rows.x, y_mask);
    return score_value(sweep::score_of(*plan.scorer, {x.data(), x.size()}, {y.data(), y.size()}));
}

void log_split(py::handle tree, py::handle split_feature, py::handle split_symbol, py::handle split_value,
               std::size_t nl, std::size_t nr, py::handle left, py::handle right, const char* members_text) {
    py::object logger = tree.attr("logger");
    if (!common::debug_enabled(logger)) return;
    std::string clause = text(split_feature) + " " + text(split_symbol) + " " + text(split_value);
    std::string feature = text(tree.attr("score_feature"));
    common::debug(logger, clause + " = " + std::to_string(nl) + members_text + clause + " = " + std::to_string(nr) +
                              " members");
    common::debug(logger, "Score for feature " + feature + " where " + clause + " is " + text(left));
    common::debug(logger, "Score for feature " + feature + " where not (" + clause + " is " + text(right));
}

// ---------------------------------------------------------------------------------------------
// Split search
// ---------------------------------------------------------------------------------------------

namespace {

// The distinct values of a node's column: the present ones ascending, and whether one is missing.
std::pair<py::list, bool> distinct_values(py::handle values) {
    std::vector<std::int32_t> codes;
    py::list levels;
    py::dict level_code;
    factorize(values, codes, levels, level_code);
    bool missing = std::any_of(codes.begin(), codes.end(), [](std::int32_t c) { return c < 0; });
    return {levels, missing};
}

struct Best {
    py::object score = py::none(), split = py::none();
};

bool left_flags(Engine& e, Side side, std::size_t pos, bool joint, int kind, py::handle value,
                const std::vector<Row>& rows, std::vector<std::uint8_t>& flags, bool& missing);

// Whether a candidate split divides the node's rows, leaving at least one row (of either frame) on
// each side (see `sweep::divides`). A column the native code cannot compare with the value is
// taken to divide: the growth itself leaves a node a leaf when a side of its split holds no row.
bool candidate_divides(py::handle self, py::handle node, py::handle feature, int kind, py::handle value) {
    Engine& e = engine(self);
    std::shared_ptr<NodeRows> rows = node_rows(self, node);
    const bool disjoint = truthy(self.attr("disjoint_mask"));
    const bool joint = disjoint && kind != kAtMost;
    std::size_t left = 0, right = 0;
    auto count = [&](Side side, const std::vector<Row>& at) {
        std::vector<std::uint8_t> flags;
        bool missing = false;
        if (!left_flags(e, side, position(self, side, feature), joint, kind, value, at, flags, missing)) return false;
        for (Row r : at) ++(flags[r] == sweep::kLeftRow ? left : right);
        return true;
    };
    if (!count(Side::X, rows->x)) return true;
    if (left && right) return true;
    if (disjoint && !count(Side::Y, rows->has_y ? rows->y : rows->x)) return true;
    return left && right;
}

// The search as the hooks describe it: one `score_split_*` call per candidate.
py::object search_by_candidates(py::handle self, py::handle node) {
    py::object logger = self.attr("logger");
    bool dbg = common::debug_enabled(logger);
    auto log = [&](const std::string& line) {
        if (dbg) common::debug(logger, line);
    };
    py::object np = mod("numpy");
    py::object names = self.attr("x_columns");
    Best best;
    auto offer = [&](py::handle feature, py::object value, py::object score, bool continuous) {
        if (dbg) log(continuous ? "Split Score at " + text(value) + " = " + text(score) : "Split Score = " + text(score));
        if (truthy(self.attr("better_split_score")(score, best.score)) &&
            candidate_divides(self, node, feature, continuous ? kAtMost : value.is_none() ? kMissing : kEqual, value)) {
            if (dbg) log("Previous Best Split \"" + text(best.split) + "\"");
            best.score = score;
            best.split = py::make_tuple(feature, value, score);
        }
    };
    Py_ssize_t n_features = self.attr("number_of_features").cast<Py_ssize_t>();
    for (Py_ssize_t j = 0; j < n_features; ++j) {
        py::object feature = names[py::int_(j)];
        if (!truthy(self.attr("is_split_feature")(feature))) continue;
        py::object values = self.attr("get_x_masked_feature")(node, feature);
        std::string name = dbg ? text(feature) : std::string();
        if (truthy(self.attr("is_categorical")(feature))) {
            auto [levels, missing] = distinct_values(values);
            log("Testing split on categorical colummn \"" + name + "\"");
            if (dbg) log("\"" + name + "\" split values =  " + text(levels));
            if (levels.size() + (missing ? 1 : 0) > 1) {
                for (auto v : levels) {
                    py::object value = py::reinterpret_borrow<py::object>(v);
                    offer(feature, value, self.attr("score_split_categorical")(node, value, feature), false);
                }
                // The rows without a value, against every other row: the value None stands for them.
                if (missing) offer(feature, none(), self.attr("score_split_categorical")(node, none(), feature), false);
            } else {
                log("No split");
            }
        } else if (truthy(self.attr("is_continuous")(feature))) {
            log("Testing split on continuous colummn " + name);
            // Dates and durations as the counts of their unit, which the lookup's values (objects of
            // the interpreter for some units) do not tell.
            py::object counts = time_counts_at(self, Side::X, node, feature);
            std::vector<double> v = float_values(mod("pandas").attr("Series")(counts ? counts : values), feature);
            std::vector<Row> order(v.size());
            for (std::size_t i = 0; i < v.size(); ++i) order[i] = static_cast<Row>(i);
            std::vector<Row> sorted = sweep::sort_present(v.data(), order.data(), order.size());
            std::size_t missing = v.size() - sorted.size();
            bool several = !sorted.empty() && (v[sorted.front()] != v[sorted.back()] || missing > 0);
            if (!several) {
                log("No split");
            } else {
                std::vector<Row> present;
                for (Row r : order)
                    if (!std::isnan(v[r])) present.push_back(r);
                sweep::Cuts cuts = sweep::cut_points(v.data(), sorted.data(), sorted.size(), present.data(),
                                                     min_rows_value(self.attr("min_samples")),
                                                     node.attr("number_of_samples").cast<double>(), true);
                onto_float_grid(cuts.points, narrow_float_bytes(values));
                if (dbg) {
                    log("Quantile Step = " + text(py::float_(cuts.step)));
                    log("Quantiles = " + text(py::cast(cuts.levels)));
                    if (cuts.mean)
                        log("Split Issues on " + name + " = " +
                            text(py::dict(mod("collections").attr("Counter")(values.attr("tolist")()))));
                }
                py::list points;
                for (double c : cuts.points) points.append(np.attr("float64")(c));
                if (dbg) log(name + " split values =  " + text(points) + " , " + std::to_string(points.size()));
                for (auto p : points) {
                    py::object value = py::reinterpret_borrow<py::object>(p);
                    offer(feature, value, self.attr("score_split_continuous")(node, value, feature), true);
                }
            }
        }
        log("Best Split \"" + text(best.split) + "\"");
    }
    return best.split;
}

enum class JobKind { Categorical, Continuous };

struct Job {
    std::size_t column;
    py::object feature;
    JobKind kind;
    // Categorical
    const Column* x_codes = nullptr;
    const Column* y_codes = nullptr;
    std::vector<std::int32_t> categories;
    // Continuous
    const std::vector<double>* x_values = nullptr;
    const std::vector<double>* y_values = nullptr;
    std::vector<Row>* x_sorted = nullptr;
    std::vector<Row>* y_sorted = nullptr;
    std::vector<Row> x_missing, y_missing;
    bool needs_x_sort = false, needs_y_sort = false;
    int float_bytes = 0;  // the cut points lie on this float type's grid (see `onto_float_grid`)
    sweep::Cuts cuts;
    bool splittable = false;
    std::vector<sweep::Candidate> candidates;
    std::vector<StatisticCandidate> statistics;  // with a statistic scorer
};

// The split among the candidates of a statistic scorer: the first best in column order, then in
// value order, as the sweep of side scores would choose it. Candidates are scored most promising
// first; one whose bounds show it cannot be chosen over the best scored so far is never scored.
std::pair<const Job*, std::size_t> choose_by_statistics(StatisticScorer& scorer, const std::vector<Job>& jobs,
                                                        const sweep::SplitRule& rule, sweep::Score& best) {
    struct Pending {
        const Job* job;
        std::size_t index, order;
        bool sides[2];  // which sides make the split's score
        ScoreBounds bounds[2];
        double upper, lower, promise;
        bool narrowed;  // the scorer was asked for tighter bounds of its sides
    };
    const bool larger = rule.larger;
    // The bounds and promise of a candidate's split, from those of the sides that make it.
    auto combine_bounds = [larger](Pending& p) {
        bool first = true;
        for (int s = 0; s < 2; ++s) {
            if (!p.sides[s]) continue;
            const ScoreBounds& b = p.bounds[s];
            const double lo = b.known ? b.value.value : b.lower, hi = b.known ? b.value.value : b.upper;
            const double promise = b.known ? (larger ? hi : -lo) : b.promise;
            p.lower = first ? lo : (larger ? std::max(p.lower, lo) : std::min(p.lower, lo));
            p.upper = first ? hi : (larger ? std::max(p.upper, hi) : std::min(p.upper, hi));
            p.promise = first ? promise : std::max(p.promise, promise);
            first = false;
        }
    };
    std::vector<Pending> pending;
    std::size_t order = 0;
    for (const Job& job : jobs) {
        for (std::size_t i = 0; i < job.statistics.size(); ++i, ++order) {
            const StatisticCandidate& c = job.statistics[i];
            if (rule.min_side_rows && (c.nl < rule.min_side_rows || c.nr < rule.min_side_rows)) continue;
            Pending p{&job, i, order, {false, false}, {}, 0, 0, 0, false};
            const StatisticSide* sides[2] = {&c.left, &c.right};
            for (int s = 0; s < 2; ++s) p.bounds[s] = scorer.bounds(*sides[s], larger);
            auto usable = [&](int s) { return !p.bounds[s].known || p.bounds[s].value.usable(); };
            const bool left_big = static_cast<double>(c.nl) >= rule.min_samples;
            const bool right_big = static_cast<double>(c.nr) >= rule.min_samples;
            if (left_big != right_big) {
                const int s = left_big ? 0 : 1;
                if (!usable(s)) continue;
                p.sides[s] = true;
            } else {
                p.sides[0] = usable(0);
                p.sides[1] = usable(1);
                if (!p.sides[0] && !p.sides[1]) continue;
            }
            combine_bounds(p);
            pending.push_back(p);
        }
    }
    std::stable_sort(pending.begin(), pending.end(),
                     [](const Pending& a, const Pending& b) { return a.promise > b.promise; });
    const Job* best_job = nullptr;
    std::size_t best_index = 0, best_order = 0;
    best = sweep::Score{};
    // Whether a candidate with these bounds could still be chosen over the best so far.
    auto open = [&](const Pending& p) {
        if (!best_job) return true;
        const double edge = larger ? p.upper : p.lower;
        if (edge == best.value) return p.order < best_order;
        return larger ? edge > best.value : edge < best.value;
    };
    // The sides the candidates from `from` on that are still open may need, asked of the scorer at
    // once; the choice below then reads them as it would have scored them one by one.
    // The first ask is the most promising candidate alone, as the best so far often rules out most
    // of what follows; then every open candidate of a batch at once.
    const std::size_t batch = scorer.batch();
    std::size_t ask = 1;
    std::size_t fetched = 0;  // the candidates before this one had their sides asked for
    // Once there is a best, the open candidates from `from` on (`count` of them) have the scorer
    // tighten the bounds of their sides, all at once.
    auto narrow = [&](std::size_t from, std::size_t count) {
        if (!best_job) return;
        std::vector<std::pair<const StatisticSide*, ScoreBounds*>> sides;
        std::vector<Pending*> asked;
        for (std::size_t i = from; i < pending.size() && asked.size() < count; ++i) {
            Pending& q = pending[i];
            if (q.narrowed || !open(q)) continue;
            q.narrowed = true;
            asked.push_back(&q);
            const StatisticCandidate& c = q.job->statistics[q.index];
            const StatisticSide* both[2] = {&c.left, &c.right};
            for (int s = 0; s < 2; ++s)
                if (q.sides[s] && !q.bounds[s].known) sides.emplace_back(both[s], &q.bounds[s]);
        }
        if (sides.empty()) return;
        scorer.narrow(sides, larger, best.value);
        for (Pending* q : asked) {
            const double promise = q->promise;  // the order stays as it was
            combine_bounds(*q);
            q->promise = promise;
        }
    };
    // The side of a candidate scored first when both make its score: the one that may score better.
    auto first_side = [larger](const Pending& q) {
        if (q.sides[0] != q.sides[1]) return q.sides[0] ? 0 : 1;
        return larger ? (q.bounds[0].upper >= q.bounds[1].upper ? 0 : 1)
                      : (q.bounds[0].lower <= q.bounds[1].lower ? 0 : 1);
    };
    // Whether a split score bounded by `edge` (at best) could be chosen over the best so far.
    auto reaches = [&](double edge, std::size_t order) {
        if (!best_job) return true;
        if (edge == best.value) return order < best_order;
        return larger ? edge > best.value : edge < best.value;
    };
    // Whether the other side of a candidate whose first side scored `first` is still to be scored:
    // it can change the split's score, and that score could still be chosen.
    auto needs_other = [&](const Pending& q, int a, sweep::Score first) {
        const ScoreBounds& other = q.bounds[1 - a];
        if (other.known) return true;  // known without the scorer: taken as it is
        const double edge = larger ? other.upper : other.lower;
        if (!first.usable()) return reaches(edge, q.order);
        if (larger ? first.value >= edge : first.value <= edge) return false;  // the first side's score stands
        return reaches(larger ? std::max(first.value, edge) : std::min(first.value, edge), q.order);
    };
    // The first sides of the open candidates from `from` on: the other sides are asked for only
    // where the first leaves them needed (see `fetch_others`).
    auto prefetch = [&](std::size_t from) {
        narrow(from, ask);
        std::vector<const StatisticSide*> sides;
        std::size_t i = from;
        for (; i < pending.size() && sides.size() < ask; ++i) {
            const Pending& q = pending[i];
            if (!open(q)) continue;
            if (best_job && !q.narrowed) break;  // beyond those just narrowed: their bounds may rule them out
            const int a = first_side(q);
            const StatisticCandidate& c = q.job->statistics[q.index];
            if (!q.bounds[a].known) sides.push_back(a == 0 ? &c.left : &c.right);
            // Before any best, the most promising candidate is most often the one chosen, and the
            // p-values of both its sides are then its children's: both are asked for at once.
            if (!best_job && q.sides[1 - a] && !q.bounds[1 - a].known) sides.push_back(a == 0 ? &c.right : &c.left);
        }
        fetched = i;
        ask = batch;
        if (!sides.empty()) scorer.prefetch(sides);
    };
    // The other sides still needed by the open candidates from `from` up to those fetched, whose
    // first sides are scored: asked for at once.
    auto fetch_others = [&](std::size_t from) {
        std::vector<const StatisticSide*> sides;
        for (std::size_t i = from; i < fetched && i < pending.size(); ++i) {
            const Pending& q = pending[i];
            if (q.sides[0] != q.sides[1] || !open(q)) continue;
            const int a = first_side(q);
            const StatisticCandidate& c = q.job->statistics[q.index];
            const StatisticSide* both[2] = {&c.left, &c.right};
            if (q.bounds[1 - a].known) continue;
            sweep::Score first = q.bounds[a].value;
            if (!q.bounds[a].known && !scorer.cached(*both[a], first)) continue;
            if (needs_other(q, a, first)) sides.push_back(both[1 - a]);
        }
        if (!sides.empty()) scorer.prefetch(sides);
    };
    for (std::size_t at = 0; at < pending.size(); ++at) {
        Pending& p = pending[at];
        if (!open(p)) continue;
        if (batch && at >= fetched) prefetch(at);
        if (!p.narrowed) {
            narrow(at, 1);
            if (!open(p)) continue;
        }
        const StatisticCandidate& c = p.job->statistics[p.index];
        const StatisticSide* sides[2] = {&c.left, &c.right};
        sweep::Score scores[2];
        auto score_side = [&](int s) { scores[s] = p.bounds[s].known ? p.bounds[s].value : scorer.score(*sides[s]); };
        sweep::Score split;
        const int a = first_side(p);
        score_side(a);
        if (p.sides[0] != p.sides[1]) {
            split = scores[a];
        } else if (!needs_other(p, a, scores[a])) {
            // The first side's score stands, or the other side cannot make the split chosen.
            const ScoreBounds& other = p.bounds[1 - a];
            const double edge = larger ? other.upper : other.lower;
            if (!scores[a].usable() || !(larger ? scores[a].value >= edge : scores[a].value <= edge)) continue;
            split = scores[a];
        } else {
            if (batch && !p.bounds[1 - a].known) {
                sweep::Score ready;
                if (!scorer.cached(*sides[1 - a], ready)) fetch_others(at);
            }
            score_side(1 - a);
            split = sweep::combine(rule, scores[0], scores[1], c.nl, c.nr);
        }
        if (!split.usable()) continue;
        if (!best_job || sweep::better(split, best, larger) || (split.value == best.value && p.order < best_order)) {
            best = split;
            best_job = p.job;
            best_index = p.index;
            best_order = p.order;
        }
    }
    return {best_job, best_index};
}

// The search in one sorted sweep per column, with the scorer of the tree's class.
py::object search_by_sweep(py::handle self, py::handle node, const SweepPlan& plan) {
    Engine& e = engine(self);
    std::shared_ptr<NodeRows> rows = node_rows(self, node);
    bool two_tables = rows->has_y;
    py::object names = self.attr("x_columns");
    Py_ssize_t n_features = self.attr("number_of_features").cast<Py_ssize_t>();
    std::vector<Job> jobs;
    for (Py_ssize_t j = 0; j < n_features; ++j) {
        py::object feature = names[py::int_(j)];
        if (!truthy(self.attr("is_split_feature")(feature))) continue;
        Job job{static_cast<std::size_t>(j), feature, JobKind::Categorical};
        if (truthy(self.attr("is_categorical")(feature))) {
            job.kind = JobKind::Categorical;
            job.x_codes = &codes(e, Side::X, job.column, two_tables);
            if (two_tables) job.y_codes = &codes(e, Side::Y, position(self, Side::Y, feature), true);
        } else if (truthy(self.attr("is_continuous")(feature))) {
            job.kind = JobKind::Continuous;
            job.x_values = &values(e, Side::X, job.column);
            job.float_bytes = column(e, Side::X, job.column).float_bytes;
            auto [it, fresh] = rows->x_sorted.try_emplace(job.column);
            job.x_sorted = &it->second;
            job.needs_x_sort = fresh;
            // A root's rows sorted by a column are every tree's over the same frames.
            auto& shared_x = e.cols->x_sorted;
            if (fresh && rows->root && shared_x.count(job.column)) {
                *job.x_sorted = shared_x[job.column];
                job.needs_x_sort = false;
            }
            if (two_tables) {
                // Both tables' rules read the cut in their column's precision: the coarser one counts.
                const std::size_t at = position(self, Side::Y, feature);
                job.y_values = &values(e, Side::Y, at);
                const int y_bytes = column(e, Side::Y, at).float_bytes;
                if (y_bytes != 0 && (job.float_bytes == 0 || y_bytes < job.float_bytes)) job.float_bytes = y_bytes;
            }
            // A statistic scorer reads the comparison rows in an order of its own.
            if (two_tables && !plan.statistic) {
                auto [yt, yfresh] = rows->y_sorted.try_emplace(job.column);
                job.y_sorted = &yt->second;
                job.needs_y_sort = yfresh;
                auto& shared_y = e.cols->y_sorted;
                if (yfresh && rows->root && shared_y.count(job.column)) {
                    *job.y_sorted = shared_y[job.column];
                    job.needs_y_sort = false;
                }
            }
        } else {
            continue;
        }
        jobs.push_back(std::move(job));
    }
    double min_samples = min_rows_value(self.attr("min_samples"));
    double node_rows_count = static_cast<double>(rows->x.size());
    bool maximize = truthy(self.attr("maximize"));
    sweep::SplitRule rule{plan.min_side_rows, min_samples, plan.larger_wins ? true : maximize};
    std::size_t work = rows->x.size() * std::max<std::size_t>(jobs.size(), 1);
    // A statistic's sweep measures every candidate at every value of the node: worth threads sooner.
    unsigned threads = work > (plan.statistic ? 20000u : 200000u) ? worker_threads() : 1;
    std::shared_ptr<const void> prepared;
    {
        py::gil_scoped_release release;
        if (plan.statistic) prepared = plan.statistic->prepare(*rows);
        sweep::parallel_for(jobs.size(), threads, [&](std::size_t i) {
            Job& job = jobs[i];
            if (job.kind == JobKind::Categorical) {
                std::vector<std::uint8_t> seen(static_cast<std::size_t>(job.x_codes->n_codes), 0);
                bool missing = false;
                for (Row r : rows->x) {
                    std::int32_t c = job.x_codes->codes[r];
                    if (c < 0) missing = true;
                    else seen[static_cast<std::size_t>(c)] = 1;
                }
                for (std::size_t c = 0; c < seen.size(); ++c)
                    if (seen[c]) job.categories.push_back(static_cast<std::int32_t>(c));
                job.splittable = job.categories.size() + (missing ? 1 : 0) > 1;
                if (!job.splittable) return;
                // The rows without a value are a candidate of their own, after the categories.
                if (missing) job.categories.push_back(-1);
                if (plan.statistic) {
                    ColumnCandidates column;
                    column.categorical = true;
                    column.x_codes = job.x_codes->codes.data();
                    column.y_codes = two_tables ? job.y_codes->codes.data() : nullptr;
                    column.n_codes = job.x_codes->n_codes;
                    column.categories = &job.categories;
                    job.statistics = plan.statistic->sweep(*rows, prepared.get(), column);
                    return;
                }
                const std::vector<Row>& y = two_tables ? rows->y : rows->x;
                job.candidates = sweep::sweep_codes(
                    *plan.scorer, rule, {job.x_codes->codes.data(), {rows->x.data(), rows->x.size()}},
                    {two_tables ? job.y_codes->codes.data() : nullptr, {y.data(), two_tables ? y.size() : 0}},
                    job.x_codes->n_codes, job.categories);
                return;
            }
            const double* xv = job.x_values->data();
            if (job.needs_x_sort) *job.x_sorted = sweep::sort_present(xv, rows->x.data(), rows->x.size());
            std::vector<Row> present;
            for (Row r : rows->x) (std::isnan(xv[r]) ? job.x_missing : present).push_back(r);
            const std::vector<Row>& sorted = *job.x_sorted;
            job.splittable = !sorted.empty() && (xv[sorted.front()] != xv[sorted.back()] || !job.x_missing.empty());
            if (!job.splittable) return;
            job.cuts = sweep::cut_points(xv, sorted.data(), sorted.size(), present.data(), min_samples,
                                         node_rows_count, true);
            onto_float_grid(job.cuts.points, job.float_bytes);
            if (plan.statistic) {
                ColumnCandidates column;
                column.x_values = xv;
                column.y_values = two_tables ? job.y_values->data() : nullptr;
                column.cuts = &job.cuts.points;
                job.statistics = plan.statistic->sweep(*rows, prepared.get(), column);
                return;
            }
            sweep::SortedSide other;
            if (two_tables) {
                const double* yv = job.y_values->data();
                if (job.needs_y_sort) *job.y_sorted = sweep::sort_present(yv, rows->y.data(), rows->y.size());
                for (Row r : rows->y)
                    if (std::isnan(yv[r])) job.y_missing.push_back(r);
                other = {yv, {job.y_sorted->data(), job.y_sorted->size()}, {job.y_missing.data(), job.y_missing.size()}};
            }
            sweep::SortedSide base{xv, {sorted.data(), sorted.size()}, {job.x_missing.data(), job.x_missing.size()}};
            job.candidates = sweep::sweep_cuts(*plan.scorer, rule, base, other, job.cuts.points);
        });
    }
    if (rows->root && e.cols.use_count() > 1) {  // a store that other trees share: keep the roots' orders
        for (const Job& job : jobs) {
            if (job.needs_x_sort) e.cols->x_sorted[job.column] = *job.x_sorted;
            if (job.needs_y_sort) e.cols->y_sorted[job.column] = *job.y_sorted;
        }
    }
    // The first best candidate in column order, then in value order.
    sweep::Score best;
    const Job* best_job = nullptr;
    double cut = 0.0;
    std::int32_t code = -1;
    if (plan.statistic) {
        rule.larger = maximize;
        auto [job, index] = choose_by_statistics(*plan.statistic, jobs, rule, best);
        best_job = job;
        if (job && job->kind == JobKind::Categorical) code = job->categories[index];
        if (job && job->kind == JobKind::Continuous) cut = job->cuts.points[index];
    } else {
        for (const Job& job : jobs)
            for (const sweep::Candidate& c : job.candidates)
                if (sweep::divides(c) && sweep::better(c.split, best, maximize)) {
                    best = c.split;
                    best_job = &job;
                    cut = c.cut;
                    code = c.code;
                }
    }
    if (!best_job) return none();
    py::object value = best_job->kind == JobKind::Continuous ? py::object(mod("numpy").attr("float64")(cut))
                       : code < 0                             ? none()  // the rows without a value
                                                              : py::object(best_job->x_codes->levels[py::int_(code)]);
    return py::make_tuple(best_job->feature, value, py::float_(best.value));
}

}  // namespace

bool candidate_scores(py::handle tree, py::handle node, const SweepPlan& plan, const sweep::SplitRule& rule,
                      py::handle split_feature, py::handle split_function, py::handle split_value,
                      sweep::Candidate& out) {
    int kind = split_kind(split_function);
    if (kind != kEqual && kind != kAtMost && kind != kMissing) return false;
    Engine& e = engine(tree);
    std::shared_ptr<NodeRows> rows = node_rows(tree, node);
    bool two = rows->has_y;
    std::size_t pos = position(tree, Side::X, split_feature);
    std::vector<sweep::Candidate> found;
    if (kind == kEqual || kind == kMissing) {
        Column& c = codes(e, Side::X, pos, two);
        const Column* yc = two ? &codes(e, Side::Y, position(tree, Side::Y, split_feature), true) : nullptr;
        std::vector<std::int32_t> category{-1};  // the rows without a value
        if (kind == kEqual) {
            if (common::is_missing(split_value)) return false;
            PyObject* code = PyDict_GetItemWithError(c.level_code.ptr(), split_value.ptr());
            if (!code) {
                if (PyErr_Occurred()) PyErr_Clear();
                return false;
            }
            category[0] = py::reinterpret_borrow<py::object>(code).cast<std::int32_t>();
        }
        found = sweep::sweep_codes(*plan.scorer, rule, {c.codes.data(), {rows->x.data(), rows->x.size()}},
                                   {yc ? yc->codes.data() : nullptr, {rows->y.data(), two ? rows->y.size() : 0}},
                                   c.n_codes, category);
    } else {
        PyObject* f = PyNumber_Float(split_value.ptr());
        if (!f) {
            PyErr_Clear();
            return false;
        }
        double cut = PyFloat_AS_DOUBLE(f);
        Py_DECREF(f);
        const std::vector<double>* xv;
        const std::vector<double>* yv = nullptr;
        try {
            xv = &values(e, Side::X, pos);
            if (two) yv = &values(e, Side::Y, position(tree, Side::Y, split_feature));
        } catch (py::error_already_set& err) {
            if (!err.matches(PyExc_TypeError)) throw;
            return false;
        }
        auto side = [](const std::vector<double>& v, const std::vector<Row>& all, std::vector<Row>& sorted,
                       std::vector<Row>& missing) {
            if (sorted.empty()) sorted = sweep::sort_present(v.data(), all.data(), all.size());
            for (Row r : all)
                if (std::isnan(v[r])) missing.push_back(r);
            return sweep::SortedSide{v.data(), {sorted.data(), sorted.size()}, {missing.data(), missing.size()}};
        };
        std::vector<Row> x_missing, y_missing;
        sweep::SortedSide base = side(*xv, rows->x, rows->x_sorted[pos], x_missing);
        sweep::SortedSide other;
        if (two) other = side(*yv, rows->y, rows->y_sorted[pos], y_missing);
        found = sweep::sweep_cuts(*plan.scorer, rule, base, other, {cut});
    }
    out = found.front();
    return true;
}

namespace {

py::object find_best_split(py::object self, py::object node) {
    bool dbg = common::debug_enabled(self.attr("logger"));
    if (!dbg) {
        if (auto plan = sweep_plan(self)) return search_by_sweep(self, node, *plan);
    }
    return search_by_candidates(self, node);
}

// ---------------------------------------------------------------------------------------------
// Growth
// ---------------------------------------------------------------------------------------------

std::string child_name(py::handle parent_name, py::handle column, py::handle symbol, const std::string& shown) {
    std::string parent = text(parent_name);
    std::string clause = common::rule_clause(column, text(symbol), shown);
    return parent.empty() ? clause : parent + " and " + clause;
}

// The rows of both children of a split natively: `x_left[r]` (and `y_left[r]`) tell the left rows.
// Each list of the parent is cut in one pass, its lists on worker threads when they are long.
std::pair<std::shared_ptr<NodeRows>, std::shared_ptr<NodeRows>> split_both(const NodeRows& parent,
                                                                           const std::vector<std::uint8_t>& x_left,
                                                                           const std::vector<std::uint8_t>* y_left) {
    auto left = std::make_shared<NodeRows>(), right = std::make_shared<NodeRows>();
    left->has_y = right->has_y = parent.has_y;
    bool with_y = parent.has_y && y_left;
    struct Cut {
        const std::vector<Row>* rows;
        const std::uint8_t* flag;
        std::vector<Row>*l, *r;
    };
    std::vector<Cut> cuts{{&parent.x, x_left.data(), &left->x, &right->x}};
    for (auto& [col, sorted] : parent.x_sorted) cuts.push_back({&sorted, x_left.data(), &left->x_sorted[col], &right->x_sorted[col]});
    if (with_y) {
        cuts.push_back({&parent.y, y_left->data(), &left->y, &right->y});
        for (auto& [col, sorted] : parent.y_sorted)
            cuts.push_back({&sorted, y_left->data(), &left->y_sorted[col], &right->y_sorted[col]});
    }
    std::size_t work = (parent.x.size() + parent.y.size()) * cuts.size();
    unsigned threads = work > 400000 ? worker_threads() : 1;
    py::gil_scoped_release release;
    sweep::parallel_for(cuts.size(), threads, [&](std::size_t i) {
        const Cut& c = cuts[i];
        std::size_t n_left = 0, n_right = 0;  // a sorted list holds the rows whose value is present only
        for (Row r : *c.rows) {
            n_left += c.flag[r] == sweep::kLeftRow;
            n_right += c.flag[r] == sweep::kRightRow;
        }
        sweep::partition(c.rows->data(), c.rows->size(), c.flag, n_left, n_right, *c.l, *c.r);
    });
    return {left, right};
}

// Which rows of one frame fall on the left of a split, which on the right and which on neither
// (indexed by row position, `sweep::kLeftRow` and so on), natively; false when the column cannot be
// compared natively with the value. A missing value is on the right of a category ("!=") and of a
// cut point ("not <="), on neither side of ">", and on the left of the missing-value test; `missing`
// tells whether one was met.
bool left_flags(Engine& e, Side side, std::size_t pos, bool joint, int kind, py::handle value,
                const std::vector<Row>& rows, std::vector<std::uint8_t>& flags, bool& missing) {
    flags.assign(rows_of(e, side), 0);
    if (kind == kMissing || kind == kPresent) {
        const Column& c = codes(e, side, pos, joint);
        for (Row r : rows) {
            bool absent = c.codes[r] < 0;
            missing = missing || absent;
            flags[r] = absent ? sweep::kLeftRow : sweep::kRightRow;
        }
        return true;
    }
    if (kind == kEqual || kind == kNotEqual) {
        Column& c = codes(e, side, pos, joint);
        std::int32_t code = -1;
        if (!common::is_missing(value)) {
            PyObject* found = PyDict_GetItemWithError(c.level_code.ptr(), value.ptr());
            if (!found) {
                if (PyErr_Occurred()) return PyErr_Clear(), false;  // an unhashable value
            } else {
                code = py::reinterpret_borrow<py::object>(found).cast<std::int32_t>();
            }
        }
        for (Row r : rows) {
            missing = missing || c.codes[r] < 0;
            flags[r] = code >= 0 && c.codes[r] == code ? sweep::kLeftRow : sweep::kRightRow;
        }
        return true;
    }
    double cut;
    PyObject* f = PyNumber_Float(value.ptr());
    if (!f) return PyErr_Clear(), false;
    cut = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    const std::vector<double>* v;
    try {
        v = &values(e, side, pos);
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_TypeError)) throw;
        return false;
    }
    const std::uint8_t unmatched = kind == kAbove ? sweep::kNoRow : sweep::kRightRow;
    for (Row r : rows) {
        double x = (*v)[r];
        bool absent = std::isnan(x);
        missing = missing || absent;
        flags[r] = absent || std::isnan(cut) ? unmatched : x <= cut ? sweep::kLeftRow : sweep::kRightRow;
    }
    return true;
}

// A cut of a column of dates or durations as its rules write it: the date or duration of the column
// (interp::time_threshold) between double quotes, chosen among those that split the node's rows of
// both frames as the cut does; empty for any other column or value.
std::string time_shown(Engine& e, const NodeRows& parent, std::size_t x_pos, bool disjoint, std::size_t y_pos,
                       py::handle value) {
    try {
        values(e, Side::X, x_pos);  // read with whether they are dates or durations
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_TypeError)) throw;
        return {};
    }
    if (!column(e, Side::X, x_pos).times) return {};
    py::object dtype = series_at(e.x_frame, x_pos).attr("dtype");
    PyObject* f = PyNumber_Float(value.ptr());
    if (!f) return PyErr_Clear(), std::string();
    const double cut = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    // The largest count at or below the cut, read exactly (two counts can share a double).
    constexpr std::int64_t kMissing = std::numeric_limits<std::int64_t>::min();
    std::int64_t floor = kMissing;
    auto highest = [&](Side side, std::size_t pos, const std::vector<Row>& rows) {
        const std::vector<double>& v = values(e, side, pos);
        auto ints = time_ints(series_at(frame_of(e, side), pos));
        if (!ints) return;
        auto exact = ints.cast<py::array_t<std::int64_t, py::array::c_style>>();
        const std::int64_t* counts = exact.data();
        for (Row r : rows)
            if (v[r] <= cut && counts[r] > floor) floor = counts[r];
    };
    highest(Side::X, x_pos, parent.x);
    if (disjoint) highest(Side::Y, y_pos, parent.has_y ? parent.y : parent.x);
    py::object when = time_threshold(dtype, cut, floor != kMissing, floor);
    return when ? common::double_quoted(text(when)) : std::string();
}

py::object create_split_node(py::object self, py::object node, py::object splitfunc, py::object value,
                             py::object symbol, py::object column_name) {
    int kind = split_kind(splitfunc);
    bool test = kind == kMissing || kind == kPresent;  // the missing-value test names no value
    Engine& e = engine(self);
    std::size_t x_pos = position(self, Side::X, column_name);
    std::shared_ptr<NodeRows> parent = node_rows(self, node);
    bool disjoint = truthy(self.attr("disjoint_mask"));
    std::size_t y_pos = disjoint ? position(self, Side::Y, column_name) : 0;
    std::string shown;
    if (kind == kAtMost || kind == kAbove || kind == kNotAtMost) shown = time_shown(e, *parent, x_pos, disjoint, y_pos, value);
    if (shown.empty() && !test) shown = text(self.attr("get_real_name")(column_name, value));
    std::shared_ptr<NodeRows> child;
    bool left = kind == kEqual || kind == kAtMost || kind == kMissing;
    int family = kind == kEqual || kind == kNotEqual ? 1 : test ? 3 : 2;
    // The other side of the split whose left child was just made: every other row of the parent, so
    // it is the "!=" or "not <=" side, and the ">" side too when no value was missing.
    if (kind && !left && parent->right && parent->split_column == x_pos && parent->split_kind == family &&
        (kind != kAbove || !parent->right_missing) && common::compare(parent->split_value, value, Py_EQ)) {
        child = parent->right;
        parent->right.reset();
    }
    if (!child && kind) {
        std::vector<std::uint8_t> x_left, y_left;
        bool joint = disjoint && family != 2;
        bool missing = false;
        bool native = left_flags(e, Side::X, x_pos, joint, kind, value, parent->x, x_left, missing);
        if (native && disjoint)
            native = left_flags(e, Side::Y, y_pos, joint, kind, value, parent->has_y ? parent->y : parent->x, y_left,
                                missing);
        if (native) {
            auto [l, r] = split_both(*parent, x_left, disjoint ? &y_left : nullptr);
            if (!disjoint) l->has_y = r->has_y = false;
            child = left ? l : r;
            if (left) {
                parent->right = r;
                parent->right_missing = missing;
                parent->split_column = x_pos;
                parent->split_kind = family;
                parent->split_value = value;
            }
        }
    }
    if (!child) {
        // Any other split function: applied to the whole column and joined with the parent's mask.
        py::object np = mod("numpy");
        py::object x_mask = np.attr("logical_and")(node.attr("x_mask"),
                                                    splitfunc(array(e, Side::X, x_pos), value));
        child = std::make_shared<NodeRows>();
        child->x = rows_from_positions(np.attr("flatnonzero")(x_mask), e.nx);
        if (disjoint) {
            py::object y_mask = np.attr("logical_and")(node.attr("y_mask"),
                                                        splitfunc(array(e, Side::Y, y_pos), value));
            child->y = rows_from_positions(np.attr("flatnonzero")(y_mask), e.ny);
            child->has_y = true;
        }
    }
    std::string name = child_name(node.attr("segment_name"), column_name, symbol, shown);
    py::object logger = self.attr("logger");
    if (common::debug_enabled(logger)) common::debug(logger, "Creating split " + name);
    return make_node(child, e.nx, e.ny, py::object(node.attr("depth")) + py::int_(1), py::str(name));
}

// Whether a row of the node has no value in the column, in `x` or (a tree comparing two frames) in `y`.
bool node_misses_values(py::handle self, py::handle node, py::handle feature, bool categorical) {
    Engine& e = engine(self);
    std::shared_ptr<NodeRows> rows = node_rows(self, node);
    bool disjoint = truthy(self.attr("disjoint_mask"));
    auto misses = [&](Side side, const std::vector<Row>& at) {
        std::size_t pos = position(self, side, feature);
        if (categorical) {
            const Column& c = codes(e, side, pos, disjoint);
            return std::any_of(at.begin(), at.end(), [&](Row r) { return c.codes[r] < 0; });
        }
        try {
            const std::vector<double>& v = values(e, side, pos);
            return std::any_of(at.begin(), at.end(), [&](Row r) { return std::isnan(v[r]); });
        } catch (py::error_already_set& err) {
            if (!err.matches(PyExc_TypeError)) throw;
        }
        // Values that are not numbers: the frame library's own test.
        py::object masked = masked_feature(self, side, node, feature);
        return truthy(mod("pandas").attr("isna")(masked).attr("any")());
    };
    if (misses(Side::X, rows->x)) return true;
    return disjoint && misses(Side::Y, rows->has_y ? rows->y : rows->x);
}

py::object build(py::object self) {
    Engine& e = engine(self);
    // A column a split may name must be nameable in its rule: known before anything is grown.
    for (auto feature : py::list(self.attr("x_columns")))
        if (truthy(self.attr("is_split_feature")(feature)) &&
            (truthy(self.attr("is_categorical")(feature)) || truthy(self.attr("is_continuous")(feature))))
            kirv::datasets::frame_condition::quoted_column(feature);
    ++e.build;
    common::GrowthSteps steps;
    steps.family = common::Family::Frame;
    steps.root = [&] {
        auto rows = std::make_shared<NodeRows>();
        rows->root = true;
        rows->x.resize(e.nx);
        for (std::size_t i = 0; i < e.nx; ++i) rows->x[i] = static_cast<Row>(i);
        if (truthy(self.attr("disjoint_mask"))) {
            rows->has_y = true;
            rows->y.resize(e.ny);
            for (std::size_t i = 0; i < e.ny; ++i) rows->y[i] = static_cast<Row>(i);
        }
        return make_node(rows, e.nx, e.ny, py::int_(0), py::str(""));
    };
    steps.read = [](py::handle best) {
        auto parts = common::unpack(best, 3);
        return common::Split{parts[0], parts[1], parts[2], parts};
    };
    // The right child holds every row of the node that the left one does not, as the split search
    // scored it: where a row of the node has no value in the column, its rule is the negation of
    // the left child's clause, which selects those rows too.
    steps.children = [&](py::handle node, const common::Split& split, py::object& left, py::object& right) {
        int kinds[2];
        const char* symbols[2];
        if (truthy(self.attr("is_categorical")(split.feature)) && common::is_missing(split.value)) {
            // The rows without a value, and those with one.
            kinds[0] = kMissing, kinds[1] = kPresent, symbols[0] = common::kMissingSymbol, symbols[1] = common::kPresentSymbol;
        } else if (truthy(self.attr("is_categorical")(split.feature))) {
            bool missing = node_misses_values(self, node, split.feature, true);
            kinds[0] = kEqual, kinds[1] = kNotEqual, symbols[0] = "==", symbols[1] = missing ? "not ==" : "!=";
        } else if (truthy(self.attr("is_continuous")(split.feature))) {
            bool missing = node_misses_values(self, node, split.feature, false);
            kinds[0] = kAtMost, symbols[0] = "<=";
            kinds[1] = missing ? kNotAtMost : kAbove, symbols[1] = missing ? "not <=" : ">";
        } else {
            return false;  // a column of neither kind: the node stays a leaf
        }
        left = self.attr("create_split_node")(node, split_function(kinds[0]), split.value, symbols[0], split.feature);
        right = self.attr("create_split_node")(node, split_function(kinds[1]), split.value, symbols[1], split.feature);
        return true;
    };
    steps.holds_no_row = [&](py::handle child) {
        std::shared_ptr<NodeRows> rows = node_rows(self, child);
        return rows->x.empty() && (!rows->has_y || rows->y.empty());
    };
    // Sorted rows are kept only while a node may still be split.
    steps.finished = [](py::handle node) {
        RowsHolder h = holder_of(node);
        if (h.rows) {
            h.rows->x_sorted.clear();
            h.rows->y_sorted.clear();
            h.rows->right.reset();
        }
    };
    common::grow(self, steps);
    return none();
}

// ---------------------------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------------------------

py::object base_init(Args& a) {
    py::object self = a[0], x = a.named("x"), y = a.named("y");
    auto e = std::make_shared<Engine>();
    // The tree is grown from the frames as they are now: a caller's later edit of them changes
    // nothing. Trees made within a scope that shares its frames read them in place (the scope's
    // frames do not change while it lives).
    e->cols = SharedFrames::of(x, y);
    e->x_frame = e->cols ? x : py::object(x.attr("copy")());
    e->y_frame = e->cols ? y : y.is(x) ? e->x_frame : py::object(y.attr("copy")());
    py::list x_columns(x.attr("columns")), y_columns(y.attr("columns"));
    py::tuple shape = x.attr("shape");
    e->nx = shape[0].cast<std::size_t>();
    e->ny = py::len(y.attr("index"));
    for (std::size_t n : {e->nx, e->ny})
        if (n >= static_cast<std::size_t>(UINT32_MAX)) raise(PyExc_OverflowError, "a frame of 2**32 rows or more");
    e->x_dtype = frame_dtype(x);
    e->y_dtype = frame_dtype(y);
    if (!e->cols) e->cols = std::make_shared<SharedFrames::Store>();
    set_own(self, "_engine", capsule_of(e));
    self.attr("x_columns") = x_columns;
    self.attr("y_columns") = y_columns;
    self.attr("nodes") = py::list();
    check_growth_limits(a.named("min_samples"), a.named("max_depth"));
    self.attr("min_samples") = a.named("min_samples");
    self.attr("max_depth") = a.named("max_depth");
    self.attr("disjoint_mask") = a.named("disjoint_mask");
    self.attr("number_of_samples") = shape[0];
    self.attr("number_of_features") = shape[1];
    self.attr("logger") = get_logger(text(py::type::of(self).attr("__name__")));
    return none();
}

// Whether a list names any column: an item true by the truth test.
bool names_columns(py::handle names) {
    for (auto n : names)
        if (truthy(n)) return true;
    return false;
}

py::list complement(py::handle columns, py::handle names) {
    py::list out;
    for (auto c : columns) {
        int has = PySequence_Contains(names.ptr(), c.ptr());
        if (has < 0) throw py::error_already_set();
        if (!has) out.append(c);
    }
    return out;
}

py::object kirv_init(Args& a) {
    py::object self = a[0], x = a.named("x");
    py::dict config = py::dict(a.named("kwargs"));
    self.attr("config") = config;
    py::object continuous = a.named("continuous"), categorical = a.named("categorical");
    if (continuous.is_none()) continuous = py::list();
    if (categorical.is_none()) categorical = py::list();
    self.attr("continuous") = continuous;
    self.attr("categorical") = categorical;
    self.attr("maximize") = a.named("maximize");
    self.attr("find_most_granular") = a.named("find_most_granular");
    py::list include;
    include.append(mod("numpy").attr("number"));
    self.attr("num_dtypes") = py::list(x.attr("select_dtypes")(py::arg("include") = include).attr("columns"));
    // Boolean columns compare with numbers in conditions: their values and cut points are written bare.
    self.attr("_bool_columns") = py::list(x.attr("select_dtypes")(py::arg("include") = builtin("bool")).attr("columns"));
    bool cat_named = names_columns(categorical), cont_named = names_columns(continuous);
    py::object columns = x.attr("columns");
    if (cat_named && cont_named) {
    } else if (!cat_named && cont_named) {
        self.attr("categorical") = complement(columns, continuous);
    } else if (cat_named && !cont_named) {
        self.attr("continuous") = complement(columns, categorical);
    } else {
        auto kinds = common::unpack(py::type::of(self).attr("guess_categorical_continuous")(x, py::list(columns)), 2);
        self.attr("categorical") = kinds[0];
        self.attr("continuous") = kinds[1];
    }
    common::check_threshold(a.named("threshold"));
    self.attr("threshold") = a.named("threshold");

    // The values of each categorical column, decoded when an encoder is configured for it. Missing
    // values are no category; a column holding some is remembered, so a rule never reads its set
    // as complete. Trees sharing their frames share these too.
    py::object encoders = config.contains("encoders") ? py::object(config["encoders"]) : py::object(none());
    py::tuple key = py::make_tuple(builtin("tuple")(self.attr("categorical")), encoders);
    auto shared = SharedFrames::of(x, a.named("y"));
    py::dict cat_sets;
    py::set incomplete;
    py::object kept = shared ? shared->rule_state : py::object();
    auto same_key = [&](const py::object& state) {
        py::tuple held = py::reinterpret_borrow<py::tuple>(py::reinterpret_borrow<py::tuple>(state)[0]);
        return held[1].ptr() == encoders.ptr() && common::compare(held[0], key[0], Py_EQ);
    };
    if (kept && same_key(kept)) {
        cat_sets = py::dict(kept[py::int_(1)]);
        incomplete = py::set(kept[py::int_(2)]);
    } else {
        for (auto name : self.attr("categorical")) {
            int has = PySequence_Contains(columns.ptr(), name.ptr());
            if (has < 0) throw py::error_already_set();
            if (!has) continue;
            py::object series = x[name];
            py::object present = series.attr("dropna")();
            if (py::len(present) < py::len(series)) incomplete.add(name);
            int encoded = 0;
            if (!encoders.is_none()) {
                encoded = PySequence_Contains(encoders.ptr(), name.ptr());
                if (encoded < 0) throw py::error_already_set();
            }
            if (encoded)
                cat_sets[name] = builtin("set")(encoders[name].attr("inverse_transform")(present.attr("astype")(builtin("int"))));
            else
                cat_sets[name] = builtin("set")(present);
        }
        if (shared) shared->rule_state = py::make_tuple(key, py::dict(cat_sets), py::set(incomplete));
    }
    common::set_rule_state(self, cat_sets, incomplete);

    py::dict kw = common::keywords(a, {"x", "y", "min_samples", "max_depth"});
    common::call_init(st().base_tree.attr("__init__"), self, kw, config, "BaseDecisionTree.__init__");
    return none();
}

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

struct Ann {
    py::object str, int_, bool_, any, frame, node, summary_dict, opt_list, callable, ndarray, triple;
};

py::object no_body(Args&) { return none(); }
py::object yes(bool b) { return py::bool_(b); }

py::object make_tree_node(const Ann& t) {
    const char* cls = "TreeNode";
    py::dict ns;
    ns["__doc__"] = none();
    ns["__init__"] = method(kModule, cls, "__init__",
                            {p("self"), p("x_mask").def(none()), p("y_mask").def(none()), p("depth", 0).ann(t.int_),
                             p("segment_name", "").ann(t.str), p_kwargs()},
                            node_init);
    ns["isleaf"] = method(kModule, cls, "isleaf", {p("self")}, [](Args& a) {
        return yes(py::len(a[0].attr("child_indices")) == 0);
    }, nullptr, t.bool_);
    const std::tuple<const char*, bool, bool> masks[] = {
        {"x_mask", false, false}, {"y_mask", true, false}, {"x_int_mask", false, true}, {"y_int_mask", true, true}};
    for (auto& [name, y_side, positions] : masks) {
        bool ys = y_side, pos = positions;
        ns[name] = property(method(kModule, cls, name, {p("self")}, [ys, pos](Args& a) { return node_mask(a[0], ys, pos); }));
    }
    return make_class(kModule, cls, py::tuple(), ns);
}

py::object make_base_tree(const Ann& t) {
    const char* cls = "BaseDecisionTree";
    auto fn = [&](const char* name, std::vector<Param> params, Impl impl, py::object returns = py::object()) {
        params.insert(params.begin(), p("self"));
        return method(kModule, cls, name, std::move(params), std::move(impl), nullptr, std::move(returns));
    };
    auto node = [&] { return p("anode").ann(t.node); };
    py::dict ns;
    ns["__doc__"] = "Abstract decision tree";
    ns["__init__"] = fn("__init__",
                        {p("x").ann(t.frame), p("y").ann(t.frame), p("min_samples", 2).ann(t.int_),
                         p("max_depth", -1).ann(t.int_), p("disjoint_mask", false).ann(t.bool_), p_kwargs()},
                        base_init);
    ns["x"] = property(fn("x", {}, [](Args& a) { return frame_array(a[0], Side::X); }, t.ndarray));
    ns["y"] = property(fn("y", {}, [](Args& a) { return frame_array(a[0], Side::Y); }, t.ndarray));
    ns["is_categorical"] = abstract(fn("is_categorical", {p("acolumn").ann(t.str)}, [](Args&) { return yes(false); }, t.bool_));
    ns["is_continuous"] = abstract(fn("is_continuous", {p("acolumn").ann(t.str)}, [](Args&) { return yes(true); }, t.bool_));
    ns["is_split_feature"] = fn("is_split_feature", {p("acolumn").ann(t.str)}, [](Args&) { return yes(true); }, t.bool_);
    ns["calculate_score"] = abstract(fn("calculate_score", {node()}, no_body, t.any));
    ns["better_split_score"] = abstract(fn("better_split_score", {p("ascore1"), p("ascore2")}, [](Args& a) {
        PyObject* r = PyObject_RichCompare(a[1].ptr(), a[2].ptr(), Py_GT);
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    }, t.bool_));
    ns["score_split_categorical"] = abstract(
        fn("score_split_categorical", {node(), p("split_value"), p("split_feature").ann(t.str)}, no_body, t.any));
    ns["score_split_continuous"] = abstract(
        fn("score_split_continuous", {node(), p("split_value"), p("split_feature").ann(t.str)}, no_body, t.any));
    ns["find_best_split"] = fn("find_best_split", {node()}, [](Args& a) { return find_best_split(a[0], a[1]); },
                               typing_attr("Optional")[t.triple]);
    ns["stop_split"] = abstract(fn("stop_split", {node()}, [](Args& a) {
        return yes(common::compare(a[1].attr("number_of_samples"), a[0].attr("min_samples"), Py_LT));
    }, t.bool_));
    ns["get_real_name"] = abstract(fn("get_real_name", {p("afeature").ann(t.str), p("avalue").ann(t.int_)},
                                      [](Args& a) { return py::object(py::str(a[2])); }, t.str));
    ns["is_node_segment_valid"] = abstract(fn("is_node_segment_valid", {node()},
                                              [](Args& a) { return a[1].attr("isleaf")(); }, t.bool_));
    ns["simplify_segment_name"] = fn("simplify_segment_name", {p("asegment_name").ann(t.str)},
                                     [](Args& a) { return a[1]; }, t.str);
    ns["get_title"] = fn("get_title", {}, [](Args&) { return py::object(py::str("Abstract Decision Tree")); }, t.str);
    ns["create_split_node"] = fn("create_split_node",
                                 {node(), p("splitfunc").ann(t.callable), p("split_value"), p("split_symbol").ann(t.str),
                                  p("column_name").ann(t.str)},
                                 [](Args& a) { return create_split_node(a[0], a[1], a[2], a[3], a[4], a[5]); }, t.node);
    ns["build_decision_tree"] = fn("build_decision_tree", {}, [](Args& a) { return build(a[0]); });
    ns["get_segments"] = fn("get_segments", {p("simplify", true).ann(t.bool_)}, [](Args& a) {
        return py::object(common::collect_segments(a[0], truthy(a[1]), false, false, common::Family::Frame));
    }, t.summary_dict);
    ns["get_all_segments"] = fn(
        "get_all_segments", {p("simplify", true).ann(t.bool_), p("include_segments_below_min", false).ann(t.bool_)},
        [](Args& a) {
            return py::object(common::collect_segments(a[0], truthy(a[1]), true, truthy(a[2]), common::Family::Frame));
        },
        t.summary_dict);
    ns["as_dot"] = fn("as_dot", {}, [](Args& a) {
        return py::object(py::str(common::dot_text(a[0], common::Family::Frame)));
    }, t.str);
    ns["get_x_masked_feature"] = fn("get_x_masked_feature", {node(), p("afeature").def(none()).ann(t.str)},
                                    [](Args& a) { return masked_feature(a[0], Side::X, a[1], a[2]); }, t.ndarray);
    ns["get_x_masked"] = fn("get_x_masked", {node()}, [](Args& a) { return masked_rows(a[0], Side::X, a[1]); }, t.ndarray);
    ns["get_y_masked_feature"] = fn("get_y_masked_feature", {node(), p("afeature").def(none()).ann(t.str)},
                                    [](Args& a) { return masked_feature(a[0], Side::Y, a[1], a[2]); }, t.ndarray);
    ns["get_y_masked"] = fn("get_y_masked", {node()}, [](Args& a) { return masked_rows(a[0], Side::Y, a[1]); }, t.ndarray);
    ns["exceeds_threshold"] = abstract(fn("exceeds_threshold", {node()}, [](Args&) { return yes(true); }, t.bool_));
    return make_class(kModule, cls, py::tuple(), ns, cached_attr("abc", "ABCMeta"));
}

py::object make_kirv_tree(const Ann& t, py::object base) {
    const char* cls = "KirvBaseDecisionTree";
    auto fn = [&](const char* name, std::vector<Param> params, Impl impl, py::object returns = py::object()) {
        params.insert(params.begin(), p("self"));
        return method(kModule, cls, name, std::move(params), std::move(impl), nullptr, std::move(returns));
    };
    auto node = [&] { return p("anode").ann(t.node); };
    auto member = [](const char* list) {
        return [list](Args& a) {
            int has = PySequence_Contains(a[0].attr(list).ptr(), a[1].ptr());
            if (has < 0) throw py::error_already_set();
            return yes(has == 1);
        };
    };
    py::dict ns;
    ns["__doc__"] = none();
    ns["__init__"] = fn("__init__",
                        {p("x").ann(t.frame), p("y").ann(t.frame), p("continuous").def(none()).ann(t.opt_list),
                         p("categorical").def(none()).ann(t.opt_list), p("threshold", 0.5).ann(builtin("float")),
                         p("min_samples", 2).ann(t.int_), p("max_depth", -1).ann(t.int_), p("maximize", true).ann(t.bool_),
                         p("find_most_granular", false).ann(t.bool_), p_kwargs()},
                        kirv_init);
    ns["is_categorical"] = fn("is_categorical", {p("acolumn").ann(t.str)}, member("categorical"), t.bool_);
    ns["is_continuous"] = fn("is_continuous", {p("acolumn").ann(t.str)}, member("continuous"), t.bool_);
    ns["better_split_score"] = fn("better_split_score", {p("ascore1"), p("ascore2")}, [](Args& a) {
        return yes(common::better_split(a[0], a[1], a[2], py::none(), py::none(), false));
    }, t.bool_);
    ns["get_real_name"] = fn("get_real_name", {p("afeature").ann(t.str), p("avalue").ann(t.int_)}, [](Args& a) {
        return py::object(py::str(common::real_name(a[0], a[1], a[2])));
    }, t.str);
    ns["simplify_segment_name"] = fn(
        "simplify_segment_name", {p("asegment_name").ann(t.str), p("quote_cat", false).ann(t.bool_)},
        [](Args& a) {
            return py::object(py::str(common::simplify_rule(a[0], a[1], a[0].attr("categorical"),
                                                            a[0].attr("continuous"), a[0].attr("_incomplete_cat_sets"))));
        },
        t.str);
    ns["stop_split"] = fn("stop_split", {node()}, [](Args& a) { return yes(common::threshold_stop(a[0], a[1], false)); },
                          t.bool_);
    ns["score_split"] = abstract(fn("score_split",
                                    {node(), p("split_feature").ann(t.str), p("split_function").ann(t.callable),
                                     p("split_value"), p("split_symbol").ann(t.str)},
                                    no_body, t.any));
    auto forward = [](int kind, const char* symbol) {
        return [kind, symbol](Args& a) {
            // A category value that is missing stands for the rows without a value.
            bool test = kind == kEqual && common::is_missing(a[2]);
            return a[0].attr("score_split")(a[1], py::arg("split_feature") = a[3],
                                             py::arg("split_function") = split_function(test ? kMissing : kind),
                                             py::arg("split_value") = a[2],
                                             py::arg("split_symbol") = test ? common::kMissingSymbol : symbol);
        };
    };
    ns["score_split_categorical"] = fn("score_split_categorical", {node(), p("split_value"), p("split_feature").ann(t.str)},
                                       forward(kEqual, "=="), t.any);
    ns["score_split_continuous"] = fn("score_split_continuous", {node(), p("split_value"), p("split_feature").ann(t.str)},
                                      forward(kAtMost, "<="), t.any);
    ns["exceeds_threshold"] = fn("exceeds_threshold", {node()},
                                 [](Args& a) { return yes(common::exceeds_threshold(a[0], a[1])); }, t.bool_);
    ns["is_node_segment_valid"] = fn("is_node_segment_valid", {node()},
                                     [](Args& a) { return a[0].attr("exceeds_threshold")(a[1]); }, t.bool_);
    ns["has_valid_children"] = fn("has_valid_children", {node()},
                                  [](Args& a) { return yes(common::has_valid_children(a[0], a[1])); }, t.bool_);
    FunctionSpec guess;
    guess.name = "guess_categorical_continuous";
    guess.qualname = std::string(cls) + ".guess_categorical_continuous";
    guess.module = kModule;
    guess.params = {p("data"), p("acolumns").ann(typing_attr("List")[t.str])};
    ns["guess_categorical_continuous"] = staticmethod(make_function(std::move(guess), [](Args& a) {
        return import_from("kirv.utils", "guess_cont_cat_col")(py::arg("data") = a[0], py::arg("names_col") = a[1]);
    }));
    return make_class(kModule, cls, py::make_tuple(base), ns);
}

void init(py::module_& m) {
    State& S = st();
    py::object summary = import_from("kirv.algorithms.segment_types", "SegmentSummary");
    py::object summary_dict = import_from("kirv.algorithms.segment_types", "SegmentSummaryDict");
    m.attr("SegmentSummary") = summary;
    m.attr("SegmentSummaryDict") = summary_dict;
    m.attr("guess_cont_cat_col") = import_from("kirv.utils", "guess_cont_cat_col");

    const std::pair<int, const char*> functions[] = {
        {kEqual, "_split_equal"}, {kNotEqual, "_split_not_equal"}, {kAtMost, "_split_at_most"}, {kAbove, "_split_above"},
        {kNotAtMost, "_split_not_at_most"}, {kMissing, "_split_missing"}, {kPresent, "_split_present"}};
    for (auto& [kind, name] : functions) {
        int k = kind;
        S.split_functions[k] = def(m, name, {p("values"), p("split_value")},
                                   [k](Args& a) { return split_values(a[0], a[1], k); });
    }

    Ann t;
    t.str = builtin("str");
    t.int_ = builtin("int");
    t.bool_ = builtin("bool");
    t.any = typing_attr("Any");
    t.frame = mod("pandas").attr("DataFrame");
    t.node = py::str("TreeNode");
    t.summary_dict = summary_dict;
    t.opt_list = typing_attr("Optional")[typing_attr("List")[t.str]];
    t.callable = typing_attr("Callable");
    t.ndarray = mod("numpy").attr("ndarray");
    t.triple = typing_attr("Tuple")[py::make_tuple(t.str, t.any, t.any)];

    S.tree_node = make_tree_node(t);
    m.attr("TreeNode") = S.tree_node;
    S.base_tree = make_base_tree(t);
    m.attr("BaseDecisionTree") = S.base_tree;
    m.attr("KirvBaseDecisionTree") = make_kirv_tree(t, S.base_tree);
}

}  // namespace

KIRV_MODULE("kirv.algorithms.abstract_decision_tree", init);

}  // namespace kirv::algorithms::frame_tree
