// The elementary checks behind the comparison of two data frames: which categories, features and
// ranges one side lacks, whether a column is identical on both sides, and the guess of column kinds.
// Each check answers one question from vectorised frame operations and returns plain values.
#include "kirv/kirv_dataissues/utils.hpp"
#include "interp/distinct.hpp"

#include "kirv/datasets/value_order.hpp"

namespace kirv::kirv_dataissues::utils {

using namespace kirv::interp;
using namespace kirv::datasets::value_order;

namespace {

// Compares columns of two data frames and sorts the columns of one table into categorical and
// continuous. The bound functions fetch their arguments by name, select columns by label, and pass
// distinct values or labels to `difference`, or column extremes to `beyond`. `guess` and
// `categorical_columns` share one rule for a column's kind: a dtype outside the numeric list, or
// very few distinct values for the number of rows, makes it categorical.
const char* kModule = "kirv.kirv_dataissues.utils";
const char* const kNumerics[] = {"int16", "int32", "int64", "float16", "float32", "float64"};
// The limit is exclusive: 1 distinct value in 1000 rows gives exactly 0.001 and is not few, while
// 5 in 10000 rows gives 0.0005 and is.
constexpr double kDistinctRatio = 0.001;

py::object none() { return py::none(); }

// Matches the exact dtype name, so int8, uint8, bool and pandas' nullable Int64 are not numeric
// here, and their columns count as categorical however many distinct values they hold.
bool numeric_dtype(py::handle dtype) {
    std::string name = py::str(dtype.attr("name")).cast<std::string>();
    for (const char* n : kNumerics)
        if (name == n) return true;
    return false;
}

size_t distinct_count(py::handle values) { return py::len(interp::unique(values)); }

// Whether `distinct` values over `rows` rows are few enough for a category. A table without rows
// tells nothing by count.
bool few_distinct(size_t distinct, size_t rows) {
    // Both counts become doubles before the division; whole-number division would give 0 whenever
    // there are fewer distinct values than rows.
    return rows > 0 && static_cast<double>(distinct) / static_cast<double>(rows) < kDistinctRatio;
}

// Selects by label. In pandas a label that occurs twice yields a frame of both columns instead of
// one column, which is why `categorical_columns` goes by position.
py::object frame_column(py::handle frame, py::handle label) {
    return py::reinterpret_borrow<py::object>(frame)[label];
}

// The smallest or largest value of a column, missing values skipped; None when there is none.
py::object extreme(py::handle column, const char* which) {
    // For a pandas column NumPy's min and max defer to the column's own method, which skips NaN.
    // An empty or wholly missing numeric column gives NaN, turned into None below.
    py::object v = cached_attr("numpy", which)(column);
    return is_missing(v) ? none() : v;
}

// The comparison side's extreme when it lies strictly beyond the base side's (`op`: Py_LT or Py_GT).
py::object beyond(py::handle base, py::handle comparison, py::handle afeature, const char* which, int op) {
    py::object base_value = extreme(frame_column(base, afeature), which);
    py::object comparison_value = extreme(frame_column(comparison, afeature), which);
    if (base_value.is_none() || comparison_value.is_none()) return none();
    // With "min" and Py_LT, a base minimum of 10 and a comparison minimum of 7 return 7, while 10
    // against 10 returns None. A result of -1 means the comparison itself raised, as for text
    // against numbers, and that error is passed on.
    int r = PyObject_RichCompareBool(comparison_value.ptr(), base_value.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r ? comparison_value : none();
}

bool has_label(py::handle frame, py::handle label) {
    // The lookup hashes the label, so an unhashable one sets an error and gives -1, which must not
    // be read as "present".
    int r = PySequence_Contains(frame.attr("columns").ptr(), label.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Same values in the same positions, none of them missing (a missing value equals nothing).
bool identical(py::handle base, py::handle comparison, py::handle afeature) {
    if (!has_label(base, afeature) || !has_label(comparison, afeature)) return false;
    // Must come before the elementwise comparison: NumPy would broadcast a one-row column against
    // a longer one, so [3] and [3, 3, 3] would come out equal.
    if (py::len(base) != py::len(comparison)) return false;
    py::object np = mod("numpy"), pd = mod("pandas");
    py::object a = frame_column(base, afeature).attr("to_numpy")(), b = frame_column(comparison, afeature).attr("to_numpy")();
    // NaN differs from itself anyway, but None equals None in an object array, so missing values
    // are ruled out before comparing.
    if (truthy(pd.attr("isna")(a).attr("any")()) || truthy(pd.attr("isna")(b).attr("any")())) return false;
    // Called through the C API so that a failure arrives as a null pointer with the error still
    // set, and its type can be tested.
    PyObject* eq = PyObject_CallFunctionObjArgs(np.attr("equal").ptr(), a.ptr(), b.ptr(), nullptr);
    if (!eq) {
        // Element types without a common comparison (numbers beside text) are compared value by value.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        // The pending error has to be cleared before more Python calls are made. As objects, 1 and
        // "1" compare unequal, so the answer is false and not an exception.
        PyErr_Clear();
        py::object object_t = builtin("object");
        return truthy(np.attr("all")(np.attr("equal")(a.attr("astype")(object_t), b.attr("astype")(object_t))));
    }
    // The call returned a new reference, which is taken over here. Two columns without rows count
    // as identical, since `all` of nothing is true.
    return truthy(np.attr("all")(py::reinterpret_steal<py::object>(eq)));
}

py::list labels(py::handle frame) { return builtin("list")(frame.attr("columns")); }

// `names` as a one-dimensional array of text.
py::object text_array(const py::list& names) {
    py::list texts;
    for (auto n : names) texts.append(py::str(n));
    // The explicit dtype keeps an empty list an array of text; NumPy would otherwise make it
    // float64.
    return cached_attr("numpy", "array")(texts, py::arg("dtype") = builtin("str"));
}

// Collects the categorical names first; the continuous ones are the remaining `names`, in their
// given order and without repeats. For a data frame the categorical names come from its own
// labels, so `names_given` affects only the continuous part. Data that is neither a frame nor an
// array has no categorical names, so its given names all end up continuous.
py::tuple guess(py::handle data, py::handle names_given) {
    py::object pd = mod("pandas"), np = mod("numpy");
    py::object names = names_given.is_none() ? py::object() : builtin("list")(names_given);
    // The set answers membership while the list keeps the order of the result; `add_categorical`
    // updates both, so a repeated label is listed once.
    ValueSet categorical_set;
    py::list categorical;
    auto add_categorical = [&](py::handle name) {
        if (categorical_set.contains(name)) return;
        categorical_set.add(name);
        categorical.append(name);
    };
    if (py::isinstance(data, pd.attr("DataFrame"))) {
        if (!names) names = labels(data);
        std::vector<bool> kinds = categorical_columns(data);
        py::list columns = labels(data);
        for (size_t i = 0; i < kinds.size(); ++i)
            if (kinds[i]) add_categorical(columns[i]);
    } else if (py::isinstance(data, np.attr("ndarray"))) {
        py::tuple shape = data.attr("shape");
        if (py::len(shape) < 2) raise(PyExc_ValueError, "guess_cont_cat_col needs a two-dimensional array");
        size_t rows = shape[0].cast<size_t>(), columns = shape[1].cast<size_t>();
        if (!names) {
            names = py::list();
            for (size_t i = 0; i < columns; ++i) names.attr("append")(py::int_(i));
        }
        py::list name_list = names;
        // `name_list` is indexed by column below, so too few names must be refused here. Surplus
        // names pass: with a numeric array of two columns and names a, b, c, the name c ends up
        // among the continuous ones.
        if (py::len(name_list) < columns)
            raise(PyExc_ValueError, "names_col names " + std::to_string(py::len(name_list)) + " columns of an array with " +
                                        std::to_string(columns));
        py::object all_rows = py::slice(py::none(), py::none(), py::none());
        for (size_t i = 0; i < columns; ++i) {
            py::object column = data[py::make_tuple(all_rows, py::int_(i))];
            if (few_distinct(distinct_count(column), rows)) add_categorical(name_list[i]);
        }
        // An array has one dtype for all its columns, so a non-numeric one makes every name
        // categorical and replaces the result by count. Set and list are renewed together to stay
        // in step, and the lambda, which captured them by reference, fills the new ones.
        if (!numeric_dtype(data.attr("dtype"))) {
            categorical_set = ValueSet();
            categorical = py::list();
            for (auto n : name_list) add_categorical(n);
        }
    }
    if (!names) names = py::list();
    py::list continuous;
    ValueSet continuous_set;
    for (auto n : names) {
        if (categorical_set.contains(n) || continuous_set.contains(n)) continue;
        continuous_set.add(n);
        continuous.append(n);
    }
    return py::make_tuple(text_array(categorical), text_array(continuous));
}

}  // namespace

// Works by position, so columns that share a label each get their own verdict, and the result
// lines up with the frame's label order. Distinct values are counted only for numeric dtypes, as
// any other dtype settles the question first. In a frame without rows, a numeric column is not
// categorical.
std::vector<bool> categorical_columns(py::handle frame) {
    size_t rows = py::len(frame);
    py::object iloc = frame.attr("iloc");
    py::object all_rows = py::slice(py::none(), py::none(), py::none());
    size_t columns = py::len(frame.attr("columns"));
    std::vector<bool> kinds(columns, false);
    for (size_t i = 0; i < columns; ++i) {
        py::object column = iloc[py::make_tuple(all_rows, py::int_(i))];
        kinds[i] = !numeric_dtype(column.attr("dtype")) || few_distinct(distinct_count(column), rows);
    }
    return kinds;
}

py::object column_values(py::handle column) {
    py::object uniques = interp::unique(column);
    if (py::isinstance(uniques, cached_attr("numpy", "ndarray"))) {
        // Other kinds, such as dates, go through `list` below, because `tolist` turns nanosecond
        // datetimes into bare integers.
        std::string kind = py::str(uniques.attr("dtype").attr("kind")).cast<std::string>();
        // Plain numbers come back as the interpreter's numbers, as iterating the column gives them.
        if (kind == "b" || kind == "i" || kind == "u" || kind == "f" || kind == "c") return uniques.attr("tolist")();
    }
    return builtin("list")(uniques);
}

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

namespace {

void init(py::module_& m) {
    py::object np = mod("numpy"), pd = mod("pandas");
    m.attr("np") = np;
    m.attr("pd") = pd;
    py::list numerics;
    for (const char* n : kNumerics) numerics.append(n);
    // A copy of the names for Python callers; changing this list does not affect `numeric_dtype`,
    // which reads the C++ array.
    m.attr("numerics") = numerics;

    py::object df = pd.attr("DataFrame"), str_t = builtin("str"), float_t = builtin("float"), bool_t = builtin("bool");
    py::object List = typing_attr("List"), Any = typing_attr("Any");
    auto frames = [&](bool with_feature) {
        std::vector<Param> params = {p("base_dataset").ann(df), p("comparison_dataset").ann(df)};
        if (with_feature) params.push_back(p("afeature").ann(str_t));
        return params;
    };
    auto pair_check = [&](const char* name, bool with_feature, Impl impl, const char* doc, py::object returns) {
        def(m, name, frames(with_feature), std::move(impl), doc, std::move(returns));
    };
    // Captures nothing and is copied into the checks that use it, so they do not depend on the
    // locals of `init` once it has returned.
    auto col = [](Args& a, const char* frame) { return frame_column(a.named(frame), a.named("afeature")); };

    // This check and the next differ only in the order of the operands: with base values a, b, c
    // and comparison values b, c, d, this one gives [a] and the next one [d].
    pair_check("categorical_feature_missing", true, [col](Args& a) {
        return py::object(difference(column_values(col(a, "base_dataset")), column_values(col(a, "comparison_dataset"))));
    }, "The values of the base column that the comparison column lacks, in ascending order (missing values\n"
       "    count as one value)", List[Any]);
    pair_check("categorical_feature_unrecognized", true, [col](Args& a) {
        return py::object(difference(column_values(col(a, "comparison_dataset")), column_values(col(a, "base_dataset"))));
    }, "The values of the comparison column that the base column lacks, in ascending order (missing values\n"
       "    count as one value)", List[Any]);
    pair_check("continuous_feature_below_base_min", true, [](Args& a) {
        return beyond(a.named("base_dataset"), a.named("comparison_dataset"), a.named("afeature"), "min", Py_LT);
    }, "The comparison column's minimum when it lies below the base column's minimum, else None", float_t);
    pair_check("continuous_feature_above_base_max", true, [](Args& a) {
        return beyond(a.named("base_dataset"), a.named("comparison_dataset"), a.named("afeature"), "max", Py_GT);
    }, "The comparison column's maximum when it lies above the base column's maximum, else None", float_t);
    pair_check("identical_values", true, [](Args& a) {
        return py::object(py::bool_(identical(a.named("base_dataset"), a.named("comparison_dataset"), a.named("afeature"))));
    }, "Whether the feature holds the same values, position by position, in both frames", bool_t);
    pair_check("missing_features", false, [](Args& a) {
        return py::object(difference(labels(a.named("base_dataset")), labels(a.named("comparison_dataset"))));
    }, "The column labels of the base frame that the comparison frame lacks, in ascending order", List[str_t]);
    pair_check("unknown_features", false, [](Args& a) {
        return py::object(difference(labels(a.named("comparison_dataset")), labels(a.named("base_dataset"))));
    }, "The column labels of the comparison frame that the base frame lacks, in ascending order", List[str_t]);
    // Both parameters default to None, and a call without arguments returns two empty text arrays.
    def(m, "guess_cont_cat_col", {p("data").def(none()), p("names_col").def(none())},
        [](Args& a) { return py::object(guess(a.named("data"), a.named("names_col"))); },
        "\n    Split the columns of a table into categorical and continuous ones.\n\n"
        "    :param data: input data, a NumPy array or a pandas data frame\n"
        "    :param names_col: all column names of data (an array of text); the frame's labels, or the\n"
        "        array's column numbers, when left out\n"
        "    :return: the names taken for categorical features, then those taken for continuous features,\n"
        "        each a one-dimensional NumPy array of text\n    ");
}

}  // namespace

KIRV_MODULE("kirv.kirv_dataissues.utils", init);

}  // namespace kirv::kirv_dataissues::utils
