// Neighbour tables: equal points collapsed into one distinct point with its rows, then every
// distinct point's nearest distinct points found by a k-d tree (median splits on the widest
// coordinate, bounding boxes per node) or exhaustively in register tiles with exact re-ranking,
// whichever the data favours; queries are spread over threads.
#include "core/neighbors.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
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
// |q|^2 + |p|^2 - 2 q.p, a small block of queries against a panel of points at a time, with the
// products accumulated in registers (no product matrix is written out). Each estimate carries a
// bound on its error (the points rounded to single precision and the rounding of the sums), so the
// candidates kept include every point whose exact distance can reach the k-th; exact distances in
// double precision then decide.

constexpr size_t kLanes = 16;       // points per panel
constexpr size_t kMicro = 6;        // queries per register tile
constexpr size_t kQueryBlock = 192;  // queries sharing one pass over the points (a multiple of kMicro)

// The points in panels of kLanes: panel-major, then coordinate, then lane; missing lanes of the
// last panel have an infinite norm, so that they are never kept.
struct Panels {
    size_t d = 0, count = 0;
    std::vector<float> coords;
    std::vector<float> norm;  // per point, panels padded
};

Panels make_panels(const Distinct& pts, const std::vector<double>& norm) {
    Panels p;
    p.d = pts.d;
    const size_t n = pts.size();
    p.count = (n + kLanes - 1) / kLanes;
    p.coords.assign(p.count * kLanes * p.d, 0.0f);
    p.norm.assign(p.count * kLanes, std::numeric_limits<float>::infinity());
    for (size_t i = 0; i < n; ++i) {
        const double* x = pts.at(static_cast<uint32_t>(i));
        float* panel = &p.coords[(i / kLanes) * kLanes * p.d];
        for (size_t j = 0; j < p.d; ++j) panel[j * kLanes + i % kLanes] = static_cast<float>(x[j]);
        p.norm[i] = static_cast<float>(norm[i]);
    }
    return p;
}

// Eight floats, one vector register of AVX2 (two of the baseline instruction set).
typedef float Float8 __attribute__((vector_size(32)));
typedef int Int8 __attribute__((vector_size(32)));

// One register tile: kMicro queries against one panel. `q` holds the queries coordinate-major
// (kMicro values per coordinate). Writes, for every pair, the estimate minus its error bound
// (`lower`); returns whether any of them is at most its query's `limit`.
KIRV_FMA_CLONES bool tile_lower(const float* q, const float* qnorm, const float* panel, const float* pnorm, size_t d,
                                float slack, const float* limit, float* lower) {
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
    Float8 p0, p1;
    std::memcpy(&p0, pnorm, sizeof p0);
    std::memcpy(&p1, pnorm + 8, sizeof p1);
    Int8 hit = Int8{};
    for (size_t a = 0; a < kMicro; ++a) {
        const Float8 s0 = qnorm[a] + p0, s1 = qnorm[a] + p1;
        const Float8 l0 = (s0 - 2.0f * acc[a][0]) - slack * s0;
        const Float8 l1 = (s1 - 2.0f * acc[a][1]) - slack * s1;
        std::memcpy(lower + a * kLanes, &l0, sizeof l0);
        std::memcpy(lower + a * kLanes + 8, &l1, sizeof l1);
        const Float8 lim = Float8{} + limit[a];
        hit |= (l0 <= lim) | (l1 <= lim);
    }
    int any = 0;
    for (int t = 0; t < 8; ++t) any |= hit[t];
    return any != 0;
}

std::vector<int64_t> block_search(const Distinct& pts, unsigned threads) {
    const size_t n = pts.size(), k = pts.k, d = pts.d;
    std::vector<int64_t> out(n * k);
    std::vector<double> norm(n);
    for (size_t i = 0; i < n; ++i) {
        const double* x = pts.at(static_cast<uint32_t>(i));
        double s = 0;
        for (size_t j = 0; j < d; ++j) s += x[j] * x[j];
        norm[i] = s;
    }
    const Panels panels = make_panels(pts, norm);
    // Error of an estimate, relative to |q|^2 + |p|^2: the coordinates rounded to single precision
    // (2 units of its last place), the d products summed (d units), the final sums (3 units), and
    // the error of the exact distance itself; taken twice over.
    const float slack = static_cast<float>(2.0 * static_cast<double>(d + 8) * std::ldexp(1.0, -24));
    // Panels per pass: as many as fit in a core's second-level cache.
    const size_t panels_per_pass = std::max<size_t>(1, (size_t(256) << 10) / (kLanes * d * sizeof(float)));
    const size_t blocks = (n + kQueryBlock - 1) / kQueryBlock;
    threads = thread_count(blocks, 2, threads);
    std::atomic<size_t> next{0};
    parallel_ranges(threads, threads, [&](unsigned, size_t, size_t) {
        std::vector<float> q(kQueryBlock * d), qnorm(kQueryBlock);  // kQueryBlock is a multiple of kMicro
        float lower[kMicro * kLanes];
        std::vector<Best> best;
        std::vector<float> limit(kQueryBlock);
        std::vector<std::pair<double, uint32_t>> cands;
        for (size_t b; (b = next.fetch_add(1)) < blocks;) {
            const size_t q0 = b * kQueryBlock, qn = std::min(kQueryBlock, n - q0);
            const size_t tiles = (qn + kMicro - 1) / kMicro;
            // Queries in single precision, tile by tile and coordinate-major within a tile; the
            // padding repeats the last query.
            for (size_t a = 0; a < tiles * kMicro; ++a) {
                const size_t src = q0 + std::min(a, qn - 1);
                const double* x = pts.at(static_cast<uint32_t>(src));
                float* tile = &q[(a / kMicro) * kMicro * d];
                for (size_t j = 0; j < d; ++j) tile[j * kMicro + a % kMicro] = static_cast<float>(x[j]);
                qnorm[a] = static_cast<float>(norm[src]);
            }
            best.assign(qn, Best(k, pts.count.data()));
            // Padding queries get a limit no estimate can meet.
            for (size_t a = 0; a < kQueryBlock; ++a)
                limit[a] = a < qn ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
            for (size_t c0 = 0; c0 < panels.count; c0 += panels_per_pass) {
                const size_t c1 = std::min(panels.count, c0 + panels_per_pass);
                for (size_t tile = 0; tile < tiles; ++tile) {
                    const size_t a0 = tile * kMicro;
                    for (size_t c = c0; c < c1; ++c) {
                        if (!tile_lower(&q[a0 * d], &qnorm[a0], &panels.coords[c * kLanes * d], &panels.norm[c * kLanes],
                                        d, slack, &limit[a0], lower))
                            continue;
                        for (size_t a = 0; a < kMicro && a0 + a < qn; ++a) {
                            const float* lo = lower + a * kLanes;
                            const float lim = limit[a0 + a];
                            Best& bq = best[a0 + a];
                            const double* x = pts.at(static_cast<uint32_t>(q0 + a0 + a));
                            for (size_t t = 0; t < kLanes; ++t) {
                                const size_t id = c * kLanes + t;
                                if (id >= n || !(lo[t] <= lim)) continue;
                                // The point's exact distance decides from here on.
                                const double e = exact_distance(x, pts.at(static_cast<uint32_t>(id)), d);
                                bq.offer(e, e, static_cast<uint32_t>(id));
                            }
                            // Estimates are compared with the k-th exact distance plus the largest
                            // error an estimate of it can carry.
                            const double bound = bq.bound();
                            limit[a0 + a] = bound < kInf ? static_cast<float>(bound) * (1.0f + 4 * slack) + 1e-30f
                                                         : std::numeric_limits<float>::infinity();
                        }
                    }
                }
            }
            for (size_t qi = 0; qi < qn; ++qi) {
                cands.clear();
                for (const Candidate& c : best[qi].items()) cands.emplace_back(c.upper, c.id);
                expand(pts, cands, &out[(q0 + qi) * k]);
            }
        }
    });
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
    size_t visited = 0;
    for (size_t t = 0; t < trials; ++t) tree.query(static_cast<uint32_t>(t * n / trials), visited);
    const double share = static_cast<double>(visited) / static_cast<double>(trials) / static_cast<double>(n);
    return share > kTreeShare;
}

std::vector<int64_t> distinct_table(const Distinct& pts, unsigned threads, Search search, Search* chosen) {
    if (search == Search::Auto && pts.size() <= kFewPoints) search = Search::Blocks;
    if (search == Search::Blocks) {
        if (chosen) *chosen = Search::Blocks;
        return chosen ? std::vector<int64_t>() : block_search(pts, threads);
    }
    Tree tree(pts);
    if (search == Search::Auto && blocks_win(pts, tree)) {
        if (chosen) *chosen = Search::Blocks;
        return chosen ? std::vector<int64_t>() : block_search(pts, threads);
    }
    if (chosen) *chosen = Search::Tree;
    return chosen ? std::vector<int64_t>() : tree_search(pts, tree, threads);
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
