/*
 * Checks the bit masks, masked counts, value filters and percent-like index that segment
 * statistics are built from. Byte flags or row positions are packed into 64-bit words, several
 * such masks are intersected to count cells, and the results are compared with plain loops or
 * values worked out by hand. Output buffers for masks start with their bits set, so a bit the
 * packing fails to clear shows up as a wrong member. The index cases feed the result of one call
 * into the next: a segment's statistic and that of all rows become an index, and the index becomes
 * a band.
 */
#include "core/segment_stats.hpp"

#include <gtest/gtest.h>

#include "case_names.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace ss = kirv::core::segment_stats;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The words start as all ones, so the packing has to write zeros as well as ones, including the
// unused high bits of the last word. With 65 bytes, 63 bits of the second word lie past the end
// and must come out clear.
std::vector<std::uint64_t> pack(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint64_t> w(ss::words_for(bytes.size()), ~std::uint64_t(0));
    ss::pack_bytes(bytes.data(), bytes.size(), 1, w.data());
    return w;
}

}  // namespace

TEST(SegmentStats, PackedBytesAndPositionsAgreeAndLeaveNoBitsPastTheEnd) {
    // The sizes sit on both sides of the 64-bit word boundary, plus the empty mask and one with a
    // partly filled last word.
    for (std::size_t n : {0u, 1u, 63u, 64u, 65u, 200u}) {
        std::vector<std::uint8_t> bytes(n);
        std::vector<std::int64_t> positions;
        for (std::size_t i = 0; i < n; ++i) {
            bytes[i] = static_cast<std::uint8_t>((i * 7 % 3 == 0) ? 2 : 0);  // any non-zero byte is a member
            if (bytes[i]) positions.push_back(static_cast<std::int64_t>(i));
        }
        std::vector<std::uint64_t> from_positions(ss::words_for(n), ~std::uint64_t(0));
        ss::pack_positions(positions.data(), positions.size(), n, from_positions.data());
        EXPECT_EQ(pack(bytes), from_positions) << n;
        // This mask keeps its bits past row n set. The intersection therefore returns the members
        // of the other mask unchanged, and a stray bit there would surface as a position of n or
        // more.
        std::vector<std::uint64_t> all(ss::words_for(n), ~std::uint64_t(0));
        EXPECT_EQ(ss::positions_of_both(from_positions.data(), all.data(), all.size()), positions) << n;
    }
}

TEST(SegmentStats, PackedBytesOfAStridedView) {
    // Every second byte of a reversed view: bytes 9, 7, 5, 3, 1.
    std::vector<std::uint8_t> bytes = {0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    // Starting at byte 9 and stepping by -2 reads 1, 0, 1, 0, 1, which sets bits 0, 2 and 4. The
    // 59 bits above them must be cleared too.
    std::uint64_t w = ~std::uint64_t(0);
    ss::pack_bytes(bytes.data() + 9, 5, -2, &w);
    EXPECT_EQ(w, 0b10101u);
}

TEST(SegmentStats, CellsEqualCountsRowByRow) {
    // Random rows against a direct count; rows may be in both groups or in none, with either
    // outcome or none.
    std::mt19937_64 rng(7);
    const std::size_t n = 1000;
    std::vector<std::uint8_t> seg(n), pos(n), neg(n), priv(n), unpriv(n);
    // The tallies below are built with += and so depend on a new Cells starting at zero.
    ss::Cells expected;
    for (std::size_t i = 0; i < n; ++i) {
        const auto r = rng();
        seg[i] = r & 1;
        const int outcome = static_cast<int>((r >> 1) % 3);  // 0 positive, 1 negative, 2 neither
        pos[i] = outcome == 0;
        neg[i] = outcome == 1;
        priv[i] = (r >> 3) & 1;
        // A row outside the first group is put in the second, and about a quarter of the rows
        // inside the first join the second as well. Such a row has to count once for each group.
        unpriv[i] = ((r >> 4) & 3) == 0 || !priv[i];
        if (!seg[i]) continue;
        expected.priv_pos += priv[i] && pos[i];
        expected.priv_neg += priv[i] && neg[i];
        expected.unpriv_pos += unpriv[i] && pos[i];
        expected.unpriv_neg += unpriv[i] && neg[i];
    }
    auto s = pack(seg), p = pack(pos), q = pack(neg), a = pack(priv), b = pack(unpriv);
    // The last argument is the number of words, not of rows: 1000 rows take 16 words. The five
    // masks must have the same length.
    ss::Cells c = ss::count_cells(s.data(), p.data(), q.data(), a.data(), b.data(), s.size());
    EXPECT_EQ(c.priv_pos, expected.priv_pos);
    EXPECT_EQ(c.priv_neg, expected.priv_neg);
    EXPECT_EQ(c.unpriv_pos, expected.unpriv_pos);
    EXPECT_EQ(c.unpriv_neg, expected.unpriv_neg);
}

TEST(SegmentStats, GatherAndMissingValues) {
    const std::vector<double> column = {0.5, kNaN, 2.0, 3.0, kNaN};
    // Out of order on purpose: rows 4, 0, 3, 1 give NaN, 0.5, 3.0, NaN, so the output follows the
    // positions and not the column.
    const std::vector<std::int64_t> positions = {4, 0, 3, 1};
    std::vector<double> taken(positions.size());
    ss::gather(column.data(), positions.data(), positions.size(), taken.data());
    EXPECT_TRUE(std::isnan(taken[0]) && std::isnan(taken[3]));
    EXPECT_EQ(taken[1], 0.5);
    EXPECT_EQ(taken[2], 3.0);
    EXPECT_TRUE(ss::any_missing(taken.data(), taken.size()));
    EXPECT_FALSE(ss::any_missing(taken.data() + 1, 2));

    std::vector<double> kept(column.size());
    // The buffer has room for the whole column because the count is known only after the call;
    // entries beyond the returned 3 are not looked at.
    ASSERT_EQ(ss::non_missing(column.data(), column.size(), kept.data()), 3u);
    EXPECT_EQ(std::vector<double>(kept.begin(), kept.begin() + 3), (std::vector<double>{0.5, 2.0, 3.0}));

    // Rows 1 and 4 drop out for their x and row 2 for its y, so a gap on either side removes the
    // pair.
    const std::vector<double> y = {1.0, 1.0, kNaN, 4.0, 5.0};
    std::vector<double> xo(5), yo(5);
    ASSERT_EQ(ss::finite_pairs(column.data(), y.data(), 5, xo.data(), yo.data()), 2u);  // rows 0 and 3
    EXPECT_EQ(xo[0], 0.5);
    EXPECT_EQ(yo[0], 1.0);
    EXPECT_EQ(xo[1], 3.0);
    EXPECT_EQ(yo[1], 4.0);
}

TEST(SegmentStats, InfiniteValuesLeaveTheirPairsOut) {
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> x(3000, 1.0), y(3000, 2.0);
    x[1500] = -inf;
    y[2999] = inf;
    EXPECT_FALSE(ss::any_missing(x.data(), x.size()));
    EXPECT_TRUE(ss::any_non_finite(x.data(), x.size()));
    EXPECT_TRUE(ss::any_non_finite(y.data(), y.size()));
    EXPECT_FALSE(ss::any_non_finite(y.data(), 2999));
    // The first 1000 values end before the -inf at 1500, so this NaN alone must trigger the check.
    x[7] = kNaN;
    EXPECT_TRUE(ss::any_non_finite(x.data(), 1000));
    std::vector<double> xo(x.size()), yo(y.size());
    // Rows 7, 1500 and 2999 go, and the remaining pairs close up without holes: 3000 - 3 = 2997.
    EXPECT_EQ(ss::finite_pairs(x.data(), y.data(), x.size(), xo.data(), yo.data()), 2997u);
    EXPECT_EQ(xo[7], 1.0);
    EXPECT_EQ(yo[2996], 2.0);
}

namespace kirv::core::segment_stats {

// A band by its name, in the printed cases and in a failed comparison of bands.
void PrintTo(Band band, std::ostream* os) {
    // GoogleTest finds this printer by argument-dependent lookup, which is why it is defined in
    // the namespace of Band.
    switch (band) {
        case Band::Above: *os << "Above"; return;
        case Band::Below: *os << "Below"; return;
        case Band::Within: *os << "Within"; return;
        case Band::Undefined: *os << "Undefined"; return;
    }
    *os << "Band(" << static_cast<int>(band) << ")";
}

}  // namespace kirv::core::segment_stats

// One pair of statistics with its expected index. The value is compared only when defined is true,
// so the 0 in the undefined cases is a placeholder.
struct IndexCase {
    double segment, all;
    bool defined;
    std::int64_t value;
    ss::Band band;  // with a half-width of 20
};

void PrintTo(const IndexCase& c, std::ostream* os) {
    using case_print::text;
    case_print::fields(os, {{"segment", text(c.segment)},
                            {"all", text(c.all)},
                            {"defined", text(c.defined)},
                            {"value", text(c.value)},
                            {"band", text(c.band)}});
}

class ProfileIndexCases : public ::testing::TestWithParam<IndexCase> {};

TEST_P(ProfileIndexCases, IndexAndBand) {
    const auto& c = GetParam();
    // The expected values fit 100 + 100 * (segment - all) / |all|, cut off toward zero. For -0.5
    // against -1 that is 100 + 100 * 0.5 / 1 = 150; for 1.2099 against 1 it is 120.99, stored as
    // 120.
    ss::ProfileIndex index = ss::profile_index(c.segment, c.all);
    EXPECT_EQ(index.defined, c.defined);
    if (c.defined) EXPECT_EQ(index.value, c.value);
    // With a half-width of 20 the inner band runs from 80 to 120 with both ends included; 79 and
    // 121 fall outside it.
    EXPECT_EQ(ss::band_of(index, 20), c.band);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProfileIndexCases,
    ::testing::Values(IndexCase{1.2, 1, true, 120, ss::Band::Within},       // the band's ends are inside it
                      IndexCase{0.8, 1, true, 80, ss::Band::Within},
                      IndexCase{1.2099, 1, true, 120, ss::Band::Within},   // truncated, not rounded
                      IndexCase{1.21, 1, true, 121, ss::Band::Above},
                      IndexCase{0.799, 1, true, 79, ss::Band::Below},
                      IndexCase{-0.507, 1, true, -50, ss::Band::Below},    // toward zero: -50, not -51
                      // A negative statistic of all rows: a segment further below it is below
                      // average, one closer to zero above it; the units play no part.
                      IndexCase{-2, -1, true, 0, ss::Band::Below},
                      IndexCase{-0.5, -1, true, 150, ss::Band::Above},
                      IndexCase{-2000, -1000, true, 0, ss::Band::Below},
                      // A statistic of all rows of 0: the difference is divided by 0.1.
                      IndexCase{0.05, 0, true, 150, ss::Band::Above},
                      IndexCase{0, 0, true, 100, ss::Band::Within},
                      IndexCase{-0.05, 0, true, 50, ss::Band::Below},
                      IndexCase{0.25, -0.0, true, 350, ss::Band::Above},  // a negative zero as well
                      // No defined index: a statistic that is not a number, or an index beyond range.
                      IndexCase{kNaN, 1, false, 0, ss::Band::Undefined},
                      IndexCase{1, kNaN, false, 0, ss::Band::Undefined},
                      IndexCase{kInf, 1, false, 0, ss::Band::Undefined},
                      IndexCase{1e300, 1e-300, false, 0, ss::Band::Undefined}),  // beyond 64-bit integers
    [](const ::testing::TestParamInfo<IndexCase>& info) {
        // GoogleTest needs a distinct name for each parameter, so a new case must not repeat both
        // numbers of an existing one.
        return case_names::number(info.param.segment) + "_of_" + case_names::number(info.param.all);
    });
