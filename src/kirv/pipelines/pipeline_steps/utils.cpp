// Recording what a root-cause step's segment tree found: one segment per reported segment, one issue
// per segment that crosses the threshold, both counted in the step's issue aggregate. A segment's
// mask is the tree's own: a NumPy boolean array over the rows the tree was grown on (or none for
// the trees over datasets, whose segments are their conditions).
#include "interp/interp.hpp"
#include "kirv/algorithms/tree_common.hpp"

#include <cmath>

namespace kirv::pipeline_steps_utils {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

const char* kModule = "kirv.pipelines.pipeline_steps.utils";

const char* kDoc =
    " Helper function to update segments and issues for RCA pipeline steps.\n"
    "\n"
    "    :param segment_masks: the labels of the segments to record, in order (each mapped to its summary).\n"
    "    :param segment_business_rules: the rule of each label, the key under which the tree reported it.\n"
    "    :param all_segments: the summary of every segment of the tree, by rule.\n"
    "    :param critical_segments: the segments that cross the threshold, by rule.\n"
    "    :param pipeline: the pipeline that receives the segments and issues.\n"
    "    :param issue_name: the name of every issue made.\n"
    "    :param athreshold_interval: the (lower, upper) threshold pair recorded on every issue.\n"
    "    :param metric: the metric whose score the segments carry, if any.\n"
    "    :param measure: the measure whose score the segments carry, if any.\n"
    "    :param issue_aggregate: the aggregate that counts tested and found issues, if any (a segment\n"
    "        without a score, NaN, is not counted as tested).\n"
    "    ";

// Holds the two builder classes that init looks up once. update_segments calls them to make its
// builders, so init has to fill both before the function can run.
struct State {
    py::object segment_builder, issue_builder;
};

// Made on first use and never deleted: the references inside are not released by a static
// destructor, which could run after the interpreter has shut down.
State& st() {
    static State* s = new State;
    return *s;
}

py::object none() { return py::none(); }

// None is tested first, so the NaN test is asked only about a real value.
bool no_score(py::handle score) { return score.is_none() || algorithms::common::is_nan_number(score); }

// ---------------------------------------------------------------------------------------------
// Recording
// ---------------------------------------------------------------------------------------------

py::object update_segments(Args& a) {
    // Walks the labels in order, adds a segment for each and then at most one issue. Nothing is
    // undone on an error: if a later label fails, the segments and issues added before it stay in
    // the pipeline.
    const State& S = st();
    py::object masks = a.named("segment_masks"), rules = a.named("segment_business_rules");
    py::object all_segments = a.named("all_segments"), critical = a.named("critical_segments");
    py::object pipeline = a.named("pipeline"), issue_name = a.named("issue_name"), interval = a.named("athreshold_interval");
    py::object feature = a.named("feature"), metric = a.named("metric"), measure = a.named("measure");
    py::object aggregate = a.named("issue_aggregate");
    // One pair of builders serves the whole call, which is why each is reset before it is filled
    // again. Without the reset, a value set for one segment, such as its tag, could carry over to
    // the next.
    py::object sb = S.segment_builder(), ib = S.issue_builder();
    // The tag is the name of the scored function. The metric wins when both are given, and with
    // neither the segments get no tag.
    py::object tag = !metric.is_none() ? py::object(metric.attr("__name__"))
                     : !measure.is_none() ? py::object(measure.attr("__name__"))
                                          : none();
    // Iterating yields the labels alone. The summaries stored as values in masks are not read:
    // each summary is found through its rule, so a label needs an entry in rules and that rule one
    // in all_segments.
    for (auto label : masks) {
        py::object rule = rules[label];
        py::object summary = all_segments[rule];
        py::object mask = summary.attr("business_rule_or_mask");
        sb.attr("reset")();
        sb.attr("add_name")(label);
        sb.attr("add_business_rule")(rule);
        sb.attr("add_mask")(mask);
        sb.attr("add_raw_business_rule")(summary.attr("raw_business_rule"));
        sb.attr("add_parent_business_rule")(summary.attr("parent_business_rule"));
        sb.attr("add_number_of_samples")(summary.attr("number_of_samples"));
        sb.attr("add_total_number_of_samples")(summary.attr("total_number_of_samples"));
        if (!tag.is_none()) {
            // A new set for each segment, so no two segments share one that a later change could
            // alter for both.
            py::set tags;
            tags.add(tag);
            sb.attr("add_tag")(tags);
        }
        // The issue below has to refer to the label the pipeline returns, not to the label from
        // masks.
        py::object new_label = pipeline.attr("add_segment")(sb.attr("build")());
        // The threshold is not compared here: a segment is critical when its rule is a key of
        // critical_segments, so the caller decides what becomes an issue.
        if (contains(critical, rule)) {
            ib.attr("reset")();
            ib.attr("add_issue_name")(issue_name);
            ib.attr("add_segment")(new_label);
            ib.attr("add_threshold")(interval);
            // With both a metric and a measure, the one score of the summary is recorded under
            // each.
            if (!metric.is_none()) ib.attr("add_metric")(metric, summary.attr("score"));
            if (!measure.is_none()) ib.attr("add_measure")(measure, summary.attr("score"));
            if (!feature.is_none()) ib.attr("add_feature_name")(feature);
            py::object issue = ib.attr("build")();
            pipeline.attr("add_issue")(issue);
            // A segment reaches the aggregate through one call at most. With five segments, two
            // critical and one of the others NaN, add_issue_found runs twice and add_issue_tested
            // twice.
            if (!aggregate.is_none()) aggregate.attr("add_issue_found")(issue);
        } else if (!aggregate.is_none() && !no_score(summary.attr("score"))) {
            // A segment without a score (NaN) could not be tested: not counted as tested.
            aggregate.attr("add_issue_tested")();
        }
    }
    return none();
}

void init(py::module_& m) {
    // Publishes the names the Python module exposes, then stores the builder classes before
    // update_segments is defined.
    State& S = st();
    for (const char* name : {"Callable", "Dict", "Optional", "Tuple"}) m.attr(name) = typing_attr(name);
    py::module_ types = require("kirv.algorithms.segment_types");
    m.attr("SegmentSummary") = types.attr("SegmentSummary");
    m.attr("SegmentSummaryDict") = types.attr("SegmentSummaryDict");
    m.attr("Pipeline") = import_from("kirv.pipeline", "Pipeline");
    py::module_ output = require("kirv.pipeline_output");
    for (const char* name : {"IssueAggregate", "IssueBuilder", "SegmentBuilder"}) m.attr(name) = output.attr(name);
    S.segment_builder = output.attr("SegmentBuilder");
    S.issue_builder = output.attr("IssueBuilder");

    py::object Dict = typing_attr("Dict"), Optional = typing_attr("Optional"), Tuple = typing_attr("Tuple");
    py::object int_t = builtin("int"), str_t = builtin("str"), float_t = builtin("float");
    py::object callable = typing_attr("Callable");
    // These names have to match the strings update_segments passes to a.named. The first seven
    // parameters are required and the last four default to None, which the function reads as not
    // given.
    def(m, "update_segments",
        {p("segment_masks").ann(Dict[py::make_tuple(int_t, types.attr("SegmentSummary"))]),
         p("segment_business_rules").ann(Dict[py::make_tuple(int_t, str_t)]),
         p("all_segments").ann(types.attr("SegmentSummaryDict")),
         p("critical_segments").ann(types.attr("SegmentSummaryDict")), p("pipeline").ann(m.attr("Pipeline")),
         p("issue_name").ann(str_t), p("athreshold_interval").ann(Tuple[py::make_tuple(float_t, float_t)]),
         p("feature").def(none()).ann(Optional[str_t]), p("metric").def(none()).ann(Optional[callable]),
         p("measure").def(none()).ann(Optional[callable]),
         p("issue_aggregate").def(none()).ann(Optional[output.attr("IssueAggregate")])},
        update_segments, kDoc);
}

}  // namespace

// grow_and_record imports update_segments from this dotted name, so the two have to change
// together.
KIRV_MODULE("kirv.pipelines.pipeline_steps.utils", init);

}  // namespace kirv::pipeline_steps_utils
