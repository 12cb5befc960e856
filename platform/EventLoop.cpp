/*
 * Wraps Qt's event loop and timers so that callers deal only in plain functions and standard
 * types. Yield and WaitYield run the loop from inside the caller, so handlers may run before they
 * return. SlotTimer folds many requests into one pending single-shot timeout, and IntervalTimer
 * repeats until stopped.
 */
#include "platform/EventLoop.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

namespace vp::platform {

void Yield()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void WaitYield(int maxMs)
{
    // The overload of processEvents with a time limit never blocks; this one blocks until
    // an event comes, and the timer makes sure one does.
    QTimer wake;
    wake.setSingleShot(true);
    wake.start(maxMs);
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

std::int64_t MonotonicMs()
{
    // The clock starts at the first call, which therefore returns about 0; only differences
    // between values mean anything.
    static QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return clock.elapsed();
}

struct SlotTimer::Impl {
    QTimer timer;
};

SlotTimer::SlotTimer(std::function<void()> tick) : impl_(std::make_unique<Impl>())
{
    impl_->timer.setSingleShot(true);
    impl_->timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&impl_->timer, &QTimer::timeout, &impl_->timer, [this, tick = std::move(tick)] {
        if (enabled_)
            tick();
    });
}

SlotTimer::~SlotTimer() = default;

void SlotTimer::SetEnabled(bool enabled)
{
    enabled_ = enabled;
    // A pending tick is dropped here, and enabling again does not bring it back: that takes a new
    // kick.
    if (!enabled)
        impl_->timer.stop();
}

void SlotTimer::Kick()
{
    if (!enabled_)
        return;
    // A timer already due is left alone; one set by KickAfter with 50 ms left is brought forward
    // to 0.
    if (!impl_->timer.isActive() || impl_->timer.remainingTime() > 0)
        impl_->timer.start(0);
}

void SlotTimer::KickAfter(int ms)
{
    if (!enabled_)
        return;
    // With 50 ms left, KickAfter(20) restarts the timer at 20 and KickAfter(80) changes nothing.
    if (!impl_->timer.isActive() || impl_->timer.remainingTime() > ms)
        impl_->timer.start(ms);
}

struct IntervalTimer::Impl {
    QTimer timer;
};

IntervalTimer::IntervalTimer(int intervalMs, std::function<void()> tick) : impl_(std::make_unique<Impl>())
{
    impl_->timer.setInterval(intervalMs);
    QObject::connect(&impl_->timer, &QTimer::timeout, &impl_->timer, std::move(tick));
}

IntervalTimer::~IntervalTimer() = default;

void IntervalTimer::Start()
{
    impl_->timer.start();
}

void IntervalTimer::Stop()
{
    impl_->timer.stop();
}

bool IntervalTimer::Active() const
{
    return impl_->timer.isActive();
}

void Defer(std::function<void()> fn)
{
    QTimer::singleShot(0, QCoreApplication::instance(), std::move(fn));
}

} // namespace vp::platform
