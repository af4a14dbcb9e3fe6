// The builder of bias datasets: the simple builder plus the protected attribute, per split or
// unsplit, taken from a named column or invented as a seeded random 0/1 column, and kept among or
// removed from the model features.
#include "interp/frame_util.hpp"
#include "interp/distinct.hpp"
#include "kirv/biasparams.hpp"
#include "kirv/datasets/builders/builder_common.hpp"
#include "kirv/datasets/pandas/dataset_support.hpp"

#include <optional>

namespace kirv::datasets::builders {

using namespace kirv::interp;

namespace {

const char* kModule = "kirv.datasets.builders.bias_dataset_builder";
const char* kClass = "BiasDatasetBuilder";
// Index 0 is training, 1 validation and 2 testing, here and in `kSplitNames` as in the arrays of
// three further down. The names must equal the setter names without "add_", because the setters
// derive the attribute from their own name.
const char* kProtectedFields[3] = {"protected_training_data", "protected_validation_data", "protected_testing_data"};
const char* kSplitNames[3] = {"training", "validation", "testing"};

// Null until `init` has made the class, and from then on it holds one reference that is never
// released. A raw pointer has no destructor, so nothing touches Python while the process exits.
PyObject* g_bias_class = nullptr;

py::object bias_class() { return py::reinterpret_borrow<py::object>(g_bias_class); }
py::module_ pd() { return mod("pandas"); }
py::module_ np() { return mod("numpy"); }

// Stands for "no protected values". The dtype is given because an empty Series would otherwise get
// a default that depends on the pandas version.
py::object empty_int64_series() { return pd().attr("Series")(py::arg("dtype") = np().attr("int64")); }

// `super(BiasDatasetBuilder, obj)`: the simple builder's implementation, bound to `obj`.
py::object parent(py::handle obj) {
    // The two-argument form is needed because the bare super() reads a cell that only
    // Python-compiled methods have. `obj` may be an instance, as in `reset`, or a class, as in the
    // class methods, where the parent's class method then still receives the caller's class.
    return mod("builtins").attr("super")(bias_class(), obj);
}

// The simple builder's state is cleared first, then the protected attribute on top of it.
py::object reset(py::handle self) {
    parent(self).attr("reset")();
    // After a reset the unsplit values are present but empty, whereas the per-split ones are
    // missing altogether, so asking for a per-split attribute before it is set raises
    // AttributeError.
    self.attr("protected_data") = empty_int64_series();
    self.attr("protected_name") = py::none();
    self.attr("retain_protected_feature") = py::bool_(false);
    // Per-split protected values belong to the per-split data that reset has just dropped.
    for (auto* f : kProtectedFields)
        if (py::hasattr(self, f)) py::delattr(self, f);
    // Returns the builder itself with a new reference, so that calls can be chained.
    return py::reinterpret_borrow<py::object>(self);
}

py::object build(py::handle self) {
    // The arrays of the result are indexed by split: 0 goes to the train arguments, 1 to valid and
    // 2 to test.
    SplitData d = collect_split_data(self, true);
    // Rows cut for this dataset alone become its own without another copy.
    std::optional<pandas_support::OwnedFrames> owned;
    // The guard is emplaced only for fresh rows and lives until the function returns, so it spans
    // the constructor call below. Moving it into an inner block would end it too early.
    if (d.fresh) owned.emplace();
    // The three lists travel in one dictionary under the keys features_col, cat_col and cont_col,
    // apart from the id and date features, which have arguments of their own.
    py::dict col;
    col["features_col"] = self.attr("feature_names");
    col["cat_col"] = self.attr("categorical_features");
    col["cont_col"] = self.attr("continuous_features");
    py::object cls = lazy_attr("kirv.datasets.pandas", "BiasPandasDataset");
    py::object dataset = cls(
        py::arg("x_train") = d.x[0], py::arg("y_train") = d.y[0], py::arg("protected_train") = d.protected_[0],
        py::arg("prediction_train") = d.prediction[0], py::arg("x_valid") = d.x[1], py::arg("y_valid") = d.y[1],
        py::arg("protected_valid") = d.protected_[1], py::arg("prediction_valid") = d.prediction[1],
        py::arg("x_test") = d.x[2], py::arg("y_test") = d.y[2], py::arg("protected_test") = d.protected_[2],
        py::arg("prediction_test") = d.prediction[2], py::arg("col") = col,
        py::arg("id_features") = self.attr("id_features"), py::arg("date_features") = self.attr("date_features"),
        py::arg("target_name") = self.attr("target_name"),
        py::arg("protected_name") = self.attr("protected_name"),
        py::arg("prediction_name") = self.attr("prediction_name"), py::arg("name") = self.attr("name"),
        py::arg("target_categorical") = self.attr("target_categorical"),
        py::arg("prediction_categorical") = self.attr("prediction_categorical"));
    // Runs after the constructor because it needs the finished dataset; it is the counterpart of
    // `readings.keep(b)` in the factories, which attaches the readings to the builder.
    GivenReadings::hand_on(self, dataset);
    return dataset;
}

// The name of an invented protected column: "protected_feature" and four digits from the seeded
// generator's first draw.
py::object invented_name(py::handle prng) {
    // randint excludes its upper bound, so n runs from 1 to 999 and is padded with zeros: a draw
    // of 42 gives "protected_feature0042". The draw also advances the generator, so taking the
    // name after the values would change both for a given seed.
    long n = prng.attr("randint")(1, 1000).cast<long>();
    char digits[16];
    std::snprintf(digits, sizeof digits, "%04ld", n);
    return py::str(std::string("protected_feature") + digits);
}

// One draw of 0 or 1 per row, with replacement; shape[0] is the row count. Neither balance nor the
// presence of both values is ensured, so a frame of one row holds just one of them.
py::object invented_values(py::handle prng, py::handle frame) {
    return prng.attr("choice")(list_of(0, 1), frame.attr("shape")[py::int_(0)]);
}

// A new list, because `drop_name` removes from it in place and the caller's own list must not lose
// a name. None stays None, which keeps "not declared" apart from an empty list.
py::object copy_or_none(py::handle l) {
    return l.is_none() ? py::object(py::none()) : py::object(list_from(l));
}

// The test comes first because list.remove raises ValueError when the name is missing, and because
// `kind_lists` passes None for a kind that was not declared. Only the first match is removed.
void drop_name(py::handle names, py::handle name) {
    if (names_hold(names, name)) names.attr("remove")(name);
}

py::object without_column(py::handle frame, py::handle name) { return without_columns(frame, list_of(name)); }

const char* kProtectedAdvice = "Name a column of the frame as the protected attribute (protected of the bias parameters).";

// Gives None for a frame without columns instead of indexing an empty list.
py::object last_column(py::handle columns) {
    py::list names = list_from(columns);
    return names.empty() ? py::object(py::none()) : py::object(names[names.size() - 1]);
}

// What the caller declared the protected column: its labels are read as a feature's would be.
Declared protected_kind(Args& a, py::handle name) {
    // Reads the arguments as the caller gave them and not the copies of `kind_lists`, from which
    // the protected name may already be gone.
    return declared_kind(name, names_arg(a.named("cat_features")), names_arg(a.named("cont_features")));
}

// The protected attribute is neither the target nor the predictions.
void refuse_protected_as_label(py::handle name, py::handle target_feature, py::handle prediction_feature) {
    // An unnamed target or prediction never counts as a match. The comparison is Python equality,
    // so labels that are not strings work too.
    auto same = [&](py::handle other) { return !unnamed(other) && compare(name, other, Py_EQ); };
    // The target is tested first, so a name that is both target and prediction is reported as the
    // target.
    const char* role = same(target_feature) ? "the target column (label)"
                       : same(prediction_feature) ? "the prediction column (prediction)" : nullptr;
    if (!role) return;
    raise_dataset_error("The protected attribute " + py::repr(name).cast<std::string>() + " is also named as " + role +
                        ": the protected attribute is a column of its own. Name another column as the one or the "
                        "other.");
}

// Copies of the kind lists without the protected column, which leaves the features: a name of it
// there is no unknown name.
struct KindLists {
    // Each entry is a list owned by the call or None when the caller declared nothing of that
    // kind.
    py::object categorical, continuous, id, date;
};
KindLists kind_lists(Args& a, py::handle name, bool retain) {
    // Copied even when the protected column is retained, so what the parent receives is the call's
    // own list in both cases.
    KindLists k{copy_or_none(names_arg(a.named("cat_features"))), copy_or_none(names_arg(a.named("cont_features"))),
                copy_or_none(names_arg(a.named("id_features"))), copy_or_none(names_arg(a.named("date_features")))};
    // The column will be missing from the frame handed to the parent, so its name has to go from
    // all four lists. With retain set the column is still there and its declaration must survive.
    if (!retain)
        for (py::object* list : {&k.categorical, &k.continuous, &k.id, &k.date}) drop_name(*list, name);
    return k;
}

py::object from_dataframe(Args& a) {
    // Opened before any column is read and kept on the builder as the last step, so a call that
    // raises in between hands out no builder at all.
    GivenReadings readings;
    py::object cls = a.named("cls"), x = a.named("x"), name = a.named("protected_feature");
    py::object target_feature = a.named("target_feature");
    bool retain = truthy(a.named("retain_protected_feature"));
    // Two columns of the protected attribute's name would both leave the features with it.
    if (has_duplicate_columns(x)) raise_dataset_error("Duplicate columns in dataframe." + duplicate_detail(x));
    // Runs after the duplicate check and before the first lookup by label.
    refuse_unnameable_labels(x.attr("columns"));
    // Serves only the invented column. The parent gets the seed and not this generator, so the
    // draws made here do not shift its split. The same seed gives the same invented name and, for
    // the same number of rows, the same values.
    py::object prng = cached_attr("numpy.random", "RandomState")(a.named("random_seed"));
    // A shallow copy: an invented column is added to it, the caller's frame stays as it is.
    py::object df = x.attr("copy")(py::arg("deep") = false);
    Declared declared = Declared::none;
    if (name.is_none()) {
        // An invented column is never the target: without a target name the target stays the last
        // column of the caller's frame.
        if (unnamed(target_feature) && retain) target_feature = last_column(x.attr("columns"));
        name = invented_name(prng);
        // Adds the column to the shallow copy: the column data is shared with the caller's frame,
        // but the set of columns is not.
        set_frame_item(df, name, invented_values(prng, df));
    } else {
        // Tested up front so that a misspelt name gives a dataset error with advice instead of a
        // KeyError from the lookup below.
        if (!truthy(df.attr("columns").attr("__contains__")(name)))
            raise_dataset_error("Protected feature " + text_of(name) + " not present in dataframe." +
                                not_a_column(name, df.attr("columns"), kProtectedAdvice));
        // Without this check, removing the protected column from the features would also take the
        // target or the predictions away from the parent.
        refuse_protected_as_label(name, target_feature, a.named("prediction_feature"));
        // Only a named column can have been declared by the caller; for an invented one `declared`
        // stays none.
        declared = protected_kind(a, name);
    }
    // Comes after the branch, because `name` is settled only there.
    KindLists kinds = kind_lists(a, name, retain);
    // Protected values are read as the features are (the same rule for one frame and for split
    // frames); a retained column is read, and noted, with the features.
    ColumnNotes notes;
    py::object protected_values;
    {
        // The inner block ends the scope of `groups` right after this one read, before the parent
        // reads the other columns.
        ClassColumns groups{name};  // the values the groups of the bias parameters name
        protected_values = read_column(df[name], name, declared, notes);
    }
    // When the column is dropped the parent never sees it, so its notes must be reported here.
    // When it is retained the parent reads it again, and warning here as well would say the same
    // thing twice.
    if (!retain) warn_column_notes(notes);
    // The values were read above, so the column can leave the features without being lost.
    py::object feature_data = retain ? df : without_column(df, name);
    // The call goes through super with the caller's `cls`, so the parent's class method works on
    // that class, and the builder it returns has the protected setters used below.
    py::object b = parent(cls).attr("from_dataframe")(
        py::arg("x") = feature_data, py::arg("train_valid_test_splits") = a.named("train_valid_test_splits"),
        py::arg("target_feature") = target_feature, py::arg("prediction_feature") = a.named("prediction_feature"),
        py::arg("cat_features") = kinds.categorical, py::arg("cont_features") = kinds.continuous,
        py::arg("id_features") = kinds.id, py::arg("date_features") = kinds.date,
        py::arg("dataset_name") = a.named("dataset_name"), py::arg("convert_date_cols") = a.named("convert_date_cols"),
        py::arg("datetime_format") = a.named("datetime_format"), py::arg("random_seed") = a.named("random_seed"));
    // These are the values of all rows in the order of the frame, not yet split; the per-split
    // attributes are set only by `from_split_dataframes`.
    b.attr("add_protected_data")(protected_values);
    b.attr("add_protected_name")(name);
    readings.keep(b);
    return b;
}

py::object from_split_dataframes(Args& a) {
    GivenReadings readings;
    py::object cls = a.named("cls"), name = a.named("protected_feature");
    py::object target_feature = a.named("target_feature");
    bool retain = truthy(a.named("retain_protected_feature"));
    // Any of the three may be None, and every loop below has to skip such a split.
    py::object given[3] = {a.named("training"), a.named("validation"), a.named("testing")};
    // All frames are checked before any work starts, and the message names the split at fault.
    for (int i = 0; i < 3; ++i)
        if (!given[i].is_none() && has_duplicate_columns(given[i]))
            raise_dataset_error(std::string("Duplicate columns in ") + kSplitNames[i] + " dataframe." +
                                duplicate_detail(given[i]));
    for (auto& frame : given)
        if (!frame.is_none()) refuse_unnameable_labels(frame.attr("columns"));
    // One generator serves all splits, so the invented values of a later split depend on the row
    // counts of the earlier ones.
    py::object prng = cached_attr("numpy.random", "RandomState")(a.named("random_seed"));

    py::object frames[3];
    Declared declared = Declared::none;
    if (name.is_none()) {
        if (target_feature.is_none() && retain) {
            // The simple builder's unnamed target is the last column of the frames as given.
            py::object reference = given[0];
            // The fallback order is training, testing, validation: with training missing, i = 0
            // takes given[2] and i = 1 takes given[1]. The loop stops at the first frame that is
            // there, and `reference` stays None when no frame was given.
            for (int i = 0; i < 3 && reference.is_none(); ++i) reference = given[2 - i];
            // Fixed from the frame as given, because the retained invented column would otherwise
            // become its last column and be taken for the target.
            if (!reference.is_none()) target_feature = last_column(reference.attr("columns"));
        }
        // Drawn once, so the column has the same name in every split.
        name = invented_name(prng);
        // Copies: the caller's frames do not gain the invented column.
        for (int i = 0; i < 3; ++i) {
            if (given[i].is_none()) continue;
            frames[i] = given[i].attr("copy")();
            // The generator moves on from split to split, so equal row counts do not mean equal
            // values. An absent split draws nothing.
            set_frame_item(frames[i], name, invented_values(prng, frames[i]));
        }
    } else {
        for (int i = 0; i < 3; ++i) {
            if (given[i].is_none()) continue;
            // Every given split must hold the column; one that lacks it raises, even when the
            // others have it.
            if (!truthy(given[i].attr("columns").attr("__contains__")(name)))
                raise_dataset_error("Protected feature " + text_of(name) + " not present in " + kSplitNames[i] +
                                    " dataframe." + not_a_column(name, given[i].attr("columns"), kProtectedAdvice));
            // No copy is needed, since this function adds no column to a frame whose protected
            // column is named.
            frames[i] = given[i];
        }
        refuse_protected_as_label(name, target_feature, a.named("prediction_feature"));
        declared = protected_kind(a, name);
    }
    py::object features[3];
    for (int i = 0; i < 3; ++i) {
        if (given[i].is_none()) {
            // An absent split is passed on as None, so the parent can tell it from a frame without
            // rows.
            features[i] = py::none();
            continue;
        }
        features[i] = retain ? frames[i] : without_column(frames[i], name);
    }
    KindLists kinds = kind_lists(a, name, retain);
    // No seed is passed, because the rows arrive already split and nothing is left to draw.
    py::object b = parent(cls).attr("from_split_dataframes")(
        py::arg("training") = features[0], py::arg("validation") = features[1], py::arg("testing") = features[2],
        py::arg("target_feature") = target_feature, py::arg("prediction_feature") = a.named("prediction_feature"),
        py::arg("cat_features") = kinds.categorical, py::arg("cont_features") = kinds.continuous,
        py::arg("id_features") = kinds.id, py::arg("date_features") = kinds.date,
        py::arg("convert_date_cols") = a.named("convert_date_cols"),
        py::arg("datetime_format") = a.named("datetime_format"), py::arg("dataset_name") = a.named("dataset_name"));
    // The protected values of every split read at once, so that they are read alike in all of them.
    py::object columns[3];
    // Tests `given` and not `frames`: for an absent split `frames[i]` was never assigned and holds
    // a null object that cannot be indexed.
    for (int i = 0; i < 3; ++i) columns[i] = given[i].is_none() ? py::object(py::none()) : py::object(frames[i][name]);
    long rows[3];
    // Besides returning the joined column, the call fills `rows` with the lengths that are needed
    // to cut it apart again. The result is None when there is nothing to stack.
    py::object stacked = stacked_splits(columns, rows);
    ColumnNotes notes;
    // Stays None when no split was given. That does no harm, because the loop below then finds
    // every split absent and never slices it.
    py::object read = stacked;
    if (!stacked.is_none()) {
        // As in `from_dataframe`, the group values are in force for this one read only; by now the
        // parent has finished with its columns.
        ClassColumns groups{name};  // the values the groups of the bias parameters name
        read = read_column(stacked, name, declared, notes);
    }
    // The same rule as for one frame: a retained column has had its notes reported by the parent.
    if (!retain) warn_column_notes(notes);
    py::object values[3];
    long start = 0;
    for (int i = 0; i < 3; ++i) {
        if (given[i].is_none()) {
            // An empty Series and not None, because the validation and testing setters call copy()
            // on what they receive.
            values[i] = empty_int64_series();
            continue;
        }
        // Cut by position, since index labels may repeat across the splits. With 60, 20 and 20
        // rows the slices are 0:60, 60:80 and 80:100; an absent split leaves `start` where it is.
        values[i] = read.attr("iloc")[py::slice(py::int_(start), py::int_(start + rows[i]), py::none())];
        start += rows[i];
    }
    readings.keep(b);
    // Each setter returns the builder, which makes the chain possible and makes its result the
    // finished builder.
    return b.attr("add_protected_training_data")(values[0])
        .attr("add_protected_validation_data")(values[1])
        .attr("add_protected_testing_data")(values[2])
        .attr("add_protected_name")(py::arg("protected_name") = name);
}

// The values a group of the bias parameters names: a collection of values, or one value.
py::list group_values(py::handle group) {
    // A string is deliberately not among the collections: "male" is one value, not four letters.
    // PyAnySet_Check accepts frozenset as well as set.
    if (PyList_Check(group.ptr()) || PyTuple_Check(group.ptr()) || PyAnySet_Check(group.ptr()) ||
        py::isinstance(group, np().attr("ndarray")))
        return list_from(group);
    return list_of(group);
}

// A privileged or unprivileged value that no row of any split holds leaves its group empty, and
// every bias metric compares nothing there (a scan reports no value and no issue): said while the
// dataset is made, with the values the protected column does hold.
void warn_absent_groups(py::handle bias_params, py::handle column, const std::vector<py::object>& protected_parts) {
    // Without bias parameters there are no groups to look for; that case has its own message in
    // `warn_invented_protected`.
    if (bias_params.is_none()) return;
    py::list arrays;
    // The object dtype keeps the values as they are. Joined under a common dtype, a part of
    // integers and a part of strings would all become strings, and the number 1 would no longer be
    // found.
    for (auto& part : protected_parts)
        if (!part.is_none()) arrays.append(np().attr("asarray")(part, py::arg("dtype") = "object"));
    // np.concatenate raises on an empty list, so an empty array takes its place when every part is
    // None.
    py::object values = arrays.empty() ? np().attr("array")(py::list(), py::arg("dtype") = "object")
                                       : np().attr("concatenate")(arrays);
    py::object isin = np().attr("isin");
    for (const char* group : {"privileged", "unprivileged"}) {
        py::object given = py::getattr(bias_params, group, py::none());
        // A group the parameters leave unset is skipped.
        if (given.is_none()) continue;
        for (auto value : group_values(given)) {
            // The values are tested one at a time, so a group naming several values gets a
            // separate warning for each one missing from the column.
            if (truthy(isin(values, interp::comparable(list_of(value))).attr("any")())) continue;
            std::string message = std::string("The ") + group + " value " + py::repr(value).cast<std::string>() +
                                  " occurs in no row of the protected column " + py::repr(column).cast<std::string>() +
                                  ": that group is empty, so bias metrics have no value for it. The column holds " +
                                  biasparams::held_values(values) + ".";
            // PyErr_WarnEx returns -1 when the user's warning filter turns the warning into an
            // error. The Python exception is then already set and has to be thrown on, or it would
            // surface at some unrelated later call.
            if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) < 0) throw py::error_already_set();
        }
    }
}

// A dataset made without bias parameters has no protected column of the caller's: a random 0/1
// column stands in for it, and every column of the frame stays a feature. Said while the dataset is
// made, so that a bias scan that later finds none of its groups there is no surprise.
void warn_invented_protected(py::handle bias_params, py::handle column, bool retained) {
    // The reverse of the guard in the other two checks: this one speaks only when no parameters
    // were given.
    if (!bias_params.is_none()) return;
    std::string message = "No bias parameters were given (bias_params), so the dataset's protected attribute is " +
                          py::repr(column).cast<std::string>() + ", a random 0/1 column made up for it" +
                          (retained ? " (kept among the features)" : "") +
                          ", and every column of the frame stays a feature. To measure bias between the groups of a "
                          "column of the frame, give bias_params=BiasParams(protected=<that column>, privileged=..., "
                          "unprivileged=...).";
    if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) < 0) throw py::error_already_set();
}

// Outcome labels of the bias parameters that no label or prediction of the dataset made holds.
void warn_absent_outcomes(const char* who, py::handle bias_params, py::handle dataset) {
    if (bias_params.is_none()) return;
    // A missing attribute is read as None. The names of the two parameters go along as text beside
    // their values.
    biasparams::warn_absent_outcomes(who, dataset, "positive_outcome_label",
                                     py::getattr(bias_params, "positive_outcome_label", py::none()),
                                     "negative_outcome_label",
                                     py::getattr(bias_params, "negative_outcome_label", py::none()), 1);
}

py::object dataset_entry(Args& a) {
    py::object bias_params = a.named("bias_params");
    // None here makes `from_dataframe` invent a column.
    py::object name = bias_params.is_none() ? py::object(py::none()) : bias_params.attr("protected");
    // The public argument says "remove" while the factory says "retain", so the flag is negated:
    // the default True becomes retain = false.
    bool retain = !truthy(a.named("remove_protected_from_features"));
    // The split name is null because there is only one frame; `datasets_entry` passes the name of
    // each split.
    py::object x = join_target(a.named("features"), a.named("target"), nullptr);
    // Starts from `bias_class()` and not from the `cls` argument, so calling this on a subclass
    // still builds with BiasDatasetBuilder itself.
    py::object builder = bias_class().attr("from_dataframe")(
        py::arg("x") = x, py::arg("target_feature") = a.named("label"),
        py::arg("prediction_feature") = a.named("prediction"), py::arg("cat_features") = a.named("cat_col"),
        py::arg("cont_features") = a.named("cont_col"), py::arg("id_features") = a.named("id_col"),
        py::arg("date_features") = a.named("date_col"),
        py::arg("train_valid_test_splits") = a.named("train_valid_test_splits"),
        py::arg("random_seed") = a.named("random_seed"), py::arg("protected_feature") = name,
        py::arg("retain_protected_feature") = retain, py::arg("convert_date_cols") = a.named("convert_date_cols"),
        py::arg("datetime_format") = a.named("datetime_format"), py::arg("dataset_name") = a.named("name"));
    py::object adataset = builder.attr("build")();
    // The warnings come after the build, so a dataset that cannot be built raises its own error
    // first. The name is read from the builder because an invented one is known only there.
    warn_invented_protected(bias_params, builder.attr("protected_name"), retain);
    // The parameters go through `as_held` with the new dataset before the comparison. The builder
    // holds the protected values unsplit, so the whole column is the only part to search.
    warn_absent_groups(biasparams::as_held(bias_params, adataset), builder.attr("protected_name"),
                       {builder.attr("protected_data")});
    warn_absent_outcomes("BiasDatasetBuilder.dataset", bias_params, adataset);
    // Announced last: when a warning filter turns one of the warnings above into an error, the
    // dataset has not been announced yet.
    if (truthy(a.named("register_creation"))) announce_dataset(adataset);
    return adataset;
}

py::object datasets_entry(Args& a) {
    py::object bias_params = a.named("bias_params");
    py::object name = bias_params.is_none() ? py::object(py::none()) : bias_params.attr("protected");
    bool retain = !truthy(a.named("remove_protected_from_features"));
    // Both arrays are in the order of `kSplitNames`, so one index picks the features, the target
    // and the split name that belong together.
    const char* feature_args[3] = {"training_features", "validation_features", "testing_features"};
    const char* target_args[3] = {"training_target", "validation_target", "testing_target"};
    py::object frames[3];
    for (int i = 0; i < 3; ++i) frames[i] = join_target(a.named(feature_args[i]), a.named(target_args[i]), kSplitNames[i]);
    py::object builder = bias_class().attr("from_split_dataframes")(
        py::arg("training") = frames[0], py::arg("validation") = frames[1], py::arg("testing") = frames[2],
        py::arg("target_feature") = a.named("label"), py::arg("prediction_feature") = a.named("prediction"),
        py::arg("cat_features") = a.named("cat_col"), py::arg("cont_features") = a.named("cont_col"),
        py::arg("id_features") = a.named("id_col"), py::arg("date_features") = a.named("date_col"),
        py::arg("protected_feature") = name, py::arg("retain_protected_feature") = retain,
        py::arg("convert_date_cols") = a.named("convert_date_cols"),
        py::arg("datetime_format") = a.named("datetime_format"), py::arg("dataset_name") = a.named("name"));
    py::object adataset = builder.attr("build")();
    std::vector<py::object> parts;
    // All three attributes exist at this point, because `from_split_dataframes` sets an empty
    // Series for an absent split.
    for (auto* f : kProtectedFields) parts.push_back(builder.attr(f));
    warn_invented_protected(bias_params, builder.attr("protected_name"), retain);
    // Searches all splits together, so a value that occurs only in the testing rows raises no
    // warning.
    warn_absent_groups(biasparams::as_held(bias_params, adataset), builder.attr("protected_name"), parts);
    warn_absent_outcomes("BiasDatasetBuilder.datasets", bias_params, adataset);
    if (truthy(a.named("register_creation"))) announce_dataset(adataset);
    return adataset;
}

py::object bias_params(Args& a) {
    // A complete object wins: the separate arguments are then ignored and not merged into it.
    if (!a.named("bias_params").is_none()) return a.named("bias_params");
    py::object BiasParams = lazy_attr("kirv.biasparams", "BiasParams");
    return BiasParams(py::arg("protected") = a.named("protected"), py::arg("privileged") = a.named("privileged"),
                      py::arg("unprivileged") = a.named("unprivileged"),
                      py::arg("positive_outcome_label") = a.named("positive_outcome_label"),
                      py::arg("negative_outcome_label") = a.named("negative_outcome_label"));
}

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

// The documentation of the entry point most callers start with.
const char* const kDatasetDoc =
    "Make a dataset with a protected attribute, for the bias scans, of one data frame, its rows split\n"
    "        at random into training and validation rows.\n\n"
    "        Arguments left out come from the configuration section \"dataset\" (`kirv.config.load_config`).\n"
    "        Give the same `bias_params` to `project.snapshots.create`: the scans read them from the snapshot.\n\n"
    "        Args:\n"
    KIRV_DATASET_FRAME_ARGS_DOC
    "            bias_params: a `kirv.biasparams.BiasParams` naming the protected column, its privileged and\n"
    "                unprivileged values and the outcome labels (None: a random 0/1 column stands in)\n"
    "            remove_protected_from_features: keep the protected column out of the features a model\n"
    "                sees (default True); its values stay in the dataset (`protected_training`, ...)\n"
    KIRV_DATASET_RECORD_ARGS_DOC
    "\n        Returns:\n"
    "            BiasPandasDataset: the dataset, to pass to `project.snapshots.create`\n\n"
    "        Example:\n"
    "            params = BiasParams(protected=\"gender\", privileged=\"male\", unprivileged=\"female\",\n"
    "                                positive_outcome_label=1, negative_outcome_label=0)\n"
    "            dataset = kirv.BiasDatasetBuilder.dataset(frame, label=\"approved\", bias_params=params)\n"
    "        ";

void init(py::module_& m) {
    py::module_ typing = mod("typing");
    // The names bound from here on make the module's imports reachable as attributes; several of
    // them are not used again in this function.
    for (auto* n : {"List", "Optional", "Tuple"}) m.attr(n) = typing.attr(n);
    m.attr("np") = np();
    m.attr("pd") = pd();
    m.attr("RandomState") = cached_attr("numpy.random", "RandomState");
    py::object BiasParams = import_from("kirv.biasparams", "BiasParams");
    m.attr("BiasParams") = BiasParams;
    for (auto* n : {"use_config_for_missing_args", "use_config_section_for_missing_args"})
        m.attr(n) = import_from("kirv.config", n);
    m.attr("Events") = import_from("kirv.db.events", "Events");
    m.attr("handle_event") = import_from("kirv.db.events", "handle_event");
    m.attr("split_dataset") = import_from("kirv.utils", "split_dataset");
    // Read from the package while it is still binding its names (it binds BiasDataset first).
    py::object bias_dataset = import_from("kirv.datasets", "BiasDataset");
    m.attr("BiasDataset") = bias_dataset;
    m.attr("BiasPandasDataset") = import_from("kirv.datasets.pandas", "BiasPandasDataset");
    // Imported before the class is made, since it is the base that `make_class` needs and the
    // class `parent` resolves to.
    py::object simple = import_from("kirv.datasets.builders.simple_dataset_builder", "SimpleDatasetBuilder");
    m.attr("DatasetError") = dataset_error_type();
    m.attr("SimpleDatasetBuilder") = simple;

    Annotations t = annotations();
    py::object str_t = t.str_t, bool_t = t.bool_t, int_t = t.int_t, DataFrame = t.frame, Series = t.series;
    py::object ndarray = t.ndarray, list_str = t.list_str, opt_str = t.opt_str, opt_list = t.opt_list;
    py::object opt_frame = t.opt_frame, splits_t = t.splits;
    py::object opt_params = typing.attr("Optional")[BiasParams];
    // Fractions of training, validation and testing rows, shared by the two factories that split
    // at random. `dataset` has a default of its own, 0.8, 0.2 and 0.0.
    py::object default_splits = py::make_tuple(0.6, 0.2, 0.2);
    py::object none = py::none();

    py::dict ns;
    auto add = [&](const char* name, std::vector<Param> params, Impl impl, const char* doc = nullptr,
                   py::object returns = py::object()) {
        ns[name] = method(kModule, kClass, name, std::move(params), std::move(impl), doc, std::move(returns));
    };
    // `section` is tested as a pointer, and only nullptr leaves the function unwrapped. The
    // configuration wrapper goes around the plain function and the class method around the result;
    // the other way round the wrapper would be handed a classmethod object.
    auto add_class = [&](const char* name, std::vector<Param> params, Impl impl, const char* doc = nullptr,
                         const char* section = nullptr, py::object returns = py::object()) {
        py::object fn = method(kModule, kClass, name, std::move(params), std::move(impl), doc, std::move(returns));
        if (section) fn = with_config(fn, section);
        ns[name] = classmethod(fn);
    };

    add("reset", {p("self")}, [](Args& a) { return reset(a[0]); },
        "Reset the builder, the protected attribute included.\n\n        Returns:\n"
        "            BiasDatasetBuilder: the builder with its data reset\n        ");
    add("build", {p("self")}, [](Args& a) { return build(a[0]); },
        "Build a bias dataset from the data the builder holds.\n\n        Raises:\n"
        "            DatasetError: when the builder holds no rows\n\n        Returns:\n"
        "            BiasPandasDataset: a new dataset\n        ");

    // One row per setter; `copy` says whether the builder stores its own copy of the Series or the
    // object it was given.
    struct Setter { const char* name; py::object annotation; const char* doc; bool copy; py::object returns; };
    std::vector<Setter> setters = {
        {"add_protected_data", Series, "Add the protected values of the unsplit rows, one per row.\n\n"
         "        Args:\n            protected_data (pd.Series): the protected values\n        ", false, py::object()},
        {"add_protected_training_data", Series, nullptr, false, py::object()},
        {"add_protected_validation_data", Series, nullptr, true, py::object()},
        {"add_protected_testing_data", Series, nullptr, true, py::object()},
        {"add_protected_name", str_t, "Add the name of the protected column.\n\n        Args:\n"
         "            protected_name (str): the name of the protected column\n        ", false, py::object()},
        {"set_retain_protected_feature", bool_t, nullptr, false, py::str(kClass)},
    };
    for (auto& s : setters) {
        // "add_protected_data" gives "protected_data", which is both the attribute and the keyword
        // of the setter. That is why `from_split_dataframes` can pass protected_name by keyword.
        std::string field = std::string(s.name).substr(4);  // after "add_" or "set_"
        bool copy = s.copy;
        // The captures are by value because the lambda runs long after `setters` and the loop
        // variables are gone.
        add(s.name, {p("self"), p(field.c_str()).ann(s.annotation)}, [field, copy](Args& a) {
            // In `from_split_dataframes` the validation and testing values are slices of one
            // stacked Series; the copy detaches them, so a later change to one does not reach the
            // other.
            a[0].attr(field.c_str()) = copy ? a[1].attr("copy")() : a[1];
            return a[0];
        }, s.doc, s.returns);
    }

    // The parameter names matter as much as their order: `from_dataframe` reads them by name, and
    // the other factories forward them as keywords.
    add_class("from_dataframe",
              {p("cls"), p("x").ann(DataFrame), p("train_valid_test_splits").ann(splits_t).def(default_splits),
               p("target_feature").def(none).ann(opt_str), p("prediction_feature").def(none).ann(opt_str),
               p("cat_features").def(none).ann(opt_list), p("cont_features").def(none).ann(opt_list),
               p("id_features").def(none).ann(opt_list), p("date_features").def(none).ann(opt_list),
               p("dataset_name").def(none).ann(opt_str), p("convert_date_cols", false), p("datetime_format", "").ann(str_t),
               p("random_seed", 2).ann(int_t), p("retain_protected_feature", false).ann(bool_t),
               p("protected_feature").def(none).ann(opt_str)},
              from_dataframe,
              "Creates a BiasDatasetBuilder from one data frame.\n\n        The protected column is the named one, or "
              "a seeded random 0/1 column invented when none is named;\n        unless retained it leaves the model "
              "features. The caller's frame is not changed.\n\n        Raises:\n"
              "            DatasetError: when the protected column or the frame is invalid\n        ");
    // Every split may be left out. The seed matters only for an invented protected column, as no
    // rows are split here.
    add_class("from_split_dataframes",
              {p("cls"), p("training").def(none).ann(opt_frame), p("validation").def(none).ann(opt_frame),
               p("testing").def(none).ann(opt_frame), p("target_feature").def(none).ann(opt_str),
               p("prediction_feature").def(none).ann(opt_str), p("cat_features").def(none).ann(opt_list),
               p("cont_features").def(none).ann(opt_list), p("id_features").def(none).ann(opt_list),
               p("date_features").def(none).ann(opt_list), p("convert_date_cols", false),
               p("datetime_format", "").ann(str_t), p("dataset_name").def(none).ann(opt_str),
               p("random_seed", 2).ann(int_t), p("protected_feature").def(none).ann(opt_str),
               p("retain_protected_feature", false).ann(bool_t)},
              from_split_dataframes);
    add_class("from_nparray",
              {p("cls"), p("x").ann(ndarray), p("feature_names").ann(list_str), p("target_feature").def(none).ann(opt_str),
               p("prediction_feature").def(none).ann(opt_str), p("cat_features").def(none).ann(opt_list),
               p("cont_features").def(none).ann(opt_list), p("id_features").def(none).ann(opt_list),
               p("date_features").def(none).ann(opt_list), p("convert_date_cols", false).ann(bool_t),
               p("datetime_format", "").ann(str_t), p("dataset_name").def(none).ann(opt_str),
               p("train_valid_test_splits").ann(splits_t).def(default_splits), p("random_seed", 2).ann(int_t),
               p("protected_feature").def(none).ann(opt_str), p("retain_protected_feature", false).ann(bool_t)},
              [](Args& a) {
                  // Checked before the frame is made, so a wrong number of names is reported in
                  // terms of the caller's array.
                  check_array_columns(a.named("x"), a.named("feature_names"), "provided");
                  py::object frame = array_frame(a.named("x"), a.named("feature_names"));
                  // Copies the listed arguments under the same names. A parameter added to both
                  // factories has to be added to this list too, or its value is silently dropped.
                  py::dict kw = forwarded(a, {"train_valid_test_splits", "target_feature", "prediction_feature",
                                              "cat_features", "cont_features", "id_features", "date_features",
                                              "dataset_name", "protected_feature", "retain_protected_feature",
                                              "convert_date_cols", "datetime_format", "random_seed"});
                  kw["x"] = frame;
                  // `from_dataframe` is a class method, so reaching it through a fresh instance
                  // still passes the class, and the builder returned is the one that method makes.
                  return a.named("cls")().attr("from_dataframe")(**kw);
              });
    // Takes neither a seed nor the retain flag, so `from_split_dataframes` runs with its defaults:
    // seed 2, and the protected column leaves the features.
    add_class("from_split_nparrays",
              {p("cls"), p("training").ann(ndarray), p("validation").ann(ndarray), p("testing").ann(ndarray),
               p("feature_names").ann(list_str), p("target_feature").def(none).ann(opt_str),
               p("prediction_feature").def(none).ann(opt_str), p("cat_features").def(none).ann(opt_list),
               p("cont_features").def(none).ann(opt_list), p("id_features").def(none).ann(opt_list),
               p("date_features").def(none).ann(opt_list), p("convert_date_cols", false).ann(bool_t),
               p("datetime_format", "").ann(str_t), p("dataset_name").def(none).ann(opt_str),
               p("protected_feature").def(none).ann(opt_str)},
              [](Args& a) {
                  // The split names double as argument names here and as keywords below, so they
                  // must match the parameters of both factories.
                  for (auto* n : kSplitNames) check_array_columns(a.named(n), a.named("feature_names"), n);
                  py::dict kw = forwarded(a, {"target_feature", "prediction_feature", "protected_feature",
                                              "cat_features", "cont_features", "id_features", "date_features",
                                              "convert_date_cols", "datetime_format", "dataset_name"});
                  for (auto* n : kSplitNames) kw[n] = array_frame(a.named(n), a.named("feature_names"));
                  return a.named("cls")().attr("from_split_dataframes")(**kw);
              });

    add_class("dataset",
              {p("cls"), p("features").ann(DataFrame), p("target").def(none).ann(opt_frame), p("label").def(none).ann(opt_str),
               p("prediction").def(none).ann(opt_str), p("cat_col").def(none).ann(opt_list), p("cont_col").def(none).ann(opt_list),
               p("train_valid_test_splits").def(py::make_tuple(0.8, 0.2, 0.0)), p("id_col").def(none).ann(opt_list),
               p("date_col").def(none).ann(opt_list), p("bias_params").def(none).ann(opt_params),
               p("convert_date_cols", false).ann(bool_t), p("datetime_format", "").ann(str_t),
               p("remove_protected_from_features", true).ann(bool_t), p("random_seed", 2), p("name").def(none),
               p("register_creation", true).ann(bool_t)},
              dataset_entry, kDatasetDoc, "", bias_dataset);
    // Has no split fractions and no seed, since the caller supplies the splits; an invented
    // protected column therefore uses the default seed of `from_split_dataframes`.
    add_class("datasets",
              {p("cls"), p("training_features").def(none).ann(opt_frame), p("training_target").def(none).ann(opt_frame),
               p("validation_features").def(none).ann(opt_frame), p("validation_target").def(none).ann(opt_frame),
               p("testing_features").def(none).ann(opt_frame), p("testing_target").def(none).ann(opt_frame),
               p("label").def(none).ann(opt_str), p("prediction").def(none).ann(opt_str), p("cat_col").def(none).ann(opt_list),
               p("cont_col").def(none).ann(opt_list), p("bias_params").def(none).ann(opt_params),
               p("remove_protected_from_features", true).ann(bool_t), p("id_col").def(none).ann(opt_list),
               p("date_col").def(none).ann(opt_list), p("convert_date_cols", false), p("datetime_format", "").ann(str_t),
               p("name").def(none).ann(opt_str), p("register_creation", true).ann(bool_t)},
              datasets_entry, nullptr, "dataset", bias_dataset);
    // Every argument is optional and goes through the configuration section "dataset", like those
    // of `datasets`.
    add_class("bias_params",
              {p("cls"), p("bias_params").def(none).ann(opt_params), p("protected").def(none), p("privileged").def(none),
               p("unprivileged").def(none), p("positive_outcome_label").def(none), p("negative_outcome_label").def(none)},
              bias_params, nullptr, "dataset");

    // Made last, once every method is in `ns`, with the simple builder as its only base.
    py::object cls = make_class(kModule, kClass, py::make_tuple(simple), ns);
    m.attr(kClass) = cls;
    // inc_ref takes the extra reference that the global keeps after the local `cls` is gone.
    // `parent` and both entry points need this pointer, so it must be set before any builder
    // method runs.
    g_bias_class = cls.inc_ref().ptr();
}

}  // namespace

KIRV_MODULE("kirv.datasets.builders.bias_dataset_builder", init);

}  // namespace kirv::datasets::builders
