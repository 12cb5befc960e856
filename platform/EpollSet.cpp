#include "platform/EpollSet.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/epoll.h>
#include <unistd.h>

namespace vp::platform {

namespace {

constexpr int BatchSize = 256;

std::uint64_t Key(int fd, std::uint32_t generation)
{
    return static_cast<std::uint64_t>(generation) << 32 | static_cast<std::uint32_t>(fd);
}

} // namespace

EpollSet::EpollSet() : epoll_(epoll_create1(EPOLL_CLOEXEC))
{
    if (epoll_ < 0) {
        std::perror("epoll_create1");
        std::abort();
    }
}

EpollSet::~EpollSet()
{
    ::close(epoll_);
}

EpollSet::Entry& EpollSet::At(int fd)
{
    return entries_.at(static_cast<std::size_t>(fd));
}

void EpollSet::Add(int fd, std::uint32_t events, Watcher* watcher)
{
    const auto at = static_cast<std::size_t>(fd);
    if (at >= entries_.size())
        entries_.resize(at + 64);
    Entry& e = entries_[at];
    // One count for the whole set, so that no key of a registration, of this number or of
    // another, comes back while an event fetched for it may still be in a batch.
    if (++nextGeneration_ == 0)
        ++nextGeneration_;
    e.generation = nextGeneration_;
    e.watcher = watcher;
    e.events = events;
    // Still in the set: a registration that was never ended, of a descriptor not yet closed.
    Control(EPOLL_CTL_ADD, fd, e, EEXIST, EPOLL_CTL_MOD);
}

void EpollSet::Modify(int fd, std::uint32_t events)
{
    Entry& e = At(fd);
    if (e.events == events)
        return;
    e.events = events;
    // Gone from the set: the descriptor was closed without a word, and its number reused.
    Control(EPOLL_CTL_MOD, fd, e, ENOENT, EPOLL_CTL_ADD);
}

void EpollSet::Control(int op, int fd, const Entry& e, int failure, int otherwise)
{
    epoll_event ev{};
    ev.events = e.events;
    ev.data.u64 = Key(fd, e.generation);
    if (epoll_ctl(epoll_, op, fd, &ev) != 0 && errno == failure)
        epoll_ctl(epoll_, otherwise, fd, &ev);
}

void EpollSet::Remove(int fd)
{
    Entry& e = At(fd);
    e.watcher = nullptr;
    e.events = 0;
    epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
}

void EpollSet::Forget(int fd)
{
    Entry& e = At(fd);
    e.watcher = nullptr;
    e.events = 0;
}

void EpollSet::Rebind(int fd, Watcher* watcher)
{
    At(fd).watcher = watcher;
}

EpollSet::Watcher* EpollSet::WatcherOf(int fd) const
{
    const auto at = static_cast<std::size_t>(fd);
    return fd >= 0 && at < entries_.size() ? entries_[at].watcher : nullptr;
}

void EpollSet::AddListener(BatchListener* listener)
{
    listeners_.push_back(listener);
}

void EpollSet::RemoveListener(BatchListener* listener)
{
    std::erase(listeners_, listener);
}

int EpollSet::Wait(int timeoutMs)
{
    epoll_event ready[BatchSize];
    int n = epoll_wait(epoll_, ready, BatchSize, timeoutMs);
    if (n <= 0)
        return 0;
    for (BatchListener* l : listeners_)
        l->BatchStarts();
    for (int k = 0; k < n; ++k) {
        const auto fd = static_cast<std::size_t>(ready[k].data.u64 & 0xffffffffu);
        const auto generation = static_cast<std::uint32_t>(ready[k].data.u64 >> 32);
        // A watcher handled earlier in this batch may have closed this one, or its number
        // may already carry a new connection.
        if (fd < entries_.size() && entries_[fd].watcher && entries_[fd].generation == generation)
            entries_[fd].watcher->Ready(ready[k].events);
    }
    // By index: a listener may go, or come, while the batch is handled; one that came hears
    // the end of a batch it never saw start.
    for (std::size_t k = 0; k < listeners_.size(); ++k)
        listeners_[k]->BatchEnded();
    return n;
}

} // namespace vp::platform
