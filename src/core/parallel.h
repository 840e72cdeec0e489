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
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrik::core {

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
    std::vector<std::thread> pool;
    if (threads > 1) {
        pool.reserve(threads - 1);
        try {
            for (unsigned t = 1; t < threads; ++t) pool.emplace_back(run);
        } catch (...) {
            // fewer threads than asked for: the ones running (and this one) share the work
        }
    }
    run();
    for (std::thread& t : pool) t.join();
    if (error) std::rethrow_exception(error);
    return static_cast<unsigned>(pool.size() + 1);
}

}  // namespace tavrik::core
