// Memory a thread is to read next, fetched while it computes.
//
// The plan executor copies an instrument's input columns (its trading days) into scratch
// before its steps; read cold, that copy waits on memory with nothing else to do, while
// the kernel that follows computes with the memory idle.  So before an instrument's steps
// the executor queues the next instrument's columns here, and a kernel that computes long
// over few values (the short-window co-moments) prefetches them as it goes, at the pace
// of its own progress: when it is done, the next columns are in the caches or on their
// way.  A prefetch changes no result and never faults, so a queue the kernel does not
// finish, or one left from an earlier run, costs a few loads at most.
#pragma once

#include <cstddef>

namespace tavrik::core::prefetch_ahead {

class Queue {
public:
    static constexpr int kStreams = 4;

    void clear() { streams_ = 0; }

    // Queues `bytes` from `from` (beyond kStreams streams, the rest is left to the caches).
    void add(const void* from, std::size_t bytes) {
        if (streams_ == kStreams || bytes == 0) return;
        base_[streams_] = static_cast<const char*>(from);
        len_[streams_] = bytes;
        fetched_[streams_] = 0;
        ++streams_;
    }

    // Prefetches every stream up to the share done / total of its length (all of it once
    // done reaches total).
    void keep_pace(std::size_t done, std::size_t total) {
        for (int s = 0; s < streams_; ++s) {
            const std::size_t len = len_[s];
            const std::size_t to =
                done >= total ? len : len / total * done + len % total * done / total;
            for (std::size_t& at = fetched_[s]; at < to; at += kLine) {
                __builtin_prefetch(base_[s] + at);
            }
        }
    }

private:
    static constexpr std::size_t kLine = 64;
    const char* base_[kStreams] = {};
    std::size_t len_[kStreams] = {};
    std::size_t fetched_[kStreams] = {};  // bytes prefetched so far
    int streams_ = 0;
};

// This thread's queue.
inline Queue& queue() {
    static thread_local Queue q;
    return q;
}

}  // namespace tavrik::core::prefetch_ahead
