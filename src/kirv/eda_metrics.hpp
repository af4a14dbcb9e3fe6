// The Hellinger permutation test shared by the exploratory tree and the exploratory pipeline: the
// library's own random generator (NumPy's process-wide one is never touched), the test's functions
// as the pipeline module defines them, and the permutation p-value computed from class counts.
#pragma once

#include <cstdint>
#include <vector>

#include "interp/interp.hpp"

namespace kirv::eda {

namespace py = pybind11;

// Seed of the generator until an exploratory pipeline reseeds it.
constexpr long kDefaultSeed = 13;

// A NumPy `Generator` private to the library, seeded with 13 when first used.
py::object generator();
// Replaces it by `numpy.random.default_rng(seed)` (NumPy's own checks of the seed).
void reseed(py::handle seed);

// `hellinger_distance` and `calculate_hellinger_distance` of the pipeline module, recognised by the
// tree as metrics it can compute natively (null handles until that module is initialised).
struct HellingerFunctions {
    py::object test, distance;
};
HellingerFunctions& hellinger_functions();

// Class counts of two samples over the classes of both (values matched as the frame library's
// `factorize` matches them; missing values form one class). `classes` receives the class count.
void joint_counts(py::handle a, py::handle b, std::vector<std::int64_t>& ca, std::vector<std::int64_t>& cb,
                  std::int64_t& classes);

// The distances from the pool of `samples` random subsets of `m` of its rows, `pool` holding the
// pool's rows per class: the subsets' class counts are drawn from their multivariate
// hypergeometric law, which is the law of the counts of a uniformly shuffled selection.
std::vector<double> hellinger_null(const std::vector<std::int64_t>& pool, std::int64_t m, std::int64_t samples);

// The permutation p-value: the share of `samples` such subsets at distance `d` or more. With two
// classes the number of them is drawn at once from its binomial law (whose success probability is
// the exact hypergeometric tail), which is the law of counting them one by one.
double hellinger_pvalue(const std::vector<std::int64_t>& pool, std::int64_t m, double d, std::int64_t samples);

}  // namespace kirv::eda
