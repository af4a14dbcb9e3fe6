#include "core/task_pool.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "core/parallel.hpp"

namespace kirv::core {

namespace {

// One call of `run_tasks`. Workers hold it for as long as they look at it; the task itself is the
// caller's and is called only for an index claimed below `n`, which the caller waits for.
struct Job {
    const std::function<void(std::size_t)>* task = nullptr;
    std::size_t n = 0;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    std::mutex lock;
    std::condition_variable finished;
    std::exception_ptr error;

    // Runs tasks until none is left to claim.
    void drain() {
        for (std::size_t i; (i = next.fetch_add(1)) < n;) {
            try {
                (*task)(i);
            } catch (...) {
                std::lock_guard<std::mutex> hold(lock);
                if (!error) error = std::current_exception();
            }
            if (done.fetch_add(1) + 1 == n) {
                std::lock_guard<std::mutex> hold(lock);
                finished.notify_all();
            }
        }
    }
};

class Pool {
public:
    explicit Pool(unsigned workers) {
        for (unsigned w = 0; w < workers; ++w) std::thread([this] { work(); }).detach();
        size_ = workers;
    }

    unsigned size() const { return size_; }

    void offer(const std::shared_ptr<Job>& job, unsigned copies) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            for (unsigned c = 0; c < copies; ++c) queue_.push_back(job);
        }
        if (copies == 1) wake_.notify_one();
        else wake_.notify_all();
    }

    // Takes back the offers of `job` no worker has picked up.
    void withdraw(const std::shared_ptr<Job>& job) {
        std::lock_guard<std::mutex> hold(lock_);
        queue_.erase(std::remove(queue_.begin(), queue_.end(), job), queue_.end());
    }

private:
    void work() {
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock<std::mutex> hold(lock_);
                wake_.wait(hold, [this] { return !queue_.empty(); });
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            job->drain();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Job>> queue_;
    unsigned size_ = 0;
};

// The pool of this process. A child made by fork has none of its parent's threads (and its locks
// may have been held by one of them at the fork), so it makes a pool of its own. Pools are never
// destroyed: their threads wait on them to the end of the process.
Pool& shared_pool() {
    static std::mutex guard;
    static std::atomic<Pool*> pool{nullptr};
    static std::atomic<pid_t> owner{0};
    const pid_t self = getpid();
    Pool* current = pool.load(std::memory_order_acquire);
    if (current && owner.load(std::memory_order_acquire) == self) return *current;
    std::lock_guard<std::mutex> hold(guard);
    current = pool.load(std::memory_order_acquire);
    if (!current || owner.load(std::memory_order_acquire) != self) {
        current = new Pool(hardware_threads() - 1);
        owner.store(self, std::memory_order_release);
        pool.store(current, std::memory_order_release);
    }
    return *current;
}

}  // namespace

void run_tasks(std::size_t n, unsigned helpers, const std::function<void(std::size_t)>& task) {
    if (n == 0) return;
    helpers = static_cast<unsigned>(std::min<std::size_t>(helpers, n - 1));
    if (helpers == 0) {
        for (std::size_t i = 0; i < n; ++i) task(i);
        return;
    }
    Pool& pool = shared_pool();
    helpers = std::min(helpers, pool.size());
    auto job = std::make_shared<Job>();
    job->task = &task;
    job->n = n;
    if (helpers > 0) pool.offer(job, helpers);
    job->drain();
    pool.withdraw(job);
    {
        std::unique_lock<std::mutex> hold(job->lock);
        job->finished.wait(hold, [&] { return job->done.load() == n; });
    }
    if (job->error) std::rethrow_exception(job->error);
}

}  // namespace kirv::core
