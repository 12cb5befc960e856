#include "http/Credentials.h"

#include <gtest/gtest.h>

namespace vp {
namespace {

TEST(Credentials, FieldNamesAreJudgedByTheFragmentsTheyHold)
{
    const struct {
        std::string_view name;
        bool credential;
    } cases[] = {
        {"Authorization", true},
        {"Proxy-Authorization", true},
        {"proxy-authenticate", true},
        {"WWW-Authenticate", true},
        {"Cookie", true},
        {"Set-Cookie", true},
        {"Set-Cookie2", true},
        {"X-Api-Key", true},
        {"x-api-key", true},
        {"Sec-WebSocket-Key", true},
        {"X-Auth-Token", true},
        {"X-Access-TOKEN", true},
        {"X-Password", true},
        {"Passwd", true},
        {"X-Session", true},
        {"X-Session-Id", true},
        {"X-CSRF", true},
        {"X-CSRF-Token", true},
        {"X-XSRF-TOKEN", true},
        {"X-Api-Secret", true},
        {"Client-Secret", true},
        {"X-Amz-Signature", true},
        {"X-Hub-Signature-256", true},
        {"Keyboard", true}, // a name that holds KEY is hidden, whatever it means
        {" set-cookie ", true},
        {"Accept", false},
        {"Accept-Encoding", false},
        {"Host", false},
        {"Keep-Alive", false},
        {"Connection", false},
        {"Content-Type", false},
        {"Content-Length", false},
        {"Cache-Control", false},
        {"Referer", false},
        {"User-Agent", false},
        {"X-Forwarded-For", false},
        {"ETag", false},
        {"Location", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsCredentialField(c.name), c.credential) << '"' << c.name << '"';
}

TEST(Credentials, BlocksShowEveryFieldButTheValuesOfCredentials)
{
    const struct {
        std::string_view block;
        std::string_view shown;
    } cases[] = {
        {"GET http://h/?token=1 HTTP/1.1\r\nHost: h\r\nAuthorization: Basic dTpw\r\nX-Session-Id: 42\r\n"
         "Accept: */*\r\n\r\n",
         "GET http://h/?token=1 HTTP/1.1\r\nHost: h\r\nAuthorization: <hidden>\r\nX-Session-Id: <hidden>\r\n"
         "Accept: */*\r\n\r\n"}, // the request line is kept: names decide, not values
        {"HTTP/1.1 200 OK\r\nset-cookie: a=1\r\nX-Api-Secret: s\r\nReferer: http://h/?password=x\r\n",
         "HTTP/1.1 200 OK\r\nset-cookie: <hidden>\r\nX-Api-Secret: <hidden>\r\nReferer: http://h/?password=x\r\n"},
        {"X\r\nCookie: a=1\r\n b=2\r\n\tc=3\r\nAccept: */*\r\n \tfolded\r\n",
         "X\r\nCookie: <hidden>\r\nAccept: */*\r\n \tfolded\r\n"},                  // folded lines go with their field
        {"X\r\nAccept: */*\r\n token=abc\r\n", "X\r\nAccept: */*\r\n<hidden>\r\n"}, // ...and are judged too
        {"X\nCookie: a\nHost: h\n", "X\nCookie: <hidden>\nHost: h\n"},              // bare LF line ends
        {"X\r\nX-Note: a\rCookie: b\rMore: c\r\nHost: h\r\n",
         "X\r\nX-Note: a\rCookie: <hidden>\r\nHost: h\r\n"}, // a bare CR: from the secret piece on
        {"HTTP/1.1 200 OK\rSet-Cookie: s\r\n", "HTTP/1.1 200 OK\rSet-Cookie: <hidden>\r\n"},
        {"X\r\nsession abc\r\nno colon here\r\n", "X\r\n<hidden>\r\nno colon here\r\n"},
        {"X\r\nX-Token:\r\n", "X\r\nX-Token: <hidden>\r\n"},
        {"X\r\nX-Csrf: t", "X\r\nX-Csrf: <hidden>"}, // the last line without its CR LF
        {"Authorization: only a first line\r\n", "Authorization: only a first line\r\n"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HideCredentials(c.block), c.shown) << c.block;
}

} // namespace
} // namespace vp
