// A running engine on a free loopback port, with its own application folder.
#pragma once

#include "config/Configuration.h"
#include "engine/ProxyEngine.h"
#include "tests/support/Loopback.h"

#include <gtest/gtest.h>
#include <memory>

namespace vp::test {

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        context.AppFolder = app.Path();
        SetDefaultSettings(context.settings);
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
};

} // namespace vp::test
