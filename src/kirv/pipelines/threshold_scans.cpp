// The threshold scans' shared pieces (see threshold_scans.hpp).
#include "kirv/pipelines/threshold_scans.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/pooled_stats.hpp"
#include "interp/missing.hpp"
#include "interp/numpy_util.hpp"
#include "interp/time_values.hpp"
#include "interp/wrapping.hpp"
#include "kirv/drift_measures.hpp"
#include "kirv/pipelines/steps_common.hpp"

namespace kirv::scans {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

py::object none() { return py::none(); }
// Goes through Python's str(), so it takes an object of whatever type, not just a string; an error
// raised by the object's own __str__ comes out of here as a C++ exception.
std::string text(py::handle h) { return py::str(h).cast<std::string>(); }

// These suffixes end both the keys of the aggregates and the issue names, so changing one renames
// issues in the pipeline's output.
const char* kBelow = "_below_threshold";
const char* kAbove = "_above_threshold";

}  // namespace

// Follows Python's own unpacking, error texts included. With n = 2, a three-item value raises "too
// many values to unpack (expected 2)" and a one-item value raises "not enough values to unpack
// (expected 2, got 1)".
std::vector<py::object> unpack(py::handle value, std::size_t n) {
    std::vector<py::object> items;
    for (auto item : py::iter(value)) {
        // Checked before the item is kept, so the loop stops at item n + 1 and an endless iterator
        // still ends in an error.
        if (items.size() == n)
            raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
        // The vector takes a reference of its own, so the items stay alive after the iterator has
        // moved on or gone.
        items.push_back(py::reinterpret_borrow<py::object>(item));
    }
    if (items.size() < n)
        raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                    std::to_string(items.size()) + ")");
    return items;
}

std::pair<py::object, py::object> unpack2(py::handle value) {
    auto items = unpack(value, 2);
    return {items[0], items[1]};
}

// Adds the entries of extra to into and changes into in place. A null or None extra adds nothing.
// The cast below does not convert, so extra must really be a dict. A name present in both raises
// as a Python call would; entries copied before the clash stay in into.
void merge_keywords(py::dict& into, py::handle extra, const std::string& who) {
    if (!extra || extra.is_none()) return;
    for (auto item : py::reinterpret_borrow<py::dict>(extra)) {
        if (into.contains(item.first))
            raise(PyExc_TypeError, who + "() got multiple values for keyword argument '" + text(item.first) + "'");
        into[item.first] = item.second;
    }
}

// Decides which bounds count for one measure. With drift false, None is just a false switch, so
// that side is tested. With drift true, None means "not said", and the measure's own direction
// fills the gap.
TestedSides tested_sides(py::handle ignore_lower, py::handle ignore_upper, py::handle measure, bool drift) {
    const bool lower_given = !drift || !ignore_lower.is_none(), upper_given = !drift || !ignore_upper.is_none();
    const bool skip_lower = lower_given && truthy(ignore_lower), skip_upper = upper_given && truthy(ignore_upper);
    // Two explicit switches settle it without asking for the measure's direction; metric scans
    // always end here.
    if (lower_given && upper_given) return {!skip_lower, !skip_upper};
    const bool below = drift_measures::drifts_below(measure);
    // A side left open is tested if the measure drifts that way, or if the other side is skipped,
    // so that one side at least remains. For a measure that drifts below: both None gives lower
    // only; ignore_lower true with upper None gives upper only; ignore_lower false with upper None
    // gives lower only.
    return {lower_given ? !skip_lower : below || skip_upper, upper_given ? !skip_upper : !below || skip_lower};
}

// Supplies the default Kolmogorov-Smirnov bounds when that measure is among those scanned and the
// lookup has no entry for it.
py::object drift_threshold_lookup(py::handle thresholds, py::handle measures) {
    py::str ks("kolmogorov_smirnov");
    bool scanned = false;
    if (!measures.is_none())
        for (auto measure : measures)
            if (py::getattr(measure, "__name__", py::none()).equal(ks)) scanned = true;
    // Nothing to add: the caller's own object goes back, which may be None, so a caller must not
    // count on a dict.
    if (!scanned || (!thresholds.is_none() && contains(thresholds, ks))) return py::reinterpret_borrow<py::object>(thresholds);
    py::dict lookup;
    // The entry goes into a new dict, which leaves the mapping the user passed in unchanged.
    if (!thresholds.is_none()) lookup = builtin("dict")(thresholds);
    lookup[ks] = py::make_tuple(kKsLower, kKsUpper);
    return std::move(lookup);
}

// Makes sure the store has the "all" segment, and can be called repeatedly: once that entry
// exists, a further call changes nothing.
void ensure_whole_data_segment(py::handle store, const std::function<py::object()>& size) {
    // The two dicts are created as a pair, with segment_masks standing for both. Code that creates
    // segment_masks elsewhere must create segment_business_rules too, or the write of the "all"
    // rule below fails.
    if (!py::hasattr(store, "segment_masks")) {
        store.attr("segment_masks") = py::dict();
        store.attr("segment_business_rules") = py::dict();
    }
    py::object masks = store.attr("segment_masks");
    py::str all("all");
    // This return comes before size is used, so the size is neither computed again nor overwritten
    // for a segment already recorded.
    if (contains(masks, all)) return;
    masks[all] = cached_attr("numpy", "array")(py::list());
    store.attr("segment_business_rules")[all] = all;
    // An empty function leaves global_segment_size unset; readers have to check that the attribute
    // exists, as record_segments does.
    if (size) store.attr("global_segment_size") = size();
}

// ---------------------------------------------------------------------------------------------
// Threshold tests
// ---------------------------------------------------------------------------------------------

const ThresholdTest kMetricTest = {nullptr, "metrics", false, "metrics_list", nullptr, nullptr, false};
// "drift_measures" appears twice for two different things: on the store it is the nested values,
// feature to measure to value, and on the step it is the list of callables.
const ThresholdTest kFeatureDriftTest = {"feature_drift", "drift_measures", true, "drift_measures",
                                         "Identifying drift measure issues.", nullptr, true};
// The values are flat here, measure to value, so the issues carry no feature name.
const ThresholdTest kTargetDriftTest = {"target_drift", "target_drift_measure_values", false, "drift_measures",
                                        "Identifying target drift measure issues.", nullptr, false};
// The per-feature line ends in a space because the feature's name is appended to it directly.
const ThresholdTest kConceptDriftTest = {"concept_drift", "concept_drift_measure_values", true,
                                         "concept_drift_measures", "Identifying concept drift issues.",
                                         "Testing concept drift for ", false};

namespace {

// One execution of a threshold test: the constructor reads the step's settings and run() does the
// work. The aggregates link the two halves, since a side has an entry in aggregates_ exactly when
// it is tested, and test() looks there to count results and file issues. Build a new object for
// each run, as the counts and summary rows accumulate.
class ThresholdRun {
public:
    ThresholdRun(const ThresholdTest& kind, py::handle self, py::handle log, py::handle pipeline)
        : kind_(kind), metric_(kind.prefix == nullptr), self_(self), log_(log), pipeline_(pipeline),
          store_(pipeline.attr("store")), lookup_(self.attr("threshold_lookup")),
          interval_(self.attr("threshold_interval")), ignore_lower_(self.attr("ignore_lower_threshold")),
          ignore_upper_(self.attr("ignore_upper_threshold")) {
        py::module_ out = require("kirv.pipeline_output");
        aggregate_cls_ = out.attr("IssueAggregate");
        // One builder of each sort serves the whole run, so reset() has to come before each item
        // is built; otherwise parts of the previous issue or segment could carry over.
        issues_ = out.attr("IssueBuilder")();
        segments_ = out.attr("SegmentBuilder")();
        // Name -> callable: a later callable of a name replaces an earlier one in its place.
        for (auto c : self.attr(kind.callables)) callables_[c.attr("__name__")] = c;
    }

    // Refuses impossible settings first, then records the segments, tests the values, and hands
    // over the aggregates last.
    void run() {
        if (kind_.first_line) info(kind_.first_line);
        // Comes before anything is added to the pipeline, so a refused scan leaves no partial
        // output. In a drift scan two None switches pass, as None is not truthy.
        if (truthy(ignore_lower_) && truthy(ignore_upper_))
            raise(PyExc_ValueError, metric_ ? "Both the upper and lower threshold cannot be ignored."
                                            : "Both thresholds cannot be ignored.");
        // The drift scans count every measure, also one without values; the metric scans the
        // metrics that have a value.
        if (!metric_)
            for (auto item : callables_) add_aggregates(item.first, item.second, interval_of(item.first));
        // Segments go in ahead of the issues, which refer to the "all" segment by name.
        record_segments();
        py::object values = store_.attr(kind_.values_entry);
        for (auto item : values.attr("items")()) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            if (!kind_.by_feature) {
                // The null handle means "no feature"; test() checks for it before it names a
                // feature.
                test(py::handle(), pair[0], pair[1]);
                continue;
            }
            if (kind_.feature_line) info(py::str(kind_.feature_line) + py::str(pair[0]));
            for (auto inner : pair[1].attr("items")()) {
                py::tuple named = py::reinterpret_borrow<py::tuple>(inner);
                test(pair[0], named[0], named[1]);
            }
        }
        // Waits until the loop is over, when the tested and found records of the aggregates are
        // complete.
        for (auto aggregate : aggregates_) pipeline_.attr("add_aggregate_issue")(aggregate.second);
        if (metric_) {
            py::object frame = cached_attr("pandas", "DataFrame");
            // An empty list of rows would give a frame without columns, so they are named here for
            // the case of no issues. They must match the keys of the rows that test() appends.
            store_.attr("issues_summary") =
                summary_.empty() ? frame(py::arg("columns") = py::make_tuple("issue", "feature", "metric", "segment"))
                                 : frame(summary_);
        }
    }

private:
    void info(py::handle line) { log_.attr("info")(line); }
    void info(const char* line) { log_.attr("info")(line); }

    // An entry in the lookup wins over the step's general interval. The name goes to the check
    // only for a lookup entry, since the general interval belongs to no single name.
    py::object interval_of(py::handle name) {
        if (!lookup_.is_none() && contains(lookup_, name)) return checked_interval(name, lookup_[name]);
        return checked_interval(py::handle(), interval_);
    }

    // Identifies one side of one callable. A metric "auc" gives "auc_below_threshold"; a measure
    // "psi" in the feature scan gives "feature_drift_(psi)_below_threshold".
    py::str key(py::handle name, const char* side) {
        if (metric_) return py::str(py::str(name) + py::str(side));
        return py::str(std::string(kind_.prefix) + "_(" + text(name) + ")" + side);
    }
    // The name shown on issues. The drift scans leave the measure out, so several measures share
    // "feature_drift_below_threshold"; that is why aggregates_ is indexed by key() and not by this
    // name.
    py::str aggregate_name(py::handle name, const char* side) {
        if (metric_) return key(name, side);
        return py::str(std::string(kind_.prefix) + side);
    }

    // Passes !metric_ as the drift flag, so a None switch picks the measure's own direction in
    // drift scans and means "not ignored" in metric scans.
    TestedSides sides_of(py::handle callable) { return tested_sides(ignore_lower_, ignore_upper_, callable, !metric_); }

    // Creates an aggregate for each tested side and none for an ignored one. An existing entry
    // under the same key is replaced along with its counts, so this must run before results for
    // that name are recorded.
    void add_aggregates(py::handle name, py::handle callable, py::handle interval) {
        const TestedSides sides = sides_of(callable);
        for (auto [tested, side] : {std::pair{sides.lower, kBelow}, std::pair{sides.upper, kAbove}}) {
            if (!tested) continue;
            py::dict kw;
            kw["name"] = aggregate_name(name, side);
            kw[metric_ ? "metric" : "measure"] = callable;
            kw["threshold"] = interval;
            aggregates_[key(name, side)] = aggregate_cls_(**kw);
        }
    }

    // Does nothing for an ignored side, which has no aggregate, so callers can pass both keys
    // without checking.
    void tested(py::handle key) {
        if (aggregates_.contains(key)) aggregates_[key].attr("add_issue_tested")();
    }

    void record_segments() {
        // No size function is given, so global_segment_size exists below only if something else
        // has set it on the store.
        ensure_whole_data_segment(store_);
        py::object masks = store_.attr("segment_masks"), rules = store_.attr("segment_business_rules");
        py::str all("all");
        for (auto label : masks) {
            py::object b = segments_;
            b.attr("reset")();
            b.attr("add_name")(label);
            // Each segment is tagged with the names of all callables of this scan, whether or not
            // they have a value.
            b.attr("add_tag")(py::set(callables_.attr("keys")()));
            b.attr("add_business_rule")(rules[label]);
            b.attr("add_mask")(masks[label]);
            if (compare(label, all, Py_EQ)) {
                b.attr("add_global_tag")(true);
                if (py::hasattr(store_, "global_segment_size"))
                    b.attr("add_number_of_samples")(store_.attr("global_segment_size"));
            }
            pipeline_.attr("add_segment")(b.attr("build")());
        }
    }

    // Tests one value against its interval. It either counts the value as tested or builds an
    // issue and files it with both the aggregate and the pipeline. A null feature marks a scan
    // without features.
    void test(py::handle feature, py::handle name, py::handle value) {
        // A stored value may come from a callable this scan does not have. It is skipped with a
        // warning and enters no count.
        if (!callables_.contains(name)) {
            log_.attr("warning")(std::string(metric_ ? "No metric" : "No measure") + " named " +
                                 py::repr(name).cast<std::string>() + " is part of this scan: its value is not tested");
            return;
        }
        py::object callable = callables_[name];
        // This line prints the feature, so a kind that sets value_lines must also set by_feature.
        if (kind_.value_lines) info(py::str(name) + py::str(" for ") + py::str(feature) + py::str(" = ") + py::str(value));
        py::object interval = interval_of(name);
        if (kind_.value_lines) info(py::str("Threshold = ") + py::str(interval));
        py::str below = key(name, kBelow), above = key(name, kAbove);
        const TestedSides sides = sides_of(callable);
        const bool ignore_lower = !sides.lower, ignore_upper = !sides.upper;
        if (metric_) {
            py::list tested;
            if (!ignore_lower) tested.append(below);
            if (!ignore_upper) tested.append(above);
            info(py::str("Threshold issues ") + py::str(tested));
            // Metric aggregates are made here, when a value turns up, whereas the drift scans made
            // theirs in run() before the loop.
            add_aggregates(name, callable, interval);
        }
        auto [lower, upper] = unpack2(interval);
        py::object min = lower, max = upper;
        // An ignored bound is moved out to the value so that it cannot fail. With (0.8, 1.0),
        // lower ignored and a value of 0.5, min becomes 0.5 and the value is inside; a value of
        // 1.2 still exceeds max.
        if (ignore_lower) {  // the lower side widened to the value
            min = compare(lower, value, Py_LT) ? lower : py::reinterpret_borrow<py::object>(value);
            max = upper;
        }
        // At most one side is ignored by now: run() refuses two true switches and tested_sides
        // keeps one side otherwise. Resetting min here therefore undoes no widening.
        if (ignore_upper) {
            min = lower;
            max = compare(upper, value, Py_GT) ? upper : py::reinterpret_borrow<py::object>(value);
        }
        if (metric_)
            info(py::str("Min threshold = ") + py::str(min) + py::str(", Max threshold = ") + py::str(max));
        // A value that is not a number cannot be tested: it is an issue on the side tested (above,
        // unless only the lower side is), never a pass.
        const bool untestable = is_nan(value);
        if (untestable) {
            std::string what = std::string(metric_ ? "The metric " : "The measure ") + py::repr(name).cast<std::string>();
            if (feature) what += " of " + py::repr(feature).cast<std::string>();
            log_.attr("warning")(what + " has no value (NaN): it cannot be tested against " + text(interval) +
                                 " and is reported as an issue");
        }
        // Both bounds are inclusive: with (0.8, 1.0), the values 0.8 and 1.0 pass.
        const bool inside = !untestable && compare(min, value, Py_LE) && compare(value, max, Py_LE);
        // For NaN, ignore_upper being true means only the lower side is tested, so the issue goes
        // there; otherwise it goes above. For a number outside the interval, the comparison with
        // min picks the side.
        const bool is_below = !inside && (untestable ? ignore_upper : compare(min, value, Py_GT));
        py::str found = is_below ? below : above, other = is_below ? above : below;
        if (inside || !aggregates_.contains(found)) {
            tested(below);
            tested(above);
            return;
        }
        // A value too low was still tested against the upper bound, so the other side counts it as
        // tested. The failing side gets add_issue_found further down instead.
        tested(other);
        py::object aggregate = aggregates_[found];
        py::object b = issues_;
        b.attr("reset")();
        // Name and threshold are taken from the aggregate, which keeps an issue in step with the
        // group it is filed under.
        b.attr("add_issue_name")(aggregate.attr("name"));
        if (feature) b.attr("add_feature_name")(feature);
        b.attr(metric_ ? "add_metric" : "add_measure")(callable, value);
        b.attr("add_segment")("all");
        b.attr("add_threshold")(aggregate.attr("threshold"));
        py::object issue = b.attr("build")();
        if (metric_) {
            py::dict row;
            row["issue"] = aggregate.attr("name");
            row["feature"] = none();
            row["metric"] = name;
            py::list segment;
            segment.append("all");
            row["segment"] = segment;
            // A new dict is made for each row, so rows already in the list do not change.
            summary_.append(row);
        }
        aggregate.attr("add_issue_found")(issue);
        pipeline_.attr("add_issue")(issue);
    }

    // Held by reference, and the handles below own no references either, so the kind, step, log
    // and pipeline must outlive this object. That holds in run_threshold_test, where it is a
    // temporary.
    const ThresholdTest& kind_;
    const bool metric_;
    py::handle self_, log_, pipeline_;
    py::object store_, lookup_, interval_;
    py::object ignore_lower_, ignore_upper_;  // the switches as given (None: each measure's own side)
    py::object aggregate_cls_, issues_, segments_;
    py::dict callables_;
    py::dict aggregates_;
    py::list summary_;
};

}  // namespace

void run_threshold_test(const ThresholdTest& kind, py::handle self, py::handle log, py::handle pipeline) {
    ThresholdRun(kind, self, log, pipeline).run();
}

// Prepares the step's parameters and checks the thresholds when the step is created, so a bad
// interval shows up before a scan runs.
Impl threshold_step_init() {
    return steps::store_parameters([](Args& a) {
        // A reference, so the assignment below changes the argument itself: None or another empty
        // value becomes an empty dict.
        py::object& lookup = a.named("threshold_lookup");
        if (!truthy(lookup)) lookup = py::dict();
        check_thresholds(a.named("threshold_interval"), lookup);
    });
}

// ---------------------------------------------------------------------------------------------
// Column drift
// ---------------------------------------------------------------------------------------------

namespace {

// The kind of a column whose values the native statistics read as 64-bit floats, missing values as
// NaN: 'b' for flags, 'n' for integers and floats up to 64 bits, NumPy's or the frame library's
// nullable and Arrow-backed ones; 0 otherwise (objects, wider floats: the dataset computes those
// statistics itself).
char native_kind(py::handle column) {
    // A column without a dtype yields None, matches neither branch below and ends as 0.
    py::object dtype = py::getattr(column, "dtype", none());
    char kind = 0;
    if (py::isinstance(dtype, cached_attr("numpy", "dtype"))) {
        py::dtype dt = py::reinterpret_borrow<py::dtype>(dtype);
        kind = dt.kind();
        if (kind == 'f' && dt.itemsize() > 8) return 0;
    } else if (marks_missing_with_na(dtype)) {
        // The extension type may have no kind, or one that is not a single character; both lead to
        // 0.
        const std::string k = py::str(py::getattr(dtype, "kind", py::str("")));
        kind = k.size() == 1 ? k[0] : 0;
    }
    // Flags and numbers get different letters so that a boolean column paired with an integer one
    // fails the equality test in scott_breakpoints.
    if (kind == 'b') return 'b';
    if (kind == 'i' || kind == 'u' || kind == 'f') return 'n';
    return 0;
}

double as_double(py::handle value) { return py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>(); }

// A statistic a dataset gives: a number, or NaN for its missing marker (the extension types' NA).
double statistic(py::handle value) { return is_missing_object(value.ptr()) ? std::nan("") : as_double(value); }

}  // namespace

// Finds the minimum, maximum and pooled deviation of both columns together, then cuts that range
// into bins of Scott's width. Most of the code chooses where those three numbers come from: the
// values themselves for times, native columns and differently named targets, or else the datasets'
// statistics, with the values as a fallback.
py::object scott_breakpoints(py::handle log, py::handle base, py::handle comparison, py::handle name, py::handle s1,
                             py::handle s2, bool target) {
    const double num_samples =
        as_double(py::object(base.attr("number_of_samples")) + py::object(comparison.attr("number_of_samples")));
    py::object frames = import_from("kirv.datasets.pandas.base_pandas_dataset", "BasePandasDatasetMixin");
    // Dates and durations count in seconds: their edges come from those numbers, not from the
    // datasets' statistics of the dates themselves.
    py::object v1 = times_as_seconds(s1), v2 = times_as_seconds(s2);
    // times_as_seconds is taken to hand back the same object for a column it does not convert, so
    // a changed identity on either side marks the pair as times.
    const bool times = !v1.is(s1) || !v2.is(s2);
    // Joined, two boolean columns stay boolean and two numeric ones numeric; other pairs change type.
    const char kind = native_kind(s1);
    // A comparison dataset may hold its target under a name of its own: it has no column `name`.
    const bool one_name = !target || compare(base.attr("target_name"), comparison.attr("target_name"), Py_EQ);
    // The direct path needs two data-frame datasets, two columns of the same native kind and one
    // shared name; a single miss sends the pair to a later branch.
    const bool native = py::isinstance(base, frames) && py::isinstance(comparison, frames) && kind != 0 &&
                        kind == native_kind(s2) && one_name;
    double amin, amax, std;
    // For example, std = 1.5 with an exponent of 4 stands for 24. The two must be passed on
    // together; a deviation read from the dataset keeps the exponent 0.
    int std_exponent = 0;  // the deviation is std * 2^std_exponent
    // The minimum, maximum and pooled deviation of the finite values, from the values themselves
    // (the deviation scaled as the moments hold it, so that a subnormal one keeps its digits).
    auto finite_statistics = [&](const F64& a, const F64& b) {
        core::Moments m;
        {
            // The sums run without the interpreter lock, so nothing in this block may touch Python
            // objects; it reads plain buffers that a and b keep alive.
            py::gil_scoped_release unlocked;
            m = core::pooled_moments(a.data(), static_cast<std::size_t>(a.size()), b.data(),
                                     static_cast<std::size_t>(b.size()));
        }
        const double nan = std::nan("");
        // With no finite value the limits become NaN, which leads to the single-bin case at the
        // end.
        amin = m.count ? m.min : nan;
        amax = m.count ? m.max : nan;
        std = m.scaled_population_std();
        std_exponent = m.exponent;
    };
    if (times) {
        finite_statistics(as_f64(v1), as_f64(v2));
    } else if (native) {
        // The values behind the data-frame datasets' minimum, maximum and pooled deviation, the
        // deviation's sums rounded once, so that the rows' order does not show in the edges.
        finite_statistics(as_f64(s1), as_f64(s2));
    } else if (!one_name) {
        // No dataset statistic names both targets: the statistics of their values.
        finite_statistics(as_f64(s1), as_f64(s2));
    } else {
        // fmax and fmin pass over a NaN when the other argument is a number, so a dataset whose
        // statistic is missing does not hide the other's: NaN and 3 give 3.
        amax = std::fmax(statistic(base.attr("feature_max")(name)), statistic(comparison.attr("feature_max")(name)));
        amin = std::fmin(statistic(base.attr("feature_min")(name)), statistic(comparison.attr("feature_min")(name)));
        // Going through a pandas Series lets nullable columns turn their missing marker into NaN,
        // which a plain conversion to floats may refuse.
        auto floats = [](py::handle s) {
            return as_f64(cached_attr("pandas", "Series")(s).attr("to_numpy")(
                py::arg("dtype") = "float64", py::arg("na_value") = cached_attr("numpy", "nan")));
        };
        if (std::isinf(amin) || std::isinf(amax)) {
            // The datasets' statistics take the infinite values in; the edges span the finite ones.
            finite_statistics(floats(s1), floats(s2));
        } else {
            std = statistic(base.attr("feature_combined_std")(comparison, name));
            // A deviation the dataset could not hold (its squares overflowed, or vanished for tiny
            // values): the finite values themselves give it.
            if (amax > amin && !(std > 0 && std < std::numeric_limits<double>::infinity()))
                finite_statistics(floats(s1), floats(s2));
        }
    }
    std::vector<double> edges = core::scott_edges(amin, amax, std, num_samples, std_exponent);
    if (edges.empty()) {
        // Finite values that spread but whose spread a double cannot hold (or cut into bins).
        if (amax > amin)
            raise(PyExc_ValueError, "The values of " + text(py::repr(name)) + " (from " + text(py::repr(py::float_(amin))) +
                                        " to " + text(py::repr(py::float_(amax))) +
                                        ") cannot be cut into bins of Scott's width");
        // One finite value throughout, or none: nothing can drift among them, and one bin says so.
        log.attr("warning")(py::str("No spread in ") + py::str(name) + py::str(": its values take a single bin"));
        // Both edges coincide: a column of 5s gives {5, 5}, and one without finite values gives
        // {0, 0}.
        edges = {std::isnan(amin) ? 0.0 : amin, std::isnan(amax) ? 0.0 : amax};
    }
    py::array_t<double> out(static_cast<py::ssize_t>(edges.size()));
    std::copy(edges.begin(), edges.end(), out.mutable_data());
    return std::move(out);
}

// Runs the measures that suit the column's type and returns their values by name, in the order
// given. Binned measures share one histogram calculation, while the others receive the two samples
// directly.
py::dict measure_column(py::handle s1, py::handle s2, py::handle is_categorical, py::handle breakpoints,
                        py::handle measures, py::handle kwargs, const std::function<void()>& before_each) {
    py::dict out;
    py::tuple samples = py::make_tuple(s1, s2);
    py::dict call_kw;
    bool keywords_ready = false;
    py::object shares_of, shares_first, shares_second;  // one binning, and the calculator that made it
    py::object copy = cached_attr("copy", "copy");
    const bool categorical = truthy(is_categorical);
    for (auto measure : measures) {
        // Skipped before before_each is called, so that hook runs just for measures that are
        // really computed.
        if (!drift_measures::applies_to(measure, categorical)) continue;
        if (before_each) before_each();
        // The keywords are merged once, at the first measure that applies, so a clash is reported
        // under that measure's name. If no measure applies, a clash raises nothing.
        if (!keywords_ready) {
            call_kw["is_categorical"] = is_categorical;
            call_kw["breakpoints"] = breakpoints;
            merge_keywords(call_kw, kwargs, text(py::getattr(measure, "__name__", py::str("measure"))));
            keywords_ready = true;
        }
        py::object result;
        py::object binned = drift_measures::binned_measure(measure);
        if (binned) {
            // What the binning wrapper does, with the shares made once for every binned measure.
            py::object calculator =
                require("kirv.drift_measures").attr("get_histogram_calculator")(py::type::handle_of(s1));
            // The shares are made again only when the calculator differs from the last one used.
            // It is chosen by the type of s1, which stays the same throughout the loop.
            if (!shares_of || !shares_of.is(calculator)) {
                auto shares = unpack2(call(calculator, samples, call_kw));
                shares_first = shares.first;
                shares_second = shares.second;
                shares_of = calculator;
            }
            // Each measure gets its own copies, so one that alters its input in place does not
            // spoil the shares for the next.
            result = call(binned, py::make_tuple(copy(shares_first), copy(shares_second)), call_kw);
        } else {
            result = call(measure, samples, call_kw);
        }
        // A measure must return a pair of name and value. If two return the same name, the later
        // value replaces the earlier one.
        auto [name, value] = unpack2(result);
        out[name] = value;
    }
    return out;
}

}  // namespace kirv::scans
