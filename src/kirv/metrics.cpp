// Model metrics: the accuracy and bias metric registries with their decorators, the built-in rate
// metrics, the comparison of a metric between the privileged and the unprivileged group, and the
// individual fairness metrics over neighbouring rows.
//
// Rates are counted natively over the NumPy buffers when predictions and outcomes are plain numbers
// (all groups of a comparison in one pass); other value types go through NumPy's own element-wise
// comparisons. Neighbour tables are computed natively and kept for reuse on the same rows.
#include "interp/interp.hpp"
#include "interp/distinct.hpp"
#include "interp/lazy.hpp"
#include "interp/numpy_util.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/neighbors.hpp"
#include "core/outcomes.hpp"
#include "core/parallel.hpp"
#include "core/task_pool.hpp"
#include "kirv/feature_encoding.hpp"
#include "kirv/numeric_column.hpp"

namespace kirv::metrics {

namespace py = pybind11;
using namespace kirv::interp;
namespace oc = kirv::core::outcomes;
namespace nb = kirv::core::neighbors;
namespace nc = kirv::numeric;

namespace {

const char* kModule = "kirv.metrics";

constexpr size_t kMinRows = 10;         // fewer rows: individual fairness is not computed
constexpr size_t kNeighbours = 10;      // neighbour list length
constexpr size_t kAveraged = 5;         // neighbours whose predictions are averaged
constexpr const char* kCfName = "individual_fairness_cf";

// Handles kept for the life of the process.
struct Refs {
    PyObject* module = nullptr;
    // The registered wrappers of the rate metrics, by rate.
    PyObject* wrappers[7] = {};
};

Refs& refs() {
    static auto* r = new Refs();
    return *r;
}

py::module_ this_module() { return py::reinterpret_borrow<py::module_>(refs().module); }

double nan() { return std::numeric_limits<double>::quiet_NaN(); }

py::object np() { return mod("numpy"); }

py::array as_array(py::handle x) {
    return py::reinterpret_borrow<py::array>(numpy_values(x));
}

py::object type_of(py::handle x) { return py::reinterpret_borrow<py::object>((PyObject*)Py_TYPE(x.ptr())); }

py::object eq(py::handle a, py::handle b) {
    PyObject* r = PyObject_RichCompare(a.ptr(), interp::comparable(b).ptr(), Py_EQ);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object and_(py::handle a, py::handle b) {
    PyObject* r = PyNumber_And(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object subtract(py::handle a, py::handle b) {
    PyObject* r = PyNumber_Subtract(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// The interpreter's `round(x, 2)` of a NumPy float, as a metric value: NumPy rounds a float to 2
// places as x * 100 rounded to the nearest whole number (ties to even), divided by 100, which is
// what this computes, bit for bit.
py::object round2(double x) {
    return cached_attr("numpy", "float64")(std::nearbyint(x * 100.0) / 100.0);
}

// `int(numpy.sum(x))`.
int64_t np_count(py::handle x) { return py::cast<int64_t>(py::int_(cached_attr("numpy", "sum")(x))); }

// ---------------------------------------------------------------------------------------------
// Calculation handlers
// ---------------------------------------------------------------------------------------------

// The handler registered for `name` and exactly `atype`, or None. Read through the module's own
// `get_calculation_handler` at each call.
py::object calculation_handler(const char* name, py::handle atype) {
    return this_module().attr("get_calculation_handler")(name, atype);
}

// The type a calculation is dispatched on: of `data` when given, else of `pred`.
py::object dispatch_type(py::handle data, py::handle pred) {
    return (data && !data.is_none()) ? type_of(data) : type_of(pred);
}

// ---------------------------------------------------------------------------------------------
// Rates
// ---------------------------------------------------------------------------------------------

enum class Rate { Accuracy, TruePos, TrueNeg, Positive };

// What a rate reads: the actual outcomes, the positive and the negative outcome value.
bool reads_label(Rate r) { return r != Rate::Positive; }
bool reads_pos(Rate r) { return r == Rate::TruePos || r == Rate::Positive; }
bool reads_neg(Rate r) { return r == Rate::TrueNeg; }

double rate_value(Rate r, const oc::Counts& c) {
    switch (r) {
        case Rate::Accuracy: return c.accuracy();
        case Rate::TruePos: return c.true_pos_rate();
        case Rate::TrueNeg: return c.true_neg_rate();
        case Rate::Positive: return c.positive_rate();
    }
    return nan();
}

// A rate as the metric returns it: accuracy rounded to 2 places, the others as they are.
py::object rate_result(Rate r, const oc::Counts& c) {
    double v = rate_value(r, c);
    if (r == Rate::Accuracy) return round2(v);
    return py::float_(v);
}

// ---------------------------------------------------------------------------------------------
// Native counting: predictions and outcomes read from their NumPy buffers, compared as NumPy's
// element-wise `==` compares them (its type promotion included), counted in one pass
// ---------------------------------------------------------------------------------------------

// The outcome columns of a rate ready for a counting pass; `ok` is false when a type or a value
// needs NumPy's own comparisons.
struct Rows {
    nc::Column pred, label;
    oc::Pass pass;
    bool ok = false;
};

// Keys `pos`/`neg` against one column, for the comparisons the rate makes.
bool key_outcomes(const nc::Column& col, py::handle pos, bool use_pos, py::handle neg, bool use_neg, oc::Key& kp,
                  oc::Key& kn) {
    kp = kn = oc::Key::none();
    if (use_pos && !nc::key_for(col.owner, col.view.type, pos, kp)) return false;
    if (use_neg && !nc::key_for(col.owner, col.view.type, neg, kn)) return false;
    return true;
}

// `pred` and `label` are arrays (or what `numpy.asarray` made of the caller's values).
Rows rows_of(Rate r, py::handle pred, py::handle label, py::handle pos, py::handle neg) {
    Rows t;
    t.pred = nc::column_of(pred);
    if (!t.pred.ok) return t;
    oc::Pass& p = t.pass;
    p.pred = t.pred.view;
    p.has_label = reads_label(r);
    if (p.has_label) {
        t.label = nc::column_of(label);
        if (!t.label.ok || t.label.view.size != t.pred.view.size) return t;
        p.label = t.label.view;
        if (!nc::pair_mode(t.pred, t.label, p.pair_mode)) return t;
        if (!key_outcomes(t.label, pos, reads_pos(r), neg, reads_neg(r), p.label_pos, p.label_neg)) return t;
    } else if (!key_outcomes(t.pred, pos, reads_pos(r), neg, reads_neg(r), p.pred_pos, p.pred_neg)) {
        return t;
    }
    t.ok = true;
    return t;
}

oc::Table count_rows(const oc::Pass& pass) {
    py::gil_scoped_release release;
    return oc::count_table(pass);
}

// The rate by NumPy's element-wise comparisons, for any value types (and NumPy's errors).
py::object rate_by_numpy(Rate r, py::handle pred, py::handle label, py::handle pos, py::handle neg) {
    py::array p = as_array(pred);
    switch (r) {
        case Rate::Accuracy: {
            // No rows have no accuracy (NaN), as the counting pass gives, without NumPy's warning
            // of the mean of nothing.
            if (py::len(p) == 0) return round2(nan());
            py::array l = as_array(label);
            return round2(py::cast<double>(cached_attr("numpy", "mean")(eq(p, l))));
        }
        case Rate::TruePos:
        case Rate::TrueNeg: {
            py::array l = as_array(label);
            py::object is_target = eq(l, r == Rate::TruePos ? pos : neg);
            const int64_t hit = np_count(and_(eq(p, l), is_target));
            const int64_t all = np_count(is_target);
            return py::float_(all ? static_cast<double>(hit) / static_cast<double>(all) : nan());
        }
        case Rate::Positive: {
            const int64_t hit = np_count(eq(p, pos));
            const Py_ssize_t n = py::len(p);
            return py::float_(n ? static_cast<double>(hit) / static_cast<double>(n) : nan());
        }
    }
    return py::float_(nan());
}

// The default computation of a rate metric over all rows given.
py::object compute_rate(Rate r, py::handle pred, py::handle label, py::handle pos, py::handle neg) {
    py::array p = as_array(pred);
    py::object l = reads_label(r) ? py::object(as_array(label)) : py::object(py::none());
    Rows t = rows_of(r, p, l, pos, neg);
    if (t.ok) return rate_result(r, count_rows(t.pass).group(1));
    return rate_by_numpy(r, pred, label, pos, neg);
}

// One built-in rate metric.
struct RateMetric {
    const char* name;
    Rate rate;
    const char* outcome_param;  // nullptr, "positive_outcome_label" or "negative_outcome_label"
    bool has_label;
    const char* delegate;       // the registered rate whose value it reports, or nullptr
};

const std::vector<RateMetric>& rate_metrics() {
    static const std::vector<RateMetric> metrics = {
        {"accuracy", Rate::Accuracy, nullptr, true, nullptr},
        {"true_pos_rate", Rate::TruePos, "positive_outcome_label", true, nullptr},
        {"true_neg_rate", Rate::TrueNeg, "negative_outcome_label", true, nullptr},
        {"demographic_parity", Rate::Positive, "positive_outcome_label", false, nullptr},
        {"equal_odds_tpr", Rate::TruePos, "positive_outcome_label", true, "true_pos_rate"},
        {"equal_odds_tnr", Rate::TrueNeg, "negative_outcome_label", true, "true_neg_rate"},
        {"equal_opportunity", Rate::TruePos, "positive_outcome_label", true, "true_pos_rate"},
    };
    return metrics;
}

// The body of a rate metric, called with its declared parameters (pred, [label], [outcome]) and
// its keyword dictionary.
py::object rate_body(const RateMetric& rm, Args& a) {
    const size_t kw = a.size() - 1;
    py::dict kwargs = a.dict_at(kw);
    py::object data = kwargs.contains("data") ? py::object(kwargs["data"]) : py::object(py::none());
    py::object handler = calculation_handler(rm.name, dispatch_type(data, a[0]));
    if (!handler.is_none()) {
        py::dict call;
        for (size_t i = 0; i < kw; ++i) call[py::str(a.spec().params[i].name)] = a[i];
        for (auto item : kwargs) call[item.first] = item.second;
        return handler(**call);
    }
    py::object pred = a[0];
    py::object label = rm.has_label ? a[1] : py::object(py::none());
    py::object outcome = rm.outcome_param ? a[kw - 1] : py::object(py::none());
    // Predictions and outcomes are compared row by row: NumPy would broadcast one of length 1.
    if (rm.has_label) {
        nc::require_same_rows(rm.name, {{"pred", nc::rows_of(pred)}, {"label", nc::rows_of(label)}});
        // A column of shape (n, 1) against n outcomes would broadcast into n x n comparisons.
        for (auto [name, values] : {std::pair<const char*, py::handle>{"pred", pred}, {"label", label}})
            if (py::hasattr(values, "ndim") && py::cast<int>(values.attr("ndim")) > 1)
                raise(PyExc_ValueError, std::string(rm.name) + ": " + name +
                                            " must be one-dimensional (one value per row), got shape " +
                                            py::str(values.attr("shape")).cast<std::string>());
    }
    if (rm.delegate) {
        py::object inner = this_module().attr(rm.delegate);
        py::object result = inner(py::arg("pred") = pred, py::arg("label") = label,
                                  py::arg(rm.outcome_param) = outcome);
        return result[py::str(rm.delegate)];
    }
    const bool pos = rm.rate == Rate::TruePos || rm.rate == Rate::Positive;
    return compute_rate(rm.rate, pred, label, pos ? outcome : py::none(), pos ? py::none() : outcome);
}

// ---------------------------------------------------------------------------------------------
// Privileged and unprivileged comparison
// ---------------------------------------------------------------------------------------------

struct Comparison {
    py::object metric, pred, label, protected_, data, privileged, unprivileged, pos, neg;
};

Comparison comparison_of(Args& a) {
    return Comparison{a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]};
}

py::object metric_name(py::handle metric) { return metric.attr("__name__"); }

// The counterfactual metric is recognised by name and never compared between groups.
bool is_counterfactual(py::handle name) { return PyUnicode_Check(name.ptr()) && py::cast<std::string>(name) == kCfName; }

// The metric's value on the rows of one group, calling it as the registries' callers do.
py::object group_result(const Comparison& c, py::handle mask, py::handle name) {
    py::dict kw;
    kw["pred"] = c.pred[mask];
    kw["label"] = c.label[mask];
    if (!c.data.is_none()) kw["data"] = c.data[mask];
    kw["positive_outcome_label"] = c.pos;
    kw["negative_outcome_label"] = c.neg;
    py::object result = c.metric(**kw);
    return result[name];
}

bool exact_type(py::handle x, const char* module, const char* cls) {
    return Py_TYPE(x.ptr()) == reinterpret_cast<PyTypeObject*>(cached_attr(module, cls).ptr());
}

bool row_container(py::handle x) {
    return exact_type(x, "numpy", "ndarray") || exact_type(x, "pandas", "Series");
}

// ---------------------------------------------------------------------------------------------
// Group membership read natively: `numpy.isin(protected, values)` for the usual protected columns
// ---------------------------------------------------------------------------------------------

// Whether `numpy.isin` compares each row with each value in turn (its loop over few values) rather
// than by sorting (whose comparisons can promote differently).
bool isin_loops(std::size_t rows, std::size_t values, bool exact) {
    return exact || static_cast<double>(values) < 10.0 * std::pow(static_cast<double>(rows), 0.145);
}

// The group values as `numpy.isin` reads its test elements: the kind of their array and its
// elements. Against a column of whole numbers or flags, a plain whole number, the usual group
// value, is its own single element (its array is of 64-bit integers, or of flags for True and
// False) without an array made of it: whole numbers are compared exactly, whatever their types.
struct TestValues {
    char kind = 'O';
    std::vector<py::object> elements;
};

TestValues test_elements(py::handle values, char column_kind) {
    TestValues t;
    const bool whole_column = column_kind == 'b' || column_kind == 'i' || column_kind == 'u';
    if (whole_column && PyLong_Check(values.ptr())) {
        int overflow = 0;
        PyLong_AsLongLongAndOverflow(values.ptr(), &overflow);
        if (PyErr_Occurred()) throw py::error_already_set();
        if (!overflow) {
            t.kind = PyBool_Check(values.ptr()) ? 'b' : 'i';
            t.elements.push_back(py::reinterpret_borrow<py::object>(values));
            return t;
        }
    }
    py::array a = py::reinterpret_borrow<py::array>(cached_attr("numpy", "ravel")(as_array(values)));
    t.kind = a.dtype().kind();
    for (auto element : a) t.elements.push_back(py::reinterpret_borrow<py::object>(element));
    return t;
}

// Text of a fixed-width text array's element in the array's own encoding, trailing zeros dropped.
std::string element_bytes(py::handle element, char kind) {
    std::string b;
    if (kind == 'U') {
        // Code point by code point as the array stores them, lone surrogates included.
        py::bytes enc = element.attr("encode")(cached_attr("sys", "byteorder").cast<std::string>() == "little"
                                                   ? "utf-32-le"
                                                   : "utf-32-be",
                                               "surrogatepass");
        b = enc.cast<std::string>();
    } else {
        b = py::bytes(py::reinterpret_borrow<py::object>(element)).cast<std::string>();
    }
    while (!b.empty() && b.back() == '\0') b.pop_back();
    return b;
}

// The group values keyed against a numeric column as `column == element` compares them, for the
// counting pass to read the groups from the column itself.
bool numeric_members(const nc::Column& col, const TestValues& first, const TestValues& second, oc::Members* m) {
    const TestValues* tests[2] = {&first, &second};
    for (int g = 0; g < 2; ++g) {
        const char k = tests[g]->kind;
        if (k != 'b' && k != 'i' && k != 'u' && k != 'f') return false;
        for (const py::object& element : tests[g]->elements) {
            oc::Key key;
            if (!nc::key_for(col.owner, col.view.type, element, key)) return false;
            m[g].values.push_back(key);
        }
    }
    return true;
}

// Group bits of fixed-width text rows against text test elements of the same kind.
bool text_group_bits(const py::array& column, const TestValues& first, const TestValues& second, std::uint8_t* out) {
    const char kind = column.dtype().kind();
    std::vector<std::string> values[2];
    const TestValues* tests[2] = {&first, &second};
    for (int g = 0; g < 2; ++g) {
        if (tests[g]->kind != kind) return false;
        for (const py::object& element : tests[g]->elements) values[g].push_back(element_bytes(element, kind));
    }
    py::array col = column;
    if (!nc::native_order(col))
        col = py::reinterpret_borrow<py::array>(col.attr("astype")(col.dtype().attr("newbyteorder")("=")));
    const char* data = static_cast<const char*>(col.data());
    const auto stride = col.strides(0);
    const auto itemsize = static_cast<std::size_t>(col.itemsize());
    const auto n = static_cast<std::size_t>(col.shape(0));
    py::gil_scoped_release release;
    oc::text_group_bits(data, stride, itemsize, n, values[0], values[1], out);
    return true;
}

// Group bits of rows of interpreter objects against text test elements. Columns repeat the same
// objects, so results are remembered per object; plain texts, numbers and missing values (None,
// NaN and the frame library's NA, read in this same pass) are compared without calling the
// interpreter (on worker threads while this thread waits, holding the interpreter), anything else
// with the interpreter's own `==`.
bool object_group_bits(const py::array& column, const TestValues& first, const TestValues& second, std::uint8_t* out) {
    // Each test element as NumPy hands it to `==`, and its text as a plain string.
    std::vector<py::object> tests[2], plain;
    const TestValues* given[2] = {&first, &second};
    for (int g = 0; g < 2; ++g) {
        if (given[g]->kind != 'U') return false;
        for (const py::object& element : given[g]->elements) {
            tests[g].push_back(element);
            plain.push_back(py::str(element));
        }
    }
    struct Text { int kind; Py_ssize_t len; const void* data; std::uint8_t bit; };
    std::vector<Text> texts;
    for (std::size_t j = 0, g = 0; g < 2; ++g)
        for (std::size_t e = 0; e < tests[g].size(); ++e, ++j) {
            PyObject* t = plain[j].ptr();
            if (PyUnicode_READY(t) < 0) throw py::error_already_set();
            texts.push_back({PyUnicode_KIND(t), PyUnicode_GET_LENGTH(t), PyUnicode_DATA(t), static_cast<std::uint8_t>(g + 1)});
        }
    const char* base = static_cast<const char*>(column.data());
    const auto stride = column.strides(0);
    const auto n = static_cast<std::size_t>(column.shape(0));
    constexpr std::uint8_t kAsk = 0xFF;  // needs the interpreter
    PyObject* na = cached_attr("pandas", "NA").ptr();
    auto classify = [&](PyObject* o) -> std::uint8_t {
        PyTypeObject* t = Py_TYPE(o);
        if (t == &PyUnicode_Type) {
            if (!PyUnicode_IS_READY(o)) return kAsk;
            std::uint8_t bits = 0;
            const int kind = PyUnicode_KIND(o);
            const Py_ssize_t len = PyUnicode_GET_LENGTH(o);
            for (const Text& x : texts)
                if (x.kind == kind && x.len == len && std::memcmp(x.data, PyUnicode_DATA(o), len * kind) == 0)
                    bits |= x.bit;
            return bits;
        }
        // Numbers and missing values never equal a text.
        if (o == Py_None || o == na || t == &PyFloat_Type || t == &PyLong_Type || t == &PyBool_Type) return 0;
        return kAsk;
    };
    constexpr std::size_t kRowsPerTask = 1 << 16;
    std::vector<std::uint8_t> asked(kirv::core::row_task_count(n, kRowsPerTask), 0);
    const unsigned helpers = kirv::core::thread_count(n, 1 << 18) - 1;
    kirv::core::run_row_tasks(n, kRowsPerTask, helpers, [&](std::size_t part, std::size_t begin, std::size_t end) {
        constexpr std::size_t kSlots = 1024;
        PyObject* seen[kSlots] = {};
        std::uint8_t result[kSlots];
        std::uint8_t ask = 0;
        for (std::size_t k = begin; k < end; ++k) {
            PyObject* o = *reinterpret_cast<PyObject* const*>(base + static_cast<std::ptrdiff_t>(k) * stride);
            const std::size_t slot = (reinterpret_cast<std::uintptr_t>(o) >> 4) & (kSlots - 1);
            if (seen[slot] != o) {
                seen[slot] = o;
                result[slot] = classify(o);
                ask |= result[slot] == kAsk;
            }
            out[k] = result[slot];
        }
        asked[part] = ask;
    });
    if (std::find(asked.begin(), asked.end(), 1) == asked.end()) return true;
    for (std::size_t k = 0; k < n; ++k) {
        if (out[k] != kAsk) continue;
        PyObject* o = *reinterpret_cast<PyObject* const*>(base + static_cast<std::ptrdiff_t>(k) * stride);
        std::uint8_t bits = 0;
        for (int g = 0; g < 2; ++g)
            for (auto& t : tests[g]) {
                int eq = PyObject_RichCompareBool(o, t.ptr(), Py_EQ);
                if (eq < 0) throw py::error_already_set();
                if (eq) bits |= static_cast<std::uint8_t>(g + 1);
            }
        out[k] = bits;
    }
    return true;
}

// The rows' groups as a counting pass reads them: bit 0 when the row's protected value is among
// `privileged`, bit 1 when among `unprivileged`. Texts and objects are placed beforehand, one byte
// per row; numbers are placed by the pass itself, from the protected column and the group values
// keyed against it.
struct Groups {
    std::vector<std::uint8_t> bits;
    nc::Column column;
    oc::Members members[2];
    bool by_column = false;

    void into(oc::Pass& pass) const {
        if (by_column) {
            pass.group_column = column.view;
            pass.group_first = &members[0];
            pass.group_second = &members[1];
        } else {
            pass.groups = bits.data();
        }
    }
};

// False when the values need `numpy.isin` itself.
bool groups_of(py::handle protected_, py::handle privileged, py::handle unprivileged, std::size_t n, Groups& out) {
    // Objects are read as they are: the frame library's NA among them is a missing value that
    // `object_group_bits` places in no group while it reads the rows, without a pass of its own.
    py::array col;
    if (py::isinstance<py::array>(protected_)) {
        col = py::reinterpret_borrow<py::array>(protected_);
    } else {
        py::object dtype = py::getattr(protected_, "dtype", py::none());
        const bool objects = py::isinstance(dtype, cached_attr("numpy", "dtype")) &&
                             py::reinterpret_borrow<py::dtype>(dtype).kind() == 'O';
        col = objects ? py::reinterpret_borrow<py::array>(cached_attr("numpy", "asarray")(protected_))
                      : as_array(protected_);
    }
    if (col.ndim() != 1 || static_cast<std::size_t>(col.shape(0)) != n) return false;
    const char kind = col.dtype().kind();
    TestValues first = test_elements(privileged, kind), second = test_elements(unprivileged, kind);
    // Whole numbers, texts and objects are matched exactly by every method of `numpy.isin`.
    auto exact = [&](const TestValues& t) {
        auto whole = [](char x) { return x == 'b' || x == 'i' || x == 'u'; };
        return (whole(t.kind) && whole(kind)) || kind == 'U' || kind == 'S' || kind == 'O';
    };
    for (const TestValues* t : {&first, &second})
        if (!isin_loops(n, t->elements.size(), exact(*t))) return false;
    if (kind == 'U' || kind == 'S' || kind == 'O') {
        out.bits.assign(n, 0);
        if (kind == 'O') return object_group_bits(col, first, second, out.bits.data());
        return text_group_bits(col, first, second, out.bits.data());
    }
    out.column = nc::column_of(col);
    out.by_column = out.column.ok && numeric_members(out.column, first, second, out.members);
    return out.by_column;
}

// Both group results of a built-in rate metric in one pass over the rows, when nothing would make
// calling the metric per group behave differently (no handler, plain numbers, rows that line up).
bool native_group_results(const Comparison& c, py::handle name, py::object& priv, py::object& unpriv) {
    const auto& all = rate_metrics();
    const RateMetric* rm = nullptr;
    for (size_t i = 0; i < all.size(); ++i)
        if (c.metric.ptr() == refs().wrappers[i]) rm = &all[i];
    if (!rm || py::cast<std::string>(name) != rm->name) return false;
    if (rm->delegate) {
        size_t j = rm->rate == Rate::TruePos ? 1 : 2;
        if (this_module().attr(rm->delegate).ptr() != refs().wrappers[j]) return false;
    }
    if (!row_container(c.pred) || !row_container(c.label)) return false;
    if (!c.data.is_none() && !exact_type(c.data, "numpy", "ndarray") && !exact_type(c.data, "pandas", "DataFrame"))
        return false;

    // A group's rows keep the container types, so the handlers looked up per group are these.
    if (!calculation_handler(rm->name, dispatch_type(c.data, c.pred)).is_none()) return false;
    if (rm->delegate && !calculation_handler(rm->delegate, type_of(c.pred)).is_none()) return false;

    // Every comparison selects the rows of both pred and label, so both must line up.
    py::array pred = as_array(c.pred), label = as_array(c.label);
    const bool pos = rm->rate == Rate::TruePos || rm->rate == Rate::Positive;
    py::object outcome = pos ? c.pos : c.neg;
    Rows t = rows_of(rm->rate, pred, label, pos ? outcome : py::none(), pos ? py::none() : outcome);
    if (!t.ok) return false;
    const std::size_t n = t.pred.view.size;
    if (label.ndim() == 0 || static_cast<std::size_t>(label.shape(0)) != n) return false;
    if (!c.data.is_none() && static_cast<size_t>(py::len(c.data)) != n) return false;

    Groups groups;
    if (!groups_of(c.protected_, c.privileged, c.unprivileged, n, groups)) return false;
    groups.into(t.pass);
    oc::Table table = count_rows(t.pass);
    priv = rate_result(rm->rate, table.group(1));
    unpriv = rate_result(rm->rate, table.group(2));
    return true;
}

// The bias metrics compare the rows of two groups of a protected attribute: without protected values
// (a dataset that has no protected attribute) every metric is refused alike.
void require_protected(const char* who, py::handle name, py::handle protected_) {
    if (!protected_.is_none()) return;
    raise(PyExc_ValueError, std::string(who) + ": " + py::str(name).cast<std::string>() +
                                " compares the privileged and unprivileged groups of a protected attribute, and no "
                                "protected values were given (a dataset without a protected attribute has none; use a "
                                "bias dataset)");
}

void group_results(const char* who, const Comparison& given, py::handle name, py::object& priv, py::object& unpriv) {
    require_protected(who, name, given.protected_);
    nc::require_same_rows(who, {{"protected", nc::rows_of(given.protected_)}, {"pred", nc::rows_of(given.pred)},
                                {"label", nc::rows_of(given.label)}, {"data", nc::rows_of(given.data)}});
    // A group's rows are picked by a mask: predictions and labels given as lists or tuples are read
    // as the arrays they hold, as the metrics themselves read them.
    Comparison c = given;
    for (auto [name, values] : {std::pair<const char*, py::object*>{"pred", &c.pred}, {"label", &c.label}})
        if (PyList_Check(values->ptr()) || PyTuple_Check(values->ptr()))
            *values = nc::one_dimensional_array(name, *values);
    if (native_group_results(c, name, priv, unpriv)) return;
    py::object isin = cached_attr("numpy", "isin");
    py::object mask_priv = isin(c.protected_, interp::comparable(c.privileged));
    priv = group_result(c, mask_priv, name);
    py::object mask_unpriv = isin(c.protected_, interp::comparable(c.unprivileged));
    unpriv = group_result(c, mask_unpriv, name);
}

py::object metric_diff(Args& a) {
    Comparison c = comparison_of(a);
    py::object name = metric_name(c.metric);
    py::dict out;
    if (is_counterfactual(name)) {
        out[name] = nan();
        return out;
    }
    py::object handler = calculation_handler("metric_diff", dispatch_type(c.data, c.pred));
    if (!handler.is_none()) {
        py::dict kw;
        const char* names[] = {"metric", "pred", "label", "protected", "data", "privileged", "unprivileged",
                               "positive_outcome_label", "negative_outcome_label"};
        for (size_t i = 0; i < 9; ++i) kw[names[i]] = a[i];
        for (auto item : a.dict_at(10)) kw[item.first] = item.second;
        out[name] = handler(*a.tuple_at(9), **kw);
        return out;
    }
    py::object priv, unpriv;
    group_results("metric_diff", c, name, priv, unpriv);
    // The plain difference, also when the unprivileged result is 0: that is the largest gap.
    out[name] = subtract(priv, unpriv);
    return out;
}

py::object metric_protected(Args& a) {
    Comparison c = comparison_of(a);
    py::object name = metric_name(c.metric);
    py::dict out;
    if (is_counterfactual(name)) {
        out[name] = py::make_tuple("privileged", nan(), "unprivileged", nan());
        return out;
    }
    py::object priv, unpriv;
    group_results("metric_protected", c, name, priv, unpriv);
    out[name] = py::make_tuple("privileged", priv, "unprivileged", unpriv);
    return out;
}

py::object predictions_changed(Args& a) {
    py::object predi = a[0], predf = a[1], pos = a[2], neg = a[3];
    nc::require_same_rows("predictions_changed", {{"predi", nc::rows_of(predi)}, {"predf", nc::rows_of(predf)}});
    oc::Changes ch;
    bool done = false;
    if (row_container(predi) && row_container(predf)) {
        // The initial predictions in the place of `pred`, the final ones in the place of `label`,
        // each keyed against both outcome values.
        nc::Column i = nc::column_of(as_array(predi)), f = nc::column_of(as_array(predf));
        oc::Pass p;
        if (i.ok && f.ok && i.view.size == f.view.size && key_outcomes(i, pos, true, neg, true, p.pred_pos, p.pred_neg) &&
            key_outcomes(f, pos, true, neg, true, p.label_pos, p.label_neg)) {
            p.pred = i.view;
            p.label = f.view;
            p.compare_pair = false;
            ch = oc::changes_of(count_rows(p));
            done = true;
        }
    }
    if (!done) {
        // NumPy's element-wise comparisons (and its errors for rows that do not line up). Plain
        // sequences become arrays first: compared whole with one value, a list would count nothing.
        auto rows = [](py::object v) -> py::object {
            if (py::isinstance(v, cached_attr("numpy", "ndarray")) || py::isinstance(v, cached_attr("pandas", "Series")))
                return v;
            return as_array(v);
        };
        predi = rows(predi);
        predf = rows(predf);
        py::object ip = eq(predi, pos), in = eq(predi, neg), fp = eq(predf, pos), fn = eq(predf, neg);
        ch.pos_to_neg = np_count(and_(ip, fn));
        ch.neg_to_pos = np_count(and_(in, fp));
        ch.initial_pos = np_count(ip);
        ch.final_pos = np_count(fp);
        ch.initial_neg = np_count(in);
        ch.final_neg = np_count(fn);
    }
    py::dict out;
    out["pos_outcome_changed"] = ch.pos_to_neg;
    out["neg_outcome_changed"] = ch.neg_to_pos;
    out["all_outcome_changed"] = ch.pos_to_neg + ch.neg_to_pos;
    out["count_all_pos_changed"] = ch.final_pos - ch.initial_pos;
    out["count_all_neg_changed"] = ch.final_neg - ch.initial_neg;
    return out;
}

// ---------------------------------------------------------------------------------------------
// Individual fairness
// ---------------------------------------------------------------------------------------------

nb::TableCache& table_cache() {
    static auto* cache = new nb::TableCache();
    return *cache;
}

// Number of rows of `data` (its first dimension), with the interpreter's error when it has none.
size_t row_count(py::handle data) {
    if (py::isinstance(data, cached_attr("pandas", "DataFrame"))) return static_cast<size_t>(py::len(data));
    py::array rows = as_array(data);
    if (rows.ndim() == 0) raise(PyExc_IndexError, "tuple index out of range");
    return static_cast<size_t>(rows.shape(0));
}

// The neighbour table of the rows: features encoded as numbers and standardised (both fitted on
// these rows), then the nearest rows of each row among them. Equal standardised rows reuse an earlier table.
struct Neighbours {
    nb::TableCache::Table table;
    size_t rows = 0;
    py::array as_array() const {
        auto* copy = new std::shared_ptr<const std::vector<int64_t>>(table);
        py::capsule owner(copy, [](void* p) { delete static_cast<std::shared_ptr<const std::vector<int64_t>>*>(p); });
        std::vector<py::ssize_t> shape = {static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(kNeighbours)};
        return py::array(py::dtype::of<int64_t>(), shape, table->data(), owner);
    }
};

Neighbours neighbours_of(py::handle data) {
    py::module_ m = this_module();
    // Categories as indicator columns, missing numbers filled and flagged: numbers to standardise.
    py::object numbers = features::encode_rows(data);
    // Only the numbers place a row: a frame passed unchanged goes without its column labels, which
    // the scaler refuses when they are not all texts (a column labelled 3 beside one labelled "age").
    if (py::isinstance(numbers, cached_attr("pandas", "DataFrame")))
        numbers = numbers.attr("to_numpy")(py::arg("dtype") = cached_attr("numpy", "float64"));
    py::object scaler = m.attr("StandardScaler")();
    scaler.attr("fit")(numbers);
    py::object scaled = scaler.attr("transform")(numbers);
    // The neighbour search accepts finite two-dimensional numbers only, as scikit-learn checks them.
    scaled = cached_attr("sklearn.utils", "check_array")(scaled);
    py::array x = as_array(cached_attr("numpy", "ascontiguousarray")(scaled, cached_attr("numpy", "float64")));
    nb::Points pts{static_cast<const double*>(x.data()), static_cast<size_t>(x.shape(0)),
                   static_cast<size_t>(x.shape(1))};
    Neighbours out;
    out.rows = pts.rows;
    {
        py::gil_scoped_release release;
        out.table = table_cache().get(pts, kNeighbours);
    }
    return out;
}

py::object individual_fairness(Args& a) {
    py::object data = a.named("data");
    py::array pred = as_array(a.named("pred"));
    const size_t n = row_count(data);
    nc::require_same_rows("individual_fairness", {{"data", static_cast<long long>(n)}, {"pred", nc::rows_of(pred)}});
    if (n < kMinRows) return py::float_(nan());
    Neighbours nbr = neighbours_of(data);
    // A column of predictions (one per row, as some models answer) counts as the predictions.
    if (pred.ndim() == 2 && pred.shape(1) == 1) pred = as_array(pred.attr("ravel")());
    py::array_t<double> consistency(static_cast<py::ssize_t>(n));
    const char k = pred.dtype().kind();
    const bool one_per_row = pred.ndim() == 1 && static_cast<size_t>(pred.shape(0)) >= n;
    const bool numeric = one_per_row && (k == 'b' || k == 'i' || k == 'u' || (k == 'f' && pred.dtype().itemsize() <= 8));
    if (one_per_row && nc::names_classes(pred)) {
        // Classes named by texts or other objects: the share of the neighbours predicted another
        // class, which is what the classes coded 0 and 1 give.
        using Codes = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;
        Codes codes = py::cast<Codes>(interp::factorize(pred)[0]);
        nb::neighbour_disagreement(nbr.table->data(), n, kNeighbours, kAveraged, codes.data(), consistency.mutable_data());
    } else if (numeric) {
        py::array values = as_array(cached_attr("numpy", "ascontiguousarray")(pred, cached_attr("numpy", "float64")));
        nb::neighbour_deviation(nbr.table->data(), n, kNeighbours, kAveraged, static_cast<const double*>(values.data()),
                                consistency.mutable_data());
    } else {
        // Other prediction types: NumPy's arithmetic (and its errors) over the same neighbours.
        py::object numpy = np();
        py::object idx = nbr.as_array()[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                                       py::slice(0, static_cast<py::ssize_t>(kAveraged), 1))];
        py::object own = pred[numpy.attr("arange")(n)];
        py::object selected = pred[idx];
        py::object means = selected.attr("mean")(py::arg("axis") = 1);
        consistency[py::slice(py::none(), py::none(), py::none())] = numpy.attr("abs")(subtract(own, means));
    }
    const double mean = py::cast<double>(cached_attr("numpy", "mean")(consistency));
    return round2(1.0 - mean);
}

py::object individual_fairness_cf(Args& a) {
    py::object data = a.named("data");
    py::array pred = as_array(a.named("pred"));
    py::array prot = as_array(a.named("protected"));
    py::object privileged = a.named("privileged"), unprivileged = a.named("unprivileged");
    py::object pos = a.named("positive_outcome_label"), neg = a.named("negative_outcome_label");
    py::dict out;
    const size_t n = row_count(data);
    nc::require_same_rows("individual_fairness_cf", {{"data", static_cast<long long>(n)}, {"pred", nc::rows_of(pred)},
                                                     {"protected", nc::rows_of(prot)}});
    if (n < kMinRows) {
        out[kCfName] = nan();
        return out;
    }
    Neighbours nbr = neighbours_of(data);
    py::object np_bool = cached_attr("numpy", "bool_");
    py::array candidate = as_array(cached_attr("numpy", "asarray")(and_(eq(pred, neg), eq(prot, unprivileged)), np_bool));
    py::array flagged = as_array(cached_attr("numpy", "asarray")(and_(eq(prot, privileged), eq(pred, pos)), np_bool));
    auto lines_up = [n](const py::array& m) { return m.ndim() == 1 && static_cast<size_t>(m.shape(0)) == n; };
    if (!lines_up(candidate) || !lines_up(flagged)) {
        py::object selected = nbr.as_array()[candidate];  // NumPy's error for rows that do not line up
        raise(PyExc_IndexError, "predictions and protected values must have one value per row");
    }
    candidate = as_array(cached_attr("numpy", "ascontiguousarray")(candidate));
    flagged = as_array(cached_attr("numpy", "ascontiguousarray")(flagged));
    int64_t total = 0;
    const int64_t found = nb::candidates_with_flagged_neighbour(
        nbr.table->data(), n, kNeighbours, static_cast<const uint8_t*>(candidate.data()),
        static_cast<const uint8_t*>(flagged.data()), &total);
    // No unprivileged row predicted negative: nothing to measure.
    if (total == 0) {
        out[kCfName] = nan();
        return out;
    }
    out[kCfName] = cached_attr("builtins", "round")(static_cast<double>(found) / static_cast<double>(total), 2);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------------------------

py::object dict_type() { return py::reinterpret_borrow<py::object>((PyObject*)&PyDict_Type); }

py::object make_metric(const char* name, std::vector<Param> params, Impl impl) {
    FunctionSpec spec;
    spec.name = name;
    spec.module = kModule;
    spec.params = std::move(params);
    spec.returns = dict_type();
    return make_function(std::move(spec), std::move(impl));
}

// A decorator that appends what it decorates to the registry found under `registry` when it runs,
// and returns it unchanged.
py::object registry_decorator(py::module_& m, const char* name, const char* registry, const char* doc) {
    py::object callable = typing_attr("Callable");
    return def(
        m, name, {p("f").ann(callable)},
        [registry](Args& a) -> py::object {
            this_module().attr(registry).attr("append")(a[0]);
            return a[0];
        },
        doc, callable);
}

void init(py::module_& m) {
    refs().module = m.inc_ref().ptr();
    m.attr("__doc__") = py::none();

    // Imports.
    m.attr("Callable") = typing_attr("Callable");
    m.attr("np") = np();
    lazy_attrs(m, {lazy("NearestNeighbors", "sklearn.neighbors", "NearestNeighbors"),
                   lazy("StandardScaler", "sklearn.preprocessing", "StandardScaler")});
    m.attr("get_calculation_handler") = import_from("kirv.calculation_handlers", "get_calculation_handler");
    py::object custom_metric = import_from("kirv.custom_metrics", "custom_metric");
    m.attr("custom_metric") = custom_metric;

    // Labels.
    py::dict labels;
    labels["accuracy"] = "Accuracy";
    labels["true_pos_rate"] = "True Positive Rate";
    labels["true_neg_rate"] = "True Negative Rate";
    labels["demographic_parity"] = "Demographic Parity";
    labels["equal_odds_tpr"] = "Equal Odds TPR";
    labels["equal_odds_tnr"] = "Equal Odds TNR";
    labels["equal_opportunity"] = "Equal Opportunity";
    m.attr("METRIC_LABELS") = labels;

    // Registries.
    m.attr("ACCURACY_METRICS") = py::list();
    m.attr("BIAS_METRICS") = py::list();

    // Registry decorators.
    py::object accuracy_metric = registry_decorator(
        m, "accuracy_metric", "ACCURACY_METRICS", "Decorate a function so that is added to the list of accuracy metrics.");
    py::object bias_metric = registry_decorator(
        m, "bias_metric", "BIAS_METRICS", "Decorate a function so that is added to the list of bias metrics.");

    // The rate metrics, wrapped and registered in definition order.
    const auto& rates = rate_metrics();
    for (size_t i = 0; i < rates.size(); ++i) {
        const RateMetric* rm = &rates[i];
        std::vector<Param> params = {p("pred").def(py::none())};
        if (rm->has_label) params.push_back(p("label").def(py::none()));
        if (rm->outcome_param) params.push_back(p(rm->outcome_param).def(py::none()));
        params.push_back(p_kwargs());
        py::object body = make_metric(rm->name, std::move(params), [rm](Args& a) { return rate_body(*rm, a); });
        py::object wrapper = custom_metric(body);
        (i < 3 ? accuracy_metric : bias_metric)(wrapper);
        refs().wrappers[i] = wrapper.inc_ref().ptr();
        m.attr(rm->name) = wrapper;
    }

    // Comparison between groups and prediction changes.
    auto comparison_params = [](bool metric_required) {
        std::vector<Param> ps;
        ps.push_back(metric_required ? p("metric") : p("metric").def(py::none()));
        for (const char* name : {"pred", "label", "protected", "data", "privileged", "unprivileged",
                                 "positive_outcome_label", "negative_outcome_label"})
            ps.push_back(p(name).def(py::none()));
        ps.push_back(p_args());
        ps.push_back(p_kwargs());
        return ps;
    };
    def(m, "metric_diff", comparison_params(false), metric_diff, nullptr, dict_type());
    def(m, "metric_protected", comparison_params(true), metric_protected, nullptr, dict_type());
    def(m, "predictions_changed",
        {p("predi"), p("predf"), p("positive_outcome_label"), p("negative_outcome_label")}, predictions_changed);

    // Individual fairness, registered last among the bias metrics.
    py::object fairness = make_metric("individual_fairness", {p("data").def(py::none()), p("pred").def(py::none()), p_args(), p_kwargs()},
                                      individual_fairness);
    py::object fairness_wrapper = custom_metric(fairness);
    bias_metric(fairness_wrapper);
    m.attr("individual_fairness") = fairness_wrapper;

    // Its counterfactual variant, neither wrapped nor registered.
    std::vector<Param> cf_params;
    for (const char* name : {"pred", "data", "protected", "privileged", "unprivileged", "positive_outcome_label",
                             "negative_outcome_label"})
        cf_params.push_back(p(name).def(py::none()));
    cf_params.push_back(p_args());
    cf_params.push_back(p_kwargs());
    def(m, kCfName, std::move(cf_params), individual_fairness_cf, nullptr, dict_type());

    // Lengths of the registries with the built-ins only.
    py::dict counts;
    counts["ACCURACY_METRICS"] = py::len(m.attr("ACCURACY_METRICS"));
    counts["BIAS_METRICS"] = py::len(m.attr("BIAS_METRICS"));
    m.attr("__final_metric_counts") = counts;

    // Reset.
    def(
        m, "reset_metric_lists", {},
        [](Args&) -> py::object {
            py::module_ mm = this_module();
            py::dict recorded = mm.attr("__final_metric_counts");
            for (const char* name : {"ACCURACY_METRICS", "BIAS_METRICS"}) {
                py::object registry = mm.attr(name);
                const Py_ssize_t keep = py::cast<Py_ssize_t>(recorded[name]);
                while (py::len(registry) > static_cast<size_t>(keep)) registry.attr("pop")();
            }
            return py::none();
        },
        "Reset metrics by removing metrics added since we loaded this module", py::none());
}

}  // namespace

KIRV_MODULE("kirv.metrics", init);

}  // namespace kirv::metrics
