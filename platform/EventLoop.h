// Timers and yields on the one event loop of the program.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace vp::platform {

// One pass over the pending events, then back to the caller.
void Yield();
// Blocks for the next event (at most `maxMs`) and handles it.
void WaitYield(int maxMs);

// Milliseconds of a monotonic clock.
std::int64_t MonotonicMs();

// A slot timer: its tick runs on the next pass of the event loop once work has been
// queued (Kick), and costs nothing while nothing is queued. Disabled, it never ticks.
class SlotTimer {
public:
    explicit SlotTimer(std::function<void()> tick);
    ~SlotTimer();
    SlotTimer(const SlotTimer&) = delete;
    SlotTimer& operator=(const SlotTimer&) = delete;

    bool Enabled() const { return enabled_; }
    void SetEnabled(bool enabled);
    // Asks for a tick; several kicks before it runs give one tick.
    void Kick();
    // Asks for a tick after `ms` milliseconds unless one is due sooner.
    void KickAfter(int ms);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    bool enabled_ = true;
};

// A repeating timer, for window and housekeeping ticks.
class IntervalTimer {
public:
    IntervalTimer(int intervalMs, std::function<void()> tick);
    ~IntervalTimer();
    void Start();
    void Stop();
    bool Active() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Runs `fn` once on a later pass of the event loop.
void Defer(std::function<void()> fn);

} // namespace vp::platform
