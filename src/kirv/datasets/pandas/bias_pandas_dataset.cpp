// The bias data-frame dataset: the data-frame core plus a protected attribute per split, content
// checksums, lineage history, filtering, protected-attribute queries and a prediction cache.
#include "interp/generic.hpp"
#include "kirv/datasets/frame_condition.hpp"
#include "interp/frame_util.hpp"
#include "kirv/datasets/pandas/dataset_support.hpp"

namespace kirv::datasets::pandas_support {

using namespace kirv::interp;

namespace {

// These names label the method wrappers and the two generated classes. The module path is spelled
// out again in KIRV_MODULE at the bottom, so a rename has to touch both.
const char* kModule = "kirv.datasets.pandas.bias_pandas_dataset";
const char* kClass = "BiasPandasDataset";
// Both class pointers stay null until init has built the class in question. Each then owns one
// extra reference that is never released, so it stays valid after init's local handles are gone.
PyObject* g_dataset_class = nullptr;
PyObject* g_cache_class = nullptr;

py::module_ pd() { return mod("pandas"); }
py::module_ np() { return mod("numpy"); }
// Takes a new reference for the caller and leaves the global's own count alone. It can be used
// only once init has reached its last line.
py::object dataset_class() { return py::reinterpret_borrow<py::object>(g_dataset_class); }
py::object segment(const char* member) {
    return import_from("kirv.datasets.abstract_dataset", "DatasetSegment").attr(member);
}
py::object query_eval(py::handle frame, py::handle condition) {
    return import_from("kirv.datasets.pandas.base_pandas_dataset", "query_eval")(frame, condition);
}
// `super(BiasPandasDataset, self)`: the data-frame core's members.
py::object core(py::handle self) { return builtin("super")(dataset_class(), self); }

// Allocated once and never deleted, so no destructor runs at process exit, when the interpreter
// may already be gone. All prediction cache instances share it, which is why every call passes the
// instance along.
Memo& query_memo() {
    static Memo* memo = new Memo(128);
    return *memo;
}

// Holds the answers of segment_data for all datasets, keyed by the dataset and the (name, segment,
// mask) tuple.
Memo& segment_memo() {
    static Memo* memo = new Memo(128);
    return *memo;
}

// Index 0, 1 and 2 mean training, validation and testing in every three-element array here. The
// loops pair these arrays by index alone, so an entry moved in one must be moved in all.
const char* kSplitProtected[3] = {"_protected_train", "_protected_valid", "_protected_test"};
const char* kSplitAll[3] = {"_all_training", "_all_validation", "_all_testing"};

// --- construction -------------------------------------------------------------------------------

py::object construct(Args& a) {
    // The Python signature gives col a default of None, so the check on the next line is what
    // makes it mandatory. Three of its keys are read further down.
    py::object self = a[0], col = a.named("col");
    if (col.is_none()) raise(PyExc_ValueError, "col must not be None");
    py::object history = a.named("history").is_none() ? py::object(py::list()) : a.named("history");
    // Only what the core's constructor takes goes in here. The protected values, distances,
    // indices and lineage are put on self after the core has run.
    py::dict kw;
    for (auto* n : {"x_train", "y_train", "prediction_train", "x_valid", "y_valid", "prediction_valid", "x_test",
                    "y_test", "prediction_test"})
        kw[n] = a.named(n);
    kw["feature_names"] = own_list(col["features_col"]);
    kw["categorical_features"] = own_list(col["cat_col"]);
    kw["continuous_features"] = own_list(col["cont_col"]);
    kw["id_features"] = own_list(a.named("id_features"));
    kw["date_features"] = own_list(a.named("date_features"));
    for (auto* n : {"target_name", "prediction_name", "target_categorical", "prediction_categorical", "name"})
        kw[n] = a.named(n);
    // This has to come before the rest: the steps below read _x_train, _y_train, has_predictions,
    // name and id from self, and nothing in this function sets them.
    core(self).attr("__init__")(**kw);

    py::object name = a.named("protected_name").is_none() ? py::object(py::str("protected"))
                                                          : plain_label(a.named("protected_name"));
    self.attr("_protected_name") = name;
    const char* given[3] = {"protected_train", "protected_valid", "protected_test"};
    const char* features[3] = {"x_train", "x_valid", "x_test"};
    const char* splits[3] = {"training", "validation", "testing"};
    for (int i = 0; i < 3; ++i)
        check_split_length(splits[i], a.named(features[i]), a.named(given[i]), "protected attribute");
    for (int i = 0; i < 3; ++i) {
        py::object values = a.named(given[i]);
        // A missing split becomes an empty Series instead of None, so all_protected and the split
        // loops need no null test. The dtype is given explicitly because the Series has no values
        // to infer it from.
        self.attr(kSplitProtected[i]) =
            values.is_none() ? pd().attr("Series")(py::arg("name") = name, py::arg("dtype") = np().attr("int64"))
                             : reset_rows(values);
        make_labels_plain(self.attr(kSplitProtected[i]));
    }
    // The caller's own object is kept, not a copy, so later changes to it show through self.col.
    self.attr("col") = col;
    for (auto* n : {"distances_train", "indices_train", "distances_valid", "indices_valid"}) self.attr(n) = a.named(n);

    // The parts are read back from self, not from the arguments, so the checksums cover the data
    // as the dataset holds it. The flag is false for the three feature frames and true for the
    // single columns.
    std::vector<ChecksumPart> parts = {
        {"x_train", self.attr("_x_train"), false}, {"x_valid", self.attr("_x_valid"), false},
        {"x_test", self.attr("_x_test"), false},   {"y_train", self.attr("_y_train"), true},
        {"protected_train", self.attr("_protected_train"), true}, {"y_valid", self.attr("_y_valid"), true},
        {"protected_valid", self.attr("_protected_valid"), true}, {"y_test", self.attr("_y_test"), true},
        {"protected_test", self.attr("_protected_test"), true}};
    // Without predictions no prediction entry is added at all; with them, all three splits are
    // added together.
    if (truthy(self.attr("has_predictions"))) {
        parts.push_back({"prediction_train", self.attr("_prediction_train"), true});
        parts.push_back({"prediction_valid", self.attr("_prediction_valid"), true});
        parts.push_back({"prediction_test", self.attr("_prediction_test"), true});
    }
    fill_checksums(self, parts, truthy(a.named("is_algorithmic")), {"x_train", "x_valid", "x_test"});

    // PySequence_List builds a new list, so the append below never changes the history that was
    // passed in. A history of two entries gives this dataset three and leaves the caller's at two.
    py::list lineage = py::reinterpret_steal<py::list>(PySequence_List(history.ptr()));
    // A null result means history was not iterable and Python has already set the error, which is
    // rethrown here.
    if (!lineage) throw py::error_already_set();
    // An unnamed dataset is recorded with an empty string, so the name slot of this lineage entry
    // is not None.
    py::object dataset_name = self.attr("name");
    // The checksum dictionary itself, filled when the dataset's checksums are first read.
    lineage.append(py::make_tuple(self.attr("id"), dataset_name.is_none() ? py::object(py::str("")) : dataset_name,
                                  checksum_dict(self)));
    self.attr("_history") = lineage;
    // None marks that nothing has been cached yet; cache_predictions tests for it to choose
    // between creating a cache and refilling one.
    self.attr("_prediction_cache") = py::none();
    return py::none();
}

py::object all_protected(py::handle self) {
    // The order is training, validation, testing, and row labels are kept. If splits of 3 and 2
    // rows are both labelled from 0, the result carries 0, 1, 2, 0, 1, so callers that pair it
    // with other rows convert it to an array first.
    return pd().attr("concat")(py::make_tuple(self.attr("_protected_train"), self.attr("_protected_valid"),
                                              self.attr("_protected_test")),
                               py::arg("axis") = 0);
}

// --- queries ------------------------------------------------------------------------------------

// The values of `values` where `mask` holds: by position when the mask has one entry per value,
// otherwise by row label (a split given fewer or more protected values than rows).
py::object masked(py::handle values, py::handle mask) {
    if (py::len(mask) == py::len(values)) return select_rows(values, mask);
    // Labels the mask lacks count as not selected, and mask labels without a value are dropped.
    // With a mask of true, false, true, true on rows 0 to 3, values labelled 0 to 2 get true,
    // false, true, while values labelled 0 to 5 get false for 4 and 5. The mask's labels must be
    // unique, or reindex raises.
    py::object aligned = mask.attr("reindex")(values.attr("index"), py::arg("fill_value") = false);
    return select_rows(values, aligned);
}

py::object segment_data(py::handle self, py::handle name, py::handle dataset_segment, py::handle mask) {
    // Name, segment and mask together decide the answer, so all three form the key; leaving one
    // out would hand back another query's rows.
    py::tuple args = py::make_tuple(name, dataset_segment, mask);
    if (py::object hit = segment_memo().get(self, args)) return hit;
    py::object result;
    // Any other column is left to the core, and its answer is remembered in the same memo.
    if (!name.equal(self.attr("_protected_name"))) {
        result = core(self).attr("get_segment_data")(py::arg("name") = name, py::arg("dataset_segment") = dataset_segment,
                                                     py::arg("mask") = mask);
    } else {
        // The mask is evaluated only when there is one. Otherwise rows stays a null handle and is
        // never used.
        bool unmasked = is_empty_condition(mask);
        py::object rows = unmasked ? py::object() : self.attr("get_eval")(dataset_segment, mask);
        const char* members[3] = {"TRAINING", "VALIDATION", "TESTING"};
        py::object values;
        // The test on values asks whether the handle is null, not whether the Series is true,
        // which pandas would refuse to answer. The loop stops at the first matching split.
        for (int i = 0; i < 3 && !values; ++i)
            if (dataset_segment.equal(segment(members[i]))) values = self.attr(kSplitProtected[i]);
        // A segment that is none of the three, such as ALL, takes the splits joined together.
        if (!values) values = all_protected(self);
        // With an empty mask and a single split, this is the Series held on self and not a copy,
        // so writing to the result changes the dataset.
        result = unmasked ? values : masked(values, rows);
    }
    // Stored only after the work has succeeded, so a mask that raises leaves nothing behind in the
    // memo.
    segment_memo().put(self, args, result);
    return result;
}

py::object protected_metric_params(py::handle self, py::handle mask) {
    py::object values = self.attr("_protected_valid");
    // The mask is evaluated on the validation features alone, not on the joined frame that filter
    // uses, which also carries the target and the protected column.
    if (!is_empty_condition(mask)) values = values[query_eval(self.attr("_x_valid"), mask)];
    // Rows are renumbered from 0 and the old labels dropped: if rows 1 and 3 pass the mask, they
    // come back as 0 and 1.
    return values.attr("reset_index")(py::arg("drop") = true);
}

py::object to_dataframe(py::handle self) {
    // A shallow copy of the rows as held gains the protected column; the whole is converted once.
    py::object frame = self.attr("_all_data").attr("copy")(py::arg("deep") = false);
    // A plain array has no row labels, so the values go in by position. This relies on _all_data
    // holding its rows in training, validation, testing order, and on one protected value per row.
    set_frame_item(frame, self.attr("_protected_name"),
                   np().attr("concatenate")(py::make_tuple(self.attr("_protected_train"), self.attr("_protected_valid"),
                                                           self.attr("_protected_test"))));
    return pandas_support::converted_frame(frame);
}

py::object data_profile(py::handle self) {
    py::object profile = core(self).attr("generate_data_profile")();
    // A protected attribute kept among the features (remove_protected_from_features=False) is one
    // column: profiled once, as the feature it is.
    py::object protected_name = self.attr("_protected_name");
    // On a match the core's profile is returned as it stands, with nothing added.
    for (auto existing : profile.attr("feature_profiles"))
        if (py::object(existing.attr("feature")).equal(protected_name)) return profile;
    py::object FeatureType = import_from("kirv.dataprofile.dataprofile", "FeatureType");
    // The attribute is profiled as categorical whatever its dtype, over the values of all three
    // splits.
    py::object feature = self.attr("get_feature_profile")(self.attr("_protected_name"),
                                                          all_protected(self).attr("tolist")(),
                                                          py::arg("atype") = FeatureType.attr("Categorical"));
    profile.attr("add_feature_profile")(feature);
    return profile;
}

py::object compare_feature(py::handle self, py::handle other, py::handle afeature) {
    // Checked first, so datasets of different size are unequal without any column being read.
    if (!self.attr("number_of_samples").equal(other.attr("number_of_samples"))) return py::bool_(false);
    if (afeature.equal(self.attr("_protected_name"))) {
        py::object BiasDataset = import_from("kirv.datasets", "BiasDataset");
        // Another kind of dataset has no protected attribute to compare with, so the answer is
        // false and not an attribute error.
        if (!py::isinstance(other, BiasDataset)) return py::bool_(false);
        // The other dataset's protected values are compared whatever they are called there. Arrays
        // are used so that rows pair up by position and differing labels do not matter.
        return py::bool_(all_equal(self.attr("protected").attr("to_numpy")(), other.attr("protected").attr("to_numpy")()));
    }
    // The protected name was tested before this, so a protected attribute that is also a feature
    // is compared as the protected one. What falls through to the last line is the target.
    if (!afeature.equal(self.attr("target_name")))
        return py::bool_(all_equal(self.attr("feature")(afeature).attr("to_numpy")(),
                                   other.attr("feature")(afeature).attr("to_numpy")()));
    return py::bool_(all_equal(self.attr("target").attr("to_numpy")(), other.attr("target").attr("to_numpy")()));
}

// Rows where `lt_feature` is above `gt_feature`. The two columns are compared directly, so no
// column name or value is ever written into a condition.
py::object ordering_violations(py::handle self, py::handle gt, py::handle lt, py::handle ids_arg) {
    py::object names = self.attr("all_feature_names"), target_name = self.attr("target_name");
    py::object protected_name = self.attr("_protected_name");
    // Both names are checked before any table is built. A valid name is a feature, the protected
    // attribute or the target.
    for (py::handle side : {gt, lt}) {
        // PySequence_Contains gives 1, 0 or -1, and -1 means a Python error is pending, so it must
        // not be read as "found".
        int known = PySequence_Contains(names.ptr(), side.ptr());
        if (known < 0) throw py::error_already_set();
        if (!known && !side.equal(protected_name) && !side.equal(target_name))
            raise(PyExc_ValueError, "Feature or target " + py::str(side).cast<std::string>() + " does not exist.");
    }
    // Selecting by a list and resetting the index makes a separate frame, so the columns added
    // below do not reach the dataset. Its rows are numbered from 0, matching the positions looked
    // up later.
    py::object table = self.attr("all_features")[py::list(names)].attr("reset_index")(py::arg("drop") = true);
    // The table has been renumbered while the target may keep other labels, so both added columns
    // go in as arrays, by position.
    set_frame_item(table, target_name, self.attr("target").attr("to_numpy")());
    set_frame_item(table, protected_name, all_protected(self).attr("to_numpy")());
    // None means the dataset's own id features, while an explicitly empty tuple asks for no ids
    // and takes the numbering branch below.
    py::object ids = ids_arg.is_none() ? py::object(self.attr("id_feature_names")) : py::reinterpret_borrow<py::object>(ids_arg);
    const char* id_col = "order_violation_id";
    // Left empty when there are no ids; the id column is then already in the table and needs no
    // naming step.
    RowNaming naming;
    if (py::len(ids) > 0) {
        py::object valid = self.attr("id_feature_names");
        for (auto id : ids) {
            int ok = PySequence_Contains(valid.ptr(), id.ptr());
            if (ok < 0) throw py::error_already_set();
            if (!ok) raise(PyExc_ValueError, py::str(id).cast<std::string>() + " is not a valid id feature.");
        }
        // The id values as text joined by "-", made for the rows read only.
        naming = [ids](py::handle found) {
            py::object record;
            for (auto id : ids) {
                py::object text = found[id].attr("astype")(builtin("str"));
                // The first id starts the text without a separator, since record is still a null
                // handle. Ids of 7 and 12 in one row give "7-12".
                record = record ? py::object(record + py::str("-") + text) : text;
            }
            return record;
        };
    } else {
        // Without ids, a violation is identified by its row number, from 0 to the row count less
        // one, across all splits.
        set_frame_item(table, py::str(id_col), np().attr("arange")(py::len(table)));
    }
    // The argument order matters: a row with 5 in the lt column and 3 in the gt column is a
    // violation, and swapping the two would report the rows that are in order.
    py::object positions = greater_positions(table[lt], table[gt]);
    py::list delivered;
    delivered.append(lt);
    delivered.append(gt);
    delivered.append(py::str(id_col));
    return row_pairs_at(table, positions, delivered, id_col, naming);
}

py::object filter(py::handle self, py::handle condition, py::handle dataset_segment) {
    const char* members[3] = {"TRAINING", "VALIDATION", "TESTING"};
    const char* xs[3] = {"_x_train", "_x_valid", "_x_test"};
    const char* ys[3] = {"_y_train", "_y_valid", "_y_test"};
    py::object x[3], y[3], prot[3];
    for (int i = 0; i < 3; ++i) {
        // A split the filter does not apply to keeps all its rows, as in the simple dataset.
        x[i] = self.attr(xs[i]);
        y[i] = self.attr(ys[i]);
        prot[i] = self.attr(kSplitProtected[i]);
        if (!filters_split(dataset_segment, segment(members[i]))) continue;
        // The mask is evaluated on the split's joined frame, so the condition may name the target
        // or the protected attribute as well as features.
        py::object mask = frame_condition::eval_mask(self.attr(kSplitAll[i]), condition);
        x[i] = select_rows(self.attr(xs[i]), mask);
        y[i] = select_rows(self.attr(ys[i]), mask);
        // The protected values may differ in number from the split's rows, so they go through
        // masked and not straight to select_rows.
        prot[i] = masked(self.attr(kSplitProtected[i]), mask);
    }
    // Rebuilt with the three keys that construct reads from col. Predictions, distances and
    // indices are not handed on, so the filtered dataset starts without them; history is, and
    // construct adds the new dataset's own entry to it.
    py::dict col;
    col["features_col"] = own_list(self.attr("all_feature_names"));
    col["cat_col"] = own_list(self.attr("categorical_features"));
    col["cont_col"] = own_list(self.attr("continuous_features"));
    // A filtered dataset carries the checksums of its own rows (they identify its summaries).
    return dataset_class()(
        py::arg("x_train") = x[0], py::arg("y_train") = y[0], py::arg("protected_train") = prot[0],
        py::arg("x_valid") = x[1], py::arg("y_valid") = y[1], py::arg("protected_valid") = prot[1],
        py::arg("x_test") = x[2], py::arg("y_test") = y[2], py::arg("protected_test") = prot[2], py::arg("col") = col,
        py::arg("date_features") = own_list(self.attr("date_feature_names")),
        py::arg("id_features") = own_list(self.attr("id_feature_names")), py::arg("history") = self.attr("history"),
        py::arg("name") = filtered_name(self.attr("name"), condition),
        py::arg("protected_name") = self.attr("_protected_name"), py::arg("target_name") = self.attr("target_name"),
        py::arg("target_categorical") = self.attr("target_categorical"));
}

py::object cache_predictions(py::handle self, py::handle predictions, py::handle prediction_name,
                             py::handle condition) {
    // The condition is evaluated on the predictions frame itself, not on the dataset's rows. An
    // empty one passes the caller's frame on as it is.
    py::object rows = is_empty_condition(condition) ? py::reinterpret_borrow<py::object>(predictions)
                                                    : predictions[query_eval(predictions, condition)];
    py::object cache = self.attr("_prediction_cache");
    // A later call refills the same cache object, so code that already holds it from
    // get_predictions_cache sees the new predictions.
    if (cache.is_none()) {
        cache = py::reinterpret_borrow<py::object>(g_cache_class)(rows, self.attr("target_name"),
                                                                  self.attr("_protected_name"), prediction_name);
        self.attr("_prediction_cache") = cache;
        // The cache's constructor sets _eval_cache to None, so the link to the dataset's
        // validation entry can be made only after construction. Refilling does not repeat it.
        cache.attr("set_eval_cache")(self.attr("_eval_cache")[segment("VALIDATION")]);
    } else {
        cache.attr("set_cache")(rows, self.attr("target_name"), self.attr("_protected_name"), prediction_name);
    }
    return py::none();
}

// --- prediction cache ---------------------------------------------------------------------------

py::object query_rows(py::handle frame, py::handle condition) {
    // Handed to cache_query and cache_column as the way to pick the rows of a cached frame that
    // meet a condition.
    return py::reinterpret_borrow<py::object>(frame)[query_eval(frame, condition)];
}

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

void init(py::module_& m) {
    py::module_ typing = mod("typing");
    for (auto* n : {"Any", "Dict", "Iterator", "List", "Optional", "Tuple", "Union"}) m.attr(n) = typing.attr(n);
    m.attr("np") = np();
    m.attr("pd") = pd();
    py::module_ datasets = require("kirv.datasets");
    for (auto* n : {"AbstractDataset", "BiasDataset", "PredictionCache", "DatasetSegment"}) m.attr(n) = datasets.attr(n);
    // DataProfile is read back from the module further down as a return annotation, so it must be
    // set before the dataset's methods are added.
    for (auto* n : {"DataProfile", "FeatureType"}) m.attr(n) = import_from("kirv.dataprofile.dataprofile", n);
    m.attr("hash_pandas_df") = import_from("kirv.datasets.utils", "hash_pandas_df");
    py::object mixin = import_from("kirv.datasets.pandas.base_pandas_dataset", "BasePandasDatasetMixin");
    m.attr("BasePandasDatasetMixin") = mixin;
    m.attr("query_eval") = import_from("kirv.datasets.pandas.base_pandas_dataset", "query_eval");

    py::object DataFrame = pd().attr("DataFrame"), Series = pd().attr("Series");
    py::object str_t = py::reinterpret_borrow<py::object>((PyObject*)&PyUnicode_Type);
    py::object DatasetSegment = datasets.attr("DatasetSegment");
    py::object Optional = typing.attr("Optional");
    py::object series_or_str = typing.attr("Union")[py::make_tuple(Series, str_t)];
    py::object none = py::none();

    // Prediction cache.
    const char* cache_cls = "BiasPandasPredictionCache";
    py::dict cns;
    auto cache_method = [&](const char* name, std::vector<Param> params, Impl impl, py::object returns = py::object()) {
        cns[name] = method(kModule, cache_cls, name, std::move(params), std::move(impl), nullptr, std::move(returns));
    };
    // Shared by the constructor and set_cache, because the constructor passes its four arguments
    // straight on.
    std::vector<Param> frame_params = {p("self"), p("df").ann(DataFrame), p("target_label").ann(str_t),
                                       p("protected_label").ann(str_t), p("predicted_label").ann(str_t)};
    // set_cache is called through the Python attribute, so a subclass that overrides it is
    // honoured during construction too.
    cache_method("__init__", frame_params, [](Args& a) {
        a[0].attr("_eval_cache") = py::none();
        a[0].attr("set_cache")(a[1], a[2], a[3], a[4]);
        return py::object(py::none());
    });
    // Label names and argument values pair up by position: target, protected, predicted. The
    // column getters below look the labels up by these attribute names.
    cache_method("set_cache", frame_params, [](Args& a) {
        // Answers of the earlier frame do not outlive it.
        store_cache(query_memo(), a[0], a[1], {"_target_label", "_protected_label", "_predicted_label"},
                    {a[2], a[3], a[4]});
        return py::object(py::none());
    });
    cache_method("set_eval_cache",
                 {p("self"), p("eval_cache").ann(typing.attr("Dict")[py::make_tuple(str_t, typing.attr("Any"))])},
                 [](Args& a) {
                     link_eval_cache(query_memo(), a[0], a[1]);
                     return py::object(py::none());
                 });
    cache_method("get_cache_query", {p("self"), p("condition")},
                 [](Args& a) { return cache_query(query_memo(), a[0], a[1], query_rows); }, DataFrame);
    // An empty condition returns the whole cached frame without a query, whereas get_cache_query
    // has no such shortcut and no default.
    cache_method("get_data", {p("self"), p("condition", "").ann(str_t)}, [](Args& a) {
        return is_empty_condition(a[1]) ? py::object(a[0].attr("_cache"))
                                        : cache_query(query_memo(), a[0], a[1], query_rows);
    }, DataFrame);
    struct Column { const char* name; const char* label; };
    for (auto c : {Column{"get_target", "_target_label"}, Column{"get_protected", "_protected_label"},
                   Column{"get_predicted", "_predicted_label"}}) {
        // The method outlives this loop, so its lambda captures an owned copy of the label.
        std::string label = c.label;
        cache_method(c.name, {p("self"), p("condition", "").ann(str_t)},
                     [label](Args& a) { return cache_column(query_memo(), a[0], a[1], label.c_str(), query_rows); },
                     series_or_str);
    }
    py::object cache_class = make_generic_class(
        kModule, cache_cls, py::make_tuple(datasets.attr("PredictionCache")[py::make_tuple(DataFrame, Series)]), cns);
    m.attr(cache_cls) = cache_class;
    // The extra reference lets cache_predictions create instances after the local handle has been
    // released.
    g_cache_class = cache_class.inc_ref().ptr();

    // Dataset.
    py::dict ns;
    auto add = [&](const char* name, std::vector<Param> params, Impl impl, py::object returns = py::object()) {
        ns[name] = method(kModule, kClass, name, std::move(params), std::move(impl), nullptr, std::move(returns));
    };
    auto add_property = [&](const char* name, Impl impl) {
        ns[name] = property(method(kModule, kClass, name, {p("self")}, std::move(impl)));
    };
    // The order pushed here is the positional order Python callers see. construct reads everything
    // but self by name, so a reordering would break positional callers without any sign on the C++
    // side.
    std::vector<Param> params = {p("self")};
    for (auto* n : {"x_train", "y_train", "protected_train", "prediction_train", "x_valid", "y_valid", "protected_valid",
                    "prediction_valid", "x_test", "y_test", "protected_test", "prediction_test", "col",
                    "distances_train", "indices_train", "distances_valid", "indices_valid", "history", "target_name"})
        params.push_back(p(n).def(none));
    params.push_back(p("target_categorical", true));
    params.push_back(p("protected_name").def(none));
    params.push_back(p("prediction_name").def(none));
    params.push_back(p("prediction_categorical", true));
    for (auto* n : {"id_features", "date_features", "name"}) params.push_back(p(n).def(none));
    params.push_back(p("is_algorithmic", false));
    add("__init__", params, construct);
    // Each split's frame of features and target holds the split's protected values too, once made.
    for (int i = 0; i < 3; ++i)
        add_property(kSplitAll[i], [i](Args& a) {
            py::object self = a[0];
            py::dict own = self.attr("__dict__");
            // One marker per split is kept in the instance dictionary, for example
            // "_protected_in_all_training". It relies on joined_frame giving the same frame each
            // time, as the column is added only once.
            py::str done(std::string("_protected_in") + kSplitAll[i]);
            py::object frame = joined_frame(self, kSplitAll[i]);
            if (!own.contains(done)) {
                set_frame_item(frame, self.attr("_protected_name"), self.attr(kSplitProtected[i]));
                // Set after the column is in place, so a failed assignment is tried again on the
                // next access.
                own[done] = true;
            }
            return frame;
        });
    add_property("protected_name", [](Args& a) { return py::object(a[0].attr("_protected_name")); });
    add_property("protected_training", [](Args& a) { return py::object(a[0].attr("_protected_train")); });
    add_property("protected_validation", [](Args& a) { return py::object(a[0].attr("_protected_valid")); });
    add_property("protected_testing", [](Args& a) { return py::object(a[0].attr("_protected_test")); });
    // Joined anew on each access, unlike the three split properties above, which return the Series
    // held on the dataset.
    add_property("protected", [](Args& a) { return all_protected(a[0]); });
    add("get_dataset_history", {p("self")}, [](Args& a) { return py::object(a[0].attr("history")); });
    add("get_dataset_checksum", {p("self")}, [](Args& a) { return py::object(a[0].attr("_checksum")); });
    add("to_dataframe", {p("self")}, [](Args& a) { return to_dataframe(a[0]); });
    add("generate_data_profile", {p("self")}, [](Args& a) { return data_profile(a[0]); },
        m.attr("DataProfile"));
    add("get_segment_data",
        {p("self"), p("name").ann(str_t), p("dataset_segment").def(DatasetSegment.attr("ALL")),
         p("mask", "").ann(str_t)},
        [](Args& a) { return segment_data(a[0], a[1], a[2], a[3]); });
    add("compare_feature", {p("self"), p("other_dataset").ann(datasets.attr("AbstractDataset")), p("afeature").ann(str_t)},
        [](Args& a) { return compare_feature(a[0], a[1], a[2]); });
    add("check_column_ordering_violations",
        {p("self"), p("gt_feature").ann(str_t), p("lt_feature").ann(str_t),
         p("ids").def(none).ann(Optional[typing.attr("Tuple")[py::make_tuple(str_t, py::ellipsis())]])},
        [](Args& a) { return ordering_violations(a[0], a[1], a[2], a[3]); }, typing.attr("Iterator"));
    add("get_protected_metric_calculation_params", {p("self"), p("mask", "").ann(str_t)},
        [](Args& a) { return protected_metric_params(a[0], a[1]); }, typing.attr("Any"));
    // The return annotation is the class name as text, because the class itself does not exist
    // until the end of init.
    add("filter",
        {p("self"), p("condition").ann(str_t), p("dataset_segment").def(DatasetSegment.attr("ALL"))},
        [](Args& a) { return filter(a[0], a[1], a[2]); }, py::str(kClass));
    add("cache_predictions",
        {p("self"), p("predictions").ann(DataFrame), p("prediction_name").ann(str_t), p("condition", "").ann(str_t)},
        [](Args& a) { return cache_predictions(a[0], a[1], a[2], a[3]); }, none);
    // Optional because the result is None until cache_predictions has run. The annotation needs
    // cache_class, so the cache class has to be built before this point.
    add("get_predictions_cache", {p("self")}, [](Args& a) { return py::object(a[0].attr("_prediction_cache")); },
        Optional[cache_class]);
    // The mixin comes first among the bases, so its methods win over those of BiasDataset, and the
    // super call in core reaches it first.
    py::object cls = make_generic_class(
        kModule, kClass, py::make_tuple(mixin, datasets.attr("BiasDataset")[py::make_tuple(DataFrame, Series)]), ns);
    m.attr(kClass) = cls;
    // core and filter need this pointer, so no dataset can be constructed before it is set.
    g_dataset_class = cls.inc_ref().ptr();
}

}  // namespace

KIRV_MODULE("kirv.datasets.pandas.bias_pandas_dataset", init);

}  // namespace kirv::datasets::pandas_support
