// Readiness of many descriptors through one epoll set: a pass of the loop costs the same with
// ten connections or ten thousand. On a thread whose event dispatcher is a LoopDispatcher the
// set is the dispatcher's own, so one epoll_wait serves the sockets and Qt alike; on any other
// thread the set is the poller's, watched by the Qt event loop as a single descriptor.
// One per event loop, owned by the sockets of that loop (EpollSockets). Internal to platform/.
#pragma once

#include "platform/EpollSet.h"

#include <QObject>
#include <cstdint>
#include <memory>
#include <vector>

class QSocketNotifier;

namespace vp::platform {

class Poller final : EpollSet::BatchListener {
public:
    using Watcher = EpollSet::Watcher;

    // Watches descriptors from the event loop of the calling thread.
    Poller();
    // Every watcher must be gone by then, and none of the poller's own calls may be running.
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // Level-triggered interest in `events` of `fd`. Events already fetched for an earlier
    // registration of the same number are never delivered to this one.
    void Add(int fd, std::uint32_t events, Watcher* watcher) { set_->Add(fd, events, watcher); }
    void Modify(int fd, std::uint32_t events) { set_->Modify(fd, events); }
    // Ends the interest; the descriptor stays open.
    void Remove(int fd) { set_->Remove(fd); }
    // Just before the descriptor is closed (closing it ends the interest).
    void Forget(int fd) { set_->Forget(fd); }
    // Hands the interest in `fd` to another watcher without asking the kernel: what is ready
    // for the descriptor, also in the batch being handled, is the new watcher's to handle.
    void Rebind(int fd, Watcher* watcher) { set_->Rebind(fd, watcher); }

    // Calls the watcher's Deferred once the events being handled now are handled, or on
    // the next pass of the event loop: never inside the caller's own call.
    void Defer(Watcher* watcher);
    // Drops what was deferred for a watcher that goes away.
    void Cancel(Watcher* watcher);

    // Whether the set is the event dispatcher's (one epoll_wait for everything).
    bool SharesDispatcherSet() const { return own_ == nullptr; }

private:
    void BatchStarts() override { ++dispatching_; }
    void BatchEnded() override;
    void RunDeferred();
    void PostDeferred(); // RunDeferred on the next pass of the event loop

    std::unique_ptr<EpollSet> own_; // without a LoopDispatcher
    EpollSet* set_ = nullptr;
    QSocketNotifier* notifier_ = nullptr; // on own_, for the Qt event loop
    QObject context_;                     // posted rounds of deferred calls
    std::vector<Watcher*> deferred_;
    std::vector<Watcher*> running_; // the round of deferred calls being made
    int dispatching_ = 0;
    bool deferPosted_ = false;
};

} // namespace vp::platform
