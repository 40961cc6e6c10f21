// A small ordered work queue: numbered jobs run on worker threads, and their
// results are handed over one at a time in job order, so output built from
// them is the same as a run on one thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/parallel.hpp"

namespace kq::apidocs {

using support::worker_count;

// A window as large as the run: for results that are kept to the end anyway
// (a scan's findings, never a file's text), so no worker ever waits for one
// that was held up.
inline constexpr size_t kWholeRun = SIZE_MAX;

// Runs `work(index, state)` for every index below `count` on up to `workers`
// threads (0: one per processor; the calling thread is one of them), each
// with its own default-constructed `State` for buffers it reuses from job to
// job, and hands each result to `deliver(index, result)` in ascending index
// order. `deliver` runs on whichever thread finds the next result ready, one
// call at a time, each call seeing everything the earlier ones did. At most
// `window` results (0: 64 per worker) are finished or under way ahead of the
// next one to be delivered, so a slow consumer holds the workers back instead
// of letting results pile up. When `deliver` returns false nothing further is
// delivered and no further job starts. An exception from a job or from
// `deliver` stops the run the same way and is rethrown here once every worker
// has finished.
template <typename State, typename Work, typename Deliver>
void run_in_order(size_t count, Work work, Deliver deliver, size_t window = 0, unsigned workers = 0) {
    using Result = std::invoke_result_t<Work&, size_t, State&>;
    if (count == 0) return;
    if (workers == 0) workers = worker_count();
    if (workers > count) workers = static_cast<unsigned>(count);
    if (window == 0) window = 64 * static_cast<size_t>(workers);
    window = std::clamp<size_t>(window, workers, count);

    if (workers <= 1) {
        State state;
        for (size_t i = 0; i < count; ++i)
            if (!deliver(i, work(i, state))) return;
        return;
    }

    // Jobs are claimed and results handed over through atomics. Whoever
    // stores a result then delivers every result that is ready in order,
    // unless another thread is already doing so; so a result never waits
    // for a sleeping thread to wake. The lock is taken only to sleep when
    // the window is full (or at the end) and to wake such sleepers.
    struct Slot {
        std::atomic<bool> full{false};
        std::optional<Result> value;
    };
    struct Shared {
        explicit Shared(size_t window) : slots(window) {}
        std::vector<Slot> slots;
        std::atomic<size_t> next{0};       // the next job to start
        std::atomic<size_t> delivered{0};  // results handed over so far
        std::atomic<bool> delivering{false};
        std::atomic<unsigned> sleepers{0};
        std::atomic<bool> stop{false};
        std::mutex mutex;
        std::condition_variable moved;  // `delivered` moved on, or a stop
        std::exception_ptr error;
    } shared(window);

    auto wake_sleepers = [&] {
        if (shared.sleepers.load() == 0) return;
        std::lock_guard lock(shared.mutex);
        shared.moved.notify_all();
    };
    auto halt = [&](std::exception_ptr error) {
        {
            std::lock_guard lock(shared.mutex);
            if (error && !shared.error) shared.error = error;
            shared.stop = true;
        }
        shared.moved.notify_all();
    };

    auto try_deliver = [&] {
        for (;;) {
            bool idle = false;
            if (!shared.delivering.compare_exchange_strong(idle, true)) return;  // another thread delivers
            size_t d = shared.delivered.load();
            while (d < count && !shared.stop.load()) {
                Slot& slot = shared.slots[d % window];
                if (!slot.full.load()) break;
                std::optional<Result> result(std::move(slot.value));
                slot.value.reset();
                slot.full.store(false);
                shared.delivered.store(++d);
                wake_sleepers();
                bool go = false;
                try {
                    go = deliver(d - 1, std::move(*result));
                } catch (...) {
                    halt(std::current_exception());
                }
                if (!go) halt(nullptr);
            }
            shared.delivering.store(false);
            if (d == count) wake_sleepers();  // the caller may wait for the end
            // A result stored while the flag was held found it taken: look
            // again now that it is free.
            if (d >= count || shared.stop.load() || !shared.slots[d % window].full.load()) return;
        }
    };

    auto worker = [&] {
        State state;
        for (;;) {
            if (shared.stop.load()) return;
            const size_t i = shared.next.fetch_add(1);
            if (i >= count) return;
            // The slot is free once the result `window` places back is delivered.
            if (i >= shared.delivered.load() + window) {
                std::unique_lock lock(shared.mutex);
                ++shared.sleepers;
                shared.moved.wait(lock, [&] { return shared.stop.load() || i < shared.delivered.load() + window; });
                --shared.sleepers;
                if (shared.stop.load()) return;
            }
            try {
                Slot& slot = shared.slots[i % window];
                slot.value.emplace(work(i, state));
                slot.full.store(true);
            } catch (...) {
                halt(std::current_exception());
                return;
            }
            try_deliver();
        }
    };

    // Stops and joins the other workers however this function is left.
    struct Crew {
        decltype(halt)& stop_all;
        std::vector<std::thread> threads;
        ~Crew() {
            if (threads.empty()) return;
            stop_all(nullptr);
            for (auto& t : threads) t.join();
        }
    } crew{halt, {}};
    crew.threads.reserve(workers - 1);
    for (unsigned t = 1; t < workers; ++t) {
        try {
            crew.threads.emplace_back(worker);
        } catch (const std::system_error&) {
            break;  // no more threads to be had: go on with those started
        }
    }
    worker();  // the calling thread takes jobs too
    {
        std::unique_lock lock(shared.mutex);
        ++shared.sleepers;
        shared.moved.wait(lock, [&] { return shared.stop.load() || shared.delivered.load() == count; });
        --shared.sleepers;
    }
    halt(nullptr);
    for (auto& t : crew.threads) t.join();
    crew.threads.clear();
    if (shared.error) std::rethrow_exception(shared.error);
}

// Source files handed to one job: enough that the hand-over costs little
// beside the reading and scanning, few enough to spread the work evenly.
inline constexpr size_t kFilesPerJob = 16;

// The number of jobs for `count` items taken `per_job` at a time, and the
// items [begin, end) of job `job`.
inline size_t job_count(size_t count, size_t per_job) { return (count + per_job - 1) / per_job; }
inline std::pair<size_t, size_t> job_items(size_t job, size_t count, size_t per_job) {
    return {job * per_job, std::min(count, (job + 1) * per_job)};
}

}  // namespace kq::apidocs
