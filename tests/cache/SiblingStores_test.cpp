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

TEST_F(SiblingStoresTest, NoneIsOpenedBesideAClosedStoreNorWithoutTheDatabase)
{
    CacheStore closed(settings, app.Path());
    EXPECT_EQ(closed.OpenSibling(otherSettings), nullptr);
    fs::rename(first->DatabasePath(), first->DatabasePath() + ".away");
    EXPECT_EQ(first->OpenSibling(otherSettings), nullptr);
    fs::rename(first->DatabasePath() + ".away", first->DatabasePath());
    EXPECT_NE(first->OpenSibling(otherSettings), nullptr);
}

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
    EXPECT_EQ(other.Run([](CacheStore& s) { return s.LowestFreeFileNumber(); }), 2) << "one set of file numbers";
    EXPECT_EQ(other.Run([](CacheStore& s) { return s.OpenCacheFileCount(); }), 0);
    // A newer answer stored by the other meanwhile takes its place: the first body goes.
    EXPECT_TRUE(other.Run([](CacheStore& s) { return StoreBody(s, "h/a", "rival", 1).Stored; }));
    EXPECT_FALSE(first->Cache_Body_Write(1, "loo", T0));
    EXPECT_EQ(ServedHit(*first, "h/a", At(1)).body, "rival");
    EXPECT_EQ(first->OpenCacheFileCount(), 0);
    ASSERT_TRUE(StoreBody(*first, "h/a", "helloo", 1).Stored);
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

// The other store found the copy, and before it opened the answer the first one renewed the
// copy with a 304 (as another loop validating the same copy does): the body file stays as it
// was, so a copy with a strong ETag is still answered. Without one, or once the resource is
// stored anew under another tag, the file at the copy's name cannot be told to be the copy's,
// and the request is forwarded.
TEST_F(SiblingStoresTest, ACopyRenewedByTheOtherWhileOpenedIsAnsweredWhenItsETagIsStrong)
{
    struct Case {
        const char* tag;
        bool storedAnew;
        CachedAnswer::Outcome outcome;
    };
    const Case cases[] = {
        {"\"v1\"", false, CachedAnswer::Outcome::Ready},
        {"W/\"v1\"", false, CachedAnswer::Outcome::Missing},
        {"", false, CachedAnswer::Outcome::Missing},
        {"\"v1\"", true, CachedAnswer::Outcome::Missing},
    };
    StoreThread other(*first, otherSettings);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tag) + (c.storedAnew ? ", stored anew" : ", renewed"));
        ASSERT_TRUE(first->Clear_Cache());
        const std::string tagLine = *c.tag ? "ETag: " + std::string(c.tag) + "\r\n" : "";
        ASSERT_TRUE(StoreBody(*first, "h/a", "older", 1, T0, tagLine).Stored);
        CacheRow row;
        ASSERT_TRUE(other.Run([&](CacheStore& s) { return s.Resource_Exist_Into_Cache(GetRequest("h/a"), row); }));
        if (c.storedAnew) {
            ASSERT_TRUE(StoreBody(*first, "h/a", "newer", 1, At(2), "ETag: \"v2\"\r\n").Stored);
        } else {
            CacheRow renewed;
            ASSERT_TRUE(first->Resource_Exist_Into_Cache(GetRequest("h/a"), renewed));
            ASSERT_TRUE(test::RefreshedBy304(*first, renewed, tagLine));
        }
        const auto [outcome, length] = other.Run([&](CacheStore& s) {
            const CachedAnswer answer = s.Cache_Answer_Open(row, At(3));
            return std::make_pair(answer.outcome, answer.Body.Length());
        });
        EXPECT_EQ(outcome, c.outcome);
        if (c.outcome == CachedAnswer::Outcome::Ready) {
            EXPECT_EQ(length, 5);
        }
    }
}

// Clear Cache or an unsafe request through one store: every store's kept copies go, and a body
// another store is writing then ends without its row, so it is never served.
TEST_F(SiblingStoresTest, ClearingOrInvalidatingThroughOneEndsWhatTheOthersKeepAndWrite)
{
    StoreThread other(*first, otherSettings);
    const std::function<void()> changes[] = {
        [&] { ASSERT_TRUE(first->Clear_Cache()); },
        [&] {
            EXPECT_EQ(first->Cache_Invalidate("h/a"), 1);
            EXPECT_EQ(first->Cache_Invalidate("h/b"), 1);
        },
    };
    for (const auto& change : changes) {
        ASSERT_TRUE(StoreBody(*first, "h/a", "kept").Stored);
        EXPECT_EQ(other.Run([](CacheStore& s) { return ServedHit(s, "h/a", At(1)).body; }), "kept");
        ASSERT_TRUE(other.Run([](CacheStore& s) {
            return s.Cache_Resource_Append(1, GetRequest("h/b"), OkResponse(4), OkHeader(4), T0).Stored &&
                   s.Cache_Body_Write(1, "bbbb", T0);
        }));
        EXPECT_EQ(first->BytesBeingStored(), 4) << "one count of the bodies being written";
        change();
        const StoreOutcome ended = other.Run([](CacheStore& s) { return s.Cache_Body_Finish(1); });
        EXPECT_FALSE(ended.Stored);
        EXPECT_EQ(ended.Reason, "not stored: its row went away while the body arrived");
        for (const char* url : {"h/a", "h/b"}) {
            EXPECT_EQ(other.Run([&](CacheStore& s) { return ServedHit(s, url, At(2)).body; }), "(none)") << url;
            EXPECT_EQ(ServedHit(*first, url, At(2)).body, "(none)") << url;
        }
        EXPECT_EQ(first->StoredBytes(), 0);
        EXPECT_EQ(first->BytesBeingStored(), 0);
        ASSERT_TRUE(other.Run([](CacheStore& s) { return StoreBody(s, "h/b", "anew").Stored; }));
        EXPECT_EQ(ServedHit(*first, "h/b", At(3)).body, "anew");
        ASSERT_TRUE(first->Clear_Cache());
    }
}

// The least recently used order is one over the stores: a copy another store answered is
// kept over one it did not, and a copy removed to make room while another store answers from
// it stays readable there to its end.
TEST_F(SiblingStoresTest, RoomIsMadeInTheOrderOfEveryStoresUsesAndAServedCopyStaysReadable)
{
    settings.CacheSizeMiB = otherSettings.CacheSizeMiB = 1;
    StoreThread other(*first, otherSettings);
    const std::string a(400 * 1024, 'a'), b(400 * 1024, 'b'), c(400 * 1024, 'c'), d(400 * 1024, 'd');
    ASSERT_TRUE(StoreBody(*first, "h/a", a, 1, At(0)).Stored);
    ASSERT_TRUE(StoreBody(*first, "h/b", b, 1, At(1)).Stored);
    CachedAnswer served = other.Run([](CacheStore& s) {
        CacheRow row;
        EXPECT_TRUE(s.Resource_Exist_Into_Cache(GetRequest("h/a"), row));
        return s.Cache_Answer_Open(row, At(2));
    });
    ASSERT_EQ(served.outcome, CachedAnswer::Outcome::Ready);
    ASSERT_TRUE(StoreBody(*first, "h/c", c, 1, At(3)).Stored);
    CacheRow row;
    EXPECT_TRUE(first->Resource_Exist_Into_Cache(GetRequest("h/a"), row)) << "the other store answered it last";
    EXPECT_FALSE(first->Resource_Exist_Into_Cache(GetRequest("h/b"), row));

    ASSERT_TRUE(StoreBody(*first, "h/d", d, 1, At(4)).Stored);
    EXPECT_FALSE(first->Resource_Exist_Into_Cache(GetRequest("h/a"), row)) << "now the least recently used";
    EXPECT_EQ(test::SentOctets(served.Body), a);
    EXPECT_EQ(other.Run([](CacheStore& s) { return ServedHit(s, "h/a", At(5)).body; }), "(none)");
    EXPECT_EQ(other.Run([](CacheStore& s) { return ServedHit(s, "h/d", At(5)).body; }), d);
}

// The body of resource `url` as writer `marker` stores it: the marker over and over, so that
// a body and a header of different writers never pass for one copy.
std::string MarkedBody(const std::string& marker, std::size_t length)
{
    std::string body;
    while (!marker.empty() && body.size() < length)
        body += marker;
    body.resize(length);
    return body;
}

// The marker a stored header names ("X-Writer: <marker>"), or "".
std::string MarkerOf(const std::string& header)
{
    const std::size_t at = header.find("\r\nX-Writer: ");
    if (at == std::string::npos)
        return {};
    const std::size_t from = at + 12;
    return header.substr(from, header.find("\r\n", from) - from);
}

// Four stores on four threads store and answer many resources at once, often the same ones,
// while the size limit keeps removing copies: no store meets a lock of another, nothing is
// answered but a whole copy, and the index ends with every row complete and its body whole.
// With the write-ahead log, and with the rollback journal that another process's reading at
// start-up leaves in place, under which a commit would wait for every reader.
class FourThreadsTest : public SiblingStoresTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FourThreadsTest, StoringAndServingAtOnceLeaveEveryRowCompleteAndReadable)
{
    if (!GetParam()) {
        first.reset();
        platform::Database reader;
        ASSERT_EQ(reader.TryOpen(app.Path() + "/veskProxyS.mdb"), platform::DbOk);
        ASSERT_EQ(reader.TryExecute("PRAGMA journal_mode = DELETE; BEGIN; SELECT count(*) FROM Cache;"),
                  platform::DbOk);
        first = std::make_unique<CacheStore>(settings, app.Path());
        ASSERT_TRUE(first->Open());
        ASSERT_EQ(reader.TryExecute("COMMIT"), platform::DbOk);
    }
    constexpr int Threads = 4;
    constexpr int Rounds = 60;
    constexpr int Resources = 24;
    settings.CacheSizeMiB = 1;
    std::vector<Settings> threadSettings(Threads, settings);
    std::vector<std::string> problems[Threads];
    int stored[Threads] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            std::unique_ptr<CacheStore> store = first->OpenSibling(threadSettings[static_cast<std::size_t>(t)]);
            if (!store) {
                problems[t].push_back("not opened");
                return;
            }
            for (int n = 0; n < Rounds; ++n) {
                const std::string url = "h/r" + std::to_string((n * 7 + t * 5) % Resources);
                const std::string marker = std::to_string(t) + "." + std::to_string(n) + ";";
                const auto length = static_cast<std::size_t>(1 + (n * 7919 + t * 104729) % 60000);
                const StoreOutcome outcome =
                    StoreBody(*store, url, MarkedBody(marker, length), 1, At(n), "X-Writer: " + marker + "\r\n");
                stored[t] += outcome.Stored ? 1 : 0;
                if (!outcome.Stored &&
                    outcome.Reason != "not stored: a newer answer for it came meanwhile and is stored instead")
                    problems[t].push_back(url + " " + outcome.Reason);
                // Answers of what the others store meanwhile, the last one kept from the one before.
                for (const int k : {1, 2, 2}) {
                    const std::string other = "h/r" + std::to_string((n * 11 + t * 3 + k) % Resources);
                    const test::Hit hit = ServedHit(*store, other, At(n));
                    if (hit.body != "(none)" && hit.body != "(missing)" &&
                        hit.body != MarkedBody(MarkerOf(hit.header), hit.body.size()))
                        problems[t].push_back(other + " answered " + hit.body.substr(0, 20) + " under " +
                                              MarkerOf(hit.header));
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < Threads; ++t) {
        EXPECT_TRUE(problems[t].empty()) << "thread " << t << ": " << problems[t].front();
        EXPECT_GT(stored[t], 0) << "thread " << t;
    }
    platform::Database db;
    ASSERT_EQ(db.TryOpen(first->DatabasePath()), platform::DbOk);
    platform::Statement incomplete(db, "SELECT count(*) FROM Cache WHERE Complete = 0");
    ASSERT_TRUE(incomplete.Step().IsRow());
    EXPECT_EQ(incomplete.ColumnInt64(0), 0);
    const std::vector<CacheRow> rows = first->Cache_Rows();
    ASSERT_FALSE(rows.empty());
    std::int64_t bytes = 0;
    for (const CacheRow& row : rows) {
        const std::string body = test::ReadFile(row.FullPath());
        EXPECT_EQ(static_cast<std::int64_t>(body.size()), row.Content_Length) << row.Resource;
        EXPECT_EQ(body, MarkedBody(MarkerOf(row.Response_Header), body.size())) << row.Resource;
        bytes += row.Content_Length;
    }
    EXPECT_EQ(first->StoredBytes(), bytes);
    EXPECT_LE(bytes, first->CacheSizeLimit());
    EXPECT_EQ(first->BytesBeingStored(), 0);
    platform::Statement journal(db, "PRAGMA journal_mode");
    ASSERT_TRUE(journal.Step().IsRow());
    EXPECT_EQ(journal.ColumnText(0), GetParam() ? "wal" : "delete");
}

INSTANTIATE_TEST_SUITE_P(Journals, FourThreadsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& journal) {
                             return journal.param ? "WriteAheadLog" : "RollbackJournal";
                         });

} // namespace
} // namespace vp
