// A main window over an application folder with a cache database, started on a free port,
// and a loopback origin that answers each path as the test plans it (conditional GETs that name
// the planned ETag or Last-Modified get 304; HEAD requests get the
// same header without the body).
#pragma once

#include "platform/Database.h"
#include "tests/support/Loopback.h"
#include "tests/ui/WindowTestSupport.h"
#include "ui/frmMain.h"

#include <QApplication>
#include <QTest>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vp::test {

struct PlannedAnswer {
    std::string status = "200 OK";
    std::vector<std::string> headers;
    std::string body = "the body of the answer";
};

// The raw answer for a planned one; HEAD gets its header only.
inline std::string AnswerFor(const PlannedAnswer& a, bool head)
{
    const std::string full = Response(a.status, a.body, a.headers);
    return head ? full.substr(0, full.size() - a.body.size()) : full;
}

// The path of a request line ("GET /x HTTP/1.1" gives "/x").
inline std::string PathOf(const ReceivedRequest& r)
{
    const std::string line = r.RequestLine();
    const std::size_t first = line.find(' ');
    const std::size_t second = line.find(' ', first + 1);
    return first == std::string::npos ? std::string() : line.substr(first + 1, second - first - 1);
}

// An origin on a port whose digits hold none of `digits`; the ports tried before it stay
// taken until it is found, so the next try gets another one.
inline std::unique_ptr<TestOrigin> OriginWithPortFree(const std::vector<std::string>& digits,
                                                      const TestOrigin::Responder& respond)
{
    std::vector<std::unique_ptr<TestOrigin>> tried;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto origin = std::make_unique<TestOrigin>(respond);
        const std::string port = std::to_string(origin->Port());
        bool clear = true;
        for (const std::string& d : digits)
            clear = clear && port.find(d) == std::string::npos;
        if (clear)
            return origin;
        tried.push_back(std::move(origin));
    }
    return std::make_unique<TestOrigin>(respond);
}

inline void MakeCacheDatabase(const std::string& folder)
{
    ASSERT_EQ(platform::CreateDatabaseFile(folder + "/veskProxyS.mdb", ReadFile(VP_SOURCE_DIR "/cache/schema.sql")),
              platform::DbOk);
    WriteFile(folder + "/Cache_Clean.bat", ReadFile(VP_SOURCE_DIR "/cache/Cache_Clean.bat"));
}

class CachingWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QApplication::setQuitOnLastWindowClosed(false);
        ASSERT_NO_FATAL_FAILURE(MakeCacheDatabase(app.Path()));
        context.AppFolder = app.Path();
        test::RunOnTestEngineThreadsCores();
        window = std::make_unique<frmMain>(context);
        ASSERT_NE(context.cache, nullptr) << "the window opened no cache";
        context.settings.ListeningPort = FreePort();
        window->show();
        QTest::mouseClick(window->cmdSwitch, Qt::LeftButton);
        ASSERT_TRUE(window->Engine().Listening());
    }
    void TearDown() override
    {
        if (window->Engine().Listening())
            QTest::mouseClick(window->cmdSwitch, Qt::LeftButton);
        window.reset();
    }

    std::string Url(const std::string& path) const { return "http://" + origin.Authority() + path; }
    std::string Key(const std::string& path) const { return origin.Authority() + path; }
    std::string Get(const std::string& path, const std::string& extra = "") const
    {
        return "GET " + Url(path) + " HTTP/1.1\r\nHost: " + origin.Authority() + "\r\nUser-Agent: window-test\r\n" +
               extra + "\r\n";
    }
    // One request on a new connection, with the settings as the test left them; the whole
    // response, once the engine has closed the connection: what it stored and recorded of the
    // request is done then, on whichever of its loops it ran, and the record is on its way.
    std::string Fetch(const std::string& path, const std::string& extra = "")
    {
        window->Engine().SettingsChanged();
        std::string response;
        {
            TestClient c(context.settings.ListeningPort);
            if (!c.WaitConnected())
                return {};
            c.Send(Get(path, extra));
            response = c.ReadResponse();
        }
        RunUntil([&] { return window->Engine().OpenConnections() == 0; }, 3000);
        test::RunFor(1);
        return response;
    }
    // The requests the origin got for a path, by method.
    int Seen(const std::string& method, const std::string& path) const
    {
        int n = 0;
        for (const ReceivedRequest& r : origin.requests)
            n += r.RequestLine().rfind(method + " ", 0) == 0 && PathOf(r) == path;
        return n;
    }

    TempFolder app;
    ProxyContext context;
    std::unique_ptr<frmMain> window;
    // By path; unplanned paths get a 200 that is fresh for ten minutes and has an ETag.
    std::map<std::string, PlannedAnswer> answers;
    // The Requests tab's filter is tried with the status 404: the origin's port, part of every
    // URL, must not hold it, or the filter would match every row through the URL.
    std::unique_ptr<TestOrigin> originHolder = OriginWithPortFree({"404"}, [this](const ReceivedRequest& r) {
        const auto it = answers.find(PathOf(r));
        const PlannedAnswer planned = it == answers.end()
                                          ? PlannedAnswer{"200 OK", {"Cache-Control: max-age=600", "ETag: \"planned\""}}
                                          : it->second;
        // A conditional GET naming the planned ETag or Last-Modified gets "304 Not Modified".
        for (const std::string& h : planned.headers)
            if ((h.rfind("ETag: ", 0) == 0 &&
                 r.header.find("\r\nIf-None-Match: " + h.substr(6) + "\r\n") != std::string::npos) ||
                (h.rfind("Last-Modified: ", 0) == 0 &&
                 r.header.find("\r\nIf-Modified-Since: " + h.substr(15) + "\r\n") != std::string::npos)) {
                std::string answer = "HTTP/1.1 304 Not Modified\r\n";
                for (const std::string& line : planned.headers)
                    answer += line + "\r\n";
                return answer + "\r\n";
            }
        return AnswerFor(planned, r.RequestLine().rfind("HEAD ", 0) == 0);
    });
    TestOrigin& origin = *originHolder;
};

} // namespace vp::test
