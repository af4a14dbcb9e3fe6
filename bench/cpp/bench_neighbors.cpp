// Neighbour tables on Gaussian points: the k-d tree and the exhaustive register-tile blocks, on one
// thread and on all threads, the search `Auto` picks, and an exhaustive scalar search of a sample
// of the queries (scaled up to all rows). Every table must be the same.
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

    // Exhaustive scalar search over a sample of queries.
    const size_t sample = std::min<size_t>(rows, 500);
    auto t = std::chrono::steady_clock::now();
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

    std::printf("neighbour table, %zu rows x %zu cols, k=%zu (Auto picks the %s)\n", rows, cols, k,
                chosen_search(pts, k) == Search::Tree ? "tree" : "blocks");
    std::printf("  exhaustive scalar search (estimated): %8.3f s\n", tb);
    std::vector<int64_t> first;
    bool same = true;
    for (Search s : {Search::Tree, Search::Blocks})
        for (unsigned threads : {1u, 0u}) {
            t = std::chrono::steady_clock::now();
            auto table = nearest_table(pts, k, threads, s);
            const double ts = seconds_since(t);
            if (first.empty()) first = table;
            same = same && table == first;
            std::printf("  %-6s %2u threads:                  %8.3f s   ratio %6.1fx\n", s == Search::Tree ? "tree" : "blocks",
                        threads ? threads : std::thread::hardware_concurrency(), ts, tb / ts);
        }
    std::printf("  tables equal: %s\n", same ? "yes" : "NO");
    return same ? 0 : 1;
}
