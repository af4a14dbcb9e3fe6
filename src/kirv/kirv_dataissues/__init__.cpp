// The data-issue package: its records and builder, and the comparisons of two data frames or two
// datasets that report data issues. Names of modules not yet part of the build are passed over.
#include "interp/interp.hpp"

namespace kirv::kirv_dataissues {

namespace py = pybind11;
using namespace kirv::interp;

void init(py::module_& m) {
    static const std::vector<Export> imports = {
        {"kirv.kirv_dataissues.data_issues", {"DataIssue", "DataIssueBuilder"}},
        {"kirv.kirv_dataissues.core", {"get_data_issues", "get_abstractdataset_issues"}},
    };
    bind_exports(m, imports);
    m.attr("__version__") = "0.0.1";
    set_all_bound(m, {"DataIssue", "DataIssueBuilder", "get_data_issues", "get_abstractdataset_issues"});
}

KIRV_PACKAGE("kirv.kirv_dataissues", init);

}  // namespace kirv::kirv_dataissues
