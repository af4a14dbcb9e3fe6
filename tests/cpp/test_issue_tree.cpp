/*
 * Tests the steps that split a node of a table: ordering its rows, choosing cut values, grouping
 * by category code and scoring the parts. A node is a list of row indices into full-length
 * columns, so columns are never copied per node. The main scoring tests are comparisons: a random
 * table goes through a routine that scores all cuts or groups at once, then each part is listed by
 * hand and scored alone with score_rows, and both must agree. Quantiles, rounding, skew and
 * correlation are checked against fixed numbers.
 */
#include "core/issue_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

using namespace kirv::core::issue_tree;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Passing an empty table order and null pointers makes node_sorted_rows order the rows from the
// values themselves; here the node is the whole column.
SortedRows sorted_of(const std::vector<double>& v) {
    std::vector<Row> rows(v.size());
    std::iota(rows.begin(), rows.end(), 0);
    SortedRows s;
    node_sorted_rows(v.data(), {}, nullptr, nullptr, rows.data(), rows.size(), s);
    return s;
}

// Undefined scores are NaN, which never equals itself, so two NaNs are matched explicitly. A NaN
// on one side only fails, as the comparison with the tolerance is then false.
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || std::fabs(a - b) <= 1e-12; }

// A random table: a split column with ties and missing values, group flags and the operands.
struct Table {
    std::vector<double> split, a, b;
    std::vector<std::int64_t> a_codes, b_codes;
    std::vector<std::uint8_t> flags;
    std::vector<Row> rows;  // a node: every other row or so
};

Table random_table(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> small(0, 9), cat(0, 3), bit(0, 1);
    std::normal_distribution<double> normal;
    Table t;
    for (std::size_t i = 0; i < n; ++i) {
        // Two separate draws: the first makes about one row in ten missing, the second picks a
        // whole number from 0 to 9, which guarantees many ties in a large table.
        t.split.push_back(small(gen) == 0 ? kNaN : small(gen));
        t.a.push_back(normal(gen));
        t.b.push_back(bit(gen) + 0.5 * normal(gen));
        t.a_codes.push_back(small(gen) == 0 ? -1 : cat(gen));
        t.b_codes.push_back(bit(gen));
        // A row belongs to exactly one of the two groups, and its outcome is drawn independently
        // of that.
        t.flags.push_back(static_cast<std::uint8_t>((bit(gen) ? kPrivileged : kUnprivileged) | (bit(gen) ? kPositive : 0)));
        // Roughly seven rows in ten join the node, in ascending order, so mixing up a row index
        // with a position in the node gives wrong scores.
        if (small(gen) < 7) t.rows.push_back(static_cast<Row>(i));
    }
    return t;
}

// Seven configurations: skew once, then two modes times three measures. They point into the
// vectors of t, so the table must outlive them and must not grow.
std::vector<Scoring> scorings(const Table& t) {
    std::vector<Scoring> out;
    Scoring skew;
    skew.mode = Mode::Skew;
    skew.flags = t.flags.data();
    out.push_back(skew);
    for (Mode mode : {Mode::Proxy, Mode::Correlation}) {
        for (Measure measure : {Measure::Pearson, Measure::Cramer, Measure::RankBiserial}) {
            Scoring sc;
            sc.mode = mode;
            sc.flags = t.flags.data();
            sc.op.measure = measure;
            sc.op.a_values = t.a.data();
            sc.op.b_values = t.b.data();
            sc.op.a_codes = t.a_codes.data();
            sc.op.a_count = 4;
            sc.op.b_codes = t.b_codes.data();
            sc.op.b_count = 2;
            out.push_back(sc);
        }
    }
    return out;
}

}  // namespace

TEST(IssueTree, SortRowsPutsMissingLastAndKeepsTiesInRowOrder) {
    for (std::size_t n : {7u, 5000u}) {
        std::mt19937 gen(3);
        std::uniform_int_distribution<int> d(-3, 3);
        std::vector<double> v(n);
        // Each call to d draws anew. The last one can be 0 as well, which yields +0.0, so the
        // column mixes both signed zeros with ties and NaN.
        for (auto& x : v) x = d(gen) == 3 ? kNaN : (d(gen) == 0 ? -0.0 : d(gen) * 0.5);
        std::vector<Row> got = sort_rows(v.data(), n);
        std::vector<Row> want(n);
        std::iota(want.begin(), want.end(), 0);
        // The reference order: numbers ascending, -0.0 ahead of 0.0, NaN at the end. Two NaNs
        // compare as equivalent, so the stable sort leaves them in row order.
        std::stable_sort(want.begin(), want.end(), [&](Row a, Row b) {
            if (std::isnan(v[a]) || std::isnan(v[b])) return !std::isnan(v[a]) && std::isnan(v[b]);
            if (v[a] == v[b]) return std::signbit(v[a]) && !std::signbit(v[b]);
            return v[a] < v[b];
        });
        EXPECT_EQ(got, want) << n;
    }
}

TEST(IssueTree, NodeRowsFilteredFromTheTableOrderEqualSortedOnes) {
    std::vector<double> v = {3, kNaN, 1, 2, 2, 0, 5, 1};
    std::vector<Row> order = sort_rows(v.data(), v.size());
    std::vector<double> ordered;
    for (Row r : order) ordered.push_back(v[r]);
    std::vector<Row> rows = {1, 2, 3, 4, 6};
    auto member = membership(rows.data(), rows.size(), v.size());
    SortedRows filtered, sorted;
    // Walks the order of the whole table, 5 2 7 3 4 0 6 1, and keeps the node's members, giving 2
    // 3 4 6 1 without sorting again. The next call sorts the node directly and has to agree,
    // including the tied rows 3 and 4.
    node_sorted_rows(v.data(), order, ordered.data(), member.data(), rows.data(), rows.size(), filtered);
    node_sorted_rows(v.data(), {}, nullptr, nullptr, rows.data(), rows.size(), sorted);
    EXPECT_EQ(filtered.rows, (std::vector<Row>{2, 3, 4, 6, 1}));
    EXPECT_EQ(filtered.rows, sorted.rows);
}

TEST(IssueTree, QuantileLevels) {
    EXPECT_EQ(quantile_levels(0.5), (std::vector<double>{0.5}));
    // The expectations fit multiples of the step up to one minus the step: 0.9 exceeds 0.7 and is
    // left out, and a step of 0.6 exceeds 0.4 and yields no level.
    EXPECT_EQ(quantile_levels(0.3), (std::vector<double>{0.3, 0.6}));
    EXPECT_EQ(quantile_levels(0.25).size(), 3u);
    EXPECT_EQ(quantile_levels(0.01).size(), 99u);
    EXPECT_TRUE(quantile_levels(0.6).empty());
}

TEST(IssueTree, QuantilesAsTheArrayLibraryComputesThem) {
    std::vector<double> v = {10, 0, 1};
    Numeric col{v.data(), nullptr, NumKind::F64};
    SortedRows s = sorted_of(v);
    EXPECT_EQ(quantile(col, s, 0.3), 0.6);  // numpy.quantile([0, 1, 10], 0.3)
    // Position 0.8 * 2 = 1.6 lies between 1 and 10: 1 + 0.6 * 9 = 6.4.
    EXPECT_DOUBLE_EQ(quantile(col, s, 0.8), 6.4);
    EXPECT_EQ(quantile(col, s, 1.0), 10.0);

    // float32 values: their difference is rounded to float32 (numpy gives 0.2400000065565109).
    std::vector<double> f = {0.10000000149011612, 0.699999988079071, 0.30000001192092896};
    // The values are stored as doubles, so the kind is what tells quantile to round as single
    // precision would.
    Numeric f32{f.data(), nullptr, NumKind::F32};
    EXPECT_EQ(quantile(f32, sorted_of(f), 0.35), 0.2400000065565109);
    std::vector<double> two = {0.10000000149011612, 0.20000000298023224};
    EXPECT_EQ(median(f32, sorted_of(two)), 0.15000000596046448);

    // Integers interpolate from their exact difference, where the array library's int8 wraps.
    std::vector<double> wide = {-100, 100};
    std::vector<std::int64_t> ints = {-100, 100};
    Numeric i8{wide.data(), ints.data(), NumKind::Int};
    EXPECT_EQ(quantile(i8, sorted_of(wide), 0.5), 0.0);
    std::vector<double> big = {-4.611686018427388e18, 4.611686018427388e18};
    // The difference of these two is 2**63, one more than a signed 64-bit integer can hold, yet
    // the midpoint must come out as 0.
    std::vector<std::int64_t> big_ints = {-(std::int64_t(1) << 62), std::int64_t(1) << 62};
    Numeric i64{big.data(), big_ints.data(), NumKind::Int};
    EXPECT_EQ(quantile(i64, sorted_of(big), 0.5), 0.0);
}

TEST(IssueTree, HalfPrecisionRounding) {
    // numpy.float16 of each value, read back as float64.
    EXPECT_EQ(round_to_half(0.1), 0.0999755859375);
    EXPECT_EQ(round_to_half(-34.99), -35.0);
    // Half precision keeps 11 significant bits, so from 2048 to 4096 its numbers are 2 apart. 2049
    // and 2051 are both ties: the first goes down to 2048, the second up to 2052, as 2050 has an
    // odd significand.
    EXPECT_EQ(round_to_half(2049.0), 2048.0);  // a tie goes to the even neighbour
    EXPECT_EQ(round_to_half(2051.0), 2052.0);
    EXPECT_EQ(round_to_half(1e-7), 1.1920928955078125e-07);  // subnormal
    // The largest finite half-precision number has to pass through unchanged.
    EXPECT_EQ(round_to_half(65504.0), 65504.0);
}

TEST(IssueTree, CutValues) {
    std::vector<double> v = {4, 1, 10, 2, 3};
    Numeric col{v.data(), nullptr, NumKind::F64};
    // numpy.quantile([1, 2, 3, 4, 10], [0.25, 0.5, 0.75, 0.9]), to the last bit.
    EXPECT_EQ(cut_values(col, sorted_of(v), {0.25, 0.5, 0.75, 0.9}), (std::vector<double>{2, 3, 4, 7.6000000000000005}));
    EXPECT_EQ(cut_values(col, sorted_of(v), {}), (std::vector<double>{3}));  // the median
    std::vector<double> ties = {1, 1, 1, 2};
    Numeric tcol{ties.data(), nullptr, NumKind::F64};
    // Both levels fall on the value 1, and equal cuts are returned once, since a repeated cut
    // would give the same two sides.
    EXPECT_EQ(cut_values(tcol, sorted_of(ties), {0.25, 0.5}), (std::vector<double>{1}));
    // Missing values take no part in the cut values: those of the values present.
    std::vector<double> missing = {4, kNaN, 1, 10, kNaN, 2, 3};
    Numeric mcol{missing.data(), nullptr, NumKind::F64};
    EXPECT_EQ(cut_values(mcol, sorted_of(missing), {0.25, 0.5, 0.75, 0.9}),
              (std::vector<double>{2, 3, 4, 7.6000000000000005}));
    EXPECT_EQ(cut_values(mcol, sorted_of(missing), {}), (std::vector<double>{3}));
    std::vector<double> none = {kNaN, kNaN};
    Numeric ncol{none.data(), nullptr, NumKind::F64};
    EXPECT_TRUE(cut_values(ncol, sorted_of(none), {0.5}).empty());
}

TEST(IssueTree, SkewAndPearsonAreUndefinedWhereTheyShouldBe) {
    SkewCounts c;
    c.add(kPrivileged | kPositive);
    // Skew compares two groups, so it stays undefined until each has a row. After the next add the
    // positive rates are 1 of 1 and 0 of 1.
    EXPECT_TRUE(std::isnan(skew(c)));
    c.add(kUnprivileged);
    EXPECT_EQ(skew(c), 1.0);

    Moments m;
    for (double a : {1.0, 2.0, 3.0}) m.add(a, 5.0, 2.0, 5.0);
    EXPECT_TRUE(std::isnan(pearson(m)));  // constant side
    Moments bad;
    for (double a : {1.0, 2.0, std::numeric_limits<double>::infinity()}) bad.add(a, a, 0, 0);
    EXPECT_TRUE(std::isnan(pearson(bad)));
    Moments line;
    // The second operand sits near 1e9, whose square of about 1e18 is beyond the 2**53 up to which
    // doubles hold every integer; plain sums of squares would blur the small differences. The
    // slope of -2 must still give -1 almost to the last bit.
    for (double a : {1.0, 2.0, 4.0}) line.add(a, -2 * a + 1e9, 2.0, 1e9);
    EXPECT_NEAR(pearson(line), -1.0, 1e-15);
}

TEST(IssueTree, EveryCutScoredAtOnceEqualsEachSideScoredAlone) {
    Table t = random_table(3000, 7);
    Numeric col{t.split.data(), nullptr, NumKind::F64};
    std::vector<Row> rows = t.rows;
    SortedRows sorted;
    node_sorted_rows(t.split.data(), {}, nullptr, nullptr, rows.data(), rows.size(), sorted);
    // The cuts cover a tied value at the low end, one between two values, and one that leaves only
    // 9 and the missing rows on the right.
    std::vector<double> cuts = {0, 2, 3.5, 8};
    for (const Scoring& sc : scorings(t)) {
        Scratch s;
        // The same scratch object serves this call and the single-side calls below, so results
        // must not depend on what an earlier call left in it.
        Sides sides = score_cuts(sc, t.split.data(), sorted, rows.data(), cuts, s);
        for (std::size_t k = 0; k < cuts.size(); ++k) {
            std::vector<Row> left, right;
            // A comparison with NaN is false, which is what sends the missing rows right; writing
            // the test as a greater-than with the sides swapped would move them left.
            for (Row r : rows) (t.split[r] <= cuts[k] ? left : right).push_back(r);  // missing: right
            EXPECT_EQ(sides.n_left[k], static_cast<std::int64_t>(left.size()));
            EXPECT_EQ(sides.n_right[k], static_cast<std::int64_t>(right.size()));
            EXPECT_TRUE(same(sides.left[k], score_rows(sc, left.data(), left.size(), s)))
                << static_cast<int>(sc.mode) << " " << static_cast<int>(sc.op.measure) << " cut " << cuts[k];
            EXPECT_TRUE(same(sides.right[k], score_rows(sc, right.data(), right.size(), s)));
        }
    }
}

TEST(IssueTree, GroupsInOrderOfFirstAppearanceWithTheMissingValuesAsOneGroup) {
    std::vector<std::int64_t> codes = {2, -1, 0, 2, 1, -1, 0};
    std::vector<Row> rows = {0, 1, 2, 3, 5, 6};
    for (std::int64_t k : {3, 100000}) {  // table and hash map
        Groups g;
        group_rows(codes.data(), k, rows.data(), rows.size(), g);
        // Code 1 occurs only in row 4, which is not in the node, so it gets no group. Groups are
        // numbered as met: code 2 is 0, missing is 1, code 0 is 2.
        EXPECT_EQ(g.first_code, (std::vector<std::int64_t>{2, -1, 0}));
        EXPECT_EQ(g.group, (std::vector<std::int32_t>{0, 1, 2, 0, 1, 2}));
        EXPECT_EQ(g.missing_row, 1);
    }
}

TEST(IssueTree, GroupScoresEqualEachGroupScoredAlone) {
    Table t = random_table(2000, 11);
    std::vector<std::int64_t> split_codes;
    // Folds the values 0 to 9 into the codes 0 to 3 and maps missing to -1, matching the code
    // count of 4 passed to group_rows.
    for (double v : t.split) split_codes.push_back(std::isnan(v) ? -1 : static_cast<std::int64_t>(v) % 4);
    Groups g;
    group_rows(split_codes.data(), 4, t.rows.data(), t.rows.size(), g);
    auto parts = split_rows(t.rows.data(), g.group.data(), t.rows.size(), g.first_code.size());
    for (const Scoring& sc : scorings(t)) {
        Scratch s;
        std::vector<double> value;
        std::vector<std::int64_t> size;
        // The group count comes from first_code, so it includes the group of missing values.
        // value[i], size[i] and parts[i] all refer to group i.
        score_groups(sc, t.rows.data(), g.group.data(), t.rows.size(), g.first_code.size(), value, size, s);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            EXPECT_EQ(size[i], static_cast<std::int64_t>(parts[i].size()));
            EXPECT_TRUE(same(value[i], score_rows(sc, parts[i].data(), parts[i].size(), s)));
        }
    }
}

TEST(IssueTree, ParallelForRunsEveryIndexOnceAndPassesErrorsOn) {
    std::vector<std::atomic<int>> hits(1000);
    // Indices may run on different threads, hence atomic counters; exactly 1 in each slot rules
    // out both skipped and repeated indices.
    parallel_for(hits.size(), [&](std::size_t i) { ++hits[i]; });
    for (auto& h : hits) EXPECT_EQ(h.load(), 1);
    EXPECT_THROW(parallel_for(50, [](std::size_t i) {
                     if (i == 17) throw std::runtime_error("seventeen");
                 }),
                 std::runtime_error);
    // A further run after the exception shows that a failed loop does not keep later ones from
    // completing.
    std::atomic<int> after{0};
    parallel_for(10, [&](std::size_t) { ++after; });
    EXPECT_EQ(after.load(), 10);
}
