// Traffic the cache does not touch costs the loops nothing they share: a response that is not
// stored and a request the cache cannot answer take none of the locks the stores of the index
// share, however many loops there are.
#include "tests/engine/EngineFixture.h"

namespace vp::test {
namespace {

struct Exchange {
    const char* name;
    std::string method;
    std::string requestExtra; // header lines of the request
    std::string status;
    std::vector<std::string> headers; // of the response
};

} // namespace

using UntouchedCache = CachingEngineTest;

TEST_F(UntouchedCache, ResponsesNotStoredAndRequestsNotAnsweredTakeNoSharedLock)
{
    const Exchange exchanges[] = {
        {"no-store", "GET", "", "200 OK", {"Cache-Control: no-store", "ETag: \"a\""}},
        {"private", "GET", "", "200 OK", {"Cache-Control: private, max-age=600"}},
        {"nothing-to-reuse-it-by", "GET", "", "200 OK", {"Content-Type: text/plain"}},
        {"not-found", "GET", "", "404 Not Found", {}},
        {"set-cookie", "GET", "", "200 OK", {"Set-Cookie: s=1", "Cache-Control: max-age=600"}},
        {"gzip", "GET", "", "200 OK", {"Content-Encoding: gzip", "Cache-Control: max-age=600"}},
        {"vary-any", "GET", "", "200 OK", {"Vary: *", "Cache-Control: max-age=600"}},
        {"credentials", "GET", "Authorization: Basic dTpw\r\n", "200 OK", {"Cache-Control: max-age=600"}},
        {"request-no-store", "GET", "Cache-Control: no-store\r\n", "200 OK", {"Cache-Control: max-age=600"}},
        {"several-ranges", "GET", "Range: bytes=0-1,3-4\r\n", "200 OK", {"Cache-Control: no-store"}},
        {"head", "HEAD", "", "200 OK", {"Cache-Control: max-age=600"}},
        // An unsafe method invalidates the copies of its URL; here there are none.
        {"post", "POST", "Content-Length: 1\r\n", "200 OK", {"Cache-Control: max-age=600"}},
        {"delete", "DELETE", "", "204 No Content", {}},
    };
    const Exchange* current = nullptr;
    int answered = 0;
    TestOrigin origin([&](const ReceivedRequest&) {
        ++answered;
        return Response(current->status, current->status.rfind("204", 0) == 0 ? "" : "body", current->headers);
    });
    const std::uint64_t before = context.cache->SharedLocksTaken();
    for (const Exchange& x : exchanges) {
        SCOPED_TRACE(x.name);
        current = &x;
        const std::string url = "http://" + origin.Authority() + "/" + x.name;
        std::string request =
            x.method + " " + url + " HTTP/1.1\r\nHost: " + origin.Authority() + "\r\n" + x.requestExtra + "\r\n";
        if (x.method == "POST")
            request += "x";
        const std::string answer = Fetch(request, x.method);
        EXPECT_EQ(answer.rfind("HTTP/1.1 " + x.status.substr(0, 3), 0), 0u) << answer;
        EXPECT_EQ(context.cache->SharedLocksTaken(), before);
    }
    EXPECT_EQ(answered, static_cast<int>(std::size(exchanges)));

    // The count does move once the cache is touched: a response it stores.
    Exchange cacheable{"cacheable", "GET", "", "200 OK", {"Cache-Control: max-age=600"}};
    current = &cacheable;
    Fetch("GET http://" + origin.Authority() + "/cacheable HTTP/1.1\r\nHost: " + origin.Authority() + "\r\n\r\n");
    EXPECT_GT(context.cache->SharedLocksTaken(), before);
}

} // namespace vp::test
