// The two-sample Kolmogorov-Smirnov statistic over raw buffers: the largest distance between the
// empirical distribution functions of two samples, computed as SciPy's `ks_2samp` computes it
// (each distance is count_1 / n_1 - count_2 / n_2 in doubles, at every value of either sample).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace kirv::core {

// Order-keeping unsigned keys: a < b exactly when key(a) < key(b), and equal values (0.0 and -0.0
// included) share one key. NaN has no key; callers leave it out beforehand.
std::uint64_t order_key(double v);
std::uint64_t order_key(std::int64_t v);

// Sorts `n` keys in place (least significant digit radix sort; `scratch` holds n keys).
void radix_sort(std::uint64_t* keys, std::size_t n, std::uint64_t* scratch);

// The statistic of two sorted key arrays (both non-empty).
double ks_statistic_sorted(const std::uint64_t* a, std::size_t na, const std::uint64_t* b, std::size_t nb);

// The statistic of two samples. NaN when a sample is empty or holds a NaN, as SciPy answers for
// missing values. With `threads`, large samples are sorted on two threads.
double ks_statistic(const double* a, std::size_t na, const double* b, std::size_t nb, bool threads = true);
double ks_statistic(const std::int64_t* a, std::size_t na, const std::int64_t* b, std::size_t nb,
                    bool threads = true);

// The statistic from the counts of each class in the two samples, classes in ascending order.
double ks_statistic_counts(const std::int64_t* first, const std::int64_t* second, std::size_t classes);

// Counts per class of class codes 0..classes-1 (a code outside that range is refused: false).
bool count_codes(const std::int64_t* codes, std::size_t n, std::size_t classes, std::int64_t* counts);

// Runs `task(i)` for every i below n on up to one thread per processor core (each i once).
void for_each_task(std::size_t n, const std::function<void(std::size_t)>& task);

}  // namespace kirv::core
