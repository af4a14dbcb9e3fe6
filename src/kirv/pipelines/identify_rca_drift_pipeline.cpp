// The root-cause search for drift between a base and a comparison dataset: for every feature (or the
// target), drift measure and threshold side searched, a drift segment tree finds the segments in
// which the column's distribution moves past the threshold between the two datasets.
#include "interp/gil_pool.hpp"
#include "kirv/algorithms/frame_tree.hpp"
#include "kirv/algorithms/tree_common.hpp"
#include "kirv/pipeline.hpp"
#include "kirv/drift_measures.hpp"
#include "kirv/pipelines/rca_steps.hpp"
#include "kirv/pipelines/threshold_scans.hpp"

#include <algorithm>
#include <map>
#include <vector>

namespace kirv::drift_rca {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

const char* kModule = "kirv.pipelines.identify_rca_drift_pipeline";
PyObject* g_module = nullptr;

py::object none() { return py::none(); }
py::object module_attr(const char* name) { return py::handle(g_module).attr(name); }

// ---------------------------------------------------------------------------------------------
// Bin edges
// ---------------------------------------------------------------------------------------------

// The edges of the threshold drift scans, so that the segment of all rows measures what they measure.
py::object calculate_breakpoints(py::handle base, py::handle comparison, py::handle name) {
    auto column = [&](py::handle dataset) { return py::object(dataset.attr("get_segment_data")(py::arg("name") = name)); };
    return scans::scott_breakpoints(get_logger(kModule), base, comparison, name, column(base), column(comparison), false);
}

// ---------------------------------------------------------------------------------------------
// The steps
// ---------------------------------------------------------------------------------------------

// The frames and settings one `execute` call shares among its trees.
struct Search {
    // The trees read and sort the frames' columns once among them.
    kirv::algorithms::frame_tree::SharedFrames shared;
    py::object self, log, pipeline, base, comparison;
    bool pandas = false;
    py::object x, y, continuous, categorical, min_samples;
    rca::Numbering numbering;
    py::dict aggregates;
    const char* prefix;

    Search(py::handle step, py::handle log_, py::handle pipeline_, const char* prefix_)
        : self(py::reinterpret_borrow<py::object>(step)), log(py::reinterpret_borrow<py::object>(log_)),
          pipeline(py::reinterpret_borrow<py::object>(pipeline_)), prefix(prefix_) {
        base = self.attr("base_dataset");
        comparison = self.attr("comparison_dataset");
        pandas = rca::is_pandas(base);
        min_samples = rca::min_samples_of(self, [&] { return py::object(base.attr("number_of_samples")); });
        if (pandas) {
            x = rca::frame_of(base.attr("features"), base.attr("feature_names"));
            y = rca::frame_of(comparison.attr("features"), comparison.attr("feature_names"));
            continuous = base.attr("continuous_features");
            py::list both;
            py::object categorical_features = base.attr("categorical_features");
            for (auto name : base.attr("feature_names"))
                if (rca::contains(categorical_features, name)) both.append(name);
            categorical = both;
        }
    }

    // Trees of the built-in Kolmogorov-Smirnov measure grown ahead (see `grow_ahead`), by the position
    // of their feature in `features` and their side; `position`: the feature the step is at.
    struct Ahead {
        py::object tree, future;
    };
    std::map<std::pair<std::size_t, int>, Ahead> ahead;
    std::vector<Ahead*> waiting;  // made, not yet growing: handed to the threads in the step's order
    std::size_t growing = 0, most = 0;  // growing or grown, not yet taken up; the most at once
    py::object executor;
    std::size_t position = 0;

    // Hands trees to the threads while fewer than `most` are growing or grown and not taken up (a
    // grown tree holds its nodes' rows until the step records it).
    void grow_more() {
        while (growing < most && !waiting.empty()) {
            Ahead* next = waiting.front();
            waiting.erase(waiting.begin());
            next->future = executor.attr("submit")(next->tree.attr("build_decision_tree"));
            ++growing;
        }
    }

    // The trees' settings for the column `score` by `measure` on one side.
    py::dict config_of(py::handle score, py::handle measure, const rca::Side& side, py::handle threshold,
                       py::handle breakpoints, py::handle is_categorical) {
        py::dict config;
        config["score_feature"] = score;
        config["threshold"] = threshold;
        config["min_samples"] = min_samples;
        config["measure"] = measure;
        config["maximize"] = py::bool_(side.maximize);
        config["find_most_granular"] = self.attr("find_most_granular");
        config["breakpoints"] = breakpoints;
        config["is_categorical"] = is_categorical;
        config["max_tree_depth"] = self.attr("max_tree_depth");
        py::object encoders = self.attr("encoders");
        if (!encoders.is_none()) config["encoders"] = encoders;
        py::dict further = self.attr("kwargs");
        // The depth limit of every tree, unless the caller set the trees' own.
        if (!further.contains("max_depth")) config["max_depth"] = self.attr("max_tree_depth");
        if (pandas) {
            config["continuous"] = continuous;
            config["categorical"] = categorical;
            config["x"] = x;
            config["y"] = y;
        } else {
            config["base_dataset"] = base;
            config["comparison_dataset"] = comparison;
        }
        return config;
    }

    // One tree per side of the column `score` by `measure`, with its bin edges and kind.
    void column(py::handle score, py::handle measure, py::handle interval, const std::function<py::object()>& edges,
                py::handle is_categorical) {
        const std::vector<rca::Side> sides = rca::sides_of(self, measure, true);
        const drift_measures::ValueRange range = rca::value_range(measure, false, false);
        for (const rca::Side& side : sides) {
            py::object threshold = rca::threshold_of(interval, side);
            py::object breakpoints = edges();
            py::dict config = config_of(score, measure, side, threshold, breakpoints, is_categorical);
            py::dict further = self.attr("kwargs");
            // A tree grown ahead is taken as it is (the measure never sees the bin edges), with the
            // edges it would have been given.
            std::function<void()> grow;
            py::object held;
            auto found = ahead.find({position, side.index});
            if (found != ahead.end() && drift_measures::is_builtin_ks(measure)) {
                held = found->second.tree;
                py::object future = found->second.future;
                const bool submitted = !future.is_none();
                waiting.erase(std::remove(waiting.begin(), waiting.end(), &found->second), waiting.end());
                ahead.erase(found);
                if (submitted) {
                    --growing;
                    grow_more();
                    grow = [future] { future.attr("result")(); };
                } else {
                    held = py::object();  // not handed out yet: the step grows it itself
                }
            }
            py::object issue_name = py::str(std::string(prefix) + "_" + side.suffix);
            py::object aggregate = rca::search_side(
                numbering, aggregates, log, pipeline, side, threshold, interval, issue_name, measure, false, score, [&] {
                    if (held) {
                        py::object kwargs = held.attr("kwargs");
                        if (py::isinstance<py::dict>(kwargs)) kwargs["breakpoints"] = breakpoints;
                        return held;
                    }
                    return rca::call_with(
                        module_attr(pandas ? "KirvDriftDecisionTreePandas" : "KirvDriftDecisionTreeDataset"), config,
                        further, "KirvDriftDecisionTree");
                },
                range, &side == &sides.back(), grow);
            // The target's aggregate names it, whether or not an issue was found.
            if (std::string(prefix) == "target_drift_RCA") aggregate.attr("features").attr("add")(score);
        }
    }

    // The edges of a continuous column, computed once (by `compute` when given, else from the
    // column `name` of both datasets) and logged for each tree that uses them.
    std::function<py::object()> edges_of(py::handle name, bool categorical,
                                         std::function<py::object()> compute = nullptr) {
        auto kept = std::make_shared<py::object>();
        py::object n = py::reinterpret_borrow<py::object>(name);
        return [this, kept, n, categorical, compute]() -> py::object {
            if (categorical) return none();
            if (!*kept)
                *kept = compute ? compute()
                                : module_attr("calculate_breakpoints")(py::arg("base_dataset") = base,
                                                                       py::arg("comparison_dataset") = comparison,
                                                                       py::arg("name") = n);
            log.attr("info")(py::str("Calculated breakpoints for ") + py::str(n));
            return *kept;
        };
    }
};

void scan_features(Search& s, py::handle self, py::handle log);

// The Kolmogorov-Smirnov trees of the features, grown ahead on threads while the step goes through
// the features in order: their p-values are SciPy's sums, which let go of the interpreter, and a
// tree waits on them node after node. Each tree is taken up where the step comes to it (`column`),
// so that the log, the segments' numbers and the records come in the same order. Only trees whose
// growing touches nothing the step shares: the library's own tree over data frames with the
// built-in measure, whose p-values it works out itself (the measure, which filters SciPy's warnings
// while it runs, is then called only for a segment without values on a side, and answers NaN
// before SciPy), no debugging log; settings that fail to make a tree are left to the step, which
// then fails where it always did.
void grow_ahead(Search& s) {
    if (!s.pandas) return;
    py::object features = s.self.attr("features");
    if (!PyList_Check(features.ptr()) && !PyTuple_Check(features.ptr())) return;  // read once, in order
    py::object ks;
    for (auto measure : s.self.attr("measures_list"))
        if (drift_measures::is_builtin_ks(measure)) ks = py::reinterpret_borrow<py::object>(measure);
    if (!ks) return;
    py::object cls = module_attr("KirvDriftDecisionTreePandas");
    if (!cls.is(import_from("kirv.algorithms.drift_decision_tree", "KirvDriftDecisionTree"))) return;
    const unsigned threads = std::min(4u, interpreter_threads() / 2);
    if (threads < 1) return;
    std::map<std::pair<std::size_t, int>, Search::Ahead> made;
    try {
        py::object interval = rca::interval_of(s.self, ks.attr("__name__"));
        const std::vector<rca::Side> sides = rca::sides_of(s.self, ks, true);
        const drift_measures::ValueRange range = rca::value_range(ks, false, false);
        py::dict further = s.self.attr("kwargs");
        py::object categorical_features = s.base.attr("categorical_features");
        std::size_t position = 0;
        for (auto feature : features) {
            const std::size_t at = position++;
            py::object is_categorical = s.base.attr("is_categorical_feature")(feature);
            if (!drift_measures::applies_to(ks, truthy(is_categorical))) continue;
            if (rca::contains(categorical_features, feature)) continue;
            for (const rca::Side& side : sides) {
                py::object threshold = rca::threshold_of(interval, side);
                const double t = py::float_(threshold).cast<double>();
                if (side.maximize ? t >= range.upper : t <= range.lower) continue;  // not searched
                py::dict config = s.config_of(feature, ks, side, threshold, none(), is_categorical);
                py::object tree = rca::call_with(cls, config, further, "KirvDriftDecisionTree");
                if (kirv::algorithms::common::debug_enabled(tree.attr("logger"))) return;
                auto plan = kirv::algorithms::frame_tree::sweep_plan(tree);
                if (!plan || !plan->statistic) continue;  // the measure called on each side: in the step
                made[{at, side.index}] = {tree, none()};
            }
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // an interruption, not a setting
        return;  // the step meets the same error in its own time
    } catch (std::exception&) {
        return;
    }
    if (made.empty()) return;
    s.ahead = std::move(made);
    for (auto& [key, ahead] : s.ahead) s.waiting.push_back(&ahead);  // in the step's order
    s.most = 2 * threads;
    s.executor = mod("concurrent.futures").attr("ThreadPoolExecutor")(py::arg("max_workers") = threads);
    s.grow_more();
}

// Waits for the trees grown ahead that the step did not take up (it failed before them).
void drop_ahead(Search& s) {
    if (!s.executor) return;
    py::object executor = s.executor;
    s.executor = py::object();
    s.waiting.clear();
    s.ahead.clear();
    executor.attr("shutdown")(py::arg("wait") = true, py::arg("cancel_futures") = true);
}

void execute_feature(py::handle self, py::handle log, py::handle pipeline) {
    pipeline.attr("add_tag")("RCADriftSegmentsStep - find measures below or below a threshold");
    Search s(self, log, pipeline, "feature_drift_RCA");
    grow_ahead(s);
    try {
        scan_features(s, self, log);
    } catch (...) {
        // The trees still growing share the frames' columns with the step: they end first, and the
        // step's own error is the one raised.
        try {
            drop_ahead(s);
        } catch (...) {
        }
        throw;
    }
    drop_ahead(s);
}

void scan_features(Search& s, py::handle self, py::handle log) {
    py::object categorical_features = s.base.attr("categorical_features");
    s.position = 0;
    for (auto feature : self.attr("features")) {
        log.attr("info")(py::str("RCA drift scan for feature ") + py::str(feature));
        auto edges = s.edges_of(feature, rca::contains(categorical_features, feature));
        py::object is_categorical = s.base.attr("is_categorical_feature")(feature);
        for (auto measure : self.attr("measures_list")) {
            if (!drift_measures::applies_to(measure, truthy(is_categorical))) continue;
            py::object name = measure.attr("__name__");
            log.attr("info")(py::str("Measure = ") + py::str(name));
            s.column(feature, measure, rca::interval_of(self, name), edges, is_categorical);
        }
        ++s.position;
    }
}

void execute_target(py::handle self, py::handle log, py::handle pipeline) {
    pipeline.attr("add_tag")("RCATargetDriftSegmentsStep - segments with target drift above/below a threshold.");
    Search s(self, log, pipeline, "target_drift_RCA");
    py::object target = s.base.attr("target_name");
    if (s.pandas) {
        // The comparison's target under the base's name, so that one column is scored in both.
        rca::set_column(s.x, target, s.base.attr("target"));
        rca::set_column(s.y, target, s.comparison.attr("target"));
    }
    log.attr("info")("RCA target drift scan.");
    py::object is_categorical = s.base.attr("target_categorical");
    // The comparison dataset may hold its target under a name of its own: the edges come from both
    // targets' values, as the threshold target drift scan cuts them.
    auto edges = s.edges_of(target, truthy(is_categorical), [&s, target] {
        return scans::scott_breakpoints(get_logger(kModule), s.base, s.comparison, target, s.base.attr("target"),
                                        s.comparison.attr("target"), true);
    });
    for (auto measure : self.attr("measures_list")) {
        if (!drift_measures::applies_to(measure, truthy(is_categorical))) continue;
        py::object name = measure.attr("__name__");
        log.attr("info")(py::str("Measure = ") + py::str(name));
        s.column(target, measure, rca::interval_of(self, name), edges, is_categorical);
    }
}

// ---------------------------------------------------------------------------------------------
// The pipelines
// ---------------------------------------------------------------------------------------------

void define(py::module_& m) {
    py::object dataset = m.attr("AbstractDataset");
    def(m, "calculate_breakpoints",
        {p("base_dataset").ann(dataset), p("comparison_dataset").ann(dataset), p("name").ann(builtin("str"))},
        [](Args& a) { return calculate_breakpoints(a[0], a[1], a[2]); }, nullptr, mod("numpy").attr("ndarray"));

    std::vector<Param> execute_params = {p("self"), p("log"), p("pipeline").ann(m.attr("Pipeline"))};
    for (bool feature : {false, true}) {
        kirv::pipeline::StepClass step;
        step.name = feature ? "RCAFeatureDriftSegmentsStep" : "RCATargetDriftSegmentsStep";
        step.init_params = rca::drift_step_params(m.attr("AbstractDataset"), m.attr("_MEASURES"), feature);
        step.init = [feature](Args& a) { return rca::init_drift_step(a, feature); };
        step.execute = feature ? execute_feature : execute_target;
        step.execute_params = execute_params;
        step.execute_returns = none();
        kirv::pipeline::def_step(m, step);
    }

    const char* doc =
        "Pipeline automatically finds segments in the data where there is feature drift\n\n"
        "    Each measure is searched against its interval in `threshold_lookup`, else against\n"
        "    (threshold_lower, threshold_upper), by default (0.0, 0.2); the Kolmogorov-Smirnov p-value\n"
        "    against (0.05, 1.0) unless `threshold_lookup` names it. With `ignore_lower_threshold` and\n"
        "    `ignore_upper_threshold` left None each measure is searched on the side where it signals\n"
        "    drift (below for the p-value, above for the others); a switch set to True or False applies\n"
        "    to every measure as given. A side whose threshold no value of the measure can cross is not\n"
        "    searched: only the segment of all rows is scored there.\n    ";
    for (bool feature : {true, false}) {
        kirv::pipeline::PipelineClass cls;
        cls.name = feature ? "IdentifyFeatureDriftIssuesRCA" : "IdentifyTargetDriftIssuesRCA";
        cls.type = feature ? "identify-feature-drift" : "identify-target-drift";
        cls.doc = doc;
        cls.init_params = rca::drift_pipeline_params(m.attr("Pipeline"), dataset, m.attr("_MEASURES"), feature, true);
        const char* step_class = feature ? "RCAFeatureDriftSegmentsStep" : "RCATargetDriftSegmentsStep";
        cls.init = [feature, step_class](Args& a) {
            return rca::init_drift_pipeline(a, module_attr(step_class), step_class, feature);
        };
        kirv::pipeline::def_pipeline(m, cls);
    }
}

void init(py::module_& m) {
    g_module = m.ptr();
    m.attr("__doc__") = none();
    for (const char* name : {"Callable", "Dict", "List", "Tuple", "TypeVar"}) m.attr(name) = typing_attr(name);
    m.attr("np") = mod("numpy");
    m.attr("pd") = mod("pandas");
    for (const char* name : {"KirvDriftDecisionTreeDataset", "KirvDriftDecisionTreePandas"})
        m.attr(name) = import_from("kirv.algorithms", name);
    m.attr("SegmentSummary") = import_from("kirv.algorithms.segment_types", "SegmentSummary");
    for (const char* name : {"AbstractDataset", "DataBackend"}) m.attr(name) = import_from("kirv.datasets", name);
    m.attr("DriftMeasure") = import_from("kirv.drift_measures", "DriftMeasure");
    for (const char* name : {"Pipeline", "Step"}) m.attr(name) = import_from("kirv.pipeline", name);
    m.attr("IssueAggregate") = import_from("kirv.pipeline_output", "IssueAggregate");
    m.attr("update_segments") = import_from("kirv.pipelines.pipeline_steps.utils", "update_segments");
    m.attr("Store") = import_from("kirv.store", "Store");
    py::object S = typing_attr("TypeVar")("S");
    m.attr("S") = S;
    py::list two;
    two.append(S);
    two.append(S);
    py::object measures_t =
        typing_attr("List")[typing_attr("Callable")[py::make_tuple(two, m.attr("DriftMeasure"))]];
    m.attr("_MEASURES") = measures_t;
    define(m);
    py::delattr(m, "_MEASURES");
}

}  // namespace

KIRV_MODULE("kirv.pipelines.identify_rca_drift_pipeline", init);

}  // namespace kirv::drift_rca
