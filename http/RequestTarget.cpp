/*
 * Splits a request line into its parts and turns the target into a checked RequestTarget, from
 * which the host and URI texts are rebuilt. ParseRequestTarget picks the form from the method and
 * the target's text, then passes the host part to ReadAuthority, which splits it with
 * SplitAuthority and checks it with IsHost. ParseAbsoluteUri shares only SplitAuthority and is
 * looser: it takes other schemes, cuts a fragment off and checks no characters. Failures come back
 * as ok false or a problem text, and no state is kept between calls.
 */
#include "http/RequestTarget.h"

#include "http/Text.h"

#include <algorithm>

namespace vp {

namespace {

bool IsAlpha(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool IsHexDigit(char c)
{
    return IsDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) (RFC 3986 section 3.1)
bool IsScheme(std::string_view s)
{
    // The empty test must come first because s[0] needs a character. "a1" passes, "1a" does not.
    return !s.empty() && IsAlpha(s[0]) && std::all_of(s.begin(), s.end(), [](char c) {
        return IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.';
    });
}

// The unreserved characters of a registered name (RFC 3986 section 3.2.2), or an IPv6 address
// (hex digits, colons and the dots of an embedded IPv4 address). Nothing that could end the
// authority, start user information or a path, or be read otherwise by a resolver.
bool IsHost(std::string_view host, bool bracketed)
{
    if (host.empty())
        return false;
    if (bracketed)
        return host.find(':') != std::string_view::npos &&
               std::all_of(host.begin(), host.end(), [](char c) { return IsHexDigit(c) || c == ':' || c == '.'; });
    return std::all_of(host.begin(), host.end(),
                       [](char c) { return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; });
}

// Splits host[:port] and checks the host's characters; the problem in words, empty when fine.
std::string ReadAuthority(std::string_view authority, RequestTarget& t, std::int32_t defaultPort)
{
    if (authority.empty())
        return "no host";
    if (!SplitAuthority(authority, t.host, t.port, defaultPort))
        return "the host or port cannot be read";
    // SplitAuthority drops the brackets, so the original text has to tell whether there were any.
    // front() relies on the empty test above.
    if (!IsHost(t.host, authority.front() == '['))
        return "the host holds characters no host name has";
    return {};
}

// Visible ASCII only, and no fragment: a request target never carries one (RFC 9112 section 3.2).
std::string PathProblem(std::string_view path)
{
    for (char c : path) {
        // The cast makes bytes from 0x80 up compare as 128 to 255 even where char is signed.
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F)
            return "the target holds a control character, a blank or a byte beyond ASCII";
        if (c == '#')
            return "the target holds a fragment";
    }
    return {};
}

// Starts from a fresh record, so a refusal made here carries no host, port or path of a half-read
// target.
RequestTarget Refused(std::string problem)
{
    RequestTarget t;
    t.problem = std::move(problem);
    return t;
}

} // namespace

// In "GET / HTTP/1.1" the blanks are at 3 and 5, which gives "GET", "/" and "HTTP/1.1". With fewer
// than two blanks all three parts stay empty and ok stays false.
RequestLine SplitRequestLine(std::string_view line)
{
    RequestLine r;
    const std::size_t first = line.find(' ');
    if (first == std::string_view::npos)
        return r;
    const std::size_t second = line.find(' ', first + 1);
    if (second == std::string_view::npos)
        return r;
    r.method = std::string(line.substr(0, first));
    r.target = std::string(line.substr(first + 1, second - first - 1));
    r.version = std::string(line.substr(second + 1));
    // A doubled blank shows up as an empty target, and an extra one further on as a blank inside
    // the version, so both clear ok.
    r.ok = !r.method.empty() && !r.target.empty() && r.version.find(' ') == std::string::npos;
    return r;
}

// host is written before the port is read, so after false the outputs may be partly filled; go by
// the return value.
bool SplitAuthority(std::string_view authority, std::string& host, std::int32_t& port, std::int32_t defaultPort)
{
    std::string_view portText;
    bool hasPort = false;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return false;
        host = std::string(authority.substr(1, close - 1));
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':')
                return false;
            hasPort = true;
            portText = authority.substr(close + 2);
        }
    } else {
        // Two different colon positions mean more than one colon. Without any colon, substr(0,
        // npos) takes the whole text as the host.
        const std::size_t colon = authority.rfind(':');
        if (colon != std::string_view::npos && authority.find(':') != colon)
            return false; // a bare IPv6 address is not an authority
        host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            hasPort = true;
            portText = authority.substr(colon + 1);
        }
    }
    if (host.empty())
        return false;
    // A colon with nothing behind it counts as no port: "h:" gives the default just as "h" does.
    if (!hasPort || portText.empty()) {
        port = defaultPort;
        return true;
    }
    std::int64_t n = 0;
    for (char c : portText) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + (c - '0');
        // Testing after each digit keeps n from overflowing however long the text is: "655359"
        // stops at its sixth digit.
        if (n > 65535)
            return false;
    }
    port = static_cast<std::int32_t>(n);
    // Port 0 is readable but refused.
    return port > 0;
}

// A result with ok false may still have scheme, authority and path filled in, because the host and
// port are read last.
AbsoluteUri ParseAbsoluteUri(std::string_view target)
{
    AbsoluteUri uri;
    const std::size_t sep = target.find("://");
    if (sep == std::string_view::npos || sep == 0)
        return uri;
    uri.scheme = std::string(target.substr(0, sep));
    std::string_view rest = target.substr(sep + 3);
    const std::size_t pathStart = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, pathStart);
    // The last "@" ends the user information, so "u@x@h" leaves "h". Searching only the authority
    // keeps an "@" in the path untouched.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    uri.authority = std::string(authority);
    std::string_view path = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
    if (const std::size_t hash = path.find('#'); hash != std::string_view::npos)
        path = path.substr(0, hash);
    uri.path = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
    const std::int32_t defaultPort = IEquals(uri.scheme, "https") ? 443 : 80;
    uri.ok = SplitAuthority(authority, uri.host, uri.port, defaultPort);
    return uri;
}

std::string AuthorityText(const std::string& host, std::int32_t port, std::int32_t defaultPort)
{
    // Only an IPv6 host can hold a colon once SplitAuthority has read it, and without brackets its
    // colons would run into the port's: "::1" with port 8080 becomes "[::1]:8080".
    std::string text = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (port != defaultPort)
        text += ":" + std::to_string(port);
    return text;
}

std::string RequestTarget::Authority() const
{
    if (form == TargetForm::Asterisk)
        return {};
    // No accepted port equals -1, so the authority form gets its port written even when it is 80
    // or 443.
    return AuthorityText(host, port, form == TargetForm::Authority ? -1 : 80);
}

std::string RequestTarget::AbsoluteUri() const
{
    return "http://" + Authority() + path;
}

RequestTarget ParseRequestTarget(std::string_view method, std::string_view target,
                                 std::optional<std::string_view> hostLine)
{
    if (target.empty())
        return Refused("no target");
    RequestTarget t;
    // Method names are compared with case, and hostLine plays no part in this form. On failure the
    // record keeps whatever ReadAuthority had filled in, with ok false.
    if (method == "CONNECT") {
        // authority-form = uri-host ":" port (RFC 9112 section 3.2.3)
        t.form = TargetForm::Authority;
        t.problem = ReadAuthority(target, t, 443);
        t.ok = t.problem.empty();
        return t;
    }
    // With another method "*" falls through to the scheme test below and is refused for lack of a
    // colon.
    if (target == "*" && method == "OPTIONS") {
        t.form = TargetForm::Asterisk; // RFC 9112 section 3.2.4
        t.ok = true;
        return t;
    }
    if (target.front() == '/') {
        // origin-form = absolute-path [ "?" query ]; the host comes from the Host line.
        if (!hostLine)
            return Refused("an origin-form target without a Host line");
        t.form = TargetForm::Origin;
        t.problem = PathProblem(target);
        if (t.problem.empty())
            t.problem = ReadAuthority(*hostLine, t, 80);
        if (!t.problem.empty())
            return Refused("Host line: " + t.problem);
        t.path = std::string(target);
        t.ok = true;
        return t;
    }
    // "example.com/x" fails here for want of a colon, while "example.com:80" reads as a scheme and
    // is refused by the next test.
    const std::size_t colon = target.find(':');
    if (colon == std::string_view::npos || !IsScheme(target.substr(0, colon)))
        return Refused("the target is neither a path beginning with \"/\" nor an absolute URI");
    if (!IEquals(target.substr(0, colon), "http"))
        return Refused("the scheme is not http");
    if (target.substr(colon + 1, 2) != "//")
        return Refused("the absolute URI has no authority");
    // The whole target is checked before it is cut up, so no "#" is left and the authority can end
    // only at "/", "?" or the end of the text.
    if (std::string problem = PathProblem(target); !problem.empty())
        return Refused(problem);
    t.form = TargetForm::Absolute;
    std::string_view rest = target.substr(colon + 3);
    // min turns npos into the length, so that substr(pathStart) below yields an empty path instead
    // of throwing.
    const std::size_t pathStart = std::min(rest.find_first_of("/?"), rest.size());
    std::string_view authority = rest.substr(0, pathStart);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1); // user information is never forwarded, stored or logged
        t.hadUserinfo = true;
    }
    // The Host line is not consulted for the absolute form; host and port come from the URI alone.
    if (std::string problem = ReadAuthority(authority, t, 80); !problem.empty())
        return Refused(problem);
    const std::string_view path = rest.substr(pathStart);
    // An empty path is sent as "/" (RFC 9112 section 3.2.1).
    t.path = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
    t.ok = true;
    return t;
}

std::string WithoutUserinfo(std::string_view text)
{
    const std::size_t sep = text.find("://");
    if (sep == std::string_view::npos)
        return std::string(text);
    const std::size_t start = sep + 3;
    const std::size_t end = std::min(text.find_first_of("/? \t", start), text.size());
    const std::size_t at = text.substr(0, end).rfind('@');
    // An "@" before the "://" is not user information, so the text is left as it is.
    if (at == std::string_view::npos || at < start)
        return std::string(text);
    return std::string(text.substr(0, start)) + std::string(text.substr(at + 1));
}

} // namespace vp
