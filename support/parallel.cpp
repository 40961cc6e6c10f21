/*
 * Spreads items over short-lived threads that draw item numbers from one shared atomic counter.
 * Each call joins its threads before returning, so they can use `body` and the counter by
 * reference.
 */
#include "support/parallel.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace support {

unsigned worker_count() {
    static const unsigned count = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (::sched_getaffinity(0, sizeof set, &set) == 0) {
            const int n = CPU_COUNT(&set);
            if (n > 0) return static_cast<unsigned>(n);
        }
        // hardware_concurrency may return 0 when the number is unknown.
        return std::max(1u, std::thread::hardware_concurrency());
    }();
    return count;
}

void parallel_for(std::size_t n, unsigned threads, const std::function<void(std::size_t)>& body) {
    if (n == 0) return;
    if (threads == 0) threads = worker_count();
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) body(i);
    };
    // The calling thread works too, hence the minus one: 3 items on 8 threads start 2 more. Both
    // numbers are at least 1 here, so this cannot wrap.
    const std::size_t extra = std::min<std::size_t>(threads, n) - 1;
    std::vector<std::thread> pool;
    pool.reserve(extra);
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

}  // namespace support
