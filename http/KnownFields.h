// What this proxy knows of a field by its name alone: one table that forwarding, cached answers,
// the diagnostic files and the windows all read.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace vp {

enum FieldFlag : std::uint8_t {
    // Belongs to one connection and never goes on to the next hop (RFC 9110 section 7.6.1):
    // Connection, Keep-Alive, Proxy-Connection, TE, Upgrade.
    FieldHopByHop = 1 << 0,
    // Says where the body of this one message ends (RFC 9112 section 6): Content-Length,
    // Transfer-Encoding.
    FieldFraming = 1 << 1,
    // Describes this one transfer of a body rather than the resource: Trailer.
    FieldTransfer = 1 << 2,
    // Addressed to the proxy of this hop: every Proxy- field (Proxy-Authorization,
    // Proxy-Authenticate, Proxy-Connection...).
    FieldProxy = 1 << 3,
    // Hands one client state of its own: Set-Cookie, Set-Cookie2. Never part of a stored answer.
    FieldClientState = 1 << 4,
    // May carry a credential, so files and windows show "<hidden>" for its value: any name that
    // holds AUTH, TOKEN, KEY, COOKIE, PASS, SECRET, SESSION, CSRF, XSRF or SIGNATURE, letter case
    // ignored (Authorization, Proxy-Authenticate, Cookie, X-Api-Key, X-CSRF-Token...).
    FieldSecret = 1 << 5,
};
using FieldFlags = std::uint8_t;

// The flags of a field name, letter case ignored; 0 for a field with none of them.
FieldFlags FlagsOfField(std::string_view name);

inline bool FieldHas(std::string_view name, FieldFlags flags)
{
    return (FlagsOfField(name) & flags) != 0;
}

// The connection options that the values of a message's Connection fields name, in the order
// written (RFC 9110 section 7.6.1): fields of this hop beside the hop-by-hop ones. A framing
// field or Host named there is no connection option, so it stays where it is: a request naming
// one is refused before anything is forwarded, and a response keeps its framing.
std::vector<std::string_view> ConnectionOptions(const std::vector<std::string_view>& connectionValues);

// Whether a field stays on the hop it came over: a hop-by-hop field, or one of the message's
// connection options (ConnectionOptions). Forwarding and cached answers both leave such a field out.
bool StaysOnHop(std::string_view name, const std::vector<std::string_view>& options);

} // namespace vp
