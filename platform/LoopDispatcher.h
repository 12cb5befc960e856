// The event dispatcher of an engine loop: Qt's socket notifiers, Qt's timers, posted events
// and the sockets of the loop (Poller) all wait in one epoll_wait on one epoll set, where
// Qt's own dispatcher would wait in ppoll and then ask the sockets' epoll set again. Posted
// events from other threads wake it through an eventfd; those posted on its own thread cost
// no system call.
//
// A thread takes it before it starts: thread->setEventDispatcher(new LoopDispatcher), or
// QCoreApplication::setEventDispatcher before the application object exists for the main
// thread of a program without windows. Qt owns it from then on.
//
// A descriptor is watched by a socket of the loop or by Qt's notifiers, never by both.
// Timers of every type fire at their millisecond (up to the spin later); ExcludeSocketNotifiers
// holds back the notifiers and the sockets alike.
#pragma once

#include <QAbstractEventDispatcher>
#include <memory>

namespace vp::platform {

class EpollSet;

class LoopDispatcher final : public QAbstractEventDispatcher {
public:
    // After a pass that handled descriptors, the loop polls its set without sleeping for
    // this long before it blocks: what comes within it costs no wake-up of the thread.
    static constexpr int DefaultSpinMicroseconds = 30;

    explicit LoopDispatcher(QObject* parent = nullptr, int spinMicroseconds = DefaultSpinMicroseconds);
    ~LoopDispatcher() override;

    // The dispatcher of the calling thread when it is one of these, or nullptr.
    static LoopDispatcher* OfCurrentThread();
    // The epoll set the loop waits on (for the Poller of the loop's sockets).
    EpollSet& Set();

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;

    void registerSocketNotifier(QSocketNotifier* notifier) override;
    void unregisterSocketNotifier(QSocketNotifier* notifier) override;

    using QAbstractEventDispatcher::registerTimer;
    void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject* object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject* object) override;
    QList<TimerInfo> registeredTimers(QObject* object) const override;
    int remainingTime(int timerId) override;

    void wakeUp() override;
    void interrupt() override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace vp::platform
