// Steps of the step library that compute business KPIs: the false negatives of the privileged and
// the unprivileged group (actual positives predicted negative), their rates, the gap between the
// rates, the customers and the good-customer gain it amounts to, for a baseline pipeline and for a
// debias pipeline measured against its baseline.
//
// The four totals are counted in one native pass over the predictions, the actual outcomes and the
// protected values (typed comparisons for numbers; for other types, NumPy's element-wise
// comparisons and `numpy.isin` make byte masks that the pass reads instead).
#include "kirv/pipelines/steps_common.hpp"
#include "interp/distinct.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "core/false_negatives.hpp"
#include "kirv/datasets/pandas/dataset_support.hpp"

namespace kirv::steps {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

py::object none() { return py::none(); }

py::array contiguous(py::handle x, const char* dtype) {
    return py::reinterpret_borrow<py::array>(cached_attr("numpy", "ascontiguousarray")(x, py::arg("dtype") = dtype));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// False negatives per group
// ---------------------------------------------------------------------------------------------

namespace {

enum class Kind { Int, Real, Other };

// The comparison kind of a one-dimensional NumPy column: whole numbers exactly as 64-bit integers,
// doubles as doubles; other types (narrower floats, 64-bit unsigned, texts, objects) by NumPy.
Kind column_kind(const py::array& a) {
    const char k = a.dtype().kind();
    if (k == 'b' || k == 'i' || (k == 'u' && a.itemsize() < 8)) return Kind::Int;
    if (k == 'f' && a.itemsize() == 8) return Kind::Real;
    return Kind::Other;
}

Kind value_kind(py::handle v) {
    PyObject* o = v.ptr();
    if (PyBool_Check(o) || PyLong_Check(o)) return Kind::Int;
    if (PyFloat_Check(o)) return Kind::Real;
    if (PyObject_IsInstance(o, cached_attr("numpy", "bool_").ptr()) == 1 ||
        PyObject_IsInstance(o, cached_attr("numpy", "integer").ptr()) == 1)
        return Kind::Int;
    if (PyObject_IsInstance(o, cached_attr("numpy", "float64").ptr()) == 1) return Kind::Real;
    if (PyErr_Occurred()) throw py::error_already_set();
    return Kind::Other;
}

// How the rows of one column are tested, as NumPy compares them: against the values of a typed
// column (`Int`, `Real`; one value for an outcome, a group's values for a group), or through a
// byte mask NumPy made (`Mask`).
struct RowTest {
    enum class Mode { Int, Real, Mask } mode = Mode::Mask;
    py::array column;                        // int64, float64 or (Mask) bool; contiguous
    std::vector<std::int64_t> ints[2];       // the values to find (an outcome: [0] only)
    std::vector<double> reals[2];
    py::array masks[2];                      // Mask: NumPy's answers
};

// `column == value` for an outcome value. None equals no number.
RowTest outcome_test(const py::array& column, py::handle value) {
    RowTest t;
    const Kind ck = column_kind(column), vk = value.is_none() ? ck : value_kind(value);
    if (ck == Kind::Int && vk == Kind::Int) {
        int overflow = 0;
        long long v = 0;
        if (!value.is_none()) {
            v = PyLong_AsLongLongAndOverflow(py::int_(py::reinterpret_borrow<py::object>(value)).ptr(), &overflow);
            if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        }
        if (!overflow) {
            t.mode = RowTest::Mode::Int;
            t.column = contiguous(column, "int64");
            if (!value.is_none()) t.ints[0].push_back(v);
            return t;
        }
    } else if (ck != Kind::Other && vk != Kind::Other) {
        t.mode = RowTest::Mode::Real;
        t.column = contiguous(column, "float64");
        if (!value.is_none()) t.reals[0].push_back(py::cast<double>(py::float_(py::reinterpret_borrow<py::object>(value))));
        return t;
    }
    PyObject* r = PyObject_RichCompare(column.ptr(), interp::comparable(value).ptr(), Py_EQ);
    if (!r) throw py::error_already_set();
    py::object equal = py::reinterpret_steal<py::object>(r);
    t.masks[0] = contiguous(cached_attr("numpy", "broadcast_to")(as_array(equal), py::make_tuple(column.shape(0))), "bool");
    return t;
}

// The rows of the privileged and the unprivileged group: a protected value among the group's
// values (one value or a collection), as `numpy.isin` finds them.
RowTest group_test(const py::array& protected_, py::handle privileged, py::handle unprivileged) {
    RowTest t;
    py::array wanted[2] = {as_array(cached_attr("numpy", "ravel")(privileged)),
                           as_array(cached_attr("numpy", "ravel")(unprivileged))};
    const Kind ck = column_kind(protected_), vk0 = column_kind(wanted[0]), vk1 = column_kind(wanted[1]);
    if (ck != Kind::Other && vk0 != Kind::Other && vk1 != Kind::Other) {
        const bool ints = ck == Kind::Int && vk0 == Kind::Int && vk1 == Kind::Int;
        t.mode = ints ? RowTest::Mode::Int : RowTest::Mode::Real;
        t.column = contiguous(protected_, ints ? "int64" : "float64");
        for (int g = 0; g < 2; ++g) {
            py::array v = contiguous(wanted[g], ints ? "int64" : "float64");
            const auto k = static_cast<std::size_t>(v.shape(0));
            if (ints) t.ints[g].assign(static_cast<const std::int64_t*>(v.data()), static_cast<const std::int64_t*>(v.data()) + k);
            else t.reals[g].assign(static_cast<const double*>(v.data()), static_cast<const double*>(v.data()) + k);
        }
        return t;
    }
    py::handle values[2] = {privileged, unprivileged};
    for (int g = 0; g < 2; ++g) {
        t.masks[g] = contiguous(cached_attr("numpy", "isin")(protected_, interp::comparable(values[g])), "bool");
        if (t.masks[g].ndim() != 1 || t.masks[g].shape(0) != protected_.shape(0))
            raise(PyExc_ValueError, "The protected values must hold one value per validation row");
    }
    return t;
}

// Calls `f` with the typed test of an outcome: row i -> bool.
template <class F>
void with_outcome(const RowTest& t, F&& f) {
    switch (t.mode) {
        case RowTest::Mode::Int: {
            const auto* c = static_cast<const std::int64_t*>(t.column.data());
            const bool present = !t.ints[0].empty();
            const std::int64_t v = present ? t.ints[0][0] : 0;
            f([c, present, v](std::size_t i) { return present & (c[i] == v); });
            break;
        }
        case RowTest::Mode::Real: {
            const auto* c = static_cast<const double*>(t.column.data());
            const bool present = !t.reals[0].empty();
            const double v = present ? t.reals[0][0] : 0;
            f([c, present, v](std::size_t i) { return present & (c[i] == v); });
            break;
        }
        case RowTest::Mode::Mask: {
            const auto* m = static_cast<const std::uint8_t*>(t.masks[0].data());
            f([m](std::size_t i) { return m[i] != 0; });
            break;
        }
    }
}

// Calls `f` with the typed test of the groups: row i -> GroupBits.
template <class F>
void with_groups(const RowTest& t, F&& f) {
    switch (t.mode) {
        case RowTest::Mode::Int: {
            const auto* c = static_cast<const std::int64_t*>(t.column.data());
            const std::vector<std::int64_t>&p = t.ints[0], &u = t.ints[1];
            if (p.size() <= 2 && u.size() == 1) {  // the usual groups: one or two values against one
                const std::int64_t p0 = p.empty() ? 0 : p[0], p1 = p.size() == 2 ? p[1] : p0, u0 = u[0];
                const bool any = !p.empty();
                f([c, p0, p1, u0, any](std::size_t i) {
                    const std::int64_t x = c[i];
                    return unsigned(any & ((x == p0) | (x == p1))) | (unsigned(x == u0) << 1);
                });
                break;
            }
            f([c, &p, &u](std::size_t i) {
                return unsigned(core::is_member(c[i], p.data(), p.size())) |
                       (unsigned(core::is_member(c[i], u.data(), u.size())) << 1);
            });
            break;
        }
        case RowTest::Mode::Real: {
            const auto* c = static_cast<const double*>(t.column.data());
            const std::vector<double>&p = t.reals[0], &u = t.reals[1];
            f([c, &p, &u](std::size_t i) {
                return unsigned(core::is_member(c[i], p.data(), p.size())) |
                       (unsigned(core::is_member(c[i], u.data(), u.size())) << 1);
            });
            break;
        }
        case RowTest::Mode::Mask: {
            const auto* p = static_cast<const std::uint8_t*>(t.masks[0].data());
            const auto* u = static_cast<const std::uint8_t*>(t.masks[1].data());
            f([p, u](std::size_t i) { return unsigned(p[i] != 0) | (unsigned(u[i] != 0) << 1); });
            break;
        }
    }
}

// A one-dimensional array of `n` rows (`what` names it in the error).
py::array rows_of(py::handle values, std::size_t n, const char* what) {
    py::array a = as_array(values);
    if (a.ndim() != 1 || static_cast<std::size_t>(a.shape(0)) != n)
        raise(PyExc_ValueError, std::string("The ") + what + " must hold one value per validation row: " +
                                    std::to_string(n) + " rows, got shape " + py::str(a.attr("shape")).cast<std::string>());
    return a;
}

struct Totals {
    core::GroupFalseNegatives group[2];  // privileged, unprivileged
};

// The four totals over the validation rows, in one pass: predictions, actual outcomes and
// protected values matched by position.
Totals false_negatives(py::handle pred, py::handle actual, py::handle protected_, py::handle bias_params) {
    py::array groups_column = as_array(protected_);
    if (groups_column.ndim() != 1) raise(PyExc_ValueError, "The protected values must hold one value per validation row");
    const auto n = static_cast<std::size_t>(groups_column.shape(0));
    RowTest groups = group_test(groups_column, bias_params.attr("privileged"), bias_params.attr("unprivileged"));
    RowTest predicted_negative = outcome_test(rows_of(pred, n, "predictions"), bias_params.attr("negative_outcome_label"));
    RowTest actually_positive = outcome_test(rows_of(actual, n, "actual outcomes"), bias_params.attr("positive_outcome_label"));
    Totals t;
    with_outcome(predicted_negative, [&](auto neg) {
        with_outcome(actually_positive, [&](auto pos) {
            with_groups(groups, [&](auto in_groups) { core::count_false_negatives(n, neg, pos, in_groups, t.group); });
        });
    });
    return t;
}

// A KPI as stored: below 0 it is the integer 0; any other value (NaN included) stays.
py::object clamped(double v) { return v < 0 ? py::object(py::int_(0)) : py::object(py::float_(v)); }

// The five KPIs of the false negatives, in the order they are written. The gap and what follows
// from it are computed from the values before clamping, then clamped.
std::vector<std::pair<const char*, py::object>> kpi_values(const Totals& t) {
    const double missed_priv = static_cast<double>(t.group[0].missed), pos_priv = static_cast<double>(t.group[0].positives);
    const double missed_unpriv = static_cast<double>(t.group[1].missed),
                 pos_unpriv = static_cast<double>(t.group[1].positives);
    const double rate_priv = 100.0 * missed_priv / pos_priv;  // 0 / 0 is NaN: a group without positives
    const double rate_unpriv = 100.0 * missed_unpriv / pos_unpriv;
    const double gap = rate_unpriv - rate_priv;
    const double customers = missed_unpriv * gap / 100.0;
    const double gain = 100.0 * customers / pos_unpriv;
    return {{"percentage_fn_privileged", py::float_(rate_priv)},
            {"percentage_fn_unprivileged", py::float_(rate_unpriv)},
            {"diff_priv_unpriv_due_mislabel", clamped(gap)},
            {"nr_customers_mislabeled_due_bias", clamped(customers)},
            {"additional_good_customers_potential_gain", clamped(gain)}};
}

// The distinct tags, in the order they were first added.
py::list distinct(py::handle tags) { return py::list(builtin("dict").attr("fromkeys")(tags)); }

// How much a debiased KPI went down against the baseline, in percent of the baseline. A KPI that
// did not change did not go down: the same value, whether or not the rates behind it were counted
// from other rows (their rounding may differ in the last bits), is a decrease of 0. From a baseline
// of 0 nothing can go down: a debiased value above 0 is a worsening without bound (minus infinity),
// any other gives 0.
py::object decrease(py::handle baseline, py::handle debiased) {
    const double b = py::cast<double>(py::float_(py::reinterpret_borrow<py::object>(baseline)));
    const double d = py::cast<double>(py::float_(py::reinterpret_borrow<py::object>(debiased)));
    if (std::fabs(b - d) <= 1e-9 * std::max(std::fabs(b), std::fabs(d))) return py::int_(0);
    if (b != 0 || std::isnan(b)) return py::float_(100.0 * (b - d) / b);
    if (d > 0) return py::float_(-std::numeric_limits<double>::infinity());
    return py::int_(0);
}

double number_or_nan(py::handle mapping, const char* key) {
    py::object v = mapping.attr("get")(key, py::none());
    if (v.is_none()) return std::nan("");
    try {
        return py::cast<double>(py::float_(v));
    } catch (py::error_already_set&) {
        return std::nan("");
    }
}

std::string figure(double v) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.2f", v);
    return buffer;
}

// A gap that went down (or up) while the unprivileged group's false-negative rate stayed where it
// was moved through the privileged group's rate alone: the decrease is no gain for the group the
// repair is for, and the step says so.
void warn_levelled_gap(py::handle log, py::handle baseline, py::handle debiased) {
    const double change = number_or_nan(debiased, "decrease_in_diff_priv_unpriv_due_mislabel");
    if (!std::isfinite(change) || change == 0) return;
    const double u0 = number_or_nan(baseline, "percentage_fn_unprivileged");
    const double u1 = number_or_nan(debiased, "percentage_fn_unprivileged");
    if (!std::isfinite(u0) || std::fabs(u0 - u1) > 1e-9 * std::max(std::fabs(u0), std::fabs(u1))) return;
    log.attr("warning")(
        "DebiasPipelineKPIsStep: the unprivileged group's false-negative rate is unchanged (" + figure(u1) +
        " %); the gap between the groups went from " + figure(number_or_nan(baseline, "diff_priv_unpriv_due_mislabel")) +
        " to " + figure(number_or_nan(debiased, "diff_priv_unpriv_due_mislabel")) +
        " through the privileged group's rate alone (" + figure(number_or_nan(baseline, "percentage_fn_privileged")) +
        " % to " + figure(number_or_nan(debiased, "percentage_fn_privileged")) +
        " %), so the reported decrease of the gap (" + figure(change) + " %) is no change for the unprivileged group");
}

// The model of a KPI step, fitted on the dataset's training rows when it is not fitted yet.
// `repaired`: the dataset is a repaired one, whose fit goes into a copy of the model that becomes
// the pipeline's own (the baseline's wrapper keeps its fit).
py::object ready_model(py::handle pipeline, py::handle dataset, py::handle log, const char* fitting, bool repaired,
                       const char* who) {
    py::object model = pipeline.attr("get_model")();
    if (is_fitted(model)) return model;
    log.attr("info")(fitting);
    if (repaired) return fit_on_repaired(pipeline, model, dataset, who);
    refuse_single_class_training(who, dataset);
    model.attr("fit")(dataset.attr("features_training"), dataset.attr("target_training"));
    return model;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Baseline KPIs
// ---------------------------------------------------------------------------------------------

void data_pipeline_kpis(py::handle, py::handle log, py::handle pipeline) {
    py::object store = pipeline.attr("store");
    py::object tags = store.attr("tags");
    py::object kpis = store.attr("kpis");
    kpis["nr_pipelines_run"] = 1;
    kpis["types_pipeline_run"] = distinct(tags);
    py::object dataset;
    if (!guarded(log, PyExc_AttributeError, kNoBaselineDataset, [&] { dataset = store.attr("dataset"); })) return;
    py::object model;
    if (!guarded(log, PyExc_AttributeError, kNoBaselineModel, [&] {
            model = ready_model(pipeline, dataset, log, "Fitting model on the baseline pipeline dataset", false,
                                "DataPipelineKPIsStep");
        }))
        return;
    // The model only reads the features it is asked about: a shallow copy of the dataset's own frame
    // where it lends one.
    py::object predi = predictions(
        model, datasets::pandas_support::split_features_lent(dataset, "features_validation"), "DataPipelineKPIsStep");
    warn_unshared_predictions("DataPipelineKPIsStep", predi, dataset.attr("target_validation"));
    Totals t = false_negatives(predi, dataset.attr("target_validation"), dataset.attr("_protected_valid"),
                               store.attr("bias_params"));
    for (auto& [key, value] : kpi_values(t)) kpis[key] = value;
    for (const char* key : {"decrease_in_diff_priv_unpriv_due_mislabel", "decrease_in_nr_customers_mislabeled_due_bias",
                            "percentage_capture_additional_good_customers"})
        kpis[key] = 0;
}

// ---------------------------------------------------------------------------------------------
// Debias KPIs
// ---------------------------------------------------------------------------------------------

namespace {

// The debias pipeline's own KPI dictionary. Its store reaches the baseline's `kpis` through its
// parent store when it has none of its own; writing there would overwrite the baseline figures
// (and a second run would compare against the first), so it gets a dictionary of its own.
py::object own_kpis(py::handle pipeline, py::handle store) {
    py::object kpis = store.attr("kpis");
    py::object baseline_store = py::getattr(py::getattr(pipeline, "data_pipeline", none()), "store", none());
    if (baseline_store.is_none() || baseline_store.is(store)) return kpis;
    if (!kpis.is(baseline_store.attr("get")("kpis", none()))) return kpis;
    py::dict own;
    store.attr("kpis") = own;
    return std::move(own);
}

// The pairs of segment and feature the leakage steps measured (the rows of their tables that are
// not "untested").
std::size_t leakage_pairs_measured(py::handle store) {
    std::size_t measured = 0;
    for (const char* entry : {"target_leakage_data", "demographic_leakage_data"}) {
        py::object rows = entry_or_null(store, entry);
        if (!rows || rows.is_none()) continue;
        for (auto row : rows) {
            py::object verdict = py::reinterpret_borrow<py::object>(row)[py::int_(3)];
            if (!verdict.equal(py::str("untested"))) ++measured;
        }
    }
    return measured;
}

}  // namespace

void debias_pipeline_kpis(py::handle, py::handle log, py::handle pipeline) {
    py::object store = pipeline.attr("store");
    py::object summary;
    try {
        summary = store.attr("issues_summary");
    } catch (py::error_already_set& e) {
        if (!is_error(e, PyExc_AttributeError)) throw;
        return;  // no identify stage ran: nothing to report
    }
    py::int_ found(0);
    py::object tested;
    if (PyList_Check(summary.ptr())) {
        // A leakage search's summary: one row per leak of a feature in a segment. What it tested is
        // every pair of segment and feature its leakage steps measured.
        found = py::int_(py::len(summary));
        tested = py::int_(leakage_pairs_measured(store));
    } else {
        for (auto cell : summary[py::str("segments")]) found = py::int_(found + py::int_(py::len(cell)));
        py::object per_segment = store.attr("nr_issues_tested");
        tested = per_segment * py::int_(py::len(pipeline.attr("get_identify_segment_all_labels")()));
    }
    py::object kpis = own_kpis(pipeline, store);
    kpis["nr_issues_found"] = found;
    kpis["nr_issues_tested"] = tested;
    py::object tags = store.attr("tags");
    kpis["nr_pipelines_run"] = 0;
    kpis["types_pipeline_run"] = distinct(tags);

    py::object datasets = store.attr("repaired_datasets");
    const bool repaired = py::len(datasets) > 0;
    py::object dataset = repaired ? py::object(datasets[py::int_(-1)]) : py::object(store.attr("dataset"));
    py::object model;
    if (!guarded(log, PyExc_AttributeError, kNoPipelineModel, [&] {
            model = ready_model(pipeline, dataset, log, "Fitting model on the repaired dataset", repaired,
                                "DebiasPipelineKPIsStep");
        }))
        return;
    py::object predf = predictions(model, dataset.attr("features_validation"), "DebiasPipelineKPIsStep");
    warn_unshared_predictions("DebiasPipelineKPIsStep", predf, dataset.attr("target_validation"));

    py::object baseline_kpis = pipeline.attr("data_pipeline").attr("store").attr("kpis");
    py::object baseline[3] = {baseline_kpis["diff_priv_unpriv_due_mislabel"],
                              baseline_kpis["nr_customers_mislabeled_due_bias"],
                              baseline_kpis["additional_good_customers_potential_gain"]};
    Totals t = false_negatives(predf, dataset.attr("target_validation"), dataset.attr("_protected_valid"),
                               store.attr("bias_params"));
    auto values = kpi_values(t);
    for (auto& [key, value] : values) kpis[key] = value;
    const char* decreases[3] = {"decrease_in_diff_priv_unpriv_due_mislabel",
                                "decrease_in_nr_customers_mislabeled_due_bias",
                                "percentage_capture_additional_good_customers"};
    for (int k = 0; k < 3; ++k) kpis[decreases[k]] = decrease(baseline[k], values[static_cast<size_t>(k) + 2].second);
    warn_levelled_gap(log, baseline_kpis, kpis);
}

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

namespace {

void define_kpis_step(py::module_& m, const char* name, const char* type, kirv::pipeline::Execute execute) {
    kirv::pipeline::StepClass step;
    step.name = name;
    step.init_params = {p("self")};
    std::string kind = type;
    step.init = [kind](Args& a) {
        a[0].attr("type") = kind;
        return none();
    };
    step.execute = std::move(execute);
    step.execute_params = execute_params(false);
    kirv::pipeline::def_step(m, step);
}

}  // namespace

void define_data_pipeline_kpis_step(py::module_& m) {
    define_kpis_step(m, "DataPipelineKPIsStep", "data pipeline", data_pipeline_kpis);
}

void define_debias_pipeline_kpis_step(py::module_& m) {
    define_kpis_step(m, "DebiasPipelineKPIsStep", "debias pipeline", debias_pipeline_kpis);
}

}  // namespace kirv::steps
