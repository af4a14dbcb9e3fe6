// Steps of the step library for protected-group statistics and leakage issues: the protected-group
// statistics step and the target and demographic leakage steps. Their constructors are in place
// (the names, defaults and attributes the pipelines build them with); their work is not part of
// this build yet, and `execute` says so.
#include "kirv/pipelines/steps_common.hpp"

namespace kirv::steps {

namespace py = pybind11;
using namespace kirv::interp;

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

namespace {

const char* kLeakageMissing = "the leakage issue checks per segment and feature";

std::vector<Param> leakage_params(py::module_& m) {
    return {p("issue_metric").def(m.attr("np").attr("corrcoef")), p("issue_threshold", 0.9),
            p("group_threshold", 1000)};
}

}  // namespace

void define_protected_stats_step(py::module_& m) {
    def_pending_step(m, "ProtectedStatsStep",
                     {p("low_priv_sample_threshold", 0.8), p("low_unpriv_sample_threshold", 0.8),
                      p("priv_skew_threshold", 0.2), p("unpriv_skew_threshold", 0.2),
                      p("limited_features_threshold", 0.2), p("correlation_threshold", 0.2),
                      p("proxy_threshold", 0.5), p("group_threshold", 1000),
                      p("continuous_continuous_measure").def(m.attr("pearsons")),
                      p("categorical_categorical_measure").def(m.attr("cramersv")),
                      p("binary_continuous_measure").def(m.attr("pointbiserial")),
                      p("categorical_continuous_measure").def(m.attr("rankbiserial"))},
                     false, py::object(),
                     "the protected-group statistics (volumes, missing and skewed samples, proxies, correlation "
                     "differences)");
}

void define_target_leakage_step(py::module_& m) {
    def_pending_step(m, "TargetLeakageStep", leakage_params(m), false, py::object(), kLeakageMissing);
}

void define_demographic_leakage_step(py::module_& m) {
    def_pending_step(m, "DemographicLeakageStep", leakage_params(m), false, py::object(), kLeakageMissing);
}

}  // namespace kirv::steps
