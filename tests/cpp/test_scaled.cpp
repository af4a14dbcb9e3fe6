// Kernels over values of every finite magnitude, checked against the same formulas in long double
// (whose range holds every square and sum of doubles) or against hand-worked values.
#include "core/scaled.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "core/correlation.hpp"
#include "core/cut.hpp"
#include "core/histogram.hpp"
#include "core/issue_tree.hpp"
#include "core/neighbors.hpp"
#include "core/pooled_stats.hpp"
#include "core/quantile_bins.hpp"
#include "core/segment_stats.hpp"
#include "core/split_sweep.hpp"

using namespace kirv::core;

namespace {

constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Normal values times `scale`, with every `tiny_every`-th one times 1e-300 instead (0: none).
std::vector<double> values(std::size_t n, double scale, unsigned seed, std::size_t tiny_every = 0) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double x = normal(rng);
        // With tiny_every = 7, elements 0, 7, 14... are near 1e-300 while the rest keep the large
        // or small scale. Testing tiny_every first also keeps 0 from reaching the modulo.
        v[i] = tiny_every && i % tiny_every == 0 ? x * 1e-300 : x * scale;
    }
    return v;
}

// Population standard deviation in long double.
double reference_std(const std::vector<double>& v) {
    long double sum = 0, sq = 0;
    for (double x : v) sum += x;
    // The mean has to be complete before the second pass takes deviations from it. The divisor is
    // n, not n - 1, to match population_std().
    const long double mean = sum / v.size();
    for (double x : v) sq += (x - mean) * (x - mean);
    return static_cast<double>(std::sqrt(sq / v.size()));
}

bool close(double got, double want, double rel = 1e-12) {
    // The tolerance is relative, so a wanted 0 must be met exactly. The equality lets two equal
    // infinities pass, whose difference is NaN; a NaN on either side fails both tests.
    return std::fabs(got - want) <= rel * std::fabs(want) || got == want;
}

// The magnitudes the drift scans met: squares overflow from about 1e154, ranges at 1.7e308,
// squares vanish below about 1e-162.
const double kScales[] = {1e150, 1e154, 1e200, 1e300, 1e-200};

}  // namespace

TEST(Scaled, ExponentOnlyForExtremeMagnitudes) {
    EXPECT_EQ(scaled::exponent_for(0.0), 0);
    EXPECT_EQ(scaled::exponent_for(1e100), 0);
    EXPECT_EQ(scaled::exponent_for(1e-100), 0);
    EXPECT_EQ(scaled::exponent_for(kInf), 0);
    EXPECT_EQ(scaled::exponent_for(kNaN), 0);
    // kMax is just under 2^1024, so dividing by 2^1024 leaves a value just under 1.
    EXPECT_EQ(scaled::exponent_for(kMax), 1024);      // brought into [0.5, 1)
    // The smallest subnormal, 2^-1074, is 0.5 * 2^-1073, hence -1073 and not -1074.
    EXPECT_EQ(scaled::exponent_for(0x1p-1074), -1073);
    // log2(1e200) is about 664.4, so 665 is the power of two that brings it into [0.5, 1).
    EXPECT_EQ(scaled::exponent_for(1e200), 665);
}

TEST(Scaled, PairwiseArithmeticAtTheEndsOfTheDoubles) {
    // NumPy's interpolation, unchanged where b - a is finite.
    EXPECT_EQ(scaled::lerp(1.0, 3.0, 0.25), 1.5);
    // From the middle on, the interpolation steps back from the upper end, 3 - 2 * 0.25 = 2.5. The
    // expected value is written in that form because the comparison is exact.
    EXPECT_EQ(scaled::lerp(1.0, 3.0, 0.75), 3.0 - 2.0 * 0.25);
    // Here b - a is 3.4e308, beyond the largest double, so a plain a + (b - a) * t would be
    // infinite even though every result lies between the two ends.
    EXPECT_EQ(scaled::lerp(-1.7e308, 1.7e308, 0.5), 0.0);
    EXPECT_EQ(scaled::lerp(-1.7e308, 1.7e308, 0.0), -1.7e308);
    EXPECT_EQ(scaled::lerp(-1.7e308, 1.7e308, 1.0), 1.7e308);
    EXPECT_DOUBLE_EQ(scaled::lerp(-kMax, kMax, 0.25), -kMax / 2);
    // This holds for a result no greater than kMax. Infinity fails because fmin returns kMax
    // instead, and NaN fails because it equals nothing.
    EXPECT_EQ(scaled::lerp(-kMax, kMax, 0.999999), std::fmin(scaled::lerp(-kMax, kMax, 0.999999), kMax));
    // The sum 3.3e308 overflows, so the expected value halves each operand before adding.
    EXPECT_EQ(scaled::midpoint(1.7e308, 1.6e308), 1.7e308 * 0.5 + 1.6e308 * 0.5);
    EXPECT_EQ(scaled::midpoint(kMax, kMax), kMax);
    EXPECT_EQ(scaled::midpoint(1.0, 2.0), 1.5);
    // The numerator 1.7e308 + 1e308 is not a finite double, but the quotient 2.7 is an ordinary
    // one.
    EXPECT_DOUBLE_EQ(scaled::difference_over(1.7e308, -1e308, 1e308), 2.7);
    EXPECT_EQ(scaled::between(-kMax, kMax, 0.5), 0.0);
    EXPECT_EQ(scaled::between(-kMax, kMax, 1.0), kMax);
    EXPECT_EQ(scaled::between(2.0, 4.0, 0.5), 3.0);
}

TEST(Scaled, MeanOfValuesWhoseSumOverflows) {
    // The first two values already sum past the largest double, yet the mean, 3.8e308 / 4 =
    // 9.5e307, is representable.
    std::vector<double> v = {1.7e308, 1.6e308, 1.5e308, -1e308};
    long double sum = 0;
    for (double x : v) sum += x;
    EXPECT_TRUE(close(scaled::mean(v.data(), v.size()), static_cast<double>(sum / 4)));
    std::vector<double> same = {kMax, kMax, kMax};
    EXPECT_EQ(scaled::mean(same.data(), 3), kMax);
    // A NaN input must still come out as NaN, even though the other values alone overflow the sum.
    std::vector<double> with_nan = {1.7e308, 1.7e308, kNaN};
    EXPECT_TRUE(std::isnan(scaled::mean(with_nan.data(), 3)));
    std::vector<double> plain = {1, 2, 4};
    EXPECT_EQ(scaled::mean(plain.data(), 3), 7.0 / 3);
}

TEST(PooledMoments, DeviationOfEveryMagnitude) {
    for (double scale : kScales)
        for (std::size_t tiny : {0, 7}) {
            // Different seeds keep the two samples from being copies of each other. The kernel
            // sees them as separate arrays, while the reference takes one concatenated array, so
            // the pooling itself is tested too.
            std::vector<double> a = values(3000, scale, 1, tiny), b = values(2000, scale, 2, tiny);
            std::vector<double> both(a);
            both.insert(both.end(), b.begin(), b.end());
            Moments m = pooled_moments(a.data(), a.size(), b.data(), b.size());
            EXPECT_TRUE(close(m.population_std(), reference_std(both), 1e-11)) << scale << " " << m.population_std();
        }
    // The whole range of the doubles, both ends reached.
    std::vector<double> ends = {-kMax, kMax, 0.0, 1e308, -5e307};
    // A null second sample of size 0 leaves the moments of the first one alone.
    Moments m = pooled_moments(ends.data(), ends.size(), nullptr, 0);
    EXPECT_TRUE(close(m.population_std(), reference_std(ends)));
    EXPECT_TRUE(std::isfinite(m.mean));
}

TEST(ScottEdges, EveryFiniteRangeWithSpreadGetsItsEdges) {
    // Scott's rule in long double: no step of it overflows or vanishes there.
    auto reference = [](long double lo, long double hi, long double sd, long double rows) {
        // The bin count stays fractional here; only the number of edges is rounded up. For the
        // range 1..8 with deviation 2.165 and 8 rows, the width is 3.49 * 2.165 / 2 = 3.78, giving
        // 1.85 bins and ceil(2.85) = 3 edges.
        long double bins = (hi - lo) / (3.49L * sd / std::pow(rows, 1.0L / 3));
        std::size_t n = static_cast<std::size_t>(std::ceil(bins + 1));
        std::vector<double> out(n);
        // bins and 100 cancel mathematically, leaving the equally spaced fraction k / (n - 1).
        // With 3 edges over 1..8, the middle one is 1 + 7 / 2 = 4.5.
        for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<double>(lo + (hi - lo) * (k / bins * 100) / ((n - 1) / bins * 100));
        out[n - 1] = static_cast<double>(hi);
        return out;
    };
    struct Case {
        // The first two ranges overflow as hi - lo, the next three have deviations whose squares
        // overflow or vanish, and the last lies wholly among the subnormals.
        double lo, hi, sd, rows;
    } cases[] = {{-1.7e308, 1.7e308, 1.2e308, 500}, {-kMax, kMax, kMax, 2}, {1e300, 6e300, 1e300, 1000},
                 {-3e154, 4e154, 1e154, 400}, {-3e-200, 2e-200, 1e-200, 300}, {0, 3e-320, 1e-320, 50}};
    for (const Case& c : cases) {
        std::vector<double> got = scott_edges(c.lo, c.hi, c.sd, c.rows);
        std::vector<double> want = reference(c.lo, c.hi, c.sd, c.rows);
        ASSERT_EQ(got.size(), want.size()) << c.lo;
        EXPECT_EQ(got.front(), c.lo);
        EXPECT_EQ(got.back(), c.hi);
        for (std::size_t k = 0; k < got.size(); ++k) {
            EXPECT_TRUE(std::isfinite(got[k]));
            if (k) EXPECT_LE(got[k - 1], got[k]);
            // Within rounding of the range (subnormal edges keep only what their few digits hold).
            const double tolerance = static_cast<double>(1e-12L * (static_cast<long double>(c.hi) - c.lo));
            // For the subnormal case the relative tolerance itself rounds to 0, so the floor of
            // 1e-323 allows two steps of the smallest double.
            EXPECT_NEAR(got[k], want[k], std::max(tolerance, 1e-323)) << c.lo << " edge " << k;
        }
    }
    // The plain digits where nothing overflows: the formula as written.
    std::vector<double> plain = scott_edges(1.0, 8.0, 2.165063509461097, 8);
    ASSERT_EQ(plain.size(), 3u);
    EXPECT_EQ(plain[1], 4.5);
    // No range and no deviation would make the bin count 0 / 0, so the answer is an empty list of
    // edges.
    EXPECT_TRUE(scott_edges(1.0, 1.0, 0.0, 8).empty());
}

TEST(Quantiles, InterpolateBetweenTheEndsOfTheDoubles) {
    std::vector<double> v = {-1.7e308, -1.7e308, 1.7e308, 1.7e308};
    // NumPy's median of these is the mean of the middle two: 0, not an overflow.
    std::vector<double> p = nan_percentiles(v.data(), v.size(), {0, 50, 100});
    EXPECT_EQ(p, (std::vector<double>{-1.7e308, 0.0, 1.7e308}));
    // The two arrays are pooled: the halves of v passed apart give the same median as v whole.
    std::vector<double> q = nan_quantiles(v.data(), 2, v.data() + 2, 2, {0.5});
    EXPECT_EQ(q[0], 0.0);
    // A third of the way from the lowest to the highest.
    std::vector<double> two = {1.7e308, -1.7e308};
    // The values are passed highest first, so they must be ordered before interpolating: -1.7e308
    // + 3.4e308 / 3 = -1.7e308 / 3.
    EXPECT_DOUBLE_EQ(nan_quantiles(two.data(), 1, two.data() + 1, 1, {1.0 / 3})[0], -1.7e308 / 3);
    bins::Values view{reinterpret_cast<const char*>(v.data()), v.size(), sizeof(double)};
    EXPECT_EQ(bins::linear_quantiles(view, {0.5}), std::vector<double>{0.0});

    // The quantile cuts and medians of the trees.
    std::vector<issue_tree::Row> rows(v.size());
    std::iota(rows.begin(), rows.end(), 0);
    issue_tree::SortedRows sorted;
    issue_tree::node_sorted_rows(v.data(), {}, nullptr, nullptr, rows.data(), rows.size(), sorted);
    issue_tree::Numeric col{v.data()};
    EXPECT_EQ(issue_tree::median(col, sorted), 0.0);
    EXPECT_EQ(issue_tree::quantile(col, sorted, 0.5), 0.0);
    std::vector<double> high = {1.7e308, 1.6e308};
    issue_tree::SortedRows sorted_high;
    issue_tree::node_sorted_rows(high.data(), {}, nullptr, nullptr, rows.data(), 2, sorted_high);
    EXPECT_EQ(issue_tree::median(issue_tree::Numeric{high.data()}, sorted_high), 1.7e308 * 0.5 + 1.6e308 * 0.5);

    // These functions read values through a list of row numbers in ascending order of value. v is
    // already sorted, so the identity order serves.
    std::vector<split_sweep::Row> order = {0, 1, 2, 3};
    EXPECT_EQ(split_sweep::sorted_quantile(v.data(), order.data(), 4, 0.5), 0.0);
    EXPECT_EQ(split_sweep::numpy_median(v.data(), order.data(), 4), 0.0);
    // Rows 2 and 3 both hold 1.7e308: their sum overflows, but their mean and median are that same
    // value.
    std::vector<split_sweep::Row> top = {2, 3};
    EXPECT_EQ(split_sweep::numpy_mean(v.data(), top.data(), 2), 1.7e308);
    EXPECT_EQ(split_sweep::numpy_median(v.data(), top.data(), 2), 1.7e308);
}

TEST(CutEdges, RangeWiderThanTheLargestDoubleIsCutInHalves) {
    std::vector<double> e = cut::edges(-1.7e308, 1.7e308, 15);
    ASSERT_EQ(e.size(), 16u);
    for (std::size_t k = 1; k < e.size(); ++k) {
        EXPECT_GT(e[k], e[k - 1]);
        const long double want = -1.7e308L + 3.4e308L * k / 15;
        EXPECT_TRUE(close(e[k], static_cast<double>(want)) || std::fabs(e[k]) < 1e293) << k;
    }
    EXPECT_EQ(e.back(), 1.7e308);
    // The range is 3.4e308, and 0.1% of it is 3.4e305, so the lowest edge moves from -1.7e308 to
    // -1.7034e308.
    EXPECT_DOUBLE_EQ(e[0], -1.7034e308);
    // The lowest edge, moved down by 0.1% of the range, stops at the lowest double.
    EXPECT_EQ(cut::edges(-kMax, kMax, 4)[0], -kMax);
    EXPECT_EQ(cut::edges(kMax, kMax, 4).back(), kMax);
    // Labels of edges that large are the edges themselves, not an overflow of their rounding.
    std::vector<double> shown = cut::label_breaks(e);
    for (std::size_t k = 1; k < e.size(); ++k) EXPECT_EQ(shown[k], e[k]);
    EXPECT_EQ(cut::left_label(1.7e308), "1.7e+308");
    EXPECT_EQ(cut::left_label(0.123), "0.12");
    std::vector<double> data = {-1.7e308, 1.7e308, 0.0, 1e308};
    // Each bin is about 2.267e307 wide. Zero falls between edges 7 and 8 (about -1.13e307 and
    // 1.13e307), 1e308 between edges 11 and 12 (about 7.93e307 and 1.02e308), and the two extremes
    // land in the first and last bins.
    EXPECT_EQ(cut::counts(data.data(), data.size(), e), (std::vector<std::int64_t>{1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 1}));
}

TEST(HistogramCounts, EdgesAFewSubnormalStepsApart) {
    // Equally spaced edges whose spacing has no finite inverse: counted by comparing with the edges.
    const double d = std::numeric_limits<double>::denorm_min();
    std::vector<double> edges = {0.0, d, 2 * d}, v = {0.0, d, 2 * d, 2 * d, 3 * d};
    std::vector<std::int64_t> counts(2, 0);
    histogram_counts(v.data(), v.size(), edges.data(), edges.size(), counts.data());
    // The first bin is [0, d) and holds only 0. The last bin is closed, [d, 2d], so it takes d and
    // both 2d values, while 3d lies outside.
    EXPECT_EQ(counts, (std::vector<std::int64_t>{1, 3}));
    std::vector<double> many(5000, d);
    many[0] = 0.0;
    std::vector<double> p = nan_percentiles(many.data(), many.size(), {0, 50, 100});
    EXPECT_EQ(p, (std::vector<double>{0.0, d, d}));
}

TEST(Correlation, PearsonOfEveryMagnitude) {
    for (double scale : kScales) {
        std::vector<double> x = values(5000, scale, 3), y = values(5000, scale, 4);
        // Mixing in half of x gives a correlation near 0.7, and halving both terms before adding
        // keeps the sum from growing past its inputs.
        for (std::size_t i = 0; i < x.size(); ++i) y[i] = y[i] / 2 + x[i] / 2;
        long double mx = 0, my = 0;
        for (std::size_t i = 0; i < x.size(); ++i) mx += x[i], my += y[i];
        mx /= x.size();
        my /= y.size();
        long double xx = 0, yy = 0, xy = 0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            xx += (x[i] - mx) * (x[i] - mx);
            yy += (y[i] - my) * (y[i] - my);
            xy += (x[i] - mx) * (y[i] - my);
        }
        const double want = static_cast<double>(xy / std::sqrt(xx) / std::sqrt(yy));
        columns::View vx{reinterpret_cast<const char*>(x.data()), sizeof(double), columns::Type::F64, x.size()};
        columns::View vy{reinterpret_cast<const char*>(y.data()), sizeof(double), columns::Type::F64, y.size()};
        EXPECT_TRUE(close(correlation::pearson(vx, vy), want, 1e-12)) << scale;

        // The bias trees' running sums over the same values.
        std::vector<issue_tree::Row> rows(x.size());
        std::iota(rows.begin(), rows.end(), 0);
        issue_tree::Operands op;
        op.a_values = x.data();
        op.b_values = y.data();
        issue_tree::Scratch scratch;
        // The same pairs go through a second implementation, with a tolerance ten times looser
        // than the one for pearson.
        EXPECT_TRUE(close(issue_tree::measure_rows(op, rows.data(), rows.size(), scratch), want, 1e-11)) << scale;
    }
    // A column without spread correlates with nothing, whatever its magnitude.
    std::vector<double> flat(100, 0x1p1000), other = values(100, 1.0, 5);
    columns::View vf{reinterpret_cast<const char*>(flat.data()), sizeof(double), columns::Type::F64, flat.size()};
    columns::View vo{reinterpret_cast<const char*>(other.data()), sizeof(double), columns::Type::F64, other.size()};
    EXPECT_TRUE(std::isnan(correlation::pearson(vf, vo)));
}

TEST(Standardise, ColumnsOfEveryMagnitude) {
    for (double scale : kScales) {
        std::vector<double> column = values(300, scale, 6);
        std::vector<std::uint32_t> rows(column.size());
        std::iota(rows.begin(), rows.end(), 0);
        std::vector<double> out(column.size());
        // The 1 is the number of columns, and rows selects every row in order, so out[i]
        // corresponds to column[i].
        neighbors::standardise(column.data(), column.size(), 1, rows.data(), rows.size(), out.data());
        long double mean = 0;
        for (double x : column) mean += x;
        mean /= column.size();
        const double sd = reference_std(column);
        // The tolerance is wider here because a value close to the mean loses leading digits in
        // the subtraction, which raises its relative error.
        for (std::size_t i = 0; i < column.size(); ++i)
            EXPECT_TRUE(close(out[i], static_cast<double>((column[i] - mean) / sd), 1e-9)) << scale << " row " << i;
    }
}

TEST(ProfileIndex, StatisticsWhoseDifferenceOverflows) {
    segment_stats::ProfileIndex index = segment_stats::profile_index(1.7e308, -1e308);
    ASSERT_TRUE(index.defined);
    // The difference is divided by the magnitude of the second statistic, so a negative base does
    // not flip the sign.
    EXPECT_EQ(index.value, 370);  // 100 * (1 + 2.7e308 / 1e308)
    index = segment_stats::profile_index(-1.7e308, 1.7e308);
    ASSERT_TRUE(index.defined);
    // The difference -3.4e308 over 1.7e308 is -2, and 100 * (1 - 2) = -100.
    EXPECT_EQ(index.value, -100);
    EXPECT_EQ(segment_stats::profile_index(3.0, 2.0).value, 150);
}

TEST(Normalise, KeepsNonFiniteValuesAndRatios) {
    std::vector<double> v = {1e300, -2e300, kNaN, kInf, 5e299};
    // The exponent comes from the largest finite magnitude, 2e300, which lies between 2^997 and
    // 2^998; the infinity does not take part. The array is rescaled in place.
    EXPECT_EQ(scaled::normalise(v.data(), v.size()), 998);
    EXPECT_DOUBLE_EQ(v[1] / v[0], -2.0);
    EXPECT_TRUE(std::isnan(v[2]));
    EXPECT_EQ(v[3], kInf);
    std::vector<double> plain = {1.0, 2.0};
    // Ordinary magnitudes return exponent 0 and the values stay as they were.
    EXPECT_EQ(scaled::normalise(plain.data(), 2), 0);
    EXPECT_EQ(plain, (std::vector<double>{1.0, 2.0}));
}
