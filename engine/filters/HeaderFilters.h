// The rewrites of a header on its way to the next hop, as an ordered list of small filters over
// its fields. The lists are built from the settings and the facts of one exchange; each filter
// is one rewrite, and they run in the order of the list, each on what the one before left.
//
// A new rewrite is one filter here and one row of tests in HeaderFilters_test.cpp.
#pragma once

#include "config/Settings.h"
#include "http/HeaderFields.h"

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
// With `keepUpgrade` (a protocol switch the proxy relays, section 7.8) Upgrade stays and
// Connection says "upgrade".
HeaderFilter DropConnectionFields(bool keepUpgrade);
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
    bool dropContentLength = false;          // a Content-Length beside chunked coding
};

// What the response rewrites need to know of a response beside its fields.
struct RelayedResponse {
    int status = 200;
    std::string version = "HTTP/1.1";              // of the status line as received
    bool oldClient = false;                        // the client asked in HTTP/1.0
    bool closeAfter = false;                       // the client's connection ends after this answer
    std::vector<std::string> transferCodings = {}; // of the origin's header, in order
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
// this proxy, Max-Forwards, framing).
HeaderFilterList RequestFilters(const Settings& settings, const ForwardedRequest& request);
// A response as it goes to the client: the settings' rewrites, then the relaying ones
// (connection fields, Via, framing, whether the connection goes on).
HeaderFilterList ResponseFilters(const Settings& settings, const RelayedResponse& response);
inline HeaderFilterList InterimFilters(const Settings& settings)
{
    return ResponseSettingsFilters(settings);
}

} // namespace vp
