// Inference of a binary protected attribute (classes 0 and 1) from a linked feature whose likelihood
// under each class the caller supplies: a naive-Bayes log posterior per group of rows sharing a key
// (or per row), the winning class written into a new dataset, and the baseline pipeline that runs on
// the inferred attribute.
//
// Keys are grouped by hashing (`pandas.factorize`) and the log likelihoods summed per group in one
// native pass, O(n), where comparing every row's key with every distinct key would be O(K x n). The
// caller's dataset is left as it is: the inferred values go into a new dataset, which the pipeline's
// store holds from then on, and the steps bound to the replaced protected values and bias parameters
// are bound to the new ones.
#include <pybind11/numpy.h>
#include "interp/distinct.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "core/group_sums.hpp"
#include "kirv/pipeline.hpp"
#include "kirv/pipelines/bias_pipelines.hpp"

namespace kirv::bias_pipelines {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

const char* kModule = "kirv.pipelines.infer_protected_pipeline";

py::object none() { return py::none(); }

std::string text(py::handle h) { return py::str(h).cast<std::string>(); }

using Codes = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

// The callers index the result through its raw pointer, so the codes must lie in one contiguous
// run of 64-bit integers; an array of another type or layout is converted into a new one here.
Codes codes_of(py::handle values) {
    Codes c = Codes::ensure(values);
    if (!c) throw py::error_already_set();
    return c;
}

// The natural logarithm of a likelihood or prior, which must be a number of at least 0 (0 gives
// minus infinity: that class is ruled out).
double log_probability(py::handle value, const std::string& what) {
    // Values above 1 are accepted, so a density serves as well as a probability. Because plus
    // infinity and NaN are refused, a score built from these logarithms can reach minus infinity
    // but never becomes NaN through opposite infinities, and the comparison of the two classes in
    // `infer_protected` stays well defined.
    double v;
    try {
        // Python's own `float` does the conversion, so NumPy scalars and numeric strings such as
        // "0.25" are taken too. Whatever error it raises is replaced by a ValueError that names
        // the argument.
        v = py::cast<double>(builtin("float")(value));
    } catch (py::error_already_set&) {
        raise(PyExc_ValueError, what + " must be a number, got " + text(py::repr(value)));
    }
    // The negated comparison also catches NaN, for which `v < 0.0` would be false.
    if (!(v >= 0.0) || std::isinf(v))
        raise(PyExc_ValueError, what + " must be a finite number of at least 0, got " + text(py::repr(value)));
    return v == 0.0 ? -std::numeric_limits<double>::infinity() : std::log(v);
}

// A dataset like `dataset` but for its protected values, one series per split.
py::object with_protected(py::handle dataset, py::object protected_[3]) {
    // The new dataset is built by calling the constructor again with keywords read back from the
    // old one. A field that is not listed here does not reach the new dataset, so a constructor
    // argument added to the dataset class has to be added here as well.
    py::dict kw;
    const std::pair<const char*, const char*> parts[] = {{"x_train", "_x_train"}, {"y_train", "_y_train"},
                                                         {"x_valid", "_x_valid"}, {"y_valid", "_y_valid"},
                                                         {"x_test", "_x_test"},   {"y_test", "_y_test"}};
    for (const auto& [keyword, field] : parts) kw[keyword] = dataset.attr(field);
    // Without predictions these keywords are left out altogether, and the constructor's own
    // defaults apply.
    if (truthy(dataset.attr("has_predictions"))) {
        kw["prediction_train"] = dataset.attr("_prediction_train");
        kw["prediction_valid"] = dataset.attr("_prediction_valid");
        kw["prediction_test"] = dataset.attr("_prediction_test");
        kw["prediction_name"] = dataset.attr("prediction_name");
        kw["prediction_categorical"] = dataset.attr("prediction_categorical");
    }
    kw["protected_train"] = protected_[0];
    kw["protected_valid"] = protected_[1];
    kw["protected_test"] = protected_[2];
    for (const char* name : {"col", "history", "target_name", "target_categorical", "protected_name", "name"})
        kw[name] = dataset.attr(name);
    // The constructor's keywords differ from the attribute names here, and the names are copied
    // into fresh lists, so that the two datasets do not share one list object.
    kw["id_features"] = builtin("list")(dataset.attr("id_feature_names"));
    kw["date_features"] = builtin("list")(dataset.attr("date_feature_names"));
    // These attributes may be absent from a dataset; None is then passed in their place.
    for (const char* name : {"distances_train", "indices_train", "distances_valid", "indices_valid"})
        kw[name] = py::getattr(dataset, name, none());
    // Calling the dataset's own type keeps a subclass a subclass. Its constructor must therefore
    // accept all the keywords collected above.
    return py::type::of(dataset)(**kw);
}

// Steps of `pipeline` bound to `old` (protected values or bias parameters) are bound to `fresh`.
void rebind(py::handle pipeline, const char* attribute, py::handle old, py::handle fresh) {
    // A pipeline without steps has nothing to bind. The match below is by identity, not equality:
    // `==` between two pandas series yields a series rather than one truth value, and a step
    // holding an equal but separate object was not bound to the pipeline's one.
    py::object steps = py::getattr(pipeline, "steps", none());
    if (steps.is_none()) return;
    for (auto step : steps) {
        py::object bound = py::getattr(step, attribute, none());
        if (bound.is(old)) py::setattr(step, attribute, fresh);
    }
}

py::object as_array_of(py::handle values) { return cached_attr("numpy", "asarray")(values); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// The inference step
// ---------------------------------------------------------------------------------------------

void infer_protected(py::handle self, py::handle log, py::handle pipeline) {
    // The rows of the three splits are treated as one run, training first, then validation, then
    // testing, and both code arrays follow that order. The store is written only after all lookups
    // and sums have succeeded, so an error in them leaves the store's dataset and bias parameters
    // as they were.
    py::object store = pipeline.attr("store");
    py::object dataset = store.attr("dataset");
    py::object table = self.attr("feature_prob_lookup");
    py::object inferred = self.attr("inferred_feature"), linked_name = self.attr("linked_feature");
    log.attr("info")(py::str("Infering protected feature \"{}\" using feature \"{}\"").attr("format")(inferred, linked_name));

    std::int64_t n[3];
    const char* counts[3] = {"number_of_training_samples", "number_of_validation_samples", "number_of_testing_samples"};
    for (int s = 0; s < 3; ++s) n[s] = py::cast<std::int64_t>(dataset.attr(counts[s]));
    const std::int64_t total = n[0] + n[1] + n[2];

    py::object key_feature = self.attr("key_feature");
    const bool keyed = truthy(key_feature);
    py::object keys[3];
    if (keyed) {
        const char* getters[3] = {"feature_training", "feature_validation", "feature_testing"};
        for (int s = 0; s < 3; ++s) keys[s] = dataset.attr(getters[s])(key_feature);
    } else {
        // Without a key feature the row numbers stand in as keys: splits of 3, 2 and 1 rows get 0
        // to 2, 3 to 4 and 5. They are only logged; the groups themselves come from `arange`
        // further down.
        std::int64_t start = 0;
        for (int s = 0; s < 3; ++s) {
            keys[s] = builtin("range")(start, start + n[s]);
            start += n[s];
        }
    }
    log.attr("info")(keys[2]);
    py::object linked = dataset.attr("feature")(linked_name);
    // The linked values are paired with the group codes by position over `total` rows, so a
    // different length would pair them wrongly or read past the end of the codes.
    if (static_cast<std::int64_t>(py::len(linked)) != total)
        raise(PyExc_ValueError, "The linked feature has " + std::to_string(py::len(linked)) + " values for " +
                                    std::to_string(total) + " rows");

    // Groups: one per distinct key (rows with a missing key are in none), or one per row.
    Codes group;
    std::size_t groups = static_cast<std::size_t>(total);
    if (keyed) {
        // Splits without rows are left out: an empty split's keys (of no particular type) would
        // turn the keys of the others into interpreter objects.
        py::list parts;
        for (int s = 0; s < 3; ++s)
            if (n[s] > 0) parts.append(as_array_of(keys[s]));
        // The splits are joined before coding, so a key that occurs in several of them forms a
        // single group and its rows are judged on their joint evidence. Training keys [a, b],
        // validation [a] and testing [missing, b] give the codes 0, 1, 0, -1, 1 and two groups.
        py::object all = parts.empty() ? cached_attr("numpy", "empty")(0)
                                       : cached_attr("numpy", "concatenate")(parts);
        py::tuple coded(interp::factorize(all));
        group = codes_of(coded[0]);
        groups = py::len(coded[1]);
    } else {
        // With one row per group, a row's class follows from its own linked value and the priors
        // alone.
        group = codes_of(cached_attr("numpy", "arange")(total));
    }
    // Unlike the group codes, these are used as indices without a check for negatives, so a
    // missing linked value has to receive a code of its own here. Its likelihoods are then looked
    // up in the table like those of other values.
    py::tuple linked_coded(interp::factorize(linked, false, false));
    Codes value = codes_of(linked_coded[0]);
    py::object uniques = linked_coded[1];
    const std::size_t distinct = py::len(uniques);

    // The likelihoods of the values the grouped rows hold, looked up once per value (decoded by the
    // store's encoder of the linked feature when it has one).
    std::vector<std::uint8_t> used(distinct, 0);
    // A value seen only in rows with a missing key is not marked, so the caller's table needs no
    // entry for it.
    for (py::ssize_t i = 0; i < group.size(); ++i)
        if (group.data()[i] >= 0) used[static_cast<std::size_t>(value.data()[i])] = 1;
    py::object decoder = none();
    if (total > 0) {
        py::object encoder = store.attr("encoder");
        if (!encoder.is_none() && truthy(encoder)) {
            // The membership test returns -1 when it raises, which must be passed on before the
            // result is read as true or false.
            int has = PySequence_Contains(encoder.ptr(), linked_name.ptr());
            if (has < 0) throw py::error_already_set();
            if (has) decoder = encoder[linked_name];
        }
    }
    // Log likelihoods by class, then by value code. Entries of unused values stay at 0.0; they
    // belong only to rows without a group.
    std::vector<double> ll[2] = {std::vector<double>(distinct, 0.0), std::vector<double>(distinct, 0.0)};
    for (std::size_t v = 0; v < distinct; ++v) {
        if (!used[v]) continue;
        py::object key = uniques[py::int_(v)];
        // The table is keyed by the original labels while an encoded column holds their numbers,
        // so the number is turned back first. `inverse_transform` works on a sequence, hence the
        // list of one, and `int` turns a code stored as 2.0 into 2.
        if (!decoder.is_none()) {
            py::list one;
            one.append(builtin("int")(key));
            key = decoder.attr("inverse_transform")(one)[py::int_(0)];
        }
        // An entry must answer to the indices 0 and 1, the likelihoods under class 0 and class 1.
        // A value absent from a plain dict raises a KeyError here, before anything is stored.
        py::object entry = table[key];
        for (int c = 0; c < 2; ++c)
            ll[c][v] = log_probability(entry[py::int_(c)], "The likelihood of " + text(py::repr(key)) + " under class " +
                                                                std::to_string(c));
    }
    // The priors need not add up to 1: both scores would shift by the same constant, which leaves
    // their comparison unchanged.
    const double prior[2] = {log_probability(self.attr("class0_prior"), "class0_prior"),
                             log_probability(self.attr("class1_prior"), "class1_prior")};
    // Adding logarithms instead of multiplying likelihoods keeps a group of many rows from
    // underflowing to zero. With priors of 0.5, a group whose two rows have likelihoods 0.8 and
    // 0.3 under class 0 and 0.2 and 0.6 under class 1 compares ln 0.12 = -2.12 with ln 0.06 =
    // -2.81, and class 0 wins.
    std::vector<double> sums[2];
    for (int c = 0; c < 2; ++c)
        sums[c] = core::sum_by_group(group.data(), value.data(), static_cast<std::size_t>(total), ll[c], groups);

    // Each split's new protected values: the class of the row's group; a row without a group (a
    // missing key) keeps its value.
    py::object fresh[3];
    // Offset of the current split within the joined codes; it moves on by the split's row count at
    // the end of each pass.
    std::int64_t start = 0;
    const char* old_fields[3] = {"protected_training", "protected_validation", "protected_testing"};
    for (int s = 0; s < 3; ++s) {
        py::object old = dataset.attr(old_fields[s]);
        py::array_t<std::int64_t> classes(n[s]);
        py::array_t<bool> grouped(n[s]);
        bool all_grouped = true;
        // Class 1 needs a strictly higher score. A tie goes to class 0, and so does a group that
        // both classes rule out, since minus infinity is not less than itself. The 0 written for a
        // row without a group is only a filler that `where` replaces below.
        for (std::int64_t i = 0; i < n[s]; ++i) {
            const std::int64_t g = group.data()[start + i];
            const bool in_group = g >= 0;
            grouped.mutable_data()[i] = in_group;
            all_grouped = all_grouped && in_group;
            classes.mutable_data()[i] =
                in_group && !(prior[0] + sums[0][static_cast<std::size_t>(g)] >= prior[1] + sums[1][static_cast<std::size_t>(g)])
                    ? 1 : 0;
        }
        // The old values are read only when some row has no group. Otherwise, as for an empty
        // split, the integer classes are used directly and their type cannot be widened by that of
        // the old column.
        py::object values = all_grouped ? py::object(classes)
                                        : cached_attr("numpy", "where")(grouped, classes, old.attr("to_numpy")());
        // Only the old series' name is carried over; the index is a new one counting from 0.
        fresh[s] = cached_attr("pandas", "Series")(values, py::arg("name") = old.attr("name"));
        start += n[s];
    }
    py::object repaired = with_protected(dataset, fresh);
    // The outcome labels do not depend on the protected attribute, so they are taken from the
    // previous parameters, which must therefore be present in the store.
    py::object previous = store.attr("bias_params");
    py::object params = import_from("kirv.biasparams", "BiasParams")(
        py::arg("protected") = inferred, py::arg("privileged") = self.attr("privileged_class"),
        py::arg("unprivileged") = self.attr("unprivileged_class"),
        py::arg("positive_outcome_label") = previous.attr("positive_outcome_label"),
        py::arg("negative_outcome_label") = previous.attr("negative_outcome_label"));
    store.attr("dataset") = repaired;
    store.attr("bias_params") = params;
    // The old series come from the local `dataset`, because the store already holds the new one.
    // Steps are matched against the exact objects they were bound to, split by split.
    for (int s = 0; s < 3; ++s) rebind(pipeline, "protected", dataset.attr(old_fields[s]), repaired.attr(old_fields[s]));
    rebind(pipeline, "bias_params", previous, params);
}

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

namespace {

// The arguments are checked before the base constructor runs, so a bad call fails before any
// pipeline state is set up. The default lookup is an empty dict, which counts as not given.
py::object construct_pipeline(Args& a) {
    py::object self = a[0];
    if (!truthy(a.named("infer_feature"))) raise(PyExc_ValueError, "infer_feature must be specified.");
    if (!truthy(a.named("linked_feature"))) raise(PyExc_ValueError, "linked_feature must be specified.");
    if (!truthy(a.named("feature_prob_lookup")))
        raise(PyExc_ValueError, "feature_prob_lookup (linked likelihoods) must be specified.");
    // These go to the base constructor by position, so their order must match its signature; the
    // caller's extra keywords follow as they are.
    py::tuple args = py::make_tuple(self, a.named("dataset"), a.named("encoder"), a.named("bias_params"),
                                    a.named("model"), a.named("metrics"), a.named("store"), a.named("steps"));
    PyObject* r = PyObject_Call(data_pipeline_class().attr("__init__").ptr(), args.ptr(), a.named("kwargs").ptr());
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
    // The store is read from the pipeline only after the base constructor has run. The values set
    // here are what `init_steps` reads to build the inference step, so they must be in place
    // before the steps are made.
    py::object store = self.attr("store");
    store.attr("infer_feature") = a.named("infer_feature");
    store.attr("linked_feature") = a.named("linked_feature");
    store.attr("feature_lookup_probs") = a.named("feature_prob_lookup");
    store.attr("data_key_column") = a.named("data_key_column");
    self.attr("privileged_class") = a.named("privileged_class");
    return none();
}

// The imported names are set on the module first, because the parameter annotations below read
// several of them back from it.
void init(py::module_& m) {
    py::module_ typing = mod("typing");
    for (const char* name : {"Dict", "List", "Type"}) m.attr(name) = typing.attr(name);
    m.attr("np") = mod("numpy");
    m.attr("Counter") = cached_attr("collections", "Counter");
    m.attr("logging") = mod("logging");
    m.attr("Pipeline") = kirv::pipeline::pipeline_class();
    m.attr("Step") = kirv::pipeline::step_class();
    m.attr("Store") = import_from("kirv.store", "Store");
    m.attr("BiasParams") = import_from("kirv.biasparams", "BiasParams");
    m.attr("BiasDataset") = import_from("kirv.datasets", "BiasDataset");
    m.attr("Model") = import_from("kirv.model", "Model");
    m.attr("DataPipeline") = data_pipeline_class();

    py::object str_t = builtin("str"), float_t = builtin("float"), int_t = builtin("int");
    kirv::pipeline::StepClass step;
    step.name = "ProtectedInferenceStep";
    step.init_params = {p("self"),
                        p("inferred_feature").def(none()).ann(str_t),
                        p("linked_feature").def(none()).ann(str_t),
                        p("feature_prob_lookup").def(none()).ann(m.attr("Dict")),
                        p("feature_key").def(none()).ann(str_t),
                        p("class0_prior", 0.5).ann(float_t),
                        p("class1_prior", 0.5).ann(float_t),
                        p("privileged_class", 0).ann(int_t)};
    step.init = [](Args& a) {
        py::object self = a[0];
        for (const char* name : {"inferred_feature", "linked_feature", "feature_prob_lookup"})
            py::setattr(self, name, a.named(name));
        // The constructor argument is called `feature_key`, but `infer_protected` reads the
        // attribute `key_feature`.
        self.attr("key_feature") = a.named("feature_key");
        for (const char* name : {"class0_prior", "class1_prior", "privileged_class"}) py::setattr(self, name, a.named(name));
        // The two classes are complements: a privileged class of 0 makes 1 the unprivileged one,
        // and another value makes it 0.
        self.attr("unprivileged_class") = a.named("privileged_class").equal(py::int_(0)) ? 1 : 0;
        return none();
    };
    step.execute = infer_protected;
    py::object step_cls = kirv::pipeline::def_step(m, step);
    step_cls.attr("execute").attr("__doc__") =
        "\n        Computation done in a step is defined here\n"
        "        :param log: Log instance for logging work to.\n"
        "        :param pipeline: Pipeline we're working on.\n        ";

    kirv::pipeline::PipelineClass spec;
    spec.name = "InferProtectedDataPipeline";
    spec.doc = "The Data Pipeline";
    spec.type = "infer-protected";
    spec.bases = py::make_tuple(data_pipeline_class());
    spec.init_params = {p("self"),
                        p("dataset").def(none()).ann(m.attr("BiasDataset")),
                        p("encoder").def(none()),
                        p("bias_params").def(none()).ann(m.attr("BiasParams")),
                        p("model").def(none()).ann(m.attr("Model")),
                        p("metrics").def(none()).ann(m.attr("List")),
                        p("store").def(none()).ann(m.attr("Store")),
                        p("steps").def(none()).ann(m.attr("List")),
                        p("infer_feature").def(none()),
                        p("linked_feature").def(none()).ann(str_t),
                        p("data_key_column").def(none()),
                        p("feature_prob_lookup").def(py::dict()).ann(m.attr("Dict")),
                        p("privileged_class", 0).ann(int_t),
                        p_kwargs()};
    spec.init = construct_pipeline;
    // The lambda captures its own reference to the step class, so it can still create the step
    // after `init` has returned.
    py::object step_class = step_cls;
    spec.init_steps = [step_class](Args& a) {
        py::object self = a[0];
        // Steps given by the caller are left alone, and no inference step is added to them.
        if (truthy(self.attr("steps"))) return none();
        baseline_steps(self);
        py::object store = self.attr("store");
        // The first four arguments go by position, the data key column landing in `feature_key`;
        // the priors are not passed on and stay at 0.5 each.
        py::object inference = step_class(store.attr("infer_feature"), store.attr("linked_feature"),
                                          store.attr("feature_lookup_probs"), store.attr("data_key_column"),
                                          py::arg("privileged_class") = self.attr("privileged_class"));
        // The inference step goes in front of the baseline steps, which were created with the
        // original protected values. When it runs, `rebind` finds them in this list and moves them
        // to the inferred values.
        self.attr("steps").attr("insert")(0, inference);
        return none();
    };
    kirv::pipeline::def_pipeline(m, spec);
}

}  // namespace

KIRV_MODULE("kirv.pipelines.infer_protected_pipeline", init);

}  // namespace kirv::bias_pipelines
