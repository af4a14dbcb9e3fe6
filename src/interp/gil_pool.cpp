#include "interp/gil_pool.hpp"

#include "core/parallel.hpp"

#include <Python.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace kirv::interp {

namespace {

// Workers waiting for rounds of tasks. A round is one call of `with_interpreter_threads`: its
// caller takes part and waits until every worker has left the round.
class Pool {
public:
    explicit Pool(unsigned workers) {
        for (unsigned w = 0; w < workers; ++w) threads_.emplace_back([this] { work(); });
        for (auto& t : threads_) t.detach();  // the pool lives as long as the process
    }

    void run(std::size_t n, const std::function<void(std::size_t)>& task) {
        core::TaskQueue queue(n);
        std::function<void()> drain = [&] { queue.drain(task); };
        PyThreadState* caller = PyEval_SaveThread();
        {
            std::unique_lock<std::mutex> hold(lock_);
            round_ = &drain;
            busy_ = threads_.size();
            ++generation_;
        }
        wake_.notify_all();
        PyEval_RestoreThread(caller);
        drain();
        caller = PyEval_SaveThread();
        {
            std::unique_lock<std::mutex> hold(lock_);
            done_.wait(hold, [&] { return busy_ == 0; });
            round_ = nullptr;
        }
        PyEval_RestoreThread(caller);
        queue.rethrow();
    }

private:
    void work() {
        // A thread state of its own for good: taking the lock later costs no new one.
        PyGILState_Ensure();
        PyThreadState* state = PyEval_SaveThread();
        std::size_t seen = 0;
        for (;;) {
            const std::function<void()>* round;
            {
                std::unique_lock<std::mutex> hold(lock_);
                wake_.wait(hold, [&] { return generation_ != seen; });
                seen = generation_;
                round = round_;
            }
            if (round) {
                PyEval_RestoreThread(state);
                (*round)();
                state = PyEval_SaveThread();
            }
            {
                std::lock_guard<std::mutex> hold(lock_);
                if (--busy_ == 0) done_.notify_all();
            }
        }
    }

    std::vector<std::thread> threads_;
    std::mutex lock_;
    std::condition_variable wake_, done_;
    const std::function<void()>* round_ = nullptr;
    std::size_t busy_ = 0, generation_ = 0;
};

}  // namespace

unsigned interpreter_threads() { return std::max(1u, std::min(std::thread::hardware_concurrency(), 8u)); }

void with_interpreter_threads(std::size_t n, const std::function<void(std::size_t)>& task) {
    const unsigned threads = interpreter_threads();
    if (n < 2 || threads < 2) {
        for (std::size_t i = 0; i < n; ++i) task(i);
        return;
    }
    // Made on first use, and again in a forked child (which has none of its parent's threads).
    // Calls come holding the interpreter lock, so they never make one at the same time.
    static Pool* pool = nullptr;
    static pid_t owner = 0;
    static bool busy = false;
    if (!pool || owner != getpid()) {
        pool = new Pool(threads - 1);
        owner = getpid();
        busy = false;
    }
    // One round at a time: a call from a task, or from another thread while a round runs, does its
    // tasks itself. The flag changes only under the interpreter lock.
    if (busy) {
        for (std::size_t i = 0; i < n; ++i) task(i);
        return;
    }
    busy = true;
    try {
        pool->run(n, task);
    } catch (...) {
        busy = false;
        throw;
    }
    busy = false;
}

}  // namespace kirv::interp
