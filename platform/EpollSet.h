// One epoll set and what watches each descriptor in it: the table that a Poller and the
// event dispatcher of a loop thread (LoopDispatcher) share, so that the sockets of the engine
// and Qt's own notifiers wait in one epoll_wait. Internal to platform/.
#pragma once

#include <cstdint>
#include <vector>

namespace vp::platform {

class EpollSet {
public:
    // Told what a descriptor is ready for (EPOLLIN, EPOLLOUT, EPOLLERR, EPOLLHUP bits).
    class Watcher {
    public:
        virtual void Ready(std::uint32_t events) = 0;
        // Asked for with Poller::Defer.
        virtual void Deferred() {}

    protected:
        ~Watcher() = default;
    };

    // Told before and after each batch of ready descriptors is handed to the watchers; the end
    // of a batch may come to a listener that came while it was handled.
    class BatchListener {
    public:
        virtual void BatchStarts() = 0;
        virtual void BatchEnded() = 0;

    protected:
        ~BatchListener() = default;
    };

    EpollSet();
    // Every watcher must be gone by then.
    ~EpollSet();
    EpollSet(const EpollSet&) = delete;
    EpollSet& operator=(const EpollSet&) = delete;

    int Descriptor() const { return epoll_; }

    // Level-triggered interest in `events` of `fd`; one watcher per descriptor. Events already
    // fetched for an earlier registration of the same number are never delivered to this one.
    void Add(int fd, std::uint32_t events, Watcher* watcher);
    void Modify(int fd, std::uint32_t events);
    // Ends the interest; the descriptor stays open.
    void Remove(int fd);
    // Just before the descriptor is closed (closing it ends the interest).
    void Forget(int fd);
    // Hands the interest in `fd` to another watcher without asking the kernel.
    void Rebind(int fd, Watcher* watcher);
    // The watcher of `fd`, or nullptr.
    Watcher* WatcherOf(int fd) const;

    void AddListener(BatchListener* listener);
    void RemoveListener(BatchListener* listener);

    // Waits at most `timeoutMs` (-1: without a limit, 0: not at all) for ready descriptors and
    // tells their watchers, the listeners around them; how many descriptors were ready.
    int Wait(int timeoutMs);

private:
    struct Entry {
        Watcher* watcher = nullptr;
        std::uint32_t generation = 0;
        std::uint32_t events = 0;
    };
    Entry& At(int fd);
    // epoll_ctl(op) for the entry; when that fails with `failure`, epoll_ctl(otherwise).
    void Control(int op, int fd, const Entry& e, int failure, int otherwise);

    int epoll_ = -1;
    std::uint32_t nextGeneration_ = 0;
    std::vector<Entry> entries_; // by descriptor
    std::vector<BatchListener*> listeners_;
};

} // namespace vp::platform
