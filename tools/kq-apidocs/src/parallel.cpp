#include "parallel.hpp"

#include <sched.h>

#include <system_error>

namespace kq::apidocs {

namespace {

thread_local Crew* t_current = nullptr;
thread_local bool t_busy = false;  // the current crew is running a task

}  // namespace

Crew::Crew(unsigned size) {
    if (size == 0) size = worker_count();
    threads_.reserve(size > 0 ? size - 1 : 0);
    for (unsigned t = 1; t < size; ++t) {
        try {
            threads_.emplace_back([this, t] { serve(t); });
        } catch (const std::system_error&) {
            break;  // no more threads to be had: go on with those started
        }
    }
    // Each thread has its table of its own before the caller opens
    // anything more, which would otherwise be copied into it and stay open
    // there until the crew ends.
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return unshared_ == threads_.size(); });
}

Crew::~Crew() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    start_.notify_all();
    for (auto& t : threads_) t.join();
}

void Crew::serve(unsigned index) {
    // A descriptor table of this thread's own (see the class comment). When
    // the system refuses, the thread shares the process's table: slower, the
    // same otherwise. (The thread-race checker counts descriptor numbers as
    // shared by every thread, so under it the threads share the table.)
#if !defined(__SANITIZE_THREAD__)
    (void)::unshare(CLONE_FILES);
#endif
    {
        std::lock_guard lock(mutex_);
        ++unshared_;
    }
    done_.notify_all();
    std::uint64_t seen = 0;
    for (;;) {
        const std::function<void(unsigned)>* task = nullptr;
        {
            std::unique_lock lock(mutex_);
            start_.wait(lock, [&] { return closing_ || round_ != seen; });
            if (closing_) return;
            seen = round_;
            task = task_;
        }
        std::exception_ptr error;
        try {
            (*task)(index);
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard lock(mutex_);
        if (error && !error_) error_ = error;
        if (--running_ == 0) done_.notify_one();
    }
}

void Crew::run(const std::function<void(unsigned)>& task) {
    if (threads_.empty()) {
        task(0);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        task_ = &task;
        running_ = static_cast<unsigned>(threads_.size());
        error_ = nullptr;
        ++round_;
    }
    start_.notify_all();
    std::exception_ptr mine;
    try {
        task(0);
    } catch (...) {
        mine = std::current_exception();
    }
    std::exception_ptr theirs;
    {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return running_ == 0; });
        task_ = nullptr;
        theirs = std::exchange(error_, nullptr);
    }
    if (mine) std::rethrow_exception(mine);
    if (theirs) std::rethrow_exception(theirs);
}

Crew* Crew::current() { return t_current; }

CrewScope::CrewScope(unsigned size) : crew_(size), previous_(t_current) { t_current = &crew_; }

CrewScope::~CrewScope() { t_current = previous_; }

void run_on_crew(unsigned size, const std::function<void(unsigned index, unsigned threads)>& task) {
    Crew* crew = t_current;
    if (crew && !t_busy && (size == 0 || size == crew->size())) {
        struct Busy {
            Busy() { t_busy = true; }
            ~Busy() { t_busy = false; }
        } busy;
        const unsigned threads = crew->size();
        crew->run([&](unsigned index) { task(index, threads); });
        return;
    }
    Crew own(size);
    const unsigned threads = own.size();
    own.run([&](unsigned index) { task(index, threads); });
}

}  // namespace kq::apidocs
