/*
 * Searches for the segments behind a threshold breach and records them in a pipeline, and sets up
 * the drift steps and pipelines that ask for such searches. search_side makes a tree for one side
 * of the threshold, fetches the aggregate and passes both to grow_and_record, which grows the
 * tree, numbers its rules and hands the result to the Python function update_segments. The
 * numbering and the dict of aggregates belong to the caller and are updated in place, so labels
 * and counts carry over from one search to the next. On the set-up side, init_drift_pipeline
 * builds one step from its arguments and then initialises the pipeline around it.
 */
#include "kirv/pipelines/rca_steps.hpp"

#include <cmath>
#include <limits>

#include "interp/counts.hpp"
#include "interp/frame_util.hpp"
#include "kirv/algorithms/tree_common.hpp"
#include "kirv/pipeline.hpp"
#include "kirv/pipelines/threshold_scans.hpp"

namespace kirv::rca {

using namespace kirv::interp;

namespace {

py::object none() { return py::none(); }

// The number is the side's position in a (lower, upper) interval, which threshold_of uses as an
// index. The flag says whether high scores are searched for, the longer text goes into the
// aggregate's key and the short word into log messages.
const Side kBelow{false, "below_threshold", 0, "below"};
const Side kAbove{true, "above_threshold", 1, "above"};

// The keywords `Pipeline.__init__` takes besides the steps, the store and the parent pipeline.
const char* const kPipelineKeywords[] = {"name", "inherit_store", "record_to_db", "issue_storage_limit"};

}  // namespace

// The lower side comes first when both are tested. The result is empty when tested_sides leaves
// neither.
std::vector<Side> sides_of(py::handle step, py::handle callable, bool drift) {
    const scans::TestedSides tested =
        scans::tested_sides(step.attr("ignore_lower"), step.attr("ignore_upper"), callable, drift);
    std::vector<Side> out;
    if (tested.lower) out.push_back(kBelow);
    if (tested.upper) out.push_back(kAbove);
    return out;
}

// Gives the ends between which a value can lie, which search_side uses to skip a search that
// cannot find anything. Metrics are matched by identity, so another function that merely has the
// name of a built-in one is not taken for it. A difference of two shares can be negative, for
// example 0.2 - 0.9 = -0.7, hence the range from -1 to 1.
drift_measures::ValueRange value_range(py::handle callable, bool is_metric, bool difference) {
    const double inf = std::numeric_limits<double>::infinity();
    if (!is_metric) return drift_measures::value_range(callable);
    // The built-in metrics that are shares of rows; individual fairness is not (its predictions may
    // be any numbers).
    for (const char* name : {"accuracy", "true_pos_rate", "true_neg_rate", "demographic_parity", "equal_odds_tpr",
                             "equal_odds_tnr", "equal_opportunity"})
        if (import_from("kirv.metrics", name).is(callable)) return difference ? drift_measures::ValueRange{-1.0, 1.0}
                                                                             : drift_measures::ValueRange{0.0, 1.0};
    // Nothing is known about another metric, and with infinite ends no finite threshold counts as
    // out of reach.
    return {-inf, inf};
}

// An entry under this name in the step's lookup wins over the step's own interval. A missing
// lookup or a missing entry falls back to that interval, which is checked without a name.
py::object interval_of(py::handle step, py::handle name) {
    py::object lookup = step.attr("threshold_lookup");
    if (!lookup.is_none() && contains(lookup, name)) return scans::checked_interval(name, lookup[name]);
    return scans::checked_interval(py::handle(), step.attr("threshold_interval"));
}

// Works on whatever supports sequence indexing, a tuple or a list alike.
py::object threshold_of(py::handle interval, const Side& side) {
    PyObject* r = PySequence_GetItem(interval.ptr(), side.index);
    // A null result means a Python exception is already set, and it is passed on. Otherwise the
    // call returned a new reference, which is taken over without another increment.
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Two percent of the rows, rounded up: 1010 rows give 20.2 and so 21. The result is a NumPy float,
// not an int.
py::object default_min_segment_size(py::handle rows) {
    py::object np = mod("numpy");
    return np.attr("ceil")(np.attr("float64")(rows) * py::float_(0.02));
}

// The row count comes as a function so that it is worked out only when the step has no size. Only
// None counts as no size: a given 0 is kept.
py::object min_samples_of(py::handle step, const std::function<py::object()>& rows) {
    py::object given = step.attr("group_threshold");
    // A step made without a size searches as its pipeline would have it search.
    return given.is_none() ? default_min_segment_size(rows()) : given;
}

// Missing datasets are reported before the ignored sides. The message takes the class name from
// the object, so a subclass is named as itself, and the text in needs has to start with a space
// because it is appended directly.
void check_step(py::handle self, bool datasets_missing, const char* needs, py::handle ignore_upper,
                py::handle ignore_lower) {
    if (datasets_missing)
        raise(PyExc_ValueError, "A " + py::str(py::type::of(self).attr("__name__")).cast<std::string>() + needs);
    checks::refuse_both_ignored(ignore_lower, ignore_upper, "Both thresholds cannot be ignored.");
}

// A depth can arrive twice, as the named max_tree_depth and as max_depth among the further
// keywords, so both are checked.
void check_tree_settings(py::handle self, py::handle max_tree_depth, py::handle further, bool bins_required) {
    const std::string who = py::str(py::type::of(self).attr("__name__")).cast<std::string>();
    check_depth_limit(max_tree_depth, "max_tree_depth", who.c_str());
    // Both a null handle and None mean that there are no further keywords.
    if (!further || further.is_none()) return;
    // The cast does not check the type, so further has to be a dict by this point.
    py::dict given = py::reinterpret_borrow<py::dict>(further);
    if (given.contains("max_depth")) check_depth_limit(given["max_depth"], "max_depth", who.c_str());
    if (given.contains("number_of_bins")) check_bin_count(given["number_of_bins"], !bins_required, bins_required);
}

namespace {

// Applies the same test update_segments uses before it counts a segment as tested, which keeps the
// warnings here in line with the counts there.
bool no_score(py::handle score) { return score.is_none() || algorithms::common::is_nan_number(score); }

// "The metric 'accuracy'", "The measure 'psi' of 'income'".
std::string named(py::handle metric, py::handle measure, py::handle feature) {
    // At least one of the two has to be given: without a metric the measure's name is read
    // unchecked, and None has no such attribute.
    std::string what = !metric.is_none() ? "The metric " + py::repr(metric.attr("__name__")).cast<std::string>()
                                         : "The measure " + py::repr(measure.attr("__name__")).cast<std::string>();
    if (!feature.is_none()) what += " of " + py::repr(feature).cast<std::string>();
    return what;
}

}  // namespace

// Grows one tree and records what it found. The order matters: the segments are read after growth,
// an unscored root may then be added to the critical ones, and only after that does
// update_segments see them.
void grow_and_record(Numbering& numbering, py::handle tree, py::handle log, py::handle pipeline,
                     py::handle issue_name, py::handle interval, py::handle aggregate, py::handle feature,
                     py::handle metric, py::handle measure, bool reports_untestable, const std::function<void()>& grow) {
    // An empty function means the tree grows itself. search_side passes an empty one for a side
    // that cannot be crossed, whatever its caller supplied.
    if (grow) grow();
    else tree.attr("build_decision_tree")();
    py::dict critical = tree.attr("get_segments")();
    // Segments under the minimum size are asked for as well, since search_side may set that
    // minimum to infinity, a size no segment can reach.
    py::object all = tree.attr("get_all_segments")(py::arg("include_segments_below_min") = true);
    // The segment of all rows without a score: the search could test nothing.
    py::list nodes = tree.attr("nodes");
    // Needed again at the very end: update_segments does not count an unscored root as tested, so
    // a root that is not reported as an issue is counted there by hand, once.
    bool root_untestable = false;
    std::size_t unscored = 0;
    // The first node is taken as the root. Without nodes there is nothing to warn about, and both
    // values keep their defaults.
    if (!nodes.empty()) {
        py::object root = nodes[0];
        root_untestable = no_score(root.attr("score"));
        for (auto item : py::reinterpret_borrow<py::dict>(all))
            if (no_score(item.second.attr("score"))) ++unscored;
        if (root_untestable) {
            // The root has its own message, so it is taken out of the count. With the root and two
            // other segments unscored, 3 becomes 2 and the later warning speaks of 2 segments.
            --unscored;
            std::string what = named(metric, measure, feature) + " has no value (NaN) over all rows: it cannot be tested against " +
                               py::str(interval).cast<std::string>();
            // The root is recognised by having no parent rule. Placing it among the critical
            // segments makes update_segments create an issue for it and count it as found,
            // although its score crosses nothing.
            if (reports_untestable) {
                // Reported under the root's rule, as the tree lists it.
                for (auto item : py::reinterpret_borrow<py::dict>(all))
                    if (item.second.attr("parent_business_rule").is_none()) critical[item.first] = item.second;
                log.attr("warning")(what + " and is reported as an issue");
            }
        }
    }
    if (unscored > 0)
        log.attr("warning")(named(metric, measure, feature) + " has no value (NaN) in " + std::to_string(unscored) +
                            (unscored == 1 ? " segment" : " segments") +
                            " of the search: they cannot be tested and are not counted as tested");
    // Turns rules into numeric labels. A rule that the numbering already knows keeps its number,
    // so the same segment found on the other side or in a later tree gets the same label.
    py::dict masks, rules;
    for (auto rule : all) {
        // This lookup returns null both for a missing key and for a failure, such as an error
        // while hashing or comparing, so the error state has to be checked as well.
        PyObject* known = PyDict_GetItemWithError(numbering.numbers.ptr(), rule.ptr());
        if (!known && PyErr_Occurred()) throw py::error_already_set();
        py::object number;
        if (known) {
            // The dict lookup gives a borrowed reference, so a reference of our own is taken.
            number = py::reinterpret_borrow<py::object>(known);
        } else {
            // With next at 4 and one rule already known as 0, a tree that lists that rule and two
            // new ones gives the labels 0, 4 and 5, and leaves next at 6.
            number = py::int_(numbering.next++);
            numbering.numbers[rule] = number;
        }
        masks[number] = all[rule];
        rules[number] = rule;
    }
    py::dict kw;
    kw["segment_masks"] = masks;
    kw["segment_business_rules"] = rules;
    kw["all_segments"] = all;
    kw["critical_segments"] = critical;
    kw["pipeline"] = pipeline;
    kw["issue_name"] = issue_name;
    kw["athreshold_interval"] = interval;
    // Left out when None, so that the defaults of update_segments apply. The aggregate is passed
    // in either case.
    if (!feature.is_none()) kw["feature"] = feature;
    if (!metric.is_none()) kw["metric"] = metric;
    if (!measure.is_none()) kw["measure"] = measure;
    kw["issue_aggregate"] = aggregate;
    import_from("kirv.pipelines.pipeline_steps.utils", "update_segments")(**kw);
    // As the threshold scans count an untestable value on the side that does not report it.
    if (root_untestable && !reports_untestable && !aggregate.is_none()) aggregate.attr("add_issue_tested")();
}

// Searches one side and returns the aggregate that counted it. The argument last decides whether
// an unscored root is reported as an issue here, so a caller that searches both sides should set
// it for one of them alone, or the same root is reported twice.
py::object search_side(Numbering& numbering, py::dict& aggregates, py::handle log, py::handle pipeline, const Side& side,
                       py::handle threshold, py::handle interval, py::handle issue_name, py::handle callable,
                       bool is_metric, py::handle feature, const std::function<py::object()>& make,
                       const drift_measures::ValueRange& range, bool last, const std::function<void()>& grow) {
    // Going through Python's float accepts ints and NumPy scalars too. With values from 0 to 1, an
    // upper threshold of 1.0 is out of reach because no value exceeds it, while 0.95 is searched.
    // A NaN threshold fails both comparisons and is searched.
    const double t = py::float_(py::reinterpret_borrow<py::object>(threshold)).cast<double>();
    // A segment lies beyond the threshold strictly: at or past the end of the range nothing can.
    const bool unreachable = side.maximize ? t >= range.upper : t <= range.lower;
    py::object tree = make();
    // Even a side that cannot be crossed gets its tree and its aggregate, so a scored root is
    // still recorded and counted as tested.
    if (unreachable) {
        log.attr("info")(py::str("No value of ") + py::str(callable.attr("__name__")) + py::str(" lies ") +
                         py::str(side.word) + py::str(" the threshold ") + py::str(threshold) +
                         py::str(": only the segment of all rows is scored"));
        // A tree whose smallest segment is larger than the data stops at its root.
        tree.attr("min_samples") = py::float_(std::numeric_limits<double>::infinity());
    } else {
        log.attr("info")(py::str("Searching for segments ") + py::str(side.word) + py::str(" the threshold ") +
                         py::str(threshold));
    }
    // Fetched before the tree grows, so the aggregate is already registered with the pipeline if
    // growth fails.
    py::object aggregate = aggregate_of(aggregates, pipeline, callable, is_metric ? "metric" : "measure", side,
                                        issue_name, interval);
    grow_and_record(numbering, tree, log, pipeline, issue_name, interval, aggregate, feature,
                    is_metric ? callable : none(), is_metric ? none() : callable, last, unreachable ? nullptr : grow);
    return aggregate;
}

// Returns the aggregate for a callable's name and side, making it on first use. Searches over
// several features with the same measure therefore add to one aggregate, for instance the one
// under ("psi", "above_threshold"). Issue name and interval matter only on the first call: later
// ones get the existing aggregate unchanged.
py::object aggregate_of(py::dict& aggregates, py::handle pipeline, py::handle callable, const char* keyword,
                        const Side& side, py::handle issue_name, py::handle interval) {
    py::tuple key = py::make_tuple(callable.attr("__name__"), side.suffix);
    if (aggregates.contains(key)) return aggregates[key];
    py::dict kw;
    kw["name"] = issue_name;
    kw[keyword] = callable;
    py::object aggregate = import_from("kirv.pipeline_output", "IssueAggregate")(**kw);
    aggregate.attr("threshold") = interval;
    // Added to the pipeline here and nowhere else in these functions, so the lookup above also
    // prevents a second registration.
    pipeline.attr("add_aggregate_issue")(aggregate);
    aggregates[key] = aggregate;
    return aggregate;
}

// Compares with Python's own equality, whose result may be any object, so it is reduced to a truth
// value. A failing comparison is passed on as the exception it set.
bool is_pandas(py::handle dataset) {
    py::object pandas = import_from("kirv.datasets", "DataBackend").attr("PANDAS");
    PyObject* r = PyObject_RichCompare(py::object(dataset.attr("data_backend")).ptr(), pandas.ptr(), Py_EQ);
    if (!r) throw py::error_already_set();
    return truthy(py::reinterpret_steal<py::object>(r));
}

// For a plain two-dimensional array, names has to hold one name per column, or pandas raises an
// error.
py::object frame_of(py::handle features, py::handle names) {
    return cached_attr("pandas", "DataFrame")(features, py::arg("columns") = names);
}

// The conversion drops a Series' index, so values are placed by position. Otherwise pandas would
// align by index: a Series indexed 5 and 6 put into a frame indexed 0 and 1 would give only
// missing values.
void set_column(py::handle frame, py::handle name, py::handle values) {
    set_frame_item(frame, name, cached_attr("numpy", "asarray")(values));
}

// The combination of store and parent is checked before anything is made. A given store is used as
// it is; otherwise a new one is created, linked to the parent's store if there is a parent.
py::object store_for(py::handle store, py::handle parent) {
    kirv::pipeline::check_store_and_parent(store, parent, "pipeline");
    if (truthy(store)) return py::reinterpret_borrow<py::object>(store);
    py::object Store = import_from("kirv.store", "Store");
    if (!parent.is_none()) return Store(py::arg("parent_store") = parent.attr("store"));
    return Store();
}

// Divides the extra keywords by name without changing the input: {"name": "x", "max_tree_depth":
// 3} gives name to the first dict and max_tree_depth to the second. A keyword missing from
// kPipelineKeywords ends up with the step, so a new pipeline keyword has to be listed there.
std::pair<py::dict, py::dict> split_keywords(py::handle kwargs) {
    py::dict own, rest;
    for (auto item : py::reinterpret_borrow<py::dict>(kwargs)) {
        bool base = false;
        for (const char* k : kPipelineKeywords) base = base || py::str(item.first).equal(py::str(k));
        (base ? own : rest)[item.first] = item.second;
    }
    return {own, rest};
}

// Passing the dict by value copies the reference, not its contents, so keywords merged in here
// also appear in the caller's dict.
py::object call_with(py::handle cls, py::dict named, py::handle further, const std::string& who) {
    scans::merge_keywords(named, further, who);
    return py::reinterpret_borrow<py::object>(cls)(**named);
}

// ---------------------------------------------------------------------------------------------
// Drift and concept-drift steps and pipelines
// ---------------------------------------------------------------------------------------------

std::vector<Param> drift_step_params(py::handle dataset_type, py::handle measures_type, bool features) {
    // The names declared here are the ones init_drift_step reads, so a rename has to be made in
    // both. A min_segment_size left at None is settled later by min_samples_of.
    py::object float_t = builtin("float"), int_t = builtin("int"), bool_t = builtin("bool"), str_t = builtin("str");
    py::object Dict = typing_attr("Dict");
    py::object interval = typing_attr("Tuple")[py::make_tuple(float_t, float_t)];
    py::object dataset = py::reinterpret_borrow<py::object>(dataset_type);
    std::vector<Param> out = {p("self"),
                              p("base_dataset").ann(dataset),
                              p("comparison_dataset").ann(dataset),
                              p("min_segment_size").def(none()).ann(int_t),
                              p("max_tree_depth", 5).ann(int_t),
                              p("threshold_lower", scans::kDriftInterval.lower).ann(float_t),
                              p("threshold_upper", scans::kDriftInterval.upper).ann(float_t),
                              p("threshold_lookup").def(none()).ann(Dict[py::make_tuple(str_t, interval)]),
                              p("ignore_upper", false),
                              p("ignore_lower", false),
                              p("encoders").def(none()).ann(Dict),
                              p("drift_measures_list").def(none()).ann(py::reinterpret_borrow<py::object>(measures_type))};
    // The flag has to match the one given to init_drift_step, which reads this parameter when its
    // own flag is set.
    if (features) out.push_back(p("features").def(none()).ann(typing_attr("List")[str_t]));
    out.push_back(p("find_most_granular", false).ann(bool_t));
    // Collects the remaining keywords, among them the max_depth and number_of_bins that
    // check_tree_settings looks at.
    out.push_back(p_kwargs());
    return out;
}

// All checks come before the first assignment, so a refused argument leaves the step without any
// of these attributes.
py::object init_drift_step(Args& a, bool features, bool bins_required) {
    py::object self = a[0], base = a.named("base_dataset");
    check_step(self, base.is_none() || a.named("comparison_dataset").is_none(),
               " object needs base and comparison dataset object to read data from.", a.named("ignore_upper"),
               a.named("ignore_lower"));
    check_tree_settings(self, a.named("max_tree_depth"), a.named("kwargs"), bins_required);
    scans::check_thresholds(py::make_tuple(a.named("threshold_lower"), a.named("threshold_upper")),
                            a.named("threshold_lookup"));
    self.attr("base_dataset") = base;
    self.attr("comparison_dataset") = a.named("comparison_dataset");
    // The lower threshold has to come first, because the index in Side picks the bound by
    // position.
    self.attr("threshold_interval") = py::make_tuple(a.named("threshold_lower"), a.named("threshold_upper"));
    // The size is stored under another name, the one min_samples_of reads. None is kept here and
    // replaced only when a search needs the number.
    self.attr("group_threshold") = a.named("min_segment_size");
    for (const char* name : {"max_tree_depth", "threshold_lookup", "ignore_lower", "ignore_upper", "encoders"})
        self.attr(name) = a.named(name);
    self.attr("measures_list") = a.named("drift_measures_list");
    self.attr("find_most_granular") = a.named("find_most_granular");
    self.attr("kwargs") = a.named("kwargs");
    if (features) {
        py::object given = a.named("features");
        // Only None selects all the feature names of the base dataset. An empty list is kept as
        // given.
        self.attr("features") = given.is_none() ? py::object(base.attr("feature_names")) : given;
    }
    return none();
}

// With own_sides the two ignore flags default to None instead of fixed values, so that an unset
// flag can be told from an explicit False.
std::vector<Param> drift_pipeline_params(py::handle pipeline_type, py::handle dataset_type, py::handle measures_type,
                                         bool features, bool own_sides) {
    py::object float_t = builtin("float"), bool_t = builtin("bool"), str_t = builtin("str"), int_t = builtin("int");
    py::object interval = typing_attr("Tuple")[py::make_tuple(float_t, float_t)];
    py::object dataset = py::reinterpret_borrow<py::object>(dataset_type);
    std::vector<Param> out = {p("self"),
                              p("pipeline").def(none()).ann(py::reinterpret_borrow<py::object>(pipeline_type)),
                              p("store").def(none()),
                              p("base_dataset").def(none()).ann(dataset),
                              p("comparison_dataset").def(none()).ann(dataset),
                              p("threshold_lower", scans::kDriftInterval.lower).ann(float_t),
                              p("threshold_upper", scans::kDriftInterval.upper).ann(float_t),
                              own_sides ? p("ignore_lower_threshold").def(none()).ann(typing_attr("Optional")[bool_t])
                                        : p("ignore_lower_threshold", scans::kDriftInterval.ignore_lower).ann(bool_t),
                              own_sides ? p("ignore_upper_threshold").def(none()).ann(typing_attr("Optional")[bool_t])
                                        : p("ignore_upper_threshold", scans::kDriftInterval.ignore_upper).ann(bool_t),
                              p("threshold_lookup").def(none()).ann(typing_attr("Dict")[py::make_tuple(str_t, interval)]),
                              p("min_segment_size").def(none()).ann(int_t),
                              p("drift_measures").def(none()).ann(py::reinterpret_borrow<py::object>(measures_type))};
    if (features) out.push_back(p("features").def(none()).ann(typing_attr("List")[str_t]));
    out.push_back(p("encoders").def(none()).ann(typing_attr("Dict")));
    out.push_back(p("find_most_granular", false).ann(bool_t));
    out.push_back(p_kwargs());
    return out;
}

// Builds the single step first and the pipeline after it. The step's constructor thus runs before
// init_pipeline, and settings it refuses stop the set-up before the pipeline is initialised.
py::object init_drift_pipeline(Args& a, py::handle step_class, const std::string& step_name, bool features) {
    py::object self = a[0], base = a.named("base_dataset");
    py::object size = checked_segment_size(a.named("min_segment_size"), "min_segment_size", false);
    check_encoders(a.named("encoders"));
    // The default is taken from the rows of the base dataset alone; the size of the comparison
    // dataset plays no part.
    self.attr("min_segment_size") = size.is_none() ? default_min_segment_size(base.attr("number_of_samples")) : size;
    // The pipeline's own keywords go to `Pipeline`, the others to its step.
    auto [own, rest] = split_keywords(a.named("kwargs"));
    // Some arguments change name on the way: drift_measures becomes drift_measures_list, and the
    // ignore flags lose their _threshold ending. The keys have to match those in
    // drift_step_params, since an unknown one would be swallowed by the step's extra keywords
    // without an error.
    py::dict kw;
    kw["base_dataset"] = base;
    kw["comparison_dataset"] = a.named("comparison_dataset");
    kw["min_segment_size"] = self.attr("min_segment_size");
    for (const char* name : {"threshold_lower", "threshold_upper"}) kw[name] = a.named(name);
    kw["threshold_lookup"] = scans::drift_threshold_lookup(a.named("threshold_lookup"), a.named("drift_measures"));
    kw["ignore_upper"] = a.named("ignore_upper_threshold");
    kw["ignore_lower"] = a.named("ignore_lower_threshold");
    kw["encoders"] = a.named("encoders");
    kw["drift_measures_list"] = a.named("drift_measures");
    // Passed on only when the step declares it; otherwise it would land among the step's extra
    // keywords.
    if (features) kw["features"] = a.named("features");
    kw["find_most_granular"] = a.named("find_most_granular");
    py::list steps;
    steps.append(call_with(step_class, kw, rest, step_name + ".__init__"));
    kirv::pipeline::PipelineInit init;
    init.steps = steps;
    // The store is derived from the same parent that is handed over on the next line, so a new
    // store and the pipeline hang under one parent.
    init.store = store_for(a.named("store"), a.named("pipeline"));
    init.parent_pipeline = a.named("pipeline");
    kirv::pipeline::init_pipeline(self, init, own);
    return none();
}

}  // namespace kirv::rca
