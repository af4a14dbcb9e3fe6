// The five values every bias calculation needs: the protected column, its privileged and
// unprivileged values, and the target values taken as the positive and the negative outcome.
#include "kirv/biasparams.hpp"

#include <cmath>
#include <vector>

#include "core/outcomes.hpp"
#include "interp/numpy_util.hpp"
#include "interp/distinct.hpp"
#include "interp/missing.hpp"
#include "kirv/datasets/builders/builder_common.hpp"
#include "kirv/numeric_column.hpp"

namespace kirv::biasparams {

using namespace kirv::interp;

std::string held_values(py::handle values) {
    py::list found(interp::unique(values));
    std::string held;
    for (size_t i = 0; i < found.size() && i < 10; ++i) held += (i ? ", " : "") + py::repr(found[i]).cast<std::string>();
    if (found.size() > 10) held += ", ...";
    return held.empty() ? std::string("no values") : held;
}

namespace {

namespace cl = kirv::core::columns;
namespace oc = kirv::core::outcomes;

// Whether `label` is among the values of numeric columns, as comparing it with each value as an
// object finds it: decided here for whole-number columns and whole-number labels (exactly), and
// for double columns and real labels or whole numbers a double holds exactly. -1 when undecided.
int occurs_among_numbers(const std::vector<numeric::Column>& columns, py::handle label) {
    const numeric::ValueKind kind = numeric::value_kind(label);
    if (kind != numeric::ValueKind::Integer && kind != numeric::ValueKind::Real) return -1;
    for (const numeric::Column& c : columns) {
        const bool whole = cl::is_integer(c.view.type);
        if (whole ? kind != numeric::ValueKind::Integer : c.view.type != cl::Type::F64) return -1;
    }
    for (const numeric::Column& c : columns) {
        oc::Key key;
        if (!numeric::key_for(c.owner, c.view.type, label, key)) return -1;
        if (key.present && key.mode == oc::Mode::Float && kind == numeric::ValueKind::Integer &&
            !(std::fabs(key.f) <= 9007199254740992.0))
            return -1;  // a whole number beyond what a double holds exactly
        if (oc::any_equal(c.view, key)) return 1;
    }
    return 0;
}

namespace builders = kirv::datasets::builders;

// Whether the builder that made `dataset` read its column `name` as texts from values of other kinds:
// it recorded the column as given otherwise, and the dataset holds texts (`held`, read only then).
bool read_as_texts(py::handle dataset, py::handle name, const char* held) {
    if (name.is_none() || builders::given_reading(dataset, name).empty()) return false;
    py::object column = py::getattr(dataset, held, py::none());
    return !column.is_none() && builders::value_reading(column).kind == builders::ValueReading::text;
}

// A value as a column read as texts holds it: a text or a missing value as it is, any other value as
// the text the builder writes it as.
py::object written(py::handle value) {
    if (PyUnicode_Check(value.ptr()) || is_missing_object(value.ptr()))
        return py::reinterpret_borrow<py::object>(value);
    return builders::written_as_text(value);
}

// A group of the bias parameters (one value, or a collection of values) written so.
py::object group_written(py::handle group) {
    const bool set = PyAnySet_Check(group.ptr());
    if (!PyList_Check(group.ptr()) && !PyTuple_Check(group.ptr()) && !set &&
        !py::isinstance(group, mod("numpy").attr("ndarray")))
        return written(group);
    py::list out;
    for (auto value : group) out.append(written(value));
    if (PyTuple_Check(group.ptr())) return py::tuple(out);
    if (set) return builtin("set")(out);
    return std::move(out);
}

}  // namespace

py::object label_as_held(py::handle label, py::handle dataset) {
    if (label.is_none() || dataset.is_none() ||
        !read_as_texts(dataset, py::getattr(dataset, "target_name", py::none()), "target"))
        return py::reinterpret_borrow<py::object>(label);
    return written(label);
}

py::object as_held(py::handle params, py::handle dataset) {
    if (params.is_none() || dataset.is_none()) return py::reinterpret_borrow<py::object>(params);
    const bool labels = read_as_texts(dataset, py::getattr(dataset, "target_name", py::none()), "target");
    const bool groups = read_as_texts(dataset, py::getattr(dataset, "protected_name", py::none()), "protected");
    if (!labels && !groups) return py::reinterpret_borrow<py::object>(params);
    auto value = [&](const char* name) { return py::getattr(params, name, py::none()); };
    auto label = [&](const char* name) { return labels ? written(value(name)) : value(name); };
    auto group = [&](const char* name) { return groups ? group_written(value(name)) : value(name); };
    return import_from("kirv.biasparams", "BiasParams")(
        py::arg("protected") = value("protected"), py::arg("privileged") = group("privileged"),
        py::arg("unprivileged") = group("unprivileged"),
        py::arg("positive_outcome_label") = label("positive_outcome_label"),
        py::arg("negative_outcome_label") = label("negative_outcome_label"));
}

void warn_absent_outcomes(const std::string& who, py::handle dataset, const char* positive_name, py::handle positive,
                          const char* negative_name, py::handle negative, int stacklevel) {
    if (positive.is_none() && negative.is_none()) return;
    py::object np = mod("numpy");
    std::vector<py::object> given;
    given.push_back(dataset.attr("target"));
    if (truthy(dataset.attr("has_predictions"))) given.push_back(dataset.attr("prediction"));
    // The labels compared as the dataset holds its target; named as given.
    const py::object held[2] = {label_as_held(positive, dataset), label_as_held(negative, dataset)};
    const std::pair<const char*, py::handle> labels[] = {{positive_name, held[0]}, {negative_name, held[1]}};
    const py::handle as_given[2] = {positive, negative};

    // Numeric columns are searched natively; the values as objects are made only when needed.
    std::vector<numeric::Column> numbers;
    for (const py::object& column : given) {
        numeric::Column c = numeric::column_of(numpy_values(column));
        if (!c.ok) break;
        numbers.push_back(std::move(c));
    }
    int decided[2] = {-1, -1};
    if (numbers.size() == given.size()) {
        bool present = false;
        for (const numeric::Column& c : numbers) present = present || oc::any_present(c.view);
        if (!present) return;  // no rows: nothing to compare with
        for (int k = 0; k < 2; ++k)
            if (!labels[k].second.is_none()) decided[k] = occurs_among_numbers(numbers, labels[k].second);
        if ((labels[0].second.is_none() || decided[0] == 1) && (labels[1].second.is_none() || decided[1] == 1)) return;
    }

    py::list parts;
    for (const py::object& column : given) parts.append(np.attr("asarray")(numpy_values(column), py::arg("dtype") = "object"));
    py::object values = np.attr("concatenate")(parts);
    values = values[np.attr("logical_not")(cached_attr("pandas", "isna")(values))];
    if (py::len(values) == 0) return;  // no rows: nothing to compare with
    for (int k = 0; k < 2; ++k) {
        const auto& [name, label] = labels[k];
        if (label.is_none() || decided[k] == 1) continue;
        py::list one;
        one.append(label);
        if (decided[k] < 0 && truthy(np.attr("isin")(values, interp::comparable(one)).attr("any")())) continue;
        std::string message = who + ": " + name + " " + py::repr(as_given[k]).cast<std::string>() +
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
