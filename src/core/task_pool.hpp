// Worker threads kept for the life of the process, for passes over rows that the calling thread
// shares with whichever workers are free.
//
// The caller takes tasks itself and waits only for the tasks a worker has begun. On a busy machine
// a worker that gets no processor in time finds nothing left to do when it wakes; threads started
// for one pass and joined at its end would hold the caller up until the last of them had run.
#pragma once

#include <cstddef>
#include <functional>

namespace kirv::core {

// Runs task(i) for every i in [0, n), on the calling thread and on up to `helpers` workers of the
// shared pool, and returns once every task has finished. The first exception a task throws is
// rethrown then; the other tasks still run. Tasks may themselves run tasks.
void run_tasks(std::size_t n, unsigned helpers, const std::function<void(std::size_t)>& task);

// The number of tasks of `rows_per_task` rows (the last one shorter) that cover `n` rows; 1 for none.
inline std::size_t row_task_count(std::size_t n, std::size_t rows_per_task) {
    return n == 0 ? 1 : (n + rows_per_task - 1) / rows_per_task;
}

// fn(task, begin, end) for each task of `row_task_count(n, rows_per_task)`, over rows
// [begin, end), as `run_tasks` runs them.
template <class F>
void run_row_tasks(std::size_t n, std::size_t rows_per_task, unsigned helpers, F&& fn) {
    run_tasks(row_task_count(n, rows_per_task), helpers, [&](std::size_t task) {
        const std::size_t begin = task * rows_per_task;
        fn(task, begin, begin + rows_per_task < n ? begin + rows_per_task : n);
    });
}

}  // namespace kirv::core
