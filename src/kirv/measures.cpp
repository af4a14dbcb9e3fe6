// Correlation measures: the registry of measures with its decorator, and the built-in measures
// (Pearson, Spearman, Cramér's V, point-biserial, rank-biserial, epsilon-squared).
#include "interp/interp.hpp"
#include "interp/distinct.hpp"
#include "interp/lazy.hpp"
#include "interp/numpy_util.hpp"
#include "interp/wrapping.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <unordered_map>

#include "core/contingency.hpp"
#include "core/correlation.hpp"
#include "core/ranks.hpp"
#include "kirv/numeric_column.hpp"

namespace kirv::measures {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

// Computes how strongly two columns are associated and offers each measure to Python as a function
// returning a (name, value) pair. Inputs are checked for shape and length, turned into numeric
// views or integer category codes, and passed to the numeric kernels or to NumPy and SciPy. The
// wrapper made by `correlation_measure` adds the name and enters the function in a registry held
// in shared state. That state must hold the `Measure` type before a wrapped function is called, so
// `init` creates it first. `association` stays outside this scheme and returns a plain float.
const char* kModule = "kirv.measures";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using I64 = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;

// Codes, in order of first appearance, of a column of plain texts and missing values (None, NaN).
// Columns repeat the same text objects, so each object is examined once (a small table by
// address); equal texts in different objects get one code by their characters. False when an
// element is anything else, for the frame library to decide.
bool text_codes(const py::array& a, int64_t* codes, std::size_t& count) {
    // The caller must pass a one-dimensional array of objects, since the elements are read as
    // object pointers. On false, `codes` may be partly written and `count` is not set.
    const auto n = static_cast<std::size_t>(a.shape(0));
    const char* base = static_cast<const char*>(a.data());
    // The step is in bytes and may be negative, so slices and reversed views are read correctly
    // without a copy.
    const auto stride = a.strides(0);
    std::unordered_map<std::string, int64_t> by_text;
    constexpr std::size_t kSlots = 1024;
    // Each slot remembers the last object that fell into it. When two objects share a slot they
    // evict each other and are examined again, but `by_text` returns the code given before, so a
    // collision costs time and does not change the result.
    PyObject* seen[kSlots] = {};
    int64_t seen_code[kSlots];
    std::string key;
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* o = *reinterpret_cast<PyObject* const*>(base + static_cast<std::ptrdiff_t>(i) * stride);
        // Drops the low address bits, which alignment makes alike, and masks to the table size,
        // which must therefore be a power of two. Address 0x12340 becomes 0x1234 and lands in slot
        // 0x234, or 564.
        const std::size_t slot = (reinterpret_cast<std::uintptr_t>(o) >> 4) & (kSlots - 1);
        if (seen[slot] != o) {
            int64_t code;
            if (o == Py_None || (PyFloat_CheckExact(o) && std::isnan(PyFloat_AS_DOUBLE(o)))) {
                // Missing values take no entry in `by_text`, so they neither use up a code nor
                // raise `count`.
                code = -1;
            } else if (PyUnicode_CheckExact(o) && PyUnicode_IS_READY(o)) {
                const int kind = PyUnicode_KIND(o);
                // The character width leads the key because texts of different widths can share
                // the same bytes: on a little-endian machine "ab" and the single character U+6261
                // are both stored as 61 62. Equal texts always have the same width, as Python
                // stores a text in the narrowest form that fits.
                key.assign(1, static_cast<char>(kind));
                key.append(static_cast<const char*>(PyUnicode_DATA(o)),
                           static_cast<std::size_t>(PyUnicode_GET_LENGTH(o)) * static_cast<std::size_t>(kind));
                // The size is read before the insertion and becomes the code of a new text; for a
                // known text `emplace` inserts nothing and returns the earlier entry. The texts b,
                // a, b get 0, 1, 0.
                code = by_text.emplace(key, static_cast<int64_t>(by_text.size())).first->second;
            } else {
                return false;
            }
            seen[slot] = o;
            seen_code[slot] = code;
        }
        codes[i] = seen_code[slot];
    }
    count = by_text.size();
    return true;
}

// Codes, in order of first appearance, of whole numbers whose range is small next to their count
// (a table indexed by value). False otherwise.
bool small_range_codes(const kirv::numeric::Column& c, int64_t* codes, std::size_t& count) {
    namespace cl = kirv::core::columns;
    // Unsigned 64-bit values may exceed what `int64_t` holds, so they are left to the frame
    // library.
    if (!cl::is_integer(c.view.type) || c.view.type == cl::Type::U64) return false;
    const std::size_t n = c.view.size;
    constexpr std::size_t kChunk = 4096;
    int64_t buf[kChunk];
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    // A first pass finds the smallest and largest value; a second one assigns codes. Converting in
    // chunks keeps the buffer on the stack at a fixed size, whatever the column's length and
    // integer type.
    for (std::size_t at = 0; at < n; at += kChunk) {
        const std::size_t m = std::min(kChunk, n - at);
        cl::to_i64(c.view, at, m, buf);
        for (std::size_t k = 0; k < m; ++k) {
            lo = std::min(lo, buf[k]);
            hi = std::max(hi, buf[k]);
        }
    }
    count = 0;
    // Returns before `lo` and `hi` are used, as without values they still hold their starting
    // limits.
    if (n == 0) return true;
    // Subtracted as unsigned numbers, because the distance between two distant signed values can
    // overflow `int64_t`.
    const auto range = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
    // Bounds the table's memory by the row count: 1000 rows allow a range of up to 5024, so a few
    // widely scattered values do not cause a huge allocation.
    if (range > 4 * static_cast<uint64_t>(n) + 1024) return false;
    std::vector<int64_t> table(static_cast<std::size_t>(range) + 1, -1);
    for (std::size_t at = 0; at < n; at += kChunk) {
        const std::size_t m = std::min(kChunk, n - at);
        cl::to_i64(c.view, at, m, buf);
        for (std::size_t k = 0; k < m; ++k) {
            // The table is indexed by distance from the smallest value. For 7, 5, 7 the smallest
            // is 5 and the table has three entries; 7 at index 2 gets code 0, 5 at index 0 gets
            // code 1, and the second 7 finds 0 again.
            int64_t& code = table[static_cast<std::size_t>(static_cast<uint64_t>(buf[k]) - static_cast<uint64_t>(lo))];
            if (code < 0) code = static_cast<int64_t>(count++);
            codes[at + k] = code;
        }
    }
    return true;
}

// Category codes in order of first appearance (missing values: -1) and the number of categories,
// as `pandas.factorize(x, sort=False)` gives them: plain texts and whole numbers natively, anything
// else by the frame library.
std::pair<I64, std::size_t> categories(py::handle x) {
    py::object values = py::reinterpret_borrow<py::object>(x);
    // Only a series with a plain NumPy dtype is unwrapped; one with an extension dtype, such as a
    // pandas categorical, is not converted here.
    if (py::isinstance(x, cached_attr("pandas", "Series")) &&
        py::isinstance(x.attr("dtype"), cached_attr("numpy", "dtype")))
        values = x.attr("to_numpy")();
    if (py::isinstance<py::array>(values) && py::array(py::reinterpret_borrow<py::array>(values)).ndim() == 1) {
        py::array a = py::reinterpret_borrow<py::array>(values);
        I64 codes(a.shape(0));
        std::size_t count = 0;
        // A failed attempt may leave some codes behind. That does no harm, because the next
        // attempt writes every position before it returns true, and the fallback returns an array
        // of its own.
        if (a.dtype().kind() == 'O' && text_codes(a, codes.mutable_data(), count)) return {codes, count};
        kirv::numeric::Column c = kirv::numeric::column_of(a);
        if (c.ok && small_range_codes(c, codes.mutable_data(), count)) return {codes, count};
    }
    // The fallback starts again from `x` itself, not from the unwrapped array, and puts a plain
    // sequence such as a list into a series first.
    if (!py::isinstance(x, cached_attr("numpy", "ndarray")) && !py::isinstance(x, cached_attr("pandas", "Series")))
        values = cached_attr("pandas", "Series")(x);
    else
        values = py::reinterpret_borrow<py::object>(x);
    py::tuple factorized = interp::factorize(values, false);
    return {factorized[0].cast<I64>(), py::len(factorized[1])};
}

// x and y pair their values row by row.
void same_length(const char* measure, py::handle x, py::handle y) {
    kirv::numeric::require_same_rows(measure, {{"x", kirv::numeric::rows_of(x)}, {"y", kirv::numeric::rows_of(y)}});
}

void require_columns(py::handle x, py::handle y) {
    kirv::numeric::require_one_dimensional("x", x);
    kirv::numeric::require_one_dimensional("y", y);
}

}  // namespace

// Pearson's r as NumPy's `corrcoef` gives it; NaN for fewer than two values. Plain numeric columns
// of equal length are read natively; anything else goes to `corrcoef` itself (and its errors).
py::object pearsons(const char* measure, py::handle x, py::handle y) {
    require_columns(x, y);
    // Comes before the length check, so one value against five gives NaN and not an error about
    // unequal lengths.
    if (py::len(x) < 2 || py::len(y) < 2) return py::float_(kNaN);
    same_length(measure, x, y);
    py::array ax = kirv::numeric::one_dimensional_array("x", x);
    py::array ay = kirv::numeric::one_dimensional_array("y", y);
    kirv::numeric::Column cx = kirv::numeric::column_of(ax), cy = kirv::numeric::column_of(ay);
    if (cx.ok && cy.ok && cx.view.size == cy.view.size) {
        double r;
        {
            // No Python object may be touched inside this scope. The arrays `ax` and `ay` are held
            // by this function until after the computation.
            py::gil_scoped_release release;
            r = kirv::core::correlation::pearson(cx.view, cy.view);
        }
        // The same scalar type that indexing the result of `corrcoef` gives, so callers see no
        // difference between the two paths.
        return cached_attr("numpy", "float64")(r);
    }
    // A constant column has zero variance, and dividing by it gives NaN with a warning; the
    // warning is silenced and the NaN kept.
    py::object errstate = cached_attr("numpy", "errstate")(py::arg("divide") = "ignore", py::arg("invalid") = "ignore");
    errstate.attr("__enter__")();
    py::object r;
    try {
        // `corrcoef` returns a 2 by 2 matrix with the correlation of x and y off the diagonal.
        r = cached_attr("numpy", "corrcoef")(ax, ay)[py::make_tuple(0, 1)];
    } catch (...) {
        // The error state must be left on failure too, or NumPy would go on ignoring these
        // conditions for later code.
        errstate.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    errstate.attr("__exit__")(py::none(), py::none(), py::none());
    return r;
}

py::object spearmans(py::handle x, py::handle y) {
    require_columns(x, y);
    // Conversion comes before the test for short input, so a column that cannot be converted
    // raises even when it has fewer than two values.
    py::array ax = kirv::numeric::one_dimensional_array("x", x);
    py::array ay = kirv::numeric::one_dimensional_array("y", y);
    if (py::len(x) < 2 || py::len(y) < 2) return py::float_(kNaN);
    same_length("spearmans", x, y);
    // Element 0 is the coefficient; the p-value that SciPy returns with it is dropped.
    return cached_attr("scipy.stats", "spearmanr")(ax, ay)[py::int_(0)];
}

// Cramér's V of the contingency table of x and y (rows with a missing value left out).
double cramersv(py::object x, py::object y) {
    require_columns(x, y);
    if (py::len(x) < 2) return kNaN;
    py::object series = cached_attr("pandas", "Series");
    // Two series with different indexes are paired by label, and labels found in only one are
    // dropped: labels 0, 1, 2 against 1, 2, 3 leave the rows 1 and 2. This has to precede the
    // length check, since such series may differ in length. Other inputs are paired by position.
    if (py::isinstance(x, series) && py::isinstance(y, series) && !x.attr("index").attr("equals")(y.attr("index")).cast<bool>()) {
        py::tuple aligned = x.attr("align")(y, py::arg("join") = "inner");  // paired by row label
        x = aligned[0];
        y = aligned[1];
    }
    same_length("cramersv", x, y);
    auto [xc, r] = categories(x);
    auto [yc, k] = categories(y);
    std::vector<int64_t> counts =
        kirv::core::contingency::crosstab(xc.data(), yc.data(), static_cast<std::size_t>(xc.size()), r, k);
    std::vector<double> table(counts.begin(), counts.end());
    // The table keeps only the categories that occur in a complete row.
    return kirv::core::contingency::cramers_v(table.data(), r, k);
}

double association(py::handle contingency_table) {
    // Accepts a data frame as well as a bare array or nested list, which has no `to_numpy`.
    py::object values = py::hasattr(contingency_table, "to_numpy") ? contingency_table.attr("to_numpy")()
                                                                   : py::reinterpret_borrow<py::object>(contingency_table);
    F64 c = as_f64(values);
    // Both dimensions are read below, so any other shape must be refused first.
    if (c.ndim() != 2) raise(PyExc_ValueError, "a contingency table has two dimensions");
    return kirv::core::contingency::association(c.data(), static_cast<std::size_t>(c.shape(0)),
                                                static_cast<std::size_t>(c.shape(1)));
}

namespace {

// The continuous y grouped by the categories of x; `ok` is false for fewer than two values or
// fewer than two categories, the degenerate cases that give NaN.
struct Grouped {
    I64 codes;
    std::size_t categories = 0;
    F64 values;
    bool ok = false;
};

// Prepares the input shared by the two rank measures. The categories of x are counted before y is
// converted, so with fewer than two of them the result is NaN even if y is not numeric.
Grouped grouped(const char* measure, py::handle x, py::handle y) {
    Grouped g;
    require_columns(x, y);
    if (py::len(x) < 2) return g;
    same_length(measure, x, y);
    std::tie(g.codes, g.categories) = categories(x);
    if (g.categories < 2) return g;
    g.values = as_f64(y);
    kirv::numeric::require_one_dimensional("y", g.values);
    // The kernels receive a single length for both arrays, so a mismatch here would make them read
    // past the end of the shorter one.
    if (g.values.size() != g.codes.size())
        raise(PyExc_ValueError, "x and y must hold one value per row each, got " + std::to_string(g.codes.size()) +
                                    " and " + std::to_string(g.values.size()));
    // Set last, so the early returns above leave it false and the callers answer NaN.
    g.ok = true;
    return g;
}

}  // namespace

// The rank-biserial correlation of the pair of categories of x with the largest magnitude.
double rankbiserial(py::handle x, py::handle y) {
    // The measure's name is passed along for the length check, so that its error can say which
    // measure was called.
    Grouped g = grouped("rankbiserial", x, y);
    if (!g.ok) return kNaN;
    std::vector<double> r = kirv::core::ranks::rank_biserial_pairs(
        g.codes.data(), g.values.data(), static_cast<std::size_t>(g.values.size()), g.categories);
    return kirv::core::ranks::largest_magnitude(r);
}

// Epsilon-squared: the Kruskal-Wallis H of y grouped by x, times (n + 1) / (n^2 - 1).
double epsilon_square(py::handle x, py::handle y) {
    Grouped g = grouped("epsilonSquare", x, y);
    if (!g.ok) return kNaN;
    double h = kirv::core::ranks::kruskal_h(g.codes.data(), g.values.data(), static_cast<std::size_t>(g.values.size()),
                                            g.categories);
    // As a double, so that n * n cannot overflow a whole number. The divisor is not zero, because
    // `grouped` has ensured at least two rows. The factor equals 1 / (n - 1): H = 3 with n = 9
    // gives 3 * 10 / 80 = 0.375, the same as 3 / 8.
    double n = static_cast<double>(g.values.size());
    return h * (n + 1) / (n * n - 1);
}

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

namespace {

// What the wrappers share: the result type, set by `init`, and the list of registered measures.
struct State {
    py::object Measure;
    py::list registry;
};

State& state() {
    // Created on first use, when the interpreter is running, and never deleted, so no destructor
    // releases Python references at process exit after the interpreter has shut down.
    static State* s = new State();
    return *s;
}

// Wraps `f` so that its result comes back as a `Measure`, and registers the wrapper, not `f`
// itself. Positional and keyword arguments are passed through unchanged, and an exception from `f`
// reaches the caller without a `Measure` being made.
py::object correlation_measure(py::object f) {
    FunctionSpec spec;
    spec.name = "wrapped_metric";
    spec.qualname = "correlation_measure.<locals>.wrapped_metric";
    spec.module = kModule;
    spec.params = {p_args(), p_kwargs()};
    py::object wrapper = make_function(std::move(spec), [f](Args& a) {
        // Read at each call, so a later change of the function's `__name__` shows in the results.
        py::object name = f.attr("__name__");
        return state().Measure(py::arg("name") = name, py::arg("value") = call(f, a[0], a[1]));
    });
    wrapper = wraps_transparent(wrapper, f);
    int present = PySequence_Contains(state().registry.ptr(), wrapper.ptr());
    // A negative result means that comparing with a registered entry raised, and that error must
    // not be taken for "present".
    if (present < 0) throw py::error_already_set();
    if (!present) state().registry.append(wrapper);
    return wrapper;
}

void init(py::module_& m) {
    State& s = state();
    py::module_ typing = mod("typing");
    m.attr("namedtuple") = mod("collections").attr("namedtuple");
    m.attr("Counter") = mod("collections").attr("Counter");
    m.attr("wraps") = mod("functools").attr("wraps");
    for (const char* name : {"Any", "Callable", "List"}) m.attr(name) = typing.attr(name);
    m.attr("Number") = mod("numbers").attr("Number");
    m.attr("np") = mod("numpy");
    m.attr("pd") = mod("pandas");
    lazy_attrs(m, {lazy("stats", "scipy.stats")});

    // The module name lets pickle find the type again under `kirv.measures`, where the next
    // statement publishes it.
    s.Measure = mod("collections").attr("namedtuple")("Measure", py::make_tuple("name", "value"),
                                                      py::arg("module") = kModule);
    m.attr("Measure") = s.Measure;
    py::object any_list = typing.attr("List")[typing.attr("Any")];
    py::object float_type = py::reinterpret_borrow<py::object>((PyObject*)&PyFloat_Type);
    py::object floats = typing.attr("List")[float_type];
    py::object callable = typing.attr("Callable");
    py::list two_lists;
    two_lists.append(any_list);
    two_lists.append(any_list);
    py::object measure_callback = callable[py::make_tuple(two_lists, s.Measure)];
    m.attr("MeasureCallback") = measure_callback;
    // The same list object that `correlation_measure` appends to, not a copy, so measures
    // decorated later by other code appear here as well.
    m.attr("CORRELATION_MEASURES") = s.registry;

    def(m, "correlation_measure",
        {p("custom_measure_callable").ann(callable[py::make_tuple(two_lists, m.attr("Number"))])},
        [](Args& a) { return correlation_measure(a[0]); },
        "Decorate a function of two value sequences so that it returns a Measure and is registered.\n    ",
        measure_callback);

    // Builds a Python function from a C++ one and sends it through the same decorator that custom
    // measures use. Callers of `pearsons([1, 2, 3], [2, 4, 6])` therefore get a `Measure` named
    // "pearsons" with a value of about 1, not a bare number. The order of the calls below is the
    // order in the registry.
    auto measure = [&](const char* name, py::object x_ann, py::object y_ann, Impl impl, const char* doc) {
        FunctionSpec spec;
        spec.name = name;
        spec.module = kModule;
        spec.params = {p("x").ann(x_ann), p("y").ann(y_ann)};
        spec.returns = float_type;
        if (doc) {
            spec.doc = doc;
            spec.has_doc = true;
        }
        m.attr(name) = correlation_measure(make_function(std::move(spec), std::move(impl)));
    };
    measure("pearsons", floats, floats, [](Args& a) { return pearsons("pearsons", a[0], a[1]); },
            "Pearson's correlation coefficient of x and y; NaN for fewer than two values.\n    ");
    measure("spearmans", floats, floats, [](Args& a) { return spearmans(a[0], a[1]); },
            "Spearman's rank correlation of x and y.\n    ");
    measure("cramersv", any_list, any_list, [](Args& a) { return py::object(py::float_(cramersv(a[0], a[1]))); },
            "Cramér's V of two categorical variables, without bias correction.\n    ");
    // The point-biserial coefficient is Pearson's r with one variable two-valued, so the
    // calculation is shared and only the name differs. Nothing here checks that x really has just
    // two values.
    measure("pointbiserial", floats, floats, [](Args& a) { return pearsons("pointbiserial", a[0], a[1]); },
            "Point-biserial correlation of a two-valued variable x (numerically coded) and y.\n    ");
    measure("rankbiserial", any_list, floats,
            [](Args& a) { return py::object(py::float_(rankbiserial(a[0], a[1]))); },
            "Rank-biserial correlation of categorical x and continuous y: the pair of categories with the\n"
            "    largest magnitude, signed (positive when the first category's values tend to be larger).\n    ");
    measure("epsilonSquare", any_list, floats,
            [](Args& a) { return py::object(py::float_(epsilon_square(a[0], a[1]))); },
            "Epsilon-squared effect size of the Kruskal-Wallis test of y grouped by x.\n    ");

    FunctionSpec spec;
    spec.name = "association";
    spec.module = kModule;
    spec.params = {p("contingency_table").ann(mod("pandas").attr("DataFrame"))};
    // Published without `correlation_measure`, since it takes one finished table and not two
    // columns; it does not appear in the registry.
    m.attr("association") = make_function(std::move(spec), [](Args& a) {
        return py::object(py::float_(association(a[0])));
    });
}

}  // namespace

KIRV_MODULE("kirv.measures", init);

}  // namespace kirv::measures
