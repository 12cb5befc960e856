// Threads that run an event loop of their own, and calls handed to an event loop from any
// thread, for code that keeps Qt out of sight.
#pragma once

#include <functional>
#include <memory>

namespace vp::platform {

class Mailbox;

// Calls handed from any thread to the event loop of the thread that made the box, in the
// order each thread posted them (a Mailbox). A call still waiting when the box is destroyed
// never runs.
class CallBox {
public:
    CallBox();
    ~CallBox();
    CallBox(const CallBox&) = delete;
    CallBox& operator=(const CallBox&) = delete;
    void Post(std::function<void()> call);

private:
    std::unique_ptr<Mailbox> box_;
};

// A thread with its own event loop, on a LoopDispatcher. `setUp` runs on it before anything else, and the
// constructor returns once it has; `tearDown` runs on it once its loop has ended, before the
// thread does. Whatever they make lives on the thread: its timers and socket notifiers fire
// there.
class LoopThread {
public:
    LoopThread(std::function<void()> setUp, std::function<void()> tearDown);
    // Stop, if it was not called.
    ~LoopThread();
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    // Runs `call` on the thread after the calls posted before it. Not after Stop.
    void Post(std::function<void()> call);
    // Ends the loop once the calls posted before are done, and waits until tearDown has run
    // and the thread has ended.
    void Stop();

private:
    class Thread;
    std::unique_ptr<Thread> thread_;
};

} // namespace vp::platform
