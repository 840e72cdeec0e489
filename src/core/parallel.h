// The one parallel-for of the kernels: chunks of work claimed one at a time by a small
// pool of threads, the calling thread included.
//
//   parallel_for(nchunks, threads, thread_main)
//
// runs thread_main(claim) once on each of up to `threads` threads.  claim(c) stores the
// next unclaimed chunk index in c and returns true, or returns false when every chunk is
// taken; a thread keeps its own state (scratch buffers, timings) between claims.  The
// first exception thrown on any thread stops the others from claiming more and is
// rethrown here once every thread has finished.  When a thread cannot be started, the
// threads already running (and this one) share the work.  Returns the number of threads
// that ran.
//
// The helper threads come from one pool per process, started on first use and kept
// waiting between calls, so a call costs a wake-up rather than starting threads.  A call
// made while the pool serves another one (a second caller, or a call from inside a
// thread_main) starts its own threads instead, as does a call in a child process after a
// fork.  Helpers that have not woken by the time the chunks are all claimed take no part;
// the threads that did share the work.
//
// A thread's first exception needs per-thread storage that the C++ runtime (and any
// thread_local of this library) keeps in thread-local blocks, which glibc allocates on first
// use for libraries loaded after start-up; when that allocation fails, glibc ends the process
// (exit status 127) instead of reporting it.  Every thread started here therefore sets that
// storage up (prepare_thread) before it takes any work, and a thread that finds no memory
// for it takes no part: near memory exhaustion a helper's failure reaches the caller as the
// helper's own exception (std::bad_alloc: MemoryError in Python), never as an ended process.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

namespace tavrik::core {

namespace parallel_detail {

// Set on the pool's helper threads.  Also the thread-local variable whose first use
// allocates this library's thread-local block on a new thread (prepare_thread).
inline bool& helper_flag() {
    thread_local bool helper = false;
    return helper;
}

}  // namespace parallel_detail

// Sets up, on a newly started thread, the thread-local storage that throwing and catching
// an exception need (the runtime's and this library's), once it has made sure there is
// memory for it.  False when there is none: the thread must then end without doing any work
// or throwing anything.
inline bool prepare_thread() {
    void* reserve = std::malloc(std::size_t{64} << 10);
    if (reserve == nullptr) return false;
    std::free(reserve);  // what the blocks below are allocated from
    // read through volatile: a call or a read whose value goes unused may be left out
    volatile int runtime_state = std::uncaught_exceptions();
    volatile bool library_block = parallel_detail::helper_flag();
    (void)runtime_state;
    (void)library_block;
    return true;
}

namespace parallel_detail {

// The helper threads shared by every parallel_for of the process.  Heap-allocated and never
// destroyed: its threads wait on its condition variable until the process ends.
class Pool {
public:
    using Task = void (*)(void*);

    // The pool of this process, or nullptr when the caller must start its own threads (the
    // pool is serving a call, or the caller is one of its helpers).  A non-null result must
    // be handed back through run().
    static Pool* acquire() {
        if (helper_flag()) return nullptr;
        static std::mutex make;
        static Pool* pool = nullptr;
        Pool* p;
        {
            std::lock_guard lock(make);
            if (pool == nullptr || pool->pid_ != ::getpid())
                pool = new Pool();  // none yet, or forked
            p = pool;
        }
        bool expected = false;
        if (!p->busy_.compare_exchange_strong(expected, true, std::memory_order_acquire))
            return nullptr;
        return p;
    }

    // Offers task(arg) to up to `helpers` pool threads, runs it on this thread, waits for the
    // helpers that took it and releases the pool.  Returns the number of helpers that ran it.
    unsigned run(unsigned helpers, Task task, void* arg) {
        grow(helpers);
        {
            std::lock_guard lock(mutex_);
            task_ = task;
            arg_ = arg;
            offered_ = helpers;
            taken_ = 0;
            ++generation_;
        }
        wake_.notify_all();
        task(arg);
        unsigned taken;
        {
            std::unique_lock lock(mutex_);
            offered_ = taken_;  // the chunks are all claimed: helpers waking late stay out
            done_.wait(lock, [&] { return active_ == 0; });
            taken = taken_;
        }
        busy_.store(false, std::memory_order_release);
        return taken;
    }

private:
    Pool() : pid_(::getpid()) {}

    // A new helper's word on whether it could prepare itself (prepare_thread).
    struct Start {
        std::mutex mutex;
        std::condition_variable said;
        int state = 0;  // 0 not yet, 1 ready, -1 ended

        void report(bool ready) {
            std::lock_guard lock(mutex);
            state = ready ? 1 : -1;
            said.notify_one();  // the waiter may free this once the lock is released
        }
        bool wait() {
            std::unique_lock lock(mutex);
            said.wait(lock, [&] { return state != 0; });
            return state > 0;
        }
    };

    // Fewer helpers than asked for (a thread that cannot start or prepare itself): the
    // others share the work.
    void grow(unsigned helpers) {
        while (threads_ < helpers) {
            Start start;
            try {
                std::thread(&Pool::helper_main, this, &start).detach();
            } catch (...) {
                return;
            }
            if (!start.wait()) return;
            ++threads_;
        }
    }

    void helper_main(Start* start) {
        const bool ready = prepare_thread();
        start->report(ready);
        if (!ready) return;
        helper_flag() = true;
        std::uint64_t seen = 0;
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return generation_ != seen; });
            seen = generation_;
            if (taken_ >= offered_) continue;
            ++taken_;
            ++active_;
            Task task = task_;
            void* arg = arg_;
            lock.unlock();
            task(arg);
            lock.lock();
            if (--active_ == 0) done_.notify_all();
        }
    }

    const pid_t pid_;
    std::atomic<bool> busy_{false};
    unsigned threads_ = 0;  // touched only by the holder of busy_
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::uint64_t generation_ = 0;
    unsigned offered_ = 0, taken_ = 0, active_ = 0;
    Task task_ = nullptr;
    void* arg_ = nullptr;
};

}  // namespace parallel_detail

template <class ThreadMain>
unsigned parallel_for(std::size_t nchunks, unsigned threads, ThreadMain&& thread_main) {
    std::atomic<std::size_t> next{0};
    std::exception_ptr error;
    std::mutex error_mutex;
    auto claim = [&](std::size_t& chunk) {
        chunk = next.fetch_add(1);
        return chunk < nchunks;
    };
    auto run = [&] {
        try {
            thread_main(claim);
        } catch (...) {
            std::lock_guard lock(error_mutex);
            if (!error) error = std::current_exception();
            next.store(nchunks);  // the others stop at their next claim
        }
    };
    volatile int caller_state = std::uncaught_exceptions();  // set up while memory is there
    (void)caller_state;
    unsigned ran = 1;
    if (threads <= 1) {
        run();
    } else if (parallel_detail::Pool* pool = parallel_detail::Pool::acquire()) {
        ran += pool->run(threads - 1, [](void* f) { (*static_cast<decltype(run)*>(f))(); }, &run);
    } else {
        std::atomic<unsigned> joined{0};
        auto own_main = [&] {
            if (!prepare_thread()) return;
            joined.fetch_add(1);
            run();
        };
        std::vector<std::thread> own;
        own.reserve(threads - 1);
        try {
            for (unsigned t = 1; t < threads; ++t) own.emplace_back(own_main);
        } catch (...) {
            // fewer threads than asked for: the ones running (and this one) share the work
        }
        run();
        for (std::thread& t : own) t.join();
        ran += joined.load();
    }
    if (error) std::rethrow_exception(error);
    return ran;
}

}  // namespace tavrik::core
