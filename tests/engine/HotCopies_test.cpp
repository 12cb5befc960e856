// Small copies answered from memory over loopback: what a client gets from a body held in
// memory is what it would get from the file, a hit from memory never reads the file, the budget
// holds, and a copy that changed is never answered from what memory held of it. A test that
// must tell where an answer came from overwrites the body files in place behind the cache's
// back: the octets from memory are the ones stored, those from a file the overwritten ones.
#include "tests/engine/EngineFixture.h"

#include <fcntl.h>
#include <map>
#include <unistd.h>

namespace vp::test {

namespace {

std::string Get(const std::string& authority, const std::string& path, const std::string& extra = "")
{
    return "GET http://" + authority + path + " HTTP/1.1\r\nHost: " + authority + "\r\n" + extra + "\r\n";
}

// The octets of `body` each turned over: what a body file holds once Tamper has been at it.
std::string Flipped(const std::string& body)
{
    std::string out = body;
    for (char& c : out)
        c = static_cast<char>(~static_cast<unsigned char>(c));
    return out;
}

// Overwrites every body file in place (the same file, the same length) with its octets turned
// over, as nothing of the proxy would.
void Tamper(CacheStore& cache)
{
    for (const CacheRow& row : cache.Cache_Rows()) {
        const std::string old = ReadFile(row.FullPath());
        const std::string turned = Flipped(old);
        const int fd = ::open(row.FullPath().c_str(), O_WRONLY);
        ASSERT_GE(fd, 0) << row.FullPath();
        ASSERT_EQ(::pwrite(fd, turned.data(), turned.size(), 0), static_cast<ssize_t>(turned.size()));
        ::close(fd);
    }
}

// An engine whose cache keeps small bodies in memory within CacheMemoryMiB of the parameter
// (0: none), fresh copies served without asking the origin.
class HotCopies : public CachingEngineTest, public ::testing::WithParamInterface<std::int64_t> {
protected:
    HotCopies() { context.settings.CacheMemoryMiB = GetParam(); }
    void SetUp() override
    {
        CachingEngineTest::SetUp();
        context.settings.HeadEnabled = false;
    }
};

} // namespace

// Every answer the cache gives from a copy — whole, a byte range, beyond its end, a 304 to the
// client's own condition — is the stored octets from memory and the file's without it; a HEAD
// is the origin's either way.
TEST_P(HotCopies, EveryAnswerOfACopyInMemoryIsTheStoredOctetsWithoutTheFile)
{
    const bool inMemory = GetParam() > 0;
    const std::string stored = PatternBody(100000);
    int gets = 0, heads = 0;
    TestOrigin origin([&](const ReceivedRequest& r) {
        const bool head = r.RequestLine().rfind("HEAD ", 0) == 0;
        ++(head ? heads : gets);
        return Response("200 OK", head ? std::string() : stored,
                        {"Cache-Control: max-age=600", "ETag: \"r1\"", "Content-Type: application/octet-stream"});
    });
    const std::string a = origin.Authority();
    ASSERT_TRUE(BodyOf(Fetch(Get(a, "/file"))) == stored);
    Tamper(*context.cache);
    const std::string sent = inMemory ? stored : Flipped(stored);

    struct Case {
        const char* extra;
        const char* status;
        std::size_t first, count;
    } cases[] = {
        {"", "200 OK", 0, 100000},
        {"Range: bytes=0-99\r\n", "206 Partial Content", 0, 100},
        {"Range: bytes=65530-65545\r\n", "206 Partial Content", 65530, 16},
        {"Range: bytes=-5\r\n", "206 Partial Content", 99995, 5},
        {"Range: bytes=1000-\r\n", "206 Partial Content", 1000, 99000},
        {"Range: bytes=100000-\r\n", "416 Range Not Satisfiable", 0, 0},
        {"If-None-Match: \"r1\"\r\n", "304 Not Modified", 0, 0},
        {"Range: bytes=0-9\r\nIf-Range: \"r0\"\r\n", "200 OK", 0, 100000},
    };
    TestClient c(port); // one connection: each answer framed, the next right behind it
    ASSERT_TRUE(c.WaitConnected());
    for (const Case& k : cases) {
        SCOPED_TRACE(k.extra);
        c.Send(Get(a, "/file", k.extra));
        const std::string answer = c.ReadResponse();
        EXPECT_EQ(StatusLineOf(answer), std::string("HTTP/1.1 ") + k.status);
        const std::string length = k.status[0] == '3' ? "" : "\r\nContent-Length: " + std::to_string(k.count) + "\r\n";
        EXPECT_NE(HeaderOf(answer).find(length), std::string::npos) << HeaderOf(answer);
        EXPECT_TRUE(BodyOf(answer) == sent.substr(k.first, k.count)) << "the octets of the copy, byte for byte";
    }
    c.Send("HEAD http://" + a + "/file HTTP/1.1\r\nHost: " + a + "\r\n\r\n");
    const std::string head = c.ReadResponse("HEAD");
    EXPECT_EQ(StatusLineOf(head), "HTTP/1.1 200 OK");
    EXPECT_EQ(BodyOf(head), "");
    EXPECT_FALSE(c.Closed());
    EXPECT_EQ(gets, 1) << "every GET from the copy";
    EXPECT_EQ(heads, 1) << "the HEAD from the origin";
}

INSTANTIATE_TEST_SUITE_P(CacheMemory, HotCopies, ::testing::Values(32, 0),
                         [](const auto& row) { return row.param > 0 ? "InMemory" : "Off"; });

class HotCopiesWithinOneMiB : public HotCopies {};

// Six copies of 250,000 octets where one MiB holds four: the two stored first leave memory and
// are answered from their files, the others from memory, and memory never holds more.
TEST_P(HotCopiesWithinOneMiB, AnEvictedBodyIsAnsweredFromItsFileAndTheBudgetHolds)
{
    std::map<std::string, int> gets;
    auto bodyOf = [](const std::string& path) { return path + PatternBody(250000 - path.size()); };
    TestOrigin origin([&](const ReceivedRequest& r) {
        const std::string path = r.RequestLine().substr(4, r.RequestLine().find(' ', 4) - 4);
        ++gets[path];
        return Response("200 OK", bodyOf(path), {"Cache-Control: max-age=600"});
    });
    const std::string a = origin.Authority();
    const std::int64_t budget = std::int64_t{1} << 20;
    for (int n = 0; n < 6; ++n) {
        const std::string path = "/" + std::to_string(n);
        ASSERT_TRUE(BodyOf(Fetch(Get(a, path))) == bodyOf(path));
        EXPECT_LE(context.cache->HotBodyBytes(), budget);
    }
    EXPECT_GE(context.cache->HotBodyBytes(), 4 * 250000);
    Tamper(*context.cache);
    for (const char* path : {"/2", "/3", "/4", "/5"})
        EXPECT_TRUE(BodyOf(Fetch(Get(a, path))) == bodyOf(path)) << path << " from memory";
    for (const char* path : {"/0", "/1"})
        EXPECT_TRUE(BodyOf(Fetch(Get(a, path))) == Flipped(bodyOf(path))) << path << " from its file";
    EXPECT_LE(context.cache->HotBodyBytes(), budget);
    for (int n = 0; n < 6; ++n)
        EXPECT_EQ(gets["/" + std::to_string(n)], 1) << "every answer from the cache";
}

INSTANTIATE_TEST_SUITE_P(CacheMemory, HotCopiesWithinOneMiB, ::testing::Values(1));

using HotCopiesChanged = HotCopies;

// A copy replaced by a new version, one an unsafe request invalidated, and every copy once
// Clear Cache ran: none of them is answered from what memory held.
TEST_P(HotCopiesChanged, AReplacedInvalidatedOrClearedCopyIsNeverAnsweredFromMemory)
{
    int version = 1;
    int gets = 0;
    TestOrigin origin([&](const ReceivedRequest& r) {
        if (r.RequestLine().rfind("GET ", 0) != 0) {
            ++version;
            return Response("200 OK", "done");
        }
        ++gets;
        // Each version the same length, so that only the octets tell them apart.
        return Response("200 OK", "version " + std::to_string(version) + PatternBody(5000),
                        {"Cache-Control: max-age=600", "ETag: \"" + std::to_string(version) + "\""});
    });
    const std::string a = origin.Authority();
    auto body = [&](const std::string& extra = "") {
        const std::string b = BodyOf(Fetch(Get(a, "/page", extra)));
        return b.substr(0, b.size() - 5000);
    };
    ASSERT_EQ(body(), "version 1");
    ASSERT_EQ(body(), "version 1");
    ASSERT_EQ(gets, 1);

    version = 2; // a reload finds the new version and stores it over the copy
    EXPECT_EQ(body("Cache-Control: no-cache\r\n"), "version 2");
    EXPECT_EQ(body(), "version 2");
    EXPECT_EQ(gets, 2);

    const std::string post = "POST http://" + a + "/page HTTP/1.1\r\nHost: " + a + "\r\nContent-Length: 4\r\n\r\nedit";
    EXPECT_EQ(StatusLineOf(Fetch(post, "POST")), "HTTP/1.1 200 OK"); // version 3 now
    EXPECT_EQ(body(), "version 3");
    EXPECT_EQ(gets, 3);
    EXPECT_EQ(body(), "version 3");
    EXPECT_EQ(gets, 3);

    ASSERT_TRUE(engine->ClearCache());
    EXPECT_EQ(context.cache->HotBodyBytes(), 0);
    version = 4;
    EXPECT_EQ(body(), "version 4");
    EXPECT_EQ(gets, 4);
}

INSTANTIATE_TEST_SUITE_P(CacheMemory, HotCopiesChanged, ::testing::Values(32));

} // namespace vp::test
