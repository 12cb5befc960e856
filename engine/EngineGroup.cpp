#include "engine/EngineGroup.h"

#include <algorithm>
#include <mutex>

namespace vp {

// What one loop shows, handed to the main thread's view in the order the loop showed it. The
// calls wait in a queue that one posted delivery empties, so that a busy loop posts once per
// batch rather than once per line; of the counters' changes at most one waits, since the
// view reads the counters themselves when it is told.
class EngineGroup::LoopView : public EngineView {
public:
    LoopView(EngineView& shown, platform::CallBox& mainBox, const Counters& counters)
        : shown_(shown), mainBox_(mainBox), counters_(counters), showsHeaders_(shown.ShowsHeaders())
    {
    }

    void WriteLog(const std::string& line) override
    {
        Queue([line](EngineView& v) { v.WriteLog(line); });
    }
    void ShowRequestHeader(const std::string& text) override
    {
        Queue([text](EngineView& v) { v.ShowRequestHeader(text); });
    }
    void SendResponseHeader(const std::string& text) override
    {
        Queue([text](EngineView& v) { v.SendResponseHeader(text); });
    }
    bool ShowsHeaders() const override { return showsHeaders_; }
    void ShowResource(const std::string& text) override
    {
        Queue([text](EngineView& v) { v.ShowResource(text); });
    }
    void ShowCacheStatus(const std::string& text) override
    {
        Queue([text](EngineView& v) { v.ShowCacheStatus(text); });
    }
    void CountersChanged(const Counters&) override
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (countersQueued_)
                return;
            countersQueued_ = true;
        }
        Queue([this](EngineView& v) {
            {
                std::lock_guard<std::mutex> hold(lock_);
                countersQueued_ = false;
            }
            v.CountersChanged(counters_);
        });
    }
    // The group tells the view once for all its loops.
    void EngineStateChanged(bool) override {}
    void RequestFinished(Transaction&& t) override
    {
        Queue([t = std::move(t)](EngineView& v) mutable { v.RequestFinished(std::move(t)); });
    }

    // On the main thread: shows everything queued so far.
    void Deliver()
    {
        std::vector<std::function<void(EngineView&)>> batch;
        {
            std::lock_guard<std::mutex> hold(lock_);
            batch.swap(queued_);
            posted_ = false;
        }
        for (auto& call : batch)
            call(shown_);
    }

private:
    void Queue(std::function<void(EngineView&)> call)
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            queued_.push_back(std::move(call));
            if (posted_)
                return;
            posted_ = true;
        }
        mainBox_.Post([this] { Deliver(); });
    }

    EngineView& shown_;
    platform::CallBox& mainBox_;
    const Counters& counters_;
    const bool showsHeaders_;
    std::mutex lock_;
    std::vector<std::function<void(EngineView&)>> queued_;
    bool posted_ = false;         // a delivery is on its way
    bool countersQueued_ = false; // a change of the counters waits in queued_
};

// One loop: its copies of the settings and the user list, and its thread, on which its
// sockets and engine are made and destroyed.
struct EngineGroup::LoopState {
    LoopState(ProxyContext& context, EngineView& view, int index, int count)
        : settings(context.settings), users(context.UserList)
    {
        thread = std::make_unique<platform::LoopThread>(
            [this, &context, &view, index, count] {
                std::unique_ptr<platform::SocketFactory> sockets = platform::MakeEpollSockets();
                // The first loop's listener takes the port only when nothing else holds it; the
                // others join it, and the kernel spreads the connections over them.
                sockets->SetPortSharing(index == 0 ? platform::PortSharing::Opens : platform::PortSharing::Joins);
                // Its own store of the cache index, opened here since it is used here.
                std::unique_ptr<CacheStore> cache;
                if (context.cache && context.cache->IsOpen()) {
                    cache = context.cache->OpenSibling(settings);
                    if (!cache)
                        view.WriteLog("Engine loop " + std::to_string(index + 1) +
                                      " cannot open the cache database and caches nothing");
                }
                engine =
                    std::make_unique<ProxyEngine>(context, view, settings, users, std::move(sockets), std::move(cache));
                // The budget of held bytes is the process's: each loop has its share.
                engine->Sockets().SetHeldBytesBudget(ProxyEngine::HeldBytesBudget / count);
            },
            [this] { engine.reset(); });
    }

    // The loop's copies, replaced whole on its thread between two events.
    Settings settings;
    UserList users;
    std::unique_ptr<ProxyEngine> engine; // made and destroyed on the thread
    std::unique_ptr<platform::LoopThread> thread;
};

EngineGroup::EngineGroup(ProxyContext& context, EngineView& mainView, int loops)
    : context_(context), mainView_(mainView), threaded_(loops > 1)
{
    if (!threaded_) {
        single_ = std::make_unique<ProxyEngine>(context_, mainView_);
        return;
    }
    mainBox_ = std::make_unique<platform::CallBox>();
    for (int k = 0; k < loops; ++k) {
        views_.push_back(std::make_unique<LoopView>(mainView_, *mainBox_, context_.counters));
        loops_.push_back(std::make_unique<LoopState>(context_, *views_.back(), k, loops));
    }
}

EngineGroup::~EngineGroup()
{
    if (!threaded_)
        return;
    if (listening_)
        StopProxy();
    for (auto& loop : loops_)
        loop->thread->Stop();
    Deliver();
    mainBox_.reset(); // with any delivery still posted: the queues are empty
    loops_.clear();
    views_.clear();
}

void EngineGroup::Post(int k, std::function<void()> call) const
{
    loops_.at(static_cast<std::size_t>(k))->thread->Post(std::move(call));
}

int EngineGroup::Loops() const
{
    return threaded_ ? static_cast<int>(loops_.size()) : 1;
}

ProxyEngine& EngineGroup::Loop(int k) const
{
    if (!threaded_)
        return *single_;
    return *loops_.at(static_cast<std::size_t>(k))->engine;
}

void EngineGroup::Deliver()
{
    for (auto& view : views_)
        view->Deliver();
}

int EngineGroup::Sum(const std::function<int(ProxyEngine&)>& figure) const
{
    int total = 0;
    for (int k = 0; k < Loops(); ++k)
        total += Call(k, figure);
    return total;
}

bool EngineGroup::StartProxy(std::int32_t port)
{
    if (!threaded_)
        return single_->StartProxy(port);
    // The first loop takes the port only when no listener holds it, its own loops' included.
    if (listening_)
        StopProxy();
    SettingsChanged(); // a start works with the settings as they are now
    listenError_.clear();
    for (int k = 0; k < Loops(); ++k) {
        if (Call(k, [port](ProxyEngine& e) { return e.StartProxy(port); }))
            continue;
        listenError_ = Call(k, [](ProxyEngine& e) { return e.ListenError(); });
        for (int started = 0; started < k; ++started)
            Call(started, [](ProxyEngine& e) { e.StopProxy(); });
        Deliver();
        return false;
    }
    listening_ = true;
    Deliver();
    mainView_.EngineStateChanged(true);
    return true;
}

void EngineGroup::StopProxy()
{
    if (!threaded_) {
        single_->StopProxy();
        return;
    }
    for (int k = 0; k < Loops(); ++k)
        Call(k, [](ProxyEngine& e) { e.StopProxy(); });
    listening_ = false;
    Deliver();
    mainView_.EngineStateChanged(false);
}

bool EngineGroup::Listening() const
{
    return threaded_ ? listening_ : single_->Listening();
}

const std::string& EngineGroup::ListenError() const
{
    return threaded_ ? listenError_ : single_->ListenError();
}

int EngineGroup::OpenConnections() const
{
    return threaded_ ? context_.Slots.Held() : single_->OpenConnections();
}

int EngineGroup::IdleOriginConnections() const
{
    return Sum([](ProxyEngine& e) { return e.IdleOriginConnections(); });
}

void EngineGroup::SetAccessLog(AccessLog* log)
{
    for (int k = 0; k < Loops(); ++k)
        Call(k, [log](ProxyEngine& e) { e.SetAccessLog(log); });
}

void EngineGroup::WriteLog(const std::string& line)
{
    mainView_.WriteLog(line);
}

bool EngineGroup::ClearCache()
{
    return Call(0, [](ProxyEngine& e) { return e.ClearCache(); });
}

StoreOutcome EngineGroup::StoreResource(const std::string& typed)
{
    // Connection serials grow over the whole process: the highest on slot 1 is the latest.
    int holder = 0;
    std::uint64_t latest = 0;
    for (int k = 0; k < Loops(); ++k) {
        const std::uint64_t serial = Call(k, [](ProxyEngine& e) { return e.SlotCount() > 1 ? e.Serial(1) : 0; });
        if (serial > latest) {
            latest = serial;
            holder = k;
        }
    }
    return Call(holder, [&typed](ProxyEngine& e) { return e.StoreResource(typed); });
}

int EngineGroup::OpenCacheFileCount() const
{
    return Sum([](ProxyEngine& e) { return e.OpenCacheFileCount(); });
}

int EngineGroup::BusyFileCount() const
{
    // Every loop's store takes its file numbers from the one table of the context's store, so
    // the lowest free number is the same in all of them: it is not a figure to add up.
    return context_.cache && context_.cache->IsOpen() ? context_.cache->LowestFreeFileNumber() - 1 : 0;
}

int EngineGroup::StallCounter() const
{
    return Sum([](ProxyEngine& e) { return e.StallCounter(); });
}

void EngineGroup::SettingsChanged()
{
    if (!threaded_)
        return; // the one loop reads the context's own
    for (int k = 0; k < Loops(); ++k) {
        LoopState& loop = *loops_.at(static_cast<std::size_t>(k));
        Call(k, [&loop, settings = context_.settings, users = context_.UserList](ProxyEngine&) {
            loop.settings = settings;
            loop.users = users;
        });
    }
}

} // namespace vp
