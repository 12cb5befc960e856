#include "tests/engine/filters/ForwardedFraming.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace vp::test {
namespace {

// Heads made of fields that frame, name connection options or pass, in random order and number,
// with bodies that fit their framing or not, and random settings.
class Heads {
public:
    explicit Heads(unsigned seed) : random_(seed) {}

    template <std::size_t N> std::string Pick(const char* const (&from)[N]) { return from[Below(N)]; }
    std::size_t Below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }
    bool Coin() { return Below(2) == 0; }

    std::string Connection()
    {
        static const char* const tokens[] = {"close",
                                             "keep-alive",
                                             "Content-Length",
                                             "content-length",
                                             "TRANSFER-ENCODING",
                                             "Transfer-Encoding",
                                             "host",
                                             "Upgrade",
                                             "TE",
                                             "X-Hop",
                                             "Keep-Alive",
                                             "Content-Lengths",
                                             "x-content-length"};
        std::string list;
        for (std::size_t k = 0, n = 1 + Below(3); k < n; ++k)
            list += (k ? Pick({",", ", ", " ,", ",,"}) : "") + Pick(tokens);
        return list;
    }

    std::vector<std::string> Fields(bool request)
    {
        std::vector<std::string> fields;
        if (request)
            fields.push_back("Host: h");
        const std::size_t length = Below(14);
        switch (Below(5)) {
        case 0:
            break;
        case 1:
            fields.push_back("Content-Length: " + std::to_string(length));
            break;
        case 2:
            fields.push_back("Content-Length: " + std::to_string(length) + Pick({", ", ","}) + std::to_string(length));
            break;
        case 3:
            fields.push_back("content-length: 00" + std::to_string(length));
            fields.push_back("Content-Length: " + std::to_string(length));
            break;
        case 4:
            fields.push_back("Content-Length: " + std::to_string(length + Below(2)));
            break;
        }
        if (Below(3) == 0)
            fields.push_back("Transfer-Encoding: " +
                             Pick({"chunked", "Chunked", "identity, chunked", "gzip, chunked", "gzip", "identity"}));
        for (std::size_t k = 0, n = Below(3); k < n; ++k)
            fields.push_back(std::string(Pick({"Connection", "connection"})) + ": " + Connection());
        for (std::size_t k = 0, n = Below(4); k < n; ++k)
            fields.push_back(Pick({"X-Hop: 1", "Keep-Alive: 5", "TE: trailers", "Upgrade: x/1",
                                   "Proxy-Connection: close", "Trailer: X-T", "Accept: */*"}));
        std::shuffle(fields.begin(), fields.end(), random_);
        return fields;
    }

    static std::string Block(const std::string& startLine, const std::vector<std::string>& fields)
    {
        std::string block = startLine + "\r\n";
        for (const std::string& f : fields)
            block += f + "\r\n";
        return block;
    }

    // What follows the head: chunked coding or plain bytes, then whatever comes next.
    std::string Body()
    {
        std::string body;
        if (Coin()) {
            for (std::size_t k = 0, n = Below(3); k < n; ++k) {
                const std::size_t size = 1 + Below(9);
                body += std::string(1, "0123456789abcdef"[size]) + (Coin() ? ";ext=1" : "") + "\r\n" +
                        std::string(size, 'c') + "\r\n";
            }
            body += Coin() ? "0\r\n\r\n" : "0\r\nX-T: t\r\n\r\n";
        } else {
            body = std::string(Below(20), 'b');
        }
        return body + "GET /hidden HTTP/1.1\r\nHost: other\r\n\r\n";
    }

    Settings Some()
    {
        Settings s;
        s.UseProxy = Coin();
        s.HideProxy = Coin();
        s.ForceReload = Coin();
        return s;
    }

private:
    std::mt19937 random_;
};

TEST(ForwardedFraming, TheBytesBehindAForwardedRequestHeadAreTheBodyItsFramingSays)
{
    Heads heads(9112);
    int forwarded = 0;
    for (int round = 0; round < 20000; ++round) {
        const std::string block = Heads::Block(heads.Pick({"POST http://h/ HTTP/1.1", "GET http://h/ HTTP/1.1",
                                                           "PUT http://h/ HTTP/1.0", "POST http://h/ HTTP/1.0"}),
                                               heads.Fields(true));
        const std::string body = heads.Body();
        SCOPED_TRACE(block);
        EXPECT_EQ(RequestFramingFault(block, body, heads.Some()), "");
        forwarded += ParseRequestHead(block).problem.empty();
    }
    // The heads are not all refused: most of what passes has a body to check.
    EXPECT_GT(forwarded, 2000);
}

TEST(ForwardedFraming, TheBytesBehindARelayedResponseHeadAreTheBodyItsFramingSays)
{
    Heads heads(9110);
    for (int round = 0; round < 20000; ++round) {
        const std::string block =
            Heads::Block(heads.Pick({"HTTP/1.1 200 OK", "HTTP/1.1 404 Not Found", "HTTP/1.0 200 OK",
                                     "HTTP/1.1 204 No Content", "HTTP/1.1 304 Not Modified"}),
                         heads.Fields(false));
        const std::string method = heads.Pick({"GET", "GET", "HEAD", "POST"});
        const bool oldClient = heads.Coin();
        SCOPED_TRACE(block + method + (oldClient ? " of HTTP/1.0" : " of HTTP/1.1"));
        EXPECT_EQ(ResponseFramingFault(block, method, heads.Body(), oldClient, heads.Some()), "");
    }
}

} // namespace
} // namespace vp::test
