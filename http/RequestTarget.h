// The request line and the target it names (RFC 9112 section 3).
#pragma once

#include <cstdint>
#include <optional>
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

// The forms of a request target (RFC 9112 section 3.2).
enum class TargetForm { Origin, Absolute, Authority, Asterisk };

// What a request target names, read once. The destination, the forwarded request line, the
// Host line and the cache key are all built from these fields, so they cannot disagree.
struct RequestTarget {
    bool ok = false;
    TargetForm form = TargetForm::Origin;
    std::string host; // a name, an IPv4 address or an IPv6 address (without brackets)
    std::int32_t port = 0;
    std::string path;         // absolute path and query; empty for the authority and asterisk forms
    bool hadUserinfo = false; // the absolute URI carried user information, now dropped
    std::string problem;      // why the target was refused, in words

    // host[:port], the port left out when it is 80; the authority form always has its port,
    // the asterisk form has none.
    std::string Authority() const;
    // "http://" + Authority() + path: the target as forwarded to an upstream proxy and as logged.
    std::string AbsoluteUri() const;
};

// Reads the target of a request with `method`; `hostLine` is the value of its Host line.
// CONNECT takes the authority form (host and port, 443 when none is written) and OPTIONS may
// take "*". Every other target is either the origin form, which begins with "/" (RFC 9112
// section 3.2.1) and is sent to the host and port of the Host line, or the absolute form with
// the http scheme and a host (section 3.2.2), whose user information is dropped. Hosts are
// names of letters, digits, "-", ".", "_" and "~", or IPv6 addresses in brackets; a target
// holds visible ASCII only and no fragment. Anything else is refused, with the reason.
RequestTarget ParseRequestTarget(std::string_view method, std::string_view target,
                                 std::optional<std::string_view> hostLine);

// The text with the user information of the URI behind its first "://" taken out (up to the
// last "@" before the first "/", "?" or blank behind it): what may be logged and shown
// of a request line, also of one that was refused.
std::string WithoutUserinfo(std::string_view text);

} // namespace vp
