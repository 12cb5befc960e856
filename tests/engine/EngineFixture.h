// A running engine on a free loopback port, with its own application folder. It runs as
// many loops as VP_TEST_ENGINE_THREADS says (one when unset), so the same tests show the
// engine on one loop and on several.
#pragma once

#include "config/Configuration.h"
#include "engine/EngineGroup.h"
#include "platform/Database.h"
#include "tests/support/Loopback.h"

#include <QCoreApplication>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/socket.h>

namespace vp::test {

// A client of the proxy bound to `bindAddress` that ends its connection with a reset. One
// that closed first would leave its port in TIME_WAIT on that address for a minute, where a
// port probed free on 127.0.0.1 alone could still be handed to a listener on every address.
class ResettingClient : public TestClient {
public:
    using TestClient::TestClient;
    bool WaitConnected(int timeoutMs = 3000)
    {
        if (!TestClient::WaitConnected(timeoutMs))
            return false;
        const linger reset{1, 0};
        ::setsockopt(static_cast<int>(Socket().socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        return true;
    }
};

// Gives the context an open cache with an empty database in its application folder.
inline bool EnableCache(ProxyContext& context)
{
    const std::string folder = context.AppFolder;
    if (platform::CreateDatabaseFile(folder + "/veskProxyS.mdb", ReadFile(VP_SOURCE_DIR "/cache/schema.sql")) != 0)
        return false;
    WriteFile(folder + "/Cache_Clean.bat", ReadFile(VP_SOURCE_DIR "/cache/Cache_Clean.bat"));
    context.cache = std::make_unique<CacheStore>(context.settings, folder);
    if (!context.cache->Open())
        return false;
    context.CacheRootPathLength = context.cache->CacheRootPathLength();
    return true;
}

// With several loops, each reads copies of the settings and the user list, and what a loop
// shows reaches the view on a later pass of the main thread's event loop. Before any test
// client connects or sends, the loops take fresh copies of what the test set, as they do after
// the settings dialog; once a client has its answer, the loops hand over what they showed.
inline void SettleLoops(EngineGroup& group)
{
    if (group.Loops() == 1)
        return;
    // A call on each loop runs after what the loop did before it, its posts to the view included.
    for (int k = 0; k < group.Loops(); ++k)
        group.Call(k, [](ProxyEngine&) {});
    group.ShowQueued();
}

// Marks a test that reads what only one loop has (a slot's sockets or buffers, the memory of
// one loop's sockets): with several loops it is skipped, with the reason.
#define VP_ONE_LOOP_ONLY(engine, why)                                                                                  \
    do {                                                                                                               \
        if ((engine).Loops() > 1)                                                                                      \
            GTEST_SKIP() << "one loop only: " << (why);                                                                \
    } while (false)

class EngineTest : public ::testing::Test {
protected:
    explicit EngineTest(bool withCache = false) : withCache_(withCache) {}

    void SetUp() override
    {
        context.AppFolder = app.Path();
        SetDefaultSettings(context.settings);
        if (withCache_) {
            ASSERT_TRUE(EnableCache(context));
        }
        port = FreePort();
        context.settings.ListeningPort = port;
        engine = std::make_unique<EngineGroup>(context, view, TestEngineThreads());
        FollowSettings();
        ASSERT_TRUE(engine->StartProxy(port)) << engine->ListenError();
    }
    void TearDown() override
    {
        SetClientHooks({});
        if (engine)
            engine->StopProxy();
        engine.reset();
    }

    // The test clients keep the loops of `engine`, whichever it is then, in step with the
    // settings and the view.
    void FollowSettings()
    {
        SetClientHooks({[this] {
                            if (engine)
                                engine->SettingsChanged();
                        },
                        [this] {
                            if (engine)
                                SettleLoops(*engine);
                        }});
    }

    // The one loop's engine, for a test marked VP_ONE_LOOP_ONLY.
    ProxyEngine& Single() { return engine->Loop(0); }

    // Runs `work` on every loop's engine in turn, each on its own thread.
    void ForEachLoop(const std::function<void(ProxyEngine&)>& work)
    {
        for (int k = 0; k < engine->Loops(); ++k)
            engine->Call(k, [&work](ProxyEngine& e) { work(e); });
    }
    // The loop that carries connection number `i` now: the one whose slot i is not closed
    // (numbers are one table over every loop); the first loop when none does.
    int HolderOf(int i)
    {
        for (int k = 0; k < engine->Loops(); ++k)
            if (engine->Call(
                    k, [i](ProxyEngine& e) { return e.HasSlot(i) && e.sckServer(i).State() != platform::sckClosed; }))
                return k;
        return 0;
    }
    // What `read(engine)` gives on the loop that carries connection number `i`.
    template <class Read> auto OnSlot(int i, Read read) { return engine->Call(HolderOf(i), read); }
    int SlotState(int i)
    {
        return OnSlot(i, [i](ProxyEngine& e) { return e.HasSlot(i) ? e.sckServer(i).State() : platform::sckClosed; });
    }
    // The largest family of slots of any loop: one more than the highest number given out.
    int SlotCount()
    {
        int most = 0;
        ForEachLoop([&most](ProxyEngine& e) { most = std::max(most, e.SlotCount()); });
        return most;
    }
    // The serial of the latest connection that had number `i`, on whichever loop it was:
    // serials grow over the whole process.
    std::uint64_t Serial(int i)
    {
        std::uint64_t latest = 0;
        ForEachLoop([&](ProxyEngine& e) { latest = std::max(latest, e.HasSlot(i) ? e.Serial(i) : 0); });
        return latest;
    }

    // One request on a new connection; returns the whole response.
    std::string Fetch(const std::string& request, const std::string& method = "GET", int timeoutMs = 5000)
    {
        TestClient c(port);
        if (!c.WaitConnected())
            return {};
        c.Send(request);
        return c.ReadResponse(method, timeoutMs);
    }

    TempFolder app;
    ProxyContext context;
    RecordingView view;
    std::unique_ptr<EngineGroup> engine;
    int port = 0;

private:
    bool withCache_;
};

class CachingEngineTest : public EngineTest {
protected:
    CachingEngineTest() : EngineTest(true) {}
};

} // namespace vp::test
