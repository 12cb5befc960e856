/*
 * Drives a cache store through its life: opening on an index file, storing, looking up, answering,
 * refreshing, evicting, invalidating and clearing. A store request runs on a numbered slot:
 * Cache_Resource_Append takes the header and opens a body file, Cache_Body_Write adds octets, and
 * Cache_Body_Finish makes the copy servable or Cache_Body_Abandon drops it. A lookup then fills a
 * CacheRow, which Cache_Answer_Open turns into a header and a body. No test here starts the index
 * writer, so a finished body is expected in the index when Cache_Body_Finish returns. The fixture
 * shares its settings and free-space figure with the open store, and second database connections
 * check or disturb the index from outside. The last tests run the cleaning script through a shell.
 */
#include "CacheHits.h"
#include "CacheTestSupport.h"
#include "cache/CacheStore.h"
#include "cache/Freshness.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vp {
namespace {

using test::At;
using test::GetRequest;
using test::Hit;
using test::OkHeader;
using test::OkResponse;
using test::RequestFor;
using test::ServedHit;
using test::T0;
using test::TempFolder;
namespace fs = std::filesystem;

// Gives a test an open store on a temporary folder of its own. The members are declared in the
// order they are needed: the store uses the folder, the settings and, through its hooks, this
// object, so it stands last and is destroyed first among them.
class CacheStoreTest : public ::testing::Test {
protected:
    TempFolder app;
    Settings settings;
    // 8 GiB, far above the 512 MiB below which nothing is stored. The hook reads this member when
    // it is called, so a test can change the free space of a store that is already open.
    std::uint64_t freeSpace = 8ull << 30;
    // The script path and cache root of each requested start, recorded in place of running
    // anything. Because nothing runs, Clear_Cache leaves finished body files on disk in this
    // fixture.
    std::vector<std::pair<std::string, std::string>> scriptStarts;
    std::unique_ptr<CacheStore> store;

    // The database has to exist first: the store refuses to open without one and does not make it.
    void SetUp() override
    {
        test::MakeCacheDatabase(app.Path());
        Reopen();
    }

    // Simulates a restart of the process on the same folder with the same settings object. Log and
    // status sinks belong to the store that is dropped here, so a test that needs them must set
    // them again afterwards.
    void Reopen()
    {
        // Ends the old store before the new one is constructed. The assignment below would build
        // the new store first and destroy the old one after, leaving both on one index file for a
        // while, and shutting down is also what drops unfinished bodies.
        store.reset();
        CacheStoreHooks hooks;
        hooks.FreeSpace = [this](const std::string&) { return std::optional<std::uint64_t>(freeSpace); };
        hooks.StartCleanScript = [this](const std::string& script, const std::string& root) {
            scriptStarts.emplace_back(script, root);
            return true;
        };
        store = std::make_unique<CacheStore>(settings, app.Path(), hooks);
        // A fatal assertion leaves this helper only, not the test that called it. When the call
        // comes from SetUp, GoogleTest skips the test body.
        ASSERT_TRUE(store->Open()) << store->StatusText();
    }

    std::string Root() const { return store->CacheRootPath(); }

    // Stores `body` for `url` on `slot` as the response path would: header, body, end.
    StoreOutcome Store(const std::string& url, const std::string& body, int slot = 1, DateTime now = T0,
                       const std::function<void(ResponseHeaderRecord&)>& change = {})
    {
        // The length comes from the body, so the record, the header text and the octets agree
        // unless `change` alters the record. It does not reach the header text, which is built
        // separately below.
        ResponseHeaderRecord response = OkResponse(static_cast<std::int32_t>(body.size()));
        if (change)
            change(response);
        StoreOutcome outcome = store->Cache_Resource_Append(slot, GetRequest(url), response,
                                                            OkHeader(static_cast<std::int32_t>(body.size())), now);
        // A refusal leaves nothing to write or finish, so the caller gets the outcome of the
        // header step with its reason. Otherwise the caller gets the outcome of the finish, and
        // its LocalPath must not be taken for the one the header step gave.
        if (!outcome.Stored)
            return outcome;
        EXPECT_TRUE(store->Cache_Body_Write(slot, body, now));
        return store->Cache_Body_Finish(slot);
    }

    // Looks up as a plain GET would. On a miss *row is overwritten as well, so a test that still
    // needs an older row has to keep a copy of it.
    bool Found(const std::string& url, CacheRow* row = nullptr)
    {
        CacheRow found;
        const bool exists = store->Resource_Exist_Into_Cache(GetRequest(url), found);
        if (row)
            *row = found;
        return exists;
    }

    // Counts through a connection of its own and without a condition on Complete, so rows of
    // bodies still arriving count too, although Found does not report them.
    std::int64_t RowCount()
    {
        platform::Database db;
        EXPECT_EQ(db.TryOpen(store->DatabasePath()), platform::DbOk);
        platform::Statement count;
        EXPECT_EQ(count.TryPrepare(db, "SELECT count(*) FROM Cache"), platform::DbOk);
        EXPECT_TRUE(count.Step().IsRow());
        return count.ColumnInt64(0);
    }

    // Runs SQL on the database behind the store's back (a second connection).
    void Sql(const std::string& sql)
    {
        platform::Database db;
        ASSERT_EQ(db.TryOpen(store->DatabasePath()), platform::DbOk);
        ASSERT_EQ(db.TryExecute(sql), platform::DbOk) << db.ErrorMessage();
    }
};

// A store that failed to open must still take calls: the lookup is a miss and the append is
// refused, and neither needs the caller to check IsOpen first. The failed open also switches both
// settings off, which is how the rest of the program learns of it.
TEST(CacheStoreOpen, WithoutADatabaseFileThereIsNoCache)
{
    TempFolder app;
    Settings settings;
    CacheStore store(settings, app.Path());
    EXPECT_FALSE(store.Open());
    EXPECT_FALSE(store.IsOpen());
    EXPECT_FALSE(settings.CacheEnabled);
    EXPECT_FALSE(settings.HeadEnabled);
    EXPECT_EQ(store.CacheRootPath(), "");
    // An ordinary SQLite open creates a missing file, so the absence of the file has to be checked
    // after the attempt.
    EXPECT_FALSE(fs::exists(app.Path() + "/veskProxyS.mdb")) << "the database must never be created";
    CacheRow row;
    EXPECT_FALSE(store.Resource_Exist_Into_Cache(GetRequest("h/a"), row));
    EXPECT_FALSE(store.Cache_Resource_Append(1, GetRequest("h/a"), OkResponse(1), OkHeader(1), T0).Stored);
}

// An index from which a needed column is missing is turned down at open, not at the first
// statement that uses it. The columns for request time, use and variants are treated differently:
// tests below expect those to be added.
TEST(CacheStoreOpen, ADatabaseWithoutTheCompleteColumnIsNotUsed)
{
    TempFolder app;
    std::string schema = test::ReadFile(test::SourcePath("cache/schema.sql"));
    // The leading spaces tie the search to the line that defines the column. The erase then takes
    // that line with its newline, so what is left is still a valid table definition.
    const std::size_t complete = schema.find("    Complete ");
    ASSERT_NE(complete, std::string::npos);
    schema.erase(complete, schema.find('\n', complete) + 1 - complete);
    test::MakeCacheDatabase(app.Path(), schema);
    Settings settings;
    CacheStore store(settings, app.Path());
    EXPECT_FALSE(store.Open());
    EXPECT_FALSE(settings.CacheEnabled);
    EXPECT_NE(store.StatusText().find("table Cache"), std::string::npos) << store.StatusText();
}

TEST_F(CacheStoreTest, OpenSwitchesTheCacheOn)
{
    EXPECT_TRUE(settings.CacheEnabled);
    EXPECT_TRUE(settings.HeadEnabled);
    // The root is absolute and normalised and ends in a slash. That slash is part of
    // CacheRootPathLength, so cutting that many characters off a body path leaves the name below
    // the root.
    EXPECT_EQ(Root(), fs::absolute(app.Path()).lexically_normal().string() + "/Cache/");
    EXPECT_EQ(store->CacheRootPathLength(), Root().size());
}

// Follows one response through all its forms: the header record, the status texts, the row as the
// database holds it, the row as a lookup returns it, and the answer sent to a client.
TEST_F(CacheStoreTest, StoresARowAndServesItsBody)
{
    std::vector<std::string> shown;
    store->SetStatusSink([&](const std::string& text) { shown.push_back(text); });

    ResponseHeaderRecord response = OkResponse(11);
    response.Date_Exist = true;
    response.Date = MakeDateTime(2006, 3, 5, 14, 0, 0);
    response.Expires_Exist = true;
    response.Expires = MakeDateTime(2006, 3, 6);
    response.Last_Modified_Exist = true;
    response.Last_Modified = MakeDateTime(2006, 1, 2, 3, 4, 5);
    // The apostrophe would end a text literal if the value were pasted into an SQL statement, so
    // this also proves that values reach the database intact.
    response.ETag = "\"it's\"";
    response.Server = "Apache";
    response.CC_Max_Age = 600;
    response.Content_Type = "text/css";
    const std::string header = OkHeader(11, "ETag: \"it's\"\r\nX-Custom: 1\r\n");

    const StoreOutcome stored =
        store->Cache_Resource_Append(3, GetRequest("host.example/dir/a.css"), response, header, T0);
    ASSERT_TRUE(stored.Stored) << stored.Reason;
    EXPECT_EQ(stored.LocalPath, Root() + "host.example/dir/a.css");
    EXPECT_EQ(shown, (std::vector<std::string>{"Cache_Resource_Append ... host.example/dir/a.css",
                                               "Cache_Resource_Append ... 17/5"}));
    // A slot has a non-zero file number exactly while its body file is open. It is checked here
    // after the header and again after the finish, when it is back to 0.
    EXPECT_NE(store->CacheFileNumber(3), 0);
    EXPECT_FALSE(Found("host.example/dir/a.css")) << "servable only once the body is complete";

    // The two writes carry 6 and 5 octets, which make up the 11 that the header announced. A
    // shorter total would make the finish fail.
    EXPECT_TRUE(store->Cache_Body_Write(3, "hello ", At(1)));
    EXPECT_TRUE(store->Cache_Body_Write(3, "world", At(2)));
    ASSERT_TRUE(store->Cache_Body_Finish(3).Stored);
    EXPECT_EQ(store->CacheFileNumber(3), 0);
    EXPECT_EQ(store->OpenCacheFileCount(), 0);

    // The stored values, as the database holds them.
    platform::Database db;
    // Reads the raw columns over a second connection, so that a mistake the store made alike in
    // writing and in reading back could not hide.
    ASSERT_EQ(db.TryOpen(store->DatabasePath()), platform::DbOk);
    platform::Statement raw;
    ASSERT_EQ(raw.TryPrepare(db, "SELECT * FROM Cache"), platform::DbOk);
    ASSERT_TRUE(raw.Step().IsRow());
    // Columns are found by name, so the checks do not depend on their order in the table.
    auto text = [&](const char* column) { return raw.ColumnText(raw.ColumnIndex(column)); };
    auto number = [&](const char* column) { return raw.ColumnInt64(raw.ColumnIndex(column)); };
    EXPECT_EQ(text("Resource"), "host.example/dir/a.css");
    // The folder keeps its trailing slash, so RW_Path followed directly by RW_Name is the path of
    // the body file.
    EXPECT_EQ(text("RW_Path"), Root() + "host.example/dir/");
    EXPECT_EQ(text("RO_Name"), "a.css");
    EXPECT_EQ(text("RW_Name"), "a.css");
    // One level for each part of the key: host.example, dir and a.css make 3, while a key such as
    // h/crashed is entered with 2 further down.
    EXPECT_EQ(number("Dir_Level"), 3);
    EXPECT_EQ(text("Date_Stored"), "2006-03-05T14:07:09Z");
    EXPECT_EQ(text("HTTP_Header"), "200 OK HTTP/1.1");
    EXPECT_EQ(text("Expires"), "2006-03-06T00:00:00Z");
    EXPECT_EQ(number("Expires_Exist"), 1);
    EXPECT_EQ(text("Last_Modifided"), "2006-01-02T03:04:05Z");
    EXPECT_EQ(number("Last_Modifided_Exist"), 1);
    EXPECT_EQ(text("ETag"), "\"it's\"");
    EXPECT_EQ(text("Pragma"), "");
    EXPECT_EQ(text("Content_Type"), "text/css");
    EXPECT_EQ(number("Content_Length"), 11);
    // Date_Created is the response's own Date, 14:00:00, and Date_Stored above is the time passed
    // to the append, 14:07:09. The two must not be swapped, since freshness and age are reckoned
    // from them.
    EXPECT_EQ(text("Date_Created"), "2006-03-05T14:00:00Z");
    EXPECT_EQ(number("Date_Exist"), 1);
    EXPECT_EQ(text("Server"), "Apache");
    EXPECT_EQ(number("SC_Cookies_No"), 0);
    // With no cookie counted, the cookie columns keep their placeholder, which is the column's own
    // name. Code that reads them has to go by SC_Cookies_No and not by whether the text is empty.
    EXPECT_EQ(text("Set_Cookie1"), "Set_Cookie1");
    EXPECT_EQ(text("Set_Cookie10"), "Set_Cookie10");
    EXPECT_EQ(number("CC_No_Cache"), 0);
    EXPECT_EQ(number("CC_Max_Age"), 600);
    // -1 stands for a directive the response did not carry, which keeps it apart from a real value
    // of 0.
    EXPECT_EQ(number("CC_Min_Fresh"), -1);
    EXPECT_EQ(text("Allow"), "");
    EXPECT_EQ(number("Complete"), 1);
    EXPECT_EQ(text("Response_Header"), header);
    EXPECT_FALSE(raw.Step().IsRow());

    CacheRow row;
    ASSERT_TRUE(Found("host.example/dir/a.css", &row));
    EXPECT_EQ(row.ETag, "\"it's\"");
    EXPECT_EQ(row.Date_Stored, T0);
    CachedAnswer answer = store->Cache_Answer_Open(row, At(40));
    ASSERT_EQ(answer.outcome, CachedAnswer::Outcome::Ready) << answer.Reason;
    // The answer is the created header plus the blank line that ends a header block, so
    // Cache_Header_Create itself must not add that line.
    EXPECT_EQ(answer.Header, Cache_Header_Create(row, 11, At(40)) + "\r\n");
    // The stored fields come first, unknown ones such as X-Custom included, followed by the length
    // and the age. Stored at T0 and answered 40 seconds later, the copy has Age 40.
    EXPECT_NE(answer.Header.find("\r\nETag: \"it's\"\r\nX-Custom: 1\r\nContent-Length: 11\r\nAge: 40\r\n"),
              std::string::npos)
        << answer.Header;
    EXPECT_EQ(test::SentOctets(answer.Body), "hello world");
}

// A row is filled in two steps: Cache_Row_Insertion sets placeholders, then Cache_Row_Update lays
// the response's values over them. What the response does not provide keeps its placeholder, which
// is why both steps are checked on one row.
TEST(CacheRowValues, SetCookiesAboveTheCountKeepTheirPlaceholders)
{
    const CacheNames names = Cache_Names_Derive("h/a", "/r/Cache/").value();
    CacheRow row = Cache_Row_Insertion("h/a", names, T0);
    EXPECT_EQ(row.HTTP_Header, "HTTP_Header");
    EXPECT_EQ(row.Expires, MakeDateTime(2004, 2, 3));
    EXPECT_EQ(row.Last_Modifided, MakeDateTime(2004, 4, 5));
    EXPECT_EQ(row.Date_Created, MakeDateTime(2003, 6, 7));
    EXPECT_EQ(row.Content_Length, -1);
    EXPECT_EQ(row.SC_Cookies_No, -1);
    EXPECT_EQ(row.Proxy_Connection, "Proxy_Connection");

    ResponseHeaderRecord response = OkResponse(5);
    // Cookies are numbered from 1, in the record as in the row, so a count of 2 covers the entries
    // 1 and 2. Entry 3 and those above it are left as they were.
    response.Set_Cookie_Count = 2;
    response.Set_Cookies[1].Expires_Exist = true;
    response.Set_Cookies[1].Expires = MakeDateTime(2006, 3, 5, 14, 7, 9);
    response.Set_Cookies[2].Lang = ""; // the first attribute was a path: nothing recorded
    Cache_Row_Update(row, response);
    EXPECT_EQ(row.SC_Cookies_No, 2);
    // Each recorded attribute brings its own leading comma and space, so a text with one attribute
    // starts with them too. The date is written in capitals.
    EXPECT_EQ(row.Set_Cookie[1], ", Expires=SUN, 05 MAR 2006 14:07:09 GMT");
    EXPECT_EQ(row.Set_Cookie[2], "");
    EXPECT_EQ(row.Set_Cookie[3], "Set_Cookie3");
    EXPECT_EQ(row.Set_Cookie[10], "Set_Cookie10");
    EXPECT_EQ(row.Content_Length, 5);
    EXPECT_EQ(row.HTTP_Header, "200 OK HTTP/1.1");

    // The second update runs over a row that already holds values. The new text replaces the old
    // one and is not added to it, so Expires appears once, after Lang.
    response.Set_Cookie_Count = 1;
    response.Set_Cookies[1].Lang = "de";
    Cache_Row_Update(row, response);
    EXPECT_EQ(row.Set_Cookie[1], ", Lang=de, Expires=SUN, 05 MAR 2006 14:07:09 GMT");
}

// One response to judge. `set` changes a good request, header record and header text. The record
// and the text are separate arguments, because some rules must hold when only the text shows the
// forbidden field.
struct RuleCase {
    const char* name;
    std::function<void(RequestHeaderRecord&, ResponseHeaderRecord&, std::string&)> set;
    // Compared as a part of the outcome's reason, so a case may give just the telling words.
    const char* reason; // empty: stored
};

// Runs each case from the same storable start, a GET answered by a 200 with four octets, so that a
// refusal can come only from what the case changed.
TEST_F(CacheStoreTest, StoringRules)
{
    using Q = RequestHeaderRecord;
    using R = ResponseHeaderRecord;
    // The reasons are part of the contract, because the same response could be refused by another
    // rule. The size case is one octet over the limit: 268435457 against 268435456, which is 2^28.
    const RuleCase cases[] = {
        {"a plain 200 to a GET", [](Q&, R&, std::string&) {}, ""},
        {"Vary: Accept-Encoding",
         [](Q&, R& r, std::string& h) {
             r.Vary = "Accept-Encoding";
             h += "Vary: accept-encoding\r\n";
         },
         ""},
        {"Content-Encoding identity", [](Q&, R& r, std::string&) { r.Content_Encoding = "identity"; }, ""},
        {"a query that is not right behind the last slash", [](Q& q, R&, std::string&) { q.Url = "h/a.php?x=1"; }, ""},
        {"HEAD", [](Q& q, R&, std::string&) { q.Method = "HEAD"; }, "not stored: response to a HEAD request"},
        {"POST", [](Q& q, R&, std::string&) { q.Method = "POST"; }, "not stored: response to a POST request"},
        {"302 without freshness",
         [](Q&, R& r, std::string& h) {
             r.Status_Code = "302";
             // Takes away the freshness that OkResponse gives. The ETag added below matters as
             // well: without a validator the response could be refused because it can never be
             // reused, and the rule about the status would go untested.
             r.CC_Max_Age = -1;
             h += "ETag: \"e\"\r\n";
             r.ETag = "\"e\"";
         },
         "not stored: status 302 without max-age, s-maxage or Expires"},
        {"nothing to reuse it by", [](Q&, R& r, std::string&) { r.CC_Max_Age = -1; }, "it could never be reused"},
        {"304", [](Q&, R& r, std::string&) { r.Status_Code = "304"; }, "not stored: status 304"},
        {"credentials", [](Q& q, R&, std::string&) { q.Authorization_Exist = true; },
         "not stored: response to a request with credentials"},
        {"request no-store", [](Q& q, R&, std::string&) { q.CC_No_Store = true; },
         "not stored: the request says Cache-Control no-store"},
        {"response no-store", [](Q&, R& r, std::string&) { r.CC_No_Store = true; },
         "not stored: Cache-Control no-store"},
        {"private", [](Q&, R& r, std::string&) { r.CC_Private = true; }, "not stored: Cache-Control private"},
        {"private in the header only", [](Q&, R&, std::string& h) { h += "Cache-Control: Private, max-age=60\r\n"; },
         "not stored: Cache-Control private"},
        {"Set-Cookie", [](Q&, R& r, std::string&) { r.Set_Cookie_Count = 1; }, "not stored: it sets a cookie"},
        {"Set-Cookie in the header only", [](Q&, R&, std::string& h) { h += "set-cookie: a=1\r\n"; },
         "not stored: it sets a cookie"},
        {"Vary: Cookie", [](Q&, R& r, std::string&) { r.Vary = "Accept-Encoding, Cookie"; }, ""},
        {"Vary: *", [](Q&, R& r, std::string&) { r.Vary = "*"; }, "not stored: Vary: *"},
        {"Vary: * in a second line",
         [](Q&, R& r, std::string& h) {
             // The record shows a harmless value and the star stands in the second Vary line of
             // the text, so the store has to read all Vary lines of the header and not rely on the
             // record.
             r.Vary = "Accept-Encoding";
             h += "Vary: Accept-Encoding\r\nVary: Origin, *\r\n";
         },
         "not stored: Vary: *"},
        {"gzip", [](Q&, R& r, std::string&) { r.Content_Encoding = "gzip"; }, "not stored: Content-Encoding gzip"},
        {"identity then br", [](Q&, R& r, std::string&) { r.Content_Encoding = "identity, br"; },
         "not stored: Content-Encoding br"},
        {"chunked", [](Q&, R&, std::string& h) { h += "Transfer-Encoding: chunked\r\n"; }, ""},
        {"gzip under chunked", [](Q&, R&, std::string& h) { h += "Transfer-Encoding: gzip, chunked\r\n"; },
         "not stored: Transfer-Encoding gzip"},
        {"a coding in a second line, any letter case",
         [](Q&, R&, std::string& h) { h += "transfer-encoding: chunked\r\nTransfer-Encoding: GZip\r\n"; },
         "not stored: Transfer-Encoding gzip"},
        {"bare query", [](Q& q, R&, std::string&) { q.Url = "h/q/?x=1"; }, "never answered from the cache"},
        {"over MaxObjectSize", [](Q&, R& r, std::string&) { r.Content_Length = 268435457; },
         "not stored: 268435457 octets exceed MaxObjectSize 268435456"},
        {"empty body (a 204 has nothing else)",
         [](Q&, R& r, std::string& h) {
             // Both forms are set to zero. The text is replaced and not appended to, since it
             // already carries a Content-Length of 4.
             r.Content_Length = 0;
             h = OkHeader(0);
         },
         ""},
        {"outside the root", [](Q& q, R&, std::string&) { q.Url = "h/../x"; }, "outside the cache folder"},
        {"too long", [](Q& q, R&, std::string&) { q.Url = "h/" + std::string(250, 'a'); }, "too long"},
    };
    int slot = 1;
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A key and a slot for each case, so that no case meets the row or the open body of the
        // one before. Cases about the key itself overwrite the Url.
        RequestHeaderRecord request = GetRequest("h/rule" + std::to_string(slot));
        ResponseHeaderRecord response = OkResponse(4);
        std::string header = OkHeader(4);
        c.set(request, response, header);
        const StoreOutcome outcome = store->Cache_Resource_Append(slot, request, response, header, T0);
        if (std::string(c.reason).empty()) {
            EXPECT_TRUE(outcome.Stored) << outcome.Reason;
            EXPECT_TRUE(outcome.Reason.empty());
            // Ends the accepted body without finishing it, which has to remove its row again. Only
            // then can the count of 0 at the end hold for the accepted and the refused cases
            // alike.
            store->Cache_Body_Abandon(slot);
        } else {
            EXPECT_FALSE(outcome.Stored);
            EXPECT_NE(outcome.Reason.find(c.reason), std::string::npos) << outcome.Reason;
            // A refusal must come before a body file is left open on the slot, or file numbers
            // would leak with each response that cannot be stored.
            EXPECT_EQ(store->CacheFileNumber(slot), 0);
        }
        ++slot;
    }
    EXPECT_EQ(RowCount(), 0);
}

// Zero octets is a valid length and not a sign of a failed download. The helper still makes one
// write of an empty string, then the finish compares 0 with the announced 0 and completes the row.
TEST_F(CacheStoreTest, AnEmptyBodyIsACopyToo)
{
    const StoreOutcome outcome = Store("h/empty", "");
    ASSERT_TRUE(outcome.Stored) << outcome.Reason;
    CacheRow row;
    ASSERT_TRUE(Found("h/empty", &row));
    CachedAnswer answer = store->Cache_Answer_Open(row, T0);
    ASSERT_EQ(answer.outcome, CachedAnswer::Outcome::Ready) << answer.Reason;
    EXPECT_NE(answer.Header.find("\r\nContent-Length: 0\r\n"), std::string::npos) << answer.Header;
    EXPECT_TRUE(answer.Body.AtEnd());
}

TEST_F(CacheStoreTest, AnOlderFileGetsTheRequestTimeColumnAndKeepsItsRows)
{
    ASSERT_TRUE(Store("h/old", "body", 1, At(10)).Stored);
    // The store lets go of the file before the table is altered from outside. The object itself
    // lives on until Reopen replaces it.
    store->Close();
    Sql("ALTER TABLE Cache DROP COLUMN Request_Time");
    Reopen();
    CacheRow row;
    ASSERT_TRUE(Found("h/old", &row));
    // The added column has no value for rows that were there before. The row shows that honestly,
    // and Stored_Response_Of falls back to Date_Stored, here At(10), so that the age can still be
    // computed.
    EXPECT_EQ(row.Request_Time, UnsetDate); // not known: the age counts from Date_Stored
    EXPECT_EQ(Stored_Response_Of(row).Request_Time, At(10));
    ASSERT_TRUE(
        store->Cache_Resource_Append(2, GetRequest("h/new"), OkResponse(1), OkHeader(1), At(20), At(18)).Stored);
    ASSERT_TRUE(store->Cache_Body_Write(2, "x", At(20)));
    ASSERT_TRUE(store->Cache_Body_Finish(2).Stored);
    ASSERT_TRUE(Found("h/new", &row));
    // The append got At(20) as the time of the response and At(18) as that of the request. The new
    // row keeps the latter, which shows that the added column is written as well as read.
    EXPECT_EQ(row.Request_Time, At(18));
}

// A 304 renews a copy only if it is about that copy. The test goes through a wrong validator, a
// forbidden field, a weak match, a second 304 for the same copy, and 304s that come after the copy
// was replaced.
TEST_F(CacheStoreTest, ANotModifiedAnswerRefreshesTheCopy)
{
    ResponseHeaderRecord response = OkResponse(4);
    response.ETag = "\"v1\"";
    ASSERT_TRUE(
        store->Cache_Resource_Append(1, GetRequest("h/r"), response, OkHeader(4, "ETag: \"v1\"\r\nAge: 7\r\n"), At(0))
            .Stored);
    ASSERT_TRUE(store->Cache_Body_Write(1, "body", At(0)));
    ASSERT_TRUE(store->Cache_Body_Finish(1).Stored);
    CacheRow row;
    ASSERT_TRUE(Found("h/r", &row));
    // A successful refresh writes the new values into the row it is given, so the state a
    // validation was sent with has to be copied now for the later steps.
    const CacheRow asFirstFound = row;

    std::string why;
    // The stored ETag is "v1", so a 304 naming "v2" speaks of another version. Taking its fields
    // would put new metadata on the old body.
    EXPECT_FALSE(
        store->Cache_Resource_Refresh(row, "HTTP/1.1 304 Not Modified\r\nETag: \"v2\"\r\n", At(99), At(100), &why));
    EXPECT_NE(why.find("ETag \"v2\""), std::string::npos) << why;
    // The ETag matches this time, and the refusal comes from Vary: *, a field under which a stored
    // answer could not be reused. The rules for storing hold for what a 304 brings too.
    EXPECT_FALSE(store->Cache_Resource_Refresh(row, "HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\nVary: *\r\n", At(99),
                                               At(100), &why));
    EXPECT_NE(why.find("Vary: *"), std::string::npos) << why;

    // W/"v1" and "v1" are equal under weak comparison, which is enough to revalidate a whole body.
    // The stored ETag then takes the weak form that the 304 sent.
    ASSERT_TRUE(store->Cache_Resource_Refresh(
        row, "HTTP/1.1 304 Not Modified\r\nETag: W/\"v1\"\r\nCache-Control: max-age=5\r\n", At(99), At(100)));
    CacheRow now;
    ASSERT_TRUE(Found("h/r", &now));
    EXPECT_EQ(now.Date_Stored, At(100));
    EXPECT_EQ(now.Request_Time, At(99));
    EXPECT_EQ(now.CC_Max_Age, 5);
    EXPECT_EQ(now.Content_Length, 4);
    EXPECT_EQ(now.ETag, "W/\"v1\"");
    // The merged header keeps the status line of the stored 200 and the fields that the 304 did
    // not mention. Cache-Control and ETag are replaced, and the old Age: 7 is left out, since it
    // belonged to the first transfer.
    EXPECT_EQ(now.Response_Header, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nCache-Control: max-age=5\r\n"
                                   "Content-Length: 4\r\nETag: W/\"v1\"\r\n");
    // The caller's row gets the same values as the index, so it can be used for an answer without
    // another lookup.
    EXPECT_EQ(now.Response_Header, row.Response_Header);
    // Served with its new age: the second the 304 took plus one in the cache; the old Age is gone.
    EXPECT_NE(store->Cache_Answer_Open(now, At(101)).Header.find("\r\nAge: 2\r\n"), std::string::npos);

    // A second validation sent with the same validators before the first one's 304 arrived:
    // its 304 is about the same copy, refreshed meanwhile, and refreshes it again.
    CacheRow second = asFirstFound;
    ASSERT_TRUE(
        store->Cache_Resource_Refresh(second, "HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\n", At(100), At(102), &why))
        << why;
    // The second 304 carried no Cache-Control, so only the times move on and the max-age of 5 from
    // the first one remains.
    ASSERT_TRUE(Found("h/r", &now));
    EXPECT_EQ(now.Date_Stored, At(102));
    EXPECT_EQ(now.CC_Max_Age, 5); // what the first 304 brought stays

    // A copy replaced meanwhile by another version is not refreshed by an answer about the old
    // one, with or without a validator in it.
    ResponseHeaderRecord v2 = OkResponse(5);
    // Replaces the copy with one whose ETag differs, so the rows kept from the first lookup are
    // now out of date in a way the store can notice.
    v2.ETag = "\"v2\"";
    ASSERT_TRUE(
        store->Cache_Resource_Append(2, GetRequest("h/r"), v2, OkHeader(5, "ETag: \"v2\"\r\n"), At(105)).Stored);
    ASSERT_TRUE(store->Cache_Body_Write(2, "body2", At(105)));
    ASSERT_TRUE(store->Cache_Body_Finish(2).Stored);
    for (const char* notModified : {"HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\n", "HTTP/1.1 304 Not Modified\r\n"}) {
        SCOPED_TRACE(notModified);
        // Each round starts from the row as it was first found, and the reason is cleared below,
        // so text left by the first round cannot satisfy the check of the second.
        CacheRow old = asFirstFound;
        why.clear();
        EXPECT_FALSE(store->Cache_Resource_Refresh(old, notModified, At(110), At(111), &why));
        EXPECT_NE(why.find("changed meanwhile"), std::string::npos) << why;
    }
    ASSERT_TRUE(Found("h/r", &now));
    EXPECT_EQ(now.ETag, "\"v2\"");
    EXPECT_EQ(now.Date_Stored, At(105));
}

TEST_F(CacheStoreTest, NothingIsStoredWithLessThan512MiBFree)
{
    // One octet below 512 MiB, 536870911, is refused and exactly 536870912 is accepted. The same
    // open store sees both figures, so the space has to be asked for at each store.
    freeSpace = (512ull << 20) - 1;
    StoreOutcome outcome = Store("h/a", "body");
    EXPECT_FALSE(outcome.Stored);
    EXPECT_NE(outcome.Reason.find("512 MiB"), std::string::npos) << outcome.Reason;
    freeSpace = 512ull << 20;
    EXPECT_TRUE(Store("h/a", "body").Stored);
}

TEST_F(CacheStoreTest, ABodyThatDoesNotArriveWholeIsNeverServed)
{
    // Shorter than its Content-Length.
    ASSERT_TRUE(store->Cache_Resource_Append(1, GetRequest("h/short"), OkResponse(10), OkHeader(10), T0).Stored);
    EXPECT_TRUE(store->Cache_Body_Write(1, "12345", T0));
    StoreOutcome finish = store->Cache_Body_Finish(1);
    EXPECT_FALSE(finish.Stored);
    // The reason gives the octets received and those announced, here 5 of 10. The finish has to
    // remove the file itself, because the caller makes no further call for this slot.
    EXPECT_NE(finish.Reason.find("after 5 of 10 octets"), std::string::npos) << finish.Reason;
    EXPECT_FALSE(fs::exists(Root() + "h/short"));

    // Cut in the middle: the client or the origin went away.
    ASSERT_TRUE(store->Cache_Resource_Append(2, GetRequest("h/cut"), OkResponse(10), OkHeader(10), T0).Stored);
    EXPECT_TRUE(store->Cache_Body_Write(2, "12345", T0));
    // After abandoning, the slot has no body, so a write that still arrives reports false and does
    // not open the file again.
    store->Cache_Body_Abandon(2);
    EXPECT_FALSE(fs::exists(Root() + "h/cut"));
    EXPECT_FALSE(store->Cache_Body_Write(2, "67890", T0));

    // Longer than its Content-Length: only the announced octets are kept.
    ASSERT_TRUE(store->Cache_Resource_Append(3, GetRequest("h/long"), OkResponse(4), OkHeader(4), T0).Stored);
    // The write reports success although it keeps only 4 of the 6 octets: the surplus is dropped
    // without failing the store, and the finish finds exactly the announced length.
    EXPECT_TRUE(store->Cache_Body_Write(3, "123456", T0));
    EXPECT_TRUE(store->Cache_Body_Finish(3).Stored);
    EXPECT_EQ(test::ReadFile(Root() + "h/long"), "1234");

    EXPECT_FALSE(Found("h/short"));
    EXPECT_FALSE(Found("h/cut"));
    EXPECT_TRUE(Found("h/long"));
    EXPECT_EQ(RowCount(), 1);
}

// The body is handed over already decoded, 8 octets and then 4, so the length is known only at the
// finish, which puts 12 in the row. The announced 3 must not be used to cut the body or to fail
// it.
TEST_F(CacheStoreTest, AChunkedBodyIsStoredWithItsOwnLength)
{
    ResponseHeaderRecord response = OkResponse(0);
    const std::string header = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n";
    response.Content_Length = 3; // both framings: chunked wins, the length means nothing
    ASSERT_TRUE(store->Cache_Resource_Append(1, GetRequest("h/chunked"), response, header, T0).Stored);
    EXPECT_TRUE(store->Cache_Body_Write(1, "decoded ", T0));
    EXPECT_TRUE(store->Cache_Body_Write(1, "body", T0));
    ASSERT_TRUE(store->Cache_Body_Finish(1).Stored);
    CacheRow row;
    ASSERT_TRUE(Found("h/chunked", &row));
    EXPECT_EQ(row.Content_Length, 12);
    CachedAnswer answer = store->Cache_Answer_Open(row, T0);
    ASSERT_EQ(answer.outcome, CachedAnswer::Outcome::Ready);
    EXPECT_NE(answer.Header.find("Content-Length: 12\r\n"), std::string::npos);
    // The file holds plain octets, so the stored Transfer-Encoding may not go out with them. A
    // client would try to read chunk sizes from the body.
    EXPECT_EQ(answer.Header.find("Transfer-Encoding"), std::string::npos);
}

TEST_F(CacheStoreTest, ABodyPassingMaxObjectSizeIsDropped)
{
    settings.MaxObjectSize = 10;
    // The announced length, 11 against a limit of 10, is enough to refuse before any octet is
    // written.
    StoreOutcome announced = Store("h/big", std::string(11, 'x'));
    EXPECT_FALSE(announced.Stored);
    EXPECT_NE(announced.Reason.find("exceed MaxObjectSize 10"), std::string::npos) << announced.Reason;

    // Without a Content-Length the limit stops the body while it arrives.
    ResponseHeaderRecord response = OkResponse(0);
    ASSERT_TRUE(store->Cache_Resource_Append(1, GetRequest("h/growing"), response, "HTTP/1.1 200 OK\r\n", T0).Stored);
    // 8 octets stay under the limit of 10; the 3 that follow would make 11, so that write fails
    // and the body is dropped there and then. The finish has nothing left to complete.
    EXPECT_TRUE(store->Cache_Body_Write(1, std::string(8, 'x'), T0));
    EXPECT_FALSE(store->Cache_Body_Write(1, std::string(3, 'x'), T0));
    EXPECT_NE(store->LastDropReason().find("MaxObjectSize"), std::string::npos);
    EXPECT_FALSE(store->Cache_Body_Finish(1).Stored);
    EXPECT_FALSE(fs::exists(Root() + "h/growing"));
    EXPECT_EQ(RowCount(), 0);

    // The setting never goes above 2^31 - 1.
    settings.MaxObjectSize = std::int64_t{1} << 40;
    // The largest value a signed 32-bit length can hold, 2^31 - 1, must still be accepted when the
    // setting is far above it. The header step alone decides this, so no such body has to be
    // written.
    ResponseHeaderRecord largest = OkResponse(2147483647);
    EXPECT_TRUE(store->Cache_Resource_Append(2, GetRequest("h/largest"), largest, OkHeader(2147483647), T0).Stored);
    store->Cache_Body_Abandon(2);
}

// All in the same second: the order of use, not the clock, says which copy goes first.
TEST_F(CacheStoreTest, StoringPastCacheSizeMiBRemovesTheLeastRecentlyUsedCopiesFirst)
{
    // 1 MiB is 1048576 octets. Three bodies of 300000 fit with 900000 in all; a fourth would make
    // 1200000, so one has to go.
    settings.CacheSizeMiB = 1;
    std::vector<std::string> shown;
    store->SetStatusSink([&](const std::string& text) { shown.push_back(text); });
    auto toldOf = [&](const std::string& text) {
        return std::any_of(shown.begin(), shown.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    const std::string body(300000, 'x');
    for (const char* url : {"h/a", "h/b", "h/c"})
        ASSERT_TRUE(Store(url, body).Stored) << url;
    EXPECT_EQ(store->StoredBytes(), 900000);
    // Counts as a use because the answer is opened, as for a client. Both the position in the
    // order of use and the Last_Used time follow from it.
    auto use = [&](const std::string& url) {
        CacheRow row;
        ASSERT_TRUE(Found(url, &row)) << url;
        EXPECT_EQ(store->Cache_Answer_Open(row, At(5)).outcome, CachedAnswer::Outcome::Ready);
    };
    // Lists the keys of the rows and checks on the way that their files exist, so a row left
    // without its file fails here. The list is not in order of use: h/a, used after h/c, still
    // comes before it.
    auto left = [&] {
        std::string urls;
        for (const CacheRow& row : store->Cache_Rows()) {
            urls += row.Resource + " ";
            EXPECT_TRUE(fs::exists(row.FullPath())) << row.Resource;
        }
        return urls;
    };
    use("h/a");
    EXPECT_EQ(store->Cache_Rows().front().Last_Used, At(5));

    ASSERT_TRUE(Store("h/d", body).Stored);
    EXPECT_EQ(left(), "h/a h/c h/d ") << "h/b was used least recently";
    EXPECT_FALSE(fs::exists(Root() + "h/b"));
    EXPECT_TRUE(toldOf("Cache size : 1 least recently used copies (300000 octets) removed"));

    // The order of use is now h/a, h/d, h/c. Adding 600000 to 900000 gives 1500000; without h/a it
    // is 1200000, still too much, and without h/d 900000, which fits, so h/c stays.
    use("h/c");
    ASSERT_TRUE(Store("h/e", std::string(600000, 'e')).Stored);
    EXPECT_EQ(left(), "h/c h/e ") << "h/a, then h/d made room";
    EXPECT_EQ(store->StoredBytes(), 900000);

    // A body that could not fit even into an empty cache removes nothing.
    const StoreOutcome huge =
        store->Cache_Resource_Append(1, GetRequest("h/huge"), OkResponse(2000000), OkHeader(2000000), T0);
    EXPECT_FALSE(huge.Stored);
    EXPECT_NE(huge.Reason.find("CacheSizeMiB 1"), std::string::npos) << huge.Reason;
    EXPECT_EQ(left(), "h/c h/e ");

    // A body of unknown length makes room as it arrives, and is dropped once it alone is too big.
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n";
    // No length is announced, so nothing can be set aside at the header and the room has to be
    // made write by write.
    ASSERT_TRUE(store->Cache_Resource_Append(2, GetRequest("h/grows"), OkResponse(0), chunked, T0).Stored);
    // 900000 stored plus 400000 arriving is 1300000. Removing h/c brings it to 1000000, below
    // 1048576, so h/e is spared.
    ASSERT_TRUE(store->Cache_Body_Write(2, std::string(400000, 'g'), T0));
    EXPECT_EQ(left(), "h/e ") << "h/c made room for the growing body";
    // The body alone would reach 1100000 octets, which no eviction can make fit. It is dropped
    // before the store gives up h/e for nothing.
    EXPECT_FALSE(store->Cache_Body_Write(2, std::string(700000, 'g'), T0));
    EXPECT_NE(store->LastDropReason().find("passed CacheSizeMiB 1"), std::string::npos) << store->LastDropReason();
    EXPECT_EQ(store->BytesBeingStored(), 0);

    EXPECT_EQ(left(), "h/e ") << "a body too big for the cache removes nothing";

    // The bodies being written count: two announced bodies cannot together pass the limit.
    ASSERT_TRUE(store->Cache_Resource_Append(3, GetRequest("h/f"), OkResponse(400000), OkHeader(400000), T0).Stored);
    EXPECT_FALSE(store->Cache_Resource_Append(4, GetRequest("h/g"), OkResponse(700000), OkHeader(700000), T0).Stored);
    // The announced 400000 count from the header on, before an octet has arrived. With the 700000
    // of h/g that makes 1100000, too much even without h/e, so the second body is refused and
    // nothing is removed.
    EXPECT_EQ(store->BytesBeingStored(), 400000);
    EXPECT_EQ(left(), "h/e ");
}

// Traces the running total through the changes: 5 + 3 is 8, replacing 5 octets by 7 makes 10, and
// deleting the 3 leaves 7. A reopened store has to reach the same figure from the index.
TEST_F(CacheStoreTest, TheSizeCountsEveryWayACopyComesAndGoes)
{
    ASSERT_TRUE(Store("h/a", "12345").Stored);
    ASSERT_TRUE(Store("h/b", "123").Stored);
    EXPECT_EQ(store->StoredBytes(), 8);
    ASSERT_TRUE(Store("h/a", "1234567").Stored) << "a replaced copy counts once";
    EXPECT_EQ(store->StoredBytes(), 10);
    CacheRow row;
    ASSERT_TRUE(Found("h/b", &row));
    ASSERT_TRUE(store->Cache_Resource_Delete(row));
    EXPECT_EQ(store->StoredBytes(), 7);
    Reopen();
    EXPECT_EQ(store->StoredBytes(), 7) << "counted again at open";
    ASSERT_TRUE(store->Clear_Cache());
    EXPECT_EQ(store->StoredBytes(), 0);
}

TEST_F(CacheStoreTest, AnIndexFileWithoutTheUseColumnsIsBroughtUpToDateAtOpen)
{
    // The store must be gone before its index file is removed and made anew below.
    store.reset();
    std::string schema = test::ReadFile(test::SourcePath("cache/schema.sql"));
    // Takes the two columns and the index on them out of the current schema, which leaves a table
    // as it was before copies had an order of use.
    for (const char* line : {"    Last_Used ", "    Use_Order ", "CREATE INDEX Cache_Use_Order"}) {
        const std::size_t at = schema.find(line);
        ASSERT_NE(at, std::string::npos) << line;
        schema.erase(at, schema.find('\n', at) + 1 - at);
    }
    const std::size_t lastColumn = schema.find("    Response_Header       TEXT,");
    ASSERT_NE(lastColumn, std::string::npos);
    // With the later lines erased, Response_Header is the last column, and a comma before the
    // closing bracket would be an SQL syntax error.
    schema.erase(schema.find(',', lastColumn), 1);
    fs::remove(app.Path() + "/veskProxyS.mdb");
    test::MakeCacheDatabase(app.Path(), schema);
    // Three copies of the earlier version, stored at different times.
    platform::Database earlier;
    ASSERT_EQ(earlier.TryOpen(app.Path() + "/veskProxyS.mdb"), platform::DbOk);
    fs::create_directories(app.Path() + "/Cache/h");
    const std::string root = fs::absolute(app.Path()).lexically_normal().string() + "/Cache/";
    // The copies are entered neither oldest first nor newest first, so an order of use taken from
    // the row numbers would evict the wrong ones.
    for (const auto& [name, stored] : {std::pair{"old", "2006-03-05T14:07:00Z"},
                                       {"older", "2006-03-05T14:06:00Z"},
                                       {"newest", "2006-03-05T14:08:00Z"}}) {
        // The file gets the 400000 octets that the row announces, so the copy would also pass the
        // length check when it is answered.
        test::WriteFile(root + "h/" + name, std::string(400000, 'o'));
        ASSERT_EQ(earlier.TryExecute(std::string("INSERT INTO Cache (Resource, RW_Path, RO_Name, RW_Name, Dir_Level, "
                                                 "Date_Stored, Content_Length, Complete) VALUES ('h/") +
                                     name + "', '" + root + "h/', '" + name + "', '" + name + "', 2, '" + stored +
                                     "', 400000, 1)"),
                  platform::DbOk)
            << earlier.ErrorMessage();
    }
    // Closed before the store opens, because opening changes the table and needs the file free for
    // that.
    earlier.Close();
    Reopen();
    CacheRow row;
    ASSERT_TRUE(Found("h/old", &row));
    // For a copy whose use was never recorded, the time it was stored counts as its last use.
    EXPECT_EQ(row.Last_Used, row.Date_Stored);
    EXPECT_EQ(store->StoredBytes(), 1200000);
    // 2 MiB is 2097152 octets. The new 1300000 and the 1200000 stored make 2500000; one copy less
    // leaves 2100000, still 2848 too many, so two copies go and 1700000 remain.
    settings.CacheSizeMiB = 2;
    ASSERT_TRUE(Store("h/new", std::string(1300000, 'n')).Stored);
    EXPECT_FALSE(Found("h/older"));
    EXPECT_FALSE(Found("h/old"));
    EXPECT_TRUE(Found("h/newest")) << "the copies of the earlier version go oldest first";
    EXPECT_TRUE(Found("h/new"));
}

TEST_F(CacheStoreTest, InvalidationRemovesTheStoredCopyAndOneBeingStored)
{
    ASSERT_TRUE(Store("h/a", "old").Stored);
    ASSERT_TRUE(Store("h/other", "kept").Stored);
    CacheRow a;
    ASSERT_TRUE(Found("h/a", &a));
    // The result is the number of copies affected: 1 for the stored copy, 0 when asked again, and
    // 1 further down for a body that is still arriving.
    EXPECT_EQ(store->Cache_Invalidate("h/a"), 1);
    EXPECT_FALSE(Found("h/a"));
    EXPECT_FALSE(fs::exists(a.FullPath()));
    EXPECT_TRUE(Found("h/other"));
    EXPECT_EQ(store->Cache_Invalidate("h/a"), 0);

    // A body still arriving was sent before the change: it is not stored.
    ASSERT_TRUE(store->Cache_Resource_Append(2, GetRequest("h/a"), OkResponse(8), OkHeader(8), T0).Stored);
    ASSERT_TRUE(store->Cache_Body_Write(2, "old ", T0));
    EXPECT_EQ(store->Cache_Invalidate("h/a"), 1);
    // The download is not told of the invalidation when it happens. It finds out when its next
    // write returns false, and the finish then reports that nothing was stored.
    EXPECT_FALSE(store->Cache_Body_Write(2, "body", T0));
    EXPECT_FALSE(store->Cache_Body_Finish(2).Stored);
    EXPECT_FALSE(Found("h/a"));
    EXPECT_EQ(RowCount(), 1);
}

TEST_F(CacheStoreTest, VariantsOfOneResourceEachHaveARowAndAFileOfTheirOwn)
{
    // Stores a body as the answer to a request with the given lines and returns the path of its
    // file. The request text has to go to the append along with the header, because the variant is
    // made from the fields that Vary names and the values this request had for them.
    auto keep = [&](const std::string& requestLines, const std::string& body,
                    const std::string& vary = "Vary: Accept-Language\r\n") {
        const std::int32_t length = static_cast<std::int32_t>(body.size());
        const StoreOutcome outcome =
            store->Cache_Resource_Append(1, GetRequest("h/a"), OkResponse(length), OkHeader(length, vary), T0,
                                         std::nullopt, RequestFor(requestLines));
        EXPECT_TRUE(outcome.Stored) << outcome.Reason;
        EXPECT_TRUE(store->Cache_Body_Write(1, body, T0));
        EXPECT_TRUE(store->Cache_Body_Finish(1).Stored);
        return outcome.LocalPath;
    };
    // Reads the body straight from the file the found row points to, so a wrong file shows as well
    // as a wrong row.
    auto served = [&](const std::string& requestLines) {
        CacheRow row;
        if (!store->Resource_Exist_Into_Cache(GetRequest("h/a"), row, RequestFor(requestLines)))
            return std::string("(none)");
        return test::ReadFile(row.FullPath());
    };
    const std::string de = keep("Accept-Language: de\r\n", "deutsch");
    const std::string fr = keep("Accept-Language: fr\r\n", "francais");
    // A request without the field is a variant of its own: it neither matches the ones with a
    // language nor stands in for them, which is why the request for "en" below finds nothing.
    const std::string none = keep("", "no language");
    EXPECT_EQ(de, Root() + "h/a%V1");
    EXPECT_EQ(fr, Root() + "h/a%V2");
    EXPECT_EQ(none, Root() + "h/a%V3");
    EXPECT_EQ(served("Accept-Language: de\r\n"), "deutsch");
    // The field name is matched in any letter case and blanks around the value do not count, or
    // equal requests would fill the cache with variants of the same answer.
    EXPECT_EQ(served("accept-language:  fr \r\n"), "francais");
    EXPECT_EQ(served("User-Agent: x\r\n"), "no language");
    EXPECT_EQ(served("Accept-Language: en\r\n"), "(none)");
    EXPECT_EQ(RowCount(), 3);

    // A new answer for one variant replaces that one only, in its own file.
    EXPECT_EQ(keep("Accept-Language: fr\r\n", "francais 2"), fr);
    EXPECT_EQ(served("Accept-Language: fr\r\n"), "francais 2");
    EXPECT_EQ(served("Accept-Language: de\r\n"), "deutsch");
    EXPECT_EQ(RowCount(), 3);
    // A variant removed leaves its number free for the next one.
    CacheRow row;
    // Addresses one variant by its stored form, with the field name in small letters, instead of
    // by a request.
    ASSERT_TRUE(store->Cache_Variant_Of("h/a", "accept-language: de", row));
    ASSERT_TRUE(store->Cache_Resource_Delete(row));
    EXPECT_FALSE(fs::exists(de));
    EXPECT_EQ(served("Accept-Language: fr\r\n"), "francais 2");
    // Variant 1 was the one deleted, so the new variant takes the lowest free number and with it
    // the same file name. The number says nothing about which variant it is.
    EXPECT_EQ(keep("Accept-Language: it\r\n", "italiano"), de);

    // The origin now varies on something else: the variants chosen the old way go.
    EXPECT_EQ(keep("Accept-Language: fr\r\nCookie: c=1\r\n", "by cookie", "Vary: Cookie\r\n"), Root() + "h/a%V1");
    EXPECT_EQ(RowCount(), 1);
    EXPECT_EQ(served("Accept-Language: de\r\nCookie: c=1\r\n"), "by cookie");
    EXPECT_EQ(served("Cookie: c=2\r\n"), "(none)");
    // Only the files of variants 2 and 3 can be checked for absence, since the new copy has taken
    // the name of variant 1.
    for (const std::string& gone : {fr, none})
        EXPECT_FALSE(fs::exists(gone)) << gone;
    // And without Vary again: one copy for every request, under the plain name.
    EXPECT_EQ(keep("Cookie: c=2\r\n", "plain", ""), Root() + "h/a");
    EXPECT_EQ(RowCount(), 1);
    EXPECT_EQ(served("Accept-Language: de\r\n"), "plain");
}

TEST_F(CacheStoreTest, AResourceKeepsSixteenVariantsAndTheLeastRecentlyUsedMakesRoom)
{
    // Stores variant n with a body that names it, at a given time, so that the variants have a
    // known order of use.
    auto keep = [&](int n, DateTime now) {
        const std::string body = "agent " + std::to_string(n);
        const std::int32_t length = static_cast<std::int32_t>(body.size());
        const StoreOutcome outcome = store->Cache_Resource_Append(
            1, GetRequest("h/v"), OkResponse(length), OkHeader(length, "Vary: User-Agent\r\n"), now, std::nullopt,
            RequestFor("User-Agent: a" + std::to_string(n) + "\r\n"));
        EXPECT_TRUE(outcome.Stored) << outcome.Reason;
        EXPECT_TRUE(store->Cache_Body_Write(1, body, now));
        EXPECT_TRUE(store->Cache_Body_Finish(1).Stored);
        return outcome.LocalPath;
    };
    auto found = [&](int n, CacheRow* row = nullptr) {
        CacheRow r;
        const bool exists = store->Resource_Exist_Into_Cache(GetRequest("h/v"), r,
                                                             RequestFor("User-Agent: a" + std::to_string(n) + "\r\n"));
        if (row)
            *row = r;
        return exists;
    };
    // Fills all sixteen places, one second apart. The numbers are given out in order, so variant n
    // lies in the file %Vn for now.
    for (int n = 1; n <= 16; ++n)
        EXPECT_EQ(keep(n, At(n)), Root() + "h/v%V" + std::to_string(n));
    // Variant 1 is answered now, so variant 2 is the least recently used: the 17th takes its
    // place and its name.
    CacheRow first;
    ASSERT_TRUE(found(1, &first));
    // Marks the variant as used at At(20), later than the others, without opening an answer.
    // Variant 2, stored at At(2), is then the one used longest ago.
    store->Cache_Resource_Used(first, At(20));
    EXPECT_EQ(keep(17, At(21)), Root() + "h/v%V2");
    EXPECT_TRUE(found(1));
    EXPECT_FALSE(found(2));
    EXPECT_TRUE(found(17));
    EXPECT_EQ(RowCount(), 16);

    // A flood of new ones: each pushes out the oldest, the names stay the sixteen.
    for (int n = 18; n <= 300; ++n)
        keep(n, At(n + 4));
    // Whatever number of variants a resource receives, it holds sixteen rows. The survivors are
    // the last sixteen stored, 285 to 300, and even variant 1 with its extra use has long been
    // passed.
    EXPECT_EQ(RowCount(), 16);
    for (int n = 285; n <= 300; ++n)
        EXPECT_TRUE(found(n)) << n;
    EXPECT_FALSE(found(1));
    std::set<std::string> files;
    // Looks at the folder itself and not at the rows, because an evicted variant could also leave
    // its file behind.
    for (const auto& entry : fs::directory_iterator(Root() + "h"))
        files.insert(entry.path().filename().string());
    std::set<std::string> sixteen;
    for (int n = 1; n <= 16; ++n)
        sixteen.insert("v%V" + std::to_string(n));
    EXPECT_EQ(files, sixteen);
}

// The store keeps the rows it answered lately in memory: each way a row or its body file
// changes must be seen by the very next hit, after the copy was answered from memory.
TEST_F(CacheStoreTest, EveryChangeOfACopyIsSeenByTheNextHit)
{
    // One way to change a copy. The texts in brackets are what ServedHit gives in place of a body
    // when there is no copy, no file, or a file that does not match its row.
    struct Case {
        const char* change;
        std::function<void(CacheStore&, const CacheRow&)> make;
        std::string body;           // of the next hit
        std::string headerLine;     // that its header carries, when not empty
        std::string requestLines{}; // of the next hit
    };
    // Exactly 1 MiB, the limit that the case about making room sets. Such a body fits only into an
    // otherwise empty cache, so the small copy must go.
    const std::string large(1024 * 1024, 'L');
    const Case cases[] = {
        {"stored anew", [&](CacheStore&, const CacheRow&) { ASSERT_TRUE(Store("h/a", "second", 2, At(3)).Stored); },
         "second", "Content-Length: 6"},
        {"refreshed by a 304",
         [](CacheStore& s, const CacheRow& row) { ASSERT_TRUE(test::RefreshedBy304(s, row, "X-Note: refreshed\r\n")); },
         "first", "X-Note: refreshed"},
        {"invalidated by an unsafe method", [](CacheStore& s, const CacheRow&) { s.Cache_Invalidate("h/a"); }, "(none)",
         ""},
        {"deleted from the Cache tab", [](CacheStore& s, const CacheRow& row) { s.Cache_Resource_Delete(row); },
         "(none)", ""},
        {"cache cleared", [](CacheStore& s, const CacheRow&) { s.Clear_Cache(); }, "(none)", ""},
        {"removed to make room",
         [&](CacheStore&, const CacheRow&) {
             settings.CacheSizeMiB = 1;
             ASSERT_TRUE(Store("h/big", large, 2, At(3)).Stored);
         },
         "(none)", ""},
        {"being stored anew",
         [](CacheStore& s, const CacheRow&) {
             // Only the header step is made. From then on the old copy is not answered any more,
             // although no octet of the new one has arrived.
             ASSERT_TRUE(s.Cache_Resource_Append(2, GetRequest("h/a"), OkResponse(6), OkHeader(6), At(3)).Stored);
         },
         "(none)", ""},
        {"another variant stored, chosen by Accept-Language",
         [](CacheStore& s, const CacheRow&) {
             ASSERT_TRUE(s.Cache_Resource_Append(2, GetRequest("h/a"), OkResponse(8),
                                                 OkHeader(8, "Vary: Accept-Language\r\n"), At(3), std::nullopt,
                                                 RequestFor("Accept-Language: fr\r\n"))
                             .Stored);
             ASSERT_TRUE(s.Cache_Body_Write(2, "francais", At(3)));
             ASSERT_TRUE(s.Cache_Body_Finish(2).Stored);
         },
         "francais", "Vary: Accept-Language", "Accept-Language: fr\r\n"},
        {"body file removed by the cleaning script",
         [](CacheStore&, const CacheRow& row) { fs::remove(row.FullPath()); }, "(missing)", ""},
        {"body file replaced by another one of its length",
         [](CacheStore&, const CacheRow& row) {
             // Written beside the file and renamed over it, which puts a different file at the
             // same path. "first" and "third" both have five octets, so a check of the length
             // alone would go on giving the old body from memory.
             test::WriteFile(row.FullPath() + ".new", "third");
             fs::rename(row.FullPath() + ".new", row.FullPath());
         },
         "third", ""},
        {"body file cut short in place", [](CacheStore&, const CacheRow& row) { fs::resize_file(row.FullPath(), 2); },
         "(inconsistent)", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        // One case lowers the limit to 1 MiB, so it is set back for each round.
        settings.CacheSizeMiB = 2048;
        ASSERT_TRUE(store->Clear_Cache());
        // Clear_Cache leaves the files to the script, which is only recorded here, so the folder
        // is emptied by hand.
        fs::remove_all(Root());
        ASSERT_TRUE(Store("h/a", "first", 1, At(0)).Stored);
        // Answered twice: the second answer comes from what the first one kept.
        for (int k = 0; k < 2; ++k) {
            const Hit hit = ServedHit(*store, "h/a", At(1));
            ASSERT_EQ(hit.body, "first");
            ASSERT_NE(hit.header.find("\r\nAge: 1\r\n"), std::string::npos) << hit.header;
        }
        CacheRow row;
        ASSERT_TRUE(Found("h/a", &row));
        // The row was looked up before the change, as a caller would still hold it, and some cases
        // use it to delete or refresh the copy.
        c.make(*store, row);
        const Hit next = ServedHit(*store, "h/a", At(4), c.requestLines);
        EXPECT_EQ(next.body, c.body);
        if (!c.headerLine.empty()) {
            EXPECT_NE(next.header.find("\r\n" + c.headerLine + "\r\n"), std::string::npos) << next.header;
        }
        // Ends the body that the case about storing anew leaves open on slot 2. For the other
        // cases the slot is idle and the call does nothing that matters.
        store->Cache_Body_Abandon(2);
    }
}

// Rebuilds the present table into the earlier form, since a UNIQUE constraint cannot be dropped
// from an SQLite table in place. The store has to do such a rebuild in the other direction when it
// opens, without losing copies.
TEST_F(CacheStoreTest, AnIndexFileThatKeptOneCopyPerResourceOpensAndTakesVariants)
{
    ASSERT_TRUE(Store("h/old", "old copy").Stored);
    store.reset();
    // The table of the earlier version: Resource UNIQUE, no Vary_Values, no variant index.
    {
        platform::Database db;
        ASSERT_EQ(db.TryOpen(app.Path() + "/veskProxyS.mdb"), platform::DbOk);
        std::string sql;
        {
            // The inner block ends the statement before the table is changed. SQLite refuses to
            // drop a table while a statement is still reading from the database.
            platform::Statement table;
            ASSERT_EQ(table.TryPrepare(db, "SELECT sql FROM sqlite_master WHERE name = 'Cache'"), platform::DbOk);
            ASSERT_TRUE(table.Step().IsRow());
            sql = table.ColumnText(0);
        }
        // The first "NOT NULL," in the definition is that of Resource, and its 9 characters are
        // replaced by the same text with UNIQUE.
        const std::size_t resource = sql.find("NOT NULL,");
        ASSERT_NE(resource, std::string::npos);
        sql.replace(resource, 9, "NOT NULL UNIQUE,");
        const std::size_t vary = sql.find(",\n    Vary_Values");
        ASSERT_NE(vary, std::string::npos);
        // Takes the comma of the line before along with the column, so the list stays well formed.
        // The search for the end starts at vary + 2, past the newline that belongs to the match,
        // or it would stop at once.
        sql.erase(vary, sql.find('\n', vary + 2) - vary);
        sql.replace(sql.find("Cache"), 5, "Cache_Old");
        ASSERT_EQ(db.TryExecute("DROP INDEX Cache_Variant"), platform::DbOk);
        ASSERT_EQ(db.TryExecute(sql), platform::DbOk) << sql;
        // The columns are listed by name because the two tables no longer have the same number of
        // them. The names come from the target table, so values and columns line up by position in
        // the insert.
        std::string columns;
        {
            platform::Statement info;
            ASSERT_EQ(info.TryPrepare(db, "PRAGMA table_info(Cache_Old)"), platform::DbOk);
            while (info.Step().IsRow())
                columns += (columns.empty() ? "" : ", ") + info.ColumnText(1);
        }
        ASSERT_EQ(columns.find("Vary_Values"), std::string::npos);
        ASSERT_EQ(db.TryExecute("INSERT INTO Cache_Old SELECT " + columns + " FROM Cache"), platform::DbOk);
        ASSERT_EQ(db.TryExecute("DROP TABLE Cache"), platform::DbOk);
        ASSERT_EQ(db.TryExecute("ALTER TABLE Cache_Old RENAME TO Cache"), platform::DbOk);
        // The indexes of a table go when it is dropped, so the one on the body file is made again.
        // The one on variants is left out, as the earlier form did not have it.
        ASSERT_EQ(db.TryExecute("CREATE INDEX Cache_Body_File ON Cache (RW_Path, RW_Name)"), platform::DbOk);
    }
    Reopen();
    CacheRow old;
    ASSERT_TRUE(Found("h/old", &old)) << "its copies are still served";
    EXPECT_EQ(test::ReadFile(old.FullPath()), "old copy");
    EXPECT_EQ(old.Vary_Values, "");
    // Two rows with the same Resource are just what the old UNIQUE constraint would refuse, so
    // this fails unless opening replaced the table.
    for (const char* language : {"de", "fr"}) {
        const StoreOutcome outcome = store->Cache_Resource_Append(
            1, GetRequest("h/a"), OkResponse(2), OkHeader(2, "Vary: Accept-Language\r\n"), T0, std::nullopt,
            RequestFor(std::string("Accept-Language: ") + language + "\r\n"));
        ASSERT_TRUE(outcome.Stored) << outcome.Reason;
        ASSERT_TRUE(store->Cache_Body_Write(1, language, T0));
        ASSERT_TRUE(store->Cache_Body_Finish(1).Stored);
    }
    EXPECT_EQ(RowCount(), 3);
    // A second copy of the same variant still replaces the first.
    ASSERT_TRUE(Store("h/old", "new copy").Stored);
    EXPECT_EQ(RowCount(), 3);
    Reopen();
    EXPECT_EQ(RowCount(), 3) << "brought up to date once, opened as it is since";
}

// The newer answer is the one kept, whichever of the two ends first, on this store or on a
// sibling; the older one's body and file go.
TEST_F(CacheStoreTest, ANewerAnswerWhileAnOlderIsBeingStoredTakesItsPlace)
{
    // The sibling gets a settings object of its own, so nothing the test sees can come from shared
    // settings. What both stores must agree on is the state of the copies.
    Settings siblingSettings = settings;
    std::unique_ptr<CacheStore> sibling = store->OpenSibling(siblingSettings);
    ASSERT_TRUE(sibling);
    // Four rounds: either answer may end first, and the newer one may come through the same store
    // or through the sibling. All use the same key, so a round also starts with the copy the
    // previous one left.
    for (const bool newerEndsFirst : {true, false}) {
        for (CacheStore* other : {store.get(), sibling.get()}) {
            SCOPED_TRACE(std::string(other == store.get() ? "same store" : "sibling") +
                         (newerEndsFirst ? ", the newer ends first" : ", the older ends first"));
            ASSERT_TRUE(store->Cache_Resource_Append(1, GetRequest("h/a"), OkResponse(4), OkHeader(4), T0).Stored);
            EXPECT_TRUE(store->Cache_Body_Write(1, "ol", T0));
            EXPECT_FALSE(Found("h/a"));
            // The newer answer carries the same time T0 as the older one. Which is newer follows
            // from the order of the two appends and not from the clock.
            const StoreOutcome newer =
                other->Cache_Resource_Append(2, GetRequest("h/a"), OkResponse(4), OkHeader(4), T0);
            ASSERT_TRUE(newer.Stored) << newer.Reason;
            EXPECT_TRUE(other->Cache_Body_Write(2, "ne", T0));
            if (newerEndsFirst) {
                EXPECT_TRUE(other->Cache_Body_Write(2, "wr", T0));
                EXPECT_TRUE(other->Cache_Body_Finish(2).Stored);
            }
            // The older body ends whole, or goes on arriving: it is not stored either way.
            EXPECT_FALSE(store->Cache_Body_Write(1, "dd", T0) && store->Cache_Body_Finish(1).Stored);
            // The older download may learn of its defeat at a write or at the finish, but the
            // reason must be there in either case.
            EXPECT_NE(store->LastDropReason().find("newer"), std::string::npos) << store->LastDropReason();
            if (!newerEndsFirst) {
                EXPECT_TRUE(other->Cache_Body_Write(2, "wr", T0));
                EXPECT_TRUE(other->Cache_Body_Finish(2).Stored);
            }
            CacheRow row;
            ASSERT_TRUE(Found("h/a", &row));
            // "ne" and "wr" make "newr". A single octet of the older "oldd" in the file would mean
            // that the two bodies shared a file while they were written.
            EXPECT_EQ(test::ReadFile(row.FullPath()), "newr");
            EXPECT_EQ(RowCount(), 1);
            EXPECT_EQ(store->OpenCacheFileCount() + sibling->OpenCacheFileCount(), 0);
            EXPECT_EQ(store->BytesBeingStored(), 0);
            // Counts the files that are left in the whole cache: one, so neither the older body
            // nor a file under an incoming name may remain.
            std::size_t files = 0;
            for (const auto& entry : fs::recursive_directory_iterator(Root()))
                files += entry.is_regular_file() ? 1 : 0;
            EXPECT_EQ(files, 1u);
        }
    }
}

// A slot carries one body at a time. A second append on it drops the first, whose response was cut
// off, before it opens its own file; otherwise the next writes could end up in the wrong copy.
TEST_F(CacheStoreTest, ANewResponseOnTheSlotEndsTheUnfinishedBody)
{
    ASSERT_TRUE(store->Cache_Resource_Append(1, GetRequest("h/first"), OkResponse(4), OkHeader(4), T0).Stored);
    EXPECT_TRUE(store->Cache_Body_Write(1, "ab", T0));
    ASSERT_TRUE(store->Cache_Resource_Append(1, GetRequest("h/second"), OkResponse(2), OkHeader(2), T0).Stored);
    EXPECT_FALSE(fs::exists(Root() + "h/first"));
    EXPECT_TRUE(store->Cache_Body_Write(1, "xy", T0));
    EXPECT_TRUE(store->Cache_Body_Finish(1).Stored);
    EXPECT_EQ(test::ReadFile(Root() + "h/second"), "xy");
    EXPECT_EQ(RowCount(), 1);
}

TEST_F(CacheStoreTest, IncompleteRowsAreDroppedAtStartUp)
{
    ASSERT_TRUE(Store("h/kept", "kept").Stored);
    // What a crash in the middle of a download leaves behind: a row not complete, a part of its body.
    ASSERT_TRUE(store->Cache_Resource_Append(1, GetRequest("h/crashed"), OkResponse(8), OkHeader(8), T0).Stored);
    EXPECT_TRUE(store->Cache_Body_Write(1, "half", T0));
    // Both paths are taken while the store still exists, because they are needed after it is gone.
    const std::string root = Root();
    const std::string database = store->DatabasePath();
    // The body is written at an incoming name of its own until it is whole; a crash after it
    // was renamed into place but before its row was complete leaves it at the copy's name.
    const std::string partial = root + "h/crashed";
    // The incoming name is made from the copy's name and a serial. The same 7 goes into
    // Body_Serial of the row below, which is how the store can find this file again at start-up.
    const std::string incoming = IncomingPath(partial, 7);
    std::string written;
    // Looks for the file that is being written now by the start of its name, since its serial is
    // not known to the test. Finding it also proves that the unfinished body is not at the copy's
    // own name.
    for (const auto& entry : fs::directory_iterator(root + "h"))
        if (entry.path().filename().string().rfind("crashed%T", 0) == 0)
            written = entry.path().string();
    ASSERT_FALSE(written.empty());
    // Put outside the cache folder, where the shut-down of the store does not touch it.
    const std::string copy = app.Path() + "/partial";
    fs::copy_file(written, copy);
    store.reset(); // shut-down drops the unfinished body...
    for (const std::string& left : {partial, incoming})
        fs::copy_file(copy, left); // ...so put back what a crash would have left
    {
        platform::Database db;
        ASSERT_EQ(db.TryOpen(database), platform::DbOk);
        ASSERT_EQ(db.TryExecute("INSERT INTO Cache (Resource, RW_Path, RO_Name, RW_Name, Dir_Level, Date_Stored, "
                                "Complete, Body_Serial) VALUES ('h/crashed', '" +
                                root + "h/', 'crashed', 'crashed', 2, '2006-03-05T14:07:09Z', 0, 7)"),
                  platform::DbOk)
            << db.ErrorMessage();
    }

    // Opening has to go from the incomplete row to both possible files, the incoming one and the
    // one in place, and remove all three. The complete copy beside them stays.
    Reopen();
    EXPECT_EQ(RowCount(), 1);
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(incoming));
    EXPECT_FALSE(Found("h/crashed"));
    EXPECT_TRUE(Found("h/kept"));
    EXPECT_TRUE(fs::exists(Root() + "h/kept"));
}

TEST_F(CacheStoreTest, ADuplicateKeyIsToldByItsConstraintCode)
{
    ASSERT_TRUE(Store("h/a", "old!", 1, T0, [](ResponseHeaderRecord& r) { r.ETag = "\"old\""; }).Stored);
    // The body file deleted by hand, the row still there: the insertion fails as a duplicate
    // and the row takes the new response's values.
    fs::remove(Root() + "h/a");
    // The row is found although its file is gone: a lookup goes by the index, and the body is
    // first examined when the answer is opened, which then reports Missing.
    CacheRow row;
    ASSERT_TRUE(Found("h/a", &row));
    EXPECT_EQ(store->Cache_Answer_Open(row, At(1)).outcome, CachedAnswer::Outcome::Missing);
    EXPECT_TRUE(Found("h/a")) << "a missing body file leaves the row";

    ASSERT_TRUE(Store("h/a", "new body", 1, At(50), [](ResponseHeaderRecord& r) { r.ETag = "\"new\""; }).Stored);
    // The values were written over the row that was there: still one row, with the new ETag, time
    // and length.
    EXPECT_EQ(RowCount(), 1);
    ASSERT_TRUE(Found("h/a", &row));
    EXPECT_EQ(row.ETag, "\"new\"");
    EXPECT_EQ(row.Date_Stored, At(50));
    EXPECT_EQ(row.Content_Length, 8);
    EXPECT_EQ(test::ReadFile(row.FullPath()), "new body");
}

TEST_F(CacheStoreTest, AnInsertFailureThatOnlyLooksLikeADuplicateDeletesTheNewFile)
{
    // The message says "UNIQUE", the code says trigger: this is not a duplicate key.
    Sql("CREATE TRIGGER no_insert BEFORE INSERT ON Cache "
        "BEGIN SELECT RAISE(ABORT, 'UNIQUE constraint failed: Cache.Resource'); END");
    // The trigger was made by another connection, so the store is opened again and starts out with
    // it in place.
    Reopen();
    const StoreOutcome outcome = store->Cache_Resource_Append(1, GetRequest("h/a"), OkResponse(4), OkHeader(4), T0);
    EXPECT_FALSE(outcome.Stored);
    // 1811 is SQLite's extended code for a constraint raised by a trigger, and the text is the one
    // the trigger was given. Were the error judged by its text, the store would go on to update a
    // row that does not exist.
    EXPECT_EQ(store->StatusText(), "Cache_Resource_Append Error : 1811 - UNIQUE constraint failed: Cache.Resource");
    EXPECT_FALSE(fs::exists(Root() + "h/a"));
    EXPECT_EQ(store->OpenCacheFileCount(), 0);
    EXPECT_EQ(RowCount(), 0);
}

TEST_F(CacheStoreTest, AFailedUpdateOfTheDuplicateRowDeletesTheNewFile)
{
    ASSERT_TRUE(Store("h/a", "old!").Stored);
    // Without the file the row still holds the key, so the append fails to insert and turns to the
    // update, which is where the trigger below stops it.
    fs::remove(Root() + "h/a");
    Sql("CREATE TRIGGER no_update BEFORE UPDATE ON Cache BEGIN SELECT RAISE(ABORT, 'no update'); END");
    Reopen();
    const StoreOutcome outcome = store->Cache_Resource_Append(1, GetRequest("h/a"), OkResponse(4), OkHeader(4), At(9));
    EXPECT_FALSE(outcome.Stored);
    EXPECT_NE(store->StatusText().find("no update"), std::string::npos) << store->StatusText();
    // The new body has no row that describes it, so its file has to go. The old row, left as it
    // was, would otherwise point to octets it knows nothing about.
    EXPECT_FALSE(fs::exists(Root() + "h/a"));
    CacheRow row;
    ASSERT_TRUE(Found("h/a", &row));
    EXPECT_EQ(row.Date_Stored, T0) << "the old row is left as it was";
}

// Another process holds the index locked (BEGIN EXCLUSIVE): the store must never wait for it.
class LockedCacheStoreTest : public CacheStoreTest {
protected:
    // The base comes first, because the second connection needs the path of the index from an open
    // store. The lock itself is taken by each test when it wants it.
    void SetUp() override
    {
        CacheStoreTest::SetUp();
        store->SetLogSink([this](const std::string& line) { log.push_back(line); });
        ASSERT_EQ(other.TryOpen(store->DatabasePath()), platform::DbOk);
    }
    void Lock() { ASSERT_EQ(other.TryExecute("BEGIN EXCLUSIVE"), platform::DbOk) << other.ErrorMessage(); }
    void Unlock() { ASSERT_EQ(other.TryExecute("ROLLBACK"), platform::DbOk); }
    // Every regular file below the cache root.
    int BodyFiles() const
    {
        // The error_code forms do not throw, so a cache folder that does not exist yet counts as 0
        // files.
        int count = 0;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(Root(), ec), end; !ec && it != end; it.increment(ec))
            count += it->is_regular_file() ? 1 : 0;
        return count;
    }
    // Measured on the steady clock, which is not moved by changes of the system time, and cut to
    // whole milliseconds.
    template <typename Call> static std::int64_t MillisecondsOf(Call&& call)
    {
        const auto start = std::chrono::steady_clock::now();
        call();
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    }

    // Destroyed before the store of the base class, so a lock still held at the end of a failed
    // test is gone when the store shuts down.
    platform::Database other;
    std::vector<std::string> log;
};

TEST_F(LockedCacheStoreTest, AStoreIsSkippedAtOnceAndTheLogToldOnceAMinute)
{
    ASSERT_TRUE(Store("h/kept", "kept").Stored);
    Lock();
    StoreOutcome outcome;
    // 50 ms leaves room for a slow machine and none for a wait on a busy lock. The refusal has to
    // come at the header, before a body file is kept.
    EXPECT_LT(MillisecondsOf([&] { outcome = Store("h/a", "body", 1, At(10)); }), 50);
    EXPECT_FALSE(outcome.Stored);
    EXPECT_EQ(outcome.Reason, "not stored: the cache index is locked by another process");
    EXPECT_EQ(store->OpenCacheFileCount(), 0);
    EXPECT_EQ(BodyFiles(), 1) << "only the copy stored before";
    EXPECT_TRUE(Found("h/kept")) << "the index's journal lets lookups read past the lock";
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("locked by another process"), std::string::npos) << log[0];

    // The first line was logged at At(10). At(69) is 59 seconds later and stays silent; At(70) is
    // a full minute later and logs again. The store goes by the time passed in, so the test need
    // not wait.
    EXPECT_FALSE(Store("h/b", "body", 1, At(69)).Stored);
    EXPECT_EQ(log.size(), 1u) << "within the minute";
    EXPECT_FALSE(Store("h/b", "body", 1, At(70)).Stored);
    EXPECT_EQ(log.size(), 2u) << "a minute later";

    // Locked between the response header and the end of the body: the copy goes too.
    Unlock();
    ASSERT_TRUE(store->Cache_Resource_Append(1, GetRequest("h/c"), OkResponse(4), OkHeader(4), At(80)).Stored);
    ASSERT_TRUE(store->Cache_Body_Write(1, "cccc", At(80)));
    Lock();
    // Without a started writer the row has to be completed here, and the lock prevents that. The
    // body arrived whole, but a copy that the index cannot call complete is given up at once, file
    // included.
    EXPECT_LT(MillisecondsOf([&] { outcome = store->Cache_Body_Finish(1); }), 50);
    EXPECT_FALSE(outcome.Stored);
    EXPECT_EQ(outcome.Reason, "not stored: the cache index was locked by another process when the body ended");
    EXPECT_EQ(BodyFiles(), 1);
    // At(80) is 10 seconds after the last line, so this refusal adds none.
    EXPECT_EQ(log.size(), 2u);

    Unlock();
    // The lock has left nothing behind that blocks these keys, not even h/c, whose header had been
    // entered before. With h/kept that makes four rows.
    for (const char* url : {"h/a", "h/b", "h/c"}) {
        EXPECT_TRUE(Store(url, "body", 1, At(90)).Stored) << url;
        EXPECT_TRUE(Found(url)) << url;
    }
    EXPECT_EQ(RowCount(), 4);
}

TEST_F(LockedCacheStoreTest, WithARollbackJournalALockedLookupIsAMissAtOnce)
{
    ASSERT_TRUE(Store("h/kept", "kept").Stored);
    // Another process reading while the proxy started: the index keeps its rollback journal,
    // under which a lock keeps readers out as well.
    const std::string database = store->DatabasePath();
    // Both connections are closed first, because SQLite changes the journal mode away from WAL
    // only for the sole connection on the file.
    store.reset();
    other.Close();
    ASSERT_EQ(other.TryOpen(database), platform::DbOk);
    // The open transaction with a read in it holds a shared lock, and under that lock the store
    // cannot switch the file to WAL when it opens.
    ASSERT_EQ(other.TryExecute("PRAGMA journal_mode = DELETE; BEGIN; SELECT count(*) FROM Cache;"), platform::DbOk);
    Reopen();
    // Reopen made a new store, which does not have the sink that SetUp gave to the old one.
    store->SetLogSink([this](const std::string& line) { log.push_back(line); });
    // The reading transaction has to end before Lock, since SQLite does not start a transaction
    // inside another.
    ASSERT_EQ(other.TryExecute("COMMIT"), platform::DbOk);
    Lock();
    // Starts as true, so the false that is checked must come from the lookup.
    bool found = true;
    EXPECT_LT(MillisecondsOf([&] { found = Found("h/kept"); }), 50);
    EXPECT_FALSE(found);
    EXPECT_FALSE(Store("h/a", "body").Stored);
    EXPECT_EQ(log.size(), 1u);
    Unlock();
    EXPECT_TRUE(Found("h/kept"));
    EXPECT_TRUE(Store("h/a", "body").Stored);
}

// The query takes part in the name of the body file. If it did not, the three bodies would
// overwrite each other while their rows still looked distinct.
TEST_F(CacheStoreTest, KeysDifferingOnlyInTheirQueryKeepFilesOfTheirOwn)
{
    const char* keys[] = {"h/a.php?x=1", "h/a.php?x=2", "h/a.php"};
    for (const char* key : keys)
        ASSERT_TRUE(Store(key, std::string("body of ") + key).Stored) << key;
    for (const char* key : keys) {
        CacheRow row;
        ASSERT_TRUE(Found(key, &row)) << key;
        EXPECT_EQ(test::ReadFile(row.FullPath()), std::string("body of ") + key);
    }
}

TEST_F(CacheStoreTest, DocsAndDocsWithASlashNeverAnswerForEachOther)
{
    ASSERT_TRUE(Store("h/docs", "the file docs").Stored);
    // "h/docs/" needs a folder where the file of "h/docs" lies: that copy goes.
    ASSERT_TRUE(Store("h/docs/", "the folder docs").Stored);
    EXPECT_FALSE(Found("h/docs"));
    CacheRow row;
    ASSERT_TRUE(Found("h/docs/", &row));
    // A key that ends in a slash has no last part to name a file after, so its body gets a fixed
    // name inside the folder.
    EXPECT_EQ(row.FullPath(), Root() + "h/docs/%index.htm");
    EXPECT_EQ(test::ReadFile(row.FullPath()), "the folder docs");

    // Now the folder stands where "h/docs" would have its file.
    const StoreOutcome outcome = Store("h/docs", "the file docs");
    // One path cannot be a file and a folder at once. A file gives way to a folder, but a folder,
    // which may hold other copies, does not give way to a file: the new response is refused and
    // the copy inside stays.
    EXPECT_FALSE(outcome.Stored);
    EXPECT_FALSE(Found("h/docs"));
    ASSERT_TRUE(Found("h/docs/", &row));
    EXPECT_EQ(test::ReadFile(row.FullPath()), "the folder docs");
}

TEST_F(CacheStoreTest, AStoredCopyIsReplacedByTheNextStorableResponse)
{
    ASSERT_TRUE(Store("h/a", "version 1").Stored);
    CacheRow first;
    ASSERT_TRUE(Found("h/a", &first));
    CachedAnswer serving = store->Cache_Answer_Open(first, T0); // a client still reading the old copy

    // Stored on another slot while the first answer is still open. The new body may not be written
    // into the old one in place, or the client reading it would receive a mixture of both.
    ASSERT_TRUE(Store("h/a", "version two", 2, At(5)).Stored);
    CacheRow second;
    ASSERT_TRUE(Found("h/a", &second));
    EXPECT_EQ(second.Date_Stored, At(5));
    EXPECT_EQ(test::ReadFile(second.FullPath()), "version two");
    EXPECT_EQ(test::SentOctets(serving.Body), "version 1");
    EXPECT_EQ(RowCount(), 1);
}

TEST_F(CacheStoreTest, AStrayFileCountsAsAbsent)
{
    // A file without a row, at the very path that the new copy needs. The index decides what is
    // stored, so the file neither blocks the store nor survives it.
    fs::create_directories(Root() + "h");
    test::WriteFile(Root() + "h/a", "left over from something");
    ASSERT_TRUE(Store("h/a", "real").Stored);
    EXPECT_EQ(test::ReadFile(Root() + "h/a"), "real");
}

TEST_F(CacheStoreTest, DeleteRemovesOnlyRegularFilesInsideTheRoot)
{
    ASSERT_TRUE(Store("h/a", "body").Stored);
    CacheRow row;
    ASSERT_TRUE(Found("h/a", &row));
    EXPECT_TRUE(store->Cache_Resource_Delete(row));
    EXPECT_FALSE(Found("h/a"));
    EXPECT_FALSE(fs::exists(Root() + "h/a"));

    // A row whose folder points outside the cache: the row goes, the file outside stays.
    TempFolder outside;
    test::WriteFile(outside.Path() + "/victim", "keep");
    ASSERT_TRUE(Store("h/b", "body").Stored);
    // Points the row at a file that exists but lies outside the root. The stored path must be
    // checked against the root before deleting, however the row came by it.
    Sql("UPDATE Cache SET RW_Path = '" + outside.Path() + "/', RW_Name = 'victim' WHERE Resource = 'h/b'");
    ASSERT_TRUE(Found("h/b", &row));
    // Removing the row counts as success even though the file was left alone on purpose.
    EXPECT_TRUE(store->Cache_Resource_Delete(row));
    EXPECT_FALSE(Found("h/b"));
    EXPECT_TRUE(fs::exists(outside.Path() + "/victim"));

    // A symbolic link in place of a body file is not followed, neither to answer nor to delete.
    ASSERT_TRUE(Store("h/c", "body").Stored);
    fs::remove(Root() + "h/c");
    // The target holds "keep", four octets like the stored "body", so the length would match. Only
    // a look at the kind of file can tell that this is not the copy.
    fs::create_symlink(outside.Path() + "/victim", Root() + "h/c");
    ASSERT_TRUE(Found("h/c", &row));
    EXPECT_EQ(store->Cache_Answer_Open(row, T0).outcome, CachedAnswer::Outcome::Inconsistent);
    EXPECT_FALSE(Found("h/c"));
    // The row goes, but the link stays too, since it is not a regular file and so not one the
    // store deletes.
    EXPECT_TRUE(fs::is_symlink(Root() + "h/c"));
    EXPECT_EQ(test::ReadFile(outside.Path() + "/victim"), "keep");
}

TEST_F(CacheStoreTest, AnInconsistentCopyIsDroppedAndForwarded)
{
    ASSERT_TRUE(Store("h/short", std::string(1000, 'x')).Stored);
    // One octet short is enough. An answer that announced 1000 octets and sent 999 would leave the
    // client waiting or with a broken body, so the store drops the row and the file and the
    // request can be forwarded.
    fs::resize_file(Root() + "h/short", 999);
    CacheRow row;
    ASSERT_TRUE(Found("h/short", &row));
    const CachedAnswer answer = store->Cache_Answer_Open(row, T0);
    EXPECT_EQ(answer.outcome, CachedAnswer::Outcome::Inconsistent);
    EXPECT_NE(answer.Reason.find("999 octets"), std::string::npos) << answer.Reason;
    EXPECT_FALSE(Found("h/short"));
    EXPECT_FALSE(fs::exists(Root() + "h/short"));

    // Content_Length 0 takes the file's length.
    ASSERT_TRUE(Store("h/any", std::string(500, 'y')).Stored);
    // A length of 0 in the row is read as "not stated" once a file is there, so the 500 octets of
    // the file are announced.
    Sql("UPDATE Cache SET Content_Length = 0 WHERE Resource = 'h/any'");
    ASSERT_TRUE(Found("h/any", &row));
    CachedAnswer any = store->Cache_Answer_Open(row, T0);
    ASSERT_EQ(any.outcome, CachedAnswer::Outcome::Ready);
    EXPECT_NE(any.Header.find("\r\nContent-Length: 500\r\n"), std::string::npos);

    // An empty body file is an empty body when the row says nothing else.
    fs::resize_file(Root() + "h/any", 0);
    EXPECT_EQ(store->Cache_Answer_Open(row, T0).outcome, CachedAnswer::Outcome::Ready);
}

TEST_F(CacheStoreTest, TheWatchdogClosesOnlyAStalledFile)
{
    // File numbers are given by the lowest free one, not by the slot: slots 4 and 9 get 1 and 2,
    // and 3 is next.
    ASSERT_TRUE(store->Cache_Resource_Append(4, GetRequest("h/four"), OkResponse(100), OkHeader(100), T0).Stored);
    ASSERT_TRUE(store->Cache_Resource_Append(9, GetRequest("h/nine"), OkResponse(100), OkHeader(100), T0).Stored);
    EXPECT_EQ(store->CacheFileNumber(4), 1);
    EXPECT_EQ(store->CacheFileNumber(9), 2);
    EXPECT_EQ(store->OpenCacheFileCount(), 2);
    EXPECT_EQ(store->LowestFreeFileNumber(), 3);

    EXPECT_TRUE(store->Cache_Body_Write(4, "data", At(10)));
    EXPECT_TRUE(store->Cache_Body_Write(9, "data", At(30)));
    EXPECT_EQ(store->LastCacheWrite(9), At(30));
    // Slot 4 was last written at At(10). 59 seconds later nothing is closed, and at exactly 60 it
    // is. Slot 9, written at At(30), has then been idle for 40 seconds and stays open.
    EXPECT_EQ(store->Cache_Files_Watchdog(At(69), 60), std::vector<int>{});
    EXPECT_EQ(store->Cache_Files_Watchdog(At(70), 60), std::vector<int>{4});
    EXPECT_EQ(store->CacheFileNumber(4), 0);
    EXPECT_EQ(store->CacheFileNumber(9), 2);
    EXPECT_EQ(store->OpenCacheFileCount(), 1);
    // The number of the closed file is free again while the higher one is still in use.
    EXPECT_EQ(store->LowestFreeFileNumber(), 1);
    EXPECT_FALSE(fs::exists(Root() + "h/four"));

    // A write starts the time anew: from At(85) the limit is reached at At(145), not at the At(90)
    // that the earlier write would have given.
    EXPECT_TRUE(store->Cache_Body_Write(9, "more", At(85)));
    EXPECT_EQ(store->Cache_Files_Watchdog(At(144), 60), std::vector<int>{});
    EXPECT_EQ(store->Cache_Files_Watchdog(At(145), 60), std::vector<int>{9});
    EXPECT_EQ(store->OpenCacheFileCount(), 0);
    EXPECT_EQ(store->Cache_Files_Watchdog(At(1000), 60), std::vector<int>{});
    EXPECT_EQ(RowCount(), 0);
}

TEST_F(CacheStoreTest, ClearCacheStartsTheScriptOnTheRootAndEmptiesTheTable)
{
    // The store looks for the script in the application folder and asks for a start only if it is
    // there. The hook then just records the call.
    fs::copy_file(test::SourcePath("cache/Cache_Clean.bat"), app.Path() + "/Cache_Clean.bat");
    ASSERT_TRUE(Store("h/a", "body").Stored);
    // A body still arriving on slot 2 when the cache is cleared. Clearing has to close it as well,
    // or its later finish would put a copy into a cache that was just emptied.
    ASSERT_TRUE(store->Cache_Resource_Append(2, GetRequest("h/b"), OkResponse(9), OkHeader(9), T0).Stored);
    EXPECT_TRUE(store->Clear_Cache());
    ASSERT_EQ(scriptStarts.size(), 1u);
    EXPECT_EQ(scriptStarts[0].first, store->AppDir() + "/Cache_Clean.bat");
    EXPECT_EQ(scriptStarts[0].second, Root());
    EXPECT_EQ(Root().front(), '/');
    EXPECT_EQ(RowCount(), 0);
    EXPECT_EQ(store->OpenCacheFileCount(), 0);
    EXPECT_FALSE(store->Cache_Body_Write(2, "late", T0));

    // Without the script the table is emptied all the same.
    fs::remove(app.Path() + "/Cache_Clean.bat");
    ASSERT_TRUE(Store("h/c", "body").Stored);
    EXPECT_TRUE(store->Clear_Cache());
    // Still one start, the one from before: without the script there is nothing to run, but the
    // rows go and the call reports success.
    EXPECT_EQ(scriptStarts.size(), 1u);
    EXPECT_EQ(RowCount(), 0);
}

TEST_F(CacheStoreTest, ClearCacheWithTheRealScriptEmptiesTheFolder)
{
    fs::copy_file(test::SourcePath("cache/Cache_Clean.bat"), app.Path() + "/Cache_Clean.bat");
    // A store without hooks, so the script is really started. It has its own settings and works on
    // the same folder as the store of the fixture.
    Settings plain;
    CacheStore real(plain, app.Path());
    ASSERT_TRUE(real.Open());
    ASSERT_TRUE(real.Cache_Resource_Append(1, GetRequest("h/dir/a"), OkResponse(1), OkHeader(1), T0).Stored);
    real.Cache_Body_Write(1, "x", T0);
    ASSERT_TRUE(real.Cache_Body_Finish(1).Stored);
    ASSERT_TRUE(real.Clear_Cache());
    // Clear_Cache does not wait for the script to end, so the folder is polled every 20 ms, for 10
    // seconds at most. The checks below then decide, so a script that is too slow fails the test
    // instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::is_empty(real.CacheRootPath()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(fs::is_empty(real.CacheRootPath()));
    EXPECT_TRUE(fs::is_directory(real.CacheRootPath()));
}

TEST_F(CacheStoreTest, StoreResourceTakesOnlyTheKeyOfSlotOne)
{
    const RequestHeaderRecord request = GetRequest("h/typed.htm");
    // The key is not the Url of the request, so the response at hand would be filed under a name
    // it does not belong to.
    const StoreOutcome other = store->Store_Resource("h/other.htm", request, OkResponse(3), OkHeader(3), T0);
    EXPECT_FALSE(other.Stored);
    EXPECT_NE(other.Reason.find("is not the request of slot 1"), std::string::npos);
    EXPECT_FALSE(fs::exists(Root() + "h/other.htm"));

    const StoreOutcome typed = store->Store_Resource(" http://h/typed.htm ", request, OkResponse(3), OkHeader(3), T0);
    ASSERT_TRUE(typed.Stored) << typed.Reason;
    EXPECT_TRUE(store->Cache_Body_Write(1, "abc", T0));
    EXPECT_TRUE(store->Cache_Body_Finish(1).Stored);
    EXPECT_TRUE(Found("h/typed.htm"));
}

// ---- the cleaning script on its own ----

class CacheCleanScript : public ::testing::Test {
protected:
    TempFolder app;
    TempFolder outside;
    // Built from app and from nothing else, so app has to be declared before it.
    std::string root = app.Path() + "/Cache";
    std::string script = test::SourcePath("cache/Cache_Clean.bat");

    void SetUp() override
    {
        // The tree holds what a simple pattern misses or trips over: a nested folder, names that
        // begin with one or two dots, and a name with a space. The two links lead outside, to a
        // folder and to a file, to show whether the script follows them.
        fs::create_directories(root + "/h/dir");
        test::WriteFile(root + "/h/dir/a", "a");
        test::WriteFile(root + "/.hidden", "b");
        test::WriteFile(root + "/..dots", "c");
        test::WriteFile(root + "/name with space", "d");
        test::WriteFile(outside.Path() + "/victim", "keep");
        fs::create_directory_symlink(outside.Path(), root + "/linked-folder");
        fs::create_symlink(outside.Path() + "/victim", root + "/h/linked-file");
    }

    // Runs the script by way of a shell and returns its exit code, or -1 if the shell did not exit
    // normally. `arguments` is put into the command as it stands, so the caller quotes paths and
    // decides how many arguments there are.
    int Run(const std::string& workingDirectory, const std::string& arguments)
    {
        const std::string command =
            "cd '" + workingDirectory + "' && /bin/sh '" + script + "' " + arguments + " 2>/dev/null";
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    bool Untouched() { return fs::exists(root + "/h/dir/a") && fs::exists(root + "/.hidden"); }
};

TEST_F(CacheCleanScript, EmptiesTheRootWithoutFollowingLinks)
{
    // The script wants to be started in the folder it is to empty and also to be given that folder
    // as its argument; the trailing slash is accepted.
    EXPECT_EQ(Run(root, "'" + root + "/'"), 0);
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_TRUE(fs::is_empty(root));
    // The links themselves are gone with the rest, but the file they led to must still have its
    // content.
    EXPECT_EQ(test::ReadFile(outside.Path() + "/victim"), "keep");
}

// A script that deletes a whole tree has to be sure of its target, so each call breaks one of the
// conditions: the working directory, an absolute path, exactly one argument, the name Cache. An
// exit code other than 0 is the sign of refusal.
TEST_F(CacheCleanScript, RefusesAnyOtherFolder)
{
    EXPECT_NE(Run(app.Path(), "'" + root + "'"), 0) << "working directory is not the root";
    EXPECT_NE(Run(root, "Cache"), 0) << "a relative path";
    EXPECT_NE(Run(root, ""), 0) << "no argument";
    EXPECT_NE(Run(root, "'" + root + "' '" + root + "'"), 0) << "two arguments";
    EXPECT_NE(Run(app.Path(), "'" + app.Path() + "'"), 0) << "a folder not named Cache";
    // The path contains "Cache" and leads back to the working directory, but it does so through
    // ".." and its last part is another folder, so it may not pass for the root.
    EXPECT_NE(Run(root + "/h", "'" + root + "/h/../../Cache/h'"), 0);
    fs::create_directory_symlink(outside.Path(), app.Path() + "/Cache2");
    EXPECT_NE(Run(outside.Path(), "'" + app.Path() + "/Cache2'"), 0) << "not named Cache";
    // The exit codes alone would not show a script that deletes first and complains afterwards, so
    // the files are checked as well.
    EXPECT_TRUE(Untouched());
    EXPECT_EQ(test::ReadFile(outside.Path() + "/victim"), "keep");
}

} // namespace
} // namespace vp
