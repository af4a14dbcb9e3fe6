// The simple data-frame dataset: the data-frame core plus content checksums, history, filtering,
// feature comparison and a prediction cache of a model's validation predictions.
#include "interp/generic.hpp"
#include "interp/numpy_util.hpp"
#include "kirv/datasets/frame_condition.hpp"
#include "kirv/datasets/pandas/dataset_support.hpp"

namespace kirv::datasets::pandas_support {

using namespace kirv::interp;

namespace {

py::module_ pd() { return mod("pandas"); }
py::module_ np() { return mod("numpy"); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared with the bias dataset
// ---------------------------------------------------------------------------------------------

void check_split_length(const char* split, py::handle x, py::handle series, const char* what) {
    if (x.is_none() || series.is_none()) return;
    auto nx = py::len(x), ns = py::len(series);
    // The lengths are compared as plain counts, without looking at row labels. 100 training
    // feature rows with a target of 98 raise a ValueError that names the split, the kind of series
    // and both counts.
    if (nx != ns)
        interp::raise(PyExc_ValueError, std::string("The ") + split + " features have " + std::to_string(nx) +
                                            " rows but the " + split + " " + what + " has " + std::to_string(ns) +
                                            " rows.");
}

// The OrderedDict serves as lookup table and usage list at once: its front holds the least
// recently used entry and its back the most recent one.
Memo::Memo(size_t capacity) : capacity_(capacity), entries_(cached_attr("collections", "OrderedDict")()) {}

// Builds the tuple (id(owner), *args), or a null object when an argument cannot be hashed, which
// `get` treats as a miss and `put` as nothing to store. Using the id means the owner itself need
// not be hashable, and two owners that compare equal still have separate entries.
py::object Memo::key(py::handle owner, py::tuple args) {
    py::list parts;
    parts.append(builtin("id")(owner));
    for (auto a : args) parts.append(a);
    py::tuple k(parts);
    // A failed hash leaves a Python exception set. It has to be cleared here, because the null
    // return is an ordinary outcome and a pending exception would surface in some later, unrelated
    // call.
    if (PyObject_Hash(k.ptr()) == -1) {
        PyErr_Clear();
        return py::object();
    }
    return std::move(k);
}

py::object Memo::get(py::handle owner, py::tuple args) {
    py::object k = key(owner, args);
    if (!k) return py::object();
    // This lookup tells a missing key from a comparison that raised, hence the check for a pending
    // error below. It gives a borrowed reference and does not touch the usage order.
    PyObject* entry = PyDict_GetItemWithError(entries_.ptr(), k.ptr());
    if (!entry) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::object();
    }
    // The result gets a reference of its own before the order is changed, so it no longer depends
    // on the entry. The move to the back is what makes this entry the last candidate for eviction.
    py::object result = py::reinterpret_borrow<py::tuple>(entry)[1];
    entries_.attr("move_to_end")(k);
    return result;
}

void Memo::put(py::handle owner, py::tuple args, py::object result) {
    py::object k = key(owner, args);
    if (!k) return;
    // The owner is stored beside the result so that it stays alive as long as the entry does.
    // Otherwise its id could be given to a new object, which would then be served the old owner's
    // results.
    entries_[k] = py::make_tuple(owner, result);
    // Assigning to an existing key keeps its old place in an OrderedDict, so a refreshed entry
    // must be moved explicitly. The loop then pops from the front: with a capacity of 128, storing
    // a 129th distinct key drops the one unused for longest.
    entries_.attr("move_to_end")(k);
    while (py::len(entries_) > capacity_) entries_.attr("popitem")(py::arg("last") = false);
}

// Scans the whole memo for keys whose first element is the owner's id. The keys are collected
// first and deleted in a second pass, because removing entries while iterating over the dictionary
// would raise an error.
void Memo::forget(py::handle owner) {
    py::object id = builtin("id")(owner);
    py::list stale;
    for (auto k : entries_)
        if (py::object(py::reinterpret_borrow<py::tuple>(k)[0]).equal(id)) stale.append(k);
    for (auto k : stale) PyObject_DelItem(entries_.ptr(), k.ptr());
}

void fill_checksums(py::handle dataset, const std::vector<ChecksumPart>& parts, bool skip_hashing,
                    const std::vector<std::string>& zero_keys) {
    // Recorded now, hashed when first read (`ensure_checksums`): datasets made on the way (binned,
    // repaired, filtered) whose content nobody asks for are never hashed.
    py::list pending;
    // Each tuple refers to the part's data rather than to a copy. The part therefore stays alive
    // until the checksums are computed, and the hash reflects its content at that moment.
    for (auto& part : parts) pending.append(py::make_tuple(py::str(part.key), part.data, py::bool_(part.is_series)));
    py::list zeros;
    for (auto& key : zero_keys) zeros.append(py::str(key));
    // Working on the instance dictionary stores these entries directly, without going through a
    // property or attribute hook of the class.
    py::dict own = dataset.attr("__dict__");
    // An existing dictionary is kept, not replaced, so that whoever already holds it sees the
    // values once they are filled in.
    if (!own.contains("_checksum_value")) own["_checksum_value"] = py::dict();
    own["_checksum_pending"] = py::make_tuple(pending, py::bool_(skip_hashing), zeros);
}

// The `_checksum_pending` entry doubles as the flag for work still to do. While it exists the
// parts are hashed; once it is gone, further calls leave the stored values as they are.
void ensure_checksums(py::handle dataset) {
    py::dict own = dataset.attr("__dict__");
    if (!own.contains("_checksum_value")) own["_checksum_value"] = py::dict();
    // Nothing is pending either because the checksums were already computed or because no part was
    // ever recorded. Only in the second case is the overall value absent, and it becomes the empty
    // text.
    if (!own.contains("_checksum_pending")) {
        if (!own.contains("_overall_value")) own["_overall_value"] = py::str("");
        return;
    }
    py::tuple pending = own["_checksum_pending"];
    const bool skip_hashing = truthy(pending[1]);
    py::list zeros = pending[2];
    py::dict checksums = own["_checksum_value"];
    py::object total = py::int_(0);
    // The hash function is looked up only when something will be hashed. With `skip_hashing` the
    // handle stays null and the loop must leave each turn before calling it.
    py::object hash = skip_hashing ? py::object() : import_from("kirv.datasets.utils", "hash_pandas_df");
    py::object format = builtin("format");
    for (auto item : py::list(pending[0])) {
        py::tuple part = py::reinterpret_borrow<py::tuple>(item);
        py::object key = part[0], data = part[1];
        if (skip_hashing) {
            // A skipped part adds nothing to the total, so the overall checksum of a dataset
            // recorded with `skip_hashing` is "0", whichever keys are listed.
            if (PySequence_Contains(zeros.ptr(), key.ptr()) == 1) checksums[key] = "0";
            continue;
        }
        // A series becomes a one-column frame first, so the hash function is given a frame for
        // these parts too. The total is a Python integer and cannot overflow, and being a sum it
        // does not depend on the order of the parts.
        py::object h = hash(truthy(part[2]) ? data.attr("to_frame")() : data);
        total = total + h;
        checksums[key] = format(h, "x");
    }
    // The mask is 32 hexadecimal f digits, that is 2**128 - 1, so the bitwise and keeps the low
    // 128 bits. A total of 2**128 + 10 gives "a": the text has no leading zeros and its length
    // varies.
    py::object mask = py::reinterpret_steal<py::object>(PyLong_FromString("ffffffffffffffffffffffffffffffff", nullptr, 16));
    own["_overall_value"] = format(total & mask, "x");
    // The pending entry is removed last. If hashing a part raises, it is still there, and the next
    // read starts again from the first part and overwrites what was already filled in.
    PyDict_DelItemString(own.ptr(), "_checksum_pending");
}

// Never triggers hashing. It creates the dictionary when there is none, so that a later
// `ensure_checksums` fills the same object that was handed out here.
py::object checksum_dict(py::handle dataset) {
    py::dict own = dataset.attr("__dict__");
    if (!own.contains("_checksum_value")) own["_checksum_value"] = py::dict();
    return own["_checksum_value"];
}

bool filters_split(py::handle segment, py::handle split_member) {
    py::object DatasetSegment = import_from("kirv.datasets.abstract_dataset", "DatasetSegment");
    return segment.equal(DatasetSegment.attr("ALL")) || segment.equal(split_member);
}

// Converting the mask to a plain boolean array drops its index, so the frame library cannot align
// it with the labels of `data`. Missing values count as false: a mask of [true, NA, false] selects
// the first row only, whatever labels either side carries.
py::object select_rows(py::handle data, py::handle mask) {
    py::object positions = mask.attr("to_numpy")(py::arg("dtype") = builtin("bool"), py::arg("na_value") = false);
    return data[positions];
}

// Tries three sources in turn: the memo, a mask already held for the condition, and `evaluate`.
// Whichever of the last two answers is remembered, and later hits return that same object, so a
// caller that changed it would change the following answers as well.
py::object cache_query(Memo& memo, py::handle cache, py::handle condition, const RowsOf& evaluate) {
    py::tuple args = py::make_tuple(condition);
    if (py::object hit = memo.get(cache, args)) return hit;
    py::object frame = cache.attr("_cache"), eval_cache = cache.attr("_eval_cache"), rows;
    if (!eval_cache.is_none()) {
        // The membership test has to hash the condition and can fail, which is reported as a
        // negative number and not as "not held".
        int held = PySequence_Contains(eval_cache.ptr(), condition.ptr());
        if (held < 0) throw py::error_already_set();
        if (held) {
            py::object mask = eval_cache[condition];
            // A mask covers the dataset's validation rows; it answers only a cache of exactly those rows.
            if (py::len(mask) == py::len(frame)) rows = select_rows(frame, mask);
        }
    }
    // `rows` is still null when no condition cache is linked, when it lacks the condition, or when
    // the lengths differ. For example, a mask over 200 validation rows cannot answer for a cache
    // holding 50 of them, so the condition is evaluated on those 50.
    if (!rows) rows = evaluate(frame, condition);
    memo.put(cache, args, rows);
    return rows;
}

py::object cache_column(Memo& memo, py::handle cache, py::handle condition, const char* label_field,
                        const RowsOf& evaluate) {
    // The empty condition bypasses the query, since the frame library rejects an empty expression.
    // For other conditions the rows are memoised, not the column, so the target and the
    // predictions of one condition share a single evaluation.
    py::object rows = is_empty_condition(condition) ? py::object(cache.attr("_cache"))
                                                    : cache_query(memo, cache, condition, evaluate);
    return rows[cache.attr(label_field)];
}

void store_cache(Memo& memo, py::handle cache, py::handle df, const std::vector<const char*>& label_fields,
                 const std::vector<py::object>& labels) {
    // `reset_index` returns a new frame, so the caller's keeps its own row labels. With `drop` the
    // old labels are discarded instead of becoming an extra column.
    py::object frame = df.attr("reset_index")(py::arg("drop") = true);
    cache.attr("_cache") = frame;
    for (size_t i = 0; i < label_fields.size(); ++i) cache.attr(label_fields[i]) = labels[i];
    // The memo knows the cache by identity, which does not change when its rows do. Without this
    // call, earlier conditions would go on returning rows of the replaced frame.
    memo.forget(cache);
}

void link_eval_cache(Memo& memo, py::handle cache, py::handle eval_cache) {
    cache.attr("_eval_cache") = eval_cache;
    memo.forget(cache);
}

py::object own_list(py::handle names) {
    if (names.is_none()) return py::none();
    PyObject* l = PySequence_List(names.ptr());
    if (!l) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(l);
}

// Names build up over repeated filters: "d" filtered by "a > 1" and then by "b < 2" is called "d|a
// > 1|b < 2". A name of None is written as the text "None".
py::object filtered_name(py::handle name, py::handle condition) {
    return py::str(py::str(name).cast<std::string>() + "|" + py::str(condition).cast<std::string>());
}

bool is_empty_condition(py::handle condition) {
    return py::isinstance<py::str>(condition) && py::len(condition) == 0;
}

// The comparison goes by position and takes no account of row labels. Lengths should be checked
// beforehand, as `compare_feature` does, because the array library broadcasts or refuses shapes
// that differ. Two empty arrays count as equal.
bool all_equal(py::handle a, py::handle b) {
    // A missing value (NA included) equals nothing, itself included.
    return truthy(builtin("all")(np().attr("equal")(numpy_values(a), numpy_values(b))));
}

// ---------------------------------------------------------------------------------------------
// Simple dataset
// ---------------------------------------------------------------------------------------------

namespace {

const char* kModule = "kirv.datasets.pandas.simple_pandas_dataset";
// Both class pointers are set by `init`, each with a reference that is kept for good. The
// constructor, `filter` and `cache_predictions` rely on them, so they must be set before the first
// dataset is made.
PyObject* g_dataset_class = nullptr;
PyObject* g_cache_class = nullptr;

// One memo of 128 entries is shared by all the prediction caches of this module, so busy caches
// can push out each other's answers. It is never destroyed, which keeps its Python references from
// being released after the interpreter has shut down.
Memo& query_memo() {
    static Memo* memo = new Memo(128);
    return *memo;
}

// The arguments passed on to the base constructor, read by name, so their order here has no
// effect. `is_algorithmic` is left out because `construct` uses it itself.
const char* kArgs[] = {"x_train", "y_train", "prediction_train", "x_valid", "y_valid", "prediction_valid",
                       "x_test", "y_test", "prediction_test", "feature_names", "categorical_features",
                       "continuous_features", "id_features", "date_features", "history", "target_name",
                       "prediction_name", "target_categorical", "prediction_categorical", "name"};

py::object construct(Args& a) {
    py::object self = a[0];
    py::dict kw;
    for (auto* n : kArgs) kw[n] = a.named(n);
    // The dataset holds its own lists of names: a caller or builder may go on changing theirs.
    for (auto* n : {"feature_names", "categorical_features", "continuous_features", "id_features", "date_features"})
        kw[n] = own_list(a.named(n));
    // `super` is given this class explicitly. Taking the type of `self` instead would make a
    // subclass instance call this constructor again without end.
    py::object cls = py::reinterpret_borrow<py::object>(g_dataset_class);
    builtin("super")(cls, self).attr("__init__")(**kw);
    // A given history is copied, so steps added to this dataset do not appear in the list it came
    // from. Without one, whatever the base constructor set up is left alone.
    if (!a.named("history").is_none()) self.attr("_history") = own_list(a.named("history"));

    // The parts are read back from the members, after the base constructor has run, so the
    // checksums describe what the dataset really holds and not the raw arguments.
    std::vector<ChecksumPart> parts = {{"x_train", self.attr("_x_train"), false},
                                       {"x_valid", self.attr("_x_valid"), false},
                                       {"x_test", self.attr("_x_test"), false},
                                       {"y_train", self.attr("_y_train"), true},
                                       {"y_valid", self.attr("_y_valid"), true},
                                       {"y_test", self.attr("_y_test"), true}};
    if (truthy(self.attr("has_predictions"))) {
        parts.push_back({"prediction_train", self.attr("_prediction_train"), true});
        parts.push_back({"prediction_valid", self.attr("_prediction_valid"), true});
        parts.push_back({"prediction_test", self.attr("_prediction_test"), true});
    }
    std::vector<std::string> keys;
    for (auto& part : parts) keys.emplace_back(part.key);
    // All keys are passed as zero keys, so an algorithmic dataset reports "0" for each of its
    // parts instead of lacking entries.
    fill_checksums(self, parts, truthy(a.named("is_algorithmic")), keys);
    self.attr("_prediction_cache") = py::none();
    return py::none();
}

// Narrows the chosen splits and builds a new dataset from all three, leaving `self` unchanged.
// With the validation segment only `_x_valid` and `_y_valid` are reduced, while training and
// testing are passed on whole. Predictions are not handed over, so the result is built without
// them.
py::object filter(Args& a) {
    py::object self = a[0], condition = a[1], segment = a[2];
    py::object DatasetSegment = import_from("kirv.datasets.abstract_dataset", "DatasetSegment");
    const char* members[3] = {"TRAINING", "VALIDATION", "TESTING"};
    const char* all[3] = {"_all_training", "_all_validation", "_all_testing"};
    const char* xs[3] = {"_x_train", "_x_valid", "_x_test"};
    const char* ys[3] = {"_y_train", "_y_valid", "_y_test"};
    py::object x[3], y[3];
    for (int i = 0; i < 3; ++i) {
        x[i] = self.attr(xs[i]);
        y[i] = self.attr(ys[i]);
        if (!filters_split(segment, DatasetSegment.attr(members[i]))) continue;
        // The condition is evaluated once per split, on its joined frame, and the same mask is
        // applied to features and target. Both are selected by position, which keeps each target
        // beside its own feature row.
        py::object mask = frame_condition::eval_mask(self.attr(all[i]), condition);
        x[i] = select_rows(x[i], mask);
        y[i] = select_rows(y[i], mask);
    }
    // The result is of this class even when `self` belongs to a subclass. Its checksums are
    // recorded as pending, because `is_algorithmic` is left at its default of false.
    py::object cls = py::reinterpret_borrow<py::object>(g_dataset_class);
    // A filtered dataset carries the checksums of its own rows: summaries and profiles are kept
    // per checksum, and two different filters must not share them.
    return cls(py::arg("x_train") = x[0], py::arg("y_train") = y[0], py::arg("x_valid") = x[1],
               py::arg("y_valid") = y[1], py::arg("x_test") = x[2], py::arg("y_test") = y[2],
               py::arg("feature_names") = own_list(self.attr("all_feature_names")),
               py::arg("categorical_features") = own_list(self.attr("categorical_features")),
               py::arg("continuous_features") = own_list(self.attr("continuous_features")),
               py::arg("date_features") = own_list(self.attr("date_feature_names")),
               py::arg("id_features") = own_list(self.attr("id_feature_names")), py::arg("history") = self.attr("history"),
               py::arg("name") = filtered_name(self.attr("name"), condition),
               py::arg("target_name") = self.attr("target_name"),
               py::arg("target_categorical") = self.attr("target_categorical"));
}

py::object compare_feature(Args& a) {
    py::object self = a[0], other = a[1], afeature = a[2];
    // Different row counts settle the answer before any column is read, and spare the comparison
    // below arrays of unequal length.
    if (!self.attr("number_of_samples").equal(other.attr("number_of_samples"))) return py::bool_(false);
    // The target is fetched through its own attribute, and any other name through `feature`. The
    // rows must match in order: the same values in another order compare as different.
    if (!afeature.equal(self.attr("target_name")))
        return py::bool_(all_equal(self.attr("feature")(afeature).attr("to_numpy")(),
                                   other.attr("feature")(afeature).attr("to_numpy")()));
    return py::bool_(all_equal(self.attr("target").attr("to_numpy")(), other.attr("target").attr("to_numpy")()));
}

py::object cache_predictions(Args& a) {
    py::object self = a[0], predictions = a[1], prediction_name = a[2], condition = a[3];
    // The condition is applied before caching, so the cache may hold fewer rows than the
    // validation split. The length check in `cache_query` then keeps full-size masks from being
    // used on it.
    py::object rows = is_empty_condition(condition) ? predictions : predictions.attr("query")(condition);
    py::object cache = self.attr("_prediction_cache");
    // The cache object is created once and refilled afterwards, so code that already holds it sees
    // the new predictions. Refilling leaves the link to the validation conditions in place, which
    // is why only the first branch sets it.
    if (cache.is_none()) {
        cache = py::reinterpret_borrow<py::object>(g_cache_class)(rows, self.attr("target_name"), prediction_name);
        self.attr("_prediction_cache") = cache;
        py::object DatasetSegment = import_from("kirv.datasets.abstract_dataset", "DatasetSegment");
        cache.attr("set_eval_cache")(self.attr("_eval_cache")[DatasetSegment.attr("VALIDATION")]);
    } else {
        cache.attr("set_cache")(rows, self.attr("target_name"), prediction_name);
    }
    return py::none();
}

// --- prediction cache ---------------------------------------------------------------------------

py::object query_rows(py::handle frame, py::handle condition) { return frame.attr("query")(condition); }

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

void init(py::module_& m) {
    py::module_ typing = mod("typing");
    m.attr("lru_cache") = cached_attr("functools", "lru_cache");
    for (auto* n : {"Any", "Dict", "List", "Optional", "Sequence", "Union"}) m.attr(n) = typing.attr(n);
    m.attr("np") = np();
    m.attr("pd") = pd();
    py::module_ datasets = require("kirv.datasets");
    for (auto* n : {"AbstractDataset", "DatasetSegment", "PredictionCache", "SimpleDataset"})
        m.attr(n) = datasets.attr(n);
    m.attr("hash_pandas_df") = import_from("kirv.datasets.utils", "hash_pandas_df");
    py::object mixin = import_from("kirv.datasets.pandas.base_pandas_dataset", "BasePandasDatasetMixin");
    m.attr("BasePandasDatasetMixin") = mixin;

    py::object DataFrame = pd().attr("DataFrame"), Series = pd().attr("Series");
    py::object str_t = py::reinterpret_borrow<py::object>((PyObject*)&PyUnicode_Type);
    py::object bool_t = py::reinterpret_borrow<py::object>((PyObject*)&PyBool_Type);
    py::object Optional = typing.attr("Optional"), Sequence = typing.attr("Sequence"), List = typing.attr("List");
    py::object DatasetSegment = datasets.attr("DatasetSegment");
    py::object none = py::none();

    // Prediction cache.
    const char* cache_cls = "SimplePandasPredictionCache";
    py::dict cns;
    // Registers one method in the class namespace `cns`. `returns` stays a null object for methods
    // declared without a return annotation.
    auto cache_method = [&](const char* name, std::vector<Param> params, Impl impl, py::object returns = py::object()) {
        cns[name] = method(kModule, cache_cls, name, std::move(params), std::move(impl), nullptr, std::move(returns));
    };
    cache_method("__init__",
                 {p("self"), p("df").ann(DataFrame), p("target_label").ann(str_t), p("predicted_label").ann(str_t)},
                 [](Args& a) {
                     // `_eval_cache` must exist before any query, since `cache_query` reads it
                     // without checking. None means that no validation masks are linked yet, and
                     // conditions are evaluated on the rows themselves.
                     a[0].attr("_eval_cache") = py::none();
                     a[0].attr("set_cache")(a[1], a[2], a[3]);
                     return py::object(py::none());
                 });
    cache_method("get_cache_query", {p("self"), p("condition")},
                 [](Args& a) { return cache_query(query_memo(), a[0], a[1], query_rows); });
    // Without a condition the caller gets the stored frame itself, not a copy.
    cache_method("get_data", {p("self"), p("condition", "").ann(str_t)}, [](Args& a) {
        return is_empty_condition(a[1]) ? py::object(a[0].attr("_cache"))
                                        : cache_query(query_memo(), a[0], a[1], query_rows);
    }, DataFrame);
    cache_method("get_target", {p("self"), p("condition", "").ann(str_t)},
                 [](Args& a) { return cache_column(query_memo(), a[0], a[1], "_target_label", query_rows); }, Series);
    // The answer is None whatever the condition, as this cache records only a target and a
    // predicted label.
    cache_method("get_protected", {p("self"), p("condition", "").ann(str_t)},
                 [](Args&) { return py::object(py::none()); }, Series);
    cache_method("get_predicted", {p("self"), p("condition", "").ann(str_t)},
                 [](Args& a) { return cache_column(query_memo(), a[0], a[1], "_predicted_label", query_rows); },
                 Series);
    cache_method("set_eval_cache",
                 {p("self"), p("eval_cache").ann(typing.attr("Dict")[py::make_tuple(str_t, typing.attr("Any"))])},
                 [](Args& a) {
                     link_eval_cache(query_memo(), a[0], a[1]);
                     return py::object(py::none());
                 });
    cache_method("set_cache",
                 {p("self"), p("df").ann(DataFrame), p("target_label").ann(str_t), p("predicted_label").ann(str_t)},
                 [](Args& a) {
                     store_cache(query_memo(), a[0], a[1], {"_target_label", "_predicted_label"}, {a[2], a[3]});
                     return py::object(py::none());
                 });
    // This class has to be made before the dataset class, whose `get_predictions_cache` names it
    // in its return annotation.
    py::object cache_class = make_generic_class(
        kModule, cache_cls, py::make_tuple(datasets.attr("PredictionCache")[py::make_tuple(DataFrame, Series)]), cns);
    m.attr(cache_cls) = cache_class;
    g_cache_class = cache_class.inc_ref().ptr();

    // Dataset.
    const char* cls_name = "SimplePandasDataset";
    py::dict ns;
    ns["__doc__"] = "Implementation of the Simple dataset class using pandas and numpy";
    py::object opt_frame = Optional[DataFrame], opt_series = Optional[Series], opt_str = Optional[str_t];
    py::object opt_names = Optional[Sequence[str_t]];
    std::vector<Param> params = {p("self")};
    // The first letter decides the annotation: names starting with x are optional frames, while
    // the targets and predictions are optional series.
    for (auto* n : {"x_train", "y_train", "prediction_train", "x_valid", "y_valid", "prediction_valid", "x_test",
                    "y_test", "prediction_test"})
        params.push_back(p(n).def(none).ann(n[0] == 'x' ? opt_frame : opt_series));
    // The order of these parameters is what positional callers depend on. Here `date_features`
    // comes before `id_features`, unlike in `kArgs`, which does no harm there because that list is
    // read by name.
    for (auto* n : {"feature_names", "categorical_features", "continuous_features", "date_features", "id_features"})
        params.push_back(p(n).def(none).ann(opt_names));
    params.push_back(p("history").def(none).ann(Optional[List]));
    for (auto* n : {"target_name", "prediction_name", "name"}) params.push_back(p(n).def(none).ann(opt_str));
    for (auto* n : {"target_categorical", "prediction_categorical"}) params.push_back(p(n, true).ann(bool_t));
    params.push_back(p("is_algorithmic", false).ann(bool_t));
    ns["__init__"] = method(kModule, cls_name, "__init__", params, construct);
    ns["compare_feature"] = method(
        kModule, cls_name, "compare_feature",
        {p("self"), p("other_dataset").ann("AbstractDataset[pd.DataFrame, pd.Series]"), p("afeature").ann(str_t)},
        compare_feature);
    // The return annotation is a text because the class it names does not exist until the
    // namespace is complete.
    ns["filter"] = method(kModule, cls_name, "filter",
                          {p("self"), p("condition").ann(str_t),
                           p("dataset_segment").ann(DatasetSegment).def(DatasetSegment.attr("ALL"))},
                          filter, nullptr, py::str("SimplePandasDataset"));
    ns["cache_predictions"] = method(
        kModule, cls_name, "cache_predictions",
        {p("self"), p("predictions").ann(DataFrame), p("prediction_name").ann(str_t), p("condition").ann(str_t)},
        cache_predictions, nullptr, py::none());
    ns["get_predictions_cache"] = method(kModule, cls_name, "get_predictions_cache", {p("self")},
                                         [](Args& a) { return py::object(a[0].attr("_prediction_cache")); }, nullptr,
                                         Optional[cache_class]);
    // The mixin comes first among the bases, so where both define a member, its version takes
    // precedence over that of `SimpleDataset`.
    py::object cls = make_generic_class(
        kModule, cls_name, py::make_tuple(mixin, datasets.attr("SimpleDataset")[py::make_tuple(DataFrame, Series)]), ns);
    m.attr(cls_name) = cls;
    g_dataset_class = cls.inc_ref().ptr();
}

}  // namespace

KIRV_MODULE("kirv.datasets.pandas.simple_pandas_dataset", init);

}  // namespace kirv::datasets::pandas_support
