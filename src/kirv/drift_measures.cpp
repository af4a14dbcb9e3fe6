// Drift measures: the registries of drift and concept-drift measures with their decorators, the
// binning of two raw samples into shares over common bins or categories, and the built-in
// measures (population stability index, Jensen-Shannon, Kolmogorov-Smirnov, earth mover's
// distance, Kullback-Leibler).
#include "kirv/drift_measures.hpp"
#include "interp/distinct.hpp"
#include "interp/lazy.hpp"

#include "core/conditional.hpp"
#include "core/ks_2samp.hpp"
#include "core/tree_scores.hpp"
#include "interp/numpy_util.hpp"
#include "interp/time_values.hpp"
#include "interp/wrapping.hpp"
#include "kirv/numeric_column.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <cmath>
#include <limits>
#include <memory>
#include <numeric>

namespace kirv::drift_measures {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

const char* kModule = "kirv.drift_measures";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// `first, second = result` with the interpreter's unpacking errors.
std::pair<py::object, py::object> unpack2(py::handle result) {
    std::vector<py::object> items;
    for (auto item : py::iter(result)) {
        if (items.size() == 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
        items.push_back(py::reinterpret_borrow<py::object>(item));
    }
    if (items.size() < 2)
        raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(items.size()) + ")");
    return {items[0], items[1]};
}

py::object type_of(py::handle x) { return py::reinterpret_borrow<py::object>((PyObject*)Py_TYPE(x.ptr())); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Measures
// ---------------------------------------------------------------------------------------------

double sub_psi(double e_perc, double a_perc) {
    if (a_perc == 0) a_perc = 0.0001;
    if (e_perc == 0) e_perc = 0.0001;
    return (e_perc - a_perc) * std::log(e_perc / a_perc);
}

// Both sides of a measure are sequences of values, one per bin, category or row: an array, frame
// or nested list of more dimensions is refused rather than read as one long sequence.
void require_samples(py::handle expected_dist, py::handle new_dist) {
    kirv::numeric::one_dimensional_array("expected_dist", expected_dist);
    kirv::numeric::one_dimensional_array("new_dist", new_dist);
}

// Two distributions over the same bins or classes hold one share per bin each: sides of different
// lengths are refused, not broadcast or cut to the shorter one.
void require_same_bins(const char* measure, py::handle expected_dist, py::handle new_dist) {
    kirv::numeric::require_same_rows(measure, {{"expected_dist", kirv::numeric::rows_of(expected_dist)},
                                               {"new_dist", kirv::numeric::rows_of(new_dist)}});
}

// Population stability index over the bins of the expected side; NaN when a side is empty.
double psi(py::handle expected_dist, py::handle new_dist) {
    require_samples(expected_dist, new_dist);
    if (py::len(expected_dist) == 0 || py::len(new_dist) == 0) return kNaN;
    F64 e = as_f64(expected_dist), a = as_f64(new_dist);
    py::ssize_t n = e.size();
    // The bins are the expected side's: a new side with fewer shares is refused (its surplus
    // shares, when it has more, are not read).
    if (a.size() < n) require_same_bins("psi", expected_dist, new_dist);
    double total = 0;
    for (py::ssize_t i = 0; i < n; ++i) total += sub_psi(e.data()[i], a.data()[i]);
    return total;
}

// Earth mover's distance between two distributions over the same ordered classes: class i sits
// at position i and weighs the share given to it.
py::object earth_mover_distance(py::handle expected_dist, py::handle new_dist) {
    require_samples(expected_dist, new_dist);
    F64 e = as_f64(expected_dist), a = as_f64(new_dist);
    auto total = [](const F64& w) {
        double s = 0;
        for (py::ssize_t i = 0; i < w.size(); ++i) s += w.data()[i];
        return s;
    };
    if (e.size() == 0 || a.size() == 0 || !(total(e) > 0) || !(total(a) > 0)) return py::float_(kNaN);
    require_same_bins("earth_mover_distance", expected_dist, new_dist);
    py::object arange = cached_attr("numpy", "arange");
    return cached_attr("scipy.stats", "wasserstein_distance")(arange(e.size()), arange(a.size()), e, a);
}

namespace {

// Whether `dist` is a distribution SciPy can normalise: finite shares, none negative, a positive total.
bool normalisable(py::handle dist) {
    F64 d = as_f64(dist);
    double total = 0;
    for (py::ssize_t i = 0; i < d.size(); ++i) {
        const double v = d.data()[i];
        if (!std::isfinite(v) || v < 0) return false;
        total += v;
    }
    return total > 0;
}

// SciPy's `jensenshannon(p, q)`. Two distributions that agree to their last digits, such as shares
// over totals that count missing values, can give a divergence a hair below zero after SciPy's
// normalisation; its square root is NaN, with NumPy's warning, where the distance is 0. Such answers
// are 0. Sides that are no distribution (a zero total, for one) keep SciPy's NaN without NumPy's
// warnings: the scans report such a value as one they cannot test.
py::object jensen_shannon_of(py::handle p, py::handle q) {
    py::object js = cached_attr("scipy.spatial.distance", "jensenshannon");
    py::object result = quietly([&] { return js(p, q); });
    if (!std::isnan(py::float_(result).cast<double>())) return result;
    if (normalisable(p) && normalisable(q)) return mod("numpy").attr("float64")(0.0);
    return result;
}

// SciPy's `ks_2samp(x, y)`. Where its exact distribution cannot be summed it warns and takes the
// asymptotic one, which at such sample sizes is the p-value: the test's answer, without the warning.
py::object quiet_ks_2samp(py::handle x, py::handle y) {
    py::object warnings = mod("warnings");
    return within(warnings.attr("catch_warnings")(), [&] {
        warnings.attr("filterwarnings")("ignore", "ks_2samp: Exact calculation unsuccessful",
                                        py::handle(PyExc_RuntimeWarning));
        return cached_attr("scipy.stats", "ks_2samp")(x, y);
    });
}

// SciPy's `ks_2samp` computes the p-value exactly up to this sample size, asymptotically beyond.
constexpr py::ssize_t kExactUpTo = 10000;

using I64 = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

char kind_of(const py::array& a) { return a.dtype().kind(); }
bool integral(const py::array& a) {
    char k = kind_of(a);
    return k == 'b' || k == 'i' || (k == 'u' && a.itemsize() < 8);
}
bool numeric(const py::array& a) { return integral(a) || kind_of(a) == 'f'; }

// The statistic of two object samples of text, from their class counts; false when a sample holds
// anything but text (SciPy leaves the ordering of other objects to the interpreter) or a missing value.
bool text_statistic(const py::array& x, const py::array& y, double& d) {
    py::object pool = cached_attr("numpy", "concatenate")(py::make_tuple(x, y));
    py::tuple factorized = interp::factorize(pool);
    I64 codes = I64::ensure(factorized[0]);
    if (!codes) throw py::error_already_set();
    py::list uniques = cached_attr("builtins", "list")(factorized[1]);
    const std::size_t k = uniques.size();
    for (auto u : uniques)
        if (!PyUnicode_CheckExact(u.ptr())) return false;
    py::list order = cached_attr("builtins", "sorted")(cached_attr("builtins", "range")(k),
                                                       py::arg("key") = uniques.attr("__getitem__"));
    const auto n1 = static_cast<std::size_t>(x.size()), n2 = static_cast<std::size_t>(y.size());
    std::vector<std::int64_t> c1(k, 0), c2(k, 0);
    if (!core::count_codes(codes.data(), n1, k, c1.data()) || !core::count_codes(codes.data() + n1, n2, k, c2.data()))
        return false;  // a missing value (code -1)
    std::vector<std::int64_t> s1(k), s2(k);
    for (std::size_t r = 0; r < k; ++r) {
        auto u = order[r].cast<std::size_t>();
        s1[r] = c1[u];
        s2[r] = c2[u];
    }
    d = core::ks_statistic_counts(s1.data(), s2.data(), k);
    return true;
}

// SciPy's compiled `smirnov(n, x)` loop for a long and a double, called without the interpreter
// (the loop is one of the ufunc's own, so its digits are SciPy's). The ufunc's leading fields are
// read through NumPy's public layout and checked against what the ufunc reports of itself; null
// when anything disagrees.
struct UfuncHead {
    PyObject_HEAD
    int nin, nout, nargs;
    int identity;
    void (**functions)(char**, const Py_ssize_t*, const Py_ssize_t*, void*);
    void** data;
    int ntypes;
    int reserved1;
    const char* name;
    char* types;
};

struct SmirnovLoop {
    void (*fn)(char**, const Py_ssize_t*, const Py_ssize_t*, void*) = nullptr;
    void* data = nullptr;
    py::object keep;
    double operator()(long n, double x) const {
        double out = 0.0;
        char* args[3] = {reinterpret_cast<char*>(&n), reinterpret_cast<char*>(&x), reinterpret_cast<char*>(&out)};
        const Py_ssize_t dims[1] = {1};
        const Py_ssize_t steps[3] = {0, 0, 0};
        fn(args, dims, steps, data);
        return out;
    }
};

const SmirnovLoop& smirnov_loop() {
    // Made once with the interpreter's lock handled: the import in it lets other threads run, and a
    // thread waiting for a plain static initialiser would hold that lock and deadlock the import.
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<const SmirnovLoop*> store;
    return *store.call_once_and_store_result([]() -> const SmirnovLoop* {
        auto* l = new SmirnovLoop();
        try {
            py::object ufunc = cached_attr("scipy.special", "smirnov");
            if (!py::isinstance(ufunc, cached_attr("numpy", "ufunc"))) return l;
            auto* head = reinterpret_cast<const UfuncHead*>(ufunc.ptr());
            py::list signatures = ufunc.attr("types");
            if (head->nin != 2 || head->nout != 1 || head->nargs != 3 || head->ntypes != static_cast<int>(signatures.size()) ||
                !head->name || std::string(head->name) != "smirnov" || sizeof(long) != 8)
                return l;
            py::object dtype = cached_attr("numpy", "dtype");
            for (int i = 0; i < head->ntypes; ++i) {
                std::string sig = signatures[i].cast<std::string>();  // "ld->d"
                if (sig.size() != 5) return l;
                const char chars[3] = {sig[0], sig[1], sig[4]};
                for (int k = 0; k < 3; ++k)
                    if (dtype(std::string(1, chars[k])).attr("num").cast<int>() != head->types[3 * i + k]) return l;
                if (sig == "ld->d") {
                    l->fn = head->functions[i];
                    l->data = head->data[i];
                    l->keep = ufunc;
                }
            }
        } catch (py::error_already_set&) {
        }
        return l;
    }).get_stored();
}

}  // namespace

// A sample without its missing values (None, NaN, pandas' NA): the test leaves them out, as the
// binned measures count present values only (SciPy would answer NaN for numbers and could not order
// them among texts). Samples without missing values, and masked arrays, are left as they are.
py::object without_missing(py::handle sample) {
    if (py::isinstance(sample, cached_attr("numpy.ma", "MaskedArray"))) return py::reinterpret_borrow<py::object>(sample);
    py::array values = cached_attr("numpy", "asarray")(sample);
    const char kind = values.dtype().kind();
    if (kind != 'O' && kind != 'f') return py::reinterpret_borrow<py::object>(sample);
    py::object missing = cached_attr("pandas", "isna")(values);
    if (!truthy(missing.attr("any")())) return py::reinterpret_borrow<py::object>(sample);
    return values[cached_attr("numpy", "logical_not")(missing)];
}

// The values of a sample that the Kolmogorov-Smirnov test compares: the frame library's NA read as
// NaN is, numbers and flags as float64, dates and durations as the seconds they count, missing
// values left out; a list of texts keeps a NUL that ends a text.
py::object ks_values(py::handle sample) {
    return without_missing(numpy_values(times_as_seconds(texts_kept(sample))));
}

// One pair of samples on its way to the p-value of `ks_2samp(x, y)`.
struct KsPair {
    py::object x, y;  // the samples, kept alive
    enum class Stage { Scipy, Numbers, Integers, Statistic, Smirnov, Done } stage = Stage::Scipy;
    F64 fa, fb;
    I64 ia, ib;
    std::size_t na = 0, nb = 0;
    double d = kNaN;
    double n = 0;  // the sample size of the asymptotic distribution
    double smirnov = kNaN;
    py::object pvalue;
};

namespace {

// What the pair needs (with the interpreter): SciPy itself (small samples, whose p-value is exact,
// masked arrays, values of other kinds), the native statistic of numbers, or nothing more for text.
void ks_prepare(KsPair& p) {
    py::object masked = cached_attr("numpy.ma", "MaskedArray");
    if (py::isinstance(p.x, masked) || py::isinstance(p.y, masked)) return;
    py::object asarray = cached_attr("numpy", "asarray");
    py::array a = asarray(without_missing(p.x)), b = asarray(without_missing(p.y));
    if (a.ndim() != 1 || b.ndim() != 1 || a.size() == 0 || b.size() == 0) return;
    if (std::max(a.size(), b.size()) <= kExactUpTo) return;
    p.na = static_cast<std::size_t>(a.size());
    p.nb = static_cast<std::size_t>(b.size());
    if (integral(a) && integral(b)) {
        p.ia = I64::ensure(a);
        p.ib = I64::ensure(b);
        if (!p.ia || !p.ib) throw py::error_already_set();
        p.stage = KsPair::Stage::Integers;
    } else if (numeric(a) && numeric(b)) {
        p.fa = as_f64(a);
        p.fb = as_f64(b);
        p.stage = KsPair::Stage::Numbers;
    } else if (kind_of(a) == 'O' && kind_of(b) == 'O' && text_statistic(a, b, p.d)) {
        p.stage = KsPair::Stage::Statistic;
    }
}

// The native statistic (without the interpreter).
void ks_statistic_of(KsPair& p, bool threads) {
    if (p.stage == KsPair::Stage::Integers)
        p.d = core::ks_statistic(p.ia.data(), p.na, p.ib.data(), p.nb, threads);
    else if (p.stage == KsPair::Stage::Numbers)
        p.d = core::ks_statistic(p.fa.data(), p.na, p.fb.data(), p.nb, threads);
    else
        return;
    p.stage = KsPair::Stage::Statistic;
}

py::object float64(double v) { return cached_attr("numpy", "float64")(v); }

// The two-sided p-value from the statistic, as `ks_2samp` takes it from `kstwo.sf(d, round(en))`.
// Where SciPy's distribution goes to `2 * smirnov(n, d)` (its costly sum), the pair is marked for
// the compiled loop; other cases are answered here, by SciPy or by its closed values.
void ks_plan(KsPair& p) {
    if (p.stage != KsPair::Stage::Statistic) return;
    p.stage = KsPair::Stage::Done;
    if (std::isnan(p.d)) {  // a missing value: SciPy propagates it
        p.pvalue = float64(kNaN);
        return;
    }
    const double m = static_cast<double>(std::max(p.na, p.nb)), k = static_cast<double>(std::min(p.na, p.nb));
    p.n = std::nearbyint(m * k / (m + k));
    const double x = p.d, n = p.n, t = n * x, nxsquared = t * x;
    if (x <= 0.0) {
        p.pvalue = float64(1.0);
        return;
    }
    if (x >= 1.0 || (n > 140 && t > 1.0 && t < n - 1 && x < 0.5 && nxsquared >= 370.0)) {
        p.pvalue = float64(0.0);
        return;
    }
    const bool smirnov = t > 1.0 && t < n - 1 && (x >= 0.5 || (n > 140 && nxsquared >= 2.2));
    if (smirnov && smirnov_loop().fn) {
        p.stage = KsPair::Stage::Smirnov;
        return;
    }
    py::object prob = cached_attr("scipy.stats", "kstwo").attr("sf")(x, n);
    p.pvalue = cached_attr("numpy", "clip")(prob, 0, 1);
}

void ks_finish(KsPair& p) {
    if (p.stage != KsPair::Stage::Smirnov) return;
    const double prob = 2 * p.smirnov;
    p.pvalue = float64(std::isnan(prob) ? prob : std::min(1.0, std::max(0.0, prob)));
    p.stage = KsPair::Stage::Done;
}

// The p-value of a pair whose statistic is known. The Smirnov sum runs over as many terms as the
// sample has rows: other threads may use the interpreter meanwhile.
void ks_settle(KsPair& p) {
    ks_plan(p);
    if (p.stage != KsPair::Stage::Smirnov) return;
    const SmirnovLoop& loop = smirnov_loop();
    {
        py::gil_scoped_release unlocked;
        p.smirnov = loop(static_cast<long>(p.n), p.d);
    }
    ks_finish(p);
}

thread_local KsBatch* t_batch = nullptr;

}  // namespace

py::object ks_2samp_large_pvalue(py::handle x, py::handle y) {
    KsPair p;
    p.x = py::reinterpret_borrow<py::object>(x);
    p.y = py::reinterpret_borrow<py::object>(y);
    ks_prepare(p);
    {
        py::gil_scoped_release unlocked;
        ks_statistic_of(p, true);
    }
    ks_settle(p);
    return p.pvalue;
}

double ks_pvalue(std::uint64_t n1, std::uint64_t n2, double d, bool* gave_way) {
    if (gave_way) *gave_way = false;
    if (std::isnan(d) || n1 == 0 || n2 == 0) return kNaN;
    py::object clip = cached_attr("numpy", "clip");
    auto asymptotic = [&](double x) {
        KsPair p;
        p.na = static_cast<std::size_t>(n1);
        p.nb = static_cast<std::size_t>(n2);
        p.d = x;
        p.stage = KsPair::Stage::Statistic;
        ks_settle(p);
        return p.pvalue.cast<double>();
    };
    if (std::max(n1, n2) > static_cast<std::uint64_t>(kExactUpTo)) return asymptotic(d);
    const std::uint64_t g = std::gcd(n1, n2);
    if (n1 != n2) {
        // Samples of unequal sizes: the compiled lattice sum `_attempt_exact_2kssamp` calls, at the
        // statistic in units of 1 / lcm(n1, n2) as it rounds it. An answer in [0, 1] is what it
        // returns, and clipping leaves it so; anything else goes the whole way below.
        py::object inside = cached_attr("scipy.stats._stats_py", "_compute_outer_prob_inside_method");
        if (PyCFunction_Check(inside.ptr())) {
            const std::uint64_t lcm = (n1 / g) * n2;  // at most 10**8: exact in a float64
            const double h = std::nearbyint(d * static_cast<double>(lcm));
            if (h == 0.0) return 1.0;
            const double p = inside(py::int_(n1), py::int_(n2), py::int_(g), py::int_(static_cast<std::uint64_t>(h)))
                                 .cast<double>();
            if (p >= 0.0 && p <= 1.0) return p;
        }
    }
    // The exact distribution, through the function `ks_2samp` calls for it.
    py::object attempt = cached_attr("scipy.stats._stats_py", "_attempt_exact_2kssamp");
    py::tuple r = attempt(py::int_(n1), py::int_(n2), py::int_(g), float64(d), "two-sided");
    if (truthy(r[0])) return clip(r[2], 0, 1).cast<double>();
    // As `ks_2samp` does when the exact sum fails: the asymptotic distribution at the rounded statistic
    // (without its warning: see `quiet_ks_2samp`).
    if (gave_way) *gave_way = true;
    return asymptotic(r[1].cast<double>());
}

bool ks_pvalue_available() {
    try {
        return PyCallable_Check(cached_attr("scipy.stats._stats_py", "_attempt_exact_2kssamp").ptr()) == 1;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
        return false;
    }
}

KsBatch::KsBatch(const std::vector<std::pair<py::object, py::object>>& pairs) : previous_(t_batch) {
    py::object handler_of = require(kModule).attr("get_calculation_handler");
    std::vector<std::unique_ptr<KsPair>> work;
    std::vector<std::pair<py::object, py::object>> asked;  // the samples each pair of `work` answers for
    for (const auto& [x, y] : pairs) {
        if (!handler_of("ks_2samp", type_of(x)).is_none()) continue;  // the handler answers, not SciPy
        auto p = std::make_unique<KsPair>();
        try {
            // The values exactly as the measure reads them, so that its answer is the one it would
            // compute; a sample it cannot read is left to the measure, which raises in its own time.
            p->x = ks_values(x);
            p->y = ks_values(y);
            if (py::len(p->x) == 0 || py::len(p->y) == 0) continue;  // the measure answers NaN at once
            ks_prepare(*p);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            continue;
        }
        if (p->stage == KsPair::Stage::Scipy) continue;
        work.push_back(std::move(p));
        asked.emplace_back(x, y);
    }
    {
        py::gil_scoped_release unlocked;
        core::for_each_task(work.size(), [&](std::size_t i) { ks_statistic_of(*work[i], false); });
    }
    for (auto& p : work) ks_plan(*p);
    const SmirnovLoop& loop = smirnov_loop();  // looked up with the interpreter
    {
        py::gil_scoped_release unlocked;
        core::for_each_task(work.size(), [&](std::size_t i) {
            KsPair& p = *work[i];
            if (p.stage == KsPair::Stage::Smirnov) p.smirnov = loop(static_cast<long>(p.n), p.d);
        });
    }
    for (std::size_t i = 0; i < work.size(); ++i) {
        ks_finish(*work[i]);
        answers_.push_back({asked[i].first, asked[i].second, work[i]->pvalue});
    }
    t_batch = this;
}

KsBatch::~KsBatch() { t_batch = previous_; }

py::object KsBatch::answer(py::handle x, py::handle y) const {
    for (const auto& a : answers_)
        if (a.x.is(x) && a.y.is(y)) return a.pvalue;
    return py::object();
}

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

namespace {

const char* kDecoratorDoc =
    "A decorator that allows an arbritray function to be decorated to return a DriftMeasure named tuple\n"
    "\n"
    "    :param custom_measure_callable: a function computing a drift measure from two distributions.\n"
    "    :return: a function that returns a DriftMeasure whose name is the function name and whose value is\n"
    "        its return value.\n"
    "    ";

struct State {
    py::module_ m;
    py::object DriftMeasure;
    py::list drift_measures;
    py::list concept_drift_measures;
    py::object drift_measure;  // the module's own decorator, for the partial
    py::dict binned;           // binning wrapper -> the measure it calls with the shares
    py::object psi, jensen_shannon, kolmogorov_smirnov;  // the registered built-in measures
    py::object earth_mover_distance, jensen_shannon_distance, kl_divergence;  // the registered concept measures
};

State& state() {
    static State* s = new State();
    return *s;
}

py::object make_wrapper(const char* qualname, Impl impl) {
    FunctionSpec spec;
    spec.name = "wrapped_metric";
    spec.qualname = qualname;
    spec.module = kModule;
    spec.params = {p_args(), p_kwargs()};
    return make_function(std::move(spec), std::move(impl));
}

// `register_measure`: appends `f` to `registry` unless it is there already; returns `f`.
py::object register_measure(py::list registry, py::object f) {
    int present = PySequence_Contains(registry.ptr(), f.ptr());
    if (present < 0) throw py::error_already_set();
    if (!present) registry.append(f);
    return f;
}

py::object drift_measure_result(py::handle name, py::handle value) { return state().DriftMeasure(name, value); }

// The drift measure wrapper: hands the measure only the arguments its parameters can take.
py::object call_drift_measure(py::handle f, py::tuple args, py::dict kwargs) {
    py::object sig = cached_attr("inspect", "signature")(f);
    py::object var_positional = cached_attr("inspect", "Parameter").attr("VAR_POSITIONAL");
    std::vector<py::object> names;
    for (auto prm : sig.attr("parameters").attr("values")()) {
        if (py::object(prm.attr("kind")).equal(var_positional)) {
            py::object name = f.attr("__name__");
            return drift_measure_result(name, call(f, args, kwargs));
        }
        names.push_back(prm.attr("name"));
    }
    py::dict argv;
    std::size_t bound = std::min(names.size(), py::len(args));
    for (std::size_t i = 0; i < bound; ++i) argv[names[i]] = args[i];
    for (auto item : kwargs)
        for (auto& n : names)
            if (n.equal(item.first)) {
                argv[item.first] = item.second;
                break;
            }
    py::object name = f.attr("__name__");
    return drift_measure_result(name, call(f, py::tuple(), argv));
}

// The binning wrapper: replaces the two samples by their shares, then calls the measure.
py::object call_binned(py::handle f, py::tuple args, py::dict kwargs) {
    // Looked up on every call: a calculator registered later serves from the next call on.
    py::object lookup = state().m.attr("get_histogram_calculator");
    std::size_t n = py::len(args);
    if (n >= 2) {
        py::object calc = lookup(type_of(args[0]));
        auto [first, second] = unpack2(call(calc, py::make_tuple(args[0], args[1]), kwargs));
        py::list mod_args(args);
        mod_args[0] = first;
        mod_args[1] = second;
        return call(f, py::tuple(mod_args), kwargs);
    }
    // Real copies (constructing a py::dict from a dict shares it): the keywords keep their order
    // in `argv` and the samples are removed from `remaining` only.
    py::dict argv = kwargs.attr("copy")();
    if (n == 1) {
        if (py::len(kwargs) == 0) raise(PyExc_KeyError, "popitem(): dictionary is empty");
        py::dict remaining = kwargs.attr("copy")();
        py::tuple last = remaining.attr("popitem")();
        py::object calc = lookup(type_of(args[0]));
        auto [first, second] = unpack2(call(calc, py::make_tuple(args[0], last[1]), remaining));
        argv[last[0]] = second;
        return call(f, py::make_tuple(first), argv);
    }
    if (py::len(argv) <= 1) return call(f, py::tuple(), argv);
    py::dict remaining = kwargs.attr("copy")();
    py::tuple last = remaining.attr("popitem")();
    py::tuple before = remaining.attr("popitem")();
    py::object calc = lookup(type_of(last[1]));
    auto [first, second] = unpack2(call(calc, py::make_tuple(last[1], before[1]), remaining));
    argv[last[0]] = first;
    argv[before[0]] = second;
    return call(f, py::tuple(), argv);
}

py::object binarguments(py::object measure) {
    py::object wrapper = make_wrapper("binarguments.<locals>.wrapped_metric", [measure](Args& a) {
        return call_binned(measure, a.tuple_at(0), a.dict_at(1));
    });
    py::object wrapped = wraps_transparent(wrapper, measure);
    state().binned[wrapped] = measure;
    return wrapped;
}

py::object drift_measure(py::object measure, py::handle autobin) {
    State& s = state();
    if (measure.is_none())
        return cached_attr("functools", "partial")(s.drift_measure, py::arg("autobin") = autobin);
    py::object wrapper = make_wrapper("drift_measure.<locals>.wrapped_metric", [measure](Args& a) {
        return call_drift_measure(measure, a.tuple_at(0), a.dict_at(1));
    });
    py::object registered = wraps_transparent(wrapper, measure);
    const int binned = PyObject_IsTrue(autobin.ptr());
    if (binned < 0) throw py::error_already_set();
    if (binned) registered = binarguments(registered);
    return register_measure(s.drift_measures, registered);
}

py::object concept_drift_measure(py::object f) {
    py::object wrapper = make_wrapper("concept_drift_measure.<locals>.wrapped_metric", [f](Args& a) {
        py::object name = f.attr("__name__");
        return drift_measure_result(name, call(f, a.tuple_at(0), a.dict_at(1)));
    });
    return register_measure(state().concept_drift_measures, wraps_transparent(wrapper, f));
}

py::object as_float(double v) { return py::float_(v); }

void init(py::module_& m) {
    State& s = state();
    s.m = m;

    py::module_ typing = mod("typing");
    py::module_ np = mod("numpy");
    m.attr("namedtuple") = mod("collections").attr("namedtuple");
    m.attr("signature") = mod("inspect").attr("signature");
    m.attr("Parameter") = mod("inspect").attr("Parameter");
    m.attr("wraps") = mod("functools").attr("wraps");
    m.attr("partial") = mod("functools").attr("partial");
    for (const char* name : {"List", "Callable", "Any", "Tuple"}) m.attr(name) = typing.attr(name);
    m.attr("Counter") = mod("collections").attr("Counter");
    m.attr("np") = np;
    lazy_attrs(m, {lazy("ks_2samp", "scipy.stats", "ks_2samp"),
                   lazy("wasserstein_distance", "scipy.stats", "wasserstein_distance"),
                   lazy("entropy", "scipy.stats", "entropy"),
                   lazy("jensenshannon", "scipy.spatial.distance", "jensenshannon")});
    for (const char* name : {"get_histogram_calculator", "get_calculation_handler"})
        m.attr(name) = import_from("kirv.calculation_handlers", name);
    py::object default_handler = import_from("kirv.calculation_handlers", "default_histogram_handler");
    py::object handlers_scale_range = import_from("kirv.calculation_handlers", "scale_range");

    s.DriftMeasure = mod("collections").attr("namedtuple")("DriftMeasure", py::make_tuple("name", "value"),
                                                           py::arg("module") = kModule);
    m.attr("DriftMeasure") = s.DriftMeasure;
    m.attr("DRIFT_MEASURES") = s.drift_measures;
    m.attr("CONCEPT_DRIFT_MEASURES") = s.concept_drift_measures;

    py::object callable = typing.attr("Callable");
    py::object floats = typing.attr("List")[py::reinterpret_borrow<py::object>((PyObject*)&PyFloat_Type)];
    py::object float_type = py::reinterpret_borrow<py::object>((PyObject*)&PyFloat_Type);
    py::object bool_type = py::reinterpret_borrow<py::object>((PyObject*)&PyBool_Type);
    py::object int_type = py::reinterpret_borrow<py::object>((PyObject*)&PyLong_Type);
    py::object str_type = py::reinterpret_borrow<py::object>((PyObject*)&PyUnicode_Type);

    def(m, "binarguments", {p("custom_measure_callable")}, [](Args& a) { return binarguments(a[0]); });
    s.drift_measure = def(
        m, "drift_measure",
        {p("custom_measure_callable").def(py::none()).ann(callable), p_kwonly("autobin", false).ann(bool_type)},
        [](Args& a) { return drift_measure(a[0], a[1]); }, kDecoratorDoc);
    def(m, "concept_drift_measure", {p("f").ann(callable)}, [](Args& a) { return concept_drift_measure(a[0]); },
        kDecoratorDoc);

    // The same rule as the default histogram calculator's, which both functions share.
    def(m, "scale_range", {p("input"), p("min"), p("max")},
        [handlers_scale_range](Args& a) { return handlers_scale_range(a[0], a[1], a[2]); });
    def(m, "created_expected_new_histogram",
        {p("expected_dist").ann(floats), p("new_dist").ann(floats), p("number_of_bins").def(py::none()).ann(int_type),
         p("bucket_type", "bins").ann(str_type), p("is_categorical", false).ann(bool_type),
         p("breakpoints").def(py::none()).ann(floats), p_kwargs()},
        [default_handler](Args& a) {
            PyObject* r = PyObject_Call(default_handler.ptr(), py::make_tuple(a[0], a[1]).ptr(),
                                        [&] {
                                            py::dict kw(a.dict_at(6));
                                            kw["number_of_bins"] = a[2];
                                            kw["bucket_type"] = a[3];
                                            kw["is_categorical"] = a[4];
                                            kw["breakpoints"] = a[5];
                                            return kw;
                                        }().ptr());
            if (!r) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(r);
        },
        "Bin the expected and the new sample over common bins (or categories).\n\n"
        "    Each share is a count divided by the size of its own sample; an empty sample gives an empty list.\n"
        "    Edges span the finite values; -inf and +inf beyond the edges count in bins of their own, first\n"
        "    and last. Dates and durations are binned as the seconds they count.\n"
        "    ");

    def(m, "sub_psi", {p("e_perc"), p("a_perc")},
        [](Args& a) { return as_float(sub_psi(py::float_(a[0]).cast<double>(), py::float_(a[1]).cast<double>())); },
        "Calculate the actual PSI value from comparing the values.\n"
        "    Update the actual value to a very small number if equal to zero\n    ");

    auto body = [&](const char* name, const char* doc, Impl impl) {
        return method(kModule, "", name, {p("expected_dist").ann(floats), p("new_dist").ann(floats)},
                      std::move(impl), doc, float_type);
    };
    auto register_drift = [&](const char* name, py::object fn, bool autobin) {
        fn.attr("__qualname__") = name;
        py::object registered = drift_measure(fn, py::bool_(autobin));
        m.attr(name) = registered;
        return registered;
    };
    auto register_concept = [&](const char* name, py::object fn) {
        fn.attr("__qualname__") = name;
        py::object registered = concept_drift_measure(fn);
        m.attr(name) = registered;
        return registered;
    };

    s.psi = register_drift("psi",
                   body("psi",
                        "Calculate the PSI for a single variable given its expected and newly sampled probability "
                        "distributions.\n\n    Returns NaN when either distribution is empty.\n    ",
                        [](Args& a) { return as_float(psi(a[0], a[1])); }),
                   true);
    s.jensen_shannon = register_drift("jensen_shannon",
                   body("jensen_shannon",
                        "Calculate the jenson-shannon value for a single variable given its expected and\n"
                        "    newly sampled probability distributions. Returns NaN when either is empty, 0 for\n"
                        "    one distribution over different totals (where SciPy's rounding gives NaN).\n    ",
                        [](Args& a) -> py::object {
                            require_samples(a[0], a[1]);
                            if (py::len(a[0]) == 0 || py::len(a[1]) == 0) return as_float(kNaN);
                            require_same_bins("jensen_shannon", a[0], a[1]);
                            return jensen_shannon_of(a[0], a[1]);
                        }),
                   true);
    s.kolmogorov_smirnov = register_drift("kolmogorov_smirnov",
                   body("kolmogorov_smirnov",
                        "Calculates the Kolmogorov-Smirnov p-value for two population samples.\n\n"
                        "    Missing values are left out of both samples, and dates and durations count as seconds.\n"
                        "    The test ranks the values: it does not apply to categories, which have no order, and\n"
                        "    the drift scans leave it out for categorical features. Where SciPy cannot sum the exact\n"
                        "    distribution, the asymptotic one gives the p-value, as `ks_2samp` takes it. A small\n"
                        "    p-value signals drift: the drift scans test it below its lower threshold by default.\n    ",
                        [](Args& a) -> py::object {
                            py::object handler =
                                state().m.attr("get_calculation_handler")("ks_2samp", type_of(a[0]));
                            if (!handler.is_none()) return handler(a[0], a[1])[py::int_(1)];
                            require_samples(a[0], a[1]);
                            // A scan that computed the p-values of all its columns together hands
                            // the measure those same columns: the answer is ready.
                            if (t_batch) {
                                py::object prepared = t_batch->answer(a[0], a[1]);
                                if (prepared) return prepared;
                            }
                            py::object x = ks_values(a[0]), y = ks_values(a[1]);
                            // A side without values: nothing to compare, no p-value.
                            if (py::len(x) == 0 || py::len(y) == 0) return as_float(kNaN);
                            py::object large = ks_2samp_large_pvalue(x, y);
                            if (large) return large;
                            return quiet_ks_2samp(x, y)[py::int_(1)];
                        }),
                   false);
    s.earth_mover_distance = register_concept("earth_mover_distance",
                     body("earth_mover_distance",
                          "Calculates the Earth-Mover distance between two categorical distributions\n"
                          "    over the same ordered classes, each class weighted by its share.\n    ",
                          [](Args& a) { return earth_mover_distance(a[0], a[1]); }));
    s.jensen_shannon_distance = register_concept("jensen_shannon_distance",
                     body("jensen_shannon_distance",
                          "Calculates the Jensen-Shannon distance between two categorical distributions.\n    ",
                          [](Args& a) {
                              require_samples(a[0], a[1]);
                              require_same_bins("jensen_shannon_distance", a[0], a[1]);
                              // SciPy's digits; two equal distributions whose shares differ in the
                              // last digit are 0 apart, not NaN.
                              F64 p = as_f64(a[0]), q = as_f64(a[1]);
                              const double d = core::tree_scores::jensen_shannon_distance(
                                  p.data(), q.data(), static_cast<std::size_t>(p.size()));
                              return cached_attr("numpy", "float64")(d);
                          }));
    s.kl_divergence = register_concept("kl_divergence",
                     body("kl_divergence",
                          "Calculates the Kullback-Leibler divergence between two categorical distributions.\n    ",
                          [](Args& a) {
                              require_samples(a[0], a[1]);
                              require_same_bins("kl_divergence", a[0], a[1]);
                              return cached_attr("scipy.stats", "entropy")(a[0], a[1]);
                          }));
}

}  // namespace

KIRV_MODULE("kirv.drift_measures", init);

bool is_builtin_ks(py::handle measure) {
    require(kModule);
    return state().kolmogorov_smirnov.is(measure);
}

bool applies_to(py::handle measure, bool categorical) { return !(categorical && is_builtin_ks(measure)); }

bool drifts_below(py::handle measure) { return is_builtin_ks(measure); }

ValueRange value_range(py::handle measure) {
    require(kModule);
    const State& s = state();
    const double inf = std::numeric_limits<double>::infinity();
    if (s.kolmogorov_smirnov.is(measure)) return {0.0, 1.0};
    if (s.psi.is(measure) || s.jensen_shannon.is(measure)) return {0.0, inf};
    if (builtin_concept_measure(measure) != ConceptMeasure::None) return {0.0, inf};
    return {-inf, inf};
}

ConceptMeasure builtin_concept_measure(py::handle measure) {
    require(kModule);
    const State& s = state();
    if (s.earth_mover_distance.is(measure)) return ConceptMeasure::EarthMover;
    if (s.jensen_shannon_distance.is(measure)) return ConceptMeasure::JensenShannon;
    if (s.kl_divergence.is(measure)) return ConceptMeasure::KullbackLeibler;
    return ConceptMeasure::None;
}

py::array concept_measure_columns(ConceptMeasure measure, py::handle base, py::handle comparison) {
    F64 b = F64::ensure(base), c = F64::ensure(comparison);
    if (!b || !c) throw py::error_already_set();
    if (b.ndim() != 2 || c.ndim() != 2 || b.shape(0) != c.shape(0) || b.shape(1) != c.shape(1))
        raise(PyExc_ValueError, "concept drift measures compare two tables of one shape");
    if (measure == ConceptMeasure::EarthMover) {
        const auto rows = static_cast<std::size_t>(b.shape(0)), cols = static_cast<std::size_t>(b.shape(1));
        py::array_t<double> out(static_cast<py::ssize_t>(cols));
        {
            py::gil_scoped_release unlocked;
            core::earth_mover_columns(b.data(), c.data(), rows, cols, out.mutable_data());
        }
        return std::move(out);
    }
    if (measure == ConceptMeasure::JensenShannon) {
        // The measure's own digits, column by column: each column's shares gathered in order.
        const auto rows = static_cast<std::size_t>(b.shape(0)), cols = static_cast<std::size_t>(b.shape(1));
        py::array_t<double> out(static_cast<py::ssize_t>(cols));
        double* o = out.mutable_data();
        const double *bd = b.data(), *cd = c.data();
        {
            py::gil_scoped_release unlocked;
            std::vector<double> p(rows), q(rows);
            for (std::size_t j = 0; j < cols; ++j) {
                for (std::size_t r = 0; r < rows; ++r) {
                    p[r] = bd[r * cols + j];
                    q[r] = cd[r * cols + j];
                }
                o[j] = core::tree_scores::jensen_shannon_distance(p.data(), q.data(), rows);
            }
        }
        return std::move(out);
    }
    // SciPy's own function over every pair of columns at once: each pair a contiguous row, as the
    // measure reads one column alone, so every sum runs in the same order.
    py::object rows_of = cached_attr("numpy", "ascontiguousarray");
    py::object bt = rows_of(b.attr("T")), ct = rows_of(c.attr("T"));
    // A pair holding NaN gives NaN; SciPy would take such a table one pair at a time.
    py::object isnan = cached_attr("numpy", "isnan");
    py::object gaps = cached_attr("numpy", "logical_or")(isnan(bt).attr("any")(py::arg("axis") = 1),
                                                         isnan(ct).attr("any")(py::arg("axis") = 1));
    py::object whole = cached_attr("numpy", "logical_not")(gaps);
    py::array_t<double> out = cached_attr("numpy", "full")(b.shape(1), std::numeric_limits<double>::quiet_NaN());
    if (truthy(whole.attr("any")()))
        out[whole] = cached_attr("scipy.stats", "entropy")(bt[whole], ct[whole], py::arg("axis") = 1);
    return std::move(out);
}

py::object largest_concept_value(ConceptMeasure measure, py::handle base, py::handle comparison) {
    F64 b = F64::ensure(base), c = F64::ensure(comparison);
    if (!b || !c) throw py::error_already_set();
    if (b.ndim() == 2 && b.shape(1) == 0) return py::float_(kNaN);
    py::array_t<double> values = concept_measure_columns(measure, b, c);
    const double* v = values.data();
    const auto rows = static_cast<std::size_t>(b.shape(0)), cols = static_cast<std::size_t>(b.shape(1));
    std::vector<std::uint8_t> lacking;
    if (measure == ConceptMeasure::KullbackLeibler) lacking = core::tree_scores::lacking_target_classes(c.data(), rows, cols);
    std::vector<double> p(rows), q(rows);
    auto untestable = [&](std::size_t j) {
        if (lacking.empty() || !std::isinf(v[j])) return false;
        for (std::size_t r = 0; r < rows; ++r) {
            p[r] = b.data()[r * cols + j];
            q[r] = c.data()[r * cols + j];
        }
        return core::tree_scores::divergence_untestable(p.data(), q.data(), rows, lacking.data());
    };
    double best = kNaN;
    bool any_untestable = false;
    for (std::size_t j = 0; j < cols; ++j) {
        if (std::isnan(v[j])) continue;
        if (untestable(j)) {
            any_untestable = true;
            continue;
        }
        if (std::isnan(best) || v[j] > best) best = v[j];
    }
    return cached_attr("numpy", "float64")(core::tree_scores::with_untestable(best, any_untestable));
}

py::object binned_measure(py::handle wrapper) {
    require(kModule);
    PyObject* found = PyDict_GetItemWithError(state().binned.ptr(), wrapper.ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    return found ? py::reinterpret_borrow<py::object>(found) : py::object();
}

}  // namespace kirv::drift_measures
