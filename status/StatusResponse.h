// The answers the proxy gives itself instead of forwarding a request: the status pages
// (connection limit, authentication required, OPTIONS, and the refusals that say why access
// is denied) and a few more of the same build for refused or failed requests.
#pragma once

#include "http/HttpDate.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace vp {

// The first three numbered as the request path passes them.
enum class StatusKind {
    ConnectionLimit = 0,        // 403: the connection came in over MaximumConnection
    AuthenticationRequired = 1, // 407, the connection stays open
    ObjectNotFound = 2,         // 404: OPTIONS, or a request addressed to the proxy itself
    ClientNotAdmitted = 3,      // 403: the client is outside the admitted networks
    LoopbackDestination = 4     // 403: another machine asked for this machine's loopback
};

// Text for an HTML page, in an element or an attribute value: markup characters and both
// quotes become character references, line breaks blanks.
std::string HtmlText(std::string_view text);

// "407 Proxy authentication required", "404 Not Found", "418 Extended Code": the code in
// decimal, a space and the phrase of our table.
std::string StatusText(std::int32_t code);

// The whole answer of a kind, ready to send byte for byte: status line, header lines, the
// empty line and the body (without a line break at its end). `serverName` is the Server
// value (VeskProxyName), `now` the Date.
std::string StatusResponse(StatusKind kind, std::string_view serverName, DateTime now);

// The 407 of StatusResponse; with `close` it says "Connection: close" instead of keeping the
// connection, for a client that asked for its connection to be closed.
std::string AuthenticationRequiredAnswer(std::string_view serverName, DateTime now, bool close);

// An answer built like the 403 and 404 pages for another status line, e.g.
// "HTTP/1.0 504 Gateway Timeout" with "Error Object not in cache.": Server, Content-type,
// Date, Content-Length and "Connection: close", then the body.
std::string StatusAnswer(std::string_view statusLine, std::string_view body, std::string_view serverName, DateTime now);

// Why the origin server (or the upstream proxy) gave no response.
enum class GatewayFailure {
    BadGateway, // "502 Bad Gateway": not reached, or gone before a response header (RFC 9110 section 15.6.3)
    Timeout,    // "504 Gateway Timeout": no response header in time (RFC 9110 section 15.6.5)
};

// The answer for such a failure, built like StatusAnswer: "HTTP/1.1 502 Bad Gateway" or
// "HTTP/1.1 504 Gateway Timeout" and a one-line HTML page that names `host` and gives
// `reason` in words ("the connection was refused"). Both are written as text, never as markup.
std::string GatewayAnswer(GatewayFailure failure, std::string_view host, std::string_view reason,
                          std::string_view serverName, DateTime now);

} // namespace vp
