// The caching proxy while another process holds its cache index locked: misses are answered
// as fast as without a cache, nothing is stored, and storing resumes once the lock is gone.
#include "tests/engine/EngineFixture.h"

#include <QElapsedTimer>
#include <algorithm>
#include <filesystem>

namespace vp::test {
namespace {

namespace fs = std::filesystem;

int BodyFiles(const std::string& root)
{
    int count = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        count += it->is_regular_file() ? 1 : 0;
    return count;
}

// The time bound above is judged in the Release suite: an AddressSanitizer build beside the
// whole suite took 668 ms for a request that waited for nothing (it passes alone).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool SanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool SanitizerBuild = true;
#else
constexpr bool SanitizerBuild = false;
#endif
#else
constexpr bool SanitizerBuild = false;
#endif

} // namespace

using LockedIndexEngine = CachingEngineTest;

TEST_F(LockedIndexEngine, MissesAreAnsweredAtOnceNothingIsStoredAndStoringResumesAfterTheLock)
{
    context.settings.HeadEnabled = false; // a fresh copy is served without asking the origin
    int gets = 0;
    TestOrigin origin([&](const ReceivedRequest& r) {
        gets += r.RequestLine().rfind("GET ", 0) == 0 ? 1 : 0;
        return Response("200 OK", "cacheable body", {"Cache-Control: max-age=600", "ETag: \"v1\""});
    });
    auto get = [&](const std::string& path) {
        return "GET http://" + origin.Authority() + path + " HTTP/1.1\r\nHost: " + origin.Authority() + "\r\n\r\n";
    };
    platform::Database other;
    ASSERT_EQ(other.TryOpen(context.cache->DatabasePath()), platform::DbOk);
    ASSERT_EQ(other.TryExecute("BEGIN EXCLUSIVE"), platform::DbOk) << other.ErrorMessage();

    // Waiting for the lock would cost each of them 300 ms; a sanitizer build on a loaded machine
    // takes up to about 150 ms without any wait.
    qint64 slowest = 0;
    for (int i = 0; i < 5; ++i) {
        QElapsedTimer timer;
        timer.start();
        const std::string answer = Fetch(get("/page" + std::to_string(i)));
        slowest = std::max(slowest, timer.elapsed());
        EXPECT_EQ(BodyOf(answer), "cacheable body") << i;
    }
    if (!SanitizerBuild) {
        EXPECT_LT(slowest, 250);
    }
    EXPECT_EQ(BodyFiles(context.cache->CacheRootPath()), 0);
    platform::Statement rows(other, "SELECT count(*) FROM Cache");
    ASSERT_TRUE(rows.Step().IsRow());
    EXPECT_EQ(rows.ColumnInt64(0), 0);
    rows.Finalize();
    const auto lockLines = std::count_if(view.log.begin(), view.log.end(), [](const std::string& line) {
        return line.find("locked by another process") != std::string::npos;
    });
    EXPECT_EQ(lockLines, 1);

    ASSERT_EQ(other.TryExecute("ROLLBACK"), platform::DbOk);
    EXPECT_EQ(BodyOf(Fetch(get("/page0"))), "cacheable body");
    EXPECT_EQ(BodyFiles(context.cache->CacheRootPath()), 1);
    EXPECT_EQ(BodyOf(Fetch(get("/page0"))), "cacheable body");
    EXPECT_EQ(context.counters.CacheHitCount, 1);
    EXPECT_EQ(gets, 6);
}

} // namespace vp::test
