// The drift segment tree over data frames: segments of a base frame and a comparison frame in which
// the distribution of one column, the score feature, differs between the two by a drift measure.
//
// With the built-in binned measures (population stability index, Jensen-Shannon) and a binning fixed
// by the measure's options (the score feature's categories, or its bin edges), the score feature is
// binned once per tree; a side's score then follows from the histograms of its base and comparison
// rows, and every cut point of a split column is scored in one sorted sweep. With the built-in
// Kolmogorov-Smirnov measure, the test's statistic of every side is swept natively from the ranks of
// the score feature, and its p-value is asked of SciPy only for the sides that can still give the
// chosen split (see `choose_by_statistics`). Any other measure is called on each candidate's values.
#include "kirv/algorithms/frame_tree.hpp"
#include "interp/counts.hpp"

#include "core/histogram.hpp"
#include "core/ks_2samp.hpp"
#include "core/ks_sweep.hpp"
#include "core/rca_scores.hpp"
#include "kirv/algorithms/tree_common.hpp"
#include "kirv/drift_measures.hpp"
#include "interp/gil_pool.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <numeric>
#include <optional>
#include <unordered_map>

namespace kirv::algorithms::drift_decision_tree {

namespace py = pybind11;
using namespace kirv::interp;
using namespace kirv::algorithms::frame_tree;
namespace common = kirv::algorithms::common;
namespace rca = kirv::core::rca_scores;
namespace sweep = kirv::core::split_sweep;
using common::text;

namespace {

const char* kModule = "kirv.algorithms.drift_decision_tree";
const char* kClass = "KirvDriftDecisionTree";
constexpr double kSweepBytes = 256.0 * 1024 * 1024;  // the records of one column's sweep

struct State {
    py::object base;  // KirvBaseDecisionTree
    py::object psi, jensen_shannon, default_histogram;
};

State& st() {
    static State* s = new State;
    return *s;
}

py::object none() { return py::none(); }

// ---------------------------------------------------------------------------------------------
// Native scoring
// ---------------------------------------------------------------------------------------------

struct Buffers {
    std::vector<std::int32_t> x, y;
};

// ---------------------------------------------------------------------------------------------
// The Kolmogorov-Smirnov measure: its statistic swept natively, its p-value from SciPy where it can
// change the chosen split
// ---------------------------------------------------------------------------------------------

namespace ks = kirv::core::ks_sweep;

class KsScores : public StatisticScorer {
public:
    // `x_rank`, `y_rank`: each row's score value ranked among the distinct values of both frames
    // (-1: missing), `ranks` of them. The measure leaves missing values out, and so does every side
    // here: its samples are the values present on it.
    KsScores(std::vector<std::int32_t> x_rank, std::vector<std::int32_t> y_rank, std::int32_t ranks)
        : x_rank_(std::move(x_rank)), y_rank_(std::move(y_rank)), ranks_(ranks) {}

    std::shared_ptr<const void> prepare(const NodeRows& rows) const override {
        auto out = std::make_shared<Prepared>();
        order(rows.x, x_rank_, out->x);
        order(rows.has_y ? rows.y : rows.x, y_rank_, out->y);
        return out;
    }

    std::vector<StatisticCandidate> sweep(const NodeRows&, const void* prepared,
                                          const ColumnCandidates& column) const override {
        const auto& p = *static_cast<const Prepared*>(prepared);
        const std::size_t k = column.categorical ? column.categories->size() : column.cuts->size();
        const auto none = static_cast<std::uint32_t>(k);  // a chunk on no candidate's left
        std::vector<std::uint32_t> category;               // code -> its position among the categories
        std::uint32_t absent = none;                       // the candidate of the rows without a value
        if (column.categorical) {
            category.assign(static_cast<std::size_t>(column.n_codes), none);
            for (std::size_t i = 0; i < k; ++i) {
                const std::int32_t c = (*column.categories)[i];
                if (c < 0) absent = static_cast<std::uint32_t>(i);
                else category[static_cast<std::size_t>(c)] = static_cast<std::uint32_t>(i);
            }
        }
        auto chunk_of = [&](const double* values, const std::int32_t* codes, Row r) -> std::uint32_t {
            if (column.categorical) {
                const std::int32_t c = codes[r];
                return c < 0 || c >= column.n_codes ? absent : category[static_cast<std::size_t>(c)];
            }
            const double v = values[r];
            if (std::isnan(v)) return none;
            // The first cut point at or above the value: the candidates from it on hold the row left.
            // A search without branches (the rows come in the order of the score column, not this one).
            const double* cuts = column.cuts->data();
            std::size_t n = column.cuts->size();
            if (n == 0) return 0;
            const double* at = cuts;
            while (n > 1) {
                const std::size_t half = n / 2;
                at = at[half] < v ? at + half : at;
                n -= half;
            }
            return static_cast<std::uint32_t>((at - cuts) + (*at < v ? 1 : 0));
        };
        auto chunks = [&](const Ordered& o, const double* values, const std::int32_t* codes,
                          std::vector<std::uint32_t>& present, std::vector<std::uint32_t>& missing) {
            present.resize(o.rows.size());
            for (std::size_t i = 0; i < o.rows.size(); ++i) present[i] = chunk_of(values, codes, o.rows[i]);
            missing.resize(o.missing.size());
            for (std::size_t i = 0; i < o.missing.size(); ++i) missing[i] = chunk_of(values, codes, o.missing[i]);
        };
        std::vector<std::uint32_t> xp, xm, yp, ym;
        chunks(p.x, column.x_values, column.x_codes, xp, xm);
        chunks(p.y, column.y_values, column.y_codes, yp, ym);
        const ks::Table base{p.x.ranks.data(), xp.data(), xp.size(), xm.data(), xm.size()};
        const ks::Table other{p.y.ranks.data(), yp.data(), yp.size(), ym.data(), ym.size()};
        auto swept = ks::sweep(base, other, k, column.categorical ? ks::Layout::Single : ks::Layout::Cumulative);
        std::vector<StatisticCandidate> out(k);
        for (std::size_t i = 0; i < k; ++i) {
            out[i].nl = swept[i].nl;
            out[i].nr = swept[i].nr;
            out[i].left = {swept[i].left.n1, swept[i].left.n2, swept[i].left.d};
            out[i].right = {swept[i].right.n1, swept[i].right.n2, swept[i].right.d};
        }
        return out;
    }

    ScoreBounds bounds(const StatisticSide& side, bool maximize) const override {
        ScoreBounds b;
        const double d = side.statistic;
        double known = std::isnan(d) ? d : ks::known_pvalue(side.n1, side.n2, d);
        if (std::isnan(known) && !std::isnan(d)) {
            auto hit = memo_.find(key(side));
            if (hit != memo_.end()) known = hit->second;
        }
        if (!std::isnan(known) || std::isnan(d)) {
            b.known = true;
            b.value = sweep::Score::of(known);
            return b;
        }
        // The bound on the side the tree seeks: the largest p-values above, the smallest below.
        b.lower = maximize ? 0.0 : ks::lower_bound(side.n1, side.n2, d);
        b.upper = maximize ? ks::upper_bound(side.n1, side.n2, d) : 1.0;
        // The statistic in units of its spread: the smaller, the larger the p-value.
        const double n1 = static_cast<double>(side.n1), n2 = static_cast<double>(side.n2);
        const double lambda = d * std::sqrt(n1 * n2 / (n1 + n2));
        b.promise = maximize ? -lambda : lambda;
        return b;
    }

    // Below the threshold the tree seeks the smallest p-values: a side still open gets the walk's
    // tighter bound where SciPy's sums (which grow with the samples) would cost more, all such sides
    // on worker threads.
    void narrow(const std::vector<std::pair<const StatisticSide*, ScoreBounds*>>& sides, bool maximize,
                double best) const override {
        if (maximize) return;
        std::vector<std::pair<const StatisticSide*, ScoreBounds*>> work;
        for (const auto& side : sides)
            if (!side.second->known && side.first->n1 * side.first->n2 >= kWalkFrom) work.push_back(side);
        auto one = [&](std::size_t i) {
            const StatisticSide& s = *work[i].first;
            ScoreBounds& b = *work[i].second;
            b.lower = std::max(b.lower, ks::walk_lower_bound(s.n1, s.n2, s.statistic, kWalkPoints, ks::Margins{}, best));
            // Still open: a walk over more positions, as close again, at about a third of SciPy's sum.
            if (!(b.lower > best))
                b.lower = std::max(b.lower, ks::walk_lower_bound(s.n1, s.n2, s.statistic, kCloserPoints, ks::Margins{}, best));
        };
        if (work.size() < 2) {
            for (std::size_t i = 0; i < work.size(); ++i) one(i);
            return;
        }
        py::gil_scoped_release unlocked;
        kirv::core::for_each_task(work.size(), one);
    }

    sweep::Score score(const StatisticSide& side) override {
        auto hit = memo_.find(key(side));
        if (hit != memo_.end()) return sweep::Score::of(hit->second);
        const double p = kirv::drift_measures::ks_pvalue(side.n1, side.n2, side.statistic);
        memo_.emplace(key(side), p);
        return sweep::Score::of(p);
    }

    // The p-value of a node's rows as the measure gives it: the statistic of all its rows, and the
    // p-value worked out for it when it was a side of its parent's split (or asked of SciPy now).
    // Both samples are the values present among the node's rows. None for a sample without values,
    // which the measure answers itself.
    std::optional<double> node_pvalue(const NodeRows& rows) {
        auto prepared = prepare(rows);
        const auto& p = *static_cast<const Prepared*>(prepared.get());
        if (p.x.ranks.empty() || p.y.ranks.empty()) return std::nullopt;
        const std::vector<std::uint32_t> xc(p.x.ranks.size(), 0), yc(p.y.ranks.size(), 0);
        const ks::Table base{p.x.ranks.data(), xc.data(), xc.size(), nullptr, 0};
        const ks::Table other{p.y.ranks.data(), yc.data(), yc.size(), nullptr, 0};
        const ks::Side all = ks::sweep(base, other, 1, ks::Layout::Single).front().left;
        const StatisticSide side{all.n1, all.n2, all.d};
        const double known = ks::known_pvalue(side.n1, side.n2, side.statistic);
        if (!std::isnan(known)) return known;
        return score(side).value;
    }

    bool cached(const StatisticSide& side, sweep::Score& out) const override {
        auto hit = memo_.find(key(side));
        if (hit == memo_.end()) return false;
        out = sweep::Score::of(hit->second);
        return true;
    }

    std::size_t batch() const override {
        const unsigned threads = kirv::interp::interpreter_threads();
        return threads > 1 ? 8 * threads : 0;
    }

    // SciPy's exact p-value lets go of the interpreter while it sums, so the p-values of several
    // sides are worked out on as many threads. A side whose p-value fails here is left to `score`,
    // which raises what SciPy raises.
    void prefetch(const std::vector<const StatisticSide*>& sides) override {
        std::vector<const StatisticSide*> todo;
        std::unordered_map<Key, bool, KeyHash> queued;
        for (const StatisticSide* side : sides) {
            const double d = side->statistic;
            if (std::isnan(d) || !std::isnan(ks::known_pvalue(side->n1, side->n2, d))) continue;
            if (memo_.count(key(*side)) || !queued.emplace(key(*side), true).second) continue;
            todo.push_back(side);
        }
        if (todo.size() < 2) return;
        // The longest sums first, so that no thread is left with a long one at the end.
        auto cost = [](const StatisticSide* side) {
            return static_cast<double>(side->n1) * static_cast<double>(side->n2) /
                   static_cast<double>(std::gcd(side->n1, side->n2));
        };
        std::stable_sort(todo.begin(), todo.end(),
                         [&](const StatisticSide* a, const StatisticSide* b) { return cost(a) > cost(b); });
        std::vector<double> p(todo.size(), 0.0);
        std::vector<std::uint8_t> done(todo.size(), 0);
        kirv::interp::with_interpreter_threads(todo.size(), [&](std::size_t i) {
            try {
                p[i] = kirv::drift_measures::ks_pvalue(todo[i]->n1, todo[i]->n2, todo[i]->statistic);
                done[i] = 1;
            } catch (py::error_already_set&) {
            }
        });
        for (std::size_t i = 0; i < todo.size(); ++i)
            if (done[i]) memo_.emplace(key(*todo[i]), p[i]);
    }

private:
    struct Ordered {
        std::vector<std::int32_t> ranks;
        std::vector<Row> rows, missing;
    };
    struct Prepared {
        Ordered x, y;
    };
    struct Key {
        std::uint64_t n1, n2, bits;
        bool operator==(const Key& o) const { return n1 == o.n1 && n2 == o.n2 && bits == o.bits; }
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const {
            return std::hash<std::uint64_t>()((k.n1 * 0x9E3779B97F4A7C15ULL) ^ (k.n2 * 0xC2B2AE3D27D4EB4FULL) ^ k.bits);
        }
    };
    static Key key(const StatisticSide& side) {
        std::uint64_t bits;
        std::memcpy(&bits, &side.statistic, sizeof bits);
        return {side.n1, side.n2, bits};
    }

    // A node's rows with a score value by ascending rank (equal ranks by row), and those without one.
    void order(const std::vector<Row>& rows, const std::vector<std::int32_t>& rank, Ordered& out) const {
        std::vector<std::pair<std::int32_t, Row>> keyed;
        keyed.reserve(rows.size());
        for (Row r : rows) {
            if (rank[r] < 0) out.missing.push_back(r);
            else keyed.emplace_back(rank[r], r);
        }
        if (keyed.size() * 8 < static_cast<std::size_t>(ranks_)) {
            std::sort(keyed.begin(), keyed.end());
        } else {
            // A counting sort over the ranks; the rows come in ascending order, and stay so.
            std::vector<std::size_t> start(static_cast<std::size_t>(ranks_) + 1, 0);
            for (const auto& kr : keyed) ++start[static_cast<std::size_t>(kr.first) + 1];
            for (std::size_t i = 1; i < start.size(); ++i) start[i] += start[i - 1];
            std::vector<std::pair<std::int32_t, Row>> sorted(keyed.size());
            for (const auto& kr : keyed) sorted[start[static_cast<std::size_t>(kr.first)]++] = kr;
            keyed.swap(sorted);
        }
        out.ranks.resize(keyed.size());
        out.rows.resize(keyed.size());
        for (std::size_t i = 0; i < keyed.size(); ++i) {
            out.ranks[i] = keyed[i].first;
            out.rows[i] = keyed[i].second;
        }
    }

    // The walk's bound from this size of n1 * n2 on, over this many positions.
    static constexpr std::uint64_t kWalkFrom = 1000000;
    static constexpr int kWalkPoints = 15;
    static constexpr int kCloserPoints = 45;

    std::vector<std::int32_t> x_rank_, y_rank_;
    std::int32_t ranks_;
    std::unordered_map<Key, double, KeyHash> memo_;
};

// Float64 values whose order is the measure's order of the column's values: numbers the array the
// measure is handed holds as they are (whole numbers up to 2**53, which convert exactly).
bool exact_numbers(const std::vector<double>& v) {
    constexpr double kExact = 9007199254740992.0;  // 2**53
    return std::all_of(v.begin(), v.end(), [](double x) { return std::isnan(x) || std::fabs(x) <= kExact; });
}

// The ranks of two frames' numbers among their distinct values (NaN: -1), as `score_ranks` gives them.
void rank_numbers(const std::vector<double>& xv, const std::vector<double>& yv, std::vector<std::int32_t>& x_rank,
                  std::vector<std::int32_t>& y_rank, std::int32_t& ranks) {
    std::vector<double> distinct;
    distinct.reserve(xv.size() + yv.size());
    for (const auto* v : {&xv, &yv})
        for (double x : *v)
            if (!std::isnan(x)) distinct.push_back(x == 0.0 ? 0.0 : x);  // -0.0 and 0.0 are one value
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    auto rank_all = [&](const std::vector<double>& v, std::vector<std::int32_t>& out) {
        out.resize(v.size());
        for (std::size_t i = 0; i < v.size(); ++i)
            out[i] = std::isnan(v[i]) ? -1
                                      : static_cast<std::int32_t>(std::lower_bound(distinct.begin(), distinct.end(),
                                                                                   v[i] == 0.0 ? 0.0 : v[i]) -
                                                                  distinct.begin());
    };
    rank_all(xv, x_rank);
    rank_all(yv, y_rank);
    ranks = static_cast<std::int32_t>(distinct.size());
}

// The ranks of the score values of both frames among their distinct values, in the order the measure
// sorts them; false when the measure would order them otherwise, or cannot (then it is called on each
// side's values). Missing values (NaN, None, the frame library's NA) rank -1: the measure leaves
// them out.
bool score_ranks(py::handle self, std::vector<std::int32_t>& x_rank, std::vector<std::int32_t>& y_rank,
                 std::int32_t& ranks) {
    Engine& e = engine(self);
    py::object feature = self.attr("score_feature");
    const std::size_t fx = position(self, Side::X, feature), fy = position(self, Side::Y, feature);
    // Dates and durations: the measure is handed the seconds they count (`score_values`), ranked so.
    py::object x_seconds = time_seconds(e, Side::X, fx), y_seconds = time_seconds(e, Side::Y, fy);
    if (x_seconds || y_seconds) {
        if (!x_seconds || !y_seconds) return false;
        auto vector_of = [](py::handle a) {
            auto arr = a.cast<py::array_t<double, py::array::c_style>>();
            return std::vector<double>(arr.data(), arr.data() + arr.size());
        };
        rank_numbers(vector_of(x_seconds), vector_of(y_seconds), x_rank, y_rank, ranks);
        return true;
    }
    // The arrays the measure is handed: the column in the frame's common type.
    const char ax = py::array(array(e, Side::X, fx)).dtype().kind();
    const char ay = py::array(array(e, Side::Y, fy)).dtype().kind();
    auto numeric = [](char k) { return k == 'f' || k == 'i' || k == 'u' || k == 'b'; };
    auto whole = [](char k) { return k == 'i' || k == 'u'; };
    auto series_kind = [&](Side side, std::size_t pos) {
        py::object series = held_frame(self, side).attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                                                               py::int_(pos))];
        py::object dtype = series.attr("dtype");
        // Extension types of numbers (nullable integers, floats and booleans) convert like numbers.
        if (!py::isinstance(dtype, mod("numpy").attr("dtype")))
            return truthy(mod("pandas").attr("api").attr("types").attr("is_numeric_dtype")(dtype)) ||
                           truthy(mod("pandas").attr("api").attr("types").attr("is_bool_dtype")(dtype))
                       ? 'N'
                       : text(dtype) == "string" ? 'S' : '?';
        return py::dtype(dtype).kind();
    };
    bool by_value;
    if (numeric(ax) && numeric(ay)) {
        by_value = true;
        if ((whole(ax) || whole(ay)) && !(exact_numbers(values(e, Side::X, fx)) && exact_numbers(values(e, Side::Y, fy))))
            return false;
    } else if (ax == 'O' && ay == 'O') {
        const char sx = series_kind(Side::X, fx), sy = series_kind(Side::Y, fy);
        auto number = [&](char k) { return numeric(k) || k == 'N'; };
        auto texts = [](char k) { return k == 'O' || k == 'S'; };
        if (number(sx) && number(sy)) {
            by_value = true;
            if (!exact_numbers(values(e, Side::X, fx)) || !exact_numbers(values(e, Side::Y, fy))) return false;
        } else if (texts(sx) && texts(sy)) {
            by_value = false;
        } else {
            return false;
        }
    } else {
        return false;
    }
    if (!by_value) {
        // Texts: codes over the levels of both frames in ascending order, which for texts alone is
        // the interpreter's order, SciPy's.
        Column& cx = codes(e, Side::X, fx, true);
        for (auto level : cx.levels)
            if (!PyUnicode_CheckExact(level.ptr())) return false;
        x_rank = cx.codes;
        y_rank = codes(e, Side::Y, fy, true).codes;
        ranks = cx.n_codes;
        return true;
    }
    rank_numbers(values(e, Side::X, fx), values(e, Side::Y, fy), x_rank, y_rank, ranks);
    return true;
}

// The plan of a tree scoring by the built-in Kolmogorov-Smirnov measure, or none where the measure
// is to be called on each side's values: a calculation handler answers for arrays, the score column
// is neither numbers nor texts, or the frames are too large for the sweep.
std::optional<SweepPlan> ks_plan(py::handle self) {
    py::object handler = require("kirv.drift_measures").attr("get_calculation_handler");
    if (!handler("ks_2samp", mod("numpy").attr("ndarray")).is_none()) return std::nullopt;
    if (!kirv::drift_measures::ks_pvalue_available()) return std::nullopt;
    Engine& e = engine(self);
    if (rows_of(e, Side::X) > ks::kMaxRows || rows_of(e, Side::Y) > ks::kMaxRows) return std::nullopt;
    std::vector<std::int32_t> x_rank, y_rank;
    std::int32_t ranks = 0;
    try {
        if (!score_ranks(self, x_rank, y_rank, ranks)) return std::nullopt;
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_TypeError)) throw;
        return std::nullopt;  // values that are not numbers: the measure reports what it makes of them
    }
    SweepPlan plan;
    plan.min_side_rows = 2;
    plan.larger_wins = false;
    plan.statistic = std::make_shared<KsScores>(std::move(x_rank), std::move(y_rank), ranks);
    return plan;
}

std::optional<SweepPlan> plan_for(py::handle self) {
    const State& S = st();
    py::object measure = self.attr("measure");
    if (kirv::drift_measures::is_builtin_ks(measure)) return ks_plan(self);
    rca::Drift kind;
    if (measure.is(S.psi)) kind = rca::Drift::Psi;
    else if (measure.is(S.jensen_shannon)) kind = rca::Drift::JensenShannon;
    else return std::nullopt;  // a measure of the caller's own: called on the values
    // The measures bin their samples with the calculator registered for the samples' type.
    py::object calculator = require("kirv.drift_measures").attr("get_histogram_calculator")(mod("numpy").attr("ndarray"));
    if (!calculator.is(S.default_histogram)) return std::nullopt;
    py::dict options = self.attr("kwargs");
    Engine& e = engine(self);
    py::object feature = self.attr("score_feature");
    std::size_t fx = position(self, Side::X, feature), fy = position(self, Side::Y, feature);
    auto buffers = std::make_shared<Buffers>();
    std::size_t bins;
    bool categorical = options.contains("is_categorical") && truthy(options["is_categorical"]);
    if (categorical) {
        Column& c = codes(e, Side::X, fx, true);
        buffers->x = c.codes;
        buffers->y = codes(e, Side::Y, fy, true).codes;
        bins = static_cast<std::size_t>(c.n_codes);
        rca::appearance_order(buffers->x, buffers->y, bins);
    } else {
        // Fixed edges only: without them each side's sample would set bins of its own.
        if (!options.contains("breakpoints") || py::object(options["breakpoints"]).is_none()) return std::nullopt;
        py::array_t<double> edges;
        try {
            edges = mod("numpy").attr("ascontiguousarray")(options["breakpoints"], py::arg("dtype") = "float64")
                        .cast<py::array_t<double>>();
        } catch (py::error_already_set&) {
            return std::nullopt;  // the measure reports what is wrong with them
        }
        if (edges.ndim() != 1 || edges.size() < 2 || *core::check_edges(edges.data(), edges.size())) return std::nullopt;
        const std::vector<double>* xv;
        const std::vector<double>* yv;
        // Dates and durations binned as the measure bins them, and as the edges count them: in seconds.
        std::vector<double> x_seconds, y_seconds;
        auto seconds = [&](Side side, std::size_t pos, std::vector<double>& out) {
            py::object counted = time_seconds(e, side, pos);
            if (!counted) return false;
            auto a = counted.cast<py::array_t<double, py::array::c_style>>();
            out.assign(a.data(), a.data() + a.size());
            return true;
        };
        try {
            xv = seconds(Side::X, fx, x_seconds) ? &x_seconds : &values(e, Side::X, fx);
            yv = seconds(Side::Y, fy, y_seconds) ? &y_seconds : &values(e, Side::Y, fy);
        } catch (py::error_already_set& err) {
            if (!err.matches(PyExc_TypeError)) throw;
            return std::nullopt;
        }
        rca::DriftCodes binned = rca::drift_codes(xv->data(), xv->size(), yv->data(), yv->size(), edges.data(), edges.size());
        buffers->x = std::move(binned.base);
        buffers->y = std::move(binned.other);
        bins = binned.bins;
    }
    // A sweep keeps a record of 2 * (bins + 1) numbers per cut point or category of a split column:
    // with very many bins, or split columns of very many categories, the measure is called per side.
    std::size_t widest = 100;  // cut points
    for (auto item : py::dict(self.attr("cat_sets")))
        if (truthy(self.attr("is_split_feature")(item.first))) widest = std::max<std::size_t>(widest, py::len(item.second) + 1);
    if (bins > static_cast<std::size_t>(INT32_MAX) ||
        static_cast<double>(widest) * 2.0 * static_cast<double>(bins + 1) * 8.0 * 3.0 > kSweepBytes)
        return std::nullopt;
    auto scorer = std::make_shared<rca::BinnedDrift>(kind, buffers->x.data(), buffers->y.data(), bins, categorical);
    std::shared_ptr<sweep::Scorer> owned(scorer.get(), [scorer, buffers](sweep::Scorer*) {});
    return SweepPlan{owned, 2, false};
}

std::optional<SweepPlan> cached_plan(py::handle self) {
    return plan_per_build(self, "drift-plan", [&] { return plan_for(self); });
}

// ---------------------------------------------------------------------------------------------
// Hooks
// ---------------------------------------------------------------------------------------------

// The score feature's values at a node's rows of `x` or `y`, as the measure is handed them: the
// tree's lookup, and for dates or durations the seconds they count, as the drift scans hand them to
// a measure (and as the bin edges count them).
py::object score_values(py::handle self, Side side, py::handle node) {
    py::object feature = self.attr("score_feature");
    if (py::object seconds = time_seconds(engine(self), side, position(self, side, feature)))
        return mod("numpy").attr("take")(seconds, node.attr(side == Side::X ? "x_int_mask" : "y_int_mask"));
    return self.attr(side == Side::X ? "get_x_masked_feature" : "get_y_masked_feature")(node, feature);
}

py::object measured(py::handle self, py::handle base, py::handle comparison) {
    PyObject* r = PyObject_Call(self.attr("measure").ptr(), py::make_tuple(base, comparison).ptr(),
                                py::dict(self.attr("kwargs")).ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r).attr("value");
}

py::object calculate_score(py::handle self, py::handle node) {
    auto plan = native_plan(self, {});
    if (plan && plan->scorer) return node_score(*plan, *node_rows(self, node));
    if (plan && plan->statistic) {
        if (auto* ks_scores = dynamic_cast<KsScores*>(plan->statistic.get())) {
            if (auto p = ks_scores->node_pvalue(*node_rows(self, node))) return mod("numpy").attr("float64")(*p);
        }
    }
    return measured(self, score_values(self, Side::X, node), score_values(self, Side::Y, node));
}

const char* kMembers = " members not ";

py::object score_split(py::handle self, py::handle node, py::handle split_feature, py::handle split_function,
                       py::handle split_value, py::handle split_symbol) {
    sweep::SplitRule rule{2, min_rows_value(self.attr("min_samples")), truthy(self.attr("maximize"))};
    sweep::Candidate c;
    auto plan = native_plan(self, {});
    if (plan && plan->scorer && candidate_scores(self, node, *plan, rule, split_feature, split_function, split_value, c)) {
        // Scored as the sweep scores it, so both searches pick the same splits.
        if (c.nl < 2 || c.nr < 2) return none();
        log_split(self, split_feature, split_symbol, split_value, c.nl, c.nr, score_value(c.left), score_value(c.right),
                  kMembers);
        return score_value(c.split);
    }
    py::object np = mod("numpy");
    py::object x_values = score_values(self, Side::X, node), y_values = score_values(self, Side::Y, node);
    auto sides = [&](Side of) {
        py::object lhs = np.attr("asarray")(split_rows(self, of, node, split_feature, split_function, split_value),
                                            py::arg("dtype") = "bool");
        return std::make_pair(lhs, np.attr("logical_not")(lhs));
    };
    auto [x_lhs, x_rhs] = sides(Side::X);
    auto [y_lhs, y_rhs] = sides(Side::Y);
    std::size_t nl = np.attr("count_nonzero")(x_lhs).cast<std::size_t>(), nr = np.attr("count_nonzero")(x_rhs).cast<std::size_t>();
    if (nl < 2 || nr < 2) return none();
    py::object left = measured(self, x_values[x_lhs], y_values[y_lhs]);
    py::object right = measured(self, x_values[x_rhs], y_values[y_rhs]);
    log_split(self, split_feature, split_symbol, split_value, nl, nr, left, right, kMembers);
    return common::combine_sides(rule, left, right, nl, nr);
}

// ---------------------------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------------------------

py::object tree_init(Args& a) {
    py::object self = a[0];
    py::dict kw = common::keywords(a, {"x", "y", "continuous", "categorical", "threshold", "min_samples", "max_depth",
                                       "maximize", "find_most_granular"});
    common::call_init(st().base.attr("__init__"), self, kw, a.named("kwargs"), "KirvBaseDecisionTree.__init__");
    self.attr("score_feature") = a.named("score_feature");
    self.attr("measure") = a.named("measure");
    self.attr("disjoint_mask") = true;
    self.attr("kwargs") = a.named("kwargs");
    return none();
}

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

py::object make_tree(py::object base, py::object psi, py::object node_type) {
    py::object str_t = builtin("str"), int_t = builtin("int"), float_t = builtin("float"), bool_t = builtin("bool");
    py::object any = typing_attr("Any"), List = typing_attr("List"), Optional = typing_attr("Optional"),
               Callable = typing_attr("Callable");
    py::object frame = mod("pandas").attr("DataFrame");
    py::list two_lists;
    two_lists.append(List[float_t]);
    two_lists.append(List[float_t]);
    py::object measure_t = Callable[py::make_tuple(two_lists, import_from("kirv.drift_measures", "DriftMeasure"))];
    auto fn = [&](const char* name, std::vector<Param> params, Impl impl, py::object returns = py::object()) {
        params.insert(params.begin(), p("self"));
        return method(kModule, kClass, name, std::move(params), std::move(impl), nullptr, std::move(returns));
    };
    auto node = [&] { return p("anode").ann(node_type); };
    py::dict ns;
    ns["__doc__"] = none();
    ns["__init__"] = fn("__init__",
                        {p("x").ann(frame), p("y").ann(frame), p("score_feature").ann(str_t),
                         p("measure").def(psi).ann(measure_t), p("continuous").def(none()).ann(Optional[List[str_t]]),
                         p("categorical").def(none()).ann(Optional[List[str_t]]), p("maximize", true).ann(bool_t),
                         p("threshold", 0.5).ann(float_t), p("min_samples", 2).ann(int_t), p("max_depth", -1).ann(int_t),
                         p("find_most_granular", false).ann(bool_t), p_kwargs()},
                        tree_init);
    ns["is_split_feature"] = fn("is_split_feature", {p("acolumn").ann(str_t)}, [](Args& a) {
        return py::object(py::bool_(!common::compare(a[1], a[0].attr("score_feature"), Py_EQ)));
    }, bool_t);
    ns["calculate_score"] = fn("calculate_score", {node()}, [](Args& a) { return calculate_score(a[0], a[1]); }, any);
    ns["score_split"] = fn("score_split",
                           {node(), p("split_feature").ann(str_t), p("split_function").ann(Callable), p("split_value").ann(any),
                            p("split_symbol").ann(str_t)},
                           [](Args& a) { return score_split(a[0], a[1], a[2], a[3], a[4], a[5]); }, any);
    ns["get_title"] = fn("get_title", {}, [](Args& a) {
        return py::object(py::str("Feature [" + text(a[0].attr("score_feature")) + "] Drift RCA Decision Tree"));
    }, str_t);
    py::object tree = make_class(kModule, kClass, py::make_tuple(base), ns);
    register_sweep(tree, {}, [](py::handle self) { return cached_plan(self); });
    return tree;
}

void init(py::module_& m) {
    State& S = st();
    m.attr("logging") = mod("logging");
    m.attr("np") = mod("numpy");
    m.attr("pd") = mod("pandas");
    for (const char* name : {"Any", "Callable", "List", "Optional"}) m.attr(name) = typing_attr(name);
    S.base = import_from("kirv.algorithms.abstract_decision_tree", "KirvBaseDecisionTree");
    py::object node_type = import_from("kirv.algorithms.abstract_decision_tree", "TreeNode");
    m.attr("KirvBaseDecisionTree") = S.base;
    m.attr("TreeNode") = node_type;
    py::module_ measures = require("kirv.drift_measures");
    S.psi = measures.attr("psi");
    S.jensen_shannon = measures.attr("jensen_shannon");
    S.default_histogram = import_from("kirv.calculation_handlers", "default_histogram_handler");
    m.attr("DriftMeasure") = measures.attr("DriftMeasure");
    m.attr("psi") = S.psi;
    m.attr(kClass) = make_tree(S.base, S.psi, node_type);
}

}  // namespace

KIRV_MODULE("kirv.algorithms.drift_decision_tree", init);

}  // namespace kirv::algorithms::drift_decision_tree
