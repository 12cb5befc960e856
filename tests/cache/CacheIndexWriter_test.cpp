// The index writer: renewals and uses written in batches off the request path, seen by every
// lookup before they are written, and stores refused while it falls behind.
#include "CacheHits.h"
#include "CacheTestSupport.h"
#include "cache/CacheStore.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>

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
    Reopen();
    ASSERT_TRUE(StoreBody(*store, "h/kept", "kept").Stored);
    Reopen();
    EXPECT_FALSE(store->Resource_Exist_Into_Cache(GetRequest("h/stored"), row));
    EXPECT_TRUE(store->Resource_Exist_Into_Cache(GetRequest("h/kept"), row));
}

} // namespace
} // namespace vp
