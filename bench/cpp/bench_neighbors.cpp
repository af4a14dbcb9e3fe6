// Neighbour tables on Gaussian points: the k-d tree on one thread and on all threads, against an
// exhaustive search of a sample of the queries (scaled up to all rows).
//   bench_neighbors [rows] [cols]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "core/neighbors.hpp"

using namespace kirv::core::neighbors;

static double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

int main(int argc, char** argv) {
    const size_t rows = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
    const size_t cols = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 10;
    const size_t k = 10;
    std::mt19937_64 rng(1);
    std::normal_distribution<double> normal;
    std::vector<double> x(rows * cols);
    for (auto& v : x) v = normal(rng);
    Points pts{x.data(), rows, cols};

    auto t = std::chrono::steady_clock::now();
    auto one = nearest_table(pts, k, 1);
    const double t1 = seconds_since(t);
    t = std::chrono::steady_clock::now();
    auto all = nearest_table(pts, k, 0);
    const double tn = seconds_since(t);

    // Exhaustive search over a sample of queries.
    const size_t sample = std::min<size_t>(rows, 500);
    t = std::chrono::steady_clock::now();
    volatile double sink = 0;
    for (size_t q = 0; q < sample; ++q) {
        double best = 1e300;
        for (size_t i = 0; i < rows; ++i) {
            double s = 0;
            for (size_t j = 0; j < cols; ++j) {
                const double e = x[i * cols + j] - x[q * cols + j];
                s += e * e;
            }
            if (s < best && i != q) best = s;
        }
        sink = sink + best;
    }
    const double tb = seconds_since(t) * static_cast<double>(rows) / static_cast<double>(sample);

    std::printf("neighbour table, %zu rows x %zu cols, k=%zu\n", rows, cols, k);
    std::printf("  exhaustive search (estimated):  %8.3f s\n", tb);
    std::printf("  k-d tree, 1 thread:             %8.3f s   ratio %6.1fx\n", t1, tb / t1);
    std::printf("  k-d tree, %2u threads:           %8.3f s   ratio %6.1fx\n", std::thread::hardware_concurrency(), tn,
                tb / tn);
    std::printf("  tables equal: %s\n", one == all ? "yes" : "NO");
    return one == all ? 0 : 1;
}
