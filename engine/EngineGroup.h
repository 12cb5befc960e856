// The engine as the window, the console and the tests meet it: one or more event loops, each
// a ProxyEngine of its own. With one loop that engine runs on the main thread, as it always
// did. With more, each loop is a thread with its own epoll set, timers, connections, origin
// pool, copies of the settings and the user list, and its own store of the shared cache
// index; every loop listens on the same port and the kernel spreads the connections over
// them, so a connection lives on one loop for its whole life. What the loops show reaches
// the main thread's view in order per loop. The slot numbers, the connection limit and the
// counters are the context's, one for every loop.
//
// Everything here is called on the main thread. A call that needs a loop runs on that loop's
// thread and waits for its answer.
#pragma once

#include "engine/ProxyEngine.h"
#include "platform/EventLoop.h"
#include "platform/LoopThread.h"

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace vp {

class EngineGroup {
public:
    // What the loops show waits at most this long for the main thread's view, so that a busy
    // group wakes the main thread about once per period rather than once per line.
    static constexpr int DeliveryMs = 10;

    // `loops` below 1 counts as 1. The loops are running (not yet listening) on return.
    EngineGroup(ProxyContext& context, EngineView& mainView, int loops);
    // Stops every loop that listens, ends each loop's thread after its engine is destroyed on
    // it, and shows what the loops still had for the view.
    ~EngineGroup();
    EngineGroup(const EngineGroup&) = delete;
    EngineGroup& operator=(const EngineGroup&) = delete;

    int Loops() const;

    // Every loop listens on `port`, or none does: a loop that cannot stops those that could,
    // and ListenError says why. The loops start with fresh copies of the settings.
    bool StartProxy(std::int32_t port);
    void StopProxy();
    bool Listening() const;
    const std::string& ListenError() const;

    // User-agent connections open on all loops.
    int OpenConnections() const;
    int IdleOriginConnections() const;

    void SetAccessLog(AccessLog* log);
    void WriteLog(const std::string& line);

    // The cache's buttons and figures.
    bool ClearCache();
    // Stores what slot 1 carried last, on the loop whose connection had number 1 last.
    StoreOutcome StoreResource(const std::string& typed);
    int OpenCacheFileCount() const;
    int BusyFileCount() const;
    int StallCounter() const;

    // The context's settings and user list changed: every loop takes fresh copies of them
    // between two of its events.
    void SettingsChanged();

    // Shows at once what the loops have queued for the view so far (otherwise it waits up to
    // DeliveryMs). What a loop did before a Call to it has been queued when the call returns.
    void ShowQueued();

    // The engine of loop k (0 up). With one loop it is the main thread's; with more, call it
    // only on its own thread, through Call.
    ProxyEngine& Loop(int k) const;
    // Runs `work(engine)` on loop k's thread and returns what it returned, once it has.
    template <class Work> auto Call(int k, Work work) const -> std::invoke_result_t<Work&, ProxyEngine&>
    {
        using Result = std::invoke_result_t<Work&, ProxyEngine&>;
        if (!threaded_)
            return work(Loop(k));
        std::packaged_task<Result()> task([&] { return work(Loop(k)); });
        std::future<Result> answer = task.get_future();
        Post(k, [&task] { task(); });
        return answer.get();
    }

private:
    class LoopView;
    struct LoopState;

    void Post(int k, std::function<void()> call) const;

    // Sums `figure` over the loops.
    int Sum(const std::function<int(ProxyEngine&)>& figure) const;

    ProxyContext& context_;
    EngineView& mainView_;
    bool threaded_ = false;
    bool listening_ = false;
    std::string listenError_;
    std::unique_ptr<ProxyEngine> single_; // the one loop on the main thread
    // What the loops post for the main thread's view; it outlives them.
    std::unique_ptr<platform::CallBox> mainBox_;
    std::unique_ptr<platform::IntervalTimer> delivery_;
    std::vector<std::unique_ptr<LoopView>> views_;
    std::vector<std::unique_ptr<LoopState>> loops_;
};

} // namespace vp
