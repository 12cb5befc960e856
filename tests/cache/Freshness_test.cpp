/*
 * Checks the rules by which a cached response is stored, aged, reused, revalidated or refused.
 * Inputs are header lines as a server or client would send them: Stored turns them into a cached
 * copy, Request_Header_Parse turns them into a request, and the result goes to the function under
 * test. Times are offsets in seconds from the fixed T0, so no result depends on the clock of the
 * machine. The larger tests run tables of cases and compare the wording of a result by fragment,
 * so a reason can be reworded as long as the fragment stays.
 */
#include "CacheTestSupport.h"
#include "cache/Freshness.h"

#include <functional>
#include <gtest/gtest.h>

namespace vp {
namespace {

using test::At;
using test::T0;

// Gives the text for a date field at an offset from T0; a negative offset lies before it.
// Date(-100), for example, is the moment 14:05:29 on the day of T0.
std::string Date(std::int64_t secondsAfterT0)
{
    return HttpDate(At(secondsAfterT0));
}

// A copy stored from "HTTP/1.1 <status>" with `fields` (CR LF added to each), received at
// `received` seconds after T0, its request sent at `requested`.
StoredResponse Stored(std::vector<std::string> fields, std::int64_t received = 0, std::string status = "200 OK",
                      std::int64_t requested = 0)
{
    // Only the three columns set below matter to these tests; the others keep their defaults.
    CacheRow row;
    // The status argument carries code and reason together, such as "404 Not Found", because it is
    // pasted straight into the status line.
    row.Response_Header = "HTTP/1.1 " + status + "\r\n";
    // The CR LF is added here, so an entry in `fields` must not bring its own. The request fields
    // in the tables below work the other way round and must end in CR LF themselves.
    for (const std::string& f : fields)
        row.Response_Header += f + "\r\n";
    row.Date_Stored = At(received);
    // The minimum keeps the request from being later than the arrival, so the response delay is
    // never negative. Requested 0 and received 5 give a delay of 5 s.
    row.Request_Time = At(std::min(requested, received));
    return Stored_Response_Of(row);
}

// The order of precedence is s-maxage, max-age, Expires minus Date, then a tenth of the time since
// Last-Modified. With Last-Modified 1000 s before Date the heuristic gives 100 s; at 30 days it
// would give 259200 s and is capped at 86400. An Expires that cannot be read counts as already
// expired, and an unreadable Date gives 0 even beside max-age=600. The 302 row shows that the
// heuristic depends on the status.
TEST(Freshness, LifetimeComesFromTheFirstRuleThatApplies)
{
    struct Case {
        const char* name;
        std::vector<std::string> fields;
        std::string status;
        std::int64_t lifetime;
        // A fragment expected in Lifetime::Source, which names the rule that was chosen. It tells
        // apart rows whose lifetime is 0 for different reasons.
        const char* source;
    };
    // clang-format off
    const Case cases[] = {
        {"s-maxage before max-age",       {"Date: " + Date(0), "Cache-Control: max-age=60, s-maxage=30"}, "200 OK", 30, "s-maxage 30"},
        {"max-age before Expires",        {"Date: " + Date(0), "Cache-Control: max-age=60", "Expires: " + Date(600)}, "200 OK", 60, "max-age 60"},
        {"quoted max-age",                {"Cache-Control: max-age=\"45\""}, "200 OK", 45, "max-age 45"},
        {"max-age=0",                     {"Cache-Control: max-age=0", "ETag: \"a\""}, "200 OK", 0, "max-age 0"},
        {"Expires minus Date",            {"Date: " + Date(0), "Expires: " + Date(100)}, "200 OK", 100, "Expires"},
        {"Expires before Date",           {"Date: " + Date(0), "Expires: " + Date(-100)}, "200 OK", 0, "Expires"},
        {"Expires that is no date",       {"Date: " + Date(0), "Expires: 0"}, "200 OK", 0, "its Expires cannot be read"},
        {"a Date that is no date",        {"Date: yesterday", "Cache-Control: max-age=600"}, "200 OK", 0, "its Date cannot be read"},
        {"upper-case names are no date",  {"Date: SUN, 05 MAR 2006 14:07:09 GMT", "Cache-Control: max-age=600"}, "200 OK", 600, "max-age 600"},
        {"heuristic: 10 % since Last-Modified", {"Date: " + Date(0), "Last-Modified: " + Date(-1000)}, "200 OK", 100, "heuristic"},
        {"heuristic at most a day",       {"Date: " + Date(0), "Last-Modified: " + Date(-30 * 86400)}, "200 OK", 86400, "heuristic"},
        {"heuristic for a 404",           {"Date: " + Date(0), "Last-Modified: " + Date(-1000)}, "404 Not Found", 100, "heuristic"},
        {"no heuristic for a 302",        {"Date: " + Date(0), "Last-Modified: " + Date(-1000)}, "302 Found", 0, "no freshness"},
        {"no heuristic without a date",   {"Date: " + Date(0), "Last-Modified: soon"}, "200 OK", 0, "no freshness"},
        {"a validator alone",             {"Date: " + Date(0), "ETag: \"a\""}, "200 OK", 0, "no freshness"},
    };
    // clang-format on
    for (const Case& c : cases) {
        // Adds the name of the row to any failure in this pass of the loop; without it, a failed
        // row could not be told from the others.
        SCOPED_TRACE(c.name);
        const Lifetime l = Freshness_Lifetime(Stored(c.fields, 0, c.status));
        EXPECT_EQ(l.Seconds, c.lifetime) << l.Source;
        EXPECT_NE(l.Source.find(c.source), std::string::npos) << l.Source;
    }
    // Without a Date, Expires counts from the time the copy arrived.
    EXPECT_EQ(Freshness_Lifetime(Stored({"Expires: " + Date(100)}, 10)).Seconds, 90);
    // The heuristic also falls back to the arrival time when there is no Date: from -990 to 10 is
    // 1000 s, a tenth of which is 100. Counting from T0 instead would give 99.
    EXPECT_EQ(Freshness_Lifetime(Stored({"Last-Modified: " + Date(-990)}, 10)).Seconds, 100);
}

// The age on arrival is the larger of two values: arrival minus Date, not below 0, and the Age
// field plus the response delay. The time since arrival is then added. In "Age plus the response
// delay" the Date equals the arrival, giving 0, while Age 10 plus 5 s of delay gives 15, and 15
// wins. An unreadable Age is ignored, and a `now` before the arrival must not give a negative age.
TEST(Freshness, CurrentAgeAsRfc9111Computes)
{
    struct Case {
        const char* name;
        std::vector<std::string> fields;
        // All three are offsets from T0. A `now` equal to `received` leaves no resident time, so
        // such a row shows the age on arrival alone.
        std::int64_t requested, received, now;
        std::int64_t age;
    };
    // clang-format off
    const Case cases[] = {
        {"resident time only",             {"Date: " + Date(0)},                 0, 0,  30, 30},
        {"the origin's Age",               {"Date: " + Date(0), "Age: 100"},     0, 0,  0, 100},
        {"Age plus resident time",         {"Date: " + Date(0), "Age: 100"},     0, 0,  5, 105},
        {"Date older than the arrival",    {"Date: " + Date(-50)},               0, 0,  10, 60},
        {"Age plus the response delay",    {"Date: " + Date(5), "Age: 10"},      0, 5,  5, 15},
        {"the larger of both",             {"Date: " + Date(-40), "Age: 10"},    0, 0,  0, 40},
        {"a Date ahead of our clock",      {"Date: " + Date(500)},               0, 0,  7, 7},
        {"no Date",                        {},                                   0, 0,  3, 3},
        {"an Age that is no number",       {"Date: " + Date(0), "Age: soon"},    0, 0,  1, 1},
        {"of a list the first",            {"Date: " + Date(0), "Age: 20, 99"},  0, 0,  0, 20},
        {"a clock that went back",         {"Date: " + Date(0)},                 0, 0,  -9, 0},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The table lists the request time before the arrival, but Stored takes the arrival second
        // and the request time last. Both are plain integers, so the compiler would not notice a
        // swap.
        EXPECT_EQ(Current_Age(Stored(c.fields, c.received, "200 OK", c.requested), At(c.now)), c.age);
    }
}

// A response needs a status that may be stored and something to reuse it by: a lifetime or a
// validator. A 302 or 500 needs an explicit lifetime, so an ETag alone is not enough for the 302,
// while it is for a 301 or 410. A request with Authorization blocks storing unless the response
// says public, s-maxage or must-revalidate. no-store on either side refuses, as does private on
// the response.
TEST(Freshness, StoringRules)
{
    struct Case {
        const char* name;
        std::vector<std::string> fields;
        std::string status;
        std::string requestFields;
        const char* refusal; // "" when stored
    };
    // clang-format off
    const Case cases[] = {
        {"max-age",                    {"Cache-Control: max-age=60"}, "200 OK", "", ""},
        {"s-maxage",                   {"Cache-Control: s-maxage=60"}, "200 OK", "", ""},
        {"Expires",                    {"Expires: " + Date(60)}, "200 OK", "", ""},
        {"an ETag",                    {"ETag: \"a\""}, "200 OK", "", ""},
        {"a Last-Modified",            {"Last-Modified: " + Date(-60)}, "200 OK", "", ""},
        {"no-cache with an ETag",      {"Cache-Control: no-cache", "ETag: \"a\""}, "200 OK", "", ""},
        {"nothing to reuse it by",     {"Content-Type: text/html"}, "200 OK", "", "could never be reused"},
        {"public alone",               {"Cache-Control: public"}, "200 OK", "", "could never be reused"},
        {"301 by default",             {"ETag: \"a\""}, "301 Moved Permanently", "", ""},
        {"404 with max-age",           {"Cache-Control: max-age=60"}, "404 Not Found", "", ""},
        {"410, 414, 501 by default",   {"ETag: \"a\""}, "410 Gone", "", ""},
        {"302 with a validator only",  {"ETag: \"a\""}, "302 Found", "", "without max-age, s-maxage or Expires"},
        {"302 with max-age",           {"Cache-Control: max-age=60"}, "302 Found", "", ""},
        {"500 with Expires",           {"Expires: " + Date(60)}, "500 Internal Server Error", "", ""},
        {"206 never",                  {"Cache-Control: max-age=60"}, "206 Partial Content", "", "status 206"},
        {"304 never",                  {"Cache-Control: max-age=60"}, "304 Not Modified", "", "status 304"},
        {"no-store",                   {"Cache-Control: max-age=60, no-store"}, "200 OK", "", "no-store"},
        {"private",                    {"Cache-Control: private, max-age=60"}, "200 OK", "", "private"},
        {"the request's no-store",     {"Cache-Control: max-age=60"}, "200 OK", "Cache-Control: no-store\r\n", "the request says"},
        {"credentials",                {"Cache-Control: max-age=60"}, "200 OK", "Authorization: Basic dTpw\r\n", "credentials"},
        {"credentials with public",    {"Cache-Control: public, max-age=60"}, "200 OK", "Authorization: Basic dTpw\r\n", ""},
        {"credentials with s-maxage",  {"Cache-Control: s-maxage=60"}, "200 OK", "Authorization: Basic dTpw\r\n", ""},
        {"credentials, must-revalidate", {"Cache-Control: must-revalidate", "ETag: \"a\""}, "200 OK", "Authorization: Basic dTpw\r\n", ""},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RequestHeaderRecord request;
        // The request line and the closing blank line are supplied here, so an empty requestFields
        // still makes a complete header block. ASSERT leaves the whole test at a parse failure,
        // because the remaining checks would run on a half-filled record.
        ASSERT_TRUE(
            Request_Header_Parse(request, "GET http://h/x HTTP/1.1\r\n" + c.requestFields + "\r\n", 0, nullptr));
        const std::optional<std::string> why = Storing_Refusal(request, Stored(c.fields, 0, c.status).Header);
        if (std::string(c.refusal).empty()) {
            // The streamed *why is evaluated only when the expectation fails, which is just when
            // the optional holds a value.
            EXPECT_FALSE(why) << *why;
        } else {
            // This has to be an ASSERT: the lines below dereference `why`, so the test must stop
            // here if it is empty.
            ASSERT_TRUE(why);
            EXPECT_NE(why->find(c.refusal), std::string::npos) << *why;
            // rfind with start position 0 can only match at the very beginning, which makes this a
            // test for the prefix.
            EXPECT_EQ(why->rfind("not stored: ", 0), 0u) << *why;
        }
    }
}

// Weak comparison ignores a W/ prefix on either side, but the rest must agree, quotes included:
// "a" in quotes does not match a bare a.
TEST(Freshness, EntityTagsCompareWeakly)
{
    EXPECT_TRUE(ETag_Weak_Match("\"a\"", "\"a\""));
    EXPECT_TRUE(ETag_Weak_Match("W/\"a\"", "\"a\""));
    EXPECT_TRUE(ETag_Weak_Match("W/\"a\"", "W/\"a\""));
    EXPECT_FALSE(ETag_Weak_Match("\"a\"", "\"b\""));
    EXPECT_FALSE(ETag_Weak_Match("\"a\"", "a"));
    // Two empty tags do not match, so a copy without an ETag cannot equal a request without one.
    EXPECT_FALSE(ETag_Weak_Match("", ""));
    EXPECT_TRUE(If_None_Match_Lists("*", "\"a\""));
    EXPECT_TRUE(If_None_Match_Lists("\"x\", W/\"a\"", "\"a\""));
    // The comma inside the first quoted tag does not split the list, and the space before the
    // separating comma is skipped.
    EXPECT_TRUE(If_None_Match_Lists("\"x,y\" ,\"a\"", "\"a\""));
    EXPECT_FALSE(If_None_Match_Lists("\"x,\"a\"\"", "\"b\""));
    EXPECT_FALSE(If_None_Match_Lists("\"x\"", ""));
}

// If-None-Match decides alone when present: a differing tag gives false even though the
// If-Modified-Since beside it would be met. If-Modified-Since is compared with Last-Modified,
// failing that with Date, and failing that with the arrival time. Equal times count as not
// modified.
TEST(Freshness, TheClientsConditionalRequestOnACopy)
{
    struct Case {
        const char* name;
        std::vector<std::string> fields;
        std::string requestFields;
        bool notModified;
    };
    // The dates in the IMS rows surround this one: -100 equals it and -99 is later, so both give
    // true, while -101 is one second too early.
    const std::string lm = "Last-Modified: " + Date(-100);
    // clang-format off
    const Case cases[] = {
        {"no conditional",                 {"ETag: \"a\"", lm}, "", false},
        {"If-None-Match equal",            {"ETag: \"a\"", lm}, "If-None-Match: \"a\"\r\n", true},
        {"If-None-Match weakly equal",     {"ETag: W/\"a\""}, "If-None-Match: \"a\"\r\n", true},
        {"If-None-Match in a list",        {"ETag: \"a\""}, "If-None-Match: \"b\", \"a\"\r\n", true},
        {"If-None-Match *",                {"ETag: \"a\""}, "If-None-Match: *\r\n", true},
        {"If-None-Match differs",          {"ETag: \"a\"", lm}, "If-None-Match: \"b\"\r\n", false},
        {"If-None-Match wins over IMS",    {"ETag: \"a\"", lm}, "If-None-Match: \"b\"\r\nIf-Modified-Since: " + Date(0) + "\r\n", false},
        {"IMS equal to Last-Modified",     {lm}, "If-Modified-Since: " + Date(-100) + "\r\n", true},
        {"IMS later",                      {lm}, "If-Modified-Since: " + Date(-99) + "\r\n", true},
        {"IMS earlier",                    {lm}, "If-Modified-Since: " + Date(-101) + "\r\n", false},
        {"IMS that is no date",            {lm}, "If-Modified-Since: never\r\n", false},
        {"IMS against Date without Last-Modified", {"Date: " + Date(-10)}, "If-Modified-Since: " + Date(-10) + "\r\n", true},
        {"IMS before Date",                {"Date: " + Date(-10)}, "If-Modified-Since: " + Date(-11) + "\r\n", false},
        {"IMS against the time received",  {}, "If-Modified-Since: " + Date(0) + "\r\n", true},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RequestHeaderRecord request;
        ASSERT_TRUE(
            Request_Header_Parse(request, "GET http://h/x HTTP/1.1\r\n" + c.requestFields + "\r\n", 0, nullptr));
        // Stored's defaults apply here: a 200 that arrived at T0, which is the time the last row
        // compares with.
        EXPECT_EQ(Client_Not_Modified(request, Stored(c.fields)), c.notModified);
    }
}

TEST(Freshness, HeadRequestCreate)
{
    RequestHeaderRecord request = test::GetRequest("host.example/a.gif");
    request.User_Agent = "UA/1.0";
    EXPECT_EQ(Head_Request_Create(request),
              "HEAD http://host.example/a.gif HTTP/1.1\r\nHost: host.example\r\nUser-Agent: UA/1.0\r\n\r\n");
    // Creating the request also marks the record that was passed in, so the caller's object is
    // checked as well as the returned text.
    EXPECT_EQ(request.Head_Probe, "HEAD");

    // Without Host and User_Agent their lines are left out entirely rather than sent empty. The
    // port and the query stay in the request line.
    RequestHeaderRecord bare;
    bare.Url = "h:8080/x?y=1";
    EXPECT_EQ(Head_Request_Create(bare), "HEAD http://h:8080/x?y=1 HTTP/1.1\r\n\r\n");
}

// A key counts as a bare query when the text after its last "/" begins with "?", or the key itself
// does if it has no "/". In "h/a.php?x=1" a file name comes first, so it does not count.
TEST(Freshness, BareQueryKeys)
{
    EXPECT_TRUE(Cache_Key_Bare_Query("h/q/?x=1"));
    EXPECT_TRUE(Cache_Key_Bare_Query("?x"));
    EXPECT_FALSE(Cache_Key_Bare_Query("h/q/"));
    EXPECT_FALSE(Cache_Key_Bare_Query("h/a.php?x=1"));
    EXPECT_FALSE(Cache_Key_Bare_Query("h/?x=/y")); // the last "/" is in the query
}

// Covers the four outcomes: Serve, Validate with the origin, Forward the request as it is, and
// Unavailable for only-if-cached when the copy cannot be used. The limits are tested on both
// sides. A copy 60 s old with max-age 60 is already stale, but a request's max-age=30 still
// accepts 30 s. max-stale=100 accepts 160 s (100 past 60) and not 161; min-fresh=100 accepts 500 s
// (600 - 500 = 100) and not 501.
TEST(Freshness, TheDecisionForACopyFound)
{
    using A = CacheVerdict::Action;
    struct Case {
        const char* name;
        std::vector<std::string> fields; // of the copy, received at T0 with Date T0
        std::string requestFields;
        // Since the copy has both its Date and its arrival at T0, this is also its age in seconds.
        std::int64_t now;
        // The setting the reasons call HeadEnabled: even a fresh copy is checked first.
        // only-if-cached takes precedence over it, as the row that sets both is still served.
        bool alwaysValidate;
        A action;
        const char* reason; // a part of the words
        // Set only for a stale copy with no validator, which can neither be served nor refreshed.
        // Under HeadEnabled a fresh copy without a validator is forwarded too but kept, because it
        // is still usable otherwise.
        bool drop = false;
    };
    // The validator most rows share. Leaving it out is what turns Validate into Forward, since
    // there is then nothing to ask the origin about.
    const std::string etag = "ETag: \"v1\"";
    // clang-format off
    const Case cases[] = {
        {"fresh by max-age",              {"Cache-Control: max-age=600", etag}, "", 88, false, A::Serve, "served from the cache: fresh for 512 s more (max-age 600, 88 s old)"},
        {"fresh by Expires",              {"Expires: " + Date(100)}, "", 10, false, A::Serve, "fresh for 90 s more (Expires"},
        {"fresh by the heuristic",        {"Last-Modified: " + Date(-10000)}, "", 10, false, A::Serve, "heuristic"},
        {"max-age reached",               {"Cache-Control: max-age=60", etag}, "", 60, false, A::Validate, "validated: stale: 60 s old, fresh for 60 s (max-age 60)"},
        {"stale without validators",      {"Cache-Control: max-age=60"}, "", 61, false, A::Forward, "no ETag or Last-Modified to validate with", true},
        {"HeadEnabled checks a fresh copy", {"Cache-Control: max-age=600", etag}, "", 1, true, A::Validate, "(HeadEnabled)"},
        {"HeadEnabled, nothing to validate", {"Cache-Control: max-age=600"}, "", 1, true, A::Forward, "no ETag", false},
        {"stored no-cache",               {"Cache-Control: no-cache, max-age=600", etag}, "", 1, false, A::Validate, "stored with Cache-Control no-cache"},
        {"stored Pragma without Cache-Control", {"Pragma: no-cache", etag, "Expires: " + Date(600)}, "", 1, false, A::Validate, "Pragma no-cache"},
        {"stored Pragma beside Cache-Control", {"Pragma: no-cache", etag, "Cache-Control: max-age=600"}, "", 1, false, A::Serve, "fresh"},
        {"request no-cache",              {"Cache-Control: max-age=600", etag}, "Cache-Control: no-cache\r\n", 1, false, A::Validate, "the request says Cache-Control no-cache"},
        {"request Pragma",                {"Cache-Control: max-age=600", etag}, "Pragma: no-cache\r\n", 1, false, A::Validate, "the request says Pragma no-cache"},
        {"request Pragma beside Cache-Control", {"Cache-Control: max-age=600", etag}, "Pragma: no-cache\r\nCache-Control: max-stale\r\n", 1, false, A::Serve, "fresh"},
        {"request max-age=0",             {"Cache-Control: max-age=600", etag}, "Cache-Control: max-age=0\r\n", 0, false, A::Validate, "max-age=0"},
        {"request max-age passed",        {"Cache-Control: max-age=600", etag}, "Cache-Control: max-age=30\r\n", 31, false, A::Validate, "31 s old, the request allows max-age 30"},
        {"request max-age not passed",    {"Cache-Control: max-age=600", etag}, "Cache-Control: max-age=30\r\n", 30, false, A::Serve, "fresh"},
        {"min-fresh not met",             {"Cache-Control: max-age=600", etag}, "Cache-Control: min-fresh=100\r\n", 501, false, A::Validate, "fresh for only 99 s more, the request asks min-fresh 100"},
        {"min-fresh met",                 {"Cache-Control: max-age=600", etag}, "Cache-Control: min-fresh=100\r\n", 500, false, A::Serve, "fresh"},
        {"max-stale without a value",     {"Cache-Control: max-age=60", etag}, "Cache-Control: max-stale\r\n", 5000, false, A::Serve, "stale: 5000 s old"},
        {"max-stale=100 within",          {"Cache-Control: max-age=60", etag}, "Cache-Control: max-stale=100\r\n", 160, false, A::Serve, "allows max-stale 100"},
        {"max-stale=100 beyond",          {"Cache-Control: max-age=60", etag}, "Cache-Control: max-stale=100\r\n", 161, false, A::Validate, "stale"},
        {"must-revalidate: never stale",  {"Cache-Control: max-age=60, must-revalidate", etag}, "Cache-Control: max-stale\r\n", 61, false, A::Validate, "must-revalidate forbids"},
        {"proxy-revalidate: never stale", {"Cache-Control: max-age=60, proxy-revalidate", etag}, "Cache-Control: max-stale\r\n", 61, false, A::Validate, "proxy-revalidate forbids"},
        {"s-maxage: never stale",         {"Cache-Control: s-maxage=60", etag}, "Cache-Control: max-stale\r\n", 61, false, A::Validate, "s-maxage forbids"},
        {"only-if-cached, fresh",         {"Cache-Control: max-age=600", etag}, "Cache-Control: only-if-cached\r\n", 1, true, A::Serve, "fresh"},
        {"only-if-cached, stale",         {"Cache-Control: max-age=60", etag}, "Cache-Control: only-if-cached\r\n", 61, false, A::Unavailable, "not served: only-if-cached, and stale"},
        {"If-Match goes to the origin",   {"Cache-Control: max-age=600", etag}, "If-Match: \"v1\"\r\n", 1, false, A::Forward, "If-Match"},
        {"If-Unmodified-Since too",       {"Cache-Control: max-age=600", etag}, "If-Unmodified-Since: " + Date(0) + "\r\n", 1, false, A::Forward, "If-Unmodified-Since"},
        {"a conditional never skips freshness", {"Cache-Control: max-age=60", etag}, "If-None-Match: \"v1\"\r\n", 100, false, A::Validate, "stale"},
        {"request no-store still served", {"Cache-Control: max-age=600", etag}, "Cache-Control: no-store\r\n", 1, false, A::Serve, "fresh"},
        {"an Expires that is no date",    {"Expires: 0", etag}, "", 0, false, A::Validate, "its Expires cannot be read"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> fields = c.fields;
        // Added to a copy of the row's fields because the cases are const. Without a Date equal to
        // the arrival, the rows would not pin down the age and the Expires arithmetic.
        fields.insert(fields.begin(), "Date: " + Date(0));
        RequestHeaderRecord request;
        ASSERT_TRUE(
            Request_Header_Parse(request, "GET http://h/x HTTP/1.1\r\n" + c.requestFields + "\r\n", 0, nullptr));
        const CacheVerdict v = Cache_Decide(request, Stored(fields), At(c.now), c.alwaysValidate);
        EXPECT_EQ(v.action, c.action) << v.Reason;
        EXPECT_NE(v.Reason.find(c.reason), std::string::npos) << v.Reason;
        // Checked in every row, so a case that says nothing about dropping also requires that the
        // copy is kept.
        EXPECT_EQ(v.DropCopy, c.drop) << v.Reason;
    }
}

} // namespace
} // namespace vp
