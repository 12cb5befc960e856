#include "platform/LoopDispatcher.h"

#include "platform/EpollSet.h"
#include "platform/ThreadSanitizer.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimerEvent>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <poll.h>
#include <set>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

#ifdef VP_THREAD_SANITIZER
#include <mutex>
#endif

namespace vp::platform {

namespace {

// Other threads touch the dispatcher only in wakeUp, after Qt queued their event under its own
// locks, which ThreadSanitizer does not see in a Qt built without it. Built with it, each
// wake-up is handed over under a mutex of the dispatcher that the loop takes before it sends
// the posted events, and the dispatcher before it goes, so that what Qt orders is seen as
// ordered. Without the sanitizer both are nothing.
#ifdef VP_THREAD_SANITIZER
using HandOverLock = std::mutex;
void HandOver(HandOverLock& lock)
{
    std::lock_guard<std::mutex> held(lock);
}
void TakeOver(HandOverLock& lock)
{
    std::lock_guard<std::mutex> held(lock);
}
#else
struct HandOverLock {};
void HandOver(HandOverLock&) {}
void TakeOver(HandOverLock&) {}
#endif

// The dispatcher whose processEvents this thread last ran: a wake-up from it needs no
// system call, as the loop looks for posted events before it blocks.
thread_local LoopDispatcher* tRunning = nullptr;

std::int64_t NowNs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

constexpr std::int64_t NsPerMs = 1'000'000;
constexpr std::int64_t SpinGapNs = 2'000; // between two looks at the set while spinning

void Relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// What wakes each kind of notifier, as poll would: a hang-up or an error is news to a reader
// and to a writer alike (epoll reports them whether asked or not).
constexpr std::uint32_t ReadReady = EPOLLIN | EPOLLHUP | EPOLLERR;
constexpr std::uint32_t WriteReady = EPOLLOUT | EPOLLHUP | EPOLLERR;
constexpr std::uint32_t ExceptionReady = EPOLLPRI;

} // namespace

struct LoopDispatcher::Impl {
    // The notifiers of one descriptor, one of each kind at most, as Qt allows.
    struct Notifiers final : EpollSet::Watcher {
        QSocketNotifier* read = nullptr;
        QSocketNotifier* write = nullptr;
        QSocketNotifier* exception = nullptr;
        bool gone = false; // unregistered while a batch may still hold it

        QSocketNotifier*& Of(QSocketNotifier::Type type)
        {
            return type == QSocketNotifier::Read ? read : type == QSocketNotifier::Write ? write : exception;
        }
        std::uint32_t Events() const
        {
            return (read ? EPOLLIN : 0u) | (write ? EPOLLOUT : 0u) | (exception ? EPOLLPRI : 0u);
        }
        void Ready(std::uint32_t events) override
        {
            // Each call may unregister any of them; the object itself stays until the pass ends.
            if ((events & ReadReady) && read)
                Activate(read);
            if (!gone && (events & WriteReady) && write)
                Activate(write);
            if (!gone && (events & ExceptionReady) && exception)
                Activate(exception);
        }
        static void Activate(QSocketNotifier* notifier)
        {
            QEvent event(QEvent::SockAct);
            QCoreApplication::sendEvent(notifier, &event);
        }
    };

    // The eventfd that other threads write to when they post an event.
    struct Wake final : EpollSet::Watcher {
        Impl* impl;
        explicit Wake(Impl* i) : impl(i) {}
        void Ready(std::uint32_t) override
        {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(impl->eventFd, &count, sizeof count);
            // Cleared after the read: a post that saw it set wrote nothing, and its event is
            // sent at the start of the next pass, before the loop can block again.
            impl->foreignWake.store(false, std::memory_order_release);
        }
    };

    struct Timer {
        QObject* object;
        qint64 interval; // ms
        Qt::TimerType type;
        std::int64_t due; // ns of the monotonic clock
        std::uint64_t serial;
        std::uint64_t firedInPass = 0;
        bool firing = false;
    };

    EpollSet set;
    int eventFd = -1;
    Wake wake{this};
    std::atomic<bool> foreignWake{false};
    std::atomic<bool> interrupted{false};
    HandOverLock handOver;
    bool localWake = false;
    bool busy = false;       // the last pass handled descriptors
    std::int64_t spinNs = 0; // how long a busy loop looks again before it sleeps
    int depth = 0;
    std::uint64_t pass = 0;
    std::uint64_t nextSerial = 0;

    std::unordered_map<int, std::unique_ptr<Notifiers>> notifiers; // by descriptor
    std::vector<std::unique_ptr<Notifiers>> gone;                  // freed once no pass runs

    std::unordered_map<int, Timer> timers;        // by id
    std::set<std::pair<std::int64_t, int>> queue; // (due, id)

    void Schedule(int id, Timer& t, std::int64_t due)
    {
        queue.erase({t.due, id});
        t.due = due;
        queue.insert({due, id});
    }

    // Milliseconds until the next timer that may fire now is due, -1 without one.
    int MsToNextTimer(std::int64_t now) const
    {
        for (const auto& [due, id] : queue) {
            if (timers.at(id).firing)
                continue;
            if (due <= now)
                return 0;
            const std::int64_t ms = (due - now + NsPerMs - 1) / NsPerMs;
            return static_cast<int>(std::min<std::int64_t>(ms, INT_MAX));
        }
        return -1;
    }

    // Fires each timer that is due once in this pass at most, and none whose own event is
    // still being handled further up the stack.
    int FireTimers()
    {
        const std::int64_t now = NowNs();
        const std::uint64_t thisPass = ++pass;
        int fired = 0;
        for (;;) {
            auto it = queue.begin();
            while (it != queue.end() && it->first <= now) {
                const Timer& t = timers.at(it->second);
                if (!t.firing && t.firedInPass != thisPass)
                    break;
                ++it;
            }
            if (it == queue.end() || it->first > now)
                return fired;
            const int id = it->second;
            Timer& t = timers.at(id);
            // The next round of a repeating timer counts from when this one was due, unless
            // the loop has fallen behind by a whole interval.
            std::int64_t next = t.due + t.interval * NsPerMs;
            if (next < now)
                next = now + t.interval * NsPerMs;
            Schedule(id, t, next);
            t.firing = true;
            t.firedInPass = thisPass;
            const std::uint64_t serial = t.serial;
            QObject* const object = t.object;
            QTimerEvent event(id);
            QCoreApplication::sendEvent(object, &event);
            ++fired;
            // The timer may have been killed meanwhile, and its number given to a new one.
            if (auto again = timers.find(id); again != timers.end() && again->second.serial == serial)
                again->second.firing = false;
        }
    }

    // Waits for a wake-up alone: the sockets' events stay in the set for a later pass.
    int WaitForWakeOnly(int timeoutMs)
    {
        pollfd p{eventFd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return 0;
        wake.Ready(EPOLLIN);
        return 1;
    }
};

LoopDispatcher::LoopDispatcher(QObject* parent, int spinMicroseconds)
    : QAbstractEventDispatcher(parent), impl_(std::make_unique<Impl>())
{
    impl_->spinNs = std::int64_t{spinMicroseconds} * 1000;
    impl_->eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl_->eventFd < 0) {
        std::perror("eventfd");
        std::abort();
    }
    impl_->set.Add(impl_->eventFd, EPOLLIN, &impl_->wake);
}

LoopDispatcher::~LoopDispatcher()
{
    if (tRunning == this)
        tRunning = nullptr;
    TakeOver(impl_->handOver);
    impl_->set.Remove(impl_->eventFd);
    ::close(impl_->eventFd);
}

LoopDispatcher* LoopDispatcher::OfCurrentThread()
{
    return dynamic_cast<LoopDispatcher*>(QAbstractEventDispatcher::instance());
}

EpollSet& LoopDispatcher::Set()
{
    return impl_->set;
}

bool LoopDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    Impl& d = *impl_;
    tRunning = this;
    d.interrupted.store(false, std::memory_order_relaxed);
    emit awake();

    d.localWake = false;
    TakeOver(d.handOver);
    QCoreApplication::sendPostedEvents();

    const bool timers = !(flags & QEventLoop::X11ExcludeTimers);
    const bool sockets = !(flags & QEventLoop::ExcludeSocketNotifiers);
    const bool wait =
        (flags & QEventLoop::WaitForMoreEvents) && !d.localWake && !d.interrupted.load(std::memory_order_relaxed);
    if (wait)
        emit aboutToBlock();
    if (d.interrupted.load(std::memory_order_relaxed))
        return false;

    int timeout = 0;
    if (wait)
        timeout = timers ? d.MsToNextTimer(NowNs()) : -1;
    ++d.depth;
    int handled = 0;
    if (sockets && timeout != 0 && d.busy && d.spinNs > 0) {
        // A loop that has just handled its sockets looks again without sleeping for a little
        // while: the answer to what it sent, or the client's next request, often comes that
        // soon, and is then taken without the wake-up of a sleeping thread, which costs more
        // than the looking.
        const std::int64_t until = NowNs() + d.spinNs;
        for (std::int64_t now = 0; handled == 0 && now < until;) {
            handled = d.set.Wait(0);
            // Between looks the thread waits on the processor rather than in the kernel.
            const std::int64_t next = NowNs() + SpinGapNs;
            while (handled == 0 && (now = NowNs()) < next && now < until)
                Relax();
        }
    }
    if (handled == 0)
        handled = sockets ? d.set.Wait(timeout) : d.WaitForWakeOnly(timeout);
    d.busy = sockets && handled > 0;
    if (timers)
        handled += d.FireTimers();
    if (--d.depth == 0)
        d.gone.clear();
    return handled > 0;
}

void LoopDispatcher::registerSocketNotifier(QSocketNotifier* notifier)
{
    const int fd = static_cast<int>(notifier->socket());
    if (fd < 0)
        return;
    Impl& d = *impl_;
    auto& slot = d.notifiers[fd];
    const bool fresh = !slot;
    if (fresh)
        slot = std::make_unique<Impl::Notifiers>();
    slot->Of(notifier->type()) = notifier;
    if (fresh)
        d.set.Add(fd, slot->Events(), slot.get());
    else
        d.set.Modify(fd, slot->Events());
}

void LoopDispatcher::unregisterSocketNotifier(QSocketNotifier* notifier)
{
    const int fd = static_cast<int>(notifier->socket());
    Impl& d = *impl_;
    const auto it = d.notifiers.find(fd);
    if (it == d.notifiers.end())
        return;
    Impl::Notifiers& n = *it->second;
    QSocketNotifier*& held = n.Of(notifier->type());
    if (held != notifier)
        return;
    held = nullptr;
    if (n.Events() != 0) {
        d.set.Modify(fd, n.Events());
        return;
    }
    // The descriptor may be closed already; the set then forgets it all the same.
    if (d.set.WatcherOf(fd) == &n)
        d.set.Remove(fd);
    n.gone = true;
    d.gone.push_back(std::move(it->second));
    d.notifiers.erase(it);
    if (d.depth == 0)
        d.gone.clear();
}

void LoopDispatcher::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject* object)
{
    Impl& d = *impl_;
    unregisterTimer(timerId); // Qt never hands out a number in use; should it, the new one wins
    const std::int64_t due = NowNs() + interval * NsPerMs;
    d.timers.emplace(timerId, Impl::Timer{object, interval, timerType, due, ++d.nextSerial});
    d.queue.insert({due, timerId});
}

bool LoopDispatcher::unregisterTimer(int timerId)
{
    Impl& d = *impl_;
    const auto it = d.timers.find(timerId);
    if (it == d.timers.end())
        return false;
    d.queue.erase({it->second.due, timerId});
    d.timers.erase(it);
    return true;
}

bool LoopDispatcher::unregisterTimers(QObject* object)
{
    Impl& d = *impl_;
    bool any = false;
    for (auto it = d.timers.begin(); it != d.timers.end();) {
        if (it->second.object == object) {
            d.queue.erase({it->second.due, it->first});
            it = d.timers.erase(it);
            any = true;
        } else {
            ++it;
        }
    }
    return any;
}

QList<QAbstractEventDispatcher::TimerInfo> LoopDispatcher::registeredTimers(QObject* object) const
{
    QList<TimerInfo> list;
    for (const auto& [id, t] : impl_->timers)
        if (t.object == object)
            list.append(TimerInfo(id, static_cast<int>(t.interval), t.type));
    return list;
}

int LoopDispatcher::remainingTime(int timerId)
{
    const auto it = impl_->timers.find(timerId);
    if (it == impl_->timers.end())
        return -1;
    const std::int64_t left = it->second.due - NowNs();
    return left <= 0 ? 0 : static_cast<int>((left + NsPerMs - 1) / NsPerMs);
}

void LoopDispatcher::wakeUp()
{
    Impl& d = *impl_;
    if (tRunning == this) {
        d.localWake = true; // seen before the loop blocks
        return;
    }
    if (!d.foreignWake.exchange(true, std::memory_order_acq_rel)) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(d.eventFd, &one, sizeof one);
    }
    HandOver(d.handOver);
}

void LoopDispatcher::interrupt()
{
    impl_->interrupted.store(true, std::memory_order_relaxed);
    wakeUp();
}

} // namespace vp::platform
