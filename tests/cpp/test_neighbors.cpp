#include "core/neighbors.hpp"

#include <gtest/gtest.h>

#include "case_print.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <string>

using namespace kirv::core::neighbors;

namespace {

// Every pair, sorted by (distance, row number).
std::vector<int64_t> brute(const std::vector<double>& x, size_t n, size_t d, size_t k) {
    std::vector<int64_t> out(n * k);
    for (size_t i = 0; i < n; ++i) {
        std::vector<std::pair<double, int64_t>> all;
        for (size_t j = 0; j < n; ++j) {
            double s = 0;
            for (size_t c = 0; c < d; ++c) {
                double e = x[j * d + c] - x[i * d + c];
                s += e * e;
            }
            all.push_back({s, static_cast<int64_t>(j)});
        }
        std::sort(all.begin(), all.end());
        for (size_t c = 0; c < k; ++c) out[i * k + c] = all[c].second;
    }
    return out;
}

}  // namespace

struct Shape {
    size_t rows, cols;
    int distinct;  // 0: continuous values; otherwise values from a few levels (many ties)
};

void PrintTo(const Shape& s, std::ostream* os) {
    using case_print::text;
    case_print::fields(os, {{"rows", text(s.rows)}, {"cols", text(s.cols)}, {"distinct", text(s.distinct)}});
}

class NearestTable : public ::testing::TestWithParam<Shape> {};

TEST_P(NearestTable, MatchesExhaustiveSearch) {
    const Shape s = GetParam();
    std::mt19937 rng(11);
    std::normal_distribution<double> normal;
    std::uniform_int_distribution<int> level(0, std::max(0, s.distinct - 1));
    std::vector<double> x(s.rows * s.cols);
    for (auto& v : x) v = s.distinct ? level(rng) : normal(rng);
    const size_t k = std::min<size_t>(10, s.rows);
    const auto want = brute(x, s.rows, s.cols, k);
    EXPECT_EQ(nearest_table(Points{x.data(), s.rows, s.cols}, k, 3), want);
    // Every way of searching gives the same table.
    EXPECT_EQ(nearest_table(Points{x.data(), s.rows, s.cols}, k, 3, Search::Tree), want);
    EXPECT_EQ(nearest_table(Points{x.data(), s.rows, s.cols}, k, 3, Search::Blocks), want);
    EXPECT_EQ(exhaustive_table(Points{x.data(), s.rows, s.cols}, k), want);
}

INSTANTIATE_TEST_SUITE_P(Shapes, NearestTable,
                         ::testing::Values(Shape{10, 1, 0}, Shape{500, 3, 0}, Shape{2000, 8, 0}, Shape{300, 20, 0},
                                           Shape{400, 2, 3},   // many exact duplicates
                                           Shape{64, 4, 1},    // all points equal
                                           Shape{5000, 1, 0},
                                           Shape{3000, 6, 2},  // one-hot-like: 64 distinct points, ties
                                           Shape{1500, 40, 0}),
                         [](const ::testing::TestParamInfo<Shape>& info) {
                             const Shape& s = info.param;
                             return std::to_string(s.rows) + "x" + std::to_string(s.cols) +
                                    (s.distinct ? "_levels" + std::to_string(s.distinct) : "_continuous");
                         });

TEST(NearestTable, DuplicatesAreOrderedByRowNumber) {
    std::vector<double> x(30, 1.0);  // 30 equal points, one coordinate
    x[29] = 5.0;
    auto t = nearest_table(Points{x.data(), 30, 1}, 10, 2);
    for (size_t i = 0; i < 29; ++i)
        for (size_t j = 0; j < 10; ++j) EXPECT_EQ(t[i * 10 + j], static_cast<int64_t>(j));
    EXPECT_EQ(t[29 * 10], 29);  // a point without duplicates is its own first neighbour
    EXPECT_EQ(t[29 * 10 + 1], 0);
}

TEST(NearestTable, BlocksReRankNearTiesExactly) {
    // Points on a lattice far from the origin: the matrix-product distances carry rounding errors
    // larger than the gaps between many of them, so only the exact re-ranking orders them right.
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> step(0, 6);
    const size_t n = 1200, d = 12;
    std::vector<double> x(n * d);
    for (size_t i = 0; i < n * d; ++i) x[i] = 1e6 + 0.125 * step(rng) + (i % d);
    const auto want = brute(x, n, d, 10);
    EXPECT_EQ(nearest_table(Points{x.data(), n, d}, 10, 4, Search::Blocks), want);
    EXPECT_EQ(nearest_table(Points{x.data(), n, d}, 10, 4, Search::Tree), want);
    EXPECT_EQ(exhaustive_table(Points{x.data(), n, d}, 10), want);
}

TEST(NearestTable, SearchIsChosenByTheData) {
    std::mt19937 rng(9);
    std::normal_distribution<double> normal;
    // Few distinct rows, however many: compared exhaustively.
    std::vector<double> few(20000 * 30);
    for (size_t i = 0; i < few.size(); ++i) few[i] = static_cast<double>((i / 30) % 8 == (i % 30) % 8);
    EXPECT_EQ(chosen_search(Points{few.data(), 20000, 30}, 10), Search::Blocks);
    // Low dimension: the tree visits few points.
    std::vector<double> low(20000 * 3);
    for (auto& v : low) v = normal(rng);
    EXPECT_EQ(chosen_search(Points{low.data(), 20000, 3}, 10), Search::Tree);
    // High dimension without structure: the tree would visit most points.
    std::vector<double> high(20000 * 40);
    for (auto& v : high) v = normal(rng);
    EXPECT_EQ(chosen_search(Points{high.data(), 20000, 40}, 10), Search::Blocks);
}

TEST(NearestTable, KLargerThanRowsIsRejected) {
    std::vector<double> x(5, 0.0);
    EXPECT_THROW(nearest_table(Points{x.data(), 5, 1}, 6), std::invalid_argument);
}

TEST(TableCache, ReusesTableForEqualPointsOnly) {
    std::vector<double> a(200), b;
    std::iota(a.begin(), a.end(), 0.0);
    b = a;
    TableCache cache;
    auto t1 = cache.get(Points{a.data(), 100, 2}, 10);
    auto t2 = cache.get(Points{b.data(), 100, 2}, 10);  // other buffer, same values
    EXPECT_EQ(t1.get(), t2.get());
    EXPECT_EQ(cache.hits(), 1u);
    b[17] += 1e-9;
    auto t3 = cache.get(Points{b.data(), 100, 2}, 10);
    EXPECT_NE(t1.get(), t3.get());
    auto t4 = cache.get(Points{a.data(), 200, 1}, 10);  // same bytes, other shape
    EXPECT_NE(t1.get(), t4.get());
    EXPECT_EQ(cache.size(), 3u);
}

TEST(TableCache, EvictsLeastRecentlyUsedAndRespectsBudget) {
    TableCache cache(2);
    std::vector<double> x(50);
    std::vector<TableCache::Table> tables;
    for (int r = 0; r < 3; ++r) {
        std::iota(x.begin(), x.end(), r * 100.0);
        tables.push_back(cache.get(Points{x.data(), 50, 1}, 10));
    }
    EXPECT_EQ(cache.size(), 2u);
    std::iota(x.begin(), x.end(), 0.0);  // the first set was dropped
    EXPECT_EQ(cache.find(Points{x.data(), 50, 1}, 10), nullptr);

    TableCache tiny(4, 16);  // too small for any table: nothing is kept, results still come
    auto t = tiny.get(Points{x.data(), 50, 1}, 10);
    EXPECT_EQ(t->size(), 500u);
    EXPECT_EQ(tiny.size(), 0u);
}

TEST(NeighbourKernels, DeviationAndCounterfactualCounts) {
    // Two groups of five rows, each row's first five neighbours its own group.
    std::vector<int64_t> table(10 * 5);
    for (size_t i = 0; i < 10; ++i)
        for (size_t j = 0; j < 5; ++j) table[i * 5 + j] = (i < 5 ? 0 : 5) + static_cast<int64_t>(j);
    std::vector<double> pred{1, 1, 0, 1, 1, 0, 0, 0, 0, 0}, dev(10);
    neighbour_deviation(table.data(), 10, 5, 5, pred.data(), dev.data());
    EXPECT_NEAR(dev[0], 0.2, 1e-12);
    EXPECT_NEAR(dev[2], 0.8, 1e-12);
    EXPECT_EQ(dev[7], 0.0);

    // The same predictions as class codes, either class coded 1, give the same shares; a third class
    // differs from both; a row without a prediction gives NaN to itself and to every row that has it
    // among its neighbours.
    for (int64_t one : {0, 1}) {
        std::vector<int64_t> codes(10);
        for (size_t i = 0; i < 10; ++i) codes[i] = pred[i] == 1 ? one : 1 - one;
        std::vector<double> share(10);
        neighbour_disagreement(table.data(), 10, 5, 5, codes.data(), share.data());
        for (size_t i = 0; i < 10; ++i) EXPECT_NEAR(share[i], dev[i], 1e-12) << i;
    }
    std::vector<int64_t> codes{0, 0, 2, 1, 0, 3, 3, -1, 3, 3};
    std::vector<double> share(10);
    neighbour_disagreement(table.data(), 10, 5, 5, codes.data(), share.data());
    EXPECT_NEAR(share[0], 0.4, 1e-12);
    EXPECT_NEAR(share[2], 0.8, 1e-12);
    EXPECT_TRUE(std::isnan(share[5]));
    EXPECT_TRUE(std::isnan(share[7]));

    std::vector<uint8_t> cand{0, 0, 0, 0, 0, 1, 1, 1, 0, 0}, flagged{1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    int64_t total = 0;
    EXPECT_EQ(candidates_with_flagged_neighbour(table.data(), 10, 5, cand.data(), flagged.data(), &total), 0);
    EXPECT_EQ(total, 3);
    flagged[9] = 1;
    EXPECT_EQ(candidates_with_flagged_neighbour(table.data(), 10, 5, cand.data(), flagged.data(), &total), 3);
}
