// The step library: the steps the package's pipelines put into their step lists (model fitting,
// metrics before and after a repair, biased-segment ranking, prediction changes and KPIs;
// protected-group statistics and leakage; resampling repair, segmentation, binning, neighbours and
// profiling) and four module functions some of them call. This file lays out the namespace: the
// imports, then one definer per name, in the order the module defines them (steps_common.hpp).
#include "kirv/pipelines/steps_common.hpp"
#include "interp/lazy.hpp"

namespace kirv::steps {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

void import_names(py::module_& m) {
    m.attr("Logger") = cached_attr("logging", "Logger");
    m.attr("Callable") = typing_attr("Callable");
    m.attr("List") = typing_attr("List");
    m.attr("Counter") = cached_attr("collections", "Counter");
    m.attr("np") = mod("numpy");
    lazy_attrs(m, {lazy("KMeans", "sklearn.cluster", "KMeans"), lazy("entropy", "scipy.stats", "entropy"),
                   lazy("NearestNeighbors", "sklearn.neighbors", "NearestNeighbors"),
                   lazy("StandardScaler", "sklearn.preprocessing", "StandardScaler")});
    m.attr("pd") = mod("pandas");
    for (const char* name : {"accuracy", "metric_diff", "predictions_changed", "true_pos_rate", "metric_protected"})
        m.attr(name) = import_from("kirv.metrics", name);
    for (const char* name : {"Measure", "cramersv", "pearsons", "pointbiserial", "rankbiserial"})
        m.attr(name) = import_from("kirv.measures", name);
    m.attr("Model") = import_from("kirv.model", "Model");
    m.attr("Step") = import_from("kirv.pipeline", "Step");
    m.attr("BiasPandasDataset") = import_from("kirv.datasets.pandas", "BiasPandasDataset");
    for (const char* name : {"flag_biased_groups", "split_dataset"}) m.attr(name) = import_from("kirv.utils", name);
    // The issue trees, once the build holds them.
    for (const char* name : {"SkewIssueDecisionTree", "ProxyIssueDecisionTree", "CorrelationIssueDecisionTree"})
        bind_from(m, "kirv.decisiontree", name);
    for (const char* name : {"IssueAggregate", "IssueBuilder", "SegmentBuilder"})
        m.attr(name) = import_from("kirv.pipeline_output", name);
}

void init(py::module_& m) {
    set_steps_module(m);
    m.attr("__doc__") = py::none();
    import_names(m);
    define_fit_model_step(m);
    define_calculate_metrics_step(m);
    define_get_group_label_step(m);
    define_generate_cluster_labels(m);
    define_fit_segment_step(m);
    define_rank_biased_segments_step(m);
    define_resample_biased_segments_step(m);
    define_resample_unbiased_segments_step(m);
    define_resample_group(m);
    define_make_repaired_dataset(m);
    define_resample_custom_segments_step(m);
    define_fit_repaired_model_step(m);
    define_calculate_repaired_metrics_step(m);
    define_calculate_pipeline_change_stats_step(m);
    define_binning_step(m);
    define_make_binned_dataset(m);
    define_nearest_neighbors_step(m);
    define_profiler_step(m);
    define_protected_stats_step(m);
    define_data_pipeline_kpis_step(m);
    define_debias_pipeline_kpis_step(m);
    define_target_leakage_step(m);
    define_demographic_leakage_step(m);
    define_get_tree_segment_label_step(m);
}

}  // namespace

KIRV_MODULE("kirv.pipelines.steps", init);

}  // namespace kirv::steps
