/*
 * Computes the largest gap between two empirical distribution functions by turning values into
 * unsigned integers whose order matches theirs, sorting those and merging the two sorted runs.
 * Both `ks_statistic` overloads go through one template that builds keys, sorts them and hands
 * them to `ks_statistic_sorted`. Data already reduced to classes skips the sort: `count_codes`
 * tallies codes and `ks_statistic_counts` accumulates the tallies. `for_each_task` stands apart,
 * sharing independent work among threads.
 */
#include "core/ks_2samp.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "core/parallel.hpp"

namespace kirv::core {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int kDigitBits = 11;
constexpr int kPasses = 6;  // 6 x 11 bits cover 64
constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
constexpr std::uint64_t kDigitMask = kBuckets - 1;
// Below this many keys a comparison sort is as quick and needs no scratch.
constexpr std::size_t kRadixFrom = 4096;
// Samples of at least this many values each are sorted on their own threads.
constexpr std::size_t kThreadFrom = 1u << 16;

// Stops at the first NaN and returns false, leaving `out` only partly filled, so the caller must
// not use the keys then. For integers the test is compiled out.
template <class T>
bool keys_of(const T* values, std::size_t n, std::vector<std::uint64_t>& out) {
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        if constexpr (std::is_floating_point_v<T>) {
            if (std::isnan(values[i])) return false;
        }
        out[i] = order_key(values[i]);
    }
    return true;
}

void sort_keys(std::vector<std::uint64_t>& keys) {
    std::vector<std::uint64_t> scratch(keys.size());
    radix_sort(keys.data(), keys.size(), scratch.data());
}

template <class T>
double statistic(const T* a, std::size_t na, const T* b, std::size_t nb, bool threads) {
    if (na == 0 || nb == 0) return kNaN;
    std::vector<std::uint64_t> ka, kb;
    bool ok_a = true, ok_b = true;
    auto first = [&] {
        ok_a = keys_of(a, na, ka);
        if (ok_a) sort_keys(ka);
    };
    auto second = [&] {
        ok_b = keys_of(b, nb, kb);
        if (ok_b) sort_keys(kb);
    };
    if (threads && na >= kThreadFrom && nb >= kThreadFrom) {
        std::thread worker(second);
        first();
        // The two lambdas write separate vectors and flags, so they need no lock, but `ok_b` and
        // `kb` may be read only after this join.
        worker.join();
    } else {
        first();
        second();
    }
    if (!ok_a || !ok_b) return kNaN;
    return ks_statistic_sorted(ka.data(), na, kb.data(), nb);
}

}  // namespace

std::uint64_t order_key(double v) {
    if (v == 0.0) v = 0.0;  // -0.0 and 0.0 are one value
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    // A negative double's bits grow with its magnitude, so inverting them reverses that order and
    // clears the top bit; other values get the top bit set and land above. -2.0 gives
    // 0x3FFFFFFFFFFFFFFF, -1.0 gives 0x400FFFFFFFFFFFFF and 1.0 gives 0xBFF0000000000000.
    return (bits & (std::uint64_t{1} << 63)) ? ~bits : bits | (std::uint64_t{1} << 63);
}

// Flipping the sign bit moves negatives below the rest: -1 becomes 0x7FFFFFFFFFFFFFFF and 0
// becomes 0x8000000000000000.
std::uint64_t order_key(std::int64_t v) { return static_cast<std::uint64_t>(v) ^ (std::uint64_t{1} << 63); }

void radix_sort(std::uint64_t* keys, std::size_t n, std::uint64_t* scratch) {
    if (n < kRadixFrom) {
        std::sort(keys, keys + n);
        return;
    }
    // One read fills the histograms of all passes; they stay valid because a pass reorders keys
    // without changing them.
    std::vector<std::size_t> counts(kPasses * kBuckets, 0);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t k = keys[i];
        for (int p = 0; p < kPasses; ++p) ++counts[p * kBuckets + ((k >> (p * kDigitBits)) & kDigitMask)];
    }
    std::uint64_t* src = keys;
    std::uint64_t* dst = scratch;
    for (int p = 0; p < kPasses; ++p) {
        std::size_t* c = counts.data() + p * kBuckets;
        // A digit that every key shares leaves the order as it is.
        if (std::any_of(c, c + kBuckets, [n](std::size_t x) { return x == n; })) continue;
        // Turns counts into start positions: 3, 0, 2 become 0, 3, 3.
        std::size_t offset = 0;
        for (std::size_t d = 0; d < kBuckets; ++d) {
            std::size_t here = c[d];
            c[d] = offset;
            offset += here;
        }
        const int shift = p * kDigitBits;
        // Reading front to back keeps keys with equal digits in their earlier order, which later
        // passes rely on.
        for (std::size_t i = 0; i < n; ++i) {
            std::uint64_t k = src[i];
            dst[c[(k >> shift) & kDigitMask]++] = k;
        }
        std::swap(src, dst);
    }
    // After an odd number of passes actually run, the result lies in `scratch`.
    if (src != keys) std::memcpy(keys, src, n * sizeof(std::uint64_t));
}

double ks_statistic_sorted(const std::uint64_t* a, std::size_t na, const std::uint64_t* b, std::size_t nb) {
    const double n1 = static_cast<double>(na), n2 = static_cast<double>(nb);
    std::size_t i = 0, j = 0;
    double d = 0.0;
    while (i < na || j < nb) {
        // Takes the smaller head, then both loops consume every copy of it before measuring. With
        // a = {1, 2} and b = {2, 3} the gaps are 0.5, 0.5 and 0; measuring between tied values
        // would report a gap that does not exist.
        std::uint64_t v = (j == nb || (i < na && a[i] <= b[j])) ? a[i] : b[j];
        while (i < na && a[i] == v) ++i;
        while (j < nb && b[j] == v) ++j;
        double diff = static_cast<double>(i) / n1 - static_cast<double>(j) / n2;
        d = std::max(d, std::fabs(diff));
    }
    return d;
}

double ks_statistic(const double* a, std::size_t na, const double* b, std::size_t nb, bool threads) {
    return statistic(a, na, b, nb, threads);
}

double ks_statistic(const std::int64_t* a, std::size_t na, const std::int64_t* b, std::size_t nb, bool threads) {
    return statistic(a, na, b, nb, threads);
}

void for_each_task(std::size_t n, const std::function<void(std::size_t)>& task) {
    const std::size_t workers = std::min<std::size_t>(n, hardware_threads());
    if (workers <= 1) {
        for (std::size_t i = 0; i < n; ++i) task(i);
        return;
    }
    // Each `fetch_add` hands out a different index, so tasks run concurrently in no fixed order
    // and must tolerate that.
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < n;) task(i);
    };
    std::vector<std::thread> pool;
    // Starts at 1 because the calling thread is a worker too.
    for (std::size_t w = 1; w < workers; ++w) pool.emplace_back(work);
    work();
    for (auto& t : pool) t.join();
}

double ks_statistic_counts(const std::int64_t* first, const std::int64_t* second, std::size_t classes) {
    std::int64_t na = 0, nb = 0;
    for (std::size_t k = 0; k < classes; ++k) {
        na += first[k];
        nb += second[k];
    }
    if (na == 0 || nb == 0) return kNaN;
    const double n1 = static_cast<double>(na), n2 = static_cast<double>(nb);
    std::int64_t i = 0, j = 0;
    double d = 0.0;
    for (std::size_t k = 0; k < classes; ++k) {
        if (first[k] == 0 && second[k] == 0) continue;  // a class neither sample holds is no value
        i += first[k];
        j += second[k];
        d = std::max(d, std::fabs(static_cast<double>(i) / n1 - static_cast<double>(j) / n2));
    }
    return d;
}

// Adds to what `counts` already holds, so the caller zeroes it first; on false, the codes before
// the refused one remain counted.
bool count_codes(const std::int64_t* codes, std::size_t n, std::size_t classes, std::int64_t* counts) {
    for (std::size_t i = 0; i < n; ++i) {
        std::int64_t c = codes[i];
        if (c < 0 || static_cast<std::uint64_t>(c) >= classes) return false;
        ++counts[c];
    }
    return true;
}

}  // namespace kirv::core
