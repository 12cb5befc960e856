// A slot can be freed and given to a new connection while a step of its old connection is
// still waiting (a HEAD validation, a cached answer going out chunk by chunk); nothing of
// the old connection may then reach the new one.
#include "tests/engine/EngineFixture.h"

#include <QTcpServer>

namespace vp::test {

using SlotReuse = CachingEngineTest;

namespace {

std::string Get(const std::string& authority, const std::string& path)
{
    return "GET http://" + authority + path + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
}

} // namespace

TEST_F(SlotReuse, ALateValidationAnswerDoesNotReachTheNextConnectionOfTheSlot)
{
    std::vector<QTcpSocket*> heldHeads;
    QTcpServer origin;
    ASSERT_TRUE(origin.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&origin, &QTcpServer::newConnection, &origin, [&] {
        QTcpSocket* s = origin.nextPendingConnection();
        QObject::connect(s, &QIODevice::readyRead, s, [&, s] {
            const QByteArray request = s->readAll();
            if (request.contains("If-None-Match: \"e\"")) {
                heldHeads.push_back(s); // answered later, when the asker is gone
                return;
            }
            const std::string body = request.contains("/a ") ? "copy of a" : "fresh b";
            const std::string r = Response("200 OK", body, {"ETag: \"e\""});
            s->write(r.data(), static_cast<qint64>(r.size()));
        });
    });
    const std::string authority = "127.0.0.1:" + std::to_string(origin.serverPort());
    ASSERT_EQ(BodyOf(Fetch(Get(authority, "/a"))), "copy of a");

    auto first = std::make_unique<TestClient>(port);
    ASSERT_TRUE(first->WaitConnected());
    first->Send(Get(authority, "/a"));
    ASSERT_TRUE(RunUntil([&] { return !heldHeads.empty(); }));
    const auto serial = Serial(1);
    first.reset(); // the client gives up while its copy is being validated
    ASSERT_TRUE(RunUntil([&] { return engine->OpenConnections() == 0; }));

    TestClient second(port);
    ASSERT_TRUE(second.WaitConnected());
    ASSERT_TRUE(RunUntil([&] { return engine->OpenConnections() == 1; }));
    EXPECT_NE(Serial(1), serial); // the same slot, a new connection
    for (QTcpSocket* s : heldHeads)
        s->write("HTTP/1.1 304 Not Modified\r\nETag: \"e\"\r\n\r\n");
    RunFor(100);
    EXPECT_TRUE(second.Received().empty());
    second.Send(Get(authority, "/b"));
    EXPECT_EQ(BodyOf(second.ReadResponse()), "fresh b");
}

TEST_F(SlotReuse, ACachedAnswerStopsWhenItsClientGoes)
{
    context.settings.HeadEnabled = false;
    const std::string big = PatternBody(6 << 20);
    TestOrigin origin([&](const ReceivedRequest& r) {
        return Response("200 OK", r.RequestLine().find("/big") != std::string::npos ? big : "small",
                        {"Cache-Control: max-age=600"});
    });
    ASSERT_TRUE(BodyOf(Fetch(Get(origin.Authority(), "/big"), "GET", 20000)) == big);
    {
        TestClient reader(port);
        ASSERT_TRUE(reader.WaitConnected());
        reader.Socket().setReadBufferSize(8192);
        reader.Send(Get(origin.Authority(), "/big"));
        ASSERT_TRUE(RunUntil([&] { return reader.Received().size() > 100; }));
    }
    ASSERT_TRUE(RunUntil([&] { return engine->OpenConnections() == 0; }));
    TestClient next(port);
    ASSERT_TRUE(next.WaitConnected());
    next.Send(Get(origin.Authority(), "/small"));
    const std::string answer = next.ReadResponse();
    EXPECT_EQ(BodyOf(answer), "small");
    RunFor(100);
    EXPECT_TRUE(next.Received().empty()); // nothing of the big body followed
}

TEST_F(SlotReuse, AKeptAliveConnectionIdleTooLongIsClosed)
{
    ForEachLoop([](ProxyEngine& e) { e.IdleTimeoutMs = 300; });
    TestOrigin origin([](const ReceivedRequest&) { return Response("200 OK", "x"); });
    TestClient c(port);
    ASSERT_TRUE(c.WaitConnected());
    c.Send(Get(origin.Authority(), "/"));
    EXPECT_EQ(BodyOf(c.ReadResponse()), "x");
    EXPECT_FALSE(c.Closed());
    EXPECT_TRUE(c.WaitClosed(4000));
}

} // namespace vp::test
