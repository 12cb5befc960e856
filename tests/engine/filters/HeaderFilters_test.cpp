#include "engine/filters/HeaderFilters.h"

#include <gtest/gtest.h>
#include <string>

namespace vp {
namespace {

// Lets a row change a few settings inside its own initializer. The parameter is a plain function
// pointer, which a lambda converts to only when it captures nothing, so values must be written
// inside the lambda.
Settings With(void (*change)(Settings&))
{
    // A fresh object on each call, so what one row sets cannot leak into another.
    Settings s;
    change(s);
    return s;
}

// Decides which facts of a row count: Request uses `settings` and `request`, Response uses
// `settings` and `response`, Interim uses `settings` alone, and Shown uses none of them.
enum class Side { Request, Response, Interim, Shown };

// One row: a header block as it arrives, the settings and the facts of its exchange, and the
// block as it goes on. Requests arrive for http://h/ in HTTP/1.1 unless the row says otherwise.
struct Row {
    const char* name;
    Side side = Side::Request;
    Settings settings = {};
    ForwardedRequest request = {"HTTP/1.1", "GET", "/", "http://h/", "h", std::nullopt, {}};
    // Filled by position. The version shows in the added Via: "HTTP/1.0" gives "Via: 1.0
    // veskproxy". The first flag is true in the rows for an HTTP/1.0 client. The second is true
    // where "Connection: close" is expected, and also for the 101 answer, where "Connection:
    // upgrade" must win over the close. The list holds the transfer codings in order: gzip,
    // identity, br, chunked must go on as "gzip, br" to an HTTP/1.0 client.
    RelayedResponse response = {};
    // A view, so it must point at text that outlives the table, as string literals do; a temporary
    // std::string would dangle. The block stops after its last field's line end, without the empty
    // line that closes a header on the wire.
    std::string_view in;
    // Compared byte for byte. "content-length: 007" must keep its small letters and its zeros, and
    // a last line ending in a bare LF must keep that ending.
    std::string_view out;
};

// Asks for a new filter list for each row and returns the rewritten block as its own string,
// leaving the row untouched.
std::string Rewritten(const Row& row)
{
    switch (row.side) {
    case Side::Request:
        return Rewrite(row.in, RequestFilters(row.settings, row.request));
    case Side::Response:
        return Rewrite(row.in, ResponseFilters(row.settings, row.response));
    case Side::Interim:
        // Takes no exchange facts, so a `response` given in such a row would have no effect. This
        // is why "Connection: keep-alive" in the 103 row stays and no Via is added.
        return Rewrite(row.in, InterimFilters(row.settings));
    case Side::Shown:
        // A list of one filter that needs no settings. The rows expect the name to be kept as
        // written and the value replaced: "X-Csrf-Token:t" becomes "X-Csrf-Token: <hidden>", while
        // the token in the request line's query stays readable.
        return Rewrite(row.in, {MaskSecrets()});
    }
    // Reached only when `side` holds none of the enumerators. The empty result then fails the
    // comparison, since no row expects an empty block.
    return {};
}

const BodyFraming Chunked = {BodyKind::Chunked, 0, {"chunked"}};
const ForwardedRequest Http10 = {"HTTP/1.0", "GET", "/", "http://h/", "h", std::nullopt, {}};
// Full of near misses: X-Server ends in a name that is rewritten, and the Location value contains
// both "Server: " and "Via: ". A filter matching anywhere but at a whole field name would damage
// them. The three Set-Cookie lines stand around Server and Via, so removing them also shows
// whether the neighbours keep their order.
constexpr std::string_view Redirect = "HTTP/1.1 302 Found\r\n"
                                      "X-Server: front\r\n"
                                      "Location: http://h/?Server: x&Via: y\r\n"
                                      "Set-Cookie: a=1\r\n"
                                      "Server: Apache\r\n"
                                      "Set-Cookie: b=2\r\n"
                                      "Via: 1.1 upstream\r\n"
                                      "Connection: keep-alive\r\n"
                                      "Set-Cookie: c=3\r\n";

const Row rows[] = {
    // --- requests: the settings ---
    {.name = "request_forwarded_in_origin_form_with_the_proxys_via",
     .in = "GET http://h/ HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n",
     .out = "GET / HTTP/1.1\r\nHost: h\r\nAccept: */*\r\nVia: 1.1 veskproxy\r\n"},
    {.name = "force_reload_inserts_cache_control_first_behind_the_request_line",
     .settings = With([](Settings& s) { s.ForceReload = true; }),
     .in = "GET http://h/ HTTP/1.1\r\nHost: h\r\n",
     .out = "GET / HTTP/1.1\r\nCache-Control: no-cache\r\nPragma: no-cache\r\nHost: h\r\nVia: 1.1 veskproxy\r\n"},
    {.name = "force_reload_rewrites_in_place_in_any_case_and_drops_repeats",
     .settings = With([](Settings& s) { s.ForceReload = true; }),
     .request = {"HTTP/1.1", "GET", "/pragma:/", "http://h/pragma:/", "h", std::nullopt, {}},
     .in = "GET http://h/pragma:/ HTTP/1.1\r\npragma: x\r\nHost: h\r\ncache-control: max-age=0\r\n"
           "Cache-Control: no-store\r\n",
     .out =
         "GET /pragma:/ HTTP/1.1\r\nPragma: no-cache\r\nHost: h\r\nCache-Control: no-cache\r\nVia: 1.1 veskproxy\r\n"},
    {.name = "disable_cookie_removes_every_cookie_line_and_no_longer_name",
     .settings = With([](Settings& s) { s.DisableCookie = true; }),
     .in = "GET http://h/ HTTP/1.1\r\nHost: h\r\nCookie: a=1\r\nX-Cookie: k\r\nX-Note: Cookie: n\r\ncookie: b=2\r\n",
     .out = "GET / HTTP/1.1\r\nHost: h\r\nX-Cookie: k\r\nX-Note: Cookie: n\r\nVia: 1.1 veskproxy\r\n"},
    {.name = "hide_user_agent_replaces_it_by_the_default",
     .settings = With([](Settings& s) { s.HideUserAgent = true; }),
     .in = "GET http://h/ HTTP/1.1\r\nuser-agent: B\r\nHost: h\r\n",
     .out = "GET / HTTP/1.1\r\nUser-Agent: Vesk Proxy Server UA\r\nHost: h\r\nVia: 1.1 veskproxy\r\n"},
    {.name = "hide_user_agent_inserts_the_configured_one_without_its_line_breaks",
     .settings = With([](Settings& s) {
         s.HideUserAgent = true;
         // Kept as they are, the line breaks would turn the rest of the value into a header field
         // of its own. Both the CR LF in the middle and the LF at the end must vanish with nothing
         // put in their place, which joins the parts to "Mozilla/5.0Evil: 1".
         s.UserAgent = "Mozilla/5.0\r\nEvil: 1\n";
     }),
     .in = "GET http://h/ HTTP/1.1\r\nHost: h\r\n",
     .out = "GET / HTTP/1.1\r\nUser-Agent: Mozilla/5.0Evil: 1\r\nHost: h\r\nVia: 1.1 veskproxy\r\n"},
    {.name = "hide_proxy_adds_no_via_and_leaves_the_clients",
     .settings = With([](Settings& s) {
         // On a request this only holds back the proxy's own Via; the one the client sent stays.
         // On a response the same setting replaces or removes the Via lines that came.
         s.HideProxy = true;
         // Set to show that it leaves requests alone: no Server line is expected.
         s.HideServer = true;
         // Would appear as "Via: desk" in a response, and must not show up in a request.
         s.LocalHostName = "desk";
     }),
     .in = "GET http://h/ HTTP/1.1\r\nHost: h\r\nVia: 1.1 browser-side\r\n",
     .out = "GET / HTTP/1.1\r\nHost: h\r\nVia: 1.1 browser-side\r\n"},

    // --- requests: the forwarding rewrites ---
    {.name = "connection_fields_and_the_fields_connection_names_stay_on_the_clients_hop",
     .in = "GET http://h/ HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, X-Client-Hop\r\nX-Client-Hop: c\r\n"
           "Keep-Alive: 300\r\nProxy-Connection: keep-alive\r\nTE: trailers\r\nconnection: x-other\r\n"
           "X-Other: 2\r\nUpgrade: other/1\r\nX-End: e\r\n",
     .out = "GET / HTTP/1.1\r\nHost: h\r\nX-End: e\r\nVia: 1.1 veskproxy\r\n"},
    {.name = "an_upgrade_keeps_its_token_and_its_upgrade_field",
     .in = "GET http://h/ HTTP/1.1\r\nHost: h\r\nConnection: Upgrade, X-Hop\r\nUpgrade: websocket\r\nX-Hop: 1\r\n",
     .out = "GET / HTTP/1.1\r\nConnection: upgrade\r\nHost: h\r\nUpgrade: websocket\r\nVia: 1.1 veskproxy\r\n"},
    {.name = "an_http10_upgrade_asks_for_the_upgrade_alone",
     .request = Http10,
     .in = "GET http://h/ HTTP/1.0\r\nHost: h\r\nConnection: upgrade\r\nUpgrade: websocket\r\n",
     .out = "GET / HTTP/1.0\r\nConnection: upgrade\r\nHost: h\r\nUpgrade: websocket\r\nVia: 1.0 veskproxy\r\n"},
    {.name = "an_http10_request_asks_the_origin_to_keep_its_connection",
     .request = Http10,
     .in = "GET http://h/ HTTP/1.0\r\nHost: h\r\nProxy-Connection: keep-alive\r\n",
     .out = "GET / HTTP/1.0\r\nConnection: keep-alive\r\nHost: h\r\nVia: 1.0 veskproxy\r\n"},
    {.name = "host_names_the_targets_authority",
     .request = {"HTTP/1.1", "GET", "/x?q", "http://h:8080/x?q", "h:8080", std::nullopt, {}},
     .in = "GET http://h:8080/x?q HTTP/1.1\r\nhost: other\r\nAccept: a\r\nHost: third\r\n",
     .out = "GET /x?q HTTP/1.1\r\nHost: h:8080\r\nAccept: a\r\nVia: 1.1 veskproxy\r\n"},
    {.name = "host_inserted_behind_the_request_line_when_missing",
     .in = "GET http://h/ HTTP/1.1\r\nAccept: a\r\n",
     .out = "GET / HTTP/1.1\r\nHost: h\r\nAccept: a\r\nVia: 1.1 veskproxy\r\n"},
    {.name = "proxy_authorization_never_reaches_an_origin",
     .in = "GET http://h/ HTTP/1.1\r\nHost: h\r\nProxy-Authorization: Basic dTpw\r\nAuthorization: Basic b3JpZ2lu\r\n",
     .out = "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Basic b3JpZ2lu\r\nVia: 1.1 veskproxy\r\n"},
    {.name = "an_upstream_proxy_gets_the_absolute_form_and_the_clients_credentials",
     .settings = With([](Settings& s) { s.UseProxy = true; }),
     .in = "GET http://h/ HTTP/1.1\r\nHost: h\r\nProxy-Authorization: Basic dTpw\r\n",
     .out = "GET http://h/ HTTP/1.1\r\nHost: h\r\nProxy-Authorization: Basic dTpw\r\nVia: 1.1 veskproxy\r\n"},
    {.name = "credentials_this_proxy_checked_stay_here_also_towards_an_upstream_proxy",
     .settings = With([](Settings& s) {
         // Keeps the absolute form in the request line. Alone, it would also let
         // Proxy-Authorization through, as the row before expects.
         s.UseProxy = true;
         // The one difference from the row before, so the missing Proxy-Authorization is due to
         // it.
         s.UseAuthentication = true;
     }),
     .in = "GET http://h/ HTTP/1.1\r\nHost: h\r\nProxy-Authorization: Basic dTpw\r\n",
     .out = "GET http://h/ HTTP/1.1\r\nHost: h\r\nVia: 1.1 veskproxy\r\n"},
    {.name = "trace_goes_on_with_one_hop_less",
     .request = {"HTTP/1.1", "TRACE", "/", "http://h/", "h", 3, {}},
     .in = "TRACE http://h/ HTTP/1.1\r\nHost: h\r\nMax-Forwards: 3\r\n",
     .out = "TRACE / HTTP/1.1\r\nHost: h\r\nMax-Forwards: 2\r\nVia: 1.1 veskproxy\r\n"},
    {.name = "max_forwards_of_other_methods_passes",
     .in = "GET http://h/ HTTP/1.1\r\nHost: h\r\nMax-Forwards: 3\r\n",
     .out = "GET / HTTP/1.1\r\nHost: h\r\nMax-Forwards: 3\r\nVia: 1.1 veskproxy\r\n"},
    {.name = "content_length_beside_chunked_is_not_forwarded",
     .request = {"HTTP/1.1", "POST", "/", "http://h/", "h", std::nullopt, Chunked},
     .in = "POST http://h/ HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n",
     .out = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nVia: 1.1 veskproxy\r\n"},
    {.name = "connection_naming_the_framing_fields_or_host_leaves_them",
     .request = {"HTTP/1.1", "POST", "/", "http://h/", "h", std::nullopt, {BodyKind::Length, 5}},
     .in = "POST http://h/ HTTP/1.1\r\nHost: h\r\nConnection: close, content-length, Transfer-Encoding, HOST, X-Hop\r\n"
           "Content-Length: 5\r\nX-Hop: 1\r\n",
     .out = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nVia: 1.1 veskproxy\r\n"},
    {.name = "a_body_goes_on_with_the_length_it_was_read_by_whatever_the_fields_say",
     .request = {"HTTP/1.1", "POST", "/", "http://h/", "h", std::nullopt, {BodyKind::Length, 5}},
     .in = "POST http://h/ HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 9\r\nContent-Length: "
           "9\r\n",
     .out = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nVia: 1.1 veskproxy\r\n"},
    {.name = "a_chunked_body_goes_on_chunked_whatever_the_fields_say",
     .request = {"HTTP/1.1", "POST", "/", "http://h/", "h", std::nullopt, {BodyKind::Chunked}},
     .in = "POST http://h/ HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n",
     .out = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nHost: h\r\nVia: 1.1 veskproxy\r\n"},
    {.name = "a_request_without_a_body_goes_on_without_framing_fields",
     .in = "GET http://h/ HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n",
     .out = "GET / HTTP/1.1\r\nHost: h\r\nVia: 1.1 veskproxy\r\n"},
    {.name = "request_with_every_setting_on",
     .settings = With([](Settings& s) {
         s.ForceReload = true;
         s.DisableCookie = true;
         // Replaced where it stood, which puts it behind the four inserted fields.
         s.HideUserAgent = true;
         s.HideProxy = true;
         s.HideServer = true;
     }),
     .request = Http10,
     .in = "GET http://h/ HTTP/1.0\r\nCookie: a\r\nUser-Agent: B\r\nProxy-Connection: keep-alive\r\n",
     .out = "GET / HTTP/1.0\r\nHost: h\r\nConnection: keep-alive\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n"
            "User-Agent: Vesk Proxy Server UA\r\n"},

    // --- responses: the settings ---
    {.name = "response_relayed_with_the_proxys_via_after_the_earlier_hops",
     .side = Side::Response,
     .in = "HTTP/1.1 200 OK\r\nServer: Apache\r\nVia: 1.0 upstream\r\nSet-Cookie: a=1\r\n",
     .out = "HTTP/1.1 200 OK\r\nServer: Apache\r\nVia: 1.0 upstream\r\nSet-Cookie: a=1\r\nVia: 1.1 veskproxy\r\n"},
    {.name = "hide_server_replaces_only_the_whole_name",
     .side = Side::Response,
     .settings = With([](Settings& s) { s.HideServer = true; }),
     .response = {302},
     .in = Redirect,
     .out = "HTTP/1.1 302 Found\r\nX-Server: front\r\nLocation: http://h/?Server: x&Via: y\r\nSet-Cookie: a=1\r\n"
            "Server: Vesk Proxy Servers\r\nSet-Cookie: b=2\r\nVia: 1.1 upstream\r\nSet-Cookie: c=3\r\n"
            "Via: 1.1 veskproxy\r\n"},
    {.name = "hide_server_inserts_the_configured_name",
     .side = Side::Response,
     .settings = With([](Settings& s) {
         // No Server line came, so one is inserted ahead of Date instead of being replaced in
         // place.
         s.HideServer = true;
         // Takes the place of the default "Vesk Proxy Servers".
         s.VeskProxyName = "Box";
     }),
     .in = "HTTP/1.1 200 OK\r\nDate: d\r\n",
     .out = "HTTP/1.1 200 OK\r\nServer: Box\r\nDate: d\r\nVia: 1.1 veskproxy\r\n"},
    {.name = "hide_proxy_names_this_host_in_one_via",
     .side = Side::Response,
     .settings = With([](Settings& s) {
         // The first Via is overwritten where it stands and the later "via" is dropped, so two
         // hops become one line and "1.1 veskproxy" is not added.
         s.HideProxy = true;
         // Decides between replacing and removing: with no host name set, the row further down
         // expects every Via to go.
         s.LocalHostName = "desk";
     }),
     .in = "HTTP/1.1 200 OK\r\nVia: 1.1 a\r\nDate: d\r\nvia: 1.1 b\r\n",
     .out = "HTTP/1.1 200 OK\r\nVia: desk\r\nDate: d\r\n"},
    {.name = "hide_proxy_inserts_this_host_when_no_via_came",
     .side = Side::Response,
     .settings = With([](Settings& s) {
         // With no Via to overwrite, the line goes in behind the status line, not at the end where
         // the proxy's usual Via stands.
         s.HideProxy = true;
         s.LocalHostName = "desk";
     }),
     .in = "HTTP/1.1 200 OK\r\nDate: d\r\n",
     .out = "HTTP/1.1 200 OK\r\nVia: desk\r\nDate: d\r\n"},
    {.name = "hide_proxy_without_a_host_name_removes_every_via",
     .side = Side::Response,
     .settings = With([](Settings& s) { s.HideProxy = true; }),
     .in = "HTTP/1.1 200 OK\r\nVia: a\r\nDate: d\r\nvia: b\r\n",
     .out = "HTTP/1.1 200 OK\r\nDate: d\r\n"},
    {.name = "disable_cookie_removes_every_set_cookie",
     .side = Side::Response,
     .settings = With([](Settings& s) { s.DisableCookie = true; }),
     .in = "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nDate: d\r\nset-cookie: b=2\r\nSet-Cookie2: c\r\n",
     .out = "HTTP/1.1 200 OK\r\nDate: d\r\nSet-Cookie2: c\r\nVia: 1.1 veskproxy\r\n"},

    // --- responses: the forwarding rewrites ---
    {.name = "the_origins_connection_fields_stay_on_its_hop",
     .side = Side::Response,
     .in = "HTTP/1.1 200 OK\r\nConnection: keep-alive, X-Origin-Hop\r\nX-Origin-Hop: o\r\nKeep-Alive: timeout=5\r\n"
           "Proxy-Connection: close\r\nVia: 1.0 upstream\r\nX-End: e\r\n",
     .out = "HTTP/1.1 200 OK\r\nVia: 1.0 upstream\r\nX-End: e\r\nVia: 1.1 veskproxy\r\n"},
    {.name = "a_protocol_switch_keeps_upgrade_and_no_close",
     .side = Side::Response,
     .response = {101, "HTTP/1.1", false, true},
     .in = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nKeep-Alive: 1\r\n",
     .out = "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: websocket\r\nVia: 1.1 veskproxy\r\n"},
    {.name = "content_length_beside_a_transfer_coding_is_not_relayed",
     .side = Side::Response,
     .response = {200, "HTTP/1.1", false, false, Chunked},
     .in = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 10\r\n",
     .out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nVia: 1.1 veskproxy\r\n"},
    {.name = "connection_naming_the_framing_fields_leaves_the_response_framed_as_it_came",
     .side = Side::Response,
     .response = {200, "HTTP/1.1", false, false, {BodyKind::Length, 5}},
     .in = "HTTP/1.1 200 OK\r\nConnection: Content-Length, x-hop\r\nContent-Length: 5\r\nX-Hop: 1\r\n",
     .out = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nVia: 1.1 veskproxy\r\n"},
    {.name = "connection_naming_transfer_encoding_leaves_the_chunked_coding",
     .side = Side::Response,
     .response = {200, "HTTP/1.1", false, false, Chunked},
     .in = "HTTP/1.1 200 OK\r\nConnection: keep-alive, transfer-encoding\r\nTransfer-Encoding: chunked\r\n",
     .out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nVia: 1.1 veskproxy\r\n"},
    {.name = "a_coding_that_runs_until_the_close_goes_on_without_a_length",
     .side = Side::Response,
     .response = {200, "HTTP/1.1", false, true, {BodyKind::UntilClose, 0, {"gzip"}}},
     .in = "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 10\r\n",
     .out = "HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: gzip\r\nVia: 1.1 veskproxy\r\n"},
    {.name = "the_length_of_a_head_answer_describes_the_representation_and_goes_on",
     .side = Side::Response,
     .in = "HTTP/1.1 200 OK\r\nContent-Length: 42, 42\r\n",
     .out = "HTTP/1.1 200 OK\r\nContent-Length: 42\r\nVia: 1.1 veskproxy\r\n"},
    {.name = "an_http10_client_gets_the_chunked_coding_decoded_and_the_close",
     .side = Side::Response,
     .response = {200, "HTTP/1.1", true, true, Chunked},
     .in = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 10\r\n",
     .out = "HTTP/1.1 200 OK\r\nConnection: close\r\nVia: 1.1 veskproxy\r\n"},
    {.name = "an_http10_client_keeps_the_other_codings",
     .side = Side::Response,
     .response = {200, "HTTP/1.1", true, true, {BodyKind::Chunked, 0, {"gzip", "identity", "br", "chunked"}}},
     .in = "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, identity, br, chunked\r\nDate: d\r\n",
     .out = "HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: gzip, br\r\nDate: d\r\nVia: 1.1 veskproxy\r\n"},
    {.name = "no_content_length_on_a_204",
     .side = Side::Response,
     .response = {204},
     .in = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nDate: d\r\n",
     .out = "HTTP/1.1 204 No Content\r\nDate: d\r\nVia: 1.1 veskproxy\r\n"},
    {.name = "a_request_length_repeated_in_a_list_or_on_two_lines_goes_on_once",
     .request = {"HTTP/1.1", "GET", "/", "http://h/", "h", std::nullopt, {BodyKind::Length, 3}},
     .in = "GET http://h/ HTTP/1.1\r\nHost: h\r\nContent-Length: 3, 3\r\nAccept: a\r\nContent-Length: 3\r\n",
     .out = "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nAccept: a\r\nVia: 1.1 veskproxy\r\n"},
    {.name = "a_response_length_repeated_in_a_list_goes_on_once",
     .side = Side::Response,
     .response = {.body = {BodyKind::Length, 5}},
     .in = "HTTP/1.1 200 OK\r\nContent-Length: 5 ,5,5\r\nDate: d\r\n",
     .out = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nDate: d\r\nVia: 1.1 veskproxy\r\n"},
    {.name = "a_single_length_is_left_as_written",
     .side = Side::Response,
     .response = {.body = {BodyKind::Length, 7}},
     .in = "HTTP/1.1 200 OK\r\ncontent-length: 007\r\n",
     .out = "HTTP/1.1 200 OK\r\ncontent-length: 007\r\nVia: 1.1 veskproxy\r\n"},
    {.name = "a_connection_that_ends_after_the_answer_says_close",
     .side = Side::Response,
     .response = {200, "HTTP/1.1", false, true, {BodyKind::Length, 1}},
     .in = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: keep-alive\r\n",
     .out = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\nVia: 1.1 veskproxy\r\n"},
    {.name = "an_http10_client_is_told_its_connection_is_kept",
     .side = Side::Response,
     .response = {200, "HTTP/1.0", true, false, {BodyKind::Length, 1}},
     .in = "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n",
     .out = "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\nVia: 1.0 veskproxy\r\n"},
    {.name = "response_with_every_setting_on",
     .side = Side::Response,
     .settings = With([](Settings& s) {
         s.HideServer = true;
         // No host name is set here, so the upstream's Via goes without a replacement.
         s.HideProxy = true;
         s.DisableCookie = true;
         s.ForceReload = true;
         s.HideUserAgent = true;
     }),
     .response = {302},
     .in = Redirect,
     .out = "HTTP/1.1 302 Found\r\nX-Server: front\r\nLocation: http://h/?Server: x&Via: y\r\n"
            "Server: Vesk Proxy Servers\r\n"},

    // --- interim responses: the settings alone ---
    {.name = "interim_answer_passes_without_via_or_connection_rewrites",
     .side = Side::Interim,
     .in = "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\nConnection: keep-alive\r\n",
     .out = "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\nConnection: keep-alive\r\n"},
    {.name = "interim_answer_gets_the_response_settings",
     .side = Side::Interim,
     .settings = With([](Settings& s) {
         // Interim answers get an inserted Server line just as final ones do. The other two
         // settings remove both fields that came, so it is the only field left.
         s.HideServer = true;
         s.HideProxy = true;
         s.DisableCookie = true;
     }),
     .in = "HTTP/1.1 100 Continue\r\nVia: 1.1 a\r\nSet-Cookie: x\r\n",
     .out = "HTTP/1.1 100 Continue\r\nServer: Vesk Proxy Servers\r\n"},

    // --- what is shown and logged of a header ---
    {.name = "secrets_hidden_by_their_names_in_any_case",
     .side = Side::Shown,
     .in = "GET http://h/?token=t&key=k HTTP/1.1\r\nProxy-Authorization: Basic dTpw\r\ncookie: c=1\r\n"
           "X-Csrf-Token:t\r\nAccept: kept\r\nx-api-key: k\r\nX-Note: Cookie: not a name\r\n",
     .out = "GET http://h/?token=t&key=k HTTP/1.1\r\nProxy-Authorization: <hidden>\r\ncookie: <hidden>\r\n"
            "X-Csrf-Token: <hidden>\r\nAccept: kept\r\nx-api-key: <hidden>\r\nX-Note: Cookie: not a name\r\n"},
    {.name = "every_repeat_of_a_secret_hidden_in_its_place",
     .side = Side::Shown,
     .in = "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nDate: d\r\nSet-Cookie: b=2\r\nWWW-Authenticate: Basic realm=r\r\n",
     .out = "HTTP/1.1 200 OK\r\nSet-Cookie: <hidden>\r\nDate: d\r\nSet-Cookie: <hidden>\r\n"
            "WWW-Authenticate: <hidden>\r\n"},
    {.name = "a_line_without_a_name_that_holds_a_secret_reads_hidden",
     .side = Side::Shown,
     .in = "GET / HTTP/1.1\r\nHost: h\r\nAuthorization Basic dTpw\r\nNo colon here\r\n",
     .out = "GET / HTTP/1.1\r\nHost: h\r\n<hidden>\r\nNo colon here\r\n"},
    {.name = "a_folded_secret_is_hidden_with_its_fold",
     .side = Side::Shown,
     .in = "GET / HTTP/1.1\r\nProxy-Authorization: Basic\r\n dTpw\r\nAccept: kept\r\n",
     .out = "GET / HTTP/1.1\r\nProxy-Authorization: <hidden>\r\nAccept: kept\r\n"},
    {.name = "what_goes_on_behind_a_bare_cr_goes_with_the_secret",
     .side = Side::Shown,
     .in = "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\rX-More: b\r\nDate: d\n",
     .out = "HTTP/1.1 200 OK\r\nSet-Cookie: <hidden>\r\nDate: d\n"},
};

TEST(HeaderFilters, EachRewriteInItsPlace)
{
    for (const Row& row : rows) {
        // Lives until the end of the loop body, so a failure below is reported with this row's
        // name and no other.
        SCOPED_TRACE(row.name);
        // EXPECT rather than ASSERT, so one failing row does not keep the later ones from being
        // checked.
        EXPECT_EQ(Rewritten(row), row.out);
    }
}

} // namespace
} // namespace vp
