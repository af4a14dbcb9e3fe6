// Storage backends of datasets.
#include "interp/interp.hpp"

namespace kirv::datasets::backend {

namespace py = pybind11;
using namespace kirv::interp;

void init(py::module_& m) {
    m.attr("Enum") = mod("enum").attr("Enum");
    // The abstract dataset annotates `data_backend` with this enum, so this module must stay
    // importable without the dataset modules.
    m.attr("DataBackend") =
        make_enum("kirv.datasets.backend", "DataBackend", {{"PANDAS", py::int_(0)}, {"SPARK", py::int_(1)}});
}

KIRV_MODULE("kirv.datasets.backend", init);

}  // namespace kirv::datasets::backend
