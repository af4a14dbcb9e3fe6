// The dataset-profile package: re-exports the profile types of its module `dataprofile`.
#include "interp/interp.hpp"

namespace kirv::dataprofile {

namespace py = pybind11;
using namespace kirv::interp;

void init(py::module_& m) {
    const char* names[] = {"FeatureDataProfile", "FeatureType", "DataProfile", "DatasetType"};
    for (const char* name : names) m.attr(name) = import_from("kirv.dataprofile.dataprofile", name);
    set_all(m, {"FeatureDataProfile", "FeatureType", "DataProfile", "DatasetType"});
}

KIRV_PACKAGE("kirv.dataprofile", init);

}  // namespace kirv::dataprofile
