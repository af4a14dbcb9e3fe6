// Steps of the step library for protected-group statistics and leakage issues.
//
// `ProtectedStatsStep` examines every segment for the privileged and the unprivileged group in four
// phases of one `execute`: set-up (threshold rows, aggregates, the split, the segments and their
// low-volume issues), the sampling verdicts of the four group x outcome cells, the proxy and
// correlation issues per segment and feature with their ranked tables, and the limited-feature
// issues, issues table, summary and store outputs. `TargetLeakageStep` and
// `DemographicLeakageStep` associate every feature with the target or the protected attribute
// per segment.
//
// Row work is native: outcome and group are read once per run into bit words, and the four cells
// of a segment are counted with AND and popcount; the columns of the split are read once into
// floats, and each segment's rows are gathered once per pass into one block, whose columns the
// measures receive as arrays, over the rows where both values of a pair are finite. The measures
// and the association function stay the callables the step is given. An association (a proxy, a
// correlation difference, a leak) that cannot be measured is marked "untested", never a pass, and
// a warning names its feature.
#include "kirv/pipelines/steps_columns.hpp"
#include "interp/distinct.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "core/segment_stats.hpp"
#include "interp/frame_util.hpp"
#include "interp/json_values.hpp"
#include "interp/names.hpp"

namespace kirv::steps {

namespace py = pybind11;
using namespace kirv::interp;
namespace ss = kirv::core::segment_stats;

namespace {

py::object none() { return py::none(); }

const char* kNoIssue = "no_issue";
const char* kUntested = "untested";

py::object pandas(const char* name) { return cached_attr("pandas", name); }

py::object series_eq(py::handle frame, const char* column, py::handle value) {
    PyObject* r = PyObject_RichCompare(py::object(frame[py::str(column)]).ptr(), interp::comparable(value).ptr(), Py_EQ);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object series_ne(py::handle frame, const char* column, py::handle value) {
    PyObject* r = PyObject_RichCompare(py::object(frame[py::str(column)]).ptr(), interp::comparable(value).ptr(), Py_NE);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// `frame.loc[condition]`: the rows kept with their labels.
py::object rows_where(py::handle frame, py::handle condition) { return frame.attr("loc")[condition]; }

// The row set (bit words over the split's rows) where `equal` (an element-wise answer, or a single
// answer NumPy gave instead) holds.
std::vector<std::uint64_t> bits_of(py::handle answer, std::size_t n) {
    py::object full = cached_attr("numpy", "broadcast_to")(as_array(answer), py::make_tuple(n));
    py::array a = py::reinterpret_borrow<py::array>(
        cached_attr("numpy", "ascontiguousarray")(full, py::arg("dtype") = "bool"));
    std::vector<std::uint64_t> words(ss::words_for(n));
    if (n) ss::pack_bytes(static_cast<const std::uint8_t*>(a.data()), n, 1, words.data());
    return words;
}

std::vector<std::uint64_t> equal_bits(const py::array& values, py::handle label, std::size_t n) {
    PyObject* r = PyObject_RichCompare(values.ptr(), interp::comparable(label).ptr(), Py_EQ);
    if (!r) throw py::error_already_set();
    return bits_of(py::reinterpret_steal<py::object>(r), n);
}

std::vector<std::uint64_t> member_bits(const py::array& values, py::handle group, std::size_t n) {
    return bits_of(cached_attr("numpy", "isin")(values, interp::comparable(group)), n);
}

std::vector<std::uint64_t> segment_bits(const SegmentRows& s, std::size_t n) {
    std::vector<std::uint64_t> words(ss::words_for(n));
    if (n) ss::pack_positions(s.positions.data(), s.positions.size(), n, words.data());
    return words;
}

// The issue builder's chain: reset, name, threshold, then feature, segment, measure or metric as
// given, and `build`.
struct IssueFields {
    const char* name;
    py::object threshold;
    py::handle segment;
    py::handle feature;           // null: none
    py::handle measure;           // null: none
    py::object measure_value;
    py::handle metric;            // null: none
    py::object metric_value;
};

py::object build_issue(py::handle ib, const IssueFields& f) {
    py::object b = ib.attr("reset")().attr("add_issue_name")(f.name).attr("add_threshold")(f.threshold);
    if (f.feature) b = b.attr("add_feature_name")(f.feature);
    b = b.attr("add_segment")(f.segment);
    if (f.measure) b = b.attr("add_measure")(f.measure, f.measure_value);
    if (f.metric) b = b.attr("add_metric")(f.metric, f.metric_value);
    return b.attr("build")();
}

double value_of(py::handle measure_result) {
    return py::cast<double>(py::float_(py::reinterpret_borrow<py::object>(measure_result.attr("value"))));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Protected-group statistics: the state of one run
// ---------------------------------------------------------------------------------------------

namespace {

// The measure for a feature, chosen once per feature and run. The protected attribute's distinct
// values (training split) and the target's (all rows) are counted once, when first needed.
class Choosers {
public:
    Choosers(py::handle self, py::handle store, py::handle dataset)
        : self_(self), dataset_(py::reinterpret_borrow<py::object>(dataset)) {
        try {
            measure_dict_ = store.attr("measure_dict");
        } catch (py::error_already_set& e) {
            if (!is_error(e, PyExc_AttributeError)) throw;
        }
    }

    py::object proxy(py::handle feature) {
        py::object chosen = override_for("proxy", feature);
        if (chosen) return chosen;
        if (contains(dataset_.attr("continuous_features"), feature))
            return self_.attr(distinct(protected_distinct_, "protected_training") <= 2 ? "binary_continuous_measure"
                                                                                       : "categorical_continuous_measure");
        return self_.attr("categorical_categorical_measure");
    }

    py::object correlation(py::handle feature) {
        py::object chosen = override_for("correlation", feature);
        if (chosen) return chosen;
        const bool categorical_target = truthy(dataset_.attr("target_categorical"));
        if (contains(dataset_.attr("continuous_features"), feature) && !categorical_target)
            return self_.attr("continuous_continuous_measure");
        if (contains(dataset_.attr("categorical_features"), feature) && categorical_target)
            return self_.attr("categorical_categorical_measure");
        if (categorical_target && distinct(target_distinct_, "target") == 2) return self_.attr("binary_continuous_measure");
        return self_.attr("categorical_continuous_measure");
    }

private:
    static bool contains(py::handle collection, py::handle item) {
        int r = PySequence_Contains(collection.ptr(), item.ptr());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }

    py::object override_for(const char* kind, py::handle feature) {
        if (!measure_dict_) return py::object();
        py::object table = measure_dict_[py::str(kind)];
        if (!contains(table, feature)) return py::object();
        return table[feature];
    }

    std::size_t distinct(long long& cache, const char* member) {
        if (cache < 0) cache = static_cast<long long>(py::len(interp::unique(as_array(dataset_.attr(member)))));
        return static_cast<std::size_t>(cache);
    }

    py::handle self_;
    py::object dataset_;
    py::object measure_dict_;
    long long protected_distinct_ = -1, target_distinct_ = -1;
};

struct StatsRun {
    py::handle self, log, pipeline;
    py::object store;
    py::dict threshold_dict;
    py::dict issue_aggregate;  // issue name -> its aggregate, registered on the pipeline
    py::dict proxy_aggregates, correlation_aggregates;  // measure name -> aggregate
    py::object ib, sb;
    py::object dataset;
    Split split;
    py::array target, protected_;  // the split's values as they are
    std::vector<SegmentRows> segments;
    std::vector<std::vector<std::uint64_t>> segment_words;
    std::unique_ptr<Choosers> choose;

    // Phase 2.
    py::list sampling_data;
    // Phase 3.
    py::object sampling_dataframe, sampling_clean, sampling_json;
    py::object proxy_dataframe, proxy_clean, proxy_json;
    py::object corr_dataframe, corr_clean, corr_json;
};

// The aggregate of `measure` in `table`, made and registered on the pipeline when first used.
py::object measure_aggregate(StatsRun& run, py::dict& table, const char* issue_name, py::handle measure) {
    py::object key = measure.attr("__name__");
    if (!table.contains(key)) {
        py::object aggregate = module_attr("IssueAggregate")(py::arg("name") = issue_name, py::arg("measure") = measure);
        table[key] = aggregate;
        run.pipeline.attr("add_aggregate_issue")(aggregate);
    }
    return table[key];
}

py::object threshold_of(const StatsRun& run, const char* name) { return run.threshold_dict[py::str(name)]; }
py::object aggregate_of(const StatsRun& run, const char* name) { return run.issue_aggregate[py::str(name)]; }

void add_found(const StatsRun& run, py::handle aggregate, py::handle issue) {
    aggregate.attr("add_issue_found")(issue);
    run.pipeline.attr("add_issue")(issue);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Phase 1: set-up, segment records and low-volume groups
// ---------------------------------------------------------------------------------------------

namespace {

const char* const kAggregateNames[] = {"missing_sample", "low_unpriv_sample", "low_priv_sample", "skewed_priv_sample",
                                       "skewed_unpriv_sample", "low_volume_group", "limited_features_issue"};

void stats_setup(StatsRun& run) {
    py::handle self = run.self;
    run.store = run.pipeline.attr("store");
    record_thresholds(run.store, "ProtectedStatsStep", self,
                      {"group_threshold", "low_priv_sample_threshold", "low_unpriv_sample_threshold",
                       "priv_skew_threshold", "unpriv_skew_threshold", "correlation_threshold",
                       "limited_features_threshold", "proxy_threshold"});
    auto pair = [&](py::object lower, const char* upper) { return py::make_tuple(lower, self.attr(upper)); };
    py::float_ zero(0.0);
    py::dict& t = run.threshold_dict;
    t["missing_sample"] = py::make_tuple(zero, zero);
    t["low_unpriv_sample"] = pair(zero, "low_unpriv_sample_threshold");
    t["low_priv_sample"] = pair(zero, "low_priv_sample_threshold");
    t["skewed_priv_sample"] = pair(zero, "priv_skew_threshold");
    t["skewed_unpriv_sample"] = pair(zero, "unpriv_skew_threshold");
    t["proxy_issue"] = pair(zero, "proxy_threshold");
    t["correlation_issue"] = pair(zero, "correlation_threshold");
    t["low_volume_group"] = py::make_tuple(self.attr("group_threshold"), py::float_(std::numeric_limits<double>::infinity()));
    t["limited_features_issue"] = pair(zero, "limited_features_threshold");
    for (const char* name : kAggregateNames)
        run.issue_aggregate[name] = module_attr("IssueAggregate")(py::arg("name") = name);
    for (const char* name : kAggregateNames) {
        py::object aggregate = aggregate_of(run, name);
        run.pipeline.attr("add_aggregate_issue")(aggregate);
        aggregate.attr("threshold") = threshold_of(run, name);
    }
    run.sb = module_attr("SegmentBuilder")();
    run.ib = module_attr("IssueBuilder")();

    run.dataset = run.store.attr("dataset");
    run.split = chosen_split(run.dataset);
    run.target = run.split.values(run.dataset, "target_training", "target_validation");
    run.protected_ = run.split.values(run.dataset, "protected_training", "protected_validation");
    run.choose = std::make_unique<Choosers>(self, run.store, run.dataset);

    py::object masks = run.store.attr("segment_masks");
    py::object rules = run.store.attr("segment_business_rules");
    run.segments = segment_rows(masks, run.split.rows);
    py::object threshold = self.attr("group_threshold");
    for (const SegmentRows& s : run.segments) {
        py::object segment = run.sb.attr("reset")()
                                 .attr("add_name")(s.label)
                                 .attr("add_business_rule")(rules[s.label])
                                 .attr("add_mask")(s.mask)
                                 .attr("build")();
        run.pipeline.attr("add_segment")(segment);
        py::object aggregate = aggregate_of(run, "low_volume_group");
        if (py_lt(py::int_(s.positions.size()), threshold)) {
            IssueFields f{"low_volume_group", threshold_of(run, "low_volume_group"), s.label};
            add_found(run, aggregate, build_issue(run.ib, f));
        } else {
            aggregate.attr("add_issue_tested")();
        }
        run.segment_words.push_back(segment_bits(s, run.split.rows));
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Phase 2: outcome volumes and sampling issues per segment
// ---------------------------------------------------------------------------------------------

namespace {

void stats_sampling(StatsRun& run) {
    py::object bias = run.store.attr("bias_params");
    const std::size_t n = run.split.rows, words = ss::words_for(n);
    const auto pos = equal_bits(run.target, bias.attr("positive_outcome_label"), n);
    const auto neg = equal_bits(run.target, bias.attr("negative_outcome_label"), n);
    const auto priv = member_bits(run.protected_, bias.attr("privileged"), n);
    const auto unpriv = member_bits(run.protected_, bias.attr("unprivileged"), n);
    py::handle self = run.self;

    for (std::size_t k = 0; k < run.segments.size(); ++k) {
        const SegmentRows& s = run.segments[k];
        const ss::Cells c = ss::count_cells(run.segment_words[k].data(), pos.data(), neg.data(), priv.data(),
                                            unpriv.data(), words);
        const bool empty_cell = c.priv_pos == 0 || c.priv_neg == 0 || c.unpriv_pos == 0 || c.unpriv_neg == 0;
        auto issue = [&](const char* name) {
            IssueFields f{name, threshold_of(run, name), s.label};
            add_found(run, aggregate_of(run, name), build_issue(run.ib, f));
        };
        auto tested = [&](const char* name) { aggregate_of(run, name).attr("add_issue_tested")(); };
        const char *issue1 = "missing_sample", *issue2 = "missing_sample", *issue3 = "missing_sample";
        if (empty_cell) {
            issue("missing_sample");
        } else {
            issue1 = kNoIssue;
            tested("missing_sample");
            const double volume_priv = static_cast<double>(c.priv_neg + c.priv_pos);
            const double volume_unpriv = static_cast<double>(c.unpriv_neg + c.unpriv_pos);
            const double all = volume_unpriv + volume_priv;
            // A share issue: the share test of the other group counts before the issue reaches the
            // pipeline.
            auto share_issue = [&](const char* name, const char* other) {
                IssueFields f{name, threshold_of(run, name), s.label};
                py::object found = build_issue(run.ib, f);
                aggregate_of(run, name).attr("add_issue_found")(found);
                tested(other);
                run.pipeline.attr("add_issue")(found);
                return name;
            };
            if (py_gt(py::float_(volume_priv / all), self.attr("low_unpriv_sample_threshold"))) {
                issue2 = share_issue("low_unpriv_sample", "low_priv_sample");
            } else if (py_gt(py::float_(volume_unpriv / all), self.attr("low_priv_sample_threshold"))) {
                issue2 = share_issue("low_priv_sample", "low_unpriv_sample");
            } else {
                issue2 = kNoIssue;
                tested("low_priv_sample");
                tested("low_unpriv_sample");
            }
            const double rate_priv = static_cast<double>(c.priv_pos) / volume_priv;
            const double rate_unpriv = static_cast<double>(c.unpriv_pos) / volume_unpriv;
            if (py_gt(py::float_(rate_unpriv - rate_priv), self.attr("priv_skew_threshold"))) {
                issue3 = "skewed_priv_sample";
                issue(issue3);
            } else if (py_gt(py::float_(rate_priv - rate_unpriv), self.attr("unpriv_skew_threshold"))) {
                issue3 = "skewed_unpriv_sample";
                issue(issue3);
            } else {
                issue3 = kNoIssue;
                tested("skewed_priv_sample");
                tested("skewed_unpriv_sample");
            }
        }
        py::tuple row = py::make_tuple(s.label, c.priv_pos, c.priv_neg, c.unpriv_pos, c.unpriv_neg, issue1, issue2,
                                       issue3, s.positions.size());
        run.sampling_data.append(row);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Phase 3: proxy and correlation issues per segment and feature
// ---------------------------------------------------------------------------------------------

namespace {

// The table's rows whose "group_volume" reaches the step's group threshold, and their JSON text.
std::pair<py::object, py::object> clean_copy(const StatsRun& run, py::handle table) {
    PyObject* r = PyObject_RichCompare(py::object(table[py::str("group_volume")]).ptr(),
                                       run.self.attr("group_threshold").ptr(), Py_GE);
    if (!r) throw py::error_already_set();
    py::object clean = rows_where(table, py::reinterpret_steal<py::object>(r));
    return {clean, table_json(clean, "split", {"feature_name"})};
}

// `rank_column` = the rank of `column` by strength (absolute value) within each segment, strongest
// first: a proxy of -0.9 ranks above one of 0.7.
void rank_within_segments(py::handle table, const char* column, const char* rank_column) {
    py::object strength = py::object(table[py::str(column)]).attr("abs")();
    py::object ranks = strength.attr("groupby")(table[py::str("segment")]).attr("rank")(py::arg("ascending") = false);
    set_frame_item(table, py::str(rank_column), ranks);
}

// The split's columns as floats for the measures: categorical features and the protected attribute
// and target by category code where they are not numbers, other features as numbers or, with two
// values, as an indicator; a feature that is neither is left untested. A feature that is the
// protected attribute itself (kept among the features under its name) is no candidate: it is never
// its own proxy, and within a group it is constant.
struct MeasureColumns {
    std::vector<FloatColumn> features;
    FloatColumn protected_, target;
    std::vector<py::object> feature_names;
    std::vector<bool> categorical;
    std::vector<bool> candidate;
};

MeasureColumns measure_columns(const StatsRun& run) {
    MeasureColumns mc;
    py::object categorical = run.dataset.attr("categorical_features");
    py::object protected_name = py::getattr(run.dataset, "protected_name", py::none());
    // The candidate features, then the protected attribute and the target, read at once.
    std::vector<py::object> read;
    std::vector<Codes> codes;
    for (std::size_t i = 0; i < run.split.width; ++i) {
        py::object name = run.split.names[py::int_(i)];
        int cat = PySequence_Contains(categorical.ptr(), name.ptr());
        if (cat < 0) throw py::error_already_set();
        mc.feature_names.push_back(name);
        mc.categorical.push_back(cat == 1);
        mc.candidate.push_back(protected_name.is_none() || !name.equal(protected_name));
        if (!mc.candidate.back()) continue;
        read.push_back(feature_column(run.split, i));
        codes.push_back(cat ? Codes::Any : Codes::TwoValued);
    }
    read.push_back(py::reinterpret_borrow<py::object>(run.protected_));
    codes.push_back(Codes::Any);
    std::vector<FloatColumn> found = float_columns(read, codes);
    std::size_t next = 0;
    for (std::size_t i = 0; i < run.split.width; ++i) {
        if (!mc.candidate[i]) {
            mc.features.emplace_back();
            continue;
        }
        mc.features.push_back(std::move(found[next++]));
        if (!mc.features.back().ok) warn_untested(run.log, "ProtectedStatsStep", mc.feature_names[i]);
    }
    mc.protected_ = std::move(found[next]);
    // The target read through the outcome labels: a correlation with text outcomes is the one with
    // the outcomes coded 0/1.
    py::object bias = run.store.attr("bias_params");
    mc.target = outcome_column(run.target, bias.attr("positive_outcome_label"), bias.attr("negative_outcome_label"),
                               Codes::Any);
    return mc;
}

// `measure(first, second).value` over the rows where both are finite.
double measured(py::handle measure, const Block& block, std::size_t first, std::size_t second, bool may_miss) {
    Pair p = complete_pair(block, first, second, may_miss);
    return value_of(measure(p.first, p.second));
}

void stats_proxies_and_correlations(StatsRun& run, const MeasureColumns& mc) {
    py::handle self = run.self;
    const std::size_t width = run.split.width, n = run.split.rows;
    std::vector<const FloatColumn*> proxy_columns, corr_columns;
    bool may_miss = mc.protected_.non_finite || mc.target.non_finite;
    for (const FloatColumn& f : mc.features) {
        proxy_columns.push_back(&f);
        corr_columns.push_back(&f);
        may_miss = may_miss || f.non_finite;
    }
    // The segments of each feature whose proxy association or correlation difference could not be
    // measured.
    std::vector<py::list> proxy_unmeasured(width), corr_unmeasured(width);
    proxy_columns.push_back(&mc.protected_);
    corr_columns.push_back(&mc.target);
    const std::size_t other = width;  // the block column of the protected attribute or target

    std::vector<py::object> proxy_measures(width), corr_measures(width);
    py::object proxy_threshold = self.attr("proxy_threshold"), correlation_threshold = self.attr("correlation_threshold");

    // The sampling table.
    py::list sampling_columns = names({"segment", "vol_priv_pos", "vol_priv_neg", "vol_unpriv_pos", "vol_unpriv_neg",
                                       "sample_issue1", "sample_issue2", "sample_issue3", "group_volume"});
    run.sampling_dataframe = pandas("DataFrame")(run.sampling_data, py::arg("columns") = sampling_columns);
    std::tie(run.sampling_clean, run.sampling_json) = clean_copy(run, run.sampling_dataframe);

    // The proxy pass.
    py::list proxy_data;
    for (const SegmentRows& s : run.segments) {
        Block block(proxy_columns, s.positions);
        py::int_ volume(s.positions.size());
        for (std::size_t i = 0; i < width; ++i) {
            if (!mc.candidate[i]) continue;
            py::object& measure = proxy_measures[i];
            if (!measure) measure = run.choose->proxy(mc.feature_names[i]);
            py::object aggregate = measure_aggregate(run, run.proxy_aggregates, "proxy_issue", measure);
            double corr = kNaN;
            const char* verdict = kUntested;
            if (mc.features[i].ok && mc.protected_.ok) {
                corr = mc.categorical[i] ? measured(measure, block, i, other, may_miss)
                                         : measured(measure, block, other, i, may_miss);
                if (std::isnan(corr)) {
                    proxy_unmeasured[i].append(s.label);  // untested, never a pass
                } else if (py_gt(py::float_(std::fabs(corr)), proxy_threshold)) {
                    verdict = "proxy_issue";
                    IssueFields f{verdict, threshold_of(run, verdict), s.label, mc.feature_names[i], measure,
                                  py::float_(corr)};
                    add_found(run, aggregate, build_issue(run.ib, f));
                } else {
                    aggregate.attr("add_issue_tested")();
                    verdict = kNoIssue;
                }
            }
            proxy_data.append(py::make_tuple(s.label, mc.feature_names[i], corr, verdict, volume));
        }
    }
    run.proxy_dataframe = pandas("DataFrame")(
        proxy_data, py::arg("columns") = names({"segment", "feature_name", "correlation", "proxy_issue", "group_volume"}));
    rank_within_segments(run.proxy_dataframe, "correlation", "rank_proxy");
    run.proxy_dataframe =
        run.proxy_dataframe.attr("sort_values")(names({"segment", "rank_proxy"}), py::arg("ascending") = true);
    std::tie(run.proxy_clean, run.proxy_json) = clean_copy(run, run.proxy_dataframe);

    // The correlation pass: the privileged and the unprivileged rows of each segment.
    py::object bias = run.store.attr("bias_params");
    const auto priv = member_bits(run.protected_, bias.attr("privileged"), n);
    const auto unpriv = member_bits(run.protected_, bias.attr("unprivileged"), n);
    py::list correlation_data;
    for (std::size_t k = 0; k < run.segments.size(); ++k) {
        const SegmentRows& s = run.segments[k];
        const auto& words = run.segment_words[k];
        Block priv_block(corr_columns, ss::positions_of_both(words.data(), priv.data(), words.size()));
        Block unpriv_block(corr_columns, ss::positions_of_both(words.data(), unpriv.data(), words.size()));
        py::int_ volume(s.positions.size());
        for (std::size_t i = 0; i < width; ++i) {
            if (!mc.candidate[i]) continue;
            py::object& measure = corr_measures[i];
            if (!measure) measure = run.choose->correlation(mc.feature_names[i]);
            py::object aggregate = measure_aggregate(run, run.correlation_aggregates, "correlation_issue", measure);
            double corr_priv = kNaN, corr_unpriv = kNaN, diff = kNaN;
            const char* verdict = kUntested;
            if (mc.features[i].ok && mc.target.ok) {
                if (mc.categorical[i]) {
                    corr_priv = measured(measure, priv_block, i, other, may_miss);
                    corr_unpriv = measured(measure, unpriv_block, i, other, may_miss);
                } else {
                    corr_priv = measured(measure, priv_block, other, i, may_miss);
                    corr_unpriv = measured(measure, unpriv_block, other, i, may_miss);
                }
                diff = std::fabs(corr_unpriv - corr_priv);
                // An undefined difference (a group without rows, a constant column) decides nothing:
                // the row stays untested.
                if (std::isnan(diff)) {
                    corr_unmeasured[i].append(s.label);
                } else if (py_lt(py::float_(diff), correlation_threshold)) {
                    verdict = kNoIssue;
                    aggregate.attr("add_issue_tested")();
                } else {
                    verdict = "correlation_issue";
                    IssueFields f{verdict, threshold_of(run, verdict), s.label, mc.feature_names[i], measure,
                                  py::float_(diff)};
                    add_found(run, aggregate, build_issue(run.ib, f));
                }
            }
            correlation_data.append(
                py::make_tuple(s.label, mc.feature_names[i], corr_priv, corr_unpriv, diff, verdict, volume));
        }
    }
    for (std::size_t i = 0; i < width; ++i) {
        warn_unmeasured(run.log, "ProtectedStatsStep", "proxy association", mc.feature_names[i],
                        "the protected attribute", proxy_unmeasured[i]);
        warn_unmeasured(run.log, "ProtectedStatsStep", "correlation difference", mc.feature_names[i],
                        "the target between the groups", corr_unmeasured[i]);
    }
    run.corr_dataframe = pandas("DataFrame")(
        correlation_data, py::arg("columns") = names({"segment", "feature_name", "corr_privileged", "corr_unprivileged",
                                                      "correlation_difference", "correlation_issue", "group_volume"}));
    rank_within_segments(run.corr_dataframe, "correlation_difference", "rank_corr_diff");
    // As the proxy table: segments in order, the largest difference of each first.
    run.corr_dataframe =
        run.corr_dataframe.attr("sort_values")(names({"segment", "rank_corr_diff"}), py::arg("ascending") = true);
    std::tie(run.corr_clean, run.corr_json) = clean_copy(run, run.corr_dataframe);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Phase 4: limited-feature issues, issues table, summary and store outputs
// ---------------------------------------------------------------------------------------------

namespace {

py::object np_where(py::handle condition, py::handle a, py::handle b) {
    return cached_attr("numpy", "where")(condition, a, b);
}

// `frame[columns]` with `column` renamed to `new_name`, keeping the rows `keep` says.
py::object issue_kind(py::handle frame, py::list columns, py::dict renamed, const std::function<py::object(py::handle)>& keep) {
    py::object t = frame[columns].attr("rename")(py::arg("columns") = renamed);
    return rows_where(t, keep(t));
}

// `table.groupby(keys)[column].apply(list).reset_index(name=name)`; an empty table gives an empty
// frame of those columns.
py::object lists_by(py::handle table, py::list keys, const char* column, const char* name) {
    if (py::len(table) == 0) {
        py::list columns(keys);
        columns.append(name);
        return pandas("DataFrame")(py::arg("columns") = columns);
    }
    return table.attr("groupby")(keys)[py::str(column)].attr("apply")(builtin("list")).attr("reset_index")(
        py::arg("name") = name);
}

py::object outer_merge(py::handle left, py::handle right, py::list keys) {
    return left.attr("merge")(right, py::arg("how") = "outer", py::arg("left_on") = keys, py::arg("right_on") = keys);
}

// The segments whose bias-metric difference could not be computed, in one warning.
void warn_unmeasured_difference(py::handle log, const py::list& segments) {
    if (segments.empty() || log.is_none() || !py::hasattr(log, "warning")) return;
    log.attr("warning")("ProtectedStatsStep: the equal-opportunity difference between the groups could not be computed "
                        "in the segments %s (no row of the positive label in one group among the rows measured, or a "
                        "segment too small to be measured); their limited-features check is \"untested\", neither an "
                        "issue nor a pass",
                        py::str(segments));
}

void stats_summary(StatsRun& run) {
    py::handle self = run.self;
    py::object threshold = self.attr("limited_features_threshold");
    py::object equal_opportunity = import_from("kirv.metrics", "equal_opportunity");

    // Limited-feature issues, one test per segment of the bias metrics; the issue names the
    // segment by its label. A difference that could not be computed (NaN, missing) tests nothing:
    // its row is "untested", not counted as tested, and said so.
    py::object metrics = run.store.attr("segment_bias_metrics");
    py::object bias_metrics = bias_metrics_table(metrics);
    {
        const char* name = "limited_features_issue";
        py::object aggregate = aggregate_of(run, name);
        py::object differences = bias_metrics[py::str("equal_opp_diff")];
        py::list labels(metrics);
        py::list values(differences);
        py::list missing(differences.attr("isna")());
        py::list verdicts, unmeasured;
        for (std::size_t r = 0; r < labels.size(); ++r) {
            py::object value = values[r];
            if (truthy(missing[r])) {
                verdicts.append(py::str(kUntested));
                unmeasured.append(labels[r]);
            } else if (py_gt(value, threshold)) {
                IssueFields f{name, threshold_of(run, name), labels[r]};
                f.metric = equal_opportunity;
                f.metric_value = value;
                py::object found = build_issue(run.ib, f);
                run.pipeline.attr("add_issue")(found);
                aggregate.attr("add_issue_found")(found);
                verdicts.append(py::str(name));
            } else {
                aggregate.attr("metric") = equal_opportunity;
                aggregate.attr("add_issue_tested")();
                verdicts.append(py::str(kNoIssue));
            }
        }
        // The segments the fitting step could not measure at all have no difference either.
        for (const SegmentRows& s : run.segments) {
            const int known = PySequence_Contains(metrics.ptr(), s.label.ptr());
            if (known < 0) throw py::error_already_set();
            if (!known) unmeasured.append(s.label);
        }
        set_frame_item(bias_metrics, py::str(name),
                       cached_attr("numpy", "array")(verdicts, py::arg("dtype") = builtin("object")));
        warn_unmeasured_difference(run.log, unmeasured);
    }

    // Group-volume marks of the sampling table.
    {
        PyObject* r = PyObject_RichCompare(py::object(run.sampling_dataframe[py::str("group_volume")]).ptr(),
                                           self.attr("group_threshold").ptr(), Py_GE);
        if (!r) throw py::error_already_set();
        set_frame_item(run.sampling_dataframe, py::str("group_volume_issue"),
                       np_where(py::reinterpret_steal<py::object>(r), py::str("no_volume_issue"), py::str("low_volume_group")));
    }

    // Feature lists of the correlation and proxy issues.
    py::object corr_issues = lists_by(run.corr_dataframe, names({"segment", "correlation_issue"}), "feature_name", "Features");
    py::object proxy_issues = lists_by(run.proxy_dataframe, names({"segment", "proxy_issue"}), "feature_name", "Features");

    // The six issue kinds.
    py::str issue("issue");
    auto renamed = [](const char* from, const char* to, const char* from2 = nullptr, const char* to2 = nullptr) {
        py::dict d;
        d[from] = to;
        if (from2) d[from2] = to2;
        return d;
    };
    auto is_not = [&](const char* v) { return [&issue, v](py::handle t) {
        PyObject* r = PyObject_RichCompare(py::object(t[issue]).ptr(), py::str(v).ptr(), Py_NE);
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    }; };
    auto is = [&](const char* v) { return [&issue, v](py::handle t) {
        PyObject* r = PyObject_RichCompare(py::object(t[issue]).ptr(), py::str(v).ptr(), Py_EQ);
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    }; };
    // The skew kind keeps both skew verdicts: a segment skewed either way is an issue found.
    auto skewed = [&issue](py::handle t) {
        py::list verdicts = names({"skewed_priv_sample", "skewed_unpriv_sample"});
        return py::object(t[issue].attr("isin")(verdicts));
    };
    py::object low_sample = issue_kind(run.sampling_dataframe, names({"segment", "sample_issue2"}),
                                       renamed("sample_issue2", "issue"), is_not(kNoIssue));
    py::object sample_skew = issue_kind(run.sampling_dataframe, names({"segment", "sample_issue3"}),
                                        renamed("sample_issue3", "issue"), skewed);
    py::object group_issue = issue_kind(run.sampling_dataframe, names({"segment", "group_volume_issue"}),
                                        renamed("group_volume_issue", "issue"), is_not(kNoIssue));
    // Only the issue verdicts: a difference or a column left untested is no issue of the segment.
    py::object bias_issue = issue_kind(bias_metrics, names({"segment", "limited_features_issue"}),
                                       renamed("limited_features_issue", "issue"), is("limited_features_issue"));
    py::object corr_issue = issue_kind(corr_issues, names({"segment", "correlation_issue", "Features"}),
                                       renamed("correlation_issue", "issue", "Features", "Features_correlation"),
                                       is("correlation_issue"));
    py::object proxy_issue = issue_kind(proxy_issues, names({"segment", "proxy_issue", "Features"}),
                                        renamed("proxy_issue", "issue", "Features", "Features_proxy"), is("proxy_issue"));

    // The issues table.
    py::object table = run.sampling_dataframe[names({"segment"})];
    table = outer_merge(table, low_sample, names({"segment"}));
    for (py::object kind : {sample_skew, group_issue, bias_issue, corr_issue, proxy_issue})
        table = outer_merge(table, kind, names({"segment", "issue"}));
    set_frame_item(table, py::str("features"),
                   np_where(table[py::str("Features_proxy")].attr("isnull")(), table[py::str("Features_correlation")],
                            table[py::str("Features_proxy")]));
    py::object issues_final = table[names({"segment", "issue", "features"})].attr("sort_values")(
        names({"segment", "issue"}), py::arg("ascending") = true);
    py::object issues_json = table_json(issues_final, "split", {"features"});

    // The summary.
    py::object summary_init =
        outer_merge(issues_final, run.sampling_dataframe[names({"group_volume_issue", "segment", "sample_issue1"})],
                    names({"segment"}));
    py::object keep = series_ne(summary_init, "sample_issue1", py::str("missing_sample")) &
                      series_ne(summary_init, "group_volume_issue", py::str("low_volume_group"));
    py::object clean2 = rows_where(summary_init, keep).attr("explode")("features");
    // The summary names each feature by its text, as records do: labels of several kinds (a date
    // beside a duration beside a text) have no order to group them by.
    set_frame_item(clean2, py::str("features"),
                   pandas("Series")(label_texts(clean2[py::str("features")]), py::arg("index") = clean2.attr("index"),
                                    py::arg("dtype") = "object"));
    set_frame_item(clean2, py::str("features"),
                   np_where(clean2[py::str("features")].attr("isnull")(), py::str("N/A"), clean2[py::str("features")]));
    py::object clean3 = lists_by(clean2[names({"segment", "issue", "features"})].attr("dropna")(py::arg("subset") = names({"issue"})),
                                 names({"issue", "features"}), "segment", "segments");
    py::object missing = rows_where(issues_final, series_eq(issues_final, "issue", py::str("missing_sample")) |
                                                      series_eq(issues_final, "issue", py::str("low_volume_group")));
    py::object missing2 = lists_by(missing, names({"issue"}), "segment", "segments");
    py::object clean4;
    if (py::len(missing2) == 0) {
        clean4 = clean3;
    } else if (py::len(clean3) == 0) {
        clean4 = missing2.attr("reindex")(py::arg("columns") = names({"issue", "features", "segments"}));
    } else {
        clean4 = pandas("concat")(py::make_tuple(clean3, missing2));
    }
    py::object summary = rows_where(clean4, series_ne(clean4, "issue", py::str("no_volume_issue")));
    py::object summary_json = table_json(summary, "records", {"features"});

    // The store outputs, last of all.
    py::object store = run.store;
    auto put = [&](const char* name, py::handle value) { py::setattr(store, name, value); };
    auto put_text = [&](const char* name, py::handle value) {
        if (py::len(value) > 0) put(name, value);
    };
    put("nr_issues_tested", py::int_(6));
    put("sampling_dataframe_clean", run.sampling_clean);
    put_text("sampling_json", run.sampling_json);
    put("proxy_dataframe_clean", run.proxy_clean);
    put_text("proxy_json", run.proxy_json);
    put("corr_dataframe_clean", run.corr_clean);
    put_text("corr_json", run.corr_json);
    put("issues_dataframe_final", issues_final);
    put_text("issues_json", issues_json);
    put("issues_summary", summary);
    put("issues_summary_json", summary_json);
}

void protected_stats(py::handle self, py::handle log, py::handle pipeline) {
    StatsRun run;
    run.self = self;
    run.log = log;
    run.pipeline = pipeline;
    stats_setup(run);
    stats_sampling(run);
    MeasureColumns columns = measure_columns(run);
    stats_proxies_and_correlations(run, columns);
    stats_summary(run);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Target and demographic leakage
// ---------------------------------------------------------------------------------------------

namespace {

struct LeakageKind {
    const char* step;          // the step name of its threshold rows
    const char* tag;           // the pipeline tag
    const char* issue;         // the issue, aggregate and leaking verdict
    const char* training;      // the second column, training split
    const char* validation;    // ... validation split
    const char* other;         // the second column in words
    const char* data_entry;    // store entries of the result rows and the leaking rows
    const char* issues_entry;
    bool summary;              // also the summary of both steps' leaking rows
    bool outcomes;             // the second column is the target, read through the outcome labels
};

const LeakageKind kTarget{"TargetLeakageStep", "Identify Data Leakage - Target leakage", "target_leakage_issue",
                          "target_training", "target_validation", "the target", "target_leakage_data", "target_leakage_issues",
                          false, true};
const LeakageKind kDemographic{"DemographicLeakageStep", "Identify Data Leakage - Demographic leakage",
                               "demographic_leakage_issue", "protected_training", "protected_validation",
                               "the protected attribute", "demographic_leakage_data", "demographic_leakage_issues", true,
                               false};

void leakage(const LeakageKind& kind, py::handle self, py::handle log, py::handle pipeline) {
    py::object store = pipeline.attr("store");
    record_thresholds(store, kind.step, self, {"group_threshold", "issue_threshold", "issue_metric"});
    pipeline.attr("add_tag")(kind.tag);

    py::list rows;
    py::object issue_metric = self.attr("issue_metric"), issue_threshold = self.attr("issue_threshold"),
               group_threshold = self.attr("group_threshold");
    py::object aggregate = module_attr("IssueAggregate")(py::arg("name") = kind.issue,
                                                         py::arg("threshold") = py::make_tuple(0, issue_threshold));
    py::object ib = module_attr("IssueBuilder")();

    // NumPy's own correlation coefficient is computed natively, as `corrcoef` computes it.
    const bool by_corrcoef = issue_metric.is(cached_attr("numpy", "corrcoef"));
    py::object dataset = store.attr("dataset");
    const Split split = chosen_split(dataset);
    // The features and, last, the compared column, read at once.
    std::vector<py::object> feature_names, read;
    for (std::size_t i = 0; i < split.width; ++i) {
        feature_names.push_back(split.names[py::int_(i)]);
        read.push_back(feature_column(split, i));
    }
    std::vector<FloatColumn> features = float_columns(read, std::vector<Codes>(read.size(), Codes::TwoValued));
    // The target is read through the outcome labels of the bias parameters, where the store has them.
    py::array compared = split.values(dataset, kind.training, kind.validation);
    std::pair<py::object, py::object> outcomes;
    if (kind.outcomes) outcomes = outcome_labels(store);
    const FloatColumn second = outcome_column(compared, outcomes.first, outcomes.second, Codes::TwoValued);
    if (!second.ok) warn_untested(log, kind.step, py::str(kind.training));
    for (std::size_t i = 0; i < split.width; ++i)
        if (!features[i].ok) warn_untested(log, kind.step, feature_names[i]);
    std::vector<const FloatColumn*> columns;
    bool may_miss = second.non_finite;
    for (const FloatColumn& f : features) {
        columns.push_back(&f);
        may_miss = may_miss || f.non_finite;
    }
    columns.push_back(&second);
    const std::size_t other = split.width;
    // The segments of each feature whose association could not be measured.
    std::vector<py::list> unmeasured(split.width);

    for (const SegmentRows& s : segment_rows(store.attr("segment_masks"), split.rows)) {
        Block block(columns, s.positions);
        py::int_ volume(s.positions.size());
        // A segment of exactly `group_threshold` rows is marked as low in volume, yet its leaks are
        // raised as issues.
        const bool large_enough = py_ge(volume, group_threshold);
        const char* volume_issue = py_gt(volume, group_threshold) ? kNoIssue : "low_volume_group";
        // NumPy's correlation coefficients of every feature at once.
        std::vector<double> r(columns.size(), kNaN);
        std::vector<std::size_t> complete(columns.size(), 0);
        if (by_corrcoef) {
            std::vector<std::size_t> tested;
            for (std::size_t i = 0; i < split.width; ++i)
                if (features[i].ok && second.ok) tested.push_back(i);
            complete_pearsons(block, tested, other, may_miss, r, complete);
        }
        for (std::size_t i = 0; i < split.width; ++i) {
            py::object value = py::float_(kNaN);
            const char* verdict = kUntested;
            if (features[i].ok && second.ok) {
                // Fewer than two rows have no association.
                if (by_corrcoef) {
                    if (complete[i] >= 2) value = cached_attr("numpy", "float64")(r[i]);
                } else {
                    Pair p = complete_pair(block, i, other, may_miss);
                    if (p.complete >= 2)
                        value = quietly([&] { return py::object(issue_metric(p.first, p.second)[py::int_(0)][py::int_(1)]); });
                }
                const double v = py::cast<double>(py::float_(value));
                if (std::isnan(v)) {
                    unmeasured[i].append(s.label);  // untested, never a pass
                } else {
                    verdict = py_gt(py::float_(std::fabs(v)), issue_threshold) ? kind.issue : kNoIssue;
                    if (verdict == kind.issue && large_enough) {
                        report_leak(pipeline, aggregate, ib, py::str(kind.issue), feature_names[i], s.label,
                                    issue_threshold, issue_metric, value);
                    } else {
                        aggregate.attr("measure") = issue_metric;
                        aggregate.attr("add_issue_tested")();
                    }
                }
            }
            rows.append(py::make_tuple(s.label, feature_names[i], value, verdict, volume, volume_issue));
        }
    }
    for (std::size_t i = 0; i < split.width; ++i)
        warn_unmeasured(log, kind.step, "association", feature_names[i], kind.other, unmeasured[i]);
    py::list leaking;
    for (auto row : rows)
        if (py::str(py::reinterpret_borrow<py::tuple>(row)[3]).cast<std::string>() == kind.issue) leaking.append(row);
    py::setattr(store, kind.data_entry, rows);
    py::setattr(store, kind.issues_entry, leaking);
    if (kind.summary) {
        // A list of its own: the target step's rows stay as they are.
        py::list summary;
        for (auto row : store.attr("target_leakage_issues")) summary.append(row);
        for (auto row : leaking) summary.append(row);
        store.attr("issues_summary") = summary;
    }
    pipeline.attr("add_aggregate_issue")(aggregate);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

namespace {

std::vector<Param> leakage_params(py::module_& m) {
    return {p("issue_metric").def(m.attr("np").attr("corrcoef")), p("issue_threshold", 0.9),
            p("group_threshold", 1000)};
}

void define_step(py::module_& m, const char* name, std::vector<Param> init_params, kirv::pipeline::Execute execute) {
    kirv::pipeline::StepClass step;
    step.name = name;
    init_params.insert(init_params.begin(), p("self"));
    step.init_params = std::move(init_params);
    step.init = store_parameters();
    step.execute = std::move(execute);
    step.execute_params = execute_params(false);
    kirv::pipeline::def_step(m, step);
}

}  // namespace

void define_protected_stats_step(py::module_& m) {
    define_step(m, "ProtectedStatsStep",
                {p("low_priv_sample_threshold", 0.8), p("low_unpriv_sample_threshold", 0.8),
                 p("priv_skew_threshold", 0.2), p("unpriv_skew_threshold", 0.2), p("limited_features_threshold", 0.2),
                 p("correlation_threshold", 0.2), p("proxy_threshold", 0.5), p("group_threshold", 1000),
                 p("continuous_continuous_measure").def(m.attr("pearsons")),
                 p("categorical_categorical_measure").def(m.attr("cramersv")),
                 p("binary_continuous_measure").def(m.attr("pointbiserial")),
                 p("categorical_continuous_measure").def(m.attr("rankbiserial"))},
                protected_stats);
}

void define_target_leakage_step(py::module_& m) {
    define_step(m, "TargetLeakageStep", leakage_params(m),
                [](py::handle self, py::handle log, py::handle pipeline) { leakage(kTarget, self, log, pipeline); });
}

void define_demographic_leakage_step(py::module_& m) {
    define_step(m, "DemographicLeakageStep", leakage_params(m),
                [](py::handle self, py::handle log, py::handle pipeline) { leakage(kDemographic, self, log, pipeline); });
}

}  // namespace kirv::steps
