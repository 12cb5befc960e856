// The caching proxy while its index writer falls behind: responses are relayed whole and not
// stored, and storing resumes once the writer has caught up.
#include "tests/engine/EngineFixture.h"

namespace vp::test {
namespace {

using CacheBusyEngine = CachingEngineTest;

TEST_F(CacheBusyEngine, ResponsesAreRelayedWholeAndNotStoredWhileTheIndexWriterIsBehind)
{
    context.settings.HeadEnabled = false; // a fresh copy is served without asking the origin
    int gets = 0;
    const std::string body(70000, 'b');
    TestOrigin origin([&](const ReceivedRequest&) {
        ++gets;
        return Response("200 OK", body, {"Cache-Control: max-age=600"});
    });
    auto get = [&](const std::string& path) {
        return "GET http://" + origin.Authority() + path + " HTTP/1.1\r\nHost: " + origin.Authority() + "\r\n\r\n";
    };
    EXPECT_EQ(BodyOf(Fetch(get("/kept"))), body);
    CacheIndexWriter* writer = context.cache->Writer();
    ASSERT_NE(writer, nullptr);
    writer->Flush();
    writer->SetWaitingLimit(0);
    writer->Stall(true);
    EXPECT_EQ(BodyOf(Fetch(get("/kept"))), body) << "a hit; its use waits for the writer";
    ASSERT_GT(writer->Waiting(), 0u);

    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(BodyOf(Fetch(get("/busy"))), body) << i;
    EXPECT_EQ(gets, 4) << "each of them forwarded, none stored";
    EXPECT_EQ(engine->OpenCacheFileCount(), 0);

    writer->Stall(false);
    writer->Flush();
    EXPECT_EQ(BodyOf(Fetch(get("/busy"))), body);
    EXPECT_EQ(BodyOf(Fetch(get("/busy"))), body);
    EXPECT_EQ(gets, 5) << "stored again once the writer caught up";
}

} // namespace
} // namespace vp::test
