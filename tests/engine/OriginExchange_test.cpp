// One forwarded request's exchange with its origin, without an engine: an in-memory origin
// connection scripted byte by byte, the exchange fed what it brings, and an owner that records
// each report and frames the body as the engine does.
#include "engine/OriginExchange.h"
#include "platform/MemorySocket.h"
#include "tests/support/Loopback.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace vp::test {
namespace {

using platform::MemoryPeer;
using Ending = OriginExchange::Ending;

const std::string Host = "origin.test";
constexpr int Port = 80;

// The origin side of a slot: its socket's events feed the exchange, whose reports are recorded.
class Exchange final : public platform::SocketEvents, public OriginExchange::Owner {
public:
    explicit Exchange(platform::MemorySockets& net) : socket(net.Make(1, this)) {}

    std::unique_ptr<platform::Socket> socket;
    OriginExchange exchange;
    bool decode = false;           // the body's payload is wanted (a cache file, an HTTP/1.0 client)
    bool takesNotModified = false; // a 304 is the cache's: no body is framed for it, as for a validation

    // What was reported, for the current request.
    std::vector<std::string> interim;
    int status = 0;
    ResponseHead head;
    std::string body, payload;
    bool done = false;
    std::string fault;
    bool broken = false;
    bool closed = false;
    Ending ending = Ending::NoHeader;

    void Forget()
    {
        interim.clear();
        status = 0;
        head = ResponseHead();
        body.clear();
        payload.clear();
        done = false;
        fault.clear();
        broken = closed = false;
    }

    // OriginExchange::Owner: the head's body is framed at once and what came behind the head fed.
    void OriginInterim() override { interim.push_back(exchange.Header()); }
    void OriginHead(std::string rest) override
    {
        status = exchange.Status();
        head = exchange.TakeHead();
        if (status == 304 && takesNotModified)
            return;
        exchange.BeginBody(head.framing, decode);
        exchange.Feed(std::move(rest), *this);
    }
    void OriginFault(const std::string& reason) override { fault = reason; }
    void OriginBody(std::string bytes, std::string decoded, bool last) override
    {
        EXPECT_FALSE(done) << "body after its end";
        body += bytes;
        payload += decoded;
        done = last;
    }
    void OriginBodyBroken() override { broken = true; }

    // platform::SocketEvents of the origin socket.
    void OnConnectionRequest(platform::Socket&, int) override {}
    void OnConnect(platform::Socket&) override {}
    void OnDataArrival(platform::Socket& s, std::int64_t) override
    {
        exchange.NoteAnswered();
        exchange.Feed(s.GetData(), *this);
    }
    void OnSendProgress(platform::Socket&) override {}
    void OnSendComplete(platform::Socket&) override {}
    void OnClose(platform::Socket& s) override
    {
        if (s.BytesAvailable() > 0)
            OnDataArrival(s, s.BytesAvailable());
        closed = true;
        ending = exchange.Closed(s.EndedByReset());
    }
    void OnError(platform::Socket& s, int, const std::string&) override { OnClose(s); }
};

class OriginExchangeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        net.Serve(Host, Port);
        origin.socket->Connect(Host, Port);
        ASSERT_TRUE(RunUntil([&] { return origin.socket->State() == platform::sckConnected; }));
        peer = net.Connections(Host, Port).at(0).get();
    }

    // The request goes out as the engine sends it; the origin gets it whole.
    void Send(const std::string& method, bool reused, const std::string& request, bool mayGoAgain)
    {
        origin.Forget();
        origin.exchange.Begin(method, reused);
        origin.socket->SendData(request);
        origin.exchange.Sent(request, mayGoAgain);
        ASSERT_TRUE(RunUntil([&] { return peer->Received().size() >= request.size(); }));
        EXPECT_EQ(peer->Take(), request);
    }
    // The origin's answer in pieces, each arriving on its own pass of the loop.
    void Answer(const std::vector<std::string>& pieces)
    {
        for (const std::string& piece : pieces) {
            peer->Send(piece);
            RunFor(5);
        }
    }

    platform::MemorySockets net;
    Exchange origin{net};
    MemoryPeer* peer = nullptr;
};

const std::string Get = "GET / HTTP/1.1\r\nHost: origin.test\r\n\r\n";

TEST_F(OriginExchangeTest, AKeptAliveConnectionCarriesTwoRequestsInAnySplit)
{
    Send("GET", false, Get, true);
    Answer({"HTTP/1.1 100 Continue\r\n\r", "\nHTTP/1.1 200 OK\r\nContent-Le", "ngth: 5\r\n\r\nhel", "lo"});
    ASSERT_TRUE(RunUntil([&] { return origin.done; }));
    EXPECT_EQ(origin.interim, (std::vector<std::string>{"HTTP/1.1 100 Continue\r\n"}));
    EXPECT_EQ(origin.status, 200);
    EXPECT_EQ(origin.body, "hello");
    EXPECT_TRUE(origin.exchange.KeepsAlive());
    EXPECT_FALSE(origin.exchange.Reused());

    // The second request on the same connection, its body chunked and wanted decoded too.
    origin.decode = true;
    Send("GET", true, Get, true);
    const std::string chunked = "5\r\nworld\r\n0\r\n\r\n";
    Answer({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nwor", "ld\r\n0\r\n\r\n"});
    ASSERT_TRUE(RunUntil([&] { return origin.done; }));
    EXPECT_EQ(origin.body, chunked);
    EXPECT_EQ(origin.payload, "world");
    EXPECT_TRUE(origin.exchange.Reused());
    EXPECT_TRUE(origin.exchange.KeepsAlive());
    EXPECT_FALSE(origin.closed);
}

TEST_F(OriginExchangeTest, AnOriginThatClosesAfterItsAnswer)
{
    // It says so: the answer is whole by its length, and the connection goes no further.
    Send("GET", false, Get, true);
    Answer({"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"});
    ASSERT_TRUE(RunUntil([&] { return origin.done; }));
    EXPECT_FALSE(origin.exchange.KeepsAlive());

    // A body without framing runs until the close: whole when it closes in order...
    Send("GET", false, Get, true);
    Answer({"HTTP/1.1 200 OK\r\n\r\nuntil ", "the close"});
    peer->Close();
    ASSERT_TRUE(RunUntil([&] { return origin.closed; }));
    EXPECT_EQ(origin.body, "until the close");
    EXPECT_FALSE(origin.done);
    EXPECT_FALSE(origin.exchange.KeepsAlive());
    EXPECT_EQ(origin.ending, Ending::Whole);
    // ...and cut when it resets, as is a framed one that ends early.
    EXPECT_EQ(origin.exchange.Closed(true), Ending::Cut);
}

TEST_F(OriginExchangeTest, AFramedAnswerCutShortIsCut)
{
    Send("GET", true, Get, true);
    Answer({"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nonly"});
    peer->Close();
    ASSERT_TRUE(RunUntil([&] { return origin.closed; }));
    EXPECT_EQ(origin.body, "only");
    EXPECT_EQ(origin.ending, Ending::Cut);
}

TEST_F(OriginExchangeTest, AnIdempotentRequestOnAKeptConnectionGoesOnceMore)
{
    Send("GET", true, Get, true);
    peer->Close(); // before any byte of an answer
    ASSERT_TRUE(RunUntil([&] { return origin.closed; }));
    EXPECT_EQ(origin.ending, Ending::SendAgain);
    EXPECT_EQ(origin.exchange.TakeRequestAgain(), Get);
    // Once: the exchange begins anew as on a new connection, which never sends again.
    EXPECT_FALSE(origin.exchange.Reused());
    EXPECT_EQ(origin.exchange.Closed(false), Ending::NoHeader);
}

TEST_F(OriginExchangeTest, WhatMayNotGoAgainGetsTheGatewaysAnswer)
{
    const struct {
        const char* name;
        bool reused;
        bool mayGoAgain; // idempotent and sent whole
        std::string answer;
        bool reset;
        Ending ending;
    } cases[] = {
        {"post", true, false, "", false, Ending::NoHeader},
        {"post_reset", true, false, "", true, Ending::NoHeader},
        {"new_connection", false, true, "", false, Ending::NoHeader},
        // A byte of an answer came: the origin read the request.
        {"answer_begun", true, true, "HTTP/1.1 20", false, Ending::NoHeader},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Send(c.mayGoAgain ? "GET" : "POST", c.reused, Get, c.mayGoAgain);
        if (!c.answer.empty())
            Answer({c.answer});
        ASSERT_FALSE(origin.closed);
        EXPECT_EQ(origin.exchange.Closed(c.reset), c.ending);
    }
    EXPECT_EQ(std::string(OriginExchange::ClosedReason(false)),
              "the connection was closed before a response header came");
    EXPECT_EQ(std::string(OriginExchange::ClosedReason(true)),
              "the connection was reset before a response header came");
    peer->Reset();
    ASSERT_TRUE(RunUntil([&] { return origin.closed; }));
    EXPECT_EQ(origin.ending, Ending::NoHeader);
}

TEST_F(OriginExchangeTest, AValidationAnsweredNotModified)
{
    // A 304 has no body (RFC 9110 section 15.4.5): the answer ends with its header...
    Send("GET", true, "GET / HTTP/1.1\r\nIf-None-Match: \"v1\"\r\n\r\n", true);
    Answer({"HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\nContent-Length: 99\r\n\r\n"});
    ASSERT_TRUE(RunUntil([&] { return origin.done; }));
    EXPECT_EQ(origin.status, 304);
    EXPECT_EQ(origin.body, "");
    EXPECT_TRUE(origin.exchange.KeepsAlive());
    EXPECT_EQ(origin.exchange.Closed(false), Ending::Whole) << "a close after it cuts nothing";

    // ...and a byte behind it puts the connection out of step.
    Send("GET", true, Get, true);
    Answer({"HTTP/1.1 304 Not Modified\r\n\r\nX"});
    ASSERT_TRUE(RunUntil([&] { return origin.done; }));
    EXPECT_FALSE(origin.exchange.KeepsAlive());

    // The cache takes a 304 for itself, its head alone telling whether the connection goes on,
    // and forgets the head: the next answer is a new one.
    origin.takesNotModified = true;
    for (const bool stray : {false, true}) {
        SCOPED_TRACE(stray ? "a byte behind the 304" : "nothing behind the 304");
        Send("GET", true, Get, true);
        Answer({stray ? "HTTP/1.1 304 Not Modified\r\n\r\nX" : "HTTP/1.1 304 Not Modified\r\n\r\n"});
        ASSERT_TRUE(RunUntil([&] { return origin.status == 304; }));
        EXPECT_EQ(origin.exchange.KeepsAlive(), !stray);
        origin.exchange.ForgetHead();
        EXPECT_FALSE(origin.exchange.HeadCame());
        EXPECT_EQ(origin.body, "");
    }
}

TEST_F(OriginExchangeTest, FaultsOfTheAnswer)
{
    // Too many interim answers, and a header over the limit: the gateway's answer.
    std::string flood;
    for (int k = 0; k <= ResponseHeadReader::MaxInterim; ++k)
        flood += "HTTP/1.1 103 Early Hints\r\n\r\n";
    Send("GET", false, Get, true);
    Answer({flood});
    ASSERT_TRUE(RunUntil([&] { return !origin.fault.empty(); }));
    EXPECT_EQ(origin.fault, "more than 100 interim responses came before a final one");
    EXPECT_EQ(origin.interim.size(), static_cast<std::size_t>(ResponseHeadReader::MaxInterim));
    EXPECT_EQ(origin.status, 0);

    Send("GET", false, Get, true);
    Answer({"HTTP/1.1 200 OK\r\nX: " + std::string(ResponseHeadReader::MaxHeaderBytes, 'a')});
    ASSERT_TRUE(RunUntil([&] { return !origin.fault.empty(); }));
    EXPECT_EQ(origin.fault, "the response header was over 64 KiB");

    // A chunked body that breaks its coding ends the connection.
    Send("GET", false, Get, true);
    Answer({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"});
    ASSERT_TRUE(RunUntil([&] { return origin.broken; }));
    EXPECT_FALSE(origin.done);
}

} // namespace
} // namespace vp::test
