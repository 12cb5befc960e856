// Several stores on one cache index, each used on a thread of its own as the engine loops use
// them: what one stores, changes or removes, the others see as one cache would.
#include "CacheHits.h"
#include "CacheTestSupport.h"
#include "cache/CacheStore.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace vp {
namespace {

using test::At;
using test::GetRequest;
using test::OkHeader;
using test::OkResponse;
using test::ServedHit;
using test::StoreBody;
using test::T0;
namespace fs = std::filesystem;

// A thread of its own with a store opened there beside `first`. Run calls `work` with that
// store on the thread and waits for what it returns; between calls the thread waits, so the
// test may change the store's settings then.
class StoreThread {
public:
    StoreThread(const CacheStore& first, Settings& settings) : thread_([this] { Loop(); })
    {
        std::promise<void> opened;
        Post([&] {
            store_ = first.OpenSibling(settings);
            opened.set_value();
        });
        opened.get_future().wait();
    }
    ~StoreThread()
    {
        Post([this] { store_.reset(); });
        Post({}); // the end
        thread_.join();
    }
    StoreThread(const StoreThread&) = delete;
    StoreThread& operator=(const StoreThread&) = delete;

    bool Opened() const { return store_ != nullptr; } // set before the constructor returned

    template <typename Work> auto Run(Work work)
    {
        std::packaged_task<decltype(work(std::declval<CacheStore&>()))()> task([&] { return work(*store_); });
        auto done = task.get_future();
        Post([&task] { task(); });
        return done.get();
    }

private:
    void Post(std::function<void()> job)
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        ready_.notify_one();
    }
    void Loop()
    {
        while (true) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ready_.wait(lock, [this] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            if (!job)
                return;
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    std::unique_ptr<CacheStore> store_;
    std::thread thread_;
};

class SiblingStoresTest : public ::testing::Test {
protected:
    test::TempFolder app;
    Settings settings;      // the first store's
    Settings otherSettings; // the other thread's store's
    std::unique_ptr<CacheStore> first;

    void SetUp() override
    {
        test::MakeCacheDatabase(app.Path());
        CacheStoreHooks hooks;
        hooks.FreeSpace = [](const std::string&) { return std::optional<std::uint64_t>(8ull << 30); };
        hooks.StartCleanScript = [](const std::string&, const std::string&) { return true; };
        first = std::make_unique<CacheStore>(settings, app.Path(), hooks);
        ASSERT_TRUE(first->Open()) << first->StatusText();
        otherSettings = settings;
    }
};

TEST_F(SiblingStoresTest, ACopyStoredByOneIsServedByTheOtherOnceComplete)
{
    StoreThread other(*first, otherSettings);
    ASSERT_TRUE(other.Opened());
    auto otherHit = [&](const std::string& url) {
        return other.Run([&](CacheStore& s) { return ServedHit(s, url, At(1)).body; });
    };
    ASSERT_TRUE(first->Cache_Resource_Append(1, GetRequest("h/a"), OkResponse(6), OkHeader(6), T0).Stored);
    ASSERT_TRUE(first->Cache_Body_Write(1, "hel", T0));
    EXPECT_EQ(otherHit("h/a"), "(none)") << "a body being written is not served";
    EXPECT_FALSE(other.Run([](CacheStore& s) { return StoreBody(s, "h/a", "rival", 1).Stored; }))
        << "nor stored a second time meanwhile";
    ASSERT_TRUE(first->Cache_Body_Write(1, "loo", T0));
    ASSERT_TRUE(first->Cache_Body_Finish(1).Stored);
    EXPECT_EQ(otherHit("h/a"), "helloo");
    EXPECT_EQ(otherHit("h/a"), "helloo") << "again, from what it kept";

    ASSERT_TRUE(other.Run([](CacheStore& s) { return StoreBody(s, "h/b", "from the other", 1).Stored; }));
    EXPECT_EQ(ServedHit(*first, "h/b", At(1)).body, "from the other");
    EXPECT_EQ(first->StoredBytes(), 20);
    EXPECT_EQ(other.Run([](CacheStore& s) { return s.StoredBytes(); }), 20) << "one count for the index";
}

// Each way one store changes a copy must be seen by the next hit of the other, which had
// answered it from what it keeps (row, header and open body file), in both directions.
TEST_F(SiblingStoresTest, AChangeByOneIsNeverServedStaleByTheOther)
{
    struct Case {
        const char* change;
        std::function<void(CacheStore& changer, const CacheRow& row)> make;
        std::string body;       // of the next hit
        std::string headerLine; // that its header carries, when not empty
    };
    const std::string large(1024 * 1024, 'L');
    const Case cases[] = {
        {"stored anew", [](CacheStore& s, const CacheRow&) { ASSERT_TRUE(StoreBody(s, "h/a", "second", 2).Stored); },
         "second", "Content-Length: 6"},
        {"refreshed by a 304",
         [](CacheStore& s, const CacheRow& row) { ASSERT_TRUE(test::RefreshedBy304(s, row, "X-Note: refreshed\r\n")); },
         "first", "X-Note: refreshed"},
        {"invalidated", [](CacheStore& s, const CacheRow&) { EXPECT_EQ(s.Cache_Invalidate("h/a"), 1); }, "(none)", ""},
        {"deleted", [](CacheStore& s, const CacheRow& row) { ASSERT_TRUE(s.Cache_Resource_Delete(row)); }, "(none)",
         ""},
        {"cache cleared", [](CacheStore& s, const CacheRow&) { ASSERT_TRUE(s.Clear_Cache()); }, "(none)", ""},
        {"removed to make room",
         [&](CacheStore& s, const CacheRow&) { ASSERT_TRUE(StoreBody(s, "h/big", large, 2).Stored); }, "(none)", ""},
        {"being stored anew",
         [](CacheStore& s, const CacheRow&) {
             ASSERT_TRUE(s.Cache_Resource_Append(2, GetRequest("h/a"), OkResponse(6), OkHeader(6), At(3)).Stored);
         },
         "(none)", ""},
    };
    StoreThread other(*first, otherSettings);
    for (const bool firstChanges : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.change) + (firstChanges ? ", by the first store" : ", by the other store"));
            settings.CacheSizeMiB = otherSettings.CacheSizeMiB = 2048;
            ASSERT_TRUE(first->Clear_Cache());
            ASSERT_TRUE(StoreBody(*first, "h/a", "first").Stored);
            auto serverHit = [&](DateTime now) {
                return firstChanges ? other.Run([&](CacheStore& s) { return ServedHit(s, "h/a", now); })
                                    : ServedHit(*first, "h/a", now);
            };
            for (int k = 0; k < 2; ++k)
                ASSERT_EQ(serverHit(At(1)).body, "first");
            CacheRow row;
            ASSERT_TRUE(first->Resource_Exist_Into_Cache(GetRequest("h/a"), row));
            settings.CacheSizeMiB = otherSettings.CacheSizeMiB = 1;
            if (firstChanges)
                c.make(*first, row);
            else
                other.Run([&](CacheStore& s) { c.make(s, row); });
            const test::Hit next = serverHit(At(4));
            EXPECT_EQ(next.body, c.body);
            if (!c.headerLine.empty()) {
                EXPECT_NE(next.header.find("\r\n" + c.headerLine + "\r\n"), std::string::npos) << next.header;
            }
            first->Cache_Body_Abandon(2);
            other.Run([](CacheStore& s) { s.Cache_Body_Abandon(2); });
        }
    }
}

// The other store found the copy and opens its answer while the first one is storing the
// resource anew: the file at the copy's place is then the new body, in part or whole but not
// yet ended. It is neither answered under the old header nor taken for a broken copy (which
// would remove the file being written).
TEST_F(SiblingStoresTest, AnAnswerOpenedWhileTheOtherStoresTheResourceAnewIsForwarded)
{
    StoreThread other(*first, otherSettings);
    for (const std::string written : {"ne", "newer"}) {
        SCOPED_TRACE(written);
        ASSERT_TRUE(first->Clear_Cache());
        ASSERT_TRUE(StoreBody(*first, "h/a", "older").Stored);
        CacheRow row;
        ASSERT_TRUE(other.Run([&](CacheStore& s) {
            return s.Resource_Exist_Into_Cache(GetRequest("h/a"), row) && ServedHit(s, "h/a", At(1)).body == "older";
        }));
        ASSERT_TRUE(first->Cache_Resource_Append(1, GetRequest("h/a"), OkResponse(5), OkHeader(5), At(2)).Stored);
        ASSERT_TRUE(first->Cache_Body_Write(1, written, At(2)));
        const CachedAnswer::Outcome outcome =
            other.Run([&](CacheStore& s) { return s.Cache_Answer_Open(row, At(3)).outcome; });
        EXPECT_EQ(outcome, CachedAnswer::Outcome::Missing);
        ASSERT_TRUE(first->Cache_Body_Write(1, std::string("newer").substr(written.size()), At(2)));
        ASSERT_TRUE(first->Cache_Body_Finish(1).Stored);
        EXPECT_EQ(other.Run([](CacheStore& s) { return ServedHit(s, "h/a", At(4)).body; }), "newer");
    }
}

} // namespace
} // namespace vp
