// Readiness of many descriptors through one epoll set that the Qt event loop watches as a
// single descriptor: a pass of the loop costs the same with ten connections or ten thousand.
// One per event loop, owned by the sockets of that loop (EpollSockets). Internal to platform/.
#pragma once

#include <cstdint>
#include <vector>

class QSocketNotifier;

namespace vp::platform {

class Poller {
public:
    // Told what a descriptor is ready for (EPOLLIN, EPOLLOUT, EPOLLERR, EPOLLHUP bits).
    class Watcher {
    public:
        virtual void Ready(std::uint32_t events) = 0;
        // Asked for with Defer.
        virtual void Deferred() {}

    protected:
        ~Watcher() = default;
    };

    // Watches the new epoll set from the event loop of the calling thread.
    Poller();
    // Closes the set; every watcher must be gone by then, and none of the poller's own calls
    // may be running.
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // Level-triggered interest in `events` of `fd`. Events already fetched for an earlier
    // registration of the same number are never delivered to this one.
    void Add(int fd, std::uint32_t events, Watcher* watcher);
    void Modify(int fd, std::uint32_t events);
    // Ends the interest; the descriptor stays open.
    void Remove(int fd);
    // Just before the descriptor is closed (closing it ends the interest).
    void Forget(int fd);
    // Hands the interest in `fd` to another watcher without asking the kernel: what is ready
    // for the descriptor, also in the batch being handled, is the new watcher's to handle.
    void Rebind(int fd, Watcher* watcher);

    // Calls the watcher's Deferred once the events being handled now are handled, or on
    // the next pass of the event loop: never inside the caller's own call.
    void Defer(Watcher* watcher);
    // Drops what was deferred for a watcher that goes away.
    void Cancel(Watcher* watcher);

private:
    void Dispatch();
    void RunDeferred();
    void PostDeferred(); // RunDeferred on the next pass of the event loop

    struct Entry {
        Watcher* watcher = nullptr;
        std::uint32_t generation = 0;
        std::uint32_t events = 0;
    };
    int epoll_ = -1;
    QSocketNotifier* notifier_ = nullptr;
    std::vector<Entry> entries_; // by descriptor
    std::vector<Watcher*> deferred_;
    std::vector<Watcher*> running_; // the round of deferred calls being made
    int dispatching_ = 0;
    bool deferPosted_ = false;
};

} // namespace vp::platform
