// The data-frame dataset core: a dataset's training, validation and testing frames, its feature
// kinds, condition strings evaluated into row masks, masked column access, statistics, histograms,
// data profiles and data-consistency checks. The simple and bias data-frame datasets derive from
// `BasePandasDatasetMixin`.
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/cut.hpp"
#include "core/histogram.hpp"
#include "core/scaled.hpp"
#include "interp/counts.hpp"
#include "interp/distinct.hpp"
#include "interp/interp.hpp"
#include "kirv/datasets/date_parsing.hpp"
#include "kirv/datasets/frame_condition.hpp"
#include "interp/frame_util.hpp"
#include "kirv/datasets/value_order.hpp"
#include "kirv/datasets/pandas/dataset_support.hpp"

namespace kirv::datasets::pandas::base_pandas_dataset {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

const char* kModule = "kirv.datasets.pandas.base_pandas_dataset";
const char* kClass = "BasePandasDatasetMixin";

struct State {
    py::object pd, np;
    py::object segment, ALL, TRAINING, VALIDATION, TESTING;
    py::object pandas_backend;
    py::object cache_cls;
};

State& st() {
    static State* s = new State;
    return *s;
}

py::object none() { return py::none(); }
bool eq(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
bool is_empty_text(py::handle o) { return py::isinstance<py::str>(o) && PyUnicode_GET_LENGTH(o.ptr()) == 0; }
std::string text(py::handle o) { return py::str(o).cast<std::string>(); }

// Lazily bound names of the shared value types.
py::object dataprofile_attr(const char* name) { return import_from("kirv.dataprofile.dataprofile", name); }

// ---------------------------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------------------------

// A split's rows numbered 0, 1, ...: a copy of the caller's object, or the object itself relabelled
// when the library made it for this dataset alone (`OwnedFrames`).
py::object relabel(py::handle o) {
    return o.attr("set_axis")(st().pd.attr("RangeIndex")(py::len(o)), py::arg("axis") = 0, py::arg("copy") = false);
}
py::object reset(py::handle o) {
    if (!pandas_support::OwnedFrames::active() || o.is_none()) return o.attr("reset_index")(py::arg("drop") = true);
    return relabel(o);
}

// Rows stacked in order. Empty parts shape neither the result's columns' types nor its content, so
// a split that was left out cannot turn numeric columns into object columns.
py::object stack(const std::vector<py::object>& parts) {
    py::list used;
    for (auto& p : parts)
        if (py::len(p) > 0) used.append(p);
    if (py::len(used) == 0)
        for (auto& p : parts) used.append(p);
    // The parts are the dataset's own: one part is shared, several are joined into a new frame.
    if (py::len(used) == 1) return relabel(used[0]);
    return relabel(st().pd.attr("concat")(used));
}

py::object side_by_side(py::handle a, py::handle b) {
    return st().pd.attr("concat")(py::make_tuple(a, b), py::arg("axis") = 1);
}

// The names of `items` in their given order, each once, leaving out those in any of `excluded`
// (sets): kind lists keep the caller's order, so results do not vary from one process to the next.
py::list ordered_without(py::handle items, std::initializer_list<py::object> excluded) {
    py::list out;
    py::set seen;
    for (auto item : items) {
        if (seen.contains(item)) continue;
        bool skip = false;
        for (auto& ex : excluded)
            if (ex.contains(item)) { skip = true; break; }
        seen.add(item);
        if (!skip) out.append(item);
    }
    return out;
}

void refuse_duplicate_columns(py::handle frame) {
    py::object columns = frame.attr("columns");
    if (!truthy(columns.attr("has_duplicates"))) return;
    py::list names = builtin("list")(unique(columns[duplicated(columns)]));
    raise(PyExc_ValueError, "Duplicate column names " + py::repr(names).cast<std::string>() +
                                ": every column needs a name of its own.");
}

// The features a segment rule may name must be nameable in a condition, each by a text of its own:
// a name with a back quote or a line break is refused, and so are two features whose labels read
// as the same text (the number 2 and the text "2").
void refuse_unnameable_features(const py::list& categorical, const py::list& continuous) {
    std::map<std::string, py::object> seen;
    for (const py::list* names : {&categorical, &continuous}) {
        for (auto label : *names) {
            std::string text_form = frame_condition::utf8_text(py::str(label));
            frame_condition::quoted_column(label);
            auto [at, fresh] = seen.emplace(text_form, py::reinterpret_borrow<py::object>(label));
            if (!fresh && !eq(at->second, label))
                raise(PyExc_ValueError, "The columns " + py::repr(at->second).cast<std::string>() + " and " +
                                            py::repr(label).cast<std::string>() +
                                            " read as the same name in a condition: every feature needs a name of its own.");
        }
    }
}

py::object construct(Args& a) {
    const State& S = st();
    py::object self = a[0];
    py::object x_train = a[1], y_train = a[2], prediction_train = a[3];
    py::object x_valid = a[4], y_valid = a[5], prediction_valid = a[6];
    py::object x_test = a[7], y_test = a[8], prediction_test = a[9];
    py::object feature_names = a[10], categorical = a[11], continuous = a[12], date_features = a[13],
               id_features = a[14], history = a[15], target_name = a[16], prediction_name = a[17], name = a[18];
    py::object target_categorical = a[19], prediction_categorical = a[20];

    // 1-5
    if (feature_names.is_none()) raise(PyExc_ValueError, "No feature names specified.");
    // Labels that are texts of another type of text (NumPy's) are held as the plain texts they are,
    // in the names and in the tables alike.
    feature_names = plain_labels(feature_names);
    for (py::object* names : {&categorical, &continuous, &date_features, &id_features}) *names = plain_labels(*names);
    target_name = plain_label(target_name);
    prediction_name = plain_label(prediction_name);
    self.attr("_target_name") = target_name.is_none() ? py::object(py::str("target")) : target_name;
    self.attr("_prediction_name") = prediction_name;
    if (categorical.is_none()) categorical = py::list();
    if (continuous.is_none()) continuous = py::list();
    if (date_features.is_none()) date_features = py::list();
    if (id_features.is_none()) id_features = py::list();
    self.attr("_history") = history.is_none() ? py::object(py::list()) : history;

    // The caller's own frames and series, kept for the length checks after the other validations.
    const py::object given[9] = {x_train, y_train, prediction_train, x_valid, y_valid, prediction_valid,
                                 x_test, y_test, prediction_test};

    // 6
    py::object tname = self.attr("_target_name");
    py::object pname = self.attr("_prediction_name");
    auto empty_frame = [&]() { return S.pd.attr("DataFrame")(py::arg("columns") = feature_names); };
    auto empty_target = [&]() {
        return S.pd.attr("Series")(py::list(), py::arg("dtype") = S.np.attr("int64"), py::arg("name") = tname);
    };
    if (x_train.is_none()) x_train = empty_frame();
    if (y_train.is_none()) y_train = empty_target();
    if (x_valid.is_none()) x_valid = empty_frame();
    if (y_valid.is_none()) y_valid = empty_target();
    if (x_test.is_none()) x_test = empty_frame();
    if (y_test.is_none()) y_test = empty_target();
    auto empty_prediction = [&](py::handle y) {
        return S.pd.attr("Series")(py::list(), py::arg("dtype") = y.attr("dtype"), py::arg("name") = pname);
    };
    if (prediction_train.is_none()) prediction_train = empty_prediction(y_train);
    if (prediction_valid.is_none()) prediction_valid = empty_prediction(y_valid);
    if (prediction_test.is_none()) prediction_test = empty_prediction(y_test);

    // 7
    const std::pair<py::object*, const char*> kinds[] = {
        {&categorical, "Categorical feature \""}, {&continuous, "Continuous feature \""}, {&date_features, "Date feature \""},
        {&id_features, "ID feature\" "}};
    for (auto& [lst, words] : kinds) {
        for (auto n : builtin("set")(*lst)) {
            if (!contains(feature_names, n)) {
                if (std::string(words) == "ID feature\" ")
                    raise(PyExc_ValueError, "ID feature\" " + text(n) + "\" not present in features.");
                raise(PyExc_ValueError, std::string(words, std::strlen(words) - 1) + "\"" + text(n) + "\" not present in features.");
            }
        }
    }
    // 8
    py::object cat_set = builtin("set")(categorical);
    py::object cont_set = builtin("set")(continuous);
    py::list both = builtin("list")(cat_set.attr("intersection")(cont_set));
    if (py::len(both) > 0)
        raise(PyExc_ValueError, "Features " + py::repr(both).cast<std::string>() + " are  both categorical and continuous.");
    // 9
    py::object id_set = builtin("set")(id_features);
    py::object date_set = builtin("set")(date_features);
    py::list cats = ordered_without(categorical, {id_set, date_set});
    py::list conts = ordered_without(continuous, {id_set, date_set});
    refuse_unnameable_features(cats, conts);
    // 10
    self.attr("_x_train") = reset(x_train);
    self.attr("_x_valid") = reset(x_valid);
    self.attr("_x_test") = reset(x_test);
    self.attr("_y_train") = reset(y_train);
    self.attr("_y_valid") = reset(y_valid);
    self.attr("_y_test") = reset(y_test);
    self.attr("_prediction_train") = reset(prediction_train);
    self.attr("_prediction_valid") = reset(prediction_valid);
    self.attr("_prediction_test") = reset(prediction_test);
    for (const char* split : {"_x_train", "_x_valid", "_x_test", "_y_train", "_y_valid", "_y_test", "_prediction_train",
                              "_prediction_valid", "_prediction_test"})
        make_labels_plain(self.attr(split));
    // 11-12
    self.attr("_feature_names") = feature_names;
    self.attr("_categorical_features") = cats;
    self.attr("_continuous_features") = conts;
    self.attr("_date_features") = date_features;
    self.attr("_id_features") = id_features;
    self.attr("_target_categorical") = target_categorical;
    self.attr("_prediction_categorical") = prediction_categorical;
    self.attr("_name") = name;
    self.attr("_id") = builtin("str")(mod("uuid").attr("uuid4")());
    // 13
    py::object specified = builtin("set")(cats).attr("union")(conts, id_features, date_features);
    py::object unspecified = builtin("set")(feature_names).attr("difference")(specified);
    if (py::len(unspecified) > 0)
        raise(PyExc_ValueError, "Category of features " + py::repr(unspecified).cast<std::string>() + "  are not specified.");
    // 14
    auto num_features = py::len(feature_names);
    auto ncols = [](py::handle f) { return py::len(f.attr("columns")); };
    auto n_train = ncols(self.attr("_x_train")), n_valid = ncols(self.attr("_x_valid")),
         n_test = ncols(self.attr("_x_test"));
    if (num_features != n_train)
        raise(PyExc_ValueError, "Expecting " + std::to_string(n_train) + " feature names  but you provided " +
                                    std::to_string(num_features) + ".");
    if (n_train != n_valid)
        raise(PyExc_ValueError, "Expecting " + std::to_string(n_train) + " features in validation data but you provided " +
                                    std::to_string(n_valid) + ".");
    if (n_train != n_test)
        raise(PyExc_ValueError, "Expecting " + std::to_string(n_train) + " features in test data but you provided " +
                                    std::to_string(n_test) + ".");
    // Series whose length disagrees with their features would be padded with missing values.
    const char* splits[3] = {"training", "validation", "testing"};
    for (int k = 0; k < 3; ++k) {
        pandas_support::check_split_length(splits[k], given[3 * k], given[3 * k + 1], "target");
        pandas_support::check_split_length(splits[k], given[3 * k], given[3 * k + 2], "prediction");
    }
    // 15
    py::list date_idx, id_idx, other_idx;
    {
        std::size_t k = 0;
        for (auto n : feature_names) {
            bool d = contains(date_features, n), i = contains(id_features, n);
            if (d) date_idx.append(k);
            if (i) id_idx.append(k);
            if (!d && !i) other_idx.append(k);
            ++k;
        }
    }
    self.attr("_date_indices") = date_idx;
    self.attr("_id_indices") = id_idx;
    self.attr("_non_date_id_indices") = other_idx;
    // 16-18: the frames of all rows and of each split with its target (and predictions) are made
    // from the splits when first read (`joined_frame`): until then the dataset holds its rows once.
    // Features are read by name: two feature columns of one name would make every read of it ambiguous.
    for (const char* split : {"_x_train", "_x_valid", "_x_test"}) refuse_duplicate_columns(self.attr(split));
    // 19
    pandas_support::checksum_dict(self);  // empty until the subclass records what it hashes
    py::dict caches;
    for (auto member : S.segment) caches[member] = S.cache_cls();
    self.attr("_eval_cache") = caches;
    return none();
}

// ---------------------------------------------------------------------------------------------
// Frames and kinds
// ---------------------------------------------------------------------------------------------

// The frames made of the splits: all rows of the features, target or predictions stacked, and the
// features beside the target (and the predictions, when there are any) of all rows or one split.
// Each is made on first reading and kept.
struct Joined {
    const char* name;
    const char* parts[3];  // stacked: the three splits; side by side: features, target, predictions
    bool stacked;
};
const Joined kJoined[] = {
    {"_all_features", {"_x_train", "_x_valid", "_x_test"}, true},
    {"_all_target", {"_y_train", "_y_valid", "_y_test"}, true},
    {"_all_prediction", {"_prediction_train", "_prediction_valid", "_prediction_test"}, true},
    {"_all_data", {"_all_features", "_all_target", "_all_prediction"}, false},
    {"_all_training", {"_x_train", "_y_train", "_prediction_train"}, false},
    {"_all_validation", {"_x_valid", "_y_valid", "_prediction_valid"}, false},
    {"_all_testing", {"_x_test", "_y_test", "_prediction_test"}, false},
};

py::object joined_frame(py::handle self, const Joined& j) {
    py::dict own = self.attr("__dict__");
    py::str key(std::string("_joined") + j.name);
    if (own.contains(key)) return own[key];
    py::object out;
    if (j.stacked) {
        out = stack({self.attr(j.parts[0]), self.attr(j.parts[1]), self.attr(j.parts[2])});
    } else {
        out = side_by_side(self.attr(j.parts[0]), self.attr(j.parts[1]));
        if (truthy(self.attr("has_predictions"))) out = side_by_side(out, self.attr(j.parts[2]));
    }
    own[key] = out;
    return out;
}

py::object pick_columns(py::handle self, const char* frame, const char* positions) {
    py::object f = self.attr(frame);
    return f.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), self.attr(positions))];
}

py::object names_at(py::handle self, const char* positions) {
    py::object arr = st().np.attr("array")(self.attr("_feature_names"));
    py::object idx = self.attr(positions);
    if (py::len(idx) == 0) return py::tuple();
    return builtin("tuple")(arr[st().np.attr("asarray")(idx, py::arg("dtype") = st().np.attr("intp"))].attr("tolist")());
}

// The kind setters: `value` becomes the `primary` kind and every other plain feature the `other`.
void set_kind(py::handle self, py::handle value_given, const char* primary, const char* other) {
    py::object setf = builtin("set");
    // Read the names once: a generator or other one-pass iterable gives them only once.
    py::object value = builtin("list")(value_given);
    py::object new_set = setf(value);
    py::object restricted = self.attr("get_restricted_features")();
    py::object allowed = setf(self.attr("_feature_names")).attr("union")(setf(restricted));
    if (!truthy(new_set.attr("issubset")(allowed))) {
        py::object missing = new_set.attr("difference")(allowed);
        raise(PyExc_ValueError, "Feature(s) " + py::repr(missing).cast<std::string>() + " not in dataset features.");
    }
    new_set.attr("difference_update")(setf(restricted));
    // The id and date lists lose names in place; immutable sequences become lists first, so the
    // setter never stops half-way.
    for (const char* attr : {"_id_features", "_date_features"}) {
        py::object lst = self.attr(attr);
        if (!py::hasattr(lst, "remove")) self.attr(attr) = builtin("list")(lst);
    }
    py::list primary_list = ordered_without(value, {setf(restricted)});
    py::list other_list = ordered_without(self.attr("_feature_names"), {new_set, setf(self.attr("_id_features")),
                                                                       setf(self.attr("_date_features"))});
    self.attr(primary) = primary_list;
    self.attr(other) = other_list;
    py::list others;
    others.append(self.attr("_id_features"));
    others.append(self.attr("_date_features"));
    import_from("kirv.utils", "ensure_mutual_exclusion")(primary_list, others);
}

// ---------------------------------------------------------------------------------------------
// Conditions and masked access
// ---------------------------------------------------------------------------------------------

// The mask held in `cache` for `condition`, or a null handle.
py::object cached_mask(py::handle cache, py::handle condition) {
    PyObject* hit = PyObject_GetItem(cache.ptr(), condition.ptr());
    if (hit) return py::reinterpret_steal<py::object>(hit);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

// A condition that narrows a cached one by further clauses (`<cached> and <clauses>`, the way segment
// trees write a node's children) is evaluated from the cached rows: only the new clauses are
// compared, and the two masks are joined as "and" joins them (missing values in three-valued
// logic). Null when the condition is not of that form or no first part of it is cached.
py::object narrowed_mask(py::handle cache, py::handle frame, py::handle condition) {
    if (!py::isinstance<py::str>(condition)) return py::object();
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(condition.ptr(), &size);
    if (!data) {
        PyErr_Clear();
        return py::object();
    }
    std::string_view whole(data, static_cast<std::size_t>(size));
    // The cache's own table, asked first: most cuts name no cached condition, and are not parsed.
    py::object held = py::hasattr(cache, "d") ? py::object(cache.attr("d")) : py::reinterpret_borrow<py::object>(cache);
    std::vector<core::condition::Clause> clauses;
    static const std::string_view kAnd = " and ";
    for (std::size_t pos = whole.rfind(kAnd); pos != std::string_view::npos && pos > 0; pos = whole.rfind(kAnd, pos - 1)) {
        std::string_view head = whole.substr(0, pos), tail = whole.substr(pos + kAnd.size());
        py::str head_text{std::string(head)};
        int known = PySequence_Contains(held.ptr(), head_text.ptr());
        if (known < 0) throw py::error_already_set();
        if (!known) continue;
        try {
            // A cut inside a quoted value parses into other clauses, or not at all.
            if (clauses.empty()) clauses = core::condition::parse(whole);
            if (core::condition::parse(head).size() + core::condition::parse(tail).size() != clauses.size()) continue;
        } catch (const core::condition::ParseError&) {
            if (clauses.empty()) return py::object();
            continue;
        }
        py::object rows = cached_mask(cache, head_text);
        if (!rows) continue;
        bool one_column = true;
        for (auto& c : clauses) one_column = one_column && c.column == clauses[0].column;
        py::str tail_text{std::string(tail)};
        py::object values, missing, name;
        py::object dtype = rows.attr("dtype");
        bool plain = py::isinstance(dtype, st().np.attr("dtype")) && text(dtype.attr("kind")) == "b";
        if (plain && frame_condition::eval_values(frame, tail_text, values, missing, name) && !missing) {
            py::object both = st().np.attr("logical_and")(rows.attr("to_numpy")(), values);
            return st().pd.attr("Series")(both, py::arg("index") = frame.attr("index"),
                                          py::arg("name") = one_column ? py::object(py::str(clauses[0].column))
                                                                       : py::object(py::none()),
                                          py::arg("copy") = false);
        }
        return rows.attr("__and__")(frame_condition::eval_mask(frame, tail_text));
    }
    return py::object();
}

py::object get_eval(py::handle self, py::handle segment, py::handle condition) {
    frame_condition::require_condition_text(condition);
    const State& S = st();
    py::object caches = self.attr("_eval_cache");
    py::object cache = caches[segment];
    if (py::object hit = cached_mask(cache, condition)) return hit;
    const char* frame_name = eq(segment, S.ALL)          ? "_all_data"
                             : eq(segment, S.TRAINING)   ? "_x_train"
                             : eq(segment, S.VALIDATION) ? "_x_valid"
                                                         : "_x_test";
    py::object frame = self.attr(frame_name);
    py::object mask = narrowed_mask(cache, frame, condition);
    if (!mask) mask = frame_condition::eval_mask(frame, condition);
    cache[condition] = mask;
    return mask;
}

py::object read_feature(py::handle self, py::handle name, py::handle mask, const char* frame, py::handle segment) {
    try {
        if (is_empty_text(mask)) return self.attr(frame)[name];
        py::object m = self.attr("get_eval")(segment, mask);
        py::object column = self.attr(frame)[name];
        py::object dtype = m.attr("dtype");
        // A plain mask of the frame's own rows selects them by position, which is cheaper than
        // aligning it by label; a nullable mask is left to the frame library (and its error).
        if (py::isinstance(column, st().pd.attr("Series")) && py::isinstance(dtype, st().np.attr("dtype")) &&
            text(dtype.attr("kind")) == "b" && m.attr("index").is(column.attr("index")))
            return column.attr("take")(st().np.attr("flatnonzero")(m.attr("to_numpy")()));
        return column[m];
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_KeyError)) raise(PyExc_ValueError, "Unknown feature " + text(name));
        throw;
    }
}

py::object segment_data(Args& a) {
    const State& S = st();
    py::object self = a[0], name = a[1], seg = a[2], mask = a[3];
    py::object m;
    if (!is_empty_text(mask)) m = self.attr("get_eval")(seg, mask);
    const char *accessor, *target;
    if (eq(seg, S.TRAINING)) { accessor = "feature_training"; target = "target_training"; }
    else if (eq(seg, S.VALIDATION)) { accessor = "feature_validation"; target = "target_validation"; }
    else if (eq(seg, S.TESTING)) { accessor = "feature_testing"; target = "target_testing"; }
    else { accessor = "feature"; target = "target"; }
    if (!eq(name, self.attr("target_name"))) return self.attr(accessor)(name, py::arg("mask") = mask);
    py::object t = self.attr(target);
    return m ? py::object(t[m]) : t;
}

py::object metric_params(Args& a) {
    const State& S = st();
    py::object self = a[0], mask = a[1];
    py::object m;
    if (!is_empty_text(mask)) m = self.attr("get_eval")(S.VALIDATION, mask);
    auto pick = [&](py::object o) { return reset(m ? py::object(o[m]) : o); };
    py::object features = pick(self.attr("features_validation"));
    py::object preds = truthy(self.attr("has_predictions")) ? pick(self.attr("prediction_validation")) : none();
    py::object target = pick(self.attr("target_validation"));
    return py::make_tuple(features, preds, target, none());
}

// ---------------------------------------------------------------------------------------------
// Statistics
// ---------------------------------------------------------------------------------------------

py::object seg_data(py::handle self, py::handle name, py::handle seg, py::handle mask) {
    return self.attr("get_segment_data")(py::arg("name") = name, py::arg("dataset_segment") = seg, py::arg("mask") = mask);
}

py::array float_values(py::handle column);

// A statistic that scales with the values (a mean, a median, a deviation) of a column, as
// `statistic` (the frame library's) gives it. A float column of values so large or so small that
// their sums or squares leave a double's range gets the statistic of its values times a power of
// two, scaled back: the same digits wherever the library's arithmetic stays finite, a finite answer
// where it would overflow.
py::object homogeneous(py::handle column, const std::function<py::object(py::handle)>& statistic) {
    const State& S = st();
    py::object dtype = py::getattr(column, "dtype", none());
    py::object kind = py::getattr(dtype, "kind", none());
    if (!py::isinstance<py::str>(kind) || text(kind) != "f") return statistic(column);
    py::array values = float_values(column);
    const auto* data = static_cast<const double*>(values.data());
    const auto n = static_cast<std::size_t>(values.size());
    const int exponent = core::scaled::exponent_for(core::scaled::largest_finite(data, n));
    if (exponent == 0) return statistic(column);
    py::array_t<double> scaled_values(static_cast<py::ssize_t>(n));
    for (std::size_t i = 0; i < n; ++i) scaled_values.mutable_data()[i] = std::ldexp(data[i], -exponent);
    py::object result = statistic(S.pd.attr("Series")(scaled_values));
    auto back = [&](py::handle v) -> py::object {
        if (!py::isinstance<py::float_>(v)) return py::reinterpret_borrow<py::object>(v);
        return S.np.attr("float64")(std::ldexp(v.cast<double>(), exponent));
    };
    if (!py::isinstance<py::list>(result)) return back(result);
    py::list out;
    for (auto v : result) out.append(back(v));
    return std::move(out);
}

bool is_feature_or_target(py::handle self, py::handle name) {
    return contains(self.attr("all_feature_names"), name) || eq(name, self.attr("target_name"));
}

// The distinct values of a column and, for each, whether it is a missing value (one vectorised test).
std::pair<py::object, py::object> uniques_and_missing(py::handle series) {
    py::object uniques = unique(series);
    return {uniques, st().np.attr("asarray")(st().pd.attr("isna")(uniques), py::arg("dtype") = st().np.attr("bool_"))};
}

// Distinct values in ascending order; missing values (collapsed into one) sort last.
py::tuple sorted_uniques(py::handle series) {
    auto [uniques, isnull] = uniques_and_missing(series);
    py::list present;
    py::object missing;
    py::ssize_t k = 0;
    for (auto v : uniques) {
        if (truthy(isnull[py::int_(k++)])) {
            if (!missing) missing = py::reinterpret_borrow<py::object>(v);
        } else {
            present.append(v);
        }
    }
    // Values of different kinds (numbers beside text) sort in the one order of the data-issue checks.
    py::list out = value_order::sorted_total(present);
    if (missing) out.append(missing);
    return py::tuple(out);
}

// Whether the column holds exactly one distinct value, missing values counting as one.
bool single_value(py::handle series) {
    const State& S = st();
    py::object dtype = series.attr("dtype");
    if (py::isinstance(dtype, S.np.attr("dtype"))) {
        // Numbers: the smallest and the largest present value, without hashing every value.
        char kind = text(dtype.attr("kind"))[0];
        if (kind == 'f' || kind == 'i' || kind == 'u' || kind == 'b') {
            py::object values = series.attr("to_numpy")();
            py::ssize_t n = py::len(values);
            if (n == 0) return false;
            if (kind == 'f') {
                py::ssize_t missing = S.np.attr("count_nonzero")(S.np.attr("isnan")(values)).cast<py::ssize_t>();
                if (missing > 0) return missing == n;  // present values and missing ones are two
            }
            return eq(S.np.attr("min")(values), S.np.attr("max")(values));
        }
    }
    auto [uniques, isnull] = uniques_and_missing(series);
    py::ssize_t n = py::len(uniques);
    if (n == 0) return false;
    py::ssize_t missing = st().np.attr("count_nonzero")(isnull).cast<py::ssize_t>();
    return (n - missing) + (missing > 0 ? 1 : 0) == 1;
}

// Quantiles with linear interpolation, missing values skipped. Float and integer columns are read
// natively (the same floating-point steps as the array library's percentile); other columns, and
// fractions outside [0, 1], are left to the frame library and its errors.
py::object quantiles(py::handle series, py::handle quantile_vals) {
    const State& S = st();
    py::object dtype = series.attr("dtype");
    std::vector<double> qs;
    bool native = py::isinstance(dtype, S.np.attr("dtype"));
    if (native) {
        char kind = text(dtype.attr("kind"))[0];
        native = (kind == 'f' && dtype.attr("itemsize").cast<int>() == 8) || kind == 'i' || kind == 'u';
    }
    if (native) {
        for (auto q : quantile_vals) {
            if (!py::isinstance<py::float_>(q) && !py::isinstance<py::int_>(q)) { native = false; break; }
            double v = q.cast<double>();
            if (!(v >= 0.0 && v <= 1.0)) { native = false; break; }
            qs.push_back(v * 100.0);
        }
    }
    auto library = [&] {
        return homogeneous(series, [&](py::handle c) {
            return builtin("list")(c.attr("quantile")(quantile_vals).attr("to_numpy")());
        });
    };
    if (!native) return library();
    py::array values = S.np.attr("ascontiguousarray")(series.attr("to_numpy")(py::arg("dtype") = S.np.attr("float64")));
    const auto* data = static_cast<const double*>(values.request().ptr);
    const auto n = static_cast<std::size_t>(values.size());
    // Whole numbers beyond 2^53 have no doubles of their own; the library interpolates between
    // them exactly, so it computes those.
    if (text(dtype.attr("kind"))[0] != 'f')
        for (std::size_t k = 0; k < n; ++k)
            if (std::fabs(data[k]) > 9007199254740992.0) return library();
    auto result = core::nan_percentiles(data, n, qs);
    py::list out;
    for (double v : result) out.append(S.np.attr("float64")(v));
    return out;
}

// ---------------------------------------------------------------------------------------------
// Histograms
// ---------------------------------------------------------------------------------------------

py::object pair_list(py::list labels, py::list counts) {
    py::list r;
    r.append(labels);
    r.append(counts);
    return r;
}

// A whole-number column of at most this many distinct values gets one histogram entry per value.
constexpr std::size_t kMaxValueEntries = 100;

// A whole-number column holding values beyond 2^53, binned in exact arithmetic; false (nothing
// done) when every value is exactly a double, where the double path below gives the same bins.
bool whole_histogram(py::handle column, long long bins, py::list& labels, py::list& counts) {
    const State& S = st();
    py::object types = S.pd.attr("api").attr("types");
    py::object dtype = column.attr("dtype");
    if (!truthy(types.attr("is_integer_dtype")(dtype))) return false;
    bool is_unsigned = truthy(types.attr("is_unsigned_integer_dtype")(dtype));
    py::array values = S.np.attr("ascontiguousarray")(
        column.attr("to_numpy")(py::arg("dtype") = is_unsigned ? "uint64" : "int64", py::arg("na_value") = 0));
    py::array missing = S.np.attr("ascontiguousarray")(column.attr("isna")().attr("to_numpy")(), py::arg("dtype") = "uint8");
    core::cut::WholeColumn c;
    if (is_unsigned) c.u64 = static_cast<const std::uint64_t*>(values.data());
    else c.i64 = static_cast<const std::int64_t*>(values.data());
    c.missing = static_cast<const std::uint8_t*>(missing.data());
    c.n = static_cast<std::size_t>(values.size());
    core::cut::WholeRange r = core::cut::whole_range(c);
    if (!r.beyond_double) return false;
    core::cut::WholeValueCounts few = core::cut::whole_value_counts(c, kMaxValueEntries);
    if (!few.over) {
        for (std::size_t k = 0; k < few.values.size(); ++k) {
            labels.append(py::str(core::cut::whole_label(few.values[k])));
            counts.append(py::int_(few.counts[k]));
        }
        return true;
    }
    const auto nbins = static_cast<std::size_t>(bins);
    auto per_bin = core::cut::whole_counts(c, r, nbins);
    for (std::size_t k = 0; k < nbins; ++k) {
        labels.append(core::cut::whole_left_label(r, nbins, k));
        counts.append(py::int_(per_bin[k]));
    }
    return true;
}

py::object series_histogram(py::handle given, py::handle feature_name, long long bins);

// The values of a numeric column as float64, missing values as NaN, in one contiguous buffer.
py::array float_values(py::handle column) {
    const State& S = st();
    py::array values = column.attr("to_numpy")(py::arg("dtype") = S.np.attr("float64"),
                                               py::arg("na_value") = S.np.attr("nan"));
    return S.np.attr("ascontiguousarray")(values);
}

// Whether a column of whole numbers of few values, which gets one histogram entry per value.
bool few_whole_values(const core::cut::ValueCounts& few) { return !few.over && core::cut::all_whole(few.values); }

// The histogram of one column of `frame` (the frame of all the dataset's rows, its columns as
// given: each is read as its best-fitting type here, alone).
py::object histogram_of(py::handle frame, py::handle feature_name, long long bins) {
    const State& S = st();
    if (!contains(frame.attr("columns"), feature_name))
        raise(PyExc_ValueError, "No feature, protected feature, prediction or target " + text(feature_name) + " in dataset.");
    // A target and a prediction of one name are two columns of that name.
    if (truthy(frame.attr("columns").attr("has_duplicates"))) {
        py::object columns = frame.attr("columns");
        py::object twice = columns[duplicated(columns)];
        if (contains(twice, feature_name)) refuse_duplicate_columns(frame);
    }
    return series_histogram(frame[feature_name], feature_name, bins);
}

// The histogram of one column of all the dataset's rows.
py::object series_histogram(py::handle given, py::handle feature_name, long long bins) {
    const State& S = st();
    py::object column = pandas_support::histogram_column(given);
    py::object dtype = column.attr("dtype");
    py::list labels, counts;
    bool numeric = truthy(S.pd.attr("api").attr("types").attr("is_numeric_dtype")(dtype));
    if (text(dtype.attr("name")) == "object" || !numeric) {
        py::object vc = column.attr("value_counts")(py::arg("sort") = false);
        for (auto idx : vc.attr("index")) labels.append(builtin("str")(idx));
        for (auto c : vc.attr("to_numpy")()) counts.append(builtin("int")(c));
        return pair_list(labels, counts);
    }
    if (whole_histogram(column, bins, labels, counts)) return pair_list(labels, counts);
    py::array values = float_values(column);
    auto* data = static_cast<const double*>(values.request().ptr);
    std::size_t n = static_cast<std::size_t>(values.size());
    // Infinite values have no place in an equal-width bin of the range: they get entries of their
    // own, "-inf" before the bins and "inf" after them, and the bins span the finite values.
    auto b = core::finite_range(data, n);
    if (b.neg_inf) {
        labels.append(py::str("-inf"));
        counts.append(py::int_(b.neg_inf));
    }
    auto close = [&] {
        if (b.pos_inf) {
            labels.append(py::str("inf"));
            counts.append(py::int_(b.pos_inf));
        }
        return pair_list(labels, counts);
    };
    if (!b.found) return close();  // no finite value
    // Whole numbers of few values (years, codes, counts): one entry per value, labelled by it.
    core::cut::ValueCounts few = core::cut::value_counts(data, n, kMaxValueEntries);
    if (few_whole_values(few)) {
        for (std::size_t k = 0; k < few.values.size(); ++k) {
            labels.append(py::str(core::cut::whole_label(few.values[k])));
            counts.append(py::int_(few.counts[k]));
        }
        return close();
    }
    // A range too narrow for `bins` distinct equal-width edges gets the fewer bins whose edges exist.
    auto edges = core::cut::distinct_edges(b.min, b.max, static_cast<int>(bins));
    auto c = core::cut::counts(data, n, edges);
    auto shown = core::cut::label_breaks(edges);
    for (std::size_t k = 0; k + 1 < shown.size(); ++k) {
        labels.append(core::cut::left_label(shown[k]));
        counts.append(py::int_(c[k]));
    }
    return close();
}

long long checked_bins(py::handle bins) {
    return bin_count_argument(bins, "bins", "`bins` should be a positive integer.");
}

py::object histogram(Args& a) {
    long long bins = checked_bins(a.named("bins"));
    py::object self = a.named("self"), name = a.named("feature_name");
    if (py::object column = pandas_support::all_rows_column(self, name)) return series_histogram(column, name, bins);
    // A column of a name held twice is refused by name on the frame of all rows; a column kept
    // apart from it (a bias dataset's protected attribute) is read from the frame the dataset
    // makes of all its columns.
    py::object frame = self.attr("_all_data");
    if (!contains(frame.attr("columns"), name)) frame = self.attr("to_dataframe")();
    return histogram_of(frame, name, bins);
}

// ---------------------------------------------------------------------------------------------
// Data profiles
// ---------------------------------------------------------------------------------------------

py::object feature_profile(Args& a) {
    const State& S = st();
    py::object self = a[0], afeature = a[1], vals = a[2], atype = a[3];
    // A profile names its feature by text, as its record keeps it: a column labelled by a number (or a
    // date) is named by the label's text.
    if (!PyUnicode_Check(afeature.ptr())) afeature = builtin("str")(afeature);
    py::object FeatureType = dataprofile_attr("FeatureType");
    py::object n_samples = self.attr("number_of_samples");
    double mn = NAN, mx = NAN;
    py::object minimum = py::float_(mn), maximum = py::float_(mx);
    py::object arr = S.np.attr("array")(vals, py::arg("dtype") = py::none());
    // Texts are kept as objects: NumPy's fixed-width texts drop the NULs that end a text ("a\0" is "a" there).
    const std::string kind = text(arr.attr("dtype").attr("kind"));
    if ((py::len(vals) > 0 && truthy(arr.attr("ndim").attr("__ne__")(1))) || kind == "U" || kind == "S")
        arr = S.np.attr("array")(vals, py::arg("dtype") = builtin("object"));
    py::object missing = S.pd.attr("isnull")(arr);
    py::object present = arr[S.np.attr("logical_not")(missing)];
    // Every kind counts its distinct non-missing values.
    py::object distinct = py::int_(py::len(unique(present)));
    if (eq(atype, FeatureType.attr("Continuous"))) {
        if (py::len(present) > 0) {
            py::object asfloat = present.attr("astype")(S.np.attr("float64"));
            minimum = py::float_(S.np.attr("nanmin")(asfloat));
            maximum = py::float_(S.np.attr("nanmax")(asfloat));
        }
    } else if (eq(atype, FeatureType.attr("Date"))) {
        if (py::len(present) > 0) {
            py::object series = S.pd.attr("Series")(present);
            py::object dates = parse_dates(series, "", true).attr("dropna")();
            if (py::len(dates) > 0) {
                minimum = dates.attr("min")().attr("value");
                maximum = dates.attr("max")().attr("value");
            }
        }
    }
    auto n_missing = S.np.attr("count_nonzero")(missing).cast<long long>();
    long long n = n_samples.cast<long long>();
    double pct = n > 0 ? static_cast<double>(n_missing) / static_cast<double>(n) : 0.0;
    return dataprofile_attr("FeatureDataProfile")(
        py::arg("feature") = afeature, py::arg("type") = atype, py::arg("minimum") = minimum, py::arg("maximum") = maximum,
        py::arg("distinct_values") = distinct, py::arg("missing_values") = py::int_(n_missing),
        py::arg("missing_values_percentage") = py::float_(pct));
}

py::object data_profile(Args& a) {
    py::object self = a[0];
    py::object FeatureType = dataprofile_attr("FeatureType");
    py::object name = self.attr("name");
    py::object profile = dataprofile_attr("DataProfile")(py::arg("name") = name.is_none() ? py::object(py::str("")) : name,
                                                         py::arg("hash") = self.attr("overall_checksum"));
    for (auto f : self.attr("all_feature_names")) {
        py::object kind;
        if (truthy(self.attr("is_categorical_feature")(f))) kind = FeatureType.attr("Categorical");
        else if (truthy(self.attr("is_continuous_feature")(f))) kind = FeatureType.attr("Continuous");
        else if (truthy(self.attr("is_id_feature")(f))) kind = FeatureType.attr("ID");
        else kind = FeatureType.attr("Date");
        py::object vals = builtin("list")(self.attr("feature")(f));
        profile.attr("add_feature_profile")(self.attr("get_feature_profile")(f, vals, kind));
    }
    py::object tkind = truthy(self.attr("is_target_categorical")()) ? FeatureType.attr("Categorical") : FeatureType.attr("Continuous");
    profile.attr("add_feature_profile")(
        self.attr("get_feature_profile")(self.attr("target_name"), builtin("list")(self.attr("target")), tkind));
    if (truthy(self.attr("has_predictions"))) {
        py::object pkind =
            truthy(self.attr("prediction_categorical")) ? FeatureType.attr("Categorical") : FeatureType.attr("Continuous");
        profile.attr("add_feature_profile")(
            self.attr("get_feature_profile")(self.attr("prediction_name"), builtin("list")(self.attr("prediction")), pkind));
    }
    return profile;
}

// ---------------------------------------------------------------------------------------------
// Data-consistency checks
// ---------------------------------------------------------------------------------------------

// "name=value|name=value" per row of `frame`, each value in the text form of its own column's type
// (an integer id reads 17, not the 17.0 of a row that shares a float column).
py::object record_ids(py::handle frame, py::handle ids) {
    py::object cols = frame.attr("columns");
    py::object result;
    for (auto id : ids) {
        py::object pos = cols.attr("get_loc")(id);
        py::object column = frame.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), pos)];
        py::object as_text = column.attr("astype")(builtin("object")).attr("map")(builtin("str"));
        py::object part = py::str(text(id) + "=") + as_text;
        result = result ? py::object(result + py::str("|") + part) : part;
    }
    return result;
}

void check_ids(py::handle self, py::handle ids) {
    py::object valid = self.attr("id_feature_names");
    for (auto id : ids)
        if (!contains(valid, id)) raise(PyExc_ValueError, text(id) + " is not a valid id feature.");
}

py::object features_and_target(py::handle self) { return side_by_side(self.attr("all_features"), self.attr("target")); }

// A check's record names "name=value|..." made from the id columns, for the rows actually read.
pandas_support::RowNaming named_by(py::object ids) {
    return [ids](py::handle rows) { return record_ids(rows, ids); };
}

py::list column_list(py::handle frame) { return builtin("list")(frame.attr("columns")); }

using pandas_support::selected_positions;

// Whether `frame` has a column `name`.
bool has_column(py::handle frame, const char* name) {
    return frame.attr("columns").attr("__contains__")(name).cast<bool>();
}

// The checks find their rows by position and read only the rows asked of them: a row without ids is
// named by its position in the whole dataset (`numbered`). A check that reads the record column
// itself, because a column of the data bears its name, sees the positions there as it always did.
py::object ordering_violations(Args& a) {
    const State& S = st();
    py::object self = a[0], gt = a[1], lt = a[2], ids = a[3];
    for (py::object f : {gt, lt})
        if (!is_feature_or_target(self, f)) raise(PyExc_ValueError, "Feature or target " + text(f) + " does not exist.");
    py::object df = features_and_target(self);
    if (ids.is_none()) ids = self.attr("id_feature_names");
    const char* record = "order_violation_id";
    pandas_support::RowNaming naming;
    bool numbered = false;
    if (py::len(ids) > 0) {
        check_ids(self, ids);
        naming = named_by(ids);
    } else if (has_column(df, record)) {
        df[record] = S.np.attr("arange")(py::len(df));
    } else {
        numbered = true;
    }
    // The columns are compared directly: no condition text is built from their names.
    py::object positions = pandas_support::greater_positions(df[lt], df[gt]);
    py::list columns;
    columns.append(record);
    columns.append(lt);
    if (!eq(gt, lt)) columns.append(gt);
    return pandas_support::row_pairs_at(df, positions, columns, record, naming, numbered);
}

py::object duplicate_violations(Args& a) {
    py::object self = a[0], subset = a[1], ids = a[2];
    if (ids.is_none()) ids = self.attr("id_feature_names");
    if (py::len(ids) > 0) check_ids(self, ids);
    // In the total order of labels, so that labels of several kinds (2 beside "a") sort too.
    py::list compared = value_order::sorted_total(builtin("set")(subset.is_none() ? self.attr("all_feature_names") : subset));
    if (py::len(compared) == 0) raise(PyExc_ValueError, "No columns to compare for duplicate rows.");
    py::object df = features_and_target(self);
    // Every member of a group of rows equal in the compared columns; a missing value equals a
    // missing value, so two identical rows that both lack a value are duplicates too.
    // Texts that differ after a NUL are compared as their codes: the frame library's row test cuts them there.
    py::object repeated = texts_as_codes(df).attr("duplicated")(py::arg("subset") = compared, py::arg("keep") = false);
    py::object positions = selected_positions(df, repeated);
    const char* record = "duplicate_record_id";
    py::list columns = column_list(df);
    // A column of the data under the record's name is where the record goes, not a second column.
    if (!has_column(df, record)) columns.append(record);
    if (py::len(ids) > 0) return pandas_support::row_pairs_at(df, positions, columns, record, named_by(ids));
    return pandas_support::row_pairs_at(df, positions, columns, record, {}, true);
}

py::object missing_ids(Args& a) {
    const State& S = st();
    py::object self = a[0], id_feature = a[1], primary = a[2];
    if (primary.is_none()) {
        py::list rest;
        for (auto n : self.attr("id_feature_names"))
            if (!eq(n, id_feature)) rest.append(n);
        primary = rest;
    }
    // The dataset's own frame, read and never written.
    py::object df = self.attr("all_features");
    const char* record = "missing_record_id";
    bool numbered = py::len(primary) == 0;
    if (numbered && has_column(df, record)) {
        df = df.attr("copy")();
        df[record] = S.np.attr("arange")(py::len(df));
        numbered = false;
    }
    py::object positions = selected_positions(df, df[id_feature].attr("isnull")());
    py::list columns = column_list(df);
    if (py::len(primary) == 0) {
        if (numbered) columns.append(record);
        return pandas_support::row_pairs_at(df, positions, columns, record, {}, numbered);
    }
    if (!has_column(df, record)) columns.append(record);
    return pandas_support::row_pairs_at(df, positions, columns, record, named_by(primary));
}

// The answer of a consistency check: its (row label, row) pairs one at a time, as the frame
// library's row iteration gives them. It holds the table the rows come from and their positions
// there; the rows themselves, and their record names, are made only for the rows read, so a caller
// that counts the rows (`size`) and reads the first few (`head`) pays for those alone.
PyObject* g_row_pairs = nullptr;

// The rows `which` (a slice) of the answer as delivered: taken from the table, named, in the
// answer's columns.
py::object delivered(py::handle self, py::handle which) {
    py::object table = self.attr("_rows"), positions = self.attr("_positions");
    py::object out;
    py::object numbers;
    if (positions.is_none()) {
        out = table.attr("iloc")[which];
        if (truthy(self.attr("_numbered"))) numbers = st().np.attr("arange")(py::len(table))[which];
        // A slice of the table may share its memory: the record is written into a copy.
        if (numbers || !self.attr("_naming").is_none()) out = out.attr("copy")();
    } else {
        // Taken rows are a new frame of their own.
        py::object taken = positions[which];
        out = table.attr("take")(taken);
        if (truthy(self.attr("_numbered"))) numbers = taken;
    }
    if (numbers) {
        set_frame_item(out, self.attr("_record"), numbers);
    } else {
        py::object naming = self.attr("_naming");
        if (!naming.is_none()) set_frame_item(out, self.attr("_record"), naming(out));
    }
    return out[self.attr("_columns")];
}

py::object make_row_pairs_class() {
    const char* cls = "RowPairs";
    auto meth = [cls](const char* name, std::vector<Param> params, Impl impl, const char* doc = nullptr,
                      py::object returns = py::object()) {
        return method(kModule, cls, name, std::move(params), std::move(impl), doc, std::move(returns));
    };
    py::dict ns;
    ns["__doc__"] = "The rows a consistency check found: an iterator of (row label, row) pairs. `size` counts them,\n"
                    "    `head(n)` gives the first n as a data frame and `frame` all of them.";
    ns["__init__"] = meth("__init__", {p("self"), p("rows"), p("columns"), p("record"), p("naming").def(none()),
                                       p("positions").def(none()), p("numbered", false)},
                          [](Args& a) {
        py::object self = a[0];
        for (const char* field : {"rows", "columns", "record", "naming", "positions"})
            py::setattr(self, (std::string("_") + field).c_str(), a.named(field));
        self.attr("_numbered") = py::bool_(truthy(a.named("numbered")));
        py::object positions = a.named("positions");
        self.attr("size") = py::int_(py::len(positions.is_none() ? a.named("rows") : positions));
        self.attr("_frame") = none();
        self.attr("_iter") = none();
        return none();
    }, nullptr, none());
    ns["frame"] = property(meth("frame", {p("self")}, [](Args& a) {
        py::object self = a[0], frame = self.attr("_frame");
        if (frame.is_none()) {
            frame = delivered(self, py::slice(py::none(), py::none(), py::none()));
            self.attr("_frame") = frame;
        }
        return frame;
    }, "All the rows found, as one data frame"));
    ns["head"] = meth("head", {p("self"), p("n").ann(builtin("int"))}, [](Args& a) {
        py::object self = a[0], frame = self.attr("_frame");
        py::object first = py::slice(py::int_(0), a.named("n"), py::none());
        if (!frame.is_none()) return py::object(frame.attr("iloc")[first]);
        return delivered(self, first);
    }, "The first n rows found, as a data frame");
    ns["__iter__"] = meth("__iter__", {p("self")}, [](Args& a) { return a[0]; });
    ns["__next__"] = meth("__next__", {p("self")}, [](Args& a) {
        py::object rows = a[0].attr("_iter");
        if (rows.is_none()) {
            rows = a[0].attr("frame").attr("iterrows")();
            a[0].attr("_iter") = rows;
        }
        PyObject* item = PyIter_Next(rows.ptr());
        if (!item) {
            if (!PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
            throw py::error_already_set();
        }
        return py::reinterpret_steal<py::object>(item);
    });
    return make_class(kModule, cls, py::tuple(), ns);
}

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

struct Ann {
    py::object str, int_, bool_, float_, any, df, series, opt_df, opt_series, opt_names, opt_str, names_tuple, checksum,
        history, opt_history, segment, backend, iterable, number, opt_ids, opt_list_str, list_any, list_float, list_number,
        opt_ndarray, tuple_any, tuple_, feature_type, data_profile;
};

py::object fn(const char* name, std::vector<Param> params, Impl impl, py::object returns = py::object(),
              const char* doc = nullptr) {
    params.insert(params.begin(), p("self"));
    return method(kModule, kClass, name, std::move(params), std::move(impl), doc, std::move(returns));
}

py::object getter(const char* name, py::object returns, Impl impl) {
    return property(fn(name, {}, std::move(impl), std::move(returns)));
}

py::object attr_getter(const char* name, py::object returns, const char* attr) {
    std::string a = attr;
    return getter(name, std::move(returns), [a](Args& x) { return x[0].attr(a.c_str()); });
}

py::object memoised(py::object f) {
    return mod("functools").attr("lru_cache")(py::arg("maxsize") = 128)(f);
}

py::dict make_namespace(const Ann& t) {
    const State& S = st();
    py::dict ns;
    ns["__doc__"] = "Implementation of the Simple dataset class using pandas and numpy";

    std::vector<Param> ctor = {
        p("x_train").def(none()).ann(t.opt_df),           p("y_train").def(none()).ann(t.opt_series),
        p("prediction_train").def(none()).ann(t.opt_series), p("x_valid").def(none()).ann(t.opt_df),
        p("y_valid").def(none()).ann(t.opt_series),       p("prediction_valid").def(none()).ann(t.opt_series),
        p("x_test").def(none()).ann(t.opt_df),            p("y_test").def(none()).ann(t.opt_series),
        p("prediction_test").def(none()).ann(t.opt_series), p("feature_names").def(none()).ann(t.opt_names),
        p("categorical_features").def(none()).ann(t.opt_names), p("continuous_features").def(none()).ann(t.opt_names),
        p("date_features").def(none()).ann(t.opt_names),  p("id_features").def(none()).ann(t.opt_names),
        p("history").def(none()).ann(t.opt_history),      p("target_name").def(none()).ann(t.opt_str),
        p("prediction_name").def(none()).ann(t.opt_str),  p("name").def(none()).ann(t.opt_str),
        p("target_categorical", true).ann(t.bool_),   p("prediction_categorical", true).ann(t.bool_)};
    ns["__init__"] = abstract(fn("__init__", ctor, construct));

    for (const Joined& j : kJoined)
        ns[j.name] = getter(j.name, t.df, [&j](Args& a) { return joined_frame(a[0], j); });
    ns["data_backend"] = getter("data_backend", t.backend, [](Args&) { return st().pandas_backend; });
    // Checksums are computed when first read.
    auto checksums = [](const char* entry) {
        std::string e = entry;
        return [e](Args& a) {
            pandas_support::ensure_checksums(a[0]);
            return py::object(py::dict(a[0].attr("__dict__"))[py::str(e)]);
        };
    };
    ns["_checksum"] = getter("_checksum", t.checksum, checksums("_checksum_value"));
    ns["_overall_checksum"] = getter("_overall_checksum", t.str, checksums("_overall_value"));
    ns["overall_checksum"] = attr_getter("overall_checksum", t.str, "_overall_checksum");
    ns["checksum"] = attr_getter("checksum", t.checksum, "_checksum");
    ns["history"] = attr_getter("history", t.history, "_history");
    ns["id"] = attr_getter("id", t.str, "_id");
    ns["name"] = attr_getter("name", t.str, "_name");
    ns["number_of_features"] = getter("number_of_features", t.int_, [](Args& a) { return py::int_(py::len(a[0].attr("_feature_names"))); });
    ns["number_of_id_features"] = getter("number_of_id_features", t.int_, [](Args& a) { return py::int_(py::len(a[0].attr("_id_features"))); });
    ns["number_of_date_features"] = getter("number_of_date_features", t.int_, [](Args& a) { return py::int_(py::len(a[0].attr("_date_features"))); });
    ns["number_of_samples"] = getter("number_of_samples", t.int_, [](Args& a) {
        return py::int_(py::len(a[0].attr("_x_train")) + py::len(a[0].attr("_x_valid")) + py::len(a[0].attr("_x_test")));
    });
    ns["number_of_training_samples"] = getter("number_of_training_samples", t.int_, [](Args& a) { return py::int_(py::len(a[0].attr("_x_train"))); });
    ns["number_of_validation_samples"] = getter("number_of_validation_samples", t.int_, [](Args& a) { return py::int_(py::len(a[0].attr("_x_valid"))); });
    ns["number_of_testing_samples"] = getter("number_of_testing_samples", t.int_, [](Args& a) { return py::int_(py::len(a[0].attr("_x_test"))); });
    ns["all_features"] = attr_getter("all_features", t.df, "_all_features");

    struct FrameProp { const char* name; const char* frame; const char* positions; };
    const FrameProp frames[] = {
        {"features", "_all_features", "_non_date_id_indices"}, {"id_features", "_all_features", "_id_indices"},
        {"date_features", "_all_features", "_date_indices"},   {"features_training", "_x_train", "_non_date_id_indices"},
        {"id_features_training", "_x_train", "_id_indices"},   {"date_features_training", "_x_train", "_date_indices"},
        {"features_validation", "_x_valid", "_non_date_id_indices"}, {"id_features_validation", "_x_valid", "_id_indices"},
        {"date_features_validation", "_x_valid", "_date_indices"}, {"features_testing", "_x_test", "_non_date_id_indices"},
        {"id_features_testing", "_x_test", "_id_indices"},     {"date_features_testing", "_x_test", "_date_indices"}};
    for (auto& f : frames) {
        std::string frame = f.frame, positions = f.positions;
        ns[f.name] = getter(f.name, t.df, [frame, positions](Args& a) {
            return pick_columns(a[0], frame.c_str(), positions.c_str());
        });
    }
    ns["target_training"] = attr_getter("target_training", t.series, "_y_train");
    ns["target_validation"] = attr_getter("target_validation", t.series, "_y_valid");
    ns["target_testing"] = attr_getter("target_testing", t.series, "_y_test");
    ns["target"] = attr_getter("target", t.series, "_all_target");
    ns["prediction"] = attr_getter("prediction", t.series, "_all_prediction");
    ns["prediction_training"] = attr_getter("prediction_training", t.series, "_prediction_train");
    ns["prediction_validation"] = attr_getter("prediction_validation", t.series, "_prediction_valid");
    ns["prediction_testing"] = attr_getter("prediction_testing", t.series, "_prediction_test");

    ns["categorical_features"] = property(
        fn("categorical_features", {}, [](Args& a) { return builtin("tuple")(a[0].attr("_categorical_features")); }, t.names_tuple),
        fn("categorical_features", {p("value").ann(t.opt_names.attr("__args__")[py::int_(0)])}, [](Args& a) {
            set_kind(a[0], a[1], "_categorical_features", "_continuous_features");
            return none();
        }));
    ns["continuous_features"] = property(
        fn("continuous_features", {}, [](Args& a) { return builtin("tuple")(a[0].attr("_continuous_features")); }, t.names_tuple),
        fn("continuous_features", {p("value").ann(t.opt_names.attr("__args__")[py::int_(0)])}, [](Args& a) {
            set_kind(a[0], a[1], "_continuous_features", "_categorical_features");
            return none();
        }));
    ns["all_feature_names"] = getter("all_feature_names", t.names_tuple, [](Args& a) { return builtin("tuple")(a[0].attr("_feature_names")); });
    ns["feature_names"] = getter("feature_names", t.names_tuple, [](Args& a) {
        py::list out;
        py::object ids = a[0].attr("_id_features"), dates = a[0].attr("_date_features");
        for (auto n : a[0].attr("_feature_names"))
            if (!contains(ids, n) && !contains(dates, n)) out.append(n);
        return py::object(py::tuple(out));
    });
    ns["id_feature_names"] = getter("id_feature_names", t.names_tuple, [](Args& a) { return names_at(a[0], "_id_indices"); });
    ns["date_feature_names"] = getter("date_feature_names", t.names_tuple, [](Args& a) { return names_at(a[0], "_date_indices"); });
    ns["target_categorical"] = getter("target_categorical", t.bool_, [](Args& a) { return a[0].attr("is_target_categorical")(); });
    ns["prediction_categorical"] = getter("prediction_categorical", t.bool_, [](Args& a) -> py::object {
        if (!truthy(a[0].attr("has_predictions"))) return a[0].attr("target_categorical");
        return a[0].attr("_prediction_categorical");
    });
    ns["target_name"] = attr_getter("target_name", t.str, "_target_name");
    ns["prediction_name"] = attr_getter("prediction_name", t.opt_str, "_prediction_name");
    ns["has_predictions"] = getter("has_predictions", t.bool_, [](Args& a) { return py::bool_(!a[0].attr("_prediction_name").is_none()); });

    std::vector<Param> name_mask = {p("name").ann(t.str), p("mask", "")};
    ns["feature"] = fn("feature", name_mask, [](Args& a) { return read_feature(a[0], a[1], a[2], "_all_features", st().ALL); }, t.series);
    ns["feature_training"] = fn("feature_training", name_mask, [](Args& a) { return read_feature(a[0], a[1], a[2], "_x_train", st().TRAINING); }, t.series);
    ns["feature_validation"] = memoised(fn("feature_validation", name_mask, [](Args& a) { return read_feature(a[0], a[1], a[2], "_x_valid", st().VALIDATION); }, t.series));
    ns["feature_testing"] = fn("feature_testing", name_mask, [](Args& a) { return read_feature(a[0], a[1], a[2], "_x_test", st().TESTING); }, t.series);

    ns["is_target_categorical"] = fn("is_target_categorical", {}, [](Args& a) { return a[0].attr("_target_categorical"); }, t.bool_);
    ns["is_numerical"] = fn("is_numerical", {p("afeature").ann(t.str)}, [](Args& a) {
        return st().pd.attr("api").attr("types").attr("is_numeric_dtype")(a[0].attr("_all_data")[a[1]].attr("dtype"));
    }, t.bool_);
    auto member_of = [&](const char* name, const char* attr) {
        std::string at = attr;
        ns[name] = fn(name, {p("afeature").ann(t.str)}, [at](Args& a) { return py::object(py::bool_(contains(a[0].attr(at.c_str()), a[1]))); }, t.bool_);
    };
    member_of("is_categorical_feature", "_categorical_features");
    member_of("is_continuous_feature", "_continuous_features");
    ns["is_target_continuous"] = fn("is_target_continuous", {}, [](Args& a) { return py::object(py::bool_(!truthy(a[0].attr("_target_categorical")))); }, t.bool_);
    member_of("is_id_feature", "_id_features");
    member_of("is_date_feature", "_date_features");
    ns["get_restricted_features"] = fn("get_restricted_features", {}, [](Args& a) { return py::object(py::make_tuple(a[0].attr("_target_name"))); }, t.names_tuple);
    ns["get_dataset_history"] = fn("get_dataset_history", {}, [](Args& a) { return a[0].attr("history"); });
    ns["get_dataset_checksum"] = fn("get_dataset_checksum", {}, [](Args& a) { return a[0].attr("_checksum"); });
    ns["to_dataframe"] = fn("to_dataframe", {}, [](Args& a) { return pandas_support::converted_frame(a[0].attr("_all_data")); }, t.df);
    ns["get_feature_profile"] = fn("get_feature_profile", {p("afeature").ann(t.str), p("feature_vals").ann(t.list_any), p("atype").ann(t.feature_type)}, feature_profile);
    ns["generate_data_profile"] = fn("generate_data_profile", {}, data_profile, t.data_profile);
    ns["histogram"] = fn("histogram", {p("feature_name").ann(t.str), p("bins", 15).ann(t.int_)}, histogram);
    ns["get_eval"] = fn("get_eval", {p("segment").ann(t.segment), p("condition").ann(t.str)}, [](Args& a) { return get_eval(a[0], a[1], a[2]); });
    ns["get_segment_data"] = memoised(fn("get_segment_data", {p("name").ann(t.str), p("dataset_segment").def(S.ALL).ann(t.segment), p("mask", "")}, segment_data));
    ns["filter_count"] = memoised(fn("filter_count", {p("condition").ann(t.str), p("dataset_segment").def(S.ALL).ann(t.segment)}, [](Args& a) -> py::object {
        const State& S = st();
        py::object self = a[0], condition = a[1], seg = a[2];
        if (is_empty_text(condition)) {
            if (eq(seg, S.ALL)) return self.attr("number_of_samples");
            if (eq(seg, S.TRAINING)) return self.attr("number_of_training_samples");
            if (eq(seg, S.VALIDATION)) return self.attr("number_of_validation_samples");
            return self.attr("number_of_testing_samples");
        }
        py::object mask = self.attr("get_eval")(seg, condition);
        py::object dtype = mask.attr("dtype");
        if (py::isinstance(dtype, S.np.attr("dtype")) && text(dtype.attr("kind")) == "b")
            return S.np.attr("int64")(S.np.attr("count_nonzero")(mask.attr("to_numpy")()));
        return S.np.attr("sum")(mask);
    }, t.int_));

    std::vector<Param> stat = {p("name").ann(t.str), p("dataset_segment").def(S.ALL).ann(t.segment), p("mask", "")};
    ns["get_feature_categories"] = fn("get_feature_categories", stat, [](Args& a) {
        if (!is_feature_or_target(a[0], a[1])) return py::object(py::tuple());
        return py::object(sorted_uniques(seg_data(a[0], a[1], a[2], a[3])));
    }, t.tuple_any);
    ns["all_identical"] = fn("all_identical", stat, [](Args& a) {
        if (!is_feature_or_target(a[0], a[1])) raise(PyExc_ValueError, "Unknown feature " + text(a[1]));
        return py::object(py::bool_(single_value(seg_data(a[0], a[1], a[2], a[3]))));
    }, t.bool_);
    ns["median"] = fn("median", stat, [](Args& a) {
        return homogeneous(seg_data(a[0], a[1], a[2], a[3]), [](py::handle c) { return c.attr("median")(); });
    }, t.number);
    ns["mean"] = fn("mean", stat, [](Args& a) {
        return homogeneous(seg_data(a[0], a[1], a[2], a[3]), [](py::handle c) { return c.attr("mean")(); });
    }, t.number);
    ns["quantiles"] = fn("quantiles", {p("name").ann(t.str), p("quantile_vals").ann(t.list_float), p("dataset_segment").def(S.ALL).ann(t.segment), p("mask", "")}, [](Args& a) {
        return quantiles(seg_data(a[0], a[1], a[3], a[4]), a[2]);
    }, t.list_number);
    ns["feature_min"] = fn("feature_min", stat, [](Args& a) { return st().np.attr("min")(seg_data(a[0], a[1], a[2], a[3])); }, t.any);
    ns["feature_max"] = fn("feature_max", stat, [](Args& a) { return st().np.attr("max")(seg_data(a[0], a[1], a[2], a[3])); }, t.any);
    ns["feature_combined_std"] = fn("feature_combined_std", {p("other_dataset").ann("AbstractDataset[pd.DataFrame, pd.Series]"), p("name").ann(t.str), p("dataset_segment").def(S.ALL).ann(t.segment), p("mask", "")}, [](Args& a) {
        py::object self = a[0], other = a[1];
        if (!eq(other.attr("data_backend"), self.attr("data_backend"))) raise(PyExc_ValueError, "Incompatible dataset backends");
        py::object mine = seg_data(self, a[2], a[3], a[4]);
        py::object theirs = other.attr("get_segment_data")(py::arg("name") = a[2], py::arg("dataset_segment") = a[3], py::arg("mask") = a[4]);
        return homogeneous(st().pd.attr("concat")(py::make_tuple(mine, theirs)),
                           [](py::handle c) { return st().np.attr("std")(c); });
    }, t.float_);
    ns["check_column_ordering_violations"] = fn("check_column_ordering_violations", {p("gt_feature").ann(t.str), p("lt_feature").ann(t.str), p("ids").def(none()).ann(t.opt_ids)}, ordering_violations, t.iterable);
    ns["check_duplicate_row_violations"] = fn("check_duplicate_row_violations", {p("duplicate_features_subset").def(none()).ann(t.opt_ids), p("ids").def(none()).ann(t.opt_ids)}, duplicate_violations, t.iterable);
    ns["check_missing_ids"] = fn("check_missing_ids", {p("id_feature").ann(t.str), p("primary_ids").def(none()).ann(t.opt_list_str)}, missing_ids, t.iterable);
    ns["get_metric_calculation_params"] = fn("get_metric_calculation_params", {p("mask", "").ann(t.str)}, metric_params, t.tuple_);
    return ns;
}

void init(py::module_& m) {
    State& S = st();
    S.pd = mod("pandas");
    S.np = mod("numpy");
    S.segment = import_from("kirv.datasets.abstract_dataset", "DatasetSegment");
    S.ALL = S.segment.attr("ALL");
    S.TRAINING = S.segment.attr("TRAINING");
    S.VALIDATION = S.segment.attr("VALIDATION");
    S.TESTING = S.segment.attr("TESTING");
    py::object backend = import_from("kirv.datasets.backend", "DataBackend");
    S.pandas_backend = backend.attr("PANDAS");
    S.cache_cls = import_from("kirv.datasets.utils", "Cache");

    m.attr("pd") = S.pd;
    m.attr("np") = S.np;
    m.attr("DatasetSegment") = S.segment;
    m.attr("DataBackend") = backend;
    m.attr("AbstractDataset") = import_from("kirv.datasets.abstract_dataset", "AbstractDataset");
    m.attr("Cache") = S.cache_cls;
    m.attr("uuid4") = mod("uuid").attr("uuid4");
    m.attr("lru_cache") = mod("functools").attr("lru_cache");

    Ann t;
    py::object Optional = typing_attr("Optional"), Tuple = typing_attr("Tuple"), List = typing_attr("List");
    t.str = builtin("str");
    t.int_ = builtin("int");
    t.bool_ = builtin("bool");
    t.float_ = builtin("float");
    t.any = typing_attr("Any");
    t.df = S.pd.attr("DataFrame");
    t.series = S.pd.attr("Series");
    t.opt_df = Optional[t.df];
    t.opt_series = Optional[t.series];
    t.opt_names = Optional[typing_attr("Sequence")[t.str]];
    t.opt_str = Optional[t.str];
    t.names_tuple = Tuple[py::make_tuple(t.str, py::ellipsis())];
    t.checksum = typing_attr("Dict")[py::make_tuple(t.str, t.str)];
    t.history = List[Tuple[py::make_tuple(t.str, t.str, builtin("dict"))]];
    t.opt_history = Optional[t.history];
    t.segment = S.segment;
    t.backend = backend;
    t.iterable = typing_attr("Iterable");
    t.number = mod("numbers").attr("Number");
    t.opt_ids = Optional[t.names_tuple];
    t.opt_list_str = Optional[List[t.str]];
    t.list_any = List[t.any];
    t.list_float = List[t.float_];
    t.list_number = List[t.number];
    t.opt_ndarray = Optional[S.np.attr("ndarray")];
    t.tuple_any = Tuple[py::make_tuple(t.any, py::ellipsis())];
    t.tuple_ = typing_attr("Tuple");
    // The profile types annotate two members; their module is looked up lazily everywhere else.
    bool profiles = is_registered("kirv.dataprofile.dataprofile");
    t.feature_type = profiles ? dataprofile_attr("FeatureType") : py::object(py::str("FeatureType"));
    t.data_profile = profiles ? dataprofile_attr("DataProfile") : py::object(py::str("DataProfile"));

    def(m, "query_eval", {p("df").ann(t.df), p("aquery").ann(t.str)},
        [](Args& a) {
            py::object aquery = a.named("aquery");
            if (!py::isinstance<py::str>(aquery))
                raise(PyExc_TypeError, "query_eval() argument 'aquery' (the condition) must be str, not " +
                                           std::string(Py_TYPE(aquery.ptr())->tp_name));
            return frame_condition::query_mask(a.named("df"), frame_condition::utf8_text(aquery));
        },
        nullptr, t.opt_ndarray);
    // The clause writer every condition producer shares, for callers on the interpreter side.
    def(m, "_write_clause", {p("column").ann(t.str), p("op").ann(t.str), p("value"), p("negated", false).ann(t.bool_)},
        [](Args& a) {
            core::condition::Op op;
            std::string symbol = a[1].cast<std::string>();
            // The missing-value test ("isna", "notna"; the value is not read).
            if (symbol == "isna" || symbol == "notna") {
                std::string column = frame_condition::utf8_text(py::str(a[0]));
                frame_condition::quoted_column(py::str(a[0]));
                return py::object(py::str(core::condition::write_missing_test(column, (symbol == "notna") != truthy(a[3]))));
            }
            if (!core::condition::parse_op(symbol, op))
                raise(PyExc_ValueError, "Unknown operator \"" + symbol + "\"");
            return py::object(py::str(
                frame_condition::write_clause(frame_condition::utf8_text(py::str(a[0])), op, a[2], truthy(a[3]))));
        });
    py::object row_pairs = make_row_pairs_class();
    m.attr("RowPairs") = row_pairs;
    g_row_pairs = row_pairs.inc_ref().ptr();
    m.attr("BasePandasDatasetMixin") = make_class(kModule, kClass, py::tuple(), make_namespace(t));
}

}  // namespace

}  // namespace kirv::datasets::pandas::base_pandas_dataset

namespace kirv::datasets::pandas_support {

namespace {

py::object namer_of(RowNaming naming) {
    if (!naming) return py::none();
    interp::FunctionSpec signature;
    signature.name = "record_names";
    signature.module = kirv::datasets::pandas::base_pandas_dataset::kModule;
    signature.params = {interp::p("rows")};
    return interp::make_function(signature, [naming](interp::Args& a) { return naming(a[0]); });
}

py::handle row_pairs_class() {
    using namespace kirv::datasets::pandas::base_pandas_dataset;
    if (!g_row_pairs) interp::require(kModule);
    return py::handle(g_row_pairs);
}

}  // namespace

py::object selected_positions(py::handle frame, py::handle mask) {
    py::object key = interp::cached_attr("pandas.core.indexing", "check_bool_indexer")(frame.attr("index"), mask);
    if (interp::truthy(key.attr("all")())) return py::none();
    return interp::cached_attr("numpy", "flatnonzero")(key);
}

py::object greater_positions(py::handle lt, py::handle gt) {
    py::object np = interp::mod("numpy");
    py::object both = lt.attr("notna")().attr("__and__")(gt.attr("notna")());
    py::object rows = np.attr("flatnonzero")(both.attr("to_numpy")(py::arg("dtype") = "bool"));
    if (py::len(rows) == 0) return rows;
    py::object a = lt.attr("iloc")[rows], b = gt.attr("iloc")[rows];
    py::object above = py::reinterpret_steal<py::object>(PyObject_RichCompare(a.ptr(), b.ptr(), Py_GT));
    if (!above) throw py::error_already_set();
    return rows[above.attr("to_numpy")(py::arg("dtype") = "bool", py::arg("na_value") = false)];
}

py::object row_pairs(py::handle rows, py::handle columns, const char* record, RowNaming naming) {
    return row_pairs_class()(rows, columns, record, namer_of(std::move(naming)));
}

py::object row_pairs_at(py::handle table, py::handle positions, py::handle columns, const char* record,
                        RowNaming naming, bool numbered) {
    return row_pairs_class()(table, columns, record, namer_of(std::move(naming)), positions, py::bool_(numbered));
}

}  // namespace kirv::datasets::pandas_support

namespace kirv::datasets::pandas::base_pandas_dataset {

KIRV_MODULE("kirv.datasets.pandas.base_pandas_dataset", init);

}  // namespace kirv::datasets::pandas::base_pandas_dataset

namespace kirv::datasets::pandas_support {

namespace {

// `convert_dtypes` of a frame or series; a column of whole numbers that no integer type of the frame
// library holds (beyond 64 bits, as a dataset made without a builder may keep as objects) makes it
// fail: the frame is then converted column by column, and such a column kept as it is.
py::object convert_dtypes(py::handle table) {
    try {
        return table.attr("convert_dtypes")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OverflowError)) throw;
    }
    if (!py::hasattr(table, "columns")) return py::reinterpret_borrow<py::object>(table);
    py::object out = table.attr("copy")(py::arg("deep") = false);
    const py::ssize_t width = py::len(table.attr("columns"));
    for (py::ssize_t i = 0; i < width; ++i) {
        py::object column = table.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)];
        try {
            column = column.attr("convert_dtypes")();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OverflowError)) throw;
            continue;
        }
        out.attr("isetitem")(i, column);
    }
    return out;
}

}  // namespace

py::object converted_frame(py::handle frame) {
    py::object quiet = interp::cached_attr("numpy", "errstate")(py::arg("invalid") = "ignore");
    quiet.attr("__enter__")();
    py::object out;
    try {
        out = convert_dtypes(frame);
    } catch (...) {
        quiet.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    quiet.attr("__exit__")(py::none(), py::none(), py::none());
    return out;
}

py::object histogram_column(py::handle column) {
    if (py::str(column.attr("dtype").attr("name")).cast<std::string>() != "object")
        return py::reinterpret_borrow<py::object>(column);
    // Objects that are all texts are counted as they are: the conversion would only copy them.
    py::object kind = interp::cached_attr("pandas.api.types", "infer_dtype")(column, py::arg("skipna") = true);
    if (py::str(kind).cast<std::string>() == "string") return py::reinterpret_borrow<py::object>(column);
    return converted_frame(column);
}

py::object split_features_read_only(py::handle dataset, const char* attribute) {
    const std::string name = attribute;
    const char* frame = name == "features_training"     ? "_x_train"
                        : name == "features_validation" ? "_x_valid"
                        : name == "features_testing"    ? "_x_test"
                                                        : nullptr;
    py::dict own = py::hasattr(dataset, "__dict__") ? py::dict(dataset.attr("__dict__")) : py::dict();
    if (frame && own.contains(frame) && own.contains("_non_date_id_indices")) {
        py::object rows = own[frame], positions = own["_non_date_id_indices"];
        // The split's own frame when its features are every column of it, in order.
        if (py::isinstance(rows, interp::cached_attr("pandas", "DataFrame")) && PyList_Check(positions.ptr())) {
            const auto width = static_cast<std::size_t>(py::len(rows.attr("columns")));
            bool whole = static_cast<std::size_t>(py::len(positions)) == width;
            for (std::size_t k = 0; whole && k < width; ++k) {
                PyObject* v = PyList_GET_ITEM(positions.ptr(), static_cast<py::ssize_t>(k));
                whole = PyLong_CheckExact(v) && PyLong_AsSsize_t(v) == static_cast<py::ssize_t>(k);
                if (PyErr_Occurred()) {
                    PyErr_Clear();
                    whole = false;
                }
            }
            if (whole) return rows;
        }
    }
    return dataset.attr(attribute);
}

py::object split_features_lent(py::handle dataset, const char* attribute) {
    py::object frame = split_features_read_only(dataset, attribute);
    if (!py::isinstance(frame, interp::cached_attr("pandas", "DataFrame"))) return frame;
    return frame.attr("copy")(py::arg("deep") = false);
}

py::object all_rows_column(py::handle dataset, py::handle name) {
    namespace d = pandas::base_pandas_dataset;
    // A name held by more than one column (a feature, the target, the prediction) is ambiguous.
    int holders = 0;
    const char* parts[3] = {nullptr, nullptr, nullptr};
    const char* features[3] = {"_x_train", "_x_valid", "_x_test"};
    if (d::contains(dataset.attr("_x_train").attr("columns"), name)) {
        ++holders;
        std::copy(features, features + 3, parts);
    }
    if (d::eq(name, dataset.attr("target_name"))) ++holders;
    const bool predictions = interp::truthy(dataset.attr("has_predictions"));
    if (predictions && d::eq(name, dataset.attr("prediction_name"))) ++holders;
    if (holders != 1 || interp::truthy(dataset.attr("_x_train").attr("columns").attr("has_duplicates")))
        return py::object();
    if (!parts[0]) return dataset.attr(d::eq(name, dataset.attr("target_name")) ? "_all_target" : "_all_prediction");
    std::vector<py::object> columns;
    for (const char* f : parts) columns.push_back(dataset.attr(f)[name]);
    return d::stack(columns);
}

py::object frame_histogram(py::handle frame, py::handle feature_name, py::handle bins) {
    namespace d = pandas::base_pandas_dataset;
    return d::histogram_of(frame, feature_name, d::checked_bins(bins));
}

py::object reset_rows(py::handle rows) { return pandas::base_pandas_dataset::reset(rows); }

py::object joined_frame(py::handle dataset, const char* name) {
    namespace d = pandas::base_pandas_dataset;
    for (const d::Joined& j : d::kJoined)
        if (std::strcmp(j.name, name) == 0) return d::joined_frame(dataset, j);
    interp::raise(PyExc_KeyError, std::string("No joined frame ") + name);
}

py::object dataset_histogram(py::handle dataset, py::handle feature_name, py::handle bins) {
    namespace d = pandas::base_pandas_dataset;
    const long long n = d::checked_bins(bins);
    if (py::object column = all_rows_column(dataset, feature_name)) return d::series_histogram(column, feature_name, n);
    return d::histogram_of(dataset.attr("_all_data"), feature_name, n);
}

}  // namespace kirv::datasets::pandas_support
