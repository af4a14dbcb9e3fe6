// Steps of the step library that divide the rows into numbered segments: the group labelling step
// (KMeans clusters of the rows as they come, labels the caller gives, or the levels of the
// categorical features) and the tree-segment labelling step (the segments of the proxy, correlation
// and skew issue trees), and the cluster labels function.
//
// Both steps record in the store the numbers they give their masks, numbered on after the segments
// already there; each column (or label array) is coded once, and its levels' masks are rows of one
// byte block made from the codes in a single pass. Rules are written by the dataset core's clause
// writer, so no level's value can change what a rule means.
#include "kirv/pipelines/steps_columns.hpp"
#include "interp/distinct.hpp"

#include <pybind11/numpy.h>

#include <string>

#include "core/missing.hpp"
#include "core/segment_rows.hpp"
#include "interp/counts.hpp"
#include "kirv/datasets/frame_condition.hpp"
#include "kirv/datasets/pandas/dataset_support.hpp"
#include "kirv/feature_encoding.hpp"
#include "kirv/pipelines/scan_checks.hpp"

namespace kirv::steps {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

py::object none() { return py::none(); }

std::string text(py::handle h) { return py::str(h).cast<std::string>(); }

// A column's levels: the distinct values, ascending, and each row's level (-1: a missing value).
struct Levels {
    py::object values;                // the distinct values, in order
    py::array_t<std::int64_t> codes;  // one per row
    std::size_t count = 0;
};

Levels levels_of(py::handle column) {
    py::tuple coded(interp::factorize(column, true));
    Levels l;
    l.codes = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(coded[0]);
    if (!l.codes) throw py::error_already_set();
    l.values = coded[1];
    l.count = py::len(l.values);
    return l;
}

// The masks of a column's levels: rows of one boolean block, one row per level.
py::array_t<bool> level_masks(const Levels& l) {
    const auto n = static_cast<std::size_t>(l.codes.size());
    py::array_t<bool> block({static_cast<py::ssize_t>(l.count), static_cast<py::ssize_t>(n)});
    core::segments::level_masks(l.codes.data(), n, l.count, reinterpret_cast<std::uint8_t*>(block.mutable_data()));
    return block;
}

// The segments one labelling run makes, in order.
struct Run {
    py::dict masks, rules;
    py::list numbers;
    long long next = 0;

    void add(py::object mask, py::object rule) {
        py::int_ number(next++);
        masks[number] = std::move(mask);
        rules[number] = std::move(rule);
        numbers.append(number);
    }
};

// The first number of a run: one more than the last number the store's `all_segment_labels`
// (through its parents) holds, 0 when it holds none.
long long start_number(py::handle store) {
    py::object labels = store.attr("get")("all_segment_labels", none());
    if (labels.is_none() || py::len(labels) == 0) return 0;
    return py::cast<long long>(builtin("int")(labels[py::int_(-1)])) + 1;
}

// `{**existing, **run}` for a store entry that must be a mapping.
py::dict merged(py::handle existing, py::handle run, const char* entry) {
    if (!py::isinstance(existing, cached_attr("collections.abc", "Mapping")))
        raise(PyExc_TypeError, std::string("The store's ") + entry + " must be a mapping, got " +
                                   text(py::type::of(existing).attr("__name__")));
    py::dict out;
    if (PyDict_Merge(out.ptr(), existing.ptr(), 1) != 0 || PyDict_Merge(out.ptr(), run.ptr(), 1) != 0)
        throw py::error_already_set();
    return out;
}

// The run's masks, rules and numbers added to the store's segment entries.
void write_segments(py::handle store, const Run& run) {
    if (py::len(run.masks) > 0) {
        if (py::hasattr(store, "segment_masks")) {
            py::dict masks = merged(store.attr("segment_masks"), run.masks, "segment_masks");
            py::dict rules = merged(store.attr("segment_business_rules"), run.rules, "segment_business_rules");
            store.attr("segment_masks") = masks;
            store.attr("segment_business_rules") = rules;
        } else {
            store.attr("segment_masks") = run.masks;
            store.attr("segment_business_rules") = run.rules;
        }
    }
    if (py::len(run.numbers) > 0) {
        if (py::hasattr(store, "all_segment_labels")) {
            py::object labels = store.attr("all_segment_labels");
            labels.attr("extend")(run.numbers);
            store.attr("all_segment_labels") = labels;
        } else {
            store.attr("all_segment_labels") = run.numbers;
        }
    }
}

std::string clause(py::handle column, py::handle value) {
    return datasets::frame_condition::write_clause(datasets::frame_condition::utf8_text(py::str(column)),
                                                   core::condition::Op::Eq, value);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Cluster labels
// ---------------------------------------------------------------------------------------------

namespace {

// The rows of a feature frame as numbers for clustering: the features as the library's models read
// them (feature_encoding.hpp), with every category of a column as an indicator of its own and no
// indicator of gaps, so that only values place a row.
py::object cluster_features(py::handle frame) {
    return cached_attr("numpy", "asarray")(features::encode_rows(frame, features::kClustering),
                                           py::arg("dtype") = "float64");
}

}  // namespace

py::object cluster_labels(py::handle data, py::handle seed, py::handle kwargs) {
    py::object groups = py::reinterpret_borrow<py::dict>(kwargs).attr("get")("nr_groups", none());
    // One cluster holds every row: the labels KMeans would give, without fitting it (the leakage
    // scans ask for one group).
    if (!groups.is_none() && groups.equal(py::int_(1)))
        return cached_attr("numpy", "zeros")(py::len(data), py::arg("dtype") = "int32");
    // Rows as they come: a missing (or infinite) value takes the mean of its column's values, so a
    // row with a gap is placed by the values it has. The caller's array is left as it is.
    py::object rows = py::reinterpret_borrow<py::object>(data);
    py::object table;
    try {
        table = cached_attr("numpy", "array")(rows, py::arg("dtype") = "float64", py::arg("order") = "C");
    } catch (py::error_already_set& e) {
        if (!is_error(e, PyExc_ValueError) && !is_error(e, PyExc_TypeError)) throw;
    }
    if (table && py::len(table.attr("shape")) == 2) {
        py::array_t<double> filled = py::reinterpret_borrow<py::array_t<double>>(table);
        core::fill_non_finite_with_column_means(filled.mutable_data(), static_cast<std::size_t>(filled.shape(0)),
                                                static_cast<std::size_t>(filled.shape(1)));
        rows = filled;
    }
    // An explicit number of initialisations: the segments do not change with the estimator library's
    // default.
    py::object clusters = groups.is_none() ? py::object(py::int_(kDefaultClusterCount)) : groups;
    py::object kmeans = module_attr("KMeans")(py::arg("n_clusters") = clusters, py::arg("random_state") = seed,
                                              py::arg("n_init") = 10);
    kmeans.attr("fit")(rows);
    return cached_attr("numpy", "asarray")(kmeans.attr("labels_"));
}

// ---------------------------------------------------------------------------------------------
// Group labelling
// ---------------------------------------------------------------------------------------------

// The ways of grouping that a `group_def` names: clusters ("unsupervised", or "cluster_level", the
// name the leakage pipelines use) and the levels of the categorical features ("feature_level"). A
// name of neither is refused before anything is recorded.
struct GroupModes {
    bool clusters = false, levels = false;
};

GroupModes group_modes(py::handle group_def) {
    if (group_def.is_none() || PyUnicode_Check(group_def.ptr()) || !PySequence_Check(group_def.ptr()))
        raise(PyExc_TypeError, "group_def must be a list of ways to group the rows (\"unsupervised\" or \"cluster_level\" "
                               "for clusters, \"feature_level\" for the levels of the categorical features), got " +
                                   text(py::repr(group_def)));
    GroupModes m;
    for (auto mode : group_def) {
        py::object name = py::reinterpret_borrow<py::object>(mode);
        if (name.equal(py::str("unsupervised")) || name.equal(py::str("cluster_level"))) m.clusters = true;
        else if (name.equal(py::str("feature_level"))) m.levels = true;
        else
            raise(PyExc_ValueError, "Unknown way to group the rows in group_def: " + text(py::repr(name)) +
                                        " (known: \"unsupervised\" or \"cluster_level\" for clusters, \"feature_level\" for "
                                        "the levels of the categorical features)");
    }
    return m;
}

void label_groups(py::handle self, py::handle, py::handle pipeline) {
    py::object modes = self.attr("group_def");
    const GroupModes m = group_modes(modes);
    const bool clusters = m.clusters, levels = m.levels;

    py::object store = pipeline.attr("store");
    py::object dataset = store.attr("dataset");
    Run run;
    run.next = start_number(store);
    py::object encoder = store.attr("get")("encoder", none());
    // The rows are only read here: the dataset's own frame where it lends it.
    const bool training = py::int_(dataset.attr("number_of_training_samples")) > py::int_(0);
    py::object frame = datasets::pandas_support::split_features_read_only(
        dataset, training ? "features_training" : "features_validation");
    const std::size_t n = py::len(frame);

    if (clusters) {
        py::object given = self.attr("cluster_labels");
        py::object labels;
        if (given.is_none()) {
            py::object groups = self.attr("nr_groups");
            py::dict kw;
            // One cluster holds every row whatever the values: its labels need the number of rows
            // only, not the table of numbers.
            const bool one = !groups.is_none() && groups.equal(py::int_(1));
            kw["data"] = one ? cached_attr("numpy", "empty")(py::make_tuple(n, 0)) : cluster_features(frame);
            kw["seed"] = pipeline.attr("random_seed");
            if (!groups.is_none()) {
                checks::check_group_count(groups);
                kw["nr_groups"] = groups;
            }
            labels = module_attr("generate_cluster_labels")(**kw);
            store.attr("segmentation_function") = "kmeans";
        } else {
            labels = as_array(given);
            store.attr("segmentation_function") = "user_provided";
        }
        if (py::len(labels) != n)
            raise(PyExc_ValueError, "The cluster labels must hold one label per row: " + std::to_string(n) + " rows, " +
                                        std::to_string(py::len(labels)) + " labels");
        Levels l = levels_of(labels);
        py::array_t<bool> block = level_masks(l);
        py::str prefix = py::str(store.attr("segmentation_function")) + py::str(" segment ");
        for (std::size_t k = 0; k < l.count; ++k) {
            py::object label = l.values[py::int_(k)];
            run.add(block[py::int_(k)], prefix + builtin("format")(label, ""));
        }
    }

    if (levels) {
        py::list names(dataset.attr("feature_names"));
        const bool decoding = !encoder.is_none() && truthy(encoder);
        for (auto name : dataset.attr("categorical_features")) {
            py::object position = names.attr("index")(name);
            py::object column = frame.attr("iloc")[py::make_tuple(py::slice(none(), none(), none()), position)];
            Levels l = levels_of(column);
            py::array_t<bool> block = level_masks(l);
            py::object decoder = decoding && contains(encoder, name) ? py::object(encoder[name]) : none();
            for (std::size_t k = 0; k < l.count; ++k) {
                py::object level = l.values[py::int_(k)];
                if (!decoder.is_none()) {
                    py::list one;
                    one.append(level);
                    level = decoder.attr("inverse_transform")(one)[py::int_(0)];
                }
                run.add(block[py::int_(k)], py::str(clause(name, level)));
            }
        }
    }
    // Steps after this one measure every group: none formed is said here, with what was asked.
    if (py::len(run.masks) == 0)
        raise(PyExc_ValueError,
              "No group of rows could be formed with group_def " + text(py::repr(modes)) +
                  (levels && !clusters ? ": the dataset has no categorical feature with a value to group by; add "
                                         "\"cluster_level\" (or \"unsupervised\") to group the rows in clusters"
                                       : ""));
    if (clusters) pipeline.attr("add_tag")("IdentifyBiasSources - groups by unsupervised labels");
    if (levels) pipeline.attr("add_tag")("IdentifyBiasSources - groups by feature levels");
    write_segments(store, run);
}

// ---------------------------------------------------------------------------------------------
// Tree-segment labelling
// ---------------------------------------------------------------------------------------------

void label_tree_segments(py::handle self, py::handle log, py::handle pipeline) {
    py::object store = pipeline.attr("store");
    py::object dataset = store.attr("dataset");
    py::object params = store.attr("bias_params");
    py::object protected_name = params.attr("protected");
    py::object protected_values = dataset.attr("protected_training").attr("to_numpy")();
    py::object frame = dataset.attr("features_training").attr("copy")();
    frame[protected_name] = protected_values;
    pipeline.attr("add_tag")("IdentifyBiasSources - group by tree segmentation");

    py::object continuous = dataset.attr("continuous_features"), categorical = dataset.attr("categorical_features");
    py::dict found;  // rule text -> mask, in order of first report
    py::dict proxy_measures, correlation_measures;
    py::object positive = py::make_tuple(params.attr("positive_outcome_label"));
    py::object negative = params.attr("negative_outcome_label");

    auto common = [&](const char* threshold) {
        py::dict c;
        c["categorical"] = categorical;
        c["continuous"] = continuous;
        c["threshold"] = self.attr(threshold);
        c["protected"] = protected_name;
        return c;
    };
    auto measures = [&](py::dict& c) {
        c["cont_cont_measure"] = self.attr("continuous_continuous_measure");
        c["binary_cont_measure"] = self.attr("binary_continuous_measure");
        c["cat_cat_measure"] = self.attr("categorical_categorical_measure");
        c["cat_cont_measure"] = self.attr("categorical_continuous_measure");
    };
    auto groups = [&](py::dict& c) {
        c["privileged"] = params.attr("privileged");
        c["unprivileged"] = params.attr("unprivileged");
        c["positive_class"] = positive;
        c["negative_class"] = negative;
    };
    py::dict proxy_config = common("proxy_threshold");
    measures(proxy_config);
    proxy_config["encoders"] = store.attr("encoder");
    py::dict correlation_config = common("correlation_threshold");
    measures(correlation_config);
    correlation_config["encoders"] = store.attr("encoder");
    groups(correlation_config);

    py::object target = dataset.attr("target_training").attr("to_numpy")();
    py::object min_samples = self.attr("group_threshold"), depth = self.attr("max_tree_depth");
    auto grow = [&](const char* tree, py::handle y, py::dict config, bool bounded) {
        py::dict kw(config);
        kw["x"] = frame;
        kw["y"] = y;
        kw["min_samples"] = min_samples;
        if (bounded) kw["max_depth"] = depth;
        return module_attr(tree)(**kw);
    };
    auto merge = [&](py::handle tree) {
        for (auto item : tree.attr("get_segments")().attr("items")()) {
            py::tuple pair(py::reinterpret_borrow<py::object>(item));
            found[pair[0]] = pair[1];  // a rule reported again keeps its place and takes the newer mask
        }
    };
    for (auto column : frame.attr("columns")) {
        if (py::reinterpret_borrow<py::object>(column).equal(protected_name)) continue;
        proxy_config["score_feature"] = column;
        correlation_config["score_feature"] = column;
        log.attr("info")(py::str("Checking proxy for feature ") + py::str(column));
        py::object proxy = grow("ProxyIssueDecisionTree", protected_values, proxy_config, true);
        py::object measure = proxy.attr("score_measure");
        log.attr("info")(py::str("Calculated proxy using ") + py::str(measure.attr("__name__")));
        proxy_measures[column] = measure;
        log.attr("info")(py::str("Checking correlation for feature ") + py::str(column));
        py::object correlation = grow("CorrelationIssueDecisionTree", target, correlation_config, true);
        measure = correlation.attr("score_measure");
        log.attr("info")(py::str("Calculated correlation using ") + py::str(measure.attr("__name__")));
        correlation_measures[column] = measure;
        merge(proxy);
        merge(correlation);
    }
    py::dict skew_config = common("skew_threshold");
    skew_config["encoders"] = store.attr("encoder");
    groups(skew_config);
    log.attr("info")("Checking Skew");
    merge(grow("SkewIssueDecisionTree", target, skew_config, false));

    store.attr("segmentation_function") = "tree_segmentation";
    py::dict measure_record;
    measure_record["proxy"] = proxy_measures;
    measure_record["correlation"] = correlation_measures;
    store.attr("measure_dict") = measure_record;
    if (py::len(found) == 0) {
        py::list all;
        for (std::size_t i = 0, n = py::len(target); i < n; ++i) all.append(true);
        found["All"] = all;
    }
    // Numbered on after the segments the store already has, so earlier segments keep theirs.
    Run run;
    run.next = start_number(store);
    for (auto item : found) run.add(py::reinterpret_borrow<py::object>(item.second), py::reinterpret_borrow<py::object>(item.first));
    write_segments(store, run);
}

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

void define_get_group_label_step(py::module_& m) {
    kirv::pipeline::StepClass step;
    step.name = "GetGroupLabelStep";
    step.doc = "Step for generating cluster labels";
    step.init_params = {p("self"), p("nr_groups").def(none()), p("cluster_labels").def(none()),
                        p("group_def").def(none())};
    step.init = store_parameters();
    step.execute = label_groups;
    step.execute_params = execute_params(false);
    kirv::pipeline::def_step(m, step);
}

void define_generate_cluster_labels(py::module_& m) {
    def(m, "generate_cluster_labels", {p("data"), p("seed", 2), p_kwargs()},
        [](Args& a) { return cluster_labels(a.named("data"), a.named("seed"), a.named("kwargs")); }, nullptr,
        m.attr("np").attr("ndarray"));
}

void define_get_tree_segment_label_step(py::module_& m) {
    kirv::pipeline::StepClass step;
    step.name = "GetTreeSegmentLabelStep";
    step.doc = "Step for generating cluster labels";
    step.init_params = {p("self"),
                        p("proxy_threshold", 0.5),
                        p("skew_threshold", 0.2),
                        p("correlation_threshold", 0.2),
                        p("group_threshold", 1000),
                        p("max_tree_depth", 5),
                        p("continuous_continuous_measure").def(m.attr("pearsons")),
                        p("categorical_categorical_measure").def(m.attr("cramersv")),
                        p("binary_continuous_measure").def(m.attr("pointbiserial")),
                        p("categorical_continuous_measure").def(m.attr("rankbiserial"))};
    // The depth limit of the proxy and correlation trees, checked before any tree grows.
    step.init = store_parameters(
        [](Args& a) { check_depth_limit(a.named("max_tree_depth"), "max_tree_depth", "GetTreeSegmentLabelStep"); });
    step.execute = label_tree_segments;
    step.execute_params = execute_params(false);
    kirv::pipeline::def_step(m, step);
}

}  // namespace kirv::steps
