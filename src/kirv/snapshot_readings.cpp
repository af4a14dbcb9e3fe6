// What a new snapshot checks of how its datasets and its model read the same columns. The base and
// the comparison dataset are made by separate builder calls, so a column (or the target) may be read
// as numbers in one and as text in the other; a precalculated model looks rows up in the caller's
// own table. No scan compares values of two kinds: readings that agree without losing anything are
// made to agree, the others are refused, naming each column, before anything is recorded.
#include "interp/interp.hpp"
#include "interp/names.hpp"

#include "kirv/datasets/builders/builder_common.hpp"
#include "kirv/datasets/pandas/dataset_support.hpp"
#include "kirv/model.hpp"
#include "kirv/snapshots.hpp"

#include <string>
#include <vector>

namespace kirv::snapshots {

using namespace kirv::interp;
using kirv::datasets::builders::describe_reading;
using kirv::datasets::builders::readings_compare;
using kirv::datasets::builders::value_reading;
using kirv::datasets::builders::ValueReading;

namespace {

bool is_pandas_dataset(py::handle dataset) {
    if (dataset.is_none() || !py::hasattr(dataset, "data_backend")) return false;
    py::object pandas = import_from("kirv.datasets.backend", "DataBackend").attr("PANDAS");
    return py::object(dataset.attr("data_backend")).equal(pandas);
}

bool numeric(const ValueReading& r) { return r.kind == ValueReading::number || r.kind == ValueReading::flag; }
bool textual(const ValueReading& r) { return r.kind == ValueReading::text || r.kind == ValueReading::other; }

// What makes a column one kind in both datasets.
std::string advice_for(const ValueReading& a, const ValueReading& b) {
    if ((numeric(a) && textual(b)) || (textual(a) && numeric(b)))
        return "name it in cat_col for both datasets, so that its texts are kept as given, or convert it to one type "
               "in both frames first";
    if ((a.kind == ValueReading::date && b.kind == ValueReading::zoned_date) ||
        (a.kind == ValueReading::zoned_date && b.kind == ValueReading::date))
        return "convert it to dates of one kind in both frames first (with a time zone in both, or in neither)";
    return "convert it to one type in both frames first";
}

struct Findings {
    std::vector<std::string> refused;         // columns read two ways that no reading makes one
    py::list to_categorical, to_continuous;  // comparison features that take the base dataset's kind
    py::object target_categorical;           // the comparison target's kind, when it takes the base's
};

// A column both datasets hold, `base` and `comparison` its values in each. `named_kind` tells that
// naming the column among the categorical features (cat_col) is a way to make its readings one.
void compare_column(Findings& f, const std::string& what, py::handle base, py::handle comparison,
                    bool named_kind = true) {
    const ValueReading a = value_reading(base), b = value_reading(comparison);
    if (readings_compare(a, b)) return;
    f.refused.push_back(what + " holds " + describe_reading(a) + " in the base dataset and " + describe_reading(b) +
                        " in the comparison dataset (to make it one: " +
                        (named_kind ? advice_for(a, b) : std::string("convert it to one type in both frames first")) +
                        ")");
}

// Feature columns of both datasets whose values compare but whose kinds (categorical, continuous)
// differ: the comparison dataset reads them as the base dataset does, which changes no value.
void compare_feature_kinds(Findings& f, py::handle base, py::handle comparison, py::handle name) {
    const bool base_categorical = contains(base.attr("categorical_features"), name);
    const bool base_continuous = contains(base.attr("continuous_features"), name);
    const bool comparison_categorical = contains(comparison.attr("categorical_features"), name);
    const bool comparison_continuous = contains(comparison.attr("continuous_features"), name);
    if (base_categorical && comparison_continuous) f.to_categorical.append(name);
    if (base_continuous && comparison_categorical) f.to_continuous.append(name);
}

// The target: values of one kind, and the base dataset's reading of them (classes or continuous
// numbers). A comparison target of numbers read the other way takes the base's reading where that
// keeps every value what it is: classes of whole numbers or flags, or numbers read as continuous.
void compare_target(Findings& f, py::handle base, py::handle comparison) {
    py::object name = base.attr("target_name"), other_name = comparison.attr("target_name");
    std::string what = "the target " + py::repr(name).cast<std::string>();
    if (!name.equal(other_name)) what += " (" + py::repr(other_name).cast<std::string>() + " in the comparison dataset)";
    py::object base_values = base.attr("target"), comparison_values = comparison.attr("target");
    const ValueReading a = value_reading(base_values), b = value_reading(comparison_values);
    if (!readings_compare(a, b)) {
        f.refused.push_back(what + " holds " + describe_reading(a) + " in the base dataset and " + describe_reading(b) +
                            " in the comparison dataset (to make it one: " + advice_for(a, b) + ")");
        return;
    }
    const bool classes = truthy(base.attr("target_categorical"));
    if (classes == truthy(comparison.attr("target_categorical"))) return;
    if (classes && numeric(b) && !b.whole) {
        f.refused.push_back(what + " is read as classes in the base dataset and as continuous " + describe_reading(b) +
                            " in the comparison dataset (to make it one: name it in cat_col for both datasets, or in cont_col "
                            "for both)");
        return;
    }
    f.target_categorical = py::bool_(classes);
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
    return out;
}

void warn(const std::string& message) {
    if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) < 0) throw py::error_already_set();
}

// A feature column of all the dataset's rows, stacked from its splits alone: the dataset's frame of
// all rows, which it would make and keep to answer `feature`, is not made for a check.
py::object all_rows(py::handle dataset, py::handle name) {
    if (py::object column = datasets::pandas_support::all_rows_column(dataset, name)) return column;
    return dataset.attr("feature")(name);
}

// The base and the comparison dataset read every column they both hold, and the target, alike.
void check_comparison(py::handle base, py::handle comparison) {
    if (!is_pandas_dataset(base) || !is_pandas_dataset(comparison)) return;
    Findings f;
    py::object comparison_names = comparison.attr("all_feature_names");
    for (auto name : base.attr("all_feature_names")) {
        if (!contains(comparison_names, name)) continue;
        compare_column(f, "the column " + py::repr(name).cast<std::string>(), all_rows(base, name),
                       all_rows(comparison, name));
        compare_feature_kinds(f, base, comparison, name);
    }
    compare_target(f, base, comparison);
    if (truthy(base.attr("has_predictions")) && truthy(comparison.attr("has_predictions")))
        compare_column(f, "the prediction column " + py::repr(base.attr("prediction_name")).cast<std::string>(),
                       base.attr("prediction"), comparison.attr("prediction"), false);
    if (!f.refused.empty())
        raise(PyExc_ValueError,
              "The base and the comparison dataset read " + std::string(f.refused.size() == 1 ? "a column" : "columns") +
                  " two ways, and no scan compares values of two kinds: " + joined(f.refused) +
                  ".");

    // Agreed readings: the comparison dataset takes the base dataset's kinds.
    if (py::len(f.to_categorical) + py::len(f.to_continuous) > 0) {
        py::list categorical;
        for (auto name : comparison.attr("categorical_features"))
            if (!contains(f.to_continuous, name)) categorical.append(name);
        for (auto name : f.to_categorical) categorical.append(name);
        comparison.attr("categorical_features") = categorical;
        std::string message = "The comparison dataset reads features as the base dataset reads them:";
        if (py::len(f.to_categorical)) message += " " + quoted_names(f.to_categorical) + " as categorical";
        if (py::len(f.to_categorical) && py::len(f.to_continuous)) message += ",";
        if (py::len(f.to_continuous)) message += " " + quoted_names(f.to_continuous) + " as continuous";
        warn(message + ".");
    }
    if (f.target_categorical) {
        comparison.attr("_target_categorical") = f.target_categorical;
        warn(std::string("The comparison dataset reads its target as the base dataset reads it: as ") +
             (truthy(f.target_categorical) ? "classes" : "continuous numbers") + ".");
    }
}

// A precalculated model answers by looking the rows of a dataset up in its table: every feature
// column the scans give it must be in the table, and read as the dataset reads it.
void check_precalculated(py::handle model, py::handle dataset, const char* which) {
    if (!is_pandas_dataset(dataset)) return;
    py::object x = dataset.attr("features");
    py::object stored = model.attr("features").attr("columns");
    py::list absent;
    for (auto name : x.attr("columns"))
        if (!contains(stored, name)) absent.append(name);
    if (py::len(absent) > 0)
        raise(PyExc_ValueError, std::string("The precalculated model cannot answer for the ") + which +
                                    " dataset: its table has no column " + quoted_names(absent) +
                                    ", a feature the scans look its rows up by. Give it the feature columns as the "
                                    "dataset holds them (dataset.features) beside the predictions.");
    std::vector<std::string> problems = kirv::model::precalculated_mismatches(model, x, "the dataset");
    if (!problems.empty())
        raise(PyExc_ValueError, std::string("The precalculated model cannot answer for the ") + which +
                                    " dataset: its table holds columns otherwise than the dataset, so no row would "
                                    "match: " + joined(problems) + ". Give it the feature columns as the dataset "
                                    "holds them (dataset.features) beside the predictions.");
}

}  // namespace

void check_readings(py::handle snapshot) {
    py::object base = snapshot.attr("dataset"), comparison = snapshot.attr("comparison_dataset");
    py::object model = snapshot.attr("model");
    if (!model.is_none() && py::isinstance(model, import_from("kirv.model", "PrecalculatedModel"))) {
        check_precalculated(model, base, "base");
        check_precalculated(model, comparison, "comparison");
    }
    if (!comparison.is_none()) check_comparison(base, comparison);
}

}  // namespace kirv::snapshots
