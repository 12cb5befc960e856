#include "status/StatusResponse.h"

#include "http/Text.h"

namespace vp {

namespace {

struct Phrase {
    std::int32_t code;
    std::string_view text;
};

// Our own reason phrases; note 302 and the lower-case 407.
constexpr Phrase Phrases[] = {
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {204, "No Content"},
    {301, "Moved Permanently"},
    {302, "Moved Temporarily"},
    {304, "Not Modified"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {407, "Proxy authentication required"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
};

// A code missing from the table still gets a phrase: 504 would come out as "504 Extended Code", so
// GatewayAnswer spells out its own status text.
std::string_view ReasonPhrase(std::int32_t code)
{
    for (const Phrase& p : Phrases)
        if (p.code == code)
            return p.text;
    return "Extended Code";
}

// A header value never carries a line break of its own: it would end the header early.
std::string HeaderSafe(std::string_view value)
{
    std::string out;
    out.reserve(value.size());
    // Line breaks are dropped, not replaced: "a\r\nb" becomes "ab".
    for (char c : value)
        if (c != '\r' && c != '\n')
            out += c;
    return out;
}

// Writes the value unchanged, so a caller passes text it did not make itself through HeaderSafe
// first.
void AddLine(std::string& out, std::string_view name, std::string_view value)
{
    out.append(name).append(": ").append(value).append(CRLF);
}

} // namespace

std::string HtmlText(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        case '\r':
        case '\n':
            out += ' '; // the page stays one line
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string StatusText(std::int32_t code)
{
    return ToDecimal(code) + " " + std::string(ReasonPhrase(code));
}

std::string StatusAnswer(std::string_view statusLine, std::string_view body, std::string_view serverName, DateTime now)
{
    // The status line is copied unfiltered and must come without a line break; its CRLF is added
    // next.
    std::string out(statusLine);
    out.append(CRLF);
    AddLine(out, "Server", HeaderSafe(serverName));
    AddLine(out, "Content-type", "text/html");
    AddLine(out, "Date", HttpDate(now));
    AddLine(out, "Content-Length", ToDecimal(static_cast<std::int64_t>(body.size())));
    AddLine(out, "Connection", "close");
    // This CRLF follows the one that ended the last header line, which makes the empty line before
    // the body.
    out.append(CRLF).append(body);
    return out;
}

std::string GatewayAnswer(GatewayFailure failure, std::string_view host, std::string_view reason,
                          std::string_view serverName, DateTime now)
{
    const std::string_view status = failure == GatewayFailure::Timeout ? "504 Gateway Timeout" : "502 Bad Gateway";
    const std::string body = "<html><head><title>" + std::string(status) + "</title></head><body><h1>" +
                             std::string(status) + "</h1><p>No response from " + HtmlText(host) + ": " +
                             HtmlText(reason) + ".</p></body></html>";
    return StatusAnswer("HTTP/1.1 " + std::string(status), body, serverName, now);
}

std::string AuthenticationRequiredAnswer(std::string_view serverName, DateTime now, bool close)
{
    // The text is 45 bytes, so Content-Length says 45. On a connection that stays open, that
    // length is how the client finds the end of the body.
    constexpr std::string_view body = "Error Access denied, authentication required.";
    std::string out = "HTTP/1.0 " + StatusText(407);
    out.append(CRLF);
    // The realm is a quoted string (RFC 7617 section 2, RFC 9110 section 11.5).
    AddLine(out, "Proxy-Authenticate", "Basic realm=\"Hollin Proxy Server\"");
    AddLine(out, "Server", HeaderSafe(serverName));
    AddLine(out, "Content-type", "text/html");
    AddLine(out, "Date", HttpDate(now));
    AddLine(out, "Content-Length", ToDecimal(static_cast<std::int64_t>(body.size())));
    if (close)
        AddLine(out, "Connection", "close");
    else
        AddLine(out, "Proxy-Connection", "Keep-Alive");
    out.append(CRLF).append(body);
    return out;
}

std::string StatusResponse(StatusKind kind, std::string_view serverName, DateTime now)
{
    // Shared by the three refusals below: "HTTP/1.0 403 Forbidden".
    const std::string forbidden = "HTTP/1.0 " + StatusText(403);
    switch (kind) {
    case StatusKind::ConnectionLimit:
        return StatusAnswer(forbidden, "Error Access denied, Connection limit reached.", serverName, now);
    case StatusKind::AuthenticationRequired:
        return AuthenticationRequiredAnswer(serverName, now, false);
    case StatusKind::ClientNotAdmitted:
        return StatusAnswer(forbidden, "Error Access denied, your address is not in the networks this proxy admits.",
                            serverName, now);
    case StatusKind::LoopbackDestination:
        return StatusAnswer(forbidden,
                            "Error Access denied, the loopback addresses of the proxy's machine are served "
                            "only to that machine.",
                            serverName, now);
    // Leaves the switch for the 404 at the end, which also answers a value outside the
    // enumeration, so each path returns a whole answer.
    case StatusKind::ObjectNotFound:
        break;
    }
    return StatusAnswer("HTTP/1.0 " + StatusText(404), "Object not found.", serverName, now);
}

} // namespace vp
