// The five values every bias calculation needs: the protected column, its privileged and
// unprivileged values, and the target values taken as the positive and the negative outcome.
#include "interp/interp.hpp"

namespace kirv::biasparams {

namespace py = pybind11;
using namespace kirv::interp;

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

void init(py::module_& m) {
    const char* module = "kirv.biasparams";
    m.attr("dataclass") = mod("dataclasses").attr("dataclass");
    py::object any = typing_attr("Any");
    m.attr("Any") = any;

    // A plain mutable data class: generated init, repr and equality (hence unhashable).
    py::object str_type = py::reinterpret_borrow<py::object>((PyObject*)&PyUnicode_Type);
    m.attr("BiasParams") = make_dataclass(module, "BiasParams",
                                          {field("protected", str_type), field("privileged", any),
                                           field("unprivileged", any), field("positive_outcome_label", any),
                                           field("negative_outcome_label", any)});
}

KIRV_MODULE("kirv.biasparams", init);

}  // namespace kirv::biasparams
