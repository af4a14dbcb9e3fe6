// A k-d tree over the points (median splits on the widest coordinate, bounding boxes per node),
// queried for every point with a bounded best-k list; queries are spread over threads.
#include "core/neighbors.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>

namespace kirv::core::neighbors {

namespace {

constexpr size_t kLeafSize = 64;
constexpr size_t kBlock = 16;  // points whose distances are summed side by side

struct Node {
    size_t begin = 0, end = 0;
    int32_t left = -1, right = -1;
};

class Tree {
public:
    explicit Tree(const Points& p) : p_(p), order_(p.rows) {
        for (size_t i = 0; i < p.rows; ++i) order_[i] = static_cast<int64_t>(i);
        nodes_.reserve(2 * (p.rows / kLeafSize + 1));
        build(0, p.rows);
        // Coordinates in tree order, each leaf stored coordinate by coordinate, so that a leaf scan
        // reads memory in sequence and computes several points' distances side by side.
        sorted_.resize(p.rows * p.cols);
        for (const Node& nd : nodes_) {
            if (nd.left >= 0) continue;
            const size_t len = nd.end - nd.begin;
            double* leaf = &sorted_[nd.begin * p.cols];
            for (size_t i = 0; i < len; ++i)
                for (size_t j = 0; j < p.cols; ++j) leaf[j * len + i] = p.data[order_[nd.begin + i] * p.cols + j];
        }
    }

    // The row at position `i` of the tree order: neighbouring positions are near in space, so
    // answering queries in this order keeps the nodes they visit in cache.
    int64_t row_at(size_t i) const { return order_[i]; }

    // The k best of one query point, written nearest first to `out`.
    void query(size_t self, size_t k, int64_t* out) const {
        Best best(k);
        const double* q = p_.data + self * p_.cols;
        visit(0, q, best, box_distance(0, q));
        for (size_t j = 0; j < k; ++j) out[j] = best.items[j].id;
    }

private:
    struct Item {
        double dist;
        int64_t id;  // at equal distance the lower row number comes first
        bool operator<(const Item& o) const { return dist < o.dist || (dist == o.dist && id < o.id); }
    };

    struct Best {
        size_t k;
        size_t count = 0;
        std::vector<Item> items;
        explicit Best(size_t k_) : k(k_), items(k_) {}
        double worst() const { return count < k ? std::numeric_limits<double>::infinity() : items[k - 1].dist; }
        void offer(double dist, int64_t id) {
            Item it{dist, id};
            if (count == k && !(it < items[k - 1])) return;
            size_t pos = count < k ? count++ : k - 1;
            while (pos > 0 && it < items[pos - 1]) {
                items[pos] = items[pos - 1];
                --pos;
            }
            items[pos] = it;
        }
    };

    int32_t build(size_t begin, size_t end) {
        const size_t d = p_.cols;
        int32_t id = static_cast<int32_t>(nodes_.size());
        nodes_.push_back(Node{begin, end});
        lo_.resize(lo_.size() + d, std::numeric_limits<double>::infinity());
        hi_.resize(hi_.size() + d, -std::numeric_limits<double>::infinity());
        double* lo = &lo_[id * d];
        double* hi = &hi_[id * d];
        for (size_t i = begin; i < end; ++i) {
            const double* x = p_.data + order_[i] * d;
            for (size_t j = 0; j < d; ++j) {
                lo[j] = std::min(lo[j], x[j]);
                hi[j] = std::max(hi[j], x[j]);
            }
        }
        if (end - begin <= kLeafSize) return id;
        size_t dim = 0;
        double spread = -1;
        for (size_t j = 0; j < d; ++j)
            if (hi[j] - lo[j] > spread) { spread = hi[j] - lo[j]; dim = j; }
        if (!(spread > 0)) return id;  // all points equal: one leaf
        const size_t mid = begin + (end - begin) / 2;
        const double* data = p_.data;
        std::nth_element(order_.begin() + begin, order_.begin() + mid, order_.begin() + end,
                         [data, d, dim](int64_t a, int64_t b) { return data[a * d + dim] < data[b * d + dim]; });
        int32_t left = build(begin, mid);
        int32_t right = build(mid, end);
        nodes_[id].left = left;
        nodes_[id].right = right;
        return id;
    }

    double box_distance(int32_t node, const double* q) const {
        const size_t d = p_.cols;
        const double* lo = &lo_[node * d];
        const double* hi = &hi_[node * d];
        double s = 0;
        for (size_t j = 0; j < d; ++j) {
            double e = 0;
            if (q[j] < lo[j]) e = lo[j] - q[j];
            else if (q[j] > hi[j]) e = q[j] - hi[j];
            s += e * e;
        }
        return s;
    }

    void visit(int32_t node, const double* q, Best& best, double bound) const {
        if (bound > best.worst()) return;
        const Node& nd = nodes_[node];
        const size_t d = p_.cols;
        if (nd.left < 0) {
            const size_t len = nd.end - nd.begin;
            const double* leaf = &sorted_[nd.begin * d];
            double dist[kBlock];
            for (size_t b = 0; b < len; b += kBlock) {
                const size_t cnt = std::min(kBlock, len - b);
                for (size_t i = 0; i < cnt; ++i) dist[i] = 0;
                // Per point the same sum in coordinate order as one at a time; points side by side.
                for (size_t j = 0; j < d; ++j) {
                    const double* col = leaf + j * len + b;
                    const double qj = q[j];
                    for (size_t i = 0; i < cnt; ++i) {
                        const double e = col[i] - qj;
                        dist[i] += e * e;
                    }
                }
                for (size_t i = 0; i < cnt; ++i)
                    if (dist[i] <= best.worst()) best.offer(dist[i], order_[nd.begin + b + i]);
            }
            return;
        }
        const double dl = box_distance(nd.left, q), dr = box_distance(nd.right, q);
        if (dl <= dr) {
            visit(nd.left, q, best, dl);
            visit(nd.right, q, best, dr);
        } else {
            visit(nd.right, q, best, dr);
            visit(nd.left, q, best, dl);
        }
    }

    Points p_;
    std::vector<int64_t> order_;
    std::vector<Node> nodes_;
    std::vector<double> lo_, hi_;
    std::vector<double> sorted_;
};

}  // namespace

std::vector<int64_t> nearest_table(const Points& points, size_t k, unsigned threads) {
    if (k > points.rows) throw std::invalid_argument("k exceeds the number of points");
    std::vector<int64_t> out(points.rows * k);
    if (points.rows == 0 || k == 0) return out;
    Tree tree(points);
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    threads = static_cast<unsigned>(std::min<size_t>(threads, (points.rows + 1023) / 1024));
    threads = std::max(1u, threads);
    constexpr size_t kChunk = 512;
    std::atomic<size_t> next{0};
    auto work = [&]() {
        for (;;) {
            size_t start = next.fetch_add(kChunk);
            if (start >= points.rows) return;
            size_t stop = std::min(points.rows, start + kChunk);
            for (size_t i = start; i < stop; ++i) {
                const size_t row = static_cast<size_t>(tree.row_at(i));
                tree.query(row, k, &out[row * k]);
            }
        }
    };
    if (threads == 1) {
        work();
    } else {
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);
        for (auto& t : pool) t.join();
    }
    return out;
}

uint64_t fingerprint(const double* data, size_t count) {
    // Four independent multiply-rotate lanes, folded at the end.
    constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
    uint64_t lane[4] = {0x243F6A8885A308D3ull, 0x13198A2E03707344ull, 0xA4093822299F31D0ull, 0x082EFA98EC4E6C89ull};
    auto mix = [](uint64_t h, uint64_t w) {
        h ^= w * kMul;
        h = (h << 31) | (h >> 33);
        return h * 0xC2B2AE3D27D4EB4Full;
    };
    size_t i = 0;
    for (; i + 4 <= count; i += 4)
        for (int l = 0; l < 4; ++l) {
            uint64_t w;
            std::memcpy(&w, data + i + l, 8);
            lane[l] = mix(lane[l], w);
        }
    uint64_t h = count * kMul;
    for (; i < count; ++i) {
        uint64_t w;
        std::memcpy(&w, data + i, 8);
        h = mix(h, w);
    }
    for (int l = 0; l < 4; ++l) h = mix(h, lane[l]);
    h ^= h >> 29;
    return h;
}

TableCache::Table TableCache::find(const Points& points, size_t k) {
    return find_keyed(fingerprint(points.data, points.rows * points.cols), points, k);
}

TableCache::Table TableCache::find_keyed(uint64_t key, const Points& points, size_t k) {
    const size_t count = points.rows * points.cols;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->key != key || it->rows != points.rows || it->cols != points.cols || it->k != k) continue;
        if (count && std::memcmp(it->points.data(), points.data, count * sizeof(double)) != 0) continue;
        entries_.splice(entries_.begin(), entries_, it);
        ++hits_;
        return entries_.front().table;
    }
    ++misses_;
    return nullptr;
}

void TableCache::store(const Points& points, size_t k, Table table) {
    store_keyed(fingerprint(points.data, points.rows * points.cols), points, k, std::move(table));
}

void TableCache::store_keyed(uint64_t key, const Points& points, size_t k, Table table) {
    const size_t count = points.rows * points.cols;
    const size_t bytes = count * sizeof(double) + table->size() * sizeof(int64_t);
    if (bytes > max_bytes_ || max_entries_ == 0) return;
    Entry e{key, points.rows, points.cols, k, std::vector<double>(points.data, points.data + count), std::move(table)};
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_front(std::move(e));
    size_t total = 0;
    for (auto& x : entries_) total += x.bytes();
    while (entries_.size() > max_entries_ || total > max_bytes_) {
        total -= entries_.back().bytes();
        entries_.pop_back();
    }
}

TableCache::Table TableCache::get(const Points& points, size_t k, unsigned threads) {
    const uint64_t key = fingerprint(points.data, points.rows * points.cols);
    if (auto t = find_keyed(key, points, k)) return t;
    auto table = std::make_shared<const std::vector<int64_t>>(nearest_table(points, k, threads));
    store_keyed(key, points, k, table);
    return table;
}

void TableCache::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
    hits_ = misses_ = 0;
}

size_t TableCache::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

void neighbour_deviation(const int64_t* table, size_t rows, size_t k, size_t m, const double* value, double* out) {
    for (size_t i = 0; i < rows; ++i) {
        const int64_t* nb = table + i * k;
        double s = 0;
        for (size_t j = 0; j < m; ++j) s += value[nb[j]];
        out[i] = std::fabs(value[i] - s / static_cast<double>(m));
    }
}

int64_t candidates_with_flagged_neighbour(const int64_t* table, size_t rows, size_t k, const uint8_t* candidate,
                                          const uint8_t* flagged, int64_t* candidates) {
    int64_t found = 0, total = 0;
    for (size_t i = 0; i < rows; ++i) {
        if (!candidate[i]) continue;
        ++total;
        const int64_t* nb = table + i * k;
        for (size_t j = 0; j < k; ++j)
            if (flagged[nb[j]]) { ++found; break; }
    }
    if (candidates) *candidates = total;
    return found;
}

}  // namespace kirv::core::neighbors
