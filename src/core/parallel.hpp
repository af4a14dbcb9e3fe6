// Splitting work over row ranges onto threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace kirv::core {

// The machine's hardware threads, at least 1. Asked of the system once: the C library reads it from
// a system file on every call, which costs more than a small pass over the rows.
inline unsigned hardware_threads() {
    static const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    return threads;
}

// How many threads to use for `n` items when each thread should get at least `min_per_thread`:
// at most the machine's hardware threads (or `limit` when not 0), at least 1.
inline unsigned thread_count(std::size_t n, std::size_t min_per_thread, unsigned limit = 0) {
    unsigned hw = limit ? limit : hardware_threads();
    std::size_t by_size = min_per_thread ? n / min_per_thread : n;
    return static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(hw, by_size)));
}

// Calls `fn(part, begin, end)` for `parts` consecutive ranges covering [0, n), each on its own
// thread (the first on the calling thread). The first exception thrown by any part is rethrown
// after every thread has finished.
template <class F>
void parallel_ranges(std::size_t n, unsigned parts, F&& fn) {
    parts = std::max(1u, parts);
    if (parts == 1) {
        fn(0u, std::size_t(0), n);
        return;
    }
    std::vector<std::exception_ptr> errors(parts);
    auto run = [&](unsigned part) {
        std::size_t begin = n * part / parts, end = n * (part + 1) / parts;
        try {
            fn(part, begin, end);
        } catch (...) {
            errors[part] = std::current_exception();
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(parts - 1);
    for (unsigned p = 1; p < parts; ++p) pool.emplace_back(run, p);
    run(0);
    for (auto& t : pool) t.join();
    for (auto& e : errors)
        if (e) std::rethrow_exception(e);
}

// Tasks [0, n) handed out one at a time to whichever thread asks next. `drain` runs them on the
// calling thread until none is left; the first exception a task throws is kept, and `rethrow`
// throws it once every thread has drained.
class TaskQueue {
public:
    explicit TaskQueue(std::size_t n) : n_(n) {}

    template <class F>
    void drain(F&& task) {
        for (std::size_t i; (i = next_.fetch_add(1)) < n_;) {
            try {
                task(i);
            } catch (...) {
                std::lock_guard<std::mutex> hold(lock_);
                if (!error_) error_ = std::current_exception();
            }
        }
    }

    void rethrow() const {
        if (error_) std::rethrow_exception(error_);
    }

private:
    std::size_t n_;
    std::atomic<std::size_t> next_{0};
    std::mutex lock_;
    std::exception_ptr error_;
};

}  // namespace kirv::core
