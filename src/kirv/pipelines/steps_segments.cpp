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
#include "interp/names.hpp"
#include "kirv/datasets/frame_condition.hpp"
#include "kirv/datasets/pandas/dataset_support.hpp"
#include "kirv/decisiontree_scoring.hpp"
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
// The columns the issue trees hand their measures
// ---------------------------------------------------------------------------------------------

namespace {

namespace dt = kirv::decisiontree;

// The trees' members of the four measures, in the order of kTreeMeasureParameters.
const char* const kMembers[4] = {"cont_cont_measure", "cat_cat_measure", "cat_cont_measure", "binary_cont_measure"};

// How a built-in measure reads the two columns it is given (first, second), in the registry's
// order. The trees compute the measures marked native themselves, reading the column they score
// against (the protected attribute or the target) by the codes of its sorted values when it holds
// labels; the others they call with the values as the table holds them.
struct Reading {
    const char* name;
    bool native;
    bool first_numbers, second_numbers;  // which of its columns it reads as numbers
    const char* words;
};

const Reading kReadings[] = {
    {"pearsons", true, true, true, "reads numbers"},
    {"spearmans", false, true, true, "ranks numbers, or values that sort together"},
    {"cramersv", true, false, false, "reads any values"},
    {"pointbiserial", true, true, true, "reads numbers"},
    {"rankbiserial", true, false, true, "reads its second column as numbers"},
    {"epsilonSquare", false, false, true, "reads its second column as numbers"},
};

// One score feature of one tree: which measure parameter its tree chooses and in which order the
// tree hands the measure the two columns (the feature's values first when it is categorical).
struct TreePair {
    int parameter;
    int tree;  // 0: the proxy tree (against the protected attribute), 1: the correlation tree (the target)
    py::object label;
    std::size_t column;
    bool feature_first;
};

// What the trees of one labelling run read: the training features and the two columns scored
// against, and what is known of how the measures read them.
class TreeColumns {
public:
    TreeColumns(py::handle dataset, py::handle protected_label)
        : x_(dataset.attr("features_training")), protected_label_(py::reinterpret_borrow<py::object>(protected_label)) {
        y_[0] = dataset.attr("protected_training").attr("to_numpy")();
        y_[1] = dataset.attr("target_training").attr("to_numpy")();
        y_words_[0] = "the protected attribute " + py::repr(protected_label).cast<std::string>();
        y_words_[1] = "the target " + py::repr(dataset.attr("target_name")).cast<std::string>();
        for (int t = 0; t < 2; ++t) data_[t] = std::make_unique<dt::TreeData>(x_, y_[t]);
        numbers_.assign(data_[0]->n_cols, -1);
    }

    // The pairs of every score feature (each feature but the protected attribute) and both trees.
    std::vector<TreePair> pairs(py::handle categorical, py::handle continuous) {
        py::object cat = py::reinterpret_borrow<py::object>(categorical), cont = py::reinterpret_borrow<py::object>(continuous);
        const bool cat_named = named(cat), cont_named = named(cont);
        py::set guessed_cat, guessed_cont;
        if (!cat_named && !cont_named) {
            // The trees guess the kinds from the table they are given: the features with the
            // protected attribute among them.
            py::object frame = x_.attr("copy")();
            frame[protected_label_] = y_[0];
            py::tuple guess = dt::state().guess(frame, frame.attr("columns"));
            for (auto v : guess[0]) guessed_cat.add(py::str(v));
            for (auto v : guess[1]) guessed_cont.add(py::str(v));
        }
        std::vector<TreePair> out;
        for (std::size_t c = 0; c < data_[0]->n_cols; ++c) {
            py::object label = data_[0]->labels[c];
            if (label.equal(protected_label_)) continue;  // the step grows no tree of it
            bool in_cat, in_cont;
            if (cat_named && cont_named) {
                in_cat = contains(cat, label);
                in_cont = contains(cont, label);
            } else if (cat_named || cont_named) {
                in_cat = cat_named ? contains(cat, label) : !contains(cont, label);
                in_cont = cont_named ? contains(cont, label) : !contains(cat, label);
            } else {
                in_cat = guessed_cat.contains(py::str(label));
                in_cont = !in_cat && guessed_cont.contains(py::str(label));
            }
            for (int t = 0; t < 2; ++t) {
                const char* member = dt::measure_member(t == 0, in_cat, in_cont, false,
                                                        [&] { return data_[t]->y_distinct(); });
                int parameter = 0;
                while (std::string(kMembers[parameter]) != member) ++parameter;
                out.push_back(TreePair{parameter, t, label, c, in_cat});
            }
        }
        return out;
    }

    // Whether the built-in measure `r` (the callable `measure`) reads both columns of `pair` as the
    // trees give them.
    bool reads(const Reading& r, py::handle measure, const TreePair& pair) {
        if (r.native) {
            const bool feature_numbers = pair.feature_first ? r.first_numbers : r.second_numbers;
            return !feature_numbers || feature_holds_numbers(pair.column);
        }
        py::object feature = data_[0]->column(pair.column), other = y_[pair.tree];
        try {
            if (pair.feature_first) measure(feature, other);
            else measure(other, feature);
            return true;
        } catch (py::error_already_set& e) {
            if (!is_error(e, PyExc_ValueError) && !is_error(e, PyExc_TypeError)) throw;
            return false;
        }
    }

    // The column of `pair` that `r` cannot read, in words, with a few of its values.
    std::string unread(const Reading& r, const TreePair& pair) {
        bool feature = true;
        if (!r.native) {
            const bool other_numbers = holds_numbers(y_[pair.tree]);
            const bool reads_feature_as_numbers = pair.feature_first ? r.first_numbers : r.second_numbers;
            const bool reads_other_as_numbers = pair.feature_first ? r.second_numbers : r.first_numbers;
            feature = reads_feature_as_numbers && !feature_holds_numbers(pair.column);
            if (!feature && !(reads_other_as_numbers && !other_numbers)) feature = true;
        }
        py::object values = feature ? data_[0]->column(pair.column) : y_[pair.tree];
        return (feature ? py::repr(pair.label).cast<std::string>() : y_words_[pair.tree]) + " holds values such as " +
               some_values(values);
    }

    std::string other_words(const TreePair& pair) const { return y_words_[pair.tree]; }

private:
    static bool named(py::handle labels) {
        for (auto label : labels)
            if (truthy(label)) return true;
        return false;
    }

    bool feature_holds_numbers(std::size_t c) {
        if (numbers_[c] < 0) {
            try {
                // Read as the trees read it, on a table of its own so that the values are not kept.
                dt::TreeData probe(x_, y_[0]);
                probe.numeric(static_cast<std::ptrdiff_t>(c));
                numbers_[c] = 1;
            } catch (py::error_already_set& e) {
                if (!is_error(e, PyExc_ValueError) && !is_error(e, PyExc_TypeError)) throw;
                numbers_[c] = 0;
            }
        }
        return numbers_[c] == 1;
    }

    static bool holds_numbers(py::handle values) {
        try {
            cached_attr("numpy", "asarray")(values, py::arg("dtype") = "float64");
            return true;
        } catch (py::error_already_set& e) {
            if (!is_error(e, PyExc_ValueError) && !is_error(e, PyExc_TypeError)) throw;
            return false;
        }
    }

    // Up to three distinct values, as the interpreter writes them.
    static std::string some_values(py::handle values) {
        py::object distinct = cached_attr("pandas", "unique")(as_array(values));
        std::string out;
        const std::size_t n = py::len(distinct);
        for (std::size_t i = 0; i < n && i < 3; ++i)
            out += (i ? ", " : "") + py::repr(distinct[py::int_(i)]).cast<std::string>();
        return out;
    }

    py::object x_, protected_label_;
    py::object y_[2];
    std::string y_words_[2];
    std::unique_ptr<dt::TreeData> data_[2];
    std::vector<int> numbers_;  // per column: -1 not read yet, 0 not numbers, 1 numbers
};

const Reading* builtin_reading(py::handle measure) {
    py::module_ measures = require("kirv.measures");
    for (const Reading& r : kReadings)
        if (measure.is(measures.attr(r.name))) return &r;
    return nullptr;
}

}  // namespace

const char* const kTreeMeasureParameters[4] = {"continuous_continuous_measure", "categorical_categorical_measure",
                                               "categorical_continuous_measure", "binary_continuous_measure"};

void refuse_measures_the_issue_trees_cannot_feed(const std::string& who, py::handle dataset, py::handle protected_label,
                                                 const std::array<py::object, 4>& measures, const std::string& advice) {
    require("kirv.decisiontree");  // the trees' kind guess and measure choice
    TreeColumns columns(dataset, protected_label);
    std::vector<TreePair> pairs =
        columns.pairs(dataset.attr("categorical_features"), dataset.attr("continuous_features"));
    for (int parameter = 0; parameter < 4; ++parameter) {
        const py::object& measure = measures[static_cast<std::size_t>(parameter)];
        const Reading* reading = builtin_reading(measure);
        if (!reading) continue;  // a measure of the caller's own is given the values as they are
        std::vector<const TreePair*> unread;
        for (const TreePair& pair : pairs)
            if (pair.parameter == parameter && !columns.reads(*reading, measure, pair)) unread.push_back(&pair);
        if (unread.empty()) continue;
        const TreePair& first = *unread.front();
        std::string message = who + ": " + kTreeMeasureParameters[parameter] + " is '" + reading->name +
                              "', which cannot read a column the bias-source issue trees would give it: the " +
                              (first.tree == 0 ? "proxy" : "correlation") + " tree of " +
                              py::repr(first.label).cast<std::string>() + " measures " +
                              py::repr(first.label).cast<std::string>() + " against " + columns.other_words(first) +
                              " with it, and " +
                              columns.unread(*reading, first) + ", while '" + reading->name + "' " + reading->words + ".";
        py::list more;
        for (const TreePair* pair : unread)
            if (!pair->label.equal(first.label) && !contains(more, pair->label)) more.append(pair->label);
        if (py::len(more) > 0) message += " The same holds for " + quoted_names(more) + ".";
        py::list readers;
        for (const Reading& r : kReadings) {
            py::object other = require("kirv.measures").attr(r.name);
            bool all = true;
            for (const TreePair& pair : pairs)
                if (pair.parameter == parameter && !columns.reads(r, other, pair)) {
                    all = false;
                    break;
                }
            if (all) readers.append(py::str(r.name));
        }
        message += " Measures that read every column " + std::string(kTreeMeasureParameters[parameter]) +
                   " is given here: " + quoted_names(readers) +
                   " (or one of your own, registered with kirv.correlation_measure, which is given the values as they "
                   "are)." + advice;
        raise(PyExc_ValueError, message);
    }
}

// ---------------------------------------------------------------------------------------------
// Tree-segment labelling
// ---------------------------------------------------------------------------------------------

void label_tree_segments(py::handle self, py::handle log, py::handle pipeline) {
    py::object store = pipeline.attr("store");
    py::object dataset = store.attr("dataset");
    py::object params = store.attr("bias_params");
    py::object protected_name = params.attr("protected");
    // A built-in measure given a column it cannot read is refused before any tree grows.
    std::array<py::object, 4> chosen;
    for (int i = 0; i < 4; ++i) chosen[static_cast<std::size_t>(i)] = self.attr(kTreeMeasureParameters[i]);
    refuse_measures_the_issue_trees_cannot_feed("GetTreeSegmentLabelStep", dataset, protected_name, chosen, "");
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
