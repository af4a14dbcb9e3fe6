// The data-frame datasets. The package exports the concrete simple and bias datasets (each bound
// here once its module is part of the build); the shared mixin is reached through its own module.
#include "interp/interp.hpp"

namespace kirv::datasets::pandas {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

void init(py::module_& m) {
    std::vector<std::string> all;
    const std::pair<const char*, const char*> exports[] = {
        {"kirv.datasets.pandas.simple_pandas_dataset", "SimplePandasDataset"},
        {"kirv.datasets.pandas.bias_pandas_dataset", "BiasPandasDataset"}};
    for (auto& [module, name] : exports) {
        if (!is_registered(module)) continue;
        m.attr(name) = import_from(module, name);
        all.push_back(name);
    }
    set_all(m, all);
}

}  // namespace

KIRV_PACKAGE("kirv.datasets.pandas", init);

}  // namespace kirv::datasets::pandas
