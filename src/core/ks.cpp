/*
 * Computes the extreme gaps between the empirical distribution functions of two samples. Values
 * first become unsigned 64-bit keys whose integer order matches the value order, so sorting and
 * merging need only one integer path. Large inputs are cut at shared splitters into buckets that
 * threads sort and merge independently, while small ones go through the same code as a single
 * bucket. Both samples must be converted with the same order, and NaNs must be dealt with between
 * conversion and comparison, because the merge treats every key as an ordinary value.
 */
#include "core/ks.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>

#include "core/parallel.hpp"

namespace kirv::core::ks {

namespace {

constexpr std::size_t kChunk = 4096;
constexpr std::size_t kRowsPerThread = 1 << 16;
constexpr std::uint64_t kSign = std::uint64_t(1) << 63;

// Setting the sign bit lifts non-negative values above the negatives, and inverting all bits of a
// negative reverses its magnitude order. For example, 1.0 (0x3FF0...) becomes 0xBFF0..., while
// -1.0 (0xBFF0...) becomes 0x400F..., which is smaller.
inline std::uint64_t float_key(double v) {
    if (v == 0.0) v = 0.0;  // -0.0 and 0.0 are one value
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return (bits & kSign) ? ~bits : (bits | kSign);
}

// LSD radix sort on bytes, skipping the bytes every key shares.
void radix_sort(std::uint64_t* data, std::size_t n, std::vector<std::uint64_t>& tmp) {
    // Besides being cheaper for short runs, this branch takes empty buckets, so the read of src[0]
    // below always has a key.
    if (n < 256) {
        std::sort(data, data + n);
        return;
    }
    tmp.resize(n);
    // One pass can count all eight byte positions because reordering the keys does not change how
    // often each byte value occurs.
    std::size_t counts[8][256] = {};
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t k = data[i];
        for (int d = 0; d < 8; ++d) ++counts[d][(k >> (8 * d)) & 0xff];
    }
    std::uint64_t* src = data;
    std::uint64_t* dst = tmp.data();
    for (int d = 0; d < 8; ++d) {
        std::size_t* c = counts[d];
        if (c[(src[0] >> (8 * d)) & 0xff] == n) continue;  // every key has this byte
        std::size_t offset = 0;
        for (int v = 0; v < 256; ++v) {
            const std::size_t t = c[v];
            c[v] = offset;
            offset += t;
        }
        for (std::size_t i = 0; i < n; ++i) dst[c[(src[i] >> (8 * d)) & 0xff]++] = src[i];
        std::swap(src, dst);
    }
    // Each pass that runs swaps the buffers, so after an odd number of them the sorted keys sit in
    // tmp and must be copied back.
    if (src != data) std::memcpy(data, src, n * sizeof(std::uint64_t));
}

// Splitters for a sample sort of the given samples: sorted keys drawn evenly from a seeded random
// sample of both, so that buckets get similar numbers of keys whatever the distribution.
std::vector<std::uint64_t> splitters(const std::vector<const std::vector<std::uint64_t>*>& samples,
                                     std::size_t buckets) {
    std::size_t total = 0;
    for (auto* s : samples) total += s->size();
    std::vector<std::uint64_t> pick;
    const std::size_t want = std::min<std::size_t>(total, buckets * 32);
    pick.reserve(want);
    std::mt19937_64 rng(0x5eed);
    // The total must be positive or total - 1 wraps around; cdf_extremes rejects empty samples
    // before getting here.
    std::uniform_int_distribution<std::size_t> any(0, total - 1);
    for (std::size_t k = 0; k < want; ++k) {
        std::size_t i = any(rng);
        for (auto* s : samples) {
            if (i < s->size()) {
                pick.push_back((*s)[i]);
                break;
            }
            i -= s->size();
        }
    }
    std::sort(pick.begin(), pick.end());
    std::vector<std::uint64_t> out;
    // With 16 buckets and 512 picks the cuts are picks 32, 64, ..., 480.
    for (std::size_t b = 1; b < buckets; ++b) out.push_back(pick[b * pick.size() / buckets]);
    // Heavily repeated values can be picked as several cuts. Dropping duplicates leaves fewer
    // buckets than requested, so callers size their arrays from the returned length.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Counts the splitters at or below k. With splitters {10, 20}, key 9 goes to bucket 0, 10 to
// bucket 1 and 20 to bucket 2. Equal keys thus share a bucket in both samples, which the merge
// relies on to handle ties.
inline std::size_t bucket_of(const std::vector<std::uint64_t>& split, std::uint64_t k) {
    return static_cast<std::size_t>(std::upper_bound(split.begin(), split.end(), k) - split.begin());
}

// The samples partitioned by value into the buckets of `split` (each sample into its own array,
// bucket after bucket), with each bucket's start in each sample.
struct Partition {
    std::vector<std::vector<std::uint64_t>> data;      // per sample
    std::vector<std::vector<std::size_t>> start;       // per sample: buckets + 1 offsets
};

Partition partition(const std::vector<std::vector<std::uint64_t>*>& samples, const std::vector<std::uint64_t>& split,
                    unsigned threads) {
    const std::size_t nb = split.size() + 1;
    Partition p;
    for (auto* s : samples) {
        const std::size_t n = s->size();
        const unsigned parts = thread_count(n, kRowsPerThread, threads);
        std::vector<std::vector<std::size_t>> counts(parts, std::vector<std::size_t>(nb, 0));
        // Remembers each key's bucket so that the scatter pass need not repeat the binary search.
        std::vector<std::uint32_t> which(n);
        parallel_ranges(n, parts, [&](unsigned part, std::size_t begin, std::size_t end) {
            auto& c = counts[part];
            for (std::size_t i = begin; i < end; ++i) {
                const auto b = static_cast<std::uint32_t>(bucket_of(split, (*s)[i]));
                which[i] = b;
                ++c[b];
            }
        });
        std::vector<std::size_t> start(nb + 1, 0);
        std::vector<std::vector<std::size_t>> at(parts, std::vector<std::size_t>(nb, 0));
        std::size_t offset = 0;
        // Offsets run bucket by bucket and, within a bucket, part by part. With counts {3, 1} and
        // {2, 4}, bucket 0 starts at 0 and 3 for the two parts, and bucket 1 at 5 and 6. Each part
        // therefore writes to its own slots without locking.
        for (std::size_t b = 0; b < nb; ++b) {
            start[b] = offset;
            for (unsigned part = 0; part < parts; ++part) {
                at[part][b] = offset;
                offset += counts[part][b];
            }
        }
        start[nb] = offset;
        std::vector<std::uint64_t> out(n);
        // Must split the rows exactly as the counting pass did, with the same n and parts, or the
        // offsets would not match.
        parallel_ranges(n, parts, [&](unsigned part, std::size_t begin, std::size_t end) {
            auto& pos = at[part];
            for (std::size_t i = begin; i < end; ++i) out[pos[which[i]]++] = (*s)[i];
        });
        p.data.push_back(std::move(out));
        p.start.push_back(std::move(start));
    }
    return p;
}

// Runs `fn(bucket)` for every bucket, the buckets shared out dynamically over the threads.
template <class F>
void each_bucket(std::size_t buckets, unsigned threads, F&& fn) {
    std::atomic<std::size_t> next{0};
    // The ranges are ignored: they only start the workers, which then claim buckets from the
    // shared counter. Each worker reuses one tmp buffer.
    parallel_ranges(threads, threads, [&](unsigned, std::size_t, std::size_t) {
        std::vector<std::uint64_t> tmp;
        for (std::size_t b; (b = next.fetch_add(1)) < buckets;) fn(b, tmp);
    });
}

}  // namespace

std::vector<std::uint64_t> keys(const columns::View& values, Order order, bool& has_nan, unsigned threads) {
    const std::size_t n = values.size;
    std::vector<std::uint64_t> out(n);
    const unsigned parts = thread_count(n, kRowsPerThread, threads);
    // One char per part gives each thread its own flag to write; the packed bits of vector<bool>
    // would race.
    std::vector<char> nan(parts, 0);
    parallel_ranges(n, parts, [&](unsigned part, std::size_t begin, std::size_t end) {
        double f[kChunk];
        std::int64_t s[kChunk];
        for (std::size_t at = begin; at < end; at += kChunk) {
            const std::size_t count = std::min(kChunk, end - at);
            std::uint64_t* o = out.data() + at;
            switch (order) {
                case Order::Float:
                    columns::to_f64(values, at, count, f);
                    for (std::size_t k = 0; k < count; ++k) {
                        nan[part] |= std::isnan(f[k]);
                        o[k] = float_key(f[k]);
                    }
                    break;
                case Order::Signed:
                    columns::to_i64(values, at, count, s);
                    // Flipping the sign bit maps the smallest signed integer to 0 and keeps the
                    // order.
                    for (std::size_t k = 0; k < count; ++k) o[k] = static_cast<std::uint64_t>(s[k]) ^ kSign;
                    break;
                case Order::Unsigned: columns::to_u64(values, at, count, o); break;
            }
        }
    });
    has_nan = std::any_of(nan.begin(), nan.end(), [](char c) { return c != 0; });
    return out;
}

Extremes cdf_extremes(std::vector<std::uint64_t>& a, std::vector<std::uint64_t>& b, unsigned threads) {
    if (a.empty() || b.empty()) throw std::invalid_argument("both samples must hold values");
    // Taken before the samples may be moved away below.
    const double n1 = static_cast<double>(a.size()), n2 = static_cast<double>(b.size());
    const unsigned parts = thread_count(a.size() + b.size(), kRowsPerThread, threads);
    // Both samples cut at the same values, so each bucket can be merged on its own once the counts
    // of the buckets before it are known.
    const auto split = parts > 1 ? splitters({&a, &b}, parts * 8) : std::vector<std::uint64_t>{};
    const std::size_t nb = split.size() + 1;
    Partition p;
    if (parts > 1) {
        p = partition({&a, &b}, split, parts);
    } else {
        p.data.push_back(std::move(a));
        p.data.push_back(std::move(b));
        p.start = {{0, p.data[0].size()}, {0, p.data[1].size()}};
    }
    std::vector<double> hi(nb, -std::numeric_limits<double>::infinity()), lo(nb, std::numeric_limits<double>::infinity());
    each_bucket(nb, parts, [&](std::size_t k, std::vector<std::uint64_t>& tmp) {
        std::uint64_t* x = p.data[0].data() + p.start[0][k];
        std::uint64_t* y = p.data[1].data() + p.start[1][k];
        const std::size_t nx = p.start[0][k + 1] - p.start[0][k], ny = p.start[1][k + 1] - p.start[1][k];
        radix_sort(x, nx, tmp);
        radix_sort(y, ny, tmp);
        std::size_t i = 0, j = 0;
        const std::size_t i0 = p.start[0][k], j0 = p.start[1][k];
        double h = hi[k], l = lo[k];
        while (i < nx || j < ny) {
            // The smaller head of the two runs. Every copy of it is consumed on both sides before
            // measuring, since both functions step at once on a tie. For {1, 2} against {2, 3},
            // the gaps after 1, 2 and 3 are 0.5, 0.5 and 0.
            const std::uint64_t v = (j == ny || (i < nx && x[i] <= y[j])) ? x[i] : y[j];
            while (i < nx && x[i] == v) ++i;
            while (j < ny && y[j] == v) ++j;
            // Adding the bucket's start offsets turns local positions into counts over the whole
            // sample, so the result does not depend on where the cuts fall.
            const double d = static_cast<double>(i0 + i) / n1 - static_cast<double>(j0 + j) / n2;
            h = std::max(h, d);
            l = std::min(l, d);
        }
        hi[k] = h;
        lo[k] = l;
    });
    // Empty buckets keep their infinities and cannot affect the result. After the largest value
    // both functions reach 1, so max_diff ends at least 0 and min_diff at most 0.
    Extremes e{-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
    for (std::size_t k = 0; k < nb; ++k) {
        e.max_diff = std::max(e.max_diff, hi[k]);
        e.min_diff = std::min(e.min_diff, lo[k]);
    }
    // The sorted samples, in place of the unsorted keys.
    a.swap(p.data[0]);
    b.swap(p.data[1]);
    return e;
}

// The larger of the two gaps in magnitude, without its sign: a max_diff of 0.2 and a min_diff of
// -0.5 give 0.5.
double two_sided(const Extremes& e) {
    const double min_s = std::clamp(-e.min_diff, 0.0, 1.0);
    return min_s > e.max_diff ? min_s : e.max_diff;
}

}  // namespace kirv::core::ks
