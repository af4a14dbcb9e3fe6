#include "core/rca_scores.hpp"
#include "core/split_sweep.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

using namespace kirv::core::rca_scores;
namespace sweep = kirv::core::split_sweep;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<Row> all_rows(std::size_t n) {
    std::vector<Row> r(n);
    std::iota(r.begin(), r.end(), 0);
    return r;
}

bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

}  // namespace

// Values NumPy gives for round(numpy.float64(x), 2): half to even after scaling, unlike the
// interpreter's own round of a float (0.005 -> 0.01).
TEST(RcaScores, RoundsAsNumPy) {
    const std::pair<double, double> cases[] = {{0.125, 0.12}, {0.135, 0.14}, {0.285, 0.28}, {0.5, 0.5},
                                               {2.0 / 3.0, 0.67}, {0.005, 0.0}, {0.015, 0.02}, {0.845, 0.84}};
    for (auto [x, expected] : cases) EXPECT_EQ(numpy_round2(x), expected) << x;
    EXPECT_TRUE(std::isnan(numpy_round2(kNaN)));
}

// The records of a side sum the rows' contributions; the score is the rate, or the gap between the
// privileged and the unprivileged group's rates (a row may be in both groups or neither).
TEST(RcaScores, RateScorerCountsAndGroupGaps) {
    std::mt19937 gen(5);
    std::bernoulli_distribution coin(0.5);
    const std::size_t n = 500;
    std::vector<std::uint8_t> num(n), den(n), priv(n), unpriv(n);
    for (std::size_t i = 0; i < n; ++i) {
        den[i] = coin(gen);
        num[i] = den[i] && coin(gen);
        priv[i] = coin(gen);
        unpriv[i] = !priv[i] || coin(gen);
    }
    std::vector<Row> rows = all_rows(n);
    for (Rate rate : {Rate::Accuracy, Rate::TruePos}) {
        RateScorer plain(rate, num.data(), den.data());
        RateScorer gap(rate, num.data(), den.data(), priv.data(), unpriv.data());
        double a = 0, b = 0, pa = 0, pb = 0, ua = 0, ub = 0;
        for (std::size_t i = 0; i < n; ++i) {
            a += num[i], b += den[i];
            if (priv[i]) pa += num[i], pb += den[i];
            if (unpriv[i]) ua += num[i], ub += den[i];
        }
        auto whole = sweep::score_of(plain, {rows.data(), n}, {nullptr, 0});
        EXPECT_TRUE(same(whole.value, rate_value(rate, a, b)));
        auto diff = sweep::score_of(gap, {rows.data(), n}, {nullptr, 0});
        EXPECT_TRUE(same(diff.value, rate_value(rate, pa, pb) - rate_value(rate, ua, ub)));
    }
    EXPECT_TRUE(std::isnan(rate_value(Rate::TrueNeg, 0, 0)));
    EXPECT_EQ(rate_value(Rate::Accuracy, 2, 3), 0.67);
    EXPECT_EQ(rate_value(Rate::Positive, 2, 3), 2.0 / 3.0);
}

// The reference values are SciPy's and NumPy's.
TEST(RcaScores, MeasuresOfShares) {
    const double e[] = {0.2, 0.3, 0.5}, a[] = {0.1, 0.6, 0.3};
    EXPECT_NEAR(psi(e, a, 3), 0.37942399697717627, 1e-15);
    EXPECT_EQ(jensen_shannon(e, a, 3), 0.215901330055803);
    const double p[] = {0.2, 0.0, 0.8}, q[] = {0.0, 0.6, 0.4};
    EXPECT_EQ(jensen_shannon(p, q, 3), 0.5578876944180231);
    // One distribution over totals of 4 and 5 rows (a fifth row without a value): equal after
    // normalising but for the last digit, where SciPy's square root of a sum a hair below 0 is NaN.
    const double four[] = {0.25, 0.75}, five[] = {0.2, 0.6};
    EXPECT_EQ(jensen_shannon(four, five, 2), 0.0);
    // A share of 0 counts as 0.0001 in the stability index.
    const double z[] = {0.0, 1.0}, o[] = {1.0, 0.0};
    EXPECT_NEAR(psi(z, o, 2), 2 * (1 - 0.0001) * std::log(1 / 0.0001), 1e-12);
}

// numpy.histogram([0, 1, 1, 2, 3, 3, nan, -1, 4], [0, 1, 1, 3]) counts [1, 0, 5]; the missing value
// is told apart from the values outside the edges.
TEST(RcaScores, BinCodesFollowNumPyHistogram) {
    const double values[] = {0, 1, 1, 2, 3, 3, kNaN, -1, 4};
    const double edges[] = {0, 1, 1, 3};
    std::vector<std::int32_t> codes = bin_codes(values, 9, edges, 4);
    EXPECT_EQ(codes, (std::vector<std::int32_t>{0, 2, 2, 2, 2, 2, kMissingBin, kOutsideBin, kOutsideBin}));
}

// Every cut of a sweep scores its two sides exactly as the two samples' shares scored alone.
TEST(RcaScores, BinnedDriftSweepEqualsSidesScoredAlone) {
    std::mt19937 gen(9);
    std::uniform_real_distribution<double> u(0, 1);
    const std::size_t nb = 400, no = 300, bins = 6;
    std::vector<double> split_b(nb), split_o(no);
    std::vector<std::int32_t> code_b(nb), code_o(no);
    for (std::size_t i = 0; i < nb; ++i) {
        split_b[i] = u(gen) < 0.05 ? kNaN : std::round(u(gen) * 30);
        const double pick = u(gen);
        code_b[i] = pick < 0.03 ? kMissingBin : pick < 0.06 ? kOutsideBin : static_cast<std::int32_t>(u(gen) * bins);
    }
    for (std::size_t i = 0; i < no; ++i) {
        split_o[i] = std::round(u(gen) * 30);
        code_o[i] = static_cast<std::int32_t>(std::pow(u(gen), 2) * bins);
    }
    std::vector<Row> rb = all_rows(nb), ro = all_rows(no);
    std::vector<Row> sb = sweep::sort_present(split_b.data(), rb.data(), nb), so = sweep::sort_present(split_o.data(), ro.data(), no);
    std::vector<Row> miss_b;
    for (Row r : rb)
        if (std::isnan(split_b[r])) miss_b.push_back(r);
    std::vector<double> cuts = {3, 10, 17, 25};
    for (Drift m : {Drift::Psi, Drift::JensenShannon}) {
        for (bool only_present : {false, true}) {
            BinnedDrift scorer(m, code_b.data(), code_o.data(), bins, only_present);
            sweep::SplitRule rule{2, 2.0, true};
            auto found = sweep::sweep_cuts(scorer, rule, {split_b.data(), {sb.data(), sb.size()}, {miss_b.data(), miss_b.size()}},
                                           {split_o.data(), {so.data(), so.size()}, {nullptr, 0}}, cuts);
            for (std::size_t k = 0; k < cuts.size(); ++k) {
                // The sides by hand: shares of the values of each sample's rows on the side, missing
                // values left out, values outside the edges counted in no bin.
                std::vector<double> e(bins, 0), a(bins, 0);
                double lb = 0, lo = 0, values_b = 0;
                for (std::size_t i = 0; i < nb; ++i)
                    if (split_b[i] <= cuts[k]) {
                        lb += 1;
                        values_b += code_b[i] != kMissingBin;
                        if (code_b[i] >= 0) e[code_b[i]] += 1;
                    }
                for (std::size_t i = 0; i < no; ++i)
                    if (split_o[i] <= cuts[k]) {
                        lo += 1;
                        a[code_o[i]] += 1;
                    }
                std::vector<double> es, as;
                for (std::size_t b = 0; b < bins; ++b) {
                    if (only_present && e[b] == 0 && a[b] == 0) continue;
                    es.push_back(e[b] / values_b);
                    as.push_back(a[b] / lo);
                }
                double expected = m == Drift::Psi ? psi(es.data(), as.data(), es.size())
                                                  : jensen_shannon(es.data(), as.data(), es.size());
                EXPECT_EQ(found[k].nl, static_cast<std::size_t>(lb));
                EXPECT_TRUE(same(found[k].left.value, expected)) << k;
            }
        }
    }
    // A side without comparison rows has no drift to measure.
    BinnedDrift scorer(Drift::Psi, code_b.data(), code_o.data(), bins, false);
    EXPECT_TRUE(std::isnan(sweep::score_of(scorer, {rb.data(), nb}, {nullptr, 0}).value));
}

TEST(RcaScores, DriftCodesGiveInfinitiesTheirOwnBins) {
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> edges{0.0, 1.0, 2.0};
    // -inf in the base, +inf in the comparison: a bin before the edges' bins and one after, in both.
    std::vector<double> base{-inf, 0.5, kNaN, 1.5, 9.0}, other{2.0, inf, 0.0};
    DriftCodes c = drift_codes(base.data(), base.size(), other.data(), other.size(), edges.data(), edges.size());
    EXPECT_EQ(c.bins, 4u);
    EXPECT_EQ(c.base, (std::vector<std::int32_t>{0, 1, kMissingBin, 2, kOutsideBin}));
    EXPECT_EQ(c.other, (std::vector<std::int32_t>{2, 3, 1}));
    // Without infinities the edges' bins alone; an outer edge at an infinity holds it itself.
    std::vector<double> finite{0.5, 1.5};
    c = drift_codes(finite.data(), finite.size(), finite.data(), finite.size(), edges.data(), edges.size());
    EXPECT_EQ(c.bins, 2u);
    EXPECT_EQ(c.base, (std::vector<std::int32_t>{0, 1}));
    std::vector<double> open{-inf, 0.0, inf};
    c = drift_codes(base.data(), base.size(), other.data(), other.size(), open.data(), open.size());
    EXPECT_EQ(c.bins, 2u);
    EXPECT_EQ(c.base[0], 0);
    EXPECT_EQ(c.other[1], 1);
}

TEST(RcaScores, AppearanceOrderRenumbersCategoriesAsTheyFirstAppear) {
    std::vector<std::int32_t> base{2, kMissingBin, 2, 0}, other{3, 0, 1};
    appearance_order(base, other, 4);
    EXPECT_EQ(base, (std::vector<std::int32_t>{0, kMissingBin, 0, 1}));
    EXPECT_EQ(other, (std::vector<std::int32_t>{2, 1, 3}));
}

namespace {

// A scorer of counts that does not say so: its sweeps add every side's rows.
class Unsaid : public sweep::Scorer {
public:
    explicit Unsaid(const sweep::Scorer& inner) : inner_(inner) {}
    std::size_t width() const override { return inner_.width(); }
    void add(double* record, const Row* rows, std::size_t n) const override { inner_.add(record, rows, n); }
    void add_other(double* record, const Row* rows, std::size_t n) const override { inner_.add_other(record, rows, n); }
    Score score(const double* record) const override { return inner_.score(record); }

private:
    const sweep::Scorer& inner_;
};

}  // namespace

// A side of a scorer of counts is the node's record less the other side's: the same scores as
// adding the side's own rows.
TEST(RcaScores, CountsSweepEqualsAddingEverySide) {
    std::mt19937 gen(13);
    std::uniform_real_distribution<double> u(0, 1);
    const std::size_t n = 700;
    std::vector<double> x(n);
    std::vector<std::uint8_t> num(n), den(n), priv(n), unpriv(n);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = u(gen) < 0.1 ? kNaN : std::round(u(gen) * 50);
        den[i] = u(gen) < 0.7;
        num[i] = den[i] && u(gen) < 0.6;
        priv[i] = u(gen) < 0.5;
        unpriv[i] = !priv[i];
    }
    std::vector<Row> rows = all_rows(n), sorted = sweep::sort_present(x.data(), rows.data(), n), missing;
    for (Row r : rows)
        if (std::isnan(x[r])) missing.push_back(r);
    RateScorer scorer(Rate::Accuracy, num.data(), den.data(), priv.data(), unpriv.data());
    Unsaid plain(scorer);
    sweep::SplitRule rule{2, 30.0, true};
    std::vector<double> cuts = {2, 9, 25, 40, 49};
    sweep::SortedSide side{x.data(), {sorted.data(), sorted.size()}, {missing.data(), missing.size()}};
    auto fast = sweep::sweep_cuts(scorer, rule, side, {}, cuts), slow = sweep::sweep_cuts(plain, rule, side, {}, cuts);
    for (std::size_t k = 0; k < cuts.size(); ++k) {
        EXPECT_TRUE(same(fast[k].left.value, slow[k].left.value));
        EXPECT_TRUE(same(fast[k].right.value, slow[k].right.value));
        EXPECT_EQ(fast[k].nr, slow[k].nr);
    }
    // Partitions by a known count keep the order of each part.
    std::vector<std::uint8_t> flag(n);
    for (std::size_t i = 0; i < n; ++i) flag[i] = i % 3 == 0;
    std::vector<Row> l1, r1, l2, r2;
    sweep::partition(sorted.data(), sorted.size(), flag.data(), l1, r1);
    sweep::partition(sorted.data(), sorted.size(), flag.data(), l1.size(), r1.size(), l2, r2);
    EXPECT_EQ(l1, l2);
    EXPECT_EQ(r1, r2);
}
