// Steps and functions of the step library for resampling repair, segmentation, binning, neighbours
// and profiling. Their constructors and signatures are in place (the names, defaults and
// attributes the pipelines build them with); their work is not part of this build yet, and
// `execute` (or the function) says so.
#include "kirv/pipelines/steps_common.hpp"

namespace kirv::steps {

namespace py = pybind11;
using namespace kirv::interp;

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

namespace {

const char* kResampleMissing = "the resampling repair of segments";

std::vector<Param> required(std::initializer_list<const char*> names) {
    std::vector<Param> params;
    for (const char* name : names) params.push_back(p(name));
    return params;
}

}  // namespace

void define_get_group_label_step(py::module_& m) {
    def_pending_step(m, "GetGroupLabelStep", {p("nr_groups").def(py::none()), p("cluster_labels").def(py::none()),
                                              p("group_def").def(py::none())},
                     false, py::object(), "group labelling by clusters, feature levels or given labels",
                     "Step for generating cluster labels");
}

void define_generate_cluster_labels(py::module_& m) {
    def_pending_function(m, "generate_cluster_labels", {p("data"), p("seed", 2), p_kwargs()},
                         "cluster labels of the rows", m.attr("np").attr("ndarray"));
}

void define_resample_biased_segments_step(py::module_& m) {
    def_pending_step(m, "ResampleBiasedSegmentsStep", {p("ratio_resample", 1), p("feature_list").def(py::none())},
                     true, py::none(), kResampleMissing);
}

void define_resample_unbiased_segments_step(py::module_& m) {
    def_pending_step(m, "ResampleUnbiasedSegmentsStep", {p("ratio_resample", 1), p("feature_list").def(py::none())},
                     true, py::none(), kResampleMissing);
}

void define_resample_group(py::module_& m) {
    def_pending_function(m, "resample_group",
                         required({"data", "label", "protected", "positive_outcome", "negative_outcome", "privileged",
                                   "unprivileged", "ratio", "random_seed"}),
                         "resampling the groups of a segment");
}

void define_make_repaired_dataset(py::module_& m) {
    def_pending_function(m, "make_repaired_dataset",
                         required({"parent_dataset", "x_train_r", "y_train_r", "protected_train_r", "x_valid_r",
                                   "y_valid_r", "protected_valid_r", "x_test_r", "protected_test_r", "y_test_r", "col",
                                   "name"}),
                         "building a repaired dataset");
}

void define_resample_custom_segments_step(py::module_& m) {
    def_pending_step(m, "ResampleCustomSegmentsStep", {p("ratio_resample", 1), p("segment_masks").def(py::none())},
                     true, py::none(), kResampleMissing);
}

void define_binning_step(py::module_& m) {
    def_pending_step(m, "BinningStep", {p("binning_quantiles").def(py::none())}, false, py::object(),
                     "binning the continuous features", nullptr, [](Args& a) {
                         new_list_if_false(a.named("binning_quantiles"),
                                           {py::int_(0), py::float_(0.1), py::float_(0.2), py::float_(0.3),
                                            py::float_(0.4), py::float_(0.5), py::float_(0.6), py::float_(0.7),
                                            py::float_(0.8), py::float_(0.9)});
                     });
}

void define_make_binned_dataset(py::module_& m) {
    def_pending_function(m, "make_binned_dataset",
                         required({"parent_dataset", "x_train_b", "y_train_b", "protected_train_b", "x_valid_b",
                                   "y_valid_b", "protected_valid_b", "x_test_b", "y_test_b", "protected_test_b", "col",
                                   "name"}),
                         "building a binned dataset");
}

void define_nearest_neighbors_step(py::module_& m) {
    def_pending_step(m, "NearestNeighborsStep", {p("n_neighbors", 10), p("scale_data", true)}, false, py::object(),
                     "the nearest neighbours of the rows");
}

void define_profiler_step(py::module_& m) {
    def_pending_step(m, "ProfilerStep",
                     {p("descriptive_metric").def(m.attr("np").attr("mean")), p("index_threshold", 20),
                      p("limited_features_threshold", 0.2), p("group_threshold", 1000)},
                     false, py::object(), "profiling the segments");
}

void define_get_tree_segment_label_step(py::module_& m) {
    def_pending_step(m, "GetTreeSegmentLabelStep",
                     {p("proxy_threshold", 0.5), p("skew_threshold", 0.2), p("correlation_threshold", 0.2),
                      p("group_threshold", 1000), p("max_tree_depth", 5),
                      p("continuous_continuous_measure").def(m.attr("pearsons")),
                      p("categorical_categorical_measure").def(m.attr("cramersv")),
                      p("binary_continuous_measure").def(m.attr("pointbiserial")),
                      p("categorical_continuous_measure").def(m.attr("rankbiserial"))},
                     false, py::object(), "segment labelling by the issue trees");
}

}  // namespace kirv::steps
