// Per-type calculation handlers and histogram calculators, and the default histogram calculator
// that bins an expected and a new sample (natively, over their NumPy buffers).
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "core/histogram.hpp"
#include "core/scaled.hpp"
#include "interp/counts.hpp"
#include "interp/interp.hpp"
#include "interp/missing.hpp"
#include "interp/numpy_util.hpp"
#include "interp/time_values.hpp"

namespace kirv::calculation_handlers {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

const char* kModule = "kirv.calculation_handlers";

using F64 = py::array_t<double, py::array::c_style | py::array::forcecast>;
using I64 = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

char kind_of(const py::array& a) { return a.dtype().kind(); }

// The values as a contiguous array of T; NumPy's own error when they do not convert.
template <class A>
A converted(py::handle values) {
    A out = A::ensure(values);
    if (!out) {
        py::object dtype = py::dtype::of<typename A::value_type>();
        mod("numpy").attr("ascontiguousarray")(values, py::arg("dtype") = dtype);  // raises
        raise(PyExc_TypeError, "values cannot be converted to " + py::str(dtype).cast<std::string>());
    }
    return out;
}

// Share of each category among the values counted (missing values are in no category and left out);
// an empty list when there is none, as for an empty sample.
py::list fractions(const std::vector<std::int64_t>& counts) {
    py::list out;
    std::int64_t size = 0;
    for (auto c : counts) size += c;
    if (size == 0) return out;
    for (auto c : counts) out.append(py::float_(static_cast<double>(c) / static_cast<double>(size)));
    return out;
}

// Counts by category over Python objects (object arrays, dates, complex numbers...): the
// interpreter's own hashing and equality decide which values are the same key, as a Counter would.
// Every missing marker is left out alike. Columns repeat the same objects (shared texts of
// categories), so each object is examined once and then found by its address in a small table.
core::CategoryCounts count_objects(const py::array& first, const py::array& second) {
    core::CategoryCounts out;
    py::dict index;
    std::vector<std::int64_t>* parts[] = {&out.first, &out.second};
    // Both samples stay alive to the end: an address in the table always names the same object.
    py::array objects[2];
    const py::array* samples[] = {&first, &second};
    for (int part = 0; part < 2; ++part) {
        py::array o = *samples[part];
        if (kind_of(o) != 'O') o = py::reinterpret_borrow<py::array>(o.attr("astype")(py::str("O")));
        objects[part] = py::reinterpret_borrow<py::array>(mod("numpy").attr("ascontiguousarray")(o));
    }
    constexpr std::size_t kSlots = 4096;
    constexpr std::size_t kMissing = static_cast<std::size_t>(-1);
    std::vector<PyObject*> seen(kSlots, nullptr);
    std::vector<std::size_t> seen_key(kSlots, 0);
    for (int part = 0; part < 2; ++part) {
        auto** items = static_cast<PyObject**>(objects[part].mutable_data());
        std::size_t n = static_cast<std::size_t>(objects[part].size());
        std::vector<std::int64_t>& counts = *parts[part];
        for (std::size_t i = 0; i < n; ++i) {
            PyObject* v = items[i];
            std::size_t slot = (reinterpret_cast<std::uintptr_t>(v) >> 4) & (kSlots - 1);
            std::size_t k;
            if (seen[slot] == v) {
                k = seen_key[slot];
            } else if (is_missing_object(v)) {
                k = kMissing;
                seen[slot] = v;
                seen_key[slot] = k;
            } else {
                PyObject* found = PyDict_GetItemWithError(index.ptr(), v);
                if (found) {
                    k = PyLong_AsSize_t(found);
                } else {
                    if (PyErr_Occurred()) throw py::error_already_set();
                    k = out.first.size();
                    py::int_ key_index(k);
                    if (PyDict_SetItem(index.ptr(), v, key_index.ptr()) != 0) throw py::error_already_set();
                    out.first.push_back(0);
                    out.second.push_back(0);
                }
                seen[slot] = v;
                seen_key[slot] = k;
            }
            if (k != kMissing) ++counts[k];
        }
    }
    return out;
}

bool integral(const py::array& a) {
    char k = kind_of(a);
    return k == 'b' || k == 'i' || (k == 'u' && a.itemsize() < 8);
}
// Exactly representable as doubles (64-bit unsigned values are counted as interpreter integers).
bool numeric(const py::array& a) { return integral(a) || kind_of(a) == 'f'; }
bool text(const py::array& a) { return kind_of(a) == 'U' || kind_of(a) == 'S'; }

template <class T, class A>
core::Span<T> span_of(const A& a) {
    return core::Span<T>{reinterpret_cast<const T*>(a.data()), static_cast<std::size_t>(a.size())};
}

// Counts by category the values of two samples, keyed as in their concatenation.
core::CategoryCounts count_categories(const py::array& e, const py::array& n) {
    if (integral(e) && integral(n)) {
        I64 a = converted<I64>(e), b = converted<I64>(n);
        return core::count_categories(span_of<std::int64_t>(a), span_of<std::int64_t>(b));
    }
    if (numeric(e) && numeric(n)) {
        F64 a = converted<F64>(e), b = converted<F64>(n);
        return core::count_categories(span_of<double>(a), span_of<double>(b));
    }
    if (text(e) && kind_of(e) == kind_of(n)) {
        // Native byte order, so that equal texts are equal bytes in both samples.
        auto native = [](const py::array& x) {
            return py::reinterpret_borrow<py::array>(mod("numpy").attr("ascontiguousarray")(
                x, py::arg("dtype") = x.dtype().attr("newbyteorder")("=")));
        };
        py::array a = native(e), b = native(n);
        return core::count_categories(span_of<char>(a), static_cast<std::size_t>(a.itemsize()), span_of<char>(b),
                                      static_cast<std::size_t>(b.itemsize()));
    }
    if (kind_of(e) == 'O' && kind_of(n) == 'O') return count_objects(e, n);
    // Mixed kinds: the values take the common type NumPy gives their concatenation.
    auto combined = py::reinterpret_borrow<py::array>(mod("numpy").attr("concatenate")(py::make_tuple(e, n)));
    py::ssize_t split = e.size();
    auto head = py::reinterpret_borrow<py::array>(combined[py::slice(0, split, 1)]);
    auto tail = py::reinterpret_borrow<py::array>(combined[py::slice(split, combined.size(), 1)]);
    if (kind_of(combined) != 'O' && (kind_of(combined) != kind_of(e) || kind_of(combined) != kind_of(n)))
        return count_categories(head, tail);
    return count_objects(head, tail);
}

// Share of each bin of `layout` among the values of `values` that are not missing (those
// outside the outer edges still count, in no bin); an empty list when no value is present, as for
// an empty sample.
py::object binned(const F64& values, const core::Range& range, const F64& edges, const core::DriftBins& layout) {
    if (range.count == 0) return py::list();
    std::size_t bins = layout.total();
    std::vector<std::int64_t> counts(bins, 0);
    core::drift_counts(values.data(), static_cast<std::size_t>(values.size()), range, edges.data(),
                       static_cast<std::size_t>(edges.size()), layout, counts.data());
    py::array_t<double> out(static_cast<py::ssize_t>(bins));
    auto* o = out.mutable_data();
    for (std::size_t i = 0; i < bins; ++i) o[i] = static_cast<double>(counts[i]) / static_cast<double>(range.count);
    return out;
}

// The values with their infinite ones as NaN, for statistics of the finite values alone.
F64 finite_only(const F64& values) {
    F64 out(values.size());
    const double* v = values.data();
    double* o = out.mutable_data();
    for (py::ssize_t i = 0; i < values.size(); ++i) o[i] = std::isinf(v[i]) ? std::nan("") : v[i];
    return out;
}

F64 as_values(const py::array& sample) {
    char kind = kind_of(sample);
    if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f' && kind != 'O')
        raise(PyExc_TypeError,
              "cannot bin values of dtype " + py::str(sample.dtype()).cast<std::string>() +
                  "; pass is_categorical=True to count them by category");
    return converted<F64>(sample);
}

}  // namespace

// Rescales `input` in place onto [lo, hi] with the array's own in-place operations.
py::object scale_range(py::object input, py::object lo, py::object hi) {
    py::module_ np = mod("numpy");
    auto check = [](PyObject* r) {
        if (!r) throw py::error_already_set();
        Py_DECREF(r);
    };
    check(PyNumber_InPlaceAdd(input.ptr(), (-np.attr("min")(input)).ptr()));
    if (py::isinstance<py::float_>(lo) && py::isinstance<py::float_>(hi)) {
        const double l = lo.cast<double>(), h = hi.cast<double>();
        if (std::isinf(h - l) && std::isfinite(l) && std::isfinite(h)) {
            // A range wider than the largest double: scaled onto its halves, then doubled.
            py::object factor = py::float_(h * 0.5 - l * 0.5) / np.attr("max")(input);
            check(PyNumber_InPlaceMultiply(input.ptr(), factor.ptr()));
            check(PyNumber_InPlaceAdd(input.ptr(), py::float_(l * 0.5).ptr()));
            check(PyNumber_InPlaceMultiply(input.ptr(), py::float_(2.0).ptr()));
            return input;
        }
    }
    py::object factor = (hi - lo) / np.attr("max")(input);
    check(PyNumber_InPlaceMultiply(input.ptr(), factor.ptr()));
    check(PyNumber_InPlaceAdd(input.ptr(), lo.ptr()));
    return input;
}

// The bin count used when the caller gives neither a count nor edges: Sturges' rule, at least 10.
py::object default_bin_count(std::size_t n_values) {
    // No values at all: the least count, as for any small sample (log10(0) has no integer value).
    if (n_values == 0) return py::int_(10);
    double estimate = 1.0 + 3.322 * std::log10(static_cast<double>(n_values));
    if (!std::isfinite(estimate)) raise(PyExc_OverflowError, "cannot convert float infinity to integer");
    double rounded = std::nearbyint(estimate);  // half to even, as the interpreter's round
    return py::int_(static_cast<long long>(std::max(10.0, rounded)));
}

// The values of a sample as one flat array, to count by category. A plain sequence that NumPy
// would turn into texts keeps its own objects instead: NumPy writes a float NaN among texts as the
// text "nan", which would count as a category, while None and NA stay missing. So every missing
// marker is missing, whatever the container, as it is for arrays and series.
py::array flat_values(py::handle sample) {
    py::module_ np = mod("numpy");
    auto values = py::reinterpret_borrow<py::array>(np.attr("ravel")(sample));
    const bool container = py::isinstance(sample, np.attr("ndarray")) || py::hasattr(sample, "__array__");
    if (container || !text(values)) return values;
    return py::reinterpret_borrow<py::array>(np.attr("ravel")(np.attr("asarray")(sample, py::arg("dtype") = "object")));
}

py::tuple default_histogram(py::object expected, py::object new_dist, py::object number_of_bins,
                            py::object bucket_type, py::object is_categorical, py::object breakpoints) {
    py::module_ np = mod("numpy");
    auto e = py::reinterpret_borrow<py::array>(np.attr("ravel")(numpy_values(expected)));
    auto n = py::reinterpret_borrow<py::array>(np.attr("ravel")(numpy_values(new_dist)));
    std::size_t na = static_cast<std::size_t>(e.size()), nb = static_cast<std::size_t>(n.size());

    // Missing values are no values of a distribution: both paths leave them out of the counts and of
    // the sample sizes, so that the shares of a side sum to 1 when every value it holds is binned,
    // exactly as for the samples with their missing values dropped.
    int categorical = PyObject_IsTrue(is_categorical.ptr());
    if (categorical < 0) throw py::error_already_set();
    if (categorical) {
        core::CategoryCounts c = count_categories(flat_values(expected), flat_values(new_dist));
        return py::make_tuple(fractions(c.first), fractions(c.second));
    }

    // Dates and durations are binned as the seconds they count.
    if (holds_times(expected))
        e = py::reinterpret_borrow<py::array>(np.attr("ravel")(numpy_values(times_as_seconds(expected))));
    if (holds_times(new_dist))
        n = py::reinterpret_borrow<py::array>(np.attr("ravel")(numpy_values(times_as_seconds(new_dist))));
    // The edges span the finite values; -inf and +inf count in bins of their own beyond them.
    F64 ev = as_values(e), nv = as_values(n);
    core::Range re = core::finite_range(ev.data(), na), rn = core::finite_range(nv.data(), nb);
    core::Range range = core::combined(re, rn);
    if (number_of_bins.is_none() && breakpoints.is_none()) number_of_bins = default_bin_count(range.count);

    F64 edges;
    if (!breakpoints.is_none()) {
        edges = converted<F64>(np.attr("asarray")(breakpoints, py::arg("dtype") = np.attr("float64")));
        if (edges.ndim() != 1) raise(PyExc_ValueError, "`bins` must be 1d, when an array");
    } else {
        std::string bucket = py::isinstance<py::str>(bucket_type) ? bucket_type.cast<std::string>() : std::string();
        if (bucket != "bins" && bucket != "quantiles")
            raise(PyExc_ValueError, "Unknown bucket_type " + py::repr(bucket_type).cast<std::string>() +
                                        ": expected 'bins' or 'quantiles'");
        std::string too_few = "number_of_bins must be at least 1, got " + py::repr(number_of_bins).cast<std::string>();
        number_of_bins = py::int_(bin_count_argument(number_of_bins, "number_of_bins", too_few.c_str()));
        py::object grid = np.attr("arange")(0, number_of_bins + py::int_(1)) / number_of_bins * py::int_(100);
        grid = np.attr("asarray")(grid, py::arg("dtype") = np.attr("float64"));
        if (!range.found) {
            // No finite value: nothing falls between the edges, whatever they are (an infinite
            // value still counts, in its own bin).
            edges = converted<F64>(grid);
        } else if (bucket == "bins") {
            // Values of an extreme magnitude: the edges of the range times a power of two, scaled
            // back, so that every finite range gets its equal-width edges.
            const int exponent = core::scaled::exponent_for(core::scaled::largest_of(range.min, range.max));
            edges = converted<F64>(scale_range(grid, py::float_(std::ldexp(range.min, -exponent)),
                                               py::float_(std::ldexp(range.max, -exponent))));
            double* at = edges.mutable_data();
            if (exponent != 0)
                for (py::ssize_t k = 0; k < edges.size(); ++k)
                    at[k] = std::clamp(std::ldexp(at[k], exponent), range.min, range.max);
            at[0] = range.min;
            // The scaled top edge can land one ulp below the maximum, which would leave the
            // maximum outside every bin.
            at[edges.size() - 1] = range.max;
        } else {
            F64 qs = converted<F64>(grid);
            std::vector<double> q(qs.data(), qs.data() + qs.size());
            const bool infinite = range.neg_inf + range.pos_inf > 0;
            F64 ef = infinite ? finite_only(ev) : ev, nf = infinite ? finite_only(nv) : nv;
            std::vector<double> p = core::nan_percentiles(ef.data(), na, nf.data(), nb, q);
            edges = F64(static_cast<py::ssize_t>(p.size()));
            std::copy(p.begin(), p.end(), edges.mutable_data());
        }
    }
    if (range.count > 0) {
        const char* problem = core::check_edges(edges.data(), static_cast<std::size_t>(edges.size()));
        if (*problem) raise(PyExc_ValueError, problem);
    }
    if (edges.size() < 2) raise(PyExc_ValueError, "at least two bin edges are needed");
    core::DriftBins layout = core::drift_bins(edges.data(), static_cast<std::size_t>(edges.size()), range);
    return py::make_tuple(binned(ev, re, edges, layout), binned(nv, rn, edges, layout));
}

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

void init(py::module_& m) {
    m.doc() = "\nAbstract away calculation details\n\n";
    py::module_ collections = mod("collections");
    m.attr("Counter") = collections.attr("Counter");
    m.attr("defaultdict") = collections.attr("defaultdict");
    for (const char* name : {"Any", "Callable", "List", "Optional", "Tuple", "Type"}) m.attr(name) = typing_attr(name);
    m.attr("np") = mod("numpy");

    py::dict histogram_handlers;
    py::object generic_handlers = collections.attr("defaultdict")(py::reinterpret_borrow<py::object>((PyObject*)&PyDict_Type));
    m.attr("HISTOGRAM_CALCULATION_HANDLERS") = histogram_handlers;
    m.attr("GENERIC_CALCULATION_HANDLERS") = generic_handlers;

    py::object any = typing_attr("Any");
    py::object callable = typing_attr("Callable");
    py::object list_float = typing_attr("List")[py::reinterpret_borrow<py::object>((PyObject*)&PyFloat_Type)];

    py::object default_handler = def(
        m, "default_histogram_handler",
        {p("expected_dist").ann(mod("numpy").attr("ndarray")), p("new_dist").ann(mod("numpy").attr("ndarray")),
         p("number_of_bins").def(py::none()).ann(py::reinterpret_borrow<py::object>((PyObject*)&PyLong_Type)),
         p("bucket_type", "bins").ann(py::reinterpret_borrow<py::object>((PyObject*)&PyUnicode_Type)),
         p("is_categorical", false).ann(py::reinterpret_borrow<py::object>((PyObject*)&PyBool_Type)),
         p("breakpoints").def(py::none()).ann(list_float), p_kwargs()},
        [](Args& a) -> py::object { return default_histogram(a[0], a[1], a[2], a[3], a[4], a[5]); },
        "Bin the expected and the new sample on common edges (or count them by category) and return\n"
        "    the share of each sample in each bin as the pair (expected, new). Edges span the finite\n"
        "    values; -inf and +inf beyond the edges count in bins of their own, first and last. Dates and\n"
        "    durations are binned as the seconds they count.\n    ",
        typing_attr("Tuple")[py::make_tuple(list_float, list_float)]);

    def(m, "scale_range", {p("input"), p("min"), p("max")},
        [](Args& a) { return scale_range(a[0], a[1], a[2]); });

    def(m, "register_histogram_handler", {p("atype").ann(any), p("handler").ann(callable)},
        [histogram_handlers](Args& a) {
            histogram_handlers[a[0]] = a[1];
            return py::object(py::none());
        });

    def(m, "get_histogram_calculator", {p("atype").ann(any)},
        [histogram_handlers, default_handler](Args& a) -> py::object {
            PyObject* found = PyDict_GetItemWithError(histogram_handlers.ptr(), a[0].ptr());
            if (found) return py::reinterpret_borrow<py::object>(found);
            if (PyErr_Occurred()) throw py::error_already_set();
            return default_handler;
        },
        nullptr, callable);

    def(m, "proxy_calculation_for_type",
        {p("calculation_name").ann(py::reinterpret_borrow<py::object>((PyObject*)&PyUnicode_Type)),
         p("atype").ann(typing_attr("Type")[any])},
        [generic_handlers, callable](Args& a) -> py::object {
            py::object name = a[0], atype = a[1];
            FunctionSpec spec;
            spec.name = "wrapped_register";
            spec.qualname = "proxy_calculation_for_type.<locals>.wrapped_register";
            spec.module = kModule;
            spec.params = {p("handler").ann(callable)};
            spec.returns = callable;
            return make_function(std::move(spec), [generic_handlers, name, atype](Args& b) -> py::object {
                py::object inner = generic_handlers[name];  // the default factory makes it on first use
                inner[atype] = b[0];
                return b[0];
            });
        });

    def(m, "get_calculation_handler",
        {p("calculation_name").ann(py::reinterpret_borrow<py::object>((PyObject*)&PyUnicode_Type)), p("atype").ann(any)},
        [generic_handlers](Args& a) -> py::object {
            py::object inner = generic_handlers[a[0]];
            PyObject* found = PyObject_GetItem(inner.ptr(), a[1].ptr());
            if (found) return py::reinterpret_steal<py::object>(found);
            if (PyErr_ExceptionMatches(PyExc_KeyError)) {
                PyErr_Clear();
                return py::none();
            }
            throw py::error_already_set();
        },
        nullptr, typing_attr("Optional")[callable]);
}

KIRV_MODULE("kirv.calculation_handlers", init);

}  // namespace kirv::calculation_handlers
