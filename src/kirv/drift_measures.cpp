// Drift measures: the registries of drift and concept-drift measures with their decorators, the
// binning of two raw samples into shares over common bins or categories, and the built-in
// measures (population stability index, Jensen-Shannon, Kolmogorov-Smirnov, earth mover's
// distance, Kullback-Leibler).
#include "interp/interp.hpp"
#include "interp/numpy_util.hpp"
#include "interp/wrapping.hpp"

#include <cmath>
#include <limits>

#include "core/ks.hpp"
#include "kirv/numeric_column.hpp"

namespace kirv::drift_measures {

namespace py = pybind11;
using namespace kirv::interp;
namespace nc = kirv::numeric;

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

// Both sides of a measure are sequences of values, one per bin, category or row.
void require_samples(py::handle expected_dist, py::handle new_dist) {
    nc::one_dimensional_array("expected_dist", expected_dist);
    nc::one_dimensional_array("new_dist", new_dist);
}

// Population stability index over the bins of the expected side; NaN when a side is empty.
double psi(py::handle expected_dist, py::handle new_dist) {
    require_samples(expected_dist, new_dist);
    if (py::len(expected_dist) == 0 || py::len(new_dist) == 0) return kNaN;
    F64 e = as_f64(expected_dist), a = as_f64(new_dist);
    py::ssize_t n = e.size();
    if (a.size() < n)
        raise(PyExc_IndexError, "index " + std::to_string(a.size()) + " is out of bounds for axis 0 with size " +
                                    std::to_string(a.size()));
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
    py::object arange = cached_attr("numpy", "arange");
    return cached_attr("scipy.stats", "wasserstein_distance")(arange(e.size()), arange(a.size()), e, a);
}

// Samples up to this size get SciPy's exact p-value, which `ks_2samp` computes itself; larger ones
// its asymptotic one, from the statistic computed here.
constexpr py::ssize_t kExactLimit = 10000;

// The order the array library compares the values of both samples in (the type of their
// concatenation).
kirv::core::ks::Order ks_order(const nc::Column& a, const nc::Column& b) {
    using kirv::core::ks::Order;
    namespace cl = kirv::core::columns;
    const cl::Type x = a.view.type, y = b.view.type;
    if (cl::is_integer(x) && cl::is_integer(y)) {
        if (x != cl::Type::U64 && y != cl::Type::U64) return Order::Signed;
        if (cl::is_unsigned(x) && cl::is_unsigned(y)) return Order::Unsigned;
    }
    return Order::Float;  // floats, and 64-bit unsigned with signed values, meet as doubles
}

// The p-value of the two-sided two-sample Kolmogorov-Smirnov test, equal to `ks_2samp`'s: large
// numeric samples are sorted and merged natively and the p-value taken from SciPy's distribution
// of the statistic for the same sizes; anything else is `ks_2samp` itself.
py::object ks_pvalue(py::handle expected_dist, py::handle new_dist) {
    py::array a = nc::one_dimensional_array("expected_dist", expected_dist);
    py::array b = nc::one_dimensional_array("new_dist", new_dist);
    auto scipy = [&]() -> py::object {
        return cached_attr("scipy.stats", "ks_2samp")(expected_dist, new_dist)[py::int_(1)];
    };
    // Masked samples lose their masked values in `ks_2samp`.
    py::object masked = cached_attr("numpy", "ma").attr("isMaskedArray");
    if (truthy(masked(expected_dist)) || truthy(masked(new_dist))) return scipy();
    if (std::max(a.size(), b.size()) <= kExactLimit || std::min(a.size(), b.size()) == 0) return scipy();
    nc::Column ca = nc::column_of(a), cb = nc::column_of(b);
    if (!ca.ok || !cb.ok) return scipy();
    const kirv::core::ks::Order order = ks_order(ca, cb);
    double d;
    bool nan = false;
    {
        py::gil_scoped_release release;
        bool nan_a = false, nan_b = false;
        auto ka = kirv::core::ks::keys(ca.view, order, nan_a);
        auto kb = kirv::core::ks::keys(cb.view, order, nan_b);
        nan = nan_a || nan_b;
        if (!nan) d = kirv::core::ks::two_sided(kirv::core::ks::cdf_extremes(ka, kb));
    }
    if (nan) return cached_attr("numpy", "float64")(kNaN);  // a missing value propagates
    double m = static_cast<double>(a.size()), n = static_cast<double>(b.size());
    if (m < n) std::swap(m, n);
    const double en = m * n / (m + n);
    py::object prob = cached_attr("scipy.stats", "kstwo").attr("sf")(d, cached_attr("numpy", "round")(en));
    return cached_attr("numpy", "clip")(prob, 0, 1);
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
    return wraps_transparent(wrapper, measure);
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
    py::module_ stats = mod("scipy.stats");
    m.attr("namedtuple") = mod("collections").attr("namedtuple");
    m.attr("signature") = mod("inspect").attr("signature");
    m.attr("Parameter") = mod("inspect").attr("Parameter");
    m.attr("wraps") = mod("functools").attr("wraps");
    m.attr("partial") = mod("functools").attr("partial");
    for (const char* name : {"List", "Callable", "Any", "Tuple"}) m.attr(name) = typing.attr(name);
    m.attr("Counter") = mod("collections").attr("Counter");
    m.attr("np") = np;
    m.attr("ks_2samp") = stats.attr("ks_2samp");
    m.attr("wasserstein_distance") = stats.attr("wasserstein_distance");
    m.attr("entropy") = stats.attr("entropy");
    m.attr("jensenshannon") = mod("scipy.spatial.distance").attr("jensenshannon");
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
        m.attr(name) = drift_measure(fn, py::bool_(autobin));
    };
    auto register_concept = [&](const char* name, py::object fn) {
        fn.attr("__qualname__") = name;
        m.attr(name) = concept_drift_measure(fn);
    };

    register_drift("psi",
                   body("psi",
                        "Calculate the PSI for a single variable given its expected and newly sampled probability "
                        "distributions.\n\n    Returns NaN when either distribution is empty.\n    ",
                        [](Args& a) { return as_float(psi(a[0], a[1])); }),
                   true);
    register_drift("jensen_shannon",
                   body("jensen_shannon",
                        "Calculate the jenson-shannon value for a single variable given its expected and\n"
                        "    newly sampled probability distributions. Returns NaN when either is empty.\n    ",
                        [](Args& a) -> py::object {
                            require_samples(a[0], a[1]);
                            if (py::len(a[0]) == 0 || py::len(a[1]) == 0) return as_float(kNaN);
                            return cached_attr("scipy.spatial.distance", "jensenshannon")(a[0], a[1]);
                        }),
                   true);
    register_drift("kolmogorov_smirnov",
                   body("kolmogorov_smirnov",
                        "Calculates the Kolmogorov-Smirnov p-value for two population samples.\n    ",
                        [](Args& a) -> py::object {
                            py::object handler =
                                state().m.attr("get_calculation_handler")("ks_2samp", type_of(a[0]));
                            if (handler.is_none()) return ks_pvalue(a[0], a[1]);
                            return handler(a[0], a[1])[py::int_(1)];
                        }),
                   false);
    register_concept("earth_mover_distance",
                     body("earth_mover_distance",
                          "Calculates the Earth-Mover distance between two categorical distributions\n"
                          "    over the same ordered classes, each class weighted by its share.\n    ",
                          [](Args& a) { return earth_mover_distance(a[0], a[1]); }));
    register_concept("jensen_shannon_distance",
                     body("jensen_shannon_distance",
                          "Calculates the Jensen-Shannon distance between two categorical distributions.\n    ",
                          [](Args& a) {
                              require_samples(a[0], a[1]);
                              return cached_attr("scipy.spatial.distance", "jensenshannon")(a[0], a[1]);
                          }));
    register_concept("kl_divergence",
                     body("kl_divergence",
                          "Calculates the Kullback-Leibler divergence between two categorical distributions.\n    ",
                          [](Args& a) {
                              require_samples(a[0], a[1]);
                              return cached_attr("scipy.stats", "entropy")(a[0], a[1]);
                          }));
}

}  // namespace

KIRV_MODULE("kirv.drift_measures", init);

}  // namespace kirv::drift_measures
