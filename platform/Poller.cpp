#include "platform/Poller.h"

#include <QSocketNotifier>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sys/epoll.h>
#include <unistd.h>

namespace vp::platform {

namespace {

std::uint64_t Key(int fd, std::uint32_t generation)
{
    return static_cast<std::uint64_t>(generation) << 32 | static_cast<std::uint32_t>(fd);
}

} // namespace

Poller::Poller() : epoll_(epoll_create1(EPOLL_CLOEXEC))
{
    if (epoll_ < 0) {
        std::perror("epoll_create1");
        std::abort();
    }
    notifier_ = new QSocketNotifier(epoll_, QSocketNotifier::Read);
    QObject::connect(notifier_, &QSocketNotifier::activated, notifier_, [this] { Dispatch(); });
}

Poller::~Poller()
{
    delete notifier_; // also drops a posted round of deferred calls
    ::close(epoll_);
}

void Poller::Add(int fd, std::uint32_t events, Watcher* watcher)
{
    const auto at = static_cast<std::size_t>(fd);
    if (at >= entries_.size())
        entries_.resize(at + 64);
    Entry& e = entries_[at];
    ++e.generation;
    e.watcher = watcher;
    e.events = events;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = Key(fd, e.generation);
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
}

void Poller::Modify(int fd, std::uint32_t events)
{
    Entry& e = entries_.at(static_cast<std::size_t>(fd));
    if (e.events == events)
        return;
    e.events = events;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = Key(fd, e.generation);
    epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev);
}

void Poller::Remove(int fd)
{
    Entry& e = entries_.at(static_cast<std::size_t>(fd));
    e.watcher = nullptr;
    e.events = 0;
    epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
}

void Poller::Forget(int fd)
{
    Entry& e = entries_.at(static_cast<std::size_t>(fd));
    e.watcher = nullptr;
    e.events = 0;
}

void Poller::Rebind(int fd, Watcher* watcher)
{
    entries_.at(static_cast<std::size_t>(fd)).watcher = watcher;
}

void Poller::Defer(Watcher* watcher)
{
    deferred_.push_back(watcher);
    if (dispatching_ == 0)
        PostDeferred();
}

void Poller::PostDeferred()
{
    if (deferPosted_)
        return;
    deferPosted_ = true;
    QMetaObject::invokeMethod(
        notifier_,
        [this] {
            deferPosted_ = false;
            RunDeferred();
        },
        Qt::QueuedConnection);
}

void Poller::Cancel(Watcher* watcher)
{
    std::erase(deferred_, watcher);
    std::replace(running_.begin(), running_.end(), watcher, static_cast<Watcher*>(nullptr));
}

void Poller::RunDeferred()
{
    if (!running_.empty())
        return; // called from inside one of the calls: they go on where they are
    // What these calls defer in turn runs in the next round.
    for (int round = 0; round < 4 && !deferred_.empty(); ++round) {
        running_.swap(deferred_);
        for (std::size_t k = 0; k < running_.size(); ++k)
            if (Watcher* w = running_[k])
                w->Deferred();
        running_.clear();
    }
    if (!deferred_.empty())
        PostDeferred();
}

void Poller::Dispatch()
{
    epoll_event ready[256];
    const int n = epoll_wait(epoll_, ready, 256, 0);
    ++dispatching_;
    for (int k = 0; k < n; ++k) {
        const auto fd = static_cast<std::size_t>(ready[k].data.u64 & 0xffffffffu);
        const auto generation = static_cast<std::uint32_t>(ready[k].data.u64 >> 32);
        // A watcher handled earlier in this batch may have closed this one, or its number
        // may already carry a new connection.
        if (fd < entries_.size() && entries_[fd].watcher && entries_[fd].generation == generation)
            entries_[fd].watcher->Ready(ready[k].events);
    }
    --dispatching_;
    if (dispatching_ == 0)
        RunDeferred();
}

} // namespace vp::platform
