// A mutex that the stores of one index share, counting how often it was taken: the paths the
// cache does not touch (a request it cannot answer, a response it does not store) take none,
// so that they cost the loops nothing they would wait for each other over.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace vp {

class SharedLock {
public:
    void lock()
    {
        taken_.fetch_add(1, std::memory_order_relaxed);
        mutex_.lock();
    }
    bool try_lock()
    {
        const bool locked = mutex_.try_lock();
        if (locked)
            taken_.fetch_add(1, std::memory_order_relaxed);
        return locked;
    }
    void unlock() { mutex_.unlock(); }
    std::uint64_t Taken() const { return taken_.load(std::memory_order_relaxed); }

private:
    std::mutex mutex_;
    std::atomic<std::uint64_t> taken_{0};
};

} // namespace vp
