// Work spread over threads that call into the interpreter: each call is made holding the
// interpreter lock, so it pays when the callee lets go of the lock while it computes (a compiled
// SciPy routine, for example). The threads are kept between calls, each with its own thread state.
#pragma once

#include <cstddef>
#include <functional>

namespace kirv::interp {

// How many threads `with_interpreter_threads` runs tasks on (the calling thread among them).
unsigned interpreter_threads();

// Runs `task(i)` for i in [0, n), each holding the interpreter lock, on up to
// `interpreter_threads()` threads. Called holding the lock; returns holding it. The first exception
// a task throws is rethrown here once every task has ended.
void with_interpreter_threads(std::size_t n, const std::function<void(std::size_t)>& task);

}  // namespace kirv::interp
