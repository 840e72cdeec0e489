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
// waiting between calls, so a call costs a wake-up rather than starting threads; after a
// call they stay awake a millisecond for the next one (wake_helpers() gets them up early
// when a call is coming).  A call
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

#include <algorithm>
#include <atomic>
#include <chrono>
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

// Lets the processor know this thread is waiting in a loop.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// The helper threads shared by every parallel_for of the process.  Heap-allocated and never
// destroyed: its threads wait for work until the process ends.
//
// A call offers its task to a number of helpers (`open_` places); a helper takes a place by
// counting it down, runs the task and counts itself in `finished_`.  When the caller has
// done its own share it closes the offer (the places left go unused) and waits for the
// helpers that took one.  A helper with nothing to do keeps looking for an offer for
// kSpin before it sleeps: a sleeping thread takes tens of microseconds (far more on a
// virtual machine whose processor the host has parked) to run again, which is a large part
// of a call of a millisecond, and calls mostly come in quick succession.  wake() gets
// sleeping helpers looking shortly before a call.
class Pool {
public:
    using Task = void (*)(void*);
    static constexpr auto kSpin = std::chrono::microseconds(1000);

    // The pool of this process, or nullptr when the caller must start its own threads (the
    // pool is serving a call, or the caller is one of its helpers).  A non-null result must
    // be handed back through run().
    static Pool* acquire() {
        if (helper_flag()) return nullptr;
        Pool* p = of_process();
        bool expected = false;
        if (!p->busy_.compare_exchange_strong(expected, true, std::memory_order_acquire))
            return nullptr;
        return p;
    }

    // Gets sleeping helpers of an existing pool looking for work, when no call holds it.
    static void wake() {
        if (helper_flag()) return;
        Pool* p = existing();
        if (p == nullptr || p->busy_.load(std::memory_order_relaxed)) return;
        p->ring();
    }

    // Offers task(arg) to up to `helpers` pool threads, runs it on this thread, waits for the
    // helpers that took it and releases the pool.  Returns the number of helpers that ran it.
    unsigned run(unsigned helpers, Task task, void* arg) {
        helpers = grow(helpers);
        task_ = task;
        arg_ = arg;
        finished_.store(0, std::memory_order_relaxed);
        open_.store(helpers, std::memory_order_release);
        ring();
        task(arg);
        // the chunks are all claimed: helpers coming late stay out
        const unsigned taken = helpers - open_.exchange(0, std::memory_order_acq_rel);
        // the helpers' last chunks are mostly short: wait for them awake, then asleep
        const auto until = std::chrono::steady_clock::now() + kSpin;
        for (unsigned spins = 1;; ++spins) {
            const unsigned done = finished_.load(std::memory_order_seq_cst);
            if (done == taken) break;
            if (spins % 64 != 0 || std::chrono::steady_clock::now() < until) {
                spin_pause();
                continue;
            }
            caller_sleeping_.store(true, std::memory_order_seq_cst);
            if (finished_.load(std::memory_order_seq_cst) == done) {
                finished_.wait(done, std::memory_order_seq_cst);
            }
            caller_sleeping_.store(false, std::memory_order_relaxed);
        }
        busy_.store(false, std::memory_order_release);
        return taken;
    }

private:
    Pool() : pid_(::getpid()) {}

    static Pool*& instance() {
        static Pool* pool = nullptr;
        return pool;
    }
    static std::mutex& making() {
        static std::mutex make;
        return make;
    }
    static Pool* of_process() {
        std::lock_guard lock(making());
        Pool*& pool = instance();
        if (pool == nullptr || pool->pid_ != ::getpid()) pool = new Pool();  // none yet, or forked
        return pool;
    }
    static Pool* existing() {
        std::lock_guard lock(making());
        Pool* pool = instance();
        return pool != nullptr && pool->pid_ == ::getpid() ? pool : nullptr;
    }

    // Wakes the sleeping helpers (they look for an offer for kSpin).
    void ring() {
        generation_.fetch_add(1, std::memory_order_seq_cst);
        if (sleeping_.load(std::memory_order_seq_cst) != 0) generation_.notify_all();
    }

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

    // The helpers there are, up to `helpers`: fewer than asked for when a thread cannot
    // start or prepare itself (the others share the work).
    unsigned grow(unsigned helpers) {
        while (threads_ < helpers) {
            Start start;
            try {
                std::thread(&Pool::helper_main, this, &start).detach();
            } catch (...) {
                break;
            }
            if (!start.wait()) break;
            ++threads_;
        }
        return std::min(threads_, helpers);
    }

    // Takes a place of the current offer, if one is left.
    bool take_place() {
        unsigned open = open_.load(std::memory_order_relaxed);
        while (open != 0) {
            if (open_.compare_exchange_weak(open, open - 1, std::memory_order_acq_rel,
                                            std::memory_order_relaxed)) {
                return true;
            }
        }
        return false;
    }

    void helper_main(Start* start) {
        const bool ready = prepare_thread();
        start->report(ready);
        if (!ready) return;
        helper_flag() = true;
        for (;;) {
            // look for an offer for kSpin, then sleep until the next call rings
            const auto until = std::chrono::steady_clock::now() + kSpin;
            std::uint32_t seen = generation_.load(std::memory_order_seq_cst);
            bool took = take_place();
            for (unsigned spins = 1; !took; ++spins) {
                if (spins % 16 == 0) {
                    std::this_thread::yield();  // a thread that has work to do goes first
                } else {
                    spin_pause();
                }
                if (open_.load(std::memory_order_relaxed) != 0) {
                    took = take_place();
                } else if (spins % 64 == 0 && std::chrono::steady_clock::now() >= until) {
                    sleeping_.fetch_add(1, std::memory_order_seq_cst);
                    if (generation_.load(std::memory_order_seq_cst) == seen &&
                        open_.load(std::memory_order_seq_cst) == 0) {
                        generation_.wait(seen, std::memory_order_seq_cst);
                    }
                    sleeping_.fetch_sub(1, std::memory_order_relaxed);
                    break;  // rung: look again for kSpin
                }
            }
            if (!took) continue;
            task_(arg_);
            finished_.fetch_add(1, std::memory_order_seq_cst);
            if (caller_sleeping_.load(std::memory_order_seq_cst)) finished_.notify_all();
        }
    }

    const pid_t pid_;
    std::atomic<bool> busy_{false};
    unsigned threads_ = 0;                      // touched only by the holder of busy_
    std::atomic<std::uint32_t> generation_{0};  // counts the rings
    std::atomic<unsigned> sleeping_{0};         // helpers asleep or about to be
    std::atomic<unsigned> open_{0};             // places of the current offer left
    std::atomic<unsigned> finished_{0};         // helpers of the current offer done
    std::atomic<bool> caller_sleeping_{false};  // the caller waits for them asleep
    // the current offer's task: written by the holder of busy_ while no offer is open,
    // read by a helper once it took a place
    Task task_ = nullptr;
    void* arg_ = nullptr;
};

}  // namespace parallel_detail

// Gets the pool's sleeping helpers looking for work again (a call to come soon finds them
// awake: their wake-up overlaps what the caller does first).  Cheap when they are awake or
// there is no pool yet.
inline void wake_helpers() { parallel_detail::Pool::wake(); }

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
