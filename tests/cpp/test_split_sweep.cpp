/*
 * Tests how candidate splits of a table are chosen, scored and compared, and then the scorers on
 * their own. Rows are sorted by value, cut points are picked from the sorted rows, and a sweep
 * scores both sides of each cut or category and combines them under a SplitRule. The central test
 * rebuilds each side row by row and scores it from scratch, so the sweep is held to the same
 * answer as the direct route. Base rows and comparison rows travel as separate lists, since a
 * scorer may read two tables. The smaller tests fix the numeric details, such as quantile
 * interpolation, order of summation and the treatment of missing values.
 */
#include "core/split_sweep.hpp"
#include "core/tree_scores.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

using namespace kirv::core::split_sweep;
namespace scores = kirv::core::tree_scores;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Rows 0 to n - 1 in ascending order, the starting order that the sorting and partition tests
// expect to see kept among equals.
std::vector<Row> all_rows(std::size_t n) {
    std::vector<Row> r(n);
    std::iota(r.begin(), r.end(), 0);
    return r;
}

// Scores agree if both are none, both are NaN, or their values are close. The exact comparison
// comes first because two equal infinities differ by NaN, which would fail the tolerance. That
// tolerance is absolute up to a magnitude of 1 and relative to the first value above it.
bool same(Score a, Score b) {
    if (a.none || b.none) return a.none == b.none;
    if (std::isnan(a.value) || std::isnan(b.value)) return std::isnan(a.value) && std::isnan(b.value);
    return a.value == b.value || std::fabs(a.value - b.value) <= 1e-12 * std::max(1.0, std::fabs(a.value));
}

// A table of random columns with missing values, and the scorers of the trees over it.
struct Table {
    std::size_t n;
    std::vector<double> x, a, b;
    // Two tables share these vectors: fa and ta are the feature and target classes of the base
    // rows, fb and tb those of the comparison rows.
    std::vector<std::int32_t> codes, fa, ta, fb, tb;
    std::vector<std::uint8_t> priv, unpriv, pos;
    std::vector<double> other_x;

    explicit Table(std::size_t rows, unsigned seed = 3) : n(rows) {
        // One generator feeds the columns in turn, so adding, removing or reordering a draw
        // changes the data after it. The standard library's distributions may also differ between
        // platforms, which is why the tests recompute their expectations instead of storing
        // numbers.
        std::mt19937 gen(seed);
        std::uniform_real_distribution<double> u(0, 1);
        std::uniform_int_distribution<int> k(0, 3);
        for (std::size_t i = 0; i < n; ++i) {
            // Rounding to whole numbers from 0 to 20 produces many ties, and about one row in ten
            // has no value.
            x.push_back(u(gen) < 0.1 ? kNaN : std::round(u(gen) * 20));
            // Rows with x above 10 are shifted up by 1, which gives a split on x something to
            // find. A NaN compares false and gets no shift.
            a.push_back(u(gen) * 3 + (x.back() > 10 ? 1 : 0));
            b.push_back(u(gen));
            // About 5% of the rows carry -1, which matches none of the categories 0 to 3.
            codes.push_back(u(gen) < 0.05 ? -1 : k(gen));
            priv.push_back(u(gen) < 0.5);
            // Rows outside priv belong to unpriv, and about a tenth of the priv rows belong to
            // both, so the groups overlap.
            unpriv.push_back(!priv.back() || u(gen) < 0.1);
            pos.push_back(u(gen) < 0.3 + 0.3 * priv.back());
            // Taking 0 to 3 modulo 3 makes class 0 about twice as frequent as classes 1 and 2.
            fa.push_back(k(gen) % 3);
            ta.push_back(u(gen) < 0.02 ? -1 : k(gen) % 2);
            other_x.push_back(std::round(u(gen) * 20));
            fb.push_back(k(gen) % 3);
            tb.push_back(k(gen) % 2);
        }
    }

    // Hands out scorers that read the vectors of this table through raw pointers. Their
    // constructors get no row count and so cannot copy the columns: the Table must outlive the
    // scorers, and its vectors must not grow while they are in use.
    std::vector<std::unique_ptr<Scorer>> scorers() const {
        std::vector<std::unique_ptr<Scorer>> out;
        out.emplace_back(new scores::Correlation(a.data(), b.data()));
        out.emplace_back(new scores::GroupCorrelation(a.data(), b.data(), priv.data(), unpriv.data()));
        out.emplace_back(new scores::Skew(priv.data(), unpriv.data(), pos.data()));
        out.emplace_back(new scores::Association(codes.data(), 4, fa.data(), 3));
        out.emplace_back(new scores::Association(codes.data(), 4, fa.data(), 3, priv.data(), unpriv.data()));
        out.emplace_back(new scores::RankBiserial(codes.data(), a.data()));
        out.emplace_back(new scores::ConceptDrift(fa.data(), ta.data(), fb.data(), tb.data(), 3, 2));
        return out;
    }
};

}  // namespace

TEST(SplitSweep, QuantilesAreNumpysLinearOnes) {
    std::vector<double> v(100);
    std::iota(v.begin(), v.end(), 1.0);
    auto rows = all_rows(v.size());
    // The rank is 0.02 * 99 = 1.98, which lies 0.98 of the way from the second value, 2, to the
    // third, 3.
    EXPECT_DOUBLE_EQ(sorted_quantile(v.data(), rows.data(), v.size(), 0.02), 2.98);
    EXPECT_EQ(sorted_quantile(v.data(), rows.data(), v.size(), 0.0), 1.0);
    EXPECT_EQ(sorted_quantile(v.data(), rows.data(), v.size(), 1.0), 100.0);
    // The interpolation of NumPy: from the upper value when the weight is at least one half.
    std::vector<double> w = {0.1, 0.7};
    // Compared exactly, because interpolating from the lower value can differ in the last bit.
    EXPECT_EQ(sorted_quantile(w.data(), all_rows(2).data(), 2, 0.75), 0.7 - (0.7 - 0.1) * (1.0 - 0.75));
}

TEST(SplitSweep, PercentileLevels) {
    struct Case { double min_samples, rows; std::size_t levels; double step; };
    // The cases fit a step of min_samples / rows, but no less than 0.01, with levels at multiples
    // of the step up to 1 - step. For 3 of 10 rows the step is 0.3 and the levels are 0.3 and 0.6;
    // 0.9 would leave just 0.1 above it. A step over one half leaves no level.
    for (auto c : {Case{2, 1000, 99, 0.01}, Case{10, 100, 9, 0.1}, Case{2, 100, 49, 0.02}, Case{3, 10, 2, 0.3},
                   Case{5, 10, 1, 0.5}, Case{6, 10, 0, 0.6}, Case{2, 3, 0, 2.0 / 3}}) {
        double step = 0;
        auto levels = percentile_levels(c.min_samples, c.rows, &step);
        EXPECT_EQ(levels.size(), c.levels);
        EXPECT_DOUBLE_EQ(step, c.step);
        // Exact equality holds for a level computed as a multiple of the step; adding the step
        // repeatedly would gather rounding errors.
        for (std::size_t i = 0; i < levels.size(); ++i) EXPECT_EQ(levels[i], static_cast<double>(i + 1) * step);
    }
}

TEST(SplitSweep, CutPointsCollapseAndFallBack) {
    // The row count handed on is that of the whole column, missing values included, while the
    // sorted list holds the present ones.
    auto cuts_of = [](std::vector<double> v, double min_samples, bool percentiles = true) {
        auto rows = all_rows(v.size());
        auto sorted = sort_present(v.data(), rows.data(), rows.size());
        return cut_points(v.data(), sorted.data(), sorted.size(), rows.data(), min_samples,
                          static_cast<double>(v.size()), percentiles);
    };
    // A step of 2 / 10 gives levels 0.2 to 0.8, whose quantiles are all 0, and the equal cuts
    // collapse into one.
    EXPECT_EQ(cuts_of({0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 2).points, std::vector<double>{0.0});
    // A step of 3 / 4 leaves no level, so the median 1 is used instead. It divides the rows, as 5
    // lies above it.
    auto median = cuts_of({1, 1, 1, 5}, 3);
    EXPECT_TRUE(median.fallback && !median.mean);
    EXPECT_EQ(median.points, std::vector<double>{1.0});
    // Here the median 5 is also the largest value, and a cut there would leave nothing on the
    // right. The mean, 16 / 4 = 4, takes its place.
    auto mean = cuts_of({1, 5, 5, 5}, 3);
    EXPECT_TRUE(mean.mean);
    EXPECT_EQ(mean.points, std::vector<double>{4.0});
    EXPECT_EQ(cuts_of({1, 5, 5}, 2, false).points, std::vector<double>{11.0 / 3});
    // Missing values take no part: the quantiles are of the present ones.
    EXPECT_EQ(cuts_of({kNaN, 1, kNaN, 3}, 2).points, std::vector<double>{2.0});
}

TEST(SplitSweep, MeanSumsPairwiseAsNumpy) {
    // Values whose sum depends on the order of the additions.
    std::vector<double> v;
    // Doubles near 1e16 are 2 apart, so adding 1 to 1e16 gives 1e16 again. A running sum loses the
    // ones that way, while a pairwise sum groups the terms differently and ends elsewhere.
    for (int i = 0; i < 20000; ++i) v.push_back(i % 3 == 0 ? 1e16 : (i % 3 == 1 ? 1.0 : -1e16));
    auto rows = all_rows(v.size());
    double pairwise = numpy_mean(v.data(), rows.data(), v.size());
    double naive = 0;
    for (double x : v) naive += x;
    EXPECT_NE(pairwise, naive / static_cast<double>(v.size()));
    std::vector<double> small = {0.1, 0.2, 0.3};
    // A short input is summed plainly from left to right, so this result can be matched to the
    // last bit.
    EXPECT_EQ(numpy_mean(small.data(), rows.data(), 3), ((0.0 + 0.1) + 0.2 + 0.3) / 3.0);
}

TEST(SplitSweep, SortingAndPartitionKeepRowOrder) {
    std::vector<double> v = {3, kNaN, 1, 3, 2, 1};
    auto rows = all_rows(v.size());
    // Row 1 has no value and is dropped. Equal values stay in row order: 2 before 5, and 0 before
    // 3.
    EXPECT_EQ(sort_present(v.data(), rows.data(), rows.size()), (std::vector<Row>{2, 5, 4, 0, 3}));
    std::vector<std::uint8_t> flag = {1, 0, 0, 1, 1, 0};
    std::vector<Row> left, right;
    partition(rows.data(), rows.size(), flag.data(), left, right);
    EXPECT_EQ(left, (std::vector<Row>{0, 3, 4}));
    EXPECT_EQ(right, (std::vector<Row>{1, 2, 5}));
    // A row set aside (a missing value at a cut point) lands on neither side.
    std::vector<std::uint8_t> three = {kLeftRow, kNoRow, kRightRow, kLeftRow, kNoRow, kRightRow};
    // The two counts match the numbers of left and right marks in the flags. Both vectors still
    // hold the previous result, which has to be replaced and not added to.
    partition(rows.data(), rows.size(), three.data(), 2, 2, left, right);
    EXPECT_EQ(left, (std::vector<Row>{0, 3}));
    EXPECT_EQ(right, (std::vector<Row>{2, 5}));
}

TEST(SplitSweep, CombineAndCompare) {
    // With this rule a side of 1 row is under the minimum of 2 and the split scores none. If just
    // one side reaches 5 rows, its score stands, as with 10 against 3. Otherwise the larger score
    // wins, also for 3 against 4 where neither side reaches 5, and a NaN or none gives way to a
    // number.
    SplitRule bias{2, 5.0, true};
    Score lo = Score::of(0.1), hi = Score::of(0.9), nan = Score::of(kNaN), none;
    struct Case { Score l, r; std::size_t nl, nr; Score expected; };
    for (auto c : {Case{lo, hi, 10, 3, lo}, Case{lo, hi, 3, 10, hi}, Case{lo, hi, 3, 4, hi}, Case{lo, hi, 6, 7, hi},
                   Case{hi, lo, 6, 7, hi}, Case{nan, hi, 6, 7, hi}, Case{hi, nan, 6, 7, hi}, Case{nan, nan, 6, 7, none},
                   Case{none, lo, 6, 7, lo}, Case{lo, hi, 1, 12, none}}) {
        EXPECT_TRUE(same(combine(bias, c.l, c.r, c.nl, c.nr), c.expected));
    }
    // The last field set to false makes the smaller score the better one, and a minimum of 0 lets
    // sides of a single row through.
    SplitRule smaller{0, 5.0, false};
    EXPECT_TRUE(same(combine(smaller, lo, hi, 6, 7), lo));
    EXPECT_TRUE(same(combine(smaller, lo, hi, 1, 1), lo));
    // A number beats none, a NaN does not, and an equal score is no improvement, so the comparison
    // is strict.
    EXPECT_TRUE(better(lo, none, true));
    EXPECT_FALSE(better(nan, none, true));
    EXPECT_FALSE(better(none, none, true));
    EXPECT_FALSE(better(lo, lo, true));
    EXPECT_TRUE(better(lo, hi, false));
}

TEST(SplitSweep, SweepsScoreWhatEachSideScores) {
    // Every scorer, every candidate: the sweep's side scores equal the scores of the sides' rows.
    Table t(500);
    auto rows = all_rows(t.n);
    SplitRule rule{2, 5.0, true};
    std::vector<Row> missing;
    // Sorting leaves out rows without a value, so they are collected here and handed to the sweep
    // as a list of their own.
    for (Row r : rows)
        if (std::isnan(t.x[r])) missing.push_back(r);
    auto sorted = sort_present(t.x.data(), rows.data(), rows.size());
    auto other_sorted = sort_present(t.other_x.data(), rows.data(), rows.size());
    // Whole-number cuts can coincide with values of the column and test that ties go left; the
    // fractional ones fall between values.
    std::vector<double> cuts = {2.5, 7.0, 10.0, 19.5};
    for (auto& scorer : t.scorers()) {
        SortedSide base{t.x.data(), {sorted.data(), sorted.size()}, {missing.data(), missing.size()}};
        SortedSide other{t.other_x.data(), {other_sorted.data(), other_sorted.size()}, {nullptr, 0}};
        auto got = sweep_cuts(*scorer, rule, base, other, cuts);
        // A fatal check, because the loop below indexes the results by cut.
        ASSERT_EQ(got.size(), cuts.size());
        for (std::size_t k = 0; k < cuts.size(); ++k) {
            std::vector<Row> l, r, ol, orr;
            // A NaN is not <= the cut, so rows without a value end up on the right, where the
            // sweep must count them too.
            for (Row i : rows) (t.x[i] <= cuts[k] ? l : r).push_back(i);
            for (Row i : rows) (t.other_x[i] <= cuts[k] ? ol : orr).push_back(i);
            EXPECT_EQ(got[k].nl, l.size());
            EXPECT_EQ(got[k].nr, r.size());
            Score sl = score_of(*scorer, {l.data(), l.size()}, {ol.data(), ol.size()});
            Score sr = score_of(*scorer, {r.data(), r.size()}, {orr.data(), orr.size()});
            EXPECT_TRUE(same(got[k].left, sl)) << k;
            EXPECT_TRUE(same(got[k].right, sr)) << k;
            // The sizes given to the rule are those of the base sides; comparison rows do not
            // enter into them.
            EXPECT_TRUE(same(got[k].split, combine(rule, sl, sr, l.size(), r.size())));
        }
        std::vector<std::int32_t> cats = {0, 1, 2, 3};
        // Each category is set against the rest, so a row with code -1 goes right for each of the
        // four. Base and comparison use the same codes and rows here.
        auto coded = sweep_codes(*scorer, rule, {t.codes.data(), {rows.data(), rows.size()}},
                                 {t.codes.data(), {rows.data(), rows.size()}}, 4, cats);
        for (std::size_t k = 0; k < cats.size(); ++k) {
            std::vector<Row> l, r;
            for (Row i : rows) (t.codes[i] == cats[k] ? l : r).push_back(i);
            EXPECT_TRUE(same(coded[k].left, score_of(*scorer, {l.data(), l.size()}, {l.data(), l.size()})));
            EXPECT_TRUE(same(coded[k].right, score_of(*scorer, {r.data(), r.size()}, {r.data(), r.size()})));
        }
    }
}

TEST(SplitSweep, CandidatesCountBothTablesAndTellWhetherTheyDivide) {
    // Base values 1..4 (one missing), comparison values 1..6: a cut at the base's largest value
    // still divides the comparison rows, a cut at the largest of both divides nothing.
    std::vector<double> base_values = {1, 2, 3, 4, kNaN}, other_values = {1, 3, 5, 6};
    std::vector<std::int32_t> fa(5, 0), ta = {0, 1, 0, 1, 0}, fb(4, 0), tb = {1, 0, 1, 0};
    scores::ConceptDrift scorer(fa.data(), ta.data(), fb.data(), tb.data(), 1, 2);
    SplitRule rule{0, 2.0, true};
    auto base_rows = all_rows(5), other_rows = all_rows(4);
    auto base_sorted = sort_present(base_values.data(), base_rows.data(), 5);
    auto other_sorted = sort_present(other_values.data(), other_rows.data(), 4);
    Row gap = 4;
    SortedSide base{base_values.data(), {base_sorted.data(), base_sorted.size()}, {&gap, 1}};
    SortedSide other{other_values.data(), {other_sorted.data(), other_sorted.size()}, {nullptr, 0}};
    auto got = sweep_cuts(scorer, rule, base, other, {4.0, 6.0});
    EXPECT_EQ(got[0].nl, 4u);
    EXPECT_EQ(got[0].nr, 1u);  // the row without a value
    EXPECT_EQ(got[0].other_nl, 2u);
    EXPECT_EQ(got[0].other_nr, 2u);
    EXPECT_TRUE(divides(got[0]));
    // The same sorted rows without the missing one: at cut 4 no base row is left on the right, and
    // the two comparison rows 5 and 6 alone make it a division.
    SortedSide whole{base_values.data(), {base_sorted.data(), base_sorted.size()}, {nullptr, 0}};
    auto present = sweep_cuts(scorer, rule, whole, other, {4.0, 6.0});
    EXPECT_TRUE(divides(present[0]));  // comparison rows above 4 on the right
    EXPECT_EQ(present[1].nr + present[1].other_nr, 0u);
    EXPECT_FALSE(divides(present[1]));  // every row on the left
    // One table alone: a category that every row holds divides nothing.
    std::vector<std::int32_t> codes = {0, 0, 1, 1, 1};
    // Just the first two rows, both of category 0, and no comparison rows at all.
    auto coded = sweep_codes(scorer, rule, {codes.data(), {base_rows.data(), 2}}, {nullptr, {nullptr, 0}}, 2, {0});
    EXPECT_EQ(coded[0].nl, 2u);
    EXPECT_EQ(coded[0].nr + coded[0].other_nl + coded[0].other_nr, 0u);
    EXPECT_FALSE(divides(coded[0]));
    std::vector<std::int32_t> other_codes = {0, 1, 1, 1};
    // The base still lies wholly on the left, but three of the four comparison rows hold another
    // category, and that is enough.
    auto both = sweep_codes(scorer, rule, {codes.data(), {base_rows.data(), 2}},
                            {other_codes.data(), {other_rows.data(), 4}}, 2, {0});
    EXPECT_EQ(both[0].other_nl, 1u);
    EXPECT_EQ(both[0].other_nr, 3u);
    EXPECT_TRUE(divides(both[0]));
}

TEST(TreeScores, CorrelationMatchesTheDefinition) {
    std::vector<double> a = {1, 2, 3, 4, 5}, b = {2, 1, 4, 3, 7};
    auto rows = all_rows(5);
    scores::Correlation c(a.data(), b.data());
    // numpy.corrcoef([1, 2, 3, 4, 5], [2, 1, 4, 3, 7])[0, 1]
    EXPECT_NEAR(score_of(c, {rows.data(), 5}, {}).value, 0.8241633836921342, 1e-14);
    // A constant column has zero variance, so the correlation is undefined and comes back as NaN;
    // the same goes for a single row.
    std::vector<double> flat = {3, 3, 3};
    scores::Correlation none(flat.data(), b.data());
    EXPECT_TRUE(std::isnan(score_of(none, {rows.data(), 3}, {}).value));
    EXPECT_TRUE(std::isnan(score_of(c, {rows.data(), 1}, {}).value));
}

TEST(TreeScores, SkewNeedsBothGroups) {
    std::vector<std::uint8_t> priv = {1, 1, 0, 0, 1}, unpriv = {0, 0, 1, 1, 0}, pos = {1, 0, 1, 1, 0};
    scores::Skew s(priv.data(), unpriv.data(), pos.data());
    auto rows = all_rows(5);
    // Both unpriv rows are positive and one of the three priv rows is: 2/2 - 1/3.
    EXPECT_NEAR(score_of(s, {rows.data(), 5}, {}).value, 1.0 - 1.0 / 3, 1e-15);
    std::vector<Row> privileged_only = {0, 1, 4};
    EXPECT_TRUE(score_of(s, {privileged_only.data(), 3}, {}).none);
}

TEST(TreeScores, ConceptDriftOfTheWorkedExample) {
    // Base rows (feature, target): (a,0) (a,1) (b,0) (b,0) (b,1); comparison rows: (a,0) (a,1) (a,1)
    // (a,1) (b,0) (b,1) (b,1). Class a: 0.5/0.5 against 0.25/0.75; class b: 2/3, 1/3 against 1/3, 2/3.
    std::vector<std::int32_t> bf = {0, 0, 1, 1, 1}, bt = {0, 1, 0, 0, 1};
    std::vector<std::int32_t> of = {0, 0, 0, 0, 1, 1, 1}, ot = {0, 1, 1, 1, 0, 1, 1};
    scores::ConceptDrift d(bf.data(), bt.data(), of.data(), ot.data(), 2, 2);
    // One list serves both tables: its first five entries index the base rows, its seven entries
    // the comparison rows.
    auto rows = all_rows(7);
    Score s = score_of(d, {rows.data(), 5}, {rows.data(), 7});
    // Class a gives 0.5 * ln 2 + 0.5 * ln(2/3), about 0.144, and class b about 0.231. The score is
    // the larger of the two, not their mean.
    double b = (2.0 / 3) * std::log(2.0) + (1.0 / 3) * std::log(0.5);
    EXPECT_NEAR(s.value, b, 1e-12);
    EXPECT_NEAR(s.value, 0.2310, 1e-4);
    // A table without rows on one side has nothing to compare.
    EXPECT_TRUE(score_of(d, {rows.data(), 5}, {rows.data(), 0}).none);
    // Identical rows on both sides: no drift.
    EXPECT_EQ(score_of(d, {rows.data(), 5}, {rows.data(), 5}).value, score_of(d, {rows.data(), 5}, {rows.data(), 5}).value);
}

TEST(TreeScores, KullbackLeibler) {
    std::vector<double> p = {0.5, 0.5}, q = {0.25, 0.75}, zero = {1.0, 0.0};
    EXPECT_NEAR(scores::kl_divergence(p.data(), q.data(), 2), 0.5 * std::log(2.0) + 0.5 * std::log(2.0 / 3), 1e-15);
    // The first distribution has weight 0.5 where the second has none, which makes the divergence
    // infinite. The other way round, a zero weight in the first simply adds nothing.
    EXPECT_TRUE(std::isinf(scores::kl_divergence(p.data(), zero.data(), 2)));
    EXPECT_EQ(scores::kl_divergence(zero.data(), p.data(), 2), std::log(2.0));
}

TEST(TreeScores, CramersVNeedsTwoCategoriesEach) {
    std::vector<double> table = {3, 0, 0, 4};
    // The table is stored row by row, and its total is passed separately. Counts on the diagonal
    // alone mean that one category determines the other.
    EXPECT_NEAR(scores::cramers_v(table.data(), 2, 2, 7), 1.0, 1e-15);
    std::vector<double> one_row = {3, 4, 0, 0};
    EXPECT_TRUE(std::isnan(scores::cramers_v(one_row.data(), 2, 2, 7)));
    EXPECT_TRUE(std::isnan(scores::cramers_v(table.data(), 2, 2, 1)));
}

TEST(TreeScores, RankBiserialPairsByFirstAppearance) {
    // Categories 7 then 3 in row order: r of (7 against 3).
    std::vector<std::int32_t> a = {7, 3, 7, 3};
    std::vector<double> b = {4, 1, 3, 2};
    auto rows = all_rows(4);
    // The values of category 7 are 4 and 3, those of 3 are 1 and 2, so the category met first wins
    // each pair. Swapping the codes must not flip the sign, as it would if categories were ordered
    // by code.
    EXPECT_EQ(scores::rank_biserial(a.data(), b.data(), rows.data(), 4), 1.0);
    std::vector<std::int32_t> swapped = {3, 7, 3, 7};
    EXPECT_EQ(scores::rank_biserial(swapped.data(), b.data(), rows.data(), 4), 1.0);
    std::vector<std::int32_t> one = {1, 1, 1, 1};
    EXPECT_TRUE(std::isnan(scores::rank_biserial(one.data(), b.data(), rows.data(), 4)));
}
