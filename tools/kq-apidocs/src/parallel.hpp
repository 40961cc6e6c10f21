// A small ordered work queue: numbered jobs run on worker threads, and their
// results are handed over one at a time in job order, on the calling thread,
// so output built from them is the same as a run on one thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/parallel.hpp"

namespace kq::apidocs {

using support::worker_count;

// Threads kept for a whole command, so the walk, the scans and the writing
// do not each start their own. The calling thread is one of the crew.
//
// Each thread of the crew but the caller's has a file-descriptor table of
// its own (a copy of the process's when the crew started): many threads
// opening and closing files at once otherwise queue up on the one table's
// lock. So a task run on a crew thread may use only the descriptors it
// opens itself and those open when the crew started; whatever writes to a
// descriptor opened later (a page being written, say) runs on the caller's
// thread. `run_in_order` keeps to this: jobs run anywhere, results are
// delivered on the caller's thread.
class Crew {
public:
    // `size` threads in all (0: one per processor), fewer when the system
    // gives no more.
    explicit Crew(unsigned size = 0);
    ~Crew();
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;

    unsigned size() const { return static_cast<unsigned>(threads_.size()) + 1; }

    // Runs `task(index)` on every thread of the crew, the caller's as index
    // 0, and returns when all have returned. An exception from the task is
    // rethrown here (the first one, when several threads throw). Not
    // reentrant: a task must not call `run` on the same crew.
    void run(const std::function<void(unsigned)>& task);

    // The crew a `CrewScope` on this thread made, or none.
    static Crew* current();

private:
    void serve(unsigned index);

    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable start_, done_;
    const std::function<void(unsigned)>* task_ = nullptr;
    std::uint64_t round_ = 0;
    unsigned running_ = 0;
    size_t unshared_ = 0;  // threads that have their own descriptor table
    bool closing_ = false;
    std::exception_ptr error_;
};

// Makes a crew the current one on this thread for the scope's life: the
// ordered runs below use it instead of starting threads of their own.
class CrewScope {
public:
    explicit CrewScope(unsigned size = 0);
    ~CrewScope();
    CrewScope(const CrewScope&) = delete;
    CrewScope& operator=(const CrewScope&) = delete;
    Crew& crew() { return crew_; }

private:
    Crew crew_;
    Crew* previous_;
};

// Runs `task(index)` on the current crew when there is one that is free,
// else on a crew of `size` threads (0: one per processor) made for the call.
// The task also learns the crew's size.
void run_on_crew(unsigned size, const std::function<void(unsigned index, unsigned threads)>& task);

// Runs `body(index, state)` for every index below `count` on the crew (as
// `run_on_crew` finds or makes it), the indices handed out one at a time in
// ascending order to whichever thread is free. Each thread has its own
// default-constructed `State` for what it keeps from item to item, and
// hands it to `done(state)` once no index is left for it. An exception from
// `body` or `done` leaves the remaining indices undone (each thread finishes
// the item it is on) and is rethrown here once every thread has returned.
template <typename State, typename Body, typename Done>
void crew_for(size_t count, Body&& body, Done&& done) {
    std::atomic<size_t> next{0};
    run_on_crew(0, [&](unsigned, unsigned) {
        try {
            State state;
            for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) body(i, state);
            done(state);
        } catch (...) {
            next.store(count);
            throw;
        }
    });
}

// The same with nothing kept per thread: `body(index)`.
template <typename Body>
void crew_for(size_t count, Body&& body) {
    struct None {};
    crew_for<None>(count, [&](size_t i, None&) { body(i); }, [](None&) {});
}

// A window as large as the run: for results that are kept to the end anyway
// (a scan's findings, never a file's text), so no worker ever waits for one
// that was held up.
inline constexpr size_t kWholeRun = SIZE_MAX;

// Runs `work(index, state)` for every index below `count` on up to `workers`
// threads (0: the current crew, or one per processor; the calling thread is
// one of them), each with its own default-constructed `State` for buffers
// it reuses from job to job, and hands each result to `deliver(index,
// result)` in ascending index order, always on the calling thread (which
// runs jobs too, while the window leaves the others room). At most
// `window` results (0: 64 per worker) are finished or under way ahead of the
// next one to be delivered, so a slow consumer holds the workers back
// instead of letting results pile up. When `deliver` returns false nothing
// further is delivered and no further job starts. An exception from a job
// or from `deliver` stops the run the same way and is rethrown here once
// every worker has finished.
template <typename State, typename Work, typename Deliver>
void run_in_order(size_t count, Work work, Deliver deliver, size_t window = 0, unsigned workers = 0) {
    using Result = std::invoke_result_t<Work&, size_t, State&>;
    if (count == 0) return;
    if (workers == 0) workers = Crew::current() ? Crew::current()->size() : worker_count();
    if (workers <= 1 || count == 1) {
        State state;
        for (size_t i = 0; i < count; ++i)
            if (!deliver(i, work(i, state))) return;
        return;
    }
    if (window == 0) window = 64 * static_cast<size_t>(workers);
    window = std::clamp<size_t>(window, std::min<size_t>(workers, count), count);

    // Jobs are claimed and results handed over through atomics. Workers
    // that find the window full sleep until the caller has made room for
    // many of them (half the window, or when it is about to wait itself),
    // so a full window does not cost a wake-up per delivery; the caller
    // sleeps (under the lock) only when the next result is not ready and it
    // has no job to take.
    struct Slot {
        std::atomic<bool> full{false};
        std::optional<Result> value;
    };
    struct Shared {
        explicit Shared(size_t window) : slots(window) {}
        std::vector<Slot> slots;
        std::atomic<size_t> next{0};       // the next job to start
        std::atomic<size_t> delivered{0};  // results handed over so far
        std::atomic<unsigned> sleepers{0};  // workers waiting for room
        std::atomic<std::uint32_t> room{0};  // moved on to wake them
        std::atomic<bool> caller_waits{false};
        std::atomic<bool> stop{false};
        std::mutex mutex;
        std::condition_variable ready;  // the next result is ready, or a stop
        std::exception_ptr error;
    } shared(window);

    auto wake_sleepers = [&] {
        shared.room.fetch_add(1);
        shared.room.notify_all();
    };
    auto halt = [&](std::exception_ptr error) {
        {
            std::lock_guard lock(shared.mutex);
            if (error && !shared.error) shared.error = error;
            if (shared.stop.exchange(true)) return;
        }
        shared.ready.notify_all();
        wake_sleepers();
    };
    // Runs job `i` into its slot; false when the job threw.
    auto run_job = [&](size_t i, State& state) {
        try {
            Slot& slot = shared.slots[i % window];
            slot.value.emplace(work(i, state));
            slot.full.store(true);
        } catch (...) {
            halt(std::current_exception());
            return false;
        }
        if (i == shared.delivered.load() && shared.caller_waits.load()) {
            std::lock_guard lock(shared.mutex);
            shared.ready.notify_one();
        }
        return true;
    };

    auto worker = [&] {
        State state;
        for (;;) {
            if (shared.stop.load()) return;
            const size_t i = shared.next.fetch_add(1);
            if (i >= count) return;
            // The slot is free once the result `window` places back is delivered.
            if (i >= shared.delivered.load() + window) {
                ++shared.sleepers;
                for (;;) {
                    const std::uint32_t seen = shared.room.load();
                    if (shared.stop.load() || i < shared.delivered.load() + window) break;
                    shared.room.wait(seen);
                }
                --shared.sleepers;
                if (shared.stop.load()) return;
            }
            if (!run_job(i, state)) return;
        }
    };

    // The caller delivers whatever is ready, in order; when the next result
    // is not ready it takes a job of its own within the window, and sleeps
    // only when there is none.
    auto caller = [&](unsigned helpers) {
        State state;
        size_t d = 0;
        size_t woken = 0;  // deliveries when the sleepers were last woken
        const size_t wake_every = std::max<size_t>(1, window / 2);
        while (d < count && !shared.stop.load()) {
            Slot& slot = shared.slots[d % window];
            if (slot.full.load()) {
                std::optional<Result> result(std::move(slot.value));
                slot.value.reset();
                slot.full.store(false);
                shared.delivered.store(++d);
                if (d >= woken + wake_every && shared.sleepers.load() != 0) {
                    woken = d;
                    wake_sleepers();
                }
                bool go = false;
                try {
                    go = deliver(d - 1, std::move(*result));
                } catch (...) {
                    halt(std::current_exception());
                    return;
                }
                if (!go) {
                    halt(nullptr);
                    return;
                }
                continue;
            }
            // A job of its own holds up the delivery: only while the
            // workers have room enough in the window to go on meanwhile.
            const size_t room = window > 2 * helpers ? window - helpers : window / 2;
            size_t i = shared.next.load();
            while (i < count && i < d + room && !shared.next.compare_exchange_weak(i, i + 1)) {
            }
            if (i < count && i < d + room) {
                if (!run_job(i, state)) return;
                continue;
            }
            // Whoever sleeps for room now may hold the job awaited.
            if (shared.sleepers.load() != 0) {
                woken = d;
                wake_sleepers();
            }
            std::unique_lock lock(shared.mutex);
            shared.caller_waits.store(true);
            shared.ready.wait(lock, [&] { return shared.stop.load() || slot.full.load(); });
            shared.caller_waits.store(false);
        }
        // Done or stopped: no worker waits for the window any longer.
        halt(nullptr);
    };

    run_on_crew(workers, [&](unsigned index, unsigned threads) {
        if (index == 0)
            caller(threads - 1);
        else
            worker();
    });
    if (shared.error) std::rethrow_exception(shared.error);
}

// Things handed back after use for a later job to take again: a result's
// buffer keeps its memory instead of being freed on the delivering thread
// and allocated anew on a worker (a free on another thread than the one that
// allocated waits for that thread's heap, which is busy allocating).
template <typename T>
class Spares {
public:
    // A spare, or a new one.
    T take() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) return T{};
        T item = std::move(items_.back());
        items_.pop_back();
        return item;
    }
    void give(T&& item) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(item));
    }

private:
    std::mutex mutex_;
    std::vector<T> items_;
};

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
