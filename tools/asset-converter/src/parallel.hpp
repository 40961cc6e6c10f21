// Work spread over the machine's cores.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

namespace kq::convert {

// The number of threads worth starting: one per core (at least one).
inline unsigned worker_count() { return std::max(1u, std::thread::hardware_concurrency()); }

// Runs body(i) for every i in [0, n) on up to `threads` threads, the calling
// one included; items are handed out in ascending order. When no further
// thread can be started, the ones running do all the work.
inline void parallel_for(std::size_t n, unsigned threads, const std::function<void(std::size_t)>& body) {
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) body(i);
    };
    const std::size_t extra = std::min<std::size_t>(threads, n) > 0 ? std::min<std::size_t>(threads, n) - 1 : 0;
    std::vector<std::thread> pool;
    for (std::size_t t = 0; t < extra; ++t) {
        try {
            pool.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        }
    }
    work();
    for (auto& th : pool) th.join();
}

}  // namespace kq::convert
