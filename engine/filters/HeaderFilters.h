// The rewrites of a header on its way to the next hop, as an ordered list of small filters over
// its fields. The lists are built from the settings and the facts of one exchange; each filter
// is one rewrite, and they run in the order of the list, each on what the one before left.
//
// A new rewrite is one filter here and one row of tests in HeaderFilters_test.cpp.
#pragma once

#include "config/Settings.h"
#include "http/HeaderFields.h"
#include "http/MessageFraming.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vp {

using HeaderFilter = std::function<void(HeaderFields&)>;
using HeaderFilterList = std::vector<HeaderFilter>;

// Runs the filters in order.
void Apply(const HeaderFilterList& filters, HeaderFields& fields);

// A header block (start line and field lines, without the empty line) read, filtered and written
// again.
std::string Rewrite(std::string_view block, const HeaderFilterList& filters);
// The same for fields already read, which stay as they are.
std::string Rewrite(HeaderFields fields, const HeaderFilterList& filters);

// --- the small filters -------------------------------------------------------------------------

// The first field named `name` (letter case ignored) takes `value`, the later ones go; without
// one the field comes right behind the start line.
HeaderFilter SetField(std::string name, std::string value);
// A field behind the others.
HeaderFilter AppendField(std::string name, std::string value);
// Every field named `name` goes.
HeaderFilter RemoveField(std::string name);
// The start line becomes `line`.
HeaderFilter SetStartLine(std::string line);
// The fields of one connection stay on their hop (RFC 9110 section 7.6.1): Connection, every
// field it names and the other hop-by-hop fields (Keep-Alive, Proxy-Connection, TE, Upgrade).
// Content-Length, Transfer-Encoding and Host are meant for every recipient: named by
// Connection they are no connection option, and stay. With `keepUpgrade` (a protocol switch the
// proxy relays, section 7.8) Upgrade stays and Connection says "upgrade".
HeaderFilter DropConnectionFields(bool keepUpgrade);

// How the body behind a header ends, and the transfer codings on it, in order (lower case;
// for Chunked the last is "chunked").
struct BodyFraming {
    BodyKind kind = BodyKind::None;
    std::int64_t length = 0;               // for Length
    std::vector<std::string> codings = {}; // empty: none
};

// The one rule of a forwarded message's framing: its framing fields say exactly how the body
// behind it is sent, so that the next hop reads as its body the bytes this proxy read as one
// (RFC 9112 section 6). Length: one Content-Length of that length (kept as written when it says
// so already) and no Transfer-Encoding. Chunked, or until the close: the codings the body
// carries and no Content-Length (section 6.3, item 3). No body (HEAD, 204, 304, a request
// without one): the fields describe the representation and go on, a Content-Length as one
// value, and none beside a Transfer-Encoding.
HeaderFilter FramedAs(BodyFraming body);
// How a response body read as `read` goes on to the client: as it came, except that an HTTP/1.0
// client gets no chunked coding (RFC 9112 section 6.1): the proxy decodes it, and the body then
// ends with the connection.
BodyFraming RelayedBody(BodyFraming read, bool oldClient);

// This proxy's Via member behind those of earlier hops (RFC 9110 section 7.6.3): the version the
// message arrived in ("HTTP/1.1" gives "1.1") and the pseudonym "veskproxy", which names no
// host of the network.
HeaderFilter AppendVia(std::string_view receivedVersion);

// What the windows, the access log and an answer to TRACE show of a header: its secrets hidden
// as the diagnostic files and the windows hide them (HideSecretFields of http/Credentials): the
// value of every field that may carry a credential (FieldSecret of http/KnownFields) reads
// "<hidden>", and so does a line without a name that holds such a name.
HeaderFilter MaskSecrets();

// --- the lists ---------------------------------------------------------------------------------

// What the request rewrites need to know of a request beside its fields.
struct ForwardedRequest {
    std::string version;                     // of the request line as received: "HTTP/1.1"
    std::string method;                      // as received, case-sensitive
    std::string originForm;                  // the target's path and query, for an origin server
    std::string absoluteForm;                // the whole target, for an upstream proxy
    std::string authority;                   // the target's host and port, for Host
    std::optional<std::int64_t> maxForwards; // of a TRACE that goes on: its Max-Forwards
    BodyFraming body = {};                   // as the request's framing read it, and so sent
};

// What the response rewrites need to know of a response beside its fields.
struct RelayedResponse {
    int status = 200;
    std::string version = "HTTP/1.1"; // of the status line as received
    bool oldClient = false;           // the client asked in HTTP/1.0
    bool closeAfter = false;          // the client's connection ends after this answer
    BodyFraming body = {};            // as the response's framing read it
};

// Whether a client's Proxy-Authorization goes on: only to an upstream proxy, and only while this
// proxy checks no credentials itself. Requests and tunnels alike.
inline bool CredentialsGoUpstream(const Settings& settings)
{
    return settings.UseProxy && !settings.UseAuthentication;
}

// The settings' rewrites of a request: ForceReload, DisableCookie, HideUserAgent.
HeaderFilterList RequestSettingsFilters(const Settings& settings);
// The settings' rewrites of a response: HideServer, HideProxy, DisableCookie. An interim answer
// (1xx) gets these alone.
HeaderFilterList ResponseSettingsFilters(const Settings& settings);

// A request as it goes to the origin or the upstream proxy: the settings' rewrites, then the
// forwarding ones (connection fields, Via, the request line's target, Host, the credentials for
// this proxy, Max-Forwards), and last the framing, by FramedAs.
HeaderFilterList RequestFilters(const Settings& settings, const ForwardedRequest& request);
// A response as it goes to the client: the settings' rewrites, then the relaying ones
// (connection fields, Via, the framing by FramedAs of its RelayedBody, whether the connection
// goes on).
HeaderFilterList ResponseFilters(const Settings& settings, const RelayedResponse& response);
inline HeaderFilterList InterimFilters(const Settings& settings)
{
    return ResponseSettingsFilters(settings);
}

} // namespace vp
