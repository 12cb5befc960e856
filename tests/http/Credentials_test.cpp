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
        // Folded lines go with their field, and are shown joined to it as they are read.
        {"X\r\nCookie: a=1\r\n b=2\r\n\tc=3\r\nAccept: */*\r\n \tfolded\r\n",
         "X\r\nCookie: <hidden>\r\nAccept: */* folded\r\n"},
        {"X\r\nAccept: */*\r\n token=abc\r\n", "X\r\nAccept: */* token=abc\r\n"},
        {"X\r\nProxy-Authorization: Basic\r\n dXNlcjpwdw==\r\n", "X\r\nProxy-Authorization: <hidden>\r\n"},
        {"X\r\nCookie : a=1\r\n", "X\r\nCookie: <hidden>\r\n"},        // a blank before the colon
        {"X\nCookie: a\nHost: h\n", "X\nCookie: <hidden>\nHost: h\n"}, // bare LF line ends
        {"X\r\nX-Note: a\rCookie: b\rMore: c\r\nHost: h\r\n",
         "X\r\nX-Note: a\rCookie: <hidden>\r\nHost: h\r\n"}, // a bare CR: from the secret piece on
        {"HTTP/1.1 200 OK\rSet-Cookie: s\r\n", "HTTP/1.1 200 OK\rSet-Cookie: <hidden>\r\n"},
        {"X\r\nsession abc\r\nno colon here\r\n", "X\r\n<hidden>\r\nno colon here\r\n"},
        {"X\r\nX-Token:\r\n", "X\r\nX-Token: <hidden>\r\n"},
        {"X\r\nX-Csrf: t", "X\r\nX-Csrf: <hidden>"}, // the last line without its CR LF
        {"Authorization: only a first line\r\n", "Authorization: only a first line\r\n"},
        // What follows an empty line is read as fields too.
        {"X\r\nHost: h\n\r\nCookie: a\r\n\r\nX-Key: k\r\nAccept: */*",
         "X\r\nHost: h\n\r\nCookie: <hidden>\r\n\r\nX-Key: <hidden>\r\nAccept: */*"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ShownHeader(c.block), c.shown) << c.block;
}

// The diagnostic files get one line at a time, which may hold line breaks of its own.
TEST(Credentials, ALineIsHiddenFromItsFirstSecretPieceOn)
{
    const struct {
        std::string_view line;
        std::string_view shown;
    } cases[] = {
        {"X-Api-Key: k", "X-Api-Key: <hidden>"},
        {" set-cookie : a=b", " set-cookie : <hidden>"}, // the name as written
        {"X: a\rCookie: b\rMore: c", "X: a\rCookie: <hidden>"},
        {"X\nInjected: v", "X\nInjected: v"},
        {"Session token without colon", "<hidden>"},
        {"Referer: http://h/?token=1", "Referer: http://h/?token=1"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HideSecretLine(c.line), c.shown) << c.line;
}

// Which messages tie the connection they went on to their client: credentials of NTLM or
// Negotiate going out, or a 401/407 that offers one of them among its challenges.
TEST(Credentials, ConnectionBoundSchemesAreFoundInCredentialsAndChallenges)
{
    const struct {
        std::string_view fields;
        bool bound;
    } requests[] = {
        {"Proxy-Authorization: NTLM TlRMTVNTUAABAAAAB4IIAAAAAAAAAAAAAAAAAAAAAAA=\r\n", true},
        {"Authorization: Negotiate YIIGhgYGKwYBBQUCoIIGejCCBnag\r\n", true},
        {"authorization: ntlm TlRM\r\n", true},
        {"Proxy-Authorization:NEGOTIATE\r\n", true},
        {"Authorization: Basic YWxpY2U6c2VjcmV0\r\nProxy-Authorization: NTLM TlRM\r\n", true},
        {"Authorization: Basic YWxpY2U6c2VjcmV0\r\n", false},
        {"Authorization: Bearer NTLM\r\n", false},
        {"Authorization: NTLMv2 abc\r\n", false},
        {"X-Authorization: NTLM TlRM\r\n", false},
        {"Proxy-Authenticate: NTLM\r\n", false}, // a challenge is no credential
    };
    for (const auto& c : requests)
        EXPECT_EQ(CarriesConnectionBoundCredentials(HeaderFields("GET / HTTP/1.1\r\n" + std::string(c.fields))),
                  c.bound)
            << c.fields;

    const struct {
        int status;
        std::string_view fields;
        bool bound;
    } responses[] = {
        {407, "Proxy-Authenticate: NTLM\r\n", true},
        {407, "Proxy-Authenticate: ntlm TlRMTVNTUAACAAAADAAMADgAAAAFgomi\r\n", true},
        {401, "WWW-Authenticate: Negotiate\r\n", true},
        {401, "WWW-Authenticate: Basic realm=\"intranet\"\r\nWWW-Authenticate: NTLM\r\n", true},
        {401, "WWW-Authenticate: Basic realm=intranet, charset=UTF-8, Negotiate\r\n", true},
        {401, "WWW-Authenticate: Digest realm=\"a\", nonce=\"b\", NTLM\r\n", true},
        {401, "WWW-Authenticate: Negotiate abc==, Basic realm=x\r\n", true},
        {401, "WWW-Authenticate: Basic realm=\"x, NTLM y\"\r\n", false},     // inside a quoted string
        {401, "WWW-Authenticate: Basic realm=\"x\\\", NTLM y\"\r\n", false}, // behind a quoted pair
        {401, "WWW-Authenticate: Basic realm=x, NTLM=y\r\n", false},         // a parameter
        {401, "WWW-Authenticate: Basic realm=x, ntlm = y\r\n", false},
        {401, "WWW-Authenticate: Basic realm=\"x\"\r\n", false},
        {401, "Proxy-Authenticate: NTLM\r\n", false}, // the challenge of the other status
        {407, "WWW-Authenticate: NTLM\r\n", false},
        {200, "WWW-Authenticate: Negotiate\r\n", false},
    };
    for (const auto& c : responses)
        EXPECT_EQ(ChallengesConnection(c.status, HeaderFields("HTTP/1.1 " + std::to_string(c.status) + " X\r\n" +
                                                              std::string(c.fields))),
                  c.bound)
            << c.status << " " << c.fields;
    EXPECT_EQ(ChallengeSchemes("Basic realm=\"a,b\", charset=UTF-8, Negotiate, NTLM TlRM"),
              (std::vector<std::string_view>{"Basic", "Negotiate", "NTLM"}));
}

} // namespace
} // namespace vp
