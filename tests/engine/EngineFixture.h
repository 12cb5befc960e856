// A running engine on a free loopback port, with its own application folder.
#pragma once

#include "config/Configuration.h"
#include "engine/ProxyEngine.h"
#include "platform/Database.h"
#include "tests/support/Loopback.h"

#include <gtest/gtest.h>
#include <memory>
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
        engine = std::make_unique<ProxyEngine>(context, view);
        ASSERT_TRUE(engine->StartProxy(port)) << engine->ListenError();
    }
    void TearDown() override
    {
        if (engine)
            engine->StopProxy();
        engine.reset();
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
    std::unique_ptr<ProxyEngine> engine;
    int port = 0;

private:
    bool withCache_;
};

class CachingEngineTest : public EngineTest {
protected:
    CachingEngineTest() : EngineTest(true) {}
};

} // namespace vp::test
