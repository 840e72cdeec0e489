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
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

namespace tavrik::core {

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
            if (pool == nullptr || pool->pid_ != ::getpid()) pool = new Pool();  // none yet, or forked
            p = pool;
        }
        bool expected = false;
        if (!p->busy_.compare_exchange_strong(expected, true, std::memory_order_acquire)) return nullptr;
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

    static bool& helper_flag() {
        thread_local bool helper = false;
        return helper;
    }

    void grow(unsigned helpers) {
        while (threads_ < helpers) {
            try {
                std::thread(&Pool::helper_main, this).detach();
            } catch (...) {
                return;  // fewer helpers than asked for: the others share the work
            }
            ++threads_;
        }
    }

    void helper_main() {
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
    unsigned ran = 1;
    if (threads <= 1) {
        run();
    } else if (parallel_detail::Pool* pool = parallel_detail::Pool::acquire()) {
        ran += pool->run(threads - 1, [](void* f) { (*static_cast<decltype(run)*>(f))(); }, &run);
    } else {
        std::vector<std::thread> own;
        own.reserve(threads - 1);
        try {
            for (unsigned t = 1; t < threads; ++t) own.emplace_back(run);
        } catch (...) {
            // fewer threads than asked for: the ones running (and this one) share the work
        }
        run();
        for (std::thread& t : own) t.join();
        ran += static_cast<unsigned>(own.size());
    }
    if (error) std::rethrow_exception(error);
    return ran;
}

}  // namespace tavrik::core
