// Shared helpers: column kinds, dataset splitting, biased-group flagging, correlation that is never
// NaN, keeping feature lists disjoint, sample data and pickle files.
#include "interp/interp.hpp"
#include "interp/distinct.hpp"
#include "interp/lazy.hpp"
#include "interp/frame_util.hpp"
#include "interp/numpy_util.hpp"
#include "kirv/datasets/builders/builder_common.hpp"
#include "kirv/datasets/pandas/dataset_support.hpp"
#include "kirv/utils.hpp"

namespace kirv::utils {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

py::object builtin(PyTypeObject* t) { return py::reinterpret_borrow<py::object>((PyObject*)t); }

// A failed comparison surfaces as the Python exception instead of counting as unequal. The
// interpreter's shortcut applies too: an object equals itself, even a NaN.
bool py_equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The interpreter's true division of two numbers (ZeroDivisionError on zero).
py::object divide(py::handle a, py::handle b) {
    PyObject* r = PyNumber_TrueDivide(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// The comparison is strict: 1 distinct value in 1000 rows gives exactly 0.001 and is not below,
// while 1 in 1001 is. Zero rows raise ZeroDivisionError through `divide`.
bool below_threshold(py::handle distinct, py::handle rows) {
    py::object ratio = divide(distinct, rows);
    int r = PyObject_RichCompareBool(ratio.ptr(), py::float_(0.001).ptr(), Py_LT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Whether a data type counts as numeric: equal to one of the six numeric type names.
bool numeric_dtype(py::handle dtype) {
    // Types outside this list, such as int8, the unsigned integers and bool, do not count as
    // numeric, so `guess_cont_cat_col` treats columns of those types as categorical.
    for (const char* name : {"int16", "int32", "int64", "float16", "float32", "float64"})
        if (py_equal(dtype, py::str(name))) return true;
    return false;
}

// Runs `body` with the file `path` opened in `mode`, closing it afterwards whatever happens.
template <class Body>
py::object with_open(py::handle path, const char* mode, Body body) {
    py::object f = cached_attr("builtins", "open")(path, mode);
    py::object result;
    try {
        result = body(f);
    } catch (...) {
        PyObject *t, *v, *tb;
        // A pending Python error is set aside so that `close` runs with a clean error state, then
        // put back before the C++ exception goes on. A second failure from `close` is dropped
        // here, so the caller sees the first one.
        PyErr_Fetch(&t, &v, &tb);
        try {
            f.attr("close")();
        } catch (py::error_already_set&) {
        }
        PyErr_Restore(t, v, tb);
        throw;
    }
    // On the normal path `close` stands outside the try block, so its failure reaches the caller.
    // This matters for writing, where buffered data may not hit the disk until the file is closed.
    f.attr("close")();
    return result;
}

}  // namespace

// Correlation coefficient of x and y; 0.0 when either is constant or the coefficient is NaN. Values
// of an extreme magnitude are correlated near 1 (`columns_near_one`), where their squares stay finite.
py::object safecorrcoef(py::handle x, py::handle y, bool absolute) {
    py::module_ np = mod("numpy");
    // Fewer than two distinct values also covers empty input. Leaving early avoids the division by
    // a zero deviation inside `corrcoef`, which would warn and give NaN.
    if (py::len(np.attr("unique")(x)) < 2 || py::len(np.attr("unique")(y)) < 2) return py::float_(0.0);
    // `corrcoef` returns a 2 by 2 matrix with ones on the diagonal; entry [0][1] is the
    // coefficient between the two inputs.
    py::object coef = np.attr("corrcoef")(columns_near_one(x), columns_near_one(y))[py::int_(0)][py::int_(1)];
    // Still needed after the check for constants: a NaN among the values passes that check but
    // makes the coefficient NaN.
    if (truthy(np.attr("isnan")(coef))) return py::float_(0.0);
    if (!absolute) return coef;
    PyObject* r = PyNumber_Absolute(coef.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Edits the lists in `other_lists` in place. With new_list [a, b] and other lists [a, c] and [b],
// they end as [c] and []. `new_list` itself must not be among them, since removing items while
// iterating over it would skip some.
void ensure_mutual_exclusion(py::handle new_list, py::handle other_lists) {
    for (auto other : other_lists)
        for (auto item : new_list) {
            int found = PySequence_Contains(other.ptr(), item.ptr());
            if (found < 0) throw py::error_already_set();
            // `remove` takes out the first match alone, so a name held twice in `other` loses one
            // copy for each time it occurs in `new_list`.
            if (found) other.attr("remove")(item);
        }
}

// Collects the names judged categorical and treats the rest of `names_col` as continuous. Input
// that is neither frame nor array leaves the categorical list empty, so all names come out
// continuous. Names pass through sets: they must be hashable, duplicates collapse, and the
// returned order need not follow the column order.
py::tuple guess_cont_cat_col(py::object data, py::object names_col) {
    py::module_ np = mod("numpy");
    py::list categorical;
    if (py::isinstance(data, cached_attr("pandas", "DataFrame"))) {
        py::int_ rows(py::len(data));
        for (auto name : data.attr("columns").attr("values")) {
            py::object column = data[name];
            py::int_ distinct(py::len(interp::unique(column)));
            // Either condition is enough. In 10000 rows, an int64 column with 5 distinct values
            // has ratio 0.0005 and is categorical, while one with 50 has 0.005 and stays
            // continuous. A text column is categorical whatever its ratio.
            if (below_threshold(distinct, rows) || !numeric_dtype(column.attr("dtype"))) categorical.append(name);
        }
    }
    if (py::isinstance(data, cached_attr("numpy", "ndarray"))) {
        py::tuple shape = data.attr("shape");
        py::int_ rows(shape[0]);
        auto columns = shape[1].cast<py::ssize_t>();
        for (py::ssize_t i = 0; i < columns; ++i) {
            py::object column = data[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(i))];
            py::int_ distinct(py::len(np.attr("unique")(column)));
            // An array carries no names, so entry i of `names_col` must describe column i.
            if (below_threshold(distinct, rows)) categorical.append(names_col[py::int_(i)]);
        }
        // An array has a single type for all its columns, so a non-numeric one makes every name
        // categorical and replaces what the loop gathered. The copy keeps the caller's list apart
        // from this one.
        if (!numeric_dtype(data.attr("dtype"))) categorical = names_col.attr("copy")();
    }
    py::set cat_set(categorical);
    PyObject* all = PySet_New(names_col.ptr());
    if (!all) throw py::error_already_set();
    py::set cont_set = py::reinterpret_steal<py::set>(all);
    // Discarding a name that is not in the set does nothing, so a frame column absent from
    // `names_col` causes no error here.
    for (auto name : cat_set) PySet_Discard(cont_set.ptr(), name.ptr());
    py::object str_t = builtin(&PyUnicode_Type);
    // The sets are turned into lists first because NumPy would wrap a set as one single object
    // instead of an array of names.
    return py::make_tuple(np.attr("asarray")(py::list(cat_set), py::arg("dtype") = str_t),
                          np.attr("asarray")(py::list(cont_set), py::arg("dtype") = str_t));
}

// Uses just the length of `df`; its contents and index labels play no part. The results are row
// positions, meant for positional selection.
py::tuple split_dataset(py::object df, py::object splits, py::object random_seed) {
    // The positions the builders cut their rows by, as tuples of interpreter integers.
    py::tuple parts = split_positions(static_cast<long long>(py::len(df)), splits, random_seed);
    return py::make_tuple(py::tuple(parts[0].attr("tolist")()), py::tuple(parts[1].attr("tolist")()),
                          py::tuple(parts[2].attr("tolist")()));
}

// Cuts the positions 0 to n-1 into training, validation and testing, returned in that order. The
// training share in `splits` is not read: training gets what the other two leave. Special shares
// are handled first, because `train_test_split` refuses an empty part.
py::tuple split_positions(long long n, py::object splits, py::object random_seed) {
    py::object split = cached_attr("sklearn.model_selection", "train_test_split");
    // Positions as NumPy arrays, which the estimator library cuts at once.
    py::object range = cached_attr("numpy", "arange");
    py::object ratio_valid = splits[py::int_(1)];
    py::object ratio_test = splits[py::int_(2)];

    if (py_equal(ratio_valid, py::int_(0))) {
        // The last row is kept out of the shuffle and serves as validation. With n = 10 and a test
        // share of 0.2, the 9 rows 0 to 8 are split into 7 for training and 2 for testing, and row
        // 9 is the validation part.
        py::object parts = split(range(0, n - 1), py::arg("test_size") = ratio_test, py::arg("random_state") = random_seed);
        return py::make_tuple(parts[py::int_(0)], range(n - 1, n), parts[py::int_(1)]);
    }
    // All rows go to validation. The branch must come before the general path, where nothing would
    // be left for training and the split would fail.
    if (py_equal(ratio_valid, py::int_(1))) return py::make_tuple(range(0, 0), range(0, n), range(0, 0));

    py::object positions = range(0, n);
    py::object remaining, testing;
    // A zero test share skips the first cut, since `train_test_split` raises on a test size of 0.
    if (py_equal(ratio_test, py::float_(0.0))) {
        remaining = positions;
        testing = range(0, 0);
    } else {
        py::object parts = split(positions, py::arg("test_size") = ratio_test, py::arg("random_state") = random_seed);
        remaining = parts[py::int_(0)];
        testing = parts[py::int_(1)];
    }
    py::object ratio_remaining = py::int_(1) - ratio_test;
    // The validation share refers to all rows, but the second cut sees only what testing left, so
    // it is scaled up. With shares 0.2 and 0.2 on 100 rows, testing takes 20, then 0.2 / 0.8 =
    // 0.25 of the remaining 80 gives 20 for validation and leaves 60 for training.
    py::object ratio_valid_adjusted = divide(ratio_valid, ratio_remaining);
    py::object parts =
        split(remaining, py::arg("random_state") = random_seed, py::arg("test_size") = ratio_valid_adjusted);
    return py::make_tuple(parts[py::int_(0)], parts[py::int_(1)], testing);
}

// Ranks the groups by value, takes the top share set by `cutoff` and returns those above zero,
// largest first. The cutoff therefore limits how many groups are considered, and fewer may come
// back.
py::list flag_biased_groups(py::object metric_group, py::object cutoff) {
    py::object isnan = mod("numpy").attr("isnan");
    py::dict filtered;
    for (auto item : metric_group.attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        // NaN compares false with everything and would leave the sort order undefined, so such
        // groups are dropped before ranking. They do not count towards the size below either.
        if (!truthy(isnan(kv[1]))) filtered[kv[0]] = kv[1];
    }
    // The product is truncated, not rounded: 5 groups with a cutoff of 0.5 give 2, and 3 groups
    // with a cutoff of 0.3 give 0, so nothing is flagged.
    py::object size = py::int_(py::int_(py::len(filtered)) * cutoff);
    // Sorting the dict yields its keys, ranked by their values through `get`. The sort is stable
    // even in reverse, so equal values keep the order of `metric_group`.
    py::object ranked = cached_attr("builtins", "sorted")(filtered, py::arg("key") = filtered.attr("get"),
                                                           py::arg("reverse") = true);
    py::object top = ranked[py::slice(py::int_(0), size, py::none())];
    py::list out;
    for (auto key : top) {
        int positive = PyObject_RichCompareBool(filtered[key].ptr(), py::int_(0).ptr(), Py_GT);
        if (positive < 0) throw py::error_already_set();
        // For values 30, 10 and -5 with a cutoff of 1, all three are considered but the last is
        // left out here.
        if (positive) out.append(key);
    }
    return out;
}

void save_obj(py::object obj, py::object name, py::object path) {
    // The parts are concatenated as they stand, so a text `path` must end in its own separator:
    // "out/" and "model" give "out/model.pkl".
    py::object file = path + name + py::str(".pkl");
    with_open(file, "wb", [&](py::object f) {
        // The protocol is fixed instead of following the interpreter's default, so the format
        // written does not change with the Python version.
        mod("pickle").attr("dump")(obj, f, py::arg("protocol") = 4);
        return py::object(py::none());
    });
}

py::object load_obj(py::object name, py::object path) {
    // Joined with the `/` operator, so `path` must be a pathlib path here; two plain strings raise
    // a TypeError. `save_obj` differs in that it concatenates.
    PyObject* joined = PyNumber_TrueDivide(path.ptr(), (name + py::str(".pkl")).ptr());
    if (!joined) throw py::error_already_set();
    py::object file = py::reinterpret_steal<py::object>(joined);
    return with_open(file, "rb", [](py::object f) { return mod("pickle").attr("load")(f); });
}

// The data folder `folder_name` inside the package folder (nothing is created or checked).
py::object sample_data_path(py::object folder_name) {
    py::object Path = cached_attr("pathlib", "Path");
    py::object src = Path(mod("sys").attr("modules")[py::str("kirv")].attr("__file__"));
    py::object parent = src.attr("parent");
    // When the package was loaded from a .py file, its parent is already the package folder.
    // Otherwise the loaded file is taken to lie beside a folder named `kirv`, so that name is
    // added: /site/kirv.so leads to /site/kirv/sample_data.
    if (truthy(src.attr("name").attr("endswith")(".py"))) return parent.attr("__truediv__")(folder_name);
    return parent.attr("__truediv__")("kirv").attr("__truediv__")(folder_name);
}

// Checks the name as text, completes its extension, checks the resolved path against the folder
// and then reads by extension. The second check must follow the completion, because it has to
// judge the path that is really opened.
py::object load_sample(py::object filename) {
    py::object folder = sample_data_path(py::str("sample_data"));
    std::string name = py::str(filename).cast<std::string>();
    // Only names inside the sample folder are served: no absolute paths, no way up.
    py::object requested = cached_attr("pathlib", "PurePath")(name);
    bool climbs = false;
    for (auto part : requested.attr("parts"))
        if (py::str(part).cast<std::string>() == "..") climbs = true;
    // The anchor is tested as well because on Windows a name such as C:x has a drive without being
    // absolute, and joining it to the folder would discard the folder.
    if (truthy(requested.attr("is_absolute")()) || climbs || truthy(requested.attr("anchor")))
        raise(PyExc_ValueError, "Sample data names a file inside the sample data folder, not a path: '" + name + "'");

    auto exists = [&](const char* ext) { return truthy(folder.attr("__truediv__")(name + "." + ext).attr("exists")()); };
    // The suffix is added to the name as given, so pkl wins when both files exist. A name that
    // already ends in .csv normally matches neither test and is used unchanged.
    if (exists("pkl"))
        name += ".pkl";
    else if (exists("csv"))
        name += ".csv";
    py::object path = folder.attr("__truediv__")(name);
    py::object resolved_folder = folder.attr("resolve")();
    // Resolving follows symbolic links, which the check on the text of the name cannot see. Both
    // sides are resolved, so a package folder that is itself reached through a link still matches.
    if (!truthy(path.attr("resolve")().attr("is_relative_to")(resolved_folder)))
        raise(PyExc_ValueError, "Sample data names a file inside the sample data folder, not a path: '" + name + "'");

    auto ends_with = [&](const std::string& suffix) {
        // The length is compared first because the subtraction is unsigned: for a name shorter
        // than the suffix it would wrap round and make `compare` throw.
        return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    return with_open(path, "rb", [&](py::object f) -> py::object {
        if (ends_with(".pkl")) return mod("pickle").attr("load")(f);
        if (ends_with(".csv")) return cached_attr("pandas", "read_csv")(f);
        // The file is already open at this point, so a missing file reports the error of `open`
        // and not this one. Names that got no extension above and have another of their own end up
        // here.
        raise(PyExc_ValueError, "Unsupported sample data file '" + name + "': sample data sets are .pkl or .csv files");
    });
}

// The columns of `frame` that `dataset` holds, each read as the dataset holds its own (as a builder
// reads columns: texts of numbers as those numbers, numbers and values of several kinds as the texts
// they are written as), so that the rules of its segments read the frame as they read the dataset.
py::object read_as_dataset(py::object frame, py::object dataset) {
    namespace builders = kirv::datasets::builders;
    if (!py::isinstance(frame, cached_attr("pandas", "DataFrame")))
        raise(PyExc_TypeError, "read_as_dataset() reads a data frame, not " + std::string(Py_TYPE(frame.ptr())->tp_name) + ".");
    // A data-frame dataset has each column of all rows read alone, from its splits; any other dataset
    // gives its frame of all features (which asking whether it has one already makes).
    const bool pandas = py::isinstance(
        dataset, import_from("kirv.datasets.pandas.base_pandas_dataset", "BasePandasDatasetMixin"));
    if (!pandas && (!py::hasattr(dataset, "all_features") || !py::hasattr(dataset, "target")))
        raise(PyExc_TypeError, "read_as_dataset() reads a frame as a dataset holds its columns: the second argument is "
                               "the dataset (kirv.SimpleDatasetBuilder.dataset(...)), not " +
                                   std::string(Py_TYPE(dataset.ptr())->tp_name) + ".");
    // Whether a data-frame dataset holds a column of the name: a feature, the target or the predictions.
    auto holds = [&](py::handle name) {
        return contains(dataset.attr("_x_train").attr("columns"), name) ||
               py_equal(name, dataset.attr("target_name")) ||
               (truthy(dataset.attr("has_predictions")) && py_equal(name, dataset.attr("prediction_name")));
    };
    // Every column the dataset holds, by name, from its frame of all features: made only for a column
    // that is not read alone (another dataset's, or a name two of its columns hold).
    py::dict held;
    // A separate flag, shared by reference with the lambda below, so that the frame of all
    // features is built at most once however many columns ask for it.
    bool held_read = false;
    // Returns an empty handle, not Python's None, when the dataset has no such column; the loop
    // below tests for that and leaves the column as given.
    auto own_column = [&](py::handle name) -> py::object {
        if (pandas) {
            if (py::object column = kirv::datasets::pandas_support::all_rows_column(dataset, name)) return column;
            // Checked before the full frame is built, so an unrelated column in the caller's frame
            // does not cost reading the whole dataset.
            if (!holds(name)) return py::object();
        }
        if (!held_read) {
            py::object features = dataset.attr("all_features");
            for (auto feature : features.attr("columns")) held[feature] = features[feature];
            // Stored after the features, so if a feature shares the name of the target or the
            // predictions, the later entry is the one found.
            held[dataset.attr("target_name")] = dataset.attr("target");
            if (truthy(dataset.attr("has_predictions")))
                held[dataset.attr("prediction_name")] = dataset.attr("prediction");
            held_read = true;
        }
        return held.contains(name) ? py::object(held[name]) : py::object();
    };
    // A shallow copy is enough because columns are replaced whole and not edited in place: the
    // caller's frame keeps its own columns, and unchanged data need not be duplicated.
    py::object read_frame = frame.attr("copy")(py::arg("deep") = false);
    py::object Series = cached_attr("pandas", "Series");
    std::string problems;
    for (auto name : frame.attr("columns")) {
        py::object own = own_column(name);
        if (!own) continue;
        py::object given = frame[name];
        if (!py::isinstance(given, Series)) continue;  // two columns of the name: neither is the dataset's
        const builders::ValueReading wanted = builders::value_reading(own);
        py::object read = builders::read_like(given, name, wanted);
        if (!read) {
            // Mismatches are gathered instead of raised at once, so a single error names all the
            // columns that cannot be read. The partly converted frame is then never returned.
            problems += (problems.empty() ? "" : "; ") + py::repr(name).cast<std::string>() + " holds " +
                        builders::describe_reading(builders::value_reading(given)) + " in the frame and " +
                        builders::describe_reading(wanted) + " in the dataset";
            continue;
        }
        // Getting the same object back means the column already agrees with the dataset, so there
        // is nothing to store.
        if (!read.is(given)) set_frame_item(read_frame, name, read);
    }
    if (!problems.empty())
        raise(PyExc_ValueError, "The frame holds columns otherwise than the dataset, and no reading makes them agree: " +
                                    problems + ".");
    return read_frame;
}

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

void init(py::module_& m) {
    m.attr("pickle") = mod("pickle");
    m.attr("sys") = mod("sys");
    py::object Path = mod("pathlib").attr("Path");
    m.attr("Path") = Path;
    py::object any = typing_attr("Any");
    m.attr("Any") = any;
    m.attr("Sequence") = typing_attr("Sequence");
    m.attr("np") = mod("numpy");
    m.attr("pd") = mod("pandas");
    lazy_attrs(m, {lazy("train_test_split", "sklearn.model_selection", "train_test_split")});
    auto none = [] { return py::object(py::none()); };
    py::object sequence_str = typing_attr("Sequence")[builtin(&PyUnicode_Type)];

    // Two sequences that should hold one value per row each and do not: a ValueError, and an
    // IndexError too for callers that caught what such input used to raise.
    py::dict mismatch_ns;
    mismatch_ns["__doc__"] = "Values that should line up row by row differ in length.";
    m.attr("LengthMismatchError") =
        make_class("kirv.utils", "LengthMismatchError",
                   py::make_tuple(py::handle(PyExc_ValueError), py::handle(PyExc_IndexError)), mismatch_ns);

    // Both correlation functions share one implementation; they differ in the last flag, which
    // asks for the absolute value.
    def(m, "abscorrcoef", {p("x"), p("y")}, [](Args& a) { return safecorrcoef(a[0], a[1], true); });
    def(m, "safecorrcoef", {p("x"), p("y")}, [](Args& a) { return safecorrcoef(a[0], a[1], false); });
    def(m, "ensure_mutual_exclusion",
        {p("new_list").ann(sequence_str), p("other_lists").ann(typing_attr("Sequence")[sequence_str])},
        [none](Args& a) {
            // The handler has to return an object while the function returns nothing, so None is
            // given back explicitly; `save_obj` below does the same.
            ensure_mutual_exclusion(a[0], a[1]);
            return none();
        });
    def(m, "guess_cont_cat_col", {p("data").def(none()), p("names_col").def(none())},
        [](Args& a) { return py::object(guess_cont_cat_col(a[0], a[1])); },
        "Guess which columns hold categorical and which continuous data.\n\n"
        "    :param data: array or data frame.\n"
        "    :param names_col: the names of all the columns.\n"
        "    :return: the pair (categorical column names, continuous column names).\n\n"
        "    No column name may stay unclassified: every name not judged categorical is continuous.\n    ");
    def(m, "split_dataset", {p("df"), p("splits"), p("random_seed")},
        [](Args& a) { return py::object(split_dataset(a[0], a[1], a[2])); },
        "Split a dataset into train/test pairs\n\n"
        "    :param df: the table whose rows are split.\n"
        "    :param splits: the shares (training, validation, testing); training is what the others leave.\n"
        "    :param random_seed: seed of the shuffling.\n"
        "    :return: (training, validation, testing) row positions.\n\n"
        "    With an empty validation share, the last row serves as validation.\n    ");
    def(m, "read_as_dataset", {p("frame"), p("dataset")},
        [](Args& a) { return read_as_dataset(a.named("frame"), a.named("dataset")); },
        "A frame's columns read as a dataset read its own.\n\n"
        "    :param frame: a data frame with columns of the dataset's names (your own rows, say).\n"
        "    :param dataset: the dataset whose reading is followed.\n"
        "    :return: a new frame of the same rows and labels, in which each column the dataset holds is read\n"
        "        as the dataset read it: numbers written as text as the numbers the dataset made of them,\n"
        "        numbers and values of several kinds as the texts it made of them. Other columns are kept.\n\n"
        "    The rules of a dataset's segments compare its columns as it holds them: read your frame so\n"
        "    before selecting its rows with `query_eval`. A column that no reading makes agree with the\n"
        "    dataset's is refused with ValueError, naming the column and both kinds of values.\n    ",
        cached_attr("pandas", "DataFrame"));
    def(m, "save_obj", {p("obj"), p("name"), p("path")}, [none](Args& a) {
        save_obj(a[0], a[1], a[2]);
        return none();
    });
    def(m, "load_obj", {p("name"), p("path")}, [](Args& a) { return load_obj(a[0], a[1]); });
    def(m, "flag_biased_groups", {p("metric_group"), p("cutoff")},
        [](Args& a) { return py::object(flag_biased_groups(a[0], a[1])); },
        "Flag the most biased groups.\n\n"
        "    :param metric_group: group or segment label mapped to 100 times the privileged group's result\n"
        "        minus the unprivileged group's result.\n"
        "    :param cutoff: share of the groups, most biased first, that are considered.\n    ");
    def(m, "_get_sample_data_path", {p("folder_name", "sample_data")},
        [](Args& a) { return sample_data_path(a[0]); }, "Return the folder in which the sample data lives", Path);
    def(m, "load_sample", {p("filename").ann(builtin(&PyUnicode_Type))}, [](Args& a) { return load_sample(a[0]); },
        "Load example data from the sample data folder\n\n"
        "    A csv or pkl file is processed first: the stored object is returned, or a data frame for a csv\n"
        "    file.\n\n"
        "    :param filename: only the file name is needed, not the full path.\n"
        "    :return: the item loaded from disk.\n    ",
        any);
}

KIRV_MODULE("kirv.utils", init);

}  // namespace kirv::utils
