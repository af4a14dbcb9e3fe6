// The exploratory bias pipeline: segments of a dataset, described by conditions on its sensitive
// features, whose target distribution departs from the whole dataset's; and the Hellinger distance
// test it uses for a categorical target.
//
// The test's permutation p-values draw from a generator of the library's own, which building a
// pipeline reseeds with the pipeline's seed: NumPy's process-wide generator, and with it the
// caller's own randomness, is left alone.
#include <pybind11/numpy.h>
#include "interp/distinct.hpp"
#include "interp/lazy.hpp"
#include "interp/time_values.hpp"

#include <cmath>

#include "kirv/eda_metrics.hpp"
#include "kirv/pipeline.hpp"

namespace kirv::pipelines::eda_pipeline {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

const char* kModule = "kirv.pipelines.eda_pipeline";
// The subset count for the p-value in hellinger_distance and also the default of num_samples in
// calculate_subset_distance_dist. The docstring of hellinger_distance spells the number out, so
// the two have to change together.
constexpr long kNullSamples = 1000;

py::object none() { return py::none(); }

// ---------------------------------------------------------------------------------------------
// The Hellinger distance test
// ---------------------------------------------------------------------------------------------

double hellinger_of_counts(const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b) {
    // The totals turn counts into relative frequencies, so samples of different lengths compare
    // directly. With counts {3, 1} and {1, 3} each term is (0.866 - 0.5) squared, about 0.134; the
    // sum is 0.268, its root 0.518, and dividing by the root of 2 gives 0.366. Samples with no
    // value in common reach the maximum of 1.
    std::int64_t na = 0, nb = 0;
    for (std::int64_t c : a) na += c;
    for (std::int64_t c : b) nb += c;
    // Exactly one empty sample has no frequencies to compare and raises, as a Python division
    // would. Two empty samples skip the loop below and have distance 0.
    if ((na == 0) != (nb == 0)) raise(PyExc_ZeroDivisionError, "division by zero");
    // The loop runs over the length of a and indexes b with the same c, so both vectors must cover
    // the same classes in the same order.
    std::int64_t k = static_cast<std::int64_t>(a.size());
    double s = 0.0;
    if (na > 0) {
        for (std::int64_t c = 0; c < k; ++c) {
            double e = std::sqrt(static_cast<double>(a[c]) / static_cast<double>(na)) -
                       std::sqrt(static_cast<double>(b[c]) / static_cast<double>(nb));
            s += e * e;
        }
    }
    return std::sqrt(s) / std::sqrt(2.0);
}

// Gives the distance alone, without the random draws of hellinger_distance. The Python function
// wrapping it is also the one that calculate_subset_distance_dist recognises for its count-based
// route.
double calculate_hellinger_distance(py::handle dist1, py::handle dist2) {
    std::vector<std::int64_t> a, b;
    std::int64_t k = 0;
    eda::joint_counts(dist1, dist2, a, b, k);
    return hellinger_of_counts(a, b);
}

// Counts both samples over shared classes once, then uses those counts for the observed distance
// and again as the pool for the p-value. Both arguments need a length as well as values.
py::tuple hellinger_distance(py::handle dist1, py::handle dist2) {
    std::vector<std::int64_t> a, b;
    std::int64_t k = 0;
    eda::joint_counts(dist1, dist2, a, b, k);
    double d = hellinger_of_counts(a, b);
    std::size_t n1 = py::len(dist1), n2 = py::len(dist2);
    // The pool is the longer sample (the first on a tie); the subsets have the other's length.
    const std::vector<std::int64_t>& pool = n1 >= n2 ? a : b;
    // With samples of 300 and 120 values, the counts of the first are the pool and each random
    // subset has 120 values. The observed distance d is passed along as the value the subsets are
    // measured against.
    double p = eda::hellinger_pvalue(pool, static_cast<std::int64_t>(std::min(n1, n2)), d, kNullSamples);
    return py::make_tuple(d, p);
}

// A sample that can be selected by a boolean mask.
py::object selectable(py::handle sample) {
    // Arrays and Series already accept a boolean mask and pass through unchanged, so a statistic
    // sees the caller's own type. Anything else, such as a list, becomes an array first, because a
    // list cannot be indexed by a mask.
    if (py::isinstance(sample, cached_attr("numpy", "ndarray")) || py::isinstance(sample, cached_attr("pandas", "Series")))
        return py::reinterpret_borrow<py::object>(sample);
    return cached_attr("numpy", "asarray")(texts_kept(sample));
}

// Builds the null distribution by one of two routes: from class counts alone for the library's own
// Hellinger distance, or by calling the statistic on masked selections for any other callable. The
// result holds one distance for each subset.
py::object calculate_subset_distance_dist(py::handle parent_dist, py::handle dist2, py::handle statistic,
                                          py::handle num_samples) {
    py::object np = mod("numpy");
    py::object out = np.attr("zeros")(num_samples);  // NumPy's own errors for a count it cannot hold
    auto samples = py::len(out);
    std::size_t n1 = py::len(parent_dist), n2 = py::len(dist2);
    // The same choice as in hellinger_distance, with a tie going to the first sample. It also
    // guarantees that k is no larger than the pool, which the mask below relies on.
    bool parent_pool = n1 >= n2;
    py::handle pool = parent_pool ? parent_dist : dist2;
    std::size_t k = parent_pool ? n2 : n1;
    if (samples == 0) return out;
    // The match is by identity, not by name or behaviour: a lambda that merely calls
    // calculate_hellinger_distance takes the slower general route.
    if (statistic.is(eda::hellinger_functions().distance)) {
        std::vector<std::int64_t> counts, none_counts;
        std::int64_t classes = 0;
        // Only the pool matters here, so an empty list stands in for the second sample and its
        // counts go unused.
        eda::joint_counts(pool, py::list(), counts, none_counts, classes);
        std::vector<double> null = eda::hellinger_null(counts, static_cast<std::int64_t>(k), static_cast<std::int64_t>(samples));
        // The zeros are already contiguous doubles, so the cast refers to the same buffer instead
        // of converting it. That is why filling arr fills out.
        auto arr = out.cast<py::array_t<double, py::array::c_style>>();
        std::copy(null.begin(), null.end(), arr.mutable_data());
        return out;
    }
    // Any other statistic: shuffled selections of the pool, measured one by one.
    py::object values = selectable(pool);
    // The mask starts with k true entries at the front; for a pool of 5 and k of 2 it is T T F F
    // F. Shuffling only moves entries, so every subset keeps exactly k values, drawn without
    // replacement.
    py::object mask = np.attr("zeros")(py::len(values), py::arg("dtype") = "bool");
    mask[py::slice(py::none(), py::int_(k), py::none())] = py::bool_(true);
    py::object shuffle = eda::generator().attr("shuffle");
    for (std::size_t i = 0; i < samples; ++i) {
        // The mask is shuffled in place from its previous arrangement, so each draw depends on the
        // ones before it as well as on the generator's state.
        shuffle(mask);
        // The statistic gets the whole pool first and the subset second, and must return a single
        // number. A test returning a distance and p-value pair cannot be stored in one element of
        // the array.
        out[py::int_(i)] = statistic(values, values[mask]);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// The segment step
// ---------------------------------------------------------------------------------------------

// One data frame of the sensitive features over all rows, each column numeric when all its values
// read as numbers and as it was otherwise (dates and durations stay so, which the rules write). A categorical feature keeps the values the dataset holds:
// its categories are those the dataset tells apart ("01" and "1" stay two), and the segments'
// rules name them as the dataset reads them back ("1" a text where the dataset holds texts).
py::object feature_frame(py::handle dataset, py::handle features) {
    py::dict columns;
    py::object to_numeric = cached_attr("pandas", "to_numeric");
    py::object categorical = dataset.attr("categorical_features");
    for (auto name : features) {
        // Dropping the index makes rows line up by position. Otherwise the DataFrame built from
        // these Series would align them on their labels, and differing indexes would introduce
        // missing values.
        py::object column = dataset.attr("feature")(name).attr("reset_index")(py::arg("drop") = true);
        // The C call reports an error as -1, which would count as true if it were not checked,
        // leaving a Python exception pending.
        int kept = PySequence_Contains(categorical.ptr(), name.ptr());
        if (kept < 0) throw py::error_already_set();
        try {
            if (!kept && !holds_times(column)) column = to_numeric(column);
        } catch (py::error_already_set& e) {
            // These two errors mean the column does not read as numbers. The assignment never took
            // place, so the column stays as it was: texts "1" and "2" become numbers, while "1"
            // and "x" stay texts. Other errors propagate.
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        }
        columns[name] = column;
    }
    py::object frame = cached_attr("pandas", "DataFrame")(columns);
    // A frame built from no columns has no rows either. The explicit index keeps one row for each
    // target value, so x and y still have equal length.
    if (py::len(columns) == 0) frame = cached_attr("pandas", "DataFrame")(py::arg("index") = cached_attr("pandas", "RangeIndex")(py::len(dataset.attr("target"))));
    return frame;
}

// The features of `features` that `kinds` lists, in the order of `features`.
py::list kind_of(py::handle features, py::handle kinds) {
    // The set makes lookups quick but requires hashable names. Repeated names in features stay
    // repeated in the result, and names found only in kinds are dropped.
    py::set listed;
    for (auto k : kinds) listed.add(k);
    py::list out;
    for (auto f : features)
        if (listed.contains(f)) out.append(f);
    return out;
}

// Takes the dataset from the pipeline's store and leaves the segment summary there as eda_summary,
// which is where get_EDA_summary reads it.
void execute_step(py::handle self, py::handle log, py::handle pipeline) {
    py::object dataset = pipeline.attr("store").attr("dataset");
    // An empty or missing choice means all features. The resolved names are written back to the
    // step, so a later run of the same step with another dataset keeps the first dataset's names.
    if (!truthy(self.attr("sensitive_features"))) self.attr("sensitive_features") = dataset.attr("feature_names");
    py::object features = self.attr("sensitive_features");
    py::object x = feature_frame(dataset, features);
    py::object y = dataset.attr("target");
    py::dict config;
    // The two lists split the chosen features by kind. A feature the dataset lists under neither
    // kind is still a column of x but appears in neither list.
    config["categorical"] = kind_of(features, dataset.attr("categorical_features"));
    config["continuous"] = kind_of(features, dataset.attr("continuous_features"));
    config["threshold"] = self.attr("significance_threshold");
    config["distance_metric"] = self.attr("distance_metric");
    config["min_samples"] = self.attr("min_samples");
    log.attr("info")("Running target distribution segment analysis.");
    py::object tree = import_from("kirv.eda_decisiontree", "KirvEDADecisionTree")(py::arg("x") = x, py::arg("y") = y, **config);
    log.attr("info")("Getting segments with differing target distributions.");
    pipeline.attr("store").attr("eda_summary") = tree.attr("get_demographic_summary")(self.attr("simplify_segments"));
}

// These names are read as constructor arguments, set as attributes on the step, and copied from
// the pipeline to the step. A new option has to be added here, to both parameter lists, and to the
// attributes the pipeline's init sets.
const char* kFields[] = {"sensitive_features", "distance_metric", "significance_threshold", "min_samples",
                         "simplify_segments"};

void init(py::module_& m) {
    py::module_ typing = mod("typing");
    py::object np = mod("numpy");
    m.attr("np") = np;
    m.attr("pd") = mod("pandas");
    lazy_attrs(m, {lazy("ks_2samp", "scipy.stats", "ks_2samp")});
    py::object ks_2samp = lazy_default("scipy.stats", "ks_2samp");
    py::object store_cls = import_from("kirv.store", "Store");
    m.attr("Store") = store_cls;
    py::object dataset_t = import_from("kirv.datasets", "SimpleDataset");
    m.attr("SimpleDataset") = dataset_t;
    m.attr("Pipeline") = kirv::pipeline::pipeline_class();
    m.attr("Step") = kirv::pipeline::step_class();
    m.attr("_SQRT2") = np.attr("sqrt")(2);

    py::object any = typing.attr("Any"), float_t = builtin("float"), int_t = builtin("int"), bool_t = builtin("bool");
    py::object collection = typing.attr("Collection")[any];
    py::object floats = typing.attr("List")[float_t];
    py::list two;
    two.append(floats);
    two.append(floats);
    // A metric is a full test returning a distance and a p-value, while the statistic type below
    // returns the distance alone. The two are not interchangeable.
    py::object metric_t = typing.attr("Callable")[py::make_tuple(two, typing.attr("Tuple")[py::make_tuple(float_t, float_t)])];
    py::object stat_t = typing.attr("Callable")[py::make_tuple(two, float_t)];

    py::object distance = def(m, "calculate_hellinger_distance", {p("dist1").ann(collection), p("dist2").ann(collection)},
        [](Args& a) { return py::object(py::float_(calculate_hellinger_distance(a[0], a[1]))); },
        "The Hellinger distance between the relative frequencies of the values of two samples.", float_t);
    py::object subsets = def(m, "calculate_subset_distance_dist",
        {p("parent_dist"), p("dist2"), p("distance_statistic").ann(stat_t), p("num_samples", kNullSamples).ann(int_t)},
        [](Args& a) { return calculate_subset_distance_dist(a[0], a[1], a[2], a[3]); },
        "The distances from the longer sample of `num_samples` random subsets of it, each as long as the\n"
        "    shorter sample: the null distribution of `distance_statistic`.",
        cached_attr("numpy", "ndarray"));
    (void)subsets;
    py::object test = def(m, "hellinger_distance", {p("dist1"), p("dist2")},
        [](Args& a) { return py::object(hellinger_distance(a[0], a[1])); },
        "Two-sample test: the Hellinger distance of the samples and its permutation p-value, the share of\n"
        "    1000 random subsets of the longer sample, as long as the shorter one, at that distance or more.",
        typing.attr("Tuple")[py::make_tuple(float_t, float_t)]);
    // Keeps the Python function objects themselves: the pipeline uses test as its default metric
    // for a categorical target, and calculate_subset_distance_dist compares its statistic with
    // distance.
    eda::hellinger_functions().test = test;
    eda::hellinger_functions().distance = distance;

    // GetEDASegmentsStep
    kirv::pipeline::StepClass step;
    step.name = "GetEDASegmentsStep";
    step.doc = "Step for finding EDA clusters";
    // The default metric here is ks_2samp whatever the target is. Choosing by the kind of target
    // happens only in the pipeline's init, so a step built directly for a categorical target needs
    // its metric passed in.
    step.init_params = {p("self"),
                        p("sensitive_features").def(none()).ann(typing.attr("List")[builtin("str")]),
                        p("distance_metric").def(ks_2samp).ann(metric_t),
                        p("significance_threshold", 0.05).ann(float_t),
                        p("min_samples", 1).ann(int_t),
                        p("simplify_segments", true).ann(bool_t)};
    step.init = [](Args& a) {
        for (const char* f : kFields) a[0].attr(f) = a.named(f);
        return none();
    };
    step.execute = execute_step;
    py::object step_cls = kirv::pipeline::def_step(m, step);

    // BiasEDAPipeline
    kirv::pipeline::PipelineClass eda;
    eda.name = "BiasEDAPipeline";
    eda.doc = "The Bias Exploratory Data Analysis (EDA) Pipeline";
    eda.type = "EDA";
    eda.init_params = {p("self"),
                       p("dataset").def(none()).ann(dataset_t),
                       p("store").def(none()).ann(store_cls),
                       p("sensitive_features").def(none()).ann(typing.attr("List")[builtin("str")]),
                       p("distance_metric").def(none()).ann(metric_t),
                       p("significance_threshold", 0.05).ann(float_t),
                       p("min_samples", 1).ann(int_t),
                       p("simplify_segments", true).ann(bool_t),
                       p("random_seed", kirv::eda::kDefaultSeed),
                       p_kwargs()};
    // The class object is captured by value because this function runs long after the enclosing
    // init has returned.
    eda.init = [store_cls](Args& a) {
        py::handle self = a[0];
        py::object dataset = a.named("dataset");
        // The signature gives dataset a default of None, yet it is required; the check comes
        // before the store or the generator is touched.
        if (dataset.is_none()) raise(PyExc_ValueError, "A BiasEDAPipeline object needs a Dataset.");
        py::object store = a.named("store");
        if (!truthy(store)) store = store_cls();
        // A store passed in by the caller has its dataset replaced by this one.
        store.attr("dataset") = dataset;
        // The generator is shared, so building a second pipeline before running the first restarts
        // the sequence that the first will draw from.
        eda::reseed(a.named("random_seed"));
        py::object features = a.named("sensitive_features");
        // A given collection is copied into a new list, so later changes to the caller's
        // collection do not reach the pipeline. An empty one selects all features, the same as
        // None.
        self.attr("sensitive_features") =
            truthy(features) ? builtin("list")(features) : py::object(dataset.attr("feature_names"));
        py::object metric = a.named("distance_metric");
        if (metric.is_none())
            metric = truthy(dataset.attr("target_categorical")) ? eda::hellinger_functions().test
                                                                 : cached_attr("scipy.stats", "ks_2samp");
        self.attr("distance_metric") = metric;
        // The remaining fields are set before the base initialisation because init_steps reads all
        // of kFields back from the pipeline.
        for (const char* f : {"significance_threshold", "min_samples", "simplify_segments"})
            self.attr(f) = a.named(f);
        kirv::pipeline::PipelineInit base;
        base.store = store;
        kirv::pipeline::init_pipeline(self, base, a.named("kwargs"));
        self.attr("add_tag")("Bias EDA pipeline");
        return none();
    };
    // The step receives the values the pipeline holds at this moment. Assigning a new threshold to
    // the pipeline afterwards does not alter a step already built.
    eda.init_steps = [step_cls](Args& a) {
        py::dict kw;
        for (const char* f : kFields) kw[f] = a[0].attr(f);
        py::list steps;
        steps.append(step_cls(**kw));
        a[0].attr("steps") = steps;
        return none();
    };
    eda.extra["get_EDA_summary"] = method(kModule, "BiasEDAPipeline", "get_EDA_summary", {p("self")}, [](Args& a) {
        // Needs the eda_summary that execute_step stores. A DataFrame copy duplicates the column
        // of references but not the Python objects they point to, which is why the masks need
        // separate treatment.
        py::object summary = a[0].attr("store").attr("eda_summary").attr("copy")();
        // The masks are arrays inside the frame: the copy gets masks of its own too.
        if (py::len(summary) > 0 && truthy(summary.attr("columns").attr("__contains__")("segment_mask"))) {
            py::list masks;
            for (auto mask : summary["segment_mask"]) masks.append(cached_attr("numpy", "array")(mask, py::arg("copy") = true));
            // An object array filled cell by cell keeps each mask as one value. Converting a list
            // of 3 masks of 100 rows directly would give a 3 by 100 array instead of a column of 3
            // cells.
            py::object column = mod("numpy").attr("empty")(masks.size(), py::arg("dtype") = builtin("object"));
            for (std::size_t i = 0; i < masks.size(); ++i) column[py::int_(i)] = masks[i];
            // A plain array carries no index, so the masks are assigned by position whatever row
            // labels the summary has.
            summary.attr("__setitem__")("segment_mask", column);
        }
        return summary;
    }, "A copy of the summary of the last run: the segments whose target distribution departs from the whole.",
       cached_attr("pandas", "DataFrame"));
    kirv::pipeline::def_pipeline(m, eda);
}

}  // namespace

KIRV_MODULE("kirv.pipelines.eda_pipeline", init);

}  // namespace kirv::pipelines::eda_pipeline
