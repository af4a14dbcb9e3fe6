// Neighbour tables: equal points collapsed into one distinct point with its rows, then every
// distinct point's nearest distinct points found by a k-d tree (median splits on the widest
// coordinate, bounding boxes per node) or exhaustively in register tiles with exact re-ranking,
// whichever the data favours; queries are spread over threads.
#include "core/neighbors.hpp"

#include "core/pooled_stats.hpp"
#include "core/scaled.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/parallel.hpp"
#include "core/simd.hpp"

namespace kirv::core::neighbors {

namespace {

constexpr size_t kLeafSize = 64;
constexpr size_t kBlock = 16;  // points whose distances are summed side by side
constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The squared distance of two points, summed coordinate by coordinate: the one exact measure
// every search ranks by.
inline double exact_distance(const double* a, const double* b, size_t d) {
    double s = 0;
    for (size_t j = 0; j < d; ++j) {
        const double e = a[j] - b[j];
        s += e * e;
    }
    return s;
}

// ---------------------------------------------------------------------------------------------
// Distinct points
// ---------------------------------------------------------------------------------------------

struct Distinct {
    size_t d = 0, k = 0;
    std::vector<double> coords;    // size() x d
    std::vector<int64_t> count;    // rows per distinct point
    std::vector<int64_t> first;    // size() x k: its first min(count, k) rows, ascending; -1 beyond
    std::vector<uint32_t> of_row;  // the distinct point of each row
    size_t size() const { return count.size(); }
    const double* at(uint32_t id) const { return coords.data() + static_cast<size_t>(id) * d; }
};

Distinct collapse(const Points& p, size_t k) {
    Distinct out;
    out.d = p.cols;
    out.k = k;
    out.of_row.resize(p.rows);
    size_t cap = 16;
    while (cap < 2 * p.rows) cap <<= 1;
    std::vector<uint32_t> slots(cap, kNone);
    std::vector<double> row(p.cols);
    for (size_t i = 0; i < p.rows; ++i) {
        const double* x = p.data + i * p.cols;
        for (size_t j = 0; j < p.cols; ++j) row[j] = x[j] + 0.0;  // -0.0 and 0.0 are one value
        size_t slot = fingerprint(row.data(), p.cols) & (cap - 1);
        uint32_t id;
        for (;;) {
            id = slots[slot];
            if (id == kNone) {
                if (out.size() >= kNone) throw std::length_error("too many distinct points");
                id = static_cast<uint32_t>(out.size());
                slots[slot] = id;
                out.coords.insert(out.coords.end(), row.begin(), row.end());
                out.count.push_back(0);
                out.first.insert(out.first.end(), k, -1);
                break;
            }
            if (std::equal(row.begin(), row.end(), out.at(id))) break;
            slot = (slot + 1) & (cap - 1);
        }
        const int64_t c = out.count[id]++;
        if (static_cast<size_t>(c) < k) out.first[id * k + static_cast<size_t>(c)] = static_cast<int64_t>(i);
        out.of_row[i] = id;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Candidates of one query
// ---------------------------------------------------------------------------------------------

// A distinct point whose distance from the query lies in [lower, upper] (equal bounds when the
// distance is exact).
struct Candidate {
    double lower, upper;
    uint32_t id;
};

// The candidates that may hold the query's k nearest rows: every distinct point whose distance can
// be at most the k-th smallest distance counted in rows (ties at that distance included), judged
// by the bounds offered so far.
class Best {
public:
    Best(size_t k, const int64_t* count) : k_(k), count_(count) {}

    double bound() const { return bound_; }
    const std::vector<Candidate>& items() const { return items_; }

    void offer(double lower, double upper, uint32_t id) {
        if (lower > bound_) return;
        // Kept in order of the upper bound.
        auto it = std::upper_bound(items_.begin(), items_.end(), upper,
                                   [](double u, const Candidate& c) { return u < c.upper; });
        items_.insert(it, Candidate{lower, upper, id});
        int64_t rows = 0;
        for (const Candidate& c : items_) {
            rows += count_[c.id];
            if (rows >= static_cast<int64_t>(k_)) {
                bound_ = c.upper;
                break;
            }
        }
        if (bound_ < kInf)
            items_.erase(std::remove_if(items_.begin(), items_.end(), [this](const Candidate& c) { return c.lower > bound_; }),
                         items_.end());
    }

private:
    size_t k_;
    const int64_t* count_;
    double bound_ = kInf;
    std::vector<Candidate> items_;
};

// The k nearest rows of a query from its candidates with exact distances: by distance, and among
// rows at one distance by row number.
void expand(const Distinct& pts, std::vector<std::pair<double, uint32_t>>& cands, int64_t* out) {
    const size_t k = pts.k;
    std::sort(cands.begin(), cands.end());
    size_t filled = 0;
    std::vector<int64_t> rows;
    for (size_t g = 0; g < cands.size() && filled < k;) {
        size_t h = g;
        rows.clear();
        while (h < cands.size() && cands[h].first == cands[g].first) {
            const int64_t* r = &pts.first[static_cast<size_t>(cands[h].second) * k];
            for (size_t t = 0; t < k && r[t] >= 0; ++t) rows.push_back(r[t]);
            ++h;
        }
        std::sort(rows.begin(), rows.end());
        for (size_t t = 0; t < rows.size() && filled < k; ++t) out[filled++] = rows[t];
        g = h;
    }
}

// ---------------------------------------------------------------------------------------------
// k-d tree over the distinct points
// ---------------------------------------------------------------------------------------------

struct Node {
    size_t begin = 0, end = 0;
    int32_t left = -1, right = -1;
};

class Tree {
public:
    explicit Tree(const Distinct& p) : p_(p), n_(p.size()), order_(n_) {
        for (size_t i = 0; i < n_; ++i) order_[i] = static_cast<uint32_t>(i);
        nodes_.reserve(2 * (n_ / kLeafSize + 1));
        build(0, n_);
        // Coordinates in tree order, each leaf stored coordinate by coordinate, so that a leaf scan
        // reads memory in sequence and computes several points' distances side by side.
        const size_t d = p.d;
        sorted_.resize(n_ * d);
        for (const Node& nd : nodes_) {
            if (nd.left >= 0) continue;
            const size_t len = nd.end - nd.begin;
            double* leaf = &sorted_[nd.begin * d];
            for (size_t i = 0; i < len; ++i)
                for (size_t j = 0; j < d; ++j) leaf[j * len + i] = p.at(order_[nd.begin + i])[j];
        }
    }

    // The distinct point at position `i` of the tree order: neighbouring positions are near in
    // space, so answering queries in this order keeps the nodes they visit in cache.
    uint32_t point_at(size_t i) const { return order_[i]; }

    // The candidates of one distinct point; `visited` counts the distances computed.
    Best query(uint32_t self, size_t& visited) const {
        Best best(p_.k, p_.count.data());
        const double* q = p_.at(self);
        visit(0, q, best, box_distance(0, q), visited);
        return best;
    }

private:
    int32_t build(size_t begin, size_t end) {
        const size_t d = p_.d;
        int32_t id = static_cast<int32_t>(nodes_.size());
        nodes_.push_back(Node{begin, end});
        lo_.resize(lo_.size() + d, kInf);
        hi_.resize(hi_.size() + d, -kInf);
        double* lo = &lo_[id * d];
        double* hi = &hi_[id * d];
        for (size_t i = begin; i < end; ++i) {
            const double* x = p_.at(order_[i]);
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
        const Distinct& p = p_;
        std::nth_element(order_.begin() + begin, order_.begin() + mid, order_.begin() + end,
                         [&p, dim](uint32_t a, uint32_t b) { return p.at(a)[dim] < p.at(b)[dim]; });
        int32_t left = build(begin, mid);
        int32_t right = build(mid, end);
        nodes_[id].left = left;
        nodes_[id].right = right;
        return id;
    }

    double box_distance(int32_t node, const double* q) const {
        const size_t d = p_.d;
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

    void visit(int32_t node, const double* q, Best& best, double bound, size_t& visited) const {
        if (bound > best.bound()) return;
        const Node& nd = nodes_[node];
        const size_t d = p_.d;
        if (nd.left < 0) {
            const size_t len = nd.end - nd.begin;
            visited += len;
            const double* leaf = &sorted_[nd.begin * d];
            double dist[kBlock];
            for (size_t b = 0; b < len; b += kBlock) {
                const size_t cnt = std::min(kBlock, len - b);
                for (size_t i = 0; i < cnt; ++i) dist[i] = 0;
                // Per point the same sum in coordinate order as `exact_distance`; points side by side.
                for (size_t j = 0; j < d; ++j) {
                    const double* col = leaf + j * len + b;
                    const double qj = q[j];
                    for (size_t i = 0; i < cnt; ++i) {
                        const double e = col[i] - qj;
                        dist[i] += e * e;
                    }
                }
                for (size_t i = 0; i < cnt; ++i)
                    if (dist[i] <= best.bound()) best.offer(dist[i], dist[i], order_[nd.begin + b + i]);
            }
            return;
        }
        const double dl = box_distance(nd.left, q), dr = box_distance(nd.right, q);
        if (dl <= dr) {
            visit(nd.left, q, best, dl, visited);
            visit(nd.right, q, best, dr, visited);
        } else {
            visit(nd.right, q, best, dr, visited);
            visit(nd.left, q, best, dl, visited);
        }
    }

    const Distinct& p_;
    size_t n_;
    std::vector<uint32_t> order_;
    std::vector<Node> nodes_;
    std::vector<double> lo_, hi_;
    std::vector<double> sorted_;
};

// Every distinct point's k nearest rows (size() x k) by the tree.
std::vector<int64_t> tree_search(const Distinct& pts, const Tree& tree, unsigned threads) {
    const size_t n = pts.size(), k = pts.k;
    std::vector<int64_t> out(n * k);
    threads = thread_count(n, 1024, threads);
    constexpr size_t kChunk = 512;
    std::atomic<size_t> next{0};
    parallel_ranges(threads, threads, [&](unsigned, size_t, size_t) {
        std::vector<std::pair<double, uint32_t>> cands;
        for (;;) {
            const size_t start = next.fetch_add(kChunk);
            if (start >= n) return;
            const size_t stop = std::min(n, start + kChunk);
            for (size_t i = start; i < stop; ++i) {
                const uint32_t self = tree.point_at(i);
                size_t visited = 0;
                Best best = tree.query(self, visited);
                cands.clear();
                for (const Candidate& c : best.items()) cands.emplace_back(c.upper, c.id);
                expand(pts, cands, &out[static_cast<size_t>(self) * k]);
            }
        }
    });
    return out;
}

// ---------------------------------------------------------------------------------------------
// Blocks of matrix products
// ---------------------------------------------------------------------------------------------

// Exhaustive comparison in blocks. Squared distances are first estimated in single precision as
// |q|^2 + |p|^2 - 2 q.p, a few queries against a panel of points at a time, with the products
// accumulated in registers (no product matrix is written out). Each estimate carries a bound on its
// error (the points rounded to single precision and the rounding of the sums), so the candidates
// kept include every point whose exact distance can reach the k-th; exact distances in double
// precision then decide. Distances are symmetric: the points are cut into blocks, each pair of
// blocks is compared once and serves the queries of both; the pairs are scheduled in rounds in
// which no block appears twice, so no two threads ever update the same point's candidates.

constexpr size_t kLanes = 16;       // points per panel
constexpr size_t kMicro = 6;        // queries per register tile
constexpr size_t kBlockPoints = 192;  // points per block: a multiple of kLanes and of kMicro
constexpr size_t kPanelsPerBlock = kBlockPoints / kLanes;
constexpr size_t kTilesPerBlock = kBlockPoints / kMicro;

// The points in single precision twice over: in panels of kLanes (panel-major, then coordinate,
// then lane) and in query tiles of kMicro (tile-major, then coordinate, then query). Padding points
// have an infinite norm, so that no estimate of them is ever kept.
struct Layout {
    size_t d = 0, blocks = 0;
    std::vector<float> panels, tiles, norm;
};

Layout make_layout(const Distinct& pts, const std::vector<uint32_t>& order, const std::vector<double>& norm) {
    Layout l;
    l.d = pts.d;
    const size_t n = pts.size(), d = pts.d;
    l.blocks = (n + kBlockPoints - 1) / kBlockPoints;
    const size_t padded = l.blocks * kBlockPoints;
    l.panels.assign(padded * d, 0.0f);
    l.tiles.assign(padded * d, 0.0f);
    l.norm.assign(padded, std::numeric_limits<float>::infinity());
    for (size_t i = 0; i < n; ++i) {
        const double* x = pts.at(order[i]);
        float* panel = &l.panels[(i / kLanes) * kLanes * d];
        float* tile = &l.tiles[(i / kMicro) * kMicro * d];
        for (size_t j = 0; j < d; ++j) {
            panel[j * kLanes + i % kLanes] = static_cast<float>(x[j]);
            tile[j * kMicro + i % kMicro] = static_cast<float>(x[j]);
        }
        l.norm[i] = static_cast<float>(norm[i]);
    }
    return l;
}

// Eight floats, one vector register of AVX2 (two of the baseline instruction set).
typedef float Float8 __attribute__((vector_size(32)));
typedef int Int8 __attribute__((vector_size(32)));

// One register tile: kMicro queries (`q`, coordinate-major) against one panel. Writes, for every
// pair, the estimate minus its error bound (`lower`); returns whether any of them is at most the
// limit of its query (`qlimit`) or of its point (`plimit`).
KIRV_FMA_CLONES bool tile_lower(const float* q, const float* qnorm, const float* panel, const float* pnorm, size_t d,
                                float slack, const float* qlimit, const float* plimit, float* lower) {
    static_assert(kLanes == 16, "a panel is two vectors wide");
    Float8 acc[kMicro][2];
    for (size_t a = 0; a < kMicro; ++a) acc[a][0] = acc[a][1] = Float8{};
    for (size_t j = 0; j < d; ++j) {
        Float8 c0, c1;
        std::memcpy(&c0, panel + j * kLanes, sizeof c0);
        std::memcpy(&c1, panel + j * kLanes + 8, sizeof c1);
        const float* qj = q + j * kMicro;
        for (size_t a = 0; a < kMicro; ++a) {
            const float v = qj[a];
            const Float8 qa = {v, v, v, v, v, v, v, v};
            acc[a][0] += qa * c0;
            acc[a][1] += qa * c1;
        }
    }
    Float8 p0, p1, m0, m1;
    std::memcpy(&p0, pnorm, sizeof p0);
    std::memcpy(&p1, pnorm + 8, sizeof p1);
    std::memcpy(&m0, plimit, sizeof m0);
    std::memcpy(&m1, plimit + 8, sizeof m1);
    Int8 hit = Int8{};
    for (size_t a = 0; a < kMicro; ++a) {
        const Float8 s0 = qnorm[a] + p0, s1 = qnorm[a] + p1;
        const Float8 l0 = (s0 - 2.0f * acc[a][0]) - slack * s0;
        const Float8 l1 = (s1 - 2.0f * acc[a][1]) - slack * s1;
        std::memcpy(lower + a * kLanes, &l0, sizeof l0);
        std::memcpy(lower + a * kLanes + 8, &l1, sizeof l1);
        const float v = qlimit[a];
        const Float8 lim = {v, v, v, v, v, v, v, v};
        hit |= (l0 <= lim) | (l1 <= lim) | (l0 <= m0) | (l1 <= m1);
    }
    int any = 0;
    for (int t = 0; t < 8; ++t) any |= hit[t];
    return any != 0;
}

// A barrier for a fixed number of threads, reusable round after round.
class Barrier {
public:
    explicit Barrier(unsigned count) : count_(count) {}
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        const size_t generation = generation_;
        if (++arrived_ == count_) {
            arrived_ = 0;
            ++generation_;
            cv_.notify_all();
            return;
        }
        cv_.wait(lock, [&] { return generation_ != generation; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    unsigned count_;
    unsigned arrived_ = 0;
    size_t generation_ = 0;
};

// The pairs of blocks of one round of a round-robin schedule (the circle method): over rounds
// 0 .. slots - 2 every pair of distinct blocks meets once. `slots` is even; a block numbered
// `blocks` or above is a bye.
void round_pairs(size_t slots, size_t round, size_t blocks, std::vector<std::pair<size_t, size_t>>& out) {
    out.clear();
    const size_t m = slots - 1;
    for (size_t i = 0; i < slots / 2; ++i) {
        const size_t a = i == 0 ? m : (round + i) % m;
        const size_t b = (round + m - i) % m;
        if (a < blocks && b < blocks) out.emplace_back(std::min(a, b), std::max(a, b));
    }
}

// `order` lists the distinct points in the order they are laid out: points near in space near in
// the order (the tree's), so that a block compared with itself already finds close candidates.
std::vector<int64_t> block_search(const Distinct& pts, const std::vector<uint32_t>& order, unsigned threads) {
    const size_t n = pts.size(), k = pts.k, d = pts.d;
    std::vector<int64_t> out(n * k);
    // Positions in the layout stand for the points; counts are read by position.
    std::vector<int64_t> count(n);
    std::vector<double> norm(n);
    for (size_t i = 0; i < n; ++i) {
        const double* x = pts.at(order[i]);
        double s = 0;
        for (size_t j = 0; j < d; ++j) s += x[j] * x[j];
        norm[i] = s;
        count[i] = pts.count[order[i]];
    }
    const Layout lay = make_layout(pts, order, norm);
    // Error of an estimate, relative to |q|^2 + |p|^2: the coordinates rounded to single precision
    // (2 units of its last place), the d products summed (d units), the final sums (3 units), and
    // the error of the exact distance itself; taken twice over.
    const float slack = static_cast<float>(2.0 * static_cast<double>(d + 8) * std::ldexp(1.0, -24));
    std::vector<Best> best(n, Best(k, count.data()));
    // Estimates are compared with a point's k-th exact distance plus the largest error an estimate
    // of it can carry; padding points get a limit no estimate meets.
    std::vector<float> limit(lay.blocks * kBlockPoints, -std::numeric_limits<float>::infinity());
    std::fill(limit.begin(), limit.begin() + n, std::numeric_limits<float>::infinity());
    auto update_limit = [&](size_t i) {
        const double bound = best[i].bound();
        limit[i] = bound < kInf ? static_cast<float>(bound) * (1.0f + 4 * slack) + 1e-30f
                                : std::numeric_limits<float>::infinity();
    };

    // Queries of block `qb` against the points of block `pb`: each pair's estimate tested against
    // the query's limit, and also against the point's when `both` (the pair serves both).
    auto compare = [&](size_t qb, size_t pb, bool both) {
        static const float kNever[kLanes] = {-INFINITY, -INFINITY, -INFINITY, -INFINITY, -INFINITY, -INFINITY,
                                             -INFINITY, -INFINITY, -INFINITY, -INFINITY, -INFINITY, -INFINITY,
                                             -INFINITY, -INFINITY, -INFINITY, -INFINITY};
        float lower[kMicro * kLanes];
        for (size_t tile = 0; tile < kTilesPerBlock; ++tile) {
            const size_t q0 = qb * kBlockPoints + tile * kMicro;
            if (q0 >= n) break;
            const float* qt = &lay.tiles[q0 * d];
            for (size_t c = 0; c < kPanelsPerBlock; ++c) {
                const size_t p0 = pb * kBlockPoints + c * kLanes;
                if (p0 >= n) break;
                const float* plimit = both ? &limit[p0] : kNever;
                if (!tile_lower(qt, &lay.norm[q0], &lay.panels[p0 * d], &lay.norm[p0], d, slack, &limit[q0], plimit,
                                lower))
                    continue;
                // Lanes holding points (the last panel may be partly padding).
                const uint32_t lanes = n - p0 >= kLanes ? 0xFFFFu : (1u << (n - p0)) - 1u;
                for (size_t a = 0; a < kMicro && q0 + a < n; ++a) {
                    // The pairs of this query whose estimate meets either limit.
                    const float* lo = lower + a * kLanes;
                    const float lq = limit[q0 + a];
                    uint32_t bits = 0;
                    for (size_t t = 0; t < kLanes; ++t)
                        bits |= static_cast<uint32_t>(lo[t] <= lq || lo[t] <= plimit[t]) << t;
                    bits &= lanes;
                    if (!bits) continue;
                    const size_t q = q0 + a;
                    const double* x = pts.at(order[q]);
                    for (; bits; bits &= bits - 1) {
                        const size_t t = static_cast<size_t>(__builtin_ctz(bits));
                        const size_t p = p0 + t;
                        // Limits move as candidates arrive: test against the current ones.
                        const bool for_q = lower[a * kLanes + t] <= limit[q];
                        const bool for_p = both && lower[a * kLanes + t] <= limit[p];
                        if (!for_q && !for_p) continue;
                        // The pair's exact distance decides from here on.
                        const double e = exact_distance(x, pts.at(order[p]), d);
                        if (for_q) {
                            best[q].offer(e, e, static_cast<uint32_t>(p));
                            update_limit(q);
                        }
                        if (for_p) {
                            best[p].offer(e, e, static_cast<uint32_t>(q));
                            update_limit(p);
                        }
                    }
                }
            }
        }
    };

    const size_t blocks = lay.blocks;
    const size_t slots = blocks + (blocks % 2);  // an even number of places in the schedule
    const size_t rounds = slots >= 2 ? slots - 1 : 0;
    threads = thread_count(blocks, 2, threads);
    Barrier barrier(threads);
    std::atomic<size_t> next_diag{0};
    std::vector<std::atomic<size_t>> next(rounds == 0 ? 1 : rounds);
    for (auto& a : next) a.store(0);
    // A failure in one thread (memory) must not leave the others waiting at a barrier: every
    // thread goes through every barrier, and the first failure is raised at the end.
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    std::mutex error_mutex;
    auto guarded = [&](size_t qb, size_t pb, bool both) {
        if (failed.load(std::memory_order_relaxed)) return;
        try {
            compare(qb, pb, both);
        } catch (...) {
            std::lock_guard<std::mutex> lock(error_mutex);
            if (!error) error = std::current_exception();
            failed = true;
        }
    };
    parallel_ranges(threads, threads, [&](unsigned, size_t, size_t) {
        // Each block against itself first: the closest points of the same block give every query
        // a first limit.
        for (size_t b; (b = next_diag.fetch_add(1)) < blocks;) guarded(b, b, false);
        barrier.wait();
        std::vector<std::pair<size_t, size_t>> pairs;
        for (size_t r = 0; r < rounds; ++r) {
            round_pairs(slots, r, blocks, pairs);
            for (size_t i; (i = next[r].fetch_add(1)) < pairs.size();) guarded(pairs[i].first, pairs[i].second, true);
            barrier.wait();
        }
    });
    if (error) std::rethrow_exception(error);
    std::vector<std::pair<double, uint32_t>> cands;
    for (size_t q = 0; q < n; ++q) {
        cands.clear();
        for (const Candidate& c : best[q].items()) cands.emplace_back(c.upper, order[c.id]);
        expand(pts, cands, &out[static_cast<size_t>(order[q]) * k]);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Choosing the search
// ---------------------------------------------------------------------------------------------

constexpr size_t kFewPoints = 4096;  // exhaustive comparison is cheap below this many distinct points
constexpr size_t kTrialQueries = 200;
constexpr double kTreeShare = 0.1;  // the largest share of points the tree may visit per query

// Whether blocks beat the tree: a distance in the tree costs about ten times one of the register
// tiles (scattered reads, scalar bookkeeping), so the tree wins only while it visits a small share
// of the points.
bool blocks_win(const Distinct& pts, const Tree& tree) {
    const size_t n = pts.size();
    const size_t trials = std::min(n, kTrialQueries);
    // The trial stops as soon as the tree has visited more than its share over all trials.
    const double most = kTreeShare * static_cast<double>(n) * static_cast<double>(trials);
    size_t visited = 0;
    for (size_t t = 0; t < trials; ++t) {
        tree.query(static_cast<uint32_t>(t * n / trials), visited);
        if (static_cast<double>(visited) > most) return true;
    }
    return false;
}

// The distinct points in the tree's order.
std::vector<uint32_t> tree_order(const Tree& tree, size_t n) {
    std::vector<uint32_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = tree.point_at(i);
    return order;
}

std::vector<int64_t> distinct_table(const Distinct& pts, unsigned threads, Search search, Search* chosen) {
    const Tree tree(pts);
    if (search == Search::Auto)
        search = pts.size() <= kFewPoints || blocks_win(pts, tree) ? Search::Blocks : Search::Tree;
    if (chosen) {
        *chosen = search;
        return {};
    }
    if (search == Search::Blocks) return block_search(pts, tree_order(tree, pts.size()), threads);
    return tree_search(pts, tree, threads);
}

}  // namespace

std::vector<int64_t> nearest_table(const Points& points, size_t k, unsigned threads, Search search) {
    if (k > points.rows) throw std::invalid_argument("k exceeds the number of points");
    std::vector<int64_t> out(points.rows * k);
    if (points.rows == 0 || k == 0) return out;
    const Distinct pts = collapse(points, k);
    const std::vector<int64_t> by_point = distinct_table(pts, threads, search, nullptr);
    for (size_t i = 0; i < points.rows; ++i)
        std::memcpy(&out[i * k], &by_point[static_cast<size_t>(pts.of_row[i]) * k], k * sizeof(int64_t));
    return out;
}

Search chosen_search(const Points& points, size_t k, unsigned threads) {
    if (points.rows == 0 || k == 0 || k > points.rows) return Search::Tree;
    Search chosen = Search::Tree;
    distinct_table(collapse(points, k), threads, Search::Auto, &chosen);
    return chosen;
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

void neighbour_disagreement(const int64_t* table, size_t rows, size_t k, size_t m, const int64_t* code, double* out) {
    for (size_t i = 0; i < rows; ++i) {
        const int64_t* nb = table + i * k;
        const int64_t own = code[i];
        bool missing = own < 0;
        size_t differ = 0;
        for (size_t j = 0; j < m; ++j) {
            const int64_t other = code[nb[j]];
            missing = missing || other < 0;
            differ += other != own;
        }
        out[i] = missing ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(differ) / static_cast<double>(m);
    }
}

void standardise(const double* columns, size_t stride, size_t cols, const uint32_t* rows, size_t n, double* out) {
    std::vector<double> column(n), centred(n);
    const double count = static_cast<double>(n);
    // Several columns: NumPy adds the rows of a C-ordered matrix one after the other; one column is
    // contiguous, and summed pairwise.
    auto sum = [&](const std::vector<double>& v) {
        if (cols == 1) return numpy_sum(v.data(), n);
        double s = 0.0;
        for (size_t i = 0; i < n; ++i) s += v[i];
        return s;
    };
    const double eps = std::numeric_limits<double>::epsilon();
    for (size_t j = 0; j < cols; ++j) {
        const double* values = columns + j * stride;
        for (size_t i = 0; i < n; ++i) column[i] = values[rows[i]];
        // Values of an extreme magnitude are standardised as the same values times a power of two:
        // the result is the same, and their squares stay finite.
        scaled::normalise(column.data(), n);
        const double mean = (0.0 + sum(column)) / count;
        for (size_t i = 0; i < n; ++i) centred[i] = column[i] - mean;
        const double correction = sum(centred);
        for (size_t i = 0; i < n; ++i) centred[i] = centred[i] * centred[i];
        const double var = (sum(centred) - correction * correction / count) / count;
        const double bound = count * eps * var + (count * mean * eps) * (count * mean * eps);
        const double scale = var <= bound ? 1.0 : std::sqrt(var);
        for (size_t i = 0; i < n; ++i) out[i * cols + j] = (column[i] - mean) / scale;
    }
}

namespace {

// dist[i] += (col[i] - x)^2 for i < n: each point's sum in coordinate order, as `exact_distance`
// makes it (no fused multiply-add, so both builds give the same digits).
KIRV_VECTOR_CLONES void add_squared_gaps(const double* col, double x, size_t n, double* dist) {
    for (size_t i = 0; i < n; ++i) {
        const double e = col[i] - x;
        dist[i] += e * e;
    }
}

// The k smallest (distance, row) pairs offered so far, ascending.
struct Nearest {
    std::vector<std::pair<double, int64_t>> best;
    size_t k;
    explicit Nearest(size_t k_) : k(k_) { best.reserve(k_ + 1); }
    void offer(double d, int64_t row) {
        if (best.size() == k && !(std::make_pair(d, row) < best.back())) return;
        const std::pair<double, int64_t> item{d, row};
        best.insert(std::upper_bound(best.begin(), best.end(), item), item);
        if (best.size() > k) best.pop_back();
    }
};

}  // namespace

std::vector<int64_t> exhaustive_table(const Points& points, size_t k) {
    const size_t n = points.rows, d = points.cols;
    if (k > n) throw std::invalid_argument("k exceeds the number of points");
    // Coordinates column by column, so that a point's distances to the points after it are summed
    // side by side; a pair's distance serves both of its points.
    std::vector<double> by_column(n * d);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < d; ++j) by_column[j * n + i] = points.data[i * d + j];
    std::vector<Nearest> nearest;
    nearest.reserve(n);
    for (size_t q = 0; q < n; ++q) nearest.emplace_back(k);
    // Each point's k-th smallest distance once it has k: a distance above it is turned away without
    // looking at the point's list (what may tie with it, or is NaN, goes to the list to decide).
    std::vector<double> worst(n, std::numeric_limits<double>::infinity());
    auto offer = [&](size_t to, double gap, size_t row) {
        Nearest& list = nearest[to];
        list.offer(gap, static_cast<int64_t>(row));
        if (list.best.size() == k) worst[to] = list.best.back().first;
    };
    std::vector<double> dist(n);
    for (size_t q = 0; q < n; ++q) {
        const size_t rest = n - q;  // q itself and the points after it
        std::fill(dist.begin(), dist.begin() + rest, 0.0);
        const double* x = points.data + q * d;
        for (size_t j = 0; j < d; ++j) add_squared_gaps(by_column.data() + j * n + q, x[j], rest, dist.data());
        offer(q, dist[0], q);
        const double* after = worst.data() + q;
        for (size_t i = 1; i < rest; ++i) {
            const double gap = dist[i];
            if (!(gap > worst[q])) offer(q, gap, q + i);
            if (!(gap > after[i])) offer(q + i, gap, q);
        }
    }
    std::vector<int64_t> out(n * k);
    for (size_t q = 0; q < n; ++q)
        for (size_t j = 0; j < k; ++j) out[q * k + j] = nearest[q].best[j].second;
    return out;
}

double consistency(const double* columns, size_t stride, size_t cols, const uint32_t* rows, size_t n,
                   const double* pred, size_t k, size_t m, unsigned threads) {
    std::vector<double> scaled(n * cols);
    standardise(columns, stride, cols, rows, n, scaled.data());
    const Points points{scaled.data(), n, cols};
    // Few rows: comparing every pair costs less than setting up a search.
    std::vector<int64_t> table = n <= kExhaustiveRows ? exhaustive_table(points, k) : nearest_table(points, k, threads);
    std::vector<double> value(n), deviation(n);
    for (size_t i = 0; i < n; ++i) value[i] = pred[rows[i]];
    neighbour_deviation(table.data(), n, k, m, value.data(), deviation.data());
    return 1.0 - numpy_sum(deviation.data(), n) / static_cast<double>(n);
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
