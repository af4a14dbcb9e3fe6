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
using kirv::datasets::builders::given_reading;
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

bool is_duration(const ValueReading& r) { return r.kind == ValueReading::duration; }

// The values of a column of texts, missing ones left out, as objects.
py::object present_values(py::handle column) { return column.attr("dropna")().attr("astype")("object"); }

// Whether every value of a column of texts, given as its `present_values`, is a number written as
// text, as pandas' `to_numeric` reads it; with `whole`, a whole number.
bool texts_of_numbers(py::handle present, bool whole) {
    if (py::len(present) == 0) return false;
    py::object numbers = cached_attr("pandas", "to_numeric")(present, py::arg("errors") = "coerce");
    if (!truthy(numbers.attr("notna")().attr("all")())) return false;
    return !whole || truthy(numbers.attr("__eq__")(cached_attr("numpy", "floor")(numbers)).attr("all")());
}

// Whether every value of a column of texts, given as its `present_values`, is "True" or "False".
bool texts_of_flags(py::handle present) {
    if (py::len(present) == 0) return false;
    return truthy(present.attr("isin")(py::make_tuple("True", "False")).attr("all")());
}

// What makes a column one kind in both datasets: advice that, followed, gives the two datasets one
// reading of it. `base` and `comparison` are its values in each, `base_name` and `comparison_name`
// its name in each (the advice writes the conversion for the frame it names). For a `target`, texts
// become numbers only where both sides then hold whole numbers: classes beside numbers with
// fractions are refused in turn.
std::string advice_for(const ValueReading& a, const ValueReading& b, py::handle base_name, py::handle comparison_name,
                       py::handle base, py::handle comparison, bool target = false) {
    const std::string columns[2] = {"frame[" + py::repr(base_name).cast<std::string>() + "]",
                                    "frame[" + py::repr(comparison_name).cast<std::string>() + "]"};
    const char* frames[2] = {"the base", "the comparison"};
    const ValueReading* readings[2] = {&a, &b};
    // Dates with a time zone beside dates without one: the same instants, in UTC without a zone.
    for (int k = 0; k < 2; ++k)
        if (readings[k]->kind == ValueReading::zoned_date && readings[1 - k]->kind == ValueReading::date)
            return std::string("write its dates in UTC without their time zone in ") + frames[k] + " frame first (" +
                   columns[k] + " = " + columns[k] + ".dt.tz_convert(None)), so that neither holds a time zone";
    // Durations are numbers of seconds beside numbers.
    for (int k = 0; k < 2; ++k)
        if (is_duration(*readings[k]) && numeric(*readings[1 - k]))
            return std::string("convert its durations to seconds in ") + frames[k] + " frame first (" + columns[k] +
                   " = " + columns[k] + ".dt.total_seconds())";
    // Otherwise both as text: durations are read as text unless named continuous, other values are
    // written as text and kept as given by naming the column categorical in both.
    std::string advice;
    bool as_text[2] = {false, false};
    for (int k = 0; k < 2; ++k) {
        if (is_duration(*readings[k])) {
            advice += std::string(advice.empty() ? "" : ", ") + "leave it out of cont_col for " + frames[k] +
                      " dataset, so that its durations are read as text";
        } else if (!textual(*readings[k])) {
            as_text[k] = true;
        }
    }
    if (!as_text[0] && !as_text[1]) return advice;
    if (!advice.empty()) advice += ", and ";
    advice += "name it in cat_col for both datasets and write it as text in ";
    auto written_as_text = [&](int k) { return columns[k] + " = " + columns[k] + ".astype(\"string\")"; };
    const int one = as_text[0] ? 0 : 1;  // a side written as text
    if (as_text[0] && as_text[1] && columns[0] != columns[1])  // a target named otherwise in each
        advice += std::string(frames[0]) + " frame first (" + written_as_text(0) + ") and in " + frames[1] +
                  " frame (" + written_as_text(1) + ")";
    else
        advice += (as_text[0] && as_text[1] ? std::string("both frames") : std::string(frames[one]) + " frame") +
                  " first (" + written_as_text(one) + ")";
    advice += ", so that both read it as text";
    // Texts that write numbers or flags beside numbers or flags: they can become those instead.
    for (int k = 0; k < 2; ++k) {
        if (!numeric(*readings[k]) || !textual(*readings[1 - k])) continue;
        py::object texts = present_values(k == 0 ? comparison : base);
        const bool whole = readings[k]->kind == ValueReading::flag || readings[k]->whole;
        if ((whole || !target) && texts_of_numbers(texts, target))
            advice += std::string("; or convert the texts of ") + frames[1 - k] + " frame to numbers first (" +
                      columns[1 - k] + " = pandas.to_numeric(" + columns[1 - k] + "))";
        else if (texts_of_flags(texts))
            advice += std::string("; or convert the texts of ") + frames[1 - k] + " frame to flags first (" +
                      columns[1 - k] + " = " + columns[1 - k] + ".map({\"True\": True, \"False\": False}))";
    }
    return advice;
}

// The reading of the column `name` of `dataset` described as the dataset holds it, after what the
// caller gave when the dataset's builder read it as another kind of values: "durations
// (timedelta64[ns]) read as text (object)".
std::string described(py::handle dataset, py::handle name, const ValueReading& held) {
    const std::string given = given_reading(dataset, name);
    return given.empty() ? describe_reading(held) : given + " read as " + describe_reading(held);
}

struct Findings {
    std::vector<std::string> refused;         // columns read two ways that no reading makes one
    py::list to_categorical, to_continuous;  // comparison features that take the base dataset's kind
    py::object target_categorical;           // the comparison target's kind, when it takes the base's
};

// A column both datasets hold, `base` and `comparison` its values in each. `named_kind` tells that
// naming the column among the categorical features (cat_col) is a way to make its readings one.
void compare_column(Findings& f, const std::string& what, py::handle name, py::handle base, py::handle comparison,
                    py::handle base_dataset, py::handle comparison_dataset, bool named_kind = true) {
    const ValueReading a = value_reading(base), b = value_reading(comparison);
    if (readings_compare(a, b)) return;
    f.refused.push_back(what + " holds " + described(base_dataset, name, a) + " in the base dataset and " +
                        described(comparison_dataset, name, b) +
                        " in the comparison dataset (to make it one: " +
                        (named_kind ? advice_for(a, b, name, name, base, comparison)
                                    : std::string("convert it to one type in both frames first")) +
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
        f.refused.push_back(what + " holds " + described(base, name, a) + " in the base dataset and " +
                            described(comparison, other_name, b) +
                            " in the comparison dataset (to make it one: " +
                            advice_for(a, b, name, other_name, base_values, comparison_values, true) + ")");
        return;
    }
    const bool classes = truthy(base.attr("target_categorical"));
    if (classes == truthy(comparison.attr("target_categorical"))) return;
    if (classes && numeric(b) && !b.whole) {
        f.refused.push_back(what + " is read as classes in the base dataset and as continuous " + describe_reading(b) +
                            " in the comparison dataset (to make it one: name it in cat_col for both datasets; or name it in "
                            "cont_col for both datasets)");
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
        compare_column(f, "the column " + py::repr(name).cast<std::string>(), name, all_rows(base, name),
                       all_rows(comparison, name), base, comparison);
        compare_feature_kinds(f, base, comparison, name);
    }
    compare_target(f, base, comparison);
    if (truthy(base.attr("has_predictions")) && truthy(comparison.attr("has_predictions")))
        compare_column(f, "the prediction column " + py::repr(base.attr("prediction_name")).cast<std::string>(),
                       base.attr("prediction_name"), base.attr("prediction"), comparison.attr("prediction"), base,
                       comparison, false);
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
