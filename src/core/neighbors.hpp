// Exact k-nearest-neighbour tables of a set of points among themselves (Euclidean distance), and a
// small cache of such tables so that repeated questions about the same rows reuse one search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

namespace kirv::core::neighbors {

// A row-major matrix of `rows` points with `cols` coordinates each.
struct Points {
    const double* data = nullptr;
    size_t rows = 0;
    size_t cols = 0;
};

// How the neighbours are searched; every way gives the same table.
//   Tree:   a k-d tree over the distinct points, distances summed coordinate by coordinate.
//   Blocks: exhaustive, distances of blocks of points estimated in single precision in register
//           tiles (a fused matrix product), every estimate within its error bound of a point's k-th
//           distance then ranked by its exact distance.
//   Auto:   chosen by the data: few distinct points are compared exhaustively; otherwise the tree,
//           unless a trial of it on a sample of queries shows that it would visit a large share of
//           the points (high dimension without structure).
enum class Search { Auto, Tree, Blocks };

// For every point, the row numbers of its `k` nearest points (itself included), nearest first:
// a row-major `rows x k` table. Distances are compared as sums of squared coordinate differences;
// at equal distance the lower row number comes first. So a point is its own first neighbour unless
// it has duplicates: then the duplicates with the lowest row numbers lead, as they would for any
// other point, and the point need not be among its own `k`. Equal points are searched once, as one
// point standing for all their rows. `k` must not exceed `rows`. The work runs on up to `threads`
// threads (0: as many as the machine has).
std::vector<int64_t> nearest_table(const Points& points, size_t k, unsigned threads = 0, Search search = Search::Auto);

// The same table as `nearest_table`, by comparing every pair of points on the calling thread.
std::vector<int64_t> exhaustive_table(const Points& points, size_t k);
// Up to this many rows `consistency` compares every pair.
constexpr size_t kExhaustiveRows = 512;

// The way `Auto` would search these points (for benchmarks and tests).
Search chosen_search(const Points& points, size_t k, unsigned threads = 0);

// A 64-bit fingerprint of a block of doubles (bit patterns), for cache keys.
uint64_t fingerprint(const double* data, size_t count);

// Keeps the tables of the last few point sets, within a byte budget. A hit compares the stored
// copy of the points exactly, so a fingerprint collision can never hand out a wrong table.
class TableCache {
public:
    explicit TableCache(size_t max_entries = 4, size_t max_bytes = size_t(256) << 20)
        : max_entries_(max_entries), max_bytes_(max_bytes) {}

    using Table = std::shared_ptr<const std::vector<int64_t>>;

    // The table for these points and k, or null.
    Table find(const Points& points, size_t k);
    // Remembers a table (dropping the least recently used ones beyond the budget).
    void store(const Points& points, size_t k, Table table);
    // Looks up, else computes with `nearest_table` and stores.
    Table get(const Points& points, size_t k, unsigned threads = 0);

    void clear();
    size_t size() const;
    size_t hits() const { return hits_; }
    size_t misses() const { return misses_; }

private:
    Table find_keyed(uint64_t key, const Points& points, size_t k);
    void store_keyed(uint64_t key, const Points& points, size_t k, Table table);

    struct Entry {
        uint64_t key;
        size_t rows, cols, k;
        std::vector<double> points;
        Table table;
        size_t bytes() const { return points.size() * sizeof(double) + table->size() * sizeof(int64_t); }
    };
    size_t max_entries_;
    size_t max_bytes_;
    mutable std::mutex mutex_;
    std::list<Entry> entries_;  // most recently used first
    std::atomic<size_t> hits_{0}, misses_{0};
};

// Mean over rows of |value[i] - mean of value over the first `m` entries of row i's neighbour list|,
// written per row into `out` (n values).
void neighbour_deviation(const int64_t* table, size_t rows, size_t k, size_t m, const double* value, double* out);

// For predictions given as class codes (a negative code: no prediction), the share of the first `m`
// entries of row i's neighbour list whose class differs from row i's own, written per row into
// `out`; NaN where row i or one of those neighbours has no prediction. For two classes this is what
// `neighbour_deviation` gives for the classes coded 0 and 1, whichever class is coded 1.
void neighbour_disagreement(const int64_t* table, size_t rows, size_t k, size_t m, const int64_t* code, double* out);

// Standardises rows `rows[0..n)` of a column-major table (`cols` columns of `stride` values each)
// as scikit-learn's StandardScaler fitted on the same rows and applied to them, with its digits:
// each column centred on its mean and divided by its standard deviation (the sums NumPy makes over
// a C-ordered copy of the rows: row after row for several columns, pairwise for one), a column
// whose variance lies within the rounding bound of a constant one divided by 1. A column of values
// of an extreme magnitude (see scaled.hpp) is standardised as those values times a power of two,
// so that its squares stay finite. Writes a row-major `n x cols` matrix to `out`.
void standardise(const double* columns, size_t stride, size_t cols, const uint32_t* rows, size_t n, double* out);

// The consistency of predictions among neighbouring rows: the rows `rows[0..n)` (ascending)
// standardised as above, each row's `k` nearest rows among them (`nearest_table`), and 1 minus
// NumPy's mean of |pred[row] - mean pred of its first `m` neighbours|, unrounded. `n` must be at
// least `k`.
double consistency(const double* columns, size_t stride, size_t cols, const uint32_t* rows, size_t n,
                   const double* pred, size_t k, size_t m, unsigned threads);

// Among the candidate rows, how many have at least one flagged row in their neighbour list.
int64_t candidates_with_flagged_neighbour(const int64_t* table, size_t rows, size_t k, const uint8_t* candidate,
                                          const uint8_t* flagged, int64_t* candidates);

}  // namespace kirv::core::neighbors
