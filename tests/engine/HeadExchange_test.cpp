// The HEAD exchange of "Revalidate now" and of the upstream proxy's "Test" reads its answer as
// a forwarded request's answer is read: interim answers passed over, the same limits.
#include "engine/HeadExchange.h"
#include "tests/support/Loopback.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace vp::test {
namespace {

TEST(HeadExchange, ReadsTheFinalHeaderOrSaysWhatWentWrong)
{
    const std::string ok = "HTTP/1.1 200 OK\r\nETag: \"v2\"\r\nContent-Length: 9\r\n\r\n";
    const struct {
        const char* name;
        std::string answer;
        bool hangUp;
        std::string header; // the header reported, or empty
        std::string error;  // the start of the error reported, or empty
    } cases[] = {
        {"header", ok, false, ok, ""},
        {"interim_answers_first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + ok,
         false, ok, ""},
        {"not_http", "SSH-2.0-OpenSSH\r\n\r\n", false, "", "the origin answered with something other than HTTP"},
        {"header_too_large", "HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", false, "",
         "the answer of the origin could not be read: the response header was over 64 KiB"},
        {"closed", "", true, "", "the origin closed the connection without answering"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestOrigin origin([&](const ReceivedRequest&) { return c.answer; });
        origin.hangup = [&](const ReceivedRequest&) {
            return c.hangUp ? TestOrigin::Hangup::Close : TestOrigin::Hangup::No;
        };
        HeadExchange exchange;
        std::optional<HeadOutcome> outcome;
        exchange.Start("127.0.0.1", origin.Port(), "the origin",
                       "HEAD http://127.0.0.1/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 3000,
                       [&](const HeadOutcome& o) { outcome = o; });
        ASSERT_TRUE(RunUntil([&] { return outcome.has_value(); }));
        EXPECT_EQ(outcome->answered, !c.header.empty());
        EXPECT_EQ(outcome->header, c.header);
        if (!c.header.empty()) {
            EXPECT_EQ(outcome->statusLine, "HTTP/1.1 200 OK");
            ASSERT_TRUE(outcome->fields.Value("ETag").has_value());
            EXPECT_EQ(*outcome->fields.Value("ETag"), "\"v2\"");
        }
        EXPECT_EQ(outcome->error.substr(0, c.error.size()), c.error) << outcome->error;
        EXPECT_FALSE(exchange.Running());
    }
}

} // namespace
} // namespace vp::test
