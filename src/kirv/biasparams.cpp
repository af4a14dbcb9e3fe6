// The five values every bias calculation needs: the protected column, its privileged and
// unprivileged values, and the target values taken as the positive and the negative outcome.
#include "kirv/biasparams.hpp"

#include "interp/numpy_util.hpp"

namespace kirv::biasparams {

using namespace kirv::interp;

std::string held_values(py::handle values) {
    py::list found(cached_attr("pandas", "unique")(values));
    std::string held;
    for (size_t i = 0; i < found.size() && i < 10; ++i) held += (i ? ", " : "") + py::repr(found[i]).cast<std::string>();
    if (found.size() > 10) held += ", ...";
    return held.empty() ? std::string("no values") : held;
}

void warn_absent_outcomes(const std::string& who, py::handle dataset, const char* positive_name, py::handle positive,
                          const char* negative_name, py::handle negative, int stacklevel) {
    if (positive.is_none() && negative.is_none()) return;
    py::object np = mod("numpy");
    py::list parts;
    auto add = [&](py::handle column) {
        parts.append(np.attr("asarray")(numpy_values(column), py::arg("dtype") = "object"));
    };
    add(dataset.attr("target"));
    if (truthy(dataset.attr("has_predictions"))) add(dataset.attr("prediction"));
    py::object values = np.attr("concatenate")(parts);
    values = values[np.attr("logical_not")(cached_attr("pandas", "isna")(values))];
    if (py::len(values) == 0) return;  // no rows: nothing to compare with
    const std::pair<const char*, py::handle> labels[] = {{positive_name, positive}, {negative_name, negative}};
    for (const auto& [name, label] : labels) {
        if (label.is_none()) continue;
        py::list one;
        one.append(label);
        if (truthy(np.attr("isin")(values, one).attr("any")())) continue;
        std::string message = who + ": " + name + " " + py::repr(label).cast<std::string>() +
                              " occurs in no label and no prediction of the dataset, so no row has that outcome and "
                              "the metrics that count it have no value. The labels and predictions hold " +
                              held_values(values) + ".";
        if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), stacklevel) < 0) throw py::error_already_set();
    }
}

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
