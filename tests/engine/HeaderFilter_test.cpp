/*
 * Runs tables of header blocks through the filter functions and compares the whole result, so the
 * order, spelling and line ends of untouched fields count as well. SetHeader and RemoveHeader are
 * tested first on single fields, then FilterRequestHeader and FilterResponseHeader, which choose
 * their changes by Settings. A block is the start line and its fields, without the blank line that
 * ends a header. No state passes between cases, so a new one can go anywhere in its table.
 */
#include "engine/HeaderFilter.h"

#include <gtest/gtest.h>
#include <string>

namespace vp {
namespace {

// One call of SetHeader and its result. The views point at string literals, which live as long as
// the program, so nothing is copied or owned.
struct SetCase {
    const char* name;
    std::string_view block;
    std::string_view field;
    std::string_view value;
    std::string_view expected;
};

// The name matches without regard to case but must be the whole text between line start and colon:
// "X-Server" and "Server " with a space are other names. A match inside the start line or inside a
// value does not count.
TEST(SetHeader, ReplacesTheWholeNameOrInsertsBehindTheFirstLine)
{
    // The first line of the name is rewritten where it stands and later ones go: Via: a, Date: d,
    // VIA: b, via: c becomes Via: proxy, Date: d. A missing field goes right behind the start
    // line, which needs a CRLF for that; a block without one comes back unchanged. CR and LF are
    // dropped from the value, so "a\r\nEvil: 1\n" becomes "aEvil: 1" and stays one field.
    const SetCase cases[] = {
        {"replaced_in_place_spelled_as_passed", "GET http://h/ HTTP/1.1\r\ncache-control: max-age=0\r\nHost: h\r\n",
         "Cache-Control", "no-cache", "GET http://h/ HTTP/1.1\r\nCache-Control: no-cache\r\nHost: h\r\n"},
        {"inserted_when_missing", "GET http://h/ HTTP/1.1\r\nHost: h\r\n", "Pragma", "no-cache",
         "GET http://h/ HTTP/1.1\r\nPragma: no-cache\r\nHost: h\r\n"},
        {"later_lines_of_the_name_removed", "HTTP/1.1 200 OK\r\nVia: a\r\nDate: d\r\nVIA: b\r\nvia: c\r\n", "Via",
         "proxy", "HTTP/1.1 200 OK\r\nVia: proxy\r\nDate: d\r\n"},
        {"longer_name_untouched", "HTTP/1.1 200 OK\r\nX-Server: a\r\nServer: b\r\n", "Server", "v",
         "HTTP/1.1 200 OK\r\nX-Server: a\r\nServer: v\r\n"},
        {"name_inside_a_value_untouched", "HTTP/1.1 302 Found\r\nLocation: http://h/?Server: x\r\n", "Server", "v",
         "HTTP/1.1 302 Found\r\nServer: v\r\nLocation: http://h/?Server: x\r\n"},
        {"name_inside_the_first_line_untouched", "GET http://h/pragma: HTTP/1.1\r\nHost: h\r\n", "Pragma", "no-cache",
         "GET http://h/pragma: HTTP/1.1\r\nPragma: no-cache\r\nHost: h\r\n"},
        {"space_before_colon_is_another_name", "HTTP/1.1 200 OK\r\nServer : a\r\n", "Server", "v",
         "HTTP/1.1 200 OK\r\nServer: v\r\nServer : a\r\n"},
        {"folded_value_replaced_with_its_line", "GET http://h/ HTTP/1.1\r\nUser-Agent: a\r\n  b\r\n\tc\r\nHost: h\r\n",
         "User-Agent", "u", "GET http://h/ HTTP/1.1\r\nUser-Agent: u\r\nHost: h\r\n"},
        {"last_line_without_crlf", "HTTP/1.1 200 OK\r\nServer: a", "Server", "v", "HTTP/1.1 200 OK\r\nServer: v\r\n"},
        {"only_the_start_line", "HTTP/1.1 200 OK\r\n", "Server", "v", "HTTP/1.1 200 OK\r\nServer: v\r\n"},
        {"no_crlf_at_all", "HTTP/1.1 200 OK", "Server", "v", "HTTP/1.1 200 OK"},
        {"value_cannot_add_a_line", "GET http://h/ HTTP/1.1\r\n", "User-Agent", "a\r\nEvil: 1\n",
         "GET http://h/ HTTP/1.1\r\nUser-Agent: aEvil: 1\r\n"},
    };
    for (const auto& c : cases) {
        // The trace names the case in a failure message, and EXPECT lets the remaining cases run.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SetHeader(c.block, c.field, c.value), c.expected);
    }
}

// Continuation lines, which begin with a space or tab, belong to the field above them and go with
// it; left behind, they would be read as part of the field before.
TEST(RemoveHeader, RemovesEveryLineOfTheWholeName)
{
    // The start line is kept even if it looks like the field: of "Cookie: x" and "Cookie: y" the
    // first stays. Removing an unterminated last line leaves the block ending in the CRLF of the
    // line before.
    const struct {
        const char* name;
        std::string_view block, field, expected;
    } cases[] = {
        {"all_lines", "GET http://h/ HTTP/1.1\r\nCookie: a\r\nHost: h\r\ncookie: b\r\n", "Cookie",
         "GET http://h/ HTTP/1.1\r\nHost: h\r\n"},
        {"longer_names_stay", "GET http://h/ HTTP/1.1\r\nX-Cookie: a\r\nSet-Cookie: b\r\n", "Cookie",
         "GET http://h/ HTTP/1.1\r\nX-Cookie: a\r\nSet-Cookie: b\r\n"},
        {"none_unchanged", "HTTP/1.1 200 OK\r\nServer: s\r\n", "Via", "HTTP/1.1 200 OK\r\nServer: s\r\n"},
        {"folded_lines_go_along", "HTTP/1.1 200 OK\r\nVia: a,\r\n b\r\nServer: s\r\n", "Via",
         "HTTP/1.1 200 OK\r\nServer: s\r\n"},
        {"start_line_never", "Cookie: x\r\nCookie: y\r\n", "Cookie", "Cookie: x\r\n"},
        {"last_line_without_crlf", "HTTP/1.1 200 OK\r\nServer: s\r\nVia: v", "Via", "HTTP/1.1 200 OK\r\nServer: s\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RemoveHeader(c.block, c.field), c.expected);
    }
}

// Returns default settings with one change applied, so a case shows just what differs. The
// parameter is a plain function pointer, which a lambda converts to only if it captures nothing.
Settings With(void (*change)(Settings&))
{
    Settings s;
    change(s);
    return s;
}

constexpr std::string_view request = "GET http://h/pragma:/cookie: HTTP/1.1\r\n"
                                     "Host: h\r\n"
                                     "cache-control: max-age=0\r\n"
                                     "Cookie: a=1\r\n"
                                     "User-Agent: Browser/1.0\r\n"
                                     "Proxy-Connection: keep-alive\r\n"
                                     "Cookie: b=2\r\n"
                                     "Keep-Alive: 300\r\n";

TEST(FilterRequestHeader, AppliesTheRequestSettings)
{
    const struct {
        const char* name;
        Settings settings;
        std::string_view block;
        std::string_view expected;
    } cases[] = {
        {"all_off", Settings{}, request, request},
        {"force_reload_inserts_cache_control_first", With([](Settings& s) { s.ForceReload = true; }),
         "GET http://h/ HTTP/1.1\r\nHost: h\r\n",
         "GET http://h/ HTTP/1.1\r\nCache-Control: no-cache\r\nPragma: no-cache\r\nHost: h\r\n"},
        {"force_reload_rewrites_in_place", With([](Settings& s) { s.ForceReload = true; }), request,
         "GET http://h/pragma:/cookie: HTTP/1.1\r\nPragma: no-cache\r\nHost: h\r\nCache-Control: no-cache\r\n"
         "Cookie: a=1\r\nUser-Agent: Browser/1.0\r\nProxy-Connection: keep-alive\r\nCookie: b=2\r\n"
         "Keep-Alive: 300\r\n"},
        {"disable_cookie_removes_every_cookie_line", With([](Settings& s) { s.DisableCookie = true; }), request,
         "GET http://h/pragma:/cookie: HTTP/1.1\r\nHost: h\r\ncache-control: max-age=0\r\nUser-Agent: Browser/1.0\r\n"
         "Proxy-Connection: keep-alive\r\nKeep-Alive: 300\r\n"},
        {"hide_user_agent_default_value", With([](Settings& s) { s.HideUserAgent = true; }),
         "GET http://h/ HTTP/1.1\r\nuser-agent: B\r\nHost: h\r\n",
         "GET http://h/ HTTP/1.1\r\nUser-Agent: Vesk Proxy Server UA\r\nHost: h\r\n"},
        {"hide_user_agent_inserts_the_configured_one", With([](Settings& s) {
             s.HideUserAgent = true;
             // A configured text replaces the default one seen in the case before, and the field
             // is added even though the client sent none.
             s.UserAgent = "Mozilla/5.0";
         }),
         "GET http://h/ HTTP/1.1\r\nHost: h\r\n", "GET http://h/ HTTP/1.1\r\nUser-Agent: Mozilla/5.0\r\nHost: h\r\n"},
        {"response_settings_do_not_apply", With([](Settings& s) {
             // Switches for the other direction must leave the request byte for byte as it was.
             // The block has neither Server nor Via, so a wrongly applied switch would show as an
             // added line.
             s.HideServer = true;
             s.HideProxy = true;
         }),
         request, request},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FilterRequestHeader(c.block, c.settings), c.expected);
    }
}

// Here the traps are X-Server, a Location whose value contains "Server:" and "Via:", and three
// Set-Cookie lines with other fields between them.
constexpr std::string_view response = "HTTP/1.1 302 Found\r\n"
                                      "X-Server: front\r\n"
                                      "Location: http://h/?Server: x&Via: y\r\n"
                                      "Set-Cookie: a=1\r\n"
                                      "Server: Apache\r\n"
                                      "Set-Cookie: b=2\r\n"
                                      "Via: 1.1 upstream\r\n"
                                      "Connection: keep-alive\r\n"
                                      "Set-Cookie: c=3\r\n";

// With HideProxy the result depends on LocalHostName: if it is set, Via is written with it, and if
// it is not, every Via line is removed and none is added.
TEST(FilterResponseHeader, AppliesTheResponseSettings)
{
    const struct {
        const char* name;
        Settings settings;
        std::string_view block;
        std::string_view expected;
    } cases[] = {
        {"all_off", Settings{}, response, response},
        {"hide_server_replaces_only_server", With([](Settings& s) { s.HideServer = true; }), response,
         "HTTP/1.1 302 Found\r\nX-Server: front\r\nLocation: http://h/?Server: x&Via: y\r\nSet-Cookie: a=1\r\n"
         "Server: Vesk Proxy Servers\r\nSet-Cookie: b=2\r\nVia: 1.1 upstream\r\nConnection: keep-alive\r\n"
         "Set-Cookie: c=3\r\n"},
        {"hide_server_inserts_the_configured_name", With([](Settings& s) {
             s.HideServer = true;
             // The configured name takes the place of "Vesk Proxy Servers", and the field is
             // inserted because this response has none.
             s.VeskProxyName = "Box";
         }),
         "HTTP/1.1 204 No Content\r\nDate: d\r\n", "HTTP/1.1 204 No Content\r\nServer: Box\r\nDate: d\r\n"},
        {"hide_proxy_names_this_host", With([](Settings& s) {
             // Two Via lines become one with the host's name, at the place of the first.
             s.HideProxy = true;
             s.LocalHostName = "desk";
         }),
         "HTTP/1.1 200 OK\r\nVia: 1.1 a\r\nDate: d\r\nVia: 1.1 b\r\n", "HTTP/1.1 200 OK\r\nVia: desk\r\nDate: d\r\n"},
        {"hide_proxy_inserts_when_missing", With([](Settings& s) {
             // A response without Via gains one as soon as a host name is known.
             s.HideProxy = true;
             s.LocalHostName = "desk";
         }),
         "HTTP/1.1 200 OK\r\nDate: d\r\n", "HTTP/1.1 200 OK\r\nVia: desk\r\nDate: d\r\n"},
        {"hide_proxy_without_host_name_removes_via", With([](Settings& s) { s.HideProxy = true; }),
         "HTTP/1.1 200 OK\r\nVia: a\r\nDate: d\r\nvia: b\r\n", "HTTP/1.1 200 OK\r\nDate: d\r\n"},
        {"hide_proxy_without_via_changes_nothing", With([](Settings& s) { s.HideProxy = true; }),
         "HTTP/1.1 200 OK\r\nDate: d\r\n", "HTTP/1.1 200 OK\r\nDate: d\r\n"},
        {"disable_cookie_removes_every_set_cookie", With([](Settings& s) { s.DisableCookie = true; }), response,
         "HTTP/1.1 302 Found\r\nX-Server: front\r\nLocation: http://h/?Server: x&Via: y\r\nServer: Apache\r\n"
         "Via: 1.1 upstream\r\nConnection: keep-alive\r\n"},
        {"all_on", With([](Settings& s) {
             // LocalHostName stays unset here, so Via is removed and not rewritten. Of the nine
             // lines, three Set-Cookie and one Via go, which leaves five.
             s.HideServer = true;
             s.HideProxy = true;
             s.DisableCookie = true;
             s.ForceReload = true;
             s.HideUserAgent = true;
         }),
         response,
         "HTTP/1.1 302 Found\r\nX-Server: front\r\nLocation: http://h/?Server: x&Via: y\r\n"
         "Server: Vesk Proxy Servers\r\nConnection: keep-alive\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FilterResponseHeader(c.block, c.settings), c.expected);
    }
}

} // namespace
} // namespace vp
