#include "http/RequestTarget.h"

#include "http/Text.h"

namespace vp {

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
    r.ok = !r.method.empty() && !r.target.empty() && r.version.find(' ') == std::string::npos;
    return r;
}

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
    if (!hasPort || portText.empty()) {
        port = defaultPort;
        return true;
    }
    std::int64_t n = 0;
    for (char c : portText) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + (c - '0');
        if (n > 65535)
            return false;
    }
    port = static_cast<std::int32_t>(n);
    return port > 0;
}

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
    std::string text = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (port != defaultPort)
        text += ":" + std::to_string(port);
    return text;
}

} // namespace vp
