/*
 * Checks the parser that fills a RequestHeaderRecord from a request's text: its return value, the
 * members it sets and the values of an earlier request it leaves standing. One record can serve
 * several requests, so three outcomes matter. Text that does not open with an accepted request
 * line leaves the record alone; an accepted method with an unusable target clears it but keeps the
 * method; a usable line fills it, and the header lines are then read in order. Further tests cover
 * the cache path limit, Cache-Control values and the log of unknown lines, which must not show
 * credentials.
 */
#include "http/DiagnosticFile.h"
#include "http/RequestHeader.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>
#include <limits>
#include <string>

namespace vp {
namespace {

// A record holding values of an earlier request, to see what a parse touches.
RequestHeaderRecord Previous()
{
    // The values differ from those of a fresh record, so a member that was skipped and one that
    // was reset look different afterwards. CC_Max_Age is 5, for instance, where a cleared record
    // has -1.
    RequestHeaderRecord r;
    r.Method = "POST";
    r.Url = "old.example/x";
    r.CacheKey = "old.example/x";
    r.Host = "old.example";
    r.CC_Max_Age = 5;
    r.Head_Probe = "HEAD";
    r.Head_Probe_Answered = "HEAD";
    r.Authorization_Exist = true;
    return r;
}

// What should have become of the earlier record. The return value alone cannot tell, since
// Untouched and Cleared rows both expect false.
enum class Touch { Untouched, Cleared, Parsed };

struct LineCase {
    // Becomes part of the test's name, so it has to be unique in the table and made of letters,
    // digits and underscores.
    const char* name;
    // The views point at string literals, which live as long as the program, so the rows stay
    // valid until the tests run.
    std::string_view text;
    bool result;
    Touch touch;
    std::string_view method;
    // url and cacheKey are compared only in Parsed rows, method in Cleared rows too; elsewhere
    // they are left empty.
    std::string_view url;
    std::string_view cacheKey;
};

class RequestLine : public ::testing::TestWithParam<LineCase> {};

// The key is the URL less one trailing slash, with index.htm added for a bare root: "host/a/"
// gives "host/a", "host//" gives "host/" and "host/" gives "host/index.htm". A query stays in the
// key. User info and port 80 are dropped from the URL itself, while port 8080 is kept.
TEST_P(RequestLine, DecidesAndDerivesTheCacheKey)
{
    const LineCase& c = GetParam();
    RequestHeaderRecord r = Previous();
    // The 0 adds nothing to the path length and the nullptr means no log, so the result depends on
    // the text alone.
    EXPECT_EQ(Request_Header_Parse(r, c.text, 0, nullptr), c.result);
    switch (c.touch) {
    // The method is matched by case and the line must end in CR LF, so "get" and a line ending in
    // a bare LF land here, as do pieces of body data.
    case Touch::Untouched:
        EXPECT_EQ(r.Method, "POST");
        EXPECT_EQ(r.Host, "old.example");
        EXPECT_EQ(r.Head_Probe, "HEAD");
        break;
    case Touch::Cleared:
        EXPECT_EQ(r.Method, c.method);
        EXPECT_EQ(r.CacheKey, "");
        EXPECT_EQ(r.Host, "");
        EXPECT_EQ(r.CC_Max_Age, -1);
        EXPECT_EQ(r.Head_Probe, "");
        break;
    case Touch::Parsed:
        EXPECT_EQ(r.Method, c.method);
        EXPECT_EQ(r.Url, c.url);
        EXPECT_EQ(r.CacheKey, c.cacheKey);
        EXPECT_EQ(r.Head_Probe, "");
        EXPECT_EQ(r.Head_Probe_Answered, "");
        EXPECT_FALSE(r.Authorization_Exist);
        break;
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, RequestLine,
    ::testing::Values(
        LineCase{"root",            "GET http://host.example/ HTTP/1.1\r\n\r\n",           true,  Touch::Parsed,    "GET",      "host.example/",           "host.example/index.htm"},
        LineCase{"no_path",         "GET http://host.example HTTP/1.1\r\n\r\n",            true,  Touch::Parsed,    "GET",      "host.example/",           "host.example/index.htm"},
        LineCase{"folder",          "GET http://host.example/docs/ HTTP/1.1\r\n\r\n",      true,  Touch::Parsed,    "GET",      "host.example/docs/",      "host.example/docs"},
        LineCase{"query_kept",      "GET http://host.example/a/b.gif?x=1 HTTP/1.1\r\n\r\n",true,  Touch::Parsed,    "GET",      "host.example/a/b.gif?x=1","host.example/a/b.gif?x=1"},
        LineCase{"one_slash_off",   "GET http://host// HTTP/1.1\r\n\r\n",                  true,  Touch::Parsed,    "GET",      "host//",                  "host/"},
        LineCase{"userinfo_dropped","GET http://al:pw@host/a/ HTTP/1.0\r\n\r\n",           true,  Touch::Parsed,    "GET",      "host/a/",                 "host/a"},
        LineCase{"default_port",    "GET http://host:80/a HTTP/1.1\r\n\r\n",               true,  Touch::Parsed,    "GET",      "host/a",                  "host/a"},
        LineCase{"bare_query",      "GET http://host?q HTTP/1.1\r\n\r\n",                  true,  Touch::Parsed,    "GET",      "host/?q",                 "host/?q"},
        LineCase{"port_kept",       "HEAD http://host:8080/x HTTP/1.1\r\n\r\n",            true,  Touch::Parsed,    "HEAD",     "host:8080/x",             "host:8080/x"},
        LineCase{"option",          "OPTION http://host/ HTTP/1.1\r\n\r\n",                true,  Touch::Parsed,    "OPTION",   "host/",                   "host/index.htm"},
        LineCase{"propfind",        "PROPFIND http://h/d HTTP/1.1\r\n",                    true,  Touch::Parsed,    "PROPFIND", "h/d",                     "h/d"},
        LineCase{"options",         "OPTIONS http://host/ HTTP/1.1\r\n\r\n",               false, Touch::Untouched, "", "", ""},
        LineCase{"connect",         "CONNECT host:443 HTTP/1.1\r\n\r\n",                   false, Touch::Untouched, "", "", ""},
        LineCase{"put",             "PUT http://host/ HTTP/1.1\r\n\r\n",                   false, Touch::Untouched, "", "", ""},
        LineCase{"lower_method",    "get http://host/a/ HTTP/1.0\r\n\r\n",                 false, Touch::Untouched, "", "", ""},
        LineCase{"no_crlf",         "GET http://host/ HTTP/1.1\n\n",                       false, Touch::Untouched, "", "", ""},
        LineCase{"no_space",        "GET\r\n\r\n",                                         false, Touch::Untouched, "", "", ""},
        LineCase{"body_chunk",      "some body bytes\r\nmore\r\n",                         false, Touch::Untouched, "", "", ""},
        LineCase{"origin_form",     "GET /index.html HTTP/1.1\r\n\r\n",                    false, Touch::Cleared,   "GET", "", ""},
        LineCase{"uri_in_query",    "GET /r?u=http://evil.example/ HTTP/1.1\r\n\r\n",      false, Touch::Cleared,   "GET", "", ""},
        LineCase{"no_version",      "GET http://host/\r\n\r\n",                            false, Touch::Cleared,   "GET", "", ""},
        LineCase{"other_scheme",    "OPTION ftp://host/ HTTP/1.1\r\n\r\n",                 false, Touch::Cleared,   "OPTION", "", ""},
        LineCase{"no_host",         "GET http:///x HTTP/1.1\r\n\r\n",                      false, Touch::Cleared,   "GET", "", ""},
        LineCase{"fragment",        "GET http://host/x#y HTTP/1.1\r\n\r\n",                false, Touch::Cleared,   "GET", "", ""}),
    [](const auto& row) { return std::string(row.param.name); });
// clang-format on

TEST(RequestHeaderParse, CachePathLimitCountsTheRootFolder)
{
    // "host/" is 5 characters, and 245 more make 250. A root folder of 5 gives 255, which is
    // accepted; one of 6 gives 256, which is not.
    const std::string key = "host/" + std::string(245, 'a'); // 250 characters
    const std::string text = "GET http://" + key + " HTTP/1.1\r\nHost: host\r\n\r\n";
    RequestHeaderRecord r;
    EXPECT_TRUE(Request_Header_Parse(r, text, 5, nullptr)); // 255: still fits
    EXPECT_EQ(r.Host, "host");
    // Uses the same record again, so the empty Host below also shows that the first parse's "host"
    // was cleared. Unlike a refused target, a path that is too long leaves Url and CacheKey filled
    // in.
    EXPECT_FALSE(Request_Header_Parse(r, text, 6, nullptr));
    EXPECT_EQ(r.Method, "GET");
    EXPECT_EQ(r.Url, key);
    EXPECT_EQ(r.CacheKey, key);
    EXPECT_EQ(r.Host, ""); // header lines were not read
}

TEST(RequestHeaderParse, ReadsTheRecognisedLines)
{
    // Blanks around a value are trimmed, names match in any case, and "; length=3452" behind the
    // date is ignored. The second Host line stands behind the empty line and must not replace the
    // first.
    const std::string text = "GET http://h/p HTTP/1.1\r\n"
                             "Host:   h:81  \r\n"
                             "User-Agent: Test/1.0\r\n"
                             "If-Modified-Since: Sat, 29 Oct 2005 19:43:31 GMT; length=3452\r\n"
                             "If-Unmodified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                             "If-Match: \"a\"\r\n"
                             "if-none-match: \"b\", \"c\"\r\n"
                             "Cache-Control: no-cache, max-age=0\r\n"
                             "\r\n"
                             "Host: body.example\r\n";
    RequestHeaderRecord r;
    ASSERT_TRUE(Request_Header_Parse(r, text, 0, nullptr));
    EXPECT_EQ(r.Host, "h:81");
    EXPECT_EQ(r.User_Agent, "Test/1.0");
    EXPECT_TRUE(r.If_Modified_Since_Exist);
    EXPECT_EQ(r.If_Modified_Since, MakeDateTime(2005, 10, 29, 19, 43, 31));
    EXPECT_TRUE(r.If_Unmodified_Since_Exist);
    EXPECT_EQ(r.If_Unmodified_Since, MakeDateTime(1994, 11, 6, 8, 49, 37));
    EXPECT_EQ(r.If_Match, "\"a\"");
    EXPECT_EQ(r.If_None_Match, "\"b\", \"c\"");
    EXPECT_TRUE(r.CC_No_Cache);
    // 0 is a real value here, distinct from the -1 of an absent max-age.
    EXPECT_EQ(r.CC_Max_Age, 0);
    EXPECT_FALSE(r.Pragma_No_Cache);
    EXPECT_FALSE(r.Authorization_Exist);
}

TEST(RequestHeaderParse, UnreadableConditionalDateIsZeroButPresent)
{
    // Two markers are kept apart: a date that was sent but cannot be read becomes ZeroDate with
    // its Exist flag set, while a line that was not sent leaves UnsetDate and a false flag. The
    // bad date does not make the parse fail.
    RequestHeaderRecord r;
    ASSERT_TRUE(Request_Header_Parse(r, "GET http://h/ HTTP/1.1\r\nIf-Modified-Since: yesterday\r\n\r\n", 0, nullptr));
    EXPECT_TRUE(r.If_Modified_Since_Exist);
    EXPECT_EQ(r.If_Modified_Since, ZeroDate);
    EXPECT_FALSE(r.If_Unmodified_Since_Exist);
    EXPECT_EQ(r.If_Unmodified_Since, UnsetDate);
}

TEST(RequestHeaderParse, StopsAtALineWithoutColonSpace)
{
    // "Accept:text/html" lacks the blank behind its colon, which ends the parse with false. Host,
    // read before it, stays set and User-Agent behind it is never reached, so false does not mean
    // an empty record.
    RequestHeaderRecord r;
    EXPECT_FALSE(Request_Header_Parse(
        r, "GET http://h/ HTTP/1.1\r\nHost: h\r\nAccept:text/html\r\nUser-Agent: u\r\n\r\n", 0, nullptr));
    EXPECT_EQ(r.Host, "h");
    EXPECT_EQ(r.User_Agent, "");
}

TEST(RequestHeaderParse, AnUnfinishedLineIsNotRead)
{
    RequestHeaderRecord r;
    // The last line has no CR LF yet, so its value could still be cut short; it is skipped and the
    // result is still true.
    EXPECT_TRUE(Request_Header_Parse(r, "GET http://h/ HTTP/1.1\r\nHost: h\r\nUser-Agent: partial", 0, nullptr));
    EXPECT_EQ(r.Host, "h");
    EXPECT_EQ(r.User_Agent, "");
}

TEST(RequestHeaderParse, CredentialsAndPragmaMarkers)
{
    const struct {
        std::string_view line;
        bool authorization;
        bool pragmaNoCache;
    } cases[] = {
        {"Authorization: Basic dXNlcjpwdw==", true, false},
        {"AUTHORIZATION: Bearer x", true, false},
        {"Proxy-Authorization: Basic dXNlcjpwdw==", false, false},
        {"X-Authorization: x", false, false},
        {"Pragma: no-cache", false, true},
        {"pragma: x-foo, No-Cache", false, true},
        {"Pragma: cache", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // A new record per row, so a marker set by one row cannot carry over to the next.
        RequestHeaderRecord r;
        const std::string text = "GET http://h/ HTTP/1.1\r\n" + std::string(c.line) + "\r\n\r\n";
        ASSERT_TRUE(Request_Header_Parse(r, text, 0, nullptr));
        EXPECT_EQ(r.Authorization_Exist, c.authorization);
        EXPECT_EQ(r.Pragma_No_Cache, c.pragmaNoCache);
    }
}

TEST(RequestHeaderParse, ASecondRequestStartsFromAClearRecord)
{
    RequestHeaderRecord r;
    const std::string first = "GET http://a/x HTTP/1.1\r\n"
                              "Host: a\r\n"
                              "Authorization: Basic x\r\n"
                              "Pragma: no-cache\r\n"
                              "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                              "Cache-Control: no-store, max-age=9\r\n"
                              "\r\n";
    ASSERT_TRUE(Request_Header_Parse(r, first, 0, nullptr));
    // Set by hand to give the next two parses something to keep and then to clear.
    r.Head_Probe = "HEAD";
    // A later piece of body data does not reset anything.
    EXPECT_FALSE(Request_Header_Parse(r, "name=value&x=y", 0, nullptr));
    EXPECT_EQ(r.Host, "a");
    EXPECT_EQ(r.Head_Probe, "HEAD");

    // Sends none of the first request's header lines, so the defaults below can come only from the
    // reset and not from being overwritten.
    ASSERT_TRUE(Request_Header_Parse(r, "HEAD http://b/y HTTP/1.1\r\nUser-Agent: u\r\n\r\n", 0, nullptr));
    EXPECT_EQ(r.Method, "HEAD");
    EXPECT_EQ(r.Host, "");
    EXPECT_EQ(r.User_Agent, "u");
    EXPECT_FALSE(r.Authorization_Exist);
    EXPECT_FALSE(r.Pragma_No_Cache);
    EXPECT_FALSE(r.If_Modified_Since_Exist);
    EXPECT_EQ(r.If_Modified_Since, UnsetDate);
    EXPECT_FALSE(r.CC_No_Store);
    EXPECT_EQ(r.CC_Max_Age, -1);
    EXPECT_EQ(r.Head_Probe, "");
}

struct CacheControlCase {
    std::string_view value;
    bool noCache, noStore;
    // -1 stands for a directive that was not given.
    std::int32_t maxAge, minFresh, maxStale;
    bool noTransform, onlyIfCached;
};

TEST(RequestHeaderParse, CacheControlDirectives)
{
    // Both the clamp for a number too large to hold, such as 99999999999, and the value of
    // max-stale without an argument, which then accepts any age.
    constexpr std::int32_t big = std::numeric_limits<std::int32_t>::max();
    // clang-format off
    const CacheControlCase cases[] = {
        // value                                   nc     ns     age  fresh stale  nt     oic
        {"no-cache, max-age=0",                    true,  false, 0,   -1,   -1,    false, false},
        {"MAX-AGE=60, max-age=30",                 false, false, 30,  -1,   -1,    false, false},
        {"max-age =5",                             false, false, -1,  -1,   -1,    false, false},
        {"max-age=abc",                            false, false, 0,   -1,   -1,    false, false},
        {"max-age=2.5",                            false, false, 2,   -1,   -1,    false, false},
        {"max-age=3.5",                            false, false, 4,   -1,   -1,    false, false},
        {"max-age=99999999999",                    false, false, big, -1,   -1,    false, false},
        {"min-fresh=10,max-stale",                 false, false, -1,  10,   big,   false, false},
        {"max-stale=5, max-age=\"7\"",             false, false, 7,   -1,   5,     false, false},
        {" no-store ,no-transform, only-if-cached ", false, true, -1, -1,   -1,    true,  true},
        {"private, public, s-maxage=5",            false, false, -1,  -1,   -1,    false, false},
        {"nocache",                                false, false, -1,  -1,   -1,    false, false},
    };
    // clang-format on
    for (const auto& c : cases) {
        // In the rows above, the last of repeated directives wins, so 60 then 30 gives 30. Halves
        // round to the even number: 2.5 gives 2 and 3.5 gives 4. Text that is no number gives 0,
        // quotes around a number are ignored, and a blank before "=" makes the name unknown,
        // leaving -1.
        SCOPED_TRACE(c.value);
        RequestHeaderRecord r;
        // The joined text is a temporary that lives until the call returns, so the record's values
        // are checked only after the text is gone.
        ASSERT_TRUE(Request_Header_Parse(
            r, "GET http://h/ HTTP/1.1\r\nCache-Control: " + std::string(c.value) + "\r\n\r\n", 0, nullptr));
        EXPECT_EQ(r.CC_No_Cache, c.noCache);
        EXPECT_EQ(r.CC_No_Store, c.noStore);
        EXPECT_EQ(r.CC_Max_Age, c.maxAge);
        EXPECT_EQ(r.CC_Min_Fresh, c.minFresh);
        EXPECT_EQ(r.CC_Max_Stale, c.maxStale);
        EXPECT_EQ(r.CC_No_Transform, c.noTransform);
        EXPECT_EQ(r.CC_Only_if_Cached, c.onlyIfCached);
    }
}

TEST(RequestHeaderParse, LogsUnknownLinesWithoutCredentials)
{
    test::TempFolder folder;
    ASSERT_TRUE(folder.Ok());
    // Receives lines whose names the parser does not know. Host, Cookie, Accept and both
    // authorization lines are absent from the expected text, and X-Api-Key keeps its name but
    // loses its value.
    DiagnosticFile unknown(folder.File("UA_Request_Get_UNKNOWN.txt"));
    RequestHeaderRecord r;
    ASSERT_TRUE(Request_Header_Parse(r,
                                     "GET http://h/ HTTP/1.1\r\n"
                                     "Host: h\r\n"
                                     "Connection: keep-alive\r\n"
                                     "Accept-Encoding: gzip,  deflate \r\n"
                                     "Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"
                                     "Proxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"
                                     "X-Api-Key: s3cret\r\n"
                                     "Host : spaced\r\n"
                                     "Cookie: a=b\r\n"
                                     "Accept: */*\r\n"
                                     "\r\n",
                                     0, &unknown));
    // Has to come before the file is read back, so that what was logged is on disk.
    unknown.Flush();
    // Logged lines keep their order and their spacing, down to the two blanks before "deflate" and
    // the one behind it.
    EXPECT_EQ(test::ReadFile(unknown.Path()), "Connection: keep-alive\r\n"
                                              "Accept-Encoding: gzip,  deflate \r\n"
                                              "X-Api-Key: <hidden>\r\n"
                                              "Host : spaced\r\n");
    EXPECT_EQ(r.Host, "h"); // "Host " is another name
    // Without a file the parse goes on just the same.
    RequestHeaderRecord other;
    EXPECT_TRUE(
        Request_Header_Parse(other, "GET http://h/ HTTP/1.1\r\nConnection: close\r\nHost: h\r\n\r\n", 0, nullptr));
    EXPECT_EQ(other.Host, "h");
}

TEST(CacheControlDirectives, SplitsEveryComma)
{
    // Quotes do not protect a comma, so private="a,b" is cut in two and the text gives five
    // entries: no-cache, an empty one, Max-Age, private and the rest b". Names come back trimmed
    // and in upper case.
    const auto d = CacheControlDirectives("no-cache,, Max-Age=12x , private=\"a,b\"");
    // Has to stop the test on a mismatch, because the lines below index up to d[4].
    ASSERT_EQ(d.size(), 5u);
    EXPECT_EQ(d[0].name, "NO-CACHE");
    EXPECT_EQ(d[1].name, "");
    EXPECT_EQ(d[2].name, "MAX-AGE");
    // Digits are read up to the first other character, so "12x" gives 12.
    EXPECT_EQ(d[2].argument, 12);
    EXPECT_EQ(d[3].name, "PRIVATE");
    EXPECT_EQ(d[4].name, "B\"");
}

} // namespace
} // namespace vp
