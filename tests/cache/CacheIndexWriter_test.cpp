// The index writer: completions of stores, renewals and uses written in batches off the request
// path, seen by every lookup before they are written, a row complete only once its body is in
// place, and stores refused while the writer falls behind.
#include "CacheHits.h"
#include "CacheTestSupport.h"
#include "cache/CacheStore.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <thread>

namespace vp {
namespace {

using test::At;
using test::GetRequest;
using test::RefreshedBy304;
using test::StoreBody;
using test::T0;

class CacheIndexWriterTest : public test::OneStoreTest {
protected:
    void SetUp() override
    {
        OneStoreTest::SetUp();
        ASSERT_TRUE(store->StartWriter());
    }
    // Opened again, its writer started (as the engine starts it).
    void Restart()
    {
        Reopen();
        ASSERT_TRUE(store->StartWriter());
        ASSERT_NE(Writer(), nullptr);
    }
    CacheIndexWriter* Writer() { return store->Writer(); }

    std::string Url(int n) { return "h/copy" + std::to_string(n); }
    CacheRow Row(const std::string& url)
    {
        CacheRow row;
        EXPECT_TRUE(store->Resource_Exist_Into_Cache(GetRequest(url), row)) << url;
        return row;
    }
    // A column of the variant's row as the index file holds it (a connection of its own).
    std::string Column(const std::string& url, const std::string& column)
    {
        platform::Database db;
        EXPECT_EQ(db.TryOpen(store->DatabasePath()), platform::DbOk);
        platform::Statement select;
        EXPECT_EQ(select.TryPrepare(db, "SELECT " + column + " FROM Cache WHERE Resource = '" + url + "'"),
                  platform::DbOk);
        return select.Step().IsRow() ? select.ColumnText(0) : "(no row)";
    }
    void Sql(const std::string& sql)
    {
        platform::Database db;
        ASSERT_EQ(db.TryOpen(store->DatabasePath()), platform::DbOk);
        ASSERT_EQ(db.TryExecute(sql), platform::DbOk) << db.ErrorMessage();
    }
    static std::string NotModified(const std::string& lines) { return "HTTP/1.1 304 Not Modified\r\n" + lines; }
    // Every regular file below the cache root, named from the root; a body at its incoming
    // name shows as "<name> (incoming)".
    std::set<std::string> Files() const
    {
        std::set<std::string> files;
        const std::string root = store->CacheRootPath();
        std::error_code ec;
        for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
            if (!it->is_regular_file())
                continue;
            std::string name = it->path().string().substr(root.size());
            if (const std::size_t incoming = name.find("%T"); incoming != std::string::npos)
                name = name.substr(0, incoming) + " (incoming)";
            files.insert(name);
        }
        return files;
    }
    using Files_ = std::set<std::string>;
};

TEST_F(CacheIndexWriterTest, ABurstOfRenewalsIsAHandfulOfTransactions)
{
    constexpr int Copies = 200;
    for (int n = 0; n < Copies; ++n)
        ASSERT_TRUE(StoreBody(*store, Url(n), "body", 1, T0, "ETag: \"v1\"\r\n").Stored);
    std::vector<CacheRow> rows;
    for (int n = 0; n < Copies; ++n)
        rows.push_back(Row(Url(n)));
    Writer()->Flush();
    const std::uint64_t before = Writer()->Transactions();
    // 1,000 renewals, five of each copy.
    for (int round = 1; round <= 5; ++round)
        for (CacheRow& row : rows)
            ASSERT_TRUE(store->Cache_Resource_Refresh(row, NotModified("ETag: \"v1\"\r\n"), At(round * 10 - 1),
                                                      At(round * 10)));
    // Seen before they are written, then written.
    EXPECT_EQ(Row(Url(7)).Date_Stored, At(50));
    Writer()->Flush();
    const std::uint64_t transactions = Writer()->Transactions() - before;
    EXPECT_GE(transactions, 1u);
    EXPECT_LE(transactions, 100u) << "one transaction per batch, not per renewal";
    for (int n : {0, 7, Copies - 1})
        EXPECT_EQ(Column(Url(n), "Date_Stored"), IsoDate(At(50))) << n;
}

TEST_F(CacheIndexWriterTest, WaitingChangesAreWrittenInBatchesOfBoundedSize)
{
    constexpr int Copies = 600;
    for (int n = 0; n < Copies; ++n)
        ASSERT_TRUE(StoreBody(*store, Url(n), "body").Stored);
    std::vector<CacheRow> rows;
    for (int n = 0; n < Copies; ++n)
        rows.push_back(Row(Url(n)));
    Writer()->Flush();
    Writer()->Stall(true);
    const std::uint64_t before = Writer()->Transactions();
    for (int round = 1; round <= 3; ++round)
        for (CacheRow& row : rows)
            ASSERT_TRUE(
                RefreshedBy304(*store, row, "Date: Sun, 05 Mar 2006 14:07:0" + std::to_string(round) + " GMT\r\n"));
    EXPECT_EQ(Writer()->Waiting(), static_cast<std::size_t>(Copies)) << "renewals of one copy wait as one";
    EXPECT_EQ(Writer()->Transactions(), before) << "stalled";
    Writer()->Stall(false);
    Writer()->Flush();
    // 600 changes: three transactions of at most 256 each.
    EXPECT_EQ(Writer()->Transactions() - before, 3u);
    EXPECT_EQ(Writer()->Waiting(), 0u);
    EXPECT_EQ(Column(Url(599), "Date_Stored"), IsoDate(At(3)));
}

// A 304 that brings nothing but a new Date writes the copy's times; one that changes a field
// the cache answers with writes the whole row. A column changed behind the store's back shows
// which.
TEST_F(CacheIndexWriterTest, ARenewalThatChangesOnlyTheDateWritesOnlyTheTimes)
{
    struct Case {
        const char* lines;
        bool wholeRow;
    };
    const Case cases[] = {
        {"ETag: \"v1\"\r\n", false},
        {"Date: Sun, 05 Mar 2006 14:08:00 GMT\r\nETag: \"v1\"\r\n", false},
        {"Cache-Control: max-age=5\r\n", true},
        {"X-Served-By: another\r\n", true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        const std::string url = Url(++n);
        ASSERT_TRUE(StoreBody(*store, url, "body", 1, T0, "ETag: \"v1\"\r\n").Stored);
        CacheRow row = Row(url);
        Sql("UPDATE Cache SET Server = 'changed behind' WHERE Resource = '" + url + "'");
        ASSERT_TRUE(store->Cache_Resource_Refresh(row, NotModified(c.lines), At(99), At(100)));
        Writer()->Flush();
        EXPECT_EQ(Column(url, "Date_Stored"), IsoDate(At(100)));
        EXPECT_EQ(Column(url, "Server") == "changed behind", !c.wholeRow);
    }
}

TEST_F(CacheIndexWriterTest, UnderAStalledWriterStoresAreRefusedAndNothingIsHalfStored)
{
    for (int n = 0; n < 4; ++n)
        ASSERT_TRUE(StoreBody(*store, Url(n), "body").Stored);
    Writer()->Flush();
    Writer()->SetWaitingLimit(2);
    Writer()->Stall(true);
    for (int n = 0; n < 4; ++n)
        store->Cache_Resource_Used(Row(Url(n)), At(n));
    ASSERT_GT(Writer()->Waiting(), 2u);

    const StoreOutcome refused = StoreBody(*store, "h/new", "new body");
    EXPECT_FALSE(refused.Stored);
    EXPECT_EQ(refused.Reason, "not stored: cache busy");
    EXPECT_EQ(store->OpenCacheFileCount(), 0);
    EXPECT_FALSE(std::filesystem::exists(store->CacheRootPath() + "h/new"));
    EXPECT_EQ(Column("h/new", "Complete"), "(no row)");
    // What was stored before is answered meanwhile.
    EXPECT_EQ(test::ServedHit(*store, Url(1), At(10)).body, "body");

    Writer()->Stall(false);
    Writer()->Flush();
    EXPECT_EQ(Writer()->Waiting(), 0u);
    EXPECT_TRUE(StoreBody(*store, "h/new", "new body").Stored);
    EXPECT_EQ(test::ServedHit(*store, "h/new", At(10)).body, "new body");
}

TEST_F(CacheIndexWriterTest, ALookupOfAResourceNeverStoredReadsNoRow)
{
    ASSERT_TRUE(StoreBody(*store, "h/stored", "body").Stored);
    CacheRow row;
    const std::uint64_t before = store->IndexLookups();
    for (const char* url : {"h/never", "h/stored/", "h/store", "other/stored"})
        EXPECT_FALSE(store->Resource_Exist_Into_Cache(GetRequest(url), row)) << url;
    EXPECT_EQ(store->IndexLookups(), before);
    EXPECT_TRUE(store->Resource_Exist_Into_Cache(GetRequest("h/stored"), row));
    EXPECT_EQ(store->IndexLookups(), before + 1) << "a stored resource is read from the index";

    // Known again after a restart; and a copy that went is still looked up (it may be stored
    // again by then), never answered.
    ASSERT_TRUE(store->Cache_Resource_Delete(row));
    Restart();
    ASSERT_TRUE(StoreBody(*store, "h/kept", "kept").Stored);
    Restart();
    EXPECT_FALSE(store->Resource_Exist_Into_Cache(GetRequest("h/stored"), row));
    EXPECT_TRUE(store->Resource_Exist_Into_Cache(GetRequest("h/kept"), row));
}

// A stored copy is answered at once, by this store and its siblings, from the file it was
// written to; the index file holds it complete only once the writer moved the body into place.
TEST_F(CacheIndexWriterTest, AStoredCopyIsAnsweredAtOnceAndCompleteInTheIndexOnlyOnceItsBodyIsInPlace)
{
    settings.CacheMemoryMiB = 0; // every answer from the body file
    Restart();
    Settings siblingSettings = settings;
    const std::unique_ptr<CacheStore> sibling = store->OpenSibling(siblingSettings);
    ASSERT_NE(sibling, nullptr);
    Writer()->Stall(true);
    const StoreOutcome stored = StoreBody(*store, "h/a", "the body");
    ASSERT_TRUE(stored.Stored) << stored.Reason;
    EXPECT_EQ(Column("h/a", "Complete"), "0");
    EXPECT_EQ(Files(), Files_({"h/a (incoming)"}));
    EXPECT_EQ(test::ServedHit(*store, "h/a", At(1)).body, "the body");
    EXPECT_EQ(test::ServedHit(*sibling, "h/a", At(1)).body, "the body");

    Writer()->Stall(false);
    Writer()->Flush();
    EXPECT_EQ(Column("h/a", "Complete"), "1");
    EXPECT_EQ(Files(), Files_({"h/a"}));
    EXPECT_EQ(test::ServedHit(*sibling, "h/a", At(2)).body, "the body");
    EXPECT_EQ(store->StoredBytes(), 8);
    EXPECT_EQ(store->BytesBeingStored(), 0);
}

// A completion still waiting when its copy is replaced, removed or cleared away is void: what
// the store answers and what the index and the folder hold are as if it had been written first.
TEST_F(CacheIndexWriterTest, ACompletionWaitingWhenItsCopyIsReplacedRemovedOrClearedIsVoid)
{
    struct Case {
        const char* name;
        std::function<void(CacheStore&)> change;
        const char* served; // after the change, before and after the writer wrote
        std::set<std::string> files;
        const char* otherServed;
    };
    const Case cases[] = {
        {"replaced by a newer answer",
         [](CacheStore& s) { ASSERT_TRUE(StoreBody(s, "h/a", "the newer body").Stored); },
         "the newer body",
         {"h/a", "h/other"},
         "other"},
        {"removed",
         [](CacheStore& s) {
             CacheRow row;
             ASSERT_TRUE(s.Resource_Exist_Into_Cache(GetRequest("h/a"), row));
             ASSERT_TRUE(s.Cache_Resource_Delete(row));
         },
         "(none)",
         {"h/other"},
         "other"},
        {"invalidated", [](CacheStore& s) { EXPECT_EQ(s.Cache_Invalidate("h/a"), 1); }, "(none)", {"h/other"}, "other"},
        // The index emptied; the files that were stored are the clean script's (none here).
        {"cleared", [](CacheStore& s) { ASSERT_TRUE(s.Clear_Cache()); }, "(none)", {"h/other"}, "(none)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        ASSERT_TRUE(store->Clear_Cache());
        std::filesystem::remove_all(store->CacheRootPath());
        ASSERT_TRUE(StoreBody(*store, "h/other", "other").Stored);
        Writer()->Flush();
        Writer()->Stall(true);
        ASSERT_TRUE(StoreBody(*store, "h/a", "the first body").Stored);
        c.change(*store);
        EXPECT_EQ(test::ServedHit(*store, "h/a", At(1)).body, c.served);
        Writer()->Stall(false);
        Writer()->Flush();
        EXPECT_EQ(test::ServedHit(*store, "h/a", At(2)).body, c.served);
        EXPECT_EQ(Column("h/a", "Complete"), c.files.count("h/a") ? "1" : "(no row)");
        EXPECT_EQ(test::ServedHit(*store, "h/other", At(2)).body, c.otherServed);
        EXPECT_EQ(Files(), c.files);
        EXPECT_EQ(store->BytesBeingStored(), 0);
    }
}

// The process ends (as by SIGKILL) while a completion waits: before its body was moved into
// place, or after that but before its row was written. The next start answers the copy from
// neither and leaves no file of it; the copy stored before it was replaced already at the
// header of the new answer, as it always was.
TEST_F(CacheIndexWriterTest, AProcessEndingWhileACompletionWaitsLeavesNoCopyAndNoFileOfIt)
{
    for (const bool moved : {false, true}) {
        SCOPED_TRACE(moved ? "moved into place, row not written" : "not moved yet");
        Restart();
        ASSERT_TRUE(StoreBody(*store, "h/kept", "kept").Stored);
        ASSERT_TRUE(StoreBody(*store, "h/a", "old").Stored);
        Writer()->Flush();
        platform::Database other; // another process holding the index locked
        ASSERT_EQ(other.TryOpen(store->DatabasePath()), platform::DbOk);
        if (!moved)
            Writer()->Stall(true);
        ASSERT_TRUE(StoreBody(*store, "h/a", "new!").Stored);
        if (moved) {
            ASSERT_EQ(other.TryExecute("BEGIN EXCLUSIVE"), platform::DbOk);
            // The writer moves the body into place, then finds the index locked and waits.
            for (int i = 0; i < 200 && Files().count("h/a (incoming)") != 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            Writer()->Stall(true);
            // A batch under way when it stalled meets the lock too.
            std::this_thread::sleep_for(std::chrono::milliseconds(5 * BatchMilliseconds));
            ASSERT_EQ(other.TryExecute("ROLLBACK"), platform::DbOk);
        }
        EXPECT_EQ(Files(), Files_({"h/kept", moved ? "h/a" : "h/a (incoming)"}));
        EXPECT_EQ(Column("h/a", "Complete"), "0");

        // The next process on the same folder, while this one's writer never wrote again.
        Settings nextSettings = settings;
        const std::unique_ptr<CacheStore> next = test::OpenedStore(nextSettings, app.Path());
        EXPECT_EQ(test::ServedHit(*next, "h/a", At(1)).body, "(none)");
        EXPECT_EQ(test::ServedHit(*next, "h/kept", At(1)).body, "kept");
        EXPECT_EQ(Files(), Files_({"h/kept"}));
        EXPECT_EQ(Column("h/a", "Complete"), "(no row)");
    }
}

// With another process holding the index locked when a body ends, the store neither waits nor
// refuses: the copy is answered at once and written once the lock is gone.
TEST_F(CacheIndexWriterTest, WithTheIndexLockedWhenABodyEndsTheCopyIsAnsweredAndWrittenOnceTheLockGoes)
{
    platform::Database other;
    ASSERT_EQ(other.TryOpen(store->DatabasePath()), platform::DbOk);
    ASSERT_TRUE(
        store->Cache_Resource_Append(1, GetRequest("h/c"), test::OkResponse(4), test::OkHeader(4), At(80)).Stored);
    ASSERT_TRUE(store->Cache_Body_Write(1, "cccc", At(80)));
    ASSERT_EQ(other.TryExecute("BEGIN EXCLUSIVE"), platform::DbOk);
    const auto start = std::chrono::steady_clock::now();
    const StoreOutcome outcome = store->Cache_Body_Finish(1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    EXPECT_TRUE(outcome.Stored) << outcome.Reason;
    EXPECT_EQ(test::ServedHit(*store, "h/c", At(81)).body, "cccc");
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * BatchMilliseconds));
    EXPECT_EQ(Column("h/c", "Complete"), "0") << "the writer waits for the lock";
    EXPECT_EQ(test::ServedHit(*store, "h/c", At(82)).body, "cccc");
    ASSERT_EQ(other.TryExecute("ROLLBACK"), platform::DbOk);
    Writer()->Flush();
    EXPECT_EQ(Column("h/c", "Complete"), "1");
    EXPECT_EQ(Files(), Files_({"h/c"}));
}

} // namespace
} // namespace vp
