// The privacy filters over header blocks: the request or status line and the header lines,
// each ending in CR LF, without the empty line. A name matches only as a whole field name
// at the start of a line after the first one, letter case ignored; the request or status
// line and every other line pass unchanged.
#pragma once

#include "config/Settings.h"
#include "http/Credentials.h" // HideCredentials, for what is shown of a header block

#include <string>
#include <string_view>

namespace vp {

// Replaces the first line named `name` by name + ": " + value (the name spelled as passed)
// and removes any further lines of that name; with no such line, inserts one right behind
// the first line. A block without any CR LF is returned unchanged. CR, LF and NUL bytes of
// the value are dropped, so a value can never add a line of its own.
std::string SetHeader(std::string_view block, std::string_view name, std::string_view value);

// Removes every line named `name`. Here and in SetHeader a line of that name takes the
// folded continuation lines (starting with a space or tab) behind it along.
std::string RemoveHeader(std::string_view block, std::string_view name);

// ForceReload (Pragma and Cache-Control: no-cache), DisableCookie (no Cookie lines),
// HideUserAgent (User-Agent: UserAgent, or "Vesk Proxy Server UA").
std::string FilterRequestHeader(std::string_view block, const Settings& settings);

// HideServer (Server: VeskProxyName, or "Vesk Proxy Servers"), HideProxy (Via: LocalHostName,
// or no Via lines when it is empty), DisableCookie (no Set-Cookie lines).
std::string FilterResponseHeader(std::string_view block, const Settings& settings);

// Without the fields of one connection (RFC 9110 section 7.6.1), as a message goes on to the
// next hop: Connection and every field it names, Keep-Alive, Proxy-Connection, TE and
// Upgrade. With `keepUpgrade` (a protocol switch the proxy relays, section 7.8) Upgrade stays
// and Connection is left as "upgrade".
std::string RemoveConnectionFields(std::string_view block, bool keepUpgrade);

// With this proxy's member added after those of earlier hops (RFC 9110 section 7.6.3): the
// protocol version the message arrived in ("HTTP/1.1" gives "1.1") and the pseudonym
// "veskproxy", which names no host of the network.
std::string AddVia(std::string_view block, std::string_view receivedVersion);

} // namespace vp
