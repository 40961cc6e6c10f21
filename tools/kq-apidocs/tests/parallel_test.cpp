/*
 * Checks that work shared among threads still looks orderly to the caller: results arrive by
 * index, only so many jobs start ahead, and an exception or a refusal ends the run early. Jobs
 * record what they did in atomics captured by reference, while the deliver callbacks write plain
 * variables, so these tests count on deliveries never overlapping. Totals are read after the call
 * has returned. The ordering, stopping and crew tests run with one thread and with several, and
 * uneven pauses make results finish out of order.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <stdexcept>
#include <thread>

#include "parallel.hpp"

using kq::apidocs::run_in_order;

namespace {

// Jobs of uneven length, so later ones often finish before earlier ones.
void uneven_pause(size_t i) {
    // Item 7 waits 50 + 259 = 309 microseconds and item 14 waits 50 + 218 = 268; six items in
    // seven do not wait at all.
    if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50 + (i * 37) % 300));
}

// The count is a plain int, so each thread needs a Counter of its own; two threads sharing one
// would race on the increment.
struct Counter {
    int jobs = 0;  // jobs this worker ran
};

}  // namespace

TEST(ApidocsParallel, DeliversEveryResultInOrderWithinTheWindow) {
    for (unsigned workers : {1u, 2u, 8u}) {
        SCOPED_TRACE(workers);
        constexpr size_t kCount = 2000, kWindow = 16;
        std::atomic<size_t> started{0};
        std::vector<size_t> order;
        size_t ahead = 0;  // the most jobs started past the next one to deliver
        run_in_order<Counter>(
            kCount,
            [&](size_t i, Counter& c) {
                started.fetch_add(1);
                ++c.jobs;
                uneven_pause(i);
                return i * 3;
            },
            [&](size_t i, size_t value) {
                EXPECT_EQ(value, i * 3);
                // Delivery goes in order, so jobs 0 to i have all started by now: started is at
                // least i + 1 and the subtraction cannot wrap below zero.
                ahead = std::max(ahead, started.load() - i);
                order.push_back(i);
                return true;
            },
            kWindow, workers);
        ASSERT_EQ(order.size(), kCount);
        for (size_t i = 0; i < kCount; ++i) ASSERT_EQ(order[i], i);
        // With 8 workers the bound is 16 + 8 = 24: a full window plus one job in hand for each
        // worker.
        EXPECT_LE(ahead, kWindow + workers);
    }
    run_in_order<Counter>(0, [](size_t, Counter&) { return 0; }, [](size_t, int) {
        ADD_FAILURE() << "nothing to deliver";
        return true;
    });
}

TEST(ApidocsParallel, StopsWhenTheConsumerSaysSoOrAJobThrows) {
    for (unsigned workers : {1u, 4u}) {
        SCOPED_TRACE(workers);
        std::atomic<size_t> started{0};
        size_t delivered = 0;
        run_in_order<Counter>(
            10000,
            [&](size_t i, Counter&) {
                started.fetch_add(1);
                uneven_pause(i);
                return i;
            },
            [&](size_t i, size_t) {
                ++delivered;
                // Index 99 is the first to get false, and it has been counted by then, hence
                // exactly 100 deliveries.
                return i < 99;
            },
            32, workers);
        EXPECT_EQ(delivered, 100u);
        EXPECT_LE(started.load(), 100u + 32u + workers);

        size_t before_failure = 0;
        EXPECT_THROW(run_in_order<Counter>(
                         5000,
                         [&](size_t i, Counter&) {
                             uneven_pause(i);
                             if (i == 300) throw std::runtime_error("job 300");
                             return i;
                         },
                         [&](size_t i, size_t) {
                             EXPECT_LT(i, 300u);
                             ++before_failure;
                             return true;
                         },
                         0, workers),
                     std::runtime_error);
        // Only an upper bound: some results before job 300 may still be undelivered when its
        // exception ends the run.
        EXPECT_LE(before_failure, 300u);
        EXPECT_THROW(run_in_order<Counter>(
                         5000, [](size_t i, Counter&) { return i; },
                         [](size_t i, size_t) {
                             if (i == 10) throw std::logic_error("deliver 10");
                             return true;
                         },
                         0, workers),
                     std::logic_error);
    }
}

// Every index once, each thread's state handed back once at its end; an
// exception stops the items not yet begun and comes back to the caller.
TEST(ApidocsParallel, CrewForRunsEveryIndexOnceAndEndsEachThread) {
    for (unsigned size : {1u, 4u}) {
        SCOPED_TRACE(size);
        kq::apidocs::CrewScope scope(size);
        constexpr size_t kCount = 3000;
        std::vector<std::atomic<int>> seen(kCount);
        std::atomic<size_t> ended{0}, counted{0};
        kq::apidocs::crew_for<Counter>(
            kCount,
            [&](size_t i, Counter& c) {
                seen[i].fetch_add(1);
                ++c.jobs;
                uneven_pause(i);
            },
            [&](Counter& c) {
                ended.fetch_add(1);
                counted.fetch_add(static_cast<size_t>(c.jobs));
            });
        for (size_t i = 0; i < kCount; ++i) ASSERT_EQ(seen[i].load(), 1) << i;
        // The end callback is owed once by every thread of the crew, even one that happened to get
        // no items.
        EXPECT_EQ(ended.load(), scope.crew().size());
        EXPECT_EQ(counted.load(), kCount);

        std::atomic<size_t> run{0};
        EXPECT_THROW(kq::apidocs::crew_for(kCount,
                                           [&](size_t i) {
                                               run.fetch_add(1);
                                               if (i == 100) throw std::runtime_error("item 100");
                                               uneven_pause(i);
                                           }),
                     std::runtime_error);
        EXPECT_LT(run.load(), kCount);
    }
}

#if !defined(__SANITIZE_THREAD__)
// A crew thread's descriptor table is its own from the moment the crew
// exists: what the caller opens afterwards is not open on the crew's
// threads (a copy there would keep a file open, or a pipe from ending).
TEST(ApidocsParallel, FilesOpenedAfterTheCrewStartsAreNotOpenOnItsThreads) {
    for (int round = 0; round < 50; ++round) {
        kq::apidocs::Crew crew(8);
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        std::atomic<int> held{0};
        crew.run([&](unsigned index) {
            if (index == 0) return;
            // F_GETFD changes nothing and fails for a number that is not open in the calling
            // thread's table, so a success means the pipe is visible there.
            for (int fd : ends)
                if (::fcntl(fd, F_GETFD) != -1) held.fetch_add(1);
        });
        ::close(ends[0]);
        ::close(ends[1]);
        // Checked after both ends are closed, so a failing round leaves no descriptors behind.
        ASSERT_EQ(held.load(), 0) << "round " << round;
    }
}
#endif
