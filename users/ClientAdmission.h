// Who may use the proxy while UseAuthentication is off: this machine, the private and
// link-local networks, and what the operator lists in AllowedClients. The proxy is never
// an open relay for the whole internet.
#pragma once

#include <string_view>

namespace vp {

// True for loopback (127.0.0.0/8, ::1), private (10/8, 172.16/12, 192.168/16), link-local
// (169.254/16, fe80::/10) and IPv6 unique-local (fc00::/7) addresses, and for addresses in
// `allowedClients`: comma-separated addresses or CIDR ranges, IPv4 or IPv6, blanks ignored,
// entries that cannot be read skipped. An IPv4-mapped IPv6 address is judged in its IPv4
// form; an address that cannot be read is refused.
bool IsAdmittedClient(std::string_view address, std::string_view allowedClients);

// True when `address` is in `list` (entries as for AllowedClients), whatever its network.
bool ListsClient(std::string_view address, std::string_view list);

// True when connecting to `address` reaches this machine's loopback: 127.0.0.0/8 (also in
// the short or numeric forms a connect accepts, such as "127.1"), ::1, their IPv4-mapped
// forms, and the unspecified addresses 0.0.0.0 and ::. Host names give false.
bool IsLoopbackAddress(std::string_view address);

} // namespace vp
