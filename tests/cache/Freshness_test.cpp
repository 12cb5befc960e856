#include "CacheTestSupport.h"
#include "cache/Freshness.h"

#include <functional>
#include <gtest/gtest.h>

namespace vp {
namespace {

using test::At;
using test::T0;

// A cached copy stored at T0 with an ETag and a Last-Modified.
CacheRow StoredRow()
{
    CacheRow row;
    row.Resource = "host.example/a.css";
    row.Date_Stored = T0;
    row.ETag = "\"v1\"";
    row.Last_Modifided = MakeDateTime(2006, 1, 1);
    row.Last_Modifided_Exist = true;
    row.Complete = true;
    return row;
}

ResponseHeaderRecord HeadAnswer(const CacheRow& row)
{
    ResponseHeaderRecord answer = test::OkResponse(0);
    answer.ETag = row.ETag;
    answer.Last_Modified = row.Last_Modifided;
    answer.Last_Modified_Exist = row.Last_Modifided_Exist;
    return answer;
}

TEST(Freshness, CacheControlInRequest)
{
    struct Case {
        const char* name;
        std::function<void(RequestHeaderRecord&)> set;
        int verdict;
    };
    const Case cases[] = {
        {"none", [](RequestHeaderRecord&) {}, 0},
        {"no-cache", [](RequestHeaderRecord& r) { r.CC_No_Cache = true; }, 1},
        {"no-store", [](RequestHeaderRecord& r) { r.CC_No_Store = true; }, 2},
        {"no-transform", [](RequestHeaderRecord& r) { r.CC_No_Transform = true; }, 3},
        {"no-cache wins over no-store", [](RequestHeaderRecord& r) { r.CC_No_Cache = r.CC_No_Store = true; }, 1},
        {"no-store wins over no-transform", [](RequestHeaderRecord& r) { r.CC_No_Store = r.CC_No_Transform = true; },
         2},
        {"Pragma no-cache", [](RequestHeaderRecord& r) { r.Pragma_No_Cache = true; }, 1},
        {"only-if-cached is not looked at", [](RequestHeaderRecord& r) { r.CC_Only_if_Cached = true; }, 0},
        {"max-age=0 is not looked at", [](RequestHeaderRecord& r) { r.CC_Max_Age = 0; }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RequestHeaderRecord request = test::GetRequest("host.example/a.css");
        c.set(request);
        EXPECT_EQ(Cache_Control_In_Request(request), c.verdict);
    }
}

TEST(Freshness, ConditionalHeaders)
{
    const CacheRow row = StoredRow();
    const DateTime lastModified = row.Last_Modifided;
    struct Case {
        const char* name;
        const char* method;
        std::function<void(RequestHeaderRecord&)> set;
        int verdict;
    };
    const Case cases[] = {
        {"no conditional header", "GET", [](RequestHeaderRecord&) {}, -1},
        {"If-None-Match differs", "GET", [](RequestHeaderRecord& r) { r.If_None_Match = "\"v0\""; }, 304},
        {"If-None-Match differs, HEAD", "HEAD", [](RequestHeaderRecord& r) { r.If_None_Match = "\"v0\""; }, 304},
        {"If-None-Match differs, POST goes on", "POST", [](RequestHeaderRecord& r) { r.If_None_Match = "\"v0\""; }, -1},
        {"If-None-Match differs, POST with failing If-Match", "POST",
         [](RequestHeaderRecord& r) {
             r.If_None_Match = "\"v0\"";
             r.If_Match = "\"v0\"";
         },
         412},
        {"If-None-Match equal", "GET", [](RequestHeaderRecord& r) { r.If_None_Match = "\"v1\""; }, -1},
        {"If-None-Match without quotes differs", "GET", [](RequestHeaderRecord& r) { r.If_None_Match = "v1"; }, 304},
        {"If-Modified-Since equal", "GET",
         [&](RequestHeaderRecord& r) {
             r.If_Modified_Since_Exist = true;
             r.If_Modified_Since = lastModified;
         },
         304},
        {"If-Modified-Since later", "GET",
         [&](RequestHeaderRecord& r) {
             r.If_Modified_Since_Exist = true;
             r.If_Modified_Since = DateTime{lastModified.seconds + 1};
         },
         -1},
        {"If-Modified-Since with an equal If-None-Match", "GET",
         [&](RequestHeaderRecord& r) {
             r.If_None_Match = "\"v1\"";
             r.If_Modified_Since_Exist = true;
             r.If_Modified_Since = lastModified;
         },
         304},
        {"If-Unmodified-Since earlier", "GET",
         [&](RequestHeaderRecord& r) {
             r.If_Unmodified_Since_Exist = true;
             r.If_Unmodified_Since = DateTime{lastModified.seconds - 1};
         },
         412},
        {"If-Unmodified-Since equal", "GET",
         [&](RequestHeaderRecord& r) {
             r.If_Unmodified_Since_Exist = true;
             r.If_Unmodified_Since = lastModified;
         },
         -1},
        {"If-Match differs", "GET", [](RequestHeaderRecord& r) { r.If_Match = "\"v2\""; }, 412},
        {"If-Match equal", "GET", [](RequestHeaderRecord& r) { r.If_Match = "\"v1\""; }, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RequestHeaderRecord request = test::GetRequest("host.example/a.css");
        request.Method = c.method;
        c.set(request);
        EXPECT_EQ(Conditional_Headers(request, row), c.verdict);
    }
}

TEST(Freshness, AgeExpiration)
{
    struct Case {
        const char* name;
        std::int64_t age; // now - Date_Stored
        std::function<void(RequestHeaderRecord&, CacheRow&, ResponseHeaderRecord&)> set;
        bool useHeadAnswer;
        bool expired;
    };
    using Q = RequestHeaderRecord;
    using R = ResponseHeaderRecord;
    const Case cases[] = {
        {"nothing set", 100000, [](Q&, CacheRow&, R&) {}, false, false},
        {"max-age 60 at 60 s", 60, [](Q& q, CacheRow&, R&) { q.CC_Max_Age = 60; }, false, false},
        {"max-age 60 at 61 s", 61, [](Q& q, CacheRow&, R&) { q.CC_Max_Age = 60; }, false, true},
        {"max-age 0 expires nothing", 100000, [](Q& q, CacheRow&, R&) { q.CC_Max_Age = 0; }, false, false},
        {"max-stale 30 at 31 s", 31, [](Q& q, CacheRow&, R&) { q.CC_Max_Stale = 30; }, false, true},
        {"min-fresh 30 at 30 s", 30, [](Q& q, CacheRow&, R&) { q.CC_Min_Fresh = 30; }, false, false},
        {"min-fresh 30 at 31 s", 31, [](Q& q, CacheRow&, R&) { q.CC_Min_Fresh = 30; }, false, true},
        {"stored Expires one second ago", 10,
         [](Q&, CacheRow& row, R&) {
             row.Expires_Exist = true;
             row.Expires = At(9);
         },
         false, true},
        {"stored Expires right now", 10,
         [](Q&, CacheRow& row, R&) {
             row.Expires_Exist = true;
             row.Expires = At(10);
         },
         false, false},
        {"stored Expires unreadable", 10,
         [](Q&, CacheRow& row, R&) {
             row.Expires_Exist = true;
             row.Expires = ZeroDate;
         },
         false, true},
        {"an Expires date without its flag", 10, [](Q&, CacheRow& row, R&) { row.Expires = At(0); }, false, false},
        {"HEAD answer Expires one second ago", 10,
         [](Q&, CacheRow&, R& head) {
             head.Expires_Exist = true;
             head.Expires = At(9);
         },
         true, true},
        {"an earlier response on the slot is not a HEAD answer", 10,
         [](Q&, CacheRow&, R& head) {
             head.Expires_Exist = true;
             head.Expires = At(9);
         },
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RequestHeaderRecord request = test::GetRequest("host.example/a.css");
        CacheRow row = StoredRow();
        ResponseHeaderRecord head = HeadAnswer(row);
        c.set(request, row, head);
        const Expiration e = Age_Expiration(request, row, c.useHeadAnswer ? &head : nullptr, At(c.age));
        EXPECT_EQ(e.Expired, c.expired) << e.Reason;
        EXPECT_EQ(e.Reason.rfind("stale: ", 0) == 0, c.expired) << e.Reason;
    }
}

TEST(Freshness, HeadRequestCreate)
{
    RequestHeaderRecord request = test::GetRequest("host.example/a.gif");
    request.User_Agent = "UA/1.0";
    EXPECT_EQ(Head_Request_Create(request),
              "HEAD http://host.example/a.gif HTTP/1.1\r\nHost: host.example\r\nUser-Agent: UA/1.0\r\n\r\n");
    EXPECT_EQ(request.Head_Probe, "HEAD");

    RequestHeaderRecord bare;
    bare.Url = "h:8080/x?y=1";
    EXPECT_EQ(Head_Request_Create(bare), "HEAD http://h:8080/x?y=1 HTTP/1.1\r\n\r\n");
}

TEST(Freshness, BareQueryKeys)
{
    EXPECT_TRUE(Cache_Key_Bare_Query("h/q/?x=1"));
    EXPECT_TRUE(Cache_Key_Bare_Query("?x"));
    EXPECT_FALSE(Cache_Key_Bare_Query("h/q/"));
    EXPECT_FALSE(Cache_Key_Bare_Query("h/a.php?x=1"));
    EXPECT_FALSE(Cache_Key_Bare_Query("h/?x=/y")); // the last "/" is in the query
}

struct DecideCase {
    const char* name;
    std::int64_t age;
    std::function<void(RequestHeaderRecord&, CacheRow&, ResponseHeaderRecord&)> set;
    bool headAnswered;
    CacheVerdict::Action action;
    const char* reason; // a part of the reason text
};

TEST(Freshness, CacheDecide)
{
    using A = CacheVerdict::Action;
    using Q = RequestHeaderRecord;
    using R = ResponseHeaderRecord;
    auto maxAge600 = [](Q&, CacheRow& row, R&) { row.CC_Max_Age = 600; };
    const DecideCase cases[] = {
        {"fresh by its max-age", 88, maxAge600, false, A::Serve,
         "served from the cache: fresh for 512 s more (max-age 600)"},
        {"fresh by its Expires", 10,
         [](Q&, CacheRow& row, R&) {
             row.Expires_Exist = true;
             row.Expires = At(100);
         },
         false, A::Serve, "fresh for 90 s more (Expires)"},
        {"no expiry stored", 30, [](Q&, CacheRow&, R&) {}, false, A::Serve, "no expiry stored, 30 s old"},
        {"the same validators in the HEAD answer", 30, [](Q&, CacheRow&, R&) {}, true, A::Serve,
         "same ETag and Last-Modified"},
        // A copy whose stored max-age passed needs a HEAD validation that found its validators.
        {"max-age passed, no HEAD", 601, maxAge600, false, A::Forward, "max-age 600 has passed (601 s old)"},
        {"max-age passed, same ETag", 601, maxAge600, true, A::Serve, "same ETag"},
        {"max-age passed, copy without validators", 601,
         [](Q&, CacheRow& row, R& head) {
             row.CC_Max_Age = 600;
             row.ETag.clear();
             row.Last_Modifided_Exist = false;
             head.ETag.clear();
             head.Last_Modified_Exist = false;
         },
         true, A::Forward, "no ETag or Last-Modified"},
        {"max-age passed, HEAD answer without the ETag", 601,
         [](Q&, CacheRow& row, R& head) {
             row.CC_Max_Age = 600;
             row.Last_Modifided_Exist = false;
             head.ETag.clear();
             head.Last_Modified_Exist = false;
         },
         true, A::Forward, "did not carry"},
        {"stored max-age 0", 0, [](Q&, CacheRow& row, R&) { row.CC_Max_Age = 0; }, false, A::Forward,
         "max-age 0 has passed"},
        {"stored no-cache", 1, [](Q&, CacheRow& row, R&) { row.CC_No_Cache = true; }, false, A::Forward,
         "Cache-Control no-cache"},
        {"stored no-cache, validated", 1, [](Q&, CacheRow& row, R&) { row.CC_No_Cache = true; }, true, A::Serve,
         "same ETag"},
        {"stored Pragma no-cache", 1, [](Q&, CacheRow& row, R&) { row.Pragma = "x, No-Cache"; }, false, A::Forward,
         "Pragma no-cache"},
        {"request max-age=0", 1, [](Q& q, CacheRow&, R&) { q.CC_Max_Age = 0; }, false, A::Forward,
         "asks for max-age=0"},
        {"request max-age=0, validated", 1, [](Q& q, CacheRow&, R&) { q.CC_Max_Age = 0; }, true, A::Serve, "same ETag"},
        // The HEAD answer marks the copy stale.
        {"HEAD answered 404", 1, [](Q&, CacheRow&, R& head) { head.Status_Code = "404"; }, true, A::ForwardStale,
         "status 404"},
        {"ETag changed", 1, [](Q&, CacheRow&, R& head) { head.ETag = "\"v2\""; }, true, A::ForwardStale,
         "stale: ETag changed in the HEAD validation"},
        {"Last-Modified changed", 1, [](Q&, CacheRow&, R& head) { head.Last_Modified = MakeDateTime(2006, 2, 2); },
         true, A::ForwardStale, "Last-Modified changed"},
        {"Last-Modified appeared", 1, [](Q&, CacheRow& row, R&) { row.Last_Modifided_Exist = false; }, true,
         A::ForwardStale, "Last-Modified changed"},
        // The request's own word.
        {"request no-cache, even when validated", 1, [](Q& q, CacheRow&, R&) { q.CC_No_Cache = true; }, true,
         A::Forward, "Cache-Control no-cache"},
        {"request no-store", 1, [](Q& q, CacheRow&, R&) { q.CC_No_Store = true; }, false, A::Forward, "no-store"},
        {"precondition fails", 1, [](Q& q, CacheRow&, R&) { q.If_Match = "\"v9\""; }, false, A::Forward,
         "precondition"},
        // Verdict 304 answers at once only after a validation; otherwise freshness decides.
        {"304, validated, though its Expires passed", 50,
         [](Q& q, CacheRow& row, R&) {
             q.If_None_Match = "\"v0\"";
             row.Expires_Exist = true;
             row.Expires = At(10);
         },
         true, A::Serve, "conditional request"},
        {"304, not validated, fresh", 50, [](Q& q, CacheRow&, R&) { q.If_None_Match = "\"v0\""; }, false, A::Serve,
         "no expiry stored"},
        {"304, not validated, max-age passed", 700,
         [](Q& q, CacheRow& row, R&) {
             q.If_None_Match = "\"v0\"";
             row.CC_Max_Age = 600;
         },
         false, A::Forward, "max-age 600 has passed"},
        {"304, not validated, expired", 50,
         [](Q& q, CacheRow& row, R&) {
             q.If_None_Match = "\"v0\"";
             row.Expires_Exist = true;
             row.Expires = At(10);
         },
         false, A::ForwardStale, "stale: its Expires passed 40 s ago"},
        {"request max-age exceeded", 61, [](Q& q, CacheRow&, R&) { q.CC_Max_Age = 60; }, true, A::ForwardStale,
         "the request allows max-age 60"},
    };
    for (const DecideCase& c : cases) {
        SCOPED_TRACE(c.name);
        RequestHeaderRecord request = test::GetRequest("host.example/a.css");
        CacheRow row = StoredRow();
        ResponseHeaderRecord head = HeadAnswer(row);
        c.set(request, row, head);
        const CacheVerdict v = Cache_Decide(request, row, c.headAnswered ? &head : nullptr, At(c.age));
        EXPECT_EQ(v.action, c.action) << v.Reason;
        EXPECT_NE(v.Reason.find(c.reason), std::string::npos) << v.Reason;
    }
}

} // namespace
} // namespace vp
