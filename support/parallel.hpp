// Work spread over the processors this process may run on.
#pragma once

#include <cstddef>
#include <functional>

namespace support {

// The processors this process may run on (a CPU set given with taskset or by a
// container counts), at least one. Asked of the system once per process.
unsigned worker_count();

// Runs body(i) for every i in [0, n) on up to `threads` threads, the calling
// one included (0: worker_count()); items are handed out in ascending order,
// one at a time, to whichever thread is free. When no further thread can be
// started, the ones running do all the work. Returns when every item is done.
// `body` must not throw (an exception on a worker thread ends the program):
// callers note failures per item and look at them afterwards.
void parallel_for(std::size_t n, unsigned threads, const std::function<void(std::size_t)>& body);

}  // namespace support
