/*
 * Checks how a request's method, target and Host line become one RequestTarget, and how user
 * information is cut from text that is shown. Each table row becomes a test of its own through the
 * parameterised fixture. A row that parses is also turned into its absolute URI and parsed a
 * second time, so writing and reading a target are held to the same rules. Refused rows need a
 * problem text and nothing more. WithoutUserinfo is tested apart, on whole request lines as well
 * as on bare URIs.
 */
#include "http/RequestTarget.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace vp {
namespace {

struct TargetCase {
    // Becomes the end of the test's name through the lambda after the table, so it must be unique
    // and made of letters, digits and underscores; GoogleTest refuses other names.
    const char* name;
    std::string_view method;
    std::string_view target;
    // Without a value there is no Host line at all, while "" is a line with nothing in it; an
    // origin target is refused in both cases. In the "absolute" row the line says "other" and the
    // target says h:81: the target wins.
    std::optional<std::string_view> host; // the Host line
    bool ok;
    // Compared for accepted rows alone. In a refused row it just tells the reader which form was
    // tried.
    TargetForm form;
    // The port is left out when it is 80, so "h:80" gives "h". CONNECT keeps its port even when it
    // was filled in: "h.example" gives "h.example:443".
    std::string_view authority; // Authority() when ok
    std::string_view path;
    std::string_view absolute; // AbsoluteUri() when ok and not CONNECT
};

// Carries no state; it exists so that the rows below can be handed to the test body as parameters.
class ParseTarget : public ::testing::TestWithParam<TargetCase> {};

TEST_P(ParseTarget, ReadsEachFormOnce)
{
    const TargetCase& c = GetParam();
    const RequestTarget t = ParseRequestTarget(c.method, c.target, c.host);
    // Prints the parser's own reason when a row that should be accepted is refused.
    EXPECT_EQ(t.ok, c.ok) << t.problem;
    // The other fields of a refused target are not looked at, so the parser is free to leave them
    // in any state. It must give a reason, though.
    if (!c.ok) {
        EXPECT_FALSE(t.problem.empty());
        return;
    }
    EXPECT_TRUE(t.problem.empty());
    EXPECT_EQ(t.form, c.form);
    EXPECT_EQ(t.Authority(), c.authority);
    EXPECT_EQ(t.path, c.path);
    // CONNECT names just a host and port, and "*" names no resource, so neither has an absolute
    // URI to compare.
    if (c.form != TargetForm::Authority && c.form != TargetForm::Asterisk) {
        EXPECT_EQ(t.AbsoluteUri(), c.absolute);
        // What is forwarded and filed reads back as the same host, port and path.
        const RequestTarget again = ParseRequestTarget("GET", t.AbsoluteUri(), std::nullopt);
        // An ASSERT, because comparing the fields of a refused second parse would add failures
        // that say nothing new. That parse gets no Host line, so the URI must carry the host and
        // port by itself.
        ASSERT_TRUE(again.ok);
        EXPECT_EQ(again.host, t.host);
        EXPECT_EQ(again.port, t.port);
        EXPECT_EQ(again.path, t.path);
    }
}

// Short names that keep a table row on one line.
constexpr auto Origin = TargetForm::Origin;
constexpr auto Absolute = TargetForm::Absolute;
constexpr auto Authority = TargetForm::Authority;
constexpr auto Asterisk = TargetForm::Asterisk;
// Stands for a request without a Host line, which absolute and CONNECT targets do not need. Do not
// replace it by "": that is a Host line with an empty value, tested by its own row.
constexpr std::optional<std::string_view> NoHost = std::nullopt;

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Rfc9112, ParseTarget,
    ::testing::Values(
        TargetCase{"origin",             "GET",     "/a/b?c=1",               "h.example:8081", true,  Origin,    "h.example:8081", "/a/b?c=1", "http://h.example:8081/a/b?c=1"},
        TargetCase{"origin_port_80",     "GET",     "/",                      "h:80",           true,  Origin,    "h",              "/",        "http://h/"},
        TargetCase{"origin_leading_0",   "GET",     "/y",                     "127.0.0.1:08081",true,  Origin,    "127.0.0.1:8081", "/y",       "http://127.0.0.1:8081/y"},
        TargetCase{"origin_v6",          "GET",     "/x",                     "[::1]:81",       true,  Origin,    "[::1]:81",       "/x",       "http://[::1]:81/x"},
        TargetCase{"origin_uri_in_query","GET",     "/r?u=http://other/",     "h",              true,  Origin,    "h",              "/r?u=http://other/", "http://h/r?u=http://other/"},
        TargetCase{"no_slash_digit",     "GET",     "1/y",                    "127.0.0.1:808",  false, Origin,    "", "", ""},
        TargetCase{"no_slash_name",      "GET",     "0/app.js",               "198.18.0.2",     false, Origin,    "", "", ""},
        TargetCase{"no_slash_word",      "GET",     "index.html",             "h",              false, Origin,    "", "", ""},
        TargetCase{"origin_no_host",     "GET",     "/x",                     NoHost,           false, Origin,    "", "", ""},
        TargetCase{"host_with_path",     "GET",     "/x",                     "h/evil",         false, Origin,    "", "", ""},
        TargetCase{"host_with_user",     "GET",     "/x",                     "a@h",            false, Origin,    "", "", ""},
        TargetCase{"host_empty",         "GET",     "/x",                     "",               false, Origin,    "", "", ""},
        TargetCase{"host_port_0",        "GET",     "/x",                     "h:0",            false, Origin,    "", "", ""},
        TargetCase{"host_port_big",      "GET",     "/x",                     "h:65536",        false, Origin,    "", "", ""},
        TargetCase{"absolute",           "GET",     "http://h:81/p?q",        "other",          true,  Absolute,  "h:81",           "/p?q",     "http://h:81/p?q"},
        TargetCase{"absolute_upper",     "GET",     "HTTP://h/p",             NoHost,           true,  Absolute,  "h",              "/p",       "http://h/p"},
        TargetCase{"absolute_no_path",   "GET",     "http://h",               NoHost,           true,  Absolute,  "h",              "/",        "http://h/"},
        TargetCase{"absolute_query_only","GET",     "http://h?q=1",           NoHost,           true,  Absolute,  "h",              "/?q=1",    "http://h/?q=1"},
        TargetCase{"userinfo",           "GET",     "http://alice:secret@h/x",NoHost,           true,  Absolute,  "h",              "/x",       "http://h/x"},
        TargetCase{"userinfo_two_at",    "GET",     "http://a@b@h:82/x",      NoHost,           true,  Absolute,  "h:82",           "/x",       "http://h:82/x"},
        TargetCase{"at_in_path",         "GET",     "http://h/a@b",           NoHost,           true,  Absolute,  "h",              "/a@b",     "http://h/a@b"},
        TargetCase{"absolute_v6",        "GET",     "http://[::ffff:127.0.0.1]:8/", NoHost,     true,  Absolute,  "[::ffff:127.0.0.1]:8", "/", "http://[::ffff:127.0.0.1]:8/"},
        TargetCase{"https",              "GET",     "https://h/",             NoHost,           false, Absolute,  "", "", ""},
        TargetCase{"ftp",                "GET",     "ftp://h/",               NoHost,           false, Absolute,  "", "", ""},
        TargetCase{"no_authority",       "GET",     "http:/x",                NoHost,           false, Absolute,  "", "", ""},
        TargetCase{"empty_host",         "GET",     "http:///x",              NoHost,           false, Absolute,  "", "", ""},
        TargetCase{"userinfo_only",      "GET",     "http://alice@/x",        NoHost,           false, Absolute,  "", "", ""},
        TargetCase{"bad_host_chars",     "GET",     "http://h%2f/x",          NoHost,           false, Absolute,  "", "", ""},
        TargetCase{"v6_unbracketed",     "GET",     "http://::1/x",           NoHost,           false, Absolute,  "", "", ""},
        TargetCase{"brackets_no_v6",     "GET",     "http://[h]/x",           NoHost,           false, Absolute,  "", "", ""},
        TargetCase{"fragment",           "GET",     "http://h/x#f",           NoHost,           false, Absolute,  "", "", ""},
        TargetCase{"control_byte",       "GET",     "http://h/\x01",          NoHost,           false, Absolute,  "", "", ""},
        TargetCase{"high_byte",          "GET",     "/\xE9",                  "h",              false, Origin,    "", "", ""},
        TargetCase{"scheme_like_host",   "GET",     "localhost:8080/x",       NoHost,           false, Absolute,  "", "", ""},
        TargetCase{"connect",            "CONNECT", "h.example:443",          NoHost,           true,  Authority, "h.example:443",  "",         ""},
        TargetCase{"connect_no_port",    "CONNECT", "h.example",              NoHost,           true,  Authority, "h.example:443",  "",         ""},
        TargetCase{"connect_v6",         "CONNECT", "[::1]:8443",             NoHost,           true,  Authority, "[::1]:8443",     "",         ""},
        TargetCase{"connect_userinfo",   "CONNECT", "a@h:443",                NoHost,           false, Authority, "", "", ""},
        TargetCase{"connect_path",       "CONNECT", "h:443/x",                NoHost,           false, Authority, "", "", ""},
        TargetCase{"options_asterisk",   "OPTIONS", "*",                      "h",              true,  Asterisk,  "",               "",         ""},
        TargetCase{"get_asterisk",       "GET",     "*",                      "h",              false, Origin,    "", "", ""},
        TargetCase{"empty",              "GET",     "",                       "h",              false, Origin,    "", "", ""}),
    [](const auto& row) { return std::string(row.param.name); });
// clang-format on

TEST(RequestTarget, UserInformationIsTakenOutOfWhatIsShown)
{
    struct Case {
        std::string_view text;
        std::string_view shown;
    } cases[] = {
        {"GET http://alice:secret@h/x HTTP/1.1", "GET http://h/x HTTP/1.1"},
        {"GET http://alice@h HTTP/1.1", "GET http://h HTTP/1.1"},
        {"http://a#b@h/", "http://h/"},                             // a fragment character does not hide it
        {"http://a@b@h?q@r", "http://h?q@r"},                       // up to the last "@" of the authority
        {"GET http://h/a@b HTTP/1.1", "GET http://h/a@b HTTP/1.1"}, // in the path: kept
        {"GET /a@b HTTP/1.1", "GET /a@b HTTP/1.1"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WithoutUserinfo(c.text), c.shown) << c.text;
}

} // namespace
} // namespace vp
