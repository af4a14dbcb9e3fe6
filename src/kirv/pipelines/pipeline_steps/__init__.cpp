// The package of pipeline-step modules beside the step library: the custom-measure leakage steps
// (`leakage_steps`), whose two concrete steps it exports, and the segment-recording helper of the
// root-cause steps (`utils`).
#include "interp/interp.hpp"

namespace kirv::pipeline_steps {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

void init(py::module_& m) {
    static const std::vector<Export> imports = {
        {"kirv.pipelines.pipeline_steps.leakage_steps",
         {"TargetCustomMetricLeakageStep", "DemographicCustomMetricLeakageStep"}},
    };
    bind_exports(m, imports);
    set_all_bound(m, {"TargetCustomMetricLeakageStep", "DemographicCustomMetricLeakageStep"});
}

}  // namespace

KIRV_PACKAGE("kirv.pipelines.pipeline_steps", init);

}  // namespace kirv::pipeline_steps
