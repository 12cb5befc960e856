// How the proxy frames what it relays: the interim answers before a final response.
#include "tests/engine/EngineFixture.h"

#include <QElapsedTimer>
#include <QTcpServer>

namespace vp::test {

namespace {

std::string Get(const std::string& authority, const std::string& path = "/", const std::string& version = "HTTP/1.1",
                const std::string& extra = "")
{
    return "GET http://" + authority + path + " " + version + "\r\nHost: " + authority + "\r\n" + extra + "\r\n";
}

std::string Repeat(std::string_view text, int times)
{
    std::string out;
    out.reserve(text.size() * static_cast<std::size_t>(times));
    for (int k = 0; k < times; ++k)
        out += text;
    return out;
}

std::size_t Count(std::string_view text, std::string_view what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

bool HasLine(const std::string& header, const std::string& line)
{
    return header.find("\r\n" + line + "\r\n") != std::string::npos;
}

constexpr std::string_view interim = "HTTP/1.1 100 \r\n\r\n";

} // namespace

using RelayedFraming = EngineTest;

TEST_F(RelayedFraming, InterimAnswersPassUpToAHundredAndMoreEndTheOriginWithA502)
{
    const std::string final = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    const struct {
        int interim;
        bool served;
    } cases[] = {{3, true}, {100, true}, {101, false}, {40000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interim);
        // Each answer comes in one write: a burst of interim answers, then (perhaps) the final one.
        TestOrigin origin([&](const ReceivedRequest&) { return Repeat(interim, c.interim) + final; });
        TestClient client(port);
        ASSERT_TRUE(client.WaitConnected());
        QElapsedTimer t;
        t.start();
        if (c.served) {
            // Twice on one connection: the count starts again with each request.
            for (int round = 0; round < 2; ++round) {
                client.Received().clear();
                client.Send(Get(origin.Authority(), "/r" + std::to_string(round)));
                ASSERT_TRUE(RunUntil([&] { return client.Received().find("\r\n\r\nhello") != std::string::npos; }));
                const std::string& r = client.Received();
                EXPECT_EQ(Count(r, interim), static_cast<std::size_t>(c.interim));
                const std::string answer = r.substr(Count(r, interim) * interim.size());
                EXPECT_EQ(StatusLineOf(answer), "HTTP/1.1 200 OK");
                EXPECT_EQ(BodyOf(answer), "hello");
            }
            EXPECT_FALSE(client.Closed());
            continue;
        }
        client.Send(Get(origin.Authority()));
        ASSERT_TRUE(client.WaitClosed());
        EXPECT_LT(t.elapsed(), 2000);
        const std::string& r = client.Received();
        EXPECT_EQ(Count(r, interim), 100u);
        const std::string answer = r.substr(100 * interim.size());
        EXPECT_EQ(StatusLineOf(answer), "HTTP/1.1 502 Bad Gateway");
        EXPECT_NE(BodyOf(answer).find("more than 100 interim responses"), std::string::npos) << BodyOf(answer);
        EXPECT_TRUE(HasLine(HeaderOf(answer), "Connection: close"));
    }
    // The proxy has lived through the bursts and serves on.
    TestOrigin good([](const ReceivedRequest&) { return Response("200 OK", "still here"); });
    EXPECT_EQ(BodyOf(Fetch(Get(good.Authority()))), "still here");
}

TEST_F(RelayedFraming, InterimAnswersOfEveryKindPrecedeTheFinalResponseWhenTheyArriveInPieces)
{
    const std::string answers[] = {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 102 Processing\r\n\r\n",
                                   "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n",
                                   "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone"};
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QTcpSocket* conn = nullptr;
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&] { conn = server.nextPendingConnection(); });
    TestClient c(port);
    ASSERT_TRUE(c.WaitConnected());
    c.Send(Get("127.0.0.1:" + std::to_string(server.serverPort())));
    ASSERT_TRUE(RunUntil([&] { return conn && conn->bytesAvailable() > 0; }));
    // Each answer in two writes, cut inside its empty line; the client sees each one before the next is sent.
    std::string expected;
    for (const std::string& a : answers) {
        const std::size_t cut = a.find("\r\n\r\n") + 3;
        for (const std::string& piece : {a.substr(0, cut), a.substr(cut)}) {
            conn->write(piece.data(), static_cast<qint64>(piece.size()));
            conn->flush();
            RunFor(20);
        }
        expected += a;
        ASSERT_TRUE(RunUntil([&] { return c.Received().size() >= expected.size(); }));
    }
    const std::string& r = c.Received();
    EXPECT_EQ(r.substr(0, answers[0].size() + answers[1].size()), answers[0] + answers[1]);
    EXPECT_NE(r.find("HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\nHTTP/1.1 200 OK\r\n"),
              std::string::npos);
    EXPECT_EQ(BodyOf(r.substr(r.find("HTTP/1.1 200 OK"))), "done");
}

} // namespace vp::test
