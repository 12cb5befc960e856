// The caching proxy over loopback: responses stored on the way through, answered from the
// cache, validated with HEAD requests, and the responses that must never be stored.
#include "engine/Connection.h"
#include "engine/Startup.h"
#include "platform/System.h"
#include "tests/engine/EngineFixture.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

namespace vp::test {

namespace {

// `extra` goes in just before the empty line that ends the header, so it must hold whole header
// lines, each with its own CRLF. Left empty, the request has only its Host line. The URL is in
// absolute form, as a client sends it to a proxy, and repeats the authority of the Host field.
std::string Get(const std::string& authority, const std::string& path = "/", const std::string& extra = "")
{
    return "GET http://" + authority + path + " HTTP/1.1\r\nHost: " + authority + "\r\n" + extra + "\r\n";
}

// The origin of most tests: answers GET and HEAD of every path alike, counting both, and a
// GET whose If-None-Match names its current ETag with "304 Not Modified" (counted apart).
struct CountingOrigin {
    // The handler of `origin` reads these fields at the moment a request arrives. A test therefore
    // publishes a new version of the resource by assigning to `body` or `headers` between two
    // fetches, without a new server.
    std::string status = "200 OK";
    std::string body = "cached body";
    std::vector<std::string> headers = {"ETag: \"v1\"", "Content-Type: text/plain"};
    std::vector<std::string> notModifiedHeaders; // more lines of the 304
    // A GET is counted in `gets` or in `conditionals`, not in both. Tests add the two when they
    // want to know how often the origin was asked at all, whatever it answered.
    int gets = 0, heads = 0, conditionals = 0;
    // The header of the latest request of whatever method. Tests look in it for the validators the
    // proxy added or passed on.
    std::string lastRequest;
    // Gives the tag with its quotes, `"v1"` for the default headers, because the six characters of
    // the field name, colon and space are cut off. Without such a line the result is empty, and
    // the handler then answers no GET with a 304.
    std::string ETag() const
    {
        for (const std::string& h : headers)
            if (h.rfind("ETag: ", 0) == 0)
                return h.substr(6);
        return {};
    }
    // Declared after the fields its handler uses, so that they are constructed before the server
    // starts and are still there while it is destroyed. The handler holds `this`: a copied or
    // moved CountingOrigin would go on counting in the old object.
    TestOrigin origin{[this](const ReceivedRequest& r) {
        lastRequest = r.header;
        // HEAD is dealt with before the validators are looked at, so a HEAD is counted in `heads`
        // even when it carries If-None-Match. Its answer names the length of the body without
        // sending one.
        if (r.RequestLine().rfind("HEAD ", 0) == 0) {
            ++heads;
            std::string h = "HTTP/1.1 " + status + "\r\n";
            for (const std::string& x : headers)
                h += x + "\r\n";
            return h + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        }
        // The whole line has to equal the current tag. A weak tag, a list of tags or the tag of an
        // earlier version falls through to the full answer below, which is how a changed ETag
        // turns a validation into a 200 with the new body.
        if (!ETag().empty() && r.header.find("\r\nIf-None-Match: " + ETag() + "\r\n") != std::string::npos) {
            ++conditionals;
            std::string h = "HTTP/1.1 304 Not Modified\r\nETag: " + ETag() + "\r\n";
            for (const std::string& x : notModifiedHeaders)
                h += x + "\r\n";
            return h + "\r\n";
        }
        // Whatever is left lands here, also a POST. A test that sends a POST and then a GET has to
        // expect two in this counter.
        ++gets;
        return Response(status, body, headers);
    }};
};

} // namespace

using CacheEngine = CachingEngineTest;

// With validation on, the second fetch still reaches the origin, but as a conditional GET that
// brings back no body. The stored copy then has to supply both the body and the origin's fields,
// including one the proxy has no use for, such as X-Custom.
TEST_F(CacheEngine, SecondFetchComesFromTheCacheWithTheOriginsOwnFields)
{
    CountingOrigin o;
    o.headers = {"ETag: \"v1\"", "Content-Type: text/css", "Access-Control-Allow-Origin: *", "X-Custom: kept",
                 "Last-Modified: Sat, 29 Oct 2005 19:43:31 GMT"};
    const std::string first = Fetch(Get(o.origin.Authority(), "/style.css"));
    ASSERT_EQ(BodyOf(first), o.body);
    // A client of its own rather than Fetch, because the test sends a further request on this same
    // connection after the cached answer.
    TestClient c(port);
    ASSERT_TRUE(c.WaitConnected());
    c.Send(Get(o.origin.Authority(), "/style.css"));
    const std::string second = c.ReadResponse();
    EXPECT_EQ(BodyOf(second), o.body);
    const std::string h = HeaderOf(second);
    EXPECT_EQ(StatusLineOf(second), "HTTP/1.1 200 OK");
    for (const char* field :
         {"\r\nAccess-Control-Allow-Origin: *\r\n", "\r\nX-Custom: kept\r\n", "\r\nETag: \"v1\"\r\n",
          "\r\nContent-Type: text/css\r\n", "\r\nAge: ", "\r\nConnection: keep-alive\r\n"})
        EXPECT_NE(h.find(field), std::string::npos) << field << " missing in\n" << h;
    // The first fetch was a miss and moved neither counter, so both stand at one after the second.
    EXPECT_EQ(context.counters.CacheFoundCount, 1);
    EXPECT_EQ(context.counters.CacheHitCount, 1);
    EXPECT_EQ(o.gets, 1);
    // The validation is what `conditionals` counts. Had the proxy fetched the page again in full,
    // `gets` would be two.
    EXPECT_EQ(o.conditionals, 1); // HeadEnabled: validated with a conditional GET, no HEAD
    EXPECT_EQ(o.heads, 0);
    // The connection stays open for the next request after a cached answer.
    c.Send(Get(o.origin.Authority(), "/style.css"));
    EXPECT_EQ(BodyOf(c.ReadResponse()), o.body);
    EXPECT_EQ(context.counters.CacheHitCount, 2);
    EXPECT_FALSE(c.Closed());
}

// A body larger than one chunk, served with validation off: a fresh copy must then cost the origin
// nothing, neither a GET nor a HEAD, and the statistics must count it chunk by chunk.
TEST_F(CacheEngine, WithoutHeadValidationTheOriginSeesOneRequest)
{
    context.settings.HeadEnabled = false;
    CountingOrigin o;
    o.body = PatternBody(100000);
    o.headers = {"Cache-Control: max-age=600"};
    Fetch(Get(o.origin.Authority(), "/big"));
    // Read after the first fetch, so that the difference below holds only what the hit adds and
    // not the relayed answer before it.
    const std::int32_t before = context.ConnectionStats.Item(1)->Stat_Connect_Count;
    // Compared inside EXPECT_TRUE, so a failure does not print two bodies of 100,000 octets.
    EXPECT_TRUE(BodyOf(Fetch(Get(o.origin.Authority(), "/big"))) == o.body);
    EXPECT_EQ(o.gets, 1);
    EXPECT_EQ(o.heads, 0);
    // The request and each of the two chunks (65,536 and 34,464 octets) are counted.
    EXPECT_EQ(context.ConnectionStats.Item(1)->Stat_Connect_Count - before, 3);
}

// Checks when chunks are counted, not just how many. A client that stops reading must hold the
// count back, and once it has read everything the total must be exact.
TEST_F(CacheEngine, TheStatisticsCountTheChunksOfACachedBodyAsTheyGoOut)
{
    context.settings.HeadEnabled = false;
    CountingOrigin o;
    // 16 << 20 is 16,777,216 octets, which is 256 times 65,536. The expected numbers below follow
    // from this, so a change of the size has to change them too.
    o.body = PatternBody(16 << 20); // 256 chunks, more than the kernel buffers of both ends hold
    o.headers = {"Cache-Control: max-age=600"};
    // Puts the body into the cache. The body is compared here already, so that a failure later on
    // concerns the way out of the cache and not the way in.
    ASSERT_TRUE(BodyOf(Fetch(Get(o.origin.Authority(), "/big"), "GET", 20000)) == o.body);
    const std::int32_t before = context.ConnectionStats.Item(1)->Stat_Connect_Count;
    auto counted = [&] { return context.ConnectionStats.Item(1)->Stat_Connect_Count - before; };

    // A client that reads nothing: the body waits in the kernel, and only what went out counts.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // The receive buffer is made small before connect, because TCP settles its window scaling
    // during the handshake. With little room at this end the proxy's writes come to a stop early.
    const int small = 64 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    const std::string request = Get(o.origin.Authority(), "/big");
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    // Waits until the proxy has taken the request, which counts as one. From here on any further
    // increase comes from chunks of the body.
    ASSERT_TRUE(RunUntil([&] { return counted() >= 1; }, 3000)); // the request itself
    // Time for the proxy to push out as much as the kernel accepts. Sampling at once would give a
    // low count even if chunks were counted as soon as they were queued.
    RunFor(300);
    const std::int32_t whileStalled = counted();
    // The bound is 129: the request and half of the 256 chunks, or 8 MiB of body. Counting at the
    // time of queueing would show up to 257 here although the client has read nothing.
    EXPECT_LT(whileStalled, 1 + 256 / 2) << "chunks counted before they went out";

    // Read all of it: every chunk is counted once, the last short one too.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // The socket was made non-blocking for this phase. A blocking recv inside the predicate would
    // hold up RunUntil, and its time limit could not end the wait.
    std::int64_t received = 0;
    std::vector<char> buffer(1 << 16);
    const std::int64_t whole = static_cast<std::int64_t>(o.body.size());
    RunUntil(
        [&] {
            // Empties the socket on each call of the predicate. The loop ends at a recv of zero
            // (closed) or below zero (nothing there at the moment), and the next call goes on from
            // the same total.
            ssize_t n;
            while ((n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0)
                received += n;
            // Both conditions are needed: the last octets can arrive here before the proxy has
            // counted their chunk. The count is compared for equality, so a chunk counted twice
            // fails the test as well.
            return received >= whole && counted() == 1 + 256;
        },
        20000);
    ::close(fd);
    // At least, not exactly: `received` also holds the octets of the answer's header.
    EXPECT_GE(received, whole);
    EXPECT_EQ(counted(), 1 + 256);
}

// The validation request carries the old tag, and the origin no longer has it. Its 200 must serve
// as the answer to the client and as the new copy at once, without a second request to the origin.
TEST_F(CacheEngine, AChangedETagInTheValidationBringsTheNewBodyInTheSameAnswer)
{
    CountingOrigin o;
    Fetch(Get(o.origin.Authority(), "/page"));
    // Body and tag change together. The proxy asks with "v1", the origin compares with "v2" and
    // answers in full, which counts as a GET and not as a conditional.
    o.body = "new body";
    o.headers = {"ETag: \"v2\""};
    EXPECT_EQ(BodyOf(Fetch(Get(o.origin.Authority(), "/page"))), "new body");
    EXPECT_EQ(o.gets, 2); // the conditional GET itself brought it: no second request
    EXPECT_EQ(o.heads, 0);
    // Still zero: a copy was found, but the client got the origin's body, and that is no hit.
    EXPECT_EQ(context.counters.CacheHitCount, 0);
    // The new copy replaced the old one.
    EXPECT_EQ(BodyOf(Fetch(Get(o.origin.Authority(), "/page"))), "new body");
    // This time the validation carried "v2" and the origin confirmed it, which shows that the new
    // tag was stored along with the new body.
    EXPECT_EQ(context.counters.CacheHitCount, 1);
}

TEST_F(CacheEngine, ResponsesThatMustNotBeStoredAreNeverServedFromTheCache)
{
    // Each case gives the origin's status and headers, and for some a request header that rules
    // out storing by itself.
    struct Case {
        const char* name;
        std::string status;
        std::vector<std::string> headers;
        std::string requestExtra;
    } cases[] = {
        {"404-without-anything-to-reuse-it-by", "404 Not Found", {}, ""},
        {"200-without-anything-to-reuse-it-by", "200 OK", {"Content-Type: text/html"}, ""},
        {"302-with-a-validator-only", "302 Found", {"ETag: \"v1\""}, ""},
        {"private", "200 OK", {"Cache-Control: private"}, ""},
        {"no-store", "200 OK", {"Cache-Control: no-store"}, ""},
        {"set-cookie", "200 OK", {"Set-Cookie: s=1"}, ""},
        {"vary-any", "200 OK", {"Vary: *", "Cache-Control: max-age=600"}, ""},
        {"gzip", "200 OK", {"Content-Encoding: gzip"}, ""},
        {"credentials", "200 OK", {"Cache-Control: max-age=600"}, "Authorization: Basic dTpw\r\n"},
        {"request-no-store", "200 OK", {"Cache-Control: max-age=600"}, "Cache-Control: no-store\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new origin and a path of its own for each case, so that no case can meet a copy left
        // by an earlier one.
        CountingOrigin o;
        o.status = c.status;
        o.headers = c.headers;
        const std::string path = std::string("/") + c.name;
        Fetch(Get(o.origin.Authority(), path, c.requestExtra));
        Fetch(Get(o.origin.Authority(), path, c.requestExtra));
        // Two full GETs show that nothing was reused. In the case with an ETag a stored copy would
        // have been validated instead, which would leave `gets` at one and raise `conditionals`.
        EXPECT_EQ(o.gets, 2);
    }
    EXPECT_EQ(context.counters.CacheHitCount, 0);
}

// The copy holds the decoded body, so the cached answer must be framed anew. The second half sends
// HEAD, POST and GET for one URL to show that only a GET may fill the cache here.
TEST_F(CacheEngine, AChunkedBodyIsStoredDecodedAndAHeadOrPostAnswerIsNotStored)
{
    int gets = 0;
    TestOrigin origin([&](const ReceivedRequest& r) {
        // The validation of the second fetch ends here and is not counted, so `gets` stays at one
        // as long as the copy is used.
        if (r.header.find("If-None-Match: \"c\"") != std::string::npos)
            return std::string("HTTP/1.1 304 Not Modified\r\nETag: \"c\"\r\n\r\n");
        ++gets;
        // Two chunks of four and three octets. Put together they are "abcdefg", hence the
        // Content-Length of 7 expected from the copy, with no Transfer-Encoding beside it.
        return std::string("HTTP/1.1 200 OK\r\nETag: \"c\"\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "4\r\nabcd\r\n3\r\nefg\r\n0\r\n\r\n");
    });
    Fetch(Get(origin.Authority(), "/chunked"));
    const std::string hit = Fetch(Get(origin.Authority(), "/chunked"));
    EXPECT_EQ(BodyOf(hit), "abcdefg");
    EXPECT_NE(HeaderOf(hit).find("Content-Length: 7\r\n"), std::string::npos) << hit;
    EXPECT_EQ(HeaderOf(hit).find("Transfer-Encoding"), std::string::npos);
    EXPECT_EQ(gets, 1);

    CountingOrigin o;
    TestClient c(port);
    ASSERT_TRUE(c.WaitConnected());
    // All three requests go over one client connection. The method is given to ReadResponse
    // because a HEAD answer names the length of a body that does not follow.
    c.Send("HEAD http://" + o.origin.Authority() + "/h HTTP/1.1\r\nHost: x\r\n\r\n");
    c.ReadResponse("HEAD");
    c.Send("POST http://" + o.origin.Authority() + "/h HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nx");
    c.ReadResponse("POST");
    c.Send(Get(o.origin.Authority(), "/h"));
    EXPECT_EQ(BodyOf(c.ReadResponse()), o.body);
    // The default headers have an ETag. Had the answer to the HEAD or the POST been stored, the
    // last request would have gone out as a conditional GET and the count would be one.
    EXPECT_EQ(o.gets, 2); // the POST and the GET: the GET was not answered from a stored POST
}

// The proxy undoes the chunked framing but not gzip. A body still in that coding could not be
// given to a later client as the plain resource, so it is relayed and no row is made, although its
// max-age and ETag would allow storing.
TEST_F(CacheEngine, ABodyStillUnderATransferCodingIsNeverStored)
{
    context.settings.HeadEnabled = false; // a stored copy would be answered without asking
    const std::string coded = "\x1f\x8b not decoded by the proxy";
    char size[16];
    // The size of a chunk is written in hexadecimal. The text has 27 octets, the two escapes
    // counted as one each, which gives "1b".
    std::snprintf(size, sizeof size, "%zx", coded.size());
    int gets = 0;
    TestOrigin origin([&](const ReceivedRequest&) {
        ++gets;
        return std::string("HTTP/1.1 200 OK\r\nCache-Control: max-age=600\r\nETag: \"z\"\r\n"
                           "Transfer-Encoding: gzip, chunked\r\n\r\n") +
               size + "\r\n" + coded + "\r\n0\r\n\r\n";
    });
    // An HTTP/1.1 client gets the codings as they came; an HTTP/1.0 one the gzip coding
    // alone, its body ended by the close. Each answer is the origin's.
    for (const char* version : {"HTTP/1.1", "HTTP/1.0", "HTTP/1.1"}) {
        SCOPED_TRACE(version);
        // Decides how the end of the answer is recognised and which Transfer-Encoding is expected.
        // The HTTP/1.1 case runs again after the HTTP/1.0 one, so each kind of client also follows
        // the other.
        const bool old = std::string(version) == "HTTP/1.0";
        TestClient c(port);
        ASSERT_TRUE(c.WaitConnected());
        c.Send("GET http://" + origin.Authority() + "/coded " + version + "\r\nHost: " + origin.Authority() +
               "\r\n\r\n");
        // The answer is read raw instead of through ReadResponse: the end of an HTTP/1.0 answer is
        // the close of the connection, that of an HTTP/1.1 answer the last chunk of size zero.
        ASSERT_TRUE(old ? c.WaitClosed() : RunUntil([&] { return c.Received().ends_with("\r\n0\r\n\r\n"); }));
        const std::string answer = c.Received();
        EXPECT_NE(
            HeaderOf(answer).find(old ? "\r\nTransfer-Encoding: gzip\r\n" : "\r\nTransfer-Encoding: gzip, chunked\r\n"),
            std::string::npos)
            << answer;
        EXPECT_NE(answer.find(coded), std::string::npos) << answer;
    }
    EXPECT_EQ(gets, 3);
    EXPECT_EQ(context.counters.CacheHitCount, 0);
    // Looks at the table itself. The counts above would not show a copy that was stored and merely
    // not used.
    EXPECT_TRUE(context.cache->Cache_Rows().empty());
}

// A 304 can change which requests a copy is good for. If the new Vary were ignored, the copy
// renewed for fr would count as fresh for any language, and the request for en would be answered
// in French.
TEST_F(CacheEngine, AVaryThatA304BringsSelectsTheCopyFromThenOn)
{
    // The origin first answers without Vary, then starts to vary on X-Lang; the copy stored
    // for fr is renewed by a 304 that says so.
    context.settings.HeadEnabled = false; // a fresh copy is answered without asking
    std::map<std::string, int> gets;      // by X-Lang
    int conditionals = 0;
    bool varies = false;
    TestOrigin origin([&](const ReceivedRequest& r) {
        const std::size_t at = r.header.find("\r\nX-Lang: ");
        // Ten is the length of CRLF, the field name, its colon and the space. The search for the
        // end starts at `at + 2` to get past the CRLF in front of the field. This relies on X-Lang
        // being present, and `fetch` below puts it into each request.
        const std::string lang = r.header.substr(at + 10, r.header.find("\r\n", at + 2) - at - 10);
        // The tag is made from the language, "fr1" or "en1". Only a request that validates the
        // copy of its own language gets a 304.
        if (r.header.find("\r\nIf-None-Match: \"" + lang + "1\"\r\n") != std::string::npos) {
            ++conditionals;
            return "HTTP/1.1 304 Not Modified\r\nETag: \"" + lang +
                   "1\"\r\nVary: X-Lang\r\nCache-Control: max-age=600\r\n\r\n";
        }
        ++gets[lang];
        // With max-age=0 the copy is stored, thanks to its ETag, and is stale at once. So the
        // second request for fr must validate, even though validation of fresh copies is off.
        std::vector<std::string> headers = {"ETag: \"" + lang + "1\"", "Cache-Control: max-age=0"};
        if (varies)
            headers.push_back("Vary: X-Lang");
        // Set after the first full answer has been built. That one goes out without Vary, and
        // later ones have it.
        varies = true;
        return Response("200 OK", "page in " + lang, headers);
    });
    auto fetch = [&](const std::string& lang) {
        return BodyOf(Fetch(Get(origin.Authority(), "/page", "X-Lang: " + lang + "\r\n")));
    };
    EXPECT_EQ(fetch("fr"), "page in fr");
    EXPECT_EQ(fetch("fr"), "page in fr"); // stale at once: validated, and the 304 brings Vary
    EXPECT_EQ(conditionals, 1);
    EXPECT_EQ(fetch("en"), "page in en") << "the copy renewed for fr answered another language";
    EXPECT_EQ(fetch("fr"), "page in fr"); // fresh for ten minutes now, without asking
    EXPECT_EQ(conditionals, 1);
    // One full answer per language. The last request for fr added neither a GET nor a conditional,
    // so the copy of fr outlived the storing of en.
    EXPECT_EQ(gets, (std::map<std::string, int>{{"en", 1}, {"fr", 1}}));
}

TEST_F(CacheEngine, DistinctUrlsNeverAnswerForEachOther)
{
    std::string last;
    TestOrigin origin([&](const ReceivedRequest& r) {
        if (r.RequestLine().rfind("HEAD", 0) == 0)
            return std::string("HTTP/1.1 200 OK\r\nETag: \"x\"\r\n\r\n");
        // The body is the request line the origin saw, so a test can tell from it which path was
        // asked for. The ETag is the same for all paths and tells nothing about them.
        return Response("200 OK", r.RequestLine(), {"ETag: \"x\""});
    });
    // All six paths are fetched before the first one is asked for again. Pairs such as /docs and
    // /docs/, or /a%2Fb and /a/b, are thereby stored together when the second pass begins.
    for (const char* path : {"/docs", "/docs/", "/", "/index.htm", "/a%2Fb", "/a/b"})
        Fetch(Get(origin.Authority(), path));
    for (const char* path : {"/docs", "/docs/", "/", "/index.htm", "/a%2Fb", "/a/b"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(BodyOf(Fetch(Get(origin.Authority(), path))), std::string("GET ") + path + " HTTP/1.1");
    }
}

// Three origins without an ETag: a lifetime that passes, one that was over before it began, and a
// fresh copy whose client insists on a new answer. Since there is nothing to validate with, a copy
// that may not be used costs a full GET.
TEST_F(CacheEngine, FreshnessDecidesWithAndWithoutValidators)
{
    context.settings.HeadEnabled = false;
    CountingOrigin o;
    // No validators. The clock counts whole seconds, so a copy's age can be 1 s from the
    // start (its request sent at x.99 s, its answer in at x+1.01 s): max-age=2 keeps the
    // second fetch inside the lifetime however the seconds fall, and 2.2 s later it is past.
    o.headers = {"Cache-Control: max-age=2"};
    Fetch(Get(o.origin.Authority(), "/short"));
    Fetch(Get(o.origin.Authority(), "/short"));
    EXPECT_EQ(o.gets, 1);
    RunFor(2200);
    Fetch(Get(o.origin.Authority(), "/short")); // max-age passed and nothing to validate with
    EXPECT_EQ(o.gets, 2);

    CountingOrigin e;
    // A date long past gives a lifetime that is over on arrival, so the second fetch cannot be a
    // hit.
    e.headers = {"Expires: Thu, 01 Jan 1970 00:00:00 GMT"};
    Fetch(Get(e.origin.Authority(), "/expired"));
    Fetch(Get(e.origin.Authority(), "/expired"));
    EXPECT_EQ(e.gets, 2);

    CountingOrigin m;
    m.headers = {"Cache-Control: max-age=600"};
    Fetch(Get(m.origin.Authority(), "/fresh"));
    // The copy is fresh for ten minutes, but the client accepts no age at all. Without a validator
    // the proxy can only fetch it again, hence two GETs and not a conditional one.
    Fetch(Get(m.origin.Authority(), "/fresh", "Cache-Control: max-age=0\r\n"));
    EXPECT_EQ(m.gets, 2);
}

TEST_F(CacheEngine, StoringPastCacheSizeMiBRemovesTheLeastRecentlyUsedCopiesFirst)
{
    context.settings.HeadEnabled = false;
    // The limit is 1,048,576 octets. Three bodies of 300,002 octets make 900,006 and fit; a fourth
    // would make 1,200,008.
    context.settings.CacheSizeMiB = 1;
    std::map<std::string, int> gets;
    TestOrigin origin([&](const ReceivedRequest& r) {
        // The path lies between the method and the second space. In "GET /a HTTP/1.1" that space
        // is at index 6, so two characters are taken from index 4.
        const std::string path = r.RequestLine().substr(4, r.RequestLine().find(' ', 4) - 4);
        ++gets[path];
        return Response("200 OK", path + PatternBody(300000), {"Cache-Control: max-age=600", "ETag: \"e\""});
    });
    // Each body starts with its own path, so a copy served under the wrong URL is noticed, and the
    // length shows that it came whole.
    auto fetch = [&](const std::string& path) {
        const std::string body = BodyOf(Fetch(Get(origin.Authority(), path)));
        EXPECT_EQ(body.substr(0, path.size()), path);
        EXPECT_EQ(body.size(), path.size() + 300000);
    };
    for (const char* path : {"/a", "/b", "/c"})
        fetch(path);
    // Answered from the cache (with a 304 to the client's own conditional request): /a is now
    // used more recently than /b and /c.
    EXPECT_EQ(StatusLineOf(Fetch(Get(origin.Authority(), "/a", "If-None-Match: \"e\"\r\n"))),
              "HTTP/1.1 304 Not Modified");
    fetch("/d"); // four copies would pass 1 MiB: /b goes
    // The copies left are /c, /a and /d, least recently used first. Each body is 300,000 octets
    // and the two of its path.
    EXPECT_EQ(context.cache->StoredBytes(), 3 * 300002);
    // Three hits that also set the order of use for the next step: /a, then /c, then /d, with /a
    // used longest ago.
    fetch("/a");
    fetch("/c");
    fetch("/d");
    fetch("/b"); // fetched again; /a, used longest ago, makes room for it
    // These two are hits again and leave /b as the copy used longest ago. No GET is added for
    // them, which the map below checks.
    fetch("/c");
    fetch("/d");
    EXPECT_EQ(gets, (std::map<std::string, int>{{"/a", 1}, {"/b", 2}, {"/c", 1}, {"/d", 1}}));
    // Shows that /a really was the one removed for /b: it has to come from the origin a second
    // time.
    fetch("/a");
    EXPECT_EQ(gets["/a"], 2);
    EXPECT_LE(context.cache->StoredBytes(), 1 << 20);
}

// An origin whose resources change with every unsafe request that it answers with `status`.
struct ChangingOrigin {
    // Part of the body and of the ETag of every GET answer, so the text a client receives tells
    // whether it came from before or after a change.
    int version = 1;
    std::string status = "200 OK";
    std::vector<std::string> headers; // of the answers to unsafe requests
    std::map<std::string, int> gets;
    TestOrigin origin{[this](const ReceivedRequest& r) {
        const std::string line = r.RequestLine();
        // The path lies between the first and the last space. For "POST /items HTTP/1.1" these are
        // at 4 and 11, which leaves six characters, "/items". Taking it this way works for a
        // method of whatever length.
        const std::string path = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
        if (line.rfind("GET ", 0) == 0) {
            ++gets[path];
            // If-None-Match is not looked at: a GET gets the full answer. With ten minutes of
            // freshness, a rise in `gets` therefore means the copy was gone or not used.
            return Response("200 OK", path + " version " + std::to_string(version),
                            {"Cache-Control: max-age=600", "ETag: \"" + std::to_string(version) + "\""});
        }
        // A refused request changes nothing at the origin either, so the version stays, just as
        // the copy must. `status` must not be empty here.
        if (status.front() == '2' || status.front() == '3')
            ++version;
        return Response(status, "done", headers);
    }};
};

// A HEAD answer that shows another ETag, Last-Modified or Content-Length than the fresh copy
// makes the copy stale: the next GET goes to the origin. One that matches leaves it served.
TEST_F(CacheEngine, AHeadAnswerThatDiffersFromTheCopyMakesItStale)
{
    context.settings.HeadEnabled = false;
    struct Case {
        const char* what;
        // A row differs from the stored answer in one respect only, so each comparison is tested
        // alone. In the last row only the body is longer, 20 octets against 11, while both
        // validators stay the same.
        std::vector<std::string> later; // the origin's fields once the copy is stored
        std::string laterBody;
        bool refetched;
    };
    const std::vector<std::string> first = {"ETag: \"v1\"", "Last-Modified: Sat, 29 Oct 2005 19:43:31 GMT",
                                            "Cache-Control: max-age=600"};
    const Case cases[] = {
        {"same", first, "cached body", false},
        {"ETag", {"ETag: \"v2\"", first[1], first[2]}, "cached body", true},
        {"Last-Modified", {first[0], "Last-Modified: Sun, 30 Oct 2005 19:43:31 GMT", first[2]}, "cached body", true},
        {"Content-Length", first, "a longer cached body", true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        CountingOrigin o;
        o.headers = first;
        const std::string a = o.origin.Authority();
        ASSERT_EQ(BodyOf(Fetch(Get(a, "/h"))), o.body);
        // The second fetch and the count after it prove that a fresh copy is in place before the
        // HEAD. Otherwise a later GET at the origin would say nothing.
        ASSERT_EQ(BodyOf(Fetch(Get(a, "/h"))), o.body);
        ASSERT_EQ(o.gets, 1);
        // The origin changes behind the cache's back. Nothing tells the proxy of it until the HEAD
        // below goes through.
        o.headers = k.later;
        o.body = k.laterBody;
        const std::string head = Fetch("HEAD http://" + a + "/h HTTP/1.1\r\nHost: " + a + "\r\n\r\n", "HEAD");
        EXPECT_EQ(StatusLineOf(head), "HTTP/1.1 200 OK");
        // The HEAD was forwarded although a fresh copy was there, so the proxy had the origin's
        // fields to compare.
        EXPECT_EQ(o.heads, 1);
        EXPECT_EQ(BodyOf(Fetch(Get(a, "/h"))), o.body);
        // In the Last-Modified and Content-Length rows the origin still has the tag "v1". A GET
        // that validated the copy with it would have got a 304 and left this at one, so two means
        // the page was fetched in full.
        EXPECT_EQ(o.gets, k.refetched ? 2 : 1);
    }
}

TEST_F(CacheEngine, AnUnsafeRequestRemovesTheStoredCopyAndTheNextGetHasTheNewVersion)
{
    context.settings.HeadEnabled = false; // fresh copies are served without asking the origin
    // Has the view keep its finished requests, so that the text of the cache decision can be read
    // below.
    view.keepFinished = true;
    ChangingOrigin o;
    const std::string a = o.origin.Authority();
    auto body = [&](const std::string& path) { return BodyOf(Fetch(Get(a, path))); };
    // Sends the four octets "edit" with each method, DELETE included, to match the fixed
    // Content-Length, and gives back only the status line.
    auto send = [&](const std::string& method, const std::string& path) {
        return StatusLineOf(Fetch(
            method + " http://" + a + path + " HTTP/1.1\r\nHost: " + a + "\r\nContent-Length: 4\r\n\r\nedit", method));
    };
    // Fetched twice with one GET at the origin: the copy exists and is served. Only then can the
    // POST be seen to remove it.
    ASSERT_EQ(body("/page"), "/page version 1");
    ASSERT_EQ(body("/page"), "/page version 1");
    ASSERT_EQ(o.gets["/page"], 1);
    EXPECT_EQ(send("POST", "/page"), "HTTP/1.1 200 OK");
    // The decision names the copy by host and path without the scheme, in the same form as the Url
    // of the probe in the test of ClearCache.
    EXPECT_NE(view.finished.back().cacheDecision.find("invalidated by the POST answer 200: " + a + "/page"),
              std::string::npos)
        << view.finished.back().cacheDecision;
    EXPECT_EQ(body("/page"), "/page version 2");
    EXPECT_EQ(o.gets["/page"], 2);

    // Every unsafe method does it, also one the proxy does not know.
    for (const char* method : {"PUT", "DELETE", "PATCH", "FROBNICATE"}) {
        SCOPED_TRACE(method);
        body("/page"); // stored again
        // Taken while the copy is in place. The next read must leave the count as it is, and the
        // one after the unsafe request must raise it by exactly one.
        const int before = o.gets["/page"];
        EXPECT_EQ(body("/page"), "/page version " + std::to_string(o.version));
        EXPECT_EQ(o.gets["/page"], before) << "from the cache";
        send(method, "/page");
        EXPECT_EQ(body("/page"), "/page version " + std::to_string(o.version));
        EXPECT_EQ(o.gets["/page"], before + 1);
    }

    // Location and Content-Location of the same host go too; an error answer removes nothing.
    for (const char* path : {"/list", "/items/7", "/kept"})
        body(path);
    // One reference is relative and the other absolute, so both ways of resolving them against the
    // request are covered. The POST itself goes to /items, which has no copy.
    o.headers = {"Location: /items/7", "Content-Location: http://" + a + "/list"};
    o.status = "201 Created";
    EXPECT_EQ(send("POST", "/items"), "HTTP/1.1 201 Created");
    o.status = "500 Internal Server Error";
    o.headers = {"Location: /kept"};
    // Here /kept is both the URL of the request and its Location, and still stays stored because
    // the answer is a 500.
    EXPECT_EQ(send("POST", "/kept"), "HTTP/1.1 500 Internal Server Error");
    for (const char* path : {"/list", "/items/7", "/kept"})
        body(path);
    EXPECT_EQ(o.gets["/list"], 2);
    EXPECT_EQ(o.gets["/items/7"], 2);
    // A single GET for /kept against two for the others: it was answered from the copy after the
    // failed POST.
    EXPECT_EQ(o.gets["/kept"], 1);
}

TEST_F(CacheEngine, ClientsWithDifferentAcceptLanguageEachGetTheirOwnVariant)
{
    context.settings.HeadEnabled = false;
    std::map<std::string, int> gets; // by Accept-Language, "-" when the request had none
    TestOrigin origin([&](const ReceivedRequest& r) {
        std::string language = "-";
        const std::size_t at = r.header.find("\r\nAccept-Language: ");
        // Nineteen characters are CRLF, the field name, its colon and a space. Without the field
        // the language stays "-", which becomes a key of its own in `gets`.
        if (at != std::string::npos)
            language = r.header.substr(at + 19, r.header.find("\r\n", at + 2) - at - 19);
        // Only GETs are counted, so the POST near the end does not show up among the languages.
        if (r.RequestLine().rfind("GET ", 0) == 0)
            ++gets[language];
        return Response("200 OK", "page in " + language,
                        {"Vary: Accept-Language", "Cache-Control: max-age=600", "Content-Type: text/plain"});
    });
    const std::string a = origin.Authority();
    auto fetch = [&](const std::string& language) {
        const std::string extra = language == "-" ? "" : "Accept-Language: " + language + "\r\n";
        return BodyOf(Fetch(Get(a, "/page", extra)));
    };
    // Two clients, each asking twice: each gets its own language, the origin is asked once each.
    for (int round = 0; round < 2; ++round)
        for (const char* language : {"de", "fr"}) {
            SCOPED_TRACE(std::string(language) + " round " + std::to_string(round));
            EXPECT_EQ(fetch(language), std::string("page in ") + language);
        }
    EXPECT_EQ(gets, (std::map<std::string, int>{{"de", 1}, {"fr", 1}}));
    EXPECT_EQ(fetch("-"), "page in -") << "a request without the field is a variant of its own";
    EXPECT_EQ(fetch("-"), "page in -");
    EXPECT_EQ(gets["-"], 1);
    // One hit each for de and fr in the second round, and one for the repeated request without the
    // field.
    EXPECT_EQ(context.counters.CacheHitCount, 3);

    // Each variant has its own body file.
    std::vector<std::string> files;
    for (const CacheRow& row : context.cache->Cache_Rows())
        files.push_back(row.FullPath());
    ASSERT_EQ(files.size(), 3u);
    // std::unique only finds equal neighbours, so the paths are sorted first. If two variants
    // shared a file, the end it returns would come earlier.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(std::unique(files.begin(), files.end()), files.end());

    // A change to the resource removes every variant.
    Fetch("POST http://" + a + "/page HTTP/1.1\r\nHost: " + a + "\r\nContent-Length: 0\r\n\r\n", "POST");
    // The POST carried no Accept-Language and still took all three variants away, because it
    // changes the resource and not one form of it.
    EXPECT_TRUE(context.cache->Cache_Rows().empty());
    EXPECT_EQ(fetch("de"), "page in de");
    EXPECT_EQ(gets["de"], 2);
}

// One client that changes its User-Agent at every request under "Vary: User-Agent" makes a
// new variant each time: that costs it no more at the thousandth than at the first ones, the
// resource keeps a bounded number of them, and another client's hits go on at their pace.
TEST_F(CacheEngine, AFloodOfVariantsCostsNoMoreAsItGrowsAndLeavesOtherHitsAlone)
{
    // The cache on a memory file system: the times measured are the cache's, not the disk's.
    TempFolder memory("/dev/shm");
    if (!memory.Ok())
        GTEST_SKIP() << "no /dev/shm to keep the cache in";
    // The order matters: the engine of the fixture is stopped and destroyed before EnableCache
    // sets up a cache in the new folder, and the new engine is built only afterwards, on that
    // cache.
    engine->StopProxy();
    engine.reset();
    context.AppFolder = memory.Path();
    ASSERT_TRUE(EnableCache(context));
    engine = std::make_unique<EngineGroup>(context, view, TestEngineThreads());
    ASSERT_TRUE(engine->StartProxy(port)) << engine->ListenError();
    context.settings.HeadEnabled = false;
    // /other has no Vary and so remains a single copy. Other paths give back the User-Agent they
    // were asked with, so a body shows at once whether the right variant was served.
    TestOrigin origin([&](const ReceivedRequest& r) {
        if (r.RequestLine().find("/other ") != std::string::npos)
            return Response("200 OK", "other page", {"Cache-Control: max-age=600"});
        const std::size_t at = r.header.find("\r\nUser-Agent: ");
        return Response("200 OK", r.header.substr(at + 14, r.header.find("\r\n", at + 2) - at - 14),
                        {"Vary: User-Agent", "Cache-Control: max-age=600"});
    });
    const std::string a = origin.Authority();
    TestClient flooder(port);
    TestClient bystander(port);
    ASSERT_TRUE(flooder.WaitConnected());
    ASSERT_TRUE(bystander.WaitConnected());
    using Clock = std::chrono::steady_clock;
    auto since = [](Clock::time_point start) {
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    // Measures from sending the request to having read the whole answer on a connection that is
    // already open, so connecting is not part of the time.
    auto timed = [&](TestClient& c, const std::string& request, std::string* body) {
        const auto start = Clock::now();
        c.Send(request);
        *body = BodyOf(c.ReadResponse());
        return since(start);
    };
    // Takes the vector by value because it sorts it. The median keeps a few slow requests on a
    // busy machine from deciding the result; with an even number the upper of the two middle
    // values is used.
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    std::string body;
    // Stores /other. This first fetch is a miss and its time is in neither series.
    timed(bystander, Get(a, "/other"), &body);
    ASSERT_EQ(body, "other page");

    constexpr int Flood = 1000;
    std::vector<double> flood;           // per request, in ms
    std::vector<double> hitsEarly, hits; // the bystander's, with the first and the last variants
    for (int n = 0; n < Flood; ++n) {
        const std::string agent = "agent-" + std::to_string(n);
        // Started before the flooder's request is sent and read after its answer, so in the rounds
        // where the bystander asks its hit lies within the flooder's time too.
        const auto start = Clock::now();
        flooder.Send(Get(a, "/flood", "User-Agent: " + agent + "\r\n"));
        // The bystander asks while the flooder's request is under way: at the first variants
        // and at the last ones.
        if (n < 100 || n >= Flood - 200) {
            (n < 100 ? hitsEarly : hits).push_back(timed(bystander, Get(a, "/other"), &body));
            ASSERT_EQ(body, "other page");
        }
        ASSERT_EQ(BodyOf(flooder.ReadResponse()), agent);
        flood.push_back(since(start));
    }
    const double firstVariants = median({flood.begin(), flood.begin() + 100});
    // Rounds 700 to 999. Against the first hundred they show whether a request gets slower with
    // the number of variants that came before it.
    const double lastVariants = median({flood.end() - 300, flood.end()});
    // The bounds here and below are ratios of times from the same run, so a slow machine does not
    // fail the test by itself.
    EXPECT_LT(lastVariants, 3 * firstVariants)
        << "ms per request: " << firstVariants << " for the first variants, " << lastVariants << " for the last";
    const double normal = median(hitsEarly);
    const double during = median(hits);
    for (const auto& [name, ms] : {std::pair{"flood_first_ms", firstVariants}, std::pair{"flood_last_ms", lastVariants},
                                   std::pair{"hits_first_ms", normal}, std::pair{"hits_last_ms", during}})
        RecordProperty(name, std::to_string(ms));
    EXPECT_LT(during, 2 * normal) << "the bystander's hits: " << normal << " ms at first, " << during << " ms later";
    // 300 in all, the bystander's only. The flooder's thousand requests each had a new agent and
    // hit nothing.
    EXPECT_EQ(context.counters.CacheHitCount, static_cast<int>(hitsEarly.size() + hits.size()));

    // The newest variants are kept and answered; the oldest made room for them.
    std::set<std::string> kept;
    for (const CacheRow& row : context.cache->Cache_Rows())
        if (row.Resource.ends_with("/flood"))
            kept.insert(row.Vary_Values);
    EXPECT_EQ(kept.size(), 16u);
    // Of the next two requests only the one for agent-999 may hit. The variant of agent-0 was
    // dropped long ago and comes from the origin again, so the count rises by one.
    const int before = context.counters.CacheHitCount;
    timed(flooder, Get(a, "/flood", "User-Agent: agent-" + std::to_string(Flood - 1) + "\r\n"), &body);
    timed(flooder, Get(a, "/flood", "User-Agent: agent-0\r\n"), &body);
    EXPECT_EQ(body, "agent-0");
    EXPECT_EQ(context.counters.CacheHitCount, before + 1);
    // The folder is local to this test, while engine and cache belong to the fixture and would
    // outlive it. So the engine is stopped, then destroyed, and the cache is released last.
    engine->StopProxy(); // before its folder goes
    engine.reset();
    context.cache.reset();
}

TEST_F(CacheEngine, ASingleByteRangeIsAnsweredFromTheStoredCopyByteForByte)
{
    context.settings.HeadEnabled = false;
    const std::string full = PatternBody(100000);
    std::vector<std::string> ranges; // the Range lines the origin got, "-" for none
    TestOrigin origin([&](const ReceivedRequest& r) {
        const std::size_t at = r.header.find("\r\nRange: ");
        // Nine characters are CRLF, "Range:" and a space. The list keeps one entry per request in
        // order of arrival, so its size also tells how often the origin was asked.
        ranges.push_back(at == std::string::npos ? "-"
                                                 : r.header.substr(at + 9, r.header.find("\r\n", at + 2) - at - 9));
        const std::vector<std::string> fields = {"Cache-Control: max-age=600", "ETag: \"r1\"",
                                                 "Last-Modified: Sat, 29 Oct 2005 19:43:31 GMT"};
        if (at == std::string::npos)
            return Response("200 OK", full, fields);
        // The origin sends its first two octets whatever range was asked for. An answer with other
        // octets can then only have been cut from the copy.
        std::vector<std::string> partial = fields;
        partial.push_back("Content-Range: bytes 0-1/100000");
        return Response("206 Partial Content", full.substr(0, 2), partial);
    });
    const std::string a = origin.Authority();
    // A range request for what is not stored goes to the origin, and its 206 is not stored.
    EXPECT_EQ(StatusLineOf(Fetch(Get(a, "/file", "Range: bytes=0-1\r\n"))), "HTTP/1.1 206 Partial Content");
    ASSERT_EQ(BodyOf(Fetch(Get(a, "/file"))), full);
    // The "-" shows that the whole file was asked for after the 206: the two octets had not been
    // stored as if they were the file.
    EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-1", "-"}));

    struct Case {
        const char* extra;
        const char* status;
        const char* contentRange; // "" when the answer has none
        // The part of `full` the body must equal. For 65530-65545 that is 16 octets, both ends
        // included, lying across the border of the first 65,536-octet chunk. 1000-999999 is cut at
        // the end of the file and leaves 99,000.
        std::size_t first, count;
    } cases[] = {
        {"Range: bytes=0-99\r\n", "206 Partial Content", "bytes 0-99/100000", 0, 100},
        {"Range: bytes=65530-65545\r\n", "206 Partial Content", "bytes 65530-65545/100000", 65530, 16},
        {"Range: bytes=99990-\r\n", "206 Partial Content", "bytes 99990-99999/100000", 99990, 10},
        {"Range: bytes=-5\r\n", "206 Partial Content", "bytes 99995-99999/100000", 99995, 5},
        {"Range: bytes=1000-999999\r\n", "206 Partial Content", "bytes 1000-99999/100000", 1000, 99000},
        {"Range: bytes=0-\r\n", "206 Partial Content", "bytes 0-99999/100000", 0, 100000},
        {"Range: bytes=0-9\r\nIf-Range: \"r1\"\r\n", "206 Partial Content", "bytes 0-9/100000", 0, 10},
        {"Range: bytes=100000-\r\n", "416 Range Not Satisfiable", "bytes */100000", 0, 0},
        {"Range: bytes=0-9\r\nIf-Range: \"r0\"\r\n", "200 OK", "", 0, 100000},
        {"Range: bytes=9-0\r\n", "200 OK", "", 0, 100000},
    };
    // A wrong Content-Length in one answer would leave octets that spoil the next, so the shared
    // connection also tests the framing.
    TestClient c(port); // one connection for all of them: each answer is framed and the next follows
    ASSERT_TRUE(c.WaitConnected());
    for (const Case& k : cases) {
        SCOPED_TRACE(k.extra);
        c.Send(Get(a, "/file", k.extra));
        const std::string answer = c.ReadResponse();
        EXPECT_EQ(StatusLineOf(answer), std::string("HTTP/1.1 ") + k.status);
        const std::string header = HeaderOf(answer);
        // An empty string means the field must be absent. That is so for the two answers that
        // ignore the range: an If-Range with another tag, and a range whose end lies before its
        // start.
        if (*k.contentRange)
            EXPECT_NE(header.find(std::string("\r\nContent-Range: ") + k.contentRange + "\r\n"), std::string::npos)
                << header;
        else
            EXPECT_EQ(header.find("Content-Range"), std::string::npos) << header;
        EXPECT_NE(header.find("\r\nContent-Length: " + std::to_string(k.count) + "\r\n"), std::string::npos) << header;
        EXPECT_TRUE(BodyOf(answer) == full.substr(k.first, k.count)) << "the part of the copy, byte for byte";
    }
    EXPECT_FALSE(c.Closed());
    // The two requests from before the table. None of the ten cases reached the origin, not even
    // the 416, whose Content-Range needs only the length of the copy.
    EXPECT_EQ(ranges.size(), 2u) << "every one of them from the copy";

    // Several ranges, or another unit, are the origin's: forwarded, and the copy stays.
    for (const char* range : {"bytes=0-1,5-6", "lines=1-2"}) {
        SCOPED_TRACE(range);
        EXPECT_EQ(StatusLineOf(Fetch(Get(a, "/file", std::string("Range: ") + range + "\r\n"))),
                  "HTTP/1.1 206 Partial Content");
        EXPECT_EQ(ranges.back(), range);
    }
    EXPECT_TRUE(BodyOf(Fetch(Get(a, "/file"))) == full);
    // Two more for the forwarded ranges. The whole file requested after them still came from the
    // copy, so their 206 answers neither replaced nor removed it.
    EXPECT_EQ(ranges.size(), 4u);
}

// With no-cache the copy is stored but must be confirmed before each use. A client's range then
// meets a validation, and the proxy has to keep the two apart.
TEST_F(CacheEngine, ARangeOfACopyThatNeedsValidationIsCutFromItAfterA304)
{
    std::vector<std::string> requests;
    TestOrigin origin([&](const ReceivedRequest& r) {
        requests.push_back(r.header);
        if (r.header.find("\r\nIf-None-Match: \"v\"\r\n") != std::string::npos)
            return std::string("HTTP/1.1 304 Not Modified\r\nETag: \"v\"\r\nCache-Control: no-cache\r\n\r\n");
        return Response("200 OK", "0123456789", {"Cache-Control: no-cache", "ETag: \"v\""});
    });
    const std::string a = origin.Authority();
    ASSERT_EQ(BodyOf(Fetch(Get(a, "/v"))), "0123456789");
    const std::string part = Fetch(Get(a, "/v", "Range: bytes=2-4\r\n"));
    EXPECT_EQ(StatusLineOf(part), "HTTP/1.1 206 Partial Content");
    // Positions 2 to 4 of "0123456789", both included. The 304 had no body, so these octets come
    // from the copy.
    EXPECT_EQ(BodyOf(part), "234");
    ASSERT_EQ(requests.size(), 2u);
    // The Range must not go out with the validation: if the tag had changed, the origin could
    // answer with a part only, which could not replace the copy.
    EXPECT_EQ(requests[1].find("Range:"), std::string::npos) << "the copy is validated whole:\n" << requests[1];
}

// The client forbids asking the origin, so a miss has to end in the proxy's own error answer,
// after which the connection is closed.
TEST_F(CacheEngine, OnlyIfCachedMissGetsTheGatewayTimeoutAnswer)
{
    CountingOrigin o;
    TestClient c(port);
    ASSERT_TRUE(c.WaitConnected());
    c.Send(Get(o.origin.Authority(), "/absent", "Cache-Control: only-if-cached\r\n"));
    const std::string answer = c.ReadResponse();
    EXPECT_EQ(StatusLineOf(answer), "HTTP/1.0 504 Gateway Timeout");
    EXPECT_EQ(BodyOf(answer), "Error Object not in cache.");
    EXPECT_TRUE(c.WaitClosed());
    EXPECT_EQ(o.gets, 0);
}

TEST_F(CacheEngine, ATransferCutInTheMiddleLeavesNothingThatIsServed)
{
    int gets = 0;
    // A plain QTcpServer in place of TestOrigin, because the answer has to break off: 1000 octets
    // are announced, 11 are sent, and the connection is closed.
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
        QTcpSocket* s = server.nextPendingConnection();
        // `s` is captured by value. It is a local of the outer handler, which has returned by the
        // time data arrives.
        QObject::connect(s, &QIODevice::readyRead, s, [&, s] {
            s->readAll();
            ++gets;
            s->write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nETag: \"cut\"\r\n\r\nonly a part");
            s->flush();
            s->disconnectFromHost();
        });
    });
    const std::string authority = "127.0.0.1:" + std::to_string(server.serverPort());
    TestClient c(port);
    ASSERT_TRUE(c.WaitConnected());
    c.Send(Get(authority, "/cut"));
    EXPECT_TRUE(c.WaitClosed()); // the client learns that the answer ended early
    Fetch(Get(authority, "/cut"), "GET", 1500);
    // The second request went to the origin again, so the 11 octets were not kept as a complete
    // answer. That the file is closed as well is checked below.
    EXPECT_EQ(gets, 2);
    EXPECT_EQ(context.counters.CacheHitCount, 0);
    EXPECT_EQ(engine->OpenCacheFileCount(), 0);
}

TEST_F(CacheEngine, ASecondClientDuringADownloadIsForwarded)
{
    // The first answer arrives in two parts; the second client asks in between.
    int gets = 0;
    // Set when the first request arrives. The test keeps the socket to send the second half of the
    // answer when it chooses to.
    QTcpSocket* first = nullptr;
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
        QTcpSocket* s = server.nextPendingConnection();
        QObject::connect(s, &QIODevice::readyRead, s, [&, s] {
            s->readAll();
            if (++gets == 1) {
                first = s;
                s->write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nCache-Control: max-age=600\r\n\r\n01234");
            } else {
                s->write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nCache-Control: max-age=600\r\n\r\nabcdefghij");
            }
        });
    });
    context.settings.HeadEnabled = false;
    const std::string authority = "127.0.0.1:" + std::to_string(server.serverPort());
    TestClient a(port);
    ASSERT_TRUE(a.WaitConnected());
    a.Send(Get(authority, "/slow"));
    ASSERT_TRUE(RunUntil([&] { return first != nullptr; }));
    // Lets the first half travel through the proxy, so that the store is under way when the second
    // client asks for the same URL.
    RunFor(50);
    // Different text from the first answer: the second client neither waits for the running
    // download nor gets its half, but has an answer of its own from the origin.
    EXPECT_EQ(BodyOf(Fetch(Get(authority, "/slow"))), "abcdefghij");
    first->write("56789");
    // The first client still gets its two halves together. The other request for the same key did
    // not disturb the download.
    EXPECT_EQ(BodyOf(a.ReadResponse()), "0123456789");
    EXPECT_EQ(gets, 2);
}

// RFC 9111 section 4: of two answers for one key the newer is the one to reuse, also when it
// comes while the older one is still arriving.
TEST_F(CacheEngine, AReloadDuringASlowDownloadIsWhatLaterRequestsGet)
{
    int gets = 0;
    QTcpSocket* slow = nullptr;
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
        QTcpSocket* s = server.nextPendingConnection();
        QObject::connect(s, &QIODevice::readyRead, s, [&, s] {
            s->readAll();
            // Each of the bodies has ten octets: "v1..." and "..v1!" together, or "version 2!".
            // The one header fits them all.
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nCache-Control: max-age=600\r\n\r\n";
            if (++gets == 1) {
                slow = s;
                s->write((head + "v1...").c_str()); // version 1, its second half later
            } else {
                // A third request would bring "version 3!", so an answer that wrongly went to the
                // origin can be told by its text as well as by the count.
                s->write((head + (gets == 2 ? "version 2" : "version 3") + "!").c_str());
            }
        });
    });
    context.settings.HeadEnabled = false;
    const std::string authority = "127.0.0.1:" + std::to_string(server.serverPort());
    TestClient a(port);
    ASSERT_TRUE(a.WaitConnected());
    a.Send(Get(authority, "/doc"));
    // The half must have reached the client, not just have left the origin. Then the proxy is
    // certain to be in the middle of the older answer when the reload starts.
    ASSERT_TRUE(RunUntil([&] { return slow != nullptr && a.Received().ends_with("v1..."); }));
    EXPECT_EQ(BodyOf(Fetch(Get(authority, "/doc", "Cache-Control: no-cache\r\n"))), "version 2!");
    EXPECT_EQ(BodyOf(Fetch(Get(authority, "/doc"))), "version 2!") << "the reload's answer was not kept";
    // Now the older answer comes to its end, after the newer one has been stored. Its end must not
    // put it in the place of the newer copy.
    slow->write("..v1!");
    EXPECT_EQ(BodyOf(a.ReadResponse()), "v1.....v1!");
    EXPECT_EQ(BodyOf(Fetch(Get(authority, "/doc"))), "version 2!") << "the older answer, ended later, replaced it";
    EXPECT_EQ(gets, 2);
    // The older body went with its store: one body file is left, the newer one's.
    const std::vector<CacheRow> rows = context.cache->Cache_Rows();
    ASSERT_EQ(rows.size(), 1u);
    int files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(context.cache->CacheRootPath()))
        files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1);
    // The file holds the body alone, so it can be compared with the text directly.
    EXPECT_EQ(ReadFile(rows.front().FullPath()), "version 2!");
    EXPECT_EQ(engine->OpenCacheFileCount(), 0);
}

TEST_F(CacheEngine, ClearCacheEmptiesTableAndFolder)
{
    CountingOrigin o;
    Fetch(Get(o.origin.Authority(), "/one"));
    Fetch(Get(o.origin.Authority(), "/two"));
    CacheRow row;
    RequestHeaderRecord probe;
    // Host and path without the scheme; this is the form in which the cache looks up a copy.
    probe.Url = o.origin.Authority() + "/one";
    ASSERT_TRUE(context.cache->Resource_Exist_Into_Cache(probe, row));
    const std::string root = context.cache->CacheRootPath();
    ASSERT_TRUE(engine->ClearCache());
    EXPECT_FALSE(context.cache->Resource_Exist_Into_Cache(probe, row));
    // The row is gone at once, as the line above checks, while the files are given up to five
    // seconds to disappear.
    EXPECT_TRUE(RunUntil([&] { return std::filesystem::is_empty(root); }, 5000));
    Fetch(Get(o.origin.Authority(), "/one"));
    // Two fetches before the clearing and one after it. A surviving copy would have been validated
    // and counted as a conditional instead.
    EXPECT_EQ(o.gets, 3);
}

// Builds its own context instead of using the caching fixture, because the cache must fail to open
// at start-up. The proxy has to switch caching off and go on relaying.
TEST(CacheStartUp, WithoutTheDatabaseTheProxyRelaysWithoutACache)
{
    TempFolder app;
    ProxyContext context;
    context.AppFolder = app.Path();
    // The settings file exists but is empty, and nothing else is put into the folder, no database
    // either. It must be written before LoadProgramState runs.
    WriteFile(app.File("VKR.INI"), "");
    RecordingView view;
    LoadProgramState(context);
    EXPECT_FALSE(context.cache);
    EXPECT_FALSE(context.settings.CacheEnabled);
    const int port = FreePort();
    // Declared after the context and the view it is given, so it is destroyed before them.
    EngineGroup engine(context, view, TestEngineThreads());
    ASSERT_TRUE(engine.StartProxy(port));
    CountingOrigin o;
    for (int k = 0; k < 2; ++k) {
        TestClient c(port);
        ASSERT_TRUE(c.WaitConnected());
        c.Send(Get(o.origin.Authority(), "/x"));
        EXPECT_EQ(BodyOf(c.ReadResponse()), o.body);
    }
    // The origin sends an ETag, so with a cache the second request would have been a conditional
    // one. Two full GETs show that no copy was made.
    EXPECT_EQ(o.gets, 2);
    EXPECT_EQ(context.counters.RequestCount, 2);
    EXPECT_EQ(context.counters.CacheFoundCount, 0);
}

} // namespace vp::test

namespace vp::test {

TEST_F(CacheEngine, ALargeCachedBodyGoesOutWholeToAReaderThatTakesALittleAtATime)
{
    context.settings.HeadEnabled = false;
    CountingOrigin o;
    // 12,582,912 octets, or 192 chunks of 65,536: far more than the client below takes at once, so
    // the proxy has to stop and resume many times.
    o.body = PatternBody(12 << 20);
    o.headers = {"Cache-Control: max-age=600"};
    ASSERT_TRUE(BodyOf(Fetch("GET http://" + o.origin.Authority() + "/large HTTP/1.1\r\nHost: x\r\n\r\n", "GET",
                             20000)) == o.body);
    for (int k = 0; k < 3; ++k) {
        // A reader that takes a little at a time, as one writing to a disk does: the proxy's
        // socket fills up now and then.
        TestClient c(port);
        ASSERT_TRUE(c.WaitConnected());
        // QTcpSocket stops reading from the kernel once its buffer holds this much. TCP then slows
        // the sender down, and the proxy's writes are accepted only in part.
        c.Socket().setReadBufferSize(128 * 1024);
        c.Send("GET http://" + o.origin.Authority() + "/large HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_TRUE(BodyOf(c.ReadResponse("GET", 20000)) == o.body) << "round " << k;
    }
    // The three slow readers were all served from the copy made by the first fetch.
    EXPECT_EQ(o.gets, 1);
    EXPECT_EQ(context.counters.CacheHitCount, 3);
}

} // namespace vp::test

namespace vp::test {

TEST_F(CacheEngine, APageWithoutFreshnessOrValidatorsIsFetchedEveryTime)
{
    int served = 0;
    TestOrigin origin([&](const ReceivedRequest&) {
        // Each answer has another number, so two equal bodies can only mean that one was reused.
        return Response("200 OK", "the time is " + std::to_string(++served), {"Content-Type: text/html"});
    });
    for (bool head : {true, false}) {
        SCOPED_TRACE(head ? "HeadEnabled on" : "HeadEnabled off");
        context.settings.HeadEnabled = head;
        std::set<std::string> bodies;
        // Each setting uses a path of its own, so the second pass cannot meet anything from the
        // first. Three different bodies in the set mean three answers from the origin.
        for (int k = 0; k < 3; ++k)
            bodies.insert(BodyOf(Fetch(Get(origin.Authority(), head ? "/time" : "/time2"))));
        EXPECT_EQ(bodies.size(), 3u);
    }
    EXPECT_EQ(context.counters.CacheHitCount, 0);
    EXPECT_EQ(context.counters.CacheFoundCount, 0);
}

// Follows one copy through its life: fresh, stale, renewed by a 304, fresh again. X-Version tells
// which of the two answers a header came from.
TEST_F(CacheEngine, AStaleCopyIsValidatedOnceAndA304RefreshesIt)
{
    view.keepFinished = true;
    context.settings.HeadEnabled = false;
    CountingOrigin o;
    o.headers = {"ETag: \"v1\"", "Cache-Control: max-age=2", "X-Version: 1"};
    // Sent only with the 304. The longer max-age must replace the two seconds of the copy, or the
    // last fetch would validate again.
    o.notModifiedHeaders = {"Cache-Control: max-age=60", "X-Version: 2"};
    const std::string url = o.origin.Authority();
    Fetch(Get(url, "/r"));
    const std::string hit = Fetch(Get(url, "/r"));
    EXPECT_EQ(BodyOf(hit), o.body);
    EXPECT_EQ(o.gets + o.conditionals, 1) << "a hit inside the two seconds";
    RunFor(2100);
    // The tag stays "v1", so the origin still answers 304. This text would reach the client only
    // if the proxy had fetched the page in full.
    o.body = "the origin would have sent this";
    const std::string validated = Fetch(Get(url, "/r"));
    EXPECT_EQ(BodyOf(validated), "cached body") << "the client gets the stored body, the origin sent none";
    EXPECT_EQ(o.conditionals, 1);
    EXPECT_EQ(o.gets, 1);
    EXPECT_NE(o.lastRequest.find("\r\nIf-None-Match: \"v1\"\r\n"), std::string::npos) << o.lastRequest;
    EXPECT_NE(HeaderOf(validated).find("\r\nX-Version: 2\r\n"), std::string::npos) << validated;
    EXPECT_NE(HeaderOf(validated).find("\r\nCache-Control: max-age=60\r\n"), std::string::npos) << validated;
    // The stored copy took the 304's fields: fresh for a minute now, served without asking.
    const std::string after = Fetch(Get(url, "/r"));
    EXPECT_NE(HeaderOf(after).find("\r\nX-Version: 2\r\n"), std::string::npos) << after;
    EXPECT_EQ(o.conditionals, 1);
    // The hit in the first two seconds, the validated one and the last one. An answer confirmed by
    // a 304 counts as a hit.
    EXPECT_EQ(context.counters.CacheHitCount, 3);
    EXPECT_NE(view.finished.back().cacheDecision.find("served from the cache: fresh"), std::string::npos);
}

// The counterpart of the test before: the copy is stale and its tag no longer valid. The 200 that
// answers the validation goes to the client and takes the place of the copy.
TEST_F(CacheEngine, AStaleCopyWhoseOriginAnswers200IsReplacedInTheSameAnswer)
{
    context.settings.HeadEnabled = false;
    CountingOrigin o;
    o.headers = {"ETag: \"v1\"", "Cache-Control: max-age=2"};
    const std::string url = o.origin.Authority();
    Fetch(Get(url, "/n"));
    RunFor(2100);
    o.body = "new body";
    o.headers = {"ETag: \"v2\"", "Cache-Control: max-age=60"};
    const std::string answer = Fetch(Get(url, "/n"));
    EXPECT_EQ(BodyOf(answer), "new body");
    EXPECT_NE(o.lastRequest.find("\r\nIf-None-Match: \"v1\"\r\n"), std::string::npos) << o.lastRequest;
    // The validation itself is the second GET, because its tag no longer matched. The fetch after
    // it adds none.
    EXPECT_EQ(o.gets, 2);
    EXPECT_EQ(BodyOf(Fetch(Get(url, "/n"))), "new body"); // the new copy, fresh
    EXPECT_EQ(o.gets, 2);
    EXPECT_EQ(context.counters.CacheHitCount, 1);
}

TEST_F(CacheEngine, AReloadWithMaxAgeZeroValidatesAFreshCopy)
{
    view.keepFinished = true;
    context.settings.HeadEnabled = false;
    CountingOrigin o;
    o.headers = {"ETag: \"v1\"", "Cache-Control: max-age=600"};
    Fetch(Get(o.origin.Authority(), "/reload"));
    EXPECT_EQ(BodyOf(Fetch(Get(o.origin.Authority(), "/reload", "Cache-Control: max-age=0\r\n"))), o.body);
    // With an ETag at hand, max-age=0 from the client costs a validation only.
    // FreshnessDecidesWithAndWithoutValidators shows the same request without one, where the whole
    // page is fetched again.
    EXPECT_EQ(o.conditionals, 1);
    EXPECT_EQ(o.gets, 1);
    EXPECT_EQ(view.finished.back().result, "TCP_REFRESH_UNMODIFIED");
}

TEST_F(CacheEngine, TheClientsOwnConditionalRequestIsAnsweredFromTheCopy)
{
    context.settings.HeadEnabled = false;
    CountingOrigin o;
    o.headers = {"ETag: \"v1\"", "Cache-Control: max-age=600", "Vary: Accept-Encoding", "Content-Type: text/plain"};
    const std::string url = o.origin.Authority();
    Fetch(Get(url, "/c"));
    TestClient c(port);
    ASSERT_TRUE(c.WaitConnected());
    // A weak tag against the strong one of the copy: If-None-Match compares weakly, so W/"v1" and
    // "v1" count as equal and the answer is a 304.
    c.Send(Get(url, "/c", "If-None-Match: W/\"v1\"\r\n"));
    const std::string notModified = c.ReadResponse();
    EXPECT_EQ(StatusLineOf(notModified), "HTTP/1.1 304 Not Modified");
    EXPECT_EQ(BodyOf(notModified), "");
    // A 304 repeats the fields a client needs to renew its own copy. Content-Type describes a body
    // that is not sent and is checked to be absent.
    for (const char* field : {"\r\nETag: \"v1\"\r\n", "\r\nCache-Control: max-age=600\r\n",
                              "\r\nVary: Accept-Encoding\r\n", "\r\nDate: ", "\r\nAge: "})
        EXPECT_NE(HeaderOf(notModified).find(field), std::string::npos) << field << " missing in\n" << notModified;
    EXPECT_EQ(HeaderOf(notModified).find("Content-Type"), std::string::npos);
    // The same connection goes on; a different tag gets the whole answer.
    c.Send(Get(url, "/c", "If-None-Match: \"v0\"\r\n"));
    const std::string full = c.ReadResponse();
    EXPECT_EQ(StatusLineOf(full), "HTTP/1.1 200 OK");
    EXPECT_EQ(BodyOf(full), o.body);
    // Both answers, the 304 and the 200, were made from the copy: the origin has seen only the
    // first fetch.
    EXPECT_EQ(o.gets + o.conditionals, 1);
    // Not in the cache: the client's conditional goes to the origin with the request.
    Fetch(Get(url, "/absent", "If-None-Match: \"v1\"\r\n"));
    EXPECT_NE(o.lastRequest.find("\r\nIf-None-Match: \"v1\"\r\n"), std::string::npos);
    // With no copy to compare against, the proxy leaves the decision to the origin, whose 304 is
    // the first conditional of this test.
    EXPECT_EQ(o.conditionals, 1);
}

// Whatever the answer from the copy (whole, 304, 206, 416), its Connection field says what the
// proxy then does with the client's connection.
TEST_F(CacheEngine, AnAnswerFromTheCopySaysWhetherTheConnectionStaysOpen)
{
    context.settings.HeadEnabled = false;
    CountingOrigin o;
    o.headers = {"ETag: \"v1\"", "Cache-Control: max-age=600"};
    const std::string url = o.origin.Authority();
    Fetch(Get(url, "/k"));
    // Left without the empty line that ends a header, so that each case can add fields of its own
    // before it closes the request.
    const std::string http10 = "GET http://" + url + "/k HTTP/1.0\r\nHost: " + url + "\r\n";
    struct Case {
        const char* what;
        std::string request;
        const char* status;
        bool closes;
    };
    // HTTP/1.1 stays open unless told to close, HTTP/1.0 closes unless told to stay. The body has
    // 11 octets, so a range from 900 on gives the 416.
    const Case cases[] = {
        {"HTTP/1.1", Get(url, "/k"), "200", false},
        {"HTTP/1.1 close", Get(url, "/k", "Connection: close\r\n"), "200", true},
        {"HTTP/1.0", http10 + "\r\n", "200", true},
        {"HTTP/1.0 keep-alive", http10 + "Connection: keep-alive\r\n\r\n", "200", false},
        {"304 close", Get(url, "/k", "If-None-Match: \"v1\"\r\nConnection: close\r\n"), "304", true},
        {"206 close", Get(url, "/k", "Range: bytes=0-3\r\nConnection: close\r\n"), "206", true},
        {"416 close", Get(url, "/k", "Range: bytes=900-\r\nConnection: close\r\n"), "416", true},
        {"HTTP/1.0 304", http10 + "If-None-Match: \"v1\"\r\n\r\n", "304", true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        TestClient c(port);
        ASSERT_TRUE(c.WaitConnected());
        c.Send(k.request);
        const std::string answer = c.ReadResponse();
        // The status code starts after the nine characters of the version and its space.
        EXPECT_EQ(StatusLineOf(answer).substr(9, 3), k.status);
        const std::string h = HeaderOf(answer);
        EXPECT_NE(h.find(k.closes ? "\r\nConnection: close\r\n" : "\r\nConnection: keep-alive\r\n"), std::string::npos)
            << h;
        // Searches for a second Connection field from just behind the start of the first. Two of
        // them could contradict each other.
        EXPECT_EQ(h.find("\r\nConnection: ", h.find("\r\nConnection: ") + 2), std::string::npos) << h;
        // What was announced must also happen. A close gets three seconds to come, while an open
        // connection is watched for 300 ms, so the four closing cases do not depend on speed and
        // the others stay short.
        EXPECT_EQ(c.WaitClosed(k.closes ? 3000 : 300), k.closes);
    }
    EXPECT_EQ(o.gets, 1);
}

// A max-age makes these two statuses storable, unlike the 404 without one in the test of responses
// that must not be stored. The copy has to keep the status and the Location too, not just the
// body.
TEST_F(CacheEngine, ARedirectAndANotFoundWithMaxAgeComeFromTheCacheWithTheirStatus)
{
    context.settings.HeadEnabled = false;
    for (const char* status : {"301 Moved Permanently", "404 Not Found"}) {
        SCOPED_TRACE(status);
        CountingOrigin o;
        o.status = status;
        o.headers = {"Cache-Control: max-age=600", "Location: http://elsewhere.example/"};
        Fetch(Get(o.origin.Authority(), "/s"));
        const std::string cached = Fetch(Get(o.origin.Authority(), "/s"));
        EXPECT_EQ(StatusLineOf(cached), std::string("HTTP/1.1 ") + status);
        EXPECT_EQ(BodyOf(cached), o.body);
        EXPECT_NE(HeaderOf(cached).find("\r\nLocation: http://elsewhere.example/\r\n"), std::string::npos);
        EXPECT_EQ(o.gets, 1);
    }
    EXPECT_EQ(context.counters.CacheHitCount, 2);
}

TEST_F(CacheEngine, TheCachedAnswerCarriesTheOriginsDatesAndCacheControlAsSent)
{
    context.settings.HeadEnabled = false;
    CountingOrigin o;
    // The date is the present, so that the copy starts with no age to speak of. A fixed date in
    // the past would add to its age and could use up the 900 seconds of s-maxage.
    const std::string date = "Date: " + HttpDate(DateTime{platform::UtcNowSeconds()});
    // The Expires value is in the older date form with a two-digit year. Rewriting it in the
    // current form would change the text, and the test asks for it unchanged.
    o.headers = {date, "Expires: Friday, 25-Dec-37 22:39:33 GMT", "Cache-Control: public, s-maxage=900",
                 "Pragma: x-origin"};
    Fetch(Get(o.origin.Authority(), "/d"));
    const std::string h = HeaderOf(Fetch(Get(o.origin.Authority(), "/d")));
    for (const std::string& field :
         {"\r\n" + date + "\r\n", std::string("\r\nExpires: Friday, 25-Dec-37 22:39:33 GMT\r\n"),
          std::string("\r\nCache-Control: public, s-maxage=900\r\n"), std::string("\r\nPragma: x-origin\r\n"),
          std::string("\r\nAge: ")})
        EXPECT_NE(h.find(field), std::string::npos) << field << " missing in\n" << h;
    // The two searches look for a directive or a spelling of the field that the origin did not
    // send, which would mean the proxy had added a line of its own.
    EXPECT_EQ(h.find("no-cache"), std::string::npos) << h;
    EXPECT_EQ(h.find("Cache-control"), std::string::npos) << h;
    EXPECT_EQ(o.gets, 1);
}

// A stale copy would need the origin's word before use, and only-if-cached forbids asking. So it
// is treated like a miss, although a copy with a validator is there.
TEST_F(CacheEngine, OnlyIfCachedWithAStaleCopyGetsTheGatewayTimeoutAnswer)
{
    context.settings.HeadEnabled = false;
    CountingOrigin o;
    o.headers = {"ETag: \"v1\"", "Cache-Control: max-age=0"};
    Fetch(Get(o.origin.Authority(), "/stale"));
    const std::string answer = Fetch(Get(o.origin.Authority(), "/stale", "Cache-Control: only-if-cached\r\n"));
    EXPECT_EQ(StatusLineOf(answer), "HTTP/1.0 504 Gateway Timeout");
    EXPECT_EQ(o.gets + o.conditionals, 1);
}

// An answer to a request with credentials may belong to one user. Only the explicit "public" lets
// it be stored for others; the lifetime alone does not.
TEST_F(CacheEngine, AnAnswerToCredentialsIsSharedOnlyWhenTheOriginSaysPublic)
{
    context.settings.HeadEnabled = false;
    CountingOrigin o;
    o.headers = {"Cache-Control: public, max-age=600"};
    const std::string auth = "Authorization: Basic dTpw\r\n";
    Fetch(Get(o.origin.Authority(), "/pub", auth));
    Fetch(Get(o.origin.Authority(), "/pub", auth));
    EXPECT_EQ(o.gets, 1);
    o.headers = {"Cache-Control: max-age=600"};
    Fetch(Get(o.origin.Authority(), "/own", auth));
    Fetch(Get(o.origin.Authority(), "/own", auth));
    // One GET for /pub, whose second request was a hit, and two for /own, where max-age alone was
    // not enough.
    EXPECT_EQ(o.gets, 3);
}

} // namespace vp::test
