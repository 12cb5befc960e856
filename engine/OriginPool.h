// Origin connections kept alive between requests. A connection whose last answer ended by its
// framing waits here, idle, under its destination (host and port of the origin, or of the
// upstream proxy) until a request to the same place takes it, from whichever client of the
// pool's loop. Only whole messages ever crossed it: nothing of the request before stays on it.
// Each engine loop has a pool of its own, used on that loop's thread alone; what the pools
// keep together is counted in one KeptOriginCount.
#pragma once

#include "platform/EventLoop.h"
#include "platform/Socket.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace vp {

// The idle origin connections of every engine loop's pool together, one count for all loops as
// the slot table is one: a pool keeps one more connection only once it has taken a place here.
// Places are taken and given back by single atomic steps, from any thread; nothing waits.
class KeptOriginCount {
public:
    // Takes a place when fewer than `limit` are taken; false otherwise.
    bool TryTake(int limit)
    {
        int taken = taken_.load(std::memory_order_relaxed);
        while (taken < limit)
            if (taken_.compare_exchange_weak(taken, taken + 1, std::memory_order_relaxed))
                return true;
        return false;
    }
    void Give() { taken_.fetch_sub(1, std::memory_order_relaxed); }
    int Taken() const { return taken_.load(std::memory_order_relaxed); }

private:
    std::atomic<int> taken_{0};
};

class OriginPool {
public:
    struct Limits {
        std::int64_t idleMs = 30000;       // then an idle connection is closed
        int perDestination = 8;            // idle connections to one destination, in this pool
        std::int64_t beyondLimitMs = 1000; // the wait of those beyond perDestination
        int total = 256;                   // idle connections of every pool that shares `kept`, at any moment
    };

    // The idle connections live in sockets of `sockets`, the maker of the connections it keeps;
    // each holds a place in `kept`, which the pools of the other loops share.
    OriginPool(platform::SocketFactory& sockets, KeptOriginCount& kept, std::function<void(const std::string&)> log);
    ~OriginPool();
    OriginPool(const OriginPool&) = delete;
    OriginPool& operator=(const OriginPool&) = delete;

    Limits limits;

    // The destination's name in the pool; host names compare without regard to case.
    static std::string Destination(const std::string& host, std::int32_t port);

    // Keeps the connection of `origin` idle under `destination`. The least recently kept idle
    // connections of this pool go: at once when all pools together keep `total`, after
    // `beyondLimitMs` unused beyond `perDestination`. False, and `origin` untouched, when its
    // connection cannot move (not connected, or bytes left either way), or when the other pools
    // keep `total` and this one has none to give up.
    bool Put(const std::string& destination, platform::Socket& origin);
    // Moves the most recently kept idle connection of `destination` whose peer address
    // `allowed` accepts into `origin`; false when there is none.
    bool Take(const std::string& destination, platform::Socket& origin,
              const std::function<bool(const std::string& address)>& allowed);
    int Idle() const { return idle_; }
    int Idle(const std::string& destination) const;
    // Closes every idle connection.
    void Clear();

private:
    class Events;
    struct Entry {
        std::string destination; // empty: the socket holds nothing
        std::int64_t sinceMs = 0;
        std::uint64_t order = 0; // of the Put: higher is more recent
    };
    void Drop(int index, const char* why);
    void Expire();
    int FreeSocket();
    int LeastRecentlyKept() const;

    KeptOriginCount& kept_; // a place for each of idle_
    std::function<void(const std::string&)> log_;
    std::unique_ptr<Events> events_;
    platform::SocketFamily sockets_;
    std::vector<Entry> entries_; // by socket index
    std::vector<int> free_;      // socket indexes that hold nothing
    // The idle sockets of each destination, least recently kept first.
    std::unordered_map<std::string, std::vector<int>> byDestination_;
    std::uint64_t lastOrder_ = 0;
    int idle_ = 0;
    platform::SlotTimer expiry_;
};

} // namespace vp
