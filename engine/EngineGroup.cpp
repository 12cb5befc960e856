#include "engine/EngineGroup.h"

#include <algorithm>
#include <mutex>

namespace vp {

// What one loop shows, handed to the main thread's view in the order the loop showed it. The
// calls wait in a batch that one delivery empties, so that a busy loop wakes the main thread
// once per batch rather than once per line. Their texts wait in one buffer, which goes back to
// the loop emptied once shown: the lines of a busy loop cost it an append each, and neither
// thread allocates or frees per line. Of the counters' changes at most one waits, since the
// view reads the counters themselves when it is told.
class EngineGroup::LoopView : public EngineView {
public:
    // `waiting` runs on the main thread when a batch has begun to wait, to have it delivered.
    LoopView(EngineView& shown, platform::CallBox& mainBox, std::function<void()> waiting, const Counters& counters)
        : shown_(shown), mainBox_(mainBox), waiting_(std::move(waiting)), counters_(counters),
          showsHeaders_(shown.ShowsHeaders()), keepsRequests_(shown.KeepsRequests())
    {
    }

    void WriteLog(const std::string& line) override { Queue(Kind::Log, line); }
    void ShowRequestHeader(const std::string& text) override { Queue(Kind::RequestHeader, text); }
    void SendResponseHeader(const std::string& text) override { Queue(Kind::ResponseHeader, text); }
    bool ShowsHeaders() const override { return showsHeaders_; }
    void ShowResource(const std::string& text) override { Queue(Kind::Resource, text); }
    void ShowCacheStatus(const std::string& text) override { Queue(Kind::CacheStatus, text); }
    void CountersChanged(const Counters&) override { Queue(Kind::Counters, {}); }
    // The group tells the view once for all its loops.
    void EngineStateChanged(bool) override {}
    void RequestFinished(Transaction&& t) override
    {
        if (keepsRequests_)
            Queue(Kind::Finished, {}, &t);
    }
    bool KeepsRequests() const override { return keepsRequests_; }

    // On the main thread: shows everything queued so far.
    void Deliver()
    {
        if (delivering_)
            return; // a view that runs the event loop while it shows: the next delivery follows
        delivering_ = true;
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (waitingBatch_.calls.empty()) {
                delivering_ = false;
                return;
            }
            std::swap(shownBatch_, waitingBatch_);
            posted_ = false;
            countersQueued_ = false;
        }
        std::size_t finished = 0;
        for (const Call& call : shownBatch_.calls) {
            text_.assign(shownBatch_.text, call.offset, call.length);
            switch (call.kind) {
            case Kind::Log:
                shown_.WriteLog(text_);
                break;
            case Kind::RequestHeader:
                shown_.ShowRequestHeader(text_);
                break;
            case Kind::ResponseHeader:
                shown_.SendResponseHeader(text_);
                break;
            case Kind::Resource:
                shown_.ShowResource(text_);
                break;
            case Kind::CacheStatus:
                shown_.ShowCacheStatus(text_);
                break;
            case Kind::Counters:
                shown_.CountersChanged(counters_);
                break;
            case Kind::Finished:
                shown_.RequestFinished(std::move(shownBatch_.finished.at(finished++)));
                break;
            }
        }
        shownBatch_.Clear(); // keeps its room for the loop's next batch
        delivering_ = false;
    }

private:
    enum class Kind { Log, RequestHeader, ResponseHeader, Resource, CacheStatus, Counters, Finished };
    struct Call {
        Kind kind;
        std::size_t offset; // of its text in the batch's buffer
        std::size_t length;
    };
    struct Batch {
        std::vector<Call> calls;
        std::string text;
        std::vector<Transaction> finished; // in the order of their calls
        void Clear()
        {
            calls.clear();
            text.clear();
            finished.clear();
        }
    };

    void Queue(Kind kind, const std::string& text, Transaction* finished = nullptr)
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (kind == Kind::Counters) {
                if (countersQueued_)
                    return;
                countersQueued_ = true;
            }
            waitingBatch_.calls.push_back(Call{kind, waitingBatch_.text.size(), text.size()});
            waitingBatch_.text += text;
            if (finished)
                waitingBatch_.finished.push_back(std::move(*finished));
            if (posted_)
                return;
            posted_ = true;
        }
        mainBox_.Post(waiting_);
    }

    EngineView& shown_;
    platform::CallBox& mainBox_;
    const std::function<void()> waiting_;
    const Counters& counters_;
    const bool showsHeaders_;
    const bool keepsRequests_;
    std::mutex lock_;
    Batch waitingBatch_;          // filled by the loop, under lock_
    bool posted_ = false;         // the main thread has been told that a batch waits
    bool countersQueued_ = false; // a change of the counters waits in the batch
    Batch shownBatch_;            // the main thread's, while it shows it
    std::string text_;            // the text of one call as the view takes it
    bool delivering_ = false;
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
                engine->SetAnnouncesStartAndStop(index == 0);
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
    context_.EngineLoops = std::max(1, loops);
    // Whichever loop changes the cache index, one writer thread of the index writes it.
    if (context_.cache && context_.cache->IsOpen())
        context_.cache->StartWriter();
    if (!threaded_) {
        single_ = std::make_unique<ProxyEngine>(context_, mainView_);
        return;
    }
    // The context's store stays the main thread's (the window's cache table works on it); what
    // it says shows as the loops' stores' words do.
    if (context_.cache) {
        context_.cache->SetStatusSink([this](const std::string& text) { mainView_.ShowCacheStatus(text); });
        context_.cache->SetLogSink([this](const std::string& line) { mainView_.WriteLog(line); });
    }
    mainBox_ = std::make_unique<platform::CallBox>();
    delivery_ = std::make_unique<platform::IntervalTimer>(DeliveryMs, [this] { ShowQueued(); });
    auto waiting = [this] {
        if (!delivery_->Active())
            delivery_->Start();
    };
    for (int k = 0; k < loops; ++k) {
        views_.push_back(std::make_unique<LoopView>(mainView_, *mainBox_, waiting, context_.counters));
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
    ShowQueued();
    if (context_.cache) {
        context_.cache->SetStatusSink({});
        context_.cache->SetLogSink({});
    }
    mainBox_.reset(); // with any delivery still posted: the queues are empty
    delivery_.reset();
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

void EngineGroup::ShowQueued()
{
    if (!threaded_)
        return;
    delivery_->Stop();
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
        ShowQueued();
        return false;
    }
    listening_ = true;
    ShowQueued();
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
    ShowQueued();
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
        const std::uint64_t serial = Call(k, [](ProxyEngine& e) { return e.HasSlot(1) ? e.Serial(1) : 0; });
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
