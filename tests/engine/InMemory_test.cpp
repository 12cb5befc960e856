// The engine on in-memory sockets: every byte a client or an origin sends, and when it closes
// or resets, scripted by the test, with no kernel in between.
#include "config/Configuration.h"
#include "engine/ProxyEngine.h"
#include "platform/MemorySocket.h"
#include "tests/support/Loopback.h"

#include <gtest/gtest.h>

namespace vp::test {

namespace {

using platform::MemoryPeer;

constexpr int ProxyPort = 8080;
constexpr int OriginPort = 80;
const std::string Host = "origin.test";

std::string Get(const std::string& path)
{
    return "GET http://" + Host + path + " HTTP/1.1\r\nHost: " + Host + "\r\n\r\n";
}

std::string Answer(const std::string& body, const std::string& extra = "")
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

int Count(const std::string& text, const std::string& what)
{
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class InMemory : public ::testing::Test {
protected:
    void SetUp() override
    {
        context.AppFolder = app.Path();
        SetDefaultSettings(context.settings);
        context.settings.ListeningPort = ProxyPort;
        auto made = std::make_unique<platform::MemorySockets>();
        net = made.get();
        net->Serve(Host, OriginPort);
        engine = std::make_unique<ProxyEngine>(context, view, std::move(made));
        ASSERT_TRUE(engine->StartProxy(ProxyPort)) << engine->ListenError();
    }
    void TearDown() override
    {
        engine->StopProxy();
        engine.reset();
    }

    const std::vector<std::shared_ptr<MemoryPeer>>& Origins() { return net->Connections(Host, OriginPort); }
    // The k-th connection the engine made to the origin, once it is there (null if it never comes).
    MemoryPeer* Origin(std::size_t k)
    {
        return RunUntil([&] { return Origins().size() > k; }) ? Origins()[k].get() : nullptr;
    }
    // The request head (and `body`) the peer got, taken once it is whole; empty when it never came.
    static std::string TakeRequest(MemoryPeer& origin, const std::string& body = "")
    {
        if (!RunUntil([&] {
                const std::string& got = origin.Received();
                const auto end = got.find("\r\n\r\n");
                return end != std::string::npos && got.size() >= end + 4 + body.size();
            }))
            return {};
        return origin.Take();
    }
    // What the client got, taken once it holds `count` answers ending with `last`.
    static std::string TakeAnswers(MemoryPeer& client, const std::string& last, int count = 1)
    {
        RunUntil([&] {
            const std::string& got = client.Received();
            return Count(got, "HTTP/1.1 ") >= count && got.size() >= last.size() &&
                   got.compare(got.size() - last.size(), last.size(), last) == 0;
        });
        return client.Take();
    }

    TempFolder app;
    ProxyContext context;
    RecordingView view;
    platform::MemorySockets* net = nullptr; // the engine's
    std::unique_ptr<ProxyEngine> engine;
};

TEST_F(InMemory, AKeptAliveClientGetsEachAnswerOverOneOriginConnection)
{
    const auto client = net->Dial(ProxyPort);
    ASSERT_TRUE(client);
    const std::string bodies[] = {"first", "second answer", "third"};
    for (int k = 0; k < 3; ++k) {
        client->Send(Get("/" + std::to_string(k)));
        MemoryPeer* origin = Origin(0);
        ASSERT_TRUE(origin);
        const std::string request = TakeRequest(*origin);
        EXPECT_EQ(request.substr(0, request.find("\r\n")), "GET /" + std::to_string(k) + " HTTP/1.1");
        origin->Send(Answer(bodies[k]));
        const std::string got = TakeAnswers(*client, "\r\n\r\n" + bodies[k]);
        EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK") << got;
        EXPECT_EQ(Count(got, "HTTP/1.1 "), 1) << got;
    }
    EXPECT_EQ(Origins().size(), 1u);
    EXPECT_FALSE(client->Closed());
    EXPECT_TRUE(view.Logged("Reusing the connection to server " + Host + ":" + std::to_string(OriginPort)));
}

// The second request of a pipelined pair waits until the first answer is through, then goes
// on the same origin connection; the client gets the answers in order.
TEST_F(InMemory, APipelinedPairIsForwardedOneAfterTheOther)
{
    const auto client = net->Dial(ProxyPort);
    ASSERT_TRUE(client);
    client->Send(Get("/one") + Get("/two"));
    MemoryPeer* origin = Origin(0);
    ASSERT_TRUE(origin);
    const std::string first = TakeRequest(*origin);
    EXPECT_EQ(first.substr(0, first.find("\r\n")), "GET /one HTTP/1.1");
    EXPECT_EQ(Count(first, "GET "), 1) << first;
    RunFor(30);
    EXPECT_EQ(origin->Received(), ""); // nothing of the second before the first is answered
    origin->Send(Answer("answer one"));
    const std::string second = TakeRequest(*origin);
    EXPECT_EQ(second.substr(0, second.find("\r\n")), "GET /two HTTP/1.1");
    origin->Send(Answer("answer two"));
    const std::string got = TakeAnswers(*client, "answer two", 2);
    EXPECT_EQ(Count(got, "HTTP/1.1 200 OK"), 2) << got;
    EXPECT_LT(got.find("answer one"), got.find("answer two")) << got;
    EXPECT_EQ(Origins().size(), 1u);
}

// An origin that closes after its first answer, whether it said so or not: the next request
// goes on a new connection and is answered. The client's connection ends too where the origin
// said it would close (its Connection: close is relayed), and the client comes again.
TEST_F(InMemory, AnOriginThatClosesAfterItsFirstAnswerGetsTheNextRequestOnANewConnection)
{
    struct Case {
        const char* extra;
        bool clientKept;
    };
    for (const Case& c : {Case{"Connection: close\r\n", false}, Case{"", true}}) {
        SCOPED_TRACE(c.extra);
        const std::size_t before = Origins().size();
        auto client = net->Dial(ProxyPort);
        ASSERT_TRUE(client);
        client->Send(Get("/first"));
        MemoryPeer* origin = Origin(before);
        ASSERT_TRUE(origin);
        ASSERT_NE(TakeRequest(*origin), "");
        origin->Send(Answer("one", c.extra));
        origin->Close();
        EXPECT_NE(TakeAnswers(*client, "\r\n\r\none"), "");
        ASSERT_TRUE(RunUntil([&] { return engine->IdleOriginConnections() == 0; }));
        RunFor(10);
        EXPECT_EQ(client->Closed(), !c.clientKept);
        if (!c.clientKept)
            client = net->Dial(ProxyPort);

        client->Send(Get("/second"));
        MemoryPeer* next = Origin(before + 1);
        ASSERT_TRUE(next);
        const std::string request = TakeRequest(*next);
        EXPECT_EQ(request.substr(0, request.find("\r\n")), "GET /second HTTP/1.1");
        next->Send(Answer("two"));
        const std::string got = TakeAnswers(*client, "\r\n\r\ntwo");
        EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK") << got;
        EXPECT_EQ(Origins().size(), before + 2);
        next->Close();
        client->Close();
        ASSERT_TRUE(RunUntil([&] { return engine->IdleOriginConnections() == 0 && engine->OpenConnections() == 0; }));
    }
}

// A kept connection the origin ends before a byte of the answer: an idempotent request goes
// once more on a new connection, as it was; a POST gets the gateway's 502 and is not repeated.
TEST_F(InMemory, ARequestOnAKeptConnectionThatEndsUnansweredIsSentAgainOnlyWhenIdempotent)
{
    struct Case {
        const char* name;
        std::string request;
        std::string body;
        bool reset;
        bool sentAgain;
    };
    const std::string post = "POST http://" + Host + "/form HTTP/1.1\r\nHost: " + Host +
                             "\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\nx=1";
    const Case cases[] = {
        {"GET, closed", Get("/again"), "", false, true},
        {"GET, reset", Get("/again"), "", true, true},
        {"POST, closed", post, "x=1", false, false},
        {"POST, reset", post, "x=1", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = Origins().size();
        const auto client = net->Dial(ProxyPort);
        ASSERT_TRUE(client);
        client->Send(Get("/warm"));
        MemoryPeer* kept = Origin(before);
        ASSERT_TRUE(kept);
        ASSERT_NE(TakeRequest(*kept), "");
        kept->Send(Answer("warm"));
        ASSERT_NE(TakeAnswers(*client, "\r\n\r\nwarm"), "");
        ASSERT_TRUE(RunUntil([&] { return engine->IdleOriginConnections() == 1; }));

        client->Send(c.request);
        const std::string first = TakeRequest(*kept, c.body);
        ASSERT_NE(first, "");
        if (c.reset)
            kept->Reset();
        else
            kept->Close();
        if (c.sentAgain) {
            MemoryPeer* fresh = Origin(before + 1);
            ASSERT_TRUE(fresh);
            EXPECT_EQ(TakeRequest(*fresh), first);
            fresh->Send(Answer("again"));
            const std::string got = TakeAnswers(*client, "\r\n\r\nagain");
            EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK") << got;
            EXPECT_EQ(Count(got, "HTTP/1.1 "), 1) << got;
            fresh->Close();
        } else {
            const std::string got = TakeAnswers(*client, "</html>");
            EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 502") << got;
            RunFor(30);
            EXPECT_EQ(Origins().size(), before + 1);
        }
        client->Close();
        ASSERT_TRUE(RunUntil([&] { return engine->IdleOriginConnections() == 0 && engine->OpenConnections() == 0; }));
    }
}

} // namespace

} // namespace vp::test
