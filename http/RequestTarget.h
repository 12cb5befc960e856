// The request line and the target it names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vp {

struct RequestLine {
    bool ok = false; // three parts separated by single spaces
    std::string method;
    std::string target;
    std::string version;
};

RequestLine SplitRequestLine(std::string_view line);

// host[:port] or [v6address][:port]; false when the host is empty or the port unreadable.
bool SplitAuthority(std::string_view authority, std::string& host, std::int32_t& port, std::int32_t defaultPort);

struct AbsoluteUri {
    bool ok = false;       // the target has a scheme and "://"
    std::string scheme;    // as written
    std::string authority; // host[:port] as written, without user information
    std::string host;
    std::int32_t port = 0;
    std::string path; // path and query, "/" when the URI has none
};

AbsoluteUri ParseAbsoluteUri(std::string_view target);

// "host" or "host:port" for a Host line; IPv6 addresses in brackets; the port left out when default.
std::string AuthorityText(const std::string& host, std::int32_t port, std::int32_t defaultPort);

} // namespace vp
